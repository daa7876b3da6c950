// Parse-and-hash pipeline: entry array, counters, hash workers, the cutter
// (caller or background parser) and the whole-file cut.
#include "lib_quillon_c/sig/blocklets.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_atomic.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/text/array.h"

// The handler may return, so code after an assertion must still cope with the condition being
// false where going on would do damage.
#define BL_FAIL(...) rs_assertion_failed("lib_quillon_c/blocklets", "", __LINE__, __VA_ARGS__)
#define BL_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) BL_FAIL(__VA_ARGS__); } while (0)

namespace {

const char kSource[] = "lib_quillon_c/blocklets";

error_stack_t *creation_failure(const char *text) {
  return es_new(50010, "%s", text);
}

}  // namespace

// ---- array -------------------------------------------------------------------

namespace {

// Reserves max(1024, 4 x anticipated / mean) entries beyond those held.
void array_grow(blocklets_array_t *a) {
  // With a mean of 16384, 100 MiB anticipated gives 6400 blocklets and a step of 25600; 1 MiB
  // gives 256, so the floor applies. Growing may move the entries, so callers hold the exclusive
  // lock, except during creation when nobody else knows the array.
  const uint64_t step =
      std::max<uint64_t>(BLOCKLETS_ARRAY_MIN_RESERVE, 4 * (a->anticipated / a->mean));
  a->capacity = a->count + step;
  mem_realloc(&a->entries, a->capacity * a->entry_size);
}

}  // namespace

error_stack_t *blocklets_array_create(log_t *log, uint64_t width, uint64_t mean,
                                      blocklets_array_t **out) {
  *out = nullptr;
  BL_ASSERT(mean != 0, "Mean blocklet length must not be zero.");
  // The mean is a divisor in every reserve calculation, so zero is replaced if the handler
  // returns.
  if (mean == 0) mean = 1;
  auto *a = static_cast<blocklets_array_t *>(mem_calloc(sizeof(blocklets_array_t)));
  a->mag1 = BLOCKLETS_ARRAY_MAG1;
  a->mag2 = BLOCKLETS_ARRAY_MAG2;
  a->log = log;
  a->width = width;
  // An entry is 8 bytes of address, 8 of length and the hash rounded up to a multiple of 8. A
  // 16-byte hash gives 32 bytes and a 20-byte hash gives 40, which keeps the entry size a multiple
  // of 8.
  a->entry_size = 16 + (width + 7) / 8 * 8;
  a->mean = mean;
  error_stack_t *e = rs_wrap_mutex_shared_create(nullptr, log, &a->lock, "Blocklets array mutex.");
  if (e != nullptr) {
    mem_free(a);
    return es_add_or_new(e, 50010, "Error creating blocklet array.");
  }
  array_grow(a);
  *out = a;
  return nullptr;
}

void blocklets_array_check(const blocklets_array_t *a) {
  BL_ASSERT(a != nullptr, "Blocklets array is NULL.");
  if (a == nullptr) return;
  BL_ASSERT(a->mag1 == BLOCKLETS_ARRAY_MAG1, "Blocklets array MAG1.");
  BL_ASSERT(a->mag2 == BLOCKLETS_ARRAY_MAG2, "Blocklets array MAG2.");
  BL_ASSERT(atomic_load64(&a->count) <= a->capacity, "Blocklets array count beyond its capacity.");
}

// Nobody may hold or want the lock any more; destroy_parts therefore stops the parser thread and
// the workers first.
void blocklets_array_destroy(blocklets_array_t *a) {
  if (a == nullptr) return;
  blocklets_array_check(a);
  a->mag1 = BLOCKLETS_ARRAY_MAG1_DEAD;
  mutex_shared_destroy(a->lock);
  mem_free(a->entries);
  a->mag2 = BLOCKLETS_ARRAY_MAG2_DEAD;
  mem_free(a);
}

// Shared mode is taken by readers, by hash workers and by the cutter while it appends into
// reserved room. Exclusive mode is kept for growing, clearing and hashing a held entry.
void blocklets_array_lock(blocklets_array_t *a) { mutex_shared_lock(a->lock, MUTEX_SHARED_SHARED); }
void blocklets_array_unlock(blocklets_array_t *a) { mutex_shared_unlock(a->lock); }

void blocklets_array_clear(blocklets_array_t *a) {
  mutex_shared_lock(a->lock, MUTEX_SHARED_EXCLUSIVE);
  // Only the count drops; the memory and its capacity stay for the next run.
  atomic_store64(&a->count, 0);
  mutex_shared_unlock(a->lock);
}

// The index is not checked, and the returned hash pointer leads into the entry storage itself. It
// is valid only while the caller holds the array lock, since growth may move the storage.
blocklets_entry_t blocklets_array_entry(blocklets_array_t *a, uint64_t i) {
  unsigned char *e = a->entries + i * a->entry_size;
  blocklets_entry_t r;
  uint64_t data;
  std::memcpy(&data, e, 8);
  std::memcpy(&r.length, e + 8, 8);
  r.data = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(data));
  r.hash = e + 16;
  return r;
}

// Copies the hash bytes as they are, without waiting for them to be computed; blocklets_get does
// the waiting. An index past the end gives length 0 if the assertion handler returns.
uint64_t blocklets_array_get(blocklets_array_t *a, uint64_t i, unsigned char *hash) {
  blocklets_array_lock(a);
  const uint64_t count = atomic_load64(&a->count);
  BL_ASSERT(i < count, "Blocklet %" PRIu64 " beyond the array's %" PRIu64 ".", static_cast<uint64_t>(i),
            static_cast<uint64_t>(count));
  uint64_t length = 0;
  if (i < count) {
    const blocklets_entry_t e = blocklets_array_entry(a, i);
    if (hash != nullptr) std::memcpy(hash, e.hash, a->width);
    length = e.length;
  }
  blocklets_array_unlock(a);
  return length;
}

