// Byte-order conversion in place (see endian_conv.h).
#include "lib_quillon_c/core/endian_conv.h"

#include <stdint.h>
#include <string.h>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Converts integers in place by reading the whole value into a local in one byte order and writing
// it back in the other. The array calls check the length first, then run the matching single-value
// call on each element. Host order is reached through memcpy and the fixed orders through the
// header's byte shifts, so no step needs an aligned address.
template <class T> T load_host(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class T> void store_host(void *p, T v) { memcpy(p, &v, sizeof v); }

// The load finishes before the store begins, so sharing p is fine: bytes 00 00 01 02 become the
// host's 258.
template <class T> void big_to_host(void *p) {
  store_host<T>(p, en_detail::load_big<T>(p));
}
template <class T> void host_to_big(void *p) {
  en_detail::store_big<T>(p, load_host<T>(p));
}
template <class T> void little_to_host(void *p) {
  store_host<T>(p, en_detail::load_little<T>(p));
}
template <class T> void host_to_little(void *p) {
  en_detail::store_little<T>(p, load_host<T>(p));
}

// The length is tested before the first element is touched, so a refused array stays unchanged;
// length 0 passes and converts nothing.
template <class T> void each(void *p, size_t length, void (*fn)(void *), const char *what) {
  if (length % sizeof(T) != 0) {
    RS_FAIL("%s", what);
    return;
  }
  for (size_t i = 0; i < length; i += sizeof(T)) fn((unsigned char *)p + i);
}

}  // namespace

bool en_is_big_endian(void) {
  const uint32_t one = 1;
  unsigned char first;
  memcpy(&first, &one, 1);
  // The lowest-addressed byte of 1 is 1 on a little-endian host and 0 on a big-endian one.
  return first == 0;
}

void en_be4_to_nat4(void *p) { big_to_host<uint32_t>(p); }
void en_be8_to_nat8(void *p) { big_to_host<uint64_t>(p); }
void en_nat4_to_be4(void *p) { host_to_big<uint32_t>(p); }
void en_nat8_to_be8(void *p) { host_to_big<uint64_t>(p); }
void en_le4_to_nat4(void *p) { little_to_host<uint32_t>(p); }
void en_le8_to_nat8(void *p) { little_to_host<uint64_t>(p); }
void en_nat4_to_le4(void *p) { host_to_little<uint32_t>(p); }
void en_nat8_to_le8(void *p) { host_to_little<uint64_t>(p); }

void en_array_be4_to_nat4(void *p, size_t length) {
  each<uint32_t>(p, length, en_be4_to_nat4, "en_array_be4_to_nat4: Length.");
}
void en_array_nat4_to_be4(void *p, size_t length) {
  each<uint32_t>(p, length, en_nat4_to_be4, "en_array_nat4_to_be4: Length.");
}
void en_array_be8_to_nat8(void *p, size_t length) {
  each<uint64_t>(p, length, en_be8_to_nat8, "en_array_be8_to_nat8: Length.");
}
void en_array_nat8_to_be8(void *p, size_t length) {
  each<uint64_t>(p, length, en_nat8_to_be8, "en_array_nat8_to_be8: Length.");
}
