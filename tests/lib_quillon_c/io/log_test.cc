// Log objects: exact line formats per field mask on all three outputs,
// repeat folding and its summary line, child names, counters and callback,
// refusals, and several threads writing through one tree.
#include "lib_quillon_c/io/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// A log whose stream output collects into a rope.
struct rope_log {
  // Members are initialised in this order, and the constructor then ties the stream to the rope
  // before the log gets the stream.
  rope_t *sink = rope_create_str(nullptr);
  o_stream_t *stream = os_new();
  log_t *log;
  explicit rope_log(log_statistics_t *counters = nullptr, const char *ident = nullptr) {
    os_att_rope(stream, sink);
    log = log_new(counters, ident, stream);
  }
  // Takes things down against the flow of data: the log first, as it may still write to the
  // stream, then the stream, then the rope beneath it.
  ~rope_log() {
    log_destroy(log);
    os_free(stream);
    rope_destroy(sink);
  }
  // Returns what was written since the last call. The flush brings out pending repeats and
  // buffered text, and clearing the rope lets each check compare its own lines only. Tests that
  // must not trigger the flush read the sink directly.
  std::string text() {
    log_flush(log);
    std::string s = rope_str(sink);
    rope_clear(sink);
    return s;
  }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests declare this before their rope_log, so it is destroyed after it and the log has let go
// of its file before the directory is removed.
struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char t[] = "/tmp/log_test.XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { system(("rm -rf " + path).c_str()); }
};

// Replaces the time stamp that opens a line ("20140821 09:05:07.123 ") by
// "T ", so that lines compare exactly; a malformed stamp stays as it is.
std::string stamps_to_t(const std::string &text) {
  // In this pattern 'd' stands for a digit and every other character for itself.
  const std::string form = "dddddddd dd:dd:dd.ddd ";
  std::string out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    bool ok = l.size() >= form.size();
    // Stops at the first character that does not fit. "20140821 09:05:07.123 E: x" becomes "T E:
    // x", while a line shorter than the pattern is not looked at.
    for (size_t i = 0; ok && i < form.size(); ++i)
      ok = form[i] == 'd' ? (l[i] >= '0' && l[i] <= '9') : l[i] == form[i];
    out += (ok ? "T " + l.substr(form.size()) : l) + "\n";
  }
  return out;
}

TEST(Log, NewLogIsSilent) {
  rope_log r;
  // Without an identifier the system log output would be off anyway, and its silence would say
  // nothing about the levels.
  log_set_identifier(r.log, "silent");
  core_capture capture;
  for (uint32_t level = 0; level <= LOG_LEVEL_SILENCE; ++level)
    log_printf(r.log, level, "f.c", "fn", 3, "message %u", level);
  EXPECT_EQ(r.text(), "");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_FILE), (uint32_t)LOG_LEVEL_SILENCE);
  // 0x21 is level (0x20) plus child name (0x01). The other two outputs add the time stamp, 0x40.
  EXPECT_EQ(log_get_fields(r.log, LOG_FACILITY_STREAM), 0x21u);
  EXPECT_EQ(log_get_fields(r.log, LOG_FACILITY_SYSLOG), 0x61u);
  EXPECT_EQ(log_get_fields(r.log, LOG_FACILITY_FILE), 0x61u);
}

