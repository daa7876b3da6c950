// Toofast: the known byte forms, every vector kernel against the plain one
// (same bodies, same failures, also when called on chunks of a block), the
// kernel choice by feature bits, and decoding of hostile, truncated and
// damaged bodies (under ASan with buffers of exactly the sizes given), long
// ones against the decoding rule written plainly.
#include "lib_quillon_c/compress/compress_toofast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib_quillon_c/compress/codec_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/sig/crc32.h"

namespace {

// Compares whole function types, so a change to either signature that no longer matches the codec
// callbacks stops the build here.
static_assert(std::is_same<decltype(&cf_toofast_compress), compress_codec_compress_fn>::value, "");
static_assert(std::is_same<decltype(&cf_toofast_decompress), compress_codec_decompress_fn>::value,
              "");

using bytes = codec_bytes;
using exact = exact_buffer;

struct kernel_case {
  const char *name;
  toofast_kernel_t kernel;
  uint32_t needs;  // feature bits
};

// The kernels this processor can run.
std::vector<kernel_case> kernels() {
  const kernel_case all[] = {
      {"plain", toofast_compress_plain, 0},
      {"ssse3", toofast_compress_ssse3, RS_CPU_SSE3 | RS_CPU_SSSE3},
      {"sse41", toofast_compress_sse41, RS_CPU_SSE3 | RS_CPU_SSSE3 | RS_CPU_SSE4_1},
      {"sse4", toofast_compress_sse4,
       RS_CPU_SSE3 | RS_CPU_SSSE3 | RS_CPU_SSE4_1 | RS_CPU_POPCNT},
  };
  const uint32_t have = rs_cpu_features();
  std::vector<kernel_case> out;
  // The whole mask has to be present. The plain kernel asks for no bits, so the list is never
  // empty and loops over it test something.
  for (const auto &k : all)
    if ((have & k.needs) == k.needs) out.push_back(k);
  return out;
}

// Runs one kernel over the input in chunks of the given sizes (the rest in
// one last call); false on failure.
bool compress_with(toofast_kernel_t kernel, const bytes &in, uint64_t capacity, bytes *body,
                   const std::vector<size_t> &chunks = {}) {
  exact out(capacity);
  toofast_state_t state;
  // The raw length has to be known here: the flag bytes come first, one per eight raw bytes, and
  // the literals begin behind them. Fails if the capacity cannot hold the flag area.
  if (!toofast_init(&state, out.get(), capacity, in.size())) return false;
  size_t at = 0;
  for (size_t c : chunks) {
    // A chunk that no longer fits ends the list, and the last call takes what is left: a 7-byte
    // input with sizes 3, 17, 1 is fed as 3 and then 4 bytes.
    if (c > in.size() - at) break;
    if (!kernel(&state, in.data() + at, c)) return false;
    at += c;
  }
  if (!kernel(&state, in.data() + at, in.size() - at)) return false;
  const uint64_t n = toofast_output_length(&state);
  EXPECT_LE(n, capacity);
  body->assign(out.get(), out.get() + n);
  return true;
}

bool decode(const bytes &body, uint64_t raw_length, bytes *raw) {
  return codec_decode(cf_toofast_decompress, body, raw_length, raw);
}

struct input_case {
  const char *what;
  bytes in;
};

// Lengths around 8 cross the edge of a flag byte, those around 16 the edge of a 16-byte vector; 33
// is two vectors and one byte.
std::vector<input_case> inputs() {
  return {
      {"empty", {}},
      {"one zero", bytes(1, 0)},
      {"one byte", bytes(1, 0x41)},
      {"7 random", codec_random(7, 1)},
      {"8 random", codec_random(8, 2)},
      {"9 random", codec_random(9, 3)},
      {"15 random", codec_random(15, 4)},
      {"16 random", codec_random(16, 5)},
      {"17 random", codec_random(17, 6)},
      {"33 random", codec_random(33, 7)},
      {"run", bytes(5000, 0x5A)},
      {"zeros", bytes(4096, 0)},
      {"random", codec_random(10000, 8)},
      {"small alphabet", codec_random(10000, 9, 4)},
      {"text", codec_text(20000)},
      {"mixed", codec_mixed(50000, 10)},
      {"1 MiB mixed", codec_mixed(1 << 20, 11)},
  };
}

}  // namespace

