// Storage-server handles (see pgnserver.h).
#include "plugin/pgnserver.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/dm.h"
#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "lib/md5.h"
#include "lib/ost_mi.h"
#include "plugin/osdep.h"
#include "plugin/ost_conf.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnapi.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnevent.h"

namespace {

// Opens, queries and closes connections to storage servers. ostCreateServerHandle parses the name
// and connects, then pgnNegotiateVersion settles server_version and may lower the shared IO path.
// pgn_open_server decides from both whether to authenticate, fetch the configuration and mount the
// share, so negotiation has to come first. Requests travel as an OstRequest on the handle's
// connection, and a nonzero reply status becomes an STS code. Asynchronous copies hold references
// on the handle; the wait and cancel calls give them back, and pgn_close_server refuses while one
// is held.
const char kSep[] = ":_";
// The one ost_mi_session error after which ostCreateServerHandle may try the record stream
// instead.
const int kMiRefused = -729;
// Server status that openOnServer logs as a warning instead of an error; it is still returned as a
// failure.
const int kNonexistentServer = 0x21e00026;

// Clearing the pointer makes a second call do nothing.
void releaseDmSession(OstServerHandle *sh) {
  if (sh->dm_session) dm_shutdown(sh->dm_session);
  sh->dm_session = nullptr;
}

// Splits the credential's text into the user name and the password, both
// within the text area whatever the length field says.
void splitCredential(const PgnCredential *cred, const char **user, const char **password) {
  // Both results are valid strings in every case, so callers need no null checks. A text area of
  // "bob", NUL, "pw", NUL gives user "bob" and password "pw". Without a second NUL inside the area
  // the password stays empty, and without any NUL both do. The results point into cred, which must
  // outlive them.
  static const char empty[] = "";
  *user = *password = empty;
  if (!cred) return;
  const char *end = cred->text + sizeof cred->text;
  const char *u = cred->text;
  const char *nul = static_cast<const char *>(memchr(u, '\0', sizeof cred->text));
  if (!nul) return;
  *user = u;
  // The bound test comes first because the first NUL may be the last byte of the area, leaving
  // nothing to search.
  if (nul + 1 < end && memchr(nul + 1, '\0', static_cast<size_t>(end - nul - 1)))
    *password = nul + 1;
}

}  // namespace

// Packs low into bits 0 to 15 and high into the bits above. The mask keeps an oversized low from
// spilling into high: low 11 and high 6 give 0x6000b.
int32_t pgnPackVersion(int low, int high) {
  return static_cast<int32_t>((static_cast<uint32_t>(low) & 0xffffu) |
                              (static_cast<uint32_t>(high) << 16));
}

// Reverses pgnPackVersion. The high half is shifted as a signed value, so 0xffff000b yields low 11
// and high -1, which pgnServerVersionFor treats like protocol 0.
void pgnUnpackVersion(int32_t word, int *low, int *high) {
  *low = static_cast<int>(static_cast<uint32_t>(word) & 0xffffu);
  *high = word >> 16;
}

// Turns the plugin's log level into the number handed to ost_mi_session: 7 at OST_LOG_DEBUG, 8
// above it, 3 below it.
int pgnLibLogLevel() {
  int level = ostGetLogLevel();
  if (level == OST_LOG_DEBUG) return 7;
  if (level > OST_LOG_DEBUG) return 8;
  return 3;
}

// Derives the server version from the protocol p in the server's reply and picks the IO path that
// goes with it. *drop is non-null exactly when the path changes, and the caller uses it both as
// the log text and as the signal to store *newIo. For example, p 2 with LOXEN gives version 2 and
// path DM, while p 6 with NAS gives version 0 and path DM.
int pgnServerVersionFor(int p, int io, int *newIo, const char **drop) {
  static const char kToXcomm[] = "Dropping back to IO_PATH_XCOMM.";
  static const char kToXcommV1[] = "Dropping back to IO_PATH_XCOMMV1.";
  const bool nas = io == OST_IO_PATH_NAS || io == OST_IO_PATH_DM_NAS;
  *newIo = io;
  *drop = nullptr;
  int version = 0;
  // Without a protocol the direct paths are not available, so DM and LOXEN become DM_NAS; a path
  // that is already NAS or DM_NAS stays as it is.
  if (p <= 0) {
    if (io == OST_IO_PATH_DM || io == OST_IO_PATH_LOXEN) {
      *newIo = OST_IO_PATH_DM_NAS;
      *drop = kToXcommV1;
    }
    return 0;
  }
  if (p == 1) {
    version = 0;
  } else if (p == 2) {
    version = 2;
    if (io == OST_IO_PATH_LOXEN) {
      *newIo = OST_IO_PATH_DM;
      *drop = kToXcomm;
    }
  } else if (p == 3) {
    version = 3;
  } else {
    version = nas ? 0 : p;
  }
  // Reached only with p of 1 or more: a NAS path then moves to DM, whatever version was chosen
  // above.
  if (nas) {
    *newIo = OST_IO_PATH_DM;
    *drop = kToXcomm;
  }
  return version;
}

