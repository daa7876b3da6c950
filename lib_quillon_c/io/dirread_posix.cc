// dirread: the system's side of the directory reader over opendir/readdir
// (POSIX).
#include <errno.h>
#include <string.h>

#include <string>

#include "lib_quillon_c/io/dirread_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"

// Runs the directory search over opendir, readdir and closedir for the shared reader. The path's
// final '/' is demanded here, dropped for opendir, and relied on again when a name is joined to
// the path for its stat.
const char *dirread_sys_path_refusal(const char *path, uint64_t len) {
  if (len == 0 || path[len - 1] != '/')
    return "Directory path specification invalid (does not end with a /).";
  return nullptr;
}

error_stack_t *dirread_sys_open(dirread_t *reader, const char *path, uint64_t len) {
  // "/tmp/" opens as "/tmp"; "/" would become an empty string that way, so it opens as "/.".
  std::string dir = len == 1 ? std::string("/.") : std::string(path, len - 1);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return es_from_errno("Error opening directory file.");
  reader->dir = d;
  return nullptr;
}

error_stack_t *dirread_sys_next(dirread_t *reader, const char **name, bool *end) {
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  struct dirent *e = readdir(reader->dir);
  if (e == nullptr) {
    if (errno != 0) return es_new(-1, "Error obtaining next filename within directory.");
    *end = true;
    return nullptr;
  }
  *name = e->d_name;
  *end = false;
  return nullptr;
}

uint8_t dirread_sys_kind(dirread_t *reader, const char *name, bool nofollow) {
  std::string full = std::string(rope_str(reader->path), rope_length(reader->path)) + name;
  struct stat st;
  // A failed stat, as when the entry has vanished since it was read, gives a kind rather than an
  // error, so the walk goes on.
  return dirread_stat(full.c_str(), !nofollow, &st) ? ft_k_of_mode(st.st_mode)
                                                    : uint8_t(FT_K_VOLATILE);
}

bool dirread_sys_close(DIR *dir) { return closedir(dir) == 0; }

bool dirread_sys_stat(const char *path, bool follow, struct stat *st) {
  return rs_eintr_retry([&] { return follow ? stat(path, st) : lstat(path, st); }) == 0;
}
