// The states file against an independent Python reader and writer
// (states_file.py): what the table saves, Python reads field by field; what
// Python writes (good, bad digest, a good digest over a wrong length,
// truncated, 38 and 40 states), the table loads; the load's fall-back over
// every pair of primary and copy; and random and mutated bytes through the
// decoder and the load, which never read past them.
#include "vuridodid/lib/engine/state/bp_states.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/states_file_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/engine/state/states_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/state/bp_states_file_internal.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

TEST(BpStatesFile, PythonReadsEveryFieldTheTableSaved) {
  states_dir dir;
  states_table t;
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), true), nullptr);
  bool ok = false;
  EXPECT_EQ(states_python_read(dir.primary(), &ok), states_defaults());
  EXPECT_TRUE(ok);
  std::vector<uint64_t> want = states_defaults();
  for (uint32_t i = 0; i < BP_STATES_COUNT; i++) {
    want[i] = 0x8000000000000000u | (uint64_t{i} << 40) | (0xA5A5u + i);
    bp_states_set(t.get(), i, want[i]);
  }
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(bp_read_bytes(dir.primary()).size(), 332u);
  EXPECT_EQ(states_python_read(dir.primary(), &ok), want);
  EXPECT_TRUE(ok);
}

TEST(BpStatesFile, LoadsWhatPythonWrote) {
  states_dir dir;
  ASSERT_TRUE(states_python_write(dir.file(""), 1));
  std::filesystem::copy_file(dir.file("good.dat"), dir.primary());
  states_table t;
  ASSERT_EQ(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(t.values(), states_python_values(1));
  EXPECT_EQ(t.get()->dirty, 0);
}

// 38 states: the 39th keeps what it held and the next save writes it, so
// the disk grows by 8 bytes (not with check-only).
TEST(BpStatesFile, AShorterFileKeepsTheMissingStates) {
  states_dir dir;
  ASSERT_TRUE(states_python_write(dir.file(""), 2));
  std::filesystem::copy_file(dir.file("n38.dat"), dir.primary());
  for (bool check_only : {false, true}) {
    states_table t;
    bp_states_set(t.get(), 38, 1234);
    t.get()->dirty = 0;
    bp_statistics_t *stats = nullptr;
    bp_statistics_create(&stats);
    ASSERT_EQ(bp_states_load(t.get(), nullptr, stats, dir.primary().c_str(), check_only), nullptr);
    std::vector<uint64_t> want = states_python_values(2, 38);
    want.push_back(1234);
    EXPECT_EQ(t.values(), want) << check_only;
    EXPECT_EQ(t.get()->dirty, check_only ? 0 : 1);
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), check_only ? 0 : 8);
    bp_statistics_destroy(stats);
  }
}

// 40 states: all are kept, the invalid ones logged, and saved back.
TEST(BpStatesFile, ALongerFileSurvivesALoadAndASave) {
  states_dir dir;
  ASSERT_TRUE(states_python_write(dir.file(""), 3));
  std::filesystem::copy_file(dir.file("n40.dat"), dir.primary());
  states_table t;
  bp_captured_log log;
  ASSERT_EQ(bp_states_load(t.get(), log.log(), nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(t.get()->count, 40u);
  EXPECT_EQ(t.values(), states_python_values(3, 40));
  EXPECT_TRUE(log.has("State field 39 is invalid."));
  EXPECT_TRUE(log.has("State \"BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value"));
  EXPECT_EQ(bp_states_serialised_size(t.get()), 340u);
  bp_states_set(t.get(), 0, 5);
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  bool ok = false;
  std::vector<uint64_t> want = states_python_values(3, 40);
  want[0] = 5;
  EXPECT_EQ(states_python_read(dir.primary(), &ok), want);
  EXPECT_TRUE(ok);
  // The save wrote its copy too.
  EXPECT_EQ(states_python_read(dir.copy(), &ok), want);
  EXPECT_TRUE(ok);
  // With both gone, a load that fails puts back a fresh table of 39.
  std::filesystem::remove(dir.primary());
  std::filesystem::remove(dir.copy());
  EXPECT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false)), 10007);
  EXPECT_EQ(t.values(), states_defaults());
}

enum file_kind { GOOD, BAD_MD5, WRONG_LENGTH, TRUNCATED, EMPTY, SIXTEEN, MISSING };

const char *kind_name(file_kind k) {
  static const char *const names[] = {"good", "bad MD5", "wrong length", "truncated", "empty", "16 bytes", "missing"};
  return names[k];
}

