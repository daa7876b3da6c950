// Link compression and differencing selection: the client's choice rules,
// and both halves over loopback including refusals and the fall-backs.
#include "vuridodid/lib/proto/bp_trans_select.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialised at namespace scope so that the library is started before any test body runs.
const bool kStarted = bp_test_start_library();

// Parsing ignores case, as "BnP3" and "bnp4" show, but takes whole names only: "BNP34" and "BNP"
// fail.
TEST(BpBnpVersion, NamesAndParse) {
  uint32_t id = 1;
  for (const char *text : {"none", "BnP3", "bnp4"}) EXPECT_TRUE(bp_bnp_version_parse(text, &id)) << text;
  // Holds the value of the loop's last name, "bnp4"; the ids of the first two are not compared.
  EXPECT_EQ(id, 4u);
  for (const char *text : {"BNP34", "BNP", "", "Unknown"}) {
    EXPECT_FALSE(bp_bnp_version_parse(text, &id)) << text;
    // A failed parse overwrites the output with this value instead of leaving the earlier id in
    // place.
    EXPECT_EQ(id, 0x7FFFFFFFu);
  }
  // The value a failed parse leaves counts as known, so this check cannot stand in for the parse's
  // return value.
  EXPECT_TRUE(bp_bnp_version_is_known(0x7FFFFFFF));
  for (uint32_t bad : {1u, 2u, 5u}) EXPECT_FALSE(bp_bnp_version_is_known(bad));
  EXPECT_STREQ(bp_bnp_version_name(3), "BNP3");
}

TEST(BpTransSelect, ClientChoices) {
  EXPECT_EQ(bp_trans_choose_compression("None,RLC,BZip2,FastGZip,GZip,LZJB"), 7u);
  // GZip wins although BZip2 is listed first, and the space after the comma does no harm.
  EXPECT_EQ(bp_trans_choose_compression("BZip2, GZip"), 2u);
  // The client matches offered names by exact case, so "gzip" gives the same 11 as an empty offer.
  EXPECT_EQ(bp_trans_choose_compression("gzip"), 11u);
  EXPECT_EQ(bp_trans_choose_compression(""), 11u);
  // Versions 3 and 4 stand in for each other: a request for 3 against "BNP4" gives 4. Neither
  // falls back to "None", and a request for 0 fails unless "None" is offered. Spaces around names
  // are ignored, but "bnp3" in an offer does not match.
  struct Case {
    const char *offer;
    uint32_t requested, chosen;  // chosen 99: error 7
  } cases[] = {
      {"BNP4", 3, 4}, {"BNP3", 4, 3}, {"None", 3, 99}, {"None,BNP3", 0, 0},
      {"BNP3,BNP4", 0, 99}, {" BNP4 , BNP3", 4, 4}, {"bnp3", 3, 99},
  };
  for (const Case &c : cases) {
    uint32_t v = 55;
    error_stack_t *e = bp_trans_choose_difference(c.offer, c.requested, &v);
    if (c.chosen == 99) {
      ASSERT_NE(e, nullptr) << c.offer;
      EXPECT_EQ(es_get_code(e), 7);
    } else {
      EXPECT_EQ(e, nullptr) << c.offer;
      EXPECT_EQ(v, c.chosen) << c.offer;
    }
    es_free(e);
  }
}

class BpTransSelectPair : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so exchanges share a connection only within one
  // test body.
  ProtoPair pair;
};

TEST_F(BpTransSelectPair, CompressionBothHalves) {
  ASSERT_TRUE(pair.ok());
  struct Case {
    const char *configured;
    uint32_t chosen;
    int verdict;
  } cases[] = {{"*", 7, 0}, {"FastGZip", 4, 0}, {"GZip", 2, 0}};
  for (const Case &c : cases) {
    // Neither half may leave its 99 behind; the server's lambda writes through a reference, so
    // server_id is read only after the join.
    uint32_t server_id = 99, client_id = 99;
    pair.serve([&](transact_t *tr) { return bp_trans_select_compression_server(tr, nullptr, c.configured, &server_id); });
    rope_t *offer = rope_create_str(nullptr);
    error_stack_t *e = bp_trans_select_compression_client(pair.client, offer, &client_id);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    EXPECT_EQ(pair.join(), c.verdict);
    EXPECT_EQ(client_id, c.chosen);
    EXPECT_EQ(server_id, c.chosen);
    // The client hands back the offer it received: "*" arrives as the full list, a configured name
    // as it stands.
    EXPECT_STREQ(rope_str(offer), strcmp(c.configured, "*") == 0 ? BP_TRANS_COMPRESSION_ALL : c.configured);
    rope_destroy(offer);
  }
}

