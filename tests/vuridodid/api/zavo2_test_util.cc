#include "zavo2_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "vuridodid/api/zavo2.h"

// Once per program: the Windows run links several files into one.
bool zavo2_test_start(void) {
  static const bool started = [] {
    char *text = nullptr;
    uint32_t rc = zavo2_initialize("zavo2_test", &text);
    if (rc != 0) {
      fprintf(stderr, "zavo2_initialize: %s\n", text != nullptr ? text : zavo2_error_string(rc));
      abort();
    }
    return true;
  }();
  return started;
}

std::string zavo2_take(char *&text) {
  std::string s = text != nullptr ? text : "";
  if (text != nullptr) zavo2_free_string(text);
  text = nullptr;
  return s;
}

std::string zavo2_scratch(const std::string &leaf) {
  // Removed at the maker's exit (not a forked child's); the buffer, unlike a
  // string, outlives every destructor.
  static char tmpl[] = "/tmp/zavo2_test.XXXXXX";
  static pid_t maker = getpid();
  static const std::string dir = [] {
    if (mkdtemp(tmpl) == nullptr) return std::string("/tmp");
    atexit([] {
      if (getpid() == maker) std::filesystem::remove_all(tmpl);
    });
    return std::string(tmpl);
  }();
  return dir + "/" + leaf;
}
