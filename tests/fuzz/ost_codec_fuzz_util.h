// Shared body of the ost codec fuzz target and its random-input test: the
// decoders the plug-in runs on what the appliance sends.  The first byte
// picks, modulo ost_fuzz_choices(), one row's request body (even) or reply
// body (odd), a run of whole messages read on one connection (outside or
// inside a session), or one of the data-mover and message-interface
// records; the rest is the peer's bytes, in a buffer of their exact size.
// Whatever the bytes, a decoder refuses them or hands back a record that
// encodes again, to bytes that decode to the same record; all it allocated
// is freed, so a leak shows in the sanitizer's report.  Returns how many
// records or messages decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/dm_msgs.h"
#include "lib/lib_err.h"
#include "plugin/comm.h"

// The picks after the bodies.
enum {
  OST_FUZZ_MESSAGES,
  OST_FUZZ_SESSION_MESSAGES,
  OST_FUZZ_DM_HDR,
  OST_FUZZ_DM_CONFIG,
  OST_FUZZ_DM_OPEN,
  OST_FUZZ_MI_HDR,
  OST_FUZZ_MI_REQ,
  OST_FUZZ_RECORDS
};

inline size_t ost_fuzz_rows() {
  static const size_t rows = [] {
    size_t n = 0;
    while (ostdMsgHandlerTable[n].msg_id != 0)
      n++;
    return n;
  }();
  return rows;
}

inline size_t ost_fuzz_choices() { return 2 * ost_fuzz_rows() + OST_FUZZ_RECORDS; }

// Decodes one record of codec from bytes; null when refused.  used gets the
// bytes it took.
inline void* ost_fuzz_decode(xdrproc_t codec, size_t size, const uint8_t* data, size_t len,
                             u_int* used) {
  std::vector<char> bytes(data, data + len);
  void* rec = calloc(1, size);
  if (rec == nullptr)
    return nullptr;
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(len), XDR_DECODE);
  bool ok = ostRunCodec(codec, &x, rec);
  *used = xdr_getpos(&x);
  XDR_DESTROY(&x);
  if (!ok) {
    ostFreeBody(codec, rec);
    return nullptr;
  }
  return rec;
}

// A decoded record must encode: the decoder accepted nothing its own
// encoder would refuse.
inline std::vector<uint8_t> ost_fuzz_encode(xdrproc_t codec, void* rec) {
  unsigned long need = xdr_sizeof(codec, rec);
  if (need == 0)
    abort();
  std::vector<uint8_t> out(need);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(need), XDR_ENCODE);
  if (!ostRunCodec(codec, &x, rec))
    abort();
  out.resize(xdr_getpos(&x));
  XDR_DESTROY(&x);
  return out;
}

// Strings with a NUL inside come back shorter, so the first encoding need
// not be the peer's bytes; from there on it is stable.
inline void ost_fuzz_encode_again(xdrproc_t codec, size_t size, void* rec) {
  std::vector<uint8_t> once = ost_fuzz_encode(codec, rec);
  u_int used = 0;
  void* back = ost_fuzz_decode(codec, size, once.data(), once.size(), &used);
  if (back == nullptr || used != once.size())
    abort();
  if (ost_fuzz_encode(codec, back) != once)
    abort();
  ostFreeBody(codec, back);
}

inline int ost_fuzz_body(xdrproc_t codec, size_t size, const uint8_t* data, size_t len) {
  if (codec == nullptr)
    return 0;
  u_int used = 0;
  void* rec = ost_fuzz_decode(codec, size, data, len, &used);
  if (rec == nullptr)
    return 0;
  ost_fuzz_encode_again(codec, size, rec);
  ostFreeBody(codec, rec);
  return 1;
}

// Messages back to back on one connection, as a record may carry them: each
// decode frees the message held before it.
inline int ost_fuzz_messages(bool in_session, const uint8_t* data, size_t len) {
  OstConnection* conn = ostAllocConnection(ostdMsgHandlerTable);
  if (conn == nullptr)
    return 0;
  conn->session_open = in_session;
  std::vector<char> bytes(data, data + len);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(len), XDR_DECODE);
  int held = 0;
  while (ostDecodeMessage(conn, &x) == 0) {
    held++;
    // A body without its row could not be freed with its own codec.
    if (conn->row == nullptr)
      abort();
    if (conn->body != nullptr) {
      bool reply = conn->hdr.kind == OST_KIND_REPLY;
      ost_fuzz_encode_again(reply ? conn->row->rep_xdr : conn->row->req_xdr,
                            reply ? conn->row->rep_size : conn->row->req_size, conn->body);
    }
  }
  XDR_DESTROY(&x);
  ostFreeConnection(conn);
  return held;
}

// A record that decodes is the one its encoder writes: every byte of the
// layout lands in a field.
template <class Rec>
int ost_fuzz_dm_record(int (*ntoh)(struct xcomm_endp*, const void*, size_t, Rec*),
                       void (*hton)(struct xcomm_endp*, void*, const Rec*), size_t size,
                       const uint8_t* data, size_t len) {
  std::vector<uint8_t> bytes(data, data + len);
  Rec rec;
  int rc = ntoh(nullptr, bytes.data(), len, &rec);
  if (rc != 0) {
    if (rc != DM_ERR_BADMSG || len >= size)
      abort();
    return 0;
  }
  std::vector<uint8_t> again(size);
  hton(nullptr, again.data(), &rec);
  if (len < size || memcmp(again.data(), bytes.data(), size) != 0)
    abort();
  return 1;
}

inline int ost_codec_fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  size_t pick = data[0] % ost_fuzz_choices();
  data++;
  size--;
  size_t bodies = 2 * ost_fuzz_rows();
  if (pick < bodies) {
    const OstMsgHandler& row = ostdMsgHandlerTable[pick / 2];
    if (pick % 2 == 0)
      return ost_fuzz_body(row.req_xdr, row.req_size, data, size);
    return ost_fuzz_body(row.rep_xdr, row.rep_size, data, size);
  }
  switch (pick - bodies) {
    case OST_FUZZ_MESSAGES:
      return ost_fuzz_messages(false, data, size);
    case OST_FUZZ_SESSION_MESSAGES:
      return ost_fuzz_messages(true, data, size);
    case OST_FUZZ_DM_HDR:
      return ost_fuzz_dm_record(dm_hdr_ntoh, dm_hdr_hton, DM_HDR_SIZE, data, size);
    case OST_FUZZ_DM_CONFIG:
      return ost_fuzz_dm_record(dm_config_ntoh, dm_config_hton, DM_CONFIG_REQ_SIZE, data, size);
    case OST_FUZZ_DM_OPEN:
      return ost_fuzz_dm_record(dm_open_ntoh, dm_open_hton, DM_OPEN_REQ_SIZE, data, size);
    case OST_FUZZ_MI_HDR:
      return ost_fuzz_dm_record(ost_mi_hdr_ntoh, ost_mi_hdr_hton, OST_MI_HDR_SIZE, data, size);
    default:
      return ost_fuzz_dm_record(ost_mi_req_ntoh, ost_mi_req_hton, OST_MI_REQ_SIZE, data, size);
  }
}
