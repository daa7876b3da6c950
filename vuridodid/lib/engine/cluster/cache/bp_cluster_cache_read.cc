// bp_cluster_cache_read: blocklets of a checked-out cluster, from its body
// or through its blocklet cache in gap-merged runs of whole transfer
// blocks charged against the body budget.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_index.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_creator.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_pool.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_preallocator.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_states.h"

// Reads blocklets of cached clusters, from the whole body if it is complete and otherwise from
// parts of it fetched through the queue. The exclusive path keeps fetched ranges in the cluster's
// pieces for later requests, while the shared path uses a buffer of its own and drops it before
// returning. Both reserve the cost of a range in the body budget before allocating it, and return
// the charge if the read fails. Disk reads and decoding run without the cache mutex, so the
// exclusive path relies on its caller having the cluster checked out.
error_stack_t *bp_ccache_read_range(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, uint64_t offset,
                          uint64_t length) {
  const uint64_t block = c->transfer_block;
  const uint64_t body = bp_cluster_get_body_length(x->cluster);
  // Widens the range to whole transfer blocks, the last one cut at the end of the body. With block
  // 4096, offset 5000, length 3000 and body 10000, start is 4096 and end is 8192; with body 8100,
  // end is 8100.
  uint64_t start = offset / block * block;
  uint64_t end = std::min(body, (offset + length + block - 1) / block * block);
  // The end was already cut to the body, which would hide a range that runs past it, so the
  // unrounded end is tested as well. An empty range is refused too.
  if (end <= start || offset + length > body)
    return es_new(6, "Blocklet range %lu+%lu lies outside the body of cluster %u. Internal reference #1AD947DD.",
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                  bp_cluster_get_number(x->cluster));
  const uint64_t cost = bp_blocklet_cache_segment_cost(end - start);
  error_stack_t *e = nullptr;
  // A cluster that already holds ranges first asks with false as the last argument. If that fails
  // with 10019 it gives up its own ranges and asks again with true. A cluster with nothing to give
  // up asks with true at once.
  if (bp_blocklet_cache_get_size(x->pieces) != 0) {
    e = bp_ccache_reserve(c, log, lk, cost, false);
    if (e != nullptr && es_get_code(e) == 10019) {
      es_free(e);
      // The charge is returned before the clear, because the size of the pieces is what tells how
      // much to return.
      bp_ccache_release_charge(c, bp_blocklet_cache_get_size(x->pieces));
      bp_blocklet_cache_clear(x->pieces);
      e = bp_ccache_reserve(c, log, lk, cost, true);
    }
  } else {
    e = bp_ccache_reserve(c, log, lk, cost, true);
  }
  if (e != nullptr) return e;
  uint8_t *buffer = nullptr;
  // The range is entered before its bytes have arrived, and buffer receives the place to read them
  // into. Until the read below succeeds the range must not be decoded.
  e = bp_blocklet_cache_add(x->pieces, log, start, end - start, &buffer);
  if (e != nullptr) {
    bp_ccache_release_charge(c, cost);
    return e;
  }
  const uint32_t n = bp_cluster_get_number(x->cluster);
  // Other threads can use the cache during the disk read. The entry and the buffer are used across
  // the gap, which holds only while no one else changes this cluster's pieces.
  lk.unlock();
  uint64_t got = 0;
  e = bp_cluster_queue_read_body_range(c->queue, log, n, start, end - start, buffer, &got);
  // A short read is an error, since the tail of the buffer would otherwise count as cached body
  // bytes.
  if (e == nullptr && got != end - start)
    e = es_new(6, "Short read of cluster %u body: %lu of %lu bytes.", n, static_cast<unsigned long>(got),
               static_cast<unsigned long>(end - start));
  lk.lock();
  if (e != nullptr) {
    // Takes the unfilled range out again, so that a later lookup does not find it and take it for
    // a hit, and returns its charge to keep the budget in step with the pieces.
    bp_blocklet_cache_remove(x->pieces, start, end - start);
    bp_ccache_release_charge(c, cost);
  }
  return e;
}

// Blocklets from the cached ranges of the checked-out cluster, with the
// cache mutex let go: nobody else touches its pieces (see
// bp_ccache_read_range), and one cluster's decompression and hash checks
// must not hold up every other reader of the cache.
static error_stack_t *decode_unlocked(bp_ccache_lock_t &lk, bp_ccache_entry_t *x, log_t *log,
                                      bp_cluster_header_t *header, uint64_t must_decompress,
                                      bp_cluster_context_t *context, bp_cluster_read_request_t *requests,
                                      const std::vector<uint32_t> &list) {
  // With nothing to decode the mutex is not let go at all.
  if (list.empty()) return nullptr;
  lk.unlock();
  error_stack_t *e = bp_blocklet_cache_read_listed(x->pieces, log, header, must_decompress, context,
                                                   requests, list.data(), static_cast<uint32_t>(list.size()));
  // The mutex is taken again before the error is looked at, so callers hold it on return in either
  // case.
  lk.lock();
  return e;
}

