// Not for other callers: the cluster cache's record and the steps its
// files share (bp_cluster_cache, bp_cluster_cache_maint).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib_quillon_c/store/rs_cache.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

struct bp_blocklet_cache_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_creator_t;
struct bp_cluster_pool_t;
struct bp_cluster_preallocator_t;
struct bp_cluster_queue_t;
struct bp_cluster_cache_index_t;
struct quarantine_t;

// Status bits of a cluster (bp_cluster_get_status).
const uint8_t kHeaderModified = 0x02;
const uint8_t kBodyModified = 0x04;
const uint8_t kBodyShrunk = 0x08;
const uint8_t kTemporary = 0x10;

struct bp_ccache_entry_t {
  bp_cluster_t *cluster = nullptr;
  uint8_t flags = 0;  // as last told to the cluster table and reuse table
  bool is_new = false;
  int32_t count = 1;
  uint32_t blocklets = 0;
  uint32_t damaged = 0;
  bool in_body = false;
  bp_blocklet_cache_t *pieces = nullptr;  // ranges of an incomplete body
  std::list<uint32_t>::iterator header_at;
  std::list<uint32_t>::iterator body_at;
  uint64_t header_uses = 0;  // LFU aging of each list
  uint64_t body_uses = 0;
};


struct bp_cluster_cache_t {
  uint32_t magic1;
  std::mutex mutex;  // the two caches, the byte count, the capacity
  bool open = false;
  std::condition_variable freed;  // a cluster was unlocked
  // Cluster locks: the set of locked numbers under their own mutex.
  std::mutex locks_mutex;
  std::condition_variable unlocked;
  std::unordered_set<uint32_t> locked;

  bp_cluster_table_t *table = nullptr;
  bp_cluster_body_tree_t *tree = nullptr;
  bp_cluster_header_log_t *header_log = nullptr;
  bp_cluster_creator_t *creator = nullptr;
  bp_cluster_pool_t *pool = nullptr;
  bp_cluster_queue_t *queue = nullptr;
  bp_cluster_preallocator_t *preallocator = nullptr;
  bp_cluster_cache_index_t *index = nullptr;
  bp_cluster_allocator_t *allocator = nullptr;
  bp_cluster_header_log_bodies_t bodies{};
  // The log's sync reads its files' state unlocked: appends and flushes
  // of the header log take turns here.
  std::mutex log_mutex;

  bp_settings_t *settings;
  bp_states_t *states;
  bp_statistics_t *statistics;
  log_t *log;
  std::string directory;

  uint64_t body_bytes = 0;
  uint64_t body_limit = 0;
  uint32_t capacity = 0;
  uint64_t body_charge = 0;
  uint64_t record_size = 0;
  uint64_t transfer_block = 1;
  uint64_t read_gap = 0;

  std::unordered_map<uint32_t, bp_ccache_entry_t> entries;  // nodes stay put on rehash
  std::list<uint32_t> header_order;  // most recent first
  std::list<uint32_t> body_order;
  uint32_t aging = CACHE_AGING_LRU;  // setting 69

  bp_cluster_cache_integrity_t integrity{};  // null members: nothing is checked or stamped
  quarantine_t *quarantine = nullptr;
  // Upgrade recounts (states 28 and 29): a bit per cluster once counted.
  std::vector<bool> upgraded;
  bool recount_bytes = false;
  bool recount_clusters = false;
  uint32_t magic2;
};

using bp_ccache_lock_t = std::unique_lock<std::mutex>;

// Cluster locks: blocking, tried, released (waking budget waiters; say
// whether the caller holds the cache mutex).
void bp_ccache_lock_cluster(bp_cluster_cache_t *c, uint32_t n);
bool bp_ccache_try_cluster(bp_cluster_cache_t *c, uint32_t n);
void bp_ccache_unlock_cluster(bp_cluster_cache_t *c, uint32_t n, bool cache_held);
bool bp_ccache_is_locked(bp_cluster_cache_t *c, uint32_t n);

// In bp_cluster_cache_open, under the cache mutex: the lazy open, and
// the undoing of what it built (also the close's last step).
error_stack_t *bp_ccache_open_locked(bp_cluster_cache_t *c, log_t *log);
void bp_ccache_destroy_parts(bp_cluster_cache_t *c, log_t *log, bool sync);

// Below, lk holds the cache mutex and is let go around queue calls.
bp_ccache_entry_t *bp_ccache_find(bp_cluster_cache_t *c, uint32_t n);
// Cache mutex held; wakes the reservations waiting for room.
void bp_ccache_release_charge(bp_cluster_cache_t *c, uint64_t size);
void bp_ccache_enter_body_cache(bp_cluster_cache_t *c, uint32_t n, bp_ccache_entry_t *x);
void bp_ccache_leave_body_cache(bp_cluster_cache_t *c, bp_ccache_entry_t *x);
void bp_ccache_drop_pieces(bp_cluster_cache_t *c, bp_ccache_entry_t *x);
error_stack_t *bp_ccache_reserve(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, uint64_t size,
                                 bool blocking);
error_stack_t *bp_ccache_flush_entry(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x,
                                     bool copy);
error_stack_t *bp_ccache_settle_entry(bp_cluster_cache_t *c, log_t *log, bp_ccache_entry_t *x, bp_cluster_t *cl,
                                      uint32_t *was_damaged);
error_stack_t *bp_ccache_load_body(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x);
error_stack_t *bp_ccache_read_range(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x,
                                    uint64_t offset, uint64_t length);
// Moves an entry up its list by the cache's aging rule (setting 69).
void bp_ccache_age(bp_cluster_cache_t *c, std::list<uint32_t> &order, std::list<uint32_t>::iterator at,
                   uint64_t bp_ccache_entry_t::*uses);

// In bp_cluster_cache_maint: the upgrade recounts' start at open and their
// count at check-out; the forensics of a check-in.
void bp_ccache_start_recounts(bp_cluster_cache_t *c, log_t *log, uint32_t clusters);
void bp_ccache_recount(bp_cluster_cache_t *c, log_t *log, bp_cluster_t *cluster);
void bp_ccache_forensics(bp_cluster_cache_t *c, log_t *log, bp_cluster_t *cluster, uint32_t from, uint32_t to);
