// The cluster cache's maintenance over the real body tree, header log and
// table, every blocklet checked against the seeds' bytes: compaction of an
// unreferenced tail (a truncate, nothing read) and of unreferenced
// blocklets between referenced ones (only the referenced ranges read, a
// failed range read falling back to the full body), verification with the
// integrity stamp and temporary-body deletes, corruption forensics in
// quarantine, the upgrade recounts, the uniform reference counts of state
// 21, and LRU, LFU and no aging against the rs cache with the same rule.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <unistd.h>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

// Reads of body files fail with EIO while `left` is above 0 (one each).
struct broken_reads {
  static std::atomic<int> left;
  static const file_syscalls_t *real;
  static file_syscalls_t table;
  static bool body(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(link, path, sizeof path - 1);
    if (k <= 0 || std::string(path, k).find("/cluster_bodies/") == std::string::npos || left <= 0) return false;
    left--;
    errno = EIO;
    return true;
  }
  static ssize_t pread(int fd, void *buffer, size_t n, off_t offset) {
    return body(fd) ? -1 : real->pread(fd, buffer, n, offset);
  }
  static ssize_t read(int fd, void *buffer, size_t n) {
    if (body(fd)) return -1;
    return real->read != nullptr ? real->read(fd, buffer, n) : ::read(fd, buffer, n);
  }
  explicit broken_reads(int count) {
    real = file_syscalls();
    table = *real;
    table.pread = pread;
    table.read = read;
    left = count;
    file_set_syscalls(&table);
  }
  ~broken_reads() { file_set_syscalls(nullptr); }
};
std::atomic<int> broken_reads::left{0};
const file_syscalls_t *broken_reads::real = nullptr;
file_syscalls_t broken_reads::table;

uint32_t element_length(bp_cluster_t *c, uint32_t i) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, i, &info);
  return info.element_length;
}

// The referenced blocklets of a complete cluster equal the model's seeds
// (the model lists the seeds left, in order).
std::string same_as_model(cache_repo &r, bp_cluster_t *c, const std::vector<uint32_t> &seeds) {
  if (bp_cluster_get_blocklet_count(c) != seeds.size())
    return "count " + std::to_string(bp_cluster_get_blocklet_count(c)) + " want " + std::to_string(seeds.size());
  for (uint32_t i = 0; i < seeds.size(); i++) {
    std::vector<uint8_t> want = r.data(seeds[i]), got(want.size() + 16);
    uint32_t length = 0;
    error_stack_t *x = bp_cluster_verify_blocklet(c, nullptr, nullptr, i, got.data(), got.size(), &length);
    if (x != nullptr || length != want.size() || memcmp(got.data(), want.data(), length) != 0)
      return "blocklet " + std::to_string(i) + " " + text(x);
  }
  return "";
}

// Drops the references of the listed blocklets of cluster n (checked in
// and flushed); the model loses their seeds and the bytes are returned.
uint64_t unreference(cache_repo &r, uint32_t n, const std::vector<uint32_t> &which) {
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
  uint64_t bytes = 0;
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < r.model[n].size(); i++) {
    if (std::find(which.begin(), which.end(), i) == which.end()) {
      kept.push_back(r.model[n][i]);
      continue;
    }
    bytes += element_length(c, i);
    bp_cluster_decrement_reference_count(nullptr, c, nullptr, i, 1, nullptr);
  }
  r.model[n] = kept;
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {n})), "");
  return bytes;
}

std::string body_path(cache_repo &r, uint32_t n) {
  rope_t *p = bp_cluster_body_tree_path_text(bp_cluster_cache_get_body_tree(r.cache, nullptr), n);
  std::string s(reinterpret_cast<const char *>(rope_data(p)), rope_length(p));
  rope_destroy(p);
  return s;
}

