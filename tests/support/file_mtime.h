// A file's modification time as the system itself reports it, in
// nanoseconds since 1970, for checking the library's reading of it.
#ifndef ORVIK_TESTS_SUPPORT_FILE_MTIME_H
#define ORVIK_TESTS_SUPPORT_FILE_MTIME_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace orvik_test {

inline bool file_mtime_ns(const std::string &path, int64_t *ns) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *ns = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace orvik_test

#endif
