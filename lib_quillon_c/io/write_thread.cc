// Background writer: a worker that waits for a buffer, writes it and reports.
#include "lib_quillon_c/io/write_thread.h"

#include <new>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// This is the worker's side of a handshake over awake. write_thread_write stores a request and
// sets 0, the worker writes the buffer and sets 1, and write_thread_wait takes the error stack.
// The loop ends on stop or after a failed write, so an uncollected stack is not overwritten. stop
// is tested before the wait for a destroy that came during a write, as awake is then back at 1,
// and after it for a destroy that woke an idle worker.
void write_thread(void *argument) {
  write_thread_t *w = static_cast<write_thread_t *>(argument);
  write_thread_check(w);
  for (;;) {
    if (w->stop.load() || w->error.load()) break;
    mutex_variable_wait_equal(w->awake, 0);
    if (w->stop.load()) break;
    if (w->buffer == nullptr) RS_FAIL("write_thread: Buffer is NULL!");
    int64_t written = 0;
    w->error_stack = rs_wrap_file_write_buffer(nullptr, w->log, nullptr, w->file, w->buffer,
                                               w->length, &written);
    if (w->error_stack != nullptr) w->error = 1;
    // This is set after a failure too, which releases a caller already blocked in
    // write_thread_wait.
    mutex_variable_set(w->awake, 1);
  }
  rs_thread_exit();
}

void release(write_thread_t *w) {
  // Creation may have failed before the variable existed.
  if (w->awake != nullptr) mutex_variable_destroy(w->awake);
  es_free(w->error_stack);
  w->magic1 = WRITE_THREAD_MAGIC1_FREED;
  w->magic2 = WRITE_THREAD_MAGIC2_FREED;
  // The record was built by placement new in mem_calloc memory, so its destructor is called by
  // hand.
  w->~write_thread_t();
  mem_free(w);
}

}  // namespace

void write_thread_check(const write_thread_t *w) {
  if (w == nullptr) {
    RS_FAIL("write_thread_check: Thread is NULL.");
    return;
  }
  RS_ASSERT(w->magic1 == WRITE_THREAD_MAGIC1, "write_thread_check: Mag1.");
  RS_ASSERT(w->magic2 == WRITE_THREAD_MAGIC2, "write_thread_check: Mag2.");
}

error_stack_t *write_thread_create(write_thread_t **writer, log_t *log, file_t *file) {
  *writer = nullptr;
  write_thread_t *w = new (mem_calloc(sizeof(write_thread_t))) write_thread_t;
  // What the worker reads is set before the launch, since it checks the magic numbers as soon as
  // it runs.
  w->magic1 = WRITE_THREAD_MAGIC1;
  w->magic2 = WRITE_THREAD_MAGIC2;
  w->log = log;
  w->file = file;
  w->stop = 0;
  w->error = 0;
  error_stack_t *e =
      rs_wrap_mutex_variable_create(nullptr, log, &w->awake, 1, "write thread awake variable");
  if (e == nullptr) e = rs_wrap_thread_launch(nullptr, log, &w->thread, write_thread, w, "write_thread");
  if (e != nullptr) {
    release(w);
    return e;
  }
  *writer = w;
  return nullptr;
}

void write_thread_write(write_thread_t *w, const void *buffer, uint64_t length) {
  write_thread_check(w);
  if (mutex_variable_get(w->awake) != 1) {
    RS_FAIL("write_thread_write: Attempt to write when thread is busy.");
    return;
  }
  if (w->error.load()) {
    RS_FAIL("write_thread_write: Attempt to write when thread is in error.");
    return;
  }
  // The request must be complete before awake drops to 0. The buffer is borrowed and must stay
  // valid until write_thread_wait returns.
  w->buffer = buffer;
  w->length = length;
  mutex_variable_set(w->awake, 0);
}

error_stack_t *write_thread_wait(write_thread_t *w) {
  write_thread_check(w);
  if (!w->error.load()) mutex_variable_wait_equal(w->awake, 1);
  // Seen 1 (or the error flag, which the worker sets before it): the result
  // fields are complete.
  mutex_variable_get(w->awake);
  error_stack_t *e = w->error_stack;
  w->error_stack = nullptr;
  return e;
}

uint64_t write_thread_pending_size(write_thread_t *w) {
  write_thread_check(w);
  // The length is not reset when a write ends, so a non-zero value does not mean the worker is
  // busy.
  return w->length;
}

void write_thread_destroy(write_thread_t *w) {
  write_thread_check(w);
  // stop goes first, or the worker could wake and take the old request again. A request not yet
  // begun is dropped, so collect it with write_thread_wait beforehand.
  w->stop = 1;
  mutex_variable_set(w->awake, 0);
  rs_thread_join(w->thread);
  release(w);
}