// A body on disk as a written one is: as long as its header says (a whole
// number of transfer blocks), every byte past its last element the pad byte.
std::string padded_as_its_header_says(cache_repo &r, uint32_t n) {
  std::ifstream in(body_path(r, n), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bp_cluster_t *c = nullptr;
  std::string out = text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c));
  if (!out.empty()) return out;
  uint64_t end = 0;
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, i, &info);
    end = std::max<uint64_t>(end, uint64_t{info.offset} + info.element_length);
  }
  const uint64_t length = bp_cluster_get_body_length(c);
  out = text(bp_cluster_cache_check_in(r.cache, nullptr, c));
  if (length != file.size())
    out += "header length " + std::to_string(length) + ", file " + std::to_string(file.size()) + "; ";
  if (file.size() % 512 != 0) out += "file length " + std::to_string(file.size()) + " not in blocks; ";
  for (uint64_t at = end; at < file.size(); at++)
    if (file[at] != BP_CLUSTER_PAD_BYTE) return out + "byte " + std::to_string(at) + " past the data end " +
                                                std::to_string(end) + " is not padding";
  return out;
}

// Compacts cluster n of a fresh cache (checked out without its body) and
// gives the freed bytes; the read statistics' growth in reads.
uint64_t compact(cache_repo &r, uint32_t n, int64_t reads[3]) {
  const int64_t before[3] = {r.stat(BP_STAT_CLUSTER_Q_READ_BODY_TOTAL), r.stat(BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL),
                             r.stat(BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL)};
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
  EXPECT_FALSE(bp_cluster_is_complete(c));
  uint64_t freed = 0;
  EXPECT_EQ(text(bp_cluster_cache_compact(r.cache, nullptr, c, &freed)), "");
  reads[0] = r.stat(BP_STAT_CLUSTER_Q_READ_BODY_TOTAL) - before[0];
  reads[1] = r.stat(BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL) - before[1];
  reads[2] = r.stat(BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL) - before[2];
  if (bp_cluster_is_complete(c)) {
    EXPECT_EQ(same_as_model(r, c, r.model[n]), "") << n;
  }
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {n})), "");
  return freed;
}

// The table's compaction and reuse bits of cluster n against what its
// header and room say.
std::string table_as_header(cache_repo &r, uint32_t n) {
  bp_cluster_t *c = nullptr;
  std::string out = text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c));
  if (!out.empty()) return out;
  const bool skipped = (bp_cluster_flags(c) & BP_CLUSTER_FLAGS_SKIPPED_COMPACTION) != 0;
  const bool full = !bp_cluster_has_room(c);
  out = text(bp_cluster_cache_check_in(r.cache, nullptr, c));
  bp_cluster_table_t *table = bp_cluster_cache_get_table(r.cache, nullptr);
  bool on[2] = {};
  out += text(bp_cluster_table_get_flag(table, n, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, false, &on[0]));
  out += text(bp_cluster_table_get_flag(table, n, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &on[1]));
  if (on[0] != skipped) out += std::string("table's \"Skipped compaction\" ") + (on[0] ? "set; " : "clear; ");
  if (on[1] != full) out += std::string("table's \"Skip reuse\" ") + (on[1] ? "set; " : "clear; ");
  return out;
}

