// Ost message protocol: header codec, handler table, connections over a TCP
// record stream or the message interface, and ostSendRequest.
#include "plugin/comm.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lib/ost_mi.h"
#include "plugin/log.h"
#include "plugin/util.h"

// The tag is read as a PgnSession, so whatever ostSetConnectionTag stores must be one or null. A
// null connection gives a null session, which lets ostSendRequest trace before it has checked its
// argument.
static PgnSession* session_of(const OstConnection* conn) {
  return conn ? static_cast<PgnSession*>(conn->tag) : nullptr;
}
// The newline is joined on by literal concatenation, so fmt must be a string literal. The ## drops
// the comma when no arguments follow.
#define OSTC_ERROR(conn, fmt, ...) OST_ERROR(session_of(conn), fmt "\n", ##__VA_ARGS__)
#define OSTC_DEBUG(conn, fmt, ...) OST_DEBUG(session_of(conn), fmt "\n", ##__VA_ARGS__)
#define OSTC_TRACE(conn, fmt, ...) OST_TRACE(session_of(conn), fmt "\n", ##__VA_ARGS__)

#define XP(f) reinterpret_cast<xdrproc_t>(f)
// The 9 is the row's min_version and matches the op_version that ostAllocConnection sets. The
// nullptr is the handler: while it stays null, recv_stream_reply refuses such a request from the
// peer.
#define ROW(id, sess, ...) \
  { id, 9, nullptr, sess, __VA_ARGS__ }
// Builds a codec and struct size pair from one type name, for replies as well as requests.
// ostDecodeMessage allocates the body by this size, so codec and size must describe the same
// struct.
#define REQ(t) XP(xdr_##t), sizeof(t)
// A null codec tells ostDecodeMessage that the message is a header alone.
#define NOREQ nullptr, 0

