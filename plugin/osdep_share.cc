// The common part of the NAS share (see osdep.h): checks of the
// storage-server name and host before either goes into a mount point, a
// mount argument or a share path, and pgnMountServerShare around the
// platform's mount.  A dotted IPv4 address passes as a name of digit labels.
#include <ctype.h>
#include <string.h>

#include "plugin/log.h"
#include "plugin/osdep.h"
#include "plugin/pgnserver.h"

namespace {

bool nameChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool ostValidShareName(const char *name) {
  if (!name || !*name || name[0] == '-' || strstr(name, "..")) return false;
  for (const char *p = name; *p; p++)
    if (!nameChar(*p)) return false;
  return true;
}

bool ostValidShareHost(const char *host) {
  if (!host || !*host || strlen(host) > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (const char *p = host; *p; prev = *p++) {
    if (*p == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
      continue;
    }
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-') return false;
    if (label == 0 && *p == '-') return false;
    if (++label > 63) return false;
  }
  return label > 0 && prev != '-';
}

int pgnMountServerShare(OstServerHandle *sh) {
  int fd = -1;
  int sts = ostMountServerShare(sh, &fd);
  if (sts != STS_OK) {
    OST_ERROR(sh->session, "Mount failed for; Host: %s, Server: %s. Error: %d\n", sh->host,
              sh->server_name, sts);
    return sts;
  }
  sh->mount_fd = fd;
  return STS_OK;
}

int ostCheckShare(PgnSession *session, const char *serverName, const char *host) {
  if (ostValidShareName(serverName) && ostValidShareHost(host)) return STS_OK;
  OST_ERROR(session, "Refusing to mount the share of storage server '%s' on host '%s': not a "
                     "valid name or host\n",
            serverName ? serverName : "", host ? host : "");
  return STS_ESERVERNAME;
}
