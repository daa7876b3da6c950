// bp_trans_select: link compression and differencing protocol selection.
#include "vuridodid/lib/proto/bp_trans_select.h"

#include <strings.h>

#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/parse/bp_blocklet_compressor.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Settles the link compression and the differencing protocol by the same dialogue: the server
// writes its offer on channel 2, the client picks from it and answers on channel 1, and the server
// confirms with a null error record. Neither side sends EOT before the choice is made, so the
// order of reads and writes in one half must fit the other. A client that finds nothing usable
// answers "Bye", upon which the server half logs a refusal and returns 2. The server checks each
// answer against its own offer before accepting it.
const char *const kClientOrder[] = {"LZJB", "FastGZip", "GZip", "BZip2", "RLC", "None", "Null"};
const uint64_t kOfferMax = 4096;

// A server whose link compresses compresses the parcels of long writes (a
// retrieve's data) on helper threads as well, where there are cores. A
// client's stores are not: the server's half is what bounds them, and on
// shared cores the helpers took from it (zavo2-bench's plain store).
void use_compression_helpers(transact_t *tr, uint32_t method) {
  if (method != COMPRESS_NONE && method != COMPRESS_NULL && method != BP_COMPRESSION_UNKNOWN)
    tr_set_compression_workers(tr, bp_blocklet_compressor_default_workers());
}

// The server's refusal: logged, answered by EOT alone.
int refuse(transact_t *tr, log_t *log, const char *text) {
  BP_LOG(log, LOG_LEVEL_SEVERE, "%s", text);
  tr_send_eot(tr);
  return 2;
}

}  // namespace

bool bp_trans_offer_contains(const char *offer, const char *name) {
  return bp_trans_list_holds(offer, name, true);
}

uint32_t bp_trans_choose_compression(const char *offer) {
  // The client's order decides, not the order of the offer. An offer holding None, BZip2 and GZip
  // gives GZip, which stands ahead of the other two in the table.
  for (const char *name : kClientOrder)
    if (bp_trans_offer_contains(offer, name)) return compress_algorithm_from_name(name);
  return BP_COMPRESSION_UNKNOWN;
}

error_stack_t *bp_trans_choose_difference(const char *offer, uint32_t requested,
                                          uint32_t *version) {
  // A requested protocol is a preference: if it is not offered, BNP4 is tried and then BNP3.
  // Asking for BNP3 where only BNP4 is offered yields BNP4, so callers must go by *version. None
  // is not used as a substitute.
  if (requested != BP_BNP_VERSION_NONE) {
    if (bp_trans_offer_contains(offer, bp_bnp_version_name(requested))) {
      *version = requested;
    } else if (bp_trans_offer_contains(offer, "BNP4")) {
      *version = BP_BNP_VERSION_BNP4;
    } else if (bp_trans_offer_contains(offer, "BNP3")) {
      *version = BP_BNP_VERSION_BNP3;
    } else {
      return es_new(ES_CODE_NOT_SUPPORTED,
                    "The server provided the following list of differencing protocols.\n\"%s\".\n"
                    "The BNP version 3 is not in this list and is required\nin order to perform "
                    "differencing.",
                    offer);
    }
    return nullptr;
  }
  // Doing without differencing has no fallback: if "None" is not offered, the call fails even
  // where BNP3 is. *version is left untouched on failure.
  if (bp_trans_offer_contains(offer, "None")) {
    *version = BP_BNP_VERSION_NONE;
    return nullptr;
  }
  return es_new(ES_CODE_NOT_SUPPORTED,
                "The server provided the following list of differencing protocols.\n\"%s\".\n"
                "The server did not provide the %s differencing protocol which\nallows this "
                "transaction not to use differencing.",
                offer, "None");
}

error_stack_t *bp_trans_select_compression_client(transact_t *tr, rope_t *offer,
                                                  uint32_t *method) {
  // Created before the guard and destroyed after it has returned, so the early return after "Bye"
  // needs no release of its own.
  rope_t *got = rope_create_str(nullptr);
  error_stack_t *result = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "SelectCompression");
    bp_trans_read_rope(tr, 2, got, kOfferMax);
    *method = bp_trans_choose_compression(rope_str(got));
    // After "Bye" the client leaves at once, sending no EOT and reading no error record. *method
    // then holds BP_COMPRESSION_UNKNOWN, and offer is not filled.
    if (*method == BP_COMPRESSION_UNKNOWN) {
      bp_trans_write_text(tr, 1, "Bye");
      return es_new(ES_CODE_VD_NET_PROTOCOL,
                    "The server provided the following list of compression methods.\n\"%s\".\n"
                    "Unfortunately this client software does not know any of these methods.",
                    rope_str(got));
    }
    // *method is already set while the server's verdict is still to come, so a caller has to look
    // at the returned error before using it.
    bp_trans_write_text(tr, 1, compress_algorithm_short_name(*method));
    tr_send_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    if (offer != nullptr) rope_copy(offer, got);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
  rope_destroy(got);
  return result;
}

