// Vuridodid settings records: the table, values, comparison classes, tag
// widths, version history, and the settings file as Python's struct and
// hashlib write and read it (big-endian header, older and newer versions,
// older value counts, bit flips, counts that lie about the length).
#include "vuridodid/lib/base/bp_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Exercises settings records in memory first and then as files. The Settings fixture gives each
// test a fresh record in s_, which the tests change by id and read back through the getters.
// SettingsFiles builds on it: its SetUp saves s_, lets a Python script check the bytes and write
// altered files beside it, and the tests load those by name through load. Both the save and the
// loads count into the shared stats_, so expected statistics include the work of SetUp. Where a
// call should assert, a core_capture is created first and takes the message.
const bool kStarted = bp_test_start_library();

// Joins the whole error stack into one text, so that a test can search for a message without
// knowing its depth in the stack.
std::string messages(error_stack_t *e) { return es_text(e, ES_LAYOUT_LINE); }

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { s_ = bp_settings_create(); }
  void TearDown() override { bp_settings_destroy(s_); }
  bp_settings_t *s_ = nullptr;
};

TEST(BpSettingsTable, RowsAndQueries) {
  int kinds[3] = {0, 0, 0}, deprecated = 0;
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    const bp_setting_row_t &row = bp_settings_table[id];
    // The id must equal the row's index, because the tests, like the loop here, index the table
    // directly by id.
    ASSERT_EQ(row.id, id);
    ++kinds[row.kind];
    deprecated += row.deprecated != 0;
    EXPECT_EQ(bp_settings_id_by_name(row.name), id);
    EXPECT_STREQ(bp_settings_name(id), row.name);
    // Two things block a change: the row is deprecated, or its kind is fixed at creation. Restart
    // settings still count as changeable.
    EXPECT_EQ(bp_settings_is_changeable(id), row.deprecated == 0 && row.kind != BP_SETTING_CREATE_TIME);
  }
  // The three kinds add up to 171, the number of rows. The deprecated rows are included in these
  // counts, not extra to them.
  EXPECT_EQ(kinds[BP_SETTING_CREATE_TIME], 38);
  EXPECT_EQ(kinds[BP_SETTING_RESTART], 108);
  EXPECT_EQ(kinds[BP_SETTING_RUN_TIME], 25);
  EXPECT_EQ(deprecated, 34);
  // The lookup ignores case, and an unknown name gives -1 rather than an assertion.
  EXPECT_EQ(bp_settings_id_by_name("meanblockletlength"), 3);
  EXPECT_EQ(bp_settings_id_by_name("ReferenceCounting"), -1);  // the "_" belongs to the name
  EXPECT_EQ(bp_settings_id_by_name("ReferenceCounting_"), 8);
  // The named ids are the table's.
  EXPECT_EQ(bp_settings_id_by_name("FilterScanWindow"), BP_SETTING_FILTER_SCAN_WINDOW);
  EXPECT_EQ(bp_settings_id_by_name("VerifyBLOBsThreadCount"), BP_SETTING_VERIFY_BLOBS_THREAD_COUNT);
  EXPECT_EQ(bp_settings_id_by_name("BNP3FirstMenuCount_"), BP_SETTING_BNP3_FIRST_MENU_COUNT);
  EXPECT_EQ(bp_settings_id_by_name("VerifyBlockletsThreadCount"), BP_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT);
  core_capture capture;
  // 171 is the first id past the end, since valid ids run from 0 to 170.
  bp_settings_name(171);
  EXPECT_TRUE(capture.asserted("Invalid setting field value was passed."));
}

