// zavo2_api: the frame of every zavo2 call: the process-wide API state,
// initialise and finalise, the entry check under the API mutex, the flag
// check, message texts, the error conversion, the assertion handler, the
// debug trace and the version text.
//
// The API mutex is made once (std::call_once), so a first call racing with
// another cannot set it up twice; assertion_seen is atomic because the
// assertion handler writes it without the mutex while other threads read it.
#include "zavo2_api.h"

#include <cinttypes>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/core/stacktrace.h"
#include "lib_quillon_c/core/usebanks.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_object_types.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_file_path.h"
#include "zavo2_int.h"

namespace {

// Holds the frame that the public calls run in. zavo2_call_enter checks the state, traces the
// entry and sets up thread data, and zavo2_call_leave releases that data, settles the result code
// and traces it. Both work on g_api, which also holds the handle table, the live handle count and
// the assertion state. zavo2_initialize brings the runtime up in levels that finalise_internal
// takes down in reverse. Library errors arrive as error stacks, which zavo2_result_from_error
// turns into a public code and a heap text.
struct code_text_t {
  uint32_t code;
  const char *text;
};

// 0x0D9DB649 has no row: it falls to the default text like any unknown code.
const code_text_t kCodeTexts[] = {
    {0x00000000u, "Success"},
    {0x007BB498u, "Network error"},
    {0x00A8F065u, "General error"},
    {0x00DE7404u, "Multiple concurrent access detected"},
    {0x014BC843u, "Invalid session"},
    {0x014E34CDu, "Out of disk space accessing file"},
    {0x014E7ACAu, "ZAVO out of disk space"},
    {0x06E4BEE8u, "ZAVO out of disk space"},
    {0x0161E59Cu, "Operation timed out."},
    {0x01C164DEu, "ZAVO Input/Output error"},
    {0x023323C4u, "ZAVO Input/Output error"},
    {0x0AA9A7B7u, "ZAVO Input/Output error"},
    {0x026D62D7u, "Out of resources"},
    {0x02D21900u, "Network busy"},
    {0x02E44D64u, "ZAVO version too old"},
    {0x033CA7FBu, "Operation is temporarily unavailable."},
    {0x03570080u, "ZAVO is full"},
    {0x03A03F04u, "Handle is closed."},
    {0x03B89EE8u, "ZAVO version too new"},
    {0x03BDFF60u, "Feature unsupported"},
    {0x03FB942Fu, "ZAVO corrupt"},
    {0x04961EBCu, "Hardware error"},
    {0x056D2D9Fu, "ZAVO not found"},
    {0x057D17F2u, "Attempt to replicate beyond end of file."},
    {0x057F5281u, "Initialization failure"},
    {0x06806CA1u, "File Input/Output error"},
    {0x07203E55u, "File Input/Output error"},
    {0x09724406u, "File Input/Output error"},
    {0x09AEDF10u, "File Input/Output error"},
    {0x0ACF4461u, "File Input/Output error"},
    {0x0E8EBF0Du, "File Input/Output error"},
    {0x06A4AE82u, "Network connection rejected"},
    {0x06CA3268u, "Operation in error"},
    {0x0752D529u, "Data corruption detected"},
    {0x0762569Fu, "Invalid security method"},
    {0x07B500FAu, "Network protocol error"},
    {0x0822435Eu, "Bad directory specification"},
    {0x08262B8Du, "Data in shared memory buffer changed while being stored."},
    {0x088447ABu, "Operation already started"},
    {0x08853DB5u, "Invalid argument"},
    {0x0899674Au, "Previous internal error"},
    {0x093CA3D7u, "Handle is not connected"},
    {0x096AF4ADu, "File changed while being read."},
    {0x096C29ABu, "Invalid network password"},
    {0x09B96A8Au, "Handle is still connected"},
    {0x09D80EF8u, "Error loading dynamically linked library"},
    {0x09E7552Du, "Operation cancelled"},
    {0x0A1C21E6u, "API not initialized"},
    {0x0A6CA85Fu, "Invalid tag format"},
    {0x0ABBFB4Bu, "Already called"},
    {0x0B03481Du, "Handles still allocated"},
    {0x0B315FAFu, "Matched or newly stored BLOB data is corrupt."},
    {0x0B7AB478u, "Location exists"},
    {0x0B81B927u, "Invalid network argument"},
    {0x0C18A87Du, "Hash collision detected"},
    {0x0C59ABCFu, "ZAVO open error"},
    {0x0CCCB381u, "Virtual server disabled"},
    {0x0CFA5328u, "Location not found"},
    {0x0D361465u, "Operation not started"},
    {0x0DA39414u, "Bad settings"},
    {0x0DAB673Fu, "Busy"},
    {0x0DC3899Cu, "Operation currently in use"},
    {0x0E80B2B3u, "BLOB not found"},
    {0x0E89ADA3u, "Bad schema file"},
    {0x0EDDBF1Fu, "Session error"},
    {0x0EF751E4u, "Internal error"},
    {0x0F561F5Cu, "Parsed blocklets lost"},
    {0x0F595427u, "Invalid handle"},
    {0x0F9A52B2u, "API already initialized"},
    {0x0FE07465u, "Out of memory"},
};

struct internal_map_t {
  int32_t internal;
  uint32_t code;
};

// Many internal codes fold into one public code: 2 and 50006 both give ZAVO2_E_LOCATION_EXISTS.
// Code 13 counts as success, so a stack carrying it yields the result 0. Each internal value has
// one row, so the order of rows does not matter.
const internal_map_t kInternalMap[] = {
    {0, 0},
    {13, 0},
    {1, ZAVO2_E_INTERNAL},
    {10000, ZAVO2_E_INTERNAL},
    {50009, ZAVO2_E_INTERNAL},
    {2, ZAVO2_E_LOCATION_EXISTS},
    {50006, ZAVO2_E_LOCATION_EXISTS},
    {3, ZAVO2_E_LOCATION_NOT_FOUND},
    {50005, ZAVO2_E_LOCATION_NOT_FOUND},
    {4, ZAVO2_E_BAD_DIRECTORY},
    {5, ZAVO2_E_BLOB_NOT_FOUND},
    {6, ZAVO2_E_DATA_CORRUPTION},
    {7, ZAVO2_E_FEATURE_UNSUPPORTED},
    {50008, ZAVO2_E_FEATURE_UNSUPPORTED},
    {8, ZAVO2_E_INVALID_ARGUMENT},
    {50002, ZAVO2_E_INVALID_ARGUMENT},
    {50003, ZAVO2_E_INVALID_ARGUMENT},
    {9, ZAVO2_E_BAD_SETTINGS},
    {10, ZAVO2_E_BAD_SETTINGS},
    {10011, ZAVO2_E_BAD_SETTINGS},
    {10033, ZAVO2_E_BAD_SETTINGS},
    {11, ZAVO2_E_FILE_IO},
    {12, ZAVO2_E_HASH_COLLISION},
    {14, ZAVO2_E_FILE_CHANGED},
    {15, ZAVO2_E_REPLICATE_BEYOND_EOF},
    {16, ZAVO2_E_SHARED_MEMORY_CHANGED},
    {17, ZAVO2_E_TEMPORARILY_UNAVAILABLE},
    {10001, ZAVO2_E_CORRUPT},
    {10002, ZAVO2_E_CONCURRENT_ACCESS},
    {10003, ZAVO2_E_NOT_FOUND},
    {10004, ZAVO2_E_VERSION_TOO_NEW},
    {10005, ZAVO2_E_VERSION_TOO_OLD},
    {10006, ZAVO2_E_OUT_OF_RESOURCES},
    {10009, ZAVO2_E_OUT_OF_RESOURCES},
    {10013, ZAVO2_E_OUT_OF_RESOURCES},
    {50010, ZAVO2_E_OUT_OF_RESOURCES},
    {10007, ZAVO2_E_IO},
    {10008, ZAVO2_E_OUT_OF_MEMORY},
    {10010, ZAVO2_E_SESSION},
    {10012, ZAVO2_E_INVALID_TAG},
    {10018, ZAVO2_E_INVALID_TAG},
    {10014, ZAVO2_E_DISK_FULL},
    {50007, ZAVO2_E_DISK_FULL},
    {10015, ZAVO2_E_FILE_DISK_FULL},
    {10016, ZAVO2_E_FULL},
    {10017, ZAVO2_E_CANCELLED},
    {10019, ZAVO2_E_BUSY},
    {10020, ZAVO2_E_HARDWARE},
    {10021, ZAVO2_E_NETWORK},
    {10029, ZAVO2_E_NETWORK},
    {50004, ZAVO2_E_NETWORK},
    {10022, ZAVO2_E_PROTOCOL},
    {10031, ZAVO2_E_PROTOCOL},
    {10023, ZAVO2_E_NETWORK_BUSY},
    {10024, ZAVO2_E_CONNECTION_REJECTED},
    {10025, ZAVO2_E_VIRTUAL_SERVER_DISABLED},
    {10026, ZAVO2_E_INVALID_NETWORK_ARGUMENT},
    {10027, ZAVO2_E_INVALID_PASSWORD},
    {10028, ZAVO2_E_INVALID_SECURITY_METHOD},
    {10032, ZAVO2_E_TIMED_OUT},
    {50000, ZAVO2_E_GENERAL},
    {50011, ZAVO2_E_GENERAL},
    {50001, ZAVO2_E_DYNAMIC_LIBRARY},
};

}  // namespace

