// Encoders and decoders of the data-mover and message-interface messages.
#include "lib/dm_msgs.h"

#include <fcntl.h>
#include <string.h>

#include "lib/byteorder.h"
#include "lib/lib_err.h"
#include "lib/xcomm.h"

namespace {

// Converts message records between structs in host order and fixed byte offsets in network order.
// The config and open codecs run the dm_hdr codec on the first 16 bytes and add their own fields
// after it, and the ost_mi request does the same with its 12-byte header. Encoders take no buffer
// length, so the caller must supply room for the whole record. No state is kept between calls, and
// the endpoint argument is only handed on.
void put_stats(uint8_t* p, const dm_stats_t* s) {
  bo_store_be32(p, s->uid);
  bo_store_be32(p + 4, s->gid);
  bo_store_be32(p + 8, s->w2);
  bo_store_be32(p + 12, s->w3);
  bo_store_be64(p + 16, s->sz);
}
// The offsets must mirror put_stats. There is no length check here, so the caller must already
// know that 24 bytes are present.
void get_stats(const uint8_t* p, dm_stats_t* s) {
  s->uid = bo_load_be32(p);
  s->gid = bo_load_be32(p + 4);
  s->w2 = bo_load_be32(p + 8);
  s->w3 = bo_load_be32(p + 12);
  s->sz = bo_load_be64(p + 16);
}

}  // namespace

// Only 24 bits are kept: 0x123456 splits into 0x12 and 0x3456, while 0x1000000 would read back as
// 0.
void dm_hdr_set_len(dm_hdr_t* h, uint32_t len) {
  h->len_hi = static_cast<uint8_t>(len >> 16);
  h->len_lo = static_cast<uint16_t>(len & 0xffff);
}

// Meaningful only while len_lo holds a length; in a reply the same field carries the status.
uint32_t dm_hdr_get_len(const dm_hdr_t* h) { return static_cast<uint32_t>(h->len_hi) * 65536u + h->len_lo; }

#ifndef O_BINARY
#define O_BINARY 0  // text and binary modes are the Windows runtime's
#endif

// O_RDWR | O_CREAT | O_TRUNC gives 1 | 2 | 4 = 7. Read-only is matched as a whole value, so
// O_RDONLY with O_CREAT yields DM_OPEN_CREAT without DM_OPEN_RDONLY.
uint32_t dm_open_flags(int posix_flags) {
  // Windows callers add binary mode to every open; it is no flag here.
  if ((posix_flags & ~O_BINARY) == O_RDONLY)
    return DM_OPEN_RDONLY;
  uint32_t f = 0;
  // The access mode is a small field, not a set of independent bits, so it is masked and compared
  // whole.
  if ((posix_flags & O_ACCMODE) == O_RDWR)
    f |= DM_OPEN_RDWR;
  if (posix_flags & O_CREAT)
    f |= DM_OPEN_CREAT;
  if (posix_flags & O_TRUNC)
    f |= DM_OPEN_TRUNC;
  return f;
}

// With 20 bytes in the buffer and 48 claimed the result is 20, which dm_open_ntoh then refuses.
// Buffers after the first are not counted.
size_t dm_msg_body_len(const struct xcomm_msg* msg) {
  if (msg == nullptr || msg->sgl_ents < 1) return 0;
  size_t claimed = xcomm_hdr_body_size(&msg->hdr);
  return msg->sgl[0].iov_len < claimed ? msg->sgl[0].iov_len : claimed;
}

// These size functions ignore both arguments because each record has a fixed length, so a null
// record is fine.
int get_dm_hdr_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_config_req_size(struct xcomm_endp*, const void*) { return DM_CONFIG_REQ_SIZE; }
int get_dm_open_req_size(struct xcomm_endp*, const void*) { return DM_OPEN_REQ_SIZE; }
int get_dm_close_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_io_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_delete_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_ost_mi_hdr_size(struct xcomm_endp*, const void*) { return OST_MI_HDR_SIZE; }
int get_ost_mi_xdr_req_size(struct xcomm_endp*, const void*) { return OST_MI_REQ_SIZE; }
int get_ost_mi_ping_req_size(struct xcomm_endp*, const void*) { return OST_MI_REQ_SIZE; }

// Fields are stored one by one because the host's byte order may differ. Bytes 1 to 3 together
// form one 24-bit big-endian length: 0x123456 appears as 12 34 56.
void dm_hdr_hton(struct xcomm_endp*, void* buf, const dm_hdr_t* h) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  p[0] = h->cmd;
  p[1] = h->len_hi;
  bo_store_be16(p + 2, h->len_lo);
  bo_store_be16(p + 4, h->fh[0]);
  bo_store_be16(p + 6, h->fh[1]);
  bo_store_be64(p + 8, h->offset);
}

