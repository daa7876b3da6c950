// Vuridodid error helpers and identity: code classes, the messages of the
// errors it builds, the written and logged forms, the small helpers' edge
// cases, the version and banner texts with the release date, and timing.
#include "vuridodid/lib/base/bp_error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Compares the codes, messages and printed lines of the error and identity helpers with literal
// values. Output goes to a captured stream and is compared whole where it is fixed, or by its form
// where it depends on the machine or the clock. core_capture records assertions so that a test can
// carry on after a deliberate misuse. bp_quiet_level is shared by the whole program, so the test
// that raises it has to set it back to 0 before others print.
const bool kStarted = bp_test_start_library();

using Written = bp_written;

// Copies the texts in index order, so they can still be compared after the stack is freed.
std::vector<std::string> messages(const error_stack_t *e) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < es_count(e); ++i) out.push_back(es_message(e, i));
  return out;
}

TEST(BpError, CodeClasses) {
  // The rollback codes are three single values and the run 10013 to 10017; the second list holds
  // their neighbours, such as 10012 and 10018.
  for (int32_t code : {6, 11, 16, 10013, 10014, 10015, 10016, 10017})
    EXPECT_TRUE(bp_error_is_rollback_code(code)) << code;
  for (int32_t code : {0, 5, 7, 10012, 10018, 10021})
    EXPECT_FALSE(bp_error_is_rollback_code(code)) << code;
  EXPECT_TRUE(bp_error_is_network(10021));
  EXPECT_FALSE(bp_error_is_network(10022));
  // Severity begins at exactly 10000, and 9999 is the last code below it.
  EXPECT_TRUE(bp_error_is_severe(10000));
  EXPECT_FALSE(bp_error_is_severe(9999));
}

TEST(BpError, BuiltErrors) {
  error_stack_t *e = bp_error_not_supported("1234ABCD", "No retrieve here.");
  EXPECT_EQ(es_get_code(e), 7);
  // Index 0 holds the reference, and the general statement comes last.
  EXPECT_EQ(messages(e), (std::vector<std::string>{"Internal reference #1234ABCD.",
                                                  "No retrieve here.",
                                                  "This operation is not supported."}));
  es_free(e);

  // A null reference is printed as NULL, and the true argument accounts for the extra line about
  // the failure point.
  e = bp_error_out_of_memory(nullptr, true, 4096);
  EXPECT_EQ(es_get_code(e), 10008);
  std::vector<std::string> m = messages(e);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "Internal reference #NULL.");
  // The allocated amount varies from run to run, so only the text around it is checked.
  EXPECT_EQ(m[1].rfind("Requested 4096 Allocated ", 0), 0u) << m[1];
  EXPECT_NE(m[1].find(" (bytes)."), std::string::npos);
  EXPECT_EQ(m[2], "Failure point triggered.");
  EXPECT_EQ(m[3], "Out of memory.");
  es_free(e);

  e = bp_error_resources();
  EXPECT_EQ(es_get_code(e), 10009);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, "\x01\xAB", 2);
  // Adds to the existing stack, so the new message is at index 1 behind the first one, with the
  // tag bytes 01 AB as hex.
  bp_error_add_blob_not_found(e, &tag);
  EXPECT_STREQ(es_message(e, 1), "BLOB 01AB is not in the vuridodid.");
  bp_blob_tag_finalise(&tag);
  es_free(e);
}

TEST(BpError, WriteStack) {
  Written out;
  bp_error_counts_t counts = {0, 0};
  error_stack_t *e = es_new(9, "Plain failure.");
  bp_error_write_stack(out.stream(), &counts, e);
  es_free(e);
  e = es_new(10001, "Severe failure.");
  // Takes the address of the pointer, frees the stack and clears the pointer. That null is what
  // the second call further down passes in.
  bp_error_write_stack_destroy(out.stream(), &counts, &e);
  EXPECT_EQ(e, nullptr);
  // Code 9 is written with E and code 10001 with S, and each kind has its own counter.
  EXPECT_EQ(out.text(), "E: Plain failure.\nS: Severe failure.\n");
  EXPECT_EQ(counts.errors, 1u);
  EXPECT_EQ(counts.severe_errors, 1u);
  core_capture capture;
  bp_error_write_stack(out.stream(), nullptr, nullptr);
  EXPECT_TRUE(capture.asserted("bp_error_write_stack: NULL error stack passed."));
  bp_error_write_stack_destroy(out.stream(), nullptr, &e);
  EXPECT_TRUE(capture.asserted("bp_error_write_stack_destroy: NULL error stack passed."));
  bp_error_log_stack(nullptr, nullptr);
  EXPECT_TRUE(capture.asserted("bp_error_log_stack: NULL error stack passed."));
}

