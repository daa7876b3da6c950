// rs_disk_bytes: loads and stores of fixed-width integers at a byte address,
// in the little- or big-endian order of an on-disk format, for the storage
// structures' encoders and decoders.  Built on the library's byte-order
// helper; no alignment is needed.  Callers check lengths first.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

inline void rs_put_le32(void *p, uint32_t v) { memcpy(p, &v, 4); en_nat4_to_le4(p); }
inline void rs_put_le64(void *p, uint64_t v) { memcpy(p, &v, 8); en_nat8_to_le8(p); }
inline void rs_put_be32(void *p, uint32_t v) { memcpy(p, &v, 4); en_nat4_to_be4(p); }
inline void rs_put_be64(void *p, uint64_t v) { memcpy(p, &v, 8); en_nat8_to_be8(p); }

inline uint32_t rs_get_le32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  en_le4_to_nat4(&v);
  return v;
}
inline uint64_t rs_get_le64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  en_le8_to_nat8(&v);
  return v;
}
inline uint32_t rs_get_be32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  en_be4_to_nat4(&v);
  return v;
}
inline uint64_t rs_get_be64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  en_be8_to_nat8(&v);
  return v;
}
