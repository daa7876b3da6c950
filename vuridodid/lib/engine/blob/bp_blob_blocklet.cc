// The blocklet list, single entries, records and chunks (see
// bp_blob_blocklet.h).
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/array.h"

namespace {

// In-memory entry: offset u64, cluster or pattern u32, data length u32,
// covered length u32, flags u32, hash prefix u64, the rest of the hash.
enum : uint64_t {
  // The last part starts at byte 32 because 8 hash bytes already sit in the prefix, so an entry
  // takes 32 + (width - 8) bytes: 40 at width 16.
  E_OFFSET = 0,
  E_CLUSTER = 8,
  E_DATA = 12,
  E_COVERED = 16,
  E_FLAGS = 20,
  E_PREFIX = 24,
  E_REST = 32,
};

// Goes through memcpy because entries are packed back to back: at width 20 the second one starts
// at byte 44, where a direct uint64_t load would be misaligned.
template <typename T>
T get(const uint8_t *e, uint64_t at) {
  T v;
  memcpy(&v, e + at, sizeof v);
  return v;
}

template <typename T>
void put(uint8_t *e, uint64_t at, T v) {
  memcpy(e + at, &v, sizeof v);
}

void check_list(const bp_blob_blocklet_list_t *l) {
  RS_ASSERT(l != nullptr, "BLOB blocklet list is NULL.");
  RS_ASSERT(l->magic1 == BP_BLOB_BLOCKLET_LIST_MAGIC1, "Leading magic.");
  RS_ASSERT(l->magic2 == BP_BLOB_BLOCKLET_LIST_MAGIC2, "Trailing magic.");
}

void check_entry(const bp_blob_blocklet_t *b) {
  RS_ASSERT(b != nullptr, "BLOB blocklet is NULL.");
  RS_ASSERT(b->magic == BP_BLOB_BLOCKLET_MAGIC, "Leading magic.");
}

// Getters that read entry bytes come through here, so an entry just created or set empty asserts
// instead of giving zeros or stale values.
const uint8_t *full_entry(const bp_blob_blocklet_t *b) {
  check_entry(b);
  RS_ASSERT(!b->empty, "Blocklet empty.");
  return b->entry;
}

uint64_t entry_size(uint64_t width) { return width + BP_BLOB_BLOCKLET_ENTRY_FIXED; }

// Points into the list's array, not to a copy, so use the result before the list is resized.
const uint8_t *at(const bp_blob_blocklet_list_t *l, uint64_t i) {
  check_list(l);
  RS_ASSERT(i < array_count(l->entries), "Blocklet index out of range.");
  return static_cast<const uint8_t *>(array_get(l->entries, i));
}

void same_width(uint64_t a, uint64_t b) { RS_ASSERT(a == b, "Hash width mismatch."); }

// Pattern and cluster share one field, and only the flag tells them apart. A pattern entry answers
// 0, which append_new refuses as a cluster number.
uint32_t cluster_of(const uint8_t *e) {
  return (get<uint32_t>(e, E_FLAGS) & BP_BLOB_BLOCKLET_PATTERN) != 0 ? 0 : get<uint32_t>(e, E_CLUSTER);
}

// The hash's first 8 bytes are the prefix read little-endian.
void hash_out(const uint8_t *e, uint64_t width, uint8_t *buffer) {
  // Undoes the en_load_le64 done when the entry was filled, so the original byte order comes back
  // whatever the host's endianness.
  en_store_le64(buffer, get<uint64_t>(e, E_PREFIX));
  memcpy(buffer + 8, e + E_REST, width - 8);
}

// An n of 0 means up to the source's end, but at least one entry must be there: with 5 entries,
// first 4 and n 0 passes, while first 5 and n 0 asserts.
void check_source_range(const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t n) {
  RS_ASSERT(array_count(source->entries) >= first + std::max<uint64_t>(n, 1), "Too few elements in array to copy.");
}

}  // namespace

