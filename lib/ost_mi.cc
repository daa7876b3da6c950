// Message-interface client: one xcomm client endpoint per session; each
// exchange sends one 4108-byte request and waits for its 4108-byte reply.
#include "lib/ost_mi.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/dm_msgs.h"
#include "lib/lib_err.h"
#include "lib/pthread_locks.h"
#include "lib/xcomm.h"
#include "lib/xcomm_ssl.h"

#define OST_MI_SERVICE_LEN 255
#define OST_MI_OREQS 256
#define OST_MI_DEFAULT_PORT 10002

// Session flags, as for a data-mover session.
#define DMC_RECONNECT 1
#define DMC_TLS 2
#define DMC_POLL 4

// One allocation holds the whole session, transport context and endpoint included, so the struct
// must stay in place and alive until the context has been shut down. It is allocated zeroed, so
// fields the constructor leaves alone start as 0 or empty.
struct ost_mi_client {
  ost_mutex_t lock;
  ost_cond_t cond;  // nothing waits on it
  int32_t streams;
  int32_t oreqs;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  char stream_names[8][255];
  char service[OST_MI_SERVICE_LEN];
  dm_log_fn_t log_fn;
  void* cookie;
  int32_t debug_level;
  char cert_dir[256];
  uint32_t flags;
};

// A null session is accepted and logs with a null cookie.
#define MI_LOG(c, sev, ...) ost_mi_log((c) ? (c)->cookie : nullptr, __FILE__, __LINE__, sev, __VA_ARGS__)

