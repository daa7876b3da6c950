// Images: create, open, read, write, close, properties, lists and delete
// (see pgnimage.h).
#include "plugin/pgnimage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "lib/md5.h"
#include "plugin/nasfile.h"
#include "plugin/ost_conf.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnalert.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnracache.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnwrcache.h"

namespace {

OstServerHandle *serverOf(const PgnLsu *lsu) {
  return lsu ? static_cast<OstServerHandle *>(lsu->server_handle) : nullptr;
}

uint16_t serverVersion(const OstServerHandle *sh) {
  return sh && sh->conn ? sh->conn->server_version : 0;
}

bool isDmKind(uint32_t t) { return (t & OST_TRANSPORT_DM_KINDS) != 0; }
bool isZavoKind(uint32_t t) { return t == OST_TRANSPORT_LOXEN || t == OST_TRANSPORT_ZAVO; }

// The image's file "%s_%s.img" in the LSU's folder on the share (nasfile.h).
std::string nasPath(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d) {
  return ostNasPath(sh->server_name, sh->host, lsu,
                    (std::string(d->basename) + "_" + d->date + ".img").c_str());
}

// "%s_%s/%s/%s_%s.img": the remote file's name in the data-mover session.
std::string dmName(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d) {
  return std::string(sh->server_name) + "_" + sh->host + "/" + lsu + "/" + d->basename + "_" +
         d->date + ".img";
}

// A name component fit for a path: terminated within its field, no "/" and
// no "..".  Empty is allowed only where the caller says so.
bool componentValid(const char *s, size_t field, bool mayBeEmpty) {
  const void *nul = memchr(s, '\0', field);
  if (!nul) return false;
  if (!mayBeEmpty && s[0] == '\0') return false;
  return strchr(s, '/') == nullptr && strchr(s, '\\') == nullptr && strstr(s, "..") == nullptr;
}

// One ost exchange with the image conventions: send failure, null reply and
// reply status each logged and mapped.  On 0 the reply is in r.
template <class Rep>
int exchange(OstRequest<Rep> &r, OstConnection *conn, void *req, const char *name,
             bool logStatus = true, int *status = nullptr) {
  std::string fail = std::string("Message(") + name + ") Send Failed:%s\n";
  std::string null = std::string("Reply for ") + name + " is NULL\n";
  int sts = r.send(req, fail.c_str(), null.c_str());
  if (sts != STS_OK) return sts;
  if (status) *status = r.status();
  if (r.status() == 0) return STS_OK;
  sts = ostServerErrortoStsErr(r.status());
  if (logStatus)
    OST_ERROR(static_cast<PgnSession *>(conn->tag), "Received error(%d) from server\n", sts);
  return sts;
}

// The request strings of an image definition, freed with the object.
struct DefMsg {
  ost_image_def d{};
  bool ok = false;
  DefMsg(PgnSession *s, const PgnImageDef *def) {
    if (ostAllocImageDefStrings(&d) != 0) {
      OST_ERROR(s, "Memory allocation failure\n");
      return;
    }
    ostCopyImageDef(&d, const_cast<PgnImageDef *>(def), OST_COPY_TO_MSG);
    ok = true;
  }
  ~DefMsg() {
    if (ok) ostFreeImageDefStrings(&d);
  }
  DefMsg(const DefMsg &) = delete;
  DefMsg &operator=(const DefMsg &) = delete;
};

void freeImage(OstImageHandle *h) {
  if (!h) return;
  if (h->nas_fd >= 0) ostNasClose(h->nas_fd);
  if (h->write_cache) wrCacheFree(h->write_cache);
  if (h->read_cache) raCacheFree(h->read_cache);
  free(h);
}

// The deduplication adapter is not part of this build: images on its
// transports are created and opened as the appliance answers, and their
// reads and writes say so clearly.
int ost_init_zavo_iopath(OstImageHandle *h) {
  OST_ERROR(h->host_session,
            "Image %s uses the %s transport, which this build does not support\n", h->image_name,
            h->transport == OST_TRANSPORT_LOXEN ? "ZAVO Loxen" : "ZAVO server");
  return STS_ENOTSUP;
}

// Undo on the appliance after a failure that follows a successful create
// reply: close incomplete, then delete.
void undoCreate(OstServerHandle *sh, const PgnLsu *lsu, const PgnImageDef *def, uint64_t id) {
  int rc = pgn_close_image_mi(sh, id, 0);
  if (rc != STS_OK) OST_WARN(sh->session, "pgn_close_image_mi() returned error: %d\n", rc);
  rc = pgn_delete_image_mi(sh, lsu, def);
  if (rc != STS_OK) OST_WARN(sh->session, "pgn_delete_image_mi() returned error: %d\n", rc);
}

void removeShareFile(PgnSession *s, const std::string &path, int sts) {
  OST_ERROR(s, "Removing %s. rc=%x\n", path.c_str(), sts);
  unlink(path.c_str());
}

// The reply of a create or open, whatever message carried it.
struct ImageReply {
  int32_t status = 0;
  uint64_t handle = 0;
  int32_t dm_port = 0;
  int32_t flags = 0;
};

// Sends the create or open message that the server version allows and
// fills r.  kind 0 create, 1 open; value is the create flags or the mode.
int sendCreateOrOpen(OstServerHandle *sh, int kind, const char *lsuName, const PgnImageDef *def,
                     int32_t value, uint32_t reqFlags, ost_message msg, ImageReply *r,
                     int *status) {
  PgnSession *s = sh->session;
  DefMsg dm(s, def);
  if (!dm.ok) return STS_ENOMEM;
  char lsu[1024];
  bounded_strcpy(lsu, lsuName, sizeof lsu);
  const char *name = kind == 0 ? "OST_CREATE_IMAGE" : "OST_OPEN_IMAGE";
  if (msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3) {
    ost_image_v3_req req{lsu, dm.d, value, static_cast<int32_t>(reqFlags)};
    OstRequest<ost_image_v3_rep> q(sh->conn, msg);
    int sts = exchange(q, sh->conn, &req, name, false, status);
    if (q.get()) *r = {q->status, q->handle, q->dm_port, q->flags};
    return sts;
  }
  ost_image_req req{lsu, dm.d, value};
  if (msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2) {
    OstRequest<ost_image_v2_rep> q(sh->conn, msg);
    int sts = exchange(q, sh->conn, &req, name, false, status);
    if (q.get()) *r = {q->status, q->handle, q->dm_port, 0};
    return sts;
  }
  OstRequest<ost_handle_reply> q(sh->conn, msg);
  int sts = exchange(q, sh->conn, &req, name, false, status);
  if (q.get()) *r = {q->status, q->handle, 0, 0};
  return sts;
}

// The data-mover port a reply carries for the chosen transport, else 0.
uint32_t replyPort(uint16_t v, ost_message msg, uint32_t transport, const ImageReply &r) {
  bool v3 = msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3;
  bool v2 = msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2;
  if (v > 2 && v3 && isDmKind(transport)) return static_cast<uint32_t>(r.dm_port);
  if (v == 2 && v2 && transport == OST_TRANSPORT_DM) return static_cast<uint32_t>(r.dm_port);
  return 0;
}

void logExit(PgnSession *s, const char *func, int sts, const PgnLsu *lsu, const PgnImageDef *d) {
  PGN_LOG_EXIT(s, func, sts, "lsu=%s, sh=%p, basename=%s, date=%s\n", lsu ? lsu->lsu_name : "",
               lsu ? lsu->server_handle : nullptr, d ? d->basename : "", d ? d->date : "");
}

// Refuses names that would leave their place in share and shadow paths.
int checkNames(PgnSession *s, const PgnLsu *lsu, const PgnImageDef *def) {
  if (pgnImageNamesValid(lsu->lsu_name, def)) return STS_OK;
  OST_ERROR(s, "Invalid LSU name, image name or date: \"/\", \"..\" or a missing NUL\n");
  return STS_EINVAL;
}

}  // namespace

// ---- names, flags and small helpers ------------------------------------------------

bool pgnImageNamesValid(const char *lsu, const PgnImageDef *def) {
  if (!lsu || !def) return false;
  return componentValid(lsu, 1024, false) &&
         componentValid(def->basename, sizeof def->basename, false) &&
         componentValid(def->date, sizeof def->date, true);
}

