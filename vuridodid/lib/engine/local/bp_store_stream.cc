// bp_store_stream: bytes through the BLOB parser into the parsed store,
// writes at any offset, appended segments of stored BLOBs, holes filled
// and the tag made at the end.
#include "vuridodid/lib/engine/local/bp_store_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

struct bp_store_stream_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  bp_vuridodid_t *vuridodid;
  bp_store_parsed_t *store;
  bp_blob_parser_t *parser;
  uint16_t shift;
  uint32_t tag_algorithm;
  signature_t *stream_hash;  // algorithm 0
  std::vector<uint8_t> carry;
  uint64_t carry_seen;  // carry bytes the parser was given already
  std::vector<bp_parsed_blocklet_t> parsed;  // the blocklets of the last parse, stored as one run
  uint64_t carry_limit;  // the buffered write parses once this much waits
  uint64_t direct_held;  // bytes of the last direct write its caller still holds
  bool error_state;
  bool has_tag;
  std::vector<uint8_t> tag;
  uint64_t write_offset;
  uint64_t store_position;
  uint64_t appended_end;
  uint64_t max_length;
  uint64_t tag_width;
  bp_defer_blob_stitches_t *stitches;
  std::map<std::string, bp_blob_record_t *> protected_blobs;
  uint64_t protect_limit;
  uint64_t segments;
  uint32_t magic2;
};

namespace {

void check(const bp_store_stream_t *s) {
  RS_ASSERT(s != nullptr && s->magic1 == BP_STORE_STREAM_MAGIC1 && s->magic2 == BP_STORE_STREAM_MAGIC2,
            "Invalid store stream.");
}

std::string hex_of(const uint8_t *bytes, uint64_t n) {
  std::string out(2 * n + 1, '\0');
  sg_hex(bytes, n, &out[0]);
  out.resize(2 * n);
  return out;
}

std::string key_of(const uint8_t *tag, uint64_t width) { return std::string(reinterpret_cast<const char *>(tag), width); }

error_stack_t *after_tag_error() {
  return es_new(ES_CODE_NOT_SUPPORTED, "Writing BLOB data after the tag has been retrieved is not supported.");
}

// Stores every blocklet the parser hands out after a parse that gave e, in
// one run (their data stays valid until the next parse), so that the
// compression attempts of new data are made ahead on other threads.
error_stack_t *store_parsed_blocklets(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  s->parsed.clear();
  bp_parsed_blocklet_t b;
  while (bp_blob_parser_next_blocklet(s->parser, &b))
    if (e == nullptr) s->parsed.push_back(b);  // every handed-out blocklet must be taken
  if (e != nullptr || s->parsed.empty()) return e;
  uint64_t stored = 0;
  e = bp_store_parsed_data_run(s->store, log, s->parsed.data(), s->parsed.size(), &stored);
  for (uint64_t i = 0; i < stored; i++) s->store_position += s->parsed[i].unfiltered_length;
  return e;
}

// Parses the carry buffer (new bytes already at its end); stores every
// blocklet and drops what the parser consumed.
error_stack_t *parse_carry(bp_store_stream_t *s, log_t *log, bool last) {
  error_stack_t *e = store_parsed_blocklets(
      s, log, bp_blob_parser_parse(s->parser, s->carry.data(), s->carry_seen, s->carry.size() - s->carry_seen, last));
  if (e != nullptr) return e;
  const uint64_t consumed = bp_blob_parser_consumed(s->parser);
  RS_ASSERT(consumed <= s->carry.size(), "Stored length too high.");
  RS_ASSERT(!last || consumed == s->carry.size(), "Did not store all data.");
  s->carry.erase(s->carry.begin(), s->carry.begin() + static_cast<std::ptrdiff_t>(consumed));
  s->carry_seen = s->carry.size();
  return nullptr;
}

error_stack_t *flush_carry(bp_store_stream_t *s, log_t *log) {
  if (s->carry.empty()) return nullptr;
  return parse_carry(s, log, true);
}

// A write or append away from where the parser stands: the carry is
// stored up to here and both the parser and the store move.
error_stack_t *pending_seek(bp_store_stream_t *s, log_t *log) {
  const uint64_t at = s->store_position + s->carry.size() + s->direct_held;
  if (s->write_offset == at) return nullptr;
  RS_ASSERT(s->direct_held == 0,
            "The last write call had unbuffered data that this store stream context does not have. This data would "
            "be lost if an attempt to write at a non-contiguous offset is made.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Unbuffered data held by the caller.");
  if (s->tag_algorithm == 0)
    return bp_error_not_supported("78CA0F88", "Non-linear BLOB store is not supported with the current BLOB tag type.");
  if (bp_settings_get(s->vuridodid->settings, BP_SETTING_BLOB_STORES_FULL_HASH) == 0)
    return bp_error_not_supported("E654E83E",
                                  "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
  error_stack_t *e = flush_carry(s, log);
  if (e != nullptr) return e;
  bp_blob_parser_set_offset(s->parser, s->write_offset);
  bp_store_parsed_set_offset(s->store, s->write_offset);
  s->store_position = s->write_offset;
  return nullptr;
}

error_stack_t *usable(bp_store_stream_t *s) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->has_tag) return after_tag_error();
  return nullptr;
}

// ---- Source BLOBs.

