// bp_bnp_version: the differencing protocols by id and name ("None" 0,
// "BNP3" 3, "BNP4" 4, "Unknown" 0x7FFFFFFF), as SelectDifference exchanges
// them. Pure functions.
#pragma once

#include <cstdint>

enum : uint32_t {
  BP_BNP_VERSION_NONE = 0,
  BP_BNP_VERSION_BNP3 = 3,
  BP_BNP_VERSION_BNP4 = 4,
  BP_BNP_VERSION_UNKNOWN = 0x7FFFFFFFu,
};

// The BNP version record handed from the session to a transfer.
struct bp_bnp_version_t {
  uint32_t protocol;
  uint8_t version2;
  uint8_t filter;
};

bool bp_bnp_version_is_known(uint32_t id);
// Any id but the four is an assertion "Unrecognised BNP version".
const char *bp_bnp_version_name(uint32_t id);
// Case-insensitive; anything else stores 0x7FFFFFFF and gives false.
bool bp_bnp_version_parse(const char *text, uint32_t *id);