// Searched linearly by ostFindHandler, so row order is free, but the zero row must stay last
// because it ends the search. The three OST_ZAVO_SET_EXTENT requests decode into one shared struct
// through different codecs, which is why their rows spell out the size instead of using REQ.
OstMsgHandler ostdMsgHandlerTable[] = {
    ROW(OST_NO_OP, 0, REQ(ost_no_op_req), REQ(ost_no_op_rep)),
    ROW(OST_OPEN_SERVER, 0, REQ(ost_open_server_req), REQ(ost_open_server_rep)),
    ROW(OST_CLOSE_SERVER, 1, NOREQ, REQ(ost_status_reply)),
    ROW(OST_AUTHENTICATE_CLIENT, 1, REQ(ost_authenticate_client_req), REQ(ost_status_reply)),
    ROW(OST_GET_SERVER_PROP, 1, NOREQ, REQ(ost_get_server_prop_rep)),
    ROW(OST_GET_SERVER_PROP_BYNAME, 0, REQ(ost_get_server_prop_byname_req),
        REQ(ost_get_server_prop_byname_rep)),
    ROW(OST_OPEN_LSU_LIST, 1, REQ(ost_open_lsu_list_req), REQ(ost_handle_reply)),
    ROW(OST_CLOSE_LSU_LIST, 1, REQ(ost_list_handle_req), REQ(ost_status_reply)),
    ROW(OST_LIST_LSU, 1, REQ(ost_list_handle_req), REQ(ost_list_lsu_rep)),
    ROW(OST_GET_LSU_PROP_BYNAME, 1, REQ(ost_lsu_name_req), REQ(ost_list_lsu_rep)),
    ROW(OST_COPY_EXTENT, 1, REQ(ost_copy_extent_req), REQ(ost_copy_extent_rep)),
    ROW(OST_LABEL_LSU, 1, REQ(ost_label_lsu_req), REQ(ost_status_reply)),
    ROW(OST_CREATE_IMAGE, 1, REQ(ost_image_req), REQ(ost_handle_reply)),
    ROW(OST_DELETE_IMAGE, 1, REQ(ost_image_req), REQ(ost_status_reply)),
    ROW(OST_OPEN_IMAGE, 1, REQ(ost_image_req), REQ(ost_handle_reply)),
    ROW(OST_CLOSE_IMAGE, 1, REQ(ost_close_image_req), REQ(ost_status_reply)),
    ROW(OST_RESERVE_LSUSPACE, 1, REQ(ost_reserve_lsuspace_req), REQ(ost_status_reply)),
    ROW(OST_WRITE_IMAGE, 1, REQ(ost_write_image_req), REQ(ost_status_reply)),
    ROW(OST_GET_IMAGE_PROP, 1, REQ(ost_list_handle_req), REQ(ost_image_prop_rep)),
    ROW(OST_GET_IMAGE_PROP_BYNAME, 1, REQ(ost_image_prop_byname_req), REQ(ost_image_prop_rep)),
    ROW(OST_OPEN_IMAGE_LIST, 1, REQ(ost_open_image_list_req), REQ(ost_handle_reply)),
    ROW(OST_CLOSE_IMAGE_LIST, 1, REQ(ost_list_handle_req), REQ(ost_status_reply)),
    ROW(OST_LIST_IMAGE, 1, REQ(ost_list_handle_req), REQ(ost_list_image_rep)),
    ROW(OST_GET_VERSION, 1, REQ(ost_get_version_req), REQ(ost_get_version_rep)),
    ROW(OST_CREATE_IMAGE_V2, 1, REQ(ost_image_req), REQ(ost_image_v2_rep)),
    ROW(OST_OPEN_IMAGE_V2, 1, REQ(ost_image_req), REQ(ost_image_v2_rep)),
    ROW(OST_CONFIG_GET_AUTH_ATTR, 0, REQ(ost_config_get_auth_attr_req),
        REQ(ost_config_get_auth_attr_rep)),
    ROW(OST_ZAVO_SET_EXTENT, 1, XP(xdr_ost_zavo_set_extent_req), sizeof(ost_zavo_set_extent_req),
        REQ(ost_status_reply)),
    ROW(OST_ZAVO_GET_EXTENT, 1, REQ(ost_zavo_get_extent_req), REQ(ost_zavo_get_extent_rep)),
    ROW(OST_ZAVO_HOLD_TAG, 1, REQ(ost_zavo_tag_req), REQ(ost_status_reply)),
    ROW(OST_ZAVO_DROP_TAG, 1, REQ(ost_zavo_tag_req), REQ(ost_status_reply)),
    ROW(OST_CREATE_IMAGE_V3, 1, REQ(ost_image_v3_req), REQ(ost_image_v3_rep)),
    ROW(OST_OPEN_IMAGE_V3, 1, REQ(ost_image_v3_req), REQ(ost_image_v3_rep)),
    ROW(OST_GET_SERVER_CONFIG, 1, REQ(ost_server_name_req), REQ(ost_get_server_config_rep)),
    ROW(OST_INCLUDE_IN_IMAGE, 1, REQ(ost_include_in_image_req), REQ(ost_include_in_image_rep)),
    ROW(OST_GET_STATUS_INFO, 1, REQ(ost_get_status_info_req), REQ(ost_status_text_rep)),
    ROW(OST_LSU_REPL_PROP_OPEN_V11, 1, REQ(ost_lsu_repl_prop_open_req), REQ(ost_handle_reply)),
    ROW(OST_LSU_REPL_PROP_LIST_V11, 1, REQ(ost_list_handle_req), REQ(ost_lsu_repl_prop_list_rep)),
    ROW(OST_LSU_REPL_PROP_CLOSE_V11, 1, REQ(ost_list_handle_req), REQ(ost_status_reply)),
    ROW(OST_ASYNC_COPY_IMAGE_V11, 1, REQ(ost_async_copy_image_req), REQ(ost_status_text_rep)),
    ROW(OST_ASYNC_CANCEL_V11, 1, REQ(ost_async_op_req), REQ(ost_status_reply)),
    ROW(OST_ASYNC_WAIT_V11, 1, REQ(ost_async_wait_req), REQ(ost_async_wait_rep)),
    ROW(OST_GET_LSU_PROP_BYNAME_V11, 1, REQ(ost_lsu_name_req), REQ(ost_lsu_prop_v11_rep)),
    ROW(OST_GET_EVENT, 1, REQ(ost_get_event_req), REQ(ost_get_event_rep)),
    ROW(OST_GET_EVENT_PAYLOAD, 1, REQ(ost_get_event_payload_req), REQ(ost_get_event_payload_rep)),
    ROW(OST_DELETE_EVENT, 1, REQ(ost_delete_event_req), REQ(ost_status_reply)),
    ROW(OST_ADD_DETACHED_EVENT, 1, REQ(ost_add_detached_event_req), REQ(ost_add_detached_event_rep)),
    ROW(OST_ADD_DETACHED_EVENT_CONTD, 1, REQ(ost_add_detached_event_contd_req),
        REQ(ost_status_reply)),
    ROW(OST_LSU_AUTOREP_REGISTER, 1, REQ(ost_lsu_autorep_register_req), REQ(ost_status_reply)),
    ROW(OST_TRANSLATE_REP_IPADDR, 1, REQ(ost_translate_rep_ipaddr_req), REQ(ost_status_text_rep)),
    ROW(OST_ZAVO_SET_EXTENT_V2, 1, XP(xdr_ost_zavo_set_extent_v2_req),
        sizeof(ost_zavo_set_extent_req), REQ(ost_status_reply)),
    ROW(OST_ADMIN_ALERT, 1, REQ(ost_admin_alert_req), REQ(ost_status_reply)),
    ROW(OST_ZAVO_SET_EXTENT_V3, 1, XP(xdr_ost_zavo_set_extent_v3_req),
        sizeof(ost_zavo_set_extent_req), REQ(ost_status_reply)),
    {0, 0, nullptr, 0, nullptr, 0, nullptr, 0},
};

