// Placeholder bodies until the phase lands.
#include "vuridodid/lib/engine/maint/bp_verify_references.h"

#include "lib_quillon_c/core/errstack.h"

namespace {
error_stack_t *later() { return es_new(7, "Not built yet."); }
}  // namespace

error_stack_t *bp_verify_references_run(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, bool, observe_t *, const array_t *) { return later(); }
error_stack_t *bp_verify_references_online(bp_transaction_t *, log_t *, bp_statistics_t *, uint32_t) { return es_new(50008, "Verify references online is not supported by this build."); }
uint64_t bp_verify_references_batch_size(uint64_t, uint64_t) { return 1; }
void bp_verify_references_set_thread_starter(bp_verify_references_starter_t) {}
