// Table-driven CRC-32 and CRC-32C (see crc32.h). The tables are computed at
// compile time from the two polynomials, so they are constant data that no
// one can damage by a typing slip.
#include "lib_quillon_c/sig/crc32.h"

#include "lib_quillon_c/sig/crc32_tables.h"

#include <cstring>

namespace {

// Both public routines end in crc32_core, which inverts the incoming CRC into a running register,
// picks a table set and a loop by the host's byte order, and inverts the result back. The tables
// those loops read are filled during compilation by make_set, from the slices in crc32_tables.h.
// crc32c_sw adds the splitting of long buffers and hands the CRC from piece to piece. The tables
// are constant, so calls share no state that changes.
constexpr uint32_t bswap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

constexpr crc32_table_set_t make_set(uint32_t poly) {
  crc32_table_set_t s{};
  const crc32_slices_t<4> forward = crc32_make_slices<4>(poly);
  for (int k = 0; k < 4; ++k)
    for (uint32_t n = 0; n < 256; ++n) s.t[k][n] = forward.t[k][n];
  // This pass reads tables 0..3, so it must follow the loop that fills them. For CRC-32,
  // 0x77073096 in t[0][1] becomes 0x96300777 in t[4][1].
  for (int k = 0; k < 4; ++k)
    for (uint32_t n = 0; n < 256; ++n) s.t[k + 4][n] = bswap32(s.t[k][n]);
  return s;
}

// The lowest-addressed byte of the value 1 is 1 on a little-endian host and 0 on a big-endian one.
inline bool host_is_little_endian() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Register c in host order; tables 0..3 for little-endian hosts.
uint32_t core_le(uint32_t c, const unsigned char *p, uint32_t n, const uint32_t (*t)[256]) {
  // Single bytes go first until p is a multiple of 4; an address ending in 3 needs one step. A
  // very short buffer may end here.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    c = crc32_byte_step(c, *p++, t[0]);
    --n;
  }
// After the XOR the lowest byte of c is the earliest in memory. Three more bytes follow it through
// the register, so it takes table 3, and the last byte takes table 0.
#define CRC_WORD_LE                                                          \
  do {                                                                       \
    c ^= crc32_load32(p);                                                    \
    p += 4;                                                                  \
    c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^    \
        t[0][c >> 24];                                                       \
  } while (0)
  while (n >= 32) {
    CRC_WORD_LE; CRC_WORD_LE; CRC_WORD_LE; CRC_WORD_LE;
    CRC_WORD_LE; CRC_WORD_LE; CRC_WORD_LE; CRC_WORD_LE;
    n -= 32;
  }
  while (n >= 4) {
    CRC_WORD_LE;
    n -= 4;
  }
#undef CRC_WORD_LE
  while (n > 0) {
    c = crc32_byte_step(c, *p++, t[0]);
    --n;
  }
  return c;
}

// Big-endian hosts: the same computation on a byte-reversed register.
uint32_t core_be(uint32_t c, const unsigned char *p, uint32_t n, const uint32_t (*t)[256]) {
  c = bswap32(c);
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    c = t[4][(c >> 24) ^ *p++] ^ (c << 8);
    --n;
  }
  while (n >= 4) {
    c ^= crc32_load32(p);
    p += 4;
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24];
    n -= 4;
  }
  while (n > 0) {
    c = t[4][(c >> 24) ^ *p++] ^ (c << 8);
    --n;
  }
  return bswap32(c);
}

}  // namespace

constexpr crc32_table_set_t crc32_table[2] = {make_set(0xEDB88320u), make_set(0x82F63B78u)};
static_assert(crc32_table[0].t[0][1] == 0x77073096u, "CRC-32 table");
static_assert(crc32_table[1].t[0][1] == 0xF26B8303u, "CRC-32C table");

uint32_t crc32_core(uint32_t crc, const void *data, uint32_t length, int table_set) {
  if (data == nullptr) return 0;
  const uint32_t (*t)[256] = crc32_table[table_set == 0 ? 0 : 1].t;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // A finished CRC is the inverted register, so this resumes where the last call stopped. A crc of
  // 0 gives the usual start 0xFFFFFFFF, and a length of 0 returns crc unchanged.
  uint32_t c = ~crc;
  c = host_is_little_endian() ? core_le(c, p, length, t) : core_be(c, p, length, t);
  return ~c;
}

uint32_t crc32c_sw(uint32_t crc, const void *data, uint64_t length) {
  if (data == nullptr) return 0;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // The core takes 32-bit lengths; longer buffers go in pieces.
  while (length > 0x80000000u) {
    // A length of 0x140000000 takes two such pieces and leaves 0x40000000 for the final call,
    // where the cast loses nothing.
    crc = crc32_core(crc, p, 0x80000000u, 1);
    p += 0x80000000u;
    length -= 0x80000000u;
  }
  return crc32_core(crc, p, static_cast<uint32_t>(length), 1);
}
