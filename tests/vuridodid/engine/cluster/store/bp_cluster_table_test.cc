// The cluster table against a std::map model and an independent Python
// reader of its files (cluster_table.py: struct, hashlib): random flag
// changes over several runs, read back after close and reopen with a small
// cache (evictions), searches, best runs and the iterator; a flipped run
// refilled with its fill value; counts left stale by a stop rebuilt at open;
// the logging rules of the mode words; Corrupt reaching disk at once.
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "fuzz/cluster_table_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t R = 3968;  // clusters per run at the default 512-byte records
const char *const kNames[] = {"reuse", "compact", "compress", "dedupe", "corrupt", "verified"};

class table_dir {
 public:
  explicit table_dir(const std::string &name) : path(cluster_test_scratch(name)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~table_dir() { fs::remove_all(path); }
  std::string tables() const { return path + "/cluster_table"; }
  std::string path;
};

std::string text(error_stack_t *e) {
  std::string s = e ? es_text(e, ES_LAYOUT_LINE) : "";
  es_free(e);
  return s;
}

bp_cluster_table_t *open_table(cluster_world &w, const std::string &dir, uint32_t count = 0, bool check = false) {
  bp_cluster_table_t *t = nullptr;
  EXPECT_EQ(text(bp_cluster_table_open(&t, w.statistics, w.log.log(), dir.c_str(), w.settings, w.states, check, count)), "");
  return t;
}

// The model: clusters with each flag set; a cluster never touched holds
// the fill value (Corrupt 1) once its run exists.
struct model {
  std::map<uint32_t, uint8_t> flags;
  uint8_t of(uint32_t c) const {
    auto it = flags.find(c);
    return it == flags.end() ? 0 : it->second;
  }
};

std::string ranges(const std::vector<uint32_t> &v) {
  std::ostringstream o;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) j++;
    if (i) o << ",";
    o << v[i];
    if (j > i) o << "-" << v[j];
    i = j + 1;
  }
  return o.str();
}

// What cluster_table.py should print for the model over runs runs.
std::string expected(const model &m, uint32_t runs) {
  std::ostringstream o;
  for (uint32_t f = 0; f < 6; f++) {
    const uint8_t bit = bp_cluster_table_flag(f);
    std::vector<uint32_t> set;
    for (uint32_t c = 1; c <= runs * R; c++) {
      auto it = m.flags.find(c);
      const bool on = it == m.flags.end() ? bit == BP_CLUSTER_FLAGS_CORRUPT : (it->second & bit) != 0;
      if (on) set.push_back(c);
    }
    o << kNames[f] << " runs=" << runs << " counts=valid\n" << kNames[f] << " set " << ranges(set) << "\n";
  }
  return o.str();
}

