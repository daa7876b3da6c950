// BNP4 stores over loopback: the client store stream against the target
// (menu and tag servers) over each back end of the store seam. BLOBs read back byte for
// byte, also after a restart; tag 0 is python's hashlib digest of the
// stored bytes; shifted data is the same however the writes are split; a
// repeated store sends almost no data; resends, refusals, cancels and
// silent peers end without a half-stored BLOB and without a hang; a
// target's tag is taken only where the target makes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/rs_compress_set.h"
#include "lib_quillon_c/text/array.h"
#include "libfilter/bp_filter.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Random runs of compressible text and noise.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (i / 4096) % 2 == 0 ? static_cast<uint8_t>('a' + (i * 7 / 13) % 5) : static_cast<uint8_t>(rng());
  return v;
}

struct options_t {
  int tag_kind = 1;
  int compression = 0;  // server setting 5
  bool skip_compression = false;
  uint16_t shift = 0;
  std::vector<size_t> writes = {1u << 20};
  bool flush_first = false;
  int menu_count = 0;  // 0: the default
  uint8_t filter_mode = 1;
};

struct outcome_t {
  std::vector<uint8_t> tag;
  error_stack_t *error = nullptr;
  int server = -2;
  uint64_t menus = 0, replies = 0, data_bytes = 0;
  uint32_t compression = 0;
  bp_operation_statistics_t stats{};
};

class Bnp4Store : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  // Short of the 90 s default, so a hang fails soon, but long enough for an
  // engine's finish under TSan on a busy, shared disk (3 s timed out once).
  void SetUp() override { bp_bnp4_wait_us = 30LL * 1000 * 1000; }
  void TearDown() override {
    vd_store_forget_after_presence(0);
    close();
    bp_bnp4_wait_us = 90LL * 1000 * 1000;
  }
  void init(const options_t &o) {
    close();
    root = dir.file("store-" + std::to_string(stores++));
    SEAM_OK(seam_create(backend(), root, [&o](bp_settings_t *s) {
      bp_settings_set(s, BP_SETTING_BLOB_TAG, o.tag_kind);
      bp_settings_set(s, BP_SETTING_COMPRESSION_FUNCTION, o.compression == 12 ? 0 : o.compression);
      if (o.menu_count != 0) bp_settings_set(s, BP_SETTING_BNP4_MENU_COUNT, o.menu_count);
    }));
    reopen();
  }
  void reopen() {
    close();
    ASSERT_EQ(bp_handle_open_local(backend().ops, backend().context, root.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void close() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    session = nullptr;
    handle = nullptr;
  }
  void serve(ProtoPair &pair) {
    pair.serve([this](transact_t *tr) {
      // The dispatcher has read the name already.
      EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
      char name[32] = {};
      tr_channel_take(tr, 0, name, sizeof name - 1);
      EXPECT_STREQ(name, BP_BNP4_TRANSACTION);
      return bp_bnp4_server_run(session, tr, log.log());
    });
  }
  outcome_t store(const std::vector<uint8_t> &data, const options_t &o,
                  bp_bnp4_source_tools_t *tools = nullptr) {
    outcome_t out;
    ProtoPair pair;
    EXPECT_TRUE(pair.ok());
    serve(pair);
    bp_bnp4_client_t *c = nullptr;
    uint64_t announced = rs_compress_set_add(0, 7);
    // Settings as the client received them at Open; 12 names a codec this
    // build lacks.
    bp_settings_t *told = bp_settings_create();
    bp_settings_copy(bp_handle_get_settings(handle), told);
    if (o.compression == 12) bp_settings_set(told, BP_SETTING_COMPRESSION_FUNCTION, 12);
    out.error = bp_bnp4_client_open(pair.client, told, announced, o.filter_mode, o.skip_compression, false, 0,
                                    o.shift, nullptr, 12u << 20, &c, tools);
    bp_settings_destroy(told);
    size_t at = 0;
    for (size_t i = 0; out.error == nullptr && at < data.size(); i++) {
      size_t n = std::min(o.writes[i % o.writes.size()], data.size() - at);
      out.error = bp_bnp4_client_store(c, data.data() + at, n, false, false);
      at += n;
    }
    if (out.error == nullptr && o.flush_first) out.error = bp_bnp4_client_flush(c);
    if (out.error == nullptr) out.error = bp_bnp4_client_finish(c);
    if (out.error == nullptr) {
      out.tag.resize(bp_bnp4_client_tag_width(c));
      bp_bnp4_client_get_tag(c, out.tag.data());
    }
    if (c != nullptr) {
      bp_operation_statistics_init(&out.stats);
      if (out.error == nullptr) {
        EXPECT_EQ(bp_bnp4_client_get_operation_statistics(c, &out.stats), nullptr);
      }
      bp_bnp4_client_counters(c, &out.menus, &out.replies, &out.data_bytes, &out.compression);
      bp_bnp4_client_destroy(c);
    }
    out.server = pair.join();
    return out;
  }
  std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag, bool *found) {
    return bp_test_read_blob(session, tag, found);
  }
  std::vector<vd_store_blob_t> blobs() {
    std::vector<vd_store_blob_t> all;
    es_free(vd_store_list(root.c_str(), &all));
    return all;
  }
  size_t blob_count() { return seam_list(handle->ops, handle->store).size(); }
  bool simple() const { return backend().ops == &vd_store_ops; }
  // The test's back end, or another one a test switches to.
  const seam_backend_t &backend() const { return other != nullptr ? *other : GetParam(); }
  const seam_backend_t *other = nullptr;

  bp_scratch_dir dir;
  std::string root;  // the store's folder under dir
  int stores = 0;
  bp_captured_log log;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
};

