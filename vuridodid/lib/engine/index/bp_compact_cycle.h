// bp_compact_cycle: the Compact mode: a cycle's entries in memory in a
// bucket array sized to their number (buckets kept near IndexCompactTarget_
// percent full, rebuilt larger or smaller when the fullness leaves the band
// of IndexCompactTolerance_ around it), with the bucket layout and probing
// of a full cycle but m buckets instead of B, so a prefix's home bucket is
// its low 32 bits mod m. The disk copy changes only at check-in, flush and
// flush-into, when the array is expanded into a full cycle image. The ops
// table is bp_cycle_mode_ops(BP_CYCLE_MODE_COMPACT).
//
// Callers may rely on: every entry sits in its compact home bucket or one
// reached from it over full buckets only; the array grows at the insert that
// finds the count at the grow threshold (before placing its entry) and
// shrinks at the delete that brings it below the shrink threshold.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

struct bp_compact_cycle_t {
  uint32_t number;
  uint32_t mask_bits;
  uint32_t full_capacity;  // 42 x B of the full cycle
  uint64_t mask;
  uint32_t bucket_count;   // m, at least 1
  uint32_t entry_count;
  uint32_t shrink_threshold;
  uint32_t grow_threshold;
  uint8_t target;     // percent
  uint8_t tolerance;  // percent
  bp_cycle_bucket_t *buckets;  // m x 512 bytes
};

// Sizing: buckets for n entries at target percent, and the thresholds of m
// buckets.
uint32_t bp_compact_cycle_buckets_for(uint64_t entries, uint32_t target);
void bp_compact_cycle_thresholds(uint32_t buckets, uint32_t target, uint32_t tolerance,
                                 uint32_t *grow, uint32_t *shrink);

void bp_compact_cycle_check(const bp_compact_cycle_t *record);
// Resets image to the record's number and mask and inserts every entry;
// returns the record's bucket count.
uint32_t bp_compact_cycle_expand(const bp_compact_cycle_t *record, bp_cycle_t *image,
                                 const bp_settings_t *settings, log_t *log);
void bp_compact_cycle_fill(bp_compact_cycle_t *record, log_t *log, const bp_cycle_t *image);
void bp_compact_cycle_resize(bp_compact_cycle_t *record, log_t *log);
