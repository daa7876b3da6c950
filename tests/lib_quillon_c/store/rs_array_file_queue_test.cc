// rs_array_file_queue: tickets whose jobs all succeed leave nothing behind,
// a ticket's first failure wins and the rest are freed, waits on empty
// tickets return at once, and many threads with many tickets each see only
// their own failures (also under ThreadSanitizer).
#include "lib_quillon_c/store/rs_array_file_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

const uint32_t kRecord = 64;

// n array files of 8 records each, open.
class QueueFiles {
 public:
  explicit QueueFiles(int n) {
    for (int i = 0; i < n; i++) {
      std::string path = dir_.file("f" + std::to_string(i));
      EXPECT_EQ(rs_array_file_create(nullptr, path.c_str(), kRecord, 8), nullptr);
      array_file_t *af = nullptr;
      EXPECT_EQ(rs_array_file_new(path.c_str(), kRecord, false, true, nullptr, &af), nullptr);
      EXPECT_EQ(rs_array_file_resize(af, nullptr, 8, false), nullptr);
      // Records 0-5 hold zeros on disk; 6 and 7 lie past the data.
      std::vector<unsigned char> zeros(6 * kRecord);
      EXPECT_EQ(rs_array_file_write(af, nullptr, 0, 6, zeros.data()), nullptr);
      files_.push_back(af);
      paths_.push_back(path);
    }
  }
  ~QueueFiles() {
    for (array_file_t *af : files_) es_free(rs_array_file_free(af, nullptr, nullptr));
  }
  array_file_t *operator[](size_t i) const { return files_[i]; }
  const std::string &path(size_t i) const { return paths_[i]; }

 private:
  store_temp_dir dir_;
  std::vector<array_file_t *> files_;
  std::vector<std::string> paths_;
};

struct QueueDeleter {
  void operator()(array_file_queue_t *q) const { rs_array_file_queue_destroy(q); }
};
using QueuePtr = std::unique_ptr<array_file_queue_t, QueueDeleter>;

QueuePtr make_queue(uint32_t threads) {
  rs_thread_package_init();
  array_file_queue_t *q = nullptr;
  error_stack_t *e = rs_array_file_queue_create(nullptr, threads, "test", &q);
  EXPECT_EQ(e, nullptr) << store_texts(e);
  return QueuePtr(q);
}

TEST(ArrayFileQueue, SucceedingTicketWritesReadsAndSyncsAndLeavesNoJobs) {
  QueueFiles files(3);
  QueuePtr q = make_queue(2);
  EXPECT_EQ(rs_array_file_queue_new_ticket(q.get()), 1u);
  uint64_t t = rs_array_file_queue_new_ticket(q.get());
  std::vector<std::vector<unsigned char>> data(3);
  io_stat_t stats[3];
  for (io_stat_t &st : stats) iostat_init(&st);
  for (int i = 0; i < 3; i++) {
    data[i].assign(100, static_cast<unsigned char>('a' + i));
    rs_array_file_queue_write(q.get(), t, files[i], &stats[i], 1, 10, data[i].data(), 100);
  }
  EXPECT_EQ(rs_array_file_queue_wait(q.get(), t), nullptr);
  EXPECT_TRUE(q->jobs.empty());

  uint64_t s = rs_array_file_queue_new_ticket(q.get());
  for (int i = 0; i < 3; i++) rs_array_file_queue_sync(q.get(), s, files[i]);
  EXPECT_EQ(rs_array_file_queue_wait(q.get(), s), nullptr);

  uint64_t r = rs_array_file_queue_new_ticket(q.get());
  std::vector<std::vector<unsigned char>> back(3, std::vector<unsigned char>(100));
  uint8_t shorts[3] = {};
  for (int i = 0; i < 3; i++)
    rs_array_file_queue_read(q.get(), r, files[i], &stats[i], 1, 10, &shorts[i], back[i].data(), 100);
  EXPECT_EQ(rs_array_file_queue_wait(q.get(), r), nullptr);
  EXPECT_TRUE(q->jobs.empty());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(back[i], data[i]);
    EXPECT_EQ(shorts[i], 0);
    std::vector<unsigned char> disk = store_read_file(files.path(i));
    ASSERT_GE(disk.size(), kRecord + 110);
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), disk.begin() + kRecord + 10));
  }
}

