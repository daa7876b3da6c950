// The retrieve stream's asynchronous requests: served in issue order by
// the stream's own thread, collected in that order, cancelled while queued.
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

using namespace bp_retrieve_stream_internal;  // the pieces' shared helpers

namespace bp_retrieve_stream_internal {

// Ends the request side of a stream. The state is changed under request_mutex, which
// request_thread holds whenever it tests it, so the loop ends after the request in hand. Only then
// are the leftovers freed, served but uncollected ones included, since nothing else touches the
// queue by that time. A stream that never issued a request has no thread and stays in
// kThreadNotStarted.
void stop_thread(bp_retrieve_stream_t *s) {
  {
    std::lock_guard<std::mutex> hold(s->request_mutex);
    if (s->thread_state == kThreadRunning) s->thread_state = kThreadFinished;
    s->condition.notify_all();
  }
  // Joined with request_mutex released: the thread must take it again after a read before it can
  // see the new state, so joining under the lock would deadlock.
  if (s->thread != nullptr) rs_thread_join(s->thread);
  s->thread = nullptr;
  if (!s->requests.empty())
    BP_LOG(s->log, LOG_LEVEL_WARNING,
           "Retrieve stream destroyed while holding at least one retrieve stream request.");
  for (request_element_t &x : s->requests) {
    // Destroying a request does not touch its buffer, so an uncollected one has its buffer
    // destroyed here first.
    if (x.request->buffer != nullptr) bp_stream_buffer_destroy(x.request->buffer, s->log);
    bp_local_retrieve_request_destroy(x.request);
  }
  s->requests.clear();
}

}  // namespace bp_retrieve_stream_internal

bp_local_retrieve_request_t *bp_local_retrieve_request_create(void) {
  auto *r = new bp_local_retrieve_request_t{};
  r->magic1 = BP_RETRIEVE_REQUEST_MAGIC1;
  r->magic2 = BP_RETRIEVE_REQUEST_MAGIC2;
  return r;
}

void bp_local_retrieve_request_check(const bp_local_retrieve_request_t *r) {
  RS_ASSERT(r != nullptr, "Retrieve stream request is NULL.");
  RS_ASSERT(r->magic1 == BP_RETRIEVE_REQUEST_MAGIC1, "Retrieve stream request magic 1.");
  RS_ASSERT(r->magic2 == BP_RETRIEVE_REQUEST_MAGIC2, "Retrieve stream request magic 2.");
}

void bp_local_retrieve_request_destroy(bp_local_retrieve_request_t *r) {
  bp_local_retrieve_request_check(r);
  if (r->error != nullptr) es_free(r->error);
  r->magic1 = BP_RETRIEVE_REQUEST_MAGIC1_DEAD;
  r->magic2 = BP_RETRIEVE_REQUEST_MAGIC2_DEAD;
  delete r;
}

// Takes over e and frees the error held before; a null e clears it. An error set before the
// request is issued makes request_thread pass it over unread, as if cancelled.
void bp_local_retrieve_request_set_error(bp_local_retrieve_request_t *r, error_stack_t *e) {
  bp_local_retrieve_request_check(r);
  if (r->error != nullptr) es_free(r->error);
  r->error = e;
}

// Hands out a copy that the caller must free; the request keeps its own error until it is replaced
// or destroyed.
error_stack_t *bp_local_retrieve_request_get_error(const bp_local_retrieve_request_t *r) {
  bp_local_retrieve_request_check(r);
  return r->error != nullptr ? es_copy(r->error) : nullptr;
}

namespace {

// One request's bytes into its buffer; the stream's lock is taken as for
// any read.
void serve(bp_retrieve_stream_t *s, bp_local_retrieve_request_t *r, uint64_t *result, error_stack_t **error) {
  *result = 0;
  void *address = nullptr;
  // Each later step runs only while e is null, so a missing buffer is never asked for its
  // remaining size and a failed check never reaches the read.
  error_stack_t *e = r->buffer != nullptr ? bp_stream_buffer_map(r->buffer, &address)
                                          : es_new(ES_CODE_INVALID_ARGUMENT, "The request has no buffer.");
  if (e == nullptr && r->length > bp_stream_buffer_get_remaining(r->buffer))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "The request is longer than its buffer.");
  if (e == nullptr) {
    // Only inner_mutex is held during the read; request_mutex is free, so issue, wait and cancel
    // go on working while a long read runs.
    std::lock_guard<std::mutex> hold(s->inner_mutex);
    e = checked_read_at(s, s->log, static_cast<uint8_t *>(address), r->length, r->offset, result);
  }
  *error = e;
}

// Serves the queue from the front. Entries before index `served` are done and the one at `served`
// is next, so served never exceeds the queue's size. The lock is held except while waiting or
// reading.
void request_thread(void *argument) {
  auto *s = static_cast<bp_retrieve_stream_t *>(argument);
  std::unique_lock<std::mutex> lock(s->request_mutex);
  s->thread_state = kThreadRunning;
  // Wakes the issue call that started this thread and waits for the state to leave
  // kThreadNotStarted.
  s->condition.notify_all();
  while (s->thread_state == kThreadRunning) {
    if (s->served == s->requests.size()) {
      s->condition.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    request_element_t &x = s->requests[s->served];
    bp_local_retrieve_request_t *r = x.request;
    uint64_t result = 0;
    error_stack_t *e = nullptr;
    // A cancelled request already holds its error and is not read.
    if (r->error == nullptr) {
      // Marked before the lock is dropped: cancel leaves a request in this state alone, so
      // r->error is still null when the result is written back and no error is overwritten.
      x.state = kElementReading;
      lock.unlock();
      serve(s, r, &result, &e);
      lock.lock();
      r->result = result;
      r->error = e;
    }
    // Still counts the right entry if wait collected others during the read, since each pop also
    // lowers served. With served 2 and entry 2 being read, one pop makes them 1 and 1, and this
    // step gives 2.
    s->served++;
    s->condition.notify_all();
  }
}

}  // namespace

