// The host driver in a sandbox against test appliances: the machinery the
// tests of the image road and of copies between appliances share.  A Host
// is a private mount namespace (sandbox.h) where "/usr/Orvik" holds the
// plug-in's configuration (and, for TLS, the client certificates), "/mnt"
// is empty and orvik-test-mount stands in for "/bin/mount", so that the NAS
// share becomes a bind mount of one appliance's share folder.  Needs root.
#ifndef TESTS_TOOLS_HOST_SANDBOX_H
#define TESTS_TOOLS_HOST_SANDBOX_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "plugin/sandbox.h"
#include "tests/support/appliance_proc.h"
#include "tests/support/test_certs.h"

namespace host_sandbox {

using orvik_test::appliance_proc;

struct PathCase {
  const char *name;
  int io_path;  // IO_PATH of the configuration
  bool tls;     // the appliance offers TLS and the image asks for it
};

const PathCase kPaths[] = {
    {"DM", 1, false},
    {"DMTLS", 1, true},
    {"NAS", 2, false},
    {"DMNAS", 3, false},
};

const char *const kBuilds[] = {"libstspiOrvikMT.so", "libstspiOrvik.so"};

inline std::string build() { return orvik_test::build_dir(); }

// Test certificate sets (make-test-certs.sh).
inline std::string certs() { return orvik_test::test_cert_sets(); }

// A file of n bytes that differ from one run and one offset to the next.
inline void makeData(const std::string &path, uint64_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  FILE *f = fopen(path.c_str(), "wb");
  std::vector<uint64_t> block(1 << 16);
  for (uint64_t done = 0; done < n;) {
    for (auto &w : block) w = rng();
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, block.size() * 8));
    fwrite(block.data(), 1, piece, f);
    done += piece;
  }
  fclose(f);
}

inline bool sameFiles(const std::string &a, const std::string &b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return system(cmd.c_str()) == 0;
}

struct HostRun {
  int status;
  std::string out;
};

// A host machine: the sandbox with the plug-in's configuration (and, for
// TLS, the client certificate set) in its "/usr/Orvik".
class Host {
 public:
  Host(const PathCase &p, const std::string &extraConf = "") {
    std::string conf = "IO_PATH=" + std::to_string(p.io_path) + "\nLEGACY_BACKUP_OPT=0\n" +
                       "RECONNECT_ALLOWED=60\n" + extraConf;
    sandbox::writeFile(sb.root() + "/orvik/OrvikPlugin.conf", conf);
    if (p.tls) {
      std::string cmd = "cp '" + certs() + "'/client/*.pem '" + sb.root() + "/orvik/'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "no client certificates";
    }
  }

  // Runs ost-host in the namespace with the share folder of app.
  HostRun host(const appliance_proc &app, const std::string &lib, const std::vector<std::string> &args) {
    std::string out = sb.root() + "/out.txt";
    std::string stub = build() + "/tests/orvik-test-mount";
    std::string shares = app.store + "/shares";
    std::vector<std::string> argv = {build() + "/tools/host/ost-host", "--lib",
                                     build() + "/plugin/" + lib};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = sb.run([&] {
      if (mount("none", "/mnt", "tmpfs", 0, nullptr) != 0) return 123;
      if (mount(stub.c_str(), "/bin/mount", nullptr, MS_BIND, nullptr) != 0) return 124;
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 121;
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVIK_TEST_SHARE_ROOT", shares.c_str(), 1);
      setenv("ORVIK_PLUGIN_LOG", "disable", 1);
      std::vector<char *> a;
      for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      return 122;
    });
    return {rc, sandbox::readFile(out)};
  }

  std::string file(const std::string &name) const { return sb.root() + "/" + name; }

 private:
  sandbox::Sandbox sb;
};

inline std::vector<std::string> applianceArgs(const PathCase &p, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--lsu", "L1"};
  if (p.tls) {
    a.push_back("--tls-dir");
    a.push_back(certs() + "/server");
  }
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

inline std::string server(const appliance_proc &app) { return "Orvik:appl:" + app.addr; }

inline int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace host_sandbox

#endif
