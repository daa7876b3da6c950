// xcomm connection set-up: client connect and reconnect, the negotiate
// exchange on both sides, resend after a reconnect, server listen and accept.
//
// Resend: after a break each side learns the next sequence number the peer
// expects and sends again, in queue order, every pending message the peer
// lacks, numbered on from that value.  Acknowledgements and one-way messages
// are not kept after sending, so a message the peer already has whose
// acknowledgement was lost in the break is completed by the reconnect itself,
// and acknowledgements not yet sent at the break are dropped.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <random>

#include "lib/eintr.h"
#include "lib/xcomm_int.h"

namespace {

// The server bit is set by xcomm_listen once listen has succeeded, so an endpoint that has not
// listened counts as a client here.
bool is_server(const xcomm_endp_t *endp) { return endp->state & XCOMM_ENDP_SERVER; }

// Draws a reconnect key from 1 to 0x7fff. Zero must not come out: the key travels in sz_l, and
// xcomm_get_negotiate_handler takes sz_l == 0 as a connection without reconnect data. After 0x7fff
// the counter holds 0x8000, which masks to 0, so a second draw gives 0x8001 & 0x7fff = 1.
uint16_t new_key(xcomm_endp_t *endp) {
  int v = endp->next_key++ & 0x7fff;
  if (v == 0) v = endp->next_key++ & 0x7fff;
  return (uint16_t)v;
}

// Connects fd->sock to fd->rsvc: 0, XCOMM_ERR_REFUSED at once on a refusal,
// XCOMM_ERR_CONN after connect_tries attempts one second apart.
int connect_tries(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *what) {
  char r[64];
  xcomm_fd_remote(fd, r, sizeof r);
  int err = 0;
  for (int i = 0; i < endp->connect_tries; i++) {
    if (connect(fd->sock, (struct sockaddr *)&fd->rsvc.addr, sizeof fd->rsvc.addr) == 0) return 0;
    err = xcomm_sock_errno();
    SM_DETAIL("%s: %s[%d]- errno: %d, errmsg: %s\n", endp->name, what, i, err, strerror(err));
    if (err == ECONNREFUSED) {
      SM_WARNING("%s to: %s failed: errno: %d, errmsg: %s\n", what, r, err, strerror(err));
      SM_DETAIL("%s: error - connection refused\n", endp->name);
      return XCOMM_ERR_REFUSED;
    }
    // An earlier attempt may have gone through after it reported an error; the retry then finds
    // the socket connected, which is success.
    if (err == EISCONN) return 0;
    // No pause after the last attempt: three tries sleep two seconds in all.
    if (i + 1 < endp->connect_tries) sleep(1);
  }
  SM_WARNING("%s to: %s failed: errno: %d, errmsg: %s\n", what, r, err, strerror(err));
  SM_DETAIL("%s: error - connection\n", endp->name);
  return XCOMM_ERR_CONN;
}

// Call this only after connect has succeeded, since the kernel settles the local address and port
// then. srv.addr stays in network order, while srv.port is kept in host order.
int read_local_addr(xcomm_fd_t *fd) {
  socklen_t len = sizeof fd->srv.addr;
  if (getsockname(fd->sock, (struct sockaddr *)&fd->srv.addr, &len) != 0) return -1;
  fd->srv.len = len;
  fd->srv.port = ntohs(fd->srv.addr.sin_port);
  return 0;
}

// Marks for resend every pending message of fd that the peer, expecting
// peer_next next, lacks; then numbers on from peer_next.
int resend_walk(xcomm_endp_t *endp, xcomm_fd_t *fd, uint32_t peer_next, const char *side) {
  endp->pending_sent = nullptr;  // messages marked below are to be sent again
  uint32_t my_next = fd->next_send;
  // Equal values mean that nothing is missing. A larger one would name messages this side has not
  // sent, so the two ends do not agree on the connection and it cannot be resumed.
  if (peer_next > my_next) {
    SM_ERROR("%s: peer expects seq_no(%u) beyond the last sent (%u)\n", side, peer_next,
             my_next);
    return XCOMM_ERR_NEGOTIATE;
  }
  // With next_send 10 and a peer that expects 7, three messages are missing: 7, 8 and 9.
  uint32_t missing = my_next - peer_next;
  if (missing > 0)
    SM_INFO("%s: peer reports missing %u msgs, seq_no(%u) thru (%u), need to resend\n", side,
            missing, peer_next, my_next - 1);
  uint32_t marked = 0;
  char buf[256];
  xcomm_link_t *l = endp->pending.head;
  while (l != nullptr) {
    // Read before the slot is handled, because the branches for acknowledgements and delivered
    // messages unlink it from the list.
    xcomm_link_t *next = l->next;
    xcomm_pmsg_t *slot = XCOMM_PMSG_OF(l);
    xcomm_msg_t *m = slot->msg;
    l = next;
    // The pending list is shared by all connections of the endpoint, so entries of other
    // connections are passed over.
    if (m == nullptr || m->fd != fd) continue;
    if (slot->is_ack) {
      // The reconnect itself tells the peer what arrived (it completes those
      // messages); an ACK still queued would now name a slot that may hold
      // another message.
      xcomm_remove_pending_ack(endp, slot);
      continue;
    }
    // Nothing of this message was written before the break; it goes out in its turn and needs no
    // mark.
    if (m->bytes_processed == 0) continue;
    SM_DEBUG("%s: checking for resend: %s\n", side, xcomm_format_msg(m, buf, sizeof buf));
    bool whole = m->bytes_processed == (uint32_t)m->total_bytes;
    // The peer counts this number as received, so the message must have been written in full. A
    // partial one here means that the sequence numbers of the two sides contradict each other.
    if (m->hdr.seq_no < peer_next) {
      if (!whole) {
        SM_ERROR("seq_no(%d), bytes_processed=%u,total_bytes=%u, not sent!\n", (int)m->hdr.seq_no,
                 m->bytes_processed, (unsigned)m->total_bytes);
        return XCOMM_ERR_NEGOTIATE;
      }
      // A response or a SEND was waiting only for its acknowledgement, so it is finished now. A
      // request stays pending, because its response is still to come.
      if (!slot->is_ack && (m->hdr.type == XCOMM_MSG_RSP || m->hdr.type == XCOMM_MSG_SEND)) {
        SM_DEBUG("%s: delivered, its ACK was lost: %s\n", side, buf);
        xcomm_remove_pending(endp, slot);
        xcomm_complete_msg(endp, m, XCOMM_MSG_DONE);
      }
      continue;
    }
    // The caller may have reused the body buffers, so the body can no longer be read again. A
    // message of only a header is not affected, as the header lives in the message itself.
    if ((m->flag & XCOMM_MSG_FLAG_RELEASED) && m->total_bytes > XCOMM_HDR_SIZE) {
      SM_ERROR("seq_no(%d), bytes processed (%d), total bytes(%d) released its iovec reference, "
               "can't resend!\n",
               (int)m->hdr.seq_no, (int)m->bytes_processed, m->total_bytes);
      return XCOMM_ERR_NEGOTIATE;
    }
    SM_DEBUG("%s: mark for resend: %s\n", side, buf);
    m->retries++;
    // Zero is the state of a message not yet written. If the connection breaks again before it is
    // sent, the next walk passes over it at the bytes_processed test and does not count it as a
    // retry.
    m->bytes_processed = 0;
    marked++;
  }
  if (marked < missing)
    SM_INFO("%s: %u of the missing msgs were acknowledgements or one-way and are not resent\n",
            side, missing - marked);
  if (marked > 0) SM_INFO("(%d) found, pending resend\n", (int)marked);
  // Rewinds the counter so that the resent messages close the gap. Say 7 and 9 are still pending,
  // 8 was an acknowledgement, and the peer expects 7: two of three are marked, and they go out as
  // 7 and 8. The error returns above leave next_send alone although some messages may be marked by
  // then, so the caller has to give the connection up.
  fd->next_send = peer_next;
  return 0;
}

// Looks in one list for the record a reconnect request means. The handle and key must be those the
// server gave out in its last negotiate reply, reconnect must be granted, and the request must
// have come in on the same local address. The requesting record itself, the listening record
// fds[0] and records still negotiating are left out. Returns null when nothing matches.
xcomm_fd_t *find_resumed(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h,
                         xcomm_list_t *list) {
  for (xcomm_link_t *l = list->head; l != nullptr; l = l->next) {
    xcomm_fd_t *old = XCOMM_FD_OF(l);
    if (old == fd || old == &endp->fds[0] || (old->state & XCOMM_FD_ACCEPTING)) continue;
    if (old->handle == h->tag && old->reconnect.key == h->sz_l && old->reconnect.allowed &&
        old->srv.addr.sin_addr.s_addr == fd->srv.addr.sin_addr.s_addr)
      return old;
  }
  return nullptr;
}

// Parks a broken connection: the record moves to the reconnect list and its socket is closed, but
// its sequence numbers, key and pending messages stay for the client's return. XCOMM_ERR_FD means
// that the record may not be parked, because it is still negotiating, has no reconnect granted or
// is not active. It is reached from xcomm_fd_try_reconnect and, when the client comes back first,
// from server_side.
int server_reconnect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if ((fd->state & XCOMM_FD_ACCEPTING) || !fd->reconnect.allowed ||
      !(fd->state & XCOMM_FD_ACTIVE))
    return XCOMM_ERR_FD;
  xcomm_remove_activefd(endp, fd);
  xcomm_insert_reconnectfd(endp, fd);
  // Kept for its client to come back to: no TLS close notification, which
  // would tell the client that the end is orderly.
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  if (fd->ssl != nullptr && tls != nullptr) tls->shutdown(fd, 1);
  xcomm_close(endp, fd);
  if (fd->send_msg != nullptr) {
    xcomm_msg_t *m = fd->send_msg;
    SM_DEBUG("reset partial response, seq_no(%d),bytes_processed=%u, total_bytes=%u\n",
             (int)m->hdr.seq_no, m->bytes_processed, (unsigned)m->total_bytes);
    // Only the reference is dropped. The message keeps its place in the pending list and its
    // bytes_processed, from which resend_walk later sees that it was begun and must be sent again
    // from the start.
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
  }
  return xcomm_fd_drop_partial_receive(endp, fd);
}

