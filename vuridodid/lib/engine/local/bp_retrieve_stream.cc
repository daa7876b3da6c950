#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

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

namespace {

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

}  // namespace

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
  window_bytes_t read_ahead;
  uint64_t read_ahead_offset;
  uint64_t read_ahead_length;
  // The windows after the read-ahead buffer's, in order, in the queue
  // while the caller reads what the buffer holds; buffers free for them.
  std::deque<std::unique_ptr<batch_plan_t>> ahead;
  std::vector<window_bytes_t> spare;
  bool failed;
  error_stack_t *failure;  // what failed the stream, answered to every later read
  log_t *log;
  std::mutex inner_mutex;
  // Requests: the thread serves them in order; the first `served` of
  // them wait to be collected.
  std::mutex request_mutex;
  std::condition_variable condition;
  std::deque<request_element_t> requests;
  thread_t *thread;
  uint32_t thread_state;
  uint64_t served;
  uint64_t request_limit;
  uint64_t tokens_issued;
  uint32_t magic2;
};

namespace {

std::string hex_of(const uint8_t *bytes, uint64_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint64_t i = 0; i < n; i++) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

error_stack_t *corrupt(const char *reference) {
  error_stack_t *e = es_new(6, "Internal reference #%s.", reference);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// Header flag 1 written through a write lock of the tag.
error_stack_t *write_corrupt_flag(bp_blob_t *b, log_t *log, bool on) {
  if (bp_blob_has_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT) == on) return nullptr;
  error_stack_t *e = bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE);
  if (e != nullptr) return e;
  bp_blob_set_flag(b, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, on);
  e = bp_blob_update_header(b, false, false, log);
  bp_blob_unlock(b);
  return e;
}

error_stack_t *set_possibly_corrupt(bp_retrieve_stream_t *s, log_t *log, bool on) {
  return write_corrupt_flag(s->blob, log, on);
}

// One rule: code 6 marks the BLOB (that write's error takes its place);
// any other code fails the stream.
error_stack_t *mark_error(bp_retrieve_stream_t *s, log_t *log, error_stack_t *e) {
  RS_ASSERT(e != nullptr, "No error stack.");
  if (es_get_code(e) == 6) {
    error_stack_t *w = set_possibly_corrupt(s, log, true);
    if (w != nullptr) {
      es_free(e);
      s->failed = true;
      return w;
    }
    return e;
  }
  s->failed = true;
  return e;
}

// Another stored object of the same tag that is not itself marked; the
// stream's BLOB is replaced by it.
bool switch_to_copy(bp_retrieve_stream_t *s, log_t *log) {
  bool unavailable = false;
  bp_blob_t *copy = nullptr;
  error_stack_t *e = bp_blob_tree_open_blob(s->vuridodid->blob_tree, s->tag.data(), BP_BLOB_LOCK_READ, false, 0,
                                            log, &unavailable, &copy);
  es_free(e);
  if (copy == nullptr) return false;
  const bool usable = bp_blob_get_record_number(copy) != bp_blob_get_record_number(s->blob) &&
                      !bp_blob_has_flag(copy, BP_BLOB_FLAG_POSSIBLY_CORRUPT) &&
                      bp_blob_get_length(copy) == bp_blob_get_length(s->blob);
  if (!usable) {
    bp_blob_destroy(copy);
    return false;
  }
  bp_blob_unlock(copy);
  bp_blob_destroy(s->blob);
  s->blob = copy;
  return true;
}

bp_retrieve_blocklet_t entry_record(bp_blob_blocklet_t *entry, uint64_t width, uint8_t *hash, uint8_t *place) {
  const uint32_t data_length = bp_blob_blocklet_get_data_length(entry);
  bp_retrieve_blocklet_t r;
  if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
    bp_retrieve_blocklet_init(&r, nullptr, place, 0, 0, bp_blob_blocklet_get_pattern(entry), data_length);
  } else {
    bp_blob_blocklet_get_hash(entry, hash, width);
    bp_retrieve_blocklet_init(&r, nullptr, place, bp_blocklet_hash_key_of(hash, width),
                              bp_blob_blocklet_get_cluster(entry), 0, data_length);
  }
  return r;
}

// The records of the metadata blocklets, in BLOB order, into one array.
error_stack_t *load_records(const std::vector<std::vector<uint8_t>> &meta, bp_meta_data_array_t *records) {
  for (const std::vector<uint8_t> &m : meta) {
    error_stack_t *e = bp_meta_data_array_add_serialised(records, m.data(), m.size());
    if (e != nullptr) {
      es_free(e);
      return corrupt("5C7D2E91");
    }
  }
  return nullptr;
}

