// The generic server's identity change: supplementary groups first (so
// that none of root's stay), then the group, then the user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/server.h"

namespace {

// Moves the process to the group and user named in the server record. Each routine returns true
// when its field is empty or "*", leaving that identity as it is; a failure adds one "S: " line to
// the start-up text and returns false. server_change_group has to run before server_change_user:
// the latter reads the group in force through getgid(), and once the root UID is gone the group
// calls are refused.
const char *role() { return "server"; }

}  // namespace

bool server_change_group(server_t *s, const char *label) {
  const std::string &g = s->group;
  if (g.empty() || g == "*") return true;
  gid_t gid = 0;
  // The length test asks for at least one character between the parentheses. "group(web)" has 10
  // characters, so substr(6, 3) gives the user "web", whose own GID is taken; "group()" has 7 and
  // is looked up below as a plain group name.
  if (g.size() > 7 && g.compare(0, 6, "group(") == 0 && g.back() == ')') {
    std::string user = g.substr(6, g.size() - 7);
    ms_user_info_t info;
    if (ms_user_info(user.c_str(), &info) == nullptr) {
      server_startup_error(s,
                           "S: Error changing %s %s process's GID. \n    The username \"%s\" "
                           "specified in \"%s\" does not exist.\n",
                           label, role(), user.c_str(), g.c_str());
      return false;
    }
    gid = info.gid;
    // setgroups replaces the whole supplementary list with this one GID. It needs privilege even
    // when the GID is already the current one.
    if (setgroups(1, &gid) != 0 || !ms_setgid(gid)) {
      server_startup_error(s,
                           "S: Error changing %s %s process's GID.\n   The username \"%s\" specified "
                           "in \"%s\" exists.\n   Its GID is %lu.\n   However, the process was unable "
                           "to change to this GID.\n",
                           label, role(), user.c_str(), g.substr(0, g.size() - 1).c_str(),
                           (unsigned long)gid);
      return false;
    }
    return true;
  }
  // The signed 64-bit result leaves room for a negative "not found" beside the GIDs, so it must be
  // tested before the cast to gid_t.
  int64_t id = ms_group_id(g.c_str());
  if (id < 0) {
    server_startup_error(s, "S: Error changing %s %s process's GID.\n   The group \"%s\" does not exist.\n",
                         label, role(), g.c_str());
    return false;
  }
  gid = (gid_t)id;
  // The group alone: drop every supplementary group but this one.
  if (setgroups(1, &gid) != 0 || !ms_setgid(gid)) {
    server_startup_error(s,
                         "S: Error changing %s %s process's GID.\n   The specified group \"%s\" "
                         "exists and has a GID of %lu.\n   However, the process was unable to "
                         "change to this GID.\n",
                         label, role(), g.c_str(), (unsigned long)gid);
    return false;
  }
  return true;
}

bool server_change_user(server_t *s, const char *label) {
  const std::string &u = s->user;
  if (u.empty() || u == "*") return true;
  ms_user_info_t info;
  if (ms_user_info(u.c_str(), &info) == nullptr) {
    server_startup_error(s, "S: Error changing %s %s process's UID.\n   The user \"%s\" does not exist.\n",
                         label, role(), u.c_str());
    return false;
  }
  // The user's own supplementary groups replace root's before the UID goes.
  gid_t gid = s->group.empty() || s->group == "*" ? (gid_t)info.gid : getgid();
  // initgroups must come first, because it needs the privilege that ms_setuid gives up. It also
  // replaces the one-entry list left by server_change_group, adding gid to the groups in which the
  // user is listed.
  if (initgroups(u.c_str(), gid) != 0 || !ms_setuid(info.uid)) {
    server_startup_error(s,
                         "S: Error changing %s %s process's UID. \n   The user \"%s\" exists and "
                         "has a UID of %lu.\n   However, the process was unable to change to this "
                         "UID.\n",
                         label, role(), u.c_str(), (unsigned long)info.uid);
    return false;
  }
  return true;
}
