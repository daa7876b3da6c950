// rs_quarantine: the quota is inclusive and hard for data (also when many
// threads reserve and attach at once), entries are numbered pairs of a data
// and a description file, preserved files are moved in, an event that
// captured nothing leaves no directory, and a new manager measures what is
// already there.
#include "lib_quillon_c/store/rs_quarantine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/store/store_test_util.h"

namespace {

using bytes = std::vector<unsigned char>;

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

quarantine_t *make(const std::string &top, uint64_t quota) {
  quarantine_t *q = nullptr;
  error_stack_t *es = rs_quarantine_manager_create(nullptr, top.c_str(), quota, &q);
  EXPECT_EQ(es, nullptr) << store_texts(es);
  return q;
}

quarantine_event_t *open_event(quarantine_t *q, const char *name) {
  quarantine_event_t *e = nullptr;
  error_stack_t *es = rs_quarantine_open(q, nullptr, name, &e);
  EXPECT_EQ(es, nullptr) << store_texts(es);
  return e;
}

TEST(Quarantine, DirectoryNames) {
  EXPECT_EQ(rs_quarantine_directory_name("vd", 42, 2026, 3, 4, 5, 6, 7, 89, 0),
            "vd-42-20260304050607-000089-0");
  EXPECT_EQ(rs_quarantine_directory_name("x", 1, 1999, 12, 31, 23, 59, 59, 999999, 12),
            "x-1-19991231235959-999999-12");
}

// Quota 1000 with 900 bytes already there: 100 more fit, 101 do not.
TEST(Quarantine, QuotaIsInclusiveAndMeasuredAtCreation) {
  store_temp_dir dir;
  std::string top = dir.file("q/deeper");
  ASSERT_TRUE(std::filesystem::create_directories(top));
  store_write_file(top + "/old", bytes(900, 1));
  quarantine_t *q = make(top, 1000);
  EXPECT_EQ(rs_quarantine_usage(q), 900u);
  quarantine_event_t *e = open_event(q, "quota");
  error_stack_t *es = rs_quarantine_reserve(e, 101);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), 50007);
  EXPECT_EQ(store_texts(es),
            "Cannot reserve 101 bytes of quarantine quota. Current disk usage is 900, quota is "
            "1000.");
  // A failed attach writes no data and gives nothing back but its description.
  es = rs_quarantine_attach(e, nullptr, "big record", bytes(101, 2).data(), 101);
  EXPECT_EQ(es_get_code(es), 50007);
  es_free(es);
  EXPECT_EQ(rs_quarantine_usage(q), 900u);
  STORE_OK(rs_quarantine_attach(e, nullptr, "fitting record", bytes(100, 3).data(), 100));
  EXPECT_GT(rs_quarantine_usage(q), 1000u);  // the description goes past the quota
  std::string event_dir = e->directory;
  uint64_t held = 0;
  STORE_OK(rs_quarantine_close(e, nullptr, &held));
  EXPECT_EQ(held + 900, rs_quarantine_usage(q));
  EXPECT_EQ(store_read_file(event_dir + "00-attach.dat"), bytes(100, 3));
  rs_quarantine_manager_destroy(q);
  // A new manager measures the event's files too.
  q = make(top, 1000);
  EXPECT_EQ(rs_quarantine_usage(q), held + 900);
  rs_quarantine_manager_destroy(q);
}

