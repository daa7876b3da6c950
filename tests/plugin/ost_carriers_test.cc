// ostSendRequest against the test appliance (a second process) on both
// carriers: the message interface over xcomm and the ost record stream, the
// fall-back when the message-interface port is refused, and replies the
// appliance refuses with a header status.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/lib_err.h"
#include "lib/ost_mi.h"
#include "plugin/comm.h"
#include "tests/lib/xcomm_ssl_test_util.h"
#include "tests/support/appliance_proc.h"

namespace {

using orvik_test::appliance_proc;

// One connection over the chosen carrier.
struct Carrier {
  OstConnection* conn = nullptr;
  int mi_err = 0;
  Carrier(const appliance_proc& app, bool mi, const char* cert_dir = nullptr) {
    conn = ostAllocConnection(ostdMsgHandlerTable);
    if (mi) {
      conn->mi_session = ost_mi_session(app.addr.c_str(), app.mi_port, nullptr, nullptr, 0, 1,
                                        cert_dir, cert_dir != nullptr, 0, &mi_err);
    } else {
      EXPECT_EQ(ostConnect(conn, const_cast<char*>(app.addr.c_str()), app.ost_port), OST_LIB_OK);
    }
  }
  ~Carrier() { ostFreeConnection(conn); }
};

void exercise(OstConnection* conn) {
  // Version: the highest both sides speak, with the appliance's protocol.
  ost_get_version_req vreq{const_cast<char*>("ss"), 9, 11, 11 | (6 << 16)};
  ost_get_version_rep* vrep = nullptr;
  ASSERT_EQ(ostSendRequest(conn, OST_GET_VERSION, OST_STS_OK, &vreq, reinterpret_cast<void**>(&vrep)),
            OST_LIB_OK);
  ASSERT_NE(vrep, nullptr);
  EXPECT_EQ(vrep->status, 0);
  EXPECT_EQ(vrep->packed_version & 0xffff, 11);
  EXPECT_EQ(vrep->packed_version >> 16, 6);
  ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_VERSION, vrep);

  for (int i = 0; i < 50; i++) {
    ost_no_op_req nreq{i};
    ost_no_op_rep* nrep = nullptr;
    ASSERT_EQ(ostSendRequest(conn, OST_NO_OP, OST_STS_OK, &nreq, reinterpret_cast<void**>(&nrep)),
              OST_LIB_OK);
    ASSERT_NE(nrep, nullptr);
    ostFreeReplyRecord(ostdMsgHandlerTable, OST_NO_OP, nrep);
  }

  ost_get_status_info_req sreq{OST_OPEN_SERVER};
  ost_status_text_rep* srep = nullptr;
  ASSERT_EQ(ostSendRequest(conn, OST_GET_STATUS_INFO, OST_STS_OK, &sreq, reinterpret_cast<void**>(&srep)),
            OST_LIB_OK);
  ASSERT_NE(srep, nullptr);
  EXPECT_STREQ(srep->text, "no detail for OST_OPEN_SERVER");
  ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_STATUS_INFO, srep);

  // A request refused in the header (a list the appliance never opened):
  // success, no body, the status kept.
  ost_list_handle_req lreq{0x7777};
  void* lrep = reinterpret_cast<void*>(1);
  EXPECT_EQ(ostSendRequest(conn, OST_LIST_LSU, OST_STS_OK, &lreq, &lrep), OST_LIB_OK);
  EXPECT_EQ(lrep, nullptr);
  EXPECT_EQ(ostLastReplyStatus(conn), 0x21e00010);
}

TEST(OstCarriers, MessageInterface) {
  appliance_proc app({});
  Carrier c(app, true);
  ASSERT_EQ(c.mi_err, 0);
  ASSERT_NE(c.conn->mi_session, nullptr);
  exercise(c.conn);
}

TEST(OstCarriers, MessageInterfaceOverTls) {
  appliance_proc app({"--tls-dir", tlstest::certs("server")});
  Carrier c(app, true, tlstest::certs("client").c_str());
  ASSERT_EQ(c.mi_err, 0);
  ASSERT_NE(c.conn->mi_session, nullptr);
  exercise(c.conn);
  // The appliance checks the client's chain: a certificate of another CA
  // never gets a session, which shows the traffic really ran under TLS.
  Carrier stranger(app, true, tlstest::certs("other").c_str());
  EXPECT_NE(stranger.mi_err, 0);
  EXPECT_EQ(stranger.conn->mi_session, nullptr);
}

TEST(OstCarriers, RecordStream) {
  appliance_proc app({});
  Carrier c(app, false);
  exercise(c.conn);
}

TEST(OstCarriers, RefusedMessageInterfaceFallsBackToTheRecordStream) {
  appliance_proc app({"--refuse-mi"});
  Carrier mi(app, true);
  EXPECT_EQ(mi.mi_err, XCOMM_ERR_REFUSED);
  EXPECT_EQ(mi.conn->mi_session, nullptr);
  Carrier rs(app, false);
  exercise(rs.conn);
}

TEST(OstCarriers, AppliancePeerGoneGivesAnError) {
  Carrier* rs = nullptr;
  {
    appliance_proc app({});
    rs = new Carrier(app, false);
    exercise(rs->conn);
  }
  ost_no_op_req nreq{1};
  EXPECT_NE(ostSendRequest(rs->conn, OST_NO_OP, OST_STS_OK, &nreq, nullptr), OST_LIB_OK);
  delete rs;
}

}  // namespace