void blocklets_array_anticipate(blocklets_array_t *a, uint64_t bytes) {
  mutex_shared_lock(a->lock, MUTEX_SHARED_EXCLUSIVE);
  // Stored before the test because array_grow works out its step from this field.
  a->anticipated = bytes;
  const uint64_t want =
      std::max<uint64_t>(BLOCKLETS_ARRAY_MIN_RESERVE, 4 * (bytes / a->mean));
  // Reserving up front keeps the cutter from growing in mid-block, which would make it wait until
  // every worker has let go of the shared lock. At a mean of 16384, a 32 MiB block asks for room
  // for 8192 further entries, twice the anticipated number for each mean-sized piece and twice
  // again.
  if (a->capacity - a->count < want) array_grow(a);
  mutex_shared_unlock(a->lock);
}

namespace {

void put_entry(blocklets_array_t *a, const unsigned char *data, uint64_t length) {
  // One cutter appends; readers under the shared lock see the count only
  // after the entry is written.
  const uint64_t count = atomic_load64(&a->count);
  unsigned char *e = a->entries + count * a->entry_size;
  const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  std::memcpy(e, &address, 8);
  std::memcpy(e + 8, &length, 8);
  // The hash area is zeroed, since the slot may hold the hash of an earlier run after
  // blocklets_array_clear.
  std::memset(e + 16, 0, a->entry_size - 16);
  atomic_store64(&a->count, count + 1);
}

}  // namespace

void blocklets_array_add(blocklets_array_t *a, const unsigned char *data, uint64_t length) {
  mutex_shared_lock(a->lock, MUTEX_SHARED_SHARED);
  if (atomic_load64(&a->count) == a->capacity) {
    // Only growth moves entries, and it waits until no worker holds the
    // shared lock: workers never see entries move while they hash.
    mutex_shared_unlock(a->lock);
    // The shared lock was given up first because waiting for exclusive access while holding it
    // would block on itself. The count need not be tested again after the gap: with a single
    // cutter, nobody else can have appended.
    mutex_shared_lock(a->lock, MUTEX_SHARED_EXCLUSIVE);
    if (a->log != nullptr) {
      log_printf(a->log, LOG_LEVEL_DEBUG, kSource, nullptr, __LINE__,
                 "Blocklets array resizing. Anticipated %" PRIu64 " blocklets in %" PRIu64 " bytes.",
                 static_cast<uint64_t>(a->count), static_cast<uint64_t>(a->anticipated));
    }
    array_grow(a);
    put_entry(a, data, length);
    mutex_shared_unlock(a->lock);
    return;
  }
  const unsigned char *before = a->entries;
  put_entry(a, data, length);
  BL_ASSERT(a->entries == before, "Blocklet array data has moved.");
  mutex_shared_unlock(a->lock);
}

uint64_t blocklets_array_count(blocklets_array_t *a) {
  return atomic_load64(&a->count);
}

// ---- counter -----------------------------------------------------------------

error_stack_t *blocklets_counter_create(log_t *, uint32_t lanes, blocklets_counter_t **out) {
  *out = nullptr;
  // The zeroed memory supplies the starting counts. If a later step fails, what was already set up
  // is undone before the error is returned.
  auto *c = static_cast<blocklets_counter_t *>(mem_calloc(sizeof(blocklets_counter_t)));
  c->mag1 = BLOCKLETS_COUNTER_MAG1;
  c->mag2 = BLOCKLETS_COUNTER_MAG2;
  if (!rs_mutex_init(&c->mutex, "Blocklets counter mutex.", MUTEX_LEVEL_PACKAGE)) {
    mem_free(c);
    return creation_failure("Error creating blocklets counter.");
  }
  if (!condition_init(&c->condition, &c->mutex)) {
    rs_mutex_finalise(&c->mutex);
    mem_free(c);
    return creation_failure("Error creating blocklets counter.");
  }
  // At least one lane, because lane_done divides by this number; without workers, hash_pending
  // counts everything in lane 0.
  c->lanes = lanes == 0 ? 1 : lanes;
  c->lane_hashed = static_cast<uint32_t *>(mem_calloc(sizeof(uint32_t) * c->lanes));
  // A new counter is idle, so waiting for a blocklet before the first parse answers false at once
  // instead of blocking.
  c->idle = true;
  // A negative threshold means that no thread is waiting for a particular parsed count.
  c->parse_threshold = -1;
  *out = c;
  return nullptr;
}

void blocklets_counter_check(const blocklets_counter_t *c) {
  BL_ASSERT(c != nullptr, "Blocklets counter is NULL.");
  if (c == nullptr) return;
  BL_ASSERT(c->mag1 == BLOCKLETS_COUNTER_MAG1, "Blocklets counter MAG1.");
  BL_ASSERT(c->mag2 == BLOCKLETS_COUNTER_MAG2, "Blocklets counter MAG2.");
}

void blocklets_counter_destroy(blocklets_counter_t *c) {
  if (c == nullptr) return;
  blocklets_counter_check(c);
  c->mag1 = BLOCKLETS_COUNTER_MAG1_DEAD;
  condition_finalise(&c->condition);
  rs_mutex_finalise(&c->mutex);
  mem_free(c->lane_hashed);
  c->mag2 = BLOCKLETS_COUNTER_MAG2_DEAD;
  mem_free(c);
}

namespace {

// Under the counter mutex: one waiter fewer; the last one out tells a
// reset that it may go on.
void leave(blocklets_counter_t *c) {
  // All kinds of waiters share one condition, so a reset needs this separate count to know that
  // the last of them has left.
  --c->waiting;
  if (c->resetting && c->waiting == 0) condition_broadcast(&c->condition);
}

bool lane_done(blocklets_counter_t *c, uint64_t i) {
  // Entry i is number i / lanes of lane i % lanes, and each lane is hashed in order, so a count
  // per lane is enough. With 3 lanes, entry 7 belongs to lane 1 after entries 1 and 4, so it is
  // done once that lane has counted 3.
  return atomic_load32(&c->lane_hashed[i % c->lanes]) > i / c->lanes;
}

}  // namespace

