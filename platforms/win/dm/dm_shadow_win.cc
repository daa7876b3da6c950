// Windows shadow files: "<temp>\dm\shadow\<pid><name>" in the user's
// temporary folder, which only that user can reach.
#include "lib/dm_shadow.h"

#include <winsock2.h>
#include <windows.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lib/dm.h"
#include "lib/lib_util.h"
#include "lib/stdmsg.h"
#include "platforms/win/dm/file_io_win.h"

namespace {

// Keeps each process's shadow files apart by putting its id in front of the name. dm_shadow_dir_ok
// makes the root, dm_open_shadow creates or reopens a file, and dm_rmdir_shadow clears away
// directories left empty. Paths are turned to backslashes because that last step compares them
// with the root byte by byte.
void to_backslashes(char *p) {
  for (; *p != '\0'; p++)
    if (*p == '/') *p = '\\';
}

// "<temp>\dm", then the root "<temp>\dm\shadow".
const std::string &shadow_parent() {
  static const std::string dir = [] {
    char tmp[MAX_PATH + 1];
    // A result as large as the buffer means that the path did not fit, so the current directory is
    // used.
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    std::string d = n > 0 && n < sizeof tmp ? std::string(tmp, n) : std::string(".\\");
    if (d.back() != '\\') d += '\\';
    return d + "dm";
  }();
  return dir;
}

const std::string &shadow_root() {
  static const std::string root = shadow_parent() + "\\shadow";
  return root;
}

bool is_dir(const char *p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory exists there when this returns true.
bool make_dir(const char *p) { return _mkdir(p) == 0 || is_dir(p); }

}  // namespace

bool dm_shadow_path(const char *name, char *path, size_t len) {
  // No separator follows the id, so the name must bring its own: "/a/b" in process 1234 ends as
  // "1234\a\b".
  int n = snprintf(path, len, "%s\\%lu%s", shadow_root().c_str(), (unsigned long)_getpid(), name);
  if (n <= 0 || (size_t)n >= len) return false;
  to_backslashes(path);
  return true;
}

bool dm_shadow_dir_ok(void) {
  // Parent first, as _mkdir makes one level at a time.
  for (const std::string *d : {&shadow_parent(), &shadow_root()}) {
    if (!make_dir(d->c_str())) {
      SM_ERROR("%s: %s is not a directory\n", "dm_open", d->c_str());
      return false;
    }
  }
  return true;
}

file_io_t *dm_open_shadow(const char *path, int *rc) {
  file_io_t *f = file_io_open(path, 0, _O_RDWR | _O_CREAT | _O_EXCL, rc);
  // An existing file is reopened without truncation.
  if (f == nullptr && errno == EEXIST) f = file_io_open(path, 0, _O_RDWR, rc);
  return f;
}

void dm_rmdir_shadow(const char *path) {
  char p[DM_NAME_SZ];
  bounded_strcpy(p, path, sizeof p);
  to_backslashes(p);
  const std::string &root = shadow_root();
  for (;;) {
    file_io_dirname(p);
    // The root itself is never removed, and _rmdir ends the climb at the first directory that is
    // not empty.
    if (strlen(p) <= root.size() || strncmp(p, root.c_str(), root.size()) != 0) return;
    if (_rmdir(p) != 0) return;
  }
}

bool dm_shadow_mkdir(const char *dir) {
  if (dir[0] != '\0' && dir[1] == ':' && dir[2] == '\0') return true;  // a drive
  return make_dir(dir);
}

int dm_shadow_discard(const char *path) { return file_io_delete(path); }

void dm_shadow_settle(void) {}
