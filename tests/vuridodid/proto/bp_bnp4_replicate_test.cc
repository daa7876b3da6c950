// Replication of a stored BLOB over BNP4 between two stores of one back end
// (each back end of the seam), over loopback: the source lists the BLOB's
// blocklets from its store and offers them in menus, its blocklet server
// reads what the target asks for; the target is the BNP4 server half.
// The copy reads back byte-identical, a held BLOB goes by tag, a similar
// BLOB sends little; the blocklet server's reading of hostile requests as
// a table; a link that breaks, or a side's process killed, mid-way leaves
// no copy and a retry succeeds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/text/array.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_server.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_replicate.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"
#include "vuridodid/lib/proto/bp_replicate_request.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/proto/stored_blob_marks.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

struct Side {
  std::string root;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  void open(const seam_backend_t &b) {
    ASSERT_EQ(bp_handle_open_local(b.ops, b.context, root.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void close() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    session = nullptr;
    handle = nullptr;
  }
  uint32_t width() const { return static_cast<uint32_t>(bp_session_handle_get_tag_width(session)); }
  std::vector<uint8_t> put(const std::string &data) {
    error_stack_t *e = nullptr;
    std::vector<uint8_t> tag = seam_put(handle->ops, session->session, width(), data.data(), data.size(), 1 << 20, 1, &e);
    EXPECT_EQ(e, nullptr) << seam_text(e);
    return tag;
  }
  bool exists(const std::vector<uint8_t> &tag) {
    bool found = false;
    uint64_t length = 0;
    SEAM_OK(bp_handle_query_blob_length(session, nullptr, tag.data(), width(), &found, &length));
    return found;
  }
};

struct outcome_t {
  uint32_t state = 0;
  error_stack_t *error = nullptr;
  std::vector<uint8_t> target_tag;
  bp_bnp4_replicate_counters_t counters{};
  uint64_t written = 0;  // bytes the source wrote on the link
};

// A stored-blob table that breaks the link (the client's or the server's
// end) as the n-th read of blocklets starts: a peer gone mid-way.
// With kill set, the process kill names gets SIGKILL instead (0: this one).
struct breaker_t {
  std::atomic<int> left{-1};
  int descriptor = -1;
  bool kill = false;
  pid_t victim = 0;
  void reset(int at, bool kill_instead, pid_t who) {
    left = at;
    kill = kill_instead;
    victim = who;
  }
};
breaker_t g_breaker;

error_stack_t *breaking_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records, uint64_t n,
                              uint8_t *buffer, uint64_t size, void **job) {
  if (g_breaker.left.fetch_sub(1) == 1) {
    if (!g_breaker.kill) shutdown(g_breaker.descriptor, SHUT_RDWR);
    else if (g_breaker.victim == 0) raise(SIGKILL);
    else kill(g_breaker.victim, SIGKILL);
  }
  return bp_handle_stored_blob_ops.blocklets_start(blob, numbers, records, n, buffer, size, job);
}

// This process's copy of a socket goes (the descriptor number stays taken),
// so that the peer process alone holds it.
void let_go(client_server_t *cs) {
  const int fd = proto_descriptor(cs);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, fd);
  close(null);
}