[[noreturn]] static void mi_assert_fail(const char* what, int line) {
  fprintf(stderr, "assertion \"%s\" failed: file \"../lib/ost_mi\", line %d\n", what, line);
  abort();
}
// Stays active in every build, since it does not depend on NDEBUG; a failed check ends the
// process.
#define MI_ASSERT(e)            \
  do {                          \
    if (!(e))                   \
      mi_assert_fail(#e, __LINE__); \
  } while (0)

// Certificate directory given: the transport's TLS files come from it (which
// also registers the TLS layer); TLS is wanted when the session asked for it.
static int ost_mi_tls_setup(ost_mi_client_t* c) {
  int rc = xcomm_ssl_set_cert_paths(c->cert_dir, &c->endp);
  if (rc != 0)
    return rc;
  // The flag is raised only after the certificate paths were accepted, so a failed setup leaves it
  // unset.
  if (c->flags & DMC_TLS)
    c->endp.flags |= XCOMM_ENDP_TLS_WANTED;
  c->endp.verify_level = 1;
  return 0;
}

// Allocation callback of the endpoint: it judges an incoming message from its peeked first bytes
// and returns a message sized for the body, or null to refuse it. The peek must hold at least the
// xcomm header.
xcomm_msg_t* ost_mi_msg_alloc(xcomm_endp_t* endp, xcomm_fd_t* fd, const uint8_t* peeked) {
  MI_ASSERT(endp);
  MI_ASSERT(fd);
  MI_ASSERT(peeked);
  const uint8_t* mhdr = peeked;
  MI_ASSERT(mhdr);
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(endp, peeked, &h);
  uint32_t size = xcomm_hdr_body_size(&h);
  // An acknowledgement is let through before the message-interface header is decoded.
  if (h.type == XCOMM_MSG_ACK)
    return xcomm_new_msg(static_cast<int>(size));
  // The peek holds the xcomm header and as much of the body as fits.
  const size_t room = OST_MI_PEEK_SIZE - XCOMM_HDR_SIZE;
  ost_mi_hdr_t mh;
  // The decoder is given the smaller of body size and peek room, so a short body is not read past
  // its end and a long one not past the peek.
  if (ost_mi_hdr_ntoh(endp, peeked + XCOMM_HDR_SIZE, size < room ? size : room, &mh) != 0)
    return nullptr;
  // Replies pass through here too, so a reply must carry one of the two request kinds; a new kind
  // has to be added to this test before its messages can be received.
  if (mh.kind != OST_MI_XDR_REQ && mh.kind != OST_MI_PING_REQ) {
    ost_mi_client_t* c = static_cast<ost_mi_client_t*>(endp->user_data);
    MI_LOG(c, STDMSG_WARNING, "%s: bad msg[%d]\n", "ost_mi_msg_alloc", mh.kind);
    return nullptr;
  }
  return xcomm_new_msg(static_cast<int>(size));
}

// A user pointer still set on anything but an acknowledgement is only warned about; the message is
// released either way.
void ost_mi_msg_release(xcomm_msg_t* msg) {
  MI_ASSERT(msg);
  if (msg->hdr.type != XCOMM_MSG_ACK && msg->user != nullptr)
    ost_mi_log(nullptr, __FILE__, __LINE__, STDMSG_WARNING, "%s msg->ctx not NULL!\n",
               "ost_mi_msg_release");
  xcomm_release_msg(msg);
}

// Brings up context, endpoint and connection in that order. A failure returns at once without
// undoing earlier steps; ost_mi_session does the teardown.
int ost_mi_client_init(ost_mi_client_t* c) {
  MI_ASSERT(c);
  // These switches are global, not per session, and nothing here turns them off again. Level 7
  // sets only stdmsg_verbose; level 8 sets all four.
  if (c->debug_level > 6)
    stdmsg_verbose = 1;
  if (c->debug_level > 7) {
    dm_info_on = 1;
    xcomm_debug_on = 1;
    stdmsg_trace_level = 1;
  }
  // Messages logged during start-up carry a null cookie; ost_mi_session stores the caller's cookie
  // only after success.
  c->cookie = nullptr;
  if (c->streams == 0)
    c->streams = 1;
  int rc = xcomm_ctx_init(&c->ctx);
  if (rc != 0) {
    MI_LOG(c, STDMSG_ERROR, "%s: xcomm_ctx_init failed - [%d]\n", "ost_mi_client_init", rc);
    return rc;
  }
  rc = xcomm_endp_init(&c->ctx, &c->endp, "", c->streams, c->oreqs, htons(OST_MI_DEFAULT_PORT),
                       (c->flags & DMC_POLL) ? XCOMM_ENDP_F_POLL : 0);
  if (rc != 0) {
    MI_LOG(c, STDMSG_ERROR, "%s: xcomm_endp_init failed - [%d]\n", "ost_mi_client_init", rc);
    return rc;
  }
  c->endp.msgs_per_call = 1;
  if (c->cert_dir[0] != '\0') {
    rc = ost_mi_tls_setup(c);
    if (rc != 0)
      return rc;
  }
  // Callback, user data and peek size are set before the open, because messages can arrive as soon
  // as the endpoint is connected.
  c->endp.xcomm_alloc_cb = ost_mi_msg_alloc;
  c->endp.user_data = c;
  c->endp.peek_sz = OST_MI_PEEK_SIZE;
  c->endp.reconnect_enabled = (c->flags & DMC_RECONNECT) ? 1 : 0;
  rc = xcomm_endp_open(&c->ctx, &c->endp, c->service);
  if (rc != 0)
    MI_LOG(c, STDMSG_WARNING, "%s: xcomm_endp_open[%s] failed - [%d]\n", "ost_mi_client_init",
           c->service, rc);
  return rc;
}

int ost_mi_client_shutdown(ost_mi_client_t* c) {
  MI_ASSERT(c);
  int rc = xcomm_ctx_shutdown(&c->ctx);
  if (rc != 0)
    MI_LOG(c, STDMSG_WARNING, "%s: xcomm_ctx_shutdown failed - [%d]\n", "ost_mi_client_shutdown", rc);
  return rc;
}

// Returns a session that the caller ends with ost_mi_shutdown, or null with the code in *errp and
// everything released.
ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_cookie, dm_log_fn_t log_fn,
                                int debug_level, int reconnect, const char* cert_dir, int tls,
                                int use_poll, int* errp) {
  MI_ASSERT(errp);
  *errp = 0;
  stdmsg_init(nullptr, nullptr, ost_mi_stdmsg_callback);
  ost_mi_client_t* c = static_cast<ost_mi_client_t*>(calloc(1, sizeof(ost_mi_client_t)));
  if (c == nullptr) {
    *errp = DM_ERR_NOMEM;
    return nullptr;
  }
  ost_mutex_init(&c->lock);
  ost_cond_init(&c->cond, &c->lock);
  c->oreqs = OST_MI_OREQS;
  // Port 10002 and host "h" give "10002@h"; port 0 gives "ost_mi_client@h". Longer names are cut
  // at 253 characters.
  if (port != 0)
    snprintf(c->service, 254, "%d@%s", port, host ? host : "");
  else
    snprintf(c->service, 254, "ost_mi_client@%s", host ? host : "");
  c->log_fn = log_fn;
  ost_mi_set_log_fn(log_fn);
  c->debug_level = debug_level;
  // The tls argument counts only together with a certificate directory.
  if (cert_dir != nullptr) {
    snprintf(c->cert_dir, sizeof(c->cert_dir), "%s", cert_dir);
    if (tls)
      c->flags |= DMC_TLS;
  }
  if (reconnect)
    c->flags |= DMC_RECONNECT;
  if (use_poll)
    c->flags |= DMC_POLL;
  *errp = ost_mi_client_init(c);
  if (*errp == 0) {
    c->cookie = log_cookie;
    return c;
  }
  // The transport goes first: the endpoint lies inside the session and its user data points back
  // to it.
  if (ost_mi_client_shutdown(c) != 0)
    MI_LOG(c, STDMSG_WARNING, "%s: ost_mi_client_shutdown failed!\n", "ost_mi_session");
  ost_mutex_destroy(&c->lock);
  ost_cond_destroy(&c->cond);
  free(c);
  return nullptr;
}

