// POSIX local file I/O: open/close with header and anonymous side file,
// positioned transfers, page-cache submissions by POSIX asynchronous I/O and
// the general aio pool.
#include "lib/file_io.h"
#include "lib/eintr.h"

#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/file_io_assert.h"
#include "lib/file_io_int.h"
#include "lib/lib_util.h"
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"

namespace {

// Local files are opened, read, written and closed here, and a fixed pool of records tracks
// asynchronous transfers in flight. The file calls work on a file_io_t directly. A pool record
// goes from the free list through file_get_aio and file_aio_submit to the pending list, and a
// sweep later completes it, runs the pool's callback and puts it back on the free list. The pool
// mutex guards the lists and record states, while per-file pending counts and statistics are
// atomics. A file's aio_pend_cnt lets file_aio_sync wait for that file alone.
int32_t g_open_no;  // next open number (atomic)

inline void count(uint64_t *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

const char *err_text(int e, char *buf, size_t len) {
  os_strerror(e, buf, len);
  return buf;
}

// Whole-size positioned transfers.  Reads stop early only at end of file;
// writes resume after a short write, so a full disk shows up as ENOSPC.
// Return the bytes moved, or -1 with errno set.
ssize_t full_pread(int fd, void *buf, size_t sz, off64_t off) {
  size_t done = 0;
  while (done < sz) {
    ssize_t n = lib_retry_eintr(
        [&] { return pread64(fd, (char *)buf + done, sz - done, off + (off64_t)done); });
    // An error after some bytes have moved still gives -1, so the caller does not learn how much
    // was transferred.
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (ssize_t)done;
}

ssize_t full_pwrite(int fd, const void *buf, size_t sz, off64_t off) {
  size_t done = 0;
  while (done < sz) {
    ssize_t n = lib_retry_eintr(
        [&] { return pwrite64(fd, (const char *)buf + done, sz - done, off + (off64_t)done); });
    if (n < 0) return -1;
    if (n == 0) {  // no progress and no reason given
      errno = EIO;
      return -1;
    }
    done += (size_t)n;
  }
  return (ssize_t)done;
}

// A full disk keeps its own code so that callers can tell it from other write failures.
int write_err_code(int e) { return e == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_IO; }

int xfer_fd(const file_io_t *f, int type) { return (type & FILE_IO_ANON) ? f->anon_fd : f->fd; }

int sync_rd(file_io_t *f, int fd, void *buf, int64_t off, int sz) {
  // The fd test also catches a FILE_IO_ANON transfer on a file whose side file was not opened,
  // since anon_fd is negative until file_io_anon_open succeeds.
  if (sz < 0 || fd < 0) {
    file_io_set_error(f, FILE_ERR_IO);
    return FILE_ERR_IO;
  }
  ssize_t n = full_pread(fd, buf, (size_t)sz, off);
  if (n < 0) {
    char eb[128];
    SM_WARNING("%s: pread(%s) off[%lld] sz[%d] failed - %s\n", "file_io_rd", f->name,
               (long long)off, sz, err_text(errno, eb, sizeof eb));
    file_io_set_error(f, FILE_ERR_IO);
    return FILE_ERR_IO;
  }
  // The cast cannot lose anything because n is at most sz. Fewer bytes than sz means end of file
  // was reached.
  return (int)n;
}

int sync_wrt(file_io_t *f, int fd, const void *buf, int64_t off, int sz) {
  if (sz < 0 || fd < 0) {
    file_io_set_error(f, FILE_ERR_IO);
    return FILE_ERR_IO;
  }
  ssize_t n = full_pwrite(fd, buf, (size_t)sz, off);
  if (n < 0) {
    // errno is saved first because formatting and logging may change it, and the return code is
    // derived from it afterwards.
    int e = errno;
    char eb[128];
    SM_WARNING("%s: pwrite(%s) off[%lld] sz[%d] failed - %s\n", "file_io_wrt", f->name,
               (long long)off, sz, err_text(e, eb, sizeof eb));
    int rc = write_err_code(e);
    file_io_set_error(f, rc);
    return rc;
  }
  return (int)n;
}

// Fills a control block; false for an unknown operation.
bool setup_cb(struct aiocb64 *cb, int fd, int type, void *buf, int64_t off, int sz) {
  memset(cb, 0, sizeof *cb);
  cb->aio_fildes = fd;
  cb->aio_buf = buf;
  // A negative size becomes a zero-byte transfer here, whereas the synchronous path refuses it.
  cb->aio_nbytes = (size_t)(sz < 0 ? 0 : sz);
  cb->aio_offset = off;
  // No signal or thread announces completion, so whoever started the transfer has to poll with
  // aio_error or block in aio_suspend.
  cb->aio_sigevent.sigev_notify = SIGEV_NONE;
  switch (type & FILE_IO_OPMASK) {
    // start_cb picks between aio_write64 and aio_read64 by this opcode.
    case FILE_IO_WRITE: cb->aio_lio_opcode = LIO_WRITE; return true;
    case FILE_IO_READ: cb->aio_lio_opcode = LIO_READ; return true;
    default:
      SM_WARNING("%s: unknown type[%0x]\n", "file_aio_setup", type);
      return false;
  }
}

// Starts a prepared control block; 0, or -1 with errno set.
int start_cb(struct aiocb64 *cb, const char *fn, const file_io_t *f) {
  bool wr = cb->aio_lio_opcode == LIO_WRITE;
  int rc = wr ? aio_write64(cb) : aio_read64(cb);
  if (rc != 0) {
    int e = errno;
    char eb[128];
    SM_WARNING(wr ? "%s: aio_write(%s) failed - %s\n" : "%s: aio_read(%s) failed - %s\n",
               fn, f->name, err_text(e, eb, sizeof eb));
    // Restored after logging, so that the caller sees the reason of the failed start.
    errno = e;
  }
  return rc;
}

}  // namespace

void *file_io_alloc_buf(size_t sz) {
  void *p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void file_io_free_buf(void *p, size_t sz) {
  if (p) munmap(p, sz);
}

// Gives a block of sz bytes aligned to 2 MiB, or null for size 0, a size that would overflow once
// the spare 2 MiB is added, or a failed mapping. sz should be a whole number of pages, because
// munmap wants the page-aligned address at + sz when the tail is trimmed.
void *file_io_alloc_block(size_t sz) {
  // Large pages need their alignment: map that much more and trim.
  const size_t huge = 2u << 20;
  if (sz == 0 || sz > SIZE_MAX - huge) return nullptr;
  void *m = mmap(nullptr, sz + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // Rounds up to the next 2 MiB boundary. With start 0x7f0000301000, at becomes 0x7f0000400000:
  // 0xff000 bytes are unmapped in front and the remaining 0x101000 of the spare 2 MiB behind. If
  // start is already aligned, the whole spare is tail.
  uintptr_t start = (uintptr_t)m, at = (start + huge - 1) & ~(uintptr_t)(huge - 1);
  if (at > start) munmap(m, at - start);
  size_t tail = (start + sz + huge) - (at + sz);
  if (tail > 0) munmap((void *)(at + sz), tail);
  // Only advice: without large pages the block is an ordinary mapping.
  (void)madvise((void *)at, sz, MADV_HUGEPAGE);
  return (void *)at;
}

// Both trims are already done, so exactly sz bytes from p are left to unmap, as for a plain
// buffer.
void file_io_free_block(void *p, size_t sz) { file_io_free_buf(p, sz); }

void file_io_aio_config(void) {
  // The settings must reach the C library before its first asynchronous request starts the worker
  // threads, so file_aio_init calls this first. The once guard makes repeated and concurrent calls
  // harmless.
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    struct aioinit ai;
    memset(&ai, 0, sizeof ai);
    ai.aio_threads = FILE_IO_AIO_THREADS;
    ai.aio_num = FILE_IO_AIO_NUM;
    ai.aio_idle_time = FILE_IO_AIO_IDLE_SECS;
    aio_init(&ai);
  });
}

// Opens the file, checks what it is, then lets file_io_opened read the header. Each failure past
// the record's creation goes through the single exit below, which closes the descriptor if there
// is one and frees the record.
file_io_t *file_io_open(const char *fname, int hdr_sz, int oflags, int *rc) {
  file_io_t *f = file_io_new(fname, hdr_sz, oflags, rc);
  if (f == nullptr) return nullptr;
  char eb[128];
  int err = 0;
  f->fd = open(f->name, oflags, 0700);
  if (f->fd < 0) {
    int e = errno;
    SM_WARNING("%s: open(%s) failed - %s\n", __func__, f->name, err_text(e, eb, sizeof eb));
    err = FILE_ERR_OPEN;
    errno = e;
  } else if (fstat(f->fd, &f->st) != 0) {
    int e = errno;
    SM_WARNING("%s: fstat(%s) failed - %s\n", __func__, f->name, err_text(e, eb, sizeof eb));
    err = FILE_ERR_STAT;
    errno = e;
  } else {
    f->ino = (uint64_t)f->st.st_ino;
    // fetch_add returns the value before the increment, so the first file opened in the process
    // gets 0.
    f->open_no = __atomic_fetch_add(&g_open_no, 1, __ATOMIC_RELAXED);
    // Regular files and block devices are accepted; directories, pipes and the like are refused.
    // No system call failed in this case, so errno says nothing about it.
    if (!S_ISREG(f->st.st_mode) && !S_ISBLK(f->st.st_mode)) err = FILE_ERR_NOTFILE;
  }
  if (err) {
    // close may overwrite errno, which file_io_fail_open passes on to the caller.
    int e = errno;
    if (f->fd >= 0) close(f->fd);
    errno = e;
    return file_io_fail_open(f, err, rc);
  }
  return file_io_opened(f, rc);
}

// Opens the side file on demand with the flags of the main file. Calling it again once it is open
// does nothing and returns 0.
int file_io_anon_open(file_io_t *f) {
  FIO_ASSERT(f);
  if (f->anon_fd >= 0) return 0;
  char path[FILE_IO_NAME_SZ + 8];
  if (!file_io_swap_path(f, path, sizeof path)) {
    SM_WARNING("%s: no room for \".swp\" after %s\n", __func__, f->name);
    return FILE_ERR_AOPEN;
  }
  int fd = open(path, f->oflags, 0700);
  if (fd < 0) {
    char eb[128];
    SM_WARNING("%s: open(%s) failed - %s\n", __func__, path, err_text(errno, eb, sizeof eb));
    return FILE_ERR_AOPEN;
  }
  // Stored only on success, so after a failure anon_fd stays negative and a later call tries
  // again.
  f->anon_fd = fd;
  return 0;
}

// Flushes the main file only, not the side file. The result is that of fsync, 0 or -1 with errno,
// not a FILE_ERR code.
int file_io_sync(file_io_t *f) {
  FIO_ASSERT(f);
  return fsync(f->fd);
}

// Writes the header back while the descriptor is still open, closes both descriptors and hands
// both results to file_io_closed, which frees the record. f must not be used afterwards, and
// transfers on it should have been drained, for instance with file_aio_sync.
int file_io_close(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == 0xfeedface);
  int hrc = 0;
  if (f->hdr_sz > 0 && (f->oflags & (O_RDWR | O_CREAT))) hrc = file_io_wrhdr(f);
  if (f->anon_fd >= 0) close(f->anon_fd);
  return file_io_closed(f, hrc, close(f->fd));
}

int file_io_delete(const char *path) {
  FIO_ASSERT(path);
  if (unlink(path) != 0) {
    char eb[128];
    SM_WARNING("%s: unlink(%s) failed - %s\n", __func__, path, err_text(errno, eb, sizeof eb));
    return FILE_ERR_DELETE;
  }
  return 0;
}

int file_io_rdhdr(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == 0xfeedface);
  ssize_t n = full_pread(f->fd, f->hdr, (size_t)f->hdr_sz, 0);
  // A file shorter than its header counts as a failure here, and the error field is left alone.
  // With hdr_sz 0 nothing is read and the result is 0.
  return n == f->hdr_sz ? 0 : FILE_ERR_HDRIO;
}

