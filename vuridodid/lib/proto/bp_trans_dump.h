// bp_trans_dump: Dump, both halves: a client names one of the engine's
// structures (the dump type) with its arguments on channels 3 to 9; the
// server checks and decodes them, records observations, runs the type's
// dump operation into channel 0, and answers an error (channels 1 and 2)
// and the diagnostic tuple of the warnings met (channel 3).
//
// The dump operations come from the caller's table (bp_dump_ops_t); this
// system's are empty except that "Tag" writes what the store seam's query
// gives (handle/bp_handle_dump: length and reference count, or that the
// store has no such BLOB), and "MultiLink" describes the server's SML
// bundles.
//
// Callers may rely on: every argument the server reads is bounded (texts
// 255 bytes; cluster lists BP_DUMP_LIST_MAX bytes and blocklet hashes 64
// hexadecimal digits, refused beyond that with code 8); a request's error
// is answered, never raised; server and client halves follow bp_trans.h's
// rules for raised transaction errors.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

struct bp_dump_context_t;
struct bp_session_handle_t;
struct dg_counts_t;
struct error_stack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct rs_sml_t;
struct transact_t;

enum : uint32_t {
  BP_DUMP_ARGUMENTS_MAX = 7,
  BP_DUMP_LIST_MAX = 65536,  // bytes of a cluster list argument
  BP_DUMP_HASH_HEX_MAX = 64,
};

// The decoded arguments of one request (what the type uses).
struct bp_dump_args_t {
  const char *type;
  bool flags[4];          // the positive words, in channel order
  uint32_t number;        // cluster, cycle, minimum reference count or Index-Tree's number
  const uint32_t *clusters;
  uint64_t cluster_count;
  const uint8_t *bytes;   // the tag or the blocklet hash
  uint64_t byte_count;
  const char *text;       // Find-Blocklet's text
};

// One dump operation; session may be null (no TransactionStart yet).
typedef error_stack_t *(*bp_dump_entry_t)(bp_dump_context_t *context, const bp_dump_args_t *args,
                                          bp_session_handle_t *session);

// What the layer that owns sessions lends the server half: the session's
// tag width (for the "Tag" check) and the dump operation of a type (null:
// the empty one). handle/bp_handle_dump fills it over the store seam.
struct bp_dump_ops_t {
  uint64_t (*tag_width)(bp_session_handle_t *session);
  bp_dump_entry_t (*entry)(const char *type);
};

// ---- client ----------------------------------------------------------------------------
// output (may be null) receives the dump text as it arrives; counts (may
// be null) gains the server's tuple. More than 7 arguments is an assertion.
error_stack_t *bp_trans_dump_client(o_stream_t *output, dg_counts_t *counts, transact_t *tr, const char *type,
                                    const rope_t *const *args, uint32_t count);
error_stack_t *bp_trans_dump_with_argument(o_stream_t *output, dg_counts_t *counts, transact_t *tr,
                                           const char *type, const rope_t *argument);
error_stack_t *bp_trans_dump_work_queue(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_retrieve_queue(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_cluster_header_index(o_stream_t *output, dg_counts_t *counts, transact_t *tr);
error_stack_t *bp_trans_dump_cluster_header_log(o_stream_t *output, dg_counts_t *counts, transact_t *tr);
error_stack_t *bp_trans_dump_multilink(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_cluster_cache_index(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_cluster_queue(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_blob_tree_free_list(o_stream_t *output, transact_t *tr);
error_stack_t *bp_trans_dump_cycle(o_stream_t *output, dg_counts_t *counts, transact_t *tr, uint32_t cycle,
                                   bool list_cycle_data, bool dump_cycle_cache);
error_stack_t *bp_trans_dump_find_blocklet(o_stream_t *output, transact_t *tr, const rope_t *text);
error_stack_t *bp_trans_dump_tag(o_stream_t *output, transact_t *tr, const rope_t *tag, bool list_meta_data,
                                 bool cluster_info);
error_stack_t *bp_trans_dump_index_tree(o_stream_t *output, transact_t *tr, bool dump_array, bool dump_graph,
                                        uint32_t number);
error_stack_t *bp_trans_dump_cluster_stats(o_stream_t *output, dg_counts_t *counts, transact_t *tr, bool yes);
error_stack_t *bp_trans_dump_cluster(o_stream_t *output, dg_counts_t *counts, transact_t *tr, uint64_t cluster,
                                     bool dump_data, bool list_meta_data);
error_stack_t *bp_trans_dump_all_blocklets(o_stream_t *output, dg_counts_t *counts, transact_t *tr,
                                           bool dump_data, bool list_meta_data, uint32_t minimum_references);
error_stack_t *bp_trans_dump_cluster_cache(o_stream_t *output, transact_t *tr, bool yes);
error_stack_t *bp_trans_dump_blob_tree(o_stream_t *output, transact_t *tr, bool nodes);
// clusters may be null (count 0): the whole table.
error_stack_t *bp_trans_dump_cluster_table(o_stream_t *output, transact_t *tr, bool entire_table,
                                           const uint32_t *clusters, uint64_t count);
error_stack_t *bp_trans_dump_blob_list(o_stream_t *output, transact_t *tr, const uint32_t *clusters,
                                       uint64_t count);
error_stack_t *bp_trans_dump_blocklet(o_stream_t *output, dg_counts_t *counts, transact_t *tr,
                                      const uint8_t *hash, uint32_t hash_length, uint64_t cluster,
                                      bool dump_data, bool list_meta_data);

// ---- server ----------------------------------------------------------------------------
// The "Dump" handler; sml (may be null) is the server's SML instance;
// ops null: every operation empty and no session to check a tag against.
// 0 once answered.
int bp_trans_dump_server(transact_t *tr, log_t *log, bp_session_handle_t *session, rs_sml_t *sml,
                         const bp_dump_ops_t *ops);
// Whether the client has sent "Cancel"; a transaction failure answers true.
bool bp_trans_dump_cancel_requested(transact_t *tr);
// Null when channels first..10 are empty, else code 7 naming the first
// that holds data.
error_stack_t *bp_trans_dump_check_channels(transact_t *tr, const char *type, uint32_t first);
