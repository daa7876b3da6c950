// bp_trans_store_bnp: StoreBNP, client half.
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"

#include <cstring>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/proto/bp_bnp3_sender.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

namespace {

// Drives the sending side of a StoreBNP transaction, which passes through create, open, data, and
// finish or close before it is destroyed. Data goes out as plain blocks or as one stored BLOB, and
// completing the transaction brings back the server's error or the new tag. The closed flag ties
// the steps together: it is set once the transaction has been ended, also when sending fails, so a
// caller must check it after an error instead of closing again. Replication runs the whole
// sequence itself and may stop early when the target already holds the BLOB.
const char *yes_no(bool v) { return v ? "Yes" : "No"; }

// Ends the transaction from a failed state: EOT both ways, then tr_end.
void end_transaction(transact_t *tr) {
  // Used where an error is already on its way to the caller, or where the reply no longer matters,
  // so whatever fails here is freed. The eot_sent test keeps a second EOT from going out when the
  // failure came after the first.
  es_free(bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    if (!tr->eot_sent) tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return nullptr;
  }));
}

}  // namespace

// Called at the start of the functions that use a transaction; bp_trans_store_bnp_free overwrites
// both marks with values that do not pass.
void bp_trans_store_bnp_check(const bp_bnp_store_transaction_t *t) {
  RS_ASSERT(t != nullptr, "Store bnp is NULL.");
  RS_ASSERT(t->magic1 == BP_STORE_BNP_MAGIC1, "Store bnp mag1.");
  RS_ASSERT(t->magic2 == BP_STORE_BNP_MAGIC2, "Store bnp mag2.");
}

// version is read and written: version2 comes back cleared when the two sides do not match, and
// the caller must use the value it finds afterwards. On failure *out stays null and nothing is
// left to free.
error_stack_t *bp_trans_store_bnp_create(bp_bnp_version_t *version, transact_t *tr,
                                         const bp_settings_t *server_settings,
                                         const bp_settings_t *local_settings, uint64_t shift,
                                         observe_t *observe, log_t *log,
                                         bp_bnp_store_transaction_t **out) {
  *out = nullptr;
  bp_bnp_store_transaction_t *t = new bp_bnp_store_transaction_t();
  t->magic1 = BP_STORE_BNP_MAGIC1;
  t->tr = tr;
  t->server_settings = server_settings;
  if (local_settings != nullptr && server_settings != nullptr) {
    // settings_equal later decides whether client_open may ask for the BLOB by tag, since a tag
    // only means the same on both sides under equal settings.
    t->settings_equal = bp_settings_compare(local_settings, server_settings, 1, nullptr) != 0;
    bool same_codec = bp_settings_get(local_settings, BP_SETTING_COMPRESSION_FUNCTION) ==
                      bp_settings_get(server_settings, BP_SETTING_COMPRESSION_FUNCTION);
    // version2 survives only if it was requested, the compression settings are the same and the
    // settings compare equal. It is never switched on here: a request of 0 stays 0.
    version->version2 = same_codec && version->version2 && t->settings_equal ? 1 : 0;
  } else {
    // With either side's settings unknown nothing can be compared, so both shortcuts are off.
    t->settings_equal = false;
    version->version2 = 0;
  }
  t->finish_needed = true;
  t->magic2 = BP_STORE_BNP_MAGIC2;
  error_stack_t *e = bp_bnp_create(*version, version->version2, tr, 3, 4, 6, server_settings,
                                   local_settings, shift, observe, log, &t->transfer);
  if (e != nullptr) {
    bp_trans_store_bnp_free(t);
    return e;
  }
  *out = t;
  return nullptr;
}

