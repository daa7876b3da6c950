// codec-bench: every codec of the compression layer on the fixed corpus
// (bench_util.h), in 256 KiB blocks as transactions send them: the ratio and
// MB/s compressing and decompressing whole blocks (header and checksums
// included), beside zlib at level 1 and, where they are installed, lz4 and
// zstd at level 1 on the same blocks. One line per codec and corpus part,
// then one per codec over the whole corpus.
//
//   codec-bench [seconds per figure, default 0.3]
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if ORVIK_HAVE_LZ4
#include <lz4.h>
#endif
#if ORVIK_HAVE_ZSTD
#include <zstd.h>
#endif

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "tools/bench/bench_util.h"

namespace {

constexpr size_t kBlock = 256 * 1024;

// One codec as two whole-block functions: compress returns the encoded
// length (0 on failure), decompress whether it restored the block.
struct codec_row {
  // The last argument of both functions is the room in the output buffer; neither may write beyond
  // it.
  std::string name;
  std::function<size_t(const uint8_t *, size_t, uint8_t *, size_t)> compress;
  std::function<bool(const uint8_t *, size_t, uint8_t *, size_t)> decompress;
};

// The order of the vector is the order of the printed lines: the library's own codecs first, then
// zlib, then whichever peers were compiled in.
std::vector<codec_row> rows() {
  std::vector<codec_row> r;
  const uint32_t ids[] = {COMPRESS_RLC,  COMPRESS_GZIP,    COMPRESS_BZIP2,
                          COMPRESS_FAST_GZIP, COMPRESS_NULL, COMPRESS_LZ_JB,
                          COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB};
  for (uint32_t id : ids) {
    // The id is captured by value because the function outlives this loop.
    r.push_back({compress_algorithm_short_name(id),
                 [id](const uint8_t *in, size_t n, uint8_t *out, size_t cap) -> size_t {
                   size_t len = 0;
                   error_stack_t *e = compress_one_block(id, 3, in, n, out, cap, &len);
                   if (e != nullptr) {
                     // The error belongs to the caller, so it is freed here and reduced to the 0
                     // that means failure.
                     es_free(e);
                     return 0;
                   }
                   return len;
                 },
                 [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
                   size_t len = 0;
                   // No codec id is passed: the encoded block alone has to tell the decoder which
                   // algorithm made it.
                   error_stack_t *e = decompress_one_block(in, n, out, cap, &len);
                   if (e != nullptr) es_free(e);
                   return e == nullptr;
                 }});
  }
  r.push_back({"zlib -1",
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) -> size_t {
                 // zlib uses this variable both ways: the room available going in, the length
                 // produced coming out.
                 uLongf len = cap;
                 return compress2(out, &len, in, n, 1) == Z_OK ? len : 0;
               },
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
                 uLongf len = cap;
                 return uncompress(out, &len, in, n) == Z_OK;
               }});
#if ORVIK_HAVE_LZ4
  r.push_back({"lz4",
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) -> size_t {
                 // LZ4 returns 0 when the output does not fit, so only a positive result is a
                 // length.
                 const int len = LZ4_compress_default(reinterpret_cast<const char *>(in),
                                                      reinterpret_cast<char *>(out),
                                                      static_cast<int>(n), static_cast<int>(cap));
                 return len > 0 ? static_cast<size_t>(len) : 0;
               },
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
                 // Decoding reports errors as negative numbers, so zero is accepted here, unlike
                 // in the compressor above.
                 return LZ4_decompress_safe(reinterpret_cast<const char *>(in),
                                            reinterpret_cast<char *>(out), static_cast<int>(n),
                                            static_cast<int>(cap)) >= 0;
               }});
#endif
#if ORVIK_HAVE_ZSTD
  r.push_back({"zstd -1",
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) -> size_t {
                 // zstd returns its errors through the same size_t as the length, so the value
                 // must pass ZSTD_isError before it is used as one.
                 const size_t len = ZSTD_compress(out, cap, in, n, 1);
                 return ZSTD_isError(len) ? 0 : len;
               },
               [](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
                 return !ZSTD_isError(ZSTD_decompress(out, cap, in, n));
               }});
#endif
  return r;
}

// When ok is false the three numbers are not filled in, and print does not show them.
struct figures {
  double ratio = 0, compress = 0, decompress = 0;  // encoded / raw; bytes per second
  bool ok = true;
};

