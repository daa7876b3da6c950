// bp_cluster_pool: ready-made cluster objects, so that checking a cluster
// out does not allocate; one per header-cache slot is made at open, more
// when none is idle.
//
// Callers may rely on: idle objects = total - outstanding at every return;
// a shrink that needs more idle objects than exist fails with code 1 and
// changes nothing; a complete cluster's body is freed when it comes back.
// The mutex "Cluster pool mutex." (level 28) guards the counters and the
// idle objects: any thread may call. Handing back more than was taken, or
// destroying with objects out, is an assertion.
#pragma once

#include <cstdint>

struct bp_cluster_pool_t;
struct bp_cluster_t;
struct bp_settings_t;
struct bp_states_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_POOL_MAGIC1 = 0xA121A97Du,
  BP_CLUSTER_POOL_MAGIC2 = 0xD438590Bu,
  BP_CLUSTER_POOL_MAGIC1_DEAD = 0x5EDE5682u,
  BP_CLUSTER_POOL_MAGIC2_DEAD = 0x2BC7A6F4u,
  BP_CLUSTER_POOL_LOCK_LEVEL = 28,
};

// A cancelled fill (progress update) is returned with the pool handed out.
error_stack_t *bp_cluster_pool_create(const bp_settings_t *settings, bp_states_t *states, uint64_t count,
                                      log_t *log, bp_cluster_pool_t **pool);
// A cluster object reset for the number: new, or about to take a loaded header.
bp_cluster_t *bp_cluster_pool_get(bp_cluster_pool_t *pool, uint32_t number, bool is_new);
void bp_cluster_pool_put(bp_cluster_pool_t *pool, bp_cluster_t *cluster);
error_stack_t *bp_cluster_pool_resize(bp_cluster_pool_t *pool, uint64_t count);
uint64_t bp_cluster_pool_count(bp_cluster_pool_t *pool);
uint64_t bp_cluster_pool_outstanding(bp_cluster_pool_t *pool);
uint64_t bp_cluster_pool_memory(bp_cluster_pool_t *pool);
void bp_cluster_pool_destroy(bp_cluster_pool_t *pool, log_t *log);
// strong: also the idle count against total - outstanding.
void bp_cluster_pool_check(bp_cluster_pool_t *pool, bool strong);
