// Eight sessions of one engine store storing at once, each on its own
// thread through the seam's parsed table: BLOBs of blocklets every session
// shares (so matches, references and new writes of one hash race in the
// index's cycle locks and the clusters) and blocklets of their own. After
// the join every BLOB reads back equal (blocklet list and cluster reads),
// every blocklet holds exactly one reference per occurrence across the
// clusters the BLOBs name, and the input statistics add up. Runs under
// TSan too. Two sessions driven step by step into the interleaving where
// each holds the other's write cluster as its match and then writes new
// data: neither may wait for its write cluster while holding the other's.
#include "vuridodid/lib/engine/bp_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/engine/local/blob_read_test_util.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const int kSessions = 8, kBlobsEach = 3, kPieces = 12;

std::string bytes_of(std::mt19937 *r, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>((*r)());
  return s;
}

// A new store of the "small" settings at root, opened; "" or what failed.
std::string open_small(const std::string &root, void **store) {
  bp_settings_t *settings = bp_settings_create();
  std::string failed = blob_read_text(bp_settings_apply_predefined("small", settings));
  if (failed.empty()) failed = blob_read_text(bp_engine_create(root.c_str(), settings, nullptr));
  bp_settings_destroy(settings);
  if (failed.empty())
    failed = blob_read_text(bp_engine_store_ops()->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, store));
  return failed;
}

TEST(EngineSessions, EightStoringAtOnce) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  ASSERT_EQ(open_small(root, &store), "");
  auto *v = static_cast<bp_vuridodid_t *>(store);
  const uint32_t width = static_cast<uint32_t>(bp_blob_tree_tag_width(v->blob_tree));

  // The model: shared pieces, then each BLOB's list (half shared, half its own).
  std::mt19937 r(8);
  std::vector<std::string> shared;
  for (int i = 0; i < 10; i++) shared.push_back(bytes_of(&r, 1000 + r() % 7000));
  std::vector<std::vector<std::string>> blobs(kSessions * kBlobsEach);
  std::vector<std::vector<uint8_t>> tags(blobs.size());
  uint64_t input = 0;
  for (size_t b = 0; b < blobs.size(); b++) {
    for (int i = 0; i < kPieces; i++) {
      blobs[b].push_back(r() % 2 == 0 ? shared[r() % shared.size()] : bytes_of(&r, 1000 + r() % 7000));
      input += blobs[b].back().size();
    }
    tags[b].assign(width, static_cast<uint8_t>(0x40 + b));
  }

  std::vector<std::string> failed(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kBlobsEach && failed[t].empty(); k++) {
        const size_t b = static_cast<size_t>(t * kBlobsEach + k);
        failed[t] = store_pieces_text(store, tags[b], blobs[b], 1, true, nullptr);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kSessions; t++) EXPECT_EQ(failed[t], "") << "session " << t;

  bp_captured_log log;
  std::map<std::string, uint64_t> occurrences;
  std::map<std::string, std::set<uint32_t>> clusters;
  for (size_t b = 0; b < blobs.size(); b++) {
    const store_readback back = store_read(v, log.log(), tags[b]);
    ASSERT_TRUE(back.found) << b;
    std::string whole;
    for (const std::string &p : blobs[b]) whole += p;
    EXPECT_EQ(std::string(back.bytes.begin(), back.bytes.end()), whole) << "BLOB " << b;
    ASSERT_EQ(back.clusters.size(), blobs[b].size());
    for (size_t i = 0; i < blobs[b].size(); i++) {
      occurrences[blobs[b][i]]++;
      clusters[blobs[b][i]].insert(back.clusters[i]);
    }
  }
  signature_t *sg = sg_create(v->hash_function);
  for (const auto &x : occurrences) {
    uint8_t hash[SF_MAX_WIDTH];
    sg_compute(sg, x.first.data(), x.first.size(), hash);
    bp_blocklet_hash_t h;
    bp_blocklet_hash_init(&h, hash, v->hash_width);
    uint64_t held = 0;
    for (uint32_t n : clusters[x.first]) {
      bp_cluster_t *c = nullptr;
      EXPECT_EQ(blob_read_text(bp_cluster_cache_check_out(v->cluster_cache, log.log(), n, 0, &c)), "");
      if (c == nullptr) continue;
      const int64_t k = bp_cluster_find_blocklet(c, &h);
      if (k >= 0) {
        bp_cluster_blocklet_info_t info;
        bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
        held += info.reference_count;
      }
      EXPECT_EQ(blob_read_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), c)), "");
    }
    EXPECT_EQ(held, x.second) << "a blocklet of " << x.first.size() << " bytes";
  }
  sg_destroy(sg);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BLOBS), static_cast<int64_t>(blobs.size()));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BYTES), static_cast<int64_t>(input));
  EXPECT_EQ(blob_read_text(ops->close(nullptr, store, true)), "");
}

// A thread that runs one job at a time, so that a session's calls stay on
// its own thread while the test orders them.
class worker {
 public:
  worker() : thread_([this] { loop(); }) {}
  ~worker() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(m_);
    job_ = std::move(job);
    posted_ = true;
    done_ = false;
    cv_.notify_all();
  }
  // False when the job has not ended by then.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, limit, [this] { return done_; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return posted_; });
        posted_ = false;
        job = std::move(job_);
      }
      if (!job) return;
      job();
      std::lock_guard<std::mutex> hold(m_);
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool posted_ = false, done_ = true;
  std::thread thread_;
};

