// Every partitioner of the table on hostile input: random bytes salted with
// mock-blocklet headers and markers, random data lengths, and random length
// settings (valid ones and ones no server may send). Under ASan and UBSan
// this proves no cut reads outside the data; every cut keeps the contract
// (and, with valid settings, the minimum and maximum).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/rs_mocklet.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "partition_test_util.h"

namespace {

uint64_t pick(std::mt19937_64 &rng) {
  static const uint64_t edges[] = {0, 1, 15, 16, 17, 63, 64, 65, 128, 4095, 4096, 1048576, 102400};
  switch (rng() % 4) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return rng() % 70000;
    default: return 64 + rng() % 20000;
  }
}

TEST(PartitionRandom, HostileInputKeepsTheContract) {
  std::mt19937_64 rng(4242);
  std::vector<uint8_t> data = random_data(77, 1u << 20);
  for (int i = 0; i < 300; ++i) {
    const size_t at = rng() % (data.size() - 64);
    if (rng() % 2) {
      rs_mocklet_header_t h{};
      h.length = static_cast<uint32_t>(rng());
      if (rng() % 2) h.length %= 100000;
      h.name_length = static_cast<uint8_t>(rng() % 33);
      rs_mocklet_write_header(&h, data.data() + at, data.size() - at);
    } else {
      const uint8_t marker[4] = {0x44, 0xD4, 0x47, 0xE5};
      std::memcpy(data.data() + at, marker, 4);
    }
  }
  core_capture capture;  // invalid settings report and go on
  for (const blocklet_parser_table_row_t *row = blocklet_parser_table; row->function; ++row) {
    blocklet_parser_t *p = blocklet_parser_new(row->function);
    const std::string name = blocklet_parser_versioned_name(p);
    for (int round = 0; round < 60; ++round) {
      lengths_t l{pick(rng), pick(rng), pick(rng)};
      if (round % 3 == 0) {  // a valid triple
        l.min = 64 + rng() % 9000;
        l.mean = l.min + 64 + rng() % 9000;
        l.max = l.mean + 64 + rng() % 30000;
      }
      if (row->id == BLOCKLET_PARSER_ID_FIXED) {
        blocklet_parser_set_mean(p, l.mean);
      } else {
        blocklet_parser_set_max(p, l.max);
        blocklet_parser_set_mean(p, l.mean);
        blocklet_parser_set_min(p, l.min);
      }
      const bool valid = blocklet_parser_lengths_check(row->id, l.min, l.mean, l.max) == nullptr;
      const uint64_t min = blocklet_parser_min(p), max = blocklet_parser_max(p);
      for (int cut = 0; cut < 40; ++cut) {
        // Data copied to the end of its own block, so a read past it is seen.
        const uint64_t len = rng() % 3 == 0 ? rng() % 100 : rng() % 60000;
        const uint64_t from = rng() % (data.size() - len);
        std::vector<uint8_t> piece(data.begin() + from, data.begin() + from + len);
        const uint64_t c = blocklet_parser_parse(p, piece.data(), len);
        SCOPED_TRACE(name + " " + std::to_string(l.min) + "/" + std::to_string(l.mean) + "/" +
                     std::to_string(l.max) + " length " + std::to_string(len));
        ASSERT_LE(c, len);
        if (len > 0) {
          ASSERT_GE(c, 1u);
        }
        if (valid && len <= min) {
          ASSERT_EQ(c, len);
        }
        if (valid && len > min) {
          ASSERT_GE(c, min);
          ASSERT_LE(c, std::min(max, len));
        }
      }
    }
    blocklet_parser_free(p);
  }
}

}  // namespace
