// The blocklet index's record, shared by its two halves: bp_index.cc (life,
// load, save, resize, queries) and bp_index_cycles.cc (locks, lookups,
// changes, and the split and sift of a cycle over its threshold).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib_quillon_c/core/rs_mutex.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/index/bp_index_cache.h"
#include "vuridodid/lib/engine/index/bp_index_files_internal.h"

struct condition_t;

// The tree's lock for finding a cycle: a lock request reads the tree
// holding one stripe, its thread's, so requests on different cycles never
// meet on one mutex; whatever moves a cycle's share of the prefixes (a
// split, a resize) holds every stripe, taken after the index object mutex,
// from the tree's change until the new cycle is in the index cache and on
// disk. A stripe holder takes no other lock but a try-lock.
enum : uint32_t { BP_INDEX_TREE_STRIPES = 32 };
struct alignas(64) bp_index_stripe_t {
  mutex_t mutex;
};

struct bp_index_t {
  uint32_t magic1;
  mutex_t *mutex;  // "index object mutex": the tree's changes and counts, the loaded flag
  bp_index_stripe_t *stripes;  // BP_INDEX_TREE_STRIPES; see above
  bp_index_files_t files;
  uint32_t initial_mode;
  std::atomic<bool> loaded;
  bp_index_cache_t *cache;
  bp_cycle_env_t env;
  log_t *log;  // the cycles' log, given at load
  std::atomic<uint64_t> random_state;
  uint8_t sampling;  // F - 1
  // The bucket pool: 1500 buckets of one aligned block.
  mutex_t *bucket_mutex;
  condition_t *bucket_free;
  uint8_t *bucket_block;
  std::vector<bp_cycle_bucket_t *> free_buckets;
  uint32_t magic2;
};

void bp_index_check(const bp_index_t *index);
// The stripes: this thread's to read the tree, or all of them (with the
// index object mutex held) to move a share.
mutex_t *bp_index_reader_stripe(bp_index_t *index);
void bp_index_lock_tree_writes(bp_index_t *index);
void bp_index_unlock_tree_writes(bp_index_t *index);
bool bp_index_holds_tree_writes(void);
// With the index object mutex held.
bool bp_index_is_full_locked(bp_index_t *index);
bool bp_index_is_complete_locked(bp_index_t *index);
// A bucket into lock unless its cycle's mode keeps buckets in memory.
error_stack_t *bp_index_attach_bucket(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock);
void bp_index_return_bucket(bp_index_t *index, bp_cycle_lock_t *lock);
