// bp_cluster_cache: header and body caches within their budgets, cluster
// locks, check-out and check-in, flush and eviction through the I/O queue.
#include "vuridodid/lib/engine/cluster/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_cache_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/bp_blocklet_cache.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_allocator.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_cache_index.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_creator.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header_entry.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_pool.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_preallocator.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_queue.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_states.h"

// --- cluster locks ---------------------------------------------------------

void bp_ccache_lock_cluster(bp_cluster_cache_t *c, uint32_t n) {
  // The lock is just membership of the number in c->locked, with no record of who owns it. A
  // thread that asks twice for the same cluster therefore waits on itself forever, and any thread
  // may do the unlocking. Don't wait here while holding c->mutex: the current holder may need that
  // mutex in check-in before it can unlock, and then neither side moves.
  std::unique_lock<std::mutex> lk(c->locks_mutex);
  c->unlocked.wait(lk, [&] { return c->locked.count(n) == 0; });
  c->locked.insert(n);
}

bool bp_ccache_try_cluster(bp_cluster_cache_t *c, uint32_t n) {
  std::lock_guard<std::mutex> lk(c->locks_mutex);
  // The insert reports false when the number was already there, so test and claim are one step
  // under locks_mutex. As it doesn't wait for the holder, it may be called with c->mutex held,
  // which is how evict_one and bp_ccache_reserve use it.
  return c->locked.insert(n).second;
}

void bp_ccache_unlock_cluster(bp_cluster_cache_t *c, uint32_t n) {
  {
    std::lock_guard<std::mutex> lk(c->locks_mutex);
    RS_ASSERT(c->locked.erase(n) == 1, "Cluster %u is not locked.", n);
  }
  // Two groups of waiters hang on an unlock: threads that want this very cluster, and threads in
  // bp_ccache_reserve that need some body to become droppable. Both are woken after locks_mutex is
  // released, so they don't wake up just to block on it.
  c->unlocked.notify_all();
  c->freed.notify_all();
}

static bool is_locked(bp_cluster_cache_t *c, uint32_t n) {
  // The answer may be out of date as soon as the guard is gone, so use it as a hint and not as a
  // claim on the cluster. Callers here hold c->mutex already, which fixes the nesting order:
  // c->mutex first, then locks_mutex.
  std::lock_guard<std::mutex> lk(c->locks_mutex);
  return c->locked.count(n) != 0;
}

// --- the queue's executors: the body tree and the header log ---------------

static bp_cluster_cache_t *of(void *context) { return static_cast<bp_cluster_cache_t *>(context); }

static error_stack_t *store_read_body(void *x, log_t *log, uint32_t n, bp_cluster_body_t *body) {
  return bp_cluster_body_tree_read(of(x)->tree, log, n, body);
}
static error_stack_t *store_read_range(void *x, log_t *log, uint32_t n, uint64_t offset, uint64_t length, void *buffer,
                                uint64_t *got) {
  return bp_cluster_body_tree_read_range(of(x)->tree, log, n, offset, length, buffer, got);
}
static error_stack_t *store_write_body(void *x, log_t *log, uint32_t n, const bp_cluster_body_t *body, bool temporary,
                                int64_t delta) {
  return bp_cluster_body_tree_write(of(x)->tree, log, n, body, temporary, &delta);
}
static error_stack_t *store_truncate(void *x, log_t *log, uint32_t n, uint64_t length, int64_t delta) {
  return bp_cluster_body_tree_truncate(of(x)->tree, log, n, length, delta);
}
static error_stack_t *store_unallocate(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_unallocate(of(x)->tree, log, n);
}
static error_stack_t *store_delete_temp(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_delete_temp(of(x)->tree, log, n);
}
// An empty record: the log has no entry and no body to rebuild one from.
static error_stack_t *store_read_header(void *x, log_t *, uint32_t n, std::vector<uint8_t> *record) {
  bp_cluster_cache_t *c = of(x);
  record->clear();
  // Starting from the no-slot value lets the test below tell a cluster found in the log from one
  // that wasn't. Having no slot but some blocklets still counts as found, since the header was
  // then rebuilt from a body.
  uint64_t slot = BP_CLUSTER_HEADER_NO_SLOT;
  bp_cluster_t *cluster = nullptr;
  error_stack_t *e = bp_cluster_header_log_load_header(c->header_log, n, nullptr, &slot, &cluster);
  if (e != nullptr) return e;
  if (slot != BP_CLUSTER_HEADER_NO_SLOT || bp_cluster_get_blocklet_count(cluster) != 0) {
    // The entry comes back as a new[] array that belongs to the caller, so it is copied into the
    // record and freed here. Its first BP_CLUSTER_HEADER_ENTRY_SIZE bytes are the entry's own
    // part; check_out_existing skips them and treats a record no longer than that as no header.
    uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(c->header_log, cluster);
    record->assign(buffer, buffer + c->record_size);
    delete[] buffer;
  }
  bp_cluster_destroy(cluster);
  return nullptr;
}
static error_stack_t *store_append(void *x, log_t *, const bp_cluster_queue_header_t *items, uint32_t count) {
  bp_cluster_cache_t *c = of(x);
  // The log entries point into these copies. Both vectors get their final size up front, and each
  // copy is filled before its data() is taken, so the pointers stay valid until the append
  // returns.
  std::vector<std::vector<uint8_t>> copies(count);
  std::vector<bp_cluster_header_log_entry_t> entries(count);
  for (uint32_t i = 0; i < count; i++) {
    copies[i] = items[i].record;
    entries[i] = bp_cluster_header_log_entry_t{items[i].number, 0, copies[i].data(), 0};
  }
  // Taken only once the entries are ready, this mutex keeps the append apart from the header log
  // flush in bp_cluster_cache_flush_clusters, which takes the same one.
  std::lock_guard<std::mutex> turn(c->log_mutex);
  return bp_cluster_header_log_append(c->header_log, entries.data(), count);
}

// What the header log asks of the bodies.
static uint32_t bodies_count(void *x) { return bp_cluster_body_tree_get_prepared(of(x)->tree); }
static error_stack_t *bodies_exists(void *x, uint32_t n, bool *exists) {
  return bp_cluster_body_tree_body_present(of(x)->tree, nullptr, n, false, exists);
}
static error_stack_t *bodies_read(void *x, uint32_t n, bp_cluster_body_t *body) {
  return bp_cluster_body_tree_read(of(x)->tree, nullptr, n, body);
}
static error_stack_t *bodies_write(void *x, uint32_t n, bp_cluster_body_t *body, uint64_t) {
  int64_t delta = 0;
  return bp_cluster_body_tree_write(of(x)->tree, nullptr, n, body, true, &delta);
}

// What the creator asks of the body tree and the pool.
static error_stack_t *places_directories(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_prepare(of(x)->tree, log, n);
}
static bp_cluster_t *places_take(void *x, uint32_t n) { return bp_cluster_pool_get(of(x)->pool, n, true); }
static void places_give_back(void *x, bp_cluster_t *cluster) { bp_cluster_pool_put(of(x)->pool, cluster); }

// --- open and close ---------------------------------------------------------

static void destroy_parts(bp_cluster_cache_t *c, log_t *log, bool sync) {
  error_stack_t *e = nullptr;
  // The order follows who uses whom. The queue goes before the header log and the body tree
  // because its executors call both; the header log, the creator and the preallocator go before
  // the tree they work on; and the pool is last because clusters are given back to it. The null
  // tests let this run on a cache that was opened only halfway.
  if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
  if (c->queue != nullptr) bp_cluster_queue_destroy(c->queue);
  if (c->allocator != nullptr) bp_cluster_allocator_destroy(c->allocator);
  if (c->table != nullptr) e = es_merge(e, bp_cluster_table_close(c->table));
  if (c->creator != nullptr) bp_cluster_creator_destroy(c->creator);
  if (c->header_log != nullptr) e = es_merge(e, bp_cluster_header_log_close(c->header_log));
  if (c->preallocator != nullptr) e = es_merge(e, bp_cluster_preallocator_destroy(c->preallocator));
  if (c->tree != nullptr) e = es_merge(e, bp_cluster_body_tree_close(c->tree, log, sync));
  if (c->pool != nullptr) bp_cluster_pool_destroy(c->pool, log);
  // With the pointers cleared, a later open_locked starts from nothing, and the null tests on
  // preallocator and index elsewhere stay meaningful.
  c->index = nullptr;
  c->queue = nullptr;
  c->allocator = nullptr;
  c->table = nullptr;
  c->creator = nullptr;
  c->header_log = nullptr;
  c->preallocator = nullptr;
  c->tree = nullptr;
  c->pool = nullptr;
  c->upgraded.clear();
  c->recount_bytes = c->recount_clusters = false;
  // Errors from closing the parts are gathered only to be freed; the caller isn't told of them.
  if (e != nullptr) es_free(e);
}

