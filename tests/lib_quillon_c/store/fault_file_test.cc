// The fault-injecting file layer itself: what each mode leaves on disk, seen
// through the runtime's file objects, and renames counted, failed, stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/file_sys.h"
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

}  // namespace