class Bnp4Replicate : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override {
    bp_bnp4_wait_us = 5 * 1000 * 1000;
    for (Side *s : {&source, &target}) {
      s->root = dir.file(s == &source ? "source" : "target");
      // Small menus: a BLOB of a few MiB takes many, several outstanding.
      SEAM_OK(seam_create(GetParam(), s->root, [](bp_settings_t *x) {
        bp_settings_set(x, BP_SETTING_BNP4_MENU_COUNT, 32);
      }));
      s->open(GetParam());
    }
  }
  void TearDown() override {
    source.close();
    target.close();
    bp_bnp4_wait_us = 90LL * 1000 * 1000;
  }

  outcome_t replicate(const std::vector<uint8_t> &tag, const bp_stored_blob_ops_t *ops = nullptr,
                      int break_at = -1, bool break_target = false, log_t *log = nullptr) {
    outcome_t out;
    ProtoPair pair;
    EXPECT_TRUE(pair.ok());
    bp_session_handle_t *ts = target.session;
    pair.serve([ts](transact_t *tr) {
      EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
      char name[32] = {};
      tr_channel_take(tr, 0, name, sizeof name - 1);
      return bp_bnp4_server_run(ts, tr, nullptr);
    });
    bp_stored_blob_source_t local = bp_handle_stored_blob_source(source.session);
    if (ops != nullptr) local.ops = ops;
    g_breaker.reset(break_at, false, 0);
    g_breaker.descriptor = proto_descriptor(break_target ? pair.server_cs : pair.client_cs);
    bp_replicate_request_t *request = bp_replicate_request_create(tag.data(), tag.size(), -1, 0, 1, 0);
    const uint64_t before = cs_bytes_written(pair.client_cs);
    bp_bnp4_client_replicate(pair.client, bp_handle_get_settings(target.handle), &local, request, 0, log,
                             &out.counters);
    out.written = cs_bytes_written(pair.client_cs) - before;
    out.state = request->state;
    out.error = bp_replicate_request_error(request);
    const bp_blob_tag_t *theirs = bp_replicate_request_target_tag(request);
    out.target_tag.assign(theirs->bytes, theirs->bytes + theirs->width);
    bp_replicate_request_destroy(request);
    if (out.error != nullptr) shutdown(proto_descriptor(pair.client_cs), SHUT_RDWR);
    pair.join();
    return out;
  }

  bp_scratch_dir dir;
  Side source, target;
};

// Sizes around nothing, one blocklet and many menus: the copy reads back
// byte for byte under the same tag; the second time it goes by tag alone.
TEST_P(Bnp4Replicate, CopyReadsBackAndARepeatGoesByTag) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{70001}, size_t{(3u << 20) + 7}}) {
    SCOPED_TRACE(size);
    const std::string data = seam_random(size, static_cast<uint32_t>(size + 3));
    const std::vector<uint8_t> tag = source.put(data);
    outcome_t first = replicate(tag);
    ASSERT_EQ(first.error, nullptr) << seam_text(first.error);
    // The empty BLOB may be held by any store already.
    if (size > 0) {
      EXPECT_EQ(first.state, BP_REPLICATE_DONE_BY_MENUS);
    }
    EXPECT_EQ(first.target_tag, tag);
    bool found = false;
    EXPECT_TRUE(bp_test_read_blob(target.session, tag, &found) == std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_TRUE(found);
    if (size > (1u << 20)) {
      EXPECT_GT(first.counters.menus, 6u);  // more menus than may be outstanding
    }
    EXPECT_EQ(first.counters.data_bytes, size);
    outcome_t again = replicate(tag);
    ASSERT_EQ(again.error, nullptr) << seam_text(again.error);
    EXPECT_EQ(again.state, BP_REPLICATE_DONE_BY_TAG);
    EXPECT_EQ(again.counters.menus, 0u);
    EXPECT_LT(again.written, 4096u);
  }
}

// A second BLOB that shares all but a twentieth with the first sends well
// under a tenth of its size as data.
TEST_P(Bnp4Replicate, ASimilarBlobSendsUnderATenth) {
  std::string data = seam_random(4u << 20, 21);
  const std::vector<uint8_t> tag = source.put(data);
  outcome_t first = replicate(tag);
  ASSERT_EQ(first.error, nullptr) << seam_text(first.error);
  const std::string changed = seam_random(data.size() / 20, 22);
  data.replace(data.size() / 2, changed.size(), changed);
  const std::vector<uint8_t> similar = source.put(data);
  outcome_t second = replicate(similar);
  ASSERT_EQ(second.error, nullptr) << seam_text(second.error);
  EXPECT_EQ(second.state, BP_REPLICATE_DONE_BY_MENUS);
  printf("[ %s ] similar BLOB of %zu bytes: %llu data bytes sent (%.2f%%), %llu bytes on the link\n", GetParam().name,
         data.size(), static_cast<unsigned long long>(second.counters.data_bytes),
         100.0 * static_cast<double>(second.counters.data_bytes) / static_cast<double>(data.size()),
         static_cast<unsigned long long>(second.written));
  EXPECT_LT(second.counters.data_bytes, data.size() / 10);
  EXPECT_LT(second.written, data.size() / 10);
  bool found = false;
  EXPECT_TRUE(bp_test_read_blob(target.session, similar, &found) == std::vector<uint8_t>(data.begin(), data.end()));
}