// Puts a blocklet's metadata back: buffer holds its data_length filtered
// bytes and has room for all covered bytes.
error_stack_t *unfilter(const bp_meta_data_array_t *records, const piece_t &p, uint8_t *buffer) {
  uint64_t before = 0, count = 0, bytes = 0;
  error_stack_t *e = bp_meta_data_array_locate(records, 0, p.offset, p.covered, &before, &count, &bytes);
  if (e == nullptr && p.data_length + bytes != p.covered) e = corrupt("3B5E7A10");
  if (e == nullptr && count > 0) e = bp_meta_data_array_unfilter(records, before, buffer, p.offset, p.covered);
  if (e != nullptr && es_get_code(e) != 6) {
    es_free(e);
    e = corrupt("3B5E7A10");
  }
  return e;
}

// The walk of a batch of up to want bytes from offset (inside the BLOB)
// into destination; nothing is submitted yet.
error_stack_t *plan_batch(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want,
                          uint64_t offset, batch_plan_t *plan) {
  bp_blob_t *b = s->blob;
  plan->destination = destination;
  plan->offset = offset;
  plan->blob = b;
  const bool filtered = bp_blob_has_flag(b, BP_BLOB_FLAG_FILTERED);
  const uint64_t n = bp_blob_get_blocklet_count(b);
  uint64_t number = 0;
  uint64_t within = 0;
  error_stack_t *e = bp_blob_locate_offset(b, offset, log, &number, &within);
  if (e != nullptr) return e;
  if (number >= n) return es_new(1, "Internal reference #F3BB00D8.");
  const uint64_t width = bp_blob_get_list_hash_width(b);
  std::vector<uint8_t> hash(std::max<uint64_t>(width, 1));
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  std::vector<bp_retrieve_blocklet_t> &records = plan->records;
  std::vector<std::vector<uint8_t>> &meta = plan->meta;
  std::vector<piece_t> &pieces = plan->pieces;
  // The records that reach into the first data blocklet came in the
  // metadata run before it (the parser sends them ahead of the data).
  if (filtered) {
    uint64_t first = 0, run = 0;
    e = bp_blob_find_meta_data_run(b, number, log, &first, &run);
    for (uint64_t i = first; e == nullptr && i < first + run && i < number; i++) {
      e = bp_blob_get_blocklet(b, i, log, entry);
      if (e != nullptr) break;
      meta.emplace_back(bp_blob_blocklet_get_data_length(entry));
      records.push_back(entry_record(entry, width, hash.data(), meta.back().data()));
    }
  }
  uint64_t collected = 0;
  while (e == nullptr && collected < want && number < n && records.size() < kBatchBlocklets) {
    e = bp_blob_get_blocklet(b, number, log, entry);
    if (e != nullptr) break;
    const uint32_t data_length = bp_blob_blocklet_get_data_length(entry);
    const uint32_t covered = bp_blob_blocklet_get_covered_length(entry);
    const bool is_meta = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA);
    if (is_meta && filtered && within == 0) {
      meta.emplace_back(data_length);
      records.push_back(entry_record(entry, width, hash.data(), meta.back().data()));
      number++;
      continue;
    }
    // Only a filtered BLOB has metadata or blocklets that stand for more
    // bytes than they hold; otherwise the list is damaged.
    if (is_meta || covered == 0 || within >= covered || covered < data_length ||
        (!filtered && covered != data_length)) {
      e = corrupt("3B5E7A10");
      break;
    }
    piece_t p;
    p.offset = bp_blob_blocklet_get_offset(entry);
    p.covered = covered;
    p.data_length = data_length;
    p.skip = within;
    p.take = std::min<uint64_t>(covered - within, want - collected);
    p.out = collected;
    uint8_t *place = destination + collected;
    if (within != 0 || p.take < covered) {
      p.split.resize(covered);
      place = p.split.data();
    }
    records.push_back(entry_record(entry, width, hash.data(), place));
    pieces.push_back(std::move(p));
    collected += pieces.back().take;
    within = 0;
    number++;
  }
  bp_blob_blocklet_destroy(entry);
  if (e != nullptr) return e;
  RS_ASSERT(collected > 0, "Returned no data.");
  RS_ASSERT(collected <= want, "Round length too big.");
  plan->collected = collected;
  return nullptr;
}