TEST(ClusterCacheMaint, CompactionCutsATailOrReadsOnlyTheReferencedBlocklets) {
  cache_repo r(16, 4);
  r.written_for_reads(4, 8192);
  r.open();
  struct compaction_case {
    uint32_t cluster;
    std::vector<uint32_t> dropped;
    int broken;  // range reads that fail
    int64_t body_reads, range_reads, truncates;  // range reads -1: some, -2: any
  };
  const std::vector<compaction_case> cases = {
      {1, {8, 9, 10, 11}, 0, 0, 0, 1},  // an unreferenced tail: cut, nothing read
      {2, {2, 5, 9}, 0, 0, -1, 0},      // holes: the referenced ranges only
      {3, {1, 6}, 1, 1, -2, 0},         // a failed range read: the whole body instead
  };
  for (const compaction_case &k : cases) {
    const uint64_t size_before = std::filesystem::file_size(body_path(r, k.cluster));
    const uint64_t dropped = unreference(r, k.cluster, k.dropped);
    r.reopen();
    int64_t reads[3];
    uint64_t freed = 0;
    {
      broken_reads faults(k.broken);
      freed = compact(r, k.cluster, reads);
      EXPECT_EQ(broken_reads::left.load(), 0) << k.cluster;
    }
    EXPECT_EQ(freed, dropped) << k.cluster;
    EXPECT_EQ(reads[0], k.body_reads) << k.cluster;
    if (k.range_reads == -1) {
      EXPECT_GT(reads[1], 0) << k.cluster;
    } else if (k.range_reads >= 0) {
      EXPECT_EQ(reads[1], k.range_reads) << k.cluster;
    }
    EXPECT_EQ(reads[2], k.truncates) << k.cluster;
    EXPECT_LT(std::filesystem::file_size(body_path(r, k.cluster)), size_before) << k.cluster;
    // The table follows the header however the cluster was compacted: no
    // "Skipped compaction" left for a pass with nothing to do (the verify
    // would call it stale), none counted among the deleted clusters, and
    // reuse as the room now is.
    EXPECT_EQ(table_as_header(r, k.cluster), "") << k.cluster;
    EXPECT_EQ(r.stat(BP_STAT_DELETED_CLUSTERS), 0) << k.cluster;
    EXPECT_EQ(bp_statistics_get(r.w.statistics, BP_STAT_CLUSTER_COMPACT_COUNT), static_cast<int64_t>(&k - &cases[0] + 1));
    r.reopen();
    EXPECT_EQ(r.check(k.cluster), "") << k.cluster;
    EXPECT_EQ(padded_as_its_header_says(r, k.cluster), "") << k.cluster;
  }
  EXPECT_EQ(padded_as_its_header_says(r, 4), "");  // as first written
  // All referenced: compaction only clears a stale "Skipped compaction"
  // in the table; state 36 refuses.
  bp_cluster_table_t *table = bp_cluster_cache_get_table(r.cache, nullptr);
  ASSERT_EQ(text(bp_cluster_table_set_flags(table, 4, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION,
                                            BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, BP_CLUSTER_TABLE_QUIET)), "");
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 4, 0, &c)), "");
  uint64_t freed = 1;
  EXPECT_EQ(text(bp_cluster_cache_compact(r.cache, nullptr, c, &freed)), "");
  EXPECT_EQ(freed, 0u);
  bool on = true;
  ASSERT_EQ(text(bp_cluster_table_get_flag(table, 4, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, false, &on)), "");
  EXPECT_FALSE(on);
  EXPECT_EQ(bp_statistics_get(r.w.statistics, BP_STAT_CLUSTER_COMPACT_COUNT), 3);
  bp_states_set(r.w.states, BP_STATES_COMPACT_DISABLED, 1);
  EXPECT_EQ(text(bp_cluster_cache_compact(r.cache, nullptr, c, &freed)),
            "17 Compact operations are temporarily unavailable.");
  bp_states_set(r.w.states, BP_STATES_COMPACT_DISABLED, 0);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(r.check_all(), "");
}

