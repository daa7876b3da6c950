// bp_progress: how the engine's long operations (index load, cache and
// header log open, compaction, verify, recount) report progress and learn
// that they must stop: a thin layer over the runtime's progress object
// whose update also checks for cancellation.
//
// Callers may rely on: bp_progress_update returns an error of code 10017
// when termination of the process was requested, or when the progress
// object's observe object holds "Cancel Transaction" with exactly the text
// "TRUE" (the transaction's cancel); the caller stops, passes the error up
// and normally completes the progress object with it. A progress object
// belongs to the thread that made it; the observation is read under the
// observe object's own lock.
#pragma once

#include <cstdint>

struct error_stack_t;
struct log_t;
struct observe_t;
struct rs_progress_t;

rs_progress_t *bp_progress_create(log_t *log, const char *description, uint64_t total,
                                  observe_t *observe);
rs_progress_t *bp_progress_create_format(log_t *log, uint64_t total, observe_t *observe,
                                         const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void bp_progress_start(rs_progress_t *progress);
void bp_progress_set_done(rs_progress_t *progress, uint64_t done);
error_stack_t *bp_progress_update(rs_progress_t *progress, uint64_t done, log_t *log);
// The same cancellation test without a progress object (observe may be null).
error_stack_t *bp_progress_check_cancel(observe_t *observe);
void bp_progress_set_total(rs_progress_t *progress, uint64_t total);
// error: null for success, else the failure the operation ends with.
void bp_progress_complete(rs_progress_t *progress, error_stack_t *error);
void bp_progress_destroy(rs_progress_t *progress);
void bp_progress_check(const rs_progress_t *progress);
