// Retrieve parsed over BLOBs the parsed store wrote (real index, cluster
// cache, BLOB tree and a retrieve queue with workers): listing against the
// stored blocklets, fetching all, by bitmap, as many as fit and as a job,
// each record's data equal to the stored bytes; a BLOB that keeps hash
// prefixes only, listed from its clusters; a spoilt body byte fails the
// fetch with code 6 and marks the BLOB.
#include "vuridodid/lib/engine/local/bp_retrieve_parsed.h"

#include <gtest/gtest.h>

#include <random>

#include "vuridodid/engine/local/retrieve_fixture.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

namespace {

const bool kStarted = bp_test_start_library();

struct stored {
  std::vector<uint8_t> data;
  bp_blocklet_hash_t hash;
  bool pattern;
};

class parsed_world : public retrieve_world {
 public:
  using retrieve_world::retrieve_world;
  // count blocklets of 1 to 20000 bytes, every fifth a pattern of 7s
  // unless patterns is false.
  std::vector<stored> store(const std::vector<uint8_t> &t, uint32_t count, bool patterns = true) {
    std::mt19937 r(count);
    std::vector<stored> out;
    store_session session(&w);
    bp_store_options_t o;
    bp_store_options_init(&o);
    bp_store_parsed_t *s = nullptr;
    EXPECT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    for (uint32_t i = 0; i < count; i++) {
      stored b;
      b.pattern = patterns && i % 5 == 4;
      b.data.resize(1 + r() % 20000, 7);
      if (!b.pattern)
        for (auto &x : b.data) x = static_cast<uint8_t>(r());
      b.hash = cluster_test_md5(b.data.data(), b.data.size());
      bp_parsed_blocklet_t p;
      bp_parsed_blocklet_set(&p, b.data.data(), b.data.size(), 0, b.data.size(), b.data.size(),
                             b.pattern ? uint32_t{BP_PARSED_BLOCKLET_PATTERN} : 0u, 0, b.pattern ? 0x07070707u : 0,
                             b.hash.bytes, b.hash.width);
      EXPECT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
      out.push_back(std::move(b));
    }
    EXPECT_EQ(store_text(bp_store_parsed_finish(s, session.log, t.data())), "");
    bp_store_parsed_destroy(s, session.log);
    return out;
  }
};

bool same(const bp_parsed_blocklet_t &r, const stored &b) {
  return r.data != nullptr && r.length == b.data.size() && std::memcmp(r.data, b.data.data(), r.length) == 0;
}

// Lists in pieces (the last one cut to what is left), then fetches: all of
// a range, a bitmap choosing some (the position moves on by the whole
// range), as many as a small buffer holds, and a job. Patterns are
// reported as patterns and fetched filled.
TEST(RetrieveParsed, ListAndFetchAgainstTheStoredBlocklets) {
  ASSERT_TRUE(kStarted);
  parsed_world world;
  const std::vector<uint8_t> t = world.tag(1);
  const std::vector<stored> model = world.store(t, 23);
  store_session session(&world.w);
  bp_retrieve_parsed_t *p = nullptr;
  ASSERT_EQ(store_text(bp_retrieve_parsed_open(session.t, false, t.data(), t.size(), 1, true, session.log, &p)), "");
  ASSERT_EQ(bp_retrieve_parsed_get_blocklet_count(p), model.size());
  std::vector<bp_parsed_blocklet_t> list(model.size());
  uint64_t listed = 0, total = 0;
  while (total < model.size()) {
    ASSERT_EQ(store_text(bp_retrieve_parsed_list(p, 10, list.data() + total, &listed, session.log)), "");
    ASSERT_GT(listed, 0u);
    total += listed;
  }
  EXPECT_EQ(listed, 3u);  // 23 = 10 + 10 + 3
  ASSERT_EQ(store_text(bp_retrieve_parsed_list(p, 10, list.data(), &listed, session.log)), "");
  EXPECT_EQ(listed, 0u);
  for (size_t i = 0; i < model.size(); i++) {
    EXPECT_EQ(list[i].length, model[i].data.size()) << i;
    EXPECT_EQ(list[i].hash.width, 16u);
    EXPECT_EQ(std::memcmp(list[i].hash.bytes, model[i].hash.bytes, 16), 0) << i;
    EXPECT_EQ(list[i].input_length, model[i].data.size()) << i;
    EXPECT_EQ((list[i].flags & BP_PARSED_BLOCKLET_PATTERN) != 0, model[i].pattern) << i;
    if (model[i].pattern) {
      EXPECT_EQ(list[i].pattern, 0x07070707u);
    }
  }

  std::vector<uint8_t> buffer(23 * 20000);
  // 0..4 all.
  ASSERT_EQ(store_text(bp_retrieve_parsed_fetch(p, buffer.data(), buffer.size(), list.data(), 5, nullptr, 0,
                                                session.log)),
            "");
  for (size_t i = 0; i < 5; i++) EXPECT_TRUE(same(list[i], model[i])) << i;
  // 5..7 with 5 and 7 chosen: 6 is not fetched, the position moves by 3.
  list[6].data = nullptr;
  const uint8_t bits = 0x5;
  ASSERT_EQ(store_text(bp_retrieve_parsed_fetch(p, buffer.data(), buffer.size(), list.data() + 5, 3, &bits, 3,
                                                session.log)),
            "");
  EXPECT_TRUE(same(list[5], model[5]));
  EXPECT_EQ(list[6].data, nullptr);
  EXPECT_TRUE(same(list[7], model[7]));
  EXPECT_EQ(bp_retrieve_parsed_get_blocklet_position(p), 8u);
  // From 8, as many as 25000 bytes hold.
  uint64_t count = 0;
  ASSERT_EQ(store_text(bp_retrieve_parsed_fetch_list(p, buffer.data(), 25000, list.data() + 8, 15, &count,
                                                     session.log)),
            "");
  uint64_t fit = 0, used = 0;
  while (8 + fit < model.size() && used + model[8 + fit].data.size() <= 25000) used += model[8 + fit++].data.size();
  EXPECT_EQ(count, fit);
  for (size_t i = 8; i < 8 + count; i++) EXPECT_TRUE(same(list[i], model[i])) << i;
  // The rest as a job.
  const uint64_t from = bp_retrieve_parsed_get_blocklet_position(p);
  bp_retrieve_parsed_job_t job{};
  bp_retrieve_parsed_start(p, buffer.data(), buffer.size(), list.data() + from, model.size() - from, 2, &job);
  ASSERT_NE(job.number, 0u);
  ASSERT_EQ(store_text(bp_retrieve_parsed_wait(p, &job, session.log, &count)), "");
  EXPECT_EQ(count, model.size() - from);
  for (size_t i = from; i < model.size(); i++) EXPECT_TRUE(same(list[i], model[i])) << i;
  EXPECT_EQ(job.number, 0u);
  bp_retrieve_parsed_destroy(p);
  EXPECT_FALSE(bp_transaction_in_operation(session.t));
}

// A spoilt blocklet with no other copy: the fetch fails with code 6 and
// the BLOB carries flag 1.
TEST(RetrieveParsed, SpoiltBlockletIsCode6AndMarksTheBlob) {
  ASSERT_TRUE(kStarted);
  parsed_world world;
  const std::vector<uint8_t> t = world.tag(2);
  const std::vector<stored> model = world.store(t, 6);
  store_session session(&world.w);
  bp_retrieve_parsed_t *p = nullptr;
  ASSERT_EQ(store_text(bp_retrieve_parsed_open(session.t, false, t.data(), t.size(), 1, true, session.log, &p)), "");
  std::vector<bp_parsed_blocklet_t> list(model.size());
  uint64_t listed = 0;
  ASSERT_EQ(store_text(bp_retrieve_parsed_list(p, 6, list.data(), &listed, session.log)), "");
  {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(store_text(bp_cluster_cache_check_out(world.w.v->cluster_cache, world.w.log(), list[2].reference,
                                                    BP_CLUSTER_CACHE_BODY, &c)),
              "");
    const int64_t k = bp_cluster_find_blocklet(c, &model[2].hash);
    ASSERT_GE(k, 0);
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4] ^= 0x5A;
    ASSERT_EQ(store_text(bp_cluster_cache_check_in(world.w.v->cluster_cache, world.w.log(), c)), "");
  }
  std::vector<uint8_t> buffer(6 * 20000);
  error_stack_t *e =
      bp_retrieve_parsed_fetch(p, buffer.data(), buffer.size(), list.data(), 6, nullptr, 0, session.log);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 6);
  es_free(e);
  bp_retrieve_parsed_destroy(p);
  bp_blob_query_t q{};
  EXPECT_EQ(store_text(bp_blob_tree_query_blob(world.w.v->blob_tree, t.data(), BP_BLOB_LOCK_READ, world.w.log(), &q)),
            "");
  EXPECT_NE(q.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

// A BLOB that keeps hash prefixes only (built over the blocklets of a
// stored one, as a store without full hashes keeps its list): the listing
// takes the full hashes and input lengths from the clusters, and the data
// fetched equals the stored bytes. A prefix its cluster does not hold is
// code 6 and marks the BLOB.
TEST(RetrieveParsed, HashPrefixesFromTheClusters) {
  ASSERT_TRUE(kStarted);
  parsed_world world;
  const std::vector<uint8_t> t = world.tag(3);
  const std::vector<stored> model = world.store(t, 17, false);
  bp_blob_tree_t *tree = world.w.v->blob_tree;
  log_t *log = world.w.log();
  auto build = [&](const std::vector<uint8_t> &tag, int64_t spoil) {
    bp_blob_t *source = nullptr, *b = nullptr;
    bool unavailable = false;
    ASSERT_EQ(store_text(bp_blob_tree_open_blob(tree, t.data(), BP_BLOB_LOCK_READ, false, 0, log, &unavailable,
                                                &source)),
              "");
    ASSERT_EQ(store_text(bp_blob_tree_create_blob(tree, log, 8, false, &b)), "");
    bp_blob_blocklet_t *entry = bp_blob_new_blocklet(source);
    for (uint64_t i = 0; i < bp_blob_get_blocklet_count(source); i++) {
      ASSERT_EQ(store_text(bp_blob_get_blocklet(source, i, log, entry)), "");
      uint8_t prefix[16];
      bp_blob_blocklet_get_hash(entry, prefix, 16);
      if (static_cast<int64_t>(i) == spoil) prefix[0] ^= 0xFF;
      ASSERT_EQ(store_text(bp_blob_add_blocklet(b, bp_blob_blocklet_get_offset(entry),
                                                bp_blob_blocklet_get_cluster(entry), 0, prefix, 8,
                                                bp_blob_blocklet_get_data_length(entry),
                                                bp_blob_blocklet_get_covered_length(entry), 0, log)),
                "");
    }
    bp_blob_blocklet_destroy(entry);
    bp_blob_destroy(source);
    ASSERT_EQ(store_text(bp_blob_save(b, log)), "");
    ASSERT_EQ(store_text(bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE)), "");
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(b, tag.data());
    bp_blob_set_reference_counts(b, log, 1, 1);
    ASSERT_EQ(store_text(bp_blob_tree_store_blob(tree, nullptr, false, b, 0, log)), "");
    bp_blob_destroy(b);
  };
  const std::vector<uint8_t> prefixes = world.tag(4), spoilt = world.tag(5);
  build(prefixes, -1);
  build(spoilt, 9);
  store_session session(&world.w);
  bp_retrieve_parsed_t *p = nullptr;
  ASSERT_EQ(store_text(bp_retrieve_parsed_open(session.t, false, prefixes.data(), prefixes.size(), 1, true,
                                               session.log, &p)),
            "");
  EXPECT_EQ(bp_retrieve_parsed_get_flags(p) & BP_BLOB_FLAG_FULL_HASH, 0u);
  std::vector<bp_parsed_blocklet_t> list(model.size());
  uint64_t listed = 0;
  ASSERT_EQ(store_text(bp_retrieve_parsed_list(p, 100, list.data(), &listed, session.log)), "");
  ASSERT_EQ(listed, model.size());
  for (size_t i = 0; i < model.size(); i++) {
    EXPECT_EQ(list[i].length, model[i].data.size()) << i;
    EXPECT_EQ(list[i].input_length, model[i].data.size()) << i;
    ASSERT_EQ(list[i].hash.width, 16u);
    EXPECT_EQ(std::memcmp(list[i].hash.bytes, model[i].hash.bytes, 16), 0) << i;
  }
  std::vector<uint8_t> buffer(17 * 20000);
  ASSERT_EQ(store_text(bp_retrieve_parsed_fetch(p, buffer.data(), buffer.size(), list.data(), list.size(), nullptr,
                                                0, session.log)),
            "");
  for (size_t i = 0; i < model.size(); i++) EXPECT_TRUE(same(list[i], model[i])) << i;
  bp_retrieve_parsed_destroy(p);

  ASSERT_EQ(store_text(bp_retrieve_parsed_open(session.t, false, spoilt.data(), spoilt.size(), 1, true, session.log,
                                               &p)),
            "");
  error_stack_t *e = bp_retrieve_parsed_list(p, 100, list.data(), &listed, session.log);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 6);
  EXPECT_NE(store_text(e).find("#07D786E3"), std::string::npos);
  EXPECT_EQ(listed, 9u);
  bp_retrieve_parsed_destroy(p);
  bp_blob_query_t q{};
  EXPECT_EQ(store_text(bp_blob_tree_query_blob(tree, spoilt.data(), BP_BLOB_LOCK_READ, log, &q)), "");
  EXPECT_NE(q.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

}  // namespace
