// xcomm core: contexts, endpoints, connection lists, messages, pending slots,
// the wire header, the send and receive handlers and acknowledgements.
//
// Every handler runs with the endpoint lock held.  Input from the peer is
// hostile: a header is checked (type, sizes, slot ids, sequence) before any
// body is read or allocated, and a bad message is an error for that
// connection only.
#include "lib/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "lib/lib_util.h"
#include "lib/stdmsg.h"
#include "lib/xcomm_int.h"

namespace {
// Null until xcomm_set_tls_ops is called, so users test it before a call. Only the pointer is
// kept: the table must outlive every connection that uses it.
std::atomic<const xcomm_tls_ops_t *> g_tls_ops{nullptr};
}

void xcomm_set_tls_ops(const xcomm_tls_ops_t *ops) { g_tls_ops.store(ops); }
const xcomm_tls_ops_t *xcomm_get_tls_ops(void) { return g_tls_ops.load(); }

void xcomm_assert_fail(const char *expr, const char *file, int line) {
  stdmsg_log(file, line, STDMSG_PANIC, "Assertion \"%s\" failed\n", expr);
  fprintf(stderr, "Assertion \"%s\" failed: file \"%s\", line %d\n", expr, file, line);
  // abort need not flush stdio streams, so the line is pushed out first.
  fflush(stderr);
  abort();
}

void xcomm_stamp(struct timeval *tv) { xcomm_gettimeofday(tv, nullptr); }

const char *xcomm_fd_local(const xcomm_fd_t *fd, char *buf, size_t len) {
  return xcomm_svc_to_name(&fd->srv, buf, len);
}
const char *xcomm_fd_remote(const xcomm_fd_t *fd, char *buf, size_t len) {
  return xcomm_svc_to_name(&fd->rsvc, buf, len);
}

// ---------------------------------------------------------------- header --

void xcomm_hdr_hton(xcomm_endp_t *endp, uint8_t *buf, const xcomm_hdr_t *h) {
  // Fields go out one by one at fixed offsets, 24 bytes in all, so padding in xcomm_hdr_t never
  // reaches the wire. xcomm_hdr_ntoh has to mirror each offset and width.
  xcomm_put_u8(endp, buf + 0, h->type);
  xcomm_put_u8(endp, buf + 1, h->sz_u);
  xcomm_put_u16(endp, buf + 2, h->sz_l);
  xcomm_put_u16(endp, buf + 4, h->rpc_id);
  xcomm_put_u16(endp, buf + 6, h->msg_id);
  xcomm_put_u32(endp, buf + 8, h->seq_no);
  xcomm_put_u32(endp, buf + 12, h->gen_no);
  xcomm_put_u64(endp, buf + 16, h->tag);
}

void xcomm_hdr_ntoh(xcomm_endp_t *endp, const uint8_t *buf, xcomm_hdr_t *h) {
  xcomm_get_u8(endp, buf + 0, &h->type);
  xcomm_get_u8(endp, buf + 1, &h->sz_u);
  xcomm_get_u16(endp, buf + 2, &h->sz_l);
  xcomm_get_u16(endp, buf + 4, &h->rpc_id);
  xcomm_get_u16(endp, buf + 6, &h->msg_id);
  xcomm_get_u32(endp, buf + 8, &h->seq_no);
  xcomm_get_u32(endp, buf + 12, &h->gen_no);
  xcomm_get_u64(endp, buf + 16, &h->tag);
}

// Joins the split body length: sz_u 2 and sz_l 10 give 131082. The fields can express at most
// 16777215, so the sum cannot overflow.
uint32_t xcomm_hdr_body_size(const xcomm_hdr_t *h) {
  return (uint32_t)h->sz_u * 65536u + h->sz_l;
}

int xcomm_get_hdr_size(xcomm_endp_t *) { return XCOMM_HDR_SIZE; }

// -------------------------------------------------------------- messages --

xcomm_msg_t *xcomm_new_msg(int len) {
  if (len < 0 || len > XCOMM_MAX_BODY) return nullptr;
  void *mem = calloc(1, sizeof(xcomm_msg_t) + (size_t)len);
  return mem != nullptr ? xcomm_init_msg(mem, len) : nullptr;
}

// Turns raw memory into a message whose body directly follows the struct. mem must hold
// sizeof(xcomm_msg_t) + len bytes; only the struct part is cleared here. A len of 70000 is stored
// as sz_u 1 and sz_l 4464. With len 0 there is no scatter entry at all.
xcomm_msg_t *xcomm_init_msg(void *mem, int len) {
  XCOMM_ASSERT(mem != nullptr && len >= 0 && len <= XCOMM_MAX_BODY);
  xcomm_msg_t *m = (xcomm_msg_t *)mem;
  memset(m, 0, sizeof *m);
  m->magic = XCOMM_MAGIC_IN_USE;
  m->hdr.sz_u = (uint8_t)(len >> 16);
  m->hdr.sz_l = (uint16_t)(len & 0xffff);
  if (len > 0) {
    m->sgl[0].iov_base = m + 1;
    m->sgl[0].iov_len = (size_t)len;
    m->sgl_ents = 1;
  }
  return m;
}