PgnSession *pgnImageServerName(const OstImageHandle *h) {
  return h ? pgnServerName(h->server) : nullptr;
}

PgnSession *pgnImageListServerName(const OstImageListHandle *list) {
  return list ? pgnServerName(list->server) : nullptr;
}

void BackupExecImageDateFixup(PgnSession *tag, PgnImageDef *dst, const PgnImageDef *src) {
  memcpy(dst, src, sizeof *dst);
  if (strncmp(dst->basename, "BEOST", 5) == 0 && dst->date[0] == '\0') {
    bounded_strcpy(dst->date, "0000000000", sizeof dst->date);
    OST_WARN(tag, "%s: BackupExec: img_date field is empty\n", "BackupExecImageDateFixup");
  }
}

char *pgnFlagsToText(uint32_t flags, char *buf) {
  static const struct {
    uint32_t bit;
    const char *name;
  } kFlags[] = {
      {OST_IMG_FLAG_HYBRID, "OST_IMG_FLAG_HYBRID"},
      {OST_IMG_FLAG_ENCRYPTION, "OST_IMG_FLAG_ENCRYPTION"},
      {OST_IMG_FLAG_ENCRYPTION_AES_128_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_128_BIT"},
      {OST_IMG_FLAG_ENCRYPTION_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_256_BIT"},
      {OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT"},
      {OST_IMG_FLAG_CHARGEBACK, "OST_IMG_FLAG_CHARGEBACK"},
      {OST_IMG_FLAG_DM_ENCRYPTION, "OST_IMG_FLAG_DM_ENCRYPTION"},
      {OST_IMG_FLAG_DM_FALLBACK, "OST_IMG_FLAG_DM_FALLBACK"},
  };
  const size_t size = 1024;
  buf[0] = '\0';
  if (flags == 0) {
    bounded_strcpy(buf, "NONE", size);
    return buf;
  }
  size_t len = 0;
  for (const auto &f : kFlags) {
    if (!(flags & f.bit)) continue;
    int n = snprintf(buf + len, size - len, "%s%s", len ? " | " : "", f.name);
    if (n > 0) len = len + static_cast<size_t>(n) < size ? len + static_cast<size_t>(n) : size - 1;
    flags &= ~f.bit;
  }
  if (flags) snprintf(buf + len, size - len, "%sUNKNOWN (0x%x)", len ? " | " : "", flags);
  return buf;
}

void process_admin_alert(uint32_t seconds, OstImageHandle *h, const char *text, int kind) {
  if (!h) return;
  pgnServerAdminAlert(h->server, h->server_image_id, seconds, text, kind);
}

// ---- data-mover session ---------------------------------------------------------

int ostDmSession(OstServerHandle *sh, uint32_t port, int encryptionRequired, uint32_t transport) {
  static const char kFunc[] = "ostDmSession";
  PgnSession *s = sh->session;
  const int level = pgnLibLogLevel();
  if (sh->dm_session) {
    bool plain = !(sh->dm_session->flags & DMC_TLS);
    if (!encryptionRequired || !plain) {
      OST_DEBUG(s, "%s:%d connection already established to host %s\n", kFunc, __LINE__,
                sh->host);
      return STS_OK;
    }
    // The image needs TLS: the plain session may be replaced only when no
    // other image has a file open in it.
    if (sh->dm_session->free_file_cnt != DM_MAX_FILES) {
      OST_ERROR(s,
                "%s: image needs an encrypted data-mover session but the plain session to %s "
                "is in use by other images\n",
                kFunc, sh->host);
      return STS_EBUSY;
    }
    OST_DEBUG(s, "%s:%d replacing the plain data-mover session to host %s by an encrypted one\n",
              kFunc, __LINE__, sh->host);
    dm_shutdown(sh->dm_session);
    sh->dm_session = nullptr;
  }
  OST_DEBUG(s, "%s:%d Establishing new connection to host %s:%u\n", kFunc, __LINE__, sh->host,
            port);
  int err = 0;
  dm_client_t *dc =
      dm_session(sh->host, static_cast<int>(port), s, ostLogCallback, level,
                 static_cast<int>(ostSettings.RECONNECT_ALLOWED), isZavoKind(transport) ? 1 : 0,
                 OST_CERT_DIR, encryptionRequired ? 1 : 0, static_cast<int>(ostSettings.USE_POLL),
                 &err);
  if (!dc) {
    OST_ERROR(s, "Could not open DM session to server %s:%u\n", sh->host, port);
    int sts = libErrToStsErr(err);
    return sts == STS_OK ? STS_ESOFTWARE : sts;
  }
  sh->dm_session = dc;
  OST_DEBUG(s, "%s:%d Successfully created connection to host %s:%u\n", kFunc, __LINE__, sh->host,
            port);
  return STS_OK;
}

// ---- create ----------------------------------------------------------------------

int pgn_create_image(const PgnLsu *lsu, const PgnImageDef *hostDef, int flags,
                     OstImageHandle **out) {
  static const char kFunc[] = "pgn_create_image";
  const double start = ostNowSeconds();
  int encReq = static_cast<int>(ostSettings.ENCRYPTION_REQUIRED);
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef || !out) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  *out = nullptr;
  sts = checkNames(s, lsu, &def);
  if (sts != STS_OK) {
    logExit(s, kFunc, sts, lsu, &def);
    return sts;
  }
  OstImageHandle *h = static_cast<OstImageHandle *>(calloc(1, sizeof *h));
  if (!h) {
    OST_ERROR(s, "Failed to allocate memory for image handle\n");
    logExit(s, kFunc, STS_ENOMEM, lsu, &def);
    return STS_ENOMEM;
  }
  h->nas_fd = -1;
  const int io = ostSettings.IO_PATH;
  const uint16_t v = serverVersion(sh);
  const bool nas = io == OST_IO_PATH_NAS || io == OST_IO_PATH_DM_NAS;
  const std::string share = nasPath(sh, lsu->lsu_name, &def);
  bool shareMade = false;

  // 4. The share file, or the existence check of older servers.
  if (nas) {
    h->nas_fd = ostNasOpen(share.c_str(), OST_NAS_CREATE);
    if (h->nas_fd < 0) {
      int e = errno;
      OST_ERROR(s, "Open of %s failed:%s\n", share.c_str(), strerror(e));
      sts = errnoToStsErr(e);
      if (sts == STS_OK) OST_ASSERT_FAIL("%s", kFunc);
      freeImage(h);
      logExit(s, kFunc, sts, lsu, &def);
      return sts;
    }
    shareMade = true;
  } else if (v <= 3) {
    PgnImageInfo info;
    int rc = pgn_get_image_prop_byname(lsu, &def, &info);
    if (rc == STS_OK) {
      OST_ERROR(s, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n", rc);
      sts = STS_EEXIST;
    } else if (rc != STS_ENOENT && rc != STS_ENOFILE && rc != STS_ENODEV) {
      OST_ERROR(s, "pgn_get_image_prop_byname() returned unexpected error: %d\n", rc);
      sts = rc;
    }
    if (sts != STS_OK) {
      freeImage(h);
      logExit(s, kFunc, sts, lsu, &def);
      return sts;
    }
  }

  // 5, 6. The message the server version allows.
  OST_DEBUG(s, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n", v, ioPathName(io));
  uint32_t reqFlags = 0;
  ost_message msg = OST_CREATE_IMAGE;
  char ftext[1024];
  if (v > 5) reqFlags |= OST_IMG_FLAG_DM_FALLBACK;
  if (v > 2 && io == OST_IO_PATH_LOXEN) {
    reqFlags |= OST_IMG_FLAG_HYBRID;
    if (ostSettings.LOXEN_ENCRYPTION) reqFlags |= OST_IMG_FLAG_ENCRYPTION;
    msg = OST_CREATE_IMAGE_V3;
  } else if (v > 2 && io == OST_IO_PATH_DM) {
    if (v > 5) reqFlags |= OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    msg = OST_CREATE_IMAGE_V3;
  } else if (v == 2 && io == OST_IO_PATH_DM) {
    msg = OST_CREATE_IMAGE_V2;
  }
  if (msg == OST_CREATE_IMAGE_V3) {
    OST_DEBUG(s, "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
              ioPathName(io), pgnFlagsToText(reqFlags, ftext));
  } else {
    reqFlags = 0;
    OST_DEBUG(s, "Requesting %s with %s transport.\n",
              msg == OST_CREATE_IMAGE_V2 ? "OST_CREATE_IMAGE_V2" : "OST_CREATE_IMAGE",
              ioPathName(io));
  }

  // 7. The reply.
  ImageReply r;
  int status = 0;
  sts = sendCreateOrOpen(sh, 0, lsu->lsu_name, &def, flags, reqFlags, msg, &r, &status);
  if (sts != STS_OK) {
    if (status != 0) {
      OST_ERROR(s, "Received error(%d) from server\n", sts);
      ostLogServerStatus(sh, OST_CREATE_IMAGE, 4);
    }
    // No image exists on the appliance: the share file goes too, so that a
    // retry does not find it in its way.
    if (shareMade) removeShareFile(s, share, sts);
    freeImage(h);
    logExit(s, kFunc, sts, lsu, &def);
    return sts;
  }

  // 8, 9. Reply flags and the transport.
  uint32_t replyFlags = 0;
  if (msg == OST_CREATE_IMAGE_V3) {
    replyFlags = static_cast<uint32_t>(r.flags);
    OST_DEBUG(s, "OST_CREATE_IMAGE_V3 reply flags = %s\n", pgnFlagsToText(replyFlags, ftext));
  }
  const bool hybrid = replyFlags & OST_IMG_FLAG_HYBRID;
  if (io == OST_IO_PATH_LOXEN && !hybrid) OST_DEBUG(s, "Dropping back to non Loxen mode\n");
  uint32_t transport;
  if (io == OST_IO_PATH_DM || (io == OST_IO_PATH_LOXEN && !hybrid)) {
    if (v > 5 && !(replyFlags & OST_IMG_FLAG_DM_FALLBACK)) {
      OST_INFO(s, "Ingest using ZAVO server transport.\n");
      transport = OST_TRANSPORT_ZAVO;
    } else {
      OST_INFO(s, "Ingest using DM transport.\n");
      transport = OST_TRANSPORT_DM;
      if (encReq == 0 && v > 5) encReq = (replyFlags & OST_IMG_FLAG_ENCRYPTION) ? 1 : 0;
    }
  } else if (io == OST_IO_PATH_LOXEN) {
    OST_INFO(s, "Ingest using ZAVO Loxen transport.\n");
    transport = OST_TRANSPORT_LOXEN;
  } else if (io == OST_IO_PATH_DM_NAS) {
    OST_INFO(s, "Ingest using DM-NAS transport. \n");
    transport = OST_TRANSPORT_DM_NAS;
  } else {
    OST_INFO(s, "Ingest using NAS transport. \n");
    transport = OST_TRANSPORT_NAS;
  }
  sh->flags |= OST_SH_FLAG_IMAGE_CREATED;
  h->transport = transport;
  h->host_session = s;
  bounded_strcpy(h->image_name, (std::string(def.basename) + "_" + def.date + ".img").c_str(),
                 sizeof h->image_name);

  // 10-12. The remote file.
  if (transport != OST_TRANSPORT_NAS) {
    if (h->nas_fd >= 0) ostNasClose(h->nas_fd);
    h->nas_fd = -1;
    int oflags = transport == OST_TRANSPORT_DM_NAS ? O_RDWR : (O_RDWR | O_CREAT | O_EXCL);
    std::string name = dmName(sh, lsu->lsu_name, &def);
    OST_DEBUG(s, "call ostDmSession() for %s, encryption_required=%d\n", name.c_str(), encReq);
    sts = ostDmSession(sh, replyPort(v, msg, transport, r), encReq, transport);
    if (sts != STS_OK) {
      OST_ERROR(s, "Failed to open DM session for %s, rc=%d\n", name.c_str(), sts);
    } else {
      OST_DEBUG(s, "call dm_open(%s)\n", name.c_str());
      int err = 0;
      h->dm_file = dm_open(sh->dm_session, name.c_str(), ostDmOpenFlags(oflags), &err);
      if (!h->dm_file) {
        if (strstr(name.c_str(), "/BEOST_S"))
          OST_DEBUG(s, "Failed to create DM file (%s) [%d]\n", name.c_str(), err);
        else
          OST_ERROR(s, "Failed to create DM file (%s) [%d]\n", name.c_str(), err);
        sts = libErrToStsErr(err);
        if (sts == STS_OK) OST_ASSERT_FAIL("%s", kFunc);
      } else {
        h->op_bits |= OST_OP_DM_FILE;
        if (strcmp(lsu->lsu_name, "_PhysicalLSU") != 0 && strcmp(lsu->lsu_name, "phys_lsu") != 0)
          h->op_bits |= OST_OP_DM_FILE_LOGICAL;
        OST_DEBUG(s, "Successfully created image file (%s), flags=0x%x\n", name.c_str(), oflags);
      }
    }
    if (sts != STS_OK) {
      undoCreate(sh, lsu, &def, r.handle);
      if (transport == OST_TRANSPORT_DM_NAS && shareMade) removeShareFile(s, share, sts);
      freeImage(h);
      logExit(s, kFunc, sts, lsu, &def);
      return sts;
    }
  }

  // 13, 14. The handle.
  if (strstr(dmName(sh, lsu->lsu_name, &def).c_str(), "/BEOST_")) {
    OST_DEBUG(s, "Remember BE file %s with rmtfd=%p\n", h->image_name,
              static_cast<void *>(h->dm_file));
    h->opdup_flags = 1;
  }
  h->server = sh;
  h->open_mode = OST_IMG_MODE_CREATED;
  h->image_flags = replyFlags;
  h->start_time = start;
  h->server_image_id = r.handle;
  bounded_strcpy(h->lsu_name, lsu->lsu_name, sizeof h->lsu_name);
  OST_DEBUG(s, "stspi_create_image(%s) with rmtfd=%p\n", h->image_name,
            static_cast<void *>(h->dm_file));
  *out = h;
  inc_OSTHandleCount();
  sh->refcnt++;
  PGN_LOG_EXIT(s, kFunc, STS_OK, "lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n",
               lsu->lsu_name, static_cast<void *>(sh), def.basename, def.date,
               static_cast<void *>(h));
  return STS_OK;
}

// ---- open --------------------------------------------------------------------------

int pgn_open_image(const PgnLsu *lsu, const PgnImageDef *hostDef, int mode, OstImageHandle **out) {
  static const char kFunc[] = "pgn_open_image";
  const double start = ostNowSeconds();
  int encReq = static_cast<int>(ostSettings.ENCRYPTION_REQUIRED);
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef || !out) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date, mode);
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  *out = nullptr;
  auto fail = [&](OstImageHandle *h, int code) {
    freeImage(h);
    PGN_LOG_EXIT(s, kFunc, code, "lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", lsu->lsu_name,
                 static_cast<void *>(sh), def.basename, def.date, mode);
    return code;
  };
  sts = checkNames(s, lsu, &def);
  if (sts != STS_OK) return fail(nullptr, sts);
  OstImageHandle *h = static_cast<OstImageHandle *>(calloc(1, sizeof *h));
  if (!h) {
    OST_ERROR(s, "Failed to allocate memory for image handle\n");
    return fail(nullptr, STS_ENOMEM);
  }
  h->nas_fd = -1;
  const int io = ostSettings.IO_PATH;
  const uint16_t v = serverVersion(sh);
  const std::string share = nasPath(sh, lsu->lsu_name, &def);
  if (io == OST_IO_PATH_NAS || io == OST_IO_PATH_DM_NAS) {
    struct stat st;
    int rc = stat(share.c_str(), &st);
    OST_DEBUG(s, "%s:%d stat on '%s' returned %d\n", kFunc, __LINE__, share.c_str(), rc);
  }

  // 3. A read open of an image that is not complete is refused.
  if (mode == STS_O_READ) {
    PgnImageInfo info;
    if (pgn_get_image_prop_byname(lsu, &def, &info) == STS_OK &&
        !(info.status_flags & OST_IMAGE_COMPLETE)) {
      OST_ERROR(s, "Attempting to open non-created image for read, failing EBUSY.\n");
      return fail(h, STS_EBUSY);
    }
  }

  // 4. The message.
  uint32_t reqFlags = 0;
  ost_message msg = OST_OPEN_IMAGE;
  char ftext[1024];
  if (v > 2 && (io == OST_IO_PATH_LOXEN || io == OST_IO_PATH_DM)) {
    if (io == OST_IO_PATH_LOXEN) {
      reqFlags |= OST_IMG_FLAG_HYBRID;
      if (ostSettings.LOXEN_ENCRYPTION) reqFlags |= OST_IMG_FLAG_ENCRYPTION;
    }
    if (v > 5)
      reqFlags |= OST_IMG_FLAG_DM_FALLBACK | OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION;
    OST_DEBUG(s,
              "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and stsmode = "
              "%s\n",
              ioPathName(io), pgnFlagsToText(reqFlags, ftext),
              mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE");
    msg = OST_OPEN_IMAGE_V3;
  } else if (v == 2 && io == OST_IO_PATH_DM) {
    OST_DEBUG(s, "Requesting OST_OPEN_IMAGE_V2 with %s transport.\n", ioPathName(io));
    msg = OST_OPEN_IMAGE_V2;
  } else {
    OST_DEBUG(s, "Requesting OST_OPEN_IMAGE with %s transport.\n", ioPathName(io));
  }

  // 5. The reply.
  ImageReply r;
  int status = 0;
  sts = sendCreateOrOpen(sh, 1, lsu->lsu_name, &def, mode, reqFlags, msg, &r, &status);
  if (sts != STS_OK) {
    if (status != 0 && (sts == STS_ENOENT || sts == STS_ENOFILE)) {
      OST_DEBUG(s, "Received file-not-found (%d) from server\n", sts);
      ostLogServerStatus(sh, OST_OPEN_IMAGE, 3);
    } else if (status != 0) {
      OST_ERROR(s, "Received error(%d) from server\n", sts);
      ostLogServerStatus(sh, OST_OPEN_IMAGE, 4);
    }
    return fail(h, sts);
  }

  // 6, 7. Reply flags and the transport.
  uint32_t replyFlags = 0;
  if (msg == OST_OPEN_IMAGE_V3) {
    replyFlags = static_cast<uint32_t>(r.flags);
    OST_DEBUG(s, "OST_OPEN_IMAGE_V3 reply flags = %s\n", pgnFlagsToText(replyFlags, ftext));
  }
  const bool hybrid = replyFlags & OST_IMG_FLAG_HYBRID;
  if (io == OST_IO_PATH_LOXEN && !hybrid) OST_DEBUG(s, "Dropping back to non Loxen mode\n");
  const bool dmOrLoxen = io == OST_IO_PATH_DM || io == OST_IO_PATH_LOXEN;
  uint32_t transport;
  if (dmOrLoxen && mode == STS_O_READ && !(sh->flags & OST_SH_FLAG_IMAGE_CREATED) && v > 5) {
    OST_INFO(s, "Reads using DM transport.\n");
    transport = OST_TRANSPORT_DM;
  } else if (io == OST_IO_PATH_LOXEN && hybrid) {
    OST_INFO(s, "Image opened using ZAVO Loxen transport.\n");
    transport = OST_TRANSPORT_LOXEN;
  } else if (dmOrLoxen && v > 5 && !(replyFlags & OST_IMG_FLAG_DM_FALLBACK)) {
    OST_INFO(s, "Image opened using ZAVO server transport.\n");
    transport = OST_TRANSPORT_ZAVO;
  } else if (dmOrLoxen) {
    OST_INFO(s, "Image opened using DM transport.\n");
    transport = OST_TRANSPORT_DM;
  } else if (io == OST_IO_PATH_DM_NAS) {
    OST_INFO(s, "Image opened using DM-NAS transport.\n");
    transport = OST_TRANSPORT_DM_NAS;
  } else {
    OST_INFO(s, "Image opened using NAS transport.\n");
    transport = OST_TRANSPORT_NAS;
  }
  if (transport == OST_TRANSPORT_DM && encReq == 0 && v > 5)
    encReq = (replyFlags & OST_IMG_FLAG_ENCRYPTION) ? 1 : 0;
  h->transport = transport;
  h->host_session = s;
  bounded_strcpy(h->image_name, (std::string(def.basename) + "_" + def.date + ".img").c_str(),
                 sizeof h->image_name);

  // Undo after a successful reply: the appliance closes the image again.
  auto undo = [&](int code) {
    int rc = pgn_close_image_mi(sh, r.handle, 0);
    if (rc != STS_OK) OST_WARN(s, "pgn_close_image_mi() returned error: %d\n", rc);
    return fail(h, code);
  };

  // 8. The data-mover session.
  if (transport == OST_TRANSPORT_NAS) {
    OST_DEBUG(s, "%s:%d Not Opening DM session to host %s, encryption_required=%d\n", kFunc,
              __LINE__, sh->host, encReq);
  } else {
    OST_DEBUG(s, "%s:%d Opening DM session to host %s, encryption_required=%d\n", kFunc, __LINE__,
              sh->host, encReq);
    sts = ostDmSession(sh, replyPort(v, msg, transport, r), encReq, transport);
    if (sts != STS_OK) return undo(sts);
  }
  std::string name = dmName(sh, lsu->lsu_name, &def);

  // 9. The mode.
  if (mode == STS_O_READ) {
    OST_DEBUG(s, "open image:%s in read mode, io_path=%d\n", name.c_str(), io);
    h->open_mode = OST_IMG_MODE_READ;
  } else if (mode == STS_O_WRITE) {
    OST_DEBUG(s, "open image:%s in write mode\n", name.c_str());
    h->open_mode = OST_IMG_MODE_WRITE;
  } else {
    OST_ERROR(s, "open image:%s in undefined mode\n", name.c_str());
    return undo(STS_EINVAL);
  }

  // 10. The file.
  if (transport == OST_TRANSPORT_NAS) {
    h->nas_fd = ostNasOpen(share.c_str(), mode == STS_O_READ ? OST_NAS_READ : OST_NAS_WRITE);
    if (h->nas_fd < 0) {
      OST_ERROR(s, "Failed to open image(%s) file:%s\n", share.c_str(), strerror(errno));
      return undo(STS_EINVAL);
    }
    if (ostNasSize(h->nas_fd, &h->image_size) != 0) {
      int e = errno;
      OST_ERROR(s, "fstat failed with error %d\n", e);
      return undo(errnoToStsErr(e));
    }
  } else {
    OST_DEBUG(s, "call dm_open(%s)\n", name.c_str());
    int err = 0;
    h->dm_file = dm_open(sh->dm_session, name.c_str(), ostDmOpenFlags(O_RDWR), &err);
    if (!h->dm_file) {
      if (strstr(name.c_str(), "/BEOST_S"))
        OST_DEBUG(s, "Failed to open DM file (%s), mode=%d [%d]\n", name.c_str(), mode, err);
      else
        OST_ERROR(s, "Failed to open DM file (%s), mode=%d [%d]\n", name.c_str(), mode, err);
      sts = libErrToStsErr(err);
      return undo(sts == STS_OK ? STS_ESOFTWARE : sts);
    }
    OST_DEBUG(s, "Successfully opened image file %s\n", name.c_str());
    struct stat st;
    if (dm_stat(h->dm_file, &st) == 0) h->image_size = static_cast<uint64_t>(st.st_size);
  }

  // 11. The handle.
  if (strstr(name.c_str(), "/BEOST_")) h->opdup_flags = 1;
  h->server = sh;
  h->image_flags = replyFlags;
  h->start_time = start;
  h->server_image_id = r.handle;
  bounded_strcpy(h->lsu_name, lsu->lsu_name, sizeof h->lsu_name);
  *out = h;
  inc_OSTHandleCount();
  sh->refcnt++;
  PGN_LOG_EXIT(s, kFunc, STS_OK,
               "lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, imageHandle=%p\n", lsu->lsu_name,
               static_cast<void *>(sh), def.basename, def.date, mode, static_cast<void *>(h));
  return STS_OK;
}

// ---- write -------------------------------------------------------------------------

namespace {

int reserveSpace(OstImageHandle *h, uint64_t n) {
  ost_reserve_lsuspace_req req{h->server_image_id, n};
  OstRequest<ost_status_reply> q(h->server->conn, OST_RESERVE_LSUSPACE);
  int status = 0;
  int sts = exchange(q, h->server->conn, &req, "OST_RESERVE_LSUSPACE", false, &status);
  if (sts != STS_OK && status != 0)
    OST_ERROR(h->host_session, "Received error(%d) from server for OST_RESERVE_LSUSPACE\n", sts);
  return sts;
}

int giveBack(OstImageHandle *h, uint64_t n) {
  return pgnSendWriteImage(h->server->conn, h->server_image_id, n);
}

}  // namespace

int pgnSendWriteImage(OstConnection *conn, uint64_t serverImageId, uint64_t bytes) {
  ost_write_image_req req{serverImageId, bytes};
  OstRequest<ost_status_reply> q(conn, OST_WRITE_IMAGE);
  int sts = exchange(q, conn, &req, "OST_WRITE_IMAGE");
  if (sts != STS_OK)
    OST_ERROR(conn ? static_cast<PgnSession *>(conn->tag) : nullptr,
              "LSU information might show incorrect used bytes\n");
  return sts;
}

int pgn_write_image(OstImageHandle *h, void *, const void *buf, uint64_t len, uint64_t off,
                    uint64_t *written) {
  static const char kFunc[] = "pgn_write_image";
  const double start = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !buf || !written) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, imgname=%s, offset=%lld, len=%lld\n\n", kFunc,
            static_cast<void *>(h), static_cast<void *>(h->server), h->image_name, (long long)off,
            (long long)len);
  *written = 0;
  auto exitWith = [&](int code) {
    if (code == STS_OK || pgnExitIsQuiet(code))
      OST_TRACE(s, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n", kFunc, getStsErrStr(code), code,
                static_cast<void *>(h), (long long)*written);
    else
      OST_ERROR(s, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n", kFunc, getStsErrStr(code), code,
                static_cast<void *>(h), (long long)*written);
    return code;
  };
  if (!(h->open_mode & 0x1)) {
    OST_ERROR(s, "write attempted on read-only image (%s)\n", h->image_name);
    return exitWith(STS_EINVAL);
  }
  if (len == 0) {
    OST_DEBUG(s, "Length is zero\n");
    return exitWith(STS_OK);
  }
  if (len > 0x7fffffffu) return exitWith(STS_EINVAL);  // the data mover counts in int32
  if (isZavoKind(h->transport)) return exitWith(ost_init_zavo_iopath(h));
  // Includes still pending into this image go first, so that bytes land in
  // the order the host asked for them.
  h->op_bits &= ~static_cast<uint32_t>(OST_OP_LAST_INCLUDE);
  if (h->opsynth.partner && h->opsynth.role == OST_OPSYNTH_TARGET) {
    sts = ostSynthFlushImage(h);
    if (sts != STS_OK) return exitWith(sts);
  }
  // A write that fails from here on may have left part of its data behind:
  // the image can no longer be closed complete.
  auto failed = [&](int code) {
    if (code != STS_OK && h->write_error == 0) h->write_error = code;
    return exitWith(code);
  };
  const uint32_t t = h->transport;
  if (t == OST_TRANSPORT_NAS || t == OST_TRANSPORT_DM_NAS) {
    sts = reserveSpace(h, len);
    if (sts != STS_OK) return failed(sts);
  }
  long long got = 0;
  if (t == OST_TRANSPORT_DM || t == OST_TRANSPORT_DM_NAS) {
    if (!h->dm_file) return failed(STS_EINVAL);
    if (t == OST_TRANSPORT_DM) {
      if (h->dm_error != 0) return failed(libErrToStsErr(h->dm_error));
      time_t now = time(nullptr);
      if (now - h->last_dm_check >= OST_DM_CHECK_SECS) {
        int rc = dm_check(h->dm_file);
        h->last_dm_check = now;
        if (rc != 0) {
          OST_ERROR(s, "dm_check(%p) returned %d\n", static_cast<void *>(h->dm_file), rc);
          h->dm_error = rc;
          return failed(libErrToStsErr(rc));
        }
      }
    }
    int rc = dm_write(h->dm_file, buf, off, static_cast<int32_t>(len));
    if (rc < 0) {
      sts = libErrToStsErr(rc);
      OST_ERROR(s, "Write to image failed.  dm_error: %d, STS Error: %d\n", rc, sts);
      if (ostSettings.IO_PATH == OST_IO_PATH_DM_NAS) giveBack(h, len);
      return failed(sts);
    }
    got = rc;
  } else {
    if (ostNasSeek(h->nas_fd, off) != 0) {
      int e = errno;
      OST_ERROR(s, "Seek to %lld failed:%s\n", (long long)off, strerror(e));
      giveBack(h, len);
      return failed(errnoToStsErr(e));
    }
    int64_t w = ostNasWrite(h->nas_fd, buf, len);
    if (w < 0) {
      int e = errno;
      sts = errnoToStsErr(e);
      OST_ERROR(s, "Write to image failed.  ost_ret: %d, STS Error: %d  error:%s\n", e, sts,
                strerror(e));
      giveBack(h, len);
      return failed(sts);
    }
    got = w;
  }
  *written = static_cast<uint64_t>(got);
  if (*written == len) {
    double e = ostNowSeconds() - start;
    h->write_seconds += e;
    h->loxen_seconds += e;
    h->bytes_written += *written;
    sts = STS_OK;
  } else {
    if (t == OST_TRANSPORT_DM) {
      sts = STS_ENOSPC;
      h->dm_error = DM_ERR_NOSPC;
    } else {
      sts = giveBack(h, len - *written);
      h->bytes_written += *written;
    }
    OST_ERROR(s,
              "Write is only partially successful. Requested: %lld, actual written: %lld, return "
              "value: %d\n",
              (long long)len, (long long)*written, sts);
    if (sts != STS_OK) return failed(sts);
  }
  if (ostGetLogLevel() == OST_LOG_DEBUG && time(nullptr) - h->last_stats_log >= OST_STATS_LOG_SECS) {
    h->last_stats_log = time(nullptr);
    OST_DEBUG(s, "%s: ih=%p, total bytes written = %lld\n", kFunc, static_cast<void *>(h),
              (long long)h->bytes_written);
  }
  return exitWith(sts);
}

// ---- read --------------------------------------------------------------------------

namespace {

// dm_read in pieces the data mover accepts, each checked against its page
// digest when those are on.  Bytes read, or a negative library code (with
// *digestBad set for a digest mismatch).
long long dmReadAll(OstImageHandle *h, unsigned char *buf, uint64_t off, uint64_t len,
                    bool *digestBad) {
  *digestBad = false;
  const bool digests = get_comp_data_chksums() != 0;
  uint64_t total = 0;
  while (total < len) {
    uint64_t piece = len - total < DM_MAX_READ ? len - total : DM_MAX_READ;
    unsigned char digest[MD5_DIGEST_LEN] = {0};
    int rc = dm_read(h->dm_file, buf + total, static_cast<dmoff_t>(off + total),
                     static_cast<int32_t>(piece), digest);
    if (rc < 0) return rc;
    if (digests && rc > 0) {
      unsigned char mine[MD5_DIGEST_LEN];
      md5_digest(buf + total, rc, mine);
      char mineHex[MD5_HEX_LEN], theirs[MD5_HEX_LEN];
      md5_to_hex(mine, mineHex);
      md5_to_hex(digest, theirs);
      OST_DEBUG(h->host_session, "data digest = %s\n", mineHex);
      if (memcmp(mine, digest, sizeof mine) != 0) {
        OST_ERROR(h->host_session,
                  "data digest did not match: image name = %s, offset = %lld, bytes read = %lld, "
                  "length = %llu, exp_digest = %s, rec_digest = %s\n",
                  h->image_name, (long long)(off + total), (long long)rc,
                  (unsigned long long)piece, mineHex, theirs);
        *digestBad = true;
        return total;
      }
    }
    total += static_cast<uint64_t>(rc);
    if (static_cast<uint64_t>(rc) < piece) break;
  }
  return static_cast<long long>(total);
}

std::string reopenName(const OstImageHandle *h) {
  const OstServerHandle *sh = h->server;
  return std::string(sh->server_name) + "_" + sh->host + "/" + h->lsu_name + "/" + h->image_name;
}

}  // namespace

int ost_dm_reopen(OstServerHandle *sh, OstImageHandle *h) {
  PgnSession *s = pgnServerName(sh);
  if (!sh || !h || !sh->dm_session) return STS_EINVAL;
  std::string name = reopenName(h);
  int err = 0;
  h->dm_file = dm_open(sh->dm_session, name.c_str(), ostDmOpenFlags(O_RDWR | O_SYNC), &err);
  if (h->dm_file) return STS_OK;
  OST_ERROR(s, "Failed to open DM file (%s) [%d]\n", name.c_str(), err);
  int sts = libErrToStsErr(err);
  PGN_LOG_EXIT(s, "ost_dm_reopen", sts, "\n");
  return sts;
}

int pgn_read_image(OstImageHandle *h, void *buf, uint64_t len, uint64_t off, uint64_t *bytesRead) {
  static const char kFunc[] = "pgn_read_image";
  PgnSession *s = pgnImageServerName(h);
  if (bytesRead) *bytesRead = 0;
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !buf || !bytesRead) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", kFunc, static_cast<void *>(h),
            static_cast<void *>(h->server), (long long)off, (long long)len);
  if (isZavoKind(h->transport) && !h->zavo_state)
    sts = ost_init_zavo_iopath(h);
  else
    sts = pgn_read_image_ex(h, buf, len, off, bytesRead);
  if (ostGetLogLevel() == OST_LOG_DEBUG && time(nullptr) - h->last_stats_log >= OST_STATS_LOG_SECS) {
    h->last_stats_log = time(nullptr);
    OST_DEBUG(s, "%s: ih=%p, total bytes read=%lld\n", kFunc, static_cast<void *>(h),
              (long long)h->bytes_read);
  }
  if (sts == STS_OK || pgnExitIsQuiet(sts))
    OST_TRACE(s, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", kFunc, getStsErrStr(sts), sts,
              static_cast<void *>(h), (long long)*bytesRead);
  else
    OST_ERROR(s, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", kFunc, getStsErrStr(sts), sts,
              static_cast<void *>(h), (long long)*bytesRead);
  return sts;
}

