// The transaction base: error replies and records (golden bytes, malformed
// forms), records, connection information, and Hello, SelectServer, SML and
// Ping with their server halves over loopback; every half against random
// peers.
#include "vuridodid/lib/proto/bp_trans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/proto/halves_script.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> take_all(transact_t *tr, uint32_t channel) {
  std::vector<uint8_t> bytes(tr_channel_available(tr, channel));
  if (!bytes.empty()) tr_channel_take(tr, channel, bytes.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> record_of(error_stack_t *stack) {
  rope_t *r = rope_create_str(nullptr);
  bp_trans_encode_error_record(stack, r);
  std::vector<uint8_t> bytes(rope_data(r), rope_data(r) + rope_length(r));
  rope_destroy(r);
  return bytes;
}

TEST(BpTransRecord, GoldenBytes) {
  EXPECT_EQ(record_of(nullptr), (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 0}));
  error_stack_t *e = es_new(10021, "abc");
  EXPECT_EQ(record_of(e), (std::vector<uint8_t>{0, 0, 0, 0x0B, 0, 0, 0x27, 0x25, 0, 0, 0, 3, 'a',
                                                'b', 'c'}));
  EXPECT_EQ(bp_trans_error_record_size(e), 11u);
  EXPECT_EQ(bp_trans_error_record_size(nullptr), 4u);
  es_free(e);
}

TEST(BpTransRecord, DecodeRoundTripAndMalformed) {
  error_stack_t *e = es_new(10027, "first");
  es_add(e, "second");
  std::vector<uint8_t> bytes = record_of(e);
  bytes.push_back(0x55);  // the next record's byte stays unread
  error_stack_t *got = nullptr;
  uint64_t used = 0;
  ASSERT_EQ(bp_trans_decode_error_record(bytes.data(), bytes.size(), &got, &used), nullptr);
  EXPECT_EQ(used, bytes.size() - 1);
  EXPECT_EQ(proto_messages(got), "first|second|");
  EXPECT_EQ(es_get_code(got), 10027);
  es_free(got);
  es_free(e);

  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    int32_t code;  // of the stack read; 0: none
  } cases[] = {
      {{0, 0, 0, 4, 0, 0, 0, 9}, true, 9},                    // code without text: still a failure
      {{0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0}, true, 9},        // the same with an empty text field
      {{0, 0, 0, 3, 0, 0, 0, 0}, false, 0},                   // size below its fields
      {{0, 0, 0, 6, 0, 0, 0, 9, 0, 0}, false, 0},             // no room for the length field
      {{0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 5}, false, 0},       // text beyond the record
      {{0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 1}, false, 0},       // record cut short
      {{0, 0, 0, 10, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, true, 0}, // code 0 with padding
      {{0, 0, 0}, false, 0},
  };
  for (const Case &c : cases) {
    error_stack_t *r = bp_trans_decode_error_record(c.bytes.data(), c.bytes.size(), &got, &used);
    EXPECT_EQ(r == nullptr, c.ok) << proto_messages(r);
    if (r != nullptr) {
      EXPECT_EQ(es_get_code(r), 10021);
    }
    EXPECT_EQ(es_code_or_zero(got), c.code) << c.bytes.size();
    es_free(got);
    got = nullptr;
    es_free(r);
  }
}

