// The greeting, Open/Close/End, the BLOB queries and TransactionStart and
// TransactionFinish: server halves over a small in-memory store behind the
// store seam, against the client halves.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/net/server_read_line.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/access/bp_server_registry.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Plays each exchange on one connected pair: pair.serve runs a server half from a lambda while the
// test calls the matching client half, and pair.join waits for the lambda and returns its result.
// Server halves reach MemStore through the kMemOps callbacks, so a test sees both what the client
// received and what the store was asked to do. What a server half writes (session, the counters,
// captured locals) is to be read only after join. The greeting tests work one layer lower, on raw
// bytes of the pair's connections, and the line reader is fed from memory without a pair. The
// constant here starts the library before a test runs.
const bool kStarted = bp_test_start_library();

// ---- a store of BLOB records in memory ---------------------------------------------

struct MemStore {
  // Held by the two lookups, mem_query and mem_length. The counters and root change without it, so
  // tests read the counters only after pair.join().
  std::mutex mutex;
  // mem_query takes an entry apart by index, so it needs all six numbers in this order. Keys are
  // raw tag bytes built with an explicit width, so a zero byte in a tag does not end the key.
  std::map<std::string, std::vector<uint64_t>> blobs;  // tag -> refs, length, v1..v4
  // Balances, not totals: open and start add one, close and finish take one away, so 0 means that
  // all that was opened has been closed again.
  int sessions = 0, opens = 0;
  std::string root;
};

// The context is the MemStore that SetUp registered, and it is also handed out as the store, so
// callbacks that get only a store cast back to the same object. A refused root returns before
// opens moves, so a failed open leaves nothing to close.
error_stack_t *mem_open(void *context, const char *root, uint32_t, void **store) {
  auto *m = static_cast<MemStore *>(context);
  // OpenOfAMissingVuridodidIsTheServersError sets this root and expects code 10003 at the client,
  // so path and code have to change together.
  if (std::string(root) == "/missing") return es_new(10003, "No Vuridodid at %s.", root);
  m->opens++;
  m->root = root;
  *store = m;
  return nullptr;
}
// Counts down through the context and ignores the store argument. Both are the same MemStore, so
// this still balances mem_open.
error_stack_t *mem_close(void *context, void *, bool) {
  static_cast<MemStore *>(context)->opens--;
  return nullptr;
}
// Fills the settings the server half sends on Open. StartFinishAndQueries calls it directly with a
// null context to learn the tag width, so it must not touch the context.
void mem_settings(void *, bp_settings_t *s) {
  bp_settings_set(s, BP_SETTING_BLOCKLET_PARSER, 5);
  // 512, 2048 and 8192 are the three lengths of the good reply in
  // OpenClientRefusesValuesItCannotUse. That test also shows that the client rejects lengths that
  // do not fit together, so change them as a set.
  bp_settings_set(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, 512);
  bp_settings_set(s, BP_SETTING_MEAN_BLOCKLET_LENGTH, 2048);
  bp_settings_set(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 8192);
  bp_settings_set(s, BP_SETTING_HASH_FUNCTION, 1);
  bp_settings_set(s, BP_SETTING_BLOB_TAG, 1);
  bp_settings_set(s, BP_SETTING_STORE_BUFFER_SIZE, 65536);
  // Twice the store buffer size, so a reply that swapped the two would fail the check for 65536 in
  // the Open test.
  bp_settings_set(s, BP_SETTING_RETRIEVE_BUFFER_SIZE, 131072);
  bp_settings_set(s, BP_SETTING_COMPRESSION_FUNCTION, 7);
  bp_settings_set_creation_id(s, 4242);
}
// The session is the store pointer again, so a session has no state of its own. Only the counter
// shows whether a finish followed.
error_stack_t *mem_start(void *store, void **session) {
  static_cast<MemStore *>(store)->sessions++;
  *session = store;
  return nullptr;
}
error_stack_t *mem_finish(void *store, void *) {
  static_cast<MemStore *>(store)->sessions--;
  return nullptr;
}
// An unknown tag is an error here and leaves the outputs alone, unlike mem_length, which answers
// it with success.
error_stack_t *mem_query(void *store, const uint8_t *tag, uint32_t width, uint32_t *refs,
                         uint64_t *length, uint32_t values[4]) {
  auto *m = static_cast<MemStore *>(store);
  std::lock_guard<std::mutex> lock(m->mutex);
  auto it = m->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
  if (it == m->blobs.end()) return es_new(5, "Internal reference #0896D5CD.");
  *refs = static_cast<uint32_t>(it->second[0]);
  *length = it->second[1];
  // With refs at index 0 and length at 1, the four values lie at 2 to 5.
  for (int i = 0; i < 4; ++i) values[i] = static_cast<uint32_t>(it->second[2 + i]);
  return nullptr;
}
// Not found is a success with exists false and length 0. Both outputs are always written, so
// nothing the caller had before survives.
error_stack_t *mem_length(void *store, const uint8_t *tag, uint32_t width, bool *exists,
                          uint64_t *length) {
  auto *m = static_cast<MemStore *>(store);
  std::lock_guard<std::mutex> lock(m->mutex);
  auto it = m->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
  *exists = it != m->blobs.end();
  *length = *exists ? it->second[1] : 0;
  return nullptr;
}
// The entries are matched by position. The last three operations are null, so a test on this store
// must keep to transactions that do not call them.
const bp_local_store_ops_t kMemOps = {"memory",  mem_open,  mem_close, mem_settings, mem_start, mem_finish,
                                      mem_query, mem_length, nullptr,   nullptr,      nullptr};

