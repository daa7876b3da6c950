// The retrieve queue reading through the engine's reader table: jobs of
// real blocklets and patterns come back equal to what was stored, and a
// job naming a blocklet that cannot be repaired fails with code 6 without
// touching its destination, while a job queued beside it succeeds.
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/match/matcher_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"

namespace {

// Initialised for its side effect: the library is started during static initialisation, before the
// test body runs.
const bool kStarted = bp_test_start_library();

TEST(RetrieveReader, QueueReadsThroughClusters) {
  matcher_store s;
  std::mt19937_64 rng(3);
  std::vector<std::vector<uint8_t>> data;
  std::vector<bp_blocklet_hash_t> hashes;
  std::vector<uint32_t> clusters;
  // The fixed seed gives the same lengths and bytes on each run, and 1 + rng() % 4000 keeps a
  // length within 1 to 4000, so no blocklet is empty.
  for (int i = 0; i < 12; i++) {
    std::vector<uint8_t> d(1 + rng() % 4000);
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    hashes.push_back(cluster_test_md5(d.data(), d.size()));
    clusters.push_back(s.store(d, hashes.back()));
    // Moved last, since the hash and the store above still read d.
    data.push_back(std::move(d));
  }
  s.commit();
  // Blocklet 0 is spoilt and has no other copy.
  {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, clusters[0], BP_CLUSTER_CACHE_BODY, &c)), "");
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(bp_cluster_find_blocklet(c, &hashes[0])), &info);
    // XOR with 1 is certain to change the byte, whatever the random data held. It is done after
    // the commit, on the buffer of the checked-out body.
    bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4] ^= 1;
    s.give_back(&c);
  }
  s.vd->states = s.w.states;  // the workers' cluster contexts are made from it
  bp_retrieve_reader_source_t source{s.vd, nullptr};
  bp_retrieve_reader_t reader;
  bp_retrieve_reader_fill(&reader, &source);
  bp_settings_set(s.w.settings, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 2);
  bp_retrieve_queue_t *q = nullptr;
  ASSERT_EQ(matcher_text(bp_retrieve_queue_create(&reader, s.w.settings, nullptr, &q)), "");

  std::vector<std::vector<uint8_t>> good_out, bad_out;
  std::vector<bp_retrieve_blocklet_t> good, bad;
  // The requests keep raw pointers into these buffers, so both vectors must outlive the waits. 11
  // blocklets and one pattern fit in the 16 reserved.
  good_out.reserve(16);
  bad_out.reserve(16);
  for (size_t i = 1; i < data.size(); i++) {
    // The 0xEE fill makes a destination that was never written recognisable later.
    good_out.emplace_back(data[i].size(), 0xEE);
    good.emplace_back();
    bp_retrieve_blocklet_init(&good.back(), nullptr, good_out.back().data(), bp_blocklet_hash_key(&hashes[i]),
                              clusters[i], 0, data[i].size());
  }
  // A pattern request: key and cluster are 0 and the 32-bit value is repeated over the 9 bytes.
  good_out.emplace_back(9, 0xEE);
  good.emplace_back();
  bp_retrieve_blocklet_init(&good.back(), nullptr, good_out.back().data(), 0, 0, 0x11223344u, 9);
  // Blocklet 1 is sound and is also requested by the good job, so the bad job's failure must not
  // spoil it there.
  for (size_t i : {size_t{0}, size_t{1}}) {
    bad_out.emplace_back(data[i].size(), 0xEE);
    bad.emplace_back();
    bp_retrieve_blocklet_init(&bad.back(), nullptr, bad_out.back().data(), bp_blocklet_hash_key(&hashes[i]),
                              clusters[i], 0, data[i].size());
  }
  // Both jobs are queued before either is waited for, so they can overlap on the two threads.
  const uint64_t bad_job = bp_retrieve_queue_add(q, s.view(), 1, bad.data(), bad.size());
  const uint64_t good_job = bp_retrieve_queue_add(q, s.view(), 2, good.data(), good.size());
  error_stack_t *e = bp_retrieve_queue_wait(q, bad_job);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
  es_free(e);
  EXPECT_EQ(bad_out[0], std::vector<uint8_t>(data[0].size(), 0xEE));
  EXPECT_EQ(matcher_text(bp_retrieve_queue_wait(q, good_job)), "");
  bp_retrieve_queue_destroy(q);
  // Cleared only once the queue is gone, and before the store's destructor, which resets
  // statistics and index but not states, destroys the record.
  s.vd->states = nullptr;
  // Shifted by one because blocklet 0 was left out of the good job.
  for (size_t i = 1; i < data.size(); i++) EXPECT_EQ(good_out[i - 1], data[i]) << i;
  // Low byte first: 9 bytes are two whole copies of 0x11223344 and then 0x44.
  EXPECT_EQ(good_out.back(), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44}));
}

}  // namespace