// A set flag bit, lowest bit first, means a literal; a clear one means the byte equals the table
// entry for the bytes before it. The table starts as zeros, so 16 zeros give two clear flag bytes
// and no literals. In the abc case the first five bytes follow contexts not seen before and are
// literals; the sixth follows ab again and is predicted. Bits 0 to 4 give 0x1F, and the last four
// bytes give 0x00.
TEST(Toofast, KnownForms) {
  const struct {
    const char *what;
    bytes in, body;
  } cases[] = {
      {"16 zeros", bytes(16, 0), {0x00, 0x00}},
      {"01 02 three times", {1, 2, 1, 2, 1, 2}, {0x0F, 1, 2, 1, 2}},
      {"abc four times",
       {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'},
       {0x1F, 0x00, 'a', 'b', 'c', 'a', 'b'}},
      {"one zero", {0}, {0x00}},
      {"one byte", {0x41}, {0x01, 0x41}},
  };
  for (const auto &k : kernels()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.what);
      bytes body, raw;
      ASSERT_TRUE(compress_with(k.kernel, c.in, cf_toofast_bound(c.in.size()), &body));
      EXPECT_EQ(body, c.body);
      ASSERT_TRUE(decode(body, c.in.size(), &raw));
      EXPECT_EQ(raw, c.in);
    }
  }
}

// The plain body is checked by decoding it; the other kernels then only have to match it byte for
// byte, which makes their bodies decodable too.
TEST(Toofast, EveryKernelGivesThePlainBodyAndRoundTrips) {
  const auto ks = kernels();
  for (const auto &c : inputs()) {
    SCOPED_TRACE(c.what);
    const uint64_t bound = cf_toofast_bound(c.in.size());
    bytes plain, raw;
    ASSERT_TRUE(compress_with(toofast_compress_plain, c.in, bound, &plain));
    ASSERT_LE(plain.size(), bound);
    ASSERT_TRUE(decode(plain, c.in.size(), &raw));
    EXPECT_EQ(raw, c.in);
    for (const auto &k : ks) {
      SCOPED_TRACE(k.name);
      bytes body;
      ASSERT_TRUE(compress_with(k.kernel, c.in, bound, &body));
      EXPECT_EQ(body, plain);
      // Chunks that end mid flag byte and mid vector step.
      ASSERT_TRUE(compress_with(k.kernel, c.in, bound, &body, {3, 17, 1, 40, 5, 100, 13}));
      EXPECT_EQ(body, plain);
    }
    // The codec entry uses the kernel chosen for this processor.
    exact out(bound);
    size_t n = 0;
    ASSERT_TRUE(cf_toofast_compress(c.in.data(), c.in.size(), out.get(), bound, &n));
    EXPECT_EQ(bytes(out.get(), out.get() + n), plain);
  }
}

TEST(Toofast, KernelsAgreeAtEveryCapacity) {
  // Near the end of the room the vector kernels finish byte by byte, so
  // they fail exactly where the plain kernel does.
  const bytes cases[] = {codec_random(200, 21), codec_mixed(300, 22), codec_text(150)};
  for (const bytes &in : cases) {
    bytes full;
    ASSERT_TRUE(compress_with(toofast_compress_plain, in, cf_toofast_bound(in.size()), &full));
    for (uint64_t capacity = 0; capacity <= full.size() + 20; ++capacity) {
      bytes plain;
      const bool plain_ok = compress_with(toofast_compress_plain, in, capacity, &plain);
      // The plain kernel fails once the literal pointer reaches the end
      // with bytes left, even if they would all be predicted.
      if (capacity > full.size()) {
        // A capacity equal to the body size is not asserted here, as success then depends on
        // whether predicted bytes follow the last literal. The kernels are still compared with the
        // plain one at that size.
        EXPECT_TRUE(plain_ok) << capacity;
      } else if (capacity < full.size()) {
        EXPECT_FALSE(plain_ok) << capacity;
      }
      if (plain_ok) {
        EXPECT_EQ(plain, full);
      }
      for (const auto &k : kernels()) {
        bytes body;
        EXPECT_EQ(compress_with(k.kernel, in, capacity, &body), plain_ok)
            << k.name << " capacity " << capacity;
        if (plain_ok) {
          EXPECT_EQ(body, plain) << k.name;
        }
      }
    }
  }
}

// 17 raw bytes need (17 + 7) / 8 = 3 flag bytes, so a capacity of 2 is refused.
TEST(Toofast, FlagAreaMustFit) {
  const bytes in(17, 0);  // three flag bytes, no literals
  exact out(8);
  size_t n = 0;
  EXPECT_FALSE(cf_toofast_compress(in.data(), in.size(), out.get(), 2, &n));
  toofast_state_t state;
  EXPECT_FALSE(toofast_init(&state, out.get(), 2, in.size()));
  // Init has just failed on this state, yet a kernel called with it must still return false.
  for (const auto &k : kernels()) EXPECT_FALSE(k.kernel(&state, in.data(), in.size())) << k.name;
  // With 4, one byte stays free behind the three flag bytes. A kernel gives up when its literal
  // position is at the end while input remains, so 3 would not do even though no literal is
  // written.
  EXPECT_TRUE(cf_toofast_compress(in.data(), in.size(), out.get(), 4, &n));
  EXPECT_EQ(n, 3u);
}

