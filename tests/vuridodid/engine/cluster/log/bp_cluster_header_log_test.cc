// The cluster header log against a model of each cluster's newest header:
// appends through the 1920-header batch entry, wraps on small capacities
// with background and critical reclamation, the open's tail scan and index
// catch-up, the settings refusals, and the independent Python reader
// header_log.py over the striped files.
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log_internal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

struct log_fixture {
  cluster_world w;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  bp_cluster_header_log_t *chl = nullptr;
  uint64_t version = 0;
  header_log_model model;
  std::vector<uint8_t> saved_index;

  error_stack_t *open() { return bp_cluster_header_log_open(nullptr, w.log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl); }
  void close() {
    ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
    chl = nullptr;
  }
  // Appends new versions of the clusters and records them in the model.
  error_stack_t *write(const std::vector<uint32_t> &clusters) {
    std::vector<std::vector<uint8_t>> buffers;
    for (uint32_t c : clusters) buffers.push_back(header_log_buffer(&w, c, ++version));
    error_stack_t *e = header_log_append(chl, &buffers, clusters);
    if (e == nullptr)
      for (size_t i = 0; i < clusters.size(); i++) model.newest[clusters[i]] = buffers[i];
    return e;
  }
  int64_t stat(uint32_t id) { return bp_statistics_get(w.statistics, id); }
};

TEST(ClusterHeaderLog, FreshLogFirstWriteAndReopen) {
  log_fixture f;
  ASSERT_EQ(f.open(), nullptr);
  EXPECT_EQ(bp_cluster_header_log_append(f.chl, nullptr, 0), nullptr);
  ASSERT_EQ(f.write({7}), nullptr);
  EXPECT_EQ(bp_states_get(f.w.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 1u);
  EXPECT_EQ(bp_states_get(f.w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 1u);
  EXPECT_EQ(bp_cluster_header_log_index_lookup(f.chl, 7), 0u);
  uint64_t at = 1;
  char *path = bp_cluster_header_log_entry_location(f.chl, 7, &at);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), f.folder + "cluster_headers/0000.dat");
  EXPECT_EQ(at, 0u);
  free(path);
  // A batch of the I/O queue's largest size spreads over the four files.
  std::vector<uint32_t> many;
  for (uint32_t c = 1; c <= BP_CLUSTER_HEADER_LOG_BATCH_MAX; c++) many.push_back(c);
  ASSERT_EQ(f.write(many), nullptr);
  EXPECT_EQ(bp_cluster_header_log_live_count(f.chl), BP_CLUSTER_HEADER_LOG_BATCH_MAX);
  EXPECT_EQ(f.model.check(f.chl), "");
  f.close();
  std::string out = header_log_python(f.folder, f.w.settings, f.w.states);
  EXPECT_NE(out.find("slots 1921 live 1920"), std::string::npos) << out;
  EXPECT_NE(out.find("cluster 7 slot 7\n"), std::string::npos) << out;
  ASSERT_EQ(f.open(), nullptr);
  EXPECT_EQ(f.model.check(f.chl), "");
  EXPECT_FALSE(f.w.log.has("is invalid")) << f.w.log.text();
  f.close();
}

TEST(ClusterHeaderLog, QuarantineAttachesTheLiveEntryOrSaysThereIsNone) {
  log_fixture f;
  ASSERT_EQ(f.open(), nullptr);
  ASSERT_EQ(f.write({4, 4}), nullptr);
  quarantine_t *manager = nullptr;
  ASSERT_EQ(rs_quarantine_manager_create(nullptr, f.dir.file("quarantine").c_str(), 1 << 20, &manager), nullptr);
  quarantine_event_t *event = nullptr;
  ASSERT_EQ(rs_quarantine_open(manager, nullptr, "header", &event), nullptr);
  ASSERT_EQ(bp_cluster_header_log_quarantine_entry(f.chl, event, 4), nullptr);
  ASSERT_EQ(bp_cluster_header_log_quarantine_entry(f.chl, event, 9), nullptr);
  std::string directory = event->directory;
  uint64_t bytes = 0;
  ASSERT_EQ(rs_quarantine_close(event, nullptr, &bytes), nullptr);
  std::vector<uint8_t> entry = bp_read_bytes(directory + "/00-attach.dat");
  ASSERT_EQ(entry.size(), 32768u);
  EXPECT_EQ(memcmp(entry.data() + 64, f.model.newest[4].data() + 64, entry.size() - 64), 0);
  bp_cluster_header_entry_t h;
  ASSERT_TRUE(bp_cluster_header_entry_decode(entry.data(), 64, &h));
  EXPECT_EQ(h.offset, 1u);
  EXPECT_EQ(h.time_stamp, 2u);
  std::vector<uint8_t> text = bp_read_bytes(directory + "/01-attach.txt");
  EXPECT_NE(std::string(text.begin(), text.end()).find("Unable to find cluster 9 in the cluster header log index."),
            std::string::npos);
  rs_quarantine_manager_destroy(manager);
  f.close();
}