TEST(BpError, Helpers) {
  uint64_t offset = 0, length = 0;
  // The first range covers 100 to 150 and the second starts at 160, a gap of 10. With a gap of 10
  // allowed they join into 100 to 170, length 70; with 9 allowed the result is 0 and the outputs
  // hold the first range.
  EXPECT_EQ(bp_range_merge(100, 50, 160, 10, 10, &offset, &length), 1);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(length, 70u);
  EXPECT_EQ(bp_range_merge(100, 50, 160, 10, 9, &offset, &length), 0);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(length, 50u);
  EXPECT_EQ(bp_range_merge(160, 10, 100, 50, 10, &offset, &length), 1);  // b before a
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(length, 70u);
  // The second range ends at 125, inside the first, so the merged length must stay 50 and not
  // shrink to 25.
  EXPECT_EQ(bp_range_merge(100, 50, 120, 5, 0, &offset, &length), 1);  // b inside a
  EXPECT_EQ(length, 50u);

  // The sum is 4294967300, which in 32 bits would wrap to 4; the limit is returned instead.
  EXPECT_EQ(bp_add_saturate(4294967290u, 10, 4294967295u), 4294967295u);
  EXPECT_EQ(bp_add_saturate(1, 2, 10), 3u);
  EXPECT_EQ(bp_add_saturate(5, 5, 10), 10u);

  uint8_t words[5] = {0xFF, 0xFF, 0x01, 0x00, 0x7F};
  // The bytes are taken as little-endian 16-bit words: 0xFFFF plus 1 wraps to 0 without a carry
  // into the next word, and 0x0001 becomes 2. The odd fifth byte is left as it was.
  bp_shift_words(words, sizeof words, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(words), 5), std::string("\x00\x00\x02\x00\x7F", 5));

  // Subtracting in 32 bits would give 1 - 0xFFFFFFFF = 2 and the wrong order, so the values have
  // to be compared.
  uint32_t a = 1, b = 0xFFFFFFFFu;
  EXPECT_EQ(bp_compare_u32(&a, &b), -1);
  EXPECT_EQ(bp_compare_u32(&b, &a), 1);
  EXPECT_EQ(bp_compare_u32(&a, &a), 0);

  for (int64_t good : {512, 1024, 262144}) EXPECT_EQ(bp_check_block_transfer_size(good), nullptr);
  // 768 lies in the range but is no multiple of 512, 262656 is one step of 512 too high, and -512
  // is a multiple but negative.
  for (int64_t bad : {0, 511, 768, 262656, -512}) {
    error_stack_t *e = bp_check_block_transfer_size(bad);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(es_get_code(e), 8);
    EXPECT_EQ(es_message(e, 0), "The value " + std::to_string(bad) +
                                    " is not a multiple of 512 between 512 and 256K.");
    es_free(e);
  }
  EXPECT_EQ(bp_check_cancel(), nullptr);
}

TEST(BpError, Identity) {
  param_t param;
  bp_param_fill(&param);
  EXPECT_STREQ(param.program_name, "Vuridodid");
  EXPECT_STREQ(param.role, "server");
  EXPECT_STREQ(param.role_capitalised, "Server");
  // 198919 is 0x30907, one byte for each part of version 3.9.7.
  EXPECT_EQ(param.version, 198919u);
  EXPECT_EQ(param.release_date, 0xB1EA0000u);
  EXPECT_STREQ(param.revision, "51088");
  EXPECT_STREQ(param.settings_file, "0vuridodid.vxf");
  EXPECT_STREQ(param.product_file, "0vuridodid.bom");
  EXPECT_EQ(param.line_width, 2000u);
  EXPECT_EQ(param.numeric_setting, 10u);
  EXPECT_EQ(param.version_separator, '.');
  EXPECT_EQ(bp_revision_number(), 51088u);
  // Applied, the identity leaves files without a buffer hint unbuffered.
  EXPECT_FALSE(file_buffering_default());
  core_capture capture;
  bp_param_check();
  EXPECT_TRUE(capture.asserts().empty());
  bp_param_fill(nullptr);
  EXPECT_TRUE(capture.asserted("p_param is NULL."));
}

TEST(BpError, VersionTexts) {
  char text[BP_VERSION_TEXT_SIZE];
  // The packed months count from 0: 21 July 2014 is month 6.
  const uint32_t july21 = (44u << 26) | (6u << 22) | (21u << 17);
  // The year field counts from 1970, so 44 is 2014. The version bytes 3, 9 and 7 become the dotted
  // number.
  EXPECT_STREQ(bp_version_text(0x30907, july21, 51088, text), "V3.9.7 (21-Jul-2014) r51088");
  // A revision of 0 leaves the revision part out altogether.
  EXPECT_STREQ(bp_version_text(0x30907, july21, 0, text), "V3.9.7 (21-Jul-2014)");
  // The library's own packed date 0xB1EA0000 is month 7.
  EXPECT_STREQ(bp_version_text(BP_LIBRARY_VERSION, BP_LIBRARY_RELEASE_DATE, 51088, text),
               "V3.9.7 (21-Aug-2014) r51088");
  // Damaged values from a file are shown, not asserted.
  core_capture capture;
  // Each part falls back on its own: the version becomes a question mark, the date a placeholder,
  // and the valid revision is still printed.
  EXPECT_STREQ(bp_version_text(0x80000000u, 0xFFFFFFFFu, 7, text), "V? (<non-date>) r7");
  EXPECT_TRUE(capture.asserts().empty());

  EXPECT_STREQ(bp_library_version_text(text), "V3.9.7 (21-Aug-2014) r51088");
  Written banner;
  bp_write_banner(banner.stream(), true);
  const std::string line = "Vuridodid Developer V3.9.7 (21-Aug-2014) r51088";
  // The second line has as many dashes as the first has characters.
  EXPECT_EQ(banner.text(), line + "\n" + std::string(line.size(), '-') + "\n");

  // While the level is 1 the writers must produce nothing, and the library version text shrinks to
  // a single space.
  bp_quiet_level = 1;
  Written quiet;
  bp_write_banner(quiet.stream(), true);
  bp_write_memory_total(quiet.stream());
  bp_write_index_mode_message(quiet.stream(), 0);
  EXPECT_STREQ(bp_library_version_text(text), " ");
  // Put back before the test ends. The checks since it was raised are of the EXPECT kind, so none
  // of them can return early and leave later tests quiet.
  bp_quiet_level = 0;
  EXPECT_EQ(quiet.text(), "");
}

