// A whole engine store killed mid-delete and mid-compaction: a child
// deletes a large BLOB (reclaiming at once), then deletes another with
// reclaim deferred and runs a compaction with two workers. It is killed
// (SIGKILL, from the parent, at a random moment of either phase) or
// stopped by the fault layer at a write or a sync; the next open recovers.
// Every BLOB the child did not delete reads back equal (they share most
// of their blocklets with the deleted ones, so a blocklet still referenced
// that was reclaimed would show), a deleted one reads back whole or not
// at all, and what is left can still be deleted and compacted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/maint/maint_engine_util.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const bool kFull = std::getenv("ORVIK_FULL") != nullptr;

struct stored {
  std::vector<uint8_t> tag;
  std::string bytes;
};

void two_workers(bp_settings_t *s) { bp_settings_set(s, BP_SETTING_COMPACT_THREAD_COUNT, 2); }

// BLOB 0 is deleted at once, BLOB 1 deferred and compacted; the rest are
// kept. All are cut from one pool of segments. A small base holds three
// BLOBs of a few segments.
class crash_base {
 public:
  explicit crash_base(bool small = false) {
    std::mt19937_64 rng(66);
    std::vector<std::string> pool;
    for (int i = 0; i < 16; ++i) {
      std::string s(40000 + rng() % 100000, '\0');
      for (auto &c : s) c = static_cast<char>(rng());
      pool.push_back(s);
    }
    maint_store s(base);
    s.create(two_workers);
    s.open();
    for (int b = 0; b < (small ? 3 : 6); ++b) {
      std::string bytes;
      const int n = small ? 2 : b < 2 ? 40 : 6;  // the deleted ones are the large ones
      for (int i = 0; i < n; ++i) bytes += pool[rng() % pool.size()];
      // And some bytes of their own, reclaimed with them.
      for (int i = 0; i < (small ? 20000 : 100000); ++i) bytes += static_cast<char>(rng());
      blobs.push_back(stored{s.store(bytes), bytes});
    }
    EXPECT_EQ(s.close(), "");
  }
  void fresh() {
    fs::remove_all(work);
    fs::copy(base, work, fs::copy_options::recursive);
  }

  bp_scratch_dir dir;
  std::string base = dir.path() + "/base/";
  std::string work = dir.path() + "/work/";
  std::vector<stored> blobs;
};

// The child's work; tell (may be null) hears 'D' before the delete, 'C'
// before the compaction and 'E' at the end. Returns 0 when all went well.
int scenario(crash_base &x, int tell) {
  maint_store s(x.work);
  s.open();
  if (::testing::Test::HasFailure()) return 20;
  auto say = [tell](char c) {
    if (tell >= 0 && write(tell, &c, 1) != 1) _exit(30);
  };
  say('D');
  if (maint_code(s.remove(x.blobs[0].tag, 0)) != 0) return 21;
  say('C');
  if (maint_code(s.remove_deferred(x.blobs[1].tag, 0)) != 0) return 22;
  uint64_t reclaimed = 0;
  if (maint_code(s.compact(&reclaimed)) != 0 || reclaimed == 0) return 23;
  if (!s.close().empty()) return 24;
  say('E');
  return 0;
}

// After a cut: the kept BLOBs read back equal, the deleted ones whole or
// not at all; then what is left goes, and the store closes clean.
void check_after(crash_base &x, const std::string &what) {
  SCOPED_TRACE(what);
  maint_store s(x.work);
  s.open();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (size_t i = 0; i < x.blobs.size(); ++i) {
    std::string error;
    const std::string back = s.read(x.blobs[i].tag, &error);
    if (i < 2 && error.substr(0, 2) == "5 ") continue;
    EXPECT_EQ(error, "") << "BLOB " << i;
    EXPECT_TRUE(back == x.blobs[i].bytes) << "BLOB " << i << ": " << back.size() << " bytes of "
                                          << x.blobs[i].bytes.size();
  }
  for (size_t i = 2; i < x.blobs.size(); ++i) EXPECT_EQ(maint_text(s.remove(x.blobs[i].tag, 0)), "");
  uint64_t reclaimed = 0;
  EXPECT_EQ(maint_text(s.compact(&reclaimed)), "");
  EXPECT_EQ(s.close(), "");
  // A cut loses nothing written, so no cluster may come back damaged: the
  // quarantine keeps an event for each that did.
  std::string damaged;
  if (fs::exists(x.work + "quarantine"))
    for (const auto &f : fs::recursive_directory_iterator(x.work + "quarantine")) {
      if (f.path().filename() != "00-preserve.txt") continue;
      std::ifstream in(f.path());
      std::string line;
      std::getline(in, line);
      if (line.find("Corrupt blocklet count in cluster") != std::string::npos) damaged += line + "\n";
    }
  EXPECT_EQ(damaged, "");
}

// The scenario in a forked child telling its phases down a pipe; *from
// is the pipe's reading end.
pid_t spawn(crash_base &x, int *from) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(scenario(x, fds[1]));
  }
  close(fds[1]);
  *from = fds[0];
  return pid;
}

