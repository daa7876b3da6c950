// dirread: the system's side of the directory reader over the find calls
// (Windows).  A directory is given with its final separator (a backslash,
// or the slash the shared code writes); entries are kind 1 (directory) or 2.
#include <string.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/dirread_platform.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "platforms/win/quillon/io_win.h"

namespace {

// The search of an open reader, held where the POSIX form keeps its DIR.
struct find_state_t {
  HANDLE find;
  WIN32_FIND_DATAA entry;
  bool first_pending;
};

find_state_t *state_of(dirread_t *reader) { return reinterpret_cast<find_state_t *>(reader->dir); }

}  // namespace

const char *dirread_sys_path_refusal(const char *path, uint64_t len) {
  if (len == 0 || (path[len - 1] != '\\' && path[len - 1] != '/'))
    return "Directory path specification invalid (does not end with a \\).";
  return nullptr;
}

error_stack_t *dirread_sys_open(dirread_t *reader, const char *path, uint64_t len) {
  std::string pattern = std::string(path, len) + "*";
  find_state_t *s = static_cast<find_state_t *>(mem_alloc(sizeof(find_state_t)));
  s->find = FindFirstFileA(pattern.c_str(), &s->entry);
  if (s->find == INVALID_HANDLE_VALUE) {
    mem_free(s);
    return es_from_errno("Error opening directory file (or empty device).");
  }
  s->first_pending = true;
  reader->dir = reinterpret_cast<DIR *>(s);
  return nullptr;
}

error_stack_t *dirread_sys_next(dirread_t *reader, const char **name, bool *end) {
  find_state_t *s = state_of(reader);
  if (s->first_pending) {
    s->first_pending = false;
  } else if (!FindNextFileA(s->find, &s->entry)) {
    if (GetLastError() == ERROR_NO_MORE_FILES) {
      *end = true;
      return nullptr;
    }
    return es_from_errno("Error obtaining next filename within directory.");
  }
  *name = s->entry.cFileName;
  *end = false;
  return nullptr;
}

uint8_t dirread_sys_kind(dirread_t *reader, const char *, bool) {
  return (state_of(reader)->entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
             ? uint8_t(FT_K_DIRECTORY)
             : uint8_t(FT_K_FILE);
}

bool dirread_sys_close(DIR *dir) {
  find_state_t *s = reinterpret_cast<find_state_t *>(dir);
  BOOL ok = FindClose(s->find);
  mem_free(s);
  return ok != 0;
}

// Links are not told apart on Windows: follow or not, the same status.
bool dirread_sys_stat(const char *path, bool, struct stat *st) {
  // The runtime library refuses a directory named with its final separator.
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (stat(p.c_str(), st) == 0) return true;
  win_last_from_errno();
  return false;
}
