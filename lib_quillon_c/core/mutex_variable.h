// Mutex variables: a 64-bit counter under a mutex with a condition variable,
// on which threads wait until the value reaches a bound.
//
// Every operation works under the variable's own mutex; every change
// broadcasts, so each waiter re-tests its own bound. Timed waits take
// milliseconds (negative: no limit) and restart a full period at every
// wake-up; they return whether the bound holds when they end.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/rs_mutex.h"

enum : uint32_t {
  MUTEX_VARIABLE_MAGIC1 = 0xAC35CFB1u,
  MUTEX_VARIABLE_MAGIC2 = 0x16686E57u,
};

struct mutex_variable_t {
  uint32_t magic1;
  const char *name;  // not owned
  mutex_t mutex;
  condition_t condition;
  uint64_t value;
  uint32_t magic2;
};

// Null when the mutex or the condition cannot be made.
mutex_variable_t *mutex_variable_create(uint64_t initial, const char *name);
void mutex_variable_destroy(mutex_variable_t *variable);
void mutex_variable_check(const mutex_variable_t *variable);

uint64_t mutex_variable_get(mutex_variable_t *variable);
void mutex_variable_set(mutex_variable_t *variable, uint64_t value);
// Both return the value before the change.
uint64_t mutex_variable_add(mutex_variable_t *variable, uint64_t n);
uint64_t mutex_variable_increment(mutex_variable_t *variable);
void mutex_variable_subtract(mutex_variable_t *variable, uint64_t n);
void mutex_variable_decrement(mutex_variable_t *variable);

void mutex_variable_wait_at_least(mutex_variable_t *variable, uint64_t n);  // value >= n
void mutex_variable_wait_above(mutex_variable_t *variable, uint64_t n);     // value > n
void mutex_variable_wait_below(mutex_variable_t *variable, uint64_t n);     // value < n
void mutex_variable_wait_equal(mutex_variable_t *variable, uint64_t n);     // value == n
bool mutex_variable_timed_wait_at_least(int64_t milliseconds, mutex_variable_t *variable, uint64_t n);
bool mutex_variable_timed_wait_above(int64_t milliseconds, mutex_variable_t *variable, uint64_t n);
bool mutex_variable_timed_wait_below(int64_t milliseconds, mutex_variable_t *variable, uint64_t n);
bool mutex_variable_timed_wait_equal(int64_t milliseconds, mutex_variable_t *variable, uint64_t n);
