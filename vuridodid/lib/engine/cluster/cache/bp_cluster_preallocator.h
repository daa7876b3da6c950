// bp_cluster_preallocator: the thread "preallocator" that prepares the
// body files of future new clusters (empty, with ClusterBodySize reserved)
// up to ClusterAllocateHighThreshold (setting 62) numbers ahead, refilled
// when fewer than ClusterAllocateLowThreshold (setting 61) remain; a new
// cluster's check-out waits for its file. At every open, fix_unused removes
// reserved files never written at the top of the number range.
//
// Callers may rely on: a failed preparation is latched, returned to every
// waiter whose number it left unprepared, and retried by the next request;
// destroy stops the thread and removes the reserved files still unused.
// The mutex "preallocator" (level 25) guards the counters and the latched
// error; the thread drops it while it makes files. Number 0 or one above
// MaxClusterCount is an assertion.
#pragma once

#include <cstdint>

struct bp_cluster_body_tree_t;
struct bp_cluster_preallocator_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_PREALLOCATOR_MAGIC1 = 0xBF6751AEu,
  BP_CLUSTER_PREALLOCATOR_MAGIC2 = 0xAA2C9307u,
  BP_CLUSTER_PREALLOCATOR_MAGIC1_DEAD = 0x4098AE51u,
  BP_CLUSTER_PREALLOCATOR_MAGIC2_DEAD = 0x55D36CF8u,
  BP_CLUSTER_PREALLOCATOR_LOCK_LEVEL = 25,
};

error_stack_t *bp_cluster_preallocator_create(bp_cluster_preallocator_t **preallocator, log_t *log,
                                              bp_cluster_body_tree_t *tree, bp_statistics_t *statistics,
                                              const bp_settings_t *settings);
// Waits until the number's body file is prepared; a latched failure instead.
error_stack_t *bp_cluster_preallocator_wait(bp_cluster_preallocator_t *preallocator, uint32_t number);
error_stack_t *bp_cluster_preallocator_destroy(bp_cluster_preallocator_t *preallocator);
// Removes reserved, unwritten files from the tree's prepared number down.
error_stack_t *bp_cluster_preallocator_fix_unused(bp_cluster_body_tree_t *tree, log_t *log);
uint32_t bp_cluster_preallocator_prepared(bp_cluster_preallocator_t *preallocator);
uint32_t bp_cluster_preallocator_target(bp_cluster_preallocator_t *preallocator);
void bp_cluster_preallocator_check(const bp_cluster_preallocator_t *preallocator);