// The replication counters of both Vuridodids against what crossed: the
// source counts each acknowledged menu's blocklets, those the target held
// and their bytes, and each blocklet it sent with data; the target counts
// the same from its side; a BLOB that goes by tag counts its length times
// the references it gained on both. Rows are (statistic, source's change,
// target's change) for a new BLOB, a similar one and a repeat by tag.
TEST_P(Bnp4Replicate, CountersOnBothSidesAgreeWithWhatCrossed) {
  bp_statistics_t *mine = nullptr, *theirs = nullptr;
  bp_statistics_create(&mine);
  bp_statistics_create(&theirs);
  bp_handle_set_statistics(source.handle, mine);
  bp_handle_set_statistics(target.handle, theirs);
  std::string data = seam_random(3u << 20, 41);
  const std::vector<uint8_t> fresh = source.put(data);
  const std::string changed = seam_random(data.size() / 20, 42);
  data.replace(data.size() / 3, changed.size(), changed);
  const std::vector<uint8_t> similar = source.put(data);
  struct Step {
    const char *name;
    std::vector<uint8_t> tag;
  };
  for (const Step &step : {Step{"new", fresh}, Step{"similar", similar}, Step{"by tag", similar}}) {
    SCOPED_TRACE(step.name);
    std::vector<int64_t> before_mine(BP_STAT_COUNT), before_theirs(BP_STAT_COUNT);
    for (uint32_t i = 0; i < BP_STAT_COUNT; i++) {
      before_mine[i] = bp_statistics_get(mine, i);
      before_theirs[i] = bp_statistics_get(theirs, i);
    }
    outcome_t out = replicate(step.tag);
    ASSERT_EQ(out.error, nullptr) << seam_text(out.error);
    const bp_bnp4_replicate_counters_t &c = out.counters;
    const int64_t by_tag = out.state == BP_REPLICATE_DONE_BY_TAG ? static_cast<int64_t>(data.size()) : 0;
    if (std::string(step.name) == "by tag") {
      EXPECT_EQ(out.state, BP_REPLICATE_DONE_BY_TAG);
    } else {
      EXPECT_EQ(out.state, BP_REPLICATE_DONE_BY_MENUS);
      EXPECT_GT(c.replies, 0u);
      EXPECT_LE(c.data_bytes, out.written);  // the data crossed, and more besides
    }
    if (std::string(step.name) == "similar") {
      EXPECT_GT(c.matched, c.blocklets / 2);
    }
    struct Row {
      uint32_t stat;
      int64_t source, target;
    };
    const int64_t n = static_cast<int64_t>(c.blocklets), held = static_cast<int64_t>(c.matched);
    const int64_t sent = static_cast<int64_t>(c.replies), bytes = static_cast<int64_t>(c.data_bytes);
    const int64_t tally = static_cast<int64_t>(c.bytes);
    for (const Row &row : {Row{BP_STAT_SOURCE_REPLICATE_COUNT, 1, 0}, Row{BP_STAT_TARGET_REPLICATE_COUNT, 0, 1},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_SENT, n, 0},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, held, 0},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, sent, 0},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, bytes, 0},
                           Row{BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, tally + by_tag, 0},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, 0, n},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, 0, held},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 0, sent},
                           Row{BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, 0, bytes},
                           Row{BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, 0, tally + by_tag},
                           Row{BP_STAT_REPLICATION_RESENDS, 0, 0}}) {
      char name[BP_STATISTICS_NAME_SIZE];
      bp_statistics_name(row.stat, name);
      SCOPED_TRACE(name);
      EXPECT_EQ(bp_statistics_get(mine, row.stat) - before_mine[row.stat], row.source);
      EXPECT_EQ(bp_statistics_get(theirs, row.stat) - before_theirs[row.stat], row.target);
    }
    // Blocklets offered: every one of the BLOB's, held or sent.
    if (out.state == BP_REPLICATE_DONE_BY_MENUS) {
      EXPECT_EQ(held + sent, n);
      EXPECT_EQ(tally, static_cast<int64_t>(data.size()));
    }
  }
  // Blocklets the target forgets between its match and its store by hash
  // are asked for again, and counted as resends.
  if (GetParam().ops == &vd_store_ops) {
    data.replace(data.size() / 2, changed.size(), seam_random(changed.size(), 43));
    const std::vector<uint8_t> third = source.put(data);
    const int64_t resends = bp_statistics_get(theirs, BP_STAT_REPLICATION_RESENDS);
    vd_store_forget_after_presence(3);
    outcome_t out = replicate(third);
    vd_store_forget_after_presence(0);
    ASSERT_EQ(out.error, nullptr) << seam_text(out.error);
    EXPECT_GT(bp_statistics_get(theirs, BP_STAT_REPLICATION_RESENDS), resends);
    bool found = false;
    EXPECT_TRUE(bp_test_read_blob(target.session, third, &found) == std::vector<uint8_t>(data.begin(), data.end()));
  }
  source.close();
  target.close();
  bp_statistics_destroy(mine);
  bp_statistics_destroy(theirs);
}