// Gives each test its own pair, store and configuration. The access object links the server halves
// to kMemOps, and session carries the state from one transaction to the next: start fills it,
// queries use it, finish ends it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    config = bp_config_create();
    vserver = bp_config_add_vserver(config, "default");
    // Only a name here: mem_open takes it without looking at the disk, and the client gets it back
    // as the directory of the store.
    vserver->root_dir = "/srv/vd";
    // The address of store becomes the context of the callbacks, so store has to outlive access.
    // It does, as TearDown destroys access while the members still exist.
    access = bp_server_access_create(&kMemOps, &store, nullptr);
  }
  // The order matters. A server half may still be using session, access or vserver, so it is
  // joined first. The session goes before the access object it was started through, and config
  // goes last because vserver was added to it. Tests may leave a started session or a running
  // server half to be cleared up here.
  void TearDown() override {
    pair.join();
    if (session != nullptr) bp_session_handle_destroy(session, nullptr);
    EXPECT_EQ(bp_server_access_destroy(access), nullptr);
    bp_config_destroy(config);
  }
  ProtoPair pair;
  MemStore store;
  bp_config_t *config = nullptr;
  bp_vserver_t *vserver = nullptr;
  bp_server_access_t *access = nullptr;
  // Passed by address to the start and finish halves and by value to the queries. Being a member,
  // it outlives each lambda, so the next transaction finds what the last one left.
  bp_session_handle_t *session = nullptr;
};

// Takes one connection through Open, Close and End. Each server half is joined before the next is
// served on the same pair, and store.opens goes from 0 to 1 and back to 0.
TEST_F(SessionTest, OpenSendsTheSettingsAndCloseClosesThem) {
  bp_handle_t *handle = nullptr;
  pair.serve([&](transact_t *tr) { return bp_trans_open_server(tr, nullptr, vserver, access, &handle); });
  bp_settings_t *settings = bp_settings_create();
  uint32_t count = 0;
  uint64_t set = 0;
  rope_t *dir = rope_create_str(nullptr);
  error_stack_t *e = bp_trans_open_client(pair.client, false, settings, &count, &set, dir);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  // Has to come before store.opens is read, because mem_open changes the counter from the server
  // half without a lock.
  EXPECT_EQ(pair.join(), 0);
  EXPECT_EQ(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH), 8192);
  EXPECT_EQ(bp_settings_get(settings, BP_SETTING_STORE_BUFFER_SIZE), 65536);
  EXPECT_EQ(bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION), 7);
  EXPECT_EQ(bp_settings_get_creation_id(settings), 4242u);
  EXPECT_STREQ(rope_str(dir), "/srv/vd");  // a loopback client is on the server's host
  // Only a non-empty set is asked for here. The exact values are pinned in
  // OpenClientRefusesValuesItCannotUse.
  EXPECT_NE(set, 0u);
  EXPECT_EQ(store.opens, 1);
  pair.serve([&](transact_t *tr) { return bp_trans_close_server(tr, nullptr, vserver, access); });
  e = bp_trans_close_client(pair.client);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  EXPECT_EQ(store.opens, 0);
  pair.serve([&](transact_t *tr) { return bp_trans_end_server(tr); });
  e = bp_trans_end_client(pair.client);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  bp_settings_destroy(settings);
  rope_destroy(dir);
}

