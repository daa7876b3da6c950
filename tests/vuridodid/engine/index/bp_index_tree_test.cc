// The index tree: the mask helpers and T(k); the five-cycle tree; random
// splits checked against an owner model (each prefix's cycle is the leaf
// whose mask it matches) and against Python's reader, which decodes the
// saved file and numbers the leaves canonically on its own; split and merge
// as inverses; distribute; and loads of damaged files Python wrote, each
// refused with its warning (a good digest over records that are not a tree
// too), never trusted, never an assertion.
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/index_tree_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Being at namespace scope, this starts the library during static initialisation, before gtest
// enters a test body.
const bool kStarted = bp_test_start_library();

std::string tree_script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/index/tree_file.py"; }

// Owns one tree handle for the length of a scope, so a failed ASSERT that leaves the test early
// still destroys it. Copying is deleted because two copies would destroy the same handle. The tree
// keeps its file as index_tree.dat directly in dir, so two of these on one dir share, and
// overwrite, the same file.
struct tree {
  bp_index_tree_t *t;
  tree(const bp_settings_t *s, const std::string &dir, bp_statistics_t *stats = nullptr)
      : t(bp_index_tree_create(stats, s, (dir + "/").c_str())) {}
  ~tree() { bp_index_tree_destroy(t); }
  tree(const tree &) = delete;
  tree &operator=(const tree &) = delete;
};

// Python's lines for a file, sorted; "" when it refuses the file.
std::string python_view(const std::string &path) {
  // The script's error output is dropped and its exit status alone decides. Lines printed before a
  // failure are thrown away, so a half-read file cannot pass for a short tree.
  bool ok = false;
  FILE *p = popen(("python3 " + tree_script() + " read " + path + " 2>/dev/null").c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  ok = pclose(p) == 0;
  if (!ok) return "";
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The two readers may list leaves in different orders, so both views are sorted. The order is
  // that of text, with "l 10" before "l 2", which does no harm since tree_view sorts the same way.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string &l : lines) joined += l + "\n";
  return joined;
}

// The files tree_file.py writes, in a folder under dir.
std::string python_files(const bp_scratch_dir &dir) {
  std::string folder = dir.file("python");
  std::filesystem::create_directories(folder);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(std::system(("python3 " + tree_script() + " write " + folder).c_str()), 0);
  return folder;
}

// Python's view without the canonical numbers (splits need not keep them).
std::string without_canonical(const std::string &view) {
  std::istringstream in(view);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // A leaf line ends with its canonical number, so cutting at the last space removes just that:
    // "l 4 41 3 0 4" becomes "l 4 41 3 0". The "c" line with the cycle count stays whole.
    if (line[0] == 'l') line = line.substr(0, line.rfind(' '));
    out += line + "\n";
  }
  return out;
}

// The same view from the tree, each leaf's number given as its canonical
// one (true of a built tree).
std::string tree_view(const bp_index_tree_t *t) {
  std::vector<std::string> lines{"c " + std::to_string(bp_index_tree_get_cycle_count(t))};
  for (uint32_t k = 0; k < bp_index_tree_get_cycle_count(t); k++) {
    // The fields are number, entries, mask bits, mask and canonical number. The last repeats k, so
    // a full match with python_view also proves that cycle k sits at canonical place k; after
    // random splits the comparison must go through without_canonical.
    lines.push_back("l " + std::to_string(k) + " " + std::to_string(bp_index_tree_get_entries(t, k)) + " " +
                    std::to_string(bp_index_tree_get_mask_bits(t, k)) + " " +
                    std::to_string(bp_index_tree_get_mask(t, k)) + " " + std::to_string(k));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string &l : lines) joined += l + "\n";
  return joined;
}

// The owner model: the one cycle whose mask the prefix matches.
uint32_t owner_by_masks(const bp_index_tree_t *t, uint64_t p) {
  // Scans all the masks instead of walking the tree, so it shares no search code with
  // bp_index_tree_find_cycle. Counting hits also catches masks that overlap.
  uint32_t found = BP_INDEX_TREE_NO_CYCLE, hits = 0;
  for (uint32_t k = 0; k < bp_index_tree_get_cycle_count(t); k++) {
    if (bp_index_is_owner(bp_index_tree_get_mask_bits(t, k), bp_index_tree_get_mask(t, k), p)) {
      found = k;
      hits++;
    }
  }
  // No owner, or more than one, gives a value different from BP_INDEX_TREE_NO_CYCLE, so a search
  // that finds nothing cannot agree with a broken set of masks by accident.
  return hits == 1 ? found : BP_INDEX_TREE_NO_CYCLE - 1;
}

