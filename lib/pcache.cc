// Page cache of local files: hash chains, free/active/dirty lists, page
// replacement, write-back by POSIX asynchronous I/O and completion sweeps.
//
// Locking (see pcache.h): list membership and the matching state bit change
// together with both the page lock and the list's lock held (free, dirty and
// active set: main lock; pending list: I/O lock).  So under its page lock a
// page's bits say exactly which lists it is on.  List walks drop the list
// lock before locking a page, take it again while still holding the page
// (page -> main order) and start over if the page left the list meanwhile.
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
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"

#define PSTAT(pc, c) __atomic_fetch_add(&(pc)->perf.c, 1, __ATOMIC_RELAXED)

namespace {

template <class T>
void l_append(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  (e->*m).next = nullptr;
  (e->*m).prev = l.tail;
  if (l.tail) (l.tail->*m).next = e; else l.head = e;
  l.tail = e;
}

template <class T>
void l_prepend(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  (e->*m).prev = nullptr;
  (e->*m).next = l.head;
  if (l.head) (l.head->*m).prev = e; else l.tail = e;
  l.head = e;
}

template <class T>
void l_unlink(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  if ((e->*m).prev) ((e->*m).prev->*m).next = (e->*m).next; else l.head = (e->*m).next;
  if ((e->*m).next) ((e->*m).next->*m).prev = (e->*m).prev; else l.tail = (e->*m).prev;
  (e->*m).next = (e->*m).prev = nullptr;
}

inline void plock(pcache_entry_t *e) { ost_mutex_lock(&e->lock); }
inline void punlock(pcache_entry_t *e) { ost_mutex_unlock(&e->lock); }
inline void mlock(pcache_t *pc) { ost_mutex_lock(&pc->lock); }
inline void munlock(pcache_t *pc) { ost_mutex_unlock(&pc->lock); }

// The file's page list lives in file_io_t as two bare pointers.
pcache_list<pcache_entry_t> *file_list(file_io_t *f) {
  static_assert(sizeof(pcache_list<pcache_entry_t>) == 2 * sizeof(void *), "layout");
  return reinterpret_cast<pcache_list<pcache_entry_t> *>(&f->pg_head);
}

uint32_t bucket_of(const pcache_t *pc, uint64_t ino, int64_t off) {
  uint32_t id = ((uint32_t)(ino * 256) ^ (uint32_t)(off / (int64_t)pc->pg_sz + 1)) * pc->hash_mult;
  id &= 0x3FFF;
  FIO_ASSERT(id < (1024 * 16));
  return id;
}

bool matches(const pcache_t *pc, const pcache_entry_t *e, const file_io_t *f, int64_t off,
             int key, int flags) {
  if (!IS_PAGE_ACTIVE(e) || e->f != f || e->f_ino != f->ino || e->f_open_no != f->open_no ||
      e->key != key || off < e->off)
    return false;
  int64_t end;
  if (flags & PCACHE_WHOLE_PAGE) end = e->off + pc->pg_sz - 1;
  else end = e->usz ? e->off + e->usz - 1 : e->off;
  return off <= end;
}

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

// Flush walk over the all-pages list (which only grows): every page the
// selector picks, under its lock.
template <class Sel>
int flush_walk(pcache_t *pc, Sel selected, pcache_flush_cb_t cb, int flags, bool owner,
               bool count_visits) {
  int written = 0, first_err = 0;
  bool sync = flags & PCACHE_SYNC;
  mlock(pc);
  pcache_entry_t *e = pc->all.head;
  munlock(pc);
  while (e) {
    plock(e);
    if (selected(e)) {
      if (count_visits) PSTAT(pc, flushes);
      int rc = owner ? owner_put_locked(pc, e, flags) : put_locked(pc, e, flags);
      while (rc == 2 && sync) {  // under way already: wait, then write again if still dirty
        pcache_iodone(pc, e);
        written++;
        rc = selected(e) ? put_locked(pc, e, flags) : 0;
        if (rc == 2) written--;
      }
      if (rc < 0 && first_err == 0) first_err = rc;
      if (rc == 1) written++;
      if (sync) {
        if (IS_PAGE_BUSY(e)) pcache_iodone(pc, e);  // never hand a busy page on
        if (cb && selected(e)) cb(pc, e);
      }
    }
    mlock(pc);
    pcache_entry_t *next = e->all_link.next;
    munlock(pc);
    punlock(e);
    e = next;
  }
  __atomic_fetch_add(&pc->perf.flush_cnt, (uint64_t)written, __ATOMIC_RELAXED);
  return first_err < 0 ? first_err : written;
}

void page_line(const char *label, const pcache_entry_t *e) {
  if (label)
    SM_INFO("%s: pce[%p] f[%s] off[%lld] usz[%d] state[%02x] refs[%d]\n", label, (void *)e,
            e->f ? e->f->name : "", (long long)e->off, (int)e->usz, e->state, e->refs);
  else
    SM_INFO("pce[%p] f[%s] off[%lld] usz[%d] state[%x] refs[%d]\n", (void *)e,
            e->f ? e->f->name : "", (long long)e->off, (int)e->usz, e->state, e->refs);
}

struct tally {
  int total = 0, active = 0, dirty = 0, free = 0, anon = 0, ra = 0, bad = 0;
  long long sz = 0;
  void add(const pcache_entry_t *e) {
    total++;
    sz += e->usz;
    active += IS_PAGE_ACTIVE(e);
    dirty += IS_PAGE_DIRTY(e);
    free += IS_PAGE_FREE(e);
    anon += (e->state & PCACHE_ANON) != 0;
    ra += (e->state & PCACHE_RA) != 0;
  }
};

}  // namespace

