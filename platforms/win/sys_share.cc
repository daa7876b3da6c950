// The appliance share for the NAS transport: the UNC path of an image file
// and the share connection with the storage server's credential, serialised
// across processes by the named mount mutex.  The connection is made for
// this logon session only (never stored in the user's profile), and a
// credential conflict fails instead of reusing a connection that another
// credential already holds.  The connect call sits behind a provider table
// so tests can stand in for the network-share provider.
#include "platforms/win/sys_win.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winnetwk.h>

#include "plugin/log.h"
#include "plugin/util.h"

namespace {

DWORD wnet_connect(const char *remote, const char *user, const char *password) {
  NETRESOURCEA nr;
  memset(&nr, 0, sizeof nr);
  nr.dwScope = RESOURCE_CONNECTED;
  nr.dwType = RESOURCETYPE_DISK;
  nr.dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
  nr.dwUsage = RESOURCEUSAGE_CONNECTABLE;
  nr.lpRemoteName = const_cast<char *>(remote);
  return WNetAddConnection2A(&nr, password, user, 0);
}

const SysShareProvider *provider = &sysWNetProvider;

// The first word of text, at most 511 characters.
void first_word(char *out, const char *text) {
  size_t n = 0;
  while (text[n] && !strchr(" \t\r\n", text[n]) && n < 511) {
    out[n] = text[n];
    n++;
  }
  out[n] = 0;
}

}  // namespace

const SysShareProvider sysWNetProvider = {wnet_connect};

const SysShareProvider *sys_set_share_provider(const SysShareProvider *p) {
  const SysShareProvider *old = provider;
  provider = p ? p : &sysWNetProvider;
  return old;
}

char *sys_wnet_error_text(DWORD code, char *buf) {
  if (code != ERROR_EXTENDED_ERROR)
    return sys_format_error(code, buf);
  DWORD err = 0;
  char text[256], prov[256];
  DWORD r = WNetGetLastErrorA(&err, text, sizeof text, prov, sizeof prov);
  if (r == NO_ERROR) {
    snprintf(buf, 1024, "Network %s failed; 0x%08X, %s", prov, static_cast<unsigned>(err), text);
  } else {
    char why[1024];
    snprintf(buf, 1024, "WNetGetLastError failed; %s", sys_format_error(r, why));
    sys_debug_print("%s", buf);
  }
  return buf;
}

char *sys_build_unc_path(char *buf, const char *share, const char *host, const char *dir,
                         const char *file) {
  char remote[261];
  snprintf(remote, sizeof remote, "%c%c%s%c%s", '\\', '\\', host, '\\', share);
  snprintf(buf, 2048, "%s%c%s%c%s", remote, '\\', dir, '\\', file);
  return buf;
}

int sys_mount_volume(PgnSession *session, const char *share, const char *host, int *fd,
                     const SysShareCredential *cred) {
  (void)fd;  // nothing is held open on Windows
  OST_DEBUG(session, "%s entered\n", "sys_mount_volume");
  int result = 0;
  char *user = static_cast<char *>(calloc(1, 512));
  char *password = static_cast<char *>(calloc(1, 512));
  if (!user || !password) {
    OST_DEBUG(session, "Memory allocation failure.");
    result = ENOMEM;
  } else if (!cred || cred->not_configured) {
    if (share)
      OST_DEBUG(session, "Credentials are not configured for the storage server : %s", share);
    result = EINVAL;
  } else {
    first_word(user, cred->text);
    size_t ulen = strnlen(cred->text, sizeof cred->text - 1);
    first_word(password, cred->text + ulen + 1);
    SysIniConfig cfg = sys_ini_snapshot();
    if (_sys_lock_mutex(sysMountMutex, cfg.mnt_timeout_ms) != 0) {
      result = errno;
      char text[1024];
      OST_ERROR(session, "Failed to lock mount mutex, Error :%s\n", strerror(result));
      (void)text;
    } else {
      char remote[261];
      snprintf(remote, sizeof remote, "%c%c%s%c%s", '\\', '\\', host ? host : "", '\\',
               share ? share : "");
      DWORD rc = provider->connect(remote, user, password);
      if (rc == ERROR_SESSION_CREDENTIAL_CONFLICT)
        OST_ERROR(session, "Failed to connect as user '%s' due to credential conflict\n", user);
      if (rc != NO_ERROR && rc != ERROR_ALREADY_ASSIGNED) {
        char text[1024];
        OST_ERROR(session, "Failed to mount share %s, Error: %s", remote, sys_wnet_error_text(rc, text));
        result = sys_wnet_to_errno(static_cast<int>(rc));
        errno = result;
      }
      ReleaseMutex(sysMountMutex);
    }
  }
  if (password)
    SecureZeroMemory(password, 512);
  free(user);
  free(password);
  OST_DEBUG(session, "%s exiting with result code %d\n", "sys_mount_volume", result);
  return errnoToStsErr(result);
}
