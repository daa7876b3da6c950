// Random input for the readers of outside data: the settings file and the
// statistics file (mutated valid files whose MD5 trailer is then fixed up,
// so that the bytes reach the count and the values), and the settings text
// (valid texts with random edits). Each must refuse or accept without an
// assertion, an over-read or undefined behaviour (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Feeds damaged bytes and text to the decoders, then checks what they leave behind. The two file
// tests serialise a fresh record, use its bytes as the seed for mutate, and decode each result
// into a new record; the text test builds its input line by line instead. Each test keeps one
// core_capture over its rounds and looks at it after each round, so an assertion stops the test at
// the round that raised it. The generators have fixed seeds, which makes a failing round
// repeatable. kStarted is initialised before a test body here runs, so the library is up by then.
const bool kStarted = bp_test_start_library();

// Random edits: byte changes (often in the header), cuts, growth and
// inserted words, then the trailer made to match.
std::vector<uint8_t> mutate(std::mt19937_64 &random, std::vector<uint8_t> bytes, size_t header) {
  int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (random() % 6) {
      case 0:
      case 1:
        if (!bytes.empty()) bytes[random() % (random() % 2 ? std::min(header, bytes.size()) : bytes.size())] = static_cast<uint8_t>(random());
        break;
      case 2: bytes.resize(random() % (bytes.size() + 1)); break;
      case 3: bytes.resize(bytes.size() + random() % 64, static_cast<uint8_t>(random())); break;
      case 4:  // a big-endian or little-endian count-sized word anywhere in the header
        if (bytes.size() >= 4) {
          // The start is at most size - 4, so the four writes stay inside the buffer: with 10
          // bytes left it is 0 to 6. The word may still run up to three bytes past the header.
          size_t at = random() % std::min(header, bytes.size() - 3);
          // Two words in three are below 400, where a plausible count such as 171 lies; the others
          // use the full 32 bits and strain the size arithmetic.
          uint32_t w = random() % 3 == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(random() % 400);
          for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(w >> (8 * (random() % 2 ? k : 3 - k)));
        }
        break;
      // Lengths 0 to 199 fall on both sides of 184, the size of a settings file that holds no
      // values.
      default: bytes.resize(random() % 200); break;
    }
  }
  // This must follow the edits. The digest covers all but the last 16 bytes and overwrites those,
  // even if a cut has just made them out of value bytes. Shorter buffers have no room for a
  // trailer and stay as they are.
  if (bytes.size() >= 16) sf_md5_buffer(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
  return bytes;
}

TEST(BpLoadersFuzz, SettingsFile) {
  bp_settings_t *model = bp_settings_create();
  rope_t *form = bp_settings_serialise(model);
  std::vector<uint8_t> valid(rope_data(form), rope_data(form) + rope_length(form));
  rope_destroy(form);
  bp_scratch_dir dir;
  std::string path = dir.file("settings.dat");
  std::mt19937_64 random(29);
  core_capture capture;
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // 168 bytes is everything before the values, the count word at offset 164 included.
    std::vector<uint8_t> bytes = mutate(random, valid, 168);
    bp_settings_t *s = bp_settings_create();
    uint32_t values = 0;
    // Exact-size copies, so that ASan sees any read past the end.
    std::vector<uint8_t> exact(bytes);
    error_stack_t *e = bp_settings_decode(s, exact.data(), exact.size(), &values);
    if (e == nullptr) {
      ++accepted;
      // An accepted file must have exactly the length its count claims: 168 header bytes, 8 per
      // value and 16 of digest. The count is widened first, because 8 * 0x20000000 would wrap to 0
      // in 32 bits.
      ASSERT_EQ(exact.size(), 184 + 8 * uint64_t{values});
      e = bp_settings_verify_all(s, nullptr);
    }
    es_free(e);
    // One round in a hundred, 200 in total, also goes through a real file, and into a record that
    // the decode above may already have filled.
    if (round % 100 == 0) {
      bp_write_bytes(path, bytes);
      int upgraded = 0;
      es_free(bp_settings_load(nullptr, nullptr, s, path.c_str(), &upgraded));
    }
    bp_settings_destroy(s);
    ASSERT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
  }
  EXPECT_GT(accepted, 100);  // the mutations reach the values, not only the digest
  bp_settings_destroy(model);
}

