// Page cache: the small operations, diagnostics and the debug check.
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

// ---- small operations ----

int pcache_add_free_callback(pcache_t *pc, void *arg, pcache_free_cb_t cb) {
  FIO_ASSERT(pc);
  FIO_ASSERT(cb);
  pcache_free_callback *c = new (std::nothrow) pcache_free_callback{cb, arg, nullptr};
  if (!c) return PCACHE_ERR_NOMEM;
  mlock(pc);
  // Appending at the tail makes callbacks run in the order they were added. pcache_find_freepg
  // drops the main lock around each call and reads c->next afterwards, so a node must stay linked
  // and allocated once it is here.
  pcache_free_callback **p = &pc->free_cbs;
  while (*p) p = &(*p)->next;
  *p = c;
  pc->free_cb_cnt++;
  munlock(pc);
  return 0;
}

// The page comes back locked, unbound and off the free list, and the caller has to unlock it.
// Passing 0 for grow means that the call sleeps, rather than adding an entry, when no page can be
// reused.
pcache_entry_t *pcache_take_freepg(pcache_t *pc) {
  FIO_ASSERT(pc);
  pcache_entry_t *e = pcache_find_freepg(pc, 0);
  // pcache_find_freepg leaves the last owner's bytes in the buffer, so they are wiped here.
  memset(e->buf, 0, pc->pg_sz);
  return e;
}

// On a match the page is returned still locked; on null its lock has already been released. The
// open number is compared as well as the active bit because the entry may have been rebound since
// the caller got the pointer.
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

// Bits tied to a list, a counter or a running transfer. The two state functions refuse them:
// flipping PCACHE_FREE alone, say, would put the page out of step with free_list and free_cnt.
static const int k_list_bits = PCACHE_VALID | PCACHE_FREE | PCACHE_ACTIVE | PCACHE_DIRTY | PCACHE_BUSY;

// Takes no lock, so the caller must hold the page lock that other changes of state rely on. No
// list is touched either: a count that reaches 0 here does not put the page on the free list.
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

// A count that would fall below zero is left alone: with refs 1 and cnt 2 the result is 0 and refs
// stays 1.
int pcache_sub_refs(pcache_t *pc, pcache_entry_t *pce, int cnt) {
  FIO_ASSERT(pce);
  if (pce->refs < cnt) return 0;
  pce->refs -= cnt;
  return pce->refs;
}

// The bit steers pcache_iosubmit: an anonymous page goes to the file's anon descriptor, opened on
// first use, and its offset is not shifted by hdr_sz. This form expects the page lock to be held;
// the _l form takes it.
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
    // Keeps only other pages of the file whose range contains pce's offset. With 4096-byte pages,
    // a page at 8192 is reported for a pce at 10000, since 8192 <= 10000 < 12288.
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
  // The main lock keeps the file's list still for the whole walk, logging included. Page locks are
  // not taken, because the cache's order is page lock first, then main lock.
  mlock(pc);
  for (pcache_entry_t *e = file_list(f)->head; e; e = e->file_link.next) {
    t.add(e);
    page_line(nullptr, e);
  }
  munlock(pc);
  SM_INFO("%s: total(%d) sz(%lld)\n", __func__, t.total, t.sz);
  return t.total;
}

// active_only narrows just the lines printed: the tally and the returned total cover every page on
// the all-pages list. A nonzero quiet leaves only the summary.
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
    // Link and bit change together under the main lock, so a page counted here shows that the two
    // disagree.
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
  // The walk follows the dirty list itself, so its length serves as both the total and the dirty
  // count.
  SM_INFO("%s: total(%d) dirty(%d) dirty_sz(%lld)\n", __func__, t.total, t.total, t.sz);
  return t.total;
}

