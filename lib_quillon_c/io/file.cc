// file: file object over a stdio stream or a plain descriptor (POSIX).
#include "lib_quillon_c/io/file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_posix_io.h"

namespace {

alignas(512) const unsigned char g_zero_block[FILE_ZERO_BLOCK_SIZE] = {0};
bool g_buffering_default = false;

ssize_t sys_write(int fd, const void *bytes, size_t n) { return write(fd, bytes, n); }
ssize_t sys_pread(int fd, void *buffer, size_t n, off_t offset) {
  return pread(fd, buffer, n, offset);
}
const file_syscalls_t kSystemCalls = {sys_write, sys_pread, fdatasync, ftruncate, ::rename};
const file_syscalls_t *g_syscalls = &kSystemCalls;

file_t g_console[3];  // stdout, stdin, stderr

const uint32_t kAccessBits =
    FILE_RDWR | FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_APPEND | FILE_EXCL;
const uint32_t kHints = FILE_RANDOM | FILE_BUFFERED | FILE_UNBUFFERED | FILE_DIRECT;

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
  uint32_t rest = flags & ~(FILE_TEXT | FILE_BINARY);
  const uint32_t wronly[] = {FILE_WRONLY, FILE_CREATE | FILE_WRONLY, FILE_TRUNC | FILE_WRONLY,
                             FILE_APPEND | FILE_WRONLY};
  for (uint32_t w : wronly) {
    if (rest == (FILE_BUFFERED | w)) {
      RS_FAIL("Unexpected flags: buffered and write only.");
      return false;
    }
  }
  bool known = (flags & ~uint32_t(0x7FFF)) == 0;
  bool listed = false;
  for (uint32_t c : kCombinations) listed = listed || (flags & kAccessBits) == c;
  if (!known || !listed) {
    RS_FAIL("Unexpected permission/creation mode flags.");
    return false;
  }
  return true;
}

FILE *fopen_retry(const char *path, const char *mode) {
  return rs_eintr_retry([&] { return fopen(path, mode); });
}

