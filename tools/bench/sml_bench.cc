// sml-bench: aggregate MB/s (10^6 bytes) of SML bundles with 1, 2, 4 and 8
// strands over 127.0.0.x beside one plain TCP stream on the same loopback
// (and `iperf3 -P N` when it is installed), then the rate achieved on a
// strand whose peer allows 100 Mbit/s beside that limit. Each bundle size
// runs in a child process of its own (one SML instance per process).
// Prints only.
//   sml-bench [MEGABYTES]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "tests/support/loopback.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The peer's rate limit reaches a sending strand in a RATELIMIT after the
// set-up (HELLO and GO carry none), and the strand sends unpaced until it
// has it: measured from the set-up, a run would time that burst (up to the
// socket buffers, about 2 MiB; more when the control thread runs late) and
// not the pacing. Milliseconds until every strand of the bundle has its
// limit, or -1 when none came within 5 s.
double limit_wait_ms(multi_link_socket_t *ml) {
  const double start = now_s();
  while (now_s() - start < 5) {
    bool all = false;
    if (ml->bundle != nullptr && sml_bundle_find_lock(ml->sml, ml->bundle)) {
      all = !ml->bundle->strands->empty();
      for (sml_data_strand_t *s : *ml->bundle->strands) all = all && s->tx_limit != 0;
      sml_bundle_unlock(ml->bundle);
    }
    if (all) return (now_s() - start) * 1000;
    usleep(1000);
  }
  return -1;
}

// Moves megabytes (MiB) from a client to the server end of one connection
// on 127.0.0.2; SML when sml is given (both ends switch first), timed from
// the peer's limit when limited (*wait_ms: how long it took). MB/s.
double run(rs_sml_t *sml, size_t megabytes, bool limited, double *wait_ms) {
  multi_link_socket_t *listener = nullptr, *client = nullptr, *server = nullptr;
  es_free(rs_multilink_listen("127.0.0.2", 0, 5, 0, RS_SOCKET_REUSEADDR, sml, &listener));
  if (listener == nullptr) return 0;
  uint16_t port = 0;
  es_free(rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port));
  es_free(rs_multilink_connect("127.0.0.2", port, 0, RS_SOCKET_NODELAY | RS_SOCKET_NONBLOCK, sml,
                               nullptr, &client));
  if (client != nullptr) es_free(rs_multilink_accept(listener, 0, RS_SOCKET_NODELAY | RS_SOCKET_NONBLOCK, &server));
  if (server == nullptr) return 0;
  if (sml != nullptr) {
    error_stack_t *se = nullptr;
    std::thread t([&] { se = rs_multilink_enable_sml(server); });
    error_stack_t *ce = rs_multilink_enable_sml(client);
    t.join();
    if (ce != nullptr || se != nullptr) {
      fprintf(stderr, "sml-bench: SML set-up failed\n");
      return 0;
    }
    if (limited) *wait_ms = limit_wait_ms(client);
  }
  std::vector<char> block(1 << 20, 'x');
  size_t total = megabytes << 20;
  double start = now_s();
  std::thread reader([&] {
    std::vector<char> in(1 << 20);
    size_t got = 0;
    while (got < total) {
      bool ready = false;
      es_free(rs_multilink_read_poll(server, 1000000, &ready));
      if (!ready) continue;
      int64_t n = rs_multilink_read(server, in.data(), (int64_t)in.size());
      if (n == RS_SOCKET_NOT_READY) continue;
      if (n <= 0) break;
      got += (size_t)n;
    }
  });
  for (size_t sent = 0; sent < total;) {
    int64_t w = 0;
    es_free(rs_multilink_write(client, block.data(), (int64_t)std::min(block.size(), total - sent), &w));
    if (w < 0 && w != RS_SOCKET_NOT_READY) break;
    if (w > 0) sent += (size_t)w;
  }
  reader.join();
  double seconds = now_s() - start;
  rs_multilink_destroy(client);
  rs_multilink_destroy(server);
  rs_multilink_destroy(listener);
  return (double)total / 1e6 / seconds;
}