// Judges a client's negotiate whose sz_l is not 0 and records the outcome in fd;
// xcomm_send_negotiate builds the reply from it later. *reconnected is set only when an old
// connection is resumed, and the caller must then move the socket over to that record.
int server_side(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h,
                xcomm_fd_t **reconnected) {
  char l[64], r[64];
  xcomm_fd_local(fd, l, sizeof l);
  xcomm_fd_remote(fd, r, sizeof r);
  bool accepting = fd->state & XCOMM_FD_ACCEPTING;
  switch (h->sz_u) {
    case XCOMM_NEG_CONNECT: {
      SM_DEBUG("%s: client requesting to connect, local: %s remote: %s, key=0x%x\n", endp->name,
               l, r, h->sz_l);
      // A connect request is valid only as the opening message of an accepted socket; on an
      // established connection it is an error.
      if (h->gen_no != XCOMM_VERSION || !accepting) return XCOMM_ERR_NEGOTIATE;
      // Plain unless one side asks for TLS and both can do it. A client that proposes plain is
      // still moved to TLS when this endpoint wants it, and one that cannot do TLS is then turned
      // away.
      uint16_t reply = XCOMM_NEG_PLAIN;
      uint16_t flags = h->sz_l;
      bool tls_ok = (endp->flags & XCOMM_ENDP_TLS_CAPABLE) && xcomm_get_tls_ops() != nullptr;
      if (flags & XCOMM_NEG_TLS_CAPABLE) {
        if (h->rpc_id == XCOMM_NEG_TLS) {
          if (!tls_ok) return XCOMM_ERR_NEGOTIATE;
          reply = XCOMM_NEG_TLS;
        } else if (h->rpc_id == XCOMM_NEG_PLAIN) {
          if (endp->flags & XCOMM_ENDP_TLS_WANTED) {
            if (!tls_ok) return XCOMM_ERR_NEGOTIATE;
            reply = XCOMM_NEG_TLS;
          }
        } else {
          return XCOMM_ERR_NEGOTIATE;
        }
      } else if (endp->flags & XCOMM_ENDP_TLS_WANTED) {
        return XCOMM_ERR_NEGOTIATE;
      }
      bool grant = flags & XCOMM_NEG_RECONNECT_OK;
      // Reconnect needs both sides: the client must have offered it, and the server must have a
      // non-zero time for which it keeps broken connections.
      fd->reconnect.allowed = grant && endp->reconnect_timeout != 0;
      fd->reconnect.rpc_id = reply;
      fd->reconnect.object = fd->handle;
      fd->reconnect.key = new_key(endp);
      fd->neg_kind = XCOMM_NEG_CONNECT;
      fd->neg_flags = flags;
      fd->neg_reply_rpc = reply;
      return 0;
    }
    case XCOMM_NEG_RECONNECT: {
      SM_INFO("%s: client requesting re-connect, key=%d, seq_no=%d, gen_no=%d, local: %s remote: "
              "%s\n",
              endp->name, h->sz_l, (int)h->seq_no, (int)h->gen_no, l, r);
      // Counts requests, so those refused below are included.
      endp->reconnect_cnt++;
      if (!accepting) return XCOMM_ERR_NEGOTIATE;
      // The active list comes first because the client may notice a break, and return, before the
      // server's old socket reports any error.
      xcomm_fd_t *old = find_resumed(endp, fd, h, &endp->active_list);
      bool was_active = old != nullptr;
      if (old == nullptr) old = find_resumed(endp, fd, h, &endp->reconnect_list);
      if (old == nullptr) {
        SM_WARNING("%s: client reconnect failed, key=%d, local: %s remote: %s\n", endp->name,
                   h->sz_l, l, r);
        return XCOMM_ERR_NEGOTIATE;
      }
      SM_INFO("%s: client to be reconnected, sock=%u, local: %s remote: %s\n", endp->name,
              (unsigned)fd->sock, l, r);
      // The old socket may not have failed on this side yet: give it up the
      // same way a transport error would.
      if (was_active && server_reconnect(endp, old) != 0) return XCOMM_ERR_NEGOTIATE;
      xcomm_remove_reconnectfd(endp, old);
      // For a while both records are on the active list: the old one with the connection's
      // history, the fresh one with the live socket. xcomm_server_take_over joins them.
      xcomm_insert_activefd(endp, old);
      fd->reconnect.allowed = 1;
      fd->reconnect.object = old->handle;
      // Each resume hands out a new key, so a later request that still carries the previous key no
      // longer finds this record.
      fd->reconnect.key = old->reconnect.key = new_key(endp);
      old->reconnect.cnt++;
      // A count above 0 in the fresh record is what makes xcomm_server_complete_accept answer with
      // a reconnect reply instead of a connect reply.
      fd->reconnect.cnt = old->reconnect.cnt;
      fd->reconnect.rpc_id = old->reconnect.rpc_id;
      fd->neg_reply_rpc = old->neg_reply_rpc;  // TLS is resumed as it was settled
      fd->neg_kind = XCOMM_NEG_RECONNECT;
      SM_INFO("client reports last_recv seq_no(%u), server last_sent(%u), checking pending "
              "msgs(%u) for resend\n",
              h->gen_no ? h->gen_no - 1 : 0, old->next_send ? old->next_send - 1 : 0,
              (unsigned)endp->active_cnt);
      // In a reconnect request gen_no holds the next sequence number the client expects, not a
      // protocol version.
      int rc = resend_walk(endp, old, h->gen_no, endp->name);
      if (rc != 0) {
        // The walk may already have completed or marked some messages, so the old record is shut
        // down instead of being parked once more.
        xcomm_fd_shutdown(endp, old);
        return rc;
      }
      // The reply is sent on the fresh record, so it needs the resumed connection's counters: the
      // client reads them as seq_no and gen_no and decides from them what to resend.
      fd->next_send = old->next_send;
      fd->next_recv = old->next_recv;
      *reconnected = old;
      return 0;
    }
    case XCOMM_NEG_DISCONNECT:
      SM_DEBUG("%s: client requesting disconnect, local: %s remote: %s\n", endp->name, l, r);
      if (accepting) return XCOMM_ERR_NEGOTIATE;
      // With this cleared, server_reconnect refuses the record, so the close that follows is final
      // and nothing is parked for a client that is leaving.
      fd->reconnect.allowed = 0;
      return 0;
    default:
      return XCOMM_ERR_NEGOTIATE;
  }
}

