// bp_bnp_helpers: the protocol-error report.
#include "vuridodid/lib/proto/bp_bnp_helpers.h"

#include "lib_quillon_c/core/errstack.h"

error_stack_t *bp_bnp_protocol_error(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.",
                            reference != nullptr ? reference : "6C1F8A98");
  es_add(e, "Error detected in the BNP protocol.");
  return e;
}
