// Helpers of the Windows data-mover tests: private folders in the temporary
// folder and whole-file reads.
#ifndef ORVIK_TESTS_WIN_LIB_TEST_UTIL_H
#define ORVIK_TESTS_WIN_LIB_TEST_UTIL_H

#include <winsock2.h>
#include <windows.h>

#include <direct.h>
#include <process.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace wdm {

// A new folder "<temp>\orvik_<tag>_<pid>_<n>".
inline std::string make_tmpdir(const char *tag) {
  static int n = 0;
  char tmp[MAX_PATH + 1];
  DWORD len = GetTempPathA(sizeof tmp, tmp);
  // GetTempPathA returns the needed size, not a copied length, when the buffer is too small, so
  // both bounds are checked. Its path ends in a backslash, as ".\\" does.
  std::string base = len > 0 && len < sizeof tmp ? std::string(tmp, len) : std::string(".\\");
  for (;;) {
    std::string d = base + "orvik_" + tag + "_" + std::to_string(_getpid()) + "_" +
                    std::to_string(n++);
    // Creating the folder is also the test that it is new: a leftover from an earlier process with
    // the same id gives EEXIST, and the next n is tried.
    if (_mkdir(d.c_str()) == 0) return d;
    if (errno != EEXIST) return "";
  }
}

inline void rm_rf(const std::string &dir) {
  std::string cmd = "rmdir /s /q \"" + dir + "\" >nul 2>&1";
  // A failed removal goes unreported and the folder stays.
  if (system(cmd.c_str()) != 0) {
  }
}

inline std::vector<unsigned char> slurp(const std::string &path) {
  std::vector<unsigned char> out;
  // Binary mode keeps CR LF and 0x1A bytes as stored.
  FILE *fp = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads the same as an empty one.
  if (fp == nullptr) return out;
  unsigned char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, fp)) > 0) out.insert(out.end(), b, b + n);
  fclose(fp);
  return out;
}

}  // namespace wdm

#endif
