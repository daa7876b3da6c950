// Settings text: every value form read and written back, the readers'
// errors, whole texts with their line-numbered errors, the predefined sets,
// and random valid values of each form through text and back.
#include "vuridodid/lib/base/bp_settings_text.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The initialiser is there for its side effect: start-up runs during static initialisation, so it
// is done before main and before a fixture creates its first settings object.
const bool kStarted = bp_test_start_library();

// The filter library is set up once for the whole suite, because DisabledFilters values are turned
// into text and back through the filters registered there. The settings object is made anew for
// each test, so values set by one test cannot reach the next.
class SettingsText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { es_free(bp_filter_library_initialise()); }
  static void TearDownTestSuite() { bp_filter_library_finalise(); }
  void SetUp() override { s_ = bp_settings_create(); }
  void TearDown() override { bp_settings_destroy(s_); }

  // Applies a text; returns the error's one-line text ("" on success).
  std::string apply(const std::string &text, uint32_t *id = nullptr, uint64_t *line = nullptr) {
    // The rope lives only for the call and is destroyed before the error is read, so the messages
    // in the error must not depend on the text that caused them.
    rope_t *rope = rope_create_str(text.c_str());
    uint32_t failed_id = 0;
    uint64_t failed_line = 0;
    error_stack_t *e = bp_settings_text_apply(rope, s_, &failed_id, &failed_line);
    rope_destroy(rope);
    // The outputs are filled on success too. A caller then sees whatever bp_settings_text_apply
    // stored, or the 0 the locals started with.
    if (id != nullptr) *id = failed_id;
    if (line != nullptr) *line = failed_line;
    if (e == nullptr) return "";
    // Failures of a whole text all have to carry code 9. This is an EXPECT, so a wrong code is
    // reported and the caller still gets the message to compare.
    EXPECT_EQ(es_get_code(e), 9) << es_text(e, ES_LAYOUT_LINE);
    std::string out = es_text(e, ES_LAYOUT_SERIAL);
    // The text has been copied into a std::string by now, so the result stays valid after the
    // error is freed, however es_text keeps its buffer.
    es_free(e);
    return out;
  }
  bp_settings_t *s_ = nullptr;
};

std::string block(const std::string &lines) {
  return "=====(BeginVuridodidSettingsV2)=====\n" + lines + "=====(EndVuridodidSettingsV2)=====\n";
}

// Gives a null rope the visible form "(null)", so that a value without text can be compared like
// the others. The rope is handed to bp_take_text and not touched here afterwards.
std::string text_of(uint32_t id, int64_t value) {
  rope_t *r = bp_settings_value_text(id, value);
  return r == nullptr ? "(null)" : bp_take_text(r);
}

