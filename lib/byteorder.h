// Byte order of the data-mover library: loads and stores of 16-, 32- and
// 64-bit integers at any address, big-endian (network order) or
// little-endian.  Every codec of this library takes its byte order from
// here; the library uses no other subsystem, so this is its own small copy.
// Written from byte shifts: the same bytes on any host, no alignment needed.
#ifndef ORVIK_LIB_BYTEORDER_H
#define ORVIK_LIB_BYTEORDER_H

#include <stddef.h>
#include <stdint.h>

namespace bo_detail {
template <class T> inline T load_big(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | b[i]);
  return v;
}
template <class T> inline T load_little(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
  return v;
}
template <class T> inline void store_big(void *p, T v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) b[i] = static_cast<uint8_t>(v);
}
template <class T> inline void store_little(void *p, T v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < sizeof(T); ++i, v = static_cast<T>(v >> 8)) b[i] = static_cast<uint8_t>(v);
}
}  // namespace bo_detail

inline uint16_t bo_load_be16(const void *p) { return bo_detail::load_big<uint16_t>(p); }
inline uint32_t bo_load_be32(const void *p) { return bo_detail::load_big<uint32_t>(p); }
inline uint64_t bo_load_be64(const void *p) { return bo_detail::load_big<uint64_t>(p); }
inline uint32_t bo_load_le32(const void *p) { return bo_detail::load_little<uint32_t>(p); }
inline void bo_store_be16(void *p, uint16_t v) { bo_detail::store_big(p, v); }
inline void bo_store_be32(void *p, uint32_t v) { bo_detail::store_big(p, v); }
inline void bo_store_be64(void *p, uint64_t v) { bo_detail::store_big(p, v); }
inline void bo_store_le32(void *p, uint32_t v) { bo_detail::store_little(p, v); }

#endif  // ORVIK_LIB_BYTEORDER_H
