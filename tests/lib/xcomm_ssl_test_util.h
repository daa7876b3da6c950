// Test helpers for the TLS layer: certificate sets made by
// make-test-certs.sh (shared), a capture of the library's log
// lines, and a child process with piped stdin/stdout (the openssl peers,
// ost-appliance) whose output can be waited on with a bound.
#ifndef ORVIK_TESTS_LIB_XCOMM_SSL_TEST_UTIL_H
#define ORVIK_TESTS_LIB_XCOMM_SSL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/stdmsg.h"
#include "tests/support/test_certs.h"

namespace tlstest {

inline long now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

// Root of the certificate sets (tests/support/test_certs.h).
inline const std::string &certs() { return orvik_test::test_cert_sets(); }
inline std::string certs(const std::string &set) { return certs() + "/" + set; }

// Collects every line the library logs while it lives.
struct log_capture {
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void cb(int32_t, const char *, int32_t, const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(lock());
    lines().push_back(buf);
  }
  log_capture() {
    {
      std::lock_guard<std::mutex> g(lock());
      lines().clear();
    }
    stdmsg_init(nullptr, nullptr, cb);
  }
  ~log_capture() { stdmsg_init(nullptr, nullptr, nullptr); }
  bool has(const std::string &text) const {
    std::lock_guard<std::mutex> g(lock());
    for (const auto &l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(lock());
    std::string s;
    for (const auto &l : lines()) s += l;
    return s;
  }
};

// A child process; stderr goes to the same pipe as stdout.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string seen;
  explicit child(const std::vector<std::string> &argv) {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      close(i[0]);
      close(i[1]);
      close(o[0]);
      close(o[1]);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  // Reads output until text has been seen, the output ends or ms pass.
  bool wait_for(const std::string &text, int ms = 10000) {
    long end = now_ms() + ms;
    while (seen.find(text) == std::string::npos) {
      long left = end - now_ms();
      if (left <= 0 || out < 0) return false;
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, (int)left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buf, (size_t)n);
    }
    return true;
  }
  void send(const std::string &s) {
    if (in >= 0 && write(in, s.data(), s.size()) != (ssize_t)s.size()) ADD_FAILURE() << "write";
  }
  // Closes stdin and waits up to ms for the exit; -1 when it had to be killed.
  int finish(int ms = 10000) {
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    for (long end = now_ms() + ms; pid > 0 && now_ms() < end; usleep(20000)) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    stop(SIGKILL);
    return -1;
  }
  void stop(int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~child() {
    stop(SIGKILL);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

}  // namespace tlstest

#endif
