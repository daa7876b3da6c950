// bp_blocklet_matcher: whether a blocklet about to be stored (or repaired,
// verified or deleted) is already held by a cluster, and by which blocklet
// of it. Candidate cluster numbers come from the blocklet index under the
// caller's cycle lock or from the clusters the view lists for the hash;
// each candidate is checked out through the view and confirmed by hash, by
// data length and, when asked or when the stored blocklet carries the
// collision flag, by comparing the data. On the way it repairs damaged
// blocklets from the incoming data, flags hash collisions on the stored
// blocklet, and queues index entries naming clusters that no longer hold
// the hash as stale entries of the cycle lock (deleted at unlock).
//
// Without compare-data a blocklet whose hash and length equal a stored one
// matches it: a crafted hash collision of equal length would be taken for
// the stored data. Stores that must not trust the hash ask for
// compare-data (the store option check data).
//
// Callers may rely on: the in/out cluster is the caller's checked-out
// cluster (or null) on entry and the held cluster on return, which may be
// another one or null (the caller's was checked in); the caller owns what
// comes back. Check-out, check-in, body load and data read errors are
// returned after the outputs are set; a data read that finds corruption
// (code 6) repairs the blocklet from the incoming data instead. Program
// faults (a lock not held, a compressed blocklet with compare-data, a
// parsed blocklet without data, a hash that is not the one asked for) are
// assertions. The matcher takes no locks: index lookups run under the
// caller's cycle lock, cluster check-outs are locked by the cache.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_budget_t;
struct bp_blocklet_hash_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_cycle_lock_t;
struct bp_parsed_blocklet_t;
struct bp_statistics_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_BLOCKLET_MATCHER_MAGIC1 = 0x8606E513u,
  BP_BLOCKLET_MATCHER_MAGIC2 = 0xD626DCFFu,
  BP_BLOCKLET_MATCHER_MAGIC1_DEAD = 0x79F91AECu,
  BP_BLOCKLET_MATCHER_MAGIC2_DEAD = 0x29D92300u,
  BP_BLOCKLET_MATCHER_NO_BLOCKLET = 0xFFFFFFFFu,  // blocklet number before a match
};

// Which stored blocklets may match with respect to their duplicate flag.
enum : uint32_t {
  BP_BLOCKLET_MATCHER_COPY_NONE = 0,  // only blocklets without it
  BP_BLOCKLET_MATCHER_COPY_ANY = 1,
  BP_BLOCKLET_MATCHER_COPY_ONLY = 2,  // only blocklets with it
};

// States of the in-memory parsed-data index form (those of the index).
enum : uint32_t {
  BP_BLOCKLET_MATCHER_FOUND = 0,
  BP_BLOCKLET_MATCHER_ABSENT = 1,
  BP_BLOCKLET_MATCHER_UNKNOWN = 2,  // ask the budgeted on-disk form
};

// One match, on the caller's stack from init to finish.
struct bp_blocklet_matcher_t {
  uint32_t magic1;
  bp_vuridodid_t *vuridodid;  // statistics, index, hash width
  bp_cluster_view_t *view;
  bp_blob_budget_t *budget;   // limits check-outs; null admits every cluster
  bp_cycle_lock_t *lock;      // null or locked
  uint32_t reference;         // the cluster skipped (excluding) or looked for (find)
  const bp_parsed_blocklet_t *parsed;
  const bp_blocklet_hash_t *hash;  // null: the parsed blocklet's
  uint64_t data_length;            // 0: no length check
  uint8_t compare_data;
  uint32_t copy_mode;
  uint8_t match_damaged;  // damaged blocklets may match (hash-only checks)
  uint8_t found;
  bp_cluster_t *cluster;  // the held cluster
  uint32_t blocklet;      // in the held cluster; NO_BLOCKLET until a match
  uint8_t collision;
  uint8_t unavailable;    // the last candidate could not be checked out
  uint8_t budget_denied;  // a candidate was refused by the budget
  uint32_t magic2;
};

// Record life. Init asserts "Cycle lock object must be NULL or locked.".
void bp_blocklet_matcher_init(bp_blocklet_matcher_t *matcher, bp_vuridodid_t *vuridodid,
                              bp_cluster_view_t *view, bp_blob_budget_t *budget,
                              bp_cycle_lock_t *lock, bp_cluster_t *cluster,
                              const bp_blocklet_hash_t *hash, uint64_t data_length);
// Counts one statistic 140 when a candidate was unavailable because the
// budget refused it; the record is dead afterwards.
void bp_blocklet_matcher_finish(bp_blocklet_matcher_t *matcher, log_t *log);
void bp_blocklet_matcher_check(const bp_blocklet_matcher_t *matcher);