TEST(ClusterHeaderLog, IteratorReturnsEachClusterOnceOldestFirst) {
  log_fixture f;
  ASSERT_EQ(f.open(), nullptr);
  ASSERT_EQ(f.write({3, 1, 2}), nullptr);
  ASSERT_EQ(f.write({1}), nullptr);
  ASSERT_EQ(bp_cluster_header_log_flush(f.chl, false), nullptr);
  for (bool unlogged : {false, true}) {
    bp_cluster_header_log_iterator_t *it = bp_cluster_header_log_iterator_create(f.chl, 5, unlogged);
    std::vector<uint32_t> got;
    for (uint32_t c; (c = bp_cluster_header_log_iterator_next(it)) != 0;) got.push_back(c);
    EXPECT_EQ(got, unlogged ? std::vector<uint32_t>({3, 2, 1, 4, 5}) : std::vector<uint32_t>({3, 2, 1}));
    EXPECT_EQ(bp_cluster_header_log_iterator_get_max_cluster(it), 5u);
    bp_cluster_header_log_iterator_destroy(it);
  }
  f.close();
}

TEST(ClusterHeaderLog, WrapsWithReclamationNeverLoseALiveHeader) {
  log_fixture f;
  header_log_small_settings(&f.w);
  ASSERT_EQ(f.open(), nullptr);
  std::mt19937 rng(5);
  const uint32_t clusters = 40;
  int batches = 0;
  // How many batches the wraps take depends on when the thread moves
  // entries; go on until every cluster has been written too, as the last
  // new one comes late in the sequence.
  while (f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) < 12 || f.model.newest.size() < clusters) {
    std::vector<uint32_t> batch;
    // Now and then a batch larger than the low-space margin, which the
    // thread cannot have read ahead for: the appender moves entries itself.
    uint32_t n = batches % 10 == 9 ? 40 : 1 + rng() % 12;
    // A few hot clusters are rewritten often; the rest age towards the head.
    for (uint32_t i = 0; i < n; i++) batch.push_back(rng() % 3 == 0 ? 1 + rng() % clusters : 1 + rng() % 5);
    ASSERT_EQ(f.write(batch), nullptr);
    // A journal closes now and then: the guard follows the head.
    if (batches % 7 == 6) {
      ASSERT_EQ(bp_cluster_header_log_flush(f.chl, batches % 14 == 13), nullptr);
    }
    std::string lost = f.model.check(f.chl);
    ASSERT_EQ(lost, "") << "batch " << batches;
    batches++;
  }
  EXPECT_GT(f.stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  EXPECT_GT(f.stat(BP_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
  EXPECT_GT(f.stat(BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 0);
  EXPECT_GT(f.stat(BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);
  printf("wraps %lld, writes %lld, moved %lld, rewrite ratio %.3f, critical %lld, guard syncs %lld, batches %d\n",
         (long long)f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), (long long)f.stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT),
         (long long)f.stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT),
         double(f.stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT)) / double(f.stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT)),
         (long long)f.stat(BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), (long long)f.stat(BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT),
         batches);
  std::string slots;
  for (const auto &kv : f.model.newest)
    slots += "cluster " + std::to_string(kv.first) + " slot " + std::to_string(bp_cluster_header_log_index_lookup(f.chl, kv.first)) + "\n";
  f.close();
  std::string out = header_log_python(f.folder, f.w.settings, f.w.states);
  EXPECT_NE(out.find(" live 40\n" + slots), std::string::npos) << out;
  ASSERT_EQ(f.open(), nullptr);
  EXPECT_EQ(f.model.check(f.chl), "");
  f.close();
}

// Allocated bytes of the log's files, as du counts them.
uint64_t log_allocated(const std::string &folder) {
  bool ok = false;
  const std::string out = bp_test_run("du -sk '" + folder + "cluster_headers'", &ok);
  return ok ? std::stoull(out) * 1024 : 0;
}

