// Sub-tree repair against a table of damage (index or heap deleted,
// flipped, truncated; one BLOB's full header or chunk flipped; the heap's
// header torn): once the damage is noticed and repaired, every BLOB either
// reads back whole or is counted and logged by tag as lost, and a repair
// that lost one never logs plain success. Also the repair's own rules: the
// verified flags after each kind of repair, untrusted reference counts, a
// header whose chunks are gone, a code that is not repairable.
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/engine/blob/blob_subtree_test_util.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

using namespace blob_subtree_test;

// Runs at namespace scope, before any fixture of this file is built, so the tests can use the
// library without starting it themselves.
const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;
// BLOBs are numbered from 1 and BLOB n has tags[n - 1]. The damage table names tags[8], so this
// must stay at 9 or more.
const int kBlobs = 12;

std::string index_path(const std::string &dir) { return rs_strand_system_path(dir.c_str(), "blob", "_index", false); }
std::string data_path(const std::string &dir) { return rs_strand_system_path(dir.c_str(), "blob", "_data", true); }

// BLOB n: seed n, two chunks, a header that counts their blocklets.
bp_blob_header_t *header_of(const bp_settings_t *settings, const tag_t &tag, uint64_t n) {
  bp_blob_header_t *h = make_header(settings, tag.data(), n);
  // Chunk i starts its offsets at i * 100 blocklets, so the two chunks do not overlap while a
  // chunk holds at most 100. Both chunks are counted here, whether or not the caller goes on to
  // write both.
  for (uint64_t i = 0; i < 2; i++)
    for (uint64_t k = 0; k < chunk_count(n, i); k++) bp_blob_header_note_blocklet(h, (i * 100 + k) * 4096, 0, 4096, 4096);
  // The reference count varies by BLOB, from 1 (n = 5) to 5 (n = 4), and reads_whole works out the
  // same n % 5 + 1. A repair that brings back a header with another count is therefore seen.
  bp_blob_header_set_reference_counts(h, static_cast<uint32_t>(n % 5 + 1), 1);
  return h;
}

// Flips one byte of the first place where the bytes occur in the file.
bool flip_first(const std::string &path, const std::vector<uint8_t> &needle) {
  std::vector<uint8_t> b = bp_read_bytes(path);
  auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  // Without a match the file is left as it was and false is returned, so a damage that would
  // change nothing fails its ASSERT_TRUE.
  if (at == b.end()) return false;
  *(at + static_cast<long>(needle.size() / 2)) ^= 0x40;
  bp_write_bytes(path, b);
  return true;
}

// Keeps the leading part of the file, rounded down to whole bytes: 0.3 of 1001 bytes leaves 300.
void truncate_to(const std::string &path, double part) {
  std::vector<uint8_t> b = bp_read_bytes(path);
  b.resize(static_cast<size_t>(static_cast<double>(b.size()) * part));
  bp_write_bytes(path, b);
}

// Each test calls fill() for a fresh set of files, harms them on disk, then opens them through a
// sub_tree of its own. The members are public because the damage lambdas reach dir, tags and width
// through a plain SubTreeRepair reference, which protected members would not allow.
class SubTreeRepair : public ::testing::Test {
 public:
  bp_scratch_dir scratch;
  bp_captured_log captured;
  ground g;
  // Built from scratch, so it must be declared after it. The 5 in the name goes with the number
  // given to each sub_tree and with the 0x00000005 in the expected log lines.
  std::string dir = scratch.path() + "/blob/00000005/";
  uint64_t width = 0;
  std::vector<tag_t> tags;

  void SetUp() override {
    // This header exists only to ask for the hash width that the settings give; the lists made
    // later must be created with the same width.
    bp_blob_header_t *h = bp_blob_header_create(g.settings);
    width = bp_blob_header_list_hash_width(h, g.settings);
    bp_blob_header_destroy(h);
    // With this state at 1 the rebuild can take the reference counts from the heap, which
    // reads_whole relies on. The untrusted-counts test sets it back to 0.
    bp_states_set(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 1);
  }

