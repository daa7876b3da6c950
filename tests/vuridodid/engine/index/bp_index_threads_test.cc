// Eight threads of random inserts, deletes and lookups against a model
// (std::unordered_multimap under one lock), in every cache mode, with a
// ninth thread forcing a roll-over at each tenth of the work from 30% on,
// so cycles split and change mode under the workers. Each operation
// compares the index's answer with the model's while holding the cycle
// lock, which is what makes the pair atomic; after a close and a reopen
// every entry is still there. Lookups take the complete path and the
// two-stage path (in memory, then on disk) in turn. ORVIK_FULL=1 runs 10^5
// operations per thread; TSan runs fewer.
#include <gtest/gtest.h>

#include <atomic>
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
std::atomic<int> progress{0};  // operations done by all workers

#if defined(__SANITIZE_THREAD__)
const int kOperations = 1500;
#else
const int kOperations = 2500;
#endif

int operations() { return getenv("ORVIK_FULL") != nullptr ? 100000 : kOperations; }

uint64_t mix(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct model {
  std::mutex m;
  std::unordered_multimap<uint64_t, uint32_t> entries;
  std::set<uint32_t> of(uint64_t prefix) {
    std::lock_guard<std::mutex> g(m);
    std::set<uint32_t> out;
    auto range = entries.equal_range(prefix);
    for (auto it = range.first; it != range.second; ++it) out.insert(it->second);
    return out;
  }
  void add(uint64_t prefix, uint32_t cluster) {
    std::lock_guard<std::mutex> g(m);
    entries.emplace(prefix, cluster);
  }
  void remove(uint64_t prefix, uint32_t cluster) {
    std::lock_guard<std::mutex> g(m);
    auto range = entries.equal_range(prefix);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == cluster) {
        entries.erase(it);
        return;
      }
    }
  }
};

// One worker: inserts of fresh prefixes (some onto prefixes already there),
// deletes of its own entries, lookups of anyone's or of absent prefixes.
void work(index_fixture *x, model *truth, int thread, std::atomic<int> *faults) {
  uint64_t rng = 1000 + thread;
  std::vector<std::pair<uint64_t, uint32_t>> mine;
  std::vector<uint64_t> known;
  for (int op = 0; op < operations(); op++) {
    uint64_t r = mix(&rng) % 100;
    uint64_t prefix = mix(&rng);
    if (r >= 55 && r < 60 && !known.empty()) prefix = known[mix(&rng) % known.size()];
    index_hash h(prefix);
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(x->index, nullptr, h.bytes, &lock);
    std::set<uint32_t> seen;
    error_stack_t *e = nullptr;
    if (r < 60) {
      auto cluster = static_cast<uint32_t>(thread * 1000000 + op + 1);
      bool found = false;
      uint32_t c = 0;
      e = bp_index_match_budgeted(x->index, nullptr, nullptr, &lock, h.bytes, index_collect, &seen, &found, &c);
      if (seen != truth->of(prefix)) faults->fetch_add(1);
      // The model first: a split inside the insert hands the hash to a new
      // cycle this lock does not hold, where another thread may look at once.
      truth->add(prefix, cluster);
      if (e == nullptr) e = bp_index_insert_locked(x->index, nullptr, &lock, cluster, h.bytes);
      mine.emplace_back(prefix, cluster);
      known.push_back(prefix);
    } else if (r < 75 && !mine.empty()) {
      size_t i = mix(&rng) % mine.size();
      bp_index_unlock_cycle(x->index, nullptr, &lock);
      index_hash mh(mine[i].first);
      bp_index_lock_cycle(x->index, nullptr, mh.bytes, &lock);
      e = bp_index_delete_entry_locked(x->index, nullptr, &lock, mh.bytes, mine[i].second);
      truth->remove(mine[i].first, mine[i].second);
      mine[i] = mine.back();
      mine.pop_back();
    } else {
      if (r < 90 && !known.empty()) {
        prefix = known[mix(&rng) % known.size()];
        bp_index_unlock_cycle(x->index, nullptr, &lock);
        h = index_hash(prefix);
        bp_index_lock_cycle(x->index, nullptr, h.bytes, &lock);
      }
      bool found = false;
      uint32_t c = 0;
      if (op % 2 == 0) {
        e = bp_index_match_budgeted(x->index, nullptr, nullptr, &lock, h.bytes, index_collect, &seen, &found, &c);
      } else {
        uint32_t state = 0;
        e = bp_index_match(x->index, nullptr, &lock, h.bytes, index_collect, &seen, &state, &c);
        if (e == nullptr && state == BP_CYCLE_LOOKUP_UNKNOWN)
          e = bp_index_match_on_disk(x->index, nullptr, nullptr, &lock, h.bytes, index_collect, &seen, &found, &c);
      }
      if (seen != truth->of(prefix)) faults->fetch_add(1);
    }
    if (e != nullptr) {
      ADD_FAILURE() << es_text(e, 2);
      es_free(e);
    }
    bp_index_unlock_cycle(x->index, nullptr, &lock);
    progress++;
  }
}

TEST(IndexThreads, EightThreadsAgreeWithTheModelInEveryMode) {
  const char *names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
  for (uint32_t mode = 0; mode < 5; mode++) {
    SCOPED_TRACE(names[mode]);
    index_settings cs(mode);
    bp_scratch_dir dir;
    index_fixture x(cs.s, dir.path(), mode);
    ASSERT_EQ(x.open(), nullptr);
    model truth;
    std::atomic<int> faults{0};
    std::atomic<bool> done{false};
    std::atomic<int> rolled{0};
    progress = 0;
    // One roll-over at each tenth of the work from 30% on, so that each
    // mode runs a while as it was opened and then mixed with cheaper ones.
    std::thread roller([&] {
      const int total = 8 * operations();
      for (int step = 3; step < 10 && !done; step++) {
        while (!done && progress < total * step / 10) std::this_thread::yield();
        if (bp_index_roll_cache_mode(x.index)) rolled++;
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) workers.emplace_back(work, &x, &truth, t, &faults);
    for (std::thread &w : workers) w.join();
    done = true;
    roller.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(bp_index_get_cycle_count(x.index), 2u) << "no cycle split";
    EXPECT_EQ(bp_index_get_entry_count(x.index), truth.entries.size());
    printf("%s: %u cycles, %zu entries, %d cycles rolled, new cycles now %u\n", names[mode],
           bp_index_get_cycle_count(x.index), truth.entries.size(), rolled.load(), bp_index_get_cache_mode(x.index));
    ASSERT_EQ(x.close(), nullptr);
    ASSERT_EQ(x.open(), nullptr);
    std::unordered_map<uint64_t, std::set<uint32_t>> expected;
    for (const auto &kv : truth.entries) expected[kv.first].insert(kv.second);
    int wrong = 0;
    for (const auto &kv : expected) wrong += x.clusters(kv.first) != kv.second;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(bp_index_get_entry_count(x.index), truth.entries.size());
  }
}

}  // namespace
