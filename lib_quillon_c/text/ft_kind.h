// ft_kind: the one-byte file-kind codes (ft_k) used wherever files are
// created, renamed, deleted or listed by kind, with their names and
// characters.  Kinds from a stat mode: directory 1, regular file 2, symbolic
// link 3, socket 7, anything else 4.  Unknown arguments are assertions.
#ifndef ORVIK_LIB_QUILLON_C_FT_KIND_H
#define ORVIK_LIB_QUILLON_C_FT_KIND_H

#include <stdint.h>
#include <sys/types.h>

typedef uint8_t ft_k;

enum : uint8_t {
  FT_K_DIRECTORY = 1,
  FT_K_FILE = 2,
  FT_K_SYMLINK = 3,
  FT_K_VOLATILE = 4,
  FT_K_REGISTRY_KEY = 5,
  FT_K_REGISTRY_VALUE = 6,
  FT_K_SOCKET = 7,
};

bool ft_k_valid(ft_k k);
ft_k ft_ctk(char c);          // 'D' -> 1 ...; unknown: assertion, 0
char ft_ktc(ft_k k);          // 1 -> 'D' ...; unknown: assertion, 0
const char *ft_k_name(ft_k k);  // "directory" ...; unknown: assertion, ""
ft_k ft_k_of_mode(mode_t mode);

#endif
