// Images: create and open, with the data-mover session they need
// (see pgnimage.h; the message and transport choices are in
// pgnimage_choice.h).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "plugin/nasfile.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_choice.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnzavo_choice.h"

namespace {

const uint32_t kEncryptionFlags = OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_128_BIT |
                                  OST_IMG_FLAG_ENCRYPTION_AES_256_BIT |
                                  OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT;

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
  PgnDefMsg dm(s, def);
  if (!dm.ok) return STS_ENOMEM;
  char lsu[1024];
  bounded_strcpy(lsu, lsuName, sizeof lsu);
  const char *name = kind == 0 ? "OST_CREATE_IMAGE" : "OST_OPEN_IMAGE";
  if (msg == OST_CREATE_IMAGE_V3 || msg == OST_OPEN_IMAGE_V3) {
    ost_image_v3_req req{lsu, dm.d, value, static_cast<int32_t>(reqFlags)};
    OstRequest<ost_image_v3_rep> q(sh->conn, msg);
    int sts = pgnImageExchange(q, sh->conn, &req, name, false, status);
    if (q.get()) *r = {q->status, q->handle, q->dm_port, q->flags};
    return sts;
  }
  ost_image_req req{lsu, dm.d, value};
  if (msg == OST_CREATE_IMAGE_V2 || msg == OST_OPEN_IMAGE_V2) {
    OstRequest<ost_image_v2_rep> q(sh->conn, msg);
    int sts = pgnImageExchange(q, sh->conn, &req, name, false, status);
    if (q.get()) *r = {q->status, q->handle, q->dm_port, 0};
    return sts;
  }
  OstRequest<ost_handle_reply> q(sh->conn, msg);
  int sts = pgnImageExchange(q, sh->conn, &req, name, false, status);
  if (q.get()) *r = {q->status, q->handle, 0, 0};
  return sts;
}

// A create or open under way, and the one place that undoes it when a step
// fails: the appliance closes the image again (a created one is deleted
// too), a share file the create made is removed so that a retry does not
// find it in its way, and the handle is freed.
struct ImageSetup {
  const char *func;
  const PgnLsu *lsu;
  OstServerHandle *sh;
  PgnSession *s;
  bool creating;
  int mode;                  // the open's mode
  PgnImageDef def{};         // the host's, with the date fix-up
  OstImageHandle *h = nullptr;
  std::string share;         // the image's file on the share
  bool shareMade = false;    // the create made that file
  bool replied = false;      // the appliance has the image under handle
  uint64_t handle = 0;

  ImageSetup(const char *f, const PgnLsu *l, OstServerHandle *server, PgnSession *session,
             bool create, int openMode)
      : func(f), lsu(l), sh(server), s(session), creating(create), mode(openMode) {}
  ImageSetup(const ImageSetup &) = delete;
  ImageSetup &operator=(const ImageSetup &) = delete;

  // The steps create and open begin with: the fixed-up definition, the
  // names check and a new handle.  STS_OK or the failure, already undone.
  int begin(const PgnImageDef *hostDef) {
    BackupExecImageDateFixup(s, &def, hostDef);
    if (!pgnImageNamesValid(lsu->lsu_name, &def)) {
      OST_ERROR(s, "Invalid LSU name, image name or date: \"/\", \"..\" or a missing NUL\n");
      return fail(STS_EINVAL);
    }
    h = static_cast<OstImageHandle *>(calloc(1, sizeof *h));
    if (!h) {
      OST_ERROR(s, "Failed to allocate memory for image handle\n");
      return fail(STS_ENOMEM);
    }
    h->nas_fd = -1;
    share = pgnImageNasPath(sh, lsu->lsu_name, &def);
    return STS_OK;
  }