int pgn_read_image_ex(OstImageHandle *h, void *buf, uint64_t len, uint64_t off,
                      uint64_t *bytesRead) {
  static const char kFunc[] = "pgn_read_image_ex";
  const double start = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !buf || !bytesRead) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", kFunc, static_cast<void *>(h),
            static_cast<void *>(h->server), (long long)off, (long long)len);
  *bytesRead = 0;
  if (h->open_mode & 0x1) {
    OST_ERROR(s, "read attempted on write-only image (%s)\n", h->image_name);
    return STS_EINVAL;
  }
  if (isZavoKind(h->transport)) return ost_init_zavo_iopath(h);
  if (off == h->image_size) {
    OST_DEBUG(s, "stsp_read_image_v9 bailing out early - no data\n");
    return STS_OK;
  }
  bool offOdd = off % OST_STS_BLOCK_SIZE, lenOdd = len % OST_STS_BLOCK_SIZE;
  if (offOdd && lenOdd)
    OST_WARN(s, "%s: image:%s, <offset=%lld and len=%lld> unaligned to STS_BLOCK_SIZE\n", kFunc,
             h->image_name, (long long)off, (long long)len);
  else if (offOdd)
    OST_WARN(s, "%s: image:%s, offset=%lld unaligned to STS_BLOCK_SIZE, len=%lld\n", kFunc,
             h->image_name, (long long)off, (long long)len);
  else if (lenOdd)
    OST_WARN(s, "%s: image:%s, len=%lld unaligned to STS_BLOCK_SIZE, offset=%lld\n", kFunc,
             h->image_name, (long long)len, (long long)off);

  long long got = 0;
  if (h->transport == OST_TRANSPORT_DM || h->transport == OST_TRANSPORT_DM_NAS) {
    bool opened = false;
    if (!h->dm_file) {
      std::string name = reopenName(h);
      int err = 0;
      h->dm_file = h->server->dm_session
                       ? dm_open(h->server->dm_session, name.c_str(), ostDmOpenFlags(O_RDWR), &err)
                       : nullptr;
      if (!h->dm_file) {
        if (strstr(name.c_str(), "/BEOST_S"))
          OST_DEBUG(s, "Failed to open DM file %s with O_RDWR\n", name.c_str());
        else
          OST_ERROR(s, "Failed to open DM file %s with O_RDWR\n", name.c_str());
        return STS_ESOFTWARE;
      }
      OST_DEBUG(s, "Opened DM file %s\n", name.c_str());
      opened = true;
    }
    bool digestBad = false;
    got = dmReadAll(h, static_cast<unsigned char *>(buf), off, len, &digestBad);
    if (opened) {
      int rc = dm_close(h->dm_file);
      h->dm_file = nullptr;
      if (rc != 0) {
        OST_ERROR(s, "dm_close(%s) returned %s\n", h->image_name, lib_err_name(rc));
        if (got < 0) {
          OST_ERROR(s, "read(offset=%lld, len=%lld) = %d\n, %s(%d)", (long long)off,
                    (long long)len, -1, lib_err_name((int)got), (int)got);
          return libErrToStsErr(static_cast<int>(got));
        }
        *bytesRead = static_cast<uint64_t>(got);
        return STS_ESYSCALL;
      }
    }
    if (got < 0) {
      OST_ERROR(s, "read(offset=%lld, len=%lld) = %d, %s(%d)\n", (long long)off, (long long)len,
                -1, lib_err_name((int)got), (int)got);
      return libErrToStsErr(static_cast<int>(got));
    }
    if (digestBad) return STS_ESOFTWARE;
  } else {
    int fd = h->nas_fd;
    bool opened = false;
    if (fd < 0) {
      const OstServerHandle *sh = h->server;
      std::string path = ostNasPath(sh->server_name, sh->host, h->lsu_name, h->image_name);
      fd = ostNasOpen(path.c_str(), OST_NAS_READ);
      if (fd < 0) {
        OST_ERROR(s, "Failed to open image(%s) file:%s\n", path.c_str(), strerror(errno));
        return STS_EINVAL;
      }
      OST_DEBUG(s, "Successfully opened image file %s\n", path.c_str());
      opened = true;
    }
    int64_t r = -1;
    int e = 0;
    if (ostNasSeek(fd, off) != 0) {
      e = errno;
      OST_ERROR(s, "seek failed with %s\n", strerror(e));
      if (opened) ostNasClose(fd);
      return errnoToStsErr(e);
    }
    r = ostNasRead(fd, buf, len);
    e = errno;
    if (opened) ostNasClose(fd);
    if (r < 0) {
      OST_ERROR(s, "read(offset=%lld, len=%lld) = %d\n, %s(%d)\n", (long long)off, (long long)len,
                -1, strerror(e), e);
      return STS_ESOFTWARE;
    }
    got = r;
  }
  *bytesRead = static_cast<uint64_t>(got);
  h->read_seconds += ostNowSeconds() - start;
  h->bytes_read += *bytesRead;
  if (*bytesRead < len)
    OST_DEBUG(s, "bytes read is less than requested. req bytes = %lld, returned bytes = %lld\n",
              (long long)len, (long long)*bytesRead);
  return STS_OK;
}