// Default allocation callback. It sizes the message from the peeked header alone and returns null,
// before allocating, when the announced body exceeds the endpoint's max_body. The header fields
// themselves are not copied into the new message beyond the size.
xcomm_msg_t *xcomm_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *, const uint8_t *peeked) {
  xcomm_hdr_t h;
  xcomm_hdr_ntoh(endp, peeked, &h);
  uint32_t size = xcomm_hdr_body_size(&h);
  if (endp != nullptr && size > endp->max_body) return nullptr;
  return xcomm_new_msg((int)size);
}

int xcomm_release_msg(xcomm_msg_t *msg) {
  XCOMM_ASSERT(msg != nullptr);
  // The message must still carry the mark set by xcomm_init_msg. As msg itself goes to free, it
  // has to be the start of a heap block, which is what xcomm_new_msg returns.
  XCOMM_ASSERT(msg->magic == XCOMM_MAGIC_IN_USE);
  msg->magic = XCOMM_MAGIC_FREE;
  free(msg);
  return 0;
}

void xcomm_fd_set_object(xcomm_fd_t *fd, void *object) { fd->user_object = object; }
void *xcomm_fd_get_object(xcomm_fd_t *fd) { return fd->user_object; }

// Returns buf so that the call can stand as an argument of a log line. Text that does not fit is
// cut by snprintf and still terminated.
char *xcomm_format_msg(const xcomm_msg_t *m, char *buf, int len) {
  if (buf == nullptr || len <= 0) return buf;
  snprintf(buf, (size_t)len,
           "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
           "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
           (const void *)m, m->hdr.type, (int)xcomm_hdr_body_size(&m->hdr),
           (unsigned long long)m->hdr.tag, m->hdr.msg_id, m->hdr.rpc_id, (int)m->hdr.seq_no,
           (void *)m->fd, m->sgl_ents, m->status, m->retries, (int)m->flag);
  return buf;
}

// ---------------------------------------------------------- connections --

void xcomm_insert_freefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  // The index is the one field that survives the wipe. The memset clears the list link too, so the
  // connection must already be off every list and its socket closed, or both would be lost.
  int index = fd->index;
  memset(fd, 0, sizeof *fd);
  fd->sock = -1;
  fd->endp = endp;
  fd->version = XCOMM_VERSION;
  fd->index = index;
  xcomm_list_append(&endp->free_list, &fd->link);
  endp->free_fds++;
}

// Checks that a connection taken from the free list still looks as xcomm_insert_freefd left it. A
// field touched after the release stops the process here rather than leaking into the next
// connection.
void xcomm_validate_fd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(fd->sock == -1 && fd->endp == endp && fd->state == 0);
  XCOMM_ASSERT(fd->receive_state == 0 && fd->send_state == 0 && fd->version == XCOMM_VERSION);
  XCOMM_ASSERT(fd->next_send == 0 && fd->next_recv == 0);
  XCOMM_ASSERT(fd->receive_msg == nullptr && fd->send_msg == nullptr);
  XCOMM_ASSERT(fd->peek_bytes_available == 0 && fd->ssl == nullptr);
  XCOMM_ASSERT(fd->reconnect.allowed == 0 && fd->reconnect.key == 0 &&
               fd->reconnect.object == 0 && fd->reconnect.cnt == 0);
}

// The state bit and the list membership change together, because xcomm_fd_shutdown picks the list
// to unlink from by that bit. All connection lists share fd->link, so the connection must be on no
// other list.
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(!(fd->state & XCOMM_FD_ACTIVE));
  fd->state |= XCOMM_FD_ACTIVE;
  xcomm_stamp(&fd->state_time);
  xcomm_list_append(&endp->active_list, &fd->link);
  endp->active_fds++;
  SM_TRACE("%s: endp[%p] fd[%d] \n", "xcomm_insert_activefd", (void *)endp, fd->sock);
}

void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(fd->state & XCOMM_FD_ACTIVE);
  fd->state &= ~XCOMM_FD_ACTIVE;
  xcomm_stamp(&fd->state_time);
  xcomm_list_unlink(&endp->active_list, &fd->link);
  endp->active_fds--;
}