// Takes in a server reply whose sz_l is not 0. A connect reply is finished here, including the TLS
// handshake if the server chose TLS. A reconnect reply only leads to the resend walk, and
// client_reconnect does the handshake afterwards.
int client_side(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h,
                xcomm_fd_t **reconnected) {
  if (h->sz_u != XCOMM_NEG_CONNECT && h->sz_u != XCOMM_NEG_RECONNECT) return XCOMM_ERR_NEGOTIATE;
  // The handle and key are what the next reconnect request must present. A reconnect reply brings
  // a new key, so they are stored for both kinds.
  fd->reconnect.object = h->tag;
  fd->reconnect.key = h->sz_l;
  fd->reconnect.allowed = 1;
  if (reconnected != nullptr) *reconnected = fd;
  SM_DEBUG("remote rval=%u, seq_no=%d, gen_no=%d, rpc_id=%d, remote object:key to use for "
           "reconnect: (0x%llx:%d)\n",
           h->sz_l, (int)h->seq_no, (int)h->gen_no, h->rpc_id, (unsigned long long)h->tag,
           h->sz_l);
  if (h->sz_u == XCOMM_NEG_RECONNECT) {
    // These figures are only for the log, as the server resends by itself from the next_recv it
    // was sent. With seq_no 12 from the server and next_recv 10 here, p_sent is 11 and l_recv is
    // 9: two messages, 10 thru 11.
    uint32_t p_sent = h->seq_no ? h->seq_no - 1 : 0;
    uint32_t l_recv = fd->next_recv ? fd->next_recv - 1 : 0;
    if (p_sent > l_recv)
      SM_INFO("client missing %u msgs, seq_no(%u) thru (%u), server needs to resend\n",
              p_sent - l_recv, l_recv + 1, p_sent);
    return resend_walk(endp, fd, h->gen_no, "client");
  }
  // The server's connect reply used up one sequence number. A reconnect reply does not, and that
  // branch has returned before this point.
  fd->next_recv++;
  fd->reconnect.rpc_id = h->rpc_id;
  if (h->rpc_id == XCOMM_NEG_TLS) {
    SM_DEBUG("SSL TLS requested by server to complete connection\n");
    const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
    int rc = tls != nullptr ? tls->connect(endp, fd) : XCOMM_ERR_AUTH;
    if (rc != 0) {
      SM_ERROR("%s: xcomm_ssl_connect failed: rc=%d\n", endp->name, rc);
      return rc;
    }
    return 0;
  }
  if (h->rpc_id == XCOMM_NEG_PLAIN) {
    if (endp->flags & XCOMM_ENDP_TLS_WANTED) {
      SM_ERROR("SSL not supported by server\n");
      return XCOMM_ERR_NEGOTIATE;
    }
    return 0;
  }
  SM_ERROR("unexpected rpc_id recevied: %d\n", h->rpc_id);
  return XCOMM_ERR_NEGOTIATE;
}

