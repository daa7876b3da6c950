// BLOB budget masks (see bp_blob_budget.h).
#include "vuridodid/lib/access/bp_blob_budget.h"

#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

const char *const kOperationNames[BP_BLOB_BUDGET_OPERATION_COUNT] = {
    "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

}  // namespace

rope_t *bp_blob_budget_mask_to_text(uint64_t mask) {
  RS_ASSERT(mask < 8, "Invalid BLOB budget mask.");
  if (mask == 0) return rope_create_str("Disabled");
  rope_t *text = rope_create_str(nullptr);
  for (int n = 0; n < BP_BLOB_BUDGET_OPERATION_COUNT; ++n) {
    if ((mask & (uint64_t{1} << n)) == 0) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_str(text, kOperationNames[n]);
  }
  return text;
}

error_stack_t *bp_blob_budget_parse_mask(const char *text, uint64_t *mask) {
  *mask = 0;
  if (rs_string_equal(text, "Disabled", rs_case_insensitive)) return nullptr;
  uint64_t result = 0;
  for (const char *p = text; *p != 0;) {
    const char *comma = strchr(p, ',');
    std::string piece = comma != nullptr ? std::string(p, comma) : std::string(p);
    p = comma != nullptr ? comma + 1 : p + piece.size();
    if (piece.empty()) continue;
    int n = 0;
    while (n < BP_BLOB_BUDGET_OPERATION_COUNT &&
           !rs_string_equal(piece.c_str(), kOperationNames[n], rs_case_insensitive))
      ++n;
    if (n == BP_BLOB_BUDGET_OPERATION_COUNT)
      return es_new(ES_CODE_SETTING_RANGE,
                    "\"%s\" is not the name of an operation which can be budgeted.", piece.c_str());
    result |= uint64_t{1} << n;
  }
  *mask = result;
  return nullptr;
}

error_stack_t *bp_blob_budget_verify_mask(uint64_t mask) {
  if (mask < 8) return nullptr;
  return es_new(ES_CODE_SETTING_RANGE, "The BLOB budget mask has invalid bits set.");
}
