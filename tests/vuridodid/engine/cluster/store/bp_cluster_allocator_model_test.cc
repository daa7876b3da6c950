// Allocation under random stops: sessions in forked children open the
// cluster table, the body tree and the allocator, take back the truth from
// the bodies on disk (as the cache's check-ins do), then allocate batches,
// write a body for every number, free random live clusters and give numbers
// back (the unfilled ones, kept or not), until a stop at a random write (or a power loss) ends them. Every
// number handed out must be outside the numbers this session holds and
// must not carry a live body. 10^4 allocations here; ORVIK_FULL=1 runs
// 10^5.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kBody = 512;
const uint32_t kBatch = 16;
const size_t kLive = 3000;  // live clusters kept about this many

enum { kTwice = 40, kOverwrite = 41, kSetup = 42, kCall = 43 };

std::string base_dir() {
  // Bodies are synced one by one; tmpfs makes that cheap.
  const std::string name = "cluster_alloc_model_" + std::to_string(getpid());
  return fs::is_directory("/dev/shm") ? "/dev/shm/" + name : cluster_test_scratch("alloc_model");
}

void fill(uint32_t c, uint32_t generation, uint8_t *p) {
  memcpy(p, &c, 4);
  memcpy(p + 4, &generation, 4);
  for (uint32_t i = 8; i < kBody; i++) p[i] = static_cast<uint8_t>(c * 7 + generation * 13 + i);
}

// A live body: whole and written for this number.
bool live(bp_cluster_body_tree_t *tree, uint32_t c) {
  bp_cluster_body_t *b = bp_cluster_body_create();
  error_stack_t *e = bp_cluster_body_tree_read(tree, nullptr, c, b);
  bool ok = e == nullptr && bp_cluster_body_get_length(b) == kBody;
  if (ok) {
    uint8_t want[kBody];
    uint32_t generation = 0;
    memcpy(&generation, bp_cluster_body_get_buffer(b) + 4, 4);
    fill(c, generation, want);
    ok = memcmp(want, bp_cluster_body_get_buffer(b), kBody) == 0;
  }
  es_free(e);
  bp_cluster_body_destroy(b);
  return ok;
}

struct session_result {
  uint64_t allocated = 0;
};

// One session; its allocations are appended to the progress file (plain
// stdio: outside the faulted file layer).
int session(cluster_world &w, const std::string &dir, uint32_t seed, uint64_t budget, const std::string &progress) {
  bp_cluster_body_tree_t *tree = nullptr;
  if (bp_cluster_body_tree_open(&tree, nullptr, w.statistics, dir.c_str(), w.settings) != nullptr) return kSetup;
  const uint32_t highest = bp_cluster_body_tree_get_prepared(tree);
  bp_cluster_table_t *table = nullptr;
  if (bp_cluster_table_open(&table, w.statistics, nullptr, dir.c_str(), w.settings, w.states, true, highest) != nullptr)
    return kSetup;
  bp_cluster_allocator_t *a = nullptr;
  if (bp_cluster_allocator_create(&a, table, w.statistics, nullptr, w.settings) != nullptr) return kSetup;
  std::vector<uint32_t> alive;
  for (uint32_t c = 1; c <= highest; c++) {
    const bool here = live(tree, c);
    if (here) alive.push_back(c);
    if (bp_cluster_allocator_check_reusable(a, c, !here) != nullptr) return kCall;
  }
  std::mt19937 rng(seed);
  std::set<uint32_t> held;
  FILE *out = fopen(progress.c_str(), "a");
  uint64_t done = 0;
  array_t *numbers = array_new(4), *unused = array_new(4);
  while (done < budget) {
    array_set_count(numbers, 0);
    uint32_t fill_cluster = 0;
    if (bp_cluster_allocator_allocate(a, kBatch, &fill_cluster, numbers) != nullptr) return kCall;
    for (uint64_t i = 0; i < array_count(numbers); i++) {
      const uint32_t c = *static_cast<uint32_t *>(array_get(numbers, i));
      if (!held.insert(c).second) return kTwice;
      if (live(tree, c)) return kOverwrite;
    }
    array_set_count(unused, 0);
    for (uint64_t i = 0; i < array_count(numbers); i++) {
      const uint32_t c = *static_cast<uint32_t *>(array_get(numbers, i));
      if (rng() % 8 == 0) {  // a number the view did not fill
        array_append(unused, &c);
        continue;
      }
      bp_cluster_body_t *b = nullptr;
      if (bp_cluster_body_create_sized(nullptr, "model", kBody, &b) != nullptr) return kCall;
      fill(c, seed, bp_cluster_body_get_buffer(b));
      int64_t delta = kBody;
      error_stack_t *e = bp_cluster_body_tree_prepare(tree, nullptr, c);
      if (e == nullptr) e = bp_cluster_body_tree_write(tree, nullptr, c, b, false, &delta);
      bp_cluster_body_destroy(b);
      if (e == nullptr) e = bp_cluster_allocator_set_reusable(a, c, false, BP_CLUSTER_TABLE_QUIET);
      if (e != nullptr) return kCall;
      alive.push_back(c);
      // A filled number is a cluster now: it leaves the list for good.
      bp_cluster_allocator_give_back(a, c, false);
    }
    done += array_count(numbers);
    fprintf(out, "%u\n", static_cast<unsigned>(array_count(numbers)));
    fflush(out);
    bp_cluster_allocator_release(a, 0, unused, rng() % 2 == 0);
    for (uint64_t i = 0; i < array_count(numbers); i++) held.erase(*static_cast<uint32_t *>(array_get(numbers, i)));
    // Free clusters: more of them while many are alive.
    const size_t frees = alive.size() > kLive ? kBatch + 4 : rng() % kBatch;
    for (size_t i = 0; i < frees && !alive.empty(); i++) {
      const size_t k = rng() % alive.size();
      const uint32_t c = alive[k];
      alive[k] = alive.back();
      alive.pop_back();
      error_stack_t *e = bp_cluster_allocator_set_reusable(a, c, true, BP_CLUSTER_TABLE_QUIET);
      if (e == nullptr) e = bp_cluster_body_tree_truncate(tree, nullptr, c, 0, 0, -static_cast<int64_t>(kBody));
      if (e != nullptr) return kCall;
    }
  }
  array_free(numbers);
  array_free(unused);
  fclose(out);
  bp_cluster_allocator_destroy(a);
  if (bp_cluster_table_close(table) != nullptr) return kCall;
  if (bp_cluster_body_tree_close(tree, nullptr, true) != nullptr) return kCall;
  return FAULT_CHILD_FINISHED;
}

