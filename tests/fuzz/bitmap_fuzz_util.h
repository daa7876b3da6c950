// Shared body of the bitmap-decoder fuzz targets: the first input byte picks
// the output capacity, the rest is the stream; both live in buffers of their
// exact size so that the sanitizer sees any access past them. A stream that
// decodes must decode the same after compressing its output again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_quillon_c/store/rs_bitmap_compress.h"

inline int fuzz_bitmap_decoder(uint32_t method, const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t capacity = 1 + data[0] % 200;
  const std::vector<uint8_t> stream(data + 1, data + size);
  std::vector<uint8_t> out(capacity);
  const uint8_t *in = stream.empty() ? out.data() + capacity : stream.data();
  if (!compress_block(method, in, stream.size(), out.data(), capacity)) return 0;
  std::vector<uint8_t> again(capacity * 10 + 16), back(capacity);
  size_t n = 0;
  const size_t room = method == BITMAP_COMPRESS_TANAKA ? capacity : again.size();
  if (!compress_bitmap_compress(method, out.data(), capacity, again.data(), room, &n)) return 0;
  if (!compress_block(method, again.data(), n, back.data(), capacity) || back != out) abort();
  return 0;
}