struct source_t {
  bp_blob_t *blob = nullptr;
  bp_blob_blocklet_list_t *list = nullptr;
  bp_blob_blocklet_t *entry = nullptr;
  bp_cluster_context_t *context = nullptr;
  bp_meta_data_array_t *records = bp_meta_data_array_create();  // of the metadata met so far
  std::string hex;
  bool corrupt = false;
  ~source_t() {
    bp_meta_data_array_destroy(records);
    if (entry != nullptr) bp_blob_blocklet_destroy(entry);
    if (list != nullptr) bp_blob_blocklet_list_destroy(list);
    if (context != nullptr) bp_cluster_context_destroy(context);
    if (blob != nullptr) bp_blob_destroy(blob);
  }
};

error_stack_t *source_open(bp_store_stream_t *s, log_t *log, const uint8_t *tag, source_t *src) {
  bp_vuridodid_t *v = s->vuridodid;
  src->hex = hex_of(tag, s->tag_width);
  error_stack_t *e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  bp_statistics_add(v->statistics, log, BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
  bool unavailable = false;
  e = bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, false, 0, log, &unavailable, &src->blob);
  if (e != nullptr) return e;
  if (src->blob == nullptr) return es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB %s not found.", src->hex.c_str());
  RS_ASSERT(!bp_blob_has_flag(src->blob, BP_BLOB_FLAG_CANCELLED) && !bp_blob_has_flag(src->blob, BP_BLOB_FLAG_PARTIAL),
            "Adding cancelled or partial BLOB.");
  const uint64_t n = bp_blob_get_blocklet_count(src->blob);
  src->list = bp_blob_new_blocklet_list(src->blob);
  e = bp_blob_read_blocklets(src->blob, 0, n, log, src->list);
  if (e != nullptr) return e;
  bp_blob_blocklet_list_sort_by_offset(src->list);
  src->entry = bp_blob_blocklet_create_for_list(src->list);
  src->context = bp_cluster_context_create(v->settings, v->states);
  return nullptr;
}

// The bytes of a source blocklet, hash-checked by the cluster read.
error_stack_t *read_entry(bp_store_stream_t *s, log_t *log, source_t *src, std::vector<uint8_t> *out) {
  const bp_blob_blocklet_t *e = src->entry;
  const uint32_t length = bp_blob_blocklet_get_data_length(e);
  if (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_PATTERN)) {
    out->resize(length);
    bp_retrieve_blocklet_fill_pattern(out->data(), length, bp_blob_blocklet_get_pattern(e));
    return nullptr;
  }
  // The store's current clusters go back first: one of them may be the
  // cluster this blocklet is in.
  error_stack_t *err = bp_store_parsed_flush(s->store, log);
  if (err != nullptr) return err;
  bp_cluster_view_t *view = bp_transaction_get_cluster_view(s->transaction);
  bp_blocklet_hash_t h;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
  bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
  bp_blocklet_hash_init(&h, hash, s->vuridodid->hash_width);
  bp_cluster_t *c = nullptr;
  err = bp_cluster_view_check_out(view, log, bp_blob_blocklet_get_cluster(e), BP_CLUSTER_CACHE_BODY, &c);
  if (err != nullptr) return err;
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  if (k < 0) err = es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
  if (err == nullptr) {
    out->resize(std::max<uint32_t>(length, 1));
    uint32_t got = 0;
    err = bp_cluster_verify_blocklet(c, log, src->context, static_cast<uint32_t>(k), out->data(), out->size(), &got);
    if (err == nullptr && got != length) err = es_new(ES_CODE_CORRUPTION, "Source blocklet length mismatch.");
    out->resize(got);
  }
  return es_merge(err, bp_cluster_view_check_in(view, log, c));
}

// Stores bytes as one rewritten blocklet at the store position: data
// standing for `unfiltered` stream bytes, or (META_DATA) records whose
// data adds up to `input`.
error_stack_t *store_bytes(bp_store_stream_t *s, log_t *log, const uint8_t *data, uint64_t n, uint64_t unfiltered,
                           uint32_t flags = 0, uint64_t input = 0) {
  RS_ASSERT(n <= 0xFFFFFFFFu, "Length is too large.");
  RS_ASSERT(input <= 0xFFFFFFFFu, "Input length is too large.");
  std::vector<uint8_t> hash(sg_width(s->vuridodid->hash_function));
  signature_t *sg = sg_create(s->vuridodid->hash_function);
  sg_compute(sg, data, n, hash.data());
  sg_destroy(sg);
  const bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  bp_parsed_blocklet_t b;
  bp_parsed_blocklet_set(&b, data, n, 0, meta ? input : n, meta ? 0 : unfiltered, flags, 0, 0, hash.data(),
                         s->vuridodid->hash_width);
  return bp_store_parsed_data(s->store, log, &b);
}

uint64_t stored_count(bp_store_stream_t *s) { return bp_blob_get_blocklet_count(bp_store_parsed_get_blob(s->store)); }

// The segment being copied: source bytes [first, first + length) placed
// at stream offset destination of the new BLOB.
struct segment_t {
  uint64_t first;
  uint64_t length;
  uint64_t destination;
  bool whole;  // the whole source at 0: metadata goes by reference too
  bool allow_corrupt;
  bool *corrupt;
};

// A referenced source blocklet the store found damaged.
error_stack_t *note_corrupt_reference(source_t *src, log_t *log, const segment_t &g) {
  *g.corrupt = true;
  if (!src->corrupt) BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s is corrupt.", src->hex.c_str());
  src->corrupt = true;
  if (g.allow_corrupt) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Writing corrupt BLOB %s data to new BLOB.", src->hex.c_str());
    return nullptr;
  }
  return es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
}

