// Twelve threads insert and look up, each in a range of its own and all in
// one shared range and in each other's, while cycles split under them (the
// index grows from two cycles to hundreds) and a roll-over thread keeps
// moving cycles to cheaper modes. What a lock request must get right under
// that: the cycle it is handed owns the hash, so an insert never lands
// where the hash's later lookups do not look. Each lookup is compared with
// a model (std::unordered_map) while the cycle is held; at the end every
// entry is found, the count agrees, every entry sits in the cycle that owns
// it, and the same holds after a close and a reopen. ORVIK_FULL=1 runs
// 5 * 10^4 operations per thread; TSan runs fewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vuridodid/engine/index/index_test_util.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const int kThreads = 12;

#if defined(__SANITIZE_THREAD__)
const int kOperations = 1200;
#else
const int kOperations = 4000;
#endif

int operations() { return getenv("ORVIK_FULL") != nullptr ? 50000 : kOperations; }
// The prefixes every thread inserts into: some seven clusters each by the
// end, since hundreds of one prefix overfill a cycle that no split can
// divide, and the index then sifts them away as it should.
uint64_t shared() { return static_cast<uint64_t>(operations()) / 4; }

uint64_t mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The i-th prefix of a thread's own range; range kThreads is the shared one.
uint64_t prefix_of(uint64_t range, uint64_t i) { return mix(range << 40 | i); }

struct model {
  std::mutex m;
  std::unordered_map<uint64_t, std::set<uint32_t>> entries;
  std::set<uint32_t> of(uint64_t prefix) {
    std::lock_guard<std::mutex> g(m);
    auto it = entries.find(prefix);
    return it == entries.end() ? std::set<uint32_t>() : it->second;
  }
  void add(uint64_t prefix, uint32_t cluster) {
    std::lock_guard<std::mutex> g(m);
    entries[prefix].insert(cluster);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (const auto &kv : entries) n += kv.second.size();
    return n;
  }
};

struct run {
  index_fixture *x;
  model truth;
  std::atomic<int> wrong{0};
  std::atomic<int> inserted[kThreads] = {};  // own-range prefixes inserted so far
};

// One operation on prefix under its cycle lock: the lookup compared with
// the model and, when cluster is not 0, the insert after it.
void locked_op(run *r, uint64_t prefix, uint32_t cluster) {
  index_hash h(prefix);
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(r->x->index, nullptr, h.bytes, &lock);
  std::set<uint32_t> seen;
  bool found = false;
  uint32_t c = 0;
  error_stack_t *e =
      bp_index_match_budgeted(r->x->index, nullptr, nullptr, &lock, h.bytes, index_collect, &seen, &found, &c);
  if (e == nullptr && seen != r->truth.of(prefix)) r->wrong++;
  if (e == nullptr && cluster != 0) {
    // The model first: a split inside the insert hands the hash to a new
    // cycle this lock does not hold, where another thread may look at once.
    r->truth.add(prefix, cluster);
    e = bp_index_insert_locked(r->x->index, nullptr, &lock, cluster, h.bytes);
  }
  if (e != nullptr) {
    ADD_FAILURE() << es_text(e, 2);
    es_free(e);
  }
  bp_index_unlock_cycle(r->x->index, nullptr, &lock);
}

void work(run *r, int thread) {
  uint64_t rng = 77 + thread;
  for (int op = 0; op < operations(); op++) {
    uint64_t dice = mix(rng++) % 100;
    auto cluster = static_cast<uint32_t>(thread * 1000000 + op + 1);
    int mine = r->inserted[thread].load();
    if (dice < 40) {
      locked_op(r, prefix_of(thread, mine), cluster);
      r->inserted[thread].store(mine + 1);
    } else if (dice < 55) {
      locked_op(r, prefix_of(kThreads, mix(rng++) % shared()), cluster);
    } else if (dice < 70) {
      locked_op(r, prefix_of(kThreads, mix(rng++) % shared()), 0);
    } else if (dice < 85 && mine > 0) {
      locked_op(r, prefix_of(thread, mix(rng++) % mine), 0);
    } else {
      // Another thread's range, a little past what it has inserted, so
      // some lookups race its inserts and some find nothing.
      uint64_t other = mix(rng++) % kThreads;
      locked_op(r, prefix_of(other, mix(rng++) % (r->inserted[other].load() + 8)), 0);
    }
  }
}

