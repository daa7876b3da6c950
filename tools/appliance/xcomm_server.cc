// xcomm server loop of the appliance: listen on port@address, hand every
// completed message to the service, release what the transport finished
// with, and cut connections after every drop_after messages when told to.
//
// A cut is abrupt (the socket is reset), so the client meets a transport
// error and, with reconnect granted, resumes the same logical connection.
//
// Large messages, arriving or sent, come from a pool of buffers that are
// used again once the transport or the service lets go of them: a data
// message costs no allocation and no clearing of its body.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <string>
#include <unordered_map>

#include "lib/stdmsg.h"
#include "lib/xcomm_ssl.h"
#include "tools/appliance/appliance.h"

namespace {

// Bodies up to this size are allocated as they come; the pool is for data.
const uint32_t k_pool_min = 65536;
// Spare buffers kept at most; more are freed when they come back.
const size_t k_pool_spare = 128;

// The server whose loop runs on this thread (release callbacks get no
// context of their own).
thread_local xcomm_server *t_srv = nullptr;

// Messages received per connection record since its last cut.
struct drop_state {
  xcomm_server *srv = nullptr;
  std::unordered_map<xcomm_fd_t *, long> count;
};

xcomm_msg_t *pool_alloc(xcomm_endp_t *endp, xcomm_fd_t *, const uint8_t *peeked) {
  auto *st = static_cast<drop_state *>(endp->user_data);
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(endp, peeked, &h);
  uint32_t size = xcomm_hdr_body_size(&h);
  if (size > endp->max_body) return nullptr;
  return st != nullptr ? xcomm_server_msg(st->srv, size) : xcomm_new_msg((int)size);
}

int pool_release(xcomm_msg_t *m) {
  if (t_srv != nullptr)
    xcomm_server_release(t_srv, m);
  else
    xcomm_release_msg(m);
  return 0;
}

// The transport gives unacknowledged messages back only by letting go of
// their slot once written; they are freed here then.
void free_sent_noacks(xcomm_server *srv) {
  auto &l = srv->noack_sent;
  for (auto it = l.begin(); it != l.end();) {
    xcomm_msg_t *m = *it;
    if (m->pmsg == nullptr && m->bytes_processed == (uint32_t)m->total_bytes) {
      xcomm_server_release(srv, m);
      it = l.erase(it);
    } else {
      ++it;
    }
  }
}

void cut_connection(xcomm_server *srv, xcomm_fd_t *fd) {
  xcomm_endp_t *endp = &srv->endp;
  ost_mutex_lock(&endp->lock);
  if ((fd->state & XCOMM_FD_ACTIVE) && fd->sock >= 0) {
    reset_on_close(fd->sock);
    if (xcomm_fd_try_reconnect(&srv->ctx, endp, fd) != 0) xcomm_fd_shutdown(endp, fd);
    srv->drops++;
  }
  ost_mutex_unlock(&endp->lock);
}

// Marks the messages the server sends itself, which come back to the
// completed list once acknowledged or cancelled.
char g_own_marker;

bool is_data(const xcomm_msg_t *m) {
  return m->user != &g_own_marker && m->status == XCOMM_MSG_DONE &&
         (m->hdr.type == XCOMM_MSG_REQ || m->hdr.type == XCOMM_MSG_SEND ||
          m->hdr.type == XCOMM_MSG_NOACK) &&
         m->fd != nullptr;
}

void forget_closed(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
  auto *st = static_cast<drop_state *>(endp->user_data);
  if (st == nullptr) return;
  st->count.erase(fd);
  if (st->srv->on_close != nullptr) st->srv->on_close(st->srv, fd);
}

}  // namespace

xcomm_msg_t *xcomm_server_msg(xcomm_server *srv, uint32_t len) {
  if (srv->big_body == 0 || len <= k_pool_min || len > srv->big_body)
    return xcomm_new_msg((int)len);
  if (!srv->spare.empty()) {
    xcomm_msg_t *m = srv->spare.back();
    srv->spare.pop_back();
    return xcomm_init_msg(m, (int)len);
  }
  // One allocation the size of the pool's buffers, cleared once.
  xcomm_msg_t *m = xcomm_new_msg((int)srv->big_body);
  if (m == nullptr) return nullptr;
  srv->pooled.insert(m);
  srv->big_made++;
  if (srv->opts != nullptr && srv->opts->msgs_made != nullptr) ++*srv->opts->msgs_made;
  return xcomm_init_msg(m, (int)len);
}

void xcomm_server_release(xcomm_server *srv, xcomm_msg_t *m) {
  if (m == nullptr) return;
  if (srv->pooled.count(m) != 0) {
    if (srv->spare.size() < k_pool_spare) {
      srv->spare.push_back(m);
      return;
    }
    srv->pooled.erase(m);
  }
  xcomm_release_msg(m);
}

