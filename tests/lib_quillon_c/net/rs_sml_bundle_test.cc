// SML bundles end to end over loopback: a listener on 127.0.0.2 whose
// GO records name 127.0.0.2 (twice), 127.0.0.3, .4 and .5 (and ::1 when
// the host has it); both halves run in this process on the one SML
// instance. Random data and a GNU tar archive cross byte-identical (SHA-256
// by OpenSSL) both ways, a rate-limited strand is found to be the slug and
// penalised, a cut strand fails both ends and nothing short or reordered is
// delivered, hostile DATA kills only its bundle, and the next connection
// works after each.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_links.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/text/rope.h"
#include "support/needs.h"

namespace {

rs_sml_t *g_sml = nullptr;
log_t *g_log = nullptr;
bool g_ipv6 = false;

bool has_ipv6_loopback() {
  rs_socket_t *s = nullptr;
  error_stack_t *e = rs_socket_server("::1", 0, 1, 0, 0, &s);
  if (e != nullptr) {
    es_free(e);
    return false;
  }
  rs_socket_close(s);
  return true;
}

struct sml_environment : ::testing::Environment {
  void SetUp() override {
    rs_thread_package_init();
    g_ipv6 = has_ipv6_loopback();
    g_sml = rs_sml_new();
    ASSERT_NE(g_sml, nullptr);
    g_log = log_new_console("sml-test");
    std::string interfaces = "127.0.0.2/M2,127.0.0.3,127.0.0.4,127.0.0.5,*";
    if (g_ipv6) interfaces += ",::1";
    // The strands to 127.0.0.5 arrive on a link that may receive 1 Mbit/s.
    error_stack_t *e = rs_sml_configure(g_sml, g_log, "127.0.0.5/R1000000", interfaces.c_str());
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    if (const char *level = getenv("SML_TEST_LOG")) rs_sml_set_log_level(g_sml, atoi(level), ~0u);
    rs_sml_set_port(g_sml, 0);
    ASSERT_TRUE(sml_threads_start(g_sml->threads));
    ASSERT_NE(rs_sml_port(g_sml), 0);
  }
  void TearDown() override {
    rs_sml_destroy(g_sml);
    log_destroy(g_log);
  }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new sml_environment);

std::string sha256(const std::string &data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = (char)rng();
  return s;
}

// Writes everything (the SML write may take part of it or nothing now).
bool write_all(multi_link_socket_t *ml, const std::string &data, uint32_t seed,
               const std::function<void(size_t)> &progress = nullptr) {
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < data.size()) {
    size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 300000);
    int64_t written = 0;
    error_stack_t *e = rs_multilink_write(ml, data.data() + at, (int64_t)n, &written);
    if (e != nullptr) {
      es_free(e);
      return false;
    }
    if (written == -1) return false;
    if (written > 0) at += (size_t)written;
    if (progress) progress(at);
  }
  return true;
}

// Reads until the peer's end (0) or a failure (-1 in *status).
std::string read_all(multi_link_socket_t *ml, int *status, uint64_t limit_us = 20000000,
                     const std::function<void(size_t)> &progress = nullptr) {
  std::string got;
  std::vector<char> buffer(1 << 20);
  uint64_t waited = 0;
  for (;;) {
    bool ready = false;
    error_stack_t *e = rs_multilink_read_poll(ml, 100000, &ready);
    if (e != nullptr) {
      es_free(e);
      *status = -1;
      return got;
    }
    if (!ready) {
      waited += 100000;
      if (waited > limit_us) {
        *status = -2;
        return got;
      }
      continue;
    }
    int64_t n = rs_multilink_read(ml, buffer.data(), (int64_t)buffer.size());
    if (n == RS_SOCKET_NOT_READY) continue;
    if (n <= 0) {
      *status = (int)n;
      return got;
    }
    got.append(buffer.data(), (size_t)n);
    if (progress) progress(got.size());
  }
}