bool blocklets_counter_wait_parsed(blocklets_counter_t *c, uint64_t i) {
  // Fast path without the mutex: the parsed count rises only after the entry is written, so seeing
  // it past i is enough.
  if (atomic_load32(&c->parsed) > i) return true;
  rs_mutex_guard g(&c->mutex);
  for (;;) {
    if (atomic_load32(&c->parsed) > i) return true;
    // The count is tested before idle. Once the cutter is idle with the count still at or below i,
    // the current input has no such blocklet, and waiting would have no end.
    if (c->idle) return false;
    const int64_t need = static_cast<int64_t>(i) + 1;
    // Only the lowest wanted count is kept. With waiters for entries 9 and 4 it is 5; when that is
    // reached everyone wakes, and the waiter for entry 9 goes round and registers 10.
    if (c->parse_threshold < 0 || need < c->parse_threshold) c->parse_threshold = need;
    // A waiter for a parsed entry is also counted as an idle waiter, so that
    // blocklets_counter_set_idle wakes it when the block ends before entry i appears.
    ++c->idle_waiters;
    ++c->waiting;
    condition_wait(&c->condition);
    --c->idle_waiters;
    leave(c);
  }
}

// Does not look at idle, so i must be an entry that exists; blocklets_get makes sure of that with
// blocklets_counter_wait_parsed first.
void blocklets_counter_wait_hashed(blocklets_counter_t *c, uint64_t i) {
  if (lane_done(c, i)) return;
  rs_mutex_guard g(&c->mutex);
  while (!lane_done(c, i)) {
    ++c->hash_waiters;
    ++c->waiting;
    condition_wait(&c->condition);
    --c->hash_waiters;
    leave(c);
  }
}

void blocklets_counter_wait_idle(blocklets_counter_t *c) {
  rs_mutex_guard g(&c->mutex);
  while (!c->idle) {
    ++c->idle_waiters;
    ++c->waiting;
    condition_wait(&c->condition);
    --c->idle_waiters;
    leave(c);
  }
}

void blocklets_counter_wait_all(blocklets_counter_t *c) {
  rs_mutex_guard g(&c->mutex);
  // Both tests are needed: hashed may catch up with parsed for a moment while the cutter is still
  // adding, and the cutter may be idle while hashing is still behind.
  while (!c->idle || atomic_load32(&c->hashed) != atomic_load32(&c->parsed)) {
    if (c->idle) ++c->hash_waiters;
    else ++c->idle_waiters;
    // Idle can change during the wait, so the state from before it decides which waiter count is
    // lowered again.
    const bool was_idle = c->idle;
    ++c->waiting;
    condition_wait(&c->condition);
    if (was_idle) --c->hash_waiters;
    else --c->idle_waiters;
    leave(c);
  }
  BL_ASSERT(atomic_load32(&c->hashed) == atomic_load32(&c->parsed), "Postconditions violated.");
}

// Both numbers are read under the mutex that the adders hold, so they belong to the same moment.
void blocklets_counter_get(blocklets_counter_t *c, uint32_t *parsed, uint32_t *hashed) {
  rs_mutex_guard g(&c->mutex);
  if (parsed) *parsed = atomic_load32(&c->parsed);
  if (hashed) *hashed = atomic_load32(&c->hashed);
}

uint32_t blocklets_counter_parsed(blocklets_counter_t *c) { return atomic_load32(&c->parsed); }

void blocklets_counter_add_hashed(blocklets_counter_t *c, uint32_t lane, uint32_t n) {
  rs_mutex_guard g(&c->mutex);
  // The count per lane answers waits for one entry, the total answers waits for all. Both change
  // under the mutex, before the waiters are woken.
  atomic_add32(&c->lane_hashed[lane % c->lanes], n);
  const uint32_t hashed = atomic_add_fetch32(&c->hashed, n);
  BL_ASSERT(hashed <= atomic_load32(&c->parsed), "Hashed count greater than parsed count.");
  if (c->hash_waiters > 0) condition_broadcast(&c->condition);
}

void blocklets_counter_add_parsed(blocklets_counter_t *c, uint32_t n) {
  rs_mutex_guard g(&c->mutex);
  BL_ASSERT(!c->idle, "Incrementing parse count while parser is idle.");
  const uint32_t parsed = atomic_add_fetch32(&c->parsed, n);
  // Wakes the waiters only when the lowest wanted count is reached, not for every blocklet. The
  // threshold is cleared first, and those still unsatisfied set it again.
  if (c->parse_threshold >= 0 && parsed >= c->parse_threshold) {
    c->parse_threshold = -1;
    condition_broadcast(&c->condition);
  }
}

void blocklets_counter_set_idle(blocklets_counter_t *c, bool idle) {
  rs_mutex_guard g(&c->mutex);
  c->idle = idle;
  // Going idle matters to waiters because no more entries will come; going busy wakes nobody.
  if (idle && c->idle_waiters > 0) condition_broadcast(&c->condition);
}

void blocklets_counter_reset(blocklets_counter_t *c) {
  rs_mutex_guard g(&c->mutex);
  // While this is set, the last waiter to leave broadcasts, which ends the wait below. The counts
  // are zeroed after that, so no thread still inside a wait sees them fall.
  c->resetting = true;
  condition_broadcast(&c->condition);
  while (c->waiting > 0) condition_wait(&c->condition);
  BL_ASSERT(c->waiting == 0, "Parse count waiter exists.");
  BL_ASSERT(c->hash_waiters == 0, "Hash count waiter exists.");
  BL_ASSERT(c->idle_waiters == 0, "Idle waiters exist.");
  atomic_store32(&c->parsed, 0);
  atomic_store32(&c->hashed, 0);
  for (uint32_t k = 0; k < c->lanes; ++k) atomic_store32(&c->lane_hashed[k], 0);
  c->parse_threshold = -1;
  c->idle = true;
  c->resetting = false;
}

// ---- hash workers --------------------------------------------------------------