// Indexed by id minus OST_MESSAGE_BASE, so the order must follow the numeric ids, not the order of
// the handler table. A new message needs its name at the matching place, or the names after it
// shift.
static const char* const kMessageNames[] = {
    "OST_MESSAGE_BASE",
    "OST_NO_OP",
    "OST_OPEN_SERVER",
    "OST_CLOSE_SERVER",
    "OST_GET_SERVER_PROP",
    "OST_GET_SERVER_PROP_BYNAME",
    "OST_AUTHENTICATE_CLIENT",
    "OST_OPEN_LSU_LIST",
    "OST_CLOSE_LSU_LIST",
    "OST_LIST_LSU",
    "OST_GET_LSU_PROP_BYNAME",
    "OST_COPY_EXTENT",
    "OST_LABEL_LSU",
    "OST_CREATE_IMAGE",
    "OST_DELETE_IMAGE",
    "OST_OPEN_IMAGE",
    "OST_CLOSE_IMAGE",
    "OST_RESERVE_LSUSPACE",
    "OST_WRITE_IMAGE",
    "OST_GET_IMAGE_PROP",
    "OST_GET_IMAGE_PROP_BYNAME",
    "OST_OPEN_IMAGE_LIST",
    "OST_CLOSE_IMAGE_LIST",
    "OST_LIST_IMAGE",
    "OST_GET_VERSION",
    "OST_CREATE_IMAGE_V2",
    "OST_OPEN_IMAGE_V2",
    "OST_CONFIG_GET_AUTH_ATTR",
    "OST_ZAVO_SET_EXTENT",
    "OST_ZAVO_GET_EXTENT",
    "OST_ZAVO_HOLD_TAG",
    "OST_ZAVO_DROP_TAG",
    "OST_CREATE_IMAGE_V3",
    "OST_OPEN_IMAGE_V3",
    "OST_GET_SERVER_CONFIG",
    "OST_INCLUDE_IN_IMAGE",
    "OST_GET_STATUS_INFO",
    "OST_LSU_REPL_PROP_OPEN_V11",
    "OST_LSU_REPL_PROP_LIST_V11",
    "OST_LSU_REPL_PROP_CLOSE_V11",
    "OST_ASYNC_COPY_IMAGE_V11",
    "OST_ASYNC_CANCEL_V11",
    "OST_ASYNC_WAIT_V11",
    "OST_GET_LSU_PROP_BYNAME_V11",
    "OST_GET_EVENT",
    "OST_GET_EVENT_PAYLOAD",
    "OST_DELETE_EVENT",
    "OST_ADD_DETACHED_EVENT",
    "OST_ADD_DETACHED_EVENT_CONTD",
    "OST_LSU_AUTOREP_REGISTER",
    "OST_TRANSLATE_REP_IPADDR",
    "OST_ZAVO_SET_EXTENT_V2",
    "OST_ADMIN_ALERT",
    "OST_ZAVO_SET_EXTENT_V3",
    "OST_MESSAGE_END",
};

// Both ends of the range are valid: the base id gives entry 0, base + 2 gives "OST_OPEN_SERVER",
// and OST_MESSAGE_END gives the last entry.
const char* ostMessageName(uint32_t id) {
  if (id >= OST_MESSAGE_BASE && id <= OST_MESSAGE_END)
    return kMessageNames[id - OST_MESSAGE_BASE];
  return "UNKNOWN";
}

