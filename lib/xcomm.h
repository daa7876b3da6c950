// xcomm: framed message transport over TCP with per-connection sequence
// numbers, acknowledgements, reconnection with resend, and (through the TLS
// seam below) TLS 1.2.
//
// A context holds endpoints; an endpoint is one peer relationship (a remote
// service for a client, a listening address for a server) with a fixed array
// of connections and a fixed number of pending slots.  The transport starts
// no thread: progress happens only inside xcomm_send_msg, xcomm_select and
// xcomm_endp_wait, in the caller's thread.  One thread at a time drives an
// endpoint; the endpoint lock guards the transport's own records only.
// Every call returns 0 / a positive count or a negative XCOMM_ERR_* code.
#ifndef ORVIK_LIB_XCOMM_H
#define ORVIK_LIB_XCOMM_H

#include <poll.h>
#include <stdint.h>
#include <sys/time.h>

#include "lib/lib_err.h"
#include "lib/platform_xcomm.h"
#include "lib/pthread_locks.h"

#define XCOMM_HDR_SIZE 24
#define XCOMM_HDR_PEEK_SIZE 40
// A client's plain connection reads ahead up to this much, so that the
// small answers and acknowledgements already in the socket come in with
// one receive rather than one each.
#define XCOMM_READ_AHEAD_SIZE 1024
#define XCOMM_VERSION 1
#define XCOMM_MAX_SGL 4
// Queued acknowledgements sent together with the next message, at most.
#define XCOMM_ACK_BATCH 8
#define XCOMM_MAX_BODY 0xFFFFFF  // 24-bit size field
#define XCOMM_NAME_LEN 80

// Time limits of the transport, seconds.
#define XCOMM_NEGOTIATE_TIMEOUT 60   // accepted connection / negotiate reply
#define XCOMM_SERVER_IDLE_LIMIT 120  // server completions left unclaimed
#define XCOMM_SYNC_TIMEOUT 300       // client wait without a time-out: idle limit

// Endpoint init flags.
#define XCOMM_ENDP_F_POLL 0x04

// Message types.
#define XCOMM_MSG_REQ 1
#define XCOMM_MSG_RSP 2
#define XCOMM_MSG_SEND 3
#define XCOMM_MSG_ACK 4
#define XCOMM_MSG_NOACK 5
#define XCOMM_MSG_NEGOTIATE 6

// Message status.
#define XCOMM_MSG_DONE 0
#define XCOMM_MSG_BUSY 1
#define XCOMM_MSG_CANCELLED 2
#define XCOMM_MSG_FAILED 3

#define XCOMM_MSG_FLAG_RELEASED 0x1  // caller gave up the body buffers
#define XCOMM_MAGIC_IN_USE 0xfeedfaceu
#define XCOMM_MAGIC_FREE 0xdeadbeefu

// Endpoint state and flags.
#define XCOMM_ENDP_OPEN 0x01
#define XCOMM_ENDP_SERVER 0x02
#define XCOMM_ENDP_CLIENT 0x04
#define XCOMM_ENDP_SHUTDOWN 0x08
#define XCOMM_ENDP_TLS_CAPABLE 0x01
#define XCOMM_ENDP_TLS_WANTED 0x02

// Connection state bits.
#define XCOMM_FD_ACTIVE 0x01
#define XCOMM_FD_ACCEPTED 0x02
#define XCOMM_FD_CONNECTED 0x04
#define XCOMM_FD_ALLOC_WAIT 0x08
#define XCOMM_FD_ACCEPTING 0x10
#define XCOMM_FD_RECONNECT 0x20
#define XCOMM_FD_RECONNECTING 0x40

#define XCOMM_FD_RECEIVE_HDR 0
#define XCOMM_FD_RECEIVE_DATA 1
#define XCOMM_FD_SSL_ACCEPT 2
#define XCOMM_FD_INIT_HDR 0
#define XCOMM_FD_SEND_DATA 1

// Negotiation.
#define XCOMM_NEG_CONNECT 1
#define XCOMM_NEG_RECONNECT 2
#define XCOMM_NEG_DISCONNECT 3
#define XCOMM_NEG_RECONNECT_OK 0x01
#define XCOMM_NEG_TLS_CAPABLE 0x02
#define XCOMM_NEG_TLS 0x55AD
#define XCOMM_NEG_PLAIN 0x55AA
#define XCOMM_NEG_MSG_ID 0xFFFF

// Intrusive list: head and the address of the last element's next link.
typedef struct xcomm_link {
  struct xcomm_link *next;
  struct xcomm_link **prevp;
} xcomm_link_t;
typedef struct xcomm_list {
  xcomm_link_t *head;
  xcomm_link_t **tailp;
} xcomm_list_t;

