// Where the data mover's local shadow files live and how they are opened:
// the platform part of the data-mover file layer.  POSIX keeps them under
// DM_SHADOW_DIR ("/tmp/dm/shadow"), Windows under "dm\shadow" in the
// user's temporary folder.
#ifndef ORVIK_LIB_DM_SHADOW_H
#define ORVIK_LIB_DM_SHADOW_H

#include <stddef.h>

#include "lib/file_io.h"

// The shadow path of a remote name: the root, the process id, the name;
// false when it does not fit in len.
bool dm_shadow_path(const char *name, char *path, size_t len);
// The shadow root exists as a directory of this user that nobody else can
// reach (made so where it is ours).
bool dm_shadow_dir_ok(void);
// Opens a shadow file for reading and writing: created new and private, or
// (left by a failed open) reopened when it is a plain file of ours.  Null
// with *rc set on failure (errno EEXIST, EPERM or the open's reason).
file_io_t *dm_open_shadow(const char *path, int *rc);
// One directory of a shadow path (private to this user): true when it
// exists afterwards.
bool dm_shadow_mkdir(const char *dir);
// Removes a shadow file: its name is gone on return.  Where the platform
// can, the file itself is deleted on a thread of its own, since giving a
// big file's pages back costs tens of milliseconds.  0, or FILE_ERR_DELETE
// when there was no such file.
int dm_shadow_discard(const char *path);
// Returns once every file discarded so far is deleted.
void dm_shadow_settle(void);

#endif
