// Windows form of tests/support/scratch_root.h: the system's temporary
// folder, a drive-letter path as the library's directory checks want it,
// without the separator at its end.
#ifndef ORVIK_TESTS_SUPPORT_SCRATCH_ROOT_H
#define ORVIK_TESTS_SUPPORT_SCRATCH_ROOT_H

#include <windows.h>

#include <string>

namespace orvik_test {

inline std::string scratch_root() {
  char temp[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(sizeof temp, temp);
  std::string dir(temp, length > MAX_PATH ? 0 : length);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace orvik_test

#endif