int file_io_wrhdr(file_io_t *f) {
  FIO_ASSERT(f);
  FIO_ASSERT(f->magic == 0xfeedface);
  ssize_t n = full_pwrite(f->fd, f->hdr, (size_t)f->hdr_sz, 0);
  if (n == f->hdr_sz) return 0;
  // full_pwrite returns either the full size or -1, so errno is valid whenever this line is
  // reached.
  int rc = errno == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_HDRIO;
  file_io_set_error(f, rc);
  return rc;
}

int file_io_rd(file_io_t *f, void *buf, int64_t off, int sz) {
  FIO_ASSERT(f);
  FIO_ASSERT(buf);
  return sync_rd(f, f->fd, buf, off, sz);
}

int file_io_wrt(file_io_t *f, const void *buf, int64_t off, int sz) {
  FIO_ASSERT(f);
  FIO_ASSERT(buf);
  FIO_ASSERT(f->magic == 0xfeedface);
  return sync_wrt(f, f->fd, buf, off, sz);
}

// Starts a transfer on a control block the caller owns, outside the pool and its counters. With
// FILE_IO_SYNC the result is the byte count and cb stays untouched. Otherwise 0 means started, and
// cb and buf must stay in place until the caller has seen the transfer finish.
int file_iosubmit(struct aiocb64 *cb, file_io_t *f, int type, void *buf, int64_t off, int sz) {
  FIO_ASSERT(cb);
  FIO_ASSERT(f);
  FIO_ASSERT(buf);
  FIO_ASSERT(f->magic == 0xfeedface);
  int fd = xfer_fd(f, type);
  if (type & FILE_IO_SYNC) {
    // The anonymous side file is honoured here too: its pages must never
    // land in the file itself.
    switch (type & FILE_IO_OPMASK) {
      case FILE_IO_WRITE: return sync_wrt(f, fd, buf, off, sz);
      case FILE_IO_READ: return sync_rd(f, fd, buf, off, sz);
      default:
        SM_WARNING("%s: unknown type[%0x]\n", __func__, type);
        return FILE_ERR_IO;
    }
  }
  if (!setup_cb(cb, fd, type, buf, off, sz)) return FILE_ERR_IO;
  return start_cb(cb, __func__, f) == 0 ? 0 : FILE_ERR_IO;
}