FILE *fdopen_retry(int fd, const char *mode) {
  FILE *f = rs_eintr_retry([&] { return fdopen(fd, mode); });
  if (f == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

error_stack_t *open_error(const char *path) { return es_from_errno("Error opening file \"%s\".", path); }

error_stack_t *open_buffered(const char *path, uint32_t flags, FILE **out) {
  if (flags & (FILE_DIRECT | FILE_NONBLOCK)) RS_FAIL("Call open_unbuffered_file() instead.");
  if ((flags & FILE_EXCL) && !(flags & FILE_CREATE))
    RS_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
  if (flags & FILE_SOCKET_ALLOWED) RS_FAIL("Socket file must be unbuffered.");
  bool text = flags & FILE_TEXT;
  uint32_t mode = flags & kAccessBits;
  FILE *f = nullptr;
  if (mode == FILE_RDWR) {
    f = fopen_retry(path, text ? "r+" : "rb+");
  } else if (mode == FILE_RDONLY) {
    f = fopen_retry(path, text ? "r" : "rb");
  } else if (mode == (FILE_CREATE | FILE_RDWR)) {
    // open + fdopen so that an existing file keeps its content.
    int fd = rs_open_retry(path, O_RDWR | O_CREAT, 0666);
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "w+" : "wb+");
  } else if (mode == (FILE_TRUNC | FILE_CREATE | FILE_RDWR)) {
    f = fopen_retry(path, text ? "w+" : "wb+");
  } else if (mode == (FILE_TRUNC | FILE_CREATE | FILE_WRONLY)) {
    f = fopen_retry(path, text ? "w" : "wb");
  } else if (mode == (FILE_APPEND | FILE_CREATE | FILE_WRONLY)) {
    f = fopen_retry(path, text ? "a" : "ab");
  } else if (mode == (FILE_EXCL | FILE_CREATE | FILE_RDWR)) {
    int fd = rs_open_retry(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "r+" : "rb+");
  } else if (mode == (FILE_EXCL | FILE_CREATE | FILE_WRONLY)) {
    int fd = rs_open_retry(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "w" : "wb");
  } else {
    RS_FAIL("Doubly unexpected file flags.");
    errno = EINVAL;
  }
  if (f == nullptr) return open_error(path);
  *out = f;
  return nullptr;
}

error_stack_t *open_unbuffered(const char *path, uint32_t flags, int *out) {
  int oflags;
  switch (flags & (FILE_RDWR | FILE_RDONLY | FILE_WRONLY)) {
    case FILE_RDONLY: oflags = O_RDONLY; break;
    case FILE_WRONLY: oflags = O_WRONLY; break;
    case FILE_RDWR: oflags = O_RDWR; break;
    default:
      RS_FAIL("Invalid access mode combination.");
      oflags = O_RDONLY;
  }
  if (flags & FILE_CREATE) {
    oflags |= O_CREAT;
    if (flags & FILE_EXCL) oflags |= O_EXCL;
  }
  if (flags & FILE_DIRECT) oflags |= O_DIRECT;
  if (flags & FILE_TRUNC) oflags |= O_TRUNC;
  if (flags & FILE_APPEND) oflags |= O_APPEND;
  if (flags & FILE_NONBLOCK) oflags |= O_NONBLOCK;
  int fd;
  int connected = 0;
  if (flags & FILE_SOCKET_ALLOWED) {
    fd = rs_open_or_connect(path, oflags, 0666, &connected);
  } else {
    fd = rs_open_retry(path, oflags, 0666);
  }
  if (fd < 0 && (oflags & O_DIRECT) && errno == EINVAL) {
    // The file system refuses direct I/O (tmpfs, some network file systems):
    // fall back to a plain descriptor.
    oflags &= ~O_DIRECT;
    fd = (flags & FILE_SOCKET_ALLOWED) ? rs_open_or_connect(path, oflags, 0666, &connected)
                                       : rs_open_retry(path, oflags, 0666);
  }
  if (fd < 0) return open_error(path);
  *out = fd;
  return nullptr;
}

void fill(file_t *f, const char *name, bool buffered, FILE *stream, int fd, bool text,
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

// Opens a stream or descriptor for path; on success the caller's fields.
error_stack_t *open_handle(const char *path, uint32_t flags, bool *buffered, FILE **stream,
                           int *fd, uint8_t *kind) {
  if (!flags_acceptable(flags)) return es_new(-1, "Error opening file \"%s\".", path);
  *buffered = (flags & FILE_BUFFERED) ||
              (!(flags & (FILE_UNBUFFERED | FILE_DIRECT)) && g_buffering_default);
  *stream = nullptr;
  *fd = -1;
  error_stack_t *es =
      *buffered ? open_buffered(path, flags, stream) : open_unbuffered(path, flags, fd);
  if (es != nullptr) return es;
  int d = *buffered ? fileno(*stream) : *fd;
  *kind = file_kind_of_descriptor(d);
  if (*kind == 99) {
    int e = errno;
    if (*buffered) {
      fclose(*stream);
    } else {
      close(*fd);
    }
    errno = e;
    return open_error(path);
  }
  return nullptr;
}

error_stack_t *write_unchecked(file_t *file, const void *data, uint64_t len, int64_t *written);

}  // namespace

void file_check(const file_t *file) {
  if (file == nullptr) {
    RS_FAIL("File is NULL.");
    return;
  }
  if (file->magic1 != FILE_MAGIC1) RS_FAIL("File Mag1.");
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
    fill(f, path, buffered, stream, fd, flags & FILE_TEXT, kind);
    if (!buffered && (flags & FILE_APPEND)) {
      es = file_seek(f, 0, 2);
      if (es != nullptr) {
        es_free(file_close(f));
        f = nullptr;
      }
    }
  }
  if ((f == nullptr) == (es == nullptr)) RS_FAIL("Inconsistent return values.");
  *file = f;
  return es;
}

error_stack_t *file_open_temporary(char *path_template, file_t **file) {
  *file = nullptr;
  errno = 0;
  int fd = mkstemp(path_template);
  if (fd < 0) return es_from_errno("Error opening temporary file.");
  file_t *f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
  fill(f, path_template, false, nullptr, fd, false, FT_K_FILE);
  *file = f;
  return nullptr;
}

error_stack_t *file_reopen(file_t *file, uint32_t flags) {
  file_check(file);
  bool buffered;
  FILE *stream;
  int fd;
  uint8_t kind = 0;
  error_stack_t *es = open_handle(file->name, flags, &buffered, &stream, &fd, &kind);
  if (es != nullptr) return es;
  int rc = file->buffered ? fclose(file->stream) : close(file->fd);
  error_stack_t *close_es =
      rc != 0 ? es_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  mem_free(file->buffer);
  file->buffer = nullptr;
  file->buffered = buffered;
  file->stream = stream;
  file->fd = fd;
  file->text = (flags & FILE_TEXT) != 0;
  file->locked = 0;
  file->kind = kind;
  if (!buffered && (flags & FILE_APPEND)) close_es = es_merge(close_es, file_seek(file, 0, 2));
  return close_es;
}

error_stack_t *file_close_keep(file_t *file, int *freeable) {
  file_check(file);
  if (file >= &g_console[0] && file <= &g_console[2]) {
    *freeable = 0;
    return nullptr;
  }
  *freeable = 1;
  int rc = file->buffered ? fclose(file->stream) : close(file->fd);
  error_stack_t *es = rc != 0 ? es_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  mem_free(file->name);
  mem_free(file->buffer);
  file->name = nullptr;
  file->buffer = nullptr;
  file->stream = nullptr;
  file->fd = -1;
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
  if (file->buffered) RS_FAIL("file_get_descriptor() on buffered file.");
  return file->fd;
}