TEST_F(Settings, NewRecord) {
  EXPECT_EQ(bp_settings_get_version(s_), 127u);
  EXPECT_EQ(bp_settings_get_initial_version(s_), 127u);
  EXPECT_EQ(bp_settings_get_sub_version(s_), 1u);
  // A program version holds one number per byte, so 0x30907 reads as 3.9.7.
  EXPECT_EQ(bp_settings_get_creator_version(s_), 0x30907u);
  EXPECT_EQ(bp_settings_get_creator_revision(s_), 51088u);
  EXPECT_EQ(bp_settings_get_upgrader_revision(s_), 0u);
  EXPECT_EQ(bp_settings_count(s_), 171u);
  // The creation id tells repositories apart: it is not zero, and two records made one after the
  // other must differ in it.
  EXPECT_NE(bp_settings_get_creation_id(s_), 0u);
  bp_settings_t *other = bp_settings_create();
  EXPECT_NE(bp_settings_get_creation_id(other), bp_settings_get_creation_id(s_));
  bp_settings_destroy(other);
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id)
    EXPECT_EQ(bp_settings_get(s_, id), bp_settings_table[id].default_value) << id;
  EXPECT_TRUE(bp_settings_version_at_least(s_, 127, 1));
  EXPECT_FALSE(bp_settings_version_at_least(s_, 127, 2));
  // The version is compared before the sub-version, so 127.1 is at least 126.9 although 1 is less
  // than 9.
  EXPECT_TRUE(bp_settings_version_at_least(s_, 126, 9));
  EXPECT_TRUE(bp_settings_is_readable_version(s_));
}

TEST_F(Settings, SetCopyAndCompare) {
  bp_settings_set(s_, 9, 99);  // deprecated: unchanged, no error
  EXPECT_EQ(bp_settings_get(s_, 9), 20);
  bp_settings_t *b = bp_settings_create();
  bp_settings_copy(s_, b);
  // A copy takes the creation id along, so it stands for the same repository, unlike a second call
  // to bp_settings_create.
  EXPECT_EQ(bp_settings_get_creation_id(b), bp_settings_get_creation_id(s_));
  uint32_t first = 0;
  bp_settings_set(b, BP_SETTING_MAX_DISK, 1 << 30);
  // The comparison returns 1 for equal and 0 for different. The disk limit, id 41, is seen by the
  // full comparison but not by the restart and create classes.
  EXPECT_EQ(bp_settings_compare(s_, b, BP_SETTINGS_COMPARE_RESTART, &first), 1);
  EXPECT_EQ(bp_settings_compare(s_, b, BP_SETTINGS_COMPARE_CREATE, &first), 1);
  EXPECT_EQ(bp_settings_compare(s_, b, BP_SETTINGS_COMPARE_ALL, &first), 0);
  EXPECT_EQ(first, 41u);
  bp_settings_set(b, 2, 4096);
  bp_settings_set(b, 6, 1);
  // Ids 2, 6 and 41 differ by now; the reported one is the lowest that the class looks at, here 2.
  EXPECT_EQ(bp_settings_compare(s_, b, BP_SETTINGS_COMPARE_PARSER, &first), 0);
  EXPECT_EQ(first, 2u);
  bp_settings_set(b, BP_SETTING_BLOCKLET_PARSER, 6);  // restart, not in class 2
  EXPECT_EQ(bp_settings_compare(s_, b, BP_SETTINGS_COMPARE_RESTART, &first), 0);
  EXPECT_EQ(first, 1u);
  // Copies are independent.
  bp_settings_set(s_, 2, 1234);
  EXPECT_EQ(bp_settings_get(b, 2), 4096);

  array_t *list = array_new(sizeof(bp_setting_value_t));
  bp_setting_value_t pairs[] = {{3, 100}, {9, 5}, {3, 200}};
  for (const bp_setting_value_t &p : pairs) array_append(list, &p);
  // Pairs are applied in order, so for the repeated id 3 the later value 200 wins. The deprecated
  // id 9 is skipped without an error, just as with a single set.
  bp_settings_set_list(b, list);
  EXPECT_EQ(bp_settings_get(b, 3), 200);
  EXPECT_EQ(bp_settings_get(b, 9), 20);
  array_free(list);

  core_capture capture;
  bp_settings_copy(b, b);
  EXPECT_TRUE(capture.asserted("Attempt to copy setting to itself"));
  // 4 is no comparison class, so the call must assert instead of reporting a result.
  bp_settings_compare(s_, b, 4, &first);
  EXPECT_TRUE(capture.asserted("Unknown comparison."));
  bp_settings_get(b, 171);
  EXPECT_TRUE(capture.asserted("Setting out of range."));
  bp_settings_set(b, 171, 0);
  EXPECT_TRUE(capture.asserted("Invalid setting requested."));
  bp_settings_destroy(b);
}

