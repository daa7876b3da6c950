// Internals shared by the xcomm source files (not for callers of the
// transport): intrusive list helpers and the operations that run with the
// endpoint lock held.
#ifndef ORVIK_LIB_XCOMM_INT_H
#define ORVIK_LIB_XCOMM_INT_H

#include <stddef.h>
#include <stdlib.h>

#include "lib/stdmsg.h"
#include "lib/xcomm.h"

// Programming errors stop the process (misuse by our own code, never input).
#define XCOMM_ASSERT(cond)                                                     \
  do {                                                                         \
    if (!(cond)) xcomm_assert_fail(#cond, __FILE__, __LINE__);                 \
  } while (0)
[[noreturn]] void xcomm_assert_fail(const char *expr, const char *file, int line);

#define XCOMM_CONTAINER(ptr, type, member) \
  ((type *)((char *)(ptr) - offsetof(type, member)))

inline void xcomm_list_init(xcomm_list_t *l) {
  l->head = nullptr;
  l->tailp = &l->head;
}
inline bool xcomm_list_empty(const xcomm_list_t *l) { return l->head == nullptr; }
inline void xcomm_list_append(xcomm_list_t *l, xcomm_link_t *e) {
  e->next = nullptr;
  e->prevp = l->tailp;
  *l->tailp = e;
  l->tailp = &e->next;
}
inline void xcomm_list_unlink(xcomm_list_t *l, xcomm_link_t *e) {
  if (e->next != nullptr)
    e->next->prevp = e->prevp;
  else
    l->tailp = e->prevp;
  *e->prevp = e->next;
  e->next = nullptr;
  e->prevp = nullptr;
}

#define XCOMM_FD_OF(lnk) XCOMM_CONTAINER(lnk, xcomm_fd_t, link)
#define XCOMM_PMSG_OF(lnk) XCOMM_CONTAINER(lnk, xcomm_pmsg_t, link)
#define XCOMM_MSG_OF(lnk) XCOMM_CONTAINER(lnk, xcomm_msg_t, link)

void xcomm_stamp(struct timeval *tv);
const char *xcomm_fd_local(const xcomm_fd_t *fd, char *buf, size_t len);
const char *xcomm_fd_remote(const xcomm_fd_t *fd, char *buf, size_t len);

// Connections (endpoint lock held).
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp);
void xcomm_validate_fd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_freefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_remove_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_socket(xcomm_endp_t *endp, const xcomm_sockopt_t *table, const char *name);
// Gives up what a connection was part-way through receiving; 0 or -713.
int xcomm_fd_drop_partial_receive(xcomm_endp_t *endp, xcomm_fd_t *fd);

// Pending slots and completion (endpoint lock held).
xcomm_pmsg_t *xcomm_insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg);
void xcomm_remove_pending(xcomm_endp_t *endp, xcomm_pmsg_t *slot);
xcomm_pmsg_t *xcomm_insert_pending_ack(xcomm_endp_t *endp);
void xcomm_remove_pending_ack(xcomm_endp_t *endp, xcomm_pmsg_t *slot);
void xcomm_complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status);
void xcomm_release_resource(xcomm_endp_t *endp, xcomm_pmsg_t *slot);
void xcomm_fd_release_pending(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_release_all_completed(xcomm_endp_t *endp);
// Sends the acknowledgements still queued on every connection.
void xcomm_flush_acks(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
// Is an acknowledgement the next thing this connection would send?
bool xcomm_ack_next(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Does this connection read ahead past the header (a client's plain one)?
bool xcomm_reads_ahead(const xcomm_endp_t *endp, const xcomm_fd_t *fd);
// Has its read-ahead taken in enough of the next message to set it up?
// The socket may then say nothing more, and the wait must not sleep.
bool xcomm_holds_message(const xcomm_endp_t *endp, const xcomm_fd_t *fd);

// Negotiation pieces used by the receive path (endpoint lock held).
int xcomm_server_complete_accept(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
// Moves a resumed server connection onto the new socket of fd (wait loop).
void xcomm_server_take_over(xcomm_endp_t *endp, xcomm_fd_t *old, xcomm_fd_t *fresh);
const xcomm_sockopt_t *xcomm_table_for(const char *name);

#endif
