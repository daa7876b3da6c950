// The generic server in threaded mode on a loopback address of its own:
// MaxClients refuses the next client and calls the refusal function, the
// client IP pattern closes a client before the connection function runs,
// the server-thread numbering wraps, the stop routine refuses a PID file
// that no live server holds locked, a server's own stop request ends that
// server alone (hard: its clients' reads fail; soft: it waits for them),
// and a soft termination ends the loop after the clients have finished.
// The last test sets the process's
// termination flag, which never clears, so it comes last.
#include "lib_quillon_c/net/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/server_thread.h"
#include "lib_quillon_c/text/rope.h"
#include "support/loopback.h"

namespace {

std::atomic<int> g_running{0}, g_served{0}, g_refused{0};
std::atomic<bool> g_release{false};

void hold_connection(server_t *, client_server_t *cs, log_t *) {
  g_running++;
  g_served++;
  char c = 0;
  cs_write(cs, "hi", 2);
  while (!g_release) usleep(2000);
  (void)c;
  g_running--;
}

void refuse(client_server_t *) { g_refused++; }

// Reads until the stream fails: only a deadline ends an idle client.
std::atomic<int> g_reading{0};
void read_until_ended(server_t *, client_server_t *cs, log_t *) {
  g_reading++;
  cs_write(cs, "hi", 2);
  char c = 0;
  while (cs_read(cs, &c, 1) == 1) {
  }
  g_reading--;
}

struct running_server {
  explicit running_server(const std::string &client_ip,
                          server_connection_fn_t connection = hold_connection, int max_clients = 2) {
    host = orvik_test::reserved_loopback();
    s = server_new(nullptr);
    s->listen_ip = host;
    static int next = 0;
    s->port = 4100 + getpid() % 1000 + 1000 * next++;
    s->client_ip = client_ip;
    s->threaded = 1;
    s->max_clients = max_clients;
    s->connection = connection;
    holds = connection == hold_connection;
    s->refusal = refuse;
    thread = std::thread([this] {
      server_start(s);
      finished = true;
    });
  }
  ~running_server() {
    if (holds) g_release = true;
    // A test that ended early (a failed assertion) never stopped it.
    if (!finished) server_request_stop(s, MS_SEVERITY_SOFT);
    if (thread.joinable()) thread.join();
  }
  // A client; true when the server greeted it (its connection function ran).
  bool greeted(client_server_t **out) {
    for (int i = 0; i < 200; ++i) {
      client_server_t *cs = nullptr;
      error_stack_t *e = cs_connect(host.c_str(), (uint32_t)s->port, 2000, 0, nullptr, nullptr, nullptr, &cs);
      if (e != nullptr) {
        es_free(e);
        usleep(10000);  // the server is still starting
        continue;
      }
      char got[2] = {0, 0};
      int64_t n = 0;
      bool ok = cs_read_timeout(cs, got, 2, 3000000, &n) == 0 && got[0] == 'h';
      *out = cs;
      return ok;
    }
    *out = nullptr;
    return false;
  }
  std::string host;
  server_t *s = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};
  bool holds = false;
};

}  // namespace

TEST(Server, ThreadNumbersWrap) {
  EXPECT_EQ(server_thread_next_number(0), 1u);
  EXPECT_EQ(server_thread_next_number(UINT64_MAX - 1), UINT64_MAX);
  EXPECT_EQ(server_thread_next_number(UINT64_MAX), 1u);
}

TEST(Server, ParametersAreListed) {
  rs_thread_package_init();
  server_t *s = server_new(nullptr);
  s->port = 1062;
  s->max_clients = 4;
  rope_t *t = rope_create_str("");
  server_print_parameters(t, s);
  std::string text = rope_str(t);
  EXPECT_NE(text.find("Server name   = Generic Server\n"), std::string::npos);
  EXPECT_NE(text.find("Port          = 1062\n"), std::string::npos);
  EXPECT_NE(text.find("Max memory    = No limit\n"), std::string::npos);
  rope_destroy(t);
  EXPECT_FALSE(server_configure_sml(s, "*/R5/R6", ""));
  EXPECT_NE(std::string(rope_str(s->initerr)).find("S: Receive limit already specified."),
            std::string::npos);
  EXPECT_EQ(s->diag.user1, 1u);
  server_destroy(s);
}

