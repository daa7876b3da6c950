// The generic server's identity change on Windows: a process cannot take
// another user's or group's identity there, so a server configured with
// one refuses to start rather than run on as the account that started it.
#include "lib_quillon_c/net/server.h"

#include <string>

namespace {

// True for an unset name; else the start-up error and false.
bool unchanged(server_t *s, const char *label, const char *id, const char *kind,
               const std::string &name) {
  if (name.empty() || name == "*") return true;
  server_startup_error(s,
                       "S: Error changing %s server process's %s.\n   The %s \"%s\" was given, "
                       "but a process cannot change its %s on Windows.\n",
                       label, id, kind, name.c_str(), kind);
  return false;
}

}  // namespace

bool server_change_group(server_t *s, const char *label) {
  return unchanged(s, label, "GID", "group", s->group);
}

bool server_change_user(server_t *s, const char *label) {
  return unchanged(s, label, "UID", "user", s->user);
}
