// Progress reports over a log and an optional observe object.
#include "lib_quillon_c/io/rs_progress.h"

#include <cinttypes>
#include <cstdio>

#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps one percentage per progress object and publishes it two ways: pushed to the log at a
// limited rate, and pulled by the observe object through the two value functions. Create registers
// those functions with the progress object as context, and destroy must take them out before the
// memory goes. In between, start sets the clock marks that update and finish measure against. The
// stored percentage is the last accepted one, so log and observers agree.
const char kSource[] = "lib_quillon_c/rs_progress";
const uint64_t kReportPeriodUs = 1000000;

// Called by rs_observe_refresh with the observe object's lock held, so it only reads p and must
// not call into that object.
error_stack_t *percent_value(void *context, char *value) {
  rs_progress_t *p = static_cast<rs_progress_t *>(context);
  snprintf(value, OBSERVE_VALUE_SIZE, "%" PRIu64, static_cast<uint64_t>(p->percentage));
  return nullptr;
}

error_stack_t *total_value(void *context, char *value) {
  rs_progress_t *p = static_cast<rs_progress_t *>(context);
  snprintf(value, OBSERVE_VALUE_SIZE, "%" PRIu64, static_cast<uint64_t>(p->total));
  return nullptr;
}

void report(rs_progress_t *p) {
  if (p->log == nullptr) return;
  log_printf(p->log, LOG_LEVEL_NOTICE, kSource, nullptr, __LINE__, "%s (%" PRIu64 "%% complete)",
             rope_str(p->description), static_cast<uint64_t>(p->percentage));
}

}  // namespace

void rs_progress_check(const rs_progress_t *p) {
  // The return keeps a null p from being dereferenced below if RS_FAIL comes back.
  if (p == nullptr) {
    RS_FAIL("rs_progress_check: Progress is NULL.");
    return;
  }
  RS_ASSERT(p->magic1 == PROGRESS_MAGIC1, "rs_progress_check: Mag1.");
  RS_ASSERT(p->magic2 == PROGRESS_MAGIC2, "rs_progress_check: Mag2.");
}

rs_progress_t *rs_progress_create(log_t *log, const char *description, uint64_t total,
                                  observe_t *observe) {
  // Zeroed memory matters: percentage and next_report_us start at 0, so without a start call the
  // first changed percentage is reported at once.
  rs_progress_t *p = static_cast<rs_progress_t *>(mem_calloc(sizeof(rs_progress_t)));
  p->magic1 = PROGRESS_MAGIC1;
  p->magic2 = PROGRESS_MAGIC2;
  p->description = rope_create_str(description);
  p->log = log;
  p->total = total;
  p->observe = observe;
  if (observe != nullptr) {
    // The context is attached first because registrations are kept under their context.
    rs_observe_attach(observe, p);
    error_stack_t *e = rs_observe(observe, percent_value, p, "Percent Complete", 0);
    // Skipped after a failed first registration, so e keeps the first error.
    if (e == nullptr) e = rs_observe(observe, total_value, p, "Total Items", 0);
    // Create has no error return, so a failed registration shows up as the text of this value in
    // place of the description.
    rs_observe_value(observe, "Progress Description",
                     e ? es_text(e, ES_LAYOUT_LINE) : rope_str(p->description), 0);
    es_free(e);
  }
  return p;
}

rs_progress_t *rs_progress_create_printf(log_t *log, uint64_t total, observe_t *observe,
                                         const char *format, ...) {
  va_list args;
  va_start(args, format);
  rope_t *text = rope_create_str("");
  rope_append_vprintf(text, format, args);
  va_end(args);
  rs_progress_t *p = rs_progress_create(log, rope_str(text), total, observe);
  // Destroyed only now, since create builds its own description from this text.
  rope_destroy(text);
  return p;
}

void rs_progress_start(rs_progress_t *p) {
  rs_progress_check(p);
  p->start_us = datetime_now_us();
  // The first percentage line can come one second after the start at the earliest.
  p->next_report_us = p->start_us + kReportPeriodUs;
  if (p->log != nullptr) log_printf(p->log, LOG_LEVEL_NOTICE, kSource, nullptr, __LINE__, "%s...", rope_str(p->description));
}

