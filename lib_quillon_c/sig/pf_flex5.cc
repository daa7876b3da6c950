// Flex5 partitioner family: dispatcher, divisor preparation, the cut rule
// and the four stage-1 scanners.
#include "lib_quillon_c/sig/pf_flex5.h"

#include <cinttypes>
#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/crc32.h"

#define F5_FAIL(...) rs_assertion_failed("lib_quillon_c/pf_flex5", "", __LINE__, __VA_ARGS__)
#define F5_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) F5_FAIL(__VA_ARGS__); } while (0)

namespace {

std::atomic<bool> g_vector_allowed{true};

const char *type_name(uint32_t type) {
  switch (type) {
    case FLEX5_TYPE_CK: return "Flex5-CK";
    case FLEX5_TYPE_01: return "Flex5-01";
    case FLEX5_TYPE_02: return "Flex5-02";
    case FLEX5_TYPE_03: return "Flex5-03";
    default: return "Invalid Flex5 Implementation.";
  }
}

// The processor's answer is read once and kept for the life of the process
// (the identification instruction is slow, above all in a virtual machine).
bool processor_has_sse2() {
  static const bool has = (rs_cpu_features() & RS_CPU_SSE2) != 0;
  return has;
}

bool vector_available() {
  return g_vector_allowed.load(std::memory_order_relaxed) && processor_has_sse2();
}

bool type_available(uint32_t type) { return type != FLEX5_TYPE_03 || vector_available(); }

// h(p) from the 16 bytes before p.
inline uint16_t rolling_at(const uint8_t *p) {
  uint16_t h = 0;
  for (const uint8_t *q = p - FLEX5_WINDOW; q < p; ++q) h = static_cast<uint16_t>((h << 1) + *q);
  return h;
}

inline uint16_t roll(uint16_t h, uint8_t byte) { return static_cast<uint16_t>((h << 1) + byte); }

}  // namespace

void pf_flex5_set_vector_allowed(bool allowed) {
  g_vector_allowed.store(allowed, std::memory_order_relaxed);
}

bool pf_flex5_vector_allowed(void) { return g_vector_allowed.load(std::memory_order_relaxed); }

// ---- preparation ------------------------------------------------------------

void flex5_prepare(flex5_context_t *c) {
  F5_ASSERT(c->min >= 64, "Min.");
  F5_ASSERT(c->min > FLEX5_WINDOW, "Min2.");
  F5_ASSERT(c->max <= 0x1400000, "Max.");
  F5_ASSERT(c->min < c->max, "MM.");
  // The scanners read the 16 bytes before the minimum, and a minimum at or
  // above the maximum leaves no range to search.
  bool unusable = c->min <= FLEX5_WINDOW || c->min >= c->max;

  const uint64_t D = blocklet_parser_solve_divisor(c->min, c->mean, c->max);
  const uint64_t d = (1000 * D / FLEX5_P_CAP + 999) / 1000;
  const uint64_t e = d == 0 ? 0 : (1000 * D / d + 500) / 1000;
  F5_ASSERT(e <= 0xFFFFFFFFu, "Stage 1 mean.");
  F5_ASSERT(d <= 0xFFFFFFFFu, "Stage 2 mean.");
  uint64_t p = misc_find_nearest_prime(e);
  if (p > FLEX5_P_CAP) p = FLEX5_P_CAP;
  // P must be odd and at least 3 for the lane test, and non-zero for the table.
  F5_ASSERT(p >= 3 && d != 0, "Stage 1 divisor too small.");
  if (p < 3 || d == 0) unusable = true;
  c->p = p;
  c->d = d;
  c->unusable = unusable ? 1 : 0;

  if (!unusable) {
    for (uint64_t i = 0; i < FLEX5_TABLE_SIZE; ++i) c->table[i] = (i % p == 1) ? 1 : 0;
    const uint16_t inv = misc_inverse_mod_65536(p);
    const uint64_t m = (p + 65536 - (65536 + p - 1) / p - 2) / (p - 1);
    const uint16_t c1 = static_cast<uint16_t>((0x8000 + 65536 * 2 - m - inv) & 0xFFFF);
    const uint16_t c2 = static_cast<uint16_t>(0x7FFF - m);
    for (int k = 0; k < 8; ++k) {
      c->inverse[k] = inv;
      c->c1[k] = c1;
      c->c2[k] = c2;
    }
  }
  c->initialised = 1;
}

