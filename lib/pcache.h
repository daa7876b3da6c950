// Page cache: fixed-size pages of local files (file_io_t) kept in memory.
//
// Pages are found by (file, offset, key) through 16384 hash chains, filled
// from the file and written back by POSIX asynchronous I/O (or in the calling
// thread under PCACHE_SYNC), kept on a dirty list until written and recycled
// through a free list in least-recently-released order.  There is no
// completion thread: whichever caller waits for a page or an I/O record
// completes everybody's transfers.
//
// Callers may rely on:
// - a page handed out "locked" has its mutex held; the caller unlocks it.
//   state, refs, usz and the buffer may be used only under that lock;
// - one (file, offset, key) is never bound to two pages;
// - a page whose I/O failed has PCACHE_IOERR, its I/O result and the file's
//   error field set; a failed write-back is also kept in the file until it is
//   reported to the owner: by the next pcache_put_page or pcache_page_flush of
//   a page of that file, by pcache_flush_file, or at the latest by
//   file_io_close.  A write failure is never lost;
// - bytes of a page beyond what was read or written are zero, never left over
//   from another file (a page loaded with PCACHE_NOLOAD holds whatever the
//   caller puts in all of it);
// - pcache_flush* with PCACHE_SYNC return only when every visited page is
//   written and idle.
// Lock order: add lock -> page lock -> main lock, page lock -> I/O lock.
// Callers hold no page lock when they call an operation that finds or takes
// pages.
#ifndef ORVIK_LIB_PCACHE_H
#define ORVIK_LIB_PCACHE_H

#include <aio.h>
#include <stdint.h>

#include <atomic>

#include "lib/file_io.h"
#include "lib/lib_err.h"

#define PCACHE_BUCKETS (1024 * 16)

// Page state bits.
#define PCACHE_VALID     0x0001
#define PCACHE_FREE      0x0002
#define PCACHE_ACTIVE    0x0004
#define PCACHE_DIRTY     0x0008
#define PCACHE_ANON      0x0010
#define PCACHE_PENDING   0x0020
#define PCACHE_COLLECTED 0x0040
#define PCACHE_BUSY      0x0080
#define PCACHE_RA        0x0100
#define PCACHE_REDIRTY   0x0200  // dirtied again while its write was in flight
#define PCACHE_IOERR     0x0800

#define IS_PAGE_FREE(p)    (((p)->state & PCACHE_FREE) != 0)
#define IS_PAGE_ACTIVE(p)  (((p)->state & PCACHE_ACTIVE) != 0)
#define IS_PAGE_DIRTY(p)   (((p)->state & PCACHE_DIRTY) != 0)
#define IS_PAGE_PENDING(p) (((p)->state & PCACHE_PENDING) != 0)
#define IS_PAGE_BUSY(p)    (((p)->state & PCACHE_BUSY) != 0)

// Operation flags.
#define PCACHE_LOAD_ANON  0x0001
#define PCACHE_WHOLE_PAGE 0x0002
// A page added by a load is not read: the caller overwrites all pg_sz bytes
// of it before unlocking it (usz is 0 until then).
#define PCACHE_NOLOAD     0x0004
#define PCACHE_SYNC       0x1000

// Result of a completion sweep whose aio_suspend failed (no name; retry).
#define PCACHE_ERR_SUSPEND (-604)

struct pcache;
struct pcache_entry;

template <class T>
struct pcache_link {
  T *next;
  T *prev;
};

template <class T>
struct pcache_list {
  T *head;
  T *tail;
};

typedef struct pcache_io {
  struct aiocb64 cb;
  struct pcache_entry *pce;
  pcache_link<struct pcache_io> link;
  int32_t on_pending;  // on the pending list (I/O lock)
  int32_t type;        // FILE_IO_READ or FILE_IO_WRITE of the request
} pcache_io_t;

