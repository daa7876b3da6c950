// file_whole: open, act and close in one call.
#include "lib_quillon_c/io/file_whole.h"

#include <cinttypes>
#include <errno.h>
#include <string.h>

#include <string>

#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_posix_io.h"

namespace {

// Runs path-based file operations as short chains: open with a chosen set of flags, do steps that
// are skipped once es is non-null, then close so that the first error reaches the caller. A null
// error_stack_t means success. Creation is layered: the bulk call runs file_create_allocated per
// entry, which makes the file with file_create_sized and may then reserve its disk space. Two jobs
// differ: file_reopen_reconstructed copies from a handle that is still open, and
// file_trim_allocation compares sizes before and after a trim. No state is kept between calls.
const uint64_t kPiece = 1048576;

// Closes f; the first error wins, a later one is freed.
error_stack_t *close_after(error_stack_t *es, file_t *f, const char *context) {
  error_stack_t *close_es = file_close(f);
  // The context goes on the close error only, so an earlier error keeps its own text when both
  // exist.
  if (close_es != nullptr && context != nullptr) es_add(close_es, "%s", context);
  return es_merge(es, close_es);
}

// Keeps the trailing slash: "/a/b/c.txt" gives "/a/b/", while "c.txt" gives an empty string, which
// callers take as no directory part.
std::string directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? std::string() : std::string(path, slash - path + 1);
}

}  // namespace

error_stack_t *file_exists(const char *path, int *exists) {
  *exists = 0;
  if (path == nullptr)
    return es_new(-1, "file_exists(): Please use a non-NULL file name string address.");
  size_t n = strlen(path);
  if (n > 0 && path[n - 1] == '/') RS_FAIL("File name must not end with path delimiter.");
  if (file_exists_stat(path)) {
    *exists = 1;
    return nullptr;
  }
  // Absence is an answer, not an error: *exists stays 0 and the result is nullptr. Other stat
  // failures are returned, so *exists means something only when the result is null.
  if (errno == ENOENT) return nullptr;
  return es_from_errno("Error identifying presence of \"%s\".", path);
}

// The open is the whole test: a missing file and a refused one both give false, and the reason is
// freed. A failed close is reported but does not change the answer.
bool file_is_readable(const char *path) {
  errno = 0;
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_BINARY | FILE_RDONLY);
  if (es != nullptr) {
    es_free(es);
    return false;
  }
  es = file_close(f);
  if (es != nullptr) {
    RS_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s", path,
            es_text(es, ES_LAYOUT_LINE));
    es_free(es);
  }
  return true;
}

error_stack_t *file_read_all(const char *path, uint32_t mode, rope_t *rope) {
  if (!rope_is_empty(rope)) RS_FAIL("Data rope should be empty.");
  if (mode != FILE_TEXT && mode != FILE_BINARY)
    RS_FAIL("File type must be either FILE_TEXT or FILE_BINARY.");
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, mode | FILE_RDONLY);
  if (es != nullptr) return es;
  rope_t *scratch = rope_create_sized(kPiece);
  for (;;) {
    uint64_t got = 0;
    es = file_read(f, rope_data(scratch), kPiece, &got);
    if (es != nullptr) break;
    rope_append_bytes(rope, rope_data(scratch), got);
    // A short piece marks the end. A file of 2621440 bytes takes three reads (1048576, 1048576,
    // 524288); one of exactly 1048576 needs a second read that gets 0.
    if (got < kPiece) break;
  }
  rope_destroy(scratch);
  es = close_after(es, f, nullptr);
  // After a read or close error the rope keeps the pieces already appended, with their carriage
  // returns.
  if (es == nullptr && mode == FILE_TEXT) {
    // Drop every carriage return, over all bytes (the content may hold zeros).
    unsigned char *d = rope_data(rope);
    // w never passes r, so the bytes can be packed within the same buffer: "a\r\nb" has length 4
    // and ends with w = 3.
    uint64_t w = 0;
    for (uint64_t r = 0; r < rope_length(rope); r++)
      if (d[r] != 13) d[w++] = d[r];
    if (w == 0) {
      rope_clear(rope);
    } else if (w < rope_length(rope)) {
      rope_truncate(rope, w);
    }
  }
  return es;
}

