// Vuridodid settings validation (see bp_settings_verify.h).
#include "vuridodid/lib/base/bp_settings_verify.h"

#include <cinttypes>
#include <cstdint>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"

namespace {

const int64_t kMax = INT64_MAX;
const int64_t kU32 = INT64_C(4294967295);

#define FAIL(...) return es_new(ES_CODE_SETTING_RANGE, __VA_ARGS__)
#define REQUIRE(cond, ...) \
  do { if (!(cond)) FAIL(__VA_ARGS__); } while (0)
// A rule whose failure carries two messages.
#define REQUIRE2(cond, first, ...)                                  \
  do {                                                              \
    if (!(cond)) {                                                  \
      error_stack_t *e_ = es_new(ES_CODE_SETTING_RANGE, "%s", first); \
      es_add(e_, __VA_ARGS__);                                      \
      return e_;                                                    \
    }                                                               \
  } while (0)

// Size texts with the largest exact binary suffix.
struct size_text {
  char text[MISC_FORMAT_SIZE];
  explicit size_text(int64_t value) { misc_format_ssize_exact(value, text); }
  operator const char *() const { return text; }
};
struct usize_text {
  char text[MISC_FORMAT_SIZE];
  explicit usize_text(uint64_t value) { misc_format_size_exact(value, text); }
  operator const char *() const { return text; }
};

bool between(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

int64_t larger(int64_t a, int64_t b) { return a > b ? a : b; }

// Values come from files and peers: arithmetic on them saturates instead of
// overflowing.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

bool partitioner_available(int64_t id) {
  return id >= 0 && id <= UINT32_MAX && blocklet_parser_lookup(static_cast<uint32_t>(id)) != nullptr;
}

// A multiple of a positive unit; a unit of 0 or less divides nothing.
bool multiple_of(int64_t v, int64_t unit) { return unit > 0 && v % unit == 0; }

error_stack_t *low_critical_thresholds(const bp_settings_t *s) {
  int64_t round_up = bp_settings_get(s, 135), low = bp_settings_get(s, 131),
          critical = bp_settings_get(s, 132);
  error_stack_t *e = nullptr;
  if (!between(round_up, 512, 2048))
    e = es_new(ES_CODE_SETTING_RANGE, "Cluster header log round up size must be between %" PRId64 " and %" PRId64 ".", INT64_C(512), INT64_C(2048));
  else if (!between(low, 1048576, INT64_C(107374182400)))
    e = es_new(ES_CODE_SETTING_RANGE, "Cluster header low space threshold must be between %" PRId64 " and %" PRId64 ".",
               INT64_C(1048576), INT64_C(107374182400));
  else if (!between(critical, 1048576, INT64_C(107374182400)))
    e = es_new(ES_CODE_SETTING_RANGE, "Cluster header critical space threshold must be between %" PRId64 " and %" PRId64 ".",
               INT64_C(1048576), INT64_C(107374182400));
  else if (critical >= low)
    e = es_new(ES_CODE_SETTING_RANGE,
               "Cluster header critical space threshold must be lower than the cluster header low space "
               "threshold.");
  if (e != nullptr)
    es_add(e, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
              "settings is invalid.");
  return e;
}

error_stack_t *runs_per_file(const bp_settings_t *s, uint32_t id) {
  int64_t blocks = bp_settings_get(s, 104), cycles = bp_settings_get(s, 103);
  bool ok = (blocks == 1 || bp_settings_get(s, 81) != 1) && (cycles == 1 || bp_settings_get(s, 83) != 1);
  REQUIRE(ok,
          "The cluster header file blocks per run and index file cycles per run settings may only "
          "be larger than one if the corresponding file count is also larger than one.");
  REQUIRE(bp_settings_get(s, id) >= 1,
          "The cluster header file blocks per run and index file cycles per run settings  must be "
          "at least %" PRId64 " and no more than %" PRId64 ".",
          INT64_C(1), (int64_t)kMax);
  return nullptr;
}

// The rule of one id; null when it passes. Codes are set by the caller.
error_stack_t *rule(const bp_settings_t *s, uint32_t id) {
  const int64_t v = bp_settings_get(s, id);
  auto get = [s](uint32_t other) { return bp_settings_get(s, other); };
  switch (id) {
    case 1:
      REQUIRE2(partitioner_available(v), "Internal reference #C46A19EC.", "Unknown blocklet parser.");
      return nullptr;
    case 2: case 3: case 4: return bp_settings_verify_blocklet_lengths(s, id);
    case 5:
      REQUIRE(v >= 0 && v <= UINT32_MAX && compress_algorithm_description(static_cast<uint32_t>(v)) != nullptr,
              "Unknown compression function.");
      return nullptr;
    case 6:
      REQUIRE(bp_settings_hash_signature(v) != BP_SETTINGS_UNKNOWN_SIGNATURE, "Unknown hash function.");
      return nullptr;
    case 7: REQUIRE(between(v, 0, 2), "Unknown BLOB tag algorithm."); return nullptr;
    case 8: REQUIRE(between(v, 0, 1), "Unknown reference counting mode."); return nullptr;
    case 10:
      REQUIRE(between(v, 1, 16), "Bitmap runs per cycle must be between 1 and %" PRId64 ".", INT64_C(16));
      REQUIRE(v == 1 || get(12) != 0,
              "Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
      return nullptr;
    case 11: REQUIRE(between(v, 1, 10), "Bitmap set bit count must be between 1 and %" PRId64 ".", INT64_C(10)); return nullptr;
    case 12: REQUIRE(v != 11, "Unknown bitmap compression function."); return nullptr;
    case 13: REQUIRE(between(v, 0, 4), "Unknown index cache mode."); return nullptr;
    case 15:
      REQUIRE(between(v, 5, 95),
              "The minimum index cycle split threshold must be betweeen %" PRId64 " and %" PRId64 ".", INT64_C(5), INT64_C(95));
      return nullptr;
    case 16:
      REQUIRE(v >= get(15),
              "The maximum index cycle split threshold must be greater or equal to the\nminimum split "
              "threshold.");
      REQUIRE(between(v, 5, 95),
              "The maximum index cycle split threshold must be betweeen %" PRId64 " and %" PRId64 ".", INT64_C(5), INT64_C(95));
      return nullptr;
    case 19:
      REQUIRE(v >= 1024, "The index cycle write cache must be at least %s.", (const char *)size_text(1024));
      REQUIRE(v <= 524288, "The index cycle write cache must be less than or equal to %s.",
              (const char *)size_text(524288));
      return nullptr;
    case 20: {
      int64_t cycle = get(BP_SETTING_INDEX_CYCLE_SIZE);
      REQUIRE(between(cycle, 524288, 536870912),
              "The index cycle size must be at least %s and no more than %s.",
              (const char *)size_text(524288), (const char *)size_text(536870912));
      if (v == 0) return nullptr;
      REQUIRE(v >= 524288, "The maximum index size must be at least %s.", (const char *)size_text(524288));
      REQUIRE(get(BP_SETTING_DUPLICATE_THRESHOLD) == 0,
              "You cannot use both a maximum index size and enable blocklet duplication.");
      REQUIRE(multiple_of(v, cycle), "The maximum index size must be a multiple of %s.",
              (const char *)size_text(cycle));
      return nullptr;
    }
    case 21: REQUIRE(between(v, 1, 6), "Unknown index sift method."); return nullptr;
    case 22:
      REQUIRE(between(v, 1, 100), "The index sift strength must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(100));
      return nullptr;
    case 23:
      REQUIRE(v >= sat_mul(2, get(4)),
              "Average cluster body size must be at least twice the maximum blocklet length.");
      REQUIRE(v <= 104857600, "Cluster body size must be less than or equal to %s.",
              (const char *)size_text(104857600));
      return nullptr;
    case 24:
      REQUIRE(between(v, 50, 100), "Cluster fat blocklet percent must be between %" PRId64 " and %" PRId64 ".", INT64_C(50), INT64_C(100));
      return nullptr;
    case 25:
      REQUIRE(v >= 1048576, "The cluster header cache size must be at least %s.",
              (const char *)size_text(1048576));
      return nullptr;
    case 26:
      REQUIRE(v >= sat_mul(2, get(23)), "The cluster body cache size must be at least %s.",
              (const char *)size_text(sat_mul(2, get(23))));
      return nullptr;
    case 27:
      REQUIRE(v >= sat_mul(2, get(23)), "The cluster queue size must be at least %s.",
              (const char *)size_text(sat_mul(2, get(23))));
      return nullptr;
    case 28:
      REQUIRE(between(v, 1, 128), "The number of cluster queue write threads must be between 1 and %" PRId64 ".", INT64_C(128));
      return nullptr;
    case 30:
      REQUIRE(between(v, 1, 65536), "Cluster tree furcation must be between 1 and %" PRId64 ".", INT64_C(65536));
      return nullptr;
    case 31: {
      REQUIRE(between(v, 1, 10), "Cluster tree depth must be between 1 and %" PRId64 ".", INT64_C(10));
      int64_t furcation = get(30), size = 1;
      bool overflowed = false;
      for (int64_t i = 0; i < v && !overflowed; ++i) overflowed = __builtin_mul_overflow(size, furcation, &size);
      REQUIRE(overflowed || size >= get(BP_SETTING_MAX_CLUSTER_COUNT),
              "The cluster tree depth and furcation do not create a large enough tree (%" PRId64 ") to\nhold "
              "the maximum number of clusters (%" PRId64 ").",
              (int64_t)size, (int64_t)get(BP_SETTING_MAX_CLUSTER_COUNT));
      return nullptr;
    }
    case 32:
      REQUIRE(v >= get(53) && v <= get(23),
              "The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize "
              "(%" PRId64 "), and a maximum value of ClusterBodySize (%s).",
              (int64_t)get(53), (const char *)usize_text(static_cast<uint64_t>(get(23))));
      return nullptr;
    case 34: REQUIRE(v >= 1, "The delete buffer size must be at least %s.", (const char *)size_text(1)); return nullptr;
    case 35: {
      int64_t least = sat_add(larger(get(4), 102400), get(53));
      REQUIRE(v >= least, "The retrieve buffer size must be at least %s.", (const char *)size_text(least));
      return nullptr;
    }
    case 36: {
      int64_t least = sat_add(larger(sat_mul(3, get(4)), 102400), get(53));
      REQUIRE(v >= least, "The store buffer size must be at least %s.", (const char *)size_text(least));
      return nullptr;
    }
    case 37: REQUIRE(v >= 1, "The verify buffer size must be at least %s.", (const char *)size_text(1)); return nullptr;
    case 41: REQUIRE(v >= 0, "Max disk parameter must be non-negative."); return nullptr;
    case 42: REQUIRE(v >= 1, "Index mutex count must be at least 1."); return nullptr;
    case 43: REQUIRE(v >= 0, "Index sweep count must be non-negative (zero disables)."); return nullptr;
    case 44: REQUIRE(v >= 0, "Index sweep delay must be non-negative."); return nullptr;
    case 45:
      REQUIRE(v == 0 || between(v, 2, 1000000000), "Duplicate threshold must be between 2 and %" PRId64 ".",
              INT64_C(1000000000));
      return nullptr;
    case 46: {
      if (v == 0) return nullptr;
      int64_t duplicate = get(BP_SETTING_DUPLICATE_THRESHOLD);
      REQUIRE(duplicate != 0, "Deduplicate threshold must be disabled if duplicate threshold is.");
      REQUIRE(v < duplicate, "Deduplicate threshold must be less than duplicate threshold.");
      REQUIRE(v >= 1, "Deduplicate threshold must be at least 1.");
      return nullptr;
    }
    case 50:
      REQUIRE(between(v, 1, kU32), "Blocklet tenure threshold must be between 1 and %" PRId64 ".", (int64_t)kU32);
      return nullptr;
    case 51: REQUIRE(between(v, 0, 1), "Unknown pool type."); return nullptr;
    case 52: REQUIRE(between(v, 0, 1), "Unknown Direct I/O mode."); return nullptr;
    case 53: {
      error_stack_t *e = bp_check_block_transfer_size(v);
      if (e != nullptr) es_add(e, "Optimum block transfer size is not valid.");
      return e;
    }
    case 54: REQUIRE(v >= 1, "The blocklet buffer size must be at least %s.", (const char *)size_text(1)); return nullptr;
    case 57: REQUIRE(between(v, 0, 1), "Unknown cluster reuse setting."); return nullptr;
    case 59:
      REQUIRE(between(v, 1, kU32), "BLOB tenure threshold must be between 1 and %" PRId64 ".", (int64_t)kU32);
      return nullptr;
    case 60:
      REQUIRE(between(v, 1, kU32), "Max cluster count must be between 1 and %" PRId64 ".", (int64_t)kU32);
      return nullptr;
    case 61:
      REQUIRE2(v == 0, "Internal reference #67EEC50D.", "Cluster allocation is not supported by this build.");
      return nullptr;
    case 62:
      REQUIRE2(v == 0, "Internal reference #AC90DAA6.", "Cluster allocation is not supported by this build.");
      return nullptr;
    case 63:
      REQUIRE(between(v, 0, 1), "Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
      return nullptr;
    case 64:
      REQUIRE(v >= sat_add(get(151), 10485760),
              "The replicate source buffer size must be at least %s greater than the retrieve stream "
              "buffer size which is %s.",
              (const char *)size_text(10485760), (const char *)size_text(get(151)));
      REQUIRE(v >= 10588160, "The replicate source buffer size must be at least %s.",
              (const char *)usize_text(10588160));
      return nullptr;
    case 65:
      REQUIRE(v >= 10485760, "The replicate target buffer size must be at least %s.",
              (const char *)size_text(10485760));
      return nullptr;
    case 66:
      REQUIRE(between(v, 0, 32768), "The first menu count must be between %" PRId64 " and %" PRId64 ".", INT64_C(0), INT64_C(32768));
      return nullptr;
    case 67:
      REQUIRE(between(v, 1, 32768), "The next menu count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32768));
      return nullptr;
    case 68:
      REQUIRE(between(v, 1, 32768), "The blocklet sequence count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32768));
      return nullptr;
    case 69:
      REQUIRE(between(v, 0, 1), "Invalid cache algorithm, must be \"%s\" or \"%s\".", rs_cache_aging_name(0),
              rs_cache_aging_name(1));
      return nullptr;
    case 70: case 127:
      REQUIRE(v == 0,
              "Cluster blocklet runs are not supported. Cannot open a vuridodid that has the "
              "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero.");
      return nullptr;
    case 71:
      REQUIRE(between(v, 1, 32), "Verify thread count must be between 1 and %" PRId64 ".", INT64_C(32));
      return nullptr;
    case 73:
      REQUIRE(between(v, 1024, 1073741824), "The %s B+ node size must be between %" PRId64 " and %s.",
              "BLOB index", INT64_C(1024), (const char *)size_text(1073741824));
      return nullptr;
    case 74:
      REQUIRE(between(v, 5, kU32),
              "The %s B+ tree internal node cache size must be at least %" PRId64 " and no more than %" PRId64 ".",
              "BLOB index", INT64_C(5), (int64_t)kU32);
      return nullptr;
    case 75:
      REQUIRE(between(v, 3, kU32),
              "The %s B+ tree leaf node cache size must be at least %" PRId64 " and no more than %" PRId64 ".",
              "BLOB index", INT64_C(3), (int64_t)kU32);
      return nullptr;
    case 76:
      REQUIRE(between(v, 256, 1073741824) && v % 4 == 0,
              "The %s strand data block size must be between %" PRId64 " and %s, and a multiple of 4.",
              "BLOB index", INT64_C(256), (const char *)size_text(1073741824));
      return nullptr;
    case 77:
      REQUIRE(between(v, 85, 95), "The compact index target size must be at least %" PRId64 " and no more than %" PRId64 ".", INT64_C(85), INT64_C(95));
      return nullptr;
    case 78:
      REQUIRE(between(v, 5, 10), "The compact index tolerance must be at least %" PRId64 " and no more than %" PRId64 ".", INT64_C(5), INT64_C(10));
      return nullptr;
    case 79: {
      int64_t maximum = get(BP_SETTING_INDEX_MAX_SIZE), cycle = get(BP_SETTING_INDEX_CYCLE_SIZE);
      REQUIRE(v >= 524288, "The minimum index size must be at least %s.", (const char *)size_text(524288));
      REQUIRE(maximum == 0 || v <= maximum,
              "The minimum index size must be less than or equal to the maximum index\nsize.");
      REQUIRE(multiple_of(v, cycle), "The minimum index size must be a multiple of %s.",
              (const char *)size_text(cycle));
      return nullptr;
    }
    case 80: REQUIRE(between(v, 0, 1), "Unknown index load background setting."); return nullptr;
    case 81: case 83:
      REQUIRE(between(v, 1, 255),
              "The cluster header and index file count must be at least %" PRId64 " and no more than %" PRId64 ".", INT64_C(1), INT64_C(255));
      return nullptr;
    case 82: case 84: case 137:
      REQUIRE(v >= 0,
              "The cluster header and index file growth must be at least %" PRId64 " and no more than %" PRId64 ".",
              INT64_C(0), (int64_t)kMax);
      return nullptr;
    case 85: REQUIRE(between(v, 0, 1), "Unknown index disk cache setting."); return nullptr;
    case 87:
      REQUIRE(between(v, 10240, 1048576), "The journal file size must be at least %" PRId64 " and no more than %" PRId64 ".",
              INT64_C(10240), INT64_C(1048576));
      return nullptr;
    case 88:
      REQUIRE(v == 0 || between(v, 1024, 536870912),
              "The index cycle bitmap size must be at least %" PRId64 " and no more than %" PRId64 ", or \"Disabled\".",
              INT64_C(1024), INT64_C(536870912));
      return nullptr;
    case 89:
      REQUIRE(v >= 0, "The minimum filter blocklet length must be at least 1.");
      REQUIRE(v <= get(4),
              "The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet "
              "length (%s).",
              (const char *)size_text(get(4)));
      return nullptr;
    case 91:
      REQUIRE(between(v, 1, 128),
              "The cluster allocate batch count must be at least %" PRId64 " and no more than %" PRId64 ".", INT64_C(1), INT64_C(128));
      return nullptr;
    case 92:
      REQUIRE(between(v, 1, 32), "The pending menu count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32));
      return nullptr;
    case 93:
      REQUIRE(multiple_of(v, 524288), "The index cycle size must be a multiple of %s.",
              (const char *)size_text(524288));
      return nullptr;
    case 94:
      REQUIRE(between(v, 17, 262144), "The cluster table block size must be at least %" PRId64 " bytes and less than %s.",
              INT64_C(17), (const char *)usize_text(262145));
      return nullptr;
    case 95:
      REQUIRE(between(v, 1, 100),
              "The cluster table flush percentage must be at least %" PRId64 "%% and less than or equal to %" PRId64 "%%.",
              INT64_C(1), INT64_C(100));
      return nullptr;
    case 96:
      REQUIRE(v >= 1024, "The cluster table cache size must be at least %" PRId64 " bytes and less than %s.", INT64_C(1024),
              (const char *)usize_text(9223372036854775808ULL));
      REQUIRE(v >= sat_mul(2, get(94)),
              "The cluster table cache size must be at least twice the cluster table block size, which is %s.",
              (const char *)size_text(get(94)));
      return nullptr;
    case 97: {
      REQUIRE(between(v, 1, 2097024),
              "The cluster table reuse threshold must be at least %" PRId64 " and less than or equal to %" PRId64 ".",
              INT64_C(1), INT64_C(2097024));
      int64_t block = get(94) < 262144 ? get(94) : 262144;
      // Bits per run of a cluster table record of that many bytes.
      int64_t bits = block > 0 ? static_cast<int64_t>(rs_disk_bitmap_bits_per_record(static_cast<uint32_t>(block))) : 0;
      REQUIRE(v <= bits,
              "The cluster table reuse threshold must be less than or equal to the cluster table block "
              "size (in clusters), which is %" PRIu64 ".",
              (uint64_t)bits);
      return nullptr;
    }
    case 103: case 104: return runs_per_file(s, id);
    case 105:
      REQUIRE(between(v, 1, 256),
              "The blocklet index frequency must be at least %" PRId64 " and less than or equal to %" PRId64 ".", INT64_C(1), INT64_C(256));
      REQUIRE((v & (v - 1)) == 0, "The blocklet index frequency must be a power of 2.");
      return nullptr;
    case 106:
      REQUIRE(between(v, 1, 128), "The number of cluster queue write threads must be between 1 and %" PRId64 ".", INT64_C(128));
      return nullptr;
    case 107:
      REQUIRE(between(v, 0, 1), "Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
      return nullptr;
    case 108:
      REQUIRE(between(v, 1, 32), "The menu batch count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32));
      return nullptr;
    case 109:
      REQUIRE(between(v, 1, kU32), "The blocklets per round count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), (int64_t)kU32);
      return nullptr;
    case 110: return bp_blob_budget_verify_mask(static_cast<uint64_t>(v));
    case 111:
      REQUIRE(v >= 16384, "The BLOB budget window size must be at least %" PRId64 " and less than or equal to %" PRId64 ".",
              INT64_C(16384), (int64_t)kMax);
      return nullptr;
    case 112: case 113:
      REQUIRE(v >= -1,
              "The BLOB budget read and write counts must either be \"Unlimited\", or be at least %" PRId64 " "
              "and less than or equal to %" PRId64 ".",
              INT64_C(0), (int64_t)kMax);
      return nullptr;
    case 120:
      REQUIRE(between(v, 1, 32768), "The menu count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32768));
      return nullptr;
    case 121:
      REQUIRE(between(v, 1, 32), "The pending menu count must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), INT64_C(32));
      return nullptr;
    case 122:
      REQUIRE(v >= 0, "BLOB index data min alloc must not be less than zero, value is %" PRId64 ".", (int64_t)v);
      return nullptr;
    case 123:
      REQUIRE(v >= 0, "BLOB index data min alloc percent must not be less than zero, value is %" PRId64 ".", (int64_t)v);
      REQUIRE(v <= kU32, "BLOB index data min alloc percent must be no more than %" PRId64 ", value is %" PRId64 ".",
              (int64_t)kU32, (int64_t)v);
      return nullptr;
    case 124:
      REQUIRE(v >= 0, "BLOB index data max alloc must not be less than zero, value is %" PRId64 ".", (int64_t)v);
      REQUIRE(v >= get(122),
              "BLOB index data max alloc must not be less than BLOB index data max alloc (%s), value is %s.",
              (const char *)size_text(get(122)), (const char *)size_text(v));
      return nullptr;
    case 125:
      REQUIRE(v >= 0, "BLOB index data growth blocks must not be less than zero, value is %" PRId64 ".", (int64_t)v);
      REQUIRE(v <= kU32, "BLOB index data growth blocks must be no more than %" PRId64 ", value is %" PRId64 ".",
              (int64_t)kU32, (int64_t)v);
      return nullptr;
    case 126:
      REQUIRE(v >= 0, "BLOB index data free list preferred blocks must not be less than zero, value is %" PRId64 ".",
              (int64_t)v);
      REQUIRE(v <= kU32, "BLOB index data free list preferred blocks must be no more than %" PRId64 ", value is %" PRId64 ".",
              (int64_t)kU32, (int64_t)v);
      return nullptr;
    case 128: REQUIRE(between(v, 1, 2), "Unsupported cluster header version."); return nullptr;
    case 129:
      REQUIRE(between(v, 1048576, 1073741824), "Cluster header buffer size must be between %" PRId64 " and %" PRId64 ".",
              INT64_C(1048576), INT64_C(1073741824));
      REQUIRE(v <= get(132),
              "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
      return nullptr;
    case 130:
      REQUIRE(between(v, 105, 500), "Cluster header ratio must be between %" PRId64 " and %" PRId64 ".", INT64_C(105), INT64_C(500));
      return nullptr;
    case 131: case 132: return low_critical_thresholds(s);
    case 133:
      REQUIRE(v >= get(53), "Cluster header index buffer size must not be smaller than the optimum block size.");
      REQUIRE(v <= 104857600, "Cluster header index buffer size must not be greater than %" PRId64 ".", INT64_C(104857600));
      return nullptr;
    case 134:
      REQUIRE(between(v, 1048576, INT64_C(107374182400)), "Cluster header minimum capacity must be between %" PRId64 " and %" PRId64 ".",
              INT64_C(1048576), INT64_C(107374182400));
      REQUIRE(v > get(132),
              "ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
              "settings.");
      return nullptr;
    case 135:
      REQUIRE(between(v, 512, 2048), "Cluster header log round up size must be between %" PRId64 " and %" PRId64 ".", INT64_C(512), INT64_C(2048));
      return nullptr;
    case 136:
      REQUIRE(between(v, 0, 1), "Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
      return nullptr;
    case 138:
      REQUIRE(between(v, 0, get(129)),
              "Cluster header min read size must be between 0 and cluster header buffer size.");
      return nullptr;
    case 139:
      REQUIRE(between(v, 0, 1),
              "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\".");
      return nullptr;
    case 140:
      REQUIRE(v >= -1, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
      return nullptr;
    case 141:
      REQUIRE(between(v, 0, 1), "Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\".");
      return nullptr;
    case 142:
      REQUIRE(between(v, 1, kU32),
              "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than %" PRIu64 ".",
              (uint64_t)kU32);
      return nullptr;
    case 144: REQUIRE(v <= kU32, "The must filter skip length must be most %" PRId64 ".", (int64_t)kU32); return nullptr;
    case 149:
      REQUIRE(v >= 1048576, "The reference count verify buffer size must be between %" PRId64 " and %" PRId64 ".", INT64_C(1048576),
              (int64_t)kMax);
      return nullptr;
    case 150:
      REQUIRE(between(v, 1, 32), "Compact thread count must be between 1 and %" PRId64 ".", INT64_C(32));
      return nullptr;
    case 151: {
      int64_t least = sat_add(larger(get(4), 102400), get(53));
      REQUIRE(v >= least, "The retrieve stream buffer size must be at least %s.", (const char *)size_text(least));
      return nullptr;
    }
    case 152: {
      int64_t cycle = get(BP_SETTING_INDEX_CYCLE_SIZE);
      int64_t cycles = cycle > 0 ? v / cycle : 0;
      REQUIRE(cycles >= 1,
              "IndexLoadBufferSize is invalid. The value must be at least the size of a single index cycle %s.",
              (const char *)size_text(cycle));
      REQUIRE(cycles <= kU32, "IndexLoadBufferSize is invalid. The value must be no bigger than %s.",
              (const char *)usize_text(static_cast<uint64_t>(cycle) * static_cast<uint64_t>(kU32)));
      return nullptr;
    }
    case 153: case 154: case 157:
      REQUIRE(between(v, 0, 1), "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
              bp_settings_name(id));
      return nullptr;
    case 155:
      REQUIRE(static_cast<uint64_t>(v) <= 109951162777600ULL,
              "ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
              (const char *)usize_text(109951162777600ULL));
      return nullptr;
    case 156:
      REQUIRE(v != 1 || get(57) == 1, "StoreCompactClusters cannot be enabled with cluster reuse disabled.");
      return nullptr;
    case 158:
      REQUIRE(v >= 1, "The number of work queue threads must be between 1 and %" PRId64 ".", (int64_t)kMax);
      return nullptr;
    case 159:
      REQUIRE(between(v, 0, 100), "Work queue throttle percent must be between %" PRId64 " and %" PRId64 ".", INT64_C(0), INT64_C(100));
      return nullptr;
    case 160: return bp_verify_scrub_types_verify(static_cast<uint64_t>(v));
    case 161:
      REQUIRE(between(v, 1, kU32), "Verify scrub clusters interval must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), (int64_t)kU32);
      return nullptr;
    case 162: REQUIRE(v >= 0, "RetrieveStreamRequestLimit must be a non-negative value."); return nullptr;
    case 163:
      REQUIRE(v >= 0, "Verify BLOBs thread count must be between %" PRId64 " and %" PRId64 ".", INT64_C(0), (int64_t)kMax);
      return nullptr;
    case 164:
      REQUIRE(v >= 1, "Verify BLOBs batch size must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), (int64_t)kMax);
      return nullptr;
    case 165:
      REQUIRE(between(v, 1, kU32), "%s must be a value between %" PRId64 " and %" PRId64 ".", bp_settings_name(id), INT64_C(1),
              (int64_t)kU32);
      return nullptr;
    case 166: REQUIRE(v >= -1, "RetrieveStreamNetworkBufferSize must be a non-negative value."); return nullptr;
    case 167: REQUIRE(v >= 0, "DeferredBLOBStitchCount must be a positive value or \"Disabled\"."); return nullptr;
    case 168: REQUIRE(v >= 0, "DeferredBLOBStitchSources must be a positive value or \"Disabled\"."); return nullptr;
    case 169: REQUIRE(v >= 1, "Verify references online batch size must be greater than 0."); return nullptr;
    case 170:
      REQUIRE(v >= 1, "VerifyBlockletsThreadCount must be between %" PRId64 " and %" PRId64 ".", INT64_C(1), (int64_t)kMax);
      return nullptr;
    case 90: case 143: case 148: return nullptr;
    default:
      if (!bp_settings_is_active(id)) return nullptr;
      RS_FAIL("Missing setting in bp_settings_verify()!\nMissing setting is %s, value is %" PRId64 ".",
              bp_settings_name(id), (int64_t)v);
      return nullptr;
  }
}

}  // namespace

error_stack_t *bp_settings_verify_blocklet_lengths(const bp_settings_t *s, uint32_t which) {
  int64_t parser = bp_settings_get(s, BP_SETTING_BLOCKLET_PARSER);
  int64_t min = bp_settings_get(s, 2), mean = bp_settings_get(s, 3), max = bp_settings_get(s, 4);
  REQUIRE2(parser == 5 || parser == 6, "Internal reference #E76FAF86.", "Unknown blocklet parser.");
  switch (which) {
    case 2:
      REQUIRE(min >= 64, "The minimum blocklet length must be at least %s.", (const char *)size_text(64));
      return nullptr;
    case 3:
      REQUIRE(mean <= sat_add(max, -64),
              "The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
              (const char *)size_text(64));
      REQUIRE(mean >= sat_add(min, 64),
              "The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and "
              "the minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
              (const char *)size_text(64));
      return nullptr;
    default: {
      int64_t limit = parser == 5 ? 1048576 : 102400;
      REQUIRE(max <= limit, "The maximum blocklet length must be less than or equal to %s.",
              (const char *)size_text(limit));
      return nullptr;
    }
  }
}

error_stack_t *bp_settings_verify(const bp_settings_t *s, uint32_t id) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "Setting out of range.");
  if (id >= BP_SETTINGS_COUNT) return nullptr;
  error_stack_t *e = rule(s, id);
  if (e != nullptr) es_set_code(e, ES_CODE_SETTING_RANGE);
  return e;
}

error_stack_t *bp_settings_verify_all(const bp_settings_t *s, uint32_t *first_id) {
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    error_stack_t *e = bp_settings_verify(s, id);
    if (e != nullptr) {
      if (first_id != nullptr) *first_id = id;
      return e;
    }
  }
  if (first_id != nullptr) *first_id = BP_SETTINGS_COUNT;
  return nullptr;
}

error_stack_t *bp_settings_check_no_decrease(const bp_settings_t *current, const bp_settings_t *proposed) {
  const uint32_t id = BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES;
  int64_t now = bp_settings_get(current, id), next = bp_settings_get(proposed, id);
  REQUIRE(next <= kU32, "%s must be a value between %" PRId64 " and %" PRId64 ".", bp_settings_name(id), INT64_C(1), (int64_t)kU32);
  REQUIRE(next >= now, "%s is currently set to %" PRId64 ". It cannot be set lower than this.",
          bp_settings_name(id), (int64_t)now);
  return nullptr;
}

error_stack_t *bp_settings_check_range(const bp_settings_t *s, uint32_t id, int64_t low, int64_t high) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "Setting out of range.");
  if (id >= BP_SETTINGS_COUNT) return nullptr;
  int64_t v = bp_settings_get(s, id);
  REQUIRE(between(v, low, high), "%s setting must be between %" PRId64 " and %" PRId64 ".", bp_settings_name(id),
          (int64_t)low, (int64_t)high);
  return nullptr;
}