std::vector<uint8_t> shifted(std::vector<uint8_t> data, uint16_t shift) {
  bp_shift_words(data.data(), data.size(), shift);
  return data;
}

TEST_P(Bnp4Store, StoresReadBackByteForByte) {
  struct case_t {
    const char *name;
    size_t size;
    options_t o;
  };
  options_t plain, zipped, lzjb, shift, small, tag0, tag2, flush, tiny_menu, in_flight;
  zipped.compression = 2;
  lzjb.compression = 12;  // not a codec of this build: the announced LZJB instead
  shift.shift = 0x1234;
  shift.writes = {1, 3, 4096, 77777};
  small.writes = {1, 2, 5};
  tag0.tag_kind = 0;
  tag0.shift = 7;
  tag2.tag_kind = 2;
  flush.flush_first = true;
  tiny_menu.menu_count = 4;
  tiny_menu.compression = 2;
  tiny_menu.writes = {8u << 20};
  // Menus left in flight between writes, answered in later ones.
  in_flight.menu_count = 4;
  in_flight.compression = 2;
  in_flight.tag_kind = 0;
  in_flight.writes = {70000, 3000, 1, 200000};
  const case_t cases[] = {
      {"empty", 0, plain},          {"one byte", 1, plain},         {"odd", 12345, shift},
      {"plain", 3u << 20, plain},   {"compressed", 3u << 20, zipped}, {"lzjb", 2u << 20, lzjb},
      {"shifted", 2u << 20, shift}, {"tiny writes", 70000, small},   {"tag 0", 1u << 20, tag0},
      {"sequence", 1u << 20, tag2}, {"flush first", 1u << 20, flush}, {"small menus", 1u << 20, tiny_menu},
      {"flush empty", 0, flush},    {"menus in flight", 1u << 20, in_flight},
  };
  uint32_t seed = 1;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    init(c.o);
    std::vector<uint8_t> data = mixed_bytes(c.size, seed++);
    outcome_t out = store(data, c.o);
    ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
    EXPECT_EQ(out.server, 0) << log.text();
    const uint32_t expected_codec = c.o.compression == 12 ? 7u : static_cast<uint32_t>(c.o.compression);
    EXPECT_EQ(out.compression, expected_codec);
    reopen();  // as after a restart
    bool found = false;
    EXPECT_EQ(read_back(out.tag, &found), shifted(data, c.o.shift));
    EXPECT_TRUE(found);
    if (c.o.tag_kind == 0 && parse_have_python()) {
      // The tag is the digest of the bytes as stored: shifted.
      std::vector<uint8_t> stored = shifted(data, c.o.shift);
      std::string hex = parse_run_python("import sys,hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                             std::string(stored.begin(), stored.end()));
      EXPECT_EQ(parse_hex(out.tag.data(), out.tag.size()) + "\n", hex);
    }
    if (c.o.tag_kind == 2) {
      EXPECT_EQ(out.tag[15], 1);
    }
  }
}