error_stack_t *file_read_head(const char *path, uint64_t size, uint32_t flags, void *buf,
                              uint64_t *got) {
  if (path == nullptr) RS_FAIL("file_name is NULL string");
  *got = 0;
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, flags | FILE_BINARY | FILE_RDONLY);
  if (es != nullptr) return es;
  // A file shorter than size is no error here; *got tells how much of buf was filled.
  // file_read_span is the strict counterpart.
  es = file_read(f, buf, size, got);
  return close_after(es, f, nullptr);
}

error_stack_t *file_read_span(const char *path, uint64_t offset, uint64_t size, void *buf) {
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_BINARY | FILE_RDONLY);
  if (es != nullptr) return es;
  if (offset != 0) es = file_seek(f, static_cast<int64_t>(offset), 0);
  uint64_t got = 0;
  if (es == nullptr) es = file_read(f, buf, size, &got);
  // The span must be filled completely: 100 bytes asked for at offset 950 of a 1000-byte file get
  // 50 and fail with code -1.
  if (es == nullptr && got < size)
    es = es_new(-1, "Error reading %" PRIu64 " bytes at offset %" PRIu64 " within file \"%s\".",
                (uint64_t)size, (uint64_t)offset, path);
  return close_after(es, f, "Error after reading span.");
}

error_stack_t *file_write_span(const char *path, uint64_t offset, uint64_t len,
                               const void *data) {
  file_t *f = nullptr;
  // Neither FILE_CREATE nor FILE_TRUNC is passed, because the span replaces part of an existing
  // file and the bytes around it must stay.
  error_stack_t *es = file_open(&f, path, FILE_BINARY | FILE_RDWR);
  if (es != nullptr) return es;
  if (offset != 0) es = file_seek(f, static_cast<int64_t>(offset), 0);
  int64_t written = 0;
  if (es == nullptr) es = file_write(f, data, len, &written);
  return close_after(es, f, "Error after writing span.");
}

namespace {

// in_place: over the file's own blocks, the old tail cut after the write;
// else truncated first.
error_stack_t *write_whole(const char *path, uint32_t flags, bool sync, const void *data, uint64_t len,
                           int64_t *written, bool in_place) {
  if (!(flags & (FILE_TEXT | FILE_BINARY))) RS_FAIL("Must pass one of FILE_BINARY or FILE_TEXT.");
  if (written != nullptr) *written = 0;
  uint32_t open_flags = flags | FILE_CREATE | FILE_RDWR;
  // The in-place write strips both flags even if the caller passed them: truncating would give up
  // the blocks it means to reuse, and an exclusive create would refuse an existing file. In the
  // other mode an exclusive create needs no truncation, since the file is new.
  if (in_place)
    open_flags &= ~(FILE_TRUNC | FILE_EXCL);
  else if (!(flags & FILE_EXCL))
    open_flags |= FILE_TRUNC;  // no stale tail survives
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, open_flags);
  if (es != nullptr) return es;
  int64_t w = 0;
  if (len > 0) {
    if (data == nullptr) RS_FAIL("Pointer is NULL!");
    es = file_write(f, data, len, &w);
  }
  // The flush precedes file_length so that buffered bytes count towards the length, and precedes
  // file_sync so that they are part of what is synced.
  if (es == nullptr && (sync || in_place)) es = file_flush(f);
  uint64_t now = 0;
  if (es == nullptr && in_place) es = file_length(f, &now);
  // now stays 0 unless in_place, so only that mode cuts. Writing 60 bytes over a 100-byte file
  // finds now = 100 and removes 40; writing 150 bytes finds 150 and removes nothing.
  if (es == nullptr && now > len) es = file_reduce(f, now - len);
  if (es == nullptr && sync) es = file_sync(f);
  // Stored on failure too: the count file_write reported, or 0 if nothing was written.
  if (written != nullptr) *written = w;
  return close_after(es, f, nullptr);
}

}  // namespace

