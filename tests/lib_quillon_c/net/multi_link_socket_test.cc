// Multi-link socket: the mode checks, the plain-socket dispatch over
// loopback, and that a connection without an SML instance refuses SML
// cleanly and stays usable (bundles: rs_sml_bundle_test).
#include "lib_quillon_c/net/multi_link_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/sock_os_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/net/rs_socket.h"

namespace {

// A client and the server's end of one loopback connection.
struct ml_pair {
  // Each step runs only if the one before it gave a socket, so a non-null server proves that all
  // three exist. That is why the tests check p.server alone.
  ml_pair() {
    listener = cs_listen("127.0.0.1", &port);
    if (listener == nullptr) return;
    // The errors are freed without a report; a failure shows only as a null pointer. The 7 here
    // and the 9 given to accept are values that a test reads back from the sockets.
    es_free(
        rs_multilink_connect("127.0.0.1", port, 7, RS_SOCKET_NODELAY, nullptr, nullptr, &client));
    if (client != nullptr) es_free(rs_multilink_accept(listener, 9, 0, &server));
  }
  ~ml_pair() {
    for (multi_link_socket_t *ml : {client, server, listener})
      if (ml != nullptr) rs_multilink_destroy(ml);
  }
  multi_link_socket_t *listener = nullptr, *client = nullptr, *server = nullptr;
  uint16_t port = 0;
};

// Sends text one way and reads it back on the other end.
void expect_carries(multi_link_socket_t *from, multi_link_socket_t *to, const std::string &text) {
  // A failed ASSERT in this function leaves only the function, not the test that called it.
  int64_t written = 0;
  error_stack_t *error = rs_multilink_write(from, text.data(), (int64_t)text.size(), &written);
  ASSERT_EQ(error, nullptr) << es_text(error, ES_LAYOUT_LINE);
  // The text has to go out in one write, so callers should keep it short.
  ASSERT_EQ(written, (int64_t)text.size());
  bool ready = false;
  // Polling first bounds the wait: if the data never arrives, the test fails here and does not
  // hang in the read.
  ASSERT_EQ(rs_multilink_read_poll(to, 2000000, &ready), nullptr);
  ASSERT_TRUE(ready);
  std::string got(text.size(), '\0');
  ASSERT_EQ(rs_multilink_read(to, &got[0], (int64_t)got.size()), (int64_t)text.size());
  EXPECT_EQ(got, text);
}

}  // namespace

TEST(MultiLinkSocket, ModesAndRoundTripBothWays) {
  ml_pair p;
  ASSERT_NE(p.server, nullptr);
  EXPECT_EQ(p.listener->mode, (uint32_t)MULTILINK_LISTEN);
  EXPECT_EQ(p.client->mode, (uint32_t)MULTILINK_CLIENT);
  EXPECT_EQ(p.server->mode, (uint32_t)MULTILINK_ACCEPTED);
  EXPECT_EQ(p.client->bundle, nullptr);
  // These are the values ml_pair gave to connect and accept, so each must have ended up on its own
  // socket.
  EXPECT_EQ(rs_socket_value(p.client->socket), 7u);
  EXPECT_EQ(rs_socket_value(p.server->socket), 9u);
  expect_carries(p.client, p.server, "ping");
  expect_carries(p.server, p.client, "pong!");
  EXPECT_NE(rs_multilink_local_addr(p.client), nullptr);
  EXPECT_NE(rs_multilink_remote_addr(p.server), nullptr);
  EXPECT_FALSE(rs_multilink_is_secure(p.client));
}

TEST(MultiLinkSocket, ReadPollTimesOutAndShutdownEndsTheStream) {
  ml_pair p;
  ASSERT_NE(p.server, nullptr);
  // Ready starts as true so that the expected false can only come from the poll itself.
  bool ready = true;
  ASSERT_EQ(rs_multilink_read_poll(p.server, 20000, &ready), nullptr);
  EXPECT_FALSE(ready);
  EXPECT_TRUE(rs_multilink_shutdown(p.client, 1));
  // The end of the stream counts as readable, so the poll reports ready although no data was sent,
  // and the read then returns 0.
  ASSERT_EQ(rs_multilink_read_poll(p.server, 2000000, &ready), nullptr);
  EXPECT_TRUE(ready);
  char c;
  EXPECT_EQ(rs_multilink_read(p.server, &c, 1), 0);  // peer closed its side
}