// By hash and length (0: any length) through the index under lock: the
// budget is charged for bucket reads only; copy mode 0.
error_stack_t *bp_blocklet_matcher_match_index(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                               log_t *log, bp_blob_budget_t *budget,
                                               const bp_blocklet_hash_t *hash,
                                               uint64_t data_length, bool match_damaged,
                                               bp_cycle_lock_t *lock, bp_cluster_t **cluster,
                                               uint32_t *blocklet, bool *collision);
// Another cluster than skip holding a duplicate-flagged blocklet of the
// hash (hash only; damaged ones match).
error_stack_t *bp_blocklet_matcher_match_index_excluding(
    bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
    uint32_t skip, const bp_blocklet_hash_t *hash, bp_cycle_lock_t *lock,
    bp_cluster_t **cluster, uint32_t *blocklet, bool *collision);
// Whether the index names cluster number for the hash; nothing is checked out.
error_stack_t *bp_blocklet_matcher_find_hash(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                             log_t *log, uint32_t number,
                                             const bp_blocklet_hash_t *hash,
                                             bp_cycle_lock_t *lock, bool *found);
// By hash and length over the view's clusters for the hash; numbers is the
// caller's reusable array (emptied first).
error_stack_t *bp_blocklet_matcher_match_view(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                              log_t *log, bp_blob_budget_t *budget,
                                              std::vector<uint32_t> *numbers,
                                              const bp_blocklet_hash_t *hash,
                                              uint64_t data_length, bool match_damaged,
                                              bool *found, bp_cluster_t **cluster,
                                              uint32_t *blocklet, bool *collision);
// Another cluster than skip holding the hash (any copy flag): the view's
// clusters first, then the index with the budget.
error_stack_t *bp_blocklet_matcher_match_view_then_index(
    bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
    uint32_t skip, const bp_blocklet_hash_t *hash, bp_cycle_lock_t *lock,
    bp_cluster_t **cluster, uint32_t *blocklet, bool *collision);

// With a parsed blocklet (its data required; compressed with compare-data
// is an assertion). The in-memory index form reports a state
// (BP_BLOCKLET_MATCHER_*); the budgeted form reads buckets on disk only
// while the budget allows an index bucket read.
error_stack_t *bp_blocklet_matcher_match_index_data(
    bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
    const bp_parsed_blocklet_t *parsed, bool compare_data, bp_cycle_lock_t *lock,
    uint32_t *state, bp_cluster_t **cluster, uint32_t *blocklet, bool *collision,
    bool *unavailable);
error_stack_t *bp_blocklet_matcher_match_index_data_budgeted(
    bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
    const bp_parsed_blocklet_t *parsed, bool compare_data, bp_cycle_lock_t *lock, bool *found,
    bp_cluster_t **cluster, uint32_t *blocklet, bool *collision, bool *unavailable);
error_stack_t *bp_blocklet_matcher_match_view_data(
    bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log, bp_blob_budget_t *budget,
    std::vector<uint32_t> *numbers, const bp_parsed_blocklet_t *parsed, bool compare_data,
    bool *found, bp_cluster_t **cluster, uint32_t *blocklet, bool *collision,
    bool *unavailable);

// Building blocks, also called by the store paths directly.
// Blocklet k against hash (over hash_width) and data length (0: any), by
// copy mode; *collision is the stored collision flag, or 1 when only the
// length differs.
bool bp_blocklet_matcher_check_blocklet(log_t *log, bp_statistics_t *statistics,
                                        const bp_cluster_t *cluster, uint32_t blocklet,
                                        const bp_blocklet_hash_t *hash, uint64_t data_length,
                                        uint64_t hash_width, uint32_t copy_mode,
                                        bool match_damaged, bool *collision);
// Blocklet *blocklet against the parsed blocklet (the number may change
// when the body is loaded or a damaged blocklet is repaired). A collision
// found here flags the stored blocklet, so that later matches of its hash
// compare data.
error_stack_t *bp_blocklet_matcher_compare_parsed(bp_cluster_view_t *view, log_t *log,
                                                  bp_statistics_t *statistics,
                                                  bp_cluster_t *cluster, uint32_t *blocklet,
                                                  const bp_parsed_blocklet_t *parsed,
                                                  bool compare_data, bool *matched,
                                                  bool *collision);
// The stored data (decompressed, hash-checked) against the parsed
// blocklet's; the cluster must be complete. Corrupt stored data is
// repaired from the parsed blocklet, which then counts as equal.
error_stack_t *bp_blocklet_matcher_compare_data(log_t *log, bp_cluster_t *cluster,
                                                uint32_t blocklet,
                                                const bp_parsed_blocklet_t *parsed, bool *equal);
// Refills blocklet *blocklet from the parsed blocklet's data, only when
// those data give the parsed blocklet's hash; the repair may move it (the
// new number comes back). Whether it was repaired.
bool bp_blocklet_matcher_repair_blocklet(bp_cluster_t *cluster, log_t *log, uint32_t *blocklet,
                                         const bp_parsed_blocklet_t *parsed);
