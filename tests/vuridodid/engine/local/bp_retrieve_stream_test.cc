// The local retrieve stream over BLOBs the parsed store wrote into a real
// index, cluster cache and BLOB tree, read through a retrieve queue with
// real workers: whole BLOBs of many sizes in uneven pieces, random offsets
// from several threads, both buffer modes, the seam's table, asynchronous
// requests (limit, order, cancel, a soft termination), and a spoilt body
// byte repaired from a duplicate copy or, without one, failing the read
// with code 6 and marking the BLOB, never handing out wrong bytes.
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/engine/local/retrieve_fixture.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/match/bp_cluster_retrieve.h"

namespace {

const bool kStarted = bp_test_start_library();

// The retrieve world with BLOBs stored blocklet by blocklet.
class stream_world : public retrieve_world {
 public:
  using retrieve_world::retrieve_world;
  // length random bytes in blocklets of 1 byte to the longest, with a run
  // of zeros stored as a pattern now and then.
  std::vector<uint8_t> store(const std::vector<uint8_t> &t, uint64_t length, uint32_t seed,
                             uint32_t longest = 32768) {
    std::mt19937 r(seed);
    std::vector<std::vector<uint8_t>> blocklets;
    std::vector<bool> patterns;
    for (uint64_t total = 0; total < length;) {
      const uint64_t n = std::min<uint64_t>(length - total, r() % 3 == 0 ? 1 + r() % 300 : 1 + r() % longest);
      const bool pattern = r() % 8 == 0;
      std::vector<uint8_t> d(n, 0);
      if (!pattern)
        for (auto &x : d) x = static_cast<uint8_t>(r());
      blocklets.push_back(std::move(d));
      patterns.push_back(pattern);
      total += n;
    }
    return store_blocklets(t, blocklets, patterns);
  }
  // The retrieve queue made again with n workers.
  std::string use_workers(int64_t n) {
    bp_retrieve_queue_destroy(w.v->retrieve_queue);
    bp_settings_set(w.w.settings, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, n);
    return store_text(bp_retrieve_queue_create(&reader, w.w.settings, w.log(), &w.v->retrieve_queue));
  }
  // The blocklets in turn as one BLOB (those marked as patterns of zeros).
  std::vector<uint8_t> store_blocklets(const std::vector<uint8_t> &t, const std::vector<std::vector<uint8_t>> &blocklets,
                                       const std::vector<bool> &patterns = {}) {
    std::vector<uint8_t> bytes;
    store_session session(&w);
    bp_store_options_t o;
    bp_store_options_init(&o);
    bp_store_parsed_t *s = nullptr;
    EXPECT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    for (size_t i = 0; i < blocklets.size(); i++) {
      const std::vector<uint8_t> &d = blocklets[i];
      const bool pattern = i < patterns.size() && patterns[i];
      const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      bp_parsed_blocklet_t p;
      bp_parsed_blocklet_set(&p, d.data(), d.size(), 0, d.size(), d.size(),
                             pattern ? uint32_t{BP_PARSED_BLOCKLET_PATTERN} : 0u, 0, 0, h.bytes, h.width);
      EXPECT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
      bytes.insert(bytes.end(), d.begin(), d.end());
    }
    EXPECT_EQ(store_text(bp_store_parsed_finish(s, session.log, t.data())), "");
    bp_store_parsed_destroy(s, session.log);
    return bytes;
  }
};

struct size_case {
  const char *name;
  uint64_t length;
  uint32_t mode;
  int64_t read_ahead;  // setting 151, 0 for its default (windows of a quarter of it)
};

class RetrieveStreamSizes : public ::testing::TestWithParam<size_case> {};

// Read sequentially in pieces of 1 byte to past a blocklet (so blocklets
// are split at both ends of reads and held over to the next one): the
// bytes equal what was stored, the position ends at the length, and reads
// at or past the end give 0 bytes.
TEST_P(RetrieveStreamSizes, SequentialPiecesReadBackEqual) {
  ASSERT_TRUE(kStarted);
  const size_case c = GetParam();
  stream_world world;
  const std::vector<uint8_t> t = world.tag(1);
  const std::vector<uint8_t> model = world.store(t, c.length, 7 + static_cast<uint32_t>(c.length));
  if (c.read_ahead != 0) bp_settings_set(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, c.read_ahead);
  open_stream o(&world.w, t, c.mode);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(bp_retrieve_stream_get_length(o.s), c.length);
  const uint64_t read_ahead =
      static_cast<uint64_t>(bp_settings_get(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE));
  std::mt19937 r(3);
  std::vector<uint8_t> got;
  const uint64_t pieces[] = {1, 2, 17, 4096, 32767, 32769, 100000, 1 << 20};
  while (!bp_retrieve_stream_at_end(o.s)) {
    const uint64_t want = pieces[r() % 8];
    std::vector<uint8_t> buffer(want, 0xEE);
    uint64_t n = 0;
    ASSERT_EQ(store_text(bp_retrieve_stream_read(o.s, o.session.log, buffer.data(), want, &n)), "");
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, want);
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    ASSERT_LE(bp_retrieve_stream_read_ahead_bytes(o.s), read_ahead);
  }
  EXPECT_EQ(got.size(), model.size());
  EXPECT_TRUE(got == model);
  EXPECT_EQ(bp_retrieve_stream_get_position(o.s), c.length);
  uint8_t spare[4] = {};
  uint64_t n = 9;
  EXPECT_EQ(store_text(bp_retrieve_stream_read_at(o.s, o.session.log, spare, 4, c.length, &n)), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(store_text(bp_retrieve_stream_read_at(o.s, o.session.log, spare, 4, c.length + 100, &n)), "");
  EXPECT_EQ(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetrieveStreamSizes,
                         ::testing::Values(size_case{"empty", 0, 0, 0}, size_case{"one_byte", 1, 0, 0},
                                           size_case{"odd", 32769 * 3 + 11, 0, 0},
                                           size_case{"odd_read_ahead", 32769 * 3 + 11, 1, 0},
                                           size_case{"mib", (5u << 20) + 333, 0, 0},
                                           size_case{"mib_read_ahead", (5u << 20) + 333, 1, 0},
                                           // Windows of 64 KiB, most of them fetched ahead; the
                                           // 1 MiB pieces go around the buffer.
                                           size_case{"mib_windows_ahead", (5u << 20) + 333, 1, 256 << 10}),
                         [](const ::testing::TestParamInfo<size_case> &i) { return std::string(i.param.name); });

// read_at at random offsets and lengths from four threads at once on one
// stream, in both buffer modes: every piece equals the model's slice.
TEST(RetrieveStream, RandomOffsetsFromSeveralThreads) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(2);
  const std::vector<uint8_t> model = world.store(t, 900000, 5);
  for (uint32_t mode : {0u, 1u}) {
    open_stream o(&world.w, t, mode);
    ASSERT_EQ(o.error, "");
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int k = 0; k < 4; k++) {
      threads.emplace_back([&, k] {
        std::mt19937_64 r(100 + k);
        log_t *log = log_new(nullptr, nullptr, nullptr);
        for (int i = 0; i < 40; i++) {
          const uint64_t offset = r() % (model.size() + 50);
          const uint64_t want = 1 + r() % 70000;
          std::vector<uint8_t> buffer(want, 0xEE);
          uint64_t n = 0;
          error_stack_t *e = bp_retrieve_stream_read_at(o.s, log, buffer.data(), want, offset, &n);
          const uint64_t expect = offset >= model.size() ? 0 : std::min<uint64_t>(want, model.size() - offset);
          if (e != nullptr || n != expect ||
              (n > 0 && !std::equal(buffer.begin(), buffer.begin() + n, model.begin() + offset)))
            bad[k]++;
          es_free(e);
        }
        log_destroy(log);
      });
    }
    for (auto &x : threads) x.join();
    for (int k = 0; k < 4; k++) EXPECT_EQ(bad[k], 0) << "mode " << mode << " thread " << k;
  }
}