// The state is set up for 32 raw bytes, which means 4 flag bytes; a 33rd byte would need a flag
// where the literals lie. The capacity of 100 is ample, so the refusal comes from the raw length.
TEST(Toofast, KernelsRefuseMoreBytesThanTheBlockHolds) {
  const bytes in(64, 1);
  exact out(100);
  for (const auto &k : kernels()) {
    toofast_state_t state;
    ASSERT_TRUE(toofast_init(&state, out.get(), 100, 32));
    EXPECT_FALSE(k.kernel(&state, in.data(), 33)) << k.name;
  }
}

// A kernel is chosen only if all its bits are present, whatever else is set: 0x98 has 0x80 but
// lacks 0x20, so it falls back to ssse3. Only pointers are compared, so the cases hold on
// processors that could not run the kernels.
TEST(Toofast, KernelChoiceFollowsFeatureBits) {
  const struct {
    uint32_t features;
    toofast_kernel_t want;
  } cases[] = {
      {0xB8, toofast_compress_sse4},  {0x1FF, toofast_compress_sse4},
      {0x38, toofast_compress_sse41}, {0x7F, toofast_compress_sse41},
      {0x18, toofast_compress_ssse3}, {0x98, toofast_compress_ssse3},
      {0xA8, toofast_compress_plain}, {0xB0, toofast_compress_plain},
      {0x07, toofast_compress_plain}, {0, toofast_compress_plain},
  };
  for (const auto &c : cases)
    EXPECT_EQ(toofast_select_kernel(c.features), c.want) << std::hex << c.features;
}

TEST(Toofast, BoundCoversFlagsAndLiterals) {
  EXPECT_EQ(cf_toofast_bound(0), 0u);
  EXPECT_EQ(cf_toofast_bound(1), 2u);
  EXPECT_EQ(cf_toofast_bound(8), 9u);
  EXPECT_EQ(cf_toofast_bound(9), 11u);
}