// ---- creation and clean-up ----

int pcache_page_cnt(int dflt) {
  const char *v = getenv("DMC_PAGE_CNT");
  if (!v) return dflt;
  char *end = nullptr;
  errno = 0;
  long long n = *v ? strtoll(v, &end, 10) : 0;
  if (*v && (*end != '\0' || end == v)) return dflt;  // not wholly a number
  int32_t cnt = (int32_t)n;
  if (cnt <= 3) return 4;
  if (cnt > 4096) return 4096;
  return cnt;
}

pcache_t *pcache_init(unsigned char *area, uint32_t pg_sz, int pg_cnt, int aio_cnt, int *err) {
  FIO_ASSERT(err);
  file_io_aio_config();
  if (pg_sz == 0 || pg_cnt <= 0) {
    *err = PCACHE_ERR_NOPAGE;
    return nullptr;
  }
  if (aio_cnt < 1) aio_cnt = 1;  // at least one record, or no write could ever start
  pcache_t *pc = new (std::nothrow) pcache_t();
  if (!pc) {
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  pc->pg_sz = pg_sz;
  pc->area = area;
  pc->hash_mult = prev_prime(16384);
  pc->aio_cnt = pc->aio_free_cnt = aio_cnt;
  pc->ios = new (std::nothrow) pcache_io_t[aio_cnt]();
  if (!pc->ios) {
    delete pc;
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  for (int i = 0; i < aio_cnt; i++) l_append(pc->io_free, &pc->ios[i], &pcache_io_t::link);
  if (!area) {
    pc->block = (unsigned char *)file_io_alloc_block((size_t)pg_cnt * pg_sz);
    if (pc->block) pc->block_pages = pg_cnt;
  }
  ost_mutex_init(&pc->lock);
  ost_mutex_init(&pc->add_lock);
  ost_mutex_init(&pc->io_lock);
  ost_cond_init(&pc->free_cond, &pc->lock);
  for (int i = 0; i < pg_cnt; i++) {
    pcache_entry_t *e = pcache_new_entry(pc);
    if (!e) {
      pcache_cleanup(pc, 0);
      *err = PCACHE_ERR_NOPAGE;
      return nullptr;
    }
    plock(e);
    pcache_insert_freepg(pc, e, false);
    punlock(e);
  }
  return pc;
}

int pcache_cleanup(pcache_t *pc, int flush) {
  FIO_ASSERT(pc);
  int rc = 0;
  if (flush) {
    rc = pcache_flush(pc, pc->area ? nullptr : pcache_free, PCACHE_SYNC);
    if (rc < 0) return rc;
  }
  for (;;) {
    ost_mutex_lock(&pc->io_lock);
    int pending = pc->pend_cnt;
    ost_mutex_unlock(&pc->io_lock);
    if (pending == 0) break;
    pcache_iolist_done(pc, pc->aio_cnt);
  }
  FIO_ASSERT(pc->aio_free_cnt == pc->aio_cnt);
  mlock(pc);
  for (pcache_free_callback *c = pc->free_cbs; c;) {
    pcache_free_callback *n = c->next;
    delete c;
    c = n;
  }
  for (pcache_entry_t *e = pc->all.head; e;) {
    pcache_entry_t *n = e->all_link.next;
    ost_mutex_destroy(&e->lock);
    if (!pc->area && !in_block(pc, e)) file_io_free_buf(e->buf, pc->pg_sz);
    delete e;
    e = n;
  }
  munlock(pc);
  if (pc->block) file_io_free_block(pc->block, (size_t)pc->block_pages * pc->pg_sz);
  delete[] pc->ios;
  ost_mutex_destroy(&pc->lock);
  ost_mutex_destroy(&pc->add_lock);
  ost_mutex_destroy(&pc->io_lock);
  ost_cond_destroy(&pc->free_cond);
  delete pc;
  return rc;
}

// ---- finding and loading ----

pcache_entry_t *pcache_find_page(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(f);
  return find_locked(pc, f, off, key, flags);
}

pcache_entry_t *pcache_find_addpg(pcache_t *pc, file_io_t *f, int64_t off, int key, int *added,
                                  int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(f);
  FIO_ASSERT(added);
  ost_mutex_lock(&pc->add_lock);
  pcache_entry_t *e = find_locked(pc, f, off, key, flags);
  *added = 0;
  if (!e) {
    e = pcache_find_freepg(pc, 0);
    pcache_insert_activepg(pc, e, f, off, key);
    *added = 1;
  }
  ost_mutex_unlock(&pc->add_lock);
  return e;
}

pcache_entry_t *pcache_load_page(pcache_t *pc, file_io_t *f, int64_t off, uint32_t sz, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(f);
  FIO_ASSERT(sz <= pc->pg_sz);
  int added = 0;
  pcache_entry_t *e = pcache_find_addpg(pc, f, off, 1, &added, flags);
  if (!e) return nullptr;
  e->refs++;
  if (added && (flags & PCACHE_NOLOAD)) {
    PSTAT(pc, ra_misses);  // the caller covers the whole page: nothing to read or zero
    if (flags & PCACHE_LOAD_ANON) e->state |= PCACHE_ANON;
  } else if (added) {
    PSTAT(pc, ra_misses);
    if (flags & PCACHE_LOAD_ANON) e->state |= PCACHE_ANON;
    e->state |= PCACHE_BUSY;
    PSTAT(pc, reads);
    if (!(flags & PCACHE_SYNC)) PSTAT(pc, async_reads);
    int type = FILE_IO_READ | ((flags & PCACHE_SYNC) ? FILE_IO_SYNC : 0);
    int rc = pcache_iosubmit(pc, e, type, sz);
    if (rc < 0)
      SM_WARNING("%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n", __func__,
                 f->name, type, (unsigned long long)off, (int)sz, rc);
  } else {
    PSTAT(pc, ra_hits);
    pcache_remove_freepg(pc, e);
    if (flags & PCACHE_SYNC) pcache_iodone(pc, e);
  }
  return e;
}

pcache_entry_t *pcache_get_page(pcache_t *pc, file_io_t *f, int64_t off, uint32_t usz, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(usz <= pc->pg_sz);
  return pcache_load_page(pc, f, off, usz, flags);
}

pcache_entry_t *pcache_get_page_ra(pcache_t *pc, file_io_t *f, int64_t off, int ra_cnt, int flags) {
  pcache_entry_t *spce = pcache_load_page(pc, f, off, pc->pg_sz, flags);
  if (!spce) return nullptr;
  if (!IS_PAGE_BUSY(spce)) {
    FIO_ASSERT(spce->refs);
    FIO_ASSERT(((spce)->state & 0x02) == 0);
    return spce;
  }
  punlock(spce);
  int64_t o = off;
  // Never more pages ahead than the cache holds besides the first.
  if (ra_cnt > pc->page_cnt - 1) ra_cnt = pc->page_cnt - 1;
  for (int i = 0; i < ra_cnt; i++) {
    PSTAT(pc, ra_cnt);
    o += pc->pg_sz;
    pcache_entry_t *p = find_locked(pc, f, o, 1, 0);
    if (p) {
      punlock(p);
      PSTAT(pc, squashed_ra);
      break;
    }
    p = pcache_load_page(pc, f, o, pc->pg_sz, flags & ~(PCACHE_SYNC | PCACHE_NOLOAD));
    if (!p) break;
    p->state |= PCACHE_RA;
    pcache_freepg(pc, p);  // waits on the free list while its read is in flight
    punlock(p);
  }
  plock(spce);
  pcache_iodone(pc, spce);
  return spce;
}

pcache_entry_t *pcache_lookup_page(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags) {
  pcache_entry_t *e = pcache_find_page(pc, f, off, key, flags);
  if (!e) return nullptr;
  pcache_remove_freepg(pc, e);
  e->refs++;
  if (flags & PCACHE_SYNC) pcache_iodone(pc, e);
  return e;
}

pcache_entry_t *pcache_new_page(pcache_t *pc, file_io_t *f, int64_t off, int key) {
  FIO_ASSERT(pc);
  FIO_ASSERT(f);
  int64_t po = off - ((off % pc->pg_sz) + pc->pg_sz) % pc->pg_sz;
  int added = 0;
  // An identity already cached is handed out as it is: never two pages for one.
  pcache_entry_t *e = pcache_find_addpg(pc, f, po, key, &added, 0);
  if (added) memset(e->buf, 0, pc->pg_sz);
  pcache_remove_freepg(pc, e);
  e->refs++;
  return e;
}

int pcache_rename_pg(pcache_t *pc, pcache_entry_t *pce, file_io_t *f, int64_t off, int key) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(f);
  FIO_ASSERT(pce->pc == pc);
  ost_mutex_lock(&pc->add_lock);
  pcache_entry_t *other = find_locked(pc, f, off, key, 0);
  if (other && other != pce) {
    punlock(other);
    ost_mutex_unlock(&pc->add_lock);
    return PCACHE_ERR_PGSTATE;
  }
  if (!other) plock(pce);
  pcache_iodone(pc, pce);
  if (IS_PAGE_DIRTY(pce)) put_locked(pc, pce, PCACHE_SYNC);  // its bytes belong to the old place
  pcache_remove_freepg(pc, pce);
  if (IS_PAGE_ACTIVE(pce)) pcache_remove_activepg(pc, pce);
  pcache_insert_activepg(pc, pce, f, off, key);
  if (pce->refs == 0) pcache_insert_freepg(pc, pce, false);
  punlock(pce);
  ost_mutex_unlock(&pc->add_lock);
  return 0;
}

// ---- release and dirty list ----

int pcache_freepg(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(pce->pc == pc);
  if (IS_PAGE_FREE(pce)) {
    if (pce->refs != 0) {
      SM_WARNING("%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n", __func__,
                 (void *)pce, pce->f ? pce->f->name : "", (unsigned long long)pce->off,
                 (int)pce->usz, pce->state, pce->refs);
      FIO_ASSERT(pce->refs == 0);
    }
    return 0;
  }
  FIO_ASSERT(pce->refs);
  if (--pce->refs > 0) return 0;
  pcache_insert_freepg(pc, pce, false);
  return 1;
}

int pcache_relpg(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pce);
  plock(pce);
  int rc = pcache_freepg(pc, pce);
  punlock(pce);
  return rc;
}

