// rs_arg: node parsing (table of good and bad nodes), the network switch and
// its combination with the first argument, memory limits, bounded numbers,
// credentials from the environment (also keyring-enciphered ones), and that
// no credential ever shows in a message.
#include "lib_quillon_c/text/rs_arg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib_quillon_c/crypt/keyring.h"

namespace {

// Command-line values are parsed while messages go to a stream backed by a rope and failures are
// counted by severity, so a case can check the result, the wording and the count together. Out
// bundles the stream, its rope and the counters; Node holds the fields that a node text is split
// into. Lines pass through parse() to become a comline_t, which the switch and number functions
// then query. The credential tests communicate through two environment variables, which stay set
// for the whole process until they are removed.
struct Out {
  o_stream_t *os = os_new();
  rope_t *sink = rope_create_str("");
  dg_counts_t dg{};
  Out() { os_att_rope(os, sink); }
  // The stream writes into the sink, so it is freed first.
  ~Out() {
    os_free(os);
    rope_destroy(sink);
  }
  // Without the flush, text still buffered in the stream would be missing from the rope.
  std::string text() {
    os_flush(os);
    return rope_str(sink);
  }
};

// The ropes start empty and the port starts at 4242, so a field the node text does not mention can
// be recognised by its unchanged value: "host7" alone leaves the port at 4242.
struct Node {
  rope_t *id = rope_create_str(""), *secm = rope_create_str(""), *dom = rope_create_str("");
  rope_t *cred = rope_create_str(""), *path = rope_create_str("");
  uint16_t port = 4242;
  bool empty = false;
  ~Node() {
    for (rope_t *r : {id, secm, dom, cred, path}) rope_destroy(r);
  }
};

// cl_par returns null on success and otherwise a rope that must be destroyed. The caller frees the
// returned comline_t with cl_free, also after a parse error, since the expectation does not stop
// the test.
comline_t *parse(const char *line) {
  comline_t *cl = cl_new();
  rope_t *r = cl_par(cl, line, 0, nullptr, false);
  EXPECT_EQ(r, nullptr) << line;
  if (r) rope_destroy(r);
  return cl;
}

}  // namespace

TEST(RsArg, GoodNodes) {
  struct {
    const char *node;
    // The mode decides what may follow the host. Mode 0 refuses a path; mode 1 treats the first
    // slash as a mere separator, so "host7/x" gives "x" and "host7//data" gives "/data"; mode 2
    // keeps the slash, so "host7/home/a/" gives "/home/a/".
    int mode;
    // The id ends at "/" and the method at the first ":"; the rest up to the "@" is the
    // credential, further colons included, as in "ca:cert:key". Brackets around an IPv6 address
    // are removed, and the colons inside them do not start a port.
    const char *id, *secm, *dom, *cred, *path;
    uint16_t port;
    // Set when a colon is given with nothing after it, as in "sha256-aes256:@host7". This tells a
    // deliberately empty credential from one that was left out, since the rope is empty in both
    // cases.
    bool empty;
  } rows[] = {
      {"host7", 0, "", "", "host7", "", "", 4242, false},
      {"user1@host7:1062", 0, "user1", "", "host7", "", "", 1062, false},
      {"user1/sha256-aes256:@host7", 0, "user1", "sha256-aes256", "host7", "", "", 4242, true},
      {"u/TLS-SHA256-AES256:ca:cert:key@h", 0, "u", "TLS-SHA256-AES256", "h", "ca:cert:key", "", 4242, false},
      {"user1@[fe80::1]:99", 0, "user1", "", "fe80::1", "", "", 99, false},
      {"user1@host7/x", 1, "user1", "", "host7", "", "x", 4242, false},
      {"user1@host7//data", 1, "user1", "", "host7", "", "/data", 4242, false},
      {"user1@host7/home/a/", 2, "user1", "", "host7", "", "/home/a/", 4242, false},
  };
  for (auto &r : rows) {
    Out o;
    Node n;
    EXPECT_TRUE(rs_arg_parse_node(o.os, &o.dg, "Network (N) argument", n.id, n.secm, n.dom, &n.port,
                                  n.cred, n.path, &n.empty, r.mode, 'N', r.node))
        << r.node << "\n" << o.text();
    EXPECT_STREQ(rope_str(n.id), r.id) << r.node;
    EXPECT_STREQ(rope_str(n.secm), r.secm) << r.node;
    EXPECT_STREQ(rope_str(n.dom), r.dom) << r.node;
    EXPECT_STREQ(rope_str(n.cred), r.cred) << r.node;
    EXPECT_STREQ(rope_str(n.path), r.path) << r.node;
    EXPECT_EQ(n.port, r.port) << r.node;
    EXPECT_EQ(n.empty, r.empty) << r.node;
    EXPECT_EQ(o.dg.severe, 0u);
  }
}