// Returns a string literal, which the caller must not pass to zavo2_free_string.
const char *zavo2_error_string(uint32_t code) {
  for (const code_text_t &row : kCodeTexts)
    if (row.code == code) return row.text;
  return "Unknown error";
}

// A code without a row, such as 10030, becomes ZAVO2_E_UNKNOWN rather than success, so a new
// internal code needs a row here to be told apart.
uint32_t zavo2_error_from_internal_code(int32_t internal) {
  for (const internal_map_t &row : kInternalMap)
    if (row.internal == internal) return row.code;
  return ZAVO2_E_UNKNOWN;
}

// ---------------------------------------------------------------- API state

namespace {

// The process-wide state. The entry check reads initialised under the mutex, while live_handles
// and assertion_seen are atomic and can be read without it. mutex_ok keeps the outcome of the
// single attempt to make the mutex.
struct api_state_t {
  bool initialised = false;
  std::atomic<bool> assertion_seen{false};
  char assertion_text[ZAVO2_MESSAGE_SIZE] = {};
  std::once_flag mutex_once;
  bool mutex_ok = false;
  mutex_t mutex = {};
  char application_name[128] = {};
  hash_table_t *handles = nullptr;
  std::atomic<uint32_t> live_handles{0};
  char version[128] = {};
  zavo2_assert_handler_t user_handler = nullptr;
  void *user_data = nullptr;
};

api_state_t g_api;

// A failed attempt is final: call_once does not run the lambda again, so each later call returns
// false too.
bool api_mutex_ready() {
  std::call_once(g_api.mutex_once, [] {
    g_api.mutex_ok = rs_mutex_init(&g_api.mutex, "ZAVO_API", MUTEX_LEVEL_PACKAGE);
  });
  return g_api.mutex_ok;
}

// Gives the caller a heap copy to free with zavo2_free_string. A null text means that no message
// is wanted. If the allocation fails, *text becomes null, so an error code can come without a
// message.
void vformat(char **text, const char *format, va_list args) {
  if (text == nullptr) return;
  char buffer[ZAVO2_MESSAGE_SIZE];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  // vsnprintf returns the length the full text would have had. With an 8-byte buffer and a
  // 10-character message n is 10, but only 7 characters were kept, so the length is cut to 7. An
  // encoding error gives an empty string.
  size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                      : sizeof buffer - 1);
  char *copy = static_cast<char *>(calloc(length + 1, 1));
  if (copy != nullptr) memcpy(copy, buffer, length);
  *text = copy;
}

}  // namespace