// ---- close -------------------------------------------------------------------------

int pgn_close_image(OstImageHandle *h, int c) {
  static const char kFunc[] = "pgn_close_image";
  const double callStart = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: ih=%p, completeFlag=0x%x\n", kFunc, static_cast<void *>(h), c);
  if (!h->server) return STS_EINVAL;
  OstServerHandle *sh = h->server;
  OST_DEBUG(s, "%s: %s\n", kFunc, h->image_name);
  const bool writable = h->open_mode & 0x1;

  // 2. Durability.  dmErr: the data mover lost or refused data; fileErr: the
  // NAS file could not be made durable (both in their own currencies).
  int dmErr = 0, fileErr = 0;
  if (h->dm_file && writable) {
    int rc = dm_synchronize(h->dm_file);
    if (rc != 0) {
      OST_ERROR(s, "dm_synchronize(%p) returned %s\n", static_cast<void *>(h->dm_file),
                lib_err_name(rc));
      h->dm_file = nullptr;  // the data mover has released it
      dmErr = rc;
    }
  }
  if (h->nas_fd >= 0 && writable && ostNasSync(h->nas_fd) != 0) {
    fileErr = errno;
    OST_ERROR(s, "Sync of image file failed:%s\n", strerror(fileErr));
  }

  // 3, 4. Pending optimized duplication and synthetics.
  int pending = 0;
  if (h->opdup_flags & 0x2) {
    OST_ERROR(s, "opdup flags = 0x%x, previous flush of source failed, abort target\n",
              h->opdup_flags);
    pending = STS_EABORT;
  }
  if (h->opdup_partner) {
    if (!(h->opdup_flags & 0x2)) {
      int rc = pgn_flush_accumulated_source(h->partner_type == 2 ? h : h->opdup_partner, 0);
      if (rc != STS_OK) {
        OST_ERROR(s, "Failed to flush pending copy requests, error=%d\n", rc);
        pending = rc;
      }
    }
    h->opdup_partner->opdup_partner = nullptr;
    h->opdup_partner->partner_type = 0;
  }
  if (h->opsynth.failed == 1) {
    OST_ERROR(s, "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
              h->image_name);
    pending = STS_EABORT;
    ostSynthUnlink(&h->opsynth);
  } else if (h->opsynth.partner) {
    OST_DEBUG(s, "%s: calling opsynth_flush; img_handle=%p\n", kFunc,
              h->opsynth.role == OST_OPSYNTH_SOURCE ? static_cast<void *>(h)
                                                    : h->opsynth.partner->owner);
    int rc = ostSynthFlushImage(h);
    if (rc != STS_OK && pending == 0) pending = rc;
  }

  // 6. The remote file.
  if (h->dm_file) {
    int rc = dm_close(h->dm_file);
    h->dm_file = nullptr;
    if (rc != 0) {
      OST_ERROR(s, "dm_close(%s) returned %s\n", h->image_name, lib_err_name(rc));
      if (dmErr == 0) dmErr = rc;
    }
  }
  // The NAS file is closed before the appliance hears of the image, so that
  // a failing close (data the share did not take) still counts.
  if (h->nas_fd >= 0) {
    if (ostNasClose(h->nas_fd) != 0 && writable && fileErr == 0) {
      fileErr = errno;
      OST_ERROR(s, "Close of image file failed:%s\n", strerror(fileErr));
    }
    h->nas_fd = -1;
  }
  if (dmErr == 0 && h->dm_error != 0 && writable) dmErr = h->dm_error;

  // 7. The complete flag: nothing that did not reach the appliance is
  // reported complete.
  int dataErr = dmErr ? libErrToStsErr(dmErr) : fileErr ? errnoToStsErr(fileErr) : 0;
  if (dataErr == 0 && writable && h->write_error) dataErr = h->write_error;
  if (dataErr || (pending && writable)) {
    // A copy or include that did not all arrive leaves the image short too.
    if (c) OST_ERROR(s, "Image %s is not complete: its data did not all reach the server\n",
                     h->image_name);
    c = 0;
  } else if (c && ostSettings.LEGACY_BACKUP_OPT && h->open_mode == OST_IMG_MODE_CREATED &&
             (sh->flags & (OST_SH_FLAG_IMAGE_CREATED | OST_SH_FLAG_OPSYNTH)) ==
                 OST_SH_FLAG_IMAGE_CREATED &&
             !strstr(h->image_name, "_HDR_")) {
    double left =
        static_cast<double>(ostSettings.LEGACY_BACKUP_OPT) - (ostNowSeconds() - callStart);
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
  }

  // 8. Tell the appliance.
  int closeSts = pgn_close_image_mi(sh, h->server_image_id, c);

  // 9. Statistics and the handle.
  if (!dataErr) {
    double e = ostNowSeconds() - h->start_time;
    if (h->bytes_read) {
      unsigned long long kb = h->bytes_read >> 10;
      OST_INFO(s, "Image Name: %s, KB read=%llu, KB/sec=%.1f plugin time=%.1f%%\n", h->image_name,
               kb, e > 0 ? kb / e : 0.0, e > 0 ? h->read_seconds / e * 100 : 100.0);
    }
    if (h->bytes_written) {
      double own = ostNowSeconds() - callStart;
      h->write_seconds += own;
      h->loxen_seconds += own;
      unsigned long long kb = h->bytes_written >> 10;
      if (h->bytes_included) {
        unsigned long long all = (h->bytes_written + h->bytes_included) >> 10;
        OST_INFO(s,
                 "Image Name: %s, KB ingested=%llu, KB/sec=%.1f, plugin time=%.1f%%, KB "
                 "synthesized=%llu, KB written=%llu, synth plugin time=%.1f, write Plugin "
                 "time=%.1f, optimization %.1f%%\n",
                 h->image_name, all, e > 0 ? all / e : 0.0,
                 e > 0 ? (h->write_seconds + h->include_seconds) / e * 100 : 0.0,
                 (unsigned long long)(h->bytes_included >> 10), kb, h->include_seconds,
                 h->write_seconds,
                 static_cast<double>(h->bytes_included) /
                     static_cast<double>(h->bytes_written + h->bytes_included) * 100);
      } else {
        OST_INFO(s, "Image Name: %s, KB written=%llu, KB/sec=%.1f, plugin time=%.1f%%\n",
                 h->image_name, kb, e > 0 ? kb / e : 0.0,
                 e > 0 ? h->write_seconds / e * 100 : 100.0);
      }
    }
  }
  OstImageHandle *partner = h->partner_type == 2 ? h->opdup_partner : nullptr;
  freeImage(h);
  dec_OSTHandleCount();

  // 10, 11. The result and the server reference.
  int result = dataErr ? dataErr : pending ? pending : closeSts;
  if (result != STS_OK && partner) {
    partner->opdup_flags |= 0x2;
    OST_WARN(s, "%s: marking %s for close failure\n", kFunc, partner->image_name);
  }
  if (sh->refcnt <= 0) {
    OST_ERROR(s, "storage server handle (%p) refcnt=%d\n", static_cast<void *>(sh), sh->refcnt);
    result = STS_ESOFTWARE;
  } else {
    sh->refcnt--;
  }
  PGN_LOG_EXIT(s, kFunc, result, "ih=%p\n", static_cast<void *>(nullptr));
  return result;
}

