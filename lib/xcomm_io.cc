// xcomm message I/O: queueing, the send handler with partial writes, the
// receive state machine with its read-ahead buffer, sequence numbers, the
// dispatch of complete messages by type and acknowledgements.
//
// A peer's header is validated before its body is touched: type, body size
// against the endpoint's limit, ACK and negotiate messages carry no body,
// the buffers an allocation callback supplies must add up to the body size,
// and replies/ACKs that name no waiting message are dropped and logged.
#include <errno.h>
#include <string.h>

#include "lib/xcomm_int.h"

namespace {

bool is_server(const xcomm_endp_t *endp) { return endp->state & XCOMM_ENDP_SERVER; }

bool queued_ok(int rc) {
  return rc >= 0 || rc == XCOMM_ERR_PARTIAL_WRITE || rc == XCOMM_ERR_RECONNECT_PENDING;
}

bool negotiated(const xcomm_fd_t *fd) {
  return (fd->state & XCOMM_FD_ACTIVE) &&
         (fd->state & (XCOMM_FD_ACCEPTED | XCOMM_FD_CONNECTED)) && fd->sock >= 0;
}

xcomm_fd_t *choose_fd(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  if (is_server(endp)) {
    xcomm_fd_t *fd = msg->fd;
    // A message without a connection, or one aimed at the listening socket,
    // has nowhere to go.
    if (fd == nullptr || fd->endp != endp || fd == &endp->fds[0]) return nullptr;
    return negotiated(fd) ? fd : nullptr;
  }
  if (!(endp->state & XCOMM_ENDP_CLIENT)) return nullptr;
  for (int n = 0; n < endp->max_fds; n++) {
    xcomm_fd_t *fd = &endp->fds[endp->last_fd];
    endp->last_fd = (endp->last_fd + 1) % endp->max_fds;
    if (negotiated(fd)) return fd;
  }
  return nullptr;
}

xcomm_msg_t *next_to_send(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  bool all_sent = true;
  xcomm_link_t *l = endp->pending_sent != nullptr ? endp->pending_sent->next : endp->pending.head;
  for (; l != nullptr; l = l->next) {
    xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
    if (m == nullptr || m->bytes_processed == (uint32_t)m->total_bytes) {
      if (all_sent) endp->pending_sent = l;
      continue;
    }
    all_sent = false;
    if (m->fd == fd) return m;
  }
  return nullptr;
}

// Appends the header hdr, then the message's elements; over TLS with a user
// header the first element goes as two, matching the receiver's read-ahead
// split.
void append_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m, uint8_t *hdr,
                xcomm_iolist_t *list) {
  list->v[list->cnt++] = {hdr, XCOMM_HDR_SIZE};
  size_t split = (size_t)(endp->peek_sz - XCOMM_HDR_SIZE);
  for (int i = 0; i < m->sgl_ents && i < XCOMM_MAX_SGL; i++) {
    xcomm_iovec_t e = m->sgl[i];
    if (i == 0 && fd->ssl != nullptr && split > 0 && e.iov_len > split) {
      list->v[list->cnt++] = {e.iov_base, split};
      list->v[list->cnt++] = {(uint8_t *)e.iov_base + split, e.iov_len - split};
    } else {
      list->v[list->cnt++] = e;
    }
  }
}

// The list of the message in progress, from where it stopped.
void build_send_list(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m, xcomm_iolist_t *list) {
  list->cnt = 0;
  append_msg(endp, fd, m, fd->send_hdr, list);
  xcomm_iovec_reduce(list, m->bytes_processed);
}

// List entries a message takes: its header and its elements (one more for
// the TLS split).
int entries_of(const xcomm_msg_t *m) {
  int n = 1 + (m->sgl_ents < XCOMM_MAX_SGL ? m->sgl_ents : XCOMM_MAX_SGL);
  return n + 1;
}

// The next unsent message of fd after m in pending-list order, or null.
xcomm_msg_t *next_after(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m) {
  for (xcomm_link_t *l = m->pmsg != nullptr ? m->pmsg->link.next : nullptr; l != nullptr;
       l = l->next) {
    xcomm_msg_t *n = XCOMM_PMSG_OF(l)->msg;
    if (n != nullptr && n->fd == fd && n->bytes_processed != (uint32_t)n->total_bytes)
      return n->bytes_processed == 0 ? n : nullptr;
  }
  return nullptr;
}