const char *zavo2_application_name(void) { return g_api.application_name; }
// Usable only once an entry check has made the mutex; locking does not create it.
void zavo2_api_lock(void) { rs_mutex_lock(&g_api.mutex); }
void zavo2_api_unlock(void) { rs_mutex_unlock(&g_api.mutex); }

// The table serves as a set: the key is the handle's address and the value is unused. The table
// functions return false while no table exists, that is before initialise and after finalise. They
// take no lock themselves, so callers need zavo2_api_lock around them.
bool zavo2_handle_table_insert(const void *handle) {
  uint64_t key = reinterpret_cast<uintptr_t>(handle), value = 0;
  return g_api.handles != nullptr && hash_table_insert_if_absent(g_api.handles, &key, &value);
}

bool zavo2_handle_table_contains(const void *handle) {
  uint64_t key = reinterpret_cast<uintptr_t>(handle);
  return g_api.handles != nullptr && hash_table_find(g_api.handles, &key) != nullptr;
}

bool zavo2_handle_table_remove(const void *handle) {
  uint64_t key = reinterpret_cast<uintptr_t>(handle);
  return g_api.handles != nullptr && hash_table_delete(g_api.handles, &key);
}

// Only the sign of delta counts: +1 adds one handle and -1 takes one off, but +5 would also add
// just one.
void zavo2_live_handles_add(int delta) {
  if (delta > 0)
    g_api.live_handles.fetch_add(1);
  else
    g_api.live_handles.fetch_sub(1);
}

