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
#include "lib/pcache_internal.h"
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"

using namespace pcache_detail;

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