TEST(MultiLinkSocket, ConnectKeepsItsOwnCopyOfTheSocketOptions) {
  uint16_t port = 0;
  multi_link_socket_t *listener = cs_listen("127.0.0.1", &port);
  ASSERT_NE(listener, nullptr);
  // The last two arguments match the sizes of kind (4 bytes) and value (8 bytes), which
  // hash_table_insert takes as bare pointers.
  hash_table_t *options = hash_table_new(4, 4, 8);
  uint32_t kind = RS_SOCKET_OPT_KEEPALIVE;
  uint64_t value = 1;
  hash_table_insert(options, &kind, &value);
  multi_link_socket_t *client = nullptr;
  error_stack_t *error = rs_multilink_connect("127.0.0.1", port, 0, 0, nullptr, options, &client);
  ASSERT_EQ(error, nullptr) << es_text(error, ES_LAYOUT_LINE);
  hash_table_free(options);  // the copy must not depend on the caller's table
  // The caller's table is gone by now, so the entry found below can only live in the client's own
  // table.
  ASSERT_NE(client->socket_options, nullptr);
  EXPECT_EQ(hash_table_count(client->socket_options), 1u);
  EXPECT_NE(hash_table_find(client->socket_options, &kind), nullptr);
  rs_multilink_destroy(client);
  rs_multilink_destroy(listener);
}

TEST(MultiLinkSocket, ConnectFailureReturnsTheSocketError) {
  uint16_t port = 0;
  // Opening and destroying a listener yields a port number that was free a moment ago, so the
  // connect below should be refused at once.
  multi_link_socket_t *listener = cs_listen("127.0.0.1", &port);
  ASSERT_NE(listener, nullptr);
  rs_multilink_destroy(listener);  // nobody listens there now
  // A junk pointer that is not null and is never followed. Finding null afterwards proves that a
  // failed connect clears the output.
  multi_link_socket_t *client = reinterpret_cast<multi_link_socket_t *>(1);
  error_stack_t *error = rs_multilink_connect("127.0.0.1", port, 0, 0, nullptr, nullptr, &client);
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), sock_code(ECONNREFUSED));
  es_free(error);
}

TEST(MultiLinkSocket, WithoutAnSmlInstanceSmlIsRefusedAndThePlainConnectionGoesOn) {
  ml_pair p;
  ASSERT_NE(p.server, nullptr);
  EXPECT_FALSE(rs_multilink_sml_wanted(p.client));
  for (multi_link_socket_t *ml : {p.client, p.server}) {
    // The mode is saved because a refusal must leave the record as it was: same mode, socket still
    // in place.
    uint32_t mode = ml->mode;
    std::vector<std::string> m = cs_messages(rs_multilink_enable_sml(ml));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "No SML instance for the connection.");
    EXPECT_EQ(ml->mode, mode);
    EXPECT_NE(ml->socket, nullptr);
  }
  rs_multilink_kill(p.client);  // nothing on a plain connection
  // Data must still pass after both refusals and the kill, so none of them may have closed or
  // altered the connection.
  expect_carries(p.client, p.server, "still plain");
}

TEST(MultiLinkSocket, SmlConfigurationTextsAreCheckedBySyntaxOnly) {
  // A null result means the text was accepted, and that goes for a null interface text and an
  // empty config text too.
  EXPECT_EQ(rs_sml_check_interface_text(nullptr), nullptr);
  EXPECT_EQ(rs_sml_check_config_text(""), nullptr);
  EXPECT_EQ(rs_sml_check_config_text("eth0/24/R100"), nullptr);  // not resolved
  EXPECT_EQ(rs_sml_check_interface_text("eth0/M3, *"), nullptr);
  // The accepted text above has M once after a slash. Of these two, the first uses the letter Q
  // and the second gives M twice.
  for (const char *text : {"*/Q4", "10.0.0.1/M2/M3"}) {
    error_stack_t *error = rs_sml_check_interface_text(text);
    ASSERT_NE(error, nullptr) << text;
    EXPECT_EQ(es_get_code(error), ES_CODE_EINVAL);
    es_free(error);
  }
  // The config check must refuse a repeated letter as well, here T.
  error_stack_t *error = rs_sml_check_config_text("*/T1/T2");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), ES_CODE_EINVAL);
  es_free(error);
}