namespace {

// Holds the array's shared lock while it works, never while it sleeps.
void hash_worker_body(void *argument) {
  auto *w = static_cast<blocklets_hash_thread_t *>(argument);
  // The order is array lock first, then the worker's own mutex. The shared lock is held through
  // whole batches because hashes are written straight into the entries, which must not move
  // meanwhile.
  blocklets_array_lock(w->array);
  uint64_t done = 0;
  for (;;) {
    rs_mutex_lock(&w->mutex);
    // Pending drops before the hashed count rises, so a caller that sees
    // every blocklet hashed also sees this worker without work.
    w->pending -= done;
    // The finished batch is reported at the start of the next round, so one locking of the mutex
    // both settles the old batch and fetches the new one.
    if (done != 0) blocklets_counter_add_hashed(w->counter, w->lane, static_cast<uint32_t>(done));
    done = 0;
    bool stop = false;
    while (w->pending == 0) {
      // Stop is heeded only when nothing is pending, so work already announced is hashed before
      // the thread ends.
      if (w->stop) {
        stop = true;
        break;
      }
      // Sleeping without the array lock is what lets the cutter grow the array. After waking, the
      // mutex is released before the array lock is taken, which keeps the locking order; pending
      // and stop must therefore be looked at afresh.
      blocklets_array_unlock(w->array);
      w->waiting = true;
      condition_wait(&w->condition);
      w->waiting = false;
      rs_mutex_unlock(&w->mutex);
      blocklets_array_lock(w->array);
      rs_mutex_lock(&w->mutex);
      if (w->stop && w->pending == 0) {
        stop = true;
        break;
      }
    }
    if (stop) {
      rs_mutex_unlock(&w->mutex);
      break;
    }
    // An awake worker takes whatever is pending, even a single entry; the wake threshold only
    // governs when a sleeping one is roused.
    const uint64_t n = std::min(w->pending, w->batch);
    const uint64_t first = w->next_index;
    // The range is claimed under the mutex and hashed outside it. With 4 workers, worker 1 taking
    // 2 entries hashes 1 and 5 and continues at 9.
    w->next_index += n * w->stride;
    rs_mutex_unlock(&w->mutex);
    for (uint64_t k = 0; k < n; ++k) {
      const blocklets_entry_t e = blocklets_array_entry(w->array, first + k * w->stride);
      w->records[k].data = e.data;
      w->records[k].length = e.length;
      w->records[k].out = e.hash;
    }
    sg_vector(w->signature_id, w->records, n);
    done = n;
  }
  blocklets_array_unlock(w->array);
}

}  // namespace

error_stack_t *blocklets_hash_thread_create(log_t *log, blocklets_array_t *array,
                                            blocklets_counter_t *counter, uint64_t first_index,
                                            uint64_t hash_block_count, uint64_t stride,
                                            uint32_t signature_id,
                                            blocklets_hash_thread_t **out) {
  *out = nullptr;
  auto *w = static_cast<blocklets_hash_thread_t *>(mem_calloc(sizeof(blocklets_hash_thread_t)));
  w->mag1 = BLOCKLETS_HASH_THREAD_MAG1;
  // The batch is capped by the size of the records array. The count must not be zero, or the
  // worker would take empty batches for ever; blocklets_create refuses zero.
  w->batch = std::min<uint64_t>(hash_block_count, BLOCKLETS_BATCH_MAX);
  w->records = static_cast<sg_vector_record_t *>(mem_calloc(sizeof(sg_vector_record_t) * w->batch));
  w->next_index = first_index;
  // Worker k starts at entry k with a stride equal to the number of workers, so its first index is
  // also its lane in the counter.
  w->lane = static_cast<uint32_t>(first_index);
  w->array = array;
  w->counter = counter;
  // The threshold keeps the full count even when the batch is capped; a woken worker then works
  // through several batches in a row.
  w->wake_threshold = hash_block_count;
  w->stride = stride == 0 ? 1 : stride;
  w->signature_id = signature_id;
  const bool locks = rs_mutex_init(&w->mutex, "Blocklets hash thread mutex.", MUTEX_LEVEL_PACKAGE);
  if (!locks || !condition_init(&w->condition, &w->mutex)) {
    if (locks) rs_mutex_finalise(&w->mutex);
    mem_free(w->records);
    mem_free(w);
    return creation_failure("Error creating blocklets hash thread.");
  }
  // The thread starts once the fields that its body uses are set, because it may run before this
  // call returns.
  error_stack_t *e = rs_wrap_thread_launch(nullptr, log, &w->thread, hash_worker_body, w,
                                           "blocklets_hasher");
  if (e != nullptr) {
    condition_finalise(&w->condition);
    rs_mutex_finalise(&w->mutex);
    mem_free(w->records);
    mem_free(w);
    return es_add_or_new(e, 50010, "Error creating blocklets hash thread.");
  }
  w->mag2 = BLOCKLETS_HASH_THREAD_MAG2;
  *out = w;
  return nullptr;
}

void blocklets_hash_thread_check(const blocklets_hash_thread_t *w) {
  BL_ASSERT(w != nullptr, "Blocklets hash thread is NULL.");
  if (w == nullptr) return;
  BL_ASSERT(w->mag1 == BLOCKLETS_HASH_THREAD_MAG1, "Blocklets hash thread MAG1.");
  BL_ASSERT(w->mag2 == BLOCKLETS_HASH_THREAD_MAG2, "Blocklets hash thread MAG2.");
}

void blocklets_hash_thread_notify(blocklets_hash_thread_t *w, uint64_t n) {
  rs_mutex_guard g(&w->mutex);
  w->pending += n;
  // A sleeping worker is left alone until a full batch is waiting, which saves a wake-up per
  // blocklet. Fewer entries than that stay pending until blocklets_hash_thread_flush.
  if (w->pending >= w->wake_threshold && w->waiting) condition_signal(&w->condition);
}

void blocklets_hash_thread_flush(blocklets_hash_thread_t *w) {
  rs_mutex_guard g(&w->mutex);
  // Signals whatever the pending count is; a worker woken with nothing to do goes back to sleep.
  if (w->waiting) condition_signal(&w->condition);
}

