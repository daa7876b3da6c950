// NAS share mount, as root in a private mount namespace: a tmpfs over /mnt
// and orvik-test-mount bind-mounted over /bin/mount, both inside the
// namespace only.  The stand-in turns the plug-in's nfs mount into a bind
// mount of the test appliance's share folder and logs every run, so the
// tests see how often the mount program ran and with which arguments.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "plugin/osdep.h"
#include "tests/plugin/server_test_util.h"

namespace {

using orvik_test::appliance_proc;

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NasMount : public server_test::PluginTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) ORVIK_MISSING("needs root for a mount namespace");
    PluginTest::SetUp();
    app.reset(new appliance_proc({"--protocol", "0"}));  // protocol 0 keeps the NAS path
    mountLog = app->store + "/mount-runs.log";
    mountPoint = "/mnt/ss1:" + app->addr;
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    app.reset();
    PluginTest::TearDown();
  }

  // Runs body in a child inside the namespace; its exit status (-1: no namespace).
  int inNamespace(const std::function<int()> &body, const std::string &mode = "") {
    std::string stub = orvik_test::build_dir() + "/tests/orvik-test-mount";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount("tmpfs", "/mnt", "tmpfs", 0, "size=1m") ||
          mount(stub.c_str(), "/bin/mount", nullptr, MS_BIND, nullptr))
        _exit(120);
      setenv("ORVIK_TEST_SHARE_ROOT", (app->store + "/shares").c_str(), 1);
      setenv("ORVIK_TEST_MOUNT_LOG", mountLog.c_str(), 1);
      setenv("ORVIK_TEST_MOUNT_MODE", mode.c_str(), 1);
      ostSettings.IO_PATH = OST_IO_PATH_NAS;
      int rc = body();
      fflush(nullptr);
      _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Opens and closes the server in the child: 0 when the open gave `want`.
  int openGives(int want) {
    OstServerHandle *sh = nullptr;
    int sts = open(*app, &sh);
    if (sts == STS_OK && pgn_close_server(sh) != STS_OK) return 3;
    if (sts != want) {
      fprintf(stderr, "open gave %d, wanted %d\n", sts, want);
      return 2;
    }
    return 0;
  }

  std::unique_ptr<appliance_proc> app;
  std::string mountLog, mountPoint;
};

TEST_F(NasMount, MountsOnceThenFindsTheMountListed) {
  int rc = inNamespace([this] {
    OstServerHandle *sh = nullptr;
    if (open(*app, &sh) != STS_OK) return 2;
    if (sh->mount_fd < 0 || ostIsMounted(mountPoint.c_str()) != 0) return 3;
    if (pgn_close_server(sh) != STS_OK) return 4;
    if (ostIsMounted(mountPoint.c_str()) != 0) return 5;  // the mount outlives the handle
    return openGives(STS_OK) == 0 && logged(mountPoint + " already mounted") ? 0 : 6;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(readFile(mountLog),
            "-t nfs -- " + app->addr + ":/C/shares/ss1 " + mountPoint + "\n");  // once
  struct stat st;
  EXPECT_EQ(stat((app->store + "/shares/ss1/.corvathmntlock").c_str(), &st), 0);
}

TEST_F(NasMount, FailingMountProgram) {
  // Nothing mounted afterwards: a failed system call.  Mounted meanwhile by
  // someone else: the open goes on.
  EXPECT_EQ(inNamespace([this] { return openGives(STS_ESYSCALL); }, "fail"), 0);
  EXPECT_TRUE(readFile(mountLog).find("-t nfs --") != std::string::npos);
  EXPECT_EQ(inNamespace([this] { return openGives(STS_OK); }, "mount-then-fail"), 0);
}

TEST_F(NasMount, BadNamesAreRefusedBeforeAnythingRuns) {
  int rc = inNamespace([this] {
    struct Case {
      const char *name, *host;
    } cases[] = {{"a/b", "127.0.0.2"}, {"..", "127.0.0.2"}, {"a..b", "127.0.0.2"},
                 {"-o", "127.0.0.2"},  {"", "127.0.0.2"},   {"a b", "127.0.0.2"},
                 {"ok", "-host"},      {"ok", "h/x"},       {"ok", ""},
                 {"ok", "a..b"},       {"ok", "x;y"}};
    for (const Case &c : cases) {
      int fd = -1;
      if (ostMountShare(&session, c.name, c.host, &fd) != STS_ESERVERNAME || fd != -1) return 2;
    }
    // Through a server open: the name passes the appliance, not the mount.
    OstServerHandle *sh = nullptr;
    std::string name = "Orvik:a..b:" + app->addr;
    if (pgn_open_server(&session, name.c_str(), &cred, nullptr, &sh, nullptr) != STS_ESERVERNAME)
      return 3;
    struct stat st;
    std::string mp = "/mnt/a..b:" + app->addr;
    return stat(mp.c_str(), &st) == 0 ? 4 : 0;
  });
  EXPECT_EQ(rc, 0);
  struct stat st;
  EXPECT_NE(stat(mountLog.c_str(), &st), 0) << "the mount program ran";
}

TEST(NasNames, ValidNamesAndHosts) {
  for (const char *n : {"ss1", "a.b", "A_b-9"}) EXPECT_TRUE(ostValidShareName(n)) << n;
  for (const char *h : {"10.0.0.1", "appliance", "a-b.example.com"})
    EXPECT_TRUE(ostValidShareHost(h)) << h;
  for (const char *h : {"a-.b", ".a", "a..b", "-a"}) EXPECT_FALSE(ostValidShareHost(h)) << h;
  EXPECT_EQ(ostIsMounted("/"), 0);
  EXPECT_EQ(ostIsMounted("/nonexistent-mount-point"), 1);
}

}  // namespace
