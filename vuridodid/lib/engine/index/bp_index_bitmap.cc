// Run-compressed index bitmaps (see bp_index_bitmap.h).
#include "vuridodid/lib/engine/index/bp_index_bitmap.h"

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"

namespace {

// Builds, queries and refills the Bloom filter that lets a cycle rule out a prefix without looking
// at its entries. Create sizes the storage and stamps the magics, which nearly every later call
// checks first. Setting and testing share one routine that derives the bit positions, so both
// visit the same bits, in the plain array or in the chosen run. Rebuild empties the filter,
// refills it from a cycle and only then compresses the runs. Finalise ends the life of the object.
const uint32_t kFreed1 = 0x1DB6BC05u;
const uint32_t kFreed2 = 0x2DC37CE5u;

uint32_t mix(uint32_t x) {
  x = ~x + (x << 15);
  x ^= x >> 11;
  x *= 9;
  x ^= x >> 5;
  x += x << 10;
  x ^= x >> 16;
  return x;
}

void check(const bp_index_bitmap_t *b) {
  RS_ASSERT(b != nullptr && b->magic1 == BP_INDEX_BITMAP_MAGIC1 && b->magic2 == BP_INDEX_BITMAP_MAGIC2,
            "Bitmap magic.");
}

// Calls f(position) for each of the prefix's k positions in its run; f
// returns false to stop.
template <class F> void positions(const bp_index_bitmap_t *b, uint64_t prefix, F f) {
  // The start and the step both come from the same masked bits, and the sum wraps at 32 bits. With
  // 800 bits per run, a start of 1000 and a step of 300, the positions are 200, 500 and 0.
  uint32_t low = bp_index_mask_bucket_value(prefix);
  uint32_t h = bp_index_mask_run_bit(low);
  uint32_t d = mix(h);
  for (uint32_t i = 0; i < b->set_bits; i++) {
    if (!f(h % b->bits_per_run)) return;
    h += d;
  }
}

uint32_t run_of(const bp_index_bitmap_t *b, uint64_t prefix) {
  RS_ASSERT(b->compression != 0, "Only compressed bitmaps have runs.");
  return bp_index_mask_run(bp_index_mask_bucket_value(prefix)) % b->run_count;
}

// Bit 0 is the top bit of byte 0: position 10 is mask 0x20 of byte 1. The setter below must keep
// this order.
bool plain_test(const bp_index_bitmap_t *b, uint32_t x) { return (b->plain[x / 8] >> (7 - x % 8)) & 1; }

void clear_all(bp_index_bitmap_t *b) {
  if (b->compression == 0) {
    std::fill(b->plain.begin(), b->plain.end(), 0);
    return;
  }
  for (bitmap_t &r : b->runs) {
    bitmap_finalise(&r);
    bitmap_initialise(&r, b->bits_per_run);
  }
}

}  // namespace

uint64_t bp_index_bitmap_bytes(const bp_settings_t *settings, uint64_t threshold) {
  auto size = static_cast<double>(bp_settings_get(settings, BP_SETTING_BITMAP_SIZE));
  auto lo = static_cast<double>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD));
  auto hi = static_cast<double>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD));
  // Equal thresholds would divide by zero further down.
  if (hi - lo < 1) return static_cast<uint64_t>(size);
  // With thresholds 50 and 80 and a size of 1300, o is 1000 and the upper end 1600. A cycle at 65
  // per cent then gets 1300 bytes.
  double o = 2 / (1 + hi / lo) * size;
  uint64_t per_cent = bp_cycle_capacity(settings) / 100;
  // The division drops fractions, so thresholds within the same whole per cent get the same size.
  auto p = static_cast<double>(per_cent == 0 ? 0 : threshold / per_cent);
  double bytes = (p - lo) / (hi - lo) * (hi / lo * o - o) + o;
  return bytes <= 0 ? 0 : static_cast<uint64_t>(bytes);
}