TEST(Log, ChildNamesPrefixLines) {
  rope_log r;
  log_set_level(r.log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  // The child name is built from a printf format, as the "be%s" below shows as well.
  log_t *alpha = log_child_new(r.log, "%s", "alpha");
  log_t *beta = log_child_new(alpha, "be%s", "ta");
  EXPECT_EQ(log_parent(beta), alpha);
  // The top of a tree is its own parent, so a walk upwards ends where parent and log are the same.
  EXPECT_EQ(log_parent(r.log), r.log);
  log_printf(beta, LOG_LEVEL_WARNING, nullptr, nullptr, 0, "x");
  log_printf(alpha, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "y");
  log_printf(r.log, LOG_LEVEL_INFORMATION, nullptr, nullptr, 0, "z");
  // Names are joined from the top child downwards, and the top log adds none.
  EXPECT_EQ(r.text(), "W: alpha beta x\nE: alpha y\nI: z\n");
  // Levels set on a parent reach its descendants; a child's own stay its own.
  log_set_level(alpha, LOG_FACILITY_STREAM, LOG_LEVEL_ERROR);
  log_printf(beta, LOG_LEVEL_WARNING, nullptr, nullptr, 0, "hidden");
  log_printf(r.log, LOG_LEVEL_WARNING, nullptr, nullptr, 0, "shown");
  EXPECT_EQ(r.text(), "W: shown\n");
  log_child_destroy(beta);
  log_child_destroy(alpha);
}

TEST(Log, LineFormatPerFieldMaskOnEveryOutput) {
  temp_dir dir;
  std::string path = dir.path + "/mask.log";
  core_capture capture;
  // The identifier turns the system log output on, so all three outputs can be compared for one
  // message.
  rope_log r(nullptr, "masks");
  ASSERT_EQ(log_attach_file(r.log, path.c_str()), nullptr);
  log_set_level(r.log, LOG_FACILITY_ALL, LOG_LEVEL_DEBUG_3);
  log_t *child = log_child_new(r.log, "mod");
  // The log prints the kernel's thread id, which is why the expected text uses gettid and not a
  // std::thread id.
  const std::string tid = std::to_string((unsigned long)syscall(SYS_gettid));
  struct {
    uint32_t mask;
    const char *file;
    const char *function;
    int line;
    std::string want;
  } cases[] = {
      {0x00, "a.c", "fn", 12, "msg"},
      {0x01, "a.c", "fn", 12, "mod msg"},
      {0x02, "a.c", "fn", 12, "fn: msg"},
      {0x02, "a.c", nullptr, 12, "msg"},
      {0x04, "a.c", "fn", 12, "a.c: msg"},
      {0x0C, "a.c", "fn", 12, "a.c:12: msg"},
      {0x0C, "a.c", "fn", 0, "a.c: msg"},
      {0x08, "a.c", "fn", 12, "12: msg"},
      {0x08, "a.c", "fn", 0, "msg"},
      {0x0C, nullptr, "fn", 12, "12: msg"},
      {0x10, "a.c", "fn", 12, tid + ": msg"},
      {0x20, "a.c", "fn", 12, "N: msg"},
      {0x3F, "a.c", "fn", 12, "N: " + tid + ": mod fn: a.c:12: msg"},
  };
  // Despite its name this is a byte offset: the file size after the previous case, so that only
  // the newly added line is compared.
  size_t file_lines = 0;
  for (auto &c : cases) {
    capture.clear();
    log_set_fields(r.log, LOG_FACILITY_ALL, c.mask);
    log_printf(child, LOG_LEVEL_NOTICE, c.file, c.function, c.line, "%s", "msg");
    EXPECT_EQ(r.text(), c.want + "\n") << "mask " << c.mask;
    std::string file = slurp(path);
    EXPECT_EQ(file.substr(file_lines), c.want + "\n") << "mask " << c.mask;
    file_lines = file.size();
    // The system log adds the level tag itself.
    std::vector<logged_line> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The tag appears once whichever way the mask is set: if the level field is off, the system
    // log output puts "N: " in front by itself.
    EXPECT_EQ(lines[0].line, (c.mask & LOG_FIELD_LEVEL) ? c.want : "N: " + c.want) << c.mask;
    EXPECT_EQ(lines[0].ident, "masks");
  }
  // 0x7F adds the time stamp to all the other fields, and it comes first, ahead of the level tag.
  log_set_fields(r.log, LOG_FACILITY_STREAM, 0x7F);
  log_printf(child, LOG_LEVEL_DEBUG_2, "a.c", "fn", 1, "t");
  EXPECT_EQ(stamps_to_t(r.text()), "T D2: " + tid + ": mod fn: a.c:1: t\n");
  // Everything is cut at 511 characters.
  log_set_fields(r.log, LOG_FACILITY_STREAM, 0x21);
  // The limit covers the prefix too. "E: mod " takes 7 characters, which leaves 504 of the 600
  // q's, and the newline is added after the cut.
  log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "%s", std::string(600, 'q').c_str());
  EXPECT_EQ(r.text(), ("E: mod " + std::string(511 - 7, 'q')) + "\n");
  log_child_destroy(child);
}

