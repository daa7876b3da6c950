// bp_store_parsed: one new BLOB written into a local Vuridodid from parsed
// blocklets. For each blocklet it either references a cluster that already
// holds the same blocklet (found in the store's current clusters, through
// the blocklet matcher's index and view lookups) or writes the data into a
// cluster and enters it in the index; then it appends the blocklet to the
// BLOB's list at the current offset. Pattern blocklets are stored without
// data when the BLOB keeps full hashes. The whole store runs inside one
// operation of a local transaction.
//
// Callers may rely on: a failing store call puts the store into its error
// state (is_finished true) after rolling back the codes that end a BLOB
// (6, 11, 16, 10013 to 10017: the BLOB is cancelled); finish makes the BLOB
// exist in the BLOB tree under the tag; cancel takes every reference the
// store added back and leaves no BLOB. Index updates always happen under
// the hash's cycle lock, and no cluster is held while waiting for one.
// One thread uses a store.
#pragma once

#include <cstdint>

#include "vuridodid/lib/base/bp_statistics.h"

struct bp_blob_t;
struct bp_blob_blocklet_t;
struct bp_local_parsed_ops_t;
struct bp_parsed_blocklet_t;
struct bp_store_options_t;
struct bp_store_parsed_t;
struct bp_transaction_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_STORE_PARSED_MAGIC1 = 0xD47E0012u,
  BP_STORE_PARSED_MAGIC2 = 0xE47304C0u,
  BP_STORE_PARSED_MAGIC1_DEAD = 0x2B81FFEDu,
  BP_STORE_PARSED_MAGIC2_DEAD = 0x1B8CFB3Fu,
};

// Flags of the BLOB's blocklet entries this store writes.
enum : uint32_t {
  BP_STORE_PARSED_ENTRY_META_DATA = 1,
  BP_STORE_PARSED_ENTRY_WRITTEN = 2,
  BP_STORE_PARSED_ENTRY_BUDGET = 4,
  BP_STORE_PARSED_ENTRY_PATTERN = 8,
  BP_STORE_PARSED_ENTRY_HOLE = 16,
};

// The transaction must not be in an operation; the store holds one
// (shared write) until destroy.
error_stack_t *bp_store_parsed_create(bp_transaction_t *transaction, const bp_store_options_t *options,
                                      log_t *log, bp_store_parsed_t **out);
// Asserts "Finish or cancel not called." for a store neither finished nor
// failed. Finishes the transaction's operation.
void bp_store_parsed_destroy(bp_store_parsed_t *store, log_t *log);
void bp_store_parsed_check(const bp_store_parsed_t *store);
bool bp_store_parsed_is_finished(const bp_store_parsed_t *store);

// tag: the BLOB tree's tag width.
error_stack_t *bp_store_parsed_finish(bp_store_parsed_t *store, log_t *log, const uint8_t *tag);
error_stack_t *bp_store_parsed_cancel(bp_store_parsed_t *store, log_t *log);
// Checks the three current clusters in.
error_stack_t *bp_store_parsed_flush(bp_store_parsed_t *store, log_t *log);

// Without data: *stored false asks the caller for the data.
error_stack_t *bp_store_parsed_hash(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklet,
                                    uint32_t cluster_hint, bool *stored);
error_stack_t *bp_store_parsed_data(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklet);
error_stack_t *bp_store_parsed_new(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklet);
// bp_store_parsed_data over count blocklets in order, stopping at the first
// that fails; *stored the number stored before it. The compression
// attempts of new data are made ahead on the engine's attempt pool; bytes,
// statistics and errors are those of the one-blocklet calls.
error_stack_t *bp_store_parsed_data_run(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                        uint64_t count, uint64_t *stored);
error_stack_t *bp_store_parsed_at_cluster(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklet,
                                          uint32_t cluster, bool allow_corrupt, bool *corrupt);
error_stack_t *bp_store_parsed_sequence_new(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                            uint64_t count, uint64_t element_size);
error_stack_t *bp_store_parsed_sequence_data(bp_store_parsed_t *store, log_t *log,
                                             const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                             uint64_t element_size);
// cluster may be null.
error_stack_t *bp_store_parsed_presence(bp_store_parsed_t *store, log_t *log, const bp_parsed_blocklet_t *blocklet,
                                        bool *present, uint32_t *cluster);

// Adds count references to a stored BLOB.
error_stack_t *bp_store_parsed_tag(bp_transaction_t *transaction, log_t *log, const uint8_t *tag, uint32_t count,
                                   bool skip_check, bool log_increment, bool save_option,
                                   bp_operation_statistics_t *statistics);

uint64_t bp_store_parsed_get_offset(const bp_store_parsed_t *store);
void bp_store_parsed_set_offset(bp_store_parsed_t *store, uint64_t offset);
uint64_t bp_store_parsed_get_max(const bp_store_parsed_t *store);
bp_blob_t *bp_store_parsed_get_blob(const bp_store_parsed_t *store);
uint64_t bp_store_parsed_get_blocklet_count(const bp_store_parsed_t *store);
uint32_t bp_store_parsed_get_flags(const bp_store_parsed_t *store);
void bp_store_parsed_set_flag(bp_store_parsed_t *store, log_t *log, uint32_t flag, bool value);
// True while unmapped ranges exist from offset; the first one.
bool bp_store_parsed_map_lookup(bp_store_parsed_t *store, uint64_t offset, uint64_t *hole_offset,
                                uint64_t *hole_length);
error_stack_t *bp_store_parsed_find_at_offset(bp_store_parsed_t *store, log_t *log, uint64_t offset,
                                              uint64_t length, bool *found, bool *more, bp_blob_blocklet_t *entry);
// Empty unless state 37 holds 0x56A6D861.
void bp_store_parsed_get_operation_statistics(const bp_store_parsed_t *store, bp_operation_statistics_t *out);
// Operation statistics regardless of the phase state (the seam's).
void bp_store_parsed_get_counts(const bp_store_parsed_t *store, bp_operation_statistics_t *out);

// The seam's parsed table over this store; the session is a transaction.
const bp_local_parsed_ops_t *bp_store_parsed_local_ops(void);
