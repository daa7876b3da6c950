// Dump, both halves over loopback: every type's checks, arguments,
// observations and answer; the caps on cluster lists and hashes; the
// client's tuple check; the cancel poll; and random requests that the
// server answers without stopping. The server's session is a simple
// store's, so "Tag" answers what the seam knows.
#include "vuridodid/lib/proto/bp_trans_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/dg_counts.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_dump.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Static initialisation runs the start-up call before any test body, so the library is up before
// the first fixture opens a store. The constant's value is not read again.
const bool kStarted = bp_test_start_library();

// Holds one store with one blob in it, plus the handle and session opened on that store, built
// afresh for each test. Each call of run makes its own ProtoPair, while the session and observed
// carry over from call to call, so observed describes the latest run only.
class BpTransDump : public ::testing::Test {
 protected:
  // The order matters: the store must exist before the blob is put, the put fills tag_hex, and the
  // session is created from the open handle. A failed ASSERT leaves SetUp at once, so later steps
  // never work on a half-built store.
  void SetUp() override {
    root = dir.file("store");
    ASSERT_EQ(vd_store_init(root.c_str(), nullptr), nullptr);
    // The array holds 15 characters and a terminating NUL. The put passes sizeof data - 1, so 15
    // bytes are stored, which is the length the Tag test expects in the dump.
    const char data[] = "the dumped blob";
    ASSERT_EQ(vd_store_put(root.c_str(), data, sizeof data - 1, &tag_hex), nullptr);
    ASSERT_EQ(bp_handle_open_local(&vd_store_ops, nullptr, root.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void TearDown() override {
    // The session was created from the handle, so it goes first. An error from destroying it is
    // freed without being reported.
    es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
  }
  // Runs a client call against the server half; the dump text in *text.
  error_stack_t *run(const std::function<error_stack_t *(o_stream_t *, transact_t *)> &client, std::string *text = nullptr,
                     rs_sml_t *sml = nullptr, bool with_session = true) {
    // A new pair for each call, so no channel contents or link state pass from one request to the
    // next.
    ProtoPair pair;
    EXPECT_TRUE(pair.ok());
    pair.serve([&](transact_t *tr) {
      // With with_session false the server gets a null session, and with sml left at its default
      // it gets a null bundle set. The error cases for Tag and MultiLink rely on these two.
      int r = bp_trans_dump_server(tr, log.log(), with_session ? session : nullptr, sml, &bp_handle_dump_ops);
      observed.clear();
      // Observations are read after the server half has returned. The string follows the order of
      // this list, not the order in which the server made them, so expected strings must use this
      // order too.
      for (const char *name : {"Dump Type", "Cluster Number", "Dump Cache?", "BLOB Tag", "Blocklet Hash", "Cycle Number"}) {
        observation_t o = {};
        rs_observe_get(tr_observe(tr), name, 0, &o);
        // Empty and "Unavailable" values are left out, so a test names just what the request set,
        // as in "Dump Type=Cycle;Cycle Number=7;".
        if (o.value[0] != 0 && strcmp(o.value, "Unavailable") != 0) observed += std::string(name) + "=" + o.value + ";";
      }
      return r;
    });
    bp_written out;
    error_stack_t *e = client(out.stream(), pair.client);
    // The join must come before anyone reads observed, which the server's lambda writes. The
    // server half must return 0 even when the client gets an error: a refused request is an
    // answer, not a server failure.
    EXPECT_EQ(pair.join(), 0);
    if (text != nullptr) *text = out.text();
    return e;
  }
  // The fixture owns the rope and the caller borrows the pointer, which stays good until the
  // fixture is destroyed. Growth of the vector moves the owners, not the ropes. The size is passed
  // explicitly, so bytes such as NUL can be part of an argument.
  rope_t *keep(const std::string &bytes) {
    ropes.emplace_back(rope_create_bytes(bytes.data(), bytes.size()), rope_destroy);
    return ropes.back().get();
  }
  // The dump text and the BLOB Tag observation print the tag in upper case, so the stored hex is
  // raised before comparing.
  std::string upper_tag() const {
    std::string u = tag_hex;
    for (char &c : u) c = static_cast<char>(toupper(c));
    return u;
  }
  // Turns each pair of hex digits into one byte, so "a3" gives 0xa3 and the result is half as long
  // as tag_hex. The Tag request takes these raw bytes, not the hex.
  std::vector<uint8_t> tag() const {
    std::vector<uint8_t> t;
    for (size_t i = 0; i < tag_hex.size(); i += 2) t.push_back(static_cast<uint8_t>(std::stoi(tag_hex.substr(i, 2), nullptr, 16)));
    return t;
  }

  bp_scratch_dir dir;
  bp_captured_log log;
  std::string root, tag_hex, observed;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  std::vector<std::unique_ptr<rope_t, void (*)(rope_t *)>> ropes;
};

// A raw request: the type and the texts of channels 3 on.
std::function<error_stack_t *(o_stream_t *, transact_t *)> raw(const char *type, std::vector<rope_t *> args,
                                                                dg_counts_t *counts = nullptr) {
  // The lambda copies the vector of pointers but not the ropes, the counts or the type string;
  // these must live until run returns. The first rope goes to channel 3, the next to channel 4,
  // and so on.
  return [=](o_stream_t *o, transact_t *tr) {
    return bp_trans_dump_client(o, counts, tr, type, args.data(), static_cast<uint32_t>(args.size()));
  };
}

TEST_F(BpTransDump, EmptyTypesAnswerNothingAndZeroCounts) {
  using call = std::function<error_stack_t *(o_stream_t *, transact_t *)>;
  // Shared by all the calls below that take counts and compared with zero once at the end, so a
  // nonzero tuple from any of them would show there.
  dg_counts_t counts = {};
  const uint32_t clusters[] = {1, 2, 3};
  // Each entry pairs a client call with the observations it should leave. A null string means that
  // only success and empty text are checked for that type.
  std::vector<std::pair<call, const char *>> calls = {
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_work_queue(o, tr); }, "Dump Type=WorkQueue;"},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_retrieve_queue(o, tr); }, "Dump Type=RetrieveQueue;"},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_header_index(o, &counts, tr); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_header_log(o, &counts, tr); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_cache_index(o, tr); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_queue(o, tr); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_blob_tree_free_list(o, tr); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cycle(o, &counts, tr, 7, true, false); },
       "Dump Type=Cycle;Cycle Number=7;"},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_find_blocklet(o, tr, keep("abc")); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_index_tree(o, tr, true, true, 9); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_stats(o, &counts, tr, true); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster(o, &counts, tr, 42, true, false); },
       "Dump Type=Cluster;Cluster Number=42;"},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_all_blocklets(o, &counts, tr, false, true, 3); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_cache(o, tr, false); }, nullptr},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_blob_tree(o, tr, true); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_table(o, tr, true, clusters, 3); },
       "Dump Type=ClusterTable;Cluster Number=1,2,3;Dump Cache?=Yes;"},
      {[](o_stream_t *o, transact_t *tr) { return bp_trans_dump_cluster_table(o, tr, false, nullptr, 0); },
       "Dump Type=ClusterTable;Cluster Number=All Clusters;Dump Cache?=No;"},
      {[&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_blob_list(o, tr, clusters, 2); }, nullptr},
      {[&](o_stream_t *o, transact_t *tr) {
         // Two bytes are given and the other 14 are zero, so the observation must show ABCD
         // followed by 28 zeros: all 16 bytes are printed, with zeros kept.
         const uint8_t hash[16] = {0xab, 0xcd};
         return bp_trans_dump_blocklet(o, &counts, tr, hash, 16, 5, true, true);
       },
       "Dump Type=Blocklet;Cluster Number=5;Blocklet Hash=ABCD0000000000000000000000000000;"},
  };
  for (auto &c : calls) {
    std::string text = "unset";
    error_stack_t *e = run(c.first, &text);
    EXPECT_EQ(e, nullptr) << observed << " " << proto_messages(e);
    es_free(e);
    EXPECT_EQ(text, "") << observed;
    if (c.second != nullptr) {
      EXPECT_EQ(observed, c.second);
    }
  }
  dg_counts_t zero = {};
  EXPECT_TRUE(dg_equal(&counts, &zero));
}

