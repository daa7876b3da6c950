// simple_file: unbuffered descriptor handle and whole-file helpers (POSIX).
#include "lib_quillon_c/store/simple_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_posix_io.h"

namespace {

// Wraps a POSIX descriptor in a small checked record and builds name-based file helpers on the
// same system calls. A record must be initialized first, because the calls that use it test both
// magic words; open then stores a descriptor, seek and write work on it, and close puts back -1.
// The helpers that take a name keep no handle between calls. The filler writer shows the full
// order on a stack record: initialize, open, write, close, finalize.
const char kFiller[] = "This constitutes rubbish bytes.\n";  // 32 bytes

void require_open(const simple_file_t *file, const char *text) {
  simple_file_check(file, 0);
  if (file->fd == -1) RS_FAIL("%s", text);
}

}  // namespace

void simple_file_initialize(simple_file_t *file) {
  if (file == nullptr) {
    RS_FAIL("simple_file_initialize: simple_file is NULL.");
    return;
  }
  file->magic1 = SIMPLE_FILE_MAGIC1;
  file->fd = -1;
  file->magic2 = SIMPLE_FILE_MAGIC2;
}

void simple_file_finalize(simple_file_t *file) {
  if (file == nullptr) {
    RS_FAIL("simple_file_finalize: simple_file is NULL.");
    return;
  }
  // The descriptor number is overwritten here, so close must come first or the number is lost.
  file->magic1 = SIMPLE_FILE_MAGIC1_FREED;
  file->fd = -1;
  file->magic2 = SIMPLE_FILE_MAGIC2_FREED;
}

simple_file_t *simple_file_create(void) {
  simple_file_t *file = static_cast<simple_file_t *>(mem_alloc(sizeof(simple_file_t)));
  simple_file_initialize(file);
  return file;
}

void simple_file_destroy(simple_file_t *file) {
  simple_file_check(file, 0);
  simple_file_finalize(file);
  mem_free(file);
}

void simple_file_check(const simple_file_t *file, uint32_t) {
  if (file == nullptr) {
    RS_FAIL("simple_file_check: simple_file is NULL.");
    return;
  }
  if (file->magic1 != SIMPLE_FILE_MAGIC1) RS_FAIL("simple_file_check: simple_file MAG1.");
  if (file->magic2 != SIMPLE_FILE_MAGIC2) RS_FAIL("simple_file_check: simple_file MAG2.");
}

bool simple_file_is_open(const simple_file_t *file) {
  simple_file_check(file, 0);
  return file->fd != -1;
}

bool simple_file_open(simple_file_t *file, const char *name, bool truncate, bool append) {
  simple_file_check(file, 0);
  if (name == nullptr) {
    RS_FAIL("simple_file_open: File name is a NULL pointer.");
    return false;
  }
  // Opening an already open handle is reported as plain false, and the first descriptor stays in
  // place.
  if (file->fd != -1) return false;
  // O_CREAT is unconditional, so a missing file is created. With neither option set, writes start
  // at offset 0 over the existing content.
  int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0);
  int fd = rs_eintr_retry([&] { return open(name, flags, 0666); });
  if (fd < 0) return false;
  file->fd = fd;
  return true;
}

bool simple_file_close(simple_file_t *file) {
  require_open(file, "simple_file_close: File context is not open.");
  // A close is never repeated: after EINTR the descriptor is already gone.
  rs_errno_clear();
  int rc = close(file->fd);
  file->fd = -1;
  return rc == 0;
}

bool simple_file_seek(simple_file_t *file, uint64_t offset, int32_t origin) {
  require_open(file, "simple_file_seek: File context is not open.");
  // The cast below lets a wrapped negative offset through: with a 64-bit off_t, 2^64 - 10 and
  // origin 1 land 10 bytes before the end.
  int whence = origin < 0 ? SEEK_SET : (origin == 0 ? SEEK_CUR : SEEK_END);
  off_t rc = rs_eintr_retry([&] { return lseek(file->fd, static_cast<off_t>(offset), whence); });
  return rc >= 0;
}

bool simple_file_write(simple_file_t *file, const void *buffer, uint64_t length) {
  require_open(file, "simple_file_write: File context is not open.");
  if (buffer == nullptr) {
    RS_FAIL("simple_file_write: Buffer argument is a NULL pointer.");
    return false;
  }
  if (length == 0) return true;
  ssize_t n = rs_eintr_retry([&] { return write(file->fd, buffer, length); });
  // After a short write the bytes already accepted stay in the file and the position has moved, so
  // false does not mean nothing was written.
  return n >= 0 && static_cast<uint64_t>(n) == length;
}

// Nothing is buffered in the process, so only the handle is checked; true says nothing about data
// having reached the disk.
bool simple_file_flush(simple_file_t *file) {
  require_open(file, "simple_file_flush: File context is not open.");
  return true;
}

bool simple_file_truncate(const char *name, int64_t length) {
  if (name == nullptr) {
    RS_FAIL("simple_file_truncate: File name is a NULL pointer.");
    return false;
  }
  if (length < 0) length = 0;
  struct stat st;
  if (rs_eintr_retry([&] { return stat(name, &st); }) != 0) return false;
  // Only shrinks: a 100-byte file with length 200 stays at 100 bytes and still counts as success.
  if (st.st_size <= length) return true;
  return rs_eintr_retry([&] { return truncate(name, static_cast<off_t>(length)); }) == 0;
}

bool simple_file_append_rubbish(const char *name, int64_t length, bool truncate) {
  if (name == nullptr) {
    RS_FAIL("simple_file_append_rubbish: file name argument is NULL.");
    return false;
  }
  // Returns before the open, so a length of zero or less neither creates nor truncates the file.
  if (length <= 0) return true;
  simple_file_t file;
  simple_file_initialize(&file);
  if (!simple_file_open(&file, name, truncate, true)) {
    simple_file_finalize(&file);
    return false;
  }
  char *buffer = static_cast<char *>(mem_alloc(SIMPLE_FILE_RUBBISH_SIZE));
  // The 32-byte text fits the buffer exactly 2048 times, so the last copy ends at the buffer's
  // end.
  for (size_t i = 0; i < SIMPLE_FILE_RUBBISH_SIZE; i += sizeof kFiller - 1)
    memcpy(buffer + i, kFiller, sizeof kFiller - 1);
  bool ok = true;
  uint64_t left = static_cast<uint64_t>(length);
  while (ok && left > 0) {
    // A length of 150000 goes out as 65536, 65536 and 18928 bytes.
    uint64_t piece = left < uint64_t(SIMPLE_FILE_RUBBISH_SIZE) ? left : uint64_t(SIMPLE_FILE_RUBBISH_SIZE);
    ok = simple_file_write(&file, buffer, piece);
    left -= piece;
  }
  mem_free(buffer);
  // Close stands first in the expression so that it also runs after a failed write.
  ok = simple_file_close(&file) && ok;
  simple_file_finalize(&file);
  return ok;
}

// A failed stat gives 0, the same answer as an empty file; simple_file_exists tells the two apart.
uint64_t simple_file_size(const char *name) {
  struct stat st;
  if (rs_eintr_retry([&] { return stat(name, &st); }) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool simple_file_exists(const char *name) {
  struct stat st;
  return rs_eintr_retry([&] { return stat(name, &st); }) == 0;
}

bool simple_file_remove(const char *name) {
  return rs_eintr_retry([&] { return unlink(name); }) == 0;
}
