// The network trace switch: silent by default, time prefix on debug lines.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_network_log.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Keeps its own copy of the message, so the text can still be read after the log callback has
// returned.
struct seen_line {
  uint32_t level;
  std::string text;
};

void record(void *user_data, uint32_t level, const char *, const char *, const char *,
            const char *, int, const char *message) {
  // user_data is the vector that traced_log registered together with this callback.
  static_cast<std::vector<seen_line> *>(user_data)->push_back({level, message});
}

// The text after a "hh:mm.ss.mmm- " prefix, or null when there is none.
const char *after_clock(const std::string &line) {
  // A '0' in the form stands for any digit and other characters must match exactly, so
  // "12:34.56.789- x" gives "x". The result points into line and is valid only as long as that
  // string lives unchanged.
  const char *form = "00:00.00.000- ";
  if (line.size() < strlen(form)) return nullptr;
  for (size_t i = 0; form[i]; ++i) {
    bool digit = isdigit((unsigned char)line[i]) != 0;
    if (form[i] == '0' ? !digit : line[i] != form[i]) return nullptr;
  }
  return line.c_str() + strlen(form);
}

// The threshold is shared by the whole process rather than kept per log, so the destructor
// silences it again; the tests that expect silence at their start rely on this.
struct traced_log {
  std::vector<seen_line> lines;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  traced_log() { log_set_callback(log, record, &lines); }
  ~traced_log() {
    log_destroy(log);
    rs_network_log_set_level(LOG_LEVEL_SILENCE);
  }
};

TEST(NetworkLog, SilentUntilTheThresholdIsLowered) {
  traced_log t;
  EXPECT_EQ(rs_network_log_level(), (uint32_t)LOG_LEVEL_SILENCE);
  // Walks the levels from the lowest up to assertions, because silence has to hold back even the
  // most severe.
  for (uint32_t level = LOG_LEVEL_DEBUG_3; level <= LOG_LEVEL_ASSERT; ++level)
    rs_network_log_printf(t.log, level, "line %u", level);
  EXPECT_TRUE(t.lines.empty());
}

TEST(NetworkLog, DebugLinesCarryTheTimeOfDay) {
  traced_log t;
  rs_network_log_set_level(LOG_LEVEL_DEBUG_3);
  rs_network_log_printf(t.log, LOG_LEVEL_DEBUG_3, "sent %d bytes", 42);
  rs_network_log_printf(t.log, LOG_LEVEL_DEBUG_1, "third");
  // Plain debug lines get no time prefix, so the whole text is compared below.
  rs_network_log_printf(t.log, LOG_LEVEL_DEBUG, "plain");
  ASSERT_EQ(t.lines.size(), 3u);
  ASSERT_NE(after_clock(t.lines[0].text), nullptr) << t.lines[0].text;
  EXPECT_STREQ(after_clock(t.lines[0].text), "sent 42 bytes");
  EXPECT_EQ(t.lines[0].level, (uint32_t)LOG_LEVEL_DEBUG_3);
  EXPECT_NE(after_clock(t.lines[1].text), nullptr) << t.lines[1].text;
  EXPECT_EQ(t.lines[2].text, "plain");
  EXPECT_EQ(t.lines[2].level, (uint32_t)LOG_LEVEL_DEBUG);
}

TEST(NetworkLog, LevelsBelowTheThresholdAreDropped) {
  traced_log t;
  // The threshold itself passes: a warning is kept, and the notice just before it is dropped.
  rs_network_log_set_level(LOG_LEVEL_WARNING);
  rs_network_log_printf(t.log, LOG_LEVEL_NOTICE, "dropped");
  rs_network_log_printf(t.log, LOG_LEVEL_WARNING, "kept");
  rs_network_log_printf(t.log, LOG_LEVEL_ERROR, "kept too");
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[0].text, "kept");
}

TEST(NetworkLog, UnknownLevelIsAnAssertion) {
  EXPECT_TRUE(asserts_with([] { rs_network_log_set_level(12); }, "Unknown log level specified."));
  // The refused call must leave the threshold as it was.
  EXPECT_EQ(rs_network_log_level(), (uint32_t)LOG_LEVEL_SILENCE);
}

}  // namespace
