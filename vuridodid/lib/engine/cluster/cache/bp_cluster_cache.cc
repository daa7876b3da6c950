// bp_cluster_cache: header and body caches within their budgets, cluster
// locks, check-out and check-in, flush and eviction through the I/O queue.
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

// --- cluster locks ---------------------------------------------------------

void bp_ccache_lock_cluster(bp_cluster_cache_t *c, uint32_t n) {
  std::unique_lock<std::mutex> lk(c->locks_mutex);
  c->unlocked.wait(lk, [&] { return c->locked.count(n) == 0; });
  c->locked.insert(n);
}

bool bp_ccache_try_cluster(bp_cluster_cache_t *c, uint32_t n) {
  std::lock_guard<std::mutex> lk(c->locks_mutex);
  return c->locked.insert(n).second;
}

void bp_ccache_unlock_cluster(bp_cluster_cache_t *c, uint32_t n, bool cache_held) {
  {
    std::lock_guard<std::mutex> lk(c->locks_mutex);
    RS_ASSERT(c->locked.erase(n) == 1, "Cluster %u is not locked.", n);
  }
  c->unlocked.notify_all();
  // A wait for freed room tests the locks under the cache's mutex: passing
  // through it puts this unlock either before that test or after the wait
  // began, so the wake-up cannot fall between them.
  if (!cache_held) {
    std::lock_guard<std::mutex> pass(c->mutex);
  }
  c->freed.notify_all();
}

bool bp_ccache_is_locked(bp_cluster_cache_t *c, uint32_t n) {
  std::lock_guard<std::mutex> lk(c->locks_mutex);
  return c->locked.count(n) != 0;
}

// --- the caches -------------------------------------------------------------

bp_ccache_entry_t *bp_ccache_find(bp_cluster_cache_t *c, uint32_t n) {
  auto it = c->entries.find(n);
  return it == c->entries.end() ? nullptr : &it->second;
}

void bp_ccache_release_charge(bp_cluster_cache_t *c, uint64_t size) {
  RS_ASSERT(c->body_bytes >= size, "Body cache size decreasing too far, current: %lu, size: %lu.",
            static_cast<unsigned long>(c->body_bytes), static_cast<unsigned long>(size));
  c->body_bytes -= size;
  c->freed.notify_all();  // a reservation may be waiting for this room
}

void bp_ccache_leave_body_cache(bp_cluster_cache_t *c, bp_ccache_entry_t *x) {
  if (!x->in_body) return;
  c->body_order.erase(x->body_at);
  x->in_body = false;
  bp_ccache_release_charge(c, c->body_charge);
}

void bp_ccache_enter_body_cache(bp_cluster_cache_t *c, uint32_t n, bp_ccache_entry_t *x) {
  if (x->in_body) return;
  c->body_order.push_back(n);
  x->body_at = std::prev(c->body_order.end());
  x->in_body = true;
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
    if (copy) {
      // Into a written body's buffer when there is one: its pages are
      // faulted in already, and it goes back to the queue's spares.
      body = bp_cluster_queue_take_spare(c->queue);
      if (body != nullptr && bp_cluster_body_allocated(body) >= used) {
        bp_cluster_body_set_used(body, used);
      } else {
        if (body != nullptr) bp_cluster_body_destroy(body);
        body = nullptr;
        e = bp_cluster_body_create_sized(log, "4DFCFB7A", std::max(used, bp_cluster_body_capacity(c->settings)), &body);
        if (e != nullptr) return e;
        bp_cluster_body_set_used(body, used);
      }
      if (used != 0) memcpy(bp_cluster_body_get_buffer(body), bp_cluster_body_get_buffer(bp_cluster_get_body(cl)), used);
    } else {
      body = bp_cluster_detach_body(cl);
      // A body at least half used keeps its buffer, for the queue to hand
      // to a new cluster once written; a less used one gives the rest back.
      if (bp_cluster_body_get_length(body) > used) {
        if (2 * used >= bp_cluster_body_allocated(body))
          bp_cluster_body_set_used(body, used);
        else
          bp_cluster_body_set_length(body, used);
      }
    }
    lk.unlock();
    e = bp_cluster_queue_write_body(c->queue, log, n, &cl->stored_length, body, c->preallocator != nullptr,
                                    (status & kTemporary) != 0);
    lk.lock();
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
  if (was_complete && !bp_cluster_is_complete(cl)) bp_ccache_leave_body_cache(c, x);
  return nullptr;
}

