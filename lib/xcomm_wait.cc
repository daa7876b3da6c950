// xcomm wait loop: one round over all connections of an endpoint with select
// or poll (sending, reading, accepting, negotiate and reconnect time-outs),
// and the wait for a completed message built on it.  The caller's thread
// drives it; the endpoint lock is released only while blocked in the wait.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <thread>

#include "lib/xcomm_int.h"

namespace {

bool is_server(const xcomm_endp_t *endp) { return endp->state & XCOMM_ENDP_SERVER; }

long elapsed_us(const struct timeval &from, const struct timeval &to) {
  return (to.tv_sec - from.tv_sec) * 1000000L + (to.tv_usec - from.tv_usec);
}

long elapsed_ms(const struct timeval &from, const struct timeval &to) {
  return elapsed_us(from, to) / 1000;
}

// How long a wait polls before it sleeps.
const long kSpinBeforeSleepUs = 50;

bool send_ok(int rc) {
  return rc >= 0 || rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_PARTIAL_WRITE ||
         rc == XCOMM_ERR_RECONNECT_PENDING;
}

void shutdown_stale(xcomm_endp_t *endp, const struct timeval &now) {
  char l[64], r[64];
  xcomm_link_t *lnk = endp->active_list.head;
  while (lnk != nullptr) {
    xcomm_fd_t *fd = XCOMM_FD_OF(lnk);
    lnk = lnk->next;
    // A TLS handshake that does not finish is bounded like the negotiation.
    if (((fd->state & XCOMM_FD_ACCEPTING) || fd->receive_state == XCOMM_FD_SSL_ACCEPT) &&
        now.tv_sec - fd->state_time.tv_sec > endp->negotiate_timeout) {
      SM_WARNING("%s: negotiate timeout local: %s remote:%s\n", endp->name,
                 xcomm_fd_local(fd, l, sizeof l), xcomm_fd_remote(fd, r, sizeof r));
      xcomm_fd_shutdown(endp, fd);
    }
  }
  lnk = endp->reconnect_list.head;
  while (lnk != nullptr) {
    xcomm_fd_t *fd = XCOMM_FD_OF(lnk);
    lnk = lnk->next;
    if (now.tv_sec - fd->state_time.tv_sec > endp->reconnect_timeout) {
      SM_WARNING("%s: reconnect timeout from %s:%s\n", endp->name, endp->name,
                 is_server(endp) ? xcomm_fd_local(fd, l, sizeof l)
                                 : xcomm_fd_remote(fd, r, sizeof r));
      xcomm_fd_shutdown(endp, fd);
    }
  }
}

// What one round watches: the sockets, whether a TLS session already holds
// decrypted data and whether a read-ahead holds the next message (neither
// ever makes its socket readable).
struct ready_set {
  fd_set rd, wr;
  int maxfd = -1;
  int npoll = 0;
  bool buffered = false;
  bool ahead = false;
};

void watch(xcomm_endp_t *endp, ready_set &rs, int sock, bool write) {
  if (endp->use_poll) {
    if (rs.npoll >= 2 * endp->max_fds) return;
    endp->pollfds[rs.npoll].fd = sock;
    endp->pollfds[rs.npoll].events = write ? POLLOUT : POLLIN;
    endp->pollfds[rs.npoll].revents = 0;
    rs.npoll++;
  } else {
    FD_SET(sock, write ? &rs.wr : &rs.rd);
  }
  if (sock > rs.maxfd) rs.maxfd = sock;
}

// With poll, the first entry of the socket that reports anything decides
// what the connection is served for in this round.
void ready_for(xcomm_endp_t *endp, ready_set &rs, int sock, bool *rd, bool *wr) {
  *rd = *wr = false;
  if (endp->use_poll) {
    for (int i = 0; i < rs.npoll; i++) {
      struct pollfd &p = endp->pollfds[i];
      if ((int)p.fd != sock || p.revents == 0) continue;
      if (p.events == POLLOUT && (p.revents & POLLOUT))
        *wr = true;
      else
        *rd = true;  // data, hang-up and errors are found by reading
      return;
    }
    return;
  }
  *rd = FD_ISSET(sock, &rs.rd);
  *wr = FD_ISSET(sock, &rs.wr);
}

// Phase 1, under the endpoint lock: listens if the endpoint is neither
// client nor server yet, ends stale negotiations and reconnects, pushes
// pending output and fills rs with what to wait for.  0 or an error.
int gather(xcomm_ctx_t *ctx, xcomm_endp_t *endp, ready_set &rs, bool hold_acks) {
  ost_mutex_lock(&endp->lock);
  if (!(endp->state & XCOMM_ENDP_OPEN)) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_ENDP;
  }
  if (!(endp->state & (XCOMM_ENDP_CLIENT | XCOMM_ENDP_SERVER))) {
    int rc = xcomm_listen(ctx, endp);
    if (rc != 0) {
      bool tls = endp->flags & XCOMM_ENDP_TLS_CAPABLE;
      ost_mutex_unlock(&endp->lock);
      if (rc == XCOMM_ERR_AUTH && tls) {
        SM_WARNING("%s: unable to initialize SSL, retry later\n", endp->name);
        sleep(10);
      }
      return rc;
    }
  }
  FD_ZERO(&rs.rd);
  FD_ZERO(&rs.wr);
  struct timeval now;
  xcomm_stamp(&now);
  shutdown_stale(endp, now);

