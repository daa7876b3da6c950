// Dispatch table of the appliance's ost messages.  A message without a row is
// refused with "operation not supported".
#include "tools/appliance/ost_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

char *dup_text(const std::string &s) { return strdup(s.c_str()); }

int on_no_op(ost_call *call) {
  static_cast<ost_no_op_rep *>(call->rep)->status = 0;
  return 0;
}

// The operating version is the highest both sides speak; the high half of the
// answer is the appliance's protocol, which sets the plug-in's server version.
int on_get_version(ost_call *call) {
  auto *req = static_cast<ost_get_version_req *>(call->req);
  auto *rep = static_cast<ost_get_version_rep *>(call->rep);
  int wanted = req->packed_version & 0xffff;
  int op = wanted < req->max_version ? wanted : req->max_version;
  if (op > OST_MAX_OPERATING_VERSION) op = OST_MAX_OPERATING_VERSION;
  if (op < req->min_version || op < 9) {
    rep->status = OST_APPL_STATUS(47);
    return 0;
  }
  rep->status = 0;
  rep->packed_version = op | (call->opts->protocol << 16);
  return 0;
}

int on_get_status_info(ost_call *call) {
  auto *req = static_cast<ost_get_status_info_req *>(call->req);
  auto *rep = static_cast<ost_status_text_rep *>(call->rep);
  rep->status = 0;
  rep->text = dup_text(std::string("no detail for ") + ostMessageName((uint32_t)req->subject));
  return 0;
}

const ost_handler_row k_handlers[] = {
    {OST_NO_OP, on_no_op},
    {OST_GET_VERSION, on_get_version},
    {OST_GET_STATUS_INFO, on_get_status_info},
};

}  // namespace

int ost_dispatch(const appliance_opts *opts, OstConnection *conn, void **rep) {
  *rep = nullptr;
  const OstMsgHandler *row = conn->row;
  if (row == nullptr) return OST_APPL_UNSUPPORTED;
  for (const ost_handler_row &h : k_handlers) {
    if (h.msg_id != row->msg_id) continue;
    void *out = calloc(1, row->rep_size);
    if (out == nullptr) return OST_APPL_STATUS(2);
    ost_call call{opts, &conn->hdr, conn->body, out};
    int status = h.fn(&call);
    if (status != 0) {
      ostFreeBody(row->rep_xdr, out);
      return status;
    }
    *rep = out;
    return 0;
  }
  return OST_APPL_UNSUPPORTED;
}

void ost_dispatch_free(OstConnection *conn, void *rep) {
  ostFreeBody(conn->row ? conn->row->rep_xdr : nullptr, rep);
}
