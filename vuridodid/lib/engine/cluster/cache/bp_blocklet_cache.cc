// bp_blocklet_cache: cached segments of a cluster body (see the header).
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_cache.h"

#include <mutex>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace {

// Takes a const cache but returns a writable entry, so lookups and removals can share it.
bp_blocklet_cache_segment_t *segment(const bp_blocklet_cache_t *cache, uint64_t i) {
  return static_cast<bp_blocklet_cache_segment_t *>(array_get(cache->segments, i));
}

// Large buffers let go, kept for the next segment they fit. Never
// destroyed, so that no thread meets it gone at exit.
struct spare_pool_t {
  // Needed besides the cluster cache's own mutex, because the pool is shared by every cache in the
  // process.
  std::mutex mutex;
  std::vector<std::pair<uint8_t *, uint64_t>> buffers;  // buffer, capacity
  // The sum of the capacities in buffers; both change together under the mutex.
  uint64_t bytes = 0;
};

// The count and the byte limit both apply. Buffers of 262144 bytes reach eight at 2 MiB in all,
// while of 5 MiB buffers only six fit under the 32 MiB limit.
constexpr uint64_t kSpareBuffers = 8;
constexpr uint64_t kSpareGrain = 65536;

// The static is initialised once, even when several threads make the first call together.
spare_pool_t &spares() {
  static spare_pool_t *pool = new spare_pool_t();
  return *pool;
}

// Large buffers in whole grains, so that ranges of about one size meet.
uint64_t capacity_for(uint64_t length) {
  // Short lengths are taken exactly, and zero becomes 1 so that the allocator is never asked for
  // an empty buffer.
  if (length < BP_BLOCKLET_CACHE_SPARE_FROM) return length == 0 ? 1 : length;
  // Rounds up: 300000 becomes 5 grains, 327680 bytes, while 262144 is already 4 whole grains and
  // stays.
  return (length + kSpareGrain - 1) / kSpareGrain * kSpareGrain;
}

// The smallest kept buffer that holds length bytes without wasting more
// than half of it again, or null.
uint8_t *take_spare(uint64_t length, uint64_t *capacity) {
  // Short segments skip the lock, as nothing below this length is ever put in the pool.
  if (length < BP_BLOCKLET_CACHE_SPARE_FROM) return nullptr;
  spare_pool_t &pool = spares();
  std::lock_guard<std::mutex> hold(pool.mutex);
  size_t best = pool.buffers.size();
  for (size_t i = 0; i < pool.buffers.size(); ++i) {
    const uint64_t c = pool.buffers[i].second;
    // The first test must come first, since it keeps the unsigned subtraction from wrapping. For a
    // length of 400000 the excess may be up to 200000, so a buffer of 589824 is taken and one of
    // 655360 is passed over.
    if (c < length || c - length > length / 2) continue;
    if (best == pool.buffers.size() || c < pool.buffers[best].second) best = i;
  }
  if (best == pool.buffers.size()) return nullptr;
  uint8_t *buffer = pool.buffers[best].first;
  *capacity = pool.buffers[best].second;
  // From here the caller owns the buffer, and the pool forgets it before the lock is released.
  pool.bytes -= *capacity;
  pool.buffers.erase(pool.buffers.begin() + static_cast<std::ptrdiff_t>(best));
  return buffer;
}

// Ends the segment's ownership of its buffer by keeping or freeing it. The entry still holds the
// old pointer afterwards, so callers drop it from the array next.
void let_go(const bp_blocklet_cache_segment_t *s) {
  if (s->capacity >= BP_BLOCKLET_CACHE_SPARE_FROM) {
    spare_pool_t &pool = spares();
    std::lock_guard<std::mutex> hold(pool.mutex);
    // The limits are tested with the newcomer counted in. When it doesn't fit it is freed, and the
    // buffers already kept stay.
    if (pool.buffers.size() < kSpareBuffers && pool.bytes + s->capacity <= BP_BLOCKLET_CACHE_SPARE_BYTES) {
      pool.buffers.emplace_back(s->buffer, s->capacity);
      pool.bytes += s->capacity;
      return;
    }
  }
  mem_aligned_free(s->buffer);
}

void charge_off(bp_blocklet_cache_t *cache, uint64_t cost) {
  RS_ASSERT(cache->accounted >= cost, "Blocklet cache size is wrong.");
  // Clamped so that the counter stops at zero instead of wrapping if execution continues past the
  // assertion.
  cache->accounted -= cost <= cache->accounted ? cost : cache->accounted;
}

}  // namespace