// Serves requests of an incomplete cluster: cached ranges first, the rest
// in gap-merged runs read into the blocklet cache; each group is decoded
// in one batch.
static error_stack_t *read_pieces(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, uint64_t must_decompress,
                           bp_cluster_context_t *context, bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_header_t *header = bp_cluster_get_header(x->cluster);
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(header);
  // The pieces are created by the first partial read, and the entry joins the body cache at that
  // moment only, not on later reads.
  if (x->pieces == nullptr) {
    x->pieces = bp_blocklet_cache_create();
    if (x->pieces == nullptr) return es_new(10008, "Out of memory for the blocklet cache of cluster %u.",
                                            bp_cluster_get_number(x->cluster));
    bp_ccache_enter_body_cache(c, bp_cluster_get_number(x->cluster), x);
  }
  // Both lists hold positions in requests, not blocklet indexes, because the decoder is given the
  // request array together with such a list.
  std::vector<uint32_t> misses, hits;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = requests[k].blocklet_index;
    // The index is tested first, as the flags may only be looked up for an index within the count.
    if (i >= bp_cluster_blocklets_get_count(t) ||
        (bp_cluster_blocklets_get_flags(t, i) & BP_CLUSTER_BLOCKLET_COMPACTED) != 0) {
      // The hits before it are served first, as a read in turn would.
      error_stack_t *e = decode_unlocked(lk, x, log, header, must_decompress, context, requests, hits);
      if (e != nullptr) return e;
      return es_new(6, "Blocklet %u of cluster %u is compacted. Internal reference #1AD947DD.", i,
                    bp_cluster_get_number(x->cluster));
    }
    if (!bp_blocklet_cache_contains(x->pieces, bp_cluster_blocklets_get_offset(t, i),
                                    bp_cluster_blocklets_get_element_length(t, i)))
      misses.push_back(k);
    else
      hits.push_back(k);
  }
  // Hits are decoded before any miss is read, because bp_ccache_read_range may clear the pieces to
  // make room and the hits would be gone.
  error_stack_t *e = decode_unlocked(lk, x, log, header, must_decompress, context, requests, hits);
  if (e != nullptr) return e;
  // Hits are counted only once they have been decoded without error.
  bp_statistics_add(c->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, static_cast<int64_t>(hits.size()));
  std::vector<uint32_t> run;
  // Each pass handles one run, the misses from m up to but not including end. If the third of five
  // misses does not merge, the first run is misses 0 and 1 and the next pass starts at 2.
  for (size_t m = 0; m < misses.size();) {
    const uint32_t first = requests[misses[m]].blocklet_index;
    uint64_t offset = bp_cluster_blocklets_get_offset(t, first);
    uint64_t length = bp_cluster_blocklets_get_element_length(t, first);
    size_t end = m + 1;
    // Misses are tried in request order, unsorted, so blocklets that lie close together in the
    // body share a read only if their requests follow one another. The first miss that does not
    // merge ends the run.
    for (; end < misses.size(); ++end) {
      const uint32_t i = requests[misses[end]].blocklet_index;
      uint64_t o = 0, l = 0;
      if (bp_range_merge(offset, length, bp_cluster_blocklets_get_offset(t, i),
                         bp_cluster_blocklets_get_element_length(t, i), c->read_gap, &o, &l) == 0)
        break;
      offset = o;
      length = l;
    }
    e = bp_ccache_read_range(c, log, lk, x, offset, length);
    if (e != nullptr) return e;
    run.assign(misses.begin() + static_cast<std::ptrdiff_t>(m), misses.begin() + static_cast<std::ptrdiff_t>(end));
    // The run is decoded before the next one is read, since that read may clear the range just
    // fetched.
    e = decode_unlocked(lk, x, log, header, must_decompress, context, requests, run);
    if (e != nullptr) return e;
    // A failed run returns earlier, so requests of former runs may already be filled in when the
    // caller gets an error.
    m = end;
  }
  return nullptr;
}

// Writes the listed clusters: those free at once in copy mode, then the
// others after waiting for their locks.

error_stack_t *bp_cluster_cache_read_blocklets(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                               uint64_t must_decompress, bp_cluster_context_t *context,
                                               bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_cache_check(cache);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
  // A complete cluster is served from its own body, without the cache mutex or the entry, and its
  // requests all count as hits.
  if (bp_cluster_is_complete(cluster)) {
    bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
    return bp_cluster_read_blocklets(cluster, log, must_decompress, context, requests, count);
  }
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, bp_cluster_get_number(cluster));
  // The pieces belong to the entry, so the caller must pass the very object the cache holds under
  // this number, not another with the same number.
  RS_ASSERT(x != nullptr && x->cluster == cluster, "Cluster is not in cache.");
  return read_pieces(cache, log, lk, x, must_decompress, context, requests, count);
}


