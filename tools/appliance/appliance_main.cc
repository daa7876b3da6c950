// ost-appliance: a stand-in for the deduplicating appliance.
//
//   ost-appliance --listen ADDR --store DIR [--echo-port P] [--drop-after N]
//                 [--dm-port P] [--quota-mb M] [--dm-bsz BYTES]
//                 [--reconnect-timeout S] [--ost-port P] [--mi-port P]
//                 [--refuse-mi] [--protocol N] [--password TEXT]
//                 [--lsu NAME[:CAPACITY]]... [--event EVENT]... [--payload-chunk N]
//                 [--alerts-disabled] [--peer ADDR] [--peer-vd FILE] [--busy-copies N]
//                 [--copy-delay-ms MS] [--vd-port P] [--vd-vservers FILE]
//                 [--vd-config FILE]
//                 [--vd-shm-prefix /NAME] [--vd-setting ID=VALUE]...
//                 [--vd-differencing LIST]
//                 [--dedup off|zavo|loxen] [--dedup-cipher aes128|aes256|tls]
//                 [--max-blob-mb M]
//                 [--vd-sml-config TEXT] [--vd-sml-interfaces TEXT] [--vd-sml-port P]
//                 [--vd-cut-after BYTES] [--vd-backend engine[:SET]|simple]
//                 [--vd-verify-at-open]
//
// Starts every service of the table whose port is set, prints one line
// "ost-appliance: ready" once all of them listen, and runs until SIGTERM or
// SIGINT.  With --tls-dir DIR the xcomm services offer TLS with the
// certificate set in DIR ("cacert.pem", "cert.pem", "key.pem", "crl.pem").
// The deduplicating stores are kept by the engine unless --vd-backend
// simple (new engine stores take the predefined settings set SET and the
// --vd-setting values); SIGUSR1 runs a compaction pass at once
// (vd_backend.h).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/stdmsg.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_image_handlers.h"
#include "tools/appliance/ost_server_handlers.h"
#include "tools/appliance/vd_backend.h"
#include "tools/appliance/vd_tag_refs.h"

int echo_service_port(const appliance_opts &opts);
int echo_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
int dm_service_port(const appliance_opts &opts);
int dm_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
int ost_stream_service_port(const appliance_opts &opts);
int ost_stream_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
int ost_mi_service_port(const appliance_opts &opts);
int ost_mi_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
int vd_service_port(const appliance_opts &opts);
int vd_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
std::string vd_service_failure();
bool vd_library_start();

