// One SML strand of a vd-probe session through the strand proxy: the
// appliance listens on a veth address; vd-probe and the proxy run in a
// network namespace of their own, where no SML listener holds the SML port,
// so the proxy takes 127.0.0.9 at that port and carries the strand the
// service's GO sends there on to the service. A delayed strand leaves the
// bytes identical (sha256sum) and is penalised; a strand cut after N bytes
// fails that session only, leaves nothing stored or a prefix read, and the
// service takes the next client. Needs root and iproute2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance_proc.h"
#include "support/needs.h"
#include "support/shell.h"

namespace {

using orvik_test::shell;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_random(const std::string &path, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string v(n, '\0');
  for (char &b : v) b = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(v.data(), static_cast<std::streamsize>(v.size()));
}

// A port free for the SML listener ("::" or "*" in this namespace).
int free_port() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin6_port);
  if (fd >= 0) close(fd);
  return port;
}

class VdSmlProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVIK_NEED_ROOT("for network namespaces");
    ORVIK_NEED_COMMAND("ip -V", "iproute2");
    ORVIK_NEED_COMMAND("python3 --version", "python3");
    std::string id = std::to_string(getpid() % 10000), net = std::to_string(10 + getpid() % 240);
    ns = "vdpx" + id;
    veth = "vdpa" + id;
    here = "10.202." + net + ".1";
    char tmpl[] = "/tmp/vd-sml-proxy-XXXXXX";
    dir = mkdtemp(tmpl);
    int status = 0;
    shell("ip netns add " + ns + " && ip link add " + veth + " type veth peer name vdpb" + id +
              " && ip link set vdpb" + id + " netns " + ns + " && ip addr add " + here + "/30 dev " + veth +
              " && ip link set " + veth + " up && ip netns exec " + ns + " ip addr add 10.202." + net +
              ".2/30 dev vdpb" + id + " && ip netns exec " + ns + " ip link set vdpb" + id +
              " up && ip netns exec " + ns + " ip link set lo up",
          &status);
    if (status != 0) ORVIK_MISSING("no network namespaces with veth pairs");
    sml_port = std::to_string(free_port());
    // Two strands to the service's own address, one to 127.0.0.9.  The
    // store is a simple one, whose BLOBs vd-store lists while it runs.
    app.reset(new orvik_test::appliance_proc({"--dm-port", "0", "--ost-port", "0", "--mi-port", "0",
                                              "--vd-sml-interfaces", here + "/M2,127.0.0.9", "--vd-sml-port",
                                              sml_port, "--vd-backend", "simple"},
                                             dir + "/store", here));
  }
  void TearDown() override {
    stop_proxy();
    app.reset();
    if (!ns.empty()) shell("ip netns del " + ns + " 2>/dev/null; ip link del " + veth + " 2>/dev/null");
    if (!dir.empty()) shell("rm -rf '" + dir + "'");
  }
  // The proxy inside the namespace, on 127.0.0.9 at the SML port.
  void start_proxy(const std::string &args) {
    stop_proxy();
    const std::string script = ORVIK_SOURCE_DIR "/tools/strand-proxy/strand_proxy.py";
    proxy_pid = std::stoi(shell("ip netns exec " + ns + " python3 '" + script + "' --listen 127.0.0.9:" +
                                sml_port + " --to " + here + ":" + sml_port + " " + args + " >'" + dir +
                                "/proxy.out' 2>&1 & echo $!"));
    for (int i = 0; i < 500 && slurp(dir + "/proxy.out").find("ready") == std::string::npos; ++i)
      usleep(10000);
    ASSERT_NE(slurp(dir + "/proxy.out").find("strand-proxy: ready"), std::string::npos);
  }
  void stop_proxy() {
    if (proxy_pid <= 0) return;
    kill(proxy_pid, SIGKILL);
    waitpid(proxy_pid, nullptr, 0);
    proxy_pid = -1;
  }
  // vd-probe in the namespace over SML strands (sml true) or one TCP
  // connection; its standard error goes to probe.err. A session that
  // neither ends nor fails is stopped after a minute (status 124).
  std::string probe(bool sml, const std::string &args, int *status) {
    std::string bin = orvik_test::build_dir() + "/tools/vd-probe/vd-probe";
    return shell("ip netns exec " + ns + " timeout 60 " + bin + " --host " + here +
                     (sml ? " --sml-interfaces '*/M1' " : " ") + args + " 2>'" + dir + "/probe.err'",
                 status);
  }
  std::string sha(const std::string &path) { return shell("sha256sum < '" + path + "' | cut -c1-64"); }

  std::string ns, veth, here, dir, sml_port;
  pid_t proxy_pid = -1;
  std::unique_ptr<orvik_test::appliance_proc> app;
};