// The span of the requests of an incomplete cluster, read into a buffer of
// this call's own (charged to the body budget while it is held, never
// entered in the cluster's blocklet cache, which is its reader's alone) and
// decoded from there.
static error_stack_t *read_span_shared(bp_cluster_cache_t *c, log_t *log, bp_cluster_t *cluster,
                                       uint64_t must_decompress, bp_cluster_context_t *context,
                                       bp_cluster_read_request_t *requests, uint32_t count) {
  // Without requests low would stay at UINT64_MAX and the rounding below would work on a
  // meaningless range.
  if (count == 0) return nullptr;
  bp_cluster_header_t *header = bp_cluster_get_header(cluster);
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(header);
  const uint32_t n = bp_cluster_get_number(cluster);
  // One span covers all the requests, including any unwanted bytes between them, so this path
  // makes a single disk read whatever the gaps.
  uint64_t low = UINT64_MAX, high = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = requests[k].blocklet_index;
    if (i >= bp_cluster_blocklets_get_count(t) ||
        (bp_cluster_blocklets_get_flags(t, i) & BP_CLUSTER_BLOCKLET_COMPACTED) != 0)
      return es_new(6, "Blocklet %u of cluster %u is compacted. Internal reference #1AD947DE.", i, n);
    const uint64_t offset = bp_cluster_blocklets_get_offset(t, i);
    low = std::min(low, offset);
    high = std::max(high, offset + bp_cluster_blocklets_get_element_length(t, i));
  }
  const uint64_t block = c->transfer_block;
  const uint64_t body = bp_cluster_get_body_length(cluster);
  // Requests at 1000+200 and 9000+500 give low 1000 and high 9500; with block 4096 and a large
  // enough body, the read runs from 0 to 12288.
  const uint64_t start = low / block * block;
  const uint64_t end = std::min(body, (high + block - 1) / block * block);
  if (high > body || end <= start)
    return es_new(6, "Blocklet range %lu+%lu lies outside the body of cluster %u. Internal reference #1AD947DF.",
                  static_cast<unsigned long>(low), static_cast<unsigned long>(high - low), n);
  const uint64_t cost = bp_blocklet_cache_segment_cost(end - start);
  {
    // The mutex is held for the reservation only and is free again before the buffer is allocated
    // and filled.
    bp_ccache_lock_t lk(c->mutex);
    error_stack_t *e = bp_ccache_reserve(c, log, lk, cost, true);
    // Nothing is charged yet, so a plain return is right here. Later failures must fall through to
    // the end, where the charge is returned.
    if (e != nullptr) return e;
  }
  bp_blocklet_cache_t *own = bp_blocklet_cache_create();
  uint8_t *buffer = nullptr;
  error_stack_t *e = own == nullptr ? es_new(10008, "Out of memory for a shared read of cluster %u.", n)
                                    : bp_blocklet_cache_add(own, log, start, end - start, &buffer);
  uint64_t got = 0;
  // Each step runs only if the ones before it succeeded, so the first error is kept and the
  // cleanup below happens once.
  if (e == nullptr) e = bp_cluster_queue_read_body_range(c->queue, log, n, start, end - start, buffer, &got);
  if (e == nullptr && got != end - start)
    e = es_new(6, "Short read of cluster %u body: %lu of %lu bytes.", n, static_cast<unsigned long>(got),
               static_cast<unsigned long>(end - start));
  // The buffer begins at start, not at the beginning of the body, so start is passed along for
  // placing blocklets whose offsets count from the body's first byte.
  if (e == nullptr)
    e = bp_cluster_header_read_blocklets(header, log, must_decompress, context, buffer, start, end - start,
                                         requests, count, true);
  // The buffer is freed before its charge is returned, so the budget does not offer room that is
  // still in use.
  if (own != nullptr) bp_blocklet_cache_destroy(own);
  bp_ccache_lock_t lk(c->mutex);
  bp_ccache_release_charge(c, cost);
  return e;
}

error_stack_t *bp_cluster_cache_read_blocklets_shared(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                                      uint64_t must_decompress, bp_cluster_context_t *context,
                                                      bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_cache_check(cache);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
  // The shared path does not look in the pieces, so an incomplete cluster adds to the requests but
  // not to the hits.
  if (!bp_cluster_is_complete(cluster))
    return read_span_shared(cache, log, cluster, must_decompress, context, requests, count);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
  return bp_cluster_read_blocklets_shared(cluster, log, must_decompress, context, requests, count);
}
