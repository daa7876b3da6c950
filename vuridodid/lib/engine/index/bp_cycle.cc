// Index cycles and buckets (see bp_cycle.h).
#include "vuridodid/lib/engine/index/bp_cycle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_index_pages.h"

namespace {

// Implements an index cycle image, a header followed by buckets of 42 entries, with the operations
// on single entries, on whole cycles and between memory and disk. An entry goes into its home
// bucket or, when that is full, the next one with room, so a search may stop at the first bucket
// that is not full; deletes repair the run behind them to keep this true. Within a bucket a lower
// slot counts as older, and sift, merge and the overwriting of full cycles build on that order.
// Images are in host byte order in memory: reads convert and repair them, writes convert them and
// then convert back.
const uint32_t kFull = BP_CYCLE_BUCKET_ENTRIES;
const uint32_t kCountOffset = 0;
// The count takes one byte at offset 0 and the entries start at 8, so 8 + 42 * 12 = 512 fills a
// bucket exactly.
const uint32_t kEntriesOffset = 8;
const uint32_t kHeaderBucketsOffset = 16;
const int32_t kNoMemory = 10009;
// Statistics ids of the cycle and bucket I/O counts.
const uint32_t kStatCycleReads = 29;
const uint32_t kStatCycleWrites = 30;
const uint32_t kStatBucketReads = 31;
const uint32_t kStatBucketWrites = 33;

uint8_t *bytes_of(bp_cycle_t *c) { return reinterpret_cast<uint8_t *>(c); }
const uint8_t *bytes_of(const bp_cycle_t *c) { return reinterpret_cast<const uint8_t *>(c); }
uint8_t *bytes_of(bp_cycle_bucket_t *b) { return reinterpret_cast<uint8_t *>(b); }
const uint8_t *bytes_of(const bp_cycle_bucket_t *b) { return reinterpret_cast<const uint8_t *>(b); }

// Copies bytes instead of casting the pointer, because entries are 12 bytes apart and a 64-bit
// prefix is often misaligned: slot 1 starts at byte 20 of its bucket.
template <class T> T load(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class T> void store(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }

const bp_cycle_t *checked(const bp_cycle_t *c) {
  RS_ASSERT(c != nullptr, "Cycle is NULL.");
  return c;
}

// An 8-byte prefix followed by a 4-byte cluster. k is not checked and must be below 42; slot 41
// covers bytes 500 to 511.
uint8_t *slot(bp_cycle_bucket_t *b, uint32_t k) { return bytes_of(b) + kEntriesOffset + 12 * k; }
const uint8_t *slot(const bp_cycle_bucket_t *b, uint32_t k) { return bytes_of(b) + kEntriesOffset + 12 * k; }

uint64_t prefix_at(const bp_cycle_bucket_t *b, uint32_t k) { return load<uint64_t>(slot(b, k)); }
uint32_t cluster_at(const bp_cycle_bucket_t *b, uint32_t k) { return load<uint32_t>(slot(b, k) + 8); }

void set_entry(bp_cycle_bucket_t *b, uint32_t k, uint64_t prefix, uint32_t cluster) {
  store(slot(b, k), prefix);
  store(slot(b, k) + 8, cluster);
}

// The count as used: a stored count above 42 is rewritten as 42.
uint32_t count_of(bp_cycle_bucket_t *b) {
  // Unlike the const overload, this one repairs the stored byte. The load functions below call it
  // for that effect alone.
  uint8_t n = bytes_of(b)[kCountOffset];
  if (n > kFull) bytes_of(b)[kCountOffset] = n = kFull;
  return n;
}
uint32_t count_of(const bp_cycle_bucket_t *b) { return std::min<uint32_t>(bytes_of(b)[kCountOffset], kFull); }

uint32_t buckets_of(const bp_cycle_t *c) { return load<uint32_t>(bytes_of(c) + kHeaderBucketsOffset); }

// Touches the first 20 bytes only; the rest of the header keeps what it held.
void write_header(bp_cycle_t *c, uint32_t number, uint32_t bits, uint64_t mask, uint32_t buckets) {
  uint8_t *p = bytes_of(c);
  store(p + 0, number);
  store(p + 4, bits);
  store(p + 8, mask);
  store(p + kHeaderBucketsOffset, buckets);
}

// Swaps between host and disk order; a no-op on little-endian hosts.
void swap_bucket(bp_cycle_bucket_t *b, bool to_disk) {
  // Swaps all 42 slots whatever the count says. The count itself is a single byte and has no byte
  // order.
  for (uint32_t k = 0; k < kFull; k++) {
    uint8_t *e = slot(b, k);
    if (to_disk) {
      en_store_le64(e, load<uint64_t>(e));
      en_store_le32(e + 8, load<uint32_t>(e + 8));
    } else {
      store(e, en_load_le64(e));
      store(e + 8, en_load_le32(e + 8));
    }
  }
}

void swap_image(bp_cycle_t *c, uint32_t buckets, bool to_disk) {
  // The bucket count at offset 16 is left out of the swap: it stays in host order, so
  // bp_cycle_write_range can still read it from an image in disk order, and a read overwrites it
  // through fix_header.
  if (!en_is_big_endian()) return;
  uint8_t *p = bytes_of(c);
  if (to_disk) {
    en_store_le32(p, load<uint32_t>(p));
    en_store_le32(p + 4, load<uint32_t>(p + 4));
    en_store_le64(p + 8, load<uint64_t>(p + 8));
  } else {
    store(p, en_load_le32(p));
    store(p + 4, en_load_le32(p + 4));
    store(p + 8, en_load_le64(p + 8));
  }
  for (uint32_t i = 0; i < buckets; i++) swap_bucket(bp_cycle_get_bucket(c, i), to_disk);
}

void swap_one_bucket(bp_cycle_bucket_t *b, bool to_disk) {
  if (en_is_big_endian()) swap_bucket(b, to_disk);
}

// The header as a read leaves it: the number given, at most 32 mask bits,
// the mask cut to them, the current bucket count.
void fix_header(bp_cycle_t *c, uint32_t number, uint32_t buckets) {
  uint8_t *p = bytes_of(c);
  uint32_t bits = std::min<uint32_t>(load<uint32_t>(p + 4), 32);
  write_header(c, number, bits, bp_cycle_mask_of(load<uint64_t>(p + 8), bits), buckets);
}

void add_grown(bp_statistics_t *s, log_t *log, int64_t grown) {
  // Callers run this before they look at the error, because a failed write may already have
  // changed the array's size.
  if (s != nullptr && grown != 0) bp_statistics_add(s, log, BP_STAT_DISK, grown);
}

void count_stat(bp_statistics_t *s, log_t *log, uint32_t id) {
  if (s != nullptr) bp_statistics_add(s, log, id, 1);
}

void check_buffer(const bp_cycle_buffer_t *b) {
  RS_ASSERT(b != nullptr, "Cycle buffer is NULL.");
  RS_ASSERT(b->magic1 == BP_CYCLE_BUFFER_MAGIC1, "Cycle buffer magic 1.");
  RS_ASSERT(b->magic2 == BP_CYCLE_BUFFER_MAGIC2, "Cycle buffer magic 2.");
  RS_ASSERT(b->storage != nullptr, "Cycle buffer has no buffer.");
}

void check_room(const bp_cycle_buffer_t *b, uint64_t count) {
  check_buffer(b);
  RS_ASSERT(count <= b->capacity, "Cycle buffer is not large enough.");
}

void truncated_warning(log_t *log, uint8_t short_read) {
  if (short_read) BP_LOG(log, LOG_LEVEL_WARNING, "Index file appears to have been truncated.");
}

// An entry lifted out of its bucket, with its slot number as position, so that entries of
// different buckets can be ordered by age.
struct sort_record {
  uint64_t position;
  uint64_t prefix;
  uint32_t cluster;
};

void by_position(std::vector<sort_record> *r) {
  // The sort must be stable: entries with the same slot number keep the order in which they were
  // collected, which makes the result repeatable.
  std::stable_sort(r->begin(), r->end(),
                   [](const sort_record &a, const sort_record &b) { return a.position < b.position; });
}

}  // namespace

// Geometry.
uint32_t bp_cycle_bucket_count(const bp_settings_t *settings) {
  uint32_t size = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_SIZE));
  // The first 512 bytes are the header and the rest is buckets: a size of 65536 gives 127.
  // bp_cycle_size_of goes the other way, 126 * 512 + 1024 = 65536.
  return (size - 512u) >> 9;
}
uint64_t bp_cycle_size_of(uint32_t buckets) { return (uint64_t{buckets} - 1) * 512 + 1024; }
uint64_t bp_cycle_size(const bp_settings_t *settings) { return bp_cycle_size_of(bp_cycle_bucket_count(settings)); }
uint64_t bp_cycle_capacity(const bp_settings_t *settings) { return uint64_t{kFull} * bp_cycle_bucket_count(settings); }
uint32_t bp_cycle_home_bucket_of(uint32_t buckets, uint64_t prefix) {
  // Uses the low 32 bits of the prefix only, while the cycle mask covers bits from the top.
  // buckets must not be zero.
  return static_cast<uint32_t>(prefix) % buckets;
}
uint32_t bp_cycle_next_bucket_of(uint32_t buckets, uint32_t i) { return (i + 1) % buckets; }
uint32_t bp_cycle_home_bucket(const bp_settings_t *settings, uint64_t prefix) {
  return bp_cycle_home_bucket_of(bp_cycle_bucket_count(settings), prefix);
}
uint32_t bp_cycle_next_bucket(const bp_settings_t *settings, uint32_t i) {
  return bp_cycle_next_bucket_of(bp_cycle_bucket_count(settings), i);
}
uint64_t bp_cycle_mask_of(uint64_t prefix, uint32_t bits) {
  // Keeps the top bits of the prefix: with bits = 4 only the highest hex digit survives. The case
  // of 64 or more is split off because shifting a 64-bit value that far is undefined.
  if (bits == 0) return 0;
  if (bits >= 64) return prefix;
  return prefix & ~(~uint64_t{0} >> bits);
}