// The position is the ostLibError_t value, with "OK" at 0. The texts that occur twice belong to
// different codes, so removing one would shift every later message.
static const char* const kLibErrors[] = {
    "OK",
    "one or more invalid arguments",
    "memory allocation",
    "too many async reads/writes queued",
    "too much async read/write data queued",
    "object is busy, cannot be closed",
    "object already exists",
    "app version not <= master lib version",
    "plug-in version not <= master version",
    "object not claimed by a plug-in",
    "not initialized",
    "offset invalid for object or context",
    "call should be repeated",
    "no more entries",
    "operation aborted",
    "invalid save as attributes of image",
    "operation not supported",
    "system call failed",
    "file not found",
    "error occurred on network socket",
    "storage server connection limit exceeded",
    "network protocol error",
    "software error",
    "server is shut down",
    "interface to storage server invalid",
    "unauthorized client host",
    "invalid server name",
    "start file invalid syntax",
    "network Domain Name Service error",
    "authorization failure",
    "attempted to overlap creation of related images",
    "out of space",
    "call should be repeated with same stat block",
    "SnapVault secondary is not licensed on NearStore",
    "SnapVault is not turned on on NearStore",
    "Host is not in the SnapVault access list on NearStore",
    "save as specified does not match previous image in backup set",
    "access not allowed",
    "no such device",
    "illegal backup image state, incremental with out full",
    "storage server version doesn't support operation",
    "attempted open for write on a complete image",
    "incremental with out full",
    "no events available",
    "warning error for delete files not completing successfully",
    "plugin busy",
    "plugin error",
    "storage server/plugin version mismatch",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "NetBackup database error",
    "NetBackup critical database error",
    "Invalid internet address",
    "connection no longer established.",
    "message not supported",
    "error in xdr encoding",
    "received unexpected reply",
};

const char* getOstLibErrStr(ostLibError_t code) {
  // As unsigned, a negative code becomes a huge number, so the single comparison below rejects
  // values on both sides of the table.
  unsigned c = static_cast<unsigned>(code);
  if (c < sizeof(kLibErrors) / sizeof(kLibErrors[0]))
    return kLibErrors[c];
  return "Unknown OST error encountered";
}

// One routine both encodes and decodes, depending on x_op, so the order of the calls is the wire
// layout: 8 + 8 + 4 + 4 + 8 + 4 = 36 bytes. It stops at the first failure, which on decode leaves
// the later fields with their old values.
bool_t xdr_ost_header(XDR* x, ost_header* h) {
  return xdr_uint64_t(x, &h->seq) && xdr_uint64_t(x, &h->time) && xdr_enum(x, &h->kind) &&
         xdr_enum(x, &h->msg_id) && xdr_uint64_t(x, &h->in_reply_to) && xdr_enum(x, &h->status);
}

const OstMsgHandler* ostFindHandler(const OstMsgHandler* table, uint32_t id) {
  if (!table)
    return nullptr;
  // Id 0 marks the end of the table and so can't be looked up. If an id occurred twice, the first
  // row would win.
  for (const OstMsgHandler* r = table; r->msg_id != 0; r++)
    if (r->msg_id == id)
      return r;
  return nullptr;
}

// Codecs are held as xdrproc_t, the type the XDR library takes, not their
// own; only the library calls them through it, as it does the codecs nested
// in ours.  A call from here would go through a mismatched function type.
bool_t ostRunCodec(xdrproc_t codec, XDR* x, void* body) {
  // xdr_reference wants the address of a pointer, hence the local copy. Because body is not null
  // it allocates nothing, so the size of 0 goes unused. Don't use this with XDR_FREE:
  // xdr_reference would then release body itself as well; ostFreeBody is the way to free.
  char* at = static_cast<char*>(body);
  return xdr_reference(x, &at, 0, codec);
}

void ostFreeBody(xdrproc_t codec, void* body) {
  if (!body)
    return;
  // The codec must run first: it releases the strings and arrays hanging off the body, and it
  // needs the body to find them. Without a codec just the outer block is freed.
  if (codec)
    xdr_free(codec, static_cast<char*>(body));
  free(body);
}

void ostFreeReplyRecord(const OstMsgHandler* table, uint32_t msg, void* reply) {
  // For bodies handed out by ostSendRequest. msg must be the message the reply came from, since it
  // picks the codec that knows which members to release.
  const OstMsgHandler* row = ostFindHandler(table, msg);
  ostFreeBody(row ? row->rep_xdr : nullptr, reply);
}

