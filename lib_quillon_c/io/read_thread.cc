// Background reader: a worker that waits for a request, reads and reports.
#include "lib_quillon_c/io/read_thread.h"

#include <new>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// One worker and its caller take turns through the awake variable. read_thread_load stores buffer
// and size and sets it to 0; the worker reads, stores the outcome and sets it back to 1, on which
// read_thread_wait collects the result. The worker leaves its loop after an error, at end of file
// or on stop, and read_thread_destroy joins it before the memory goes.
void read_thread_main(void *argument) {
  read_thread_t *r = static_cast<read_thread_t *>(argument);
  read_thread_check(r);
  for (;;) {
    if (r->stop.load() || r->error.load() || r->eof.load()) break;
    mutex_variable_wait_equal(r->awake, 0);
    // Destroy wakes the worker without a load, so stop is tested again before the buffer is used.
    if (r->stop.load()) break;
    if (r->buffer == nullptr) RS_FAIL("Buffer is NULL!");
    uint64_t got = 0;
    r->error_stack = rs_wrap_file_read(nullptr, r->log, nullptr, r->file, r->buffer, r->size, &got);
    r->bytes_read = got;
    // The error stack and byte count are stored before this flag, because read_thread_wait does
    // not wait once it sees the flag.
    if (r->error_stack != nullptr)
      r->error = 1;
    else if (got == 0)
      r->eof = 1;
    mutex_variable_set(r->awake, 1);
  }
  rs_thread_exit();
}

// Also serves a creation that failed halfway, so awake may still be null. An error stack that
// nobody collected is freed here.
void release(read_thread_t *r) {
  if (r->awake != nullptr) mutex_variable_destroy(r->awake);
  es_free(r->error_stack);
  r->magic1 = READ_THREAD_MAGIC1_FREED;
  r->magic2 = READ_THREAD_MAGIC2_FREED;
  r->~read_thread_t();
  mem_free(r);
}

}  // namespace

void read_thread_check(const read_thread_t *r) {
  if (r == nullptr) {
    RS_FAIL("Thread is NULL.");
    return;
  }
  RS_ASSERT(r->magic1 == READ_THREAD_MAGIC1, "Mag1.");
  RS_ASSERT(r->magic2 == READ_THREAD_MAGIC2, "Mag2.");
}

error_stack_t *read_thread_create(read_thread_t **reader, log_t *log, file_t *file) {
  *reader = nullptr;
  read_thread_t *r = new (mem_calloc(sizeof(read_thread_t))) read_thread_t;
  r->magic1 = READ_THREAD_MAGIC1;
  r->magic2 = READ_THREAD_MAGIC2;
  r->log = log;
  r->file = file;
  r->eof = 0;
  r->stop = 0;
  r->error = 0;
  // Starts at 1, idle, so the worker sleeps until the first load. It must exist before the launch,
  // since the worker waits on it.
  error_stack_t *e =
      rs_wrap_mutex_variable_create(nullptr, log, &r->awake, 1, "read thread awake variable");
  if (e == nullptr) e = rs_wrap_thread_launch(nullptr, log, &r->thread, read_thread_main, r, "read_thread");
  if (e != nullptr) {
    release(r);
    return e;
  }
  *reader = r;
  return nullptr;
}

void read_thread_load(read_thread_t *r, void *buffer, uint64_t size) {
  read_thread_check(r);
  if (mutex_variable_get(r->awake) != 1) {
    RS_FAIL("Attempt to load when thread is busy.");
    return;
  }
  if (r->error.load()) {
    RS_FAIL("Attempt to load when thread is in error.");
    return;
  }
  if (r->eof.load()) {
    RS_FAIL("Attempt to load after reaching EOF.");
    return;
  }
  r->buffer = buffer;
  r->size = size;
  // Comes last: from here on the worker may use buffer and size, and the buffer must stay valid
  // until the read is over.
  mutex_variable_set(r->awake, 0);
}

error_stack_t *read_thread_wait(read_thread_t *r, uint64_t *bytes_read, bool *eof) {
  read_thread_check(r);
  if (!r->error.load()) mutex_variable_wait_equal(r->awake, 1);
  mutex_variable_get(r->awake);
  if (bytes_read != nullptr) *bytes_read = r->bytes_read;
  if (eof != nullptr) *eof = r->eof.load() != 0;
  // The stack passes to the caller and is cleared here, so release cannot free it a second time.
  error_stack_t *e = r->error_stack;
  r->error_stack = nullptr;
  return e;
}

void read_thread_destroy(read_thread_t *r) {
  read_thread_check(r);
  r->stop = 1;
  // Wakes an idle worker; one in the middle of a read finishes it and then sees stop at the top of
  // its loop.
  mutex_variable_set(r->awake, 0);
  rs_thread_join(r->thread);
  release(r);
}