// The child's exit status, or minus the signal that ended it.
int reap(pid_t pid, int from) {
  close(from);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Kills the child delay after it says phase (it may end first).
int run_killed(crash_base &x, char phase, std::chrono::microseconds delay) {
  int from = -1;
  const pid_t pid = spawn(x, &from);
  if (pid < 0) return -1;
  char c = 0;
  while (read(from, &c, 1) == 1 && c != phase) {
  }
  if (c == phase) {
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
  }
  return reap(pid, from);
}

// How long each phase takes, from an uncut child: microseconds from 'D' to
// 'C' and from 'C' to 'E'.
std::pair<int64_t, int64_t> phase_times(crash_base &x) {
  int from = -1;
  const pid_t pid = spawn(x, &from);
  if (pid < 0) return {0, 0};
  using clock = std::chrono::steady_clock;
  clock::time_point at[3];
  char c = 0;
  for (int i = 0; i < 3 && read(from, &c, 1) == 1; ++i) at[i] = clock::now();
  EXPECT_EQ(reap(pid, from), 0);
  auto us = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  return {us(at[1] - at[0]), us(at[2] - at[1])};
}

TEST(DeleteCompactCrash, KilledMidDeleteAndMidCompaction) {
  ASSERT_TRUE(kStarted);
  crash_base x;
  ASSERT_FALSE(HasFailure());
  x.fresh();
  const auto [deleting, compacting] = phase_times(x);
  ASSERT_GT(deleting, 0);
  ASSERT_GT(compacting, 0);
  std::mt19937_64 rng(7);
  const int rounds = kFull ? 40 : 6;
  int killed = 0;
  for (int round = 0; round < rounds; ++round) {
    const char phase = round % 2 == 0 ? 'D' : 'C';
    const int64_t span = phase == 'D' ? deleting : compacting;
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(span)));
    x.fresh();
    const int status = run_killed(x, phase, delay);
    ASSERT_TRUE(status == 0 || status == -SIGKILL) << status;
    killed += status == -SIGKILL ? 1 : 0;
    check_after(x, std::string("killed ") + (phase == 'D' ? "deleting" : "compacting") + " after " +
                       std::to_string(delay.count()) + " us");
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0);
  std::printf("delete %lld us, compaction %lld us; %d of %d runs killed\n", static_cast<long long>(deleting),
              static_cast<long long>(compacting), killed, rounds);
}

TEST(DeleteCompactCrash, StoppedAtWritesAndSyncs) {
  ASSERT_TRUE(kStarted);
  crash_base x;
  ASSERT_FALSE(HasFailure());
  x.fresh();
  const fault_counts all = fault_count([&] { return scenario(x, -1); });
  ASSERT_GT(all.writes, 0u);
  ASSERT_GT(all.syncs, 0u);
  // Every write and sync with ORVIK_FULL=1, else about eight writes and
  // four syncs spread over the run.
  const uint64_t write_step = kFull ? 1 : std::max<uint64_t>(1, all.writes / 8);
  const uint64_t sync_step = kFull ? 1 : std::max<uint64_t>(1, all.syncs / 4);
  std::vector<fault_plan> plans;
  for (uint64_t n = 1; n <= all.writes; n += write_step) {
    fault_plan p;
    p.mode = FAULT_STOP;
    p.target = FAULT_AT_WRITE;
    p.n = n;
    plans.push_back(p);
  }
  for (uint64_t n = 1; n <= all.syncs; n += sync_step) {
    fault_plan p;
    p.mode = FAULT_STOP;
    p.target = FAULT_AT_SYNC;
    p.n = n;
    plans.push_back(p);
  }
  for (const fault_plan &plan : plans) {
    x.fresh();
    const int status = fault_run_child(plan, [&] { return scenario(x, -1); });
    ASSERT_TRUE(status == FAULT_CHILD_STOPPED || status == FAULT_CHILD_FINISHED) << fault_plan_text(plan) << " "
                                                                                  << status;
    check_after(x, fault_plan_text(plan));
    if (HasFailure()) break;
  }
  std::printf("%zu stops over %llu writes and %llu syncs\n", plans.size(),
              static_cast<unsigned long long>(all.writes), static_cast<unsigned long long>(all.syncs));
}

// The emptied store's close: every BLOB deleted (one deferred) and a
// compaction, so the close puts the files back to a new store's. Without
// close the store is left open (and leaked), so a count stops before the
// close.
int scenario_emptied(crash_base &x, bool close) {
  auto *s = new maint_store(x.work);
  s->open();
  if (::testing::Test::HasFailure()) return 20;
  for (size_t i = 0; i < x.blobs.size(); ++i)
    if (maint_code(i == 1 ? s->remove_deferred(x.blobs[i].tag, 0) : s->remove(x.blobs[i].tag, 0)) != 0) return 21;
  uint64_t reclaimed = 0;
  if (maint_code(s->compact(&reclaimed)) != 0) return 23;
  if (!close) return 0;
  const int rc = s->close().empty() ? 0 : 24;
  delete s;
  return rc;
}