// The digest is the MD5 of a 128-byte block with the password in bytes 0 to 31, zero padded, and
// the server's attribute from byte 32. At most 32 password bytes count, and a null password gives
// the same digest as an empty one. The layout is part of the exchange with the server and cannot
// change on one side alone.
void pgnAuthDigest(const char *password, const char attr[64], unsigned char digest[16]) {
  unsigned char block[128] = {0};
  size_t n = password ? strnlen(password, 32) : 0;
  memcpy(block, password, n);
  memcpy(block + 32, attr, OST_AUTH_ATTR_LEN);
  md5_digest(block, sizeof block, digest);
}

// Returns the handle's session, not a name. Accepting a null handle lets the entry points get a
// session for logging before they have checked sh.
PgnSession *pgnServerName(const OstServerHandle *sh) { return sh ? sh->session : nullptr; }

// Puts the prefix and a colon before the name in place, so name must be a 512-byte buffer. The
// detour through tmp is needed because snprintf may not write over its own argument; a result that
// is too long is cut.
void ostFormatServerLsu(char name[512]) {
  char tmp[512];
  snprintf(tmp, sizeof tmp, "%s:%s", pgnPrefix, name);
  bounded_strcpy(name, tmp, 512);
}

// ---- handle life ------------------------------------------------------------------

int ostCreateServerHandle(OstServerHandle **out, PgnSession *session, const char *serverName) {
  // On success the caller gets a connected handle whose version is not yet negotiated. On failure
  // *out stays null and everything allocated here has been released, so the caller has nothing to
  // free.
  static const char kFunc[] = "ostCreateServerHandle";
  const int libLevel = pgnLibLogLevel();
  *out = nullptr;
  OstServerHandle *sh = static_cast<OstServerHandle *>(calloc(1, sizeof *sh));
  if (!sh) {
    OST_ERROR(session, "Memory allocation failure.\n");
    return STS_ENOMEM;
  }
  sh->session = session;
  // calloc leaves 0, which is a valid descriptor, so "not mounted" has to be set explicitly.
  sh->mount_fd = -1;
  if (!serverName) {
    OST_DEBUG(session, "Server Name is NULL.\n");
    free(sh);
    return STS_ESERVERNAME;
  }
  // The split works on a copy, since serverName is const and is still needed whole for the
  // messages below.
  char name[512];
  bounded_strcpy(name, serverName, sizeof name);
  OST_DEBUG(session, " Server Name %s.\n", name);

  char *rest = name;
  const char *prefix = ostStrSep(&rest, kSep);
  const char *ssName = nullptr, *host = nullptr;
  int bad = 0;
  // A valid name has exactly three parts: prefix, storage server and host. rest must be non-null
  // after the first two splits and null after the third, so both a missing part and an extra
  // separator are refused. The tests for an empty server or host come last, once both pointers are
  // set.
  if (strncmp(prefix, pgnPrefix, strlen(pgnPrefix)) != 0) {
    OST_ERROR(session, "Prefix of the server name is not valid.\n");
    bad = 1;
  } else if (!rest || !(ssName = ostStrSep(&rest, kSep)) || !rest) {
    OST_ERROR(session, "Server name (%s) is not valid.\n", serverName);
    bad = 1;
  } else {
    host = ostStrSep(&rest, kSep);
    if (rest || !*ssName || !*host) {
      OST_ERROR(session, "Server Name (%s) is not valid.\n", serverName);
      bad = 1;
    }
  }
  if (bad) {
    free(sh);
    return STS_ESERVERNAME;
  }
  bounded_strcpy(sh->server_name, ssName, sizeof sh->server_name);
  bounded_strcpy(sh->host, host, sizeof sh->host);

  sh->conn = ostAllocConnection(ostdMsgHandlerTable);
  if (!sh->conn) {
    OST_ERROR(session, "Connection object could not be created.\n");
    free(sh);
    return STS_ENOMEM;
  }
  ostSetConnectionTag(sh->conn, session);

  OST_DEBUG(session, "%s:%d Establishing new XCOMM-MI connection to host %s:%u\n", kFunc,
            __LINE__, sh->host, OST_MI_PORT);
  int err = 0;
  ost_mi_client_t *mi =
      ost_mi_session(sh->host, OST_MI_PORT, session, ostLogCallback, libLevel,
                     static_cast<int>(ostSettings.RECONNECT_ALLOWED), OST_CERT_DIR,
                     static_cast<int>(ostSettings.ENCRYPTION_REQUIRED),
                     static_cast<int>(ostSettings.USE_POLL), &err);
  if (mi) {
    // The record stream stays unused on this path; the connection frees it.
    sh->conn->mi_session = mi;
    OST_DEBUG(session, "%s:%d Successfully created XCOMM-MI connection to host %s:%u\n", kFunc,
              __LINE__, sh->host, OST_MI_PORT);
    *out = sh;
    return STS_OK;
  }
  OST_DEBUG(session,
            "Could not open XCOMM-MI session to server %s:%u ost_mi_session returned error %d\n",
            sh->host, OST_MI_PORT, err);
  int sts;
  // Only a refused connection can lead to the record stream. Any other error from ost_mi_session
  // is translated and returned without a second attempt.
  if (err == kMiRefused && ostSettings.ENCRYPTION_REQUIRED) {
    // The record stream is never encrypted: with encryption required there
    // is nothing to fall back to.
    OST_ERROR(session,
              "Message interface to %s:%u refused and ENCRYPTION_REQUIRED is set: not falling "
              "back to the unencrypted connection on port %u\n",
              sh->host, OST_MI_PORT, OST_STREAM_PORT);
    sts = libErrToStsErr(err);
  } else if (err == kMiRefused) {
    int rc = ostConnect(sh->conn, sh->host, OST_STREAM_PORT);
    if (rc == OST_LIB_OK) {
      OST_DEBUG(session, "%s:%d Successfully created RPC connection to host %s:%u\n", kFunc,
                __LINE__, sh->host, OST_STREAM_PORT);
      *out = sh;
      return STS_OK;
    }
    OST_ERROR(session, "Could not connect to server %s:%u ostConnect returned error %d\n",
              sh->server_name, OST_STREAM_PORT, rc);
    // rc comes from ostConnect while err comes from ost_mi_session. Each has its own translation
    // function, and the two are not interchangeable.
    sts = ostLibErrToStsErr(rc);
  } else {
    sts = libErrToStsErr(err);
  }
  // The handle owns a connection from here on, so a plain free as in the earlier exits would leak
  // it.
  pgnFreeServerHandle(sh);
  return sts;
}

