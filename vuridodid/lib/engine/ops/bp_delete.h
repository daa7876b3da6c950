// bp_delete: takes references off stored BLOBs. When a BLOB's last
// references go, the references it holds on its blocklets are dropped in
// their clusters (in passes, cluster by cluster in header-log order), the
// blocklets nobody needs leave the index, their clusters are reclaimed
// unless reclaim is deferred, and the BLOB's record leaves the BLOB tree.
//
// Callers may rely on: every entry point runs inside an operation of the
// transaction (shared write) and holds the tag's Delete lock throughout;
// a request for more references than the BLOB has (code 8) changes
// nothing; missing blocklets and a corrupt blocklet list are logged and
// passed over; a termination request ends the walk with 10017 and the
// blocklet references not yet dropped are parked on a new BLOB flagged
// "Cancelled" (zero tag, the same reference counts, the blocklets not
// walked), or, when that cannot be written, stay on their blocklets (a
// leak until a recount, never the other way round); a blocklet that still has
// a reference is never reclaimed. Errors carry "Error deleting BLOB %s."
// or "Error deleting all BLOB %s.".
#pragma once

#include <cstdint>

#include "vuridodid/lib/base/bp_blob_tag.h"

struct bp_blob_t;
struct bp_cluster_view_t;
struct bp_operation_statistics_t;
struct bp_session_journal_t;
struct bp_transaction_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

struct bp_delete_request_t {
  bp_blob_tag_t tag;
  uint32_t references;    // bp_delete_blob: not 0
  uint8_t defer_reclaim;  // blocklets at 0 stay for a later compaction
  uint8_t wait;           // wait for the tag's Delete lock, else 10019 when busy
};

error_stack_t *bp_delete_start_operation(bp_transaction_t *transaction, log_t *log);
error_stack_t *bp_delete_blob(bp_transaction_t *transaction, log_t *log, const bp_delete_request_t *request,
                              bp_operation_statistics_t *operation);
error_stack_t *bp_delete_blob_all(bp_transaction_t *transaction, log_t *log, const bp_delete_request_t *request,
                                  bp_operation_statistics_t *operation);
// Every blocklet of the BLOB object, with the deleted amounts taken off
// the statistics (the undo of a store).
error_stack_t *bp_delete_blob_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                        bp_session_journal_t *journal, bp_blob_t *blob, uint32_t blob_references,
                                        uint32_t blocklet_references, bool defer_reclaim, bool reverse, log_t *log);
// Blocklets first .. first + count - 1: each loses blocklet_references in
// its cluster.
error_stack_t *bp_delete_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                   bp_session_journal_t *journal, bp_blob_t *blob, uint64_t first, uint64_t count,
                                   uint32_t blob_references, uint32_t blocklet_references, bool defer_reclaim,
                                   bool reverse, bool apply_statistics, bp_operation_statistics_t *operation,
                                   log_t *log);
// The deleted references' share of the BLOB out of the statistics.
void bp_delete_reverse_statistics(bp_vuridodid_t *vuridodid, log_t *log, uint32_t references,
                                  uint64_t blocklet_count, uint64_t length, uint32_t flags,
                                  uint64_t meta_data_count, uint64_t length_difference, uint64_t non_linear_count,
                                  bool whole, bp_operation_statistics_t *operation);