typedef struct pcache_entry {
  pcache_io_t *io;       // record of the I/O in flight, else null
  ost_mutex_t lock;
  file_io_t *f;
  int32_t f_open_no;
  uint64_t f_ino;
  uint16_t state;
  uint16_t key;
  int32_t io_err;        // 0, or the negative result of the last failed I/O
  int32_t refs;
  uint32_t usz;          // valid bytes, at most pg_sz
  int64_t off;
  void *dirty_tag;
  unsigned char digest[16];  // the data mover's; never touched by the cache
  struct pcache *pc;
  int32_t bucket;        // hash chain while active
  pcache_link<struct pcache_entry> all_link, hash_link, free_link, file_link, dirty_link;
  unsigned char *buf;
} pcache_entry_t;

// Performance counters, in the order pcache_dump_perf prints them.
typedef struct pcache_perf {
  uint64_t reads, async_reads, writes, async_writes, ra_cnt, squashed_ra, page_lookups,
      page_founds, failed_finds, page_verifys, failed_verifys, ra_hits, ra_misses,
      cache_io_waits, aio_waits, iolist_done, cleans, flushes, flush_cnt, pages_flushed,
      free_waits, hash_scans, depleted_frees, free_pinned, free_iostarts, free_iodones;
} pcache_perf_t;

typedef void (*pcache_free_cb_t)(void *arg);
typedef int (*pcache_flush_cb_t)(struct pcache *pc, pcache_entry_t *pce);

struct pcache_free_callback {
  pcache_free_cb_t cb;
  void *arg;
  struct pcache_free_callback *next;
};

typedef struct pcache {
  ost_mutex_t lock;         // main lock: counts and all lists but the I/O lists
  ost_mutex_t add_lock;     // find-or-add, new page, rename
  ost_mutex_t io_lock;      // I/O record free list and pending list
  ost_cond_t free_cond;     // with the main lock: a page went onto the free list
  pcache_io_t *ios;
  uint32_t hash_mult;
  uint32_t pg_sz;
  int32_t free_cb_cnt;
  int32_t aio_cnt;
  int32_t aio_free_cnt;
  int32_t pend_cnt;
  int32_t page_cnt;
  std::atomic<int32_t> free_cnt;  // may be read without a lock
  int32_t active_cnt;
  int32_t dirty_cnt;
  uint64_t free_gen;  // insertions into the free list (main lock)
  struct pcache_free_callback *free_cbs;
  pcache_list<pcache_io_t> io_free, io_pend;
  pcache_list<pcache_entry_t> all, free_list, dirty;
  pcache_list<pcache_entry_t> chains[PCACHE_BUCKETS];
  int32_t chain_len[PCACHE_BUCKETS];
  unsigned char *area;
  // Without a caller's area: the first block_pages pages' buffers, in one
  // block of the cache's own.
  unsigned char *block;
  int32_t block_pages;
  pcache_perf_t perf;  // counters, updated atomically
} pcache_t;

// Page count of a data-mover session's cache: dflt, unless the environment
// variable "DMC_PAGE_CNT" is set and reads wholly as a decimal number; then
// that number (as a signed 32-bit value), at least 4 and at most 4096.  An
// empty value reads as 0 and so gives 4.
int pcache_page_cnt(int dflt);

pcache_t *pcache_init(unsigned char *area, uint32_t pg_sz, int pg_cnt, int aio_cnt, int *err);
int pcache_cleanup(pcache_t *pc, int flush);

pcache_entry_t *pcache_get_page(pcache_t *pc, file_io_t *f, int64_t off, uint32_t usz, int flags);
pcache_entry_t *pcache_get_page_ra(pcache_t *pc, file_io_t *f, int64_t off, int ra_cnt, int flags);
pcache_entry_t *pcache_lookup_page(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags);
pcache_entry_t *pcache_find_page(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags);
pcache_entry_t *pcache_find_addpg(pcache_t *pc, file_io_t *f, int64_t off, int key, int *added,
                                  int flags);
pcache_entry_t *pcache_load_page(pcache_t *pc, file_io_t *f, int64_t off, uint32_t sz, int flags);
pcache_entry_t *pcache_new_page(pcache_t *pc, file_io_t *f, int64_t off, int key);
// The caller holds no lock on pce; it is unlocked again on return.  Gives
// PCACHE_ERR_PGSTATE when another page holds the new identity already.
int pcache_rename_pg(pcache_t *pc, pcache_entry_t *pce, file_io_t *f, int64_t off, int key);

