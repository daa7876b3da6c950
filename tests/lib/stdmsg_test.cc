// Leveled logger: callback levels, gates, line limits, the sticky stdout
// default and the data mover / message interface front ends.
#include "lib/stdmsg.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One call of capture_cb. The text is formatted inside the callback, because the va_list can't be
// kept after it returns.
struct seen_line {
  int level;
  std::string text;
};
// Global because the callback gets no user pointer; SetUp empties it between tests.
std::vector<seen_line> g_seen;

void capture_cb(int32_t level, const char *, int32_t, const char *fmt, va_list ap) {
  // Larger than the longest message sent below (1500 characters), so a cut the tests measure was
  // made by the logger and not here.
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_seen.push_back({level, buf});
}

// Keeps the raw format beside the formatted text, so that a test can tell whether the message was
// already formatted when it was handed over.
struct session_line {
  void *cookie;
  int level;
  std::string fmt, text;
};
std::vector<session_line> g_session;

void session_fn(void *cookie, int32_t level, const char *, int32_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_session.push_back({cookie, level, fmt, buf});
}

class Stdmsg : public ::testing::Test {
 protected:
  // Resets the records and the callback, but not the verbosity, the trace level or the session
  // functions: a test that depends on those sets them itself.
  void SetUp() override {
    g_seen.clear();
    g_session.clear();
    stdmsg_init(nullptr, nullptr, capture_cb);
  }
};

TEST_F(Stdmsg, WritersHandTheirLevels) {
  // Opens both gates; otherwise the debug2 and trace calls below would record nothing and shift
  // the indexes in want.
  stdmsg_verbose = 1;
  stdmsg_trace_level = 1;
  stdmsg_info(__FILE__, __LINE__, "i %d\n", 1);
  stdmsg_info2(__FILE__, __LINE__, "i2 %d\n", 2);
  stdmsg_debug(__FILE__, __LINE__, "d %d\n", 3);
  stdmsg_debug2(__FILE__, __LINE__, "d2 %d\n", 4);
  stdmsg_trace(__FILE__, __LINE__, 1, "t %d\n", 5);
  // Severities 0 to 3 map to levels 4, 3, 5 and 3; values outside that range, here 7 and -1, fall
  // back to 4 like severity 0.
  struct { int sev, level; } sev[] = {{0, 4}, {1, 3}, {2, 5}, {3, 3}, {7, 4}, {-1, 4}};
  for (auto &s : sev) stdmsg_log(__FILE__, __LINE__, s.sev, "l %d\n", s.sev);
  // The first five levels belong to the writers called above, in call order; the last six repeat
  // the level column of sev.
  std::vector<int> want = {7, 6, 7, 7, 8, 4, 3, 5, 3, 4, 4};
  ASSERT_EQ(g_seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(g_seen[i].level, want[i]) << i;
  EXPECT_EQ(g_seen[0].text, "i 1\n");
  EXPECT_EQ(g_seen[4].text, "t 5\n");
}

TEST_F(Stdmsg, GatedWritersStaySilent) {
  stdmsg_verbose = 0;
  stdmsg_trace_level = 1;
  stdmsg_debug2(__FILE__, __LINE__, "hidden\n");
  stdmsg_trace(__FILE__, __LINE__, 2, "too deep\n");
  stdmsg_trace(__FILE__, __LINE__, 0, "level zero\n");
  stdmsg_trace_level = 0;
  stdmsg_trace(__FILE__, __LINE__, 1, "off\n");
  EXPECT_TRUE(g_seen.empty());
}

// Trace lines format whole messages on the data path: with tracing off their
// arguments must not even be computed.
TEST_F(Stdmsg, TraceArgumentsAreComputedOnlyWhenTracing) {
  int calls = 0;
  // Counts its own evaluations: of the passes 0, 1, 0 just the middle one may call it, which gives
  // "n 1".
  auto arg = [&] { return ++calls; };
  for (int level : {0, 1, 0}) {
    stdmsg_trace_level = level;
    SM_TRACE("n %d\n", arg());
  }
  stdmsg_trace_level = 0;
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].text, "n 1\n");
}

TEST_F(Stdmsg, LogFileLinesAreCutAt255WithPrefix) {
  char path[] = "/tmp/stdmsg_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp serves to reserve a unique name; the logger opens the path itself.
  close(fd);
  stdmsg_init(path, nullptr, capture_cb);
  // With the newline the callback gets 601 characters, while the file's line stops at 255, prefix
  // included.
  std::string longmsg(600, 'x');
  stdmsg_log("f.cc", 12, STDMSG_WARNING, "%s\n", longmsg.c_str());
  stdmsg_info2("f.cc", 13, "short %s\n", "one");
  // Read while the logger still has the file open, so the lines must have been flushed by now.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  // The second line's prefix marks where the cut line ends.
  size_t nl = all.find("INFO ");
  ASSERT_NE(nl, std::string::npos);
  std::string first = all.substr(0, nl);
  EXPECT_EQ(first.size(), 255u);
  EXPECT_EQ(first.rfind("WARNING ", 0), 0u);
  EXPECT_NE(first.find("f.cc:12 - xxx"), std::string::npos);
  EXPECT_NE(all.find("f.cc:13 - short one\n"), std::string::npos);
  // The callback still receives the whole message.
  EXPECT_EQ(g_seen[0].text.size(), 601u);
  stdmsg_init(nullptr, nullptr, capture_cb);  // a null path keeps the file
  unlink(path);
}