// The error is made in mem_open and must arrive with its code unchanged. The server half still
// returns 0, so a refused open is an ordinary answer and not a failure of the connection.
TEST_F(SessionTest, OpenOfAMissingVuridodidIsTheServersError) {
  vserver->root_dir = "/missing";
  bp_handle_t *handle = nullptr;
  pair.serve([&](transact_t *tr) { return bp_trans_open_server(tr, nullptr, vserver, access, &handle); });
  bp_settings_t *settings = bp_settings_create();
  uint32_t count = 0;
  uint64_t set = 0;
  rope_t *dir = rope_create_str(nullptr);
  error_stack_t *e = bp_trans_open_client(pair.client, true, settings, &count, &set, dir);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10003);
  EXPECT_EQ(pair.join(), 0);
  es_free(e);
  bp_settings_destroy(settings);
  rope_destroy(dir);
}


// Each case changes one channel of a good reply, so a refusal can come only from that value or
// from its clash with the others. Accepted cases check what the client made of the value, refused
// ones the code and mostly the message.
TEST_F(SessionTest, OpenClientRefusesValuesItCannotUse) {
  // Channel number to reply text. Channel 13 is left out, so only the cases that add it put it on
  // the wire.
  const std::map<int, std::string> good = {{2, "5"},     {3, "512"},   {4, "2048"}, {5, "8192"},
                                           {6, "1"},     {7, "1"},     {8, "65536"}, {9, "65536"},
                                           {10, "/d"},   {11, "7"},    {12, "-3"},  {14, "171"}};
  struct Case {
    int channel;
    std::string value;
    int32_t code;  // 0: accepted
    // Null where only the code is compared, as for -1 on channel 14.
    const char *first;
  } cases[] = {
      {0, "", 0, nullptr},
      {7, "3", 9, "The server sent an unknown BLOB tag algorithm."},
      {2, "99", 9, "The server sent an unknown Vuridodid blocklet parser."},
      {3, "-512", 9, "Could not parse minimum blocklet length sent from server."},
      {3, "8000", 9, "The server sent blocklet lengths this client cannot use."},
      {5, "2100", 9, "The server sent blocklet lengths this client cannot use."},
      {5, "2000000", 9, "The server sent blocklet lengths this client cannot use."},
      {6, "55", 9, "The server sent an unknown Vuridodid hash function."},
      {8, "99999999999", 9, "Could not parse store buffer size sent from server."},
      {9, "0", 9, "Could not parse retrieve buffer size sent from server."},
      {11, "", 0, nullptr},
      {11, "5", 9, "Could not parse compression algorithm sent from server."},
      {12, "x", 9, "Could not parse repository ID sent from server."},
      {14, "", 0, nullptr},
      {14, "-1", 10021, nullptr},
      {13, std::string(7, 'x'), 0, nullptr},
      {13, std::string("\0\0\0\0\0\0\0\x41", 8), 0, nullptr},
  };
  for (const Case &c : cases) {
    std::map<int, std::string> reply = good;
    // Because the other entries stay, the length cases are clashes: a minimum of 8000 lies above
    // the mean of 2048, and a maximum of 2100 lies above that mean by only 52 and is refused as
    // well.
    if (c.channel != 0) reply[c.channel] = c.value;
    pair.serve([&](transact_t *tr) { return proto_scripted_open(tr, reply); });
    bp_settings_t *settings = bp_settings_create();
    uint32_t count = 0;
    uint64_t set = 0;
    rope_t *dir = rope_create_str(nullptr);
    error_stack_t *e = bp_trans_open_client(pair.client, false, settings, &count, &set, dir);
    // The lambda refers to reply, so it has to end before reply goes out of scope and before the
    // next case is served.
    pair.join();
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr) << c.channel << "=" << c.value << " " << proto_messages(e);
      if (c.channel == 14) {
        // An empty channel 14 is accepted and gives the largest 32-bit value in place of a count.
        EXPECT_EQ(count, 0xFFFFFFFFu);
      } else if (c.channel == 11) {
        // An empty channel 11 is accepted as compression function 0, while 5 on the same channel
        // is refused.
        EXPECT_EQ(bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION), 0);
      } else if (c.channel == 13 && c.value.size() == 7) {
        // Seven bytes are one too few for a set, so the value is ignored without an error. Id 7
        // then gives bit 7 - 1 = 6, which is 64.
        EXPECT_EQ(set, 1u << 6);  // derived from compression id 7
      } else if (c.channel == 13) {
        // Eight bytes are read with the most significant first: seven zeros and 0x41 make 0x41.
        EXPECT_EQ(set, 0x41u);
      } else {
        EXPECT_EQ(count, 171u);
        EXPECT_EQ(static_cast<int64_t>(bp_settings_get_creation_id(settings)), -3);
      }
    } else {
      ASSERT_NE(e, nullptr) << c.channel << "=" << c.value;
      EXPECT_EQ(es_get_code(e), c.code) << proto_messages(e);
      if (c.first != nullptr) {
        EXPECT_EQ(std::string(es_message(e, 0)), c.first);
      }
    }
    es_free(e);
    bp_settings_destroy(settings);
    rope_destroy(dir);
  }
}