// Starts the transmission of first and of what may go with it in one
// write: queued acknowledgements followed by the next message, so that a
// small message never waits behind the acknowledgement before it (the
// peer would hold its answer for a delayed ACK).  Numbers the messages,
// encodes their headers and builds the list; returns the messages in out.
int start_batch(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *first, xcomm_msg_t **out,
                xcomm_iolist_t *list) {
  int room = fd->ssl != nullptr ? XCOMM_MAX_IOV : xcomm_os_send_iov_max();
  if (room > XCOMM_MAX_IOV) room = XCOMM_MAX_IOV;
  int n = 0, acks = 0;
  list->cnt = 0;
  xcomm_msg_t *m = first;
  while (m != nullptr) {
    bool ack = m->hdr.type == XCOMM_MSG_ACK;
    if (n > 0 && (m->hdr.type == XCOMM_MSG_NEGOTIATE || list->cnt + entries_of(m) > room ||
                  (ack && acks == XCOMM_ACK_BATCH)))
      break;
    if (m->retries > 0)
      SM_TRACE("resending msg_p(%p), seq_no=%d\n", (void *)m, (int)(fd->next_send + n));
    // Every transmission, a resend included, takes the next number: after a
    // reconnect the resends are numbered on from what the peer has, so
    // acknowledgements lost in the break leave no gap.
    m->hdr.seq_no = fd->next_send + (uint32_t)n;
    uint8_t *hdr = ack ? fd->ack_hdrs[acks++] : fd->send_hdr;
    xcomm_hdr_hton(endp, hdr, &m->hdr);
    append_msg(endp, fd, m, hdr, list);
    out[n++] = m;
    if (!ack) break;  // one message closes the batch
    m = next_after(endp, fd, m);
  }
  xcomm_iovec_reduce(list, first->bytes_processed);
  return n;
}

// A message that has left completely.
void sent_whole(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m) {
  // As on receipt, a negotiate message of a resumed connection is not counted.
  if (!(m->hdr.type == XCOMM_MSG_NEGOTIATE && fd->reconnect.cnt > 0)) fd->next_send++;
  switch (m->hdr.type) {
    case XCOMM_MSG_RSP:
      if (m->release_cb != nullptr) m->release_cb(endp, m);
      break;
    case XCOMM_MSG_ACK:
      xcomm_remove_pending_ack(endp, m->pmsg);
      break;
    case XCOMM_MSG_NOACK:
    case XCOMM_MSG_NEGOTIATE:
      if (m->pmsg != nullptr) xcomm_remove_pending(endp, m->pmsg);
      break;
    default:  // requests and one-way acknowledged messages stay pending
      break;
  }
}

size_t get_peek(xcomm_fd_t *fd, xcomm_iolist_t *list) {
  size_t room = xcomm_iovec_size(list);
  size_t n = (size_t)fd->peek_bytes_available < room ? (size_t)fd->peek_bytes_available : room;
  if (n == 0) return 0;
  xcomm_iovec_copyin(fd->peek_buf, n, list);
  memmove(fd->peek_buf, fd->peek_buf + n, (size_t)fd->peek_bytes_available - n);
  fd->peek_bytes_available -= (int)n;
  return n;
}

// A read failed with a real error: recover the connection.  -721 when that
// fails, -731 on a server (waits for its client), -718 with reconnected set
// on a client.
int recv_error(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected) {
  if (xcomm_fd_try_reconnect(ctx, endp, fd) != 0) {
    SM_ERROR("%s: reconnect failed.\n", endp->name);
    return XCOMM_ERR_RCV;
  }
  if (is_server(endp)) return XCOMM_ERR_RECONNECT_PENDING;
  if (reconnected != nullptr) *reconnected = fd;
  SM_DETAIL("reconnected, rc=XCOMM_ERR_NOMSG\n");
  return XCOMM_ERR_NOMSG;
}

