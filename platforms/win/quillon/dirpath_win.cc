// dirpath on Windows: roots are a drive letter ("C:\") or a UNC share
// ("\\server\share\"); backslash and slash both separate, and the paths
// built here are written with backslashes.
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/dirpath_platform.h"

#include <ctype.h>
#include <string.h>

char dirpath_platform_separator(void) { return '\\'; }

bool dirpath_platform_is_separator(char c) { return c == '\\' || c == '/'; }

uint64_t dirpath_platform_root_length(const char *path, uint64_t len) {
  if (len >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      dirpath_platform_is_separator(path[2]))
    return 3;
  if (len < 2 || !dirpath_platform_is_separator(path[0]) ||
      !dirpath_platform_is_separator(path[1]))
    return 0;
  // "\\server\share\": two names, neither empty, each ended by a separator.
  uint64_t at = 2;
  for (int part = 0; part < 2; part++) {
    uint64_t start = at;
    while (at < len && !dirpath_platform_is_separator(path[at])) at++;
    if (at == start || at == len) return 0;
    at++;
  }
  return at;
}

const char *dirpath_platform_separator_in(const char *name, uint64_t len, bool directory) {
  if (memchr(name, '\\', len) != nullptr)
    return directory ? "Directory name contains a '\\'." : "Filename contains a '\\'.";
  if (memchr(name, '/', len) != nullptr)
    return directory ? "Directory name contains a '/'." : "Filename contains a '/'.";
  return nullptr;
}

const char *dirpath_validate(const char *path, uint64_t len) {
  if (len == 0) return "Path must be non-empty.";
  if (dirpath_platform_root_length(path, len) == 0) return "Path must start with \"<letter>:\\\".";
  if (!dirpath_platform_is_separator(path[len - 1])) return "Path must end with '\\'.";
  return nullptr;
}
