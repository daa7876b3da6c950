// Vuridodid wrappers over the runtime (see bp_wrap.h).
#include "vuridodid/lib/base/bp_wrap.h"

#include <algorithm>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/failpoint.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/mutex_pool.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/mutex_space.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/io/read_thread.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/io/write_thread.h"
#include "lib_quillon_c/sig/hash_thread.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace {

// Bytes per read in bp_file_copy: 1 << 20 is 1 MiB.
const uint64_t kCopyChunk = 1 << 20;

// Counts only with a statistics object.
void count(bp_statistics_t *s, uint32_t number, int64_t value) {
  if (s != nullptr) bp_statistics_add(s, nullptr, number, value);
}

// Lets a wrapper pass on a result without testing it: null, meaning success, stays null.
error_stack_t *mapped(error_stack_t *e, bool vuridodid_file) {
  return e == nullptr ? nullptr : bp_error_map_rs_code(e, vuridodid_file);
}

// A creation that reports failure by returning nothing.
error_stack_t *resources_error(const char *message) {
  // The code comes from bp_error_resources, and the message only says which object could not be
  // made.
  error_stack_t *e = bp_error_resources();
  es_add(e, "%s", message);
  return e;
}

error_stack_t *creation_failed(error_stack_t *e) {
  // The failure of a thread, condition or similar object is reported as a limit, whatever code the
  // runtime gave it.
  if (e != nullptr) es_set_code(e, ES_CODE_VD_LIMIT);
  return e;
}

error_stack_t *memory_result(void *block, void **out, const char *name, uint64_t size) {
  *out = block;
  // The caller's pointer is set in both cases, so after a failure it is null. The size serves only
  // the error text.
  return block != nullptr ? nullptr : bp_error_out_of_memory(name, false, size);
}

}  // namespace

// Changes the code in place and returns the same stack. Just two causes survive, a full disk and
// lack of memory; the rest, a missing file included, becomes a plain I/O code. Callers that care
// about a particular cause must test it before mapping. A stack must not be mapped twice, since
// the second pass would turn an out-of-disk code into an I/O code.
error_stack_t *bp_error_map_rs_code(error_stack_t *error, bool vuridodid_file) {
  if (error == nullptr) return nullptr;
  int32_t code = es_get_code(error);
  // vuridodid_file tells whether the file belongs to the Vuridodid itself, which has its own codes
  // for a full disk and for I/O errors. Running out of memory has one code for both.
  if (code == ES_CODE_ENOSPC)
    es_set_code(error, vuridodid_file ? ES_CODE_VD_OUT_OF_DISK : ES_CODE_VD_FILE_OUT_OF_DISK);
  else if (code == ES_CODE_ENOMEM)
    es_set_code(error, ES_CODE_VD_LIMIT);
  else
    es_set_code(error, vuridodid_file ? ES_CODE_VD_IO : ES_CODE_FILE_IO);
  return error;
}

// ---- files and directories ----------------------------------------------------------

namespace {

// bp_file_create before the code is mapped, so that callers can still tell
// a missing file (50005) from other failures.
error_stack_t *open_counted(bp_statistics_t *s, const char *path, uint32_t file_flags, file_t **file) {
  *file = nullptr;
  // Only an open that succeeds is counted. The error goes back with its original code, and the
  // caller has to map it.
  error_stack_t *e = file_open(file, path, file_flags);
  if (e == nullptr) {
    count(s, BP_STAT_OPEN_COUNT, 1);
    return nullptr;
  }
  *file = nullptr;
  if ((file_flags & FILE_CREATE) != 0) es_add(e, "Error creating file \"%s\".", path);
  return e;
}

}  // namespace

error_stack_t *bp_file_create(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                              uint32_t file_flags, file_t **file) {
  return mapped(open_counted(s, path, file_flags, file), vuridodid_file);
}

error_stack_t *bp_file_close(file_t *file, log_t *log, bool vuridodid_file) {
  return mapped(rs_wrap_file_close(nullptr, log, nullptr, file), vuridodid_file);
}

error_stack_t *bp_file_close_named(log_t *, bool vuridodid_file, file_t *file) {
  // The name is copied before the close, so that the message does not read the file object
  // afterwards.
  std::string name = file != nullptr && file->name != nullptr ? file->name : "";
  error_stack_t *e = mapped(file_close(file), vuridodid_file);
  if (e != nullptr) es_add(e, "Error closing file \"%s\".", name.c_str());
  return e;
}

error_stack_t *bp_file_seek(bp_statistics_t *s, log_t *, bool vuridodid_file, file_t *file,
                            int64_t offset, int whence) {
  // Counted before the attempt, so failed seeks are included.
  count(s, BP_STAT_SEEK_COUNT, 1);
  return mapped(file_seek(file, offset, whence), vuridodid_file);
}