static error_stack_t *open_locked(bp_cluster_cache_t *c, log_t *log) {
  // Opening is idempotent and happens under c->mutex, held by the caller. That is why check-out
  // and the getters can simply call open each time. After a failure open stays false, so the next
  // call tries again from the start.
  if (c->open) return nullptr;
  c->capacity = bp_cluster_cache_header_capacity(c->settings, c->states);
  c->body_limit = static_cast<uint64_t>(bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_CACHE_SIZE));
  c->body_charge = static_cast<uint64_t>(bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_SIZE));
  // At least 1, because bp_ccache_read_range divides by it. The gap below is held at 0 or more for
  // a similar reason: a negative setting cast to unsigned would become a huge gap and merge nearly
  // everything into one read.
  c->transfer_block = std::max<int64_t>(1, bp_settings_get(c->settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  c->read_gap = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(c->settings, BP_SETTING_RETRIEVE_MAX_GAP_SIZE)));
  c->body_bytes = 0;
  const int64_t aging = bp_settings_get(c->settings, BP_SETTING_CLUSTER_CACHE_AGING_ALGORITHM);
  // A setting outside 0 to CACHE_AGING_NONE falls back to LRU, so bp_ccache_age needs to know
  // three values only.
  c->aging = aging >= 0 && aging <= CACHE_AGING_NONE ? static_cast<uint32_t>(aging) : uint32_t{CACHE_AGING_LRU};
  c->record_size = bp_cluster_header_log_entry_size(c->settings, c->states);
  // From here each step runs only if those before it succeeded, and the first error is carried
  // down to the single clean-up near the end.
  error_stack_t *e = bp_cluster_pool_create(c->settings, c->states, c->capacity, log, &c->pool);
  if (e == nullptr) e = bp_cluster_body_tree_open(&c->tree, log, c->statistics, c->directory.c_str(), c->settings);
  if (e == nullptr) e = bp_cluster_preallocator_fix_unused(c->tree, log);
  // A high threshold of 0 means no preallocator at all. The pointer then stays null, and
  // write_body and check_out_new test it to decide whether there is preallocated space to shrink
  // or wait for.
  if (e == nullptr && bp_settings_get(c->settings, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0)
    e = bp_cluster_preallocator_create(&c->preallocator, log, c->tree, c->statistics, c->settings);
  // The log keeps the table's address: it lives in the cache.
  c->bodies = bp_cluster_header_log_bodies_t{c, bodies_count, bodies_exists, bodies_read, bodies_write};
  if (e == nullptr)
    e = bp_cluster_header_log_open(&c->bodies, log, c->settings, c->states, c->statistics, c->directory.c_str(),
                                   &c->header_log);
  uint32_t count = 0;
  if (e == nullptr) {
    // The header log's count sets the starting point for both the creator and the cluster table,
    // so the log has to be open before either of them.
    count = bp_cluster_header_log_get_cluster_count(c->header_log);
    bp_cluster_creator_places_t places = {c, bp_cluster_header_log_live_count(c->header_log), count,
                                          places_directories, places_take, places_give_back};
    e = bp_cluster_creator_create(c->settings, c->states, c->statistics, log, &places, &c->creator);
  }
  if (e == nullptr)
    e = bp_cluster_table_open(&c->table, c->statistics, log, c->directory.c_str(), c->settings, c->states, false,
                              count);
  if (e == nullptr) bp_ccache_start_recounts(c, log, count);
  if (e == nullptr) e = bp_cluster_allocator_create(&c->allocator, c->table, c->statistics, log, c->settings);
  if (e == nullptr) {
    static const bp_cluster_queue_store_t store = {nullptr,          store_read_body, store_read_range,
                                                   store_write_body, store_truncate,  store_unallocate,
                                                   store_delete_temp, store_read_header, store_append};
    // The static table is shared by every cache in the process, so the context, which differs for
    // each cache, goes into a local copy.
    bp_cluster_queue_store_t mine_store = store;
    mine_store.context = c;
    e = bp_cluster_queue_create(&mine_store, log, c->statistics, c->settings, c->record_size, &c->queue);
  }
  if (e == nullptr && bp_cluster_cache_index_wanted(c->settings))
    e = bp_cluster_cache_index_create(c->settings, c->states, log, c->capacity, &c->index);
  if (e != nullptr) {
    // Whatever was opened so far is taken down without a sync, and the cache object itself
    // survives in its closed state.
    destroy_parts(c, log, false);
    return e;
  }
  c->open = true;
  // Attached last, when all the parts it might reach exist. bp_cluster_cache_close does the
  // reverse and detaches first.
  bp_cluster_header_log_attach_cache(c->header_log, c);
  return nullptr;
}

// --- the caches -------------------------------------------------------------

bp_ccache_entry_t *bp_ccache_find(bp_cluster_cache_t *c, uint32_t n) {
  // Call this with c->mutex held. The pointer stays good while the entry is in the cache; once lk
  // has been let go, only holding the cluster's lock keeps eviction from removing it.
  auto it = c->entries.find(n);
  return it == c->entries.end() ? nullptr : &it->second;
}

void bp_ccache_release_charge(bp_cluster_cache_t *c, uint64_t size) {
  // body_bytes is unsigned. Releasing 20 from a balance of 10 would wrap to nearly 2^64, and
  // bp_ccache_reserve would then see a cache that can never be emptied far enough.
  RS_ASSERT(c->body_bytes >= size, "Body cache size decreasing too far, current: %lu, size: %lu.",
            static_cast<unsigned long>(c->body_bytes), static_cast<unsigned long>(size));
  c->body_bytes -= size;
}

void bp_ccache_leave_body_cache(bp_cluster_cache_t *c, bp_ccache_entry_t *x) {
  // Meant for complete bodies, which are charged the fixed body_charge whatever their real length.
  // An entry with a blocklet cache is charged by the size of its pieces instead and must leave
  // through bp_ccache_drop_pieces, or the wrong amount is given back.
  if (!x->in_body) return;
  c->body_order.erase(x->body_at);
  x->in_body = false;
  bp_ccache_release_charge(c, c->body_charge);
}

void bp_ccache_enter_body_cache(bp_cluster_cache_t *c, uint32_t n, bp_ccache_entry_t *x) {
  // Nothing is charged here. The caller has reserved body_charge beforehand for a complete body,
  // or reserves range by range for pieces.
  if (x->in_body) return;
  c->body_order.push_back(n);
  x->body_at = std::prev(c->body_order.end());
  x->in_body = true;
  // The entry outlives its body, so a body that comes back later would otherwise start with the
  // use count of its earlier stay.
  x->body_uses = 0;
  bp_ccache_age(c, c->body_order, x->body_at, &bp_ccache_entry_t::body_uses);
}

// As the rs cache ages: LRU to the front; LFU one use more and ahead of
// every entry used less (behind those used as often); none stays put.
void bp_ccache_age(bp_cluster_cache_t *c, std::list<uint32_t> &order, std::list<uint32_t>::iterator at,
                   uint64_t bp_ccache_entry_t::*uses) {
  if (c->aging == CACHE_AGING_LRU) {
    order.splice(order.begin(), order, at);
  } else if (c->aging == CACHE_AGING_LFU) {
    // Both lookups go unchecked, so each number in an order list must have an entry. Insert
    // creates the entry before ageing it, and evict takes the number off the lists before erasing
    // the entry. Example with uses 5, 3, 2, 2 and the last one touched: its count becomes 3, it
    // passes the other 2, stops behind the 3, and the order reads 5, 3, 3, 2.
    const uint64_t count = ++(bp_ccache_find(c, *at)->*uses);
    auto p = at;
    while (p != order.begin() && bp_ccache_find(c, *std::prev(p))->*uses < count) --p;
    if (p != at) order.splice(p, order, at);
  }
}

// Frees an entry's blocklet cache and its charge; an incomplete cluster
// then leaves the body cache.
void bp_ccache_drop_pieces(bp_cluster_cache_t *c, bp_ccache_entry_t *x) {
  if (x->pieces == nullptr) return;
  RS_ASSERT(!bp_cluster_is_complete(x->cluster), "Can't have a complete cluster with a blocklet cache.");
  // The size has to be read before the cache is destroyed. It stands for everything this entry was
  // charged, so body_charge is not released as well when the entry comes off body_order below.
  bp_ccache_release_charge(c, bp_blocklet_cache_get_size(x->pieces));
  bp_blocklet_cache_destroy(x->pieces);
  x->pieces = nullptr;
  if (x->in_body) {
    c->body_order.erase(x->body_at);
    x->in_body = false;
  }
}