// ---- the cut rule -------------------------------------------------------------

uint64_t flex5_next_cut(flex5_context_t *c, const uint8_t *data, uint64_t length,
                        flex5_scanner_t scanner) {
  if (!c->initialised) flex5_prepare(c);
  if (c->unusable) return blocklet_parser_fallback_cut(c->max, length);
  if (c->min >= length) return length;

  const uint64_t n = c->max < length ? c->max : length;
  uint64_t p = c->min;
  while (p < n) {
    p += scanner(c, data + p, n - p);
    if (p >= n) break;
    if (c->d < 2) break;
    const uint32_t crc = crc32_core(0, data + p - FLEX5_WINDOW, FLEX5_WINDOW, 0);
    if (crc % c->d == 1) break;
    ++p;
  }
  F5_ASSERT(p > 0, "p <= p_block.");
  F5_ASSERT(p <= n, "p > p_post.");
  F5_ASSERT(p >= (c->min < length ? c->min : length), "Min.");
  F5_ASSERT(p <= n, "Max.");
  return p;
}

// ---- stage-1 scanners ---------------------------------------------------------

uint64_t flex5_scan_bytes(const flex5_context_t *c, const uint8_t *start, uint64_t n) {
  const uint8_t *table = c->table;
  uint16_t h = rolling_at(start);
  uint64_t i = 0;
  for (; i < n; ++i) {
    if (table[h]) break;
    h = roll(h, start[i]);
  }
  F5_ASSERT(i <= n, "Result is too high.");
  return i;
}

uint64_t flex5_scan_words(const flex5_context_t *c, const uint8_t *start, uint64_t n) {
  const uint8_t *table = c->table;
  uint16_t h = rolling_at(start);
  uint64_t i = 0;
  if (n >= 12) {
    // Single steps up to a 4-byte boundary, then four positions per step;
    // the last stretch (fewer than 4 bytes past a boundary) byte by byte.
    while ((reinterpret_cast<uintptr_t>(start + i) & 3) != 0) {
      if (table[h]) return i;
      h = roll(h, start[i]);
      ++i;
    }
    const uint64_t end = ((reinterpret_cast<uintptr_t>(start + n) & ~uintptr_t{3}) -
                          reinterpret_cast<uintptr_t>(start));
    const uint64_t words_end = end >= 4 ? end - 4 : 0;
    while (i < words_end) {
      const uint8_t *w = start + i;
      if (table[h]) return i;
      const uint16_t h1 = roll(h, w[0]);
      if (table[h1]) return i + 1;
      const uint16_t h2 = roll(h1, w[1]);
      if (table[h2]) return i + 2;
      const uint16_t h3 = roll(h2, w[2]);
      if (table[h3]) return i + 3;
      h = roll(h3, w[3]);
      i += 4;
    }
  }
  for (; i < n; ++i) {
    if (table[h]) return i;
    h = roll(h, start[i]);
  }
  return n;
}

namespace {

// Rolling values of eight consecutive positions in 16-bit lanes. The group
// after the one at position x holds h(x + 8 + j) = h(x + j) << 8 plus the
// 8-byte rolling value of the bytes x + j .. x + j + 7, built by doubling
// windows (2, 4, 8 bytes). The windows of the previous 8 bytes carry over
// from one group to the next, so each group loads only 8 new bytes.
struct vector_windows_t {
  __m128i w1, w2, w4;  // windows of 1, 2 and 4 bytes ending at the previous 8 bytes