namespace {

const appliance_service k_services[] = {
    {"echo", echo_service_port, echo_service_run, nullptr},
    {"dm", dm_service_port, dm_service_run, nullptr},
    {"ost", ost_stream_service_port, ost_stream_service_run, nullptr},
    {"ost_mi", ost_mi_service_port, ost_mi_service_run, nullptr},
    {"vd", vd_service_port, vd_service_run, vd_service_failure},
};

std::atomic<bool> g_stop{false};
// The Vuridodid service stops first and the others only once it is gone:
// a client holds a BLOB's tag on the ost service before it finishes the
// BLOB on the Vuridodid one, and goes on to finish it when the hold fails,
// so a finish served after the ost service stopped would leave a BLOB no
// image holds.
std::atomic<bool> g_stop_rest{false};

bool stops_first(const appliance_service &svc) { return strcmp(svc.name, "vd") == 0; }

void on_signal(int) { g_stop = true; }

vd_backend *g_backend = nullptr;
void on_compact_signal(int) {
  if (g_backend != nullptr) vd_backend_compact_now(g_backend);
}

int usage() {
  fprintf(stderr,
          "usage: ost-appliance --listen ADDR --store DIR [--echo-port PORT] "
          "[--dm-port PORT] [--quota-mb MIB] [--dm-bsz BYTES] "
          "[--drop-after N] [--reconnect-timeout SECONDS] [--ost-port PORT] "
          "[--mi-port PORT] [--refuse-mi] [--protocol N] [--password TEXT] "
          "[--lsu NAME[:CAPACITY]]... [--event EVENT]... [--payload-chunk N] "
          "[--alerts-disabled] [--peer ADDR] [--peer-vd FILE] [--busy-copies N] [--copy-delay-ms MS] "
          "[--vd-port PORT] [--vd-vservers FILE] [--vd-config FILE] [--vd-shm-prefix /NAME] "
          "[--vd-setting ID=VALUE]... [--vd-differencing LIST] [--dedup off|zavo|loxen] "
          "[--dedup-cipher aes128|aes256|tls] [--max-blob-mb MIB] [--vd-sml-config TEXT] "
          "[--vd-sml-interfaces TEXT] [--vd-sml-port PORT] [--vd-cut-after BYTES] "
          "[--vd-backend engine[:SET]|simple] [--vd-verify-at-open]\n");
  return 2;
}

bool parse_long(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  appliance_opts opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--refuse-mi") {
      opts.refuse_mi = true;
      continue;
    }
    if (a == "--alerts-disabled") {
      opts.alerts_disabled = true;
      continue;
    }
    if (a == "--vd-verify-at-open") {
      opts.vd_verify_at_open = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    long n = 0;
    if (a == "--listen") {
      opts.listen = v;
    } else if (a == "--store") {
      opts.store = v;
    } else if (a == "--echo-port" && parse_long(v, 1, 65535, &n)) {
      opts.echo_port = (int)n;
    } else if (a == "--drop-after" && parse_long(v, 0, 1L << 40, &n)) {
      opts.drop_after = n;
    } else if (a == "--dm-port" && parse_long(v, 0, 65535, &n)) {
      opts.dm_port = (int)n;
    } else if (a == "--quota-mb" && parse_long(v, 0, 1L << 30, &n)) {
      opts.quota_mb = n;
    } else if (a == "--dm-bsz" && parse_long(v, 1, 1L << 24, &n)) {
      opts.dm_bsz = (uint32_t)n;
    } else if (a == "--ost-port" && parse_long(v, 0, 65535, &n)) {
      opts.ost_port = (int)n;
    } else if (a == "--mi-port" && parse_long(v, 0, 65535, &n)) {
      opts.mi_port = (int)n;
    } else if (a == "--protocol" && parse_long(v, 0, 0xffff, &n)) {
      opts.protocol = (int)n;
    } else if (a == "--reconnect-timeout" && parse_long(v, 0, 86400, &n)) {
      opts.reconnect_timeout = (int)n;
    } else if (a == "--password") {
      opts.password = v;
    } else if (a == "--lsu") {
      opts.lsus.push_back(v);
    } else if (a == "--event") {
      opts.events.push_back(v);
    } else if (a == "--payload-chunk" && parse_long(v, 0, 4096, &n)) {
      opts.payload_chunk = (int)n;
    } else if (a == "--peer") {
      opts.peer = v;
    } else if (a == "--peer-vd") {
      opts.peer_vd = v;
    } else if (a == "--busy-copies" && parse_long(v, 0, 1L << 30, &n)) {
      opts.busy_copies = n;
    } else if (a == "--copy-delay-ms" && parse_long(v, 0, 60000, &n)) {
      opts.copy_delay_ms = n;
    } else if (a == "--vd-port" && parse_long(v, 0, 65535, &n)) {
      opts.vd_port = (int)n;
    } else if (a == "--vd-sml-config") {
      opts.vd_sml_config = v;
    } else if (a == "--vd-sml-interfaces") {
      opts.vd_sml_interfaces = v;
    } else if (a == "--vd-sml-port" && parse_long(v, 0, 65535, &n)) {
      opts.vd_sml_port = (int)n;
    } else if (a == "--vd-differencing" && strspn(v, "NoneBP34,") == strlen(v) && v[0] != 0) {
      opts.vd_differencing = v;
    } else if (a == "--vd-vservers") {
      opts.vd_vservers = v;
    } else if (a == "--vd-config") {
      opts.vd_config = v;
    } else if (a == "--vd-shm-prefix" && v[0] == '/' && strchr(v + 1, '/') == nullptr &&
               strstr(v, "..") == nullptr) {
      opts.vd_shm_prefix = v;
    } else if (a == "--vd-setting" && strchr(v, '=') != nullptr) {
      long id = 0, value = 0;
      std::string text = v;
      if (!parse_long(text.substr(0, text.find('=')).c_str(), 1, 171, &id) ||
          !parse_long(text.substr(text.find('=') + 1).c_str(), -(1L << 62), 1L << 62, &value))
        return usage();
      opts.vd_settings.emplace_back((int)id, value);
    } else if (a == "--dedup" && (!strcmp(v, "off") || !strcmp(v, "zavo") || !strcmp(v, "loxen"))) {
      opts.dedup = v;
    } else if (a == "--dedup-cipher" &&
               (!strcmp(v, "aes128") || !strcmp(v, "aes256") || !strcmp(v, "tls"))) {
      opts.dedup_cipher = !strcmp(v, "aes128") ? 0x4 : !strcmp(v, "aes256") ? 0x8 : 0x20;
    } else if (a == "--max-blob-mb" && parse_long(v, 1, 1L << 20, &n)) {
      opts.max_blob = static_cast<uint64_t>(n) << 20;
    } else if (a == "--vd-cut-after" && parse_long(v, 1, 1L << 62, &n)) {
      opts.vd_cut_after = n;
    } else if (a == "--vd-backend" && (!strcmp(v, "simple") || !strcmp(v, "engine") || !strncmp(v, "engine:", 7))) {
      opts.vd_backend_name = v;
    } else if (a == "--tls-dir") {
      opts.tls_dir = v;
    } else {
      return usage();
    }
  }
  if (opts.store.empty() || !ost_server_opts_valid(opts)) return usage();
  mkdir(opts.store.c_str(), 0755);
  struct stat st;
  if (stat(opts.store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "ost-appliance: store %s is not a directory\n", opts.store.c_str());
    return 1;
  }
  {
    std::string refused;
    if (!ost_images_open_store(opts, &refused)) {
      fprintf(stderr, "ost-appliance: %s\n", refused.c_str());
      return 1;
    }
  }
  // The Vuridodid service is where deduplicated images go: its clients
  // need the virtual servers they log in to.
  if (opts.dedup != "off" && opts.vd_port != 0 && opts.vd_vservers.empty() && opts.vd_config.empty()) {
    fprintf(stderr,
            "ost-appliance: --dedup %s needs the virtual servers its clients log in to: "
            "give --vd-vservers FILE or --vd-config FILE\n",
            opts.dedup.c_str());
    return 2;
  }
  std::string why;
  vd_backend *backend = vd_backend_create(opts, &why);
  if (backend == nullptr) {
    fprintf(stderr, "ost-appliance: %s\n", why.c_str());
    return 1;
  }
  opts.backend = g_backend = backend;
  // Deletes a crash cut short are finished before anything is served; the
  // stores need the library for it.
  if (ost_images_unfinished_deletes(opts)) {
    if (!vd_library_start()) {
      fprintf(stderr, "ost-appliance: vd: the library did not start\n");
      vd_backend_destroy(backend, &why);
      return 1;
    }
    ost_images_finish_deletes(opts);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGUSR1, on_compact_signal);