TEST(Log, RepeatsFoldIntoSummary) {
  rope_log r;
  log_set_level(r.log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  auto say = [&](uint32_t level, const char *text, int times) {
    for (int i = 0; i < times; ++i) log_printf(r.log, level, nullptr, nullptr, 0, "%s", text);
  };
  say(LOG_LEVEL_WARNING, "W", 3);
  say(LOG_LEVEL_DEBUG, "D", 1);
  // The first two equal lines are written at once and later ones are held back. Here just one is
  // pending when "D" arrives, so it is written out as itself and not as a summary.
  EXPECT_EQ(r.text(), "W: W\nW: W\nW: W\nD: D\n");
  say(LOG_LEVEL_WARNING, "W", 4);
  say(LOG_LEVEL_DEBUG, "D", 1);
  // With four equal lines two are pending, and now the summary replaces them. It has to come out
  // before the different line that ended the run, or the order would be lost.
  EXPECT_EQ(r.text(), "W: W\nW: W\nW: The last message was repeated 2 times.\nD: D\n");
  // The same text at another level is no repeat.
  say(LOG_LEVEL_ERROR, "D", 1);
  EXPECT_EQ(r.text(), "E: D\n");
  // Pending repeats go out on flush, with the summary's tag only when the
  // level field is shown.
  log_set_fields(r.log, LOG_FACILITY_STREAM, 0);
  // Ten lines make two written ones and eight in the summary, which has no tag as the mask is 0.
  say(LOG_LEVEL_ERROR, "same", 10);
  EXPECT_EQ(r.text(), "same\nsame\nThe last message was repeated 8 times.\n");
  // A limit writes the pending repeats as soon as they reach it.
  log_set_repeat_limit(r.log, 5);
  // The second line is the first repeat, so the sixth is the fifth repeat and reaches the limit.
  // One of those five was already written, hence "repeated 4 times". Lines seven and eight start a
  // new run and are written in full.
  say(LOG_LEVEL_ERROR, "lim", 8);
  // Reads the rope without a flush: the summary has already arrived there, while the last two
  // lines get through only with the flush in text().
  EXPECT_EQ(rope_str(r.sink), std::string("lim\nlim\nThe last message was repeated 4 times.\n"));
  EXPECT_EQ(r.text(), "lim\nlim\nThe last message was repeated 4 times.\nlim\nlim\n");
  // A limit of 1 (or 0) turns folding off.
  for (uint32_t limit : {1u, 0u}) {
    log_set_repeat_limit(r.log, limit);
    say(LOG_LEVEL_ERROR, "off", 4);
    EXPECT_EQ(r.text(), "off\noff\noff\noff\n") << limit;
  }
}

TEST(Log, DefaultLimitFoldsAMillionRepeats) {
  rope_log r;
  log_set_level(r.log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  // One original and 1000000 repeats just reach the default limit. The first repeat is written
  // out, so the summary says 999999, and reading the sink directly shows that the limit and not a
  // flush released it.
  for (int i = 0; i < 1000001; ++i) log_printf(r.log, LOG_LEVEL_NOTICE, nullptr, nullptr, 0, "n");
  EXPECT_EQ(rope_str(r.sink),
            std::string("N: n\nN: n\nN: The last message was repeated 999999 times.\n"));
}

TEST(Log, AllThreeOutputsWithTheirOwnMasks) {
  temp_dir dir;
  std::string path = dir.path + "/all.log";
  core_capture capture;
  rope_log r(nullptr, "logtest");
  ASSERT_EQ(log_attach_file(r.log, path.c_str()), nullptr);
  log_set_level(r.log, LOG_FACILITY_ALL, LOG_LEVEL_INFORMATION);
  // Changes one output only: the system log now takes errors and worse, while stream and file stay
  // at information.
  log_set_level_one(r.log, LOG_FACILITY_SYSLOG, LOG_LEVEL_ERROR);
  // The child is made after the levels are set and works with those of its parent, so its
  // information line reaches stream and file but not the system log.
  log_t *child = log_child_new(r.log, "io");
  log_set_fields(r.log, LOG_FACILITY_STREAM, LOG_FIELD_LEVEL | LOG_FIELD_FILE | LOG_FIELD_LINE);
  log_set_fields(r.log, LOG_FACILITY_SYSLOG, LOG_FIELD_ALL);
  // On stream and file these four become two lines and a summary of 2.
  for (int i = 0; i < 4; ++i) log_printf(child, LOG_LEVEL_ERROR, "x.c", "go", 7, "disk full");
  log_printf(child, LOG_LEVEL_INFORMATION, "x.c", "go", 8, "retry");
  log_printf(child, LOG_LEVEL_DEBUG, "x.c", "go", 9, "hidden");
  EXPECT_EQ(r.text(), "E: x.c:7: disk full\nE: x.c:7: disk full\n"
                      "E: The last message was repeated 2 times.\nI: x.c:8: retry\n");
  // The file still has its default mask, so its lines carry stamp, tag and child name. The summary
  // has the stamp and the tag but not the name.
  EXPECT_EQ(stamps_to_t(slurp(path)), "T E: io disk full\nT E: io disk full\n"
                                      "T E: The last message was repeated 2 times.\nT I: io retry\n");
  // The system log sees every error (it does not fold) without time stamp.
  const std::string tid = std::to_string((unsigned long)syscall(SYS_gettid));
  std::vector<logged_line> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (auto &l : lines) {
    EXPECT_EQ(l.ident, "logtest");
    EXPECT_EQ(l.line, "E: " + tid + ": io go: x.c:7: disk full");
  }
  // Without an identifier the system log output is off.
  log_clear_identifier(r.log);
  log_printf(child, LOG_LEVEL_FATAL, nullptr, nullptr, 0, "quiet");
  // The count stays at 4 although the message was fatal: without an identifier the level makes no
  // difference.
  EXPECT_EQ(capture.lines().size(), 4u);
  log_child_destroy(child);
}

TEST(Log, FileAttachFailsCleanlyAndReopens) {
  temp_dir dir;
  rope_log r;
  // The directory does not exist, so attaching returns an error stack, which the caller has to
  // free. The log itself stays usable.
  error_stack_t *es = log_attach_file(r.log, (dir.path + "/missing/x.log").c_str());
  ASSERT_NE(es, nullptr);
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find("Error attaching log file."),
            std::string::npos);
  es_free(es);
  log_set_level(r.log, LOG_FACILITY_FILE, LOG_LEVEL_DEBUG_3);
  // Leaves out all prefixes, above all the time stamp, so that the file contents can be compared
  // exactly.
  log_set_fields(r.log, LOG_FACILITY_FILE, 0);
  log_printf(r.log, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "nowhere");  // no file: no crash
  std::string path = dir.path + "/r.log";
  ASSERT_EQ(log_attach_file(r.log, path.c_str()), nullptr);
  log_printf(r.log, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "one");
  // "one" must be in the file before it is renamed and the log turns to a new one.
  log_flush(r.log);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  // An open file stays the same file when it is renamed. Reopening goes by the path again, which
  // creates a fresh file for "two" and leaves "one" in the renamed file.
  ASSERT_EQ(log_reopen_file(r.log), nullptr);
  log_printf(r.log, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "two");
  log_flush(r.log);
  EXPECT_EQ(slurp(path + ".1"), "one\n");
  EXPECT_EQ(slurp(path), "two\n");
  // Appends to what is there.
  log_detach_file(r.log);
  ASSERT_EQ(log_attach_file(r.log, path.c_str()), nullptr);
  log_printf(r.log, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "three");
  // Detaching also writes out what is still buffered, so "three" can be read back without a
  // separate flush.
  log_detach_file(r.log);
  EXPECT_EQ(slurp(path), "two\nthree\n");
}

struct seen_t {
  std::vector<std::string> lines;
};

// The callback gets the parts of a message separately, not a formatted line. Null strings are
// recorded as "-", since passing null to %s is undefined.
void remember(void *user, uint32_t level, const char *ident, const char *name, const char *file,
              const char *function, int line, const char *message) {
  char buf[600];
  snprintf(buf, sizeof buf, "%u|%s|%s|%s|%s|%d|%s", level, ident ? ident : "-",
           name ? name : "-", file ? file : "-", function ? function : "-", line, message);
  ((seen_t *)user)->lines.push_back(buf);
}

TEST(Log, CountersAndCallbackSeeEveryMessage) {
  log_statistics_t counters = {};
  rope_log r(&counters, "cb");
  seen_t seen;
  log_set_callback(r.log, remember, &seen);
  log_t *child = log_child_new(r.log, "kid");
  // Levels 0 to 10 give the eleven recorded lines. The line number passed equals the level, so a
  // recorded line such as number 6 shows that both belong to the same message.
  for (uint32_t level = 0; level <= LOG_LEVEL_ASSERT; ++level)
    log_printf(child, level, "f.c", "fn", (int)level, "m%u", level);
  // Silence is accepted as a level here, but such a message reaches neither the callback nor the
  // counters.
  log_printf(child, LOG_LEVEL_SILENCE, "f.c", "fn", 1, "dropped");
  EXPECT_EQ(r.text(), "");  // every output is still silent
  ASSERT_EQ(seen.lines.size(), 11u);
  EXPECT_EQ(seen.lines[6], "6|cb|kid|f.c|fn|6|m6");
  // Counting does not depend on the outputs: all of them are silent, yet each of these levels has
  // its one message.
  EXPECT_EQ(counters.warnings, 1u);
  EXPECT_EQ(counters.errors, 1u);
  EXPECT_EQ(counters.severes, 1u);
  EXPECT_EQ(counters.fatals, 1u);
  EXPECT_EQ(counters.asserts, 1u);
  EXPECT_EQ(counters.informations, 1u);
  EXPECT_EQ(counters.notices, 1u);
  log_clear_callback(r.log);
  log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "after");
  EXPECT_EQ(seen.lines.size(), 11u);
  // Clearing the callback leaves the counters at work, so the second error is still counted.
  EXPECT_EQ(counters.errors, 2u);
  log_child_destroy(child);
}

