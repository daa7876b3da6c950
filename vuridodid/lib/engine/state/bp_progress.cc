// Progress objects with the engine's cancel checks (see bp_progress.h).
#include "vuridodid/lib/engine/state/bp_progress.h"

#include <cstdarg>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Thin wrappers that forward to the runtime's progress object, adding a cancellation test to the
// update step alone. An update records the count, then asks the process-wide check and after it
// the observe object, and hands the first error found back to the caller.
const char kCancel[] = "Cancel Transaction";
const char kCancelled[] = "TRUE";

}  // namespace

rs_progress_t *bp_progress_create(log_t *log, const char *description, uint64_t total,
                                  observe_t *observe) {
  return rs_progress_create(log, description, total, observe);
}

rs_progress_t *bp_progress_create_format(log_t *log, uint64_t total, observe_t *observe,
                                         const char *format, ...) {
  // The text lives in this temporary rope, which is gone when the function returns, so only the
  // progress object may be used afterwards.
  rope_t *description = rope_create_str(nullptr);
  va_list args;
  va_start(args, format);
  rope_append_vprintf(description, format, args);
  va_end(args);
  rs_progress_t *progress = rs_progress_create(log, rope_str(description), total, observe);
  rope_destroy(description);
  return progress;
}

void bp_progress_start(rs_progress_t *progress) { rs_progress_start(progress); }

// Reports the count without testing for cancellation, so a loop that calls only this does not
// learn that it must stop.
void bp_progress_set_done(rs_progress_t *progress, uint64_t done) { rs_progress_update(progress, done); }

error_stack_t *bp_progress_update(rs_progress_t *progress, uint64_t done, log_t *) {
  // Recorded before the test, so a cancelled operation still shows how far it got.
  rs_progress_update(progress, done);
  return bp_progress_check_cancel(rs_progress_observe(progress));
}

error_stack_t *bp_progress_check_cancel(observe_t *observe) {
  // Tested first, so termination is noticed even with a null observe, and its error wins when both
  // apply.
  error_stack_t *e = bp_check_cancel();
  if (e != nullptr) return e;
  if (observe == nullptr) return nullptr;
  observation_t record;
  rs_observe_get(observe, kCancel, 0, &record);
  // Only the exact text cancels ("true" or "TRUE " do not).
  if (strcmp(record.value, kCancelled) != 0) return nullptr;
  return es_new(ES_CODE_VD_CANCELLED, "Transaction has been canceled.");
}

void bp_progress_set_total(rs_progress_t *progress, uint64_t total) { rs_progress_set_total(progress, total); }

void bp_progress_complete(rs_progress_t *progress, error_stack_t *error) { rs_progress_finish(progress, error); }

void bp_progress_destroy(rs_progress_t *progress) { rs_progress_destroy(progress); }

void bp_progress_check(const rs_progress_t *progress) { rs_progress_check(progress); }