// The steps depend on their order, as each meets the session the earlier ones left. A query or
// finish before the first start gets 10010, and so does a second start while a session is open.
// After a finish, a new start works again.
TEST_F(SessionTest, StartFinishAndQueries) {
  bp_settings_t *settings = bp_settings_create();
  // Uses the store's own settings, so the tags below have the width that the server half expects.
  mem_settings(nullptr, settings);
  const uint32_t width = static_cast<uint32_t>(bp_settings_get_tag_width(settings));
  bp_settings_destroy(settings);
  std::string tag(width, '\x11'), unknown(width, '\x22');
  // The length is above 4294967295, so a reply cut to 32 bits would not compare equal.
  store.blobs[tag] = {3, 123456789012ull, 1, 2, 3, 4};
  struct Step {
    int kind;  // 0 start, 1 finish, 2 length query, 3 full query
    int32_t code;
  } steps[] = {{2, 10010}, {1, 10010}, {0, 0}, {0, 10010}, {2, 0}, {3, 0}, {1, 0}, {0, 0}, {1, 0}};
  for (const Step &s : steps) {
    pair.serve([&](transact_t *tr) -> int {
      switch (s.kind) {
        case 0: return bp_trans_transaction_start_server(tr, nullptr, access, vserver, &session) ? 1 : 0;
        case 1: return bp_trans_transaction_finish_server(tr, nullptr, access, vserver, &session);
        // Reads session when the lambda runs. In the first step it is still null, which is the
        // case that has to give 10010.
        case 2: return bp_trans_query_blob_length_server(tr, nullptr, session);
        default: return bp_trans_query_blob_server(tr, nullptr, session);
      }
    });
    error_stack_t *e = nullptr;
    if (s.kind == 0) e = bp_trans_transaction_start_client(pair.client);
    if (s.kind == 1) e = bp_trans_transaction_finish_client(pair.client);
    if (s.kind == 2) {
      // Starts as true so that the refused query of the first step has to clear it.
      bool exists = true;
      uint64_t length = 9;
      e = bp_trans_query_blob_length_client(pair.client, reinterpret_cast<const uint8_t *>(tag.data()), width, &exists, &length);
      if (e == nullptr) {
        EXPECT_TRUE(exists);
        EXPECT_EQ(length, 123456789012ull);
      } else {
        EXPECT_FALSE(exists);
      }
    }
    if (s.kind == 3) {
      uint32_t refs = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
      uint64_t length = 0;
      e = bp_trans_query_blob_client(pair.client, reinterpret_cast<const uint8_t *>(tag.data()), width, &refs, &length, &v1, &v2, &v3, &v4);
      EXPECT_EQ(refs, 3u);
      EXPECT_EQ(length, 123456789012ull);
      // The values were stored as 1 to 4, so the last one also shows that they were not shifted.
      EXPECT_EQ(v4, 4u);
    }
    if (s.code == 0) {
      EXPECT_EQ(e, nullptr) << s.kind << " " << proto_messages(e);
    } else {
      ASSERT_NE(e, nullptr) << s.kind;
      EXPECT_EQ(es_get_code(e), s.code) << proto_messages(e);
    }
    // The next step's server half uses session, so this one must have ended first.
    pair.join();
    es_free(e);
    // After a length query that worked a session is certainly open, so a second query reaches
    // mem_length and not the 10010 check.
    if (s.kind == 2 && s.code == 0) {
      // The unknown tag: success, not there.
      pair.serve([&](transact_t *tr) { return bp_trans_query_blob_length_server(tr, nullptr, session); });
      bool exists = true;
      uint64_t length = 9;
      e = bp_trans_query_blob_length_client(pair.client, reinterpret_cast<const uint8_t *>(unknown.data()), width, &exists, &length);
      EXPECT_EQ(e, nullptr);
      EXPECT_FALSE(exists);
      EXPECT_EQ(length, 0u);
      pair.join();
    }
  }
  // Two starts and two finishes succeeded. The refused second start must not have opened a
  // session, or the balance would be 1.
  EXPECT_EQ(store.sessions, 0);
}

