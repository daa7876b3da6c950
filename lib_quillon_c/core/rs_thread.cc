// Named threads: records, names, the per-thread data record and the counted
// thread package; the system threads are in rs_thread_posix.cc and its
// Windows form.
#include "lib_quillon_c/core/rs_thread.h"

#include <cstdio>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/thread_key.h"

namespace {

// Builds thread records and gives each thread its exception record: this static one for the main
// thread, one stored under a thread key for others. rs_thread_create_va fills a record and passes
// it to rs_thread_sys_start; the new thread then enters rs_thread_run, which wraps the body
// between ensuring and releasing the data. The package state g has no lock, so
// rs_thread_package_init has to run first, on the thread that is to count as main.
exception_state_t g_main_record = {EXCEPTION_STATE_MAGIC1, nullptr, nullptr, 0,
                                   EXCEPTION_STATE_MAGIC2};

struct thread_package {
  uint64_t count = 0;
  thread_key_t *key = nullptr;
  rs_thread_id_t main_id = 0;
  bool main_recorded = false;
} g;

bool legal_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

void rs_thread_check(const thread_t *thread) {
  if (thread == nullptr) {
    RS_FAIL("Thread is NULL!");
    return;
  }
  RS_ASSERT(thread->magic1 == THREAD_MAGIC1, "Mag1 failed.");
  RS_ASSERT(thread->magic2 == THREAD_MAGIC2, "Mag2 failed.");
}

thread_t *rs_thread_create_va(size_t stack_size, rs_thread_body_t body, void *argument,
                              const char *name_format, va_list args) {
  thread_t *thread = static_cast<thread_t *>(mem_calloc(sizeof(thread_t)));
  // A null format leaves the empty name from the zeroed record, which passes the character check
  // below.
  if (name_format != nullptr) vsnprintf(thread->name, sizeof thread->name, name_format, args);
  for (const char *c = thread->name; *c; c++) {
    if (!legal_name_char(*c)) {
      RS_FAIL("Illegal characters in thread name: '%s'.", thread->name);
      break;
    }
  }
  // Everything the new thread reads must be in place before the start, since it may run before
  // rs_thread_sys_start returns.
  thread->magic1 = THREAD_MAGIC1;
  thread->magic2 = THREAD_MAGIC2;
  thread->body = body;
  thread->argument = argument;
  if (!rs_thread_sys_start(thread, stack_size)) {
    mem_free(thread);
    return nullptr;
  }
  rs_thread_check(thread);
  return thread;
}

thread_t *rs_thread_create_stack(size_t stack_size, rs_thread_body_t body, void *argument,
                                 const char *name_format, ...) {
  va_list args;
  va_start(args, name_format);
  thread_t *t = rs_thread_create_va(stack_size, body, argument, name_format, args);
  va_end(args);
  return t;
}

thread_t *rs_thread_create(rs_thread_body_t body, void *argument, const char *name_format, ...) {
  va_list args;
  va_start(args, name_format);
  thread_t *t = rs_thread_create_va(THREAD_DEFAULT_STACK_SIZE, body, argument, name_format, args);
  va_end(args);
  return t;
}

void rs_thread_run(thread_t *thread) {
  rs_thread_data_ensure();
  thread->body(thread->argument);
  // A body that returns instead of calling rs_thread_exit would otherwise
  // leave its record behind (the key has no destructor).
  rs_thread_data_release();
}

bool rs_thread_is_main(void) {
  // The first caller after a reset is recorded as the main thread. rs_thread_package_init calls
  // this function for that effect alone and drops the answer.
  if (!g.main_recorded) {
    g.main_id = rs_thread_self();
    g.main_recorded = true;
  }
  return rs_thread_equal(g.main_id, rs_thread_self());
}

rs_thread_id_t rs_thread_id(const thread_t *thread) {
  rs_thread_check(thread);
  return thread->id;
}

const char *rs_thread_name(const thread_t *thread) {
  rs_thread_check(thread);
  return thread->name;
}

exception_state_t *rs_thread_data_ensure(void) {
  if (rs_thread_is_main()) return &g_main_record;
  exception_state_t *record = static_cast<exception_state_t *>(rs_thread_key_get(g.key));
  // Without a key a new record could not be found again, so nothing is allocated and the static
  // record is handed out instead.
  if (record == nullptr && g.key != nullptr) {
    record = static_cast<exception_state_t *>(mem_calloc(sizeof(exception_state_t)));
    record->magic1 = EXCEPTION_STATE_MAGIC1;
    record->magic2 = EXCEPTION_STATE_MAGIC2;
    rs_thread_key_set(g.key, record);
  }
  return record != nullptr ? record : &g_main_record;
}

// Never allocates: a thread that has not called rs_thread_data_ensure gets the main thread's
// static record here.
exception_state_t *rs_thread_data_get(void) {
  if (rs_thread_is_main()) return &g_main_record;
  exception_state_t *record = static_cast<exception_state_t *>(rs_thread_key_get(g.key));
  return record != nullptr ? record : &g_main_record;
}

void rs_thread_data_release(void) {
  if (rs_thread_is_main() || g.key == nullptr) return;
  exception_state_t *record = static_cast<exception_state_t *>(rs_thread_key_get(g.key));
  if (record == nullptr) return;
  // The slot is emptied before the record is freed, so a later lookup in this thread falls back to
  // the static record instead of returning freed memory.
  rs_thread_key_set(g.key, nullptr);
  record->magic1 = EXCEPTION_STATE_MAGIC1_FREED;
  record->magic2 = EXCEPTION_STATE_MAGIC2_FREED;
  record->top = nullptr;
  mem_free(record);
}

void rs_thread_package_init(void) {
  if (g.count == 0) {
    g.main_recorded = false;
    rs_thread_is_main();
    g.key = rs_thread_key_create(nullptr);
  }
  if (g.count == UINT64_MAX) {
    RS_FAIL("Thread pkg init count overflow.");
    return;
  }
  g.count++;
}

void rs_thread_package_finalise(void) {
  if (g.count == 0) {
    RS_FAIL("Thread pkg init unmatched with finalise.");
    return;
  }
  // Only the stop that matches the first start tears down: after two starts, the first stop merely
  // lowers the count to 1. Other threads should have released their records by then, because
  // rs_thread_data_release does nothing once the key is null.
  if (--g.count == 0) {
    thread_key_t *key = g.key;
    g.key = nullptr;
    if (key != nullptr) rs_thread_key_delete(key);
    g.main_recorded = false;
  }
}

uint64_t rs_thread_package_count(void) { return g.count; }