int dm_hdr_ntoh(struct xcomm_endp*, const void* buf, size_t len, dm_hdr_t* h) {
  if (len < DM_HDR_SIZE) return DM_ERR_BADMSG;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  h->cmd = p[0];
  h->len_hi = p[1];
  h->len_lo = bo_load_be16(p + 2);
  h->fh[0] = bo_load_be16(p + 4);
  h->fh[1] = bo_load_be16(p + 6);
  h->offset = bo_load_be64(p + 8);
  return 0;
}

void dm_config_hton(struct xcomm_endp* e, void* buf, const dm_config_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  dm_hdr_hton(e, p, &r->hdr);
  bo_store_be32(p + 16, r->pref_bsz);
  bo_store_be32(p + 20, r->pref_compress);
  bo_store_be32(p + 24, r->pref_dedup);
  p[28] = r->reserved1;
  p[29] = r->reserved2;
  bo_store_be16(p + 30, r->pref_reserve_mb);
}

int dm_config_ntoh(struct xcomm_endp* e, const void* buf, size_t len, dm_config_req_t* r) {
  if (len < DM_CONFIG_REQ_SIZE) return DM_ERR_BADMSG;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // The result can be ignored: len is at least 32 here, so the header's own 16-byte check cannot
  // fail.
  dm_hdr_ntoh(e, p, len, &r->hdr);
  r->pref_bsz = bo_load_be32(p + 16);
  r->pref_compress = bo_load_be32(p + 20);
  r->pref_dedup = bo_load_be32(p + 24);
  r->reserved1 = p[28];
  r->reserved2 = p[29];
  r->pref_reserve_mb = bo_load_be16(p + 30);
  return 0;
}

void dm_open_hton(struct xcomm_endp* e, void* buf, const dm_open_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  dm_hdr_hton(e, p, &r->hdr);
  // The stats fill bytes 16 to 39, which is why flags starts at 40 and the record ends at 48.
  put_stats(p + 16, &r->stats);
  bo_store_be32(p + 40, r->flags);
  bo_store_be32(p + 44, r->reserved);
}

int dm_open_ntoh(struct xcomm_endp* e, const void* buf, size_t len, dm_open_req_t* r) {
  if (len < DM_OPEN_REQ_SIZE) return DM_ERR_BADMSG;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  dm_hdr_ntoh(e, p, len, &r->hdr);
  get_stats(p + 16, &r->stats);
  r->flags = bo_load_be32(p + 40);
  r->reserved = bo_load_be32(p + 44);
  return 0;
}

void ost_mi_hdr_hton(struct xcomm_endp*, void* buf, const ost_mi_hdr_t* h) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  p[0] = h->kind;
  p[1] = h->reserved;
  bo_store_be16(p + 2, h->status);
  // The 64-bit field sits at offset 4 on the wire, where a compiler would normally pad the struct
  // to align it, so the struct cannot be copied as a block.
  bo_store_be64(p + 4, h->reserved2);
}

int ost_mi_hdr_ntoh(struct xcomm_endp*, const void* buf, size_t len, ost_mi_hdr_t* h) {
  if (len < OST_MI_HDR_SIZE) return DM_ERR_BADMSG;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  h->kind = p[0];
  h->reserved = p[1];
  h->status = bo_load_be16(p + 2);
  h->reserved2 = bo_load_be64(p + 4);
  return 0;
}

void ost_mi_req_hton(struct xcomm_endp* e, void* buf, const ost_mi_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  ost_mi_hdr_hton(e, p, &r->hdr);
  // The payload is copied as raw bytes with no reordering. All 4096 bytes go out however few are
  // in use, so the sender should fill or clear the whole array.
  memcpy(p + OST_MI_HDR_SIZE, r->payload, OST_MI_PAYLOAD_SIZE);
}

int ost_mi_req_ntoh(struct xcomm_endp* e, const void* buf, size_t len, ost_mi_req_t* r) {
  // A partly filled payload is not accepted: anything below 12 + 4096 = 4108 bytes is refused.
  if (len < OST_MI_REQ_SIZE) return DM_ERR_BADMSG;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  ost_mi_hdr_ntoh(e, p, len, &r->hdr);
  memcpy(r->payload, p + OST_MI_HDR_SIZE, OST_MI_PAYLOAD_SIZE);
  return 0;
}
