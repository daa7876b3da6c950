// bp_cluster_scan: finds the elements of a body from its bytes alone, for
// a header rebuilt after damage. Five passes, each over what the earlier
// ones left unexplained:
//   1 elements back to back from offset 0;
//   2 from each later FF FF FF FF marker (compressed elements resynchronise);
//   3 in the gaps, from each meta-data record magic (its element's length
//     prefix sits 4 bytes before it);
//   4 in the gaps, from the offsets the old header gave;
//   5 in the gaps, backwards: uncompressed elements that end at a gap's end.
// Gaps are half-open byte ranges [a, b), kept in a range list as [a, b-1].
//
// The body is hostile: every element is bounded by the end of the range
// being scanned, a compressed block is believed only after its header is
// checked and its lengths fit an element, and any fault found is a code-6
// result, never an assertion. Trailing 0xFE padding is never read as data.
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"
#include "vuridodid/lib/parse/bp_meta_data.h"

namespace {

const uint8_t kMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};

struct scanner_t {
  bp_cluster_scan_t *scan;
  bp_cluster_t *cluster;
  const uint8_t *bytes;
  uint64_t length;  // body length
  error_stack_t *result;
};

// The first error is the result; later ones are dropped.
void keep(scanner_t &s, error_stack_t *e) {
  if (e == nullptr) return;
  if (s.result == nullptr) s.result = e;
  else es_free(e);
}

uint64_t find(const scanner_t &s, const uint8_t *pattern, uint64_t from, uint64_t to) {
  if (to > s.length) to = s.length;
  for (uint64_t at = from; at + 4 <= to; ++at) {
    const void *hit = memchr(s.bytes + at, pattern[0], to - at - 3);
    if (hit == nullptr) break;
    at = static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - s.bytes);
    if (memcmp(s.bytes + at, pattern, 4) == 0) return at;
  }
  return to;
}

// Whether data is wholly meta-data records of non-decreasing offsets, with
// the bytes its records of type 0 describe.
bool meta_data_input(const uint8_t *data, uint64_t length, uint64_t *input) {
  if (!bp_meta_data_is_sequence(data, length)) return false;
  uint64_t sum = 0;
  for (uint64_t at = 0; at < length;) {
    bp_meta_data_t r;
    if (!bp_meta_data_deserialise(&r, data + at, length - at)) return false;
    if (bp_meta_data_get_filter_type(&r) == 0) sum += bp_meta_data_get_length(&r);
    at += BP_META_DATA_HEADER_SIZE + bp_meta_data_get_length(&r);
  }
  *input = sum;
  return true;
}

error_stack_t *add_element(scanner_t &s, const uint8_t *element, uint64_t available,
                           uint64_t position, uint64_t element_length, uint32_t flags,
                           uint64_t *consumed) {
  bp_cluster_t *c = s.cluster;
  if (available < 5) return bp_cluster_data_error("#400BFE3A");
  const uint64_t l = en_load_le32(element);
  // A compressed element never outgrows its uncompressed form.
  if (l == 0 || available < l + 4 || l > c->maximum_blocklet_length || element_length > l + 4)
    return bp_cluster_data_error("#7011AE5A");
  const uint8_t *data = element + 4;
  uint64_t input = l;
  if (meta_data_input(data, l, &input)) flags |= BP_CLUSTER_BLOCKLET_META_DATA;
  // An input length the record cannot hold is not believed.
  const uint32_t width = bp_cluster_get_blocklets(c)->width_input_length;
  const uint64_t widest = width >= 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * width)) - 1;
  if (input > widest) input = l;
  signature_t *sg = bp_cluster_context_get_signature(s.scan->context);
  sg_reset(sg);
  sg_block(sg, data, l);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, sg_answer(sg), bp_cluster_header_get_hash_width(c->header));
  if (bp_cluster_has_room_for(c, bp_blocklet_hash_key(&hash), 0)) {
    bp_cluster_header_append(c->header, l, input, static_cast<uint32_t>(position), element_length,
                             bp_blocklet_hash_bytes(&hash), flags | BP_CLUSTER_BLOCKLET_RECONSTRUCTED,
                             bp_cluster_header_tenure_threshold(c->settings));
    *consumed = l + 4;
    return nullptr;
  }
  if (!bp_cluster_header_has_room(c->header, 1, false)) {
    char text[2 * BP_BLOCKLET_HASH_MAX_WIDTH + 1];
    bp_cluster_hash_text(&hash, text);
    BP_LOG(s.scan->log, LOG_LEVEL_WARNING, "Cluster %u is too full to add blocklet with hash %s.",
           bp_cluster_get_number(c), text);
  }
  return bp_cluster_data_error("#39A2FFCA");
}