TEST(BpClusterTable, FlagsAgreeWithAModelAndThePythonReader) {
  table_dir dir("table_model");
  cluster_world w;
  w.set(BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, 3 * (R / 8));  // three runs: evictions
  bp_cluster_table_t *t = open_table(w, dir.path);
  EXPECT_TRUE(w.log.has("Cluster table file(s) for \"Skip Reuse\" missing, recreated."));
  model m;
  std::mt19937 rng(59);
  const uint32_t top = 3 * R;
  // Every cluster's header sets all six flags once, then random changes.
  for (uint32_t c = 1; c <= top; c++) {
    ASSERT_EQ(text(bp_cluster_table_set_flags(t, c, 0, 0x3F, BP_CLUSTER_TABLE_QUIET)), "");
    m.flags[c] = 0;
  }
  for (int i = 0; i < 12000; i++) {
    const uint32_t c = 1 + rng() % top;
    const uint8_t mask = static_cast<uint8_t>(1u << (rng() % 6)) | static_cast<uint8_t>(rng() % 2 ? 1 : 0);
    const bool v = rng() % 3 == 0;
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, c, mask, v, BP_CLUSTER_TABLE_QUIET)), "");
    m.flags[c] = v ? m.flags[c] | mask : m.flags[c] & ~mask;
    if (i % 997 == 0) {
      uint8_t got = 0;
      ASSERT_EQ(text(bp_cluster_table_get_flags(t, c, &got)), "");
      EXPECT_EQ(got, m.of(c)) << c;
    }
  }
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
  if (cluster_test_have_python()) {
    EXPECT_EQ(cluster_test_python_script("cluster_table.py", {dir.tables(), "512"}), expected(m, 3));
  }

  t = open_table(w, dir.path, top, true);
  for (uint32_t c = 1; c <= top; c += 7) {
    uint8_t got = 0;
    ASSERT_EQ(text(bp_cluster_table_get_flags(t, c, &got)), "");
    ASSERT_EQ(got, m.of(c)) << c;
  }
  // Searches against the model.
  for (int i = 0; i < 200; i++) {
    const uint32_t a = 1 + rng() % top, b = a + rng() % (top - a + 1);
    const uint8_t mask = static_cast<uint8_t>(1u << (rng() % 6));
    const bool v = rng() % 2;
    uint32_t want = 0;
    for (uint32_t c = a; c <= b && want == 0; c++)
      if (((m.of(c) & mask) != 0) == v) want = c;
    uint32_t got = 0;
    ASSERT_EQ(text(bp_cluster_table_find_first(t, a, b, mask, v, &got)), "");
    EXPECT_EQ(got, want) << a << "-" << b << " mask " << int(mask) << " v " << v;
  }
  range_list_t *excluded = rs_range_list_create();
  rs_range_list_add(excluded, R + 10, R + 500);
  uint32_t counts[3] = {};
  for (uint32_t c = 1; c <= top; c++)
    if (!(m.of(c) & 1) && !(c >= R + 10 && c <= R + 500)) counts[(c - 1) / R]++;
  uint32_t best = 0, first = 0, count = 0;
  for (uint32_t r = 0; r < 3; r++)
    if (counts[r] > counts[best]) best = r;
  ASSERT_EQ(text(bp_cluster_table_find_best_run(t, excluded, 1, false, &first, &count)), "");
  EXPECT_EQ(first, best * R + 1);
  EXPECT_EQ(count, counts[best]);
  rs_range_list_destroy(excluded);
  // The iterator returns the clusters with Corrupt or Verified set, in order.
  bp_cluster_table_iterator_t *it = bp_cluster_table_iterator_create(t, 16 | 32);
  std::vector<uint32_t> want, got;
  for (uint32_t c = 1; c <= top; c++)
    if (m.of(c) & 48) want.push_back(c);
  uint32_t total = 0;
  ASSERT_EQ(text(bp_cluster_table_iterator_count(it, &total)), "");
  EXPECT_EQ(total, want.size());
  for (uint32_t c = 0;;) {
    ASSERT_EQ(text(bp_cluster_table_iterator_next(it, &c)), "");
    if (c == 0) break;
    got.push_back(c);
    if (got.size() == 5) {
      ASSERT_EQ(text(bp_cluster_table_iterator_count(it, &total)), "");
      EXPECT_EQ(total, want.size());
    }
  }
  EXPECT_EQ(got, want);
  bp_cluster_table_iterator_destroy(it);
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
}

