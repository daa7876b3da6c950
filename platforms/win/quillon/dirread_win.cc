// dirread: directory reader over the system's find calls (Windows).  A
// directory is given with its final separator (a backslash, or the slash
// the shared code writes); entries are kind 1 (directory) or 2.
#include "lib_quillon_c/io/dirread.h"

#include <string.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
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

error_stack_t *dirread_open(dirread_t *reader, const char *path, uint64_t len) {
  dirread_check(reader, false);
  if (memchr(path, 0, len) != nullptr)
    return es_new(-1, "Directory specification contains a NUL (0) byte.");
  if (len == 0 || (path[len - 1] != '\\' && path[len - 1] != '/'))
    return es_new(-1, "Directory path specification invalid (does not end with a \\).");
  std::string pattern = std::string(path, len) + "*";
  find_state_t *s = static_cast<find_state_t *>(mem_alloc(sizeof(find_state_t)));
  s->find = FindFirstFileA(pattern.c_str(), &s->entry);
  if (s->find == INVALID_HANDLE_VALUE) {
    mem_free(s);
    return es_from_errno("Error opening directory file (or empty device).");
  }
  s->first_pending = true;
  reader->dir = reinterpret_cast<DIR *>(s);
  reader->path = rope_create_bytes(path, len);
  reader->open = 1;
  return nullptr;
}

error_stack_t *dirread_next(dirread_t *reader, rope_t *name, bool *end, bool nofollow,
                            uint8_t *kind) {
  dirread_check(reader, true);
  if (!rope_is_empty(name)) RS_FAIL(" Argument rope is non-empty.");
  find_state_t *s = state_of(reader);
  for (;;) {
    if (s->first_pending) {
      s->first_pending = false;
    } else if (!FindNextFileA(s->find, &s->entry)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) {
        *end = true;
        return nullptr;
      }
      return es_from_errno("Error obtaining next filename within directory.");
    }
    const char *n = s->entry.cFileName;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    rope_append_str(name, n);
    *end = false;
    *kind = (s->entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? uint8_t(FT_K_DIRECTORY)
                                                                    : uint8_t(FT_K_FILE);
    return nullptr;
  }
}

error_stack_t *dirread_close_dir(dirread_t *reader) {
  dirread_check(reader, true);
  find_state_t *s = state_of(reader);
  reader->open = 0;
  rope_destroy(reader->path);
  reader->path = nullptr;
  reader->dir = nullptr;
  BOOL ok = FindClose(s->find);
  mem_free(s);
  if (!ok) return es_new(-1, "Error closing directory.");
  return nullptr;
}

// Links are not told apart on Windows: follow or not, the same status.
bool dirread_stat(const char *path, bool follow, struct stat *st) {
  if (st == nullptr) {
    RS_FAIL("Buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    RS_FAIL("File name is NULL.");
    return false;
  }
  // The runtime library refuses a directory named with its final separator.
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (stat(p.c_str(), st) == 0) return true;
  win_last_from_errno();
  return false;
}
