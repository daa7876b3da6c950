// file: the file object's POSIX half: stdio streams and plain descriptors,
// positioning, durability, record locks and mappings.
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

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Carries out the file object's work on the system in two forms: a buffered file goes through a
// stdio stream, an unbuffered one through a plain descriptor, and calls that need a descriptor
// take the one behind either form. Unbuffered transfers, cuts by descriptor and syncs go through
// file_syscalls(), whose default table is built here, so another table can take the place of the
// system's calls. Calls that a signal can interrupt are repeated. Failures turn errno into an
// error stack, so cleanup on an error path has to preserve errno first.
ssize_t sys_write(int fd, const void *bytes, size_t n) { return write(fd, bytes, n); }
ssize_t sys_pread(int fd, void *buffer, size_t n, off_t offset) {
  return pread(fd, buffer, n, offset);
}
ssize_t sys_read(int fd, void *buffer, size_t n) { return read(fd, buffer, n); }

// The bits open_buffered compares as a whole; other flags such as FILE_TEXT are masked off so that
// they do not spoil the match.
const uint32_t kAccessBits =
    FILE_RDWR | FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_APPEND | FILE_EXCL;

FILE *fopen_retry(const char *path, const char *mode) {
  return rs_eintr_retry([&] { return fopen(path, mode); });
}

// Takes over fd: on success the stream owns it, on failure it is closed here and the errno of
// fdopen is kept for the message.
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

