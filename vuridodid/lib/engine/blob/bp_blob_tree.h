// bp_blob_tree: the local engine's store of BLOBs, a set of sub-trees in
// numbered directories "%08X/" under the tree directory. New BLOBs go to the
// first sub-tree in service; lookups consult every sub-tree. A sub-tree that
// leaves service advances the corruption epoch and queues a repair job
// (work type 4) that brings it back, advancing the epoch again; when no
// sub-tree is left in service a repair job first adds a new one.
//
// Callers may rely on: the epoch changes on every move out of or back into
// service, so an iterator that saw one epoch knows the set it walked was
// whole; an old single-tree layout is moved into sub-tree 0 by two renames
// through "<dir>_tmp/", and an open that finds it half moved finishes it,
// while one it cannot explain fails with 10001 and touches nothing; a
// repair job gives up (and logs why) after BP_BLOB_TREE_REPAIR_ATTEMPTS
// failed attempts or at once on a code no repair can mend (10000), leaving
// the sub-tree out of service.
//
// REQUIRES: the work queue is destroyed (or its jobs gone, see
// bp_blob_tree_wait_for_repairs) before the tree. Lock order: a sub-tree's
// mutex may be held while the tree mutex is taken, never the reverse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/store/bplustree.h"
#include "vuridodid/lib/base/bp_work_queue.h"

struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_t;
struct bp_cluster_view_t;
struct bp_blob_space_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct o_stream_t;

enum : uint32_t {
  BP_BLOB_TREE_MAGIC1 = 0x83E4CC31u,
  BP_BLOB_TREE_MAGIC2 = 0xEC0A176Du,
  BP_BLOB_TREE_MAGIC1_DEAD = 0x7C1B33CEu,
  BP_BLOB_TREE_MAGIC2_DEAD = 0x13F5E892u,
  BP_BLOB_TREE_REPAIR_MAGIC1 = 0x75F04ABCu,
  BP_BLOB_TREE_REPAIR_MAGIC2 = 0x56D8DE61u,
  BP_BLOB_TREE_REPAIR_MAGIC1_DEAD = 0x8A0FB543u,
  BP_BLOB_TREE_REPAIR_MAGIC2_DEAD = 0xA927219Eu,
  // Check strengths of a repair job.
  BP_BLOB_TREE_REPAIR_CHECK_MAGICS = 0x31EC0A15u,
  BP_BLOB_TREE_REPAIR_CHECK_TREE = 0x31EC0A16u,
  BP_BLOB_TREE_REPAIR_CHECK_FULL = 0x31EC0A17u,
  // Failed attempts after which a repair job stops.
  BP_BLOB_TREE_REPAIR_ATTEMPTS = 5,
};

// Repair job status.
enum : uint32_t { BP_BLOB_TREE_REPAIR_PENDING = 0, BP_BLOB_TREE_REPAIR_DONE = 2 };

struct bp_blob_tree_t {
  uint32_t magic1;
  log_t *log;
  uint8_t open;
  std::mutex mutex;  // "BLOB tree sub-tree mutex"
  std::vector<bp_blob_bplus_tree_t *> sub_trees;  // slot i: sub-tree i or null; grows to the count
  uint32_t sub_tree_count;
  uint32_t available_count;
  uint32_t maximum_count;
  int64_t corruption_epoch;
  std::string directory;
  bp_settings_t *settings;
  uint8_t sequence_tags;
  bp_statistics_t *statistics;
  bp_states_t *states;
  int32_t comparison_hash;
  uint64_t tag_width;
  std::vector<uint8_t> zero_tag;
  bp_blob_space_t *space;
  bp_work_queue_t *work_queue;
  uint8_t io_errors_are_corruption;
  std::mutex repairs_mutex;  // "Number of outstanding BLOB tree repair jobs"
  std::condition_variable repairs_done;
  uint64_t outstanding_repairs;
  uint8_t accepting_repairs;
  uint8_t open_pass_complete;
  // BLOBs this run's repairs could not bring back (under mutex): the count,
  // and the first tags, so that verify and reads can say what is gone.
  uint64_t lost_count;
  std::vector<std::vector<uint8_t>> lost_tags;
  // The statistics' BLOB count is evidence (a clean stop, or a recovery
  // that re-based it): see bp_blob_tree_unsettled_losses.
  std::atomic<uint8_t> counts_trusted;
  uint32_t magic2;
};

