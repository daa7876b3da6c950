// Vuridodid error helpers and library identity (see bp_error.h).
#include "vuridodid/lib/base/bp_error.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/text/version.h"
#include "vuridodid/lib/base/bp_blob_tag.h"

// Classifies error codes, builds and reports error stacks, offers small arithmetic and checking
// helpers, and prints the library's identity and run times. Severity is decided in one place,
// bp_error_is_severe, and sets the line prefix, the counter and the log level alike. The version,
// date and revision constants feed both the startup parameters and the printed texts. A timing
// report needs bp_timer_start first, then bp_write_timing, which reads the clocks and leaves the
// arithmetic to bp_write_timing_at. This level is the shared switch: the writers of informational
// lines test it before doing anything else, while error output ignores it.
int bp_quiet_level = 0;

namespace {

const char kProgramName[] = "Vuridodid";
const char kRevisionText[] = "51088";
const char kReleaseKind[] = "Developer";

// The date text of a packed date, "<non-date>" when it is not a valid one.
const char *date_text(uint32_t date, char *buffer) {
  if (!datetime_valid(date)) {
    snprintf(buffer, DATETIME_TEXT_SIZE, "<non-date>");
    return buffer;
  }
  return datetime_format_date(date, buffer);
}

const char *version_text(uint64_t version, char *buffer) {
  // The range test comes before the cast, which would drop the high bits: 0x100030907 would
  // otherwise pass as 0x30907, that is 3.9.7.
  if (version > UINT32_MAX || !version_is_valid(static_cast<uint32_t>(version))) {
    snprintf(buffer, VERSION_TEXT_SIZE, "V?");
    return buffer;
  }
  return version_to_text(static_cast<uint32_t>(version), buffer);
}

// Copies into a caller's BP_VERSION_TEXT_SIZE buffer, cut to fit.
char *copy_text(const std::string &text, char *buffer) {
  // At most 99 characters and the terminator are written; the rest is cut.
  snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s", text.c_str());
  return buffer;
}

}  // namespace

// ---- classification ---------------------------------------------------------

