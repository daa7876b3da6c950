// vd_store_parsed: the parsed store. It keeps its blocklet list in memory
// (by stream offset; metadata blocklets apart) and writes the record at
// finish under the caller's tag (sequence tags: sub-tree 0, numbers after
// the greatest stored); a blocklet found by hash is its file of the right
// size, pinned until the store ends.
#include "tools/store/vd_store_internal.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

// The forget switch (vd_store_forget_after_presence).
std::atomic<uint32_t> g_forget_period{0};
// Shared by the stores of the whole process, so the period counts their hits together.
std::atomic<uint64_t> g_presence_hits{0};

}  // namespace

namespace vds {

namespace {

// The state of one BLOB being written. parsed_create makes it, the operations receive it as a void
// pointer, and parsed_destroy deletes it. Either flag, failed or finished, ends its use for
// storing.
struct parsed_t {
  store_t *store = nullptr;
  uint32_t references = 1;
  uint64_t hash_width = 0;
  // offset is where the next data blocklet goes and can be moved back or forth; max is the
  // greatest end reached so far, which finish takes as the BLOB's length.
  uint64_t offset = 0, max = 0;
  struct placed_t {
    hash_key_t key;  // text only for the record, at finish
    uint32_t length;   // data bytes
    uint64_t covered;  // stream bytes, metadata taken out of them included
  };
  std::map<uint64_t, placed_t> blocklets;  // by stream offset
  std::vector<std::pair<std::string, uint32_t>> meta;  // metadata blocklets, in order
  // Stream bytes that the metadata stands for, not the size of its packed blocklets.
  uint64_t meta_bytes = 0;
  bool finished = false, failed = false;
  uint64_t input = 0, unique = 0;
  std::vector<uint8_t> sequence;  // the sequence tag, once made
  std::vector<uint8_t> work;      // a blocklet's plain bytes
  cut_t held;                     // the blocklets it pins
  // Gives back the pins of a store that is destroyed without finish or cancel, which would
  // otherwise keep its blocklets from being freed.
  ~parsed_t() {
    if (store != nullptr && !held.pinned.empty()) unpin(store, &held);
  }
};

error_stack_t *parsed_usable(parsed_t *p) {
  if (p->failed) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (p->finished) return es_new(ES_CODE_INTERNAL, "The file has already been stored/cancelled.");
  return nullptr;
}

// A failing call leaves the store in its error state.
error_stack_t *parsed_fail(parsed_t *p, error_stack_t *e) {
  // Null passes through unchanged, so a caller can end with parsed_fail(p, e) on success and
  // failure alike.
  if (e != nullptr) {
    p->failed = true;
    es_add(e, "Error storing BLOB.");
  }
  return e;
}

bool is_meta(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0; }

// What this store can hold: a blocklet of our hash width; a data blocklet
// covers at least its bytes, a metadata blocklet holds packed records of
// the stream bytes it names and covers none.
error_stack_t *parsed_check_blocklet(const parsed_t *p, const bp_parsed_blocklet_t *b) {
  if (b->hash.width != p->hash_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %llu bytes; the store's are %llu.",
                  static_cast<unsigned long long>(b->hash.width),
                  static_cast<unsigned long long>(p->hash_width));
  // Places and records keep lengths in 32 bits, so the casts further on rely on this test.
  if (b->length > 0xFFFFFFFFu || b->unfiltered_length > 0xFFFFFFFFu || b->input_length > 0xFFFFFFFFu ||
      b->length > static_cast<uint64_t>(bp_settings_get(p->store->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)))
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet too long.");
  const bool meta = is_meta(b);
  if (meta && (b->unfiltered_length != 0 || b->length < BP_META_DATA_HEADER_SIZE + 1 || b->input_length == 0 ||
               (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0))
    return es_new(ES_CODE_INVALID_ARGUMENT, "Metadata blocklet of %llu bytes standing for %llu.",
                  static_cast<unsigned long long>(b->length), static_cast<unsigned long long>(b->input_length));
  // Covering more than its bytes is normal: 100 data bytes with 20 metadata bytes taken out of
  // them cover 120 bytes of the stream. Covering fewer is refused.
  if (!meta && b->unfiltered_length < b->length)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet of %llu bytes covering %llu.",
                  static_cast<unsigned long long>(b->length), static_cast<unsigned long long>(b->unfiltered_length));
  return nullptr;
}

// Appends the blocklet at the offset (a metadata blocklet to the BLOB's
// metadata); a range already held is refused.
error_stack_t *parsed_add(parsed_t *p, const hash_key_t &key, const bp_parsed_blocklet_t *b, uint64_t length) {
  // Metadata takes no place of its own in the stream, so the offset stays; its input_length is
  // added up for the sum that finish checks.
  if (is_meta(b)) {
    p->meta.emplace_back(hex_of(key), static_cast<uint32_t>(length));
    p->meta_bytes += b->input_length;
    return nullptr;
  }
  const uint64_t covered = b->unfiltered_length;
  // The check before has made sure that such a blocklet has no data either.
  if (covered == 0) return nullptr;
  // Two neighbours are enough, as the held ranges do not overlap each other: the first one
  // starting at or after the offset, and the one before it. With 0-100 and 200-300 held, 100 bytes
  // at offset 100 just fit; 101 would run into the range at 200.
  auto next = p->blocklets.lower_bound(p->offset);
  bool overlaps = next != p->blocklets.end() && next->first < p->offset + covered;
  if (!overlaps && next != p->blocklets.begin()) {
    auto before = std::prev(next);
    overlaps = before->first + before->second.covered > p->offset;
  }
  if (overlaps) return es_new(ES_CODE_NOT_SUPPORTED, "Store does not support overwriting data.");
  p->blocklets.emplace(p->offset, parsed_t::placed_t{key, static_cast<uint32_t>(length), covered});
  p->offset += covered;
  p->max = std::max(p->max, p->offset);
  // The statistics count the stream once for each reference asked for, so 100 bytes with 3
  // references add 300.
  p->input += covered * p->references;
  return nullptr;
}

// The blocklet's plain bytes: its data, its decompressed block, or its fill.
error_stack_t *parsed_plain(parsed_t *p, const bp_parsed_blocklet_t *b, const uint8_t **out) {
  *out = b->data;
  // A pattern blocklet carries no bytes: its length is filled with the low byte of the pattern.
  // The result lives in p->work and lasts until the next blocklet uses that buffer.
  if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
    p->work.assign(b->length, static_cast<uint8_t>(b->pattern));
    *out = p->work.data();
    return nullptr;
  }
  if (b->length > 0 && b->data == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Call bp_store_parsed_hash() instead.");
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0) return nullptr;
  // The decompressed block starts with its length as four little-endian bytes. For a blocklet of
  // 1000 bytes the buffer is 1004, and both the count produced and the stored 1000 must agree
  // before the data after the prefix is used.
  p->work.resize(b->length + 4);
  compress_t *d = compress_new_decompressor();
  uint64_t produced = 0;
  error_stack_t *e = bp_decompress(nullptr, d, b->data, b->compressed_length, p->work.data(),
                                   p->work.size(), &produced);
  compress_free(d);
  if (e != nullptr) es_set_code(e, ES_CODE_CORRUPTION);  // whatever the decoder said
  if (e == nullptr && (produced != b->length + 4 || en_load_le32(p->work.data()) != b->length))
    e = es_new(ES_CODE_CORRUPTION, "Blocklet length mismatch after decompression.");
  *out = p->work.data() + 4;
  return e;
}

// Takes no pin, so the answer may be out of date as soon as the lock is released; blocklet_pin is
// the one to rely on.
bool blocklet_held(const store_t *s, const hash_key_t &key, uint64_t *length) {
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  return place_find(s->sh.get(), key, length);
}

// The blocklet stays until this store ends: a drop meanwhile keeps it.
bool blocklet_pin(parsed_t *p, const hash_key_t &key, uint64_t *length) {
  // Look-up and pin happen under one lock, so no other thread can free the blocklet between them.
  std::lock_guard<std::mutex> lock(p->store->sh->mutex);
  if (!place_find(p->store->sh.get(), key, length)) return false;
  ++p->store->sh->places[key].pins;
  p->held.pinned.push_back(key);
  return true;
}

// The bytes go into a pack before the blocklet joins the list, so a listed blocklet with data is
// already stored and pinned. Checking and decompressing are done before the mutex is taken, which
// keeps the lock short.
error_stack_t *parsed_with_data(void *store, const bp_parsed_blocklet_t *b) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  e = parsed_check_blocklet(p, b);
  const uint8_t *bytes = nullptr;
  if (e == nullptr) e = parsed_plain(p, b, &bytes);
  const hash_key_t key = key_of(b->hash.bytes, b->hash.width);
  // A data blocklet of length 0 may still cover stream bytes that are metadata throughout; it has
  // nothing to store but must be listed.
  if (e == nullptr && b->length > 0) {
    bool added = false;
    {
      std::lock_guard<std::mutex> lock(p->store->sh->mutex);
      e = place_store(p->store->sh.get(), key, bytes, b->length, &added);
    }
    // place_store has taken a pin even when the bytes were already there, so the key is noted in
    // both cases; unique grows by new bytes alone.
    if (e == nullptr) p->held.pinned.push_back(key);
    if (added) p->unique += b->length;
  }
  if (e == nullptr) e = parsed_add(p, key, b, b->length);
  return parsed_fail(p, e);
}

