// Create and open decisions of images (see pgnimage_choice.h).
#include "plugin/pgnimage_choice.h"

#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"

namespace {

bool isV3(ost_message m) { return m == OST_CREATE_IMAGE_V3 || m == OST_OPEN_IMAGE_V3; }
bool isV2(ost_message m) { return m == OST_CREATE_IMAGE_V2 || m == OST_OPEN_IMAGE_V2; }

// An image on the data mover learns from a version-6 reply whether its
// session must be encrypted, unless the configuration already demands it.
int dmEncryption(uint32_t transport, uint16_t v, uint32_t replyFlags, int encReq) {
  // Only a configured 0 can be changed by the reply: version 6 on the data mover with reply flag
  // 0x2 gives 1. A configured demand is never lowered, and the other transports keep the
  // configured value.
  if (transport == OST_TRANSPORT_DM && encReq == 0 && v > 5)
    return (replyFlags & OST_IMG_FLAG_ENCRYPTION) ? 1 : 0;
  return encReq;
}

}  // namespace

// Newer servers get the version-3 message on the Loxen and DM paths. Version 6 on DM asks with
// 0x100 | 0x80 | 0x2 = 0x182, version 3 with 0.
PgnImageRequest pgnCreateImageRequest(uint16_t v, int io, bool loxenEncryption) {
  uint32_t flags = v > 5 ? OST_IMG_FLAG_DM_FALLBACK : 0;
  if (v > 2 && io == OST_IO_PATH_LOXEN) {
    flags |= OST_IMG_FLAG_HYBRID;
    if (loxenEncryption) flags |= OST_IMG_FLAG_ENCRYPTION;
    return {OST_CREATE_IMAGE_V3, flags};
  }
  if (v > 2 && io == OST_IO_PATH_DM) {
    if (v > 5) flags |= OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    return {OST_CREATE_IMAGE_V3, flags};
  }
  if (v == 2 && io == OST_IO_PATH_DM) return {OST_CREATE_IMAGE_V2, 0};
  // Also reached by Loxen on version 2 or older and by both share paths on every version. The
  // fallback flag set at the top is dropped, as this message carries none.
  return {OST_CREATE_IMAGE, 0};
}

PgnImageRequest pgnOpenImageRequest(uint16_t v, int io, bool loxenEncryption) {
  if (v > 2 && (io == OST_IO_PATH_LOXEN || io == OST_IO_PATH_DM)) {
    uint32_t flags = 0;
    if (io == OST_IO_PATH_LOXEN) {
      flags |= OST_IMG_FLAG_HYBRID;
      if (loxenEncryption) flags |= OST_IMG_FLAG_ENCRYPTION;
    }
    // Here Loxen gets the encryption flags from version 6 on even when loxenEncryption is false:
    // 0x183, where a create would send 0x101.
    if (v > 5)
      flags |= OST_IMG_FLAG_DM_FALLBACK | OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    return {OST_OPEN_IMAGE_V3, flags};
  }
  if (v == 2 && io == OST_IO_PATH_DM) return {OST_OPEN_IMAGE_V2, 0};
  return {OST_OPEN_IMAGE, 0};
}

PgnTransportChoice pgnCreateTransport(uint16_t v, int io, uint32_t replyFlags, int encReq) {
  const bool hybrid = replyFlags & OST_IMG_FLAG_HYBRID;
  PgnTransportChoice c;
  // Loxen without the hybrid flag in the reply is treated like DM. From version 6 on, a missing
  // DM_FALLBACK then selects the zavo server: reply 0 gives ZAVO, 0x100 gives DM. Up to version 5
  // it is DM.
  if (io == OST_IO_PATH_DM || (io == OST_IO_PATH_LOXEN && !hybrid)) {
    if (v > 5 && !(replyFlags & OST_IMG_FLAG_DM_FALLBACK))
      c = {OST_TRANSPORT_ZAVO, encReq, "Ingest using ZAVO server transport.\n"};
    else
      c = {OST_TRANSPORT_DM, encReq, "Ingest using DM transport.\n"};
  } else if (io == OST_IO_PATH_LOXEN) {
    c = {OST_TRANSPORT_LOXEN, encReq, "Ingest using ZAVO Loxen transport.\n"};
  } else if (io == OST_IO_PATH_DM_NAS) {
    c = {OST_TRANSPORT_DM_NAS, encReq, "Ingest using DM-NAS transport. \n"};
  } else {
    c = {OST_TRANSPORT_NAS, encReq, "Ingest using NAS transport. \n"};
  }
  c.encryption_required = dmEncryption(c.transport, v, replyFlags, encReq);
  return c;
}

PgnTransportChoice pgnOpenTransport(uint16_t v, int io, uint32_t replyFlags, int encReq, int mode,
                                    bool imageCreated) {
  const bool hybrid = replyFlags & OST_IMG_FLAG_HYBRID;
  const bool dmOrLoxen = io == OST_IO_PATH_DM || io == OST_IO_PATH_LOXEN;
  PgnTransportChoice c;
  // This test must stay ahead of the hybrid one. A version-6 read goes over DM even with a hybrid
  // reply, until the server handle has created an image; after that, the same Loxen open takes the
  // Loxen transport.
  if (dmOrLoxen && mode == STS_O_READ && !imageCreated && v > 5)
    c = {OST_TRANSPORT_DM, encReq, "Reads using DM transport.\n"};
  else if (io == OST_IO_PATH_LOXEN && hybrid)
    c = {OST_TRANSPORT_LOXEN, encReq, "Image opened using ZAVO Loxen transport.\n"};
  else if (dmOrLoxen && v > 5 && !(replyFlags & OST_IMG_FLAG_DM_FALLBACK))
    c = {OST_TRANSPORT_ZAVO, encReq, "Image opened using ZAVO server transport.\n"};
  else if (dmOrLoxen)
    c = {OST_TRANSPORT_DM, encReq, "Image opened using DM transport.\n"};
  else if (io == OST_IO_PATH_DM_NAS)
    c = {OST_TRANSPORT_DM_NAS, encReq, "Image opened using DM-NAS transport.\n"};
  else
    c = {OST_TRANSPORT_NAS, encReq, "Image opened using NAS transport.\n"};
  // Set last, because it depends on the transport just chosen.
  c.encryption_required = dmEncryption(c.transport, v, replyFlags, encReq);
  return c;
}

uint32_t pgnImageReplyPort(uint16_t v, ost_message msg, uint32_t transport, int32_t port) {
  // The mask 0x32 is 2 + 16 + 32, so NAS (4) and DM-NAS (8) get 0 even after a version-3 message.
  // On version 2 only plain DM takes the port.
  if (v > 2 && isV3(msg) && (transport & OST_TRANSPORT_DM_KINDS) != 0)
    return static_cast<uint32_t>(port);
  if (v == 2 && isV2(msg) && transport == OST_TRANSPORT_DM) return static_cast<uint32_t>(port);
  return 0;
}