TEST_F(Settings, HashAndTagWidths) {
  struct Case {
    int64_t hash, tag;
    uint64_t width;
  } cases[] = {{0, 2, 16}, {0, 0, 16}, {1, 1, 20}, {5, 1, 24}, {6, 0, 20}};
  // The width follows from the hash function and the tag kind together. Hash 1 with tag 1 gives 20
  // bytes and hash 5 with the same tag gives 24.
  for (const Case &c : cases) {
    bp_settings_set(s_, BP_SETTING_HASH_FUNCTION, c.hash);
    bp_settings_set(s_, BP_SETTING_BLOB_TAG, c.tag);
    EXPECT_EQ(bp_settings_get_tag_width(s_), c.width) << c.hash << "/" << c.tag;
  }
  EXPECT_EQ(bp_settings_hash_signature(2), BP_SETTINGS_UNKNOWN_SIGNATURE);
  EXPECT_EQ(bp_settings_hash_signature(9), 11u);
  // The hash function is still 6 from the last case. Without the full hash 8 bytes are stored;
  // with it, the 20 bytes of that hash.
  bp_settings_set(s_, BP_SETTING_BLOB_STORES_FULL_HASH, 0);
  EXPECT_EQ(bp_settings_get_stored_hash_width(s_), 8u);
  bp_settings_set(s_, BP_SETTING_BLOB_STORES_FULL_HASH, 1);
  EXPECT_EQ(bp_settings_get_stored_hash_width(s_), 20u);

  bp_settings_set(s_, BP_SETTING_BLOB_TAG, 1);  // sha1 HashOfHashes: 20 bytes
  EXPECT_EQ(bp_check_tag_length(20, s_), nullptr);
  // The function takes bytes, but the message speaks of hex characters, two per byte: 20 expected
  // bytes become 40 characters and 16 become 32. Message 0 holds the detail and message 1 the
  // general statement.
  error_stack_t *e = bp_check_tag_length(16, s_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10000);
  EXPECT_STREQ(es_message(e, 0), "The tag argument is not the correct length. Expecting 40 characters, got 32.");
  EXPECT_STREQ(es_message(e, 1), "The tag argument contained an error.");
  es_free(e);
  EXPECT_EQ(bp_blob_tag_kind_from_value(2), 2);
  // Values outside the known kinds, on either side, map to 3 instead of being passed through.
  EXPECT_EQ(bp_blob_tag_kind_from_value(7), 3);
  EXPECT_EQ(bp_blob_tag_kind_from_value(-1), 3);
}

TEST_F(Settings, Partitioner) {
  struct Case {
    int64_t id;
    uint64_t min, mean, max;
  } cases[] = {{5, 8192, 16384, 32768}, {6, 4096, 8192, 16384}};
  // Ids 2, 3 and 4 are the minimum, mean and maximum blocklet length. In both cases the minimum is
  // half the mean and the maximum twice the mean, and the parser must report the three unchanged.
  for (const Case &c : cases) {
    bp_settings_set(s_, BP_SETTING_BLOCKLET_PARSER, c.id);
    bp_settings_set(s_, 2, static_cast<int64_t>(c.min));
    bp_settings_set(s_, 3, static_cast<int64_t>(c.mean));
    bp_settings_set(s_, 4, static_cast<int64_t>(c.max));
    blocklet_parser_t *p = bp_settings_create_parser(s_);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(blocklet_parser_min(p), c.min);
    EXPECT_EQ(blocklet_parser_mean(p), c.mean);
    EXPECT_EQ(blocklet_parser_max(p), c.max);
    blocklet_parser_free(p);
  }
  bp_settings_set(s_, BP_SETTING_BLOCKLET_PARSER, 7);
  EXPECT_TRUE(bp_settings_is_playback_parser(s_));
  core_capture capture;
  bp_settings_set(s_, BP_SETTING_BLOCKLET_PARSER, 3);
  // An unknown parser id gives a null result as well as the assertion, so a caller has to test the
  // pointer.
  EXPECT_EQ(bp_settings_create_parser(s_), nullptr);
  EXPECT_TRUE(capture.asserted("Unknown parser."));
}

