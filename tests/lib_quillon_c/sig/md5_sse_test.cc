// The parallel MD5 gives exactly the serial digests: on randomized batches
// of unaligned buffers, at every lane count of the kernels, on the edge
// lengths around whole blocks, and in its own self-check; OpenSSL's MD5 is
// the outside reference.
#include "lib_quillon_c/sig/md5_sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/sig/sig_test_util.h"

namespace {

struct batch_t {
  std::vector<unsigned char> arena;
  std::vector<sg_vector_record_t> records;
  std::vector<std::vector<unsigned char>> outs;
  std::vector<std::pair<const unsigned char *, uint64_t>> inputs;  // by record number
};

// count buffers of the given lengths, each at a random odd offset in one
// arena, so that no buffer is aligned.
void make_batch(std::mt19937_64 &rng, const std::vector<uint64_t> &lengths, batch_t *b) {
  uint64_t total = 0;
  for (uint64_t n : lengths) total += n + 8;
  b->arena = random_bytes(rng, total + 8);
  b->outs.assign(lengths.size(), std::vector<unsigned char>(16, 0xEE));
  b->records.clear();
  b->inputs.clear();
  uint64_t at = 1;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const unsigned char *p = b->arena.data() + at + (rng() % 7);
    b->records.push_back({p, lengths[i], b->outs[i].data()});
    b->inputs.push_back({p, lengths[i]});
    at += lengths[i] + 8;
  }
}

void expect_serial(const batch_t &b) {
  for (size_t i = 0; i < b.inputs.size(); ++i) {
    unsigned char serial[16];
    sf_md5_buffer(b.inputs[i].first, b.inputs[i].second, serial);
    ASSERT_EQ(hex_upper(b.outs[i].data(), 16), hex_upper(serial, 16))
        << "record " << i << " length " << b.inputs[i].second;
  }
}

TEST(Md5Sse, RandomBatchesEqualSerialMd5) {
  std::mt19937_64 rng(424242);
  // One batch of the largest count, then random counts; lengths up to
  // 100 KiB, capped for large batches so a batch stays near 20 MB.
  std::vector<uint64_t> counts = {2000, 0, 1};
  for (int i = 0; i < 5; ++i) counts.push_back(rng() % 2001);
  for (uint64_t count : counts) {
    std::vector<uint64_t> lengths(count);
    const uint64_t longest = count > 400 ? 40000000 / count : 100 * 1024;
    for (auto &n : lengths) n = rng() % (longest + 1);
    batch_t b;
    make_batch(rng, lengths, &b);
    md5_sse_multi(b.records.data(), b.records.size());
    expect_serial(b);
    for (size_t i = 1; i < b.records.size(); ++i)
      ASSERT_GE(b.records[i - 1].length, b.records[i].length);
  }
}

TEST(Md5Sse, EdgeLengthsAndLaneCounts) {
  std::mt19937_64 rng(99);
  const uint64_t edges[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 511, 512, 513, 4096};
  for (int lanes = 1; lanes <= 40; ++lanes) {
    std::vector<uint64_t> lengths;
    for (int i = 0; i < lanes; ++i) lengths.push_back(edges[rng() % 14] + (rng() % 3) * 64);
    batch_t b;
    make_batch(rng, lengths, &b);
    md5_sse_multi(b.records.data(), b.records.size());
    expect_serial(b);
  }
  // Every record shorter than a block: no kernel runs.
  batch_t b;
  make_batch(rng, {0, 3, 63, 17, 0, 40, 62, 1, 9, 10, 11, 12, 13, 14}, &b);
  md5_sse_multi(b.records.data(), b.records.size());
  expect_serial(b);
}

