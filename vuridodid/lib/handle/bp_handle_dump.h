// bp_handle_dump: the dump operations a session handle can answer over the
// store seam, for the Dump server half: the session's tag width and the
// "Tag" dump (the BLOB's length and reference count as the seam's query
// gives them, or that the store has no such BLOB). Every other type stays
// empty until a back end offers more.
#pragma once

#include "vuridodid/lib/proto/bp_trans_dump.h"

extern const bp_dump_ops_t bp_handle_dump_ops;