// A scripted server sends an empty error stack, so the client gets past its error check and has to
// judge the answer itself.
TEST_F(SessionTest, QueryRepliesOfTheWrongShapeAre10021) {
  struct Case {
    // One thing is off in each case: YES differs from Yes only in its letter case, Yes comes with
    // 7 bytes of length instead of 8, and Maybe is neither answer.
    const char *answer;
    int length_bytes;
  } cases[] = {{"YES", 8}, {"Yes", 7}, {"Maybe", 8}};
  for (const Case &c : cases) {
    pair.serve([&](transact_t *tr) {
      // The request is read to its end and dropped first, so the reply starts on the server's
      // turn.
      tr_receive_until_eot(tr);
      tr_discard_all(tr);
      bp_trans_write_error_stack(tr, nullptr, 0, 1);
      bp_trans_write_text(tr, 2, c.answer);
      // The number 1, most significant byte first. With length_bytes at 7 only the zeros are sent.
      uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 1};
      tr_write_bytes_eoc(tr, 3, bytes, c.length_bytes);
      tr_send_eot(tr);
      tr_end(tr);
      return 0;
    });
    bool exists = true;
    uint64_t length = 9;
    uint8_t tag[16] = {};
    error_stack_t *e = bp_trans_query_blob_length_client(pair.client, tag, 16, &exists, &length);
    ASSERT_NE(e, nullptr) << c.answer;
    EXPECT_EQ(std::string(es_message(e, 0)), "Error retrieving BLOB length.");
    // The outputs held true and 9 before the call. A failed query has to reset both, so a caller
    // cannot take old values for an answer.
    EXPECT_FALSE(exists);
    EXPECT_EQ(length, 0u);
    es_free(e);
    pair.join();
  }
}

