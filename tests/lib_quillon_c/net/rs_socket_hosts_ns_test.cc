// Name resolution against a hosts file of the test's own: the process moves
// into private mount and host-name namespaces (root only), binds its own
// file over /etc/hosts and names itself "sockhost". Covers a host with
// several addresses (the first refusing), reverse lookups and the local
// host's canonical name.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/sock_test_util.h"

namespace {

bool g_private = false;  // the namespaces and the hosts file are in place
std::string g_skip;      // why not

class private_hosts : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      g_skip = "needs root";
      return;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_skip = std::string("no private namespaces: ") + strerror(errno);
      return;
    }
    char pattern[] = "/tmp/rs_socket_hosts.XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = pattern;
    std::ofstream(file_) << "127.0.0.1 localhost\n"
                            "127.0.0.1 multi.test\n"
                            "::1 multi.test\n"
                            "127.0.0.2 other.test\n"
                            "127.0.0.3 canonical.test sockhost\n";
    ASSERT_EQ(mount(file_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(sethostname("sockhost", 8), 0);
    g_private = true;
  }
  void TearDown() override {
    if (!file_.empty()) unlink(file_.c_str());
  }

 private:
  std::string file_;
};

const auto *const kHosts = ::testing::AddGlobalTestEnvironment(new private_hosts);

#define NEED_PRIVATE_HOSTS() \
  if (!g_private) ORVIK_MISSING(g_skip)

std::string host_of(const rs_socket_addr_t *address) {
  rope_t *rope = rope_create_str(nullptr);
  es_free(rs_socket_addr_get_host(address, rope));
  std::string host = rope_str(rope);
  rope_destroy(rope);
  return host;
}

TEST(HostsNs, ClientTriesEachAddressInTurn) {
  NEED_PRIVATE_HOSTS();
  rs_socket_addr_t *names = nullptr;
  ASSERT_EQ(rs_socket_addr_client("multi.test", 0, &names), nullptr);
  std::string first = host_of(names);
  bool two = rs_socket_addr_next(names);
  std::string second = host_of(names);
  rs_socket_addr_destroy(names);
  if (!two) GTEST_SKIP() << "one family only";
  // Listen on the second address only: the first refuses.
  rs_socket_t *listener = listen_on(second.c_str());
  ASSERT_NE(listener, nullptr);
  uint16_t port = port_of(rs_socket_local_addr(listener));
  rs_socket_t *client = nullptr;
  error_stack_t *error = rs_socket_client("multi.test", port, 0, 0, nullptr, &client);
  ASSERT_EQ(error, nullptr) << messages(error);
  EXPECT_EQ(host_of(rs_socket_remote_addr(client)), second);
  EXPECT_NE(host_of(rs_socket_remote_addr(client)), first);
  rs_socket_t *accepted = nullptr;
  ASSERT_EQ(rs_socket_accept(listener, 0, 0, &accepted), nullptr);
  rs_socket_close(accepted);
  rs_socket_close(client);
  rs_socket_close(listener);

  // Nobody listens on either: the first attempt's error alone comes back.
  error = rs_socket_client("multi.test", port, 0, 0, nullptr, &client);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), ECONNREFUSED);
  EXPECT_EQ(es_count(error), 1u);
  es_free(error);
}

TEST(HostsNs, ReverseLookupsUseTheHostsFile) {
  NEED_PRIVATE_HOSTS();
  rs_net_addr_t *address = nullptr;
  error_stack_t *error = rs_net_addr_resolve("other.test", 0, true, &address);
  ASSERT_EQ(error, nullptr) << messages(error);
  rope_t *text = rope_create_str(nullptr);
  ASSERT_EQ(rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NUMERIC, text), nullptr);
  EXPECT_STREQ(rope_str(text), "127.0.0.2");
  ASSERT_EQ(rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NAME, text), nullptr);
  EXPECT_STREQ(rope_str(text), "other.test");
  rs_net_addr_free(address);
  // Numeric resolving never looks names up.
  error = rs_net_addr_resolve("other.test", 0, false, &address);
  EXPECT_NE(error, nullptr);
  es_free(error);
  rope_destroy(text);
}

TEST(HostsNs, LocalNameIsTheCanonicalOne) {
  NEED_PRIVATE_HOSTS();
  rope_t *name = rope_create_str(nullptr);
  error_stack_t *error = rs_net_addr_local_name(name);
  EXPECT_EQ(error, nullptr) << messages(error);
  EXPECT_STREQ(rope_str(name), "canonical.test");
  rs_net_addr_t *local = nullptr;
  ASSERT_EQ(rs_net_addr_local(AF_INET, &local), nullptr);
  rope_t *text = rope_create_str(nullptr);
  ASSERT_EQ(rs_net_addr_to_text(local, RS_NET_ADDR_TEXT_NUMERIC, text), nullptr);
  EXPECT_STREQ(rope_str(text), "127.0.0.3");
  rs_net_addr_free(local);
  rope_destroy(text);

  // A host name the file does not know: the plain name and the error.
  ASSERT_EQ(sethostname("unlisted", 8), 0);
  error = rs_net_addr_local_name(name);
  EXPECT_NE(error, nullptr);
  EXPECT_STREQ(rope_str(name), "unlisted");
  es_free(error);
  ASSERT_EQ(sethostname("sockhost", 8), 0);
  rope_destroy(name);
}

}  // namespace