TEST(Md5Sse, SharedPrefixesAndOpenSslAgree) {
  std::mt19937_64 rng(3);
  std::vector<unsigned char> data = random_bytes(rng, 5000);
  std::vector<std::vector<unsigned char>> outs(30, std::vector<unsigned char>(16));
  std::vector<sg_vector_record_t> records;
  for (int i = 0; i < 30; ++i) records.push_back({data.data(), uint64_t(i) * 151, outs[i].data()});
  sg_vector(SF_MD5, records.data(), records.size());
  for (int i = 0; i < 30; ++i) {
    std::vector<unsigned char> prefix(data.begin(), data.begin() + i * 151);
    EXPECT_EQ(hex_upper(outs[i].data(), 16), reference_digest("md5", prefix)) << i;
  }
}

TEST(Md5Sse, CountZeroWritesNothingAndKeepsOrder) {
  unsigned char out[16] = {};
  sg_vector_record_t r[2] = {{"a", 1, out}, {"bb", 2, out}};
  md5_sse_multi(r, 0);
  EXPECT_EQ(r[0].length, 1u);
  EXPECT_EQ(out[0], 0);
}

// Each kernel on its own: k blocks in every lane equal one transform per lane.
TEST(Md5Sse, KernelsMatchTheSerialTransform) {
  std::mt19937_64 rng(8);
  std::vector<unsigned char> data = random_bytes(rng, 11 * 64 * 5 + 11);
  for (int n = 2; n <= 11; ++n) {
    for (uint64_t k : {0ull, 1ull, 5ull}) {
      uint32_t st[11][4], ref[11][4];
      const unsigned char *d[11];
      for (int l = 0; l < n; ++l) {
        for (int w = 0; w < 4; ++w) st[l][w] = ref[l][w] = static_cast<uint32_t>(rng());
        d[l] = data.data() + 1 + l * 64 * 5;
        sf_md5_transform(ref[l], d[l], k);
      }
      switch (n) {
#define L(i) st[i], d[i]
        case 2: md5_sse_kernel_2(L(0), L(1), k); break;
        case 3: md5_sse_kernel_3(L(0), L(1), L(2), k); break;
        case 4: md5_sse_kernel_4(L(0), L(1), L(2), L(3), k); break;
        case 5: md5_sse_kernel_5(L(0), L(1), L(2), L(3), L(4), k); break;
        case 6: md5_sse_kernel_6(L(0), L(1), L(2), L(3), L(4), L(5), k); break;
        case 7: md5_sse_kernel_7(L(0), L(1), L(2), L(3), L(4), L(5), L(6), k); break;
        case 8: md5_sse_kernel_8(L(0), L(1), L(2), L(3), L(4), L(5), L(6), L(7), k); break;
        case 9: md5_sse_kernel_9(L(0), L(1), L(2), L(3), L(4), L(5), L(6), L(7), L(8), k); break;
        case 10:
          md5_sse_kernel_10(L(0), L(1), L(2), L(3), L(4), L(5), L(6), L(7), L(8), L(9), k);
          break;
        case 11:
          md5_sse_kernel_11(L(0), L(1), L(2), L(3), L(4), L(5), L(6), L(7), L(8), L(9), L(10), k);
          break;
#undef L
      }
      for (int l = 0; l < n; ++l)
        for (int w = 0; w < 4; ++w) ASSERT_EQ(st[l][w], ref[l][w]) << n << " " << k << " " << l;
    }
  }
}