// The seam's retrieve operations over a transaction: length, a read short
// only at the end, and error 5 for a tag not stored.
TEST(RetrieveStream, SeamOperations) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(3);
  const std::vector<uint8_t> model = world.store(t, 70001, 9);
  bp_local_stream_ops_t ops{};
  bp_retrieve_stream_fill_ops(&ops);
  store_session session(&world.w);
  void *stream = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(store_text(ops.retrieve_open(session.t, t.data(), static_cast<uint32_t>(t.size()), &stream, &length)),
            "");
  EXPECT_EQ(length, model.size());
  std::vector<uint8_t> buffer(80000, 0xEE);
  uint64_t n = 0;
  EXPECT_EQ(store_text(ops.retrieve_read_at(stream, 1000, buffer.data(), buffer.size(), &n)), "");
  ASSERT_EQ(n, model.size() - 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, model.begin() + 1000));
  ops.retrieve_destroy(stream);

  const std::vector<uint8_t> other = world.tag(4);
  error_stack_t *e = ops.retrieve_open(session.t, other.data(), static_cast<uint32_t>(other.size()), &stream, &length);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 5);
  es_free(e);
  EXPECT_EQ(stream, nullptr);
  EXPECT_FALSE(bp_transaction_in_operation(session.t));
}

// One byte of one stored blocklet spoilt, with no other copy: every read
// that needs it fails with code 6 and a count of 0 (in both modes), the
// BLOB carries flag 1 afterwards, and reads that do not need it still
// return the right bytes (corrupt data does not fail the stream).
TEST(RetrieveStream, FlippedBodyByteIsCode6AndMarksTheBlob) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(5);
  const std::vector<uint8_t> model = world.store(t, 300000, 21);
  store_readback back = store_read(&world.w, t);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
  const spoilt_t spoilt = spoil_blocklet(&world.w, t, false);
  const uint64_t spoilt_offset = spoilt.offset, spoilt_length = spoilt.length;
  ASSERT_GT(spoilt_length, 0u);
  for (uint32_t mode : {0u, 1u}) {
    open_stream o(&world.w, t, mode);
    ASSERT_EQ(o.error, "");
    struct range {
      uint64_t offset, length;
    };
    // Whole BLOB, a read inside the spoilt blocklet, one ending in it.
    for (const range &x : {range{0, model.size()}, range{spoilt_offset + 20, 10}, range{spoilt_offset - 5, 6}}) {
      std::vector<uint8_t> buffer(x.length, 0xEE);
      uint64_t n = 99;
      error_stack_t *e = bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), x.length, x.offset, &n);
      ASSERT_NE(e, nullptr) << "mode " << mode << " offset " << x.offset;
      EXPECT_EQ(es_get_code(e), 6);
      EXPECT_NE(store_text(es_copy(e)).find("Error retrieving BLOB"), std::string::npos);
      es_free(e);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(bp_retrieve_stream_has_flag(o.s, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    // Bytes before and after the spoilt blocklet still read right.
    for (const range &x : {range{0, spoilt_offset}, range{spoilt_offset + spoilt_length, 1000}}) {
      std::vector<uint8_t> buffer(x.length, 0xEE);
      uint64_t n = 0;
      EXPECT_EQ(store_text(bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), x.length, x.offset, &n)),
                "");
      ASSERT_EQ(n, x.length);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), model.begin() + x.offset));
    }
  }
  bp_blob_query_t q{};
  EXPECT_EQ(store_text(bp_blob_tree_query_blob(world.w.v->blob_tree, t.data(), BP_BLOB_LOCK_READ, world.w.log(), &q)),
            "");
  EXPECT_NE(q.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

const bp_settings_t *part_settings = nullptr;
bp_states_t *part_states = nullptr;

// Every data blocklet of the BLOB as one queue job, in place in out.
std::vector<bp_retrieve_blocklet_t> blob_records(store_world *w, const std::vector<uint8_t> &t, std::vector<uint8_t> *out) {
  std::vector<bp_retrieve_blocklet_t> records;
  bp_blob_t *b = nullptr;
  bool unavailable = false;
  EXPECT_EQ(store_text(bp_blob_tree_open_blob(w->v->blob_tree, t.data(), BP_BLOB_LOCK_READ, false, 0, w->log(),
                                              &unavailable, &b)),
            "");
  if (b == nullptr) return records;
  out->assign(bp_blob_get_length(b), 0xEE);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); i++) {
    EXPECT_EQ(store_text(bp_blob_get_blocklet(b, i, w->log(), entry)), "");
    if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA | BP_BLOB_BLOCKLET_PATTERN)) continue;
    uint8_t hash[16];
    bp_blob_blocklet_get_hash(entry, hash, 16);
    bp_retrieve_blocklet_t r;
    bp_retrieve_blocklet_init(&r, nullptr, out->data() + bp_blob_blocklet_get_offset(entry),
                              bp_blocklet_hash_key_of(hash, 16), bp_blob_blocklet_get_cluster(entry), 0,
                              bp_blob_blocklet_get_data_length(entry));
    records.push_back(r);
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_destroy(b);
  return records;
}

