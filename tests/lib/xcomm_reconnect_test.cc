// Reconnect with resend against the test appliance (a second process) that
// cuts every connection after N messages, N several values including cuts in
// the middle of a burst: the client reconnects, both sides resend what the
// other lacks, and every message is seen exactly once, in order, with the
// same bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/lib/xcomm_test_util.h"

namespace {

// The build directory comes from ORVIK_BUILD_DIR, else from where this test
// executable lives (<build>/tests/).
std::string appliance_binary() {
  const char *bd = getenv("ORVIK_BUILD_DIR");
  std::string dir;
  if (bd != nullptr && bd[0] != '\0') {
    dir = bd;
  } else {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    dir = self;
    dir = dir.substr(0, dir.rfind('/'));  // <build>/tests
    dir = dir.substr(0, dir.rfind('/'));  // <build>
  }
  return dir + "/tools/appliance/ost-appliance";
}

struct appliance_proc {
  pid_t pid = -1;
  int port = 0;
  std::string addr, store;
  appliance_proc(long drop_after, int reconnect_timeout) {
    std::string bin = appliance_binary();
    addr = xtest::loopback_addr();
    port = xtest::free_port(addr);
    char tmpl[] = "/tmp/xcomm_reconnect_XXXXXX";
    store = mkdtemp(tmpl);
    std::string p = std::to_string(port), d = std::to_string(drop_after),
                t = std::to_string(reconnect_timeout);
    pid = fork();
    if (pid == 0) {
      execl(bin.c_str(), "ost-appliance", "--listen", addr.c_str(), "--store", store.c_str(),
            "--echo-port", p.c_str(), "--drop-after", d.c_str(), "--reconnect-timeout",
            t.c_str(), (char *)nullptr);
      _exit(127);
    }
    EXPECT_TRUE(xtest::wait_listening(addr, port)) << bin;
  }
  ~appliance_proc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    std::string cmd = "rm -rf '" + store + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string name() const { return std::to_string(port) + "@" + addr; }
};

struct drop_case {
  long drop_after;
  int n, window, flags;
};

class XcommReconnect : public ::testing::TestWithParam<drop_case> {};

TEST_P(XcommReconnect, EveryMessageOnceInOrderAcrossCuts) {
  drop_case dc = GetParam();
  signal(SIGPIPE, SIG_IGN);
  appliance_proc app(dc.drop_after, 30);
  xtest::client c(app.name(), true, dc.flags);
  ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
  xtest::expect_across_cuts(xtest::run_traffic(c, dc.n, dc.window, true), c, dc.drop_after);
}

INSTANTIATE_TEST_SUITE_P(Appliance, XcommReconnect,
                         ::testing::Values(drop_case{1, 60, 1, 0}, drop_case{7, 700, 16, 0},
                                           drop_case{50, 2000, 128, 0},
                                           drop_case{333, 3000, 200, XCOMM_ENDP_F_POLL}));

TEST(XcommReconnect, WithoutGrantTheConnectionIsShutDown) {
  signal(SIGPIPE, SIG_IGN);
  appliance_proc app(5, 0);  // reconnect_timeout 0: the server grants none
  xtest::client c(app.name(), true);
  ASSERT_EQ(c.rc, 0);
  xtest::traffic_result r = xtest::run_traffic(c, 30, 1);
  EXPECT_GT(r.errors, 0);
  EXPECT_EQ(c.endp.active_fds, 0);  // the failed reconnect shut it down
}

}  // namespace