  xcomm_link_t *lnk = endp->active_list.head;
  while (lnk != nullptr) {
    xcomm_fd_t *fd = XCOMM_FD_OF(lnk);
    lnk = lnk->next;
    int rc = hold_acks && xcomm_ack_next(endp, fd) ? 0 : xcomm_send_handler(ctx, endp, fd);
    if (!send_ok(rc)) {
      xcomm_fd_shutdown(endp, fd);
      ost_mutex_unlock(&endp->lock);
      return rc;
    }
    if (!(fd->state & XCOMM_FD_ACTIVE) || fd->sock < 0) continue;
    if (!endp->use_poll && !xcomm_fits_fd_set(fd->sock)) {
      SM_WARNING("%s: socket %d beyond select's range\n", endp->name, fd->sock);
      continue;
    }
    if (rc == XCOMM_ERR_PARTIAL_WRITE) watch(endp, rs, fd->sock, true);
    watch(endp, rs, fd->sock, false);
    const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
    if (fd->ssl != nullptr && tls != nullptr && tls->pending != nullptr && tls->pending(fd) > 0)
      rs.buffered = true;
    if (xcomm_holds_message(endp, fd)) rs.ahead = true;
  }
  ost_mutex_unlock(&endp->lock);
  return 0;
}

// Phase 2, without the lock: waits with select or poll for what rs
// watches, at most timeout (none: no bound), across interruptions.  0 with
// the count of ready sockets in *ready, or an error.
int wait_ready(xcomm_ctx_t *ctx, xcomm_endp_t *endp, ready_set &rs,
               const struct timeval *timeout, int *ready) {
  struct timeval begin;
  xcomm_stamp(&begin);
  endp->last_select = begin;
  if (rs.maxfd < 0) {
    SM_WARNING("%s: fds_in_set is empty\n", endp->name);
    return XCOMM_ERR_NOCONN;
  }
  fd_set rd0 = rs.rd, wr0 = rs.wr;
  // A short look before sleeping: an answer on loopback or a near link
  // often comes within microseconds, and the sleep and wake-up cost more
  // than that (tens of microseconds each way on a virtual machine), once
  // per exchange on both sides.  Between looks the processor is offered to
  // whatever else may run on it.
  bool may_sleep = timeout == nullptr || timeout->tv_sec > 0 || timeout->tv_usec > 0;
  for (long spun = 0; may_sleep && spun >= 0 && spun < kSpinBeforeSleepUs;) {
    int n;
    if (endp->use_poll) {
      n = poll(endp->pollfds, (nfds_t)rs.npoll, 0);
    } else {
      rs.rd = rd0;
      rs.wr = wr0;
      struct timeval zero = {0, 0};
      n = select(rs.maxfd + 1, &rs.rd, &rs.wr, nullptr, &zero);
    }
    if (n > 0) {
      *ready = n;
      return 0;
    }
    if (n < 0) {
      if (xcomm_sock_errno() != EINTR) break;  // the sleeping wait below reports it
      if (ctx->intr) return XCOMM_ERR_INTR;
      if (endp->state & XCOMM_ENDP_SHUTDOWN) return XCOMM_ERR_NOCONN;
    }
    // The peer may be waiting for this very processor.
    std::this_thread::yield();
    struct timeval t;
    xcomm_stamp(&t);
    spun = elapsed_us(begin, t);
  }
  for (;;) {
    long left_ms = -1;
    if (timeout != nullptr) {
      struct timeval t;
      xcomm_stamp(&t);
      left_ms = timeout->tv_sec * 1000L + timeout->tv_usec / 1000 - elapsed_ms(begin, t);
      if (left_ms < 0) left_ms = 0;
    }
    int n;
    if (endp->use_poll) {
      n = poll(endp->pollfds, (nfds_t)rs.npoll, (int)left_ms);
    } else {
      rs.rd = rd0;
      rs.wr = wr0;
      struct timeval tv = {left_ms / 1000, (left_ms % 1000) * 1000};
      n = select(rs.maxfd + 1, &rs.rd, &rs.wr, nullptr, timeout != nullptr ? &tv : nullptr);
    }
    if (n >= 0) {
      *ready = n;
      return 0;
    }
    int err = xcomm_sock_errno();
    if (err != EINTR) {
      SM_WARNING("%s: select - errno: %d, errmsg: %s\n", endp->name, err, strerror(err));
      return XCOMM_ERR_BADSEL;
    }
    if (ctx->intr) return XCOMM_ERR_INTR;
    if (endp->state & XCOMM_ENDP_SHUTDOWN) return XCOMM_ERR_NOCONN;
    xcomm_stamp(&endp->last_select);
  }
}

