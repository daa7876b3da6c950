// bp_bnp_version: differencing protocol ids and names.
#include "vuridodid/lib/proto/bp_bnp_version.h"

#include <strings.h>

#include "lib_quillon_c/core/rs_assert.h"

// True for BP_BNP_VERSION_UNKNOWN too: it tells that bp_bnp_version_name has a name for the id,
// not that a protocol was chosen.
bool bp_bnp_version_is_known(uint32_t id) {
  return id == BP_BNP_VERSION_NONE || id == BP_BNP_VERSION_BNP3 || id == BP_BNP_VERSION_BNP4 ||
         id == BP_BNP_VERSION_UNKNOWN;
}

const char *bp_bnp_version_name(uint32_t id) {
  switch (id) {
    case BP_BNP_VERSION_NONE: return "None";
    case BP_BNP_VERSION_BNP3: return "BNP3";
    case BP_BNP_VERSION_BNP4: return "BNP4";
    case BP_BNP_VERSION_UNKNOWN: return "Unknown";
    default: RS_FAIL("Unrecognised BNP version"); return "Unknown";
  }
}

bool bp_bnp_version_parse(const char *text, uint32_t *id) {
  // "Unknown" is left out on purpose of the result: that text gives false like any unmatched one,
  // though the id stored is the same.
  static const uint32_t kIds[] = {BP_BNP_VERSION_NONE, BP_BNP_VERSION_BNP3, BP_BNP_VERSION_BNP4};
  for (uint32_t candidate : kIds) {
    if (strcasecmp(text, bp_bnp_version_name(candidate)) == 0) {
      *id = candidate;
      return true;
    }
  }
  *id = BP_BNP_VERSION_UNKNOWN;
  return false;
}
