// Lock wrappers of the data-mover library: mutexes and condition variables.
//
// Misuse (a relock by the owner, an unlock by a non-owner, a failed system
// call) is a programming error and aborts the process: on POSIX every
// wrapper makes one call on an error-checking pthread mutex and fails the
// assertion "err == 0"; on Windows the records hold the runtime's own mutex
// and condition, whose checks report the misuse.
//
// The records are opaque bytes so that the common code never sees the
// platform's types (pthread_locks_posix.cc, platforms/win/pthread_locks_win.cc).
#ifndef ORVIK_LIB_PTHREAD_LOCKS_H
#define ORVIK_LIB_PTHREAD_LOCKS_H

enum { OST_MUTEX_BYTES = 72, OST_COND_BYTES = 104 };

struct ost_mutex_t {
  alignas(8) unsigned char sys[OST_MUTEX_BYTES];
};
struct ost_cond_t {
  alignas(8) unsigned char sys[OST_COND_BYTES];
};

void ost_mutex_init(ost_mutex_t *m);  // error-checking type
void ost_mutex_lock(ost_mutex_t *m);
void ost_mutex_unlock(ost_mutex_t *m);
void ost_mutex_destroy(ost_mutex_t *m);

// A condition is used with one mutex, named here (Windows binds the two);
// destroy it before its mutex.
void ost_cond_init(ost_cond_t *c, ost_mutex_t *m);
void ost_cond_destroy(ost_cond_t *c);
void ost_cond_wait(ost_cond_t *c, ost_mutex_t *m);  // m held and the one named at init
void ost_cond_signal(ost_cond_t *c);
void ost_cond_broadcast(ost_cond_t *c);

#endif
