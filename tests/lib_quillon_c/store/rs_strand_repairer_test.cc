// rs_strand_repairer: a deleted or corrupted index is rebuilt from the heap
// to equal the model; a damaged heap is recovered keeping every intact
// strand, the first damaged heap saved; a stop at every write (and every
// rename) of an index rebuild, a recovery or an upgrade reopens to the old
// or the new files with no strand lost; a recovery stopped between its
// renames is put back by recreate; the user data upgrade converts every
// element.
#include "lib_quillon_c/store/rs_strand_repairer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/store/strand_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

using namespace strand_test;
const uint32_t kHeapBlock = 512;
using model = std::map<uint64_t, std::vector<bytes>>;

// Opening an index needs a log.
log_t *tlog() {
  static store_log log;
  return log.get();
}

// As the BLOB tree's, a strand's first segment starts with its key and its
// user data, so that the index can be derived from the heap.
bytes first_segment(uint64_t k, size_t extra) {
  bytes s = key_bytes(k), u = key_bytes(k * 7 + 1);
  s.insert(s.end(), u.begin(), u.end());
  s.insert(s.end(), extra, static_cast<unsigned char>(k));
  return s;
}

class Files {
 public:
  Files() : dir_(tmp_.path() + "/") {}
  const char *dir() const { return dir_.c_str(); }
  std::string path(const char *part, bool heap) const {
    return rs_strand_system_path(dir(), "s", part, heap);
  }
  error_stack_t *create() {
    uint64_t size = 0;
    return rs_strand_system_create(dir(), "s", kKey, kUser, 4096, kHeapBlock, &settings_, nullptr,
                                   nullptr, &size);
  }
  error_stack_t *open(strand_system_t **s) {
    return rs_strand_system_open(s, dir(), "s", kKey, "test", 8, 8, &settings_, nullptr, tlog());
  }
  // Stores the model's strands and closes the system.
  void fill(const model &m) {
    strand_system_t *s = nullptr;
    ASSERT_EQ(store_texts(open(&s)), "");
    for (const auto &kv : m) {
      std::vector<block_t> blocks;
      for (const bytes &b : kv.second) blocks.push_back(blk(b));
      bytes kb = key_bytes(kv.first), ub = key_bytes(kv.first * 7 + 1);
      block_t key = blk(kb), ud = blk(ub);
      strand_t *st = nullptr;
      ASSERT_EQ(store_texts(rs_strand_store(s, &key, &ud, blocks, nullptr, &st)), "");
      rs_strand_close(st);
    }
    uint64_t size = 0;
    ASSERT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
  }
  // The strands the system holds, read whole (user data checked too).
  model read_back(bool *ok) {
    model m;
    strand_system_t *s = nullptr;
    error_stack_t *es = open(&s);
    *ok = es == nullptr;
    if (es != nullptr) {
      ADD_FAILURE() << store_texts(es);
      return m;
    }
    strand_iterator_t *it = nullptr;
    EXPECT_EQ(store_texts(rs_strand_iterator_create(&it, s, BPLUSTREE_ITERATE_ALL,
                                                    BPLUSTREE_FORWARD, nullptr, nullptr)),
              "");
    while (it != nullptr && !rs_strand_iterator_at_end(it)) {
      strand_t *st = nullptr;
      EXPECT_EQ(store_texts(rs_strand_iterator_get_strand(it, &st)), "");
      bytes key = of(rs_strand_iterator_key(it));
      uint64_t k = 0;
      for (unsigned char c : key) k = k << 8 | c;
      // An upgraded index widens the user data with 0xee bytes.
      bytes ud = of(rs_strand_iterator_user_data(it)), want = key_bytes(k * 7 + 1);
      if (ud.size() > want.size()) want.resize(ud.size(), 0xee);
      EXPECT_EQ(ud, want);
      std::vector<bytes> segs;
      for (uint64_t offset = 0;;) {
        strand_offset_map_t e;
        block_t *data = nullptr;
        error_stack_t *r = rs_strand_read(st, nullptr, offset, &e, nullptr);
        if (r != nullptr || e.address == 0) {
          es_free(r);
          break;
        }
        r = rs_strand_read(st, nullptr, offset, &e, &data);
        if (r != nullptr) {
          es_free(r);
          segs.push_back(bytes{0xba, 0xd0});
          break;
        }
        segs.push_back(of(data));
        offset += data->length;
        block_destroy(data);
      }
      m[k] = segs;
      rs_strand_close(st);
      EXPECT_EQ(store_texts(rs_strand_iterator_next(it, nullptr)), "");
    }
    if (it != nullptr) rs_strand_iterator_destroy(it);
    uint64_t size = 0;
    EXPECT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
    return m;
  }
  // Rebuilds the index from the heap (the owner's walk).
  error_stack_t *rebuild(strand_system_t *system = nullptr) {
    strand_repairer_t *r = nullptr;
    error_stack_t *es = rs_strand_repairer_create(&r, dir(), "s", "test", false, kKey, kUser,
                                                  4096, kHeapBlock, 3, 8, 8, system, nullptr,
                                                  tlog());
    if (es != nullptr) return es;
    while (es == nullptr && !rs_strand_repairer_at_end(r)) {
      block_t *data = nullptr;
      bool last = false;
      es = rs_strand_repairer_read(r, nullptr, &data, &last);
      if (es == nullptr && data->length >= kKey + kUser) {
        block_t key = {data->address, kKey};
        block_t ud = {static_cast<unsigned char *>(data->address) + kKey, kUser};
        es = rs_strand_repairer_add(r, &key, &ud, nullptr);
      }
      if (data != nullptr) block_destroy(data);
      if (es == nullptr) es = rs_strand_repairer_next(r, nullptr);
    }
    error_stack_t *done = rs_strand_repairer_destroy(r, es == nullptr, nullptr);
    return es != nullptr ? (es_free(done), es) : done;
  }