// Releasing dead slots leaves about the live entries allocated (and each
// file's last slot, kept for the layout), and of those only the blocks that
// are not zeros (a header of few blocklets fills one or two of a slot's
// eight); appends go on into released slots, over a roll-over, and the
// open, its tail scan and the Python reader find every newest header with
// nothing called invalid or corrupt.
TEST(ClusterHeaderLog, DeadSlotsGiveTheirSpaceBackAndEveryLiveHeaderStays) {
  log_fixture f;
  header_log_small_settings(&f.w);
  ASSERT_EQ(f.open(), nullptr);
  const uint64_t l = f.chl->entry_size;
  std::vector<uint32_t> ten;
  for (uint32_t c = 1; c <= 10; c++) ten.push_back(c);
  for (int round = 0; round < 6; round++) ASSERT_EQ(f.write(ten), nullptr);
  const uint64_t before = log_allocated(f.folder);
  uint64_t released = 0;
  ASSERT_EQ(bp_cluster_header_log_release_dead(f.chl, &released), nullptr);
  EXPECT_EQ(released, 50u);
  const uint64_t after = log_allocated(f.folder);
  printf("log allocated %llu -> %llu bytes, %llu dead slots of %llu bytes released\n", (unsigned long long)before,
         (unsigned long long)after, (unsigned long long)released, (unsigned long long)l);
  EXPECT_GE(before, 60 * l);
  const uint64_t kept = 2 * 4096;
  EXPECT_LE(after, (10 + 4) * kept);
  EXPECT_EQ(f.model.check(f.chl), "");
  // On into the released slots and round the end of the log.
  const int64_t rolled = f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT);
  for (int round = 0; f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) == rolled; round++) {
    ASSERT_LT(round, 100);
    ASSERT_EQ(f.write({static_cast<uint32_t>(1 + round % 3), 11}), nullptr);
    ASSERT_EQ(f.model.check(f.chl), "");
  }
  ASSERT_EQ(bp_cluster_header_log_release_dead(f.chl, &released), nullptr);
  EXPECT_GT(released, 0u);
  EXPECT_LE(log_allocated(f.folder), (11 + 4) * kept);
  f.close();
  std::string out = header_log_python(f.folder, f.w.settings, f.w.states);
  EXPECT_NE(out.find(" live 11\n"), std::string::npos) << out;
  ASSERT_EQ(f.open(), nullptr);
  EXPECT_EQ(f.model.check(f.chl), "");
  EXPECT_FALSE(f.w.log.has("invalid")) << f.w.log.text();
  // The tail scan passes over the released slots (zeros) as over any slot
  // without a header, and tells none of them as corrupt.
  const std::string text = f.w.log.text();
  EXPECT_FALSE(f.w.log.has("Corrupt cluster header log entry")) << text;
  EXPECT_FALSE(f.w.log.has("header is corrupt")) << text;
  ASSERT_EQ(f.write(ten), nullptr);
  EXPECT_EQ(f.model.check(f.chl), "");
  f.close();
}

// An index lost after dead slots were released is rebuilt once, over the
// released slots, and the rebuilt index then loads at every later open,
// whether the log has wrapped or not.
TEST(ClusterHeaderLog, ALostIndexIsRebuiltOnceOverReleasedSlots) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped);
    log_fixture f;
    header_log_small_settings(&f.w);
    ASSERT_EQ(f.open(), nullptr);
    std::vector<uint32_t> ten;
    for (uint32_t c = 1; c <= 10; c++) ten.push_back(c);
    for (int round = 0; round < 3; round++) ASSERT_EQ(f.write(ten), nullptr);
    const int64_t rolled = f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT);
    for (int round = 0; wrapped && f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) == rolled; round++) {
      ASSERT_LT(round, 100);
      ASSERT_EQ(f.write({static_cast<uint32_t>(1 + round % 3), 11}), nullptr);
    }
    uint64_t released = 0;
    ASSERT_EQ(bp_cluster_header_log_release_dead(f.chl, &released), nullptr);
    ASSERT_GT(released, 0u);
    f.close();
    std::filesystem::remove(f.folder + "cluster_header_index.dat");
    const char *kRebuilt = "cluster header log index rebuild finished.";
    for (int open = 1; open <= 3; open++) {
      SCOPED_TRACE(open);
      ASSERT_EQ(f.open(), nullptr);
      EXPECT_EQ(f.w.log.count(kRebuilt), 1u) << f.w.log.text();
      EXPECT_EQ(f.model.check(f.chl), "");
      f.close();
    }
    EXPECT_FALSE(f.w.log.has("out of date")) << f.w.log.text();
  }
}

