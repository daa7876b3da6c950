// bp_cycle_mode: the ways an index cycle is kept (Disk, Hybrid, Memory,
// Compact, Extended) behind one table of operations, so the cycle cache
// dispatches on a mode number and never on the mode's insides. Each mode
// lives in its own file (bp_disk_cycle, bp_hybrid_cycle, bp_memory_cycle,
// bp_compact_cycle); Disk and Extended share all but the in-memory lookup.
//
// Callers may rely on: every operation reaches the disk only through the
// index data array of the environment and the disk-array wrappers; a mode's
// state lives in slot->data (null for Disk and Extended), built by load and
// freed by unload; entry_count in the slot is kept up to date by inserts and
// deletes and recounted at check-in. The caller holds the cycle exclusively
// (the cycle lock); no locks inside. Operations other than load require the
// slot loaded; load requires it not loaded. Errors are error stacks
// returned unchanged; broken invariants are fatal.
#pragma once

#include <atomic>
#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

struct bp_settings_t;
struct bp_statistics_t;
struct bp_cycle_writer_t;
struct disk_array_t;
struct error_stack_t;
struct log_t;

enum bp_cycle_mode_number_t : uint32_t {
  BP_CYCLE_MODE_DISK = 0,
  BP_CYCLE_MODE_HYBRID = 1,
  BP_CYCLE_MODE_MEMORY = 2,
  BP_CYCLE_MODE_COMPACT = 3,
  BP_CYCLE_MODE_EXTENDED = 4,
  BP_CYCLE_MODE_COUNT = 5,
};

// Answers of the in-memory lookup.
enum : uint32_t {
  BP_CYCLE_LOOKUP_FOUND = 0,
  BP_CYCLE_LOOKUP_ABSENT = 1,  // also: every candidate rejected
  BP_CYCLE_LOOKUP_UNKNOWN = 2, // look on disk
};

// Where a lookup's search ended: an insert of the same prefix that follows
// it puts the entry into that bucket.
struct bp_cycle_lookup_context_t {
  uint64_t prefix;
  uint32_t bucket;
};

// How many loaded Hybrid cycles may keep a copy of their block in memory
// (taken at load or at a write of the cycle, given back at unload), so a
// merge of the write cache or a disk lookup need not read it.
struct bp_cycle_keep_t {
  std::atomic<uint32_t> used;
  uint32_t limit;
};

// The world a mode works in, shared by all cycles of one index.
struct bp_cycle_env_t {
  log_t *log;
  const bp_settings_t *settings;
  bp_statistics_t *statistics;
  disk_array_t *data;                 // the index data array, one cycle per block
  bp_index_disk_cache_t *disk_cache;  // pending changes folded in at load; may be null
  // What cycle's disk cache record may hold (mask from the tree, highest
  // cluster); asked only when disk_cache is set.
  void (*expect)(void *context, uint32_t cycle, bp_index_disk_cache_cycle_t *out);
  void *expect_context;
  bp_cycle_keep_t *keep;  // null: no copies kept
  // Writes Hybrid merges that fill up while the cycle keeps a copy of its
  // block in the background (bp_cycle_writer); null: in the caller.
  bp_cycle_writer_t *writer;
};

// The fields of a cycle cache entry that the modes read and write.
struct bp_cycle_slot_t {
  uint32_t number;
  uint64_t entry_count;
  uint64_t split_threshold;
  void *data;  // the mode's state: hybrid record, resident image or compact record
};

// Memory figures a loaded cycle adds (all in bytes).
struct bp_cycle_memory_t {
  uint64_t total;
  uint64_t write_cache;
  uint64_t bitmap;
  uint64_t memory_cycles;
};

// One mode. bucket is the caller's 512-byte bucket image (kept in the cycle
// lock); the modes that keep buckets in memory ignore it. The budget and the
// match function may be null.
struct bp_cycle_mode_ops_t {
  uint32_t mode;
  const char *name;
  // image (or the disk copy when null) is only read; the caller keeps it.
  error_stack_t *(*load)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_t *image);
  error_stack_t *(*lookup)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                           const bp_cycle_budget_t *budget, const uint8_t *hash, uint64_t prefix,
                           bp_index_match_fn match, void *argument, bool *matched,
                           uint32_t *cluster, bp_cycle_lookup_context_t *context,
                           bp_cycle_bucket_t *bucket);
  // state: BP_CYCLE_LOOKUP_*.
  error_stack_t *(*lookup_in_memory)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                                     const uint8_t *hash, uint64_t prefix,
                                     bp_index_match_fn match, void *argument, uint32_t *state,
                                     uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                     bp_cycle_bucket_t *bucket);
  // The second stage after an unknown answer.
  error_stack_t *(*lookup_on_disk)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                                   const bp_cycle_budget_t *budget, const uint8_t *hash,
                                   uint64_t prefix, bp_index_match_fn match, void *argument,
                                   bool *matched, uint32_t *cluster,
                                   bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket);
  // After a lookup of the same prefix: bucket still holds what it left there.
  error_stack_t *(*insert_at)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                              const bp_cycle_lookup_context_t *context, uint32_t cluster,
                              uint64_t prefix, bp_cycle_bucket_t *bucket);
  error_stack_t *(*insert)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster,
                           uint64_t prefix, bp_cycle_bucket_t *bucket);
  error_stack_t *(*remove)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster,
                           uint64_t prefix, bp_cycle_bucket_t *bucket, bool warn);
  // A complete image for the caller, given back by check_in. Memory hands
  // out its resident image; the others a new one.
  error_stack_t *(*check_out)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t **out);
  // Writes image, recounts and rebuilds the mode's state from it; takes the
  // image back (freed, or kept resident by Memory) also on error.
  error_stack_t *(*check_in)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *image);
  // disk_cache may be null; only Hybrid uses it.
  error_stack_t *(*flush)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                          bp_index_disk_cache_t *disk_cache);
  // As flush without the disk cache, through the caller's image buffer.
  error_stack_t *(*flush_into)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                               bp_cycle_t *buffer);
  // Frees the mode's state (Hybrid drops its pending entries: flush first).
  void (*unload)(const bp_cycle_env_t *env, bp_cycle_slot_t *slot);
  void (*add_memory)(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot,
                     bp_cycle_memory_t *memory);
};

// The table of mode (BP_CYCLE_MODE_*), null for an unknown mode.
const bp_cycle_mode_ops_t *bp_cycle_mode_ops(uint32_t mode);
