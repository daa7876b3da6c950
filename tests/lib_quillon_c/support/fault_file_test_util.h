// Fault-injecting file layer for tests: replaces the file layer's system
// call table (lib_quillon_c/io/file.h) so that a scenario's N-th write,
// sync, rename or unlink fails (EIO, ENOSPC), stops the process there
// (before the call takes effect), or loses power there: every file's writes
// since its last sync are dropped (at a rename the process only stops) and,
// at a write, a prefix of that write lands (a torn write).  Directory
// entries are modelled only under a plan's durable_root: what a directory
// gained, and the files it lost to an unlink; renames and removed
// directories otherwise stay done.  Reads of a bad patch can fail.
//
// Scenarios that stop run in a forked child (fault_run_child), so the
// parent examines what reached the files.  Counting runs (FAULT_COUNT) tell
// how many writes, syncs, renames and unlinks a scenario makes, for tables
// over every N.
//
// Threads: the scenario may do its I/O on many threads.  Each target has one
// count across all of them, so the N-th call is the N-th to reach the layer,
// on whichever thread, and the fault hits that call alone.  In power-loss
// mode the layer's calls (reads too) run one at a time, so nothing lands after the power
// goes; in stop mode other threads' calls already under way may land, as in
// a real crash.  Install and remove the layer while no other thread does
// file I/O (file_set_syscalls is not locked).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

enum fault_mode { FAULT_COUNT, FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS };
enum fault_target { FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME, FAULT_AT_UNLINK };

struct fault_plan {
  fault_mode mode = FAULT_COUNT;
  fault_target target = FAULT_AT_WRITE;
  uint64_t n = 0;     // 1-based index of the write, sync, rename or unlink that faults
  int error = EIO;    // FAULT_FAIL: errno of the failed call
  // FAULT_POWER_LOSS at a write: how many of its bytes land (bytes / 2 when
  // negative).
  int64_t torn_bytes = -1;
  // In every mode: a positioned read that touches these bytes of this file
  // (as it is when the layer is installed) fails with EIO, an unreadable
  // patch of disk.  Length 0: none.
  std::string bad_file;
  uint64_t bad_offset = 0;
  uint64_t bad_length = 0;
  // FAULT_POWER_LOSS: every directory in this tree keeps only the names it
  // had at its last sync (or at the install; a directory made since had
  // none): a file or directory created or renamed in after that is gone.
  // A name that stays keeps its file (a rename over it is not undone). A
  // file unlinked since its directory's last sync is back, with the bytes
  // it had at its own last sync (in a directory that still exists).
  // Empty: directory entries are not modelled.
  std::string durable_root;
};

struct fault_counts {
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t renames = 0;
  uint64_t unlinks = 0;
};

// Exit status of a child that stopped (or lost power) at the fault.
enum { FAULT_CHILD_STOPPED = 77, FAULT_CHILD_FINISHED = 0 };

// Installs the faulting table for its lifetime (in this process).
class fault_files {
 public:
  explicit fault_files(const fault_plan &plan);
  ~fault_files();
  fault_counts counts() const;
  bool fired() const;  // the planned fault happened (fail mode)
  fault_files(const fault_files &) = delete;
  fault_files &operator=(const fault_files &) = delete;
};

// Runs the scenario in a forked child under the plan.  Returns the child's
// exit status (FAULT_CHILD_FINISHED, FAULT_CHILD_STOPPED or the scenario's
// own), or -signal when it died of a signal (an assertion aborts).
int fault_run_child(const fault_plan &plan, const std::function<int()> &scenario);

// The writes, syncs, renames and unlinks the scenario makes, counted in a
// forked child.
fault_counts fault_count(const std::function<int()> &scenario);

// Text naming a plan, for failure messages.
std::string fault_plan_text(const fault_plan &plan);
