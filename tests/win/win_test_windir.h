// A Windows folder of the test process's own: a fresh folder under the
// temporary one, set as WINDIR for both the runtime library and the
// process environment (the plug-in reads it through either), so that the
// ini, log and certificate files of one test never meet another's.
#ifndef ORVIK_TESTS_WIN_WIN_TEST_WINDIR_H
#define ORVIK_TESTS_WIN_WIN_TEST_WINDIR_H

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

inline std::string win_test_windir(const char *stem) {
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  // A folder nobody used before: wine hands out process ids again.
  char dir[MAX_PATH];
  for (unsigned i = 0;; i++) {
    snprintf(dir, sizeof dir, "%s%s-%lu-%u", tmp, stem,
             static_cast<unsigned long>(GetCurrentProcessId()), i);
    if (CreateDirectoryA(dir, nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  _putenv_s("WINDIR", dir);
  SetEnvironmentVariableA("WINDIR", dir);
  return dir;
}

#endif