TEST_F(BpTransDump, RequestErrorsAreAnswered) {
  // The list is exactly at its limit, so one more character in a case puts it one byte over. The
  // hash is two digits over: 66 against the 64 that the message names, an even count, so the
  // length and not an odd digit is what gets refused.
  std::string long_list(BP_DUMP_LIST_MAX, '1'), long_hash(BP_DUMP_HASH_HEX_MAX + 2, 'a');
  struct Case {
    const char *type;
    std::vector<std::string> args;
    int32_t code;
    const char *messages;
  } cases[] = {
      {"Cluster", {"1", "DumpData", "ListMetaData", "extra"}, 7, "Dump type Cluster received unexpected data on channel 6.|"},
      {"Cluster", {"x1"}, 8, "|Error parsing received cluster number.|"},
      {"clustercache", {"YES"}, 7, "Dump type \"clustercache\" is unknown.|"},
      {"NoSuchType", {}, 7, "Dump type \"NoSuchType\" is unknown.|"},
      {"BLOBList", {""}, 8, "Didn't receive any cluster number arguments.|"},
      {"BLOBList", {"1,x,3"}, 8, "|Error parsing received cluster number \"x\".|"},
      {"BLOBList", {long_list + "1"}, 8, "Dump type BLOBList received more than 65536 bytes on channel 3.|"},
      {"ClusterTable", {"DumpEntireTable", long_list + ","}, 8, "received more than 65536 bytes on channel 4.|"},
      {"Blocklet", {long_hash, "1"}, 8, "Dump type Blocklet received more than 64 bytes on channel 3.|"},
      {"Blocklet", {"zz", "1"}, 8, "|Error parsing received blocklet hash.|"},
      {"Blocklet", {"ab", "one"}, 8, "|Error parsing received cluster number.|"},
      {"Index-Tree", {"DumpArray", "DumpGraph", "-1"}, 8, "'-1' is not a valid uint32.|"},
      {"All-Blocklets", {"DumpData", "ListMetaData", "many"}, 8, "|Error parsing received received minimum reference count (many).|"},
      {"MultiLink", {}, 7, "MultiLink is not enabled on this server.|"},
      {"Tag", {"short"}, 8, nullptr},
      {"BLOB-Tree", {"NODES-YES", "", "", "", "", "", "x"}, 7, "Dump type BLOB-Tree received unexpected data on channel 9.|"},
  };
  // In the joined text each message ends with "|", so an expected string that starts with "|" also
  // demands an earlier message before it. Channels count from 3: the fourth argument of Cluster is
  // the unexpected one on channel 6, and the seventh of BLOB-Tree is on channel 9.
  for (const Case &c : cases) {
    std::vector<rope_t *> args;
    for (const std::string &a : c.args) args.push_back(keep(a));
    dg_counts_t counts = {};
    error_stack_t *e = run(raw(c.type, args, &counts));
    ASSERT_NE(e, nullptr) << c.type;
    EXPECT_EQ(es_get_code(e), c.code) << c.type << " " << proto_messages(e);
    std::string got = proto_messages(e);
    // Expected texts are matched as substrings, so a case may give only the telling part. The null
    // case is Tag with "short": 5 bytes against half the hex length of the real tag, which is
    // known only at run time.
    if (c.messages != nullptr)
      EXPECT_NE(got.find(c.messages), std::string::npos) << c.type << " gave " << got;
    else
      EXPECT_EQ(got, "Tag width was 5 but should be " + std::to_string(tag_hex.size() / 2) + ".|");
    es_free(e);
  }
}