// Phase 3, under the endpoint lock: reads from and writes to the
// connections the wait found ready.  A reconnect ends the round: on a
// server the new connection takes over the old one's state.
int serve_ready(xcomm_ctx_t *ctx, xcomm_endp_t *endp, ready_set &rs) {
  int result = 0;
  ost_mutex_lock(&endp->lock);
  xcomm_link_t *lnk = endp->active_list.head;
  while (lnk != nullptr) {
    xcomm_fd_t *fd = XCOMM_FD_OF(lnk);
    lnk = lnk->next;
    if (fd->sock < 0 || (!endp->use_poll && !xcomm_fits_fd_set(fd->sock))) continue;
    bool rd, wr;
    ready_for(endp, rs, fd->sock, &rd, &wr);
    if (!rd && rs.buffered && fd->ssl != nullptr) {
      const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
      rd = tls->pending != nullptr && tls->pending(fd) > 0;
    }
    if (!rd && rs.ahead) rd = xcomm_holds_message(endp, fd);
    if (rd) {
      SM_DETAIL("entering xcomm_recv_handler %p\n", (void *)fd);
      xcomm_fd_t *reconnected = nullptr;
      int rc = xcomm_recv_handler(ctx, endp, fd, &reconnected);
      if (rc < 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_ALLOC_WAIT) {
        if (rc != XCOMM_ERR_RECONNECT_PENDING) xcomm_fd_shutdown(endp, fd);
        ost_mutex_unlock(&endp->lock);
        SM_DETAIL("xcomm_recv_handler %p %d \n", (void *)fd, rc);
        return rc == XCOMM_ERR_RECONNECT_PENDING ? 0 : rc;
      }
      if (reconnected != nullptr) {
        if (is_server(endp)) {
          if (reconnected != fd) xcomm_server_take_over(endp, reconnected, fd);
          result = 0;
        } else {
          result = reconnected == fd ? XCOMM_ERR_NOMSG : XCOMM_ERR_ENDP;
        }
        SM_DETAIL("xcomm_recv_handler %p rc=%d\n", (void *)fd, result);
        break;
      }
      SM_DETAIL("xcomm_recv_handler %p rc=%d\n", (void *)fd, rc);
    } else if (wr) {
      int rc = xcomm_send_handler(ctx, endp, fd);
      if (!send_ok(rc)) {
        xcomm_fd_shutdown(endp, fd);
        ost_mutex_unlock(&endp->lock);
        return rc;
      }
    }
  }
  ost_mutex_unlock(&endp->lock);
  return result;
}

}  // namespace

namespace {

// One round; with hold_acks, acknowledgements next in line stay queued.
int select_round(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *timeout, bool hold_acks) {
  ready_set rs;
  int rc = gather(ctx, endp, rs, hold_acks);
  if (rc != 0) return rc;
  struct timeval zero = {0, 0};
  if (rs.buffered) timeout = &zero;
  int n = 0;
  // A message already read ahead is served without asking the sockets: a
  // look could only add what the next round finds anyway.
  if (!rs.ahead || rs.buffered) {
    rc = wait_ready(ctx, endp, rs, timeout, &n);
    if (rc != 0) return rc;
  }
  if (n == 0 && !rs.buffered && !rs.ahead) return XCOMM_ERR_TIMEOUT;
  return serve_ready(ctx, endp, rs);
}

}  // namespace

int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *timeout) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  return select_round(ctx, endp, timeout, false);
}

namespace {

// Acknowledgements queued and not yet sent, counted up to limit.
int queued_acks(const xcomm_endp_t *endp, int limit) {
  int n = 0;
  for (const xcomm_link_t *l = endp->pending.head; l != nullptr && n < limit; l = l->next)
    n += XCOMM_PMSG_OF(l)->is_ack != 0;
  return n;
}

bool held_back(const xcomm_endp_t *endp, const xcomm_msg_t *m) {
  const xcomm_fd_t *fd = m->fd;
  if (fd == nullptr) return false;
  if (fd->state & XCOMM_FD_RECONNECT) return true;
  if (is_server(endp) && m->hdr.type == XCOMM_MSG_REQ && fd->send_msg != nullptr &&
      fd->send_msg->bytes_processed > 0 &&
      fd->send_msg->bytes_processed < (uint32_t)fd->send_msg->total_bytes)
    return true;
  return false;
}

}  // namespace