TEST(IndexMasks, HelpersAndThresholds) {
  // Zero bits is the edge case: a plain shift by 64 - 0 would be undefined in C, yet a tree of one
  // cycle needs this mask.
  EXPECT_EQ(bp_index_mask_top_bits(0xF0F0F0F0F0F0F0F0ull, 0), 0u);
  EXPECT_EQ(bp_index_mask_top_bits(0xF0F0F0F0F0F0F0F0ull, 12), 0xF0F0000000000000ull);
  EXPECT_EQ(bp_index_mask_bucket_value(0x1122334455667788ull), 0x55667788u);
  EXPECT_EQ(bp_index_mask_high(0x1122334455667788ull), 0x11223344u);
  // The low 32-bit half splits again: the top 4 bits are the run, 0xD here, and the lower 28 bits
  // are the run bit, 0x2345678.
  EXPECT_EQ(bp_index_mask_run(0xD2345678u), 0xDu);
  EXPECT_EQ(bp_index_mask_run_bit(0xD2345678u), 0x02345678u);
  // Sampling reads the high half of the prefix, 0x000000AB here, and keeps the bits in the sample
  // mask: 0xAB & 0x0F = 0x0B.
  EXPECT_EQ(bp_index_mask_sampled_bits(0x000000AB00000000ull, 0x0F), 0x0Bu);
  // Each sampled bit takes one level from the 32 available: 8 bits set in 0xFF leave 24, and an
  // empty mask leaves all 32.
  EXPECT_EQ(bp_index_mask_max_depth(0xFF), 24u);
  EXPECT_EQ(bp_index_mask_max_depth(0), 32u);
  // With zero mask bits, any prefix matches. With two bits and the mask 10, 0xBF... starts with 10
  // and is owned, while 0xFF... starts with 11 and is not.
  EXPECT_TRUE(bp_index_is_owner(0, 0, 0x1234));
  EXPECT_TRUE(bp_index_is_owner(2, 0x8000000000000000ull, 0xBFFFFFFFFFFFFFFFull));
  EXPECT_FALSE(bp_index_is_owner(2, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull));
  cycle_settings s;
  // Integer division drops the remainder: 1933470 / 100 gives 19334 and 3866940 / 100 gives 38669.
  uint64_t lo = 45 * 42966 / 100, hi = 90 * 42966 / 100;
  EXPECT_EQ(lo, 19334u);
  EXPECT_EQ(hi, 38669u);
  std::vector<uint64_t> seen;
  for (uint32_t k = 0; k < 2000; k++) {
    uint64_t t = bp_index_cycle_split_threshold(s.s, k);
    EXPECT_GE(t, lo);
    EXPECT_LE(t, hi);
    // The threshold must depend on the settings and k alone; a second call that drew afresh would
    // give a cycle a moving split point.
    EXPECT_EQ(t, bp_index_cycle_split_threshold(s.s, k));
    seen.push_back(t);
  }
  std::sort(seen.begin(), seen.end());
  // std::unique needs the sort above to count distinct values. The range holds 19336 values, so
  // even an even spread of 2000 draws repeats about a hundred times; 1500 leaves room for that.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 1500);  // spread, not a constant
}