// A client that picks what it likes; the server's verdict and what the
// client then reads.
int pick(transact_t *tr, const char *name, const char *transaction, error_stack_t **reply) {
  return proto_catch([&] {
    bp_trans_write_text(tr, 0, transaction);
    char offer[256];
    // The offer is read but not consulted; the name goes out whatever the server listed, which a
    // client following the choice rules would not do.
    bp_trans_read_text(tr, 2, offer, sizeof offer);
    bp_trans_write_text(tr, 1, name);
    tr_send_eot(tr);
    *reply = bp_trans_read_error_stack(tr, 0, 1);
    return 0;
  });
}

TEST(BpTransSelectRefusals, ServerRefusesWhatItDidNotOffer) {
  bp_config_t *config = bp_config_create();
  config->differencing = "None,BNP3";
  // Refusal covers names that are unknown, names known but not offered (BNP4 against "None,BNP3")
  // and "Bye". The server ignores case in the answer, so "gzip" and "bnp3" pass here although the
  // client's own choice rules would not match them in an offer.
  struct Case {
    const char *transaction, *configured, *name;
    int verdict;
  } cases[] = {
      {"SelectCompression", "FastGZip", "GZip", 2},
      {"SelectCompression", "FastGZip", "Bye", 2},
      {"SelectCompression", "*", "Zstd", 2},
      {"SelectCompression", "*", "gzip", 0},
      {"SelectDifference", "", "BNP4", 2},
      {"SelectDifference", "", "bnp3", 0},
      {"SelectDifference", "", "Bye", 2},
      {"SelectDifference", "", "BNP5", 2},
  };
  for (const Case &c : cases) {
    // A verdict of 2 ends the connection, so each case gets its own pair.
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    uint32_t value = 0;
    pair.serve([&](transact_t *tr) {
      // Index 6 is the first letter after "Select": 'C' for compression, 'D' for difference. The
      // difference cases take their offer from config and leave configured unused.
      if (c.transaction[6] == 'C') return bp_trans_select_compression_server(tr, nullptr, c.configured, &value);
      return bp_trans_select_difference_server(tr, nullptr, config, &value);
    });
    error_stack_t *reply = nullptr;
    pick(pair.client, c.name, c.transaction, &reply);
    EXPECT_EQ(pair.join(), c.verdict) << c.transaction << " " << c.name;
    if (c.verdict == 2) {
      ASSERT_NE(reply, nullptr) << c.name;
      EXPECT_EQ(std::string(es_message(reply, 0)), "Malformed error code returned by server.");
    } else {
      EXPECT_EQ(reply, nullptr) << proto_messages(reply);
    }
    es_free(reply);
  }
  bp_config_destroy(config);
}

TEST_F(BpTransSelectPair, DifferenceFallsBackAndRunsTwice) {
  ASSERT_TRUE(pair.ok());
  bp_config_t *config = bp_config_create();
  config->differencing = "None,BNP3";
  // With only BNP3 on offer, 4 tests the fall-back and 3 the direct match; the second pass also
  // shows that the connection survives a completed selection.
  for (uint32_t requested : {4u, 3u}) {
    uint32_t server_v = 99, client_v = 99;
    pair.serve([&](transact_t *tr) { return bp_trans_select_difference_server(tr, nullptr, config, &server_v); });
    rope_t *offer = rope_create_str(nullptr);
    error_stack_t *e = bp_trans_select_difference_client(pair.client, offer, &client_v, requested);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    EXPECT_EQ(pair.join(), 0);
    EXPECT_EQ(client_v, 3u);
    EXPECT_EQ(server_v, 3u);
    EXPECT_STREQ(rope_str(offer), "None,BNP3");
    rope_destroy(offer);
  }
  // An unsupported request still runs the exchange and ends it with "Bye".
  uint32_t server_v = 99, client_v = 99;
  pair.serve([&](transact_t *tr) { return bp_trans_select_difference_server(tr, nullptr, config, &server_v); });
  // Version 2 is not a known one, so the client reports error 7 itself; the null offer shows that
  // the caller need not collect the list.
  error_stack_t *e = bp_trans_select_difference_client(pair.client, nullptr, &client_v, 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 7);
  // "Bye" gives the server half a result of 2, so this exchange has to come last on the shared
  // pair.
  EXPECT_EQ(pair.join(), 2);
  es_free(e);
  bp_config_destroy(config);
}

}  // namespace