void xcomm_insert_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(!(fd->state & XCOMM_FD_RECONNECT));
  fd->state |= XCOMM_FD_RECONNECT;
  xcomm_stamp(&fd->state_time);
  xcomm_list_append(&endp->reconnect_list, &fd->link);
  endp->reconnect_fds++;
}

void xcomm_remove_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  XCOMM_ASSERT(fd->state & XCOMM_FD_RECONNECT);
  fd->state &= ~XCOMM_FD_RECONNECT;
  xcomm_stamp(&fd->state_time);
  xcomm_list_unlink(&endp->reconnect_list, &fd->link);
  endp->reconnect_fds--;
}

// When no connection is free, the one that has waited longest for a reconnect is given up: entries
// are appended at the tail, so it is at the head, and its shutdown puts it on the free list. The
// result is on no list, and the caller must either activate it or hand it to xcomm_insert_freefd.
// Needs the endpoint lock.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp) {
  if (xcomm_list_empty(&endp->free_list) && !xcomm_list_empty(&endp->reconnect_list))
    xcomm_fd_shutdown(endp, XCOMM_FD_OF(endp->reconnect_list.head));
  if (xcomm_list_empty(&endp->free_list)) return nullptr;
  xcomm_fd_t *fd = XCOMM_FD_OF(endp->free_list.head);
  xcomm_list_unlink(&endp->free_list, &fd->link);
  endp->free_fds--;
  xcomm_validate_fd(endp, fd);
  return fd;
}

// Ends only the transport side; lists, state bits and messages are the caller's business. TLS is
// shut down first, while the socket is still open. Resetting ssl and sock makes a second call skip
// both steps.
void xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  char l[64], r[64];
  SM_INFO("%s: closing connection local: %s remote: %s, reconnect allowed=%d\n", endp->name,
          xcomm_fd_local(fd, l, sizeof l), xcomm_fd_remote(fd, r, sizeof r),
          fd->reconnect.allowed);
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  if (fd->ssl != nullptr && tls != nullptr) tls->shutdown(fd, 0);
  fd->ssl = nullptr;
  if (fd->sock >= 0) xcomm_close_socket(fd->sock);
  fd->sock = -1;
}

const xcomm_sockopt_t *xcomm_table_for(const char *name) {
  return (name != nullptr && name[0] != '\0') ? xcomm_named_sockopts : xcomm_unnamed_sockopts;
}

// Takes the endpoint lock itself, twice, and works without it in between. During that time the
// connection is on no list, so nobody else can find it. Success makes it active; every failure
// goes through the label at the end, which closes the socket and frees the connection.
int xcomm_socket(xcomm_endp_t *endp, const xcomm_sockopt_t *table, const char *name) {
  ost_mutex_lock(&endp->lock);
  xcomm_fd_t *fd = xcomm_get_fd(endp);
  ost_mutex_unlock(&endp->lock);
  if (fd == nullptr) return XCOMM_ERR_NOCONN;
  int rc = 0;
  int sock = -1;
  bool named = name != nullptr && name[0] != '\0';
  if (xcomm_name_to_svc(endp, &fd->srv, name) != 0) {
    rc = XCOMM_ERR_NAME;
    goto fail;
  }
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    int e = xcomm_sock_errno();
    SM_ERROR("%s: socket() - errno: %d, errmsg: %s\n", "xcomm_socket", e, strerror(e));
    rc = XCOMM_ERR_SOCKET;
    goto fail;
  }
  if (xcomm_set_sockopts(sock, table) != 0) {
    rc = XCOMM_ERR_SOCKOPT;
    goto fail;
  }
  rc = xcomm_set_config_sockopts(sock);
  if (rc != 0) {
    SM_ERROR("%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", "xcomm_socket",
             errno, strerror(errno));
    goto fail;
  }
  if (named) {
    bounded_strcpy(endp->name, name, sizeof endp->name);
    int attempt;
    for (attempt = 0; attempt < 5; attempt++) {
      // Waits 0, 2, 4, 6 and 8 seconds before the five attempts, so a name that stays taken blocks
      // the caller for 20 seconds, with the endpoint lock released.
      if (attempt > 0) sleep(2 * attempt);
      SM_DEBUG("bind to name=%s\n", name);
      if (bind(sock, (struct sockaddr *)&fd->srv.addr, sizeof fd->srv.addr) == 0) break;
      int e = xcomm_sock_errno();
      SM_NOTICE("%s: bind failed - errno: %d, errmsg: %s \n", "xcomm_socket", e, strerror(e));
    }
    if (attempt == 5) {
      rc = XCOMM_ERR_BIND;
      goto fail;
    }
    socklen_t len = sizeof fd->srv.addr;
    // Reads the address back because a bind to port 0 lets the system choose the port; srv then
    // holds the real one.
    if (getsockname(sock, (struct sockaddr *)&fd->srv.addr, &len) != 0) {
      int e = xcomm_sock_errno();
      SM_ERROR("%s: getsockname - errno: %d, errmsg: %s\n", "xcomm_socket", e, strerror(e));
      rc = XCOMM_ERR_NAME;
      goto fail;
    }
    fd->srv.len = len;
    fd->srv.port = ntohs(fd->srv.addr.sin_port);
  } else {
    memset(&fd->srv, 0, sizeof fd->srv);
  }
  // Set only now, so on the failure path the socket exists only in the local variable and is
  // closed exactly once.
  fd->sock = sock;
  ost_mutex_lock(&endp->lock);
  xcomm_insert_activefd(endp, fd);
  ost_mutex_unlock(&endp->lock);
  return 0;
