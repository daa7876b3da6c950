// The retrieve stream's read: the read-ahead buffer and the windows after
// it in the queue, taken in order while the reads go on in order.
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

namespace bp_retrieve_stream_internal {

namespace {

// Windows from where the buffer's (or the last queued one) ends put in the
// queue, without waiting, until `queued` are there. A walk that fails
// queues nothing more: the read that reaches there meets the error itself.
void fill_ahead(bp_retrieve_stream_t *s, log_t *log, uint64_t window, uint64_t queued) {
  const uint64_t blob_length = bp_blob_get_length(s->blob);
  while (s->ahead.size() < queued) {
    const uint64_t from = s->ahead.empty() ? s->read_ahead_offset + s->read_ahead_length
                                           : s->ahead.back()->offset + s->ahead.back()->collected;
    if (from >= blob_length) return;
    auto plan = std::make_unique<batch_plan_t>();
    if (!s->spare.empty()) {
      plan->buffer = std::move(s->spare.back());
      s->spare.pop_back();
    }
    // No more than the window needs: a short BLOB's end is not zeroed and
    // faulted in for nothing.
    const uint64_t want = std::min(window, blob_length - from);
    if (plan->buffer.size() < want) plan->buffer.resize(want);
    error_stack_t *e = plan_batch(s, log, plan->buffer.data(), want, from, plan.get());
    if (e != nullptr) {
      es_free(e);
      s->spare.push_back(std::move(plan->buffer));
      return;
    }
    submit(s, plan.get());
    s->ahead.push_back(std::move(plan));
  }
}

// The first window in the queue when it starts at `at` and was planned on
// the stream's BLOB: it becomes the read-ahead buffer. False otherwise (the
// queue is let go then), or when it failed; the caller then reads the
// window itself, and a failure there is marked and retried as any read's.
bool take_ahead(bp_retrieve_stream_t *s, uint64_t at, uint64_t *got) {
  *got = 0;
  if (s->ahead.empty() || s->ahead.front()->offset != at || s->ahead.front()->blob != s->blob) {
    drop_ahead(s);
    return false;
  }
  std::unique_ptr<batch_plan_t> plan = std::move(s->ahead.front());
  s->ahead.pop_front();
  error_stack_t *e = finish_batch(s, plan.get(), got);
  if (e != nullptr) {
    es_free(e);
    *got = 0;
    s->spare.push_back(std::move(plan->buffer));
    drop_ahead(s);
    return false;
  }
  std::swap(s->read_ahead, plan->buffer);
  // Empty when the reader's buffer went to a window already.
  if (plan->buffer.capacity() != 0) s->spare.push_back(std::move(plan->buffer));
  return true;
}

}  // namespace

// The windows in the queue are waited for and let go.
void drop_ahead(bp_retrieve_stream_t *s) {
  for (std::unique_ptr<batch_plan_t> &plan : s->ahead) {
    if (plan->job != 0) es_free(bp_retrieve_queue_wait(s->retrieve_queue, plan->job));
    s->spare.push_back(std::move(plan->buffer));
  }
  s->ahead.clear();
}

error_stack_t *read_at_locked(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t length,
                              uint64_t offset, uint64_t *count) {
  *count = 0;
  const uint64_t blob_length = bp_blob_get_length(s->blob);
  if (offset >= blob_length) return nullptr;
  length = std::min(length, blob_length - offset);
  // What the read-ahead buffer holds at the offset.
  if (offset >= s->read_ahead_offset && offset < s->read_ahead_offset + s->read_ahead_length) {
    const uint64_t k = std::min(length, s->read_ahead_offset + s->read_ahead_length - offset);
    std::memcpy(destination, s->read_ahead.data() + (offset - s->read_ahead_offset), k);
    *count = k;
  }
  while (*count < length) {
    const uint64_t at = offset + *count;
    const uint64_t wanted = length - *count;
    uint64_t got = 0;
    error_stack_t *e = nullptr;
    if (s->buffer_mode == BP_RETRIEVE_STREAM_READ_AHEAD && wanted < s->read_ahead_size) {
      // The windows after this one are fetched meanwhile once the reads
      // go on in order (from the start, or from the window before).
      const uint64_t window = std::max<uint64_t>(1, s->read_ahead_size / kWindows);
      const bool in_order = at == 0 || at == s->read_ahead_offset + s->read_ahead_length;
      const uint64_t need = std::min(window, blob_length - at);
      s->read_ahead_length = 0;
      // The buffer read to its end is free before the wait for the next
      // window: the window after the queued ones goes into it, so that the
      // workers have the whole budget in hand while the reader waits.
      if (in_order && at != 0 && !s->ahead.empty() && s->ahead.front()->offset == at &&
          s->ahead.front()->blob == s->blob) {
        s->spare.push_back(std::move(s->read_ahead));
        s->read_ahead.clear();
        fill_ahead(s, log, window, kWindows);
      }
      if (!take_ahead(s, at, &got)) {
        if (s->read_ahead.capacity() == 0 && !s->spare.empty()) {
          s->read_ahead = std::move(s->spare.back());
          s->spare.pop_back();
        }
        if (s->read_ahead.size() < need) s->read_ahead.resize(need);
        e = batch(s, log, s->read_ahead.data(), need, at, &got);
      }
      if (e == nullptr) {
        s->read_ahead_offset = at;
        s->read_ahead_length = got;
        if (in_order) fill_ahead(s, log, window, kWindows - 1);
        got = std::min(got, wanted);
        std::memcpy(destination + *count, s->read_ahead.data(), got);
      } else if (!s->failed) {
        // Damage beyond what was asked for must not fail this read.
        es_free(e);
        e = batch(s, log, destination + *count, wanted, at, &got);
      }
    } else {
      e = batch(s, log, destination + *count, wanted, at, &got);
    }
    if (e != nullptr) {
      *count = 0;
      es_add(e, "Error retrieving BLOB %s.", s->hex.c_str());
      return e;
    }
    *count += got;
  }
  RS_ASSERT(*count <= length, "Returning too many bytes!");
  return nullptr;
}

}  // namespace bp_retrieve_stream_internal
