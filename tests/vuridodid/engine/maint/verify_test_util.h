// A small engine store for the verify tests: BLOBs of parsed blocklets
// (some shared between BLOBs) stored through the seam, closed with save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/engine/open/engine_test_util.h"

inline std::string verify_code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

inline int verify_code_of(error_stack_t *e) {
  const int c = e == nullptr ? 0 : es_get_code(e);
  es_free(e);
  return c;
}

// blobs BLOBs of pieces pieces each, 3000 to 9000 bytes; every third piece
// is shared by all BLOBs. tag: 16 bytes from the BLOB's number.
inline std::map<std::vector<uint8_t>, std::vector<std::string>> verify_fill_store(void *store, int blobs, int pieces,
                                                                                  uint32_t seed) {
  std::map<std::vector<uint8_t>, std::vector<std::string>> model;
  uint32_t x = seed;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  std::vector<std::string> shared;
  for (int p = 0; p < pieces; p += 3) {
    std::string s(3000 + next() % 6000, '\0');
    for (char &c : s) c = static_cast<char>(next());
    shared.push_back(s);
  }
  for (int b = 0; b < blobs; ++b) {
    std::vector<std::string> list;
    for (int p = 0; p < pieces; ++p) {
      if (p % 3 == 0) {
        list.push_back(shared[p / 3]);
        continue;
      }
      std::string s(3000 + next() % 6000, '\0');
      for (char &c : s) c = static_cast<char>(next());
      list.push_back(s);
    }
    std::vector<uint8_t> tag(16, 0);
    tag[0] = static_cast<uint8_t>(b + 1);
    tag[15] = 0x5A;
    store_pieces(store, tag, list, true);
    model[tag] = list;
  }
  return model;
}

// Creates the store under root on the "small" settings.
inline void verify_create_store(const std::string &root) {
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(verify_code_text(bp_settings_apply_predefined("small", s)), "");
  ASSERT_EQ(verify_code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
  bp_settings_destroy(s);
}