fail:
  if (sock >= 0) xcomm_close_socket(sock);
  ost_mutex_lock(&endp->lock);
  xcomm_insert_freefd(endp, fd);
  ost_mutex_unlock(&endp->lock);
  return rc;
}

// ---------------------------------------------------------- pending slots --

xcomm_pmsg_t *xcomm_insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg) {
  // Null means that all oreqs slots are in use; the message is then untouched and stays with the
  // caller. Otherwise slot and message point at each other until xcomm_remove_pending parts them.
  if (xcomm_list_empty(&endp->free_slots)) return nullptr;
  XCOMM_ASSERT(msg->pmsg == nullptr);
  xcomm_pmsg_t *slot = XCOMM_PMSG_OF(endp->free_slots.head);
  xcomm_list_unlink(&endp->free_slots, &slot->link);
  endp->free_pmsgs--;
  slot->msg = msg;
  msg->pmsg = slot;
  msg->status = XCOMM_MSG_BUSY;
  xcomm_list_append(&endp->pending, &slot->link);
  endp->active_cnt++;
  return slot;
}

namespace {

// The pending-sent mark moves back over a link leaving the list.
void unlink_pending(xcomm_endp_t *endp, xcomm_link_t *l) {
  // prevp addresses the pointer that leads to this link: the list head for the first entry, else
  // the next field of the entry before it. With A, B, C pending and the mark on B, removing B
  // moves the mark to A; removing A while it is marked clears the mark. This has to be worked out
  // before the unlink.
  if (endp->pending_sent == l)
    endp->pending_sent =
        l->prevp == &endp->pending.head ? nullptr : XCOMM_CONTAINER(l->prevp, xcomm_link_t, next);
  xcomm_list_unlink(&endp->pending, l);
}

}  // namespace

// Returns the slot to the pool with its id unchanged. A negotiate message is freed here, so
// pointers to it are dead afterwards; any other message is only detached, and the caller still has
// to complete it or keep it.
void xcomm_remove_pending(xcomm_endp_t *endp, xcomm_pmsg_t *slot) {
  XCOMM_ASSERT(!slot->is_ack);
  unlink_pending(endp, &slot->link);
  endp->active_cnt--;
  xcomm_msg_t *msg = slot->msg;
  slot->msg = nullptr;
  if (msg != nullptr) {
    msg->pmsg = nullptr;
    if (msg->hdr.type == XCOMM_MSG_NEGOTIATE) xcomm_release_msg(msg);
  }
  xcomm_list_append(&endp->free_slots, &slot->link);
  endp->free_pmsgs++;
}

// Acknowledgement slots come from the heap, not from free_slots, so one can be queued while all
// request slots are busy. Null means out of memory, with nothing left allocated.
xcomm_pmsg_t *xcomm_insert_pending_ack(xcomm_endp_t *endp) {
  xcomm_pmsg_t *slot = (xcomm_pmsg_t *)calloc(1, sizeof *slot);
  if (slot == nullptr) return nullptr;
  xcomm_msg_t *m = xcomm_new_msg(0);
  if (m == nullptr) {
    free(slot);
    return nullptr;
  }
  // The first pool slot has id 0 as well, so is_ack, not the id, tells the two kinds apart.
  slot->id = 0;
  slot->is_ack = 1;
  slot->msg = m;
  m->pmsg = slot;
  m->status = XCOMM_MSG_BUSY;
  m->hdr.type = XCOMM_MSG_ACK;
  m->total_bytes = XCOMM_HDR_SIZE;
  xcomm_list_append(&endp->pending, &slot->link);
  endp->active_cnt++;
  return slot;
}

// Frees both the slot and its message; the slot must not go to free_slots, whose entries belong to
// the pmsgs array.
void xcomm_remove_pending_ack(xcomm_endp_t *endp, xcomm_pmsg_t *slot) {
  XCOMM_ASSERT(slot->is_ack);
  unlink_pending(endp, &slot->link);
  endp->active_cnt--;
  if (slot->msg != nullptr) xcomm_release_msg(slot->msg);
  free(slot);
}