// Four workers share out each cluster's read of a BLOB of small
// blocklets: the bytes come out as stored; then, with one blocklet
// spoilt, every read of the job fails with code 6, and the damage is
// flagged, counted and logged once however the parts met it (run under
// TSan as well: the parts read one header at once).
TEST(RetrieveStream, WorkersShareAClusterReadOverASpoiltBlocklet) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  ASSERT_EQ(world.use_workers(4), "");
  bp_retrieve_queue_t *q = world.w.v->retrieve_queue;
  const std::vector<uint8_t> t = world.tag(8);
  const std::vector<uint8_t> model = world.store(t, 400000, 31, 1500);
  std::vector<uint8_t> got;
  std::vector<bp_retrieve_blocklet_t> records = blob_records(&world.w, t, &got);
  ASSERT_GE(records.size(), 128u);
  std::vector<uint8_t> expected = got;  // patterns and metadata stay unread
  for (const bp_retrieve_blocklet_t &r : records) {
    const size_t at = static_cast<size_t>(static_cast<uint8_t *>(r.destination) - got.data());
    std::copy(model.begin() + at, model.begin() + at + r.length, expected.begin() + at);
  }
  {
    store_session session(&world.w);
    EXPECT_EQ(store_text(bp_retrieve_queue_wait(q, bp_retrieve_queue_add(q, session.t, 0, records.data(),
                                                                         records.size()))),
              "");
    EXPECT_TRUE(got == expected);
  }
  const spoilt_t spoilt = spoil_blocklet(&world.w, t, false);
  ASSERT_GT(spoilt.length, 0u);
  const std::string warning = "contains a corrupt blocklet";
  // One try on the spoilt cluster alone (no verify or repair after it),
  // by one thread and in parts on threads of the test's own: the damage is
  // flagged, counted and logged once either way.
  std::vector<bp_retrieve_blocklet_t> mine;
  for (const bp_retrieve_blocklet_t &r : blob_records(&world.w, t, &got))
    if (r.cluster == spoilt.cluster) mine.push_back(r);
  ASSERT_GE(mine.size(), 64u);
  bp_retrieve_helpers_t threads{nullptr, 4, [](void *, uint32_t parts, void (*part)(void *, uint32_t, void *),
                                               void *argument, void *own) {
    std::vector<std::thread> helpers;
    std::vector<bp_cluster_context_t *> contexts;
    for (uint32_t i = 1; i < parts; i++) {
      bp_cluster_context_t *c = bp_cluster_context_create(part_settings, part_states);
      contexts.push_back(c);
      helpers.emplace_back([=] { part(argument, i, c); });
    }
    part(argument, 0, own);
    for (std::thread &h : helpers) h.join();
    for (bp_cluster_context_t *c : contexts) bp_cluster_context_destroy(c);
  }};
  part_settings = world.w.w.settings;
  part_states = world.w.w.states;
  // The first try finds the damage (the hash check fails), the second
  // meets the flag it left.
  struct attempt {
    const char *reference;
    size_t warnings;
  };
  for (const attempt &a : {attempt{"9B044AE3", 1}, attempt{"45AC5412", 0}}) {
    store_session session(&world.w);
    bp_cluster_view_t *view = bp_transaction_get_cluster_view(session.t);
    const size_t before = world.w.w.log.count(warning);
    bp_cluster_context_t *context = bp_cluster_context_create(world.w.w.settings, world.w.w.states);
    std::vector<bp_retrieve_blocklet_t> these = mine;
    error_stack_t *e = bp_retrieve_cluster_blocklets_once(world.w.v, view, world.w.log(), spoilt.cluster,
                                                          BP_RETRIEVE_NO_FLAGS, context, these.data(),
                                                          these.size(), &threads);
    bp_cluster_context_destroy(context);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 6);
    EXPECT_NE(store_text(es_copy(e)).find(a.reference), std::string::npos) << store_text(es_copy(e));
    es_free(e);
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(store_text(bp_cluster_view_check_out(view, session.log, spoilt.cluster, 0, &c)), "");
    const int64_t k = bp_cluster_find_blocklet(c, &spoilt.hash);
    bp_cluster_blocklet_info_t info{};
    if (k >= 0) bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    EXPECT_NE(info.flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
    EXPECT_EQ(bp_cluster_get_damaged_count(c), 1u);
    EXPECT_EQ(bp_cluster_count_damaged(c), 1u);
    EXPECT_EQ(world.w.w.log.count(warning), before + a.warnings);
    EXPECT_EQ(store_text(bp_cluster_view_check_in(view, session.log, c)), "");
  }
  const size_t warnings = world.w.w.log.count(warning);
  for (int round = 0; round < 3; round++) {
    store_session session(&world.w);
    records = blob_records(&world.w, t, &got);
    error_stack_t *e = bp_retrieve_queue_wait(q, bp_retrieve_queue_add(q, session.t, 0, records.data(),
                                                                       records.size()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 6);
    es_free(e);
  }
  // No new finding: verify and repair after each failed read leave the
  // counter agreeing with the flags.
  EXPECT_EQ(world.w.w.log.count(warning), warnings);
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(store_text(bp_cluster_cache_check_out(world.w.v->cluster_cache, world.w.log(), spoilt.cluster, 0, &c)),
            "");
  EXPECT_EQ(bp_cluster_get_damaged_count(c), bp_cluster_count_damaged(c));
  EXPECT_EQ(store_text(bp_cluster_cache_check_in(world.w.v->cluster_cache, world.w.log(), c)), "");
}