// Queues the body write; a detached body comes back on failure. lk is let
// go around the queue call (the caller holds the cluster's lock).
static error_stack_t *write_body(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, bool copy) {
  // On entry the caller holds lk and the cluster's lock. Modified is tested before shrunk, so a
  // cluster with both marks gets the full write and not the mere shrink.
  bp_cluster_t *cl = x->cluster;
  const uint32_t n = bp_cluster_get_number(cl);
  const uint8_t status = bp_cluster_get_status(cl);
  const bool was_complete = bp_cluster_is_complete(cl);
  error_stack_t *e = nullptr;
  if ((status & kBodyModified) != 0) {
    // An empty body has nothing to pad (and no buffer to pad into).
    if (bp_cluster_get_body_length(cl) != 0) bp_cluster_pad_body(cl);
    // Only the bytes in use go to disk, not the buffer's whole capacity.
    const uint64_t used = bp_cluster_get_body_length(cl);
    bp_cluster_body_t *body = nullptr;
    // A copy leaves the cluster complete and in the body cache, which suits a flush of clusters
    // still in use. Without one the body itself is detached and handed to the queue, which saves
    // the memcpy when the cluster is about to lose its body anyway.
    if (copy) {
      e = bp_cluster_body_create_sized(log, "4DFCFB7A", used, &body);
      if (e != nullptr) return e;
      if (used != 0) memcpy(bp_cluster_body_get_buffer(body), bp_cluster_body_get_buffer(bp_cluster_get_body(cl)), used);
    } else {
      body = bp_cluster_detach_body(cl);
      if (bp_cluster_body_get_length(body) > used) bp_cluster_body_set_length(body, used);
    }
    lk.unlock();
    e = bp_cluster_queue_write_body(c->queue, log, n, &cl->stored_length, body, c->preallocator != nullptr,
                                    (status & kTemporary) != 0);
    lk.lock();
    // On failure the body is still ours: a copy is destroyed, while a detached body is put back,
    // since it holds the only version of the changes. The modified mark is set again so that a
    // later flush or eviction retries the write.
    if (e != nullptr) {
      if (copy) {
        bp_cluster_body_destroy(body);
      } else {
        error_stack_t *back = bp_cluster_attach_body(cl, log, body, false);
        RS_ASSERT(bp_cluster_is_complete(cl), "This can't fail.");
        if (back != nullptr) es_free(back);
      }
      bp_cluster_set_modified(cl, kBodyModified);
      return e;
    }
  } else if ((status & kBodyShrunk) != 0) {
    // A body that only shrank has no new bytes to write. With a preallocator its space on disk is
    // adjusted through the queue; without one there is nothing to queue. The body in memory is
    // dropped in both cases, even in copy mode.
    if (c->preallocator != nullptr) {
      lk.unlock();
      e = bp_cluster_queue_shrink_alloc(c->queue, log, n);
      lk.lock();
      if (e != nullptr) return e;
    }
    if (bp_cluster_is_complete(cl)) bp_cluster_body_destroy(bp_cluster_detach_body(cl));
  } else {
    RS_ASSERT(false, "Cluster body hasn't been modified!");
  }
  // Compares with the state at the start: only a cluster that was complete and has just lost its
  // body gives back body_charge. In copy mode after a plain write the body is still there and the
  // charge stays.
  if (was_complete && !bp_cluster_is_complete(cl)) bp_ccache_leave_body_cache(c, x);
  return nullptr;
}

// Writes what the cluster's status says changed: the body, then the header
// under a raised generation.
static error_stack_t *flush_entry(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, bool copy) {
  bp_cluster_t *cl = x->cluster;
  const uint8_t status = bp_cluster_get_status(cl);
  if (!bp_cluster_is_modified(cl)) return nullptr;
  // The body goes first, and its failure ends the flush, so a header is not queued for a body that
  // the queue refused.
  if ((status & (kBodyModified | kBodyShrunk)) != 0) {
    error_stack_t *e = write_body(c, log, lk, x, copy);
    if (e != nullptr) return e;
  }
  // The status is read afresh here, not taken from the copy made above, because the body write may
  // have changed it.
  if ((bp_cluster_get_status(cl) & kHeaderModified) != 0) {
    // Raised before the entry is built, so that the queued record carries the new generation.
    bp_cluster_bump_generation(cl);
    uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(c->header_log, cl);
    std::vector<uint8_t> record(buffer, buffer + c->record_size);
    delete[] buffer;
    lk.unlock();
    error_stack_t *e = bp_cluster_queue_write_header(c->queue, log, bp_cluster_get_number(cl), record);
    lk.lock();
    if (e != nullptr) return e;
  }
  // Reached only when both parts were accepted. An error returns earlier and leaves the cluster
  // marked as modified. Clean means handed to the queue, not yet on disk, which is why
  // bp_cluster_cache_is_quiescent asks the queue too.
  bp_cluster_set_clean(cl);
  return nullptr;
}

// Drops a tried cluster's body data (written first when modified).
static error_stack_t *drop_body(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x) {
  bp_cluster_t *cl = x->cluster;
  // An incomplete cluster has only pieces read from disk, so there is no whole body to write and
  // dropping them is enough.
  if (x->pieces != nullptr) {
    bp_ccache_drop_pieces(c, x);
    return nullptr;
  }
  if ((bp_cluster_get_status(cl) & (kBodyModified | kBodyShrunk)) != 0) {
    error_stack_t *e = write_body(c, log, lk, x, false);
    if (e != nullptr) return e;
  }
  // write_body may have detached the body and given up the charge already. Both steps here check
  // for that and then do nothing.
  if (bp_cluster_is_complete(cl)) bp_cluster_body_destroy(bp_cluster_detach_body(cl));
  bp_ccache_leave_body_cache(c, x);
  return nullptr;
}