// A reconnect needs a new socket, as one whose connection has broken cannot be connected again.
// The old local address is cleared until read_local_addr fills it in. If an option call fails, the
// new socket stays in fd->sock, and the next call closes it.
int client_resocket(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (fd->sock >= 0) xcomm_close_socket(fd->sock);
  fd->sock = socket(AF_INET, SOCK_STREAM, 0);
  memset(&fd->srv, 0, sizeof fd->srv);
  if (fd->sock < 0) return XCOMM_ERR_SOCKET;
  if (xcomm_set_sockopts(fd->sock, xcomm_unnamed_sockopts) != 0) return XCOMM_ERR_SOCKOPT;
  int rc = xcomm_set_config_sockopts(fd->sock);
  return rc;
}

// Brings a broken client connection back on a new socket while the caller waits: it may sleep
// between connect attempts and then wait up to negotiate_timeout for the reply. The record keeps
// its sequence numbers and pending messages throughout, which lets the two sides compare notes and
// resend.
int client_reconnect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (!(endp->state & XCOMM_ENDP_OPEN) || is_server(endp)) return XCOMM_ERR_ENDP;
  char r[64];
  SM_INFO("attempting re-connect to: %s\n", xcomm_fd_remote(fd, r, sizeof r));
  // This bit lets xcomm_get_negotiate_handler accept a negotiate reply on a connection already
  // marked connected. It also makes xcomm_fd_try_reconnect refuse a second attempt if an error
  // occurs inside this one.
  fd->state |= XCOMM_FD_RECONNECTING;
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  bool tls_on = fd->ssl != nullptr;
  if (fd->ssl != nullptr && tls != nullptr) tls->shutdown(fd, 1);
  fd->ssl = nullptr;
  // The message in progress goes back to the queue (the resend walk marks
  // it); a partly received message is lost with the old socket.
  fd->send_msg = nullptr;
  fd->send_state = XCOMM_FD_INIT_HDR;
  xcomm_fd_drop_partial_receive(endp, fd);
  int rc = client_resocket(endp, fd);
  if (rc != 0) {
    SM_WARNING("xcomm_client_resocket failed: rc=%d\n", rc);
  } else {
    rc = connect_tries(endp, fd, "re-connect");
  }
  xcomm_fd_t *settled = nullptr;
  if (rc == 0) {
    SM_INFO("%s: calling send_negotiate for re-connect, object:key=(0x%llx:%d)\n", endp->name,
            (unsigned long long)fd->reconnect.object, (int)fd->reconnect.key);
    rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEG_RECONNECT, fd);
    if (rc != 0) {
      SM_WARNING("%s: send_negotiate for re-connect failed - %d, key=%d\n", endp->name, rc,
                 (int)fd->reconnect.key);
      rc = XCOMM_ERR_NEGOTIATE;
    }
  }
  if (rc == 0) {
    rc = xcomm_get_negotiate(endp, fd, endp->negotiate_timeout, &settled);
    if (rc != 0) {
      SM_WARNING("%s: get_negotiate for re-connect failed for (%s) - %d\n", endp->name, r, rc);
      rc = XCOMM_ERR_NEGOTIATE;
    } else if (settled == nullptr) {
      SM_WARNING("%s: get_negotiate for re-connect unable to return fd for (%s) - %d\n",
                 endp->name, r, rc);
      rc = XCOMM_ERR_NEGOTIATE;
    } else {
      XCOMM_ASSERT(settled == fd);
    }
  }
  if (rc == 0 && read_local_addr(fd) != 0) {
    SM_DETAIL("%s: getsockname for reconnect - errno: %d, errmsg: %s\n", endp->name,
              xcomm_sock_errno(), strerror(xcomm_sock_errno()));
    rc = XCOMM_ERR_NAME;
  }
  if (rc == 0 && tls_on) {
    rc = tls != nullptr ? tls->connect(endp, fd) : XCOMM_ERR_AUTH;
    if (rc != 0) SM_WARNING("%s: xcomm_ssl_connect failed: rc=%d\n", endp->name, rc);
  }
  if (rc == 0) {
    char l[64];
    SM_INFO("%s: successfully re-connected local: %s remote: %s\n", endp->name,
            xcomm_fd_local(fd, l, sizeof l), r);
    fd->state |= XCOMM_FD_CONNECTED;
    xcomm_stamp(&fd->state_time);
    endp->reconnect_cnt++;
    endp->state |= XCOMM_ENDP_CLIENT;
  }
  // Cleared on failure too. XCOMM_FD_CONNECTED is not touched here, so the caller can try again.
  fd->state &= ~XCOMM_FD_RECONNECTING;
  return rc;
}

}  // namespace