int xcomm_server_reply(xcomm_server *srv, xcomm_msg_t *answered, xcomm_msg_t *msg) {
  msg->user = &g_own_marker;
  msg->fd = answered->fd;
  msg->hdr.tag = answered->hdr.tag;
  if (msg->hdr.type == XCOMM_MSG_RSP) msg->hdr.rpc_id = answered->hdr.rpc_id;
  int rc;
  // Every slot may be taken by replies awaiting their ACKs: serve a round and retry.
  while ((rc = xcomm_send_msg(&srv->ctx, &srv->endp, msg, 0)) == XCOMM_ERR_BUSY) {
    struct timeval tv = {1, 0};
    xcomm_select(&srv->ctx, &srv->endp, &tv);
  }
  if (rc == 0 && msg->hdr.type == XCOMM_MSG_NOACK) srv->noack_sent.push_back(msg);
  return rc;
}

int xcomm_server_run(xcomm_server *srv, int port, const std::atomic<bool> *stop) {
  int rc = xcomm_ctx_init(&srv->ctx);
  if (rc != 0) return rc;
  std::string name = std::to_string(port) + "@" + srv->opts->listen;
  rc = xcomm_endp_init(&srv->ctx, &srv->endp, name.c_str(), 256, 1024, 0,
                       srv->use_poll ? XCOMM_ENDP_F_POLL : 0);
  if (rc != 0) {
    SM_ERROR("%s: cannot serve on %s - %s\n", "xcomm_server_run", name.c_str(), lib_err_name(rc));
    xcomm_ctx_shutdown(&srv->ctx);
    return rc;
  }
  if (!srv->opts->tls_dir.empty()) {
    rc = xcomm_ssl_set_cert_paths(srv->opts->tls_dir.c_str(), &srv->endp);
    if (rc != 0) {
      xcomm_ctx_shutdown(&srv->ctx);
      return rc;
    }
  }
  drop_state drops;
  drops.srv = srv;
  t_srv = srv;
  if (srv->big_body != 0) {
    srv->endp.xcomm_alloc_cb = pool_alloc;
    srv->endp.xcomm_release_cb = pool_release;
  }
  srv->endp.peek_sz = srv->peek_sz;
  srv->endp.msgs_per_call = 1;
  srv->endp.reconnect_timeout = srv->opts->reconnect_timeout;
  srv->endp.user_data = &drops;
  srv->endp.xcomm_close_cb = forget_closed;
  // The first round listens; only then is the service ready.
  struct timeval zero = {0, 0};
  rc = xcomm_select(&srv->ctx, &srv->endp, &zero);
  if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
    SM_ERROR("%s: cannot listen on %s - %s\n", "xcomm_server_run", name.c_str(), lib_err_name(rc));
    srv->endp.user_data = nullptr;
    xcomm_ctx_shutdown(&srv->ctx);
    t_srv = nullptr;
    return rc;
  }
  if (srv->opts->ready != nullptr) ++*srv->opts->ready;
  while (!stop->load()) {
    xcomm_msg_t *m = nullptr;
    // While the service's thread works, a look that finds nothing waits
    // for that thread's next answer rather than for the sockets.
    bool working = srv->settle != nullptr && srv->settle(srv, false);
    struct timeval tv = {0, working ? 0 : 200000};
    rc = xcomm_endp_wait(&srv->ctx, &srv->endp, &m, &tv, 0);
    free_sent_noacks(srv);
    if (rc != 0 || m == nullptr) {  // time-outs and dropped connections
      if (working) srv->settle(srv, true);
      continue;
    }
    if (!is_data(m)) {
      // Our own replies coming back once acknowledged or cancelled, and
      // requests whose connection went away.
      if (m->rmsg != nullptr) xcomm_server_release(srv, m->rmsg);
      xcomm_server_release(srv, m);
      continue;
    }
    xcomm_fd_t *fd = m->fd;
    srv->received++;
    srv->on_msg(srv, m);
    long limit = srv->opts->drop_after;
    if (limit > 0 && ++drops.count[fd] >= limit) {
      drops.count[fd] = 0;
      cut_connection(srv, fd);
    }
  }
  // Work still out is answered while the connections are there.
  if (srv->settle != nullptr)
    while (srv->settle(srv, true)) {
    }
  srv->endp.user_data = nullptr;
  // Written ones are ours; the rest are still pending and go with the endpoint.
  free_sent_noacks(srv);
  srv->noack_sent.clear();
  xcomm_ctx_shutdown(&srv->ctx);
  for (xcomm_msg_t *m : srv->spare) xcomm_release_msg(m);
  srv->spare.clear();
  srv->pooled.clear();
  t_srv = nullptr;
  return 0;
}
