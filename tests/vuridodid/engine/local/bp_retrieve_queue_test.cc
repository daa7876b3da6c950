// The retrieve queue over a model of clusters (std::map of cluster to
// blocklets by hash prefix) behind the reader table, with clusters that
// fail and a gate that holds a read so that later jobs stay queued: the
// record order and run helpers, one read serving the entries of several
// jobs of one cluster and group (each caller's record given the index the
// read found), a cluster being read left alone by the
// other workers (never two reads of one cluster at once), a failing
// cluster failing its jobs only and dropping their unread entries, many
// client threads against the model, a stop with jobs queued and waiters
// blocked, and the refusal of a queue without workers.
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

#if defined(__SANITIZE_THREAD__)
const int kJobsPerThread = 15;
#else
const int kJobsPerThread = 150;
#endif

using Bytes = std::vector<uint8_t>;

struct Call {
  uint32_t cluster;
  std::vector<uint64_t> prefixes;
  uint64_t must_decompress;
};

// The clusters, and what the workers asked of them.
struct Model {
  std::map<uint32_t, std::map<uint64_t, Bytes>> clusters;  // fixed before the queue runs
  std::set<uint32_t> failing;

  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = true;
  int held = 0;
  std::vector<Call> calls;
  std::multiset<uint32_t> reading;  // clusters being read now
  int contexts_live = 0;
  int contexts_made = 0;
  int fail_context_at = -1;  // the n-th context (from 0) fails
  // A successful read shares out this many parts; with meet, each part
  // waits until all have started, so only other threads can take them.
  uint32_t parts = 0;
  bool meet = false;
  std::vector<std::pair<uint32_t, void *>> part_calls;  // part, its context
  std::vector<void *> readers;  // the context of each shared-out read

  // A blocklet's place in its cluster: the reverse of the prefix order, so
  // that the reader's sort by index moves its records about.
  int32_t index_of(uint32_t cluster, uint64_t prefix) const {
    const std::map<uint64_t, Bytes> &c = clusters.at(cluster);
    return static_cast<int32_t>(std::distance(c.find(prefix), c.end()) - 1);
  }
};

void read_part(void *argument, uint32_t i, void *cluster_context) {
  auto *m = static_cast<Model *>(argument);
  std::unique_lock<std::mutex> lock(m->mutex);
  m->part_calls.emplace_back(i, cluster_context);
  m->changed.notify_all();
  if (m->meet) m->changed.wait(lock, [m] { return m->part_calls.size() >= m->parts; });
}

error_stack_t *context_create(void *context, log_t *, void **out) {
  auto *m = static_cast<Model *>(context);
  std::lock_guard<std::mutex> lock(m->mutex);
  if (m->contexts_made++ == m->fail_context_at) return es_new(-1, "No context.");
  m->contexts_live++;
  *out = new int(0);
  return nullptr;
}

void context_destroy(void *context, void *cluster_context) {
  auto *m = static_cast<Model *>(context);
  std::lock_guard<std::mutex> lock(m->mutex);
  m->contexts_live--;
  delete static_cast<int *>(cluster_context);
}