void submit(bp_retrieve_stream_t *s, batch_plan_t *plan) {
  plan->job = bp_retrieve_queue_add(s->retrieve_queue, s->transaction, -1, plan->records.data(), plan->records.size());
}

// Waits for a submitted batch and puts its bytes in place: metadata back,
// split blocklets' shares copied out.
error_stack_t *finish_batch(bp_retrieve_stream_t *s, batch_plan_t *plan, uint64_t *count) {
  *count = 0;
  RS_ASSERT(plan->job != 0, "Batch not submitted.");
  error_stack_t *e = bp_retrieve_queue_wait(s->retrieve_queue, plan->job);
  plan->job = 0;
  if (e != nullptr) return e;
  bp_meta_data_array_t *array = nullptr;
  if (!plan->meta.empty()) {
    array = bp_meta_data_array_create();
    e = load_records(plan->meta, array);
  }
  for (piece_t &p : plan->pieces) {
    if (e != nullptr) break;
    uint8_t *buffer = p.split.empty() ? plan->destination + p.out : p.split.data();
    if (array != nullptr) {
      e = unfilter(array, p, buffer);
    } else if (p.data_length != p.covered) {
      e = corrupt("3B5E7A10");
    }
    if (e == nullptr && !p.split.empty()) std::memcpy(plan->destination + p.out, p.split.data() + p.skip, p.take);
  }
  if (array != nullptr) bp_meta_data_array_destroy(array);
  if (e != nullptr) return e;
  *count = plan->collected;
  return nullptr;
}

// Up to want bytes from offset (inside the BLOB) straight into destination.
error_stack_t *batch_once(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want,
                          uint64_t offset, uint64_t *count) {
  *count = 0;
  batch_plan_t plan;
  error_stack_t *e = plan_batch(s, log, destination, want, offset, &plan);
  if (e != nullptr) return e;
  submit(s, &plan);
  return finish_batch(s, &plan, count);
}

// A batch, tried once more from a copy of the BLOB on missing or corrupt
// data.
error_stack_t *batch(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want, uint64_t offset,
                     uint64_t *count) {
  error_stack_t *e = batch_once(s, log, destination, want, offset, count);
  if (e == nullptr) return nullptr;
  const int32_t code = es_get_code(e);
  if (code != 5 && code != 6) {
    s->failed = true;
    return e;
  }
  e = mark_error(s, log, e);
  if (s->failed || !switch_to_copy(s, log)) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
  e = batch_once(s, log, destination, want, offset, count);
  if (e != nullptr) e = mark_error(s, log, e);
  return e;
}

// Windows read ahead: the budget (setting 151) in kWindows parts, one read
// from and the others in the queue, so that the workers read several
// clusters side by side.
constexpr uint64_t kWindows = 4;

// The windows in the queue are waited for and let go.
void drop_ahead(bp_retrieve_stream_t *s) {
  for (std::unique_ptr<batch_plan_t> &plan : s->ahead) {
    if (plan->job != 0) es_free(bp_retrieve_queue_wait(s->retrieve_queue, plan->job));
    s->spare.push_back(std::move(plan->buffer));
  }
  s->ahead.clear();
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

void stop_thread(bp_retrieve_stream_t *s) {
  {
    std::lock_guard<std::mutex> hold(s->request_mutex);
    if (s->thread_state == kThreadRunning) s->thread_state = kThreadFinished;
    s->condition.notify_all();
  }
  if (s->thread != nullptr) rs_thread_join(s->thread);
  s->thread = nullptr;
  if (!s->requests.empty())
    BP_LOG(s->log, LOG_LEVEL_WARNING,
           "Retrieve stream destroyed while holding at least one retrieve stream request.");
  for (request_element_t &x : s->requests) {
    if (x.request->buffer != nullptr) bp_stream_buffer_destroy(x.request->buffer, s->log);
    bp_local_retrieve_request_destroy(x.request);
  }
  s->requests.clear();
}

void destroy_parts(bp_retrieve_stream_t *s) {
  stop_thread(s);
  drop_ahead(s);  // the workers may still write into its buffer
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  es_free(s->failure);
  if (bp_transaction_in_operation(s->transaction)) bp_transaction_finish_operation(s->transaction);
  s->magic1 = BP_RETRIEVE_STREAM_MAGIC1_DEAD;
  s->magic2 = BP_RETRIEVE_STREAM_MAGIC2_DEAD;
  delete s;
}

error_stack_t *failed_answer(const bp_retrieve_stream_t *s) {
  error_stack_t *e = s->failure != nullptr ? es_copy(s->failure) : es_new(ES_CODE_INTERNAL, "Stream failed.");
  es_add(e, "Attempt to continue on error.");
  return e;
}

// A read of a stream that has not failed; a failed one answers what
// failed it to every later read (a peer may well ask again), and the
// read that fails it keeps a copy. Under inner_mutex.
error_stack_t *checked_read_at(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t length,
                               uint64_t offset, uint64_t *count) {
  *count = 0;
  if (s->failed) return failed_answer(s);
  error_stack_t *e = read_at_locked(s, log, destination, length, offset, count);
  if (e != nullptr && s->failed && s->failure == nullptr) s->failure = es_copy(e);
  return e;
}

void live(const bp_retrieve_stream_t *s) {
  bp_retrieve_stream_check(s);
  RS_ASSERT(!s->failed, "Attempt to continue on error.");
}

}  // namespace