  // The appliance has the image under handle now.  The reply flags of a
  // version-3 reply, else 0.
  uint32_t accepted(uint64_t id, int32_t flags, bool v3, const char *msgName, int io) {
    replied = true;
    handle = id;
    uint32_t replyFlags = 0;
    if (v3) {
      replyFlags = static_cast<uint32_t>(flags);
      char text[1024];
      OST_DEBUG(s, "%s reply flags = %s\n", msgName, pgnFlagsToText(replyFlags, text));
    }
    if (io == OST_IO_PATH_LOXEN && !(replyFlags & OST_IMG_FLAG_HYBRID))
      OST_DEBUG(s, "Dropping back to non Loxen mode\n");
    return replyFlags;
  }

  // The image's transport.  The deduplication link's method follows the
  // reply's flags; a reply that dropped the encryption asked for leaves the
  // link in clear, which the log must say.
  void setTransport(uint32_t transport, uint32_t requestFlags, uint32_t replyFlags) {
    h->transport = transport;
    h->host_session = s;
    bounded_strcpy(h->image_name, (std::string(def.basename) + "_" + def.date + ".img").c_str(),
                   sizeof h->image_name);
    bool defaulted = false;
    const uint32_t method = pgnZavoSecurityMethod(replyFlags, &defaulted);
    if (pgnIsZavoKind(transport) && (requestFlags & OST_IMG_FLAG_ENCRYPTION) &&
        method == PGN_ZAVO_SHA_NONE) {
      char asked[1024];
      OST_WARN(s, "Image %s asked for encryption (%s), but the reply dropped it: the ZAVO link takes %s.\n",
               h->image_name, pgnFlagsToText(requestFlags & kEncryptionFlags, asked),
               pgnZavoMethodName(method));
    }
  }

  // The handle's last fields; the host owns it from here.
  void finish(uint32_t replyFlags, double start, OstImageHandle **out) {
    h->server = sh;
    h->image_flags = replyFlags;
    h->start_time = start;
    h->server_image_id = handle;
    bounded_strcpy(h->lsu_name, lsu->lsu_name, sizeof h->lsu_name);
    *out = h;
    inc_OSTHandleCount();
    sh->refcnt++;
  }

  int fail(int sts) {
    if (replied) {
      int rc = pgn_close_image_mi(sh, handle, 0);
      if (rc != STS_OK) OST_WARN(s, "pgn_close_image_mi() returned error: %d\n", rc);
      if (creating) {
        rc = pgn_delete_image_mi(sh, lsu, &def);
        if (rc != STS_OK) OST_WARN(s, "pgn_delete_image_mi() returned error: %d\n", rc);
      }
    }
    if (shareMade) removeShareFile(s, share, sts);
    pgnImageFree(h);
    h = nullptr;
    if (creating)
      pgnImageLogExit(s, func, sts, lsu, &def);
    else
      PGN_LOG_EXIT(s, func, sts, "lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", lsu->lsu_name,
                   static_cast<void *>(sh), def.basename, def.date, mode);
    return sts;
  }
};

}  // namespace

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
                 static_cast<int>(ostSettings.RECONNECT_ALLOWED), pgnIsZavoKind(transport) ? 1 : 0,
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

namespace {

// The debug line of a create or open request: the third version's with its
// flags (and an open's mode), an older one by its name.  openMode is null
// for a create.
void logRequest(PgnSession *s, const PgnImageRequest &req, int io, const char *openMode) {
  char ftext[1024];
  if (req.msg == OST_CREATE_IMAGE_V3) {
    OST_DEBUG(s, "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
              ioPathName(io), pgnFlagsToText(req.flags, ftext));
  } else if (req.msg == OST_OPEN_IMAGE_V3) {
    OST_DEBUG(s,
              "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and stsmode = "
              "%s\n",
              ioPathName(io), pgnFlagsToText(req.flags, ftext), openMode);
  } else {
    const char *name = req.msg == OST_OPEN_IMAGE_V2     ? "OST_OPEN_IMAGE_V2"
                       : req.msg == OST_CREATE_IMAGE_V2 ? "OST_CREATE_IMAGE_V2"
                       : openMode                       ? "OST_OPEN_IMAGE"
                                                        : "OST_CREATE_IMAGE";
    OST_DEBUG(s, "Requesting %s with %s transport.\n", name, ioPathName(io));
  }
}

// What a create and an open check first: the library set up, a connected
// server and the host's records given.
int imageCallEntry(const char *func, const OstServerHandle *sh, PgnSession *s,
                   const PgnImageDef *hostDef, OstImageHandle **out) {
  int sts = pgnCheckInitialized(func, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef || !out) return STS_EINVAL;
  return STS_OK;
}

// An error the server answered a create or open with, and its detail.
void logServerError(OstServerHandle *sh, int sts, uint32_t msgId) {
  OST_ERROR(pgnServerName(sh), "Received error(%d) from server\n", sts);
  ostLogServerStatus(sh, msgId, 4);
}

}  // namespace