// A tried cluster out of the cache: written, forgotten, back to the pool.
static error_stack_t *evict(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, uint32_t n) {
  // The caller must hold the cluster's lock and keeps it afterwards: evict_one unlocks it, while a
  // rereading check-out goes on using it. If the flush fails, the cluster stays cached with its
  // entry intact.
  bp_ccache_entry_t *x = bp_ccache_find(c, n);
  RS_ASSERT(x != nullptr, "Cluster has disappeared.");
  error_stack_t *e = flush_entry(c, log, lk, x, false);
  if (e != nullptr) return e;
  // Pieces go before the general leave below. The drop clears in_body, which turns that leave into
  // a no-op; in the opposite order a full body_charge would be released for an entry that was
  // charged only for its pieces.
  bp_ccache_drop_pieces(c, x);
  if (bp_cluster_is_complete(x->cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(x->cluster));
  bp_ccache_leave_body_cache(c, x);
  // The index works from the cluster's header, so it must forget the blocklets before the cluster
  // goes back to the pool.
  if (c->index != nullptr) bp_cluster_cache_index_forget_all(c->index, bp_cluster_get_header(x->cluster));
  bp_cluster_pool_put(c->pool, x->cluster);
  // header_at is stored in the entry, so the list node has to go before the entry does.
  c->header_order.erase(x->header_at);
  c->entries.erase(n);
  return nullptr;
}

// From the tail: the first cluster that can be tried and passes the test
// is evicted. False when none was.
template <typename Test>
static bool evict_one(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, Test test, error_stack_t **error) {
  for (auto it = c->header_order.rbegin(); it != c->header_order.rend(); ++it) {
    const uint32_t n = *it;
    // The test runs before the lock is tried, so a cluster that fails it has no lock to undo.
    if (!test(bp_ccache_find(c, n)) || !bp_ccache_try_cluster(c, n)) continue;
    *error = evict(c, log, lk, n);
    bp_ccache_unlock_cluster(c, n);
    // One attempt per call. evict may let lk go while it writes, and the list can change
    // meanwhile, so the loop must not carry on with its old iterator. False together with an error
    // means the eviction failed; false alone means that no cluster qualified.
    return *error == nullptr;
  }
  return false;
}

// Room for size more body bytes: bodies of tried clusters are dropped from
// the tail, else (blocking) the next unlock is waited for.
error_stack_t *bp_ccache_reserve(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, uint64_t size, bool blocking) {
  // With a limit of 100, 80 bytes in use and 40 wanted, 120 is over the limit. Dropping one body
  // of 40 leaves 40, then 40 + 40 fits and body_bytes becomes 80 again. The sum is tested anew
  // each round because others may reserve or release while lk is free.
  while (c->body_bytes + size > c->body_limit) {
    // An empty cache that is still too small means the request alone exceeds the limit. Waiting
    // could never help then, so one charge must fit within body_limit.
    RS_ASSERT(c->body_bytes != 0, "Cluster body cache is empty!");
    bool freed = false;
    for (auto it = c->body_order.rbegin(); it != c->body_order.rend(); ++it) {
      const uint32_t n = *it;
      if (!bp_ccache_try_cluster(c, n)) continue;
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      RS_ASSERT(x != nullptr && x->in_body, "Cluster has disappeared.");
      error_stack_t *e = drop_body(c, log, lk, x);
      bp_ccache_unlock_cluster(c, n);
      if (e != nullptr) return e;
      freed = true;
      // The scan starts over after each drop, since drop_body may have released lk and left the
      // iterator stale.
      break;
    }
    if (freed) continue;
    // Callers that hold pieces of their own ask without blocking and look for code 10019, as
    // bp_ccache_read_range does.
    if (!blocking)
      return es_new(10019, "Could not increase cluster body cache size by %lu bytes without blocking.",
                    static_cast<unsigned long>(size));
    // Unlocking notifies without holding c->mutex, so a signal can fall between the scan above and
    // this wait. The limit of 1000 ms makes sure the scan is then repeated after a second at the
    // latest.
    c->freed.wait_for(lk, std::chrono::milliseconds(1000));
  }
  // The charge is taken before any memory is filled. From here the caller owns it and must release
  // it on each failure path, or pass it on by entering the body cache.
  c->body_bytes += size;
  return nullptr;
}

// Makes room in the header cache, tells the reuse table and the cluster
// table, and enters the cluster.
static error_stack_t *insert(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_cluster_t *cl, bool is_new,
                      bool referenced_only, bp_ccache_entry_t **out) {
  const uint32_t n = bp_cluster_get_number(cl);
  while (c->entries.size() >= c->capacity) {
    error_stack_t *e = nullptr;
    // When all cached clusters are locked, refusing the check-out could leave callers waiting for
    // each other, so the capacity grows by one instead, say from 100 to 101. An eviction that
    // failed with an error is passed on and doesn't grow anything. The larger value stands until
    // bp_cluster_cache_update_size works it out again.
    if (evict_one(c, log, lk, [](bp_ccache_entry_t *) { return true; }, &e)) continue;
    if (e != nullptr) return e;
    c->capacity++;
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
  }
  const uint8_t flags = is_new ? 0 : bp_cluster_flags(cl);
  const bool reusable = (flags & BP_CLUSTER_FLAGS_SKIP_REUSE) == 0;
  uint32_t mode = is_new ? BP_CLUSTER_TABLE_QUIET
                         : (bp_cluster_get_blocklet_count(cl) != 0 ? BP_CLUSTER_TABLE_CORRECT : BP_CLUSTER_TABLE_AUTO);
  // While the compact setting differs from the stored state, the allocator is told quietly even
  // for a loaded cluster. The cluster table below still gets the normal mode.
  const uint32_t reuse_mode = bp_cluster_cache_compact_setting_changed(c->settings, c->states) ? BP_CLUSTER_TABLE_QUIET : mode;
  error_stack_t *e = bp_cluster_allocator_set_reusable(c->allocator, n, reusable, reuse_mode);
  if (e == nullptr) e = bp_cluster_table_set_flags(c->table, n, flags, is_new ? 0x3E : 0x1E, mode);
  // Nothing has been entered up to this point, so on an error the caller still owns the cluster
  // and gives it back to the pool or the creator.
  if (e != nullptr) return e;
  bp_ccache_entry_t &x = c->entries[n];
  x.cluster = cl;
  x.flags = flags;
  x.is_new = is_new;
  x.count = 1;
  // These two counts are the baseline for check-in, which compares them with the cluster's counts
  // then to see what was added or damaged in between.
  x.blocklets = bp_cluster_get_blocklet_count(cl);
  x.damaged = bp_cluster_get_damaged_count(cl);
  // The newcomer starts at the tail, the end that is evicted first, and ageing moves it from
  // there. LRU takes it to the front, LFU lifts it past entries with no use yet, and with no
  // ageing it stays where it is.
  c->header_order.push_back(n);
  x.header_at = std::prev(c->header_order.end());
  x.header_uses = 0;
  bp_ccache_age(c, c->header_order, x.header_at, &bp_ccache_entry_t::header_uses);
  if (c->index != nullptr) bp_cluster_cache_index_learn_all(c->index, bp_cluster_get_header(cl), !referenced_only);
  *out = &x;
  return nullptr;
}

// A checked-out cluster made complete: its body read through the queue.
error_stack_t *bp_ccache_load_body(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x) {
  bp_cluster_t *cl = x->cluster;
  if (bp_cluster_is_complete(cl)) return nullptr;
  // This must come before the body is attached, because dropping asserts that the cluster is
  // incomplete. It also returns the charge for the pieces, which helps the reservation that
  // follows.
  bp_ccache_drop_pieces(c, x);
  error_stack_t *e = bp_ccache_reserve(c, log, lk, c->body_charge, true);
  if (e != nullptr) return e;
  if (c->index != nullptr) bp_cluster_cache_index_forget_all(c->index, bp_cluster_get_header(cl));
  // The disk read runs without c->mutex, so other clusters stay usable. The cluster's own lock,
  // held by the caller, keeps the entry in place meanwhile.
  lk.unlock();
  bp_cluster_body_t *body = bp_cluster_body_create();
  e = bp_cluster_queue_read_body(c->queue, log, bp_cluster_get_number(cl), body);
  if (e == nullptr) e = bp_cluster_attach_body(cl, log, body, true);
  lk.lock();
  // Completeness decides here, not the error. If the body wasn't attached it still belongs to this
  // function, so it is destroyed and its charge is returned.
  if (!bp_cluster_is_complete(cl)) {
    bp_cluster_body_destroy(body);
    bp_ccache_release_charge(c, c->body_charge);
    return e;
  }
  // A damage finding leaves the cluster complete with its faults flagged.
  if (e != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u body loaded with damage.", bp_cluster_get_number(cl));
    es_free(e);
  }
  if (c->index != nullptr) bp_cluster_cache_index_learn_all(c->index, bp_cluster_get_header(cl), true);
  bp_ccache_enter_body_cache(c, bp_cluster_get_number(cl), x);
  return nullptr;
}

static error_stack_t *check_out_new(bp_cluster_cache_t *c, log_t *log, uint32_t n, bp_cluster_t **out) {
  bp_ccache_lock_t lk(c->mutex);
  // A new cluster is born with a body, so room for one is reserved before it is made. On success
  // the charge passes to the body cache entry; on failure it is released below.
  error_stack_t *e = bp_ccache_reserve(c, log, lk, c->body_charge, true);
  if (e != nullptr) return e;
  bp_cluster_t *cl = nullptr;
  lk.unlock();
  e = bp_cluster_creator_create_cluster(c->creator, log, n, &cl);
  if (e == nullptr && c->preallocator != nullptr) e = bp_cluster_preallocator_wait(c->preallocator, n);
  lk.lock();
  bp_ccache_entry_t *x = nullptr;
  if (e == nullptr) e = insert(c, log, lk, cl, true, false, &x);
  if (e != nullptr) {
    // cl is still null when the creator itself failed, and then there is nothing to take back.
    // Otherwise the creator is told to forget the cluster it handed out.
    if (cl != nullptr) bp_cluster_creator_forget(c->creator, cl);
    bp_ccache_release_charge(c, c->body_charge);
    return e;
  }
  bp_ccache_enter_body_cache(c, n, x);
  *out = cl;
  return nullptr;
}

static error_stack_t *check_out_existing(bp_cluster_cache_t *c, log_t *log, bp_blob_budget_t *budget, uint32_t n,
                                  uint32_t flags, bp_cluster_t **out) {
  bp_ccache_lock_t lk(c->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(c, n);
  if (x != nullptr && (flags & BP_CLUSTER_CACHE_REREAD) != 0) {
    // Changes are flushed to the queue before the entry goes, and the read further down goes
    // through the same queue. The cluster's lock stays held throughout, so nobody else can load it
    // in between.
    error_stack_t *e = evict(c, log, lk, n);
    if (e != nullptr) return e;
    x = nullptr;
  }
  if (x != nullptr) {
    x->count++;
    // Lets a caller visit many clusters without disturbing which ones are evicted next.
    if ((flags & BP_CLUSTER_CACHE_NO_AGING) == 0) {
      bp_ccache_age(c, c->header_order, x->header_at, &bp_ccache_entry_t::header_uses);
      if (x->in_body) bp_ccache_age(c, c->body_order, x->body_at, &bp_ccache_entry_t::body_uses);
    }
  } else {
    if ((flags & BP_CLUSTER_CACHE_ONLY) != 0) return nullptr;
    // A full header cache would evict anyway, so the read is not refused.
    if (budget != nullptr && !bp_blob_budget_allowed(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS) &&
        c->entries.size() < c->capacity) {
      bp_statistics_add(c->statistics, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
      // Neither an error nor a cluster is returned, and bp_cluster_cache_check_out_budgeted then
      // releases the cluster's lock.
      return nullptr;
    }
    // Nobody else can enter this cluster while lk is free, since that takes the cluster lock held
    // here. Other clusters may come and go, so insert checks the capacity itself afterwards.
    lk.unlock();
    std::vector<uint8_t> record;
    error_stack_t *e = bp_cluster_queue_read_header(c->queue, log, n, &record);
    if (e != nullptr) return e;
    // The budget pays for the read, whether or not it turned up a header.
    if (budget != nullptr) bp_blob_budget_charge(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS);
    // Neither a cluster nor an error is no answer for callers that read
    // without a budget: a cluster the creator has handed out must have a
    // header. A budgeted caller takes no cluster as "not here".
    if (record.size() <= BP_CLUSTER_HEADER_ENTRY_SIZE) {
      if (budget != nullptr) return nullptr;
      return es_new(6, "The header of cluster %u cannot be found.", n);
    }
    bp_cluster_t *cl = bp_cluster_pool_get(c->pool, n, false);
    e = bp_cluster_load_header(cl, record.data() + BP_CLUSTER_HEADER_ENTRY_SIZE,
                               record.size() - BP_CLUSTER_HEADER_ENTRY_SIZE);
    if (e == nullptr && bp_cluster_get_number(cl) != n) e = es_new(6, "Cluster %u read a foreign header.", n);
    // Counts that may be wrong read as the tenure threshold until the
    // verification pass clears the override.
    if (e == nullptr && bp_states_get(c->states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
      bp_cluster_blocklets_set_reference_override(
          bp_cluster_get_blocklets(cl), static_cast<uint64_t>(std::max<int64_t>(
                                            0, bp_settings_get(c->settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD))));
    lk.lock();
    if (e == nullptr) e = insert(c, log, lk, cl, false, (flags & BP_CLUSTER_CACHE_REFERENCED) != 0, &x);
    if (e != nullptr) {
      // insert leaves nothing behind on failure, so the cluster can go straight back to the pool,
      // as it does after a bad header.
      bp_cluster_pool_put(c->pool, cl);
      return e;
    }
  }
  // A cache-only check-out reads nothing: no body, no verification.
  const bool reading = (flags & BP_CLUSTER_CACHE_ONLY) == 0;
  // Decided under lk, but the verification itself runs after lk is released. It needs the data, so
  // a cluster due for a check gets its body loaded even when the caller asked for the header
  // alone.
  const bool verify = reading && c->integrity.check_cluster != nullptr &&
                      c->integrity.check_cluster(c->integrity.context, x->cluster);
  bp_ccache_recount(c, log, x->cluster);
  if (reading && ((flags & BP_CLUSTER_CACHE_BODY) != 0 || verify)) {
    error_stack_t *e = bp_ccache_load_body(c, log, lk, x);
    if (e != nullptr) return e;
    RS_ASSERT(bp_cluster_is_complete(x->cluster), "Cluster should be complete.");
  }
  RS_ASSERT(bp_cluster_get_number(x->cluster) == n, "Checked out wrong cluster!");
  bp_cluster_t *cl = x->cluster;
  lk.unlock();
  if (verify) {
    bool corrupt = false;
    error_stack_t *e = bp_cluster_cache_verify_cluster(c, log, nullptr, cl, true, &corrupt);
    // The result is set only after the last step that can fail. Each earlier return leaves it
    // null, which is the caller's sign to unlock the cluster.
    if (e != nullptr) return e;
  }
  *out = cl;
  return nullptr;
}

// Reads [offset, offset + length) of an incomplete body into the entry's
// blocklet cache, widened to whole transfer blocks and cut at the body's
// end. The cluster is checked out, so nobody else touches its pieces while
// lk is let go around the read.
error_stack_t *bp_ccache_read_range(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, uint64_t offset,
                          uint64_t length) {
  const uint64_t block = c->transfer_block;
  const uint64_t body = bp_cluster_get_body_length(x->cluster);
  // With blocks of 4096 and a body of 10000 bytes, a request for 4000 bytes at 5000 starts at
  // 4096. Its end, 9000, rounds up to 12288 and is cut to 10000, so 5904 bytes are read.
  uint64_t start = offset / block * block;
  uint64_t end = std::min(body, (offset + length + block - 1) / block * block);
  // The request itself is compared with the body's length, because the cut above would otherwise
  // hide a range that runs past the end.
  if (end <= start || offset + length > body)
    return es_new(6, "Blocklet range %lu+%lu lies outside the body of cluster %u. Internal reference #1AD947DD.",
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                  bp_cluster_get_number(x->cluster));
  const uint64_t cost = bp_blocklet_cache_segment_cost(end - start);
  error_stack_t *e = nullptr;
  // This entry's own pieces count against the limit, yet its cluster is locked, so the reservation
  // can't drop them. Blocking right away could mean waiting for room that only this caller can
  // free. It first asks without blocking, and if that fails it gives up its own pieces and only
  // then waits.
  if (bp_blocklet_cache_get_size(x->pieces) != 0) {
    e = bp_ccache_reserve(c, log, lk, cost, false);
    if (e != nullptr && es_get_code(e) == 10019) {
      es_free(e);
      bp_ccache_release_charge(c, bp_blocklet_cache_get_size(x->pieces));
      bp_blocklet_cache_clear(x->pieces);
      e = bp_ccache_reserve(c, log, lk, cost, true);
    }
  } else {
    e = bp_ccache_reserve(c, log, lk, cost, true);
  }
  if (e != nullptr) return e;
  uint8_t *buffer = nullptr;
  e = bp_blocklet_cache_add(x->pieces, log, start, end - start, &buffer);
  if (e != nullptr) {
    bp_ccache_release_charge(c, cost);
    return e;
  }
  const uint32_t n = bp_cluster_get_number(x->cluster);
  lk.unlock();
  uint64_t got = 0;
  e = bp_cluster_queue_read_body_range(c->queue, log, n, start, end - start, buffer, &got);
  // A short read without an error is turned into one, or the unfilled rest of the buffer would
  // pass for cached data.
  if (e == nullptr && got != end - start)
    e = es_new(6, "Short read of cluster %u body: %lu of %lu bytes.", n, static_cast<unsigned long>(got),
               static_cast<unsigned long>(end - start));
  lk.lock();
  if (e != nullptr) {
    // The segment was added before the read to provide the buffer. It must go again, with its
    // charge, so that later lookups don't find bytes that never arrived.
    bp_blocklet_cache_remove(x->pieces, start, end - start);
    bp_ccache_release_charge(c, cost);
  }
  return e;
}

// Serves requests of an incomplete cluster: cached ranges first, the rest
// in gap-merged runs read into the blocklet cache.
static error_stack_t *read_pieces(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x, uint64_t must_decompress,
                           bp_cluster_context_t *context, bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_header_t *header = bp_cluster_get_header(x->cluster);
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(header);
  if (x->pieces == nullptr) {
    x->pieces = bp_blocklet_cache_create();
    if (x->pieces == nullptr) return es_new(10008, "Out of memory for the blocklet cache of cluster %u.",
                                            bp_cluster_get_number(x->cluster));
    // The entry joins the body cache without a charge, as it is still empty. Each range read later
    // pays for itself in bp_ccache_read_range.
    bp_ccache_enter_body_cache(c, bp_cluster_get_number(x->cluster), x);
  }
  std::vector<uint32_t> misses;
  uint64_t hits = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = requests[k].blocklet_index;
    // The index is checked against the count first, because the flags of a blocklet that doesn't
    // exist can't be read.
    if (i >= bp_cluster_blocklets_get_count(t) ||
        (bp_cluster_blocklets_get_flags(t, i) & BP_CLUSTER_BLOCKLET_COMPACTED) != 0)
      return es_new(6, "Blocklet %u of cluster %u is compacted. Internal reference #1AD947DD.", i,
                    bp_cluster_get_number(x->cluster));
    if (!bp_blocklet_cache_contains(x->pieces, bp_cluster_blocklets_get_offset(t, i),
                                    bp_cluster_blocklets_get_element_length(t, i))) {
      misses.push_back(k);
      continue;
    }
    // Hits are copied out at once. A later read may have to clear this blocklet cache to make
    // room, and by then they have been served.
    error_stack_t *e = bp_blocklet_cache_read_blocklets(x->pieces, log, header, must_decompress, context, requests, k, 1);
    if (e != nullptr) return e;
    ++hits;
  }
  bp_statistics_add(c->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, static_cast<int64_t>(hits));
  for (size_t m = 0; m < misses.size();) {
    const uint32_t first = requests[misses[m]].blocklet_index;
    uint64_t offset = bp_cluster_blocklets_get_offset(t, first);
    uint64_t length = bp_cluster_blocklets_get_element_length(t, first);
    size_t end = m + 1;
    // Misses are merged in the order of the requests and are not sorted, so a run ends at the
    // first one that doesn't join, even if a later one would. Each merge replaces offset and
    // length, so the next range is compared with the whole run so far.
    for (; end < misses.size(); ++end) {
      const uint32_t i = requests[misses[end]].blocklet_index;
      uint64_t o = 0, l = 0;
      if (bp_range_merge(offset, length, bp_cluster_blocklets_get_offset(t, i),
                         bp_cluster_blocklets_get_element_length(t, i), c->read_gap, &o, &l) == 0)
        break;
      offset = o;
      length = l;
    }
    error_stack_t *e = bp_ccache_read_range(c, log, lk, x, offset, length);
    // The run's requests are served straight after its read, since reading the next run may clear
    // the pieces again.
    for (size_t k = m; e == nullptr && k < end; ++k)
      e = bp_blocklet_cache_read_blocklets(x->pieces, log, header, must_decompress, context, requests, misses[k], 1);
    if (e != nullptr) return e;
    m = end;
  }
  return nullptr;
}

// Writes the listed clusters: those free at once in copy mode, then the
// others after waiting for their locks.
static error_stack_t *flush_list(bp_cluster_cache_t *c, log_t *log, const std::vector<uint32_t> &numbers) {
  error_stack_t *first = nullptr;
  std::vector<uint32_t> later;
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t n : pass == 0 ? numbers : later) {
      // The first pass skips busy clusters, so one long check-out doesn't hold up the rest. The
      // second waits for them one at a time and holds no other cluster's lock meanwhile, so two
      // flushes can't block each other in a circle.
      if (pass == 0 && !bp_ccache_try_cluster(c, n)) {
        later.push_back(n);
        continue;
      }
      // The cluster lock is taken before c->mutex here, never the other way round when waiting.
      if (pass == 1) bp_ccache_lock_cluster(c, n);
      bp_ccache_lock_t lk(c->mutex);
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      // A number without an entry has nothing to write: the cluster was never loaded, or its
      // eviction has already flushed it. An error doesn't stop the loop; it is merged, and the
      // remaining clusters are still written.
      error_stack_t *e = x == nullptr ? nullptr : flush_entry(c, log, lk, x, true);
      lk.unlock();
      bp_ccache_unlock_cluster(c, n);
      first = es_merge(first, e);
    }
  }
  return first;
}


// --- the face ---------------------------------------------------------------

void bp_cluster_cache_check(const bp_cluster_cache_t *cache) {
  RS_ASSERT(cache != nullptr, "Cluster cache is NULL.");
  RS_ASSERT(cache->magic1 == BP_CLUSTER_CACHE_MAGIC1, "Magic1.");
  RS_ASSERT(cache->magic2 == BP_CLUSTER_CACHE_MAGIC2, "Magic2.");
}

error_stack_t *bp_cluster_cache_create(bp_cluster_cache_t **out, log_t *log, bp_statistics_t *statistics,
                                       bp_states_t *states, const char *directory, bp_settings_t *settings,
                                       bool open_now) {
  *out = nullptr;
  auto *c = new bp_cluster_cache_t;
  c->magic1 = BP_CLUSTER_CACHE_MAGIC1;
  c->magic2 = BP_CLUSTER_CACHE_MAGIC2;
  c->settings = settings;
  c->states = states;
  c->statistics = statistics;
  c->log = log;
  c->directory = directory;
  // Without open_now the parts are made by the first call that needs them, such as a check-out.
  if (open_now) {
    error_stack_t *e = bp_cluster_cache_open(c, log);
    if (e != nullptr) {
      // The magic numbers are overwritten before the delete here and in close, so that they no
      // longer match what bp_cluster_cache_check expects.
      c->magic1 = BP_CLUSTER_CACHE_MAGIC1_DEAD;
      c->magic2 = BP_CLUSTER_CACHE_MAGIC2_DEAD;
      delete c;
      return e;
    }
  }
  *out = c;
  return nullptr;
}

error_stack_t *bp_cluster_cache_open(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return open_locked(cache, log);
}

bool bp_cluster_cache_is_open(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->open;
}

error_stack_t *bp_cluster_cache_close(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  error_stack_t *first = nullptr;
  if (c->open) {
    // The read thread must not find the cache emptied under it.
    bp_cluster_header_log_detach_cache(c->header_log);
    bp_ccache_lock_t lk(c->mutex);
    // The numbers are copied because flush_entry lets lk go while it queues its writes, which
    // makes walking the live list unsound. For the same reason each entry is looked up again.
    std::vector<uint32_t> all(c->header_order.rbegin(), c->header_order.rend());
    for (uint32_t n : all) {
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      if (x != nullptr) first = es_merge(first, flush_entry(c, log, lk, x, false));
    }
    lk.unlock();
    // The queue must be drained before the tree syncs, or bodies still waiting in it would miss
    // the sync.
    first = es_merge(first, bp_cluster_queue_flush(c->queue, log));
    first = es_merge(first, bp_cluster_body_tree_sync_pending(c->tree, log));
    lk.lock();
    for (uint32_t n : all) {
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      if (x == nullptr) continue;
      // This second walk frees what the flush left behind: clean bodies, pieces, and bodies whose
      // write failed.
      bp_ccache_drop_pieces(c, x);
      if (bp_cluster_is_complete(x->cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(x->cluster));
      bp_ccache_leave_body_cache(c, x);
      bp_cluster_pool_put(c->pool, x->cluster);
    }
    c->entries.clear();
    c->header_order.clear();
    c->body_order.clear();
    // Once all entries are gone every charge should have been returned. The balance is tested only
    // when no error came up on the way.
    RS_ASSERT(first != nullptr || c->body_bytes == 0, "Cache size is too big.");
    lk.unlock();
    destroy_parts(c, log, true);
    c->open = false;
  }
  c->magic1 = BP_CLUSTER_CACHE_MAGIC1_DEAD;
  c->magic2 = BP_CLUSTER_CACHE_MAGIC2_DEAD;
  // The cache is freed even when an error is returned, so the caller must not use the pointer
  // again or try to close it twice.
  delete c;
  return first;
}

error_stack_t *bp_cluster_cache_check_out(bp_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                          bp_cluster_t **out) {
  return bp_cluster_cache_check_out_budgeted(cache, log, nullptr, number, flags, out);
}

error_stack_t *bp_cluster_cache_check_out_budgeted(bp_cluster_cache_t *cache, log_t *log, bp_blob_budget_t *budget,
                                                   uint32_t number, uint32_t flags, bp_cluster_t **out) {
  bp_cluster_cache_check(cache);
  // Number 0 is not a valid cluster.
  RS_ASSERT(number != 0, "Bad cluster number.");
  *out = nullptr;
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  if (e != nullptr) return e;
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
  if ((flags & BP_CLUSTER_CACHE_BODY) != 0)
    bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  if ((flags & BP_CLUSTER_CACHE_TRY) != 0) {
    // A busy cluster gives neither an error nor a cluster, so callers that use this flag must test
    // the result as well as the error.
    if (!bp_ccache_try_cluster(cache, number)) return nullptr;
  } else {
    bp_ccache_lock_cluster(cache, number);
  }
  if (bp_cluster_creator_is_new(cache->creator, number)) {
    e = check_out_new(cache, log, number, out);
  } else {
    e = check_out_existing(cache, log, budget, number, flags, out);
  }
  // The result tells who holds the lock. With a cluster returned it stays locked until check-in;
  // without one it is released here, whether the cause was an error, a refused budget or a
  // cache-only miss.
  if (*out == nullptr) bp_ccache_unlock_cluster(cache, number);
  return e;
}

error_stack_t *bp_cluster_cache_check_in(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cl) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  const uint32_t n = bp_cluster_get_number(cl);
  // An unchanged cluster has nothing to record, so this path skips c->mutex and only unlocks.
  if (!bp_cluster_is_modified(cl)) {
    bp_ccache_unlock_cluster(c, n);
    return nullptr;
  }
  const bool room = bp_cluster_has_room(cl);
  const uint32_t blocklets = bp_cluster_get_blocklet_count(cl);
  const uint32_t damaged = bp_cluster_get_damaged_count(cl);
  const uint8_t flags = bp_cluster_flags(cl);
  bp_ccache_lock_t lk(c->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(c, n);
  RS_ASSERT(x != nullptr && x->cluster == cl, "Cluster is not in cache.");
  // Only a cluster that gained blocklets is counted: as new on its first such check-in, or as a
  // refilled one if it was loaded empty.
  if (blocklets > x->blocklets) {
    if (x->is_new) bp_statistics_add(c->statistics, log, BP_STAT_STORED_CLUSTER_NEW, 1);
    else if (x->blocklets == 0) bp_statistics_add(c->statistics, log, BP_STAT_STORED_CLUSTER_EMPTY, 1);
  }
  const uint8_t compaction = BP_CLUSTER_FLAGS_SKIPPED_COMPACTION;
  // The statistic follows changes of the flag, up by one when it appears and down by one when it
  // goes, so checking in an unchanged state counts nothing twice.
  if ((flags & compaction) != 0 && (x->flags & compaction) == 0)
    bp_statistics_add(c->statistics, log, BP_STAT_DELETED_CLUSTERS, 1);
  if ((flags & compaction) == 0 && (x->flags & compaction) != 0)
    bp_statistics_add(c->statistics, log, BP_STAT_DELETED_CLUSTERS, -1);
  error_stack_t *e = nullptr;
  const bool recorded_reusable = (x->flags & BP_CLUSTER_FLAGS_SKIP_REUSE) == 0;
  if (room != recorded_reusable) e = bp_cluster_allocator_set_reusable(c->allocator, n, room, BP_CLUSTER_TABLE_QUIET);
  uint8_t now = static_cast<uint8_t>((flags & 0x3E) | (room ? 0 : BP_CLUSTER_FLAGS_SKIP_REUSE));
  if (e == nullptr && (now & 0x3E) != (x->flags & 0x3E))
    e = bp_cluster_table_set_flags(c->table, n, now, 0x3E, BP_CLUSTER_TABLE_QUIET);
  // Recorded only if the allocator and the table both took the change. After an error the old
  // flags stay, so the next modified check-in sees the difference again and repeats the update.
  if (e == nullptr) x->flags = now;
  // Only the added tail is learned. With 10 blocklets at the last count and 14 now, the index
  // learns 4 starting at 10.
  if (blocklets > x->blocklets && c->index != nullptr)
    bp_cluster_cache_index_learn(c->index, bp_cluster_get_header(cl), x->blocklets, blocklets - x->blocklets, true);
  const uint32_t was_damaged = x->damaged;
  x->blocklets = blocklets;
  x->damaged = damaged;
  x->is_new = false;
  lk.unlock();
  const bool noticed = bp_cluster_take_damage_noticed(cl);
  // Two events matter: damage that was newly noticed, and a cluster whose damaged count fell from
  // above 0 to 0. This runs after lk is released but before the cluster is unlocked, so cl can't
  // change or be evicted.
  if ((noticed || (damaged == 0 && was_damaged != 0)) &&
      bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA) != 0)
    bp_ccache_forensics(c, log, cl, was_damaged, damaged);
  // The lock is given up even when an error is returned, so the caller must not touch the cluster
  // after check-in.
  bp_ccache_unlock_cluster(c, n);
  if (e != nullptr) es_add(e, "An error occurred while checking in cluster %u.", n);
  return e;
}

error_stack_t *bp_cluster_cache_load_body(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_cache_check(cache);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, bp_cluster_get_number(cluster));
  // The caller must have the cluster checked out. Its lock keeps the entry in the cache, so a miss
  // here means the cluster isn't from this cache or was already checked in.
  RS_ASSERT(x != nullptr && x->cluster == cluster, "Cluster is not in cache.");
  error_stack_t *e = bp_ccache_load_body(cache, log, lk, x);
  RS_ASSERT(e != nullptr || bp_cluster_is_complete(cluster), "Cluster should be complete.");
  return e;
}

error_stack_t *bp_cluster_cache_release_body(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, bp_cluster_get_number(cluster));
  RS_ASSERT(x != nullptr && x->cluster == cluster, "Cluster is not in cache.");
  error_stack_t *e = drop_body(cache, log, lk, x);
  RS_ASSERT(e != nullptr || !bp_cluster_is_complete(cluster), "Complete?!");
  return e;
}