 private:
  store_temp_dir tmp_;
  std::string dir_;
  disk_heap1_settings_t settings_ = {16, 2, 0, 0, 0};
};

model random_model(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  model m;
  for (int i = 0; i < n; i++) {
    uint64_t k = rng() % 1000 + 1;
    std::vector<bytes> segs = {first_segment(k, rng() % 300)};
    for (uint32_t j = rng() % 3; j > 0; j--) segs.push_back(bytes(rng() % 2000 + 1, static_cast<unsigned char>(rng())));
    m[k] = segs;
  }
  return m;
}

TEST(StrandRepairer, DeletedOrCorruptIndexIsRebuiltToTheModel) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupted index" : "deleted index");
    Files f;
    ASSERT_EQ(store_texts(f.create()), "");
    model m = random_model(corrupt ? 3 : 4, 40);
    f.fill(m);
    std::string index = f.path("_index", false);
    if (corrupt) {
      for (int i = 0; i < 2; i++) {
        std::string any = index + (i == 0 ? ".dat" : "");
        if (store_file_size(any) != UINT64_MAX && store_file_size(any) > 0)
          store_write_file(any, bytes(store_file_size(any), 0x5a));
      }
    } else {
      bplustree_delete_files(index.c_str());
      strand_system_t *s = nullptr;
      error_stack_t *es = f.open(&s);
      EXPECT_NE(es, nullptr);
      es_free(es);
      uint64_t size = 0;
      ASSERT_EQ(store_texts(bplustree_create(index.c_str(), 4096, kKey, kUser, nullptr, nullptr, &size)), "");
    }
    ASSERT_EQ(store_texts(f.rebuild()), "");
    bool ok = false;
    EXPECT_EQ(f.read_back(&ok), m);
    EXPECT_TRUE(bplustree_files_absent(f.path("_temp_index", false).c_str()));
  }
}