uint32_t zavo2_live_handles(void) { return g_api.live_handles.load(); }

// ---------------------------------------------------------------- messages

void zavo2_format_message(char **text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vformat(text, format, args);
  va_end(args);
}

// Returns the code it was given, so that a caller can build the message and leave in one return
// statement.
uint32_t zavo2_fail(char **text, uint32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vformat(text, format, args);
  va_end(args);
  return code;
}

uint32_t zavo2_check_not_null(const char *name, const void *pointer, const char *parameter_name,
                              char **text) {
  if (pointer != nullptr) return 0;
  return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Parameter \"%s\" is NULL.",
                    name, parameter_name);
}

// Takes over the stack and frees it, so the caller must not touch it afterwards. Code and text are
// read before es_free. A null stack means success and also clears *text.
uint32_t zavo2_result_from_error(error_stack_t *stack, const char *name, char **text) {
  if (stack == nullptr) {
    if (text != nullptr) *text = nullptr;
    return 0;
  }
  uint32_t code = zavo2_error_from_internal_code(es_get_code(stack));
  if (text != nullptr)
    zavo2_format_message(text, "%s() failed: %1s", name, es_text(stack, ES_LAYOUT_NESTED));
  es_free(stack);
  return code;
}

// Conflicts between flags are tested before the allowed mask, so a bad pair gets its own message
// even in a call that allows neither flag. Returns 0 when the flags are acceptable.
uint32_t zavo2_check_flags(const char *name, uint64_t flags, uint64_t allowed, char **text) {
  struct pair_rule_t {
    uint64_t both;
    const char *message;
  };
  static const pair_rule_t kPairs[] = {
      {ZAVO2_FLAG_COLOCATED | ZAVO2_FLAG_BNP,
       "ZAVO2_FLAG_COLOCATED and ZAVO2_FLAG_BNP can not be specified together."},
      {ZAVO2_FLAG_FOREGROUND | ZAVO2_FLAG_BACKGROUND,
       "ZAVO2_FLAG_FOREGROUND and ZAVO2_FLAG_BACKGROUND can not be specified together."},
      {ZAVO2_FLAG_BNP | ZAVO2_FLAG_SKIP_DEDUPLICATION,
       "ZAVO2_FLAG_BNP and ZAVO2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
  };
  // The comparison with rule.both demands that both bits are set; a test for non-zero would refuse
  // either flag alone.
  for (const pair_rule_t &rule : kPairs)
    if ((flags & rule.both) == rule.both)
      return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%1s() failed: %1s", name, rule.message);
  if ((flags & ZAVO2_FLAG_FILTER_RANDOM) != 0 && (flags & ZAVO2_FLAG_FILTER_METADATA) == 0)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%1s() failed: %1s", name,
                      "ZAVO2_FLAG_FILTER_RANDOM must be specified with ZAVO2_FLAG_FILTER_METADATA.");
  // Only the offending bits are reported: flags 0x5 with allowed 0x4 prints 0x00000001.
  if ((flags & ~allowed) != 0)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%1s() failed: Invalid flag encountered '0x%08llX'.", name,
                      static_cast<unsigned long long>(flags & ~allowed));
  return 0;
}

// ---------------------------------------------------------------- entry and trace