// Compressible blocklets whose places alternate between two clusters (the
// second BLOB shares every other blocklet of the first), read through
// windows ahead on four workers that share each cluster's read out in
// parts: blocklets are decompressed straight into the windows, each length
// word put on the end of the blocklet before it, which only the same
// thread may be writing. Every byte must come back (and, run under TSan,
// no two threads meet on one).
TEST(RetrieveStream, CompressedBlockletsOfTwoClustersComeBackWhole) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  ASSERT_EQ(world.use_workers(4), "");
  std::mt19937 r(41);
  auto compressible = [&](uint32_t k) {
    std::vector<uint8_t> d(5 + r() % 3000);
    for (size_t b = 0; b < d.size(); b++) d[b] = static_cast<uint8_t>(b < 4 ? k >> (8 * b) : "lead"[b % 4] + k % 7);
    return d;
  };
  std::vector<std::vector<uint8_t>> first, second;
  for (uint32_t k = 0; k < 1200; k++) first.push_back(compressible(k));
  world.store_blocklets(world.tag(1), first);
  for (uint32_t k = 0; k < 1200; k++) {
    second.push_back(first[k]);
    second.push_back(compressible(5000 + k));
  }
  const std::vector<uint8_t> t = world.tag(2);
  const std::vector<uint8_t> model = world.store_blocklets(t, second);
  std::set<uint32_t> clusters;
  std::vector<uint8_t> scratch;
  for (const bp_retrieve_blocklet_t &b : blob_records(&world.w, t, &scratch)) clusters.insert(b.cluster);
  ASSERT_GE(clusters.size(), 2u);
  bp_settings_set(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 1 << 20);
  for (const uint64_t piece : {uint64_t{65536}, uint64_t{9000}}) {
    open_stream o(&world.w, t, BP_RETRIEVE_STREAM_READ_AHEAD);
    ASSERT_EQ(o.error, "");
    std::vector<uint8_t> got;
    ASSERT_EQ(o.read_all({piece}, &got), "");
    EXPECT_TRUE(got == model) << piece;
  }
}

