// file: the file object's shared half: flag rules, checks, lines, zero
// fills and the replaceable system-call table.  The opening, data and
// locking calls are the platform's (file_posix.cc, platforms/win).
#include "lib_quillon_c/io/file.h"

#include <cinttypes>
#include <stdio.h>
#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_platform.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Checks open flags, has the platform half open the handle, and wraps it in an object that reads,
// writes and closes through either a stdio stream or a descriptor. Opening and reopening share one
// path: flag rules first, then the buffering choice, then the system. Most calls begin with
// file_check, whose magic numbers tell a live object from a closed one. The buffering default, the
// system-call table and the three console objects are process-wide and unlocked.
alignas(512) const unsigned char g_zero_block[FILE_ZERO_BLOCK_SIZE] = {0};
bool g_buffering_default = false;
// Never null: file_set_syscalls puts the system's table back when given null.
const file_syscalls_t *g_syscalls = &file_system_calls;

// file_close_keep knows a console by its address lying in this array.
file_t g_console[3];  // stdout, stdin, stderr

const uint32_t kAccessBits =
    FILE_RDWR | FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_APPEND | FILE_EXCL;
const uint32_t kHints = FILE_RANDOM | FILE_BUFFERED | FILE_UNBUFFERED | FILE_DIRECT;

// The whole masked value must equal one entry, so FILE_CREATE without an access mode, or
// FILE_TRUNC without FILE_CREATE, is refused.
const uint32_t kCombinations[] = {
    FILE_RDWR,
    FILE_RDONLY,
    FILE_WRONLY,
    FILE_CREATE | FILE_RDWR,
    FILE_CREATE | FILE_WRONLY,
    FILE_TRUNC | FILE_CREATE | FILE_RDWR,
    FILE_TRUNC | FILE_CREATE | FILE_WRONLY,
    FILE_APPEND | FILE_CREATE | FILE_WRONLY,
    FILE_EXCL | FILE_CREATE | FILE_RDWR,
    FILE_EXCL | FILE_CREATE | FILE_WRONLY,
};

// Indexed by bit number in file_flags_text, so the order must follow the flag values: FILE_EXCL is
// 0x4000, bit 14, and stands last.
const char *const kFlagNames[] = {
    "FILE_RDWR",     "FILE_RDONLY",   "FILE_WRONLY",     "FILE_CREATE",         "FILE_TRUNC",
    "FILE_APPEND",   "FILE_TEXT",     "FILE_BINARY",     "FILE_RANDOM",         "FILE_BUFFERED",
    "FILE_UNBUFFERED", "FILE_DIRECT", "FILE_NONBLOCK",   "FILE_SOCKET_ALLOWED", "FILE_EXCL",
};

int popcount(uint32_t v) { return __builtin_popcount(v); }

// Step 1 of the open: every rule is an assertion before the disk is touched.
bool flags_acceptable(uint32_t flags) {
  if ((flags & FILE_CREATE) && (flags & FILE_TRUNC) && (flags & FILE_EXCL)) {
    RS_FAIL("Don't use FILE_TRUNC with FILE_EXCL.");
    return false;
  }
  if ((flags & FILE_DIRECT) && (flags & FILE_APPEND)) {
    RS_FAIL("Don't use FILE_DIRECT with FILE_APPEND.");
    return false;
  }
  if ((flags & FILE_EXCL) && !(flags & FILE_CREATE)) {
    RS_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
    return false;
  }
  if (popcount(flags & (FILE_TEXT | FILE_BINARY)) != 1) {
    RS_FAIL("Must specify either FILE_TEXT or FILE_BINARY.");
    return false;
  }
  if (popcount(flags & kHints) > 1) {
    RS_FAIL("Must specify only 0 or 1 buffer hints.");
    return false;
  }
  // The text or binary flag is taken off because the comparison below is for exact equality.
  uint32_t rest = flags & ~(FILE_TEXT | FILE_BINARY);
  const uint32_t wronly[] = {FILE_WRONLY, FILE_CREATE | FILE_WRONLY, FILE_TRUNC | FILE_WRONLY,
                             FILE_APPEND | FILE_WRONLY};
  for (uint32_t w : wronly) {
    if (rest == (FILE_BUFFERED | w)) {
      RS_FAIL("Unexpected flags: buffered and write only.");
      return false;
    }
  }
  // 0x7FFF covers the fifteen defined flags, bits 0 to 14; a new flag needs a wider mask. For
  // FILE_CREATE, FILE_WRONLY and FILE_BINARY, 0x8C, the access mask leaves 0xC, which is listed.
  bool known = (flags & ~uint32_t(0x7FFF)) == 0;
  bool listed = false;
  for (uint32_t c : kCombinations) listed = listed || (flags & kAccessBits) == c;
  if (!known || !listed) {
    RS_FAIL("Unexpected permission/creation mode flags.");
    return false;
  }
  return true;
}