TEST(RsArg, BadNodesNeverShowTheCredential) {
  struct {
    // Every row that fails carries the same recognisable credential, so one search of the output
    // can prove that it was not echoed. Of the port errors, 70000 is beyond the 65535 that fits a
    // uint16_t, and "host7:" has a colon without digits.
    const char *node;
    int mode;
    const char *message;
  } rows[] = {
      {"a:s3cr3t@b@c", 0, " contains more than one @ character."},
      {"us#er:s3cr3t@host7", 0, "id field contains an invalid character."},
      {"user1/Kerberos:s3cr3t@host7", 0, "contains an unknown security method of \"Kerberos\"."},
      {"user1/:s3cr3t@host7", 0, " has an empty protocol field following \"/\"."},
      {"user1:s3cr3t@[fe80]", 0, "contains an invalid literal IPv6 address."},
      {"user1:s3cr3t@[::1", 0, "has a missing ']' for a literal IPv6 address."},
      {"user1:s3cr3t@host7:12:13", 0, " has two colons to the right of the @ character."},
      {"user1:s3cr3t@host7:70000", 0, " has an error in its port component."},
      {"user1:s3cr3t@host7:", 0, " has an error in its port component."},
      {"user1:s3cr3t@", 0, " has a domain name component that is empty."},
      {"user1:s3cr3t@host_7", 0, " has a domain component that contains an invalid character."},
      {"user1:s3cr3t@host7/x", 0, "S: You cannot specify a file or a directory in the Network (N) argument."},
  };
  for (auto &r : rows) {
    // A new Out for every row makes the severe count that of this row alone, so exactly 1 means
    // one report per bad node.
    Out o;
    Node n;
    EXPECT_FALSE(rs_arg_parse_node(o.os, &o.dg, "Network (N) argument", n.id, n.secm, n.dom,
                                   &n.port, n.cred, n.path, &n.empty, r.mode, 'N', r.node));
    std::string text = o.text();
    EXPECT_NE(text.find(r.message), std::string::npos) << r.node << "\n" << text;
    EXPECT_NE(text.find("   Syntax:\n"), std::string::npos) << r.node;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << r.node;
    EXPECT_EQ(o.dg.severe, 1u) << r.node;
  }
}

TEST(RsArg, NetworkSwitchAndCombination) {
  // The switch is optional, so an empty line succeeds. When it is given it needs the "+" form and
  // a value: "=N", "-N" and a bare "+N" are refused.
  struct {
    const char *line;
    bool ok;
  } rows[] = {{"", true}, {"=Nuser@h", false}, {"-Nuser@h", false}, {"+N", false},
              {"+Nuser@h", true}};
  for (auto &r : rows) {
    Out o;
    Node n;
    comline_t *cl = parse(r.line);
    EXPECT_EQ(rs_arg_process_network(o.os, cl, &o.dg, n.id, n.secm, n.dom, &n.port, n.cred,
                                     n.path, &n.empty, 0, 'N'),
              r.ok)
        << r.line << o.text();
    cl_free(cl);
  }
  Out o;
  Node n;
  comline_t *cl = parse("first vs1:pw@host9:77//data/dir/");
  bool used = false;
  EXPECT_TRUE(rs_arg_process_network_combo(o.os, cl, &o.dg, n.id, n.secm, n.dom, &n.port, n.cred,
                                           n.path, &used, &n.empty, 2))
      << o.text();
  // The flag tells the caller that the positional argument was taken as the node, so it is not to
  // be read as something else.
  EXPECT_TRUE(used);
  EXPECT_STREQ(rope_str(n.dom), "host9");
  // In mode 2 the doubled slash after the port is reduced to one, so "//data/dir/" arrives as
  // "/data/dir/".
  EXPECT_STREQ(rope_str(n.path), "/data/dir/");
  EXPECT_EQ(n.port, 77);
  cl_free(cl);
  Out o2;
  Node n2;
  cl = parse("first vs1@host9 +Nother@h");
  EXPECT_FALSE(rs_arg_process_network_combo(o2.os, cl, &o2.dg, n2.id, n2.secm, n2.dom, &n2.port,
                                            n2.cred, n2.path, &used, &n2.empty, 1));
  EXPECT_NE(o2.text().find("also given. Please specify network information in only one place."),
            std::string::npos);
  cl_free(cl);
}