error_stack_t *read_cluster(void *context, void *, uint32_t cluster, void *cluster_context, uint64_t must_decompress,
                            bp_retrieve_blocklet_t *records, uint64_t count, log_t *,
                            const bp_retrieve_helpers_t *helpers) {
  auto *m = static_cast<Model *>(context);
  EXPECT_NE(cluster_context, nullptr);
  EXPECT_NE(helpers, nullptr);
  {
    std::unique_lock<std::mutex> lock(m->mutex);
    Call call{cluster, {}, must_decompress};
    for (uint64_t i = 0; i < count; i++) {
      EXPECT_EQ(records[i].cluster, cluster);
      call.prefixes.push_back(records[i].hash_prefix);
    }
    m->calls.push_back(call);
    // The real reader holds a cluster's lock for the whole read: a second
    // read of it at the same time would only wait.
    EXPECT_TRUE(cluster == 0 || m->reading.count(cluster) == 0) << "cluster " << cluster << " read twice at once";
    m->reading.insert(cluster);
    m->held++;
    m->changed.notify_all();
    m->changed.wait(lock, [m] { return m->gate_open; });
    m->held--;
  }
  struct done_t {
    Model *m;
    uint32_t cluster;
    ~done_t() {
      std::lock_guard<std::mutex> lock(m->mutex);
      m->reading.erase(m->reading.find(cluster));
    }
  } done{m, cluster};
  if (m->failing.count(cluster) != 0) return es_new(6, "Cluster %u is missing.", cluster);
  for (uint64_t i = 0; i < count; i++) {
    bp_retrieve_blocklet_t &r = records[i];
    if (cluster == 0) {
      bp_retrieve_blocklet_fill_pattern(r.destination, r.length, r.pattern);
      continue;
    }
    auto c = m->clusters.find(cluster);
    if (c == m->clusters.end() || c->second.count(r.hash_prefix) == 0) {
      return es_new(6, "Blocklet %llx not in cluster %u.", static_cast<unsigned long long>(r.hash_prefix), cluster);
    }
    const Bytes &data = c->second.at(r.hash_prefix);
    r.index = m->index_of(cluster, r.hash_prefix);
    memcpy(r.destination, data.data(), std::min<uint64_t>(r.length, data.size()));
  }
  // As the real reader does: its records in index order for the read.
  bp_retrieve_blocklets_sort(records, count);
  if (m->parts != 0) {
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      m->readers.push_back(cluster_context);
    }
    helpers->run(helpers->context, m->parts, read_part, m, cluster_context);
  }
  return nullptr;
}

class RetrieveQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kStarted);
    settings_ = bp_settings_create();
    reader_ = {&model_, context_create, context_destroy, read_cluster};
    std::mt19937 random(7);
    for (uint32_t c = 1; c <= 20; c++) {
      for (uint64_t h = 1; h <= 10; h++) {
        Bytes data(1 + random() % 700);
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        model_.clusters[c][h * 1000 + c] = data;
      }
    }
  }
  void TearDown() override {
    if (queue_ != nullptr) bp_retrieve_queue_destroy(queue_);
    EXPECT_EQ(model_.contexts_live, 0);
    bp_settings_destroy(settings_);
  }

  error_stack_t *create(int64_t threads) {
    bp_settings_set(settings_, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, threads);
    return bp_retrieve_queue_create(&reader_, settings_, nullptr, &queue_);
  }

  void close_gate() {
    std::lock_guard<std::mutex> lock(model_.mutex);
    model_.gate_open = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(model_.mutex);
    model_.gate_open = true;
    model_.changed.notify_all();
  }
  void wait_held(int n) {
    std::unique_lock<std::mutex> lock(model_.mutex);
    model_.changed.wait(lock, [&] { return model_.held == n; });
  }

  // A record of a stored blocklet (or a pattern for cluster 0), with its
  // destination in buffers.
  bp_retrieve_blocklet_t record(uint32_t cluster, uint64_t prefix, std::deque<Bytes> *buffers, uint32_t pattern = 0,
                                uint64_t length = 0) {
    if (cluster != 0) length = model_.clusters.at(cluster).at(prefix).size();
    buffers->emplace_back(length, 0xEE);
    bp_retrieve_blocklet_t r;
    bp_retrieve_blocklet_init(&r, nullptr, buffers->back().data(), prefix, cluster, pattern, length);
    return r;
  }
  bp_retrieve_blocklet_t record(uint32_t cluster, uint64_t prefix) { return record(cluster, prefix, &buffers_); }

  // One worker, whose first read (cluster 1, job held_job_) waits at the
  // closed gate.
  void hold_first_read() {
    ASSERT_EQ(create(1), nullptr);
    close_gate();
    held_ = {record(1, 1001)};
    held_job_ = bp_retrieve_queue_add(queue_, nullptr, 1, held_.data(), held_.size());
    wait_held(1);
  }

  void expect_read(const bp_retrieve_blocklet_t &r) {
    const auto *d = static_cast<const uint8_t *>(r.destination);
    EXPECT_EQ(Bytes(d, d + r.length), expected(r)) << r.cluster << " " << r.hash_prefix;
  }

  Bytes expected(const bp_retrieve_blocklet_t &r) {
    if (r.cluster != 0) return model_.clusters.at(r.cluster).at(r.hash_prefix);
    Bytes out(r.length);
    for (uint64_t i = 0; i < r.length; i++) out[i] = static_cast<uint8_t>(r.pattern >> (8 * (i % 4)));
    return out;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(model_.mutex);
    return model_.calls;
  }

  Model model_;
  bp_settings_t *settings_ = nullptr;
  bp_retrieve_reader_t reader_{};
  bp_retrieve_queue_t *queue_ = nullptr;
  std::deque<Bytes> buffers_;
  std::vector<bp_retrieve_blocklet_t> held_;
  uint64_t held_job_ = 0;
};