// The connection borrows the tag: ostFreeConnection does not free it.
void ostSetConnectionTag(OstConnection* conn, void* tag) {
  if (conn)
    conn->tag = tag;
}

void* ostGetConnectionTag(OstConnection* conn) { return conn ? conn->tag : nullptr; }

OstConnection* ostAllocConnection(OstMsgHandler* table) {
  // Zeroed memory is the starting state the rest relies on: no held body, no row, no session and a
  // sequence counter at 0, so the first message sent has number 1.
  OstConnection* conn = static_cast<OstConnection*>(calloc(1, sizeof(OstConnection)));
  if (!conn)
    return nullptr;
  // Zero can be a real descriptor, so -1 stands for no socket; the send and receive paths test for
  // a negative value.
  conn->sock = -1;
  conn->table = table;
  conn->op_version = 9;
  // The stream keeps conn as the handle for its callbacks, so the structure must stay at this
  // address until ostFreeConnection.
  xdrrec_create(&conn->xdrs, 0, 0, conn, ostRpcReadCallback, ostRpcWriteCallback);
  // xdrrec_create returns nothing; a null x_ops is how it reports that memory ran out.
  if (conn->xdrs.x_ops == nullptr) {
    free(conn);
    return nullptr;
  }
  return conn;
}

void ostFreeReply(OstConnection* conn) {
  if (!conn || !conn->body)
    return;
  xdrproc_t codec = nullptr;
  // The held header and row decide how the body is freed, so both must still describe that body
  // when this is called. After freeing, the pointer is cleared, which makes a second call
  // harmless.
  if (conn->row)
    codec = conn->hdr.kind == OST_KIND_REPLY ? conn->row->rep_xdr : conn->row->req_xdr;
  ostFreeBody(codec, conn->body);
  conn->body = nullptr;
}

void ostFreeConnection(OstConnection* conn) {
  if (!conn)
    return;
  if (conn->mi_session)
    ost_mi_shutdown(static_cast<ost_mi_client_t*>(conn->mi_session));
  else if (conn->sock >= 0)
    ostCloseSocket(conn->sock);
  // The body and the stream's private buffers are separate allocations reached through conn, so
  // both go before conn itself.
  ostFreeReply(conn);
  XDR_DESTROY(&conn->xdrs);
  free(conn);
}

// Decodes one header and body from stream x into the connection.  0 when a
// message is held (a non-zero header status carries no body), -1 otherwise.
int ostDecodeMessage(OstConnection* conn, XDR* x) {
  // This has to come before the header is read: ostFreeReply picks its codec from the old hdr and
  // row, which the next steps overwrite.
  ostFreeReply(conn);
  if (!xdr_ost_header(x, &conn->hdr))
    return -1;
  conn->row = nullptr;
  const OstMsgHandler* row = ostFindHandler(conn->table, static_cast<uint32_t>(conn->hdr.msg_id));
  // A row is usable when the operating version lies between its min_version and
  // OST_MAX_OPERATING_VERSION, both included. ostSendRequest applies the same test to outgoing
  // messages.
  if (!row || conn->op_version < row->min_version || conn->op_version > OST_MAX_OPERATING_VERSION)
    return -1;
  conn->row = row;
  if (conn->hdr.status != 0)
    return 0;
  xdrproc_t codec;
  size_t size;
  if (conn->hdr.kind == OST_KIND_REPLY) {
    codec = row->rep_xdr;
    size = row->rep_size;
  } else if (conn->hdr.kind == OST_KIND_REQUEST) {
    // A request that needs a session is turned away before its body is allocated or decoded.
    if (row->needs_session && !conn->session_open)
      return -1;
    codec = row->req_xdr;
    size = row->req_size;
  } else {
    return -1;
  }
  // For example, an OST_CLOSE_SERVER request has no codec: the message counts as held, with a null
  // body.
  if (!codec)
    return 0;
  // The zeroes matter twice: XDR routines allocate where they find a null pointer, and if decoding
  // stops halfway, ostFreeBody can tell the unfilled members from the filled ones.
  void* body = calloc(1, size);
  if (!body)
    return -1;
  if (!ostRunCodec(codec, x, body)) {
    ostFreeBody(codec, body);
    return -1;
  }
  // Stored on success alone, so a failed decode leaves conn->body null.
  conn->body = body;
  return 0;
}

