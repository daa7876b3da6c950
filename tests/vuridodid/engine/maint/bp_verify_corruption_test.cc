// The corruption matrix: every file kind of a small engine store, damaged
// by a byte flip, a truncation or a removal, then opened (foreground
// recovery) and verified at depth 127. Each case has its expected outcome:
// the open refuses with its code, or the verify runs and either repairs
// (every BLOB clean and found) or reports the damage (BLOBs flagged
// possibly corrupt, or the run's error code). Nothing may crash or assert
// (an assertion stops the binary). A second verify after the first must
// find no new damage and fail no differently. Damage healed by the same
// data stored again is forgotten by the next verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vuridodid/engine/maint/verify_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
namespace fs = std::filesystem;

enum fault { kFlip, kTruncate, kRemove };
const char *const kFaultNames[] = {"flip", "truncate", "remove"};

struct outcome {
  int open_code;     // 0: opened
  int verify_code;   // of the first verify at 127
  bool damage;       // BLOBs left flagged possibly corrupt
  bool all_found;    // every stored BLOB is still queried with its length
  bool operator==(const outcome &o) const {
    return open_code == o.open_code && verify_code == o.verify_code && damage == o.damage && all_found == o.all_found;
  }
};

std::string show(const outcome &o) {
  return "{open " + std::to_string(o.open_code) + ", verify " + std::to_string(o.verify_code) + ", damage " +
         (o.damage ? "yes" : "no") + ", all found " + (o.all_found ? "yes" : "no") + "}";
}

const outcome kClean{0, 0, false, true};

struct matrix_case {
  const char *kind;
  const char *path;  // under the store root
  outcome expected[3];  // by fault
};

// What each damage must lead to. Repaired (every BLOB found and clean):
// what the open or the verify rebuilds or does not need: the states file
// read from its copy in "backup/admin/" (and put back from it), a journal
// file rewritten from memory, the header log and its index (the
// headers are in the bodies too), the cluster table's bitmaps and counts,
// the index (its tree, data and disk cache are checked and rebuilt), the
// BLOB index and its journal (rebuilt from the full headers in the heap).
// Reported: blocklets lost with a body (no other copy: their BLOBs stay
// found but flagged possibly corrupt); BLOBs lost with the heap's records
// (the sub-tree repair counts and logs them, and the verify counts them as
// damaged).
const outcome kFlagged{0, 0, true, true};
const outcome kLost{0, 0, true, false};

const matrix_case kCases[] = {
    {"states", "admin/states.dat", {kClean, kClean, kClean}},
    {"states copy", "backup/admin/states.dat", {kClean, kClean, kClean}},
    {"journal", "journal/0000.dat", {kClean, kClean, kClean}},
    {"header log", "clusters/cluster_headers/0000.dat", {kClean, kClean, kClean}},
    {"header index", "clusters/cluster_header_index.dat", {kClean, kClean, kClean}},
    {"body", "clusters/cluster_bodies/03_0000/02_0000/01_0000/0003.dat", {kFlagged, kFlagged, kFlagged}},
    {"cluster table", "clusters/cluster_table/reuse.dat", {kClean, kClean, kClean}},
    {"cluster table counts", "clusters/cluster_table/corrupt_counts.dat", {kClean, kClean, kClean}},
    {"index data", "index/index_data/0000.dat", {kClean, kClean, kClean}},
    {"index tree", "index/index_tree.dat", {kClean, kClean, kClean}},
    {"index disk cache", "index/index_cache.dat", {kClean, kClean, kClean}},
    {"BLOB heap", "blobs/00000000/blob_data.dat", {kClean, kLost, kLost}},
    {"BLOB index", "blobs/00000000/blob_index.dat", {kClean, kClean, kClean}},
    {"BLOB index journal", "blobs/00000000/blob_index_journal.dat", {kClean, kClean, kClean}},
};

void damage(const std::string &path, fault f) {
  ASSERT_TRUE(fs::exists(path)) << path;
  if (f == kRemove) {
    fs::remove(path);
    return;
  }
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  if (f == kFlip) {
    bytes[bytes.size() / 2] ^= 0x5A;
  } else {
    bytes.resize(bytes.size() / 2);
  }
  bp_write_bytes(path, bytes);
}

class VerifyCorruption : public ::testing::Test {
 protected:
  static bp_scratch_dir *dir;
  static std::string pristine;
  static std::map<std::vector<uint8_t>, std::vector<std::string>> model;

