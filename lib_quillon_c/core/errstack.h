// Error stacks: the error value of the whole library. A function that can
// fail returns an error_stack_t*; null means success. A stack holds one code
// and 1 to 20 short messages (at most 255 characters, never a CR or LF),
// oldest first. The site that detects a failure creates it, usually with
// "Internal reference #XXXXXXXX."; callers on the way up add context and may
// change the code. Whoever holds the pointer owns the stack; es_free or a
// merge ends it.
//
// Stacks and messages live in one preallocated pool of 256-byte cells (20 MiB)
// so that errors can be reported when the heap is exhausted. Any thread may
// create and free stacks; a stack itself is used by one thread at a time.
// The pool (20 MiB from the base memory bank) starts on first use when the
// runtime start has not started it; es_package_init then adopts it.
//
// Text layouts (es_text): 1 nested (newest first, growing indent, final
// newline), 2 serial (oldest first, "\n-\n" between; the network form that
// es_parse reads back), 3 one line (newest first, " " between), 4 as 1
// without the final newline.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  ES_MAGIC1 = 0xBBF97D80u,
  ES_MAGIC2 = 0xC72B193Fu,
  ES_MAGIC1_FREED = 0x4406827Fu,
  ES_MAGIC2_FREED = 0x38D4E6C0u,
};

enum {
  ES_MAX_MESSAGES = 20,
  ES_CELL_SIZE = 256,
  ES_POOL_SIZE = 0x1400000,  // 20 MiB: 81,920 cells
  ES_TEXT_CAPACITY = 5180,   // es_text's buffer for layouts 1 to 4
};

enum es_layout_t {
  ES_LAYOUT_NESTED = 1,
  ES_LAYOUT_SERIAL = 2,
  ES_LAYOUT_LINE = 3,
  ES_LAYOUT_NESTED_NO_NL = 4,
};

// Error codes used throughout the library.
enum : int32_t {
  ES_CODE_GENERIC = -1,  // parsers, validators, stacks rebuilt from text
  ES_CODE_NONE = 0,
  ES_CODE_INTERNAL = 1,
  ES_CODE_LOCATION_EXISTS = 2,
  ES_CODE_LOCATION_NOT_FOUND = 3,
  ES_CODE_BAD_DIRECTORY = 4,
  ES_CODE_BLOB_NOT_FOUND = 5,
  ES_CODE_CORRUPTION = 6,
  ES_CODE_NOT_SUPPORTED = 7,
  ES_CODE_INVALID_ARGUMENT = 8,
  ES_CODE_SETTING_RANGE = 9,
  ES_CODE_BAD_SETTINGS = 10,
  ES_CODE_FILE_IO = 11,
  ES_CODE_HASH_COLLISION = 12,
  ES_CODE_NOTICE = 13,
  ES_CODE_FILE_CHANGED = 14,
  ES_CODE_REPLICATE_BEYOND_END = 15,
  ES_CODE_SHARED_BUFFER_CHANGED = 16,
  ES_CODE_UNAVAILABLE = 17,
  ES_CODE_VD_INTERNAL = 10000,
  ES_CODE_VD_CORRUPT = 10001,
  ES_CODE_VD_CONCURRENT_ACCESS = 10002,
  ES_CODE_VD_NOT_FOUND = 10003,
  ES_CODE_VD_VERSION_TOO_NEW = 10004,
  ES_CODE_VD_VERSION_TOO_OLD = 10005,
  ES_CODE_VD_OUT_OF_RESOURCES = 10006,
  ES_CODE_VD_IO = 10007,
  ES_CODE_VD_OUT_OF_MEMORY = 10008,
  ES_CODE_VD_LIMIT = 10009,
  ES_CODE_VD_SESSION = 10010,
  ES_CODE_VD_BAD_SETTINGS = 10011,
  ES_CODE_VD_INVALID_TAG = 10012,
  ES_CODE_VD_DISK_LIMIT = 10013,
  ES_CODE_VD_OUT_OF_DISK = 10014,
  ES_CODE_VD_FILE_OUT_OF_DISK = 10015,
  ES_CODE_VD_FULL = 10016,
  ES_CODE_VD_CANCELLED = 10017,
  ES_CODE_VD_TAG_LENGTH = 10018,
  ES_CODE_VD_BUSY = 10019,
  ES_CODE_VD_HARDWARE = 10020,
  ES_CODE_VD_NETWORK = 10021,
  ES_CODE_VD_NET_PROTOCOL = 10022,
  ES_CODE_VD_NET_BUSY = 10023,
  ES_CODE_VD_NET_REJECTED = 10024,
  ES_CODE_VD_VSERVER_DISABLED = 10025,
  ES_CODE_VD_NET_ARGUMENT = 10026,
  ES_CODE_VD_NET_CREDENTIAL = 10027,
  ES_CODE_VD_SECURITY_METHOD = 10028,
  ES_CODE_VD_NET_ERROR = 10029,
  ES_CODE_VD_DIFF_PROTOCOL = 10031,
  ES_CODE_VD_TIMEOUT = 10032,
  ES_CODE_VD_BAD_SETTINGS2 = 10033,
  ES_CODE_SYSTEM = 50000,
  ES_CODE_DYNAMIC_LIBRARY = 50001,
  ES_CODE_ADDRESS_PARSE = 50002,
  ES_CODE_EINVAL = 50003,
  ES_CODE_COMMUNICATION = 50004,
  ES_CODE_ENOENT = 50005,
  ES_CODE_EEXIST = 50006,
  ES_CODE_ENOSPC = 50007,
  ES_CODE_SYS_NOT_SUPPORTED = 50008,
  ES_CODE_FAILURE_POINT = 50009,
  ES_CODE_ENOMEM = 50010,
  ES_CODE_RESOLVE = 50011,
};

