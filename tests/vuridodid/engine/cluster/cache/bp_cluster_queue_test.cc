// The cluster I/O queue over a body store and header log kept in std maps
// (the store table), with a gate that holds executions back so that
// requests stay queued: piggyback reads of queued headers and bodies,
// repeated body writes collapsing, a truncate cutting the queued body, a
// write error latched and surfacing at flush until a retry succeeds, a
// queue full of failed writes refusing more, the shrink after a write that
// asks for it, a header never appended before the body it names (also when
// that body's write fails), and many threads writing and reading shared
// clusters with never two disturbing requests of one cluster at once nor a
// header ahead of its body (run under TSan).
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint64_t kBlock = 512;

// Bodies and header records by cluster number, and what was asked of them.
struct memory_store {
  std::mutex mutex;
  std::condition_variable opened;
  bool gate_open = true;
  int fail_writes = 0;  // the next this many body writes fail with EIO
  std::map<uint32_t, std::vector<uint8_t>> bodies;
  std::map<uint32_t, std::vector<uint8_t>> headers;
  std::map<uint32_t, int64_t> disk;  // summed deltas
  std::map<uint32_t, int> reading, writing;
  int overlaps = 0;  // a write met another request of its cluster, or a read met a write
  int appends = 0, unallocates = 0, body_writes = 0;
  // Header records {n, v, ...} name version v of cluster n's body, whose
  // bytes are v (0: none): one appended while the stored body is older
  // counts here. The body's length at each cluster's last append.
  bool versioned_headers = false;
  int headers_ahead = 0;
  std::map<uint32_t, size_t> appended_over;

  int at_gate = 0;  // executions that reached the gate
  std::condition_variable arrived;
  void wait_gate(std::unique_lock<std::mutex> &lock) {
    at_gate++;
    arrived.notify_all();
    opened.wait(lock, [&] { return gate_open; });
  }
  void wait_arrivals(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&] { return at_gate >= n; });
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> lock(mutex);
    gate_open = open;
    opened.notify_all();
  }
  void enter_read(uint32_t n) {
    if (writing[n] != 0) overlaps++;
    reading[n]++;
  }
  void enter_write(uint32_t n) {
    if (writing[n] != 0 || reading[n] != 0) overlaps++;
    writing[n]++;
  }
};

memory_store *of(void *context) { return static_cast<memory_store *>(context); }

error_stack_t *read_body(void *c, log_t *, uint32_t n, bp_cluster_body_t *body) {
  memory_store *s = of(c);
  std::vector<uint8_t> copy;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->enter_read(n);
    copy = s->bodies[n];
  }
  error_stack_t *e = copy.empty() ? nullptr : bp_cluster_body_resize_copy(body, nullptr, "test", copy.data(), copy.size());
  std::lock_guard<std::mutex> lock(s->mutex);
  s->reading[n]--;
  return e;
}

error_stack_t *read_range(void *c, log_t *, uint32_t n, uint64_t offset, uint64_t length, void *buffer,
                          uint64_t *got) {
  memory_store *s = of(c);
  std::lock_guard<std::mutex> lock(s->mutex);
  const std::vector<uint8_t> &b = s->bodies[n];
  *got = offset >= b.size() ? 0 : std::min<uint64_t>(length, b.size() - offset);
  if (*got != 0) memcpy(buffer, b.data() + offset, *got);
  return nullptr;
}

error_stack_t *write_body(void *c, log_t *, uint32_t n, const bp_cluster_body_t *body, bool, int64_t delta) {
  memory_store *s = of(c);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->wait_gate(lock);
  s->enter_write(n);
  s->body_writes++;
  error_stack_t *e = nullptr;
  if (s->fail_writes > 0) {
    s->fail_writes--;
    e = es_from_error(EIO, "Error writing cluster %u.", n);
  } else {
    lock.unlock();
    std::vector<uint8_t> bytes(bp_cluster_body_get_buffer(body), bp_cluster_body_get_buffer(body) + bp_cluster_body_get_length(body));
    lock.lock();
    s->bodies[n] = bytes;
    s->disk[n] += delta;
  }
  s->writing[n]--;
  return e;
}

