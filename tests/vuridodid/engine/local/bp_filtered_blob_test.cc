// Filtered BLOBs end to end on the local engine: a GNU tar archive made at
// test time goes through the store stream with filter modes 3 and 4 (the
// parser takes the headers out into metadata blocklets) and comes back
// through the retrieve stream byte for byte, read sequentially in uneven
// pieces and at offsets around every header, in both buffer modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>

#include "libfilter/bp_filter.h"
#include "vuridodid/engine/local/retrieve_fixture.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string random_text(uint64_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(r());
  return s;
}

// An archive of files of uneven sizes and the offsets of its headers.
struct archive {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> headers;
};

archive make_archive(uint32_t files, uint32_t seed) {
  bp_scratch_dir dir;
  std::string names;
  std::vector<uint64_t> sizes;
  std::mt19937 r(seed);
  for (uint32_t i = 0; i < files; i++) {
    const uint64_t n = i % 4 == 3 ? r() % 700 : 1 + r() % 60000;
    const std::string name = "f" + std::to_string(i);
    std::ofstream(dir.file(name), std::ios::binary) << random_text(n, seed + i);
    names += name + " ";
    sizes.push_back(n);
  }
  const std::string tar = bp_test_tar_of(dir.path(), names);
  archive a;
  a.bytes.assign(tar.begin(), tar.end());
  uint64_t at = 0;
  for (uint64_t n : sizes) {
    a.headers.push_back(at);
    at += 512 + (n + 511) / 512 * 512;
  }
  return a;
}

// Stores the bytes through a store stream with the filter mode, in pieces.
std::vector<uint8_t> store_filtered(store_world *w, const std::vector<uint8_t> &bytes, uint8_t mode,
                                    uint64_t piece) {
  store_session session(w);
  bp_store_options_t o;
  bp_store_options_init(&o);
  bp_store_stream_t *s = nullptr;
  EXPECT_EQ(store_text(bp_store_stream_create(session.t, session.log, mode, nullptr, 0, &o, &s)), "");
  std::vector<uint8_t> tag(bp_blob_tree_tag_width(w->v->blob_tree));
  if (s == nullptr) return tag;
  for (uint64_t at = 0; at < bytes.size(); at += piece)
    EXPECT_EQ(store_text(bp_store_stream_write(s, session.log, bytes.data() + at,
                                               std::min<uint64_t>(piece, bytes.size() - at))),
              "");
  EXPECT_EQ(store_text(bp_store_stream_finish(s, session.log, tag.data())), "");
  bp_store_stream_destroy(s, session.log);
  return tag;
}

struct filter_case {
  const char *name;
  uint8_t mode;
  std::vector<store_setting> settings;
};

// Blocklets of at most 256 bytes cut every header into several records
// and spread one file's records over many metadata blocklets.
const std::vector<store_setting> kTinyBlocklets = {{BP_SETTING_BLOCKLET_PARSER, 5},
                                                   {BP_SETTING_MINIMUM_BLOCKLET_LENGTH, 64},
                                                   {BP_SETTING_MEAN_BLOCKLET_LENGTH, 128},
                                                   {BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 256}};

class FilteredBlob : public ::testing::TestWithParam<filter_case> {
 protected:
  void SetUp() override { ASSERT_EQ(bp_filter_library_initialise(), nullptr); }
  void TearDown() override { bp_filter_library_finalise(); }
};

// The archive reads back byte for byte; under mode 3 the BLOB is marked
// filtered and its blocklets hold less than the archive (the headers sit
// in metadata blocklets); mode 1 stores the bytes as they are.
TEST_P(FilteredBlob, RestoresByteIdentical) {
  ASSERT_TRUE(kStarted);
  const uint8_t mode = GetParam().mode;
  const archive a = make_archive(40, 11);
  ASSERT_GT(a.bytes.size(), 500000u);
  retrieve_world world(GetParam().settings);
  const std::vector<uint8_t> tag = store_filtered(&world.w, a.bytes, mode, 65537);
  const store_readback back = store_read(&world.w, tag);
  ASSERT_TRUE(back.found);
  const bool filtered = (back.flags & BP_BLOB_FLAG_FILTERED) != 0;
  const size_t meta = static_cast<size_t>(std::count_if(back.entry_flags.begin(), back.entry_flags.end(), [](uint32_t f) {
    return (f & BP_BLOB_BLOCKLET_METADATA) != 0;
  }));
  std::cout << "mode " << int(mode) << ": filtered " << filtered << ", " << meta << " metadata blocklets\n";
  if (mode == 3) {
    EXPECT_TRUE(filtered);
    EXPECT_GT(meta, 0u);
    EXPECT_FALSE(back.bytes == a.bytes);
  }
  if (mode == 1) {
    EXPECT_FALSE(filtered);
    EXPECT_EQ(meta, 0u);
    EXPECT_TRUE(back.bytes == a.bytes);
  }
  for (uint32_t buffer_mode : {0u, 1u}) {
    SCOPED_TRACE("buffer mode " + std::to_string(buffer_mode));
    open_stream o(&world.w, tag, buffer_mode);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(bp_retrieve_stream_get_length(o.s), a.bytes.size());
    EXPECT_EQ(bp_retrieve_stream_has_flag(o.s, BP_BLOB_FLAG_FILTERED), filtered);
    std::vector<uint8_t> got;
    ASSERT_EQ(o.read_all({1, 511, 512, 513, 4096, 100000, 3}, &got), "");
    EXPECT_TRUE(got == a.bytes);
    // Reads that start just before, at and inside each header and end in
    // the file after it, then random ones.
    std::mt19937_64 r(mode * 10 + buffer_mode);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t h : a.headers)
      for (uint64_t back_off : {0u, 1u, 7u, 600u}) ranges.push_back({h >= back_off ? h - back_off : 0, 1 + r() % 3000});
    for (int i = 0; i < 60; i++) ranges.push_back({r() % a.bytes.size(), 1 + r() % 90000});
    int bad = 0;
    for (const auto &x : ranges) {
      const uint64_t want = std::min<uint64_t>(x.second, a.bytes.size() - x.first);
      std::vector<uint8_t> buffer(x.second, 0xEE);
      uint64_t n = 0;
      ASSERT_EQ(store_text(bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), x.second, x.first, &n)),
                "");
      if (n != want || !std::equal(buffer.begin(), buffer.begin() + n, a.bytes.begin() + x.first)) bad++;
    }
    EXPECT_EQ(bad, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FilteredBlob,
                         ::testing::Values(filter_case{"mode1", 1, {}}, filter_case{"mode3", 3, {}},
                                           filter_case{"mode4", 4, {}},
                                           filter_case{"mode3_tiny", 3, kTinyBlocklets},
                                           filter_case{"mode4_tiny", 4, kTinyBlocklets}),
                         [](const ::testing::TestParamInfo<filter_case> &i) { return std::string(i.param.name); });

}  // namespace