// Connects the active connections one after another, each with its own negotiate exchange. The
// first failure ends the call: connections made before it stay connected, but the endpoint is not
// marked as a client.
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *rname) {
  ost_mutex_lock(&endp->lock);
  if (!(endp->state & XCOMM_ENDP_OPEN) || is_server(endp)) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_ENDP;
  }
  xcomm_svc_t remote;
  if (xcomm_name_to_svc(endp, &remote, rname) != 0) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_NAME;
  }
  // The list is copied because the lock is not held during the connect and negotiate steps below,
  // which can block for a long time.
  xcomm_fd_t *todo[256];
  int n = 0;
  for (xcomm_link_t *l = endp->active_list.head; l != nullptr && n < 256; l = l->next)
    todo[n++] = XCOMM_FD_OF(l);
  ost_mutex_unlock(&endp->lock);
  for (int i = 0; i < n; i++) {
    xcomm_fd_t *fd = todo[i];
    char r[64], l[64];
    ost_mutex_lock(&endp->lock);
    fd->rsvc = remote;
    SM_INFO("%s: connect to: %s\n", endp->name, xcomm_fd_remote(fd, r, sizeof r));
    ost_mutex_unlock(&endp->lock);
    int rc = connect_tries(endp, fd, "connect");
    if (rc != 0) return rc;
    rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEG_CONNECT, fd);
    if (rc != 0) {
      SM_ERROR("%s: send_negotiate failed for (%s) rc=%d\n", endp->name, r, rc);
      return XCOMM_ERR_NEGOTIATE;
    }
    xcomm_fd_t *settled = nullptr;
    rc = xcomm_get_negotiate(endp, fd, endp->negotiate_timeout, &settled);
    if (rc != 0) {
      SM_ERROR("%s: get_negotiate failed for (%s) rc=%d\n", endp->name, r, rc);
      // A TLS failure keeps its own code so that the caller can tell it from a failed negotiation;
      // everything else is reported as the latter.
      return rc == XCOMM_ERR_AUTH ? rc : XCOMM_ERR_NEGOTIATE;
    }
    if (read_local_addr(fd) != 0) {
      int e = xcomm_sock_errno();
      SM_ERROR("%s: getsockname - errno: %d, errmsg: %s\n", endp->name, e, strerror(e));
      return XCOMM_ERR_NAME;
    }
    SM_INFO("%s: successfully connected local: %s remote: %s\n", endp->name,
            xcomm_fd_local(fd, l, sizeof l), r);
    ost_mutex_lock(&endp->lock);
    // Set only after the negotiate exchange. From here on the handler rejects further negotiate
    // messages unless a reconnect is under way.
    fd->state |= XCOMM_FD_CONNECTED;
    xcomm_stamp(&fd->state_time);
    ost_mutex_unlock(&endp->lock);
  }
  ost_mutex_lock(&endp->lock);
  // From now on xcomm_listen refuses this endpoint.
  endp->state |= XCOMM_ENDP_CLIENT;
  ost_mutex_unlock(&endp->lock);
  return 0;
}

