// A delete cancelled by a termination request parks the blocklet
// references it did not drop on a new BLOB flagged "Cancelled": after a
// termination asked at every write of a delete of one reference, of all,
// or of a drop back to front (in a forked child, since the request cannot
// be taken back), each blocklet's count in its cluster
// is exactly what the live BLOBs and the parked BLOBs hold on it, so
// nothing leaks and nothing still referenced is reclaimed; deleting the
// parked BLOBs then leaves the store as the model says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/miscsys.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"

namespace {

const bool kStarted = bp_test_start_library();

// Three blocklets per pass, so a delete of twelve runs four passes.
constexpr int64_t kDeleteBuffer = 3 * 32;

// A file layer that asks the process to terminate at its n-th write.
const file_syscalls_t *g_system = nullptr;
uint64_t g_writes = 0, g_at = 0;
ssize_t counting_write(int fd, const void *bytes, size_t n) {
  if (++g_writes == g_at) ms_request_soft_terminate(2);
  return g_system->write(fd, bytes, n);
}
file_syscalls_t g_table{};

struct cancel_world : delete_copies {
  cancel_world()
      : delete_copies(24, [](delete_world &w) {
          for (int i = 0; i < 3; ++i) w.put(12, 1);
        }) {}
  std::unique_ptr<delete_world> reopen() {
    auto w = delete_copies::reopen();
    bp_settings_set(w->s.world().settings, BP_SETTING_DELETE_BUFFER_SIZE, kDeleteBuffer);
    return w;
  }
};

// How the child takes BLOB 0's references: a delete of its one
// reference, of all of them, or (as a cancelled store is undone) its
// blocklet references dropped back to front and its record removed.
enum delete_mode { kOne, kAll, kReverse };
const char *const kModeNames[] = {"delete 1", "delete all", "reverse drop"};

std::string drop_reverse(delete_world &w, const delete_blob &b) {
  bp_blob_tree_t *tree = w.s.v()->blob_tree;
  std::string text = store_text(bp_transaction_start_operation(w.t, nullptr, 1, 0, BP_TRANSACTION_WAIT));
  if (!text.empty()) return text;
  EXPECT_EQ(store_text(bp_blob_tree_lock_tag(tree, b.tag.data(), BP_BLOB_LOCK_DELETE)), "");
  bp_blob_t *o = nullptr;
  bool unavailable = false;
  EXPECT_EQ(store_text(bp_blob_tree_open_blob(tree, b.tag.data(), BP_BLOB_LOCK_UNLOCKED, false, 0, nullptr,
                                              &unavailable, &o)), "");
  if (o != nullptr) {
    bp_blob_set_reference_counts(o, nullptr, 0, 0);
    text = store_text(bp_blob_save(o, nullptr));
    if (text.empty())
      text = store_text(bp_delete_blob_blocklets(w.s.v(), w.view(), bp_transaction_get_session_journal(w.t), o, 1, 1,
                                                 false, true, nullptr));
    EXPECT_EQ(store_text(bp_blob_tree_delete_blob(tree, o, nullptr)), "");
    bp_blob_destroy(o);
  }
  bp_blob_tree_unlock_tag(tree, b.tag.data(), BP_BLOB_LOCK_DELETE);
  bp_transaction_finish_operation(w.t);
  if (text.empty()) w.blobs.erase(w.blobs.begin());
  return text;
}

// The child: BLOB 0's references taken in the mode with a termination
// asked at write `at` (0: never), then commit and close. Exit 0: it
// finished; 1: it was cancelled; more: a failure.
int scenario(cancel_world &x, uint64_t at, delete_mode mode, uint64_t *writes) {
  auto w = x.reopen();
  w->open();
  if (::testing::Test::HasFatalFailure()) return 20;
  g_writes = 0;
  g_at = at;
  g_system = file_syscalls();
  g_table = *g_system;
  g_table.write = counting_write;
  file_set_syscalls(&g_table);
  const std::string text = mode == kReverse ? drop_reverse(*w, w->blobs[0]) : w->remove(0, mode == kAll ? 0 : 1, false);
  file_set_syscalls(g_system);
  if (writes != nullptr) *writes = g_writes;
  if (!text.empty() && text.find("Hard terminating, operation cancelled.") == std::string::npos) return 21;
  w->close();
  if (::testing::Test::HasFailure()) return 22;
  return text.empty() ? 0 : 1;
}

int run_child(cancel_world &x, uint64_t at, delete_mode mode) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(scenario(x, at, mode, nullptr));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The parked BLOBs (zero tag, flag "Cancelled"): references they hold on
// each pool blocklet, found by hash.
std::map<int, uint32_t> parked(delete_world &w, size_t *count) {
  std::map<std::string, int> by_hash;
  for (size_t i = 0; i < w.blocklets.size(); ++i)
    by_hash[std::string(reinterpret_cast<const char *>(w.blocklets[i].h.bytes), w.blocklets[i].h.width)] =
        static_cast<int>(i);
  std::map<int, uint32_t> refs;
  *count = 0;
  bp_blob_tree_t *tree = w.s.v()->blob_tree;
  bp_blob_iterator_t *it = bp_blob_tree_iterate_cancelled(tree, BP_BLOB_LOCK_READ);
  for (;;) {
    bp_blob_t *b = nullptr;
    EXPECT_EQ(store_text(bp_blob_tree_iterator_next(it, nullptr, &b)), "");
    if (b == nullptr) break;
    *count += 1;
    EXPECT_TRUE(bp_blob_has_flag(b, BP_BLOB_FLAG_CANCELLED));
    EXPECT_EQ(bp_blob_get_reference_count(b), 1u);
    const uint32_t each = bp_blob_get_blocklet_reference_count(b);
    EXPECT_EQ(each, 1u);
    const uint64_t width = bp_blob_get_list_hash_width(b);
    bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
    std::vector<uint8_t> hash(width);
    for (uint64_t k = 0; k < bp_blob_get_blocklet_count(b); ++k) {
      const std::string read = store_text(bp_blob_get_blocklet(b, k, nullptr, entry));
      EXPECT_EQ(read, "") << "blocklet " << k;
      if (!read.empty()) break;
      bp_blob_blocklet_get_hash(entry, hash.data(), width);
      auto found = by_hash.find(std::string(reinterpret_cast<const char *>(hash.data()), width));
      EXPECT_NE(found, by_hash.end());
      if (found != by_hash.end()) refs[found->second] += each;
    }
    bp_blob_blocklet_destroy(entry);
    bp_blob_destroy(b);
  }
  bp_blob_iterator_destroy(it);
  return refs;
}

// Each stored blocklet's count is what live and parked BLOBs hold; one
// nobody holds is gone from its cluster and the index.
void check_counts(delete_world &w, const std::map<int, uint32_t> &extra) {
  for (auto [i, want] : w.expected()) {
    auto more = extra.find(i);
    if (more != extra.end()) want += more->second;
    const delete_blocklet &b = w.blocklets[static_cast<size_t>(i)];
    SCOPED_TRACE("blocklet " + std::to_string(i));
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(store_text(bp_cluster_view_check_out(w.view(), nullptr, b.cluster, 0, &c)), "");
    ASSERT_NE(c, nullptr);
    const int64_t k = bp_cluster_find_blocklet(c, &b.h);
    if (want == 0) {
      EXPECT_LT(k, 0);
    } else {
      EXPECT_GE(k, 0);
      bp_cluster_blocklet_info_t info{};
      if (k >= 0) bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
      EXPECT_EQ(info.reference_count, want);
    }
    EXPECT_EQ(store_text(bp_cluster_view_check_in(w.view(), nullptr, c)), "");
    EXPECT_EQ(w.indexed(b), want != 0);
  }
}

void drop_parked(delete_world &w) {
  bp_blob_tree_t *tree = w.s.v()->blob_tree;
  ASSERT_EQ(store_text(bp_transaction_start_operation(w.t, nullptr, 1, 0, BP_TRANSACTION_WAIT)), "");
  bp_blob_iterator_t *it = bp_blob_tree_iterate_cancelled(tree, BP_BLOB_LOCK_UNLOCKED);
  for (;;) {
    bp_blob_t *b = nullptr;
    EXPECT_EQ(store_text(bp_blob_tree_iterator_next(it, nullptr, &b)), "");
    if (b == nullptr) break;
    EXPECT_EQ(store_text(bp_delete_blob_blocklets(w.s.v(), w.view(), bp_transaction_get_session_journal(w.t), b,
                                                  bp_blob_get_reference_count(b),
                                                  bp_blob_get_blocklet_reference_count(b), false, false, nullptr)),
              "");
    EXPECT_EQ(store_text(bp_blob_tree_delete_blob(tree, b, nullptr)), "");
    bp_blob_destroy(b);
  }
  bp_blob_iterator_destroy(it);
  bp_transaction_finish_operation(w.t);
}

// Each write is tried in one mode, the modes in turn (every mode at every
// write with ORVIK_FULL=1).
TEST(DeleteCancel, ATerminationAtEveryWriteParksWhatWasNotDropped) {
  ASSERT_TRUE(kStarted);
  const bool full = std::getenv("ORVIK_FULL") != nullptr;
  cancel_world x;
  uint64_t writes[3] = {0, 0, 0};
  for (const delete_mode mode : {kOne, kAll, kReverse}) {
    x.fresh();
    ASSERT_EQ(scenario(x, 0, mode, &writes[mode]), 0);
    ASSERT_GT(writes[mode], 0u);
  }
  size_t cancelled[3] = {0, 0, 0}, parks[3] = {0, 0, 0};
  for (uint64_t at = 1; at <= std::max({writes[0], writes[1], writes[2]}); ++at) {
    for (const delete_mode mode : {kOne, kAll, kReverse}) {
      if (at > writes[mode] || (!full && at % 3 != static_cast<uint64_t>(mode))) continue;
      SCOPED_TRACE(std::string(kModeNames[mode]) + ", terminate at write " + std::to_string(at));
      x.fresh();
      const int status = run_child(x, at, mode);
      ASSERT_TRUE(status == 0 || status == 1) << status;
      auto w = x.reopen();
      w->open();
      // Finished or cancelled, BLOB 0's record is gone; what it did not
      // drop is parked.
      bp_blob_query_t q{};
      ASSERT_EQ(store_text(bp_blob_tree_query_blob(w->s.v()->blob_tree, w->blobs[0].tag.data(), BP_BLOB_LOCK_READ,
                                                   nullptr, &q)), "");
      EXPECT_FALSE(q.found);
      w->blobs.erase(w->blobs.begin());
      size_t count = 0;
      const std::map<int, uint32_t> extra = parked(*w, &count);
      cancelled[mode] += status == 1 ? 1 : 0;
      parks[mode] += count;
      if (status == 0) {
        EXPECT_EQ(count, 0u);
      }
      EXPECT_LE(count, 1u);
      check_counts(*w, extra);
      // The parked references go with their BLOB, as a cancelled store's
      // are undone; then the store is as the model says.
      drop_parked(*w);
      w->check(true);
      w->close();
      if (HasFailure()) return;
    }
  }
  for (const delete_mode mode : {kOne, kAll, kReverse}) {
    EXPECT_GT(parks[mode], 0u) << kModeNames[mode];
    std::printf("%s: %llu writes, %zu cancelled, %zu parked BLOBs\n", kModeNames[mode],
                static_cast<unsigned long long>(writes[mode]), cancelled[mode], parks[mode]);
  }
}

}  // namespace