// A source metadata blocklet: by reference when the whole source is
// copied to 0, else its records cut to the segment and moved to the
// destination (none left: nothing stored). Its records also join the
// source's array, for cutting the data blocklets after it.
error_stack_t *copy_meta(bp_store_stream_t *s, log_t *log, source_t *src, const segment_t &g) {
  const bp_blob_blocklet_t *e = src->entry;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
  bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
  const uint32_t data_length = bp_blob_blocklet_get_data_length(e);
  if (g.whole) {
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, nullptr, data_length, 0, 0, 0, BP_PARSED_BLOCKLET_META_DATA, 0, 0, hash,
                           s->vuridodid->hash_width);
    const uint64_t before = stored_count(s);
    bool bad = false;
    error_stack_t *err = bp_store_parsed_at_cluster(s->store, log, &b, bp_blob_blocklet_get_cluster(e),
                                                    g.allow_corrupt, &bad);
    if (err == nullptr && bad) err = note_corrupt_reference(src, log, g);
    if (err != nullptr || stored_count(s) != before) return err;
    // The cluster no longer holds it: the bytes are written anew.
  }
  std::vector<uint8_t> bytes;
  error_stack_t *err = read_entry(s, log, src, &bytes);
  if (err != nullptr) return err;
  error_stack_t *bad = nullptr;
  if (bp_meta_data_is_sequence(bytes.data(), bytes.size()))
    bad = bp_meta_data_array_add_serialised(src->records, bytes.data(), bytes.size());
  if (bad != nullptr || !bp_meta_data_is_sequence(bytes.data(), bytes.size())) {
    es_free(bad);
    err = es_new(ES_CODE_CORRUPTION, "Internal reference #45B48E4E.");
    es_add(err, "BLOB or blocklet data is missing or corrupt.");
    return err;
  }
  std::vector<uint8_t> out;
  uint64_t input = 0, whole_input = 0;
  const uint64_t end = g.first + g.length;
  for (uint64_t at = 0; at < bytes.size();) {
    bp_meta_data_t r;
    bp_meta_data_deserialise(&r, bytes.data() + at, bytes.size() - at);
    at += BP_META_DATA_HEADER_SIZE + r.length;
    if (!r.seen) whole_input += r.length;
    const uint64_t from = std::max(r.offset, g.first), to = std::min(r.offset + r.length, end);
    if (from >= to) continue;
    bp_meta_data_t kept;
    bp_meta_data_initialise(&kept, r.filter_type, r.attribute, r.seen != 0, g.destination + (from - g.first),
                            r.data + (from - r.offset), to - from);
    const uint64_t size = bp_meta_data_serialised_size(&kept);
    out.resize(out.size() + size);
    bp_meta_data_serialise(&kept, out.data() + out.size() - size, size);
    if (!kept.seen) input += to - from;
  }
  if (g.whole)
    return store_bytes(s, log, bytes.data(), bytes.size(), 0, BP_PARSED_BLOCKLET_META_DATA, whole_input);
  if (out.empty()) return nullptr;
  return store_bytes(s, log, out.data(), out.size(), 0, BP_PARSED_BLOCKLET_META_DATA, input);
}

// A pattern whose four bytes mark a pattern longer than four bytes: its
// bytes cannot be made from the value alone.
bool multi_byte_pattern(uint32_t p) {
  const uint8_t b0 = p & 0xFF, b1 = (p >> 8) & 0xFF, b2 = (p >> 16) & 0xFF, b3 = p >> 24;
  return b0 == b2 && b2 == b3 && b1 == (b0 == 0 ? 1 : 0);
}

