// Test helpers for the runtime core: an assertion handler that records the
// report and returns, and a low-level log sink that records every line.
#pragma once

#include <string>
#include <vector>

#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/rs_assert.h"

struct logged_line {
  std::string ident;
  int priority;
  std::string line;
};

// Installs the recording handler and sink for the lifetime of the object and
// restores the defaults afterwards.
class core_capture {
 public:
  core_capture();
  ~core_capture();
  // Reports seen since construction (or the last clear).
  const std::vector<std::string> &asserts() const;
  std::vector<logged_line> lines() const;
  // True when some report contains the text.
  bool asserted(const std::string &text) const;
  bool logged(const std::string &text) const;
  void clear();
};

// What a descriptor (a pseudo-terminal, a pipe) delivers until marker shows
// up, it closes, or about ten seconds pass.
std::string read_until(int fd, const std::string &marker);
