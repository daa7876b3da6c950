// The appliance's Vuridodid service as a second process, over each store
// back end (the simple store, the engine on its small settings): a session through
// the client halves by every security method (System with an account whose
// hash comes from openssl passwd -6, TLS with throwaway certificates), the
// dispatcher's refusals, BLOB queries on what was put into a store (also after a
// restart), vd-probe, random transactions that must not stop the service,
// and a virtual-server file that others may read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/crypt/cryptmisc.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/text/rope.h"
#include "support/appliance_proc.h"
#include "support/needs.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_dump.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const char kPassword[] = "s3cret";

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string verifier_hex(uint32_t method) {
  uint8_t v[32];
  uint32_t n = bp_security_verifier(method, kPassword, v);
  return hex(v, n);
}

std::string shell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A client session over the service, step by step.
struct Session {
  client_server_t *cs = nullptr;
  transact_t *tr = nullptr;
  ~Session() {
    if (tr != nullptr) tr_destroy(tr);
    if (cs != nullptr) cs_close(cs);
  }
  error_stack_t *connect(const std::string &host) {
    error_stack_t *e = cs_connect(host.c_str(), 1062, 20000, 0, nullptr, nullptr, nullptr, &cs);
    if (e == nullptr) e = bp_trans_check_greeting(cs);
    if (e == nullptr) tr = tr_new(cs);
    return e;
  }
  error_stack_t *hello_select(const std::string &host, const char *vserver) {
    rope_t *banner = rope_create_str(nullptr);
    bp_server_features_t *f = nullptr;
    error_stack_t *e = bp_trans_hello_client(tr, nullptr, banner, &f);
    rope_destroy(banner);
    if (f != nullptr) bp_server_features_destroy(f);
    if (e == nullptr) e = bp_trans_select_server_client(tr, host.c_str(), vserver);
    return e;
  }
  error_stack_t *login(const std::string &host, const char *vserver, bp_credential_t *cred,
                       const bp_auth_client_options_t *options = nullptr) {
    error_stack_t *e = connect(host);
    if (e == nullptr) e = hello_select(host, vserver);
    if (e == nullptr) e = bp_trans_authenticate_client_options(tr, cred, options);
    return e;
  }
  error_stack_t *open() {
    uint32_t method = 0, version = 0, count = 0;
    uint64_t set = 0;
    error_stack_t *e = bp_trans_select_compression_client(tr, nullptr, &method);
    if (e == nullptr) e = bp_trans_select_difference_client(tr, nullptr, &version, 4);
    bp_settings_t *s = bp_settings_create();
    rope_t *dir = rope_create_str(nullptr);
    if (e == nullptr) e = bp_trans_open_client(tr, false, s, &count, &set, dir);
    bp_settings_destroy(s);
    rope_destroy(dir);
    return e;
  }
};

// Stores the bytes twice (two references) into the stopped engine store
// under root through its seam; the tag in hexadecimal, empty on failure.
std::string engine_put_twice(const std::string &root, const std::vector<uint8_t> &bytes) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr, *session = nullptr;
  error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
  if (e == nullptr) e = ops->session_start(store, &session);
  std::vector<uint8_t> tag(16);
  for (int i = 0; e == nullptr && i < 2; i++) {
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t options;
    bp_store_options_init(&options);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    void *stream = nullptr;
    e = ops->streams->store_create(session, &filter, &options, &stream);
    if (e == nullptr) e = ops->streams->store_write(stream, bytes.data(), bytes.size());
    if (e == nullptr) e = ops->streams->store_finish(stream, tag.data(), &stats);
    if (stream != nullptr) ops->streams->store_destroy(stream);
  }
  if (session != nullptr) e = es_merge(e, ops->session_finish(store, session));
  if (store != nullptr) e = es_merge(e, ops->close(nullptr, store, true));
  std::string hex;
  for (uint8_t b : tag) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  if (e != nullptr) hex.clear();
  es_free(e);
  return hex;
}

