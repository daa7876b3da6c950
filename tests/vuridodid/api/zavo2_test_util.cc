#include "zavo2_test_util.h"

#include <stdlib.h>

#include <cstdio>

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
  static std::string dir = [] {
    char tmpl[] = "/tmp/zavo2_test.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir + "/" + leaf;
}