// Releases local resources only and tells the server nothing; pgn_close_server sends its request
// before calling this. Null is accepted, which pgn_get_server_prop_byname relies on after a failed
// create.
void pgnFreeServerHandle(OstServerHandle *sh) {
  if (!sh) return;
  releaseDmSession(sh);
  ostFreeConnection(sh->conn);
  free(sh);
}

// Offers the server a version range plus one packed word holding the chosen API version and the
// protocol, then stores what the reply settles in the connection. Other requests depend on
// op_version and server_version, so this must run right after ostCreateServerHandle.
int pgnNegotiateVersion(OstServerHandle *sh, PgnSession *session) {
  // The protocol offered follows from how the connection was made: 6 over the message interface, 0
  // over the record stream.
  const int protocol = sh->conn->mi_session ? 6 : 0;
  ost_get_version_req req{sh->server_name, 9, 11, pgnPackVersion(pgnChosenApiVersion, protocol)};
  OST_DEBUG(session,
            "Using pgn_min_version = %d pgn_max_version = %d  pgn_operating_version = 0x%x, "
            "protocol=%d\n",
            req.min_version, req.max_version, static_cast<unsigned>(req.packed_version), protocol);
  OstRequest<ost_get_version_rep> r(sh->conn, OST_GET_VERSION);
  int sts = r.send(&req, "Message(OST_GET_VERSION) send failed:%s\n", nullptr);
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    OST_ERROR(session, "Received error(%d) from server.\n", r.status());
    return ostServerErrortoStsErr(r.status());
  }
  int op = 0, p = 0;
  pgnUnpackVersion(r->packed_version, &op, &p);
  sh->conn->op_version = static_cast<uint16_t>(op);
  int io = ostSettings.IO_PATH;
  const char *drop = nullptr;
  // io goes in by value and comes back through its address, so the function still sees the old
  // path while it writes the new one.
  sh->conn->server_version = static_cast<uint16_t>(pgnServerVersionFor(p, io, &io, &drop));
  if (drop) {
    OST_DEBUG(session, "%s\n", drop);
    // The lowered path is written to the shared settings, not to the handle. pgn_open_server reads
    // it there to decide on authentication and mounting, and later negotiations start from it.
    ostSettings.IO_PATH = io;
  }
  OST_DEBUG(session,
            "Got server operating_version = %d, protocol = %d, server_version = %d, ostIOPath = "
            "%s\n",
            op, p, sh->conn->server_version, ioPathName(ostSettings.IO_PATH));
  return STS_OK;
}

// ---- open and close -------------------------------------------------------------

