// Replication of stored BLOBs between two stores of each back end of the
// seam over loopback: the source's StoreBNP client half sends a BLOB it
// holds to the target's StoreBNP server half, offering its stored
// blocklets when both cut alike (its bytes cut again otherwise). The copy
// reads back byte-identical; a BLOB the target holds goes by tag alone; a
// second, similar BLOB sends little more than what changed; resends go
// back in the stored list, also after blocklets crossed compressed; with
// version 2 records a blocklet stored compressed crosses as its stored
// block; an unknown tag fails before anything is sent; a faulty store
// read on either road leaves no copy.
// The replicate request's channels and the rule of who may replicate
// where, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/net/clientsv.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_replicate.h"
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/proto/stored_blob_marks.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

struct Store {
  std::string dir;
  const seam_backend_t *backend = nullptr;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;

  // A new store; mean, when not 0, its MeanBlockletLength (and half that
  // its minimum). A sender's store offers rounds of 64 blocklets, sends
  // runs of at most 3 and reads into a buffer of a few blocklets, so that
  // a BLOB of a few MiB takes several rounds, reads and runs per read.
  void make(const seam_backend_t &b, const std::string &root, int64_t mean = 0, bool sender = false) {
    backend = &b;
    dir = root;
    SEAM_OK(seam_create(b, dir, [mean, sender](bp_settings_t *s) {
      if (sender) {
        bp_settings_set(s, BP_SETTING_BNP3_BLOCKLETS_PER_ROUND_COUNT, 64);
        bp_settings_set(s, BP_SETTING_BNP3_BLOCKLET_SEQUENCE_COUNT, 3);
        bp_settings_set(s, BP_SETTING_RETRIEVE_BUFFER_SIZE, 102912);
        bp_settings_set(s, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 102912);
        bp_settings_set(s, BP_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, 102912 + 0xA00000);
      }
      if (mean == 0) return;
      bp_settings_set(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, mean / 2);
      bp_settings_set(s, BP_SETTING_MEAN_BLOCKLET_LENGTH, mean);
    }));
    open();
  }
  void open() {
    error_stack_t *e = bp_handle_open_local(backend->ops, backend->context, dir.c_str(), 0, &handle);
    ASSERT_EQ(e, nullptr) << seam_text(e);
    if (statistics == nullptr) bp_statistics_create(&statistics);
    bp_handle_set_statistics(handle, statistics);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void close() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    session = nullptr;
    handle = nullptr;
  }
  ~Store() {
    close();
    if (statistics != nullptr) bp_statistics_destroy(statistics);
  }
  // The stored BLOB's blocklets, as the store lists them.
  uint64_t blocklets(const std::vector<uint8_t> &tag) {
    void *blob = nullptr;
    uint64_t count = 0, length = 0;
    SEAM_OK(bp_handle_stored_blob_ops.blocklets_open(session, nullptr, tag.data(), width(), ~uint64_t{0}, &blob, &count, &length));
    bp_handle_stored_blob_ops.blocklets_close(blob);
    return count;
  }
  bp_statistics_t *statistics = nullptr;  // the handle's counters, across reopens
  uint32_t width() const { return static_cast<uint32_t>(bp_session_handle_get_tag_width(session)); }
  std::vector<uint8_t> put(const std::vector<uint8_t> &data) {
    error_stack_t *e = nullptr;
    std::vector<uint8_t> tag = seam_put(handle->ops, session->session, width(), data.data(), data.size(), 1 << 20, 1, &e);
    EXPECT_EQ(e, nullptr) << seam_text(e);
    return tag;
  }
  std::vector<uint8_t> read(const std::vector<uint8_t> &tag) {
    bool found = false;
    std::vector<uint8_t> out = bp_test_read_blob(session, tag, &found);
    EXPECT_TRUE(found);
    return out;
  }
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  return parse_random_bytes(rng, n);
}

// Which road the sender read the stored BLOB by: its bytes (the retrieve
// stream, cut again) or its blocklets.
struct reads_t {
  int byte_reads = 0;
  int blocklet_reads = 0;
  int opens = 0;  // of the blocklet list
};
reads_t g_reads;
error_stack_t *counted_open(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width,
                            uint64_t must_decompress, void **blob, uint64_t *count, uint64_t *length) {
  g_reads.opens++;
  return bp_handle_stored_blob_ops.blocklets_open(session, log, tag, width, must_decompress, blob, count, length);
}
error_stack_t *counted_read(void *stream, log_t *log, void *buffer, uint64_t n, uint64_t *count) {
  g_reads.byte_reads++;
  return bp_handle_stored_blob_ops.read(stream, log, buffer, n, count);
}
error_stack_t *counted_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records, uint64_t n,
                             uint8_t *buffer, uint64_t size, void **job) {
  g_reads.blocklet_reads++;
  return bp_handle_stored_blob_ops.blocklets_start(blob, numbers, records, n, buffer, size, job);
}
const bp_stored_blob_ops_t kCounted = [] {
  bp_stored_blob_ops_t ops = bp_handle_stored_blob_ops;
  ops.read = counted_read;
  ops.blocklets_start = counted_start;
  ops.blocklets_open = counted_open;
  return ops;
}();

