// The retrieve stream's read: the read-ahead buffer and the windows after
// it in the queue, taken in order while the reads go on in order.
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

namespace bp_retrieve_stream_internal {

uint64_t window_size(const bp_retrieve_stream_t *s) {
  return std::max<uint64_t>(1, s->read_ahead_size / (s->lending ? kWindows + kLentWindows : kWindows));
}

namespace {

// Windows the stream holds: the buffer's, those in the queue, the spare
// ones and those still lent.
uint64_t windows_held(const bp_retrieve_stream_t *s) {
  return (s->read_ahead != nullptr ? 1 : 0) + s->ahead.size() + s->spare.size() + s->returning.size();
}

// Windows given up with loans out come back as spare ones once the last
// loan is returned (freed past the budget's windows).
void collect_returned(bp_retrieve_stream_t *s) {
  for (size_t i = 0; i < s->returning.size();) {
    if (s->returning[i]->is_lent()) {
      i++;
      continue;
    }
    window_ptr w = std::move(s->returning[i]);
    s->returning[i] = std::move(s->returning.back());
    s->returning.pop_back();
    if (windows_held(s) < kWindows + kLentWindows) s->spare.push_back(std::move(w));
  }
}

// A spare window, or a new one; none past the budget's windows while some
// are lent (a read then goes around the windows). A window larger than a
// lending stream's is let go of, so the budget holds.
window_ptr take_window(bp_retrieve_stream_t *s) {
  collect_returned(s);
  while (!s->spare.empty()) {
    window_ptr w = std::move(s->spare.back());
    s->spare.pop_back();
    if (w->bytes.capacity() <= window_size(s)) return w;
  }
  if (!s->returning.empty() && windows_held(s) >= kWindows + kLentWindows) return nullptr;
  return std::make_shared<window_t>();
}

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
    plan->buffer = take_window(s);
    if (plan->buffer == nullptr) return;
    // No more than the window needs: a short BLOB's end is not zeroed and
    // faulted in for nothing.
    const uint64_t want = std::min(window, blob_length - from);
    window_bytes_t &bytes = plan->buffer->bytes;
    if (bytes.size() < want) bytes.resize(want);
    error_stack_t *e = plan_batch(s, log, bytes.data(), want, from, plan.get());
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
  // Null when the reader's buffer went to a window already.
  give_up(s, std::move(plan->buffer));
  return true;
}

}  // namespace

// The windows in the queue are waited for and let go.
// A window the stream lets go of: spare, or returning while lent.
void give_up(bp_retrieve_stream_t *s, window_ptr w) {
  if (w == nullptr) return;
  if (w->is_lent())
    s->returning.push_back(std::move(w));
  else
    s->spare.push_back(std::move(w));
}

void drop_ahead(bp_retrieve_stream_t *s) {
  for (std::unique_ptr<batch_plan_t> &plan : s->ahead) {
    if (plan->job != 0) es_free(bp_retrieve_queue_wait(s->retrieve_queue, plan->job));
    s->spare.push_back(std::move(plan->buffer));
  }
  s->ahead.clear();
}

error_stack_t *read_at_locked(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t length,
                              uint64_t offset, uint64_t *count, const uint8_t **lent) {
  *count = 0;
  if (lent != nullptr) *lent = nullptr;
  const uint64_t blob_length = bp_blob_get_length(s->blob);
  if (offset >= blob_length) return nullptr;
  length = std::min(length, blob_length - offset);
  // What the read-ahead buffer holds at the offset.
  if (offset >= s->read_ahead_offset && offset < s->read_ahead_offset + s->read_ahead_length) {
    const uint64_t k = std::min(length, s->read_ahead_offset + s->read_ahead_length - offset);
    const uint8_t *held = s->read_ahead->bytes.data() + (offset - s->read_ahead_offset);
    if (lent != nullptr) {
      // Windows skipped while others were lent are queued now.
      if (s->ahead.size() < kWindows - 1 && !s->ahead.empty())
        fill_ahead(s, log, window_size(s), kWindows - 1);
      *lent = held;
      *count = k;
      return nullptr;
    }
    std::memcpy(destination, held, k);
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
      const uint64_t window = window_size(s);
      const bool in_order = at == 0 || at == s->read_ahead_offset + s->read_ahead_length;
      const uint64_t need = std::min(window, blob_length - at);
      s->read_ahead_length = 0;
      // The buffer read to its end is free before the wait for the next
      // window: the window after the queued ones goes into it, so that the
      // workers have the whole budget in hand while the reader waits.
      if (in_order && at != 0 && !s->ahead.empty() && s->ahead.front()->offset == at &&
          s->ahead.front()->blob == s->blob) {
        give_up(s, std::move(s->read_ahead));
        fill_ahead(s, log, window, kWindows);
      }
      bool around = false;
      if (!take_ahead(s, at, &got)) {
        // The reader writes into its buffer: never one with loans out.
        if (s->read_ahead != nullptr && s->read_ahead->is_lent()) give_up(s, std::move(s->read_ahead));
        if (s->read_ahead == nullptr) s->read_ahead = take_window(s);
        if (s->read_ahead != nullptr) {
          window_bytes_t &bytes = s->read_ahead->bytes;
          if (bytes.size() < need) bytes.resize(need);
          e = batch(s, log, bytes.data(), need, at, &got);
        } else if (lent != nullptr) {
          return nullptr;
        } else {
          // Loans hold the whole budget: this read goes around the windows.
          around = true;
          e = batch(s, log, destination + *count, wanted, at, &got);
        }
      }
      if (e == nullptr && !around) {
        s->read_ahead_offset = at;
        s->read_ahead_length = got;
        if (in_order) fill_ahead(s, log, window, kWindows - 1);
        got = std::min(got, wanted);
        if (lent != nullptr) {  // one window's bytes at most
          *lent = s->read_ahead->bytes.data();
          *count = got;
          return nullptr;
        }
        std::memcpy(destination + *count, s->read_ahead->bytes.data(), got);
      } else if (e != nullptr && !around && !s->failed) {
        // Damage beyond what was asked for must not fail this read.
        es_free(e);
        if (lent != nullptr) return nullptr;  // read instead, the window aside
        e = batch(s, log, destination + *count, wanted, at, &got);
      }
    } else {
      if (lent != nullptr) return nullptr;
      e = batch(s, log, destination + *count, wanted, at, &got);
    }
    if (e != nullptr) {
      *count = 0;
      if (lent != nullptr) *lent = nullptr;
      es_add(e, "Error retrieving BLOB %s.", s->hex.c_str());
      return e;
    }
    *count += got;
  }
  RS_ASSERT(*count <= length, "Returning too many bytes!");
  return nullptr;
}

}  // namespace bp_retrieve_stream_internal