struct bp_blob_tree_repair_t {
  uint32_t magic1;
  bp_blob_tree_t *tree;
  uint32_t sub_tree;
  uint32_t status;
  uint32_t attempts;
  std::atomic<uint32_t> busy;
  uint32_t magic2;
};

struct bp_blob_tree_report_t {
  bplustree_info_t index;  // levels: the maximum; the rest: sums
  uint8_t open;
  int64_t corruption_epoch;
  uint32_t sub_trees;
  uint32_t reporting_sub_trees;
  uint32_t sub_trees_with_index_statistics;
  uint32_t sub_trees_available;
  uint8_t all_in_service;
};

// The repair job's work-queue routines (work type 4).
extern const bp_work_routines_t bp_blob_tree_repair_routines;

error_stack_t *bp_blob_tree_create(const char *directory, uint32_t sub_tree_count, bp_settings_t *settings,
                                   bp_states_t *states, log_t *log, bp_statistics_t *statistics);
error_stack_t *bp_blob_tree_open(bp_work_queue_t *work_queue, bool io_errors_are_corruption, log_t *log,
                                 int32_t comparison_hash, const char *directory, bp_settings_t *settings,
                                 bp_statistics_t *statistics, bp_states_t *states, uint64_t space_records,
                                 bp_blob_tree_t **out);
error_stack_t *bp_blob_tree_open_sub_trees(bp_blob_tree_t *tree);
void bp_blob_tree_destroy(bp_blob_tree_t *tree);
void bp_blob_tree_check(const bp_blob_tree_t *tree);
void bp_blob_tree_wait_for_repairs(bp_blob_tree_t *tree);
// For the store's callers (never a work-queue job): when *e is error 17 (a
// sub-tree out of service, its repair queued when the call met the damage)
// it is freed, the repairs are waited for and true says to ask once more,
// so that a BLOB the repair brings back is not reported missing.
bool bp_blob_tree_retry_after_repairs(bp_blob_tree_t *tree, error_stack_t **e);
// The BLOBs this run's repairs lost (tags: optional, the first ones known),
// and whether the tag is one of them.
uint64_t bp_blob_tree_lost_blobs(bp_blob_tree_t *tree, std::vector<std::vector<uint8_t>> *tags);
bool bp_blob_tree_was_lost(bp_blob_tree_t *tree, const uint8_t *tag);

// BLOBs the store is owed that its records lack (bp_blob_tree_losses):
// this run's repair losses, and, while every sub-tree is in service and
// the counts are trusted, the statistics' BLOB count beyond the records.
// The statistics are saved at every close, so a heap lost while the store
// was stopped is still owed after the repair that rebuilt it empty, at
// every later open, until a repair settles it. records, counted: optional,
// the two counts compared (counted is 0 while untrusted).
uint64_t bp_blob_tree_unsettled_losses(bp_blob_tree_t *tree, uint64_t *records, uint64_t *counted);
// Counts a crash left stale are no evidence: untrusted from the open until
// the caller says (a clean open at once, an unclean one after recovery,
// which re-bases them first: the records plus this run's repair losses).
void bp_blob_tree_trust_counts(bp_blob_tree_t *tree, bool trusted);
void bp_blob_tree_rebase_counts(bp_blob_tree_t *tree, log_t *log);
// The open's check: what is owed, logged at Error naming the heap files;
// returns the BLOBs owed. (A count below the records is no loss: two
// records may share a tag, which a verify counts once.)
uint64_t bp_blob_tree_check_counts(bp_blob_tree_t *tree, log_t *log);
// A repair takes what is owed as gone: the BLOB count becomes the records,
// the lost tags are forgotten; logged at Warning naming the files. Returns
// the BLOBs settled; *held: the BLOBs the records hold.
uint64_t bp_blob_tree_settle_losses(bp_blob_tree_t *tree, log_t *log, uint64_t *held);
// Every sub-tree's heap file, ", " between them.
std::string bp_blob_tree_heap_files(bp_blob_tree_t *tree);