// The back end as --vd-backend names it.
class VdService : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    ORVIK_NEED_COMMAND("openssl version", "openssl");
    ASSERT_TRUE(certs.ok());
    std::string hash = shell("openssl passwd -6 '" + std::string(kPassword) + "'");
    ASSERT_EQ(hash.rfind("$6$", 0), 0u);
    char tmpl[] = "/tmp/vd-service-XXXXXX";
    dir = mkdtemp(tmpl);
    vservers = dir + "/vservers";
    std::ofstream f(vservers);
    f << "differencing None,BNP3\n"
      << "account backup " << hash << "\n"
      << "vserver default\nsecurity None\n"
      << "vserver sha\n";
    for (uint32_t m : {3u, 4u, 5u, 6u, 7u}) f << "security " << bp_security_method_name(m) << " " << verifier_hex(m) << "\n";
    f << "vserver weak\nsecurity SHA-DES " << verifier_hex(3) << "\n"
      << "vserver sys\nsecurity System backup\n"
      << "vserver tls\nsecurity TLS-SHA256-AES256 " << certs.ca << ":" << certs.server_cert << ":"
      << certs.server_key << "\n";
    f.close();
    chmod(vservers.c_str(), 0600);
    start();
  }
  void TearDown() override {
    app.reset();
    if (!dir.empty()) shell("rm -rf '" + dir + "'");
  }
  void start() {
    app.reset();
    app.reset(new orvik_test::appliance_proc({"--vd-vservers", vservers, "--dm-port", "0", "--ost-port", "0",
                                              "--mi-port", "0", "--vd-backend", GetParam()},
                                             dir + "/store"));
  }
  bp_credential_t *password(uint32_t method, const char *text = kPassword) {
    bp_credential_t *c = nullptr;
    EXPECT_EQ(bp_credential_create_password(method, text, &c), nullptr);
    creds.push_back(c);
    return c;
  }
  ~VdService() override {
    for (bp_credential_t *c : creds) bp_credential_destroy(c);
  }
  std::string host() const { return app->addr; }

  cs_certs certs;
  std::string dir, vservers;
  std::unique_ptr<orvik_test::appliance_proc> app;
  std::vector<bp_credential_t *> creds;
};

TEST_P(VdService, EveryMethodLeavesTheLinkAsItsTableSays) {
  struct Case {
    const char *vserver;
    uint32_t method;
    bool enciphered, tls;
  } cases[] = {
      {"default", 1, false, false}, {"sha", 3, true, false},  {"sha", 4, true, false},
      {"sha", 5, false, false},     {"sha", 6, true, false},  {"sha", 7, false, false},
      {"sys", 2, true, false},      {"tls", 8, false, true},
  };
  for (const Case &c : cases) {
    Session s;
    bp_credential_t *cred = nullptr;
    if (c.method == 8) {
      std::string text = certs.ca + ":" + certs.client_cert + ":" + certs.client_key;
      ASSERT_EQ(bp_credential_create_from_text("TLS-SHA256-AES256", text.c_str(), &cred), nullptr);
      creds.push_back(cred);
    } else {
      cred = password(c.method, c.method == 1 ? "" : kPassword);
    }
    bp_auth_client_options_t options = {c.method == 2, c.method == 8 ? "server" : nullptr};
    error_stack_t *e = s.login(host(), c.vserver, cred, &options);
    ASSERT_EQ(e, nullptr) << c.method << " " << es_text(e, ES_LAYOUT_LINE);
    EXPECT_EQ(s.tr->send->encryption != nullptr, c.enciphered) << c.method;
    EXPECT_EQ(cs_is_secure(s.cs), c.tls) << c.method;
    e = s.open();
    EXPECT_EQ(e, nullptr) << c.method << " " << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    e = bp_trans_ping_client(s.tr);
    EXPECT_EQ(e, nullptr) << c.method;
    es_free(e);
  }
}

TEST_P(VdService, RefusedLogins) {
  struct Case {
    const char *vserver;
    uint32_t method;
    const char *pass;
    int32_t code;
  } cases[] = {
      {"sha", 6, "wrong", 10027},
      {"weak", 6, kPassword, 10028},  // refused before any password material leaves
      {"default", 3, kPassword, 10028},
      {"sys", 2, "wrong", 10027},
  };
  for (const Case &c : cases) {
    Session s;
    bp_auth_client_options_t options = {true, nullptr};
    error_stack_t *e = s.login(host(), c.vserver, password(c.method, c.pass), &options);
    ASSERT_NE(e, nullptr) << c.vserver;
    EXPECT_EQ(es_get_code(e), c.code) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
  }
}

