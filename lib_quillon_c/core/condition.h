// Condition variables bound to one mutex_t (not owned: destroy the condition
// before its mutex). Waits are made with the bound mutex held, and callers
// re-check what they wait for after every wake-up (either form may wake
// without a signal). On POSIX timed waits take their deadline from the wall
// clock, so a jump of the system time shortens or lengthens them. Failures
// of the system calls are assertions.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/rs_mutex.h"

enum : uint32_t {
  CONDITION_MAGIC1 = 0xD532E5B3u,
  CONDITION_MAGIC2 = 0xE6CE36A5u,
  CONDITION_MAGIC1_FREED = 0x2ACD1A4Cu,
  CONDITION_MAGIC2_FREED = 0x1931C95Au,
};

enum { CONDITION_SYS_BYTES = 80 };

struct condition_t {
  uint32_t magic1;
  mutex_t *mutex;
  // POSIX: a pthread condition; Windows: waiter count, critical section,
  // semaphore, waiters-done event and broadcast flag.
  alignas(8) unsigned char sys[CONDITION_SYS_BYTES];
  uint32_t magic2;
};

// Null when the system refuses.
condition_t *condition_create(mutex_t *mutex);
// Embedded condition (zeroed first); true when the system call succeeded.
bool condition_init(condition_t *condition, mutex_t *mutex);

void condition_wait(condition_t *condition);
// True when woken before the time ran out; false on time-out or failure.
bool condition_timed_wait(condition_t *condition, uint64_t milliseconds);
void condition_signal(condition_t *condition);
void condition_broadcast(condition_t *condition);

void condition_finalise(condition_t *condition);
void condition_destroy(condition_t *condition);

// Asserts "Thread cond is NULL!", "Mag1 failed." or "Mag2 failed.".
void condition_check(const condition_t *condition);