error_stack_t *bp_cluster_cache_read_blocklets(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                               uint64_t must_decompress, bp_cluster_context_t *context,
                                               bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_cache_check(cache);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
  // A complete cluster is read without c->mutex, as the check-out lock already keeps its body in
  // place. Each request counts as a hit.
  if (bp_cluster_is_complete(cluster)) {
    bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
    return bp_cluster_read_blocklets(cluster, log, must_decompress, context, requests, count);
  }
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, bp_cluster_get_number(cluster));
  RS_ASSERT(x != nullptr && x->cluster == cluster, "Cluster is not in cache.");
  return read_pieces(cache, log, lk, x, must_decompress, context, requests, count);
}

error_stack_t *bp_cluster_cache_flush_clusters(bp_cluster_cache_t *cache, log_t *log,
                                               const std::vector<uint32_t> &numbers) {
  bp_cluster_cache_check(cache);
  // A closed cache is not opened just to be flushed, since it can hold no changes.
  if (numbers.empty() || !bp_cluster_cache_is_open(cache)) return nullptr;
  // Each step relies on the one before it: flush_list only queues the writes, the wait lets the
  // queue carry them out, and only then can flushing the header log and syncing the bodies cover
  // them.
  error_stack_t *e = flush_list(cache, log, numbers);
  if (e == nullptr) e = bp_cluster_queue_wait_clusters(cache->queue, log, numbers);
  if (e == nullptr) {
    std::lock_guard<std::mutex> turn(cache->log_mutex);
    e = bp_cluster_header_log_flush(cache->header_log, false);
  }
  if (e == nullptr) e = bp_cluster_body_tree_sync_pending(cache->tree, log);
  return e;
}

