// Test helper for the files/containers tests: turns a library assertion into
// a C++ exception so that a test can check that misuse is reported and with
// which text.  Install once per test with a files_assert_catch guard.
#pragma once

#include <stdexcept>
#include <string>

#include "lib_quillon_c/core/rs_assert.h"

struct files_assertion : std::runtime_error {
  explicit files_assertion(const char *text) : std::runtime_error(text) {}
};

inline void files_throwing_handler(const char *text) {
  rs_assertion_clear_reentry();
  throw files_assertion(text);
}

struct files_assert_catch {
  files_assert_catch() { rs_assertion_set_handler(files_throwing_handler); }
  ~files_assert_catch() { rs_assertion_set_handler(nullptr); }
};

// Runs f and returns the assertion text it raised ("" when none).
template <class F> std::string files_assertion_text(F f) {
  files_assert_catch guard;
  try {
    f();
  } catch (const files_assertion &a) {
    return a.what();
  }
  return "";
}