TEST_F(BpTransDump, TypeNamesAndFlagsAreExact) {
  std::string text;
  error_stack_t *e = run(raw("clusterSTATS", {keep("YES")}), &text);
  EXPECT_EQ(e, nullptr) << proto_messages(e);  // the one type compared without case
  // A flag in the wrong case is not an error; it just reads as not set, hence "Dump Cache?=No".
  // The empty list stands for all clusters here, whereas BLOBList refuses one.
  e = run(raw("ClusterTable", {keep("dumpentiretable"), keep("")}));
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(observed, "Dump Type=ClusterTable;Cluster Number=All Clusters;Dump Cache?=No;");
  e = run(raw("ClusterTable", {keep("DumpEntireTable"), keep("4,5,")}));  // "%u," items
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  // The observation repeats the list as it was received, trailing comma included.
  EXPECT_EQ(observed, "Dump Type=ClusterTable;Cluster Number=4,5,;Dump Cache?=Yes;");
}

TEST_F(BpTransDump, TagAnswersWhatTheStoreKnows) {
  std::vector<uint8_t> t = tag();
  std::string text;
  rope_t *stored = keep(std::string(t.begin(), t.end()));
  error_stack_t *e = run([&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_tag(o, tr, stored, true, false); }, &text);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(text, "BLOB " + upper_tag() + ": length 15, 1 references.\n");
  EXPECT_EQ(observed, "Dump Type=Tag;BLOB Tag=" + upper_tag() + ";");
  // Flipping one bit keeps the width right, so the request passes the width check and reaches the
  // lookup with a tag the store does not hold.
  t[0] ^= 1;
  rope_t *other = keep(std::string(t.begin(), t.end()));
  e = run([&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_tag(o, tr, other, false, false); }, &text);
  // An unknown tag is a normal answer: no error, and the dump text says that it is not stored.
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_NE(text.find("is not stored."), std::string::npos) << text;
  // The same stored tag that was answered above now fails, because the server half has no session
  // to ask.
  e = run([&](o_stream_t *o, transact_t *tr) { return bp_trans_dump_tag(o, tr, stored, false, false); }, &text,
          nullptr, false);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_SESSION) << proto_messages(e);
  es_free(e);
}