// A session is started first, as otherwise the query would fail for the lack of one and not for
// its 15-byte tag. The second server half and the open session are left to TearDown.
TEST_F(SessionTest, WrongTagWidthIsReported) {
  pair.serve([&](transact_t *tr) {
    return bp_trans_transaction_start_server(tr, nullptr, access, vserver, &session) ? 1 : 0;
  });
  ASSERT_EQ(bp_trans_transaction_start_client(pair.client), nullptr);
  pair.join();
  pair.serve([&](transact_t *tr) { return bp_trans_query_blob_server(tr, nullptr, session); });
  uint8_t tag[15] = {};
  uint32_t refs = 1, v1, v2, v3, v4;
  uint64_t length = 1;
  error_stack_t *e = bp_trans_query_blob_client(pair.client, tag, 15, &refs, &length, &v1, &v2, &v3, &v4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(proto_messages(e), "Internal reference #CDD74710.|Error retrieving BLOB tag.|");
  EXPECT_EQ(refs, 0u);
  es_free(e);
}

// ---- greeting ----------------------------------------------------------------------------------

// What the client check makes of a server's bytes.
std::string check_against(const std::string &greeting, const std::string &answer, bool enterprise = false) {
  ProtoPair pair;
  std::string sent;
  pair.serve([&](transact_t *) {
    if (!greeting.empty()) cs_write(pair.server_cs, greeting.data(), static_cast<int64_t>(greeting.size()));
    char buffer[64];
    if (greeting.find("Command> ") != std::string::npos) {
      // The length of the line the client must send: BNTP-V1 with CR LF is 9 bytes, EBNNTP-V1 with
      // CR LF is 11.
      int64_t n = cs_read(pair.server_cs, buffer, enterprise ? 11 : 9);
      if (n > 0) sent.assign(buffer, static_cast<size_t>(n));
      if (!answer.empty()) cs_write(pair.server_cs, answer.data(), static_cast<int64_t>(answer.size()));
    }
    // Ends the server's stream, so a client that is still waiting for a prompt, as after a bare
    // "BNIP-V1 protocol", sees the end and returns.
    rs_multilink_shutdown(pair.server_cs->socket, 1);
    return 0;
  });
  error_stack_t *e = enterprise ? bp_trans_check_enterprise_greeting(pair.client_cs)
                                : bp_trans_check_greeting(pair.client_cs);
  rs_multilink_shutdown(pair.client_cs->socket, 1);  // a waiting server sees the end
  // sent is filled by the server lambda, so it may be read only after this.
  pair.join();
  std::string result = e == nullptr ? "ok" : std::to_string(es_get_code(e)) + " " + es_message(e, 0);
  if (e == nullptr) {
    EXPECT_EQ(sent, enterprise ? "EBNNTP-V1\r\n" : "BNTP-V1\r\n");
  }
  es_free(e);
  return result;
}

TEST(BpTransGreeting, ClientCheck) {
  // Its 11 bytes count towards the limit. 2001 - 11 = 1990 letters plus the prompt put 2001 bytes
  // after BNIP-V1, which is accepted; 2001 letters plus the prompt make 2012, which is too long.
  const std::string prompt = "\r\nCommand> ";
  struct Case {
    std::string greeting, answer;
    const char *expect;  // prefix of the result
  } cases[] = {
      {"BNIP-V1 protocol on x:1.\r\nThis is it.\r\nCommand> ", "OK\r\n", "ok"},
      {"BNIP-V1" + std::string(2001 - prompt.size(), 'a') + prompt, "OK\r\n", "ok"},
      {"BNIP-V1" + std::string(2001, 'a') + prompt, "OK\r\n", "10022 This server appears to be a Vuridodid-compatible server. However, its greeting message was implausibly long."},
      {"BNIP-EXHAUSTED", "", "10023"},
      {"BNIP-EXHAUSX", "", "10022 This server appears to be a Vuridodid-compatible server. However, it is running a version"},
      {"BNIP-V2 x", "", "10022 This server appears to be a Vuridodid-compatible server. However, it is running a version"},
      {"HTTP/1.1 400", "", "10022 This server is not a Vuridodid-compatible server."},
      {"", "", "10022 This server has either terminated"},
      {"BNIP-V1 protocol" + prompt, "OK\n", "10022 This server appears to be a Vuridodid-compatible server. However, it did not reply OK"},
      // The connection's own error says why the greeting ended.
      {"BNIP-V1 protocol", "", "50004"},
  };
  for (const Case &c : cases) {
    std::string got = check_against(c.greeting, c.answer);
    // rfind from position 0 can match only at the start, so 0 means that the result begins with
    // the expected text.
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.greeting.substr(0, 20) << " -> " << got;
  }
  // The enterprise check needs its own greeting: the ordinary one is refused even though the
  // server would answer OK.
  EXPECT_EQ(check_against("EBNNIP-V1 protocol" + prompt, "OK\r\n", true), "ok");
  EXPECT_EQ(check_against("BNIP-V1 protocol" + prompt, "OK\r\n", true).rfind("10022 This server is not an Enterprise", 0), 0u);
}

// Both halves are the real ones here. The interpreter returns 0 when the client's check has
// passed, against 2 after QUIT in the next test.
TEST(BpTransGreeting, InterpreterAgainstTheCheck) {
  ProtoPair pair;
  pair.serve([&](transact_t *) { return bp_trans_interactive_server(pair.server_cs, nullptr); });
  error_stack_t *e = bp_trans_check_greeting(pair.client_cs);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  es_free(e);
}

// A person at a terminal: commands and their answers, then QUIT.
TEST(BpTransGreeting, InterpreterCommands) {
  ProtoPair pair;
  pair.serve([&](transact_t *) { return bp_trans_interactive_server(pair.server_cs, nullptr); });
  // All lines are sent at once. FF FB 01 is a three-byte telnet command in the middle of a line,
  // and the line of blanks stands for a person pressing return.
  std::string input = "help\r\n   \r\nTESTING123\r\nMARKer\r\nfoo\xff\xfb\x01 bar\r\nquit\r\n";
  cs_write(pair.client_cs, input.data(), static_cast<int64_t>(input.size()));
  EXPECT_EQ(pair.join(), 2);
  // Closes the server's end, so the loop below reads the remaining output and then meets the end
  // of the stream.
  pair.close_server();
  std::string out;
  char buffer[4096];
  for (;;) {
    int64_t n = cs_read(pair.client_cs, buffer, 1);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > 100000) break;
  }
  EXPECT_EQ(out.rfind("BNIP-V1 protocol on ", 0), 0u) << out;
  // Unknown commands are echoed in upper case, and the telnet bytes are gone from FOO BAR. MARKer
  // is answered with Mark! and then also reported as unknown.
  for (const char *line : {"   HELP            - Writes out this help message.\r\n", "Loud and clear!\r\n",
                           "Mark!\r\nUnknown command \"MARKER\".\r\n", "Unknown command \"FOO BAR\".\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The blank line gets a prompt and nothing else.
  EXPECT_NE(out.find("(EXIT, LOGOUT and BYE also work).\r\nCommand> Command> Loud"), std::string::npos) << out;
}

// Outer blanks are trimmed and inner ones kept. FF FD 18 is dropped as three bytes and FF F0 as
// two, and control characters, the tab included, vanish without leaving a space.
TEST(ServerReadLine, BoundedAndTelnetAware) {
  struct Case {
    std::string input;
    // A line of 5000 letters is cut to 1024 and its rest is discarded, so the next line read is
    // "end". Text without a newline does not count as a line.
    std::vector<std::string> lines;
  } cases[] = {
      {"  a b  \nnext\n", {"a b", "next"}},
      {"x\xff\xfd\x18y\n", {"xy"}},
      {"x\xff\xf0y\n", {"xy"}},
      {"\x01\x02tab\there\n", {"tabhere"}},
      {std::string(5000, 'z') + "\nend\n", {std::string(1024, 'z'), "end"}},
      {"no newline", {}},
  };
  for (const Case &c : cases) {
    i_stream_t *in = is_new();
    is_att_block(in, c.input.data(), c.input.size());
    rope_t *line = rope_create_str(nullptr);
    std::vector<std::string> got;
    while (server_read_line(in, line)) got.push_back(rope_str(line));
    // After the last call the rope must be empty, even when the input ended in an unfinished line.
    EXPECT_TRUE(rope_is_empty(line));
    EXPECT_EQ(got, c.lines);
    rope_destroy(line);
    is_free(in);
  }
}

}  // namespace