// One source data or pattern blocklet [o, o + u) of the segment, placed
// at the store position: by reference when the segment holds all of it,
// else its bytes cut to the segment (a filtered blocklet loses the
// metadata bytes of the cut parts from its stream length and the data
// bytes between them from its data).
error_stack_t *copy_entry(bp_store_stream_t *s, log_t *log, source_t *src, const segment_t &g, uint64_t *stored) {
  const bp_blob_blocklet_t *e = src->entry;
  const uint64_t o = bp_blob_blocklet_get_offset(e);
  const uint64_t u = bp_blob_blocklet_get_covered_length(e);
  const uint64_t from = std::max(o, g.first), to = std::min(o + u, g.first + g.length);
  RS_ASSERT(from < to, "Blocklet is not in BLOB segment.");
  const uint64_t before = bp_store_parsed_get_offset(s->store);
  const uint32_t data_length = bp_blob_blocklet_get_data_length(e);
  const bool pattern = bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_PATTERN);
  error_stack_t *err = nullptr;
  std::vector<uint8_t> bytes;
  if (from == o && to == o + u) {
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
    bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
    bp_parsed_blocklet_t b;
    if (pattern) {
      bytes.resize(data_length);
      bp_retrieve_blocklet_fill_pattern(bytes.data(), data_length, bp_blob_blocklet_get_pattern(e));
      bp_parsed_blocklet_set(&b, bytes.data(), data_length, 0, data_length, u, BP_PARSED_BLOCKLET_PATTERN, 0,
                             bp_blob_blocklet_get_pattern(e), hash, s->vuridodid->hash_width);
      bool done = false;
      err = bp_store_parsed_hash(s->store, log, &b, 0, &done);
      if (err == nullptr && !done) err = bp_store_parsed_data(s->store, log, &b);
    } else {
      bp_parsed_blocklet_set(&b, nullptr, data_length, 0, data_length, u, 0, 0, 0, hash, s->vuridodid->hash_width);
      bool bad = false;
      err = bp_store_parsed_at_cluster(s->store, log, &b, bp_blob_blocklet_get_cluster(e), g.allow_corrupt, &bad);
      if (err == nullptr && bad) err = note_corrupt_reference(src, log, g);
      // The cluster no longer holds it: the bytes are written anew.
      if (err == nullptr && bp_store_parsed_get_offset(s->store) == before) {
        err = read_entry(s, log, src, &bytes);
        if (err == nullptr) err = store_bytes(s, log, bytes.data(), bytes.size(), u);
      }
    }
  } else {
    if (pattern && multi_byte_pattern(bp_blob_blocklet_get_pattern(e)))
      err = bp_error_not_supported("88391953",
                                   "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not "
                                   "supported.");
    if (err == nullptr) err = read_entry(s, log, src, &bytes);
    if (err == nullptr) {
      // The stream bytes cut off at each end, less the metadata among them,
      // are the data bytes cut off.
      const uint64_t meta_head = bp_meta_data_array_bytes_in(src->records, o, from - o);
      const uint64_t meta_tail = bp_meta_data_array_bytes_in(src->records, to, o + u - to);
      const uint64_t meta_all = bp_meta_data_array_bytes_in(src->records, o, u);
      const uint64_t head = (from - o) - meta_head, tail = (o + u - to) - meta_tail;
      if (bytes.size() + meta_all != u || head + tail > bytes.size()) {
        err = es_new(ES_CODE_CORRUPTION, "Internal reference #45B48E4F.");
        es_add(err, "BLOB or blocklet data is missing or corrupt.");
      } else {
        err = store_bytes(s, log, bytes.data() + head, bytes.size() - head - tail, to - from);
      }
    }
  }
  if (err != nullptr) {
    if (es_get_code(err) == ES_CODE_CORRUPTION) *g.corrupt = true;
    return err;
  }
  *stored = bp_store_parsed_get_offset(s->store) - before;
  return nullptr;
}