// A stack whose serial text is empty travels in the short form (size 4,
// then the code); read back, alone or relayed, it is still a failure with
// its code, never a success.
TEST(BpTransRecord, ACodeWithoutTextStaysAFailure) {
  const std::vector<uint8_t> fixture = {0, 0, 0, 4, 0, 0, 0x27, 0x25};  // code 10021
  error_stack_t *empty = es_new(10021, "%s", "");
  EXPECT_EQ(record_of(empty), fixture);
  EXPECT_EQ(bp_trans_error_record_size(empty), 4u);
  es_free(empty);
  // A peer's text that starts with a NUL reads as an empty text, and is
  // passed on in the short form.
  const std::vector<uint8_t> nul_text = {0, 0, 0, 9, 0, 0, 0x27, 0x25, 0, 0, 0, 1, 0};
  for (const std::vector<uint8_t> &bytes : {fixture, nul_text}) {
    error_stack_t *got = nullptr;
    uint64_t used = 0;
    ASSERT_EQ(bp_trans_decode_error_record(bytes.data(), bytes.size(), &got, &used), nullptr);
    EXPECT_EQ(used, bytes.size());
    ASSERT_NE(got, nullptr) << bytes.size();
    EXPECT_EQ(es_get_code(got), 10021);
    std::vector<uint8_t> relayed = record_of(got);
    EXPECT_EQ(relayed, fixture);
    es_free(got);
    got = nullptr;
    ASSERT_EQ(bp_trans_decode_error_record(relayed.data(), relayed.size(), &got, &used), nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(es_get_code(got), 10021);
    es_free(got);
  }
}

TEST(BpTransRecord, RandomInputNeverStops) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes(random() % 40);
    for (auto &b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 16);
    error_stack_t *got = nullptr;
    uint64_t used = 0;
    error_stack_t *r = bp_trans_decode_error_record(bytes.data(), bytes.size(), &got, &used);
    if (r == nullptr) {
      EXPECT_LE(used, bytes.size());
    }
    es_free(r);
    es_free(got);
    bp_operation_statistics_t stats;
    bp_trans_decode_op_stats(bytes.data(), bytes.size(), &stats);
    std::string text(bytes.begin(), bytes.end());
    array_t *clusters = array_new(sizeof(uint32_t));
    es_free(bp_trans_parse_cluster_list(clusters, text.c_str()));
    array_free(clusters);
    uint64_t values[3], count = 0;
    if (bp_trans_parse_u64_array(bytes.data(), bytes.size(), 3, values, &count) && count <= 3) {
      EXPECT_GE(bytes.size(), 4 + count * 8);
    }
  }
}

TEST(BpTransRecord, OperationStatistics) {
  uint8_t bytes[25];
  bp_operation_statistics_t in;
  bp_operation_statistics_init(&in);
  in.input_bytes = 1;
  in.unique_bytes_before_compression = 2;
  in.unique_bytes_after_compression = 0x0102030405060708ull;
  in.valid = 1;
  bp_trans_encode_op_stats(&in, bytes);
  EXPECT_EQ(en_load_be64(bytes + 16), 0x0102030405060708ull);
  EXPECT_EQ(bytes[24], 1);
  bp_operation_statistics_t out;
  bp_operation_statistics_init(&out);
  bytes[24] = 0;
  ASSERT_TRUE(bp_trans_decode_op_stats(bytes, 25, &out));
  EXPECT_EQ(out.valid, 0u);
  ASSERT_TRUE(bp_trans_decode_op_stats(bytes, 24, &out));
  EXPECT_EQ(out.valid, 1u);  // the older form carries no flag
  EXPECT_FALSE(bp_trans_decode_op_stats(bytes, 23, &out));
}

TEST(BpTransRecord, ClusterList) {
  array_t *a = array_new(sizeof(uint32_t));
  for (uint32_t v : {1u, 2u, 3u}) array_append(a, &v);
  rope_t *r = rope_create_str(nullptr);
  bp_trans_format_cluster_list(a, r);
  EXPECT_STREQ(rope_str(r), "1,2,3");
  array_free(a);
  rope_destroy(r);

  a = array_new(sizeof(uint32_t));
  error_stack_t *e = bp_trans_parse_cluster_list(a, "1,x,3");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 8);
  EXPECT_NE(proto_messages(e).find("Error parsing received cluster number \"x\"."), std::string::npos);
  EXPECT_EQ(array_count(a), 3u);
  EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 2)), 3u);
  es_free(e);
  array_free(a);
  a = array_new(sizeof(uint32_t));
  EXPECT_EQ(bp_trans_parse_cluster_list(a, ""), nullptr);
  EXPECT_EQ(array_count(a), 0u);
  e = bp_trans_parse_cluster_list(a, "4294967296,7");
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(array_count(a), 2u);
  es_free(e);
  array_free(a);
}

