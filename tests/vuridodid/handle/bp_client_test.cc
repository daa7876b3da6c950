// The client connection's Open against a scripted server: settings the
// parser or the stores cannot use are refused before the client keeps any
// of them, random replies never stop the process, and the tear-down after
// a lost link reports the read error; a connect whose greeting or Hello
// reply cannot be taken fails with its error, never an assertion.
#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();


const std::map<int, std::string> kGood = {{2, "5"},   {3, "512"}, {4, "2048"},  {5, "8192"},
                                          {6, "1"},   {7, "1"},   {8, "1048576"}, {9, "1048576"},
                                          {10, "/d"}, {11, "7"},  {12, "-3"},   {14, "171"}};

// A connected client over the pair's client end (the client owns it then).
bp_client_t *adopt(ProtoPair *pair) {
  bp_client_t *c = bp_client_create_connected(pair->client_cs, pair->client, "V1", nullptr, "", 0,
                                              nullptr);
  pair->client_cs = nullptr;
  pair->client = nullptr;
  return c;
}

TEST(BpClientOpen, RefusesSettingsTheStoresCannotUse) {
  struct Case {
    int channel;
    std::string value;
    bool test_hashes;
    int32_t code;  // 0: accepted
  } cases[] = {
      {0, "", false, 0},
      {6, "0", false, 0},   {6, "5", false, 0},  {6, "6", false, 0},
      // Test functions fingerprint unrelated data alike: only where allowed.
      {6, "7", false, 9},   {6, "8", false, 9},  {6, "9", false, 9},  {6, "10", false, 9},
      {6, "7", true, 0},    {6, "10", true, 0},
      {7, "0", false, 0},   {7, "2", false, 0},
      // Buffers the parser's longest blocklets do not fit.
      {8, "65536", false, 9}, {9, "65536", false, 9},
  };
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    bp_client_allow_test_hash_functions(c.test_hashes);
    std::map<int, std::string> reply = kGood;
    if (c.channel != 0) reply[c.channel] = c.value;
    pair.serve([&](transact_t *tr) { return proto_scripted_open(tr, reply); });
    bp_client_t *client = adopt(&pair);
    error_stack_t *e = bp_client_open(client, BP_OPEN_RECOVER_BACKGROUND);
    pair.join();
    bp_client_allow_test_hash_functions(false);
    bp_settings_t *kept = bp_client_get_server_settings(client);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr) << c.channel << "=" << c.value << " " << proto_messages(e);
      EXPECT_EQ(bp_client_get_settings_count(client), 171u);
      EXPECT_EQ(bp_settings_get(kept, BP_SETTING_MEAN_BLOCKLET_LENGTH), 2048);
    } else {
      ASSERT_NE(e, nullptr) << c.channel << "=" << c.value;
      EXPECT_EQ(es_get_code(e), c.code) << proto_messages(e);
      // Nothing of a refused reply is kept.
      bp_settings_t *defaults = bp_settings_create();
      EXPECT_EQ(bp_settings_compare(kept, defaults, BP_SETTINGS_COMPARE_ALL, nullptr), 1);
      bp_settings_destroy(defaults);
      EXPECT_EQ(bp_client_get_settings_count(client), BP_CLIENT_SETTINGS_COUNT_UNKNOWN);
    }
    es_free(e);
    es_free(bp_client_disconnect_without_end(client));
    bp_client_destroy(client);
  }
}

// Any Open reply either opens with usable settings or fails; none stops
// the process (this runs under ASan/UBSan).
TEST(BpClientOpen, RandomRepliesNeverStopTheProcess) {
  std::mt19937_64 rng(0x6F70656E);
  const char *words[] = {"", "0", "1", "-1", "5", "7", "9", "10", "11", "512", "2048", "8192",
                         "65536", "4294967296", "-9223372036854775808", "9223372036854775807",
                         "x", "1e9", " 3", "268435456", "268435457", "131072"};
  int opened = 0;
  for (int round = 0; round < 200; ++round) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::map<int, std::string> reply = kGood;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      int channel = 2 + static_cast<int>(rng() % 13);
      if (rng() % 5 == 0) {
        std::string raw(rng() % 24, '\0');
        for (char &ch : raw) ch = static_cast<char>(rng());
        reply[channel] = raw;
      } else {
        reply[channel] = words[rng() % (sizeof words / sizeof *words)];
      }
    }
    pair.serve([&](transact_t *tr) { return proto_scripted_open(tr, reply); });
    bp_client_t *client = adopt(&pair);
    error_stack_t *e = bp_client_open(client, BP_OPEN_RECOVER_FOREGROUND);
    pair.join();
    if (e == nullptr) {
      ++opened;
      EXPECT_EQ(bp_client_check_server_settings(bp_client_get_server_settings(client)), nullptr);
    } else {
      int32_t code = es_get_code(e);
      EXPECT_TRUE(code == 9 || code == 10021 || code == -1) << code << " " << proto_messages(e);
    }
    es_free(e);
    es_free(bp_client_disconnect_without_end(client));
    bp_client_destroy(client);
  }
  EXPECT_GT(opened, 0);
}

// After a lost link both disconnects report code 10021; the tear-down
// names the failed read.
TEST(BpClientOpen, DisconnectAfterTheServerDroppedTheLink) {
  for (bool with_end : {false, true}) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    // The server takes the request and goes away without an answer.
    pair.serve([&](transact_t *tr) {
      tr_receive_until_eot(tr);
      pair.close_server();
      return 0;
    });
    bp_client_t *client = adopt(&pair);
    error_stack_t *e = bp_client_open(client, BP_OPEN_RECOVER_BACKGROUND);
    pair.join();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 10021);
    es_free(e);
    e = with_end ? bp_client_disconnect(client) : bp_client_disconnect_without_end(client);
    ASSERT_NE(e, nullptr) << with_end;
    EXPECT_EQ(es_get_code(e), 10021) << with_end;
    if (!with_end) {
      EXPECT_NE(proto_messages(e).find("Error reading from server."), std::string::npos) << proto_messages(e);
    }
    EXPECT_FALSE(bp_client_is_connected(client));
    es_free(e);
    bp_client_destroy(client);
  }
}

