// bp_cluster_cache_open: the cache's life (create, the lazy open and its
// undoing, close), and the executors it gives the queue, the header log and
// the creator.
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

#include "lib_quillon_c/io/file_sys.h"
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

// --- the queue's executors: the body tree and the header log ---------------

static bp_cluster_cache_t *of(void *context) { return static_cast<bp_cluster_cache_t *>(context); }

// The queue passes back as x the cache that the open put into its store table. None of these store
// functions takes the cache mutex; store_append takes only log_mutex.
static error_stack_t *store_read_body(void *x, log_t *log, uint32_t n, bp_cluster_body_t *body) {
  return bp_cluster_body_tree_read(of(x)->tree, log, n, body);
}
// The offset counts from the start of the body, and got tells how much was read. build_referenced
// compares it with the length it asked for and treats a short read as a failure.
static error_stack_t *store_read_range(void *x, log_t *log, uint32_t n, uint64_t offset, uint64_t length, void *buffer,
                                uint64_t *got) {
  return bp_cluster_body_tree_read_range(of(x)->tree, log, n, offset, length, buffer, got);
}
static error_stack_t *store_write_body(void *x, log_t *log, uint32_t n, const bp_cluster_body_t *body, bool temporary,
                                int64_t delta) {
  // The tree gets the address of this function's own copy of delta, so a change it makes there
  // does not reach the queue.
  return bp_cluster_body_tree_write(of(x)->tree, log, n, body, temporary, &delta);
}
static error_stack_t *store_truncate(void *x, log_t *log, uint32_t n, uint64_t length, uint64_t end,
                                     int64_t delta) {
  return bp_cluster_body_tree_truncate(of(x)->tree, log, n, length, end, delta);
}
static error_stack_t *store_unallocate(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_unallocate(of(x)->tree, log, n);
}
static error_stack_t *store_delete_temp(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_delete_temp(of(x)->tree, log, n);
}
// An empty record: the log has no entry and no body to rebuild one from.
static error_stack_t *store_read_header(void *x, log_t *, uint32_t n, std::vector<uint8_t> *record) {
  // Loads the header as a cluster object and turns it back into a record of record_size bytes. The
  // record is cleared first, so a failed load leaves it empty too, and only the returned error
  // tells the two cases apart.
  bp_cluster_cache_t *c = of(x);
  record->clear();
  uint64_t slot = BP_CLUSTER_HEADER_NO_SLOT;
  bp_cluster_t *cluster = nullptr;
  error_stack_t *e = bp_cluster_header_log_load_header(c->header_log, n, nullptr, &slot, &cluster);
  if (e != nullptr) return e;
  // No slot but blocklets means that the header was rebuilt from the body, and it is as good as a
  // logged one: no slot and 3 blocklets give a record, no slot and 0 blocklets give none. A logged
  // header without blocklets still gives its record.
  if (slot != BP_CLUSTER_HEADER_NO_SLOT || bp_cluster_get_blocklet_count(cluster) != 0) {
    uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(c->header_log, cluster);
    record->assign(buffer, buffer + c->record_size);
    // The serialised entry is a new[] array that belongs to this caller; the record holds its own
    // copy by now.
    delete[] buffer;
  }
  bp_cluster_destroy(cluster);
  return nullptr;
}
static error_stack_t *store_append(void *x, log_t *, const bp_cluster_queue_header_t *items, uint32_t count) {
  bp_cluster_cache_t *c = of(x);
  // Both vectors get their full size before the loop, because each entry points into its copy.
  // Growing copies inside the loop could move or free bytes that an earlier entry points to, and
  // the copies must outlive the append call.
  std::vector<std::vector<uint8_t>> copies(count);
  std::vector<bp_cluster_header_log_entry_t> entries(count);
  for (uint32_t i = 0; i < count; i++) {
    copies[i] = items[i].record;
    entries[i] = bp_cluster_header_log_entry_t{items[i].number, 0, copies[i].data(), 0};
  }
  // Taken only once the copies are made, so appends coming through here run one at a time while
  // the copying stays outside the lock.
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
  // The header log hands over no log and no size change, so the log is null and the delta starts
  // at 0 and is dropped. The true is the same argument that store_write_body fills with its
  // temporary flag.
  return bp_cluster_body_tree_write(of(x)->tree, nullptr, n, body, true, &delta);
}
static error_stack_t *bodies_sync(void *x) { return bp_cluster_body_tree_sync_pending(of(x)->tree, nullptr); }

