// Local users: look-ups with exact names, home and group texts, and password
// checks against hashes made by `openssl passwd`, with test accounts bound
// over /etc/passwd, /etc/shadow and /etc/group in a private mount namespace
// (needs root; skipped otherwise).
#include "lib_quillon_c/io/user.h"

#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Tests look-ups of local accounts and their password checks. The first test uses the machine's
// real accounts; the second adds two accounts to copies of the account files and mounts them over
// the real ones in a child process. Test assertions made in a child would not reach the parent, so
// the child returns a number for the group of checks that failed, or 77 when the environment does
// not allow the test.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const char *path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child ends with f's result through _exit, so it never returns into the test runner. Death by
// a signal gives 1000 plus its number, distinct from any exit code.
int in_child(const std::function<int()> &f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(UserTest, RootAndExactNames) {
  user_t *u = us_lookup("root");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(us_name(u), "root");
  EXPECT_EQ(us_uid(u), 0u);
  EXPECT_EQ(us_gid(u), 0u);
  EXPECT_STREQ(us_group(u), "root");
  std::string home = us_home(u);
  // The home directory is handed out with a slash at its end.
  EXPECT_EQ(home.back(), '/');
  EXPECT_FALSE(us_password_matches(u, nullptr));
  us_free(u);
  EXPECT_TRUE(us_exists("root"));
  EXPECT_EQ(us_lookup("ROOT"), nullptr);
  EXPECT_EQ(us_lookup("Root"), nullptr);
  EXPECT_FALSE(us_exists("no_such_user_here"));
  char name[US_CUR_SIZE];
  EXPECT_EQ(std::string(us_cur(name)), run("id -un"));
  core_capture capture;
  us_check(nullptr);
  EXPECT_TRUE(capture.asserted("us_check: NULL!"));
}

TEST(UserTest, PasswordsAgainstOpenssl) {
  if (getuid() != 0) ORVIK_MISSING("needs root for a private mount namespace");
  const struct {
    const char *option;
  } methods[] = {{"-6"}, {"-5"}, {"-1"}};
  for (const auto &m : methods) {
    std::string hash = run(std::string("openssl passwd ") + m.option + " -salt Qx7salt9 'correct horse'");
    // Without a working openssl the hash is empty, and hash[0] then reads as the terminator, so
    // the test stops here.
    ASSERT_EQ(hash[0], '$') << hash;
    std::string dir = "/tmp/qtest_user_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    // The real accounts come first, so existing names still resolve. Each temporary stream closes
    // at the end of its statement, so the files are complete before they are mounted.
    std::ofstream(dir + "/passwd") << slurp("/etc/passwd")
                                   << "qtestuser:x:4242:4242:Q Test:/home/qtest:/bin/sh\n"
                                   << "qtestnogrp:x:4243:4343::/home/nogrp/:/bin/sh\n";
    std::ofstream(dir + "/shadow") << slurp("/etc/shadow") << "qtestuser:" << hash
                                   << ":19000:0:99999:7:::\nqtestnogrp:*:19000:0:99999:7:::\n";
    chmod((dir + "/shadow").c_str(), 0600);  // as the real one: root only
    std::ofstream(dir + "/group") << slurp("/etc/group") << "qtestgrp:x:4242:\n";
    int status = in_child([&] {
      if (unshare(CLONE_NEWNS) != 0) return 77;
      // Makes all mounts private first; where the root mount is shared, the bind mounts would
      // otherwise spread outside the child.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      for (const char *f : {"passwd", "shadow", "group"}) {
        std::string from = dir + "/" + f, to = std::string("/etc/") + f;
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
      }
      user_t *u = us_lookup("qtestuser");
      if (u == nullptr) return 1;
      // The home gains its final slash: "/home/qtest" becomes "/home/qtest/".
      if (us_uid(u) != 4242 || strcmp(us_group(u), "qtestgrp") || strcmp(us_home(u), "/home/qtest/") ||
          strcmp(us_shell(u), "/bin/sh"))
        return 2;
      if (!us_has_password(u) || !us_password_matches(u, "correct horse")) return 3;
      if (us_password_matches(u, "Correct horse") || us_password_matches(u, "")) return 4;
      us_free(u);
      if (us_lookup("QTESTUSER") != nullptr || us_lookup("qtestUser") != nullptr) return 5;
      user_t *n = us_lookup("qtestnogrp");
      // No group has the number 4343, so the text is "#4343". A slash already present is not
      // doubled, and the shadow entry "*" counts as having no password, not even an empty one.
      if (n == nullptr || strcmp(us_group(n), "#4343") || strcmp(us_home(n), "/home/nogrp/") ||
          us_has_password(n) || us_password_matches(n, ""))
        return 6;
      us_free(n);
      // Without privileges the shadow database is out of reach.
      int unprivileged = in_child([] {
        // The group is changed first, because after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
        user_t *v = us_lookup("qtestuser");
        if (v == nullptr) return 1;
        bool ok = strcmp(v->password ? rope_str(v->password) : "", "x") == 0 && !us_has_password(v) &&
                  !us_password_matches(v, "correct horse");
        us_free(v);
        return ok ? 0 : 2;
      });
      // Adding 20 keeps the inner codes apart from the outer ones: 21 is a failed look-up, 22 a
      // wrong password state. Being unable to drop privileges is accepted.
      return unprivileged == 0 || unprivileged == 77 ? 0 : 20 + unprivileged;
    });
    // Cleaned up before the status is judged, so the directory goes whatever the result.
    run("rm -rf " + dir);
    if (status == 77) ORVIK_MISSING("no private mount namespace here");
    EXPECT_EQ(status, 0) << m.option;
  }
}

}  // namespace