uint32_t zavo2_check_api_entry(const char *name, char **text) {
  // The tests build on each other: the mutex must exist before it can be locked to read
  // initialised, and the uninitialised state is reported ahead of an earlier assertion. On success
  // *text is left as it was, so callers should set it to null beforehand.
  if (!api_mutex_ready())
    return zavo2_fail(text, ZAVO2_E_GENERAL, "%1s() failed: Unable to initialize mutex.", name);
  rs_mutex_lock(&g_api.mutex);
  bool initialised = g_api.initialised;
  rs_mutex_unlock(&g_api.mutex);
  if (!initialised)
    return zavo2_fail(text, ZAVO2_E_NOT_INITIALIZED, "%1s() called when API uninitialized.",
                      name);
  if (g_api.assertion_seen.load())
    return zavo2_fail(text, ZAVO2_E_PREVIOUS_INTERNAL,
                      "%1s() called when a previous ZAVO API call caused an internal error or "
                      "assertion failure.",
                      name);
  return 0;
}

// The variable is read on each call, so tracing can be switched on while the process runs. Callers
// here hold the API mutex, which keeps the lines of different threads in order.
void zavo2_debug_trace(const char *name, bool entering, uint32_t code) {
  const char *path = getenv("ZAVO2_API_DEBUG_FILE");
  if (path == nullptr || !rs_file_path_name_is_valid(path)) return;
  char line[512];
  uint64_t thread = static_cast<uint64_t>(rs_thread_self());
  uint64_t now = static_cast<uint64_t>(datetime_now_us());
  // Thread 7 at time 100 gives "7:100:zavo2_buffer_sync<-ENTER", and on the way out
  // 7:100:zavo2_buffer_sync->RETURN:"Success"(0x0000000).
  int n = entering ? snprintf(line, sizeof line, "%" PRIu64 ":%" PRIu64 ":%s<-ENTER\n", thread, now, name)
                   : snprintf(line, sizeof line, "%" PRIu64 ":%" PRIu64 ":%s->RETURN:\"%s\"(0x%07X)\n", thread,
                              now, name, zavo2_error_string(code), code);
  if (n <= 0) return;
  // A cut line is written up to its last kept character, 511 at most, without the terminator. The
  // result is ignored, so a failed trace does not fail the call.
  zavo2_trace_append(path, line, static_cast<uint64_t>(n) < sizeof line
                                     ? static_cast<uint64_t>(n)
                                     : sizeof line - 1);
}

// Pair with zavo2_call_leave only when this returns 0. A refused call has no thread data to
// release and leaves no ENTER line.
uint32_t zavo2_call_enter(const char *name, char **text) {
  uint32_t code = zavo2_check_api_entry(name, text);
  if (code != 0) return code;
  rs_mutex_lock(&g_api.mutex);
  zavo2_debug_trace(name, true, 0);
  rs_mutex_unlock(&g_api.mutex);
  rs_thread_data_ensure();
  return 0;
}

uint32_t zavo2_call_leave(const char *name, uint32_t code) {
  rs_thread_data_release();
  rs_mutex_lock(&g_api.mutex);
  // An assertion may have been raised in another thread while this call ran; its result is then
  // replaced, even if the body succeeded.
  if (g_api.assertion_seen.load()) code = ZAVO2_E_INTERNAL;
  zavo2_debug_trace(name, false, code);
  rs_mutex_unlock(&g_api.mutex);
  return code;
}

// ---------------------------------------------------------------- assertions

