// PID files guard a single running instance: an advisory lock on the whole
// file (released by the system when the holder dies) and the holder's
// process id as decimal text in the file's first 50 bytes (NUL-padded, no
// newline; none when the file system had no room for it, and a holder
// without one is reported with id 0). The holder keeps the open, locked
// file until pid_file_release.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"

struct log_t;

enum {
  PID_FILE_STALE = 0,  // locked elsewhere, but its process is gone
  PID_FILE_HELD = 1,   // locked by another live process (its id is returned)
  PID_FILE_OURS = 2,   // we hold the lock and wrote our id
  PID_FILE_ERROR = 3,  // with an error stack
  PID_FILE_RECORD = 50,
};

error_stack_t *pid_file_lock(const char *path, log_t *log, int *state, uint32_t *pid, file_t **file);
// As pid_file_lock, but into an empty file the id is not written yet:
// pid_file_record writes it, once the holder has used the room it needed
// first (a record already there is overwritten at once: that takes none).
error_stack_t *pid_file_lock_unrecorded(const char *path, log_t *log, int *state, uint32_t *pid, file_t **file);
// Writes the holder's id into its locked file; no room for it is no error
// (the lock stays, without the id).
error_stack_t *pid_file_record(file_t *file, log_t *log);
// Unlocks and closes; with delete_file and no error, deletes the file.
error_stack_t *pid_file_release(file_t *file, log_t *log, bool delete_file);
error_stack_t *pid_file_close(file_t *file, log_t *log);   // release without deleting
error_stack_t *pid_file_unlock(file_t *file, log_t *log);  // release with deleting