// The dispatcher: only Hello, SelectServer and SML before Authenticate;
// Authenticate once; anything else ends the connection, not the service.
TEST_P(VdService, DispatcherRefusals) {
  {
    Session s;
    ASSERT_EQ(s.connect(host()), nullptr);
    error_stack_t *e = bp_trans_ping_client(s.tr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 10021);
    es_free(e);
  }
  {
    Session s;
    ASSERT_EQ(s.login(host(), "default", password(1, "")), nullptr);
    error_stack_t *e = bp_trans_authenticate_client(s.tr, password(1, ""));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 10021);
    es_free(e);
  }
  {
    Session s;
    ASSERT_EQ(s.connect(host()), nullptr);
    error_stack_t *e = bp_trans_authenticate_client(s.tr, password(1, ""));
    ASSERT_NE(e, nullptr);  // no virtual server selected yet
    es_free(e);
  }
  // The service still serves.
  Session s;
  ASSERT_EQ(s.login(host(), "default", password(1, "")), nullptr);
  error_stack_t *e = bp_trans_ping_client(s.tr);
  EXPECT_EQ(e, nullptr);
  es_free(e);
}

TEST_P(VdService, QueriesOnStoredBlobsAlsoAfterARestart) {
  std::string data = dir + "/data";
  shell("head -c 300000 /dev/urandom > '" + data + "'");
  std::string root = dir + "/store/vd/default";
  std::string tag_hex;
  if (std::string(GetParam()) == "simple") {
    std::string vd_store = orvik_test::build_dir() + "/tools/store/vd-store";
    std::string put = shell(vd_store + " put '" + root + "' '" + data + "'");
    ASSERT_NE(put.find(" 300000"), std::string::npos) << put;
    tag_hex = put.substr(0, put.find(' '));
    shell(vd_store + " put '" + root + "' '" + data + "'");  // a second reference
  } else {
    // The engine's store is the service's while it runs: put with it stopped.
    app.reset();
    tag_hex = engine_put_twice(root, bp_read_bytes(data));
    ASSERT_EQ(tag_hex.size(), 32u);
    start();
  }
  std::vector<uint8_t> tag;
  for (size_t i = 0; i + 1 < tag_hex.size(); i += 2) tag.push_back(static_cast<uint8_t>(std::stoul(tag_hex.substr(i, 2), nullptr, 16)));
  for (int round = 0; round < 2; ++round) {
    Session s;
    ASSERT_EQ(s.login(host(), "default", password(1, "")), nullptr);
    ASSERT_EQ(s.open(), nullptr);
    ASSERT_EQ(bp_trans_transaction_start_client(s.tr), nullptr);
    bool exists = false;
    uint64_t length = 0;
    error_stack_t *e = bp_trans_query_blob_length_client(s.tr, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, 300000u);
    uint32_t refs = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
    e = bp_trans_query_blob_client(s.tr, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, &v1, &v2, &v3, &v4);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(v1 & 1u, 0u);  // the header flags: not possibly corrupt
    EXPECT_GE(v2, 1u);       // its blocklets (simple), or the clusters they lie in (engine)
    ASSERT_EQ(bp_trans_transaction_finish_client(s.tr), nullptr);
    ASSERT_EQ(bp_trans_close_client(s.tr), nullptr);
    start();
  }
  std::string probe = orvik_test::build_dir() + "/tools/vd-probe/vd-probe";
  EXPECT_EQ(shell(probe + " --host " + host() + " length " + tag_hex), "Yes 300000");
  EXPECT_EQ(shell(probe + " --host " + host() + " ping"), "ping ok");
  std::ofstream(dir + "/pw") << kPassword << "\n";
  EXPECT_EQ(shell(probe + " --host " + host() + " --vserver sha --method SHA256-AES256 --password-file '" + dir +
                  "/pw' ping"),
            "ping ok");
}

// StoreBNP through the service (BNP3 chosen, the link's compression on the
// control channel): the BLOB exists with its length, and a second store of
// the same bytes on a new connection gives the same tag.
TEST_P(VdService, StoreBnpThroughTheService) {
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 random(5);
  for (auto &b : data) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> first;
  for (int round = 0; round < 2; ++round) {
    Session s;
    ASSERT_EQ(s.login(host(), "default", password(1, "")), nullptr);
    uint32_t method = 0, version = 0, count = 0;
    uint64_t set = 0;
    ASSERT_EQ(bp_trans_select_compression_client(s.tr, nullptr, &method), nullptr);
    ASSERT_EQ(bp_trans_select_difference_client(s.tr, nullptr, &version, 3), nullptr);
    EXPECT_EQ(version, 3u);
    bp_settings_t *settings = bp_settings_create();
    rope_t *root = rope_create_str(nullptr);
    ASSERT_EQ(bp_trans_open_client(s.tr, false, settings, &count, &set, root), nullptr);
    rope_destroy(root);
    ASSERT_EQ(bp_trans_transaction_start_client(s.tr), nullptr);
    bp_trans_stream_client_t client = {s.tr, nullptr, settings, method == BP_COMPRESSION_UNKNOWN ? 0 : method};
    bp_bnp_store_transaction_t *t = nullptr;
    error_stack_t *e = bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, 1, nullptr, nullptr, &t);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    for (size_t at = 0; e == nullptr && at < data.size(); at += 100000)
      e = bp_trans_store_bnp_write(t, data.data() + at, std::min<size_t>(100000, data.size() - at));
    std::vector<uint8_t> tag(bp_settings_get_tag_width(settings));
    if (e == nullptr) e = bp_trans_store_bnp_finish(t, tag.data());
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    bp_trans_store_bnp_destroy(t);
    if (round == 0) first = tag;
    EXPECT_EQ(tag, first);
    bool exists = false;
    uint64_t length = 0;
    e = bp_trans_query_blob_length_client(s.tr, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, data.size());
    ASSERT_EQ(bp_trans_transaction_finish_client(s.tr), nullptr);
    ASSERT_EQ(bp_trans_close_client(s.tr), nullptr);
    bp_settings_destroy(settings);
  }
}