// ---- aio pool ----

namespace {

// Both pool lists link records through the same next and prev fields, so a record may be on one
// list at a time and has to be unlinked before it is appended elsewhere.
void list_append(file_aio_t **head, file_aio_t **tail, file_aio_t *a) {
  a->next = nullptr;
  a->prev = *tail;
  if (*tail) (*tail)->next = a; else *head = a;
  *tail = a;
}

void list_unlink(file_aio_t **head, file_aio_t **tail, file_aio_t *a) {
  if (a->prev) a->prev->next = a->next; else *head = a->next;
  if (a->next) a->next->prev = a->prev; else *tail = a->prev;
  a->next = a->prev = nullptr;
}

// The caller holds the pool lock. The result field is kept, because file_iodone reads it after the
// release, and f is cleared so that the asserts on submission catch a record used without
// file_get_aio.
void release_locked(file_aio_pool_t *cb, file_aio_t *a) {
  list_append(&cb->free_head, &cb->free_tail, a);
  a->state |= FILE_AIO_FREE;
  a->f = nullptr;
  cb->aio_free_cnt++;
}

// The caller holds the pool lock. The count is atomic all the same because file_aio_cleanup reads
// it without the lock.
void pend_locked(file_aio_pool_t *cb, file_aio_t *a) {
  list_append(&cb->pend_head, &cb->pend_tail, a);
  a->state |= FILE_AIO_PENDING;
  __atomic_fetch_add(&cb->pend_cnt, 1, __ATOMIC_ACQ_REL);
}

void unpend_locked(file_aio_pool_t *cb, file_aio_t *a) {
  list_unlink(&cb->pend_head, &cb->pend_tail, a);
  a->state &= ~FILE_AIO_PENDING;
  __atomic_fetch_sub(&cb->pend_cnt, 1, __ATOMIC_ACQ_REL);
}

// Result of a finished control block: bytes, or the FILE_ERR code.
int finished_result(struct aiocb64 *cb, int err) {
  // aio_return may be called just once per request and is due after a failure too, so it comes
  // before err is looked at.
  ssize_t n = aio_return64(cb);
  if (err != 0) return err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO;
  return (int)n;
}

// Completes one finished record: accounting, callback, release.
void complete_one(file_aio_pool_t *cb, file_aio_t *a, int err) {
  a->result = finished_result(&a->cb, err);
  file_io_t *f = a->f;
  FIO_ASSERT(a->f);
  FIO_ASSERT(__atomic_load_n(&a->f->aio_pend_cnt, __ATOMIC_ACQUIRE));
  __atomic_fetch_sub(&f->aio_pend_cnt, 1, __ATOMIC_ACQ_REL);
  if (err != 0) {
    char eb[128];
    count(&cb->aio_errors);
    SM_WARNING("%s: aio failed [%s] - %s\n", "file_aio_wait_done", f->name,
               err_text(err, eb, sizeof eb));
    file_io_set_error(f, err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO);
  }
  // Runs without the pool lock, so the callback can call pool functions that take it. The record
  // still carries its file and result here. It is released right after, so the callback must
  // neither release it nor keep it.
  cb->io_is_done(cb, a, err);
  ost_mutex_lock(&cb->lock);
  release_locked(cb, a);
  ost_mutex_unlock(&cb->lock);
  count(&cb->aio_done);
  count(&cb->io_pp);
}

}  // namespace

