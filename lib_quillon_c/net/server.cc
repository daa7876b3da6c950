// The generic server: start-up checks, the accept loop, the client limit
// and IP patterns, and the stop routine.
#include "lib_quillon_c/net/server.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/server_thread.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Runs a TCP server from start-up to shutdown, and stops a running one from another process.
// server_start checks privileges and the PID file, opens the listener, may become a daemon, and
// enters run, whose loop waits for a client, checks for a stop, and gives each admitted connection
// to a direct call, a forked child or a thread. Start-up messages collect in s->initerr, with
// errors counted in s->diag.user1; events in the loop go to the log. server_stop_command needs no
// server object: it finds a PID file and signals the process that holds its lock.
const char *role() { return startup_params_role() != nullptr ? startup_params_role() : "server"; }
const char *Role() {
  return startup_params_role_capitalised() != nullptr ? startup_params_role_capitalised() : "Server";
}
// Goes by the first letter alone. An empty word gives "an", because strchr also finds the
// terminator.
const char *article(const char *word) { return strchr("aeiouAEIOU", word[0]) ? "an" : "a"; }
const char *yes(bool b) { return b ? "Yes" : "No"; }

void slog(server_t *s, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void slog(server_t *s, uint32_t level, const char *format, ...) {
  if (s->log == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished line is passed as an argument and not as the format, so a percent sign in it is
  // not expanded a second time. Lines are cut at 1023 characters.
  log_printf(s->log, level, nullptr, nullptr, 0, "[0] %s", line);
}

std::string addr_text(rs_net_addr_t *a, const char *failure) {
  rope_t *t = rope_create_str("");
  error_stack_t *e = a != nullptr ? rs_net_addr_to_text(a, RS_NET_ADDR_TEXT_NUMERIC, t)
                                  : es_new(ES_CODE_EINVAL, "no address");
  // Copied before the rope is destroyed. A null address or failed conversion reports an assertion
  // but still returns a string, so callers can log it without a test.
  std::string text = rope_str(t);
  if (e != nullptr) RS_FAIL("%s", failure);
  es_free(e);
  rope_destroy(t);
  return text;
}

bool pattern_admits(rs_net_addr_t *a, const std::string &pattern) {
  bool matched = false;
  error_stack_t *e = rs_net_addr_match(a, pattern.c_str(), &matched);
  if (e != nullptr) {
    es_free(e);
    return false;  // a match error counts as no match
  }
  return matched;
}

// Runs once before the accept loop and then in each pass that does not end it, so the callback
// fires about once a second on an idle server and more often when clients arrive.
void periodic_step(server_t *s) {
  ms_check_pending_signals(false);
  if (s->periodic != nullptr) s->periodic(s, s->accepted);
  if (s->log != nullptr) log_flush(s->log);
}

// The result says whether start-up may go on. With keep false this is the early test from
// server_start, and a lock it gets is released again. With keep true it is the call from run, and
// the lock stays in pid_lock until server_destroy.
bool lock_pid_file(server_t *s, bool keep) {
  int state = PID_FILE_ERROR;
  uint32_t pid = 0;
  file_t *file = nullptr;
  error_stack_t *e = pid_file_lock(s->pid_file.c_str(), s->log, &state, &pid, &file);
  if (state == PID_FILE_HELD) {
    es_free(e);
    if (keep) {
      server_startup_error(s, "S: %s %s is already running!", strchr("aeiouAEIOU", role()[0]) ? "An" : "A",
                           role());
    } else {
      server_startup_error(s,
                           "S: Cannot start %s as %s %s is already running!\n"
                           "   The %s's PID file \"%s\" contains the PID %" PRIu64 ", and a process\n"
                           "   with that PID exists.\n   In addition, the PID file is locked.\n",
                           s->name.c_str(), article(role()), role(), role(), s->pid_file.c_str(),
                           (uint64_t)pid);
    }
    return false;
  }
  if (state == PID_FILE_ERROR || e != nullptr) {
    server_startup_error(s, "S: %s\n", e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "PID file error");
    es_free(e);
    // On a PID file error the early test records the message and lets start-up go on; the call
    // from run is the one that stops it.
    return !keep;
  }
  if (state == PID_FILE_OURS) {
    if (keep) {
      s->pid_lock = file;
    } else {
      es_free(pid_file_release(file, s->log, true));  // the run takes it for good
    }
  }
  return true;
}

error_stack_t *listen(server_t *s) {
  const char *host = s->listen_ip.empty() ? "*" : s->listen_ip.c_str();
  // Address reuse lets a restarted server bind its port while connections of the previous run are
  // still in TIME_WAIT.
  uint32_t flags = RS_SOCKET_NODELAY | RS_SOCKET_REUSEADDR | RS_SOCKET_KEEPALIVE;
  error_stack_t *e = rs_multilink_listen(host, (uint32_t)s->port, SERVER_LISTEN_QUEUE, 0, flags,
                                         s->sml, &s->listener);
  // With port_retries at 0 the first failure is final. Otherwise up to port_retries further tries
  // follow, each after a pause of one second.
  if (e == nullptr || s->port_retries == 0) return e;
  rope_append_printf(s->initerr, "Trying to acquire port %" PRIu64 "...\n", (uint64_t)s->port);
  for (uint64_t i = 0; i < s->port_retries && e != nullptr; ++i) {
    // The previous error is freed before each new try, so the caller gets the last one, or null
    // once the port was acquired.
    es_free(e);
    ms_pause_ms(1000);
    e = rs_multilink_listen(host, (uint32_t)s->port, SERVER_LISTEN_QUEUE, 0, flags, s->sml,
                            &s->listener);
  }
  return e;
}

// One cycle's wait for a client: 1 s, cut short by a client or by this
// server's own stop request, which no signal announces.
error_stack_t *wait_for_client(server_t *s, bool *ready) {
  // Ten slices of 0.1 s make up the cycle, so a request made through server_request_stop is
  // noticed after about 0.1 s and not after a full second.
  const int64_t cycle_us = 1000000, slice_us = 100000;
  for (int64_t waited = 0; waited < cycle_us; waited += slice_us) {
    error_stack_t *e = rs_multilink_read_poll(s->listener, slice_us, ready);
    // Returning null with *ready false means that the time ran out or a stop was requested; the
    // caller tells these apart with server_termination.
    if (e != nullptr || *ready || s->stop_request.load() != 0) return e;
  }
  return nullptr;
}

void serve_forked(server_t *s, client_server_t *cs) {
  pid_t pid = ms_fork();
  if (pid == 0) {
    // A fork copies only the calling thread, so the child has to start a signal thread of its own.
    ms_signal_thread_start();
    // The child has no use for the listener; holding it open could keep the port occupied after
    // the master ends.
    rs_multilink_destroy(s->listener);
    s->listener = nullptr;
    s->connection(s, cs, s->log);
    cs_close(cs);
    ms_signal_thread_stop();
    // The child ends here. Running on would take it back into the master's accept loop.
    ms_exit(&s->diag);
  }
  if (pid < 0)
    slog(s, LOG_LEVEL_SEVERE,
         "The master %s could not create a child process to process a connection. As a result, "
         "the master %s %s terminated the connection. Check your system resources and quotas.",
         role(), s->name.c_str(), role());
  cs_close(cs);  // the child has its own copy
}

// Applies the server pattern, the client pattern and the client limit in that order, before any
// handler sees the connection. Whichever path is taken, cs is closed in this process, except in
// threaded mode, where it is handed to server_thread_launch.
void handle_connection(server_t *s, client_server_t *cs) {
  std::string local = addr_text(cs_local_addr(cs), "Bad server network address object.");
  std::string remote = addr_text(cs_remote_addr(cs), "Bad client network address object.");
  // Matters on a host with several addresses: a listener on "*" takes clients on all of them, and
  // this pattern narrows that to the wanted ones.
  if (!pattern_admits(cs_local_addr(cs), s->server_ip)) {
    slog(s, LOG_LEVEL_SEVERE,
         "The %s rejected a connection from %s to %s because the %s's IP address did not match "
         "the master %s's IP pattern of \"%s\".",
         role(), remote.c_str(), local.c_str(), role(), role(), s->server_ip.c_str());
    cs_close(cs);
    return;
  }
  if (!pattern_admits(cs_remote_addr(cs), s->client_ip)) {
    slog(s, LOG_LEVEL_SEVERE,
         "The %s rejected a connection from %s to %s because the client's IP address did not "
         "match the master %s's Client IP pattern of \"%s\".",
         role(), remote.c_str(), local.c_str(), role(), s->client_ip.c_str());
    cs_close(cs);
    return;
  }
  // Counted after the patterns but before the limit, so the total given to the periodic callback
  // includes clients turned away for the limit.
  s->accepted++;
  // With max_clients at 0 the connection is served right here, and no other client is accepted
  // until the handler returns.
  if (s->max_clients == 0) {
    s->connection(s, cs, s->log);
    cs_close(cs);
    return;
  }
  uint32_t c = server_connection_count(s);
  // The count does not yet include this client. With a limit of 10, a count of 9 admits the tenth
  // client and a count of 10 turns the next one away.
  if (c >= s->max_clients) {
    slog(s, LOG_LEVEL_ERROR,
         "The master %s hit its client limit of %u. As a result, the master %s terminated a "
         "connection. To increase the client limit, increase the MaxClients setting in the master "
         "record of your %s %s configuration file.",
         role(), s->max_clients, role(), s->name.c_str(), role());
    // Gives the refusal callback, when there is one, a chance to use the connection before it is
    // closed.
    if (s->refusal != nullptr) s->refusal(cs);
    cs_close(cs);
    return;
  }
  // The mark holds the highest number of clients so far, this one included: at mark 3 a count of 3
  // raises it to 4, while a count of 2 leaves it.
  if (c >= s->high_watermark) {
    s->high_watermark = c + 1;
    slog(s, LOG_LEVEL_INFORMATION, "New %s client high watermark reached at %u (of %u).", role(),
         c + 1, s->max_clients);
  }
  if (s->threaded)
    server_thread_launch(s->threads, cs, s->connection);
  else
    serve_forked(s, cs);
}

// The order of the steps matters: the PID file comes before rights are given up, the group before
// the user, and the client threads come last. An early return leaves its message in initerr, and
// server_start then closes the listener.
void run(server_t *s) {
  if (!s->sml_interface_text.empty()) {
    if (!sml_threads_start(s->sml->threads)) {
      server_startup_error(s, "S: The SML threads could not be started.\n");
      return;
    }
    // A forked child would inherit a copy of the SML threads' state without
    // the threads themselves.
    if (!s->threaded && s->max_clients != 0) {
      slog(s, LOG_LEVEL_NOTICE,
           "Clients are served in threads: SML is configured, and SML cannot be forked.");
      // A server with max_clients at 0 is left as it is, because it serves clients in this process
      // and does not fork for them.
      s->threaded = 1;
    }
  }
  // Locked after the daemon step, so that the file belongs to the process that serves, and before
  // the change of user, which may take away the right to write there.
  if (!s->pid_file.empty() && !lock_pid_file(s, true)) return;
  if (s->max_memory != 0 && s->setmem != nullptr) s->setmem(s->max_memory);
  // The group goes first: once the user is changed away from superuser, the process may no longer
  // change its group.
  if (!server_change_group(s, "master") || !server_change_user(s, "master")) return;
  // Entered as the new user, so that user needs access to the directory. Relative paths used from
  // here on start from it.
  if (!s->directory.empty()) {
    error_stack_t *e = ms_chdir(s->directory.c_str(), s->directory.size());
    if (e != nullptr) {
      server_startup_error(s,
                           "S: Error attempting to set the current directory to  \"%s\"\n"
                           "   as specified in the %s's configuration.\n"
                           "   The error message was \"%s\".\n",
                           s->directory.c_str(), role(), es_text(e, ES_LAYOUT_LINE));
      es_free(e);
      return;
    }
  }
  if (s->background) {
    rope_append_printf(s->initerr, "The %s %s process was successfully started.\n", s->name.c_str(),
                       role());
    rope_append_printf(s->initerr, "The process ID of the master %s process is %" PRIu64 ".\n", role(),
                       (uint64_t)ms_getpid());
  }
  if (s->threaded) {
    // Created only now because the fork in the daemon step would not have carried threads over.
    s->threads = server_thread_new(s->log, s->hard_timeout_s, s);
    if (s->threads == nullptr) {
      server_startup_error(s, "S: The client threads could not be started.\n");
      return;
    }
  }
  // Runs once ahead of the first wait, so the start-up lines reach the log without waiting for a
  // cycle.
  periodic_step(s);
  for (;;) {
    bool ready = false;
    error_stack_t *e = wait_for_client(s, &ready);
    if (e != nullptr) {
      slog(s, LOG_LEVEL_SEVERE, "Multilink read poll error: %s.", es_text(e, ES_LAYOUT_LINE));
      es_free(e);
      // A listener that cannot be polled ends the server, whereas a failed accept further down
      // costs only that one client.
      break;
    }
    int stop = server_termination(s);
    // A threaded server leaves at once, and its threads are dealt with after the loop. A forking
    // server keeps cycling until its last child has ended.
    if (stop != 0 && (s->threaded || ms_child_count() == 0)) break;
    periodic_step(s);
    // While a stop is pending no new client is accepted, but the loop still runs the periodic step
    // until the children are gone.
    if (!ready || stop != 0) continue;
    client_server_t *cs = nullptr;
    e = cs_accept(s->listener, s->timeout_ms, s->log, &cs);
    if (e != nullptr) {
      slog(s, LOG_LEVEL_SEVERE, "Error accepting a TCP inbound connection (master %s). %s", role(),
           es_text(e, ES_LAYOUT_LINE));
      es_free(e);
      continue;
    }
    // cs_accept may report neither an error nor a connection, and then there is nothing to handle.
    if (cs != nullptr) handle_connection(s, cs);
  }
  // A signal is reported ahead of a stop request when both are present.
  if (ms_terminating()) {
    slog(s, LOG_LEVEL_NOTICE,
         ms_hard_terminating() ? "Received HARD termination signal. Immediately shutting down ..."
                               : "Received SOFT termination signal. Cancelling operations before "
                                 "shutting down ...");
    rope_t *name = ms_signal_name(ms_terminate_code());
    slog(s, LOG_LEVEL_NOTICE, "Termination signal: %s.", rope_str(name));
    rope_destroy(name);
  } else if (s->stop_request.load() != 0) {
    slog(s, LOG_LEVEL_NOTICE, "Received %s stop request for this %s.",
         s->stop_request.load() == MS_SEVERITY_HARD ? "a HARD" : "a SOFT", role());
  }
  if (s->threads != nullptr) {
    server_thread_destroy(s->threads);
    // Cleared so that server_connection_count answers 0 from now on instead of asking a destroyed
    // object.
    s->threads = nullptr;
  }
}

}  // namespace

// May be called from another thread, since the request is a single atomic value that the accept
// loop polls. A request can be raised from soft to hard but not lowered.
void server_request_stop(server_t *s, int severity) {
  if (severity != MS_SEVERITY_SOFT && severity != MS_SEVERITY_HARD) {
    RS_FAIL("Severity flag is invalid");
    return;
  }
  int was = 0;
  // The exchange succeeds only from 0, that is for the first request. Soft then hard fails the
  // exchange and stores hard; hard then soft fails it and changes nothing.
  if (!s->stop_request.compare_exchange_strong(was, severity) && severity == MS_SEVERITY_HARD)
    s->stop_request.store(MS_SEVERITY_HARD);
}

// Returns the stronger of the process-wide signal state and this server's own request. The own
// request can be tested before the soft signal because it is at least soft itself.
int server_termination(const server_t *s) {
  if (ms_hard_terminating()) return MS_SEVERITY_HARD;
  int own = s->stop_request.load();
  if (own != 0) return own;
  return ms_terminating() ? MS_SEVERITY_SOFT : 0;
}

// Adds to the start-up text and counts one error. Callers of server_start need that count, because
// its return value does not tell most failures from a normal end.
void server_startup_error(server_t *s, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rope_append_vprintf(s->initerr, format, args);
  va_end(args);
  s->diag.user1++;
}

// server_start begins with this, so the connection callback has to be set before then.
void server_check(const server_t *s) {
  RS_ASSERT(s != nullptr, "Server is NULL.");
  if (s == nullptr) return;
  RS_ASSERT(s->magic1 == SERVER_MAGIC1, "Server Mag1.");
  RS_ASSERT(s->initerr != nullptr, "Server initerr is NULL.");
  RS_ASSERT(s->port <= 65535, "Server port not in [0,65535].");
  RS_ASSERT(s->connection != nullptr, "Server connection is NULL.");
  RS_ASSERT(s->magic2 == SERVER_MAGIC2, "Server Mag2.");
}

// Gives defaults that admit clients from anywhere. The log is only borrowed: server_destroy does
// not close it.
server_t *server_new(log_t *log) {
  server_t *s = new server_t();
  s->magic1 = SERVER_MAGIC1;
  s->magic2 = SERVER_MAGIC2;
  s->name = "Generic Server";
  s->log = log;
  s->initerr = rope_create_str("");
  s->server_ip = "*";
  s->client_ip = "*";
  // All bits set means no limit and is printed that way. It is 0, not this value, that makes run
  // skip the setmem callback.
  s->max_memory = ~0ull;
  s->user = "*";
  s->group = "*";
  s->timeout_ms = 60000;
  s->hard_timeout_s = 30;
  // One SML instance per process: a second server shares the first's.
  s->owns_sml = rs_sml_instance() == nullptr;
  s->sml = s->owns_sml ? rs_sml_new() : rs_sml_instance();
  s->sml_log_level = LOG_LEVEL_SILENCE;
  return s;
}

void server_destroy(server_t *s) {
  // Only the server that made the SML instance destroys it, so that server must outlive the others
  // that share it.
  if (s->sml != nullptr && s->owns_sml) rs_sml_destroy(s->sml);
  if (s->pid_lock != nullptr) {
    error_stack_t *e = pid_file_unlock(s->pid_lock, s->log);
    if (e != nullptr && s->log != nullptr)
      log_printf(s->log, LOG_LEVEL_WARNING, nullptr, nullptr, 0, "%s\n", es_text(e, ES_LAYOUT_LINE));
    es_free(e);
  }
  // Usually null by now, as server_start closes and clears the listener after a run or a failed
  // daemon step.
  if (s->listener != nullptr) rs_multilink_destroy(s->listener);
  rope_destroy(s->initerr);
  s->magic1 = s->magic2 = 0;
  delete s;
}

// Must be called before server_start: a non-empty interface text is what makes run start the SML
// threads and serve in threads instead of forks. Null texts count as empty, and a failure is
// recorded as a start-up error.
bool server_configure_sml(server_t *s, const char *link_text, const char *interface_text) {
  s->sml_link_text = link_text != nullptr ? link_text : "";
  s->sml_interface_text = interface_text != nullptr ? interface_text : "";
  error_stack_t *e = rs_sml_configure(s->sml, s->log, s->sml_link_text.c_str(),
                                      s->sml_interface_text.c_str());
  if (e != nullptr) {
    server_startup_error(s, "S: %s\n", es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return false;
  }
  // Uses the level stored at this moment, so a change to sml_log_level has to be made before this
  // call to take effect here.
  rs_sml_set_log_level(s->sml, s->sml_log_level, ~0u);
  return true;
}

void server_set_sml_port(server_t *s, uint16_t port) { rs_sml_set_port(s->sml, port); }

void server_set_max_clients(server_t *s, uint32_t n) {
  if (n == 0) {
    // Refused because 0 is not a limit but the mode in which handle_connection serves clients one
    // at a time in the server's own process.
    RS_FAIL("Attempted to set MaxClients to 0.");
    return;
  }
  slog(s, LOG_LEVEL_NOTICE, "Server setting MaxClients changed from %u to %u.", s->max_clients, n);
  slog(s, LOG_LEVEL_NOTICE, "Current server connection count is %u.", server_connection_count(s));
  // Affects later connections only. Lowering the limit from 10 to 5 with 8 clients connected ends
  // none of them, but new ones are refused until the count falls below 5.
  s->max_clients = n;
}

// Counts threads or child processes, depending on the mode. A threaded server has no thread object
// before run creates it or after shutdown, and reports 0 then.
uint32_t server_connection_count(server_t *s) {
  if (s->threaded) return s->threads != nullptr ? server_thread_count(s->threads) : 0;
  return (uint32_t)ms_child_count();
}

void server_close_client(bool keep, log_t *log, client_server_t *cs) {
  if (!keep) cs_close(cs);
}

void server_print_parameters(rope_t *t, const server_t *s) {
  char size[MISC_FORMAT_SIZE + 8];
  rope_append_str(t, "Server Parameters\n-----------------\n");
  rope_append_printf(t, "Server name   = %s\n", s->name.c_str());
  rope_append_printf(t, "Background?   = %s\n", yes(s->background));
  rope_append_printf(t, "Listen IP     = %s\n", s->listen_ip.empty() ? "*" : s->listen_ip.c_str());
  rope_append_printf(t, "Server IP     = %s\n", s->server_ip.c_str());
  rope_append_printf(t, "Client IP     = %s\n", s->client_ip.c_str());
  rope_append_printf(t, "Port          = %" PRIu64 "\n", (uint64_t)s->port);
  rope_append_printf(t, "Threaded?     = %s\n", yes(s->threaded));
  rope_append_printf(t, "Max clients   = %u\n", s->max_clients);
  rope_append_printf(t, "Max memory    = %s\n",
                     s->max_memory == ~0ull ? "No limit" : misc_format_size_approx(s->max_memory, size));
  rope_append_printf(t, "Server dir    = %s\n", s->directory.c_str());
  rope_append_printf(t, "Logfile       = %s\n", s->log_file.c_str());
  rope_append_printf(t, "PID file      = %s\n", s->pid_file.c_str());
  rope_append_printf(t, "User          = %s\n", s->user.c_str());
  rope_append_printf(t, "Group         = %s\n", s->group.c_str());
  rope_append_printf(t, "Superuser?    = %s\n", yes(s->needs_superuser));
  // The number of retries doubles as a time in seconds, because listen pauses one second before
  // each.
  rope_append_printf(t, "Port timeout  = %" PRIu64 "\n", (uint64_t)s->port_retries);
  rope_append_printf(t, "Timeout ms    = %" PRIu64 "\n", (uint64_t)s->timeout_ms);
  rope_append_printf(t, "HardTimeout s = %" PRIu64 "\n", (uint64_t)s->hard_timeout_s);
  rope_append_printf(t, "Periodic fn?  = %s\n", yes(s->periodic != nullptr));
  rope_append_printf(t, "Winfork  fn?  = %s\n", yes(s->winfork != nullptr));
  rope_append_printf(t, "Setmem   fn?  = %s\n", yes(s->setmem != nullptr));
}

void server_log_printf(log_t *log, uint32_t level, const char *format, ...) {
  if (log == nullptr) return;
  // Text beyond 511 characters is cut off, half of what the server's own log lines allow.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log_printf(log, level, nullptr, nullptr, 0, "[0] %s", line);
}

// Only the banner is logged at notice level; the settings appear when the log takes debug
// messages.
void server_log_started(server_t *s) {
  slog(s, LOG_LEVEL_NOTICE, "==========(%s Master %s Started)==========", s->name.c_str(), Role());
  slog(s, LOG_LEVEL_DEBUG, "Server name        = %s", s->name.c_str());
  slog(s, LOG_LEVEL_DEBUG, "Listen IP          = %s", s->listen_ip.empty() ? "*" : s->listen_ip.c_str());
  slog(s, LOG_LEVEL_DEBUG, "Client IP          = %s", s->client_ip.c_str());
  if (!s->sml_link_text.empty()) slog(s, LOG_LEVEL_DEBUG, "MultiLinkConfig    = %s", s->sml_link_text.c_str());
  if (!s->sml_interface_text.empty()) {
    slog(s, LOG_LEVEL_DEBUG, "MultiLinkInterface = %s", s->sml_interface_text.c_str());
    slog(s, LOG_LEVEL_DEBUG, "MultiLinkPort      = %u", rs_sml_port(s->sml));
  }
  slog(s, LOG_LEVEL_DEBUG, "Port               = %" PRIu64, (uint64_t)s->port);
  slog(s, LOG_LEVEL_DEBUG, "Threaded?          = %s", yes(s->threaded));
  slog(s, LOG_LEVEL_DEBUG, "Max clients        = %u", s->max_clients);
  slog(s, LOG_LEVEL_DEBUG, "PID file           = %s", s->pid_file.c_str());
  slog(s, LOG_LEVEL_DEBUG, "User               = %s", s->user.c_str());
  slog(s, LOG_LEVEL_DEBUG, "Group              = %s", s->group.c_str());
}

void server_log_stopped(server_t *s) {
  slog(s, LOG_LEVEL_NOTICE, "==========(%s Master %s Stopped)==========", s->name.c_str(), Role());
}

// Returns -1 when the daemon step fails and 0 otherwise, after a normal run as well as after other
// start-up errors. diag.user1 tells whether errors were recorded.
int server_start(server_t *s) {
  server_check(s);
  if (s->needs_superuser && !ms_is_superuser()) {
    server_startup_error(s,
                         "S: The %s configuration you specified requires superuser\n"
                         "   privileges (the NeedsSuper field), so the %s will not be started.\n",
                         role(), role());
    return 0;
  }
  // Tested before the daemon step, while the process still runs in the foreground, so a clash with
  // a running server is found before anything is opened.
  if (!s->pid_file.empty() && !lock_pid_file(s, false)) return 0;
  // Opened before run changes the user, because ports below 1024 usually need superuser rights to
  // bind.
  error_stack_t *e = listen(s);
  if (e != nullptr) {
    es_add(e, "There was an error starting the server.");
    server_startup_error(s, "S: %s\n", es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return 0;
  }
  if (s->background) {
    rope_append_printf(s->initerr, "%s %s will be started in the background.\n", s->name.c_str(), role());
    if (ms_daemon() < 0) {
      // Saved at once, since formatting the message may change errno before it is read.
      int saved = errno;
      server_startup_error(s,
                           "S: Could not daemonise %s %s (the daemon() call failed).\n"
                           "   (errno %d) %s.\n   Check for a shortage of process slots.\n",
                           s->name.c_str(), role(), saved, strerror(saved));
      rs_multilink_destroy(s->listener);
      s->listener = nullptr;
      return -1;
    }
    // The daemon is a new process: the fork carried over no signal thread, and children counted
    // earlier are not its own.
    ms_signal_thread_start();
    ms_child_count_reset();
  }
  run(s);
  // Reached after every return from run, including its early ones, so the port is released even
  // when the loop never started.
  if (s->listener != nullptr) rs_multilink_destroy(s->listener);
  s->listener = nullptr;
  return 0;
}

// ---- the stop routine ----------------------------------------------------------------------------

namespace {

// Opens the file instead of testing that it exists, so a file this user may not read counts as
// missing.
bool readable(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// Signals the server holding the PID file locked; a file nobody holds
// locked names no server, whatever PID it carries.
bool stop_through(rope_t *text, const std::string &path, const char *label, int severity) {
  if (severity != MS_SEVERITY_SOFT && severity != MS_SEVERITY_HARD) {
    RS_FAIL("Severity flag is invalid");
    return false;
  }
  rope_append_printf(text, "Using PID file \"%s\".\n", path.c_str());
  int state = PID_FILE_ERROR;
  uint32_t pid = 0;
  file_t *file = nullptr;
  // Trying for the lock is the test for a live server. The PID is used only when another process
  // holds the lock; every other outcome returns without a signal.
  error_stack_t *e = pid_file_lock(path.c_str(), nullptr, &state, &pid, &file);
  if (state == PID_FILE_OURS) {
    // We got the lock: no live server holds this file. Leave it as it was
    // found as far as the lock allows, and signal nobody.
    es_free(pid_file_close(file, nullptr));
    es_free(e);
    rope_append_printf(text,
                       "S: The %s was not running (its PID file \"%s\" is not locked by a\n"
                       "   running %s); no process was signalled.\n",
                       label, path.c_str(), label);
    return false;
  }
  if (state != PID_FILE_HELD) {
    rope_append_printf(text, "S: %s\n",
                       e != nullptr ? es_text(e, ES_LAYOUT_LINE)
                                    : "The PID file's holder has gone; no process was signalled.");
    es_free(e);
    return false;
  }
  es_free(e);
  // Must be caught before any signal is sent, because kill with PID 0 addresses the caller's own
  // process group.
  if (pid == 0) {
    rope_append_printf(text, "S: The %s was not running (PID file is empty).\n", label);
    return false;
  }
  // The holder may have ended between the lock test and this point, so it is looked up once more
  // before being signalled.
  if (!ms_process_alive((pid_t)pid)) {
    rope_append_printf(text,
                       "S: The PID file contained a PID value of %" PRIu64 ".\n"
                       "   However, no process could be found with that PID.\n",
                       (uint64_t)pid);
    return false;
  }
  // Fails, for example, when the caller lacks the right to signal a process of another user.
  if (!ms_kill_severity((pid_t)pid, severity)) {
    rope_append_printf(text,
                       "S: The PID file contained a PID value of %" PRIu64 ".\n"
                       "   However, the attempt to terminate the process failed.\n",
                       (uint64_t)pid);
    return false;
  }
  rope_append_printf(text,
                     severity == MS_SEVERITY_SOFT
                         ? "The %s will stop after cancelling any current operations...\n"
                         : "The %s will stop immediately...\n",
                     label);
  while (ms_process_alive((pid_t)pid)) ms_pause_ms(250);
  // Reached only once the process is gone. The wait above checks every 250 ms without a time
  // limit, so a soft stop takes as long as the server needs to wind up.
  rope_append_printf(text, "The %s %s (PID=%" PRIu64 ") was successfully stopped.\n", label, role(),
                     (uint64_t)pid);
  return true;
}

}  // namespace

// Looks for the PID file in an environment variable first and otherwise in a list of places, then
// leaves the rest to stop_through. Each failing path adds exactly one to diag->user1 when diag is
// given.
bool server_stop_command(rope_t *text, dg_counts_t *diag, const char *const *names,
                         const char *first_variable, const char *second_variable,
                         const char *label, int severity) {
  rope_t *value = rope_create_str("");
  const char *variable = nullptr;
  // The second variable is looked at only when the first is missing or not set.
  if (first_variable != nullptr && ms_getenv(first_variable, value))
    variable = first_variable;
  else if (second_variable != nullptr && ms_getenv(second_variable, value))
    variable = second_variable;
  std::string found;
  bool stopped = false;
  if (variable != nullptr) {
    found = rope_str(value);
    // There is no fallback to the search here: a variable that names the wrong file should not end
    // up stopping some other server.
    if (!readable(found)) {
      rope_append_printf(text,
                         "S: The environment variable %s was found\n   and translated to \"%s\".\n"
                         "   However, that file does not exist.\n   This suggests that the "
                         "environment variable\n   does not point to the PID file.\n",
                         variable, found.c_str());
      if (diag != nullptr) diag->user1++;
      rope_destroy(value);
      return false;
    }
  } else {
    std::vector<std::string> candidates;
    rope_t *cwd = rope_create_str("");
    es_free(ms_getcwd(cwd));
    std::string here = rope_str(cwd);
    rope_destroy(cwd);
    // An empty directory stays empty, so names remain relative; adding a slash would turn them
    // into paths at the root.
    if (!here.empty() && here.back() != '/') here += '/';
    rope_t *home = rope_create_str("");
    std::string home_dir = ms_getenv("HOME", home) ? rope_str(home) : "";
    rope_destroy(home);
    if (!home_dir.empty() && home_dir.back() != '/') home_dir += '/';
    // Candidates are tried in the order they are added: the current directory, the home directory,
    // then /var/run for a superuser. Absolute names are taken as they stand in this first round.
    for (const char *const *n = names; n != nullptr && *n != nullptr; ++n)
      candidates.push_back((*n)[0] == '/' ? *n : here + *n);
    for (const char *const *n = names; n != nullptr && *n != nullptr; ++n)
      if (!home_dir.empty()) candidates.push_back(home_dir + *n);
    if (ms_is_superuser())
      for (const char *const *n = names; n != nullptr && *n != nullptr; ++n)
        candidates.push_back(std::string("/var/run/") + *n);
    if (candidates.size() > 50) RS_FAIL("Pathname array overflow.");
    for (const std::string &c : candidates)
      if (readable(c)) {
        found = c;
        // The first readable file wins, even if its server turns out not to be running; later
        // candidates are not tried.
        break;
      }
    if (found.empty()) {
      rope_append_printf(text, "S: Could not find a PID file to identify the %s process to stop.\n",
                         label);
      rope_append_str(text, "   These files were tried:\n");
      for (const std::string &c : candidates) rope_append_printf(text, "      \"%s\"\n", c.c_str());
      rope_append_printf(text,
                         "   The name of the %s PID file is determined by the PIDFile field\n"
                         "   of the master record in the configuration.\n",
                         label);
      if (diag != nullptr) diag->user1++;
      rope_destroy(value);
      return false;
    }
  }
  rope_destroy(value);
  stopped = stop_through(text, found, label, severity);
  // stop_through has already written the reason into text, so only the count is left to do.
  if (!stopped && diag != nullptr) diag->user1++;
  return stopped;
}
