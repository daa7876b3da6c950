// bp_delete_partial: the recovery's pass over Partial BLOB records, which a
// stop in the middle of a store leaves under the zero tag (a chunk of the
// blocklet list written out, or the save just before the BLOB is given its
// tag). Each loses its tag alone (bp_blob_tree_delete_blob_key): its lists
// and its blocklets' references stay, leaked until a recount, since a
// record that a stop left beside the tagged one while it was being given
// its tag names the tagged BLOB's lists, and taking such a record out
// whole freed lists a stored BLOB still named. Cancelled records (parked
// references) stay.
//
// Callers may rely on: the pass holds the arbiter exclusively, so no store
// is running while it walks and every Partial record it finds belongs to a
// dead session, also when it runs beside sessions (background recovery);
// nothing is freed and no reference dropped, so a stop part-way loses
// nothing. A record whose length, blocklet count and cluster counts a
// listed BLOB shares is logged as such a twin.
#pragma once

#include <cstdint>

struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

// removed, optional: how many records went.
error_stack_t *bp_delete_partial_blobs(bp_vuridodid_t *vuridodid, log_t *log, uint64_t *removed);