// Returns null for a count below 1 or when memory runs out. calloc leaves the lists empty and the
// counters at zero, and the records are then chained in array order.
file_aio_pool_t *file_aio_init(int cnt, file_aio_done_fn io_is_done) {
  FIO_ASSERT(io_is_done);
  if (cnt < 1) return nullptr;
  file_io_aio_config();
  file_aio_pool_t *cb = (file_aio_pool_t *)calloc(1, sizeof *cb);
  if (!cb) return nullptr;
  cb->aios = (file_aio_t *)calloc((size_t)cnt, sizeof(file_aio_t));
  if (!cb->aios) {
    free(cb);
    return nullptr;
  }
  ost_mutex_init(&cb->lock);
  cb->aio_cnt = cnt;
  cb->io_is_done = io_is_done;
  for (int i = 0; i < cnt; i++) {
    cb->aios[i].state = FILE_AIO_FREE;
    list_append(&cb->free_head, &cb->free_tail, &cb->aios[i]);
  }
  cb->aio_free_cnt = cnt;
  return cb;
}

// Completes what is pending, callbacks included, before freeing. Each record must be back on the
// free list by then: one still held by a caller trips the assert.
int file_aio_cleanup(file_aio_pool_t *cb) {
  FIO_ASSERT(cb);
  while (__atomic_load_n(&cb->pend_cnt, __ATOMIC_ACQUIRE) != 0) file_aio_wait_done(cb, cb->aio_cnt);
  FIO_ASSERT(cb->aio_free_cnt == cb->aio_cnt);
  ost_mutex_destroy(&cb->lock);
  free(cb->aios);
  free(cb);
  return 0;
}

