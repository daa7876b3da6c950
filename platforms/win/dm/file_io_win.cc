// Windows local file I/O of the data mover: runtime-library descriptors in
// binary mode, positioned transfers by seeking there and back (a descriptor
// has one position), and page-cache requests carried out at submission:
// there is no overlapped I/O here.
#include "lib/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <share.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/file_io_assert.h"
#include "lib/file_io_int.h"
#include "lib/lib_util.h"
#include "lib/md5.h"
#include "platforms/win/dm/file_io_win.h"

namespace {

// File numbers stand in for inode numbers as the page cache's key.
int32_t g_file_no;
// Raised once for each successful open, atomically, so that two opens at the same moment still get
// different numbers.
int32_t g_open_no;

// Seeks to off, moves up to sz bytes, seeks back.  Bytes moved, or -1 when
// the position could not be read or set (nothing moved then) or the
// transfer failed (errno kept).
long long positioned(int fd, void *buf, int64_t off, int sz, bool wr) {
  // The position found here is put back after the transfer, so code that uses the descriptor's own
  // position sees no change.
  long long here = _lseeki64(fd, 0, SEEK_CUR);
  if (here < 0 || _lseeki64(fd, off, SEEK_SET) < 0) return -1;
  long long done = 0;
  int err = 0;
  // One call may move less than asked, so the rest is requested again: with sz 8192 and a first
  // read of 5000, the second asks for 3192 at buf + 5000. A size of 0 skips the loop and gives 0.
  while (done < sz) {
    unsigned int want = (unsigned int)(sz - done);
    int n = wr ? _write(fd, (const char *)buf + done, want) : _read(fd, (char *)buf + done, want);
    if (n < 0) {
      err = errno;
      break;
    }
    // A read of zero bytes is the end of the file, so the caller gets the short count and no
    // error. A write of zero bytes would repeat forever if the loop went on.
    if (n == 0) {
      if (wr) err = EIO;  // no progress and no reason
      break;
    }
    done += n;
  }
  // This seek may change errno, which is why the transfer's error waits in err and is set only
  // afterwards. Bytes moved before an error are not reported.
  _lseeki64(fd, here, SEEK_SET);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return done;
}

// Gives the byte count or a negative FILE_ERR code, which is also recorded in f. A short read
// counts as success, so callers must compare the result with sz.
int xfer(file_io_t *f, int fd, void *buf, int64_t off, int sz, bool wr) {
  // Without this test a negative size would skip the loop in positioned and look like a successful
  // transfer of 0 bytes.
  if (sz < 0 || fd < 0) {
    file_io_set_error(f, FILE_ERR_IO);
    return FILE_ERR_IO;
  }
  long long n = positioned(fd, buf, off, sz, wr);
  if (n < 0) {
    // errno still belongs to the failed call here, because positioned restores it last. Only a
    // write can report a full disk.
    int rc = wr && errno == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_IO;
    file_io_set_error(f, rc);
    return rc;
  }
  return (int)n;
}

// anon_fd stays negative until file_io_anon_open succeeds, and xfer then refuses the request.
int xfer_fd(const file_io_t *f, int type) { return (type & FILE_IO_ANON) ? f->anon_fd : f->fd; }

// The header at offset 0, read or written whole.
int header_io(file_io_t *f, bool wr) {
  // Anything but the full size is a failure: a 1000-byte file with hdr_sz 4096 gives
  // FILE_ERR_HDRIO. Going round xfer means no error is recorded in f here.
  long long n = positioned(f->fd, f->hdr, 0, f->hdr_sz, wr);
  return n == f->hdr_sz ? 0 : FILE_ERR_HDRIO;
}

int request(struct aiocb64 *req) {
  file_io_t *f = req->aio_file;
  FIO_ASSERT(f);
  // The result is kept in the request as well as returned, since the status calls further down
  // read nothing else.
  req->aio_status = xfer(f, req->aio_fildes, req->aio_buf, req->aio_offset, (int)req->aio_nbytes,
                         req->aio_write != 0);
  return req->aio_status;
}

}  // namespace

