// Background hash thread: one running signature over a sequence of buffers,
// computed on its own thread so that a stream is hashed while the caller
// reads or writes the next buffer.
//
// Callers may rely on: at most one buffer is in flight; a submitted buffer
// must stay unchanged until the next submit, wait or finish returns; the
// answer equals one signature over the concatenation of the buffers. One
// caller thread drives an object.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"

struct log_t;
struct mutex_variable_t;
struct signature_t;
struct thread_t;

enum : uint32_t {
  HASH_THREAD_MAG1 = 0xC6F6C184u,
  HASH_THREAD_MAG2 = 0xC1441E63u,
  HASH_THREAD_MAG1_DEAD = 0x39093E7Bu,
  HASH_THREAD_MAG2_DEAD = 0x3EBBE19Cu,
};

struct hash_thread_object_t {
  uint32_t mag1;
  thread_t *thread;
  mutex_variable_t *awake;  // 1 idle, 0 a buffer is pending
  signature_t *signature;
  const void *data;
  uint64_t length;
  volatile bool stop;
  uint32_t mag2;
};

error_stack_t *hash_thread_start(hash_thread_object_t **out, log_t *log, uint32_t signature_id);
void hash_thread_submit(hash_thread_object_t *thread, const void *data, uint64_t length);
void hash_thread_wait(hash_thread_object_t *thread);
// The answer so far (the signature's width in bytes); hashing may go on.
void hash_thread_finish(hash_thread_object_t *thread, void *answer);
void hash_thread_free(hash_thread_object_t *thread);
void hash_thread_check(const hash_thread_object_t *thread);
