// Huge-page memory from the system's huge pages (mem_huge_page_posix.cc and
// its Windows form), with a limit and an aligned-memory fallback.
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/mem_huge_page_sys.h"

#include <cinttypes>
#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/fork_guard.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

namespace {

// Allocates blocks from huge-page segments and keeps a table from address to requested size, which
// is how a later free or size query tells a huge block from an aligned fallback block. allocate
// checks the limit, take_segment attaches and remembers the segment, and a fallback block is
// counted but never entered in the table. The mutex guards the table, the counters and the limit,
// and is dropped while a segment is attached or fallback memory is allocated. Init must come
// before the other calls, and finalise reports what is still in the table.
struct huge_state {
  mutex_t mutex;
  hash_table_t *blocks;  // address -> size asked for
  uint64_t limit;
  bool limit_reached;
  uint64_t held;
  uint64_t requested;
};

huge_state *g_state = nullptr;

enum fallback_mode { NO_FALLBACK, FALLBACK_RECLAIM, FALLBACK_ONCE };

// Asserts and returns null outside the init to finalise span, so the callers test the result
// before touching the mutex.
huge_state *state() {
  if (g_state == nullptr) RS_FAIL("Not initialised.");
  return g_state;
}

uint64_t key_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Huge pages for s bytes, or null; the mutex is held on entry and exit.
void *take_segment(huge_state *st, uint64_t s, bool unique) {
  uint64_t r = mem_huge_page_round(s);
  // Read while the mutex is still held, since other threads may change the total once it is
  // released.
  const unsigned long held = static_cast<unsigned long>(st->held);
  rs_mutex_unlock(&st->mutex);
  void *p = mem_huge_page_sys_attach(r, held);
  rs_mutex_lock(&st->mutex);
  if (p == nullptr) return nullptr;
  uint64_t key = key_of(p);
  bool remembered;
  if (unique) {
    bool existed = false;
    // This form refuses to enlarge the table, so the insert can fail for lack of room as well as
    // for a duplicate. Only the duplicate asserts.
    remembered = hash_table_insert_no_grow(st->blocks, &key, &s, &existed) && !existed;
    RS_ASSERT(!existed, "Already remembered!");
  } else {
    remembered = hash_table_insert_if_absent(st->blocks, &key, &s);
    RS_ASSERT(remembered, "Already remembered!");
  }
  // A segment missing from the table could not be recognised by free later, so it is detached
  // again and the caller gets null. The counters have not been touched yet.
  if (!remembered) {
    int ignored;
    mem_huge_page_sys_detach(p, &ignored);
    return nullptr;
  }
  // held counts whole pages and requested the caller's bytes: a request for 3000000 adds 4194304
  // to the first and 3000000 to the second.
  st->held += r;
  st->requested += s;
  return p;
}

void *allocate(uint64_t s, fallback_mode fallback, bool unique) {
  huge_state *st = state();
  if (st == nullptr) return nullptr;
  if (s == 0) {
    RS_FAIL("Can't allocate 0 bytes.");
    return nullptr;
  }
  rs_mutex_lock(&st->mutex);
  uint64_t r = mem_huge_page_round(s);
  void *p = nullptr;
  // The limit is compared with the rounded size. With a limit of 4194304 and 2097152 held, a
  // request for 2097153 rounds to 4194304 and is refused.
  if (st->limit == MEM_NO_LIMIT || st->held + r <= st->limit) {
    p = take_segment(st, s, unique);
  } else if (!st->limit_reached) {
    // The message is logged once, then stays quiet until mem_huge_page_set_limit clears the flag.
    st->limit_reached = true;
    low_log_printf(3, low_log_identifier(),
                   "Huge page memory limit reached. Perhaps more huge pages are needed? Current "
                   "allocation: %" PRIu64 "B, requested allocation: %" PRIu64 "B.",
                   static_cast<uint64_t>(st->held), static_cast<uint64_t>(r));
  }
  if (p == nullptr && fallback != NO_FALLBACK) {
    // Released because the aligned allocation can run the reclaim handler, which must not find
    // this mutex held by its own thread if it frees huge-page memory.
    rs_mutex_unlock(&st->mutex);
    p = fallback == FALLBACK_RECLAIM ? mem_aligned_alloc(s, MEM_HUGE_PAGE_FALLBACK_ALIGNMENT)
                                     : mem_aligned_alloc_try(s, MEM_HUGE_PAGE_FALLBACK_ALIGNMENT);
    rs_mutex_lock(&st->mutex);
    // Only requested grows here. held and the limit concern huge pages alone.
    if (p != nullptr) st->requested += s;
  }
  rs_mutex_unlock(&st->mutex);
  return p;
}

// The remembered size of a huge block, or 0 for any other block.
uint64_t huge_size_locked(huge_state *st, const void *p) {
  // Huge-page segments start on a 2 MiB boundary, so other addresses are ruled out without a
  // lookup. A fallback block may sit on such a boundary by chance, so the table decides the rest.
  // Returning 0 for "not huge" is unambiguous because allocate refuses size 0.
  if (key_of(p) % MEM_HUGE_PAGE_SIZE != 0) return 0;
  uint64_t key = key_of(p);
  void *value = hash_table_find(st->blocks, &key);
  if (value == nullptr) return 0;
  uint64_t s;
  memcpy(&s, value, sizeof s);
  return s;
}

// Allocates, copies and then frees, so a failure leaves *p and its contents untouched. Both blocks
// count against the limit meanwhile: going from one page to two needs room for three. The mutex
// must not be held by the caller, since the functions used here take it themselves.
bool reallocate(void **p, uint64_t size) {
  void *fresh = allocate(size, NO_FALLBACK, false);
  if (fresh == nullptr) return false;
  if (*p != nullptr) {
    uint64_t old = mem_huge_page_size(*p);
    memcpy(fresh, *p, old < size ? old : size);
    mem_huge_page_free(*p);
  }
  *p = fresh;
  return true;
}

}  // namespace