// Reads ahead until peek_sz bytes are held, on a client's plain connection
// taking in whatever more has arrived, up to the read-ahead buffer; returns
// the bytes held, at most XCOMM_HDR_PEEK_SIZE of them (copied to out).
int xcomm_recv_hdr(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, uint8_t *out,
                   xcomm_fd_t **reconnected) {
  XCOMM_ASSERT(endp->peek_sz <= XCOMM_HDR_PEEK_SIZE && endp->peek_sz >= XCOMM_HDR_SIZE);
  while (fd->peek_bytes_available < endp->peek_sz) {
    xcomm_iolist_t list;
    list.cnt = 0;
    if (fd->ssl != nullptr && endp->peek_sz > XCOMM_HDR_SIZE) {
      list.v[list.cnt++] = {fd->peek_buf, XCOMM_HDR_SIZE};
      list.v[list.cnt++] = {fd->peek_buf + XCOMM_HDR_SIZE,
                            (size_t)(endp->peek_sz - XCOMM_HDR_SIZE)};
    } else if (xcomm_reads_ahead(endp, fd)) {
      list.v[list.cnt++] = {fd->peek_buf, sizeof fd->peek_buf};
    } else {
      list.v[list.cnt++] = {fd->peek_buf, (size_t)endp->peek_sz};
    }
    xcomm_iovec_reduce(&list, (size_t)fd->peek_bytes_available);
    SM_TRACE("%s: calling xcomm_recvmsg, s:%p\n", "xcomm_recv_hdr", (void *)fd);
    int err = 0;
    long rc = xcomm_recvmsg(endp, fd, &list, MSG_DONTWAIT, &err);
    if (rc < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        SM_DETAIL("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", "xcomm_recv_hdr", err,
                  strerror(err));
        // Bytes already held (a whole ACK, say) are still worth handing on.
        if (fd->peek_bytes_available == 0) return XCOMM_ERR_NOMSG;
        break;
      }
      SM_ERROR("%s: xcomm_recvmsg - errno: %d, errmsg: %s.  Attempting to reconnect.\n",
               "xcomm_recv_hdr", err, strerror(err));
      return recv_error(ctx, endp, fd, reconnected);
    }
    if (rc == 0) return XCOMM_ERR_CLOSED;
    fd->peek_bytes_available += (int)rc;
  }
  int held = fd->peek_bytes_available < XCOMM_HDR_PEEK_SIZE ? fd->peek_bytes_available
                                                             : XCOMM_HDR_PEEK_SIZE;
  memcpy(out, fd->peek_buf, (size_t)held);
  return held;
}

// Reads the body into the message; 1 when complete, 0 when more is needed.
int xcomm_recv_data_async(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                          xcomm_fd_t **reconnected) {
  xcomm_msg_t *m = fd->receive_msg;
  xcomm_iolist_t list;
  list.cnt = 0;
  list.v[list.cnt++] = {fd->recv_hdr, XCOMM_HDR_SIZE};
  for (int i = 0; i < m->sgl_ents; i++) list.v[list.cnt++] = m->sgl[i];
  xcomm_iovec_reduce(&list, m->bytes_processed);
  if (endp->xcomm_pre_recv_cb != nullptr && endp->xcomm_pre_recv_cb(m, m->bytes_processed) != 0)
    return XCOMM_ERR_RCV;
  m->bytes_processed += (uint32_t)get_peek(fd, &list);
  long rc = 0;
  int err = 0;
  bool did_read = false;
  if (xcomm_iovec_size(&list) > 0) {
    SM_TRACE("%s: calling xcomm_recvmsg, s:%p\n", "xcomm_recv_data_async", (void *)fd);
    rc = xcomm_recvmsg(endp, fd, &list, is_server(endp) ? MSG_DONTWAIT : MSG_WAITALL, &err);
    did_read = true;
  }
  if (endp->xcomm_post_recv_cb != nullptr && endp->xcomm_post_recv_cb(m) != 0)
    return XCOMM_ERR_RCV;
  if (did_read) {
    if (rc < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      SM_ERROR("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", "xcomm_recv_data_async", err,
               strerror(err));
      return recv_error(ctx, endp, fd, reconnected);
    }
    if (rc == 0) {
      SM_DETAIL("%s: xcomm_recvmsg - rc=0\n", "xcomm_recv_data_async");
      return XCOMM_ERR_CONN;
    }
    SM_TRACE("%s: xcomm_recvmsg - rc=%ld\n", "xcomm_recv_data_async", rc);
    m->bytes_processed += (uint32_t)rc;
  }
  if (m->bytes_processed < (uint32_t)m->total_bytes) {
    SM_DETAIL("Got partial data %d received %d \n", m->total_bytes, (int)m->bytes_processed);
    return 0;
  }
  SM_DETAIL("Got Full data %d \n", m->total_bytes);
  xcomm_hdr_ntoh(endp, fd->recv_hdr, &m->hdr);
  return 1;
}

