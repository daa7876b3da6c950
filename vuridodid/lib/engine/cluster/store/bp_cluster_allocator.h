// bp_cluster_allocator: which cluster numbers storing transactions may
// fill. Numbers go out in batches: first those given back recently (a stack
// of 10000, last given back first), then those the reuse table picks; the
// set of numbers handed out (stacked ones included) keeps any number from
// going to two views at once. A transaction's partly filled cluster given
// back at release (a fill cluster) is offered to a later allocation.
//
// Callers may rely on: no number is in two hands at once; none above
// MaxClusterCount (setting 60) is ever returned; a failed allocation leaves
// the allocator as before the call except that stacked numbers it took are
// freed, not restacked; release and give-back cannot fail. Every operation
// takes the allocator's mutex (level 14); the reuse table's and the cluster
// table's nest inside. At destruction every number must be free (an
// assertion otherwise).
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_allocator_t;
struct bp_cluster_table_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_ALLOCATOR_MAGIC1 = 0xE9620F78u,
  BP_CLUSTER_ALLOCATOR_MAGIC2 = 0xD728640Fu,
  BP_CLUSTER_ALLOCATOR_MAGIC1_DEAD = 0x169DF087u,
  BP_CLUSTER_ALLOCATOR_MAGIC2_DEAD = 0x28D79BF0u,
  BP_CLUSTER_ALLOCATOR_LOCK_LEVEL = 14,
  BP_CLUSTER_ALLOCATOR_STACK = 10000,
};

error_stack_t *bp_cluster_allocator_create(bp_cluster_allocator_t **allocator, bp_cluster_table_t *table,
                                           bp_statistics_t *statistics, log_t *log,
                                           const bp_settings_t *settings);
void bp_cluster_allocator_destroy(bp_cluster_allocator_t *allocator);
// Appends count numbers (4-byte elements) to numbers; *fill is a fill
// cluster handed out with them, or 0.
error_stack_t *bp_cluster_allocator_allocate(bp_cluster_allocator_t *allocator, uint32_t count, uint32_t *fill,
                                             array_t *numbers);
// Gives back the numbers (last first) and the fill cluster, stacking them
// with keep while the stack has room.
void bp_cluster_allocator_release(bp_cluster_allocator_t *allocator, uint32_t fill, const array_t *numbers,
                                  bool keep);
void bp_cluster_allocator_give_back(bp_cluster_allocator_t *allocator, uint32_t number, bool keep);
error_stack_t *bp_cluster_allocator_set_reusable(bp_cluster_allocator_t *allocator, uint32_t number,
                                                 bool reusable, uint32_t mode);
error_stack_t *bp_cluster_allocator_check_reusable(bp_cluster_allocator_t *allocator, uint32_t number,
                                                   bool reusable);
// Numbers handed out or stacked (the range above the maximum not counted).
uint64_t bp_cluster_allocator_outstanding(bp_cluster_allocator_t *allocator);
void bp_cluster_allocator_check(const bp_cluster_allocator_t *allocator);