// Returns once nothing is in flight on f. The sweeps take any pending record, so callbacks for
// other files may run in this thread too.
void file_aio_sync(file_aio_pool_t *cb, file_io_t *f) {
  FIO_ASSERT(cb);
  FIO_ASSERT(f);
  while (__atomic_load_n(&f->aio_pend_cnt, __ATOMIC_ACQUIRE) != 0) file_aio_wait_done(cb, cb->aio_cnt);
}

file_aio_t *file_get_aio(file_aio_pool_t *cb, file_io_t *f) {
  FIO_ASSERT(cb);
  FIO_ASSERT(f);
  ost_mutex_lock(&cb->lock);
  // With no free record, the caller helps to complete pending ones. The lock is dropped because
  // the sweep takes it, and the list is tested again because another thread may have taken the
  // freed record meanwhile.
  while (!cb->free_head) {
    ost_mutex_unlock(&cb->lock);
    file_aio_wait_done(cb, cb->aio_cnt);
    ost_mutex_lock(&cb->lock);
  }
  file_aio_t *a = cb->free_head;
  FIO_ASSERT(a->state & 0x01);
  FIO_ASSERT((a->state & 0x02) == 0);
  list_unlink(&cb->free_head, &cb->free_tail, a);
  a->state &= ~FILE_AIO_FREE;
  a->f = f;
  cb->aio_free_cnt--;
  ost_mutex_unlock(&cb->lock);
  return a;
}

// Gives back a record that is not pending, such as one after a synchronous or failed submission.
// Returns the free count as it was under the lock, which may be outdated on return.
int file_release_aio(file_aio_pool_t *cb, file_aio_t *aiop) {
  FIO_ASSERT(cb);
  FIO_ASSERT(aiop);
  ost_mutex_lock(&cb->lock);
  release_locked(cb, aiop);
  int n = cb->aio_free_cnt;
  ost_mutex_unlock(&cb->lock);
  return n;
}

