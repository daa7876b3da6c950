// Page cache: writing, flushing and the completions of asynchronous writes.
#include "lib/pcache.h"

#include <alloca.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "lib/eintr.h"
#include "lib/file_io_assert.h"
#include "lib/lib_util.h"
#include "lib/pcache_internal.h"
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"

using namespace pcache_detail;

// ---- writing and flushing ----

int pcache_put_page(pcache_t *pc, pcache_entry_t *pce, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(pce->pc == pc);
  // The entry's own lock covers the whole put, so its state cannot change between the test and the
  // write; the result is kept in rc because the lock goes before the return.
  plock(pce);
  int rc = owner_put_locked(pc, pce, flags);
  punlock(pce);
  return rc;
}

// Relies on pcache_find_page handing the entry back locked: nothing here takes that lock, yet
// every path past the null test releases it.
int pcache_page_flush(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags) {
  pcache_entry_t *e = pcache_find_page(pc, f, off, key, 0);
  if (!e) return PCACHE_ERR_NOPAGE;
  int rc = owner_put_locked(pc, e, flags);
  // A synchronous caller that gets 2 waits until the entry is no longer busy and puts it once
  // more. Without PCACHE_SYNC the 2 counts as success.
  if (rc == 2 && (flags & PCACHE_SYNC)) {
    pcache_iodone(pc, e);
    rc = owner_put_locked(pc, e, flags);
  }
  if (flags & PCACHE_SYNC) pcache_iodone(pc, e);
  punlock(e);
  return rc < 0 ? rc : 0;
}

int pcache_flush(pcache_t *pc, pcache_flush_cb_t cb, int flags) {
  FIO_ASSERT(pc);
  PSTAT(pc, flushes);
  return flush_walk(pc, [](pcache_entry_t *) { return true; }, cb, flags, false, false);
}

int pcache_flush_file(pcache_t *pc, file_io_t *f, pcache_flush_cb_t cb, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(f);
  // Both the pointer and the open number must match, so pages tagged with another opening of the
  // same file_io_t are left out of the walk.
  int32_t open_no = f->open_no;
  auto of_file = [f, open_no](pcache_entry_t *e) {
    return IS_PAGE_ACTIVE(e) && e->f == f && e->f_open_no == open_no;
  };
  int rc = flush_walk(pc, of_file, cb, flags, true, true);
  // Taken even when the walk failed. The walk's own error wins: rc -2 with wb -5 returns -2, while
  // rc 3 with wb -5 returns -5.
  int wb = file_io_take_wb_err(f);  // reported now, by this call
  if (rc < 0) return rc;
  return wb < 0 ? wb : rc;
}

int pcache_flush_dirty(pcache_t *pc, int flags) {
  FIO_ASSERT(pc);
  return flush_walk(pc, [](pcache_entry_t *e) { return IS_PAGE_DIRTY(e); }, nullptr, flags, false,
                    false);
}

int pcache_free(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  if (!IS_PAGE_ACTIVE(pce)) return PCACHE_ERR_PGSTATE;
  // The caller must hold the entry's lock, since the wait releases and retakes it.
  pcache_iodone(pc, pce);
  // During that wait another thread may have unbound the page, so the state is tested again; a
  // page already gone counts as freed.
  if (!IS_PAGE_ACTIVE(pce)) return 0;
  if (IS_PAGE_DIRTY(pce)) put_locked(pc, pce, PCACHE_SYNC);  // never unbind unwritten bytes
  pcache_remove_activepg(pc, pce);
  return 0;
}

// ---- completions ----

int pcache_iodone(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  // Entered and left with the entry locked. The lock is dropped for the sweep because
  // pcache_iolist_done locks the entries itself, and busy is tested again after each sweep, which
  // may have completed other pages only.
  while (IS_PAGE_BUSY(pce)) {
    PSTAT(pc, cache_io_waits);
    punlock(pce);
    pcache_iolist_done(pc, pc->aio_cnt);
    plock(pce);
  }
  return pce->io_err;
}

