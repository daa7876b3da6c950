// vd_store_stream: store streams. The stream spools into an unlinked file
// under "tmp/" and is cut when its tag is asked for; BLOBTag 0 takes only
// linear writes; an appended range is a reference to its source BLOB, not
// a copy. Also the references a caller adds to a stored BLOB.
#include "tools/store/vd_store_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace vds {

namespace {

// One store stream from store_create to store_destroy. Its content has two layers: bytes written
// into the spool at their stream offsets, and appended ranges that stand over it. The ranges do
// not overlap, because uncover clears a stretch before anything new is put there.
struct store_stream_t {
  store_t *store;
  file_t *spool = nullptr;  // unlinked; holes stay sparse
  // The position may lie beyond the length after a seek; the length follows only when a write or
  // append lands there.
  uint64_t position = 0, length = 0;
  uint16_t shift = 0;
  int32_t references = 1;
  bool linear_only = false;  // BLOBTag 0: the tag hashes the stream as it comes
  // Set once the cut has succeeded. From then on writes, appends and seeks are refused, and
  // store_get_tag hands out the same tag again.
  bool tagged = false;
  uint8_t filter_mode = 1;
  std::map<uint64_t, vd_store_range_t> ranges;  // appended ranges by at
  cut_t cut;
  // Also the way out for a stream that is abandoned or fails: blocklets its cut still pins are let
  // go here. That needs the store, so the store must outlive its streams.
  ~store_stream_t() {
    if (spool != nullptr) es_free(file_close(spool));
    if (!cut.pinned.empty()) unpin(store, &cut);
  }
};

// Bytes [from, to) are written anew: the ranges there give them up.
void uncover(store_stream_t *st, uint64_t from, uint64_t to) {
  if (from >= to) return;
  // The range before the first one at or after `from` may still reach across it, so the walk
  // starts one earlier. As ranges do not overlap, one step back is enough.
  auto it = st->ranges.lower_bound(from);
  if (it != st->ranges.begin()) --it;
  while (it != st->ranges.end() && it->first < to) {
    // A copy, since the erase below destroys the entry while its ends are still needed.
    vd_store_range_t r = it->second;
    const uint64_t end = r.at + r.length;
    if (end <= from) {
      ++it;
      continue;
    }
    it = st->ranges.erase(it);
    if (r.at < from) {  // the part before stays
      vd_store_range_t front = r;
      front.length = from - r.at;
      st->ranges[front.at] = front;
    }
    // The source offset moves along with the start. With a range at 100 of length 50 from source
    // offset 1000, writing [110, 120) leaves 100 to 110 from offset 1000, and 120 to 150 from
    // offset 1020 with length 30.
    if (end > to) {  // and the part after
      vd_store_range_t back = r;
      back.at = to;
      back.offset = r.offset + (to - r.at);
      back.length = end - to;
      st->ranges[back.at] = back;
      it = st->ranges.upper_bound(back.at);
    }
  }
}

error_stack_t *store_create(void *session, const bp_stream_filter_options_t *filter,
                            const bp_store_options_t *options, void **stream) {
  auto *s = static_cast<store_t *>(session);
  if (filter->filter_mode != 1 && filter->filter_mode != 3 && filter->filter_mode != 4)
    return bp_error_not_supported("4F1B9A20", "Simple store: filter modes other than 1, 3 and 4 are not built.");
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: a negative reference count (%d).",
                  options->reference_count);
  auto st = std::make_unique<store_stream_t>();
  st->store = s;
  st->shift = filter->shift;
  st->filter_mode = filter->filter_mode;
  st->references = options->reference_count;
  // Read once here, so a later change of the setting does not alter a stream under way.
  st->linear_only = bp_settings_get(s->settings, BP_SETTING_BLOB_TAG) == 0;
  static std::atomic<uint64_t> serial{0};
  std::string spool = s->dir + "/tmp";
  error_stack_t *e = files_make_dir(spool);
  if (e != nullptr) return e;
  // Process id and serial keep the names of stores sharing the directory apart, and FILE_EXCL
  // turns a clash into an error. The "stream-" prefix is what space_open looks for when it clears
  // out files left by a process that died before the remove below.
  spool += "/stream-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  e = file_open(&st->spool, spool.c_str(), FILE_CREATE | FILE_EXCL | FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (e != nullptr) return cannot(e, "create", spool);
  files_close_on_exec(st->spool);
  // The open handle keeps the file usable without its name; closing it gives the space back.
  e = files_remove(spool);  // an abandoned stream leaves nothing behind
  if (e != nullptr) return e;
  *stream = st.release();
  return nullptr;
}

