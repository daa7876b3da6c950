// file_beneath: the lexical rule, shared by every platform.
#include "lib_quillon_c/io/file_beneath.h"

#include <string.h>

// Compares text only, without touching the file system, so links on disk have no say in the
// answer.
bool file_path_beneath(const char *root, const char *path) {
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') n--;
  if (n == 0 || strncmp(path, root, n) != 0) return false;
  // Root "/srv/a" matches the first 6 bytes of "/srv/ab" too, but the next byte is 'b', so it is
  // refused.
  const char *rest = path + n;
  if (n == 1 && root[0] == '/') rest = path + 1;  // the root directory
  else if (*rest++ != '/') return false;
  if (*rest == 0) return false;
  for (const char *c = rest;;) {
    const char *end = strchr(c, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - c) : strlen(c);
    if (length == 0 || (length == 1 && c[0] == '.') || (length == 2 && c[0] == '.' && c[1] == '.'))
      return false;
    if (end == nullptr) return true;
    c = end + 1;
  }
}
