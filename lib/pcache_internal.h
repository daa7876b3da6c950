// pcache_internal: the page cache's own helpers, shared by its files
// (pcache.cc, pcache_page.cc, pcache_write.cc, pcache_diag.cc); not for
// other callers.  The locking rules are those of pcache.cc's opening.
#pragma once

#include <stdint.h>

#include "lib/file_io_assert.h"
#include "lib/pcache.h"
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"

// Relaxed order is enough because the counters guard no other data; c is the bare field name in
// perf.
#define PSTAT(pc, c) __atomic_fetch_add(&(pc)->perf.c, 1, __ATOMIC_RELAXED)

namespace pcache_detail {

// The member pointer m picks the link to use, so one entry can sit on several lists at once. The
// caller holds the lock that guards the list, and e must not be on it already.
template <class T>
void l_append(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  (e->*m).next = nullptr;
  (e->*m).prev = l.tail;
  if (l.tail)
    (l.tail->*m).next = e;
  else
    l.head = e;
  l.tail = e;
}

template <class T>
void l_prepend(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  (e->*m).prev = nullptr;
  (e->*m).next = l.head;
  if (l.head)
    (l.head->*m).prev = e;
  else
    l.tail = e;
  l.head = e;
}

// The entry must be on l: one with null links would be taken for the sole element, and head and
// tail would both be cleared.
template <class T>
void l_unlink(pcache_list<T> &l, T *e, pcache_link<T> T::*m) {
  if ((e->*m).prev)
    ((e->*m).prev->*m).next = (e->*m).next;
  else
    l.head = (e->*m).next;
  if ((e->*m).next)
    ((e->*m).next->*m).prev = (e->*m).prev;
  else
    l.tail = (e->*m).prev;
  (e->*m).next = (e->*m).prev = nullptr;
}

// A thread holding the main lock must drop it before locking a page, as grab_free_head does; the
// opposite order can deadlock.
inline void plock(pcache_entry_t *e) { ost_mutex_lock(&e->lock); }
inline void punlock(pcache_entry_t *e) { ost_mutex_unlock(&e->lock); }
inline void mlock(pcache_t *pc) { ost_mutex_lock(&pc->lock); }
inline void munlock(pcache_t *pc) { ost_mutex_unlock(&pc->lock); }

// The file's page list lives in file_io_t as two bare pointers.
inline pcache_list<pcache_entry_t> *file_list(file_io_t *f) {
  // Checks only the size of the list type; the cast also needs the tail pointer to follow pg_head
  // directly in file_io_t.
  static_assert(sizeof(pcache_list<pcache_entry_t>) == 2 * sizeof(void *), "layout");
  return reinterpret_cast<pcache_list<pcache_entry_t> *>(&f->pg_head);
}

inline uint32_t bucket_of(const pcache_t *pc, uint64_t ino, int64_t off) {
  // The division gives all offsets within one aligned page the same bucket: with 4096-byte pages,
  // 8192 and 10000 both yield 2 + 1 = 3. The mask then keeps ids in 0..16383.
  uint32_t id = ((uint32_t)(ino * 256) ^ (uint32_t)(off / (int64_t)pc->pg_sz + 1)) * pc->hash_mult;
  id &= 0x3FFF;
  FIO_ASSERT(id < (1024 * 16));
  return id;
}

inline bool matches(const pcache_t *pc, const pcache_entry_t *e, const file_io_t *f, int64_t off,
                    int key, int flags) {
  if (!IS_PAGE_ACTIVE(e) || e->f != f || e->f_ino != f->ino || e->f_open_no != f->open_no ||
      e->key != key || off < e->off)
    return false;
  // Last offset the page answers for. At off 8192 with usz 100 that is 8291, or 12287 with
  // PCACHE_WHOLE_PAGE and 4096-byte pages; an empty page matches only its own start.
  int64_t end;
  if (flags & PCACHE_WHOLE_PAGE)
    end = e->off + pc->pg_sz - 1;
  else
    end = e->usz ? e->off + e->usz - 1 : e->off;
  return off <= end;
}

// ---- pages, lists, I/O records and transfers (pcache_page.cc) ----

void pcache_insert_freepg(pcache_t *pc, pcache_entry_t *e, bool at_head);
void remove_free_mlocked(pcache_t *pc, pcache_entry_t *e);
void pcache_remove_freepg(pcache_t *pc, pcache_entry_t *e);
void pcache_insert_activepg(pcache_t *pc, pcache_entry_t *e, file_io_t *f, int64_t off, int key);
void pcache_remove_activepg(pcache_t *pc, pcache_entry_t *e);
pcache_io_t *pcache_get_io(pcache_t *pc, pcache_entry_t *e);
void pcache_put_io(pcache_t *pc, pcache_io_t *io);
void pcache_pend_aio(pcache_t *pc, pcache_io_t *io, pcache_entry_t *e);
void pcache_unpend_aio(pcache_t *pc, pcache_io_t *io, pcache_entry_t *e);
void io_ok(pcache_t *pc, pcache_entry_t *e, int op, uint32_t n);
void io_failed(pcache_t *pc, pcache_entry_t *e, int op, int err);
// Needs a busy page. Returns 0 for a transfer left pending, the byte count for one already
// finished, or a negative error after io_failed has run.
int pcache_iosubmit(pcache_t *pc, pcache_entry_t *e, int type, uint32_t sz);
int put_locked(pcache_t *pc, pcache_entry_t *e, int flags);
int owner_put_locked(pcache_t *pc, pcache_entry_t *e, int flags);
bool in_block(const pcache_t *pc, const pcache_entry_t *e);
pcache_entry_t *pcache_new_entry(pcache_t *pc);
pcache_entry_t *grab_free_head(pcache_t *pc);
// Also releases the page lock, while the main lock stays held.
void back_to_tail_mlocked(pcache_t *pc, pcache_entry_t *e);
pcache_entry_t *pcache_find_freepg(pcache_t *pc, int grow);
pcache_entry_t *find_locked(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags);
void page_line(const char *label, const pcache_entry_t *e);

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
      // Each wait counts the write that was under way. If the retry finds the page busy again,
      // that count is taken back, so only the last wait stays; a successful rewrite adds one more
      // below.
      while (rc == 2 && sync) {  // under way already: wait, then write again if still dirty
        pcache_iodone(pc, e);
        written++;
        rc = selected(e) ? put_locked(pc, e, flags) : 0;
        if (rc == 2) written--;
      }
      // Later pages are still written after a failure; only the first error is kept for the return
      // value.
      if (rc < 0 && first_err == 0) first_err = rc;
      if (rc == 1) written++;
      if (sync) {
        if (IS_PAGE_BUSY(e)) pcache_iodone(pc, e);  // never hand a busy page on
        // The callback runs with the page lock held.
        if (cb && selected(e)) cb(pc, e);
      }
    }
    // The next pointer is read under the main lock because pcache_new_entry may be appending
    // behind e.
    mlock(pc);
    pcache_entry_t *next = e->all_link.next;
    munlock(pc);
    punlock(e);
    e = next;
  }
  __atomic_fetch_add(&pc->perf.flush_cnt, (uint64_t)written, __ATOMIC_RELAXED);
  return first_err < 0 ? first_err : written;
}

// sz adds up the used bytes, not whole pages; bad is left for the caller to fill.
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

}  // namespace pcache_detail