// Sends the request and waits for that message to complete.  *owned tells
// whether the message is the caller's again: after a failed wait it may
// still sit in the transport, which then frees it with the endpoint.
static int ost_mi_sync_rpc(ost_mi_client_t* c, xcomm_msg_t* req, bool* owned) {
  *owned = true;
  req->hdr.type = XCOMM_MSG_REQ;
  int rc;
  do {
    // A busy transport is retried at once, without a pause, so this loop can spin.
    rc = xcomm_send_msg(&c->ctx, &c->endp, req, 0);
  } while (rc == XCOMM_ERR_BUSY);
  if (rc != 0)
    return rc;
  *owned = false;
  xcomm_msg_t* done = req;
  rc = xcomm_endp_wait(&c->ctx, &c->endp, &done, nullptr, 0);
  // Success needs both a zero result and this very message back.
  if (rc == 0 && done == req) {
    *owned = true;
    return 0;
  }
  // Claim the request if the failure completed it.
  done = req;
  // This second wait does not block; if it does not yield the request, the caller must not touch
  // the message again.
  if (xcomm_endp_wait(&c->ctx, &c->endp, &done, XCOMM_WAIT_NO_BLOCK, 0) == 0 && done == req)
    *owned = true;
  // A wait that succeeded with some other message is reported as XCOMM_ERR_NOMSG, so 0 is returned
  // only for a completed request.
  return rc != 0 ? rc : XCOMM_ERR_NOMSG;
}

// Returns once the send is accepted or refused; a busy result goes to the caller instead of being
// retried, and completion is not awaited.
int ost_mi_async_rpc(ost_mi_client_t* c, xcomm_msg_t* req) {
  req->hdr.type = XCOMM_MSG_REQ;
  return xcomm_send_msg(&c->ctx, &c->endp, req, 0);
}