// The segment [first, first + length) of an opened source at the store
// position; length 0 is the rest of the source.
error_stack_t *copy_segment(bp_store_stream_t *s, log_t *log, source_t *src, uint64_t first, uint64_t length,
                            bool allow_corrupt, bool *corrupt, uint64_t *copied) {
  const uint64_t size = bp_blob_get_length(src->blob);
  if (length == 0 && first <= size) length = size - first;
  if (first > size || length > size - first)
    return es_new(ES_CODE_INVALID_ARGUMENT,
                  "The requested segment is not in the source BLOB. Segment offset is %" PRIu64
                  ", length is %" PRIu64 ". Source BLOB length is %" PRIu64 ".",
                  first, length, size);
  if (bp_blob_has_flag(src->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
    *corrupt = true;
    if (!allow_corrupt) return es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
    BP_LOG(log, LOG_LEVEL_WARNING, "Writing corrupt BLOB %s data to new BLOB.", src->hex.c_str());
    bp_store_parsed_set_flag(s->store, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  }
  for (uint32_t f : {BP_BLOB_FLAG_FILTERED, BP_BLOB_FLAG_SKIPPED_FILTER, BP_BLOB_FLAG_BUDGET_LIMITED})
    if (bp_blob_has_flag(src->blob, f)) bp_store_parsed_set_flag(s->store, log, f, true);
  bp_store_parsed_set_offset(s->store, s->store_position);
  const segment_t g{first, length, s->store_position, s->store_position == 0 && first == 0 && length == size,
                    allow_corrupt, corrupt};
  bp_meta_data_array_clear(src->records);
  uint64_t done = 0;
  error_stack_t *e = nullptr;
  const uint64_t n = bp_blob_blocklet_list_count(src->list);
  // The metadata run last met before the segment holds the records of the
  // first blocklets in it.
  std::vector<uint64_t> run;
  bool in_run = false, started = false;
  for (uint64_t i = 0; i < n && done < length && e == nullptr; i++) {
    bp_blob_blocklet_list_get(src->list, i, src->entry);
    const bool meta = bp_blob_blocklet_has_flag(src->entry, BP_BLOB_BLOCKLET_METADATA);
    if (!started) {
      if (meta) {
        if (!in_run) run.clear();
        run.push_back(i);
        in_run = true;
        continue;
      }
      in_run = false;
      if (bp_blob_blocklet_get_offset(src->entry) + bp_blob_blocklet_get_covered_length(src->entry) <= first)
        continue;
      started = true;
      for (uint64_t k : run) {
        bp_blob_blocklet_list_get(src->list, k, src->entry);
        e = copy_meta(s, log, src, g);
        if (e != nullptr) break;
      }
      bp_blob_blocklet_list_get(src->list, i, src->entry);
      if (e != nullptr) break;
    }
    if (meta) {
      e = copy_meta(s, log, src, g);
      continue;
    }
    uint64_t stored = 0;
    e = copy_entry(s, log, src, g, &stored);
    done += stored;
    s->store_position += stored;
  }
  s->write_offset = s->store_position;
  bp_blob_parser_set_offset(s->parser, s->store_position);
  if (e == nullptr) e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  RS_ASSERT(done == length, "Did not store correct amount of data into BLOB.");
  s->segments++;
  bp_statistics_add(s->vuridodid->statistics, log, BP_STAT_BLOB_STITCH_COUNT, 1);
  *copied = done;
  return nullptr;
}

void release_protection(bp_store_stream_t *s, const uint8_t *tag) {
  auto it = s->protected_blobs.find(key_of(tag, s->tag_width));
  RS_ASSERT(it != s->protected_blobs.end(), "Source BLOB not protected.");
  if (it == s->protected_blobs.end()) return;
  bp_blob_space_release_tag(s->vuridodid->blob_tree->space, it->second, tag);
  s->protected_blobs.erase(it);
}

// Every deferred stitch of one source, at its destination.
error_stack_t *run_stitches(bp_store_stream_t *s, log_t *log, source_t *src, const bp_blob_tag_t *tag) {
  const uint64_t saved = s->write_offset;
  uint64_t first = 0, destination = 0, length = 0;
  uint8_t flag = 0;
  error_stack_t *e = nullptr;
  while (e == nullptr && bp_defer_blob_stitches_pop(s->stitches, tag, &first, &destination, &length, &flag)) {
    s->write_offset = destination;
    e = pending_seek(s, log);
    bool corrupt = false;
    uint64_t copied = 0;
    if (e == nullptr) e = copy_segment(s, log, src, first, length, flag != 0, &corrupt, &copied);
    bp_statistics_add(s->vuridodid->statistics, log, BP_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
  }
  s->write_offset = saved;
  if (e == nullptr && !bp_defer_blob_stitches_has(s->stitches, tag)) release_protection(s, tag->bytes);
  return e;
}

error_stack_t *run_all_stitches(bp_store_stream_t *s, log_t *log) {
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, nullptr, s->tag_width);
  error_stack_t *e = nullptr;
  while (e == nullptr && bp_defer_blob_stitches_any(s->stitches, &tag)) {
    source_t src;
    e = source_open(s, log, tag.bytes, &src);
    if (e == nullptr) e = run_stitches(s, log, &src, &tag);
    if (e != nullptr) es_add(e, "Error writing BLOB %s data to new BLOB.", hex_of(tag.bytes, s->tag_width).c_str());
  }
  bp_blob_tag_finalise(&tag);
  return e;
}

void drop_stitches(bp_store_stream_t *s) {
  bp_defer_blob_stitches_clear(s->stitches);
  for (auto &p : s->protected_blobs)
    bp_blob_space_release_tag(s->vuridodid->blob_tree->space, p.second,
                              reinterpret_cast<const uint8_t *>(p.first.data()));
  s->protected_blobs.clear();
}

// Zero pattern blocklets over every unmapped range.
error_stack_t *fill_holes(bp_store_stream_t *s, log_t *log) {
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> hash(sg_width(s->vuridodid->hash_function));
  uint64_t hashed_length = 0;
  uint64_t from = 0;
  bool first = true;
  uint64_t hole = 0, hole_length = 0;
  while (bp_store_parsed_map_lookup(s->store, from, &hole, &hole_length)) {
    RS_ASSERT(first || hole >= from, "Infinite loop in hole detection.");
    first = false;
    bp_store_parsed_set_offset(s->store, hole);
    for (uint64_t done = 0; done < hole_length;) {
      const uint64_t piece = std::min(hole_length - done, s->max_length);
      if (piece != hashed_length) {
        zeros.assign(piece, 0);
        signature_t *sg = sg_create(s->vuridodid->hash_function);
        sg_compute(sg, zeros.data(), piece, hash.data());
        sg_destroy(sg);
        hashed_length = piece;
      }
      bp_parsed_blocklet_t b;
      bp_parsed_blocklet_set(&b, zeros.data(), piece, 0, piece, piece,
                             BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE, 0, 0, hash.data(),
                             s->vuridodid->hash_width);
      bool stored = false;
      error_stack_t *e = bp_store_parsed_hash(s->store, log, &b, 0, &stored);
      if (e != nullptr) return e;
      RS_ASSERT(stored, "No match or I/O is required so success is guaranteed.");
      done += piece;
    }
    from = hole + hole_length;
  }
  return nullptr;
}

// The hash of the blocklet hashes in offset order.
error_stack_t *hash_of_hashes(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  bp_blob_t *blob = bp_store_parsed_get_blob(s->store);
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(blob);
  error_stack_t *e = bp_blob_read_blocklets(blob, 0, n, log, list);
  if (e == nullptr) {
    bp_blob_blocklet_list_sort_by_offset(list);
    signature_t *sg = sg_create(s->vuridodid->hash_function);
    std::vector<uint8_t> hash(s->vuridodid->hash_width);
    for (uint64_t i = 0; i < n; i++) {
      bp_blob_blocklet_list_get_hash(list, i, hash.data(), hash.size());
      sg_block(sg, hash.data(), hash.size());
    }
    std::vector<uint8_t> answer(sg_width(s->vuridodid->hash_function));
    sg_retrieve(sg, answer.data());
    sg_destroy(sg);
    memcpy(tag, answer.data(), std::min<uint64_t>(answer.size(), s->tag_width));
  }
  bp_blob_blocklet_list_destroy(list);
  return e;
}

error_stack_t *make_tag(bp_store_stream_t *s, log_t *log) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(s->direct_held == 0, "Not all BLOB data stored.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Not all BLOB data stored.");
  error_stack_t *e = flush_carry(s, log);
  if (e == nullptr) e = run_all_stitches(s, log);
  if (e == nullptr) e = fill_holes(s, log);
  if (e == nullptr) e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  s->tag.assign(s->tag_width, 0);
  switch (s->tag_algorithm) {
    case 0: {
      std::vector<uint8_t> answer(sg_width(s->vuridodid->hash_function));
      sg_retrieve(s->stream_hash, answer.data());
      memcpy(s->tag.data(), answer.data(), std::min<uint64_t>(answer.size(), s->tag_width));
      break;
    }
    case 1:
      e = hash_of_hashes(s, log, s->tag.data());
      break;
    case 2: {
      std::vector<uint8_t> sequence(16);
      e = bp_blob_generate_sequence_tag(bp_store_parsed_get_blob(s->store), sequence.data());
      if (e == nullptr) memcpy(s->tag.data(), sequence.data(), std::min<uint64_t>(16, s->tag_width));
      break;
    }
    default:
      RS_FAIL("Unknown BLOB tag algorithm.");
      e = es_new(ES_CODE_INTERNAL, "Unknown BLOB tag algorithm.");
  }
  if (e == nullptr) s->has_tag = true;
  return e;
}

error_stack_t *failed(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  if (e != nullptr) bp_store_stream_fail(s, log, e);
  return e;
}

}  // namespace