error_stack_t *bp_cluster_cache_flush_modified(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return nullptr;
  std::vector<uint32_t> numbers;
  {
    bp_ccache_lock_t lk(cache->mutex);
    // Clusters in use are left out, so in the first place this picks those that can be written
    // without waiting. One that gets locked after the scan is still waited for in the second pass
    // of flush_list.
    for (uint32_t n : cache->header_order)
      if (bp_cluster_is_modified(bp_ccache_find(cache, n)->cluster) && !is_locked(cache, n)) numbers.push_back(n);
  }
  // Called after lk has gone out of scope, because flush_list takes c->mutex itself. The writes
  // are queued but not waited for.
  return flush_list(cache, log, numbers);
}

error_stack_t *bp_cluster_cache_flush_queue(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  return e != nullptr ? e : bp_cluster_queue_flush(cache->queue, log);
}

error_stack_t *bp_cluster_cache_evict_clean(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return nullptr;
  bp_ccache_lock_t lk(cache->mutex);
  error_stack_t *e = nullptr;
  // Each call removes one cluster and scans again from the tail. The loop ends when no clean,
  // unlocked cluster is left or an eviction fails.
  while (evict_one(cache, log, lk, [](bp_ccache_entry_t *x) { return !bp_cluster_is_modified(x->cluster); }, &e)) {
  }
  return e;
}