// Opens a stream or descriptor for path; on success the caller's fields.
error_stack_t *open_handle(const char *path, uint32_t flags, bool *buffered, FILE **stream,
                           int *fd, uint8_t *kind) {
  if (!flags_acceptable(flags)) return es_new(-1, "Error opening file \"%s\".", path);
  *buffered = (flags & FILE_BUFFERED) ||
              (!(flags & (FILE_UNBUFFERED | FILE_DIRECT)) && g_buffering_default);
  *stream = nullptr;
  *fd = -1;
  // By here the hint has set buffered: FILE_BUFFERED turns it on, FILE_UNBUFFERED and FILE_DIRECT
  // turn it off, and without these, FILE_RANDOM included, the process default decides.
  return file_platform_open(path, flags, buffered, stream, fd, kind);
}

}  // namespace

bool file_flags_acceptable(uint32_t flags) { return flags_acceptable(flags); }

// Overwrites each field without releasing what was there, so it is for fresh memory only.
void file_fill(file_t *f, const char *name, bool buffered, FILE *stream, int fd, bool text,
          uint8_t kind) {
  f->magic1 = FILE_MAGIC1;
  f->name = mem_strdup(name);
  f->buffer = nullptr;
  f->stream = stream;
  f->fd = fd;
  f->buffered = buffered;
  f->text = text;
  f->locked = 0;
  f->kind = kind;
  f->magic2 = FILE_MAGIC2;
}

void file_check(const file_t *file) {
  if (file == nullptr) {
    RS_FAIL("File is NULL.");
    return;
  }
  if (file->magic1 != FILE_MAGIC1) RS_FAIL("File Mag1.");
  // Only the handle in use is tested: a buffered object may hold fd -1, as the consoles do.
  if (file->buffered) {
    if (file->stream == nullptr) RS_FAIL("File handle is invalid.");
  } else if (file->fd < 0) {
    RS_FAIL("File descriptor is invalid.");
  }
  if (file->magic2 != FILE_MAGIC2) RS_FAIL("File Mag2.");
}

error_stack_t *file_open(file_t **file, const char *path, uint32_t flags) {
  *file = nullptr;
  bool buffered;
  FILE *stream;
  int fd;
  uint8_t kind = 0;
  error_stack_t *es = open_handle(path, flags, &buffered, &stream, &fd, &kind);
  file_t *f = nullptr;
  if (es == nullptr) {
    f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
    file_fill(f, path, buffered, stream, fd, flags & FILE_TEXT, kind);
    // Whence 2 is the end of the file; an unbuffered append starts its position there.
    if (!buffered && (flags & FILE_APPEND)) {
      es = file_seek(f, 0, 2);
      if (es != nullptr) {
        // The caller gets the seek's error; one from this clean-up close is dropped.
        es_free(file_close(f));
        f = nullptr;
      }
    }
  }
  // Exactly one of object and error must be set; both or neither is an assertion.
  if ((f == nullptr) == (es == nullptr)) RS_FAIL("Inconsistent return values.");
  *file = f;
  return es;
}

error_stack_t *file_reopen(file_t *file, uint32_t flags) {
  file_check(file);
  bool buffered;
  FILE *stream;
  int fd;
  uint8_t kind = 0;
  // The new handle is opened before the old one is closed, so a failed open leaves the object as
  // it was.
  error_stack_t *es = open_handle(file->name, flags, &buffered, &stream, &fd, &kind);
  if (es != nullptr) return es;
  int rc = file_platform_close(file);
  error_stack_t *close_es =
      rc != 0 ? es_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  // Freed only after the close, since a stdio stream may still use its buffer until then.
  mem_free(file->buffer);
  file->buffer = nullptr;
  file->buffered = buffered;
  file->stream = stream;
  file->fd = fd;
  file->text = (flags & FILE_TEXT) != 0;
  file->locked = 0;
  file->kind = kind;
  if (!buffered && (flags & FILE_APPEND)) close_es = es_merge(close_es, file_seek(file, 0, 2));
  // An error here does not mean the object is closed: it already holds the new handle and still
  // has to be closed by the caller.
  return close_es;
}