TEST(Quarantine, EntriesArePairsNumberedFromZero) {
  store_temp_dir dir;
  quarantine_t *q = make(dir.path(), 1 << 20);
  quarantine_event_t *e = open_event(q, "numbering");
  std::string d = e->directory;
  for (int i = 0; i < 101; i++)
    STORE_OK(rs_quarantine_attach(e, nullptr, "serialized states", "abc", 3));
  std::string victim = dir.file("journal.bad");
  store_write_file(victim, bytes(77, 9));
  store_log log;
  STORE_OK(rs_quarantine_preserve(e, log.get(), "damaged journal", victim.c_str()));
  EXPECT_TRUE(log.logged("Preserved damaged journal"));
  EXPECT_EQ(store_file_size(victim), UINT64_MAX);  // moved, not copied
  std::set<std::string> names = entries(d);
  EXPECT_EQ(names.size(), 2u * 102);
  for (const char *n : {"00-attach.dat", "00-attach.txt", "10-attach.dat", "100-attach.txt",
                        "101-preserve.dat", "101-preserve.txt"})
    EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(store_read_file(d + "101-preserve.dat"), bytes(77, 9));
  bytes text = store_read_file(d + "00-attach.txt");
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "Attaching \"serialized states\" for event \"numbering\".\n");
  bytes pres = store_read_file(d + "101-preserve.txt");
  std::string p(pres.begin(), pres.end());
  EXPECT_EQ(p.find("Preserving damaged journal (\"" + victim + "\") for event \"numbering\".\n"), 0u);
  EXPECT_NE(p.find("st_size:  77"), std::string::npos);
  // A missing file fails on its size and reserves nothing.
  uint64_t before = rs_quarantine_usage(q);
  error_stack_t *es = rs_quarantine_preserve(e, nullptr, "gone", dir.file("nothing").c_str());
  EXPECT_NE(es, nullptr);
  EXPECT_NE(store_texts(es).find("Error preserving gone"), std::string::npos);
  EXPECT_EQ(rs_quarantine_usage(q), before);
  STORE_OK(rs_quarantine_close(e, nullptr, nullptr));
  rs_quarantine_manager_destroy(q);
}

TEST(Quarantine, EmptyEventLeavesNoDirectory) {
  store_temp_dir dir;
  quarantine_t *q = make(dir.path(), 100);
  quarantine_event_t *a = open_event(q, "a");
  quarantine_event_t *b = open_event(q, "b");
  EXPECT_NE(a->directory, b->directory);
  EXPECT_EQ(entries(dir.path()).size(), 2u);
  store_log log;
  uint64_t held = 99;
  STORE_OK(rs_quarantine_close(a, log.get(), &held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(log.logged("No files were captured."));
  STORE_OK(rs_quarantine_close(b, nullptr, nullptr));
  EXPECT_TRUE(entries(dir.path()).empty());
  rs_quarantine_manager_destroy(q);
}

// Threads reserve and attach into their own events at once: the data held
// never passes the quota, and every byte reserved is accounted for.  An
// event that captured nothing reports 0 at close while the usage keeps what
// it reserved (closing never lowers the usage), so those bytes are added.
TEST(Quarantine, ConcurrentReservesNeverPassTheQuota) {
  store_temp_dir dir;
  const uint64_t quota = 50000;
  quarantine_t *q = make(dir.path(), quota);
  std::atomic<uint64_t> data{0};
  std::vector<std::thread> threads;
  std::vector<uint64_t> kept(8, 0), uncaptured(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      uint64_t held = 0;
      bool captured = false;
      quarantine_event_t *e = nullptr;
      es_free(rs_quarantine_open(q, nullptr, "race", &e));
      if (e == nullptr) return;
      for (int i = 0; i < 200; i++) {
        uint64_t size = (i * 37 + t * 11) % 700 + 1;
        if (i % 4 == 0) {
          bytes record(size, static_cast<unsigned char>(t));
          error_stack_t *es = rs_quarantine_attach(e, nullptr, "record", record.data(), size);
          if (es == nullptr) {
            data += size;
            captured = true;
          }
          es_free(es);
        } else {
          error_stack_t *es = rs_quarantine_reserve(e, size);
          if (es == nullptr) {
            data += size;
            held += size;
            if (i % 3 == 0) {
              rs_quarantine_release(e, size);
              data -= size;
              held -= size;
            }
          }
          es_free(es);
        }
      }
      rs_quarantine_close(e, nullptr, &kept[t]);
      if (!captured) uncaptured[t] = held;
    });
  }
  for (auto &th : threads) th.join();
  uint64_t total = 0;
  for (int t = 0; t < 8; t++) total += kept[t] + uncaptured[t];
  EXPECT_EQ(total, rs_quarantine_usage(q));
  EXPECT_LE(data.load(), quota);
  EXPECT_GT(data.load(), quota / 2);
  rs_quarantine_manager_destroy(q);
}

TEST(Quarantine, CreateFailsOnAFileInTheWay) {
  store_temp_dir dir;
  std::string blocker = dir.file("file");
  store_write_file(blocker, bytes(3, 1));
  quarantine_t *q = nullptr;
  error_stack_t *es = rs_quarantine_manager_create(nullptr, (blocker + "/sub").c_str(), 10, &q);
  EXPECT_EQ(q, nullptr);
  EXPECT_NE(store_texts(es).find("Error creating quarantine manager."), std::string::npos);
}

}  // namespace