TEST(MultiLinkSocket, MisuseIsReportedAsAssertions) {
  ml_pair p;
  ASSERT_NE(p.server, nullptr);
  char c = 0;
  int64_t written = 0;
  multi_link_socket_t *out = nullptr;
  // The copies hold the same socket pointer as p.client without owning it, so they are never
  // destroyed. Each has only one of its two magic numbers spoiled, which ties the expected report
  // to the number under test.
  multi_link_socket_t bad = *p.client;
  bad.magic2 = 0;
  multi_link_socket_t bad1 = *p.client;
  bad1.magic1 = MULTILINK_MAGIC1_DEAD;
  // The lambdas refer to the locals above, so the table must not outlive this function. Calls that
  // return an error stack are wrapped in es_free, because they return even after the assertion has
  // been recorded.
  struct {
    std::function<void()> call;
    const char *report;
  } cases[] = {
      {[&] { rs_multilink_read(nullptr, &c, 1); }, "Multilink object is NULL"},
      {[&] { rs_multilink_read(&bad1, &c, 1); }, "Invalid multilink magic number 1"},
      {[&] { rs_multilink_read(&bad, &c, 1); }, "Invalid multilink magic number 2"},
      {[&] { es_free(rs_multilink_accept(p.client, 0, 0, &out)); },
       "Invalid mode flag(s) for this operation"},
      {[&] { rs_multilink_read(p.client, &c, -1); }, "Length is negative."},
      {[&] { es_free(rs_multilink_write(p.client, &c, -1, &written)); }, "Length is negative."},
      {[&] { rs_multilink_shutdown(p.client, 3); }, "Unknown shutdown mode."},
      {[&] { es_free(rs_multilink_enable_sml(p.listener)); }, "Invalid multi-link socket mode"},
  };
  // Only the start of a report is compared, so whatever text follows it does not matter.
  for (auto &k : cases) EXPECT_TRUE(cs_starts(cs_assertion_of(k.call), k.report)) << k.report;
  EXPECT_EQ(out, nullptr);
}

TEST(MultiLinkSocket, SmlModeInvariantsAndTlsRefusal) {
  // No bundle can be made here, so a record in the SML-enabled client mode
  // is put together by hand; its bundle pointer is never followed.
  int token = 0;
  // The values go by position, so a change to the fields of multi_link_socket_t has to be followed
  // here. With the enabled flag set, the record must have a bundle and no socket; the checks at
  // the end break these two rules one at a time.
  multi_link_socket_t sml = {MULTILINK_MAGIC1, nullptr,
                             nullptr,          MULTILINK_CLIENT | MULTILINK_SML_ENABLED,
                             nullptr,          reinterpret_cast<sml_bundle_t *>(&token),
                             MULTILINK_MAGIC2};
  // The record must pass unchanged first. Otherwise the mismatch reports below could come from a
  // mistake in building it and not from the field that was altered.
  EXPECT_EQ(cs_assertion_of([&] { rs_multilink_check(&sml, 0x1F); }), "");
  std::string report;
  error_stack_t *error = nullptr;
  // The recording handler returns, so the call runs on after the assertion and must still hand
  // back an error, not null as if TLS had started.
  report = cs_assertion_of([&] { error = rs_multilink_secure_client(&sml, nullptr); });
  EXPECT_TRUE(cs_starts(report, "TLS is not supported when Multilink is in operation.")) << report;
  EXPECT_NE(error, nullptr);
  es_free(error);
  report = cs_assertion_of([&] { es_free(rs_multilink_end_tls(&sml)); });
  EXPECT_TRUE(cs_starts(report, "TLS is not supported when Multilink is in operation.")) << report;
  // Asking whether the connection is secure is allowed in this mode: the answer is false and no
  // assertion is raised.
  EXPECT_EQ(cs_assertion_of([&] { EXPECT_FALSE(rs_multilink_is_secure(&sml)); }), "");

  // The copy keeps the enabled flag but loses the bundle that the flag promises.
  multi_link_socket_t no_bundle = sml;
  no_bundle.bundle = nullptr;
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { rs_multilink_check(&no_bundle, 0x1F); }),
                        "ENABLED flag / SML object mismatch"));
  int sock_token = 0;
  // Here the flag and the bundle agree, but a socket is present as well. The pointer leads to a
  // local int, which serves only as a non-null address.
  multi_link_socket_t with_socket = sml;
  with_socket.socket = reinterpret_cast<rs_socket_t *>(&sock_token);
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { rs_multilink_check(&with_socket, 0x1F); }),
                        "ENABLED flag / socket state mismatch"));
}

TEST(MultiLinkSocket, BothRecordTypesAreNamedInTheObjectTable) {
  // The types have to be registered before ot_name can find them. The lookup key is the first
  // magic number of a record.
  ot_register_library_types();
  ASSERT_NE(ot_name(MULTILINK_MAGIC1), nullptr);
  EXPECT_STREQ(ot_name(MULTILINK_MAGIC1), "multi-link socket");
  ASSERT_NE(ot_name(CS_MAGIC1), nullptr);
  EXPECT_STREQ(ot_name(CS_MAGIC1), "client/server");
}
