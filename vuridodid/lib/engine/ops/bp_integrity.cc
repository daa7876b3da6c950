// The integrity record of a local Vuridodid (see bp_integrity.h).
#include "vuridodid/lib/engine/ops/bp_integrity.h"

#include "lib_quillon_c/core/errstack.h"

error_stack_t *bp_integrity_open(bp_master_journal_t *, log_t *, bp_statistics_t *, bp_states_t *, bool,
                                 bp_integrity_t **out) {
  *out = nullptr;
  return es_new(ES_CODE_NOT_SUPPORTED, "Integrity is not built yet.");
}

void bp_integrity_destroy(bp_integrity_t *) {}
void bp_integrity_check(const bp_integrity_t *) {}
void bp_integrity_stamp_cluster(bp_integrity_t *, bp_cluster_t *) {}
bool bp_integrity_check_cluster(bp_integrity_t *, const bp_cluster_t *) { return true; }
error_stack_t *bp_integrity_verify_complete(bp_integrity_t *, log_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Integrity is not built yet.");
}
void bp_integrity_drop_list(bp_integrity_t *) {}
bool bp_integrity_is_checking(const bp_integrity_t *) { return true; }
uint32_t bp_integrity_get_tag(const bp_integrity_t *) { return 0; }
