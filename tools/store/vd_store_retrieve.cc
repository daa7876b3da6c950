// vd_store_retrieve: reading a BLOB back: its blocklets from the packs,
// its ranges from their source BLOBs (opened once per retrieve, nested at
// most kRangeDepthMax deep) and, for a filtered BLOB, its metadata records
// put back where the filter took them out.
#include "tools/store/vd_store_internal.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/parse/bp_meta_data.h"

namespace vds {

namespace {

std::vector<piece_t> pieces_of(const vd_store_blob_t &blob) {
  std::vector<piece_t> out;
  uint64_t at = 0;
  size_t k = 0;
  for (size_t i = 0; i <= blob.blocklets.size(); ++i) {
    while (k < blob.ranges.size() && blob.ranges[k].at == at) {
      piece_t p;
      p.start = at;
      p.length = blob.ranges[k].length;
      p.range = &blob.ranges[k++];
      out.push_back(p);
      at += p.length;
    }
    if (i == blob.blocklets.size()) break;
    piece_t p;
    p.start = at;
    p.length = blob.blocklets[i].second;
    p.blocklet = i;
    out.push_back(p);
    at += p.length;
  }
  return out;
}

}  // namespace

// The metadata records of a filtered BLOB, checked whole. The packs are
// read as the parser makes them: a pack may start again at records an
// earlier one held (the parser hands out the records of bytes it carried
// over once more), and those replace what came before from their offset
// on. What is left must read, lie inside the BLOB's length and add up to
// what the record says; with records, it is kept for reads with the
// record bytes before each.
error_stack_t *check_records(shared_t *sh, const vd_store_blob_t &blob, std::vector<meta_record_t> *records,
                             std::vector<uint64_t> *before) {
  bp_meta_data_array_t *all = bp_meta_data_array_create();
  bool sound = true;
  for (const auto &m : blob.meta) {
    std::string bytes(m.second, 0);
    error_stack_t *e = place_read(sh, key_of_hex(m.first), 0, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size());
    if (e != nullptr) {
      bp_meta_data_array_destroy(all);
      return e;
    }
    e = bp_meta_data_array_add_serialised(all, bytes.data(), bytes.size());
    sound = e == nullptr;
    es_free(e);
    if (!sound) break;
  }
  uint64_t total = 0;
  const uint64_t count = bp_meta_data_array_count(all);
  for (uint64_t i = 0; sound && i < count; ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(all, i);
    sound = r->length != 0 && r->length <= blob.length && r->offset <= blob.length - r->length;
    if (sound && records != nullptr) {
      before->push_back(total);
      meta_record_t m;
      m.offset = r->offset;
      m.bytes.assign(reinterpret_cast<const char *>(r->data), r->length);
      records->push_back(std::move(m));
    }
    total += r->length;
  }
  bp_meta_data_array_destroy(all);
  if (!sound || total != blob.meta_bytes)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the metadata of BLOB %s is damaged.", blob.tag_hex.c_str());
  return nullptr;
}

namespace {

error_stack_t *load_records(retrieve_t *r) {
  return check_records(r->store->sh.get(), r->blob, &r->records, &r->before);
}

error_stack_t *open_blob(store_t *s, const std::string &hex, bool for_range, int depth,
                         std::unique_ptr<retrieve_t> *out) {
  if (depth > kRangeDepthMax)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the ranges of BLOB %s nest too deep.", hex.c_str());
  auto r = std::make_unique<retrieve_t>();
  r->store = s;
  r->depth = depth;
  bool found = false;
  error_stack_t *e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->sh->mutex);
    e = load_blob(s->dir, hex, &r->blob, &found);
  }
  if (e != nullptr) return e;
  if (!found || (r->blob.references == 0 && !for_range)) return not_found(hex);
  r->pieces = pieces_of(r->blob);
  e = load_records(r.get());
  if (e != nullptr) return e;
  *out = std::move(r);
  return nullptr;
}

error_stack_t *read_blob_at(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t *count);

