// The fault-injecting file layer itself: what each mode leaves on disk, seen
// through the runtime's file objects; renames and unlinks counted, failed,
// stopped; and one count per target across many threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"

namespace {

// Writes "aaaa" at 0, syncs, then "bbbb" at 4 and "cccc" at 0 unsynced.
int scenario(const std::string &path) {
  file_parallel_t *f = nullptr;
  if (file_parallel_open(nullptr, &f, path.c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED) != nullptr)
    return 20;
  uint64_t w = 0;
  int rc = 0;
  error_stack_t *es = file_parallel_write_at(f, "aaaa", 4, 0, &w);
  if (es == nullptr) es = file_parallel_sync(f);
  if (es == nullptr) es = file_parallel_write_at(f, "bbbb", 4, 4, &w);
  if (es == nullptr) es = file_parallel_write_at(f, "cccc", 4, 0, &w);
  if (es != nullptr) rc = es_get_code(es) == ES_CODE_ENOSPC ? 30 : 31;
  es_free(es);
  es_free(file_parallel_close(f));
  return rc;
}

std::string content(const std::string &path) {
  auto b = store_read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(FaultFiles, EachModeLeavesWhatItPromises) {
  store_temp_dir dir;
  std::string path = dir.file("f");
  struct {
    fault_mode mode;
    fault_target target;
    uint64_t n;
    int error;
    int64_t torn;
    int rc;
    const char *left;
  } cases[] = {
      {FAULT_FAIL, FAULT_AT_WRITE, 2, ENOSPC, -1, 30, "aaaa"},
      {FAULT_FAIL, FAULT_AT_WRITE, 3, EIO, -1, 31, "aaaabbbb"},
      {FAULT_FAIL, FAULT_AT_SYNC, 1, EIO, -1, 31, "aaaa"},
      {FAULT_STOP, FAULT_AT_WRITE, 3, EIO, -1, FAULT_CHILD_STOPPED, "aaaabbbb"},
      {FAULT_STOP, FAULT_AT_SYNC, 1, EIO, -1, FAULT_CHILD_STOPPED, "aaaa"},
      // Power loss: unsynced writes are gone; the N-th lands torn.
      {FAULT_POWER_LOSS, FAULT_AT_WRITE, 3, EIO, 1, FAULT_CHILD_STOPPED, "caaa"},
      {FAULT_POWER_LOSS, FAULT_AT_WRITE, 2, EIO, 2, FAULT_CHILD_STOPPED, "aaaabb"},
      {FAULT_POWER_LOSS, FAULT_AT_WRITE, 1, EIO, 2, FAULT_CHILD_STOPPED, "aa"},
      {FAULT_POWER_LOSS, FAULT_AT_SYNC, 1, EIO, -1, FAULT_CHILD_STOPPED, ""},
      {FAULT_FAIL, FAULT_AT_WRITE, 99, EIO, -1, 0, "ccccbbbb"},
  };
  for (auto &c : cases) {
    store_write_file(path, {});
    fault_plan p;
    p.mode = c.mode;
    p.target = c.target;
    p.n = c.n;
    p.error = c.error;
    p.torn_bytes = c.torn;
    int rc = fault_run_child(p, [&] { return scenario(path); });
    EXPECT_EQ(rc, c.rc) << fault_plan_text(p);
    EXPECT_EQ(content(path), c.left) << fault_plan_text(p);
  }
  // A bad patch fails the reads that touch it, in that file only.
  store_write_file(path, {'0', '1', '2', '3', '4', '5', '6', '7'});
  store_write_file(dir.file("other"), {'0', '1', '2', '3', '4', '5', '6', '7'});
  {
    fault_plan p;
    p.bad_file = path;
    p.bad_offset = 4;
    p.bad_length = 2;
    fault_files faults(p);
    for (const std::string &name : {path, dir.file("other")}) {
      file_parallel_t *f = nullptr;
      ASSERT_EQ(file_parallel_open(nullptr, &f, name.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED), nullptr);
      char buf[8];
      uint64_t got = 0;
      EXPECT_EQ(store_code(file_parallel_read_at(f, buf, 0, 4, &got)), 0);
      EXPECT_EQ(store_code(file_parallel_read_at(f, buf, 6, 2, &got)), 0);
      EXPECT_EQ(store_code(file_parallel_read_at(f, buf, 3, 2, &got)) != 0, name == path);
      es_free(file_parallel_close(f));
    }
  }
  store_write_file(path, {});
  fault_counts counts = fault_count([&] { return scenario(path); });
  EXPECT_EQ(counts.writes, 3u);
  EXPECT_EQ(counts.syncs, 1u);
}

// A file open for appending only (no reads through its descriptor) keeps
// what was synced when power is lost; the write under way lands torn at
// its end.
TEST(FaultFiles, PowerLossKeepsWhatAnAppendOnlyFileSynced) {
  store_temp_dir dir;
  const std::string path = dir.file("log");
  for (int64_t torn : {0, 2}) {
    store_write_file(path, {'0', '1'});
    fault_plan p;
    p.mode = FAULT_POWER_LOSS;
    p.target = FAULT_AT_WRITE;
    p.n = 3;
    p.torn_bytes = torn;
    const int rc = fault_run_child(p, [&] {
      file_t *f = nullptr;
      if (file_open(&f, path.c_str(), FILE_APPEND | FILE_CREATE | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED) != nullptr)
        return 20;
      error_stack_t *es = file_write(f, "aaaa", 4, nullptr);
      if (es == nullptr) es = file_sync(f);
      if (es == nullptr) es = file_write(f, "bbbb", 4, nullptr);
      if (es == nullptr) es = file_write(f, "cccc", 4, nullptr);
      const int code = es == nullptr ? 0 : 21;
      es_free(es);
      es_free(file_close(f));
      return code;
    });
    EXPECT_EQ(rc, FAULT_CHILD_STOPPED);
    EXPECT_EQ(content(path), std::string("01aaaa") + std::string("cccc", static_cast<size_t>(torn))) << torn;
  }
}

// Under a durable root a power loss also takes back the names a directory
// gained since its last sync: a file synced but not its directory is gone,
// and so is what a new directory holds until it is synced itself. Syncs: 1
// a, 2 the root, 3 b, 4 d/c, 5 the root, 6 d, 7 a again.
TEST(FaultFiles, PowerLossUnderADurableRootDropsNamesNotSynced) {
  store_temp_dir dir;
  const std::string root = dir.file("root");
  auto write_synced = [](const std::string &path) {
    file_t *f = nullptr;
    if (file_open(&f, path.c_str(), FILE_CREATE | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED) != nullptr) return false;
    error_stack_t *es = file_write(f, "x", 1, nullptr);
    if (es == nullptr) es = file_sync(f);
    const bool ok = es == nullptr;
    es_free(es);
    es_free(file_close(f));
    return ok;
  };
  auto sync_dir = [](const std::string &path) {
    error_stack_t *es = file_sync_directory(path.c_str());
    const bool ok = es == nullptr;
    es_free(es);
    return ok;
  };
  auto scenario = [&] {
    if (!write_synced(root + "/a") || !sync_dir(root) || !write_synced(root + "/b")) return 20;
    std::filesystem::create_directory(root + "/d");
    if (!write_synced(root + "/d/c") || !sync_dir(root) || !sync_dir(root + "/d")) return 21;
    return write_synced(root + "/a") ? 0 : 22;
  };
  struct {
    uint64_t n;
    bool modelled;
    const char *left;  // of a, b, d, d/c
  } cases[] = {
      {1, true, ""},  {3, true, "a"},          {4, true, "a"},
      {6, true, "a b d"}, {7, true, "a b d d/c"}, {4, false, "a b d d/c"},
  };
  for (auto &t : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    store_write_file(root + "/old", {'o'});
    fault_plan plan;
    plan.mode = FAULT_POWER_LOSS;
    plan.target = FAULT_AT_SYNC;
    plan.n = t.n;
    if (t.modelled) plan.durable_root = root;
    EXPECT_EQ(fault_run_child(plan, scenario), FAULT_CHILD_STOPPED) << t.n;
    std::string left;
    for (const char *name : {"a", "b", "d", "d/c"})
      if (std::filesystem::exists(root + "/" + name)) left += (left.empty() ? "" : " ") + std::string(name);
    EXPECT_EQ(left, t.left) << fault_plan_text(plan) << (t.modelled ? "" : " unmodelled");
    EXPECT_EQ(content(root + "/old"), "o");
  }
  EXPECT_EQ(fault_count(scenario).syncs, 7u);
}

// Under a durable root an unlink lasts only once its directory is synced:
// before that a power cut brings the file back with the bytes it had at its
// own last sync. Scenario: "x2" appended to x unsynced, x deleted (sync 1
// is y's), the root synced (2), z written (3).
TEST(FaultFiles, PowerLossUnderADurableRootBringsBackUnlinksNotSynced) {
  store_temp_dir dir;
  const std::string root = dir.file("root");
  auto scenario = [&] {
    file_parallel_t *p = nullptr;
    if (file_parallel_open(nullptr, &p, (root + "/x").c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED) != nullptr)
      return 20;
    uint64_t w = 0;
    error_stack_t *es = file_parallel_write_at(p, "x2", 2, 2, &w);
    es = es_merge(es, file_parallel_close(p));
    file_t *f = nullptr;
    const std::string x = root + "/x";
    if (es == nullptr) es = file_delete_tree(x.data(), x.size(), FT_K_FILE);
    for (const char *name : {"y", "", "z"}) {
      if (es != nullptr) break;
      if (*name == 0) {
        es = file_sync_directory(root.c_str());
        continue;
      }
      if ((es = file_open(&f, (root + "/" + name).c_str(), FILE_CREATE | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED)) !=
          nullptr)
        break;
      es = file_write(f, "n", 1, nullptr);
      if (es == nullptr) es = file_sync(f);
      es = es_merge(es, file_close(f));
    }
    const int rc = es == nullptr ? 0 : 21;
    es_free(es);
    return rc;
  };
  struct {
    uint64_t n;
    bool modelled;
    const char *x;  // x's bytes after the cut, "-" when it is gone
  } cases[] = {{1, true, "x1"}, {3, true, "-"}, {1, false, "-"}};
  for (auto &t : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    store_write_file(root + "/x", {'x', '1'});
    fault_plan plan;
    plan.mode = FAULT_POWER_LOSS;
    plan.target = FAULT_AT_SYNC;
    plan.n = t.n;
    if (t.modelled) plan.durable_root = root;
    EXPECT_EQ(fault_run_child(plan, scenario), FAULT_CHILD_STOPPED) << t.n;
    EXPECT_EQ(std::filesystem::exists(root + "/x") ? content(root + "/x") : "-", t.x)
        << fault_plan_text(plan) << (t.modelled ? "" : " unmodelled");
  }
  store_write_file(root + "/x", {'x', '1'});
  EXPECT_EQ(fault_count(scenario).syncs, 3u);
}

// Renames through the file layer count; the N-th one fails or stops before
// it takes effect.
TEST(FaultFiles, RenamesCountFailAndStop) {
  store_temp_dir dir;
  std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  auto renames = [&] {
    int rc = 0;
    if (file_rename(a.data(), a.size(), b.data(), b.size(), FT_K_FILE) != nullptr) rc |= 1;
    if (file_rename(b.data(), b.size(), c.data(), c.size(), FT_K_FILE) != nullptr) rc |= 2;
    return rc;
  };
  struct {
    fault_mode mode;
    uint64_t n;
    int rc;
    const char *left;  // the one of a, b, c that exists
  } cases[] = {
      {FAULT_STOP, 1, FAULT_CHILD_STOPPED, "a"},
      {FAULT_STOP, 2, FAULT_CHILD_STOPPED, "b"},
      {FAULT_FAIL, 2, 2, "b"},
      {FAULT_FAIL, 3, 0, "c"},
  };
  for (auto &t : cases) {
    for (const std::string &p : {a, b, c}) unlink(p.c_str());
    store_write_file(a, {'x'});
    fault_plan plan;
    plan.mode = t.mode;
    plan.target = FAULT_AT_RENAME;
    plan.n = t.n;
    EXPECT_EQ(fault_run_child(plan, renames), t.rc) << fault_plan_text(plan);
    EXPECT_EQ(store_file_size(dir.file(t.left)), 1u) << fault_plan_text(plan);
  }
  store_write_file(a, {'x'});
  unlink(c.c_str());
  fault_counts counts = fault_count(renames);
  EXPECT_EQ(counts.renames, 2u);
  EXPECT_EQ(counts.writes, 0u);
}

// Deletes go through the table: the N-th unlink fails with the planned
// errno, or stops before it takes effect; power lost there also drops what
// was never synced.
TEST(FaultFiles, UnlinksCountFailStopAndLosePower) {
  store_temp_dir dir;
  std::string f = dir.file("f"), a = dir.file("a"), b = dir.file("b");
  // "aaaa" synced and "bbbb" not, then a and b deleted: 10 + i (ENOSPC) or
  // 20 + i (any other error) for the first delete i that fails.
  auto scenario = [&] {
    file_parallel_t *p = nullptr;
    if (file_parallel_open(nullptr, &p, f.c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED) != nullptr)
      return 1;
    uint64_t w = 0;
    error_stack_t *es = file_parallel_write_at(p, "aaaa", 4, 0, &w);
    if (es == nullptr) es = file_parallel_sync(p);
    if (es == nullptr) es = file_parallel_write_at(p, "bbbb", 4, 4, &w);
    if (es == nullptr) es = file_parallel_close(p);
    if (es != nullptr) {
      es_free(es);
      return 2;
    }
    int i = 1;
    for (const std::string *name : {&a, &b}) {
      int32_t code = store_code(file_delete_tree(name->data(), name->size(), FT_K_FILE));
      if (code != 0) return (code == ES_CODE_ENOSPC ? 10 : 20) + i;
      i++;
    }
    return 0;
  };
  struct {
    fault_mode mode;
    uint64_t n;
    int error;
    int rc;
    bool a_left, b_left;
    const char *f_left;
  } cases[] = {
      {FAULT_FAIL, 1, EIO, 21, true, true, "aaaabbbb"},
      {FAULT_FAIL, 2, ENOSPC, 12, false, true, "aaaabbbb"},
      {FAULT_FAIL, 3, EIO, 0, false, false, "aaaabbbb"},
      {FAULT_STOP, 1, EIO, FAULT_CHILD_STOPPED, true, true, "aaaabbbb"},
      {FAULT_STOP, 2, EIO, FAULT_CHILD_STOPPED, false, true, "aaaabbbb"},
      {FAULT_POWER_LOSS, 1, EIO, FAULT_CHILD_STOPPED, true, true, "aaaa"},
      {FAULT_POWER_LOSS, 2, EIO, FAULT_CHILD_STOPPED, false, true, "aaaa"},
  };
  for (auto &c : cases) {
    store_write_file(f, {});
    store_write_file(a, {'x'});
    store_write_file(b, {'x'});
    fault_plan plan;
    plan.mode = c.mode;
    plan.target = FAULT_AT_UNLINK;
    plan.n = c.n;
    plan.error = c.error;
    EXPECT_EQ(fault_run_child(plan, scenario), c.rc) << fault_plan_text(plan);
    EXPECT_EQ(store_file_size(a) == 1, c.a_left) << fault_plan_text(plan);
    EXPECT_EQ(store_file_size(b) == 1, c.b_left) << fault_plan_text(plan);
    EXPECT_EQ(content(f), c.f_left) << fault_plan_text(plan);
  }
  store_write_file(f, {});
  store_write_file(a, {'x'});
  store_write_file(b, {'x'});
  fault_counts counts = fault_count(scenario);
  EXPECT_EQ(counts.unlinks, 2u);
  EXPECT_EQ(counts.writes, 2u);
  EXPECT_EQ(counts.syncs, 1u);
  EXPECT_EQ(counts.renames, 0u);
}

// Eight threads each make files through the runtime's file API: per round
// one write, one sync, one rename and one unlink, each independent of the
// others' outcome.  The N-th call of a target is counted across the threads,
// so a planned failure hits exactly one call on whichever thread gets there.
struct thread_failure {
  int target;  // a fault_target, or -1 for the open
  int32_t code;
  std::string text;
};

const int kThreads = 8;
const int kRounds = 2;

void one_thread(const store_temp_dir &dir, int t, std::vector<thread_failure> *failures) {
  auto check = [&](int target, error_stack_t *es) {
    if (es == nullptr) return true;
    int32_t code = es_get_code(es);
    failures->push_back({target, code, store_texts(es)});
    return false;
  };
  for (int r = 0; r < kRounds; r++) {
    std::string made = dir.file("t" + std::to_string(t) + "_" + std::to_string(r));
    std::string moved = dir.file("m" + std::to_string(t) + "_" + std::to_string(r));
    file_t *f = nullptr;
    const uint32_t flags = FILE_CREATE | FILE_TRUNC | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED;
    if (!check(-1, file_open(&f, made.c_str(), flags))) return;
    int64_t written = 0;
    check(FAULT_AT_WRITE, file_write(f, "0123456789abcdef", 16, &written));
    check(FAULT_AT_SYNC, file_sync(f));
    es_free(file_close(f));
    bool renamed = check(FAULT_AT_RENAME, file_rename(made.data(), made.size(), moved.data(),
                                                      moved.size(), FT_K_FILE));
    const std::string &left = renamed ? moved : made;
    check(FAULT_AT_UNLINK, file_delete_tree(left.data(), left.size(), FT_K_FILE));
  }
}

// Runs the threads under the plan; their failures, the layer's counts and
// how many files were left.
std::vector<thread_failure> run_threads(const fault_plan &plan, fault_counts *counts, bool *fired,
                                        size_t *left) {
  store_temp_dir dir;
  std::vector<std::vector<thread_failure>> each(kThreads);
  {
    fault_files faults(plan);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(one_thread, std::cref(dir), t, &each[t]);
    for (auto &th : threads) th.join();
    *counts = faults.counts();
    *fired = faults.fired();
  }
  auto entries = std::filesystem::directory_iterator(dir.path());
  *left = static_cast<size_t>(std::distance(begin(entries), end(entries)));
  std::vector<thread_failure> all;
  for (auto &e : each) all.insert(all.end(), e.begin(), e.end());
  return all;
}

TEST(FaultFiles, ThreadsShareOneCountPerTarget) {
  const uint64_t each = kThreads * kRounds;
  // Counting, and power-loss bookkeeping that never reaches its fault: every
  // call succeeds and every one is counted.
  for (fault_mode mode : {FAULT_COUNT, FAULT_POWER_LOSS}) {
    fault_plan plan;
    plan.mode = mode;
    plan.n = 0;  // calls count from 1
    fault_counts counts;
    bool fired = true;
    size_t left = 0;
    std::vector<thread_failure> failures = run_threads(plan, &counts, &fired, &left);
    EXPECT_EQ(failures.size(), 0u) << fault_plan_text(plan) << ": "
                                   << (failures.empty() ? "" : failures[0].text);
    EXPECT_FALSE(fired);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(counts.writes, each);
    EXPECT_EQ(counts.syncs, each);
    EXPECT_EQ(counts.renames, each);
    EXPECT_EQ(counts.unlinks, each);
  }
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME, FAULT_AT_UNLINK}) {
    for (uint64_t n = 1; n <= each; n++) {
      fault_plan plan;
      plan.mode = FAULT_FAIL;
      plan.target = target;
      plan.n = n;
      plan.error = n % 2 == 0 ? ENOSPC : EIO;
      SCOPED_TRACE(fault_plan_text(plan));
      fault_counts counts;
      bool fired = false;
      size_t left = 0;
      std::vector<thread_failure> failures = run_threads(plan, &counts, &fired, &left);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_TRUE(fired);
      EXPECT_EQ(failures[0].target, static_cast<int>(target));
      EXPECT_EQ(failures[0].code, rs_errno_to_code(plan.error));
      EXPECT_NE(failures[0].text.find(strerror(plan.error)), std::string::npos) << failures[0].text;
      // A failed unlink took no effect: its file is the only one left.
      EXPECT_EQ(left, target == FAULT_AT_UNLINK ? 1u : 0u);
      // The failed call is counted too, and nothing else was skipped.
      EXPECT_EQ(counts.writes, each);
      EXPECT_EQ(counts.syncs, each);
      EXPECT_EQ(counts.renames, each);
      EXPECT_EQ(counts.unlinks, each);
    }
  }
}

}  // namespace
