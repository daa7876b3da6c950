// The local retrieve stream's life: the BLOB opened, the stream created and
// destroyed, its state asked, its reads checked against a failed stream,
// and the final hash check.
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

using namespace bp_retrieve_stream_internal;  // the pieces' shared helpers

namespace bp_retrieve_stream_internal {

// The caller owns what it gets, so the stored failure is copied and stays for the next call. The
// internal code answers a stream marked failed with no stored stack.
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
  // Corrupt data whose mark was written leaves s->failed false, so nothing is kept and the next
  // read tries afresh. The copy is needed because e itself goes to the caller.
  if (e != nullptr && s->failed && s->failure == nullptr) s->failure = es_copy(e);
  return e;
}

}  // namespace bp_retrieve_stream_internal

namespace {

// The high half of a byte comes first: 0x3F gives digits[3] and digits[15], so "3F".
std::string hex_of(const uint8_t *bytes, uint64_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint64_t i = 0; i < n; i++) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// The order matters: the request thread stops before the state it reads through goes, the queued
// windows are waited for next, and the BLOB is let go before the transaction's operation ends.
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

// For the calls that have no error stack to return: there a failed stream asserts. Calls that can
// return one use bp_retrieve_stream_check alone and answer with failed_answer.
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

// The refusals before the operation starts need no cleanup; every failure after it goes through
// one exit that undoes both steps. On success the caller owns out->blob, and an operation started
// here is left running for the caller to finish.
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
  // bp_blob_tree_open_blob takes the tag without a length, so a shorter one has to be refused
  // before the lookup.
  const uint64_t width = bp_blob_tree_tag_width(v->blob_tree);
  if (tag_length != width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %" PRIu64 " bytes; the store's are %" PRIu64 ".", tag_length,
                  width);
  bp_retrieve_queue_t *queue = bp_vuridodid_get_retrieve_queue(v);
  if (queue == nullptr) return es_new(ES_CODE_NOT_SUPPORTED, "This Vuridodid has no retrieve queue.");
  error_stack_t *e = nullptr;
  // A caller already in an operation keeps it on every path, and its retrieve is not counted in
  // the statistic here.
  if (!in_operation) {
    e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY, BP_TRANSACTION_WAIT);
    if (e != nullptr) return e;
    bp_statistics_add(v->statistics, log, BP_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  }
  out->hex = hex_of(tag, tag_length);
  bool unavailable = false;
  bp_blob_t *b = nullptr;
  e = bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, false, 0, log, &unavailable, &b);
  // The lookup can succeed and still give no BLOB, or one whose reference count is 0; both become
  // the same code 5. Only the first is asked about a lost sub-tree.
  if (e == nullptr && (b == nullptr || bp_blob_get_reference_count(b) == 0)) {
    e = es_new(5, "Internal reference #E1C25126.");
    if (b == nullptr && bp_blob_tree_was_lost(v->blob_tree, tag))
      es_add(e, "BLOB %s is not in the vuridodid: it was lost with its BLOB sub-tree's files.", out->hex.c_str());
    else
      es_add(e, "BLOB %s is not in the vuridodid.", out->hex.c_str());
  }
  // b can be set here, as with a BLOB of no references, so it is destroyed before the operation it
  // was opened in ends.
  if (e != nullptr) {
    if (b != nullptr) bp_blob_destroy(b);
    if (!in_operation) bp_transaction_finish_operation(t);
    return e;
  }
  // The read lock covers the lookup and the reference check only. A stream keeps the BLOB
  // unlocked, and write_corrupt_flag later takes a write lock on it.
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
  // With in_operation false the operation starts here and belongs to the stream; destroy_parts
  // finishes it.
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
  // The tag is copied because switch_to_copy looks the BLOB up by it again during later reads.
  s->tag.assign(tag, tag + tag_length);
  s->hex = hex;
  s->tag_kind = static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_BLOB_TAG));
  s->buffer_mode = buffer_mode;
  s->retrieve_queue = queue;
  // This is the budget for all windows together: 1048576 bytes in four windows gives 262144 each.
  // Reads of this size or more bypass the buffer, so 0 makes every read direct.
  s->read_ahead_size = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE));
  s->blob = b;
  s->position = 0;
  // An empty buffer at 0 holds nothing for a peek or a read.
  s->read_ahead_offset = 0;
  s->read_ahead_length = 0;
  s->failed = false;
  s->failure = nullptr;
  s->log = log;
  s->thread = nullptr;
  s->thread_state = kThreadNotStarted;
  s->served = 0;
  // Clamped before the cast: a setting of -1 would otherwise turn into the largest 64-bit limit
  // instead of 0.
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

