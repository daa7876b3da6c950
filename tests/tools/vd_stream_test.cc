// StreamBLOB and StoreParsedTag through the appliance's Vuridodid service
// (a second process over each store back end): vd-probe stores random data
// and GNU tar archives in writes of 1 byte to 8 MiB and reads them back
// whole, in ranges after seeks, by asynchronous requests and through shared
// memory, checked with sha256sum and ranges cut with dd, also after a
// restart; the client half drives holes, appended ranges, tags without
// closing, abandoned BLOBs and reference counts; a client in another
// network namespace (root, iproute2) is refused shared memory and the
// local-file transactions, which vd-probe runs from this host; sessions
// over SML strands to 127.0.0.2-.5 (and ::1) carry the same bytes; a BNP4
// store through "BNP4Server" reads back, and again sends no data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "support/appliance_proc.h"
#include "support/loopback.h"
#include "support/needs.h"
#include "support/shell.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

using orvik_test::shell;

std::string messages(error_stack_t *e) {
  std::string s = e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "";
  return s;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A logged-in session with a Vuridodid transaction started.
struct Session {
  client_server_t *cs = nullptr;
  transact_t *tr = nullptr;
  bp_server_features_t *features = nullptr;
  bp_settings_t *settings = bp_settings_create();
  uint32_t compression = 0;
  ~Session() {
    if (tr != nullptr) tr_destroy(tr);
    if (cs != nullptr) cs_close(cs);
    if (features != nullptr) bp_server_features_destroy(features);
    bp_settings_destroy(settings);
  }
  error_stack_t *start(const std::string &host) {
    error_stack_t *e = cs_connect(host.c_str(), 1062, 20000, 0, nullptr, nullptr, nullptr, &cs);
    if (e == nullptr) e = bp_trans_check_greeting(cs);
    if (e != nullptr) return e;
    tr = tr_new(cs);
    rope_t *banner = rope_create_str(nullptr), *dir = rope_create_str(nullptr);
    e = bp_trans_hello_client(tr, nullptr, banner, &features);
    if (e == nullptr) e = bp_trans_select_server_client(tr, host.c_str(), "");
    bp_credential_t *cred = nullptr;
    if (e == nullptr) e = bp_credential_create_password(1, "", &cred);
    if (e == nullptr) e = bp_trans_authenticate_client_options(tr, cred, nullptr);
    bp_credential_destroy(cred);
    uint32_t version = 0, count = 0;
    uint64_t set = 0;
    if (e == nullptr) e = bp_trans_select_compression_client(tr, nullptr, &compression);
    if (e == nullptr) e = bp_trans_select_difference_client(tr, nullptr, &version, 0);
    if (e == nullptr) e = bp_trans_open_client(tr, false, settings, &count, &set, dir);
    if (e == nullptr) e = bp_trans_transaction_start_client(tr);
    rope_destroy(banner);
    rope_destroy(dir);
    return e;
  }
  bp_trans_stream_client_t client() const { return {tr, features, settings, compression}; }
  uint32_t width() const { return static_cast<uint32_t>(bp_settings_get_tag_width(settings)); }
};

// The store back end as --vd-backend names it.
class VdStream : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vd-stream-XXXXXX";
    dir = mkdtemp(tmpl);
    start();
  }
  void TearDown() override {
    app.reset();
    if (!dir.empty()) shell("rm -rf '" + dir + "'");
  }
  void start() {
    app.reset();
    app.reset(new orvik_test::appliance_proc({"--dm-port", "0", "--ost-port", "0", "--mi-port", "0",
                                              "--vd-setting", "162=8", "--vd-backend", GetParam()},
                                             dir + "/store"));
  }
  std::string probe(const std::string &args, int *status) {
    std::string bin = orvik_test::build_dir() + "/tools/vd-probe/vd-probe";
    return shell(bin + " --host " + app->addr + " " + args + " 2>>'" + dir + "/probe.err'", status);
  }
  std::string sha(const std::string &path) { return shell("sha256sum < '" + path + "' | cut -c1-64"); }
  std::string host() const { return app->addr; }

  std::string dir;
  std::unique_ptr<orvik_test::appliance_proc> app;
};