error_stack_t *file_length(file_t *file, uint64_t *length) {
  file_check(file);
  struct stat st;
  if (rs_eintr_retry([&] { return fstat(file_fileno(file), &st); }) != 0) {
    return es_from_errno("Error determining length of file \"%s\".", file->name);
  }
  *length = static_cast<uint64_t>(st.st_size);
  return nullptr;
}

error_stack_t *file_tell(file_t *file, uint64_t *offset) {
  file_check(file);
  off_t pos = rs_eintr_retry(
      [&] { return file->buffered ? ftello(file->stream) : lseek(file->fd, 0, SEEK_CUR); });
  if (pos < 0) return es_from_errno("Error determining offset in file \"%s\".", file->name);
  *offset = static_cast<uint64_t>(pos);
  return nullptr;
}

uint8_t file_kind_of_descriptor(int fd) {
  struct stat st;
  if (rs_eintr_retry([&] { return fstat(fd, &st); }) != 0) return 99;
  return ft_k_of_mode(st.st_mode);
}

rope_t *file_flags_text(uint32_t flags) {
  rope_t *r = rope_create_str("");
  for (int bit = 0; bit < 15; bit++) {
    if (!(flags & (1u << bit))) continue;
    rope_append_str(r, kFlagNames[bit]);
    rope_append_str(r, " | ");
  }
  if (rope_length(r) >= 3) rope_set_length(r, rope_length(r) - 3);
  return r;
}

error_stack_t *file_read(file_t *file, void *buf, uint64_t size, uint64_t *got) {
  file_check(file);
  *got = 0;
  if (file->buffered) {
    size_t n = fread(buf, 1, size, file->stream);
    *got = n;
    if (n < size && ferror(file->stream))
      return es_from_errno("Error reading from file \"%s\".", file->name);
    return nullptr;
  }
  if (file->kind != FT_K_FILE) {
    // Sockets, pipes and devices: wait in rounds of a second until readable.
    for (;;) {
      struct pollfd p = {file->fd, POLLIN | POLLERR | POLLHUP, 0};
      int rc = rs_eintr_retry([&] { return poll(&p, 1, 1000); });
      if (rc > 0) break;
      if (rc == 0) continue;
      return es_from_errno("Error reading from file \"%s\".", file->name);
    }
  }
  ssize_t n = rs_eintr_retry([&] { return read(file->fd, buf, size); });
  if (n < 0) return es_from_errno("Error reading from file \"%s\".", file->name);
  *got = static_cast<uint64_t>(n);
  return nullptr;
}

error_stack_t *file_read_char(file_t *file, int *c) {
  file_check(file);
  if (file->buffered) {
    int v = fgetc(file->stream);
    if (v == EOF) {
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
  error_stack_t *es = file_read(file, &b, 1, &got);
  if (es != nullptr) {
    *c = -1;
    return es;
  }
  *c = got == 0 ? -2 : b;
  return nullptr;
}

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
    return es_new(-1, "Maximum line length (%lu) reached.", (unsigned long)max);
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
    ssize_t n = len ? rs_write_all_with(g_syscalls->write, file->fd, data, len) : 0;
    if (n < 0) {
      *written = -1;
      return es_from_errno("Error writing to file \"%s\".", file->name);
    }
    count = n;
  }
  *written = count;
  if (static_cast<uint64_t>(count) < len && file->kind != FT_K_SOCKET) {
    return es_from_errno(
        "Error writing file - intended to write %lu bytes but wrote %li bytes to file \"%s\".",
        (unsigned long)len, (long)count, file->name);
  }
  return nullptr;
}

}  // namespace

error_stack_t *file_write(file_t *file, const void *data, uint64_t len, int64_t *written) {
  file_check(file);
  int64_t dummy = 0;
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
  if (es == nullptr && newline) es = file_write(file, "\n", 1, &w);
  return es;
}