// Based on length, not capacity, so adding and removing a segment charge the same amount whichever
// buffer it got. A length of 300000 costs 304120.
uint64_t bp_blocklet_cache_segment_cost(uint64_t length) {
  return length + BP_BLOCKLET_CACHE_SEGMENT_OVERHEAD;
}

bp_blocklet_cache_t *bp_blocklet_cache_create(void) {
  // The zeroed memory is also what starts accounted at 0.
  auto *cache = static_cast<bp_blocklet_cache_t *>(mem_calloc(sizeof(bp_blocklet_cache_t)));
  cache->magic1 = BP_BLOCKLET_CACHE_MAGIC1;
  cache->segments = array_new(sizeof(bp_blocklet_cache_segment_t));
  cache->magic2 = BP_BLOCKLET_CACHE_MAGIC2;
  return cache;
}

void bp_blocklet_cache_destroy(bp_blocklet_cache_t *cache) {
  bp_blocklet_cache_check(cache);
  // Must precede the dead magic values, because clearing checks the cache again. Large buffers may
  // pass to the pool and outlive the cache.
  bp_blocklet_cache_clear(cache);
  array_free(cache->segments);
  cache->magic1 = BP_BLOCKLET_CACHE_MAGIC1_DEAD;
  cache->magic2 = BP_BLOCKLET_CACHE_MAGIC2_DEAD;
  mem_free(cache);
}

uint64_t bp_blocklet_cache_get_size(const bp_blocklet_cache_t *cache) { return cache->accounted; }

// A linear scan that needs one segment to cover the whole range. Neighbours are not joined: with
// segments [0, 4096) and [4096, 8192), a request for 200 bytes at 4000 finds nothing.
const bp_blocklet_cache_segment_t *bp_blocklet_cache_find(const bp_blocklet_cache_t *cache,
                                                          uint64_t offset, uint64_t length) {
  bp_blocklet_cache_check(cache);
  for (uint64_t i = 0; i < array_count(cache->segments); ++i) {
    const bp_blocklet_cache_segment_t *s = segment(cache, i);
    if (s->offset <= offset && s->offset + s->length >= offset + length) return s;
  }
  return nullptr;
}

bool bp_blocklet_cache_contains(const bp_blocklet_cache_t *cache, uint64_t offset,
                                uint64_t length) {
  return bp_blocklet_cache_find(cache, offset, length) != nullptr;
}

// The cache keeps ownership of the buffer and the caller only fills it. The segment can be found
// as soon as this returns, so it must be filled before anyone reads through it. Overlapping or
// equal ranges are not looked for.
error_stack_t *bp_blocklet_cache_add(bp_blocklet_cache_t *cache, log_t *log, uint64_t offset,
                                     uint64_t length, uint8_t **buffer) {
  bp_blocklet_cache_check(cache);
  *buffer = nullptr;
  uint64_t capacity = 0;
  void *memory = take_spare(length, &capacity);
  if (memory == nullptr) {
    capacity = capacity_for(length);
    error_stack_t *e = bp_malloc_aligned(log, "1516C674", capacity, BP_BLOCKLET_CACHE_ALIGNMENT, &memory);
    // Nothing has changed at this point: no segment was added, nothing was charged and *buffer is
    // null.
    if (e != nullptr) return e;
  }
  const bp_blocklet_cache_segment_t s{offset, length, static_cast<uint8_t *>(memory), capacity};
  array_append(cache->segments, &s);
  cache->accounted += bp_blocklet_cache_segment_cost(length);
  *buffer = s.buffer;
  return nullptr;
}

void bp_blocklet_cache_remove(bp_blocklet_cache_t *cache, uint64_t offset, uint64_t length) {
  bp_blocklet_cache_check(cache);
  for (uint64_t i = 0; i < array_count(cache->segments); ++i) {
    bp_blocklet_cache_segment_t *s = segment(cache, i);
    // Only an exact match counts, not a range inside a segment. Of equal segments, the first goes
    // and the others stay.
    if (s->offset != offset || s->length != length) continue;
    charge_off(cache, bp_blocklet_cache_segment_cost(length));
    // Both the charge and the buffer are settled while the entry is still in the array.
    let_go(s);
    array_remove(cache->segments, i);
    return;
  }
  RS_FAIL("Cached blocklet data not found.");
}