// ---- close message, delete, properties, lists ----------------------------------------

int pgn_close_image_mi(OstServerHandle *sh, uint64_t serverImageId, int completeFlag) {
  if (!sh || !sh->conn) return STS_EINVAL;
  ost_close_image_req req{serverImageId, completeFlag};
  OstRequest<ost_status_reply> q(sh->conn, OST_CLOSE_IMAGE);
  int status = 0;
  int sts = exchange(q, sh->conn, &req, "OST_CLOSE_IMAGE", true, &status);
  if (sts != STS_OK && status != 0) ostLogServerStatus(sh, OST_CLOSE_IMAGE, 4);
  return sts;
}

int pgn_delete_image_mi(OstServerHandle *sh, const PgnLsu *lsu, const PgnImageDef *def) {
  PgnSession *s = pgnServerName(sh);
  char lsuName[1024];
  bounded_strcpy(lsuName, lsu->lsu_name, sizeof lsuName);
  DefMsg dm(s, def);
  if (!dm.ok) return STS_ENOMEM;
  ost_image_req req{lsuName, dm.d, 0};
  OstRequest<ost_status_reply> q(sh->conn, OST_DELETE_IMAGE);
  int status = 0;
  int sts = exchange(q, sh->conn, &req, "OST_DELETE_IMAGE", false, &status);
  if (status == OST_STATUS_NO_ENTRY || status == OST_STATUS_NO_FILE)
    OST_WARN(s, "stspi_delete_image on a non-existent image\n");
  else if (status != 0)
    OST_ERROR(s, "Received error(%d) from server\n", sts);
  return sts;
}

