// Ost message protocol: the header in front of every body, the handler table
// that ties a message id to its body codecs, the connection and the one call
// through which the plug-in talks to the appliance.
//
// A connection carries one request at a time and takes no lock; the caller
// owns a reply handed back by ostSendRequest and releases it with
// ostFreeReplyRecord.  Results are ostLibError_t codes; callers map them to
// STS codes.
#ifndef ORVIK_PLUGIN_COMM_H
#define ORVIK_PLUGIN_COMM_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

#include "plugin/ost_xdr.h"

typedef enum ost_message {
  OST_MESSAGE_BASE = 0x20000000,
  OST_NO_OP = 0x20000001,
  OST_OPEN_SERVER = 0x20000002,
  OST_CLOSE_SERVER = 0x20000003,
  OST_GET_SERVER_PROP = 0x20000004,
  OST_GET_SERVER_PROP_BYNAME = 0x20000005,
  OST_AUTHENTICATE_CLIENT = 0x20000006,
  OST_OPEN_LSU_LIST = 0x20000007,
  OST_CLOSE_LSU_LIST = 0x20000008,
  OST_LIST_LSU = 0x20000009,
  OST_GET_LSU_PROP_BYNAME = 0x2000000a,
  OST_COPY_EXTENT = 0x2000000b,
  OST_LABEL_LSU = 0x2000000c,
  OST_CREATE_IMAGE = 0x2000000d,
  OST_DELETE_IMAGE = 0x2000000e,
  OST_OPEN_IMAGE = 0x2000000f,
  OST_CLOSE_IMAGE = 0x20000010,
  OST_RESERVE_LSUSPACE = 0x20000011,
  OST_WRITE_IMAGE = 0x20000012,
  OST_GET_IMAGE_PROP = 0x20000013,
  OST_GET_IMAGE_PROP_BYNAME = 0x20000014,
  OST_OPEN_IMAGE_LIST = 0x20000015,
  OST_CLOSE_IMAGE_LIST = 0x20000016,
  OST_LIST_IMAGE = 0x20000017,
  OST_GET_VERSION = 0x20000018,
  OST_CREATE_IMAGE_V2 = 0x20000019,
  OST_OPEN_IMAGE_V2 = 0x2000001a,
  OST_CONFIG_GET_AUTH_ATTR = 0x2000001b,
  OST_ZAVO_SET_EXTENT = 0x2000001c,
  OST_ZAVO_GET_EXTENT = 0x2000001d,
  OST_ZAVO_HOLD_TAG = 0x2000001e,
  OST_ZAVO_DROP_TAG = 0x2000001f,
  OST_CREATE_IMAGE_V3 = 0x20000020,
  OST_OPEN_IMAGE_V3 = 0x20000021,
  OST_GET_SERVER_CONFIG = 0x20000022,
  OST_INCLUDE_IN_IMAGE = 0x20000023,
  OST_GET_STATUS_INFO = 0x20000024,
  OST_LSU_REPL_PROP_OPEN_V11 = 0x20000025,
  OST_LSU_REPL_PROP_LIST_V11 = 0x20000026,
  OST_LSU_REPL_PROP_CLOSE_V11 = 0x20000027,
  OST_ASYNC_COPY_IMAGE_V11 = 0x20000028,
  OST_ASYNC_CANCEL_V11 = 0x20000029,
  OST_ASYNC_WAIT_V11 = 0x2000002a,
  OST_GET_LSU_PROP_BYNAME_V11 = 0x2000002b,
  OST_GET_EVENT = 0x2000002c,
  OST_GET_EVENT_PAYLOAD = 0x2000002d,
  OST_DELETE_EVENT = 0x2000002e,
  OST_ADD_DETACHED_EVENT = 0x2000002f,
  OST_ADD_DETACHED_EVENT_CONTD = 0x20000030,
  OST_LSU_AUTOREP_REGISTER = 0x20000031,
  OST_TRANSLATE_REP_IPADDR = 0x20000032,
  OST_ZAVO_SET_EXTENT_V2 = 0x20000033,
  OST_ADMIN_ALERT = 0x20000034,
  OST_ZAVO_SET_EXTENT_V3 = 0x20000035,
  OST_MESSAGE_END = 0x20000036
} ost_message;

// Status carried in the header; 0 is success.
typedef enum ost_sts_error { OST_STS_OK = 0, OST_STS_REFUSED = -1 } ost_sts_error;