int ostRecvReply(OstConnection* conn) {
  if (!conn || conn->sock < 0)
    return -1;
  // One stream serves both directions, and sending leaves it set to encode, so the direction is
  // set again for each record.
  conn->xdrs.x_op = XDR_DECODE;
  // Discards what is left of the previous record and lets the stream open the next one. On a new
  // stream there is nothing to discard, so this doesn't wait for input.
  if (!xdrrec_skiprecord(&conn->xdrs))
    return -1;
  return ostDecodeMessage(conn, &conn->xdrs);
}

static bool_t encode_message(OstConnection* conn, XDR* x, ost_header* h, const OstMsgHandler* row,
                             xdrproc_t codec, void* body) {
  x->x_op = XDR_ENCODE;
  if (!xdr_ost_header(x, h)) {
    OSTC_ERROR(conn, "xdr_ost_header failed!");
    return FALSE;
  }
  // Mirrors ostDecodeMessage: a non-zero status sends the header alone. A body without a codec, or
  // a codec without a body, also sends just the header.
  if (h->status == 0 && body && codec && !ostRunCodec(codec, x, body)) {
    OSTC_ERROR(conn, "xdr_request failed!");
    return FALSE;
  }
  (void)row;
  return TRUE;
}

// Encodes a reply to the held message on x.
static bool_t encode_reply(OstConnection* conn, XDR* x, int status, void* body) {
  ost_header h;
  // Requests and replies draw from the same counter.
  h.seq = ++conn->seq;
  h.time = static_cast<uint64_t>(time(nullptr));
  h.kind = OST_KIND_REPLY;
  h.msg_id = conn->hdr.msg_id;
  // Echoes the sequence number of the request being answered; this is the field match_reply
  // compares on the other side.
  h.in_reply_to = conn->hdr.seq;
  h.status = status;
  return encode_message(conn, x, &h, conn->row, conn->row ? conn->row->rep_xdr : nullptr, body);
}

// Writes to the caller's stream and leaves any record mark to the caller; ostSendHeader is the
// variant that also sends.
int ostEncodeReply(OstConnection* conn, XDR* x, int status, void* body) {
  return encode_reply(conn, x, status, body) ? OST_LIB_OK : OST_LIB_XDR;
}

int ostSendHeader(OstConnection* conn, int status, void* body) {
  if (!conn || conn->sock < 0)
    return OST_LIB_INVALID_ARG;
  bool_t ok = encode_reply(conn, &conn->xdrs, status, body);
  // Runs even when encoding failed. The bytes already in the buffer leave as their own record
  // instead of becoming the start of the next message.
  bool_t ended = xdrrec_endofrecord(&conn->xdrs, TRUE);
  return ok && ended ? OST_LIB_OK : OST_LIB_XDR;
}

// Takes ownership of the connection's held message as the reply.
static void take_body(OstConnection* conn, void** reply) {
  // A caller that takes the body must later free it, for which ostFreeReplyRecord serves. Clearing
  // conn->body afterwards keeps the next decode from freeing it too.
  if (reply)
    *reply = conn->body;
  else
    ostFreeReply(conn);
  conn->body = nullptr;
}

// Every return from ostSendRequest passes through here, so each start trace is paired with an exit
// line.
static ostLibError_t finish(OstConnection* conn, ostLibError_t rc) {
  if (rc == OST_LIB_OK)
    OSTC_TRACE(conn, "%s: exit OK", "ostSendRequest");
  else
    OSTC_ERROR(conn, "%s: exit ret=%d:(%s)", "ostSendRequest", rc, getOstLibErrStr(rc));
  return rc;
}

// A reply answers our request only when it carries its id and sequence number.
static ostLibError_t match_reply(OstConnection* conn, const ost_header* req) {
  // If request 7 was sent, a reply with the same id but in_reply_to 6 is an answer to something
  // else and is rejected.
  if (conn->hdr.msg_id != req->msg_id || conn->hdr.in_reply_to != req->seq)
    return OST_LIB_UNEXPECTED_REPLY;
  return OST_LIB_OK;
}