// Takes over the array, which destroy later frees. Widths under 8 are refused because the prefix
// alone uses 8 hash bytes, and the unsigned width - 8 in the copies would wrap around.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_wrap(uint64_t hash_width, bool length_column, array_t *array) {
  RS_ASSERT(hash_width >= 8, "Hash length too short.");
  RS_ASSERT(array != nullptr && array_element_size(array) == entry_size(hash_width),
            "Array inconsistent with hash width.");
  bp_blob_blocklet_list_t *l = new bp_blob_blocklet_list_t();
  l->magic1 = BP_BLOB_BLOCKLET_LIST_MAGIC1;
  l->magic2 = BP_BLOB_BLOCKLET_LIST_MAGIC2;
  l->entries = array;
  l->hash_width = hash_width;
  l->length_column = length_column ? 1 : 0;
  return l;
}

bp_blob_blocklet_list_t *bp_blob_blocklet_list_create(uint64_t hash_width, bool length_column) {
  RS_ASSERT(hash_width >= 8, "Hash length too short.");
  return bp_blob_blocklet_list_wrap(hash_width, length_column, array_new(entry_size(hash_width)));
}

// The copy holds its own array from array_dup, so each list is destroyed separately.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_duplicate(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return bp_blob_blocklet_list_wrap(l->hash_width, l->length_column != 0, array_dup(l->entries));
}

void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list_t *l) {
  check_list(l);
  array_free(l->entries);
  l->magic1 = BP_BLOB_BLOCKLET_LIST_MAGIC1_DEAD;
  l->magic2 = BP_BLOB_BLOCKLET_LIST_MAGIC2_DEAD;
  delete l;
}

uint64_t bp_blob_blocklet_list_count(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return array_count(l->entries);
}

uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return l->hash_width;
}

bool bp_blob_blocklet_list_has_length_column(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return l->length_column != 0;
}

// Shrinking cuts from the end and growing adds all-zero entries. Those have neither a cluster
// number nor the pattern flag, a combination that append_new would refuse.
void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list_t *l, uint64_t n) {
  check_list(l);
  uint64_t old = array_count(l->entries);
  array_set_count_exact(l->entries, n);
  // Zero what is new, whatever the array kept from before.
  if (n > old) memset(array_get(l->entries, old), 0, (n - old) * entry_size(l->hash_width));
}

void bp_blob_blocklet_list_reserve(bp_blob_blocklet_list_t *l, uint64_t n) {
  check_list(l);
  array_set_min_capacity(l->entries, std::max<uint64_t>(n, 1));
}

uint64_t bp_blob_blocklet_list_capacity(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return array_min_capacity(l->entries);
}

// Copies the whole entry, so later changes to the list don't reach b. The widths must match
// because b's buffer was sized from its own width.
void bp_blob_blocklet_list_get(const bp_blob_blocklet_list_t *l, uint64_t i, bp_blob_blocklet_t *b) {
  const uint8_t *e = at(l, i);
  check_entry(b);
  same_width(l->hash_width, b->hash_width);
  memcpy(b->entry, e, entry_size(l->hash_width));
  b->empty = 0;
}

uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list_t *l, uint64_t i) {
  return get<uint64_t>(at(l, i), E_OFFSET);
}

uint32_t bp_blob_blocklet_list_get_data_length(const bp_blob_blocklet_list_t *l, uint64_t i) {
  return get<uint32_t>(at(l, i), E_DATA);
}

uint32_t bp_blob_blocklet_list_get_covered_length(const bp_blob_blocklet_list_t *l, uint64_t i) {
  return get<uint32_t>(at(l, i), E_COVERED);
}

void bp_blob_blocklet_list_get_hash(const bp_blob_blocklet_list_t *l, uint64_t i, uint8_t *buffer,
                                    uint64_t width) {
  const uint8_t *e = at(l, i);
  RS_ASSERT(buffer != nullptr, "Hash pointer is NULL.");
  RS_ASSERT(width == l->hash_width, "Hash length mismatch.");
  hash_out(e, width, buffer);
}