error_stack_t *bp_cluster_cache_update_size(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return nullptr;
  bp_ccache_lock_t lk(cache->mutex);
  const uint32_t capacity = bp_cluster_cache_header_capacity(cache->settings, cache->states);
  if (capacity == cache->capacity) return nullptr;
  cache->capacity = capacity;
  error_stack_t *e = nullptr;
  // With 120 entries and a new capacity of 100, up to 20 evictions are tried. If locks allow only
  // 15, 105 entries remain and the capacity is set to 105 below, so it never ends up smaller than
  // what is cached.
  uint64_t excess = cache->entries.size() > capacity ? cache->entries.size() - capacity : 0;
  while (excess > 0 && evict_one(cache, log, lk, [](bp_ccache_entry_t *) { return true; }, &e)) excess--;
  if (e != nullptr) return e;
  if (cache->entries.size() > cache->capacity) {
    cache->capacity = static_cast<uint32_t>(cache->entries.size());
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
  }
  // The pool and the index get the capacity that was finally settled on, not the one the settings
  // asked for.
  e = bp_cluster_pool_resize(cache->pool, cache->capacity);
  if (e == nullptr && cache->index != nullptr)
    e = bp_cluster_cache_index_resize(cache->index, cache->settings, cache->states, cache->capacity);
  return e;
}