TEST(ArrayFileQueue, WaitWithoutJobsReturnsAtOnce) {
  QueuePtr q = make_queue(1);
  EXPECT_EQ(rs_array_file_queue_wait(q.get(), rs_array_file_queue_new_ticket(q.get())), nullptr);
  EXPECT_EQ(rs_array_file_queue_wait(q.get(), 999), nullptr);
}

// The first failure in submission order is the one returned, whichever kind
// it is; the other is freed (ASan would see a leak otherwise).  One worker
// runs the jobs, so the single-threaded fault layer sees only its I/O.
TEST(ArrayFileQueue, FirstFailureOfTheTicketIsReturned) {
  struct Case {
    bool read_first;
    int32_t want_code;
  };
  for (Case c : {Case{true, ES_CODE_GENERIC}, Case{false, 50007}}) {
    SCOPED_TRACE(c.read_first ? "short read first" : "failed write first");
    QueueFiles files(2);
    QueuePtr q = make_queue(1);
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.target = FAULT_AT_WRITE;
    plan.n = 1;
    plan.error = ENOSPC;
    fault_files faults(plan);
    std::vector<unsigned char> buf(kRecord, 7), in(kRecord);
    uint8_t strict = 0;  // a short read is an error
    uint64_t t = rs_array_file_queue_new_ticket(q.get());
    // The file lost its data behind the array's back: a short read.
    ASSERT_EQ(truncate(files.path(0).c_str(), 0), 0);
    auto read = [&] { rs_array_file_queue_read(q.get(), t, files[0], nullptr, 0, 0, &strict, in.data(), kRecord); };
    auto write = [&] { rs_array_file_queue_write(q.get(), t, files[1], nullptr, 0, 0, buf.data(), kRecord); };
    if (c.read_first) {
      read();
      write();
    } else {
      write();
      read();
    }
    error_stack_t *e = rs_array_file_queue_wait(q.get(), t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), c.want_code) << es_message(e, 0);
    es_free(e);
    EXPECT_TRUE(q->jobs.empty());
  }
}

// Many submitters at once, each with its own files and tickets; every other
// ticket holds one failing read.  Each waiter sees exactly its own outcome.
TEST(ArrayFileQueue, ManyThreadsManyTicketsEachSeesItsOwnFailures) {
  const int kThreads = 6, kRounds = 40;
  QueueFiles files(kThreads * 2);
  for (int w = 0; w < kThreads; w++) ASSERT_EQ(truncate(files.path(w * 2 + 1).c_str(), 3 * kRecord), 0);
  QueuePtr q = make_queue(3);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> submitters;
  for (int w = 0; w < kThreads; w++) {
    submitters.emplace_back([&, w] {
      std::vector<unsigned char> out(kRecord), in(kRecord);
      io_stat_t stats[2];
      for (io_stat_t &st : stats) iostat_init(&st);
      for (int round = 0; round < kRounds; round++) {
        bool fail = (round + w) % 2 == 1;
        std::memset(out.data(), w * 16 + round, kRecord);
        uint8_t strict = 0;
        uint64_t t = rs_array_file_queue_new_ticket(q.get());
        rs_array_file_queue_write(q.get(), t, files[w * 2], &stats[0], round % 4, 0, out.data(), kRecord);
        // The odd file of each pair was cut to 3 records behind the array's
        // back: record 5 reads short.
        uint64_t record = fail ? 5 : 0;
        rs_array_file_queue_read(q.get(), t, files[w * 2 + 1], &stats[1], record, 0, &strict,
                                 in.data(), kRecord);
        error_stack_t *e = rs_array_file_queue_wait(q.get(), t);
        if ((e != nullptr) != fail) wrong[w]++;
        es_free(e);
      }
    });
  }
  for (auto &t : submitters) t.join();
  for (int w = 0; w < kThreads; w++) EXPECT_EQ(wrong[w], 0) << "submitter " << w;
  EXPECT_TRUE(q->jobs.empty());
}

TEST(ArrayFileQueue, MisuseIsReported) {
  array_file_queue_t *q = nullptr;
  EXPECT_NE(files_assertion_text([&] {
              es_free(rs_array_file_queue_create(nullptr, 0, "test", &q));
            }).find("Thread count is 0."),
            std::string::npos);
  EXPECT_EQ(q, nullptr);
  EXPECT_NE(files_assertion_text([] { rs_array_file_queue_check(nullptr); })
                .find("Array file queue is NULL."),
            std::string::npos);
}

}  // namespace