TEST_F(Settings, VersionHistory) {
  rope_t *text = bp_settings_describe_versions(s_);
  EXPECT_STREQ(rope_str(text), "This Vuridodid was created with V3.9.7 (21-Aug-2014) r51088.");
  rope_destroy(text);
  // The field is written directly to imitate a record that has no creator version; zero is
  // described as unknown.
  s_->creator_version = 0;
  text = bp_settings_describe_versions(s_);
  EXPECT_STREQ(rope_str(text), "This Vuridodid was created with an unknown older version.");
  rope_destroy(text);

  s_->creator_version = 0x30800;
  s_->creator_revision = 4000;
  // Just the version is lowered here. The initial version stays at 127, which is why it still
  // reads 127 after the upgrade below.
  s_->version = 120;
  bp_captured_log log;
  bp_settings_upgrade_version(s_, log.log(), 119);  // lower: nothing
  EXPECT_EQ(bp_settings_get_version(s_), 120u);
  // An upgrade moves the creator's version and revision into the previous fields, enters the
  // running program as the upgrader and resets the sub-version, here from 1 to 0.
  bp_settings_upgrade_version(s_, log.log(), 125);
  EXPECT_EQ(bp_settings_get_version(s_), 125u);
  EXPECT_EQ(bp_settings_get_sub_version(s_), 0u);
  EXPECT_EQ(bp_settings_get_initial_version(s_), 127u);
  EXPECT_EQ(bp_settings_get_previous_version(s_), 0x30800u);
  EXPECT_EQ(bp_settings_get_previous_revision(s_), 4000u);
  EXPECT_EQ(bp_settings_get_upgrader_revision(s_), 51088u);
  EXPECT_TRUE(log.has("Upgraded repository from V3.8.0 (21-Aug-2014) r4000 to V3.9.7 (21-Aug-2014) r51088."))
      << log.text();
  text = bp_settings_describe_versions(s_);
  EXPECT_STREQ(rope_str(text),
               "This Vuridodid was created with V3.8.0 (21-Aug-2014) r4000,\nand upgraded with "
               "V3.9.7 (21-Aug-2014) r51088.");
  rope_destroy(text);
  core_capture capture;
  // 128 is above 127, the newest version this program reads, so upgrading to it would lock the
  // program out of its own repository.
  bp_settings_upgrade_version(s_, nullptr, 128);
  EXPECT_TRUE(capture.asserted("New settings version would not be readable by this application."));
}

