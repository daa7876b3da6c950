// bp_delete_partial: the recovery's pass over Partial BLOB records, which a
// stop in the middle of a store leaves under the zero tag (a chunk of the
// blocklet list written out, or the save just before the BLOB is given its
// tag). Each is taken out with its lists and the references its blocklets
// hold, so that they become reclaimable (by a later compaction: the pass
// reclaims nothing itself); Cancelled records (parked references) stay.
//
// Callers may rely on: the pass holds the arbiter exclusively, so no store
// is running while it walks and every Partial record it finds belongs to a
// dead session, also when it runs beside sessions (background recovery);
// a record's counts are saved at 0 before its blocklets lose their
// references and the record goes last, so a stop part-way leaks references
// and never drops them twice. The store writes a chunk only after the
// references it lists reached disk, so what is dropped was there. A
// Partial record whose length, blocklet count and cluster counts a listed
// BLOB shares loses its tag alone (bp_blob_tree_delete_blob_key): a stop
// while the BLOB was being given its tag can leave such a record beside the
// tagged one, holding the tagged BLOB's references, so its lists and
// references stay with that BLOB. So can a store that matched a stored
// BLOB, with a list of its own that nothing names once the tag is gone:
// after any such removal the heaps are checked, which frees those lists
// and keeps the shared ones.
#pragma once

#include <cstdint>

struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

// removed, optional: how many records went.
error_stack_t *bp_delete_partial_blobs(bp_vuridodid_t *vuridodid, log_t *log, uint64_t *removed);