int pcache_dirty(pcache_t *pc, pcache_entry_t *pce, void *tag) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(pce->pc == pc);
  if (IS_PAGE_DIRTY(pce)) {
    if (IS_PAGE_BUSY(pce)) pce->state |= PCACHE_REDIRTY;  // the write under way may miss it
    return 0;
  }
  if (!IS_PAGE_ACTIVE(pce)) {
    SM_WARNING("%s: pce[%p] is not bound to a file\n", __func__, (void *)pce);
    return 0;
  }
  pce->state |= PCACHE_DIRTY;
  pce->dirty_tag = tag;
  mlock(pc);
  l_append(pc->dirty, pce, &pcache_entry_t::dirty_link);
  pc->dirty_cnt++;
  munlock(pc);
  return 1;
}

int pcache_undirty(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(pce->pc == pc);
  if (!IS_PAGE_DIRTY(pce)) return 0;
  pce->dirty_tag = nullptr;
  pce->state &= ~(PCACHE_DIRTY | PCACHE_REDIRTY);
  mlock(pc);
  FIO_ASSERT(pc->dirty_cnt >= 1);
  l_unlink(pc->dirty, pce, &pcache_entry_t::dirty_link);
  pc->dirty_cnt--;
  munlock(pc);
  return 1;
}