// Puts a file of the kind at path from the Python-written files in folder.
void place(const states_dir &dir, const std::string &folder, file_kind k, const std::string &path) {
  std::filesystem::remove(path);
  static const char *const files[] = {"good.dat", "bad_md5.dat", "wrong_length.dat", "truncated.dat"};
  if (k <= TRUNCATED) {
    std::filesystem::copy_file(dir.file(folder + "/" + files[k]), path);
  } else if (k == EMPTY || k == SIXTEEN) {
    std::vector<uint8_t> good = bp_read_bytes(dir.file(folder + "/good.dat"));
    good.resize(k == EMPTY ? 0 : 16);
    bp_write_bytes(path, good);
  }
}

// Primary of every kind against a good, damaged or missing copy: a good
// primary is used as it is; otherwise a good copy is used and restored over
// the primary (a good digest over a wrong length included); otherwise the
// defaults and 10007. Check-only never looks at the copy.
TEST(BpStatesFile, LoadFallsBackToAGoodCopy) {
  states_dir dir;
  std::filesystem::create_directories(dir.file("p"));
  std::filesystem::create_directories(dir.file("b"));
  ASSERT_TRUE(states_python_write(dir.file("p"), 10));
  ASSERT_TRUE(states_python_write(dir.file("b"), 20));
  const std::vector<uint8_t> backup_good = bp_read_bytes(dir.file("b/good.dat"));
  for (bool check_only : {false, true}) {
    for (file_kind p : {GOOD, BAD_MD5, WRONG_LENGTH, TRUNCATED, EMPTY, SIXTEEN, MISSING}) {
      for (file_kind b : {GOOD, BAD_MD5, WRONG_LENGTH, MISSING}) {
        std::string what = std::string("primary ") + kind_name(p) + ", copy " + kind_name(b) +
                           (check_only ? ", check only" : "");
        place(dir, "p", p, dir.primary());
        place(dir, "b", b, dir.copy());
        std::vector<uint8_t> primary_before = bp_read_bytes(dir.primary());
        states_table t;
        bp_states_set(t.get(), 3, 99);
        bp_captured_log log;
        int32_t code = states_code(bp_states_load(t.get(), log.log(), nullptr, dir.primary().c_str(), check_only));
        bool copy_used = !check_only && p != GOOD && b == GOOD;
        if (p == GOOD) {
          EXPECT_EQ(code, 0) << what;
          EXPECT_EQ(t.values(), states_python_values(10)) << what;
        } else if (copy_used) {
          EXPECT_EQ(code, 0) << what;
          EXPECT_EQ(t.values(), states_python_values(20)) << what;
          EXPECT_EQ(bp_read_bytes(dir.primary()), backup_good) << what << ": primary restored";
        } else {
          // Without a fall-back the length fault keeps its own code.
          EXPECT_EQ(code, check_only && p == WRONG_LENGTH ? 10001 : 10007) << what;
          EXPECT_EQ(t.values(), states_defaults()) << what;
          EXPECT_EQ(bp_read_bytes(dir.primary()), primary_before) << what;
        }
        if (p == GOOD || check_only) {
          EXPECT_EQ(bp_read_bytes(dir.primary()), primary_before) << what;
        }
        const std::string trying = check_only ? "" : " Trying to read backup file...";
        std::vector<std::string> lines;
        if (p == MISSING) lines.push_back("The states file " + dir.primary() + " is missing." + trying);
        if (p == BAD_MD5 || p == TRUNCATED || p == EMPTY || p == SIXTEEN)
          lines.push_back("States file " + dir.primary() + " checksum mismatch." + trying);
        if (p == WRONG_LENGTH && !check_only) {
          lines.push_back("States file length is 332. Expected 324.");
          lines.push_back("The states file \"" + dir.primary() + "\" is invalid.");
        }
        if (!check_only && p != GOOD && b == MISSING) lines.push_back("The states file " + dir.copy() + " is missing.");
        if (!check_only && p != GOOD && b == BAD_MD5) lines.push_back("States file " + dir.copy() + " checksum mismatch.");
        for (const std::string &line : lines) EXPECT_TRUE(log.has(line)) << what << ": " << line;
        if (check_only || p == GOOD) {
          EXPECT_FALSE(log.has(dir.copy())) << what << ": copy consulted";
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A path without "admin/states.dat" has no copy: a length fault keeps
// 10001, any other fault is 10007.
TEST(BpStatesFile, APathWithoutACopyFailsWithTheFilesOwnCode) {
  states_dir dir;
  ASSERT_TRUE(states_python_write(dir.file(""), 4));
  states_table t;
  EXPECT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.file("wrong_length.dat").c_str(), false)), 10001);
  EXPECT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.file("bad_md5.dat").c_str(), false)), 10007);
  EXPECT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.file("good.dat").c_str(), false)), 0);
  EXPECT_EQ(t.values(), states_python_values(4));
}