TEST(IndexTree, OneAndFiveCycles) {
  cycle_settings s;
  bp_scratch_dir dir;
  tree one(s.s, dir.path());
  bp_index_tree_build(one.t, 1);
  EXPECT_EQ(bp_index_tree_get_mask_bits(one.t, 0), 0u);
  // The only leaf has no mask bits, so it owns the whole range, up to the highest prefix.
  EXPECT_EQ(bp_index_tree_find_cycle(one.t, 0xFFFFFFFFFFFFFFFFull), 0u);
  ASSERT_EQ(bp_index_tree_save(one.t, nullptr, false), nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir.file("index_tree.dat")), 33u);
  EXPECT_EQ(bp_index_tree_get_file_size(one.t), 33);

  tree five(s.s, dir.path());
  // Five leaves need four inner nodes, hence nine nodes. A step left adds a 1 bit and a step right
  // a 0, so the leaves are 0 = 11, 2 = 10, 1 = 01, 3 = 001 and 4 = 000.
  bp_index_tree_build(five.t, 5);
  EXPECT_EQ(bp_index_tree_get_node_count(five.t), 9u);
  // Leftmost leaf 0, the root's right child's leftmost leaf 1.
  EXPECT_EQ(bp_index_tree_get_mask(five.t, 0), 0xC000000000000000ull);
  EXPECT_EQ(bp_index_tree_get_mask(five.t, 1), 0x4000000000000000ull);
  uint32_t depths[] = {2, 2, 2, 3, 3};
  for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(bp_index_tree_get_mask_bits(five.t, k), depths[k]) << k;
  // 0x3F... begins 001 and so reaches cycle 3; the prefix 1 begins 000 and reaches cycle 4.
  EXPECT_EQ(bp_index_tree_find_cycle(five.t, 0x3FFFFFFFFFFFFFFFull), 3u);
  EXPECT_EQ(bp_index_tree_find_cycle(five.t, 0x0000000000000001ull), 4u);
  EXPECT_EQ(bp_index_tree_sibling(five.t, 3), 4u);
  // Cycle 1 (01) shares its parent with the inner node 00 above cycles 3 and 4. That node is not a
  // leaf, so there is no sibling cycle to merge with.
  EXPECT_EQ(bp_index_tree_sibling(five.t, 1), BP_INDEX_TREE_NO_CYCLE);
  EXPECT_TRUE(bp_index_tree_is_deepest(five.t, 4));
  EXPECT_FALSE(bp_index_tree_is_deepest(five.t, 0));
  std::vector<uint32_t> queue;
  bp_index_tree_leaf_queue(five.t, &queue);
  // Shallow leaves come first, and leaves of equal depth run from left to right: 11, 10, 01, then
  // 001, 000.
  EXPECT_EQ(queue, (std::vector<uint32_t>{0, 2, 1, 3, 4}));
  // The counts 1, 11, 21, 31 and 41 must stay in step with those tree_file.py puts in five.dat,
  // since the files are compared byte for byte below.
  for (uint32_t k = 0; k < 5; k++) bp_index_tree_set_entries(five.t, nullptr, k, 10 * k + 1);
  ASSERT_EQ(bp_index_tree_save(five.t, nullptr, false), nullptr);
  // The same bytes Python writes for the five-cycle tree.
  std::string py = python_files(dir);
  EXPECT_EQ(bp_read_bytes(dir.file("index_tree.dat")), bp_read_bytes(py + "/five.dat"));
  bp_captured_log log;
  // One entry more than a cycle can hold is logged and cut down to the capacity rather than
  // stored.
  bp_index_tree_set_entries(five.t, log.log(), 2, bp_cycle_capacity(s.s) + 1);
  EXPECT_TRUE(log.has("Index tree cycle count too high."));
  EXPECT_EQ(bp_index_tree_get_entries(five.t, 2), bp_cycle_capacity(s.s));
}

// A save of the bytes the file already holds writes nothing, so a close
// that changed nothing needs no room on a full volume; any other file there
// (changed counts, a damaged or missing file) is written.
TEST(IndexTree, ASaveOfWhatTheFileHoldsWritesNothing) {
  cycle_settings s;
  // Each row changes either the tree in memory or the file behind its back after a first save,
  // then says whether the second save has to write.
  struct {
    const char *name;
    std::function<void(bp_index_tree_t *, const std::string &)> change;
    bool writes;
  } cases[] = {
      {"nothing changed", [](bp_index_tree_t *, const std::string &) {}, false},
      {"a count changed", [](bp_index_tree_t *t, const std::string &) { bp_index_tree_set_entries(t, nullptr, 2, 7); },
       true},
      {"a byte of the file flipped",
       [](bp_index_tree_t *, const std::string &path) {
         std::vector<uint8_t> b = bp_read_bytes(path);
         // Flipping one bit keeps the length the same, so a save that compared only sizes would
         // miss this change.
         b[b.size() / 2] ^= 1;
         bp_write_bytes(path, b);
       },
       true},
      {"the file removed", [](bp_index_tree_t *, const std::string &path) { std::filesystem::remove(path); }, true},
      {"the file cut short",
       [](bp_index_tree_t *, const std::string &path) { std::filesystem::resize_file(path, 20); }, true},
  };
  for (const auto &c : cases) {
    bp_scratch_dir dir;
    tree t(s.s, dir.path());
    bp_index_tree_build(t.t, 5);
    for (uint32_t k = 0; k < 5; k++) bp_index_tree_set_entries(t.t, nullptr, k, 10 * k + 1);
    ASSERT_EQ(bp_index_tree_save(t.t, nullptr, true), nullptr);
    const std::string path = dir.file("index_tree.dat");
    c.change(t.t, path);
    uint64_t writes = 0;
    {
      // Lives for this one save, so the writes of the first save and of the case's own change are
      // not counted.
      fault_files counting(fault_plan{});
      EXPECT_EQ(bp_index_tree_save(t.t, nullptr, true), nullptr) << c.name;
      writes = counting.counts().writes;
    }
    EXPECT_EQ(writes > 0, c.writes) << c.name;
    // A fresh tree reads the file in every case, so a skipped save must have left a whole file and
    // a written one must have replaced the damage. Cycle 2 is compared because its count is the
    // one a case changes, from 21 to 7.
    tree back(s.s, dir.path());
    bool loaded = false;
    ASSERT_EQ(bp_index_tree_load(back.t, nullptr, &loaded), nullptr);
    EXPECT_TRUE(loaded) << c.name;
    EXPECT_EQ(bp_index_tree_get_entries(back.t, 2), bp_index_tree_get_entries(t.t, 2)) << c.name;
    EXPECT_EQ(bp_index_tree_get_file_size(t.t), static_cast<int64_t>(std::filesystem::file_size(path))) << c.name;
  }
}