// Header and buckets.
uint32_t bp_cycle_get_number(const bp_cycle_t *c) { return load<uint32_t>(bytes_of(checked(c))); }
void bp_cycle_set_number(bp_cycle_t *c, uint32_t n) { store(bytes_of(const_cast<bp_cycle_t *>(checked(c))), n); }
uint32_t bp_cycle_get_mask_bits(const bp_cycle_t *c) { return load<uint32_t>(bytes_of(checked(c)) + 4); }
void bp_cycle_set_mask_bits(bp_cycle_t *c, uint32_t bits) { store(bytes_of(const_cast<bp_cycle_t *>(checked(c))) + 4, bits); }
uint64_t bp_cycle_get_mask(const bp_cycle_t *c) { return load<uint64_t>(bytes_of(checked(c)) + 8); }
void bp_cycle_set_mask(bp_cycle_t *c, uint64_t mask) { store(bytes_of(const_cast<bp_cycle_t *>(checked(c))) + 8, mask); }
uint32_t bp_cycle_get_bucket_count(const bp_cycle_t *c) { return buckets_of(checked(c)); }
bp_cycle_bucket_t *bp_cycle_get_bucket(bp_cycle_t *c, uint32_t i) {
  // i is not checked against the bucket count; the caller has to keep it in range.
  return reinterpret_cast<bp_cycle_bucket_t *>(bytes_of(const_cast<bp_cycle_t *>(checked(c))) + BP_CYCLE_HEADER_SIZE +
                                               uint64_t{BP_CYCLE_BUCKET_SIZE} * i);
}
const bp_cycle_bucket_t *bp_cycle_get_bucket_const(const bp_cycle_t *c, uint32_t i) {
  return bp_cycle_get_bucket(const_cast<bp_cycle_t *>(c), i);
}
uint64_t bp_cycle_count_entries(const bp_cycle_t *c) {
  uint32_t buckets = buckets_of(checked(c));
  uint64_t n = 0;
  // A stored count above 42 is taken as 42 here but not repaired, since the image is const.
  for (uint32_t i = 0; i < buckets; i++) n += count_of(bp_cycle_get_bucket_const(c, i));
  return n;
}
bool bp_cycle_is_blank(const bp_cycle_t *c) {
  static_assert(BP_CYCLE_HEADER_SIZE <= BP_CYCLE_BUCKET_SIZE, "the header's rest is compared against one bucket");
  static const uint8_t kZero[BP_CYCLE_BUCKET_SIZE] = {};
  const uint8_t *p = bytes_of(checked(c));
  // The number, mask bits, mask and bucket count fill the first 20 bytes and are ignored, so an
  // otherwise empty cycle with a valid header still counts as blank.
  const uint32_t used = kHeaderBucketsOffset + 4;
  if (memcmp(p + used, kZero, BP_CYCLE_HEADER_SIZE - used) != 0) return false;
  uint32_t buckets = buckets_of(c);
  for (uint32_t i = 0; i < buckets; i++) {
    if (memcmp(bytes_of(bp_cycle_get_bucket_const(c, i)), kZero, BP_CYCLE_BUCKET_SIZE) != 0) return false;
  }
  return true;
}

