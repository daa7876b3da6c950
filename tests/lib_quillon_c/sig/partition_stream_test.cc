// Cuts do not depend on how a stream is delivered: block by block, with the
// tail passed again before the next bytes, gives the whole-stream cuts for
// Flex5, Fixed-01 and MD5-02; and one inserted byte leaves nearly every
// later Flex5 blocklet unchanged (the share is printed, Fixed-01's beside).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/sig/blocklet_parser.h"
#include "partition_test_util.h"

namespace {


TEST(PartitionStream, BlockByBlockEqualsWholeStream) {
  struct c {
    const char *parser;
    lengths_t l;
    uint64_t lookahead;  // MD5-02 tests the 16 bytes after a cut
    size_t size;
  };
  const c cases[] = {
      {"Flex5-03", {8192, 16384, 32768}, 0, 2u << 20},
      {"Flex5-01", {512, 2048, 8192}, 0, 1u << 20},
      {"Flex5-02", {700, 3000, 9000}, 0, 1u << 20},
      {"Fixed-01", {0, 2048, 0}, 0, 1u << 20},
      {"MD5-02", {128, 2048, 8192}, 16, 256u << 10},
  };
  std::mt19937_64 rng(2027);
  for (const c &t : cases) {
    SCOPED_TRACE(t.parser);
    const std::vector<uint8_t> data = random_data(t.size, t.size);
    blocklet_parser_t *p = make_parser(t.parser, t.l);
    const std::vector<uint64_t> whole = cut_stream(p, data.data(), data.size());
    // Tiny blocks re-cut the tail thousands of times: not for MD5-02.
    for (uint64_t mean_block : {100ull, 5000ull, 70000ull}) {
      if (t.lookahead != 0 && mean_block < 1000) continue;
      for (int round = 0; round < (mean_block < 1000 ? 1 : 2); ++round) {
        const auto ends = random_block_ends(rng, data.size(), mean_block);
        ASSERT_EQ(cut_in_blocks(p, data.data(), data.size(), ends, t.lookahead), whole)
            << "blocks of about " << mean_block;
      }
    }
    blocklet_parser_free(p);
  }
}

// Share of the blocklets after the insertion that the original has too
// (same bytes: same start and length once the inserted byte is skipped).
double unchanged_share(const char *parser, lengths_t l, const std::vector<uint8_t> &original,
                       uint64_t insert_at) {
  std::vector<uint8_t> changed = original;
  changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(insert_at), 0x5A);
  blocklet_parser_t *p = make_parser(parser, l);
  std::set<std::pair<uint64_t, uint64_t>> before;
  uint64_t at = 0;
  for (uint64_t c : cut_stream(p, original.data(), original.size())) {
    before.insert({at, c});
    at += c;
  }
  uint64_t later = 0, same = 0;
  at = 0;
  for (uint64_t c : cut_stream(p, changed.data(), changed.size())) {
    if (at > insert_at) {
      ++later;
      same += before.count({at - 1, c});
    }
    at += c;
  }
  blocklet_parser_free(p);
  return later ? static_cast<double>(same) / later : 0.0;
}

TEST(PartitionStream, OneInsertedByteLeavesLaterBlockletsAlone) {
  const std::vector<uint8_t> data = random_data(64, 64u << 20);
  const lengths_t server = {8192, 16384, 32768};
  const double flex5 = unchanged_share("Flex5-03", server, data, 1024);
  const double fixed = unchanged_share("Fixed-01", {0, 16384, 0}, data, 1024);
  std::printf("one byte inserted at 1 KiB of 64 MiB: Flex5 keeps %.4f%% of later blocklets, "
              "Fixed-01 %.4f%%\n",
              100 * flex5, 100 * fixed);
  EXPECT_GT(flex5, 0.999);
  EXPECT_LT(fixed, 0.01);
}

}  // namespace