// Builds a request record, encodes it into a message, waits, then decodes the reply into the same
// record. Each return path frees the record, and the messages too where they are still owned.
static int exchange(ost_mi_client_t* c, uint8_t kind, const char* name, const void* req, int req_len,
                    void* reply, int reply_len) {
  MI_ASSERT(c);
  if (req_len > OST_MI_PAYLOAD_SIZE || req_len < 0) {
    MI_LOG(c, STDMSG_WARNING, "request size (%d), exceeds limit (%d)\n", req_len, OST_MI_PAYLOAD_SIZE);
    return DM_ERR_BADMSG;
  }
  // Zeroed memory makes the unused tail of the payload go out as zeros, since the full record is
  // sent whatever req_len is.
  ost_mi_req_t* rec = static_cast<ost_mi_req_t*>(calloc(1, sizeof(ost_mi_req_t)));
  if (rec == nullptr)
    return DM_ERR_NOMEM;
  rec->hdr.kind = kind;
  if (req_len > 0)
    memcpy(rec->payload, req, static_cast<size_t>(req_len));
  xcomm_msg_t* msg = xcomm_new_msg(get_ost_mi_xdr_req_size(&c->endp, rec));
  if (msg == nullptr) {
    free(rec);
    return DM_ERR_NOMEM;
  }
  // The message now has its own encoded copy, so the record can be freed even while the transport
  // still holds the message.
  ost_mi_req_hton(&c->endp, msg->sgl[0].iov_base, rec);
  bool owned = true;
  int rc = ost_mi_sync_rpc(c, msg, &owned);
  if (rc != 0) {
    MI_LOG(c, STDMSG_WARNING, "%s: ost_mi_sync_rpc failed - [%d]\n", name, rc);
    free(rec);
    if (owned) {
      if (msg->rmsg)
        ost_mi_msg_release(msg->rmsg);
      xcomm_release_msg(msg);
    }
    return rc;
  }
  // A cancelled request also completes the wait with 0, so the status needs its own test.
  if (msg->status == XCOMM_MSG_CANCELLED) {
    SM_ERROR("%s: req %p cancelled\n", name, static_cast<void*>(msg));
    if (msg->rmsg)
      ost_mi_msg_release(msg->rmsg);
    free(rec);
    xcomm_release_msg(msg);
    return XCOMM_ERR_DROPPED;
  }
  xcomm_msg_t* rsp = msg->rmsg;
  // The reply is one whole record, no longer.
  if (rsp == nullptr || xcomm_hdr_body_size(&rsp->hdr) != OST_MI_REQ_SIZE ||
      ost_mi_req_ntoh(&c->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), rec) != 0) {
    if (rsp)
      ost_mi_msg_release(rsp);
    free(rec);
    xcomm_release_msg(msg);
    return DM_ERR_BADMSG;
  }
  // Read as a signed 16-bit value: 0xFFFF becomes -1.
  int status = static_cast<int16_t>(rec->hdr.status);
  if (status != 0)
    MI_LOG(c, STDMSG_WARNING, "%s: failed - [%d]\n", name, status);
  else if (dm_info_on)
    SM_INFO("%s: %s ok\n", name, name);
  // The payload is copied even when the status is nonzero. A reply_len above the payload size is
  // capped, leaving the rest of the caller's buffer untouched.
  if (reply != nullptr && reply_len > 0)
    memcpy(reply, rec->payload, static_cast<size_t>(reply_len > OST_MI_PAYLOAD_SIZE ? OST_MI_PAYLOAD_SIZE : reply_len));
  // Cleared so that the release does not warn about a leftover user pointer.
  rsp->user = nullptr;
  ost_mi_msg_release(rsp);
  msg->rmsg = nullptr;
  xcomm_release_msg(msg);
  free(rec);
  return status;
}

// Differs from the ping request only in the kind sent and the name logged; limits and results are
// the same.
int ost_mi_xdr_req(ost_mi_client_t* c, const void* req, int req_len, void* reply, int reply_len) {
  return exchange(c, OST_MI_XDR_REQ, "ost_mi_xdr_req", req, req_len, reply, reply_len);
}

int ost_mi_ping_req(ost_mi_client_t* c, const void* req, int req_len, void* reply, int reply_len) {
  return exchange(c, OST_MI_PING_REQ, "ost_mi_ping_req", req, req_len, reply, reply_len);
}

// The session is freed even when the transport shutdown fails, so the pointer is dead afterwards.
// A null session aborts.
void ost_mi_shutdown(ost_mi_client_t* c) {
  MI_ASSERT(c);
  if (ost_mi_client_shutdown(c) != 0)
    MI_LOG(c, STDMSG_WARNING, "%s: ost_mi_client_shutdown failed!\n", "ost_mi_shutdown");
  ost_mutex_destroy(&c->lock);
  ost_cond_destroy(&c->cond);
  free(c);
}