bool bp_cycle_reads_back(const bp_cycle_t *c, const bp_settings_t *settings, uint32_t number) {
  // True when bp_cycle_prepare_loaded would change nothing: the number and bucket count match,
  // there are at most 32 mask bits, the mask has no bits beyond them, and no entry count exceeds
  // 42.
  uint32_t bits = bp_cycle_get_mask_bits(c);
  uint32_t buckets = buckets_of(c);
  if (bp_cycle_get_number(c) != number || buckets != bp_cycle_bucket_count(settings) || bits > 32 ||
      bp_cycle_mask_of(bp_cycle_get_mask(c), bits) != bp_cycle_get_mask(c))
    return false;
  for (uint32_t i = 0; i < buckets; i++) {
    if (bytes_of(bp_cycle_get_bucket_const(c, i))[kCountOffset] > kFull) return false;
  }
  return true;
}

uint32_t bp_cycle_bucket_entry_count(const bp_cycle_bucket_t *b) { return count_of(b); }
bool bp_cycle_bucket_is_full(const bp_cycle_bucket_t *b) { return count_of(b) > kFull - 1; }
bp_cycle_entry_t bp_cycle_bucket_entry(const bp_cycle_bucket_t *b, uint32_t k) {
  bp_cycle_entry_t e;
  e.prefix = prefix_at(b, k);
  e.cluster = cluster_at(b, k);
  return e;
}

void bp_cycle_bucket_clear_entry(bp_cycle_bucket_t *b, uint32_t k) {
  // Zeroes the slot but leaves the count alone, so the bucket may then hold an entry with cluster
  // 0 inside its count. A k of 42 or more is ignored.
  if (k < kFull) set_entry(b, k, 0, 0);
}

uint32_t bp_cycle_bucket_find_prefix(const bp_cycle_bucket_t *b, uint64_t prefix, uint32_t from) {
  // Returns the bucket's entry count when nothing matches, so callers compare the result with that
  // count. To find further matches, call again with the last result plus one.
  uint32_t n = count_of(b);
  for (uint32_t k = from; k < n; k++) {
    if (prefix_at(b, k) == prefix) return k;
  }
  return n;
}

// Life of an image.
bp_cycle_t *bp_cycle_create(const bp_settings_t *settings, uint32_t number, uint32_t bits, uint64_t mask) {
  // The image belongs to the caller, who releases it with bp_cycle_free.
  auto *c = static_cast<bp_cycle_t *>(bp_index_pages_alloc(bp_cycle_size(settings)));
  bp_cycle_reset(c, settings, number, bits, mask);
  return c;
}

void bp_cycle_reset(bp_cycle_t *c, const bp_settings_t *settings, uint32_t number, uint32_t bits, uint64_t mask) {
  RS_ASSERT(c != nullptr, "Cycle is NULL!");
  // Clears the size given by the settings, not the one in the old header, so c must have been
  // allocated for these settings.
  memset(c, 0, bp_cycle_size(settings));
  write_header(c, number, bits, mask, bp_cycle_bucket_count(settings));
}

void bp_cycle_free(bp_cycle_t *c) { bp_index_pages_free(c); }

void bp_cycle_copy(bp_cycle_t *destination, const bp_cycle_t *source) {
  // Copies as many bytes as the source's header implies; the destination must have room for them.
  memcpy(destination, source, bp_cycle_size_of(bp_cycle_get_bucket_count(source)));
}

// Entries.
void bp_cycle_bucket_append(bp_cycle_bucket_t *b, log_t *, uint32_t cluster, uint64_t prefix) {
  uint32_t n = count_of(b);
  RS_ASSERT(n < kFull, "Entry count too high.");
  set_entry(b, n, prefix, cluster);
  bytes_of(b)[kCountOffset] = static_cast<uint8_t>(n + 1);
}