// With the dump setting on, every roll-over leaves an empty file named for
// its time in "cluster_headers_dump/"; when that directory cannot be made
// the appends go on and the failure is only logged.
TEST(ClusterHeaderLog, RollOverDumpWritesAFilePerRollOverOrLogsWhyNot) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "fresh");
    log_fixture f;
    header_log_small_settings(&f.w);
    f.w.set(BP_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP, 1);
    const std::string dir = f.folder + "cluster_headers_dump";
    if (blocked) {
      FILE *x = fopen(dir.c_str(), "w");
      ASSERT_NE(x, nullptr);
      fclose(x);
    }
    ASSERT_EQ(f.open(), nullptr);
    for (uint32_t i = 0; f.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) < 2; i++) {
      ASSERT_LT(i, 1000u);
      ASSERT_EQ(f.write({1 + i % 4, 5 + i % 3}), nullptr);
    }
    EXPECT_EQ(f.model.check(f.chl), "");
    f.close();
    std::vector<std::string> names;
    if (std::filesystem::is_directory(dir))
      for (const auto &x : std::filesystem::directory_iterator(dir)) names.push_back(x.path().filename().string());
    if (blocked) {
      EXPECT_TRUE(names.empty());
      EXPECT_TRUE(f.w.log.has("Failed to check cluster header log roll over dump directory. Ignored."));
      continue;
    }
    // Two roll-overs in one millisecond would share a name.
    EXPECT_GE(names.size(), 1u);
    EXPECT_LE(names.size(), 2u);
    const std::regex name("cluster_header_log_dump[0-9]{17}\\.txt");
    for (const std::string &n : names) {
      EXPECT_TRUE(std::regex_match(n, name)) << n;
      EXPECT_EQ(std::filesystem::file_size(dir + "/" + n), 0u);
    }
  }
}