error_stack_t *scan_element(scanner_t &s, uint64_t position, uint64_t available,
                            uint64_t *consumed) {
  *consumed = 0;
  const uint8_t *at = s.bytes + position;
  if (available < 4) return bp_cluster_data_error("#66EFE7A1");
  const uint32_t first = en_load_le32(at);
  if (first != BP_CLUSTER_COMPRESSED_MARKER) {
    if (first > s.cluster->maximum_blocklet_length) return bp_cluster_data_error("#44B4397D");
    return add_element(s, at, available, position, uint64_t{first} + 4, 0, consumed);
  }
  const uint8_t *block = at + 4;
  error_stack_t *e = compress_header_check(block, available - 4);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_CORRUPTION);
    es_add(e, "Internal reference #AA95791D.");
    es_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
  }
  uint64_t raw = 0, whole = 0;
  e = compress_header_lengths(block, available - 4, &raw, &whole);
  RS_ASSERT(e == nullptr, "Can't fail here.");
  if (e != nullptr) {
    es_free(e);
    return bp_cluster_data_error("#447ACE23");
  }
  uint64_t size = 0;
  e = bp_cluster_header_decompress_element(s.cluster->header, s.scan->log, s.scan->context, at,
                                           whole + 4, &size);
  if (e == nullptr) {
    RS_ASSERT(size == raw, "Uncompressed length just changed for no reason!");
    uint64_t taken = 0;
    e = add_element(s, bp_cluster_context_get_buffer(s.scan->context), size, position, whole + 4,
                    BP_CLUSTER_BLOCKLET_COMPRESSED, &taken);
  }
  if (e != nullptr) {
    es_free(e);
    return bp_cluster_data_error("#447ACE23");
  }
  *consumed = whole + 4;
  return nullptr;
}

// Elements back to back from start while they read, up to end (less the
// padding); *stop is where the run ended.
error_stack_t *scan_run(scanner_t &s, uint64_t start, uint64_t end, uint64_t pad, uint64_t *stop) {
  uint64_t at = start;
  error_stack_t *e = nullptr;
  const uint64_t limit = end > pad ? end - pad : 0;
  while (e == nullptr && at < limit && end - at > 3) {
    uint64_t consumed = 0;
    e = scan_element(s, at, end - at, &consumed);
    if (e == nullptr) {
      s.scan->counters->found++;
      at += consumed;
    }
  }
  *stop = at;
  return e;
}

void add_gap(range_list_t *gaps, uint64_t a, uint64_t b) {
  if (b > a) rs_range_list_add(gaps, static_cast<uint32_t>(a), static_cast<uint32_t>(b - 1));
}

void remove_found(range_list_t *gaps, uint64_t a, uint64_t stop) {
  if (stop > a) rs_range_list_remove(gaps, static_cast<uint32_t>(a), static_cast<uint32_t>(stop - 1));
}

template <class F>
void each_gap(const range_list_t *gaps, F f) {
  range_list_t *copy = rs_range_list_duplicate(gaps);
  rbtree_node_t *cursor = nullptr;
  rs_range_list_find(copy, 0, &cursor);
  uint32_t first = 0, last = 0;
  while (rs_range_list_next(copy, &cursor, &first, &last)) f(uint64_t{first}, uint64_t{last} + 1);
  rs_range_list_destroy(copy);
}

