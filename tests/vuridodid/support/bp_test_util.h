// Test helpers for the Vuridodid library: the library's identity applied and
// the runtime started once per test program (as the API's start does), an
// output stream that collects what is written, and a scratch directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_handle_t;
struct bp_session_handle_t;
struct log_t;
struct o_stream_t;
struct rope_t;

// A whole file's bytes (none when it cannot be read), and writing them.
std::vector<uint8_t> bp_read_bytes(const std::string &path);
void bp_write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

// The rope's text; the rope is destroyed.
std::string bp_take_text(rope_t *rope);

// Threads of this process whose name (/proc/self/task/*/comm) is name.
int bp_threads_named(const std::string &name);
// The same once joined threads have left: a joined thread's task can still
// be listed for a moment after the join returns.  Waits up to two seconds
// for the count to come down to want and returns the count then.
int bp_threads_named_after_join(const std::string &name, int want);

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

// A log that writes every level's message, without prefixes, into a rope.
class bp_captured_log {
 public:
  bp_captured_log();
  ~bp_captured_log();
  bp_captured_log(const bp_captured_log &) = delete;
  bp_captured_log &operator=(const bp_captured_log &) = delete;
  log_t *log() { return log_; }
  std::string text() const { return out_.text(); }
  bool has(const std::string &line) const { return text().find(line) != std::string::npos; }
  size_t count(const std::string &line) const;

 private:
  bp_written out_;
  log_t *log_;
};

// A fresh directory under the scratch root (/tmp here) named for the
// running test, removed after.
class bp_scratch_dir {
 public:
  bp_scratch_dir();
  ~bp_scratch_dir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Closes a local handle (bp_handle_close_local with save; none is no
// call); a close error fails the test.
void bp_test_close_local(bp_handle_t *handle);

// A stored BLOB's bytes through a retrieve stream of the session; *found
// false (and nothing) when it cannot be opened.
std::vector<uint8_t> bp_test_read_blob(bp_session_handle_t *session, const std::vector<uint8_t> &tag,
                                       bool *found);

// What a shell command writes to its standard output; *ok when it exits 0.
std::string bp_test_run(const std::string &command, bool *ok);

// GNU tar's bytes of the named files (shell words) under dir, in that order;
// empty when tar fails.
std::string bp_test_tar_of(const std::string &dir, const std::string &names);

// Three generations of a tar of regular files under /usr/include (then
// /usr/share when that holds too little), copied into scratch: the first
// holds files in name order up to about budget bytes; the second has six
// files spread over it changed in place (4 KiB of other bytes at their
// middle) and one file added; the third changes six others, adds one and
// drops one. changed[g]: the
// bytes of generation g that are new (changed runs and added files, with
// one 512-byte tar header for each file touched); changed[0] is the whole
// first tar. Empty when the files or tar cannot be had.
struct bp_test_generations_t {
  std::vector<std::string> tars;
  std::vector<uint64_t> changed;
};
bp_test_generations_t bp_test_tar_generations(const std::string &scratch, uint64_t budget);
// The generations' budget: 12 MiB, or 512 MiB under ORVIK_FULL=1; 0 (do
// not run) under TSan.
uint64_t bp_test_generations_budget(void);
