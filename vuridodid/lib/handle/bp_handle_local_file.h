// bp_handle_local_file: what the StoreLocalBLOB and RetrieveLocalBLOB
// server halves ask of a local session handle: its tag width, a whole
// file store and a file retrieve over the session's store streams (so
// every back end of the store seam serves them), and a BLOB's length. The
// halves open the files under their policy and lend them here; nothing
// here opens a file by name.
#pragma once

#include "vuridodid/lib/proto/bp_trans_store.h"

extern const bp_local_file_ops_t bp_handle_local_file_ops;
