// Thread-specific data keys: one value per thread under one key.
// Creation and deletion happen once (the runtime's start and end); get and
// set act on the calling thread's value only.  Destructors are not
// supported.  Failures of the system calls are assertions.  The key is a
// pthread key on POSIX and a thread-local-storage index on Windows.
#ifndef LIB_QUILLON_C_THREAD_KEY_H
#define LIB_QUILLON_C_THREAD_KEY_H

#include <stdint.h>

#define THREAD_KEY_MAGIC1 0xD4BFAD78u
#define THREAD_KEY_MAGIC2 0xE4FEDC11u
#define THREAD_KEY_MAGIC1_FREED 0x2B405287u
#define THREAD_KEY_MAGIC2_FREED 0x1B0123EEu

typedef struct thread_key_t {
  uint32_t magic1;
  uint32_t key;
  uint32_t magic2;
} thread_key_t;

// A non-null destructor asserts "Destructor function pointer not implemented.".
thread_key_t *rs_thread_key_create(void (*destructor)(void *));
void *rs_thread_key_get(thread_key_t *key);  // null where the thread set nothing
void rs_thread_key_set(thread_key_t *key, void *value);
void rs_thread_key_delete(thread_key_t *key);
void rs_thread_key_check(const thread_key_t *key);

#endif