error_stack_t *truncate_body(void *c, log_t *, uint32_t n, uint64_t length, uint64_t, int64_t delta) {
  memory_store *s = of(c);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->wait_gate(lock);
  s->bodies[n].resize(length);
  s->disk[n] += delta;
  return nullptr;
}

error_stack_t *unallocate(void *c, log_t *, uint32_t) {
  memory_store *s = of(c);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->wait_gate(lock);
  s->unallocates++;
  return nullptr;
}

error_stack_t *delete_temp(void *, log_t *, uint32_t) { return nullptr; }

error_stack_t *read_header(void *c, log_t *, uint32_t n, std::vector<uint8_t> *record) {
  memory_store *s = of(c);
  std::lock_guard<std::mutex> lock(s->mutex);
  *record = s->headers[n];
  return nullptr;
}

error_stack_t *append_headers(void *c, log_t *, const bp_cluster_queue_header_t *items, uint32_t count) {
  memory_store *s = of(c);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->wait_gate(lock);
  for (uint32_t i = 0; i < count; i++) {
    const std::vector<uint8_t> &r = items[i].record;
    const std::vector<uint8_t> &body = s->bodies[items[i].number];
    if (s->versioned_headers && r.size() >= 2 && r[1] > (body.empty() ? 0 : body[0])) s->headers_ahead++;
    s->headers[items[i].number] = r;
    s->appended_over[items[i].number] = body.size();
  }
  s->appends++;
  return nullptr;
}

// A queue over a memory store; setting 27 and 28 as given.
class queue_world {
 public:
  // body_blocks: setting 23 in blocks (0: the default).
  queue_world(uint64_t threads, int64_t bytes, int64_t body_blocks = 0) : settings_(bp_settings_create()) {
    bp_statistics_create(&statistics_);
    if (body_blocks != 0) bp_settings_set(settings_, BP_SETTING_CLUSTER_BODY_SIZE, body_blocks * int64_t{kBlock});
    bp_settings_set(settings_, BP_SETTING_CLUSTER_QUEUE_THREAD_COUNT, static_cast<int64_t>(threads));
    bp_settings_set(settings_, BP_SETTING_CLUSTER_QUEUE_SIZE, bytes);
    bp_settings_set(settings_, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, kBlock);
    bp_cluster_queue_store_t table{&store, read_body, read_range, write_body, truncate_body,
                                   unallocate, delete_temp, read_header, append_headers};
    EXPECT_EQ(bp_cluster_queue_create(&table, log_.log(), statistics_, settings_, 64, &queue), nullptr);
  }
  ~queue_world() {
    store.set_gate(true);
    bp_cluster_queue_destroy(queue);
    bp_statistics_destroy(statistics_);
    bp_settings_destroy(settings_);
  }
  int64_t stat(uint32_t id) const { return bp_statistics_get(statistics_, id); }
  bool logged(const std::string &text) const { return log_.has(text); }

  // A body of blocks x 512 bytes of value, written; *stored as for a cluster.
  error_stack_t *write(uint32_t n, uint64_t blocks, uint8_t value, uint64_t *stored, bool unallocate = false) {
    bp_cluster_body_t *body = nullptr;
    EXPECT_EQ(bp_cluster_body_create_sized(nullptr, "test", blocks * kBlock, &body), nullptr);
    memset(bp_cluster_body_get_buffer(body), value, blocks * kBlock);
    error_stack_t *e = bp_cluster_queue_write_body(queue, nullptr, n, stored, body, unallocate, false);
    if (e != nullptr) bp_cluster_body_destroy(body);
    return e;
  }
  std::vector<uint8_t> read(uint32_t n) {
    bp_cluster_body_t *body = bp_cluster_body_create();
    EXPECT_EQ(bp_cluster_queue_read_body(queue, nullptr, n, body), nullptr);
    std::vector<uint8_t> out(bp_cluster_body_get_buffer(body), bp_cluster_body_get_buffer(body) + bp_cluster_body_get_length(body));
    bp_cluster_body_destroy(body);
    return out;
  }

