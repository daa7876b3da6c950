// A start whose store will not open ends on a line that says why: the
// store's own error, not the service's bare code. Each damage is made to a
// store an appliance made and stopped, and the start's last line read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "tests/support/appliance_proc.h"
#include "tests/support/needs.h"
#include "tests/support/shell.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

struct VdOpenFailure : ::testing::Test {
  bp_scratch_dir dir;
  std::string vservers = dir.file("vservers"), store = dir.file("store"), root = store + "/vd/default/";

  void SetUp() override {
    std::ofstream(vservers) << "vserver default\nsecurity None\n";
    chmod(vservers.c_str(), 0600);
    std::unique_ptr<orvik_test::appliance_proc> made(new orvik_test::appliance_proc(args(), store));
    ASSERT_NE(made->startup.find("ready"), std::string::npos);
  }
  std::vector<std::string> args() const {
    return {"--vd-vservers", vservers, "--dm-port", "0", "--ost-port", "0", "--mi-port", "0",
            "--vd-backend", "engine:small"};
  }
  // The start's last line on its standard error, and that it failed: with
  // every service on, as an operator starts it, so the others' stops come
  // before it.
  std::string last_line(const std::string &before = "") {
    std::string command = orvik_test::build_dir() + "/tools/appliance/ost-appliance --listen " +
                          orvik_test::reserved_loopback() + " --store " + store;
    for (const std::string &a : {std::string("--vd-vservers"), vservers, std::string("--vd-backend"),
                                 std::string("engine:small")})
      command += " " + a;
    int status = 0;
    const std::string said = orvik_test::shell(before + "timeout 60 " + command + " 2>&1 >/dev/null; echo rc=$?", &status);
    const size_t rc = said.rfind("rc=");
    EXPECT_NE(said.substr(rc), "rc=0") << said;
    const std::string out = said.substr(0, rc == std::string::npos ? 0 : rc);
    const size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t begin = out.rfind('\n', end);
    return out.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
  }
};

TEST_F(VdOpenFailure, TheLastLineSaysWhyTheStoreDidNotOpen) {
  const std::string copy = dir.file("copy");
  ASSERT_EQ(orvik_test::shell("cp -a " + store + " " + copy + " && echo ok"), "ok");
  const struct {
    const char *what, *damage, *says;
  } cases[] = {
      {"settings file gone", "rm ROOT/admin/settings.dat", "The settings file is missing."},
      {"settings file flipped", "printf X | dd of=ROOT/admin/settings.dat bs=1 seek=20 conv=notrunc 2>/dev/null",
       "Settings file checksum mismatch."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string damage = c.damage;
    damage.replace(damage.find("ROOT"), 4, root);
    ASSERT_EQ(orvik_test::shell("rm -rf " + store + " && cp -a " + copy + " " + store + " && " + damage + " && echo ok"),
              "ok");
    const std::string line = last_line();
    EXPECT_NE(line.find("ost-appliance: vd on "), std::string::npos) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find(root), std::string::npos) << line;
  }
}

// Held by another process (this one): its pid is on the last line.
TEST_F(VdOpenFailure, AHeldStoreNamesItsHolder) {
  bp_vuridodid_t *v = nullptr;
  error_stack_t *e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  const std::string line = last_line();
  EXPECT_NE(line.find("currently opened by a process with a process ID of " + std::to_string(getpid()) + "."),
            std::string::npos)
      << line;
  EXPECT_EQ(bp_vuridodid_close(v, true, nullptr), nullptr);
}

TEST_F(VdOpenFailure, AReadOnlyStoreSaysSoInAMountNamespace) {
  ORVIK_NEED_ROOT("a read-only bind mount in a mount namespace");
  ORVIK_NEED_COMMAND("unshare --mount true", "unshare");
  const std::string line = last_line("unshare --mount sh -c 'mount --bind " + store + " " + store +
                                     " && mount -o remount,bind,ro " + store + " && exec \"$0\" \"$@\"' ");
  EXPECT_NE(line.find("ost-appliance: vd on "), std::string::npos) << line;
  EXPECT_NE(line.find("ead-only"), std::string::npos) << line;
}

}  // namespace