// The caller owns the new store and gives it to parsed_destroy. The count is tested while still
// signed, as the cast would turn -1 into 4294967295.
error_stack_t *parsed_create(void *session, const bp_store_options_t *options, void **store) {
  auto *s = static_cast<store_t *>(session);
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: a negative reference count (%d).",
                  options->reference_count);
  auto p = std::make_unique<parsed_t>();
  p->store = s;
  p->references = static_cast<uint32_t>(options->reference_count);
  p->hash_width = sg_width(bp_settings_get_hash_function(s->settings));
  *store = p.release();
  return nullptr;
}

void parsed_destroy(void *store) { delete static_cast<parsed_t *>(store); }

bool parsed_is_finished(void *store) {
  auto *p = static_cast<parsed_t *>(store);
  return p->failed || p->finished;
}

void parsed_statistics(void *store, bp_operation_statistics_t *stats) {
  auto *p = static_cast<parsed_t *>(store);
  bp_operation_statistics_set(stats, p->input, p->unique, p->unique);
}

// Checks that the blocklets make up the whole stream, builds the record's contents and hands them
// to save_blob. A refusal on the way marks the store failed, so finish cannot be tried again.
error_stack_t *parsed_finish(void *store, const uint8_t *tag, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  if (width == 0 || width > 64) return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "Bad tag width %u.", width));
  cut_t cut;
  uint64_t at = 0, data = 0;
  // The map is in offset order, so the walk stops at the first hole. With 0-100 and 150-200 held,
  // at stays 100 while max is 200, and the BLOB is refused.
  for (const auto &b : p->blocklets) {
    if (b.first != at) break;
    // An empty blocklet counts for its covered bytes but is left out of the record, whose decoder
    // rejects a length of 0.
    if (b.second.length > 0) cut.blocklets.emplace_back(hex_of(b.second.key), b.second.length);
    at += b.second.covered;
    data += b.second.length;
  }
  if (at != p->max) return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "Cannot store a BLOB with holes."));
  cut.tag.assign(tag, tag + width);
  cut.tag_hex = to_hex(tag, width);
  cut.unique = p->unique;
  cut.meta = p->meta;
  cut.meta_bytes = p->meta_bytes;
  // The decoder demands the same sum when the record is read. A stream of 1000 bytes with 100 of
  // metadata needs exactly 900 of data.
  if (data + p->meta_bytes != p->max)
    return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "The BLOB's %llu bytes hold %llu of data and %llu of metadata.",
                                 static_cast<unsigned long long>(p->max), static_cast<unsigned long long>(data),
                                 static_cast<unsigned long long>(p->meta_bytes)));
  // This temporary BLOB has no blocklet list; it carries the metadata and the lengths for the
  // check.
  if (!cut.meta.empty()) {  // what a read will put back, checked now
    vd_store_blob_t blob;
    blob.length = p->max;
    blob.meta = cut.meta;
    blob.meta_bytes = cut.meta_bytes;
    blob.tag_hex = cut.tag_hex;
    e = check_records(p->store->sh.get(), blob, nullptr, nullptr);
    if (e != nullptr) {
      es_set_code(e, ES_CODE_INVALID_ARGUMENT);
      return parsed_fail(p, e);
    }
  }
  e = save_blob(p->store, cut, p->max, p->references);
  if (e != nullptr) {
    es_add(e, "Error storing BLOB %s.", cut.tag_hex.c_str());
    p->failed = true;
    return e;
  }
  p->finished = true;
  // Not before save_blob has returned: it looks up the place of each blocklet and fails if one was
  // freed. From here on the logged references keep them.
  unpin(p->store, &p->held);
  return nullptr;
}

