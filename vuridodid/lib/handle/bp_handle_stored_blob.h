// bp_handle_stored_blob: the stored-BLOB table (bp_bnp_retrieve.h) over a
// local session's retrieve streams, which reach the store through the
// seam's stream table, so a sender reads any back end's BLOBs.
//
// Callers may rely on: the session outlives every stream opened from it.
#pragma once

#include "vuridodid/lib/proto/bp_bnp_retrieve.h"

struct bp_session_handle_t;

extern const bp_stored_blob_ops_t bp_handle_stored_blob_ops;

bp_stored_blob_source_t bp_handle_stored_blob_source(bp_session_handle_t *session);