TEST_F(Stdmsg, UnopenablePathIsReportedAndSkipped) {
  // Capturing has to start before stdmsg_init, which prints the message during the call.
  testing::internal::CaptureStdout();
  stdmsg_init("/nonexistent-dir/x/log", nullptr, capture_cb);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "stdmsg_init: failed to open log_file[/nonexistent-dir/x/log]\n");
}

TEST_F(Stdmsg, FrontEndsUseSessionFunctionOrLogger) {
  int cookie;
  dm_set_log_fn(nullptr);
  dm_log(&cookie, __FILE__, __LINE__, STDMSG_NOTICE, "n %s\n", "one");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].level, 5);
  EXPECT_EQ(g_seen[0].text, "n one\n");

  dm_set_log_fn(session_fn);
  // Set apart from the data mover's function, to show further down that the two front ends don't
  // share one.
  ost_mi_set_log_fn(nullptr);
  struct { int sev, level; } sev[] = {{0, 4}, {1, 3}, {2, 5}, {3, 3}};
  for (auto &s : sev) dm_log(&cookie, __FILE__, __LINE__, s.sev, "s%d\n", s.sev);
  ASSERT_EQ(g_session.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(g_session[i].level, sev[i].level);
    EXPECT_EQ(g_session[i].cookie, &cookie);
    // The text arrives as an argument of "%s", so a percent sign in a message isn't interpreted a
    // second time.
    EXPECT_EQ(g_session[i].fmt, "%s");
  }
  std::string longmsg(400, 'y');
  dm_log(nullptr, __FILE__, __LINE__, 1, "%s", longmsg.c_str());
  EXPECT_EQ(g_session.back().text.size(), 255u);

  ost_mi_log(&cookie, __FILE__, __LINE__, 1, "mi\n");  // no mi function: logger
  // Still the four severities plus the long line.
  EXPECT_EQ(g_session.size(), 5u);
  EXPECT_EQ(g_seen.back().text, "mi\n");
  dm_set_log_fn(nullptr);
}

TEST_F(Stdmsg, SessionCallbacksForwardWithoutCookie) {
  g_session.clear();
  dm_set_log_fn(session_fn);
  // Replaces the fixture's capture_cb, so lines now travel from the logger through the forwarder
  // to session_fn.
  stdmsg_init(nullptr, nullptr, dm_stdmsg_callback);
  std::string longmsg(1500, 'z');
  stdmsg_log(__FILE__, __LINE__, 1, "%s", longmsg.c_str());
  stdmsg_info2(__FILE__, __LINE__, "info\n");
  ASSERT_EQ(g_session.size(), 2u);
  EXPECT_EQ(g_session[0].cookie, nullptr);
  EXPECT_EQ(g_session[0].level, 3);
  // This path cuts 1500 characters to 1023, unlike the 255 of a direct dm_log.
  EXPECT_EQ(g_session[0].text.size(), 1023u);
  EXPECT_EQ(g_session[1].level, 6);
  dm_set_log_fn(nullptr);
  stdmsg_info2(__FILE__, __LINE__, "dropped\n");  // no function: nothing
  EXPECT_EQ(g_session.size(), 2u);

  ost_mi_set_log_fn(session_fn);
  stdmsg_init(nullptr, nullptr, ost_mi_stdmsg_callback);
  stdmsg_log(__FILE__, __LINE__, 2, "mi %d\n", 9);
  ASSERT_EQ(g_session.size(), 3u);
  EXPECT_EQ(g_session[2].text, "mi 9\n");
  ost_mi_set_log_fn(nullptr);
}

// The stdout default is process-wide and permanent, so it is checked in a
// child process that starts with no stream and no callback.
TEST(StdmsgProcess, StdoutDefaultSticksAfterCallbackIsSet) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Must come before the first log call, so that the stdout default writes into the pipe.
    dup2(p[1], 1);
    close(p[0]);
    stdmsg_init(nullptr, nullptr, nullptr);
    stdmsg_log("a.cc", 1, 7, "first\n");
    stdmsg_init(nullptr, nullptr, capture_cb);
    stdmsg_log("a.cc", 2, 1, "second\n");
    stdmsg_info2("a.cc", 3, "info2 goes to the log file only\n");
    // Stdout on a pipe is block buffered and _exit doesn't flush it; without this the parent could
    // read nothing.
    fflush(stdout);
    // The callback was set after "first", so it saw two lines. _exit keeps the child from running
    // the parent's remaining tests and exit handlers.
    _exit(g_seen.size() == 2 ? 0 : 3);
  }
  // While the parent holds a write end, the read loop below would never see end of file.
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(p[0]);
  int st = 0;
  // Reaped after the pipe is drained, so the child can't block on a full pipe while the parent
  // waits.
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(out.rfind("WARNING ", 0), 0u) << out;
  EXPECT_NE(out.find("a.cc:1 - first\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR "), std::string::npos);
  EXPECT_NE(out.find("a.cc:2 - second\n"), std::string::npos);
  // The callback counted this line, yet it must not reach stdout.
  EXPECT_EQ(out.find("info2"), std::string::npos);
}

}  // namespace