TEST_F(VdSmlProxy, ADelayedStrandCarriesTheSameBytesAndIsPenalised) {
  // 16 KiB every 10 ms: the strand's buffers fill, the writer turns to the
  // others, and the reader finds it lagging (slug detection runs once a
  // second, so the session must outlast a few rounds).
  start_proxy("--delay-ms 10");
  std::string input = dir + "/random", out = dir + "/out";
  write_random(input, 12000000, 21);
  std::string tag;
  int penalty = 0;
  // The lag is measured per second of traffic; a round that happened to
  // fall between two measurements is run again, storing the same BLOB.
  for (int round = 0; round < 3 && penalty == 0; ++round) {
    int status = 0;
    std::string put = probe(true, "--sml-report put '" + input + "'", &status);
    ASSERT_EQ(status, 0) << slurp(dir + "/probe.err");
    EXPECT_NE(put.find("sml peers=" + here + "," + here + ",127.0.0.9\n"), std::string::npos) << put;
    std::string this_tag = put.substr(put.rfind('\n') + 1);
    ASSERT_EQ(this_tag.size(), 32u) << put;
    EXPECT_TRUE(tag.empty() || this_tag == tag) << "the same bytes gave another tag";
    tag = this_tag;
    // The writer's report: the strand through the proxy is the most
    // penalised one.
    std::string report = slurp(dir + "/probe.err");
    std::regex strand("-> ([0-9.]+)\n(?:   [^\n]*\n)*?   Slow-link penalty (\\d+)");
    int others = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), strand); it != std::sregex_iterator(); ++it) {
      int p = std::stoi((*it)[2]);
      if ((*it)[1] == "127.0.0.9") {
        penalty = p;
      } else {
        others = std::max(others, p);
      }
    }
    EXPECT_GE(penalty, others) << report;
  }
  EXPECT_GT(penalty, 0);
  // What was stored is what was sent.
  int status = 0;
  probe(false, "get " + tag + " '" + out + "'", &status);
  ASSERT_EQ(status, 0) << slurp(dir + "/probe.err");
  EXPECT_EQ(sha(out), sha(input));
}

TEST_F(VdSmlProxy, ACutStrandFailsThatSessionOnlyAndTheServiceTakesTheNext) {
  std::string input = dir + "/random", out = dir + "/out";
  write_random(input, 3000000, 22);
  int status = 0;
  std::string tag = probe(false, "put '" + input + "'", &status);
  ASSERT_EQ(status, 0) << slurp(dir + "/probe.err");
  start_proxy("--cut-after 300000");
  // Storing: the session fails, and no BLOB is left of the bytes it carried.
  write_random(dir + "/other", 3000000, 23);
  std::string put = probe(true, "put '" + dir + "/other'", &status);
  EXPECT_EQ(status, 1) << put;
  EXPECT_EQ(put.find('\n', put.find("sml peers=")), std::string::npos) << "a tag was printed: " << put;
  EXPECT_NE(slurp(dir + "/proxy.out").find("strand-proxy: cut after 300000 bytes"), std::string::npos);
  std::string store = orvik_test::build_dir() + "/tools/store/vd-store ls '" + dir + "/store/vd/default'";
  std::string listed = shell(store, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n') + (listed.empty() ? 0 : 1), 1) << listed;
  // Reading: the session fails with a prefix of the BLOB at most.
  probe(true, "get " + tag + " '" + out + "'", &status);
  EXPECT_EQ(status, 1);
  std::string got = slurp(out), want = slurp(input);
  EXPECT_LT(got.size(), want.size());
  EXPECT_EQ(got, want.substr(0, got.size()));
  // The next client is served, over strands (small enough to pass the
  // cut) and without.
  EXPECT_NE(probe(true, "ping", &status).find("ping ok"), std::string::npos) << slurp(dir + "/probe.err");
  EXPECT_EQ(status, 0);
  probe(false, "get " + tag + " '" + out + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sha(out), sha(input));
}

}  // namespace