TEST(IndexTree, BuiltTreesAreNumberedCanonically) {
  cycle_settings s;
  bp_scratch_dir dir;
  // The sizes include powers of two, where all leaves have one depth, and sizes between them,
  // where two depths mix.
  for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 13u, 40u, 101u}) {
    tree t(s.s, dir.path());
    bp_index_tree_build(t.t, n);
    // A binary tree whose inner nodes all have two children has one inner node fewer than leaves:
    // 40 leaves make 79 nodes.
    EXPECT_EQ(bp_index_tree_get_node_count(t.t), 2 * uint64_t{n} - 1);
    ASSERT_EQ(bp_index_tree_save(t.t, nullptr, false), nullptr);
    EXPECT_EQ(python_view(dir.file("index_tree.dat")), tree_view(t.t)) << n;
  }
}

TEST(IndexTree, RandomSplitsKeepOwnersThroughSaveAndLoad) {
  cycle_settings s;
  bp_scratch_dir dir;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  std::mt19937_64 rng(103);
  tree t(s.s, dir.path(), stats);
  bp_index_tree_build(t.t, 3);
  // One image serves for every split: it is reset to cycle k and then given k's mask from the
  // tree, because the split works on the header in the image as well as on the tree.
  cycle_image image(s.s, 0, 0, 0);
  int64_t last_size = 0;
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 20; i++) {
      uint32_t k = static_cast<uint32_t>(rng() % bp_index_tree_get_cycle_count(t.t));
      if (!bp_index_tree_can_split(t.t, k, 0xFF)) continue;
      bp_cycle_reset(image.c, s.s, k, 0, 0);
      bp_index_tree_init_cycle(t.t, image.c, k);
      uint32_t n = bp_index_tree_get_cycle_count(t.t);
      // The new leaf takes the next free number, which is the count before the split, so numbers
      // stay dense from 0. Cycle k keeps its number but has one more mask bit, and its header must
      // already agree with that.
      EXPECT_EQ(bp_index_tree_split(t.t, image.c), n);
      EXPECT_TRUE(bp_index_tree_check_cycle_header(t.t, nullptr, image.c));
      bp_index_tree_set_entries(t.t, nullptr, n, rng() % 1000);
    }
    bp_index_tree_check(t.t, 0x31EC0A17);
    for (int i = 0; i < 2000; i++) {
      uint64_t p = rng();
      ASSERT_EQ(bp_index_tree_find_cycle(t.t, p), owner_by_masks(t.t, p));
    }
    ASSERT_EQ(bp_index_tree_save(t.t, nullptr, true), nullptr);
    // The statistic must equal the size of the one file after every round. Adding the full size at
    // each save instead of the difference would show from the second round on.
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), bp_index_tree_get_file_size(t.t));
    EXPECT_GT(bp_index_tree_get_file_size(t.t), last_size);
    last_size = bp_index_tree_get_file_size(t.t);
    EXPECT_EQ(without_canonical(python_view(dir.file("index_tree.dat"))), without_canonical(tree_view(t.t)));
    // This tree is given no statistics, so its own save below does not disturb the disk figure
    // checked in the next round.
    tree back(s.s, dir.path());
    bool loaded = false;
    ASSERT_EQ(bp_index_tree_load(back.t, nullptr, &loaded), nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(tree_view(back.t), tree_view(t.t));
    // Renumbered in canonical order, the tree is what Python numbers.
    std::vector<bp_index_tree_order_t> order;
    // The result says whether the numbers were canonical already. It may be either here and only
    // labels a failure; after the renumbering it must be true.
    bool ordered = bp_index_tree_order_map(back.t, &order);
    EXPECT_EQ(order.size(), bp_index_tree_get_cycle_count(back.t));
    bp_index_tree_renumber(back.t, order);
    EXPECT_TRUE(bp_index_tree_order_map(back.t, &order));
    // Overwrites the file saved from t in the same folder. That does no harm, as t stays in memory
    // and saves again next round.
    ASSERT_EQ(bp_index_tree_save(back.t, nullptr, false), nullptr);
    EXPECT_EQ(python_view(dir.file("index_tree.dat")), tree_view(back.t)) << ordered;
  }
  bp_statistics_destroy(stats);
}

