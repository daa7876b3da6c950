// bp_bnp_helpers: protocol errors, transfer observations, the partitioner.
#include "vuridodid/lib/proto/bp_bnp_helpers.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace {

// The order is that of the BP_BNP_OBSERVE_ values, since name_of uses the value as the index. A
// new entry must also raise the limit 5 in name_of and in the loop of bp_bnp_observe_remove_all.
const char *const kNames[] = {"BLOB Tag",          "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)",
                              "Actual Tx (bytes)", "Actual Rx (bytes)",      "BNP version"};
// Has no index of its own, so bp_bnp_observe_remove_all takes it off in a separate step.
const char kStartTime[] = "Start Time";

const char *name_of(uint32_t index) {
  RS_ASSERT(index <= 5, "Invalid observation.");
  return kNames[index];
}

}  // namespace

// The reference goes in as a %s argument, so a percent sign within it is printed as it stands.
error_stack_t *bp_bnp_protocol_error(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.",
                            reference != nullptr ? reference : "6C1F8A98");
  es_add(e, "Error detected in the BNP protocol.");
  return e;
}

error_stack_t *bp_bnp_observe_set(observe_t *observe, const char *value, uint32_t index) {
  // Looked up before the null test, so a wrong index asserts even when nobody observes.
  const char *name = name_of(index);
  if (observe != nullptr) rs_observe_value(observe, name, value, 0);
  return nullptr;
}

error_stack_t *bp_bnp_observe_remove_one(observe_t *observe, uint32_t index) {
  const char *name = name_of(index);
  return observe != nullptr ? rs_observe_remove(observe, name, 0) : nullptr;
}

error_stack_t *bp_bnp_observe_remove_all(observe_t *observe) {
  if (observe == nullptr) return nullptr;
  error_stack_t *first = nullptr;
  // A failed removal does not stop the others. The first error is kept for the caller to free, and
  // later ones are freed here.
  for (uint32_t i = 0; i <= 5; i++) {
    error_stack_t *e = bp_bnp_observe_remove_one(observe, i);
    if (first == nullptr) first = e; else es_free(e);
  }
  error_stack_t *e = rs_observe_remove(observe, kStartTime, 0);
  if (first == nullptr) first = e; else es_free(e);
  return first;
}

void bp_bnp_observe_tag(observe_t *observe, const uint8_t *tag, uint64_t width) {
  if (observe == nullptr) return;
  // Holds two digits for each of 32 bytes and the closing zero, 65 characters. The text set here
  // stays when there is no tag.
  char text[2 * 32 + 1] = "Unavailable";
  if (tag != nullptr) {
    static const char digits[] = "0123456789abcdef";
    // A wider tag is cut to its first 32 bytes to stay within text; 20 bytes give 40 digits and
    // the zero at text[40].
    uint64_t n = width > 32 ? 32 : width;
    for (uint64_t i = 0; i < n; i++) {
      text[2 * i] = digits[tag[i] >> 4];
      text[2 * i + 1] = digits[tag[i] & 15];
    }
    text[2 * n] = 0;
  }
  rs_observe_value(observe, kNames[BP_BNP_OBSERVE_TAG], text, 0);
}

void bp_bnp_observe_start_time(observe_t *observe) {
  if (observe == nullptr) return;
  char text[40] = {0};
  datetime_format_full(datetime_now_packed(), text);
  rs_observe_value(observe, kStartTime, text, 0);
}

blocklet_parser_t *bp_bnp_create_blocklet_parser(const bp_settings_t *settings) {
  uint32_t id = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER));
  blocklet_parser_function_t function = blocklet_parser_lookup(id);
  // Tested before the parser is made, so an unknown id leaves nothing to free.
  if (function == nullptr) return nullptr;
  blocklet_parser_t *parser = blocklet_parser_new(function);
  // The fixed partitioner, id 0, cuts by the mean alone, so the two limits are left out for it.
  if (id != 0) {
    blocklet_parser_set_min(parser, static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH)));
    blocklet_parser_set_max(parser, static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)));
  }
  blocklet_parser_set_mean(parser, static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH)));
  return parser;
}

error_stack_t *bp_bnp_store_parsed_blocklet(bp_handle_store_parsed_t *parsed,
                                            const bp_parsed_blocklet_t *blocklet, uint32_t presence,
                                            bool *kept, log_t *log) {
  return bp_handle_store_parsed_store_hash(parsed, log, blocklet, presence, kept);
}