// The message is listed and counted before the callback runs, so the callback already finds it on
// the completed list. It must not be on that list beforehand, since it is linked through its own
// link field.
void xcomm_complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status) {
  msg->status = status;
  xcomm_list_append(&endp->completed, &msg->link);
  endp->completed_cnt++;
  if (msg->complete_cb != nullptr) msg->complete_cb(endp, msg);
}

// Ends a pending entry according to its kind: an acknowledgement is freed, a negotiate message is
// freed with its slot returned, and a user's message is moved to the completed list as cancelled.
void xcomm_release_resource(xcomm_endp_t *endp, xcomm_pmsg_t *slot) {
  if (slot->is_ack) {
    xcomm_remove_pending_ack(endp, slot);
    return;
  }
  xcomm_msg_t *msg = slot->msg;
  if (msg != nullptr) {
    char buf[256];
    SM_DEBUG("%s: cancelled %s\n", "xcomm_release_resource", xcomm_format_msg(msg, buf, sizeof buf));
    if (msg->hdr.type != XCOMM_MSG_NEGOTIATE) {
      // Connection and slot are detached before completion, so the callback sees a message that
      // refers to neither, and the slot is free again by then.
      msg->fd = nullptr;
      xcomm_remove_pending(endp, slot);
      xcomm_complete_msg(endp, msg, XCOMM_MSG_CANCELLED);
      return;
    }
  }
  xcomm_remove_pending(endp, slot);
}

void xcomm_fd_release_pending(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  xcomm_link_t *l = endp->pending.head;
  while (l != nullptr) {
    // Fetched before the release, which frees an acknowledgement slot or moves a pool slot to
    // free_slots; following l->next afterwards would read freed memory or walk the wrong list.
    xcomm_link_t *next = l->next;
    xcomm_pmsg_t *slot = XCOMM_PMSG_OF(l);
    xcomm_msg_t *msg = slot->msg;
    if (msg != nullptr && msg->fd == fd) {
      if (msg->release_cb != nullptr && !slot->is_ack) msg->release_cb(endp, msg);
      xcomm_release_resource(endp, slot);
    }
    l = next;
  }
}

// A reply attached to a message is released before the message, since rmsg is the only path to it
// used here. Both go through the endpoint's release callback, so memory from a custom allocator
// returns to its owner.
void xcomm_release_all_completed(xcomm_endp_t *endp) {
  while (!xcomm_list_empty(&endp->completed)) {
    xcomm_msg_t *m = XCOMM_MSG_OF(endp->completed.head);
    xcomm_list_unlink(&endp->completed, &m->link);
    endp->completed_cnt--;
    if (m->rmsg != nullptr) {
      endp->xcomm_release_cb(m->rmsg);
      m->rmsg = nullptr;
    }
    endp->xcomm_release_cb(m);
  }
}

int xcomm_fd_drop_partial_receive(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  int rc = 0;
  xcomm_msg_t *m = fd->receive_msg;
  if (m != nullptr) {
    SM_DEBUG("release partial received resource, seq_no(%d),bytes_processed=%u, "
             "total_bytes=%u, msg_p(%p)\n",
             (int)m->hdr.seq_no, m->bytes_processed, (unsigned)m->total_bytes, (void *)m);
    // Detached before the callbacks, so the connection no longer points at a message that is being
    // released.
    fd->receive_msg = nullptr;
    if (m->release_cb != nullptr) m->release_cb(endp, m);
    // Failed and negotiate messages are freed with xcomm_release_msg; all others go back through
    // the endpoint's release callback. A negative result is reported as XCOMM_ERR_FD, but the
    // receive state is still reset to wait for a header.
    bool own = m->status == XCOMM_MSG_FAILED || m->hdr.type == XCOMM_MSG_NEGOTIATE;
    int r = own ? xcomm_release_msg(m) : endp->xcomm_release_cb(m);
    if (r < 0) {
      SM_WARNING("%s: error releasing msg. rc(%d)\n", "xcomm_fd_drop_partial_receive", r);
      rc = XCOMM_ERR_FD;
    }
  }
  fd->peek_bytes_available = 0;
  fd->receive_state = XCOMM_FD_RECEIVE_HDR;
  return rc;
}

