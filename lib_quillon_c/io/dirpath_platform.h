// dirpath_platform: what the shared directory paths ask of the platform
// half (dirpath_posix.cc, and the Windows form).  Internal to the path
// modules.
#ifndef ORVIK_LIB_QUILLON_C_DIRPATH_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_DIRPATH_PLATFORM_H

#include <stdint.h>

// What is written after each name.
char dirpath_platform_separator(void);
bool dirpath_platform_is_separator(char c);
// Length of the root that starts path ("/", "C:\", "\\server\share\"),
// 0 when it has none.
uint64_t dirpath_platform_root_length(const char *path, uint64_t len);
// A root of the platform's, or a leading separator (the current drive's
// root on Windows).
inline bool dirpath_platform_is_absolute(const char *path, uint64_t len) {
  return (len > 0 && dirpath_platform_is_separator(path[0])) ||
         dirpath_platform_root_length(path, len) > 0;
}
// Why a name holds a separator (the directory or the file texts), or null.
const char *dirpath_platform_separator_in(const char *name, uint64_t len, bool directory);

#endif