// Settings files made by Python from a record this library saved: the
// script checks the layout, then writes the variants the loader must take
// or refuse.
class SettingsFiles : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    bp_statistics_create(&stats_);
    saved_ = dir_.file("settings.dat");
    // The bytes of this value and of the upgrade time below all differ, so a wrong byte order or a
    // shifted field shows up in the script's checks.
    bp_settings_set(s_, BP_SETTING_MAX_DISK, 0x0102030405);
    s_->upgrade_time = 0x11223344;
    ASSERT_EQ(bp_settings_save(stats_, nullptr, s_, saved_.c_str()), nullptr);
    std::string script = dir_.file("make.py");
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // on disk before python3 reads it. In the layout it checks, the fields take 56 bytes, then
    // come 108 zero bytes, the count at 164, the values at 168 and 16 digest bytes: 1552 in total
    // for 171 values. Each variant gets a correct digest of its own, so a refusal comes from the
    // altered field and not from the checksum.
    std::ofstream(script)
        << "import hashlib, struct, sys\n"
           "d = open(sys.argv[1], 'rb').read()\n"
           "assert hashlib.md5(d[:-16]).digest() == d[-16:]\n"
           "h = struct.unpack_from('>7IQ5I', d, 0)\n"
           "n, = struct.unpack_from('>I', d, 164)\n"
           "assert len(d) == 184 + 8 * n and n == 171, (len(d), n)\n"
           "assert h[0] == 127 and h[1] == 1 and h[2] == 0x30907 and h[3] == 0xB1EA0000, h\n"
           "assert h[4] == 51088 and h[5] == 1 and h[6] == 1 and h[7] != 0, h\n"
           "assert h[8:11] == (0, 0, 0) and h[12] == 0x11223344, h\n"
           "assert d[56:164] == bytes(108)\n"
           "v = struct.unpack_from('>171q', d, 168)\n"
           "assert v[1] == 5 and v[3] == 16384 and v[41] == 0x0102030405 and v[90] == -1, v[:5]\n"
           "def made(name, version, values, count=None):\n"
           "    body = struct.pack('>I', version) + d[4:164]\n"
           "    body += struct.pack('>I', len(values) if count is None else count)\n"
           "    body += struct.pack('>%dq' % len(values), *values)\n"
           "    open(sys.argv[2] + name, 'wb').write(body + hashlib.md5(body).digest())\n"
           "made('v160', 127, v[:160])\n"
           "made('v109', 109, v)\n"
           "made('v128', 128, v)\n"
           "made('v110', 110, v)\n"
           "made('large', 127, v, 200)\n"
           "made('small', 127, v, 100)\n"
           "made('huge', 127, v, 0xFFFFFFFF)\n"
           "t = d[:84]\n"
           "open(sys.argv[2] + 'hundred', 'wb').write(t + hashlib.md5(t).digest())\n"
           "w = list(v); w[1] = 8\n"
           "made('parser8', 127, w)\n"
           "w = list(v); w[3] = 100\n"
           "made('badmean', 127, w)\n";
    // A failing assert makes Python exit with a non-zero status, so this one check covers every
    // layout test in the script. The second argument is a path prefix to which the script appends
    // the file names.
    ASSERT_EQ(system(("python3 " + script + " " + saved_ + " " + dir_.file("")).c_str()), 0);
  }
  void TearDown() override {
    bp_statistics_destroy(stats_);
    Settings::TearDown();
  }
  error_stack_t *load(const std::string &name, bp_settings_t *into, int *upgraded,
                      bp_captured_log *log = nullptr) {
    return bp_settings_load(stats_, log != nullptr ? log->log() : nullptr, into,
                            dir_.file(name).c_str(), upgraded);
  }
  bp_scratch_dir dir_;
  bp_statistics_t *stats_ = nullptr;
  std::string saved_;
};

TEST_F(SettingsFiles, SavedRecordLoadsBackTheSame) {
  bp_settings_t *back = bp_settings_create();
  // The odd starting value shows that load writes the flag itself, also when nothing was upgraded.
  int upgraded = 7;
  ASSERT_EQ(load("settings.dat", back, &upgraded), nullptr);
  EXPECT_EQ(upgraded, 0);
  uint32_t first = 0;
  EXPECT_EQ(bp_settings_compare(s_, back, BP_SETTINGS_COMPARE_ALL, &first), 1) << first;
  EXPECT_EQ(bp_settings_get_creation_id(back), bp_settings_get_creation_id(s_));
  EXPECT_EQ(bp_settings_get_upgrade_time(back), 0x11223344u);
  EXPECT_EQ(bp_settings_get_creation_time(back), bp_settings_get_creation_time(s_));
  // Writing the loaded record again must give the same file byte for byte, which also covers
  // header fields that the comparison of values leaves out.
  rope_t *again = bp_settings_serialise(back);
  EXPECT_EQ(std::vector<uint8_t>(rope_data(again), rope_data(again) + rope_length(again)), bp_read_bytes(saved_));
  rope_destroy(again);
  bp_settings_destroy(back);
  // One open is the save in SetUp and the other is the load above. Each moved 1552 bytes, one way
  // each.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_OPEN_COUNT), 2);
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_WRITE_BYTES), 184 + 8 * 171);
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_READ_BYTES), 184 + 8 * 171);
}

