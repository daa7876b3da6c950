// Helpers for codec tests: generated inputs and heap buffers of exactly the
// size a codec is given, so that ASan reports any access past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using codec_bytes = std::vector<uint8_t>;

struct exact_buffer {
  std::unique_ptr<uint8_t[]> p;
  explicit exact_buffer(size_t n) : p(new uint8_t[n ? n : 1]) {}
  // A copy of the bytes in a buffer of exactly their size.
  explicit exact_buffer(const codec_bytes &b);
  uint8_t *get() { return p.get(); }
};

// Bytes drawn uniformly from [0, alphabet).
codec_bytes codec_random(size_t n, uint64_t seed, unsigned alphabet = 256);
// English-like text with repeats at many distances.
codec_bytes codec_text(size_t n);
// A random block of `period` bytes repeated to n bytes.
codec_bytes codec_repeated(size_t n, size_t period, uint64_t seed);
// Text with every third byte or so replaced by a random one.
codec_bytes codec_mixed(size_t n, uint64_t seed);

// Decoder signature of the codec contract: body, body length, output, raw
// length -> true when it decoded.
typedef bool (*codec_decode_t)(const uint8_t *, size_t, uint8_t *, size_t);
// Decodes from and into exact buffers; false on a codec failure.
bool codec_decode(codec_decode_t decoder, const codec_bytes &body, uint64_t raw_length,
                  codec_bytes *raw);
