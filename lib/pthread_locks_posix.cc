// POSIX lock wrappers: misuse is never silent, it aborts with the failing line.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/pthread_locks.h"

// Runs the lock wrappers on pthread objects placed inside the byte arrays of ost_mutex_t and
// ost_cond_t. The sys overloads give the typed view of a record, and the result of each pthread
// call goes to require_ok, which aborts on an error. The build stops here if a platform's objects
// outgrow the arrays.
static_assert(sizeof(pthread_mutex_t) <= OST_MUTEX_BYTES, "ost_mutex_t bytes too small");
static_assert(sizeof(pthread_cond_t) <= OST_COND_BYTES, "ost_cond_t bytes too small");

namespace {

void require_ok(int err, int line) {
  if (err == 0) return;
  fprintf(stderr, "Assertion \"%s\" failed: file \"%s\", line %d (error %d)\n",
          "err == 0", "../lib/pthread_locks", line, err);
  fflush(stderr);
  abort();
}

// The cast depends on the size checks above and the record's alignment. A record must not be
// copied or moved once initialised, as pthread objects work only at their own address.
pthread_mutex_t *sys(ost_mutex_t *m) { return reinterpret_cast<pthread_mutex_t *>(m->sys); }
pthread_cond_t *sys(ost_cond_t *c) { return reinterpret_cast<pthread_cond_t *>(c->sys); }

}  // namespace

#define REQUIRE_OK(call) require_ok((call), __LINE__)

void ost_mutex_init(ost_mutex_t *m) {
  pthread_mutexattr_t attr;
  REQUIRE_OK(pthread_mutexattr_init(&attr));
  REQUIRE_OK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK));
  REQUIRE_OK(pthread_mutex_init(sys(m), &attr));
  REQUIRE_OK(pthread_mutexattr_destroy(&attr));
}

void ost_mutex_lock(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_lock(sys(m))); }
void ost_mutex_unlock(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_unlock(sys(m))); }
void ost_mutex_destroy(ost_mutex_t *m) { REQUIRE_OK(pthread_mutex_destroy(sys(m))); }

// The mutex is ignored because pthreads ties it to the condition only at the wait.
void ost_cond_init(ost_cond_t *c, ost_mutex_t *) { REQUIRE_OK(pthread_cond_init(sys(c), nullptr)); }
void ost_cond_destroy(ost_cond_t *c) { REQUIRE_OK(pthread_cond_destroy(sys(c))); }
void ost_cond_wait(ost_cond_t *c, ost_mutex_t *m) { REQUIRE_OK(pthread_cond_wait(sys(c), sys(m))); }
void ost_cond_signal(ost_cond_t *c) { REQUIRE_OK(pthread_cond_signal(sys(c))); }
void ost_cond_broadcast(ost_cond_t *c) { REQUIRE_OK(pthread_cond_broadcast(sys(c))); }