// Memory from here must go back through file_io_free_buf, because the runtime's plain free cannot
// take an aligned block.
void *file_io_alloc_buf(size_t sz) {
  void *p = _aligned_malloc(sz, 4096);
  if (p) memset(p, 0, sz);
  return p;
}

void file_io_free_buf(void *p, size_t) { _aligned_free(p); }

void *file_io_alloc_block(size_t sz) { return file_io_alloc_buf(sz); }

void file_io_free_block(void *p, size_t sz) { file_io_free_buf(p, sz); }

// The runtime library has no asynchronous-I/O settings.
void file_io_aio_config(void) {}

file_io_t *file_io_open(const char *fname, int hdr_sz, int oflags, int *rc) {
  file_io_t *f = file_io_new(fname, hdr_sz, oflags, rc);
  if (f == nullptr) return nullptr;
  int err = 0;
  // Text mode would translate line ends and shift every offset, so binary is forced whatever
  // oflags says. Other openers are not shut out.
  f->fd = _sopen(f->name, oflags | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (f->fd < 0) {
    // The runtime refuses to open a directory at all; tell that apart.
    int e = errno;
    struct stat st;
    err = stat(f->name, &st) == 0 && !S_ISREG(st.st_mode) ? FILE_ERR_NOTFILE : FILE_ERR_OPEN;
    // stat may have replaced the errno of the failed open, which is the one to report.
    errno = e;
  } else if (fstat(f->fd, &f->st) != 0) {
    err = FILE_ERR_STAT;
  } else if (!S_ISREG(f->st.st_mode)) {
    err = FILE_ERR_NOTFILE;
  }
  if (err != 0) {
    int e = errno;
    if (f->fd >= 0) _close(f->fd);
    errno = e;
    return file_io_fail_open(f, err, rc);
  }
  md5_ctx_t m;
  md5_init(&m);
  // The digest covers the name alone, without its terminator, and not the file's contents.
  md5_update(&m, f->name, (int32_t)strlen(f->name));
  md5_final(&m, f->name_md5);
  // Every open takes a new number, so opening one path twice gives two different keys. Relaxed
  // order is enough, as only uniqueness matters. The inner cast stops sign extension: a counter
  // that has wrapped to -2147483648 becomes 0x80000000.
  f->ino = (uint64_t)(uint32_t)__atomic_add_fetch(&g_file_no, 1, __ATOMIC_RELAXED);
  f->open_no = __atomic_add_fetch(&g_open_no, 1, __ATOMIC_RELAXED);
  return file_io_opened(f, rc);
}

// Opens the side file on first need; later calls find anon_fd set and return 0. A failure leaves
// it unset, so a later call tries again.
int file_io_anon_open(file_io_t *f) {
  FIO_ASSERT(f);
  if (f->anon_fd >= 0) return 0;
  char path[FILE_IO_NAME_SZ + 8];
  if (!file_io_swap_path(f, path, sizeof path)) return FILE_ERR_AOPEN;
  int fd = _sopen(path, f->oflags | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (fd < 0) return FILE_ERR_AOPEN;
  f->anon_fd = fd;
  return 0;
}

// Passes on the runtime's 0 or -1, not a FILE_ERR code.
int file_io_sync(file_io_t *f) {
  FIO_ASSERT(f);
  return _commit(f->fd);
}

int file_io_close(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == FILE_IO_MAGIC_IN_USE);
  int hrc = 0;
  // The header must go out while the descriptor is still open. A failed write does not stop the
  // close; file_io_closed receives both results.
  if (f->hdr_sz > 0 && (f->oflags & (_O_RDWR | _O_CREAT))) hrc = file_io_wrhdr(f);
  if (f->anon_fd >= 0) _close(f->anon_fd);
  return file_io_closed(f, hrc, _close(f->fd));
}

int file_io_delete(const char *fname) {
  FIO_ASSERT(fname);
  return _unlink(fname) == 0 ? 0 : FILE_ERR_DELETE;
}

int file_io_rdhdr(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == FILE_IO_MAGIC_IN_USE);
  return header_io(f, false);
}

int file_io_wrhdr(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == FILE_IO_MAGIC_IN_USE);
  return header_io(f, true);
}