// The two roles send in different ways. A client writes its request straight to the socket and
// returns when all of it is out. A server queues its reply as an ordinary pending message, so that
// it never has to wait for a slow client. The kind decides what sz_l and gen_no mean: flags and
// version for a connect, key and next expected sequence number for a reconnect.
int xcomm_send_negotiate(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int kind, xcomm_fd_t *fd) {
  xcomm_hdr_t h;
  memset(&h, 0, sizeof h);
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = (uint8_t)kind;
  bool server = is_server(endp);
  if (!server) {
    // The client's negotiate takes no pending slot, so it carries this fixed id instead of a slot
    // index.
    h.msg_id = XCOMM_NEG_MSG_ID;
    h.seq_no = fd->next_send;
    switch (kind) {
      case XCOMM_NEG_CONNECT: {
        fd->version = XCOMM_VERSION;
        uint16_t flags = 0;
        if (endp->flags & XCOMM_ENDP_TLS_CAPABLE) flags |= XCOMM_NEG_TLS_CAPABLE;
        if (endp->reconnect_enabled) flags |= XCOMM_NEG_RECONNECT_OK;
        // With neither TLS nor reconnect on offer this is 0, and the server takes the short path
        // in xcomm_get_negotiate_handler.
        h.sz_l = flags;
        bool tls = (endp->flags & XCOMM_ENDP_TLS_WANTED) && xcomm_is_remote(&fd->srv);
        h.rpc_id = tls ? XCOMM_NEG_TLS : XCOMM_NEG_PLAIN;
        if (tls) SM_INFO("%s: request SSL TLS be used\n", endp->name);
        h.gen_no = fd->version;
        break;
      }
      case XCOMM_NEG_RECONNECT:
        h.sz_l = (uint16_t)fd->reconnect.key;
        h.rpc_id = fd->reconnect.rpc_id;
        h.gen_no = fd->next_recv;
        h.tag = fd->reconnect.object;
        break;
      case XCOMM_NEG_DISCONNECT:
        // Any non-zero value will do: the handler passes a message on to server_side only if sz_l
        // is not 0, and with 0 it accepts nothing but a connect.
        h.sz_l = 1;
        h.rpc_id = fd->reconnect.rpc_id;
        h.gen_no = fd->next_recv;
        break;
      default:
        return XCOMM_ERR_NEGOTIATE;
    }
    SM_INFO("sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(rval)=%d\n",
            (int)h.seq_no, (int)h.gen_no, h.rpc_id, (unsigned long long)h.tag, h.sz_l);
    uint8_t wire[XCOMM_HDR_SIZE];
    xcomm_hdr_hton(endp, wire, &h);
    size_t done = 0;
    // A write may take only part of the header: if 10 bytes go out first, the next round offers
    // the remaining 14 from wire + 10.
    while (done < XCOMM_HDR_SIZE) {
      xcomm_iolist_t list;
      list.cnt = 1;
      list.v[0] = {wire + done, XCOMM_HDR_SIZE - done};
      int err = 0;
      long rc = lib_retry_eintr([&] { return xcomm_sendmsg(endp, fd, &list, 0, &err); },
                                [&] { return err; });
      if (rc <= 0) {
        SM_WARNING("%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", endp->name, err, strerror(err));
        return XCOMM_ERR_SEND;
      }
      done += (size_t)rc;
    }
    // A reconnect request only reports next_send and does not use it up; the first resent or new
    // message still takes a number the server expects.
    if (kind != XCOMM_NEG_RECONNECT) fd->next_send++;
    return 0;
  }
  if (kind != XCOMM_NEG_CONNECT && kind != XCOMM_NEG_RECONNECT) return XCOMM_ERR_NEGOTIATE;
  xcomm_msg_t *m = xcomm_new_msg(0);
  if (m == nullptr) return XCOMM_ERR_NOMEM;
  m->hdr = h;
  m->hdr.seq_no = fd->next_send;
  if (kind == XCOMM_NEG_CONNECT) {
    // A client that sent no flags gets 0 back and so takes the short path as well, without storing
    // a handle or key.
    m->hdr.sz_l = fd->neg_flags == 0 ? 0 : (uint16_t)fd->reconnect.key;
    bool tls = fd->neg_reply_rpc == XCOMM_NEG_TLS && xcomm_is_remote(&fd->srv);
    m->hdr.rpc_id = tls ? XCOMM_NEG_TLS : XCOMM_NEG_PLAIN;
    // Records what was really agreed, since TLS chosen earlier falls back to plain when
    // xcomm_is_remote does not hold. A later reconnect reply repeats this value.
    fd->reconnect.rpc_id = m->hdr.rpc_id;
    if (tls) {
      SM_DEBUG("%s: request SSL TLS be used\n", endp->name);
      // Set before the reply is sent, because the next bytes from the client are then a TLS
      // handshake and not a message header.
      fd->receive_state = XCOMM_FD_SSL_ACCEPT;
    }
    m->hdr.gen_no = fd->version;
    // The client returns this handle as the tag of a reconnect request, where find_resumed looks
    // it up.
    m->hdr.tag = fd->handle;
  } else {
    m->hdr.sz_l = (uint16_t)fd->reconnect.key;
    m->hdr.rpc_id = fd->reconnect.rpc_id;
    // Tells the client which of its messages arrived, so that its own resend_walk can start from
    // there.
    m->hdr.gen_no = fd->next_recv;
    m->hdr.tag = fd->reconnect.object;
    // The client runs its TLS handshake again after this reply.
    if (fd->neg_reply_rpc == XCOMM_NEG_TLS && xcomm_is_remote(&fd->srv))
      fd->receive_state = XCOMM_FD_SSL_ACCEPT;
  }
  SM_DEBUG("sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(rval)=%d\n",
           (int)m->hdr.seq_no, (int)m->hdr.gen_no, m->hdr.rpc_id,
           (unsigned long long)m->hdr.tag, m->hdr.sz_l);
  xcomm_pmsg_t *slot = xcomm_insert_pending(endp, m);
  if (slot == nullptr) {
    // No slot took the message, so it still belongs to this function.
    xcomm_release_msg(m);
    return XCOMM_ERR_BUSY;
  }
  m->hdr.msg_id = (uint16_t)slot->id;
  m->fd = fd;
  m->total_bytes = XCOMM_HDR_SIZE;
  m->bytes_processed = 0;
  int rc = xcomm_send_handler(ctx, endp, fd);
  // A partial write is no failure: the rest of the reply stays with fd->send_msg and goes out
  // later, on the resumed record if xcomm_server_take_over has moved it there.
  if (rc >= 0 || rc == XCOMM_ERR_PARTIAL_WRITE || rc == XCOMM_ERR_RECONNECT_PENDING) return 0;
  return rc;
}

// Waits for one negotiate header and handles it. A negative timeout_s waits without limit, and 0
// only looks at what is there. Running out of time gives XCOMM_ERR_RCV, and an orderly close by
// the peer gives XCOMM_ERR_CLOSED.
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, int timeout_s,
                        xcomm_fd_t **reconnected) {
  struct timeval start, now;
  xcomm_stamp(&start);
  for (;;) {
    int wait_ms = -1;
    if (timeout_s >= 0) {
      xcomm_stamp(&now);
      // Worked out again on each pass, so that interrupted polls do not lengthen the wait. From
      // 10.9 s to 12.4 s this is 2000 - 500 = 1500 ms, which leaves 58500 ms of a 60 second limit.
      long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_usec - start.tv_usec) / 1000;
      wait_ms = (int)(timeout_s * 1000L - spent);
      if (wait_ms < 0) wait_ms = 0;
    }
    struct pollfd p = {};
    p.fd = fd->sock;
    p.events = POLLIN;
    int rc = poll(&p, 1, wait_ms);
    if (rc < 0 && xcomm_sock_errno() == EINTR) continue;
    if (rc < 0) return XCOMM_ERR_NOCONN;
    if (rc == 0) return XCOMM_ERR_RCV;
    break;
  }
  uint8_t wire[XCOMM_HDR_SIZE];
  xcomm_iolist_t list;
  list.cnt = 1;
  list.v[0] = {wire, XCOMM_HDR_SIZE};
  int err = 0;
  // Asks for exactly one header, so that bytes of whatever follows are not taken in here and lost
  // with the local buffer.
  long n = xcomm_recvmsg(endp, fd, &list, MSG_WAITALL, &err);
  if (n < 0) {
    SM_TRACE("%s: xcomm_recvmsg failed: %d:%s\n", endp->name, err, strerror(err));
    return XCOMM_ERR_RCV;
  }
  if (n == 0) return XCOMM_ERR_CLOSED;
  if (n != XCOMM_HDR_SIZE) {
    SM_ERROR("%s: invalid hdr size received: %d\n", endp->name, (int)n);
    return XCOMM_ERR_RCV;
  }
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(endp, wire, &h);
  return xcomm_get_negotiate_handler(endp, fd, &h, reconnected);
}