TEST(IndexTree, SplitThenMergeRestoresAndDistributeSeparates) {
  cycle_settings s;
  bp_scratch_dir dir;
  tree t(s.s, dir.path());
  bp_index_tree_build(t.t, 5);
  std::string before = tree_view(t.t);
  cycle_image old_image(s.s, 0, 0, 0), new_image(s.s, 0, 0, 0);
  bp_index_tree_init_cycle(t.t, old_image.c, 2);
  std::mt19937_64 rng(8);
  uint64_t mask = bp_index_tree_get_mask(t.t, 2);
  // Cycle 2 has the two-bit mask 10. Shifting the random value right by 2 clears its top two bits,
  // so mask | value always falls in cycle 2. Clusters run from 1 to 500.
  for (int i = 0; i < 500; i++) bp_cycle_insert(old_image.c, nullptr, 1 + i, mask | (rng() >> 2));
  bp_cycle_insert(old_image.c, nullptr, 9999, 0x0000000000000007ull);  // not cycle 2's: dropped
  uint32_t j = bp_index_tree_split(t.t, old_image.c);
  EXPECT_EQ(j, 5u);
  bp_index_tree_init_cycle(t.t, new_image.c, j);
  uint64_t kept = 0, moved = 0;
  bp_captured_log log;
  // The split only changed the tree and the headers; this sorts the entries into the two images by
  // the new masks. The foreign entry counts as neither kept nor moved, so the sum is 500 and not
  // 501.
  bp_index_tree_distribute(t.t, log.log(), old_image.c, new_image.c, &kept, &moved);
  EXPECT_EQ(kept + moved, 500u);
  // The next prefix bit is random, so about 250 entries go each way; 150 is a wide margin.
  EXPECT_GT(kept, 150u);
  EXPECT_GT(moved, 150u);
  EXPECT_TRUE(log.has("Cycle 2 body corrupt. Fixed."));
  EXPECT_EQ(bp_cycle_check(old_image.c, 32), 0u);
  EXPECT_EQ(bp_cycle_check(new_image.c, 32), 0u);
  EXPECT_EQ(bp_index_tree_check_last_cycle(t.t, nullptr, new_image.c), nullptr);
  // The cycle layer moves j's entries into 2's image, then the tree merges.
  for (uint32_t b = 0; b < bp_cycle_get_bucket_count(new_image.c); b++) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(new_image.c, b);
    for (uint32_t k = 0; k < bp_cycle_bucket_entry_count(bucket); k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, k);
      bp_cycle_insert(old_image.c, nullptr, e.cluster, e.prefix);
    }
  }
  // The older cycle survives the merge, takes back the shorter mask and gets the sum of both
  // counts.
  EXPECT_EQ(bp_index_tree_merge(t.t, old_image.c, new_image.c), 2u);
  EXPECT_EQ(bp_index_tree_get_entries(t.t, 2), 500u);
  // The view taken before the split had no entries, so the count is cleared to compare shape and
  // masks alone.
  bp_index_tree_set_entries(t.t, nullptr, 2, 0);
  EXPECT_EQ(tree_view(t.t), before);
  EXPECT_EQ(bp_cycle_get_mask(old_image.c), mask);
  EXPECT_EQ(bp_cycle_check(old_image.c, 32), 0u);
  // A header out of step with the tree.
  bp_cycle_set_mask(old_image.c, 0);
  bp_captured_log out;
  error_stack_t *e = bp_index_tree_check_last_cycle(t.t, out.log(), old_image.c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 7);
  EXPECT_STREQ(es_message(e, 0), "Index tree cycle is out-of-sync with index cycle.");
  es_free(e);
  EXPECT_TRUE(out.has("Index tree entry for cycle 2 is not consistent."));
}