// Sort against a std::sort of the (cluster, index or prefix) key; run
// lengths; patterns against a byte-by-byte expansion; init.
TEST(RetrieveBlocklets, SortRunsAndPatterns) {
  auto make = [](uint32_t cluster, uint64_t prefix, int32_t index) {
    bp_retrieve_blocklet_t r;
    bp_retrieve_blocklet_init(&r, nullptr, nullptr, prefix, cluster, 0, 1);
    EXPECT_EQ(r.index, -1);
    r.index = index;
    return r;
  };
  // Cluster 4 is looked up, and its index order is the reverse of its
  // prefix order; cluster 9 is not looked up yet.
  std::vector<bp_retrieve_blocklet_t> records = {make(9, 50, -1), make(4, 1, 7), make(0, 0, -1), make(9, 20, -1),
                                                 make(4, 3, 2),   make(4, 2, 5), make(9, 40, -1), make(0, 0, -1)};
  std::vector<std::tuple<uint32_t, int64_t>> want;
  for (const auto &r : records) {
    want.emplace_back(r.cluster, r.index == -1 ? static_cast<int64_t>(r.hash_prefix) : r.index);
  }
  std::sort(want.begin(), want.end());
  bp_retrieve_blocklets_sort(records.data(), records.size());
  for (size_t i = 0; i < records.size(); i++) {
    const auto &r = records[i];
    EXPECT_EQ(std::make_tuple(r.cluster, r.index == -1 ? static_cast<int64_t>(r.hash_prefix) : r.index), want[i]) << i;
  }
  const uint64_t runs[][2] = {{0, 2}, {1, 1}, {2, 3}, {3, 2}, {4, 1}, {5, 3}, {7, 1}};
  for (const auto &run : runs) {
    EXPECT_EQ(bp_retrieve_blocklets_run_length(records.data(), records.size(), run[0]), run[1]) << run[0];
  }

  struct Fill {
    uint32_t pattern;
    uint64_t length;
    Bytes want;
  } fills[] = {
      {0, 5, {0, 0, 0, 0, 0}},
      {0x04030201u, 6, {1, 2, 3, 4, 1, 2}},
      {0xAABBCCDDu, 3, {0xDD, 0xCC, 0xBB}},
      {0x12345678u, 0, {}},
  };
  for (const Fill &f : fills) {
    Bytes out(f.length + 4, 0xEE);
    bp_retrieve_blocklet_fill_pattern(out.data(), f.length, f.pattern);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(f.length)), f.want) << f.pattern;
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "past the end, pattern " << f.pattern;
  }
}

