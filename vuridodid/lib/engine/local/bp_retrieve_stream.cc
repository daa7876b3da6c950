#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

namespace {

// Blocklets of one batch at most, as the records' array is sized.
constexpr uint64_t kBatchBlocklets = 1024;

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
  std::vector<uint8_t> read_ahead;
  uint64_t read_ahead_offset;
  uint64_t read_ahead_length;
  bool failed;
  std::mutex inner_mutex;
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

// A blocklet used only in part: fetched whole, then its share copied out.
struct split_t {
  std::vector<uint8_t> data;
  uint64_t skip;
  uint64_t out;
  uint64_t take;
};

// Up to want bytes from offset (inside the BLOB) straight into destination.
error_stack_t *batch_once(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want,
                          uint64_t offset, uint64_t *count) {
  *count = 0;
  bp_blob_t *b = s->blob;
  const uint64_t n = bp_blob_get_blocklet_count(b);
  uint64_t number = 0;
  uint64_t within = 0;
  error_stack_t *e = bp_blob_locate_offset(b, offset, log, &number, &within);
  if (e != nullptr) return e;
  if (number >= n) return es_new(1, "Internal reference #F3BB00D8.");
  const uint64_t width = bp_blob_get_list_hash_width(b);
  std::vector<uint8_t> hash(std::max<uint64_t>(width, 1));
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  std::vector<bp_retrieve_blocklet_t> records;
  records.reserve(kBatchBlocklets);
  std::vector<split_t> splits;
  splits.reserve(2);
  uint64_t collected = 0;
  while (collected < want && number < n && records.size() < kBatchBlocklets) {
    e = bp_blob_get_blocklet(b, number, log, entry);
    if (e != nullptr) break;
    const uint32_t data_length = bp_blob_blocklet_get_data_length(entry);
    const uint32_t covered = bp_blob_blocklet_get_covered_length(entry);
    // Only filtered BLOBs carry metadata or shares that differ from the
    // data; this BLOB is not filtered, so its list is damaged.
    if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA) || covered != data_length ||
        within >= covered) {
      e = corrupt("3B5E7A10");
      break;
    }
    const uint64_t take = std::min<uint64_t>(covered - within, want - collected);
    uint8_t *place = destination + collected;
    if (within != 0 || take < covered) {
      splits.push_back(split_t{std::vector<uint8_t>(data_length), within, collected, take});
      place = splits.back().data.data();
    }
    bp_retrieve_blocklet_t r;
    if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
      bp_retrieve_blocklet_init(&r, nullptr, place, 0, 0, bp_blob_blocklet_get_pattern(entry), data_length);
    } else {
      bp_blob_blocklet_get_hash(entry, hash.data(), width);
      bp_retrieve_blocklet_init(&r, nullptr, place, bp_blocklet_hash_key_of(hash.data(), width),
                                bp_blob_blocklet_get_cluster(entry), 0, data_length);
    }
    records.push_back(r);
    collected += take;
    within = 0;
    number++;
  }
  bp_blob_blocklet_destroy(entry);
  if (e != nullptr) return e;
  RS_ASSERT(collected > 0, "Returned no data.");
  RS_ASSERT(collected <= want, "Round length too big.");
  const uint64_t job = bp_retrieve_queue_add(s->retrieve_queue, s->transaction, -1, records.data(), records.size());
  e = bp_retrieve_queue_wait(s->retrieve_queue, job);
  if (e != nullptr) return e;
  for (const split_t &p : splits) std::memcpy(destination + p.out, p.data.data() + p.skip, p.take);
  *count = collected;
  return nullptr;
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
      if (s->read_ahead.empty()) s->read_ahead.resize(s->read_ahead_size);
      s->read_ahead_length = 0;
      e = batch(s, log, s->read_ahead.data(), std::min(s->read_ahead_size, blob_length - at), at, &got);
      if (e == nullptr) {
        s->read_ahead_offset = at;
        s->read_ahead_length = got;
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

void destroy_parts(bp_retrieve_stream_t *s) {
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  if (bp_transaction_in_operation(s->transaction)) bp_transaction_finish_operation(s->transaction);
  s->magic1 = BP_RETRIEVE_STREAM_MAGIC1_DEAD;
  s->magic2 = BP_RETRIEVE_STREAM_MAGIC2_DEAD;
  delete s;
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
  if (bp_blob_has_flag(b, BP_BLOB_FLAG_FILTERED)) {
    bp_blob_destroy(b);
    bp_transaction_finish_operation(t);
    return es_new(ES_CODE_NOT_SUPPORTED, "Retrieve of filtered BLOBs is not supported by this engine yet.");
  }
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
  RS_ASSERT(!s->failed, "Attempt to continue on error.");
  return read_at_locked(s, log, static_cast<uint8_t *>(destination), length, offset, count);
}

error_stack_t *bp_retrieve_stream_final_hash_check(bp_retrieve_stream_t *s, log_t *log, const uint8_t *hash) {
  live(s);
  RS_ASSERT(s->tag_kind == 0, "Unexpected BLOB tag type.");
  std::lock_guard<std::mutex> hold(s->inner_mutex);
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
                                               BP_RETRIEVE_STREAM_DIRECT, &s);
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
  ops->retrieve_destroy = seam_destroy;
}