// What the header log's read-ahead takes from the cache: a held, unlocked
// cluster's summary, without reading or waiting.
static error_stack_t *lend_summary(void *x, log_t *log, uint32_t n, uint8_t *out, bool *found) {
  bp_cluster_cache_t *c = of(x);
  *found = false;
  // This check takes and releases the cache mutex, and the check-out and check-in are further
  // calls on the cache. The header log must therefore not call in here on a thread that already
  // holds that mutex.
  if (!bp_cluster_cache_is_open(c)) return nullptr;
  bp_cluster_t *cl = nullptr;
  error_stack_t *e = bp_cluster_cache_check_out(
      c, log, n, BP_CLUSTER_CACHE_ONLY | BP_CLUSTER_CACHE_NO_AGING | BP_CLUSTER_CACHE_TRY, &cl);
  // A cluster that is not held, or is locked by another user, is no error: found stays false and
  // the caller has to get the summary elsewhere.
  if (e != nullptr || cl == nullptr) return e;
  // The summary is written while the cluster is still checked out, since after the check-in
  // another user may change it.
  bp_cluster_write_header_summary(cl, out);
  *found = true;
  return bp_cluster_cache_check_in(c, log, cl);
}

// What the creator asks of the body tree and the pool.
static error_stack_t *places_directories(void *x, log_t *log, uint32_t n) {
  return bp_cluster_body_tree_prepare(of(x)->tree, log, n);
}
static bp_cluster_t *places_take(void *x, uint32_t n) { return bp_cluster_pool_get(of(x)->pool, n, true); }
static void places_give_back(void *x, bp_cluster_t *cluster) { bp_cluster_pool_put(of(x)->pool, cluster); }
// A body without a header is a cluster too: its header is rebuilt from it
// when read (a lost header log). Bodies that give no blocklet back were
// removed at the open.
static bool places_has_header(void *x, uint32_t n) {
  if (bp_cluster_header_log_index_lookup(of(x)->header_log, n) != BP_CLUSTER_HEADER_NO_SLOT) return true;
  // Starts as true and the error is dropped: if the check fails without an answer, the number
  // counts as taken, and no new cluster is made over a body that may exist.
  bool exists = true;
  es_free(bodies_exists(x, n, &exists));
  return exists;
}

// Unknown (the file system does not say): as good as unlimited.
static uint64_t places_free_bytes(void *x) {
  fs_info_t info;
  fs_info_init(&info);
  if (!fs_info_path(&info, of(x)->directory.c_str()) || !info.valid) return UINT64_MAX;
  return info.bytes_available;
}

// A stopped run can leave a body whose header never reached the log. One
// that gives blocklets back stays a cluster (its header is rebuilt when
// read). One that gives none (made and never written, torn in its first
// blocklet, zeros after a power cut) holds nothing a BLOB can name: it is
// removed, so that the number is a hole, made new again over no old bytes.
static error_stack_t *remove_empty_bodies(bp_cluster_cache_t *c, log_t *log, uint32_t live, uint32_t highest) {
  // When as many headers are live as the highest number, there is no gap to look into. With 10
  // live of 10 the scan is skipped; with 8 of 10 it runs over all 10 numbers to find the 2 without
  // a header.
  if (live >= highest) return nullptr;
  // The counter has 64 bits because highest may be the largest 32-bit value; a 32-bit counter
  // would then wrap to 0 and the loop would not end.
  for (uint64_t i = 1; i <= highest; i++) {
    const uint32_t n = static_cast<uint32_t>(i);
    if (bp_cluster_header_log_index_lookup(c->header_log, n) != BP_CLUSTER_HEADER_NO_SLOT) continue;
    bool exists = true;
    // As in places_has_header, a check that gives no answer leaves the body counted as present.
    // The load below then decides, and only a load that succeeds with no blocklets leads to a
    // removal.
    es_free(bodies_exists(c, n, &exists));
    if (!exists) continue;
    uint64_t slot = BP_CLUSTER_HEADER_NO_SLOT;
    bp_cluster_t *cluster = nullptr;
    error_stack_t *e = bp_cluster_header_log_load_header(c->header_log, n, nullptr, &slot, &cluster);
    // An unreadable body stays, for the check-out to report.
    if (e != nullptr) {
      es_free(e);
      continue;
    }
    // The count is read before the cluster is destroyed. A single blocklet is enough to keep the
    // body.
    const uint32_t found = bp_cluster_get_blocklet_count(cluster);
    bp_cluster_destroy(cluster);
    if (found != 0 || slot != BP_CLUSTER_HEADER_NO_SLOT) continue;
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u has no header and its body holds no blocklet. Removed the body.", n);
    e = bp_cluster_body_tree_remove(c->tree, log, n);
    // A removal that fails ends the scan and fails the whole open, unlike an unreadable body,
    // which is only passed over.
    if (e != nullptr) return e;
  }
  return nullptr;
}

