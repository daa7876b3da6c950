// Progress reports of long operations: the start, the percentage at most
// once per second and the end go to a log at level 5 (Notice); with an
// observe object the percentage, the item count and the description are
// published as observations ("Percent Complete", "Total Items",
// "Progress Description"). Only finishing without an error reports 100 %.
// A null log writes nothing. A progress object has no lock and belongs to
// one thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/io/rs_observe.h"

struct log_t;

enum : uint32_t {
  PROGRESS_MAGIC1 = 0x956F1A43u,
  PROGRESS_MAGIC2 = 0xD3049ADAu,
  PROGRESS_MAGIC1_FREED = 0x6A90E5BCu,
  PROGRESS_MAGIC2_FREED = 0x2CFB6525u,
};

struct rs_progress_t {
  uint32_t magic1;
  rope_t *description;
  log_t *log;
  uint64_t percentage;
  uint64_t total;
  uint64_t start_us;
  uint64_t next_report_us;
  observe_t *observe;  // or null
  uint32_t magic2;
};

rs_progress_t *rs_progress_create(log_t *log, const char *description, uint64_t total,
                                  observe_t *observe);
rs_progress_t *rs_progress_create_printf(log_t *log, uint64_t total, observe_t *observe,
                                         const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void rs_progress_start(rs_progress_t *progress);
void rs_progress_update(rs_progress_t *progress, uint64_t done);
// Updates, then returns the termination error when termination was requested.
error_stack_t *rs_progress_update_checked(rs_progress_t *progress, uint64_t done);
void rs_progress_finish(rs_progress_t *progress, error_stack_t *error);
void rs_progress_destroy(rs_progress_t *progress);
void rs_progress_set_total(rs_progress_t *progress, uint64_t total);
observe_t *rs_progress_observe(rs_progress_t *progress);
void rs_progress_check(const rs_progress_t *progress);