TEST(Log, ErrorStacksAndStackTraces) {
  rope_log r;
  log_set_level(r.log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  error_stack_t *es = es_new(8, "Inner problem.");
  es_add(es, "Outer context.");
  log_errstack(r.log, LOG_LEVEL_ERROR, nullptr, nullptr, 0, es);
  // The stack comes before the file, function and line here, unlike in log_errstack. The formatted
  // text goes first, then " Error: " and the stack as one line.
  log_printf_errstack(r.log, LOG_LEVEL_WARNING, es, nullptr, nullptr, 0, "Open %s", "x");
  std::string text = es_text(es, ES_LAYOUT_LINE);
  EXPECT_EQ(r.text(), "E: " + text + "\nW: Open x Error: " + text + "\n");
  // Both the error stack and the log are required, and each has its own assertion text.
  EXPECT_TRUE(asserts_with([&] { log_errstack(r.log, 7, nullptr, nullptr, 0, nullptr); },
                           "NULL error stack passed."));
  EXPECT_TRUE(asserts_with([&] { log_errstack(nullptr, 7, nullptr, nullptr, 0, es); },
                           "NULL log object passed."));
  es_free(es);
  log_stack_trace(r.log, LOG_LEVEL_DEBUG);
  std::string trace = r.text();
  EXPECT_EQ(trace.rfind("D: stacktrace_dmp", 0), 0u) << trace;
  // The frames differ from build to build, so only the heading and a minimum of two lines are
  // checked.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2);
}

TEST(Log, LevelsNamesAndRefusals) {
  // Parsing ignores case and returns the level number, from 0 for "Debug_3" to 11 for "Silence".
  EXPECT_EQ(log_level_parse("warning"), 6u);
  EXPECT_EQ(log_level_parse("WARNING"), 6u);
  EXPECT_EQ(log_level_parse("Debug_3"), 0u);
  EXPECT_EQ(log_level_parse("silence"), 11u);
  // An unknown name gives 12, one past the last level. log_level_name asserts on that value, so
  // the result has to be checked before it is used as a level.
  EXPECT_EQ(log_level_parse("loud"), 12u);
  EXPECT_STREQ(log_level_name(8), "Severe");
  EXPECT_STREQ(log_level_name(11), "Silence");
  EXPECT_TRUE(asserts_with([] { log_level_name(12); }, "Unknown log level."));

  rope_log r;
  log_set_level(r.log, 1, 4);  // only bits 2, 4 and 8 count
  // Facility 1 names no output, so the call changes nothing and raises no assertion.
  // log_set_level_one below refuses the same value.
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_STREAM), 11u);
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_SYSLOG), 11u);
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_FILE), 11u);
  log_set_level(r.log, LOG_FACILITY_STREAM | LOG_FACILITY_FILE, 4);
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_STREAM), 4u);
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_SYSLOG), 11u);
  EXPECT_EQ(log_get_level(r.log, LOG_FACILITY_FILE), 4u);
  // Each entry makes one call with a bad argument and names the assertion it must raise.
  // log_set_level_one also refuses LOG_FACILITY_ALL, as it takes exactly one output.
  struct {
    std::function<void()> f;
    const char *text;
  } refusals[] = {
      {[&] { log_set_level_one(r.log, 1, 4); }, "Unknown log facility specified."},
      {[&] { log_set_level_one(r.log, LOG_FACILITY_ALL, 4); }, "Unknown log facility specified."},
      {[&] { log_set_fields(r.log, 1, 0x21); }, "Must only pass valid log facilities."},
      {[&] { log_set_fields(r.log, LOG_FACILITY_FILE, 128); }, "Must only pass valid log fields."},
      {[&] { log_set_level(r.log, LOG_FACILITY_FILE, 12); }, "Unknown log level specified."},
      {[&] { log_printf(r.log, 13, nullptr, nullptr, 0, "x"); }, "Unknown log level."},
      {[&] { log_set_identifier(r.log, nullptr); }, "NULL identifier passed!"},
      {[&] { log_attach_file(r.log, nullptr); }, "filename cannot be NULL."},
      {[&] { log_flush(nullptr); }, "NULL log object."},
      {[&] { log_get_level(r.log, 3); }, "Unknown log facility specified."},
  };
  for (auto &c : refusals) EXPECT_TRUE(asserts_with(c.f, c.text)) << c.text;
  // The refused calls must not have touched the mask, which still has its default value.
  EXPECT_EQ(log_get_fields(r.log, LOG_FACILITY_FILE), 0x61u);

  // The damage is done to a copy, so the real log keeps its magic numbers and can be destroyed
  // normally at the end.
  log_t copy = *r.log;
  copy.magic2 = 0;
  EXPECT_TRUE(asserts_with([&] { log_flush(&copy); }, "Corrupt magic 2."));
  // Copying afresh restores magic2, which leaves magic1 as the one wrong number.
  copy = *r.log;
  copy.magic1 = 0;
  EXPECT_TRUE(asserts_with([&] { log_flush(&copy); }, "Corrupt magic 1."));
}