bool bp_cycle_bucket_remove(bp_cycle_bucket_t *b, log_t *log, uint32_t cluster, uint64_t prefix, bool warn) {
  uint32_t n = count_of(b);
  for (uint32_t k = 0; k < n; k++) {
    if (cluster_at(b, k) != cluster || prefix_at(b, k) != prefix) continue;
    // Closes the gap so that the remaining entries keep their order. Removing slot 40 moves one
    // entry, slot 41, down by one.
    if (k < kFull - 1) memmove(slot(b, k), slot(b, k + 1), 12 * uint64_t{kFull - 1 - k});
    // The move leaves a second copy of the last slot. It must be zeroed, because bp_cycle_rehash
    // takes any slot with a cluster, even past the count.
    set_entry(b, kFull - 1, 0, 0);
    bytes_of(b)[kCountOffset] = static_cast<uint8_t>(n - 1);
    return true;
  }
  if (warn) BP_LOG(log, LOG_LEVEL_DEBUG, "Error deleting cycle entry, entry is missing.");
  return false;
}

void bp_cycle_bucket_move_to_back(bp_cycle_bucket_t *b, uint32_t j) {
  uint32_t n = bytes_of(b)[kCountOffset];
  RS_ASSERT(n <= kFull, "Entry count too high.");
  // Covers an empty bucket, a j that is already last and a j past the entries: nothing moves.
  if (j + 1 >= n) return;
  uint8_t saved[12];
  memcpy(saved, slot(b, j), 12);
  // With n = 5 and j = 1, slots 2 to 4 move to 1 to 3 and the saved entry goes into slot 4. This
  // makes it the bucket's youngest, so a sift by position reaches it last.
  memmove(slot(b, j), slot(b, j + 1), 12 * uint64_t{n - 1 - j});
  memcpy(slot(b, n - 1), saved, 12);
}

void bp_cycle_insert(bp_cycle_t *c, log_t *log, uint32_t cluster, uint64_t prefix) {
  RS_ASSERT(cluster != 0, "Cluster none.");
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  uint32_t home = bp_cycle_home_bucket_of(buckets, prefix);
  uint32_t i = home;
  for (uint32_t visited = 0; visited < buckets; visited++) {
    bp_cycle_bucket_t *b = bp_cycle_get_bucket(c, i);
    if (!bp_cycle_bucket_is_full(b)) {
      bp_cycle_bucket_append(b, log, cluster, prefix);
      return;
    }
    i = bp_cycle_next_bucket_of(buckets, i);
  }
  // Reached only when all buckets are full. The entry then replaces slot 0 of its home bucket, so
  // the call always stores the entry but can lose an old one.
  bp_cycle_bucket_place(bp_cycle_get_bucket(c, home), log, cluster, prefix);
}

void bp_cycle_bucket_place(bp_cycle_bucket_t *b, log_t *log, uint32_t cluster, uint64_t prefix) {
  if (!bp_cycle_bucket_is_full(b)) {
    bp_cycle_bucket_append(b, log, cluster, prefix);
    return;
  }
  // Slot 0 counts as the oldest entry. The count stays 42, and the new entry takes over the oldest
  // position.
  set_entry(b, 0, prefix, cluster);
  BP_LOG(log, LOG_LEVEL_DEBUG, "Adding entry to full index bucket. Clobbering old entry.");
}

void bp_cycle_insert_entries(bp_cycle_t *c, log_t *log, const bp_cycle_entry_t *entries, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    bp_cycle_entry_t e = entries[i];
    bp_cycle_insert(c, log, e.cluster, e.prefix);
  }
}

// Returns the number of the bucket holding the pair, not its slot. The signed 64-bit result leaves
// room for -1 beside all 32-bit bucket numbers.
int64_t bp_cycle_find(const bp_cycle_t *c, uint32_t cluster, uint64_t prefix) {
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  uint32_t i = bp_cycle_home_bucket_of(buckets, prefix);
  for (uint32_t visited = 0; visited < buckets; visited++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    uint32_t n = count_of(b);
    for (uint32_t k = 0; k < n; k++) {
      if (cluster_at(b, k) == cluster && prefix_at(b, k) == prefix) return i;
    }
    // An insert would have used the free slot here, so the entry cannot lie further on. This holds
    // only while deletes keep the runs closed.
    if (n < kFull) return -1;
    i = bp_cycle_next_bucket_of(buckets, i);
  }
  return -1;
}

uint64_t bp_cycle_lookup(const bp_cycle_t *c, uint64_t prefix, uint32_t *out, uint64_t capacity) {
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  uint32_t i = bp_cycle_home_bucket_of(buckets, prefix);
  uint64_t found = 0;
  for (uint32_t visited = 0; visited < buckets; visited++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    uint32_t n = count_of(b);
    for (uint32_t k = 0; k < n; k++) {
      if (prefix_at(b, k) != prefix) continue;
      // Matches past the capacity are counted but not stored, so a result above capacity tells the
      // caller that out was too small. With capacity 0, out is never touched.
      if (found < capacity) out[found] = cluster_at(b, k);
      found++;
    }
    if (n < kFull) break;
    i = bp_cycle_next_bucket_of(buckets, i);
  }
  return found;
}