// One connection on 127.0.0.2 turned into a bundle at both ends; each end
// may go on at once with a step of its own (the server's in its thread).
typedef std::function<void(multi_link_socket_t *)> end_step;
struct bundle_pair {
  explicit bundle_pair(end_step server_then = nullptr, end_step client_then = nullptr) {
    es_free(rs_multilink_listen("127.0.0.2", 0, 5, 0, RS_SOCKET_REUSEADDR, g_sml, &listener));
    if (listener == nullptr) return;
    uint16_t port = 0;
    es_free(rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port));
    es_free(rs_multilink_connect("127.0.0.2", port, 0, RS_SOCKET_NODELAY | RS_SOCKET_NONBLOCK,
                                 g_sml, nullptr, &client));
    if (client == nullptr) return;
    es_free(rs_multilink_accept(listener, 0, RS_SOCKET_NODELAY | RS_SOCKET_NONBLOCK, &server));
    if (server == nullptr) return;
    wanted_client = rs_multilink_sml_wanted(client);
    wanted_server = rs_multilink_sml_wanted(server);
    error_stack_t *server_error = nullptr;
    std::thread t([&] {
      server_error = rs_multilink_enable_sml(server);
      if (server_error == nullptr && server_then) server_then(server);
    });
    error_stack_t *client_error = rs_multilink_enable_sml(client);
    if (client_error == nullptr && client_then) client_then(client);
    t.join();
    ok = client_error == nullptr && server_error == nullptr;
    es_free(client_error);
    es_free(server_error);
  }
  ~bundle_pair() {
    std::thread t([&] {
      if (server != nullptr) rs_multilink_destroy(server);
    });
    if (client != nullptr) rs_multilink_destroy(client);
    t.join();
    if (listener != nullptr) rs_multilink_destroy(listener);
  }
  std::vector<std::string> strand_hosts(multi_link_socket_t *ml, bool remote) {
    std::vector<std::string> hosts;
    if (!sml_bundle_find_lock(g_sml, ml->bundle)) return hosts;
    for (sml_data_strand_t *s : *ml->bundle->strands) {
      char host[64];
      hosts.push_back(sml_host_text(remote ? rs_socket_remote_addr(s->socket)
                                           : rs_socket_local_addr(s->socket),
                                    host, sizeof host));
    }
    sml_bundle_unlock(ml->bundle);
    return hosts;
  }
  multi_link_socket_t *listener = nullptr, *client = nullptr, *server = nullptr;
  bool ok = false, wanted_client = false, wanted_server = false;
};

std::vector<std::string> expected_hosts() {
  std::vector<std::string> h = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  if (g_ipv6) h.push_back("::1");
  return h;
}

}  // namespace

TEST(SmlBundle, StrandsGoToEveryRecordAndDataCrossesBothWays) {
  bundle_pair p;
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.wanted_client);
  EXPECT_TRUE(p.wanted_server);
  EXPECT_EQ(p.client->mode, (uint32_t)(MULTILINK_CLIENT | MULTILINK_SML_ENABLED));
  EXPECT_EQ(p.server->mode, (uint32_t)(MULTILINK_ACCEPTED | MULTILINK_SML_ENABLED));
  EXPECT_EQ(p.client->socket, nullptr);
  EXPECT_EQ(p.strand_hosts(p.client, true), expected_hosts());
  EXPECT_EQ(p.strand_hosts(p.server, false), expected_hosts());
  EXPECT_TRUE(cs_starts(p.client->bundle->label, "Client bundle to Node 0x")) << p.client->bundle->label;
  EXPECT_TRUE(cs_starts(p.server->bundle->label, "Server bundle from Node 0x")) << p.server->bundle->label;
  EXPECT_FALSE(rs_multilink_is_secure(p.client));
  EXPECT_NE(rs_multilink_local_addr(p.client), nullptr);
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { es_free(rs_multilink_secure_client(p.client, nullptr)); }),
                        "TLS is not supported when Multilink is in operation."));

  std::string up = random_bytes(3 << 20, 1), down = random_bytes(1 << 20, 2);
  std::string got_up, got_down;
  int status_up = 1, status_down = 1;
  bool wrote_up = false, wrote_down = false;
  std::thread server([&] {
    std::thread w([&] {
      wrote_down = write_all(p.server, down, 3);
      rs_multilink_shutdown(p.server, 1);
    });
    got_up = read_all(p.server, &status_up);
    w.join();
  });
  wrote_up = write_all(p.client, up, 4);
  rs_multilink_shutdown(p.client, 1);
  got_down = read_all(p.client, &status_down);
  server.join();
  EXPECT_TRUE(wrote_up);
  EXPECT_TRUE(wrote_down);
  EXPECT_EQ(status_up, 0);
  EXPECT_EQ(status_down, 0);
  EXPECT_EQ(sha256(got_up), sha256(up));
  EXPECT_EQ(sha256(got_down), sha256(down));

  rope_t *report = rope_create_str("");
  rs_sml_report(g_sml, report);
  EXPECT_NE(std::string(rope_str(report)).find("MultiLink Report"), std::string::npos);
  EXPECT_NE(std::string(rope_str(report)).find("Data strand #5"), std::string::npos);
  rope_destroy(report);
}