error_stack_t *file_write_zeros(file_t *file, uint64_t n, int64_t *written) {
  file_check(file);
  int64_t total = 0;
  while (n > 0) {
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

error_stack_t *file_seek(file_t *file, int64_t offset, int whence) {
  file_check(file);
  int w = SEEK_SET;
  if (whence == 1) {
    w = SEEK_CUR;
  } else if (whence == 2) {
    w = SEEK_END;
  } else if (whence != 0) {
    RS_FAIL("Unknown seek position.");
  }
  int rc = rs_eintr_retry([&] {
    return file->buffered ? fseeko(file->stream, offset, w) : (lseek(file->fd, offset, w) < 0 ? -1 : 0);
  });
  if (rc != 0)
    return es_from_errno("Error seeking to byte %lu within file \"%s\".", (unsigned long)offset,
                         file->name);
  return nullptr;
}

error_stack_t *file_extend(file_t *file, uint64_t n, int64_t *written) {
  error_stack_t *es = file_seek(file, 0, 2);
  if (es != nullptr) {
    es_add(es, "Error extending file \"%s\".", file->name);
    return es;
  }
  return file_write_zeros(file, n, written);
}

error_stack_t *file_reduce(file_t *file, uint64_t n) {
  uint64_t length = 0;
  error_stack_t *es = file_length(file, &length);
  if (es != nullptr) return es;
  off_t target = length >= n ? static_cast<off_t>(length - n) : -1;
  if (rs_eintr_retry([&] { return g_syscalls->ftruncate(file_fileno(file), target); }) != 0)
    return es_from_errno("Error reducing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_truncate_path(const char *path, uint64_t length) {
  if (rs_eintr_retry([&] { return truncate(path, static_cast<off_t>(length)); }) != 0)
    return es_from_errno("Error truncating file \"%s\".", path);
  return nullptr;
}

error_stack_t *file_truncate(file_t *file, uint64_t length) {
  file_check(file);
  error_stack_t *es = file_truncate_path(file->name, length);
  return es_merge(es, file_close(file));
}

error_stack_t *file_flush(file_t *file) {
  file_check(file);
  if (!file->buffered) return nullptr;
  if (rs_eintr_retry([&] { return fflush(file->stream); }) != 0)
    return es_from_errno("Error flushing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_sync(file_t *file) {
  file_check(file);
  if (rs_eintr_retry([&] { return g_syscalls->fdatasync(file_fileno(file)); }) != 0)
    return es_from_errno("Error synchronizing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_sync_entry(file_t *file) { return file_sync(file); }

namespace {

int whole_file_lock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  return rs_eintr_retry([&] { return fcntl(fd, F_SETLK, &fl); });
}

}  // namespace

error_stack_t *file_lock(file_t *file, int *state) {
  file_check(file);
  if (file->locked) RS_FAIL("This file handle is already locked.");
  if (whole_file_lock(file_fileno(file), F_WRLCK) == 0) {
    file->locked = 1;
    *state = 0;
    return nullptr;
  }
  if (errno == EACCES || errno == EAGAIN) {
    *state = 1;
    return nullptr;
  }
  *state = 2;
  return es_from_errno("Error locking file \"%s\".", file->name);
}

error_stack_t *file_unlock(file_t *file) {
  file_check(file);
  if (!file->locked) RS_FAIL("This file handle is not locked.");
  file->locked = 0;
  if (whole_file_lock(file_fileno(file), F_UNLCK) != 0)
    return es_from_errno("Error unlocking file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_set_buffering(file_t *file, int type, uint64_t size) {
  file_check(file);
  if (!file->buffered) return nullptr;
  int mode = _IOFBF;
  if (type == 0) {
    mode = _IOLBF;
  } else if (type != 1) {
    RS_FAIL("Unknown file buffering type.");
  }
  char *old = file->buffer;
  char *buf = size > 0 ? static_cast<char *>(mem_alloc(size)) : nullptr;
  errno = 0;
  if (setvbuf(file->stream, buf, mode, size) != 0) {
    mem_free(buf);
    return es_from_errno("Error setting buffer mode for file \"%s\".", file->name);
  }
  file->buffer = buf;
  mem_free(old);
  return nullptr;
}

error_stack_t *file_map(file_t *file, uint32_t flags, uint64_t offset, uint64_t len,
                        void **addr) {
  file_check(file);
  int prot = (flags & 1) ? PROT_READ | PROT_WRITE : PROT_READ;
  errno = 0;
  void *p = mmap(nullptr, len, prot, MAP_SHARED, file_fileno(file), static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    *addr = nullptr;
    return es_from_errno("Error memory mapping from byte %lu within file \"%s\".",
                         (unsigned long)offset, file->name);
  }
  *addr = p;
  return nullptr;
}

void file_unmap(void *addr, uint64_t len) {
  if (munmap(addr, len) != 0) RS_FAIL("Memory unmap failed: %s", strerror(errno));
}

const file_syscalls_t *file_syscalls(void) { return g_syscalls; }

const file_syscalls_t *file_set_syscalls(const file_syscalls_t *table) {
  const file_syscalls_t *old = g_syscalls;
  g_syscalls = table != nullptr ? table : &kSystemCalls;
  return old;
}

void file_package_init(void) {}
void file_package_finalise(void) {}
const void *file_zero_block(void) { return g_zero_block; }

void file_set_buffering_default(bool buffered) { g_buffering_default = buffered; }
bool file_buffering_default(void) { return g_buffering_default; }