TEST(StrandRepairer, EmptyHeapIsAtEndAndOldStrandsGoStale) {
  Files f;
  ASSERT_EQ(store_texts(f.create()), "");
  f.fill({{5, {first_segment(5, 10)}}});
  strand_system_t *s = nullptr;
  ASSERT_EQ(store_texts(f.open(&s)), "");
  bytes kb = key_bytes(5);
  block_t key = blk(kb);
  strand_t *st = nullptr;
  ASSERT_EQ(store_texts(rs_strand_open(s, &key, nullptr, &st)), "");
  ASSERT_EQ(store_texts(f.rebuild(s)), "");
  strand_offset_map_t e;
  EXPECT_EQ(store_code(rs_strand_read(st, nullptr, 0, &e, nullptr)), STRAND_ERROR_STALE);
  rs_strand_close(st);
  uint64_t size = 0;
  ASSERT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
  // A heap without data lists: the repairer starts at its end.
  Files empty;
  ASSERT_EQ(store_texts(empty.create()), "");
  strand_repairer_t *r = nullptr;
  ASSERT_EQ(store_texts(rs_strand_repairer_create(&r, empty.dir(), "s", "t", false, kKey, kUser, 4096,
                                                  kHeapBlock, 4, 8, 8, nullptr, nullptr, tlog())),
            "");
  EXPECT_TRUE(rs_strand_repairer_at_end(r));
  EXPECT_EQ(rs_strand_repairer_position(r), store_file_size(empty.path("_data", true)));
  EXPECT_EQ(store_texts(rs_strand_repairer_destroy(r, false, nullptr)), "");
}

// A damaged block in one strand's chain: recovery keeps every other strand;
// the saved file keeps the first damaged heap across a second recovery.
TEST(StrandRepairer, RecoveryKeepsEveryIntactStrand) {
  Files f;
  ASSERT_EQ(store_texts(f.create()), "");
  model m = random_model(8, 30);
  f.fill(m);
  std::string data = f.path("_data", true);
  bytes heap = store_read_file(data);
  // Damage the middle of the file: some strands lose a span.
  size_t at = heap.size() / 2 / kHeapBlock * kHeapBlock + 124;
  for (size_t i = 0; i < kHeapBlock && at + i < heap.size(); i++) heap[at + i] ^= 0xff;
  store_write_file(data, heap);
  bytes damaged = heap;
  for (int round = 0; round < 2; round++) {
    disk_heap1_settings_t st = {16, 2, 0, 0, 0};
    ASSERT_EQ(store_texts(rs_strand_system_recover_data(f.dir(), "s", "test", true, kHeapBlock, &st,
                                                        nullptr, nullptr, tlog())),
              "");
    EXPECT_EQ(store_read_file(f.path("_saved_data", true)), damaged);
    EXPECT_EQ(store_file_size(f.path("_rec_data", true)), UINT64_MAX);
  }
  bplustree_delete_files(f.path("_index", false).c_str());
  uint64_t size = 0;
  ASSERT_EQ(store_texts(bplustree_create(f.path("_index", false).c_str(), 4096, kKey, kUser, nullptr, nullptr, &size)), "");
  ASSERT_EQ(store_texts(f.rebuild()), "");
  bool ok = false;
  model back = f.read_back(&ok);
  ASSERT_TRUE(ok);
  size_t lost = 0;
  for (const auto &kv : m) {
    auto it = back.find(kv.first);
    if (it == back.end()) {
      lost++;
      continue;
    }
    EXPECT_EQ(it->second, kv.second) << "strand " << kv.first;
  }
  // One damaged block touches at most a few strands.
  EXPECT_LE(lost, 3u);
  EXPECT_GE(back.size(), m.size() - 3);
}

TEST(StrandRepairer, RecreateMakesAnEmptyHeapOrRestoresTheRecovery) {
  Files f;
  ASSERT_EQ(store_texts(f.create()), "");
  model m = random_model(12, 10);
  f.fill(m);
  bool created = true;
  ASSERT_EQ(store_texts(rs_strand_system_recreate_data(f.dir(), "s", kHeapBlock, nullptr, nullptr, &created)), "");
  EXPECT_FALSE(created);
  // A recovery stopped after moving the data away: the complete recovery
  // file is put back, not replaced by an empty heap.
  std::string data = f.path("_data", true), rec = f.path("_rec_data", true);
  ASSERT_EQ(rename(data.c_str(), rec.c_str()), 0);
  store_log log;
  ASSERT_EQ(store_texts(rs_strand_system_recreate_data(f.dir(), "s", kHeapBlock, nullptr, log.get(), &created)), "");
  EXPECT_TRUE(created);
  bool ok = false;
  EXPECT_EQ(f.read_back(&ok), m);
  // No recovery file: an empty heap, and the log says so.
  ASSERT_EQ(unlink(data.c_str()), 0);
  ASSERT_EQ(store_texts(rs_strand_system_recreate_data(f.dir(), "s", kHeapBlock, nullptr, log.get(), &created)), "");
  EXPECT_TRUE(created);
  EXPECT_TRUE(log.logged("was missing, recreated.", LOG_LEVEL_WARNING));
  strand_system_t *s = nullptr;
  ASSERT_EQ(store_texts(f.open(&s)), "");
  EXPECT_EQ(rs_strand_system_data_list_count(s), 0u);
  uint64_t size = 0;
  ASSERT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
}