// One exchange over the message interface: encode into a memory buffer, make a blocking-style call
// that fills a reply buffer, then decode that. There are no record marks here, as both buffers
// have the fixed size OST_MI_XDR_MAX.
static ostLibError_t send_mi(OstConnection* conn, const OstMsgHandler* row, ost_header* h,
                             void* request, void** reply) {
  OSTC_DEBUG(conn, "mi_hdl=%p, sizeof_request=%d, sizeof_reply=%d", conn->mi_session,
             static_cast<int>(row->req_size), static_cast<int>(row->rep_size));
  // The whole buffer is passed on, not just the encoded part, so it is zeroed to give the unused
  // tail a defined content.
  char* req = static_cast<char*>(calloc(1, OST_MI_XDR_MAX));
  if (!req)
    return OST_LIB_NOMEM;
  XDR mx;
  xdrmem_create(&mx, req, OST_MI_XDR_MAX, XDR_ENCODE);
  if (!encode_message(conn, &mx, h, row, row->req_xdr, request)) {
    XDR_DESTROY(&mx);
    free(req);
    return OST_LIB_XDR;
  }
  XDR_DESTROY(&mx);
  char* rep = nullptr;
  // A message without a reply struct passes a null buffer and length 0 to the call.
  if (row->rep_size) {
    rep = static_cast<char*>(calloc(1, OST_MI_XDR_MAX));
    if (!rep) {
      free(req);
      return OST_LIB_NOMEM;
    }
  }
  int rc = ost_mi_xdr_req(static_cast<ost_mi_client_t*>(conn->mi_session), req, OST_MI_XDR_MAX, rep,
                               rep ? OST_MI_XDR_MAX : 0);
  free(req);
  // Negative results are library errors and are mapped in two steps to an ostLibError_t. A
  // positive result is returned as that type unchanged.
  if (rc < 0)
    rc = stsErrToOstLibErr(libErrToStsErr(rc));
  if (rc != 0) {
    free(rep);
    return static_cast<ostLibError_t>(rc);
  }
  ostLibError_t result = OST_LIB_OK;
  if (row->rep_xdr) {
    XDR rx;
    xdrmem_create(&rx, rep, OST_MI_XDR_MAX, XDR_DECODE);
    // The decoder accepts requests too, so the kind is checked separately. The ostFreeReply below
    // releases a body that decoded properly but was of the wrong kind.
    if (ostDecodeMessage(conn, &rx) != 0 || conn->hdr.kind != OST_KIND_REPLY) {
      OSTC_ERROR(conn, "%s: Unable to decode reply for message 0%x", "ostSendRequest",
                 static_cast<unsigned>(h->msg_id));
      ostFreeReply(conn);
      result = OST_LIB_XDR;
    } else if (match_reply(conn, h) != OST_LIB_OK) {
      OSTC_ERROR(conn, "%s: wrong reply code=0%x, expected=0%x", "ostSendRequest",
                 static_cast<unsigned>(conn->hdr.msg_id), static_cast<unsigned>(h->msg_id));
      ostFreeReply(conn);
      result = OST_LIB_UNEXPECTED_REPLY;
    } else {
      take_body(conn, reply);
    }
    XDR_DESTROY(&rx);
  }
  free(rep);
  return result;
}