// Each row is parsed by name and the resulting value is written out again. The written form is the
// canonical one, so it may differ from the input: "16384" comes back as "16K", "90" as "90s", and
// "1000" stays as digits because it is not a whole number of K.
TEST_F(SettingsText, EveryFormReadAndWritten) {
  // Size suffixes are powers of 1024, so "8m" is 8 * 1048576 = 8388608. "Unlimited" is stored as 0
  // for MaxDisk but as -1 for FilterScanWindow, so the number depends on the setting's form. Lists
  // of names become masks and lose their order: "indexbucketreads,ClusterHeaderReads" is 5 and is
  // written with ClusterHeaderReads first.
  struct Case {
    const char *name;
    const char *in;
    int64_t value;
    const char *out;
  } cases[] = {
      {"IndexSiftStrength_", "10", 10, "10"},
      {"IndexSiftStrength_", "-3", -3, "-3"},
      {"MeanBlockletLength", "16K", 16384, "16K"},
      {"MeanBlockletLength", "16KB", 16384, "16K"},
      {"MeanBlockletLength", "16384", 16384, "16K"},
      {"ClusterBodySize", "8m", 8388608, "8M"},
      {"BLOBIndexDataMaxAlloc_", "250G", 268435456000, "250G"},
      {"IndexMinSize", "1000", 1000, "1000"},
      {"DirectIO", "enabled", 1, "Enabled"},
      {"DirectIO", "DISABLED", 0, "Disabled"},
      {"MaxDisk", "Unlimited", 0, "Unlimited"},
      {"MaxDisk", "2G", 2147483648, "2G"},
      {"FilterScanWindow", "Unlimited", -1, "Unlimited"},
      {"FilterScanWindow", "1M", 1048576, "1M"},
      {"StoreMaximumBLOBsToExamine", "unlimited", -1, "Unlimited"},
      {"StoreMaximumBLOBsToExamine", "10", 10, "10"},
      {"DuplicateThreshold", "Disabled", 0, "Disabled"},
      {"DuplicateThreshold", "7", 7, "7"},
      {"BitmapSize_", "Disabled", 0, "Disabled"},
      {"BitmapSize_", "54K", 55296, "54K"},
      {"BlockletParser", "flex5", 5, "Flex5"},
      {"BlockletParser", "MD5", 6, "MD5"},
      {"CompressionFunction", "lzjb", 7, "LZJB"},
      {"HashFunction", "SHA1", 1, "sha1"},
      {"hashfunction", "tiger160", 6, "tiger160"},
      {"BLOBTag", "hashofhashes", 1, "HashOfHashes"},
      {"BLOBTag", "Sequence", 2, "Sequence"},
      {"BitmapCompressionFunction_", "Tanaka", 2, "Tanaka"},
      {"BitmapCompressionFunction_", "null", 3, "Null"},
      {"IndexCacheMode", "memory", 2, "Memory"},
      {"IndexSiftMethod_", "ClusterAge", 5, "ClusterAge"},
      {"PoolType_", "Analysis", 1, "Analysis"},
      {"ClusterCacheAgingAlgorithm_", "lfu", 1, "LFU"},
      {"BLOBBudgetOperations", "indexbucketreads,ClusterHeaderReads", 5, "ClusterHeaderReads,IndexBucketReads"},
      {"BLOBBudgetOperations", "Disabled", 0, "Disabled"},
      {"ScrubTypes", "BLOBsFast , ClustersFast", 3, "ClustersFast,BLOBsFast"},
      {"ScrubInterval", "2h", 7200, "2h"},
      {"ScrubInterval", "90", 90, "90s"},
      {"ScrubInterval", "2min", 120, "2m"},
      {"ScrubInterval", "1day", 86400, "1d"},
      {"DisabledFilters", "None", -1, "None"},  // an enable mask: nothing disabled
  };
  for (const Case &c : cases) {
    bp_setting_value_t pair = {0, 0};
    error_stack_t *e = bp_settings_parse_value(&pair, c.name, c.in);
    // The streamed text is evaluated only when the assertion fails, so es_text is not called with
    // a null error here.
    ASSERT_EQ(e, nullptr) << c.name << " " << c.in << ": " << es_text(e, ES_LAYOUT_LINE);
    // Looking the id up separately checks that the parser and the name table agree, also for the
    // row that spells the name in lower case.
    EXPECT_EQ(pair.id, static_cast<uint32_t>(bp_settings_id_by_name(c.name)));
    EXPECT_EQ(pair.value, c.value) << c.name << " " << c.in;
    EXPECT_EQ(text_of(pair.id, pair.value), c.out) << c.name;
  }
  // Filter lists round trip through the filter library's own text.
  std::string all = text_of(90, -1);
  // Setting 90 is DisabledFilters, and -1 is what "None" was read as in the table above. The text
  // made from it must therefore be accepted by the parser and come out unchanged a second time.
  bp_setting_value_t pair = {0, 0};
  ASSERT_EQ(bp_settings_parse_value(&pair, "DisabledFilters", all.c_str()), nullptr) << all;
  EXPECT_EQ(text_of(90, pair.value), all);
  EXPECT_EQ(text_of(0, 4), "(null)");  // deprecated: no text
  // The capture collects assertions raised from here on, so the two bad requests below can be
  // checked by their messages.
  core_capture capture;
  EXPECT_EQ(text_of(128, 2), "(null)");
  EXPECT_TRUE(capture.asserted("Unknown setting field."));
  // Only the assertion matters here, so the returned text is dropped. 171 lies past the last
  // setting; bp_settings_verify_all reports the same number when every setting passes.
  text_of(171, 0);
  EXPECT_TRUE(capture.asserted("Invalid setting requested."));
}