// Queues the acknowledgement; it leaves with the connection's next message,
// or with the others queued when the caller next waits and nothing more has
// arrived, or asks whether the endpoint is busy (xcomm_flush_acks).
int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  if (msg->fd == nullptr) {
    SM_WARNING("%s: msg->fd is NULL!\n", "xcomm_send_ack");
    return XCOMM_ERR_SEND;
  }
  xcomm_pmsg_t *slot = xcomm_insert_pending_ack(endp);
  if (slot == nullptr) {
    SM_WARNING("%s: xcomm_insert_pending_ack failed\n", "xcomm_send_ack");
    return XCOMM_ERR_SEND;
  }
  xcomm_msg_t *a = slot->msg;
  a->hdr.type = XCOMM_MSG_ACK;
  a->hdr.msg_id = msg->hdr.msg_id;
  a->hdr.tag = msg->hdr.tag;
  a->fd = msg->fd;
  a->total_bytes = XCOMM_HDR_SIZE;
  return 0;
}

// Is this pending message one a reply or ACK of the peer may finish?
bool awaits_peer(const xcomm_msg_t *m, const xcomm_fd_t *fd, int type) {
  return m != nullptr && m->status == XCOMM_MSG_BUSY && m->fd == fd && m->hdr.type == type &&
         m->bytes_processed == (uint32_t)m->total_bytes;
}

bool awaits_ack(const xcomm_msg_t *m, const xcomm_fd_t *fd) {
  return awaits_peer(m, fd, XCOMM_MSG_RSP) || awaits_peer(m, fd, XCOMM_MSG_SEND);
}

int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m) {
  m->fd = fd;
  char buf[256];
  SM_TRACE("%s: %s\n", "xcomm_msg_handler", xcomm_format_msg(m, buf, sizeof buf));
  switch (m->hdr.type) {
    case XCOMM_MSG_REQ:
    case XCOMM_MSG_NOACK:
      xcomm_complete_msg(endp, m, XCOMM_MSG_DONE);
      return 0;
    case XCOMM_MSG_RSP: {
      uint16_t id = m->hdr.rpc_id;
      xcomm_msg_t *req = id < endp->oreqs ? endp->pmsgs[id].msg : nullptr;
      if (!awaits_peer(req, fd, XCOMM_MSG_REQ)) {
        // A faulty peer answers a slot with no request of this connection
        // waiting: drop the response, keep the connection.
        SM_NOTICE("%s: response for rpc_id[%d] msg_id[%d] seq_no[%d] has no request "
                  "waiting, dropped\n",
                  endp->name, id, m->hdr.msg_id, (int)m->hdr.seq_no);
        endp->xcomm_release_cb(m);
        return 0;
      }
      req->rmsg = m;
      int rc = xcomm_send_ack(endp, m);
      xcomm_remove_pending(endp, req->pmsg);
      xcomm_complete_msg(endp, req, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_FAILED);
      return 0;
    }
    case XCOMM_MSG_SEND: {
      int rc = xcomm_send_ack(endp, m);
      xcomm_complete_msg(endp, m, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_FAILED);
      return 0;
    }
    case XCOMM_MSG_ACK: {
      uint16_t id = m->hdr.msg_id;
      if (id < endp->oreqs) {
        xcomm_msg_t *acked = endp->pmsgs[id].msg;
        if (acked == nullptr) {
          SM_DETAIL("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", endp->name, id,
                    m->hdr.rpc_id, (int)m->hdr.seq_no);
        } else if (!awaits_ack(acked, fd)) {
          SM_NOTICE("%s: ACK for msg_id[%d] seq_no[%d] names no message awaiting it, "
                    "dropped\n",
                    endp->name, id, (int)m->hdr.seq_no);
        } else {
          xcomm_remove_pending(endp, acked->pmsg);
          xcomm_complete_msg(endp, acked, XCOMM_MSG_DONE);
        }
      }
      int rc = endp->xcomm_release_cb(m);
      return rc < 0 ? rc : 0;
    }
    case XCOMM_MSG_NEGOTIATE:
      xcomm_release_msg(m);
      if (fd->state & XCOMM_FD_ACCEPTING) return xcomm_server_complete_accept(ctx, endp, fd);
      return 0;
    default:
      endp->xcomm_release_cb(m);
      return XCOMM_ERR_NOSUP;
  }
}