class Replicate : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override {
    source.make(GetParam(), dir.file("source"), 0, true);
    target.make(GetParam(), dir.file("target"));
  }
  void TearDown() override {
    pair->join();
    vd_store_forget_after_presence(0);
  }
  bool simple() const { return GetParam().ops == &vd_store_ops; }
  std::vector<uint8_t> put(const std::vector<uint8_t> &data) { return source.put(data); }
  // One replication over a fresh loopback pair; *sent is what the source
  // wrote on the connection.
  error_stack_t *replicate(const std::vector<uint8_t> &tag, std::vector<uint8_t> *target_tag,
                           uint64_t *sent = nullptr, const bp_stored_blob_ops_t *ops = &kCounted,
                           uint8_t version2 = 0, log_t *log = nullptr) {
    pair->join();
    pair.reset(new ProtoPair());
    EXPECT_TRUE(pair->ok());
    bp_session_handle_t *ts = target.session;
    client_server_t *cs = pair->server_cs;
    pair->serve([ts, cs](transact_t *tr) {
      int r = bp_trans_store_bnp_handler(tr, nullptr, ts, false, BP_BNP_VERSION_BNP3, nullptr);
      if (r == 2) shutdown(proto_descriptor(cs), SHUT_RDWR);
      return r;
    });
    bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(target.handle), 0};
    bp_bnp_version_t v = {BP_BNP_VERSION_BNP3, version2, 1};
    target_tag->assign(target.width(), 0);
    uint64_t before = cs_bytes_written(pair->client_cs);
    bp_stored_blob_source_t local = bp_handle_stored_blob_source(source.session);
    local.ops = ops;
    g_reads = reads_t{};
    error_stack_t *e = bp_trans_store_bnp_replicate_blob(&v, log, &local, &client, false, false, 0,
                                                         tag.data(), target_tag->data(), nullptr);
    if (sent != nullptr) *sent = cs_bytes_written(pair->client_cs) - before;
    if (e != nullptr) shutdown(proto_descriptor(pair->client_cs), SHUT_RDWR);
    pair->join();
    return e;
  }

  // edited replicated while the target (a simple store) forgets every
  // period-th blocklet it said it held: it asks for resends, the sender
  // opens the stored list again each time, and the copy reads back.
  void replicate_forgetting(const std::vector<uint8_t> &edited, uint32_t period, uint8_t version2) {
    std::vector<uint8_t> tag = put(edited), copy;
    vd_store_forget_after_presence(period);
    const int64_t resends = bp_statistics_get(target.statistics, BP_STAT_REPLICATION_RESENDS);
    error_stack_t *e = replicate(tag, &copy, nullptr, &kCounted, version2);
    vd_store_forget_after_presence(0);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    EXPECT_GT(bp_statistics_get(target.statistics, BP_STAT_REPLICATION_RESENDS), resends);
    EXPECT_EQ(copy, tag);
    EXPECT_TRUE(target.read(copy) == edited);
    EXPECT_EQ(g_reads.byte_reads, 0);
    EXPECT_GT(g_reads.opens, 1);
  }

  // Both sides' counters, to take a replication's changes from.
  struct counters_t {
    std::vector<int64_t> source, target;
  };
  counters_t counters() const {
    counters_t c{std::vector<int64_t>(BP_STAT_COUNT), std::vector<int64_t>(BP_STAT_COUNT)};
    for (uint32_t i = 0; i < BP_STAT_COUNT; i++) {
      c.source[i] = bp_statistics_get(source.statistics, i);
      c.target[i] = bp_statistics_get(target.statistics, i);
    }
    return c;
  }
  int64_t source_change(const counters_t &before, uint32_t stat) const {
    return bp_statistics_get(source.statistics, stat) - before.source[stat];
  }
  // Each row: a statistic and its change on the source and on the target.
  struct change_t {
    uint32_t stat;
    int64_t source, target;
  };
  void expect_changes(const counters_t &before, std::initializer_list<change_t> rows) const {
    for (const change_t &row : rows) {
      char name[BP_STATISTICS_NAME_SIZE];
      bp_statistics_name(row.stat, name);
      SCOPED_TRACE(name);
      EXPECT_EQ(source_change(before, row.stat), row.source);
      EXPECT_EQ(bp_statistics_get(target.statistics, row.stat) - before.target[row.stat], row.target);
    }
  }

  bp_scratch_dir dir;
  Store source, target;
  std::unique_ptr<ProtoPair> pair{new ProtoPair()};
};

