// Lock wrappers over error-checking POSIX mutexes and condition variables.
//
// Every wrapper makes exactly one system call and requires it to succeed: a
// failure (a relock by the owner, an unlock by a non-owner, ...) is a
// programming error and aborts the process with the assertion "err == 0".
#ifndef ORVIK_LIB_PTHREAD_LOCKS_H
#define ORVIK_LIB_PTHREAD_LOCKS_H

#include <pthread.h>

typedef pthread_mutex_t ost_mutex_t;
typedef pthread_cond_t ost_cond_t;

void ost_mutex_init(ost_mutex_t *m);  // error-checking type
void ost_mutex_lock(ost_mutex_t *m);
void ost_mutex_unlock(ost_mutex_t *m);
void ost_mutex_destroy(ost_mutex_t *m);

void ost_cond_init(ost_cond_t *c);  // default attributes
void ost_cond_destroy(ost_cond_t *c);
void ost_cond_wait(ost_cond_t *c, ost_mutex_t *m);
void ost_cond_signal(ost_cond_t *c);
void ost_cond_broadcast(ost_cond_t *c);

#endif
