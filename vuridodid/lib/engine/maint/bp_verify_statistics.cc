// Placeholder bodies until the phase lands.
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"

#include "lib_quillon_c/core/errstack.h"

namespace {
error_stack_t *later() { return es_new(7, "Not built yet."); }
}  // namespace

const uint32_t *bp_verify_reconciled_statistics(uint32_t *count) { *count = 0; return nullptr; }
error_stack_t *bp_verify_disk_usage(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, bp_statistics_t *) { return later(); }
void bp_verify_add_blob_statistics(const bp_blob_t *, log_t *, const bp_settings_t *, bp_statistics_t *) {}
void bp_verify_add_cluster_statistics(const bp_cluster_t *, log_t *, const bp_settings_t *, bp_statistics_t *) {}
uint64_t bp_verify_reconcile_statistics(log_t *, const bp_statistics_t *, bp_statistics_t *, bp_statistics_t *) { return 0; }
error_stack_t *bp_verify_statistics_pass(bp_vuridodid_t *, log_t *, bp_cluster_view_t *, observe_t *) { return later(); }
