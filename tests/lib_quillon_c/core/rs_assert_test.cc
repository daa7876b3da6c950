// Assertion reporter, stack traces and the low-level log: the report's form
// and limits, re-entry, the default handler (in a child process), log tags,
// priorities and the sink.
#include "lib_quillon_c/core/rs_assert.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <syslog.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/stacktrace.h"

namespace {

// Checks assertion reports, the low-level log and stack traces against captured output. While a
// core_capture lives, it stands in for the assertion handler and collects reports and log lines,
// so a failed assertion returns to the test instead of aborting. The death tests use no capture,
// because they need the abort of the default handler. Where a test looks at the newest report, an
// empty string stands for "no report yet", so that the comparison fails instead of reading from an
// empty list.
std::string last_report(const core_capture &c) {
  return c.asserts().empty() ? std::string() : c.asserts().back();
}

TEST(RsAssertTest, ReportLines) {
  core_capture capture;
  rs_assertion_failed("src/x.cc", "", 42, "Bad value %d.", 7);
  EXPECT_EQ(last_report(capture),
            "Bad value 7.\n   Filename = \"src/x.cc\".\n   Function = \"\".\n   Line     = 42.\n");
  rs_assertion_failed(nullptr, "fn", 0, "m");
  EXPECT_EQ(last_report(capture), "m\n   Function = \"fn\".\n");
  RS_ASSERT(1 + 1 == 2, "never");
  // The count stays at the two direct calls: a condition that holds reports nothing.
  EXPECT_EQ(capture.asserts().size(), 2u);
  RS_ASSERT(false, "macro %s", "text");
  EXPECT_NE(last_report(capture).find("macro text\n   Filename = \""), std::string::npos);
  EXPECT_FALSE(rs_assertion_in_progress());
}

TEST(RsAssertTest, MessageIsFilteredAndCut) {
  core_capture capture;
  // The literal is split because a hex escape swallows the hex digits after it, and c, d and e are
  // such digits. Tab, control bytes, DEL and the two non-ASCII bytes are dropped; the newline
  // stays.
  rs_assertion_failed(nullptr, "", 0, "a\tb\x01" "c\x7f" "d\xc3\xa9" "e\nf");
  EXPECT_EQ(last_report(capture), "abcde\nf\n   Function = \"\".\n");
  std::string big(2000, 'q');
  rs_assertion_failed(nullptr, "", 0, "%s", big.c_str());
  // The limit of 1023 characters applies to the message alone, so the function line still follows
  // in full.
  EXPECT_EQ(last_report(capture), std::string(1023, 'q') + "\n   Function = \"\".\n");
}

TEST(RsAssertTest, AppendEndsWithTruncationMarker) {
  static char text[RS_ASSERTION_TEXT_SIZE];
  // Appending continues after the text already there, so the buffer must start as an empty string,
  // also when the test is repeated in one process.
  memset(text, 0, sizeof text);
  std::string chunk(1000, 'k');
  for (int i = 0; i < 16; ++i) rs_assertion_appendf(text, "%s", chunk.c_str());
  EXPECT_EQ(strlen(text), 16000u);
  // This chunk would bring the text to 17000 characters. It is cut, and the marker takes the last
  // 51 places: 16332 + 51 = 16383, which leaves one byte for the terminator.
  rs_assertion_appendf(text, "%s", chunk.c_str());
  const char marker[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
  ASSERT_EQ(strlen(text), static_cast<size_t>(RS_ASSERTION_TEXT_SIZE - 1));
  EXPECT_EQ(std::string(text + 16332), marker);
  EXPECT_EQ(std::string(text, 16332), std::string(16332, 'k'));
  // A further append to a full buffer must leave the marker as the ending.
  rs_assertion_appendf(text, "more");
  EXPECT_EQ(std::string(text + 16332), marker);
}

// Asserts while an assertion is already being handled, which forces the re-entry path.
void asserting_handler(const char *) { RS_FAIL("inner failure"); }

// The inner message must appear before the switch to the default handler, which then ends the
// process. The (.|\n)* parts let the pattern run across lines.
TEST(RsAssertDeathTest, AssertionInsideHandlerSwitchesToDefault) {
  EXPECT_DEATH(
      {
        rs_assertion_set_handler(asserting_handler);
        RS_FAIL("outer failure");
      },
      "inner failure(.|\n)*An assertion failed during assertion failure recovery!\n"
      "Switching over to the default assertion failure handler.\n(.|\n)*Aborting.");
}

TEST(RsAssertDeathTest, DefaultHandlerPrintsTraceAndAborts) {
  EXPECT_DEATH(rs_assertion_failed("f.cc", "", 3, "Default %s.", "path"),
               "Default path.\n   Filename = \"f.cc\".\n   Function = \"\".\n   Line     = 3.\n"
               "(.|\n)*stacktrace_dmp\\(1\\): (.|\n)*"
               "An assertion has failed! See the messages above.\nAborting.\n");
}

TEST(RsAssertTest, HandlerSlot) {
  EXPECT_EQ(rs_assertion_get_handler(), rs_assertion_default_handler);
  {
    // The capture installs its own handler when constructed and puts the former one back at the
    // end of the block.
    core_capture capture;
    EXPECT_NE(rs_assertion_get_handler(), rs_assertion_default_handler);
  }
  EXPECT_EQ(rs_assertion_get_handler(), rs_assertion_default_handler);
}

TEST(LowLogTest, TagsAndPriorities) {
  core_capture capture;
  const char *tags[] = {"D3", "D2", "D1", "D", "I", "N", "W", "E", "S", "F", "A"};
  // The four debug levels share one syslog priority, so only the tag in the text tells them apart.
  const int prios[] = {LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_INFO,  LOG_NOTICE,
                       LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_ALERT, LOG_EMERG};
  for (int level = 0; level <= 10; ++level) {
    EXPECT_STREQ(low_log_level_tag(level), tags[level]);
    low_log_printf(level, "ident", "line %d", level);
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 11u);
  for (int level = 0; level <= 10; ++level) {
    EXPECT_EQ(lines[level].ident, "ident");
    EXPECT_EQ(lines[level].priority, prios[level]);
    EXPECT_EQ(lines[level].line, std::string(tags[level]) + ": line " + std::to_string(level));
  }
  EXPECT_TRUE(capture.asserts().empty());
}

TEST(LowLogTest, BadLevelsAndLongLines) {
  core_capture capture;
  // Level 11 is the first one past the valid range 0 to 10. The line is still written, with error
  // priority.
  low_log_write(nullptr, 11, "x");
  EXPECT_TRUE(capture.asserted("Invalid log level encountered."));
  EXPECT_EQ(capture.lines().back().priority, LOG_ERR);
  low_log_level_tag(-1);
  EXPECT_TRUE(capture.asserted("Unknown log level encountered"));
  std::string big(900, 'w');
  low_log_printf(4, nullptr, "%s", big.c_str());
  // The message is cut to 511 characters before the tag is put in front, so the whole line has
  // 514.
  EXPECT_EQ(capture.lines().back().line, "I: " + std::string(511, 'w'));
}

// Without inlining, each level has a stack frame of its own; depth 40 therefore gives more frames
// than the 32 a trace holds.
__attribute__((noinline)) uint32_t capture_at_depth(int depth, stacktrace_t *trace) {
  if (depth == 0) {
    stacktrace_capture(trace);
    return trace->count;
  }
  uint32_t n = capture_at_depth(depth - 1, trace);
  asm volatile("" ::: "memory");  // keeps the recursion from becoming a loop
  return n;
}

// Receives one line per call as a format with arguments. The newline is added here, which keeps
// the lines apart for the searches in the test.
void collect(void *user, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char line[600];
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  static_cast<std::string *>(user)->append(line).append("\n");
}

TEST(StacktraceTest, CaptureAndDump) {
  stacktrace_t trace;
  EXPECT_EQ(capture_at_depth(40, &trace), 32u);
  EXPECT_EQ(stacktrace_count(&trace), 32u);
  // The innermost frames are kept: the first returns into capture_at_depth.
  Dl_info info;
  // dladdr returns 0 when the address lies in no loaded object, so this shows that the frame holds
  // a real code address.
  ASSERT_NE(dladdr(trace.frames[0], &info), 0);
  core_capture capture;
  std::string lines;
  stacktrace_dmp_callback(&trace, collect, &lines);
  EXPECT_NE(lines.find("stacktrace_dmp(base): 0x"), std::string::npos);
  EXPECT_NE(lines.find("stacktrace_dmp(1): "), std::string::npos);
  EXPECT_NE(lines.find("stacktrace_dmp(32): "), std::string::npos);
  EXPECT_EQ(lines.find("stacktrace_dmp(33): "), std::string::npos);
  // One line for the base address plus 32 for the frames.
  EXPECT_EQ(capture.lines().size(), 33u);  // every line also went to the log at level 3
  EXPECT_EQ(capture.lines()[0].priority, LOG_DEBUG);
}

}  // namespace
