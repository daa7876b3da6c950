// Socket addresses: resolving numeric texts and /etc/hosts names, addresses
// the system hands out (IPv4-mapped ones become IPv4), and prefix matching.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/support/logs_test_util.h"
#include "lib_quillon_c/net/sock_test_util.h"

namespace {

// Builds address lists with the client, server and create calls, reads them back through the
// accessors and destroys them. An address is a list with a current entry: the accessors report on
// that entry, and rs_socket_addr_next moves to the following one, returning false when there is
// none. Ordinary failures come back as an error stack, null on success, which the tests free;
// breaches of contract are assertions instead. The host_of helper reads the current entry through
// a temporary rope and copies the text out before destroying it.
std::string host_of(const rs_socket_addr_t *address) {
  rope_t *rope = rope_create_str(nullptr);
  error_stack_t *error = rs_socket_addr_get_host(address, rope);
  EXPECT_EQ(error, nullptr) << messages(error);
  es_free(error);
  std::string host = rope_str(rope);
  rope_destroy(rope);
  return host;
}

// An ASSERT macro needs a function returning void, so a failure here is only recorded and the
// pointer still returned. It stays null if the call never set it.
rs_socket_addr_t *client_addr(const char *host, uint32_t port = 0) {
  rs_socket_addr_t *address = nullptr;
  error_stack_t *error = rs_socket_addr_client(host, port, &address);
  EXPECT_EQ(error, nullptr) << host << ": " << messages(error);
  es_free(error);
  return address;
}

TEST(SocketAddr, NumericTextsResolve) {
  const struct {
    const char *host;
    int family;
    // The text is made anew from the binary address, so the long form 0:0:0:0:0:0:0:1 has to come
    // back shortened to ::1.
    const char *numeric;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::1", AF_INET6, "::1"},
      {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
  };
  bool ipv6 = ipv6_resolves();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    if (c.family == AF_INET6 && !ipv6) continue;
    rs_socket_addr_t *address = client_addr(c.host, 10001);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(rs_socket_addr_family(address), c.family);
    EXPECT_EQ(rs_socket_addr_type(address), SOCK_STREAM);
    EXPECT_EQ(rs_socket_addr_protocol(address), IPPROTO_TCP);
    EXPECT_EQ(rs_socket_addr_length(address),
              c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(rs_socket_addr_sockaddr(address)->sa_family, c.family);
    EXPECT_EQ(host_of(address), c.numeric);
    EXPECT_EQ(port_of(address), 10001);
    // One numeric text gives one entry; a list repeated for several socket types would fail here.
    EXPECT_FALSE(rs_socket_addr_next(address));
    rs_socket_addr_destroy(address);
  }
}

TEST(SocketAddr, NamesComeFromTheHostsFile) {
  // The list may hold one loopback address or two, depending on the hosts file. A new address
  // already stands on its first entry, hence the do-while.
  rs_socket_addr_t *address = client_addr("localhost", 1062);
  ASSERT_NE(address, nullptr);
  // Every entry is a loopback address of the port asked for.
  do {
    std::string host = host_of(address);
    EXPECT_TRUE(host == "127.0.0.1" || host == "::1") << host;
    EXPECT_EQ(port_of(address), 1062);
  } while (rs_socket_addr_next(address));
  rs_socket_addr_destroy(address);
}

TEST(SocketAddr, AnyAddressPrefersIPv6) {
  // The casts give both elements one type; a string literal and a bare nullptr could not form a
  // braced list to loop over.
  for (const char *any : {(const char *)"*", (const char *)nullptr}) {
    rs_socket_addr_t *address = nullptr;
    error_stack_t *error = rs_socket_addr_server(any, 0, &address);
    ASSERT_EQ(error, nullptr) << messages(error);
    // Is there an IPv6 entry anywhere in the list?
    bool ipv6 = false;
    // Walking the raw list leaves the current entry where the server call put it, so the checks
    // below see the entry it chose.
    for (const addrinfo *a = address->list; a != nullptr; a = a->ai_next)
      ipv6 = ipv6 || a->ai_family == AF_INET6;
    EXPECT_EQ(rs_socket_addr_family(address), ipv6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(host_of(address), ipv6 ? "::" : "0.0.0.0");
    rs_socket_addr_destroy(address);
  }
}

TEST(SocketAddr, UnknownHostIsAResolverError) {
  rs_socket_addr_t *address = nullptr;
  // The .invalid domain is reserved never to resolve, and the trailing dot keeps the resolver from
  // appending a search domain.
  error_stack_t *error = rs_socket_addr_client("no-such-host.invalid.", 80, &address);
  ASSERT_NE(error, nullptr);
  // The resolver's code can differ between systems and network states, so it only has to be
  // non-zero. The count is asserted next because message 2 is read by index.
  EXPECT_NE(es_get_code(error), 0);
  ASSERT_EQ(es_count(error), 3u);
  EXPECT_STREQ(es_message(error, 0), "Internal reference #F537B4C2.");
  EXPECT_STREQ(es_message(error, 2), "Error creating socket address \"no-such-host.invalid.\".");
  es_free(error);
}

TEST(SocketAddr, SystemAddressesIncludingMappedIPv4) {
  sockaddr_in6 mapped = {};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(4711);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr), 1);
  rs_socket_addr_t *address = nullptr;
  error_stack_t *error = rs_socket_addr_create((const sockaddr *)&mapped, sizeof mapped, &address);
  ASSERT_EQ(error, nullptr) << messages(error);
  // The first 96 bits, ::ffff, mark a mapped address and the last 32 hold 10.1.2.3. Only those
  // become the host, while port 4711 carries over.
  EXPECT_EQ(rs_socket_addr_family(address), AF_INET);
  EXPECT_EQ(host_of(address), "10.1.2.3");
  EXPECT_EQ(port_of(address), 4711);
  rs_socket_addr_destroy(address);

  // Family and port are kept from the mapped address; only the address bytes change, to one
  // without the ::ffff prefix, which must stay IPv6.
  sockaddr_in6 plain = mapped;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &plain.sin6_addr), 1);
  ASSERT_EQ(rs_socket_addr_create((const sockaddr *)&plain, sizeof plain, &address), nullptr);
  EXPECT_EQ(rs_socket_addr_family(address), AF_INET6);
  EXPECT_EQ(host_of(address), "2001:db8::7");
  rs_socket_addr_destroy(address);

  sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  error = rs_socket_addr_create((const sockaddr *)&local, sizeof local, &address);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(es_message(error, 0), "Internal reference #FB4A9173.");
  EXPECT_STREQ(es_message(error, es_count(error) - 1), "Error creating socket address.");
  es_free(error);
}