TEST_F(BpTransDump, MultiLinkDescribesTheServersBundles) {
  rs_sml_t *sml = rs_sml_new();
  std::string text = "unset";
  error_stack_t *e = run([](o_stream_t *o, transact_t *tr) { return bp_trans_dump_multilink(o, tr); }, &text, sml);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  // The expected text is made locally by the same report function from the same object, so the
  // test holds whatever that function writes. The object is destroyed only after run has joined
  // the server half that used it.
  rope_t *report = rope_create_str(nullptr);
  rs_sml_report(sml, report);
  EXPECT_EQ(text, rope_str(report));  // no bundles: nothing
  rope_destroy(report);
  rs_sml_destroy(sml);
}

// The client's side of a reply: a tuple it cannot parse is 10021 after the
// server's own error; a good one is added to the caller's counts.
TEST(BpTransDumpClient, TheServersTuple) {
  // Each error stack is used by one case and freed at the end of its turn in the loop, after the
  // server lambda that writes it has been joined.
  struct Case {
    const char *tuple;
    error_stack_t *error;
    const char *messages;
    uint64_t warnings;
  } cases[] = {
      {"(W2)", nullptr, "", 2},
      {"(W2", nullptr, "Received invalid diagnostic tuple from the server.|", 0},
      {"rubbish", es_new(ES_CODE_VD_CORRUPT, "damaged"), "damaged|Received invalid diagnostic tuple from the server.|", 0},
      {"", nullptr, "", 0},
  };
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    pair.serve([&](transact_t *tr) {
      tr_write_str_eoc(tr, 0, "some text");
      // The tuple travels on channel 3 of the reply, apart from the dump text on channel 0.
      bp_trans_write_text(tr, 3, c.tuple);
      bp_trans_write_error_stack(tr, c.error, 1, 2);
      tr_send_eot(tr);  // the server ends first, as the Dump server does
      tr_receive_until_eot(tr);
      tr_end(tr);
      return 0;
    });
    dg_counts_t counts = {};
    bp_written out;
    error_stack_t *e = bp_trans_dump_client(out.stream(), &counts, pair.client, "WorkQueue", nullptr, 0);
    EXPECT_EQ(pair.join(), 0);
    // Order is part of the check: with "rubbish" the server's "damaged" comes first and the
    // complaint about the tuple follows it.
    EXPECT_EQ(proto_messages(e), c.messages) << c.tuple;
    // The network code is checked only where the bad tuple is the sole error.
    if (*c.messages != 0 && c.error == nullptr) {
      EXPECT_EQ(es_get_code(e), ES_CODE_VD_NETWORK);
    }
    // "(W2)" adds two warnings to counts that began at zero. An empty tuple adds nothing and is no
    // error, unlike the unclosed "(W2".
    EXPECT_EQ(counts.warnings, c.warnings) << c.tuple;
    // The text reaches the caller in each case, even when the tuple or the server reports an
    // error.
    EXPECT_EQ(out.text(), "some text");
    es_free(e);
    es_free(c.error);
  }
}