// Sizes around nothing, one blocklet and several rounds' menus: the copy
// reads back byte for byte (under the same tag), and the stored BLOB was
// read blocklet by blocklet, never as bytes to cut again; also with version
// 2 records (each blocklet's record rides with its data). A target whose
// blocklets are cut otherwise gets the bytes cut by its settings.
TEST_P(Replicate, CopyReadsBackByteIdentical) {
  struct Road {
    const char *name;
    int64_t mean;  // the target's, 0: the source's
    uint8_t version2;
  };
  for (const Road road : {Road{"same cuts", 0, 0}, Road{"version 2", 0, 1}, Road{"other cuts", 8192, 0}}) {
    SCOPED_TRACE(road.name);
    if (road.mean != 0) {
      target.close();
      target.make(GetParam(), dir.file("other"), road.mean);
    }
    for (size_t size : {size_t{0}, size_t{1}, size_t{70001}, size_t{(2u << 20) + 7}}) {
      SCOPED_TRACE(size);
      // The road, not the sizes again.
      if ((road.mean != 0 || road.version2 != 0) && size != 70001) continue;
      std::vector<uint8_t> data = random_bytes(size, static_cast<uint32_t>(size + 1 + road.version2));
      std::vector<uint8_t> tag = put(data), copy;
      error_stack_t *e = replicate(tag, &copy, nullptr, &kCounted, road.version2);
      ASSERT_EQ(e, nullptr) << proto_messages(e);
      // Other cuts give another hash of hashes (BLOBTag 1).
      if (road.mean == 0) {
        EXPECT_EQ(copy, tag);
      }
      EXPECT_TRUE(target.read(copy) == data);
      if (size == 0) continue;
      if (road.mean == 0) {
        EXPECT_EQ(g_reads.byte_reads, 0);
        EXPECT_GT(g_reads.blocklet_reads, size > (1u << 20) ? 10 : 0);  // the buffer holds a few
      } else {
        EXPECT_GT(g_reads.byte_reads, 0);
        EXPECT_EQ(g_reads.blocklet_reads, 0);
      }
    }
  }
}

// The second time the BLOB goes by tag; a similar BLOB (a tenth changed)
// sends little beyond that tenth; both copies read back.
TEST_P(Replicate, SimilarBlobSendsLittle) {
  std::vector<uint8_t> data = random_bytes(2 << 20, 9);
  std::vector<uint8_t> tag = put(data), copy;
  uint64_t first = 0, again = 0, similar = 0;
  ASSERT_EQ(replicate(tag, &copy, &first), nullptr);
  EXPECT_GE(first, data.size());
  ASSERT_EQ(replicate(tag, &copy, &again), nullptr);
  EXPECT_LT(again, 4096u);
  std::vector<uint8_t> edited = data;
  for (size_t i = 0; i < data.size() / 10; i++) edited[data.size() / 3 + i] ^= 0x5A;
  std::vector<uint8_t> tag2 = put(edited), copy2;
  error_stack_t *e = replicate(tag2, &copy2, &similar);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  uint64_t max = bp_settings_get(bp_handle_get_settings(target.handle), BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  printf("%s: a tenth of %zu bytes changed, %llu sent\n", GetParam().name, data.size(),
         static_cast<unsigned long long>(similar));
  EXPECT_LE(similar, data.size() / 10 + 2 * max + data.size() / 50);
  EXPECT_TRUE(target.read(copy2) == edited);
  EXPECT_TRUE(target.read(copy) == data);
}

// The replication counters of both Vuridodids against what crossed, for a
// new BLOB, a similar one and a repeat that goes by tag: the source counts
// every stored blocklet it offered, those the target held, those it sent
// with data and their bytes (no more than went on the wire), and the bytes
// the BLOB stands for; the target counts the same from its side. Rows are
// (statistic, source's change, target's change).
TEST_P(Replicate, CountersOnBothSidesAgreeWithWhatCrossed) {
  std::vector<uint8_t> data = random_bytes(2 << 20, 17);
  const std::vector<uint8_t> fresh = put(data);
  for (size_t i = 0; i < data.size() / 10; i++) data[data.size() / 3 + i] ^= 0x5A;
  const std::vector<uint8_t> similar = put(data);
  for (const char *step : {"new", "similar", "by tag"}) {
    SCOPED_TRACE(step);
    const std::vector<uint8_t> &tag = std::string(step) == "new" ? fresh : similar;
    const counters_t before = counters();
    std::vector<uint8_t> copy;
    uint64_t wire = 0;
    ASSERT_EQ(replicate(tag, &copy, &wire), nullptr);
    auto mine = [&](uint32_t stat) { return source_change(before, stat); };
    const bool by_tag = std::string(step) == "by tag";
    const int64_t n = by_tag ? 0 : static_cast<int64_t>(source.blocklets(tag));
    const int64_t held = mine(BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT);
    const int64_t sent = mine(BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT);
    const int64_t bytes = mine(BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE);
    const int64_t whole = by_tag ? 0 : static_cast<int64_t>(data.size());
    if (std::string(step) == "new") {
      EXPECT_EQ(held, 0);
      EXPECT_EQ(bytes, whole);
    } else if (std::string(step) == "similar") {
      EXPECT_GT(held, n / 2);
      EXPECT_LT(bytes, whole / 5);
    }
    EXPECT_EQ(held + sent, n);
    EXPECT_LE(static_cast<uint64_t>(bytes), wire);
    expect_changes(before, {{BP_STAT_SOURCE_REPLICATE_COUNT, 1, 0},
                            {BP_STAT_TARGET_REPLICATE_COUNT, 0, 1},
                            {BP_STAT_REPLICATE_BLOCKLETS_SENT, n, 0},
                            {BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, whole, 0},
                            {BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, 0, n},
                            {BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, 0, held},
                            {BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 0, sent},
                            {BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, 0, bytes},
                            {BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, 0, whole},
                            {BP_STAT_REPLICATION_RESENDS, 0, 0}});
  }
}

// Words of a small vocabulary: text every codec shrinks, with no blocklet
// twice.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char *const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ",
                                       "hotel ", "india ", "juliet ", "kilo ", "lima ", "mike ", "november ",
                                       "oscar ", "papa ", "quebec ", "romeo ", "sierra ", "tango ", "uniform\n"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const char *w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(n);
  return out;
}