typedef struct xcomm_hdr {
  uint8_t type;
  uint8_t sz_u;
  uint16_t sz_l;
  uint16_t rpc_id;
  uint16_t msg_id;
  uint32_t seq_no;
  uint32_t gen_no;
  uint64_t tag;
} xcomm_hdr_t;

struct xcomm_ctx;
struct xcomm_endp;
struct xcomm_fd;
struct xcomm_msg;
struct xcomm_pmsg;

typedef struct xcomm_msg {
  xcomm_hdr_t hdr;
  int sgl_ents;
  int status;
  int retries;
  void *user;
  struct xcomm_fd *fd;
  struct xcomm_msg *rmsg;
  xcomm_iovec_t sgl[XCOMM_MAX_SGL];
  uint32_t flag;
  void (*complete_cb)(struct xcomm_endp *endp, struct xcomm_msg *msg);
  void (*release_cb)(struct xcomm_endp *endp, struct xcomm_msg *msg);
  xcomm_link_t link;  // completed list
  int total_bytes;
  uint32_t bytes_processed;
  struct xcomm_pmsg *pmsg;
  uint32_t magic;
} xcomm_msg_t;

typedef struct xcomm_pmsg {
  xcomm_msg_t *msg;
  uint32_t id;  // slot index, 0 for an acknowledgement entry
  int is_ack;   // separately allocated acknowledgement entry
  xcomm_link_t link;
} xcomm_pmsg_t;

typedef struct xcomm_reconnect {
  int allowed;
  uint32_t key;
  uint64_t object;
  int cnt;
  uint16_t rpc_id;
} xcomm_reconnect_t;

typedef struct xcomm_fd {
  int sock;
  uint32_t state;
  uint8_t version;
  uint32_t next_send;
  uint32_t next_recv;
  xcomm_svc_t srv;
  xcomm_svc_t rsvc;
  xcomm_link_t link;
  struct xcomm_endp *endp;
  uint8_t receive_state;
  uint8_t send_state;
  int peek_bytes_available;
  uint8_t peek_buf[XCOMM_READ_AHEAD_SIZE];
  uint8_t send_hdr[XCOMM_HDR_SIZE];
  // Headers of the acknowledgements that ride in one write with the
  // message after them (the last message's own header is send_hdr).
  uint8_t ack_hdrs[XCOMM_ACK_BATCH][XCOMM_HDR_SIZE];
  uint8_t recv_hdr[XCOMM_HDR_SIZE];
  xcomm_msg_t *receive_msg;
  xcomm_msg_t *send_msg;
  void *user_object;
  struct timeval state_time;
  xcomm_reconnect_t reconnect;
  void *ssl;
  uint64_t handle;  // server: names this record in reconnect requests
  int index;        // position in the endpoint's fd array
  // Server: what the client's negotiate asked for, kept for the reply.
  uint8_t neg_kind;
  uint16_t neg_flags;
  uint16_t neg_reply_rpc;
} xcomm_fd_t;

typedef xcomm_msg_t *(*xcomm_alloc_cb_t)(struct xcomm_endp *endp, xcomm_fd_t *fd,
                                         const uint8_t *peeked);

typedef struct xcomm_endp {
  ost_mutex_t lock;
  uint8_t state;
  int peek_sz;
  int max_fds;
  int last_fd;
  int connect_tries;
  int reconnect_enabled;
  int free_fds, active_fds, reconnect_fds;
  int oreqs;
  int active_cnt;
  int free_pmsgs;
  int completed_cnt;
  int msgs_per_call;
  int use_poll;
  void *user_data;
  uint32_t peer_version;
  uint16_t default_port;  // network order
  xcomm_fd_t *fds;
  struct pollfd *pollfds;  // 2 * max_fds entries with use_poll
  xcomm_link_t ctx_link;
  xcomm_list_t free_list, active_list, reconnect_list;
  xcomm_pmsg_t *pmsgs;
  xcomm_list_t pending;
  // The last of the pending links from the head on whose messages nothing
  // is left to send (none: start at the head), so that finding the next
  // message to send does not walk every message awaiting its reply.
  xcomm_link_t *pending_sent;
  xcomm_list_t free_slots;
  xcomm_list_t completed;
  xcomm_alloc_cb_t xcomm_alloc_cb;
  int (*xcomm_release_cb)(xcomm_msg_t *msg);
  int (*xcomm_accept_cb)(struct xcomm_endp *endp, xcomm_fd_t *fd);
  void (*xcomm_close_cb)(struct xcomm_endp *endp, xcomm_fd_t *fd, int reason);
  int (*xcomm_pre_recv_cb)(xcomm_msg_t *msg, uint32_t bytes_processed);
  int (*xcomm_post_recv_cb)(xcomm_msg_t *msg);
  uint64_t reconnect_cnt;
  struct timeval last_select;
  char name[XCOMM_NAME_LEN];
  struct xcomm_ctx *ctx;
  int reconnect_timeout;  // server, seconds; 0 = no reconnect granted
  int next_key;
  uint32_t flags;
  int verify_level;
  void *ssl_ctx;
  char *ca_file, *cert_file, *key_file, *crl_file;  // owned (malloc)
  // Limits on what a peer may make us do.
  uint32_t max_body;     // largest body accepted; XCOMM_MAX_BODY after init
  int sync_timeout;      // client wait without time-out: idle seconds, 0 = none
  int negotiate_timeout; // seconds; XCOMM_NEGOTIATE_TIMEOUT after init
  uint64_t next_handle;
} xcomm_endp_t;

