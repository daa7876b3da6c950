// bp_bnp4_tag_server: BLOBs the target holds already, by tag.
#include "vuridodid/lib/proto/bp_bnp4_tag_server.h"

#include <cstring>
#include <vector>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"

namespace {

// Whether the tag names the empty BLOB under a tag algorithm that hashes
// content (the hash of no input either way).
bool is_empty_input_tag(const bp_settings_t *settings, const bp_blob_tag_t *tag) {
  int64_t algorithm = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  if (algorithm != 0 && algorithm != 1) return false;
  uint32_t id = bp_settings_get_hash_function(settings);
  // A tag may be shorter than the hash, and then only its own width is compared: a 20-byte tag is
  // matched against the first 20 bytes of a 32-byte hash. A wider tag would make memcmp read past
  // the hash.
  if (tag->width == 0 || tag->width > sg_width(id)) return false;
  // Nothing is fed to the signature, so its answer is the hash of empty input.
  signature_t *sg = sg_create(id);
  bool same = memcmp(sg_answer(sg), tag->bytes, tag->width) == 0;
  sg_destroy(sg);
  return same;
}

// The empty BLOB under the request's tag.
error_stack_t *store_empty(bp_session_handle_t *session, log_t *log, const bp_blob_tag_t *tag) {
  // The finish call below receives the tag's bytes without their width, so the width has to be the
  // session's before it is made.
  if (tag->width != bp_session_handle_get_tag_width(session))
    return bp_bnp4_error("Incorrect tag length.");
  bp_store_options_t options;
  bp_store_options_init(&options);
  bp_handle_store_parsed_t *store = nullptr;
  error_stack_t *e = bp_handle_store_parsed_create(session, &options, log, &store);
  // No data is added between create and finish, which is what makes the stored BLOB empty.
  if (e == nullptr) e = bp_handle_store_parsed_finish(store, log, tag->bytes);
  // The store is released whether or not the finish succeeded.
  if (store != nullptr) bp_handle_store_parsed_destroy(store, log);
  return e;
}

}  // namespace