TEST(BpTransRecord, ParseU64Array) {
  uint8_t buffer[4 + 16];
  en_store_be32(buffer, 5);  // more sent than the caller takes
  en_store_be64(buffer + 4, 11);
  en_store_be64(buffer + 12, 12);
  uint64_t values[2] = {9, 9}, count = 0;
  EXPECT_TRUE(bp_trans_parse_u64_array(buffer, sizeof buffer, 2, values, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(values[1], 12u);
  EXPECT_FALSE(bp_trans_parse_u64_array(buffer, 12, 2, values, &count));
  EXPECT_EQ(values[0], 0u);  // zeroed first
}

class BpTransPair : public ::testing::Test {
 protected:
  ProtoPair pair;
};

// The reply the server half writes, as the client reads it.
TEST_F(BpTransPair, ErrorReplyGoldenBytesAndReadBack) {
  ASSERT_TRUE(pair.ok());
  error_stack_t *e = es_new(10021, "abc");
  es_add(e, "de");
  pair.serve([&](transact_t *tr) {
    bp_trans_write_error_stack(tr, e, 0, 1);
    tr_send_eot(tr);
    return 0;
  });
  tr_receive_until_eot(pair.client);
  EXPECT_EQ(take_all(pair.client, 0), (std::vector<uint8_t>{0, 0, 0x27, 0x25}));
  std::vector<uint8_t> text = take_all(pair.client, 1);
  EXPECT_EQ(std::string(text.begin(), text.end()), "abc\n-\nde");
  pair.join();
  es_free(e);
}

TEST_F(BpTransPair, ErrorReplyForms) {
  ASSERT_TRUE(pair.ok());
  struct Case {
    std::vector<uint8_t> code;
    std::string text;
    const char *expect;  // messages, "" for success
  } cases[] = {
      {{0, 0, 0, 0}, "ignored", ""},
      {{0, 0, 0x27, 0x1B}, "x\n-\ny", "x|y|"},
      {{0, 0, 1}, "t", "Malformed error code returned by server.|Network connection lost.|"},
      {{0, 0, 0, 1, 2}, "t", "Malformed error code returned by server.|Network connection lost.|"},
      {{0, 0, 0, 5}, "", "Malformed error stack returned by server.|Network connection lost.|"},
  };
  for (const Case &c : cases) {
    pair.serve([&](transact_t *tr) {
      tr_write_bytes_eoc(tr, 0, c.code.data(), c.code.size());
      tr_write_bytes_eoc(tr, 1, c.text.data(), c.text.size());
      tr_send_eot(tr);
      tr_receive_until_eot(tr);
      tr_end(tr);
      return 0;
    });
    error_stack_t *got = nullptr;
    EXPECT_EQ(proto_catch([&] {
                tr_send_eot(pair.client);
                tr_receive_until_eot(pair.client);
                got = bp_trans_read_error_stack(pair.client, 0, 1);
                tr_end(pair.client);
                return 0;
              }),
              0);
    EXPECT_EQ(proto_messages(got), c.expect);
    if (got != nullptr && c.code.size() == 4 && c.text != "") {
      EXPECT_EQ(es_get_code(got), 10011);
    }
    es_free(got);
    pair.join();
  }
}

TEST_F(BpTransPair, ErrorRecordsOverAChannel) {
  ASSERT_TRUE(pair.ok());
  error_stack_t *e = es_new(10021, "abc");
  pair.serve([&](transact_t *tr) {
    es_free(bp_trans_write_error_record(tr, 3, nullptr));
    es_free(bp_trans_write_error_record(tr, 3, e));
    uint8_t no_text[] = {0, 0, 0, 4, 0, 0, 0x27, 0x25};
    tr_write_bytes(tr, 3, no_text, sizeof no_text);
    uint8_t bad[] = {0, 0, 0, 6, 0, 0, 0, 1, 0, 0};
    tr_write_bytes(tr, 3, bad, sizeof bad);
    tr_send_eoc(tr, 3);
    tr_send_eot(tr);
    return 0;
  });
  tr_receive_until_eot(pair.client);
  error_stack_t *got = nullptr;
  EXPECT_EQ(bp_trans_read_error_record(pair.client, 3, &got), nullptr);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(bp_trans_read_error_record(pair.client, 3, &got), nullptr);
  EXPECT_EQ(proto_messages(got), "abc|");
  EXPECT_EQ(es_get_code(got), 10021);
  es_free(got);
  // A code without text is a failure with that code.
  EXPECT_EQ(bp_trans_read_error_record(pair.client, 3, &got), nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(es_get_code(got), 10021);
  es_free(got);
  error_stack_t *r = bp_trans_read_error_record(pair.client, 3, &got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(es_get_code(r), 10021);
  es_free(r);
  pair.join();
  es_free(e);
}

TEST_F(BpTransPair, HelloAgreesOnChannelsAndFeatures) {
  ASSERT_TRUE(pair.ok());
  cs_set_id(pair.client_cs, 77);
  pair.serve([](transact_t *tr) { return bp_trans_hello_server(tr, nullptr); });
  rope_t *banner = rope_create_str(nullptr);
  bp_server_features_t *features = nullptr;
  error_stack_t *e = bp_trans_hello_client(pair.client, nullptr, banner, &features);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  EXPECT_NE(std::string(rope_str(banner)).find("Vuridodid"), std::string::npos);
  ASSERT_NE(features, nullptr);
  EXPECT_TRUE(bp_server_features_has(features, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH));
  EXPECT_EQ(tr_channel_count(pair.client), 32u);
  EXPECT_EQ(tr_channel_count(pair.server), 32u);
  EXPECT_STREQ(tr_name(pair.server), "77");
  bp_server_features_destroy(features);

  // Withheld features leave both forms; the next transaction still runs.
  pair.serve([](transact_t *tr) {
    return bp_trans_hello_server_features(tr, nullptr, 1u << BP_SERVER_FEATURES_QUERY_BLOB_LENGTH);
  });
  e = bp_trans_hello_client(pair.client, nullptr, banner, &features);
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  EXPECT_FALSE(bp_server_features_has(features, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH));
  bp_server_features_destroy(features);
  rope_destroy(banner);
}

TEST_F(BpTransPair, HelloClientChecksTheServer) {
  ASSERT_TRUE(pair.ok());
  struct Case {
    const char *banner, *info;
    uint32_t channels;  // 0: an error is expected
    const char *error;
  } cases[] = {
      {"Vuridodid Developer V3.1.4", "CONNECTION_ID=1", 16, nullptr},
      {"Vuridodid Developer V3.2.0", "CONNECTION_ID=1", 32, nullptr},
      {"Vuridodid Developer V3.9.7", "CHANNELS=20", 20, nullptr},
      {"Vuridodid Developer V3.9.7", "CHANNELS=33",
       0, "The session parameter of 33 transaction channels exceeds the clients requested channel count of 32."},
      {"Vuridodid Developer V3.9.7", "CHANNELS=0", 0, "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero."},
      {"Vuridodid Developer V3.9.7", "CHANNELS", 0, "Invalid 'CHANNELS' value '' conversion returned error No value."},
      {"no version here", "CHANNELS=4", 0,
       "The client version could not be determined from the version string \"no version here\", error \"Version not found.\"."},
  };
  for (const Case &c : cases) {
    tr_set_channel_count(pair.client, 16);
    pair.serve([&](transact_t *tr) {
      proto_scripted_hello(tr, c.banner, c.info, "", nullptr);
      return 0;
    });
    rope_t *banner = rope_create_str(nullptr);
    bp_server_features_t *features = nullptr;
    error_stack_t *e = bp_trans_hello_client(pair.client, nullptr, banner, &features);
    pair.join();
    if (c.channels != 0) {
      EXPECT_EQ(e, nullptr) << c.banner << " " << proto_messages(e);
      EXPECT_EQ(tr_channel_count(pair.client), c.channels) << c.banner << " " << c.info;
      EXPECT_NE(features, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string(es_message(e, 0)), c.error);
      EXPECT_EQ(features, nullptr);
    }
    es_free(e);
    if (features != nullptr) bp_server_features_destroy(features);
    rope_destroy(banner);
  }
}

TEST_F(BpTransPair, HelloServerRefusesOtherProtocolsAndKeepsCountAbove32) {
  ASSERT_TRUE(pair.ok());
  tr_set_channel_count(pair.server, 20);
  pair.serve([](transact_t *tr) { return bp_trans_hello_server(tr, nullptr); });
  error_stack_t *result = nullptr;
  proto_catch([&] {
    transact_t *tr = pair.client;
    bp_trans_write_text(tr, 0, "Hello");
    bp_trans_write_text(tr, 1, "BNSP-V26");
    bp_trans_write_text(tr, 2, "Other V3.9.7");
    bp_trans_write_text(tr, 3, "CHANNELS=33,CONNECTION_ID=\x01");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    result = bp_trans_read_error_stack(tr, 1, 2);
    tr_end(tr);
    return 0;
  });
  EXPECT_EQ(pair.join(), 2);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(es_get_code(result), 10022);
  EXPECT_NE(proto_messages(result).find("unknown protocol \"BNSP-V26\""), std::string::npos);
  EXPECT_EQ(tr_channel_count(pair.server), 20u);
  es_free(result);
}

TEST_F(BpTransPair, SelectServerRules) {
  ASSERT_TRUE(pair.ok());
  bp_config_t *config = bp_config_create();
  bp_config_add_vserver(config, "default")->desc = "the default";
  bp_vserver_t *other = bp_config_add_vserver(config, "other");
  other->domain_alias = "backup.example, vault";
  bp_vserver_t *off = bp_config_add_vserver(config, "off");
  off->enabled = false;
  bp_vserver_t *narrow = bp_config_add_vserver(config, "narrow");
  narrow->client_ip = "10.0.0.0/8";
  bp_vserver_t *full = bp_config_add_vserver(config, "full");
  full->max_clients = 1;
  full->connections = 1;
  struct Case {
    const char *id, *domain;
    const char *chosen;  // null: refused
    int32_t code;
  } cases[] = {
      {"", "", "default", 0},
      {"", "vault", "other", 0},
      {"", "nowhere", "default", 0},
      {"other", "", "other", 0},
      {"missing", "", nullptr, 10026},
      {"a:b", "", nullptr, 10026},
      {"", "fe80::1", "default", 0},
      {"", "a b", nullptr, 10026},
      {"off", "", nullptr, 10025},
      {"narrow", "", nullptr, 10024},
      {"full", "", nullptr, 10019},
  };
  for (const Case &c : cases) {
    bp_vserver_t *chosen = nullptr;
    pair.serve([&](transact_t *tr) { return bp_trans_select_server_server(tr, nullptr, config, &chosen); });
    error_stack_t *e = bp_trans_select_server_client(pair.client, c.domain, c.id);
    int verdict = pair.join();
    if (c.chosen != nullptr) {
      EXPECT_EQ(e, nullptr) << c.id << "/" << c.domain << " " << proto_messages(e);
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->id, c.chosen);
      EXPECT_EQ(verdict, 0);
      bp_config_vserver_release(chosen);
    } else {
      ASSERT_NE(e, nullptr) << c.id;
      EXPECT_EQ(es_get_code(e), c.code) << c.id << " " << proto_messages(e);
      EXPECT_EQ(chosen, nullptr);
      EXPECT_EQ(verdict, 2);
    }
    es_free(e);
  }
  full->connections = 0;
  bp_config_destroy(config);
}

TEST_F(BpTransPair, SmlIsNotAgreedWithoutBundles) {
  ASSERT_TRUE(pair.ok());
  bp_captured_log log;
  pair.serve([](transact_t *tr) { return bp_trans_sml_server(tr, nullptr); });
  int dummy = 0;
  error_stack_t *e = bp_trans_sml_client(pair.client, reinterpret_cast<rs_sml_t *>(&dummy), log.log());
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  // The session goes on after it.
  pair.serve([](transact_t *tr) { return bp_trans_ping_server(tr, nullptr); });
  e = bp_trans_ping_client(pair.client);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
}

TEST_F(BpTransPair, CutConnectionIsNetworkLoss) {
  ASSERT_TRUE(pair.ok());
  pair.serve([&](transact_t *tr) {
    tr_receive_until_eot(tr);
    pair.close_server();
    return 0;
  });
  error_stack_t *e = bp_trans_ping_client(pair.client);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10021);
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Network connection lost.");
  es_free(e);
}

// Every half against peers writing random records (the twin of the
// libFuzzer target fuzz-bp-trans-halves): words the halves look for mixed
// with noise, ends and EOTs in random places. Each half ends, the process
// goes on, and the next connection carries a Ping.
TEST_F(BpTransPair, HalvesAgainstRandomPeers) {
  std::mt19937 random(13);
  const char *words[] = {"OK", "Bye", "SHA-DES", "SHA256-AES256", "System", "None", "BNP3",
                         "BNP4", "Ping", "Authenticate", "vs", "1"};
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> script = {static_cast<uint8_t>(round & 1), static_cast<uint8_t>(round / 2)};
    for (int record = random() % 8; record > 0; --record) {
      std::string bytes;
      if (random() % 2) {
        bytes = words[random() % 12];
      } else {
        for (int n = random() % 70; n > 0; --n) bytes += static_cast<char>(random());
      }
      script.push_back(static_cast<uint8_t>(random() % 8));
      script.push_back(static_cast<uint8_t>(random() % 16 == 0 ? 4 : random() % 4));
      script.push_back(static_cast<uint8_t>(bytes.size()));
      script.insert(script.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(halves::run(script.data(), script.size())) << round;
  }
  ASSERT_TRUE(pair.ok());
  pair.serve([](transact_t *tr) { return bp_trans_ping_server(tr, nullptr); });
  error_stack_t *e = bp_trans_ping_client(pair.client);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  es_free(e);
}

}  // namespace
