// bp_blob_budget: the BLOB budget's operations as a mask (bit n for
// operation n: 0 "ClusterHeaderReads", 1 "ClusterHeaderWrites",
// 2 "IndexBucketReads") with its text form, parser and settings check.
// So far only the mask half of the budget: the BLOBBudgetOperations setting
// reads and writes it. Re-entrant.
#pragma once

#include <cstdint>

struct error_stack_t;
struct rope_t;

enum {
  BP_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
  BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
  BP_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
  BP_BLOB_BUDGET_OPERATION_COUNT = 3,
};

// "Disabled" for 0, else the names in number order joined by ","; a mask
// of 8 or more is an assertion.
rope_t *bp_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" (any case) or a comma list of names (any case, no trimming);
// empty pieces are skipped. Code 9 for an unknown name; the mask is then 0.
error_stack_t *bp_blob_budget_parse_mask(const char *text, uint64_t *mask);
// Code 9 for a mask of 8 or more.
error_stack_t *bp_blob_budget_verify_mask(uint64_t mask);