// Random bytes, and mutations of good images (flips, cuts, growth, counts
// with their digest made good again), through the decoder.
TEST(BpStatesFile, RandomAndMutatedBytesThroughTheDecoder) {
  std::mt19937_64 random(56);
  std::vector<uint64_t> values = states_python_values(5, 45);
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> bytes;
    uint32_t count = static_cast<uint32_t>(random() % 46);
    if (round % 4 == 0) {
      bytes.resize(random() % 400);
      for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    } else {
      bytes.resize(bp_states_file_size(count));
      bp_states_file_encode(values.data(), count, bytes.data());
      switch (round % 4) {
        case 1:
          bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1 + random() % 255);
          break;
        case 2:
          bytes.resize(random() % bytes.size());
          break;
        case 3: {
          // A lying count under a good digest, the length left as it was.
          uint32_t lie = static_cast<uint32_t>(random());
          for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(lie >> (8 * i));
          sf_md5_buffer(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
          break;
        }
      }
    }
    fuzz_states_file(bytes.data(), bytes.size());
  }
}

// Mutated files through the load (no copy): a good file gives its values,
// any other the defaults and an error; never more.
TEST(BpStatesFile, MutatedFilesThroughTheLoad) {
  states_dir dir;
  std::mt19937_64 random(1056);
  std::vector<uint64_t> values = states_python_values(6, 41);
  std::string path = dir.file("states.dat");
  for (int round = 0; round < 300; round++) {
    uint32_t count = 30 + static_cast<uint32_t>(random() % 12);
    std::vector<uint8_t> bytes(bp_states_file_size(count));
    bp_states_file_encode(values.data(), count, bytes.data());
    bool intact = round % 3 == 0;
    if (!intact) {
      if (random() % 2) bytes[random() % bytes.size()] ^= 0x10;
      else bytes.resize(random() % bytes.size());
    }
    bp_write_bytes(path, bytes);
    states_table t;
    int32_t code = states_code(bp_states_load(t.get(), nullptr, nullptr, path.c_str(), false));
    if (intact) {
      ASSERT_EQ(code, 0) << round;
      std::vector<uint64_t> want(values.begin(), values.begin() + count);
      for (uint32_t i = count; i < BP_STATES_COUNT; i++) want.push_back(STATES[i].default_value);
      EXPECT_EQ(t.values(), want) << round;
    } else {
      EXPECT_NE(code, 0) << round;
      EXPECT_EQ(t.values(), states_defaults()) << round;
    }
  }
}

}  // namespace

// A bounded load takes a value past its bound for damage under a good
// digest: the copy serves and restores the primary; with both past it the
// load fails with 10007 and the defaults, as with two bad digests.
TEST(BpStatesFile, AValuePastItsBoundIsDamage) {
  const bp_states_bound_t bound[] = {{BP_STATES_BLOB_TREE_SUB_TREE_COUNT, UINT32_MAX}};
  for (bool copy_good : {true, false}) {
    states_dir dir;
    std::vector<uint8_t> good, past;
    for (uint64_t value : {uint64_t{3}, (uint64_t{1} << 56) + 1}) {
      states_table t;
      bp_states_set(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT, value);
      ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.file("one.dat").c_str(), true), nullptr);
      (value == 3 ? good : past) = bp_read_bytes(dir.file("one.dat"));
    }
    bp_write_bytes(dir.primary(), past);
    bp_write_bytes(dir.copy(), copy_good ? good : past);
    states_table t;
    bp_captured_log log;
    const int32_t code = states_code(
        bp_states_load_bounded(t.get(), log.log(), nullptr, dir.primary().c_str(), false, bound, 1));
    EXPECT_TRUE(log.has("State 31 (BP_STATES_BLOB_TREE_SUB_TREE_COUNT) holds 72057594037927937, past its most of "
                        "4294967295."))
        << log.text();
    if (copy_good) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(bp_states_get(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 3u);
      EXPECT_EQ(bp_read_bytes(dir.primary()), good);
    } else {
      EXPECT_EQ(code, 10007);
      EXPECT_EQ(t.values(), states_defaults());
    }
    // Unbounded, the same file loads as it is.
    bp_write_bytes(dir.primary(), past);
    EXPECT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false)), 0);
    EXPECT_EQ(bp_states_get(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT), (uint64_t{1} << 56) + 1);
  }
}
