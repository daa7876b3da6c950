// bp_cluster_view: one transaction's window on the cluster cache. It passes
// check-outs and check-ins through, hands out the cluster the next
// blocklet goes into (numbers taken from the allocator in batches and
// journalled as opened before any is used), remembers which clusters the
// transaction modified, and at commit flushes exactly those and tells the
// session journal.
//
// Callers may rely on: a failed allocation gives back every number it took
// (rejected candidates are returned and closed in the journal); a flush
// clears the modified set first and keeps the modified flag up when it
// fails, so the next flush writes again. The view mutex guards the
// modified set only; the allocated numbers belong to the transaction's
// thread. Destroying a view with numbers still allocated is an assertion.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_budget_t;
struct bp_blocklet_hash_t;
struct bp_cluster_context_t;
struct bp_cluster_read_request_t;
struct bp_memory_report_t;
struct bp_cluster_cache_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_session_journal_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_VIEW_MAGIC1 = 0x822D442Bu,
  BP_CLUSTER_VIEW_MAGIC2 = 0xC503E396u,
  BP_CLUSTER_VIEW_MAGIC1_DEAD = 0x7DD2BBD4u,
  BP_CLUSTER_VIEW_MAGIC2_DEAD = 0x3AFC1C69u,
};

error_stack_t *bp_cluster_view_create(bp_cluster_view_t **out, log_t *log, bp_cluster_cache_t *cache,
                                      const bp_settings_t *settings, bp_statistics_t *statistics,
                                      bp_states_t *states, bp_session_journal_t *journal);
void bp_cluster_view_destroy(bp_cluster_view_t *view);
void bp_cluster_view_check(const bp_cluster_view_t *view);

error_stack_t *bp_cluster_view_check_out(bp_cluster_view_t *view, log_t *log, uint32_t number, uint32_t flags,
                                         bp_cluster_t **out);
error_stack_t *bp_cluster_view_load_body(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster);
// Records a modified cluster for the next flush.
error_stack_t *bp_cluster_view_check_in(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster);
bp_cluster_cache_t *bp_cluster_view_get_cache(bp_cluster_view_t *view);

// Pass-throughs to the cache.
error_stack_t *bp_cluster_view_check_out_budgeted(bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
                                                  uint32_t number, uint32_t flags, bp_cluster_t **out);
error_stack_t *bp_cluster_view_read_blocklets(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster,
                                              uint64_t must_decompress, bp_cluster_context_t *context,
                                              bp_cluster_read_request_t *requests, uint32_t count);
error_stack_t *bp_cluster_view_read_blocklets_shared(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster,
                                                     uint64_t must_decompress, bp_cluster_context_t *context,
                                                     bp_cluster_read_request_t *requests, uint32_t count);
error_stack_t *bp_cluster_view_open_cache(bp_cluster_view_t *view, log_t *log);
// The cache's verification, compaction and temporary-body delete; a
// compacted cluster joins the modified set at its check-in.
error_stack_t *bp_cluster_view_verify_cluster(bp_cluster_view_t *view, log_t *log, bp_cluster_context_t *output,
                                              bp_cluster_t *cluster, bool decompress, bool *corrupt);
error_stack_t *bp_cluster_view_compact(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster, uint64_t *freed);
error_stack_t *bp_cluster_view_delete_temp_body(bp_cluster_view_t *view, log_t *log, uint32_t number);
// Bytes on disk of the cluster table's bitmaps and the header log's file
// and index; 0 when the cache cannot be opened.
uint64_t bp_cluster_view_get_metadata_disk_size(bp_cluster_view_t *view, log_t *log);
uint64_t bp_cluster_view_index_entries(bp_cluster_view_t *view);
uint32_t bp_cluster_view_index_lookup(bp_cluster_view_t *view, const bp_blocklet_hash_t *hash,
                                      std::vector<uint32_t> *numbers);
uint64_t bp_cluster_view_get_counts(bp_cluster_view_t *view, uint64_t *pool_count, bool *index_full);
void bp_cluster_view_get_statistics(bp_cluster_view_t *view, log_t *log, bp_memory_report_t *record);
// The highest cluster number, and the creator's count.
uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view_t *view, log_t *log);
uint32_t bp_cluster_view_get_cluster_total(bp_cluster_view_t *view, log_t *log);
// See bp_cluster_cache_cluster_exists.
bool bp_cluster_view_cluster_exists(bp_cluster_view_t *view, log_t *log, uint32_t number);

// The cluster table's flags (any or all of mask set).
error_stack_t *bp_cluster_view_get_table_flag(bp_cluster_view_t *view, log_t *log, uint32_t number, uint8_t mask,
                                              bool all_of, bool *set);
// The header log's index lookup of the cluster (its own answer when there
// is no entry); 0 when the log cannot be had.
uint32_t bp_cluster_view_header_index_lookup(bp_cluster_view_t *view, log_t *log, uint32_t number);
// Brings the reuse table and the cluster table's flags 2, 4, 8 and 16 in
// line with a checked-out cluster's header, logging each stale table bit.
error_stack_t *bp_cluster_view_reconcile_flags(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster);

// The checked-out complete cluster for a blocklet of this hash: with thin,
// one already holding it (*matched) is preferred. A candidate holding
// another blocklet of the same 64-bit prefix is skipped.
error_stack_t *bp_cluster_view_allocate_cluster(bp_cluster_view_t *view, log_t *log, const bp_blocklet_hash_t *hash,
                                                bool thin, bp_cluster_t **out, bool *matched);
// An allocated, checked-out cluster that will not be filled further.
error_stack_t *bp_cluster_view_return_cluster(bp_cluster_view_t *view, log_t *log, bp_cluster_t *cluster);
// The unused allocated numbers back to the allocator, closed in the journal.
error_stack_t *bp_cluster_view_release_allocated(bp_cluster_view_t *view, log_t *log);
// Releases the allocated numbers, writes the modified clusters and tells
// the session journal they are flushed.
error_stack_t *bp_cluster_view_flush(bp_cluster_view_t *view, log_t *log);

uint64_t bp_cluster_view_allocated_count(bp_cluster_view_t *view);
uint64_t bp_cluster_view_modified_count(bp_cluster_view_t *view);
uint64_t bp_cluster_view_modified_limit(bp_cluster_view_t *view);