error_stack_t *bp_file_read(bp_statistics_t *s, log_t *, bool vuridodid_file, file_t *file,
                            void *buffer, uint64_t size, uint64_t *read) {
  uint64_t got = 0;
  error_stack_t *e = file_read(file, buffer, size, &got);
  // What was read is counted even when the call failed partway. A count too large for int64_t
  // would turn negative in the cast and is recorded as 0.
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_READ_COUNT, 1, BP_STAT_READ_BYTES,
                                       static_cast<int64_t>(got) < 0 ? 0 : static_cast<int64_t>(got));
  // On failure the caller's read is left as it was, so it must not be used then.
  if (e == nullptr) *read = got;
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_read_line(bp_statistics_t *s, log_t *, bool vuridodid_file, file_t *file,
                                 uint64_t line_number, rope_t *rope, uint64_t maximum_length) {
  error_stack_t *e = file_read_line(file, rope, maximum_length);
  // The bytes counted are the length of the rope after the call, failed or not.
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_READ_COUNT, 1, BP_STAT_READ_BYTES,
                                       static_cast<int64_t>(rope_length(rope)));
  if (e == nullptr) return nullptr;
  std::string name = file != nullptr && file->name != nullptr ? file->name : "";
  es_add(e, "Maximum line length reached (%" PRIu64 ") on line %" PRIu64 ".", (uint64_t)maximum_length,
         (uint64_t)line_number);
  es_add(e, "Error reading from file \"%s\".", name.c_str());
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_read_all(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                                uint32_t file_type, rope_t *rope) {
  error_stack_t *e = file_read_all(path, file_type, rope);
  int64_t length = static_cast<int64_t>(rope_length(rope));
  // The number of reads is an estimate of one per started MiB: 2.5 MiB count as 3, an empty file
  // as 1, and exactly 1 MiB as 2.
  if (s != nullptr) bp_statistics_add3(s, nullptr, BP_STAT_OPEN_COUNT, 1, BP_STAT_READ_BYTES, length,
                                       BP_STAT_READ_COUNT, length / 1048576 + 1);
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_load(bp_statistics_t *s, log_t *log, uint32_t, bool vuridodid_file,
                            const char *path, uint64_t maximum_size, uint32_t, int *missing,
                            void *buffer, uint64_t *size) {
  io_stat_t io;
  iostat_init(&io);
  *missing = 0;
  *size = 0;
  error_stack_t *e = rs_wrap_file_load(&io, log, nullptr, path, maximum_size, buffer, size);
  // The I/O record reaches the statistics only on success; a failed load leaves them unchanged.
  if (e == nullptr) {
    bp_statistics_add_io(s, log, &io);
    return nullptr;
  }
  *size = 0;
  // Tested before the mapping, which would hide the cause. A missing file is still returned as an
  // error here, unlike in bp_file_read_at; missing only lets the caller tell it apart.
  if (es_get_code(e) == ES_CODE_ENOENT) *missing = 1;
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_read_at(bp_statistics_t *s, log_t *log, bool vuridodid_file,
                               const char *path, uint64_t offset, uint64_t length,
                               uint32_t file_flags, void *buffer, uint64_t *read) {
  *read = 0;
  file_t *file = nullptr;
  // Opened through open_counted because the ENOENT test below needs the unmapped code.
  error_stack_t *e = open_counted(s, path, file_flags | FILE_BINARY | FILE_RDONLY, &file);
  if (e != nullptr) {
    // A missing file holds no bytes; that is no error here.
    if (es_get_code(e) == ES_CODE_ENOENT) {
      // The error is dropped and the caller sees success with read at 0, so it must look at read
      // to notice.
      es_free(e);
      BP_LOG(log, LOG_LEVEL_WARNING, "File \"%s\" is missing.", path);
      return nullptr;
    }
    return mapped(e, vuridodid_file);
  }
  if (offset != 0) e = bp_file_seek(s, log, vuridodid_file, file, static_cast<int64_t>(offset), SEEK_SET);
  uint64_t got = 0;
  if (e == nullptr) e = bp_file_read(s, log, vuridodid_file, file, buffer, length, &got);
  // The file is closed whether or not the seek and read worked, and a close error is joined to an
  // earlier one. Both come from wrappers that have already mapped them, so the result is returned
  // without another mapping.
  e = es_merge(e, bp_file_close(file, log, vuridodid_file));
  if (e != nullptr) return e;
  // A short read is a success with a warning. If 50 bytes are asked for at offset 80 of a 100-byte
  // file, read becomes 20, and the caller must compare it with length.
  if (got < length) BP_LOG(log, LOG_LEVEL_WARNING, "File \"%s\" is truncated.", path);
  *read = got;
  return nullptr;
}

error_stack_t *bp_file_write(bp_statistics_t *s, log_t *, bool vuridodid_file, file_t *file,
                             const void *data, uint64_t length) {
  int64_t written = 0;
  error_stack_t *e = file_write(file, data, length, &written);
  // Counted even after a failure, with whatever was written up to then; a negative count is
  // recorded as 0.
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_WRITE_COUNT, 1, BP_STAT_WRITE_BYTES,
                                       written < 0 ? 0 : written);
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_write_line(bp_statistics_t *s, log_t *, bool vuridodid_file, file_t *file,
                                  const char *text) {
  error_stack_t *e = file_write_line(file, true, text);
  // The bytes counted are those of text alone, and they are counted even if the write failed.
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_WRITE_COUNT, 1, BP_STAT_WRITE_BYTES,
                                       static_cast<int64_t>(strlen(text)));
  return mapped(e, vuridodid_file);
}

namespace {

// A whole-file write's counts and its error mapped; in_place as
// file_rewrite_whole, else file_write_whole through the wrapper.
error_stack_t *counted_whole(bp_statistics_t *s, log_t *log, bool vuridodid_file, const char *path,
                             uint32_t file_flags, const void *data, uint64_t length, int64_t *written,
                             bool in_place) {
  int64_t done = 0;
  // The two routes take the same data and flags and report through the same count, so the
  // statistics and the mapping below serve both.
  error_stack_t *e = in_place ? file_rewrite_whole(path, file_flags, true, data, length, &done)
                              : rs_wrap_file_write_whole(nullptr, log, nullptr, path, file_flags, true, data,
                                                         length, &done);
  if (s != nullptr) bp_statistics_add3(s, nullptr, BP_STAT_OPEN_COUNT, 1, BP_STAT_WRITE_COUNT, 1,
                                       BP_STAT_WRITE_BYTES, done < 0 ? 0 : done);
  // written may be null. After a failure it is 0 even if some bytes went out, while the statistics
  // above keep the partial count.
  if (written != nullptr) *written = e == nullptr ? done : 0;
  return mapped(e, vuridodid_file);
}

}  // namespace

error_stack_t *bp_file_write_whole(bp_statistics_t *s, log_t *log, bool vuridodid_file,
                                   const char *path, uint32_t file_flags, const void *data,
                                   uint64_t length, int64_t *written) {
  return counted_whole(s, log, vuridodid_file, path, file_flags, data, length, written, false);
}

error_stack_t *bp_file_rewrite_whole(bp_statistics_t *s, log_t *log, bool vuridodid_file,
                                     const char *path, uint32_t file_flags, const void *data,
                                     uint64_t length, int64_t *written) {
  return counted_whole(s, log, vuridodid_file, path, file_flags, data, length, written, true);
}

error_stack_t *bp_file_sync(log_t *, bool vuridodid_file, file_t *file) {
  return mapped(file_sync(file), vuridodid_file);
}

namespace {

// The bytes of an open file from its start to length, then synced: what a
// power cut leaves is the new length. Through the file layer, so that its
// faults reach the cut and the sync.
error_stack_t *cut_and_sync(file_t *f, uint64_t length) {
  uint64_t now = 0;
  error_stack_t *e = file_length(f, &now);
  // At most one of the two branches runs, since now keeps the length measured at the start. A file
  // of 1000 bytes cut to 600 is reduced by 400; one of 500 bytes is extended to 600 through its
  // path. With equal lengths only the sync is left.
  if (e == nullptr && now > length) e = file_reduce(f, now - length);
  if (e == nullptr && now < length) e = file_truncate_path(file_get_name(f), length);
  if (e == nullptr) e = file_sync(f);
  return e;
}

}  // namespace

error_stack_t *bp_file_truncate(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                                uint64_t length) {
  count(s, BP_STAT_TRUNCATE_COUNT, 1);
  file_t *f = nullptr;
  // Opened without FILE_CREATE, so a missing file is an error and is not created. The handle is
  // needed for the sync as well as for the cut.
  error_stack_t *e = file_open(&f, path, FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (e == nullptr) {
    e = cut_and_sync(f, length);
    // Closed after a failed cut too; both errors are kept.
    e = es_merge(e, file_close(f));
  }
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_exists(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                              int *exists) {
  count(s, BP_STAT_OPEN_COUNT, 1);
  *exists = 0;
  // exists was set to 0 first, so a caller that ignores the error sees the file as absent.
  return mapped(file_exists(path, exists), vuridodid_file);
}

error_stack_t *bp_file_query_kind(bp_statistics_t *s, log_t *, const char *path, bool follow,
                                  ft_k *kind) {
  count(s, BP_STAT_OPEN_COUNT, 2);
  // The error is not mapped, so callers receive the file layer's own code.
  return file_query_kind(path, strlen(path), follow, kind);
}

error_stack_t *bp_file_sizes(log_t *, bool vuridodid_file, const char *path, uint64_t *size,
                             uint64_t *allocated, int *exists) {
  *size = 0;
  *allocated = 0;
  // The file layer takes the allocated size before the plain size, the reverse of this wrapper's
  // order.
  error_stack_t *e = file_sizes(path, allocated, size);
  *exists = e != nullptr && es_get_code(e) == ES_CODE_ENOENT ? 0 : 1;
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_path_create(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                              ft_k kind, uint32_t) {
  count(s, BP_STAT_OPEN_COUNT, 1);
  error_stack_t *e = file_create_kind(path, strlen(path), kind);
  // An existing path gets a code of its own, so that callers can treat it as a case apart. It
  // returns early because the mapping would turn it into an I/O code.
  if (e != nullptr && es_get_code(e) == ES_CODE_EEXIST) {
    es_set_code(e, ES_CODE_LOCATION_EXISTS);
    return e;
  }
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_path_delete(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path,
                              ft_k kind, bool recursive) {
  // Deleting a whole tree would be counted as one delete, so callers must remove its members one
  // at a time.
  RS_ASSERT(!recursive, "Wrapper does not capture dir delete stats.");
  count(s, BP_STAT_DELETE_COUNT, 1);
  return mapped(file_delete_tree(path, strlen(path), kind), vuridodid_file);
}

// A check made in advance that reserves nothing: a write that follows can still run out of space.
// Null means that there is enough, or that it could not be found out.
error_stack_t *bp_space_check(log_t *, const char *path, uint64_t bytes, const char *what) {
  if (bytes == 0) return nullptr;
  fs_info_t info;
  fs_info_init(&info);
  // A file system that gives no usable figures does not block the operation; the write itself will
  // then show whether there is room.
  if (!fs_info_path(&info, path) || !info.valid) return nullptr;
  // A block size of 0 would divide by zero below, so it is taken as 1, which leaves bytes as they
  // are.
  const uint64_t block = info.block_size == 0 ? 1 : info.block_size;
  // Rounded up to whole blocks, as files occupy them: 5000 bytes with 4096-byte blocks need 2 *
  // 4096 = 8192.
  const uint64_t needed = (bytes + block - 1) / block * block;
  if (info.bytes_available >= needed) return nullptr;
  return es_new(ES_CODE_VD_OUT_OF_DISK,
                "%s needs %" PRIu64 " bytes of free space; the file system holding \"%s\" has %" PRIu64 " bytes free.",
                what, needed, path, info.bytes_available);
}

error_stack_t *bp_file_delete_synced(bp_statistics_t *s, log_t *log, bool vuridodid_file, const char *path) {
  error_stack_t *e = bp_path_delete(s, log, vuridodid_file, path, FT_K_FILE, false);
  // The removal of a name is a change to the folder, so the parent must be synced for it to
  // survive a power cut. After a failed delete there is nothing to sync. In a deferred tree the
  // sync is left to the caller.
  return e != nullptr ? e : bp_dir_sync_parent(s, log, vuridodid_file, path);
}

error_stack_t *bp_file_copy(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *from,
                            const char *to) {
  // The two opens are counted before they are tried. A readable target counts as a delete, since
  // the copy replaces its content.
  count(s, BP_STAT_OPEN_COUNT, 2);
  if (file_is_readable(to)) count(s, BP_STAT_DELETE_COUNT, 1);
  // Through the file layer and synced before it returns: a copy that a
  // caller goes on to rely on is on disk whole.
  file_t *in = nullptr, *out = nullptr;
  error_stack_t *e = file_open(&in, from, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
  // The source is opened first, so a missing source does not truncate an existing target.
  if (e == nullptr) e = file_open(&out, to, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED);
  // Left empty when an open failed; the loop below does not run then.
  std::vector<uint8_t> buffer(e == nullptr ? kCopyChunk : 0);
  // got starts at 1 only to enter the loop. A read of 0 bytes is the end of the file and stops it
  // without a write.
  for (uint64_t got = 1; e == nullptr && got != 0;) {
    e = file_read(in, buffer.data(), buffer.size(), &got);
    int64_t written = 0;
    if (e == nullptr && got != 0) e = file_write(out, buffer.data(), got, &written);
  }
  // Synced before the close, because the sync needs the open handle. It is skipped after an error,
  // when the target is incomplete anyway and stays behind as far as it was written.
  if (e == nullptr) e = file_sync(out);
  // Each file is closed only if it was opened, and close errors join the first error instead of
  // replacing it.
  if (out != nullptr) e = es_merge(e, file_close(out));
  if (in != nullptr) e = es_merge(e, file_close(in));
  if (e != nullptr) es_add(e, "Error copying file \"%s\" to \"%s\".", from, to);
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_rename(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *from,
                              const char *to) {
  count(s, BP_STAT_RENAME_COUNT, 1);
  if (rs_rename_retry(from, to) == 0) return nullptr;
  // errno is read before other calls can change it. As the stack starts with the generic code, the
  // mapping gives an I/O code even when the cause was a full disk; the cause remains in the text.
  error_stack_t *e = es_new(ES_CODE_GENERIC, "%s.", rs_errno_text(rs_errno_get()));
  es_add(e, "Internal reference #5BD2D47A.");
  es_add(e, "Error renaming file from \"%s\" to \"%s\".", from, to);
  return mapped(e, vuridodid_file);
}

namespace {

// The trees whose folder syncs are left to their caller (see bp_wrap.h).
std::mutex g_deferred_mutex;
// The same root may be listed more than once: each begin adds an element and each end removes one,
// so overlapping users of one tree do not end each other's deferral.
std::vector<std::string> g_deferred;

// Brings "/a/b//" and "/a/b" to the same text, so that roots and paths can be compared. A lone "/"
// is kept, as removing it would leave an empty path.
std::string without_separators(const char *path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

bool sync_deferred(const char *path) {
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  if (g_deferred.empty()) return false;
  const std::string p = without_separators(path);
  // A path matches if it is the root or continues with a separator: root "/a/b" covers "/a/b" and
  // "/a/b/c" but not "/a/bc". Only text is compared, so the root must be spelled the way later
  // paths are; links and relative forms are not resolved.
  for (const std::string &root : g_deferred)
    if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/' || p[root.size()] == '\\'))
      return true;
  return false;
}

}  // namespace

// Pair each call with a bp_dir_sync_defer_end for the same root. In between, bp_dir_sync reports
// success for folders in the tree without syncing them, and the caller has to make them durable
// itself. The list is shared by the whole process, so other threads are affected too.
void bp_dir_sync_defer_begin(const char *root) {
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  g_deferred.push_back(without_separators(root));
}

// Ending the deferral syncs nothing; the folders skipped meanwhile are not remembered.
void bp_dir_sync_defer_end(const char *root) {
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  const auto it = std::find(g_deferred.begin(), g_deferred.end(), without_separators(root));
  RS_ASSERT(it != g_deferred.end(), "Folder syncs were not deferred.");
  // Tested again because erasing the end iterator would be undefined if the assertion returned.
  if (it != g_deferred.end()) g_deferred.erase(it);
}

error_stack_t *bp_dir_sync(bp_statistics_t *s, log_t *, bool vuridodid_file, const char *path) {
  // A deferred sync is not counted either, as no folder is opened.
  if (sync_deferred(path)) return nullptr;
  count(s, BP_STAT_OPEN_COUNT, 1);
  return mapped(file_sync_directory(path), vuridodid_file);
}

error_stack_t *bp_dir_sync_parent(bp_statistics_t *s, log_t *log, bool vuridodid_file, const char *path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t at = p.find_last_of("/\\");
  // A plain name lies in the current folder and gives ".", "/name" gives "/", and "/a/b/" gives
  // "/a" once the trailing separator is gone.
  const std::string dir = at == std::string::npos ? "." : at == 0 ? p.substr(0, 1) : p.substr(0, at);
  return bp_dir_sync(s, log, vuridodid_file, dir.c_str());
}

error_stack_t *bp_dir_exists(bp_statistics_t *s, log_t *, fp_state_t *failure_points,
                             const char *path, int *exists) {
  count(s, BP_STAT_OPEN_COUNT, 1);
  *exists = 0;
  // The failure point makes the folder look absent, with exists at 0 and no error, whatever is on
  // disk.
  if (failure_points != nullptr && fp_check(failure_points, "DIR_MISSING", nullptr)) return nullptr;
  error_stack_t *e = file_dir_exists(path, exists);
  // Folder checks get the Vuridodid I/O code for every failure, without the exceptions for disk
  // space and memory that the mapping makes.
  if (e != nullptr) es_set_code(e, ES_CODE_VD_IO);
  return e;
}

error_stack_t *bp_dir_open(log_t *, bool vuridodid_file, const char *path, dirread_t **reader) {
  dirread_t *r = dirread_new();
  error_stack_t *e = dirread_open(r, path, strlen(path));
  if (e != nullptr) {
    // The reader is freed here on failure, so the caller has something to close only after a
    // success, and then must use bp_dir_close.
    dirread_free(r);
    *reader = nullptr;
    return mapped(e, vuridodid_file);
  }
  *reader = r;
  return nullptr;
}

error_stack_t *bp_dir_read_next(log_t *, bool vuridodid_file, dirread_t *reader, rope_t *name,
                                bool *end, uint8_t *kind) {
  return mapped(dirread_next(reader, name, end, false, kind), vuridodid_file);
}

error_stack_t *bp_dir_close(log_t *, bool vuridodid_file, dirread_t *reader) {
  error_stack_t *e = dirread_close_dir(reader);
  // Freed even when the close failed, so the reader must not be used again and the close cannot be
  // repeated.
  dirread_free(reader);
  return mapped(e, vuridodid_file);
}

// Appends to entries without clearing it first. After an error it may hold the names read up to
// then, so callers should use the list only on success.
error_stack_t *bp_dir_list(log_t *log, bool vuridodid_file, const char *path,
                           std::vector<bp_dir_entry_t> *entries) {
  dirread_t *reader = nullptr;
  error_stack_t *e = bp_dir_open(log, vuridodid_file, path, &reader);
  if (e != nullptr) return e;
  rope_t *name = rope_create_str("");
  for (;;) {
    // The rope is reused for each name, and leftovers of the previous one must not run into the
    // next.
    rope_clear(name);
    bool end = false;
    uint8_t kind = 0;
    e = bp_dir_read_next(log, vuridodid_file, reader, name, &end, &kind);
    // The error is tested together with end, so a failed read leaves the loop before its name is
    // used.
    if (e != nullptr || end) break;
    const char *n = rope_str(name);
    // The folder's entries for itself and its parent are left out; otherwise a caller that walks
    // down the tree would not come to an end. The entry gets its own copy of the name, as the rope
    // is cleared next round.
    if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0) entries->push_back(bp_dir_entry_t{n, kind});
  }
  rope_destroy(name);
  // The folder is closed after a read error too. Both errors are already mapped at this point.
  return es_merge(e, bp_dir_close(log, vuridodid_file, reader));
}

error_stack_t *bp_file_create_allocated(bp_statistics_t *s, log_t *, bool vuridodid_file,
                                        const char *path, uint64_t size, uint8_t mode) {
  // Counted before the attempt with the full size, so a failed allocation is in the figures as
  // well.
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_ALLOC_NEW_COUNT, 1, BP_STAT_ALLOC_BYTES,
                                       static_cast<int64_t>(size));
  return mapped(file_create_allocated(path, size, mode, false, false), vuridodid_file);
}

error_stack_t *bp_file_allocate_bulk(bp_statistics_t *s, log_t *, bool vuridodid_file,
                                     const file_alloc_entry_t *files, uint64_t count_of) {
  uint64_t total = 0;
  // total is filled in by the call, so the statistics are added after it; they are added on
  // failure too, with the total reported so far.
  error_stack_t *e = file_create_allocated_bulk(files, count_of, false, &total);
  if (s != nullptr) bp_statistics_add3(s, nullptr, BP_STAT_BULK_ALLOC_COUNT, 1,
                                       BP_STAT_BULK_ALLOC_FILES_COUNT, static_cast<int64_t>(count_of),
                                       BP_STAT_ALLOC_BYTES, static_cast<int64_t>(total));
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_file_trim_allocation(bp_statistics_t *s, log_t *, bool vuridodid_file,
                                       const char *path, uint64_t *bytes, int *exists) {
  *bytes = 0;
  // As in bp_file_sizes, exists becomes 0 only for a missing file; any other failure leaves it at
  // 1. The code is tested before the mapping changes it.
  error_stack_t *e = file_trim_allocation(path, bytes);
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_UNALLOC_COUNT, 1, BP_STAT_UNALLOC_BYTES,
                                       static_cast<int64_t>(*bytes));
  *exists = e != nullptr && es_get_code(e) == ES_CODE_ENOENT ? 0 : 1;
  if (e != nullptr) *bytes = 0;
  return mapped(e, vuridodid_file);
}

error_stack_t *bp_console_open(log_t *, int which, file_t **file) {
  *file = file_console(which);
  if (*file != nullptr) return nullptr;
  // errno is read first, before building the error can change it.
  error_stack_t *e = es_new(ES_CODE_FILE_IO, "%s.", rs_errno_text(rs_errno_get()));
  es_add(e, "Internal reference #E2144136.");
  es_add(e, "Error opening console.");
  return e;
}

// digest must point to 16 bytes. Returns 1 for a match and 0 otherwise.
int bp_md5_check(log_t *, const void *data, uint64_t length, const void *digest) {
  uint8_t computed[16];
  sf_md5_buffer(data, length, computed);
  return memcmp(computed, digest, sizeof computed) == 0 ? 1 : 0;
}

// ---- disk bitmaps -------------------------------------------------------------------

namespace {

// A fresh I/O record per call, counted into the statistics afterwards.
struct counted_io {
  explicit counted_io(bp_statistics_t *s, log_t *log) : statistics(s), log(log) { iostat_init(&io); }
  // Runs when the wrapper returns, after its return expression has been evaluated, so the I/O done
  // by the call is counted on failure as well as on success.
  ~counted_io() { bp_statistics_add_io(statistics, log, &io); }
  bp_statistics_t *statistics;
  log_t *log;
  io_stat_t io;
};

}  // namespace

error_stack_t *bp_disk_bitmap_create(bp_statistics_t *s, log_t *log, const char *path, uint64_t *size) {
  counted_io io(s, log);
  *size = 0;
  error_stack_t *e = rs_disk_bitmap_create(path, &io.io, log, size);
  // size is reset because the call may have set it before it failed.
  if (e != nullptr) *size = 0;
  return mapped(e, true);
}

error_stack_t *bp_disk_bitmap_open(bp_statistics_t *s, log_t *log, disk_bitmap_t **bitmap,
                                   const char *path, uint64_t run_bits, bool fill, bool direct,
                                   bool *created, bool *torn) {
  error_stack_t *e = nullptr;
  {
    // The inner block ends this record before the clean-up below, so the open's I/O is counted on
    // its own and the close uses its own record.
    counted_io io(s, log);
    uint64_t growth = 0;
    e = rs_disk_bitmap_open(path, run_bits, fill, direct, &io.io, log, bitmap, created, torn, &growth);
  }
  if (e == nullptr) return nullptr;
  // A half-opened bitmap is closed here; both errors are reported.
  if (*bitmap != nullptr) e = es_merge(e, bp_disk_bitmap_close(s, log, *bitmap));
  *bitmap = nullptr;
  return mapped(e, true);
}

error_stack_t *bp_disk_bitmap_close(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap) {
  // Null is accepted, so a caller can close without knowing whether the open succeeded.
  if (bitmap == nullptr) return nullptr;
  counted_io io(s, log);
  return mapped(rs_disk_bitmap_close(bitmap, &io.io, log), true);
}

error_stack_t *bp_disk_bitmap_get(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap,
                                  rs_bitmap_t *run, uint64_t index, uint64_t *result) {
  counted_io io(s, log);
  *result = 0;
  // result is 0 after any failure, even if the reader had already stored a value.
  error_stack_t *e = rs_disk_bitmap_read_run(bitmap, run, index, &io.io, log, result);
  if (e == nullptr) return nullptr;
  *result = 0;
  // Only the reader's own refusals (code -1) become Vuridodid codes.
  return es_get_code(e) == ES_CODE_GENERIC ? mapped(e, true) : e;
}

error_stack_t *bp_disk_bitmap_put(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap,
                                  const rs_bitmap_t *run, uint64_t index, uint64_t *result) {
  counted_io io(s, log);
  *result = 0;
  // A run past the present end is passed on as well; the call used is the one that extends the
  // bitmap. result is reset to 0 if it fails.
  error_stack_t *e = rs_disk_bitmap_write_run_extend(bitmap, run, index, &io.io, result);
  if (e != nullptr) *result = 0;
  return mapped(e, true);
}

error_stack_t *bp_disk_bitmap_truncate(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap,
                                       uint64_t runs, int64_t *size_change) {
  counted_io io(s, log);
  // The change in file size is taken from the I/O record, which must therefore still be alive
  // here. It is signed, as cutting runs off makes the file smaller.
  error_stack_t *e = rs_disk_bitmap_truncate(bitmap, runs, &io.io);
  *size_change = e == nullptr ? static_cast<int64_t>(io.io.size_change) : 0;
  return mapped(e, true);
}

error_stack_t *bp_disk_bitmap_flush(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap) {
  counted_io io(s, log);
  return mapped(rs_disk_bitmap_flush(bitmap, &io.io, log), true);
}

error_stack_t *bp_disk_bitmap_sync(bp_statistics_t *s, log_t *log, disk_bitmap_t *bitmap) {
  counted_io io(s, log);
  return mapped(rs_disk_bitmap_sync(bitmap, &io.io, log), true);
}

error_stack_t *bp_disk_bitmap_delete(const char *path) { return mapped(rs_disk_bitmap_delete(path), true); }

// ---- memory -----------------------------------------------------------------------

error_stack_t *bp_malloc(log_t *, const char *name, uint64_t size, void **block) {
  return memory_result(mem_bank_alloc_try(size), block, name, size);
}

error_stack_t *bp_malloc_aligned_try(log_t *, const char *name, uint64_t size, uint64_t alignment,
                                     void **block) {
  // The size in the error includes the alignment, since an aligned block may need that much extra
  // room: 1000 bytes aligned to 4096 are reported as 5096.
  return memory_result(mem_aligned_alloc_try(size, alignment), block, name, size + alignment);
}

error_stack_t *bp_malloc_aligned(log_t *, const char *name, uint64_t size, uint64_t alignment,
                                 void **block) {
  return memory_result(mem_aligned_alloc_large_try(size, alignment), block, name, size + alignment);
}

error_stack_t *bp_realloc_aligned(log_t *, const char *name, void **block, uint64_t new_size) {
  // Takes the address of the caller's pointer, because the block may move when it grows. Other
  // copies of the old pointer must not be used after a success.
  if (mem_aligned_realloc_try(block, new_size)) return nullptr;
  return bp_error_out_of_memory(name, false, new_size);
}

error_stack_t *bp_alloc_huge(log_t *, const char *name, uint64_t size, void **block) {
  // The huge page pool is only a preference. If it has nothing to give, an ordinary block aligned
  // to 4096 bytes takes its place, and an error is returned only if that fails too.
  void *memory = huge_pool_alloc(size);
  if (memory == nullptr) memory = mem_aligned_alloc_large_try(size, 4096);
  return memory_result(memory, block, name, size);
}

error_stack_t *bp_array_create(log_t *, const char *name, uint64_t element_size, uint64_t count_of,
                               array_t **array) {
  *array = array_try_new_with_count(element_size, count_of == 0 ? 1 : count_of);
  if (*array == nullptr) return bp_error_out_of_memory(name, false, element_size * count_of);
  if (count_of == 0) array_set_count(*array, 0);
  return nullptr;
}

// ---- threads, locks and shared memory -----------------------------------------------

error_stack_t *bp_thread_create(log_t *log, void (*function)(void *), void *argument,
                                const char *name, thread_t **thread) {
  // The name goes through "%s", so a percent sign in it is not taken as a format.
  return creation_failed(rs_wrap_thread_launch(nullptr, log, thread, function, argument, "%s", name));
}

error_stack_t *bp_condition_create(log_t *log, mutex_t *mutex, condition_t **condition) {
  // The condition is tied to this mutex, so the mutex must exist first and must outlive it.
  return creation_failed(rs_wrap_condition_create(nullptr, log, condition, mutex));
}

error_stack_t *bp_read_thread_create(read_thread_t **reader, log_t *log, file_t *file) {
  return creation_failed(read_thread_create(reader, log, file));
}

error_stack_t *bp_read_thread_read(bp_statistics_t *s, read_thread_t *reader, log_t *,
                                   uint64_t *bytes, bool *end) {
  *bytes = 0;
  // Waits for the reader thread to finish its block. Every failure gets the plain file I/O code,
  // and nothing is counted for it.
  error_stack_t *e = read_thread_wait(reader, bytes, end);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_FILE_IO);
    return e;
  }
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_READ_COUNT, 1, BP_STAT_READ_BYTES,
                                       static_cast<int64_t>(*bytes));
  return nullptr;
}

error_stack_t *bp_write_thread_create(write_thread_t **writer, log_t *log, file_t *file) {
  return creation_failed(write_thread_create(writer, log, file));
}

error_stack_t *bp_write_thread_finish(bp_statistics_t *s, write_thread_t *writer, log_t *,
                                      bool vuridodid_file) {
  // Waits for the writer thread. Only a write that succeeded is counted, with the length the
  // writer object holds.
  error_stack_t *e = write_thread_wait(writer);
  if (e != nullptr) return mapped(e, vuridodid_file);
  if (s != nullptr) bp_statistics_add2(s, nullptr, BP_STAT_WRITE_COUNT, 1, BP_STAT_WRITE_BYTES,
                                       static_cast<int64_t>(writer->length));
  return nullptr;
}

error_stack_t *bp_hash_thread_create(hash_thread_object_t **thread, log_t *log, uint32_t signature_id) {
  return creation_failed(hash_thread_start(thread, log, signature_id));
}

error_stack_t *bp_mutex_create(log_t *, mutex_t **mutex, uint32_t lock_level,
                               const char *name_format, ...) {
  // va_end must run before the result is tested, so the mutex pointer is stored first and looked
  // at afterwards.
  va_list args;
  va_start(args, name_format);
  *mutex = rs_mutex_create_vprintf(lock_level, name_format, args);
  va_end(args);
  return *mutex != nullptr ? nullptr : resources_error("Error creating mutex.");
}

error_stack_t *bp_mutex_pool_create(log_t *, mutex_pool_t **pool, uint32_t count_of,
                                    uint32_t lock_level, const char *name) {
  *pool = mutex_pool_create(count_of, lock_level, name);
  return *pool != nullptr ? nullptr : resources_error("Error creating mutex pool.");
}

error_stack_t *bp_mutex_shared_create(log_t *, mutex_shared_t **mutex, const char *name,
                                      uint32_t lock_level) {
  *mutex = mutex_shared_create(name, lock_level);
  return *mutex != nullptr ? nullptr : resources_error("Error creating shared mutex.");
}

error_stack_t *bp_mutex_space_create(log_t *, mutex_space_t **space, const char *name,
                                     uint64_t key_size, uint64_t capacity, uint32_t lock_level,
                                     uint32_t kind) {
  *space = mutex_space_create(name, key_size, capacity, lock_level, kind);
  return *space != nullptr ? nullptr : resources_error("Error creating mutex space.");
}

error_stack_t *bp_mutex_variable_create(log_t *, mutex_variable_t **variable, uint64_t initial,
                                        const char *name) {
  *variable = mutex_variable_create(initial, name);
  return *variable != nullptr ? nullptr : resources_error("Error creating mutex variable.");
}

error_stack_t *bp_shared_memory_open(int32_t code, const rope_t *name, uint32_t kind,
                                     int protection, shared_memory_t **segment) {
  error_stack_t *e = rs_shared_memory_open(name, kind, protection, segment);
  // The caller chooses the code, because the same call serves segments whose failures are reported
  // differently; the runtime's text is kept.
  if (e != nullptr) es_set_code(e, code);
  return e;
}

error_stack_t *bp_shared_memory_unmap(int32_t code, shared_memory_t *segment) {
  error_stack_t *e = rs_shared_memory_unmap(segment);
  if (e != nullptr) es_set_code(e, code);
  return e;
}

namespace {

error_stack_t *pid_lock(bp_statistics_t *s, bool vuridodid_file, const char *path, log_t *log, bool record,
                        file_t **lock) {
  // The state starts as an error, so a call that fails without setting it ends in the error branch
  // below.
  int state = PID_FILE_ERROR;
  uint32_t pid = 0;
  *lock = nullptr;
  error_stack_t *e = record ? pid_file_lock(path, log, &state, &pid, lock)
                            : pid_file_lock_unrecorded(path, log, &state, &pid, lock);
  // The attempt is counted as one open and one read of a record whatever the outcome.
  count(s, BP_STAT_OPEN_COUNT, 1);
  count(s, BP_STAT_READ_COUNT, 1);
  count(s, BP_STAT_READ_BYTES, PID_FILE_RECORD);
  switch (state) {
    // Another process holds the lock, and its process ID, read from the file, goes into the
    // message. The runtime reports this through the state and not as an error, so the error is
    // made here.
    case PID_FILE_HELD:
      RS_ASSERT(e == nullptr, "Error stack is not NULL [1].");
      es_free(e);
      return es_new(ES_CODE_VD_CONCURRENT_ACCESS,
                    "It appears that the Vuridodid is currently opened by a process with a\n"
                    "process ID of %" PRIu64 ". Please wait until that process has closed the\nVuridodid.",
                    (uint64_t)pid);
    case PID_FILE_OURS:
      RS_ASSERT(e == nullptr, "Error stack is not NULL [2].");
      // Our process ID was written only when record is set; otherwise bp_pid_file_record writes
      // and counts it later.
      if (record) {
        count(s, BP_STAT_WRITE_COUNT, 1);
        count(s, BP_STAT_WRITE_BYTES, PID_FILE_RECORD);
      }
      return e;
    case PID_FILE_ERROR:
      RS_ASSERT(e != nullptr, "Error stack is NULL [4].");
      return mapped(e, vuridodid_file);
    // The file is locked, but no live owner was found. The message differs because waiting for a
    // process would not help the user.
    default:
      RS_ASSERT(e == nullptr, "Error stack is not NULL [3].");
      es_free(e);
      return es_new(ES_CODE_VD_CONCURRENT_ACCESS,
                    "The Vuridodid lock file is currently still locked, but it appears\nthat the "
                    "Vuridodid is no longer open. Either wait for the\noperating system to free "
                    "the lock or delete the lock file\n\"%s\".",
                    path);
  }
}

}  // namespace

error_stack_t *bp_pid_file_lock(bp_statistics_t *s, bool vuridodid_file, const char *path, log_t *log,
                                file_t **lock) {
  return pid_lock(s, vuridodid_file, path, log, true, lock);
}

// Takes the lock without writing the process ID. A caller that wants the ID in the file goes on
// with bp_pid_file_record on the same lock.
error_stack_t *bp_pid_file_take(bp_statistics_t *s, bool vuridodid_file, const char *path, log_t *log,
                                file_t **lock) {
  return pid_lock(s, vuridodid_file, path, log, false, lock);
}

error_stack_t *bp_pid_file_record(bp_statistics_t *s, bool vuridodid_file, file_t *lock, log_t *log) {
  error_stack_t *e = pid_file_record(lock, log);
  if (e != nullptr) return mapped(e, vuridodid_file);
  count(s, BP_STAT_WRITE_COUNT, 1);
  count(s, BP_STAT_WRITE_BYTES, PID_FILE_RECORD);
  return nullptr;
}

error_stack_t *bp_pid_file_unlock(bp_statistics_t *s, bool vuridodid_file, file_t *lock,
                                  log_t *log) {
  error_stack_t *e = pid_file_unlock(lock, log);
  if (e != nullptr) return mapped(e, vuridodid_file);
  // Giving up the lock counts as one delete, and only if it succeeded.
  count(s, BP_STAT_DELETE_COUNT, 1);
  return nullptr;
}

// ---- other ------------------------------------------------------------------------

error_stack_t *bp_check_hard_terminate(int32_t code, log_t *, const char *reference) {
  // Null means that the caller may go on. Long operations have to ask repeatedly, as a termination
  // can begin between two calls.
  if (!ms_hard_terminating()) return nullptr;
  error_stack_t *e = es_new(code, "Internal reference #%s.", reference);
  es_add(e, "Hard terminating, operation cancelled.");
  return e;
}

error_stack_t *bp_decompress(log_t *, compress_t *context, const void *input,
                             uint64_t input_length, void *output, uint64_t output_length,
                             uint64_t *produced) {
  // One context type serves both directions, and the transform below runs the way the context was
  // made for, so a compressor passed here would compress.
  RS_ASSERT(!compress_is_compressor(context), "Not a decompression context.");
  size_t done = 0;
  // The call counts in size_t, so a local takes the result. produced is 0 after an error even if
  // some output was written, and the error keeps its code.
  error_stack_t *e = compress_transform(context, 0, input, input_length, output, output_length, &done);
  *produced = e == nullptr ? done : 0;
  return e;
}

// Checks a block without decompressing it. Each test runs only if those before it passed, so the
// first mismatch is the one reported.
error_stack_t *bp_compressed_block_check(log_t *, const void *block, uint64_t length,
                                         uint64_t expected_length) {
  compress_header_t header;
  compress_header_init(&header, 0, 0, 0);
  error_stack_t *e = compress_header_parse(&header, block, length, true);
  // The block must be exactly header plus body: a body length of 100 requires length to be
  // COMPRESS_HEADER_SIZE + 100. This has to come before the body check, which reads as many bytes
  // as the header claims. The sum is made in 64 bits so that it cannot wrap.
  if (e == nullptr &&
      length != COMPRESS_HEADER_SIZE + uint64_t{compress_header_get_body_length(&header)})
    e = es_new(ES_CODE_INTERNAL, "Unexpected compressed length.");
  // The uncompressed length is only what the header says; the body is not expanded to confirm it.
  if (e == nullptr && compress_header_get_raw_length(&header) != expected_length)
    e = es_new(ES_CODE_INTERNAL, "Unexpected uncompressed length.");
  if (e == nullptr) {
    bool checked = false;
    e = compress_header_check_body(&header, static_cast<const uint8_t *>(block) + COMPRESS_HEADER_SIZE,
                                   compress_header_get_body_length(&header), &checked);
  }
  // Reached on every path, so the header is cleared after a failed parse too.
  compress_header_clear(&header);
  return e;
}