void blocklets_hash_thread_reset(blocklets_hash_thread_t *w, uint64_t first_index) {
  rs_mutex_guard g(&w->mutex);
  // Having waited for the counter is enough to satisfy this, since a worker lowers pending before
  // it raises the hashed count.
  BL_ASSERT(w->pending == 0, "Resetting hash thread which has not finished working.");
  w->next_index = first_index;
}

uint64_t blocklets_hash_thread_next_index(blocklets_hash_thread_t *w) {
  rs_mutex_guard g(&w->mutex);
  return w->next_index;
}

void blocklets_hash_thread_destroy(blocklets_hash_thread_t *w) {
  if (w == nullptr) return;
  blocklets_hash_thread_check(w);
  rs_mutex_lock(&w->mutex);
  w->stop = true;
  condition_signal(&w->condition);
  rs_mutex_unlock(&w->mutex);
  // The join comes before anything is freed. The worker still uses the array and the counter until
  // then, so those must outlive it.
  rs_thread_join(w->thread);
  w->mag1 = BLOCKLETS_HASH_THREAD_MAG1_DEAD;
  condition_finalise(&w->condition);
  rs_mutex_finalise(&w->mutex);
  mem_free(w->records);
  w->mag2 = BLOCKLETS_HASH_THREAD_MAG2_DEAD;
  mem_free(w);
}

// ---- cutting and hashing ---------------------------------------------------------