bool mem_huge_page_init(void) {
  if (g_state != nullptr) return true;
  huge_state *st = static_cast<huge_state *>(mem_calloc(sizeof(huge_state)));
  if (!rs_mutex_init(&st->mutex, "mem_huge_page", MUTEX_LEVEL_PACKAGE)) {
    mem_free(st);
    return false;
  }
  st->blocks = hash_table_new(128, sizeof(uint64_t), sizeof(uint64_t));
  // The state comes zeroed, and a limit of 0 would refuse huge pages altogether, so "no limit" has
  // to be set explicitly.
  st->limit = MEM_NO_LIMIT;
  fork_guard_add(&st->mutex);
  // Published last, so that state() does not hand out a half-built structure.
  g_state = st;
  return true;
}

void mem_huge_page_finalise(void) {
  huge_state *st = state();
  if (st == nullptr) return;
  uint64_t position = 0;
  void *value = nullptr;
  hash_table_iter_init(st->blocks, &position);
  // The walk only logs the leftover entries; it does not detach their segments.
  while (const void *key = hash_table_iter_next(st->blocks, &position, &value)) {
    uint64_t address, size;
    memcpy(&address, key, sizeof address);
    memcpy(&size, value, sizeof size);
    low_log_printf(6, startup_params_second_identifier(),
                   "A HUGE PAGE LEAK HAS OCCURRED\n=============================\n"
                   "mb_hp_leak_dump: %p length %" PRIu64 "\n",
                   reinterpret_cast<void *>(address), static_cast<uint64_t>(size));
  }
  hash_table_free(st->blocks);
  fork_guard_remove(&st->mutex);
  rs_mutex_finalise(&st->mutex);
  mem_free(st);
  g_state = nullptr;
}

bool mem_huge_page_is_initialised(void) { return g_state != nullptr; }