// A possibly corrupt BLOB still goes, and the log says so; when its data
// then reads corrupt, the failure is code 6, or 17 with its reason when
// the store's trouble is passing (worth trying again).
TEST_P(Bnp4Replicate, ACorruptSourceBlobGoesAndPassingTroubleSaysSo) {
  const bp_stored_blob_ops_t ops = marked_stored_blob_ops();
  for (const stored_blob_mark_case_t &c : kStoredBlobMarkCases) {
    SCOPED_TRACE(c.name);
    const std::string data = seam_random(300000, static_cast<uint32_t>(51 + c.code));
    const std::vector<uint8_t> tag = source.put(data);
    std::vector<char> hex(2 * tag.size() + 1);
    bp_hex_encode(tag.data(), tag.size(), hex.data());
    g_marks = {1, c.transient, c.corrupt_read};
    bp_captured_log log;
    outcome_t out = replicate(tag, &ops, -1, false, log.log());
    g_marks = {};
    EXPECT_TRUE(log.has(std::string("Source BLOB ") + hex.data() + " is corrupt, attempting to replicate anyway."))
        << log.text();
    if (c.code == 0) {
      ASSERT_EQ(out.error, nullptr) << seam_text(out.error);
      bool found = false;
      EXPECT_TRUE(bp_test_read_blob(target.session, tag, &found) == std::vector<uint8_t>(data.begin(), data.end()));
      continue;
    }
    ASSERT_NE(out.error, nullptr);
    const std::string text = seam_text(out.error);
    EXPECT_EQ(es_get_code(out.error), c.code) << text;
    EXPECT_EQ(text.find(std::string("Transient Vuridodid issues prevented replicating BLOB ") + hex.data() + ".") !=
                  std::string::npos,
              c.transient)
        << text;
    es_free(out.error);
    EXPECT_FALSE(target.exists(tag));
  }
}

