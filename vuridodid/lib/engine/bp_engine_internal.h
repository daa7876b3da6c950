// What the engine's open and close (bp_engine.cc), its recovery
// (bp_engine_recovery.cc) and its seam and tables (bp_engine_seam.cc)
// share: the record the engine keeps of an open Vuridodid beside the
// object. Not for other callers: their contract is bp_engine.h.
#pragma once

#include <mutex>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"

namespace bp_engine_part {

// What the engine keeps of an open Vuridodid beside the object.
struct engine_open_t {
  std::string root;
  log_t *log = nullptr;
  log_t *owned_log = nullptr;  // when the caller gave none: the parts need one
  file_t *lock = nullptr;
  quarantine_t *quarantine = nullptr;  // none when its quota is 0
  bp_retrieve_reader_source_t reader_source{};  // the retrieve queue's, lives as long
  bool unclean = false;
  thread_t *recovery = nullptr;  // background recovery
  error_stack_t *recovery_error = nullptr;
  bool recovery_failed = false;  // the lock file then stays for the next open
  std::mutex settings_mutex;  // the seam's run-time changes against its readers
};

// The record of an open v; null for one this engine did not open.
engine_open_t *extra_of(const bp_vuridodid_t *v);

inline const char *text(const rope_t *rope) { return rope_str(rope); }

// Recovery (bp_engine_recovery.cc), which the open runs.
// Whether the open must recover: an unclean stop, or journals pending.
bool recovery_needed(bp_vuridodid_t *v, engine_open_t *x);
// The whole recovery, logged either way.
error_stack_t *recover(bp_vuridodid_t *v, engine_open_t *x);

struct recovery_start_t {
  bp_vuridodid_t *v;
  engine_open_t *x;
};
// Background recovery's thread: runs recover and frees its start record.
void recovery_thread(void *argument);

}  // namespace bp_engine_part