  // Leaves kBlobs BLOBs of two chunks each on disk. The sub_tree is local, so it is gone before
  // the caller touches the files.
  void fill() {
    // A test calls this once per table row, and the row before left harmed or repaired files
    // behind.
    std::filesystem::remove_all(dir);
    tags.clear();
    sub_tree s(g, dir, 5, captured.log());
    ASSERT_EQ(text_of(s.create_files()), "");
    ASSERT_EQ(text_of(s.open()), "");
    for (int n = 1; n <= kBlobs; n++) {
      tag_t tag(16);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_next_sequence_tag(s.t, tag.data())), "");
      tags.push_back(tag);
      bp_blob_header_t *h = header_of(g.settings, tag, n);
      bp_blob_blocklet_list_t *l = make_chunk(width, n, 0);
      bp_blob_store_t *r = nullptr;
      ASSERT_EQ(text_of(bp_blob_bplus_tree_store(s.t, h, l, captured.log(), &r)), "");
      bp_blob_blocklet_list_destroy(l);
      bp_blob_header_destroy(h);
      l = make_chunk(width, n, 1);
      // The second chunk must start at the blocklet number right after the first; any other
      // position is refused with 10007.
      ASSERT_EQ(text_of(bp_blob_store_write_blocklets(r, chunk_count(n, 0), l, captured.log())), "");
      bp_blob_blocklet_list_destroy(l);
      bp_blob_store_close(r);
    }
    // The damage that follows is done to the files themselves, so they must hold all the BLOBs by
    // now.
    ASSERT_EQ(text_of(bp_blob_bplus_tree_flush(s.t, captured.log())), "");
  }

  // Has three outcomes: a record the caller must close; null with an error in *es; or null with
  // *es null, which means that the index has no such tag.
  bp_blob_store_t *open_tag(bp_blob_bplus_tree_t *t, const tag_t &tag, error_stack_t **es) {
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    *es = bp_blob_bplus_tree_iterator_create(t, BP_BLOB_ITERATE_KEY, false, tag.data(), captured.log(), &it);
    if (*es != nullptr) return nullptr;
    bp_blob_store_t *r = nullptr;
    if (!bp_blob_bplus_tree_iterator_at_end(it)) *es = bp_blob_bplus_tree_iterator_open(it, captured.log(), &r);
    // The record is used after its iterator is gone, so the caller has only the record to close.
    bp_blob_bplus_tree_iterator_destroy(it);
    return r;
  }

  // Whether BLOB n is there and reads back whole; an error is returned.
  bool reads_whole(bp_blob_bplus_tree_t *t, uint64_t n, error_stack_t **es) {
    bp_blob_store_t *r = open_tag(t, tags[n - 1], es);
    if (r == nullptr) return false;
    bp_blob_header_t *h = bp_blob_store_get_header(r);
    // The header is compared first. If either count is off, same is false and the loop below reads
    // no chunk at all.
    bool same = bp_blob_header_get_blob_references(h) == n % 5 + 1 &&
                bp_blob_header_get_blocklet_count(h) == chunk_count(n, 0) + chunk_count(n, 1);
    bp_blob_header_destroy(h);
    bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(width, false);
    uint64_t at = 0, first = 0;
    // Two reads must give the two chunks and a third, at the blocklet number after the last, must
    // give an empty list. The third catches a BLOB that came back with too much.
    for (uint64_t i = 0; same && i < 3; i++) {
      *es = bp_blob_store_read_blocklets(r, at, got, captured.log(), &first);
      // The error stays in *es for the caller; leaving by break still releases the list and the
      // record.
      if (*es != nullptr) {
        same = false;
        break;
      }
      if (i == 2) {
        same = bp_blob_blocklet_list_count(got) == 0;
        break;
      }
      bp_blob_blocklet_list_t *want = make_chunk_as_read(width, n, i);
      same = bp_blob_blocklet_list_equal(got, want);
      bp_blob_blocklet_list_destroy(want);
      at += chunk_count(n, i);
    }
    bp_blob_blocklet_list_destroy(got);
    bp_blob_store_close(r);
    return same;
  }
};