// Results of the ost library (texts from getOstLibErrStr).
typedef enum ostLibError_t {
  OST_LIB_OK = 0,
  OST_LIB_INVALID_ARG = 1,
  OST_LIB_NOMEM = 2,
  OST_LIB_ABORTED = 14,
  OST_LIB_SYSCALL = 17,
  OST_LIB_NET_SOCKET = 19,
  OST_LIB_CONN_LIMIT = 20,
  OST_LIB_SOFTWARE = 22,
  OST_LIB_SHUTDOWN = 23,
  OST_LIB_NO_SPACE = 31,
  OST_LIB_BAD_ADDRESS = 56,
  OST_LIB_NOT_CONNECTED = 57,
  OST_LIB_UNSUPPORTED = 58,
  OST_LIB_XDR = 59,
  OST_LIB_UNEXPECTED_REPLY = 60
} ostLibError_t;

enum { OST_KIND_REQUEST = 0, OST_KIND_REPLY = 1 };

// Highest operating version a connection may speak.
#define OST_MAX_OPERATING_VERSION 11
// Size of a message-interface request or reply body.
#define OST_MI_XDR_MAX 4096

typedef struct ost_header {
  uint64_t seq;
  uint64_t time;
  enum_t kind;
  enum_t msg_id;
  uint64_t in_reply_to;
  enum_t status;
} ost_header;

bool_t xdr_ost_header(XDR* x, ost_header* h);

struct OstConnection;
typedef int (*ost_server_handler_t)(struct OstConnection* conn, void* request);

typedef struct OstMsgHandler {
  uint32_t msg_id;
  uint32_t min_version;
  ost_server_handler_t handler;  // null in this product
  uint64_t needs_session;
  xdrproc_t req_xdr;  // null when the request has no body
  size_t req_size;
  xdrproc_t rep_xdr;
  size_t rep_size;
} OstMsgHandler;

// The 53 rows, ended by an all-zero row.
extern OstMsgHandler ostdMsgHandlerTable[];

typedef struct OstConnection {
  int sock;  // -1 when none; in the Windows build a Winsock socket (comm_win.cc)
  XDR xdrs;  // record stream over sock
  int session_open;
  int eof;
  ost_header hdr;            // last received header
  const OstMsgHandler* row;  // its row
  void* body;                // decoded body of the last received message
  OstMsgHandler* table;
  uint16_t op_version;
  uint16_t server_version;
  void* tag;         // host session, for logging
  void* mi_session;  // message-interface session, null on the record stream
  uint64_t seq;
} OstConnection;

OstConnection* ostAllocConnection(OstMsgHandler* table);
ostLibError_t ostConnect(void* conn, char* address, unsigned long port);
ostLibError_t ostSendRequest(void* conn, ost_message msg, ost_sts_error status, void* request,
                             void** reply);
void ostFreeConnection(OstConnection* conn);
const char* getOstLibErrStr(ostLibError_t code);
const char* ostMessageName(uint32_t id);
void ostSetConnectionTag(OstConnection* conn, void* tag);
void* ostGetConnectionTag(OstConnection* conn);

// Row of a message id, or null.
const OstMsgHandler* ostFindHandler(const OstMsgHandler* table, uint32_t id);
// Frees a reply record handed out by ostSendRequest for message msg.
void ostFreeReplyRecord(const OstMsgHandler* table, uint32_t msg, void* reply);
// Encodes or decodes, in x's direction, the body record (not null) with a
// table codec.  Code of ours that calls a table codec goes through here.
bool_t ostRunCodec(xdrproc_t codec, XDR* x, void* body);
// Frees the contents and the record of a body decoded with codec.
void ostFreeBody(xdrproc_t codec, void* body);

// Internal steps, exposed for the appliance's side and the tests.
// Header status of the last received reply (0 or the appliance's code).
int ostLastReplyStatus(const OstConnection* conn);

int ostRecvReply(OstConnection* conn);
// Decodes one message (header and body) from x into the connection's held
// message; 0 or -1.  The peer side's decoder for any carrier.
int ostDecodeMessage(OstConnection* conn, XDR* x);
// Encodes on x a reply to the held message: header with status, and body
// when the status is 0.  OST_LIB_OK or OST_LIB_XDR.
int ostEncodeReply(OstConnection* conn, XDR* x, int status, void* body);
int ostSendHeader(OstConnection* conn, int status, void* body);
void ostFreeReply(OstConnection* conn);
// The platform's socket calls (comm_posix.cc; Windows: comm_win.cc): the
// record stream's read and write callbacks and the close of a socket.
int ostRpcReadCallback(void* conn, void* buf, int len);
int ostRpcWriteCallback(void* conn, void* buf, int len);
void ostCloseSocket(int sock);

#endif