// Closes the handle but leaves the object's memory to the caller, with freeable telling whether it
// may be freed. Consoles come back untouched with freeable 0.
error_stack_t *file_close_keep(file_t *file, int *freeable) {
  file_check(file);
  if (file >= &g_console[0] && file <= &g_console[2]) {
    *freeable = 0;
    return nullptr;
  }
  *freeable = 1;
  int rc = file_platform_close(file);
  // The error is built before the name it quotes is freed, and the rest is released even when the
  // close failed.
  error_stack_t *es = rc != 0 ? es_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  mem_free(file->name);
  mem_free(file->buffer);
  file->name = nullptr;
  file->buffer = nullptr;
  file->stream = nullptr;
  file->fd = -1;
  // While the memory is kept, these values make file_check fail on any later use.
  file->magic1 = FILE_MAGIC1_CLOSED;
  file->magic2 = FILE_MAGIC2_CLOSED;
  return es;
}

error_stack_t *file_close(file_t *file) {
  int freeable = 0;
  error_stack_t *es = file_close_keep(file, &freeable);
  if (freeable) mem_free(file);
  return es;
}

// Writes the slot afresh on each call and returns its address, so repeated calls for one console
// share one object. The name is fixed text, not an owned copy.
file_t *file_console(int which) {
  int index = 0;
  const char *name = "<stdout>";
  FILE *stream = stdout;
  if (which == 1) {
    index = 1, name = "<stdin>", stream = stdin;
  } else if (which == 2) {
    index = 2, name = "<stderr>", stream = stderr;
  } else if (which != 0) {
    RS_FAIL("Unknown console.");
  }
  file_t *f = &g_console[index];
  f->magic1 = FILE_MAGIC1;
  f->name = const_cast<char *>(name);
  f->buffer = nullptr;
  f->stream = stream;
  f->fd = -1;
  f->buffered = 1;
  f->text = 1;
  f->locked = 0;
  f->kind = FT_K_VOLATILE;
  f->magic2 = FILE_MAGIC2;
  return f;
}

const char *file_get_name(const file_t *file) {
  file_check(file);
  return file->name;
}

bool file_is_buffered(const file_t *file) {
  file_check(file);
  return file->buffered;
}

int file_fileno(const file_t *file) {
  file_check(file);
  return file->buffered ? fileno(file->stream) : file->fd;
}

int file_get_descriptor(const file_t *file) {
  file_check(file);
  // A buffered object's fd is not its stream's descriptor; file_fileno serves both forms.
  if (file->buffered) RS_FAIL("file_get_descriptor() on buffered file.");
  return file->fd;
}

rope_t *file_flags_text(uint32_t flags) {
  rope_t *r = rope_create_str("");
  for (int bit = 0; bit < 15; bit++) {
    if (!(flags & (1u << bit))) continue;
    rope_append_str(r, kFlagNames[bit]);
    rope_append_str(r, " | ");
  }
  // Cuts the last " | ": 0x41 gives "FILE_RDWR | FILE_TEXT". With no flags the rope is empty and
  // the test keeps the subtraction from wrapping.
  if (rope_length(r) >= 3) rope_set_length(r, rope_length(r) - 3);
  return r;
}

error_stack_t *file_read_char(file_t *file, int *c) {
  file_check(file);
  if (file->buffered) {
    int v = fgetc(file->stream);
    if (v == EOF) {
      // EOF stands for both the end and a failure; ferror separates -1 with an error from -2
      // without one.
      if (ferror(file->stream)) {
        *c = -1;
        return es_from_errno("Error reading character from file \"%s\".", file->name);
      }
      *c = -2;
      return nullptr;
    }
    *c = v;
    return nullptr;
  }
  unsigned char b;
  uint64_t got = 0;
  // Unbuffered, each character costs its own file_read, which makes reading lines this way slow.
  error_stack_t *es = file_read(file, &b, 1, &got);
  if (es != nullptr) {
    *c = -1;
    return es;
  }
  *c = got == 0 ? -2 : b;
  return nullptr;
}

// Keeps the newline in the rope, so an empty rope on success means the end of the file, not an
// empty line. The newline counts towards max: with 3, "ab\n" fits, but "abc" fails even as the
// file's last bytes, since only a fourth read would see the end. On an error the rope keeps what
// was read.
error_stack_t *file_read_line(file_t *file, rope_t *rope, uint64_t max) {
  file_check(file);
  if (!rope_is_empty(rope)) RS_FAIL("Rope is not empty.");
  int c = 0;
  for (uint64_t n = 0; n < max; n++) {
    error_stack_t *es = file_read_char(file, &c);
    if (es != nullptr) return es;
    if (c == -2) return nullptr;
    rope_append_char(rope, c);
    if (c == '\n') return nullptr;
  }
  if (max == 0 || c != '\n')
    return es_new(-1, "Maximum line length (%" PRIu64 ") reached.", (uint64_t)max);
  return nullptr;
}