// A stored BLOB's blocklets read with the store's codec kept: for each, its
// flags and the bytes the store holds for it.
struct stored_block_t {
  uint32_t flags;
  std::vector<uint8_t> bytes;
  bool operator==(const stored_block_t &o) const { return flags == o.flags && bytes == o.bytes; }
};
std::vector<stored_block_t> stored_blocks(Store &store, const std::vector<uint8_t> &tag) {
  const bp_stored_blob_ops_t &ops = bp_handle_stored_blob_ops;
  const int64_t codec = bp_settings_get(bp_handle_get_settings(store.handle), BP_SETTING_COMPRESSION_FUNCTION);
  const uint64_t keep = codec > 0 ? ~(uint64_t{1} << (codec - 1)) : ~uint64_t{0};
  void *blob = nullptr;
  uint64_t count = 0, length = 0;
  std::vector<stored_block_t> out;
  error_stack_t *e = ops.blocklets_open(store.session, nullptr, tag.data(), store.width(), keep, &blob, &count, &length);
  EXPECT_EQ(e, nullptr) << seam_text(e);
  if (e != nullptr) return out;
  std::vector<bp_parsed_blocklet_t> records(count);
  uint64_t listed = 0;
  e = count > 0 ? ops.blocklets_list(blob, count, records.data(), &listed) : nullptr;
  EXPECT_EQ(e, nullptr) << seam_text(e);
  std::vector<uint64_t> numbers(count);
  uint64_t room = 0;
  for (uint64_t i = 0; i < count; i++) {
    numbers[i] = i;
    room += records[i].length;
  }
  std::vector<uint8_t> buffer(room + 1);
  void *job = nullptr;
  uint64_t read = 0;
  if (e == nullptr && count > 0) e = ops.blocklets_start(blob, numbers.data(), records.data(), count, buffer.data(),
                                                       buffer.size(), &job);
  error_stack_t *w = job != nullptr ? ops.blocklets_wait(blob, job, &read) : nullptr;
  EXPECT_EQ(e, nullptr) << seam_text(e);
  EXPECT_EQ(w, nullptr) << seam_text(w);
  if (e == nullptr && w == nullptr) {
    for (const bp_parsed_blocklet_t &r : records) {
      const uint64_t n = (r.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? r.compressed_length : r.length;
      out.push_back({r.flags, std::vector<uint8_t>(r.data, r.data + n)});
    }
  }
  es_free(e);
  es_free(w);
  ops.blocklets_close(blob);
  return out;
}

// Version 2 records between stores of one codec: a blocklet the source
// holds compressed crosses as its stored block, not decoded and coded
// again. The data bytes both sides count are the stored blocks' (and the
// BLOB's bytes counted are those too), the link carries little beyond
// them, the target holds the very blocks the source holds, and the copy
// reads back byte-identical. The engine keeps text in well under half its
// size; the simple store keeps it plain, so its blocks cross plain.
TEST_P(Replicate, CompressedBlockletsCrossAsStored) {
  const std::vector<uint8_t> data = text_bytes((1u << 20) + 3, 31);
  const std::vector<uint8_t> tag = put(data);
  const std::vector<stored_block_t> source_blocks = stored_blocks(source, tag);
  ASSERT_EQ(source_blocks.size(), source.blocklets(tag));
  int64_t stored = 0, compressed = 0;
  for (const stored_block_t &b : source_blocks) {
    stored += static_cast<int64_t>(b.bytes.size());
    compressed += (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  }
  if (simple()) {
    EXPECT_EQ(stored, static_cast<int64_t>(data.size()));
  } else {
    EXPECT_EQ(compressed, static_cast<int64_t>(source_blocks.size()));
    EXPECT_LT(stored, static_cast<int64_t>(data.size() / 2));
  }
  const counters_t before = counters();
  std::vector<uint8_t> copy;
  uint64_t wire = 0;
  error_stack_t *e = replicate(tag, &copy, &wire, &kCounted, 1);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(copy, tag);
  EXPECT_TRUE(target.read(copy) == data);
  EXPECT_TRUE(stored_blocks(target, copy) == source_blocks);
  // Per blocklet a menu record and a data record with its number; the
  // rest is words and the tag.
  const uint64_t hash = bp_settings_get_hash_width(bp_handle_get_settings(target.handle));
  const uint64_t n = source_blocks.size();
  printf("%s: %zu bytes stored in %lld, %llu on the link\n", GetParam().name, data.size(),
         static_cast<long long>(stored), static_cast<unsigned long long>(wire));
  EXPECT_GE(wire, static_cast<uint64_t>(stored));
  EXPECT_LE(wire, static_cast<uint64_t>(stored) + n * (2 * (hash + 18) + 8) + 16384);
  const int64_t count = static_cast<int64_t>(n);
  expect_changes(before, {{BP_STAT_SOURCE_REPLICATE_COUNT, 1, 0},
                          {BP_STAT_TARGET_REPLICATE_COUNT, 0, 1},
                          {BP_STAT_REPLICATE_BLOCKLETS_SENT, count, 0},
                          {BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, 0, 0},
                          {BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, count, 0},
                          {BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, stored, 0},
                          {BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, stored, 0},
                          {BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, 0, count},
                          {BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, 0, 0},
                          {BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 0, count},
                          {BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, 0, stored},
                          {BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, 0, stored},
                          {BP_STAT_REPLICATION_RESENDS, 0, 0}});
}

// Blocklets the target forgets between its presence answer and the store
// by hash make it ask for resends: the sender opens the stored BLOB again,
// goes back to the resend point, and the copy still reads back.
TEST_P(Replicate, ResendsGoBackInTheStoredList) {
  if (!simple()) GTEST_SKIP() << "forgetting blocklets is a switch of the simple store";
  std::vector<uint8_t> data = random_bytes(3 << 20, 13);
  std::vector<uint8_t> tag = put(data), copy;
  ASSERT_EQ(replicate(tag, &copy), nullptr);
  for (uint32_t period : {3u, 1u, 50u}) {
    SCOPED_TRACE(period);
    std::vector<uint8_t> edited = data;
    for (size_t i = 0; i < 4096; i++) edited[(period * 65536) % (data.size() - 4096) + i] ^= 0x33;
    replicate_forgetting(edited, period, 0);
  }
}

// An engine source, whose blocklets cross compressed, to a simple store
// that forgets blocklets between its presence answer and the store by
// hash: the target counts the bytes of a blocklet that crossed by its
// stored block's length, so the resend point's byte count lies below the
// plain bytes before it, and the rounds still go on from there; the copy
// reads back.
class ReplicateToForgetful : public Replicate {
 protected:
  void SetUp() override {
    source.make(GetParam(), dir.file("source"), 0, true);
    target.make(seam_backend_named("simple"), dir.file("target"));
  }
};

TEST_P(ReplicateToForgetful, ResendsAfterCompressedBlockletsGoOn) {
  std::vector<uint8_t> data = text_bytes(3 << 20, 41);
  std::vector<uint8_t> tag = put(data), copy;
  uint64_t wire = 0;
  ASSERT_EQ(replicate(tag, &copy, &wire, &kCounted, 1), nullptr);
  EXPECT_LT(wire, data.size() / 2);
  // The first blocklet changes, so it crosses with data before the
  // target first forgets.
  for (uint32_t period : {3u, 1u, 50u}) {
    SCOPED_TRACE(period);
    std::vector<uint8_t> edited = data;
    for (size_t i = 0; i < 4096; i++) edited[i] = static_cast<uint8_t>('a' + (i * period) % 26);
    replicate_forgetting(edited, period, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EngineSource, ReplicateToForgetful, ::testing::Values(seam_backend_named("engine")),
                         seam_backend_name);

// A tag the source does not hold fails with error 5 before any transfer.
TEST_P(Replicate, UnknownTagFails) {
  std::vector<uint8_t> tag(source.width(), 0xAB), copy;
  uint64_t sent = 0;
  error_stack_t *e = replicate(tag, &copy, &sent);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_BLOB_NOT_FOUND);
  es_free(e);
}

// A store table that misbehaves on its first read, on either road: the
// byte read fails, ends early or claims more than was asked; the blocklet
// read fails to start, fails its wait, or reads fewer than asked.
int g_fault = 0;
int g_faulted = 0;
error_stack_t *faulty_read(void *stream, log_t *log, void *buffer, uint64_t n, uint64_t *count) {
  error_stack_t *e = bp_handle_stored_blob_ops.read(stream, log, buffer, n, count);
  if (e != nullptr || ++g_faulted != 1) return e;
  if (g_fault == 1) return es_new(ES_CODE_FILE_IO, "Disk went away.");
  if (g_fault == 2) *count = *count / 2;
  if (g_fault == 3) *count = n + 1;
  return nullptr;
}
error_stack_t *faulty_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records, uint64_t n,
                            uint8_t *buffer, uint64_t size, void **job) {
  if (g_fault == 1 && ++g_faulted == 1) return es_new(ES_CODE_FILE_IO, "Disk went away.");
  return bp_handle_stored_blob_ops.blocklets_start(blob, numbers, records, n, buffer, size, job);
}
error_stack_t *faulty_wait(void *blob, void *job, uint64_t *count) {
  error_stack_t *e = bp_handle_stored_blob_ops.blocklets_wait(blob, job, count);
  if (e != nullptr || g_fault == 1 || ++g_faulted != 1) return e;
  if (g_fault == 2) return es_new(ES_CODE_FILE_IO, "Disk went away.");
  if (g_fault == 3) *count = *count - 1;
  return nullptr;
}

// Each fault fails the replication and the target keeps nothing; the
// same BLOB then replicates whole.
TEST_P(Replicate, AFaultyStoreReadSendsNothingWhole) {
  bp_stored_blob_ops_t ops = bp_handle_stored_blob_ops;
  ops.read = faulty_read;
  ops.blocklets_start = faulty_start;
  ops.blocklets_wait = faulty_wait;
  std::vector<uint8_t> data = random_bytes((1u << 20) + 5, 21);
  for (int64_t mean : {0, 8192}) {
    SCOPED_TRACE(mean == 0 ? "blocklet reads" : "byte reads");
    if (mean != 0) {
      target.close();
      target.make(GetParam(), dir.file("other"), mean);
    }
    std::vector<uint8_t> tag = put(data), copy;
    for (int fault : {1, 2, 3}) {
      SCOPED_TRACE(fault);
      g_fault = fault;
      g_faulted = 0;
      error_stack_t *e = replicate(tag, &copy, nullptr, &ops);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(g_faulted > 0, true);
      es_free(e);
      bool found = true;
      bp_test_read_blob(target.session, tag, &found);
      EXPECT_FALSE(found);
    }
    g_fault = 0;
    ASSERT_EQ(replicate(tag, &copy), nullptr);
    EXPECT_TRUE(target.read(copy) == data);
  }
}

// A possibly corrupt BLOB still goes (the target may hold what is lost
// here), and the log says so; when its data then reads corrupt, the
// failure is code 6, or 17 with its reason when the store's trouble is
// passing (worth trying again).
TEST_P(Replicate, ACorruptSourceBlobGoesAndPassingTroubleSaysSo) {
  const bp_stored_blob_ops_t ops = marked_stored_blob_ops();
  for (const stored_blob_mark_case_t &c : kStoredBlobMarkCases) {
    SCOPED_TRACE(c.name);
    // A BLOB of its own: the target holds none of it.
    const std::vector<uint8_t> data = random_bytes(300000, static_cast<uint32_t>(23 + c.code));
    const std::vector<uint8_t> tag = put(data);
    std::vector<char> hex(2 * tag.size() + 1);
    bp_hex_encode(tag.data(), tag.size(), hex.data());
    g_marks = {1, c.transient, c.corrupt_read};
    bp_captured_log log;
    std::vector<uint8_t> copy;
    error_stack_t *e = replicate(tag, &copy, nullptr, &ops, 0, log.log());
    g_marks = {};
    EXPECT_TRUE(log.has(std::string("Source BLOB ") + hex.data() + " is corrupt, attempting to replicate anyway."))
        << log.text();
    const std::string passing = std::string("Transient Vuridodid issues prevented replicating BLOB ") + hex.data() + ".";
    if (c.code == 0) {
      ASSERT_EQ(e, nullptr) << proto_messages(e);
      EXPECT_TRUE(target.read(copy) == data);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), c.code) << proto_messages(e);
    EXPECT_EQ(proto_messages(e).find(passing) != std::string::npos, c.transient) << proto_messages(e);
    es_free(e);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Replicate, ::testing::ValuesIn(seam_backends()), seam_backend_name);

// The replicate request's channels as a peer sends them: each bound is
// exact, one byte over refuses the request, and a port of any other
// length than 4 is no port.
TEST(ReplicateOrder, ChannelsWithinTheirBounds) {
  struct Case {
    uint32_t channel;
    size_t length;
    bool ok;
  };
  const Case cases[] = {{1, 256, true}, {1, 257, false}, {3, 256, true},  {3, 257, false}, {5, 256, true},
                        {6, 257, false}, {7, 15, true},  {7, 16, false},  {8, 255, true},  {9, 256, false},
                        {4, 3, true},    {4, 5, true},   {2, 100000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channel) + " " + std::to_string(c.length));
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    bp_replicate_order_t order;
    error_stack_t *e = nullptr;
    pair.serve([&](transact_t *tr) {
      tr_receive_until_eot(tr);
      e = bp_trans_replicate_take_order(tr, &order);
      tr_send_eot(tr);
      tr_end(tr);
      return 0;
    });
    std::string bytes(c.length, 'x');
    proto_catch([&] {
      if (c.channel != 4) tr_write_bytes_eoc(pair.client, 4, "\0\0\x04\x26", 4);
      tr_write_bytes_eoc(pair.client, c.channel, bytes.data(), bytes.size());
      tr_send_eot(pair.client);
      tr_receive_until_eot(pair.client);
      tr_end(pair.client);
      return 0;
    });
    pair.join();
    EXPECT_EQ(e == nullptr, c.ok) << proto_messages(e);
    if (e == nullptr) {
      EXPECT_EQ(order.has_port, c.channel != 4);
      if (c.channel == 5) {
        EXPECT_EQ(order.credential[0], bytes);
      }
    } else {
      EXPECT_EQ(es_get_code(e), ES_CODE_VD_NETWORK);
      EXPECT_EQ(std::string(es_text(e, 1)).find("xxxx"), std::string::npos);
    }
    es_free(e);
  }
}

// Who may replicate where, before anything connects out.
TEST(ReplicateOrder, AuthoriseRefusals) {
  bp_vserver_t open, closed;
  open.id = "open";
  open.replicate = true;
  open.replication_peers = {"target.example:1062", "10.0.0.9:2000"};
  closed.id = "closed";
  closed.replication_peers = open.replication_peers;
  struct Case {
    const bp_vserver_t *vserver;
    bool authenticated;
    const char *address;
    uint32_t port;
    const char *refusal;  // null: allowed
  };
  const Case cases[] = {
      {&open, true, "target.example", 1062, nullptr},
      {&open, true, "TARGET.example", 1062, nullptr},
      {&open, true, "10.0.0.9", 2000, nullptr},
      {&open, false, "target.example", 1062, "authenticated session"},
      {nullptr, true, "target.example", 1062, "authenticated session"},
      {&closed, true, "target.example", 1062, "does not allow replication"},
      {&open, true, "target.example", 1063, "is not a peer"},
      {&open, true, "10.0.0.9", 1062, "is not a peer"},
      {&open, true, "", 1062, "is not a peer"},
      {&open, true, "target.example:1062", 0, "is not a peer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    error_stack_t *e = bp_trans_replicate_authorise(c.vserver, c.authenticated, c.address, c.port);
    if (c.refusal == nullptr) {
      EXPECT_EQ(e, nullptr) << proto_messages(e);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_NOT_SUPPORTED);
      EXPECT_NE(proto_messages(e).find(c.refusal), std::string::npos) << proto_messages(e);
    }
    es_free(e);
  }
}

}  // namespace