int bp_trans_select_compression_server(transact_t *tr, log_t *log, const char *configured,
                                       uint32_t *method) {
  // With "*" the full list is offered and the comparison with configured is dropped. Otherwise the
  // offer is the configured text itself, and the client must send that text back exactly, letter
  // case included.
  bool any = strcmp(configured, "*") == 0;
  return bp_trans_server_guard(log, [&](error_stack_t **) {
    bp_trans_write_text(tr, 2, any ? BP_TRANS_COMPRESSION_ALL : configured);
    char name[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, name, sizeof name);
    if (strcmp(name, "Bye") == 0) {
      return refuse(tr, log, "The client rejected all available compression methods.");
    }
    *method = compress_algorithm_from_name(name);
    if (*method == BP_COMPRESSION_UNKNOWN) {
      return refuse(tr, log, "The client selected an unknown compression method.");
    }
    // *method was stored before this test, so after a result of 2 it can hold the refused method.
    if (!any && strcmp(name, configured) != 0) {
      return refuse(tr, log, "The client selected a compression method not offered to it.");
    }
    BP_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" network link compression method.",
           name);
    // The client reads this record right after sending its choice; null means that the choice
    // stands.
    bp_trans_write_error_stack(tr, nullptr, 0, 1);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    use_compression_helpers(tr, *method);
    return 0;
  });
}

error_stack_t *bp_trans_select_difference_client(transact_t *tr, rope_t *offer,
                                                 uint32_t *version, uint32_t requested) {
  bool supported = requested == BP_BNP_VERSION_NONE || requested == BP_BNP_VERSION_BNP3 ||
                   requested == BP_BNP_VERSION_BNP4;
  rope_t *got = rope_create_str(nullptr);
  error_stack_t *result = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    // The error is only noted here. The transaction name is still sent and the offer still read,
    // so that the server receives "Bye" at the point where it waits for a choice.
    if (!supported)
      *held = es_new(ES_CODE_NOT_SUPPORTED,
                     "The requested differencing protocol \"%s\" is unsupported by the client.",
                     bp_bnp_version_is_known(requested) ? bp_bnp_version_name(requested)
                                                        : "Unknown");
    bp_trans_write_text(tr, 0, "SelectDifference");
    bp_trans_read_rope(tr, 2, got, kOfferMax);
    uint32_t chosen = 0;
    if (*held == nullptr) *held = bp_trans_choose_difference(rope_str(got), requested, &chosen);
    if (*held != nullptr) {
      bp_trans_write_text(tr, 1, "Bye");
      return *held;
    }
    *version = chosen;
    // This is the version settled on, which after a fallback differs from the requested one.
    bp_trans_write_text(tr, 1, bp_bnp_version_name(chosen));
    tr_send_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    if (offer != nullptr) rope_copy(offer, got);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
  rope_destroy(got);
  return result;
}

int bp_trans_select_difference_server(transact_t *tr, log_t *log, bp_config_t *config,
                                      uint32_t *version) {
  // Borrowed from config, so the differencing text must not change while the dialogue runs; it is
  // used for the offer and again for the check.
  const char *offer = config->differencing.c_str();
  return bp_trans_server_guard(log, [&](error_stack_t **) {
    bp_trans_write_text(tr, 2, offer);
    char name[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, name, sizeof name);
    if (strcmp(name, "Bye") == 0) {
      return refuse(tr, log, "The client rejected all available differencing protocols.");
    }
    // The choice stays local until it has been parsed and found in the offer, so a refusal leaves
    // *version as it was. The offer is searched for the parsed version's own name and not for the
    // client's text.
    uint32_t chosen = BP_BNP_VERSION_UNKNOWN;
    if (!bp_bnp_version_parse(name, &chosen)) {
      return refuse(tr, log, "The client selected an unknown differencing protocol.");
    }
    // A protocol the server did not offer would run on machinery it has
    // not agreed to provide.
    if (!bp_trans_list_holds(offer, bp_bnp_version_name(chosen), false)) {
      return refuse(tr, log, "The client selected a differencing protocol not offered to it.");
    }
    *version = chosen;
    BP_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" differencing protocol.", name);
    // Sent only after the checks passed; the refusals above return before any error record is
    // written.
    bp_trans_write_error_stack(tr, nullptr, 0, 1);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return 0;
  });
}
