// Named threads over pthreads: start with the kernel thread name, join,
// exit, priorities, signal masks.
#include "lib_quillon_c/core/rs_thread_posix.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/net/rs_secure_socket.h"

// Runs the threads on pthreads. rs_thread_sys_start launches rs_thread_main, which sets the
// kernel's thread name and enters rs_thread_run; rs_thread_join waits for the end and frees the
// record, so the record must not be used after it. Ids are kept as 64-bit integers and cast back
// to pthread_t, which is why the width is checked here.
static_assert(sizeof(pthread_t) <= sizeof(rs_thread_id_t), "pthread_t wider than the thread id");

namespace {

pthread_t sys_id(const thread_t *thread) { return static_cast<pthread_t>(thread->id); }

void *rs_thread_main(void *argument) {
  thread_t *thread = static_cast<thread_t *>(argument);
  // Linux allows 16 bytes for a thread name with its zero, exactly the size of the record's field.
  // A failure is only logged, with the id from pthread_self() because the creator may not have
  // stored thread->id yet.
  if (prctl(PR_SET_NAME, thread->name, 0, 0, 0) != 0) {
    int e = errno;
    low_log_printf(6, startup_params_second_identifier(), "Could not set thread 0x%lx name to '%s' - %s",
                   static_cast<unsigned long>(pthread_self()), thread->name, strerror(e));
  }
  rs_thread_run(thread);
  return nullptr;
}

}  // namespace

bool rs_thread_sys_start(thread_t *thread, size_t stack_size) {
  pthread_t id;
  pthread_attr_t attributes;
  bool ok = pthread_attr_init(&attributes) == 0;
  if (ok) {
    // A stack size the system refuses, such as one below its minimum, skips the creation and makes
    // the result false.
    ok = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
         pthread_create(&id, &attributes, rs_thread_main, thread) == 0;
    if (pthread_attr_destroy(&attributes) != 0) RS_FAIL("Failed to destroy thread attributes.");
  }
  // Only the creator reads the id (to join), so it is stored after the start.
  if (ok) thread->id = static_cast<rs_thread_id_t>(id);
  return ok;
}

void rs_thread_join(thread_t *thread) {
  rs_thread_check(thread);
  // The running thread reads its name, body and argument from the record, so the record may be
  // freed only after the join.
  if (pthread_join(sys_id(thread), nullptr) != 0) RS_FAIL("pthread_join() failed.");
  thread->magic1 = THREAD_MAGIC1_JOINED;
  thread->magic2 = THREAD_MAGIC2_JOINED;
  mem_free(thread);
}

void rs_thread_exit(void) {
  rs_secure_socket_thread_cleanup();  // the TLS library's per-thread error state
  // pthread_exit does not return to rs_thread_run, so the release at its end is never reached and
  // has to happen here.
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
  if (pthread_getschedparam(sys_id(thread), &policy, &param) != 0) return;
  // On Linux SCHED_FIFO spans 1 to 99, giving 1, 50 and 99; SCHED_OTHER has 0 at both ends, so all
  // three priorities coincide there.
  int low = sched_get_priority_min(policy);
  int high = sched_get_priority_max(policy);
  if (priority == RS_THREAD_PRIORITY_LOW)
    param.sched_priority = low;
  else if (priority == RS_THREAD_PRIORITY_MIDDLE)
    param.sched_priority = (low + high) / 2;
  else
    param.sched_priority = high;
  pthread_setschedparam(sys_id(thread), policy, &param);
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
  // SIG_BLOCK adds to the current mask, so a SIGPROF that was already blocked stays blocked.
  sigfillset(&set);
  sigdelset(&set, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

rs_thread_id_t rs_thread_self(void) { return static_cast<rs_thread_id_t>(pthread_self()); }

bool rs_thread_equal(rs_thread_id_t a, rs_thread_id_t b) {
  return pthread_equal(static_cast<pthread_t>(a), static_cast<pthread_t>(b)) != 0;
}