namespace {

// The sameness checks over a real connection: from the source (its local
// end named as the target) and from the target (its remote end named as
// the source), as a table each.
TEST(ReplicateSameness, TargetAndSourceChecks) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  bp_scratch_dir dir;
  ASSERT_EQ(system(("mkdir -p " + dir.file("one") + " " + dir.file("two")).c_str()), 0);
  bp_config_t *config = bp_config_create();
  bp_vserver_t *source = bp_config_add_vserver(config, "source");
  source->root_dir = dir.file("one");
  bp_config_add_vserver(config, "alias")->root_dir = dir.file("one") + "/.";
  bp_config_add_vserver(config, "other")->root_dir = dir.file("two");
  const std::string host = pair.host();
  const uint32_t local = cs_local_port(pair.server_cs), remote = cs_remote_port(pair.server_cs);
  struct Case {
    const char *vserver;
    uint32_t port;
    int code;  // 0: allowed
  };
  const Case targets[] = {
      {"alias", local, ES_CODE_NOT_SUPPORTED},    // the same directory by another path
      {"source", local, ES_CODE_NOT_SUPPORTED},
      {"other", local, 0},
      {"missing", local, ES_CODE_VD_NET_ARGUMENT},
      {"source", local + 1, 0},                   // another server on this host
  };
  for (const Case &c : targets) {
    SCOPED_TRACE(std::string(c.vserver) + ":" + std::to_string(c.port));
    error_stack_t *e = bp_trans_replicate_check_target(pair.server, source, config, c.vserver, host.c_str(), c.port);
    EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), c.code) << proto_messages(e);
    if (c.code == ES_CODE_NOT_SUPPORTED) {
      EXPECT_NE(proto_messages(e).find("same vuridodid"), std::string::npos);
    }
    es_free(e);
  }
  // The client's end as the target's connection sees it.
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(getpeername(proto_descriptor(pair.server_cs), reinterpret_cast<sockaddr *>(&peer), &size), 0);
  char from[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
  const Case sources[] = {
      {"source", remote, ES_CODE_NOT_SUPPORTED},
      {"other", remote, 0},
      {"source", remote + 1, 0},
  };
  for (const Case &c : sources) {
    SCOPED_TRACE(std::string(c.vserver) + ":" + std::to_string(c.port));
    error_stack_t *e = bp_trans_replicate_check_source(pair.server, c.vserver, "source", from, c.port);
    EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), c.code) << proto_messages(e);
    es_free(e);
  }
  bp_config_destroy(config);
}