  // Primes the carried windows with the 8 bytes at `bytes`.
  explicit vector_windows_t(const uint8_t *bytes) {
    const __m128i zero = _mm_setzero_si128();
    w1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes)), zero);
    w2 = _mm_add_epi16(w1, _mm_slli_epi16(_mm_slli_si128(w1, 2), 1));
    w4 = _mm_add_epi16(w2, _mm_slli_epi16(_mm_slli_si128(w2, 4), 2));
  }

  // The group 8 on from H, given the 8 bytes that follow the carried ones.
  __m128i next(__m128i H, const uint8_t *bytes) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b1 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes)), zero);
    const __m128i b2 = _mm_add_epi16(
        b1, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(b1, 2), _mm_srli_si128(w1, 14)), 1));
    const __m128i b4 = _mm_add_epi16(
        b2, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(b2, 4), _mm_srli_si128(w2, 12)), 2));
    const __m128i b8 = _mm_add_epi16(
        b4, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(b4, 8), _mm_srli_si128(w4, 8)), 4));
    w1 = b1;
    w2 = b2;
    w4 = b4;
    return _mm_add_epi16(_mm_slli_epi16(H, 8), b8);
  }
};

}  // namespace

uint64_t flex5_scan_vector(const flex5_context_t *c, const uint8_t *start, uint64_t n) {
  const uint16_t inv = c->inverse[0], c1 = c->c1[0], c2 = c->c2[0];
  uint64_t i = 0;
  if (n >= 9) {
    alignas(16) uint16_t lanes[8];
    uint16_t h = rolling_at(start);
    for (int j = 0; j < 8; ++j) {
      lanes[j] = h;
      h = roll(h, start[j]);
    }
    const __m128i INV = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c->inverse));
    const __m128i C1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c->c1));
    const __m128i C2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c->c2));
    __m128i H = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
    vector_windows_t windows(start - 1);  // the 16 bytes before start are readable
    // Two groups per test while the group after them can still be built
    // and tested as a group: one branch per 16 positions.
    while (n - i >= 25) {
      const __m128i H1 = windows.next(H, start + i + 7);
      const __m128i H2 = windows.next(H1, start + i + 15);
      const __m128i f0 = _mm_cmpgt_epi16(_mm_add_epi16(_mm_mullo_epi16(H, INV), C1), C2);
      const __m128i f1 = _mm_cmpgt_epi16(_mm_add_epi16(_mm_mullo_epi16(H1, INV), C1), C2);
      const int mask = _mm_movemask_epi8(_mm_packs_epi16(f0, f1));
      if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
      i += 16;
      H = H2;
    }
    for (;;) {
      // The next group needs the bytes up to i + 14; build it while this
      // one is tested, but only when it will be tested as a group.
      const bool more = n - i >= 17;
      __m128i next = H;
      if (more) next = windows.next(H, start + i + 7);
      const __m128i x = _mm_add_epi16(_mm_mullo_epi16(H, INV), C1);
      const int mask = _mm_movemask_epi8(_mm_cmpgt_epi16(x, C2));
      if (mask != 0) return i + (static_cast<unsigned>(__builtin_ctz(mask)) >> 1);
      i += 8;
      if (!more) break;
      H = next;
    }
  }
  uint16_t h = rolling_at(start + i);
  for (; i < n; ++i) {
    if (flex5_lane_test(h, inv, c1, c2)) return i;
    h = roll(h, start[i]);
  }
  return n;
}

uint64_t flex5_scan_checked(const flex5_context_t *c, const uint8_t *start, uint64_t n) {
  const uint64_t opt = flex5_scan_words(c, start, n);
  const uint64_t unopt = flex5_scan_bytes(c, start, n);
  F5_ASSERT(opt == unopt, "Optimised and non-optimised differ: unopt %" PRIu64 ", opt %" PRIu64,
            static_cast<uint64_t>(opt), static_cast<uint64_t>(unopt));
  if (vector_available()) {
    const uint64_t sse = flex5_scan_vector(c, start, n);
    F5_ASSERT(sse == unopt, "SSE parser and non-optimised parser differ: SSE %" PRIu64 ", unopt %" PRIu64,
              static_cast<uint64_t>(sse), static_cast<uint64_t>(unopt));
  }
  return opt;
}

// ---- partitioner functions ----------------------------------------------------