  memory_store store;
  bp_cluster_queue_t *queue = nullptr;

 private:
  bp_captured_log log_;
  bp_settings_t *settings_;
  bp_statistics_t *statistics_ = nullptr;
};

std::string text(error_stack_t *e) {
  if (e == nullptr) return "ok";
  std::string out = std::to_string(es_get_code(e));
  for (uint64_t i = 0; i < es_count(e); i++) out += std::string(" | ") + es_message(e, i);
  es_free(e);
  return out;
}

// An idle queue is not draining, and says so at its first sample.
TEST(BpClusterQueue, AnIdleQueueIsNotDraining) {
  queue_world w(1, 1 << 20);
  uint64_t stored = 0;
  ASSERT_EQ(text(w.write(1, 1, 0x11, &stored)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_FALSE(bp_cluster_queue_is_draining(w.queue));
}

TEST(BpClusterQueue, QueuedWritesServeReadsAndCollapse) {
  queue_world w(1, 1 << 20);
  uint64_t stored1 = 0, stored2 = 0;
  w.store.set_gate(false);
  // Cluster 1's write holds the only thread at the gate; the rest waits.
  ASSERT_EQ(text(w.write(1, 1, 0x11, &stored1)), "ok");
  w.store.wait_arrivals(1);
  ASSERT_EQ(text(w.write(2, 4, 0x22, &stored2)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 5, {5, 1})), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 6, {6, 1})), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 5, {5, 2})), "ok");
  EXPECT_EQ(bp_cluster_queue_entry_count(w.queue), 3u);  // the headers in one entry
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 5 * kBlock + 3 * 64);
  std::vector<uint8_t> record;
  ASSERT_EQ(text(bp_cluster_queue_read_header(w.queue, nullptr, 5, &record)), "ok");
  EXPECT_EQ(record, (std::vector<uint8_t>{5, 2}));  // the newest
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK), 1);

  EXPECT_EQ(w.read(2), std::vector<uint8_t>(4 * kBlock, 0x22));
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK), 1);
  uint8_t part[8];
  uint64_t got = 0;
  ASSERT_EQ(text(bp_cluster_queue_read_body_range(w.queue, nullptr, 2, 100, 8, part, &got)), "ok");
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(part[7], 0x22);

  // A second write replaces the queued body; a truncate cuts it.
  ASSERT_EQ(text(w.write(2, 3, 0x23, &stored2)), "ok");
  EXPECT_EQ(bp_cluster_queue_entry_count(w.queue), 3u);
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);
  ASSERT_EQ(text(bp_cluster_queue_truncate_body(w.queue, nullptr, 2, &stored2, 2 * kBlock, 2 * kBlock)), "ok");
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK), 1);
  EXPECT_EQ(stored2, 2 * kBlock);
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 3 * kBlock + 3 * 64);
  uint64_t larger = 8 * kBlock;
  std::string assertion = files_assertion_text([&] { es_free(bp_cluster_queue_truncate_body(w.queue, nullptr, 2, &larger, 8 * kBlock, 8 * kBlock)); });
  EXPECT_EQ(assertion.substr(0, assertion.find('.') + 1), "Attempt to truncate a cluster body to a larger size.");
  EXPECT_TRUE(bp_cluster_queue_has_cluster(w.queue, 2));

  w.store.set_gate(true);
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(bp_cluster_queue_entry_count(w.queue), 0u);
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 0u);
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.bodies[2], std::vector<uint8_t>(2 * kBlock, 0x23));
  EXPECT_EQ(w.store.disk[2], int64_t{2 * kBlock});  // +4, -1, -1 blocks in one write
  EXPECT_EQ(w.store.headers[5], (std::vector<uint8_t>{5, 2}));
  EXPECT_EQ(w.store.headers[6], (std::vector<uint8_t>{6, 1}));
  EXPECT_EQ(w.store.appends, 1);
  EXPECT_EQ(w.store.body_writes, 2);
}