TEST(Log, TreeOrderIsEnforced) {
  rope_log r;
  log_t *a = log_child_new(r.log, "a");
  log_t *b = log_child_new(a, "b");
  // log_destroy is for the top of a tree and log_child_destroy for the rest. Both refuse while
  // there are children, and a refused call leaves the log intact, as a and b are still used
  // afterwards.
  EXPECT_TRUE(asserts_with([&] { log_destroy(a); }, "Trying to destroy child log."));
  EXPECT_TRUE(asserts_with([&] { log_child_destroy(a); }, "Log still has children."));
  o_stream_t *s = os_new();
  log_t *other = log_new(nullptr, nullptr, s);
  log_t *c = log_child_new(other, "c");
  EXPECT_TRUE(asserts_with([&] { log_destroy(other); }, "Children of log exist."));
  log_child_destroy(c);
  log_destroy(other);
  os_free(s);
  // Children go before their parents, and both must be gone before rope_log destroys the top log.
  log_child_destroy(b);
  log_child_destroy(a);
}

TEST(Log, ChildrenFollowTheTreesOutputs) {
  rope_log r;
  log_set_level(r.log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  log_t *child = log_child_new(r.log, "c");
  rope_t *other_sink = rope_create_str(nullptr);
  o_stream_t *other = os_new();
  os_att_rope(other, other_sink);
  // Outputs belong to the tree, so the child made earlier writes to the new stream too. The call
  // returns the stream it replaces.
  o_stream_t *previous = log_set_stream(r.log, other, true);  // the log now owns it
  EXPECT_EQ(previous, r.stream);
  log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "moved");
  log_flush(r.log);
  EXPECT_EQ(std::string(rope_str(other_sink)), "E: c moved\n");
  EXPECT_EQ(r.text(), "");
  // Detaching gives the stream back to the caller, who then has to free it, even though the log
  // owned it while it was attached.
  EXPECT_EQ(log_detach_stream(child), other);  // on a child: the tree's stream
  // With no stream attached the line is lost and not kept for later: the next text() holds "back"
  // alone.
  log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "dropped");
  // Passing false leaves the ownership with rope_log, whose destructor frees this stream.
  EXPECT_EQ(log_attach_stream(r.log, r.stream, false), nullptr);
  log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "back");
  EXPECT_EQ(r.text(), "E: c back\n");
  os_free(other);
  rope_destroy(other_sink);
  log_child_destroy(child);
}