int pgn_delete_image(const PgnLsu *lsu, const PgnImageDef *hostDef) {
  static const char kFunc[] = "pgn_delete_image";
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  if (serverVersion(sh) <= 3) {
    PgnImageInfo info;
    int rc = pgn_get_image_prop_byname(lsu, &def, &info);
    if (rc == STS_ENOENT || rc == STS_ENOFILE) {
      OST_WARN(s,
               "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with "
               "STS_ENOENT\n",
               rc);
      logExit(s, kFunc, STS_ENOENT, lsu, &def);
      return STS_ENOENT;
    }
  }
  sts = pgn_delete_image_mi(sh, lsu, &def);
  logExit(s, kFunc, sts, lsu, &def);
  return sts;
}

namespace {

int copyInfo(PgnSession *s, const ost_image_info *msg, PgnImageInfo *info) {
  memset(info, 0, sizeof *info);
  if (ostCopyImageInfo(msg, info, OST_COPY_TO_HOST) != 0) {
    OST_ERROR(s, "Error while copying image information from msg\n");
    return STS_ESOFTWARE;
  }
  return STS_OK;
}

}  // namespace

int pgn_get_image_prop(OstImageHandle *h, PgnImageInfo *info) {
  static const char kFunc[] = "pgn_get_image_prop";
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !h->server->conn || !info) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: imageHandle=%p, sh=%p\n", kFunc, static_cast<void *>(h),
            static_cast<void *>(h->server));
  ost_list_handle_req req{h->server_image_id};
  OstRequest<ost_image_prop_rep> q(h->server->conn, OST_GET_IMAGE_PROP);
  sts = exchange(q, h->server->conn, &req, "OST_GET_IMAGE_PROP");
  if (sts == STS_OK) sts = copyInfo(s, &q->info, info);
  PGN_LOG_EXIT(s, kFunc, sts, "imageHandle=%p, sh=%p\n", static_cast<void *>(h),
               static_cast<void *>(h->server));
  return sts;
}

