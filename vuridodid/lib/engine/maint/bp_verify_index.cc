// Placeholder bodies until the phase lands.
#include "vuridodid/lib/engine/maint/bp_verify_index.h"

#include "lib_quillon_c/core/errstack.h"

namespace {
error_stack_t *later() { return es_new(7, "Not built yet."); }
}  // namespace

error_stack_t *bp_verify_index(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, observe_t *) { return later(); }
bool bp_verify_cluster_header_links_wanted(bp_vuridodid_t *, log_t *) { return false; }
error_stack_t *bp_verify_cluster_header_links(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, observe_t *) { return later(); }
error_stack_t *bp_verify_cluster_header_links_one(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, uint32_t, bool, bool *fixed) { *fixed = false; return later(); }
error_stack_t *bp_verify_index_entry_links(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, observe_t *) { return later(); }
error_stack_t *bp_verify_repopulate_index(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, observe_t *) { return later(); }
std::vector<bp_blocklet_hash_t> bp_verify_index_candidates(bp_vuridodid_t *, bp_cluster_t *, bool) { return {}; }
error_stack_t *bp_verify_lock_hash_cycle(bp_index_t *, log_t *, bp_cluster_view_t *, bp_cluster_t **, const bp_blocklet_hash_t *, bp_cycle_lock_t *) { return later(); }