// Common entry for both roles. A non-zero sz_l means that flags or a key are present and goes to
// server_side or client_side. Zero is the simplest form, a plain connect without TLS or reconnect,
// and is settled right here.
int xcomm_get_negotiate_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h,
                                xcomm_fd_t **reconnected) {
  if (h->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  if (h->gen_no < fd->version) fd->version = (uint8_t)h->gen_no;
  endp->peer_version = h->gen_no;
  bool server = is_server(endp);
  if (!server && (fd->state & XCOMM_FD_CONNECTED) && !(fd->state & XCOMM_FD_RECONNECTING))
    return XCOMM_ERR_NEGOTIATE;  // a client negotiates only while connecting
  if (h->sz_l != 0)
    return server ? server_side(endp, fd, h, reconnected) : client_side(endp, fd, h, reconnected);
  if (h->gen_no != XCOMM_VERSION || h->rpc_id != XCOMM_NEG_PLAIN) return XCOMM_ERR_NEGOTIATE;
  if (server) {
    // A client that sent no flags cannot do TLS, so a server that wants TLS turns it away.
    if ((endp->flags & XCOMM_ENDP_TLS_WANTED) || h->sz_u != XCOMM_NEG_CONNECT ||
        !(fd->state & XCOMM_FD_ACCEPTING))
      return XCOMM_ERR_NEGOTIATE;
    fd->neg_kind = XCOMM_NEG_CONNECT;
    fd->neg_flags = 0;
    fd->neg_reply_rpc = XCOMM_NEG_PLAIN;
    fd->reconnect.object = fd->handle;
    return 0;
  }
  if (h->sz_u != XCOMM_NEG_CONNECT) return XCOMM_ERR_NEGOTIATE;
  fd->reconnect.rpc_id = XCOMM_NEG_PLAIN;
  // Counts the server's connect reply, as client_side does for the longer form.
  fd->next_recv++;
  if (reconnected != nullptr) *reconnected = fd;
  return 0;
}

// Second half of an accept, to be called once the client's negotiate has been judged and fd holds
// the result. The owner's callback may refuse the connection before a reply goes out. Only after
// the reply is sent or queued does the record change from accepting to accepted.
int xcomm_server_complete_accept(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  char l[64], r[64];
  xcomm_fd_local(fd, l, sizeof l);
  xcomm_fd_remote(fd, r, sizeof r);
  if (endp->xcomm_accept_cb != nullptr) {
    int rc = endp->xcomm_accept_cb(endp, fd);
    if (rc != 0) {
      SM_NOTICE("%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n", endp->name, rc,
                l, r);
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  int kind = fd->reconnect.cnt > 0 ? XCOMM_NEG_RECONNECT : XCOMM_NEG_CONNECT;
  int rc = xcomm_send_negotiate(ctx, endp, kind, fd);
  if (rc != 0) {
    SM_NOTICE("%s: accept negotiation failed - [%d], local:%s remote:%s\n", endp->name, rc, l, r);
    // The owner accepted this connection a moment ago, so it must hear that it is gone. No close
    // is reported when the accept callback itself refused.
    if (endp->xcomm_close_cb != nullptr) endp->xcomm_close_cb(endp, fd, XCOMM_ERR_DROPPED);
    return XCOMM_ERR_NEGOTIATE;
  }
  fd->state &= ~XCOMM_FD_ACCEPTING;
  fd->state |= XCOMM_FD_ACCEPTED;
  xcomm_stamp(&fd->state_time);
  return 0;
}

// Ends a server-side reconnect by giving the fresh record's socket to the old one. The old record
// keeps its own sequence counters, key and messages, so its users go on with the same pointer. The
// fresh record goes back to the free list.
void xcomm_server_take_over(xcomm_endp_t *endp, xcomm_fd_t *old, xcomm_fd_t *fresh) {
  old->sock = fresh->sock;
  old->srv = fresh->srv;
  old->rsvc = fresh->rsvc;
  old->ssl = fresh->ssl;
  old->receive_state = fresh->receive_state;
  // These bytes have already been read from the socket; without the copy the resumed connection
  // would lose the start of the client's next message.
  memcpy(old->peek_buf, fresh->peek_buf, sizeof old->peek_buf);
  old->peek_bytes_available = fresh->peek_bytes_available;
  // A reply not yet fully written goes on over the same socket first.
  if (fresh->send_msg != nullptr) {
    old->send_msg = fresh->send_msg;
    old->send_state = fresh->send_state;
    memcpy(old->send_hdr, fresh->send_hdr, sizeof old->send_hdr);
  }
  // The negotiate reply was queued under the fresh record. Left alone, it would point at a record
  // that is about to be given to some other connection.
  for (xcomm_link_t *l = endp->pending.head; l != nullptr; l = l->next) {
    xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
    if (m != nullptr && m->fd == fresh) m->fd = old;
  }
  xcomm_stamp(&old->state_time);
  // The socket and TLS session now belong to the old record. They are cleared before the callback
  // and the free list see the fresh one, so that neither can close them.
  fresh->sock = -1;
  fresh->ssl = nullptr;
  fresh->send_msg = nullptr;
  fresh->receive_msg = nullptr;
  fresh->peek_bytes_available = 0;
  xcomm_remove_activefd(endp, fresh);
  if (endp->xcomm_close_cb != nullptr) endp->xcomm_close_cb(endp, fresh, XCOMM_ERR_CLOSED);
  xcomm_insert_freefd(endp, fresh);
}

// What success means depends on the role. On a server, 0 says that the record is parked and waits
// for its client, with no socket. On a client, 0 says that the connection is up again, and the
// call may have blocked to get there. XCOMM_ERR_FD means that no reconnect is possible for this
// record.
int xcomm_fd_try_reconnect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
  SM_DEBUG("%s: endp[%p] fd[%p], sock=%d, state=%d, next_send=%u, next_recv=%u, reconnect "
           "allowed=%d\n",
           endp->name, (void *)endp, (void *)fd, fd->sock, (int)fd->state, fd->next_send,
           fd->next_recv, fd->reconnect.allowed);
  int rc;
  if (is_server(endp))
    rc = server_reconnect(endp, fd);
  else if (endp->reconnect_enabled && (fd->state & XCOMM_FD_CONNECTED) &&
           !(fd->state & XCOMM_FD_RECONNECTING))
    rc = client_reconnect(ctx, endp, fd);
  else
    rc = XCOMM_ERR_FD;
  SM_DEBUG("%s: endp[%p] fd[%p], sock=%d, state=%d, rc=%d\n", endp->name, (void *)endp,
           (void *)fd, fd->sock, (int)fd->state, rc);
  return rc;
}

// Turns an open endpoint into a server on the socket already held by fds[0]. An endpoint that has
// connected as a client is refused. TLS is prepared first, so a bad key or certificate shows up
// before any client can connect.
int xcomm_listen(xcomm_ctx_t *, xcomm_endp_t *endp) {
  if (!(endp->state & XCOMM_ENDP_OPEN) || (endp->state & XCOMM_ENDP_CLIENT))
    return XCOMM_ERR_ENDP;
  if ((endp->flags & XCOMM_ENDP_TLS_CAPABLE) && endp->ssl_ctx == nullptr) {
    const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
    int rc = tls != nullptr ? tls->initialize_ctx(endp) : XCOMM_ERR_AUTH;
    if (rc != 0) {
      SM_ERROR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", endp->name,
               endp->key_file ? endp->key_file : "NULL", rc);
      return rc;
    }
  }
  xcomm_fd_t *fd0 = &endp->fds[0];
  if (listen(fd0->sock, endp->max_fds) != 0) {
    SM_ERROR("%s: listen - errno: %d, errmsg: %s\n", endp->name, errno, strerror(errno));
    return XCOMM_ERR_LISTEN;
  }
  fd0->state |= XCOMM_FD_ACCEPTED;
  xcomm_stamp(&fd0->state_time);
  endp->state |= XCOMM_ENDP_SERVER;
  endp->next_key = 1;
  // Handles name connection records to their clients only; start them at an
  // unpredictable value so that they say nothing about the server.
  std::random_device rd;
  // Random bits fill the upper 48 bits, and the low 16 start at 0 for counting. Draws of
  // 0x12345678 and 0xabcd give 0x12345678abcd0000, and the first accepted connection gets the
  // handle ending in 0001.
  endp->next_handle = ((uint64_t)rd() << 32) | ((uint64_t)(rd() & 0xffff) << 16);
  return 0;
}

// Takes one connection from the listening socket and puts it on the active list, still to be
// negotiated. Each path returns 0: a connection that cannot be set up is dropped, and the listener
// carries on.
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *fd0) {
  struct sockaddr_in peer;
  socklen_t plen = sizeof peer;
  int s = accept(fd0->sock, (struct sockaddr *)&peer, &plen);
  if (s < 0) {
    int err = xcomm_sock_errno();
    SM_NOTICE("%s: accept failed - error %d:%s\n", endp->name, err, strerror(err));
    // These errors mean that the listening socket or the arguments are wrong, which waiting cannot
    // cure.
    XCOMM_ASSERT(err != EBADF && err != EFAULT && err != EINVAL && err != ENOTSOCK);
    // When accept fails for lack of resources the connection stays queued and the socket stays
    // readable, so without a pause the wait loop would spin.
    sleep(1);
    return 0;
  }
  struct sockaddr_in local;
  socklen_t llen = sizeof local;
  if (getsockname(s, (struct sockaddr *)&local, &llen) != 0) {
    int e = xcomm_sock_errno();
    SM_NOTICE("%s: getsockname failed - error %d:%s\n", endp->name, e, strerror(e));
    xcomm_close_socket(s);
    return 0;
  }
  xcomm_fd_t *fd = xcomm_get_fd(endp);
  if (fd == nullptr) {
    SM_NOTICE("%s: xcomm_get_fd failed - free_fds[%d]\n", endp->name, endp->free_fds);
    // All records are in use. The client sees its connection closed in place of a negotiate reply.
    xcomm_close_socket(s);
    return 0;
  }
  fd->sock = s;
  fd->srv.addr = local;
  fd->srv.port = ntohs(local.sin_port);
  fd->srv.len = llen;
  fd->rsvc.addr = peer;
  fd->rsvc.port = ntohs(peer.sin_port);
  fd->rsvc.len = plen;
  // One thread drives the whole endpoint, so a client that sends slowly must not hold up the
  // others in a blocking read.
  xcomm_set_nonblock(s);
  fd->handle = ++endp->next_handle;
  // Until the negotiate is done, this bit keeps the record from being parked by server_reconnect
  // or matched by find_resumed.
  fd->state |= XCOMM_FD_ACCEPTING;
  xcomm_insert_activefd(endp, fd);
  char l[64], r[64];
  SM_INFO("%s: accepted connection local: %s remote: %s\n", endp->name,
          xcomm_fd_local(fd, l, sizeof l), xcomm_fd_remote(fd, r, sizeof r));
  return 0;
}