// --- open and close ---------------------------------------------------------

void bp_ccache_destroy_parts(bp_cluster_cache_t *c, log_t *log, bool sync) {
  // Takes down whatever exists, in an order that lets users go before what they use: the queue
  // before the header log and the tree it writes to, the allocator before its table, the creator
  // before the pool it takes clusters from. Each part is checked for null, so this also undoes an
  // open that stopped halfway.
  error_stack_t *e = nullptr;
  if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
  if (c->queue != nullptr) bp_cluster_queue_destroy(c->queue);
  if (c->allocator != nullptr) bp_cluster_allocator_destroy(c->allocator);
  if (c->table != nullptr) e = es_merge(e, bp_cluster_table_close(c->table));
  if (c->creator != nullptr) bp_cluster_creator_destroy(c->creator);
  if (c->header_log != nullptr) e = es_merge(e, bp_cluster_header_log_close(c->header_log));
  if (c->preallocator != nullptr) e = es_merge(e, bp_cluster_preallocator_destroy(c->preallocator));
  if (c->tree != nullptr) e = es_merge(e, bp_cluster_body_tree_close(c->tree, log, sync));
  if (c->pool != nullptr) bp_cluster_pool_destroy(c->pool, log);
  // With the pointers null and the recount state cleared, a later open of the same cache starts
  // from nothing, and a second call here finds nothing to destroy.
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
  // Errors from closing the parts are merged only to be freed. What must be reported has to be
  // written before this call, which is why the close flushes the queue and syncs the tree itself.
  if (e != nullptr) es_free(e);
}