int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    struct timeval *timeout, int mode) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  uint64_t seen_reconnects = endp->reconnect_cnt;
  SM_DETAIL(" entered msg: %p\n", msgp ? (void *)*msgp : nullptr);
  // A client waiting without a time-out is bounded: a peer that sends nothing
  // at all for sync_timeout seconds ends the wait with XCOMM_ERR_TIMEOUT.
  struct timeval bound;
  bool bounded = false;
  if (timeout == nullptr && !is_server(endp) && endp->sync_timeout > 0) {
    bound.tv_sec = endp->sync_timeout;
    bound.tv_usec = 0;
    timeout = &bound;
    bounded = true;
  }
  bool looked = false;
  for (;;) {
    ost_mutex_lock(&endp->lock);
    struct timeval now;
    xcomm_stamp(&now);
    long idle_s = now.tv_sec - endp->last_select.tv_sec;
    if (is_server(endp) && !xcomm_list_empty(&endp->completed) &&
        endp->last_select.tv_sec != 0 && idle_s >= XCOMM_SERVER_IDLE_LIMIT) {
      ost_mutex_unlock(&endp->lock);
      SM_NOTICE("%s: server failed to select for new msgs within %d seconds\n", endp->name,
                XCOMM_SERVER_IDLE_LIMIT);
      struct timeval zero = {0, 0};
      SM_DETAIL(" calling xcomm_select: %p\n", (void *)endp);
      int rc = xcomm_select(ctx, endp, &zero);
      if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
      SM_DETAIL("exiting xcomm_select: %p\n", (void *)endp);
      if (msgp == nullptr) return 0;
      continue;
    }
    if (msgp != nullptr) {
      for (xcomm_link_t *l = endp->completed.head; l != nullptr; l = l->next) {
        xcomm_msg_t *m = XCOMM_MSG_OF(l);
        if ((*msgp == nullptr || *msgp == m) && !held_back(endp, m)) {
          xcomm_list_unlink(&endp->completed, &m->link);
          endp->completed_cnt--;
          *msgp = m;
          ost_mutex_unlock(&endp->lock);
          SM_DETAIL("exited with msg: %p with success \n", (void *)m);
          return 0;
        }
      }
    }
    // Queued ACKs are not worth waiting for, but a reply already here is
    // taken in first: its ACK joins them and they leave in one write, not
    // one write (and one wake-up of the peer) each.
    struct timeval zero = {0, 0};
    bool look = false;
    if (mode == 1 && !looked && msgp != nullptr && timeout != XCOMM_WAIT_NO_BLOCK) {
      int q = queued_acks(endp, XCOMM_ACK_BATCH);
      look = q > 0 && q < XCOMM_ACK_BATCH;
    }
    if (mode == 1 && !look) xcomm_flush_acks(ctx, endp);
    if (mode == 1 && xcomm_list_empty(&endp->pending)) {
      ost_mutex_unlock(&endp->lock);
      SM_ERROR("%s: exited with msg: %p with no msg \n", endp->name,
               msgp ? (void *)*msgp : nullptr);
      return XCOMM_ERR_NOMSG;
    }
    ost_mutex_unlock(&endp->lock);
    if (timeout == XCOMM_WAIT_NO_BLOCK) {
      SM_DETAIL("exited with msg: %p with rc %d \n", msgp ? (void *)*msgp : nullptr, 0);
      return 0;
    }
    SM_DETAIL(" calling xcomm_select: %p\n", (void *)endp);
    int rc = look ? select_round(ctx, endp, &zero, true) : xcomm_select(ctx, endp, timeout);
    if (look) {
      looked = true;
      if (rc == XCOMM_ERR_TIMEOUT) continue;  // nothing there: the ACKs go, then the wait
    }
    if (rc < 0) {
      if (!is_server(endp) && rc == XCOMM_ERR_NOMSG && endp->reconnect_cnt != seen_reconnects) {
        SM_DETAIL("reconnect occurred during wait, retrying\n");
        seen_reconnects = endp->reconnect_cnt;
        continue;
      }
      if (bounded && rc == XCOMM_ERR_TIMEOUT)
        SM_ERROR("%s: nothing arrived within %d seconds\n", endp->name, endp->sync_timeout);
      SM_DETAIL("exited with msg: %p with rc %d \n", msgp ? (void *)*msgp : nullptr, rc);
      return rc;
    }
    SM_DETAIL("exiting xcomm_select: %p\n", (void *)endp);
    if (msgp == nullptr) {
      SM_DETAIL("exited with msg: %p with rc %d \n", (void *)nullptr, rc);
      return 0;
    }
  }
}