// Each row must fail with code 9 and exactly the given first message. An unknown name and a known
// name that cannot be set at run time give the same wording, as the first two rows show.
TEST_F(SettingsText, ValueErrors) {
  // The two "too large" rows have suffixes that are valid but push the product past 64 bits:
  // 9000000P is 9000000 * 2^50, about 1.0e22, while the largest int64_t is about 9.2e18. The
  // multiplication has to be checked, not only the digits.
  struct Case {
    const char *name;
    const char *in;
    const char *message;
  } cases[] = {
      {"NoSuchSetting", "1", "NoSuchSetting is not a run time setting."},
      {"ClusterHeaderVersion_", "2", "ClusterHeaderVersion_ is not a run time setting."},
      {"DirectIO", "yes", "Expecting either \"Enabled\" or \"Disabled\" for setting \"DirectIO\"."},
      {"HashFunction", "md4", "Unknown hash function."},
      {"BLOBTag", "Tag", "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
      {"PoolType_", "Big", "Pool type must be one of \"Normal\" or \"Analysis\"."},
      {"ClusterCacheAgingAlgorithm_", "MRU", "Invalid cluster cache aging algorithm"},
      {"BlockletParser", "Flex6", "Unknown blocklet parser."},
      {"CompressionFunction", "zip", "Unknown compression function."},
      {"BitmapCompressionFunction_", "zip", "Unknown bitmap compression function."},
      {"IndexCacheMode", "Ram", "Unknown index cache mode."},
      {"IndexSiftMethod_", "LIFO", "Unknown index sift method."},
      {"MeanBlockletLength", "16Q", "Bad decimal constant."},
      {"MeanBlockletLength", "9000000P", "Size is too large after applying suffix."},
      {"IndexSiftStrength_", "", "Empty decimal constant."},
      {"ScrubInterval", "99999999999999999d", "Time is too large after applying suffix."},
      {"ScrubTypes", "Slow", "\"Slow\" is not the name of a verify scrub type."},
      {"BLOBBudgetOperations", "Writes", "\"Writes\" is not the name of an operation which can be budgeted."},
  };
  for (const Case &c : cases) {
    bp_setting_value_t pair = {0, 0};
    error_stack_t *e = bp_settings_parse_value(&pair, c.name, c.in);
    ASSERT_NE(e, nullptr) << c.name << " " << c.in;
    EXPECT_EQ(es_get_code(e), 9) << c.name;
    // Message 0 is the first one of the stack, the one that tells the cause. Comparing it whole
    // also fixes the quoting and the setting name inside it.
    EXPECT_STREQ(es_message(e, 0), c.message) << c.name;
    es_free(e);
  }
  // A deprecated setting takes any value, logs, and changes nothing.
  core_capture capture;
  // The value starts at 77 rather than 0, so that a parser storing a zero would be noticed. The id
  // is still filled in, which means a null return alone does not tell a caller that the value was
  // set.
  bp_setting_value_t pair = {0, 77};
  EXPECT_EQ(bp_settings_parse_value(&pair, "IndexReadCacheSize", "whatever"), nullptr);
  EXPECT_EQ(pair.id, 17u);
  EXPECT_EQ(pair.value, 77);  // no value stored
  EXPECT_TRUE(capture.logged("The IndexReadCacheSize setting has been deprecated. The setting no longer has an effect."));
}

TEST_F(SettingsText, WholeTexts) {
  // A block without settings is a complete text: it succeeds and leaves the defaults, which must
  // themselves pass verification.
  EXPECT_EQ(apply(block("")), "");
  uint32_t first = 0;
  EXPECT_EQ(bp_settings_verify_all(s_, &first), nullptr);
  // Comments and blank lines are accepted before, inside and after the block. Several spaces may
  // separate name and value, spaces may follow the value, and the case of both is ignored.
  EXPECT_EQ(apply("# a comment\n\n   \n" + block("  # inside\nhashfunction SHA1\n\nMeanBlockletLength  16KB  \n") +
                  "\n# trailing comment\n"),
            "");
  EXPECT_EQ(bp_settings_get(s_, 6), 1);
  EXPECT_EQ(bp_settings_get(s_, 3), 16384);
  // Every text starts from the defaults.
  EXPECT_EQ(apply(block("")), "");
  // HashFunction was 1 after the previous text and is back at 0, although the new text did not
  // mention it.
  EXPECT_EQ(bp_settings_get(s_, 6), 0);
  EXPECT_EQ(apply(block("IndexReadCacheSize 12\n")), "");
  // Setting 17 is the deprecated IndexReadCacheSize. The line is accepted, but the stored value
  // stays at its default and does not become 12.
  EXPECT_EQ(bp_settings_get(s_, 17), 8388608);

  struct Case {
    std::string text;
    const char *error;
  } cases[] = {
      {block("HashFunction md5\nhashfunction sha1\n"), "Field hashfunction on line 3 has been specified twice."},
      {block("Frobnicate 3\n"), "Unknown setting \"Frobnicate\" on line 2."},
      {block("ClusterHeaderVersion_ 2\n"), "ClusterHeaderVersion_ is not a run time setting."},
      {block("HashFunction\n"), "Expecting a value after the name on line 2."},
      {block("HashFunction\tmd5\n"), "Expecting a value after the name on line 2."},
      {block("DirectIO maybe\n"), "Error at line 2."},
      {block("") + "MaxDisk 1\n", "Expecting EOF at line 3."},
      {"MaxDisk 1\n" + block(""), "=====(BeginVuridodidSettingsV2)====="},
      {"=====(BeginVuridodidSettingsV2)=====\nMaxDisk 1\n", "=====(EndVuridodidSettingsV2)====="},
  };
  for (const Case &c : cases) {
    // The same settings object serves every row. That works because each text starts from the
    // defaults, so nothing of an earlier row carries over.
    std::string error = apply(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n-> " << error;
  }
}

// Rules are checked after the text is read, so the reader has to remember which line gave each
// setting to be able to name it.
TEST_F(SettingsText, VerificationNamesTheLine) {
  uint32_t id = 0;
  uint64_t line = 0;
  std::string error = apply("#\n#\n" + block("MinimumBlockletLength 8K\nMeanBlockletLength 8255\n"), &id, &line);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(line, 5u);
  EXPECT_NE(error.find("The mean blocklet length must be between"), std::string::npos) << error;
  EXPECT_NE(error.find("Error at line 5."), std::string::npos) << error;
  // A rule about a setting the text did not give has no line.
  error = apply(block("MaximumBlockletLength 16K\n"), &id, &line);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(error.find("Error at line"), std::string::npos) << error;
}

// Reading into a list keeps the pairs in the order of the text and does not touch a settings
// object.
TEST_F(SettingsText, TextToList) {
  array_t *list = array_new(sizeof(bp_setting_value_t));
  rope_t *text = rope_create_str(block("MaxDisk 1G\nIndexReadCacheSize 5\nScrubInterval 1m\n").c_str());
  ASSERT_EQ(bp_settings_text_to_list(text, list), nullptr);
  ASSERT_EQ(array_count(list), 3u);
  // This points into the list's own storage, so all reads through it come before the list is
  // passed to the reader again.
  const bp_setting_value_t *pairs = static_cast<const bp_setting_value_t *>(array_data(list));
  EXPECT_EQ(pairs[0].id, 41u);
  EXPECT_EQ(pairs[0].value, 1073741824);
  // The deprecated setting still takes a place in the list. Its value is left unchecked because
  // the parser stores none for it.
  EXPECT_EQ(pairs[1].id, 17u);
  EXPECT_EQ(pairs[2].value, 60);
  rope_destroy(text);
  text = rope_create_str((block("") + "x").c_str());
  error_stack_t *e = bp_settings_text_to_list(text, list);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Expecting EOF on line 3.");
  es_free(e);
  rope_destroy(text);
  array_free(list);
}

TEST_F(SettingsText, LoadTextFile) {
  bp_scratch_dir dir;
  std::string path = dir.file("settings.txt");
  FILE *f = fopen(path.c_str(), "w");
  fputs(block("ClusterQueueThreadCount 8\n").c_str(), f);
  // Closing the file writes out the buffered text; loading before this could find an empty file.
  fclose(f);
  ASSERT_EQ(bp_settings_load_text_file(s_, path.c_str()), nullptr);
  EXPECT_EQ(bp_settings_get(s_, 28), 8);
  // A missing file is an error and not a silent return to the defaults.
  error_stack_t *e = bp_settings_load_text_file(s_, dir.file("missing.txt").c_str());
  EXPECT_NE(e, nullptr);
  es_free(e);
}

// Predefined names are matched without regard to case, as "DEFAULT" here and "Server" further down
// show. The test covers applying a set, saving its text, choosing its file name, and the help.
TEST_F(SettingsText, PredefinedSets) {
  EXPECT_EQ(bp_settings_apply_predefined("DEFAULT", s_), nullptr);
  EXPECT_EQ(bp_settings_verify_all(s_, nullptr), nullptr);
  EXPECT_EQ(bp_settings_apply_predefined("empty", s_), nullptr);
  EXPECT_EQ(bp_settings_get(s_, 60), 1);
  EXPECT_EQ(bp_settings_get(s_, 13), 0);
  EXPECT_EQ(bp_settings_get(s_, 155), 0);
  EXPECT_EQ(bp_settings_get(s_, 19), 1024);
  error_stack_t *e = bp_settings_apply_predefined("tiny", s_);
  ASSERT_NE(e, nullptr);
  // An unknown set name carries code -1, unlike the code 9 of errors in a settings text, so a
  // caller can tell the two apart.
  EXPECT_EQ(es_get_code(e), -1);
  EXPECT_STREQ(es_message(e, 0), "The predefined settings name \"tiny\" is not recognized.");
  es_free(e);

  rope_t *out = rope_create_str(nullptr);
  ASSERT_EQ(bp_save_predefined_text("empty", out), nullptr);
  std::string text = rope_str(out);
  const std::string rule(78, '#');
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means that
  // the text starts with this header.
  EXPECT_EQ(text.rfind(rule + "\n#\n# Vuridodid Settings File\n# -----------------------\n"
                              "# Date       : 21-Aug-2014\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("# This settings file can be used to create a Vuridodid which is optimized\n"
                      "# for the empty vuridodid.\n#\n"),
            std::string::npos);
  EXPECT_NE(text.find("# 21-Aug-2014 Embedded in the Vuridodid as the predefined \"empty\" settings.\n#\n" +
                      rule + "\n\n"),
            std::string::npos);
  // The last 80 characters are the rule of 78 marks and two newlines. Nothing follows the header,
  // as the next check for the block marks confirms.
  EXPECT_EQ(text.substr(text.size() - rule.size() - 2), rule + "\n\n");  // no setting lines
  EXPECT_EQ(text.find("====="), std::string::npos);
  // The rope is reused, so it is emptied before each save; otherwise text of an earlier set could
  // satisfy a later check.
  rope_clear(out);
  ASSERT_EQ(bp_save_predefined_text("default", out), nullptr);
  EXPECT_NE(std::string(rope_str(out)).find("# for best all round performance.\n"), std::string::npos);
  rope_clear(out);
  ASSERT_EQ(bp_save_predefined_text("Server", out), nullptr);
  // "server" is a known name without settings text: the call succeeds and writes nothing. An
  // unknown name also writes nothing but returns an error, so an empty rope alone does not tell
  // the cases apart.
  EXPECT_TRUE(rope_is_empty(out));
  e = bp_save_predefined_text("other", out);
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_TRUE(rope_is_empty(out));
  bp_save_predefined_file_name("server", out);
  // Only the last 21 characters, the slash and file name, are compared, because the directory
  // before them is not fixed by this test. The other name is two characters longer, hence 23
  // below.
  EXPECT_EQ(std::string(rope_str(out)).substr(rope_length(out) - 21), "/vuridodid_config.txt");
  rope_clear(out);
  bp_save_predefined_file_name("empty", out);
  EXPECT_EQ(std::string(rope_str(out)).substr(rope_length(out) - 23), "/vuridodid_settings.txt");
  rope_destroy(out);
  std::string help = bp_take_text(bp_save_predefined_help_with_server());
  EXPECT_EQ(help.rfind("   The available predefined settings are:\n      default ", 0), 0u);
  EXPECT_NE(help.find("      server                    - default server config template."), std::string::npos);
}

// What "small" means for each setting it changes: the least value that
// setting's rule lets through, less than the default, two of a thing, or
// (the index) two cycles.
enum SmallIntent { kLeastAllowed, kBelowDefault, kTwo, kTwoCycles };

// Ties a setting to the claim the test below must prove for it.
struct SmallRow {
  uint32_t id;
  SmallIntent intent;
};

// This has to name every setting the small set changes. A listed setting must differ from its
// default and an unlisted one must equal it, so a change to the small set needs a matching change
// here.
const SmallRow kSmallSet[] = {
    {BP_SETTING_CLUSTER_BODY_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_BODY_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_QUEUE_SIZE, kLeastAllowed},
    {BP_SETTING_RETRIEVE_MAX_GAP_SIZE, kBelowDefault},
    {BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA, kBelowDefault},
    {BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT, kTwo},
    {BP_SETTING_CLUSTER_QUEUE_THREAD_COUNT, kTwo},
    {BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, kTwo},
    {BP_SETTING_CLUSTER_HEADER_FILE_COUNT, kTwo},
    {BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, kTwo},
    {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, kBelowDefault},
    {BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, kLeastAllowed},
    {BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, kLeastAllowed},
    {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, kBelowDefault},
    {BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, kBelowDefault},
    {BP_SETTING_INDEX_CACHE_MODE, kBelowDefault},  // Disk
    {BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_INDEX_MIN_SIZE, kTwoCycles},
    {BP_SETTING_INDEX_FILE_COUNT, kTwo},
    {BP_SETTING_INDEX_LOAD_BUFFER_SIZE, kLeastAllowed},
    {BP_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE, kLeastAllowed},
    {BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, kLeastAllowed},
    {BP_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS, kBelowDefault},
    {BP_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE, kLeastAllowed},
};

TEST_F(SettingsText, SmallSetPassesTheRulesAndKeepsTwoOfEachThing) {
  ASSERT_EQ(bp_settings_apply_predefined("Small", s_), nullptr);
  uint32_t first = 0;
  error_stack_t *e = bp_settings_verify_all(s_, &first);
  EXPECT_EQ(e, nullptr) << (e ? es_text(e, ES_LAYOUT_LINE) : "");
  es_free(e);
  // On success the output is one past the last setting id, not the 0 it started with.
  EXPECT_EQ(first, 171u);

  bp_settings_t *defaults = bp_settings_create();
  const int64_t cycle = bp_settings_get(s_, BP_SETTING_INDEX_CYCLE_SIZE);
  // Indexed by setting id, with every entry false until a row of the table marks it.
  std::vector<bool> listed(BP_SETTINGS_COUNT);
  for (const SmallRow &row : kSmallSet) {
    listed[row.id] = true;
    const int64_t v = bp_settings_get(s_, row.id), d = bp_settings_get(defaults, row.id);
    const char *name = bp_settings_name(row.id);
    EXPECT_NE(v, d) << name;
    switch (row.intent) {
      case kLeastAllowed: {
        EXPECT_LT(v, d) << name;
        // To prove that a value is the least allowed, the next lower one is stored and must fail
        // its own rule. The old value goes back straight after, since rules read other settings
        // and the checks after the loop read this object again.
        bp_settings_set(s_, row.id, v - 1);
        e = bp_settings_verify(s_, row.id);
        EXPECT_NE(e, nullptr) << name << " " << v - 1 << " passes its rule";
        es_free(e);
        bp_settings_set(s_, row.id, v);
        break;
      }
      case kBelowDefault: EXPECT_LT(v, d) << name; break;
      case kTwo: EXPECT_EQ(v, 2) << name; break;
      case kTwoCycles: EXPECT_EQ(v, 2 * cycle) << name; break;
    }
  }
  // Catches a setting that the small set changes without a row in the table.
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    if (listed[id]) continue;
    EXPECT_EQ(bp_settings_get(s_, id), bp_settings_get(defaults, id)) << bp_settings_name(id);
  }
  bp_settings_destroy(defaults);

  // A new index of two cycles must divide evenly over its files, and a load
  // of one batch must not take the whole index.
  const int64_t cycles = bp_settings_get(s_, BP_SETTING_INDEX_MIN_SIZE) / cycle;
  // The index has two cycles and two files, so 2 % (2 * cycles per run) is 0 only when the cycles
  // per run are 1.
  EXPECT_EQ(cycles % (bp_settings_get(s_, BP_SETTING_INDEX_FILE_COUNT) *
                      bp_settings_get(s_, BP_SETTING_INDEX_FILE_CYCLES_PER_RUN)),
            0);
  // With two cycles in the index, the load buffer must hold fewer than two.
  EXPECT_LT(bp_settings_get(s_, BP_SETTING_INDEX_LOAD_BUFFER_SIZE) / cycle, cycles);

  rope_t *out = rope_create_str(nullptr);
  ASSERT_EQ(bp_save_predefined_text("small", out), nullptr);
  EXPECT_NE(std::string(rope_str(out)).find("# for quick tests of the local store.\n"), std::string::npos);
  EXPECT_NE(std::string(rope_str(out)).find("as the predefined \"small\" settings.\n"), std::string::npos);
  rope_destroy(out);
}

TEST_F(SettingsText, LogChanges) {
  bp_settings_t *next = bp_settings_create();
  // 8192 + 64 is 8256, not a whole number of K, so the log shows it as digits while the old value
  // appears as 16K.
  bp_settings_set(next, 3, 8192 + 64);
  bp_settings_set(next, 161, 120);
  bp_captured_log log;
  bp_settings_log_changes(s_, next, log.log());
  EXPECT_TRUE(log.has("Changed 2 repository settings."));
  EXPECT_TRUE(log.has("MeanBlockletLength has changed from 16K to 8256."));
  EXPECT_TRUE(log.has("ScrubInterval has changed from 1s to 2m."));
  bp_settings_destroy(next);
}

// A random valid value of each setting's form goes to text and back.
TEST_F(SettingsText, RandomValuesRoundTrip) {
  // The fixed seed and the use of % instead of a library distribution give the same values on
  // every run and platform, so a failure can be repeated.
  std::mt19937_64 random(29);
  // Forms whose values are names draw from these lists, because not every number in between may be
  // used; 5 is left out for the codec, for instance.
  const std::map<int, std::vector<int64_t>> named = {
      {BP_FORM_PARTITIONER, {0, 5, 6, 7}},    {BP_FORM_CODEC, {0, 1, 2, 3, 4, 6, 7}},
      {BP_FORM_HASH, {0, 1, 5, 6}},           {BP_FORM_TAG_KIND, {0, 1, 2}},
      {BP_FORM_BITMAP_CODEC, {0, 1, 2, 3}},   {BP_FORM_CACHE_MODE, {0, 1, 2, 3, 4}},
      {BP_FORM_SIFT_METHOD, {1, 2, 3, 4, 5, 6}}, {BP_FORM_POOL_TYPE, {0, 1}},
      {BP_FORM_AGING, {0, 1, 2}},             {BP_FORM_SCRUB_TYPES, {0, 1, 2, 3}},
      {BP_FORM_BUDGET_MASK, {0, 3, 5, 6, 7}},
  };
  // Only the registered filters' bits have a name.
  bp_setting_value_t all = {0, 0};
  ASSERT_EQ(bp_settings_parse_value(&all, "DisabledFilters", "All"), nullptr);
  const int64_t all_disabled = all.value;
  // Both numbers are drawn on every call, whatever the form. small is at least 1, so a shifted
  // value is never 0 by chance and cannot be mistaken for "Unlimited" or "Disabled".
  auto pick = [&](bp_setting_form_t form) -> int64_t {
    int64_t scale = static_cast<int64_t>(random() % 40);
    int64_t small = static_cast<int64_t>(random() % 100000) + 1;
    switch (form) {
      case BP_FORM_NUMBER: return static_cast<int64_t>(random());
      // The largest result is 100000 << 29, about 5.4e13, which fits well within int64_t.
      case BP_FORM_SIZE: return small << (random() % 30);
      case BP_FORM_SWITCH: return static_cast<int64_t>(random() % 2);
      case BP_FORM_SIZE_OR_UNLIMITED_0: return random() % 4 == 0 ? 0 : small << (scale % 20);
      case BP_FORM_SIZE_OR_UNLIMITED:
      case BP_FORM_NUMBER_OR_UNLIMITED: return random() % 4 == 0 ? -1 : small << (scale % 20);
      case BP_FORM_NUMBER_OR_DISABLED:
      case BP_FORM_SIZE_OR_DISABLED: return random() % 4 == 0 ? 0 : small << (scale % 20);
      case BP_FORM_INTERVAL: return small * (random() % 2 == 0 ? 1 : 3600);
      case BP_FORM_FILTER_LIST: return random() % 2 == 0 ? all_disabled : -1;
      default: {
        // at() throws for a form that has neither a case above nor a list, so a new form stops the
        // test until values are given for it.
        const std::vector<int64_t> &values = named.at(form);
        return values[random() % values.size()];
      }
    }
  };
  for (int round = 0; round < 30; ++round)
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
      bp_setting_form_t form = bp_settings_table[id].form;
      // Settings of these two forms have no text that could be read back, so they are left out.
      if (form == BP_FORM_NONE || form == BP_FORM_NOT_SETTABLE) continue;
      int64_t value = pick(form);
      std::string text = text_of(id, value);
      bp_setting_value_t pair = {0, 0};
      // The text is parsed under the setting's own name, so the round trip covers the name lookup
      // as well as the value.
      error_stack_t *e = bp_settings_parse_value(&pair, bp_settings_name(id), text.c_str());
      ASSERT_EQ(e, nullptr) << bp_settings_name(id) << " " << value << " '" << text << "'";
      ASSERT_EQ(pair.value, value) << bp_settings_name(id) << " '" << text << "'";
    }
}

}  // namespace
