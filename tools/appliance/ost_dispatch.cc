// Dispatch table of the appliance's ost messages.  A message without a row is
// refused with "operation not supported".
#include "tools/appliance/ost_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/appliance/ost_copy_handlers.h"
#include "tools/appliance/ost_dedup_handlers.h"
#include "tools/appliance/ost_image_handlers.h"
#include "tools/appliance/ost_server_handlers.h"

namespace {

// Routes a decoded request to the handler whose message id matches the connection's row, and keeps
// hold of the reply record until that handler succeeds. ost_dispatch looks the id up in
// k_handlers, passes the handler a zeroed record sized by the plug-in's row, then gives the record
// to the caller or frees it. A refusal travels either as a status inside the reply body, with 0
// returned, or as a returned status without a body. Reply strings are heap copies, since the
// record is later released through its codec.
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
  // With 11 in the low half and a max_version of 10, op starts at 10; the appliance's own limit
  // can then only lower it.
  int op = wanted < req->max_version ? wanted : req->max_version;
  if (op > OST_MAX_OPERATING_VERSION) op = OST_MAX_OPERATING_VERSION;
  // No common version is a refusal inside the body, so the function still returns 0 and the reply
  // is sent.
  if (op < req->min_version || op < 9) {
    rep->status = OST_APPL_STATUS(47);
    return 0;
  }
  rep->status = 0;
  // op lies between 9 and 0xffff here, so it cannot spill into the protocol's half: op 10 with
  // protocol 11 packs to 0xb000a.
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

// Ids must stay unique, as the first match wins. A handler casts its record unchecked, so it must
// fill the reply type that the plug-in's row gives for that id; the three set-extent ids share one
// handler.
const ost_handler_row k_handlers[] = {
    {OST_NO_OP, on_no_op},
    {OST_GET_VERSION, on_get_version},
    {OST_GET_STATUS_INFO, on_get_status_info},
    {OST_OPEN_SERVER, ost_on_open_server},
    {OST_CLOSE_SERVER, ost_on_close_server},
    {OST_GET_SERVER_PROP, ost_on_get_server_prop},
    {OST_GET_SERVER_PROP_BYNAME, ost_on_get_server_prop_byname},
    {OST_CONFIG_GET_AUTH_ATTR, ost_on_get_auth_attr},
    {OST_AUTHENTICATE_CLIENT, ost_on_authenticate},
    {OST_GET_SERVER_CONFIG, ost_on_get_server_config},
    {OST_TRANSLATE_REP_IPADDR, ost_on_translate_rep_ipaddr},
    {OST_LSU_AUTOREP_REGISTER, ost_on_autorep_register},
    {OST_OPEN_LSU_LIST, ost_on_open_lsu_list},
    {OST_LIST_LSU, ost_on_list_lsu},
    {OST_CLOSE_LSU_LIST, ost_on_close_lsu_list},
    {OST_GET_LSU_PROP_BYNAME, ost_on_get_lsu_prop},
    {OST_GET_LSU_PROP_BYNAME_V11, ost_on_get_lsu_prop_v11},
    {OST_LABEL_LSU, ost_on_label_lsu},
    {OST_LSU_REPL_PROP_OPEN_V11, ost_on_repl_open},
    {OST_LSU_REPL_PROP_LIST_V11, ost_on_repl_list},
    {OST_LSU_REPL_PROP_CLOSE_V11, ost_on_repl_close},
    {OST_GET_EVENT, ost_on_get_event},
    {OST_GET_EVENT_PAYLOAD, ost_on_get_event_payload},
    {OST_DELETE_EVENT, ost_on_delete_event},
    {OST_ADD_DETACHED_EVENT, ost_on_add_detached_event},
    {OST_ADD_DETACHED_EVENT_CONTD, ost_on_add_detached_event_contd},
    {OST_ADMIN_ALERT, ost_on_admin_alert},
    {OST_CREATE_IMAGE, ost_on_create_image},
    {OST_CREATE_IMAGE_V2, ost_on_create_image_v2},
    {OST_CREATE_IMAGE_V3, ost_on_create_image_v3},
    {OST_OPEN_IMAGE, ost_on_open_image},
    {OST_OPEN_IMAGE_V2, ost_on_open_image_v2},
    {OST_OPEN_IMAGE_V3, ost_on_open_image_v3},
    {OST_CLOSE_IMAGE, ost_on_close_image},
    {OST_RESERVE_LSUSPACE, ost_on_reserve_lsuspace},
    {OST_WRITE_IMAGE, ost_on_write_image},
    {OST_GET_IMAGE_PROP, ost_on_get_image_prop},
    {OST_GET_IMAGE_PROP_BYNAME, ost_on_get_image_prop_byname},
    {OST_DELETE_IMAGE, ost_on_delete_image},
    {OST_OPEN_IMAGE_LIST, ost_on_open_image_list},
    {OST_LIST_IMAGE, ost_on_list_image},
    {OST_CLOSE_IMAGE_LIST, ost_on_close_image_list},
    {OST_COPY_EXTENT, ost_on_copy_extent},
    {OST_INCLUDE_IN_IMAGE, ost_on_include_in_image},
    {OST_ASYNC_COPY_IMAGE_V11, ost_on_async_copy_image},
    {OST_ASYNC_WAIT_V11, ost_on_async_wait},
    {OST_ASYNC_CANCEL_V11, ost_on_async_cancel},
    {OST_ZAVO_SET_EXTENT, ost_on_zavo_set_extent},
    {OST_ZAVO_SET_EXTENT_V2, ost_on_zavo_set_extent},
    {OST_ZAVO_SET_EXTENT_V3, ost_on_zavo_set_extent},
    {OST_ZAVO_GET_EXTENT, ost_on_zavo_get_extent},
    {OST_ZAVO_HOLD_TAG, ost_on_zavo_hold_tag},
    {OST_ZAVO_DROP_TAG, ost_on_zavo_drop_tag},
};

}  // namespace

int ost_dispatch(const appliance_opts *opts, OstConnection *conn, void **rep) {
  *rep = nullptr;
  const OstMsgHandler *row = conn->row;
  if (row == nullptr) return OST_APPL_UNSUPPORTED;
  for (const ost_handler_row &h : k_handlers) {
    if (h.msg_id != row->msg_id) continue;
    // Zeroing leaves fields the handler never sets null, so a partly filled record can still be
    // freed.
    void *out = calloc(1, row->rep_size);
    if (out == nullptr) return OST_APPL_STATUS(2);
    ost_call call{opts, &conn->hdr, conn->body, out};
    int status = h.fn(&call);
    if (status != 0) {
      // The handler may have attached strings before failing, so the codec frees them with the
      // record; *rep stays null.
      ostFreeBody(row->rep_xdr, out);
      return status;
    }
    *rep = out;
    return 0;
  }
  return OST_APPL_UNSUPPORTED;
}

// Takes the codec from conn->row, so call it before conn takes another message.
void ost_dispatch_free(OstConnection *conn, void *rep) {
  ostFreeBody(conn->row ? conn->row->rep_xdr : nullptr, rep);
}