int pgn_get_image_prop_byname(const PgnLsu *lsu, const PgnImageDef *hostDef, PgnImageInfo *info) {
  static const char kFunc[] = "pgn_get_image_prop_byname";
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef || !info) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  char lsuName[1024];
  bounded_strcpy(lsuName, lsu->lsu_name, sizeof lsuName);
  DefMsg dm(s, &def);
  if (!dm.ok) {
    logExit(s, kFunc, STS_ENOMEM, lsu, &def);
    return STS_ENOMEM;
  }
  ost_image_prop_byname_req req{lsuName, dm.d};
  OstRequest<ost_image_prop_rep> q(sh->conn, OST_GET_IMAGE_PROP_BYNAME);
  int status = 0;
  sts = exchange(q, sh->conn, &req, "OST_GET_IMAGE_PROP_BYNAME", false, &status);
  if (status == OST_STATUS_NO_ENTRY || status == OST_STATUS_NO_FILE)
    OST_WARN(s, "stspi_get_image_properties on a non-existent image\n");
  else if (status != 0)
    OST_ERROR(s, "Received error(%d) from server\n", sts);
  if (sts == STS_OK) sts = copyInfo(s, &q->info, info);
  logExit(s, kFunc, sts, lsu, &def);
  return sts;
}

int pgn_open_image_list(const PgnLsu *lsu, int type, OstImageListHandle **out) {
  static const char kFunc[] = "pgn_open_image_list";
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!lsu || !out) return STS_EINVAL;
  *out = nullptr;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p\n", kFunc, lsu->lsu_name, static_cast<void *>(sh));
  uint64_t serverList = 0;
  OstImageListHandle *list = nullptr;
  if (!sh || !sh->conn) {
    OST_ERROR(s, "LSU object contains invalid server name\n");
    sts = STS_EINVAL;
  } else if (!(list = static_cast<OstImageListHandle *>(calloc(1, sizeof *list)))) {
    OST_ERROR(s, "Memory Allocation Failure\n");
    sts = STS_ENOMEM;
  } else {
    char lsuName[1024];
    bounded_strcpy(lsuName, lsu->lsu_name, sizeof lsuName);
    OST_DEBUG(s, "Send open_image_list_request with lsu_name=%s, type=%d\n", lsuName, type);
    ost_open_image_list_req req{lsuName, type};
    OstRequest<ost_handle_reply> q(sh->conn, OST_OPEN_IMAGE_LIST);
    sts = exchange(q, sh->conn, &req, "OST_OPEN_IMAGE_LIST");
    if (sts == STS_OK) {
      serverList = q->handle;
      list->server = sh;
      list->list_id = serverList;
      *out = list;
      inc_OSTHandleCount();
    } else {
      free(list);
      list = nullptr;
    }
  }
  PGN_LOG_EXIT(s, kFunc, sts, "server image_list_handle=%llx, plugin image_list_handle=%p\n",
               (unsigned long long)serverList, static_cast<void *>(list));
  return sts;
}

