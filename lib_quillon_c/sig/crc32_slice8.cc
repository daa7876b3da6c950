// CRC-32 and CRC-32C by slicing by eight (see crc32.h): eight bytes per
// step through eight tables, each advancing the one before by a byte. The
// tables are computed at compile time from the two polynomials; table 0 of
// each set equals the reference core's table 0.
#include "lib_quillon_c/sig/crc32.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

namespace {

struct slice8_set_t {
  uint32_t t[8][256];
};

constexpr slice8_set_t make_slice8(uint32_t poly) {
  slice8_set_t s{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    s.t[0][n] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t n = 0; n < 256; ++n) s.t[k][n] = (s.t[k - 1][n] >> 8) ^ s.t[0][s.t[k - 1][n] & 0xFF];
  return s;
}

// Host-order words; the loop below runs on little-endian hosts only.
inline uint32_t load32(const unsigned char *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

uint32_t slice8_le(uint32_t c, const unsigned char *p, uint64_t n, const uint32_t (*t)[256]) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    --n;
  }
  while (n >= 8) {
    const uint32_t a = c ^ load32(p), b = load32(p + 4);
    c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
        t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    --n;
  }
  return c;
}

}  // namespace

constexpr slice8_set_t kSlice8[2] = {make_slice8(0xEDB88320u), make_slice8(0x82F63B78u)};
static_assert(kSlice8[0].t[0][1] == 0x77073096u, "CRC-32 table");
static_assert(kSlice8[1].t[0][1] == 0xF26B8303u, "CRC-32C table");

uint32_t crc32_slice8(uint32_t crc, const void *data, uint64_t length, int table_set) {
  if (data == nullptr) return 0;
  const int set = table_set == 0 ? 0 : 1;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  if (en_is_big_endian()) {
    // The reference core takes 32-bit lengths.
    while (length > 0x80000000u) {
      crc = crc32_core(crc, p, 0x80000000u, set);
      p += 0x80000000u;
      length -= 0x80000000u;
    }
    return crc32_core(crc, p, static_cast<uint32_t>(length), set);
  }
  return ~slice8_le(~crc, p, length, kSlice8[set].t);
}