// The BLOB's pieces as one run of `limit` bytes.
error_stack_t *read_pieces(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t limit,
                           uint64_t *count) {
  *count = 0;
  while (*count < n && offset < limit) {
    auto it = std::upper_bound(r->pieces.begin(), r->pieces.end(), offset,
                               [](uint64_t o, const piece_t &p) { return o < p.start; });
    const piece_t &p = *(it - 1);
    uint64_t inside = offset - p.start;
    uint64_t take = std::min<uint64_t>(n - *count, p.length - inside);
    error_stack_t *e = nullptr;
    if (p.range == nullptr) {
      const auto &b = r->blob.blocklets[p.blocklet];
      e = place_read(r->store->sh.get(), key_of_hex(b.first), inside, out + *count, take);
      if (e != nullptr) es_add(e, "Reading BLOB %s.", r->blob.tag_hex.c_str());
    } else {
      retrieve_t *source = nullptr;
      {
        std::lock_guard<std::mutex> lock(r->mutex);
        std::unique_ptr<retrieve_t> &slot = r->sources[p.range->tag_hex];
        if (slot == nullptr) e = open_blob(r->store, p.range->tag_hex, true, r->depth + 1, &slot);
        source = slot.get();
      }
      uint64_t got = 0;
      if (e == nullptr) e = read_blob_at(source, p.range->offset + inside, out + *count, take, &got);
      if (e == nullptr && got != take)
        e = es_new(ES_CODE_CORRUPTION, "Simple store: BLOB %s ends inside a range of BLOB %s.",
                   p.range->tag_hex.c_str(), r->blob.tag_hex.c_str());
    }
    if (e != nullptr) return e;
    *count += take;
    offset += take;
  }
  return nullptr;
}

error_stack_t *read_blob_at(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t *count) {
  if (r->records.empty()) return read_pieces(r, offset, out, n, r->blob.length, count);
  // Filtered: records where they were taken out, the data around them.
  *count = 0;
  while (*count < n && offset < r->blob.length) {
    size_t k = static_cast<size_t>(
        std::upper_bound(r->records.begin(), r->records.end(), offset,
                         [](uint64_t o, const meta_record_t &m) { return o < m.offset + m.bytes.size(); }) -
        r->records.begin());
    uint64_t take = 0;
    if (k < r->records.size() && r->records[k].offset <= offset) {
      const meta_record_t &m = r->records[k];
      take = std::min<uint64_t>(n - *count, m.offset + m.bytes.size() - offset);
      memcpy(out + *count, m.bytes.data() + (offset - m.offset), take);
    } else {
      const uint64_t next = k < r->records.size() ? r->records[k].offset : r->blob.length;
      const uint64_t removed = k < r->records.size() ? r->before[k] : r->blob.meta_bytes;
      take = std::min<uint64_t>(n - *count, next - offset);
      uint64_t got = 0;
      error_stack_t *e = read_pieces(r, offset - removed, out + *count, take, r->blob.length - r->blob.meta_bytes, &got);
      if (e == nullptr && got != take)
        e = es_new(ES_CODE_CORRUPTION, "Simple store: the data of BLOB %s ends early.", r->blob.tag_hex.c_str());
      if (e != nullptr) return e;
    }
    *count += take;
    offset += take;
  }
  return nullptr;
}

}  // namespace

error_stack_t *read_range(store_t *s, const vd_store_range_t &r, uint64_t inside, uint8_t *out, uint64_t n) {
  std::unique_ptr<retrieve_t> source;
  error_stack_t *e = open_blob(s, r.tag_hex, true, 0, &source);
  uint64_t got = 0;
  if (e == nullptr) e = read_blob_at(source.get(), r.offset + inside, out, n, &got);
  if (e == nullptr && got != n)
    e = es_new(ES_CODE_CORRUPTION, "Simple store: BLOB %s ends inside a range.", r.tag_hex.c_str());
  return e;
}

error_stack_t *retrieve_open(void *session, const uint8_t *tag, uint32_t width, void **stream,
                             uint64_t *length) {
  std::unique_ptr<retrieve_t> r;
  error_stack_t *e = open_blob(static_cast<store_t *>(session), to_hex(tag, width), false, 0, &r);
  if (e != nullptr) return e;
  *length = r->blob.length;
  *stream = r.release();
  return nullptr;
}

error_stack_t *retrieve_read_at(void *stream, uint64_t offset, void *buffer, uint64_t n,
                                uint64_t *count) {
  return read_blob_at(static_cast<retrieve_t *>(stream), offset, static_cast<uint8_t *>(buffer), n, count);
}

void retrieve_destroy(void *stream) { delete static_cast<retrieve_t *>(stream); }

}  // namespace vds
