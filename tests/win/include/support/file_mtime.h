// Windows form of tests/support/file_mtime.h: the last-write time of the
// file's attributes, in 100 ns steps from 1601, moved to 1970.
#ifndef ORVIK_TESTS_SUPPORT_FILE_MTIME_H
#define ORVIK_TESTS_SUPPORT_FILE_MTIME_H

#include <windows.h>

#include <cstdint>
#include <string>

namespace orvik_test {

inline bool file_mtime_ns(const std::string &path, int64_t *ns) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                  data.ftLastWriteTime.dwLowDateTime;
  *ns = (ticks - 116444736000000000ll) * 100;
  return true;
}

}  // namespace orvik_test

#endif
