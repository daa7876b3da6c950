// The test appliance as a second process for one test: on an address of the
// test's own, with a fresh store, started with extra arguments and stopped
// (SIGTERM, then SIGKILL) when the object goes.  The constructor returns once
// the appliance says it is ready.
#ifndef ORVIK_TESTS_SUPPORT_APPLIANCE_PROC_H
#define ORVIK_TESTS_SUPPORT_APPLIANCE_PROC_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace orvik_test {

// The build folder: ORVIK_BUILD_DIR, else two levels above this executable.
inline std::string build_dir() {
  const char* bd = getenv("ORVIK_BUILD_DIR");
  if (bd != nullptr && bd[0] != '\0') return bd;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/'));
}

// The deduplicating back end the appliance runs on: ORVIK_VD_BACKEND (as
// --vd-backend takes it), else the engine on its small settings, whose new
// stores take a few MiB of disk where the defaults' take hundreds.  A test
// that passes --vd-backend itself overrides it.
inline std::string vd_backend() {
  const char* b = getenv("ORVIK_VD_BACKEND");
  return b != nullptr && b[0] != '\0' ? b : "engine:small";
}

struct appliance_proc {
  pid_t pid = -1;
  std::string addr, store;
  int ost_port = 10001;
  int mi_port = 10002;
  int dm_port = 3095;
  std::string startup;  // what it printed up to its ready line

  // address: empty for the test's own reserved address.
  explicit appliance_proc(std::vector<std::string> extra, std::string store_dir = "",
                          std::string address = "") {
    addr = address.empty() ? reserved_loopback() : address;
    if (store_dir.empty()) {
      char tmpl[] = "/tmp/ost-appliance-XXXXXX";
      store = mkdtemp(tmpl);
    } else {
      store = store_dir;
    }
    std::string bin = build_dir() + "/tools/appliance/ost-appliance";
    std::vector<std::string> args = {bin, "--listen", addr, "--store", store, "--vd-backend", vd_backend()};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // A test that dies without its destructor (an abort, a time-out) must
      // not leave its appliance holding the address for the next test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    // Ready line, or give up after 20 s.
    std::string seen;
    for (int waited = 0; waited < 20000 && seen.find("ready") == std::string::npos;) {
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t r = read(out[0], buf, sizeof buf);
        if (r <= 0) break;
        seen.append(buf, static_cast<size_t>(r));
      } else {
        waited += 100;
      }
    }
    close(out[0]);
    startup = seen;
    EXPECT_NE(seen.find("ready"), std::string::npos) << "appliance did not start: " << bin;
  }

  // A compaction pass run at once (SIGUSR1) and waited for: the lines of
  // "<store>/compaction.txt" after it (vd_backend.h), empty when none came
  // within a minute.
  std::vector<std::string> compact() {
    auto lines = [this] {
      std::vector<std::string> out;
      FILE* f = fopen((store + "/compaction.txt").c_str(), "r");
      if (f == nullptr) return out;
      char line[8192];
      while (fgets(line, sizeof line, f) != nullptr) out.emplace_back(line, strcspn(line, "\n"));
      fclose(f);
      return out;
    };
    const std::vector<std::string> before = lines();
    kill(pid, SIGUSR1);
    for (int i = 0; i < 600; i++) {
      std::vector<std::string> now = lines();
      if (!now.empty() && (before.empty() || now[0] != before[0])) return now;
      usleep(100000);
    }
    return {};
  }

  // A statistic of the store at root in compact()'s lines: "data-bytes",
  // "data-blocklets" or "disk"; -1 when not reported.
  static long long store_statistic(const std::vector<std::string>& lines, const std::string& root,
                                   const std::string& name) {
    for (const std::string& line : lines) {
      if (line.rfind("store " + root + " ", 0) != 0) continue;
      size_t at = line.find(" " + name + " ");
      if (at != std::string::npos) return atoll(line.c_str() + at + name.size() + 2);
    }
    return -1;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~appliance_proc() {
    stop();
    if (!store.empty() && store.rfind("/tmp/ost-appliance-", 0) == 0) {
      std::string cmd = "rm -rf '" + store + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
};

}  // namespace orvik_test

#endif
