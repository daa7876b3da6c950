// A sub-tree stopped (and losing power, cleanly or with a torn write) at
// every write, sync, rename and unlink of a run of stores, chunk appends,
// header updates and deletes, each made durable by its flush: it reopens in
// service, and what it holds is the model after the operations that
// returned, or after one more (the one under way); every BLOB there reads
// back whole. Its index then rebuilt from the heap brings back no BLOB
// whose delete had committed.
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_repair.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/engine/blob/blob_subtree_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

using namespace blob_subtree_test;

const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;
// tag -> chunks written and BLOB reference count (seed = tag's number).
using model_t = std::map<tag_t, std::pair<uint64_t, uint32_t>>;

const int kOps = 12;
const uint32_t kUpdatedReferences = 7;

tag_t tag_of(uint64_t n) {
  tag_t t(16, 0);
  t[7] = 5;
  for (int i = 0; i < 8; i++) t[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return t;
}

// Operation i: 0 store BLOB i/4+1 with its first chunk; 1 append its second
// chunk and flush; 2 update its BLOB reference count; 3 delete the BLOB
// stored two rounds before, when there.
model_t model_after(int done) {
  model_t m;
  for (int i = 0; i < done; i++) {
    uint64_t n = static_cast<uint64_t>(i / 4 + 1);
    if (i % 4 == 0) m[tag_of(n)] = {1, static_cast<uint32_t>(n % 5 + 1)};
    if (i % 4 == 1) m[tag_of(n)].first = 2;
    if (i % 4 == 2) m[tag_of(n)].second = kUpdatedReferences;
    if (i % 4 == 3 && n > 2) m.erase(tag_of(n - 2));
  }
  return m;
}

bp_blob_store_t *open_tag(bp_blob_bplus_tree_t *t, const tag_t &tag, log_t *log, error_stack_t **es) {
  bp_blob_bplus_tree_iterator_t *it = nullptr;
  *es = bp_blob_bplus_tree_iterator_create(t, BP_BLOB_ITERATE_KEY, false, tag.data(), log, &it);
  if (*es != nullptr) return nullptr;
  bp_blob_store_t *r = nullptr;
  if (!bp_blob_bplus_tree_iterator_at_end(it)) *es = bp_blob_bplus_tree_iterator_open(it, log, &r);
  bp_blob_bplus_tree_iterator_destroy(it);
  return r;
}

// Runs the operations; *done counts those that returned.
int run_ops(ground &g, const std::string &dir, log_t *log, uint64_t width, volatile int *done) {
  sub_tree s(g, dir, 5, log);
  if (code_of(s.open()) != 0) return 3;
  for (int i = 0; i < kOps; i++) {
    uint64_t n = static_cast<uint64_t>(i / 4 + 1);
    error_stack_t *es = nullptr;
    if (i % 4 == 0) {
      tag_t tag = tag_of(n);
      bp_blob_header_t *h = make_header(g.settings, tag.data(), n);
      bp_blob_blocklet_list_t *l = make_chunk(width, n, 0);
      bp_blob_store_t *r = nullptr;
      es = bp_blob_bplus_tree_store(s.t, h, l, log, &r);
      bp_blob_blocklet_list_destroy(l);
      bp_blob_header_destroy(h);
      if (r != nullptr) bp_blob_store_close(r);
    } else if (i % 4 == 1) {
      bp_blob_store_t *r = open_tag(s.t, tag_of(n), log, &es);
      if (r != nullptr) {
        bp_blob_blocklet_list_t *l = make_chunk(width, n, 1);
        es = bp_blob_store_write_blocklets(r, chunk_count(n, 0), l, log);
        bp_blob_blocklet_list_destroy(l);
        bp_blob_store_close(r);
        if (es == nullptr) es = bp_blob_bplus_tree_flush(s.t, log);
      }
    } else if (i % 4 == 2) {
      bp_blob_store_t *r = open_tag(s.t, tag_of(n), log, &es);
      if (r != nullptr) {
        bp_blob_header_t *h = bp_blob_store_get_header(r);
        bp_blob_header_set_reference_counts(h, kUpdatedReferences, bp_blob_header_get_blocklet_references(h));
        es = bp_blob_store_update_header(r, h, false, log);
        bp_blob_header_destroy(h);
        bp_blob_store_close(r);
      }
    } else if (n > 2) {
      bp_blob_store_t *r = open_tag(s.t, tag_of(n - 2), log, &es);
      bool deleted = false;
      if (r != nullptr) es = bp_blob_store_delete(r, log, &deleted);
    }
    if (es != nullptr) {
      es_free(es);
      return 4;
    }
    *done = i + 1;
  }
  return 0;
}

// What the sub-tree holds, with each BLOB's chunks checked; false when
// something cannot be read.
bool read_state(ground &g, const std::string &dir, log_t *log, uint64_t width, model_t *out, std::string *why,
                uint32_t *out_of_service = nullptr) {
  sub_tree s(g, dir, 5, log);
  error_stack_t *es = s.open();
  if (es != nullptr) {
    if (out_of_service != nullptr && es_get_code(es) == 17) *out_of_service = s.t->corruption_code;
    *why = "reopen: " + text_of(es);
    return false;
  }
  bp_blob_bplus_tree_iterator_t *it = nullptr;
  es = bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_ALL, false, nullptr, log, &it);
  std::vector<tag_t> tags;
  while (es == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
    tags.push_back(tag_bytes(bp_blob_bplus_tree_iterator_get_tag(it)));
    es = bp_blob_bplus_tree_iterator_next(it, log);
  }
  if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
  for (const tag_t &tag : tags) {
    if (es != nullptr) break;
    uint64_t n = 0;
    for (int i = 8; i < 16; i++) n = n << 8 | tag[i];
    bp_blob_store_t *r = open_tag(s.t, tag, log, &es);
    if (r == nullptr) break;
    bp_blob_header_t *h = bp_blob_store_get_header(r);
    uint32_t references = bp_blob_header_get_blob_references(h);
    bp_blob_header_destroy(h);
    bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(width, false);
    uint64_t chunks = 0, at = 0, first = 0;
    while (es == nullptr) {
      es = bp_blob_store_read_blocklets(r, at, got, log, &first);
      if (es != nullptr || bp_blob_blocklet_list_count(got) == 0) break;
      bp_blob_blocklet_list_t *want = make_chunk_as_read(width, n, chunks);
      bool same = bp_blob_blocklet_list_equal(got, want);
      bp_blob_blocklet_list_destroy(want);
      if (!same) {
        *why = "chunk differs";
        bp_blob_blocklet_list_destroy(got);
        bp_blob_store_close(r);
        return false;
      }
      at += chunk_count(n, chunks++);
    }
    bp_blob_blocklet_list_destroy(got);
    bp_blob_store_close(r);
    (*out)[tag] = {chunks, references};
  }
  if (es != nullptr) {
    if (out_of_service != nullptr && es_get_code(es) == 17) *out_of_service = s.t->corruption_code;
    *why = text_of(es);
    return false;
  }
  if (!bp_blob_bplus_tree_in_service(s.t)) {
    *why = "out of service";
    return false;
  }
  return true;
}