// One worker held on a first read: two jobs' entries of cluster 3 and
// group 1 become one read (older job first), another group's entry of
// cluster 3 its own, and so is the entry of a job of group 1 that keeps a
// codec's blocks (its read is told so); the entries are taken oldest
// first.
TEST_F(RetrieveQueue, OneReadServesAClusterAcrossJobsOfOneGroup) {
  hold_first_read();
  uint64_t job_g = held_job_;
  std::vector<bp_retrieve_blocklet_t> &g = held_;
  std::vector<bp_retrieve_blocklet_t> a = {record(5, 9005), record(3, 7003),
                                           record(5, 3005), record(3, 2003),
                                           record(0, 0, &buffers_, 0xA1B2C3D4u, 9)};
  std::vector<bp_retrieve_blocklet_t> b = {record(3, 1003)};
  std::vector<bp_retrieve_blocklet_t> c = {record(3, 4003)};
  uint64_t job_a = bp_retrieve_queue_add(queue_, nullptr, 1, a.data(), a.size());
  uint64_t job_b = bp_retrieve_queue_add(queue_, nullptr, 1, b.data(), b.size());
  uint64_t job_c = bp_retrieve_queue_add(queue_, nullptr, 2, c.data(), c.size());
  const uint64_t kept = ~uint64_t{1} << 6;  // codec 7's blocks as stored
  std::vector<bp_retrieve_blocklet_t> d = {record(3, 6003)};
  uint64_t job_d = bp_retrieve_queue_add_coded(queue_, nullptr, 1, kept, d.data(), d.size());
  EXPECT_EQ(std::set<uint64_t>({job_g, job_a, job_b, job_c, job_d}).size(), 5u);
  for (uint64_t job : {job_g, job_a, job_b, job_c, job_d}) EXPECT_NE(job, 0u);
  // Sorted in place for the caller.
  std::vector<uint64_t> a_order;
  for (const auto &r : a) a_order.push_back(r.hash_prefix);
  EXPECT_EQ(a_order, std::vector<uint64_t>({0, 2003, 7003, 3005, 9005}));
  EXPECT_TRUE(bp_retrieve_queue_job_active(queue_, job_a));
  open_gate();
  for (uint64_t job : {job_g, job_a, job_b, job_c, job_d}) EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  EXPECT_FALSE(bp_retrieve_queue_job_active(queue_, job_a));

  std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 6u);
  const uint64_t all = BP_RETRIEVE_QUEUE_DECODE_ALL;
  const std::tuple<uint32_t, std::vector<uint64_t>, uint64_t> want[] = {
      {1, {1001}, all},         {0, {0}, all},           {3, {2003, 7003, 1003}, all},
      {5, {3005, 9005}, all},   {3, {4003}, all},        {3, {6003}, kept}};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].cluster, std::get<0>(want[i])) << i;
    EXPECT_EQ(got[i].prefixes, std::get<1>(want[i])) << i;
    EXPECT_EQ(got[i].must_decompress, std::get<2>(want[i])) << i;
  }
  // Each caller's record holds the index its cluster's read found, also
  // where one read served several jobs; a pattern has none.
  for (const auto *job : {&g, &a, &b, &c, &d}) {
    for (const auto &r : *job) {
      expect_read(r);
      EXPECT_EQ(r.index, r.cluster == 0 ? -1 : model_.index_of(r.cluster, r.hash_prefix)) << r.hash_prefix;
    }
  }
}

// Two workers, the first held on a read of cluster 1: the second leaves a
// later job's entry of cluster 1 alone (it would only wait for the first
// read) and takes that job's entry of cluster 2; meanwhile the entries of
// cluster 1 gather, and once the first read ends they are one read.
TEST_F(RetrieveQueue, AClusterBeingReadIsLeftAndItsEntriesGather) {
  ASSERT_EQ(create(2), nullptr);
  close_gate();
  std::vector<bp_retrieve_blocklet_t> a = {record(1, 1001)};
  std::vector<bp_retrieve_blocklet_t> b = {record(1, 2001), record(2, 1002)};
  std::vector<bp_retrieve_blocklet_t> c = {record(1, 3001)};
  const uint64_t job_a = bp_retrieve_queue_add(queue_, nullptr, -1, a.data(), a.size());
  wait_held(1);
  const uint64_t job_b = bp_retrieve_queue_add(queue_, nullptr, -1, b.data(), b.size());
  wait_held(2);
  const uint64_t job_c = bp_retrieve_queue_add(queue_, nullptr, -1, c.data(), c.size());
  EXPECT_TRUE(bp_retrieve_queue_job_active(queue_, job_c));
  open_gate();
  for (uint64_t job : {job_a, job_b, job_c}) EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 3u);
  const std::pair<uint32_t, std::vector<uint64_t>> want[] = {{1, {1001}}, {2, {1002}}, {1, {2001, 3001}}};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].cluster, want[i].first) << i;
    EXPECT_EQ(got[i].prefixes, want[i].second) << i;
  }
  for (const auto *job : {&a, &b, &c}) {
    for (const auto &r : *job) expect_read(r);
  }
}