error_stack_t *bp_ccache_open_locked(bp_cluster_cache_t *c, log_t *log) {
  // The caller holds the cache mutex. Opening again is a no-op, so functions can ask for the open
  // ahead of their work; settings and states are read only at a real open, and later changes to
  // them do not reach the fields below.
  if (c->open) return nullptr;
  c->capacity = bp_cluster_cache_header_capacity(c->settings, c->states);
  c->body_limit = static_cast<uint64_t>(bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_CACHE_SIZE));
  c->body_charge = static_cast<uint64_t>(bp_settings_get(c->settings, BP_SETTING_CLUSTER_BODY_SIZE));
  // At least 1, because the compaction divides by it when it rounds a truncated body up to whole
  // blocks: with a block of 65536, an end at 70000 gives a length of 131072.
  c->transfer_block = std::max<int64_t>(1, bp_settings_get(c->settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  // A negative setting becomes 0 before the cast; cast as it is, it would turn into a huge gap,
  // and the selective read would merge runs however far apart they lie.
  c->read_gap = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(c->settings, BP_SETTING_RETRIEVE_MAX_GAP_SIZE)));
  c->body_bytes = 0;
  const int64_t aging = bp_settings_get(c->settings, BP_SETTING_CLUSTER_CACHE_AGING_ALGORITHM);
  // A value outside the known range, such as -1, falls back to LRU.
  c->aging = aging >= 0 && aging <= CACHE_AGING_NONE ? static_cast<uint32_t>(aging) : uint32_t{CACHE_AGING_LRU};
  c->record_size = bp_cluster_header_log_entry_size(c->settings, c->states);
  // From here on each step runs only while e is null, and each builds on the ones before it: the
  // header log reads bodies through the tree, the creator uses the pool and the header log, the
  // allocator uses the table, and the queue's functions use both the tree and the header log.
  error_stack_t *e = bp_cluster_pool_create(c->settings, c->states, c->capacity, log, &c->pool);
  if (e == nullptr) e = bp_cluster_body_tree_open(&c->tree, log, c->statistics, c->directory.c_str(), c->settings);
  // Runs before the preallocator is created, and also when the setting below leaves the
  // preallocator out and its pointer null.
  if (e == nullptr) e = bp_cluster_preallocator_fix_unused(c->tree, log);
  if (e == nullptr && bp_settings_get(c->settings, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0)
    e = bp_cluster_preallocator_create(&c->preallocator, log, c->tree, c->statistics, c->settings);
  // The log keeps the table's address: it lives in the cache.
  c->bodies = bp_cluster_header_log_bodies_t{c, bodies_count, bodies_exists, bodies_read, bodies_write, bodies_sync};
  if (e == nullptr)
    e = bp_cluster_header_log_open(&c->bodies, log, c->settings, c->states, c->statistics, c->directory.c_str(),
                                   &c->header_log);
  uint32_t count = 0;
  if (e == nullptr) {
    // The count is the highest cluster number, holes included, not the number of live clusters. It
    // bounds the scan for empty bodies and sizes the table and the recount flags.
    count = bp_cluster_header_log_get_cluster_count(c->header_log);
    // Must come before the creator and the table are made, so that a number whose empty body is
    // removed is already a hole when they first look.
    e = remove_empty_bodies(c, log, bp_cluster_header_log_live_count(c->header_log), count);
  }
  if (e == nullptr) {
    bp_cluster_creator_places_t places = {c, bp_cluster_header_log_live_count(c->header_log), count,
                                          places_directories, places_take, places_give_back, places_has_header,
                                          places_free_bytes};
    e = bp_cluster_creator_create(c->settings, c->states, c->statistics, log, &places, &c->creator);
  }
  if (e == nullptr)
    e = bp_cluster_table_open(&c->table, c->statistics, log, c->directory.c_str(), c->settings, c->states, false,
                              count);
  // One flag is kept for each cluster number up to count; a store without clusters switches the
  // recounts off at once.
  if (e == nullptr) bp_ccache_start_recounts(c, log, count);
  if (e == nullptr) e = bp_cluster_allocator_create(&c->allocator, c->table, c->statistics, log, c->settings);
  if (e == nullptr) {
    static const bp_cluster_queue_store_t store = {nullptr,          store_read_body, store_read_range,
                                                   store_write_body, store_truncate,  store_unallocate,
                                                   store_delete_temp, store_read_header, store_append};
    // The function table is shared by all caches, so this cache's address goes into a copy.
    // Written into a shared table, it would send one cache's reads and writes to the cache opened
    // last.
    bp_cluster_queue_store_t mine_store = store;
    mine_store.context = c;
    e = bp_cluster_queue_create(&mine_store, log, c->statistics, c->settings, c->record_size, &c->queue);
  }
  // The index is optional and stays null when the settings do not want it, so every user of it has
  // to check the pointer first.
  if (e == nullptr && bp_cluster_cache_index_wanted(c->settings))
    e = bp_cluster_cache_index_create(c->settings, c->states, log, c->capacity, &c->index);
  // The parts built so far go without a sync and open stays false, so the next call tries the
  // whole open again.
  if (e != nullptr) {
    bp_ccache_destroy_parts(c, log, false);
    return e;
  }
  c->open = true;
  const bp_cluster_header_source_t source{c, lend_summary};
  // Attached last, because from now on the header log may check clusters out through lend_summary,
  // which needs every part in place and open set.
  bp_cluster_header_log_attach_source(c->header_log, &source);
  return nullptr;
}

// --- the cache's life: create, open, close ------------------------------------

void bp_cluster_cache_check(const bp_cluster_cache_t *cache) {
  RS_ASSERT(cache != nullptr, "Cluster cache is NULL.");
  // The close and a failed create overwrite both magics with dead values before the delete, so a
  // cache already given up does not match here.
  RS_ASSERT(cache->magic1 == BP_CLUSTER_CACHE_MAGIC1, "Magic1.");
  RS_ASSERT(cache->magic2 == BP_CLUSTER_CACHE_MAGIC2, "Magic2.");
}