int pcache_dirty_l(pcache_t *pc, pcache_entry_t *pce, void *tag) {
  plock(pce);
  int rc = pcache_dirty(pc, pce, tag);
  punlock(pce);
  return rc;
}

int pcache_undirty_l(pcache_t *pc, pcache_entry_t *pce) {
  plock(pce);
  int rc = pcache_undirty(pc, pce);
  punlock(pce);
  return rc;
}

// ---- writing and flushing ----

int pcache_put_page(pcache_t *pc, pcache_entry_t *pce, int flags) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  FIO_ASSERT(pce->pc == pc);
  plock(pce);
  int rc = owner_put_locked(pc, pce, flags);
  punlock(pce);
  return rc;
}

int pcache_page_flush(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags) {
  pcache_entry_t *e = pcache_find_page(pc, f, off, key, 0);
  if (!e) return PCACHE_ERR_NOPAGE;
  int rc = owner_put_locked(pc, e, flags);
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
  int32_t open_no = f->open_no;
  auto of_file = [f, open_no](pcache_entry_t *e) {
    return IS_PAGE_ACTIVE(e) && e->f == f && e->f_open_no == open_no;
  };
  int rc = flush_walk(pc, of_file, cb, flags, true, true);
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
  pcache_iodone(pc, pce);
  if (!IS_PAGE_ACTIVE(pce)) return 0;
  if (IS_PAGE_DIRTY(pce)) put_locked(pc, pce, PCACHE_SYNC);  // never unbind unwritten bytes
  pcache_remove_activepg(pc, pce);
  return 0;
}