// Every kernel set this processor runs, by lane count and by batch, against
// the serial transform and digests; a set the processor lacks is skipped
// (the fastest one is the one the cases above ran).
TEST(Md5Sse, EverySetMatchesSerialMd5) {
  std::mt19937_64 rng(31);
  std::vector<unsigned char> data = random_bytes(rng, MAX_PARALLEL * 64 * 5 + 11);
  int sets = 0;
  for (int set : {MD5_SSE_SET_SSE2, MD5_SSE_SET_AVX512}) {
    const md5_sse_kernel_fn *kernels = md5_sse_kernels(set);
    if (kernels == nullptr) continue;
    ++sets;
    for (int n = 1; n <= MAX_PARALLEL; ++n) {
      for (uint64_t k : {0ull, 1ull, 5ull}) {
        uint32_t st[MAX_PARALLEL][4], ref[MAX_PARALLEL][4];
        uint32_t *sp[MAX_PARALLEL];
        const unsigned char *d[MAX_PARALLEL];
        for (int l = 0; l < n; ++l) {
          for (int w = 0; w < 4; ++w) st[l][w] = ref[l][w] = static_cast<uint32_t>(rng());
          sp[l] = st[l];
          d[l] = data.data() + 1 + l * 64 * 5;
          sf_md5_transform(ref[l], d[l], k);
        }
        kernels[n](sp, d, k);
        for (int l = 0; l < n; ++l)
          for (int w = 0; w < 4; ++w)
            ASSERT_EQ(st[l][w], ref[l][w]) << set << " " << n << " " << k << " " << l;
      }
    }
    // Uneven batches as a small parse gives them (lanes leave and refill at
    // different blocks), and edge lengths.
    const std::vector<std::vector<uint64_t>> batches = {
        {8192, 32768, 16000, 9001, 20480},
        {0, 1, 63, 64, 65, 127, 128},
        {32768, 100, 32768, 5000, 31000, 64, 12000, 8192, 1, 30000, 29999, 17, 4000, 20000},
        {70000}};
    for (const auto &lengths : batches) {
      batch_t b;
      make_batch(rng, lengths, &b);
      md5_sse_multi_set(b.records.data(), b.records.size(), kernels);
      expect_serial(b);
    }
  }
  EXPECT_GE(sets, 1);
  EXPECT_NE(md5_sse_kernels(MD5_SSE_SET_SSE2), nullptr);
}

TEST(Md5Sse, PackPutsTheFirstLaneInTheMostSignificantElement) {
  uint32_t s[5][4];
  uint32_t *p[5];
  for (int l = 0; l < 5; ++l) {
    for (int w = 0; w < 4; ++w) s[l][w] = 100 * l + w;
    p[l] = s[l];
  }
  __m128i v[8];
  md5_sse_pack(v, 5, p);
  uint32_t e[4];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(e), v[1]);  // group 0, word B
  EXPECT_EQ(e[3], 1u);
  EXPECT_EQ(e[2], 101u);
  EXPECT_EQ(e[0], 301u);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(e), v[4]);  // group 1, word A
  EXPECT_EQ(e[3], 400u);
  EXPECT_EQ(e[2], 0u);
  EXPECT_EQ(e[0], 0u);
  for (auto &row : s) std::fill(row, row + 4, 0);
  md5_sse_unpack(v, 5, p);
  EXPECT_EQ(s[4][0], 400u);
  EXPECT_EQ(s[3][3], 303u);
}

TEST(Md5Sse, SelfCheckPasses) {
  core_capture capture;
  md5_sse_self_check();
  EXPECT_TRUE(capture.asserts().empty());
}

TEST(Md5, OneCallFormsAndSeal) {
  unsigned char d[16];
  sf_md5_buffer("abc", 3, d);
  EXPECT_EQ(hex_upper(d, 16), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TRUE(sf_md5_check("abc", 3, d));
  EXPECT_FALSE(sf_md5_check("abd", 3, d));
  sf_md5_context_t c;
  md5_sig_init(&c);
  sf_md5_feed_u32(&c, 0x61626364u);
  md5_sig_final(&c, d);
  EXPECT_TRUE(md5_sig_check("abcd", 4, d));

  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
  block_t block = {bytes, sizeof bytes};
  sf_md5_block_seal(&block);
  sf_md5_buffer(bytes, 24, d);
  EXPECT_EQ(std::memcmp(bytes + 24, d, 16), 0);
  EXPECT_TRUE(sf_md5_block_check(&block));
  bytes[3] ^= 1;
  EXPECT_FALSE(sf_md5_block_check(&block));
  block_t tiny = {bytes, 15};
  EXPECT_FALSE(sf_md5_block_check(&tiny));
}

}  // namespace
