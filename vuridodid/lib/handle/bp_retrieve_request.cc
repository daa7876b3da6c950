// bp_retrieve_request: asynchronous requests on a local retrieve stream,
// served by one worker thread per stream over the seam's positional read;
// a remote stream hands them to its StreamBLOB transaction.
#include "vuridodid/lib/handle/bp_retrieve_request.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

// Serves asynchronous reads of one stream with a single worker thread. A request moves from queued
// to running to done, and leaves when the caller collects it. The mutex guards both queues, the
// running request and the flags, but is released during the read itself, so callers can submit,
// cancel or collect meanwhile. The state is made on first use and the thread with the first
// accepted batch, while a stream with a remote part passes its requests on instead. Teardown joins
// the worker before freeing what is left.
struct bp_retrieve_async_t {
  std::mutex mutex;
  // Shared by the worker, which waits for work or stop, and by callers waiting for results.
  // Signals therefore use notify_all, as waking a single thread could pick the wrong side.
  std::condition_variable changed;
  std::thread worker;
  bool stop = false;
  std::deque<bp_retrieve_stream_request_t *> queued, done;
  // The request being read. It is in neither queue meanwhile, so the limit check and cancel look
  // at it separately.
  bp_retrieve_stream_request_t *running = nullptr;
  // Set by a cancel that arrives during the read and applied by the worker once the read returns.
  bool cancel_running = false;
  // Starts at 1 because token 0 marks a request not yet issued.
  uint64_t next_token = 1;
  bp_retrieve_buffer_budget_t budget{};
  // The first failed read: the stream is done for, and every request
  // queued after it answers a copy instead of reading.
  error_stack_t *failure = nullptr;
};

bp_retrieve_stream_request_t *bp_retrieve_stream_request_create(bp_stream_buffer_t *buffer,
                                                                uint64_t blob_offset,
                                                                uint64_t length) {
  return new bp_retrieve_stream_request_t{buffer, blob_offset, length, 0, nullptr, 0, nullptr};
}

void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request_t *request) {
  if (request == nullptr) return;
  es_free(request->error);
  delete request;
}

namespace {

error_stack_t *cancelled() {
  return es_new(ES_CODE_VD_CANCELLED, "Retrieve stream request cancelled by client.");
}

// Fills one request's buffer from the BLOB; true when the read itself
// failed (not the request's own buffer).
bool serve(bp_handle_retrieve_stream_t *stream, bp_retrieve_stream_request_t *r) {
  void *address = nullptr;
  error_stack_t *e = bp_stream_buffer_map(r->buffer, &address);
  uint64_t count = 0;
  // Checked before reading, as the store is given only an address and a byte count.
  if (e == nullptr && r->length > bp_stream_buffer_get_remaining(r->buffer))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "The request is longer than its buffer.");
  uint64_t length = stream->length;
  bool read_failed = false;
  // A request of length zero, or one starting at or past the end of the BLOB, completes with 0
  // bytes and no error.
  if (e == nullptr && r->blob_offset < length && r->length > 0) {
    // Cuts the request at the end of the BLOB: for 100 bytes, offset 90 and length 20, want is 10.
    uint64_t want = r->length < length - r->blob_offset ? r->length : length - r->blob_offset;
    e = stream->ops->retrieve_read_at(stream->stream, r->blob_offset, address, want, &count);
    // Only a failed store read dooms the stream. A buffer that cannot be mapped or is too short
    // fails its own request, and later ones are still served.
    read_failed = e != nullptr;
  }
  r->result = e == nullptr ? count : 0;
  r->error = e;
  return read_failed;
}

void work(bp_handle_retrieve_stream_t *stream, bp_retrieve_async_t *a) {
  std::unique_lock<std::mutex> lock(a->mutex);
  for (;;) {
    // The predicate is tested before sleeping, so requests queued before the worker got here are
    // not missed.
    a->changed.wait(lock, [a] { return a->stop || !a->queued.empty(); });
    // Stop wins over waiting work; bp_retrieve_async_destroy frees the requests still queued.
    if (a->stop) return;
    bp_retrieve_stream_request_t *r = a->queued.front();
    a->queued.pop_front();
    if (a->failure != nullptr) {
      r->result = 0;
      // Each request owns and frees its error, so it needs a copy of its own.
      r->error = es_copy(a->failure);
      a->done.push_back(r);
      a->changed.notify_all();
      continue;
    }
    // Set under the same lock as the removal from the queue, so other threads always find the
    // request in one place.
    a->running = r;
    // Cleared for each request, or an earlier cancel would hit this one.
    a->cancel_running = false;
    lock.unlock();
    const bool failed = serve(stream, r);
    lock.lock();
    // Set at most once, because the branch above keeps later requests from reading.
    if (failed) a->failure = es_copy(r->error);
    // A cancel does not interrupt the read, and an error from the read takes precedence over it.
    if (a->cancel_running && r->error == nullptr) r->error = cancelled();
    a->running = nullptr;
    a->done.push_back(r);
    a->changed.notify_all();
  }
}

bp_retrieve_async_t *async_of(bp_handle_retrieve_stream_t *stream) {
  if (stream->async == nullptr) {
    auto *a = new bp_retrieve_async_t;
    const bp_settings_t *settings = bp_session_handle_get_settings(stream->session);
    int64_t limit = bp_settings_get(settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE);
    // A negative setting counts as 0, since the cast would otherwise turn it into a huge limit.
    a->budget.limit = limit > 0 ? static_cast<uint64_t>(limit) : 0;
    stream->async = a;
  }
  return stream->async;
}

}  // namespace

