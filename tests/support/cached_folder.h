// Test material that takes seconds to make (certificate sets: their RSA keys
// are most of the openssl command's time in a test run) and that tests only
// read.  Under ctest (ORVIK_BUILD_DIR set) a set is made once per build
// folder, under a lock, and made again once a day old; elsewhere (and on Windows)
// it is made per call in a temporary folder that the caller removes.  A set whose
// making changes gets a new name.
#ifndef ORVIK_TESTS_SUPPORT_CACHED_FOLDER_H
#define ORVIK_TESTS_SUPPORT_CACHED_FOLDER_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvik_test {

struct cached_folder {
  std::string dir;         // empty when the set could not be made
  bool temporary = false;  // made for this call alone: the caller removes it
};

inline void remove_folder(const std::string &dir) {
  if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// make fills the empty folder it is given; false when that failed.
inline cached_folder cached_folder_of(const std::string &name,
                                      const std::function<bool(const std::string &)> &make) {
#ifndef _WIN32
  const char *bd = getenv("ORVIK_BUILD_DIR");
  if (bd != nullptr && *bd != '\0') {
    std::string root = std::string(bd) + "/tests/cached";
    mkdir((std::string(bd) + "/tests").c_str(), 0755);
    mkdir(root.c_str(), 0755);
    std::string dir = root + "/" + name;
    int lk = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lk >= 0 && flock(lk, LOCK_EX) == 0) {
      struct stat st;
      bool ok = stat((dir + "/.made").c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 86400;
      if (!ok) {
        remove_folder(dir);
        ok = mkdir(dir.c_str(), 0700) == 0 && make(dir);
        if (ok) {
          int fd = open((dir + "/.made").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          ok = fd >= 0;
          if (fd >= 0) close(fd);
        }
      }
      close(lk);
      return ok ? cached_folder{dir, false} : cached_folder{};
    }
    if (lk >= 0) close(lk);
  }
#endif
  char tmpl[] = "/tmp/orvik-test-set-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  if (!make(dir)) {
    remove_folder(dir);
    return {};
  }
  return {dir, true};
}

// The n-th set of a kind that this process asks for: sets a test holds at
// once stay distinct (two CAs are two CAs), and every process that asks in
// the same order gets the same ones.
inline std::string nth_of_kind(const std::string &kind) {
  static std::mutex m;
  static std::map<std::string, int> counts;
  std::lock_guard<std::mutex> g(m);
  return kind + "-" + std::to_string(counts[kind]++);
}

}  // namespace orvik_test

#endif