namespace {

// No workers: hash every parsed, unhashed entry now, in batches. With
// hold_last the last entry is left for blocklets_get and counted as hashed,
// so waits for the whole block still end.
void hash_pending(blocklets_object_t *b, bool hold_last) {
  uint32_t parsed = 0, hashed = 0;
  blocklets_counter_get(b->counter, &parsed, &hashed);
  BL_ASSERT(hashed <= parsed, "Hashed count greater than parsed count.");
  // With a lazy last entry this also covers a block whose final blocklet completed a batch:
  // add_blocklet has hashed it already, and nothing is held.
  if (hashed >= parsed) return;
  const uint64_t batch = std::min<uint64_t>(b->hash_block_count, BLOCKLETS_BATCH_MAX);
  sg_vector_record_t records[BLOCKLETS_BATCH_MAX];
  // With 6 hashed, 10 parsed and hold_last, entries 6 to 8 are hashed here, entry 9 is held, and
  // the final count still reaches 10.
  const uint64_t end = hold_last ? parsed - 1 : parsed;
  blocklets_array_lock(b->array);
  for (uint64_t i = hashed; i < end;) {
    const uint64_t n = std::min<uint64_t>(batch, end - i);
    for (uint64_t k = 0; k < n; ++k) {
      const blocklets_entry_t e = blocklets_array_entry(b->array, i + k);
      records[k].data = e.data;
      records[k].length = e.length;
      records[k].out = e.hash;
    }
    sg_vector(b->signature_id, records, n);
    blocklets_counter_add_hashed(b->counter, 0, static_cast<uint32_t>(n));
    i += n;
  }
  // Stored as index + 1, so that 0 can mean that nothing is held. It is set before the entry is
  // counted, so a thread that passes the wait for hashes finds the mark and hashes the entry
  // itself.
  if (hold_last) atomic_store64(&b->held, parsed);
  blocklets_array_unlock(b->array);
  // Counted last: the count says the first n entries are hashed.
  if (hold_last) blocklets_counter_add_hashed(b->counter, 0, 1);
}

void flush_hashing(blocklets_object_t *b) {
  if (b->worker_count == 0) {
    hash_pending(b, b->lazy_last);
    return;
  }
  // Needed at the end of the input: a worker asleep with fewer entries than its threshold would
  // otherwise leave them unhashed, and waits for the whole block would not end.
  for (uint64_t k = 0; k < b->worker_count; ++k) blocklets_hash_thread_flush(b->workers[k]);
}

void add_blocklet(blocklets_object_t *b, const unsigned char *data, uint64_t length) {
  // The order matters: the entry exists before it is counted, and it is counted before a worker
  // hears of it. Otherwise a worker could read an unwritten entry or push the hashed count past
  // the parsed one.
  blocklets_array_add(b->array, data, length);
  blocklets_counter_add_parsed(b->counter, 1);
  const uint32_t parsed = blocklets_counter_parsed(b->counter);
  if (b->worker_count > 0) {
    // The new entry has index parsed - 1 and goes to the worker whose stride covers it: with 4
    // workers the sixth blocklet, index 5, goes to worker 1. The worker is told only how many
    // entries to take, so both sides must use the same distribution.
    blocklets_hash_thread_notify(b->workers[(parsed - 1) % b->worker_count], 1);
  } else if (parsed % b->hash_block_count == 0) {
    hash_pending(b, false);
  }
}

// Checks one partitioner answer; a bad one that an assertion handler let
// through is replaced by a safe length, so cutting always advances and
// stays inside the block.
uint64_t checked_cut(uint64_t cut, uint64_t remaining, uint64_t min, uint64_t max) {
  // A blocklet below the minimum is acceptable when it is all that remains of the input.
  BL_ASSERT(!(cut < min && cut != remaining), "Blocklet too short.");
  BL_ASSERT(cut != 0, "Blocklet length is 0.");
  BL_ASSERT(cut <= remaining, "Blocklet length out of bounds.");
  BL_ASSERT(cut <= max, "Blocklet too long.");
  if (cut == 0) return blocklet_parser_fallback_cut(max, remaining);
  return std::min(cut, remaining);
}

uint64_t boundary_at(const array_t *bounds, uint64_t k) {
  return *static_cast<const uint64_t *>(array_get(bounds, k));
}

void cut_block(blocklets_object_t *b, const unsigned char *data, uint64_t length,
               const array_t *bounds, uint64_t min_distance) {
  const uint64_t min = blocklet_parser_min(b->parser);
  const uint64_t max = blocklet_parser_max(b->parser);
  // Room is made before the first cut, while the workers have no entries of this block to hash.
  blocklets_array_anticipate(b->array, length);
  const uint64_t nb = bounds == nullptr ? 0 : array_count(bounds);
  // A boundary at the current position would make an empty blocklet.
  uint64_t k = 0;
  while (k < nb && (boundary_at(bounds, k) < min_distance || boundary_at(bounds, k) == 0)) ++k;

  uint64_t pos = 0;
  while (pos < length) {
    const uint64_t r = length - pos;
    uint64_t L;
    if (k < nb) {
      const uint64_t c = boundary_at(bounds, k) - pos;
      // A boundary within the minimum distance comes before any cut the partitioner could make, so
      // it is not asked. The blocklet may be shorter than the minimum, and a boundary beyond the
      // block is limited to what remains.
      if (c <= min) {
        L = std::min(c, r);
      } else {
        // The partitioner sees all the remaining bytes, and the nearer of its cut and the boundary
        // wins. With min 8192, a boundary at 20000 and a cut at 16000, the blocklets are 16000 and
        // then 4000 bytes long.
        L = std::min(c, checked_cut(blocklet_parser_parse(b->parser, data + pos, r), r, min, max));
      }
    } else {
      L = checked_cut(blocklet_parser_parse(b->parser, data + pos, r), r, min, max);
    }
    BL_ASSERT(L <= length, "Ran past end of block.");
    add_blocklet(b, data + pos, L);
    pos += L;
    if (k < nb && pos >= boundary_at(bounds, k)) {
      // The pending boundary is reached: the next honoured one lies at least
      // min_distance on.
      const uint64_t previous = boundary_at(bounds, k);
      ++k;
      // With boundaries 300, 400 and 600 and a distance of 200, 300 is honoured, 400 is skipped
      // because it lies before 500, and 600 comes next. The second test drops duplicates when the
      // distance is 0.
      while (k < nb && (boundary_at(bounds, k) < pos + min_distance || boundary_at(bounds, k) <= pos)) {
        ++k;
      }
      if (k < nb) {
        BL_ASSERT(boundary_at(bounds, k) > previous, "Boundary offsets are not increasing.");
      }
    }
  }
  // Set after the last blocklet is counted, so a waiter that sees idle also sees the final count.
  // It comes before the flush, so threads that need only lengths do not wait for the remaining
  // hashes.
  blocklets_counter_set_idle(b->counter, true);
  flush_hashing(b);
}

// The background parser: holds the parse-data mutex for a whole block.
void background_parser_body(void *argument) {
  auto *b = static_cast<blocklets_object_t *>(argument);
  blocklets_parse_data_t *pd = b->parse_data;
  rs_mutex_lock(&pd->mutex);
  for (;;) {
    while (!pd->has_job && !pd->stop) condition_wait(&pd->condition);
    if (pd->stop) break;
    cut_block(b, pd->data, pd->length, pd->boundaries, pd->min_distance);
    // A caller's wait may already have ended when cut_block finishes. As the mutex is still held,
    // start_block cannot post the next job until this one has been cleared, so a new job is not
    // wiped out here.
    pd->has_job = false;
    pd->data = nullptr;
    pd->length = 0;
    pd->boundaries = nullptr;
  }
  rs_mutex_unlock(&pd->mutex);
}

void destroy_parts(blocklets_object_t *b) {
  // The parser thread goes first because it feeds the workers, then the workers, and last the
  // array and counter that both use. A partly built object is accepted too, as blocklets_create
  // comes here when it fails.
  if (b->parse_data != nullptr) {
    blocklets_parse_data_t *pd = b->parse_data;
    if (pd->thread != nullptr) {
      rs_mutex_lock(&pd->mutex);
      pd->stop = true;
      condition_signal(&pd->condition);
      rs_mutex_unlock(&pd->mutex);
      rs_thread_join(pd->thread);
    }
    condition_finalise(&pd->condition);
    rs_mutex_finalise(&pd->mutex);
    mem_free(pd);
    b->parse_data = nullptr;
  }
  for (uint64_t k = 0; k < b->worker_count; ++k) blocklets_hash_thread_destroy(b->workers[k]);
  mem_free(b->workers);
  b->workers = nullptr;
  b->worker_count = 0;
  blocklets_array_destroy(b->array);
  b->array = nullptr;
  blocklets_counter_destroy(b->counter);
  b->counter = nullptr;
}

}  // namespace

// ---- the pipeline ----------------------------------------------------------------