// Four streams at once on four workers, with room for two bodies: reads
// large enough to be shared out, each part reading its own span of the
// body, keep the body cache within its size (no check-out pushes it over)
// and give the stored bytes.
TEST(RetrieveStream, SeveralStreamsKeepTheBodyCacheWithinItsSize) {
  ASSERT_TRUE(kStarted);
  const int64_t limit = int64_t{2} << 20;
  stream_world world({{BP_SETTING_CLUSTER_BODY_CACHE_SIZE, limit}});
  ASSERT_EQ(world.use_workers(4), "");
  std::vector<std::vector<uint8_t>> tags, models;
  for (uint32_t k = 0; k < 4; k++) {
    tags.push_back(world.tag(20 + k));
    models.push_back(world.store(tags.back(), 700000, 40 + k, 1500));
  }
  const int64_t ranges = world.w.stat(BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL);
  std::atomic<bool> done{false};
  uint64_t most = 0;
  std::thread watch([&] {
    while (!done.load()) {
      most = std::max(most, bp_cluster_cache_body_bytes(world.w.v->cluster_cache));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::vector<std::string> errors(4);
  std::vector<std::thread> readers;
  for (size_t k = 0; k < 4; k++) {
    readers.emplace_back([&, k] {
      open_stream o(&world.w, tags[k], 0);
      std::vector<uint8_t> got;
      errors[k] = o.error.empty() ? o.read_all({100000}, &got) : o.error;
      if (errors[k].empty() && got != models[k]) errors[k] = "bytes differ";
    });
  }
  for (std::thread &r : readers) r.join();
  done = true;
  watch.join();
  for (size_t k = 0; k < 4; k++) EXPECT_EQ(errors[k], "") << "stream " << k;
  EXPECT_GT(world.w.stat(BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL), ranges);
  EXPECT_LE(most, static_cast<uint64_t>(limit));
  EXPECT_EQ(world.w.w.log.count("Exceeding its size"), 0u);
}

// Windows fetched ahead (setting 151 at 64 KiB: windows of 16 KiB) over a
// spoilt blocklet: reads in order up to it return the right bytes though
// a window in the queue holds it, the read that needs it fails with code 6
// and a count of 0, the reads go on in order past it, then jump back and
// forth (the queued windows are let go); a stream destroyed with windows
// in the queue waits for them.
TEST(RetrieveStream, WindowsAheadOverASpoiltBlocklet) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(6);
  const std::vector<uint8_t> model = world.store(t, 600000, 23);
  const spoilt_t spoilt = spoil_blocklet(&world.w, t, false);
  ASSERT_GT(spoilt.length, 0u);
  bp_settings_set(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 64 << 10);
  open_stream o(&world.w, t, BP_RETRIEVE_STREAM_READ_AHEAD);
  ASSERT_EQ(o.error, "");
  auto read = [&](uint64_t offset, uint64_t want, uint64_t *n) {
    std::vector<uint8_t> buffer(want, 0xEE);
    error_stack_t *e = bp_retrieve_stream_read_at(o.s, o.session.log, buffer.data(), want, offset, n);
    const bool same = e == nullptr && std::equal(buffer.begin(), buffer.begin() + *n, model.begin() + offset);
    // The windows in the queue and the spare ones stay within the budget,
    // also when a failed window lets the queue go.
    EXPECT_LE(bp_retrieve_stream_read_ahead_bytes(o.s), uint64_t{64} << 10);
    if (e == nullptr) return same ? 0 : -1;
    const int code = es_get_code(e);
    es_free(e);
    return code;
  };
  std::mt19937 r(8);
  uint64_t at = 0, n = 0;
  while (at < spoilt.offset) {
    const uint64_t want = std::min<uint64_t>(1 + r() % 9000, spoilt.offset - at);
    ASSERT_EQ(read(at, want, &n), 0) << "at " << at;
    ASSERT_EQ(n, want);
    at += n;
  }
  EXPECT_EQ(read(at, 100, &n), 6);
  EXPECT_EQ(n, 0u);
  for (at = spoilt.offset + spoilt.length; at < model.size(); at += n) {
    ASSERT_EQ(read(at, 1 + r() % 9000, &n), 0) << "at " << at;
    ASSERT_GT(n, 0u);
  }
  for (int k = 0; k < 40; k++) {
    at = r() % model.size();
    const uint64_t want = 1 + r() % 40000;
    const bool needs_spoilt = at < spoilt.offset + spoilt.length && at + want > spoilt.offset;
    EXPECT_EQ(read(at, want, &n), needs_spoilt ? 6 : 0) << "at " << at << " want " << want;
  }
  open_stream early(&world.w, t, BP_RETRIEVE_STREAM_READ_AHEAD);
  ASSERT_EQ(early.error, "");
  std::vector<uint8_t> buffer(100);
  ASSERT_EQ(store_text(bp_retrieve_stream_read(early.s, early.session.log, buffer.data(), 100, &n)), "");
}

// The same spoilt byte where a second BLOB of the same blocklets made the
// store keep a duplicate copy in another cluster (duplicate threshold 2):
// the read repairs the cluster from the copy and returns the right bytes,
// the BLOB is not marked and the blocklet is no longer damaged.
TEST(RetrieveStream, FlippedBodyByteRepairedFromAnotherCopy) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  bp_settings_set(world.w.w.settings, BP_SETTING_DUPLICATE_THRESHOLD, 2);
  const std::vector<uint8_t> t = world.tag(10), twin = world.tag(11);
  const std::vector<uint8_t> model = world.store(t, 300000, 21);
  EXPECT_EQ(world.store(twin, 300000, 21), model);
  const spoilt_t spoilt = spoil_blocklet(&world.w, t, false);
  ASSERT_GT(spoilt.length, 0u);
  ASSERT_GE(world.w.indexed(spoilt.hash).size(), 2u);  // the original and the duplicate
  for (uint32_t mode : {0u, 1u}) {
    open_stream o(&world.w, t, mode);
    ASSERT_EQ(o.error, "");
    std::vector<uint8_t> got;
    ASSERT_EQ(o.read_all({70000, 4096}, &got), "");
    EXPECT_TRUE(got == model);
    EXPECT_FALSE(bp_retrieve_stream_has_flag(o.s, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  }
  EXPECT_EQ(cluster_flags(&world.w, spoilt.cluster, spoilt.hash) & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
}

// Open refusals: a tag not stored is 5, a Vuridodid without a retrieve
// queue is 7; neither leaves an operation running.
TEST(RetrieveStream, OpenRefusals) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  {
    open_stream o(&world.w, world.tag(8), 0);
    EXPECT_NE(o.error.find("is not in the vuridodid"), std::string::npos) << o.error;
    EXPECT_FALSE(bp_transaction_in_operation(o.session.t));
  }
  bp_retrieve_queue_t *q = world.w.v->retrieve_queue;
  world.w.v->retrieve_queue = nullptr;
  {
    open_stream o(&world.w, world.tag(8), 0);
    EXPECT_NE(o.error.find("no retrieve queue"), std::string::npos) << o.error;
    EXPECT_FALSE(bp_transaction_in_operation(o.session.t));
  }
  world.w.v->retrieve_queue = q;
}

// Asynchronous requests against the model: with the default limit 0 every
// issue is refused (10009); within a limit the requests come back in issue
// order with tokens 1, 2, ... and their bytes, while two more threads read
// the same stream synchronously; a wait with nothing served and timeout 0
// is 10032 at once; a limit that the held requests would pass refuses the
// whole issue.
TEST(RetrieveStream, AsynchronousRequests) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(6);
  const std::vector<uint8_t> model = world.store(t, 700001, 33);
  {
    open_stream o(&world.w, t, 0);
    ASSERT_EQ(o.error, "");
    bp_local_retrieve_request_t *r = bp_local_retrieve_request_create();
    error_stack_t *e = bp_retrieve_stream_issue(o.s, &r, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 10009);
    es_free(e);
    bp_local_retrieve_request_destroy(r);
  }
  bp_settings_set(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 8);
  open_stream o(&world.w, t, 1);
  ASSERT_EQ(o.error, "");
  bp_local_retrieve_request_t *none = nullptr;
  error_stack_t *e = bp_retrieve_stream_wait(o.s, 0, &none);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10032);
  es_free(e);
  std::mt19937_64 r(8);
  std::vector<bp_local_retrieve_request_t *> issued;
  for (int i = 0; i < 6; i++) {
    bp_local_retrieve_request_t *q = bp_local_retrieve_request_create();
    q->offset = i == 5 ? model.size() - 10 : r() % model.size();
    q->length = 1 + r() % 200000;
    q->buffer = bp_stream_buffer_alloc(q->length);
    issued.push_back(q);
  }
  ASSERT_EQ(store_text(bp_retrieve_stream_issue(o.s, issued.data(), issued.size())), "");
  e = bp_retrieve_stream_issue(o.s, issued.data(), 3);  // 6 + 3 > 8
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10009);
  es_free(e);
  std::vector<int> bad(2, 0);
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; k++)
    readers.emplace_back([&, k] {
      std::mt19937_64 q(50 + k);
      log_t *log = log_new(nullptr, nullptr, nullptr);
      for (int i = 0; i < 20; i++) {
        const uint64_t offset = q() % model.size(), want = 1 + q() % 50000;
        std::vector<uint8_t> buffer(want);
        uint64_t n = 0;
        error_stack_t *x = bp_retrieve_stream_read_at(o.s, log, buffer.data(), want, offset, &n);
        if (x != nullptr || n != std::min<uint64_t>(want, model.size() - offset) ||
            !std::equal(buffer.begin(), buffer.begin() + n, model.begin() + offset))
          bad[k]++;
        es_free(x);
      }
      log_destroy(log);
    });
  for (size_t i = 0; i < issued.size(); i++) {
    bp_local_retrieve_request_t *got = nullptr;
    ASSERT_EQ(store_text(bp_retrieve_stream_wait(o.s, -1, &got)), "");
    ASSERT_EQ(got, issued[i]);
    EXPECT_EQ(got->token, i + 1);
    EXPECT_EQ(store_text(bp_local_retrieve_request_get_error(got)), "");
    const uint64_t expect = std::min<uint64_t>(got->length, model.size() - got->offset);
    ASSERT_EQ(got->result, expect);
    void *address = nullptr;
    ASSERT_EQ(store_text(bp_stream_buffer_map(got->buffer, &address)), "");
    const uint8_t *bytes = static_cast<const uint8_t *>(address);
    EXPECT_TRUE(std::equal(bytes, bytes + expect, model.begin() + got->offset)) << "request " << i;
    bp_stream_buffer_destroy(got->buffer, o.session.log);
    bp_local_retrieve_request_destroy(got);
  }
  for (auto &x : readers) x.join();
  EXPECT_EQ(bad[0] + bad[1], 0);
}

