// Named threads over pthreads, the per-thread data record and the counted
// thread package.
#include "lib_quillon_c/core/rs_thread.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/core/thread_key.h"

namespace {

exception_state_t g_main_record = {EXCEPTION_STATE_MAGIC1, nullptr, nullptr, 0,
                                   EXCEPTION_STATE_MAGIC2};

struct thread_package {
  uint64_t count = 0;
  thread_key_t *key = nullptr;
  pthread_t main_id{};
  bool main_recorded = false;
} g;

bool legal_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void *rs_thread_main(void *argument) {
  thread_t *thread = static_cast<thread_t *>(argument);
  rs_thread_data_ensure();
  if (prctl(PR_SET_NAME, thread->name, 0, 0, 0) != 0) {
    int e = errno;
    low_log_printf(6, startup_params_second_identifier(), "Could not set thread 0x%lx name to '%s' - %s",
                   static_cast<unsigned long>(pthread_self()), thread->name, strerror(e));
  }
  thread->body(thread->argument);
  // A body that returns instead of calling rs_thread_exit would otherwise
  // leave its record behind (the key has no destructor).
  rs_thread_data_release();
  return nullptr;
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
  if (name_format != nullptr) vsnprintf(thread->name, sizeof thread->name, name_format, args);
  for (const char *c = thread->name; *c; c++) {
    if (!legal_name_char(*c)) {
      RS_FAIL("Illegal characters in thread name: '%s'.", thread->name);
      break;
    }
  }
  thread->magic1 = THREAD_MAGIC1;
  thread->magic2 = THREAD_MAGIC2;
  thread->body = body;
  thread->argument = argument;

  pthread_attr_t attributes;
  bool ok = pthread_attr_init(&attributes) == 0;
  if (ok) {
    ok = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
         pthread_create(&thread->id, &attributes, rs_thread_main, thread) == 0;
    if (pthread_attr_destroy(&attributes) != 0) RS_FAIL("Failed to destroy thread attributes.");
  }
  if (!ok) {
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

void rs_thread_join(thread_t *thread) {
  rs_thread_check(thread);
  if (pthread_join(thread->id, nullptr) != 0) RS_FAIL("pthread_join() failed.");
  thread->magic1 = THREAD_MAGIC1_JOINED;
  thread->magic2 = THREAD_MAGIC2_JOINED;
  mem_free(thread);
}

void rs_thread_exit(void) {
  rs_secure_socket_thread_cleanup();  // the TLS library's per-thread error state
  rs_thread_data_release();
  pthread_exit(nullptr);
}

void rs_thread_set_priority(thread_t *thread, uint32_t priority) {
  rs_thread_check(thread);
  if (priority > RS_THREAD_PRIORITY_HIGH) {
    RS_FAIL("Unknown thread priority.");
    return;
  }
  int policy = 0;
  struct sched_param param;
  if (pthread_getschedparam(thread->id, &policy, &param) != 0) return;
  int low = sched_get_priority_min(policy);
  int high = sched_get_priority_max(policy);
  if (priority == RS_THREAD_PRIORITY_LOW)
    param.sched_priority = low;
  else if (priority == RS_THREAD_PRIORITY_MIDDLE)
    param.sched_priority = (low + high) / 2;
  else
    param.sched_priority = high;
  pthread_setschedparam(thread->id, policy, &param);
}

void rs_thread_once(pthread_once_t *control, void (*function)(void)) {
  if (control == nullptr) {
    RS_FAIL("NULL");
    return;
  }
  if (pthread_once(control, function) != 0) RS_FAIL("Once only initialisation failed");
}

void rs_thread_block_signals(void) {
  sigset_t set;
  sigfillset(&set);
  sigdelset(&set, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

pthread_t rs_thread_self(void) { return pthread_self(); }

bool rs_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

bool rs_thread_is_main(void) {
  if (!g.main_recorded) {
    g.main_id = pthread_self();
    g.main_recorded = true;
  }
  return pthread_equal(g.main_id, pthread_self()) != 0;
}

pthread_t rs_thread_id(const thread_t *thread) {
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
  if (record == nullptr && g.key != nullptr) {
    record = static_cast<exception_state_t *>(mem_calloc(sizeof(exception_state_t)));
    record->magic1 = EXCEPTION_STATE_MAGIC1;
    record->magic2 = EXCEPTION_STATE_MAGIC2;
    rs_thread_key_set(g.key, record);
  }
  return record != nullptr ? record : &g_main_record;
}

exception_state_t *rs_thread_data_get(void) {
  if (rs_thread_is_main()) return &g_main_record;
  exception_state_t *record = static_cast<exception_state_t *>(rs_thread_key_get(g.key));
  return record != nullptr ? record : &g_main_record;
}

void rs_thread_data_release(void) {
  if (rs_thread_is_main() || g.key == nullptr) return;
  exception_state_t *record = static_cast<exception_state_t *>(rs_thread_key_get(g.key));
  if (record == nullptr) return;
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
  if (--g.count == 0) {
    thread_key_t *key = g.key;
    g.key = nullptr;
    if (key != nullptr) rs_thread_key_delete(key);
    g.main_recorded = false;
  }
}

uint64_t rs_thread_package_count(void) { return g.count; }