// Reads records until a reply is in hand; peer requests are refused.  The
// first reply of a batch is kept, later ones are dropped.
static ostLibError_t recv_stream_reply(OstConnection* conn, const ost_header* req, void** reply) {
  // got and kept hold the first reply outside the connection, because reading further records
  // overwrites conn->hdr, conn->row and conn->body.
  ost_header got{};
  void* kept = nullptr;
  bool have = false;
  auto drop_kept = [&]() {
    if (have) {
      // The row is looked up from the saved header, since conn->row may by now belong to a later
      // record.
      const OstMsgHandler* r = ostFindHandler(conn->table, static_cast<uint32_t>(got.msg_id));
      ostFreeBody(r ? r->rep_xdr : nullptr, kept);
    }
    kept = nullptr;
    have = false;
  };
  for (;;) {
    bool bad_record = false;
    // Works through one batch: it goes on while xdrrec_eof finds unread bytes in the input buffer.
    // If a reply and a peer request arrive in one read, the request is answered before the reply
    // is returned, not left until the next call.
    do {
      if (ostRecvReply(conn) != 0) {
        // A record that fails after a reply was kept just ends the batch, and the kept reply is
        // still used. Without one, the failure becomes OST_LIB_NET_SOCKET below.
        if (!conn->eof && !have)
          bad_record = true;
        break;
      }
      // The peer may send its own requests while we wait. Answering switches the shared stream to
      // encode; ostRecvReply switches it back.
      if (conn->hdr.kind == OST_KIND_REQUEST) {
        if (conn->row && conn->row->handler)
          conn->row->handler(conn, conn->body);
        else
          ostSendHeader(conn, OST_STS_REFUSED, nullptr);
        // The body stays the connection's during the handler call and is released here, so a
        // handler must not hold on to it.
        ostFreeReply(conn);
      } else if (!have) {
        have = true;
        got = conn->hdr;
        kept = conn->body;
        // Ownership moves to kept; otherwise the next ostDecodeMessage would free the body.
        conn->body = nullptr;
      } else {
        ostFreeReply(conn);
      }
    } while (!xdrrec_eof(&conn->xdrs) && !conn->eof);

    // End of connection outranks a reply already in hand: it is dropped and the caller gets
    // OST_LIB_NOT_CONNECTED.
    if (conn->eof) {
      drop_kept();
      return OST_LIB_NOT_CONNECTED;
    }
    if (bad_record) {
      drop_kept();
      return OST_LIB_NET_SOCKET;
    }
    // The batch held nothing but peer requests, so wait for the next one.
    if (!have)
      continue;
    // Puts the kept reply's header back for match_reply and for ostLastReplyStatus, which the
    // caller may read afterwards.
    conn->hdr = got;
    if (match_reply(conn, req) != OST_LIB_OK) {
      drop_kept();
      return OST_LIB_UNEXPECTED_REPLY;
    }
    // The row must match the body again, because take_body frees through it when the caller passed
    // no reply pointer.
    conn->row = ostFindHandler(conn->table, static_cast<uint32_t>(got.msg_id));
    conn->body = kept;
    take_body(conn, reply);
    return OST_LIB_OK;
  }
}

ostLibError_t ostSendRequest(void* c, ost_message msg, ost_sts_error status, void* request,
                             void** reply) {
  OstConnection* conn = static_cast<OstConnection*>(c);
  OSTC_TRACE(conn, "%s: starting message=%s(0x%x)", "ostSendRequest",
             ostMessageName(static_cast<uint32_t>(msg)), static_cast<unsigned>(msg));
  // Cleared before the first check, so the caller sees null after any error.
  if (reply)
    *reply = nullptr;
  // Either transport will do: a socket or a message interface session.
  if (!conn || (conn->sock < 0 && !conn->mi_session))
    return finish(conn, OST_LIB_INVALID_ARG);
  const OstMsgHandler* row = ostFindHandler(conn->table, static_cast<uint32_t>(msg));
  if (!row || conn->op_version < row->min_version || conn->op_version > OST_MAX_OPERATING_VERSION)
    return finish(conn, OST_LIB_UNSUPPORTED);

  ost_header h;
  // The number is used up even if sending fails, so a late answer to a failed request can't match
  // the next one.
  h.seq = ++conn->seq;
  h.time = static_cast<uint64_t>(time(nullptr));
  h.kind = OST_KIND_REQUEST;
  h.msg_id = static_cast<enum_t>(msg);
  h.in_reply_to = 0;
  h.status = static_cast<enum_t>(status);

  // The message interface takes precedence when a session exists, even if a socket is set as well.
  if (conn->mi_session)
    return finish(conn, send_mi(conn, row, &h, request, reply));

  bool_t ok = encode_message(conn, &conn->xdrs, &h, row, row->req_xdr, request);
  // As in ostSendHeader, the record is closed even after a failed encode; the encode error is then
  // the one reported.
  bool_t flushed = xdrrec_endofrecord(&conn->xdrs, TRUE);
  if (!ok)
    return finish(conn, OST_LIB_XDR);
  if (!flushed)
    return finish(conn, conn->eof ? OST_LIB_NOT_CONNECTED : OST_LIB_NET_SOCKET);
  // Without a reply codec the request is one-way and there is nothing to wait for.
  if (!row->rep_xdr)
    return finish(conn, OST_LIB_OK);
  // OST_LIB_OK means that a matching reply arrived, not that the peer succeeded. With a non-zero
  // status in its header the reply pointer stays null, and the caller has to ask
  // ostLastReplyStatus.
  return finish(conn, recv_stream_reply(conn, &h, reply));
}

// Reads the last header decoded on this connection, so call it before further traffic replaces
// that header. A null connection gives 0, the same value as success.
int ostLastReplyStatus(const OstConnection* conn) { return conn ? conn->hdr.status : 0; }
