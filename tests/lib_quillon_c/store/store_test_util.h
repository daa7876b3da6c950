// Test helpers for the storage-file tests: a temporary directory removed at
// the end, a log whose lines are recorded, and small byte utilities.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/support/fault_file_test_util.h"

// Removes a folder with everything in it; complains on standard error when
// that fails.
inline void store_remove_tree(const std::string &path) {
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) fprintf(stderr, "removing %s: %s\n", path.c_str(), error.message().c_str());
}

class store_temp_dir {
 public:
  store_temp_dir() {
    char pattern[] = "/tmp/store-test-XXXXXX";
    // Absolute in the system's own spelling: Windows paths need their drive.
    if (const char *made = mkdtemp(pattern))
      path_ = std::filesystem::absolute(made).make_preferred().string();
  }
  ~store_temp_dir() { store_remove_tree(path_); }
  std::string file(const std::string &name) const {
    return (std::filesystem::path(path_) / name).make_preferred().string();
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A log that records every line (level and text).
class store_log {
 public:
  store_log() : log_(log_new(nullptr, nullptr, nullptr)) { log_set_callback(log_, callback, this); }
  ~store_log() { log_destroy(log_); }
  log_t *get() const { return log_; }
  bool logged(const std::string &text, int level = -1) const {
    for (auto &l : lines_)
      if (l.second.find(text) != std::string::npos && (level < 0 || l.first == level)) return true;
    return false;
  }
  void clear() { lines_.clear(); }
  const std::vector<std::pair<int, std::string>> &lines() const { return lines_; }

 private:
  static void callback(void *user, uint32_t level, const char *, const char *, const char *,
                       const char *, int, const char *message) {
    static_cast<store_log *>(user)->lines_.emplace_back(static_cast<int>(level), message);
  }
  log_t *log_;
  std::vector<std::pair<int, std::string>> lines_;
};

inline std::vector<unsigned char> store_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void store_write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t store_file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// Code of an error stack (0 for none), freeing it.
inline int32_t store_code(error_stack_t *es) {
  int32_t code = es == nullptr ? 0 : es_get_code(es);
  es_free(es);
  return code;
}

// All texts of an error stack joined by " | ", freeing it ("" for none).
inline std::string store_texts(error_stack_t *es) {
  std::string text;
  for (uint64_t i = 0; es != nullptr && i < es_count(es); i++) {
    if (!text.empty()) text += " | ";
    text += es_message(es, i);
  }
  es_free(es);
  return text;
}

// Runs a Python program (as python3 -c, in double quotes) and tells whether
// it printed exactly "True".
inline bool store_python_true(const std::string &program) {
  std::string cmd = "python3 -c \"" + program + "\"";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char out[64] = {0};
  bool ok = fgets(out, sizeof out, p) != nullptr && std::string(out) == "True\n";
  pclose(p);
  return ok;
}

#define STORE_OK(expr)                                              \
  do {                                                              \
    error_stack_t *store_ok_es_ = (expr);                           \
    ASSERT_EQ(store_ok_es_, nullptr) << #expr << ": " << store_texts(store_ok_es_); \
  } while (0)

// A writer scenario (make(name) gives the scenario over files named name)
// stopped at each of its writes in turn, on fresh files: check(name) looks
// at what each stop left.
template <class Make, class Check> void store_stop_at_every_write(Make make, Check check) {
  store_temp_dir counting_dir;
  fault_counts counts = fault_count(make(counting_dir.file("count")));
  ASSERT_GT(counts.writes, 5u);
  for (uint64_t w = 1; w <= counts.writes; w++) {
    SCOPED_TRACE("stop at write " + std::to_string(w));
    store_temp_dir dir;
    std::string name = dir.file("stop");
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.n = w;
    ASSERT_EQ(fault_run_child(plan, make(name)), FAULT_CHILD_STOPPED);
    check(name);
  }
}
