// The generic server's Windows identity step: a named user or group cannot
// be taken on, so the server stops at start-up with the reason instead of
// serving clients as the account that started it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/server.h"
#include "lib_quillon_c/text/rope.h"

namespace {

std::atomic<int> g_connections{0};
void count_connection(server_t *, client_server_t *, log_t *) { g_connections++; }

TEST(WinServer, NamedIdentityRefusesTheStart) {
  rs_thread_package_init();
  const struct {
    const char *user, *group, *text;
  } cases[] = {
      {"backup", "", "UID.\n   The user \"backup\" was given"},
      {"*", "staff", "GID.\n   The group \"staff\" was given"},
      {"backup", "group(backup)", "GID.\n   The group \"group(backup)\" was given"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.group);
    server_t *s = server_new(nullptr);
    s->listen_ip = "127.0.0.1";
    s->port = 0;
    s->threaded = 1;
    s->user = c.user;
    s->group = c.group;
    s->connection = count_connection;
    EXPECT_EQ(server_start(s), 0);
    std::string text = rope_str(s->initerr);
    EXPECT_NE(text.find("S: Error changing master server process's " + std::string(c.text)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("successfully started"), std::string::npos) << text;
    EXPECT_EQ(s->diag.user1, 1u);
    server_destroy(s);
  }
  EXPECT_EQ(g_connections.load(), 0);
}

TEST(WinServer, UnsetIdentityPassesTheStep) {
  server_t *s = server_new(nullptr);
  for (const char *name : {"", "*"}) {
    s->user = name;
    s->group = name;
    EXPECT_TRUE(server_change_group(s, "master"));
    EXPECT_TRUE(server_change_user(s, "master"));
  }
  EXPECT_EQ(std::string(rope_str(s->initerr)), "");
  server_destroy(s);
}

}  // namespace
