// Named threads over Win32 threads. The name is the library's own: Windows
// is not told it. No signal mask exists to set.
#include <process.h>
#include <windows.h>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_thread.h"
#include <openssl/crypto.h>

namespace {

// Has the signature _beginthreadex requires; returning 0 ends the thread through the C runtime.
unsigned __stdcall rs_thread_main(void *argument) {
  rs_thread_run(static_cast<thread_t *>(argument));
  return 0;
}

}  // namespace

bool rs_thread_sys_start(thread_t *thread, size_t stack_size) {
  unsigned id = 0;
  // _beginthreadex sets up the C runtime's per-thread state and, unlike _beginthread, leaves the
  // handle open, so rs_thread_join can wait on it and must close it.
  uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), rs_thread_main,
                                    thread, 0, &id);
  if (handle == 0) return false;
  thread->id = id;
  thread->handle = reinterpret_cast<void *>(handle);
  return true;
}

void rs_thread_join(thread_t *thread) {
  rs_thread_check(thread);
  HANDLE handle = static_cast<HANDLE>(thread->handle);
  // The wait comes before the close and the free because the running thread may still use this
  // record. Join ends the record's life, so a thread is joined once.
  if (WaitForSingleObject(handle, INFINITE) == WAIT_FAILED) RS_FAIL("Thread join failed.");
  CloseHandle(handle);
  thread->magic1 = THREAD_MAGIC1_JOINED;
  thread->magic2 = THREAD_MAGIC2_JOINED;
  mem_free(thread);
}

void rs_thread_exit(void) {
  // Both clean-ups act for the ending thread itself and must come first, since _endthreadex does
  // not return.
  OPENSSL_thread_stop();  // the TLS library's per-thread state, as on POSIX
  rs_thread_data_release();
  _endthreadex(0);
  for (;;) {}  // not reached
}

void rs_thread_set_priority(thread_t *thread, uint32_t priority) {
  rs_thread_check(thread);
  // HIGH matches no assignment below and keeps this initial level.
  int level = THREAD_PRIORITY_HIGHEST;
  if (priority == RS_THREAD_PRIORITY_LOW)
    level = THREAD_PRIORITY_LOWEST;
  else if (priority == RS_THREAD_PRIORITY_MIDDLE)
    level = THREAD_PRIORITY_NORMAL;
  else if (priority != RS_THREAD_PRIORITY_HIGH)
    RS_FAIL("Unknown thread priority.");
  SetThreadPriority(static_cast<HANDLE>(thread->handle), level);
}

void rs_thread_block_signals(void) {}

rs_thread_id_t rs_thread_self(void) { return GetCurrentThreadId(); }

bool rs_thread_equal(rs_thread_id_t a, rs_thread_id_t b) { return a == b; }