error_stack_t *blocklets_create(log_t *log, blocklet_parser_t *parser, uint32_t signature_id,
                                uint32_t mode, uint64_t hash_block_count,
                                uint64_t hash_thread_count, blocklets_object_t **out) {
  *out = nullptr;
  blocklet_parser_check(parser);
  const uint64_t width = sg_width(signature_id);
  BL_ASSERT(width >= 4, "Hash width too small.");
  BL_ASSERT(mode != BLOCKLETS_MODE_FPBH || hash_thread_count != 0, "No hash threads for FPBH.");
  BL_ASSERT(mode != BLOCKLETS_MODE_BPBH || hash_thread_count != 0, "No hash threads for BPBH.");
  BL_ASSERT(hash_block_count != 0, "Zero hash block count.");
  BL_ASSERT(mode <= BLOCKLETS_MODE_BPBH, "Unknown blocklets mode %u.", mode);
  // Refused after the report, so a handler that returns gets no object.
  if (width < 4 || hash_block_count == 0 || mode > BLOCKLETS_MODE_BPBH ||
      (mode >= BLOCKLETS_MODE_FPBH && hash_thread_count == 0)) {
    return es_new(50003, "Invalid blocklets settings.");
  }
  // Two independent choices: whether a separate thread does the cutting, and whether workers do
  // the hashing. Without workers, the thread that cuts also hashes.
  const bool background = mode == BLOCKLETS_MODE_BACKGROUND || mode == BLOCKLETS_MODE_BPBH;
  const uint64_t workers = mode >= BLOCKLETS_MODE_FPBH ? hash_thread_count : 0;

  auto *b = static_cast<blocklets_object_t *>(mem_calloc(sizeof(blocklets_object_t)));
  b->mag1 = BLOCKLETS_MAG1;
  b->mag2 = BLOCKLETS_MAG2;
  b->log = log;
  // The parser is borrowed: blocklets_destroy does not free it, so it has to outlive this object.
  b->parser = parser;
  b->signature_id = signature_id;
  b->background = background;
  b->hash_block_count = hash_block_count;

  error_stack_t *e = blocklets_array_create(log, width, blocklet_parser_mean(parser), &b->array);
  if (e == nullptr) {
    e = blocklets_counter_create(log, static_cast<uint32_t>(workers == 0 ? 1 : workers),
                                 &b->counter);
  }
  if (e == nullptr && workers > 0) {
    b->workers = static_cast<blocklets_hash_thread_t **>(
        mem_calloc(sizeof(blocklets_hash_thread_t *) * workers));
    for (uint64_t k = 0; k < workers && e == nullptr; ++k) {
      e = blocklets_hash_thread_create(log, b->array, b->counter, k, hash_block_count, workers,
                                       signature_id, &b->workers[k]);
      // Only workers that were really created are counted, so cleanup after a failure does not
      // touch the empty slots.
      if (e == nullptr) b->worker_count = k + 1;
    }
  }
  if (e == nullptr) {
    auto *pd = static_cast<blocklets_parse_data_t *>(mem_calloc(sizeof(blocklets_parse_data_t)));
    const bool locks = rs_mutex_init(&pd->mutex, "Blocklets parse data mutex.", MUTEX_LEVEL_PACKAGE);
    if (!locks || !condition_init(&pd->condition, &pd->mutex)) {
      if (locks) rs_mutex_finalise(&pd->mutex);
      mem_free(pd);
      e = creation_failure("Error creating blocklets parse data.");
    } else {
      b->parse_data = pd;
    }
  }
  if (e == nullptr && background) {
    // Started last, because the thread immediately uses the parse data and, with its first job,
    // everything else in the object.
    e = rs_wrap_thread_launch(nullptr, log, &b->parse_data->thread, background_parser_body, b,
                              "background_parser");
    if (e != nullptr) es_add(e, "Error creating blocklets parse thread.");
  }
  if (e != nullptr) {
    destroy_parts(b);
    mem_free(b);
    return e;
  }
  *out = b;
  return nullptr;
}

void blocklets_check(const blocklets_object_t *b, uint32_t depth) {
  BL_ASSERT(b != nullptr, "Blocklets is NULL.");
  if (b == nullptr) return;
  BL_ASSERT(b->mag1 == BLOCKLETS_MAG1, "Blocklets MAG1.");
  BL_ASSERT(b->mag2 == BLOCKLETS_MAG2, "Blocklets MAG2.");
  if (depth == CHECK_QUICK) return;
  BL_ASSERT(b->array != nullptr, "Blocklets array is NULL.");
  BL_ASSERT(b->counter != nullptr, "Blocklets counter is NULL.");
  BL_ASSERT(b->parse_data != nullptr, "Blocklets parse data is NULL");
  if (depth != CHECK_DEEP) return;
  blocklets_array_check(b->array);
  blocklets_counter_check(b->counter);
  blocklet_parser_check(b->parser);
  for (uint64_t k = 0; k < b->worker_count; ++k) blocklets_hash_thread_check(b->workers[k]);
}

void blocklets_destroy(blocklets_object_t *b) {
  if (b == nullptr) return;
  blocklets_check(b, CHECK_MEDIUM);
  // Work in progress is finished, not abandoned, so the input buffer must still be valid during
  // this call.
  blocklets_counter_wait_all(b->counter);
  b->mag1 = BLOCKLETS_MAG1_DEAD;
  destroy_parts(b);
  b->mag2 = BLOCKLETS_MAG2_DEAD;
  mem_free(b);
}

namespace {

void start_block(blocklets_object_t *b, const void *data, uint64_t length,
                 const array_t *boundaries, uint64_t min_distance, bool lazy_last) {
  blocklets_check(b, CHECK_MEDIUM);
  // One block at a time: the previous one must be cut and hashed first. Nothing is reset, so the
  // new entries continue the numbering after those already held.
  blocklets_counter_wait_all(b->counter);
  // Cleared before the job is handed over, so a caller that asks for a blocklet right after this
  // returns waits for it instead of being told that there is none.
  blocklets_counter_set_idle(b->counter, false);
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (!b->background) {
    b->lazy_last = lazy_last;
    cut_block(b, bytes, length, boundaries, min_distance);
    return;
  }
  blocklets_parse_data_t *pd = b->parse_data;
  rs_mutex_guard g(&pd->mutex);
  b->lazy_last = lazy_last;  // the background parser reads it under this mutex
  // Only pointers are handed over. The data must stay unchanged until its entries are hashed, and
  // the boundary array must last until the cutting is done.
  pd->data = bytes;
  pd->length = length;
  pd->boundaries = boundaries;
  pd->min_distance = min_distance;
  pd->has_job = true;
  condition_signal(&pd->condition);
}

// Hashes the held entry i in the asking thread, once.
void hash_held(blocklets_object_t *b, uint64_t i) {
  // Cheap test without the lock, since most calls concern entries that are not held.
  if (atomic_load64(&b->held) != i + 1) return;
  // Exclusive, so no reader copies a half-written hash. Two threads may ask at the same time,
  // hence the second test under the lock.
  mutex_shared_lock(b->array->lock, MUTEX_SHARED_EXCLUSIVE);
  if (atomic_load64(&b->held) == i + 1) {
    const blocklets_entry_t e = blocklets_array_entry(b->array, i);
    signature_t *sg = sg_create(b->signature_id);
    sg_compute(sg, e.data, e.length, e.hash);
    sg_destroy(sg);
    atomic_store64(&b->held, 0);
  }
  mutex_shared_unlock(b->array->lock);
}

}  // namespace