namespace {

// Takes two round trips: the first fetches the server's attribute, the second sends the user name
// with a digest made from password and attribute. The password itself is not put in the request. A
// null credential is sent as an empty user with an empty password.
int authenticate(OstServerHandle *sh, PgnSession *session, const PgnCredential *cred) {
  OST_DEBUG(session, "certificate length = %d\n", cred ? cred->length : 0);
  const char *user, *password;
  splitCredential(cred, &user, &password);
  OST_DEBUG(session, "Authenticating username = %s\n", user);

  ost_config_get_auth_attr_req areq{1};
  OstRequest<ost_config_get_auth_attr_rep> attr(sh->conn, OST_CONFIG_GET_AUTH_ATTR);
  int sts = attr.send(&areq, "Message(OST_CONFIG_GET_AUTH_ATTR) send failed:%s\n",
                      "Reply for OST_CONFIG_GET_AUTH_ATTR is NULL\n");
  if (sts != STS_OK) return sts;
  if (attr.status() != 0) {
    OST_ERROR(session, "Received error(%d) from server\n", attr.status());
    return ostServerErrortoStsErr(attr.status());
  }
  char attrBytes[OST_AUTH_ATTR_LEN];
  memcpy(attrBytes, attr->attr.attr, sizeof attrBytes);

  ost_authenticate_client_req creq{};
  creq.cred.kind = 1;
  // The cast is needed because user is const and the request field is a plain char pointer; the
  // name still lies in cred's text area during the send.
  creq.cred.user = const_cast<char *>(user);
  pgnAuthDigest(password, attrBytes, reinterpret_cast<unsigned char *>(creq.cred.digest));
  OstRequest<ost_status_reply> auth(sh->conn, OST_AUTHENTICATE_CLIENT);
  sts = auth.send(&creq, "Message(OST_AUTHENTICATE_CLIENT) send failed:%s\n",
                  "Reply for OST_AUTHENTICATE_CLIENT is NULL\n");
  memset(creq.cred.digest, 0, sizeof creq.cred.digest);
  if (sts != STS_OK) return sts;
  if (auth.status() != 0) {
    OST_ERROR(session, "Received error(%d) from server.\n", auth.status());
    return ostServerErrortoStsErr(auth.status());
  }
  OST_DEBUG(session, "Authentication is successful.\n");
  return STS_OK;
}

// Opens the server named in the handle on an already negotiated connection. A nonexistent server
// is told apart only for the log; both branches return the translated status.
int openOnServer(OstServerHandle *sh, PgnSession *session) {
  ost_open_server_req req{sh->server_name, 1};
  OstRequest<ost_open_server_rep> r(sh->conn, OST_OPEN_SERVER);
  int sts = r.send(&req, "Message(OST_OPEN_SERVER) send failed:%s\n",
                   "Reply for OST_OPEN_SERVER is NULL.\n");
  if (sts != STS_OK) return sts;
  if (r.status() == kNonexistentServer) {
    OST_WARN(session, "stspi_open_server on a non-existent server: %s.\n", sh->server_name);
    return ostServerErrortoStsErr(r.status());
  }
  if (r.status() != 0) {
    int code = ostServerErrortoStsErr(r.status());
    OST_ERROR(session, "Received error(%d) from server: %s.\n", r.status(), getStsErrStr(code));
    return code;
  }
  return STS_OK;
}

// pgn_open_server calls this only for server versions above 2. The handle's configuration is left
// untouched on any failure.
int fetchServerConfig(OstServerHandle *sh, PgnSession *session) {
  ost_server_name_req req{sh->server_name};
  OstRequest<ost_get_server_config_rep> r(sh->conn, OST_GET_SERVER_CONFIG);
  int sts = r.send(&req, "Message(OST_GET_SERVER_CONFIG) send failed:%s\n",
                   "Reply for OST_GET_SERVER_CONFIG is NULL.\n");
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    int code = ostServerErrortoStsErr(r.status());
    OST_ERROR(session, "Received OST_GET_SERVER_CONFIG error(%d) from server: %s.\n", r.status(),
              getStsErrStr(code));
    return code;
  }
  sh->server_config = r->config;
  return STS_OK;
}

// Fills repl_addr, by default with the host itself. The server is asked for a translation only if
// a source handle is given, the source's version is at most 2 and this server's is above 3: a
// source at 2 with this one at 6 asks, a source at 6 does not. A source must have a connection.
int translateReplAddr(OstServerHandle *sh, PgnSession *session, const OstServerHandle *source) {
  bounded_strcpy(sh->repl_addr, sh->host, sizeof sh->repl_addr);
  if (!source || source->conn->server_version > 2 || sh->conn->server_version <= 3)
    return STS_OK;
  ost_translate_rep_ipaddr_req req{sh->host};
  OstRequest<ost_status_text_rep> r(sh->conn, OST_TRANSLATE_REP_IPADDR);
  int libErr = 0;
  // With no send-failure text and with libErr passed in, the failure is reported here instead, so
  // that OST_LIB_ABORTED can be taken as "not supported" and not as an error.
  int sts = r.send(&req, nullptr, "Reply for OST_TRANSLATE_REP_IPADDR is NULL.\n", &libErr);
  if (libErr == OST_LIB_ABORTED) return STS_OK;  // the carrier cannot take it: keep the host
  if (libErr != OST_LIB_OK) {
    OST_ERROR(session, "Message(OST_TRANSLATE_REP_IPADDR) send failed:%s\n",
              getOstLibErrStr(static_cast<ostLibError_t>(libErr)));
    return sts;
  }
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    int code = ostServerErrortoStsErr(r.status());
    OST_ERROR(session, "Received OST_TRANSLATE_REP_IPADDR error(%d) from server: %s.\n",
              r.status(), getStsErrStr(code));
    return code;
  }
  bounded_strcpy(sh->repl_addr, r->text ? r->text : "", sizeof sh->repl_addr);
  OST_DEBUG(session, "Translate REP ipaddr from %s to %s\n", sh->host, sh->repl_addr);
  return STS_OK;
}

}  // namespace

