// ft_kind: file-kind codes, names and characters.
#include "lib_quillon_c/text/ft_kind.h"

#include "lib_quillon_c/core/rs_assert.h"

namespace {
// Maps file-kind codes to characters and names through two tables indexed by the code itself, so
// both must keep the same order and leave slot 0 unused.
const char kChars[] = {0, 'D', 'F', 'S', 'V', 'K', 'A', 'T'};
const char *const kNames[] = {"",  "directory", "file", "symbolic link", "volatile file",
                              "registry key", "registry value", "socket"};
}  // namespace

// The upper bound must stay equal to the last index of both tables.
bool ft_k_valid(ft_k k) { return k >= 1 && k <= 7; }

ft_k ft_ctk(char c) {
  for (ft_k k = 1; k <= 7; k++)
    if (kChars[k] == c) return k;
  RS_FAIL("ft_ctk: Bad argument.");
  return 0;
}

char ft_ktc(ft_k k) {
  if (!ft_k_valid(k)) {
    RS_FAIL("ft_ktc: Bad argument.");
    return 0;
  }
  return kChars[k];
}

const char *ft_k_name(ft_k k) {
  if (!ft_k_valid(k)) {
    RS_FAIL("Bad argument.");
    return "";
  }
  return kNames[k];
}
