// The index disk cache file's encoder and decoder (see
// bp_index_disk_cache_file_internal.h).
#include "vuridodid/lib/engine/index/bp_index_disk_cache_file_internal.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_md5.h"

namespace {

// Turns headers and records into slot bytes and back, in memory only. Encoding zeroes the slot,
// writes the fields and computes digests from the inside out. Decoding works in the opposite
// direction: length and head digest first, then counts against the header's geometry, then each
// entry against what the caller expects. Decoding a record relies on a header that has already
// decoded as good, because its capacity and record size bound the counts.
const uint32_t kDigestAt = 144;
const uint32_t kRecordDigestAt = 28;
const uint32_t kEntriesDigestAt = 12;

// Reads covered + 16 bytes, so the length must be checked first. Both callers do: 144 + 16 is the
// 160-byte header, 28 + 16 the 44-byte record head.
bool digest_matches(const uint8_t *bytes, uint32_t covered) {
  uint8_t digest[16];
  sf_md5_buffer(bytes, covered, digest);
  return memcmp(digest, bytes + covered, 16) == 0;
}

// MD5 of a record's n + d entries, kept in the record's 16 spare head bytes.
void entries_digest(const uint8_t *record, uint64_t entries, uint8_t *out) {
  // With no entries this hashes zero bytes, which still gives a non-zero MD5, so an empty record
  // is not taken for one that keeps no digest.
  sf_md5_buffer(record + BP_INDEX_DISK_CACHE_RECORD_HEAD, 12 * entries, out);
}

// Advances the caller's cursor, so the deletions land directly behind the additions with no gap.
void put_entries(const std::vector<bp_cycle_entry_t> &entries, uint8_t **p) {
  for (const bp_cycle_entry_t &e : entries) {
    en_store_le64(*p, e.prefix);
    en_store_le32(*p + 8, e.cluster);
    *p += 12;
  }
}

bool get_entries(const uint8_t **p, uint32_t count, const bp_index_disk_cache_expect_t &x,
                 std::vector<bp_cycle_entry_t> *out) {
  // Sized before any entry is looked at, which is why count must already be bounded by the
  // header's capacity. On false, out is partly filled and the caller has to clear it.
  out->resize(count);
  for (uint32_t i = 0; i < count; i++, *p += 12) {
    bp_cycle_entry_t e;
    e.prefix = en_load_le64(*p);
    e.cluster = en_load_le32(*p + 8);
    if (e.cluster == 0 || e.cluster > x.highest_cluster) return false;
    if (bp_cycle_mask_of(e.prefix, x.mask_bits) != x.mask) return false;
    (*out)[i] = e;
  }
  return true;
}

}  // namespace

uint32_t bp_index_disk_cache_record_size(uint32_t capacity) {
  // The arithmetic is 32-bit: the largest capacity that does not wrap is 357913937. Capacity 10
  // gives 164; capacity 9 gives 152, which the header decoder refuses as too small.
  return capacity * 12 + BP_INDEX_DISK_CACHE_RECORD_HEAD;
}

void bp_index_disk_cache_encode_header(const bp_index_disk_cache_header_t &h, uint8_t *out) {
  memset(out, 0, h.record_size);
  en_store_le32(out, h.format);
  en_store_le32(out + 4, 1);
  en_store_le32(out + 8, h.record_size);
  en_store_le32(out + 12, h.capacity);
  sf_md5_buffer(out, kDigestAt, out + kDigestAt);
}