struct error_stack_t {
  uint32_t magic1;
  int32_t code;
  uint64_t count;                      // messages held, 1 to 20
  char *messages[ES_MAX_MESSAGES];     // pool cells, oldest first
  char *text;                          // last es_text result, or null
  uint32_t magic2;
};

// Creation and growth (printf-style formats).
error_stack_t *es_new(int32_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));
error_stack_t *es_new_va(int32_t code, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Returns the added message text (null when nothing was added). On a full
// stack (20 messages) the text joins the last message after " - ", cut at
// 255 characters like any message, and that message is returned.
const char *es_add(error_stack_t *stack, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
const char *es_add_va(error_stack_t *stack, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Appends to stack, or creates one with code when stack is null.
error_stack_t *es_add_or_new(error_stack_t *stack, int32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
error_stack_t *es_copy(const error_stack_t *stack);
// Layout 2 only; code -1. Each "\n-\n" ends a message, so the serial text
// of any stack reads back as that stack ("a\n-\n" is "a" and ""). A text of
// more than 20 pieces keeps the first 19 and folds the rest into the 20th
// message, as es_add does on a full stack.
error_stack_t *es_parse(int layout, const char *text);

// Reading.
int32_t es_get_code(const error_stack_t *stack);
int32_t es_code_or_zero(const error_stack_t *stack);
void es_set_code(error_stack_t *stack, int32_t code);
uint64_t es_count(const error_stack_t *stack);
// Message index 0 is the oldest; null for an index out of range.
const char *es_message(const error_stack_t *stack, uint64_t index);
int es_equal(const error_stack_t *a, const error_stack_t *b);
// Text owned by the stack, valid until the next es_text on it or its end.
// A layout outside 1 to 4 asserts "Unknown error stack text format." and
// gives an empty text.
const char *es_text(error_stack_t *stack, int layout);
// Renders into a caller buffer; returns the characters written.
size_t es_render(const error_stack_t *stack, char *buffer, size_t size, size_t *length, int layout);
void es_print_stderr(error_stack_t *stack);
void es_check(const error_stack_t *stack);
// The object-table routine: checks the stack and appends its layout-1 text.
void es_check_callback(const void *object, char *text, size_t size);

// Ending.
void es_free(error_stack_t *stack);  // null is ignored
error_stack_t *es_merge(error_stack_t *first, error_stack_t *second);
error_stack_t *es_merge_prefer(error_stack_t *first, error_stack_t *second, int32_t code);
error_stack_t *es_merge_prefer_code(error_stack_t *first, error_stack_t *second, int32_t code);

// System errors.
int32_t rs_errno_to_code(int number);
const char *rs_errno_text(int number);
int rs_errno_get(void);
void rs_errno_clear(void);
void rs_errno_set(int number);
int rs_errno_sock_get(void);
void rs_errno_sock_clear(void);
void rs_errno_sock_set(int number);
// First message "<system text>.", code mapped from the number, then the
// caller's message.
error_stack_t *es_from_errno(const char *format, ...) __attribute__((format(printf, 1, 2)));
error_stack_t *es_from_sock_errno(const char *format, ...) __attribute__((format(printf, 1, 2)));
error_stack_t *es_from_error(int number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
error_stack_t *es_from_error_va(int number, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// reference is "#" and eight hexadecimal digits: "Internal reference #1234ABCD."
// then "<system text>.".
error_stack_t *es_internal_reference(int number, const char *reference);
error_stack_t *es_internal_reference_errno(const char *reference);

// Package and pool.
void es_package_init(void);
void es_package_finalise(void);
bool es_leak_dump(void);
uint64_t es_pool_cells_used(void);
uint64_t es_pool_bytes_used(void);
uint64_t es_pool_cells_total(void);
uint64_t es_high_water_threshold(void);
