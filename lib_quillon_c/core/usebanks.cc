// Memory-use banks: the root bank "Base", the limit, the emergency reserve
// and the reclaim handler with the out-of-memory hook and final report.
#include "lib_quillon_c/core/usebanks.h"

#include <cinttypes>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/stacktrace.h"

namespace {

// Holds the process-wide memory state and answers the allocator when a request cannot be met.
// usebanks_init sets up the root bank, the reserve and the handler; a reclaim call then records
// the status and size of the failed request, may run the operator's command and asks the reclaim
// callback for memory. A final call logs a stack trace and runs the final callback, whose default
// report reads what the reclaim call recorded. The fields written during such calls are atomic,
// the others are plain and need callers that do not race.
struct usebanks_state {
  bool initialised = false;
  root_bank_t *default_bank = nullptr;
  root_bank_t *static_bank = nullptr;
  uint64_t reserve_size = 0;
  void *reserve = nullptr;
  uint64_t limit = MEM_NO_LIMIT;
  std::atomic<uint32_t> last_status{MEM_STATUS_OK};
  std::atomic<uint64_t> failed_request{0};
  std::atomic<int32_t> oom_count{0};
  const char *oom_hook = nullptr;
  usebanks_reclaim_callback_t reclaim_callback = nullptr;
  usebanks_final_callback_t final_callback = usebanks_out_of_memory;
};

usebanks_state g;

const char kNotInitialized[] = "Usebanks package is not initialized.";
const char kNotInitialised[] = "Usebanks package is not initialised.";

// Gate of the calls that need a started package: it reports the given text, and each caller then
// returns its own fallback value.
bool require_init(const char *text) {
  if (g.initialised) return true;
  RS_FAIL("%s", text);
  return false;
}

const char *reason_text(uint32_t status) {
  switch (status) {
    case MEM_STATUS_OK:
      return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
    case MEM_STATUS_MACHINE:
      return "The machine ran out of memory. The application is within its memory budget.";
    case MEM_STATUS_LIMIT:
      return "The application ran into its self-imposed memory limit.";
    default:
      return nullptr;
  }
}

void run_oom_hook() {
  int32_t count = g.oom_count.fetch_add(1) + 1;
  if (count <= 0) {
    g.oom_count.store(1);
    count = 1;
  }
  // A power of two has a single bit set, so count & (count - 1) is 0 for it: 4 & 3 is 0 and the
  // command runs, 6 & 5 is 4 and it is skipped. This keeps a long shortage from starting a process
  // at each event.
  if ((count & (count - 1)) != 0) return;
  low_log_printf(6, low_log_identifier(), "OOM detected for count %d: running \"%s\".", count,
                 g.oom_hook);
  // system waits for the command to end, so the allocation that led here stands still until then.
  int status = system(g.oom_hook);
  // The wait status holds the signal in its low 7 bits and the exit code in the next 8: a command
  // that exits with 3 gives 768, shown as signal 0 and return code 3.
  low_log_printf(6, low_log_identifier(),
                 "OOM detected: ran \"%s\", which exited with signal %d and return code %d.",
                 g.oom_hook, status & 0x7f, (status >> 8) & 0xff);
}

// The leak report of the bank at the end: the object table's view of its
// blocks (empty with the thin allocator) and one log line.
void leak_report(root_bank_t *bank) {
  uint64_t in_use = mem_bank_in_use(bank);
  if (in_use == 0) return;
  char text[16384];
  // Zeroed first so that the text is a valid empty string when the object table writes nothing.
  memset(text, 0, sizeof text);
  ot_dmp(bank, text, sizeof text);
  low_log_printf(6, low_log_identifier(), "Memory leak in bank \"%s\": %" PRIu64 " bytes in use.\n%s",
                 bank->name ? bank->name : "", static_cast<uint64_t>(in_use), text);
}

}  // namespace