// Checks a peer's header before anything is allocated for it.
int check_hdr(xcomm_endp_t *endp, const xcomm_hdr_t *h) {
  if (h->type == 0 || h->type > XCOMM_MSG_NEGOTIATE) {
    SM_ERROR("%s: bad msg hdr type=%d\n", endp->name, h->type);
    return XCOMM_ERR_NOSUP;
  }
  if (h->type == XCOMM_MSG_NEGOTIATE) return 0;  // size fields are kind and flags
  uint32_t body = xcomm_hdr_body_size(h);
  if (h->type == XCOMM_MSG_ACK && body != 0) {
    SM_ERROR("%s: ACK with a body of %u bytes\n", endp->name, body);
    return XCOMM_ERR_BADMSG;
  }
  if (body > endp->max_body) {
    SM_ERROR("%s: msg body of %u bytes above the limit of %u\n", endp->name, body,
             endp->max_body);
    return XCOMM_ERR_BADMSG;
  }
  return 0;
}

void give_back(xcomm_endp_t *endp, xcomm_msg_t *m, bool own) {
  if (own)
    xcomm_release_msg(m);
  else
    endp->xcomm_release_cb(m);
}

// Sets up the message for a header that has arrived; 1 when set up, 0 when
// more read-ahead is needed, negative on error.
int setup_receive(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, int held,
                  xcomm_fd_t **reconnected) {
  uint8_t peeked[XCOMM_HDR_PEEK_SIZE];
  memcpy(peeked, fd->peek_buf, (size_t)held);
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(endp, peeked, &h);
  SM_TRACE("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
           endp->name, h.type, h.sz_u, h.sz_l, (unsigned long long)h.tag, h.msg_id, h.rpc_id,
           (int)h.seq_no);
  int rc = check_hdr(endp, &h);
  if (rc != 0) return rc;
  if (h.type != XCOMM_MSG_NEGOTIATE) fd->reconnect.rpc_id = h.rpc_id;
  if ((fd->state & XCOMM_FD_ACCEPTING) || h.type == XCOMM_MSG_NEGOTIATE) {
    rc = xcomm_get_negotiate_handler(endp, fd, &h, reconnected);
    if (rc != 0) {
      char l[64], r[64];
      SM_WARNING("%s: negotiate failed local:%s remote:%s\n", endp->name,
                 xcomm_fd_local(fd, l, sizeof l), xcomm_fd_remote(fd, r, sizeof r));
      return rc;
    }
  }
  uint32_t body = h.type == XCOMM_MSG_NEGOTIATE ? 0 : xcomm_hdr_body_size(&h);
  // The user's header is needed before the callback runs; a message shorter
  // than that is taken once all of it is held.
  int need = endp->peek_sz;
  if ((uint32_t)need > XCOMM_HDR_SIZE + body) need = (int)(XCOMM_HDR_SIZE + body);
  if (held < need) return 0;
  // Bytes past this message belong to the next one: the callback never sees them.
  if ((int)(XCOMM_HDR_SIZE + body) < held)
    memset(peeked + XCOMM_HDR_SIZE + body, 0, (size_t)held - XCOMM_HDR_SIZE - body);

  xcomm_msg_t *m = nullptr;
  bool own = false;
  if (h.type == XCOMM_MSG_NEGOTIATE) {
    m = xcomm_new_msg(0);
    if (m == nullptr) return XCOMM_ERR_NOMEM;
    m->hdr.type = XCOMM_MSG_NEGOTIATE;
    own = true;
  } else if (h.seq_no < fd->next_recv) {
    SM_DEBUG("seq_no(%d) < next_recv(%d), discard it\n", (int)h.seq_no, (int)fd->next_recv);
    m = xcomm_alloc_msg(endp, fd, peeked);
    if (m == nullptr) return XCOMM_ERR_NOMEM;
    m->status = XCOMM_MSG_FAILED;
    own = true;
  } else if (h.seq_no > fd->next_recv) {
    SM_ERROR("seq_no(%d) > next_recv(%d), bad sequence!\n", (int)h.seq_no, (int)fd->next_recv);
    return XCOMM_ERR_RCV;
  } else {
    ost_mutex_unlock(&endp->lock);
    m = endp->xcomm_alloc_cb(endp, fd, peeked);
    ost_mutex_lock(&endp->lock);
    if (m == nullptr) {
      if (fd->state & XCOMM_FD_ALLOC_WAIT) {
        fd->state &= ~XCOMM_FD_ALLOC_WAIT;
        xcomm_stamp(&fd->state_time);
        return XCOMM_ERR_ALLOC_WAIT;
      }
      return XCOMM_ERR_NOMEM;
    }
  }
  uint64_t total = XCOMM_HDR_SIZE;
  bool ok = m->sgl_ents >= 0 && m->sgl_ents <= XCOMM_MAX_SGL;
  for (int i = 0; ok && i < m->sgl_ents; i++) total += m->sgl[i].iov_len;
  if (!ok || total != XCOMM_HDR_SIZE + (uint64_t)body) {
    SM_ERROR("%s: buffers of %llu bytes for a message of %u bytes\n", endp->name,
             (unsigned long long)(total - XCOMM_HDR_SIZE), body);
    give_back(endp, m, own);
    return XCOMM_ERR_BADMSG;
  }
  m->bytes_processed = 0;
  m->total_bytes = (int)total;
  fd->receive_msg = m;
  fd->receive_state = XCOMM_FD_RECEIVE_DATA;
  return 1;
}

}  // namespace

