// vd_store_cut: cutting a stream into blocklets with the store's
// partitioner (or through the BLOB parser's filter stage) and its tag by the
// BLOBTag setting (0 hash of the stream, 1 hash of the blocklet hashes).
// Each blocklet is stored as it is cut and pinned by the cut until its
// store finishes or ends.
#include "tools/store/vd_store_internal.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace vds {

void unpin(store_t *s, cut_t *cut) {
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  place_unpin(s->sh.get(), cut->pinned);
  cut->pinned.clear();
}

// Stores one cut blocklet (unless held) into the cut's list.
error_stack_t *store_piece(store_t *s, cut_t *out, std::vector<std::pair<std::string, uint32_t>> *list,
                           const uint8_t *hash, uint64_t hash_width, const uint8_t *data, uint64_t length) {
  const hash_key_t key = key_of(hash, hash_width);
  bool added = false;
  error_stack_t *e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->sh->mutex);
    e = place_store(s->sh.get(), key, data, length, &added);
  }
  if (e != nullptr) return e;
  out->pinned.push_back(key);
  if (added) out->unique += length;
  list->emplace_back(hex_of(key), static_cast<uint32_t>(length));
  return nullptr;
}

namespace {

// The tag by the store's BLOBTag setting, cut to the tag width.
void set_tag(cut_t *out, int64_t tag_kind, signature_t *whole, signature_t *of_hashes, uint64_t tag_width,
             uint64_t hash_width) {
  const unsigned char *tag = tag_kind == 0 ? sg_answer(whole) : sg_answer(of_hashes);
  const uint64_t width = tag_width < hash_width ? tag_width : hash_width;
  out->tag.assign(tag, tag + width);
  out->tag_hex = to_hex(tag, width);
}

}  // namespace

// Cuts length bytes with the store's partitioner, stores the blocklets not
// yet there and computes the tag. Bytes inside ranges (by at, apart) are
// not cut: each stretch between them is cut on its own, and a range counts
// in the tag as its bytes (BLOBTag 0) or the hash of its bytes (BLOBTag 1).
// The window always holds at least the maximum blocklet length before a
// cut (or the rest of the stretch), so the cuts do not depend on how the
// bytes arrived.
error_stack_t *cut_stream(store_t *s, uint64_t length, const std::vector<vd_store_range_t> &ranges,
                          const read_fn &read, cut_t *out) {
  const bp_settings_t *settings = s->settings;
  uint32_t parser_id = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER));
  blocklet_parser_function_t function = blocklet_parser_lookup(parser_id);
  uint64_t min = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH));
  uint64_t mean = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH));
  uint64_t max = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  if (function == nullptr || blocklet_parser_lengths_check(parser_id, min, mean, max) != nullptr)
    return es_new(ES_CODE_VD_BAD_SETTINGS, "Simple store: its partitioner settings cannot be used.");
  int64_t tag_kind = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  if (tag_kind != 0 && tag_kind != 1)
    return es_new(ES_CODE_NOT_SUPPORTED, "Simple store: BLOB tag algorithm %lld is not supported.",
                  static_cast<long long>(tag_kind));
  blocklet_parser_t *parser = blocklet_parser_new(function);
  blocklet_parser_set_min(parser, min);
  blocklet_parser_set_mean(parser, mean);
  blocklet_parser_set_max(parser, max);
  uint32_t hash_id = bp_settings_get_hash_function(settings);
  uint64_t tag_width = bp_settings_get_tag_width(settings);
  signature_t *whole = sg_create(hash_id);
  signature_t *of_hashes = sg_create(hash_id);
  signature_t *one = sg_create(hash_id);
  const uint64_t window = std::max<uint64_t>(8u << 20, 2 * max);
  std::vector<uint8_t> buffer(window);
  error_stack_t *e = nullptr;
  // One stretch [from, to) of the spool. The blocklets of a window are cut
  // first and hashed together (many buffers at once is what makes the
  // hash fast), then stored in order.
  const uint64_t hash_width = sg_width(hash_id);
  std::vector<sg_vector_record_t> records;
  std::vector<uint8_t> hashes;
  auto cut_stretch = [&](uint64_t from, uint64_t to) {
    uint64_t have = 0, used = 0, read_to = from;
    while (e == nullptr && (used < have || read_to < to)) {
      if (have - used < max && read_to < to) {
        memmove(buffer.data(), buffer.data() + used, have - used);
        have -= used;
        used = 0;
        uint64_t n = std::min(window - have, to - read_to);
        e = read(read_to, buffer.data() + have, n);
        if (e != nullptr) break;
        if (tag_kind == 0) sg_block(whole, buffer.data() + have, n);  // the other tag needs no second pass
        have += n;
        read_to += n;
      }
      records.clear();
      while (used < have && (have - used >= max || read_to >= to)) {
        const uint8_t *p = buffer.data() + used;
        uint64_t cut = blocklet_parser_parse(parser, p, have - used);
        records.push_back({p, cut, nullptr});
        used += cut;
      }
      hashes.resize(records.size() * hash_width);
      for (size_t k = 0; k < records.size(); ++k) records[k].out = hashes.data() + k * hash_width;
      std::vector<sg_vector_record_t> order = records;  // sg_vector may reorder its array
      sg_vector(hash_id, order.data(), order.size());
      for (size_t k = 0; k < records.size() && e == nullptr; ++k) {
        const uint8_t *hash = hashes.data() + k * hash_width;
        sg_block(of_hashes, hash, hash_width);
        e = store_piece(s, out, &out->blocklets, hash, hash_width, static_cast<const uint8_t *>(records[k].data),
                        records[k].length);
      }
    }
  };
  uint64_t at = 0;
  for (const vd_store_range_t &r : ranges) {
    if (e != nullptr) break;
    cut_stretch(at, r.at);
    sg_reset(one);
    for (uint64_t done = 0; e == nullptr && done < r.length;) {
      uint64_t n = std::min<uint64_t>(window, r.length - done);
      e = read_range(s, r, done, buffer.data(), n);
      if (e != nullptr) break;
      if (tag_kind == 0) sg_block(whole, buffer.data(), n);
      sg_block(one, buffer.data(), n);
      done += n;
    }
    sg_block(of_hashes, sg_answer(one), sg_width(hash_id));
    out->ranges.push_back(r);
    at = r.at + r.length;
  }
  if (e == nullptr) cut_stretch(at, length);
  set_tag(out, tag_kind, whole, of_hashes, tag_width, hash_width);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  sg_destroy(one);
  blocklet_parser_free(parser);
  return e;
}