error_stack_t *bp_handle_retrieve_stream_create_buffer(bp_handle_retrieve_stream_t *stream,
                                                       bp_server_access_t *access, uint32_t kind,
                                                       uint64_t length, uint64_t offset,
                                                       uint32_t segment_type, const rope_t *key,
                                                       bp_stream_buffer_t **buffer) {
  *buffer = nullptr;
  if (stream->remote != nullptr)
    return bp_error_not_supported("406766C1", "The budget buffer create interface is not supported in a remote retrieve. remote retrieve.");
  bp_retrieve_async_t *a = async_of(stream);
  return bp_retrieve_buffer_budget_create(&a->budget, access, kind, length, offset, segment_type, key,
                                          buffer);
}

void bp_handle_retrieve_stream_release_buffer(bp_handle_retrieve_stream_t *stream,
                                              bp_stream_buffer_t *buffer) {
  // Buffer creation is refused for remote streams, so there is no budget to give back to.
  if (stream->remote != nullptr) return;
  bp_retrieve_buffer_budget_release(&async_of(stream)->budget, buffer);
}

error_stack_t *bp_handle_retrieve_stream_async_request(bp_handle_retrieve_stream_t *stream,
                                                       bp_retrieve_stream_request_t **requests,
                                                       uint64_t count) {
  if (stream->remote != nullptr) return bp_trans_stream_async_request(stream->remote, requests, count);
  bp_retrieve_async_t *a = async_of(stream);
  int64_t limit = bp_settings_get(bp_session_handle_get_settings(stream->session),
                                  BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT);
  std::lock_guard<std::mutex> lock(a->mutex);
  // Completed requests count until they are collected, so a caller that never takes results is
  // refused in the end.
  uint64_t held = a->queued.size() + a->done.size() + (a->running != nullptr ? 1 : 0);
  // Tested before anything is queued, which makes a batch all or nothing. With a limit of 4 and 3
  // held, one more is accepted, but a batch of two is refused whole.
  if (limit <= 0 || held + count > static_cast<uint64_t>(limit))
    return es_new(ES_CODE_VD_LIMIT, "Retrieve stream queue limit reached.");
  for (uint64_t i = 0; i < count; ++i) {
    requests[i]->token = a->next_token++;
    a->queued.push_back(requests[i]);
  }
  // Started once, under the lock; the new thread blocks on the mutex until this call returns.
  if (!a->worker.joinable()) a->worker = std::thread(work, stream, a);
  a->changed.notify_all();
  return nullptr;
}

error_stack_t *bp_handle_retrieve_stream_async_result(bp_handle_retrieve_stream_t *stream,
                                                      uint32_t timeout_ms, log_t *log,
                                                      bp_retrieve_stream_request_t **request) {
  *request = nullptr;
  if (stream->remote != nullptr)
    return bp_trans_stream_async_result(stream->remote, timeout_ms, log, request);
  bp_retrieve_async_t *a = async_of(stream);
  std::unique_lock<std::mutex> lock(a->mutex);
  // With nothing outstanding no wait could end.
  if (a->done.empty() && a->queued.empty() && a->running == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "No asynchronous retrieve request is outstanding.");
  auto ready = [a] { return !a->done.empty(); };
  // The all-ones value waits without limit and 0 merely polls. After a timeout the request stays
  // with the stream and can be collected later.
  if (timeout_ms == 0xFFFFFFFFu) a->changed.wait(lock, ready);
  else if (!a->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready))
    return es_new(ES_CODE_VD_TIMEOUT, "Timeout occurred waiting for a retrieve stream request.");
  *request = a->done.front();
  a->done.pop_front();
  // A null return means only that a request was handed over; whether its read succeeded stands in
  // the request's own error.
  return nullptr;
}

error_stack_t *bp_handle_retrieve_stream_async_cancel(bp_handle_retrieve_stream_t *stream,
                                                      uint64_t token) {
  if (stream->remote != nullptr) return bp_trans_stream_async_cancel(stream->remote, token);
  bp_retrieve_async_t *a = async_of(stream);
  std::lock_guard<std::mutex> lock(a->mutex);
  for (auto it = a->queued.begin(); it != a->queued.end(); ++it) {
    if ((*it)->token != token) continue;
    // Kept before the erase, which invalidates the iterator.
    bp_retrieve_stream_request_t *r = *it;
    a->queued.erase(it);
    r->error = cancelled();
    a->done.push_back(r);
    a->changed.notify_all();
    return nullptr;
  }
  if (a->running != nullptr && a->running->token == token) {
    // Returns while the read is still going on; the request reaches done when it ends.
    a->cancel_running = true;
    return nullptr;
  }
  // Cancelling too late is no error, and the request keeps its outcome. Once collected, its token
  // is unknown.
  for (bp_retrieve_stream_request_t *r : a->done)
    if (r->token == token) return nullptr;  // already complete
  return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown retrieve stream token.");
}

void bp_retrieve_async_destroy(bp_retrieve_async_t *a, log_t *) {
  if (a == nullptr) return;
  {
    // The lock must be dropped before the join, since the worker needs the mutex to see stop.
    std::lock_guard<std::mutex> lock(a->mutex);
    a->stop = true;
    a->changed.notify_all();
  }
  // Waits out a read in progress, whose request then lands in done. After this no worker touches
  // the queues, so they are walked without the lock.
  if (a->worker.joinable()) a->worker.join();
  for (auto *list : {&a->queued, &a->done})
    for (bp_retrieve_stream_request_t *r : *list) {
      // Destroying a request leaves its buffer alone, so the buffer goes back to the budget first.
      if (r->buffer != nullptr) bp_retrieve_buffer_budget_release(&a->budget, r->buffer);
      bp_retrieve_stream_request_destroy(r);
    }
  es_free(a->failure);
  delete a;
}
