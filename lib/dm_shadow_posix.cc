// POSIX shadow files: "/tmp/dm/shadow/<pid><name>", private to this user
// and never reached through a link.
#include "lib/dm_shadow.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/dm.h"
#include "lib/lib_util.h"
#include "lib/stdmsg.h"

// "/tmp/dm/shadow/<pid><name>"; false when it does not fit.
bool dm_shadow_path(const char *name, char *path, size_t len) {
  int n = snprintf(path, len, "%s/%lu%s", DM_SHADOW_DIR, (unsigned long)getpid(), name);
  return n > 0 && (size_t)n < len;
}

// "/tmp/dm" and "/tmp/dm/shadow" exist as real directories of ours with no
// access for others (made so when we own them).
bool dm_shadow_dir_ok(void) {
  static const char *const dirs[] = {"/tmp/dm", DM_SHADOW_DIR};
  for (const char *d : dirs) {
    if (mkdir(d, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      SM_ERROR("%s: %s is not a private directory of this user\n", "dm_open", d);
      return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(d, 0700) != 0) return false;
  }
  return true;
}

// Opens the shadow file: created new and private, or (left by a failed open)
// reopened when it is a regular file of ours; never through a link.
file_io_t *dm_open_shadow(const char *path, int *rc) {
  file_io_t *f = file_io_open(path, 0, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, rc);
  if (f == nullptr && errno == EEXIST) f = file_io_open(path, 0, O_RDWR | O_NOFOLLOW, rc);
  if (f == nullptr) return nullptr;
  if (!S_ISREG(f->st.st_mode) || f->st.st_uid != geteuid() || f->st.st_nlink != 1 ||
      fchmod(f->fd, 0600) != 0) {
    file_io_close(f);
    *rc = FILE_ERR_OPEN;
    errno = EPERM;
    return nullptr;
  }
  f->st.st_mode = (f->st.st_mode & ~07777) | 0600;
  return f;
}

void dm_rmdir_shadow(const char *path) {
  char p[DM_NAME_SZ];
  bounded_strcpy(p, path, sizeof p);
  const size_t root = strlen(DM_SHADOW_DIR);
  for (;;) {
    char *slash = strrchr(p, '/');
    if (slash == nullptr) return;
    *slash = '\0';
    if (strlen(p) <= root || strncmp(p, DM_SHADOW_DIR, root) != 0) return;
    if (rmdir(p) != 0) return;
  }
}

bool dm_shadow_mkdir(const char *dir) { return mkdir(dir, 0700) == 0 || errno == EEXIST; }
