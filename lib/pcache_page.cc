// Page cache: the list manipulators, I/O records, transfers, entries and
// replacement the operations share (pcache_internal.h).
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

namespace pcache_detail {

// ---- list manipulators (page locked by the caller) ----

void pcache_insert_freepg(pcache_t *pc, pcache_entry_t *e, bool at_head) {
  mlock(pc);
  FIO_ASSERT(!IS_PAGE_FREE(e));
  if (at_head) l_prepend(pc->free_list, e, &pcache_entry_t::free_link);
  else l_append(pc->free_list, e, &pcache_entry_t::free_link);
  e->state |= PCACHE_FREE;
  pc->free_cnt++;
  pc->free_gen++;
  ost_cond_broadcast(&pc->free_cond);
  munlock(pc);
}

void remove_free_mlocked(pcache_t *pc, pcache_entry_t *e) {
  l_unlink(pc->free_list, e, &pcache_entry_t::free_link);
  e->state &= ~PCACHE_FREE;
  pc->free_cnt--;
}

void pcache_remove_freepg(pcache_t *pc, pcache_entry_t *e) {
  if (!IS_PAGE_FREE(e)) return;
  mlock(pc);
  remove_free_mlocked(pc, e);
  munlock(pc);
}

void pcache_insert_activepg(pcache_t *pc, pcache_entry_t *e, file_io_t *f, int64_t off, int key) {
  mlock(pc);
  FIO_ASSERT(f->magic == 0xfeedface);
  FIO_ASSERT(!IS_PAGE_ACTIVE(e));
  e->f = f;
  e->f_ino = f->ino;
  e->f_open_no = f->open_no;
  e->off = off;
  e->key = (uint16_t)key;
  e->state |= PCACHE_ACTIVE;
  uint32_t id = bucket_of(pc, f->ino, off);
  e->bucket = (int32_t)id;
  l_append(pc->chains[id], e, &pcache_entry_t::hash_link);
  pc->chain_len[id]++;
  pc->active_cnt++;
  l_append(*file_list(f), e, &pcache_entry_t::file_link);
  f->pg_cnt++;
  munlock(pc);
}

void pcache_remove_activepg(pcache_t *pc, pcache_entry_t *e) {
  FIO_ASSERT(!IS_PAGE_BUSY(e));
  mlock(pc);
  FIO_ASSERT(IS_PAGE_ACTIVE(e));
  l_unlink(pc->chains[e->bucket], e, &pcache_entry_t::hash_link);
  pc->chain_len[e->bucket]--;
  pc->active_cnt--;
  l_unlink(*file_list(e->f), e, &pcache_entry_t::file_link);
  e->f->pg_cnt--;
  e->state &= ~PCACHE_ACTIVE;
  e->f = nullptr;
  e->bucket = -1;
  munlock(pc);
}

// ---- I/O records ----

// Takes a record for the busy page e (locked).  While none is free, e's lock
// is dropped around the completion sweep: the sweep locks other pages, and no
// page lock is ever held while another is taken.  PCACHE_BUSY keeps e itself
// from being reused or written meanwhile.
pcache_io_t *pcache_get_io(pcache_t *pc, pcache_entry_t *e) {
  ost_mutex_lock(&pc->io_lock);
  while (!pc->io_free.head) {
    PSTAT(pc, aio_waits);
    ost_mutex_unlock(&pc->io_lock);
    punlock(e);
    pcache_iolist_done(pc, pc->aio_cnt);
    plock(e);
    ost_mutex_lock(&pc->io_lock);
  }
  pcache_io_t *io = pc->io_free.head;
  l_unlink(pc->io_free, io, &pcache_io_t::link);
  pc->aio_free_cnt--;
  ost_mutex_unlock(&pc->io_lock);
  return io;
}

void pcache_put_io(pcache_t *pc, pcache_io_t *io) {
  ost_mutex_lock(&pc->io_lock);
  io->pce = nullptr;
  l_append(pc->io_free, io, &pcache_io_t::link);
  pc->aio_free_cnt++;
  ost_mutex_unlock(&pc->io_lock);
}

void pcache_pend_aio(pcache_t *pc, pcache_io_t *io, pcache_entry_t *e) {
  FIO_ASSERT(IS_PAGE_BUSY(e));
  FIO_ASSERT(!IS_PAGE_PENDING(e));
  ost_mutex_lock(&pc->io_lock);
  l_append(pc->io_pend, io, &pcache_io_t::link);
  io->on_pending = 1;
  pc->pend_cnt++;
  e->state |= PCACHE_PENDING;
  e->io = io;
  ost_mutex_unlock(&pc->io_lock);
}

void pcache_unpend_aio(pcache_t *pc, pcache_io_t *io, pcache_entry_t *e) {
  ost_mutex_lock(&pc->io_lock);
  FIO_ASSERT(io->on_pending);
  l_unlink(pc->io_pend, io, &pcache_io_t::link);
  io->on_pending = 0;
  pc->pend_cnt--;
  e->state &= ~PCACHE_PENDING;
  e->io = nullptr;
  ost_mutex_unlock(&pc->io_lock);
}

// ---- transfers (page locked and busy) ----

// A finished transfer of n bytes.  Bytes past what a read brought are zeroed
// so that a reused buffer never shows another page's data.
void io_ok(pcache_t *pc, pcache_entry_t *e, int op, uint32_t n) {
  if (op == FILE_IO_READ) {
    e->usz = n;
    memset(e->buf + n, 0, pc->pg_sz - n);
  }
  e->state &= ~PCACHE_BUSY;
  if (e->state & PCACHE_REDIRTY) e->state &= ~PCACHE_REDIRTY;  // written too early: stays dirty
  else pcache_undirty(pc, e);
}

// A failed transfer: the page gives up its bytes and leaves the dirty list
// (a failed write is not retried); a write failure is also kept in the file
// until its owner has been told.
void io_failed(pcache_t *pc, pcache_entry_t *e, int op, int err) {
  e->usz = 0;
  if (op == FILE_IO_READ) memset(e->buf, 0, pc->pg_sz);  // a part may have arrived
  e->io_err = err;
  e->state |= PCACHE_IOERR;
  e->state &= ~(PCACHE_BUSY | PCACHE_REDIRTY);
  pcache_undirty(pc, e);
  file_io_set_error(e->f, err);
  if (op == FILE_IO_WRITE) file_io_note_wb_err(e->f, err);
}

int pcache_iosubmit(pcache_t *pc, pcache_entry_t *e, int type, uint32_t sz) {
  FIO_ASSERT(((e)->state & 0x80));
  e->io_err = 0;
  file_io_t *f = e->f;
  int op = type & FILE_IO_OPMASK;
  int t = type;
  int64_t off = e->off;
  int rc = 0;
  if (e->state & PCACHE_ANON) {
    if (f->anon_fd < 0) rc = file_io_anon_open(f);
    t |= FILE_IO_ANON;
  } else {
    off += f->hdr_sz;
  }
  if (rc == 0 && (type & FILE_IO_SYNC)) {
    struct aiocb64 unused;
    rc = file_iosubmit(&unused, f, t, e->buf, off, (int)sz);
    if (rc >= 0) {
      io_ok(pc, e, op, (uint32_t)rc);
      return rc;
    }
  } else if (rc == 0) {
    pcache_io_t *io = pcache_get_io(pc, e);
    io->pce = e;
    io->type = op;
    rc = file_iosubmit(&io->cb, f, t, e->buf, off, (int)sz);
    if (rc == 0) {
      pcache_pend_aio(pc, io, e);
      return 0;
    }
    pcache_put_io(pc, io);
    if (rc > 0) {  // carried out at submission (Windows)
      io_ok(pc, e, op, (uint32_t)rc);
      return rc;
    }
  }
  io_failed(pc, e, op, rc);
  return rc;
}

// Writes a dirty page (page locked): 1, 2 when busy, 0 when there is nothing
// to write, or the negative result.
int put_locked(pcache_t *pc, pcache_entry_t *e, int flags) {
  if (!IS_PAGE_ACTIVE(e) || !IS_PAGE_DIRTY(e)) return 0;
  if (IS_PAGE_BUSY(e)) return 2;
  e->state |= PCACHE_BUSY;
  PSTAT(pc, writes);
  if (!(flags & PCACHE_SYNC)) PSTAT(pc, async_writes);
  int rc = pcache_iosubmit(pc, e, FILE_IO_WRITE | ((flags & PCACHE_SYNC) ? FILE_IO_SYNC : 0), e->usz);
  return rc < 0 ? rc : 1;
}

// put_locked on behalf of the page's owner: an earlier write-back failure of
// the file is reported first (the page stays dirty), and a failure reported
// now is not kept for a second report.
int owner_put_locked(pcache_t *pc, pcache_entry_t *e, int flags) {
  if (!IS_PAGE_ACTIVE(e)) return 0;
  file_io_t *f = e->f;
  int wb = file_io_take_wb_err(f);
  if (wb < 0) return wb;
  int rc = put_locked(pc, e, flags);
  if (rc < 0) file_io_take_wb_err(f);
  return rc;
}

// ---- entries and replacement ----

bool in_block(const pcache_t *pc, const pcache_entry_t *e) {
  return pc->block && e->buf >= pc->block &&
         e->buf < pc->block + (size_t)pc->block_pages * pc->pg_sz;
}

pcache_entry_t *pcache_new_entry(pcache_t *pc) {
  pcache_entry_t *e = new (std::nothrow) pcache_entry_t();
  if (!e) return nullptr;
  if (pc->area) {
    e->buf = pc->area + (size_t)pc->page_cnt * pc->pg_sz;
  } else if (pc->page_cnt < pc->block_pages) {
    e->buf = pc->block + (size_t)pc->page_cnt * pc->pg_sz;
  } else {
    void *p = file_io_alloc_buf(pc->pg_sz);
    if (p == nullptr) {
      delete e;
      return nullptr;
    }
    e->buf = (unsigned char *)p;
  }
  ost_mutex_init(&e->lock);
  e->state = PCACHE_VALID;
  e->bucket = -1;
  e->pc = pc;
  mlock(pc);
  l_append(pc->all, e, &pcache_entry_t::all_link);
  pc->page_cnt++;
  munlock(pc);
  return e;
}

// With the main lock held: the head of the free list, locked and taken off
// the list (main lock held again on return), or null when the list is empty.
pcache_entry_t *grab_free_head(pcache_t *pc) {
  for (;;) {
    pcache_entry_t *e = pc->free_list.head;
    if (!e) return nullptr;
    munlock(pc);
    plock(e);
    mlock(pc);
    if (IS_PAGE_FREE(e)) {
      remove_free_mlocked(pc, e);
      return e;
    }
    punlock(e);  // taken by someone else meanwhile
  }
}

void back_to_tail_mlocked(pcache_t *pc, pcache_entry_t *e) {
  l_append(pc->free_list, e, &pcache_entry_t::free_link);
  e->state |= PCACHE_FREE;
  pc->free_cnt++;
  pc->free_gen++;
  ost_cond_broadcast(&pc->free_cond);
  punlock(e);
}

// A free page, locked, unbound and on no list but the all-pages list, its
// buffer as its last owner left it (whoever fills it zeroes what it does not
// cover: a load's completion, pcache_new_page).  Clean pages are preferred; otherwise the oldest releasable page is waited for or
// written synchronously.  Sleeps when every free page is referenced.
pcache_entry_t *pcache_find_freepg(pcache_t *pc, int grow) {
  pcache_entry_t *e = nullptr;
  mlock(pc);
  for (;;) {
    SM_TRACE("%s: free_cnt=%u, free_waits=%lld\n", __func__, (unsigned)pc->free_cnt.load(),
             (long long)__atomic_load_n(&pc->perf.free_waits, __ATOMIC_RELAXED));
    e = grab_free_head(pc);
    if (e) {
      if (!IS_PAGE_ACTIVE(e)) {
        munlock(pc);
        goto take;
      }
      if (e->refs || IS_PAGE_BUSY(e) || IS_PAGE_DIRTY(e)) {
        back_to_tail_mlocked(pc, e);
      } else {
        munlock(pc);
        pcache_remove_activepg(pc, e);
        goto take;
      }
    }
    for (int tries = pc->free_cnt; tries > 0 && (e = grab_free_head(pc)); tries--) {
      if (e->refs) {
        back_to_tail_mlocked(pc, e);
        continue;
      }
      munlock(pc);
      if (IS_PAGE_BUSY(e)) {
        pcache_iodone(pc, e);  // drops the page lock meanwhile
        if (e->refs || IS_PAGE_FREE(e)) {
          punlock(e);  // taken up meanwhile: its holder releases it again
          mlock(pc);
          continue;
        }
      }
      if (IS_PAGE_DIRTY(e)) put_locked(pc, e, PCACHE_SYNC);  // a failure is kept in its file
      if (IS_PAGE_ACTIVE(e)) pcache_remove_activepg(pc, e);
      goto take;
    }
    uint64_t gen = pc->free_gen;
    if (grow && !pc->area) {
      munlock(pc);
      e = pcache_new_entry(pc);
      if (e) {
        plock(e);
        goto take;
      }
      mlock(pc);
    }
    for (pcache_free_callback *c = pc->free_cbs; c;) {
      munlock(pc);
      c->cb(c->arg);
      mlock(pc);
      c = c->next;
    }
    PSTAT(pc, free_waits);
    if (gen == pc->free_gen) ost_cond_wait(&pc->free_cond, &pc->lock);  // none released meanwhile
  }
take:
  FIO_ASSERT(((e)->state & 0x20) == 0);
  FIO_ASSERT(!IS_PAGE_DIRTY(e) && !IS_PAGE_BUSY(e) && !IS_PAGE_FREE(e) && !IS_PAGE_ACTIVE(e));
  e->state &= ~(PCACHE_ANON | PCACHE_RA | PCACHE_IOERR);
  e->io_err = 0;
  e->usz = 0;
  return e;
}

// Find with the page lock protocol above; the page is returned locked.
pcache_entry_t *find_locked(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags) {
  PSTAT(pc, page_lookups);
  uint32_t id = bucket_of(pc, f->ino, off);
  mlock(pc);
restart:
  for (pcache_entry_t *e = pc->chains[id].head; e;) {
    munlock(pc);
    plock(e);
    if (matches(pc, e, f, off, key, flags)) {
      PSTAT(pc, page_founds);
      return e;
    }
    if (IS_PAGE_ACTIVE(e)) PSTAT(pc, hash_scans);
    mlock(pc);
    bool still = IS_PAGE_ACTIVE(e) && e->bucket == (int32_t)id;
    pcache_entry_t *next = e->hash_link.next;
    punlock(e);
    if (!still) goto restart;
    e = next;
  }
  PSTAT(pc, failed_finds);
  munlock(pc);
  return nullptr;
}

void page_line(const char *label, const pcache_entry_t *e) {
  if (label)
    SM_INFO("%s: pce[%p] f[%s] off[%lld] usz[%d] state[%02x] refs[%d]\n", label, (void *)e,
            e->f ? e->f->name : "", (long long)e->off, (int)e->usz, e->state, e->refs);
  else
    SM_INFO("pce[%p] f[%s] off[%lld] usz[%d] state[%x] refs[%d]\n", (void *)e,
            e->f ? e->f->name : "", (long long)e->off, (int)e->usz, e->state, e->refs);
}

}  // namespace pcache_detail