TEST_F(SubTreeRepair, EveryBlobIsBackOrCountedAndLogged) {
  struct damage {
    const char *name;
    std::function<void(const SubTreeRepair &)> harm;
    int lost;  // exactly, or -1: some (where the damage falls)
  };
  // Gives a byte string to search the heap for: the chunk as it is serialised, without its 4-byte
  // count, cut to the first width bytes, which belong to its first record.
  auto chunk_bytes = [](const SubTreeRepair &f, uint64_t n, uint64_t i) {
    bp_blob_blocklet_list_t *l = make_chunk(f.width, n, i);
    std::vector<uint8_t> b(bp_blob_blocklet_chunk_size(l));
    bp_blob_blocklet_chunk_write(l, b.data());
    bp_blob_blocklet_list_destroy(l);
    return std::vector<uint8_t>(b.begin() + 4, b.begin() + 4 + static_cast<long>(f.width));
  };
  std::vector<damage> cases = {
      {"index deleted",
       [](const SubTreeRepair &f) {
         // The index is a pair of files, this one and its .dat file, and both go. The heap still
         // has what is needed, so no BLOB may be lost.
         std::remove(index_path(f.dir).c_str());
         std::remove((index_path(f.dir) + ".dat").c_str());
       },
       0},
      {"index flipped",
       [](const SubTreeRepair &f) {
         for (const std::string &p : {index_path(f.dir), index_path(f.dir) + ".dat"}) {
           std::vector<uint8_t> b = bp_read_bytes(p);
           // The length stays the same, so only the content can give the damage away.
           if (!b.empty()) bp_write_bytes(p, std::vector<uint8_t>(b.size(), 0x5A));
         }
       },
       0},
      {"index truncated",
       [](const SubTreeRepair &f) {
         truncate_to(index_path(f.dir), 0.5);
         truncate_to(index_path(f.dir) + ".dat", 0.3);
       },
       0},
      {"heap deleted", [](const SubTreeRepair &f) { std::remove(data_path(f.dir).c_str()); }, kBlobs},
      {"heap header flipped",
       [](const SubTreeRepair &f) {
         std::vector<uint8_t> b = bp_read_bytes(data_path(f.dir));
         b[20] ^= 0x01;
         bp_write_bytes(data_path(f.dir), b);
       },
       0},
      {"one full header flipped", [](const SubTreeRepair &f) { ASSERT_TRUE(flip_first(data_path(f.dir), f.tags[2])); },
       1},
      {"one chunk flipped",
       [&](const SubTreeRepair &f) { ASSERT_TRUE(flip_first(data_path(f.dir), chunk_bytes(f, 5, 1))); }, 1},
      {"heap truncated inside its data",
       [](const SubTreeRepair &f) {
         std::vector<uint8_t> b = bp_read_bytes(data_path(f.dir));
         // Cuts the heap where the tag of BLOB 9 first occurs. How many BLOBs lie beyond that
         // point depends on the heap's layout, hence -1 for the expected loss.
         auto at = std::search(b.begin(), b.end(), f.tags[8].begin(), f.tags[8].end());
         ASSERT_NE(at, b.end());
         b.resize(static_cast<size_t>(at - b.begin()));
         bp_write_bytes(data_path(f.dir), b);
       },
       -1},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    fill();
    d.harm(*this);
    // A log of its own for each row, so that a message from an earlier row cannot satisfy the
    // checks below.
    bp_captured_log run;
    sub_tree s(g, dir, 5, run.log());
    // Noticed at open, by reading every BLOB, or by verification.
    error_stack_t *es = s.open();
    // Stops at the first error. The result is not used here, since only an error shows that the
    // damage was noticed; verification is the last resort.
    for (uint64_t n = 1; es == nullptr && n <= kBlobs; n++) reads_whole(s.t, n, &es);
    if (es == nullptr) es = bp_blob_bplus_tree_verify(s.t, false, run.log());
    ASSERT_EQ(code_of(es), 17) << "damage not noticed";
    ASSERT_NE(s.t->corruption_code, 0u);
    // More than kBlobs, so a repair that never sets the count fails the comparison below.
    uint64_t lost = 99;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, run.log(), &lost)), "") << run.text();
    EXPECT_TRUE(bp_blob_bplus_tree_in_service(s.t));
    s.close();
    // Reopened so that the checks see what the repair left on disk and not what it still held in
    // memory.
    ASSERT_EQ(text_of(s.open()), "");
    uint64_t back = 0;
    for (uint64_t n = 1; n <= kBlobs; n++) {
      error_stack_t *e = nullptr;
      bool whole = reads_whole(s.t, n, &e);
      // A lost BLOB must be absent from the index; one that is still listed but fails to read is a
      // failure here.
      EXPECT_EQ(text_of(e), "") << "BLOB " << n;
      bool logged = run.has("BLOB " + hex(tags[n - 1]) + " lost in the repair of BLOB sub-tree 0x00000005.");
      // Exactly one of the two must hold: a BLOB that is neither is a silent loss, and one that is
      // both was reported lost although it reads back.
      EXPECT_NE(whole, logged) << "BLOB " << n << " neither back nor logged as lost";
      back += whole ? 1 : 0;
    }
    // With one chunk flipped, for example, 11 BLOBs come back and the repair must report 1.
    EXPECT_EQ(lost, kBlobs - back);
    if (d.lost >= 0) EXPECT_EQ(lost, static_cast<uint64_t>(d.lost));
    else EXPECT_GT(lost, 0u);
    EXPECT_EQ(run.has("repair succeeded with " + std::to_string(lost) + " BLOBs lost."), lost != 0);
    EXPECT_EQ(run.has("BLOB sub-tree 0x00000005 repair succeeded."), lost == 0);
  }
}

