// Windows form of tests/support/loopback.h: a loopback address of its own
// for a test process, 127.0.1.N (N from 2 to 250, apart from the Linux
// tests' 127.0.0.N), held by a lock on a file of the temporary folder for
// as long as the process lives; the search starts at a point of its own
// per process, so that wine runs side by side rarely try the same one.
#ifndef ORVIK_TESTS_SUPPORT_LOOPBACK_H
#define ORVIK_TESTS_SUPPORT_LOOPBACK_H

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "support/scratch_root.h"

namespace orvik_test {

inline std::string reserve_another_loopback() {
  std::string dir = scratch_root() + "\\orvik-loopback";
  CreateDirectoryA(dir.c_str(), nullptr);
  int start = (int)((GetCurrentProcessId() * 31u + GetTickCount()) % 249u);
  for (int i = 0; i < 249; i++) {
    int n = 2 + (start + i) % 249;
    std::string lock = dir + "\\" + std::to_string(n);
    HANDLE file = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return "127.0.1." + std::to_string(n);  // the handle stays open
    CloseHandle(file);
  }
  return std::string("127.0.1.251");
}

inline std::string reserved_loopback() {
  static std::string addr = reserve_another_loopback();
  return addr;
}

}  // namespace orvik_test

#endif
