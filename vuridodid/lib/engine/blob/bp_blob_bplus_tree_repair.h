// bp_blob_bplus_tree_repair: bringing a BLOB sub-tree that left service
// back (by its corruption code: recreate a missing heap, rebuild the index
// from the heap's full headers, or recover a damaged heap first), and
// verifying one in service, skipped when nothing changed since the last.
//
// Callers may rely on: a repair never reports plain success after losing a
// BLOB. Every header the rebuild passes over (fails its MD5 or magic, or
// its chunks are gone) is logged, with its tag when known, and every BLOB
// the old index named that the repaired one lacks is logged with its tag;
// the count comes back in *lost (and the tags in *lost_tags) and the loss
// is logged as an Error naming the heap file, with what was brought back.
// With untrusted heap counts (state 24 not 1) every rebuilt BLOB with
// blocklet references gets the tenure threshold as its BLOB reference
// count and state 25 is set. A failed repair keeps the sub-tree out of
// service (its code possibly reclassed) for a later try.
//
// REQUIRES: the sub-tree's files are not used by this thread meanwhile;
// the repair takes the sub-tree mutex itself and drops it for the long
// work, during which the corruption code keeps every other operation out.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_bplus_tree_t;
struct error_stack_t;
struct log_t;

// lost, lost_tags: optional; the BLOBs the repair could not bring back
// (their tags only where the old index could still be read).
error_stack_t *bp_blob_bplus_tree_repair(bp_blob_bplus_tree_t *tree, log_t *log, uint64_t *lost,
                                         std::vector<std::vector<uint8_t>> *lost_tags = nullptr);
error_stack_t *bp_blob_bplus_tree_verify(bp_blob_bplus_tree_t *tree, bool data_only, log_t *log);
// skipped: headers passed over. Called without the mutex, files closed.
error_stack_t *bp_blob_bplus_tree_rebuild_index(bp_blob_bplus_tree_t *tree, log_t *log, bool *data_corruption,
                                                uint64_t *skipped);
error_stack_t *bp_blob_bplus_tree_repair_index(bp_blob_bplus_tree_t *tree, log_t *log, bool *data_renewed,
                                               uint64_t *skipped);
error_stack_t *bp_blob_bplus_tree_recover_data(bp_blob_bplus_tree_t *tree, log_t *log, uint64_t *skipped);
// With the mutex held.
error_stack_t *bp_blob_bplus_tree_close_data(bp_blob_bplus_tree_t *tree, log_t *log);
