// bp_error: what the Vuridodid library shares about errors (classifying,
// building, writing and logging error stacks), a few small helpers (word
// shift, range merge, saturating add, cancellation and block-size checks),
// and the library's identity: name, packed version 3.9.7, revision "51088"
// and packed release date, with the banner, version and timing texts.
//
// bp_param_fill is called once before the runtime starts; the rest may be
// called from any thread. While bp_quiet_level is not 0 the banner, timing,
// memory and index-mode lines are not written.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/datetime.h"

struct bp_blob_tag_t;
struct error_stack_t;
struct log_t;
struct o_stream_t;
struct param_t;

enum : uint32_t {
  BP_LIBRARY_VERSION = 0x30907u,       // 3.9.7
  BP_LIBRARY_RELEASE_DATE = 0xB1EA0000u,
};

enum { BP_VERSION_TEXT_SIZE = 100 };

// Logs at a level when a log is given (callers include io/log.h).
#define BP_LOG(log, level, ...)                                                  \
  do {                                                                           \
    if ((log) != nullptr) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__); \
  } while (0)

extern int bp_quiet_level;

struct bp_timer_t {
  datetime_tv_t started;     // local date-time
  uint64_t started_us;       // monotonic clock
};

struct bp_error_counts_t {
  uint64_t errors;
  uint64_t severe_errors;
};

// Classification.
bool bp_error_is_rollback_code(int32_t code);
bool bp_error_is_network(int32_t code);
bool bp_error_is_severe(int32_t code);

// Building.
error_stack_t *bp_error_not_supported(const char *reference, const char *message);
error_stack_t *bp_error_out_of_memory(const char *object_name, bool failure_point, uint64_t bytes);
error_stack_t *bp_error_resources(void);
void bp_error_add_blob_not_found(error_stack_t *error, const bp_blob_tag_t *tag);

// Writing and logging.
void bp_error_write_stack(o_stream_t *stream, bp_error_counts_t *counts, error_stack_t *error);
void bp_error_write_stack_destroy(o_stream_t *stream, bp_error_counts_t *counts,
                                  error_stack_t **error);
void bp_error_log_stack(log_t *log, error_stack_t *error);

// Helpers.
void bp_shift_words(void *buffer, uint64_t length, uint16_t shift);
int bp_range_merge(uint64_t offset_a, uint64_t length_a, uint64_t offset_b, uint64_t length_b,
                   uint64_t gap, uint64_t *offset, uint64_t *length);
uint32_t bp_add_saturate(uint32_t a, uint32_t b, uint32_t limit);
int bp_compare_u32(const void *left, const void *right);
error_stack_t *bp_check_cancel(void);
error_stack_t *bp_check_block_transfer_size(int64_t value);

// Identity and output.
void bp_param_fill(param_t *param);
void bp_param_check(void);
uint32_t bp_revision_number(void);
// buffer holds BP_VERSION_TEXT_SIZE bytes. A version or date that is not
// valid (read from a damaged file) is written as unknown, never asserted.
char *bp_version_text(uint64_t version, uint32_t date, uint32_t revision, char *buffer);
char *bp_library_version_text(char *buffer);
void bp_write_banner(o_stream_t *stream, bool underline);
void bp_write_index_mode_message(o_stream_t *stream, int64_t cache_mode);
void bp_write_memory_total(o_stream_t *stream);
void bp_timer_start(bp_timer_t *timer);
void bp_write_timing(o_stream_t *stream, uint64_t *warnings, const bp_timer_t *timer);
// The timing lines for given clock readings (bp_write_timing reads the clocks).
void bp_write_timing_at(o_stream_t *stream, uint64_t *warnings, const bp_timer_t *timer,
                        const datetime_tv_t *ended, uint64_t ended_us);
