// The blocklet verifier against bp_parsed_blocklet_verify of each blocklet
// alone: plain, LZJB-compressed and corrupt copies in batches that end
// inside, at and past a worker's run, with 0, 1 and 3 workers and one object
// reused across batches (run under ThreadSanitizer too).
#include "vuridodid/lib/parse/bp_blocklet_verifier.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

// Generates batches whose good and corrupt members are known by index, runs the verifier over them
// and compares its answers with a direct verify of the same blocklets. make_batch fills a Batch,
// and the test hands its pointer array to the verifier together with a signature object and an
// array for the answers. One verifier serves all the batch sizes for a given worker count before
// it is destroyed.
const uint64_t kMax = 9000;

// The first three vectors own the buffers given to the blocklets, one per index. The pointers are
// addresses of elements of blocklets, so that vector must not be resized once they are taken.
struct Batch {
  std::vector<std::vector<uint8_t>> data, blocks, copies;
  std::vector<bp_parsed_blocklet_t> blocklets;
  std::vector<bp_parsed_blocklet_t *> pointers;
};

// Text (compressed), noise (left plain) and every fifth a corrupt copy.
void make_batch(size_t count, uint32_t seed, Batch *out) {
  std::mt19937 rng(seed);
  signature_t *sg = sg_create(SF_MD5);
  compress_t *z = compress_new(COMPRESS_LZ_JB, 3);
  std::vector<uint8_t> work(kMax + 4);
  out->data.assign(count, {});
  out->blocks.assign(count, std::vector<uint8_t>(kMax + 64));
  out->copies.assign(count, std::vector<uint8_t>(kMax + 64));
  out->blocklets.assign(count, {});
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> &d = out->data[i];
    d.resize(1 + rng() % kMax);
    for (size_t j = 0; j < d.size(); ++j)
      d[j] = i % 2 == 0 ? static_cast<uint8_t>("verify on workers "[j % 18]) : static_cast<uint8_t>(rng());
    uint8_t hash[16];
    // The digest is taken of the plain bytes, before any compression below.
    sg_compute(sg, d.data(), d.size(), hash);
    bp_parsed_blocklet_t &b = out->blocklets[i];
    bp_parsed_blocklet_set(&b, d.data(), d.size(), 0, d.size(), d.size(), BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0,
                           hash, 16);
    if (i % 2 == 0) {
      ASSERT_EQ(bp_parsed_blocklet_compress(&b, z, 3, work.data(), work.size(), out->blocks[i].data(),
                                            out->blocks[i].size(), nullptr),
                nullptr);
    }
    // Hits indexes 3, 8, 13 and so on, alternately odd and even, so both noise and text blocklets
    // get corrupted.
    if (i % 5 == 3) {
      bp_parsed_blocklet_t bad;
      bp_parsed_blocklet_corrupt_copy(&b, &bad, out->copies[i].data(), out->copies[i].size());
      b = bad;
    }
  }
  out->pointers.clear();
  for (auto &b : out->blocklets) out->pointers.push_back(&b);
  compress_free(z);
  sg_destroy(sg);
}

}  // namespace

TEST(BpBlockletVerifier, EveryBatchAnswersAsEachBlockletAlone) {
  signature_t *sg = sg_create(SF_MD5);
  for (uint32_t workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(workers);
    bp_blocklet_verifier_t *v = bp_blocklet_verifier_create(workers);
    // Restarts for each worker count, so all of them see the same sequence of batches.
    uint32_t seed = 1;
    for (size_t count : {0, 1, 8, 9, 17, 64, 301}) {
      SCOPED_TRACE(count);
      Batch batch;
      make_batch(count, seed++, &batch);
      // 9 is neither answer. A slot left unwritten fails the comparison for a good blocklet and
      // the refused count for a corrupt one.
      std::vector<uint8_t> ok(count, 9);
      bp_blocklet_verifier_run(v, batch.pointers.data(), count, sg, true, ok.data());
      size_t refused = 0, compressed = 0;
      for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ok[i] == 1, bp_parsed_blocklet_verify(nullptr, &batch.blocklets[i], sg, true));
        ASSERT_EQ(ok[i] == 1, i % 5 != 3);
        refused += ok[i] == 0;
        compressed += (batch.blocklets[i].flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
      }
      // Counts the indexes that leave 3 when divided by 5: 8 blocklets give 9 / 5 = 1 (index 3), 9
      // give 2 (3 and 8), 301 give 60.
      EXPECT_EQ(refused, (count + 1) / 5);
      if (count >= 8) {
        EXPECT_GT(compressed, 0u);
      }
    }
    bp_blocklet_verifier_destroy(v);
  }
  // Destroying a null verifier is allowed.
  bp_blocklet_verifier_destroy(nullptr);
  sg_destroy(sg);
}