void *mem_huge_page_alloc(uint64_t size) {
  void *p = allocate(size, NO_FALLBACK, false);
  // Size 0 and a missing init have already asserted inside allocate, so they are not reported
  // twice.
  if (p == nullptr && size != 0 && g_state != nullptr)
    RS_FAIL("Can't allocate huge page memory of size %" PRIu64 ".", static_cast<uint64_t>(size));
  return p;
}
void *mem_huge_page_alloc_try(uint64_t size) { return allocate(size, NO_FALLBACK, false); }
void *mem_huge_page_alloc_unique(uint64_t size) { return allocate(size, NO_FALLBACK, true); }
void *mem_huge_page_alloc_or_aligned(uint64_t size) { return allocate(size, FALLBACK_RECLAIM, false); }
void *mem_huge_page_alloc_or_aligned_try(uint64_t size) {
  return allocate(size, FALLBACK_ONCE, false);
}

void mem_huge_page_realloc(void **p, uint64_t size) {
  if (!reallocate(p, size)) RS_FAIL("Can't re-allocate memory.");
}
bool mem_huge_page_realloc_try(void **p, uint64_t size) { return reallocate(p, size); }

void mem_huge_page_free(void *p) {
  huge_state *st = state();
  if (st == nullptr || p == nullptr) return;
  rs_mutex_lock(&st->mutex);
  uint64_t s = huge_size_locked(st, p);
  if (s == 0) {
    // The size sits in the block's prefix, so it is read before the block is freed.
    st->requested -= mem_aligned_size(p);
    rs_mutex_unlock(&st->mutex);
    mem_aligned_free(p);
    return;
  }
  st->requested -= s;
  // Detached with the mutex held on purpose. Once the address is free, the kernel may give it to
  // another thread's attach, and that thread then has to wait here until the old table entry is
  // deleted before it can insert its own.
  mem_huge_page_sys_detach(p, nullptr);
  uint64_t key = key_of(p);
  if (!hash_table_delete(st->blocks, &key)) RS_FAIL("Not remembered!");
  st->held -= mem_huge_page_round(s);
  rs_mutex_unlock(&st->mutex);
}

uint64_t mem_huge_page_size(const void *p) {
  huge_state *st = state();
  if (st == nullptr) return 0;
  rs_mutex_guard guard(&st->mutex);
  uint64_t s = huge_size_locked(st, p);
  return s != 0 ? s : mem_aligned_size(p);
}

bool mem_huge_page_is_huge(const void *p) {
  huge_state *st = state();
  if (st == nullptr) return false;
  rs_mutex_guard guard(&st->mutex);
  return huge_size_locked(st, p) != 0;
}

uint64_t mem_huge_page_allocated(void) {
  huge_state *st = state();
  if (st == nullptr) return 0;
  rs_mutex_guard guard(&st->mutex);
  return st->held;
}

uint64_t mem_huge_page_requested(void) {
  huge_state *st = state();
  if (st == nullptr) return 0;
  rs_mutex_guard guard(&st->mutex);
  return st->requested;
}

error_stack_t *mem_huge_page_set_limit(uint64_t bytes) {
  huge_state *st = state();
  if (st == nullptr) return nullptr;
  rs_mutex_guard guard(&st->mutex);
  // A limit equal to the bytes held is accepted; it keeps the present blocks and refuses further
  // huge pages.
  if (bytes < st->held) return es_new(ES_CODE_GENERIC, "Huge page memory limit too low.");
  st->limit = bytes;
  st->limit_reached = false;
  return nullptr;
}

uint64_t mem_huge_page_round(uint64_t size) {
  // Rounds up to whole pages: 1 and 2097152 both give 2097152, 2097153 gives 4194304.
  return (size + MEM_HUGE_PAGE_SIZE - 1) / MEM_HUGE_PAGE_SIZE * MEM_HUGE_PAGE_SIZE;
}