bool bp_error_is_rollback_code(int32_t code) {
  // The upper range includes 10017, the code bp_check_cancel sets, so a cancelled operation counts
  // here. Codes 6, 11 and 16 are rollback codes without being severe.
  return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

bool bp_error_is_network(int32_t code) { return code == ES_CODE_VD_NETWORK; }

bool bp_error_is_severe(int32_t code) { return code >= 10000; }

// ---- building ---------------------------------------------------------------

error_stack_t *bp_error_not_supported(const char *reference, const char *message) {
  error_stack_t *e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #%s.", reference);
  es_add(e, "%s", message);
  es_add(e, "This operation is not supported.");
  return e;
}

// The reference comes first, then the memory figures, then one cause. A triggered failure point
// replaces the bank's own failure text, which is otherwise added only when there is one.
error_stack_t *bp_error_out_of_memory(const char *object_name, bool failure_point, uint64_t bytes) {
  error_stack_t *e = es_new(ES_CODE_VD_OUT_OF_MEMORY, "Internal reference #%s.",
                            object_name != nullptr ? object_name : "NULL");
  es_add(e, "Requested %" PRIu64 " Allocated %" PRIu64 " Available %" PRIu64 " (bytes).", (uint64_t)bytes,
         (uint64_t)usebanks_allocated_bytes(), (uint64_t)ms_available_memory());
  if (failure_point) {
    es_add(e, "Failure point triggered.");
  } else {
    const char *reason = usebanks_failure_text();
    if (reason != nullptr) es_add(e, "%s", reason);
  }
  es_add(e, "Out of memory.");
  return e;
}

error_stack_t *bp_error_resources(void) {
  return es_new(ES_CODE_VD_LIMIT, "Out of memory or other system resources.");
}

void bp_error_add_blob_not_found(error_stack_t *error, const bp_blob_tag_t *tag) {
  // Two characters for each byte of the widest tag, and the terminator.
  char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
  bp_blob_tag_to_ascii(tag, text);
  es_add(error, "BLOB %s is not in the vuridodid.", text);
}

// ---- writing and logging ----------------------------------------------------

void bp_error_write_stack(o_stream_t *stream, bp_error_counts_t *counts, error_stack_t *error) {
  if (error == nullptr) {
    RS_FAIL("bp_error_write_stack: NULL error stack passed.");
    return;
  }
  bool severe = bp_error_is_severe(es_get_code(error));
  os_printf(stream, severe ? "S: %s" : "E: %s", es_text(error, ES_LAYOUT_NESTED));
  if (counts != nullptr) ++(severe ? counts->severe_errors : counts->errors);
}

void bp_error_write_stack_destroy(o_stream_t *stream, bp_error_counts_t *counts,
                                  error_stack_t **error) {
  if (error == nullptr || *error == nullptr) {
    RS_FAIL("bp_error_write_stack_destroy: NULL error stack passed.");
    return;
  }
  bp_error_write_stack(stream, counts, *error);
  // The caller's pointer is cleared after the free, so the stack cannot be used or freed again
  // through it.
  es_free(*error);
  *error = nullptr;
}

void bp_error_log_stack(log_t *log, error_stack_t *error) {
  if (error == nullptr) {
    RS_FAIL("bp_error_log_stack: NULL error stack passed.");
    return;
  }
  uint32_t level = bp_error_is_severe(es_get_code(error)) ? LOG_LEVEL_SEVERE : LOG_LEVEL_ERROR;
  log_errstack(log, level, __FILE__, "", __LINE__, error);
}

// ---- helpers ----------------------------------------------------------------

void bp_shift_words(void *buffer, uint64_t length, uint16_t shift) {
  if (shift == 0) return;
  uint8_t *b = static_cast<uint8_t *>(buffer);
  // Testing i + 1 leaves the last byte of an odd length unchanged and handles length 0 without an
  // underflow.
  for (uint64_t i = 0; i + 1 < length; i += 2) {
    uint16_t word = static_cast<uint16_t>(b[i] | (b[i + 1] << 8));
    word = static_cast<uint16_t>(word + shift);
    b[i] = static_cast<uint8_t>(word);
    b[i + 1] = static_cast<uint8_t>(word >> 8);
  }
}

// Joins two ranges, given in either order, when they overlap, touch or lie at most gap bytes
// apart; the bytes between them become part of the result. Ranges 0 to 100 and 110 to 130 with gap
// 10 give offset 0 and length 130. Overlap is tested before the distance is taken, since that
// subtraction would wrap. Each offset plus its length must fit in 64 bits.
int bp_range_merge(uint64_t offset_a, uint64_t length_a, uint64_t offset_b, uint64_t length_b,
                   uint64_t gap, uint64_t *offset, uint64_t *length) {
  uint64_t end_a = offset_a + length_a, end_b = offset_b + length_b;
  // The later range starts no more than gap bytes after the earlier one ends.
  bool close = offset_b >= offset_a ? offset_b <= end_a || offset_b - end_a <= gap
                                    : offset_a <= end_b || offset_a - end_b <= gap;
  // Too far apart: the outputs receive range a, and the 0 tells the caller that b is still to be
  // handled.
  if (!close) {
    *offset = offset_a;
    *length = length_a;
    return 0;
  }
  uint64_t start = offset_a < offset_b ? offset_a : offset_b;
  // The larger end is needed when one range contains the other: 0 to 100 with 20 to 30 must still
  // end at 100.
  uint64_t end = end_a > end_b ? end_a : end_b;
  *offset = start;
  *length = end - start;
  return 1;
}

uint32_t bp_add_saturate(uint32_t a, uint32_t b, uint32_t limit) {
  uint32_t sum = a + b;
  // A sum smaller than a has wrapped: 0xFFFFFFFF + 2 gives 1, and limit is returned.
  if (sum < a || sum >= limit) return limit;
  return sum;
}

int bp_compare_u32(const void *left, const void *right) {
  uint32_t l = *static_cast<const uint32_t *>(left), r = *static_cast<const uint32_t *>(right);
  // Compares instead of subtracting, because the difference of two 32-bit values may not fit in an
  // int.
  return l < r ? -1 : l > r ? 1 : 0;
}

error_stack_t *bp_check_cancel(void) {
  error_stack_t *e = rs_wrap_check_terminate();
  // The runtime's termination error is given the library's own cancel code, so callers see one
  // code for every kind of cancel.
  if (e != nullptr) es_set_code(e, ES_CODE_VD_CANCELLED);
  return e;
}

error_stack_t *bp_check_block_transfer_size(int64_t value) {
  // The lower bound also refuses 0 and negative values, which the remainder test alone would let
  // through, such as -512.
  if (value >= 512 && value <= 262144 && value % 512 == 0) return nullptr;
  char size[MISC_FORMAT_SIZE];
  return es_new(ES_CODE_INVALID_ARGUMENT, "The value %" PRId64 " is not a multiple of %d between %" PRIu64 " and %s.",
                (int64_t)value, 512, (uint64_t)512, misc_format_size_exact(262144, size));
}

// ---- identity and output ----------------------------------------------------

void bp_param_fill(param_t *param) {
  if (param == nullptr) {
    RS_FAIL("p_param is NULL.");
    return;
  }
  // Must come first: the defaults it sets would otherwise overwrite the assignments below. The
  // strings assigned are literals or file-level constants, so they outlive any param.
  startup_params_init(param);
  // Files without a buffer hint are opened unbuffered in this library (the
  // runtime's field counts the other way round: 1 means unbuffered).
  param->unbuffered_files = 1;
  param->numeric_setting = 10;
  param->settings_file = "0vuridodid.vxf";
  param->program_name = kProgramName;
  param->second_identifier = kProgramName;
  param->role = "server";
  param->role_capitalised = "Server";
  param->version = BP_LIBRARY_VERSION;
  param->version_separator = '.';
  param->revision = kRevisionText;
  param->release_date = BP_LIBRARY_RELEASE_DATE;
  param->build_kind = kReleaseKind;
  param->line_width = 2000;
  param->product_file = "0vuridodid.bom";
}

void bp_param_check(void) {
  RS_ASSERT(version_is_valid(BP_LIBRARY_VERSION), "Bad version number.");
  RS_ASSERT(datetime_valid(BP_LIBRARY_RELEASE_DATE), "Bad date of release.");
}

// Takes the first run of digits in the revision text, so "51088" gives 51088. Text without digits,
// or a number over 32 bits, gives 0, which bp_version_text treats as no revision.
uint32_t bp_revision_number(void) {
  const char *p = kRevisionText;
  while (*p != 0 && !rs_char_is_digit(*p)) ++p;
  uint64_t value = 0;
  if (!rs_char_is_digit(*p)) return 0;
  for (; rs_char_is_digit(*p); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checking after each digit keeps value far below the 64-bit limit, so the multiplication
    // cannot wrap.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

char *bp_version_text(uint64_t version, uint32_t date, uint32_t revision, char *buffer) {
  char v[VERSION_TEXT_SIZE], d[DATETIME_TEXT_SIZE];
  std::string text = std::string(version_text(version, v)) + " (" + date_text(date, d) + ")";
  // The revision is left out when it is 0, and also when the version is 0.
  if (version != 0 && revision != 0) text += " r" + std::to_string(revision);
  return copy_text(text, buffer);
}

char *bp_library_version_text(char *buffer) {
  if (bp_quiet_level != 0) {
    // In quiet mode the text is a single space, not an empty string.
    snprintf(buffer, BP_VERSION_TEXT_SIZE, " ");
    return buffer;
  }
  char v[VERSION_TEXT_SIZE], d[DATETIME_TEXT_SIZE];
  std::string text = std::string(version_text(BP_LIBRARY_VERSION, v)) + " (" +
                     date_text(BP_LIBRARY_RELEASE_DATE, d) + ")";
  if (kRevisionText[0] != 0) text += std::string(" r") + kRevisionText;
  return copy_text(text, buffer);
}

void bp_write_banner(o_stream_t *stream, bool underline) {
  if (bp_quiet_level != 0) return;
  char version[BP_VERSION_TEXT_SIZE];
  char line[BP_VERSION_TEXT_SIZE + 64];
  // The longest version text is 99 characters, so with the two names and the spaces the line needs
  // at most 119 of its 164 bytes. Nothing is cut, and n is the true length for the underline.
  int n = snprintf(line, sizeof line, "%s %s %s", kProgramName, kReleaseKind,
                   bp_library_version_text(version));
  os_write_string(stream, line);
  // Without the underline no line break is written; ending the line is left to the caller.
  if (!underline) return;
  os_write_string(stream, "\n");
  for (int i = 0; i < n; ++i) os_write_string(stream, "-");
  os_write_string(stream, "\n");
}

void bp_write_index_mode_message(o_stream_t *stream, int64_t cache_mode) {
  if (bp_quiet_level != 0) return;
  switch (cache_mode) {
    case 0: os_write_line(stream, "Accessing index directly on disk."); break;
    // Mode 1 is valid but has no message; without this case it would reach the failure below.
    case 1: break;
    case 2:
    case 3: os_write_line(stream, "Loading entire index into memory."); break;
    case 4: os_write_line(stream, "Accessing index directly on ramdisk."); break;
    default: RS_FAIL("Unknown index cache mode."); break;
  }
}

void bp_write_memory_total(o_stream_t *stream) {
  if (bp_quiet_level != 0) return;
  // The division rounds down, so 1536 bytes are shown as 1K.
  os_printf(stream, "Total memory malloced was %" PRIu64 "K.\n",
            (uint64_t)(mem_bank_allocated_bytes(mem_root_bank()) / 1024));
}

void bp_timer_start(bp_timer_t *timer) {
  // Two clocks are kept: the date-time for display, the monotonic one for measuring. Comparing
  // them at the end shows whether the date-time was changed during the run.
  datetime_now(&timer->started);
  timer->started_us = datetime_now_us();
}

void bp_write_timing_at(o_stream_t *stream, uint64_t *warnings, const bp_timer_t *timer,
                        const datetime_tv_t *ended, uint64_t ended_us) {
  if (bp_quiet_level != 0) return;
  // An end before the start would wrap in the unsigned subtraction, so the running time is then
  // taken as 0 and the skew is reported.
  bool skewed = ended_us < timer->started_us;
  double running = skewed ? 0.0 : static_cast<double>(ended_us - timer->started_us) / 1000000.0;
  // Stays 0 when either date is not valid, so the packed difference is computed from valid dates
  // only.
  double wall = 0;
  if (datetime_valid(timer->started.packed) && datetime_valid(ended->packed))
    wall = static_cast<double>(datetime_diff_packed(ended->packed, timer->started.packed));
  char start_text[DATETIME_TEXT_SIZE], end_text[DATETIME_TEXT_SIZE];
  os_printf(stream, "\nStarted at %s\nEnded   at %s\nRunning time was %.2f seconds.\n",
            datetime_format_date_safe(timer->started.packed, start_text),
            datetime_format_date_safe(ended->packed, end_text), running);
  double difference = wall > running ? wall - running : running - wall;
  // Up to one second of disagreement is accepted. A wall time of 12 against 10.4 running differs
  // by 1.6 and warns; 11 against 10.4 does not.
  if (difference > 1.0 || skewed) {
    os_write_string(stream, "W: Clock skew detected.\n");
    if (warnings != nullptr) ++*warnings;
  }
}

void bp_write_timing(o_stream_t *stream, uint64_t *warnings, const bp_timer_t *timer) {
  if (bp_quiet_level != 0) return;
  // The monotonic clock is read first here and last in bp_timer_start, so its interval lies inside
  // the one measured by date-time.
  uint64_t now_us = datetime_now_us();
  datetime_tv_t now;
  datetime_now(&now);
  bp_write_timing_at(stream, warnings, timer, &now, now_us);
}
