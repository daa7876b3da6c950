// Images: the close and delete messages, properties by handle and by name,
// and image lists (see pgnimage.h).
#include <stdlib.h>
#include <string.h>

#include "lib/lib_util.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_int.h"

// ---- close message, delete, properties, lists ----------------------------------------

int pgn_close_image_mi(OstServerHandle *sh, uint64_t serverImageId, int completeFlag) {
  // completeFlag goes into the request as given; nothing here checks or interprets it.
  if (!sh || !sh->conn) return STS_EINVAL;
  ost_close_image_req req{serverImageId, completeFlag};
  OstRequest<ost_status_reply> q(sh->conn, OST_CLOSE_IMAGE);
  int status = 0;
  int sts = pgnImageExchange(q, sh->conn, &req, "OST_CLOSE_IMAGE", true, &status);
  // status starts at 0, so the server's code is logged only when the exchange stored a nonzero
  // one. A failure that leaves it at 0 is returned without this extra log.
  if (sts != STS_OK && status != 0) ostLogServerStatus(sh, OST_CLOSE_IMAGE, 4);
  return sts;
}

// Sends the delete request itself. It reads sh->conn and lsu->lsu_name without checking them, so
// callers have to validate both first, as pgn_delete_image does for sh and its connection.
int pgn_delete_image_mi(OstServerHandle *sh, const PgnLsu *lsu, const PgnImageDef *def) {
  PgnSession *s = pgnServerName(sh);
  char lsuName[1024];
  bounded_strcpy(lsuName, lsu->lsu_name, sizeof lsuName);
  // dm holds the message form of def and req takes its definition from it. It therefore has to be
  // built and checked before req, and to stay in scope until the exchange is over.
  PgnDefMsg dm(s, def);
  if (!dm.ok) return STS_ENOMEM;
  ost_image_req req{lsuName, dm.d, 0};
  OstRequest<ost_status_reply> q(sh->conn, OST_DELETE_IMAGE);
  int status = 0;
  int sts = pgnImageExchange(q, sh->conn, &req, "OST_DELETE_IMAGE", false, &status);
  // An image that is already gone is logged as a warning and other server codes as errors. Only
  // the log level differs: sts goes back to the caller unchanged in both cases.
  if (status == OST_STATUS_NO_ENTRY || status == OST_STATUS_NO_FILE)
    OST_WARN(s, "stspi_delete_image on a non-existent image\n");
  else if (status != 0)
    OST_ERROR(s, "Received error(%d) from server\n", sts);
  return sts;
}

// Works on a corrected local copy of hostDef, so the caller's definition is left as it was.
// Depending on the server version it looks the image up first, then hands over to
// pgn_delete_image_mi.
int pgn_delete_image(const PgnLsu *lsu, const PgnImageDef *hostDef) {
  static const char kFunc[] = "pgn_delete_image";
  OstServerHandle *sh = pgnImageServerOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  // For server versions up to 3 the image is looked up before the delete. Only the two "does not
  // exist" results stop here, and both become STS_ENOENT: a lookup giving STS_ENOFILE returns
  // STS_ENOENT. Any other lookup failure still goes on to the delete, whose own result then
  // counts. Version 4 and later skip the lookup.
  if (pgnImageServerVersion(sh) <= 3) {
    PgnImageInfo info;
    // The lookup passes def through BackupExecImageDateFixup a second time, so that function has
    // to leave an already corrected definition usable.
    int rc = pgn_get_image_prop_byname(lsu, &def, &info);
    if (rc == STS_ENOENT || rc == STS_ENOFILE) {
      OST_WARN(s,
               "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with "
               "STS_ENOENT\n",
               rc);
      pgnImageLogExit(s, kFunc, STS_ENOENT, lsu, &def);
      return STS_ENOENT;
    }
  }
  sts = pgn_delete_image_mi(sh, lsu, &def);
  pgnImageLogExit(s, kFunc, sts, lsu, &def);
  return sts;
}

namespace {

// Clears the host record before copying, so fields the copy doesn't set read as zero rather than
// as old contents. If the copy fails, info has already been overwritten and must not be used.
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
  // The request type is the one the list calls use; here it carries the server's image id instead
  // of a list id.
  ost_list_handle_req req{h->server_image_id};
  OstRequest<ost_image_prop_rep> q(h->server->conn, OST_GET_IMAGE_PROP);
  sts = pgnImageExchange(q, h->server->conn, &req, "OST_GET_IMAGE_PROP");
  // The copy has to happen while q is in scope, because the reply is reached through it. When the
  // exchange fails, info stays untouched.
  if (sts == STS_OK) sts = copyInfo(s, &q->info, info);
  PGN_LOG_EXIT(s, kFunc, sts, "imageHandle=%p, sh=%p\n", static_cast<void *>(h),
               static_cast<void *>(h->server));
  return sts;
}