int pgn_open_server(PgnSession *session, const char *serverName, const PgnCredential *cred,
                    const char *, OstServerHandle **out, OstServerHandle *source) {
  // Each step runs only while sts is still STS_OK, so the first failure skips the rest and reaches
  // the single cleanup below. *out is set only after every step has succeeded.
  static const char kFunc[] = "pgn_open_server";
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sts_server_name=%s, source=%p\n", kFunc,
            serverName ? serverName : "(null)", static_cast<void *>(source));
  if (!out) {
    OST_ERROR(session, "Invalid storage server handle pointer.\n");
    PGN_LOG_EXIT(session, kFunc, STS_EINVAL, "\n");
    return STS_EINVAL;
  }
  *out = nullptr;
  OstServerHandle *sh = nullptr;
  sts = ostCreateServerHandle(&sh, session, serverName);
  if (sts != STS_OK) {
    OST_ERROR(session, "Failed to Create a Server Handle.\n");
    PGN_LOG_EXIT(session, kFunc, sts, "sts_server_name=%s\n", serverName ? serverName : "(null)");
    return sts;
  }
  sts = pgnNegotiateVersion(sh, session);
  // Read even when negotiation failed, but each use below first requires sts to be STS_OK.
  const int sv = sh->conn->server_version;
  if (sts == STS_OK && sv > 5) {
    sh->flags |= OST_SH_FLAG_ADMIN_ALERTS;
    OST_INFO(session, "Admin alerts enabled: ver=%d\n", sv);
  }
  // Depends on the path as negotiation left it. If the server answers with protocol 0 and the path
  // was DM, the version is 0 and the path becomes DM_NAS, so this step is skipped and the share is
  // mounted further down.
  if (sts == STS_OK && sv >= 2 &&
      (ostSettings.IO_PATH == OST_IO_PATH_LOXEN || ostSettings.IO_PATH == OST_IO_PATH_DM))
    sts = authenticate(sh, session, cred);
  if (sts == STS_OK) sts = openOnServer(sh, session);
  if (sts == STS_OK) {
    // Copied into the handle, so the caller's credential need not outlive this call.
    if (cred) sh->credential = *cred;
    if (sv > 2) sts = fetchServerConfig(sh, session);
  }
  if (sts == STS_OK) sts = translateReplAddr(sh, session, source);
  if (sts == STS_OK &&
      (ostSettings.IO_PATH == OST_IO_PATH_NAS || ostSettings.IO_PATH == OST_IO_PATH_DM_NAS)) {
    sts = pgnMountServerShare(sh);
    if (sts != STS_OK)
      OST_ERROR(session, "Failed to mount storage server, rc=%d\n", sts);
    else
      OST_DEBUG(session, "MOUNTED %s.\n", sh->server_name);
  }
  if (sts != STS_OK) {
    pgnFreeServerHandle(sh);
    // serverName needs no null guard from here on, because ostCreateServerHandle has already
    // refused a null name.
    PGN_LOG_EXIT(session, kFunc, sts, "sts_server_name=%s\n", serverName);
    return sts;
  }
  // Counted only once the open is complete; pgn_close_server takes the count back when it releases
  // the handle.
  inc_OSTHandleCount();
  *out = sh;
  OST_DEBUG(session, "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p\n", kFunc, getStsErrStr(0), 0,
            serverName, static_cast<void *>(sh));
  return STS_OK;
}

// Once the busy check has passed, the handle is freed even if the server cannot be reached or
// reports an error. The caller may use it again after STS_EBUSY, but not after a failed close
// request.
int pgn_close_server(OstServerHandle *sh) {
  static const char kFunc[] = "pgn_close_server";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sh=%p\n", kFunc, static_cast<void *>(sh));
  if (!sh || !sh->conn) {
    OST_ERROR(session, "Invalid storage server handle.\n");
    // A handle without a connection is released here too, so it is gone although the call returns
    // STS_EINVAL; free does nothing for null.
    free(sh);
    PGN_LOG_EXIT(session, kFunc, STS_EINVAL, "\n");
    return STS_EINVAL;
  }
  // Unfinished asynchronous copies still reach the connection through this handle, so it has to
  // survive until dropReference has brought the count to 0.
  if (sh->refcnt != 0) {
    OST_ERROR(session, "storage server handle (%p) busy, refcnt=%d\n", static_cast<void *>(sh),
              sh->refcnt);
    PGN_LOG_EXIT(session, kFunc, STS_EBUSY, "\n");
    return STS_EBUSY;
  }
  OST_DEBUG(session, "Sending CLOSE_SERVER.\n");
  {
    // The inner block ends the request's life before pgnFreeServerHandle frees the connection it
    // was built on.
    OstRequest<ost_status_reply> r(sh->conn, OST_CLOSE_SERVER);
    sts = r.send(nullptr, "Message(OST_CLOSE_SERVER) Send Failed:%s\n",
                 "Reply for OST_CLOSE_SERVER is NULL.\n");
    if (sts == STS_OK && r.status() != 0) {
      OST_ERROR(session, "Received error(%d) from server.\n", r.status());
      sts = ostServerErrortoStsErr(r.status());
    }
  }
  dec_OSTHandleCount();
  pgnFreeServerHandle(sh);
  PGN_LOG_EXIT(session, kFunc, sts, "\n");
  return sts;
}