// Any write or append: the tag fixes the data, and BLOBTag 0 takes only
// the next byte of the stream.
error_stack_t *store_check_write(store_stream_t *st) {
  if (st->tagged)
    return es_new(ES_CODE_NOT_SUPPORTED, "The BLOB's tag has been produced; no more data can be written.");
  // Only the position at the time of the write counts: seeking away and back to the end is fine.
  if (st->linear_only && st->position != st->length)
    return bp_error_not_supported("78CA0F88", "Non-linear BLOB store is not supported with the current BLOB tag type.");
  return nullptr;
}

// A write past the end leaves a hole there: the spool stays sparse.
error_stack_t *spool_write(store_stream_t *st, const uint8_t *p, uint64_t n) {
  // Seeks each time, because store_seek and store_write_blob move the position without touching
  // the file.
  error_stack_t *e = file_seek(st->spool, static_cast<int64_t>(st->position), 0);
  if (e == nullptr) e = file_write(st->spool, p, n, nullptr);
  if (e != nullptr) return cannot(e, "write", "the stream's spool file");
  // Only after the write has succeeded, so a failed one leaves ranges, position and length as they
  // were.
  uncover(st, st->position, st->position + n);
  st->position += n;
  st->length = std::max(st->length, st->position);
  return nullptr;
}

error_stack_t *store_write(void *stream, const void *data, uint64_t n) {
  auto *st = static_cast<store_stream_t *>(stream);
  error_stack_t *e = store_check_write(st);
  if (e != nullptr) return e;
  if (st->shift == 0) return spool_write(st, static_cast<const uint8_t *>(data), n);
  // The shift works in place and the caller's data is const, so it is done on a copy.
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
  bp_shift_words(copy.data(), n, st->shift);
  return spool_write(st, copy.data(), n);
}

// Appends part of a stored BLOB at the position. The source is opened only to check that it can be
// retrieved and to learn its length. A request past its end is shortened: offset 900 and length
// 200 of a 1000 byte source give a count of 100.
error_stack_t *store_write_blob(void *stream, const uint8_t *tag, uint32_t width, bool,
                                uint64_t source_offset, uint64_t length, uint64_t *count,
                                bool *source_corrupt) {
  auto *st = static_cast<store_stream_t *>(stream);
  *count = 0;
  *source_corrupt = false;
  error_stack_t *e = store_check_write(st);
  if (e != nullptr) return e;
  if (st->shift != 0)
    return bp_error_not_supported("C1A9E3B0", "Appending BLOB segments is not supported with a shift.");
  if (st->filter_mode != 1)
    return bp_error_not_supported("C1A9E3B1", "Simple store: appending BLOB segments to a filtered store is not built.");
  void *source = nullptr;
  uint64_t source_length = 0;
  e = retrieve_open(st->store, tag, width, &source, &source_length);
  if (e != nullptr) return e;
  // Must come before the subtraction below, which would wrap. An offset equal to the length passes
  // and appends nothing.
  if (source_offset > source_length) {
    retrieve_destroy(source);
    return es_new(ES_CODE_INVALID_ARGUMENT, "The source offset %llu lies beyond the source BLOB's %llu bytes.",
                  static_cast<unsigned long long>(source_offset), static_cast<unsigned long long>(source_length));
  }
  // A reference to the range, not a copy: the source gains a reference
  // when this BLOB is finished.
  const uint64_t want = std::min(length, source_length - source_offset);
  // Copied out before the retrieve that owns it is destroyed.
  std::string source_hex = static_cast<retrieve_t *>(source)->blob.tag_hex;
  retrieve_destroy(source);
  if (want == 0) return nullptr;
  // The spool is not written: beneath the range it keeps a hole or older bytes. These stay hidden
  // because a later write uncovers exactly the bytes it replaces.
  uncover(st, st->position, st->position + want);
  vd_store_range_t r;
  r.at = st->position;
  r.tag_hex = source_hex;
  r.offset = source_offset;
  r.length = want;
  st->ranges[r.at] = r;
  st->position += want;
  st->length = std::max(st->length, st->position);
  *count = want;
  return nullptr;
}

// Moves the position only. The limit keeps it well inside the signed offset that file_seek takes.
error_stack_t *store_seek(void *stream, uint64_t offset) {
  auto *st = static_cast<store_stream_t *>(stream);
  if (st->tagged)
    return es_new(ES_CODE_NOT_SUPPORTED, "The BLOB's tag has been produced; no more data can be written.");
  if (offset > (UINT64_C(1) << 62)) return es_new(ES_CODE_INVALID_ARGUMENT, "Seek offset %llu is too large.",
                                                  static_cast<unsigned long long>(offset));
  st->position = offset;
  return nullptr;
}