void bp_retrieve_stream_check(const bp_retrieve_stream_t *s) {
  RS_ASSERT(s != nullptr, "Retrieve stream is NULL.");
  RS_ASSERT(s->magic1 == BP_RETRIEVE_STREAM_MAGIC1, "Retrieve stream mag1.");
  RS_ASSERT(s->magic2 == BP_RETRIEVE_STREAM_MAGIC2, "Retrieve stream mag2.");
}

error_stack_t *bp_retrieve_open_blob(bp_transaction_t *t, bool in_operation, const uint8_t *tag,
                                     uint64_t tag_length, const char *reference, log_t *log,
                                     bp_retrieve_blob_t *out) {
  out->blob = nullptr;
  out->queue = nullptr;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  if (bp_settings_get(v->settings, BP_SETTING_POOL_TYPE) == 1) {
    error_stack_t *e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #%s.", reference);
    es_add(e, "%s is unsupported on an analysis Vuridodid.", "Retrieve");
    return e;
  }
  const uint64_t width = bp_blob_tree_tag_width(v->blob_tree);
  if (tag_length != width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %" PRIu64 " bytes; the store's are %" PRIu64 ".", tag_length,
                  width);
  bp_retrieve_queue_t *queue = bp_vuridodid_get_retrieve_queue(v);
  if (queue == nullptr) return es_new(ES_CODE_NOT_SUPPORTED, "This Vuridodid has no retrieve queue.");
  error_stack_t *e = nullptr;
  if (!in_operation) {
    e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY, BP_TRANSACTION_WAIT);
    if (e != nullptr) return e;
    bp_statistics_add(v->statistics, log, BP_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  }
  out->hex = hex_of(tag, tag_length);
  bool unavailable = false;
  bp_blob_t *b = nullptr;
  e = bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, false, 0, log, &unavailable, &b);
  if (e == nullptr && (b == nullptr || bp_blob_get_reference_count(b) == 0)) {
    e = es_new(5, "Internal reference #E1C25126.");
    if (b == nullptr && bp_blob_tree_was_lost(v->blob_tree, tag))
      es_add(e, "BLOB %s is not in the vuridodid: it was lost with its BLOB sub-tree's files.", out->hex.c_str());
    else
      es_add(e, "BLOB %s is not in the vuridodid.", out->hex.c_str());
  }
  if (e != nullptr) {
    if (b != nullptr) bp_blob_destroy(b);
    if (!in_operation) bp_transaction_finish_operation(t);
    return e;
  }
  bp_blob_unlock(b);
  out->blob = b;
  out->queue = queue;
  return nullptr;
}

error_stack_t *bp_retrieve_mark_corrupt(bp_blob_t *b, log_t *log) { return write_corrupt_flag(b, log, true); }