TEST(SmlBundle, ATarArchiveArrivesByteIdentical) {
  ORVIK_NEED_COMMAND("tar --version", "GNU tar");
  char dir[] = "/tmp/sml-tar-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream(d + "/a.bin") << random_bytes(700000, 5);
    std::ofstream(d + "/b.txt") << std::string(300000, 'x');
  }
  ASSERT_EQ(system(("tar -C " + d + " -cf " + d + "/t.tar a.bin b.txt").c_str()), 0);
  std::ifstream in(d + "/t.tar", std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(archive.size(), 1000000u);
  bundle_pair p;
  ASSERT_TRUE(p.ok);
  std::string got;
  int status = 1;
  std::thread reader([&] { got = read_all(p.server, &status); });
  EXPECT_TRUE(write_all(p.client, archive, 6));
  rs_multilink_shutdown(p.client, 1);
  reader.join();
  EXPECT_EQ(status, 0);
  {
    std::ofstream(d + "/got.tar", std::ios::binary) << got;
  }
  // GNU tar lists what arrived, and the digest matches the sent archive's.
  EXPECT_EQ(system(("tar -tf " + d + "/got.tar >/dev/null").c_str()), 0);
  EXPECT_EQ(sha256(got), sha256(archive));
  system(("rm -rf " + d).c_str());
}

TEST(SmlBundle, RateLimitsArriveAndASlugIsPenalised) {
  bundle_pair p;
  ASSERT_TRUE(p.ok);
  // The server told the client how fast it may send on the strand to .5
  // (its link's whole receive limit: that link carries one strand).
  sml_data_strand_t *slow = nullptr;
  for (int i = 0; i < 200 && slow == nullptr; ++i) {
    ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.client->bundle));
    for (sml_data_strand_t *s : *p.client->bundle->strands) {
      char host[64];
      if (strcmp(sml_host_text(rs_socket_remote_addr(s->socket), host, sizeof host), "127.0.0.5") == 0 &&
          s->tx_limit != 0)
        slow = s;
    }
    sml_bundle_unlock(p.client->bundle);
    if (slow == nullptr) usleep(10000);
  }
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.client->bundle));
  uint64_t limit = slow->tx_limit;
  uint32_t chunk = slow->max_chunk;
  uint16_t number = slow->number;
  sml_bundle_unlock(p.client->bundle);
  EXPECT_EQ(limit, sml_rate_decode(sml_rate_encode(1000000)));
  EXPECT_EQ(chunk, sml_max_chunk(limit));
  // The reading side names the strand as the slug on the control strand;
  // the writer penalises it, and the data still arrives whole.
  ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.server->bundle));
  sml_header_t slug = sml_header_make(SML_OP_SLUG, 0, number, 0, 0, 0, 0, 0);
  sml_bundle_queue_header(p.server->bundle, (const uint8_t *)&slug);
  sml_bundle_queue_header(p.server->bundle, (const uint8_t *)&slug);
  sml_bundle_unlock(p.server->bundle);
  sml_poke_control_thread(g_sml->threads, true);
  uint32_t penalty = 0;
  for (int i = 0; i < 500 && penalty < 6; ++i) {
    ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.client->bundle));
    penalty = slow->penalty;
    sml_bundle_unlock(p.client->bundle);
    if (penalty < 6) usleep(10000);
  }
  EXPECT_EQ(penalty, 6u);  // 0 -> 2 -> 6
  std::string data = random_bytes(2 << 20, 7), got;
  int status = 1;
  std::thread reader([&] { got = read_all(p.server, &status); });
  EXPECT_TRUE(write_all(p.client, data, 8));
  rs_multilink_shutdown(p.client, 1);
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sha256(got), sha256(data));
  rope_t *report = rope_create_str("");
  rs_sml_report(g_sml, report);
  EXPECT_NE(std::string(rope_str(report)).find("Slow-link penalty 6"), std::string::npos)
      << rope_str(report);
  rope_destroy(report);
}