// The memory report: the header-log word grows by the read-ahead buffers
// and both index maps (a u32 per cluster and per slot at least), and no
// other word is touched.
TEST(ClusterHeaderLog, MemoryReportCountsBuffersAndIndexMaps) {
  log_fixture f;
  header_log_small_settings(&f.w);
  ASSERT_EQ(f.open(), nullptr);
  std::vector<uint32_t> clusters;
  for (uint32_t c = 1; c <= 60; c++) clusters.push_back(c);
  ASSERT_EQ(f.write(clusters), nullptr);
  bp_memory_report_t before{};
  for (uint64_t &w : before.word) w = 5;
  bp_memory_report_t record = before;
  bp_cluster_header_log_get_statistics(f.chl, &record);
  for (int i = 0; i < BP_MEMORY_REPORT_WORDS; i++) {
    if (i != BP_MEMORY_REPORT_CLUSTER_HEADER_LOG) {
      EXPECT_EQ(record.word[i], 5u) << i;
    }
  }
  EXPECT_GE(record.word[BP_MEMORY_REPORT_CLUSTER_HEADER_LOG] - 5, 4u * (60 + 60));
  // Low now: the thread buffers live entries ahead of the head; with no
  // append running, its buffers only grow until the report is taken.
  // An append wakes the thread, which then runs when the scheduler lets it,
  // and the next append may take what it read: give it a moment after each.
  uint64_t buffered = 0;
  for (uint32_t i = 0; buffered == 0; i++) {
    ASSERT_LT(i, 200u);
    ASSERT_EQ(f.write({1 + i % 3}), nullptr);
    for (int w = 0; w < 50 && buffered == 0; w++) {
      rs_mutex_lock(f.chl->mutex);
      buffered = f.chl->buffered;
      rs_mutex_unlock(f.chl->mutex);
      if (buffered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The thread may still fill or trim its buffers while the report is
  // taken: count a report only when what is buffered did not move across it.
  auto buffered_now = [&] {
    rs_mutex_lock(f.chl->mutex);
    uint64_t b = f.chl->buffered;
    rs_mutex_unlock(f.chl->mutex);
    return b;
  };
  bool steady = false;
  for (int i = 0; i < 1000 && !steady; i++) {
    buffered = buffered_now();
    record = before;
    bp_cluster_header_log_get_statistics(f.chl, &record);
    steady = buffered != 0 && buffered_now() == buffered;
  }
  ASSERT_TRUE(steady);
  EXPECT_GE(record.word[BP_MEMORY_REPORT_CLUSTER_HEADER_LOG] - 5, buffered + 4u * (60 + 60));
  EXPECT_EQ(bp_cluster_header_log_get_index_memory(f.chl), 0u);
  f.close();
}

TEST(ClusterHeaderLog, SettingsThatDoNotFitAreRefusedNamingTheSetting) {
  const int64_t l = 32768;
  struct row {
    uint32_t id;
    int64_t value;
    const char *text;
  } const rows[] = {
      {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 100 * 1048576 - 100, "ClusterHeaderLowSpaceThreshold setting is too small"},
      {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, l - 1, "ClusterHeaderBufferSize settings is too small"},
      {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, (int64_t{1} << 32) + l, "ClusterHeaderBufferSize setting is too large"},
      {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, int64_t{1} << 47, "ClusterHeaderMinimumCapacity setting is too large"},
      {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t{1} << 47, "ClusterHeaderLowSpaceThreshold setting is too large"},
  };
  for (const row &r : rows) {
    log_fixture f;
    f.w.set(r.id, r.value);
    error_stack_t *e = bp_cluster_header_log_check_settings(f.w.settings, f.w.states);
    ASSERT_NE(e, nullptr) << r.text;
    EXPECT_EQ(es_get_code(e), ES_CODE_SETTING_RANGE);
    EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find(r.text), std::string::npos) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    e = f.open();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find(r.text), std::string::npos) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    EXPECT_FALSE(std::filesystem::exists(f.folder + "cluster_headers"));
  }
  log_fixture f;
  error_stack_t *e = bp_cluster_header_log_check_settings(f.w.settings, f.w.states);
  EXPECT_EQ(e, nullptr);
  es_free(e);
}

// Byte offset of slot s in its striped file (four files, runs of 32).
std::string slot_file(const std::string &folder, uint64_t s, uint64_t l, uint64_t *at) {
  char name[16];
  snprintf(name, sizeof name, "%04u.dat", static_cast<unsigned>((s / 32) % 4));
  *at = ((s / 128) * 32 + s % 32) * l;
  return folder + "cluster_headers/" + name;
}

void flip(const std::string &path, uint64_t at) {
  std::vector<uint8_t> b = bp_read_bytes(path);
  ASSERT_LT(at, b.size());
  b[at] ^= 0x40;
  bp_write_bytes(path, b);
}

struct empty_bodies {
  static uint32_t count(void *) { return 0; }
  static error_stack_t *exists(void *, uint32_t, bool *e) {
    *e = true;
    return nullptr;
  }
  static error_stack_t *read(void *, uint32_t, bp_cluster_body_t *) { return nullptr; }
  static error_stack_t *write(void *, uint32_t, bp_cluster_body_t *, uint64_t) { return nullptr; }
};

TEST(ClusterHeaderLog, DamageTable) {
  struct damage_case {
    const char *name;
    // Damages the closed log of clusters 1 .. 30 (slots 0 .. 29, then 1 ..
    // 10 again at 30 .. 39); may change settings for the reopen.
    std::function<void(log_fixture &, uint64_t l)> damage;
    const char *logged;
    bool check_all;
    const char *not_logged = nullptr;
  };
  // Slot 0 holds cluster 1's first entry, written again at slot 30: the
  // tail scan from slot 39 meets it first and passes over it.
  auto fill_slot0 = [](log_fixture &f, uint64_t l, uint8_t with) {
    uint64_t at;
    const std::string file = slot_file(f.folder, 0, l, &at);
    std::vector<uint8_t> b = bp_read_bytes(file);
    ASSERT_GE(b.size(), at + l);
    std::fill(b.begin() + at, b.begin() + at + l, with);
    bp_write_bytes(file, b);
  };
  const damage_case cases[] = {
      {"flipped entry header, index rebuilt",
       [](log_fixture &f, uint64_t l) {
         uint64_t at;
         std::string file = slot_file(f.folder, 15, l, &at);
         flip(file, at + 30);
         std::filesystem::remove(f.folder + "cluster_header_index.dat");
       },
       "Cluster 16 log entry header is corrupt at offset 15. Ignored.", true},
      {"flipped summary, rebuilt from the body",
       [](log_fixture &f, uint64_t l) {
         uint64_t at;
         std::string file = slot_file(f.folder, 20, l, &at);
         flip(file, at + 64 + 5);
         f.model.newest.erase(21);
       },
       "Cluster header 21 is corrupt, failed header summary checksum.", true},
      {"flipped summary under extra checking",
       [](log_fixture &f, uint64_t l) {
         uint64_t at;
         std::string file = slot_file(f.folder, 20, l, &at);
         flip(file, at + 64 + 5);
         f.model.newest.erase(21);
         bp_settings_set(f.w.settings, BP_SETTING_CLUSTER_HEADER_EXTRA_CHECKING, 1);
       },
       "Cluster log entry at offset 20 contains a corrupt cluster header, failed header summary checksum. Ignoring.",
       true},
      {"index behind the log",
       [](log_fixture &f, uint64_t) {
         bp_write_bytes(f.folder + "cluster_header_index.dat", f.saved_index);
         bp_states_set(f.w.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 30);
       },
       "Partial cluster header log index rebuild finished. 10 index entries rebuilt.", true},
      {"garbage in a superseded slot the tail scan meets",
       [&](log_fixture &f, uint64_t l) { fill_slot0(f, l, 0xA5); },
       "Corrupt cluster header log entry found at offset 0. Ignoring.", true},
      {"a superseded slot released (zeros) is no corruption",
       [&](log_fixture &f, uint64_t l) { fill_slot0(f, l, 0); }, "", true,
       "Corrupt cluster header log entry"},
      {"corrupt index",
       [](log_fixture &f, uint64_t) { flip(f.folder + "cluster_header_index.dat", 64 * 3 + 9); },
       "Complete cluster header log index rebuild finished. 40 index entries rebuilt.", true},
      {"index longer than the log",
       [](log_fixture &f, uint64_t) {
         std::vector<uint8_t> b = bp_read_bytes(f.folder + "cluster_header_index.dat");
         for (uint64_t s = 40; s < 56; s++) {
           uint8_t r[64];
           bp_cluster_header_entry_t h{s, 1000 + s, 3, 0};
           bp_cluster_header_entry_encode(&h, r);
           b.insert(b.end(), r, r + 64);
         }
         bp_write_bytes(f.folder + "cluster_header_index.dat", b);
       },
       "Internal reference #FA174ACC.", true},
      {"open in critical space",
       [](log_fixture &f, uint64_t l) {
         // Holes in the live run (11, 13, .. 29 written again), then a
         // tighter log: ratio 100 and thresholds of 12 and 11 entries.
         ASSERT_EQ(f.open(), nullptr);
         std::vector<uint32_t> odd;
         for (uint32_t k = 11; k <= 29; k += 2) odd.push_back(k);
         ASSERT_EQ(f.write(odd), nullptr);
         f.close();
         uint64_t kept[3];
         const uint32_t ids[3] = {BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                                  BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET};
         for (int i = 0; i < 3; i++) kept[i] = bp_states_get(f.w.states, ids[i]);
         f.w.set(BP_SETTING_CLUSTER_HEADER_RATIO, 100);
         f.w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 8 * int64_t(l));
         f.w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 12 * int64_t(l));
         f.w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 11 * int64_t(l));
         for (int i = 0; i < 3; i++) bp_states_set(f.w.states, ids[i], kept[i]);
       },
       "The cluster header log is in critical low space during open.", true},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.name);
    log_fixture f;
    const int64_t l = 32768;
    f.w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 40 * l);
    f.w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * l);
    f.w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * l);
    f.w.set(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 2 * l);
    f.w.set(BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, l);
    ASSERT_EQ(f.open(), nullptr);
    std::vector<uint32_t> all;
    for (uint32_t k = 1; k <= 30; k++) all.push_back(k);
    ASSERT_EQ(f.write(all), nullptr);
    ASSERT_EQ(bp_cluster_header_log_flush(f.chl, true), nullptr);
    f.saved_index = bp_read_bytes(f.folder + "cluster_header_index.dat");
    ASSERT_EQ(f.write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), nullptr);
    f.close();
    c.damage(f, l);
    if (::testing::Test::HasFatalFailure()) return;
    bp_cluster_header_log_bodies_t bodies{nullptr, empty_bodies::count, empty_bodies::exists, empty_bodies::read,
                                          empty_bodies::write, nullptr};
    bp_captured_log log;
    ASSERT_EQ(bp_cluster_header_log_open(&bodies, log.log(), f.w.settings, f.w.states, f.w.statistics, f.folder.c_str(),
                                         &f.chl),
              nullptr);
    EXPECT_TRUE(log.has(c.logged)) << log.text();
    if (c.not_logged != nullptr) {
      EXPECT_FALSE(log.has(c.not_logged)) << log.text();
    }
    rs_mutex_lock(f.chl->mutex);
    EXPECT_FALSE(bp_chl_critical(f.chl, 0));
    rs_mutex_unlock(f.chl->mutex);
    if (c.check_all) {
      EXPECT_EQ(f.model.check(f.chl), "");
    }
    EXPECT_EQ(bp_cluster_header_log_live_count(f.chl), 30u);
    bp_cluster_t *cluster = nullptr;
    ASSERT_EQ(bp_cluster_header_log_get_cluster(f.chl, 21, &cluster), nullptr);
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(bp_cluster_get_number(cluster), 21u);
    bp_cluster_destroy(cluster);
    f.close();
    std::string out = header_log_python(f.folder, f.w.settings, f.w.states, true);
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  }
}

