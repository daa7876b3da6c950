// The decisions of image create and open, as pure functions of what they
// depend on: which create or open message the server version and I/O path
// allow (with its request flags), which transport the image's bytes take
// given the appliance's reply, and which data-mover port the reply names.
// No I/O and no logging; callers log the texts they are handed.
#ifndef PLUGIN_PGNIMAGE_CHOICE_H
#define PLUGIN_PGNIMAGE_CHOICE_H

#include <stdint.h>

#include "plugin/comm.h"

// The message of a create or open and its version-3 request flags (0 on
// the older messages, which carry none).
struct PgnImageRequest {
  ost_message msg;
  uint32_t flags;
};

// ioPath is OST_IO_PATH_*, serverVersion the negotiated ost version.
PgnImageRequest pgnCreateImageRequest(uint16_t serverVersion, int ioPath, bool loxenEncryption);
PgnImageRequest pgnOpenImageRequest(uint16_t serverVersion, int ioPath, bool loxenEncryption);

// The transport of a created or opened image (OST_TRANSPORT_*), whether its
// data-mover session must be encrypted, and the line that says which.
struct PgnTransportChoice {
  uint32_t transport;
  int encryption_required;
  const char *text;
};

// replyFlags: the version-3 reply's flags (0 for older replies);
// encryptionRequired: the configured ENCRYPTION_REQUIRED.
PgnTransportChoice pgnCreateTransport(uint16_t serverVersion, int ioPath, uint32_t replyFlags,
                                      int encryptionRequired);
// mode: STS_O_READ or STS_O_WRITE; imageCreated: the server handle has
// created an image already (OST_SH_FLAG_IMAGE_CREATED).
PgnTransportChoice pgnOpenTransport(uint16_t serverVersion, int ioPath, uint32_t replyFlags,
                                    int encryptionRequired, int mode, bool imageCreated);

// The data-mover port a reply to msg carries for the transport, else 0
// (the session's configured port is used then).
uint32_t pgnImageReplyPort(uint16_t serverVersion, ost_message msg, uint32_t transport,
                           int32_t replyPort);

#endif  // PLUGIN_PGNIMAGE_CHOICE_H