// A few random transactions on one connection; the frame catches the
// connection's end.
void random_transactions(Session &s, std::mt19937 &random) {
  const char *names[] = {"Hello", "SelectServer", "SML", "Authenticate", "Open", "QueryBLOB", "Bogus", ""};
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    for (int t = 0; t < 3; ++t) {
      tr_write_str_eoc(s.tr, 0, names[random() % 8]);
      for (uint32_t ch = 1; ch < 8; ++ch) {
        uint8_t bytes[64];
        for (auto &b : bytes) b = static_cast<uint8_t>(random());
        uint32_t n = random() % 3 == 0 ? 0 : random() % 64;
        if (n > 0) tr_write_bytes(s.tr, ch, bytes, n);
        if (random() % 2) tr_send_eoc(s.tr, ch);
      }
      if (random() % 4) tr_send_eot(s.tr);
      if (random() % 2) break;
      tr_receive_until_eot(s.tr);
      tr_end(s.tr);
    }
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
}

TEST_P(VdService, RandomTransactionsNeverStopTheService) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    Session s;
    ASSERT_EQ(s.connect(host()), nullptr);
    cs_set_deadline(s.cs, 2);  // a client that waits for nothing stops waiting
    random_transactions(s, random);
  }
  Session s;
  ASSERT_EQ(s.login(host(), "default", password(1, "")), nullptr);
  error_stack_t *e = bp_trans_ping_client(s.tr);
  EXPECT_EQ(e, nullptr);
  es_free(e);
}

TEST_P(VdService, AFileOthersMayReadIsRefused) {
  app.reset();
  chmod(vservers.c_str(), 0644);
  std::string bin = orvik_test::build_dir() + "/tools/appliance/ost-appliance";
  std::string out = shell(bin + " --listen " + orvik_test::reserved_loopback() + " --store '" + dir +
                          "/store' --dm-port 0 --ost-port 0 --mi-port 0 --vd-vservers '" + vservers + "' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("may be read by others"), std::string::npos) << out;
  EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;
}

// --peer-vd: a file that will not do stops the start naming what is
// wrong, and shows none of its secret.
TEST_P(VdService, APeerLoginFileThatWillNotDoStopsTheStart) {
  app.reset();
  const std::string login = dir + "/peer-vd";
  const struct {
    const char *text;
    mode_t mode;
    const char *said;
  } cases[] = {
      {"vserver v\nsecret s3cr3t-text\n", 0644, "may be read by others"},
      {"vserver v\npassword s3cr3t-text\n", 0600, "unknown key \"password\""},
      {"secret s3cr3t-text\n", 0600, "names no virtual server"},
      {"vserver v\naddress 127.0.0.9\nsecret s3cr3t-text\n", 0600, "address needs HOST:PORT"},
      {"vserver v\naddress 127.0.0.9:70000\n", 0600, "address needs HOST:PORT"},
  };
  const std::string bin = orvik_test::build_dir() + "/tools/appliance/ost-appliance";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream f(login);
      f << c.text;
    }
    chmod(login.c_str(), c.mode);
    std::string out = shell(bin + " --listen " + orvik_test::reserved_loopback() + " --store '" + dir +
                            "/store' --dm-port 0 --ost-port 0 --mi-port 0 --vd-vservers '" + vservers +
                            "' --vd-backend " + GetParam() + " --peer 127.0.0.9 --peer-vd '" + login +
                            "' 2>&1; echo rc=$?");
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;
  }
}

}  // namespace

