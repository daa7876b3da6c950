// File kinds from the C runtime's stat modes on Windows, which know
// directories and regular files only (no links, no sockets).
#include <sys/stat.h>

#include "lib_quillon_c/text/ft_kind.h"

ft_k ft_k_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FT_K_DIRECTORY;
    case S_IFREG: return FT_K_FILE;
    default: return FT_K_VOLATILE;
  }
}