error_stack_t *file_write_whole(const char *path, uint32_t flags, bool sync, const void *data,
                                uint64_t len, int64_t *written) {
  return write_whole(path, flags, sync, data, len, written, false);
}

error_stack_t *file_rewrite_whole(const char *path, uint32_t flags, bool sync, const void *data,
                                  uint64_t len, int64_t *written) {
  return write_whole(path, flags, sync, data, len, written, true);
}

error_stack_t *file_append_data(const char *path, const void *data, uint64_t len) {
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_BINARY | FILE_APPEND | FILE_CREATE | FILE_WRONLY);
  if (es != nullptr) {
    es_add(es, "Error appending to file.");
    return es;
  }
  int64_t w = 0;
  es = file_write(f, data, len, &w);
  return close_after(es, f, "Error after appending to file.");
}

error_stack_t *file_zero_whole(const char *path, int64_t *written) {
  *written = 0;
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_BINARY | FILE_WRONLY);
  if (es != nullptr) return es;
  uint64_t length = 0;
  es = file_length(f, &length);
  // Writes as many zeros as the file is long, from the start, so its length stays the same.
  if (es == nullptr) es = file_write_zeros(f, length, written);
  return close_after(es, f, nullptr);
}

error_stack_t *file_create_sized(const char *path, uint64_t size, bool expand) {
  file_t *f = nullptr;
  error_stack_t *es =
      file_open(&f, path, FILE_BINARY | FILE_TRUNC | FILE_CREATE | FILE_WRONLY);
  if (es != nullptr) return es;
  int64_t w = 0;
  // Without expand the size is not used and the file is left empty.
  if (expand) es = file_extend(f, size, &w);
  return close_after(es, f, nullptr);
}

error_stack_t *file_create_allocated(const char *path, uint64_t size, uint8_t kind,
                                     bool expand_file, bool zero_data) {
  if (kind != 1 && kind != 2) RS_FAIL("Invalid file type found.");
  if (zero_data && !expand_file) RS_FAIL("zero_data TRUE but expand_file FALSE.");
  error_stack_t *es = file_create_sized(path, size, expand_file);
  // An unexpanded file keeps length 0 with its space reserved; a file
  // system that cannot reserve leaves it a plain empty file.
  if (es == nullptr && !expand_file && size > 0) {
    es = file_reserve_space(path, size);
    // The constant lies above INT32_MAX, so it is cast just as file_reserve_space casts it when
    // raising the error; both sides then hold the same negative value.
    if (es != nullptr && es_get_code(es) == static_cast<int32_t>(FILE_EXTEND_ALLOCATION_UNSUPPORTED)) {
      es_free(es);
      es = nullptr;
    }
    // Any other reservation failure, such as a full disk, removes the file just created. The
    // deletion's own error is freed so that the reservation error is the one returned.
    if (es != nullptr) es_free(file_delete_tree(path, strlen(path), FT_K_FILE));
  }
  if (es != nullptr) es_add(es, "Creation and Allocation of file \"%s\" failed.", path);
  return es;
}

void file_delete_entries(const file_alloc_entry_t *entries, uint64_t count) {
  // Counting down to 1 and using i - 1 keeps the unsigned index from wrapping below 0; a count of
  // 3 deletes entries 2, 1, 0. Deletion errors are dropped, so one failure does not stop the rest.
  for (uint64_t i = count; i > 0; i--) {
    const file_alloc_entry_t &e = entries[i - 1];
    es_free(file_delete_tree(rope_str(e.name), rope_length(e.name), e.kind));
  }
}