  static void SetUpTestSuite() {
    dir = new bp_scratch_dir;
    pristine = dir->path() + "/pristine/";
    bp_settings_t *s = bp_settings_create();
    ASSERT_EQ(verify_code_text(bp_settings_apply_predefined("small", s)), "");
    // Hybrid, with write caches that hold every addition until the close
    // saves them in the disk cache file.
    bp_settings_set(s, BP_SETTING_INDEX_CACHE_MODE, 1);
    bp_settings_set(s, BP_SETTING_INDEX_DISK_CACHE, 1);
    bp_settings_set(s, BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 1 << 19);
    ASSERT_EQ(verify_code_text(bp_engine_create(pristine.c_str(), s, nullptr)), "");
    bp_settings_destroy(s);
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    ASSERT_EQ(verify_code_text(ops->open(nullptr, pristine.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
    model = verify_fill_store(store, 4, 24, 7);
    ASSERT_EQ(verify_code_text(ops->close(nullptr, store, true)), "");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Copies the pristine store, damages one file, opens, verifies twice.
  outcome run(const matrix_case &c, fault f, std::string *note) {
    const std::string root = dir->path() + "/case/";
    fs::remove_all(root);
    fs::copy(pristine, root, fs::copy_options::recursive);
    damage(root + c.path, f);
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    outcome o{};
    error_stack_t *opened = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
    if (opened != nullptr) *note = verify_code_text(es_copy(opened));
    o.open_code = verify_code_of(opened);
    if (o.open_code != 0) return o;
    bp_local_verify_report_t first{};
    error_stack_t *e = ops->admin->verify(store, 127, &first);
    if (e != nullptr) *note = verify_code_text(es_copy(e));
    o.verify_code = verify_code_of(e);
    o.damage = first.damaged != 0;
    o.all_found = true;
    for (const auto &blob : model) {
      uint32_t references = 0;
      uint64_t length = 0;
      uint32_t values[4];
      uint64_t expected = 0;
      for (const std::string &piece : blob.second) expected += piece.size();
      error_stack_t *q = ops->query_blob(store, blob.first.data(), static_cast<uint32_t>(blob.first.size()),
                                         &references, &length, values);
      if (q != nullptr || length != expected || references != 2) o.all_found = false;
      es_free(q);
    }
    bp_local_verify_report_t second{};
    const int again = verify_code_of(ops->admin->verify(store, 127, &second));
    EXPECT_EQ(again, o.verify_code) << c.kind << " " << kFaultNames[f] << ": the second verify";
    EXPECT_LE(second.damaged, first.damaged) << c.kind << " " << kFaultNames[f];
    EXPECT_EQ(verify_code_text(ops->close(nullptr, store, true)), "") << c.kind << " " << kFaultNames[f];
    return o;
  }
};

bp_scratch_dir *VerifyCorruption::dir = nullptr;
std::string VerifyCorruption::pristine;
std::map<std::vector<uint8_t>, std::vector<std::string>> VerifyCorruption::model;

TEST_F(VerifyCorruption, EveryFileKindByteFlipTruncationAndRemoval) {
  for (const matrix_case &c : kCases) {
    for (fault f : {kFlip, kTruncate, kRemove}) {
      std::string note;
      const outcome got = run(c, f, &note);
      EXPECT_EQ(show(got), show(c.expected[f])) << c.kind << " (" << c.path << "), " << kFaultNames[f] << ": " << note;
    }
  }
}

// The bytes of a stored BLOB, read back through the seam; "" when it does
// not read.
std::string read_back(void *store, const std::vector<uint8_t> &tag) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *session = nullptr, *stream = nullptr;
  uint64_t length = 0;
  std::string out;
  if (verify_code_of(ops->session_start(store, &session)) != 0) return out;
  if (verify_code_of(ops->streams->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &stream,
                                                 &length)) == 0) {
    out.resize(length);
    uint64_t count = 0;
    if (verify_code_of(ops->streams->retrieve_read_at(stream, 0, &out[0], length, &count)) != 0 || count != length)
      out.clear();
    ops->streams->retrieve_destroy(stream);
  }
  es_free(ops->session_finish(store, session));
  return out;
}

// A body damaged while the store was closed, found by the verify, then
// the same data stored again (under other tags): the damaged blocklets are
// refilled from it, every old BLOB reads back its bytes, and the next
// verify, also after a reopen, reports no damage. A reconstructed body can
// be full of the damaged element itself, found again under the hash of its
// bad bytes; that unreferenced copy must not keep the refill out.
TEST_F(VerifyCorruption, DamageHealedByTheSameDataAgainIsForgotten) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  int cases = 0;
  for (const fs::directory_entry &f : fs::recursive_directory_iterator(pristine + "clusters/cluster_bodies/")) {
    if (!f.is_regular_file()) continue;
    const std::string body = f.path().string().substr(pristine.size());
    for (fault kind : {kFlip, kTruncate, kRemove}) {
      SCOPED_TRACE(body + " " + kFaultNames[kind]);
      const std::string root = dir->path() + "/case/";
      fs::remove_all(root);
      fs::copy(pristine, root, fs::copy_options::recursive);
      damage(root + body, kind);
      void *store = nullptr;
      ASSERT_EQ(verify_code_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
      bp_local_verify_report_t found{};
      EXPECT_EQ(verify_code_text(ops->admin->verify(store, 127, &found)), "");
      if (found.damaged == 0) {
        EXPECT_EQ(verify_code_text(ops->close(nullptr, store, true)), "");
        continue;
      }
      cases++;
      for (const auto &blob : model) {
        std::vector<uint8_t> tag = blob.first;
        tag[1] = 0x77;
        store_pieces(store, tag, blob.second, true);
      }
      bp_local_verify_report_t healed{};
      EXPECT_EQ(verify_code_text(ops->admin->verify(store, 127, &healed)), "");
      EXPECT_EQ(healed.damaged, 0u);
      EXPECT_EQ(verify_code_text(ops->close(nullptr, store, true)), "");
      ASSERT_EQ(verify_code_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
      bp_local_verify_report_t reopened{};
      EXPECT_EQ(verify_code_text(ops->admin->verify(store, 127, &reopened)), "");
      EXPECT_EQ(reopened.damaged, 0u);
      for (const auto &blob : model) {
        std::string want;
        for (const std::string &piece : blob.second) want += piece;
        EXPECT_TRUE(read_back(store, blob.first) == want) << "BLOB " << int(blob.first[0]) << " reads other bytes";
      }
      EXPECT_EQ(verify_code_text(ops->close(nullptr, store, true)), "");
    }
  }
  EXPECT_GT(cases, 6);
}

}  // namespace