bool usebanks_init(uint64_t reserve, uint64_t limit) {
  if (g.initialised) {
    RS_FAIL("This package is already initialised.");
    return false;
  }
  g.reserve_size = reserve;
  g.limit = limit;
  g.reclaim_callback = nullptr;
  g.final_callback = usebanks_out_of_memory;
  root_bank_t *base = mem_thin_base_bank();
  // On failure initialised stays false, so the guarded calls keep refusing and init may be tried
  // again.
  if (!mem_thin_init(base, "Base")) return false;
  g.default_bank = g.static_bank = base;
  // A reserve that cannot be allocated does not fail the start; usebanks_reserve_absent tells
  // whether it is there.
  g.reserve = mem_bank_alloc_try(base, reserve);
  mem_set_root_bank(base);
  base->reclaim_handler = nullptr;
  mem_set_reclaim_handler(base, usebanks_reclaim_handler);
  g.failed_request = 0;
  g.last_status = MEM_STATUS_OK;
  g.oom_count = 0;
  // Read once, here; the pointer is kept rather than a copy, so the variable must not be changed
  // while the package runs.
  g.oom_hook = getenv("BP_OOM_HOOK");
  g.initialised = true;
  return true;
}

void usebanks_finalise(void) {
  if (!require_init(kNotInitialized)) return;
  g.oom_hook = nullptr;
  g.oom_count = 0;
  // The reserve lives in the default bank, so it has to go before the leak report or it would be
  // counted as leaked.
  usebanks_release_reserve();
  leak_report(g.default_bank);
  g.default_bank->reclaim_handler = nullptr;
  // usebanks_init makes both pointers name the same bank; the comparison keeps that bank from
  // being finalised twice.
  if (g.static_bank != g.default_bank) mem_thin_finalise(g.static_bank);
  mem_thin_finalise(g.default_bank);
  g.initialised = false;
}

bool usebanks_is_initialised(void) { return g.initialised; }

bool usebanks_set_reserve(uint64_t bytes) {
  if (!require_init(kNotInitialised)) return false;
  if (bytes == g.reserve_size && g.reserve) return true;
  g.reserve_size = bytes;
  // The old block is given back before the new one is requested, so the two never have to fit
  // together. If the new request fails, no reserve is left and the result is false.
  usebanks_release_reserve();
  g.reserve = mem_bank_alloc_try(g.default_bank, bytes);
  return g.reserve != nullptr;
}

// Takes the reserve again at the last size set, for use after it was released. A failed attempt is
// not reported here and leaves the reserve absent.
void usebanks_allocate_reserve(void) {
  if (!require_init("Not init.")) return;
  if (g.reserve) {
    RS_FAIL("Reserve block is present.");
    return;
  }
  g.reserve = mem_bank_alloc_try(g.default_bank, g.reserve_size);
}

void usebanks_release_reserve(void) {
  if (g.reserve) {
    mem_free(g.reserve);
    g.reserve = nullptr;
  }
}

bool usebanks_reserve_absent(void) {
  if (!require_init(kNotInitialized)) return true;
  return g.reserve == nullptr;
}

void usebanks_set_limit(uint64_t bytes) {
  if (!require_init(kNotInitialized)) return;
  g.limit = bytes;
  mem_thin_set_limit(bytes);
}

uint64_t usebanks_get_limit(void) {
  if (!require_init(kNotInitialized)) return MEM_NO_LIMIT;
  // The limit is held both here and in the allocator; a change made directly in the allocator
  // shows up as this mismatch.
  if (g.limit != mem_thin_get_limit()) RS_FAIL("Memory limit mismatch between usebanks and mem_thin.");
  return g.limit;
}

// Has to be called after usebanks_init, which resets the callback to null.
void usebanks_set_reclaim_callback(usebanks_reclaim_callback_t callback) {
  g.reclaim_callback = callback;
}

void mem_set_reclaim_hook(usebanks_reclaim_callback_t hook) { usebanks_set_reclaim_callback(hook); }