// Serves the requests already waiting and does not wait for more; the caller polls. The corrupt
// flag and tag text are those of the last request read and stay untouched when none came, so the
// caller can keep them between rounds.
error_stack_t *bp_bnp4_tag_server_run(bp_session_handle_t *session, transact_t *tr,
                                      uint32_t channel, log_t *log, uint32_t version,
                                      uint64_t *completed, bool *corrupt, std::string *tag_text,
                                      observe_t *observe) {
  *completed = 0;
  const bp_settings_t *settings = bp_session_handle_get_settings(session);
  error_stack_t *e = nullptr;
  bool served = false;
  while (e == nullptr && tr_channel_available(tr, channel) > 0) {
    e = ms_check_terminate();
    if (e != nullptr) break;
    bp_bnp4_tag_request_t request;
    bp_bnp4_tag_request_init(&request);
    e = bp_bnp4_tag_request_read(&request, tr, channel);
    if (e != nullptr) break;
    served = true;
    // Two characters for each tag byte and the terminator: a 32-byte tag needs 65.
    std::vector<char> text(2 * request.tag.width + 1);
    bp_blob_tag_to_ascii(&request.tag, text.data());
    *tag_text = text.data();
    *corrupt = request.corrupt;
    bp_session_handle_add_statistics(session, log, BP_STAT_TARGET_REPLICATE_COUNT, 1);
    if (observe != nullptr)
      rs_observe_value(observe, "Update Reference Counts on Target",
                       request.references != 0 ? "Yes" : "No", 0);
    // The target's own setting decides whether references are added. If the source asks for 3 and
    // the setting is off, 0 are added, and a version 4 source is told HELD_UNREFERENCED.
    const bool update = bp_settings_get(settings, BP_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS) == 1;
    const bool defer = bp_settings_get(settings, BP_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1;
    const uint32_t references = update ? request.references : 0;
    bp_operation_statistics_t stats;
    // The outcome concerns the BLOB and travels in the reply, whereas e concerns the transaction
    // and ends the loop. A tag of width 0 is refused before the store is asked.
    error_stack_t *outcome = request.tag.width == 0
                                 ? bp_bnp4_error("Incorrect tag length.")
                                 : bp_handle_store_parsed_tag(session, log, request.tag.bytes,
                                                              static_cast<uint32_t>(request.tag.width),
                                                              references, false, true, defer, &stats);
    // Zero is a local mark for success, not one of the reply types; it is replaced before the
    // reply is written.
    uint16_t type = 0;
    const char *tag = text.data();
    if (outcome == nullptr) {
      bp_bnp4_log(log, LOG_LEVEL_DEBUG, request.references != 0 ? "Replication matched and incremented BLOB %s."
                                                                : "Replication matched BLOB %s.", tag);
    } else if (es_get_code(outcome) == ES_CODE_BLOB_NOT_FOUND || es_get_code(outcome) == ES_CODE_NOT_SUPPORTED) {
      bp_bnp4_log(log, LOG_LEVEL_DEBUG, es_get_code(outcome) == ES_CODE_BLOB_NOT_FOUND
                                             ? "Replication not present BLOB %s."
                                             : "Store parsed tag not supported BLOB %s.", tag);
      // Not holding the BLOB is an ordinary answer, so the error is dropped and the reply carries
      // only the type.
      es_free(outcome);
      outcome = nullptr;
      // The store by tag counted itself as a store of a BLOB.
      bp_session_handle_add_statistics(session, log, BP_STAT_OP_STORE_BLOB_COUNT, -1);
      type = BP_BNP4_TAG_NOT_HELD;
      // Both the stated length and the tag must say the BLOB is empty. It is then stored at once
      // and counted as completed, so the source has no menus to send.
      if (request.blob_length == 0 && is_empty_input_tag(settings, &request.tag)) {
        outcome = store_empty(session, log, &request.tag);
        bp_bnp4_log(log, LOG_LEVEL_DEBUG, outcome == nullptr ? "Replication stored BLOB %s."
                                                              : "Replication failed on BLOB %s.", tag);
        type = outcome == nullptr ? 0 : BP_BNP4_TAG_FAILED;
      }
    } else if (es_get_code(outcome) == ES_CODE_CORRUPTION) {
      bp_bnp4_log(log, LOG_LEVEL_DEBUG, "Replication matched corrupt BLOB %s.", tag);
      // The reply type alone reports the corruption. The request is not counted as completed, so
      // the exchange stays open for menus.
      es_free(outcome);
      outcome = nullptr;
      type = BP_BNP4_TAG_CORRUPT;
    } else {
      // Here the error is kept, so that the reply can carry it to the source.
      type = BP_BNP4_TAG_FAILED;
    }
    if (type == 0) {  // held, or stored here
      (*completed)++;
      bp_replicate_log_blob(nullptr, log, tr, true, request.references == 0, false, request.tag.bytes,
                            nullptr, settings);
      bp_session_handle_add_statistics(session, log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                                       static_cast<int64_t>(request.blob_length));
      // The split into referenced and unreferenced is used from version 4 on; a source at version
      // 3 gets the plain HELD in both cases.
      type = version < 4 ? BP_BNP4_TAG_HELD : update ? BP_BNP4_TAG_HELD_REFERENCED : BP_BNP4_TAG_HELD_UNREFERENCED;
    }
    // The error is written into the reply first and freed only afterwards. If the write fails, e
    // ends the loop.
    e = bp_bnp4_tag_reply_write(&request.tag, type, outcome, tr, channel);
    es_free(outcome);
    bp_blob_tag_finalise(&request.tag);
  }
  if (e == nullptr && served && !tr_failed(tr)) e = tr_flush_channel(tr, channel);
  return e;
}