int pgn_get_server_prop(OstServerHandle *sh, PgnServerInfo *info) {
  static const char kFunc[] = "pgn_get_server_prop";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sh=%p\n", kFunc, static_cast<void *>(sh));
  if (!sh || !sh->conn) {
    OST_ERROR(session, "Server handle does not contain connection object.\n");
    PGN_LOG_EXIT(session, kFunc, STS_EINVAL, "\n");
    return STS_EINVAL;
  }
  OstRequest<ost_get_server_prop_rep> r(sh->conn, OST_GET_SERVER_PROP);
  sts = r.send(nullptr, "ERROR while sending OST_GET_SERVER_PROP message:%s.\n",
               "Reply with Server Properties is NULL.\n");
  if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
  // info is written only on success. op_version goes along with the reply, so negotiation must
  // have happened on this connection.
  if (sts == STS_OK) pgnCopyServerProp(&r->info, info, sh->conn->op_version);
  PGN_LOG_EXIT(session, kFunc, sts, "sh=%p\n", static_cast<void *>(sh));
  return sts;
}

// Works without an open handle: it connects and negotiates for this one query and drops the
// connection again. Nothing is authenticated or opened on the server, and the handle count is not
// touched. The negotiation can still lower the shared IO path, as in a full open.
int pgn_get_server_prop_byname(PgnSession *session, const char *serverName, PgnServerInfo *info) {
  static const char kFunc[] = "pgn_get_server_prop_byname";
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: serverName=%s\n", kFunc, serverName ? serverName : "(null)");
  OstServerHandle *sh = nullptr;
  sts = ostCreateServerHandle(&sh, session, serverName);
  if (sts != STS_OK) OST_ERROR(session, "Failed to Create a Server Handle.\n");
  if (sts == STS_OK) sts = pgnNegotiateVersion(sh, session);
  if (sts == STS_OK) {
    char *name = static_cast<char *>(calloc(1, 512));
    if (!name) {
      OST_ERROR(session, "Memory Allocation Failure.\n");
      sts = STS_ENOMEM;
    } else {
      bounded_strcpy(name, sh->server_name, 512);
      ost_get_server_prop_byname_req req{name};
      OstRequest<ost_get_server_prop_byname_rep> r(sh->conn, OST_GET_SERVER_PROP_BYNAME);
      sts = r.send(&req, "Message Sending failed:%s\n", "Reply with Server Properties is NULL.\n");
      if (sts == STS_OK && r.status() != 0) {
        OST_ERROR(session, "Received error(%d) from server.\n", r.status());
        sts = ostServerErrortoStsErr(r.status());
      }
      if (sts == STS_OK) pgnCopyServerProp(&r->info, info, sh->conn->op_version);
      free(name);
    }
  }
  // Shared by all outcomes; sh is still null if the create failed.
  pgnFreeServerHandle(sh);
  PGN_LOG_EXIT(session, kFunc, sts, "serverName=%s\n", serverName ? serverName : "(null)");
  return sts;
}

// ---- ioctl ------------------------------------------------------------------------

int pgn_autorep_register(OstServerHandle *sh, const PgnIoctlAutorep *a) {
  // sh must not be null, which pgn_ioctl_v9 checks before calling; a missing connection or a null
  // argument is handled here.
  static const char kFunc[] = "pgn_autorep_register";
  PgnSession *session = pgnServerName(sh);
  int sts = STS_OK;
  if (!sh->conn) {
    OST_ERROR(session, "Server Handle has no Connection object\n");
    sts = STS_EINVAL;
  } else if (!a) {
    sts = STS_EINVAL;
  }
  if (sts == STS_OK) {
    // Missing texts are sent as empty strings, so the request and the log line never carry a null
    // pointer.
    auto text = [a](int i) { return const_cast<char *>(a->text[i] ? a->text[i] : ""); };
    OST_DEBUG(session, "Call autorep register for (%s(%s)/%s -> %s/%s)\n", text(2), text(3),
              text(1), sh->server_name, text(0));
    // The request takes the texts in the order 0, 2, 1, 3, 4, so entries 1 and 2 change places
    // compared with the caller's array.
    ost_lsu_autorep_register_req req{{text(0), text(2), text(1), text(3), text(4)}, 0};
    OstRequest<ost_status_reply> r(sh->conn, OST_LSU_AUTOREP_REGISTER);
    sts = r.send(&req, "Message(OST_LSU_AUTOREP_REGISTER) send failed:%s\n",
                 "Autorep register reply is NULL\n");
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
  }
  PGN_LOG_EXIT(session, kFunc, sts, "sh=%p\n", static_cast<void *>(sh));
  return sts;
}