// Cuts the stream through the BLOB parser with a filter: metadata records
// the filter finds leave the data, the data blocklets are stored as usual
// and the records are packed into blocklets of their own (at most a MiB
// each) after them; BLOBTag 1 hashes the data blocklets' hashes, then the
// metadata blocklets'.
error_stack_t *cut_filtered(store_t *s, uint64_t length, uint8_t filter_mode, const read_fn &read, cut_t *out) {
  const bp_settings_t *settings = s->settings;
  const int64_t tag_kind = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  if (tag_kind != 0 && tag_kind != 1)
    return es_new(ES_CODE_NOT_SUPPORTED, "Simple store: BLOB tag algorithm %lld is not supported.",
                  static_cast<long long>(tag_kind));
  bp_blob_parser_t *parser = nullptr;
  error_stack_t *e = bp_blob_parser_create(settings, nullptr, nullptr, false, nullptr, filter_mode, nullptr, &parser);
  if (e != nullptr) return e;
  const uint32_t hash_id = bp_settings_get_hash_function(settings);
  const uint64_t hash_width = sg_width(hash_id), tag_width = bp_settings_get_tag_width(settings);
  signature_t *whole = sg_create(hash_id);
  signature_t *of_hashes = sg_create(hash_id);
  bp_meta_data_array_t *records = bp_meta_data_array_create();
  const uint64_t size = std::max<uint64_t>(8u << 20, bp_blob_parser_buffer_size(settings));
  std::vector<uint8_t> buffer(size);
  uint64_t at = 0, carried = 0, data_bytes = 0;
  bp_blob_parser_set_offset(parser, 0);
  for (bool final = false; e == nullptr && !final;) {
    const uint64_t fresh = std::min(size - carried, length - at);
    e = read(at, buffer.data() + carried, fresh);
    if (e != nullptr) break;
    if (tag_kind == 0) sg_block(whole, buffer.data() + carried, fresh);
    at += fresh;
    final = at == length;
    e = bp_blob_parser_parse(parser, buffer.data(), carried, fresh, final);
    bp_parsed_blocklet_t b;
    while (e == nullptr && bp_blob_parser_next_blocklet(parser, &b)) {
      if ((b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) {
        e = bp_meta_data_array_add_serialised(records, b.data, b.length);
        continue;
      }
      if (b.length == 0) continue;  // it only stands for metadata
      sg_block(of_hashes, b.hash.bytes, b.hash.width);
      e = store_piece(s, out, &out->blocklets, b.hash.bytes, b.hash.width, b.data, b.length);
      data_bytes += b.length;
    }
    while (bp_blob_parser_next_blocklet(parser, &b)) {  // after an error: the rest is not ours
    }
    if (e != nullptr) break;
    const uint64_t used = bp_blob_parser_consumed(parser);
    carried = carried + fresh - used;
    memmove(buffer.data(), buffer.data() + used, carried);
  }
  // The records, packed.
  std::vector<uint8_t> pack;
  auto flush = [&] {
    if (pack.empty() || e != nullptr) return;
    uint8_t hash[SF_MAX_WIDTH];
    signature_t *one = sg_create(hash_id);
    sg_compute(one, pack.data(), pack.size(), hash);
    sg_destroy(one);
    sg_block(of_hashes, hash, hash_width);
    e = store_piece(s, out, &out->meta, hash, hash_width, pack.data(), pack.size());
    pack.clear();
  };
  for (uint64_t i = 0; e == nullptr && i < bp_meta_data_array_count(records); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(records, i);
    const uint64_t n = bp_meta_data_serialised_size(r);
    if (!pack.empty() && pack.size() + n > (1u << 20)) flush();
    const size_t from = pack.size();
    pack.resize(from + n);
    bp_meta_data_serialise(r, pack.data() + from, n);
    out->meta_bytes += bp_meta_data_get_length(r);
  }
  flush();
  if (e == nullptr && data_bytes + out->meta_bytes != length)
    e = es_new(ES_CODE_INTERNAL, "Simple store: the filtered stream holds %llu bytes of %llu.",
               static_cast<unsigned long long>(data_bytes + out->meta_bytes), static_cast<unsigned long long>(length));
  set_tag(out, tag_kind, whole, of_hashes, tag_width, hash_width);
  bp_meta_data_array_destroy(records);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  bp_blob_parser_destroy(parser);
  return e;
}

}  // namespace vds