int pcache_iolist_done(pcache_t *pc, int max) {
  FIO_ASSERT(pc);
  PSTAT(pc, iolist_done);
  // A max below 1 or above the pending count means all of them; it also sizes the two stack
  // arrays.
  if (max < 1 || max > pc->aio_cnt) max = pc->aio_cnt;
  pcache_io_t **got = (pcache_io_t **)alloca(sizeof(pcache_io_t *) * (size_t)max);
  const struct aiocb64 **cbs = (const struct aiocb64 **)alloca(sizeof(void *) * (size_t)max);
  int n = 0, finished = 0;

  ost_mutex_lock(&pc->io_lock);
restart:
  for (pcache_io_t *io = pc->io_pend.head; io && n < max;) {
    pcache_entry_t *e = io->pce;
    // An entry's lock is taken before io_lock, so the list lock is given up first and retaken
    // after. In that gap the record may have been completed or reused, hence the recheck; on a
    // mismatch its link is worthless and the scan starts again at the head.
    ost_mutex_unlock(&pc->io_lock);
    plock(e);
    ost_mutex_lock(&pc->io_lock);
    if (!io->on_pending || io->pce != e) {
      punlock(e);
      goto restart;
    }
    pcache_io_t *next = io->link.next;
    // The mark keeps two sweeps from gathering the same request, and lets a restarted scan pass
    // over what it already holds.
    if (!(e->state & PCACHE_COLLECTED)) {
      e->state |= PCACHE_COLLECTED;
      if (aio_error64(&io->cb) != EINPROGRESS) finished++;
      cbs[n] = &io->cb;
      got[n++] = io;
    }
    punlock(e);
    io = next;
  }
  ost_mutex_unlock(&pc->io_lock);

  if (n == 0) {
    sched_yield();  // another sweep is reaping them, or a record is being taken
    return 0;
  }
  int rc = 0;
  // Blocks only if nothing gathered had finished yet; with no timeout, the wait ends once at least
  // one request is done.
  if (finished == 0) {
    if (lib_retry_eintr([&] { return aio_suspend64(cbs, n, nullptr); }) != 0) {
      char eb[128];
      os_strerror(errno, eb, sizeof eb);
      SM_WARNING("%s: aio_suspend failed - %s\n", __func__, eb);
      rc = PCACHE_ERR_SUSPEND;
    }
  }
  int completed = 0;
  for (int i = 0; i < n; i++) {
    pcache_io_t *io = got[i];
    pcache_entry_t *e = io->pce;
    plock(e);
    // Cleared for unfinished requests too, and after a failed suspend, so that a later sweep can
    // gather them again.
    e->state &= ~PCACHE_COLLECTED;
    int err = aio_error64(&io->cb);
    if (rc < 0 || err == EINPROGRESS) {
      punlock(e);
      continue;
    }
    ssize_t r = aio_return64(&io->cb);
    file_io_t *f = e->f;
    FIO_ASSERT(f);
    if (err != 0) {
      FIO_ASSERT(e->f->magic == 0xfeedface);
      int code = errno_to_file_err(err);
      io_failed(pc, e, io->type, code);
      char eb[128];
      os_strerror(err, eb, sizeof eb);
      SM_WARNING("%s: aio_failed - %s[%d]\n", __func__, eb, file_io_get_error(f));
    } else if (io->type == FILE_IO_WRITE && (size_t)r < io->cb.aio_nbytes) {
      // A short write (the disk filled up, say): finish it here so that the
      // real reason is known and nothing is dropped quietly.
      int t = FILE_IO_WRITE | FILE_IO_SYNC | ((e->state & PCACHE_ANON) ? FILE_IO_ANON : 0);
      struct aiocb64 unused;
      // With 8192 bytes asked and 4096 written, this writes the last 4096 from buffer and file
      // offset plus 4096, then reports the full 8192 as done.
      int rest = file_iosubmit(&unused, f, t, (char *)io->cb.aio_buf + r,
                               io->cb.aio_offset + r, (int)(io->cb.aio_nbytes - (size_t)r));
      if (rest < 0) io_failed(pc, e, FILE_IO_WRITE, rest);
      else io_ok(pc, e, FILE_IO_WRITE, (uint32_t)io->cb.aio_nbytes);
    } else {
      io_ok(pc, e, io->type, (uint32_t)r);
    }
    // Unlinked before it is given back, with the entry still locked, so a scan waiting for this
    // entry finds on_pending cleared or the record changed.
    pcache_unpend_aio(pc, io, e);
    pcache_put_io(pc, io);
    completed++;
    punlock(e);
  }
  return rc < 0 ? rc : completed;
}