// The information block: every label, a list in one column, and the
// settings count the server did not send.
TEST(BpClientInformation, PrintsTheServerBlock) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  rope_t *names = rope_create_str("BP_SERVER_FEATURES_SML,BP_SERVER_FEATURES_BNP4");
  bp_server_features_t *features = bp_server_features_create(nullptr, 0, names);
  rope_destroy(names);
  bp_client_t *client = bp_client_create_connected(pair.client_cs, pair.client, "Server V9.1", features,
                                                   "", 7, nullptr);
  pair.client_cs = nullptr;
  pair.client = nullptr;
  bp_written out;
  bp_client_print_information(client, out.stream());
  std::string text = out.text();
  const std::string pad(27, ' ');
  for (const std::string &line :
       {std::string("\nServer Information\n------------------\n"), std::string("Version                  : Server V9.1\n"),
        std::string("Virtual server           : \n"), std::string("Settings count           : Unknown\n"),
        std::string("Features                 : BP_SERVER_FEATURES_SML\n") + pad + "BP_SERVER_FEATURES_BNP4\n",
        std::string("Differencing protocols   :\n"), std::string("Host                     : " + pair.host())})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  es_free(bp_client_disconnect_without_end(client));
  bp_client_destroy(client);
}

// One scripted Vuridodid server connection on loopback: the greeting
// (unless the peer only writes junk), then the given Hello reply; then it
// waits for the client to go.
class HelloPeer {
 public:
  explicit HelloPeer(std::function<void(transact_t *)> hello, bool greet = true) {
    host_ = orvik_test::reserved_loopback();
    error_stack_t *e = rs_multilink_listen(host_.c_str(), 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener_);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    if (e == nullptr) e = rs_socket_addr_get_port(rs_multilink_local_addr(listener_), &port_);
    es_free(e);
    thread_ = std::thread([this, hello, greet] {
      client_server_t *cs = nullptr;
      es_free(cs_accept(listener_, 10000, nullptr, &cs));
      if (cs == nullptr) return;
      cs_set_read_timeout(cs, 10000);
      if (!greet) {
        const char junk[] = "not a greeting\r\n";
        cs_write(cs, junk, sizeof junk - 1);
      } else if (bp_trans_interactive_server(cs, nullptr) == 0) {
        transact_t *tr = tr_new(cs);
        proto_catch([&] {
          hello(tr);
          tr_receive_until_eot(tr);  // the client closes: the frame catches it
          return 0;
        });
        tr_destroy(tr);
      }
      cs_close(cs);
    });
  }
  ~HelloPeer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ != nullptr) rs_multilink_destroy(listener_);
  }
  const std::string &host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  std::string host_;
  uint16_t port_ = 0;
  multi_link_socket_t *listener_ = nullptr;
  std::thread thread_;
};

// A greeting or Hello reply the client cannot take ends the connect with
// its error after the clean-up, never an assertion; the same client,
// unconnected, tries again.
TEST(BpClientConnect, HelloRepliesItCannotTakeFailTheConnect) {
  struct Case {
    const char *what;
    bool greet;
    const char *banner, *info;
    int32_t server_code;  // an error reply; 0: success
    int32_t code;
    const char *message;  // the first entry, as a prefix
  } cases[] = {
      {"no greeting", false, "", "", 0, 10022, ""},
      {"banner without a version", true, "peer", "CHANNELS=32", 0, 10022,
       "The client version could not be determined from the version string \"peer\""},
      {"version that does not parse", true, "peer Vx.y", "CHANNELS=32", 0, 10022,
       "The client version could not be determined from the version string \"peer Vx.y\""},
      {"33 channels", true, "peer V3.9.7", "CHANNELS=33", 0, 10021,
       "The session parameter of 33 transaction channels exceeds"},
      {"an error reply", true, "peer V3.9.7", "CHANNELS=32", 10022, 10022, "refused"},
  };
  bp_client_t *client = bp_client_create();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HelloPeer peer(
        [&](transact_t *tr) {
          error_stack_t *why = c.server_code != 0 ? es_new(c.server_code, "refused") : nullptr;
          proto_scripted_hello(tr, c.banner, c.info, "BP_SERVER_FEATURES_BNP4", why);
          es_free(why);
        },
        c.greet);
    error_stack_t *e = bp_client_connect(client, nullptr, peer.host().c_str(), peer.port(), "", nullptr, 4,
                                         10000, false, false, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), c.code) << proto_messages(e);
    EXPECT_EQ(std::string(es_message(e, 0)).rfind(c.message, 0), 0u) << proto_messages(e);
    EXPECT_FALSE(bp_client_is_connected(client));
    es_free(e);
  }
  bp_client_destroy(client);
}

TEST(BpClientConnect, PortsOutsideTheRangeAreRefusedBeforeAnySocket) {
  for (uint32_t port : {0u, 65536u, 70000u}) {
    bp_client_t *client = bp_client_create();
    error_stack_t *e = bp_client_connect(client, nullptr, "127.0.0.1", port, "", nullptr, 0, 1000,
                                         false, false, nullptr, nullptr);
    ASSERT_NE(e, nullptr) << port;
    EXPECT_EQ(es_get_code(e), 8) << port;
    EXPECT_FALSE(bp_client_is_connected(client));
    es_free(e);
    bp_client_destroy(client);
  }
}

}  // namespace