// Sends the options and, if a tag is given and usable, asks whether the server has that BLOB. A
// null result has two meanings: with closed unset the server waits for data, with closed set the
// transaction is over and nothing may be sent.
error_stack_t *client_open(bp_bnp_store_transaction_t *t, uint32_t compression,
                           const uint8_t *tag, uint64_t length, uint32_t reference_flags,
                           bp_session_handle_t *session, bool skip_compression, bool unfiltered,
                           bool skip_compaction, bool compressed_transfer, observe_t *observe,
                           bool *present) {
  bp_trans_store_bnp_check(t);
  // A tag without a place for the answer, or the reverse, is a caller's mistake; both are given or
  // neither.
  RS_ASSERT((tag == nullptr) == (present == nullptr),
            "bp_trans_store_bnp.client_open: BLOB tag/is present mismatch.");
  if (present != nullptr) *present = false;
  (void)length;
  (void)session;
  transact_t *tr = t->tr;
  if (observe != nullptr) {
    bp_bnp_observe_start_time(observe);
  }
  bool answered = false;
  error_stack_t *e = bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    // Set before the first text goes out, and only for channel 3, the first of the channels handed
    // to bp_bnp_create.
    if (compression != 0) tr_set_send_compression(tr, 3, compression);
    bp_trans_write_text(tr, 0, "StoreBNP");
    bp_trans_write_text(tr, 8, yes_no(skip_compression));
    bp_trans_write_text(tr, 9, yes_no(compressed_transfer));
    bp_trans_write_text(tr, 11, yes_no(unfiltered));
    bp_trans_write_text(tr, 12, yes_no(skip_compaction));
    uint64_t width = bp_settings_get_tag_width(t->server_settings);
    if (tag != nullptr && bp_settings_get(t->server_settings, BP_SETTING_BLOB_TAG) != 2 &&
        t->settings_equal) {
      // Bit 0 of the flags is sent inverted: flags 0 gives "Yes", flags 1 gives "No".
      bp_trans_write_text(tr, 10, yes_no((reference_flags & 1) == 0));
      tr_write_bytes_eoc(tr, 1, tag, width);
      char answer[BP_TRANS_TEXT_MAX + 1];
      bp_trans_read_text(tr, 2, answer, sizeof answer);
      // "Yes" and "Error" both mean that no data will follow, so finish_needed is dropped and the
      // transfer is not finished later. Only "Yes" sets *present; after "Error" the reason is read
      // with the server's reply.
      if (strcmp(answer, "Yes") == 0 || strcmp(answer, "Error") == 0) {
        t->finish_needed = false;
        answered = true;
        if (answer[0] == 'Y' && present != nullptr) *present = true;
        return nullptr;
      }
      if (strcmp(answer, "No") != 0) {
        error_stack_t *u = es_new(ES_CODE_VD_NETWORK, "Internal reference #19A9FE41.");
        es_add(u, "The client received an unknown response to whether the BLOB is present.");
        return u;
      }
      return nullptr;
    }
    // The server is told that no tag is coming, so no answer is awaited on channel 2 and the data
    // follows directly.
    bp_trans_write_text(tr, 1, "None");
    return nullptr;
  });
  if (e == nullptr && answered) {
    // Completed outside the guard above because bp_trans_store_bnp_complete runs its own. No tag
    // is asked for, as the caller supplied it.
    e = bp_trans_store_bnp_complete(t, nullptr);
    if (e == nullptr && present != nullptr && *present) bp_bnp_observe_tag(observe, tag, bp_settings_get_tag_width(t->server_settings));
    return e;
  }
  if (e != nullptr && !t->closed) {
    // On a failed link the transfer is not cancelled, only the transaction ended. Otherwise close
    // cancels the transfer first; its own error is freed so that the first one is returned.
    if (tr_failed(tr)) {
      end_transaction(tr);
      t->closed = true;
    } else {
      es_free(bp_trans_store_bnp_close(t));
    }
  }
  return e;
}

error_stack_t *bp_trans_store_bnp_open(uint32_t version, const bp_trans_stream_client_t *client,
                                       uint64_t shift, bool skip_compression,
                                       bool skip_compaction, uint8_t filter_mode,
                                       observe_t *observe, log_t *log,
                                       bp_bnp_store_transaction_t **out) {
  *out = nullptr;
  bp_bnp_version_t v = {version, 0, filter_mode};
  bp_bnp_store_transaction_t *t = nullptr;
  // No local settings are passed, so create clears version2 and settings_equal, and the open below
  // announces "None" instead of asking for a tag.
  error_stack_t *e =
      bp_trans_store_bnp_create(&v, client->tr, client->settings, nullptr, shift, observe, log, &t);
  if (e != nullptr) return e;
  e = client_open(t, client->compression, nullptr, 0, 0, nullptr, skip_compression,
                  filter_mode == 1, skip_compaction, v.version2 != 0, observe, nullptr);
  if (e != nullptr) {
    // A failed open has already ended the transaction, so only the memory remains to be released.
    bp_trans_store_bnp_free(t);
    return e;
  }
  *out = t;
  return nullptr;
}