// usebanks_init puts the default back, so a callback set earlier is lost. Null is accepted and
// makes the final stage assert a plain "Out of memory.".
void usebanks_set_final_callback(usebanks_final_callback_t callback) { g.final_callback = callback; }

uint32_t usebanks_last_status(void) {
  if (!require_init(kNotInitialized)) return MEM_STATUS_OK;
  return g.last_status;
}

uint64_t usebanks_failed_request(void) {
  if (!require_init(kNotInitialized)) return 0;
  return g.failed_request;
}

uint64_t usebanks_in_use(void) {
  if (!require_init(kNotInitialized)) return 0;
  return mem_bank_in_use(g.default_bank);
}

uint64_t usebanks_allocated_bytes(void) { return usebanks_in_use(); }

const char *usebanks_oom_reason_text(void) {
  if (!require_init(kNotInitialized)) return nullptr;
  return reason_text(g.last_status);
}

const char *usebanks_failure_text(void) { return usebanks_oom_reason_text(); }

bool usebanks_reclaim_handler(uint32_t level, root_bank_t *bank, uint64_t size,
                              uint64_t size_with_header) {
  if (!g.initialised) {
    RS_FAIL("Not init!");
    return false;
  }
  if (level == MEM_EMERGENCY_RECLAIM) {
    uint32_t status = bank->status;
    g.last_status = status;
    // The recorded size includes the allocator's header, while the log line below gives the size
    // without it.
    g.failed_request = size_with_header;
    const char *reason = status == MEM_STATUS_LIMIT     ? "soft"
                         : status == MEM_STATUS_MACHINE ? "hard"
                                                        : "unknown";
    low_log_printf(6, low_log_identifier(),
                   "Memory handler reclaiming memory. Reason: %s. Requested: %" PRIu64 " bytes.", reason,
                   static_cast<uint64_t>(size));
    // The command runs only when the machine is out of memory, not when the application reached
    // its own limit.
    if (status == MEM_STATUS_MACHINE && g.oom_hook) run_oom_hook();
    // The callback's answer is passed on as the handler's own; without a callback the answer is
    // false.
    return g.reclaim_callback ? g.reclaim_callback() : false;
  }
  if (level == MEM_EMERGENCY_FINAL) {
    stacktrace_t trace;
    stacktrace_capture(&trace);
    // The trace is logged before the callback runs, as the callback may not return.
    stacktrace_dmp_log(&trace, 9);
    if (g.final_callback)
      g.final_callback();
    else
      RS_FAIL("Out of memory.");
    return false;
  }
  RS_FAIL("Switch defaulted.");
  return false;
}

// Handler with nothing to reclaim: it declines the first stage quietly and asserts at the final
// one.
bool usebanks_static_reclaim_handler(uint32_t level, root_bank_t *, uint64_t, uint64_t) {
  if (!g.initialised) {
    RS_FAIL("Not init.");
    return false;
  }
  if (level == MEM_EMERGENCY_RECLAIM) return false;
  if (level == MEM_EMERGENCY_FINAL)
    RS_FAIL("Static heap memory is exhausted!");
  else
    RS_FAIL("Switch defaulted.");
  return false;
}

void usebanks_out_of_memory(void) {
  // Releasing the reserve first leaves some memory for building the report, and the bytes in use
  // reported below no longer include it.
  usebanks_release_reserve();
  const char *reason = reason_text(g.last_status);
  RS_FAIL("Out of memory.\n%s\nBytes allocated (malloc)  = %" PRIu64 ".\nBytes available from OS   = %" PRIu64 ".\n"
          "Bytes in failed request   = %" PRIu64 ".\n",
          reason ? reason : "", static_cast<uint64_t>(mem_bank_in_use(g.default_bank)),
          static_cast<uint64_t>(ms_available_memory()),
          static_cast<uint64_t>(g.failed_request.load()));
}