// A failing cluster fails its own job with its error and drops the job's
// unread entries; a job of another cluster queued with it is unharmed, and
// the queue serves the dropped cluster afterwards.
// A read shared out in parts: every part is read once, each with a
// context no other part has at the same time. An idle worker takes a part
// (with meet, the reader cannot take the second while it holds the
// first); a lone worker takes them all itself.
TEST_F(RetrieveQueue, IdleWorkersTakePartsOfARead) {
  struct part_case {
    int64_t workers;
    uint32_t parts;
    bool meet;
  };
  for (const part_case &k : {part_case{2, 2, true}, part_case{4, 4, true}, part_case{1, 3, false},
                             part_case{3, 9, false}}) {
    SCOPED_TRACE(k.workers);
    model_.parts = k.parts;
    model_.meet = k.meet;
    model_.part_calls.clear();
    model_.readers.clear();
    ASSERT_EQ(create(k.workers), nullptr);
    std::deque<Bytes> buffers;
    std::vector<bp_retrieve_blocklet_t> records{record(3, 1003, &buffers), record(3, 2003, &buffers)};
    EXPECT_EQ(bp_retrieve_queue_wait(queue_, bp_retrieve_queue_add(queue_, nullptr, 0, records.data(), records.size())),
              nullptr);
    bp_retrieve_queue_destroy(queue_);
    queue_ = nullptr;
    ASSERT_EQ(model_.readers.size(), 1u);
    std::vector<uint32_t> seen;
    std::set<void *> contexts;
    for (const auto &call : model_.part_calls) {
      seen.push_back(call.first);
      contexts.insert(call.second);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<uint32_t> all(k.parts);
    for (uint32_t i = 0; i < k.parts; i++) all[i] = i;
    EXPECT_EQ(seen, all);
    if (k.meet) {
      EXPECT_EQ(contexts.size(), k.parts);
    }
    if (k.workers == 1) {
      EXPECT_EQ(contexts, std::set<void *>{model_.readers[0]});
    }
  }
  model_.parts = 0;
}

TEST_F(RetrieveQueue, FailingClusterFailsItsJobAndDropsItsRest) {
  model_.failing = {7};
  hold_first_read();
  uint64_t job_g = held_job_;
  std::vector<bp_retrieve_blocklet_t> a = {record(9, 1009), record(7, 1007), record(9, 2009)};
  std::vector<bp_retrieve_blocklet_t> b = {record(8, 1008)};
  uint64_t job_a = bp_retrieve_queue_add(queue_, nullptr, 1, a.data(), a.size());
  uint64_t job_b = bp_retrieve_queue_add(queue_, nullptr, 1, b.data(), b.size());
  open_gate();
  error_stack_t *e = bp_retrieve_queue_wait(queue_, job_a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 6);
  EXPECT_STREQ(es_message(e, 0), "Cluster 7 is missing.");
  es_free(e);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, job_b), nullptr);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, job_g), nullptr);
  for (const Call &call : calls()) EXPECT_NE(call.cluster, 9u) << "an entry of the failed job was read";

  std::vector<bp_retrieve_blocklet_t> again = {record(9, 2009)};
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, bp_retrieve_queue_add(queue_, nullptr, 1, again.data(), 1)), nullptr);
  expect_read(again[0]);
}

// Client threads with random jobs (patterns included) against four
// workers: every job's bytes equal the model's, and a job fails with code
// 6 exactly when it names a failing cluster.
TEST_F(RetrieveQueue, ManyClientThreadsAgainstTheModel) {
  model_.failing = {7, 13};
  ASSERT_EQ(create(4), nullptr);
  std::atomic<int> failures{0}, checked{0};
  auto client = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int j = 0; j < kJobsPerThread; j++) {
      std::deque<Bytes> buffers;
      std::vector<bp_retrieve_blocklet_t> records;
      size_t n = 1 + random() % 12;
      bool should_fail = false;
      for (size_t i = 0; i < n; i++) {
        auto cluster = static_cast<uint32_t>(random() % 21);
        if (cluster == 0) {
          records.push_back(record(0, 0, &buffers, static_cast<uint32_t>(random() % 3), 1 + random() % 300));
          continue;
        }
        should_fail = should_fail || model_.failing.count(cluster) != 0;
        records.push_back(record(cluster, (1 + random() % 10) * 1000 + cluster, &buffers));
      }
      uint64_t job = bp_retrieve_queue_add(queue_, nullptr, -1, records.data(), records.size());
      error_stack_t *e = bp_retrieve_queue_wait(queue_, job);
      EXPECT_EQ(e != nullptr, should_fail);
      if (e != nullptr) {
        EXPECT_EQ(es_get_code(e), 6);
        failures++;
        es_free(e);
        continue;
      }
      for (const auto &r : records) expect_read(r);
      checked++;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; t++) threads.emplace_back(client, 100 + t);
  for (auto &t : threads) t.join();
  EXPECT_GT(failures.load(), 0);
  EXPECT_GT(checked.load(), 0);
}