bool bp_cycle_delete(bp_cycle_t *c, log_t *log, uint32_t cluster, uint64_t prefix, bool warn) {
  RS_ASSERT(cluster != 0, "Cluster none.");
  int64_t d = bp_cycle_find(c, cluster, prefix);
  if (d < 0) {
    if (warn) BP_LOG(log, LOG_LEVEL_DEBUG, "Error deleting cycle entry, entry is missing.");
    return false;
  }
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  auto hole = static_cast<uint32_t>(d);
  bp_cycle_bucket_t *h = bp_cycle_get_bucket(c, hole);
  // Must be read before the removal. If the bucket already had room, no entry could have probed
  // past it and there is nothing to shift.
  bool was_full = bp_cycle_bucket_is_full(h);
  RS_ASSERT(bp_cycle_bucket_remove(h, log, cluster, prefix, warn), "Entry was there a moment ago!");
  if (!was_full) return true;
  // Backward shift: pull back the first entry of each following full run
  // whose probe path crosses the hole, so every entry stays reachable.
  uint32_t g = hole;
  for (uint32_t f = bp_cycle_next_bucket_of(buckets, hole); f != hole; f = bp_cycle_next_bucket_of(buckets, f)) {
    bp_cycle_bucket_t *b = bp_cycle_get_bucket(c, f);
    // Remembered before an entry leaves b, because only the earlier state tells whether the run
    // went on past f.
    bool full = bp_cycle_bucket_is_full(b);
    uint32_t n = count_of(b);
    uint32_t lo = bp_cycle_next_bucket_of(buckets, g);
    for (uint32_t k = 0; k < n; k++) {
      uint64_t p = prefix_at(b, k);
      // A home in lo..f means the entry's path starts after the gap, so it stays. With the gap in
      // bucket 3 and f = 5, homes 4 and 5 stay, while home 3 or 2 moves back.
      if (misc_in_cyclic_range(bp_cycle_home_bucket_of(buckets, p), lo, f)) continue;
      uint32_t cl = cluster_at(b, k);
      bp_cycle_bucket_append(h, log, cl, p);
      RS_ASSERT(bp_cycle_bucket_remove(b, log, cl, p, true), "Overflow entry disappeared!");
      // The gap moves to f, and later buckets are tested against this new position. g and h must
      // change together, as one is the number and the other the pointer of the same bucket.
      g = f;
      h = b;
      break;
    }
    if (!full) break;
  }
  return true;
}

uint64_t bp_cycle_delete_entries(bp_cycle_t *c, log_t *log, const bp_cycle_entry_t *entries, uint64_t count,
                                 bool warn) {
  uint64_t deleted = 0;
  for (uint64_t i = 0; i < count; i++) {
    bp_cycle_entry_t e = entries[i];
    if (bp_cycle_delete(c, log, e.cluster, e.prefix, warn)) deleted++;
  }
  return deleted;
}

bool bp_cycle_hash_is_excluded(uint8_t m, uint64_t prefix) {
  // Looks at prefix bits 32 to 39, which lie above the bits that select the home bucket. A mask of
  // 0 excludes nothing.
  return m != 0 && ((prefix >> 32) & m & 0xFF) != 0;
}

// Whole-cycle transformations.
uint64_t bp_cycle_sift(bp_cycle_t *c, log_t *log, const bp_settings_t *settings, const bp_cycle_random_t *random,
                       bool *real_entries) {
  int64_t method = bp_settings_get(settings, BP_SETTING_INDEX_SIFT_METHOD);
  int64_t strength = bp_settings_get(settings, BP_SETTING_INDEX_SIFT_STRENGTH);
  RS_ASSERT(strength >= 0, "Sift strength < 0.");
  RS_ASSERT(strength <= 100, "Sift strength > 100.");
  // A frequency of 64 gives mask 63, which excludes every prefix with any of bits 32 to 37 set. A
  // frequency of 1 gives 0 and switches the first dropping step off.
  auto mask = static_cast<uint8_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_INDEX_FREQUENCY) - 1);
  uint64_t before = bp_cycle_count_entries(c);
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  std::vector<sort_record> records;
  records.reserve(before);
  for (uint32_t i = 0; i < buckets; i++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    uint32_t n = count_of(b);
    // The slot number becomes the position, so after the sort the entries in slot 0 of all buckets
    // come first, then those in slot 1, and so on.
    for (uint32_t k = 0; k < n; k++) records.push_back({k, prefix_at(b, k), cluster_at(b, k)});
  }
  by_position(&records);
  // The number of entries to drop, rounded down but at least 1, so that a small cycle or a
  // strength of 0 still makes progress.
  uint64_t target = records.size() * static_cast<uint64_t>(strength) / 100;
  if (target == 0) target = 1;
  uint64_t dropped = 0;
  bool lru = method == 3 || method == 5 || method == 6;
  // Methods 3, 5 and 6 first give up entries whose prefix the mask excludes, oldest first and at
  // most target of them. Only what is still needed after that comes out of the others.
  if (lru && mask != 0) {
    std::vector<sort_record> kept;
    kept.reserve(records.size());
    for (const sort_record &r : records) {
      if (dropped < target && bp_cycle_hash_is_excluded(mask, r.prefix)) {
        dropped++;
      } else {
        kept.push_back(r);
      }
    }
    records.swap(kept);
  }
  uint64_t rest = 0;
  *real_entries = dropped < target;
  // With a target of 100 and 30 entries dropped above, 70 remain to be dropped below. real_entries
  // is then true; it is false only when the excluded entries alone met the target.
  if (dropped < target) rest = target - dropped;
  // The header values are read as arguments before the reset clears them. From here on, the
  // entries exist only in records.
  bp_cycle_reset(c, settings, bp_cycle_get_number(c), bp_cycle_get_mask_bits(c), bp_cycle_get_mask(c));
  switch (method) {
    case 1:
      // Drops every other entry, starting with the first: of five records, numbers 1 and 3 stay.
      for (size_t i = 1; i < records.size(); i += 2) bp_cycle_insert(c, log, records[i].cluster, records[i].prefix);
      break;
    case 2:
      for (const sort_record &r : records) {
        if (random->next(random->context) & 1) bp_cycle_insert(c, log, r.cluster, r.prefix);
      }
      break;
    case 5:
      // Method 5 drops the entries with the lowest cluster numbers instead of the lowest slots.
      // Those left are also re-inserted in cluster order.
      std::stable_sort(records.begin(), records.end(),
                       [](const sort_record &a, const sort_record &b) { return a.cluster < b.cluster; });
      // fall through
    case 3:
    case 6:
      // Skips the first rest records, bounded by their number. Re-inserting in sorted order keeps
      // older entries in lower slots.
      for (size_t i = static_cast<size_t>(std::min<uint64_t>(rest, records.size())); i < records.size(); i++) {
        bp_cycle_insert(c, log, records[i].cluster, records[i].prefix);
      }
      break;
    // Method 4 inserts nothing and so empties the cycle.
    case 4:
      break;
    default:
      RS_FAIL("Unknown sift method.");
  }
  // Counted from the rebuilt image, so the result is the real loss. An empty cycle gives 0, which
  // bp_cycle_merge uses to stop.
  return before - bp_cycle_count_entries(c);
}