TEST(BpClusterTable, RunBoundariesAndFillValuesOfNewRuns) {
  table_dir dir("table_runs");
  cluster_world w;
  bp_cluster_table_t *t = open_table(w, dir.path);
  uint32_t first = 0, index = 0;
  bp_cluster_table_run_position(t, 3968, &first, &index);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(index, 3967u);
  bp_cluster_table_run_position(t, 3969, &first, &index);
  EXPECT_EQ(first, 3969u);
  EXPECT_EQ(index, 0u);
  // An empty table: best reusable run is run 1 with all R clusters.
  uint32_t count = 0;
  ASSERT_EQ(text(bp_cluster_table_find_best_run(t, nullptr, 1, false, &first, &count)), "");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, R);
  // A new run reads as its fill value: corrupt until set from a header.
  bool set = false;
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, 5000, BP_CLUSTER_FLAGS_CORRUPT, false, &set)), "");
  EXPECT_TRUE(set);
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, 5000, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &set)), "");
  EXPECT_FALSE(set);
  // All-of over a set and a clear flag answers 0, cached or not.
  EXPECT_EQ(bp_cluster_table_test_flags_cached(t, 5000, BP_CLUSTER_FLAGS_CORRUPT | BP_CLUSTER_FLAGS_SKIP_REUSE, true), 0u);
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, 5000, BP_CLUSTER_FLAGS_CORRUPT | BP_CLUSTER_FLAGS_SKIP_REUSE, true, &set)), "");
  EXPECT_FALSE(set);
  EXPECT_EQ(bp_cluster_table_get_cluster_count(t), 0u);
  ASSERT_EQ(text(bp_cluster_table_set_flag(t, 5000, BP_CLUSTER_FLAGS_VERIFIED, true, BP_CLUSTER_TABLE_QUIET)), "");
  EXPECT_EQ(bp_cluster_table_get_cluster_count(t), 5000u);
  bool changed = false;
  ASSERT_EQ(text(bp_cluster_table_clear_flag_above(t, 4999, BP_CLUSTER_FLAGS_VERIFIED, &changed)), "");
  EXPECT_TRUE(changed);
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, 5000, BP_CLUSTER_FLAGS_VERIFIED, false, &set)), "");
  EXPECT_FALSE(set);
  // Through the engine table: count -1 reaches the cluster count.
  ASSERT_EQ(text(bp_engine_table()->cluster_table_set_flag_range(t, 1, -1, BP_CLUSTER_FLAGS_VERIFIED, 1, 0)), "");
  uint32_t found = 0;
  ASSERT_EQ(text(bp_cluster_table_find_first(t, 1, 5000, BP_CLUSTER_FLAGS_VERIFIED, false, &found)), "");
  EXPECT_EQ(found, 0u);
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
}

TEST(BpClusterTable, ModeWordsDecideWhatIsLogged) {
  table_dir dir("table_modes");
  struct row {
    uint8_t flag;
    bool value;
    uint32_t mode;
    bool logged;
  } rows[] = {
      {BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_CORRECT, true},
      {BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET, false},
      {BP_CLUSTER_FLAGS_CORRUPT, false, BP_CLUSTER_TABLE_AUTO, false},
      {BP_CLUSTER_FLAGS_CORRUPT, true, BP_CLUSTER_TABLE_AUTO, true},
      {BP_CLUSTER_FLAGS_VERIFIED, true, BP_CLUSTER_TABLE_AUTO, true},
  };
  uint32_t cluster = 1;
  for (const row &r : rows) {
    cluster_world w;
    bp_cluster_table_t *t = open_table(w, dir.path);
    // Corrupt starts set (fill), the others clear; make the change real.
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, cluster, r.flag, !r.value, BP_CLUSTER_TABLE_QUIET)), "");
    const size_t before = w.log.count("is stale");
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, cluster, r.flag, r.value, r.mode)), "");
    EXPECT_EQ(w.log.count("is stale") - before, r.logged ? 1u : 0u) << int(r.flag) << " " << r.mode;
    // The same value again changes nothing and logs nothing.
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, cluster, r.flag, r.value, BP_CLUSTER_TABLE_CORRECT)), "");
    EXPECT_EQ(w.log.count("is stale") - before, r.logged ? 1u : 0u);
    if (r.logged) {
      EXPECT_TRUE(w.log.has("Cluster table: cluster " + std::to_string(cluster) + " flag \"" +
                            bp_cluster_flags_name(r.flag) + "\" is stale (" + (r.value ? "clear" : "set") +
                            ") with respect to the header. Correcting. Internal reference #CC8A629C."));
    }
    ASSERT_EQ(text(bp_cluster_table_close(t)), "");
    cluster++;
  }
}

TEST(BpClusterTable, CorruptMarksAndFullRunsReachDiskAtOnce) {
  table_dir dir("table_corrupt");
  cluster_world w;
  bp_cluster_table_t *t = open_table(w, dir.path);
  ASSERT_EQ(text(bp_cluster_table_set_flag_range(t, 1, 100, BP_CLUSTER_FLAGS_CORRUPT, false, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_EQ(text(bp_cluster_table_flush(t)), "");
  const int64_t writes = bp_statistics_get(w.statistics, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
  ASSERT_EQ(text(bp_cluster_table_set_flag(t, 7, BP_CLUSTER_FLAGS_CORRUPT, true, BP_CLUSTER_TABLE_QUIET)), "");
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT) - writes, 1);
  const std::vector<uint8_t> corrupt = bp_read_bytes(dir.tables() + "/corrupt.dat");
  ASSERT_GE(corrupt.size(), 512u);
  EXPECT_EQ(corrupt[0], 0x02) << "cluster 7 is bit 6 of byte 0";
  // 39 changes of one run stay in memory; the 40th (1% of 3968) writes it.
  for (uint32_t c = 1; c <= 39; c++)
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, c, BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET)), "");
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT) - writes, 1);
  ASSERT_EQ(text(bp_cluster_table_set_flag(t, 40, BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET)), "");
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT) - writes, 2);
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
}

