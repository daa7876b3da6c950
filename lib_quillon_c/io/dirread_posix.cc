// dirread: directory reader over opendir/readdir (POSIX).
#include "lib_quillon_c/io/dirread.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"

error_stack_t *dirread_open(dirread_t *reader, const char *path, uint64_t len) {
  dirread_check(reader, false);
  if (memchr(path, 0, len) != nullptr)
    return es_new(-1, "Directory specification contains a NUL (0) byte.");
  if (len == 0 || path[len - 1] != '/')
    return es_new(-1, "Directory path specification invalid (does not end with a /).");
  std::string dir = len == 1 ? std::string("/.") : std::string(path, len - 1);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return es_from_errno("Error opening directory file.");
  reader->dir = d;
  reader->path = rope_create_bytes(path, len);
  reader->open = 1;
  return nullptr;
}

error_stack_t *dirread_next(dirread_t *reader, rope_t *name, bool *end, bool nofollow,
                            uint8_t *kind) {
  dirread_check(reader, true);
  if (!rope_is_empty(name)) RS_FAIL(" Argument rope is non-empty.");
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(reader->dir);
    if (e == nullptr) {
      if (errno != 0) return es_new(-1, "Error obtaining next filename within directory.");
      *end = true;
      return nullptr;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    rope_append_str(name, e->d_name);
    *end = false;
    std::string full = std::string(rope_str(reader->path), rope_length(reader->path)) + e->d_name;
    struct stat st;
    *kind = dirread_stat(full.c_str(), !nofollow, &st) ? ft_k_of_mode(st.st_mode)
                                                       : uint8_t(FT_K_VOLATILE);
    return nullptr;
  }
}

error_stack_t *dirread_close_dir(dirread_t *reader) {
  dirread_check(reader, true);
  reader->open = 0;
  rope_destroy(reader->path);
  reader->path = nullptr;
  DIR *d = reader->dir;
  reader->dir = nullptr;
  if (closedir(d) != 0) return es_new(-1, "Error closing directory.");
  return nullptr;
}

bool dirread_stat(const char *path, bool follow, struct stat *st) {
  if (st == nullptr) {
    RS_FAIL("Buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    RS_FAIL("File name is NULL.");
    return false;
  }
  return rs_eintr_retry([&] { return follow ? stat(path, st) : lstat(path, st); }) == 0;
}
