// File kinds from POSIX stat modes.
#include <sys/stat.h>

#include "lib_quillon_c/text/ft_kind.h"

// Keeps only the type bits of a stat mode, so permission bits cannot affect the kind.
ft_k ft_k_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FT_K_DIRECTORY;
    case S_IFREG: return FT_K_FILE;
    case S_IFLNK: return FT_K_SYMLINK;
    case S_IFSOCK: return FT_K_SOCKET;
    default: return FT_K_VOLATILE;
  }
}