uint64_t progress_total(const std::string &path) {
  uint64_t total = 0;
  FILE *in = fopen(path.c_str(), "r");
  if (in == nullptr) return 0;
  unsigned n = 0;
  while (fscanf(in, "%u", &n) == 1) total += n;
  fclose(in);
  return total;
}

TEST(BpClusterAllocatorModel, NoNumberTwiceNoLiveBodyOverwrittenUnderStops) {
  const bool full = getenv("ORVIK_FULL") != nullptr && std::string(getenv("ORVIK_FULL")) == "1";
  const uint64_t target = full ? 100000 : 10000;
  const uint64_t per_session = full ? 4000 : 1000;
  const std::string dir = base_dir();
  const std::string progress = dir + ".progress";
  fs::remove_all(dir);
  fs::remove(progress);
  fs::create_directories(dir);
  cluster_world w;
  w.set(BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, 4 * (3968 / 8));
  std::mt19937 rng(59);
  int stops = 0, finishes = 0;
  for (uint32_t round = 1; progress_total(progress) < target; round++) {
    ASSERT_LT(round, 1000u) << "no progress";
    fault_plan p;
    p.mode = round % 3 == 0 ? FAULT_POWER_LOSS : FAULT_STOP;
    p.target = round % 2 ? FAULT_AT_WRITE : FAULT_AT_SYNC;
    p.n = 1 + rng() % (per_session * 5 / 4);
    p.torn_bytes = 0;
    const int rc = fault_run_child(p, [&] { return session(w, dir, round, per_session, progress); });
    ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED)
        << fault_plan_text(p) << " in round " << round << ": exit " << rc
        << (rc == kTwice ? " (a number handed out twice)" : rc == kOverwrite ? " (a live body handed out)" : "");
    (rc == FAULT_CHILD_STOPPED ? stops : finishes)++;
  }
  // A last session without faults finishes cleanly.
  ASSERT_EQ(session(w, dir, 0, 64, progress), FAULT_CHILD_FINISHED);
  const uint64_t total = progress_total(progress);
  bp_cluster_body_tree_t *tree = nullptr;
  ASSERT_EQ(bp_cluster_body_tree_open(&tree, nullptr, w.statistics, dir.c_str(), w.settings), nullptr);
  const uint32_t highest = bp_cluster_body_tree_get_prepared(tree);
  ASSERT_EQ(bp_cluster_body_tree_close(tree, nullptr, false), nullptr);
  printf("allocated %llu clusters over %d stopped and %d finished sessions; highest number %u\n",
         static_cast<unsigned long long>(total), stops, finishes, highest);
  EXPECT_GE(total, target);
  // Numbers were reused: far fewer than were handed out.
  EXPECT_LT(highest, total / 2);
  EXPECT_GT(stops, 0);
  fs::remove_all(dir);
  fs::remove(progress);
}

}  // namespace
