// The blocklet compressor against bp_parsed_blocklet_compress alone: every
// blocklet of a run, whichever thread took it, comes out with the same
// flags, lengths and bytes, while the waiting side reads each as soon as it
// is done (run under ThreadSanitizer too). Runs left half-way and empty
// runs leave nothing behind.
#include "vuridodid/lib/parse/bp_blocklet_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

const uint64_t kMax = 9000;

// Text, noise and runs, so that some blocklets compress and some do not.
std::vector<std::vector<uint8_t>> make_data(size_t count) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> all(count);
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> &d = all[i];
    d.resize(1 + rng() % kMax);
    for (size_t j = 0; j < d.size(); ++j) {
      switch (i % 3) {
        case 0: d[j] = static_cast<uint8_t>("compress on workers "[j % 20]); break;
        case 1: d[j] = static_cast<uint8_t>(rng()); break;
        default: d[j] = static_cast<uint8_t>(j / 700); break;
      }
    }
  }
  return all;
}

std::vector<bp_parsed_blocklet_t> blocklets_of(const std::vector<std::vector<uint8_t>> &data) {
  std::vector<bp_parsed_blocklet_t> out(data.size());
  signature_t *sg = sg_create(SF_MD5);
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t hash[16];
    sg_compute(sg, data[i].data(), data[i].size(), hash);
    bp_parsed_blocklet_set(&out[i], data[i].data(), data[i].size(), 0, data[i].size(), data[i].size(),
                           BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, hash, 16);
  }
  sg_destroy(sg);
  return out;
}

std::vector<uint8_t> bytes_of(const bp_parsed_blocklet_t &b) {
  const uint64_t n = (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b.compressed_length : b.length;
  return std::vector<uint8_t>(b.data, b.data + n);
}

}  // namespace

TEST(BpBlockletCompressor, EveryBlockletAsTheSerialCompressionLeavesIt) {
  const auto data = make_data(300);
  // The reference: one compressor, one blocklet at a time.
  std::vector<bp_parsed_blocklet_t> serial = blocklets_of(data);
  std::vector<std::vector<uint8_t>> expected(serial.size());
  {
    compress_t *z = compress_new(COMPRESS_LZ_JB, 3);
    std::vector<uint8_t> work(kMax + 4), block(kMax + 64);
    for (size_t i = 0; i < serial.size(); ++i) {
      if (i % 7 == 3) {
        expected[i] = bytes_of(serial[i]);
        continue;  // left alone below too
      }
      ASSERT_EQ(bp_parsed_blocklet_compress(&serial[i], z, 3, work.data(), work.size(), block.data(),
                                            block.size(), nullptr),
                nullptr);
      expected[i] = bytes_of(serial[i]);
    }
    compress_free(z);
  }
  int compressed = 0;
  for (const auto &b : serial) compressed += (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  ASSERT_GT(compressed, 50);
  ASSERT_LT(compressed, 250);

  for (uint32_t workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(workers);
    bp_blocklet_compressor_t *c = bp_blocklet_compressor_create(COMPRESS_LZ_JB, 3, kMax, workers);
    for (int round = 0; round < 2; ++round) {
      std::vector<bp_parsed_blocklet_t> run = blocklets_of(data);
      std::vector<uint8_t> skip(run.size());
      for (size_t i = 0; i < skip.size(); ++i) skip[i] = i % 7 == 3;
      bp_blocklet_compressor_start(c, run.data(), skip.data(), run.size());
      for (size_t i = 0; i < run.size(); ++i) {
        ASSERT_EQ(bp_blocklet_compressor_wait(c, i), nullptr);
        ASSERT_EQ(run[i].flags, serial[i].flags) << i;
        ASSERT_EQ(run[i].compressed_length, serial[i].compressed_length) << i;
        ASSERT_EQ(bytes_of(run[i]), expected[i]) << i;
      }
    }
    bp_blocklet_compressor_destroy(c);
  }
}

TEST(BpBlockletCompressor, RunsLeftHalfWayOrEmptyEndCleanly) {
  const auto data = make_data(200);
  bp_blocklet_compressor_t *c = bp_blocklet_compressor_create(COMPRESS_LZ_JB, 2, kMax, 2);
  std::vector<bp_parsed_blocklet_t> first = blocklets_of(data);
  bp_blocklet_compressor_start(c, first.data(), nullptr, first.size());
  ASSERT_EQ(bp_blocklet_compressor_wait(c, 10), nullptr);
  // Waiting for 10 says nothing of 0: a worker may still be on it.
  ASSERT_EQ(bp_blocklet_compressor_wait(c, 0), nullptr);
  EXPECT_NE(first[0].flags & (BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE), 0u);
  // A new run drops the old one once its workers are done with it.
  std::vector<bp_parsed_blocklet_t> second = blocklets_of(data);
  bp_blocklet_compressor_start(c, second.data(), nullptr, 5);
  ASSERT_EQ(bp_blocklet_compressor_wait(c, 4), nullptr);
  error_stack_t *e = bp_blocklet_compressor_wait(c, 5);  // past the run
  EXPECT_NE(e, nullptr);
  es_free(e);
  bp_blocklet_compressor_start(c, nullptr, nullptr, 0);
  bp_blocklet_compressor_destroy(c);
  bp_blocklet_compressor_destroy(nullptr);
}