void bp_blob_blocklet_list_append(bp_blob_blocklet_list_t *l, const bp_blob_blocklet_t *b) {
  check_list(l);
  const uint8_t *e = full_entry(b);
  same_width(l->hash_width, b->hash_width);
  array_append(l->entries, e);
}

// The pattern flag decides which value goes into the shared field: flags 8 with cluster 0 and
// pattern 7 stores 7, while flags 0 needs a nonzero cluster and pattern 0. With the flag set, a
// pattern of 0 is accepted.
void bp_blob_blocklet_list_append_new(bp_blob_blocklet_list_t *l, uint64_t offset, const uint8_t *hash,
                                      uint64_t width, uint32_t cluster, uint32_t pattern, uint32_t data_length,
                                      uint32_t covered_length, uint32_t flags) {
  check_list(l);
  RS_ASSERT(width == l->hash_width && width >= 8, "Hash too narrow.");
  RS_ASSERT(hash != nullptr, "Hash pointer is NULL.");
  uint32_t value = cluster;
  if ((flags & BP_BLOB_BLOCKLET_PATTERN) != 0) {
    RS_ASSERT(cluster == 0, "Expecting no cluster number.");
    value = pattern;
  } else {
    RS_ASSERT(cluster != 0, "Expecting cluster number.");
    RS_ASSERT(pattern == 0, "Expecting no pattern.");
  }
  std::vector<uint8_t> e(entry_size(width), 0);
  put<uint64_t>(e.data(), E_OFFSET, offset);
  put<uint32_t>(e.data(), E_CLUSTER, value);
  put<uint32_t>(e.data(), E_DATA, data_length);
  put<uint32_t>(e.data(), E_COVERED, covered_length);
  // A record has one byte for flags, so higher bits are dropped here; otherwise a list would
  // change when written and read back.
  put<uint32_t>(e.data(), E_FLAGS, flags & 0xFF);
  put<uint64_t>(e.data(), E_PREFIX, en_load_le64(hash));
  memcpy(e.data() + E_REST, hash + 8, width - 8);
  array_append(l->entries, e.data());
}

void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list_t *l, uint64_t where,
                                        const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t n) {
  check_list(l);
  check_list(source);
  same_width(l->hash_width, source->hash_width);
  check_source_range(source, first, n);
  RS_ASSERT(where <= array_count(l->entries), "Insert position out of range.");
  // With 5 source entries, first 2 and n 0 become a copy of 3.
  if (n == 0) n = array_count(source->entries) - first;
  // Copy first: the source may be the list itself.
  uint64_t size = entry_size(l->hash_width);
  // Opening the gap shifts entries when a list is inserted into itself, and first would then refer
  // to other ones.
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(array_get(source->entries, first)),
                            static_cast<const uint8_t *>(array_get(source->entries, first)) + n * size);
  array_insert_range(l->entries, where, n);
  memcpy(array_get(l->entries, where), copy.data(), copy.size());
}

void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list_t *l, const bp_blob_blocklet_list_t *source,
                                        uint64_t first, uint64_t n) {
  check_list(l);
  bp_blob_blocklet_list_insert_range(l, array_count(l->entries), source, first, n);
}

void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list_t *l, uint64_t first, uint64_t n) {
  check_list(l);
  // The second test catches wrap-around: first 2^64 - 1 with n 2 sums to 1, which the count test
  // alone could let through.
  RS_ASSERT(first + n <= array_count(l->entries) && first + n >= first, "Range out of bounds.");
  array_remove_range(l->entries, first, n);
}

// The length column setting is not compared, so lists with equal entries can match here and still
// serialise to different sizes.
bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list_t *a, const bp_blob_blocklet_list_t *b) {
  check_list(a);
  check_list(b);
  return a->hash_width == b->hash_width && array_equal(a->entries, b->entries);
}