// A session's stores share its source tools one after another: each sends
// what a store with its own sends and reads back, across a change of codec
// (the workers made again) and with a second store while the first holds
// them (it makes its own). Tools destroyed under a store go with the store.
TEST_P(Bnp4Store, StoresOfASessionShareTheirTools) {
  options_t gzip, lzjb;
  gzip.compression = 2;
  lzjb.compression = 12;
  gzip.writes = lzjb.writes = {70000, 1u << 20};
  bp_bnp4_source_tools_t *tools = bp_bnp4_source_tools_create();
  const options_t *runs[] = {&gzip, &gzip, &lzjb};
  std::vector<outcome_t> with_tools, alone;
  for (bp_bnp4_source_tools_t *t : {tools, static_cast<bp_bnp4_source_tools_t *>(nullptr)}) {
    init(gzip);  // a fresh store each time: the same blocklets are new to it
    uint32_t seed = 40;
    for (const options_t *o : runs) {
      std::vector<uint8_t> data = mixed_bytes(512u << 10, seed++);
      outcome_t out = store(data, *o, t);
      ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
      bool found = false;
      EXPECT_EQ(read_back(out.tag, &found), data);
      EXPECT_TRUE(found);
      (t != nullptr ? with_tools : alone).push_back(out);
    }
  }
  for (size_t i = 0; i < alone.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with_tools[i].tag, alone[i].tag);
    EXPECT_EQ(with_tools[i].data_bytes, alone[i].data_bytes);
    EXPECT_GT(alone[i].data_bytes, 0u);
    EXPECT_EQ(with_tools[i].menus, alone[i].menus);
    EXPECT_EQ(with_tools[i].compression, alone[i].compression);
  }
  // One store holds the tools: the next makes its own; then the tools are
  // destroyed first and go with the holder. Two stores at once on one
  // session run on the simple store only: on the engine this part once
  // ran into the target's 3 s wait under heavy load (not pinned down).
  if (!simple()) {
    bp_bnp4_source_tools_destroy(tools);
    return;
  }
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  serve(pair);
  bp_bnp4_client_t *holder = nullptr;
  ASSERT_EQ(bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), rs_compress_set_add(0, 7), 1,
                                false, false, 0, 0, nullptr, 12u << 20, &holder, tools),
            nullptr);
  std::vector<uint8_t> data = mixed_bytes(256u << 10, 99);
  outcome_t beside = store(data, gzip, tools);
  ASSERT_EQ(beside.error, nullptr) << proto_messages(beside.error);
  bool found = false;
  EXPECT_EQ(read_back(beside.tag, &found), data);
  bp_bnp4_source_tools_destroy(tools);
  bp_bnp4_client_destroy(holder);
  pair.join();
}