// The position is read and moved without inner_mutex, here and in seek and read, so these calls
// belong to one thread at a time; concurrent readers use read_at.
uint64_t bp_retrieve_stream_get_position(bp_retrieve_stream_t *s) {
  live(s);
  return s->position;
}

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *s) {
  live(s);
  // A read on another thread may replace s->blob with a copy and destroy the old one, so the
  // pointer is used under the lock only.
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  return bp_blob_get_length(s->blob);
}

bool bp_retrieve_stream_at_end(bp_retrieve_stream_t *s) {
  return bp_retrieve_stream_get_position(s) >= bp_retrieve_stream_get_length(s);
}

uint64_t bp_retrieve_stream_read_ahead_bytes(bp_retrieve_stream_t *s) {
  bp_retrieve_stream_check(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  // Capacity, not size, is summed: a window cut short at the BLOB's end still holds its whole
  // allocation.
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

// The offset is not checked against the length: past the end, reads give 0 bytes without an error.
// The read-ahead buffer is left alone, so seeking back into it costs no fetch.
void bp_retrieve_stream_seek(bp_retrieve_stream_t *s, log_t *, uint64_t offset) {
  live(s);
  s->position = offset;
}

error_stack_t *bp_retrieve_stream_read(bp_retrieve_stream_t *s, log_t *log, void *destination, uint64_t length,
                                       uint64_t *count) {
  error_stack_t *e = bp_retrieve_stream_read_at(s, log, destination, length, s->position, count);
  // An error leaves the position where it was, so the same read can be repeated after corrupt
  // data.
  if (e == nullptr) s->position += *count;
  return e;
}

error_stack_t *bp_retrieve_stream_read_at(bp_retrieve_stream_t *s, log_t *log, void *destination, uint64_t length,
                                          uint64_t offset, uint64_t *count) {
  bp_retrieve_stream_check(s);
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  return checked_read_at(s, log, static_cast<uint8_t *>(destination), length, offset, count);
}

// The pointer given out leads into the read-ahead buffer itself and holds only until the next
// read, which may refill or swap that buffer.
bool bp_retrieve_stream_peek(bp_retrieve_stream_t *s, uint64_t offset, uint64_t n, const void **bytes) {
  bp_retrieve_stream_check(s);
  {
    // A request thread could refill the buffer while the caller still looks at it, so its
    // existence alone refuses the peek. This lock is released before inner_mutex is taken.
    std::lock_guard<std::mutex> hold(s->request_mutex);
    if (s->thread != nullptr) return false;
  }
  std::lock_guard<std::mutex> hold(s->inner_mutex);
  // Written with subtractions so that a huge n cannot wrap a sum. With 500 bytes held from 1000, a
  // peek at 1400 is 400 in and leaves 100: n of 100 passes, 101 does not.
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
  // The hash must have as many bytes as the tag, since its length is not passed.
  const bool same = std::memcmp(bp_blob_get_tag(s->blob), hash, s->tag.size()) == 0;
  // Nothing is written when the flag already has the wanted value. If the write fails, its error
  // is returned in place of the mismatch. A mismatch does not set s->failed, so the stream can
  // still be read.
  error_stack_t *e = set_possibly_corrupt(s, log, !same);
  if (e == nullptr && !same) {
    e = es_new(6, "Internal reference #96ABE312.");
    es_add(e, "Final hash check failed.");
    es_add(e, "BLOB or blocklet data is missing or corrupt.");
  }
  if (e != nullptr) es_add(e, "Error retrieving BLOB %s.", s->hex.c_str());
  return e;
}