int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg, int) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && msg != nullptr);
  ost_mutex_lock(&endp->lock);
  uint64_t body = 0;
  for (int i = 0; i < msg->sgl_ents && i < XCOMM_MAX_SGL; i++) body += msg->sgl[i].iov_len;
  if (msg->sgl_ents < 0 || msg->sgl_ents > XCOMM_MAX_SGL || body > XCOMM_MAX_BODY) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_BADMSG;
  }
  xcomm_pmsg_t *slot = xcomm_insert_pending(endp, msg);
  if (slot == nullptr) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_BUSY;
  }
  msg->hdr.msg_id = (uint16_t)slot->id;
  if (msg->hdr.type == XCOMM_MSG_REQ) msg->hdr.rpc_id = (uint16_t)slot->id;
  msg->hdr.sz_l = (uint16_t)(body & 0xffff);
  msg->hdr.sz_u = (uint8_t)(body >> 16);
  msg->total_bytes = (int)(XCOMM_HDR_SIZE + body);
  xcomm_fd_t *fd = choose_fd(endp, msg);
  if (fd == nullptr) {
    xcomm_remove_pending(endp, slot);
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_FD;
  }
  msg->fd = fd;
  msg->bytes_processed = 0;
  int rc = xcomm_send_handler(ctx, endp, fd);
  if (queued_ok(rc)) {
    ost_mutex_unlock(&endp->lock);
    return 0;
  }
  SM_ERROR("%s: send message error = %d\n", endp->name, rc);
  if (msg->pmsg != nullptr) xcomm_remove_pending(endp, msg->pmsg);
  msg->status = XCOMM_MSG_FAILED;
  xcomm_fd_shutdown(endp, fd);
  ost_mutex_unlock(&endp->lock);
  return rc;
}

