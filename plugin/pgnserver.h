// Storage-server handles: the three-part server name turned into an open
// OstServerHandle (ost connection over the message interface or the record
// stream, version and server version agreed, client authenticated, server
// opened), and the server-level host calls: close, properties, ioctl, and
// waiting for or cancelling an asynchronous copy.
//
// Callers may rely on: a handle is used by one thread at a time (its
// connection carries one request at a time); the reference count and flags
// are plain values; pgnFreeServerHandle frees the connection and the
// data-mover session with the handle.  OstRequest below is the one way the
// plug-in's operations send a message and read its status.
#ifndef PLUGIN_PGNSERVER_H
#define PLUGIN_PGNSERVER_H

#include <stdint.h>

#include "plugin/comm.h"
#include "plugin/log.h"
#include "plugin/util.h"
#include "plugin/stspi_api.h"

struct dm_client;

enum {
  OST_SH_FLAG_IMAGE_CREATED = 0x10,
  OST_SH_FLAG_OPSYNTH = 0x100,
  OST_SH_FLAG_ADMIN_ALERTS = 0x1000,
};

#define OST_MI_PORT 10002
#define OST_STREAM_PORT 10001
// The certificate folder handed to TLS set-up: "/usr/Orvik" on POSIX, the
// folder "Orvik" of the Windows directory on Windows.
const char *ostCertDir();
#define OST_CERT_DIR ostCertDir()
// The open flags handed to dm_open: as given on POSIX, with binary mode
// added on Windows.
int ostDmOpenFlags(int flags);

struct OstServerHandle {
  OstConnection *conn;            // owned
  PgnSession *session;            // the host's, for logging
  char host[512];
  char server_name[512];          // the storage-server name
  int32_t refcnt;                 // references by images, lists, async copies
  int32_t mount_fd;               // mount lock descriptor, -1 when none
  int32_t flags;                  // OST_SH_FLAG_*
  struct dm_client *dm_session;   // owned, opened by the first data-mover image
  PgnCredential credential;
  uint64_t server_config;         // from OST_GET_SERVER_CONFIG
  char repl_addr[512];
  int32_t admin_alerts_sent;
};

// An asynchronous copy in flight: made by the copy operation, freed by the
// wait that sees it finish or by a successful cancel (both with free()).
struct OstAsyncOp {
  OstServerHandle *server;
  char op_id[256];
};

// Packed version word: low | high << 16.
int32_t pgnPackVersion(int low, int high);
void pgnUnpackVersion(int32_t word, int *low, int *high);

// Server version for the appliance's protocol p and the new IO_PATH (the
// table of the version negotiation); *drop receives the DEBUG drop message
// or null when IO_PATH stays.
int pgnServerVersionFor(int protocol, int io_path, int *new_io_path, const char **drop);

// MD5 over a 128-byte block: up to 32 password bytes at 0, the 64-byte
// attribute at 32.
void pgnAuthDigest(const char *password, const char attr[64], unsigned char digest[16]);

int ostCreateServerHandle(OstServerHandle **out, PgnSession *session, const char *serverName);
int pgnNegotiateVersion(OstServerHandle *sh, PgnSession *session);
void pgnFreeServerHandle(OstServerHandle *sh);

int pgn_open_server(PgnSession *session, const char *serverName, const PgnCredential *cred,
                    const char *unused, OstServerHandle **out, OstServerHandle *source);
int pgn_close_server(OstServerHandle *sh);
int pgn_get_server_prop(OstServerHandle *sh, PgnServerInfo *info);
int pgn_get_server_prop_byname(PgnSession *session, const char *serverName, PgnServerInfo *info);
int pgn_ioctl_v9(OstServerHandle *sh, int cmd, void *args);
int pgn_autorep_register(OstServerHandle *sh, const PgnIoctlAutorep *args);
int pgn_async_wait_v11(PgnSession *session, OstAsyncOp *op, int block, PgnAsyncResult *result);
int pgn_async_cancel_v11(PgnSession *session, OstAsyncOp *op);

// Logs the appliance's status text for a message id at level 1 INFO, 2 WARN,
// 3 DEBUG, other ERROR.
void ostLogServerStatus(OstServerHandle *sh, uint32_t msgId, int level);
// Rewrites a 512-byte name buffer as "prefix:name".
void ostFormatServerLsu(char name[512]);

// The host session behind a handle, null for a null handle.
PgnSession *pgnServerName(const OstServerHandle *sh);

// The library log level for the sessions of subsystem 2.
int pgnLibLogLevel();

// One ost request on a connection with its reply.  send() returns 0 when a
// status is in hand (status() is the reply body's status, or the header
// status of a reply that came without a body), else the STS code after
// logging fail_fmt (one %s: the ost library text) or null_msg.  The reply
// record is freed with the object.
template <class Rep>
class OstRequest {
 public:
  OstRequest(OstConnection *conn, ost_message msg) : conn_(conn), msg_(msg) {}
  ~OstRequest() { reset(); }
  OstRequest(const OstRequest &) = delete;
  OstRequest &operator=(const OstRequest &) = delete;

  int send(void *req, const char *fail_fmt, const char *null_msg, int *lib_err = nullptr) {
    reset();
    PgnSession *s = conn_ ? static_cast<PgnSession *>(conn_->tag) : nullptr;
    void *rep = nullptr;
    int rc = ostSendRequest(conn_, msg_, OST_STS_OK, req, &rep);
    if (lib_err) *lib_err = rc;
    if (rc != OST_LIB_OK) {
      if (fail_fmt) OST_ERROR(s, fail_fmt, getOstLibErrStr(static_cast<ostLibError_t>(rc)));
      return ostLibErrToStsErr(rc);
    }
    rep_ = static_cast<Rep *>(rep);
    if (!rep_) {
      header_status_ = ostLastReplyStatus(conn_);
      if (header_status_ == 0) {
        if (null_msg) OST_ERROR(s, "%s", null_msg);
        return STS_ENET;
      }
    }
    return STS_OK;
  }
  int status() const { return rep_ ? static_cast<int>(rep_->status) : header_status_; }
  Rep *operator->() const { return rep_; }
  Rep *get() const { return rep_; }

 private:
  void reset() {
    if (rep_) ostFreeReplyRecord(ostdMsgHandlerTable, msg_, rep_);
    rep_ = nullptr;
    header_status_ = 0;
  }
  OstConnection *conn_;
  ost_message msg_;
  Rep *rep_ = nullptr;
  int header_status_ = 0;
};

#endif  // PLUGIN_PGNSERVER_H