// Queues the header record under a raised generation.
static error_stack_t *write_header(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_cluster_t *cl) {
  bp_cluster_bump_generation(cl);
  uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(c->header_log, cl);
  std::vector<uint8_t> record(buffer, buffer + c->record_size);
  delete[] buffer;
  lk.unlock();
  error_stack_t *e = bp_cluster_queue_write_header(c->queue, log, bp_cluster_get_number(cl), record);
  lk.lock();
  return e;
}

// Writes what the cluster's status says changed: the body, then the header
// under a raised generation. A shrunk body (compacted: its blocklets moved
// down, the rest gone) goes only once the header naming what it keeps has
// been written, since the old body still holds all of that: a kill between
// the two then leaves no logged blocklet missing from the body on disk.
error_stack_t *bp_ccache_flush_entry(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x,
                                     bool copy) {
  bp_cluster_t *cl = x->cluster;
  const uint8_t status = bp_cluster_get_status(cl);
  if (!bp_cluster_is_modified(cl)) return nullptr;
  const bool body = (status & (kBodyModified | kBodyShrunk)) != 0;
  const bool header_first = body && (status & (kBodyModified | kTemporary)) == (kBodyModified | kTemporary) &&
                            (status & kHeaderModified) != 0;
  if (header_first) {
    // Padded first, so that the header records the length written.
    if (bp_cluster_is_complete(cl) && bp_cluster_get_body_length(cl) != 0) bp_cluster_pad_body(cl);
    error_stack_t *e = write_header(c, log, lk, cl);
    if (e == nullptr) {
      lk.unlock();
      e = bp_cluster_queue_wait_cluster(c->queue, log, bp_cluster_get_number(cl));
      lk.lock();
    }
    if (e != nullptr) return e;
  }
  if (body) {
    error_stack_t *e = write_body(c, log, lk, x, copy);
    if (e != nullptr) return e;
  }
  if (!header_first && (bp_cluster_get_status(cl) & kHeaderModified) != 0) {
    error_stack_t *e = write_header(c, log, lk, cl);
    if (e != nullptr) return e;
  }
  bp_cluster_set_clean(cl);
  return nullptr;
}

// Drops a tried cluster's body data (written first when modified).
static error_stack_t *drop_body(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x) {
  bp_cluster_t *cl = x->cluster;
  if (x->pieces != nullptr) {
    bp_ccache_drop_pieces(c, x);
    return nullptr;
  }
  const uint8_t status = bp_cluster_get_status(cl);
  if ((status & (kBodyModified | kBodyShrunk)) != 0) {
    // A shrunk body waits for its header (see bp_ccache_flush_entry).
    const bool shrunk = (status & (kBodyModified | kTemporary | kHeaderModified)) ==
                        (kBodyModified | kTemporary | kHeaderModified);
    error_stack_t *e = shrunk ? bp_ccache_flush_entry(c, log, lk, x, false) : write_body(c, log, lk, x, false);
    if (e != nullptr) return e;
  }
  if (bp_cluster_is_complete(cl)) bp_cluster_body_destroy(bp_cluster_detach_body(cl));
  bp_ccache_leave_body_cache(c, x);
  return nullptr;
}

// A tried cluster out of the cache: written, forgotten, back to the pool.
static error_stack_t *evict(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, uint32_t n) {
  bp_ccache_entry_t *x = bp_ccache_find(c, n);
  RS_ASSERT(x != nullptr, "Cluster has disappeared.");
  error_stack_t *e = bp_ccache_flush_entry(c, log, lk, x, false);
  if (e != nullptr) return e;
  bp_ccache_drop_pieces(c, x);
  if (bp_cluster_is_complete(x->cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(x->cluster));
  bp_ccache_leave_body_cache(c, x);
  if (c->index != nullptr) bp_cluster_cache_index_forget_all(c->index, bp_cluster_get_header(x->cluster));
  bp_cluster_pool_put(c->pool, x->cluster);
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
    if (!test(bp_ccache_find(c, n)) || !bp_ccache_try_cluster(c, n)) continue;
    *error = evict(c, log, lk, n);
    bp_ccache_unlock_cluster(c, n, true);
    return *error == nullptr;
  }
  return false;
}

