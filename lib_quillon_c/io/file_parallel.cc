// file_parallel: offset I/O on one file from several threads.
#include "lib_quillon_c/io/file_parallel.h"

#include <errno.h>
#include <unistd.h>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Lets several threads work on one file object although it has a single position. An operation
// that seeks and then transfers holds the mutex exclusively, so nobody moves the position in
// between, while an unbuffered read passes its offset in the call and can share the lock. The
// guard releases the exclusive lock on early returns too. Writes and length changes set the write
// state to written, a flush lowers it to flushed and a sync from there to clean, so a flush has to
// come before the sync for the file to count as clean.
class exclusive {
 public:
  explicit exclusive(file_parallel_t *pf) : m_(pf->mutex) { mutex_shared_lock(m_, MUTEX_SHARED_EXCLUSIVE); }
  ~exclusive() { mutex_shared_unlock(m_); }
 private:
  mutex_shared_t *m_;
};

}  // namespace

// The marks are the first and last fields, so damage from either side of the object can show.
void file_parallel_check(const file_parallel_t *pf) {
  if (pf == nullptr) {
    RS_FAIL("NULL Parallel File!");
    return;
  }
  if (pf->magic1 != FILE_PARALLEL_MAGIC1) RS_FAIL("Corrupt magic1!");
  if (pf->magic2 != FILE_PARALLEL_MAGIC2) RS_FAIL("Corrupt magic2!");
}

error_stack_t *file_parallel_open(log_t *log, file_parallel_t **pf, const char *path,
                                  uint32_t flags) {
  *pf = nullptr;
  rope_t *name = rope_create_printf("File Parallel Mutex - File %s", path);
  mutex_shared_t *m = mutex_shared_create(rope_str(name), 0x7FFFFFFFu);
  error_stack_t *es = nullptr;
  file_parallel_t *p = nullptr;
  if (m == nullptr) {
    es = es_new(ES_CODE_ENOMEM, "Error creating shared mutex.");
  } else {
    file_t *f = nullptr;
    es = file_open(&f, path, flags);
    if (es == nullptr) {
      p = static_cast<file_parallel_t *>(mem_alloc(sizeof(file_parallel_t)));
      p->magic1 = FILE_PARALLEL_MAGIC1;
      p->file = f;
      p->mutex_name = name;
      p->mutex = m;
      p->write_state = FILE_PARALLEL_CLEAN;
      p->magic2 = FILE_PARALLEL_MAGIC2;
    } else {
      mutex_shared_destroy(m);
    }
  }
  // On success the handle owns the name and file_parallel_close destroys it; without a handle it
  // has to go here.
  if (p == nullptr) rope_destroy(name);
  if ((p == nullptr) == (es == nullptr))
    RS_FAIL("Either an error stack or a file_parallel object must be returned.");
  *pf = p;
  return es;
}

// The handle is freed even if file_close fails, so it must not be used again whatever is returned.
// No lock is taken: the caller must see to it that no other thread is still using the handle.
error_stack_t *file_parallel_close(file_parallel_t *pf) {
  file_parallel_check(pf);
  error_stack_t *es = file_close(pf->file);
  mutex_shared_destroy(pf->mutex);
  rope_destroy(pf->mutex_name);
  // Written before the free, so that a check on a stale handle can still notice it while the
  // memory is not reused.
  pf->magic1 = FILE_PARALLEL_MAGIC1_CLOSED;
  pf->magic2 = FILE_PARALLEL_MAGIC2_CLOSED;
  mem_free(pf);
  return es;
}

const char *file_parallel_name(const file_parallel_t *pf) {
  file_parallel_check(pf);
  return file_get_name(pf->file);
}

bool file_parallel_is_unbuffered(const file_parallel_t *pf) {
  file_parallel_check(pf);
  return !file_is_buffered(pf->file);
}

error_stack_t *file_parallel_length(file_parallel_t *pf, uint64_t *length) {
  file_parallel_check(pf);
  return file_length(pf->file, length);
}

// A short count is no error: the unbuffered path calls pread once, which may give fewer bytes than
// size, as at the end of the file.
error_stack_t *file_parallel_read_at(file_parallel_t *pf, void *buf, uint64_t offset,
                                     uint64_t size, uint64_t *got) {
  file_parallel_check(pf);
  *got = 0;
  bool unbuffered = !file_is_buffered(pf->file);
  mutex_shared_lock(pf->mutex, unbuffered ? MUTEX_SHARED_SHARED : MUTEX_SHARED_EXCLUSIVE);
  error_stack_t *es = nullptr;
  if (unbuffered) {
    ssize_t n = rs_eintr_retry([&] {
      return file_syscalls()->pread(file_get_descriptor(pf->file), buf, size,
                                    static_cast<off_t>(offset));
    });
    if (n < 0) {
      // Saved first, because building the error stack may change errno.
      int e = errno;
      es = es_from_errno("Error reading from file \"%s\".", file_get_name(pf->file));
      es_add(es, "%s", rs_errno_text(e));
    } else {
      *got = static_cast<uint64_t>(n);
    }
  } else {
    es = file_seek(pf->file, static_cast<int64_t>(offset), 0);
    if (es == nullptr) es = file_read(pf->file, buf, size, got);
  }
  mutex_shared_unlock(pf->mutex);
  return es;
}