// ---- completions ----

int pcache_iodone(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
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
  if (max < 1 || max > pc->aio_cnt) max = pc->aio_cnt;
  pcache_io_t **got = (pcache_io_t **)alloca(sizeof(pcache_io_t *) * (size_t)max);
  const struct aiocb64 **cbs = (const struct aiocb64 **)alloca(sizeof(void *) * (size_t)max);
  int n = 0, finished = 0;

  ost_mutex_lock(&pc->io_lock);
restart:
  for (pcache_io_t *io = pc->io_pend.head; io && n < max;) {
    pcache_entry_t *e = io->pce;
    ost_mutex_unlock(&pc->io_lock);
    plock(e);
    ost_mutex_lock(&pc->io_lock);
    if (!io->on_pending || io->pce != e) {
      punlock(e);
      goto restart;
    }
    pcache_io_t *next = io->link.next;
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
      int rest = file_iosubmit(&unused, f, t, (char *)io->cb.aio_buf + r,
                               io->cb.aio_offset + r, (int)(io->cb.aio_nbytes - (size_t)r));
      if (rest < 0) io_failed(pc, e, FILE_IO_WRITE, rest);
      else io_ok(pc, e, FILE_IO_WRITE, (uint32_t)io->cb.aio_nbytes);
    } else {
      io_ok(pc, e, io->type, (uint32_t)r);
    }
    pcache_unpend_aio(pc, io, e);
    pcache_put_io(pc, io);
    completed++;
    punlock(e);
  }
  return rc < 0 ? rc : completed;
}

// ---- small operations ----

