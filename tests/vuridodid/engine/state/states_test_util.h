// Helpers of the states table's tests: a Vuridodid-like folder with its
// "admin/" and "backup/admin/", the independent Python reader and writer of
// the states file (states_file.py beside this header), and the table's
// values as a vector.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/support/bp_test_util.h"

// A folder with admin/ and backup/admin/, removed after.
class states_dir {
 public:
  states_dir() {
    std::filesystem::create_directories(scratch_.file("admin"));
    std::filesystem::create_directories(scratch_.file("backup/admin"));
  }
  std::string primary() const { return scratch_.file("admin/states.dat"); }
  std::string copy() const { return scratch_.file("backup/admin/states.dat"); }
  std::string file(const std::string &name) const { return scratch_.file(name); }

 private:
  bp_scratch_dir scratch_;
};

// A table that is destroyed with the scope.
class states_table {
 public:
  states_table() {
    error_stack_t *e = bp_states_create(&states_);
    EXPECT_EQ(e, nullptr);
    es_free(e);
  }
  ~states_table() { bp_states_destroy(states_); }
  states_table(const states_table &) = delete;
  states_table &operator=(const states_table &) = delete;
  bp_states_t *get() const { return states_; }
  // Every value the table holds (its count of them).
  std::vector<uint64_t> values() const {
    std::vector<uint64_t> v(states_->count);
    for (uint32_t i = 0; i < states_->count; i++) v[i] = *static_cast<uint64_t *>(array_get(states_->values, i));
    return v;
  }

 private:
  bp_states_t *states_ = nullptr;
};

inline std::vector<uint64_t> states_defaults() {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < BP_STATES_COUNT; i++) v.push_back(STATES[i].default_value);
  return v;
}

// The value the Python writer stores for state i of seed.
inline uint64_t states_python_value(uint32_t i, uint64_t seed) {
  return (i + 1) * 0x9E3779B97F4A7C15ull + seed * 0x0123456789ABCDEFull;
}

inline std::vector<uint64_t> states_python_values(uint64_t seed, uint32_t count = BP_STATES_COUNT) {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < count; i++) v.push_back(states_python_value(i, seed));
  return v;
}

inline std::string states_script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/state/states_file.py"; }

// Writes good.dat, bad_md5.dat, wrong_length.dat, truncated.dat, n38.dat
// and n40.dat into folder.
inline bool states_python_write(const std::string &folder, uint64_t seed) {
  std::string command = "python3 " + states_script() + " write " + folder + " " + std::to_string(seed);
  return std::system(command.c_str()) == 0;
}

// The values Python reads from the file; *ok false when it refuses it.
inline std::vector<uint64_t> states_python_read(const std::string &path, bool *ok) {
  std::vector<uint64_t> v;
  *ok = false;
  FILE *p = popen(("python3 " + states_script() + " read " + path).c_str(), "r");
  if (p == nullptr) return v;
  unsigned long long n = 0, x = 0;
  if (fscanf(p, "%llu", &n) == 1)
    while (fscanf(p, "%llu", &x) == 1) v.push_back(x);
  *ok = pclose(p) == 0 && v.size() == n;
  return v;
}

// The error's code (0 for none); the error is freed.
inline int32_t states_code(error_stack_t *e) {
  int32_t code = e == nullptr ? 0 : es_get_code(e);
  es_free(e);
  return code;
}

// The text of the assertion f raises, without the place ("" when none).
template <class F> std::string states_assertion(F f) {
  std::string text = files_assertion_text(f);
  return text.substr(0, text.find('\n'));
}