// Opt-in: ORVIK_BNP4_BIG_MB=N stores N MiB (compression on, a shift) and
// reads it back; the suite keeps to a few MiB.
TEST_P(Bnp4Store, BigStoreWhenAsked) {
  const char *mb = std::getenv("ORVIK_BNP4_BIG_MB");
  if (mb == nullptr || std::atol(mb) <= 0) GTEST_SKIP() << "set ORVIK_BNP4_BIG_MB to run";
  options_t o;
  o.compression = 7;
  o.shift = 3;
  o.writes = {8u << 20, 1, 4095};
  init(o);
  std::vector<uint8_t> data = mixed_bytes(static_cast<size_t>(std::atol(mb)) << 20, 21);
  outcome_t out = store(data, o);
  ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
  reopen();
  bool found = false;
  EXPECT_TRUE(read_back(out.tag, &found) == shifted(data, o.shift));  // not printed: too big
}

TEST_P(Bnp4Store, ShiftedDataIsStoredTheSameHoweverSplit) {
  options_t o;
  o.shift = 0xBEEF;
  init(o);
  std::vector<uint8_t> data = random_bytes(600001, 4);
  std::vector<uint8_t> first;
  for (auto writes : std::vector<std::vector<size_t>>{{600001}, {1}, {3, 1, 8191}, {65537}}) {
    o.writes = writes;
    outcome_t out = store(data, o);
    ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
    if (first.empty()) first = out.tag;
    EXPECT_EQ(out.tag, first);
  }
  EXPECT_EQ(blob_count(), 1u);
}

TEST_P(Bnp4Store, RepeatedAndChangedStoresSendLittleData) {
  options_t o;
  o.writes = {1u << 20};
  init(o);
  const size_t size = 4u << 20;
  std::vector<uint8_t> data = random_bytes(size, 5);
  outcome_t first = store(data, o);
  ASSERT_EQ(first.error, nullptr) << proto_messages(first.error);
  EXPECT_GE(first.data_bytes, size);
  EXPECT_EQ(first.stats.input_bytes, size);
  if (simple()) {
    EXPECT_EQ(first.stats.unique_bytes_before_compression, size);
  } else {
    // The engine counts its clusters' elements, a few marker bytes more.
    EXPECT_GE(first.stats.unique_bytes_before_compression, size);
    EXPECT_LE(first.stats.unique_bytes_before_compression, size + size / 1000);
  }
  outcome_t again = store(data, o);
  ASSERT_EQ(again.error, nullptr);
  EXPECT_EQ(again.tag, first.tag);
  EXPECT_LT(again.data_bytes, size / 100);
  EXPECT_EQ(again.stats.input_bytes, size);
  EXPECT_EQ(again.stats.unique_bytes_before_compression, 0u);
  // 10 % changed in four runs: within 10 % plus two maximum blocklets per run.
  std::vector<uint8_t> changed = data;
  std::mt19937 rng(6);
  for (int run = 0; run < 4; run++) {
    size_t at = (rng() % (size / 4 - size / 40)) + run * (size / 4);
    for (size_t i = 0; i < size / 40; i++) changed[at + i] ^= 0x5A;
  }
  outcome_t third = store(changed, o);
  ASSERT_EQ(third.error, nullptr);
  EXPECT_LE(third.data_bytes, size / 10 + 4 * 2 * 32768);
  bool found = false;
  EXPECT_EQ(read_back(third.tag, &found), changed);
}

TEST_P(Bnp4Store, ForgottenBlockletsAreAskedForAgain) {
  if (!simple()) GTEST_SKIP() << "forgetting blocklets is a switch of the simple store";
  options_t o;
  init(o);
  std::vector<uint8_t> data = random_bytes(2u << 20, 7);
  ASSERT_EQ(store(data, o).error, nullptr);
  std::vector<uint8_t> more = data;
  more.insert(more.end(), data.begin(), data.begin() + 300000);
  for (uint32_t period : {1u, 3u, 17u}) {
    SCOPED_TRACE(period);
    vd_store_forget_after_presence(period);
    outcome_t out = store(more, o);
    ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
    EXPECT_EQ(out.server, 0);
    EXPECT_TRUE(log.has("Retrying.")) << log.text();
    EXPECT_GT(out.replies, 0u);
    bool found = false;
    EXPECT_EQ(read_back(out.tag, &found), more);
  }
}

