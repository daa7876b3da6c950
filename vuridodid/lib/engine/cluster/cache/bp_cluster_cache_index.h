// bp_cluster_cache_index: the hash prefixes of the blocklets of the
// clusters held in the cluster cache, mapped to their cluster numbers (a
// blocklet map), so that a blocklet can be matched against cached clusters
// without the blocklet index. Sized for the header cache's capacity times
// the blocklets a cluster holds; past that limit blocklets are simply not
// indexed (the full indicator is set and logged once), so lookups may
// miss but never err.
//
// Callers may rely on: every call takes the "cluster cache index mutex"
// and calls nothing that locks, so it may be called with or without the
// cache's own mutex held. Forgetting removes only (prefix, this cluster)
// pairs; other clusters with the same prefix stay.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blocklet_hash_t;
struct bp_cluster_cache_index_t;
struct bp_cluster_header_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_CACHE_INDEX_MAGIC1 = 0xB8CC98BDu,
  BP_CLUSTER_CACHE_INDEX_MAGIC2 = 0x8DD312E9u,
  BP_CLUSTER_CACHE_INDEX_MAGIC1_DEAD = 0x47336742u,
  BP_CLUSTER_CACHE_INDEX_MAGIC2_DEAD = 0x722CED16u,
  BP_CLUSTER_CACHE_INDEX_MUTEX_LEVEL = 20,
};

error_stack_t *bp_cluster_cache_index_create(const bp_settings_t *settings, bp_states_t *states, log_t *log,
                                             uint64_t capacity, bp_cluster_cache_index_t **out);
void bp_cluster_cache_index_destroy(bp_cluster_cache_index_t *index);
void bp_cluster_cache_index_check(const bp_cluster_cache_index_t *index);
// The map memory one cluster's blocklets need (for the header capacity rule).
uint64_t bp_cluster_cache_index_cluster_memory(const bp_settings_t *settings, bp_states_t *states);

// The limit becomes the larger of capacity x blocklets per cluster and the
// current entry count.
error_stack_t *bp_cluster_cache_index_resize(bp_cluster_cache_index_t *index, const bp_settings_t *settings,
                                             bp_states_t *states, uint64_t capacity);
// Blocklets first .. first + count - 1 of the cluster (all: also those with
// reference count 0).
void bp_cluster_cache_index_learn(bp_cluster_cache_index_t *index, const bp_cluster_header_t *cluster,
                                  uint32_t first, uint32_t count, bool all);
void bp_cluster_cache_index_learn_all(bp_cluster_cache_index_t *index, const bp_cluster_header_t *cluster,
                                      bool all);
void bp_cluster_cache_index_forget_all(bp_cluster_cache_index_t *index, const bp_cluster_header_t *cluster);
void bp_cluster_cache_index_forget_unreferenced(bp_cluster_cache_index_t *index, const bp_cluster_header_t *cluster);
// Appends the clusters holding the hash's prefix; a lookup that finds any
// counts one hit. Returns how many.
uint32_t bp_cluster_cache_index_lookup(bp_cluster_cache_index_t *index, bp_statistics_t *statistics,
                                       const bp_blocklet_hash_t *hash, std::vector<uint32_t> *numbers);
uint64_t bp_cluster_cache_index_count(bp_cluster_cache_index_t *index);
uint64_t bp_cluster_cache_index_limit(bp_cluster_cache_index_t *index);
bool bp_cluster_cache_index_is_full(bp_cluster_cache_index_t *index);
uint64_t bp_cluster_cache_index_memory(bp_cluster_cache_index_t *index);
