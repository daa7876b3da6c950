// The index resize over its files: growth by breadth-first splits, shrink
// of an ordered and of an unordered index (through the reorder), targets
// that are not a multiple of the cycle size, the disk cache merged in and
// its file gone, and the settling of what an interrupted reorder left.
// Every case keeps exactly the entries it started with, each in the cycle
// the tree says owns it, and the tree stays canonical.
#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file_sys.h"
#include "vuridodid/engine/index/index_files_test_util.h"
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The initialiser runs during static initialisation, so the library is up before gtest starts the
// first test here.
const bool kStarted = bp_test_start_library();

// With a single file any cycle count is balanced, so the tests can resize to 3 or 5 cycles, which
// two files could not share evenly. The base constructor runs first, so s already exists when the
// count is set.
struct one_file_settings : cycle_settings {
  one_file_settings() { bp_settings_set(s, BP_SETTING_INDEX_FILE_COUNT, 1); }
};

// Mask bits of every cycle in number order. A cycle with n bits owns 1/2^n of the hashes: in "2 1
// 2" cycle 1 owns half and cycles 0 and 2 a quarter each.
std::string depths(const bp_index_tree_t *t) {
  std::string out;
  for (uint32_t k = 0; k < bp_index_tree_get_cycle_count(t); k++)
    out += (k ? " " : "") + std::to_string(bp_index_tree_get_mask_bits(t, k));
  return out;
}

// Only the verdict matters here; the renumbering map is thrown away.
bool ordered(const bp_index_tree_t *t) {
  std::vector<bp_index_tree_order_t> map;
  return bp_index_tree_order_map(t, &map);
}

TEST(IndexResize, GrowAndShrinkTable) {
  // The expected depths follow from breadth-first numbering. Two cycles of one bit grown by one:
  // cycle 0 splits into 0 and 2, giving "2 1 2". Eight cycles of three bits cut to five: 7, 6 and
  // 5 merge back into 3, 2 and 1, which drop to two bits while 0 and 4 keep three, giving "3 2 2 2
  // 3".
  struct row {
    const char *what;
    uint32_t start;
    std::vector<double> targets;  // in cycles, in turn
    uint32_t cycles;
    const char *depths;
    const char *log_line;
  } rows[] = {
      {"one cycle grows by three: 0, then 0 and 1", 1, {4}, 4, "2 2 2 2", "Grew 3 cycles."},
      {"eight ordered cycles shrink by six in one round", 8, {2}, 2, "1 1", "Shrunk 6 cycles."},
      {"a target of 5.5 cycles removes three", 8, {5.5}, 5, "3 2 2 2 3", "Shrunk 3 cycles."},
      {"growth by part of a cycle adds a whole one", 2, {2.25}, 3, "2 1 2", "Grew 1 cycles."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    one_file_settings cs;
    bp_scratch_dir dir;
    index_files x(cs.s, dir.path());
    ASSERT_EQ(x.create(r.start), nullptr);
    entry_model model;
    x.fill(&model, 300 * static_cast<int>(r.start), r.start);
    // Captured only from here on, so the lines checked below come from the resize and the reopen,
    // not from the setup.
    bp_captured_log log;
    for (double t : r.targets) {
      // The cast comes after the multiplication, so a target keeps its part of a cycle: 5.5 asks
      // for five and a half cycles' bytes.
      error_stack_t *e = bp_index_resize_files(&x.f, log.log(), static_cast<uint64_t>(t * x.cycle()));
      ASSERT_EQ(e, nullptr) << (e ? es_text(e, 2) : "");
    }
    EXPECT_TRUE(log.has(r.log_line)) << log.text();
    // Only a shrink needs canonical numbers and reports on them; a grow must not log that line.
    bool shrinks = r.targets.back() < r.start;
    EXPECT_EQ(log.has("The index is already ordered."), shrinks) << log.text();
    ASSERT_EQ(x.reopen(log.log()), nullptr);
    // A rebuild at reopen would mean that the saved tree disagreed with the cycles, even if the
    // entries came out right.
    EXPECT_FALSE(log.has("Rebuilding index tree...")) << log.text();
    EXPECT_EQ(x.cycles(), r.cycles);
    EXPECT_EQ(bp_index_data_cycle_count(&x.f), r.cycles);
    EXPECT_EQ(depths(x.f.tree), r.depths);
    EXPECT_TRUE(ordered(x.f.tree));
    bp_index_tree_check(x.f.tree, 0x31EC0A17u);
    EXPECT_EQ(x.entries(), model);
    EXPECT_EQ(bp_index_tree_get_total_entries(x.f.tree), 300u * r.start);
  }
}

// Splits out of breadth-first order leave numbers that are not canonical;
// the shrink renumbers through "_reorder" first.
TEST(IndexResize, UnorderedShrinkReordersFirst) {
  one_file_settings cs;
  bp_scratch_dir dir;
  index_files x(cs.s, dir.path());
  ASSERT_EQ(x.create(4), nullptr);
  entry_model model;
  x.fill(&model, 1200, 3);
  // Three splits take four cycles to seven, hence the four shrunk below. Breadth-first order would
  // have split 0 first; cycle 4 exists only once the first split has made it.
  x.split({3, 1, 4});
  // Without this the test could pass without ever taking the reorder path.
  ASSERT_FALSE(ordered(x.f.tree));
  bp_captured_log log;
  ASSERT_EQ(bp_index_resize_files(&x.f, log.log(), 3 * x.cycle()), nullptr);
  EXPECT_FALSE(log.has("The index is already ordered.")) << log.text();
  EXPECT_TRUE(log.has("Shrunk 4 cycles.")) << log.text();
  ASSERT_EQ(x.reopen(log.log()), nullptr);
  EXPECT_FALSE(log.has("Rebuilding index tree...")) << log.text();
  EXPECT_EQ(x.cycles(), 3u);
  EXPECT_TRUE(ordered(x.f.tree));
  EXPECT_EQ(x.entries(), model);
}

TEST(IndexResize, DiskCacheIsMergedAndItsFileRemoved) {
  one_file_settings cs;
  bp_scratch_dir dir;
  index_files x(cs.s, dir.path());
  ASSERT_EQ(x.create(2), nullptr);
  entry_model model;
  x.fill(&model, 100, 7);
  {
    // Pending in cycle 1: one addition, and the deletion of a filled entry.
    bp_index_disk_cache_t *cache = nullptr;
    ASSERT_EQ(bp_index_disk_cache_open(cs.s, nullptr, nullptr, x.f.directory.c_str(), &cache), nullptr);
    bp_index_write_cache_t w;
    bp_index_write_cache_init(&w, cs.s, 1);
    uint64_t added = 0x1234567;  // top bit clear: cycle 1's half
    bp_index_write_cache_add(&w, 77, added);
    // The model counts copies of each pair and takes every pending change at once, since the
    // merged index must equal it at the end.
    model[{added, 77}]++;
    for (auto it = model.begin(); it != model.end(); ++it) {
      // The deletion is saved under cycle 1, so it has to name an entry that cycle owns. Cluster
      // 77 is skipped so that it does not cancel the addition just made.
      if (bp_index_tree_find_cycle(x.f.tree, it->first.first) == 1 && it->first.second != 77) {
        bp_index_write_cache_delete(&w, it->first.second, it->first.first);
        // A pair left with a count of zero would still be a key and make the final comparison
        // fail.
        if (--it->second == 0) model.erase(it);
        // One deletion is enough, and the erase may have invalidated the iterator, so the loop
        // must not advance it.
        break;
      }
    }
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(cache, nullptr, 1, &w), nullptr);
    bp_index_write_cache_destroy(&w);
    ASSERT_EQ(bp_index_disk_cache_destroy(cache, nullptr), nullptr);
  }
  // Opened afresh, so the pending changes can only have come from the file; the resize finds the
  // cache through x.f.
  ASSERT_EQ(bp_index_disk_cache_open(cs.s, nullptr, nullptr, x.f.directory.c_str(), &x.f.disk_cache), nullptr);
  ASSERT_FALSE(bp_index_disk_cache_is_empty(x.f.disk_cache));
  ASSERT_EQ(bp_index_resize_files(&x.f, nullptr, 4 * x.cycle()), nullptr);
  EXPECT_TRUE(bp_index_disk_cache_is_empty(x.f.disk_cache));
  struct stat st;
  ASSERT_EQ(bp_index_disk_cache_destroy(x.f.disk_cache, nullptr), nullptr);
  // The reopen below works on x.f, which must not keep a pointer to the destroyed cache.
  x.f.disk_cache = nullptr;
  EXPECT_FALSE(file_stat_buffer(dir.file("index_cache.dat").c_str(), false, &st));
  ASSERT_EQ(x.reopen(nullptr), nullptr);
  EXPECT_EQ(x.entries(), model);
}

