// The host driver against both plug-in builds: version choice and table
// sizes, claim, init/terminate counting and command-line errors.  Runs with
// the file log switched off; the one case that looks at the log runs in a
// mount namespace (root).
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "plugin/sandbox.h"

namespace {

using sandbox::buildDir;
std::string hostPath() { return buildDir() + "/tools/host/ost-host"; }
std::string libPath(const char *so) { return buildDir() + "/plugin/" + so; }

// Status is the exit code: 0 when the commands succeeded, 1 for a failed plug-in call, 2 for a bad
// command line or a library that does not load, and -1 when there was no normal exit.
struct HostRun {
  int status;
  std::string out;
};

// Runs ost-host with the file log off; args are passed through a shell.
HostRun host(const std::string &args, const std::string &env = "ORVIK_PLUGIN_LOG=disable") {
  // The env text goes in unquoted, so it may hold several VAR=value words. Stderr is merged into
  // the pipe because the tests look for error text in the same string as results.
  std::string cmd = "env " + env + " '" + hostPath() + "' " + args + " 2>&1";
  HostRun r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

// The parameter is a library's file name, so each TEST_P below runs once for each build named in
// the instantiation.
class HostTest : public ::testing::TestWithParam<const char *> {
 protected:
  std::string lib() const { return "--lib '" + libPath(GetParam()) + "' "; }
};

// The operating version is the lower of the master's version and 11: master 12 gets 11 with 60
// slots, while 9 and 10 get their own smaller tables. Master 8 is refused; its null version marks
// the row that has no table to check.
TEST_P(HostTest, MasterVersionChoosesTableAndSize) {
  struct Case {
    int master;
    int status;
    const char *version;
    const char *slots;
  } cases[] = {
      {8, 1, nullptr, nullptr},
      {9, 0, "9", "41"},
      {10, 0, "10", "44"},
      {11, 0, "11", "60"},
      {12, 0, "11", "60"},
  };
  for (const Case &c : cases) {
    HostRun r = host(lib() + "--master " + std::to_string(c.master) + " init");
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.version) {
      EXPECT_TRUE(has(r.out, "init: 2060008 (plug-in version not match master version)")) << r.out;
      // A refused init is checked by its error line alone, as c.version is null and must not reach
      // the string building below.
      continue;
    }
    EXPECT_TRUE(has(r.out, "init: 0 (OK)\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("PGN Operating Version             = ") + c.version + "\n"))
        << r.out;
    EXPECT_TRUE(
        has(r.out, std::string("PGN Version of API Table returned = ") + c.version + "\n"));
    EXPECT_TRUE(has(r.out, std::string("entry table                       = ") + c.slots +
                               " slots"))
        << r.out;
    EXPECT_TRUE(has(r.out, "PGN Vendor Prefix                 = Orvik\n"));
    EXPECT_TRUE(has(r.out, "PGN Vendor Prefix Label           = Orvik OST plugin\n"));
    EXPECT_TRUE(has(r.out, "PGN Major Build Version           = 11\n"));
    EXPECT_TRUE(has(r.out, "PGN Minor Build Version           = 1\n"));
    EXPECT_TRUE(has(r.out, "PGN NPFX                          = 1\n"));
    EXPECT_TRUE(has(r.out, "PGN Flags                         = 0x00000000\n"));
  }
}

// Init calls are counted: two inits and one terminate leave one open, so the claim still works. In
// the last run one init and one terminate reach zero.
TEST_P(HostTest, ClaimAndCounting) {
  HostRun r = host(lib() + "init init terminate claim Orvik:store1:127.0.0.2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "terminate: 0 (OK)\nclaim: 0 (OK)\n")) << r.out;

  // No init is given here, yet the expected answer is 2060009 for the foreign prefix, not the
  // 2060010 that a claim gets after the last terminate.
  r = host(lib() + "claim Other:store1:127.0.0.2");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "claim: 2060009 (object not claimed by a plug-in)")) << r.out;

  // The last terminate closes; the table's calls then find nothing initialised.
  r = host(lib() + "init terminate claim Orvik:a:b");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "claim: 2060010 (not initialized)")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, HostTest,
                         ::testing::Values("libstspiOrvikMT.so", "libstspiOrvik.so"));

// Neither --lib nor --master is passed, so the version printed comes from the driver's own
// defaults.
TEST(Host, DefaultsToTheMultiThreadedBuildAndMaster11) {
  HostRun r = host("init");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "PGN Operating Version             = 11\n")) << r.out;
}

TEST(Host, CommandLineErrors) {
  // In turn: no command, an unknown command, claim without its argument, the same after a valid
  // init, --master without a value, with a value that is no number, and an unknown option. Exit
  // status 2 keeps these apart from a failed call's 1.
  for (const char *args : {"", "bogus", "claim", "init claim", "--master", "--master x init",
                           "--frobnicate init"}) {
    HostRun r = host(args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.out;
    EXPECT_TRUE(has(r.out, "usage: ost-host") || has(r.out, "ost-host:")) << r.out;
  }
  HostRun r = host("--lib /nonexistent/lib.so init");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.out, "dlopen")) << r.out;
}

// --config reaches the plug-in, given absolute or relative to the working
// directory, and each build tags its lines its own way: "pid:tid" with
// threads, the pid alone without.
TEST(Host, ConfigFileAndLogTagsPerBuild) {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for a mount namespace");
  // The tag is a regular expression for the process part of a log line, and relative selects how
  // the --config path is written.
  struct Case {
    const char *so;
    const char *tag;
    bool relative;
  } cases[] = {{"libstspiOrvikMT.so", R"(\d+:\d+)", false},
               {"libstspiOrvik.so", R"(\d+)", false},
               {"libstspiOrvikMT.so", R"(\d+:\d+)", true}};
  for (const Case &c : cases) {
    sandbox::Sandbox box;
    const std::string conf = box.root() + "/my.conf", out = box.root() + "/out";
    sandbox::writeFile(conf, "DEBUG_LEVEL=INFO\nIO_PATH=1\n");
    // The path is made relative to this test's working directory, so it resolves only if the host
    // is started in that same directory.
    const std::string given = c.relative ? std::filesystem::relative(conf).string() : conf;
    // Arguments go as a vector here, with no shell, and ORVIK_PLUGIN_LOG=disable is not passed,
    // since this case needs the log file.
    int rc = box.exec({hostPath(), "--lib", libPath(c.so), "--config", given, "init", "claim",
                       "Orvik:s:h", "terminate"},
                      out);
    EXPECT_EQ(rc, 0) << sandbox::readFile(out);
    // IO_PATH=1 from the config must show up as IO_PATH=DM, which proves the file was read. The
    // space after the tag separates the builds: 12:34 cannot match the pid-only pattern, nor 12
    // the pattern with a thread.
    const std::regex line(std::string(R"(^INFO	 - \d{8} \d\d:\d\d:\d\d\.\d{3} )") + c.tag +
                          R"( pgnentry\.cc:\d+ IO_PATH=DM$)");
    // One matching line is enough; regex_match needs the entire line to fit, while other lines in
    // the log are ignored.
    bool found = false;
    for (const std::string &l : sandbox::lines(sandbox::readFile(box.logFile(0))))
      if (std::regex_match(l, line)) found = true;
    EXPECT_TRUE(found) << c.so << ":\n" << sandbox::readFile(box.logFile(0));
  }
}

}  // namespace