TEST(Log, ConsoleLogWritesToStandardOutput) {
  log_t *log = log_new_console("console");
  log_set_level(log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  // Capturing has to start before the message is written, or the line would go to the real output.
  testing::internal::CaptureStdout();
  log_printf(log, LOG_LEVEL_NOTICE, nullptr, nullptr, 0, "hello %d", 5);
  log_flush(log);
  // log_flush brings the line as far as the C library, and fflush moves it on from there to the
  // captured output.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "N: hello 5\n");
  log_destroy(log);
}

TEST(Log, ThreadsWriteWholeLinesThroughOneTree) {
  temp_dir dir;
  std::string path = dir.path + "/threads.log";
  log_statistics_t counters = {};
  rope_log r(&counters);
  ASSERT_EQ(log_attach_file(r.log, path.c_str()), nullptr);
  log_set_level(r.log, LOG_FACILITY_STREAM | LOG_FACILITY_FILE, LOG_LEVEL_DEBUG_3);
  log_set_fields(r.log, LOG_FACILITY_STREAM | LOG_FACILITY_FILE, LOG_FIELD_NAME);
  const int kThreads = 4, kLines = 500;
  std::vector<log_t *> children;
  // All children exist before the first thread starts and are destroyed after the last has ended,
  // so the threads only read this vector.
  for (int t = 0; t < kThreads; ++t) children.push_back(log_child_new(r.log, "t%d", t));
  std::vector<std::thread> threads;
  // The lambda copies t because the loop goes on changing it while the threads run. The rest is
  // shared by reference and outlives them through the join below.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log_printf(children[t], LOG_LEVEL_WARNING, nullptr, nullptr, 0, "line %d", i);
    });
  for (auto &th : threads) th.join();
  for (log_t *c : children) log_child_destroy(c);
  std::string stream = r.text();
  // Detaching writes the buffered lines to the file before it is read back.
  log_detach_file(r.log);
  for (const std::string &all : {stream, slurp(path)}) {
    std::istringstream in(all);
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (std::string l; std::getline(in, l); ++total) {
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(l.c_str(), "t%d line %d", &t, &i), 2) << l;
      // Rebuilding the line catches what sscanf lets pass, such as text from another thread stuck
      // to the end.
      ASSERT_EQ(l, "t" + std::to_string(t) + " line " + std::to_string(i));
      // next[t] holds the number expected from thread t, so the threads may mix in any order while
      // a gap, a duplicate or a swap within one of them fails.
      ASSERT_EQ(i, next[t]++);  // each thread's lines in order, none lost
    }
    EXPECT_EQ(total, kThreads * kLines);
  }
  // 4 threads with 500 lines make 2000 warnings. A smaller number would mean that increments from
  // different threads overwrote each other.
  EXPECT_EQ(counters.warnings, (uint64_t)kThreads * kLines);
}

}  // namespace