// Takes a connection through its whole end: off its list, socket closed, messages cancelled, user
// told, entry wiped and freed. A connection that is neither active nor waiting for a reconnect is
// left alone, so a repeated call does nothing. Runs under the endpoint lock, and so do the
// callbacks.
void xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (!(fd->state & (XCOMM_FD_ACTIVE | XCOMM_FD_RECONNECT))) return;
  SM_DEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", endp->name, (void *)endp,
           (void *)fd, fd->sock, (int)fd->state);
  fd->reconnect.allowed = 0;
  if (fd->state & XCOMM_FD_ACTIVE)
    xcomm_remove_activefd(endp, fd);
  else
    xcomm_remove_reconnectfd(endp, fd);
  xcomm_close(endp, fd);
  xcomm_fd_release_pending(endp, fd);
  // Messages cancelled just above are on this list too, but their fd is already null and they are
  // skipped. What remains completed earlier and was not collected; its fd must be cleared because
  // the entry will be reused for another connection.
  for (xcomm_link_t *l = endp->completed.head; l != nullptr; l = l->next) {
    xcomm_msg_t *m = XCOMM_MSG_OF(l);
    if (m->fd != fd) continue;
    if (m->complete_cb != nullptr) m->complete_cb(endp, m);
    if (m->release_cb != nullptr) m->release_cb(endp, m);
    if (m->status != XCOMM_MSG_CANCELLED) {
      char buf[256];
      SM_DEBUG("%s: cancelled %s\n", "xcomm_fd_shutdown", xcomm_format_msg(m, buf, sizeof buf));
      m->status = XCOMM_MSG_CANCELLED;
    }
    m->fd = nullptr;
  }
  // The partly sent message was pending and is cancelled above; a partly
  // received one is not on any list and is given up here.
  fd->send_msg = nullptr;
  xcomm_fd_drop_partial_receive(endp, fd);
  // Called before the wipe, so the callback can still read the user object and addresses, though
  // the socket is already closed.
  if (endp->xcomm_close_cb != nullptr) endp->xcomm_close_cb(endp, fd, XCOMM_ERR_CLOSED);
  xcomm_insert_freefd(endp, fd);
}

// -------------------------------------------------------- ctx / endpoint --

int xcomm_ctx_init(xcomm_ctx_t *ctx) {
  XCOMM_ASSERT(ctx != nullptr);
  memset(ctx, 0, sizeof *ctx);
  ost_mutex_init(&ctx->lock);
  xcomm_list_init(&ctx->endpoints);
  xcomm_byte_order_probe();
  // Winsock must be up before the host name can be asked for.
  ctx->platform_started = xcomm_platform_init();
  // The array was zeroed and one byte is held back, so the name is terminated even if the system
  // cuts it.
  if (gethostname(ctx->hostname, sizeof ctx->hostname - 1) != 0) {
    // Callers do not shut a context down whose start failed.
    xcomm_platform_shutdown(ctx->platform_started);
    ctx->platform_started = 0;
    ost_mutex_destroy(&ctx->lock);
    return -1;
  }
  return 0;
}

// Shuts down every endpoint still linked to the context. One that the caller has already shut down
// must have been taken off with xcomm_endp_release, or it would be shut down a second time here.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx) {
  XCOMM_ASSERT(ctx != nullptr);
  ost_mutex_lock(&ctx->lock);
  while (!xcomm_list_empty(&ctx->endpoints)) {
    xcomm_endp_t *e = XCOMM_CONTAINER(ctx->endpoints.head, xcomm_endp_t, ctx_link);
    xcomm_list_unlink(&ctx->endpoints, &e->ctx_link);
    ctx->endp_cnt--;
    // The context lock is not held across the endpoint's shutdown. The endpoint is unlinked first
    // and the loop starts again at the head, so no list pointer is carried over the gap.
    ost_mutex_unlock(&ctx->lock);
    xcomm_endp_shutdown(ctx, e);
    ost_mutex_lock(&ctx->lock);
  }
  XCOMM_ASSERT(ctx->endp_cnt == 0);
  ost_mutex_unlock(&ctx->lock);
  ost_mutex_destroy(&ctx->lock);
  // Last: the endpoints' sockets are closed by now.
  xcomm_platform_shutdown(ctx->platform_started);
  ctx->platform_started = 0;
  return 0;
}

namespace {

void free_endp_arrays(xcomm_endp_t *endp) {
  free(endp->fds);
  free(endp->pollfds);
  free(endp->pmsgs);
  endp->fds = nullptr;
  endp->pollfds = nullptr;
  endp->pmsgs = nullptr;
}

}  // namespace

