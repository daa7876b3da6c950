// Administrator alerts (see pgnalert.h).
#include "plugin/pgnalert.h"

#include <stdlib.h>
#include <unistd.h>

#include "lib/lib_util.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnserver.h"

// Builds and sends one request when the handle has a connection and OST_SH_FLAG_ADMIN_ALERTS set,
// then logs locally even if malloc or the send failed. A reply of OST_ALERTS_DISABLED_STATUS
// clears that flag, so later calls skip the send. Reaching ADMIN_ALERT_LIMIT only adds a flag bit;
// the message still goes out.
void pgnServerAdminAlert(OstServerHandle *sh, uint64_t serverImageId, uint32_t seconds,
                         const char *text, int kind) {
  PgnSession *session = pgnServerName(sh);
  const char *x = text ? text : "";
  if (sh && sh->conn && (sh->flags & OST_SH_FLAG_ADMIN_ALERTS)) {
    char *buf = static_cast<char *>(malloc(1024));
    if (!buf) {
      OST_ERROR(session, "malloc failed in %s\n", "process_admin_alert");
    } else {
      bounded_strcpy(buf, x, 1024);
      // The kind values equal their flag bits, so a slow alert (1) on an OPSYNTH handle at the
      // limit carries 0x1 | 0x2 | 0x8 = 0xB.
      uint64_t flags = static_cast<uint64_t>(kind);
      if (sh->flags & OST_SH_FLAG_OPSYNTH) flags |= OST_ALERT_OPSYNTH;
      if (static_cast<uint32_t>(sh->admin_alerts_sent) >= ostSettings.ADMIN_ALERT_LIMIT)
        flags |= OST_ALERT_LIMIT_REACHED;
      ost_admin_alert_req req{serverImageId, static_cast<uint64_t>(getpid()), seconds, buf, flags};
      OstRequest<ost_status_reply> r(sh->conn, OST_ADMIN_ALERT);
      int sts = r.send(&req, "Message(OST_ADMIN_ALERT) send failed: %s\n",
                       "reply to OST_ADMIN_ALERT is NULL\n");
      if (sts == STS_OK && r.status() == static_cast<int>(OST_ALERTS_DISABLED_STATUS)) {
        OST_INFO(session, "OST admin alerts for ZAVO transport disabled on server\n");
        sh->flags &= ~OST_SH_FLAG_ADMIN_ALERTS;
      } else if (sts == STS_OK && (kind & OST_ALERT_SLOW)) {
        // Error alerts do not raise this count, though they carry the limit bit once slow ones
        // have reached it.
        sh->admin_alerts_sent++;
      }
      free(buf);
    }
  }
  if (kind == OST_ALERT_KIND_SLOW)
    OST_WARN(session, "%s is slow, took %u seconds\n", x, seconds);
  else if (kind == OST_ALERT_KIND_ERROR)
    OST_ERROR(session, "%s\n", x);
}
