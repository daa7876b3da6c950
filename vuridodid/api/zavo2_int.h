// zavo2_int: what the zavo2 modules share behind the public headers: the
// call frame, message texts, checks, the error conversion and the handle
// table.
//
// Every public call runs as:
//   uint32_t rc = zavo2_call_enter(name, text); if (rc != 0) return rc;
//   return zavo2_call_leave(name, body(...));
// enter does the entry check, the ENTER trace line and the per-thread data;
// leave releases the data, turns any result into "Internal error" once an
// assertion was seen, and writes the RETURN line.
#pragma once

#include <cstdint>

#include "zavo2_api.h"

struct error_stack_t;
struct hash_table_t;

enum { ZAVO2_MESSAGE_SIZE = 16384 };

uint32_t zavo2_call_enter(const char *name, char **text);
// The whole frame around one body expression; the call's text parameter
// must be named text.
#define ZAVO2_CALL(NAME, BODY)                                     \
  do {                                                             \
    if (uint32_t rc_ = zavo2_call_enter(NAME, text)) return rc_;   \
    return zavo2_call_leave(NAME, BODY);                           \
  } while (0)
uint32_t zavo2_call_leave(const char *name, uint32_t code);

uint32_t zavo2_check_api_entry(const char *name, char **text);
void zavo2_debug_trace(const char *name, bool entering, uint32_t code);
// Appends one line to the trace file; false when it cannot be opened.
bool zavo2_trace_append(const char *path, const char *line, unsigned long length);

// A new message in *text (when text is not null): at most 16,383
// characters, from the system allocator.
void zavo2_format_message(char **text, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Sets the message and returns code.
uint32_t zavo2_fail(char **text, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

uint32_t zavo2_check_flags(const char *name, uint64_t flags, uint64_t allowed, char **text);
uint32_t zavo2_check_not_null(const char *name, const void *pointer, const char *parameter_name,
                              char **text);

uint32_t zavo2_error_from_internal_code(int32_t internal);
// Converts and frees the stack; a null stack clears *text and gives 0.
uint32_t zavo2_result_from_error(error_stack_t *stack, const char *name, char **text);

// API state shared with the object modules.
const char *zavo2_application_name(void);
void zavo2_api_lock(void);
void zavo2_api_unlock(void);
// Under the API mutex: the handle table (keys are handle addresses).
bool zavo2_handle_table_insert(const void *handle);
bool zavo2_handle_table_contains(const void *handle);
bool zavo2_handle_table_remove(const void *handle);
void zavo2_live_handles_add(int delta);
uint32_t zavo2_live_handles(void);

// Flag masks of the calls that take flags.
enum : uint64_t {
  ZAVO2_MASK_OPEN = 0x30ull,
  ZAVO2_MASK_CONNECT = 0x10800ull,
  ZAVO2_MASK_BUFFER_ATTACH_FILE = 0x600Cull,
  ZAVO2_MASK_RETRIEVE_START = 0x40002ull,
  ZAVO2_MASK_RETRIEVE_FILE = 0x400000000000400Eull,
  ZAVO2_MASK_STORE_START = 0xA0000000001003C3ull,
  ZAVO2_MASK_STORE_FILE = 0xA0000000001043CBull,
  ZAVO2_MASK_STORE_BUFFER_TAG = 0x20000ull,
  ZAVO2_MASK_STORE_INCREMENT = 0x20000ull,
};

// ---- records ----
struct file_t;
struct rope_t;
struct bp_statistics_t;
struct zavo2_tag_t;

enum : uint32_t {
  ZAVO2_BUFFER_MAGIC1 = 0x9144E882u,
  ZAVO2_BUFFER_MAGIC1_DEAD = 0x6EBB177Du,
  ZAVO2_BUFFER_MAGIC2 = 0xAD2EAC20u,
  ZAVO2_BUFFER_MAGIC2_DEAD = 0x52D153DFu,
};

constexpr int64_t ZAVO2_NO_MTIME = INT64_MIN;

struct zavo2_buffer_t {
  uint32_t magic1;
  uint32_t type;
  const zavo2_tag_t *tag;
  rope_t *file_name;
  file_t *file;  // null while a DEFER_OPEN file waits for its first use
  uint32_t block_size;
  uint8_t direct_io;
  uint64_t offset;
  void *address;
  uint64_t length;
  rope_t *shm_key;
  uint32_t shm_type;
  uint32_t vuridodid_file;
  bp_statistics_t *statistics;
  int64_t expected_mtime;
  uint32_t file_flags;  // kept for a deferred open
  uint32_t magic2;
};

uint32_t zavo2_check_buffer(const zavo2_buffer_t *buffer, const char *name, char **text);
// A file buffer's open file, opening a deferred one now; an open that fails
// is error 8 ("Invalid argument").
error_stack_t *zavo2_buffer_file(zavo2_buffer_t *buffer, file_t **file);
const char *zavo2_buffer_file_name(const zavo2_buffer_t *buffer);
