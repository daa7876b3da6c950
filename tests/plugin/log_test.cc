// The file log at its fixed path, each case in its own mount namespace
// (needs root): creation and modes, the configuration's INFO lines, the log
// switch, damaged or planted files, stale locks, rotation, the host
// callback, and two processes of two threads each rotating one log.
#include "plugin/log.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/pgnapi.h"
#include "plugin/pgnentry.h"
#include "plugin/sandbox.h"
#include "tests/plugin/log_place_test_util.h"

namespace {

using sandbox::lines;
using sandbox::readFile;
using sandbox::writeFile;

// One message split up: the level word, the source file without its line number, and the text,
// which holds embedded newlines when the message ran over several lines.
struct LogLine {
  std::string word, file, msg;
};

// Characters of `shape` stand for themselves, except '9' (any digit).
bool shaped(const std::string &s, size_t &at, const char *shape) {
  // at moves along as characters match and stays at the first mismatch, so a caller must give up
  // on false. A literal 9 cannot be asked for.
  for (; *shape; ++shape, ++at) {
    if (at >= s.size()) return false;
    if (*shape == '9' ? !isdigit(static_cast<unsigned char>(s[at])) : s[at] != *shape)
      return false;
  }
  return true;
}

// Steps over a run of digits of any length; an empty run is false and leaves at where it was.
bool digits(const std::string &s, size_t &at) {
  size_t from = at;
  while (at < s.size() && isdigit(static_cast<unsigned char>(s[at]))) ++at;
  return at > from;
}

// WORD \t - YYYYMMDD HH:MM:SS.mmm PID:TID FILE:LINE MESSAGE
bool parseLine(const std::string &l, LogLine &out) {
  size_t tab = l.find('\t');
  if (tab == std::string::npos) return false;
  out.word = l.substr(0, tab);
  if (out.word != "DEBUG" && out.word != "TRACE" && out.word != "WARN" && out.word != "INFO" &&
      out.word != "ERROR")
    return false;
  size_t at = tab;
  if (!shaped(l, at, "\t - 99999999 99:99:99.999 ") || !digits(l, at) ||
      !shaped(l, at, ":") || !digits(l, at) || !shaped(l, at, " "))
    return false;
  size_t colon = l.find(':', at), space = l.find(' ', at);
  // The colon must come before the next space, or one in the message could be taken for the one
  // after FILE. The tail "a.cc:56 hi" gives file a.cc and text hi, while "a b:5 hi" is refused.
  if (colon == std::string::npos || space == std::string::npos || colon > space) return false;
  out.file = l.substr(at, colon - at);
  at = colon + 1;
  if (!digits(l, at) || !shaped(l, at, " ")) return false;
  out.msg = l.substr(at);
  return true;
}

// Every message of a log file, parsed.  A line without the prefix continues
// the message before it (multi-line messages); one at the start fails.
std::vector<LogLine> parseLog(const std::string &path) {
  std::vector<LogLine> out;
  for (const std::string &l : lines(readFile(path))) {
    LogLine parsed;
    if (!parseLine(l, parsed)) {
      if (out.empty())
        ADD_FAILURE() << "malformed line in " << path << ": " << l;
      else
        out.back().msg += "\n" + l;
      continue;
    }
    out.push_back(parsed);
  }
  return out;
}

std::vector<std::string> messages(const std::vector<LogLine> &log, const std::string &word) {
  std::vector<std::string> out;
  for (const LogLine &l : log)
    if (l.word == word) out.push_back(l.msg);
  return out;
}

// lstat looks at the name itself, so a symbolic link counts even when its target is absent. The
// log's own link names a path as seen inside the namespace.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int initPlugin() {
  PgnApiRecord api = {};
  return stspi_init(11, "", &api);
}

