// Shared pieces of the cycle tests: "small" settings, an index data array
// in a scratch folder, the Python reader (cycle_file.py) and a text view of
// an image in the reader's format.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/store/rs_disk_array.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"

struct cycle_settings {
  bp_settings_t *s;
  cycle_settings() : s(bp_settings_create()) { es_free(bp_settings_apply_predefined("small", s)); }
  ~cycle_settings() { bp_settings_destroy(s); }
  cycle_settings(const cycle_settings &) = delete;
  cycle_settings &operator=(const cycle_settings &) = delete;
};

// An owned image.
struct cycle_image {
  bp_cycle_t *c;
  cycle_image(const bp_settings_t *s, uint32_t number, uint32_t bits, uint64_t mask)
      : c(bp_cycle_create(s, number, bits, mask)) {}
  ~cycle_image() { bp_cycle_free(c); }
  cycle_image(const cycle_image &) = delete;
  cycle_image &operator=(const cycle_image &) = delete;
};

// The index data array name under folder, one file.
inline std::string cycle_array_name(const std::string &folder) { return folder + "/index_data"; }

inline std::string cycle_array_file(const std::string &folder) {
  rope_t *path = rs_disk_array_file_path(cycle_array_name(folder).c_str(), ".dat", 1, 0);
  std::string p = rope_str(path);
  rope_destroy(path);
  return p;
}

// Opens the index data array (one file, one cycle per block).
inline disk_array_t *cycle_array_open(const std::string &folder, const bp_settings_t *s,
                                      bp_statistics_t *stats = nullptr) {
  rs_thread_package_init();
  disk_array_t *da = nullptr;
  bool created = false;
  error_stack_t *e = bp_disk_array_open(stats, nullptr, cycle_array_name(folder).c_str(), ".dat", 1, 1,
                                        static_cast<uint32_t>(bp_cycle_size(s)), 0, false, &da, &created);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  return da;
}

inline void cycle_array_close(disk_array_t *da) { es_free(bp_disk_array_close(nullptr, nullptr, da)); }

// The image in cycle_file.py's output format.
inline std::string cycle_view(const bp_cycle_t *c) {
  std::string out = "h " + std::to_string(bp_cycle_get_number(c)) + " " + std::to_string(bp_cycle_get_mask_bits(c)) +
                    " " + std::to_string(bp_cycle_get_mask(c)) + "\n";
  for (uint32_t i = 0; i < bp_cycle_get_bucket_count(c); i++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    uint32_t n = bp_cycle_bucket_entry_count(b);
    for (uint32_t k = 0; k < n; k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      out += "e " + std::to_string(i) + " " + std::to_string(k) + " " + std::to_string(e.prefix) + " " +
             std::to_string(e.cluster) + "\n";
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(b);
    for (uint32_t at = 8 + 12 * n; at < 512; at++) {
      if (bytes[at] != 0) {
        out += "z " + std::to_string(i) + "\n";
        break;
      }
    }
  }
  return out;
}

inline std::string cycle_script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/index/cycle_file.py"; }

// What the Python script prints ("" and *ok false when it fails).
inline std::string cycle_python_script(const std::string &script, const std::string &args, bool *ok) {
  std::string out;
  *ok = false;
  FILE *p = popen(("python3 " + script + " " + args).c_str(), "r");
  if (p == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  *ok = pclose(p) == 0;
  return out;
}

inline std::string cycle_python(const std::string &args, bool *ok) { return cycle_python_script(cycle_script(), args, ok); }

// The plan for the n-th write or sync of a crash table, its errno
// alternating between EIO and ENOSPC.
inline fault_plan cycle_fault_plan(fault_mode mode, fault_target target, uint64_t n) {
  fault_plan p;
  p.mode = mode;
  p.target = target;
  p.n = n;
  p.error = n % 2 ? EIO : ENOSPC;
  return p;
}