error_stack_t *file_create_allocated_bulk(const file_alloc_entry_t *entries, uint64_t count,
                                          bool expand, uint64_t *total) {
  if (total != nullptr) *total = 0;
  if (count == 0) return nullptr;
  if (directory_of(rope_str(entries[0].name)).empty()) RS_FAIL("Empty pathname found.");
  // Kinds are checked in a pass of their own, so a bad one is found before there is any file to
  // undo.
  for (uint64_t i = 0; i < count; i++)
    if (entries[i].kind != 1 && entries[i].kind != 2) RS_FAIL("Invalid file type found.");
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; i++) {
    error_stack_t *es = file_create_allocated(rope_str(entries[i].name), entries[i].size,
                                              entries[i].kind, expand, false);
    if (es != nullptr) {
      // Here i is the number of files finished: a failure at index 2 deletes entries 1 and 0.
      // *total is still 0.
      file_delete_entries(entries, i);
      es_add(es, "Bulk file allocation failed.");
      return es;
    }
    sum += entries[i].size;
  }
  // This is the sum of the requested sizes, not of the disk blocks taken.
  if (total != nullptr) *total = sum;
  return nullptr;
}

error_stack_t *file_reopen_reconstructed(file_t *file, int *done) {
  *done = 0;
  int exists = 0;
  error_stack_t *es = file_exists(file_get_name(file), &exists);
  // A path that still exists ends here with no error and *done at 0; callers tell "nothing to do"
  // from "rebuilt" by *done.
  if (es != nullptr || exists) return es;
  const char *path = file_get_name(file);
  std::string dir = directory_of(path);
  if (!dir.empty()) {
    rope_t *r = rope_create_str(dir.c_str());
    es = file_create_dir_path(r);
    rope_destroy(r);
    if (es != nullptr) {
      es_add(es, "Failed to reconstruct file.");
      return es;
    }
  }
  file_t *copy = nullptr;
  es = file_open(&copy, path, FILE_BINARY | FILE_APPEND | FILE_CREATE | FILE_WRONLY);
  if (es != nullptr) {
    es_add(es, "Failed to open reconstructed file.");
    es_add(es, "Failed to reconstruct file.");
    return es;
  }
  uint64_t length = 0;
  es = file_length(file, &length);
  // An open POSIX file keeps its data after its name is gone, which makes this copy possible. The
  // caller's handle is rewound and is left at the end of the data, so its old position is lost.
  if (es == nullptr) es = file_seek(file, 0, 0);
  char *buf = static_cast<char *>(mem_alloc(kPiece));
  while (es == nullptr) {
    uint64_t got = 0;
    es = file_read(file, buf, kPiece, &got);
    if (es != nullptr || got == 0) break;
    int64_t w = 0;
    es = file_write(copy, buf, got, &w);
  }
  mem_free(buf);
  // *done is set only once the flush, the sync and the close of the copy have all succeeded.
  if (es == nullptr) es = file_flush(copy);
  if (es == nullptr) es = file_sync(copy);
  es = close_after(es, copy, nullptr);
  if (es != nullptr) {
    es_add(es, "Failed to reconstruct file.");
    return es;
  }
  *done = 1;
  return nullptr;
}

error_stack_t *file_trim_allocation(const char *path, uint64_t *released) {
  *released = 0;
  uint64_t allocated = 0, logical = 0;
  error_stack_t *es = file_sizes(path, &allocated, &logical);
  if (es == nullptr && logical < allocated) {
    es = file_trim_step(path);
    uint64_t now = 0;
    if (es == nullptr) es = file_sizes(path, &now, &logical);
    // With 1048576 bytes reserved behind an empty file and 0 left after the trim, *released is
    // 1048576. The comparison keeps the unsigned difference from wrapping if the allocation grew
    // meanwhile.
    if (es == nullptr && allocated >= now) *released = allocated - now;
  }
  if (es != nullptr) es_add(es, "Error shrinking file \"%s\".", path);
  return es;
}

error_stack_t *file_extend_allocation(const char *path) {
  // Fails for any path without touching the file; callers recognise the case by its code.
  error_stack_t *es =
      es_new(static_cast<int32_t>(FILE_EXTEND_ALLOCATION_UNSUPPORTED), "Operation unsupported.");
  es_add(es, "Error extending allocation for file \"%s\".", path);
  return es;
}