// A replicate request whose target is the asking connection's own end,
// into the source's own virtual server, is refused before anything
// connects out; the same end into another virtual server passes on (to
// the want of an open Vuridodid here).
TEST(ReplicateSameness, ARequestNamingItsOwnEndIsRefused) {
  for (const char *target_vserver : {"source", "other"}) {
    SCOPED_TRACE(target_vserver);
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(getpeername(proto_descriptor(pair.server_cs), reinterpret_cast<sockaddr *>(&peer), &size), 0);
    char from[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    const std::string host = from;
    const uint32_t remote = cs_remote_port(pair.server_cs);
    bp_config_t *config = bp_config_create();
    bp_vserver_t *source = bp_config_add_vserver(config, "source");
    source->replicate = true;
    source->replication_peers = {host + ":" + std::to_string(remote)};
    int result = -1;
    pair.serve([&](transact_t *tr) {
      result = bp_handle_replicate_run(tr, nullptr, nullptr, source, config, true);
      return 0;
    });
    error_stack_t *e = nullptr;
    const uint8_t port[4] = {static_cast<uint8_t>(remote >> 24), static_cast<uint8_t>(remote >> 16),
                             static_cast<uint8_t>(remote >> 8), static_cast<uint8_t>(remote)};
    proto_catch([&] {
      tr_write_bytes_eoc(pair.client, 1, "0123456789abcdef", 16);
      tr_write_str_eoc(pair.client, 2, target_vserver);
      tr_write_str_eoc(pair.client, 3, host.c_str());
      tr_write_bytes_eoc(pair.client, 4, port, 4);
      tr_send_eot(pair.client);
      tr_receive_until_eot(pair.client);
      e = bp_trans_read_error_stack(pair.client, 0, 1);
      tr_end(pair.client);
      return 0;
    });
    pair.join();
    EXPECT_EQ(result, 0);
    ASSERT_NE(e, nullptr);
    const bool own = std::string(target_vserver) == "source";
    EXPECT_EQ(proto_messages(e).find("must not be identical") != std::string::npos, own) << proto_messages(e);
    if (own) {
      EXPECT_EQ(es_get_code(e), ES_CODE_NOT_SUPPORTED);
    }
    es_free(e);
    bp_config_destroy(config);
  }
}

}  // namespace