void bp_index_bitmap_create(bp_index_bitmap_t *b, const bp_settings_t *settings, uint64_t threshold) {
  auto runs = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_BITMAP_RUNS_PER_CYCLE));
  auto compression = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BITMAP_COMPRESSION_FUNCTION));
  RS_ASSERT(runs >= 1, "Bad run count.");
  // The remainder is dropped: 1300 bytes over 16 runs give 81 bytes, or 648 bits, each.
  uint64_t per_run = bp_index_bitmap_bytes(settings, threshold) / runs;
  b->magic1 = BP_INDEX_BITMAP_MAGIC1;
  b->bits_per_run = static_cast<uint32_t>(8 * per_run);
  // Positions are taken modulo this, so a threshold too small to give each run a byte stops here.
  RS_ASSERT(b->bits_per_run != 0, "Bits per run is zero.");
  b->compression = compression;
  b->set_bits = static_cast<uint16_t>(bp_settings_get(settings, BP_SETTING_BITMAP_SET_BIT_COUNT));
  b->run_count = static_cast<uint16_t>(runs);
  if (compression == 0) {
    RS_ASSERT(runs == 1, "Bad run count.");
    b->plain.assign(per_run, 0);
  } else {
    // Four bits pick the run, so a seventeenth could never be chosen.
    RS_ASSERT(runs <= 16, "BP_INDEX_MASK_RUN_BITS too small for run count.");
    b->runs.resize(runs);
    for (bitmap_t &r : b->runs) bitmap_initialise(&r, b->bits_per_run);
  }
  b->magic2 = BP_INDEX_BITMAP_MAGIC2;
}

void bp_index_bitmap_set(bp_index_bitmap_t *b, uint64_t prefix) { bp_index_bitmap_test_and_set(b, prefix); }

bool bp_index_bitmap_test(const bp_index_bitmap_t *b, uint64_t prefix) {
  check(b);
  bool all = true;
  if (b->compression == 0) {
    // The lambda assigns and returns the same value, so the walk ends at the first clear bit.
    positions(b, prefix, [&](uint32_t x) { return all = plain_test(b, x); });
  } else {
    const bitmap_t *r = &b->runs[run_of(b, prefix)];
    positions(b, prefix, [&](uint32_t x) { return all = bitmap_test(r, x); });
  }
  return all;
}

// True only if all the prefix's bits were set beforehand. Unlike the test, it never stops early,
// because every bit has to be set.
bool bp_index_bitmap_test_and_set(bp_index_bitmap_t *b, uint64_t prefix) {
  check(b);
  bool all = true;
  if (b->compression == 0) {
    positions(b, prefix, [&](uint32_t x) {
      all = all && plain_test(b, x);
      b->plain[x / 8] = static_cast<uint8_t>(b->plain[x / 8] | (0x80u >> (x % 8)));
      return true;
    });
  } else {
    bitmap_t *r = &b->runs[run_of(b, prefix)];
    positions(b, prefix, [&](uint32_t x) {
      // The set stands before the && so that it still runs once all is false.
      all = bitmap_set(r, x) == 1 && all;
      return true;
    });
  }
  return all;
}

void bp_index_bitmap_rebuild(bp_index_bitmap_t *b, log_t *log, const bp_cycle_t *cycle) {
  check(b);
  clear_all(b);
  uint32_t buckets = bp_cycle_get_bucket_count(cycle);
  for (uint32_t i = 0; i < buckets; i++) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(cycle, i);
    uint32_t n = bp_cycle_bucket_entry_count(bucket);
    for (uint32_t k = 0; k < n; k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, k);
      // Entries with cluster 0 are left out of the filter.
      if (e.cluster != 0) bp_index_bitmap_set(b, e.prefix);
    }
  }
  if (b->compression == 0) return;
  for (bitmap_t &r : b->runs) {
    // A failure is only logged, and the remaining runs are still tried.
    if (!bitmap_compress(&r, b->compression)) {
      BP_LOG(log, LOG_LEVEL_WARNING, "Couldn't compress bitmap run. Perhaps the index is too dense?");
    }
  }
}

uint64_t bp_index_bitmap_memory(const bp_index_bitmap_t *b) {
  check(b);
  uint64_t n = sizeof *b;
  if (b->compression == 0) return n + b->bits_per_run / 8;
  for (const bitmap_t &r : b->runs) n += bitmap_memory_size(&r);
  return n;
}

void bp_index_bitmap_finalise(bp_index_bitmap_t *b) {
  check(b);
  for (bitmap_t &r : b->runs) bitmap_finalise(&r);
  b->runs.clear();
  b->plain.clear();
  // Clearing alone would keep the array's capacity allocated.
  b->plain.shrink_to_fit();
  // With these values a later use, or a second finalise, fails the magic check.
  b->magic1 = kFreed1;
  b->magic2 = kFreed2;
}

bitmap_t *bp_index_bitmap_run(bp_index_bitmap_t *b, uint32_t i) {
  check(b);
  RS_ASSERT(b->compression != 0, "Bitmap is not compressed.");
  RS_ASSERT(i < b->run_count, "Run number too high.");
  return &b->runs[i];
}
