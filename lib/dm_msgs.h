// Byte layout of the data-mover and message-interface messages that ride in
// xcomm messages: one encoder and one decoder per record, all integers in
// network byte order (lib/byteorder.h).  Decoders take the number of bytes
// that arrived and check it against their record's fixed size themselves:
// 0, or DM_ERR_BADMSG with nothing read when fewer arrived.  Bytes beyond
// the record (an open's file name, page data) are the caller's.
#ifndef ORVIK_LIB_DM_MSGS_H
#define ORVIK_LIB_DM_MSGS_H

#include <stddef.h>
#include <stdint.h>

struct xcomm_endp;
struct xcomm_msg;

enum {
  DM_CMD_CONFIG = 0,
  DM_CMD_OPEN = 1,
  DM_CMD_CLOSE = 2,
  DM_CMD_READ = 3,
  DM_CMD_WRITE = 4,
  DM_CMD_DELETE = 7,
  DM_CMD_SYNC = 8,
  DM_CMD_CHECK = 9,
};

enum { DM_OPEN_RDWR = 1, DM_OPEN_CREAT = 2, DM_OPEN_TRUNC = 4, DM_OPEN_RDONLY = 8 };

enum { OST_MI_XDR_REQ = 1, OST_MI_PING_REQ = 2 };

#define DM_HDR_SIZE 16
#define DM_CONFIG_REQ_SIZE 32
#define DM_OPEN_REQ_SIZE 48
#define DM_OPEN_NAME_MAX 254
#define OST_MI_HDR_SIZE 12
#define OST_MI_PAYLOAD_SIZE 4096
#define OST_MI_REQ_SIZE (OST_MI_HDR_SIZE + OST_MI_PAYLOAD_SIZE)
// Bytes an endpoint must have before it asks for a message buffer.
#define DM_PEEK_SIZE 40
#define OST_MI_PEEK_SIZE 36

typedef struct dm_hdr {
  uint8_t cmd;
  uint8_t len_hi;   // read/write length bits 16-23
  uint16_t len_lo;  // read/write length bits 0-15, or the reply status
  uint16_t fh[2];   // file handle; fh[1] is the client's file slot in an open
  uint64_t offset;
} dm_hdr_t;

typedef dm_hdr_t dm_close_req_t;  // close, sync and check
typedef dm_hdr_t dm_io_req_t;     // read and write
typedef dm_hdr_t dm_delete_req_t;

typedef struct dm_stats {
  uint32_t uid;
  uint32_t gid;
  uint32_t w2;
  uint32_t w3;
  uint64_t sz;
} dm_stats_t;

typedef struct dm_config_req {
  dm_hdr_t hdr;
  uint32_t pref_bsz;
  uint32_t pref_compress;
  uint32_t pref_dedup;
  uint8_t reserved1;
  uint8_t reserved2;
  uint16_t pref_reserve_mb;
} dm_config_req_t;

typedef struct dm_open_req {
  dm_hdr_t hdr;
  dm_stats_t stats;
  uint32_t flags;  // request: DM_OPEN_*; reply: first unused word
  uint32_t reserved;
} dm_open_req_t;

typedef struct ost_mi_hdr {
  uint8_t kind;
  uint8_t reserved;
  uint16_t status;
  uint64_t reserved2;
} ost_mi_hdr_t;

typedef struct ost_mi_req {
  ost_mi_hdr_t hdr;
  uint8_t payload[OST_MI_PAYLOAD_SIZE];
} ost_mi_req_t;

// Length of a read or write, split over the header's two length fields.
void dm_hdr_set_len(dm_hdr_t* h, uint32_t len);
uint32_t dm_hdr_get_len(const dm_hdr_t* h);
// DM open flags from POSIX open flags.
uint32_t dm_open_flags(int posix_flags);

int get_dm_hdr_size(struct xcomm_endp* endp, const void* rec);
int get_dm_config_req_size(struct xcomm_endp* endp, const void* rec);
int get_dm_open_req_size(struct xcomm_endp* endp, const void* rec);
int get_dm_close_req_size(struct xcomm_endp* endp, const void* rec);
int get_dm_io_req_size(struct xcomm_endp* endp, const void* rec);
int get_dm_delete_req_size(struct xcomm_endp* endp, const void* rec);
int get_ost_mi_hdr_size(struct xcomm_endp* endp, const void* rec);
int get_ost_mi_xdr_req_size(struct xcomm_endp* endp, const void* rec);
int get_ost_mi_ping_req_size(struct xcomm_endp* endp, const void* rec);

// The bytes of a message's first buffer that carry its body: what arrived
// there, no more than its xcomm header claims (0 without a buffer).
size_t dm_msg_body_len(const struct xcomm_msg* msg);

void dm_hdr_hton(struct xcomm_endp* endp, void* buf, const dm_hdr_t* rec);
int dm_hdr_ntoh(struct xcomm_endp* endp, const void* buf, size_t len, dm_hdr_t* rec);
void dm_config_hton(struct xcomm_endp* endp, void* buf, const dm_config_req_t* rec);
int dm_config_ntoh(struct xcomm_endp* endp, const void* buf, size_t len, dm_config_req_t* rec);
void dm_open_hton(struct xcomm_endp* endp, void* buf, const dm_open_req_t* rec);
int dm_open_ntoh(struct xcomm_endp* endp, const void* buf, size_t len, dm_open_req_t* rec);
void ost_mi_hdr_hton(struct xcomm_endp* endp, void* buf, const ost_mi_hdr_t* rec);
int ost_mi_hdr_ntoh(struct xcomm_endp* endp, const void* buf, size_t len, ost_mi_hdr_t* rec);
void ost_mi_req_hton(struct xcomm_endp* endp, void* buf, const ost_mi_req_t* rec);
int ost_mi_req_ntoh(struct xcomm_endp* endp, const void* buf, size_t len, ost_mi_req_t* rec);

#endif
