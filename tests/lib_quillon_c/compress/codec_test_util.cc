/*
 * Builds repeatable inputs for codec tests from seeds or a fixed phrase. The repeated and mixed
 * inputs start from the random and text ones. Decoding runs between fresh heap buffers, and the
 * result is copied out only on success.
 */
#include "lib_quillon_c/compress/codec_test_util.h"

#include <cstring>
#include <random>

exact_buffer::exact_buffer(const codec_bytes &b) : exact_buffer(b.size()) {
  // data() of an empty vector may be null, which memcpy must not be given.
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
}

codec_bytes codec_random(size_t n, uint64_t seed, unsigned alphabet) {
  std::mt19937_64 rng(seed);
  codec_bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

codec_bytes codec_text(size_t n) {
  static const char words[] =
      "the quick brown fox jumps over the lazy dog while a backup image of many "
      "blocklets is written to the appliance and read back again; ";
  codec_bytes b(n);
  // i * 7 / 5 runs 0, 1, 2, 4, 5, 7, so the phrase is read with letters skipped.
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(words[(i * 7 / 5) % (sizeof words - 1)]);
  return b;
}

codec_bytes codec_repeated(size_t n, size_t period, uint64_t seed) {
  const codec_bytes unit = codec_random(period, seed);
  codec_bytes b(n);
  // period must not be zero.
  for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
  return b;
}

codec_bytes codec_mixed(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  codec_bytes b = codec_text(n);
  for (auto &x : b)
    if (rng() % 3 == 0) x = static_cast<uint8_t>(rng());
  return b;
}

bool codec_decode(codec_decode_t decoder, const codec_bytes &body, uint64_t raw_length,
                  codec_bytes *raw) {
  exact_buffer in(body);
  exact_buffer out(raw_length);
  if (!decoder(in.get(), body.size(), out.get(), raw_length)) return false;
  raw->assign(out.get(), out.get() + raw_length);
  return true;
}
