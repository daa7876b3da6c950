// bp_empty_store: a store that holds nothing any more gets a new store's
// cluster store ("clusters/"), index ("index/"), BLOB sub-trees ("blobs/")
// and journal files ("journal/") back, so that its disk use is an empty
// store's again: what an emptied cluster keeps (its header, its number in
// the header log and header index, its compacted records), the index's
// grown cycles, the sub-trees' free pages and the journal files of past
// sessions go with them.
//
// Only at a close, with every part closed: no BLOB is left to name a
// cluster, and nothing runs. A marker ("admin/empty_reset.dat") is made
// durable first; while it exists the reset is decided, and the next open
// finishes it before anything reads those files. Every step can be run
// again.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/state/bp_states.h"

// Whether the open store holds nothing anything could name, while its
// cluster store is not a new one's: no BLOB record in any sub-tree (all in
// service), no data blocklet or byte counted, no unclean,
// integrity-checking or suspect state, and a header log that was written
// to. Index entries left then are stale and go too. Asked with the parts
// still open, before the close runs.
bool bp_empty_store_wanted(bp_vuridodid_t *v);

// Makes the marker durable, with the disk counter less the bytes of the
// folders the reset replaces. root ends with a separator.
error_stack_t *bp_empty_store_begin(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                    bp_statistics_t *statistics, log_t *log);

// The reset itself, with the marker there: everything under "clusters/",
// "index/", "journal/" and "blobs/" removed and a new store's made
// (index_size: a new index's data bytes; as many BLOB sub-trees as the
// states count, the BLOB tree left alone when they count none), the
// states of those files back to a new store's, the counters only clusters
// contribute to at 0 and the disk counter at what the marker recorded
// plus the new files. The caller saves states and statistics, then calls
// bp_empty_store_end.
error_stack_t *bp_empty_store_reset(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                    bp_statistics_t *statistics, log_t *log, uint64_t index_size);

// Removes the marker (its directory synced).
error_stack_t *bp_empty_store_end(const char *root, bp_statistics_t *statistics, log_t *log);

// Whether a marker is there (a reset a stop left unfinished).
error_stack_t *bp_empty_store_pending(const char *root, log_t *log, bool *pending);
