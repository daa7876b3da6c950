// The SML transaction switching both ends of a session to an SML bundle:
// the service's address is an SML interface with a multiplier, so both
// ends want SML, agree, and the session's next transactions run over the
// bundle's strands.
#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"

TEST(BpTransSml, BothEndsSwitchToABundleAndTheSessionGoesOn) {
  rs_thread_package_init();
  rs_sml_t *sml = rs_sml_new();
  ASSERT_NE(sml, nullptr);
  log_t *log = log_new_console("sml");
  std::string host = orvik_test::reserved_loopback();
  error_stack_t *e = rs_sml_configure(sml, log, "", (host + "/M3,*").c_str());
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  rs_sml_set_port(sml, 0);
  ASSERT_TRUE(sml_threads_start(sml->threads));
  {
    ProtoPair pair(nullptr, false, sml);
    ASSERT_TRUE(pair.ok());
    pair.serve([](transact_t *tr) { return bp_trans_sml_server(tr, nullptr); });
    e = bp_trans_sml_client(pair.client, sml, nullptr);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    EXPECT_EQ(pair.join(), 0);
    EXPECT_EQ(pair.client_cs->socket->mode, (uint32_t)(MULTILINK_CLIENT | MULTILINK_SML_ENABLED));
    EXPECT_EQ(pair.server_cs->socket->mode, (uint32_t)(MULTILINK_ACCEPTED | MULTILINK_SML_ENABLED));
    ASSERT_NE(pair.client_cs->socket->bundle, nullptr);
    EXPECT_EQ(pair.client_cs->socket->bundle->strands->size(), 3u);
    for (int i = 0; i < 3; ++i) {
      pair.serve([](transact_t *tr) { return bp_trans_ping_server(tr, nullptr); });
      e = bp_trans_ping_client(pair.client);
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      EXPECT_EQ(pair.join(), 0);
    }
    pair.close_client();
    pair.close_server();
  }
  rs_sml_destroy(sml);
  log_destroy(log);
}