// Queues all n requests or, on a limit or thread error, none. The first call starts the thread.
// The queue keeps the pointers, so the requests must stay alive until wait returns them.
error_stack_t *bp_retrieve_stream_issue(bp_retrieve_stream_t *s, bp_local_retrieve_request_t **requests, uint64_t n) {
  bp_retrieve_stream_check(s);
  RS_ASSERT(requests != nullptr, "NULL array object.");
  if (n == 0) return nullptr;
  std::unique_lock<std::mutex> lock(s->request_mutex);
  RS_ASSERT(s->thread_state != kThreadFinished, "Retrieve stream thread is finished.");
  // Served requests not yet collected count against the limit too. Testing n first keeps the
  // subtraction from wrapping. With a limit of 10 and 8 held, n = 2 passes (8 < 8 is false) and n
  // = 3 fails (7 < 8).
  if (s->request_limit < n || s->request_limit - n < s->requests.size())
    return es_new(ES_CODE_VD_LIMIT, "Retrieve stream queue limit reached.");
  if (s->thread == nullptr) {
    error_stack_t *e = bp_thread_create(s->log, request_thread, s, "retrieve_stream", &s->thread);
    if (e != nullptr) return e;
    // The wait releases request_mutex, which the new thread needs before it can report itself
    // running.
    s->condition.wait(lock, [s] { return s->thread_state != kThreadNotStarted; });
  }
  for (uint64_t i = 0; i < n; i++) {
    bp_local_retrieve_request_check(requests[i]);
    requests[i]->token = ++s->tokens_issued;
    s->requests.push_back(request_element_t{requests[i], kElementQueued});
  }
  s->condition.notify_all();
  return nullptr;
}

// Returns the oldest served request. A null return says only that one was collected: a failed or
// cancelled read carries its error inside the request. A timeout of -1 waits without limit, and 0
// answers at once.
error_stack_t *bp_retrieve_stream_wait(bp_retrieve_stream_t *s, int64_t timeout_ms, bp_local_retrieve_request_t **out) {
  bp_retrieve_stream_check(s);
  RS_ASSERT(*out == nullptr, "Request must be NULL.");
  RS_ASSERT(timeout_ms >= -1, "Invalid timeout value.");
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(s->request_mutex);
  while (s->served == 0) {
    if (ms_terminating()) {
      error_stack_t *e = es_new(ES_CODE_VD_CANCELLED, "Internal reference #6E2B7A05.");
      es_add(e, ms_hard_terminating() ? "Hard terminating, operation cancelled."
                                      : "Soft terminating, operation cancelled.");
      return e;
    }
    int64_t slice = 5000;
    if (timeout_ms >= 0) {
      const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
      if (spent >= timeout_ms)
        return es_new(ES_CODE_VD_TIMEOUT, "Timeout occurred waiting for a retrieve stream request.");
      // With a timeout of 250 ms and no wake-up, the waits are about 100, 100 and 50 ms, and then
      // the timeout is returned.
      slice = std::min<int64_t>(slice, timeout_ms - spent);
    }
    // Short slices so that a termination is seen without a wake-up.
    s->condition.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(slice, 100)));
    RS_ASSERT(s->thread_state != kThreadFinished, "Retrieve stream thread is finished.");
  }
  *out = s->requests.front().request;
  // The request now belongs to the caller, and stop_thread will no longer free it. Popping and
  // lowering served go together to keep the index of the next request right.
  s->requests.pop_front();
  s->served--;
  s->condition.notify_all();
  return nullptr;
}

// Only sets an error; the request keeps its place and still has to be collected through wait. A
// token already collected is no longer in the queue and is answered as unknown.
error_stack_t *bp_retrieve_stream_cancel(bp_retrieve_stream_t *s, uint64_t token) {
  bp_retrieve_stream_check(s);
  std::lock_guard<std::mutex> hold(s->request_mutex);
  if (s->thread_state == kThreadNotStarted)
    return es_new(ES_CODE_NOT_SUPPORTED, "Retrieve requests may only be cancelled after a request has been issued.");
  RS_ASSERT(s->thread_state != kThreadFinished, "Retrieve stream thread is finished.");
  for (uint64_t i = 0; i < s->requests.size(); i++) {
    request_element_t &x = s->requests[i];
    if (x.request->token != token) continue;
    // Served or being read: it comes back as it is.
    if (i >= s->served && x.state == kElementQueued && x.request->error == nullptr)
      x.request->error = es_new(ES_CODE_VD_CANCELLED, "Retrieve stream request cancelled by client.");
    return nullptr;
  }
  return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown retrieve stream token.");
}