TEST(BpError, IndexModeAndMemoryLines) {
  Written out;
  // Five modes produce four lines, so one mode from 0 to 4 prints nothing; 5 is out of range and
  // asserts.
  for (int mode = 0; mode <= 4; ++mode) bp_write_index_mode_message(out.stream(), mode);
  EXPECT_EQ(out.text(),
            "Accessing index directly on disk.\n"
            "Loading entire index into memory.\n"
            "Loading entire index into memory.\n"
            "Accessing index directly on ramdisk.\n");
  core_capture capture;
  bp_write_index_mode_message(out.stream(), 5);
  EXPECT_TRUE(capture.asserted("Unknown index cache mode."));
  Written memory;
  bp_write_memory_total(memory.stream());
  EXPECT_EQ(memory.text().rfind("Total memory malloced was ", 0), 0u);
  EXPECT_EQ(memory.text().substr(memory.text().size() - 3), "K.\n");
}

TEST(BpError, Timing) {
  bp_timer_t timer;
  // Year, month, day and hour are packed by hand. Seconds sit in the lowest bits, so adding
  // wall_seconds below moves the clock on by that many seconds.
  timer.started.packed = (44u << 26) | (7u << 22) | (21u << 17) | (10u << 12);  // 10:00:00
  timer.started.microseconds = 0;
  timer.started_us = 1000000;
  // Skew is judged by comparing the two clocks: 4 s against 2.5 s is reported, 2 s against 2.5 s
  // is not. In the last row the end lies before the start, and the time is shown as 0.00 instead
  // of a huge unsigned difference.
  struct Case {
    uint32_t wall_seconds;
    uint64_t ended_us;
    const char *running;
    bool skew;
  } cases[] = {
      {4, 3500000, "2.50", true},   // wall moved 4 s, the run took 2.5 s
      {2, 3500000, "2.50", false},
      {3, 500000, "0.00", true},    // monotonic clock went back
  };
  for (const Case &c : cases) {
    datetime_tv_t ended = {timer.started.packed + c.wall_seconds, 0};
    Written out;
    uint64_t warnings = 0;
    // The end times are passed in, so the output does not depend on the real clock.
    bp_write_timing_at(out.stream(), &warnings, &timer, &ended, c.ended_us);
    std::string expect = std::string("\nStarted at 21-Aug-2014 10:00.00\nEnded   at 21-Aug-2014 10:00.0") +
                         std::to_string(c.wall_seconds) + "\nRunning time was " + c.running +
                         " seconds.\n" + (c.skew ? "W: Clock skew detected.\n" : "");
    EXPECT_EQ(out.text(), expect);
    EXPECT_EQ(warnings, c.skew ? 1u : 0u);
  }
  bp_timer_start(&timer);
  Written now;
  // A null warning counter is accepted here.
  bp_write_timing(now.stream(), nullptr, &timer);
  // Only the form: a loaded machine may take a while between the two calls.
  const std::string t = now.text();
  const std::string lead = "\nRunning time was ";
  const size_t at = t.find(lead);
  ASSERT_NE(at, std::string::npos) << t;
  // Steps over the whole seconds, however many digits they have, so that i stands on the decimal
  // point for the checks below.
  size_t i = at + lead.size(), digits = 0;
  for (; i < t.size() && isdigit(static_cast<unsigned char>(t[i])); i++) digits++;
  EXPECT_GT(digits, 0u) << t;
  EXPECT_TRUE(i + 3 <= t.size() && t[i] == '.' && isdigit(static_cast<unsigned char>(t[i + 1])) &&
              isdigit(static_cast<unsigned char>(t[i + 2])))
      << t;
  // Looks at just the ten characters after the two decimals, so a clock skew line behind them does
  // not fail the test.
  EXPECT_EQ(t.compare(i + 3, 10, " seconds.\n"), 0) << t;
}

}  // namespace