TEST(BpClusterQueue, WriteErrorsAreLatchedUntilARetrySucceeds) {
  queue_world w(2, 1 << 20);
  uint64_t stored = 0;
  w.store.fail_writes = 1000;
  ASSERT_EQ(text(w.write(7, 2, 0x77, &stored)), "ok");
  const std::string failed = text(bp_cluster_queue_flush(w.queue, nullptr));
  EXPECT_NE(failed.find("Error writing cluster 7."), std::string::npos) << failed;
  // Each later flush or cluster wait retries once and reports the error again.
  EXPECT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), failed);
  EXPECT_TRUE(w.logged("Retrying a write entry of type \"body write\" for 1 clusters in range [7, 7] due to queue flush."));
  EXPECT_EQ(text(bp_cluster_queue_wait_cluster(w.queue, nullptr, 7)), failed);
  EXPECT_TRUE(w.logged("due to cluster flush."));
  // The data stays readable from the queue meanwhile.
  EXPECT_EQ(w.read(7), std::vector<uint8_t>(2 * kBlock, 0x77));
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    EXPECT_GE(w.store.body_writes, 3);
    w.store.fail_writes = 0;
  }
  // The piggyback read put the entry back to be run, so it may be failing
  // once more right now: after one flush nothing runs, and the next retries.
  es_free(bp_cluster_queue_flush(w.queue, nullptr));
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_wait_clusters(w.queue, nullptr, {3, 7})), "ok");
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.bodies[7], std::vector<uint8_t>(2 * kBlock, 0x77));
  EXPECT_EQ(w.store.disk[7], int64_t{2 * kBlock});
}

TEST(BpClusterQueue, QueueFullOfFailedWritesRefusesMore) {
  queue_world w(1, 4 * kBlock);
  uint64_t stored[4] = {0, 0, 0, 0};
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    w.store.fail_writes = 1000;
  }
  ASSERT_EQ(text(w.write(1, 2, 1, &stored[1])), "ok");
  ASSERT_EQ(text(w.write(2, 2, 2, &stored[2])), "ok");
  EXPECT_NE(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  std::string refused = text(w.write(3, 2, 3, &stored[3]));
  EXPECT_NE(refused.find("Cluster queue is full with all entries in error."), std::string::npos) << refused;
  EXPECT_GE(w.stat(BP_STAT_CLUSTER_QUEUE_FULL_COUNT), 1);
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    w.store.fail_writes = 0;
  }
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  ASSERT_EQ(text(w.write(3, 2, 3, &stored[3])), "ok");
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
}