// One child: n strands (or plain TCP for 0); link text for a rate limit.
int child(int strands, const char *link, size_t megabytes) {
  rs_thread_package_init();
  rs_sml_t *sml = nullptr;
  if (strands > 0) {
    sml = rs_sml_new();
    // One strand to each of 127.0.0.2 .. 127.0.0.(strands + 1).
    std::string interfaces;
    for (int i = 0; i < strands; ++i) interfaces += "127.0.0." + std::to_string(2 + i) + ",";
    interfaces += "*";
    error_stack_t *e = rs_sml_configure(sml, nullptr, link, interfaces.c_str());
    if (e != nullptr) {
      fprintf(stderr, "sml-bench: %s\n", es_text(e, ES_LAYOUT_LINE));
      return 1;
    }
    rs_sml_set_port(sml, 0);
    if (!sml_threads_start(sml->threads)) return 1;
  }
  double wait_ms = 0;
  double mbs = run(sml, megabytes, link[0] != 0, &wait_ms);
  printf("%.1f %.1f\n", mbs, wait_ms);
  if (sml != nullptr) rs_sml_destroy(sml);
  return 0;
}

// The child's MB/s, and in *wait_ms how long its limit took to arrive.
std::string in_child(const char *self, int strands, const char *link, size_t megabytes,
                     double *wait_ms = nullptr) {
  std::string command = std::string(self) + " --child " + std::to_string(strands) + " '" + link +
                        "' " + std::to_string(megabytes);
  FILE *p = popen(command.c_str(), "r");
  char line[64] = "0";
  if (p == nullptr || fgets(line, sizeof line, p) == nullptr) snprintf(line, sizeof line, "failed");
  if (p != nullptr) pclose(p);
  line[strcspn(line, "\n")] = 0;
  std::string text = line;
  size_t blank = text.find(' ');
  if (wait_ms != nullptr) *wait_ms = blank == std::string::npos ? -1 : atof(text.c_str() + blank);
  return text.substr(0, blank);
}

std::string iperf(int parallel) {
  if (system("iperf3 --version >/dev/null 2>&1") != 0) return "";
  // On an address of its own (the tests' reservation): the port is fixed.
  const std::string at = orvik_test::reserved_loopback();
  std::string cmd = "iperf3 -s -1 -B " + at + " -p 5299 >/dev/null 2>&1 & sleep 0.5; iperf3 -c " + at +
                    " -p 5299 -t 2 -f m -P " +
                    std::to_string(parallel) + " 2>/dev/null | grep -E 'receiver' | tail -1 | awk '{print $(NF-2)}'";
  FILE *p = popen(cmd.c_str(), "r");
  char line[64] = "";
  if (p != nullptr && fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  if (p != nullptr) pclose(p);
  line[strcspn(line, "\n")] = 0;
  if (line[0] == 0) return "";
  return std::to_string(atof(line) / 8.0).substr(0, 7);  // Mbit/s to MB/s
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0)
    return child(atoi(argv[2]), argv[3], strtoul(argv[4], nullptr, 10));
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  printf("sml-bench: %zu MiB client to server over loopback, MB/s (10^6 bytes)\n", megabytes);
  printf("  plain TCP stream            %s\n", in_child(argv[0], 0, "", megabytes).c_str());
  for (int n : {1, 2, 4, 8}) {
    std::string peer = iperf(n);
    printf("  SML %d strand%s              %s%s%s\n", n, n == 1 ? " " : "s",
           in_child(argv[0], n, "", megabytes).c_str(), peer.empty() ? "" : "   (iperf3 -P ",
           peer.empty() ? "" : (std::to_string(n) + ": " + peer + ")").c_str());
  }
  // The server's link for 127.0.0.2 may receive 100 Mbit/s: its one strand
  // is told so (a limit of 99876864 bit/s once encoded) and paced, timed
  // from when the limit is in force.
  double wait_ms = 0;
  std::string limited = in_child(argv[0], 1, "127.0.0.2/R100000000", megabytes / 8 > 0 ? megabytes / 8 : 1,
                                 &wait_ms);
  if (wait_ms >= 0)
    printf("  SML 1 strand, /R100000000   %s  (limit 12.5 MB/s, 12.48 as encoded; in force %.1f ms "
           "after the set-up, timed from then)\n",
           limited.c_str(), wait_ms);
  else
    printf("  SML 1 strand, /R100000000   %s  (limit 12.5 MB/s; it never reached the sender, "
           "unpaced)\n",
           limited.c_str());
  return 0;
}