TEST(RsArg, LimitsAndNumbers) {
  // The minimum passed below is 1 << 20 = 1048576 and the default is 5000000. "-M" lifts the
  // limit, giving the largest 64-bit value; "+M100M" is 100 * 1048576 = 104857600; an absent
  // switch yields the default. "+M1K" is only 1024 and is refused without raising the fatal count,
  // unlike the malformed forms.
  struct {
    const char *line;
    bool ok;
    uint64_t limit;
    uint64_t fatal;
  } rows[] = {{"-M", true, ~0ull, 0},  {"+M100M", true, 104857600, 0}, {"", true, 5000000, 0},
              {"+M1K", false, 0, 0},    {"-M5", false, 0, 1},           {"+M", false, 0, 1},
              {"+Mlots", false, 0, 1}};
  for (auto &r : rows) {
    Out o;
    comline_t *cl = parse(r.line);
    uint64_t limit = 0;
    EXPECT_EQ(rs_arg_memory_limit(o.os, cl, &o.dg, 1 << 20, 5000000, &limit), r.ok) << r.line;
    if (r.ok) {
      EXPECT_EQ(limit, r.limit) << r.line;
    }
    EXPECT_EQ(o.dg.fatal, r.fatal) << r.line;
    cl_free(cl);
  }
  Out o;
  comline_t *cl = parse("+H2G -X +T7 +Dx");
  uint64_t huge = 0;
  EXPECT_TRUE(rs_arg_huge_page_limit(o.os, cl, &o.dg, 1, &huge));
  // 2 * 1024 * 1024 * 1024 is one more than a signed 32-bit integer can hold.
  EXPECT_EQ(huge, 2147483648u);
  uint32_t v = 0;
  EXPECT_EQ(rs_arg_u32(cl, "thread count", 'T', 1, 16, &v), nullptr);
  EXPECT_EQ(v, 7u);
  // The same 7 now lies below the minimum of 8. Null means success; otherwise the caller receives
  // an error stack to free, with the specific cause at index 0 and the argument it concerns at
  // index 1.
  error_stack_t *es = rs_arg_u32(cl, "thread count", 'T', 8, 16, &v);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "Parsed value must be at least 8, but no greater than 16, not (7).");
  EXPECT_STREQ(es_message(es, 1), "Error parsing thread count argument (+T).");
  es_free(es);
  double dv = 0;
  es = rs_arg_double(cl, "ratio", 'D', &dv, 0, 1);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), 50003);
  es_free(es);
  cl_free(cl);
}

TEST(RsArg, CredentialFromEnvironment) {
  Out o;
  rope_t *c = rope_create_str("");
  setenv("RS_ARG_TEST_CRED", "plain-secret", 1);
  EXPECT_TRUE(rs_arg_credential(o.os, &o.dg, c, false, "Enter", "RS_ARG_TEST_CRED", "RS_ARG_TEST_KR"));
  EXPECT_STREQ(rope_str(c), "plain-secret");
  rope_destroy(c);
  // With the variable set, the credential is taken from it and the prompt text "Enter" is not
  // written to the stream.
  EXPECT_EQ(o.text(), "");
}

TEST(RsArg, EncryptedCredentialFromEnvironment) {
  for (int method : {KEYRING_METHOD_AES, KEYRING_METHOD_DES}) {
    SCOPED_TRACE(method);
    rope_t *text = rope_create_str("");
    // The enciphered text takes the place of the plain credential in the first variable, and the
    // second supplies the keyring password needed to decipher it.
    keyring_encrypt("agent-secret", "ring password", method, text);
    setenv("RS_ARG_TEST_CRED", rope_str(text), 1);
    // setenv copies its value, so the rope can be destroyed at once.
    rope_destroy(text);

    setenv("RS_ARG_TEST_KR", "ring password", 1);
    {
      Out o;
      rope_t *c = rope_create_str("");
      EXPECT_TRUE(rs_arg_credential(o.os, &o.dg, c, false, "Enter", "RS_ARG_TEST_CRED",
                                    "RS_ARG_TEST_KR"));
      EXPECT_STREQ(rope_str(c), "agent-secret");
      rope_destroy(c);
      EXPECT_EQ(o.text(), "");
      EXPECT_EQ(o.dg.severe, 0u);
    }
    // The enciphered credential is still in place, so only the password differs from the
    // successful attempt.
    setenv("RS_ARG_TEST_KR", "wrong password", 1);
    {
      Out o;
      rope_t *c = rope_create_str("");
      EXPECT_FALSE(rs_arg_credential(o.os, &o.dg, c, false, "Enter", "RS_ARG_TEST_CRED",
                                     "RS_ARG_TEST_KR"));
      EXPECT_EQ(o.dg.severe, 1u);
      const std::string out = o.text();
      EXPECT_NE(out.find("S: The virtual server credential that you have provided"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("variable RS_ARG_TEST_KR."), std::string::npos) << out;
      // Neither the keyring password nor the enciphered text shows.
      EXPECT_EQ(out.find("wrong password"), std::string::npos) << out;
      EXPECT_EQ(out.find("EncryptedPW"), std::string::npos) << out;
      rope_destroy(c);
    }
  }
  // Both variables are removed so that later code in this process does not pick them up.
  unsetenv("RS_ARG_TEST_KR");
  unsetenv("RS_ARG_TEST_CRED");
}