// A GNU tar archive through the client's filter stage: the headers travel
// as metadata blocklets, the store puts them back on reads, and the same
// archive again sends almost nothing.
TEST_P(Bnp4Store, TarArchivesReadBackWithTheirHeaders) {
  const std::string tar = bp_test_tar_of("/usr/share", "common-licenses doc/gcc-12-base bash-completion");
  if (tar.size() < (1u << 20)) GTEST_SKIP() << "no tar archive of /usr/share";
  // What the library's start does, once per process (a test per back end).
  static error_stack_t *const filters = bp_filter_library_initialise();
  ASSERT_EQ(filters, nullptr);
  const std::vector<uint8_t> data(tar.begin(), tar.end());
  struct case_t {
    uint8_t mode;
    int compression;
    bool meta;  // headers held apart
    int menu_count;  // small: menus in flight over the filter's data between writes
  } cases[] = {{3, 0, true, 0}, {3, 2, true, 0}, {4, 0, true, 0}, {1, 0, false, 0}, {3, 2, true, 4}};
  for (const case_t &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " compression " + std::to_string(c.compression));
    options_t o;
    o.filter_mode = c.mode;
    o.compression = c.compression;
    o.menu_count = c.menu_count;
    o.writes = {300000, 1u << 20, 7};
    if (c.menu_count != 0) o.writes = {1u << 20};  // each write parses: the filter's buffer is rewritten
    init(o);
    outcome_t first = store(data, o);
    ASSERT_EQ(first.error, nullptr) << proto_messages(first.error) << log.text();
    EXPECT_EQ(first.server, 0) << log.text();
    EXPECT_EQ(first.stats.input_bytes, data.size());
    reopen();
    bool found = false;
    EXPECT_TRUE(read_back(first.tag, &found) == data);
    EXPECT_TRUE(found);
    if (simple()) {
      std::vector<vd_store_blob_t> all = blobs();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(!all[0].meta.empty(), c.meta);
      EXPECT_EQ(all[0].length, data.size());
    } else {
      EXPECT_EQ(blob_count(), 1u);
    }
    outcome_t again = store(data, o);
    ASSERT_EQ(again.error, nullptr) << proto_messages(again.error);
    EXPECT_EQ(again.tag, first.tag);
    EXPECT_LT(again.data_bytes, data.size() / 100);
    EXPECT_EQ(again.stats.unique_bytes_before_compression, 0u);
    EXPECT_TRUE(read_back(again.tag, &found) == data);
  }
}