void rs_progress_update(rs_progress_t *p, uint64_t done) {
  rs_progress_check(p);
  uint64_t percentage = 0;
  if (p->total != 0) {
    uint64_t d = done < p->total ? done : p->total;
    // The 128-bit product cannot overflow, whereas 64 bits would from about 1.8e17 items on.
    // Division rounds down: 1 of 3 gives 33.
    percentage = static_cast<uint64_t>(static_cast<unsigned __int128>(d) * 100 / p->total);
    // 1000 of 1000 gives 100 and is cut to 99, leaving 100 to a finish without error.
    if (percentage > 99) percentage = 99;
  }
  // Compared with the last accepted value, and placed before the clock is read so that unchanged
  // calls stay cheap.
  if (percentage == p->percentage) return;
  uint64_t now = datetime_now_us();
  // Returns without storing, so a later call still sees the change. With a start at 0 s, 12 % at
  // 0.4 s is dropped, 30 % at 1.1 s is reported, and the next report waits until 2.1 s.
  if (now < p->next_report_us) return;
  p->percentage = percentage;
  p->next_report_us = now + kReportPeriodUs;
  report(p);
}

error_stack_t *rs_progress_update_checked(rs_progress_t *p, uint64_t done) {
  rs_progress_update(p, done);
  // Termination is checked on every call, even when the update reported nothing.
  return ms_check_terminate();
}

void rs_progress_finish(rs_progress_t *p, error_stack_t *error) {
  rs_progress_check(p);
  if (error == nullptr) {
    // Set even without a log, because observers read it too. After an error the last accepted
    // percentage stays.
    p->percentage = 100;
    report(p);
  }
  if (p->log == nullptr) return;
  uint64_t now = datetime_now_us();
  const char *what = rope_str(p->description);
  // The clock may have been set back; the unsigned subtraction below would then wrap to a huge
  // duration.
  if (now < p->start_us) {
    if (error == nullptr)
      log_printf(p->log, LOG_LEVEL_NOTICE, kSource, nullptr, __LINE__,
                 "%s completed after unknown time. Clock skew detected.", what);
    else
      log_printf_errstack(p->log, LOG_LEVEL_NOTICE, error, kSource, nullptr, __LINE__,
                          "%s failed after unknown time. Clock skew detected.", what);
    return;
  }
  // Whole seconds, rounded down: 2999999 microseconds are logged as 2.
  uint64_t seconds = (now - p->start_us) / 1000000;
  if (error == nullptr)
    log_printf(p->log, LOG_LEVEL_NOTICE, kSource, nullptr, __LINE__, "%s completed after %" PRIu64 " seconds.",
               what, seconds);
  else
    log_printf_errstack(p->log, LOG_LEVEL_NOTICE, error, kSource, nullptr, __LINE__,
                        "%s failed after %" PRIu64 " seconds.", what, seconds);
}

void rs_progress_destroy(rs_progress_t *p) {
  rs_progress_check(p);
  if (p->observe != nullptr) {
    // Errors are dropped here, as a registration that failed in create may not be found. The
    // registrations hold p, so they go before the context is released and p is freed.
    es_free(rs_observe_remove(p->observe, "Progress Description", 0));
    es_free(rs_observe_deregister(p->observe, p, "Percent Complete", true, 0));
    es_free(rs_observe_deregister(p->observe, p, "Total Items", true, 0));
    rs_observe_release(p->observe, p);
  }
  rope_destroy(p->description);
  // The freed marks let rs_progress_check catch a late use for as long as the memory is not
  // reused.
  p->magic1 = PROGRESS_MAGIC1_FREED;
  p->magic2 = PROGRESS_MAGIC2_FREED;
  mem_free(p);
}

void rs_progress_set_total(rs_progress_t *p, uint64_t total) {
  // The percentage is not recomputed until the next update, while observers get the new total at
  // their next refresh.
  rs_progress_check(p);
  p->total = total;
}

observe_t *rs_progress_observe(rs_progress_t *p) {
  // May return null, when the progress object was created without an observe object.
  rs_progress_check(p);
  return p->observe;
}
