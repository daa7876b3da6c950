// Encoders and decoders of the data-mover and message-interface messages.
#include "lib/dm_msgs.h"

#include <fcntl.h>
#include <string.h>

namespace {

void put8(uint8_t* p, uint8_t v) { p[0] = v; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v = v << 8 | p[i];
  return v;
}

void put_stats(uint8_t* p, const dm_stats_t* s) {
  put32(p, s->uid);
  put32(p + 4, s->gid);
  put32(p + 8, s->w2);
  put32(p + 12, s->w3);
  put64(p + 16, s->sz);
}
void get_stats(const uint8_t* p, dm_stats_t* s) {
  s->uid = get32(p);
  s->gid = get32(p + 4);
  s->w2 = get32(p + 8);
  s->w3 = get32(p + 12);
  s->sz = get64(p + 16);
}

}  // namespace

void dm_hdr_set_len(dm_hdr_t* h, uint32_t len) {
  h->len_hi = static_cast<uint8_t>(len >> 16);
  h->len_lo = static_cast<uint16_t>(len & 0xffff);
}

uint32_t dm_hdr_get_len(const dm_hdr_t* h) { return static_cast<uint32_t>(h->len_hi) * 65536u + h->len_lo; }

#ifndef O_BINARY
#define O_BINARY 0  // text and binary modes are the Windows runtime's
#endif

uint32_t dm_open_flags(int posix_flags) {
  // Windows callers add binary mode to every open; it is no flag here.
  if ((posix_flags & ~O_BINARY) == O_RDONLY)
    return DM_OPEN_RDONLY;
  uint32_t f = 0;
  if ((posix_flags & O_ACCMODE) == O_RDWR)
    f |= DM_OPEN_RDWR;
  if (posix_flags & O_CREAT)
    f |= DM_OPEN_CREAT;
  if (posix_flags & O_TRUNC)
    f |= DM_OPEN_TRUNC;
  return f;
}

int get_dm_hdr_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_config_req_size(struct xcomm_endp*, const void*) { return DM_CONFIG_REQ_SIZE; }
int get_dm_open_req_size(struct xcomm_endp*, const void*) { return DM_OPEN_REQ_SIZE; }
int get_dm_close_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_io_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_dm_delete_req_size(struct xcomm_endp*, const void*) { return DM_HDR_SIZE; }
int get_ost_mi_hdr_size(struct xcomm_endp*, const void*) { return OST_MI_HDR_SIZE; }
int get_ost_mi_xdr_req_size(struct xcomm_endp*, const void*) { return OST_MI_REQ_SIZE; }
int get_ost_mi_ping_req_size(struct xcomm_endp*, const void*) { return OST_MI_REQ_SIZE; }

void dm_hdr_hton(struct xcomm_endp*, void* buf, const dm_hdr_t* h) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  put8(p, h->cmd);
  put8(p + 1, h->len_hi);
  put16(p + 2, h->len_lo);
  put16(p + 4, h->fh[0]);
  put16(p + 6, h->fh[1]);
  put64(p + 8, h->offset);
}

void dm_hdr_ntoh(struct xcomm_endp*, const void* buf, dm_hdr_t* h) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  h->cmd = p[0];
  h->len_hi = p[1];
  h->len_lo = get16(p + 2);
  h->fh[0] = get16(p + 4);
  h->fh[1] = get16(p + 6);
  h->offset = get64(p + 8);
}

void dm_config_hton(struct xcomm_endp* e, void* buf, const dm_config_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  dm_hdr_hton(e, p, &r->hdr);
  put32(p + 16, r->pref_bsz);
  put32(p + 20, r->pref_compress);
  put32(p + 24, r->pref_dedup);
  put8(p + 28, r->reserved1);
  put8(p + 29, r->reserved2);
  put16(p + 30, r->pref_reserve_mb);
}

void dm_config_ntoh(struct xcomm_endp* e, const void* buf, dm_config_req_t* r) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  dm_hdr_ntoh(e, p, &r->hdr);
  r->pref_bsz = get32(p + 16);
  r->pref_compress = get32(p + 20);
  r->pref_dedup = get32(p + 24);
  r->reserved1 = p[28];
  r->reserved2 = p[29];
  r->pref_reserve_mb = get16(p + 30);
}

void dm_open_hton(struct xcomm_endp* e, void* buf, const dm_open_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  dm_hdr_hton(e, p, &r->hdr);
  put_stats(p + 16, &r->stats);
  put32(p + 40, r->flags);
  put32(p + 44, r->reserved);
}

void dm_open_ntoh(struct xcomm_endp* e, const void* buf, dm_open_req_t* r) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  dm_hdr_ntoh(e, p, &r->hdr);
  get_stats(p + 16, &r->stats);
  r->flags = get32(p + 40);
  r->reserved = get32(p + 44);
}

void ost_mi_hdr_hton(struct xcomm_endp*, void* buf, const ost_mi_hdr_t* h) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  put8(p, h->kind);
  put8(p + 1, h->reserved);
  put16(p + 2, h->status);
  put64(p + 4, h->reserved2);
}

void ost_mi_hdr_ntoh(struct xcomm_endp*, const void* buf, ost_mi_hdr_t* h) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  h->kind = p[0];
  h->reserved = p[1];
  h->status = get16(p + 2);
  h->reserved2 = get64(p + 4);
}

void ost_mi_req_hton(struct xcomm_endp* e, void* buf, const ost_mi_req_t* r) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  ost_mi_hdr_hton(e, p, &r->hdr);
  memcpy(p + OST_MI_HDR_SIZE, r->payload, OST_MI_PAYLOAD_SIZE);
}

void ost_mi_req_ntoh(struct xcomm_endp* e, const void* buf, ost_mi_req_t* r) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  ost_mi_hdr_ntoh(e, p, &r->hdr);
  memcpy(r->payload, p + OST_MI_HDR_SIZE, OST_MI_PAYLOAD_SIZE);
}
