// The parse-and-hash pipeline: in every mode and with 1 to 8 workers the
// cuts are the partitioner's and the hashes hashlib's MD5 and SHA-1 of each
// blocklet; batching in mode 0, forced boundaries, waits past the end,
// worker strides and reset, the whole-file cut, and refused settings.
#include "lib_quillon_c/sig/blocklets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/pf_fixed.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "partition_test_util.h"

namespace {

// The library's threads need the thread package.
struct thread_package : ::testing::Environment {
  // gtest calls this once, before the first test, and deletes the environment object itself, so
  // the new below has no matching delete.
  void SetUp() override { rs_thread_package_init(); }
};
::testing::Environment *const g_threads = ::testing::AddGlobalTestEnvironment(new thread_package);


// One block as read back: entry i of both vectors belongs to blocklet i, so they always grow
// together.
struct result_t {
  std::vector<uint64_t> lengths;
  std::vector<std::string> hashes;  // lower-case hex
  bool operator==(const result_t &o) const { return lengths == o.lengths && hashes == o.hashes; }
};


// Every blocklet of the block, read by number as a consumer would.
result_t read_all(blocklets_object_t *b) {
  // The loop needs no count: the wait returns false for the first number past the end. A block
  // that was reset and not parsed again therefore gives an empty result.
  result_t r;
  unsigned char hash[SF_MAX_WIDTH];
  // The buffer fits the widest signature, and only the first width bytes go into the hex string.
  const uint64_t width = blocklets_hash_width(b);
  for (uint64_t i = 0; blocklets_wait_parsed(b, i); ++i) {
    r.lengths.push_back(blocklets_get(b, i, hash));
    r.hashes.push_back(hex_lower(hash, width));
  }
  return r;
}

// Writes one "offset length hash" line per blocklet, the form python_listing_check takes. Offsets
// are the running sum of the lengths, so lengths 100 and 50 give lines starting "0 100" and "100
// 50".
std::string listing(const result_t &r) {
  std::string s;
  uint64_t at = 0;
  for (size_t i = 0; i < r.lengths.size(); ++i) {
    s += std::to_string(at) + " " + std::to_string(r.lengths[i]) + " " + r.hashes[i] + "\n";
    at += r.lengths[i];
  }
  return s;
}

// Modes 0 and 1 are run with no workers. Modes 2 and 3 need at least one, as RefusedSettings
// checks.
struct mode_t {
  uint32_t mode;
  uint64_t workers;
};

// Mode 0 comes first, so in the test below its result is the one the other modes are compared
// with.
const mode_t kModes[] = {{0, 0}, {1, 0}, {2, 1}, {2, 3}, {2, 8}, {3, 1}, {3, 2}, {3, 5}, {3, 8}};

// Cuts are checked against the partitioner run directly, and hashes against the first run. Only
// that first run goes to python, since equality with it carries the verdict over to every other
// mode, worker count and block count.
TEST(Blocklets, EveryModeGivesThePartitionersCutsAndHashlibsHashes) {
  const std::vector<uint8_t> data = random_data(1, 3u << 20);
  // The lengths are minimum, mean and maximum.
  blocklet_parser_t *parser = make_parser("Flex5-03", {2048, 8192, 32768});
  const std::vector<uint64_t> cuts = cut_stream(parser, data.data(), data.size());
  for (uint32_t sig : {uint32_t{SF_MD5}, uint32_t{SF_SHA1}}) {
    result_t first;
    for (const mode_t &m : kModes) {
      // The hash block count: 1 makes every blocklet its own batch, while 3 MiB at a mean of 8192
      // gives roughly 384 blocklets, so a batch of 1000 is unlikely to fill.
      for (uint64_t hbc : {1ull, 64ull, 1000ull}) {
        SCOPED_TRACE("signature " + std::to_string(sig) + " mode " + std::to_string(m.mode) +
                     " workers " + std::to_string(m.workers) + " block " + std::to_string(hbc));
        blocklets_object_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, sig, m.mode, hbc, m.workers, &b), nullptr);
        blocklets_parse(b, data.data(), data.size(), nullptr, 0);
        const result_t r = read_all(b);
        EXPECT_EQ(r.lengths, cuts);
        // The data is not empty, so this is true only for the first run of each signature.
        if (first.lengths.empty()) first = r;
        EXPECT_TRUE(r == first);
        // A second block after a reset numbers its blocklets from 0 again.
        blocklets_reset(b);
        // Another start and a shorter length give different cuts, so anything left over from the
        // first block would show up in the comparison.
        blocklets_parse(b, data.data() + 1000, 300000, nullptr, 0);
        EXPECT_EQ(read_all(b).lengths, cut_stream(parser, data.data() + 1000, 300000));
        blocklets_destroy(b);
      }
    }
    EXPECT_EQ(python_listing_check(sig == SF_MD5 ? "md5" : "sha1", data, listing(first)), "");
  }
  // Every object made in the loops used this one parser, so it is freed only after the last of
  // them is destroyed.
  blocklet_parser_free(parser);
}