// Entries of a cycle whose hash the cycle does not own: misplaced ones.
uint64_t misplaced(bp_index_t *index) {
  uint64_t bad = 0;
  bp_index_tree_t *tree = bp_index_get_tree(index);
  for (uint32_t k = 0; k < bp_index_get_cycle_count(index); k++) {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle_number(index, k, &lock);
    bp_cycle_t *image = nullptr;
    error_stack_t *e = bp_index_check_out_cycle(index, nullptr, &lock, &image);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    if (image != nullptr) {
      for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); b++) {
        const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(image, b);
        for (uint32_t s = 0; s < BP_CYCLE_BUCKET_ENTRIES; s++) {
          bp_cycle_entry_t entry = bp_cycle_bucket_entry(bucket, s);
          if (entry.cluster != 0 && !bp_index_tree_owns(tree, k, entry.prefix)) bad++;
        }
      }
      es_free(bp_index_check_in_cycle(index, nullptr, &lock, image));
    }
    bp_index_unlock_cycle(index, nullptr, &lock);
  }
  return bad;
}

// Model entries the index does not find.
int lost(index_fixture *x, model *truth) {
  int missing = 0;
  for (const auto &kv : truth->entries) missing += x->clusters(kv.first) != kv.second;
  return missing;
}

TEST(IndexLockRace, OverlappingAndDisjointRangesKeepEveryEntryWhereItsCycleIs) {
  for (uint32_t mode : {BP_CYCLE_MODE_MEMORY, BP_CYCLE_MODE_COMPACT, BP_CYCLE_MODE_HYBRID}) {
    SCOPED_TRACE(mode);
    index_settings cs(mode);
    // 31-bucket cycles: some 70 entries split one, so the run splits often.
    bp_settings_set(cs.s, BP_SETTING_INDEX_CYCLE_SIZE, 512 + 512 * 31);
    bp_settings_set(cs.s, BP_SETTING_INDEX_MIN_SIZE, 2 * 16384);
    bp_scratch_dir dir;
    index_fixture x(cs.s, dir.path(), mode);
    ASSERT_EQ(x.open(), nullptr);
    const uint32_t first = bp_index_get_cycle_count(x.index);
    run r;
    r.x = &x;
    std::atomic<bool> done{false};
    std::atomic<int> rolled{0};
    // Roll-overs all through the run: Memory and Compact cycles go to
    // Hybrid, then Hybrid ones to Disk, while locks come and go.
    std::thread roller([&] {
      while (!done) {
        if (bp_index_roll_cache_mode(x.index)) rolled++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) workers.emplace_back(work, &r, t);
    for (std::thread &w : workers) w.join();
    done = true;
    roller.join();
    uint32_t cycles = bp_index_get_cycle_count(x.index);
    printf("mode %u: %u cycles from %u, %zu entries, %d cycles rolled\n", mode, cycles, first, r.truth.count(),
           rolled.load());
    EXPECT_GT(cycles, 10 * first) << "too few splits to race";
    EXPECT_EQ(r.wrong.load(), 0) << "lookups that disagreed with the model";
    EXPECT_EQ(lost(&x, &r.truth), 0);
    EXPECT_EQ(misplaced(x.index), 0u);
    EXPECT_EQ(bp_index_get_entry_count(x.index), r.truth.count());
    ASSERT_EQ(x.close(), nullptr);
    ASSERT_EQ(x.open(), nullptr);
    EXPECT_EQ(lost(&x, &r.truth), 0);
    EXPECT_EQ(misplaced(x.index), 0u);
    EXPECT_EQ(bp_index_get_entry_count(x.index), r.truth.count());
  }
}

}  // namespace