// Room for size more body bytes: bodies of tried clusters are dropped from
// the tail, else (blocking) the next unlock is waited for. Every cached body
// may be held by callers that wait here themselves (each holding one body
// and loading another): when a whole wait frees nothing, the budget is
// exceeded instead of waited on for ever; releases bring it back under.
error_stack_t *bp_ccache_reserve(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, uint64_t size, bool blocking) {
  using clock = std::chrono::steady_clock;
  clock::time_point give_up{};
  while (c->body_bytes + size > c->body_limit) {
    RS_ASSERT(c->body_bytes != 0, "Cluster body cache is empty!");
    bool freed = false;
    for (auto it = c->body_order.rbegin(); it != c->body_order.rend(); ++it) {
      const uint32_t n = *it;
      if (!bp_ccache_try_cluster(c, n)) continue;
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      RS_ASSERT(x != nullptr && x->in_body, "Cluster has disappeared.");
      error_stack_t *e = drop_body(c, log, lk, x);
      bp_ccache_unlock_cluster(c, n, true);
      if (e != nullptr) return e;
      freed = true;
      break;
    }
    if (freed) {
      give_up = clock::time_point{};
      continue;
    }
    if (!blocking)
      return es_new(10019, "Could not increase cluster body cache size by %lu bytes without blocking.",
                    static_cast<unsigned long>(size));
    const clock::time_point now = clock::now();
    if (give_up == clock::time_point{}) give_up = now + std::chrono::milliseconds(1000);
    if (now >= give_up) {
      BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster body cache is held by check-outs. Exceeding its size.");
      break;
    }
    c->freed.wait_until(lk, give_up);
  }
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
    if (evict_one(c, log, lk, [](bp_ccache_entry_t *) { return true; }, &e)) continue;
    if (e != nullptr) return e;
    c->capacity++;
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
  }
  const uint8_t flags = is_new ? 0 : bp_cluster_flags(cl);
  const bool reusable = (flags & BP_CLUSTER_FLAGS_SKIP_REUSE) == 0;
  uint32_t mode = is_new ? BP_CLUSTER_TABLE_QUIET
                         : (bp_cluster_get_blocklet_count(cl) != 0 ? BP_CLUSTER_TABLE_CORRECT : BP_CLUSTER_TABLE_AUTO);
  const uint32_t reuse_mode = bp_cluster_cache_compact_setting_changed(c->settings, c->states) ? BP_CLUSTER_TABLE_QUIET : mode;
  error_stack_t *e = bp_cluster_allocator_set_reusable(c->allocator, n, reusable, reuse_mode);
  if (e == nullptr) e = bp_cluster_table_set_flags(c->table, n, flags, is_new ? 0x3E : 0x1E, mode);
  if (e != nullptr) return e;
  bp_ccache_entry_t &x = c->entries[n];
  x.cluster = cl;
  x.flags = flags;
  x.is_new = is_new;
  x.count = 1;
  x.blocklets = bp_cluster_get_blocklet_count(cl);
  x.damaged = bp_cluster_get_damaged_count(cl);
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
  bp_ccache_drop_pieces(c, x);
  error_stack_t *e = bp_ccache_reserve(c, log, lk, c->body_charge, true);
  if (e != nullptr) return e;
  if (c->index != nullptr) bp_cluster_cache_index_forget_all(c->index, bp_cluster_get_header(cl));
  lk.unlock();
  bp_cluster_body_t *body = bp_cluster_body_create();
  e = bp_cluster_queue_read_body(c->queue, log, bp_cluster_get_number(cl), body);
  if (e == nullptr) e = bp_cluster_attach_body(cl, log, body, true);
  lk.lock();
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
  error_stack_t *e = bp_ccache_reserve(c, log, lk, c->body_charge, true);
  if (e != nullptr) return e;
  bp_cluster_t *cl = nullptr;
  lk.unlock();
  e = bp_cluster_creator_create_cluster(c->creator, log, n, &cl);
  if (e == nullptr) {
    // A written body's buffer, its pages already faulted in.
    bp_cluster_body_t *spare = bp_cluster_queue_take_spare(c->queue);
    if (spare != nullptr && !bp_cluster_adopt_buffer(cl, spare)) bp_cluster_body_destroy(spare);
  }
  if (e == nullptr && c->preallocator != nullptr) e = bp_cluster_preallocator_wait(c->preallocator, n);
  lk.lock();
  bp_ccache_entry_t *x = nullptr;
  if (e == nullptr) e = insert(c, log, lk, cl, true, false, &x);
  if (e != nullptr) {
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
    error_stack_t *e = evict(c, log, lk, n);
    if (e != nullptr) return e;
    x = nullptr;
  }
  if (x != nullptr) {
    x->count++;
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
      return nullptr;
    }
    lk.unlock();
    std::vector<uint8_t> record;
    error_stack_t *e = bp_cluster_queue_read_header(c->queue, log, n, &record);
    if (e != nullptr) return e;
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
      bp_cluster_pool_put(c->pool, cl);
      return e;
    }
  }
  // A cache-only check-out reads nothing: no body, no verification.
  const bool reading = (flags & BP_CLUSTER_CACHE_ONLY) == 0;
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
    if (e != nullptr) return e;
  }
  *out = cl;
  return nullptr;
}