// Hostile files under the open: entry headers of the log and records of
// the index forged with good digests (slots, stamps and clusters at
// random), bytes flipped, files cut, and the three states at random. Each
// open runs in a child: it may fail with an error or rebuild, never stop
// on an assertion.
TEST(ClusterHeaderLog, HostileFilesOpenWithAnErrorOrARebuildNeverAnAssertion) {
  log_fixture base;
  const int64_t l = 32768;
  base.w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 40 * l);
  base.w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * l);
  base.w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * l);
  base.w.set(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 2 * l);
  base.w.set(BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, l);
  ASSERT_EQ(base.open(), nullptr);
  std::vector<uint32_t> all;
  for (uint32_t k = 1; k <= 30; k++) all.push_back(k);
  ASSERT_EQ(base.write(all), nullptr);
  ASSERT_EQ(base.write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), nullptr);
  base.close();
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(base.folder))
    if (entry.is_regular_file()) files[entry.path().string()] = bp_read_bytes(entry.path().string());
  const std::string index = base.folder + "cluster_header_index.dat";
  const uint32_t ids[3] = {BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                           BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET};
  uint64_t kept[3];
  for (int i = 0; i < 3; i++) kept[i] = bp_states_get(base.w.states, ids[i]);
  std::mt19937_64 rng(85);
  int failures = 0;
  for (int round = 0; round < 160 && failures < 5; round++) {
    for (const auto &[path, bytes] : files) bp_write_bytes(path, bytes);
    for (int i = 0; i < 3; i++) bp_states_set(base.w.states, ids[i], kept[i]);
    auto stamp = [&] { return rng() % 4 == 0 ? rng() : rng() % 90; };
    for (int d = 1 + static_cast<int>(rng() % 4); d > 0; d--) {
      switch (rng() % 6) {
        case 0: {  // a forged entry header in the log
          uint64_t at;
          const uint64_t slot = rng() % 40;
          const std::string file = slot_file(base.folder, slot, l, &at);
          std::vector<uint8_t> b = bp_read_bytes(file);
          bp_cluster_header_entry_t h{rng() % 3 == 0 ? rng() % 48 : slot, stamp(), 1 + uint32_t(rng() % 40),
                                      uint32_t(rng() % 3)};
          if (at + 64 <= b.size()) bp_cluster_header_entry_encode(&h, b.data() + at);
          bp_write_bytes(file, b);
          break;
        }
        case 1: {  // a forged index record
          std::vector<uint8_t> b = bp_read_bytes(index);
          const uint64_t slot = rng() % 48;
          if (b.size() < 64 * (slot + 1)) b.resize(64 * (slot + 1));
          bp_cluster_header_entry_t h{rng() % 3 == 0 ? rng() % 48 : slot, rng() % 5 == 0 ? ~uint64_t{0} : stamp(),
                                      uint32_t(rng() % 40), 0};
          bp_cluster_header_entry_encode(&h, b.data() + 64 * slot);
          bp_write_bytes(index, b);
          break;
        }
        case 2: {  // a flipped byte anywhere
          auto it = files.begin();
          std::advance(it, static_cast<long>(rng() % files.size()));
          std::vector<uint8_t> b = bp_read_bytes(it->first);
          if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
          bp_write_bytes(it->first, b);
          break;
        }
        case 3: {  // a log or index file cut
          uint64_t at;
          const std::string file = rng() % 2 == 0 ? index : slot_file(base.folder, rng() % 40, l, &at);
          std::vector<uint8_t> b = bp_read_bytes(file);
          b.resize(b.size() == 0 ? 0 : rng() % b.size() / 64 * 64);
          bp_write_bytes(file, b);
          break;
        }
        case 4: bp_states_set(base.w.states, ids[rng() % 3], rng() % 3 == 0 ? rng() : rng() % 90); break;
        default: std::filesystem::remove(index); break;
      }
    }
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Every other round in a tighter log, so that the open starts in
      // critical space and moves entries before it returns.
      if (round % 2 == 1) {
        base.w.set(BP_SETTING_CLUSTER_HEADER_RATIO, 100);
        base.w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 8 * l);
        base.w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 12 * l);
        base.w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 11 * l);
      }
      bp_cluster_header_log_bodies_t bodies{nullptr, empty_bodies::count, empty_bodies::exists, empty_bodies::read,
                                            empty_bodies::write, nullptr};
      bp_cluster_header_log_t *chl = nullptr;
      error_stack_t *e = bp_cluster_header_log_open(&bodies, nullptr, base.w.settings, base.w.states,
                                                    base.w.statistics, base.folder.c_str(), &chl);
      if (e == nullptr) e = bp_cluster_header_log_close(chl);
      es_free(e);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(clean) << "round " << round << " status " << status;
    failures += clean ? 0 : 1;
  }
}