// Pass 5 on one gap: uncompressed elements ending exactly at its end.
void scan_backwards(scanner_t &s, uint64_t a, uint64_t b) {
  const uint64_t max = s.cluster->maximum_blocklet_length;
  uint64_t k = 1;
  while (b >= a + 5) {
    bool hit = false;
    for (k = 1; k <= max && b >= a + 4 + k; ++k) {
      const uint64_t p = b - 4 - k;
      if (en_load_le32(s.bytes + p) != k) continue;
      uint64_t consumed = 0;
      error_stack_t *e = scan_element(s, p, k + 4, &consumed);
      if (e != nullptr) {
        keep(s, e);
        return;
      }
      RS_ASSERT(consumed == k + 4, "Incorrect element length.");
      s.scan->counters->found++;
      bp_cluster_set_modified(s.cluster, BP_CLUSTER_STATUS_BODY_MODIFIED);
      b = p;
      hit = true;
      break;
    }
    if (!hit) break;
    k = 1;
  }
  if (k > 1) keep(s, bp_cluster_data_error("#F27EAD1A"));
}

}  // namespace

error_stack_t *bp_cluster_scan_body(bp_cluster_scan_t *scan) {
  bp_cluster_t *c = scan->cluster;
  // Bytes past the body capacity belong to no element of a cluster.
  scanner_t s{scan, c, bp_cluster_bytes(c),
              std::min(bp_cluster_body_get_length(bp_cluster_get_body(c)), c->body_capacity),
              nullptr};
  uint64_t pad = 0;
  while (pad < s.length && s.bytes[s.length - 1 - pad] == BP_CLUSTER_PAD_BYTE) pad++;
  const uint64_t data_end = s.length - pad;
  auto pad_for = [&](uint64_t b) { return b == s.length ? pad : 0; };

  uint64_t stop = 0;
  keep(s, scan_run(s, 0, s.length, pad, &stop));

  range_list_t *gaps = rs_range_list_create();
  for (uint64_t at = stop; at < data_end;) {
    const uint64_t g = find(s, kMarker, at, s.length);
    add_gap(gaps, at, g);
    keep(s, scan_run(s, g, s.length, pad, &stop));
    at = stop + 1;
  }

  range_list_t *remaining = rs_range_list_duplicate(gaps);
  each_gap(gaps, [&](uint64_t a, uint64_t b) {
    // floor: where the last run's elements end; a length prefix is never
    // looked for below it, so runs never overlap.
    for (uint64_t at = a, floor = a; at < b;) {
      const uint64_t g = find(s, bp_meta_data_magic, at, b);
      if (g >= b) break;
      const uint64_t from = g >= floor + 4 ? g - 4 : g;
      uint64_t end = 0;
      keep(s, scan_run(s, from, b, pad_for(b), &end));
      remove_found(remaining, from, end);
      floor = std::max(floor, end);
      at = std::max(end, g) + 1;
    }
  });

  const bp_cluster_blocklets_t *old = bp_cluster_header_get_blocklets(scan->old_header);
  const uint32_t old_count = bp_cluster_blocklets_get_count(old);
  each_gap(remaining, [&](uint64_t a, uint64_t b) {
    uint64_t at = a;
    for (uint32_t j = 0; j < old_count; ++j) {
      const uint64_t o = bp_cluster_blocklets_get_offset(old, j);
      if (o < at || o + bp_cluster_blocklets_get_element_length(old, j) >= b) continue;
      uint64_t end = 0;
      keep(s, scan_run(s, o, b, pad_for(b), &end));
      remove_found(remaining, o, end);
      at = end + 1;
    }
  });

  each_gap(remaining, [&](uint64_t a, uint64_t b) { scan_backwards(s, a, b == s.length ? data_end : b); });
  rs_range_list_destroy(remaining);
  rs_range_list_destroy(gaps);
  return s.result;
}