error_stack_t *bp_store_stream_create(bp_transaction_t *t, log_t *log, uint8_t filter_mode, const rope_t *filter_list,
                                      uint16_t shift, const bp_store_options_t *options, bp_store_stream_t **out) {
  *out = nullptr;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_store_options_t o = *options;
  o.unfiltered = filter_mode == BP_BLOB_PARSER_NO_FILTER ? 1 : 0;
  bp_store_parsed_t *store = nullptr;
  error_stack_t *e = bp_store_parsed_create(t, &o, log, &store);
  if (e != nullptr) return e;
  auto *s = new bp_store_stream_t{};
  s->magic1 = BP_STORE_STREAM_MAGIC1;
  s->magic2 = BP_STORE_STREAM_MAGIC2;
  s->transaction = t;
  s->vuridodid = v;
  s->store = store;
  s->shift = shift;
  s->tag_algorithm = static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_BLOB_TAG));
  s->max_length = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  s->carry_limit = std::max<uint64_t>(bp_blob_parser_buffer_size(v->settings), 2 * s->max_length);
  s->tag_width = bp_blob_tree_tag_width(v->blob_tree);
  if (s->tag_algorithm == 0) s->stream_hash = sg_create(v->hash_function);
  const uint64_t sources = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_DEFERRED_BLOB_STITCH_SOURCES));
  s->protect_limit = sources;
  s->stitches = bp_defer_blob_stitches_create(
      sources, static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_DEFERRED_BLOB_STITCH_COUNT)),
      s->tag_width);
  e = bp_blob_parser_create(v->settings, nullptr, nullptr, o.check_data != 0, log, filter_mode, filter_list,
                            &s->parser);
  if (e != nullptr) {
    es_free(bp_store_parsed_cancel(store, log));
    bp_store_stream_destroy(s, log);
    return e;
  }
  *out = s;
  return nullptr;
}

void bp_store_stream_destroy(bp_store_stream_t *s, log_t *log) {
  check(s);
  if (!bp_store_parsed_is_finished(s->store)) es_free(bp_store_parsed_cancel(s->store, log));
  drop_stitches(s);
  bp_defer_blob_stitches_destroy(s->stitches);
  if (s->parser != nullptr) bp_blob_parser_destroy(s->parser);
  bp_store_parsed_destroy(s->store, log);
  if (s->stream_hash != nullptr) sg_destroy(s->stream_hash);
  s->magic1 = BP_STORE_STREAM_MAGIC1_DEAD;
  s->magic2 = BP_STORE_STREAM_MAGIC2_DEAD;
  delete s;
}