// --vd-config: the same virtual servers from a server configuration file
// (keys in the pre-hashed form); a bad file stops the start naming its
// line, and shows no password written in it.
TEST_P(VdService, AServerConfigurationFileServesTheSameLogins) {
  app.reset();
  std::string config = dir + "/server.cfg";
  auto write = [&](const std::string &security, const std::string &extra) {
    std::ofstream f(config);
    f << "=====(BeginVuridodidServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
      << "Arguments None\nListenIP *\nServerIP *\nClientIP *\nMultiLinkConfig None\nMultiLinkInterface None\n"
      << "Port 1062\nMemoryLimit None\nServerDir " << dir << "/\nLogFile $D.log\nPIDFile $D.pid\nUser *\n"
      << "Group *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail $A@$C\n-----(EndMasterServer)-----\n"
      << "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression *\n"
      << "User *\nGroup *\nAdminEmail a@b\nFileWriteRoot /tmp/\nTimeoutMillisecs 30000\n" << extra
      << "-----(EndDefaultSettings)-----\n"
      << "-----(BeginVirtualServer)-----\nID default\nDesc open\nSecurity None\nBPRootDir *\n"
      << "-----(EndVirtualServer)-----\n"
      << "-----(BeginVirtualServer)-----\nID sha\nDesc keyed\nSecurity " << security << "\nBPRootDir *\n"
      << "-----(EndVirtualServer)-----\n=====(EndVuridodidServerConfigV1)=====\n";
    f.close();
    chmod(config.c_str(), 0600);
  };
  write("SHA-AES:SHA-" + verifier_hex(4) + ", SHA256-AES256:SHA256-" + verifier_hex(6), "");
  app.reset(new orvik_test::appliance_proc({"--vd-config", config, "--vd-backend", GetParam(), "--dm-port", "0",
                                            "--ost-port", "0",
                                            "--mi-port", "0"}, dir + "/store"));
  struct Case {
    const char *vserver;
    uint32_t method;
    const char *pass;
    int32_t code;
  } cases[] = {
      {"default", 1, "", 0}, {"sha", 4, kPassword, 0}, {"sha", 6, kPassword, 0}, {"sha", 6, "wrong", 10027},
  };
  for (const Case &c : cases) {
    Session s;
    bp_auth_client_options_t options = {true, nullptr};
    error_stack_t *e = s.login(host(), c.vserver, password(c.method, c.pass), &options);
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.vserver << " " << c.method << " " << es_text(e, ES_LAYOUT_LINE);
    if (e == nullptr) {
      e = s.open();
      EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    }
    es_free(e);
  }
  app.reset();
  write("SHA-AES:Cl34r-Pa55word", "Bogus field\n");
  std::string bin = orvik_test::build_dir() + "/tools/appliance/ost-appliance";
  std::string out = shell(bin + " --listen " + orvik_test::reserved_loopback() + " --store '" + dir +
                          "/store' --dm-port 0 --ost-port 0 --mi-port 0 --vd-config '" + config + "' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("Unknown Virtual Server field name at start of line 32."), std::string::npos) << out;
  EXPECT_EQ(out.find("Cl34r-Pa55word"), std::string::npos) << out;
  EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;
}

// Dump runs on the service after Authenticate: Tag answers from the store
// (after TransactionStart), MultiLink lists the server's SML bundles (none
// on a plain connection), the rest answers empty.
TEST_P(VdService, DumpIsServed) {
  Session s;
  bp_auth_client_options_t options = {true, nullptr};
  ASSERT_EQ(s.login(host(), "default", password(1, ""), &options), nullptr);
  ASSERT_EQ(s.open(), nullptr);
  ASSERT_EQ(bp_trans_transaction_start_client(s.tr), nullptr);
  bp_written out;
  EXPECT_EQ(bp_trans_dump_work_queue(out.stream(), s.tr), nullptr);
  rope_t *tag = rope_create_bytes(std::string(16, '\0').data(), 16);
  error_stack_t *e = bp_trans_dump_tag(out.stream(), s.tr, tag, false, false);
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  rope_destroy(tag);
  EXPECT_EQ(out.text(), "BLOB 00000000000000000000000000000000 is not stored.\n");
  e = bp_trans_dump_multilink(out.stream(), s.tr);
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  EXPECT_EQ(bp_trans_ping_client(s.tr), nullptr);  // the connection goes on
}

INSTANTIATE_TEST_SUITE_P(Backends, VdService, ::testing::Values("simple", "engine:small"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(0, 6);
                         });