// An EIO on a range read of a blocklet read is the caller's error: the
// segment and its charge go, and the next read is whole.
TEST(ClusterCacheMaint, AFailedRangeReadReleasesItsCharge) {
  cache_repo r(16, 2);
  r.written_for_reads(1, 0);
  r.open();
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, 0, &c)), "");
  std::vector<uint8_t> want = r.data(r.model[1][3]), got(9000);
  bp_cluster_read_request_t q{got.data(), got.size(), 3, 0, 0, 0};
  const uint64_t charged = bp_cluster_cache_body_bytes(r.cache);
  {
    broken_reads faults(1000);
    EXPECT_NE(text(bp_cluster_cache_read_blocklets(r.cache, nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "");
  }
  EXPECT_EQ(bp_cluster_cache_body_bytes(r.cache), charged);
  ASSERT_EQ(text(bp_cluster_cache_read_blocklets(r.cache, nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "");
  ASSERT_EQ(q.length, want.size());
  EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
}

struct integrity_model {
  std::set<uint32_t> due, stamped;
  static bool check(void *x, const bp_cluster_t *c) {
    return static_cast<integrity_model *>(x)->due.count(bp_cluster_get_number(c)) != 0;
  }
  static void stamp(void *x, bp_cluster_t *c) { static_cast<integrity_model *>(x)->stamped.insert(bp_cluster_get_number(c)); }
  bp_cluster_cache_integrity_t table() { return {this, check, stamp}; }
};

void flip_byte(const std::string &path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char b = 0;
  f.read(&b, 1);
  b = static_cast<char>(b ^ 0x5A);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&b, 1);
}

std::string temp_path(cache_repo &r, uint32_t n) {
  rope_t *p = rope_create_sized(64);
  bp_cluster_body_tree_file_path(bp_cluster_cache_get_body_tree(r.cache, nullptr), n, true, p);
  std::string s(reinterpret_cast<const char *>(rope_data(p)), rope_length(p));
  rope_destroy(p);
  return s;
}

// A cluster the integrity run names is verified at check-out and stamped;
// a damaged body is a finding (corrupt, no error), stamped too; the
// temporary body goes; with a quarantine, the check-in that records the
// damage leaves its evidence there.
TEST(ClusterCacheMaint, VerificationStampsAndForensicsKeepTheEvidence) {
  cache_repo r(16, 4);
  r.w.set(BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA, 64 << 20);
  r.open();
  r.fill(1, 3, 3);
  r.reopen();
  integrity_model integrity;
  integrity.due = {1};
  bp_cluster_cache_integrity_t table = integrity.table();
  const std::string top = r.folder + "quarantine/";
  std::filesystem::create_directories(top);
  quarantine_t *quarantine = nullptr;
  ASSERT_EQ(text(rs_quarantine_manager_create(r.w.log.log(), top.c_str(), 64 << 20, &quarantine)), "");
  bp_cluster_cache_set_integrity(r.cache, &table, quarantine);
  bp_cluster_t *c = nullptr;
  for (uint32_t n : {1u, 2u}) {
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
    EXPECT_EQ(bp_cluster_is_complete(c), n == 1) << n;
    EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  }
  EXPECT_EQ(integrity.stamped, std::set<uint32_t>{1});
  // A temporary body left behind is deleted through the queue.
  const std::string temp = temp_path(r, 2);
  std::ofstream(temp) << "left over";
  ASSERT_EQ(text(bp_cluster_cache_delete_temp_body(r.cache, nullptr, 2)), "");
  ASSERT_EQ(text(bp_cluster_cache_flush_queue(r.cache, nullptr)), "");
  EXPECT_FALSE(std::filesystem::exists(temp));
  // A flipped byte inside blocklet 1 of cluster 3.
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 3, 0, &c)), "");
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, 1, &info);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  r.reopen();
  bp_cluster_cache_set_integrity(r.cache, &table, quarantine);
  flip_byte(body_path(r, 3), info.offset + info.element_length / 2);
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 3, 0, &c)), "");
  bool corrupt = false;
  EXPECT_EQ(text(bp_cluster_cache_verify_cluster(r.cache, nullptr, nullptr, c, true, &corrupt)), "");
  EXPECT_TRUE(corrupt);
  EXPECT_TRUE(integrity.stamped.count(3));
  EXPECT_GT(bp_cluster_get_damaged_count(c), 0u);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_GT(r.stat(BP_STAT_QUARANTINE_DISK), 0);
  std::set<std::string> kept;
  for (auto &event : std::filesystem::directory_iterator(top))
    for (auto &item : std::filesystem::directory_iterator(event.path()))
      if (item.path().extension() == ".txt") {
        std::ifstream in(item.path());
        std::string line;
        std::getline(in, line);
        kept.insert(line);
      }
  std::string all;
  for (const std::string &k : kept) all += k + "\n";
  for (const char *want : {"original cluster body 3", "serialized settings", "serialized states",
                           "serialized statistics", "new cluster header 3"})
    EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
  r.close();
  rs_quarantine_manager_destroy(quarantine);
}