// Every cycle's (mask bits, mask, entries) after random splits.
struct header {
  uint32_t cycle, bits;
  uint64_t mask, entries;
};
// Starts with 4 cycles and splits 40 times, giving 44 headers. The entry count 10 + k differs for
// each cycle, so a rebuild that gave a count to the wrong cycle would show.
std::vector<header> split_headers(const bp_settings_t *s, const std::string &dir, uint64_t seed) {
  tree t(s, dir);
  bp_index_tree_build(t.t, 4);
  cycle_image image(s, 0, 0, 0);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 40; i++) {
    uint32_t k = static_cast<uint32_t>(rng() % bp_index_tree_get_cycle_count(t.t));
    bp_cycle_reset(image.c, s, k, 0, 0);
    bp_index_tree_init_cycle(t.t, image.c, k);
    bp_index_tree_split(t.t, image.c);
  }
  std::vector<header> h;
  for (uint32_t k = 0; k < bp_index_tree_get_cycle_count(t.t); k++) {
    h.push_back({k, bp_index_tree_get_mask_bits(t.t, k), bp_index_tree_get_mask(t.t, k), 10u + k});
  }
  return h;
}

TEST(IndexTree, RebuildFromCycleHeaders) {
  cycle_settings s;
  bp_scratch_dir dir;
  std::vector<header> all = split_headers(s.s, dir.path(), 44);
  std::mt19937_64 rng(45);
  // Whole headers in any order give the same tree, nothing changed; a lost
  // header, or one whose mask another cycle holds, gets a place; without
  // the last cycle's header its sibling takes the parent's place (one bit
  // less); the tree is whole every way.
  for (int variant = 0; variant < 4; variant++) {
    std::vector<header> h = all;
    std::shuffle(h.begin(), h.end(), rng);
    if (variant == 1) h.erase(h.begin() + 3);
    if (variant == 2) {
      // Two headers now claim the same mask, and the mask h[5] had before is claimed by none.
      h[5].bits = h[6].bits;
      h[5].mask = h[6].mask;
    }
    if (variant == 3) {
      // Drops cycle 43, the highest number. A lower missing number shows as a gap below the
      // highest; this one leaves none, so the rebuilt tree has 43 cycles instead of 44.
      h.erase(std::find_if(h.begin(), h.end(), [&](const header &x) { return x.cycle + 1 == all.size(); }));
    }
    tree t(s.s, dir.path());
    bp_index_tree_build(t.t, 1);
    // Leaves are only collected here, in shuffled order; bp_index_tree_rebuild then makes the tree
    // of them and returns the cycles whose place it had to change.
    for (const header &x : h) bp_index_tree_add_leaf(t.t, x.cycle, x.bits, x.mask, x.entries);
    bp_captured_log log;
    std::vector<uint32_t> changed = bp_index_tree_rebuild(t.t, log.log());
    bp_index_tree_check(t.t, 0x31EC0A17);
    EXPECT_EQ(bp_index_tree_get_cycle_count(t.t), all.size() - (variant == 3));
    for (int i = 0; i < 2000; i++) {
      uint64_t p = rng();
      ASSERT_EQ(bp_index_tree_find_cycle(t.t, p), owner_by_masks(t.t, p)) << variant;
    }
    if (variant == 0) {
      EXPECT_TRUE(changed.empty());
      EXPECT_TRUE(log.has("Index tree rebuilt."));
      for (const header &x : all) {
        EXPECT_EQ(bp_index_tree_get_mask_bits(t.t, x.cycle), x.bits);
        EXPECT_EQ(bp_index_tree_get_mask(t.t, x.cycle), x.mask);
        EXPECT_EQ(bp_index_tree_get_entries(t.t, x.cycle), x.entries);
      }
    } else {
      EXPECT_FALSE(changed.empty()) << variant;
      // The order matters to the caller and to the binary search below, which needs sorted input.
      EXPECT_TRUE(std::is_sorted(changed.begin(), changed.end()));
      EXPECT_TRUE(log.has("Index tree rebuilt. Unfortunately")) << log.text();
      // Cycles not reported changed kept their masks.
      for (const header &x : all) {
        if (x.cycle >= bp_index_tree_get_cycle_count(t.t)) continue;
        if (std::binary_search(changed.begin(), changed.end(), x.cycle)) continue;
        // Either of the two claimants may have kept the shared mask, so neither is held to its
        // original one.
        if (variant == 2 && (x.cycle == h[5].cycle || x.cycle == h[6].cycle)) continue;
        EXPECT_EQ(bp_index_tree_get_mask(t.t, x.cycle), x.mask) << variant << " " << x.cycle;
      }
    }
  }
}

