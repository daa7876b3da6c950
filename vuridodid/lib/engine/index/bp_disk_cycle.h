// bp_disk_cycle: the Disk and Extended modes: nothing of the cycle in
// memory; every lookup reads 512-byte buckets of the index data array one
// probe step at a time, an insert or a delete from a bucket that is not full
// writes one bucket, and only a delete from a full bucket rewrites the whole
// cycle. Extended differs only in that its in-memory lookup searches the
// disk too. The ops tables are bp_cycle_mode_ops(BP_CYCLE_MODE_DISK) and
// (BP_CYCLE_MODE_EXTENDED).
//
// Callers may rely on: the lookup leaves in the bucket image and the context
// the bucket where a new entry for the prefix belongs, so an insert after it
// reads nothing; every bucket read counts BP_STAT_BUCKET_READ_COUNT and one
// of the found, not-found, overflow, full or error counts.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

error_stack_t *bp_disk_cycle_lookup(disk_array_t *data, log_t *log, const bp_settings_t *settings,
                                    bp_statistics_t *statistics, const bp_cycle_budget_t *budget,
                                    uint32_t number, const uint8_t *hash, uint64_t prefix,
                                    bp_index_match_fn match, void *argument, bool *matched,
                                    uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                    bp_cycle_bucket_t *bucket);

// The same lookup over a copy of the cycle's block (image), or a block
// known blank (image null): the same answers, bucket, context, budget
// charges and outcome counts as bp_disk_cycle_lookup, nothing read.
error_stack_t *bp_disk_cycle_lookup_copy(const bp_cycle_t *image, log_t *log, const bp_settings_t *settings,
                                         bp_statistics_t *statistics, const bp_cycle_budget_t *budget,
                                         const uint8_t *hash, uint64_t prefix, bp_index_match_fn match,
                                         void *argument, bool *matched, uint32_t *cluster,
                                         bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket);
