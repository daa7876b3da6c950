// What a test needs that tools/install-deps provides (a command such as
// openssl or rhash, root and the namespaces it allows, the test appliance):
// without it the test skips on a developer's machine, but fails where the
// CI variable is set, since there the install ran and a skip would hide a
// test that never ran. What depends on the machine itself (huge pages,
// IPv6, one file system) stays a plain GTEST_SKIP everywhere.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

inline bool orvik_under_ci() {
  const char *ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// True when `command` (run by the shell, output discarded) succeeds.
inline bool orvik_has_command(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Ends the test: a skip naming what is missing, or under CI a failure.
#define ORVIK_MISSING(what)                                        \
  do {                                                             \
    if (orvik_under_ci()) GTEST_FAIL() << "missing under CI: " << (what); \
    GTEST_SKIP() << (what);                                        \
  } while (0)

#define ORVIK_NEED_ROOT(why) \
  do { if (geteuid() != 0) ORVIK_MISSING(std::string("needs root ") + (why)); } while (0)

#define ORVIK_NEED_COMMAND(probe, name) \
  do { if (!orvik_has_command(probe)) ORVIK_MISSING(std::string("no ") + (name)); } while (0)
