// The NAS share on Windows: the appliance's share connected with the
// storage server's credential through sys_mount_volume (sys_share.cc).  The
// name and host are checked first, since both go into the share's UNC
// path.  Nothing is held open, so *fd stays -1, and there is no unmount.
#include <string.h>

#include "platforms/win/sys_win.h"
#include "plugin/osdep.h"
#include "plugin/pgnserver.h"

int ostMountServerShare(OstServerHandle *sh, int *fd) {
  int bad = ostCheckShare(sh->session, sh->server_name, sh->host);
  if (bad != STS_OK) return bad;
  // The host's record: user name, NUL, password; none when it is empty.
  SysShareCredential cred;
  memset(&cred, 0, sizeof cred);
  static_assert(sizeof cred.text >= sizeof sh->credential.text, "credential text fits");
  memcpy(cred.text, sh->credential.text, sizeof sh->credential.text);
  cred.not_configured = sh->credential.length <= 0 || cred.text[0] == 0;
  int sts = sys_mount_volume(sh->session, sh->server_name, sh->host, fd, &cred);
  SecureZeroMemory(cred.text, sizeof cred.text);
  return sts;
}