// The hash width, and a count of finished operations shared with the
// forked children.
class SubTreeCrash : public ::testing::Test {
 protected:
  bp_captured_log captured;
  uint64_t width = 0;
  volatile int *done = nullptr;
  bp_scratch_dir scratch;

  void SetUp() override {
    ground g;
    bp_blob_header_t *h = bp_blob_header_create(g.settings);
    width = bp_blob_header_list_hash_width(h, g.settings);
    bp_blob_header_destroy(h);
    void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    done = static_cast<volatile int *>(shared);
  }
  void TearDown() override {
    if (done != nullptr) munmap(const_cast<int *>(done), sizeof(int));
  }
};

TEST_F(SubTreeCrash, EveryStopLeavesTheModelBeforeOrAfterTheOperationUnderWay) {
  int run = 0;
  std::vector<std::string> repaired;
  auto fresh = [&]() {
    std::string dir = scratch.path() + "/run" + std::to_string(run++) + "/00000005/";
    ground g;
    EXPECT_EQ(text_of(bp_blob_bplus_tree_create_files(dir.c_str(), 5, g.settings, captured.log(), g.statistics,
                                                     false)),
              "");
    return dir;
  };
  {
    std::string dir = fresh();
    ground g;
    *done = 0;
    ASSERT_EQ(run_ops(g, dir, captured.log(), width, done), 0);
    model_t got;
    std::string why;
    ASSERT_TRUE(read_state(g, dir, captured.log(), width, &got, &why)) << why;
    ASSERT_EQ(got, model_after(kOps));
  }
  std::string count_dir = fresh();
  fault_counts counts = fault_count([&] {
    ground g;
    return run_ops(g, count_dir, captured.log(), width, done);
  });
  ASSERT_GT(counts.writes, 10u);
  struct target {
    fault_target at;
    uint64_t count;
  };
  for (const target &t : {target{FAULT_AT_WRITE, counts.writes}, target{FAULT_AT_SYNC, counts.syncs},
                          target{FAULT_AT_RENAME, counts.renames}, target{FAULT_AT_UNLINK, counts.unlinks}}) {
    // Power losses at a write twice: nothing of it lands, or half (torn).
    for (int way : {0, 1, 2}) {
      fault_mode mode = way == 0 ? FAULT_STOP : FAULT_POWER_LOSS;
      bool torn = way == 2;
      if (torn && t.at != FAULT_AT_WRITE) continue;
      for (uint64_t n = 1; n <= t.count; n++) {
        fault_plan plan;
        plan.mode = mode;
        plan.target = t.at;
        plan.n = n;
        plan.torn_bytes = torn ? -1 : 0;
        SCOPED_TRACE(fault_plan_text(plan));
        std::string dir = fresh();
        *done = 0;
        ASSERT_EQ(fault_run_child(plan,
                                  [&] {
                                    ground g;
                                    return run_ops(g, dir, captured.log(), width, done);
                                  }),
                  FAULT_CHILD_STOPPED);
        ground g;
        model_t got;
        std::string why;
        uint32_t code = 0;
        bool read = read_state(g, dir, captured.log(), width, &got, &why, &code);
        // Only a torn write in place (the heap's header, a span's link, a
        // rewritten full header) can leave damage: the sub-tree then leaves
        // service as data corruption, for its repair. A clean power loss
        // never does, since the heap is synced before the index names it.
        // After its repair it holds the old or the new state, less the
        // BLOBs the repair counted as lost (a torn span loses its BLOB; a
        // torn heap header loses none).
        uint64_t lost = 0;
        if (!read && torn && code == BP_BLOB_SUB_TREE_DATA_CORRUPT) {
          {
            sub_tree s(g, dir, 5, captured.log());
            // The class the read noticed, as the BLOB tree would hold it.
            if (code_of(s.open()) == 0) s.t->corruption_code = code;
            ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, captured.log(), &lost)), "");
          }
          repaired.push_back(fault_plan_text(plan) + ": " + why + " (" + std::to_string(lost) + " lost)");
          got.clear();
          read = read_state(g, dir, captured.log(), width, &got, &why, &code);
        }
        int d = *done;
        // The index lost after the cut and rebuilt from the heap brings
        // back what the reopened sub-tree held, but for the BLOB whose store
        // or delete was under way: never one whose delete had committed.
        if (read && lost == 0) {
          {
            std::remove(rs_strand_system_path(dir.c_str(), "blob", "_index", false).c_str());
            std::remove((rs_strand_system_path(dir.c_str(), "blob", "_index", false) + ".dat").c_str());
            sub_tree s(g, dir, 5, captured.log());
            ASSERT_EQ(code_of(s.open()), 17);
            uint64_t rebuilt_lost = 0;
            ASSERT_EQ(text_of(bp_blob_bplus_tree_repair(s.t, captured.log(), &rebuilt_lost)), "");
          }
          model_t rebuilt;
          std::string rebuilt_why;
          ASSERT_TRUE(read_state(g, dir, captured.log(), width, &rebuilt, &rebuilt_why)) << rebuilt_why;
          const uint64_t n = static_cast<uint64_t>(d / 4 + 1);
          for (const auto &b : rebuilt) {
            if (got.count(b.first) != 0) continue;
            EXPECT_TRUE(d % 4 == 0 && b.first == tag_of(n))
                << "after " << d << " operations the rebuild brought back BLOB " << hex(b.first);
          }
          for (const auto &b : got) {
            if (rebuilt.count(b.first) != 0) continue;
            EXPECT_TRUE(d % 4 == 3 && n > 2 && b.first == tag_of(n - 2))
                << "after " << d << " operations the rebuild lost BLOB " << hex(b.first);
          }
        }
        std::filesystem::remove_all(dir);  // a few hundred runs: keep the disk use small
        ASSERT_TRUE(read) << why;
        auto holds = [&](const model_t &m) {
          for (const auto &b : got) {
            auto at = m.find(b.first);
            if (at == m.end() || at->second != b.second) return false;
          }
          return m.size() == got.size() + lost;
        };
        EXPECT_TRUE(holds(model_after(d)) || holds(model_after(d + 1)))
            << "after " << d << " operations, " << lost << " lost";
        EXPECT_LE(lost, 1u);
      }
    }
  }
  for (const std::string &r : repaired) std::printf("repaired after %s\n", r.c_str());
}