int pcache_add_free_callback(pcache_t *pc, void *arg, pcache_free_cb_t cb) {
  FIO_ASSERT(pc);
  FIO_ASSERT(cb);
  pcache_free_callback *c = new (std::nothrow) pcache_free_callback{cb, arg, nullptr};
  if (!c) return PCACHE_ERR_NOMEM;
  mlock(pc);
  pcache_free_callback **p = &pc->free_cbs;
  while (*p) p = &(*p)->next;
  *p = c;
  pc->free_cb_cnt++;
  munlock(pc);
  return 0;
}

pcache_entry_t *pcache_take_freepg(pcache_t *pc) {
  FIO_ASSERT(pc);
  pcache_entry_t *e = pcache_find_freepg(pc, 0);
  memset(e->buf, 0, pc->pg_sz);
  return e;
}

pcache_entry_t *pcache_wait_page(pcache_t *pc, pcache_entry_t *pce, int open_no) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  plock(pce);
  if (!IS_PAGE_ACTIVE(pce) || pce->f_open_no != open_no) {
    punlock(pce);
    return nullptr;
  }
  pcache_iodone(pc, pce);
  return pce;
}

static const int k_list_bits = PCACHE_VALID | PCACHE_FREE | PCACHE_ACTIVE | PCACHE_DIRTY | PCACHE_BUSY;

int pcache_set_state(pcache_t *pc, pcache_entry_t *pce, int bits, int cnt) {
  FIO_ASSERT(pce);
  FIO_ASSERT((bits & k_list_bits) == 0);
  pce->state |= (uint16_t)bits;
  pce->refs += cnt;
  return pce->refs;
}

int pcache_clear_state(pcache_t *pc, pcache_entry_t *pce, int bits, int cnt) {
  FIO_ASSERT(pce);
  FIO_ASSERT((bits & k_list_bits) == 0);
  pce->state &= (uint16_t)~bits;
  pce->refs += cnt;
  return pce->refs;
}

int pcache_add_refs(pcache_t *pc, pcache_entry_t *pce, int cnt) {
  FIO_ASSERT(pce);
  pce->refs += cnt;
  return pce->refs;
}

int pcache_sub_refs(pcache_t *pc, pcache_entry_t *pce, int cnt) {
  FIO_ASSERT(pce);
  if (pce->refs < cnt) return 0;
  pce->refs -= cnt;
  return pce->refs;
}

void pcache_set_anon(pcache_t *pc, pcache_entry_t *pce) { pce->state |= PCACHE_ANON; }
void pcache_clear_anon(pcache_t *pc, pcache_entry_t *pce) { pce->state &= ~PCACHE_ANON; }
void pcache_set_anon_l(pcache_t *pc, pcache_entry_t *pce) {
  plock(pce);
  pcache_set_anon(pc, pce);
  punlock(pce);
}
void pcache_clear_anon_l(pcache_t *pc, pcache_entry_t *pce) {
  plock(pce);
  pcache_clear_anon(pc, pce);
  punlock(pce);
}

// ---- diagnostics ----

void pcache_log_page(pcache_t *pc, pcache_entry_t *pce, const char *label) {
  page_line(label ? label : "pcache_log_page", pce);
}

void pcache_checkpg(pcache_t *pc, pcache_entry_t *pce) {
  FIO_ASSERT(pc);
  FIO_ASSERT(pce);
  if (!pce->f) return;
  mlock(pc);
  for (pcache_entry_t *o = file_list(pce->f)->head; o; o = o->file_link.next) {
    if (o == pce || pce->off < o->off || pce->off >= o->off + (int64_t)pc->pg_sz) continue;
    SM_INFO("%s: pce[%p] off[%llu] usz[%d] state[%x] \n", __func__, (void *)pce,
            (unsigned long long)pce->off, (int)pce->usz, pce->state);
    SM_INFO("%s: pce[%p] off[%llu] usz[%d] state[%x] \n", __func__, (void *)o,
            (unsigned long long)o->off, (int)o->usz, o->state);
  }
  munlock(pc);
}

int pcache_dump_f(pcache_t *pc, file_io_t *f) {
  tally t;
  mlock(pc);
  for (pcache_entry_t *e = file_list(f)->head; e; e = e->file_link.next) {
    t.add(e);
    page_line(nullptr, e);
  }
  munlock(pc);
  SM_INFO("%s: total(%d) sz(%lld)\n", __func__, t.total, t.sz);
  return t.total;
}

