// bp_index_disk_cache: the index disk cache file "index_cache.dat": at a
// close, hybrid cycles write their pending additions and deletions as one
// fixed-size record per cycle (slot k + 1 of R bytes, slot 0 the header)
// instead of rewriting their cycles; a later load reads a cycle's record
// back into a disk cache cycle and consumes it, and a resize reads ranges
// of records at once. Consumption is kept in memory (a valid bit per
// record); the file is deleted when the last valid record is consumed.
//
// Callers may rely on: a record is handed out only when the decoder finds
// it whole and every entry one the cycle can hold (see
// bp_index_disk_cache_file_internal.h); any other record is dropped with
// "Index disk cache cycle %u is corrupt." (a record torn over an older one
// among them). The file is synced before the object closes it, so what a
// finished close saved survives a power loss; a stop or power loss before
// then leaves each cycle its old record, its new one or none (its pending
// changes lost, the cycle on disk keeping what it held).
// Every public call except open and destroy takes the "index disk cache
// mutex" (level 17), never held while taking another index lock.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle.h"

struct bp_index_disk_cache_t;
struct bp_index_disk_cache_buffer_t;
struct bp_index_write_cache_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_INDEX_DISK_CACHE_MAGIC1 = 0xE0B1B806u,
  BP_INDEX_DISK_CACHE_MAGIC2 = 0xDFE20584u,
  BP_INDEX_DISK_CACHE_BUFFER_MAGIC1 = 0xD61F0057u,
  BP_INDEX_DISK_CACHE_BUFFER_MAGIC2 = 0xE29DA83Fu,
  BP_DISK_CACHE_CYCLE_MAGIC1 = 0xD2B1DB3Du,
  BP_DISK_CACHE_CYCLE_MAGIC2 = 0xE1A5E422u,
};

// One cycle's pending changes as read from the file (caller-owned).
struct bp_disk_cache_cycle_t {
  uint32_t magic1;
  uint32_t order;  // non-zero: additions before deletions (a format 1 file)
  bp_cycle_entry_t *added;
  uint64_t added_count;
  bp_cycle_entry_t *deleted;
  uint64_t deleted_count;
  uint32_t magic2;
};

void bp_disk_cache_cycle_create(bp_disk_cache_cycle_t *record, uint32_t order);
void bp_disk_cache_cycle_finalise(bp_disk_cache_cycle_t *record);
uint64_t bp_disk_cache_cycle_get_count(const bp_disk_cache_cycle_t *record);
void bp_disk_cache_cycle_check(const bp_disk_cache_cycle_t *record);

// What a cycle's record may hold: prefixes inside its mask, clusters 1 ..
// highest_cluster.
struct bp_index_disk_cache_cycle_t {
  uint32_t mask_bits;
  uint64_t mask;
  uint32_t highest_cluster;
};

// directory ends with its separator; the file is directory + "index_cache.dat".
error_stack_t *bp_index_disk_cache_open(const bp_settings_t *settings, bp_statistics_t *statistics,
                                        log_t *log, const char *directory,
                                        bp_index_disk_cache_t **cache);
error_stack_t *bp_index_disk_cache_destroy(bp_index_disk_cache_t *cache, log_t *log);
void bp_index_disk_cache_check(const bp_index_disk_cache_t *cache);
bool bp_index_disk_cache_is_empty(bp_index_disk_cache_t *cache);
uint64_t bp_index_disk_cache_get_file_size(bp_index_disk_cache_t *cache);
bool bp_index_disk_cache_can_hold(bp_index_disk_cache_t *cache, uint64_t entries);
error_stack_t *bp_index_disk_cache_save_write_cache(bp_index_disk_cache_t *cache, log_t *log,
                                                    uint32_t cycle,
                                                    const bp_index_write_cache_t *write_cache);
// Fills record (created here) from cycle's record; with keep the record
// stays valid. No record, or a dropped one: record stays empty, no error.
// A read error is returned with record already finalised.
error_stack_t *bp_index_disk_cache_load_cycle(bp_index_disk_cache_t *cache, log_t *log,
                                              uint32_t cycle,
                                              const bp_index_disk_cache_cycle_t &expect, bool keep,
                                              bp_disk_cache_cycle_t *record);

// The cycle's record is in its disk copy now (written after the record
// was loaded with keep): the record is emptied in the file; it stays valid
// and the file stays.
error_stack_t *bp_index_disk_cache_retire_cycle(bp_index_disk_cache_t *cache, log_t *log,
                                                uint32_t cycle);

bp_index_disk_cache_buffer_t *bp_index_disk_cache_buffer_create(const bp_settings_t *settings,
                                                                uint32_t slots);
void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer_t *buffer);
void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer_t *buffer);
// Reads the valid records of cycles first .. first + count - 1 (count at
// most the buffer's slots) into the slots of their own cycles and consumes
// them.
error_stack_t *bp_index_disk_cache_read_buffer(bp_index_disk_cache_t *cache, log_t *log,
                                               uint32_t first, uint32_t count,
                                               bp_index_disk_cache_buffer_t *buffer);
// Fills record (created here) from slot i, the record of cycle first + i.
void bp_index_disk_cache_buffer_load_cycle(bp_index_disk_cache_buffer_t *buffer, log_t *log,
                                           uint32_t slot,
                                           const bp_index_disk_cache_cycle_t &expect,
                                           bp_disk_cache_cycle_t *record);
