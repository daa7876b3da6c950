// vd-server: the Vuridodid service alone on the library's generic server
// (the same service code as the test appliance's), so that its fork mode
// runs without the appliance's other threads.
//
//   vd-server --store DIR [--listen ADDR] [--port P] [--vservers FILE]
//             [--server-ip PATTERN] [--client-ip PATTERN] [--max-clients N]
//             [--fork | --threaded] [--pid-file FILE] [--user U] [--group G]
//             [--dir DIR] [--background] [--port-retries N] [--timeout-ms N]
//             [--hard-timeout-s N] [--sml-config TEXT] [--sml-interfaces TEXT]
//             [--sml-port P] [--log-level N]
//   vd-server stop [--hard] --pid-file FILE
//
// Start-up problems are printed ("S: " lines) and give exit status 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/server.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/appliance/appliance.h"
#include "vuridodid/lib/base/bp_error.h"

int vd_service_run_generic(const appliance_opts &opts, server_t *server);

namespace {

int usage() {
  fprintf(stderr,
          "usage: vd-server --store DIR [options]   (see the source's opening comment)\n"
          "       vd-server stop [--hard] --pid-file FILE\n");
  return 1;
}

int stop(int argc, char **argv) {
  int severity = MS_SEVERITY_SOFT;
  std::string pid_file;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--hard") == 0) severity = MS_SEVERITY_HARD;
    else if (strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pid_file = argv[++i];
    else return usage();
  }
  if (pid_file.empty()) return usage();
  rope_t *text = rope_create_str("");
  dg_counts_t diag = {};
  const char *names[] = {pid_file.c_str(), nullptr};
  bool stopped = server_stop_command(text, &diag, names, "VD_SERVER_PID_FILE", nullptr,
                                     "vd-server", severity);
  fputs(rope_str(text), stdout);
  rope_destroy(text);
  return stopped ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) {
    fprintf(stderr, "vd-server: the library did not start\n");
    return 1;
  }
  if (argc >= 2 && strcmp(argv[1], "stop") == 0) return stop(argc, argv);
  appliance_opts opts;
  // Fork mode serves each connection in a child, and the engine's store is
  // open in one process at a time: vd-server keeps the simple store.
  opts.vd_backend_name = "simple";
  log_t *log = log_new_console("vd-server");
  uint32_t level = LOG_LEVEL_NOTICE;
  server_t *s = server_new(log);
  s->port = 1062;
  s->threaded = 1;
  std::string sml_config, sml_interfaces;
  long sml_port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--fork") s->threaded = 0;
    else if (a == "--threaded") s->threaded = 1;
    else if (a == "--background") s->background = 1;
    else if ((v = nullptr, a.compare(0, 2, "--") == 0) && (v = value()) == nullptr) return usage();
    else if (a == "--store") opts.store = v;
    else if (a == "--listen") s->listen_ip = v;
    else if (a == "--port") s->port = strtoul(v, nullptr, 10);
    else if (a == "--vservers") opts.vd_vservers = v;
    else if (a == "--server-ip") s->server_ip = v;
    else if (a == "--client-ip") s->client_ip = v;
    else if (a == "--max-clients") s->max_clients = (uint32_t)strtoul(v, nullptr, 10);
    else if (a == "--pid-file") s->pid_file = v;
    else if (a == "--user") s->user = v;
    else if (a == "--group") s->group = v;
    else if (a == "--dir") s->directory = v;
    else if (a == "--port-retries") s->port_retries = strtoul(v, nullptr, 10);
    else if (a == "--timeout-ms") s->timeout_ms = strtoul(v, nullptr, 10);
    else if (a == "--hard-timeout-s") s->hard_timeout_s = strtoul(v, nullptr, 10);
    else if (a == "--sml-config") sml_config = v;
    else if (a == "--sml-interfaces") sml_interfaces = v;
    else if (a == "--sml-port") sml_port = strtol(v, nullptr, 10);
    else if (a == "--log-level") level = (uint32_t)strtoul(v, nullptr, 10);
    else return usage();
  }
  if (opts.store.empty() || s->port > 65535) return usage();
  log_set_level(log, ~0u, level);
  s->name = "vd-server";
  if (sml_port >= 0) server_set_sml_port(s, (uint16_t)sml_port);
  int rc = 0;
  if (!(sml_config.empty() && sml_interfaces.empty()) &&
      !server_configure_sml(s, sml_config.c_str(), sml_interfaces.c_str()))
    rc = 2;
  // The signals that stop the server are the runtime's to handle.
  if (rc == 0 && !s->background) ms_signal_thread_start();
  if (rc == 0) {
    server_log_started(s);
    if (vd_service_run_generic(opts, s) != 0) rc = 1;
    server_log_stopped(s);
  }
  fputs(rope_str(s->initerr), rc == 0 && s->diag.user1 == 0 ? stdout : stderr);
  if (s->diag.user1 != 0) rc = 2;
  server_destroy(s);
  log_destroy(log);
  return rc;
}
