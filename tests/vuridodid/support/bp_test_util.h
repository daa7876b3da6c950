// Test helpers for the Vuridodid library: the library's identity applied and
// the runtime started once per test program (as the API's start does), an
// output stream that collects what is written, and a scratch directory.
#pragma once

#include <string>

struct o_stream_t;
struct rope_t;

// The rope's text; the rope is destroyed.
std::string bp_take_text(rope_t *rope);

// Registers the environment; call from a namespace-scope initialiser.
bool bp_test_start_library(void);

// An output stream into a rope.
class bp_written {
 public:
  bp_written();
  ~bp_written();
  bp_written(const bp_written &) = delete;
  bp_written &operator=(const bp_written &) = delete;
  o_stream_t *stream() { return stream_; }
  std::string text() const;

 private:
  rope_t *rope_;
  o_stream_t *stream_;
};

// A fresh directory under /tmp named for the running test, removed after.
class bp_scratch_dir {
 public:
  bp_scratch_dir();
  ~bp_scratch_dir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
