// The ost message-interface service (port 10002): each xcomm request carries
// one XDR-encoded ost request in a 4108-byte message; the reply travels back
// the same way.  --refuse-mi leaves the port closed, so that clients fall
// back to the record stream.
#include <string.h>

#include <vector>

#include "lib/dm_msgs.h"
#include "lib/stdmsg.h"
#include "tools/appliance/ost_dispatch.h"

int ost_mi_service_port(const appliance_opts &opts) { return opts.refuse_mi ? 0 : opts.mi_port; }

namespace {

// Decodes the ost request in payload and encodes its answer into out.
// 0, or the status for the message-interface header when the request cannot
// be read.
int answer(const appliance_opts *opts, const uint8_t *payload, uint8_t *out) {
  OstConnection *conn = ostAllocConnection(ostdMsgHandlerTable);
  if (conn == nullptr) return DM_ERR_NOMEM;
  conn->session_open = 1;
  XDR in;
  xdrmem_create(&in, (char *)payload, OST_MI_PAYLOAD_SIZE, XDR_DECODE);
  int result = 0;
  if (ostDecodeMessage(conn, &in) != 0 || conn->hdr.kind != OST_KIND_REQUEST) {
    SM_WARNING("ost mi: undecodable request\n");
    result = DM_ERR_BADMSG;
  } else {
    void *rep = nullptr;
    int status = ost_dispatch(opts, conn, &rep);
    XDR o;
    xdrmem_create(&o, (char *)out, OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
    if (ostEncodeReply(conn, &o, status, rep) != OST_LIB_OK) result = DM_ERR_BADMSG;
    XDR_DESTROY(&o);
    ost_dispatch_free(conn, rep);
  }
  XDR_DESTROY(&in);
  ostFreeConnection(conn);
  return result;
}

void on_mi_msg(xcomm_server *srv, xcomm_msg_t *in) {
  uint32_t len = xcomm_hdr_body_size(&in->hdr);
  std::vector<uint8_t> req(sizeof(ost_mi_req_t));
  ost_mi_req_t *r = reinterpret_cast<ost_mi_req_t *>(req.data());
  if (in->hdr.type != XCOMM_MSG_REQ || len != OST_MI_REQ_SIZE ||
      ost_mi_req_ntoh(&srv->endp, in->sgl[0].iov_base, dm_msg_body_len(in), r) != 0) {
    SM_WARNING("ost mi: dropping a message of type %d and %u bytes\n", in->hdr.type, len);
    xcomm_release_msg(in);
    return;
  }
  std::vector<uint8_t> rep_buf(sizeof(ost_mi_req_t), 0);
  ost_mi_req_t *rep = reinterpret_cast<ost_mi_req_t *>(rep_buf.data());
  rep->hdr.kind = r->hdr.kind;
  if (r->hdr.kind == OST_MI_XDR_REQ)
    rep->hdr.status = (uint16_t)answer(static_cast<const appliance_opts *>(srv->user), r->payload, rep->payload);
  else
    memcpy(rep->payload, r->payload, OST_MI_PAYLOAD_SIZE);  // ping
  xcomm_msg_t *out = xcomm_new_msg(OST_MI_REQ_SIZE);
  if (out != nullptr) {
    ost_mi_req_hton(&srv->endp, out->sgl[0].iov_base, rep);
    out->hdr.type = XCOMM_MSG_RSP;
    if (xcomm_server_reply(srv, in, out) != 0) xcomm_release_msg(out);
  }
  xcomm_release_msg(in);
}

}  // namespace

int ost_mi_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop) {
  xcomm_server srv;
  srv.opts = &opts;
  srv.user = const_cast<appliance_opts *>(&opts);
  srv.on_msg = on_mi_msg;
  srv.peek_sz = OST_MI_PEEK_SIZE;
  return xcomm_server_run(&srv, port, stop);
}
