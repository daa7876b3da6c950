// The index cache (see bp_index_cache.h).
#include "vuridodid/lib/engine/index/bp_index_cache.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/index/bp_cycle_writer.h"

namespace {

const uint32_t kFreed1 = 0x270EDFCDu, kFreed2 = 0x1D7BFB68u;
const uint32_t kPoolLevel = 12, kCacheLevel = 40;
const uint32_t kModes = BP_CYCLE_MODE_COUNT;
const uint64_t kEntryBytes = 56;
const uint32_t kLockTries = 4;
const auto kBusyBudget = std::chrono::milliseconds(2);  // per pass, for all held cycles

void sleep_for(void *, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What the Hybrid cycles' copies of their blocks may take in all: a merge
// of a full write cache then copies the cycle instead of reading it, which
// on a busy disk took 25 ms each time.
const uint64_t kKeptCopyBytes = uint64_t{64} << 20;

bool in_memory(uint32_t mode) { return mode == BP_CYCLE_MODE_MEMORY || mode == BP_CYCLE_MODE_COMPACT; }

// The cycles as lock requests read them, without the cache mutex: a table
// is never changed in place once published, only its free slots filled, and
// a grown one replaces it while the old stays until destroy (readers may
// still be in it).
struct lookup_table {
  explicit lookup_table(size_t n) : capacity(n), slots(new std::atomic<bp_cycle_cache_t *>[n]) {
    for (size_t i = 0; i < n; i++) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t capacity;
  std::unique_ptr<std::atomic<bp_cycle_cache_t *>[]> slots;
};

// A cycle's mutex alone on its cache line: neighbouring cycles' mutexes
// packed together bounced their lines between the threads holding them.
struct alignas(64) cycle_mutex {
  mutex_t m;
};

}  // namespace

struct bp_index_cache_t {
  uint32_t magic1;
  mutex_t *mutex;
  mutex_t *roll_mutex;  // one roll-over at a time
  cycle_mutex *pool;  // pool_size of them; cycle k takes k mod pool_size
  uint32_t pool_size;
  bp_cycle_env_t env;
  bp_cycle_keep_t keep;
  bp_cycle_writer_t *writer;
  bp_cycle_t *scratch;
  uint32_t new_mode, sweep_mode, sweep_position;
  bool pending_memory_to_hybrid, pending_hybrid_to_disk;
  uint32_t reason;  // the memory service's status when the roll-over began
  std::vector<bp_cycle_cache_t *> cycles;
  std::vector<std::unique_ptr<lookup_table>> tables;  // the last is the current one
  std::atomic<lookup_table *> table{nullptr};
  std::atomic<uint32_t> published{0};
  std::atomic<bool> any_pending{false};  // a roll-over message waits to be posted
  std::atomic<bool> sweeping{false};     // a roll-over pass holds the cache mutex
  int32_t counts[kModes];
  bool statistics_valid;
  uint64_t words[BP_MEMORY_REPORT_WORDS];
  bp_index_cache_sleep_t sleep;
  uint32_t magic2;
};

namespace {

mutex_t *cycle_mutex_of(bp_index_cache_t *c, uint32_t k) { return &c->pool[k % c->pool_size].m; }

// With the cache mutex held; the log is written without it.
void post_messages(bp_index_cache_t *c) {
  if (!c->pending_memory_to_hybrid && !c->pending_hybrid_to_disk) return;
  bool memory = c->pending_memory_to_hybrid, disk = c->pending_hybrid_to_disk;
  if (memory) {
    c->pending_memory_to_hybrid = false;
    c->pending_hybrid_to_disk = false;
  } else {
    c->pending_hybrid_to_disk = false;
  }
  c->any_pending.store(false, std::memory_order_release);
  rs_mutex_unlock(c->mutex);
  uint32_t reason = c->reason;
  if (memory) bp_index_log_roll_over(c->env.log, "memory", "hybrid", reason);
  if (disk) bp_index_log_roll_over(c->env.log, "hybrid", "disk", reason);
  rs_mutex_lock(c->mutex);
}

// Without the cache mutex.
bp_cycle_cache_t *entry_of(bp_index_cache_t *c, uint32_t k) {
  RS_ASSERT(k < c->published.load(std::memory_order_acquire), "Cycle number too high.");
  return c->table.load(std::memory_order_acquire)->slots[k].load(std::memory_order_acquire);
}

// The cache mutex is taken only when a message waits or a roll-over pass
// is on: a pass then goes first, as new lock requests wait for it.
bool wants_mutex(const bp_index_cache_t *c) {
  return c->any_pending.load(std::memory_order_acquire) || c->sweeping.load(std::memory_order_acquire);
}

// With the cache mutex held: cycle k becomes visible to lock requests.
void publish(bp_index_cache_t *c, uint32_t k, bp_cycle_cache_t *e) {
  lookup_table *t = c->table.load(std::memory_order_relaxed);
  if (t == nullptr || k >= t->capacity) {
    auto grown = std::make_unique<lookup_table>(std::max<size_t>(1024, t == nullptr ? 0 : 2 * t->capacity));
    for (uint32_t i = 0; i < k; i++) grown->slots[i].store(c->cycles[i], std::memory_order_relaxed);
    t = grown.get();
    c->tables.push_back(std::move(grown));
  }
  t->slots[k].store(e, std::memory_order_release);
  c->table.store(t, std::memory_order_release);
  c->published.store(k + 1, std::memory_order_release);
}

int32_t candidates(const bp_index_cache_t *c) {
  RS_ASSERT(c->sweep_mode < kModes, "Unknown cache mode.");
  if (c->sweep_mode == BP_CYCLE_MODE_MEMORY || c->sweep_mode == BP_CYCLE_MODE_COMPACT) return c->counts[c->sweep_mode];
  return c->counts[BP_CYCLE_MODE_HYBRID] + c->counts[BP_CYCLE_MODE_MEMORY] + c->counts[BP_CYCLE_MODE_COMPACT];
}

bool matches(uint32_t sweep, uint32_t mode) {
  if (sweep == BP_CYCLE_MODE_MEMORY || sweep == BP_CYCLE_MODE_COMPACT) return mode == sweep;
  if (sweep == BP_CYCLE_MODE_HYBRID) return mode == BP_CYCLE_MODE_HYBRID || in_memory(mode);
  return false;
}

// The cycle's pool mutex and the cache mutex are held.
void roll(bp_index_cache_t *c, bp_cycle_cache_t *e) {
  uint32_t old = bp_cycle_cache_get_mode(e);
  RS_ASSERT(old != BP_CYCLE_MODE_DISK && old != BP_CYCLE_MODE_EXTENDED, "Can't rollover cycle.");
  RS_ASSERT(old < kModes, "Unknown index cache mode.");
  bp_cycle_reset(c->scratch, c->env.settings, bp_cycle_cache_get_number(e), 0, 0);
  // The cycle keeps on disk what its mode allows; a failed write-back is
  // not worth stopping the reclaim for.
  es_free(bp_cycle_cache_flush_into(&c->env, e, c->scratch));
  bp_cycle_cache_set_mode(&c->env, e, c->new_mode);
  c->counts[old]--;
  c->counts[c->new_mode]++;
  c->statistics_valid = false;
}

// New lock requests wait while a pass runs, so a cycle held now comes back
// soon: it is tried until the pass's deadline (never waited for) before it
// counts as busy.
bool try_cycle(bp_index_cache_t *c, uint32_t k, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (rs_mutex_trylock(cycle_mutex_of(c, k))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// Up to IndexSweepCount_ passes until one cycle rolled. The cache mutex
// is held, except across the pauses between passes.
bool sweep_once(bp_index_cache_t *c) {
  auto passes = static_cast<uint32_t>(bp_settings_get(c->env.settings, BP_SETTING_INDEX_SWEEP_COUNT));
  auto delay = static_cast<uint32_t>(bp_settings_get(c->env.settings, BP_SETTING_INDEX_SWEEP_DELAY));
  bool rolled = false;
  for (uint32_t pass = 0; !rolled && pass < passes && candidates(c) > 0; pass++) {
    c->sweeping.store(true, std::memory_order_release);
    auto deadline = std::chrono::steady_clock::now() + kBusyBudget;
    bool busy = false;
    auto n = static_cast<uint32_t>(c->cycles.size());
    for (uint32_t k = c->sweep_position; k < n && !rolled; k++) {
      if (!try_cycle(c, k, deadline)) {
        busy = true;
        continue;
      }
      bp_cycle_cache_t *e = c->cycles[k];
      if (matches(c->sweep_mode, bp_cycle_cache_get_mode(e))) {
        roll(c, e);
        rolled = true;
      }
      rs_mutex_unlock(cycle_mutex_of(c, k));
      if (!busy) c->sweep_position = k + 1;
    }
    c->sweeping.store(false, std::memory_order_release);
    if (!rolled) {
      c->sweep_position = 0;
      rs_mutex_unlock(c->mutex);
      c->sleep.sleep_ms(c->sleep.context, delay);
      rs_mutex_lock(c->mutex);
    }
  }
  return rolled;
}

}  // namespace

uint32_t bp_index_memory_status(void) {
  return mem_root_bank() == nullptr ? MEM_STATUS_OK : mem_root_bank()->status.load();
}

void bp_index_log_roll_over(log_t *log, const char *from, const char *to, uint32_t status) {
  const char *head = "Running low on memory. Rolling index cache mode from %s to %s mode.";
  char text[256];
  snprintf(text, sizeof text, head, from, to);
  if (status == MEM_STATUS_OK) return;
  if (status == MEM_STATUS_LIMIT) {
    double limit = static_cast<double>(mem_thin_get_limit());
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (limit >= 1024 && u < 4) {
      limit /= 1024;
      u++;
    }
    BP_LOG(log, LOG_LEVEL_NOTICE, "%s Encountered self-imposed limit (%.1f %s).", text, limit, units[u]);
  } else if (status == MEM_STATUS_MACHINE) {
    BP_LOG(log, LOG_LEVEL_NOTICE,
           "%s Malloc() call failed. ZAVO is within its memory budget but the machine has run out of memory.", text);
  } else {
    BP_LOG(log, LOG_LEVEL_NOTICE, "%s Unknown reason.", text);
  }
}

error_stack_t *bp_index_cache_create(const bp_cycle_env_t &env, uint32_t mode, bp_index_cache_t **out) {
  *out = nullptr;
  RS_ASSERT(mode < kModes, "Unknown mode.");
  auto *c = new bp_index_cache_t();
  c->magic1 = BP_INDEX_CACHE_MAGIC1;
  c->env = env;
  c->keep.used.store(0, std::memory_order_relaxed);
  c->keep.limit = static_cast<uint32_t>(kKeptCopyBytes / bp_cycle_size(env.settings));
  c->env.keep = &c->keep;
  c->writer = nullptr;
  c->pool_size = static_cast<uint32_t>(std::max<int64_t>(1, bp_settings_get(env.settings, BP_SETTING_INDEX_MUTEX_COUNT)));
  c->pool = new cycle_mutex[c->pool_size];
  bool pooled = true;
  for (uint32_t i = 0; i < c->pool_size; i++)
    pooled = rs_mutex_init(&c->pool[i].m, "index cache cycle mutex", kPoolLevel) && pooled;
  c->mutex = rs_mutex_create("index cache mutex", 0, kCacheLevel);
  c->roll_mutex = rs_mutex_create("index cache roll-over mutex", 0, kCacheLevel - 1);
  c->scratch = bp_cycle_create(env.settings, 0, 0, 0);
  c->new_mode = c->sweep_mode = mode;
  c->sleep = {sleep_for, nullptr};
  c->magic2 = BP_INDEX_CACHE_MAGIC2;
  if (!pooled || c->mutex == nullptr || c->roll_mutex == nullptr) {
    bp_index_cache_destroy(c);
    return bp_error_resources();
  }
  error_stack_t *e = bp_cycle_writer_create(&c->writer);
  if (e != nullptr) {
    bp_index_cache_destroy(c);
    return e;
  }
  c->env.writer = c->writer;
  *out = c;
  return nullptr;
}

void bp_index_cache_check(const bp_index_cache_t *c) {
  RS_ASSERT(c != nullptr, "bp_index_cache_check: NULL.");
  RS_ASSERT(c->magic1 == BP_INDEX_CACHE_MAGIC1, "bp_index_cache_check: Mag1.");
  RS_ASSERT(c->magic2 == BP_INDEX_CACHE_MAGIC2, "bp_index_cache_check: Mag2.");
}

void bp_index_cache_destroy(bp_index_cache_t *c) {
  bp_index_cache_check(c);
  for (bp_cycle_cache_t *e : c->cycles) bp_cycle_cache_destroy(&c->env, e);
  c->cycles.clear();
  bp_cycle_writer_destroy(c->writer);
  bp_cycle_free(c->scratch);
  if (c->pool != nullptr) {
    for (uint32_t i = 0; i < c->pool_size; i++) rs_mutex_finalise(&c->pool[i].m);
    delete[] c->pool;
  }
  if (c->mutex != nullptr) rs_mutex_destroy(c->mutex);
  if (c->roll_mutex != nullptr) rs_mutex_destroy(c->roll_mutex);
  c->magic1 = kFreed1;
  c->magic2 = kFreed2;
  delete c;
}

void bp_index_cache_set_sleep(bp_index_cache_t *c, const bp_index_cache_sleep_t &sleep) { c->sleep = sleep; }
const bp_cycle_env_t *bp_index_cache_env(const bp_index_cache_t *c) { return &c->env; }
void bp_index_cache_set_data(bp_index_cache_t *c, disk_array_t *data) { c->env.data = data; }

error_stack_t *bp_index_cache_add_cycle(bp_index_cache_t *c, uint64_t entries, uint64_t threshold, bool load,
                                        const bp_cycle_t *image) {
  bp_index_cache_check(c);
  uint32_t mode = 0, number = 0;
  {
    rs_mutex_guard h(c->mutex);
    mode = c->new_mode;
    number = static_cast<uint32_t>(c->cycles.size());
    c->counts[mode]++;
    c->statistics_valid = false;
    post_messages(c);
  }
  bp_cycle_cache_t *e = bp_cycle_cache_create(mode, number, entries, threshold);
  error_stack_t *error = load ? bp_cycle_cache_load(&c->env, e, image) : nullptr;
  rs_mutex_guard h(c->mutex);
  // A roll-over in between may have moved the new-cycle mode on: the
  // cycle keeps its mode, and the next sweep rolls it like any other.
  RS_ASSERT(c->cycles.size() == number, "Cycles added out of order.");
  c->cycles.push_back(e);
  publish(c, number, e);
  return error;
}

void bp_index_cache_remove_last_cycle(bp_index_cache_t *c) {
  bp_index_cache_check(c);
  rs_mutex_guard h(c->mutex);
  RS_ASSERT(!c->cycles.empty(), "There are no cycles in the index cache.");
  bp_cycle_cache_t *e = c->cycles.back();
  uint32_t mode = bp_cycle_cache_get_mode(e);
  RS_ASSERT(c->counts[mode] > 0, "The index cache mode count is wrong.");
  c->counts[mode]--;
  c->statistics_valid = false;
  auto n = static_cast<uint32_t>(c->cycles.size());
  c->published.store(n - 1, std::memory_order_release);
  c->table.load(std::memory_order_relaxed)->slots[n - 1].store(nullptr, std::memory_order_release);
  bp_cycle_cache_destroy(&c->env, e);
  c->cycles.pop_back();
}

uint32_t bp_index_cache_get_cycle_count(bp_index_cache_t *c) {
  rs_mutex_guard h(c->mutex);
  return static_cast<uint32_t>(c->cycles.size());
}

void bp_index_cache_prefetch(bp_index_cache_t *c, uint32_t k, uint64_t prefix) {
  bp_cycle_cache_t *e = entry_of(c, k);
  if (e != nullptr) bp_cycle_cache_prefetch(e, prefix);
}

bp_cycle_cache_t *bp_index_cache_lock_cycle(bp_index_cache_t *c, uint32_t k) {
  bp_index_cache_check(c);
  if (wants_mutex(c)) {
    rs_mutex_guard h(c->mutex);
    post_messages(c);
  }
  bp_cycle_cache_t *e = entry_of(c, k);
  // A lookup holds its cycle a few hundred nanoseconds: a few tries with a
  // yield between cost less than sleeping on the mutex and being woken.
  mutex_t *m = cycle_mutex_of(c, k);
  for (uint32_t i = 0; i < kLockTries; i++) {
    if (rs_mutex_trylock(m)) return e;
    std::this_thread::yield();
  }
  rs_mutex_lock(m);
  return e;
}

bp_cycle_cache_t *bp_index_cache_try_lock_cycle(bp_index_cache_t *c, uint32_t k) {
  bp_index_cache_check(c);
  if (wants_mutex(c)) {
    if (!rs_mutex_trylock(c->mutex)) return nullptr;
    post_messages(c);
    rs_mutex_unlock(c->mutex);
  }
  bp_cycle_cache_t *e = entry_of(c, k);
  return rs_mutex_trylock(cycle_mutex_of(c, k)) ? e : nullptr;
}

void bp_index_cache_unlock_cycle(bp_index_cache_t *c, bp_cycle_cache_t *e) {
  rs_mutex_unlock(cycle_mutex_of(c, bp_cycle_cache_get_number(e)));
}

uint32_t bp_index_cache_get_mode(bp_index_cache_t *c) {
  rs_mutex_guard h(c->mutex);
  return c->new_mode;
}

int32_t bp_index_cache_get_mode_cycle_count(bp_index_cache_t *c, uint32_t mode) {
  RS_ASSERT(mode < kModes, "bp_index_cache_get_mode_cycle_count: Unknown index cache mode.");
  rs_mutex_guard h(c->mutex);
  return c->counts[mode];
}

bool bp_index_cache_roll_mode(bp_index_cache_t *c) {
  // Read before anything here allocates: a successful allocation clears it.
  uint32_t reason = bp_index_memory_status();
  bp_index_cache_check(c);
  rs_mutex_guard serial(c->roll_mutex);
  rs_mutex_guard h(c->mutex);
  c->reason = reason;
  bool rolled = false;
  if (in_memory(c->sweep_mode)) {
    if (c->new_mode == c->sweep_mode) {
      c->new_mode = BP_CYCLE_MODE_HYBRID;
      c->pending_memory_to_hybrid = true;
      c->any_pending.store(true, std::memory_order_release);
    }
    rolled = sweep_once(c);
    if (!rolled) {
      c->sweep_mode = BP_CYCLE_MODE_HYBRID;
      c->sweep_position = 0;
    }
  }
  if (c->sweep_mode == BP_CYCLE_MODE_HYBRID) {
    if (c->new_mode == BP_CYCLE_MODE_HYBRID) {
      c->new_mode = BP_CYCLE_MODE_DISK;
      c->pending_hybrid_to_disk = true;
      c->any_pending.store(true, std::memory_order_release);
    }
    rolled = sweep_once(c);
    if (!rolled) {
      c->sweep_mode = BP_CYCLE_MODE_DISK;
      c->sweep_position = 0;
    }
  }
  if (c->sweep_mode == BP_CYCLE_MODE_DISK || c->sweep_mode == BP_CYCLE_MODE_EXTENDED) sweep_once(c);
  return rolled;
}

void bp_index_cache_get_statistics(bp_index_cache_t *c, bp_memory_report_t *record) {
  bp_index_cache_check(c);
  bool recompute = false;
  uint32_t n = 0;
  {
    rs_mutex_guard h(c->mutex);
    recompute = !c->statistics_valid || c->counts[BP_CYCLE_MODE_COMPACT] > 0 ||
                (c->counts[BP_CYCLE_MODE_HYBRID] > 0 &&
                 bp_settings_get(c->env.settings, BP_SETTING_BITMAP_COMPRESSION_FUNCTION) != 0);
    n = static_cast<uint32_t>(c->cycles.size());
  }
  if (recompute) {
    bp_cycle_memory_t m{0, 0, 0, 0};
    for (uint32_t k = 0; k < n; k++) {
      bp_cycle_cache_t *e = bp_index_cache_lock_cycle(c, k);
      bp_cycle_cache_add_memory(&c->env, e, &m);
      bp_index_cache_unlock_cycle(c, e);
    }
    rs_mutex_guard h(c->mutex);
    for (uint64_t &w : c->words) w = 0;
    c->words[1] = m.total;
    c->words[4] = m.write_cache;
    c->words[5] = m.bitmap;
    c->words[6] = m.memory_cycles;
    c->statistics_valid = true;
  }
  rs_mutex_guard h(c->mutex);
  record->word[1] += c->words[1];
  for (int w : {4, 5, 6}) record->word[w] += c->words[w];
  record->word[3] += kEntryBytes;
}