int file_io_rd(file_io_t *f, void *buf, int64_t off, int sz) {
  FIO_ASSERT(f);
  FIO_ASSERT(buf);
  return xfer(f, f->fd, buf, off, sz, false);
}

// The const_cast only fits the shared signature: with wr true, positioned does nothing but read
// from buf.
int file_io_wrt(file_io_t *f, const void *buf, int64_t off, int sz) {
  FIO_ASSERT(f);
  FIO_ASSERT(buf);
  FIO_ASSERT(f->magic == FILE_IO_MAGIC_IN_USE);
  return xfer(f, f->fd, const_cast<void *>(buf), off, sz, true);
}

// By the time this returns the transfer is over, in either form. Callers that follow the
// asynchronous pattern find the outcome in aio.
int file_iosubmit(struct aiocb64 *aio, file_io_t *f, int type, void *buf, int64_t off, int sz) {
  FIO_ASSERT(aio);
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == FILE_IO_MAGIC_IN_USE);
  FIO_ASSERT(buf);
  int op = type & FILE_IO_OPMASK;
  if (op != FILE_IO_WRITE && op != FILE_IO_READ) return FILE_ERR_IO;
  // Both forms honour the side file: its pages never land in the file.
  int fd = xfer_fd(f, type);
  // The synchronous form leaves aio untouched, so its result is the return value alone.
  if (type & FILE_IO_SYNC) return xfer(f, fd, buf, off, sz, op == FILE_IO_WRITE);
  memset(aio, 0, sizeof *aio);
  aio->aio_fildes = fd;
  aio->aio_write = op == FILE_IO_WRITE;
  aio->aio_buf = buf;
  // A negative size converted to size_t would become huge, so 0 is stored and the failure is set
  // as the status just below.
  aio->aio_nbytes = (size_t)(sz < 0 ? 0 : sz);
  aio->aio_offset = off;
  aio->aio_file = f;
  if (sz < 0) {
    file_io_set_error(f, FILE_ERR_IO);
    return aio->aio_status = FILE_ERR_IO;
  }
  return aio->aio_write ? file_aio_write(aio) : file_aio_read(aio);
}

int file_aio_write(struct aiocb64 *req) {
  FIO_ASSERT(req);
  FIO_ASSERT(req->aio_write);
  return request(req);
}

int file_aio_read(struct aiocb64 *req) {
  FIO_ASSERT(req);
  FIO_ASSERT(!req->aio_write);
  return request(req);
}

int file_aio_error(const struct aiocb64 *req) { return req->aio_status; }

int file_aio_return(const struct aiocb64 *req) { return req->aio_status; }

int aio_error64(const struct aiocb64 *req) {
  int st = file_aio_error(req);
  if (st == -1) return EINPROGRESS;
  // A count such as 8192 means done and gives 0; the count itself comes from aio_return64.
  if (st >= 0) return 0;
  return st == FILE_ERR_NOSPC ? ENOSPC : EIO;
}

ptrdiff_t aio_return64(struct aiocb64 *req) {
  int st = file_aio_return(req);
  return st >= 0 ? st : -1;
}

int aio_suspend64(const struct aiocb64 *const[], int, const struct timespec *) { return 0; }

// Works in place: "data\x.db" becomes "data", and "\x.db" becomes "\". The buffer needs room for
// two characters even when path is empty, since "." is then written.
char *file_io_dirname(char *path) {
  FIO_ASSERT(path);
  size_t n = strlen(path);
  if (n > 0 && path[n - 1] == '\\') path[--n] = '\0';
  char *last = strrchr(path, '\\');
  if (last == nullptr) {
    strcpy(path, ".");
  } else if (last == path) {
    path[1] = '\0';  // the root
  } else {
    *last = '\0';
  }
  return path;
}

char *file_io_path_copy_slashes(const char *src, char *buf, size_t size) {
  bounded_strcpy(buf, src, size);
  file_io_path_to_slashes(buf);
  return buf;
}

void file_io_path_to_slashes(char *path) {
  FIO_ASSERT(path);
  for (char *p = path; *p != '\0'; p++)
    if (*p == '\\') *p = '/';
}