// A block whose last blocklet is hashed only on request gives the same
// cuts and hashes in every mode, also when two threads ask for that hash at
// once, when the block's count is a multiple of the hash block count (the
// last is hashed with its batch), and when nobody asks before the next
// block or the end (no wait hangs on it).
TEST(Blocklets, LastHashedOnRequestIsTheSameHash) {
  const std::vector<uint8_t> data = random_data(3, 1u << 20);
  blocklet_parser_t *flex = make_parser("Flex5-03", {2048, 8192, 32768});
  blocklet_parser_t *fixed = blocklet_parser_new(pf_fixed);
  blocklet_parser_set_mean(fixed, 100);
  // With batches of 64 and 100-byte blocklets, 6400 bytes fill exactly one batch, 6401 add a 65th
  // blocklet of one byte, and 50 make a single short one.
  struct block_t {
    blocklet_parser_t *parser;
    uint64_t length;
  } blocks[] = {{flex, data.size()}, {flex, 5000}, {fixed, 6400}, {fixed, 6401}, {fixed, 50}};
  for (const block_t &k : blocks) {
    for (const mode_t &m : kModes) {
      SCOPED_TRACE("length " + std::to_string(k.length) + " mode " + std::to_string(m.mode) +
                   " workers " + std::to_string(m.workers));
      blocklets_object_t *b = nullptr;
      ASSERT_EQ(blocklets_create(nullptr, k.parser, SF_MD5, m.mode, 64, m.workers, &b), nullptr);
      blocklets_parse(b, data.data(), k.length, nullptr, 0);
      // The ordinary parse on the same object supplies the expected cuts and hashes for the lazy
      // one.
      const result_t want = read_all(b);
      blocklets_reset(b);
      blocklets_parse_lazy_last(b, data.data(), k.length, nullptr, 0);
      // None of the blocks is empty, so the count is at least 1 and the subtraction cannot wrap.
      const uint64_t last = blocklets_parsed_count(b) - 1;
      unsigned char h1[SF_MAX_WIDTH] = {}, h2[SF_MAX_WIDTH] = {};
      // Carries the arguments through the thread's single void pointer. It lives on this stack
      // frame, so the thread must be joined before the iteration ends.
      struct ask_t {
        blocklets_object_t *b;
        uint64_t i;
        unsigned char *hash;
      } ask{b, last, h2};
      thread_t *other = rs_thread_create(
          [](void *a) {
            auto *q = static_cast<ask_t *>(a);
            blocklets_get(q->b, q->i, q->hash);
          },
          &ask, "asker");
      ASSERT_NE(other, nullptr);
      // Runs while the other thread may be asking for the same blocklet; either may come first,
      // and both must get the full hash.
      blocklets_get(b, last, h1);
      // h2 is written by the other thread, so it may be read only after this join.
      rs_thread_join(other);
      // 16 bytes is the width of MD5.
      EXPECT_EQ(hex_lower(h1, 16), want.hashes.back());
      EXPECT_EQ(hex_lower(h2, 16), want.hashes.back());
      // Reads the last blocklet once more, now that its hash exists, along with all the others.
      EXPECT_TRUE(read_all(b) == want);
      // Never asked for: the next block and the end go on.
      blocklets_reset(b);
      blocklets_parse_lazy_last(b, data.data(), k.length, nullptr, 0);
      // Must return although the last hash was never requested; counting it as outstanding work
      // would hang here.
      blocklets_wait_idle(b);
      blocklets_reset(b);
      blocklets_parse_lazy_last(b, data.data(), k.length, nullptr, 0);
      // Destroys the object straight after a lazy parse, with neither a request nor a wait in
      // between.
      blocklets_destroy(b);
    }
  }
  blocklet_parser_free(fixed);
  blocklet_parser_free(flex);
}