error_stack_t *bp_cluster_cache_create(bp_cluster_cache_t **out, log_t *log, bp_statistics_t *statistics,
                                       bp_states_t *states, const char *directory, bp_settings_t *settings,
                                       bool open_now) {
  *out = nullptr;
  // The cache keeps the settings, states, statistics and log as plain pointers and does not free
  // them; they must outlive it.
  auto *c = new bp_cluster_cache_t;
  c->magic1 = BP_CLUSTER_CACHE_MAGIC1;
  c->magic2 = BP_CLUSTER_CACHE_MAGIC2;
  c->settings = settings;
  c->states = states;
  c->statistics = statistics;
  c->log = log;
  c->directory = directory;
  if (open_now) {
    error_stack_t *e = bp_cluster_cache_open(c, log);
    // The failed open has already taken its parts down, so only the object itself is left to free,
    // and out stays null.
    if (e != nullptr) {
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
  // Two threads that open at once are put in line here: the second waits for the whole open and
  // then finds it done, or tries again itself if the first one failed.
  bp_ccache_lock_t lk(cache->mutex);
  return bp_ccache_open_locked(cache, log);
}

bool bp_cluster_cache_is_open(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  // The answer holds only for the moment of the lock; the cache may open right after it is given.
  bp_ccache_lock_t lk(cache->mutex);
  return cache->open;
}

error_stack_t *bp_cluster_cache_close(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  // Writes everything back, empties the cache and takes the parts down, in that order. Errors are
  // merged and do not stop it: the cache is freed in any case, and the caller must not use the
  // pointer again even when an error comes back. A cache that was not opened is simply freed.
  error_stack_t *first = nullptr;
  if (c->open) {
    // The read thread must not find the cache emptied under it.
    bp_cluster_header_log_detach_source(c->header_log);
    bp_ccache_lock_t lk(c->mutex);
    // Numbers are copied, not pointers. The flush is given the lock, and the lock is dropped
    // between the two passes, so each pass looks its entries up anew and skips those that are
    // gone.
    std::vector<uint32_t> all(c->header_order.rbegin(), c->header_order.rend());
    for (uint32_t n : all) {
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      if (x != nullptr) first = es_merge(first, bp_ccache_flush_entry(c, log, lk, x, false));
    }
    lk.unlock();
    // The flushed entries may still wait in the queue, whose writes end in the tree. The sync must
    // follow this, or it would miss the bodies written last.
    first = es_merge(first, bp_cluster_queue_flush(c->queue, log));
    first = es_merge(first, bp_cluster_body_tree_sync_pending(c->tree, log));
    lk.lock();
    for (uint32_t n : all) {
      bp_ccache_entry_t *x = bp_ccache_find(c, n);
      if (x == nullptr) continue;
      bp_ccache_drop_pieces(c, x);
      // A complete cluster still has its body attached. It is detached and freed here, so that the
      // cluster goes back to the pool without one.
      if (bp_cluster_is_complete(x->cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(x->cluster));
      bp_ccache_leave_body_cache(c, x);
      // All clusters must be back before bp_ccache_destroy_parts destroys the pool.
      bp_cluster_pool_put(c->pool, x->cluster);
    }
    c->entries.clear();
    c->header_order.clear();
    c->body_order.clear();
    // After a clean run each body charge must have been given back, so the sum is 0. After an
    // error a remainder is accepted, since a failed step may have left its charge behind.
    RS_ASSERT(first != nullptr || c->body_bytes == 0, "Cache size is too big.");
    lk.unlock();
    // Unlike the undoing of a failed open, this asks the tree to sync as it closes.
    bp_ccache_destroy_parts(c, log, true);
    c->open = false;
    // A closed store keeps no spare body buffers about.
    bp_blocklet_cache_spare_release();
  }
  c->magic1 = BP_CLUSTER_CACHE_MAGIC1_DEAD;
  c->magic2 = BP_CLUSTER_CACHE_MAGIC2_DEAD;
  delete c;
  return first;
}