typedef struct xcomm_ctx {
  ost_mutex_t lock;
  int endp_cnt;
  int intr;
  char hostname[XCOMM_NAME_LEN];
  xcomm_list_t endpoints;
  int platform_started;  // xcomm_platform_init's reference, given back at shut-down
} xcomm_ctx_t;

// ---- TLS seam ----
// The TLS module registers these; without them TLS is never offered and a
// TLS-capable endpoint fails with XCOMM_ERR_AUTH where TLS would be needed.
// The recvmsg/sendmsg entries are used whenever fd->ssl is set.
typedef struct xcomm_tls_ops {
  int (*initialize_ctx)(xcomm_endp_t *endp);
  void (*free_ctx)(xcomm_endp_t *endp);
  int (*connect)(xcomm_endp_t *endp, xcomm_fd_t *fd);  // client handshake
  int (*accept)(xcomm_endp_t *endp, xcomm_fd_t *fd);   // 0 done, -718 again
  long (*recvmsg)(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list,
                  int flags, int *err);
  long (*sendmsg)(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list,
                  int flags, int *err);
  void (*shutdown)(xcomm_fd_t *fd, int quiet);
  // Optional: bytes the session holds already read from the socket; a wait
  // round with such a connection does not block.
  int (*pending)(xcomm_fd_t *fd);
} xcomm_tls_ops_t;
void xcomm_set_tls_ops(const xcomm_tls_ops_t *ops);
const xcomm_tls_ops_t *xcomm_get_tls_ops(void);

// ---- contexts, endpoints, messages ----
int xcomm_ctx_init(xcomm_ctx_t *ctx);
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *name, int conns,
                    int oreqs, uint16_t default_port, int flags);
int xcomm_endp_add_stream(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *name);
int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *rname);
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_endp_busy(xcomm_endp_t *endp);
// Queued acknowledgements and every byte already written leave now, not
// held back behind earlier small writes: for a caller about to wait on a
// reply that the peer cannot send before it has the request.
void xcomm_endp_push(xcomm_endp_t *endp);

xcomm_msg_t *xcomm_new_msg(int len);
// Formats mem (at least sizeof(xcomm_msg_t) + len bytes, from xcomm_new_msg
// when it is to be freed by xcomm_release_msg) as a fresh message with len
// body bytes inline; the body bytes are left as they are.  For callers that
// keep message buffers for reuse.
xcomm_msg_t *xcomm_init_msg(void *mem, int len);
xcomm_msg_t *xcomm_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peeked);
int xcomm_release_msg(xcomm_msg_t *msg);
int xcomm_get_hdr_size(xcomm_endp_t *endp);
void xcomm_fd_set_object(xcomm_fd_t *fd, void *object);
void *xcomm_fd_get_object(xcomm_fd_t *fd);
char *xcomm_format_msg(const xcomm_msg_t *msg, char *buf, int len);

// ---- wire header, send and receive ----
void xcomm_hdr_hton(xcomm_endp_t *endp, uint8_t *buf, const xcomm_hdr_t *hdr);
void xcomm_hdr_ntoh(xcomm_endp_t *endp, const uint8_t *buf, xcomm_hdr_t *hdr);
uint32_t xcomm_hdr_body_size(const xcomm_hdr_t *hdr);
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg, int unused);
int xcomm_send_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                       xcomm_fd_t **reconnected);
long xcomm_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                   int *err);
long xcomm_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                   int *err);

// ---- connect, negotiate, reconnect ----
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *rname);
int xcomm_send_negotiate(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int kind, xcomm_fd_t *fd);
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, int timeout_s,
                        xcomm_fd_t **reconnected);
int xcomm_get_negotiate_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr,
                                xcomm_fd_t **reconnected);
int xcomm_fd_try_reconnect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);

// ---- wait loop ----
// timeout: null = no limit.  XCOMM_WAIT_NO_BLOCK as timeout of
// xcomm_endp_wait only looks at the completed list.
#define XCOMM_WAIT_NO_BLOCK ((struct timeval *)-1)
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *timeout);
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    struct timeval *timeout, int mode);

// ---- connection operations, endpoint lock held ----
void xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd);

#endif