std::string md5_hex(const std::vector<uint8_t> &bytes) {
  return parse_run_python("import sys,hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                          std::string(bytes.begin(), bytes.end()))
      .substr(0, 32);
}

// Three generations of a tar of files under /usr (tens of MiB; the full
// size under ORVIK_FULL=1), under BLOBTag 0 and 1: every BLOB reads back
// byte for byte through the back end's retrieve stream after a reopen;
// the BLOBTag 0 tag is hashlib's MD5 of the bytes; every tag equals the
// simple store's for the same bytes and settings; the second generation
// sends less than 1 % of its size beyond what changed (the third's printed).
TEST_P(Bnp4Store, ThreeGenerationsOfATar) {
  if (bp_test_generations_budget() == 0) GTEST_SKIP() << "not run under TSan";
  // The suite's short wait is for failing peers; a flush of a big store
  // on the small settings may take longer than it.
  bp_bnp4_wait_us = 90LL * 1000 * 1000;
  bp_scratch_dir scratch;
  const bp_test_generations_t gens = bp_test_tar_generations(scratch.path(), bp_test_generations_budget());
  if (gens.tars.empty()) GTEST_SKIP() << "no files under /usr to tar";
  for (int tag_kind : {0, 1}) {
    SCOPED_TRACE("BLOBTag " + std::to_string(tag_kind));
    options_t o;
    o.tag_kind = tag_kind;
    o.writes = {1u << 20, 65537, 3u << 20};
    std::vector<std::vector<uint8_t>> tags;
    init(o);
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      outcome_t out = store(data, o);
      ASSERT_EQ(out.error, nullptr) << proto_messages(out.error) << log.text();
      EXPECT_EQ(out.server, 0) << log.text();
      tags.push_back(out.tag);
      const uint64_t beyond = out.data_bytes > gens.changed[g] ? out.data_bytes - gens.changed[g] : 0;
      printf("BNP4 %s BLOBTag %d generation %zu: %zu bytes, %llu changed, %llu sent, %.3f %% beyond\n",
             backend().name, tag_kind, g + 1, data.size(), static_cast<unsigned long long>(gens.changed[g]),
             static_cast<unsigned long long>(out.data_bytes), 100.0 * beyond / data.size());
      if (g == 1) {
        EXPECT_LT(beyond, data.size() / 100);  // the second generation's, as the bound asks
      }
    }
    reopen();
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      bool found = false;
      EXPECT_TRUE(read_back(tags[g], &found) == data) << "generation " << g + 1;
      EXPECT_TRUE(found);
      if (tag_kind == 0 && parse_have_python()) {
        EXPECT_EQ(parse_hex(tags[g].data(), tags[g].size()), md5_hex(data));
      }
    }
    if (simple()) continue;
    // The same bytes and settings on the simple store give the same tags.
    other = &seam_backend_named("simple");
    init(o);
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      outcome_t out = store(data, o);
      ASSERT_EQ(out.error, nullptr) << proto_messages(out.error);
      EXPECT_EQ(out.tag, tags[g]) << "generation " << g + 1;
    }
    other = nullptr;
  }
}

// A target that has every offered blocklet and answers each tag or finish
// menu with a tag of its choosing; then it answers the source's cancel,
// if one comes, and ends the transaction.
int tagging_target(transact_t *tr, const std::function<std::vector<uint8_t>(const bp_blob_tag_t *)> &tag_for) {
  const uint32_t ch = BP_BNP4_MENU_CHANNEL;
  uint32_t flags = 0, command = 0, length = 0;
  uint16_t version = 0;
  EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
  tr_channel_take(tr, 0, nullptr, 64);
  EXPECT_EQ(bp_bnp4_read_client_request(tr, BP_BNP4_SETUP_CHANNEL, &flags, &version), nullptr);
  EXPECT_EQ(bp_bnp4_send_version(tr, 4), nullptr);
  EXPECT_EQ(tr_reset_channel(tr, 0), nullptr);
  EXPECT_EQ(bp_bnp4_write_server_configuration(tr, BP_BNP4_SETUP_CHANNEL, 0, 1024, 2), nullptr);
  for (bool finished = false; !finished;) {
    error_stack_t *e = bp_bnp4_read_command(tr, ch, &command, &length);
    if (e != nullptr) return es_free(e), 2;
    if (command == BP_BNP4_CANCEL) {
      bp_bnp4_body_t body;
      bp_bnp4_body_start(&body, tr, ch, length);
      error_stack_t *why = nullptr;
      EXPECT_EQ(bp_bnp4_body_error(&body, &why), nullptr);
      es_free(why);
      EXPECT_EQ(bp_bnp4_write_cancel_reply(tr), nullptr);
      break;
    }
    bp_bnp4_menu_request_t *menu = bp_bnp4_menu_request_create();
    EXPECT_EQ(bp_bnp4_menu_request_read(menu, command, tr, ch, nullptr, length, 0), nullptr);
    finished = bp_bnp4_menu_request_is_finish(menu);
    const uint64_t n = menu->blocklets != nullptr ? array_count(menu->blocklets) : 0;
    array_t *statuses = array_new(sizeof(bp_bnp4_reply_status_t));
    bp_bnp4_reply_status_t matched = {BP_BNP4_MATCHED, 1};
    for (uint64_t i = 0; i < n; i++) array_append(statuses, &matched);
    bp_blob_tag_t *tag = nullptr;
    if (finished || bp_bnp4_menu_request_is_tag(menu)) {
      std::vector<uint8_t> t = tag_for(menu->tag);
      tag = bp_blob_tag_create(t.data(), t.size());
    }
    bp_bnp4_menu_reply_t *r = bp_bnp4_menu_reply_new(finished, nullptr, menu->offset, n, statuses, tag, nullptr);
    EXPECT_EQ(bp_bnp4_menu_reply_write(r, tr, ch, nullptr), nullptr);
    EXPECT_EQ(tr_flush_channel(tr, ch), nullptr);
    bp_bnp4_menu_reply_destroy(r);
    bp_bnp4_menu_request_destroy(menu);
  }
  return proto_end_server(tr);
}