void store_where(void *stream, uint64_t *position, uint64_t *length) {
  auto *st = static_cast<store_stream_t *>(stream);
  *position = st->position;
  *length = st->length;
}

// The first call cuts the stream, later ones repeat the result. A failed cut leaves the stream
// untagged. The caller's buffer must have room for the whole tag.
error_stack_t *store_get_tag(void *stream, uint8_t *tag) {
  auto *st = static_cast<store_stream_t *>(stream);
  if (!st->tagged) {
    file_t *file = st->spool;
    std::vector<vd_store_range_t> ranges;
    // The map is keyed by `at`, so the ranges come out in ascending order.
    for (const auto &r : st->ranges) ranges.push_back(r.second);
    const read_fn spool = [file](uint64_t offset, uint8_t *out, uint64_t n) -> error_stack_t * {
      error_stack_t *e = file_seek(file, static_cast<int64_t>(offset), 0);
      for (uint64_t done = 0; e == nullptr && done < n;) {
        uint64_t got = 0;
        e = file_read(file, out + done, n - done, &got);
        // The spool may be shorter than the stream, as appended ranges add length but no bytes.
        // After 100 bytes written and 50 appended, reading 20 at 90 gets 10 from the file and 10
        // zeros.
        if (e == nullptr && got == 0) {  // a hole at the end of the file
          memset(out + done, 0, n - done);
          break;
        }
        done += got;
      }
      return cannot(e, "read", "the stream's spool file");
    };
    // The filtered cut takes no ranges: store_write_blob refuses them in those modes.
    error_stack_t *e = st->filter_mode == 1 ? cut_stream(st->store, st->length, ranges, spool, &st->cut)
                                            : cut_filtered(st->store, st->length, st->filter_mode, spool, &st->cut);
    if (e != nullptr) return e;
    st->tagged = true;
  }
  memcpy(tag, st->cut.tag.data(), st->cut.tag.size());
  return nullptr;
}

// Cuts the stream if nobody has asked for the tag yet, then saves the record. The pins go last:
// until the record is saved they are what keeps space_free_unreached from freeing blocklets
// without references. After a failure they stay until store_destroy.
error_stack_t *store_finish(void *stream, uint8_t *tag, bp_operation_statistics_t *stats) {
  auto *st = static_cast<store_stream_t *>(stream);
  error_stack_t *e = store_get_tag(stream, tag);
  if (e == nullptr) e = save_blob(st->store, st->cut, st->length, static_cast<uint32_t>(st->references));
  if (e == nullptr) bp_operation_statistics_set(stats, st->length, st->cut.unique, st->cut.unique);
  if (e == nullptr) unpin(st->store, &st->cut);
  return e;
}

void store_destroy(void *stream) { delete static_cast<store_stream_t *>(stream); }

error_stack_t *add_references(void *session, const uint8_t *tag, uint32_t width, uint32_t count,
                              bool, bp_operation_statistics_t *stats) {
  auto *s = static_cast<store_t *>(session);
  std::string hex = to_hex(tag, width);
  // Both locks are held from loading the record to writing it back, so no other change to the
  // count is lost in between.
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  log_lock_t log(s->sh.get());
  vd_store_blob_t blob;
  bool found = false;
  error_stack_t *e = load_blob(s->dir, hex, &blob, &found);
  if (e != nullptr) return e;
  // A BLOB kept only because ranges use it counts as absent and cannot be brought back this way.
  if (!found || blob.references == 0) {
    e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #5D9BE981.");
    es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
    return e;
  }
  // Comes after the lookup, so a count of 0 still reports a BLOB that is not there.
  if (count == 0) return nullptr;
  // Added in 64 bits, since a 32 bit sum would wrap and pass: 4294967290 plus 10 is refused.
  if (static_cast<uint64_t>(blob.references) + count > 0xFFFFFFFFu)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow.");
  blob.references += count;
  e = write_record(s, blob);
  if (e == nullptr) bp_operation_statistics_set(stats, blob.length * count, 0, 0);
  return e;
}

}  // namespace

// The entries are matched by position, so their order must stay that of bp_local_stream_ops_t.
const bp_local_stream_ops_t kStreamOps = {
    store_create,  store_write,    store_write_blob, store_seek,       store_where,
    store_get_tag, store_finish,   store_destroy,    retrieve_open,    retrieve_read_at,
    retrieve_destroy, add_references,
    // No blocklet listing: replication cuts the retrieved bytes again.
    nullptr,       nullptr,        nullptr,          nullptr,          nullptr,
    // Nothing held in memory to peek at.
    nullptr,
};

}  // namespace vds