// A stop at every write of an index rebuild: the system reopens to the old
// or the rebuilt index, and every strand is there.
TEST(StrandRepairer, StopAtEveryWriteOfARebuildLosesNoStrand) {
  Files counting;
  ASSERT_EQ(store_texts(counting.create()), "");
  model m = random_model(21, 25);
  counting.fill(m);
  fault_counts counts = fault_count([&] { return store_code(counting.rebuild()) == 0 ? 0 : 3; });
  ASSERT_GT(counts.writes, 2u);
  for (uint64_t n = 1; n <= counts.writes; n++) {
    SCOPED_TRACE("stop at write " + std::to_string(n));
    Files f;
    ASSERT_EQ(store_texts(f.create()), "");
    f.fill(m);
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.n = n;
    int rc = fault_run_child(plan, [&] { return store_code(f.rebuild()) == 0 ? 0 : 3; });
    ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == 0) << rc;
    bool ok = false;
    EXPECT_EQ(f.read_back(&ok), m);
  }
}

void widen(const block_t *source, block_t *destination, log_t *) {
  memset(destination->address, 0xee, destination->length);
  memcpy(destination->address, source->address, source->length);
}

// The inodes of the index's data file and journal (0 when absent).
std::pair<ino_t, ino_t> index_inodes(const Files &f) {
  std::string index = f.path("_index", false);
  struct stat st;
  ino_t data = stat((index + ".dat").c_str(), &st) == 0 ? st.st_ino : 0;
  ino_t journal = stat((index + "_journal.dat").c_str(), &st) == 0 ? st.st_ino : 0;
  return {data, journal};
}

// Runs the scenario on fresh files stopped at each of its writes and then at
// each of its renames; check looks at what a stop left, given the heap file
// as it was before the scenario.  A journal left beside the index's data
// file always came with it: both are the old ones or both are new.
void stop_at_every_write_and_rename(const model &m, const std::function<int(Files &)> &scenario,
                                    const std::function<void(Files &, const bytes &)> &check) {
  Files counting;
  ASSERT_EQ(store_texts(counting.create()), "");
  counting.fill(m);
  fault_counts counts = fault_count([&] { return scenario(counting); });
  ASSERT_GT(counts.writes, 2u);
  ASSERT_GT(counts.renames, 1u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_RENAME}) {
    uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.renames;
    for (uint64_t n = 1; n <= total; n++) {
      fault_plan plan;
      plan.mode = FAULT_STOP;
      plan.target = target;
      plan.n = n;
      SCOPED_TRACE(fault_plan_text(plan));
      Files f;
      ASSERT_EQ(store_texts(f.create()), "");
      f.fill(m);
      bytes heap = store_read_file(f.path("_data", true));
      std::pair<ino_t, ino_t> before = index_inodes(f);
      ASSERT_NE(before.second, 0u);
      int rc = fault_run_child(plan, [&] { return scenario(f); });
      ASSERT_EQ(rc, FAULT_CHILD_STOPPED);
      std::pair<ino_t, ino_t> after = index_inodes(f);
      ASSERT_NE(after.first, 0u);
      if (after.second != 0) {
        EXPECT_EQ(after.first == before.first, after.second == before.second);
      }
      check(f, heap);
    }
  }
}

