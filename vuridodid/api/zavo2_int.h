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
// The segment a file loop reads or writes through: its buffer (kept between
// calls, resized to size), the most whole blocks of the file it holds, and
// the file's offset before the loop, to go back to when the loop fails.
struct zavo2_file_segment {
  uint64_t whole;
  uint64_t start;
  bool seekable;  // a pipe or socket has no offset to go back to
};
zavo2_file_segment zavo2_file_segment_begin(file_t *file, uint64_t block_size, uint64_t size,
                                            void **buffer, uint64_t *buffer_size);
// es with the file put back at the segment's start when it can be.
error_stack_t *zavo2_file_segment_fail(const zavo2_file_segment &segment, file_t *file,
                                       error_stack_t *es);

// ---- handles, credentials, sessions ----
struct bp_connect_info_t;
struct bp_credential_t;
struct bp_handle_t;
struct bp_session_handle_t;
struct log_t;
struct mutex_t;

enum : uint32_t {
  ZAVO2_HANDLE_MAGIC1 = 0xE0C57031u,
  ZAVO2_HANDLE_MAGIC1_DEAD = 0x1F3A8FCEu,
  ZAVO2_HANDLE_MAGIC2 = 0xD0F7C1C7u,
  ZAVO2_HANDLE_MAGIC2_DEAD = 0x2F083E38u,
  ZAVO2_CREDENTIAL_MAGIC1 = 0x40D1C772u,
  ZAVO2_CREDENTIAL_MAGIC1_DYING = 0xBF2E388Du,
  ZAVO2_CREDENTIAL_MAGIC1_DEAD = 0x0BB58EF5u,
  ZAVO2_CREDENTIAL_MAGIC2 = 0xF44A710Au,
  ZAVO2_SESSION_MAGIC1 = 0xDAFC2266u,
  ZAVO2_SESSION_MAGIC1_DEAD = 0x2503DD99u,
  ZAVO2_SESSION_MAGIC2 = 0xEE6C7B07u,
  ZAVO2_SESSION_MAGIC2_DEAD = 0x119384F8u,
};

struct zavo2_handle_t {
  uint32_t magic1;
  mutex_t *mutex;
  log_t *log;
  bp_connect_info_t *connect_info;
  uint8_t owns_credential;
  bp_handle_t *bp_handle;
  int32_t state;
  char remote_identifier[21];
  uint8_t has_session;
  uint64_t flags;
  uint32_t magic2;
};

struct zavo2_credential_t {
  uint32_t magic1;
  bp_credential_t *credential;
  uint32_t magic2;
};

struct zavo2_session_t {
  uint32_t magic1;
  zavo2_handle_t *handle;
  mutex_t *mutex;  // the handle's
  int32_t state;
  bp_session_handle_t *session;
  uint32_t magic2;
};

uint32_t zavo2_check_handle(const char *name, const zavo2_handle_t *handle, char **text);
uint32_t zavo2_check_session(const char *name, const zavo2_session_t *session, char **text);
uint32_t zavo2_check_session_started(const char *name, const zavo2_session_t *session,
                                     char **text);
// Under the handle mutex: the session in operation (a store or retrieve
// exists) or back to started.
void zavo2_session_enter_operation(zavo2_session_t *session);
void zavo2_session_leave_operation(zavo2_session_t *session);

// Platform: modification time in nanoseconds; false when it cannot be read.
bool zavo2_file_mtime_ns(const char *path, int64_t *mtime);
// Platform: whether socket options can be set before a connect.
bool zavo2_socket_options_supported(void);

// Whether the file changed against an expected modification time (none:
// never changed; an unreadable time counts as changed).
bool zavo2_file_changed(const char *path, int64_t expected);
// The tag's width against the handle's tag width: error 8 or 10018.
error_stack_t *zavo2_check_tag_length(const zavo2_tag_t *tag, zavo2_handle_t *handle);
