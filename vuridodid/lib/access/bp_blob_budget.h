// bp_blob_budget: caps what deduplicating one BLOB may cost in disk work, in
// proportion to the bytes stored. Every window of stored bytes grants a
// number of reads (cluster headers, index buckets) and of cluster-header
// writes; the store asks before each budgeted operation and takes the
// cheaper path when refused. The operations as a mask (bit n for operation
// n: 0 "ClusterHeaderReads", 1 "ClusterHeaderWrites", 2 "IndexBucketReads")
// have a text form, a parser and a settings check.
//
// Callers may rely on: a null budget is an unlimited one everywhere; an
// operation outside the mask is always allowed and never charged; a count
// of -1 is unlimited; allowances only move by clamped arithmetic (no wrap);
// a cluster is charged one header write the first time it is added, and its
// header may then be written again at no cost. A budget belongs to one
// store's thread and has no lock; the mask functions are re-entrant.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack_t;
struct hash_table_t;
struct rope_t;

enum {
  BP_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
  BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
  BP_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
  BP_BLOB_BUDGET_OPERATION_COUNT = 3,
};

enum : uint32_t {
  BP_BLOB_BUDGET_MAGIC1 = 0x868B1DC5u,
  BP_BLOB_BUDGET_MAGIC2 = 0xD8240786u,
  BP_BLOB_BUDGET_MAGIC1_DEAD = 0x7974E23Au,
  BP_BLOB_BUDGET_MAGIC2_DEAD = 0x27DBF879u,
  // Clusters recorded per BLOB; past that new clusters are neither
  // recorded nor charged.
  BP_BLOB_BUDGET_CLUSTER_SET_LIMIT = 0x40000u,
};

struct bp_blob_budget_t {
  uint32_t magic1;
  uint64_t window;           // bytes per window
  int64_t read_count;        // reads granted per window, -1 unlimited
  int64_t write_count;       // header writes granted per window, -1 unlimited
  uint64_t total;            // bytes stored so far
  uint64_t windows_granted;  // starts at 1
  int64_t read_allowance;    // may go negative
  int64_t write_allowance;
  hash_table_t *clusters;    // 4-byte cluster numbers already charged
  uint64_t mask;
  uint32_t magic2;
};

// Allowances start at the counts with one window granted. A window of 0
// counts as 1.
bp_blob_budget_t *bp_blob_budget_create(uint64_t window, int64_t read_count,
                                        int64_t write_count, uint64_t mask);
bp_blob_budget_t *bp_blob_budget_create_unlimited(void);
// From BLOBBudgetWindow, -ReadCount, -WriteCount and -Operations.
bp_blob_budget_t *bp_blob_budget_create_from_settings(const bp_settings_t *settings);
void bp_blob_budget_destroy(bp_blob_budget_t *budget);  // null is a no-op
// Asserts "BLOB Budget is NULL.", "BLOB Budget MAG1." or "BLOB Budget MAG2.".
void bp_blob_budget_check(const bp_blob_budget_t *budget);

// Reads only: header writes go through the cluster calls (asserted).
bool bp_blob_budget_allowed(const bp_blob_budget_t *budget, int operation);
void bp_blob_budget_charge(bp_blob_budget_t *budget, int operation);
// n more bytes stored; each whole or begun window past those granted adds
// its counts to the allowances.
void bp_blob_budget_add_bytes(bp_blob_budget_t *budget, uint64_t n);
// The BLOB now uses this cluster: a new one is charged a header write.
void bp_blob_budget_add_cluster(bp_blob_budget_t *budget, uint32_t cluster);
// May a header of this cluster be written: one already charged always may.
bool bp_blob_budget_contains_cluster(const bp_blob_budget_t *budget, uint32_t cluster);
// The BLOB's unique clusters as recorded (0 for a null budget).
uint64_t bp_blob_budget_cluster_count(const bp_blob_budget_t *budget);

// "Disabled" for 0, else the names in number order joined by ","; a mask
// of 8 or more is an assertion.
rope_t *bp_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" (any case) or a comma list of names (any case, no trimming);
// empty pieces are skipped. Code 9 for an unknown name; the mask is then 0.
error_stack_t *bp_blob_budget_parse_mask(const char *text, uint64_t *mask);
// Code 9 for a mask of 8 or more.
error_stack_t *bp_blob_budget_verify_mask(uint64_t mask);