int xcomm_send_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (fd == nullptr) {
    SM_WARNING("%s: fd is NULL!\n", "xcomm_send_handler");
    return XCOMM_ERR_SEND;
  }
  for (int round = 0; round < endp->msgs_per_call; round++) {
    xcomm_msg_t *batch[XCOMM_MAX_IOV];
    int nb;
    bool fresh = false;  // headers of the acknowledgements in ack_hdrs
    xcomm_iolist_t list;
    if (fd->send_state == XCOMM_FD_INIT_HDR) {
      XCOMM_ASSERT(fd->send_msg == nullptr);
      xcomm_msg_t *m = next_to_send(endp, fd);
      if (m == nullptr) return 0;
      // Until the server's TLS handshake is done only the negotiate reply goes out.
      if (fd->receive_state == XCOMM_FD_SSL_ACCEPT && m->hdr.type != XCOMM_MSG_NEGOTIATE)
        return 0;
      nb = start_batch(endp, fd, m, batch, &list);
      fresh = true;
    } else if (fd->send_state == XCOMM_FD_SEND_DATA) {
      batch[0] = fd->send_msg;
      nb = 1;
      build_send_list(endp, fd, fd->send_msg, &list);
    } else {
      continue;
    }
    xcomm_msg_t *m = batch[0];
    SM_TRACE("%s: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, seq_no=%d, msgs=%d\n",
             endp->name, m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id, (int)m->hdr.seq_no, nb);
    int err = 0;
    long n = xcomm_sendmsg(endp, fd, &list, 0, &err);
    if (n < 0) {
      // Nothing left: a batch not begun is numbered again next time, with
      // the same numbers.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        SM_DETAIL("%s: exiting: s:%p rc=XCOMM_ERR_PARTIAL_WRITE, errno=%d\n", endp->name,
                  (void *)fd, err);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      if (err == ENOBUFS || err == EINTR) {
        SM_ERROR("xcomm_sendmsg failed: errno: %d, errmsg: %s\n", err, strerror(err));
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      SM_ERROR("xcomm_sendmsg failed - errno: %d, errmsg: %s\n", err, strerror(err));
      int rc = xcomm_fd_try_reconnect(ctx, endp, fd);
      if (rc != 0) {
        SM_WARNING("%s: exiting: sock=%d rc=%d\n", endp->name, fd->sock, rc);
        return XCOMM_ERR_SEND;
      }
      if (is_server(endp)) return XCOMM_ERR_RECONNECT_PENDING;
      // The client reconnect put the message in progress back in the queue
      // and marked what the server lacks; send again in pending-list order.
      round--;
      continue;
    }
    SM_TRACE("%s: xcomm_sendmsg OK, rc=%ld, cnt=%d\n", endp->name, n, round);
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
    size_t left = (size_t)n;
    for (int i = 0; i < nb; i++) {
      xcomm_msg_t *b = batch[i];
      size_t want = (size_t)b->total_bytes - b->bytes_processed;
      if (left >= want) {
        left -= want;
        b->bytes_processed = (uint32_t)b->total_bytes;
        sent_whole(endp, fd, b);
        continue;
      }
      if (left > 0 || i == 0) {
        // Cut short inside this message: it is the one in progress, its
        // header in send_hdr; those after it are not begun.
        if (fresh && b->hdr.type == XCOMM_MSG_ACK)
          memcpy(fd->send_hdr, fd->ack_hdrs[i], XCOMM_HDR_SIZE);
        b->bytes_processed += (uint32_t)left;
        fd->send_msg = b;
        fd->send_state = XCOMM_FD_SEND_DATA;
      }
      SM_DETAIL("exiting : s:%p %s:XCOMM_ERR_PARTIAL_WRITE length written %ld \n", (void *)fd,
                endp->name, n);
      return XCOMM_ERR_PARTIAL_WRITE;
    }
    SM_DETAIL("exiting : s:%p %s: full write done length: %ld\n", (void *)fd, endp->name, n);
  }
  SM_DETAIL("exiting :s: %p %s:XCOMM_ERR_PARTIAL_WRITE cnt=%d\n", (void *)fd, endp->name,
            endp->msgs_per_call);
  return XCOMM_ERR_PARTIAL_WRITE;
}

// Acknowledgements still queued go out now (endpoint lock held): a caller
// about to wait or to ask whether anything is outstanding must not find
// them.  A connection whose send fails is shut down, as the wait loop does.
void xcomm_flush_acks(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
  xcomm_link_t *lnk = endp->active_list.head;
  while (lnk != nullptr) {
    xcomm_fd_t *fd = XCOMM_FD_OF(lnk);
    lnk = lnk->next;
    for (int tries = 0; tries < XCOMM_ACK_BATCH * 4; tries++) {
      if (fd->send_state != XCOMM_FD_INIT_HDR || fd->sock < 0) break;
      xcomm_msg_t *m = next_to_send(endp, fd);
      if (m == nullptr || m->hdr.type != XCOMM_MSG_ACK) break;
      int rc = xcomm_send_handler(ctx, endp, fd);
      if (rc < 0 && rc != XCOMM_ERR_PARTIAL_WRITE && rc != XCOMM_ERR_NOMSG &&
          rc != XCOMM_ERR_RECONNECT_PENDING) {
        xcomm_fd_shutdown(endp, fd);
        break;
      }
    }
  }
}