error_stack_t *bp_trans_store_bnp_write(bp_bnp_store_transaction_t *t, const void *data,
                                        uint64_t n) {
  bp_trans_store_bnp_check(t);
  RS_ASSERT(!t->closed, "Transaction is closed.");
  // After an error the transaction is closed but still belongs to the caller: finish and close
  // would now assert, and destroy is the call that remains.
  error_stack_t *e = bp_bnp_send_block(t->transfer, data, n);
  if (e != nullptr) {
    end_transaction(t->tr);
    t->closed = true;
  }
  return e;
}

error_stack_t *bp_trans_store_bnp_send_blob(bp_bnp_store_transaction_t *t, log_t *log,
                                            const bp_stored_blob_source_t *source, const uint8_t *tag,
                                            uint64_t length) {
  bp_trans_store_bnp_check(t);
  // Ends the transaction on failure just as bp_trans_store_bnp_write does. On success it stays
  // open, and the tag comes only with the completion.
  error_stack_t *e = bp_bnp_send_blob(t->transfer, log, source, tag, length);
  if (e != nullptr) {
    end_transaction(t->tr);
    t->closed = true;
  }
  return e;
}

error_stack_t *bp_trans_store_bnp_complete(bp_bnp_store_transaction_t *t, uint8_t *tag) {
  bp_trans_store_bnp_check(t);
  transact_t *tr = t->tr;
  error_stack_t *e = nullptr;
  // The transfer has to be finished before the EOT goes out. It is skipped when the server
  // answered by tag, or when the transfer is finished already.
  if (t->finish_needed && !bp_bnp_is_finished(t->transfer)) e = bp_bnp_finish(t->transfer);
  error_stack_t *held = e;
  e = bp_trans_client_guard(tr, [&](error_stack_t **h) -> error_stack_t * {
    *h = held;
    if (!tr->eot_sent) tr_send_eot(tr);
    tr_receive_until_eot(tr);
    // A local failure takes precedence: the server's answer is drained but not read, and the
    // caller gets the error from bp_bnp_finish.
    if (held != nullptr) {
      tr_end(tr);
      return held;
    }
    error_stack_t *r = bp_trans_read_error_stack(tr, 0, 1);
    if (r == nullptr && tag != nullptr) {
      uint64_t width = bp_settings_get_tag_width(t->server_settings);
      // The tag must have exactly the width in the server's settings, and the caller's buffer
      // needs room for that many bytes. A short or long one is a network error and nothing is
      // copied.
      if (tr_channel_available(tr, 5) != width) {
        r = es_new(ES_CODE_VD_NETWORK, "Internal reference #81DDD5E5.");
        es_add(r, "Error retrieving BLOB tag.");
      } else {
        tr_channel_take(tr, 5, tag, width);
      }
    }
    tr_end(tr);
    return r;
  });
  // Set on failure as well, because the transaction cannot be used again in either case.
  t->closed = true;
  return e;
}

// The public way to complete; it adds the assertion that bp_trans_store_bnp_complete leaves out.
error_stack_t *bp_trans_store_bnp_finish(bp_bnp_store_transaction_t *t, uint8_t *tag) {
  bp_trans_store_bnp_check(t);
  RS_ASSERT(!t->closed, "Transaction is closed.");
  return bp_trans_store_bnp_complete(t, tag);
}

// Abandons the store. The returned error can only come from cancelling the transfer; what the
// server replies is received and dropped.
error_stack_t *bp_trans_store_bnp_close(bp_bnp_store_transaction_t *t) {
  bp_trans_store_bnp_check(t);
  RS_ASSERT(!t->closed, "Transaction is closed.");
  error_stack_t *e = bp_bnp_is_finished(t->transfer) ? nullptr : bp_bnp_cancel(t->transfer);
  end_transaction(t->tr);
  t->closed = true;
  return e;
}

bool bp_trans_store_bnp_is_closed(const bp_bnp_store_transaction_t *t) {
  bp_trans_store_bnp_check(t);
  return t->closed;
}

// Does not ask whether the transaction is closed, which the failure paths of create and open rely
// on. Null is accepted, and so is a transaction whose transfer was not created.
void bp_trans_store_bnp_free(bp_bnp_store_transaction_t *t) {
  if (t == nullptr) return;
  if (t->transfer != nullptr) bp_bnp_destroy(t->transfer);
  t->magic1 = BP_STORE_BNP_MAGIC1_DEAD;
  t->magic2 = BP_STORE_BNP_MAGIC2_DEAD;
  delete t;
}