error_stack_t *bp_store_stream_write(bp_store_stream_t *s, log_t *log, const void *data, uint64_t length) {
  check(s);
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  RS_ASSERT(s->direct_held == 0, "Previously stored BLOB data missing.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  e = pending_seek(s, log);
  if (e != nullptr) return failed(s, log, e);
  const uint64_t carried = s->carry.size();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  s->carry.insert(s->carry.end(), p, p + length);
  if (s->shift != 0) bp_shift_words(s->carry.data() + carried, length, s->shift);
  if (s->stream_hash != nullptr) sg_block(s->stream_hash, s->carry.data() + carried, length);
  s->write_offset += length;
  // Small writes wait in the carry: parsing is done a buffer at a time.
  if (s->carry.size() < s->carry_limit) return nullptr;
  return failed(s, log, parse_carry(s, log, false));
}

error_stack_t *bp_store_stream_write_direct(bp_store_stream_t *s, log_t *log, void *data, uint64_t start,
                                            uint64_t length, bool last, const uint8_t **unconsumed) {
  check(s);
  *unconsumed = nullptr;
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  RS_ASSERT(start == s->direct_held, "Previously stored BLOB data missing.");
  if (start != s->direct_held) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  e = pending_seek(s, log);
  // Bytes a buffered write left wait in the carry: they go first.
  if (e == nullptr) e = flush_carry(s, log);
  if (e != nullptr) return failed(s, log, e);
  uint8_t *p = static_cast<uint8_t *>(data);
  if (s->shift != 0) bp_shift_words(p + start, length, s->shift);
  if (s->stream_hash != nullptr) sg_block(s->stream_hash, p + start, length);
  s->write_offset += length;
  e = store_parsed_blocklets(s, log, bp_blob_parser_parse(s->parser, p, start, length, last));
  if (e != nullptr) return failed(s, log, e);
  const uint64_t consumed = bp_blob_parser_consumed(s->parser);
  RS_ASSERT(consumed <= start + length, "Stored length too high.");
  RS_ASSERT(!last || consumed == start + length, "Did not store all data.");
  s->direct_held = start + length - consumed;
  *unconsumed = p + consumed;
  return nullptr;
}

void bp_store_stream_seek(bp_store_stream_t *s, uint64_t offset) {
  check(s);
  s->write_offset = offset;
}

uint64_t bp_store_stream_tell(const bp_store_stream_t *s) {
  check(s);
  return s->write_offset;
}

error_stack_t *bp_store_stream_append_blob(bp_store_stream_t *s, log_t *log, const uint8_t *source_tag,
                                           bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                           uint64_t *appended, bool *corrupt) {
  check(s);
  *appended = 0;
  *corrupt = false;
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  RS_ASSERT(s->direct_held == 0, "Previously stored BLOB data missing.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  if (s->tag_algorithm == 0)
    return bp_error_not_supported("8DEE24F2",
                                  "Writing another BLOB's data is not supported with the current BLOB tag type.");
  if (s->shift != 0)
    return bp_error_not_supported("23903599", "Writing another BLOB's data is not supported with data shifting.");
  e = pending_seek(s, log);
  if (e == nullptr) e = flush_carry(s, log);
  if (e != nullptr) return failed(s, log, e);
  const std::string hex = hex_of(source_tag, s->tag_width);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, source_tag, s->tag_width);
  if (length != 0) {
    // A segment starting outside the source is refused now, not at the
    // tag; one running past its end stops there.
    bp_blob_query_t q{};
    e = bp_blob_tree_query_blob(s->vuridodid->blob_tree, source_tag, BP_BLOB_LOCK_READ, log, &q);
    if (e == nullptr && !q.found) e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB %s not found.", hex.c_str());
    if (e == nullptr && source_offset > q.length)
      e = es_new(ES_CODE_INVALID_ARGUMENT,
                 "The requested segment is not in the source BLOB. Segment offset is %" PRIu64 ", length is %" PRIu64
                 ". Source BLOB length is %" PRIu64 ".",
                 source_offset, length, q.length);
    if (e == nullptr) length = std::min(length, q.length - source_offset);
    if (e == nullptr && length == 0) {
      bp_blob_tag_finalise(&tag);
      return nullptr;  // at the source's end: nothing to append
    }
  }
  if (e == nullptr && length != 0) {
    // Deferred while the table has room: the source is protected until
    // its stitches run at the tag.
    const std::string key = key_of(source_tag, s->tag_width);
    const bool was_protected = s->protected_blobs.count(key) != 0;
    bp_blob_record_t *record = nullptr;
    bool deferred = false;
    if (was_protected || s->protected_blobs.size() < s->protect_limit) {
      if (!was_protected) e = bp_blob_space_reference_tag(s->vuridodid->blob_tree->space, source_tag, &record);
      if (e == nullptr &&
          bp_defer_blob_stitches_add(s->stitches, &tag, source_offset, s->store_position, length, allow_corrupt)) {
        deferred = true;
        if (!was_protected) s->protected_blobs[key] = record;
      } else if (record != nullptr) {
        bp_blob_space_release_tag(s->vuridodid->blob_tree->space, record, source_tag);
      }
    }
    if (e == nullptr && deferred) {
      bp_blob_tag_finalise(&tag);
      *appended = length;
      s->write_offset += length;
      s->appended_end = std::max(s->appended_end, s->store_position + length);
      return nullptr;
    }
  }
  if (e == nullptr) {
    source_t src;
    e = source_open(s, log, source_tag, &src);
    if (e == nullptr) e = copy_segment(s, log, &src, source_offset, length, allow_corrupt, corrupt, appended);
    // What waits for this source is done while it is open.
    if (e == nullptr && bp_defer_blob_stitches_has(s->stitches, &tag)) e = run_stitches(s, log, &src, &tag);
  }
  bp_blob_tag_finalise(&tag);
  if (e != nullptr) {
    es_add(e, "Error writing BLOB %s data to new BLOB.", hex.c_str());
    return failed(s, log, e);
  }
  return nullptr;
}

error_stack_t *bp_store_stream_get_tag(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  check(s);
  if (!s->has_tag) {
    RS_ASSERT(!s->error_state, "Attempt to continue on error.");
    error_stack_t *e = make_tag(s, log);
    if (e != nullptr) return failed(s, log, e);
  }
  memcpy(tag, s->tag.data(), s->tag_width);
  return nullptr;
}

error_stack_t *bp_store_stream_finish(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  check(s);
  error_stack_t *e = bp_store_stream_get_tag(s, log, tag);
  if (e != nullptr) return e;
  const uint64_t length = bp_store_stream_get_length(s);
  const bool corrupt = (bp_store_parsed_get_flags(s->store) & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
  e = bp_store_parsed_finish(s->store, log, tag);
  if (e != nullptr) {
    s->error_state = true;
    return e;
  }
  if (bp_vuridodid_get_mode_flag(s->vuridodid) != 0) {
    char size[MISC_FORMAT_SIZE];
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Stored %sBLOB %s %s %s.", corrupt ? "corrupt " : "",
           hex_of(tag, s->tag_width).c_str(), misc_format_size_exact(length, size),
           bp_blob_parser_filter_name(s->parser));
  }
  return nullptr;
}

error_stack_t *bp_store_stream_cancel(bp_store_stream_t *s, log_t *log) {
  check(s);
  drop_stitches(s);
  return bp_store_parsed_cancel(s->store, log);
}

error_stack_t *bp_store_stream_flush(bp_store_stream_t *s, log_t *log) {
  check(s);
  return bp_store_parsed_flush(s->store, log);
}

bool bp_store_stream_is_finished(const bp_store_stream_t *s) {
  check(s);
  return bp_store_parsed_is_finished(s->store);
}

void bp_store_stream_get_operation_statistics(const bp_store_stream_t *s, bp_operation_statistics_t *out) {
  check(s);
  bp_store_parsed_get_operation_statistics(s->store, out);
}

uint64_t bp_store_stream_get_length(const bp_store_stream_t *s) {
  check(s);
  const uint64_t written = s->store_position + s->carry.size() + s->direct_held;
  return std::max({bp_blob_parser_high_water(s->parser), bp_store_parsed_get_max(s->store), s->appended_end,
                   written});
}

void bp_store_stream_fail(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  check(s);
  RS_ASSERT(e != nullptr, "Missing error stack.");
  s->error_state = true;
  drop_stitches(s);
  if (!bp_store_parsed_is_finished(s->store)) es_free(bp_store_parsed_cancel(s->store, log));
  es_add(e, "Error storing BLOB.");
}

// ---- The seam's store half.

namespace {

struct seam_stream_t {
  bp_store_stream_t *stream;
  log_t *log;
};

seam_stream_t *seam(void *p) { return static_cast<seam_stream_t *>(p); }

error_stack_t *seam_usable(seam_stream_t *x) {
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (x->stream->has_tag) return after_tag_error();
  return nullptr;
}

error_stack_t *seam_create(void *session, const bp_stream_filter_options_t *filter, const bp_store_options_t *options,
                           void **out) {
  *out = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  bp_store_stream_t *s = nullptr;
  const uint8_t mode = filter != nullptr ? filter->filter_mode : static_cast<uint8_t>(BP_BLOB_PARSER_NO_FILTER);
  const rope_t *list = filter != nullptr ? static_cast<const rope_t *>(filter->filter_list) : nullptr;
  error_stack_t *e = bp_store_stream_create(static_cast<bp_transaction_t *>(session), log, mode, list,
                                            filter != nullptr ? filter->shift : 0, options, &s);
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *out = new seam_stream_t{s, log};
  return nullptr;
}

error_stack_t *seam_write(void *p, const void *data, uint64_t n) {
  error_stack_t *e = seam_usable(seam(p));
  if (e != nullptr) return e;
  return bp_store_stream_write(seam(p)->stream, seam(p)->log, data, n);
}

error_stack_t *seam_write_blob(void *p, const uint8_t *tag, uint32_t width, bool accept_corrupt, uint64_t offset,
                               uint64_t length, uint64_t *count, bool *corrupt) {
  *count = 0;
  *corrupt = false;
  seam_stream_t *x = seam(p);
  error_stack_t *e = seam_usable(x);
  if (e != nullptr) return e;
  if (width != x->stream->tag_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %u bytes; the store's are %" PRIu64 ".", width,
                  x->stream->tag_width);
  return bp_store_stream_append_blob(x->stream, x->log, tag, accept_corrupt, offset, length, count, corrupt);
}

error_stack_t *seam_seek(void *p, uint64_t offset) {
  seam_stream_t *x = seam(p);
  error_stack_t *e = seam_usable(x);
  if (e != nullptr) return e;
  if (offset > (UINT64_C(1) << 62)) return es_new(ES_CODE_INVALID_ARGUMENT, "Offset %" PRIu64 " is too large.", offset);
  // Under tag algorithm 0 the next write or append refuses a position
  // away from the end (pending_seek), as the seam asks.
  bp_store_stream_seek(x->stream, offset);
  return nullptr;
}

void seam_where(void *p, uint64_t *position, uint64_t *length) {
  *position = bp_store_stream_tell(seam(p)->stream);
  *length = bp_store_stream_get_length(seam(p)->stream);
}

error_stack_t *seam_get_tag(void *p, uint8_t *tag) {
  seam_stream_t *x = seam(p);
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  return bp_store_stream_get_tag(x->stream, x->log, tag);
}

error_stack_t *seam_finish(void *p, uint8_t *tag, bp_operation_statistics_t *stats) {
  seam_stream_t *x = seam(p);
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (bp_store_stream_is_finished(x->stream)) return es_new(ES_CODE_INTERNAL, "The BLOB is already stored.");
  error_stack_t *e = bp_store_stream_finish(x->stream, x->log, tag);
  if (e == nullptr && stats != nullptr) bp_store_parsed_get_counts(x->stream->store, stats);
  return e;
}

void seam_destroy(void *p) {
  bp_store_stream_destroy(seam(p)->stream, seam(p)->log);
  log_destroy(seam(p)->log);
  delete seam(p);
}

}  // namespace

void bp_store_stream_fill_ops(bp_local_stream_ops_t *ops) {
  ops->store_create = seam_create;
  ops->store_write = seam_write;
  ops->store_write_blob = seam_write_blob;
  ops->store_seek = seam_seek;
  ops->store_where = seam_where;
  ops->store_get_tag = seam_get_tag;
  ops->store_finish = seam_finish;
  ops->store_destroy = seam_destroy;
}