// Each test gets its own sandbox in box; tests that loop over cases make another one per case,
// since each case has to start without the log files of the one before.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for a mount namespace");
    unsetenv("ORVIK_PLUGIN_CONFIG");
    // A switch inherited from the environment could turn the file log off, as
    // SwitchTurnsTheFileLogOff shows.
    unsetenv("ORVIK_PLUGIN_LOG");
  }
  // Runs init, then body, then terminate, in the namespace; 0 when all passed.
  int session(const std::function<int()> &body = [] { return 0; }) {
    // The body runs in another process, so it reports by return code and not by gtest macros,
    // whose failures would stay there: 10 is a failed init, 11 a failed terminate, which hides the
    // body's own code. Terminate runs even when the body has failed.
    return box.run([&] {
      int sts = initPlugin();
      if (sts != 0) return 10;
      int rc = body();
      return stspi_terminate() != 0 ? 11 : rc;
    });
  }
  sandbox::Sandbox box;
};

TEST_F(LogTest, FirstStartCreatesIndexFileAndLink) {
  writeFile(box.defaultConfig(), "DEBUG_LEVEL=INFO\n");
  ASSERT_EQ(session(), 0);
  struct stat st;
  ASSERT_EQ(stat((box.root() + "/log/ostlog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(box.logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(box.logFile(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(box.logDir() + "INDEX"), "0");
  char target[256] = {};
  ASSERT_GT(readlink((box.logDir() + "ost_client.log").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/var/log/ostlog/client/ost_client0.log");
  EXPECT_FALSE(exists(box.logDir() + ".lock"));
  EXPECT_FALSE(parseLog(box.logFile(0)).empty());
}

// The settings' INFO lines, in their order, among whatever else is logged.
const std::vector<std::string> kSettingLines = {
    "3.1.1.2936 Orvik plugin (Redhat) initialized.", "IO_PATH=", "OPDUP_TIMEOUT=",
    "OPDUP_MBYTES=", "RECONNECT_ALLOWED=", "USE_POLL=", "ADMIN_ALERT_TIME=",
    "ADMIN_ALERT_LIMIT=", "LOG_LIMIT=", "LOG_FILE_LIMIT=", "LOXEN_WRITE_CACHE_SIZE=",
    "LOXEN_READ_CACHE_SIZE=", "LOXEN_SERVER_READ_BUFFERED=", "DATA_CONNECTION_BUSY_TIMEOUT=",
    "LOXEN_ENCRYPTION=", "ENCRYPTION_REQUIRED=", "TCP_RCVBUF=", "TCP_SNDBUF=", "TCP_NODELAY=",
    "TCP_KEEPIDLE=", "TCP_KEEPCNT=", "TCP_KEEPINTVL=", "DMC_READ_AHEAD_SIZE_MB=",
    "LEGACY_BACKUP_OPT=", "masterVersion=11"};

// Walks the messages once, with next as the position in kSettingLines, and skips unrelated lines.
// A missing or misplaced setting stops the matching there: without IO_PATH= the result is the
// first line alone, so callers have to compare the list or its size.
std::vector<std::string> settingLines(const std::vector<std::string> &info) {
  std::vector<std::string> out;
  size_t next = 0;
  for (const std::string &m : info)
    if (next < kSettingLines.size() && m.rfind(kSettingLines[next], 0) == 0) {
      out.push_back(m);
      ++next;
    }
  return out;
}

TEST_F(LogTest, SettingsAreLoggedInOrderWithDefaults) {
  // Without DEBUG_LEVEL the file gets no INFO lines, as UnsetLevelWritesErrorsButTheHostHearsMore
  // shows.
  writeFile(box.defaultConfig(), "DEBUG_LEVEL=INFO\n");
  ASSERT_EQ(session(), 0);
  const std::vector<std::string> expect = {
      "3.1.1.2936 Orvik plugin (Redhat) initialized.",
      "IO_PATH=LOXEN",
      "OPDUP_TIMEOUT=43200 secs",
      "OPDUP_MBYTES=1024",
      "RECONNECT_ALLOWED=60",
      "USE_POLL=0",
      "ADMIN_ALERT_TIME=300",
      "ADMIN_ALERT_LIMIT=1",
      "LOG_LIMIT=104857600",
      "LOG_FILE_LIMIT=10",
      "LOXEN_WRITE_CACHE_SIZE=0",
      "LOXEN_READ_CACHE_SIZE=0",
      "LOXEN_SERVER_READ_BUFFERED=4294967295",
      "DATA_CONNECTION_BUSY_TIMEOUT=300",
      "LOXEN_ENCRYPTION=1",
      "ENCRYPTION_REQUIRED=0",
      "TCP_RCVBUF=5242880",
      "TCP_SNDBUF=2097152",
      "TCP_NODELAY=(OS default)",
      "TCP_KEEPIDLE=current OS setting",
      "TCP_KEEPCNT=current OS setting",
      "TCP_KEEPINTVL=current OS setting",
      "DMC_READ_AHEAD_SIZE_MB=16",
      "LEGACY_BACKUP_OPT=10",
      "masterVersion=11",
  };
  EXPECT_EQ(settingLines(messages(parseLog(box.logFile(0)), "INFO")), expect);
}

TEST_F(LogTest, BadValuesAreRefusedAndReported) {
  // Bad values meet different ends. Some give way to the default silently, such as
  // LOG_LIMIT=32767, one below the 32768 used in other tests; some are reported as well;
  // LOXEN_WRITE_CACHE_SIZE=40 is cut to 31457280, which is 30 * 1048576. A # in the first column
  // makes a comment, but after blanks the line is read as an option and reported.
  writeFile(box.defaultConfig(),
            "DEBUG_LEVEL=INFO\n"
            "IO_PATH=5\n"
            "LOG_LIMIT=32767\n"
            "LOXEN_WRITE_CACHE_SIZE=40\n"
            "LOXEN_READ_CACHE_SIZE=-1\n"
            "OPDUP_MBYTES=\n"
            "TCP_KEEPCNT=0\n"
            "TCP_KEEPIDLE=120\n"
            "TCP_NODELAY=0\n"
            "DMC_READ_AHEAD_SIZE_MB=40\n"
            "BOGUS_KEY=1\n"
            "   # commented=1\n"
            "# TCP_RCVBUF=1\n");
  ASSERT_EQ(session(), 0);
  std::vector<LogLine> log = parseLog(box.logFile(0));
  std::vector<std::string> errors = messages(log, "ERROR");
  const std::vector<std::string> expectErrors = {
      "ost_parse_line: OPDUP_MBYTES has invalid value, using the default.",
      "ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.",
      "ost_parse_line: Invalid option: BOGUS_KEY",
      "ost_parse_line: Invalid option: # commented",
  };
  EXPECT_EQ(errors, expectErrors);
  std::vector<std::string> info = settingLines(messages(log, "INFO"));
  // Checked before the indexing below; the indices are those of kSettingLines, with the start line
  // at 0.
  ASSERT_EQ(info.size(), kSettingLines.size());
  EXPECT_EQ(info[1], "IO_PATH=LOXEN");
  EXPECT_EQ(info[3], "OPDUP_MBYTES=1024");
  EXPECT_EQ(info[8], "LOG_LIMIT=104857600");
  EXPECT_EQ(info[10], "LOXEN_WRITE_CACHE_SIZE=31457280");
  EXPECT_EQ(info[11], "LOXEN_READ_CACHE_SIZE=0");
  EXPECT_EQ(info[16], "TCP_RCVBUF=5242880");
  EXPECT_EQ(info[18], "TCP_NODELAY=DISABLED");
  EXPECT_EQ(info[19], "TCP_KEEPIDLE=120");
  EXPECT_EQ(info[20], "TCP_KEEPCNT=current OS setting");
  EXPECT_EQ(info[22], "DMC_READ_AHEAD_SIZE_MB=16");
  // The data mover's own lines reach this log through the plug-in's callback.
  bool dmLine = false;
  // 120 is the TCP_KEEPIDLE value set above, so the line shows that setting arriving there as
  // well.
  for (const std::string &m : messages(log, "INFO"))
    if (m.find("dm_set_opts: opt=4, val=120") != std::string::npos) dmLine = true;
  EXPECT_TRUE(dmLine);
}

TEST_F(LogTest, SwitchTurnsTheFileLogOff) {
  // The value is compared whole and without regard to case: "disabled" and an empty value leave
  // the log on. What is tested is whether the log directory comes into being.
  struct Case {
    const char *value;
    bool logged;
  } cases[] = {{"DiSaBlE", false}, {"disable", false}, {"disabled", true}, {"", true}};
  for (const Case &c : cases) {
    sandbox::Sandbox own;
    int rc = own.run([&] {
      setenv("ORVIK_PLUGIN_LOG", c.value, 1);
      if (initPlugin() != 0) return 10;
      OST_ERROR(nullptr, "an error line\n");
      return stspi_terminate();
    });
    EXPECT_EQ(rc, 0) << c.value;
    EXPECT_EQ(exists(own.root() + "/log/ostlog"), c.logged) << c.value;
  }
}

TEST_F(LogTest, DamagedIndexStartsAFreshOne) {
  for (const char *garbage : {"garbage", "", "-3", "99999999999999999999", "7x", "\xff\xfe"}) {
    sandbox::Sandbox own;
    ASSERT_EQ(system(("mkdir -p " + own.logDir()).c_str()), 0);
    writeFile(own.logDir() + "INDEX", garbage);
    EXPECT_EQ(own.run([] { return initPlugin() == 0 && stspi_terminate() == 0 ? 0 : 1; }), 0)
        << garbage;
    EXPECT_EQ(readFile(own.logDir() + "INDEX"), "0") << garbage;
    EXPECT_TRUE(exists(own.logFile(0))) << garbage;
  }
  // A valid number is followed as it is, with or without the trailing blank.
  ASSERT_EQ(system(("mkdir -p " + box.logDir()).c_str()), 0);
  // The blank after the number is the form that rotation writes, such as "1 ". Slot 3 lies within
  // the default LOG_FILE_LIMIT of 10.
  writeFile(box.logDir() + "INDEX", "3 ");
  ASSERT_EQ(session([] {
              OST_ERROR(nullptr, "into three\n");
              return 0;
            }),
            0);
  EXPECT_FALSE(exists(box.logFile(0)));
  EXPECT_EQ(messages(parseLog(box.logFile(3)), "ERROR"), std::vector<std::string>{"into three"});
}

TEST_F(LogTest, PlantedLinksAreNotFollowed) {
  const std::string victim = box.root() + "/victim";
  writeFile(victim, "precious\n");
  ASSERT_EQ(system(("mkdir -p " + box.logDir()).c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), box.logFile(0).c_str()), 0);
  // ELOOP is a software error.
  auto refused = [] { return initPlugin() == 2060022 ? 0 : 1; };
  EXPECT_EQ(box.run(refused), 0);
  EXPECT_EQ(readFile(victim), "precious\n");

  sandbox::Sandbox other;
  ASSERT_EQ(system(("mkdir -p " + other.logDir()).c_str()), 0);
  // The victim's "0" would be a valid index, so the link itself is the one reason left to refuse.
  writeFile(other.root() + "/victim", "0");
  ASSERT_EQ(symlink((other.root() + "/victim").c_str(), (other.logDir() + "INDEX").c_str()), 0);
  EXPECT_EQ(other.run(refused), 0);
  EXPECT_FALSE(exists(other.logFile(0)));
}

// A pid that is surely not running: a child that has exited and been reaped.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping matters: a child that has exited but has not been waited for still holds its pid and
  // would look alive.
  sandbox::Sandbox::wait(pid);
  return pid;
}

void ageFile(const std::string &path, int seconds) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  utimes(path.c_str(), tv);
}

TEST_F(LogTest, StaleLockIsTakenOver) {
  // Either reason is enough alone: a dead holder frees a lock of 2 seconds, and an age of 12 frees
  // one whose holder is alive, here the test process itself. The empty file names no holder, so
  // its age has to decide.
  struct Case {
    std::string content;
    int age;
  } cases[] = {
      {std::to_string(deadPid()) + "\n", 2},  // its holder is gone
      {"", 12},                               // too old for any rotation
      {std::to_string(getpid()) + "\n", 12},  // a live holder that is stuck
  };
  for (const Case &c : cases) {
    sandbox::Sandbox own;
    ASSERT_EQ(system(("mkdir -p " + own.logDir()).c_str()), 0);
    const std::string lock = own.logDir() + ".lock";
    writeFile(lock, c.content);
    ageFile(lock, c.age);
    time_t start = time(nullptr);
    EXPECT_EQ(own.run([] { return initPlugin() == 0 && stspi_terminate() == 0 ? 0 : 1; }), 0);
    // Bounds the wait, since a lock that was waited out for long would otherwise pass the other
    // checks too.
    EXPECT_LT(time(nullptr) - start, 5) << c.content;
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(readFile(own.logDir() + "INDEX"), "0");
  }
}

TEST_F(LogTest, RotationCyclesAndKeepsOneEmptySlotAhead) {
  // LOG_FILE_LIMIT=2 gives three slots, 0 to 2, hence the % 3 below.
  writeFile(box.defaultConfig(), "LOG_LIMIT=32768\nLOG_FILE_LIMIT=2\n");
  const std::string dir = box.logDir();
  int rc = session([&] {
    const std::string pad(90, 'x');
    std::vector<std::string> seen = {"0"};
    // Each line is over 100 bytes, so a file of 32768 fills within 328 lines and the three
    // rotations need fewer than 1000. The bound of 20000 ends the loop when nothing rotates, and
    // the comparison after it then returns 21.
    for (int i = 0; i < 20000 && seen.size() < 4; ++i) {
      OST_ERROR(nullptr, "line %d %s\n", i, pad.c_str());
      std::string index = readFile(dir + "INDEX");
      if (index == seen.back()) continue;
      seen.push_back(index);
      unsigned n = static_cast<unsigned>(std::stoul(index));
      // At index 2 the next slot is (2 + 1) % 3 = 0, so the first file must be gone by the time
      // the index says "2 ".
      if (exists(dir + "ost_client" + std::to_string((n + 1) % 3) + ".log")) return 20;
    }
    return seen == std::vector<std::string>{"0", "1 ", "2 ", "0 "} ? 0 : 21;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(exists(box.logFile(0)));
  EXPECT_FALSE(exists(box.logFile(1)));
  struct stat st;
  ASSERT_EQ(stat(box.logFile(2).c_str(), &st), 0);
  // A file is left once it has reached the limit, not before, so its size is at least 32768.
  EXPECT_GE(st.st_size, 32768);
  char target[256] = {};
  ASSERT_GT(readlink((dir + "ost_client.log").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/var/log/ostlog/client/ost_client0.log");
}

// LOG_FILE_LIMIT + 1 files must fit 32 bits: 4294967296 would wrap to 0
// and 4294967295 would make the file count 0, so the rotation divided by it.
TEST_F(LogTest, FileLimitBeyondThirtyTwoBitsTakesTheDefault) {
  writeFile(box.defaultConfig(),
            "DEBUG_LEVEL=INFO\nLOG_LIMIT=32768\n"
            "LOG_FILE_LIMIT=4294967296\nLOG_FILE_LIMIT=4294967295\n");
  const std::string dir = box.logDir();
  int rc = session([&] {
    const std::string pad(90, 'x');
    for (int i = 0; i < 20000; ++i) {
      OST_ERROR(nullptr, "line %d %s\n", i, pad.c_str());
      // One rotation is enough: it needs a file count that can be divided by.
      if (readFile(dir + "INDEX") == "1 ") return 0;
    }
    return 20;
  });
  EXPECT_EQ(rc, 0);
  std::vector<LogLine> log = parseLog(box.logFile(0));
  std::vector<std::string> errors = messages(log, "ERROR");
  // The test's own lines are errors too, so the count has no upper limit; the parser's two come
  // first because the settings are read during init.
  ASSERT_GE(errors.size(), 2u);
  const std::string bad = "ost_parse_line: LOG_FILE_LIMIT has invalid value, using the default.";
  EXPECT_EQ(errors[0], bad);
  EXPECT_EQ(errors[1], bad);
  std::vector<std::string> info = settingLines(messages(log, "INFO"));
  EXPECT_NE(std::find(info.begin(), info.end(), "LOG_FILE_LIMIT=10"), info.end());
}

TEST_F(LogTest, UnsetLevelWritesErrorsButTheHostHearsMore) {
  int rc = session([] {
    // The session's callback is a plain function pointer and cannot capture, so the vector reaches
    // it through the argument arg.
    std::vector<std::pair<int, std::string>> heard;
    PgnSession s = {[](void *arg, const char *text, int level) {
                      static_cast<std::vector<std::pair<int, std::string>> *>(arg)->push_back(
                          {level, text});
                    },
                    &heard};
    OST_ERROR(&s, "e %d\n", 1);
    OST_WARN(&s, "w\n");
    OST_INFO(&s, "i\n");
    OST_DEBUG(&s, "d\n");
    OST_TRACE(&s, "t\n");
    OST_INFO(&s, "%s", "");  // empty text is not offered
    OST_ERROR(nullptr, "no session\n");
    // TRACE is absent: the host is not offered it. The newline stays in the host's text, while the
    // parsed file lines below have none.
    const std::vector<std::pair<int, std::string>> expect = {
        {PGN_HOST_LOG_ERROR, "e 1\n"},
        {PGN_HOST_LOG_WARN, "w\n"},
        {PGN_HOST_LOG_INFO, "i\n"},
        {PGN_HOST_LOG_DEBUG, "d\n"}};
    return heard == expect ? 0 : 30;
  });
  EXPECT_EQ(rc, 0);
  std::vector<LogLine> log = parseLog(box.logFile(0));
  std::vector<std::string> words, texts;
  for (const LogLine &l : log)
    if (l.file == "log_test.cc") {
      words.push_back(l.word);
      texts.push_back(l.msg);
    }
  EXPECT_EQ(words, (std::vector<std::string>{"ERROR", "ERROR"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"e 1", "no session"}));
}

TEST_F(LogTest, EachThreadsLineShowsItsOwnPlace) {
  ASSERT_EQ(session([] {
              logPlacesFromTwoThreads();
              return 0;
            }),
            0);
  auto got = loggedPlaces(readFile(box.logFile(0)));
  // Both threads must be found, or an empty result would pass the loop. In each pair the message's
  // line comes first and the prefix's second.
  ASSERT_EQ(got.size(), 2u);
  for (const auto &g : got) EXPECT_EQ(g.second.second, g.second.first) << "thread " << g.first;
}

TEST_F(LogTest, LibraryLinesGetTheWriterOfTheirLevel) {
  writeFile(box.defaultConfig(), "DEBUG_LEVEL=TRACE\n");
  ASSERT_EQ(session([] {
              for (int level : {0, 3, 4, 5, 6, 7, 8, 9})
                ostLogCallback(nullptr, level, "dm.cc", 40 + level, "level %d\n", level);
              return 0;
            }),
            0);
  // The line number, 40 + level, keeps the messages distinct as keys. Level 8 becomes TRACE, but 9
  // goes back to DEBUG.
  std::map<std::string, std::string> got;
  for (const LogLine &l : parseLog(box.logFile(0)))
    if (l.msg.rfind("dm.cc:", 0) == 0) got[l.msg] = l.word;
  const std::map<std::string, std::string> expect = {
      {"dm.cc:40 level 0", "ERROR"}, {"dm.cc:43 level 3", "ERROR"},
      {"dm.cc:44 level 4", "WARN"},  {"dm.cc:45 level 5", "INFO"},
      {"dm.cc:46 level 6", "INFO"},  {"dm.cc:47 level 7", "DEBUG"},
      {"dm.cc:48 level 8", "TRACE"}, {"dm.cc:49 level 9", "DEBUG"}};
  EXPECT_EQ(got, expect);
}

TEST_F(LogTest, AssertionWritesItsLinesAndAborts) {
  // run, not session: the body does not return, so there is no terminate to call.
  int rc = box.run([] {
    if (initPlugin() != 0) return 10;
    ostAssertFail("/src/plugin/pgnx.cc", "pgnSomething", 77, "count=%d", 3);
  });
  EXPECT_EQ(rc, -1) << "the process ends by a signal";
  const std::vector<std::string> expect = {"******** An assertion failed! ********",
                                           "*** In pgnSomething at /src/plugin/pgnx.cc:77",
                                           "*** count=3"};
  EXPECT_EQ(messages(parseLog(box.logFile(0)), "ERROR"), expect);
}

TEST_F(LogTest, TwoProcessesRotateWithoutLosingOrMixingLines) {
  // LOG_FILE_LIMIT + 1 slots. The four writers log 6000 lines of about 150 bytes, some 900000
  // bytes or 28 files of 32768, so no slot comes round again and no line may be missing.
  const unsigned kFiles = 41;
  writeFile(box.defaultConfig(), "LOG_LIMIT=32768\nLOG_FILE_LIMIT=40\n");
  const int kThreads = 2, kLines = 1500;
  auto writer = [&](int proc) {
    return [=] {
      if (initPlugin() != 0) return 10;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([=] {
          // Gives each writer its own letter, a and b for process 0, c and d for process 1, so a
          // line put together from two writers shows.
          const std::string pad(60, static_cast<char>('a' + proc * kThreads + t));
          for (int i = 0; i < kLines; ++i)
            OST_ERROR(nullptr, "writer %d.%d line %d %s\n", proc, t, i, pad.c_str());
        });
      for (std::thread &th : threads) th.join();
      return stspi_terminate();
    };
  };
  pid_t a = box.spawn(writer(0));
  pid_t b = box.spawn(writer(1));
  EXPECT_EQ(sandbox::Sandbox::wait(a), 0);
  EXPECT_EQ(sandbox::Sandbox::wait(b), 0);

  std::map<std::string, std::set<int>> seen;
  unsigned files = 0;
  for (unsigned n = 0; n < kFiles; ++n) {
    if (!exists(box.logFile(n))) continue;
    ++files;
    for (const LogLine &l : parseLog(box.logFile(n))) {
      if (l.file != "log_test.cc") continue;
      int proc = -1, thread = -1, line = -1, used = 0;
      // %n stores the offset where the padding starts and is not counted in sscanf's result, hence
      // 3.
      ASSERT_EQ(sscanf(l.msg.c_str(), "writer %d.%d line %d %n", &proc, &thread, &line, &used), 3)
          << l.msg;
      const char padChar = static_cast<char>('a' + proc * kThreads + thread);
      // A torn line without a prefix is caught as well: parseLog appends it to the message before,
      // which then no longer equals the padding.
      EXPECT_EQ(l.msg.substr(static_cast<size_t>(used)), std::string(60, padChar)) << l.msg;
      const std::string who = std::to_string(proc) + "." + std::to_string(thread);
      EXPECT_TRUE(seen[who].insert(line).second) << "twice: " << l.msg;
    }
  }
  EXPECT_GT(files, 4u) << "the log should have rotated several times";
  ASSERT_EQ(seen.size(), 4u);
  // The inserts above have ruled out repeats, so 1500 distinct numbers for each writer mean that
  // none was lost.
  for (const auto &w : seen) EXPECT_EQ(w.second.size(), static_cast<size_t>(kLines)) << w.first;
  EXPECT_FALSE(exists(box.logDir() + ".lock"));
}

}  // namespace