TEST(Server, StopRefusesAPidFileNoServerHolds) {
  // A stale file naming a live process (this one): nothing is signalled.
  char path[] = "/tmp/server-stop-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string pid = std::to_string(getpid());
  ASSERT_EQ(write(fd, pid.data(), pid.size()), (ssize_t)pid.size());
  close(fd);
  rope_t *text = rope_create_str("");
  dg_counts_t diag = {};
  const char *names[] = {path, nullptr};
  EXPECT_FALSE(server_stop_command(text, &diag, names, nullptr, nullptr, "server", MS_SEVERITY_HARD));
  EXPECT_NE(std::string(rope_str(text)).find("S: "), std::string::npos) << rope_str(text);
  EXPECT_EQ(diag.user1, 1u);
  EXPECT_FALSE(ms_terminating());  // we are alive and were not signalled
  rope_clear(text);
  const char *none[] = {"no-such-pid-file.pid", nullptr};
  EXPECT_FALSE(server_stop_command(text, &diag, none, nullptr, nullptr, "server", MS_SEVERITY_SOFT));
  EXPECT_NE(std::string(rope_str(text)).find("S: Could not find a PID file"), std::string::npos);
  rope_destroy(text);
  unlink(path);
}

// True when the server's loop ends within a bound far above its own wait.
bool ends(running_server *r) {
  for (int i = 0; i < 1000 && !r->finished; ++i) usleep(10000);
  if (!r->finished) return false;
  r->thread.join();
  return true;
}

TEST(Server, OwnStopEndsThatServerOnly) {
  rs_thread_package_init();
  running_server reader("*", read_until_ended), other("*", read_until_ended);
  client_server_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_TRUE(reader.greeted(&a));
  ASSERT_TRUE(other.greeted(&b));
  EXPECT_EQ(server_termination(reader.s), 0);
  // Hard: the idle client's read fails at its deadline and the loop ends;
  // a later soft request does not lower it.
  server_request_stop(reader.s, MS_SEVERITY_HARD);
  server_request_stop(reader.s, MS_SEVERITY_SOFT);
  EXPECT_EQ(server_termination(reader.s), MS_SEVERITY_HARD);
  EXPECT_TRUE(ends(&reader));
  EXPECT_EQ(g_reading.load(), 1);  // the other server's client still reads
  // The process and the other server go on.
  EXPECT_FALSE(ms_terminating());
  EXPECT_EQ(server_termination(other.s), 0);
  EXPECT_TRUE(other.greeted(&c));
  // Soft: no new client, and the loop waits for the clients it has.
  server_request_stop(other.s, MS_SEVERITY_SOFT);
  usleep(300000);
  EXPECT_FALSE(other.finished);
  EXPECT_EQ(g_reading.load(), 2);
  for (client_server_t *cs : {a, b, c}) cs_close(cs);
  EXPECT_TRUE(ends(&other));
  EXPECT_EQ(g_reading.load(), 0);
  server_destroy(reader.s);
  server_destroy(other.s);
}

// Clients that greet and hang up at once: each one's thread can end, and
// the cleaner free its record, before the launch that started it returns
// (ThreadSanitizer reports a launch that reads the record after its lock).
std::atomic<int> g_quick{0};
void greet_and_hang_up(server_t *, client_server_t *cs, log_t *) {
  g_quick++;
  cs_write(cs, "hi", 2);
}

TEST(Server, ClientsThatEndAtOnceLeaveTheLaunchAlone) {
  rs_thread_package_init();
  const int kClients = 20;
  // Room for every client: a slow machine may not have reaped the ended
  // ones before the next connects.
  running_server quick("*", greet_and_hang_up, kClients + 1);
  for (int i = 0; i < kClients; ++i) {
    client_server_t *cs = nullptr;
    ASSERT_TRUE(quick.greeted(&cs));
    cs_close(cs);
  }
  server_request_stop(quick.s, MS_SEVERITY_SOFT);
  quick.thread.join();
  EXPECT_EQ(g_quick.load(), kClients);
  server_destroy(quick.s);
}

TEST(Server, ClientLimitPatternsAndSoftStop) {
  rs_thread_package_init();
  running_server open("127.0.0.1"), closed("127.0.0.250");
  // MaxClients 2: two clients are served, the third is refused.
  client_server_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  EXPECT_TRUE(open.greeted(&a));
  EXPECT_TRUE(open.greeted(&b));
  EXPECT_FALSE(open.greeted(&c));
  EXPECT_EQ(g_refused.load(), 1);
  // The client's address (127.0.0.1) is outside the other server's pattern.
  EXPECT_FALSE(closed.greeted(&d));
  EXPECT_EQ(g_served.load(), 2);
  // A soft stop ends both loops; the servers wait for their clients.
  ms_request_soft_terminate(2);
  usleep(100000);
  EXPECT_EQ(g_running.load(), 2);
  g_release = true;
  open.thread.join();
  closed.thread.join();
  EXPECT_EQ(g_running.load(), 0);
  for (client_server_t *cs : {a, b, c, d})
    if (cs != nullptr) cs_close(cs);
  server_destroy(open.s);
  server_destroy(closed.s);
}