// Hands a started transfer to the sweeps. It does not raise the file's aio_pend_cnt, which
// complete_one asserts to be nonzero, so whoever starts the transfer has to count it first.
void file_pend_aio(file_aio_pool_t *cb, file_aio_t *aiop) {
  FIO_ASSERT(cb);
  FIO_ASSERT(aiop);
  ost_mutex_lock(&cb->lock);
  pend_locked(cb, aiop);
  ost_mutex_unlock(&cb->lock);
}

void file_unpend_aio(file_aio_pool_t *cb, file_aio_t *aiop) {
  FIO_ASSERT(cb);
  FIO_ASSERT(aiop);
  ost_mutex_lock(&cb->lock);
  unpend_locked(cb, aiop);
  ost_mutex_unlock(&cb->lock);
}

void file_aio_setup(file_aio_t *aiop, int type, void *buf, int64_t off, int sz) {
  FIO_ASSERT(aiop);
  FIO_ASSERT(aiop->f);
  setup_cb(&aiop->cb, xfer_fd(aiop->f, type), type, buf, off, sz);
}

// Starts a transfer on a record from file_get_aio. An asynchronous one returns 0 and the record
// then belongs to the sweeps. After a failure, or with FILE_IO_SYNC, the record stays with the
// caller, and no callback runs for it.
int file_aio_submit(file_aio_pool_t *cb, file_aio_t *aiop, int type, void *buf, int64_t off,
                    int sz) {
  FIO_ASSERT(cb);
  FIO_ASSERT(aiop);
  FIO_ASSERT(buf);
  FIO_ASSERT(aiop->f);
  file_io_t *f = aiop->f;
  if (!setup_cb(&aiop->cb, xfer_fd(f, type), type, buf, off, sz)) return FILE_ERR_IO;
  bool rd = (type & FILE_IO_OPMASK) == FILE_IO_READ;
  bool sync = type & FILE_IO_SYNC;
  count(rd ? (sync ? &cb->sync_rds : &cb->async_rds) : (sync ? &cb->sync_wrts : &cb->async_wrts));
  // Counted before the start and taken back on failure, so the file's count does not miss a
  // transfer that is already running.
  __atomic_fetch_add(&f->aio_pend_cnt, 1, __ATOMIC_ACQ_REL);
  if (start_cb(&aiop->cb, __func__, f) != 0) {
    __atomic_fetch_sub(&f->aio_pend_cnt, 1, __ATOMIC_ACQ_REL);
    count(&cb->aio_errors);
    return -1;
  }
  if (sync) {
    // The record is neither free nor pending here, so file_iodone waits for its control block
    // directly and returns the bytes or an error code.
    int rc = file_iodone(cb, aiop);
    __atomic_fetch_sub(&f->aio_pend_cnt, 1, __ATOMIC_ACQ_REL);
    return rc;
  }
  file_pend_aio(cb, aiop);
  return 0;
}

// Takes up to max records off the pending list, waits if none has finished, completes the finished
// ones and puts the rest back. Returns how many it completed, and 0 at once if nothing was
// pending. With three pending and one finished, it skips the wait, completes that one, appends the
// other two again and returns 1.
int file_aio_wait_done(file_aio_pool_t *cb, int max) {
  FIO_ASSERT(cb);
  // An out-of-range max means the whole pool, which also bounds the stack arrays below.
  if (max < 1 || max > cb->aio_cnt) max = cb->aio_cnt;
  file_aio_t **got = (file_aio_t **)alloca(sizeof(file_aio_t *) * (size_t)max);
  const struct aiocb64 **cbs = (const struct aiocb64 **)alloca(sizeof(void *) * (size_t)max);
  int n = 0, finished = 0;
  ost_mutex_lock(&cb->lock);
  while (n < max && cb->pend_head) {
    file_aio_t *a = cb->pend_head;
    FIO_ASSERT(a->state & 0x02);
    FIO_ASSERT((a->state & 0x01) == 0);
    // Once off the list, the record cannot be picked up by a second sweep, so it is completed
    // once.
    unpend_locked(cb, a);
    if (aio_error64(&a->cb) != EINPROGRESS) finished++;
    cbs[n] = &a->cb;
    got[n++] = a;
  }
  ost_mutex_unlock(&cb->lock);
  if (n == 0) {
    count(&cb->aio_empty_waits);
    return 0;
  }
  // Blocks only if every record taken was still in progress; otherwise there is work to do
  // already.
  if (finished == 0) {
    count(&cb->aio_waits);
    if (lib_retry_eintr([&] { return aio_suspend64(cbs, n, nullptr); }) != 0) {
      char eb[128];
      SM_WARNING("%s: aio_suspend failed - %s\n", __func__, err_text(errno, eb, sizeof eb));
    }
  }
  int done = 0;
  for (int i = 0; i < n; i++) {
    file_aio_t *a = got[i];
    // Asked again, since more transfers may have finished after the first look. This loop also
    // runs after a failed wait, so that unfinished records return to the pending list.
    int err = aio_error64(&a->cb);
    if (err == EINPROGRESS) {
      file_pend_aio(cb, a);
      continue;
    }
    complete_one(cb, a, err);
    done++;
  }
  return done;
}