TEST(BpClusterQueue, ShrinkFollowsAWriteThatAsksForIt) {
  queue_world w(2, 1 << 20);
  uint64_t stored = 0;
  ASSERT_EQ(text(w.write(9, 1, 9, &stored, true)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_wait_cluster(w.queue, nullptr, 9)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.unallocates, 1);
}

// One thread, held at the gate by cluster 9's write while cluster 1 is
// flushed twice (body, then header) and cluster 2 gets a header alone: the
// headers of 1 wait for its body (the second replacing the first), still
// served to reads; 2's goes first. A truncate's header waits for it too.
TEST(BpClusterQueue, AHeaderWaitsForTheBodyItNames) {
  queue_world w(1, 1 << 20);
  w.store.versioned_headers = true;
  uint64_t stored[10] = {};
  w.store.set_gate(false);
  ASSERT_EQ(text(w.write(9, 1, 9, &stored[9])), "ok");
  w.store.wait_arrivals(1);
  ASSERT_EQ(text(w.write(1, 2, 1, &stored[1])), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 1, {1, 1})), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 2, {2, 0})), "ok");
  ASSERT_EQ(text(w.write(1, 3, 2, &stored[1])), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 1, {1, 2})), "ok");
  EXPECT_EQ(bp_cluster_queue_entry_count(w.queue), 3u);
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 4 * kBlock + 2 * 64);
  std::vector<uint8_t> record;
  ASSERT_EQ(text(bp_cluster_queue_read_header(w.queue, nullptr, 1, &record)), "ok");
  EXPECT_EQ(record, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK), 1);
  w.store.set_gate(true);
  ASSERT_EQ(text(bp_cluster_queue_wait_cluster(w.queue, nullptr, 1)), "ok");
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    EXPECT_EQ(w.store.headers[1], (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(w.store.headers[2], (std::vector<uint8_t>{2, 0}));
  }
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 0u);

  int arrived = 0;
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    arrived = w.store.at_gate;
  }
  w.store.set_gate(false);
  ASSERT_EQ(text(w.write(9, 1, 9, &stored[9])), "ok");
  w.store.wait_arrivals(arrived + 1);
  ASSERT_EQ(text(bp_cluster_queue_truncate_body(w.queue, nullptr, 1, &stored[1], kBlock, kBlock)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 1, {1, 2, 7})), "ok");
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), kBlock + 64);
  ASSERT_EQ(text(bp_cluster_queue_read_header(w.queue, nullptr, 1, &record)), "ok");
  EXPECT_EQ(record, (std::vector<uint8_t>{1, 2, 7}));
  w.store.set_gate(true);
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.bodies[1], std::vector<uint8_t>(kBlock, 2));
  EXPECT_EQ(w.store.headers[1], (std::vector<uint8_t>{1, 2, 7}));
  EXPECT_EQ(w.store.appended_over[1], kBlock);  // after the truncate
  EXPECT_EQ(w.store.headers_ahead, 0);
  EXPECT_EQ(w.store.appends, 3);
}

// A body write that fails keeps the header naming it back: the flush
// reports the error and returns, the header is read from the queue, and
// both go once a retry writes the body.
TEST(BpClusterQueue, AHeaderWaitsOutItsBodysFailedWrite) {
  queue_world w(2, 1 << 20);
  w.store.versioned_headers = true;
  w.store.fail_writes = 1000;
  uint64_t stored = 0;
  ASSERT_EQ(text(w.write(4, 1, 1, &stored)), "ok");
  ASSERT_EQ(text(bp_cluster_queue_write_header(w.queue, nullptr, 4, {4, 1})), "ok");
  const std::string failed = text(bp_cluster_queue_flush(w.queue, nullptr));
  EXPECT_NE(failed.find("Error writing cluster 4."), std::string::npos) << failed;
  EXPECT_EQ(text(bp_cluster_queue_wait_cluster(w.queue, nullptr, 4)), failed);
  std::vector<uint8_t> record;
  ASSERT_EQ(text(bp_cluster_queue_read_header(w.queue, nullptr, 4, &record)), "ok");
  EXPECT_EQ(record, (std::vector<uint8_t>{4, 1}));
  {
    std::lock_guard<std::mutex> lock(w.store.mutex);
    EXPECT_EQ(w.store.appends, 0);
    w.store.fail_writes = 0;
  }
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 0u);
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.headers[4], (std::vector<uint8_t>{4, 1}));
  EXPECT_EQ(w.store.headers_ahead, 0);
}