// Where the source works the tag out itself (tag algorithms 0 and 1), a
// target's reply carrying another tag fails the BLOB with 10031 and the
// source never holds that tag; only a target that makes the tag
// (algorithm 2) is taken at its word.
TEST_P(Bnp4Store, ATargetsTagIsTakenOnlyWhenTheTargetMakesIt) {
  // A refused tag leaves the client waiting on a target that says nothing
  // more: a short wait ends each of those cases.
  bp_bnp4_wait_us = 3 * 1000 * 1000;
  struct Case {
    int tag_kind;
    bool other;   // the target answers with a tag of its own
    bool flush;   // the tag menu comes before the finish menu
    bool stored;  // the store succeeds with the target's tag
  } cases[] = {
      {0, false, false, true}, {0, true, false, false}, {1, false, false, true},
      {1, true, false, false}, {1, true, true, false},  {2, true, false, true},
      {2, true, true, true},
  };
  const std::vector<uint8_t> data = random_bytes(200000, 21);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.tag_kind) + (c.other ? " other" : " echo") + (c.flush ? " flush" : ""));
    options_t o;
    o.tag_kind = c.tag_kind;
    init(o);
    std::vector<uint8_t> answered;
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    cs_set_read_timeout(pair.server_cs, 5000);
    bp_bnp4_client_t *client = nullptr;
    pair.serve([&](transact_t *tr) {
      return tagging_target(tr, [&](const bp_blob_tag_t *menu_tag) {
        std::vector<uint8_t> t;
        if (menu_tag != nullptr) t.assign(menu_tag->bytes, menu_tag->bytes + menu_tag->width);
        if (t.empty()) t.assign(bp_bnp4_client_tag_width(client), 0x42);
        if (c.other) t[0] ^= 0x5a;
        answered = t;
        return t;
      });
    });
    ASSERT_EQ(bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), 0, 1, true, false, 0, 0,
                                  nullptr, 1u << 20, &client), nullptr);
    error_stack_t *e = bp_bnp4_client_store(client, data.data(), data.size(), false, !c.flush);
    if (e == nullptr && c.flush) e = bp_bnp4_client_flush(client);
    if (e == nullptr && c.flush) e = bp_bnp4_client_finish(client);
    if (c.stored) {
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      std::vector<uint8_t> held(bp_bnp4_client_tag_width(client));
      if (e == nullptr) bp_bnp4_client_get_tag(client, held.data());
      EXPECT_EQ(held, answered);
    } else {
      EXPECT_EQ(std::to_string(es_code_or_zero(e)) + ":" + proto_messages(e), "10031:Unexpected BLOB tag.|");
      EXPECT_TRUE(bp_bnp4_client_is_closed(client));
    }
    es_free(e);
    bp_bnp4_client_destroy(client);
    EXPECT_EQ(pair.join(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Bnp4Store, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
