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
#include "vuridodid/lib/engine/local/bp_retrieve_parsed.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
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

// The new BLOB read back whole and at random offsets.
void expect_reads_back(store_world *w, const std::vector<uint8_t> &tag, const std::vector<uint8_t> &model) {
  open_stream o(w, tag, 0);
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(bp_retrieve_stream_get_length(o.s), model.size());
  std::vector<uint8_t> got;
  ASSERT_EQ(o.read_all({70000, 1, 4095}, &got), "");
  EXPECT_TRUE(got == model);
  std::mt19937_64 r(model.size());
  int bad = 0;
  for (int i = 0; i < 40 && !model.empty(); i++) {
    const uint64_t at = r() % model.size(), want = 1 + r() % 20000;
    std::vector<uint8_t> buffer(want);
    uint64_t n = 0;
    ASSERT_EQ(store_text(bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), want, at, &n)), "");
    if (n != std::min<uint64_t>(want, model.size() - at) ||
        !std::equal(buffer.begin(), buffer.begin() + n, model.begin() + at))
      bad++;
  }
  EXPECT_EQ(bad, 0);
}

struct append_case {
  const char *name;
  std::vector<store_setting> settings;
};

class FilteredAppend : public ::testing::TestWithParam<append_case> {
 protected:
  void SetUp() override { ASSERT_EQ(bp_filter_library_initialise(), nullptr); }
  void TearDown() override { bp_filter_library_finalise(); }
};

// Segments of a filtered archive appended to a new filtered BLOB between
// bytes of its own: cut inside headers and inside file data, a single
// byte of a header, the whole archive and its tail. The new BLOB reads
// back as the concatenation. The whole archive at offset 0 of another
// BLOB references every blocklet of the source, its metadata included.
TEST_P(FilteredAppend, SegmentsAgainstConcatenation) {
  ASSERT_TRUE(kStarted);
  // Both archives before the world: a scratch directory is named for the
  // test, so the archives' would be the world's.
  const archive a = make_archive(24, 5);
  const archive own = make_archive(6, 9);
  retrieve_world world(GetParam().settings);
  const std::vector<uint8_t> source = store_filtered(&world.w, a.bytes, 3, 1 << 20);
  const uint64_t size = a.bytes.size();
  struct piece {
    bool own;
    uint64_t offset, length;  // own: bytes of the second archive
  };
  const std::vector<piece> plan = {
      {true, 0, 5000},
      {false, a.headers[2] - 100, a.headers[4] + 700 - (a.headers[2] - 100)},
      {false, 0, 0},
      {false, a.headers[7] + 3, 1},
      {true, 5000, own.bytes.size() - 5000},
      {false, a.headers[10] + 511, 1000},
      {false, size - 3000, 3000},
  };
  std::vector<uint8_t> model;
  store_session session(&world.w);
  bp_store_options_t o;
  bp_store_options_init(&o);
  bp_store_stream_t *s = nullptr;
  ASSERT_EQ(store_text(bp_store_stream_create(session.t, session.log, 3, nullptr, 0, &o, &s)), "");
  for (const piece &p : plan) {
    if (p.own) {
      ASSERT_EQ(store_text(bp_store_stream_write(s, session.log, own.bytes.data() + p.offset, p.length)), "");
      model.insert(model.end(), own.bytes.begin() + p.offset, own.bytes.begin() + p.offset + p.length);
      continue;
    }
    uint64_t appended = 0;
    bool corrupt = true;
    ASSERT_EQ(store_text(bp_store_stream_append_blob(s, session.log, source.data(), false, p.offset, p.length,
                                                     &appended, &corrupt)),
              "");
    const uint64_t length = p.length == 0 ? size - p.offset : p.length;
    EXPECT_EQ(appended, length);
    EXPECT_FALSE(corrupt);
    model.insert(model.end(), a.bytes.begin() + p.offset, a.bytes.begin() + p.offset + length);
  }
  std::vector<uint8_t> tag(source.size());
  ASSERT_EQ(store_text(bp_store_stream_finish(s, session.log, tag.data())), "");
  bp_store_stream_destroy(s, session.log);
  expect_reads_back(&world.w, tag, model);
  const store_readback back = store_read(&world.w, tag);
  EXPECT_NE(back.flags & BP_BLOB_FLAG_FILTERED, 0u);

  // The whole source at 0, alone: every blocklet by reference.
  bp_store_stream_t *t = nullptr;
  ASSERT_EQ(store_text(bp_store_stream_create(session.t, session.log, 3, nullptr, 0, &o, &t)), "");
  uint64_t appended = 0;
  bool corrupt = false;
  ASSERT_EQ(store_text(bp_store_stream_append_blob(t, session.log, source.data(), false, 0, 0, &appended, &corrupt)),
            "");
  // A byte after it makes another BLOB than the source (same blocklets,
  // same hash of hashes).
  const uint8_t last = 'Z';
  ASSERT_EQ(store_text(bp_store_stream_write(t, session.log, &last, 1)), "");
  std::vector<uint8_t> whole(source.size());
  ASSERT_EQ(store_text(bp_store_stream_finish(t, session.log, whole.data())), "");
  bp_store_stream_destroy(t, session.log);
  ASSERT_NE(whole, source);
  const store_readback src = store_read(&world.w, source), copy = store_read(&world.w, whole);
  ASSERT_GT(copy.clusters.size(), src.clusters.size());
  EXPECT_TRUE(std::equal(src.clusters.begin(), src.clusters.end(), copy.clusters.begin()));
  EXPECT_TRUE(std::equal(src.entry_flags.begin(), src.entry_flags.end(), copy.entry_flags.begin(),
                         [](uint32_t x, uint32_t y) {
                           return (x & BP_BLOB_BLOCKLET_METADATA) == (y & BP_BLOB_BLOCKLET_METADATA);
                         }));
  std::vector<uint8_t> with_last = a.bytes;
  with_last.push_back(last);
  expect_reads_back(&world.w, whole, with_last);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilteredAppend,
                         ::testing::Values(append_case{"deferred", {}}, append_case{"tiny_deferred", kTinyBlocklets},
                                           append_case{"tiny_at_once",
                                                       [] {
                                                         std::vector<store_setting> v = kTinyBlocklets;
                                                         v.push_back({BP_SETTING_DEFERRED_BLOB_STITCH_COUNT, 0});
                                                         return v;
                                                       }()}),
                         [](const ::testing::TestParamInfo<append_case> &i) { return std::string(i.param.name); });