// The server's bundle is usable once its first strand joined; the others
// join while its reader may already wait, and the first bytes can come on
// any of them.
TEST(SmlBundle, AReaderWaitingWhileStrandsJoinSeesTheFirstBytes) {
  for (int round = 0; round < 8; ++round) {
    bool ready = false;
    char got = 0;
    bundle_pair p(
        [&](multi_link_socket_t *server) {
          es_free(rs_multilink_read_poll(server, 3000000, &ready));
          if (ready) rs_multilink_read(server, &got, 1);
        },
        [&](multi_link_socket_t *client) {
          int64_t n = 0;
          es_free(rs_multilink_write(client, "x", 1, &n));
        });
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(ready) << "round " << round;
    EXPECT_EQ(got, 'x');
  }
}

TEST(SmlBundle, ACutStrandFailsBothEndsWithAPrefixOnly) {
  bundle_pair p;
  ASSERT_TRUE(p.ok);
  std::string data = random_bytes(8 << 20, 9), got;
  int status = 1;
  std::thread reader([&] { got = read_all(p.server, &status); });
  // After 2 MiB, strand 3 of the writer is cut under the bundle's feet:
  // what it queued still arrives, then its end comes without an end header.
  bool cut = false;
  bool wrote = write_all(p.client, data, 10, [&](size_t n) {
    if (cut || n < (2u << 20)) return;
    cut = true;
    ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.client->bundle));
    shutdown(rs_socket_descriptor((*p.client->bundle->strands)[2]->socket), SHUT_RDWR);
    sml_bundle_unlock(p.client->bundle);
  });
  EXPECT_FALSE(wrote);  // the writer learns on its next chunk for that strand
  reader.join();
  EXPECT_EQ(status, -1);  // the reader fails, it does not see a clean end
  EXPECT_LT(got.size(), data.size());
  EXPECT_EQ(got, data.substr(0, got.size()));  // nothing reordered or invented
  std::string more(1 << 20, 'm');
  EXPECT_FALSE(write_all(p.client, more, 11));  // and stays failed
}

TEST(SmlBundle, HostileDataKillsOnlyItsBundle) {
  std::mt19937 rng(12);
  for (int round = 0; round < 6; ++round) {
    bundle_pair p, other;
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(other.ok);
    // Bytes written straight onto one of the client's data strands.
    std::string noise = random_bytes(rng() % 200, rng());
    if (round % 2 == 0) {
      sml_header_t h = sml_header_make(SML_OP_DATA, 0, 0, 0, 0, 0, 1000 + round, 65537 + round);
      noise.insert(0, (const char *)&h, sizeof h);
    }
    ASSERT_TRUE(sml_bundle_find_lock(g_sml, p.client->bundle));
    int fd = rs_socket_descriptor((*p.client->bundle->strands)[round % 5]->socket);
    (void)!write(fd, noise.data(), noise.size());
    shutdown(fd, SHUT_WR);
    sml_bundle_unlock(p.client->bundle);
    int status = 1;
    std::string got = read_all(p.server, &status, 10000000);
    EXPECT_TRUE(status == -1 || (status == 0 && got.empty())) << status;
    EXPECT_TRUE(got.empty());
    // The other bundle goes on.
    std::string check;
    int other_status = 1;
    std::thread r([&] { check = read_all(other.server, &other_status); });
    EXPECT_TRUE(write_all(other.client, "still fine", 13));
    rs_multilink_shutdown(other.client, 1);
    r.join();
    EXPECT_EQ(check, "still fine");
  }
}

TEST(SmlBundle, AStrandFromAnUnknownPeerIsRefused) {
  // A data strand whose HELLO names no bundle is closed by the server.
  rs_socket_t *s = nullptr;
  ASSERT_EQ(rs_socket_client("127.0.0.2", rs_sml_port(g_sml), 0, RS_SOCKET_NONBLOCK, nullptr, &s),
            nullptr);
  ASSERT_TRUE(sml_send_hello(g_sml, s, 1, 0, 0x4242));
  char c;
  bool ready = false;
  es_free(rs_socket_read_poll(s, 5000000, &ready));
  EXPECT_TRUE(ready);
  EXPECT_EQ(rs_socket_read(s, &c, 1), 0);
  rs_socket_close(s);
  bundle_pair p;  // and the next client is served
  EXPECT_TRUE(p.ok);
}