// A torn newest entry over a slot whose entry header (good digest, torn
// summary) names another place: the tail goes back over the torn write
// alone. Going on over the misplaced entry took the time stamp to 0, the
// states to 2^64 - 1 and the index's open to an assertion.
TEST(ClusterHeaderLog, ATornTailRecedesOverItsOwnWriteOnly) {
  log_fixture f;
  const int64_t l = 32768;
  f.w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 40 * l);
  f.w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * l);
  f.w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * l);
  f.w.set(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 2 * l);
  f.w.set(BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, l);
  ASSERT_EQ(f.open(), nullptr);
  ASSERT_EQ(f.write({1, 2}), nullptr);
  f.close();
  // Slot 0 claims slot 5, slot 1 holds the newest stamp; both torn.
  const bp_cluster_header_entry_t forged[2] = {{5, 1, 1, 0}, {1, 1, 2, 0}};
  for (uint64_t slot = 0; slot < 2; slot++) {
    uint64_t at;
    const std::string file = slot_file(f.folder, slot, l, &at);
    std::vector<uint8_t> b = bp_read_bytes(file);
    ASSERT_GE(b.size(), at + 128);
    bp_cluster_header_entry_encode(&forged[slot], b.data() + at);
    b[at + 64 + 5] ^= 0x40;
    bp_write_bytes(file, b);
  }
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bp_cluster_header_log_t *chl = nullptr;
    error_stack_t *e = bp_cluster_header_log_open(nullptr, nullptr, f.w.settings, f.w.states, f.w.statistics,
                                                  f.folder.c_str(), &chl);
    int rc = e == nullptr ? 0 : 3;
    if (e == nullptr && bp_states_get(f.w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) != 0) rc = 4;
    if (e == nullptr) e = bp_cluster_header_log_close(chl);
    es_free(e);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The open's reconcile over a real body tree: a header logged for a