// Access bits must match one of the listed sets exactly, as each needs its own stdio mode.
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
    // Unlike fopen, fdopen does not truncate for "w+"; the mode only sets the stream's access
    // here.
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "w+" : "wb+");
  } else if (mode == (FILE_TRUNC | FILE_CREATE | FILE_RDWR)) {
    f = fopen_retry(path, text ? "w+" : "wb+");
  } else if (mode == (FILE_TRUNC | FILE_CREATE | FILE_WRONLY)) {
    f = fopen_retry(path, text ? "w" : "wb");
  } else if (mode == (FILE_APPEND | FILE_CREATE | FILE_WRONLY)) {
    f = fopen_retry(path, text ? "a" : "ab");
  } else if (mode == (FILE_EXCL | FILE_CREATE | FILE_RDWR)) {
    // O_EXCL makes the open fail if the name already exists, so a stream is only ever made over a
    // new file.
    int fd = rs_open_retry(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "r+" : "rb+");
  } else if (mode == (FILE_EXCL | FILE_CREATE | FILE_WRONLY)) {
    int fd = rs_open_retry(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    f = fd < 0 ? nullptr : fdopen_retry(fd, text ? "w" : "wb");
  } else {
    // Should RS_FAIL return, f is still null and EINVAL gives open_error a defined cause.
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
  // FILE_EXCL has an effect only together with FILE_CREATE; alone it is ignored here, while
  // open_buffered asserts.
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
  // EINVAL may have another cause; then the second open fails as well and its errno is the one
  // reported.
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

}  // namespace

// The initialisers are positional, so their order must follow the fields of file_syscalls_t.
const file_syscalls_t file_system_calls = {sys_write, sys_pread, fdatasync, ftruncate, ::rename,
                                           ::unlink, sys_read};

error_stack_t *file_platform_open(const char *path, uint32_t flags, bool *buffered_io,
                                  FILE **stream, int *fd, uint8_t *kind) {
  bool buffered = *buffered_io;
  error_stack_t *es = buffered ? open_buffered(path, flags, stream) : open_unbuffered(path, flags, fd);
  if (es != nullptr) return es;
  int d = buffered ? fileno(*stream) : *fd;
  *kind = file_kind_of_descriptor(d);
  // The kind could not be determined, so the file just opened is closed again. For a stream fclose
  // also closes the descriptor beneath it.
  if (*kind == 99) {
    int e = errno;
    if (buffered) {
      fclose(*stream);
    } else {
      close(*fd);
    }
    errno = e;
    return open_error(path);
  }
  return nullptr;
}

// fclose first writes out what the stream still holds, so a failure here can mean lost data. A
// buffer set by file_set_buffering is in use until this returns and may be freed only afterwards.
int file_platform_close(file_t *file) {
  return file->buffered ? fclose(file->stream) : close(file->fd);
}

// Writes to file->fd and bypasses any stream, so it is for unbuffered files.
int64_t file_platform_write(file_t *file, const void *data, uint64_t len) {
  return rs_write_all_with(file_syscalls()->write, file->fd, data, len);
}

// mkstemp puts the chosen name into path_template, which must therefore be writable and end in
// "XXXXXX". The kind needs no query, since mkstemp creates a regular file.
error_stack_t *file_open_temporary(char *path_template, file_t **file) {
  *file = nullptr;
  errno = 0;
  int fd = mkstemp(path_template);
  if (fd < 0) return es_from_errno("Error opening temporary file.");
  file_t *f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
  file_fill(f, path_template, false, nullptr, fd, false, FT_K_FILE);
  *file = f;
  return nullptr;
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

// Moves nothing: a seek by 0 from the current position only reports it. For a stream ftello
// accounts for buffered bytes, which the descriptor's own offset does not. Pipes and sockets have
// no position and give an error.
error_stack_t *file_tell(file_t *file, uint64_t *offset) {
  file_check(file);
  off_t pos = rs_eintr_retry(
      [&] { return file->buffered ? ftello(file->stream) : lseek(file->fd, 0, SEEK_CUR); });
  if (pos < 0) return es_from_errno("Error determining offset in file \"%s\".", file->name);
  *offset = static_cast<uint64_t>(pos);
  return nullptr;
}

// 99 stands for a failed fstat, with errno left for the caller to report.
uint8_t file_kind_of_descriptor(int fd) {
  struct stat st;
  if (rs_eintr_retry([&] { return fstat(fd, &st); }) != 0) return 99;
  return ft_k_of_mode(st.st_mode);
}

// *got below size is no error. An unbuffered read is a single call that may return early, so a
// caller that needs the full size must loop until *got is 0.
error_stack_t *file_read(file_t *file, void *buf, uint64_t size, uint64_t *got) {
  file_check(file);
  *got = 0;
  if (file->buffered) {
    size_t n = fread(buf, 1, size, file->stream);
    *got = n;
    // fread returns a short count both at the end of the file and on an error; ferror tells them
    // apart. *got keeps what was read before the error.
    if (n < size && ferror(file->stream))
      return es_from_errno("Error reading from file \"%s\".", file->name);
    return nullptr;
  }
  if (file->kind != FT_K_FILE) {
    // Sockets, pipes and devices: wait in rounds of a second until readable.
    for (;;) {
      struct pollfd p = {file->fd, POLLIN | POLLERR | POLLHUP, 0};
      int rc = rs_eintr_retry([&] { return poll(&p, 1, 1000); });
      // A hang-up or an error also ends the wait; the read below then returns the remaining data,
      // the end or the errno.
      if (rc > 0) break;
      // Nothing within the second: the next round starts, without an overall time limit.
      if (rc == 0) continue;
      return es_from_errno("Error reading from file \"%s\".", file->name);
    }
  }
  // A table may leave read null, in which case the system's read is used.
  ssize_t (*reader)(int, void *, size_t) = file_syscalls()->read != nullptr ? file_syscalls()->read : sys_read;
  ssize_t n = rs_eintr_retry([&] { return reader(file->fd, buf, size); });
  if (n < 0) return es_from_errno("Error reading from file \"%s\".", file->name);
  *got = static_cast<uint64_t>(n);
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
  // lseek returns the new offset, fseeko only 0 or -1. A seek to 4096 is folded from 4096 to 0, so
  // that one test serves both.
  int rc = rs_eintr_retry([&] {
    return file->buffered ? fseeko(file->stream, offset, w) : (lseek(file->fd, offset, w) < 0 ? -1 : 0);
  });
  if (rc != 0)
    return es_from_errno("Error seeking to byte %lu within file \"%s\".", (unsigned long)offset,
                         file->name);
  return nullptr;
}

error_stack_t *file_reduce(file_t *file, uint64_t n) {
  uint64_t length = 0;
  error_stack_t *es = file_length(file, &length);
  if (es != nullptr) return es;
  // Taking 30 from 100 bytes leaves 70, and taking 100 leaves 0. Taking 101 gives -1, which
  // ftruncate rejects, so an excessive n becomes an error instead of emptying the file.
  off_t target = length >= n ? static_cast<off_t>(length - n) : -1;
  if (rs_eintr_retry([&] { return file_syscalls()->ftruncate(file_fileno(file), target); }) != 0)
    return es_from_errno("Error reducing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_punch_hole(file_t *file, uint64_t offset, uint64_t length) {
  file_check(file);
  if (length == 0) return nullptr;
  // Data still in the stream has to go out first, or a later flush could write it back into the
  // hole.
  if (file->buffered) {
    error_stack_t *es = file_flush(file);
    if (es != nullptr) return es;
  }
  // The length stays as it is, even where the range reaches the end, and the released bytes read
  // as zeros.
  const int rc = rs_eintr_retry([&] {
    return fallocate(file_fileno(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
  // Lack of support counts as success although the bytes are then unchanged, so a caller cannot
  // take a null result as proof of zeros.
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return nullptr;
  return es_from_errno("Error releasing %lu bytes at byte %lu of file \"%s\".", (unsigned long)length,
                       (unsigned long)offset, file->name);
}

// A length beyond the end extends the file, and the added part reads as zeros.
error_stack_t *file_truncate_path(const char *path, uint64_t length) {
  if (rs_eintr_retry([&] { return truncate(path, static_cast<off_t>(length)); }) != 0)
    return es_from_errno("Error truncating file \"%s\".", path);
  return nullptr;
}

// Hands the data to the kernel only; it takes file_sync to bring it to storage.
error_stack_t *file_flush(file_t *file) {
  file_check(file);
  if (!file->buffered) return nullptr;
  if (rs_eintr_retry([&] { return fflush(file->stream); }) != 0)
    return es_from_errno("Error flushing file \"%s\".", file->name);
  return nullptr;
}

// Does not flush the stream, so a buffered file needs file_flush before this for its latest data
// to be covered.
error_stack_t *file_sync(file_t *file) {
  file_check(file);
  if (rs_eintr_retry([&] { return file_syscalls()->fdatasync(file_fileno(file)); }) != 0)
    return es_from_errno("Error synchronizing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_sync_entry(file_t *file) { return file_sync(file); }

namespace {

// F_SETLK does not wait: a conflicting lock held by another process fails the call at once.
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

// *state is 0 when locked, 1 when another process holds a lock and 2 on an error. State 1 also
// returns null, so callers must look at *state. These locks belong to the process: they do not
// keep its own threads apart, and closing any descriptor of the same file drops them.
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
  // Cleared before the call, so the object counts as unlocked even if the system reports an error.
  file->locked = 0;
  if (whole_file_lock(file_fileno(file), F_UNLCK) != 0)
    return es_from_errno("Error unlocking file \"%s\".", file->name);
  return nullptr;
}

// Type 0 buffers by line, type 1 fully. Standard C allows setvbuf only before any other operation
// on the stream, so call this right after the open.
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
  // With size 0 the pointer stays null and stdio provides its own buffer.
  char *buf = size > 0 ? static_cast<char *>(mem_alloc(size)) : nullptr;
  errno = 0;
  if (setvbuf(file->stream, buf, mode, size) != 0) {
    mem_free(buf);
    return es_from_errno("Error setting buffer mode for file \"%s\".", file->name);
  }
  // The old buffer goes only after the stream has switched to the new one; freed earlier, it would
  // still be in use by the stream.
  file->buffer = buf;
  mem_free(old);
  return nullptr;
}

// Bit 0 of flags asks for a writable mapping, which needs a file opened for reading and writing.
// MAP_SHARED carries changes through to the file. The offset must be a multiple of the page size
// and len above 0, or mmap fails and *addr is null.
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

// munmap fails only on bad arguments, a caller's mistake, hence an assertion instead of an error
// stack.
void file_unmap(void *addr, uint64_t len) {
  if (munmap(addr, len) != 0) RS_FAIL("Memory unmap failed: %s", strerror(errno));
}