uint64_t parsed_get_max(void *store) { return static_cast<parsed_t *>(store)->max; }
uint64_t parsed_get_offset(void *store) { return static_cast<parsed_t *>(store)->offset; }

// A refused offset does not mark the store failed, so the caller may set another. The limit of 2
// to the 62nd leaves room for parsed_add to add a blocklet's 32-bit length without wrapping.
error_stack_t *parsed_set_offset(void *store, uint64_t offset) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e == nullptr && offset > (UINT64_C(1) << 62))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Offset %llu is too large.", static_cast<unsigned long long>(offset));
  if (e == nullptr) p->offset = offset;
  return e;
}

// Blocklets become durable with the BLOB's finish, which syncs them first.
error_stack_t *parsed_flush(void *) { return nullptr; }

// Stores a blocklet by its hash alone. No error with *stored false means that the bytes are not at
// hand and the caller has to send them through parsed_with_data.
error_stack_t *parsed_store_hash(void *store, const bp_parsed_blocklet_t *b, uint32_t, bool *stored) {
  auto *p = static_cast<parsed_t *>(store);
  *stored = false;
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  e = parsed_check_blocklet(p, b);
  if (e != nullptr) return parsed_fail(p, e);
  // A pattern needs no look-up, as its bytes can be made from the fill.
  if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
    *stored = true;
    return parsed_with_data(store, b);
  }
  const hash_key_t key = key_of(b->hash.bytes, b->hash.width);
  {
    std::lock_guard<std::mutex> lock(p->store->sh->mutex);
    // Erasing the key makes the refusal happen once: the blocklet is treated as gone this time,
    // and a later call finds it again.
    if (!p->store->forgotten.empty() && p->store->forgotten.erase(key) != 0) return nullptr;
  }
  // A length of 0 is replaced by the stored one, which is what gets listed below.
  uint64_t length = b->length;
  if (!blocklet_pin(p, key, &length)) return nullptr;
  *stored = true;
  return parsed_fail(p, parsed_add(p, key, b, length));
}

