// Administrator alerts: tells the appliance that a call of the
// deduplication path was slow or failed.  Whether a message goes out depends
// on the server handle (alerts enabled at open for server versions above 5,
// switched off for good when the appliance says they are disabled); the
// local WARN or ERROR line is written in every case.
//
// Callers may rely on: nothing is returned and nothing fails the caller; the
// handle's flags and alert count change without a lock, like its other fields.
#ifndef PLUGIN_PGNALERT_H
#define PLUGIN_PGNALERT_H

#include <stdint.h>

struct OstServerHandle;

enum {
  OST_ALERT_SLOW = 0x1,
  OST_ALERT_OPSYNTH = 0x2,
  OST_ALERT_ERROR = 0x4,
  OST_ALERT_LIMIT_REACHED = 0x8,
};

// Alert kinds.
enum { OST_ALERT_KIND_SLOW = 1, OST_ALERT_KIND_ERROR = 4 };

#define OST_ALERTS_DISABLED_STATUS 0x21E0003D

// One alert about an image (the appliance's image id) of a server handle:
// kind 1 a call that took `seconds`, kind 4 an error report.  The image
// layer's process_admin_alert hands over its server handle and image id.
void pgnServerAdminAlert(OstServerHandle *sh, uint64_t serverImageId, uint32_t seconds,
                         const char *text, int kind);

#endif  // PLUGIN_PGNALERT_H