int pgn_list_image(OstImageListHandle *list, PgnImageDef *def) {
  static const char kFunc[] = "pgn_list_image";
  PgnSession *s = pgnImageListServerName(list);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!list || !list->server || !list->server->conn || !def) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: image_list_handle=%p, sh=%p\n", kFunc, static_cast<void *>(list),
            static_cast<void *>(list->server));
  ost_list_handle_req req{list->list_id};
  OstRequest<ost_list_image_rep> q(list->server->conn, OST_LIST_IMAGE);
  sts = exchange(q, list->server->conn, &req, "OST_LIST_IMAGE", false);
  if (sts == STS_OK) {
    memset(def, 0, sizeof *def);
    ostCopyImageDef(&q->def, def, OST_COPY_TO_HOST);
  }
  PGN_LOG_EXIT(s, kFunc, sts, "\n");
  return sts;
}

int pgn_close_image_list(OstImageListHandle *list) {
  static const char kFunc[] = "pgn_close_image_list";
  PgnSession *s = pgnImageListServerName(list);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!list || !list->server || !list->server->conn) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: image_list_handle=%p, sh=%p\n", kFunc, static_cast<void *>(list),
            static_cast<void *>(list->server));
  ost_list_handle_req req{list->list_id};
  OstRequest<ost_status_reply> q(list->server->conn, OST_CLOSE_IMAGE_LIST);
  sts = exchange(q, list->server->conn, &req, "OST_CLOSE_IMAGE_LIST");
  if (sts == STS_OK) {
    free(list);
    dec_OSTHandleCount();
  }
  PGN_LOG_EXIT(s, kFunc, sts, "\n");
  return sts;
}

// ---- record conversions ----------------------------------------------------------------

namespace {

// The fields both image definition forms share.
template <class Out, class In>
void copyDefFields(Out *out, const In &in) {
  bounded_strcpy(out->basename, in.basename, sizeof out->basename);
  bounded_strcpy(out->date, in.date, sizeof out->date);
  bounded_strcpy(out->date2, in.date2, sizeof out->date2);
  bounded_strcpy(out->text, in.text, sizeof out->text);
  out->value_a = in.value_a;
  out->value_b = in.value_b;
  bounded_strcpy(out->short_text, in.short_text, sizeof out->short_text);
}

}  // namespace

void pgnImageDefToV10(const PgnImageDef *in, PgnImageDefV11 *out) {
  memset(out, 0, sizeof *out);
  copyDefFields(out, *in);
  out->version = PGN_IMAGE_DEF_V11_VERSION;
}

void pgnImageDefFromV10(const PgnImageDefV11 *in, PgnImageDef *out) {
  PgnImageDefV11 copy = *in;  // in and out may not overlap, but be safe
  memset(out, 0, sizeof *out);
  copyDefFields(out, copy);
}

void pgnImagePropToV10(const PgnImageInfo *in, PgnImageInfoV11 *out) {
  memset(out, 0, sizeof *out);
  pgnImageDefToV10(&in->def, &out->def);
  bounded_strcpy(out->text, in->text, sizeof out->text);
  bounded_strcpy(out->text2, in->text2, sizeof out->text2);
  out->size_a = in->size_a;
  out->size_b = in->size_b;
  out->status_flags = in->status_flags;
}

double ostNowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