// cmd decides what args points to, so a wrong pairing is not detected. Servers of version 3 or
// lower and unknown commands get STS_EINVAL without any request being sent.
int pgn_ioctl_v9(OstServerHandle *sh, int cmd, void *args) {
  static const char kFunc[] = "pgn_ioctl_v9";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sh=%p, cmd=%d, args=%p\n", kFunc, static_cast<void *>(sh), cmd,
            args);
  if (!sh || !sh->conn || sh->conn->server_version <= 3) {
    sts = STS_EINVAL;
  } else if (cmd == PGN_IOCTL_AUTOREP_REGISTER) {
    sts = pgn_autorep_register(sh, static_cast<const PgnIoctlAutorep *>(args));
  } else if (cmd == PGN_IOCTL_ADD_DETACHED_EVENT) {
    const PgnIoctlDetachedEvent *d = static_cast<const PgnIoctlDetachedEvent *>(args);
    // A null argument is caught here because d is dereferenced for the call; the branch above
    // leaves that check to pgn_autorep_register.
    sts = d ? pgn_add_detached_event(sh, d->payload_type, d->payload, d->event_id) : STS_EINVAL;
  } else {
    sts = STS_EINVAL;
  }
  PGN_LOG_EXIT(session, kFunc, sts, "sh=%p\n", static_cast<void *>(sh));
  return sts;
}

// ---- asynchronous copies ------------------------------------------------------------

namespace {

// Drops the reference an asynchronous copy held; 2060022 when none was held.
int dropReference(PgnSession *session, OstServerHandle *sh) {
  // Refusing at 0 keeps the count from going negative, which pgn_close_server would take for busy.
  if (sh->refcnt <= 0) {
    OST_ERROR(session, "storage server handle (%p) refcnt=%d\n", static_cast<void *>(sh),
              sh->refcnt);
    return STS_ESOFTWARE;
  }
  sh->refcnt--;
  return STS_OK;
}

// Must pass before op->server->conn is used. The callers have already ruled out a null op.
int checkOp(PgnSession *session, const OstAsyncOp *op) {
  if (!op->server) {
    OST_ERROR(session, "Server handle is Null\n");
    return STS_EINVAL;
  }
  if (!op->server->conn) {
    OST_ERROR(session, "Server Handle has no Connection object\n");
    return STS_EINVAL;
  }
  return STS_OK;
}

}  // namespace

// The return value says whether the waiting worked; result->error says how the copy itself went. A
// copy that failed on the server therefore returns STS_OK with result->error set. Once the copy
// has ended, well or badly, op is freed and must not be used again. If it is still running in a
// call that does not block, or if a request failed, op stays valid.
int pgn_async_wait_v11(PgnSession *session, OstAsyncOp *op, int block, PgnAsyncResult *result) {
  static const char kFunc[] = "pgn_async_wait_v11";
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: opid=%p, block=%d\n", kFunc, static_cast<void *>(op), block);
  if (!op) {
    OST_ERROR(session, "Opid is Null\n");
    if (result) result->error = STS_EINVAL;
    return STS_EINVAL;
  }
  if (!result) {
    OST_ERROR(session, "result pointer is Null\n");
    return STS_EINVAL;
  }
  result->bytes = 0;
  result->error = 0;
  // Fills in result->error only if it is still 0, so a more specific error stored before is kept.
  auto fail = [&](int code) {
    if (result->error == 0) result->error = code;
    PGN_LOG_EXIT(session, kFunc, code, "\n");
    return code;
  };
  sts = checkOp(session, op);
  if (sts != STS_OK) return fail(sts);
  for (;;) {
    char id[256];
    bounded_strcpy(id, op->op_id, sizeof id);
    OST_DEBUG(session, "Call async wait for opid (%s)\n", id);
    ost_async_wait_req req{id, 0};
    OstRequest<ost_async_wait_rep> r(op->server->conn, OST_ASYNC_WAIT_V11);
    sts =
        r.send(&req, "Message(OST_ASYNC_WAIT_V11) send failed:%s\n", "Async wait reply is NULL\n");
    // This is the status of the wait request; the copy's own error comes separately in the reply
    // and is translated below.
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
    if (sts != STS_OK) return fail(sts);
    OST_DEBUG(session, "reply error = %d aio_error = %d aio_bytes_transferred = %llu\n",
              r.status(), static_cast<int>(r->result.error),
              static_cast<unsigned long long>(r->result.bytes));
    result->bytes = r->result.bytes;
    result->error = static_cast<int32_t>(r->result.error);
    if (result->error != 0) result->error = ostServerErrortoStsErr(result->error);
    // STS_EBUSY means the copy is still running. A blocking call asks again every 5 seconds with
    // no upper limit, while a non-blocking one leaves the loop with op and its reference intact.
    if (result->error == STS_EBUSY) {
      if (!block) break;
      sleep(5);
      continue;
    }
    // Saved first, because op is freed before the reference on its server is dropped.
    OstServerHandle *server = op->server;
    free(op);
    sts = dropReference(session, server);
    if (sts != STS_OK) {
      // Set directly, since fail would leave an error of the copy in place and hide this one.
      result->error = sts;
      return fail(sts);
    }
    break;
  }
  // A copy that is still running is no failure, so STS_EBUSY goes to the debug log.
  if (result->error != 0 && result->error != STS_EBUSY)
    OST_ERROR(session, "EXIT %s: (%s:%d) aio_error: (%s:%d)\n", kFunc, getStsErrStr(0), 0,
              getStsErrStr(result->error), result->error);
  else
    OST_DEBUG(session, "EXIT %s: (%s:%d) aio_error: (%s:%d)\n", kFunc, getStsErrStr(0), 0,
              getStsErrStr(result->error), result->error);
  return STS_OK;
}