int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *name, int conns,
                    int oreqs, uint16_t default_port, int flags) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  // Slot ids run from 0 to oreqs - 1, so this bound keeps XCOMM_NEG_MSG_ID from ever being the id
  // of a pool slot.
  XCOMM_ASSERT(conns > 0 && oreqs > 0 && oreqs < XCOMM_NEG_MSG_ID);
  XCOMM_ASSERT(xcomm_get_hdr_size(endp) == XCOMM_HDR_SIZE);
  memset(endp, 0, sizeof *endp);
  ost_mutex_init(&endp->lock);
  xcomm_list_init(&endp->free_list);
  xcomm_list_init(&endp->active_list);
  xcomm_list_init(&endp->reconnect_list);
  xcomm_list_init(&endp->pending);
  xcomm_list_init(&endp->free_slots);
  xcomm_list_init(&endp->completed);
  endp->connect_tries = 4;
  endp->reconnect_enabled = 1;
  endp->xcomm_alloc_cb = xcomm_alloc_msg;
  endp->xcomm_release_cb = xcomm_release_msg;
  endp->peek_sz = XCOMM_HDR_SIZE;
  endp->msgs_per_call = 16;
  endp->default_port = default_port;
  endp->ctx = ctx;
  endp->use_poll = (flags & XCOMM_ENDP_F_POLL) ? 1 : 0;
  endp->max_body = XCOMM_MAX_BODY;
  endp->sync_timeout = XCOMM_SYNC_TIMEOUT;
  endp->negotiate_timeout = XCOMM_NEGOTIATE_TIMEOUT;
  endp->max_fds = conns;
  endp->fds = (xcomm_fd_t *)calloc((size_t)conns, sizeof(xcomm_fd_t));
  if (endp->use_poll)
    endp->pollfds = (struct pollfd *)calloc(2 * (size_t)conns, sizeof(struct pollfd));
  endp->pmsgs = (xcomm_pmsg_t *)calloc((size_t)oreqs, sizeof(xcomm_pmsg_t));
  // One test covers all three arrays: the endpoint was zeroed, so a pointer not allocated is null,
  // and free accepts null.
  if (endp->fds == nullptr || endp->pmsgs == nullptr ||
      (endp->use_poll && endp->pollfds == nullptr)) {
    free_endp_arrays(endp);
    ost_mutex_destroy(&endp->lock);
    return XCOMM_ERR_NOMEM;
  }
  for (int i = 0; i < conns; i++) {
    // Stored first because xcomm_insert_freefd keeps the index and wipes the rest.
    endp->fds[i].index = i;
    xcomm_insert_freefd(endp, &endp->fds[i]);
  }
  endp->oreqs = oreqs;
  for (int i = 0; i < oreqs; i++) {
    endp->pmsgs[i].id = (uint32_t)i;
    xcomm_list_append(&endp->free_slots, &endp->pmsgs[i].link);
    endp->free_pmsgs++;
  }
  if (name != nullptr) bounded_strcpy(endp->name, name, sizeof endp->name);
  // Uses up the first of the conns connections. The endpoint is not yet linked to the context, so
  // on failure only the arrays and the lock have to be undone.
  int rc = xcomm_socket(endp, xcomm_table_for(name), name);
  if (rc != 0) {
    free_endp_arrays(endp);
    ost_mutex_destroy(&endp->lock);
    return rc;
  }
  ost_mutex_lock(&ctx->lock);
  ctx->endp_cnt++;
  xcomm_list_append(&ctx->endpoints, &endp->ctx_link);
  endp->state = XCOMM_ENDP_OPEN;
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

// Draws another connection from the fixed pool of conns entries and returns XCOMM_ERR_NOCONN when
// none can be had. A non-empty name also replaces the endpoint's name.
int xcomm_endp_add_stream(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *name) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  return xcomm_socket(endp, xcomm_table_for(name), name);
}

int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *rname) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr && rname != nullptr);
  int rc = xcomm_connect(ctx, endp, rname);
  if (rc == 0) bounded_strcpy(endp->name, rname, sizeof endp->name);
  return rc;
}