// Completes the transfers that have already succeeded and does not wait. Failed ones stay pending
// for file_aio_wait_done, which logs them and sets the file's error.
int file_aio_chk_done(file_aio_pool_t *cb, int max) {
  FIO_ASSERT(cb);
  if (max < 1 || max > cb->aio_cnt) max = cb->aio_cnt;
  file_aio_t **got = (file_aio_t **)alloca(sizeof(file_aio_t *) * (size_t)max);
  int n = 0;
  ost_mutex_lock(&cb->lock);
  for (file_aio_t *a = cb->pend_head, *next; a && n < max; a = next) {
    // Saved first because unlinking clears the record's own links.
    next = a->next;
    if (aio_error64(&a->cb) == 0) {
      unpend_locked(cb, a);
      got[n++] = a;
    }
  }
  ost_mutex_unlock(&cb->lock);
  for (int i = 0; i < n; i++) complete_one(cb, got[i], 0);
  return n;
}

int file_iodone(file_aio_pool_t *cb, file_aio_t *aiop) {
  FIO_ASSERT(cb);
  FIO_ASSERT(aiop);
  // A pending record is completed by the sweeps, which keep its result; one
  // that never went on the pending list (a synchronous submission) is
  // waited for here.
  for (;;) {
    ost_mutex_lock(&cb->lock);
    int state = aiop->state;
    ost_mutex_unlock(&cb->lock);
    // The result outlives the release only until the record is handed out and completed again, so
    // it should be read before then.
    if (state & FILE_AIO_FREE) return aiop->result;
    if (!(state & FILE_AIO_PENDING)) break;
    file_aio_wait_done(cb, cb->aio_cnt);
  }
  while (aio_error64(&aiop->cb) == EINPROGRESS) {
    const struct aiocb64 *one[1] = {&aiop->cb};
    // The outcome is ignored because the loop condition decides: an interrupted wait simply goes
    // round again.
    aio_suspend64(one, 1, nullptr);
  }
  return finished_result(&aiop->cb, aio_error64(&aiop->cb));
}

void file_io_dump_stats(file_aio_pool_t *cb) {
  FIO_ASSERT(cb);
  // Each counter is loaded atomically on its own, so figures printed while transfers run need not
  // add up.
  auto v = [](const uint64_t *c) { return (long long)__atomic_load_n(c, __ATOMIC_RELAXED); };
  printf("async_rds:           %lld\n", v(&cb->async_rds));
  printf("async wrts:          %lld\n", v(&cb->async_wrts));
  printf("sync_rds:            %lld\n", v(&cb->sync_rds));
  printf("sync_wrts:           %lld\n", v(&cb->sync_wrts));
  printf("aio_errors:          %lld\n", v(&cb->aio_errors));
  printf("aio_waits:           %lld\n", v(&cb->aio_waits));
  printf("aio_empty_waits:     %lld\n", v(&cb->aio_empty_waits));
  printf("aio_done:            %lld\n", v(&cb->aio_done));
  printf("io_pp:               %lld\n", v(&cb->io_pp));
  printf("io_t:                %ld\n", (long)v(&cb->io_t));
  fflush(stdout);
}
