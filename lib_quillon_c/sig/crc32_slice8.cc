// CRC-32 and CRC-32C by slicing by eight (see crc32.h): eight bytes per
// step through eight tables, each advancing the one before by a byte. The
// tables are computed at compile time from the two polynomials; table 0 of
// each set equals the reference core's table 0.
#include "lib_quillon_c/sig/crc32.h"

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/crc32_tables.h"

namespace {

uint32_t slice8_le(uint32_t c, const unsigned char *p, uint64_t n, const uint32_t (*t)[256]) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = crc32_byte_step(c, *p++, t[0]);
    --n;
  }
  while (n >= 8) {
    const uint32_t a = c ^ crc32_load32(p), b = crc32_load32(p + 4);
    c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
        t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = crc32_byte_step(c, *p++, t[0]);
    --n;
  }
  return c;
}

constexpr crc32_slices_t<8> kSlice8[2] = {crc32_make_slices<8>(0xEDB88320u),
                                          crc32_make_slices<8>(0x82F63B78u)};
static_assert(kSlice8[0].t[0][1] == 0x77073096u, "CRC-32 table");
static_assert(kSlice8[1].t[0][1] == 0xF26B8303u, "CRC-32C table");

}  // namespace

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
