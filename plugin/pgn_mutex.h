// The plug-in's own process-wide locks.  The multi-threaded build uses
// plain POSIX mutexes; the single-threaded build (ORVIK_SINGLE_THREADED) has
// no plug-in locks at all, and every operation here succeeds doing nothing.
// Callers may rely on: lock/unlock return 0 or an errno value, never block
// in the single-threaded build, and PGN_MUTEX_INIT initialises statically.
#ifndef PLUGIN_PGN_MUTEX_H
#define PLUGIN_PGN_MUTEX_H

#ifndef ORVIK_SINGLE_THREADED
#include <pthread.h>

struct PgnMutex {
  pthread_mutex_t m;
};
#define PGN_MUTEX_INIT {PTHREAD_MUTEX_INITIALIZER}
constexpr bool kPgnMultiThreaded = true;

inline int pgnMutexLock(PgnMutex *mu) { return pthread_mutex_lock(&mu->m); }
inline int pgnMutexUnlock(PgnMutex *mu) { return pthread_mutex_unlock(&mu->m); }

// Many readers or one writer.
struct PgnRwLock {
  pthread_rwlock_t l;
};
#define PGN_RWLOCK_INIT {PTHREAD_RWLOCK_INITIALIZER}
inline int pgnReadLock(PgnRwLock *rw) { return pthread_rwlock_rdlock(&rw->l); }
inline int pgnWriteLock(PgnRwLock *rw) { return pthread_rwlock_wrlock(&rw->l); }
inline int pgnRwUnlock(PgnRwLock *rw) { return pthread_rwlock_unlock(&rw->l); }

#else

struct PgnMutex {
  int unused;
};
#define PGN_MUTEX_INIT {0}
constexpr bool kPgnMultiThreaded = false;

inline int pgnMutexLock(PgnMutex *) { return 0; }
inline int pgnMutexUnlock(PgnMutex *) { return 0; }

struct PgnRwLock {
  int unused;
};
#define PGN_RWLOCK_INIT {0}
inline int pgnReadLock(PgnRwLock *) { return 0; }
inline int pgnWriteLock(PgnRwLock *) { return 0; }
inline int pgnRwUnlock(PgnRwLock *) { return 0; }

#endif

#endif  // PLUGIN_PGN_MUTEX_H
