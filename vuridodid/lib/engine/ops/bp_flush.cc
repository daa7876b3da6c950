// Flushing a local Vuridodid by flush types (see bp_flush.h).
#include "vuridodid/lib/engine/ops/bp_flush.h"

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_vuridodid.h"

error_stack_t *bp_flush(bp_vuridodid_t *, uint32_t, int, log_t *, int) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Flush is not built yet.");
}

error_stack_t *bp_flush_transaction(bp_transaction_t *, uint32_t, int, log_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Flush is not built yet.");
}

rope_t *bp_flush_type_text(uint32_t) { return nullptr; }

error_stack_t *bp_flush_statistics(bp_vuridodid_t *, log_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Flush is not built yet.");
}

void bp_flush_fill_engine_table(bp_vuridodid_engine_t *table) { table->flush = bp_flush; }