void pcache_get_perf(pcache_t *pc, pcache_perf_t *out) {
  FIO_ASSERT(pc);
  FIO_ASSERT(out);
  // Reads the counters as one array of uint64_t starting at reads, so the struct must hold nothing
  // else. Each load is atomic, but the set is no snapshot: counters may move between two loads.
  const uint64_t *src = &pc->perf.reads;
  uint64_t *dst = &out->reads;
  for (size_t i = 0; i < sizeof(pcache_perf_t) / sizeof(uint64_t); i++)
    dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
}

void pcache_dump_perf(pcache_t *pc, const char *title) {
  // Line i labels counter i, so the order must follow the fields of pcache_perf_t. The assertion
  // below compares only the number of entries and would not notice two swapped lines.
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
  // Returns the number of failed checks, each logged as a warning. Run it while the cache is idle:
  // a page that grab_free_head has just taken, for example, is off the free list with refs still 0
  // and would be reported.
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
    // Only pcache_pend_aio sets io, so a page in a synchronous transfer is busy without a record
    // and also counts as a mismatch.
    if (IS_PAGE_BUSY(e) != (e->io != nullptr)) fail("busy without I/O record", e);
    if (e->state & PCACHE_COLLECTED) fail("collected outside a sweep", e);
    if (IS_PAGE_ACTIVE(e) && (!e->f || e->f->magic != 0xfeedface)) fail("bound to a closed file", e);
  }
  if (all != pc->page_cnt) fail("page count", nullptr);
  int n = 0;
  for (pcache_entry_t *e = pc->free_list.head; e; e = e->free_link.next, n++)
    if (!IS_PAGE_FREE(e)) fail("free list holds a page without PCACHE_FREE", e);
  // The list length is held against both the counter and the bits seen on the all-pages list.
  // Three links with free_cnt 3 but nfree 4 mean that one page carries the bit without being
  // linked.
  if (n != pc->free_cnt || n != nfree) fail("free count", nullptr);
  n = 0;
  for (pcache_entry_t *e = pc->dirty.head; e; e = e->dirty_link.next, n++)
    if (!IS_PAGE_DIRTY(e)) fail("dirty list holds a clean page", e);
  if (n != pc->dirty_cnt || n != ndirty) fail("dirty count", nullptr);
  int chained = 0;
  for (int id = 0; id < PCACHE_BUCKETS; id++) {
    int len = 0;
    for (pcache_entry_t *e = pc->chains[id].head; e; e = e->hash_link.next, len++) {
      // Rehashes from the inode number copied at binding, the same input pcache_insert_activepg
      // used, so the file itself need not be read.
      if (!IS_PAGE_ACTIVE(e) || e->bucket != id || (int)bucket_of(pc, e->f_ino, e->off) != id)
        fail("page on the wrong chain", e);
      // Pages of one identity hash to the same chain, so comparing each page with those after it
      // covers every pair.
      for (pcache_entry_t *o = e->hash_link.next; o; o = o->hash_link.next)
        if (o->f == e->f && o->f_open_no == e->f_open_no && o->key == e->key && o->off == e->off)
          fail("two pages bound to one identity", o);
      // The file's list is followed only if the magic still marks it as open; otherwise the
      // failure was already reported in the first loop.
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
  // The record lists have their own lock, taken here after the other two are released.
  ost_mutex_lock(&pc->io_lock);
  n = 0;
  for (pcache_io_t *io = pc->io_free.head; io; io = io->link.next) n++;
  if (n != pc->aio_free_cnt) fail("I/O record free count", nullptr);
  n = 0;
  for (pcache_io_t *io = pc->io_pend.head; io; io = io->link.next, n++)
    if (!io->on_pending || !io->pce || io->pce->io != io) fail("pending record", io->pce);
  // At rest a record is either free or pending, for example 5 + 3 = 8. One taken by pcache_get_io
  // but not yet pended is on neither list.
  if (n != pc->pend_cnt || pc->aio_free_cnt + pc->pend_cnt != pc->aio_cnt)
    fail("I/O record counts", nullptr);
  ost_mutex_unlock(&pc->io_lock);
  return bad;
}