// Answers whether a blocklet is here without pinning it, so it may be gone by the time
// parsed_store_hash asks; that call then reports it as not stored.
error_stack_t *parsed_presence(void *store, const bp_parsed_blocklet_t *b, bool *present,
                               uint32_t *cluster) {
  auto *p = static_cast<parsed_t *>(store);
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  if (p->failed) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (p->finished) return es_new(ES_CODE_INTERNAL, "The BLOB has already been stored/cancelled.");
  error_stack_t *e = parsed_check_blocklet(p, b);
  if (e != nullptr) return parsed_fail(p, e);
  const hash_key_t key = key_of(b->hash.bytes, b->hash.width);
  uint64_t length = b->length;
  *present = (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0 || blocklet_held(p->store, key, &length);
  if (*present && cluster != nullptr) *cluster = 1;  // one place holds every blocklet
  uint32_t period = g_forget_period.load();
  // The counter moves only for hits on stored blocklets while the switch is on, because the tests
  // before it come first. With a period of 3, the 3rd and 6th hits are still answered as present,
  // but their keys are refused once by parsed_store_hash.
  if (*present && period != 0 && (b->flags & BP_PARSED_BLOCKLET_PATTERN) == 0 &&
      ++g_presence_hits % period == 0) {
    std::lock_guard<std::mutex> lock(p->store->sh->mutex);
    p->store->forgotten.insert(key);
  }
  return nullptr;
}

// The greatest sequence number among the stored BLOBs' tags.
uint64_t highest_sequence(const store_t *s) {
  uint64_t best = 0;
  for (const std::string &name : files_list_or_none(s->dir + "/blobs")) {
    // A 16-byte tag is 32 hex digits, and the first 16 must be zero for sub-tree 0. The rest fits
    // 64 bits, so stoull cannot throw; a tail of 000000000000001f gives 31.
    if (name.size() != 32 || !is_hex(name) || name.compare(0, 16, std::string(16, '0')) != 0) continue;
    best = std::max<uint64_t>(best, std::stoull(name.substr(16), nullptr, 16));
  }
  return best;
}

// The number is drawn on the first call and kept, so asking again for the same BLOB gives the same
// tag.
error_stack_t *parsed_sequence_tag(void *store, uint8_t *tag, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  if (width != 16) return es_new(ES_CODE_INVALID_ARGUMENT, "Sequence tags are 16 bytes, not %u.", width);
  if (bp_settings_get(p->store->settings, BP_SETTING_BLOB_TAG) != 2)
    return bp_error_not_supported("5B0E7C13", "BLOB tag is not the sequence tag.");
  if (p->sequence.empty()) {
    uint64_t next = 0;
    {
      std::lock_guard<std::mutex> lock(p->store->sh->mutex);
      // Zero means that the directory has not been searched yet. An empty store gives 0 as well,
      // and its first number is 1.
      if (p->store->last_sequence == 0) p->store->last_sequence = highest_sequence(p->store);
      next = ++p->store->last_sequence;
    }
    p->sequence.assign(16, 0);  // sub-tree 0, then the number big-endian
    // The lowest byte goes last: 258 puts 2 in byte 15 and 1 in byte 14.
    for (int i = 0; i < 8; ++i) p->sequence[15 - i] = static_cast<uint8_t>(next >> (8 * i));
  }
  memcpy(tag, p->sequence.data(), 16);
  return nullptr;
}

// Nothing of the BLOB was written but its blocklets, which others may share.
error_stack_t *parsed_cancel(void *store) {
  auto *p = static_cast<parsed_t *>(store);
  // There is no test for an earlier failure, so a failed store can be cancelled too, and its pins
  // are given back at once.
  p->blocklets.clear();
  p->meta.clear();
  p->finished = true;
  unpin(p->store, &p->held);
  return nullptr;
}

// Reads the blocklets back from the packs in stream order and hashes them. A width below the
// hash's own takes its first bytes.
error_stack_t *parsed_content_hash(void *store, uint8_t *hash, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  uint32_t id = bp_settings_get_hash_function(p->store->settings);
  if (width > sg_width(id)) return es_new(ES_CODE_INVALID_ARGUMENT, "Hash of %u bytes asked.", width);
  if (!p->meta.empty())  // the data alone is not the stream
    return bp_error_not_supported("2D7C90B5", "Simple store: the content hash of a filtered BLOB is not built.");
  signature_t *sg = sg_create(id);
  std::string bytes;
  error_stack_t *e = nullptr;
  uint64_t at = 0;
  for (const auto &b : p->blocklets) {
    if (b.first != at) break;  // a hole: finish refuses the BLOB anyway
    bytes.resize(b.second.length);
    e = place_read(p->store->sh.get(), b.second.key, 0, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size());
    if (e != nullptr) break;
    sg_block(sg, bytes.data(), bytes.size());
    at += b.second.covered;
  }
  if (e == nullptr) memcpy(hash, sg_answer(sg), width);
  // Reached after a failed read as well, so the signature is released either way; hash is then
  // left unwritten.
  sg_destroy(sg);
  return e;
}

// Stops at the first failure and *stored tells how many went in before it: if the third blocklet
// fails, it is 2, and those two stay listed.
error_stack_t *parsed_data_run(void *store, const bp_parsed_blocklet_t *blocklets, uint64_t count,
                               uint64_t *stored) {
  *stored = 0;
  for (uint64_t i = 0; i < count; i++) {
    error_stack_t *e = parsed_with_data(store, &blocklets[i]);
    if (e != nullptr) return e;
    *stored = i + 1;
  }
  return nullptr;
}

}  // namespace

// The entries are matched by position, and several share a signature, so two swapped ones could
// compile and call the wrong operation. The flush and with-data functions each fill two slots.
const bp_local_parsed_ops_t kParsedOps = {
    parsed_create,    parsed_destroy,    parsed_is_finished, parsed_statistics,
    parsed_finish,    parsed_get_max,    parsed_get_offset,  parsed_set_offset,
    parsed_flush,     parsed_flush,      parsed_store_hash,  parsed_with_data,
    parsed_with_data, parsed_presence,   parsed_sequence_tag, parsed_cancel,
    parsed_content_hash, parsed_data_run,
};

}  // namespace vds

// A period of 0 turns the switch off. The hit count starts again, so the first forgotten blocklet
// comes a full period after this call.
void vd_store_forget_after_presence(uint32_t period) {
  g_forget_period = period;
  g_presence_hits = 0;
}