// A partitioner cutting 100 bytes that notes how many blocklets were hashed
// whenever it is asked for a cut.
blocklets_object_t *g_observed;
// One entry for each cut requested while g_observed is set, in cut order.
std::vector<uint32_t> g_hashed_at_cut;
// Passes every operation on to pf_fixed, so the cuts are the same as without the observation.
uint64_t observing(uint32_t op, void *context, const void *data, uint64_t value) {
  // The operation is also needed with no object under observation, hence the null test.
  if (op == BLOCKLET_PARSER_OP_NEXT_CUT && g_observed != nullptr) {
    uint32_t hashed = 0;
    blocklets_counter_get(g_observed->counter, nullptr, &hashed);
    g_hashed_at_cut.push_back(hashed);
  }
  return pf_fixed(op, context, data, value);
}

// 10000 bytes at 100 each make 100 blocklets: one full batch of 64 and a remainder of 36.
TEST(Blocklets, ModeZeroHashesInBlocksOfTheCount) {
  blocklet_parser_t *parser = blocklet_parser_new(observing);
  blocklet_parser_set_mean(parser, 100);
  const std::vector<uint8_t> data = random_data(2, 10000);
  blocklets_object_t *b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SF_MD5, 0, 64, 0, &b), nullptr);
  // Set only now because the object does not exist before create returns, and cleared after the
  // parse so that the pointer never outlives the object.
  g_observed = b;
  g_hashed_at_cut.clear();
  blocklets_parse(b, data.data(), data.size(), nullptr, 0);
  g_observed = nullptr;
  ASSERT_EQ(g_hashed_at_cut.size(), 100u);
  // Requests 0 to 63 find nothing hashed. Request 64 comes after the first batch and finds 64, and
  // the number stays there because the other 36 are hashed only after the last cut.
  for (size_t k = 0; k < 100; ++k) EXPECT_EQ(g_hashed_at_cut[k], k < 64 ? 0u : 64u) << k;
  uint32_t parsed = 0, hashed = 0;
  blocklets_counter_get(b->counter, &parsed, &hashed);
  EXPECT_EQ(parsed, 100u);
  EXPECT_EQ(hashed, 100u);
  unsigned char hash[16];
  EXPECT_EQ(blocklets_get(b, 99, hash), 100u);
  // Blocklets are numbered 0 to 99, so 100 is the first past the end: the wait gives false and the
  // get a length of 0.
  EXPECT_FALSE(blocklets_wait_parsed(b, 100));
  EXPECT_EQ(blocklets_get(b, 100, hash), 0u);
  EXPECT_EQ(blocklets_parsed_count(b), 100u);
  blocklets_destroy(b);
  blocklet_parser_free(parser);
}

// Parses data in mode 0 with the given boundaries, which are offsets from the start of the block,
// and returns the lengths. The signature does not matter to the callers, which look only at cuts.
std::vector<uint64_t> lengths_with_boundaries(blocklet_parser_t *parser,
                                              const std::vector<uint8_t> &data,
                                              const std::vector<uint64_t> &bounds,
                                              uint64_t min_distance) {
  array_t *a = array_new(sizeof(uint64_t));
  for (uint64_t x : bounds) array_append(a, &x);
  blocklets_object_t *b = nullptr;
  EXPECT_EQ(blocklets_create(nullptr, parser, SF_CRC32, 0, 64, 0, &b), nullptr);
  blocklets_parse(b, data.data(), data.size(), a, min_distance);
  const std::vector<uint64_t> r = read_all(b).lengths;
  blocklets_destroy(b);
  // The array is freed after the object that was given it.
  array_free(a);
  return r;
}

// Turns lengths into end offsets: {100, 50} becomes {100, 150}. The last entry is the size of the
// block.
std::vector<uint64_t> ends_of(const std::vector<uint64_t> &lengths) {
  std::vector<uint64_t> e;
  uint64_t at = 0;
  for (uint64_t l : lengths) e.push_back(at += l);
  return e;
}