// A stop with one read held and jobs queued: the held read completes, the
// queued jobs (waited for before and after the stop) end with 10017, a job
// added after the stop too, and nothing hangs. A queue destroyed with jobs
// never waited for frees them.
TEST_F(RetrieveQueue, StopWithJobsQueued) {
  hold_first_read();
  uint64_t job_g = held_job_;
  std::vector<bp_retrieve_blocklet_t> &g = held_;
  std::vector<std::vector<bp_retrieve_blocklet_t>> queued;
  std::vector<uint64_t> jobs;
  for (uint32_t c = 2; c <= 5; c++) queued.push_back({record(c, 1000 + c)});
  for (auto &q : queued) jobs.push_back(bp_retrieve_queue_add(queue_, nullptr, 1, q.data(), q.size()));

  // Waiting before the stop: the held job (whose read must end before its
  // wait may) and two queued ones.
  const std::vector<uint64_t> waited = {job_g, jobs[0], jobs[1]};
  std::vector<int32_t> early(waited.size(), -1);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < waited.size(); i++) {
    waiters.emplace_back([&, i] {
      error_stack_t *e = bp_retrieve_queue_wait(queue_, waited[i]);
      early[i] = es_code_or_zero(e);
      es_free(e);
      if (i == 0) expect_read(g[0]);  // the data is there by the time the wait returns
    });
  }
  std::thread stopper([&] { bp_retrieve_queue_stop(queue_); });
  while (bp_retrieve_queue_job_active(queue_, jobs.back())) std::this_thread::yield();
  open_gate();
  stopper.join();
  for (auto &w : waiters) w.join();
  EXPECT_EQ(early, std::vector<int32_t>({0, 10017, 10017}));
  for (size_t i = 2; i < jobs.size(); i++) {
    error_stack_t *e = bp_retrieve_queue_wait(queue_, jobs[i]);
    EXPECT_EQ(es_code_or_zero(e), 10017);
    es_free(e);
  }
  std::vector<bp_retrieve_blocklet_t> late = {record(6, 1006)};
  error_stack_t *e = bp_retrieve_queue_wait(queue_, bp_retrieve_queue_add(queue_, nullptr, 1, late.data(), 1));
  EXPECT_EQ(es_code_or_zero(e), 10017);
  es_free(e);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(bp_threads_named_after_join("retrieve_queue", 0), 0);

  // Jobs never waited for, some perhaps being read at the destroy.
  bp_retrieve_queue_destroy(queue_);
  queue_ = nullptr;
  ASSERT_EQ(create(2), nullptr);
  std::vector<bp_retrieve_blocklet_t> left;
  for (uint32_t c = 1; c <= 8; c++) left.push_back(record(c, 2000 + c));
  bp_retrieve_queue_add(queue_, nullptr, 1, left.data(), left.size());
  bp_retrieve_queue_destroy(queue_);
  queue_ = nullptr;
}

// Without workers no job would ever end: such a queue is refused, like the
// settings rule refuses the value. A worker whose context fails undoes the
// workers made before it.
TEST_F(RetrieveQueue, RefusedWithoutWorkersAndUndoneOnAFailedWorker) {
  error_stack_t *e = create(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_SETTING_RANGE);
  EXPECT_STREQ(es_message(e, 0), "The number of cluster queue write threads must be between 1 and 128.");
  es_free(e);
  EXPECT_EQ(queue_, nullptr);
  EXPECT_EQ(model_.contexts_made, 0);

  ASSERT_EQ(create(3), nullptr);
  // Each worker names itself as it starts.
  for (int i = 0; i < 2000 && bp_threads_named("retrieve_queue") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bp_threads_named("retrieve_queue"), 3);
  bp_retrieve_queue_destroy(queue_);
  queue_ = nullptr;
  EXPECT_EQ(bp_threads_named_after_join("retrieve_queue", 0), 0);

  model_.contexts_made = 0;
  model_.fail_context_at = 2;
  e = create(4);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "No context.");
  es_free(e);
  EXPECT_EQ(queue_, nullptr);
  EXPECT_EQ(model_.contexts_live, 0);
  EXPECT_EQ(bp_threads_named_after_join("retrieve_queue", 0), 0);
}

}  // namespace