// After a cut in that close: the store opens (finishing a reset a marker
// says was decided), a BLOB the cut may have kept reads back whole, a new
// one stores and reads back, and once everything goes again the store is
// at a new store's disk use after a reopen.
void check_after_emptied(crash_base &x, uint64_t empty_du, const std::string &empty_listing,
                         const std::string &what) {
  SCOPED_TRACE(what);
  maint_store s(x.work);
  s.open();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(fs::exists(x.work + "admin/empty_reset.dat"));
  for (size_t i = 0; i < x.blobs.size(); ++i) {
    std::string error;
    const std::string back = s.read(x.blobs[i].tag, &error);
    if (error.substr(0, 2) == "5 ") continue;
    EXPECT_EQ(error, "") << "BLOB " << i;
    EXPECT_TRUE(back == x.blobs[i].bytes) << "BLOB " << i;
    EXPECT_EQ(maint_text(s.remove(x.blobs[i].tag, 0)), "");
  }
  const std::string bytes = x.blobs[2].bytes + "a new one";
  const std::vector<uint8_t> tag = s.store(bytes);
  std::string error;
  EXPECT_TRUE(s.read(tag, &error) == bytes) << error;
  EXPECT_EQ(maint_text(s.remove(tag, 0)), "");
  uint64_t reclaimed = 0;
  EXPECT_EQ(maint_text(s.compact(&reclaimed)), "");
  EXPECT_EQ(s.close(), "");
  s.open();
  EXPECT_EQ(s.close(), "");
  bool ok = false;
  // Two blocks either way: the extent block the file system may give a
  // large file whose extents it could not keep in the inode.
  const uint64_t now = maint_du(x.work);
  EXPECT_LE(now, empty_du + 8) << "empty store:\n"
                                 << empty_listing << "now:\n"
                                 << bp_test_run("cd '" + x.work + "' && du -ak . | sort -k2", &ok);
  EXPECT_GE(now + 8, empty_du);
}

// Stops and power losses at the writes, syncs, renames and unlinks of the
// emptied store's close (every one with ORVIK_FULL=1, else the last of
// each, where the reset ends, and the unlink halfway): whether the cut came before
// the reset, in it (a marker left for the open) or after it, the store
// opens, works, and ends at the empty store's disk use.
TEST(DeleteCompactCrash, StoppedInTheCloseThatResetsAnEmptiedStore) {
  ASSERT_TRUE(kStarted);
  crash_base x(true);
  ASSERT_FALSE(HasFailure());
  uint64_t empty_du = 0;
  std::string empty_listing;
  {
    maint_store e(x.dir.path() + "/empty/");
    e.create(two_workers);
    e.open();
    ASSERT_EQ(e.close(), "");
    empty_du = maint_du(e.root());
    bool ok = false;
    empty_listing = bp_test_run("cd '" + e.root() + "' && du -ak . | sort -k2", &ok);
  }
  x.fresh();
  const fault_counts before = fault_count([&] { return scenario_emptied(x, false); });
  x.fresh();
  const fault_counts all = fault_count([&] { return scenario_emptied(x, true); });
  ASSERT_GT(all.unlinks, before.unlinks);
  std::vector<fault_plan> plans;
  const std::pair<fault_target, std::pair<uint64_t, uint64_t>> targets[] = {
      {FAULT_AT_WRITE, {before.writes, all.writes}},
      {FAULT_AT_SYNC, {before.syncs, all.syncs}},
      {FAULT_AT_RENAME, {before.renames, all.renames}},
      {FAULT_AT_UNLINK, {before.unlinks, all.unlinks}}};
  for (const auto &[target, range] : targets) {
    const uint64_t span = range.second - range.first;
    // Else the last of each and the unlink halfway (mid-reset).
    for (uint64_t k = 0; k < span; ++k) {
      const uint64_t n = range.second - k;
      if (!kFull && k != 0 && (target != FAULT_AT_UNLINK || k != span / 2)) continue;
      for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.durable_root = x.work;  // a power cut also drops names not synced
        plans.push_back(p);
      }
    }
  }
  int marked = 0, stopped = 0;
  for (const fault_plan &plan : plans) {
    x.fresh();
    const int status = fault_run_child(plan, [&] { return scenario_emptied(x, true); });
    ASSERT_TRUE(status == FAULT_CHILD_STOPPED || status == FAULT_CHILD_FINISHED) << fault_plan_text(plan) << " "
                                                                                  << status;
    stopped += status == FAULT_CHILD_STOPPED ? 1 : 0;
    marked += fs::exists(x.work + "admin/empty_reset.dat") ? 1 : 0;
    check_after_emptied(x, empty_du, empty_listing, fault_plan_text(plan));
    if (HasFailure()) break;
  }
  EXPECT_GT(marked, 0);
  std::printf("%zu cuts (%d stopped) in a close of %llu writes, %llu syncs, %llu renames and %llu unlinks; %d left "
              "the marker for the open\n",
              plans.size(), stopped, static_cast<unsigned long long>(all.writes - before.writes),
              static_cast<unsigned long long>(all.syncs - before.syncs),
              static_cast<unsigned long long>(all.renames - before.renames),
              static_cast<unsigned long long>(all.unlinks - before.unlinks), marked);
}

}  // namespace