// Steps by covered length, not data length: an entry at offset 0 covering 4096 must be followed by
// offset 4096. Lists of none or one entry pass, and the first offset need not be 0.
bool bp_blob_blocklet_list_is_contiguous(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  uint64_t n = array_count(l->entries);
  for (uint64_t i = 1; i < n; i++) {
    const uint8_t *prev = at(l, i - 1);
    if (get<uint64_t>(at(l, i), E_OFFSET) != get<uint64_t>(prev, E_OFFSET) + get<uint32_t>(prev, E_COVERED))
      return false;
  }
  return true;
}

namespace {

// Sorts the entries through an index with a stable sort, then lays them out.
template <typename Less>
void sort_entries(bp_blob_blocklet_list_t *l, Less less) {
  uint64_t n = array_count(l->entries);
  if (n < 2) return;
  uint64_t size = entry_size(l->hash_width);
  const uint8_t *base = static_cast<const uint8_t *>(array_data(l->entries));
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; i++) order[i] = i;
  // Leaves the old positions in their new order: offsets 30, 10, 20 give 1, 2, 0. Entries with
  // equal keys keep their present order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return less(base + a * size, base + b * size); });
  // Laying out in place would overwrite entries not yet copied, so the sort needs room for a
  // second set of entries.
  std::vector<uint8_t> sorted(n * size);
  for (uint64_t i = 0; i < n; i++) memcpy(sorted.data() + i * size, base + order[i] * size, size);
  memcpy(array_data(l->entries), sorted.data(), sorted.size());
}

}  // namespace

void bp_blob_blocklet_list_sort_by_offset(bp_blob_blocklet_list_t *l) {
  check_list(l);
  sort_entries(l, [](const uint8_t *a, const uint8_t *b) {
    return get<uint64_t>(a, E_OFFSET) < get<uint64_t>(b, E_OFFSET);
  });
}

// Pattern entries count as cluster 0 and so come ahead of numbered ones. Within one cluster the
// prefix decides, compared as a number and not byte by byte.
void bp_blob_blocklet_list_sort_by_cluster(bp_blob_blocklet_list_t *l) {
  check_list(l);
  sort_entries(l, [](const uint8_t *a, const uint8_t *b) {
    uint32_t ca = cluster_of(a), cb = cluster_of(b);
    if (ca != cb) return ca < cb;
    return get<uint64_t>(a, E_PREFIX) < get<uint64_t>(b, E_PREFIX);
  });
}

// At width 16 a record takes 33 bytes, or 37 with the column, against 40 for the entry in memory;
// the two sizes are not interchangeable.
uint64_t bp_blob_blocklet_record_size(uint64_t hash_width, bool length_column) {
  return hash_width + BP_BLOB_BLOCKLET_RECORD_FIXED + (length_column ? uint64_t{BP_BLOB_BLOCKLET_COVERED} : 0u);
}

uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return array_count(l->entries) * bp_blob_blocklet_record_size(l->hash_width, l->length_column != 0);
}

// Needs serialised_size bytes at *cursor and leaves the cursor just past the last record, where
// chunk_write puts the digest.
void bp_blob_blocklet_write_records(const bp_blob_blocklet_list_t *l, uint8_t **cursor) {
  check_list(l);
  uint64_t w = l->hash_width;
  uint8_t *p = *cursor;
  for (uint64_t i = 0; i < array_count(l->entries); i++) {
    const uint8_t *e = at(l, i);
    en_store_le64(p, get<uint64_t>(e, E_OFFSET));
    hash_out(e, w, p + 8);
    // Written raw and not through cluster_of, which would turn a pattern into 0; the flag byte
    // tells the reader which value this is.
    en_store_le32(p + 8 + w, get<uint32_t>(e, E_CLUSTER));
    en_store_le32(p + 12 + w, get<uint32_t>(e, E_DATA));
    p[16 + w] = static_cast<uint8_t>(get<uint32_t>(e, E_FLAGS));
    p += 17 + w;
    if (l->length_column != 0) {
      en_store_le32(p, get<uint32_t>(e, E_COVERED));
      p += 4;
    }
  }
  *cursor = p;
}