namespace {

error_stack_t *write_unchecked(file_t *file, const void *data, uint64_t len, int64_t *written) {
  int64_t count;
  if (file->buffered) {
    size_t n = len ? fwrite(data, 1, len, file->stream) : 0;
    if (n < len) {
      *written = -1;
      return es_from_errno("Error writing to file \"%s\".", file->name);
    }
    count = static_cast<int64_t>(n);
  } else {
    int64_t n = len ? file_platform_write(file, data, len) : 0;
    if (n < 0) {
      *written = -1;
      return es_from_errno("Error writing to file \"%s\".", file->name);
    }
    count = n;
  }
  *written = count;
  // A socket may take fewer bytes without an error, so callers writing to one must compare written
  // with len. For other kinds a short count is an error, and written then holds that count rather
  // than -1.
  if (static_cast<uint64_t>(count) < len && file->kind != FT_K_SOCKET) {
    return es_from_errno(
        "Error writing file - intended to write %" PRIu64 " bytes but wrote %" PRId64 " bytes to file \"%s\".",
        (uint64_t)len, (int64_t)count, file->name);
  }
  return nullptr;
}

}  // namespace

error_stack_t *file_write(file_t *file, const void *data, uint64_t len, int64_t *written) {
  file_check(file);
  int64_t dummy = 0;
  // A null written is allowed here, unlike in file_write_zeros.
  return write_unchecked(file, data, len, written ? written : &dummy);
}

error_stack_t *file_write_line(file_t *file, bool newline, const char *text) {
  file_check(file);
  if (file->buffered) {
    if (fputs(text, file->stream) == EOF || (newline && fputs("\n", file->stream) == EOF))
      return es_from_errno("Error writing line to file \"%s\".", file->name);
    return nullptr;
  }
  int64_t w = 0;
  error_stack_t *es = file_write(file, text, strlen(text), &w);
  // Unbuffered, text and newline are two writes, so a failure of the second leaves the text
  // without its line end.
  if (es == nullptr && newline) es = file_write(file, "\n", 1, &w);
  return es;
}

error_stack_t *file_write_zeros(file_t *file, uint64_t n, int64_t *written) {
  file_check(file);
  int64_t total = 0;
  while (n > 0) {
    // 40000 bytes go out as 16384, 16384 and 7232. If a later piece fails, written is -1 though
    // the earlier ones were already written.
    uint64_t piece = n < uint64_t(FILE_ZERO_BLOCK_SIZE) ? n : uint64_t(FILE_ZERO_BLOCK_SIZE);
    int64_t w = 0;
    error_stack_t *es = file_write(file, g_zero_block, piece, &w);
    if (es != nullptr) {
      *written = -1;
      return es;
    }
    total += w;
    n -= piece;
  }
  *written = total;
  return nullptr;
}

error_stack_t *file_extend(file_t *file, uint64_t n, int64_t *written) {
  // Moves the position to the end first, so it is not kept for the caller; if this fails, written
  // is not set.
  error_stack_t *es = file_seek(file, 0, 2);
  if (es != nullptr) {
    es_add(es, "Error extending file \"%s\".", file->name);
    return es;
  }
  return file_write_zeros(file, n, written);
}

error_stack_t *file_truncate(file_t *file, uint64_t length) {
  file_check(file);
  // Works by name, and before the close because that frees the name. The object is closed even
  // when the truncation failed, so the caller must not use it again.
  error_stack_t *es = file_truncate_path(file->name, length);
  return es_merge(es, file_close(file));
}

const file_syscalls_t *file_syscalls(void) { return g_syscalls; }

const file_syscalls_t *file_set_syscalls(const file_syscalls_t *table) {
  const file_syscalls_t *old = g_syscalls;
  g_syscalls = table != nullptr ? table : &file_system_calls;
  // Handing this result back to file_set_syscalls restores the earlier table.
  return old;
}

void file_package_init(void) {}
void file_package_finalise(void) {}
const void *file_zero_block(void) { return g_zero_block; }

// Affects later opens and reopens only; an object already open keeps its mode.
void file_set_buffering_default(bool buffered) { g_buffering_default = buffered; }
bool file_buffering_default(void) { return g_buffering_default; }