TEST(IndexResize, SettleWhatAReorderLeft) {
  // All four combinations of the data array and the "_reorder" array being present. The data array
  // wins when both are there; a null line means that no text is checked.
  struct row {
    bool data, reorder;
    const char *line;
    bool exists;
  } rows[] = {
      {false, true, "Moving reordered index disk array into place.", true},
      {true, true, "Removing temporary disk array left by a previous index reorder operation.", true},
      {false, false, "Index data file(s) are missing.", false},
      {true, false, nullptr, true},
  };
  for (const row &r : rows) {
    one_file_settings cs;
    bp_scratch_dir dir;
    index_files x(cs.s, dir.path());
    ASSERT_EQ(x.create(2), nullptr);
    // Closed first, since the rows then add or delete files under the index.
    bp_index_data_close(&x.f, nullptr);
    std::string data = bp_index_data_name(x.f), reorder = bp_index_reorder_name(x.f);
    if (r.reorder) {
      uint64_t bytes = 0;
      ASSERT_EQ(bp_disk_array_create_files(nullptr, nullptr, reorder.c_str(), ".dat", 1, 1,
                                           static_cast<uint32_t>(x.cycle()), 2, &bytes),
                nullptr);
    }
    if (!r.data) {
      ASSERT_EQ(bp_disk_array_delete(nullptr, nullptr, data.c_str(), ".dat", 1), nullptr);
    }
    bp_captured_log log;
    bool exists = false;
    ASSERT_EQ(bp_index_settle_reorder(&x.f, log.log(), &exists), nullptr);
    EXPECT_EQ(exists, r.exists);
    if (r.line != nullptr) {
      EXPECT_TRUE(log.has(r.line)) << log.text();
    }
    // Whatever was there before, no "_reorder" array may remain, and the data array must be on
    // disk exactly when the call reported it.
    bool have = false;
    ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, reorder.c_str(), ".dat", 1, &have), nullptr);
    EXPECT_FALSE(have);
    ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, data.c_str(), ".dat", 1, &have), nullptr);
    EXPECT_EQ(have, r.exists);
  }
}

TEST(IndexResize, UnbalancedCreateIsRefused) {
  cycle_settings cs;  // two files
  bp_scratch_dir dir;
  index_files x(cs.s, dir.path());
  // Three cycles over two files would leave one file with two and the other with one.
  error_stack_t *e = x.create(3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10007);
  EXPECT_NE(std::string(es_text(e, 2)).find("Can not create an unbalanced index."), std::string::npos);
  es_free(e);
}

}  // namespace