// A repair (of a lost index, and of a torn heap header) failed, stopped or
// losing power at every write, sync, rename and unlink: the sub-tree then
// opens, or is repaired again within two more tries, and holds every BLOB.
TEST_F(SubTreeCrash, EveryStopOfARepairLeavesARepairThatFinishes) {
  std::string source = scratch.path() + "/source/00000005/";
  {
    ground g;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_create_files(source.c_str(), 5, g.settings, captured.log(), g.statistics,
                                                     false)),
              "");
    ASSERT_EQ(run_ops(g, source, captured.log(), width, done), 0);
  }
  std::string index = rs_strand_system_path(source.c_str(), "blob", "_index", false);
  std::string data = rs_strand_system_path(source.c_str(), "blob", "_data", true);
  struct damage {
    const char *name;
    std::function<void(const std::string &)> harm;
  };
  std::vector<damage> cases = {
      {"index lost",
       [](const std::string &dir) {
         std::remove(rs_strand_system_path(dir.c_str(), "blob", "_index", false).c_str());
         std::remove((rs_strand_system_path(dir.c_str(), "blob", "_index", false) + ".dat").c_str());
       }},
      {"heap header torn",
       [](const std::string &dir) {
         std::string p = rs_strand_system_path(dir.c_str(), "blob", "_data", true);
         std::vector<uint8_t> b = bp_read_bytes(p);
         b[30] ^= 0x10;
         bp_write_bytes(p, b);
       }},
  };
  const char *env = getenv("ORVIK_FULL");
  bool full = env != nullptr && std::string(env) == "1";
  int run = 0;
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    auto fresh = [&]() {
      std::string dir = scratch.path() + "/run" + std::to_string(run++) + "/00000005/";
      std::filesystem::create_directories(dir);
      for (const auto &e : std::filesystem::directory_iterator(source))
        std::filesystem::copy_file(e.path(), dir + e.path().filename().string());
      d.harm(dir);
      return dir;
    };
    auto repair = [&](const std::string &dir) {
      ground g;
      sub_tree s(g, dir, 5, captured.log());
      error_stack_t *es = s.open();
      if (es == nullptr) return 0;  // nothing left to repair
      es_free(es);
      return code_of(bp_blob_bplus_tree_repair(s.t, captured.log(), nullptr)) == 0 ? 0 : 5;
    };
    std::string count_dir = fresh();
    fault_counts counts = fault_count([&] { return repair(count_dir); });
    ASSERT_GT(counts.writes, 0u);
    struct target {
      fault_target at;
      uint64_t count;
    };
    for (const target &t : {target{FAULT_AT_WRITE, counts.writes}, target{FAULT_AT_SYNC, counts.syncs},
                            target{FAULT_AT_RENAME, counts.renames}, target{FAULT_AT_UNLINK, counts.unlinks}}) {
      // Every fourth write unless ORVIK_FULL=1 (CI time); the rest whole.
      uint64_t step = t.at == FAULT_AT_WRITE && !full ? 4 : 1;
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        for (uint64_t n = 1; n <= t.count; n += step) {
          fault_plan plan;
          plan.mode = mode;
          plan.target = t.at;
          plan.n = n;
          SCOPED_TRACE(fault_plan_text(plan));
          std::string dir = fresh();
          int status = fault_run_child(plan, [&] { return repair(dir); });
          ASSERT_TRUE(status == FAULT_CHILD_STOPPED || status == 0 || status == 5) << status;
          // A repair that fails leaves its class for the next try (a
          // heap found damaged only at the reopen is one more).
          int tries = 0;
          while (tries < 3 && repair(dir) != 0) tries++;
          EXPECT_LT(tries, 3);
          ground g;
          model_t got;
          std::string why;
          EXPECT_TRUE(read_state(g, dir, captured.log(), width, &got, &why)) << why;
          EXPECT_EQ(got, model_after(kOps));
          std::filesystem::remove_all(dir);
        }
      }
    }
  }
}

}  // namespace
