// vd-engine's upkeep verbs on a stopped store: verify, repair, compact and
// the human form of stats. Each opens the store through the engine's face
// (bp_engine.h) with recovery in the foreground, works through the store
// seam's admin table (bp_local_store.h) and closes it with save; on a
// terminal a progress line shows work that takes over a second. Each
// returns the process's exit status: 0, 1 for a failure (its last line on
// standard error says why), and for verify and repair 3 when damage is left.
#pragma once

#include <cstdint>

enum : int { VD_ENGINE_DAMAGED = 3 };

// A quick verify (no decompression: clusters as their headers and table
// show them, BLOB lists as the table's flags show them) unless actions
// names a mask (the depths 71, 79 and 127 among them). A line per damaged
// BLOB or cluster, then the counts.
int vd_engine_verify(const char *root, uint32_t actions);
// The quick verify's mask.
uint32_t vd_engine_quick_actions(void);
// The full verify (depth 127: clusters repaired from their duplicates,
// the BLOB tree's sub-trees rebuilt, the blocklet references recounted),
// the BLOBs it could not bring back taken as gone (bp_engine_settle_losses:
// later verifies count what is there), then a data-depth verify that says
// what is left: the lines of what was mended and of what is lost.
int vd_engine_repair(const char *root);
// A compaction run: the bytes it gave back, the store's disk use before
// and after.
int vd_engine_compact(const char *root);
// What the store holds: stored and unique bytes, their ratio, BLOBs,
// clusters, the index's mode and size, the disk use; then the tag server's
// counters when there are any.
int vd_engine_summary(const char *root);