// Closes all connections, cancels what is pending and frees the endpoint's memory, but not the
// endpoint struct. It stays linked to the context until xcomm_endp_release. The caller must not
// hold the endpoint lock, which is destroyed at the end.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  ost_mutex_lock(&endp->lock);
  endp->state |= XCOMM_ENDP_SHUTDOWN;
  bool client = endp->state & XCOMM_ENDP_CLIENT;
  // Acknowledgements still queued leave before the connections end; a
  // connection that fails now is not brought back.
  if (client) {
    // Saved and put back because the loop below sends its disconnect message only where
    // reconnecting was enabled.
    int reconnect = endp->reconnect_enabled;
    endp->reconnect_enabled = 0;
    xcomm_flush_acks(ctx, endp);
    endp->reconnect_enabled = reconnect;
  }
  while (!xcomm_list_empty(&endp->active_list)) {
    xcomm_fd_t *fd = XCOMM_FD_OF(endp->active_list.head);
    if (client && endp->reconnect_enabled && fd->reconnect.key != 0 &&
        (fd->state & XCOMM_FD_CONNECTED)) {
      int rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEG_DISCONNECT, fd);
      // A failed send is only logged; the connection is shut down either way.
      if (rc != 0)
        SM_WARNING("%s: send_negotiate for disconnect failed - %d\n", endp->name, rc);
    }
    xcomm_fd_shutdown(endp, fd);
  }
  while (!xcomm_list_empty(&endp->reconnect_list))
    xcomm_fd_shutdown(endp, XCOMM_FD_OF(endp->reconnect_list.head));
  // Whatever is still pending names no connection any more.
  while (!xcomm_list_empty(&endp->pending))
    xcomm_release_resource(endp, XCOMM_PMSG_OF(endp->pending.head));
  // Comes after the loops above because cancelling moves messages onto the completed list;
  // released earlier, those would be left behind.
  xcomm_release_all_completed(endp);
  endp->state = 0;
  XCOMM_ASSERT(endp->active_fds == 0);
  ost_mutex_unlock(&endp->lock);
  // The TLS context goes only after every connection's own TLS state has been shut down.
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  if (endp->ssl_ctx != nullptr && tls != nullptr && tls->free_ctx != nullptr)
    tls->free_ctx(endp);
  free_endp_arrays(endp);
  free(endp->ca_file);
  free(endp->cert_file);
  free(endp->key_file);
  free(endp->crl_file);
  endp->ca_file = endp->cert_file = endp->key_file = endp->crl_file = nullptr;
  ost_mutex_destroy(&endp->lock);
  return 0;
}

// Second half of ending an endpoint, after xcomm_endp_shutdown has set its state to 0. The walk
// proves that it is linked to this context, as unlinking a stranger would damage the list and the
// count.
int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
  XCOMM_ASSERT(ctx != nullptr && endp != nullptr);
  XCOMM_ASSERT(endp->state == 0);
  ost_mutex_lock(&ctx->lock);
  bool found = false;
  for (xcomm_link_t *l = ctx->endpoints.head; l != nullptr; l = l->next)
    if (l == &endp->ctx_link) found = true;
  XCOMM_ASSERT(found);
  xcomm_list_unlink(&ctx->endpoints, &endp->ctx_link);
  ctx->endp_cnt--;
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

int xcomm_endp_busy(xcomm_endp_t *endp) {
  XCOMM_ASSERT(endp != nullptr);
  ost_mutex_lock(&endp->lock);
  // Queued acknowledgements sit on the pending list and would count as work, so they are sent
  // first. Completed messages that nobody has collected also make the endpoint busy.
  if (endp->ctx != nullptr && (endp->state & XCOMM_ENDP_OPEN)) xcomm_flush_acks(endp->ctx, endp);
  int busy = !xcomm_list_empty(&endp->pending) || !xcomm_list_empty(&endp->completed);
  ost_mutex_unlock(&endp->lock);
  return busy;
}

void xcomm_endp_push(xcomm_endp_t *endp) {
  XCOMM_ASSERT(endp != nullptr);
  ost_mutex_lock(&endp->lock);
  if (endp->ctx != nullptr && (endp->state & XCOMM_ENDP_OPEN)) {
    // Flushed before the loop, so that the push on each socket comes after the acknowledgements.
    xcomm_flush_acks(endp->ctx, endp);
    for (xcomm_link_t *l = endp->active_list.head; l != nullptr; l = l->next) {
      xcomm_fd_t *fd = XCOMM_FD_OF(l);
      if (fd->sock >= 0) xcomm_os_push(fd->sock);
    }
  }
  ost_mutex_unlock(&endp->lock);
}

// ------------------------------------------------------------ raw I/O --

long xcomm_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                   int *err) {
  *err = 0;
  // The TLS path is taken only if this connection has TLS state and a table is installed. Any
  // negative result becomes XCOMM_ERR_SEND; the cause is in *err, which stays 0 unless the lower
  // layer sets it.
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  long rc;
  if (fd->ssl != nullptr && tls != nullptr)
    rc = tls->sendmsg(endp, fd, list, flags, err);
  else
    rc = xcomm_os_sendmsg(fd->sock, list, flags, err);
  return rc < 0 ? XCOMM_ERR_SEND : rc;
}

// Receiving twin of xcomm_sendmsg: a result of 0 or more is passed on unchanged, and any negative
// one becomes XCOMM_ERR_RCV.
long xcomm_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                   int *err) {
  *err = 0;
  const xcomm_tls_ops_t *tls = xcomm_get_tls_ops();
  long rc;
  if (fd->ssl != nullptr && tls != nullptr)
    rc = tls->recvmsg(endp, fd, list, flags, err);
  else
    rc = xcomm_os_recvmsg(fd->sock, list, flags, err);
  return rc < 0 ? XCOMM_ERR_RCV : rc;
}