error_stack_t *bp_blob_tree_flush(bp_blob_tree_t *tree, log_t *log);
error_stack_t *bp_blob_tree_verify(bp_blob_tree_t *tree, log_t *log);  // data only
error_stack_t *bp_blob_tree_empty_caches(bp_blob_tree_t *tree, log_t *log);
error_stack_t *bp_blob_tree_get_size(bp_blob_tree_t *tree, uint64_t *size);
uint64_t bp_blob_tree_blob_count(bp_blob_tree_t *tree);
void bp_blob_tree_report(bp_blob_tree_t *tree, bp_blob_tree_report_t *report);
bool bp_blob_tree_out_of_service(bp_blob_tree_t *tree);
uint64_t bp_blob_tree_tag_width(const bp_blob_tree_t *tree);
int64_t bp_blob_tree_corruption_epoch(bp_blob_tree_t *tree);
// The sub-tree in slot i (null when empty or beyond the count).
bp_blob_bplus_tree_t *bp_blob_tree_sub_tree(bp_blob_tree_t *tree, uint32_t i);
uint32_t bp_blob_tree_sub_tree_count(bp_blob_tree_t *tree);
// The first sub-tree in service, or null.
bp_blob_bplus_tree_t *bp_blob_tree_first_in_service(bp_blob_tree_t *tree);
void bp_blob_tree_dump(bp_blob_tree_t *tree, o_stream_t *out, bool with_space);

// The corruption handler every sub-tree gets.
void bp_blob_tree_register_repair(void *tree, uint32_t sub_tree, log_t *log);
void bp_blob_tree_repair_check(const bp_blob_tree_repair_t *job, uint32_t strength);

// ---- Single BLOBs by tag (bp_blob_tree_store.cc). Every lookup consults
// all sub-trees; a stored BLOB is placed in the first one in service.

// Match codes of the collision search.
enum : uint32_t {
  BP_BLOB_MATCH_NONE = 1,       // no stored BLOB of this tag
  BP_BLOB_MATCH_SAME = 2,       // an identical BLOB is stored
  BP_BLOB_MATCH_TAG_ONLY = 3,   // same tag, no matching blocklet list
  BP_BLOB_MATCH_COLLISION = 4,  // same tag, other data
};

// Null and 17 "BLOB tree out of service." when no sub-tree gives an object.
error_stack_t *bp_blob_tree_create_blob(bp_blob_tree_t *tree, log_t *log, uint64_t entry_hash_width,
                                        bool support_non_linear, bp_blob_t **out);
// The search the store does; *match (optional) keeps the stored BLOB that
// decided the code, else it is destroyed.
error_stack_t *bp_blob_tree_find_match(bp_blob_tree_t *tree, bp_blob_t *built, uint32_t lock_type,
                                       bp_cluster_view_t *view, bool compare_data, log_t *log, uint32_t *code,
                                       bp_blob_t **match);
// built holds the Write lock; view may be null unless compare_data.
error_stack_t *bp_blob_tree_store_blob(bp_blob_tree_t *tree, bp_cluster_view_t *view, bool compare_data,
                                       bp_blob_t *built, uint32_t lock_type, log_t *log);
error_stack_t *bp_blob_tree_find_header(bp_blob_tree_t *tree, const uint8_t *tag, bool want_unusable,
                                        uint32_t policy, log_t *log, bool *unavailable, bp_blob_header_t **out,
                                        uint32_t *sub_tree);
error_stack_t *bp_blob_tree_open_blob(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type,
                                      bool want_unusable, uint32_t policy, log_t *log, bool *unavailable,
                                      bp_blob_t **out);
struct bp_blob_query_t {
  bool found;
  uint32_t reference_count;
  uint64_t length;
  uint32_t flags;
  uint32_t unique_clusters;
  uint32_t lowest_cluster;
  uint32_t highest_cluster;
};
error_stack_t *bp_blob_tree_query_blob(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type, log_t *log,
                                       bp_blob_query_t *out);
error_stack_t *bp_blob_tree_delete_blob(bp_blob_tree_t *tree, bp_blob_t *blob, log_t *log);
// Only the BLOB's tag: its blocklet list stays (see bp_blob_delete_key).
error_stack_t *bp_blob_tree_delete_blob_key(bp_blob_tree_t *tree, bp_blob_t *blob, log_t *log);

error_stack_t *bp_blob_tree_reference_tag(bp_blob_tree_t *tree, const uint8_t *tag);
error_stack_t *bp_blob_tree_lock_tag(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type);
error_stack_t *bp_blob_tree_try_lock_tag(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type,
                                         bool *locked);
void bp_blob_tree_unlock_tag(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type);
void bp_blob_tree_release_tag(bp_blob_tree_t *tree, const uint8_t *tag);