// A recreated heap comes with a new index, so both flags are set at once. An index rebuilt from an
// existing heap sets only data_verified, and the next verify has to earn the other.
TEST_F(SubTreeRepair, VerifiedFlagsFollowWhatTheRepairRenewed) {
  struct row {
    const char *name;
    std::function<void(const std::string &)> harm;
    uint32_t code;
    uint8_t data_verified, fully_verified;
  };
  std::vector<row> rows = {
      {"heap missing: recreated, new index", [](const std::string &d) { std::remove(data_path(d).c_str()); },
       BP_BLOB_SUB_TREE_DATA_MISSING, 1, 1},
      {"index missing: rebuilt from the heap",
       [](const std::string &d) {
         std::remove(index_path(d).c_str());
         std::remove((index_path(d) + ".dat").c_str());
       },
       BP_BLOB_SUB_TREE_INDEX_MISSING, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fill();
    r.harm(dir);
    bp_captured_log run;
    sub_tree s(g, dir, 5, run.log());
    ASSERT_EQ(code_of(s.open()), 17);
    ASSERT_EQ(s.t->corruption_code, r.code);
    // The lost count is optional; null is passed when the caller does not want it.
    ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, run.log(), nullptr)), "");
    EXPECT_EQ(s.t->data_verified, r.data_verified);
    EXPECT_EQ(s.t->fully_verified, r.fully_verified);
    EXPECT_EQ(s.t->corruption_code, 0u);
    // A verify of an unchanged, fully renewed sub-tree reads nothing.
    ASSERT_EQ(text_of(bp_blob_bplus_tree_verify(s.t, false, run.log())), "");
    // Only the row that was fully verified after the repair may skip the work. The other row is
    // really verified, which sets its flag, so the second verify below is skipped for it too.
    EXPECT_EQ(run.has("BLOB sub-tree 0x00000005 data verify not needed, unchanged since created or rebuilt."),
              r.fully_verified == 1);
    EXPECT_EQ(s.t->fully_verified, 1);
    ASSERT_EQ(text_of(bp_blob_bplus_tree_verify(s.t, true, run.log())), "");
    EXPECT_TRUE(run.has("data verify not needed"));
  }
}

TEST_F(SubTreeRepair, UntrustedCountsGiveTenureAndMarkCountsInvalid) {
  fill();
  // The fill gives counts from 1 to 5, so a count of 77 can only come from the threshold.
  bp_settings_set(g.settings, BP_SETTING_BLOB_TENURE_THRESHOLD, 77);
  bp_states_set(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
  // Cleared first, so that the 1 checked below must have been set by the repair.
  bp_states_set(g.states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID, 0);
  std::remove(index_path(dir).c_str());
  std::remove((index_path(dir) + ".dat").c_str());
  sub_tree s(g, dir, 5, captured.log());
  ASSERT_EQ(code_of(s.open()), 17);
  ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, captured.log(), nullptr)), "");
  EXPECT_EQ(bp_states_get(g.states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID), 1u);
  EXPECT_TRUE(captured.has("BLOB reference counts not trusted during BLOB index rebuild. Giving all BLOBs tenure."));
  for (const tag_t &tag : tags) {
    error_stack_t *es = nullptr;
    bp_blob_store_t *r = open_tag(s.t, tag, &es);
    ASSERT_EQ(text_of(es), "");
    ASSERT_NE(r, nullptr);
    bp_blob_header_t *h = bp_blob_store_get_header(r);
    EXPECT_EQ(bp_blob_header_get_blob_references(h), 77u);
    bp_blob_header_destroy(h);
    bp_blob_store_close(r);
  }
}

