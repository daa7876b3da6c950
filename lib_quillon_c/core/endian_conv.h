// Byte order: loads and stores of 16-, 32- and 64-bit integers at any
// address in big- or little-endian form (en_load_be32, en_store_le64, ...),
// the one place the library's codecs and formats take their byte order
// from; and conversion of integers and integer arrays in place on the
// caller's bytes between host order and big- or little-endian storage.
// Written from byte shifts, so it holds on either host; no alignment is
// required.
#ifndef LIB_QUILLON_C_ENDIAN_CONV_H
#define LIB_QUILLON_C_ENDIAN_CONV_H

#include <stddef.h>
#include <stdint.h>

namespace en_detail {
template <class T> inline T load_big(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | b[i]);
  return v;
}
template <class T> inline T load_little(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
  return v;
}
template <class T> inline void store_big(void *p, T v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) b[i] = static_cast<unsigned char>(v);
}
template <class T> inline void store_little(void *p, T v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (size_t i = 0; i < sizeof(T); ++i, v = static_cast<T>(v >> 8)) b[i] = static_cast<unsigned char>(v);
}
}  // namespace en_detail

inline uint16_t en_load_be16(const void *p) { return en_detail::load_big<uint16_t>(p); }
inline uint32_t en_load_be32(const void *p) { return en_detail::load_big<uint32_t>(p); }
inline uint64_t en_load_be64(const void *p) { return en_detail::load_big<uint64_t>(p); }
inline uint16_t en_load_le16(const void *p) { return en_detail::load_little<uint16_t>(p); }
inline uint32_t en_load_le32(const void *p) { return en_detail::load_little<uint32_t>(p); }
inline uint64_t en_load_le64(const void *p) { return en_detail::load_little<uint64_t>(p); }
inline void en_store_be16(void *p, uint16_t v) { en_detail::store_big(p, v); }
inline void en_store_be32(void *p, uint32_t v) { en_detail::store_big(p, v); }
inline void en_store_be64(void *p, uint64_t v) { en_detail::store_big(p, v); }
inline void en_store_le16(void *p, uint16_t v) { en_detail::store_little(p, v); }
inline void en_store_le32(void *p, uint32_t v) { en_detail::store_little(p, v); }
inline void en_store_le64(void *p, uint64_t v) { en_detail::store_little(p, v); }

// Integers of 1 to 8 bytes (width), for fields whose width is chosen at run
// time; a store keeps the low width bytes of v.
inline uint64_t en_load_be_width(const void *p, unsigned width) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = v << 8 | b[i];
  return v;
}
inline void en_store_be_width(void *p, uint64_t v, unsigned width) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (unsigned i = width; i-- > 0; v >>= 8) b[i] = static_cast<unsigned char>(v);
}
inline void en_store_le_width(void *p, uint64_t v, unsigned width) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (unsigned i = 0; i < width; ++i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}

bool en_is_big_endian(void);

void en_be4_to_nat4(void *p);
void en_be8_to_nat8(void *p);
void en_nat4_to_be4(void *p);
void en_nat8_to_be8(void *p);
void en_le4_to_nat4(void *p);
void en_le8_to_nat8(void *p);
void en_nat4_to_le4(void *p);
void en_nat8_to_le8(void *p);

// Arrays given by their length in bytes; a length that is not a multiple of
// the element size asserts and nothing is converted.
void en_array_be4_to_nat4(void *p, size_t length);
void en_array_nat4_to_be4(void *p, size_t length);
void en_array_be8_to_nat8(void *p, size_t length);
void en_array_nat8_to_be8(void *p, size_t length);

#endif