TEST(IndexTree, RepairCycleMendsHeaderBodyAndCount) {
  cycle_settings s;
  bp_scratch_dir dir;
  tree t(s.s, dir.path());
  bp_index_tree_build(t.t, 4);
  uint64_t mask = bp_index_tree_get_mask(t.t, 2);
  cycle_image c(s.s, 2, 0, 0);
  bp_index_tree_init_cycle(t.t, c.c, 2);
  std::mt19937_64 rng(3);
  std::vector<bp_cycle_entry_t> good;
  for (uint32_t i = 0; i < 400; i++) {
    // Clusters stay within 1 to 500, below the limit of 600 used later, so the repair has no
    // reason to drop a good entry.
    bp_cycle_entry_t e{mask | (rng() >> 2), 1 + static_cast<uint32_t>(rng() % 500)};
    good.push_back(e);
    bp_cycle_insert(c.c, nullptr, e.cluster, e.prefix);
  }
  bp_index_tree_set_entries(t.t, nullptr, 2, 400);
  // With the highest possible cluster limit and nothing damaged, the repair must report no change;
  // otherwise the true result below would prove nothing.
  EXPECT_FALSE(bp_index_tree_repair_cycle(t.t, nullptr, c.c, true, 0xFFFFFFFF));  // sound
  // Damage: the header, a foreign prefix, a repeated pair, a cluster above
  // the limit, a hole before an entry, a prefix with cluster 0, a count.
  bp_cycle_set_mask(c.c, 0);
  // Three buckets holding two entries or more.
  std::vector<uint32_t> busy;
  for (uint32_t i = 0; busy.size() < 3; i++) {
    if (bp_cycle_bucket_entry_count(bp_cycle_get_bucket(c.c, i)) >= 2) busy.push_back(i);
  }
  // The damage is written as raw bytes, since an insert would put entries where they belong and
  // keep the count right.
  uint8_t *b0 = reinterpret_cast<uint8_t *>(bp_cycle_get_bucket(c.c, busy[0]));
  uint8_t *b1 = reinterpret_cast<uint8_t *>(bp_cycle_get_bucket(c.c, busy[1]));
  uint8_t *b2 = reinterpret_cast<uint8_t *>(bp_cycle_get_bucket(c.c, busy[2]));
  auto put = [](uint8_t *bucket, uint32_t slot, uint64_t prefix, uint32_t cluster) {
    // A bucket has 8 bytes of header and then slots of 12 bytes, prefix first and cluster at
    // offset 8. Slot 41 covers bytes 500 to 511. memcpy is needed because slots such as the
    // second, at byte 20, are not aligned for a 64-bit value.
    memcpy(bucket + 8 + 12 * slot, &prefix, 8);
    memcpy(bucket + 16 + 12 * slot, &cluster, 4);
  };
  bp_cycle_entry_t first = bp_cycle_bucket_entry(bp_cycle_get_bucket(c.c, busy[0]), 0);
  put(b0, 41, 0x0000000000000001ull, 7);          // not cycle 2's
  put(b0, 40, first.prefix, first.cluster);        // repeated
  put(b1, 41, mask | 0x1234, 900);                 // above the limit of 600
  // This bucket holds at least two entries, so one follows the emptied slot. A reader that stopped
  // at the first empty slot would lose it as well.
  put(b2, 0, 0, 0);                                // hole before entry 1
  put(b2, 30, mask | 0x77, 0);                     // prefix without a cluster
  uint32_t lost = 1;  // the entry the hole replaced
  b1[0] = static_cast<uint8_t>(b1[0] + 1);         // a count that is wrong
  bp_captured_log log;
  EXPECT_TRUE(bp_index_tree_repair_cycle(t.t, log.log(), c.c, true, 600));
  EXPECT_TRUE(log.has("Cycle 2 header corrupt. Fixed."));
  EXPECT_TRUE(log.has("Cycle 2 body corrupt. Fixed."));
  EXPECT_TRUE(log.has("Cycle 2 had unexpected entry count. Fixed."));
  EXPECT_EQ(bp_cycle_get_mask(c.c), mask);
  EXPECT_EQ(bp_cycle_check(c.c, 32), 0u);
  // Of everything damaged, only the entry overwritten by the hole was a good one, so 399 of 400
  // remain, in the image and in the tree's count.
  EXPECT_EQ(bp_cycle_count_entries(c.c), 400u - lost);
  EXPECT_EQ(bp_index_tree_get_entries(t.t, 2), 400u - lost);
  EXPECT_EQ(bp_cycle_find(c.c, 7, 1), -1);
  EXPECT_EQ(bp_cycle_find(c.c, 900, mask | 0x1234), -1);
  uint64_t found = 0;
  // Looks up each original entry, so the 399 are known to be the right ones and not merely the
  // right number.
  for (const bp_cycle_entry_t &e : good) found += bp_cycle_find(c.c, e.cluster, e.prefix) >= 0;
  EXPECT_EQ(found, 400u - lost);
  EXPECT_FALSE(bp_index_tree_repair_cycle(t.t, nullptr, c.c, true, 600));  // now sound
}