TEST(SocketAddr, PrefixMatching) {
  const struct {
    const char *a;
    const char *b;
    // Leading bits that must agree. The last bytes 3 (00000011) and 1 (00000001) first differ at
    // bit 31, so /30 matches and /31 does not. Likewise fe80 and febf share their first 10 bits,
    // while fec0 differs in the tenth. Length 0 matches across families, and 255, beyond either
    // address width, still finds a difference in the last byte.
    uint32_t bits;
    bool match;
  } cases[] = {
      {"10.1.2.3", "10.1.0.0", 16, true},
      {"10.1.2.3", "10.1.0.0", 24, false},
      {"10.1.2.3", "10.1.2.0", 24, true},
      {"10.1.2.3", "10.1.2.1", 30, true},
      {"10.1.2.3", "10.1.2.1", 31, false},
      {"10.1.2.3", "10.1.2.3", 32, true},
      {"10.1.2.3", "10.1.2.4", 255, false},
      {"10.1.2.3", "99.9.9.9", 0, true},
      {"::ffff:10.1.2.3", "10.1.2.3", 32, true},
      {"::ffff:10.1.2.3", "10.1.0.0", 16, true},
      {"::1", "127.0.0.1", 8, false},
      {"::1", "127.0.0.1", 0, true},
      {"fe80::1", "febf::1", 10, true},
      {"fe80::1", "fec0::1", 10, false},
      {"fe80::1", "fe80::1", 128, true},
      {"fe80::1", "fe80::2", 255, false},
  };
  bool ipv6 = ipv6_resolves();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b + " /" + std::to_string(c.bits));
    // A colon marks IPv6 text, mapped forms included, since those too are resolved as IPv6 first.
    if ((strchr(c.a, ':') || strchr(c.b, ':')) && !ipv6) continue;
    rs_socket_addr_t *a = client_addr(c.a);
    rs_socket_addr_t *b = client_addr(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rs_socket_addr_match(a, b, c.bits), c.match);
    // Swapping the arguments must not change the answer, also when only one side was written in
    // mapped form.
    EXPECT_EQ(rs_socket_addr_match(b, a, c.bits), c.match);
    rs_socket_addr_destroy(a);
    rs_socket_addr_destroy(b);
  }
  rs_socket_addr_t *b = client_addr("10.1.2.3");
  rs_socket_addr_t *c = client_addr("10.1.2.4");
  EXPECT_FALSE(rs_socket_addr_equal(b, c));
  if (ipv6) {
    rs_socket_addr_t *a = client_addr("::ffff:10.1.2.3");
    EXPECT_TRUE(rs_socket_addr_equal(a, b));
    rs_socket_addr_destroy(a);
  }
  rs_socket_addr_destroy(b);
  rs_socket_addr_destroy(c);
}

TEST(SocketAddr, MisuseIsAnAssertion) {
  EXPECT_TRUE(asserts_with([] { rs_socket_addr_family(nullptr); }, "NULL socket address object!"));
  // Both magic numbers start as zero. The header is checked first, so the footer message can only
  // appear once magic1 is set.
  rs_socket_addr_t bad = {};
  EXPECT_TRUE(asserts_with([&] { rs_socket_addr_next(&bad); }, "Invalid header magic"));
  bad.magic1 = RS_SOCKET_ADDR_MAGIC1;
  EXPECT_TRUE(asserts_with([&] { rs_socket_addr_length(&bad); }, "Invalid footer magic"));
  rs_socket_addr_t *address = client_addr("127.0.0.1");
  EXPECT_TRUE(asserts_with([&] { es_free(rs_socket_addr_get_host(address, nullptr)); },
                           "NULL host rope."));
  EXPECT_TRUE(asserts_with([&] { es_free(rs_socket_addr_get_port(address, nullptr)); },
                           "NULL port argument."));
  // An entry of a family this module does not handle.
  int saved = address->current->ai_family;
  // The entry is changed in place and put back below, so that the destroy call gets the list as it
  // was built.
  address->current->ai_family = AF_UNIX;
  EXPECT_TRUE(asserts_with([&] { rs_socket_addr_family(address); }, "Invalid socket address family."));
  EXPECT_TRUE(asserts_with([&] { rs_socket_addr_match(address, address, 8); }, "Invalid protocol"));
  address->current->ai_family = saved;
  rs_socket_addr_destroy(address);
}

}  // namespace