void blocklets_parse(blocklets_object_t *b, const void *data, uint64_t length,
                     const array_t *boundaries, uint64_t min_distance) {
  start_block(b, data, length, boundaries, min_distance, false);
}

void blocklets_parse_lazy_last(blocklets_object_t *b, const void *data, uint64_t length,
                               const array_t *boundaries, uint64_t min_distance) {
  // Holding back the last hash works only where the cutting thread hashes; with workers this
  // behaves as blocklets_parse. The data must remain valid until the last hash has been fetched,
  // even after blocklets_wait_idle, because the held entry already counts as hashed.
  start_block(b, data, length, boundaries, min_distance, b->worker_count == 0);
}

uint64_t blocklets_get(blocklets_object_t *b, uint64_t i, void *hash) {
  blocklets_check(b, CHECK_QUICK);
  // A return of 0 means that the input ended before blocklet i. Without a hash buffer the length
  // is returned as soon as the blocklet is cut, whether or not it is hashed.
  if (!blocklets_counter_wait_parsed(b->counter, i)) return 0;
  if (hash != nullptr) {
    blocklets_counter_wait_hashed(b->counter, i);
    hash_held(b, i);
  }
  return blocklets_array_get(b->array, i, static_cast<unsigned char *>(hash));
}

bool blocklets_wait_parsed(blocklets_object_t *b, uint64_t i) {
  blocklets_check(b, CHECK_QUICK);
  return blocklets_counter_wait_parsed(b->counter, i);
}

uint64_t blocklets_parsed_count(blocklets_object_t *b) {
  blocklets_check(b, CHECK_QUICK);
  // While cutting goes on the count still rises, so the call waits for idle to give the final
  // number; hashing may still be under way.
  blocklets_counter_wait_idle(b->counter);
  return blocklets_counter_parsed(b->counter);
}

void blocklets_wait_idle(blocklets_object_t *b) {
  blocklets_check(b, CHECK_QUICK);
  blocklets_counter_wait_all(b->counter);
}

void blocklets_reset(blocklets_object_t *b) {
  blocklets_check(b, CHECK_MEDIUM);
  blocklets_counter_wait_all(b->counter);
  blocklets_counter_reset(b->counter);
  blocklets_array_clear(b->array);
  atomic_store64(&b->held, 0);
  // Entry numbers start again at 0, so each worker must return to its own first entry; otherwise
  // it would hash at its old position.
  for (uint64_t k = 0; k < b->worker_count; ++k) blocklets_hash_thread_reset(b->workers[k], k);
}

uint64_t blocklets_hash_width(const blocklets_object_t *b) { return b->array->width; }

error_stack_t *blocklets_parse_file(blocklets_object_t *b, const char *path) {
  blocklets_check(b, CHECK_MEDIUM);
  blocklets_counter_wait_all(b->counter);
  // No entry may be held back here: it would point into the local buffer, which is gone after the
  // return.
  b->lazy_last = false;
  file_t *file = nullptr;
  error_stack_t *e = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
  if (e != nullptr) return e;
  const uint64_t min = blocklet_parser_min(b->parser);
  const uint64_t max = blocklet_parser_max(b->parser);
  // Content-defined cuts look up to max bytes ahead and MD5-02 16 beyond:
  // with that much buffered, a cut does not depend on where a read ended.
  const uint64_t lookahead = max + 16;
  std::vector<unsigned char> buffer;
  uint64_t start = 0;  // first unparsed byte in buffer
  bool eof = false;
  blocklets_counter_set_idle(b->counter, false);
  for (;;) {
    // Refills while fewer than max + 16 bytes lie ahead, for example 32784 with a maximum of
    // 32768. Only at the end of the file is the partitioner given less than that.
    while (!eof && buffer.size() - start < lookahead && e == nullptr) {
      // Every entry pointing into the buffer is hashed before it moves.
      blocklets_counter_set_idle(b->counter, true);
      // Workers may be asleep with part of a batch pending; without this flush the wait on the
      // next line would not end.
      flush_hashing(b);
      blocklets_counter_wait_all(b->counter);
      // Only the unparsed tail is carried over, so the buffer does not grow with the size of the
      // file.
      std::vector<unsigned char> next(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                      buffer.end());
      const uint64_t tail = next.size();
      next.resize(tail + BLOCKLETS_FILE_READ);
      uint64_t got = 0;
      e = file_read(file, next.data() + tail, BLOCKLETS_FILE_READ, &got);
      next.resize(tail + got);
      buffer.swap(next);
      start = 0;
      blocklets_counter_set_idle(b->counter, false);
      blocklets_array_anticipate(b->array, buffer.size());
      // A short read is not taken as the end of the file; only a read of zero bytes is.
      if (got == 0) eof = true;
    }
    // After a read error the buffered tail is left uncut, while the blocklets found before it
    // remain in the array.
    if (e != nullptr || buffer.size() == start) break;
    const uint64_t r = buffer.size() - start;
    const uint64_t L = blocklet_parser_parse(b->parser, buffer.data() + start, r);
    BL_ASSERT(L != 0, "blocklet_length==0.");
    BL_ASSERT(!(L < min && L != r), "Blocklet too short.");
    BL_ASSERT(L <= r, "Blocklet base.");
    BL_ASSERT(L <= max, "Blocklet too long.");
    const uint64_t cut = L == 0 ? blocklet_parser_fallback_cut(max, r) : std::min(L, r);
    add_blocklet(b, buffer.data() + start, cut);
    start += cut;
  }
  e = es_merge(e, file_close(file));
  // Runs after an error too, since later calls wait for idle. The hashes must be complete before
  // the buffer is destroyed; afterwards the lengths and hashes stay usable, but the data addresses
  // in the entries do not.
  blocklets_counter_set_idle(b->counter, true);
  flush_hashing(b);
  blocklets_counter_wait_all(b->counter);
  return e;
}