TEST(IndexTree, DamagedFilesAreRefusedWithTheirWarnings) {
  cycle_settings s;
  bp_scratch_dir scratch;
  std::string py = python_files(scratch);
  struct row {
    const char *file;
    const char *warning;
  } rows[] = {
      {nullptr, "The index tree was missing."},
      {"bad_md5.dat", "Index tree checksum mismatch."},
      {"size40.dat", "Index tree has an invalid size."},
      {"out_of_range.dat", "Problem unserialising tree."},
      {"repeated.dat", "Problem unserialising tree."},
      {"node_byte.dat", "Unknown node type."},
      {"short_stream.dat", "Problem unserialising tree."},
      {"too_many.dat", "Index tree cycle count too high."},
  };
  for (const row &r : rows) {
    // The tree reads a fixed file name, so each damaged file gets a folder of its own and is
    // copied there under that name.
    std::string dir = scratch.file(r.file != nullptr ? std::string(r.file) + ".d" : "missing.d");
    std::filesystem::create_directories(dir);
    if (r.file != nullptr) std::filesystem::copy_file(py + "/" + r.file, dir + "/index_tree.dat");
    tree t(s.s, dir);
    bp_captured_log log;
    // Starts as true so that the false expected below must have been set by the load. A refused
    // file is not an error: the call returns null and reports the refusal through this flag and
    // the log.
    bool loaded = true;
    error_stack_t *e = bp_index_tree_load(t.t, log.log(), &loaded);
    EXPECT_EQ(e, nullptr) << r.file;
    es_free(e);
    EXPECT_FALSE(loaded) << (r.file ? r.file : "missing");
    EXPECT_TRUE(log.has(r.warning)) << (r.file ? r.file : "missing") << ": " << log.text();
    // Nothing decoded before the refusal may remain, or the owner would work with part of a tree.
    EXPECT_EQ(bp_index_tree_get_cycle_count(t.t), 0u);
  }
}

TEST(IndexTree, HostileBytesUnderTheDecoder) {
  std::mt19937_64 rng(9);
  cycle_settings s;
  bp_scratch_dir dir;
  tree t(s.s, dir.path());
  bp_index_tree_build(t.t, 40);
  ASSERT_EQ(bp_index_tree_save(t.t, nullptr, false), nullptr);
  std::vector<uint8_t> good = bp_read_bytes(dir.file("index_tree.dat"));
  EXPECT_EQ(fuzz_index_tree(good.data(), good.size()), 0);
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> b = good;
    // About a quarter of the rounds change the length, from 0 up to 19 bytes more than the good
    // file; added bytes are zero.
    b.resize(rng() % 4 == 0 ? rng() % (good.size() + 20) : good.size());
    // The XOR value is between 1 and 255, never 0, so each step changes a byte. An empty buffer is
    // skipped, as it would mean a remainder by zero.
    for (int f = 0; f < 3 && !b.empty(); f++) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(fuzz_index_tree(b.data(), b.size()), 0);
    // With the old digest most damage is stopped at the checksum. Computing it again lets the same
    // bytes through to the code that decodes the records.
    fuzz_index_tree_redigest(&b);
    EXPECT_EQ(fuzz_index_tree(b.data(), b.size()), 0);
  }
}

}  // namespace
