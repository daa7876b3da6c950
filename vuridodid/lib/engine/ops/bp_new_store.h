// bp_new_store: the index ("index/") and cluster store ("clusters/") files a
// new store starts with: an index of index_size data bytes, the body tree's
// folder, the cluster table and the header log. Made by the create and
// again by the emptied store's reset, so that the two stay the same store;
// each caller keeps its own steps around them (folders, BLOB tree, states).
//
// root ends with a separator and "clusters/" exists below it. Stops at the
// first error; what was made before it stays. Every file counts its bytes in
// the disk counter.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/state/bp_states.h"

error_stack_t *bp_new_store_create_files(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, log_t *log, uint64_t index_size);

// Every folder below root (deepest first), root and the folder holding it
// synced, so that every name the create made lasts: the end of a create.
error_stack_t *bp_new_store_sync_folders(const char *root, bp_statistics_t *statistics, log_t *log);
