// The deduplicating roads through the host driver: both plug-in builds back
// up and restore images against the test appliance's Vuridodid service on
// the Loxen path (the plug-in cuts and fingerprints, only new blocklets
// cross) and on the zavo server path (the whole stream crosses, the
// appliance deduplicates), plain and with the encryption flag that makes
// the appliance answer with the TLS security method, byte for byte.  The TLS
// images take their client certificates from the fixed "/usr/Orvik" of the
// host's private mount namespace; without them, with a certificate of a CA
// the appliance does not trust, or against virtual servers that offer no
// TLS, the backup fails.  A Hello reply the library cannot take fails the
// backup and leaves the host running; a create reply that drops the
// encryption asked for is logged.  Needs root.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tests/tools/host_sandbox.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace {

using namespace host_sandbox;

const PathCase kLoxen = {"LOXEN", 4, false};

// The verifier of the plug-in's default password for the None method,
// H(H(password)) in hexadecimal, from Python's hashlib.
std::string noneVerifier() {
  static std::string hex = [] {
    FILE *p = popen("python3 -c 'import hashlib; h = hashlib.sha1; "
                    "print(h(h(b\"tulvexor\").digest()).hexdigest())'",
                    "r");
    char line[128] = "";
    if (p == nullptr) return std::string();
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }();
  return hex;
}

// What the appliance answers to an image asking for encryption, and what
// its encrypting virtual servers accept.
enum class Tls { kNone, kAnswered, kOffered };

// An appliance deduplicating on the path `dedup` ("loxen" or "zavo"), its
// virtual servers sharing one store.  With TLS answered, every image asking
// for encryption (and every read, which always asks) gets the TLS method;
// offered, its encrypting virtual servers take TLS with the server's
// certificate set too.
struct LoxenAppliance {
  std::string dir;
  std::unique_ptr<appliance_proc> app;

  // head: lines of the virtual-server file before the virtual servers.
  explicit LoxenAppliance(Tls tls, const char *dedup = "loxen", const std::string &head = "") {
    char tmpl[] = "/tmp/orvik-loxen-host-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/store").c_str(), 0700);
    mkdir((dir + "/store/vd").c_str(), 0700);
    const std::string s = certs() + "/server/";
    const std::string vservers = dir + "/vservers";
    {
      std::ofstream f(vservers);
      f << head;
      for (const char *id :
           {"ost-no-encrypt", "hybrid-dedupe-no-encrypt", "ost", "hybrid-dedupe"}) {
        f << "vserver " << id << "\nroot " << dir << "/store/vd/shared\nsecurity SHA-None "
          << noneVerifier() << "\n";
        if (tls == Tls::kOffered && strstr(id, "no-encrypt") == nullptr)
          f << "security TLS-SHA256-AES256 " << s << "cacert.pem:" << s << "cert.pem:" << s
            << "key.pem\n";
      }
    }
    chmod(vservers.c_str(), 0600);
    std::vector<std::string> args = {"--lsu", "L1", "--dedup", dedup, "--max-blob-mb", "4",
                                     "--vd-vservers", vservers};
    if (tls != Tls::kNone)
      args.insert(args.end(), {"--dedup-cipher", "tls", "--tls-dir", certs() + "/server"});
    app.reset(new appliance_proc(args, dir + "/store"));
  }
  // Bytes of blocklets the shared store holds, as the appliance reports them
  // after a compaction pass (the store is the running appliance's).
  uint64_t stored() const {
    long long bytes = app->store_statistic(app->compact(), dir + "/store/vd/shared", "data-bytes");
    EXPECT_GE(bytes, 0) << "no statistics from the appliance";
    return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
  }
  ~LoxenAppliance() {
    app.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
};

// A host on the Loxen path; encrypting, with the certificate set `set` of
// the test certificates (empty: none) at "/usr/Orvik".
std::unique_ptr<Host> loxenHost(bool encrypt, const std::string &set) {
  std::unique_ptr<Host> h(
      new Host(kLoxen, std::string("LOXEN_ENCRYPTION=") + (encrypt ? "1" : "0") + "\n"));
  if (!set.empty()) {
    std::string cmd = "cp '" + certs() + "/" + set + "'/*.pem '" + h->file("orvik") + "/'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "no certificate set " << set;
  }
  return h;
}