TEST(BpTransDumpServer, TheCancelPoll) {
  // Only the exact word counts: lower case and an empty channel must both leave the poll false.
  for (const char *word : {"Cancel", "cancel", ""}) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    bool seen = false;
    pair.serve([&](transact_t *tr) {
      // The server syncs channel 2 before it polls, and the client writes and flushes that channel
      // before it ends its side. The poll therefore tests the word itself and not the timing of
      // its arrival.
      bp_trans_sync_channel(tr, 2);
      seen = bp_trans_dump_cancel_requested(tr);
      return proto_end_server(tr);
    });
    bp_trans_write_text(pair.client, 2, word);
    tr_flush_channel_raise(pair.client, 2);
    EXPECT_EQ(proto_catch([&] {
                tr_send_eot(pair.client);
                tr_receive_until_eot(pair.client);
                tr_end(pair.client);
                return 0;
              }),
              0);
    pair.join();
    // Read after the join, since the server's lambda sets seen.
    EXPECT_EQ(seen, std::string(word) == "Cancel") << word;
  }
  ProtoPair broken;
  ASSERT_TRUE(broken.ok());
  // No server lambda is started here; the poll is called directly on the server's end once the
  // client's end is closed.
  broken.close_client();
  EXPECT_TRUE(bp_trans_dump_cancel_requested(broken.server));  // a failed link counts as a cancel
}

// Random types and channel contents: every request is answered, the
// server half returns 0 and the process goes on.
TEST_F(BpTransDump, RandomRequests) {
  // The fixed seed gives the same requests on every run, so a failing round can be repeated.
  std::mt19937 random(205);
  const char *types[] = {"Tag", "All-Blocklets", "BLOBList", "BLOB-Tree", "Blocklet", "Cluster", "ClusterTable",
                         "Cycle", "Index-Tree", "MultiLink", "WorkQueue", "ClusterStats", "x"};
  for (int round = 0; round < 60; round++) {
    std::vector<rope_t *> args;
    // From 0 to 7 arguments, which fill channels 3 to 9 at most.
    size_t n = random() % 8;
    for (size_t i = 0; i < n; i++) {
      std::string a(random() % 40, '\0');
      // The literal has 23 written characters, and index 23 is its terminating NUL, so NUL comes
      // up twice as often as any other byte.
      for (char &ch : a) ch = "0123456789,abcdefXYZ\0\xff-"[random() % 24];
      // About one argument in ten becomes a run of digits at the list limit or one or two bytes
      // over it, to reach both sides of that check.
      if (random() % 10 == 0) a.assign(BP_DUMP_LIST_MAX + random() % 3, '7');
      args.push_back(keep(a));
    }
    // Success and error are both accepted here. The real checks are inside run, which expects a
    // working pair and a server result of 0.
    error_stack_t *e = run(raw(types[random() % 13], args));
    es_free(e);
  }
}

}  // namespace