int pgn_get_image_prop_byname(const PgnLsu *lsu, const PgnImageDef *hostDef, PgnImageInfo *info) {
  static const char kFunc[] = "pgn_get_image_prop_byname";
  OstServerHandle *sh = pgnImageServerOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!sh || !sh->conn || !hostDef || !info) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", kFunc, lsu->lsu_name,
            static_cast<void *>(sh), hostDef->basename, hostDef->date);
  // From here on def replaces hostDef, so the request and the exit log both show the corrected
  // date.
  PgnImageDef def;
  BackupExecImageDateFixup(s, &def, hostDef);
  char lsuName[1024];
  bounded_strcpy(lsuName, lsu->lsu_name, sizeof lsuName);
  PgnDefMsg dm(s, &def);
  if (!dm.ok) {
    pgnImageLogExit(s, kFunc, STS_ENOMEM, lsu, &def);
    return STS_ENOMEM;
  }
  ost_image_prop_byname_req req{lsuName, dm.d};
  OstRequest<ost_image_prop_rep> q(sh->conn, OST_GET_IMAGE_PROP_BYNAME);
  int status = 0;
  sts = pgnImageExchange(q, sh->conn, &req, "OST_GET_IMAGE_PROP_BYNAME", false, &status);
  // status separates a missing image from other server errors for logging. The caller sees only
  // sts, which pgn_delete_image relies on to recognise STS_ENOENT and STS_ENOFILE.
  if (status == OST_STATUS_NO_ENTRY || status == OST_STATUS_NO_FILE)
    OST_WARN(s, "stspi_get_image_properties on a non-existent image\n");
  else if (status != 0)
    OST_ERROR(s, "Received error(%d) from server\n", sts);
  if (sts == STS_OK) sts = copyInfo(s, &q->info, info);
  pgnImageLogExit(s, kFunc, sts, lsu, &def);
  return sts;
}

// On success the caller owns *out and must give it back through pgn_close_image_list, which frees
// it and lowers the handle count raised here. On failures after the argument check *out is null.
int pgn_open_image_list(const PgnLsu *lsu, int type, OstImageListHandle **out) {
  static const char kFunc[] = "pgn_open_image_list";
  OstServerHandle *sh = pgnImageServerOf(lsu);
  PgnSession *s = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!lsu || !out) return STS_EINVAL;
  *out = nullptr;
  OST_DEBUG(s, "ENTER %s: lsu=%s, sh=%p\n", kFunc, lsu->lsu_name, static_cast<void *>(sh));
  uint64_t serverList = 0;
  OstImageListHandle *list = nullptr;
  // Failures from here on set sts instead of returning, so that they all reach the exit log at the
  // end.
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
    sts = pgnImageExchange(q, sh->conn, &req, "OST_OPEN_IMAGE_LIST");
    if (sts == STS_OK) {
      serverList = q->handle;
      list->server = sh;
      list->list_id = serverList;
      *out = list;
      inc_OSTHandleCount();
    } else {
      // The server opened no list, so the local handle is dropped uncounted. Clearing the pointer
      // keeps the exit log from printing a freed address.
      free(list);
      list = nullptr;
    }
  }
  PGN_LOG_EXIT(s, kFunc, sts, "server image_list_handle=%llx, plugin image_list_handle=%p\n",
               (unsigned long long)serverList, static_cast<void *>(list));
  return sts;
}

// Fetches one image definition per call. The request carries nothing but the list id and the
// handle isn't changed, so the position in the list isn't kept on this side.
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
  sts = pgnImageExchange(q, list->server->conn, &req, "OST_LIST_IMAGE", false);
  // def is cleared and filled only on success; a caller that gets an error still has its earlier
  // contents.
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
  sts = pgnImageExchange(q, list->server->conn, &req, "OST_CLOSE_IMAGE_LIST");
  // The handle is freed only once the server has confirmed the close. After a failure it is still
  // allocated and counted, so the caller may try again; after success the pointer is dead, which
  // is why the exit log doesn't mention it.
  if (sts == STS_OK) {
    free(list);
    dec_OSTHandleCount();
  }
  PGN_LOG_EXIT(s, kFunc, sts, "\n");
  return sts;
}