// op is consumed only if the server accepts the cancel. After a failed request it stays valid and
// keeps its reference, so the caller can wait for it or cancel again.
int pgn_async_cancel_v11(PgnSession *session, OstAsyncOp *op) {
  static const char kFunc[] = "pgn_async_cancel_v11";
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: opid=%p\n", kFunc, static_cast<void *>(op));
  if (!op) {
    OST_ERROR(session, "Opid is Null\n");
    sts = STS_EINVAL;
  } else {
    sts = checkOp(session, op);
  }
  if (sts == STS_OK) {
    char id[256];
    bounded_strcpy(id, op->op_id, sizeof id);
    OST_DEBUG(session, "Call async cancel for opid (%s)\n", id);
    ost_async_op_req req{id};
    OstRequest<ost_status_reply> r(op->server->conn, OST_ASYNC_CANCEL_V11);
    sts = r.send(&req, "Message(OST_ASYNC_CANCEL_V11) send failed:%s\n",
                 "Async cancel reply is NULL\n");
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
  }
  if (sts == STS_OK) {
    OstServerHandle *server = op->server;
    free(op);
    // The cancel has succeeded by now, but a handle without a reference to drop still turns the
    // result into STS_ESOFTWARE.
    sts = dropReference(session, server);
  }
  PGN_LOG_EXIT(session, kFunc, sts, "\n");
  return sts;
}

// ---- detailed status ----------------------------------------------------------------

void ostLogServerStatus(OstServerHandle *sh, uint32_t msgId, int level) {
  // Only logs and returns nothing, so it can be called while another error is being handled; each
  // failure in here ends with a log line at most.
  if (!sh || !sh->conn) return;
  PgnSession *session = sh->session;
  if (sh->conn->server_version == 0) {
    OST_DEBUG(session, "server %s version %d, no detailed status supported\n", sh->server_name,
              sh->conn->server_version);
    return;
  }
  ost_get_status_info_req req{static_cast<int32_t>(msgId)};
  OstRequest<ost_status_text_rep> r(sh->conn, OST_GET_STATUS_INFO);
  int libErr = 0;
  int sts = r.send(&req, nullptr, "Reply for OST_GET_STATUS_INFO is NULL.\n", &libErr);
  // An aborted send counts as "not supported" and is logged at debug level, apart from real send
  // failures.
  if (libErr == OST_LIB_ABORTED) {
    OST_DEBUG(session, "Message(OST_GET_STATUS_INFO) not supported, skipping\n");
    return;
  }
  if (libErr != OST_LIB_OK) {
    OST_ERROR(session, "Message(OST_GET_STATUS_INFO) send failed:%s\n",
              getOstLibErrStr(static_cast<ostLibError_t>(libErr)));
    return;
  }
  if (sts != STS_OK) return;
  if (r.status() != 0) {
    OST_ERROR(session, "Received OST_GET_STATUS_INFO error(%d) from server: %s.\n", r.status(),
              getStsErrStr(ostServerErrortoStsErr(r.status())));
    return;
  }
  const char *text = r->text ? r->text : "";
  size_t len = strlen(text), pos = 0;
  bool first = true;
  // Cuts the text into lines of at most 511 characters, header included. With the server name
  // "ss1" the first header takes 12 characters and the following ones 19, so a text of 1000 bytes
  // comes out as pieces of 499, 492 and 9.
  while (pos < len) {
    char line[512];
    int head = snprintf(line, sizeof line, first ? "%s status: " : "%s status (cont): ",
                        sh->server_name);
    // snprintf returns the length it wanted, which may exceed the buffer. A header that would
    // leave no room is dropped, so room is at least 1 and the loop always moves forward.
    if (head < 0 || static_cast<size_t>(head) >= sizeof line - 1) head = 0;
    size_t room = sizeof line - 1 - static_cast<size_t>(head);
    size_t take = len - pos < room ? len - pos : room;
    memcpy(line + head, text + pos, take);
    line[static_cast<size_t>(head) + take] = '\0';
    pos += take;
    first = false;
    // Levels 1, 2 and 3 select info, warning and debug; any other value logs as an error.
    switch (level) {
      case 1: OST_INFO(session, "%s\n", line); break;
      case 2: OST_WARN(session, "%s\n", line); break;
      case 3: OST_DEBUG(session, "%s\n", line); break;
      default: OST_ERROR(session, "%s\n", line); break;
    }
  }
}
