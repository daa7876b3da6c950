// Condition variables over a Win32 semaphore (one unit wakes one waiter), a
// waiters-done event and a critical section guarding the waiter count.
// A signal given between a waiter's unlock and its wait is a semaphore unit
// and is not lost. A waiter that times out during a broadcast leaves its
// unit behind, so a later waiter may wake without a signal: callers
// re-check their condition after every wait.
#include <windows.h>

#include <cstring>

#include "platforms/win/quillon/condition_win.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "platforms/win/quillon/rs_mutex_win.h"

namespace {

struct condition_sys_t {
  int64_t waiters;            // threads inside a wait
  CRITICAL_SECTION section;   // guards waiters and broadcasting
  HANDLE semaphore;           // count 0 at start, at most 0x7FFFFFFF
  HANDLE waiters_done;        // auto-reset; set by the last waiter of a broadcast
  uint32_t broadcasting;      // 1 while a broadcast waits for its waiters
};
static_assert(sizeof(condition_sys_t) <= CONDITION_SYS_BYTES, "condition_t bytes too small");

condition_sys_t *sys_of(condition_t *c) { return reinterpret_cast<condition_sys_t *>(c->sys); }

unsigned last_error() { return static_cast<unsigned>(GetLastError()); }

void close_semaphore(HANDLE h) {
  if (!CloseHandle(h)) RS_FAIL("Can't close semaphore handle (error=%u).", last_error());
}

void close_event(HANDLE h) {
  if (!CloseHandle(h)) RS_FAIL("Can't close waiters done handle (error=%u).", last_error());
}

}  // namespace

bool condition_init(condition_t *condition, mutex_t *mutex) {
  memset(condition, 0, sizeof *condition);
  condition->magic1 = CONDITION_MAGIC1;
  condition->magic2 = CONDITION_MAGIC2;
  condition->mutex = mutex;
  condition_sys_t *s = sys_of(condition);
  s->semaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  InitializeCriticalSection(&s->section);
  s->waiters_done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (s->semaphore == nullptr || s->waiters_done == nullptr) {
    DeleteCriticalSection(&s->section);
    if (s->waiters_done != nullptr) close_event(s->waiters_done);
    if (s->semaphore != nullptr) close_semaphore(s->semaphore);
    return false;
  }
  condition_check(condition);
  return true;
}

DWORD condition_wait_ms(condition_t *condition, DWORD milliseconds) {
  condition_check(condition);
  condition_sys_t *s = sys_of(condition);
  EnterCriticalSection(&s->section);
  s->waiters++;
  LeaveCriticalSection(&s->section);

  DWORD r = rs_mutex_unlock_and_wait(condition->mutex, s->semaphore, milliseconds);

  EnterCriticalSection(&s->section);
  bool last_of_broadcast = s->broadcasting && s->waiters == 1;
  s->waiters--;
  LeaveCriticalSection(&s->section);

  if (last_of_broadcast)
    rs_mutex_signal_and_lock(condition->mutex, s->waiters_done);
  else
    rs_mutex_lock(condition->mutex);
  return r == WAIT_OBJECT_0 ? 0 : r;
}

void windows_condition_wait(condition_t *condition) {
  if (condition_wait_ms(condition, INFINITE) == WAIT_TIMEOUT)
    RS_FAIL("windows_condition_wait() timed out");
}

void condition_wait(condition_t *condition) { windows_condition_wait(condition); }

bool condition_timed_wait(condition_t *condition, uint64_t milliseconds) {
  // INFINITE (0xFFFFFFFF) would mean no limit: long waits go in slices.
  const uint64_t slice = 0xFFFFFFFEull;
  uint64_t left = milliseconds;
  for (;;) {
    DWORD part = static_cast<DWORD>(left < slice ? left : slice);
    if (condition_wait_ms(condition, part) != WAIT_TIMEOUT) return true;
    left -= part;
    if (left == 0) return false;
  }
}

void condition_signal(condition_t *condition) {
  condition_check(condition);
  condition_sys_t *s = sys_of(condition);
  EnterCriticalSection(&s->section);
  bool waiters = s->waiters > 0;
  LeaveCriticalSection(&s->section);
  if (waiters && !ReleaseSemaphore(s->semaphore, 1, nullptr))
    RS_FAIL("Unable to release semaphore (error=%u)", last_error());
}

void condition_broadcast(condition_t *condition) {
  condition_check(condition);
  condition_sys_t *s = sys_of(condition);
  // Held throughout, so that no new waiter joins a broadcast in progress.
  rs_mutex_sys_t *m = rs_mutex_sys(condition->mutex);
  bool take = !(m->locked && m->owner == GetCurrentThreadId());
  if (take) rs_mutex_lock(condition->mutex);
  EnterCriticalSection(&s->section);
  if (s->waiters > 0) {
    s->broadcasting = 1;
    if (!ReleaseSemaphore(s->semaphore, static_cast<LONG>(s->waiters), nullptr))
      RS_FAIL("Unable to release semaphore (errno=%u).", last_error());
    LeaveCriticalSection(&s->section);
    if (WaitForSingleObject(s->waiters_done, INFINITE) == WAIT_FAILED)
      RS_FAIL("Failed wait for waiters (error=%u)", last_error());
    s->broadcasting = 0;
  } else {
    LeaveCriticalSection(&s->section);
  }
  if (take) rs_mutex_unlock(condition->mutex);
}

void condition_finalise(condition_t *condition) {
  condition_check(condition);
  condition_sys_t *s = sys_of(condition);
  close_semaphore(s->semaphore);
  DeleteCriticalSection(&s->section);
  close_event(s->waiters_done);
  condition->magic1 = CONDITION_MAGIC1_FREED;
  condition->magic2 = CONDITION_MAGIC2_FREED;
}