// The link breaks mid-way, at the source's end or the target's, as a
// blocklet read starts: the replication fails, the target holds no copy,
// and the next replication succeeds whole.
TEST_P(Bnp4Replicate, ABrokenLinkLeavesNoCopyAndARetrySucceeds) {
  bp_stored_blob_ops_t breaking = bp_handle_stored_blob_ops;
  breaking.blocklets_start = breaking_start;
  for (bool target_side : {false, true}) {
    SCOPED_TRACE(target_side ? "target's end" : "source's end");
    const std::string data = seam_random(2u << 20, target_side ? 31 : 32);
    const std::vector<uint8_t> tag = source.put(data);
    outcome_t broken = replicate(tag, &breaking, 3, target_side);
    EXPECT_NE(broken.error, nullptr);
    es_free(broken.error);
    EXPECT_EQ(broken.state, BP_REPLICATE_FAILED_DURING_MENUS);
    EXPECT_FALSE(target.exists(tag));
    // The target's half has let go of the store; it reopens as it is.
    target.close();
    target.open(GetParam());
    EXPECT_FALSE(target.exists(tag));
    outcome_t retry = replicate(tag);
    ASSERT_EQ(retry.error, nullptr) << seam_text(retry.error);
    bool found = false;
    EXPECT_TRUE(bp_test_read_blob(target.session, tag, &found) == std::vector<uint8_t>(data.begin(), data.end()));
  }
}