bool bp_cluster_cache_is_quiescent(bp_cluster_cache_t *cache, uint32_t number) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  // A closed cache has nothing pending. When open, three places are asked in turn: the locks, the
  // cached entry, and the queue, where writes of a flushed or evicted cluster may still wait after
  // the entry looks clean or is gone.
  if (!cache->open) return true;
  if (is_locked(cache, number)) return false;
  bp_ccache_entry_t *x = bp_ccache_find(cache, number);
  if (x != nullptr && bp_cluster_is_modified(x->cluster)) return false;
  return !bp_cluster_queue_has_cluster(cache->queue, number);
}

bool bp_cluster_cache_queue_pending(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return false;
  return bp_cluster_queue_entry_count(cache->queue) != 0;
}

uint64_t bp_cluster_cache_get_counts(bp_cluster_cache_t *cache, uint64_t *pool_count, bool *index_full) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  // On a closed cache the pool pointer is null, so the counts are reported as 0 without asking it.
  if (pool_count != nullptr) *pool_count = cache->open ? bp_cluster_pool_count(cache->pool) : 0;
  if (index_full != nullptr) *index_full = cache->index != nullptr && bp_cluster_cache_index_is_full(cache->index);
  return cache->open ? cache->entries.size() : 0;
}

uint64_t bp_cluster_cache_body_bytes(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->body_bytes;
}

uint64_t bp_cluster_cache_capacity(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->capacity;
}

namespace {
template <typename T>
T opened(bp_cluster_cache_t *cache, log_t *log, T bp_cluster_cache_t::*member) {
  // The getters built on this have no way to return an error, so it is logged and freed here and
  // the caller sees null. The number getters turn that into 0, which therefore also stands for a
  // cache that couldn't be opened.
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  if (e != nullptr) {
    bp_error_log_stack(log, e);
    es_free(e);
    return nullptr;
  }
  return cache->*member;
}
}  // namespace

bp_cluster_allocator_t *bp_cluster_cache_get_allocator(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::allocator);
}
bp_cluster_header_log_t *bp_cluster_cache_get_header_log(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::header_log);
}
bp_cluster_body_tree_t *bp_cluster_cache_get_body_tree(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::tree);
}
bp_cluster_table_t *bp_cluster_cache_get_table(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::table);
}
uint32_t bp_cluster_cache_get_highest_cluster(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_creator_t *creator = opened(cache, log, &bp_cluster_cache_t::creator);
  return creator == nullptr ? 0 : bp_cluster_creator_get_highest(creator);
}
uint32_t bp_cluster_cache_get_cluster_total(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_creator_t *creator = opened(cache, log, &bp_cluster_cache_t::creator);
  return creator == nullptr ? 0 : bp_cluster_creator_get_count(creator);
}

void bp_cluster_cache_get_statistics(bp_cluster_cache_t *cache, log_t *log, bp_memory_report_t *record) {
  // The pool is fetched only to make sure the cache is open. Since the mutex is free again after
  // that, open is tested once more below. Values are added to the record, not stored, so the
  // caller must start it from zero.
  if (opened(cache, log, &bp_cluster_cache_t::pool) == nullptr) return;
  uint64_t *w = record->word;
  {
    bp_ccache_lock_t lk(cache->mutex);
    if (!cache->open) return;
    w[BP_MEMORY_REPORT_CLUSTER_POOL] += bp_cluster_pool_memory(cache->pool);
    // A cached header is charged what the capacity rule charges it.
    w[BP_MEMORY_REPORT_CLUSTER_HEADERS] +=
        cache->entries.size() * (bp_cluster_footprint(cache->settings, cache->states) + sizeof(bp_ccache_entry_t));
    if (cache->index != nullptr) w[BP_MEMORY_REPORT_CLUSTER_CACHE_INDEX] += bp_cluster_cache_index_memory(cache->index);
    // Each list node is counted as three pointers. With 8-byte pointers, 10 bodies in the list add
    // 240 bytes to the charged total.
    w[BP_MEMORY_REPORT_CLUSTER_BODIES] += cache->body_bytes + cache->body_order.size() * 3 * sizeof(void *);
  }
  bp_cluster_header_log_get_statistics(cache->header_log, record);
  w[BP_MEMORY_REPORT_CLUSTER_QUEUE] += bp_cluster_queue_queued_bytes(cache->queue);
  w[BP_MEMORY_REPORT_CLUSTER_TABLE] += bp_cluster_table_cached_bytes(cache->table);
}

namespace {
// The table's members have no log to hand: the cache's own is used.
bp_cluster_table_t *engine_table(bp_cluster_cache_t *c) { return bp_cluster_cache_get_table(c, c->log); }
uint64_t engine_highest(bp_cluster_cache_t *c) { return bp_cluster_cache_get_highest_cluster(c, c->log); }
void engine_statistics(bp_cluster_cache_t *c, bp_memory_report_t *r) { bp_cluster_cache_get_statistics(c, c->log, r); }
}  // namespace

void bp_cluster_cache_fill_engine_table(bp_vuridodid_engine_t *table) {
  // Code that knows only the engine table reaches the cache through these pointers. The three
  // wrapped ones supply the log that the table's signatures lack.
  table->cluster_cache_get_table = engine_table;
  table->cluster_cache_get_highest_cluster = engine_highest;
  table->cluster_cache_queue_pending = bp_cluster_cache_queue_pending;
  table->cluster_cache_update_size = bp_cluster_cache_update_size;
  table->cluster_cache_get_statistics = engine_statistics;
}

uint64_t bp_cluster_cache_index_entries(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  // Running without an index is a normal setup, so it reports 0 entries, and the lookup below
  // likewise finds nothing.
  return cache->index == nullptr ? 0 : bp_cluster_cache_index_count(cache->index);
}

uint32_t bp_cluster_cache_lookup_index(bp_cluster_cache_t *cache, const bp_blocklet_hash_t *hash,
                                       std::vector<uint32_t> *numbers) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->index == nullptr ? 0 : bp_cluster_cache_index_lookup(cache->index, cache->statistics, hash, numbers);
}

uint32_t bp_cluster_cache_header_capacity(const bp_settings_t *settings, bp_states_t *states) {
  uint64_t one = bp_cluster_footprint(settings, states);
  // The index's share is added to the cost of each header, so headers and index together stay
  // within one budget. With a budget of 1,000,000 bytes and 300 per cluster, the capacity is 3333.
  if (bp_cluster_cache_index_wanted(settings)) one += bp_cluster_cache_index_cluster_memory(settings, states);
  const uint64_t size = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE));
  const uint64_t capacity = one == 0 ? 1 : size / one;
  // At least 1, so that insert has a slot to work with even under a tiny budget, and at most what
  // fits the 32-bit result.
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(capacity, UINT32_MAX)));
}

bool bp_cluster_cache_index_wanted(const bp_settings_t *settings) {
  const int64_t mode = bp_settings_get(settings, BP_SETTING_INDEX_CACHE_MODE);
  // Either of the modes 0 and 1 is enough on its own; in other modes the index is needed only when
  // the index frequency is above 1.
  return mode == 0 || mode == 1 || bp_settings_get(settings, BP_SETTING_BLOCKLET_INDEX_FREQUENCY) > 1;
}

uint64_t bp_cluster_cache_body_slots(const bp_settings_t *settings, uint64_t *remainder) {
  const uint64_t limit = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_CACHE_SIZE));
  // A body size below 1 is raised to 1 to keep the division valid. A limit of 100 with bodies of
  // 30 gives 3 slots and a remainder of 10; a limit of 20 still gives 1 slot, with a remainder of
  // 20.
  const uint64_t one = std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_SIZE)));
  if (remainder != nullptr) *remainder = limit % one;
  return std::max<uint64_t>(1, limit / one);
}

bool bp_cluster_cache_compact_setting_changed(const bp_settings_t *settings, bp_states_t *states) {
  // Both sides count as on only when exactly 1, so a state with any other value matches a setting
  // that is off.
  const bool state = bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS) == 1;
  const bool setting = bp_settings_get(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) == 1;
  return state != setting;
}
