// The plug-in's Windows forms under wine: ostConnect takes numeric IPv4
// addresses only, always dials the ost port 10001 and gives back every
// Winsock reference it took on a failure; the record stream's callbacks
// carry bytes both ways; pgnMountServerShare checks the server's name and
// host before the share connection and hands it the host's credential
// (through a stand-in provider: wine has none).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>
#include <vector>

#include "platforms/win/sys_win.h"
#include "plugin/comm.h"
#include "plugin/osdep.h"
#include "plugin/pgnserver.h"
#include "tests/win/win_test_windir.h"

namespace {

// An address outside the Linux tests' reservation (127.0.0.2 to .251).
const char kAddr[] = "127.0.0.254";

OstConnection *newConnection() { return ostAllocConnection(ostdMsgHandlerTable); }

TEST(WinComm, ConnectRefusesNamesAndReturnsWinsockReferences) {
  long refs = sys_winsock_refs();
  for (const char *bad : {"localhost", "127.0.0", "::1", ""}) {
    OstConnection *c = newConnection();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(OST_LIB_BAD_ADDRESS, ostConnect(c, const_cast<char *>(bad), 10001)) << bad;
    EXPECT_EQ(-1, c->sock);
    EXPECT_EQ(refs, sys_winsock_refs()) << bad;
    ostFreeConnection(c);
  }
  // Nothing listens on port 10001 of this address.
  OstConnection *c = newConnection();
  EXPECT_EQ(OST_LIB_CONN_LIMIT, ostConnect(c, const_cast<char *>("127.0.0.253"), 10001));
  EXPECT_EQ(refs, sys_winsock_refs());
  ostFreeConnection(c);
}

// Port 10001 whatever port the caller names; the callbacks move the bytes;
// closing the connection gives its Winsock reference back.
TEST(WinComm, DialsTheOstPortAndCarriesBytes) {
  WSADATA wd;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wd));
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(10001);
  inet_pton(AF_INET, kAddr, &sa.sin_addr);
  if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0) {
    closesocket(l);
    WSACleanup();
    GTEST_SKIP() << "port 10001 of " << kAddr << " is taken";
  }
  long refs = sys_winsock_refs();
  OstConnection *c = newConnection();
  ASSERT_EQ(OST_LIB_OK, ostConnect(c, const_cast<char *>(kAddr), 4444));
  EXPECT_EQ(refs + 1, sys_winsock_refs());
  SOCKET peer = accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, peer);

  std::vector<char> out(200000);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 7);
  // The peer drains while the whole buffer goes out.
  std::vector<char> got;
  std::thread reader([&] {
    char buf[4096];
    int r;
    while (got.size() < out.size() && (r = recv(peer, buf, sizeof buf, 0)) > 0)
      got.insert(got.end(), buf, buf + r);
  });
  EXPECT_EQ(static_cast<int>(out.size()),
            ostRpcWriteCallback(c, out.data(), static_cast<int>(out.size())));
  reader.join();
  EXPECT_TRUE(got == out);

  ASSERT_EQ(5, send(peer, "hello", 5, 0));
  char back[16] = {};
  int n = 0;
  while (n < 5) {
    int r = ostRpcReadCallback(c, back + n, static_cast<int>(sizeof back) - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::string("hello"), std::string(back, 5));
  closesocket(peer);
  EXPECT_EQ(-1, ostRpcReadCallback(c, back, sizeof back));  // the peer is gone
  EXPECT_EQ(1, c->eof);
  ostFreeConnection(c);
  EXPECT_EQ(refs, sys_winsock_refs());
  closesocket(l);
  WSACleanup();
}

struct StandIn {
  static std::vector<std::string> calls;
  static DWORD connect(const char *remote, const char *user, const char *password) {
    calls.push_back(std::string(remote) + "|" + (user ? user : "(null)") + "|" +
                    (password ? password : "(null)"));
    return 0;
  }
};
std::vector<std::string> StandIn::calls;

TEST(WinShareMount, NameAndHostCheckedCredentialHandedOn) {
  static const SysShareProvider standIn = {StandIn::connect};
  const SysShareProvider *old = sys_set_share_provider(&standIn);
  struct Case {
    const char *server, *host;
    const char *cred;  // user, NUL, password
    size_t credLen;
    bool ok;
    const char *call;  // what the provider sees, or null for no call
  };
  const Case cases[] = {
      {"srv1", "10.0.0.5", "bob\0pw1", 8, true, "\\\\10.0.0.5\\srv1|bob|pw1"},
      {"srv1", "appl.example", "bob\0pw1", 8, true, "\\\\appl.example\\srv1|bob|pw1"},
      {"a\\b", "10.0.0.5", "bob\0pw1", 8, false, nullptr},
      {"..", "10.0.0.5", "bob\0pw1", 8, false, nullptr},
      {"srv1", "h\\x", "bob\0pw1", 8, false, nullptr},
      {"srv1", "10.0.0.5", "", 0, false, nullptr},  // no credential configured
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.server) + " on " + c.host);
    StandIn::calls.clear();
    OstServerHandle sh = {};
    snprintf(sh.server_name, sizeof sh.server_name, "%s", c.server);
    snprintf(sh.host, sizeof sh.host, "%s", c.host);
    memcpy(sh.credential.text, c.cred, c.credLen);
    sh.credential.length = static_cast<int32_t>(c.credLen);
    sh.mount_fd = -1;
    int sts = pgnMountServerShare(&sh);
    EXPECT_EQ(c.ok, sts == STS_OK) << sts;
    if (c.call) {
      ASSERT_EQ(1u, StandIn::calls.size());
      EXPECT_EQ(c.call, StandIn::calls[0]);
    } else {
      EXPECT_TRUE(StandIn::calls.empty());
    }
    EXPECT_EQ(-1, sh.mount_fd);
  }
  sys_set_share_provider(old);
}

}  // namespace

int main(int argc, char **argv) {
  win_test_windir("orvik-os");
  sys_dll_attach();
  _sys_init_configuration("");  // the defaults: Winsock 1.1, mount wait 60 s
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  sys_dll_detach();
  return rc;
}