bool contains(const std::vector<uint64_t> &v, uint64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(Blocklets, ForcedBoundaries) {
  const std::vector<uint8_t> data = random_data(3, 200000);
  blocklet_parser_t *parser = make_parser("Flex5-02", {512, 2048, 8192});
  const std::vector<uint64_t> plain = ends_of(cut_stream(parser, data.data(), data.size()));

  // A boundary 100 bytes on, below the minimum, ends a blocklet there.
  auto e = ends_of(lengths_with_boundaries(parser, data, {100}, 0));
  EXPECT_EQ(e.front(), 100u);
  // Closer than min_distance to the block start: ignored.
  EXPECT_EQ(ends_of(lengths_with_boundaries(parser, data, {100}, 16384)), plain);
  // Two boundaries 1000 bytes apart with min_distance 16384: one honoured.
  e = ends_of(lengths_with_boundaries(parser, data, {50000, 51000}, 16384));
  EXPECT_TRUE(contains(e, 50000));
  // 51000 may still be an end if the partitioner cuts there by itself, so it counts as a failure
  // only when the plain cuts lack it.
  EXPECT_FALSE(contains(e, 51000) && !contains(plain, 51000));
  // Far apart: both; a boundary at 0 or beyond the block changes nothing.
  e = ends_of(lengths_with_boundaries(parser, data, {0, 30001, 90007, 500000}, 16384));
  EXPECT_TRUE(contains(e, 30001));
  EXPECT_TRUE(contains(e, 90007));
  // The boundary at 500000 lies past the 200000 bytes and must not stretch the last blocklet.
  EXPECT_EQ(e.back(), data.size());
  // After a boundary the cuts are again the partitioner's from there.
  const std::vector<uint64_t> tail = cut_stream(parser, data.data() + 30001, 50000);
  const auto with = lengths_with_boundaries(parser, data, {30001}, 0);
  size_t k = 0;
  // Steps k to the blocklet that starts at the boundary; at is the offset where blocklet k begins.
  for (uint64_t at = 0; at < 30001; at += with[k++]) {
  }
  // The last length of tail is left out: it ends where the 50000 bytes end, which need not be a
  // cut in the longer block.
  for (size_t j = 0; j + 1 < tail.size() && k + j < with.size(); ++j) {
    EXPECT_EQ(with[k + j], tail[j]) << j;
  }
  // Zero min_distance with consecutive boundaries never makes an empty blocklet.
  e = lengths_with_boundaries(parser, data, {10, 11, 12, 13, 5000}, 0);
  // Here e holds lengths, not ends as above.
  for (uint64_t l : e) EXPECT_GT(l, 0u);
  // The first lengths are 10, 1, 1 and 1, so the fourth end is 13.
  EXPECT_EQ(ends_of(e)[3], 13u);
  blocklet_parser_free(parser);
}

// In mode 3 with 4 workers, worker k takes blocklets k, k + 4, k + 8 and so on.
TEST(Blocklets, WorkerStridesAndReset) {
  const std::vector<uint8_t> data = random_data(4, 1u << 20);
  blocklet_parser_t *parser = make_parser("Flex5-03", {512, 2048, 8192});
  const uint64_t count = cut_stream(parser, data.data(), data.size()).size();
  blocklets_object_t *b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SF_MD5, 3, 64, 4, &b), nullptr);
  EXPECT_EQ(blocklets_hash_thread_next_index(b->workers[2]), 2u);
  blocklets_parse(b, data.data(), data.size(), nullptr, 0);
  // Without this wait a worker could still be hashing and its next index still moving.
  blocklets_wait_idle(b);
  // Worker 2 hashed blocklets 2, 6, 10, ...: its next is the first such
  // number past the end.
  uint64_t next = 2;
  while (next < count) next += 4;
  // With 10 blocklets worker 2 would hash 2 and 6 and stand at 10; with 11 it would also hash 10
  // and stand at 14.
  EXPECT_EQ(blocklets_hash_thread_next_index(b->workers[2]), next);
  blocklets_reset(b);
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(blocklets_hash_thread_next_index(b->workers[k]), k);
  // With nothing parsed since the reset, the wait has to answer false rather than block.
  EXPECT_FALSE(blocklets_wait_parsed(b, 0));
  blocklets_check(b, CHECK_DEEP);
  blocklets_destroy(b);
  blocklet_parser_free(parser);
}

