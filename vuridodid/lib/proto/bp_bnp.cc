// bp_bnp: the differencing transfer's dispatch object.
#include "vuridodid/lib/proto/bp_bnp.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/proto/bp_bnp3_sender.h"

namespace {

// Gate for the calls that need a working sender: the object must be intact, of protocol BNP3, and
// hold a sender.
void only_bnp3(const bp_bnp_t *bnp) {
  bp_bnp_check(bnp);
  RS_ASSERT(bnp->protocol == BP_BNP_VERSION_BNP3 && bnp->sender != nullptr, "Invalid BNP version.");
}

}  // namespace

// The null test comes first because the two magic tests read through the pointer.
void bp_bnp_check(const bp_bnp_t *bnp) {
  RS_ASSERT(bnp != nullptr, "NULL.");
  RS_ASSERT(bnp->magic1 == BP_BNP_MAGIC1, "Magic 1.");
  RS_ASSERT(bnp->magic2 == BP_BNP_MAGIC2, "Magic 2.");
}

error_stack_t *bp_bnp_create(bp_bnp_version_t version, uint8_t compressed, transact_t *tr,
                             uint16_t control, uint16_t data, uint16_t error,
                             const bp_settings_t *settings,
                             const bp_settings_t *local_settings, uint64_t shift,
                             observe_t *observe, log_t *log, bp_bnp_t **out) {
  *out = nullptr;
  // These two protocols are known but cannot carry a transfer here, so they give an ordinary error
  // that names the protocol, not an assertion.
  if (version.protocol == BP_BNP_VERSION_NONE || version.protocol == BP_BNP_VERSION_BNP4)
    return es_new(ES_CODE_NOT_SUPPORTED, "%s cannot be performed using the \"%s\" differencing protocol.",
                  "Replication", bp_bnp_version_name(version.protocol));
  RS_ASSERT(version.protocol == BP_BNP_VERSION_BNP3, "Invalid BNP version.");
  // Repeats the asserted condition as a normal return, so no object is built for another protocol
  // even where the assertion lets the program go on.
  if (version.protocol != BP_BNP_VERSION_BNP3)
    return es_new(ES_CODE_NOT_SUPPORTED, "Invalid BNP version.");
  bp_bnp_t *bnp = new bp_bnp_t();
  bnp->magic1 = BP_BNP_MAGIC1;
  bnp->protocol = version.protocol;
  bnp->version2 = version.version2;
  bnp->filter = version.filter;
  // The server's settings drive the sender's parser; the local ones (a
  // replication's) only its tuning.
  error_stack_t *e = bp_bnp3_sender_create(tr, control, data, error, settings,
                                           local_settings, shift, version.filter,
                                           version.version2, compressed, observe, log,
                                           &bnp->sender);
  // Set before the error is looked at, because bp_bnp_destroy checks both magics and would assert
  // on the half-built object.
  bnp->magic2 = BP_BNP_MAGIC2;
  if (e != nullptr) {
    bp_bnp_destroy(bnp);
    return e;
  }
  *out = bnp;
  return nullptr;
}

// Accepts null, and a null sender too, which lets bp_bnp_create use it for cleaning up after a
// failed sender creation.
void bp_bnp_destroy(bp_bnp_t *bnp) {
  if (bnp == nullptr) return;
  bp_bnp_check(bnp);
  if (bnp->sender != nullptr) bp_bnp3_sender_destroy(bnp->sender);
  bnp->magic1 = BP_BNP_MAGIC1_DEAD;
  delete bnp;
}

error_stack_t *bp_bnp_send_block(bp_bnp_t *bnp, const void *data, uint64_t length) {
  only_bnp3(bnp);
  return bp_bnp3_sender_send_block(bnp->sender, data, length);
}

error_stack_t *bp_bnp_send_blob(bp_bnp_t *bnp, log_t *log, const bp_stored_blob_source_t *source,
                                const uint8_t *tag, uint64_t length) {
  only_bnp3(bnp);
  return bp_bnp3_sender_send_blob(bnp->sender, log, source, tag, length);
}

// The sender's own error takes precedence. A resend request that arrives without one is turned
// into a network error, since this layer does not send the data again; the caller sees plain
// success only when neither occurred.
error_stack_t *bp_bnp_finish(bp_bnp_t *bnp) {
  only_bnp3(bnp);
  bool resend = false;
  error_stack_t *e = bp_bnp3_sender_finish(bnp->sender, &resend);
  if (e == nullptr && resend) {
    e = es_new(ES_CODE_VD_NETWORK,
               "Received a resend request while attempting to finish a BNP transaction.\n"
               "Internal reference: #9BB8A3E2");
    es_add(e, "Error detected in the BNP protocol.");
  }
  return e;
}

error_stack_t *bp_bnp_cancel(bp_bnp_t *bnp) {
  only_bnp3(bnp);
  return bp_bnp3_sender_cancel(bnp->sender);
}

bool bp_bnp_is_finished(const bp_bnp_t *bnp) {
  only_bnp3(bnp);
  return bp_bnp3_sender_is_finished(bnp->sender);
}

// Passes on the sender's result unchanged, as do the other thin calls here; the transfer's state
// lives in the sender.
error_stack_t *bp_bnp_get_error(const bp_bnp_t *bnp) {
  only_bnp3(bnp);
  return bp_bnp3_sender_get_error(bnp->sender);
}

uint64_t bp_bnp_get_byte_total(const bp_bnp_t *bnp) {
  only_bnp3(bnp);
  return bp_bnp3_sender_get_bytes_sent(bnp->sender);
}

// Checks only the magics, not the protocol or sender, so without a sender this does nothing
// instead of asserting.
void bp_bnp_reset_first_menu(bp_bnp_t *bnp) {
  bp_bnp_check(bnp);
  if (bnp->sender != nullptr) bp_bnp3_sender_disable_first_menu(bnp->sender);
}