static int dump_all_pages(pcache_t *pc, int quiet, bool active_only, const char *fn) {
  tally t;
  mlock(pc);
  for (pcache_entry_t *e = pc->all.head; e; e = e->all_link.next) {
    t.add(e);
    if (!quiet && (!active_only || IS_PAGE_ACTIVE(e))) page_line(nullptr, e);
  }
  munlock(pc);
  SM_INFO("%s: total(%d) sz(%lld) active(%d) dirty(%d) free(%d) anon(%d) ra(%d)\n", fn, t.total,
          t.sz, t.active, t.dirty, t.free, t.anon, t.ra);
  return t.total;
}

int pcache_dump_all(pcache_t *pc, int quiet) { return dump_all_pages(pc, quiet, false, __func__); }
int pcache_dump_active(pcache_t *pc, int quiet) { return dump_all_pages(pc, quiet, true, __func__); }

int pcache_dump_free(pcache_t *pc, int quiet) {
  tally t;
  mlock(pc);
  for (pcache_entry_t *e = pc->free_list.head; e; e = e->free_link.next) {
    t.add(e);
    t.bad += !IS_PAGE_FREE(e);
    if (!quiet) page_line(nullptr, e);
  }
  munlock(pc);
  SM_INFO("%s: total(%d) sz(%lld) dirty(%d) free(%d) anon(%d) ra(%d) bad_cnt(%d)\n", __func__,
          t.total, t.sz, t.dirty, t.free, t.anon, t.ra, t.bad);
  return t.total;
}

int pcache_dump_dirty(pcache_t *pc, int quiet) {
  tally t;
  mlock(pc);
  for (pcache_entry_t *e = pc->dirty.head; e; e = e->dirty_link.next) {
    t.add(e);
    if (!quiet) page_line(nullptr, e);
  }
  munlock(pc);
  SM_INFO("%s: total(%d) dirty(%d) dirty_sz(%lld)\n", __func__, t.total, t.total, t.sz);
  return t.total;
}

void pcache_get_perf(pcache_t *pc, pcache_perf_t *out) {
  FIO_ASSERT(pc);
  FIO_ASSERT(out);
  const uint64_t *src = &pc->perf.reads;
  uint64_t *dst = &out->reads;
  for (size_t i = 0; i < sizeof(pcache_perf_t) / sizeof(uint64_t); i++)
    dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
}

void pcache_dump_perf(pcache_t *pc, const char *title) {
  static const char *const k_lines[] = {
      "reads:           %lld\n", "async_reads:     %lld\n", "writes:          %lld\n",
      "async_writes:    %lld\n", "ra cnt           %lld\n", "squashed ra      %lld\n",
      "page lookups     %lld\n", "page founds      %lld\n", "failed finds     %lld\n",
      "page verifys     %lld\n", "failed verifys   %lld\n", "ra hits:         %lld\n",
      "ra misses:       %lld\n", "cache io waits   %lld\n", "aio waits        %lld\n",
      "iolist_done      %lld\n", "cleans:          %lld\n", "flushes:         %lld\n",
      "flusnh_cnt:      %lld\n", "pages flushed    %lld\n", "free waits       %lld\n",
      "hash scans       %lld\n", "depleted frees   %lld\n", "free_pinned      %lld\n",
      "free_iostarts    %lld\n", "free_iodones     %lld\n"};
  static_assert(sizeof k_lines / sizeof k_lines[0] == sizeof(pcache_perf_t) / sizeof(uint64_t),
                "one line per counter");
  pcache_perf_t p;
  pcache_get_perf(pc, &p);
  const uint64_t *v = &p.reads;
  SM_INFO("------- %s perf -------\n", title ? title : "pcache");
  for (size_t i = 0; i < sizeof k_lines / sizeof k_lines[0]; i++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    stdmsg_info2(__FILE__, __LINE__, k_lines[i], (long long)v[i]);
#pragma GCC diagnostic pop
  }
}

// ---- debug check ----

