// A shell command's standard output for tests, without its trailing line
// ends; *status gets its exit status (-1 when a signal ended it).
#ifndef ORVIK_TESTS_SUPPORT_SHELL_H
#define ORVIK_TESTS_SUPPORT_SHELL_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace orvik_test {

inline std::string shell(const std::string &cmd, int *status = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace orvik_test

#endif