void bp_cycle_merge(bp_cycle_t *a, bp_cycle_t *b, log_t *log, const bp_settings_t *settings,
                    const bp_cycle_random_t *random, uint64_t threshold, bool *real_entries) {
  RS_ASSERT(threshold < bp_cycle_capacity(settings), "Invalid split threshold!");
  *real_entries = false;
  // Sifts until both cycles together fit the threshold. With 3000 and 2000 entries, threshold 4000
  // and 10 percent by method 3, the totals are 5000, 4500, 4050 and then 3807; in the last round
  // removing 243 from a is enough, so b is left alone.
  uint64_t n = bp_cycle_count_entries(a) + bp_cycle_count_entries(b);
  while (n > threshold) {
    bool flag = false;
    uint64_t removed = bp_cycle_sift(a, log, settings, random, &flag);
    *real_entries = *real_entries || flag;
    // A pass that removes nothing ends the loop even if n is still above the threshold, since
    // otherwise it might never end.
    if (removed == 0) break;
    if (removed < n - threshold) {
      uint64_t removed_b = bp_cycle_sift(b, log, settings, random, &flag);
      *real_entries = *real_entries || flag;
      if (removed_b == 0) break;
    }
    n = bp_cycle_count_entries(a) + bp_cycle_count_entries(b);
  }
  uint32_t na = bp_cycle_get_bucket_count(a), nb = bp_cycle_get_bucket_count(b);
  std::vector<sort_record> records;
  auto take = [&records](const bp_cycle_bucket_t *bucket, uint32_t k) {
    if (k < count_of(bucket) && cluster_at(bucket, k) != 0) {
      records.push_back({k, prefix_at(bucket, k), cluster_at(bucket, k)});
    }
  };
  uint32_t common = std::min(na, nb);
  for (uint32_t i = 0; i < common; i++) {
    for (uint32_t k = 0; k < kFull; k++) {
      // Slots of a and b are taken alternately, a first, so after the stable sort neither cycle's
      // entries count as older than the other's as a group.
      take(bp_cycle_get_bucket_const(a, i), k);
      take(bp_cycle_get_bucket_const(b, i), k);
    }
  }
  const bp_cycle_t *longer = na > nb ? a : b;
  for (uint32_t i = common; i < std::max(na, nb); i++) {
    for (uint32_t k = 0; k < kFull; k++) take(bp_cycle_get_bucket_const(longer, i), k);
  }
  by_position(&records);
  // a can be cleared because both cycles' entries are now in records. It keeps its own number and
  // mask, and b is not emptied, so updating the mask and dealing with b remain with the caller.
  bp_cycle_reset(a, settings, bp_cycle_get_number(a), bp_cycle_get_mask_bits(a), bp_cycle_get_mask(a));
  for (const sort_record &r : records) bp_cycle_insert(a, log, r.cluster, r.prefix);
}

uint64_t bp_cycle_rehash(bp_cycle_t *c, log_t *log, const bp_settings_t *settings) {
  uint32_t stored = bp_cycle_get_bucket_count(c);
  // Builds the result in a second image, because the old slots are still being read. The copy back
  // takes the old bucket count's size, so c must have the bucket count the settings give.
  bp_cycle_t *fresh = bp_cycle_create(settings, bp_cycle_get_number(c), bp_cycle_get_mask_bits(c), bp_cycle_get_mask(c));
  uint64_t n = 0;
  // Every slot with a cluster, also past a count that went wrong.
  for (uint32_t i = 0; i < stored; i++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    for (uint32_t k = 0; k < kFull; k++) {
      if (cluster_at(b, k) == 0) continue;
      bp_cycle_insert(fresh, log, cluster_at(b, k), prefix_at(b, k));
      n++;
    }
  }
  memcpy(c, fresh, bp_cycle_size_of(stored));
  bp_cycle_free(fresh);
  return n;
}

double bp_cycle_mean_fullness(const bp_settings_t *settings) {
  // Three quarters of the mean of the two thresholds, as a fraction: 60 and 80 give 140 * 0.375 /
  // 100 = 0.525.
  double sum = static_cast<double>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD) +
                                   bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD));
  return sum * 0.375 / 100;
}

uint64_t bp_cycle_check(const bp_cycle_t *c, uint32_t tree_bits) {
  // Counts faults without changing the image, so 0 means consistent. An entry adds at most one: a
  // wrong cluster or prefix skips the probe path test, and that test stops at the first bucket
  // with room.
  uint64_t faults = 0;
  uint32_t bits = bp_cycle_get_mask_bits(c);
  uint64_t mask = bp_cycle_get_mask(c);
  if (bits > tree_bits || bits > 32) faults++;
  // Limited only after the excess was counted, so that the mask and prefix tests below use the
  // width a loaded cycle would have.
  bits = std::min<uint32_t>(bits, 32);
  if (bp_cycle_mask_of(mask, bits) != mask) faults++;
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  for (uint32_t i = 0; i < buckets; i++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    if (bytes_of(b)[kCountOffset] > kFull) faults++;
    uint32_t n = count_of(b);
    for (uint32_t k = 0; k < kFull; k++) {
      uint64_t p = prefix_at(b, k);
      uint32_t cl = cluster_at(b, k);
      if (k >= n) {
        // Slots past the count must be zero; leftovers there would return as entries in
        // bp_cycle_rehash.
        if (p != 0 || cl != 0) faults++;
        continue;
      }
      if (cl == 0 || bp_cycle_mask_of(p, bits) != mask) {
        faults++;
        continue;
      }
      // Off its probe path: some bucket from home up to this one is not full.
      for (uint32_t j = bp_cycle_home_bucket_of(buckets, p); j != i; j = bp_cycle_next_bucket_of(buckets, j)) {
        if (!bp_cycle_bucket_is_full(bp_cycle_get_bucket_const(c, j))) {
          faults++;
          break;
        }
      }
    }
  }
  return faults;
}