TEST(Blocklets, WholeFile) {
  // The odd 12345 bytes leave a short tail: Fixed-01 at 16384 gives 320 full blocklets and a last
  // one of 12345.
  const std::vector<uint8_t> data = random_data(5, (5u << 20) + 12345);
  const std::string path = scratch_path("whole.data");
  ASSERT_TRUE(write_file(path, data.data(), data.size()));
  for (const char *name : {"Flex5-01", "MD5-02", "Fixed-01"}) {
    SCOPED_TRACE(name);
    const bool md5 = std::string(name) == "MD5-02";
    const bool fixed = std::string(name) == "Fixed-01";
    blocklet_parser_t *parser = make_parser(name, md5 ? lengths_t{128, 2048, 8192}
                                                  : fixed ? lengths_t{0, 16384, 0}
                                                          : lengths_t{8192, 16384, 32768});
    // MD5-02 gets only the first 300 KiB, and so needs a file of its own; the other parsers share
    // the whole one.
    const std::vector<uint8_t> part(data.begin(), data.begin() + (md5 ? (300u << 10) : data.size()));
    const std::string file = md5 ? scratch_path("whole.md5") : path;
    if (md5) {
      ASSERT_TRUE(write_file(file, part.data(), part.size()));
    }
    for (const mode_t &m : {mode_t{0, 0}, mode_t{3, 3}}) {
      blocklets_object_t *b = nullptr;
      ASSERT_EQ(blocklets_create(nullptr, parser, SF_SHA1, m.mode, 64, m.workers, &b), nullptr);
      ASSERT_EQ(blocklets_parse_file(b, file.c_str()), nullptr);
      const result_t r = read_all(b);
      EXPECT_EQ(r.lengths, cut_stream(parser, part.data(), part.size()));
      if (m.mode == 0) {
        EXPECT_EQ(python_listing_check("sha1", part, listing(r)), "");
      }
      blocklets_destroy(b);
    }
    // The shared file must stay, as later passes and the missing-file check still use its path.
    if (md5) std::remove(file.c_str());
    blocklet_parser_free(parser);
  }
  blocklet_parser_t *parser = make_parser("Flex5-01", {0, 0, 0});
  blocklets_object_t *b = nullptr;
  ASSERT_EQ(blocklets_create(nullptr, parser, SF_MD5, 0, 64, 0, &b), nullptr);
  // The caller owns the returned error and frees it; the object still has to be destroyed after
  // the failure.
  error_stack_t *e = blocklets_parse_file(b, (path + ".missing").c_str());
  EXPECT_NE(e, nullptr);
  es_free(e);
  blocklets_destroy(b);
  blocklet_parser_free(parser);
  std::remove(path.c_str());
}

TEST(Blocklets, RefusedSettings) {
  blocklet_parser_t *parser = make_parser("Flex5-01", {0, 0, 0});
  // SF_ID_COUNT stands for "none found"; the loop stops at the first signature narrower than 4
  // bytes.
  uint32_t narrow = SF_ID_COUNT;
  for (uint32_t id = 0; id < SF_ID_COUNT && narrow == SF_ID_COUNT; ++id) {
    if (sg_width(id) < 4) narrow = id;
  }
  struct c {
    uint32_t signature, mode;
    uint64_t block, workers;
    const char *assertion;
  };
  std::vector<c> cases = {{SF_MD5, 2, 64, 0, "No hash threads for FPBH."},
                          {SF_MD5, 3, 64, 0, "No hash threads for BPBH."},
                          {SF_MD5, 0, 0, 0, "Zero hash block count."}};
  // The width case can be tried only if such a signature exists.
  if (narrow != SF_ID_COUNT) cases.push_back({narrow, 0, 64, 0, "Hash width too small."});
  for (const c &t : cases) {
    // A new capture for each case, made before the call, so a message from an earlier case cannot
    // satisfy this one.
    core_capture capture;
    // A non-null start value, never dereferenced, shows that a refused create itself sets the
    // pointer to null.
    blocklets_object_t *b = reinterpret_cast<blocklets_object_t *>(1);
    error_stack_t *e = blocklets_create(nullptr, parser, t.signature, t.mode, t.block, t.workers, &b);
    EXPECT_NE(e, nullptr) << t.assertion;
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(capture.asserted(t.assertion)) << t.assertion;
    es_free(e);
  }
  blocklet_parser_free(parser);
}

}  // namespace
