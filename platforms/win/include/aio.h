// The asynchronous-I/O names of the page cache on Windows, where every
// request is carried out when it is submitted (file_iosubmit): the request
// record keeps its result, and the POSIX status calls read it back.
#ifndef ORVIK_WIN_COMPAT_AIO_H
#define ORVIK_WIN_COMPAT_AIO_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct file_io;

struct aiocb64 {
  int aio_fildes;
  int aio_write;           // 1 write, 0 read
  void *aio_buf;
  size_t aio_nbytes;
  int64_t aio_offset;
  struct file_io *aio_file;
  int aio_status;          // bytes moved or the negative FILE_ERR code
};

// Carry the request out now and keep its result (also returned).
int file_aio_write(struct aiocb64 *req);
int file_aio_read(struct aiocb64 *req);
// Both give the kept result; -1 would mean still running, which a request
// carried out at submission never is.
int file_aio_error(const struct aiocb64 *req);
int file_aio_return(const struct aiocb64 *req);

// The POSIX status calls over those: an errno value (0 done, EIO or ENOSPC
// failed), the byte count or -1, and a wait that has nothing to wait for.
int aio_error64(const struct aiocb64 *req);
ptrdiff_t aio_return64(struct aiocb64 *req);
int aio_suspend64(const struct aiocb64 *const list[], int n, const struct timespec *timeout);

#endif