// Recovery and the index rebuild that follows it, as the owner runs them: a
// stop anywhere leaves a heap that recreate puts in place (the old one or
// the recovered one), an index that opens, and, after the rebuild is run
// again, every strand; the saved heap is always the original.
TEST(StrandRepairer, StopAtEveryWriteAndRenameOfARecoveryLosesNoStrand) {
  model m = random_model(40, 8);
  disk_heap1_settings_t settings = {16, 2, 0, 0, 0};
  auto scenario = [&](Files &f) {
    error_stack_t *es = rs_strand_system_recover_data(f.dir(), "s", "test", true, kHeapBlock,
                                                      &settings, nullptr, nullptr, tlog());
    if (es == nullptr) es = f.rebuild();
    return store_code(es) == 0 ? 0 : 3;
  };
  auto check = [&](Files &f, const bytes &original) {
    bool created = false;
    ASSERT_EQ(store_texts(rs_strand_system_recreate_data(f.dir(), "s", kHeapBlock, nullptr, tlog(),
                                                         &created)),
              "");
    if (store_file_size(f.path("_saved_data", true)) != UINT64_MAX) {
      EXPECT_EQ(store_read_file(f.path("_saved_data", true)), original);
    }
    strand_system_t *s = nullptr;
    ASSERT_EQ(store_texts(f.open(&s)), "");
    uint64_t size = 0;
    ASSERT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
    ASSERT_EQ(store_texts(f.rebuild()), "");
    bool ok = false;
    EXPECT_EQ(f.read_back(&ok), m);
  };
  stop_at_every_write_and_rename(m, scenario, check);
}

// The upgrade's index swap: a stop anywhere reopens to the old narrow index
// or the widened one, never a journal of the other, and every strand.
TEST(StrandRepairer, StopAtEveryWriteAndRenameOfAnUpgradeLosesNoStrand) {
  model m = random_model(41, 15);
  auto scenario = [&](Files &f) {
    strand_system_t *s = nullptr;
    error_stack_t *es = f.open(&s);
    if (es != nullptr) return store_code(es) == 0 ? 0 : 3;
    uint32_t node = 0;
    es = rs_strand_system_upgrade_user_data(s, &node, 12, 8, 8, tlog(), "up", widen);
    uint64_t size = 0;
    es = es != nullptr ? es : rs_strand_system_close(s, nullptr, &size);
    return store_code(es) == 0 ? 0 : 3;
  };
  auto check = [&](Files &f, const bytes &) {
    bool ok = false;
    EXPECT_EQ(f.read_back(&ok), m);
    EXPECT_TRUE(ok);
  };
  stop_at_every_write_and_rename(m, scenario, check);
}

TEST(StrandRepairer, UpgradeWidensEveryElement) {
  Files f;
  ASSERT_EQ(store_texts(f.create()), "");
  model m = random_model(30, 20);
  f.fill(m);
  strand_system_t *s = nullptr;
  ASSERT_EQ(store_texts(f.open(&s)), "");
  uint32_t node = 0;
  EXPECT_NE(files_assertion_text([&] {
              es_free(rs_strand_system_upgrade_user_data(s, &node, kUser, 8, 8, tlog(), "up", widen));
            }).find("User data length must grow."),
            std::string::npos);
  ASSERT_EQ(store_texts(rs_strand_system_upgrade_user_data(s, &node, 12, 8, 8, tlog(), "up", widen)), "");
  EXPECT_GT(node, 0u);
  EXPECT_EQ(rs_strand_system_user_data_width(s), 12u);
  for (const auto &kv : m) {
    bytes kb = key_bytes(kv.first);
    block_t key = blk(kb);
    strand_t *st = nullptr;
    ASSERT_EQ(store_texts(rs_strand_open(s, &key, nullptr, &st)), "");
    bytes want = key_bytes(kv.first * 7 + 1);
    want.insert(want.end(), 4, 0xee);
    block_t ud = rs_strand_user_data(st);
    EXPECT_EQ(of(&ud), want);
    rs_strand_close(st);
  }
  uint64_t size = 0;
  ASSERT_EQ(store_texts(rs_strand_system_close(s, nullptr, &size)), "");
}

}  // namespace