// For callers outside the failure paths: the transaction must have been finished, closed or ended
// by an error first.
void bp_trans_store_bnp_destroy(bp_bnp_store_transaction_t *t) {
  bp_trans_store_bnp_check(t);
  RS_ASSERT(t->closed, "Transaction is not closed.");
  bp_trans_store_bnp_free(t);
}

error_stack_t *bp_trans_store_bnp_replicate_blob(bp_bnp_version_t *version, log_t *log,
                                                 const bp_stored_blob_source_t *local,
                                                 const bp_trans_stream_client_t *target,
                                                 bool skip_compression, bool skip_compaction,
                                                 uint32_t reference_flags, const uint8_t *tag,
                                                 uint8_t *target_tag, observe_t *observe) {
  RS_ASSERT(local != nullptr && target != nullptr && tag != nullptr, "Replicate without a BLOB.");
  uint32_t width = local->ops->tag_width(local->session);
  bool exists = false;
  uint64_t length = 0;
  // The source is queried before a transaction exists, so a missing BLOB or a failed query returns
  // without involving the target.
  error_stack_t *e = local->ops->query_length(local->session, log, tag, width, &exists, &length);
  if (e == nullptr && !exists) e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found.");
  uint32_t flags = 0;
  bool transient = false;
  // The flags query is optional; without it the BLOB counts as neither corrupt, unfiltered nor
  // transiently affected.
  if (e == nullptr && local->ops->query_flags != nullptr)
    e = local->ops->query_flags(local->session, log, tag, width, &flags, &transient);
  if (e != nullptr) return e;
  // Two digits for each byte and one place for the end: a width of 24 needs 49 characters.
  std::vector<char> hex(2 * static_cast<size_t>(width) + 1);
  bp_hex_encode(tag, width, hex.data());
  // A possibly corrupt copy still goes: the target may hold what is lost here.
  const bool corrupt = (flags & BP_STORED_BLOB_POSSIBLY_CORRUPT) != 0;
  if (corrupt) BP_LOG(log, LOG_LEVEL_WARNING, "Source BLOB %s is corrupt, attempting to replicate anyway.", hex.data());
  bp_bnp_store_transaction_t *t = nullptr;
  e = bp_trans_store_bnp_create(version, target->tr, target->settings, local->ops->settings(local->session), 0,
                                observe, log, &t);
  if (e != nullptr) return e;
  bool present = false;
  e = client_open(t, target->compression, tag, length, reference_flags, local->session, skip_compression,
                  (flags & BP_STORED_BLOB_SKIPPED_FILTER) != 0, skip_compaction, version->version2 != 0, observe,
                  &present);
  // Counted once the open has succeeded, so a BLOB the target already held counts as well.
  if (e == nullptr) bp_session_handle_add_statistics(local->session, log, BP_STAT_SOURCE_REPLICATE_COUNT, 1);
  if (e == nullptr && t->closed) {
    // The target answered by tag: it holds the BLOB (and took the references).
    if (target_tag != nullptr) memcpy(target_tag, tag, bp_settings_get_tag_width(target->settings));
  } else if (e == nullptr) {
    // Every menu of a replication waits for its reply (a corrupt BLOB's
    // first menus above all: none goes blind).
    bp_bnp3_sender_disable_first_menu(t->transfer->sender);
    e = bp_trans_store_bnp_send_blob(t, log, local, tag, length);
    if (e == nullptr) e = bp_trans_store_bnp_complete(t, target_tag);
    // Corruption reported while the source has transient trouble may not be lasting, so the code
    // becomes "unavailable" and the earlier messages are kept in the stack.
    if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION && transient) {
      BP_LOG(log, LOG_LEVEL_INFORMATION, "Transient Vuridodid issues prevented replicating BLOB %s.", hex.data());
      es_set_code(e, ES_CODE_UNAVAILABLE);
      es_add(e, "Transient Vuridodid issues prevented replicating BLOB %s.", hex.data());
    }
  }
  if (!t->closed) end_transaction(t->tr);
  t->closed = true;
  bp_trans_store_bnp_free(t);
  // Only successes are logged here. !present tells whether the data had to be sent, and target_tag
  // may be null if the caller did not ask for it.
  if (e == nullptr)
    bp_replicate_log_blob(nullptr, log, target->tr, false, (reference_flags & 1) != 0, !present, tag, target_tag,
                          target->settings);
  return e;
}
