// A private mount namespace for tests of the plug-in's fixed paths.
//
// The plug-in writes its log under "/var/log/ostlog/client/" and reads
// "/usr/Orvik/OrvikPlugin.conf".  A Sandbox owns a temporary folder; run()
// forks a child that enters a new mount namespace, bind-mounts the folder's
// "log" over /var/log and its "orvik" over /usr/Orvik, and runs the body
// there.  The parent sees the same files through the temporary folder, so it
// checks them with ordinary assertions after the child is done.
//
// Needs root (tests using it skip otherwise).  The child must not use gtest
// assertions; it reports through its exit status.
#ifndef TESTS_PLUGIN_SANDBOX_H
#define TESTS_PLUGIN_SANDBOX_H

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace sandbox {

inline bool haveRoot() { return geteuid() == 0; }

// The build tree: ORVIK_BUILD_DIR, else the parent of the folder holding
// this test executable (tests live in BUILD/tests).
inline std::string buildDir() {
  if (const char *d = getenv("ORVIK_BUILD_DIR")) return d;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  std::string p(exe, static_cast<size_t>(n));
  p.erase(p.rfind('/'));
  return p.substr(0, p.rfind('/'));
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/orvik-sandbox-XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "";
    for (const char *d : {"/log", "/orvik"}) mkdir((root_ + d).c_str(), 0755);
  }
  ~Sandbox() {
    if (!root_.empty() && !getenv("ORVIK_KEEP_SANDBOX"))
      system(("rm -rf '" + root_ + "'").c_str());
  }
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  const std::string &root() const { return root_; }
  // What the plug-in sees as "/var/log/ostlog/client/".
  std::string logDir() const { return root_ + "/log/ostlog/client/"; }
  std::string logFile(unsigned n) const {
    return logDir() + "ost_client" + std::to_string(n) + ".log";
  }
  // What the plug-in sees as "/usr/Orvik/OrvikPlugin.conf".
  std::string defaultConfig() const { return root_ + "/orvik/OrvikPlugin.conf"; }

  // Forks; the child enters the namespace and exits with body's result.
  pid_t spawn(const std::function<int()> &body) const {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int rc = enter() ? body() : 120;
    fflush(nullptr);
    _exit(rc);
  }

  // Runs body in the namespace and returns its exit status (-1: killed).
  int run(const std::function<int()> &body) const { return wait(spawn(body)); }

  static int wait(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs a program in the namespace with its output in the file `out`.
  int exec(const std::vector<std::string> &argv, const std::string &out,
           const std::vector<std::string> &env = {}) const {
    return run([&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 121;
      dup2(fd, 1);
      dup2(fd, 2);
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      return 122;
    });
  }

 private:
  bool enter() const {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount((root_ + "/log").c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) return false;
    struct stat st;
    if (stat("/usr/Orvik", &st) != 0) {
      // No mount point: lay a scratch layer over /usr to hold one (a layer
      // per child: concurrent overlays may not share their work folder).
      std::string layer = root_ + "/usr-" + std::to_string(getpid());
      mkdir(layer.c_str(), 0755);
      mkdir((layer + "/up").c_str(), 0755);
      mkdir((layer + "/work").c_str(), 0755);
      std::string opts = "lowerdir=/usr,upperdir=" + layer + "/up,workdir=" + layer + "/work";
      if (mount("overlay", "/usr", "overlay", 0, opts.c_str()) != 0) return false;
      if (mkdir("/usr/Orvik", 0755) != 0) return false;
    }
    return mount((root_ + "/orvik").c_str(), "/usr/Orvik", nullptr, MS_BIND, nullptr) == 0;
  }

  std::string root_;
};

}  // namespace sandbox

#endif  // TESTS_PLUGIN_SANDBOX_H