// One codec over one stretch of bytes, block by block.
figures measure(const codec_row &c, const std::vector<uint8_t> &data, double seconds) {
  figures f;
  // Rounds up so that a short tail gets its own block: 600 KiB makes 3 blocks, of 256, 256 and 88
  // KiB.
  const size_t blocks = (data.size() + kBlock - 1) / kBlock;
  // Half a block and 1 KiB more than the input, 394,240 bytes in all, leaves room for data that
  // grows when encoded.
  const size_t cap = kBlock + kBlock / 2 + 1024;
  // Every block keeps its own encoded buffer, so decompression can later be timed over the whole
  // stretch without compressing in between.
  std::vector<std::vector<uint8_t>> encoded(blocks, std::vector<uint8_t>(cap));
  std::vector<size_t> lengths(blocks);
  std::vector<uint8_t> out(kBlock);
  auto block = [&](size_t i) { return std::min(kBlock, data.size() - i * kBlock); };
  uint64_t total = 0;
  // An untimed pass that checks every block by a round trip and leaves the encoded bytes and
  // lengths for the timed loops.
  for (size_t i = 0; i < blocks; ++i) {
    lengths[i] = c.compress(data.data() + i * kBlock, block(i), encoded[i].data(), cap);
    if (lengths[i] == 0) f.ok = false;
    total += lengths[i];
    // The output is compared with the input byte for byte, as a decoder reporting success is not
    // proof enough. After the first failure, later blocks are no longer decoded.
    if (f.ok && (!c.decompress(encoded[i].data(), lengths[i], out.data(), block(i)) ||
                 memcmp(out.data(), data.data() + i * kBlock, block(i)) != 0))
      f.ok = false;
  }
  // A codec that failed is never timed.
  if (!f.ok) return f;
  // Below 1 means the data shrank: blocks encoded to 128 KiB from 256 KiB give 0.5.
  f.ratio = static_cast<double>(total) / static_cast<double>(data.size());
  // Overwrites the buffers of the check pass but not the lengths, so a codec must encode the same
  // block to the same length each time for the decompression below to work.
  f.compress = bench_rate(data.size(), seconds, [&] {
    for (size_t i = 0; i < blocks; ++i)
      c.compress(data.data() + i * kBlock, block(i), encoded[i].data(), cap);
  });
  // Return values are ignored because the same blocks have already passed the round trip.
  f.decompress = bench_rate(data.size(), seconds, [&] {
    for (size_t i = 0; i < blocks; ++i)
      c.decompress(encoded[i].data(), lengths[i], out.data(), block(i));
  });
  return f;
}

void print(const std::string &codec, const char *part, const figures &f) {
  if (!f.ok) {
    std::printf("%-14s %-8s failed to round-trip\n", codec.c_str(), part);
    return;
  }
  std::printf("%-14s %-8s ratio %6.3f   compress %8.1f MB/s   decompress %8.1f MB/s\n",
              codec.c_str(), part, f.ratio, f.compress / 1e6, f.decompress / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  // atof gives 0 for text that is not a number, so a mistyped argument also ends here with the
  // usage line.
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: codec-bench [seconds per figure]\n");
    return 2;
  }
  const std::vector<bench_part> corpus = bench_corpus();
  std::vector<uint8_t> whole;
  // The parts are joined end to end in corpus order. A block may straddle two parts if a part is
  // not a multiple of 256 KiB, so the ratio over the whole need not be the exact average of the
  // parts.
  for (const auto &p : corpus) whole.insert(whole.end(), p.bytes.begin(), p.bytes.end());
  std::printf("codec-bench: fixed corpus of %zu MiB (", whole.size() >> 20);
  for (size_t i = 0; i < corpus.size(); ++i)
    std::printf("%s%s %zu MiB", i ? ", " : "", corpus[i].name, corpus[i].bytes.size() >> 20);
  std::printf("), %zu KiB blocks; ratio = encoded / raw\n", kBlock >> 10);
#if !ORVIK_HAVE_LZ4
  std::printf("(lz4 not installed: no lz4 row)\n");
#endif
#if !ORVIK_HAVE_ZSTD
  std::printf("(zstd not installed: no zstd row)\n");
#endif
  const std::vector<codec_row> codecs = rows();
  for (const auto &c : codecs)
    for (const auto &p : corpus) print(c.name, p.name, measure(c, p.bytes, seconds));
  std::printf("whole corpus:\n");
  // The whole corpus is measured afresh, not worked out from the lines above.
  for (const auto &c : codecs) print(c.name, "all", measure(c, whole, seconds));
  return 0;
}