// States 28 and 29 recount deleted bytes and clusters, each cluster once
// at its first check-out; state 21 reads every count as the tenure
// threshold.
TEST(ClusterCacheMaint, UpgradeRecountsAndUniformReferenceCounts) {
  cache_repo r(16, 4);
  r.open();
  r.fill(1, 4, 3);
  const uint64_t bytes = unreference(r, 1, {0}) + unreference(r, 3, {1, 2});
  r.close();
  bp_states_set(r.w.states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
  bp_states_set(r.w.states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
  bp_statistics_set(r.w.statistics, nullptr, BP_STAT_DELETED_BYTES, 12345);
  r.open();
  ASSERT_EQ(text(bp_cluster_cache_open(r.cache, nullptr)), "");
  EXPECT_EQ(r.stat(BP_STAT_DELETED_BYTES), 0);
  EXPECT_EQ(r.stat(BP_STAT_DELETED_CLUSTERS), 0);
  for (int round = 0; round < 2; round++)
    for (uint32_t n = 1; n <= 4; n++) {
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, round == 0 ? 0u : uint32_t{BP_CLUSTER_CACHE_BODY}, &c)), "");
      EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
    }
  EXPECT_EQ(r.stat(BP_STAT_DELETED_BYTES), static_cast<int64_t>(bytes));
  EXPECT_EQ(r.stat(BP_STAT_DELETED_CLUSTERS), 2);
  EXPECT_TRUE(bp_cluster_cache_upgrade_pending(r.cache));
  bp_cluster_cache_end_deleted_bytes_upgrade(r.cache);
  EXPECT_TRUE(bp_cluster_cache_upgrade_pending(r.cache));
  bp_cluster_cache_end_deleted_clusters_upgrade(r.cache);
  EXPECT_FALSE(bp_cluster_cache_upgrade_pending(r.cache));
  r.close();
  bp_states_set(r.w.states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
  bp_states_set(r.w.states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
  bp_settings_set(r.w.settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 7);
  for (uint64_t suspect : {1u, 0u}) {
    bp_states_set(r.w.states, BP_STATES_REFERENCE_COUNTS_SUSPECT, suspect);
    r.open();
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 2, 0, &c)), "");
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, i, &info);
      EXPECT_EQ(info.reference_count, suspect ? 7u : 1u) << i;
    }
    EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
    r.close();
  }
}

// Which clusters a header cache of four keeps under LRU, LFU and no aging
// equals what the rs cache with the same rule keeps, evicting its tail.
TEST(ClusterCacheMaint, AgingRulesMatchTheRsCache) {
  for (uint32_t aging : {uint32_t{CACHE_AGING_LRU}, uint32_t{CACHE_AGING_LFU}, uint32_t{CACHE_AGING_NONE}}) {
    cache_repo r(4, 2);
    bp_settings_set(r.w.settings, BP_SETTING_CLUSTER_CACHE_AGING_ALGORITHM, aging);
    r.open();
    r.fill(1, 12, 1);
    r.reopen();
    ASSERT_EQ(text(bp_cluster_cache_open(r.cache, nullptr)), "");
    ASSERT_EQ(bp_cluster_cache_capacity(r.cache), 4u);
    cache_t *model = rs_cache_create(4, 4, 4, aging);
    std::mt19937 rng(aging + 1);
    for (int step = 0; step < 300; step++) {
      // Skewed, so that LFU has favourites.
      const uint32_t n = rng() % 3 == 0 ? 1 + rng() % 3 : 1 + rng() % 12;
      if (rs_cache_lookup(model, &n) == nullptr) {
        if (rs_cache_count(model) == 4) {
          const uint32_t tail = *static_cast<uint32_t *>(rs_cache_tail(model, false));
          rs_cache_remove(model, &tail);
        }
        rs_cache_insert(model, &n, &n);
      }
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
      ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
      for (uint32_t m = 1; m <= 12; m++) {
        ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, m, BP_CLUSTER_CACHE_ONLY | BP_CLUSTER_CACHE_NO_AGING, &c)), "");
        ASSERT_EQ(c != nullptr, rs_cache_peek(model, &m) != nullptr)
            << rs_cache_aging_name(aging) << " step " << step << " cluster " << m;
        if (c != nullptr) {
          ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
        }
      }
    }
    rs_cache_destroy(model);
    EXPECT_EQ(r.check_all(), "") << rs_cache_aging_name(aging);
  }
}

}  // namespace