TEST_F(SettingsFiles, OlderValueCountIsUpgraded) {
  bp_settings_t *back = bp_settings_create();
  int upgraded = 0;
  bp_captured_log log;
  ASSERT_EQ(load("v160", back, &upgraded, &log), nullptr);
  // The file is already at version 127; its short count of 160 is what makes this an upgrade. The
  // log names the same program version twice because the file was created by the running one.
  EXPECT_EQ(upgraded, 1);
  EXPECT_EQ(bp_settings_get_version(back), 127u);
  EXPECT_EQ(bp_settings_get_sub_version(back), 1u);
  EXPECT_EQ(bp_settings_count(back), 171u);
  EXPECT_TRUE(log.has("Upgraded repository from V3.9.7 (21-Aug-2014) r51088 to V3.9.7 (21-Aug-2014) r51088."))
      << log.text();
  // Ids 160 to 170 as an older Vuridodid implies them.
  const int64_t implied[] = {0, 1, 0, 1, 100, 1, -1, 256, 16, 100, 2};
  for (uint32_t id = 160; id <= 170; ++id) EXPECT_EQ(bp_settings_get(back, id), implied[id - 160]) << id;
  EXPECT_EQ(bp_settings_get(back, 162), 0);  // RetrieveStreamRequestLimit
  EXPECT_EQ(bp_settings_get(back, 166), -1);  // RetrieveStreamNetworkBufferSize
  // Eleven added values of 8 bytes are 88 bytes, and the counter shows twice that, 176.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_DISK), 2 * 8 * 11);
  bp_settings_destroy(back);
}

TEST_F(SettingsFiles, RefusedFiles) {
  struct Case {
    const char *file;
    int32_t code;
    const char *message;
  } cases[] = {
      {"v109", 10005, "You need an older version of this program to read this Vuridodid."},
      {"v128", 10004, "You need a newer version of this program to read this Vuridodid."},
      {"large", 10001, "holds 1368 bytes of values but counts 200 settings"},
      {"small", 10001, "holds 1368 bytes of values but counts 100 settings"},
      {"huge", 10001, "counts 4294967295 settings"},
      {"hundred", 10001, "shorter than its header"},
      {"parser8", 10004, "Unknown blocklet parser."},
      {"badmean", 9, "The settings are not valid for this system configuration or program version."},
      {"missing", 10001, "The settings file is missing."},
  };
  // Each case starts with a fresh record, so nothing from a refused file can carry over to the
  // next. The flag must go from 5 to 0 on failure too. The 1368 bytes in the messages are 171
  // values of 8 bytes, measured from the file and not derived from its count.
  for (const Case &c : cases) {
    bp_settings_t *back = bp_settings_create();
    int upgraded = 5;
    error_stack_t *e = load(c.file, back, &upgraded);
    ASSERT_NE(e, nullptr) << c.file;
    EXPECT_EQ(es_get_code(e), c.code) << c.file;
    EXPECT_NE(messages(e).find(c.message), std::string::npos) << c.file << ": " << messages(e);
    EXPECT_EQ(upgraded, 0);
    es_free(e);
    bp_settings_destroy(back);
  }
  bp_settings_t *back = bp_settings_create();
  int upgraded = 0;
  ASSERT_EQ(load("v110", back, &upgraded), nullptr);  // the oldest readable version
  bp_settings_destroy(back);
}

TEST_F(SettingsFiles, EveryBitFlipFailsTheChecksum) {
  std::vector<uint8_t> good = bp_read_bytes(saved_);
  bp_settings_t *back = bp_settings_create();
  uint32_t values = 0;
  ASSERT_EQ(bp_settings_decode(back, good.data(), good.size(), &values), nullptr);
  EXPECT_EQ(values, 171u);
  // That makes 8 * 1552 = 12416 flips, including those in the digest itself. A damaged version or
  // count must also be reported as a checksum mismatch, so the digest has to be checked before a
  // field is believed.
  for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
    std::vector<uint8_t> bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    error_stack_t *e = bp_settings_decode(back, bad.data(), bad.size(), &values);
    ASSERT_NE(e, nullptr) << bit;
    ASSERT_STREQ(es_message(e, 0), "Settings file checksum mismatch.") << bit;
    ASSERT_EQ(es_get_code(e), 10001);
    es_free(e);
  }
  // The same through the file.
  good[777] ^= 4;
  bp_write_bytes(dir_.file("flipped"), good);
  int upgraded = 0;
  error_stack_t *e = load("flipped", back, &upgraded);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Settings file checksum mismatch.");
  es_free(e);
  // The length is tested before the digest: 35 bytes of a buffer that is already damaged must give
  // the size message, not the checksum one.
  e = bp_settings_decode(back, good.data(), 35, &values);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "The settings file is far too small. Is the Vuridodid corrupt?");
  es_free(e);
  bp_settings_destroy(back);
}

}  // namespace