bp_index_disk_cache_status_t bp_index_disk_cache_decode_header(const uint8_t *bytes, uint64_t length,
                                                               bp_index_disk_cache_header_t *h) {
  *h = bp_index_disk_cache_header_t{};
  if (length < BP_INDEX_DISK_CACHE_HEADER || !digest_matches(bytes, kDigestAt)) return BP_INDEX_DISK_CACHE_CORRUPT;
  uint32_t format = en_load_le32(bytes);
  // Tested after the digest, so an unknown format means a whole header of another kind and not a
  // damaged one.
  if (format != 1 && format != 2) return BP_INDEX_DISK_CACHE_UNKNOWN_FORMAT;
  uint32_t record_size = en_load_le32(bytes + 8);
  uint32_t capacity = en_load_le32(bytes + 12);
  // A good digest over a geometry no writer makes is damage all the same.
  if (en_load_le32(bytes + 4) != 1 || capacity > (UINT32_MAX - BP_INDEX_DISK_CACHE_RECORD_HEAD) / 12 ||
      record_size != bp_index_disk_cache_record_size(capacity) || record_size < BP_INDEX_DISK_CACHE_HEADER) {
    return BP_INDEX_DISK_CACHE_CORRUPT;
  }
  // Filled only once every test has passed; on failure the caller sees a zeroed header.
  h->format = format;
  h->record_size = record_size;
  h->capacity = capacity;
  return BP_INDEX_DISK_CACHE_GOOD;
}

bool bp_index_disk_cache_encode_record(const bp_index_disk_cache_record_t &r, uint32_t record_size, uint8_t *out) {
  uint64_t entries = r.added.size() + r.deleted.size();
  // A record size of 164 takes (164 - 44) / 12 = 10 entries; with 11 the result is false and out
  // is untouched.
  if (BP_INDEX_DISK_CACHE_RECORD_HEAD + 12 * entries > record_size) return false;
  memset(out, 0, record_size);
  en_store_le32(out, r.cycle);
  en_store_le32(out + 4, static_cast<uint32_t>(r.added.size()));
  en_store_le32(out + 8, static_cast<uint32_t>(r.deleted.size()));
  uint8_t *p = out + BP_INDEX_DISK_CACHE_RECORD_HEAD;
  put_entries(r.added, &p);
  put_entries(r.deleted, &p);
  // This digest fills bytes 12..27, which the head digest covers, so it has to be in place before
  // the next line.
  entries_digest(out, entries, out + kEntriesDigestAt);
  sf_md5_buffer(out, kRecordDigestAt, out + kRecordDigestAt);
  return true;
}

bp_index_disk_cache_status_t bp_index_disk_cache_decode_record(const uint8_t *bytes, uint64_t length,
                                                               const bp_index_disk_cache_header_t &h,
                                                               const bp_index_disk_cache_expect_t &x,
                                                               bp_index_disk_cache_record_t *r) {
  r->cycle = 0;
  r->added.clear();
  r->deleted.clear();
  if (length < BP_INDEX_DISK_CACHE_RECORD_HEAD || length < h.record_size || !digest_matches(bytes, kRecordDigestAt)) {
    return BP_INDEX_DISK_CACHE_CORRUPT;
  }
  // Widened to 64 bits so that n + d cannot wrap: two counts of 0xFFFFFFFF would otherwise add up
  // to 0xFFFFFFFE.
  uint64_t n = en_load_le32(bytes + 4), d = en_load_le32(bytes + 8);
  if (en_load_le32(bytes) != x.cycle || n + d > h.capacity ||
      BP_INDEX_DISK_CACHE_RECORD_HEAD + 12 * (n + d) > h.record_size) {
    return BP_INDEX_DISK_CACHE_CORRUPT;
  }
  // A record written over an older one and torn by a power loss has a
  // whole head over old entries: the entries' digest tells. Zeros there are
  // a writer that keeps none.
  static const uint8_t kZeros[16] = {};
  if (memcmp(bytes + kEntriesDigestAt, kZeros, 16) != 0) {
    uint8_t digest[16];
    entries_digest(bytes, n + d, digest);
    if (memcmp(digest, bytes + kEntriesDigestAt, 16) != 0) return BP_INDEX_DISK_CACHE_CORRUPT;
  }
  const uint8_t *p = bytes + BP_INDEX_DISK_CACHE_RECORD_HEAD;
  // p carries on from the last addition to the first deletion, so the two calls must keep this
  // order.
  if (!get_entries(&p, static_cast<uint32_t>(n), x, &r->added) ||
      !get_entries(&p, static_cast<uint32_t>(d), x, &r->deleted)) {
    r->added.clear();
    r->deleted.clear();
    return BP_INDEX_DISK_CACHE_CORRUPT;
  }
  r->cycle = x.cycle;
  return BP_INDEX_DISK_CACHE_GOOD;
}
