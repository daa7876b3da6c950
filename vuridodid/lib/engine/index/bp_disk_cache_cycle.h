// bp_disk_cache_cycle: folding one cycle's pending changes, as read from
// the index disk cache file, into a cycle image or a write cache. Every mode
// does one of the two when it loads.
//
// Callers may rely on: folding the same record in twice leaves what folding
// it once leaves (an addition already held is skipped, a deletion of a
// missing entry does nothing), since the file's records are consumed only
// in memory and a stop can replay one. Both counts are 0 afterwards.
#pragma once

#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"

struct bp_cycle_t;
struct bp_index_write_cache_t;
struct log_t;

void bp_disk_cache_cycle_apply_to_cycle(bp_disk_cache_cycle_t *record, log_t *log, bp_cycle_t *image);
// image answers which additions are already on disk.
void bp_disk_cache_cycle_apply_to_write_cache(bp_disk_cache_cycle_t *record, const bp_cycle_t *image,
                                              bp_index_write_cache_t *write_cache);