// Waits for a job; a job still running after a minute is a deadlock, and its
// threads cannot be joined: the test process ends with the report.
void await(worker *w, const char *step) {
  if (w->wait(std::chrono::seconds(60))) return;
  fprintf(stderr, "deadlock: %s has not ended after 60 s\n", step);
  std::abort();
}

// One session's parsed store, one blocklet a call.
struct stepper {
  const bp_local_store_ops_t *ops;
  void *store, *session = nullptr, *parsed = nullptr;
  uint32_t hash_function;
  std::string failed;

  void start() {
    failed = blob_read_text(ops->session_start(store, &session));
    if (!failed.empty()) return;
    bp_store_options_t options;
    bp_store_options_init(&options);
    options.reference_count = 1;
    failed = blob_read_text(ops->parsed->create(session, &options, &parsed));
  }
  void put(const std::string &piece) {
    if (!failed.empty()) return;
    uint8_t hash[SF_MAX_WIDTH];
    signature_t *sg = sg_create(hash_function);
    sg_compute(sg, piece.data(), piece.size(), hash);
    sg_destroy(sg);
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, piece.data(), piece.size(), 0, piece.size(), piece.size(), 0, 0, 0, hash,
                           sg_width(hash_function));
    failed = blob_read_text(ops->parsed->store_data(parsed, &b));
  }
  void finish(const std::vector<uint8_t> &tag) {
    if (failed.empty()) failed = blob_read_text(ops->parsed->finish(parsed, tag.data(), static_cast<uint32_t>(tag.size())));
    if (parsed != nullptr) ops->parsed->destroy(parsed);
    const std::string ended = blob_read_text(ops->session_finish(store, session));
    if (failed.empty()) failed = ended;
  }
};

TEST(EngineSessions, AWriteClusterIsAwaitedHoldingNoOtherCluster) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  ASSERT_EQ(open_small(root, &store), "");
  auto *v = static_cast<bp_vuridodid_t *>(store);
  const uint32_t width = static_cast<uint32_t>(bp_blob_tree_tag_width(v->blob_tree));
  bp_settings_t *got = bp_settings_create();
  ops->get_settings(store, got);
  const uint32_t hash_function = bp_settings_get_hash_function(got);
  bp_settings_destroy(got);

  std::mt19937 r(12);
  const std::string stored = bytes_of(&r, 3000), a = bytes_of(&r, 3000), b = bytes_of(&r, 3000),
                    x = bytes_of(&r, 3000), y = bytes_of(&r, 3000);
  // More than a body holds, so that the stored piece's cluster is full and
  // never handed out again to be filled.
  std::vector<std::string> earlier{stored};
  for (int i = 0; i < 40; i++) earlier.push_back(bytes_of(&r, 3000));
  ASSERT_EQ(store_pieces_text(store, std::vector<uint8_t>(width, 0x10), earlier, 1, true, nullptr), "");

  stepper one{ops, store, nullptr, nullptr, hash_function, ""}, two{ops, store, nullptr, nullptr, hash_function, ""};
  worker first, second;
  auto step = [](worker *w, const char *what, std::function<void()> job) {
    w->post(std::move(job));
    await(w, what);
  };
  step(&first, "start one", [&] { one.start(); });
  step(&second, "start two", [&] { two.start(); });
  step(&first, "one writes a", [&] { one.put(a); });          // one's write cluster W1
  step(&second, "two writes b", [&] { two.put(b); });         // two's write cluster W2
  step(&second, "two matches the stored", [&] { two.put(stored); });  // two lets W2 go
  step(&first, "one matches b", [&] { one.put(b); });         // one holds W2, lets W1 go
  step(&second, "two matches a", [&] { two.put(a); });        // two holds W1
  // Each now writes new data into its own write cluster, which the other holds.
  first.post([&] { one.put(x); });
  second.post([&] { two.put(y); });
  await(&first, "one writes x");
  await(&second, "two writes y");
  // A finish may wait for the clusters its BLOB references that the other
  // session still writes: both finish at once.
  first.post([&] { one.finish(std::vector<uint8_t>(width, 0x11)); });
  second.post([&] { two.finish(std::vector<uint8_t>(width, 0x12)); });
  await(&first, "one finishes");
  await(&second, "two finishes");
  EXPECT_EQ(one.failed, "");
  EXPECT_EQ(two.failed, "");

  bp_captured_log log;
  const store_readback back_one = store_read(v, log.log(), std::vector<uint8_t>(width, 0x11));
  const store_readback back_two = store_read(v, log.log(), std::vector<uint8_t>(width, 0x12));
  EXPECT_EQ(std::string(back_one.bytes.begin(), back_one.bytes.end()), a + b + x);
  EXPECT_EQ(std::string(back_two.bytes.begin(), back_two.bytes.end()), b + stored + a + y);
  EXPECT_EQ(blob_read_text(ops->close(nullptr, store, true)), "");
}

}  // namespace
