// platform: platform codes and names (see platform.h).
#include "lib_quillon_c/core/platform.h"

#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Translates between platform codes and names through one array indexed by code - 1, so code 10
// reads kNames[9], "Linux". The order is the numbering: inserting a name would renumber those
// behind it.
const char *const kNames[PL_COUNT] = {
    "OpenVMS VAX", "OpenVMS Alpha", "Solaris", "Tru64 Unix", "HP-UX",  "Ultrix",
    "IRIX",        "Win32",         "BSD/OS",  "Linux",      "AIX",    "FreeBSD",
    "NetBSD",      "OpenBSD",       "Non-Stop Kernel",       "Darwin"};

}  // namespace

const char *pl_str(int code) {
  if (code < 1 || code > PL_COUNT) {
    RS_FAIL("pl_str: Argument.");
    // Reached when the assertion handler returns; callers then get an empty text, not null.
    return "";
  }
  return kNames[code - 1];
}

int pl_from_name(const char *name) {
  if (strcmp(name, "*") == 0) return PL_ANY;
  for (int code = 1; code <= PL_COUNT; ++code) {
    if (strcmp(name, kNames[code - 1]) == 0) return code;
  }
  return PL_UNKNOWN;
}