error_stack_t *bp_retrieve_stream_create(bp_transaction_t *t, log_t *log, const uint8_t *tag, uint64_t tag_length,
                                         uint32_t buffer_mode, bp_retrieve_stream_t **out) {
  *out = nullptr;
  RS_ASSERT(buffer_mode <= BP_RETRIEVE_STREAM_READ_AHEAD, "Unknown buffer mode.");
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_retrieve_blob_t opened;
  error_stack_t *e = bp_retrieve_open_blob(t, false, tag, tag_length, "9A1BDFD1", log, &opened);
  if (e != nullptr) return e;
  bp_blob_t *b = opened.blob;
  const std::string &hex = opened.hex;
  bp_retrieve_queue_t *queue = opened.queue;
  bp_retrieve_stream_t *s = new bp_retrieve_stream_t();
  s->magic1 = BP_RETRIEVE_STREAM_MAGIC1;
  s->magic2 = BP_RETRIEVE_STREAM_MAGIC2;
  s->transaction = t;
  s->vuridodid = v;
  s->tag.assign(tag, tag + tag_length);
  s->hex = hex;
  s->tag_kind = static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_BLOB_TAG));
  s->buffer_mode = buffer_mode;
  s->retrieve_queue = queue;
  s->read_ahead_size = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE));
  s->blob = b;
  s->position = 0;
  s->read_ahead_offset = 0;
  s->read_ahead_length = 0;
  s->failed = false;
  s->failure = nullptr;
  s->log = log;
  s->thread = nullptr;
  s->thread_state = kThreadNotStarted;
  s->served = 0;
  s->request_limit = static_cast<uint64_t>(
      std::max<int64_t>(0, bp_settings_get(v->settings, BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT)));
  s->tokens_issued = 0;
  if (bp_vuridodid_get_mode_flag(v) != 0) BP_LOG(log, LOG_LEVEL_INFORMATION, "Retrieving BLOB %s.", hex.c_str());
  *out = s;
  return nullptr;
}

void bp_retrieve_stream_destroy(bp_retrieve_stream_t *s) {
  bp_retrieve_stream_check(s);
  destroy_parts(s);
}

uint64_t bp_retrieve_stream_get_position(bp_retrieve_stream_t *s) {
  live(s);
  return s->position;
}

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *s) {
  live(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  return bp_blob_get_length(s->blob);
}

bool bp_retrieve_stream_at_end(bp_retrieve_stream_t *s) {
  return bp_retrieve_stream_get_position(s) >= bp_retrieve_stream_get_length(s);
}

uint64_t bp_retrieve_stream_read_ahead_bytes(bp_retrieve_stream_t *s) {
  bp_retrieve_stream_check(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  uint64_t n = s->read_ahead.capacity();
  for (const std::unique_ptr<batch_plan_t> &plan : s->ahead) n += plan->buffer.capacity();
  for (const auto &b : s->spare) n += b.capacity();
  return n;
}

bool bp_retrieve_stream_has_flag(bp_retrieve_stream_t *s, uint32_t flag) {
  live(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  return bp_blob_has_flag(s->blob, flag);
}

void bp_retrieve_stream_seek(bp_retrieve_stream_t *s, log_t *, uint64_t offset) {
  live(s);
  s->position = offset;
}

error_stack_t *bp_retrieve_stream_read(bp_retrieve_stream_t *s, log_t *log, void *destination, uint64_t length,
                                       uint64_t *count) {
  error_stack_t *e = bp_retrieve_stream_read_at(s, log, destination, length, s->position, count);
  if (e == nullptr) s->position += *count;
  return e;
}

error_stack_t *bp_retrieve_stream_read_at(bp_retrieve_stream_t *s, log_t *log, void *destination, uint64_t length,
                                          uint64_t offset, uint64_t *count) {
  bp_retrieve_stream_check(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  return checked_read_at(s, log, static_cast<uint8_t *>(destination), length, offset, count);
}

bool bp_retrieve_stream_peek(bp_retrieve_stream_t *s, uint64_t offset, uint64_t n, const void **bytes) {
  bp_retrieve_stream_check(s);
  {
    std::lock_guard<std::mutex> hold(s->request_mutex);
    if (s->thread != nullptr) return false;
  }
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  if (s->failed || n == 0 || offset < s->read_ahead_offset ||
      offset - s->read_ahead_offset > s->read_ahead_length ||
      n > s->read_ahead_length - (offset - s->read_ahead_offset))
    return false;
  *bytes = s->read_ahead.data() + (offset - s->read_ahead_offset);
  return true;
}

error_stack_t *bp_retrieve_stream_final_hash_check(bp_retrieve_stream_t *s, log_t *log, const uint8_t *hash) {
  bp_retrieve_stream_check(s);
  RS_ASSERT(s->tag_kind == 0, "Unexpected BLOB tag type.");
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  if (s->failed) return failed_answer(s);
  const bool same = std::memcmp(bp_blob_get_tag(s->blob), hash, s->tag.size()) == 0;
  error_stack_t *e = set_possibly_corrupt(s, log, !same);
  if (e == nullptr && !same) {
    e = es_new(6, "Internal reference #96ABE312.");
    es_add(e, "Final hash check failed.");
    es_add(e, "BLOB or blocklet data is missing or corrupt.");
  }
  if (e != nullptr) es_add(e, "Error retrieving BLOB %s.", s->hex.c_str());
  return e;
}

// ---- Asynchronous requests.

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

void bp_local_retrieve_request_set_error(bp_local_retrieve_request_t *r, error_stack_t *e) {
  bp_local_retrieve_request_check(r);
  if (r->error != nullptr) es_free(r->error);
  r->error = e;
}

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
  error_stack_t *e = r->buffer != nullptr ? bp_stream_buffer_map(r->buffer, &address)
                                          : es_new(ES_CODE_INVALID_ARGUMENT, "The request has no buffer.");
  if (e == nullptr && r->length > bp_stream_buffer_get_remaining(r->buffer))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "The request is longer than its buffer.");
  if (e == nullptr) {
    std::lock_guard<std::mutex> hold(s->inner_mutex);
    e = checked_read_at(s, s->log, static_cast<uint8_t *>(address), r->length, r->offset, result);
  }
  *error = e;
}

void request_thread(void *argument) {
  auto *s = static_cast<bp_retrieve_stream_t *>(argument);
  std::unique_lock<std::mutex> lock(s->request_mutex);
  s->thread_state = kThreadRunning;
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
      x.state = kElementReading;
      lock.unlock();
      serve(s, r, &result, &e);
      lock.lock();
      r->result = result;
      r->error = e;
    }
    s->served++;
    s->condition.notify_all();
  }
}

}  // namespace