// Disk.
void bp_cycle_prepare_loaded(const bp_settings_t *settings, bp_cycle_t *image, uint32_t number) {
  uint32_t buckets = bp_cycle_bucket_count(settings);
  // The swap must come first, since fix_header reads the mask bits and mask in host order. The
  // bucket count is taken from the settings, not from the image.
  swap_image(image, buckets, false);
  fix_header(image, number, buckets);
  for (uint32_t i = 0; i < buckets; i++) count_of(bp_cycle_get_bucket(image, i));
}

error_stack_t *bp_cycle_read(disk_array_t *da, log_t *log, bp_statistics_t *s, const bp_settings_t *settings,
                             bp_cycle_t *image, uint32_t number) {
  RS_ASSERT(image != nullptr, "Cycle is NULL!");
  count_stat(s, log, kStatCycleReads);
  uint64_t size = bp_cycle_size(settings);
  memset(image, 0, size);
  // A cycle past the end of the array is returned as an empty one with a warning and no error; the
  // header still gets the requested number.
  if (number >= bp_disk_array_block_count(da)) {
    truncated_warning(log, 1);
    bp_cycle_prepare_loaded(settings, image, number);
    return nullptr;
  }
  uint8_t short_read = 1;
  uint64_t bytes = 0;
  error_stack_t *e = bp_disk_array_read_blocks(s, log, da, number, 1, &short_read, image, &bytes);
  if (e != nullptr) {
    es_add(e, "Error reading index cycle %u.", number);
    return e;
  }
  // Clears the part the read did not deliver, so a partly read cycle ends in empty buckets.
  if (bytes < size) memset(bytes_of(image) + bytes, 0, size - bytes);
  truncated_warning(log, short_read);
  bp_cycle_prepare_loaded(settings, image, number);
  return nullptr;
}

error_stack_t *bp_cycle_write(disk_array_t *da, log_t *log, bp_statistics_t *s, bp_cycle_t *image) {
  count_stat(s, log, kStatCycleWrites);
  uint32_t number = bp_cycle_get_number(image);
  uint32_t buckets = bp_cycle_get_bucket_count(image);
  // The image is in disk order only during the write. It is swapped back before the error is
  // looked at, so the caller can go on using it after a failure.
  swap_image(image, buckets, true);
  int64_t grown = 0;
  error_stack_t *e = bp_disk_array_write_blocks(s, log, da, number, 1, image, &grown);
  swap_image(image, buckets, false);
  add_grown(s, log, grown);
  if (e != nullptr) es_add(e, "Error writing index cycle %u.", number);
  return e;
}

error_stack_t *bp_cycle_read_bucket(disk_array_t *da, log_t *log, bp_statistics_t *s, const bp_cycle_budget_t *budget,
                                    bp_cycle_bucket_t *bucket, uint32_t number, uint32_t i) {
  count_stat(s, log, kStatBucketReads);
  // Charged before the read, so a bucket past the end of the file or a failed read counts against
  // the budget too.
  if (budget != nullptr) budget->count_bucket_read(budget->context);
  memset(bucket, 0, BP_CYCLE_BUCKET_SIZE);
  // A cycle past the end of a cut file reads as empty, as a short cycle
  // read does; the array refuses a read inside a block it lacks.
  if (number >= bp_disk_array_block_count(da)) {
    truncated_warning(log, 1);
    return nullptr;
  }
  uint8_t short_read = 1;
  error_stack_t *e = bp_disk_array_read_block(s, log, da, number, BP_CYCLE_HEADER_SIZE + BP_CYCLE_BUCKET_SIZE * i,
                                              &short_read, bucket, BP_CYCLE_BUCKET_SIZE);
  if (e != nullptr) {
    es_add(e, "Error reading bucket in index cycle %u.", number);
    return e;
  }
  truncated_warning(log, short_read);
  swap_one_bucket(bucket, false);
  // Called for its repair of the stored count, as a damaged one would otherwise stay above 42.
  count_of(bucket);
  return nullptr;
}

error_stack_t *bp_cycle_write_bucket(disk_array_t *da, log_t *log, bp_statistics_t *s, bp_cycle_bucket_t *bucket,
                                     uint32_t number, uint32_t i) {
  count_stat(s, log, kStatBucketWrites);
  uint64_t blocks = bp_disk_array_block_count(da);
  if (number >= blocks) {
    // The array writes inside blocks it has only: grow it to the cycle.
    uint64_t before = bp_disk_array_byte_size(da);
    // With 10 blocks and number 12, blocks 10 to 12 are zeroed, which creates empty cycles up to
    // and including the target.
    error_stack_t *e = bp_disk_array_zero_blocks(s, log, da, blocks, number + 1 - blocks, true);
    // This call does not report its growth, so it is measured from the size before and after, and
    // recorded even when the call failed.
    add_grown(s, log, static_cast<int64_t>(bp_disk_array_byte_size(da)) - static_cast<int64_t>(before));
    if (e != nullptr) {
      es_add(e, "Error writing bucket in index cycle %u.", number);
      return e;
    }
  }
  swap_one_bucket(bucket, true);
  error_stack_t *e = bp_disk_array_write_block(s, log, da, number, BP_CYCLE_HEADER_SIZE + BP_CYCLE_BUCKET_SIZE * i,
                                               bucket, BP_CYCLE_BUCKET_SIZE);
  swap_one_bucket(bucket, false);
  if (e != nullptr) es_add(e, "Error writing bucket in index cycle %u.", number);
  return e;
}