// A run that fails its checksum keeps the bits it holds (a torn write's are
// each the old or the new), the flipped one included, and is written valid
// again; none of its clusters is forgotten to the fill value.
TEST(BpClusterTable, AFlippedRunKeepsTheBitsItHolds) {
  table_dir dir("table_flip");
  cluster_world w;
  bp_cluster_table_t *t = open_table(w, dir.path);
  ASSERT_EQ(text(bp_cluster_table_set_flag_range(t, 1, 2 * R, 0x3F, false, BP_CLUSTER_TABLE_QUIET)), "");
  // Some bits set in run 1 of both, so that reading them loads the run.
  ASSERT_EQ(text(bp_cluster_table_set_flag_range(t, R + 1, R + 10, BP_CLUSTER_FLAGS_SKIP_REUSE | BP_CLUSTER_FLAGS_CORRUPT,
                                                 true, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
  for (const char *name : {"corrupt", "reuse"}) {
    std::vector<uint8_t> bytes = bp_read_bytes(dir.tables() + "/" + name + ".dat");
    ASSERT_EQ(bytes.size(), 1024u);
    bytes[512 + 3] ^= 0x10;
    bp_write_bytes(dir.tables() + "/" + name + ".dat", bytes);
  }
  if (cluster_test_have_python()) {
    const std::string out = cluster_test_python_script("cluster_table.py", {dir.tables(), "512"});
    EXPECT_NE(out.find("corrupt bad 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reuse bad 1\n"), std::string::npos) << out;
  }
  t = open_table(w, dir.path, 2 * R, true);
  bool set = false;
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, R + 500, BP_CLUSTER_FLAGS_CORRUPT, false, &set)), "");
  EXPECT_FALSE(set);
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, R + 1, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &set)), "");
  EXPECT_TRUE(set);
  ASSERT_EQ(text(bp_cluster_table_get_flag(t, 1, BP_CLUSTER_FLAGS_CORRUPT, false, &set)), "");
  EXPECT_FALSE(set);
  for (const char *name : {"corrupt", "reuse"})
    EXPECT_TRUE(w.log.has("Checksum mismatch \"" + dir.tables() + "/" + name + ".dat\", run 1 repaired with the bits it holds."))
        << w.log.text();
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
  if (cluster_test_have_python()) {
    // Bit 3 of byte 3 (0x10) is cluster R + 28.
    const std::string out = cluster_test_python_script("cluster_table.py", {dir.tables(), "512"});
    const std::string kept = std::to_string(R + 1) + "-" + std::to_string(R + 10) + "," + std::to_string(R + 28) + "\n";
    EXPECT_NE(out.find("corrupt set " + kept), std::string::npos) << out;
    EXPECT_NE(out.find("reuse set " + kept), std::string::npos) << out;
  }
}