// A body fails if it is shorter than its flag area or if a set flag finds no literal left. Nine
// raw bytes need two flag bytes, so one is too few. Literals left over are no error.
TEST(Toofast, HostileBodies) {
  const struct {
    const char *what;
    bytes body;
    uint64_t raw;
    bool ok;
  } cases[] = {
      {"flag set, no literal", {0x01}, 1, false},
      {"flags promise two literals, one held", {0x03, 'a'}, 2, false},
      {"extra literals ignored", {0x01, 'a', 'b', 'c'}, 1, true},
      {"shorter than the flag area", {0x00}, 9, false},
      {"empty body for one byte", {}, 1, false},
      {"all-literal flag byte, seven held", {0xFF, 1, 2, 3, 4, 5, 6, 7}, 8, false},
      {"all-literal flag byte, eight held", {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 8, true},
      {"all predicted", {0x00, 0x00}, 16, true},
      {"nothing to decode", {}, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes raw;
    EXPECT_EQ(decode(c.body, c.raw, &raw), c.ok);
  }
  bytes raw;
  ASSERT_TRUE(decode({0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 8, &raw));
  EXPECT_EQ(raw, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(decode({0x00, 0x00}, 16, &raw));
  EXPECT_EQ(raw, bytes(16, 0));
}

TEST(Toofast, TruncatedAndDamagedBodiesNeverReadOrWriteOutOfBounds) {
  const bytes in = codec_mixed(2000, 31);
  bytes body, raw;
  ASSERT_TRUE(compress_with(toofast_compress_plain, in, cf_toofast_bound(in.size()), &body));
  // Every literal is needed, so every shorter body fails.
  for (size_t len = 0; len < body.size(); ++len)
    EXPECT_FALSE(decode(bytes(body.begin(), body.begin() + len), in.size(), &raw)) << len;
  std::mt19937_64 rng(32);
  for (int round = 0; round < 500; ++round) {
    bytes bad = body;
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // The result is not checked: a changed literal still decodes, to other bytes, while an added
    // flag can run out of literals. What counts is that no access leaves the buffers.
    decode(bad, in.size(), &raw);
  }
  for (int round = 0; round < 200; ++round) decode(codec_random(rng() % 300, rng()), 1000, &raw);
}

TEST(Toofast, DecoderStateCarriesOverChunks) {
  const bytes in = codec_mixed(5000, 41);
  bytes body;
  ASSERT_TRUE(compress_with(toofast_compress_plain, in, cf_toofast_bound(in.size()), &body));
  toofast_state_t state;
  ASSERT_TRUE(toofast_init(&state, body.data(), body.size(), in.size()));
  bytes out(in.size());
  size_t at = 0;
  // The running totals are 1, 8, 16, 19, 83, 1083 and 1096, so some calls start on a flag byte
  // edge and others inside one. Table, context and literal position must survive between calls.
  for (size_t c : {1, 7, 8, 3, 64, 1000, 13}) {
    ASSERT_TRUE(toofast_decompress(&state, out.data() + at, c));
    at += c;
  }
  ASSERT_TRUE(toofast_decompress(&state, out.data() + at, in.size() - at));
  EXPECT_EQ(out, in);
  // Nothing is left to decode.
  EXPECT_FALSE(toofast_decompress(&state, out.data(), 1));
}

// The decoding rule written plainly, byte by byte: what the decoder's fast
// paths (runs of predicted flag bytes, the per-flag-byte forms) must give,
// output and failure point alike.
bool reference_decode(const bytes &body, uint64_t raw_length, bytes *out) {
  const uint64_t flags = (raw_length + 7) / 8;
  if (body.size() < flags) return false;
  std::vector<uint8_t> table(TOOFAST_TABLE_SIZE, 0);
  uint16_t h = 0;
  size_t lit = flags;
  for (uint64_t i = 0; i < raw_length; ++i) {
    uint8_t b;
    if ((body[i / 8] >> (i % 8)) & 1) {
      // Literals may be used up without failure as long as the remaining flags are clear, so the
      // test stands here and not before the loop. Earlier bytes are stored by then, which fixes
      // the failure point the decoder has to share.
      if (lit == body.size()) return false;
      b = body[lit++];
      // Only a literal changes the table: a predicted byte is already what the entry holds.
      table[h] = b;
    } else {
      b = table[h];
    }
    (*out)[i] = b;
    // Runs after literal and predicted bytes alike; skipping it for either would move later
    // lookups away from the context the compressor used.
    h = static_cast<uint16_t>(((h << 8) | b) & TOOFAST_CONTEXT_MASK);
  }
  return true;
}

// Long blocks of every kind of flag pattern, bodies cut short or damaged,
// and one state decoded in chunks that start and end inside flag bytes.
TEST(Toofast, LongBlocksDecodeAsThePlainRuleSays) {
  bytes periodic(300000);
  for (size_t i = 0; i < periodic.size(); ++i)
    periodic[i] = i < 100000 ? 0 : i < 200000 ? "ab"[i % 2] : "xyz"[i % 3];
  const input_case cases[] = {
      {"1 MiB mixed", codec_mixed(1 << 20, 51)},
      {"text", codec_text(200000)},
      {"runs and short periods", periodic},
      {"random", codec_random(70000, 52)},
  };
  std::mt19937_64 rng(53);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes body;
    ASSERT_TRUE(compress_with(toofast_compress_plain, c.in, cf_toofast_bound(c.in.size()), &body));
    bytes raw;
    ASSERT_TRUE(decode(body, c.in.size(), &raw));
    EXPECT_EQ(raw, c.in);
    for (int round = 0; round < 12; ++round) {
      bytes bad = body;
      if (round % 2) {
        bad.resize(bad.size() - 1 - rng() % (bad.size() / 4));
      } else {
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      // Both buffers start with the same filler, so the comparison below also means something for
      // failed bodies: bytes past the failure point must still be 0xEE, and a decoder that stops
      // early or writes ahead is noticed.
      bytes want(c.in.size(), 0xEE), got(c.in.size(), 0xEE);
      const bool ok = reference_decode(bad, c.in.size(), &want);
      ASSERT_EQ(cf_toofast_decompress(bad.data(), bad.size(), got.data(), got.size()), ok) << round;
      ASSERT_EQ(got, want) << round;
    }
    toofast_state_t state;
    ASSERT_TRUE(toofast_init(&state, body.data(), body.size(), c.in.size()));
    bytes out(c.in.size());
    size_t at = 0;
    // For the 70000-byte input, 65649 bytes are done when 70001 comes up, so the loop ends there
    // and the final call takes the other 4351.
    for (size_t n : {100, 65536, 5, 8, 70001, 3}) {
      if (n > c.in.size() - at) break;
      ASSERT_TRUE(toofast_decompress(&state, out.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(toofast_decompress(&state, out.data() + at, c.in.size() - at));
    EXPECT_EQ(out, c.in);
  }
}

TEST(Toofast, ThreadsMayMakeTheFirstChoiceAtOnce) {
  // Each test runs in its own process, so these calls make the choice.
  const bytes in = codec_text(4096);
  bytes want;
  ASSERT_TRUE(compress_with(toofast_compress_plain, in, cf_toofast_bound(in.size()), &want));
  std::vector<std::thread> threads;
  // One int per thread, since the packed bits of vector<bool> would make neighbouring writes a
  // data race.
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(cf_toofast_bound(in.size()));
      size_t n = 0;
      same[t] = cf_toofast_compress(in.data(), in.size(), out.data(), out.size(), &n) &&
                bytes(out.begin(), out.begin() + n) == want;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
}
