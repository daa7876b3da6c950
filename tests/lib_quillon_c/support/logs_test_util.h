// Test helper for the log, stream, time and bit modules' tests: runs a piece
// of code under the recording assertion handler and gives the first report.
#pragma once

#include <string>

#include "lib_quillon_c/support/core_test_util.h"

// The first assertion report that f raised ("" when none).
template <class F> std::string first_assertion(F f) {
  core_capture capture;
  f();
  return capture.asserts().empty() ? std::string() : capture.asserts()[0];
}

// True when the first report raised by f begins with the text.
template <class F> bool asserts_with(F f, const std::string &text) {
  return first_assertion(f).rfind(text, 0) == 0;
}
