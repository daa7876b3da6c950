// POSIX lock wrappers: misuse is never silent, it aborts with the failing line.
#include "lib/pthread_locks.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Takes the return value, since the pthread calls report errors that way and not through errno.
void require_ok(int err, int line) {
  if (err == 0) return;
  fprintf(stderr, "Assertion \"%s\" failed: file \"%s\", line %d (error %d)\n",
          "err == 0", "../lib/pthread_locks", line, err);
  fflush(stderr);
  abort();
}

}  // namespace

// A macro, so that __LINE__ is the line of the failing wrapper and not one inside require_ok.
#define REQUIRE_OK(call) require_ok((call), __LINE__)

void ost_mutex_init(ost_mutex_t *m) {
  pthread_mutexattr_t attr;
  REQUIRE_OK(pthread_mutexattr_init(&attr));
  // This type makes a relock by the owner return EDEADLK and an unlock by another thread EPERM; a
  // normal mutex would hang on the relock instead.
  REQUIRE_OK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK));
  REQUIRE_OK(pthread_mutex_init(m, &attr));
  REQUIRE_OK(pthread_mutexattr_destroy(&attr));
}

void ost_mutex_lock(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_lock(m)); }
void ost_mutex_unlock(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_unlock(m)); }
void ost_mutex_destroy(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_destroy(m)); }

void ost_cond_init(ost_cond_t *c) { REQUIRE_OK(pthread_cond_init(c, nullptr)); }
void ost_cond_destroy(ost_cond_t *c) { REQUIRE_OK(pthread_cond_destroy(c)); }
// Waits can end without a signal, so callers must test their condition in a loop.
void ost_cond_wait(ost_cond_t *c, ost_mutex_t *m) { REQUIRE_OK(pthread_cond_wait(c, m)); }
void ost_cond_signal(ost_cond_t *c) { REQUIRE_OK(pthread_cond_signal(c)); }
void ost_cond_broadcast(ost_cond_t *c) { REQUIRE_OK(pthread_cond_broadcast(c)); }