// A filtered BLOB made again by hash alone, as a copy to a store that
// holds every blocklet is (presence, then the store by hash at the
// cluster it named), is filtered as well and reads back. A backup of a
// slightly changed archive is the same case for its metadata: every
// metadata blocklet is matched, none comes with data.
TEST(FilteredByHash, AnArchiveStoredAgainByItsHashesReadsBack) {
  ASSERT_TRUE(kStarted);
  ASSERT_EQ(bp_filter_library_initialise(), nullptr);
  {
    const archive a = make_archive(24, 7);
    retrieve_world world;
    const std::vector<uint8_t> source = store_filtered(&world.w, a.bytes, 3, 1 << 20);
    std::vector<bp_parsed_blocklet_t> list;
    {
      store_session session(&world.w);
      bp_retrieve_parsed_t *p = nullptr;
      ASSERT_EQ(store_text(bp_retrieve_parsed_open(session.t, false, source.data(), source.size(), 1, true,
                                                   session.log, &p)),
                "");
      list.resize(bp_retrieve_parsed_get_blocklet_count(p));
      uint64_t listed = 0, total = 0;
      do {
        ASSERT_EQ(store_text(bp_retrieve_parsed_list(p, list.size() - total, list.data() + total, &listed,
                                                     session.log)),
                  "");
        total += listed;
      } while (listed > 0 && total < list.size());
      bp_retrieve_parsed_destroy(p);
      ASSERT_EQ(total, list.size());
    }
    const uint64_t meta = std::count_if(list.begin(), list.end(), [](const bp_parsed_blocklet_t &b) {
      return (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    });
    ASSERT_GT(meta, 0u);
    store_session session(&world.w);
    bp_store_options_t o;
    bp_store_options_init(&o);
    bp_store_parsed_t *s = nullptr;
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    std::vector<uint32_t> clusters(list.size(), 0);
    for (size_t i = 0; i < list.size(); i++) {
      bool present = false;
      ASSERT_EQ(store_text(bp_store_parsed_presence(s, session.log, &list[i], &present, &clusters[i])), "");
      EXPECT_TRUE(present) << i;
    }
    for (size_t i = 0; i < list.size(); i++) {
      bool stored = false;
      ASSERT_EQ(store_text(bp_store_parsed_hash(s, session.log, &list[i], clusters[i], &stored)), "");
      EXPECT_TRUE(stored) << i;
    }
    std::vector<uint8_t> again = source;
    again[0] ^= 0x5A;
    ASSERT_EQ(store_text(bp_store_parsed_finish(s, session.log, again.data())), "");
    bp_store_parsed_destroy(s, session.log);
    EXPECT_NE(store_read(&world.w, again).flags & BP_BLOB_FLAG_FILTERED, 0u);
    expect_reads_back(&world.w, again, a.bytes);
    expect_reads_back(&world.w, source, a.bytes);
  }
  bp_filter_library_finalise();
}

// A spoilt metadata blocklet with no other copy: reads that need its
// records fail with code 6 and count 0 and the BLOB is marked possibly
// corrupt; no read hands out bytes without their headers.
TEST(FilteredBlobDamage, SpoiltMetadataFailsTheRead) {
  ASSERT_TRUE(kStarted);
  ASSERT_EQ(bp_filter_library_initialise(), nullptr);
  const archive a = make_archive(12, 3);
  {
    retrieve_world world;
    const std::vector<uint8_t> tag = store_filtered(&world.w, a.bytes, 3, 1 << 20);
    const spoilt_t spoilt = spoil_blocklet(&world.w, tag, true);
    ASSERT_GT(spoilt.length, 0u);
    open_stream o(&world.w, tag, 0);
    ASSERT_EQ(o.error, "");
    int failed = 0, wrong = 0;
    for (uint64_t at = 0; at < a.bytes.size(); at += 40000) {
      std::vector<uint8_t> buffer(40000, 0xEE);
      uint64_t n = 99;
      error_stack_t *e = bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), buffer.size(), at, &n);
      if (e != nullptr) {
        EXPECT_EQ(es_get_code(e), 6);
        EXPECT_EQ(n, 0u);
        es_free(e);
        failed++;
      } else if (!std::equal(buffer.begin(), buffer.begin() + n, a.bytes.begin() + at)) {
        wrong++;
      }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(bp_retrieve_stream_has_flag(o.s, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  }
  bp_filter_library_finalise();
}

}  // namespace