// The list's own width and column setting decide how the bytes are split, so they must match those
// of the list that wrote them; the records themselves carry neither.
void bp_blob_blocklet_read_records(bp_blob_blocklet_list_t *l, uint64_t n, const uint8_t **cursor) {
  check_list(l);
  uint64_t w = l->hash_width;
  array_set_count_exact(l->entries, n);
  const uint8_t *p = *cursor;
  for (uint64_t i = 0; i < n; i++) {
    uint8_t *e = static_cast<uint8_t *>(array_get(l->entries, i));
    // Without the column nothing below writes the covered length, which would otherwise keep
    // whatever the array held; it reads as 0 instead.
    memset(e, 0, entry_size(w));
    put<uint64_t>(e, E_OFFSET, en_load_le64(p));
    put<uint64_t>(e, E_PREFIX, en_load_le64(p + 8));
    memcpy(e + E_REST, p + 16, w - 8);
    put<uint32_t>(e, E_CLUSTER, en_load_le32(p + 8 + w));
    put<uint32_t>(e, E_DATA, en_load_le32(p + 12 + w));
    put<uint32_t>(e, E_FLAGS, p[16 + w]);
    p += 17 + w;
    if (l->length_column != 0) {
      put<uint32_t>(e, E_COVERED, en_load_le32(p));
      p += 4;
    }
  }
  *cursor = p;
}

uint64_t bp_blob_blocklet_chunk_size(const bp_blob_blocklet_list_t *l) {
  return bp_blob_blocklet_list_serialised_size(l) + BP_BLOB_BLOCKLET_CHUNK_FIXED;
}

void bp_blob_blocklet_chunk_write(const bp_blob_blocklet_list_t *l, uint8_t *out) {
  uint64_t n = bp_blob_blocklet_list_count(l);
  // The count has 4 bytes on disk, and the cast below would silently cut a larger one.
  RS_ASSERT(n <= 0xFFFFFFFFu, "Too many blocklets for a chunk.");
  en_store_le32(out, static_cast<uint32_t>(n));
  uint8_t *cursor = out + 4;
  bp_blob_blocklet_write_records(l, &cursor);
  // The digest covers the records but not the count in front of them.
  sf_md5_buffer(out + 4, static_cast<uint64_t>(cursor - (out + 4)), cursor);
}

error_stack_t *bp_blob_blocklet_chunk_read(bp_blob_blocklet_list_t *l, const uint8_t *bytes, uint64_t length) {
  check_list(l);
  array_set_count_exact(l->entries, 0);
  if (length < BP_BLOB_BLOCKLET_CHUNK_FIXED) return es_new(6, "BLOB blocklet list too small.");
  uint64_t n = en_load_le32(bytes);
  uint64_t records = n * bp_blob_blocklet_record_size(l->hash_width, l->length_column != 0);
  uint8_t digest[16];
  // This ties down the count, which the digest leaves out: at width 16 without the column, 86
  // bytes fit a count of 2 and no other, and an empty list takes exactly 20.
  if (length != records + BP_BLOB_BLOCKLET_CHUNK_FIXED) return es_new(6, "BLOB blocklet list checksum failed.");
  sf_md5_buffer(bytes + 4, records, digest);
  if (memcmp(digest, bytes + 4 + records, sizeof digest) != 0) return es_new(6, "BLOB blocklet list checksum failed.");
  const uint8_t *cursor = bytes + 4;
  bp_blob_blocklet_read_records(l, n, &cursor);
  return nullptr;
}

// At width 16 an entry takes 40 bytes, so 1000 bytes give 25, or 10 under a limit of 10. Fewer
// than 40 bytes still give 1, and a limit of 0 means none.
uint64_t bp_blob_blocklet_capacity_for(uint64_t hash_width, uint64_t limit, uint64_t bytes) {
  uint64_t n = std::max<uint64_t>(1, bytes / entry_size(hash_width));
  return limit != 0 && n > limit ? limit : n;
}