// Reads [offset, offset + length) of an incomplete body into the entry's
// blocklet cache, widened to whole transfer blocks and cut at the body's
// end. The cluster is checked out, so nobody else touches its pieces while
// lk is let go around the read.
static error_stack_t *flush_list(bp_cluster_cache_t *c, log_t *log, const std::vector<uint32_t> &numbers) {
  error_stack_t *first = nullptr;
  std::vector<uint32_t> later;
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t n : pass == 0 ? numbers : later) {
      if (pass == 0 && !bp_ccache_try_cluster(c, n)) {
        later.push_back(n);
        continue;
      }
      if (pass == 1) bp_ccache_lock_cluster(c, n);
      bp_ccache_lock_t lk(c->mutex);
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      error_stack_t *e = x == nullptr ? nullptr : bp_ccache_flush_entry(c, log, lk, x, true);
      lk.unlock();
      bp_ccache_unlock_cluster(c, n, false);
      first = es_merge(first, e);
    }
  }
  return first;
}


// --- the face ---------------------------------------------------------------

error_stack_t *bp_cluster_cache_check_out(bp_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                          bp_cluster_t **out) {
  return bp_cluster_cache_check_out_budgeted(cache, log, nullptr, number, flags, out);
}

error_stack_t *bp_cluster_cache_check_out_budgeted(bp_cluster_cache_t *cache, log_t *log, bp_blob_budget_t *budget,
                                                   uint32_t number, uint32_t flags, bp_cluster_t **out) {
  bp_cluster_cache_check(cache);
  RS_ASSERT(number != 0, "Bad cluster number.");
  *out = nullptr;
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  if (e != nullptr) return e;
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
  if ((flags & BP_CLUSTER_CACHE_BODY) != 0)
    bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  if ((flags & BP_CLUSTER_CACHE_TRY) != 0) {
    if (!bp_ccache_try_cluster(cache, number)) return nullptr;
  } else {
    bp_ccache_lock_cluster(cache, number);
  }
  if (bp_cluster_creator_is_new(cache->creator, number)) {
    e = check_out_new(cache, log, number, out);
  } else {
    e = check_out_existing(cache, log, budget, number, flags, out);
  }
  if (*out == nullptr) bp_ccache_unlock_cluster(cache, number, false);
  return e;
}

// Cache mutex held: the entry, the statistics, the allocator's reuse and
// the table's flags brought to what the cluster now is; the damaged count
// the entry had is given back.
error_stack_t *bp_ccache_settle_entry(bp_cluster_cache_t *c, log_t *log, bp_ccache_entry_t *x, bp_cluster_t *cl,
                                      uint32_t *was_damaged) {
  const uint32_t n = bp_cluster_get_number(cl);
  const bool room = bp_cluster_has_room(cl);
  const uint32_t blocklets = bp_cluster_get_blocklet_count(cl);
  const uint8_t flags = bp_cluster_flags(cl);
  if (blocklets > x->blocklets) {
    if (x->is_new) bp_statistics_add(c->statistics, log, BP_STAT_STORED_CLUSTER_NEW, 1);
    else if (x->blocklets == 0) bp_statistics_add(c->statistics, log, BP_STAT_STORED_CLUSTER_EMPTY, 1);
  }
  const uint8_t compaction = BP_CLUSTER_FLAGS_SKIPPED_COMPACTION;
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
  if (e == nullptr) x->flags = now;
  if (blocklets > x->blocklets && c->index != nullptr)
    bp_cluster_cache_index_learn(c->index, bp_cluster_get_header(cl), x->blocklets, blocklets - x->blocklets, true);
  *was_damaged = x->damaged;
  x->blocklets = blocklets;
  x->damaged = bp_cluster_get_damaged_count(cl);
  x->is_new = false;
  return e;
}

