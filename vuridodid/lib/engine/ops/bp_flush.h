// bp_flush: makes a local Vuridodid's caches and tables durable, or empties
// them, chosen by a mask of flush types (below). Every selected step runs
// even after another failed; the errors are merged and the first kept.
// The mask 863 (every type but the unsupported 32 and 128) is "All".
//
// Callers may rely on: mask 0 does nothing; a bit from 1024 up asserts
// "Unknown flush type: %u."; types 32 and 128 always add error 7. No lock
// of its own: each part locks itself. The engine table's flush member is
// bp_flush (bp_flush_fill_engine_table).
#pragma once

#include <cstdint>

struct bp_transaction_t;
struct bp_vuridodid_engine_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_FLUSH_BLOB_TREE = 1,
  BP_FLUSH_INDEX = 2,
  BP_FLUSH_STATES = 4,
  BP_FLUSH_STATISTICS = 8,
  BP_FLUSH_CLUSTER_TABLE = 16,
  BP_FLUSH_SECONDARY_CLUSTER_CACHE = 32,
  BP_FLUSH_CLUSTER_HEADER_INDEX = 64,
  BP_FLUSH_REFERENCE_COUNT_JOURNAL = 128,
  BP_FLUSH_CLUSTER_CACHE = 256,
  BP_FLUSH_CLUSTER_QUEUE = 512,
  BP_FLUSH_ALL = 863,
  BP_FLUSH_LIMIT = 1024,  // this bit and above are unknown
};

// empty: drop the caches instead of writing them out (where the part has
// such a step); verbose: log each step before and after at Information.
error_stack_t *bp_flush(bp_vuridodid_t *vuridodid, uint32_t mask, int empty, log_t *log, int verbose);
// Inside an operation of the transaction (shared read, so that it neither
// waits for writers nor makes the transaction dirty; waiting), verbose;
// an error gets "Error flushing the Vuridodid.".
error_stack_t *bp_flush_transaction(bp_transaction_t *transaction, uint32_t mask, int empty, log_t *log);
// "All" for 863, else the set bits' names in bit order joined by ", ".
rope_t *bp_flush_type_text(uint32_t mask);
// Saves the statistics only when a watched counter moved 2^30 since the
// last save.
error_stack_t *bp_flush_statistics(bp_vuridodid_t *vuridodid, log_t *log);
// Sets the engine table's flush member.
void bp_flush_fill_engine_table(bp_vuridodid_engine_t *table);