void needRootAndCerts() {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  if (certs().empty()) ORVIK_MISSING("no openssl");
  if (noneVerifier().size() != 40) ORVIK_MISSING("no python3");
  unsetenv("ORVIK_ZAVO_PASSWORD");
  unsetenv("ORVIK_ZAVO_PASSWORD_256");
}

// A deduplicating path: what the appliance offers, the plug-in's log line
// for the path it took, and whether a repeat of the same bytes crosses the
// wire again (the zavo server path sends everything and the appliance
// deduplicates).
struct DedupPath {
  const char *name;
  const char *dedup;
  const char *ingest;
  bool resends;
};
const DedupPath kDedupPaths[] = {
    {"Loxen", "loxen", "Ingest using ZAVO Loxen transport.", false},
    {"Zavo", "zavo", "Ingest using ZAVO server transport.", true},
};

class DedupHostRoad
    : public ::testing::TestWithParam<std::tuple<const DedupPath *, bool, const char *>> {
 protected:
  void SetUp() override { needRootAndCerts(); }
  const DedupPath &path() const { return *std::get<0>(GetParam()); }
  bool encrypt() const { return std::get<1>(GetParam()); }
  const char *lib() const { return std::get<2>(GetParam()); }
};

// What the last "backup wire" line for `handed` bytes says was sent.
unsigned long long sentFor(const std::string &out, uint64_t handed) {
  const std::string key = "backup wire: handed=" + std::to_string(handed) + " sent=";
  const size_t at = out.rfind(key);
  if (at == std::string::npos) return ~0ull;
  return strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

// Every size at two host buffer sizes, the largest over two BLOBs, backed up
// and restored on the path asked for; each backup reports what crossed the
// wire.  The largest again under another name adds almost nothing to the
// store, and on the zavo server path still crosses whole.
TEST_P(DedupHostRoad, ImagesRestoreIdentical) {
  LoxenAppliance a(encrypt() ? Tls::kOffered : Tls::kNone, path().dedup);
  std::unique_ptr<Host> h = loxenHost(encrypt(), encrypt() ? "client" : "");
  const uint64_t big = (5u << 20) + 3;
  const uint64_t sizes[] = {0, 1, 300007, big};
  const int buffers[] = {1, 1024};
  const char *what = encrypt() ? "TLS" : "plain";
  std::vector<std::string> names;
  std::vector<std::string> b, r;
  uint64_t total = 0;
  for (int kib : buffers) {
    b = {"--log", "--buffer-kib", std::to_string(kib)};
    r = b;
    for (uint64_t n : sizes) {
      std::string name = "x" + std::to_string(kib) + "_" + std::to_string(n);
      makeData(h->file(name), n, static_cast<unsigned>(n * 3 + kib));
      b.insert(b.end(), {"backup", server(*a.app), "L1", name, h->file(name)});
      r.insert(r.end(), {"restore", server(*a.app), "L1", name, h->file(name + ".out")});
      names.push_back(name);
      total += n;
    }
    HostRun rb = h->host(*a.app, lib(), b);
    ASSERT_EQ(0, rb.status) << rb.out;
    HostRun rr = h->host(*a.app, lib(), r);
    ASSERT_EQ(0, rr.status) << rr.out;
    // Every image took the path; a wire line for every image that wrote
    // bytes; random bytes nearly all cross.
    EXPECT_EQ(4, count(rb.out, path().ingest)) << rb.out;
    EXPECT_EQ(3, count(rb.out, "backup wire: handed=")) << rb.out;
    const unsigned long long sent = sentFor(rb.out, big);
    ASSERT_NE(~0ull, sent) << rb.out;
    printf("%s %s %s %d KiB: %llu bytes handed, %llu sent\n", path().name, lib(), what, kib,
           (unsigned long long)big, sent);
    EXPECT_GE(sent, big * 9 / 10);
  }
  for (const std::string &name : names)
    EXPECT_TRUE(sameFiles(h->file(name), h->file(name + ".out"))) << name;

  const uint64_t before = a.stored();
  EXPECT_GE(before, total * 9 / 10) << "the store holds what was sent";
  // Two backups in one call, new bytes and then the largest again: each
  // wire line gives its own image's bytes, not those of the call so far.
  const uint64_t fresh = 1u << 20;
  makeData(h->file("fresh"), fresh, 77);
  HostRun again = h->host(*a.app, lib(),
                          {"--log", "backup", server(*a.app), "L1", "fresh", h->file("fresh"),
                           "backup", server(*a.app), "L1", "again", h->file(names.back()),
                           "restore", server(*a.app), "L1", "again", h->file("again.out")});
  ASSERT_EQ(0, again.status) << again.out;
  EXPECT_EQ(2, count(again.out, path().ingest)) << again.out;
  EXPECT_TRUE(sameFiles(h->file(names.back()), h->file("again.out")));
  const uint64_t grown = a.stored() - before;
  const unsigned long long sent_fresh = sentFor(again.out, fresh), sent = sentFor(again.out, big);
  ASSERT_NE(~0ull, sent_fresh) << again.out;
  ASSERT_NE(~0ull, sent) << again.out;
  printf("%s %s %s new %llu bytes: %llu sent; again: %llu bytes sent, store grew %llu bytes (held %llu)\n",
         path().name, lib(), what, (unsigned long long)fresh, sent_fresh, sent,
         (unsigned long long)grown, (unsigned long long)before);
  EXPECT_GE(sent_fresh, fresh * 9 / 10);
  EXPECT_LE(grown, fresh + fresh / 10 + big / 100);
  if (path().resends) {
    EXPECT_GE(sent, big);
    EXPECT_LE(sent, big + big / 10);
  } else {
    EXPECT_LE(sent, big / 20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, DedupHostRoad,
    ::testing::Combine(::testing::Values(&kDedupPaths[0], &kDedupPaths[1]), ::testing::Bool(),
                       ::testing::ValuesIn(kBuilds)),
    [](const ::testing::TestParamInfo<DedupHostRoad::ParamType> &i) {
      return std::string(std::get<0>(i.param)->name) + (std::get<1>(i.param) ? "_TLS" : "_Plain") +
             (strstr(std::get<2>(i.param), "MT") ? "_MT" : "_ST");
    });

// The encrypting image really speaks TLS on both paths: it fails without
// client certificates (or their key), with one the appliance's CA did not
// sign and against virtual servers that offer no TLS.
TEST(DedupHostTls, WithoutAcceptedCertificatesOrTlsTheBackupFails) {
  needRootAndCerts();
  const struct {
    const char *what;
    Tls tls;
    const char *set;  // at "/usr/Orvik" of an encrypting host
    const char *why;  // in the plug-in's log; null: the image restores
    const char *dedup;
  } cases[] = {
      {"the client set", Tls::kOffered, "client", nullptr, "loxen"},
      {"no certificates", Tls::kOffered, "", "\"cacert_file\" is NULL", "loxen"},
      {"another CA's client", Tls::kOffered, "other", "Error securing socket", "loxen"},
      {"no key", Tls::kOffered, "nokey", "\"key_file\" is NULL", "loxen"},
      {"virtual servers without TLS", Tls::kAnswered, "client",
       "\"TLS-SHA256-AES256\" security method", "loxen"},
      {"zavo server, virtual servers without TLS", Tls::kAnswered, "client",
       "\"TLS-SHA256-AES256\" security method", "zavo"},
      {"zavo server, the client set", Tls::kOffered, "client", nullptr, "zavo"},
      {"zavo server, no certificates", Tls::kOffered, "", "\"cacert_file\" is NULL", "zavo"},
      {"zavo server, another CA's client", Tls::kOffered, "other", "Error securing socket",
       "zavo"},
  };
  // One appliance at a time: they share the test's address.
  std::unique_ptr<LoxenAppliance> app;
  int n = 0;
  for (const auto &c : cases) {
    if (n == 0 || c.tls != cases[n - 1].tls || strcmp(c.dedup, cases[n - 1].dedup) != 0) {
      app.reset();
      app.reset(new LoxenAppliance(c.tls, c.dedup));
    }
    const LoxenAppliance &a = *app;
    std::unique_ptr<Host> h = loxenHost(true, c.set);
    const std::string name = "t" + std::to_string(n++);
    makeData(h->file("d"), 70001, 13);
    HostRun r = h->host(*a.app, kBuilds[0], {"--log", "backup", server(*a.app), "L1", name,
                                             h->file("d"), "restore", server(*a.app), "L1", name,
                                             h->file("d.out")});
    if (c.why == nullptr) {
      EXPECT_EQ(0, r.status) << c.what << "\n" << r.out;
      EXPECT_TRUE(sameFiles(h->file("d"), h->file("d.out"))) << c.what;
    } else {
      EXPECT_NE(0, r.status) << c.what << "\n" << r.out;
      EXPECT_NE(std::string::npos, r.out.find(c.why)) << c.what << "\n" << r.out;
      EXPECT_EQ(std::string::npos, r.out.find("backup: 0 ")) << c.what << "\n" << r.out;
      HostRun i = h->host(*a.app, kBuilds[0], {"image-info", server(*a.app), "L1", name});
      EXPECT_EQ(std::string::npos, i.out.find("complete=1")) << c.what << "\n" << i.out;
    }
  }
}

// An appliance whose Hello reply the library cannot take (no version in
// its banner, one that does not parse, 33 channels, an error reply) fails
// the backup with "ZAVO connect failed." and an STS code; the host process
// lives to report it and exits as after any failed command.
TEST(DedupHostHello, RepliesTheLibraryCannotTakeFailTheBackupOnly) {
  needRootAndCerts();
  for (const char *kind : {"no-version", "bad-version", "channels-33", "error-10022"}) {
    SCOPED_TRACE(kind);
    LoxenAppliance a(Tls::kNone, "loxen", std::string("hello ") + kind + "\n");
    std::unique_ptr<Host> h = loxenHost(false, "");
    makeData(h->file("d"), 70001, 13);
    HostRun r = h->host(*a.app, kBuilds[0], {"--log", "backup", server(*a.app), "L1", "h", h->file("d")});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ZAVO connect failed.")) << r.out;
    const size_t at = r.out.rfind("backup: ");
    ASSERT_NE(std::string::npos, at) << r.out;
    EXPECT_NE(0, atoi(r.out.c_str() + at + 8)) << r.out;
  }
}

// An image asking for encryption whose create reply drops it runs the
// appliance's plain method, as the reply says; the log names the image,
// what was asked and the method taken.
TEST(DedupHostEncryption, ADroppedEncryptionIsLogged) {
  needRootAndCerts();
  LoxenAppliance a(Tls::kNone);
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    std::unique_ptr<Host> h = loxenHost(encrypt, "");
    makeData(h->file("d"), 70001, 13);
    const std::string name = encrypt ? "asked" : "plain";
    HostRun r = h->host(*a.app, kBuilds[0], {"--log", "backup", server(*a.app), "L1", name, h->file("d")});
    ASSERT_EQ(0, r.status) << r.out;
    const size_t at = r.out.find("asked for encryption");
    const std::string line = at == std::string::npos ? "" : r.out.substr(r.out.rfind('\n', at) + 1, r.out.find('\n', at) - r.out.rfind('\n', at) - 1);
    if (encrypt) {
      EXPECT_NE(std::string::npos, line.find("WARN")) << r.out;
      EXPECT_NE(std::string::npos, line.find(name + "_")) << line;
      EXPECT_NE(std::string::npos, line.find("OST_IMG_FLAG_ENCRYPTION")) << line;
      EXPECT_NE(std::string::npos, line.find("SHA-None")) << line;
    } else {
      EXPECT_EQ("", line) << r.out;
    }
  }
}

}  // namespace