TEST_P(VdStream, ProbeStoresAndRetrievesByteIdentical) {
  ORVIK_NEED_COMMAND("tar --version", "GNU tar");
  // Inputs: random data and tar archives in three formats of a few files.
  std::vector<std::string> inputs;
  write_file(dir + "/random", random_bytes(3 << 20, 1));
  write_file(dir + "/small", random_bytes(20000, 2));
  inputs = {dir + "/random", dir + "/small"};
  shell("mkdir -p '" + dir + "/tree' && head -c 900000 /dev/urandom > '" + dir + "/tree/a' && "
        "seq 1 200000 > '" + dir + "/tree/b' && : > '" + dir + "/tree/empty'");
  for (const char *format : {"ustar", "gnu", "pax"}) {
    std::string tar = dir + "/t-" + format + ".tar";
    int status = 0;
    shell("tar --format=" + std::string(format) + " -C '" + dir + "/tree' -cf '" + tar + "' .", &status);
    ASSERT_EQ(status, 0) << format;
    inputs.push_back(tar);
  }
  struct Case {
    size_t input;
    const char *chunk;
  } cases[] = {{1, "1"}, {1, "4093"}, {0, "65536"}, {0, "8388608"}, {2, "1000000"}, {3, "131072"}, {4, "77777"}};
  std::vector<std::string> tags;
  for (const Case &c : cases) {
    int status = 0;
    std::string tag = probe(std::string("--chunk ") + c.chunk + " put '" + inputs[c.input] + "'", &status);
    ASSERT_EQ(status, 0) << inputs[c.input] << " " << c.chunk << shell("cat '" + dir + "/probe.err'");
    ASSERT_EQ(tag.size(), 32u) << tag;
    tags.push_back(tag);
    std::string out = dir + "/out";
    // Reads of one byte each cost a round trip; those run in the range test.
    probe("get " + tag + " '" + out + "'", &status);
    ASSERT_EQ(status, 0) << c.chunk;
    EXPECT_EQ(sha(out), sha(inputs[c.input])) << inputs[c.input] << " chunk " << c.chunk;
  }
  // The same bytes give the same tag however they were written.
  EXPECT_EQ(tags[0], tags[1]);
  EXPECT_EQ(tags[2], tags[3]);
  // After a restart everything reads back again.
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    int status = 0;
    std::string out = dir + "/again";
    probe("get " + tags[i] + " '" + out + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(sha(out), sha(inputs[cases[i].input])) << i;
  }
}

TEST_P(VdStream, RangesAsyncAndSharedMemoryMatchDd) {
  std::string input = dir + "/random";
  write_file(input, random_bytes(2500000, 3));
  int status = 0;
  std::string tag = probe("put '" + input + "'", &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char *args;
    uint64_t skip, count;  // count 0: to the end
  } cases[] = {
      {"--offset 1 --length 1", 1, 1},
      {"--offset 12345 --length 777777 --chunk 1000", 12345, 777777},
      {"--offset 2499999", 2499999, 1},
      {"--offset 2500000", 2500000, 0},
      {"--async 4 --chunk 65536 --offset 3", 3, 0},
      {"--async 8 --chunk 100001 --offset 999 --length 1234567", 999, 1234567},
      {"--async 1 --chunk 4096 --offset 2490000", 2490000, 0},
      {"--shm --chunk 300000", 0, 0},
      {"--shm --chunk 7777 --offset 65537 --length 100000", 65537, 100000},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      std::string out = dir + "/range", want = dir + "/want";
      probe(std::string(c.args) + " get " + tag + " '" + out + "'", &status);
      ASSERT_EQ(status, 0) << c.args << shell("cat '" + dir + "/probe.err'");
      std::string dd = "dd if='" + input + "' of='" + want + "' iflag=skip_bytes,count_bytes status=none skip=" +
                       std::to_string(c.skip) + (c.count ? " count=" + std::to_string(c.count) : "");
      shell(dd);
      EXPECT_EQ(sha(out), sha(want)) << c.args;
    }
    start();
  }
  // Shared memory on the way in gives the same BLOB.
  EXPECT_EQ(probe("--shm --chunk 100000 put '" + input + "'", &status), tag);
  EXPECT_EQ(probe("query " + tag, &status), "refs=2 length=2500000 values=" +
                                                probe("query " + tag, &status).substr(29));
}

