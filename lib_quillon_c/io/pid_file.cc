// PID files over the file object's advisory lock and the error-stack wrappers.
#include "lib_quillon_c/io/pid_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// Takes a lock file, records or reads the process id in it, and gives it up again. Both lock calls
// run through lock_file, which opens the file, tries the lock, and then either writes our id or
// reads the holder's. Only with PID_FILE_OURS does the open file pass to the caller, who hands it
// back through pid_file_release or one of its two short forms. Errors travel as error stacks, and
// most levels add a line of context.
const uint32_t kOpenFlags = FILE_RDWR | FILE_CREATE | FILE_TEXT;  // 73

// Rewinds and writes the whole fixed-size record, so a shorter id leaves no digits of an older
// one: 812 over 40417 becomes "812" followed by NULs.
error_stack_t *write_own_pid(file_t *file, log_t *log) {
  char record[PID_FILE_RECORD] = {};
  snprintf(record, sizeof record, "%d", static_cast<int>(getpid()));
  error_stack_t *e = rs_wrap_file_seek(nullptr, log, nullptr, file, 0, SEEK_SET);
  int64_t written = 0;
  if (e == nullptr) e = rs_wrap_file_write(nullptr, log, nullptr, file, record, sizeof record, &written);
  if (e == nullptr) e = rs_wrap_file_flush(nullptr, log, nullptr, file);
  if (e != nullptr) es_add(e, "Error writing PID to PID file.");
  // The lock is the guard, the id only tells who holds it: on a full
  // file system the lock is kept without it.
  if (e != nullptr && es_get_code(e) == ES_CODE_ENOSPC) {
    // The warning is the only trace of the error: the stack is freed next and the caller sees
    // success.
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, e);
    es_free(e);
    e = nullptr;
  }
  return e;
}

// Leaves *pid alone when the record is empty; lock_file has set it to 0 before, so 0 comes to mean
// a holder without an id.
error_stack_t *read_holder(file_t *file, log_t *log, uint32_t *pid) {
  // One byte more than is read, so the terminator fits after a full record: with got = 50 it goes
  // to record[50].
  char record[PID_FILE_RECORD + 1] = {};
  uint64_t got = 0;
  error_stack_t *e = rs_wrap_file_seek(nullptr, log, nullptr, file, 0, SEEK_SET);
  if (e == nullptr) e = rs_wrap_file_read(nullptr, log, nullptr, file, record, PID_FILE_RECORD, &got);
  if (e != nullptr) {
    es_add(e, "Error reading PID from PID file.");
    return e;
  }
  record[got < uint64_t(PID_FILE_RECORD) ? got : uint64_t(PID_FILE_RECORD)] = 0;
  char *newline = strchr(record, '\n');
  if (newline != nullptr) *newline = '\0';
  if (record[0] == '\0') return nullptr;  // a holder that had no room to record its id
  const char *reason = rs_string_to_u32(record, pid);
  if (reason == nullptr) return nullptr;
  e = es_new(ES_CODE_GENERIC, "%s", reason);
  es_add(e, "Error reading from file \"%s\".", file_get_name(file));
  es_add(e, "Error parsing PID from PID file.");
  return e;
}

error_stack_t *lock_file(const char *path, log_t *log, bool record, int *state, uint32_t *pid, file_t **file) {
  *state = PID_FILE_ERROR;
  *pid = 0;
  *file = nullptr;
  file_t *f = nullptr;
  error_stack_t *e = rs_wrap_file_open(nullptr, log, nullptr, &f, path, kOpenFlags);
  if (e != nullptr) {
    es_add(e, "Error opening PID file.");
    return e;
  }
  // 2 means undecided. If the lock call reports no error but leaves it at 2, that is turned into
  // an error below; 0 means the lock is ours, any other value that someone else has it.
  int lock_state = 2;
  bool locked = false;
  e = rs_wrap_file_lock(nullptr, log, nullptr, f, &lock_state);
  if (e == nullptr && lock_state == 2) e = es_new(ES_CODE_GENERIC, "Error locking file \"%s\".", path);
  if (e != nullptr) {
    es_add(e, "Error locking PID file.");
  } else if (lock_state == 0) {
    locked = true;
    // Over a record already there (a holder that stopped) the id takes no
    // new room, and a stale id would name the wrong process.
    uint64_t length = 0;
    // A failed length query leaves length at 0, so the file counts as empty and the id waits for
    // pid_file_record.
    if (!record) es_free(file_length(f, &length));
    if (record || length > 0) e = write_own_pid(f, log);
    if (e == nullptr) {
      *state = PID_FILE_OURS;
      *pid = static_cast<uint32_t>(getpid());
      *file = f;
      return nullptr;
    }
  } else {
    // With id 812 the result is held or stale depending on whether process 812 lives; id 0 cannot
    // be looked up and counts as held.
    e = read_holder(f, log, pid);
    if (e == nullptr)
      *state = *pid == 0 || ms_process_alive(static_cast<pid_t>(*pid)) ? PID_FILE_HELD : PID_FILE_STALE;
  }
  // Every state but ours gives the file back; errors of that are dropped.
  if (locked) es_free(rs_wrap_file_unlock(nullptr, log, nullptr, f));
  es_free(rs_wrap_file_close(nullptr, log, nullptr, f));
  if (*state == PID_FILE_ERROR && e == nullptr) {
    RS_FAIL("pid_file_lock: Inconsistent error status returned.");
    e = es_new(ES_CODE_GENERIC, "pid_file_lock: Inconsistent error status returned.");
  }
  return e;
}

}  // namespace

error_stack_t *pid_file_lock(const char *path, log_t *log, int *state, uint32_t *pid, file_t **file) {
  return lock_file(path, log, true, state, pid, file);
}

error_stack_t *pid_file_lock_unrecorded(const char *path, log_t *log, int *state, uint32_t *pid, file_t **file) {
  return lock_file(path, log, false, state, pid, file);
}

error_stack_t *pid_file_record(file_t *file, log_t *log) { return write_own_pid(file, log); }

error_stack_t *pid_file_release(file_t *file, log_t *log, bool delete_file) {
  // The name is copied before the close, because the unlink below still needs it afterwards.
  std::string name = file_get_name(file);
  error_stack_t *unlocked = rs_wrap_file_unlock(nullptr, log, nullptr, file);
  if (unlocked != nullptr) es_add(unlocked, "Error unlocking PID file.");
  // The close runs even after a failed unlock, and es_merge joins the two results, so the file is
  // deleted only when both steps worked.
  error_stack_t *closed = rs_wrap_file_close(nullptr, log, nullptr, file);
  if (closed != nullptr) es_add(closed, "Error closing PID file.");
  error_stack_t *e = es_merge(unlocked, closed);
  if (e == nullptr && delete_file && file_syscalls()->unlink(name.c_str()) != 0)
    e = es_from_errno("Error deleting file \"%s\".", name.c_str());
  return e;
}

error_stack_t *pid_file_close(file_t *file, log_t *log) { return pid_file_release(file, log, false); }
error_stack_t *pid_file_unlock(file_t *file, log_t *log) { return pid_file_release(file, log, true); }