namespace {

// Sets the flag first, so that other threads' calls are refused while the text and stack trace are
// being logged. A registered handler is told before the process ends, but returning from it does
// not prevent the abort.
void zavo2_assertion_handler(const char *assertion_text) {
  g_api.assertion_seen.store(true);
  snprintf(g_api.assertion_text, sizeof g_api.assertion_text,
           "ZAVO internal error: Assertion failure: %s", assertion_text);
  const char *ident = g_api.application_name;
  low_log_printf(10, ident, "%s", g_api.assertion_text);
  stacktrace_t trace;
  stacktrace_capture(&trace);
  stacktrace_log(&trace, 10);
  if (g_api.user_handler != nullptr) {
    low_log_printf(10, ident, "%s", "Calling assertion handler function.");
    g_api.user_handler(g_api.user_data, 0);
  }
  low_log_printf(10, ident, "%s", "Aborting.");
  rs_assertion_clear_in_progress();
  abort();
}

// Tears down from level downwards (5 handle table, 4 library, 3 object
// types, 2 runtime); refuses while handles live.
uint32_t finalise_internal(char **text, int level) {
  // The caller holds the API mutex, since initialised and the table change here. Level 1 tears
  // nothing down and only resets the state; level 2 also finalises the runtime.
  if (level == 0) return 0;
  // The refusal comes before any teardown, so the API stays usable and finalise can be repeated
  // once the handles are gone.
  uint32_t live = g_api.live_handles.load();
  if (live > 0)
    return zavo2_fail(text, ZAVO2_E_HANDLES_ALLOCATED,
                      "%s() failed: There are %u allocated ZAVO handles.", "finalise_internal",
                      live);
  if (level >= 5) {
    hash_table_free(g_api.handles);
    // The null pointer makes later table lookups answer false instead of reading freed memory.
    g_api.handles = nullptr;
  }
  if (level >= 4) bp_library_finalise();
  if (level >= 3) ot_clear();
  if (level >= 2 && !quillib_finalise()) RS_FAIL("The utility runtime failed to finalise.");
  g_api.initialised = false;
  g_api.assertion_seen.store(false);
  // A stored assertion text is handed out once and then cleared. The teardown is complete by then,
  // although the result is ZAVO2_E_INTERNAL.
  if (g_api.assertion_text[0] != '\0') {
    zavo2_format_message(text, "%s", g_api.assertion_text);
    g_api.assertion_text[0] = '\0';
    return ZAVO2_E_INTERNAL;
  }
  if (text != nullptr) *text = nullptr;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- public frame

uint32_t zavo2_register_assert_handler(zavo2_assert_handler_t handler, void *user_data,
                                       uint64_t flags) {
  // Makes no entry check, so it can be called before zavo2_initialize. One handler is kept for the
  // life of the process: a second registration is refused. user_data is only stored and passed
  // back, so it must stay valid.
  if (flags != 0) return ZAVO2_E_INVALID_ARGUMENT;
  if (g_api.user_handler != nullptr) return ZAVO2_E_ALREADY_CALLED;
  g_api.user_handler = handler;
  g_api.user_data = user_data;
  return 0;
}

uint32_t zavo2_initialize(const char *application_name, char **text) {
  static const char kName[] = "zavo2_initialize";
  // Copied into g_api because the parameters below keep pointers to the name, which must outlive
  // the caller's string. Names longer than 127 characters are cut.
  snprintf(g_api.application_name, sizeof g_api.application_name, "%s",
           application_name != nullptr ? application_name : "ZAVO_API");
  param_t params;
  bp_param_fill(&params);
  params.program_name = g_api.application_name;
  params.second_identifier = g_api.application_name;
  startup_params_set(&params);

  char *check_text = nullptr;
  // Here ZAVO2_E_NOT_INITIALIZED is the wanted answer. The check also creates the mutex that the
  // rest of the function locks.
  uint32_t check = zavo2_check_api_entry(kName, &check_text);
  // Without a mutex the branch below could not lock for its trace line, so this case returns
  // first.
  if (check == ZAVO2_E_GENERAL) {
    if (text != nullptr) *text = check_text; else free(check_text);
    return check;
  }
  if (check != ZAVO2_E_NOT_INITIALIZED) {
    uint32_t code = check;
    if (check == 0) {
      code = ZAVO2_E_ALREADY_INITIALIZED;
      zavo2_format_message(text, "%s() called when API already initialized.", kName);
      free(check_text);
    } else if (text != nullptr) {
      *text = check_text;
    } else {
      // check_text is either handed to the caller or freed, on each path exactly once.
      free(check_text);
    }
    rs_mutex_lock(&g_api.mutex);
    zavo2_debug_trace(kName, false, code);
    rs_mutex_unlock(&g_api.mutex);
    return code;
  }
  free(check_text);

  rs_assertion_set_handler(zavo2_assertion_handler);
  // Held during start-up, so the entry check of any other call waits until the outcome is known.
  rs_mutex_lock(&g_api.mutex);
  zavo2_debug_trace(kName, true, 0);
  // Changes the whole process: writing to a closed connection then returns an error instead of
  // killing the host program.
  ms_ignore_sigpipe();
  bp_quiet_level = 0;

  // Used by the failures that set no code of their own. A huge pool error, for example, keeps its
  // own text but returns this code.
  uint32_t code = ZAVO2_E_INIT_FAILURE;
  // Records how far start-up came, which tells finalise_internal what to undo.
  int level = 0;
  if (!quillib_init()) {
    zavo2_format_message(text, "%s() failed: %s", kName,
                         "The utility runtime failed to initialise.");
    level = 1;
  } else {
    usebanks_set_limit(~0ull);
    if (!usebanks_set_reserve(65536)) RS_FAIL("Unable to set reserve memory bank size.");
    error_stack_t *es = huge_pool_set_size(0);
    if (es != nullptr) {
      zavo2_result_from_error(es, kName, text);
      level = 2;
    } else {
      bp_register_object_types();
      es = bp_library_initialise();
      // Code 13 is not a failure, just as in kInternalMap, but the stack still has to be freed.
      if (es != nullptr && es_get_code(es) == 13) {
        es_free(es);
        es = nullptr;
      }
      if (es != nullptr) {
        code = zavo2_result_from_error(es, kName, text);
        zavo2_debug_trace(kName, false, code);
        // The null text keeps the message made above; finalise_internal would otherwise set *text
        // to null.
        finalise_internal(nullptr, 2);
        rs_mutex_unlock(&g_api.mutex);
        return code;
      }
      // Set before the table exists, but still under the mutex, so no entry check sees the state
      // in between. If the table cannot be made, finalise_internal resets it.
      g_api.initialised = true;
      g_api.handles = hash_table_new(32, 8, 8);
      if (g_api.handles != nullptr) {
        rs_mutex_unlock(&g_api.mutex);
        if (text != nullptr) *text = nullptr;
        // The RETURN line of a success is written under the mutex as well.
        rs_mutex_lock(&g_api.mutex);
        zavo2_debug_trace(kName, false, 0);
        rs_mutex_unlock(&g_api.mutex);
        return 0;
      }
      level = 4;
    }
  }
  zavo2_debug_trace(kName, false, code);
  finalise_internal(nullptr, level);
  rs_mutex_unlock(&g_api.mutex);
  return code;
}

// After a success the mutex remains, so zavo2_initialize can be called again. With live handles it
// returns ZAVO2_E_HANDLES_ALLOCATED and the API stays up.
uint32_t zavo2_finalize(char **text) {
  static const char kName[] = "zavo2_finalize";
  uint32_t code = zavo2_check_api_entry(kName, text);
  if (code != 0) return code;
  rs_mutex_lock(&g_api.mutex);
  zavo2_debug_trace(kName, true, 0);
  code = finalise_internal(text, 5);
  zavo2_debug_trace(kName, false, code);
  rs_mutex_unlock(&g_api.mutex);
  return code;
}

// Not a boolean: 0 means initialised, and any other value is the code of the reason why calls are
// refused.
uint32_t zavo2_is_initialized(void) {
  char *text = nullptr;
  uint32_t code = zavo2_check_api_entry("zavo2_is_initialized", &text);
  free(text);
  return code;
}

const char *zavo2_get_version_string(void) {
  char *text = nullptr;
  uint32_t code = zavo2_check_api_entry("zavo2_get_version_string", &text);
  free(text);
  // An earlier assertion is no obstacle here; only a missing mutex or an uninitialised API is.
  if (code == ZAVO2_E_NOT_INITIALIZED || code == ZAVO2_E_GENERAL) return "API uninitialized";
  rs_mutex_lock(&g_api.mutex);
  rope_t *rope = rope_create_str("");
  o_stream_t *out = os_new();
  os_att_rope(out, rope);
  bp_write_banner(out, false);
  // The stream must be flushed before the rope is read, or buffered text could be absent from it.
  os_flush(out);
  os_free(out);
  // Zeroing the array and copying one byte less keeps the string terminated when the banner is
  // cut. The result points into g_api, is rewritten by each call and must not be freed.
  memset(g_api.version, 0, sizeof g_api.version);
  strncpy(g_api.version, rope_str(rope), sizeof g_api.version - 1);
  rope_destroy(rope);
  rs_mutex_unlock(&g_api.mutex);
  return g_api.version;
}

uint32_t zavo2_free_string(char *text) {
  // Unlike free(), a null pointer is reported as an invalid argument.
  if (text == nullptr) return ZAVO2_E_INVALID_ARGUMENT;
  free(text);
  return 0;
}