// Either side's process is killed mid-way (SIGKILL as the third blocklet
// read starts): the target's store, opened again, holds no copy, and a
// retry replicates it whole.
TEST_P(Bnp4Replicate, AKilledSideLeavesNoCopyAndARetrySucceeds) {
  bp_stored_blob_ops_t breaking = bp_handle_stored_blob_ops;
  breaking.blocklets_start = breaking_start;
  for (bool kill_target : {true, false}) {
    SCOPED_TRACE(kill_target ? "target killed" : "source killed");
    const std::string data = seam_random(2u << 20, kill_target ? 51 : 52);
    const std::vector<uint8_t> tag = source.put(data);
    bp_settings_t *theirs = bp_settings_create();
    bp_settings_copy(bp_handle_get_settings(target.handle), theirs);
    Side &killed = kill_target ? target : source;
    killed.close();
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // The child is the killed side, on its own open of its store.
      Side own;
      own.root = killed.root;
      if (bp_handle_open_local(GetParam().ops, GetParam().context, own.root.c_str(), 0, &own.handle) != nullptr ||
          bp_session_handle_create(own.handle, nullptr, &own.session) != nullptr)
        _exit(3);
      if (kill_target) {
        let_go(pair.client_cs);
        if (tr_wait_channel_end(pair.server, 0) != nullptr) _exit(4);
        char name[32] = {};
        tr_channel_take(pair.server, 0, name, sizeof name - 1);
        bp_bnp4_server_run(own.session, pair.server, nullptr);
      } else {
        let_go(pair.server_cs);
        g_breaker.reset(3, true, 0);
        bp_stored_blob_source_t local = {&breaking, own.session};
        bp_replicate_request_t *request = bp_replicate_request_create(tag.data(), tag.size(), -1, 0, 1, 0);
        bp_bnp4_client_replicate(pair.client, theirs, &local, request, 0, nullptr, nullptr);
      }
      _exit(5);  // only a kill ends the child well
    }
    ASSERT_GT(child, 0);
    if (kill_target) {
      let_go(pair.server_cs);
      g_breaker.reset(3, true, child);
      bp_stored_blob_source_t local = {&breaking, source.session};
      bp_replicate_request_t *request = bp_replicate_request_create(tag.data(), tag.size(), -1, 0, 1, 0);
      bp_bnp4_client_replicate(pair.client, theirs, &local, request, 0, nullptr, nullptr);
      error_stack_t *e = bp_replicate_request_error(request);
      EXPECT_NE(e, nullptr);
      es_free(e);
      bp_replicate_request_destroy(request);
      g_breaker.reset(-1, false, 0);
    } else {
      let_go(pair.client_cs);
      bp_session_handle_t *ts = target.session;
      pair.serve([ts](transact_t *tr) {
        if (tr_wait_channel_end(tr, 0) != nullptr) return -1;
        char name[32] = {};
        tr_channel_take(tr, 0, name, sizeof name - 1);
        return bp_bnp4_server_run(ts, tr, nullptr);
      });
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    pair.join();
    bp_settings_destroy(theirs);
    killed.open(GetParam());
    EXPECT_FALSE(target.exists(tag));
    outcome_t retry = replicate(tag);
    ASSERT_EQ(retry.error, nullptr) << seam_text(retry.error);
    bool found = false;
    EXPECT_TRUE(bp_test_read_blob(target.session, tag, &found) == std::vector<uint8_t>(data.begin(), data.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Bnp4Replicate, ::testing::ValuesIn(seam_backends()), seam_backend_name);

// ---- the blocklet server against scripted requests --------------------------------

struct offered_t {
  std::vector<bp_parsed_blocklet_t> list;
};

bool resolve(void *context, const bp_parsed_blocklet_t *entry, uint64_t *number, bp_parsed_blocklet_t *record) {
  auto *o = static_cast<offered_t *>(context);
  for (size_t i = 0; i < o->list.size(); i++) {
    const bp_parsed_blocklet_t &b = o->list[i];
    if (b.length == entry->length && b.hash.width == entry->hash.width &&
        memcmp(b.hash.bytes, entry->hash.bytes, b.hash.width) == 0) {
      *number = i;
      *record = b;
      return true;
    }
  }
  return false;
}

// A request's body as the scripted target writes it: flags, no tag, the
// count it claims, then the entries it carries.
struct request_case_t {
  const char *name;
  uint32_t claimed;                   // the count field
  std::vector<int> entries;           // offered blocklet numbers; -1 one never offered
  int64_t body_delta;                 // added to the honest body length
  uint64_t max_entries;               // the server's bound
  const char *error;                  // expected text, null: served
};

class BlockletServer : public Bnp4Replicate {};

TEST_P(BlockletServer, HostileRequestsAreRefusedBeforeReading) {
  const std::string data = seam_random(300000, 41);
  const std::vector<uint8_t> tag = source.put(data);
  const request_case_t cases[] = {
      {"two offered blocklets", 2, {0, 5}, 0, 8, nullptr},
      {"zero blocklets", 0, {}, 0, 8, "zero blocklets"},
      {"a count the body cannot hold", 100000000, {0}, 0, 0, "Blocklet request"},
      {"a count over the blocklets on offer", 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 8, "Blocklet request"},
      {"a count one short of its entries (the rest of the body is dropped)", 1, {3, 4}, 0, 8, nullptr},
      {"a blocklet never offered", 1, {-1}, 0, 8, "not found in the menu"},
  };
  for (const request_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    const bp_stored_blob_ops_t *ops = &bp_handle_stored_blob_ops;
    void *blob = nullptr;
    uint64_t count = 0, length = 0;
    SEAM_OK(ops->blocklets_open(source.session, nullptr, tag.data(), source.width(), ~uint64_t{0}, &blob, &count, &length));
    offered_t offered;
    offered.list.resize(count);
    uint64_t listed = 0;
    SEAM_OK(ops->blocklets_list(blob, count, offered.list.data(), &listed));
    ASSERT_GT(listed, 8u);
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<std::string> replies;
    std::vector<bool> reply_errors;
    pair.serve([&](transact_t *tr) {
      bp_parsed_blocklet_t foreign = offered.list[0];
      foreign.hash.bytes[0] ^= 0xFF;
      uint64_t body = 6 + 1;  // flags, count and an empty tag (its width byte)
      for (int n : c.entries) body += bp_bnp4_request_entry_size2(n < 0 ? &foreign : &offered.list[n]);
      body = static_cast<uint64_t>(static_cast<int64_t>(body) + c.body_delta);
      error_stack_t *e = bp_bnp4_write_command(tr, BP_BNP4_BLOCKLET_CHANNEL, BP_BNP4_BLOCKLET_REQUEST_V3,
                                               static_cast<uint32_t>(body));
      if (e == nullptr) e = tr_write_u16(tr, BP_BNP4_BLOCKLET_CHANNEL, 0);
      if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr);
      if (e == nullptr) e = tr_write_u32(tr, BP_BNP4_BLOCKLET_CHANNEL, c.claimed);
      for (int n : c.entries)
        if (e == nullptr)
          e = bp_bnp4_write_request_entry(tr, BP_BNP4_BLOCKLET_CHANNEL, n < 0 ? &foreign : &offered.list[n]);
      if (e == nullptr) e = tr_flush_channel(tr, BP_BNP4_BLOCKLET_CHANNEL);
      EXPECT_EQ(e, nullptr) << seam_text(e);
      es_free(e);
      // Replies until the source ends the transaction.
      std::vector<uint8_t> buffer(1 << 20);
      for (;;) {
        bool received = false;
        if (tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL) == 0) {
          if (tr_eot_received(tr)) break;
          error_stack_t *p = tr_poll_input(tr, 3000000, &received);
          es_free(p);
          if (!received || tr_eot_received(tr)) break;
          continue;
        }
        bp_bnp4_blocklet_reply_t reply;
        bp_parsed_blocklet_t none;
        bp_parsed_blocklet_zero(&none);
        bp_bnp4_blocklet_reply_init(&reply, false, false, &none, nullptr);
        reply.blocklet.data = buffer.data();
        error_stack_t *r = bp_bnp4_blocklet_reply_receive(&reply, buffer.size(), tr, BP_BNP4_BLOCKLET_CHANNEL,
                                                         nullptr, nullptr);
        if (r != nullptr) {
          es_free(r);
          break;
        }
        reply_errors.push_back(reply.error != nullptr);
        replies.emplace_back(reinterpret_cast<const char *>(buffer.data()),
                             reply.error != nullptr ? 0 : reply.blocklet.length);
        bp_bnp4_blocklet_reply_clear(&reply);
      }
      return proto_end_server(tr);
    });
    bp_bnp4_blocklet_server_config_t config{};
    config.ops = ops;
    config.blob = blob;
    config.tr = pair.client;
    config.channel = BP_BNP4_BLOCKLET_CHANNEL;
    config.version = 4;
    config.area_size = 1 << 20;
    config.max_blocklet = 1 << 17;
    config.max_entries = c.max_entries;
    config.resolve = resolve;
    config.resolve_context = &offered;
    bp_bnp4_blocklet_server_t *server = nullptr;
    SEAM_OK(bp_bnp4_blocklet_server_create(&config, &server));
    error_stack_t *e = nullptr;
    bool received = false;
    // Serve until the request is answered or refused.
    for (int round = 0; round < 200 && e == nullptr && !bp_bnp4_blocklet_server_failed(server); round++) {
      uint64_t replies_sent = 0, bytes = 0;
      bp_bnp4_blocklet_server_counters(server, &replies_sent, &bytes);
      if (c.error == nullptr && replies_sent == c.claimed) break;
      if (bp_bnp4_blocklet_server_queued(server) == 0 && tr_channel_available(pair.client, BP_BNP4_BLOCKLET_CHANNEL) == 0)
        es_free(tr_poll_input(pair.client, 20000, &received));
      e = bp_bnp4_blocklet_server_serve(server);
      if (e == nullptr && bp_bnp4_blocklet_server_started(server) > 0) e = bp_bnp4_blocklet_server_complete_head(server);
    }
    if (c.error == nullptr) {
      EXPECT_EQ(e, nullptr) << seam_text(e);
    } else {
      EXPECT_NE(e, nullptr);
      EXPECT_NE(seam_text(e).find(c.error), std::string::npos) << seam_text(e);
    }
    es_free(e);
    SEAM_OK(bp_bnp4_blocklet_server_destroy(server));
    tr_send_eot(pair.client);
    tr_receive_until_eot(pair.client);
    tr_end(pair.client);
    pair.join();
    if (c.error == nullptr) {
      ASSERT_EQ(replies.size(), c.claimed);
      for (size_t i = 0; i < replies.size(); i++) {
        uint64_t at = 0;
        for (int k = 0; k < c.entries[i]; k++) at += offered.list[k].length;
        EXPECT_FALSE(reply_errors[i]);
        EXPECT_EQ(replies[i], data.substr(at, offered.list[c.entries[i]].length));
      }
    } else {
      // Nothing was queued, so nothing went out, not even an error reply.
      EXPECT_TRUE(replies.empty());
    }
    ops->blocklets_close(blob);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BlockletServer, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