int pcache_freepg(pcache_t *pc, pcache_entry_t *pce);  // page locked
int pcache_relpg(pcache_t *pc, pcache_entry_t *pce);   // takes the lock
int pcache_dirty(pcache_t *pc, pcache_entry_t *pce, void *tag);  // page locked
int pcache_undirty(pcache_t *pc, pcache_entry_t *pce);           // page locked
int pcache_dirty_l(pcache_t *pc, pcache_entry_t *pce, void *tag);
int pcache_undirty_l(pcache_t *pc, pcache_entry_t *pce);

// Writes a dirty page; the caller holds no lock on it.  1 started/written,
// 2 busy already, 0 nothing to write, negative: the write failed or an
// earlier write-back of this page's file failed (the page then stays dirty).
int pcache_put_page(pcache_t *pc, pcache_entry_t *pce, int flags);
int pcache_page_flush(pcache_t *pc, file_io_t *f, int64_t off, int key, int flags);
// Flushes: every visited page is tried even after a failure; the first
// failure (for pcache_flush_file also an earlier unreported write-back
// failure of the file) is returned, else the number of pages written.
int pcache_flush(pcache_t *pc, pcache_flush_cb_t cb, int flags);
int pcache_flush_file(pcache_t *pc, file_io_t *f, pcache_flush_cb_t cb, int flags);
int pcache_flush_dirty(pcache_t *pc, int flags);
// Flush callback: unbinds an active page from its file (written first when
// still dirty, waited for when busy).  PCACHE_ERR_PGSTATE if not active.
int pcache_free(pcache_t *pc, pcache_entry_t *pce);

int pcache_iodone(pcache_t *pc, pcache_entry_t *pce);  // page locked
int pcache_iolist_done(pcache_t *pc, int max);
int pcache_add_free_callback(pcache_t *pc, void *arg, pcache_free_cb_t cb);
pcache_entry_t *pcache_take_freepg(pcache_t *pc);
pcache_entry_t *pcache_wait_page(pcache_t *pc, pcache_entry_t *pce, int open_no);

// The caller holds the page lock for these.
int pcache_set_state(pcache_t *pc, pcache_entry_t *pce, int bits, int cnt);
int pcache_clear_state(pcache_t *pc, pcache_entry_t *pce, int bits, int cnt);
int pcache_add_refs(pcache_t *pc, pcache_entry_t *pce, int cnt);
int pcache_sub_refs(pcache_t *pc, pcache_entry_t *pce, int cnt);
void pcache_set_anon(pcache_t *pc, pcache_entry_t *pce);
void pcache_clear_anon(pcache_t *pc, pcache_entry_t *pce);
void pcache_set_anon_l(pcache_t *pc, pcache_entry_t *pce);
void pcache_clear_anon_l(pcache_t *pc, pcache_entry_t *pce);

// Diagnostics (INFO lines); each walk returns the number of pages walked.
void pcache_checkpg(pcache_t *pc, pcache_entry_t *pce);
int pcache_dump_f(pcache_t *pc, file_io_t *f);
int pcache_dump_all(pcache_t *pc, int quiet);
int pcache_dump_active(pcache_t *pc, int quiet);
int pcache_dump_free(pcache_t *pc, int quiet);
int pcache_dump_dirty(pcache_t *pc, int quiet);
void pcache_dump_perf(pcache_t *pc, const char *title);
void pcache_log_page(pcache_t *pc, pcache_entry_t *pce, const char *label);
// Snapshot of the counters.
void pcache_get_perf(pcache_t *pc, pcache_perf_t *out);

// Debug check of every list, count and state bit against each other; for a
// quiet cache (no caller inside, no I/O in flight).  Logs each violation as a
// WARNING and returns their number (0: all invariants hold).
int pcache_check_lists(pcache_t *pc);

#endif