error_stack_t *bp_cycle_read_range(buffered_disk_array_t *bda, log_t *log, bp_statistics_t *s,
                                   const bp_settings_t *settings, bp_cycle_buffer_t *buffer, uint32_t first,
                                   uint32_t count) {
  check_room(buffer, count);
  // One read is counted for the whole range, not one per cycle.
  count_stat(s, log, kStatCycleReads);
  // Cycles that a short read does not reach stay zero and become empty cycles, with numbers first
  // + i, in the loop below.
  memset(buffer->storage, 0, buffer->cycle_size * count);
  uint8_t short_read = 1;
  error_stack_t *e = bp_buffered_disk_array_read(s, log, bda, 0, first, count, &short_read, buffer->storage);
  if (e != nullptr) {
    es_add(e, "Error reading %u index cycles starting at cycle %u.", count, first);
    return e;
  }
  truncated_warning(log, short_read);
  for (uint32_t i = 0; i < count; i++) bp_cycle_prepare_loaded(settings, bp_cycle_buffer_get(buffer, i), first + i);
  return nullptr;
}

error_stack_t *bp_cycle_write_range(buffered_disk_array_t *bda, log_t *log, bp_statistics_t *s,
                                    bp_cycle_buffer_t *buffer, uint32_t first, uint32_t count) {
  check_room(buffer, count);
  count_stat(s, log, kStatCycleWrites);
  // Cycle i goes to block first + i whatever number its header holds, so the caller must have the
  // buffer in order. All of them must be in disk order before the single write.
  for (uint32_t i = 0; i < count; i++) {
    bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
    swap_image(c, bp_cycle_get_bucket_count(c), true);
  }
  int64_t grown = 0;
  error_stack_t *e = bp_buffered_disk_array_write(s, log, bda, 0, first, count, buffer->storage, &grown);
  for (uint32_t i = 0; i < count; i++) {
    bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
    swap_image(c, bp_cycle_get_bucket_count(c), false);
  }
  add_grown(s, log, grown);
  if (e != nullptr) es_add(e, "Error writing %u index cycles starting at cycle %u.", count, first);
  return e;
}

error_stack_t *bp_cycle_write_buffer_sorted(disk_array_t *da, log_t *log, bp_statistics_t *s,
                                            bp_cycle_buffer_t *buffer, uint32_t count) {
  check_room(buffer, count);
  bool any = false;
  uint32_t last = 0;
  // Each round looks for the smallest number above the last one written, which gives ascending
  // disk order without moving cycles or extra memory, at the price of count * count steps.
  for (uint32_t round = 0; round < count; round++) {
    bp_cycle_t *pick = nullptr;
    for (uint32_t i = 0; i < count; i++) {
      bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
      uint32_t n = bp_cycle_get_number(c);
      // any lets number 0 through in the first round, when last is also 0. Of cycles with the same
      // number only the first is written: 7, 3, 7, 0 are written as 0, 3, 7 and the fourth round
      // finds nothing.
      if (any && n <= last) continue;
      if (pick == nullptr || n < bp_cycle_get_number(pick)) pick = c;
    }
    if (pick == nullptr) break;
    error_stack_t *e = bp_cycle_write(da, log, s, pick);
    // Stops at the first failure; cycles with lower numbers are already on disk by then.
    if (e != nullptr) return e;
    last = bp_cycle_get_number(pick);
    any = true;
  }
  return nullptr;
}

// Cycle buffers.
error_stack_t *bp_cycle_buffer_create(const char *label, log_t *, const bp_settings_t *settings, uint64_t count,
                                      bp_cycle_buffer_t **out) {
  *out = nullptr;
  uint64_t size = bp_cycle_size(settings);
  // Tests the product before it is formed, since a wrapped size would give a small allocation
  // behind a large capacity.
  if (count != 0 && size > UINT64_MAX / count) return es_new(kNoMemory, "Out of memory (%s).", label);
  auto *storage = static_cast<uint8_t *>(mem_aligned_alloc_large_try(size * count, 512));
  if (storage == nullptr) return es_new(kNoMemory, "Out of memory (%s).", label);
  memset(storage, 0, size * count);
  auto *b = new bp_cycle_buffer_t;
  b->magic1 = BP_CYCLE_BUFFER_MAGIC1;
  b->cycle_size = size;
  b->capacity = count;
  b->storage = storage;
  b->magic2 = BP_CYCLE_BUFFER_MAGIC2;
  *out = b;
  return nullptr;
}

bp_cycle_t *bp_cycle_buffer_get(bp_cycle_buffer_t *b, uint64_t i) {
  check_buffer(b);
  RS_ASSERT(i < b->capacity, "Request for cycle at index %lu, but buffer only has room for %lu.",
            static_cast<unsigned long>(i), static_cast<unsigned long>(b->capacity));
  // The pointer leads into the shared storage: it must not be freed on its own and is void once
  // the buffer is destroyed.
  return reinterpret_cast<bp_cycle_t *>(b->storage + i * b->cycle_size);
}

void bp_cycle_buffer_destroy(bp_cycle_buffer_t *b) {
  // Null is not accepted here, as the check asserts on it. The markers are overwritten before the
  // delete so that a stale pointer no longer matches them.
  check_buffer(b);
  mem_aligned_free(b->storage);
  b->storage = nullptr;
  b->magic1 = BP_CYCLE_BUFFER_FREED1;
  b->magic2 = BP_CYCLE_BUFFER_FREED2;
  delete b;
}