TEST(BpLoadersFuzz, StatisticsFile) {
  bp_statistics_t *model = nullptr;
  bp_statistics_create(&model);
  rope_t *form = bp_statistics_serialise(model);
  std::vector<uint8_t> valid(rope_data(form), rope_data(form) + rope_length(form));
  rope_destroy(form);
  bp_statistics_destroy(model);
  std::mt19937_64 random(30);
  core_capture capture;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = mutate(random, valid, 4);
    bp_statistics_t *s = nullptr;
    bp_statistics_create(&s);
    bp_statistics_decode(s, nullptr, bytes.data(), bytes.size());
    // A count read from the bytes must not enlarge the array beyond what the input could hold at 8
    // bytes each. Up to 482 counters are allowed whatever the size; 4000 bytes would raise the
    // limit to 500.
    ASSERT_LE(array_count(s->counters), std::max<size_t>(482, bytes.size() / 8));
    bp_statistics_destroy(s);
    ASSERT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
  }
}

TEST(BpLoadersFuzz, SettingsText) {
  es_free(bp_filter_library_initialise());
  std::mt19937_64 random(31);
  const char *values[] = {"1",       "16K",       "Enabled", "Unlimited", "Disabled", "md5",  "sha1",
                          "Flex5",   "LZJB",      "Hash",    "Tanaka",    "Memory",   "LRU",  "All",
                          "None",    "2h",        "-1",      "99999999999999999999P", "x y", "#",
                          "ClustersFast,BLOBsFast", "IndexBucketReads", "",         "\t3",  "Analysis"};
  const char junk[] = " \t\n#=_aZ09,K-";
  core_capture capture;
  for (int round = 0; round < 5000; ++round) {
    std::string text = random() % 4 == 0 ? "# comment\n" : "";
    text += "=====(BeginVuridodidSettingsV2)=====\n";
    int lines = static_cast<int>(random() % 8);
    for (int i = 0; i < lines; ++i) {
      uint32_t id = static_cast<uint32_t>(random() % BP_SETTINGS_COUNT);
      // Name and value are drawn independently, so a setting often gets a value meant for another
      // kind of setting.
      text += std::string(bp_settings_table[id].name) + " " + values[random() % (sizeof values / sizeof *values)] + "\n";
    }
    text += "=====(EndVuridodidSettingsV2)=====\n";
    int edits = static_cast<int>(random() % 3);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      size_t at = random() % text.size();
      // The terminating zero of junk is left out of the choice, so the text keeps no embedded zero
      // and c_str() below passes it on whole.
      if (random() % 2) text[at] = junk[random() % (sizeof junk - 1)];
      else text.erase(at, random() % 8);
    }
    rope_t *rope = rope_create_str(text.c_str());
    array_t *list = array_new(sizeof(bp_setting_value_t));
    es_free(bp_settings_text_to_list(rope, list));
    array_free(list);
    bp_settings_t *s = bp_settings_create();
    uint32_t id = 0;
    uint64_t line = 0;
    error_stack_t *e = bp_settings_text_apply(rope, s, &id, &line);
    // An edit may leave the text valid, so success is fine; a refusal must carry code 9.
    if (e != nullptr) {
      EXPECT_EQ(es_get_code(e), 9) << text;
    }
    es_free(e);
    bp_settings_destroy(s);
    rope_destroy(rope);
    ASSERT_TRUE(capture.asserts().empty()) << text << "\n" << capture.asserts()[0];
  }
  bp_filter_library_finalise();
}

}  // namespace
