// server: the library's generic multi-client TCP server ("master"). It
// checks that it may run (superuser, PID file), listens on a multi-link
// socket (plain TCP, or SML bundles when an interface text is configured),
// changes group, user and directory, optionally detaches, and accepts
// connections until the runtime's soft (SIGINT) or hard (SIGTERM)
// termination request: each connection is filtered by the server and
// client IP patterns, counted against MaxClients and handed to the
// connection function in the server's own thread, a forked child or a
// thread of its own (server_thread).
//
// A server also stops on its own request (server_request_stop, from any
// thread), which leaves the process and its other servers running.
//
// Callers may rely on: start-up problems are "S: " lines in the start-up
// text (each counted), never a crash; with an SML interface text clients
// are served in threads (a child must not inherit the SML threads' state);
// supplementary groups are set before the group and user change; the stop
// routine signals only a process that holds its PID file locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib_quillon_c/text/dg_counts.h"

struct client_server_t;
struct file_t;
struct log_t;
struct multi_link_socket_t;
struct rope_t;
struct rs_sml_t;
struct server_thread_t;

enum : uint32_t {
  SERVER_MAGIC1 = 0xC5F0033Au,
  SERVER_MAGIC2 = 0x08FE3779u,
  SERVER_LISTEN_QUEUE = 20,
};

struct server_t;
typedef void (*server_connection_fn_t)(server_t *server, client_server_t *cs, log_t *log);
typedef void (*server_periodic_fn_t)(server_t *server, uint64_t accepted);
typedef void (*server_setmem_fn_t)(uint64_t maximum);
typedef void (*server_refusal_fn_t)(client_server_t *cs);

struct server_t {
  uint32_t magic1;
  uint8_t background;
  std::string name;
  log_t *log;
  rope_t *initerr;      // the "S: " lines
  dg_counts_t diag;     // user1 counts start-up errors; the child's exit status
  std::string listen_ip;  // "" means "*"
  std::string server_ip;  // patterns
  std::string client_ip;
  uint64_t port;
  uint32_t max_clients;  // 0: in the server's own thread
  uint32_t high_watermark;
  uint64_t max_memory;  // all ones: no limit
  std::string directory, log_file, pid_file;
  file_t *pid_lock;
  std::string user, group;  // "*" keeps the current one
  uint8_t needs_superuser;
  uint64_t port_retries;
  multi_link_socket_t *listener;
  uint64_t timeout_ms;       // connection write time-out
  uint64_t hard_timeout_s;   // clients' deadline at a termination request
  server_connection_fn_t connection;
  server_periodic_fn_t periodic;
  void *winfork;  // shown in the parameter lists only
  server_setmem_fn_t setmem;
  server_refusal_fn_t refusal;
  uint8_t threaded;
  server_thread_t *threads;
  std::string sml_link_text, sml_interface_text;
  rs_sml_t *sml;
  uint8_t owns_sml;
  uint32_t sml_log_level;
  uint64_t accepted;
  void *context;                // the caller's, for its functions
  std::atomic<int> stop_request;  // 0, MS_SEVERITY_SOFT or MS_SEVERITY_HARD
  uint32_t magic2;
};

// log: the server's log (not owned); the record gets a new SML instance.
server_t *server_new(log_t *log);
void server_destroy(server_t *server);
void server_check(const server_t *server);
bool server_configure_sml(server_t *server, const char *link_text, const char *interface_text);
void server_set_sml_port(server_t *server, uint16_t port);
void server_set_max_clients(server_t *server, uint32_t n);
uint32_t server_connection_count(server_t *server);
void server_close_client(bool keep, log_t *log, client_server_t *cs);
void server_print_parameters(rope_t *text, const server_t *server);
void server_log_started(server_t *server);
void server_log_stopped(server_t *server);
void server_log_printf(log_t *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// 0 (also after start-up problems, written to the start-up text), -1 when
// detaching failed.
int server_start(server_t *server);
// Asks this server alone to stop, as the process's soft or hard
// termination request would (severity MS_SEVERITY_SOFT or MS_SEVERITY_HARD;
// a hard request is never lowered to a soft one). Safe from any thread and
// from the connection function; the loop sees it within 0.1 s.
void server_request_stop(server_t *server, int severity);
// The termination in force for this server: 0, MS_SEVERITY_SOFT or
// MS_SEVERITY_HARD (the process's request or the server's own).
int server_termination(const server_t *server);
// The stop routine: finds the PID file (variables first, then the names
// made absolute, under the home folder and under /var/run/ for root) and
// signals its server; severity MS_SEVERITY_SOFT or MS_SEVERITY_HARD.
// Writes its report into text; false when nothing was stopped.
bool server_stop_command(rope_t *text, dg_counts_t *diag, const char *const *names,
                         const char *first_variable, const char *second_variable,
                         const char *label, int severity);
// Adds one "S: " line to the start-up text.
void server_startup_error(server_t *server, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The identity change of server_posix: false with the "S: " text.
bool server_change_group(server_t *server, const char *label);
bool server_change_user(server_t *server, const char *label);