error_stack_t *bp_retrieve_stream_issue(bp_retrieve_stream_t *s, bp_local_retrieve_request_t **requests, uint64_t n) {
  bp_retrieve_stream_check(s);
  RS_ASSERT(requests != nullptr, "NULL array object.");
  if (n == 0) return nullptr;
  std::unique_lock<std::mutex> lock(s->request_mutex);
  RS_ASSERT(s->thread_state != kThreadFinished, "Retrieve stream thread is finished.");
  if (s->request_limit < n || s->request_limit - n < s->requests.size())
    return es_new(ES_CODE_VD_LIMIT, "Retrieve stream queue limit reached.");
  if (s->thread == nullptr) {
    error_stack_t *e = bp_thread_create(s->log, request_thread, s, "retrieve_stream", &s->thread);
    if (e != nullptr) return e;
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
      slice = std::min<int64_t>(slice, timeout_ms - spent);
    }
    // Short slices so that a termination is seen without a wake-up.
    s->condition.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(slice, 100)));
    RS_ASSERT(s->thread_state != kThreadFinished, "Retrieve stream thread is finished.");
  }
  *out = s->requests.front().request;
  s->requests.pop_front();
  s->served--;
  s->condition.notify_all();
  return nullptr;
}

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

namespace {

struct seam_stream_t {
  bp_retrieve_stream_t *stream;
  log_t *log;
};

error_stack_t *seam_open(void *session, const uint8_t *tag, uint32_t width, void **out, uint64_t *length) {
  *out = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  bp_retrieve_stream_t *s = nullptr;
  error_stack_t *e = bp_retrieve_stream_create(static_cast<bp_transaction_t *>(session), log, tag, width,
                                               BP_RETRIEVE_STREAM_READ_AHEAD, &s);
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *length = bp_retrieve_stream_get_length(s);
  *out = new seam_stream_t{s, log};
  return nullptr;
}

error_stack_t *seam_read_at(void *p, uint64_t offset, void *buffer, uint64_t n, uint64_t *count) {
  seam_stream_t *x = static_cast<seam_stream_t *>(p);
  return bp_retrieve_stream_read_at(x->stream, x->log, buffer, n, offset, count);
}

bool seam_peek(void *p, uint64_t offset, uint64_t n, const void **bytes) {
  return bp_retrieve_stream_peek(static_cast<seam_stream_t *>(p)->stream, offset, n, bytes);
}

void seam_destroy(void *p) {
  seam_stream_t *x = static_cast<seam_stream_t *>(p);
  bp_retrieve_stream_destroy(x->stream);
  log_destroy(x->log);
  delete x;
}

}  // namespace

void bp_retrieve_stream_fill_ops(bp_local_stream_ops_t *ops) {
  ops->retrieve_open = seam_open;
  ops->retrieve_read_at = seam_read_at;
  ops->retrieve_peek = seam_peek;
  ops->retrieve_destroy = seam_destroy;
}
