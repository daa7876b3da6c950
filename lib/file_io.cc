// Local file I/O, the part both platforms share: invariant failures and the
// error fields of a file.  The transfers are in file_io_posix.cc
// (platforms/win/dm/ on Windows).
#include "lib/file_io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/file_io_assert.h"
#include "lib/file_io_int.h"
#include "lib/lib_util.h"
#include "lib/stdmsg.h"

// Supplies the platform-independent steps in the life of a file_io_t. file_io_new allocates it,
// then an open ends in file_io_opened or file_io_fail_open, and file_io_closed reports what is
// left and frees it. Transfer errors and unreported write-back failures live in two separate
// atomic fields.
void fio_assert_fail(const char *expr, const char *file, int line) {
  fprintf(stderr, "Assertion \"%s\" failed: file \"%s\", line %d\n", expr, file, line);
  fflush(stderr);
  abort();
}

int file_io_get_error(const file_io_t *f) { return __atomic_load_n(&f->error, __ATOMIC_ACQUIRE); }

void file_io_set_error(file_io_t *f, int err) { __atomic_store_n(&f->error, err, __ATOMIC_RELEASE); }

// Swaps only from 0, so the first failure stays: after -5, a later -7 is dropped.
void file_io_note_wb_err(file_io_t *f, int err) {
  int32_t none = 0;
  if (err < 0)
    __atomic_compare_exchange_n(&f->wb_err, &none, err, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Reading and clearing are one step, so a failure noted at the same moment is either returned or
// kept.
int file_io_take_wb_err(file_io_t *f) { return __atomic_exchange_n(&f->wb_err, 0, __ATOMIC_ACQ_REL); }

file_io_t *file_io_new(const char *fname, int hdr_sz, int oflags, int *rc) {
  FIO_ASSERT(fname);
  FIO_ASSERT(rc);
  if (hdr_sz < 0) {
    *rc = FILE_ERR_HDRIO;
    return nullptr;
  }
  // Object and header share one zeroed block, so a single free releases both.
  file_io_t *f = (file_io_t *)calloc(1, sizeof(file_io_t) + (size_t)hdr_sz);
  if (f == nullptr) {
    *rc = FILE_ERR_NOMEM;
    return nullptr;
  }
  f->magic = FILE_IO_MAGIC_IN_USE;
  bounded_strcpy(f->name, fname, sizeof f->name);
  f->hdr_sz = hdr_sz;
  f->hdr = (unsigned char *)(f + 1);
  f->oflags = oflags;
  // Descriptor 0 is valid, so the zeroed fields need -1 to mean not open.
  f->fd = -1;
  f->anon_fd = -1;
  return f;
}

// Releases memory only; it closes no descriptor.
file_io_t *file_io_fail_open(file_io_t *f, int err, int *rc) {
  int e = errno;
  f->magic = FILE_IO_MAGIC_CLOSED;
  free(f);
  *rc = err;
  errno = e;  // callers tell EEXIST apart
  return nullptr;
}

file_io_t *file_io_opened(file_io_t *f, int *rc) {
  if (f->hdr_sz > 0) file_io_rdhdr(f);
  // Cleared after the header read, so an error that read leaves in the field does not outlast the
  // open.
  file_io_set_error(f, 0);
  *rc = 0;
  return f;
}

bool file_io_swap_path(const file_io_t *f, char *path, size_t len) {
  size_t n = strnlen(f->name, sizeof f->name);
  // A name of 249 characters just fits (249 + 4 = 253); 250 is refused. The second test counts the
  // NUL as well.
  if (n + 4 > 253 || n + 5 > len) return false;
  memcpy(path, f->name, n);
  memcpy(path + n, ".swp", 5);
  return true;
}

// A header failure outranks a write-back failure, which outranks the close result. The write-back
// failure is logged first because the return value may not carry it. f is invalid afterwards.
int file_io_closed(file_io_t *f, int hdr_rc, int close_rc) {
  int wb = file_io_take_wb_err(f);
  if (wb < 0)
    SM_WARNING("%s: f[%s] unreported write-back failure - %s\n", "file_io_close", f->name,
               lib_err_name(wb));
  f->magic = FILE_IO_MAGIC_CLOSED;
  free(f);
  if (hdr_rc < 0) return hdr_rc;
  if (wb < 0) return wb;
  return close_rc;
}