error_stack_t *bp_cluster_cache_check_in(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cl) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  const uint32_t n = bp_cluster_get_number(cl);
  if (!bp_cluster_is_modified(cl)) {
    bp_ccache_unlock_cluster(c, n, false);
    return nullptr;
  }
  bp_ccache_lock_t lk(c->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(c, n);
  RS_ASSERT(x != nullptr && x->cluster == cl, "Cluster is not in cache.");
  uint32_t was_damaged = 0;
  error_stack_t *e = bp_ccache_settle_entry(c, log, x, cl, &was_damaged);
  const uint32_t damaged = x->damaged;
  lk.unlock();
  const bool noticed = bp_cluster_take_damage_noticed(cl);
  if ((noticed || (damaged == 0 && was_damaged != 0)) &&
      bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA) != 0)
    bp_ccache_forensics(c, log, cl, was_damaged, damaged);
  bp_ccache_unlock_cluster(c, n, false);
  if (e != nullptr) es_add(e, "An error occurred while checking in cluster %u.", n);
  return e;
}

error_stack_t *bp_cluster_cache_load_body(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_cache_check(cache);
  bp_statistics_add(cache->statistics, log, BP_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, bp_cluster_get_number(cluster));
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

error_stack_t *bp_cluster_cache_flush_clusters(bp_cluster_cache_t *cache, log_t *log,
                                               const std::vector<uint32_t> &numbers) {
  bp_cluster_cache_check(cache);
  if (numbers.empty() || !bp_cluster_cache_is_open(cache)) return nullptr;
  error_stack_t *e = flush_list(cache, log, numbers);
  if (e == nullptr) e = bp_cluster_queue_wait_clusters(cache->queue, log, numbers);
  // Bodies before headers: each append synced the bodies its records name
  // (the log's table), and a body written without a header is synced here.
  if (e == nullptr) e = bp_cluster_body_tree_sync_pending(cache->tree, log);
  if (e == nullptr) {
    std::lock_guard<std::mutex> turn(cache->log_mutex);
    e = bp_cluster_header_log_flush(cache->header_log, false);
  }
  return e;
}

error_stack_t *bp_cluster_cache_write_ahead(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                            uint64_t min_bytes) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return nullptr;
  const uint32_t n = bp_cluster_get_number(cluster);
  bp_ccache_lock_t lk(cache->mutex);
  bp_ccache_entry_t *x = bp_ccache_find(cache, n);
  RS_ASSERT(x != nullptr && x->cluster == cluster, "Cluster is not in cache.");
  const uint8_t status = bp_cluster_get_status(cluster);
  if ((status & kBodyModified) == 0 || (status & (kTemporary | kBodyShrunk)) != 0 || !bp_cluster_is_complete(cluster) ||
      cluster->block_size == 0)
    return nullptr;
  // Whole blocks only: nothing is padded, so the cluster's layout is the
  // one its flush alone would give, and the flush's write starts inside
  // the last of them.
  const uint64_t stored = cluster->stored_length;
  const uint64_t length = bp_cluster_get_body_length(cluster) / cluster->block_size * cluster->block_size;
  if (length <= stored || length - stored < min_bytes) return nullptr;
  // Never waits on a write of the cluster already queued: the flush will.
  if (bp_cluster_queue_has_cluster(cache->queue, n)) return nullptr;
  bp_cluster_body_t *body = nullptr;
  error_stack_t *e = bp_cluster_body_create_sized(log, "6B1E93D2", length, &body);
  if (e != nullptr) return e;
  memcpy(bp_cluster_body_get_buffer(body), bp_cluster_body_get_buffer(bp_cluster_get_body(cluster)), length);
  lk.unlock();
  e = bp_cluster_queue_write_body(cache->queue, log, n, &cluster->stored_length, body, false, false);
  if (e != nullptr) {
    bp_cluster_body_destroy(body);
    cluster->stored_length = stored;
  }
  return e;
}

error_stack_t *bp_cluster_cache_flush_modified(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return nullptr;
  std::vector<uint32_t> numbers;
  {
    bp_ccache_lock_t lk(cache->mutex);
    for (uint32_t n : cache->header_order)
      if (bp_cluster_is_modified(bp_ccache_find(cache, n)->cluster) && !bp_ccache_is_locked(cache, n)) numbers.push_back(n);
  }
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
  uint64_t excess = cache->entries.size() > capacity ? cache->entries.size() - capacity : 0;
  while (excess > 0 && evict_one(cache, log, lk, [](bp_ccache_entry_t *) { return true; }, &e)) excess--;
  if (e != nullptr) return e;
  if (cache->entries.size() > cache->capacity) {
    cache->capacity = static_cast<uint32_t>(cache->entries.size());
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
  }
  e = bp_cluster_pool_resize(cache->pool, cache->capacity);
  if (e == nullptr && cache->index != nullptr)
    e = bp_cluster_cache_index_resize(cache->index, cache->settings, cache->states, cache->capacity);
  return e;
}

