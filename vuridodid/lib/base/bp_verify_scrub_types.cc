// Verify scrub types (see bp_verify_scrub_types.h).
#include "vuridodid/lib/base/bp_verify_scrub_types.h"

#include <cctype>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_work_queue.h"

namespace {

// Converts a mask of scrub types to text and back and validates masks. A name's index in this
// table is its bit number, and both the text function and the parser go through the table, so its
// order must agree with the mask bits. A separate check turns down unknown verify actions and
// passes the online reference-count verify to the work queue's admission.
const char *const kNames[BP_VERIFY_SCRUB_TYPE_COUNT] = {"ClustersFast", "BLOBsFast"};

// The cast matters for bytes above 127, which may be negative as char and are then undefined input
// to isspace.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool bp_verify_scrub_mask_valid(uint64_t mask) { return mask < 4; }

rope_t *bp_verify_scrub_types_text(uint64_t mask) {
  if (!bp_verify_scrub_mask_valid(mask)) return rope_create_str("Invalid verify scrub type mask.");
  if (mask == 0) return rope_create_str("None");
  rope_t *text = rope_create_str(nullptr);
  for (unsigned bit = 0; bit < BP_VERIFY_SCRUB_TYPE_COUNT; ++bit) {
    if ((mask & (uint64_t{1} << bit)) == 0) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_str(text, kNames[bit]);
  }
  return text;
}

error_stack_t *bp_verify_scrub_types_parse(const char *text, uint64_t *mask) {
  *mask = 0;
  if (rs_string_equal(text, "None", rs_case_insensitive)) return nullptr;
  if (*text == 0) return es_new(ES_CODE_SETTING_RANGE, "Empty verify scrub type.");
  // Gathered apart from *mask, which therefore stays 0 when a later name is bad.
  uint64_t result = 0;
  const char *p = text;
  for (;;) {
    while (is_space(*p)) ++p;
    const char *start = p;
    while (*p != 0 && *p != ',' && !is_space(*p)) ++p;
    // Catches a comma or the end of the text where a name should be, as in
    // "ClustersFast,,BLOBsFast".
    if (p == start) return es_new(ES_CODE_SETTING_RANGE, "Missing verify scrub type in \"%s\".", text);
    std::string item(start, p);
    unsigned bit = 0;
    while (bit < BP_VERIFY_SCRUB_TYPE_COUNT &&
           !rs_string_equal(item.c_str(), kNames[bit], rs_case_insensitive))
      ++bit;
    if (bit == BP_VERIFY_SCRUB_TYPE_COUNT)
      return es_new(ES_CODE_SETTING_RANGE, "\"%s\" is not the name of a verify scrub type.",
                    item.c_str());
    // Order and repeats do not matter: "blobsfast,ClustersFast" gives 2 | 1 = 3.
    result |= uint64_t{1} << bit;
    while (is_space(*p)) ++p;
    if (*p == 0) break;
    ++p;  // the ","
    if (*p == 0)
      return es_new(ES_CODE_SETTING_RANGE, "Missing verify scrub type after ',' in \"%s\".", text);
  }
  *mask = result;
  return nullptr;
}

error_stack_t *bp_verify_scrub_types_verify(uint64_t mask) {
  if (bp_verify_scrub_mask_valid(mask)) return nullptr;
  return es_new(ES_CODE_SETTING_RANGE, "The verify scrub type is invalid.");
}

error_stack_t *bp_verify_actions_check(uint32_t actions) {
  if (actions >= 0x8000u) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown verify actions 0x%X.", actions);
  if ((actions & BP_VERIFY_ACTION_REFERENCES_ONLINE) != 0) return bp_work_queue_admit(BP_WORK_TYPE_RCVOL);
  return nullptr;
}