uint64_t bp_blocklet_cache_remove_within(bp_blocklet_cache_t *cache, uint64_t offset,
                                         uint64_t length) {
  bp_blocklet_cache_check(cache);
  uint64_t freed = 0;
  for (uint64_t i = 0; i < array_count(cache->segments);) {
    bp_blocklet_cache_segment_t *s = segment(cache, i);
    // Segments that straddle an edge stay. For offset 8192 and length 8192, [8192, 12288) goes but
    // [4096, 12288) remains.
    if (s->offset < offset || s->offset + s->length > offset + length) {
      ++i;
      continue;
    }
    const uint64_t cost = bp_blocklet_cache_segment_cost(s->length);
    charge_off(cache, cost);
    freed += cost;
    let_go(s);
    // The index is not advanced, since another entry may now stand at i.
    array_remove(cache->segments, i);
  }
  return freed;
}

void bp_blocklet_cache_clear(bp_blocklet_cache_t *cache) {
  bp_blocklet_cache_check(cache);
  for (uint64_t i = 0; i < array_count(cache->segments); ++i) {
    bp_blocklet_cache_segment_t *s = segment(cache, i);
    charge_off(cache, bp_blocklet_cache_segment_cost(s->length));
    let_go(s);
  }
  // Entries are dropped together after the loop, so the indexes stay steady while buffers are let
  // go.
  array_clear(cache->segments);
  RS_ASSERT(cache->accounted == 0, "Size should be zero here.");
}

namespace {

// The callback through which the header's reader gets its data; argument is the cache. It hands
// out the whole segment with its body offset, so the reader can locate blocklet i inside it. The
// cache still owns the memory.
error_stack_t *find_cached(void *argument, bp_cluster_header_t *header, uint32_t i,
                           const uint8_t **segment, uint64_t *offset, uint64_t *length) {
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(header);
  const bp_blocklet_cache_segment_t *s =
      bp_blocklet_cache_find(static_cast<bp_blocklet_cache_t *>(argument),
                             bp_cluster_blocklets_get_offset(t, i),
                             bp_cluster_blocklets_get_element_length(t, i));
  RS_ASSERT(s != nullptr, "Data is not cached.");
  if (s == nullptr) return es_new(ES_CODE_INTERNAL, "Data is not cached.");
  *segment = s->buffer;
  *offset = s->offset;
  *length = s->length;
  return nullptr;
}

}  // namespace

// Loads nothing itself: each blocklet the reader asks for must already lie within one segment, or
// find_cached reports an internal error. Segments must not be removed while the call runs.
error_stack_t *bp_blocklet_cache_read_listed(bp_blocklet_cache_t *cache, log_t *log,
                                             bp_cluster_header_t *header,
                                             uint64_t must_decompress,
                                             bp_cluster_context_t *context,
                                             bp_cluster_read_request_t *requests,
                                             const uint32_t *list, uint32_t count) {
  bp_blocklet_cache_check(cache);
  return bp_cluster_header_read_listed(header, log, must_decompress, context, find_cached, cache,
                                       requests, list, count);
}

void bp_blocklet_cache_check(const bp_blocklet_cache_t *cache) {
  RS_ASSERT(cache != nullptr, "Blocklet cache is NULL.");
  // Keeps the magic tests from dereferencing null if the assertion returns.
  if (cache == nullptr) return;
  RS_ASSERT(cache->magic1 == BP_BLOCKLET_CACHE_MAGIC1, "Blocklet cache MAG1.");
  RS_ASSERT(cache->magic2 == BP_BLOCKLET_CACHE_MAGIC2, "Blocklet cache MAG2.");
}

void bp_blocklet_cache_spare_counts(uint64_t *buffers, uint64_t *bytes) {
  spare_pool_t &pool = spares();
  std::lock_guard<std::mutex> hold(pool.mutex);
  *buffers = pool.buffers.size();
  *bytes = pool.bytes;
}

void bp_blocklet_cache_spare_release(void) {
  std::vector<std::pair<uint8_t *, uint64_t>> buffers;
  {
    spare_pool_t &pool = spares();
    std::lock_guard<std::mutex> hold(pool.mutex);
    // Taking the list out under the lock lets the freeing below run without it, so other threads
    // are not held up.
    buffers.swap(pool.buffers);
    pool.bytes = 0;
  }
  for (const auto &b : buffers) mem_aligned_free(b.first);
}

void bp_blocklet_cache_nop(void) {}