// Starts empty, so the getters assert until list_get fills it. The width stays fixed because the
// buffer is sized by it.
bp_blob_blocklet_t *bp_blob_blocklet_create(uint64_t hash_width) {
  RS_ASSERT(hash_width >= 8, "Hash width too small.");
  bp_blob_blocklet_t *b = new bp_blob_blocklet_t();
  b->magic = BP_BLOB_BLOCKLET_MAGIC;
  b->hash_width = hash_width;
  b->empty = 1;
  b->entry = new uint8_t[entry_size(hash_width)]();
  return b;
}

bp_blob_blocklet_t *bp_blob_blocklet_create_for_list(const bp_blob_blocklet_list_t *l) {
  check_list(l);
  return bp_blob_blocklet_create(l->hash_width);
}

void bp_blob_blocklet_destroy(bp_blob_blocklet_t *b) {
  check_entry(b);
  b->magic = 0;
  delete[] b->entry;
  delete b;
}

bool bp_blob_blocklet_is_empty(const bp_blob_blocklet_t *b) {
  check_entry(b);
  return b->empty != 0;
}

// The old bytes stay in the buffer; only the mark changes.
void bp_blob_blocklet_set_empty(bp_blob_blocklet_t *b) {
  check_entry(b);
  b->empty = 1;
}

uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet_t *b) { return get<uint64_t>(full_entry(b), E_OFFSET); }
uint32_t bp_blob_blocklet_get_data_length(const bp_blob_blocklet_t *b) { return get<uint32_t>(full_entry(b), E_DATA); }
uint32_t bp_blob_blocklet_get_covered_length(const bp_blob_blocklet_t *b) {
  return get<uint32_t>(full_entry(b), E_COVERED);
}
uint32_t bp_blob_blocklet_get_flags(const bp_blob_blocklet_t *b) { return get<uint32_t>(full_entry(b), E_FLAGS); }
uint64_t bp_blob_blocklet_get_hash_prefix(const bp_blob_blocklet_t *b) {
  return get<uint64_t>(full_entry(b), E_PREFIX);
}

// One matching bit is enough: asking for METADATA | PATTERN is true for an entry with either, and
// bits of 0 give false.
bool bp_blob_blocklet_has_flag(const bp_blob_blocklet_t *b, uint32_t bits) {
  return (bp_blob_blocklet_get_flags(b) & bits) != 0;
}

uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet_t *b) { return cluster_of(full_entry(b)); }

// Mirror of cluster_of. A stored pattern may itself be 0, so use has_flag to tell that from an
// entry without one.
uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet_t *b) {
  const uint8_t *e = full_entry(b);
  return (get<uint32_t>(e, E_FLAGS) & BP_BLOB_BLOCKLET_PATTERN) != 0 ? get<uint32_t>(e, E_CLUSTER) : 0;
}

void bp_blob_blocklet_get_hash(const bp_blob_blocklet_t *b, uint8_t *buffer, uint64_t width) {
  const uint8_t *e = full_entry(b);
  RS_ASSERT(buffer != nullptr, "Hash pointer is NULL.");
  RS_ASSERT(width == b->hash_width, "Hash length mismatch.");
  hash_out(e, width, buffer);
}

// Offsets, lengths, other flags and the hash past its first 8 bytes are left out. Since the shared
// field is compared raw, the flag test is what keeps cluster 7 and pattern 7 apart.
bool bp_blob_blocklet_equal(const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b) {
  const uint8_t *ea = full_entry(a);
  const uint8_t *eb = full_entry(b);
  return ((get<uint32_t>(ea, E_FLAGS) ^ get<uint32_t>(eb, E_FLAGS)) & BP_BLOB_BLOCKLET_PATTERN) == 0 &&
         get<uint32_t>(ea, E_CLUSTER) == get<uint32_t>(eb, E_CLUSTER) &&
         get<uint64_t>(ea, E_PREFIX) == get<uint64_t>(eb, E_PREFIX);
}
