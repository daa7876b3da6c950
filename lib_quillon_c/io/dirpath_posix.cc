// dirpath on POSIX: '/' is the root and the only separator.
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/dirpath_platform.h"

#include <string.h>

// Supplies the POSIX rules for directory paths, where the one-byte root, the name check and the
// path check all rest on '/'.
char dirpath_platform_separator(void) { return '/'; }

bool dirpath_platform_is_separator(char c) { return c == '/'; }

uint64_t dirpath_platform_root_length(const char *path, uint64_t len) {
  return len > 0 && path[0] == '/' ? 1 : 0;
}

const char *dirpath_platform_separator_in(const char *name, uint64_t len, bool directory) {
  if (memchr(name, '/', len) == nullptr) return nullptr;
  return directory ? "Directory name contains a slash (/)." : "Filename contains a slash (/).";
}

const char *dirpath_validate(const char *path, uint64_t len) {
  // The empty case goes first because path[len - 1] needs a byte; "/" alone passes, its one byte
  // being both start and end.
  if (len == 0) return "Path must be non-empty.";
  if (path[0] != '/') return "Path must start with '/'.";
  if (path[len - 1] != '/') return "Path must end with '/'.";
  return nullptr;
}