// Written whole bodies are kept as spares, at most two and within the
// queue's size together with what is queued; other sizes are freed; a
// queued write's room comes from the spares first.
TEST(BpClusterQueue, WrittenWholeBodiesAreKeptAsSparesWithinTheQueueSize) {
  queue_world w(1, 16 * kBlock, 4);
  uint64_t stored[8] = {};
  for (uint32_t n = 1; n <= 3; n++) ASSERT_EQ(text(w.write(n, 4, static_cast<uint8_t>(n), &stored[n])), "ok");
  ASSERT_EQ(text(w.write(4, 2, 4, &stored[4])), "ok");
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 8 * kBlock);
  w.store.set_gate(false);
  ASSERT_EQ(text(w.write(5, 4, 5, &stored[5])), "ok");
  w.store.wait_arrivals(1);
  ASSERT_EQ(text(w.write(6, 4, 6, &stored[6])), "ok");
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 8 * kBlock);
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 8 * kBlock);
  ASSERT_EQ(text(w.write(7, 4, 7, &stored[7])), "ok");
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 12 * kBlock);
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 4 * kBlock);
  // A queued body replaced by a longer one: neither the replaced body nor
  // the last spare fits beside what is queued now.
  ASSERT_EQ(text(w.write(6, 6, 6, &stored[6])), "ok");
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);
  EXPECT_EQ(bp_cluster_queue_queued_bytes(w.queue), 14 * kBlock);
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 0u);
  EXPECT_EQ(bp_cluster_queue_take_spare(w.queue), nullptr);
  w.store.set_gate(true);
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 8 * kBlock);
  bp_cluster_body_t *spare = bp_cluster_queue_take_spare(w.queue);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(bp_cluster_body_allocated(spare), 4 * kBlock);
  EXPECT_EQ(bp_cluster_queue_spare_bytes(w.queue), 4 * kBlock);
  bp_cluster_body_destroy(spare);
  std::lock_guard<std::mutex> lock(w.store.mutex);
  for (uint32_t n = 1; n <= 7; n++)
    EXPECT_EQ(w.store.bodies[n], std::vector<uint8_t>((n == 4 ? 2 : n == 6 ? 6 : 4) * kBlock, static_cast<uint8_t>(n)));
}

// Sixteen threads: each owns two clusters it writes in rising versions and
// reads all clusters; a read never goes back to an older version of a
// cluster, disturbing requests of one cluster never overlap, no header is
// appended ahead of the body version it names, and a flush leaves every
// cluster's last version (body and header) in the store.
TEST(BpClusterQueue, ManyThreadsKeepEachClusterInOrder) {
  queue_world w(4, 64 * kBlock);
  w.store.versioned_headers = true;
  const int threads = 16, clusters = 32, versions = 250;  // a version fits the body byte
  std::vector<std::atomic<int>> written(clusters + 1);
  std::atomic<int> regressions{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<int> seen(clusters + 1, 0);
      uint64_t stored[2] = {0, 0};
      for (int v = 1; v <= versions; v++) {
        for (int k = 0; k < 2; k++) {
          uint32_t n = static_cast<uint32_t>(1 + t * 2 + k);
          if (text(w.write(n, 1 + v % 3, static_cast<uint8_t>(v), &stored[k])) != "ok") regressions++;
          const std::vector<uint8_t> header{static_cast<uint8_t>(n), static_cast<uint8_t>(v)};
          if (text(bp_cluster_queue_write_header(w.queue, nullptr, n, header)) != "ok") regressions++;
          written[n] = v;
        }
        uint32_t r = 1 + rng() % clusters;
        std::vector<uint8_t> b = w.read(r);
        int version = b.empty() ? 0 : b[0];
        if (version < seen[r]) regressions++;
        seen[r] = version;
      }
    });
  }
  for (std::thread &t : pool) t.join();
  ASSERT_EQ(text(bp_cluster_queue_flush(w.queue, nullptr)), "ok");
  EXPECT_EQ(regressions.load(), 0);
  std::lock_guard<std::mutex> lock(w.store.mutex);
  EXPECT_EQ(w.store.overlaps, 0);
  EXPECT_EQ(w.store.headers_ahead, 0);
  for (uint32_t n = 1; n <= clusters; n++) {
    ASSERT_FALSE(w.store.bodies[n].empty());
    EXPECT_EQ(w.store.bodies[n][0], versions) << n;
    EXPECT_EQ(w.store.headers[n], (std::vector<uint8_t>{static_cast<uint8_t>(n), versions})) << n;
    EXPECT_EQ(w.store.bodies[n].size(), (1 + versions % 3) * kBlock);
  }
  EXPECT_EQ(bp_threads_named("clu_queue_bg"), 4);
}

}  // namespace