// A stored header that counts blocklets but whose strand holds fewer (its
// chunks were never written, or a later one is gone) stays out of the
// rebuilt index and is counted and logged by tag, never indexed short.
TEST_F(SubTreeRepair, HeaderWithoutAllItsChunksIsLeftOutAndCounted) {
  struct row {
    uint64_t chunks;  // of the two the header counts
    std::string why;
  };
  const row rows[] = {
      {0, "its blocklet list is gone."},
      {1, "its blocklet list holds " + std::to_string(chunk_count(3, 0)) + " of its " +
              std::to_string(chunk_count(3, 0) + chunk_count(3, 1)) + " blocklets."},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.chunks);
    fill();
    tag_t lonely(16);
    {
      sub_tree s(g, dir, 5, captured.log());
      ASSERT_EQ(text_of(s.open()), "");
      ASSERT_EQ(text_of(bp_blob_bplus_tree_next_sequence_tag(s.t, lonely.data())), "");
      bp_blob_header_t *h = header_of(g.settings, lonely, 3);
      // Seed 3 fixes the chunk sizes, and the header counts both chunks. The store gets none or
      // only the first, so the strand falls short of its header by a known number of blocklets.
      bp_blob_blocklet_list_t *l = w.chunks == 0 ? nullptr : make_chunk(width, 3, 0);
      bp_blob_store_t *r = nullptr;
      ASSERT_EQ(text_of(bp_blob_bplus_tree_store(s.t, h, l, captured.log(), &r)), "");
      if (l != nullptr) bp_blob_blocklet_list_destroy(l);
      bp_blob_header_destroy(h);
      bp_blob_store_close(r);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_flush(s.t, captured.log())), "");
    }
    // Without the index the repair must rebuild it from the heap, and that is where each header is
    // held against its strand.
    std::remove(index_path(dir).c_str());
    std::remove((index_path(dir) + ".dat").c_str());
    bp_captured_log run;
    sub_tree s(g, dir, 5, run.log());
    ASSERT_EQ(code_of(s.open()), 17);
    uint64_t lost = 0;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, run.log(), &lost)), "");
    EXPECT_EQ(lost, 1u);
    EXPECT_TRUE(run.has("BLOB " + hex(lonely) + " passed over in the BLOB sub-tree 0x00000005 index rebuild: " + w.why))
        << run.text();
    EXPECT_TRUE(run.has("repair succeeded with 1 BLOBs lost."));
    error_stack_t *es = nullptr;
    // Null without an error means the tag was left out, not indexed in a damaged state.
    EXPECT_EQ(open_tag(s.t, lonely, &es), nullptr);
    EXPECT_EQ(text_of(es), "");
    for (uint64_t n = 1; n <= kBlobs; n++) EXPECT_TRUE(reads_whole(s.t, n, &es)) << text_of(es);
  }
}

TEST_F(SubTreeRepair, CodeOutsideTheTableIsNotRepairableAndStays) {
  fill();
  sub_tree s(g, dir, 5, captured.log());
  ASSERT_EQ(text_of(s.open()), "");
  // Set by hand on an undamaged sub-tree, so that the refusal can depend on nothing but the code.
  s.t->corruption_code = 1;
  error_stack_t *es = bp_blob_bplus_tree_repair(s.t, captured.log(), nullptr);
  EXPECT_EQ(es_get_code(es), 10000);
  EXPECT_NE(text_of(es).find("BLOB sub-tree 0x00000005 repair failed. Error code 1 is not repairable."),
            std::string::npos);
  // A refused repair must not clear the code, or the sub-tree would count as back in service.
  EXPECT_EQ(s.t->corruption_code, 1u);
  EXPECT_TRUE(captured.has("BLOB sub-tree 0x00000005 repair failed."));
  // Put back before the sub-tree goes, because shutting down with a code set is logged as
  // outstanding corruption.
  s.t->corruption_code = 0;
}

}  // namespace