// Cancel: before any issue it is 7, an unknown token 8; requests cancelled
// while still queued come back with 10017 and the client's text, the others
// with their bytes; requests left at destroy are freed with a Warning.
TEST(RetrieveStream, CancelAndDestroyWithRequests) {
  ASSERT_TRUE(kStarted);
  stream_world world;
  const std::vector<uint8_t> t = world.tag(7);
  const std::vector<uint8_t> model = world.store(t, 1 << 20, 44);
  bp_settings_set(world.w.w.settings, BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 64);
  open_stream o(&world.w, t, 0);
  ASSERT_EQ(o.error, "");
  error_stack_t *e = bp_retrieve_stream_cancel(o.s, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 7);
  es_free(e);
  std::vector<bp_local_retrieve_request_t *> issued;
  for (int i = 0; i < 30; i++) {
    bp_local_retrieve_request_t *q = bp_local_retrieve_request_create();
    q->offset = 0;
    q->length = model.size();
    q->buffer = bp_stream_buffer_alloc(q->length);
    issued.push_back(q);
  }
  ASSERT_EQ(store_text(bp_retrieve_stream_issue(o.s, issued.data(), issued.size())), "");
  for (uint64_t token = 21; token <= 30; token++) EXPECT_EQ(store_text(bp_retrieve_stream_cancel(o.s, token)), "");
  e = bp_retrieve_stream_cancel(o.s, 99);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 8);
  es_free(e);
  int cancelled = 0;
  for (size_t i = 0; i < issued.size(); i++) {
    bp_local_retrieve_request_t *got = nullptr;
    ASSERT_EQ(store_text(bp_retrieve_stream_wait(o.s, -1, &got)), "");
    ASSERT_EQ(got, issued[i]);
    error_stack_t *x = bp_local_retrieve_request_get_error(got);
    if (x != nullptr) {
      EXPECT_GE(i, 20u);
      EXPECT_EQ(es_get_code(x), 10017);
      EXPECT_NE(store_text(x).find("Retrieve stream request cancelled by client."), std::string::npos);
      cancelled++;
    } else {
      void *address = nullptr;
      ASSERT_EQ(store_text(bp_stream_buffer_map(got->buffer, &address)), "");
      ASSERT_EQ(got->result, model.size());
      EXPECT_EQ(std::memcmp(address, model.data(), model.size()), 0) << "request " << i;
    }
    bp_stream_buffer_destroy(got->buffer, o.session.log);
    bp_local_retrieve_request_destroy(got);
  }
  // The reader cannot serve twenty whole BLOBs before the cancels are in.
  EXPECT_GT(cancelled, 0);
  for (int i = 0; i < 3; i++) {
    bp_local_retrieve_request_t *q = bp_local_retrieve_request_create();
    q->length = 1000;
    q->buffer = bp_stream_buffer_alloc(q->length);
    ASSERT_EQ(store_text(bp_retrieve_stream_issue(o.s, &q, 1)), "");
  }
  const char *warning = "Retrieve stream destroyed while holding at least one retrieve stream request.";
  const size_t before = world.w.w.log.count(warning);
  bp_retrieve_stream_destroy(o.s);
  o.s = nullptr;
  EXPECT_EQ(world.w.w.log.count(warning), before + 1);
}

// A soft termination of the process ends a wait with 10017 and the soft
// text, not the hard one (in a child: the request cannot be undone).
TEST(RetrieveStreamDeathTest, SoftTerminationEndsAWait) {
  ASSERT_TRUE(kStarted);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool right = false;
        {
          stream_world world;
          const std::vector<uint8_t> t = world.tag(9);
          world.store(t, 5000, 1);
          open_stream o(&world.w, t, 0);
          ms_request_soft_terminate(2);
          bp_local_retrieve_request_t *got = nullptr;
          const std::string text = store_text(bp_retrieve_stream_wait(o.s, -1, &got));
          right = text.find("Soft terminating, operation cancelled.") != std::string::npos &&
                  text.find("Hard") == std::string::npos;
        }
        // The world and its directory are gone; the library is left running,
        // so the exit-time leak check is skipped.
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