// A gap between the end of the file and offset is filled with zeros, which count in *written. With
// length 100, offset 150 and len 20, 50 zeros go to byte 100, the data follows at 150 and *written
// is 70.
error_stack_t *file_parallel_write_at(file_parallel_t *pf, const void *data, uint64_t len,
                                      uint64_t offset, uint64_t *written) {
  file_parallel_check(pf);
  *written = 0;
  exclusive lock(pf);
  // Set before anything is tried, so that a write that fails halfway is still flushed and synced
  // later.
  pf->write_state = FILE_PARALLEL_WRITTEN;
  uint64_t length = 0;
  error_stack_t *es = file_length(pf->file, &length);
  if (es != nullptr) return es;
  int64_t zeros = 0;
  // The fill ends exactly at offset, so this branch needs no second seek.
  if (length < offset) {
    es = file_seek(pf->file, static_cast<int64_t>(length), 0);
    if (es == nullptr) es = file_write_zeros(pf->file, offset - length, &zeros);
  } else {
    es = file_seek(pf->file, static_cast<int64_t>(offset), 0);
  }
  if (es != nullptr) return es;
  int64_t w = 0;
  // The count is reported also on failure; a negative one adds nothing.
  es = file_write(pf->file, data, len, &w);
  *written = static_cast<uint64_t>(zeros) + (w > 0 ? static_cast<uint64_t>(w) : 0);
  return es;
}

// Without may_extend the range is cut at the end of the file: length 100, offset 80 and n 50 zero
// 20 bytes and give *end 100, and an offset of 100 or more writes nothing. With may_extend the
// length is not asked for, so *end is the end of the range, not of the file.
error_stack_t *file_parallel_zero_range(file_parallel_t *pf, uint64_t offset, uint64_t n,
                                        bool may_extend, uint64_t *written, uint64_t *end) {
  file_parallel_check(pf);
  *written = 0;
  exclusive lock(pf);
  uint64_t range_end = offset + n, known = 0;
  if (!may_extend) {
    error_stack_t *es = file_length(pf->file, &known);
    if (es != nullptr) {
      *end = 0;
      return es;
    }
    if (offset >= known) {
      *end = known;
      return nullptr;
    }
    if (range_end > known) range_end = known;
  }
  pf->write_state = FILE_PARALLEL_WRITTEN;
  error_stack_t *es = file_seek(pf->file, static_cast<int64_t>(offset), 0);
  int64_t w = 0;
  if (es == nullptr) es = file_write_zeros(pf->file, range_end - offset, &w);
  if (es == nullptr) *written = static_cast<uint64_t>(w);
  *end = known > range_end ? known : range_end;
  return es;
}

error_stack_t *file_parallel_extend(file_parallel_t *pf, uint64_t n, int64_t *written) {
  file_parallel_check(pf);
  exclusive lock(pf);
  pf->write_state = FILE_PARALLEL_WRITTEN;
  return file_extend(pf->file, n, written);
}

error_stack_t *file_parallel_reduce(file_parallel_t *pf, uint64_t n) {
  file_parallel_check(pf);
  exclusive lock(pf);
  pf->write_state = FILE_PARALLEL_WRITTEN;
  return file_reduce(pf->file, n);
}

error_stack_t *file_parallel_punch_hole(file_parallel_t *pf, uint64_t offset, uint64_t length) {
  file_parallel_check(pf);
  exclusive lock(pf);
  return file_punch_hole(pf->file, offset, length);
}

error_stack_t *file_parallel_flush(file_parallel_t *pf) {
  file_parallel_check(pf);
  if (pf->write_state != FILE_PARALLEL_WRITTEN) return nullptr;
  exclusive lock(pf);
  // Another thread may have flushed while this one waited for the lock.
  if (pf->write_state != FILE_PARALLEL_WRITTEN) return nullptr;
  error_stack_t *es = file_flush(pf->file);
  // After a failure the state stays written, so the next call tries again.
  if (es == nullptr) pf->write_state = FILE_PARALLEL_FLUSHED;
  return es;
}

error_stack_t *file_parallel_sync(file_parallel_t *pf) {
  file_parallel_check(pf);
  if (pf->write_state == FILE_PARALLEL_CLEAN) return nullptr;
  exclusive lock(pf);
  error_stack_t *es = file_sync(pf->file);
  // Data written after the last flush still needs a flush and another sync.
  if (es == nullptr && pf->write_state == FILE_PARALLEL_FLUSHED)
    pf->write_state = FILE_PARALLEL_CLEAN;
  return es;
}

error_stack_t *file_parallel_trim(file_parallel_t *pf) {
  file_parallel_check(pf);
  exclusive lock(pf);
  // The step is given the path, not the open descriptor, so only the lock keeps this handle's
  // exclusive operations out meanwhile.
  return file_trim_step(file_get_name(pf->file));
}

error_stack_t *file_parallel_extend_allocation(file_parallel_t *pf) {
  file_parallel_check(pf);
  exclusive lock(pf);
  return file_extend_allocation(file_get_name(pf->file));
}

error_stack_t *file_parallel_reopen_reconstructed(file_parallel_t *pf, int *done) {
  file_parallel_check(pf);
  exclusive lock(pf);
  error_stack_t *es = file_reopen_reconstructed(pf->file, done);
  // From here flush and sync return at once until the next write.
  if (es == nullptr && *done) pf->write_state = FILE_PARALLEL_CLEAN;
  return es;
}