uint64_t pf_flex5_dispatch(uint32_t operation, void *context, uint64_t value, uint32_t type) {
  if (type > FLEX5_TYPE_03) {
    F5_FAIL("Flex5: Invalid implementation type %d", static_cast<int>(type));
    return 0;
  }
  switch (operation) {
    case BLOCKLET_PARSER_OP_IDENTIFY: return BLOCKLET_PARSER_FUNCTION_MAGIC;
    case BLOCKLET_PARSER_OP_NAME: return blocklet_parser_word("Flex5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME: return blocklet_parser_word(type_name(type));
    case BLOCKLET_PARSER_OP_DESCRIPTION:
      return blocklet_parser_word("High-speed parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE: return type_available(type) ? 1 : 0;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE: return FLEX5_CONTEXT_SIZE;
    default: break;
  }
  if (context == nullptr) {
    F5_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
    return 0;
  }
  auto *c = static_cast<flex5_context_t *>(context);
  switch (operation) {
    case BLOCKLET_PARSER_OP_INITIALISE:
      F5_ASSERT(type_available(type), "%s: Runtime support for this parser isn't available.",
                type_name(type));
      c->initialised = 0;
      c->min = FLEX5_DEFAULT_MIN;
      c->mean = FLEX5_DEFAULT_MEAN;
      c->max = FLEX5_DEFAULT_MAX;
      if (c->table == nullptr) {
        c->table = static_cast<uint8_t *>(mem_aligned_alloc(FLEX5_TABLE_SIZE, FLEX5_TABLE_SIZE));
      }
      return 0;
    case BLOCKLET_PARSER_OP_FINALISE:
      mem_aligned_free(c->table);
      c->table = nullptr;
      c->initialised = 0;
      return 0;
    case BLOCKLET_PARSER_OP_GET_MIN: return c->min;
    case BLOCKLET_PARSER_OP_GET_MEAN: return c->mean;
    case BLOCKLET_PARSER_OP_GET_MAX: return c->max;
    case BLOCKLET_PARSER_OP_SET_MIN: c->min = value; c->initialised = 0; return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN: c->mean = value; c->initialised = 0; return 0;
    case BLOCKLET_PARSER_OP_SET_MAX: c->max = value; c->initialised = 0; return 0;
    default:
      F5_FAIL("%s: Unknown operation argument.", type_name(type));
      return 0;
  }
}

namespace {

uint64_t flex5_function(uint32_t operation, void *context, const void *data, uint64_t value,
                        uint32_t type, flex5_scanner_t scanner) {
  if (operation != BLOCKLET_PARSER_OP_NEXT_CUT) {
    return pf_flex5_dispatch(operation, context, value, type);
  }
  if (context == nullptr) {
    F5_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
    return 0;
  }
  return flex5_next_cut(static_cast<flex5_context_t *>(context),
                        static_cast<const uint8_t *>(data), value, scanner);
}

}  // namespace

uint64_t pf_flex5_01(uint32_t operation, void *context, const void *data, uint64_t value) {
  return flex5_function(operation, context, data, value, FLEX5_TYPE_01, flex5_scan_bytes);
}

uint64_t pf_flex5_02(uint32_t operation, void *context, const void *data, uint64_t value) {
  return flex5_function(operation, context, data, value, FLEX5_TYPE_02, flex5_scan_words);
}

uint64_t pf_flex5_03(uint32_t operation, void *context, const void *data, uint64_t value) {
  if (operation == BLOCKLET_PARSER_OP_NEXT_CUT && !vector_available()) {
    // An object made while the form was allowed keeps cutting, by the
    // reference scanner (same cuts).
    F5_FAIL("%s: Runtime support for this parser isn't available.", type_name(FLEX5_TYPE_03));
    return flex5_function(operation, context, data, value, FLEX5_TYPE_03, flex5_scan_bytes);
  }
  return flex5_function(operation, context, data, value, FLEX5_TYPE_03, flex5_scan_vector);
}

uint64_t pf_flex5_ck(uint32_t operation, void *context, const void *data, uint64_t value) {
  return flex5_function(operation, context, data, value, FLEX5_TYPE_CK, flex5_scan_checked);
}