int pcache_check_lists(pcache_t *pc) {
  FIO_ASSERT(pc);
  int bad = 0;
  auto fail = [&bad](const char *what, const pcache_entry_t *e) {
    bad++;
    SM_WARNING("pcache_check_lists: %s pce[%p] state[%x] refs[%d]\n", what, (const void *)e,
               e ? e->state : 0, e ? e->refs : 0);
  };
  ost_mutex_lock(&pc->add_lock);
  mlock(pc);
  int all = 0, nfree = 0, nactive = 0, ndirty = 0;
  for (pcache_entry_t *e = pc->all.head; e; e = e->all_link.next) {
    all++;
    if (e->pc != pc || !(e->state & PCACHE_VALID)) fail("foreign or invalid page", e);
    nfree += IS_PAGE_FREE(e);
    nactive += IS_PAGE_ACTIVE(e);
    ndirty += IS_PAGE_DIRTY(e);
    if (IS_PAGE_DIRTY(e) && !IS_PAGE_ACTIVE(e)) fail("dirty page not bound", e);
    if (e->refs < 0) fail("negative references", e);
    if (e->refs == 0 && !IS_PAGE_FREE(e)) fail("unreferenced page off the free list", e);
    if (e->refs > 0 && IS_PAGE_FREE(e)) fail("referenced page on the free list", e);
    if (e->usz > pc->pg_sz) fail("usz beyond the page", e);
    if (IS_PAGE_BUSY(e) != (e->io != nullptr)) fail("busy without I/O record", e);
    if (e->state & PCACHE_COLLECTED) fail("collected outside a sweep", e);
    if (IS_PAGE_ACTIVE(e) && (!e->f || e->f->magic != 0xfeedface)) fail("bound to a closed file", e);
  }
  if (all != pc->page_cnt) fail("page count", nullptr);
  int n = 0;
  for (pcache_entry_t *e = pc->free_list.head; e; e = e->free_link.next, n++)
    if (!IS_PAGE_FREE(e)) fail("free list holds a page without PCACHE_FREE", e);
  if (n != pc->free_cnt || n != nfree) fail("free count", nullptr);
  n = 0;
  for (pcache_entry_t *e = pc->dirty.head; e; e = e->dirty_link.next, n++)
    if (!IS_PAGE_DIRTY(e)) fail("dirty list holds a clean page", e);
  if (n != pc->dirty_cnt || n != ndirty) fail("dirty count", nullptr);
  int chained = 0;
  for (int id = 0; id < PCACHE_BUCKETS; id++) {
    int len = 0;
    for (pcache_entry_t *e = pc->chains[id].head; e; e = e->hash_link.next, len++) {
      if (!IS_PAGE_ACTIVE(e) || e->bucket != id || (int)bucket_of(pc, e->f_ino, e->off) != id)
        fail("page on the wrong chain", e);
      for (pcache_entry_t *o = e->hash_link.next; o; o = o->hash_link.next)
        if (o->f == e->f && o->f_open_no == e->f_open_no && o->key == e->key && o->off == e->off)
          fail("two pages bound to one identity", o);
      if (e->f && e->f->magic == 0xfeedface) {
        int on_file = 0;
        for (pcache_entry_t *o = file_list(e->f)->head; o; o = o->file_link.next) on_file += o == e;
        if (on_file != 1) fail("active page not on its file's list", e);
      }
    }
    if (len != pc->chain_len[id]) fail("chain length", nullptr);
    chained += len;
  }
  if (chained != pc->active_cnt || nactive != pc->active_cnt) fail("active count", nullptr);
  munlock(pc);
  ost_mutex_unlock(&pc->add_lock);
  ost_mutex_lock(&pc->io_lock);
  n = 0;
  for (pcache_io_t *io = pc->io_free.head; io; io = io->link.next) n++;
  if (n != pc->aio_free_cnt) fail("I/O record free count", nullptr);
  n = 0;
  for (pcache_io_t *io = pc->io_pend.head; io; io = io->link.next, n++)
    if (!io->on_pending || !io->pce || io->pce->io != io) fail("pending record", io->pce);
  if (n != pc->pend_cnt || pc->aio_free_cnt + pc->pend_cnt != pc->aio_cnt)
    fail("I/O record counts", nullptr);
  ost_mutex_unlock(&pc->io_lock);
  return bad;
}