// Client half against the service: holes, seeks, appended ranges, tags
// without closing, abandoned BLOBs, statistics and added references.
TEST_P(VdStream, ClientHalfEdgeCases) {
  Session s;
  error_stack_t *e = s.start(host());
  ASSERT_EQ(e, nullptr) << messages(e);
  bp_trans_stream_client_t client = s.client();
  std::vector<uint8_t> a = random_bytes(70000, 4), b = random_bytes(5000, 5);
  bp_stream_filter_options_t filter;
  bp_store_options_t options;
  bp_stream_filter_options_init(&filter);
  bp_store_options_init(&options);

  // Write, seek past the end, write: equal to a file made with dd seek.
  bp_transaction_stream_t *st = nullptr;
  ASSERT_EQ(bp_client_open_stream(&client, 1, 1, &filter, &options, 0, nullptr, nullptr, &st), nullptr);
  ASSERT_EQ(bp_trans_stream_write(st, a.data(), a.size()), nullptr);
  ASSERT_EQ(bp_trans_stream_seek(st, 200000), nullptr);
  EXPECT_EQ(bp_trans_stream_get_length(st), 70000u);  // a seek alone does not grow it
  ASSERT_EQ(bp_trans_stream_write(st, b.data(), b.size()), nullptr);
  EXPECT_EQ(bp_trans_stream_get_length(st), 205000u);
  ASSERT_EQ(bp_trans_stream_seek(st, 10), nullptr);  // backwards: the length stays
  EXPECT_EQ(bp_trans_stream_get_length(st), 205000u);
  uint8_t early[32] = {}, tag[32] = {};
  ASSERT_EQ(bp_trans_stream_get_tag(st, early), nullptr);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  ASSERT_EQ(bp_trans_stream_finish(st, tag), nullptr);
  ASSERT_EQ(bp_trans_stream_get_operation_statistics(st, &stats), nullptr);
  EXPECT_EQ(stats.input_bytes, 205000u);
  bp_trans_stream_destroy(st, nullptr);
  EXPECT_EQ(0, memcmp(early, tag, s.width()));
  write_file(dir + "/a", a);
  write_file(dir + "/b", b);
  shell("cp '" + dir + "/a' '" + dir + "/holed' && dd if='" + dir + "/b' of='" + dir +
        "/holed' bs=1 seek=200000 conv=notrunc status=none");
  std::string hex;
  for (uint32_t i = 0; i < s.width(); ++i) {
    char t[3];
    snprintf(t, sizeof t, "%02x", tag[i]);
    hex += t;
  }

  // Read back at odd offsets after seeks, and a read at the end.
  ASSERT_EQ(bp_client_open_stream(&client, 0, 0, nullptr, nullptr, 1, tag, nullptr, &st), nullptr);
  EXPECT_EQ(bp_trans_stream_get_length(st), 205000u);
  std::vector<uint8_t> whole(205000), got(205000);
  std::copy(a.begin(), a.end(), whole.begin());
  std::copy(b.begin(), b.end(), whole.begin() + 200000);
  for (uint64_t at : {0ull, 69999ull, 100001ull, 199999ull, 204000ull}) {
    uint64_t count = 0;
    ASSERT_EQ(bp_trans_stream_seek(st, at), nullptr);
    ASSERT_EQ(bp_trans_stream_read(st, got.data(), 3000, &count), nullptr);
    EXPECT_EQ(count, std::min<uint64_t>(3000, 205000 - at));
    EXPECT_EQ(0, memcmp(got.data(), whole.data() + at, count)) << at;
  }
  uint64_t count = 1;
  ASSERT_EQ(bp_trans_stream_seek(st, 205000), nullptr);
  ASSERT_EQ(bp_trans_stream_read(st, got.data(), 10, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(bp_trans_stream_is_finished(st));
  ASSERT_EQ(bp_trans_stream_finish(st, nullptr), nullptr);
  bp_trans_stream_destroy(st, nullptr);
  int status = 0;
  probe("get " + hex + " '" + dir + "/back'", &status);
  EXPECT_EQ(shell("cmp '" + dir + "/back' '" + dir + "/holed' && echo same"), "same");

  // An appended range and StoreParsedTag show in the reference counts.
  uint32_t refs = 0, v[4];
  uint64_t length = 0;
  ASSERT_EQ(bp_client_open_stream(&client, 1, 1, &filter, &options, 0, nullptr, nullptr, &st), nullptr);
  uint64_t appended = 0;
  bool corrupt = true;
  ASSERT_EQ(bp_trans_stream_write_blob(st, tag, s.width(), false, 199000, 1000000, &appended, &corrupt), nullptr);
  EXPECT_EQ(appended, 6000u);
  EXPECT_FALSE(corrupt);
  uint8_t tag2[32];
  ASSERT_EQ(bp_trans_stream_finish(st, tag2), nullptr);
  bp_trans_stream_destroy(st, nullptr);
  ASSERT_EQ(bp_trans_query_blob_client(s.tr, tag2, s.width(), &refs, &length, &v[0], &v[1], &v[2], &v[3]), nullptr);
  EXPECT_EQ(refs, 1u);
  EXPECT_EQ(length, 6000u);
  for (uint32_t add : {0u, 2u}) {
    e = bp_trans_store_parsed_tag_client(&client, tag, s.width(), add, false, &stats);
    EXPECT_EQ(e, nullptr) << messages(e);
  }
  ASSERT_EQ(bp_trans_query_blob_client(s.tr, tag, s.width(), &refs, &length, &v[0], &v[1], &v[2], &v[3]), nullptr);
  // Its own and the two added; the simple store counts the range in tag2
  // too, where the engine's new BLOB references the range's blocklets.
  EXPECT_EQ(refs, std::string(GetParam()) == "simple" ? 4u : 3u);

  // Close abandons the BLOB being created.
  ASSERT_EQ(bp_client_open_stream(&client, 1, 1, &filter, &options, 0, nullptr, nullptr, &st), nullptr);
  std::vector<uint8_t> c = random_bytes(3000, 6);
  ASSERT_EQ(bp_trans_stream_write(st, c.data(), c.size()), nullptr);
  ASSERT_EQ(bp_trans_stream_get_tag(st, tag2), nullptr);
  ASSERT_EQ(bp_trans_stream_close(st), nullptr);
  bp_trans_stream_destroy(st, nullptr);
  bool exists = true;
  ASSERT_EQ(bp_trans_query_blob_length_client(s.tr, tag2, s.width(), &exists, &length), nullptr);
  EXPECT_FALSE(exists);

  // Errors the server answers leave the session usable.
  uint8_t missing[32] = {1, 2, 3};
  e = bp_client_open_stream(&client, 0, 0, nullptr, nullptr, 1, missing, nullptr, &st);
  EXPECT_EQ(es_get_code(e), 5) << messages(e);
  es_free(e);
  e = bp_trans_store_parsed_tag_client(&client, missing, s.width(), 1, false, &stats);
  EXPECT_EQ(es_get_code(e), 5) << messages(e);
  es_free(e);
  EXPECT_EQ(bp_trans_ping_client(s.tr), nullptr);
}

// A client in another network namespace (over a veth pair) reads
// normally, but its shared-memory commands are refused.
bool has_ipv6_loopback() {
  rs_socket_t *s = nullptr;
  error_stack_t *e = rs_socket_server("::1", 0, 1, 0, 0, &s);
  es_free(e);
  if (e != nullptr) return false;
  rs_socket_close(s);
  return true;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_P(VdStream, SmlStrandsCarryDataAndArchivesByteIdentical) {
  ORVIK_NEED_COMMAND("tar --version", "GNU tar");
  // The service's GO names one address twice, the next once, the third
  // three times, the fourth once, its own address ("*") and ::1 twice where
  // there is one. The four are reserved, so no other test's listener on one
  // of them takes a strand meant for this service.
  bool ipv6 = has_ipv6_loopback();
  std::string a[4];
  for (std::string &x : a) x = orvik_test::reserve_another_loopback();
  std::string interfaces = a[0] + "/M2," + a[1] + "," + a[2] + "/M3," + a[3] + ",*" + (ipv6 ? ",::1/M2" : "");
  app.reset();
  app.reset(new orvik_test::appliance_proc({"--dm-port", "0", "--ost-port", "0", "--mi-port", "0",
                                            "--vd-setting", "162=8", "--vd-sml-interfaces", interfaces,
                                            "--vd-sml-port", "0", "--vd-backend", GetParam()},
                                           dir + "/store"));
  std::vector<std::string> want = {a[0], a[0], a[1], a[2], a[2], a[2], a[3], host()};
  if (ipv6) want.insert(want.end(), {"::1", "::1"});
  std::sort(want.begin(), want.end());
  std::string peers = "sml peers=";
  for (size_t i = 0; i < want.size(); ++i) peers += (i ? "," : "") + want[i];
  std::string strands = "sml strands=" + std::to_string(want.size());

  write_file(dir + "/random", random_bytes(3 << 20, 11));
  shell("mkdir -p '" + dir + "/tree' && head -c 700000 /dev/urandom > '" + dir + "/tree/a' && "
        "seq 1 150000 > '" + dir + "/tree/b' && : > '" + dir + "/tree/empty'");
  int status = 0;
  shell("tar --format=gnu -C '" + dir + "/tree' -cf '" + dir + "/t.tar' .", &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char *input, *put, *get;
  } cases[] = {
      {"random", "--chunk 1000000", ""},
      {"random", "--chunk 4093", "--async 4 --chunk 65536"},
      {"t.tar", "--chunk 65536", "--chunk 77777"},
  };
  const std::string sml = "--sml-interfaces '*/M1' ";
  for (const Case &c : cases) {
    std::string input = dir + "/" + c.input, out = dir + "/out", plain = dir + "/plain";
    std::vector<std::string> put = lines(probe(sml + c.put + " put '" + input + "'", &status));
    ASSERT_EQ(status, 0) << c.input << shell("cat '" + dir + "/probe.err'");
    ASSERT_EQ(put.size(), 3u);
    EXPECT_EQ(put[0], strands);
    EXPECT_EQ(put[1], peers);
    std::string tag = put[2];
    ASSERT_EQ(tag.size(), 32u) << tag;
    std::vector<std::string> got = lines(probe(sml + c.get + " get " + tag + " '" + out + "'", &status));
    ASSERT_EQ(status, 0) << c.get << shell("cat '" + dir + "/probe.err'");
    EXPECT_EQ(got[0], strands);
    EXPECT_EQ(sha(out), sha(input)) << c.input << " " << c.get;
    // Without strands the same BLOB reads the same.
    probe(std::string(c.get) + " get " + tag + " '" + plain + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(sha(plain), sha(input)) << c.input;
  }
}

// A network namespace joined to this one by a veth pair: "here" is this
// side's address, commands run on the other side through `exec`. Gone
// again when the object goes.
struct other_host {
  std::string ns, a, here, exec;
  bool ok = false;
  other_host(const std::string &name, const std::string &subnet) {
    std::string id = std::to_string(getpid() % 10000), net = std::to_string(10 + getpid() % 240);
    ns = "vd" + name + id;
    a = "vd" + name + "a" + id;
    std::string b = "vd" + name + "b" + id, there = subnet + "." + net + ".2";
    here = subnet + "." + net + ".1";
    exec = "ip netns exec " + ns + " ";
    int status = 0;
    shell("ip netns add " + ns + " && ip link add " + a + " type veth peer name " + b + " && ip link set " + b +
              " netns " + ns + " && ip addr add " + here + "/30 dev " + a + " && ip link set " + a +
              " up && " + exec + "ip addr add " + there + "/30 dev " + b + " && " + exec + "ip link set " + b +
              " up && " + exec + "ip link set lo up",
          &status);
    ok = status == 0;
  }
  ~other_host() { shell("ip netns del " + ns + " 2>/dev/null; ip link del " + a + " 2>/dev/null"); }
};

TEST_P(VdStream, SharedMemoryRefusedFromAnotherNamespace) {
  ORVIK_NEED_ROOT("for network namespaces");
  ORVIK_NEED_COMMAND("ip -V", "iproute2");
  other_host other("st", "10.201");
  if (!other.ok) ORVIK_MISSING("no network namespaces with veth pairs");
  const std::string here = other.here, ns = other.ns;
  int status = 0;
  {
    orvik_test::appliance_proc remote({"--dm-port", "0", "--ost-port", "0", "--mi-port", "0", "--vd-backend",
                                       GetParam()},
                                      dir + "/store2", here);
    std::string bin = orvik_test::build_dir() + "/tools/vd-probe/vd-probe";
    write_file(dir + "/data", random_bytes(300000, 9));
    std::string tag = shell(bin + " --host " + here + " --shm put '" + dir + "/data'", &status);
    EXPECT_EQ(status, 0) << "the server's own address counts as this host";
    std::string inside = "ip netns exec " + ns + " " + bin + " --host " + here + " ";
    shell(inside + "get " + tag + " '" + dir + "/plain'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shell("cmp '" + dir + "/plain' '" + dir + "/data' && echo same"), "same");
    std::string err = shell(inside + "--shm get " + tag + " '" + dir + "/shm' 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("own host"), std::string::npos) << err;
    err = shell(inside + "--shm put '" + dir + "/data' 2>&1", &status);
    EXPECT_NE(status, 0) << err;
  }
}

// StoreLocalBLOB and RetrieveLocalBLOB from this host and from another
// (a network namespace): vd-probe's lput and lget are served on the
// server's own address, refused from the other side, and the refused
// retrieve makes no file.
TEST_P(VdStream, LocalFilesRefusedFromAnotherNamespace) {
  ORVIK_NEED_ROOT("for network namespaces");
  ORVIK_NEED_COMMAND("ip -V", "iproute2");
  other_host other("lf", "10.203");
  if (!other.ok) ORVIK_MISSING("no network namespaces with veth pairs");
  const std::string here = other.here;
  int status = 0;
  const std::string files = dir + "/files", vservers = dir + "/vservers";
  shell("mkdir '" + files + "'");
  {
    std::ofstream f(vservers);
    f << "vserver default\nsecurity None\nfile-root " << files << "\n";
  }
  chmod(vservers.c_str(), 0600);
  {
    orvik_test::appliance_proc remote({"--vd-vservers", vservers, "--dm-port", "0", "--ost-port", "0", "--mi-port",
                                       "0", "--vd-backend", GetParam()},
                                      dir + "/store2", here);
    std::string bin = orvik_test::build_dir() + "/tools/vd-probe/vd-probe --host " + here + " ";
    write_file(files + "/data", random_bytes(300000, 11));
    std::string tag = shell(bin + "lput '" + files + "/data'", &status);
    ASSERT_EQ(status, 0) << "the server's own address counts as this host";
    shell(bin + "--offset 1000 --length 5000 lget " + tag + " '" + files + "/part'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shell("tail -c +1001 '" + files + "/data' | head -c 5000 | cmp - '" + files + "/part' && echo same"),
              "same");
    std::string inside = other.exec + bin;
    std::string err = shell(inside + "lput '" + files + "/data' 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("own host"), std::string::npos) << err;
    err = shell(inside + "lget " + tag + " '" + files + "/from-there' 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("own host"), std::string::npos) << err;
    EXPECT_EQ(shell("test -e '" + files + "/from-there' || echo none"), "none");
  }
}

}  // namespace

// A BNP4 store through the service's "BNP4Server": sent as menus, read back
// by vd-probe's StreamBLOB, twice (the second sends no blocklet data).
TEST_P(VdStream, Bnp4StoreReadsBackThroughStreamBlob) {
  std::vector<uint8_t> data = random_bytes(3 << 20, 9);
  write_file(dir + "/bnp4-in", data);
  uint64_t sent[2] = {};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Session s;
    error_stack_t *e = s.start(host());
    ASSERT_EQ(e, nullptr) << messages(e);
    bp_bnp4_client_t *c = nullptr;
    ASSERT_EQ(bp_bnp4_client_open(s.tr, s.settings, 0, 1, false, false, 0, 0, nullptr, 12u << 20, &c), nullptr);
    for (size_t at = 0; at < data.size(); at += 1 << 20)
      ASSERT_EQ(bp_bnp4_client_store(c, data.data() + at, 1 << 20, false, false), nullptr);
    ASSERT_EQ(bp_bnp4_client_finish(c), nullptr);
    std::vector<uint8_t> tag(bp_bnp4_client_tag_width(c));
    bp_bnp4_client_get_tag(c, tag.data());
    uint64_t menus = 0, replies = 0;
    uint32_t codec = 0;
    bp_bnp4_client_counters(c, &menus, &replies, &sent[round], &codec);
    bp_bnp4_client_destroy(c);
    ASSERT_EQ(bp_trans_transaction_finish_client(s.tr), nullptr);
    std::string hex;
    for (uint8_t b : tag) {
      char t[3];
      snprintf(t, sizeof t, "%02x", b);
      hex += t;
    }
    int status = 0;
    probe("get " + hex + " '" + dir + "/bnp4-out'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(sha(dir + "/bnp4-out"), sha(dir + "/bnp4-in"));
  }
  EXPECT_GT(sent[0], data.size() / 2);
  EXPECT_EQ(sent[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, VdStream, ::testing::Values("simple", "engine:small"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(0, 6);
                         });