// Runs written after the last flush and a stop: the counts on disk are
// marked invalid before the first run write, so the next open rebuilds
// them and the densest run is found from the bits.
TEST(BpClusterTable, CountsLeftByAStopAreRebuiltAtOpen) {
  table_dir dir("table_stale");
  cluster_world w;
  const pid_t child = fork();
  if (child == 0) {
    bp_cluster_table_t *t = nullptr;
    error_stack_t *e = bp_cluster_table_open(&t, w.statistics, nullptr, dir.path.c_str(), w.settings, w.states, false, 0);
    if (e == nullptr) e = bp_cluster_table_set_flag_range(t, 1, 3 * R, BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET);
    if (e == nullptr) e = bp_cluster_table_flush(t);
    // Run 2 becomes the densest in reusable clusters; its writes reach disk
    // through the dirty threshold, and the stop comes before any flush.
    if (e == nullptr)
      e = bp_cluster_table_set_flag_range(t, 2 * R + 1, 2 * R + 2000, BP_CLUSTER_FLAGS_SKIP_REUSE, false, BP_CLUSTER_TABLE_QUIET);
    _exit(e == nullptr ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (cluster_test_have_python()) {
    const std::string out = cluster_test_python_script("cluster_table.py", {dir.tables(), "512"});
    EXPECT_NE(out.find("reuse runs=3 counts=stale"), std::string::npos) << out;
  }
  bp_cluster_table_t *again = open_table(w, dir.path, 3 * R, true);
  uint32_t first = 0, count = 0;
  ASSERT_EQ(text(bp_cluster_table_find_best_run(again, nullptr, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &first, &count)), "");
  EXPECT_EQ(first, 2 * R + 1);
  EXPECT_GE(count, 1960u);  // all but the last dirty changes
  ASSERT_EQ(text(bp_cluster_table_close(again)), "");
  if (cluster_test_have_python()) {
    const std::string out = cluster_test_python_script("cluster_table.py", {dir.tables(), "512"});
    EXPECT_NE(out.find("reuse runs=3 counts=valid"), std::string::npos) << out;
  }
}

// An old repository: the "fat" bitmap becomes "reuse", the settings
// version is raised step by step, and a cluster table verify is due.
TEST(BpClusterTable, OldRepositoriesAreUpgraded) {
  table_dir dir("table_upgrade");
  cluster_world w;
  bp_cluster_table_t *t = open_table(w, dir.path);
  ASSERT_EQ(text(bp_cluster_table_set_flag_range(t, 1, 100, 0x3F, false, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_EQ(text(bp_cluster_table_set_flag_range(t, 5, 9, BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
  fs::rename(dir.tables() + "/reuse.dat", dir.tables() + "/fat.dat");
  fs::rename(dir.tables() + "/reuse_counts.dat", dir.tables() + "/fat_counts.dat");
  w.settings->version = 110;
  const size_t recreated = w.log.count("missing, recreated.");
  t = open_table(w, dir.path, 100, true);
  EXPECT_TRUE(w.log.has("Upgrading cluster fat table to cluster reuse table."));
  EXPECT_TRUE(w.log.has("Upgrade cluster table to include \"Verified\" table."));
  EXPECT_EQ(w.log.count("missing, recreated."), recreated);  // silent while upgrading
  EXPECT_EQ(bp_settings_get_version(w.settings), 122u);
  EXPECT_TRUE(bp_cluster_table_needs_verify(t));
  EXPECT_EQ(bp_states_get(w.states, 28), 1u);
  EXPECT_EQ(bp_states_get(w.states, 29), 1u);
  for (uint32_t c = 1; c <= 12; c++) {
    bool set = false;
    ASSERT_EQ(text(bp_cluster_table_get_flag(t, c, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &set)), "");
    EXPECT_EQ(set, c >= 5 && c <= 9) << c;
  }
  EXPECT_FALSE(fs::exists(dir.tables() + "/fat.dat"));
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
  // The next open runs no upgrade again; the unfinished recounts still ask
  // for a verify.
  const size_t before = w.log.count("Upgrading");
  t = open_table(w, dir.path, 100, true);
  EXPECT_EQ(w.log.count("Upgrading"), before);
  EXPECT_TRUE(w.log.has("A background cluster table verify did not complete"));
  EXPECT_TRUE(bp_cluster_table_needs_verify(t));
  ASSERT_EQ(text(bp_cluster_table_close(t)), "");
}

// Hostile bitmap files: random bytes, random splits, and good files with a
// few bytes changed; the table may refuse them, never assert.
TEST(BpClusterTable, RandomBitmapFilesNeverAssert) {
  std::mt19937 rng(1163);
  for (int round = 0; round < 120; round++) {
    std::vector<uint8_t> bytes(rng() % 3000);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    if (round % 3 == 0 && bytes.size() > 1100) {
      // Two whole runs of zeros with their digests wrong or right by chance.
      std::fill(bytes.begin() + 1, bytes.begin() + 1025, 0);
    }
    ASSERT_EQ(fuzz_cluster_table(bytes.data(), bytes.size()), 0);
  }
}

}  // namespace