  std::atomic<int> ready{0};
  opts.ready = &ready;
  std::vector<std::thread> threads;
  std::vector<bool> first;
  std::atomic<int> failed{0};
  // What failed is said once everything has stopped, so that it is the
  // last thing a failed start prints, after the other services' stops.
  std::mutex failures_mutex;
  std::vector<std::pair<int, std::string>> failures;  // rank, line
  for (const appliance_service &svc : k_services) {
    int port = svc.port(opts);
    if (port == 0) continue;
    first.push_back(stops_first(svc));
    threads.emplace_back([&opts, &svc, port, &failed, &failures_mutex, &failures] {
      int rc = svc.run(opts, port, stops_first(svc) ? &g_stop : &g_stop_rest);
      if (rc != 0) {
        // The address with the port: a busy one is then found at once. The
        // service's reason, when it has one, is the last line's.
        const std::string why = svc.failure != nullptr ? svc.failure() : "";
        char head[256];
        snprintf(head, sizeof head, "ost-appliance: %s on %s:%d failed: ", svc.name, opts.listen.c_str(), port);
        // Several services can fail at one start (a read-only store fails
        // dm and vd alike): the lines go out in service order, those with a
        // reason after the bare codes, whichever thread failed first.
        const int rank = (why.empty() ? 0 : 100) + static_cast<int>(&svc - k_services);
        {
          std::lock_guard<std::mutex> hold(failures_mutex);
          failures.emplace_back(rank, head + (why.empty() ? std::string(lib_err_name(rc)) : why));
        }
        failed++;
        g_stop = true;
      }
    });
  }
  if (threads.empty()) {
    fprintf(stderr, "ost-appliance: no service to run\n");
    vd_backend_destroy(backend, &why);
    return usage();
  }
  while (!g_stop && ready.load() < (int)threads.size()) usleep(10000);
  if (!g_stop) {
    printf("ost-appliance: ready on %s\n", opts.listen.c_str());
    fflush(stdout);
  }
  while (!g_stop) usleep(10000);
  for (size_t i = 0; i < threads.size(); i++)
    if (first[i]) threads[i].join();
  g_stop_rest = true;
  for (size_t i = 0; i < threads.size(); i++)
    if (!first[i]) threads[i].join();
  vd_tag_forget_reads(opts);
  g_backend = nullptr;
  if (!vd_backend_destroy(backend, &why)) {
    fprintf(stderr, "ost-appliance: closing the stores: %s\n", why.c_str());
    failed++;
  }
  std::sort(failures.begin(), failures.end());
  for (const auto &line : failures) fprintf(stderr, "%s\n", line.second.c_str());
  return failed ? 1 : 0;
}