// ---- create ----------------------------------------------------------------------

int pgn_create_image(const PgnLsu *lsu, const PgnImageDef *hostDef, int flags,
                     OstImageHandle **out) {
  static const char kFunc[] = "pgn_create_image";
  const double start = ostNowSeconds();
  OstServerHandle *sh = pgnImageServerOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = imageCallEntry(kFunc, sh, s, hostDef, out);
  if (sts != STS_OK) return sts;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  *out = nullptr;
  ImageSetup st(kFunc, lsu, sh, s, true, 0);
  sts = st.begin(hostDef);
  if (sts != STS_OK) return sts;
  OstImageHandle *h = st.h;
  const int io = ostSettings.IO_PATH;
  const uint16_t v = pgnImageServerVersion(sh);

  // The share file, or the existence check of older servers.
  if (io == OST_IO_PATH_NAS || io == OST_IO_PATH_DM_NAS) {
    h->nas_fd = ostNasOpen(st.share.c_str(), OST_NAS_CREATE);
    if (h->nas_fd < 0) {
      int e = errno;
      OST_ERROR(s, "Open of %s failed:%s\n", st.share.c_str(), strerror(e));
      sts = errnoToStsErr(e);
      if (sts == STS_OK) OST_ASSERT_FAIL("%s", kFunc);
      return st.fail(sts);
    }
    st.shareMade = true;
  } else if (v <= 3) {
    PgnImageInfo info;
    int rc = pgn_get_image_prop_byname(lsu, &st.def, &info);
    if (rc == STS_OK) {
      OST_ERROR(s, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n", rc);
      return st.fail(STS_EEXIST);
    }
    if (rc != STS_ENOENT && rc != STS_ENOFILE && rc != STS_ENODEV) {
      OST_ERROR(s, "pgn_get_image_prop_byname() returned unexpected error: %d\n", rc);
      return st.fail(rc);
    }
  }

  // The message the server version allows.
  OST_DEBUG(s, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n", v, ioPathName(io));
  const PgnImageRequest req = pgnCreateImageRequest(v, io, ostSettings.LOXEN_ENCRYPTION != 0);
  logRequest(s, req, io, nullptr);

  // The reply.
  ImageReply r;
  int status = 0;
  sts = sendCreateOrOpen(sh, 0, lsu->lsu_name, &st.def, flags, req.flags, req.msg, &r, &status);
  if (sts != STS_OK) {
    if (status != 0) logServerError(sh, sts, OST_CREATE_IMAGE);
    return st.fail(sts);
  }

  // Reply flags and the transport.
  const uint32_t replyFlags =
      st.accepted(r.handle, r.flags, req.msg == OST_CREATE_IMAGE_V3, "OST_CREATE_IMAGE_V3", io);
  const PgnTransportChoice tc =
      pgnCreateTransport(v, io, replyFlags, static_cast<int>(ostSettings.ENCRYPTION_REQUIRED));
  OST_INFO(s, "%s", tc.text);
  sh->flags |= OST_SH_FLAG_IMAGE_CREATED;
  st.setTransport(tc.transport, req.flags, replyFlags);

  // The remote file.
  const std::string name = pgnImageDmName(sh, lsu->lsu_name, &st.def);
  if (tc.transport != OST_TRANSPORT_NAS) {
    if (h->nas_fd >= 0) ostNasClose(h->nas_fd);
    h->nas_fd = -1;
    int oflags = tc.transport == OST_TRANSPORT_DM_NAS ? O_RDWR : (O_RDWR | O_CREAT | O_EXCL);
    OST_DEBUG(s, "call ostDmSession() for %s, encryption_required=%d\n", name.c_str(),
              tc.encryption_required);
    sts = ostDmSession(sh, pgnImageReplyPort(v, req.msg, tc.transport, r.dm_port),
                       tc.encryption_required, tc.transport);
    if (sts != STS_OK) {
      OST_ERROR(s, "Failed to open DM session for %s, rc=%d\n", name.c_str(), sts);
      return st.fail(sts);
    }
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
      return st.fail(sts);
    }
    h->op_bits |= OST_OP_DM_FILE;
    if (strcmp(lsu->lsu_name, "_PhysicalLSU") != 0 && strcmp(lsu->lsu_name, "phys_lsu") != 0)
      h->op_bits |= OST_OP_DM_FILE_LOGICAL;
    OST_DEBUG(s, "Successfully created image file (%s), flags=0x%x\n", name.c_str(), oflags);
  }

  // The handle.
  if (strstr(name.c_str(), "/BEOST_")) {
    OST_DEBUG(s, "Remember BE file %s with rmtfd=%p\n", h->image_name,
              static_cast<void *>(h->dm_file));
    h->opdup_flags = 1;
  }
  h->open_mode = OST_IMG_MODE_CREATED;
  OST_DEBUG(s, "stspi_create_image(%s) with rmtfd=%p\n", h->image_name,
            static_cast<void *>(h->dm_file));
  st.finish(replyFlags, start, out);
  PGN_LOG_EXIT(s, kFunc, STS_OK, "lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n",
               lsu->lsu_name, static_cast<void *>(sh), st.def.basename, st.def.date,
               static_cast<void *>(h));
  return STS_OK;
}

// ---- open --------------------------------------------------------------------------

int pgn_open_image(const PgnLsu *lsu, const PgnImageDef *hostDef, int mode, OstImageHandle **out) {
  static const char kFunc[] = "pgn_open_image";
  const double start = ostNowSeconds();
  OstServerHandle *sh = pgnImageServerOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = imageCallEntry(kFunc, sh, s, hostDef, out);
  if (sts != STS_OK) return sts;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date, mode);
  *out = nullptr;
  ImageSetup st(kFunc, lsu, sh, s, false, mode);
  sts = st.begin(hostDef);
  if (sts != STS_OK) return sts;
  OstImageHandle *h = st.h;
  const int io = ostSettings.IO_PATH;
  const uint16_t v = pgnImageServerVersion(sh);
  if (io == OST_IO_PATH_NAS || io == OST_IO_PATH_DM_NAS) {
    struct stat sb;
    int rc = stat(st.share.c_str(), &sb);
    OST_DEBUG(s, "%s:%d stat on '%s' returned %d\n", kFunc, __LINE__, st.share.c_str(), rc);
  }

  // A read open of an image that is not complete is refused. Not as busy
  // (2060005): the host tries a busy image again later, and an image whose
  // backup was cut never completes; its state is what is wrong.
  if (mode == STS_O_READ) {
    PgnImageInfo info;
    if (pgn_get_image_prop_byname(lsu, &st.def, &info) == STS_OK &&
        !(info.status_flags & OST_IMAGE_COMPLETE)) {
      OST_ERROR(s, "Attempting to open non-created image for read, failing: the image is "
                   "incomplete (its backup never completed).\n");
      return st.fail(STS_EIMAGESTATE);
    }
  }

  // The message.
  const PgnImageRequest req = pgnOpenImageRequest(v, io, ostSettings.LOXEN_ENCRYPTION != 0);
  logRequest(s, req, io, mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE");

  // The reply.
  ImageReply r;
  int status = 0;
  sts = sendCreateOrOpen(sh, 1, lsu->lsu_name, &st.def, mode, req.flags, req.msg, &r, &status);
  if (sts != STS_OK) {
    if (status != 0 && (sts == STS_ENOENT || sts == STS_ENOFILE)) {
      OST_DEBUG(s, "Received file-not-found (%d) from server\n", sts);
      ostLogServerStatus(sh, OST_OPEN_IMAGE, 3);
    } else if (status != 0) {
      logServerError(sh, sts, OST_OPEN_IMAGE);
    }
    return st.fail(sts);
  }

  // Reply flags and the transport.
  const uint32_t replyFlags =
      st.accepted(r.handle, r.flags, req.msg == OST_OPEN_IMAGE_V3, "OST_OPEN_IMAGE_V3", io);
  const PgnTransportChoice tc =
      pgnOpenTransport(v, io, replyFlags, static_cast<int>(ostSettings.ENCRYPTION_REQUIRED), mode,
                       (sh->flags & OST_SH_FLAG_IMAGE_CREATED) != 0);
  OST_INFO(s, "%s", tc.text);
  st.setTransport(tc.transport, req.flags, replyFlags);

  // The data-mover session.
  if (tc.transport == OST_TRANSPORT_NAS) {
    OST_DEBUG(s, "%s:%d Not Opening DM session to host %s, encryption_required=%d\n", kFunc,
              __LINE__, sh->host, tc.encryption_required);
  } else {
    OST_DEBUG(s, "%s:%d Opening DM session to host %s, encryption_required=%d\n", kFunc, __LINE__,
              sh->host, tc.encryption_required);
    sts = ostDmSession(sh, pgnImageReplyPort(v, req.msg, tc.transport, r.dm_port),
                       tc.encryption_required, tc.transport);
    if (sts != STS_OK) return st.fail(sts);
  }
  const std::string name = pgnImageDmName(sh, lsu->lsu_name, &st.def);

  // The mode.
  if (mode == STS_O_READ) {
    OST_DEBUG(s, "open image:%s in read mode, io_path=%d\n", name.c_str(), io);
    h->open_mode = OST_IMG_MODE_READ;
  } else if (mode == STS_O_WRITE) {
    OST_DEBUG(s, "open image:%s in write mode\n", name.c_str());
    h->open_mode = OST_IMG_MODE_WRITE;
  } else {
    OST_ERROR(s, "open image:%s in undefined mode\n", name.c_str());
    return st.fail(STS_EINVAL);
  }

  // The file.
  if (tc.transport == OST_TRANSPORT_NAS) {
    h->nas_fd = ostNasOpen(st.share.c_str(), mode == STS_O_READ ? OST_NAS_READ : OST_NAS_WRITE);
    if (h->nas_fd < 0) {
      OST_ERROR(s, "Failed to open image(%s) file:%s\n", st.share.c_str(), strerror(errno));
      return st.fail(STS_EINVAL);
    }
    if (ostNasSize(h->nas_fd, &h->image_size) != 0) {
      int e = errno;
      OST_ERROR(s, "fstat failed with error %d\n", e);
      return st.fail(errnoToStsErr(e));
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
      return st.fail(sts == STS_OK ? STS_ESOFTWARE : sts);
    }
    OST_DEBUG(s, "Successfully opened image file %s\n", name.c_str());
    struct stat sb;
    if (dm_stat(h->dm_file, &sb) == 0) h->image_size = static_cast<uint64_t>(sb.st_size);
  }

  // The handle.
  if (strstr(name.c_str(), "/BEOST_")) h->opdup_flags = 1;
  st.finish(replyFlags, start, out);
  PGN_LOG_EXIT(s, kFunc, STS_OK,
               "lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, imageHandle=%p\n", lsu->lsu_name,
               static_cast<void *>(sh), st.def.basename, st.def.date, mode,
               static_cast<void *>(h));
  return STS_OK;
}
