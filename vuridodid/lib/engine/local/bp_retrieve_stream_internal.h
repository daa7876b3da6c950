// Shared by the pieces of the local retrieve stream (bp_retrieve_stream*.cc):
// the stream record, a batch's plan and the helpers more than one piece
// calls. Not for other callers: their contract is bp_retrieve_stream.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/lib/parse/bp_meta_data.h"

namespace bp_retrieve_stream_internal {

// Blocklets of one batch at most. A read-ahead window holds tens of
// MiB; its blocklets go to the queue as one job so that the workers read
// its clusters side by side.
constexpr uint64_t kBatchBlocklets = 8192;

enum : uint32_t {
  kThreadNotStarted = 0x1D464C2u,
  kThreadRunning = 0x42D3F55u,
  kThreadFinished = 0xDF9A9C8u,
  kElementQueued = 0xFCDD77Au,
  kElementReading = 0x6C37D31u,
};

struct request_element_t {
  bp_local_retrieve_request_t *request;
  uint32_t state;
};

// A window's bytes: resizing leaves them unset, since the workers write
// every byte a batch collects; zeroing a fresh window first doubled the
// caller's time in the stream and took its page faults on the caller's
// thread instead of the workers'.
template <typename T>
struct unset_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = unset_allocator<U>;
  };
  unset_allocator() = default;
  template <typename U>
  unset_allocator(const unset_allocator<U> &) {}
  template <typename U>
  void construct(U *) noexcept {}
  template <typename U, typename... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};
using window_bytes_t = std::vector<uint8_t, unset_allocator<uint8_t>>;

// One data blocklet of a batch: fetched straight into the destination
// when the read takes all of it, else whole into its own buffer and only
// its share copied out. A filtered BLOB's blocklet stands for `covered`
// stream bytes, its data and the metadata records that lie in its range.
struct piece_t {
  uint64_t offset;  // stream offset of the blocklet
  uint64_t covered;
  uint64_t data_length;
  uint64_t skip;  // bytes of it before the read
  uint64_t take;
  uint64_t out;  // where its share goes in the destination
  std::vector<uint8_t> split;
};

// A batch between its walk over the BLOB's list and the end of its job:
// the records the queue reads into (it holds pointers into `records`,
// which therefore stays as it is until the wait), the metadata blocklets'
// bytes and the data blocklets' shares. Moving a plan moves the vectors'
// buffers, so the pointers stay good.
struct batch_plan_t {
  std::vector<bp_retrieve_blocklet_t> records;
  std::vector<std::vector<uint8_t>> meta;  // metadata blocklets' bytes, in BLOB order
  std::vector<piece_t> pieces;
  uint8_t *destination = nullptr;
  uint64_t offset = 0;
  uint64_t collected = 0;
  uint64_t job = 0;  // 0 until submitted
  bp_blob_t *blob = nullptr;  // the BLOB object it was planned on
  window_bytes_t buffer;  // a read-ahead window's own destination
};


// Windows read ahead: the budget (setting 151) in kWindows parts, one read
// from and the others in the queue, so that the workers read several
// clusters side by side.
constexpr uint64_t kWindows = 4;

}  // namespace bp_retrieve_stream_internal


struct bp_retrieve_stream_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  bp_vuridodid_t *vuridodid;
  std::vector<uint8_t> tag;
  std::string hex;
  uint32_t tag_kind;
  uint32_t buffer_mode;
  bp_retrieve_queue_t *retrieve_queue;
  uint64_t read_ahead_size;
  bp_blob_t *blob;
  uint64_t position;
  bp_retrieve_stream_internal::window_bytes_t read_ahead;
  uint64_t read_ahead_offset;
  uint64_t read_ahead_length;
  // The windows after the read-ahead buffer's, in order, in the queue
  // while the caller reads what the buffer holds; buffers free for them.
  std::deque<std::unique_ptr<bp_retrieve_stream_internal::batch_plan_t>> ahead;
  std::vector<bp_retrieve_stream_internal::window_bytes_t> spare;
  bool failed;
  error_stack_t *failure;  // what failed the stream, answered to every later read
  log_t *log;
  std::mutex inner_mutex;
  // Requests: the thread serves them in order; the first `served` of
  // them wait to be collected.
  std::mutex request_mutex;
  std::condition_variable condition;
  std::deque<bp_retrieve_stream_internal::request_element_t> requests;
  thread_t *thread;
  uint32_t thread_state;
  uint64_t served;
  uint64_t request_limit;
  uint64_t tokens_issued;
  uint32_t magic2;
};

namespace bp_retrieve_stream_internal {

using stream_t = bp_retrieve_stream_t;

// bp_retrieve_stream_batch: the batches and what a damaged one does.
error_stack_t *corrupt(const char *reference);
// Header flag 1 written through a write lock of the tag.
error_stack_t *write_corrupt_flag(bp_blob_t *b, log_t *log, bool on);
error_stack_t *set_possibly_corrupt(stream_t *s, log_t *log, bool on);
// The walk of a batch of up to want bytes from offset (inside the BLOB)
// into destination; nothing is submitted yet.
error_stack_t *plan_batch(stream_t *s, log_t *log, uint8_t *destination, uint64_t want, uint64_t offset,
                          batch_plan_t *plan);
void submit(stream_t *s, batch_plan_t *plan);
// Waits for a submitted batch and puts its bytes in place.
error_stack_t *finish_batch(stream_t *s, batch_plan_t *plan, uint64_t *count);
// A batch, tried once more from a copy of the BLOB on missing or corrupt
// data.
error_stack_t *batch(stream_t *s, log_t *log, uint8_t *destination, uint64_t want, uint64_t offset,
                     uint64_t *count);

// bp_retrieve_stream_ahead: the read-ahead windows and the read.
// The windows in the queue are waited for and let go.
void drop_ahead(stream_t *s);
// Under inner_mutex.
error_stack_t *read_at_locked(stream_t *s, log_t *log, uint8_t *destination, uint64_t length, uint64_t offset,
                              uint64_t *count);

// bp_retrieve_stream: a failed stream's answer and the checked read.
error_stack_t *failed_answer(const stream_t *s);
error_stack_t *checked_read_at(stream_t *s, log_t *log, uint8_t *destination, uint64_t length, uint64_t offset,
                               uint64_t *count);

// bp_retrieve_stream_requests: stops the request thread and frees what it
// still holds.
void stop_thread(stream_t *s);

}  // namespace bp_retrieve_stream_internal
