// ReplicateBLOB through two appliances: a client asks the source to send
// one of its stored BLOBs to the target (on the engine unless
// ORVIK_VD_BACKEND says otherwise). The copy reads back byte for byte
// through the target's service and a repeat goes by tag; the source refuses,
// before connecting out, a virtual server that does not allow replication,
// a target its configuration does not list, a request without a port or
// with an unknown protocol, and an over-long channel; a wrong credential
// fails at the target and its text appears in no answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "support/appliance_proc.h"
#include "support/shell.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const char kSecret[] = "n0t-f0r-l0gs";

struct Order {
  std::string vserver = "default";
  std::vector<uint8_t> tag;
  std::string target_vserver = "sha", address;
  std::string port = std::string("\0\0\x04\x26", 4);  // 1062
  std::string method = "SHA256-AES256", secret = kSecret;
  std::string protocol;
};

struct Outcome {
  error_stack_t *error = nullptr;
  std::vector<uint8_t> target_tag;
  bool dropped = false;
  ~Outcome() { es_free(error); }
};

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
}


std::string probe() { return orvik_test::build_dir() + "/tools/vd-probe/vd-probe"; }

class VdReplicate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vd-replicate-XXXXXX";
    dir = mkdtemp(tmpl);
    start_target("");
    peer = target->addr + ":1062";
    write_file(dir + "/source", "differencing None,BNP3\n"
                                "vserver default\nsecurity None\nreplicate yes\npeers 127.0.0.1:9," + peer + "\n"
                                "vserver closed\nsecurity None\nroot " + dir + "/sstore/vd/default\npeers " + peer + "\n"
                                "vserver nopeer\nsecurity None\nroot " + dir + "/sstore/vd/default\nreplicate yes\n");
    source.reset(new orvik_test::appliance_proc({"--vd-vservers", dir + "/source", "--dm-port", "0", "--ost-port",
                                                 "0", "--mi-port", "0"}, dir + "/sstore",
                                                orvik_test::reserve_another_loopback()));
  }
  // The target offers BNP3 and BNP4; head may withhold features.
  void start_target(const std::string &head) {
    target.reset();
    uint8_t v[32];
    uint32_t n = bp_security_verifier(6, kSecret, v);
    std::string verifier;
    char b[3];
    for (uint32_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", v[i]), verifier += b;
    write_file(dir + "/target", head + "differencing None,BNP3,BNP4\nvserver sha\nsecurity SHA256-AES256 " + verifier + "\n");
    target.reset(new orvik_test::appliance_proc({"--vd-vservers", dir + "/target", "--dm-port", "0", "--ost-port",
                                                 "0", "--mi-port", "0"}, dir + "/tstore"));
  }
  void TearDown() override {
    source.reset();
    target.reset();
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  // data stored through the source's service (vd-probe): its tag.
  std::vector<uint8_t> put(const std::vector<uint8_t> &data) {
    write_bytes(dir + "/data", data);
    const std::string hex = orvik_test::shell(probe() + " --host " + source->addr + " put '" + dir + "/data'");
    EXPECT_FALSE(hex.empty());
    std::vector<uint8_t> tag;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) tag.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return tag;
  }
  // One ReplicateBLOB on a new session with the source; channel 3 holds
  // `address` unless it is empty (then the target's).
  void replicate(const Order &o, Outcome *out, size_t address_length = 0) {
    client_server_t *cs = nullptr;
    ASSERT_EQ(cs_connect(source->addr.c_str(), 1062, 20000, 0, nullptr, nullptr, nullptr, &cs), nullptr);
    ASSERT_EQ(bp_trans_check_greeting(cs), nullptr);
    transact_t *tr = tr_new(cs);
    rope_t *banner = rope_create_str(nullptr);
    bp_server_features_t *f = nullptr;
    bp_credential_t *none = nullptr;
    ASSERT_EQ(bp_credential_create_password(1, "", &none), nullptr);
    error_stack_t *e = bp_trans_hello_client(tr, nullptr, banner, &f);
    if (e == nullptr) e = bp_trans_select_server_client(tr, source->addr.c_str(), o.vserver.c_str());
    if (e == nullptr) e = bp_trans_authenticate_client(tr, none);
    uint32_t method = 0, version = 0, count = 0;
    uint64_t set = 0;
    bp_settings_t *settings = bp_settings_create();
    rope_t *root = rope_create_str(nullptr);
    if (e == nullptr) e = bp_trans_select_compression_client(tr, nullptr, &method);
    if (e == nullptr) e = bp_trans_select_difference_client(tr, nullptr, &version, 3);
    if (e == nullptr) e = bp_trans_open_client(tr, false, settings, &count, &set, root);
    if (e == nullptr) e = bp_trans_transaction_start_client(tr);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    std::string address = address_length != 0 ? std::string(address_length, 'a') : o.address.empty() ? target->addr : o.address;
    exception_t frame;
    if (EX_PUSH(frame) == 0) {
      tr_write_str_eoc(tr, 0, "ReplicateBLOB");
      tr_write_bytes_eoc(tr, 1, o.tag.data(), o.tag.size());
      tr_write_str_eoc(tr, 2, o.target_vserver.c_str());
      tr_write_str_eoc(tr, 3, address.c_str());
      tr_write_bytes_eoc(tr, 4, o.port.data(), o.port.size());
      tr_write_str_eoc(tr, 5, o.method.c_str());
      tr_write_str_eoc(tr, 6, o.secret.c_str());
      if (!o.protocol.empty()) tr_write_str_eoc(tr, 7, o.protocol.c_str());
      tr_send_eot(tr);
      tr_receive_until_eot(tr);
      out->error = bp_trans_read_error_stack(tr, 0, 1);
      uint64_t n = tr_channel_available(tr, 2);
      out->target_tag.resize(n);
      if (n > 0) tr_channel_take(tr, 2, out->target_tag.data(), n);
      tr_end(tr);
      EX_POP(frame);
    } else {
      EX_POP(frame);
      out->dropped = true;
    }
    rope_destroy(root);
    rope_destroy(banner);
    bp_settings_destroy(settings);
    if (f != nullptr) bp_server_features_destroy(f);
    bp_credential_destroy(none);
    tr_destroy(tr);
    cs_close(cs);
  }
  // The bytes of blocklets the target's store holds, as the target reports
  // them after a compaction pass.
  uint64_t store_bytes() {
    long long bytes = target->store_statistic(target->compact(), dir + "/tstore/vd/sha", "data-bytes");
    EXPECT_GE(bytes, 0);
    return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
  }
  // A BLOB read back through the target's service (vd-probe).
  std::vector<uint8_t> read_target(const std::vector<uint8_t> &tag) {
    std::ofstream(dir + "/pw") << kSecret << "\n";
    std::string hex;
    char b[3];
    for (uint8_t x : tag) snprintf(b, sizeof b, "%02x", x), hex += b;
    const std::string out = dir + "/copy";
    unlink(out.c_str());
    orvik_test::shell(probe() + " --host " + target->addr + " --vserver sha --method SHA256-AES256 --password-file '" + dir +
          "/pw' get " + hex + " '" + out + "'");
    std::ifstream f(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::string dir, peer;
  std::unique_ptr<orvik_test::appliance_proc> target, source;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// BNP3, BNP4, and BNP4 asked of a target withholding it (BNP3 then): the
// copy reads back, a repeat gives the same tag, and a similar BLOB (a
// tenth changed) adds little more than that tenth to the target's store.
TEST_F(VdReplicate, CopyReadsBackFromTheTarget) {
  struct Case {
    const char *protocol;
    const char *head;
  };
  const Case cases[] = {{"", ""}, {"BNP4", ""}, {"BNP4", "withhold BP_SERVER_FEATURES_BNP4\n"}};
  uint32_t seed = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.head);
    start_target(c.head);
    std::vector<uint8_t> data = random_bytes(2 << 20, seed++), edited = data;
    for (size_t i = 0; i < data.size() / 10; i++) edited[data.size() / 2 + i] ^= 0x33;
    Order o;
    o.protocol = c.protocol;
    o.tag = put(data);
    for (int round = 0; round < 2; round++) {
      Outcome r;
      replicate(o, &r);
      ASSERT_FALSE(r.dropped);
      ASSERT_EQ(r.error, nullptr) << es_text(r.error, ES_LAYOUT_LINE);
      EXPECT_EQ(r.target_tag, o.tag);
    }
    uint64_t before = store_bytes();
    Order similar = o;
    similar.tag = put(edited);
    Outcome r;
    replicate(similar, &r);
    ASSERT_EQ(r.error, nullptr) << es_text(r.error, ES_LAYOUT_LINE);
    EXPECT_LE(store_bytes() - before, data.size() / 10 + data.size() / 20);
    EXPECT_TRUE(read_target(o.tag) == data);
    EXPECT_TRUE(read_target(similar.tag) == edited);
  }
}

// The target's tag server counts each BNP4 copy it takes in the store's
// own statistics, which its stop saves and vd-engine stats shows.
TEST_F(VdReplicate, TheTargetsStoreCountsTheCopiesItReceived) {
  if (orvik_test::vd_backend().rfind("engine", 0) != 0) GTEST_SKIP() << "the simple store keeps no statistics";
  Order o;
  o.protocol = "BNP4";
  o.tag = put(random_bytes(1 << 20, 9));
  Outcome r;
  replicate(o, &r);
  ASSERT_EQ(r.error, nullptr) << es_text(r.error, ES_LAYOUT_LINE);
  target.reset();
  int status = -1;
  const std::string stats =
      orvik_test::shell(orvik_test::build_dir() + "/tools/engine/vd-engine stats " + dir + "/tstore/vd/sha 2>&1", &status);
  EXPECT_EQ(status, 0) << stats;
  const size_t at = stats.find("BP_STAT_TARGET_REPLICATE_COUNT ");
  ASSERT_NE(at, std::string::npos) << stats;
  EXPECT_EQ(std::stoll(stats.substr(at + 31)), 1) << stats;
}

TEST_F(VdReplicate, Refusals) {
  std::vector<uint8_t> tag = put(random_bytes(5000, 4));
  struct Case {
    const char *why;
    Order order;
    size_t address_length;
    uint32_t code;       // 0: the connection is dropped
    const char *message;
  };
  std::vector<Case> cases;
  auto add = [&](const char *why, std::function<void(Order &)> edit, uint32_t code, const char *message,
                 size_t address_length = 0) {
    Order o;
    o.tag = tag;
    edit(o);
    cases.push_back({why, o, address_length, code, message});
  };
  add("replication off", [](Order &o) { o.vserver = "closed"; }, 7, "does not allow replication");
  add("no peers", [](Order &o) { o.vserver = "nopeer"; }, 7, "is not a peer");
  add("unlisted port", [](Order &o) { o.port = std::string("\0\0\x04\x27", 4); }, 7, "is not a peer");
  add("unlisted host", [](Order &o) { o.address = "127.0.0.1"; }, 7, "is not a peer");
  add("no port", [](Order &o) { o.port = "ab"; }, 0, nullptr);
  add("unknown protocol", [](Order &o) { o.protocol = "BNP9"; }, 0, nullptr);
  add("long address", [](Order &) {}, 10021, "more than 256", 300);
  add("wrong secret", [](Order &o) { o.secret = "wr0ng-s3cret"; }, 0, "Failed to replicate BLOB");
  add("unknown BLOB", [](Order &o) { o.tag.assign(o.tag.size(), 0xEE); }, 5, "Failed to replicate BLOB");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Outcome r;
    replicate(c.order, &r, c.address_length);
    if (c.code == 0 && c.message == nullptr) {
      EXPECT_TRUE(r.dropped || r.error != nullptr);
      continue;
    }
    ASSERT_NE(r.error, nullptr);
    std::string text = es_text(r.error, ES_LAYOUT_LINE);
    if (c.code != 0) {
      EXPECT_EQ(es_get_code(r.error), c.code) << text;
    }
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find(c.order.secret), std::string::npos) << text;
    EXPECT_TRUE(r.target_tag.empty());
  }
  // Nothing reached the target.
  EXPECT_EQ(store_bytes(), 0u);
}

}  // namespace
