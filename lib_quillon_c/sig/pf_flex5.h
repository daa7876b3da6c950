// Flex5: the default content-defined partitioner (id 5). A position p past
// the minimum is a cut when the 16-bit rolling value h(p) of the 16 bytes
// before it (byte p-k weighted 2^(k-1), mod 65536) satisfies h mod P = 1
// (stage 1, a table lookup) and, unless d < 2, the CRC-32 of the same 16
// bytes satisfies crc mod d = 1 (stage 2). Four forms cut at exactly the
// same places: a byte loop (Flex5-01), an unrolled loop (Flex5-02), an SSE2
// loop (Flex5-03) and a checking form that runs them against each other
// (Flex5-CK). P and d follow from the lengths at the first cut after any
// change; cutting itself never allocates.
//
// Lengths that cannot be cut safely (min <= 16, min >= max, P below 3 or a
// zero divisor) are reported as assertions once per change and then cut at
// min(max, length), so a returning assertion handler still gets memory-safe
// cuts within the partitioner contract.
//
// A context serves one thread at a time. pf_flex5_set_vector_allowed is a
// process-wide switch (as the build without the vector form): when off,
// Flex5-03 is unavailable and id 5 selects Flex5-02.
#pragma once

#include <cstdint>

// Implementation types, as the dispatcher and its messages know them.
enum : uint32_t {
  FLEX5_TYPE_CK = 0,
  FLEX5_TYPE_01 = 1,
  FLEX5_TYPE_02 = 2,
  FLEX5_TYPE_03 = 3,
};

enum : uint64_t {
  FLEX5_CONTEXT_SIZE = 128,
  FLEX5_TABLE_SIZE = 65536,
  FLEX5_WINDOW = 16,
  FLEX5_P_CAP = 4095,
  FLEX5_DEFAULT_MIN = 512,
  FLEX5_DEFAULT_MEAN = 2048,
  FLEX5_DEFAULT_MAX = 8192,
};

// The private context of every form; the vector lanes come first so that
// they are 16-byte aligned in the 512-aligned context block.
struct flex5_context_t {
  uint16_t inverse[8];  // multiplicative inverse of P mod 65536
  uint16_t c1[8];       // offset of the lane test
  uint16_t c2[8];       // bound of the lane test
  uint64_t min, mean, max;
  uint64_t p;           // stage-1 divisor, at most 4095
  uint64_t d;           // stage-2 divisor
  uint8_t *table;       // 65536 entries, 1 where h mod P = 1
  uint8_t initialised;  // P, d, table and lanes match the lengths
  uint8_t unusable;     // the lengths cannot be cut: fall back
};
static_assert(sizeof(flex5_context_t) <= FLEX5_CONTEXT_SIZE, "Flex5 context too large");

// A stage-1 scanner: offset from start of the first position in
// [start, start + n) whose h is a candidate, or n. Reads the 16 bytes before
// start and never the byte at start + n.
typedef uint64_t (*flex5_scanner_t)(const flex5_context_t *context, const uint8_t *start,
                                    uint64_t n);

uint64_t pf_flex5_01(uint32_t operation, void *context, const void *data, uint64_t value);
uint64_t pf_flex5_02(uint32_t operation, void *context, const void *data, uint64_t value);
uint64_t pf_flex5_03(uint32_t operation, void *context, const void *data, uint64_t value);
uint64_t pf_flex5_ck(uint32_t operation, void *context, const void *data, uint64_t value);

// Every operation but next cut, for the given implementation type.
uint64_t pf_flex5_dispatch(uint32_t operation, void *context, uint64_t value, uint32_t type);

uint64_t flex5_next_cut(flex5_context_t *context, const uint8_t *data, uint64_t length,
                        flex5_scanner_t scanner);
// Computes P, d, the table and the lanes for the current lengths.
void flex5_prepare(flex5_context_t *context);

uint64_t flex5_scan_bytes(const flex5_context_t *context, const uint8_t *start, uint64_t n);
uint64_t flex5_scan_words(const flex5_context_t *context, const uint8_t *start, uint64_t n);
uint64_t flex5_scan_vector(const flex5_context_t *context, const uint8_t *start, uint64_t n);
uint64_t flex5_scan_checked(const flex5_context_t *context, const uint8_t *start, uint64_t n);

// The lane test: true exactly when h mod P = 1 for odd P in 3..4095.
inline bool flex5_lane_test(uint16_t h, uint16_t inverse, uint16_t c1, uint16_t c2) {
  const uint16_t y = static_cast<uint16_t>(static_cast<uint32_t>(h) * inverse + c1);
  const int16_t x = static_cast<int16_t>(y);
  return x > static_cast<int16_t>(c2);
}

void pf_flex5_set_vector_allowed(bool allowed);
bool pf_flex5_vector_allowed(void);