bool xcomm_ack_next(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (fd->send_state != XCOMM_FD_INIT_HDR || fd->sock < 0) return false;
  xcomm_msg_t *m = next_to_send(endp, fd);
  return m != nullptr && m->hdr.type == XCOMM_MSG_ACK;
}

int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                       xcomm_fd_t **reconnected) {
  if (fd == nullptr) {
    SM_WARNING("%s: fd is NULL!\n", "xcomm_recv_handler");
    return XCOMM_ERR_SEND;
  }
  if (is_server(endp) && fd == &endp->fds[0]) {
    SM_DETAIL("Callng xcomm_accept \n");
    int rc = xcomm_accept(endp, fd);
    if (rc != 0) {
      SM_ERROR("%s: xcomm_accept got error %d \n", endp->name, rc);
      return rc;
    }
    SM_DETAIL("xcomm_accept succeeded s:%p \n", (void *)fd);
    return 0;
  }
  for (int round = 0; round < endp->msgs_per_call; round++) {
    if (fd->sock < 0 || !(fd->state & XCOMM_FD_ACTIVE)) return XCOMM_ERR_NOMSG;
    if (fd->receive_state == XCOMM_FD_SSL_ACCEPT) {
      const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
      int rc = tls != nullptr ? tls->accept(endp, fd) : XCOMM_ERR_AUTH;
      if (rc == XCOMM_ERR_NOMSG) return 0;
      if (rc != 0) {
        char l[64];
        SM_NOTICE("xcomm_ssl_accept failed for (%s), rc=%d\n", xcomm_fd_local(fd, l, sizeof l),
                  rc);
        return rc;
      }
      fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    }
    if (fd->receive_state == XCOMM_FD_RECEIVE_HDR) {
      uint8_t peeked[XCOMM_HDR_PEEK_SIZE];
      int held = xcomm_recv_hdr(ctx, endp, fd, peeked, reconnected);
      if (held < 0) return held;
      if (held < XCOMM_HDR_SIZE) return 0;
      int rc = setup_receive(ctx, endp, fd, held, reconnected);
      if (rc <= 0) return rc;
    }
    if (fd->receive_state != XCOMM_FD_RECEIVE_DATA) continue;
    if (fd->receive_msg == nullptr) return XCOMM_ERR_ENDP;
    int rc = xcomm_recv_data_async(ctx, endp, fd, reconnected);
    if (rc <= 0) return rc;
    // The message is whole: take it off the connection and count it before
    // dispatch, so that a reconnect started by the ACK it causes already
    // reports it as received.
    xcomm_msg_t *m = fd->receive_msg;
    fd->receive_msg = nullptr;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    if (m->status == XCOMM_MSG_FAILED) {
      // A duplicate is dropped and does not move next_recv on.
      xcomm_release_msg(m);
      continue;
    }
    bool counts = !(m->hdr.type == XCOMM_MSG_NEGOTIATE && fd->reconnect.cnt > 0);
    if (counts) fd->next_recv++;
    rc = xcomm_msg_handler(ctx, endp, fd, m);
    if (rc < 0) return rc;
    // A resumed connection takes this socket over in the wait loop before
    // anything more is read from it.
    if (reconnected != nullptr && *reconnected != nullptr && *reconnected != fd) return 0;
  }
  return 0;
}

bool xcomm_reads_ahead(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  return fd->ssl == nullptr && !(endp->state & XCOMM_ENDP_SERVER);
}

bool xcomm_holds_message(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
  if (!xcomm_reads_ahead(endp, fd) || fd->receive_state != XCOMM_FD_RECEIVE_HDR ||
      fd->peek_bytes_available < XCOMM_HDR_SIZE)
    return false;
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(const_cast<xcomm_endp_t *>(endp), fd->peek_buf, &h);
  uint32_t body = h.type == XCOMM_MSG_NEGOTIATE ? 0 : xcomm_hdr_body_size(&h);
  // What the header's set-up needs before the body is read into its buffers.
  uint64_t need = XCOMM_HDR_SIZE + (uint64_t)body;
  if (need > (uint64_t)endp->peek_sz) need = (uint64_t)endp->peek_sz;
  return (uint64_t)fd->peek_bytes_available >= need;
}