// cluster whose body the tree never got is completed (its blocklets found
// missing, the header logged again), and a tree counting more clusters than
// the index raises the index's highest number.
TEST(ClusterHeaderLog, OpenReconcilesWithTheBodyTree) {
  log_fixture f;
  bp_cluster_body_tree_t *tree = nullptr;
  ASSERT_EQ(bp_cluster_body_tree_open(&tree, nullptr, f.w.statistics, f.dir.path().c_str(), f.w.settings), nullptr);
  bp_cluster_header_log_tree_bodies_t bodies;
  bp_cluster_header_log_tree_bodies(&bodies, tree, nullptr);
  ASSERT_EQ(f.open(), nullptr);
  // Cluster 1 has a body; cluster 2's header reached the log, its body did not.
  std::vector<cluster_test_blocklet> blocklets = cluster_test_cut(f.w.settings, cluster_test_usr_tar(1 << 20));
  ASSERT_GE(blocklets.size(), 12u);
  for (uint32_t number : {1u, 2u}) {
    bp_cluster_t *c = bp_cluster_init(number, true, f.w.settings, f.w.states);
    for (size_t i = 0; i < 6; i++) {
      const cluster_test_blocklet &b = blocklets[i + 6 * number - 6];
      ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, b.data.data(), b.data.size(), b.data.size(), &b.hash, 0,
                                          1, nullptr));
    }
    if (number == 1) {
      ASSERT_EQ(bp_cluster_body_tree_prepare(tree, nullptr, 1), nullptr);
      bp_cluster_pad_body(c);
      int64_t delta = 0;
      ASSERT_EQ(bp_cluster_body_tree_write(tree, nullptr, 1, bp_cluster_get_body(c), true, &delta), nullptr);
    }
    uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(f.chl, c);
    bp_cluster_header_log_entry_t d{number, 0, buffer, 0};
    ASSERT_EQ(bp_cluster_header_log_append(f.chl, &d, 1), nullptr);
    delete[] buffer;
    bp_cluster_destroy(c);
  }
  f.close();
  bp_captured_log log;
  error_stack_t *e = bp_cluster_header_log_open(&bodies.table, log.log(), f.w.settings, f.w.states, f.w.statistics,
                                                f.folder.c_str(), &f.chl);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE) << log.text();
  EXPECT_EQ(bp_cluster_header_log_index_lookup(f.chl, 1), 0u);
  EXPECT_EQ(bp_cluster_header_log_index_lookup(f.chl, 2), 2u) << log.text();
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(bp_cluster_header_log_get_cluster(f.chl, 2, &c), nullptr);
  EXPECT_EQ(bp_cluster_get_number(c), 2u);
  EXPECT_GT(bp_cluster_get_damaged_count(c) + (6 - bp_cluster_get_blocklet_count(c)), 0u);
  bp_cluster_destroy(c);
  f.close();
  // Five bodies, two logged headers: the index takes the tree's count.
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree, nullptr, 5), nullptr);
  bp_captured_log log2;
  ASSERT_EQ(bp_cluster_header_log_open(&bodies.table, log2.log(), f.w.settings, f.w.states, f.w.statistics,
                                       f.folder.c_str(), &f.chl),
            nullptr);
  EXPECT_TRUE(log2.has("The cluster header log is too small. Index had 2 log entries, changed it to match the number of "
                       "cluster bodies of 5."))
      << log2.text();
  EXPECT_EQ(bp_cluster_header_log_get_cluster_count(f.chl), 5u);
  f.close();
  ASSERT_EQ(bp_cluster_body_tree_close(tree, nullptr, true), nullptr);
}

}  // namespace
