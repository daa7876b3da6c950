// API version negotiation and entry tables (see pgnapi.h).
#include "plugin/pgnapi.h"

#include <string.h>

#include "lib/lib_util.h"
#include "plugin/log.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnevent.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnlsu.h"
#include "plugin/pgnopdup.h"
#include "plugin/pgnopsynth.h"
#include "plugin/pgnserver.h"

// Connects the host to the plug-in's operations through one static function table per API version.
// At load time a constructor spreads kSlotRows over the three tables and fills PgnApiVersion.
// Later pgnSelectApiVersion picks a row by the host's master version, and that row's fill function
// writes the host's record, hands over the matching table and notes the choice in
// pgnChosenApiVersion. Host calls made through the table land in the stspi_ forwarders, most of
// which check pointers, cast opaque handles back to their types, convert between v9 and newer
// records where needed, and call a pgn_ operation.
PgnApiVersionRow PgnApiVersion[3];
int32_t pgnChosenApiVersion = PGN_API_V9;

// Static storage starts these arrays as all null, so a slot that no row fills is still null in the
// table the host receives.
PgnEntryFn pgnApiTableV9[PGN_API_V9_SLOTS];
PgnEntryFn pgnApiTableV10[PGN_API_V10_SLOTS];
PgnEntryFn pgnApiTableV11[PGN_API_V11_SLOTS];

// ---- forwarders --------------------------------------------------------------

int stspi_claim(const char *serverName) {
  if (!serverName) return STS_EINVAL;
  return pgn_claim(serverName);
}

int stspi_terminate() { return pgn_terminate(); }

// Image metadata is not supported in any version, yet the slot is filled in all three tables, so a
// host that calls it gets a logged STS_ENOTSUP instead of jumping through a null pointer. The
// arguments are ignored and *done is not written.
int stspi_read_image_meta_v9(void *, void *, uint64_t, uint64_t, uint64_t *) {
  PGN_LOG_EXIT(nullptr, "stspi_read_image_meta_v9", STS_ENOTSUP, "\n");
  return STS_ENOTSUP;
}

int stspi_write_image_meta_v9(void *, void *, uint64_t, uint64_t, uint64_t *) {
  PGN_LOG_EXIT(nullptr, "stspi_write_image_meta_v9", STS_ENOTSUP, "\n");
  return STS_ENOTSUP;
}

// ---- server, LSU and event forwarders -------------------------------------------

namespace {
OstServerHandle *asServer(void *p) { return static_cast<OstServerHandle *>(p); }
// Folds two cases into one null result, a null lsu and an lsu whose server_handle is null, so
// callers need a single test before they use the handle.
OstServerHandle *lsuServer(const PgnLsu *lsu) {
  return lsu ? static_cast<OstServerHandle *>(lsu->server_handle) : nullptr;
}
}  // namespace

// A null cred is not rejected here, unlike in stspi_open_target_server_v9; it goes on to
// pgn_open_server as it is. The trailing nullptr is the source server argument, meaning this open
// does not start from another handle.
int stspi_open_server(PgnSession *session, const char *serverName, const PgnCredential *cred,
                      const char *unused, void **server) {
  if (!session || !serverName) return STS_EINVAL;
  return pgn_open_server(session, serverName, cred, unused,
                         reinterpret_cast<OstServerHandle **>(server), nullptr);
}

// Opens a second server on the session of an already open one. The source handle supplies the
// session for the initialisation check, the log lines and the open itself, and is also passed on
// as the last argument of pgn_open_server.
int stspi_open_target_server_v9(void *source, const char *serverName, const PgnCredential *cred,
                                const char *unused, void **server) {
  static const char kFunc[] = "stspi_open_target_server_v9";
  if (!source || !serverName || !cred) return STS_EINVAL;
  OstServerHandle *src = asServer(source);
  // This check has to follow the null test, because it reads the session out of the source handle.
  int sts = pgnCheckInitialized(kFunc, src->session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(src->session, "ENTER %s: sh=%p, sts_server_name=%s\n", kFunc, source, serverName);
  sts = pgn_open_server(src->session, serverName, cred, unused,
                        reinterpret_cast<OstServerHandle **>(server), src);
  OST_DEBUG(src->session,
            "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p, target_server_handle=%p\n", kFunc,
            getStsErrStr(sts), sts, serverName, source, server ? *server : nullptr);
  return sts;
}

int stspi_close_server(void *server) {
  if (!server) return STS_EINVAL;
  return pgn_close_server(asServer(server));
}

int stspi_get_server_prop(void *server, PgnServerInfo *info) {
  if (!server || !info) return STS_EINVAL;
  return pgn_get_server_prop(asServer(server), info);
}

// Needs only a session and a server name, so the host can ask about a server it holds no handle
// for.
int stspi_get_server_prop_byname(PgnSession *session, const char *serverName, PgnServerInfo *info) {
  if (!session || !serverName || !info) return STS_EINVAL;
  return pgn_get_server_prop_byname(session, serverName, info);
}

int stspi_ioctl_v9(void *server, int cmd, void *args) {
  if (!server) return STS_EINVAL;
  // Just these two commands get through; any other value is answered with STS_ENOTSUP before
  // pgn_ioctl_v9 sees it. A new command must be added here as well as in the operation. args is
  // passed on without a check.
  if (cmd != PGN_IOCTL_AUTOREP_REGISTER && cmd != PGN_IOCTL_ADD_DETACHED_EVENT) return STS_ENOTSUP;
  return pgn_ioctl_v9(asServer(server), cmd, args);
}

// A null op is not refused here or in stspi_async_cancel_v11; only the session, and here the
// result, are tested, and the operation receives op as given.
int stspi_async_wait_v11(PgnSession *session, void *op, int block, PgnAsyncResult *result) {
  if (!session || !result) return STS_EINVAL;
  return pgn_async_wait_v11(session, static_cast<OstAsyncOp *>(op), block, result);
}

int stspi_async_cancel_v11(PgnSession *session, void *op) {
  if (!session) return STS_EINVAL;
  return pgn_async_cancel_v11(session, static_cast<OstAsyncOp *>(op));
}

int stspi_async_copy_image_v11(const PgnLsu *toLsu, const PgnImageDefV11 *toDef,
                               const PgnLsu *fromLsu, const PgnImageDefV11 *fromDef, void **op,
                               const char *imageset, int eventflags) {
  return pgn_async_copy_image_v11(toLsu, toDef, fromLsu, fromDef,
                                  reinterpret_cast<OstAsyncOp **>(op), imageset, eventflags);
}

int stspi_open_lsu_list(void *server, const void *lsuDef, void **list) {
  if (!server || !list) return STS_EINVAL;
  return pgn_open_lsu_list(asServer(server), static_cast<const PgnLsuInfo *>(lsuDef),
                           reinterpret_cast<OstLsuListHandle **>(list));
}

// The v11 table's version of stspi_open_lsu_list: it converts the host's v11 LSU definition to the
// v9 layout and then calls the same operation. The definition is optional in both.
int stspi_open_lsu_list_v11(void *server, const void *lsuDef, void **list) {
  if (!server || !list) return STS_EINVAL;
  PgnLsuInfo v9;
  // Stays null when the host passes no definition, so the operation can tell "none given" from a
  // converted record. When set, it points at the local v9 and is valid only until this function
  // returns.
  const PgnLsuInfo *def = nullptr;
  if (lsuDef) {
    pgnLsuInfoV11ToV9(static_cast<const PgnLsuInfoV11 *>(lsuDef), &v9);
    def = &v9;
  }
  return pgn_open_lsu_list(asServer(server), def, reinterpret_cast<OstLsuListHandle **>(list));
}

int stspi_list_lsu(void *list, PgnLsuName *name) {
  if (!list || !name) return STS_EINVAL;
  return pgn_list_lsu(static_cast<OstLsuListHandle *>(list), name);
}

int stspi_close_lsu_list(void *list) {
  if (!list) return STS_EINVAL;
  return pgn_close_lsu_list(static_cast<OstLsuListHandle *>(list));
}

int stspi_get_lsu_prop_byname(const PgnLsu *lsu, PgnLsuProp *prop) {
  if (!lsuServer(lsu) || !prop) return STS_EINVAL;
  return pgn_get_lsu_prop_byname(lsu, prop);
}

// Chooses the query by the server's version: above 3 the v11 operation fills prop directly; at 3
// or below, or without a connection, the v9 operation runs and its result is converted. For
// example, version 4 takes the first path and version 3 the second.
int stspi_get_lsu_prop_byname_v11(const PgnLsu *lsu, PgnLsuPropV11 *prop) {
  OstServerHandle *sh = lsuServer(lsu);
  if (!sh || !prop) return STS_EINVAL;
  if (sh->conn && sh->conn->server_version > 3) return pgn_get_lsu_prop_byname_v11(lsu, prop);
  PgnLsuProp v9;
  // Zeroed first because the conversion below runs whatever the status, so prop is overwritten
  // even when the v9 query fails, and then holds zeros wherever that query wrote nothing.
  memset(&v9, 0, sizeof v9);
  int sts = pgn_get_lsu_prop_byname(lsu, &v9);
  pgnLsuPropV9ToV11(&v9, prop);
  return sts;
}

int stspi_label_lsu(const PgnLsu *lsu, const char *label) {
  if (!lsuServer(lsu) || !label) return STS_EINVAL;
  return pgn_label_lsu(lsu, label);
}

// Only the lsu is tested; both arrays go on with their counts, so a null array is for the
// operation to deal with.
int stspi_get_lsu_replication_prop_v11(const PgnLsu *lsu, uint32_t ntargets,
                                       PgnLsuReplEntry *targets, uint32_t nsources,
                                       PgnLsuReplEntry *sources) {
  if (!lsuServer(lsu)) return STS_EINVAL;
  return pgn_get_lsu_replication_prop_v11(lsu, ntargets, targets, nsources, sources);
}

int stspi_open_evchannel(PgnSession *session, const char *serverName, const PgnCredential *cred,
                         int serverFlags, int pushA, int pushB, int flags, uint64_t seqno,
                         void **channel) {
  if (!session || !serverName || !channel) return STS_EINVAL;
  return pgn_open_evchannel(session, serverName, cred, serverFlags, pushA, pushB, flags, seqno,
                            reinterpret_cast<OstEventChannel **>(channel));
}

// Takes the address of the host's handle rather than the handle, so that it can clear it. A second
// close through the same variable then finds null and returns STS_EINVAL.
int stspi_close_evchannel(void **channel) {
  if (!channel || !*channel) return STS_EINVAL;
  int sts = pgn_close_evchannel(static_cast<OstEventChannel *>(*channel));
  // STS_EINIT is the one status that leaves the host's handle in place. After any other result,
  // including other errors, the handle is gone and must not be expected back.
  if (sts != STS_EINIT) *channel = nullptr;
  return sts;
}

int stspi_get_event(void *channel, PgnEvent *event) {
  if (!channel || !event) return STS_EINVAL;
  return pgn_get_event(static_cast<OstEventChannel *>(channel), event);
}

// Deleting an event, like fetching its payload, goes through a server handle, while
// stspi_get_event reads from the event channel.
int stspi_delete_event(void *server, const PgnEvent *event) {
  if (!server || !event) return STS_EINVAL;
  return pgn_delete_event(asServer(server), event);
}

int stspi_get_event_payload(void *server, void *payload, const PgnEvent *event) {
  if (!server || !payload || !event) return STS_EINVAL;
  return pgn_get_event_payload(asServer(server), payload, event);
}

// ---- image forwarders ----------------------------------------------------------------

namespace {
// Stricter than lsuServer: the handle must also have a connection. Create, delete and property by
// name require this; opening an image or an image list requires only the server handle.
bool lsuHasConnection(const PgnLsu *lsu) {
  OstServerHandle *sh = lsuServer(lsu);
  return sh && sh->conn;
}
OstImageHandle *asImage(void *p) { return static_cast<OstImageHandle *>(p); }
}  // namespace

// Used by both the v10 and v11 tables. The host's definition is converted into a local v9 record,
// so from there on this call and stspi_create_image_v9 take the same path through
// pgn_create_image. Opening and deleting follow the same pattern.
int stspi_create_image(const PgnLsu *lsu, const PgnImageDefV11 *def, int flags, void **image) {
  if (!lsuHasConnection(lsu) || !def || !image) return STS_EINVAL;
  PgnImageDef v9;
  pgnImageDefFromV10(def, &v9);
  return pgn_create_image(lsu, &v9, flags, reinterpret_cast<OstImageHandle **>(image));
}

int stspi_create_image_v9(const PgnLsu *lsu, const PgnImageDef *def, int flags, void **image) {
  if (!lsuHasConnection(lsu) || !def || !image) return STS_EINVAL;
  return pgn_create_image(lsu, def, flags, reinterpret_cast<OstImageHandle **>(image));
}

int stspi_open_image(const PgnLsu *lsu, const PgnImageDefV11 *def, int mode, void **image) {
  if (!lsuServer(lsu) || !def || !image) return STS_EINVAL;
  PgnImageDef v9;
  pgnImageDefFromV10(def, &v9);
  return pgn_open_image(lsu, &v9, mode, reinterpret_cast<OstImageHandle **>(image));
}

int stspi_open_image_v9(const PgnLsu *lsu, const PgnImageDef *def, int mode, void **image) {
  if (!lsuServer(lsu) || !def || !image) return STS_EINVAL;
  return pgn_open_image(lsu, def, mode, reinterpret_cast<OstImageHandle **>(image));
}

int stspi_close_image(void *image, int complete) {
  if (!image) return STS_EINVAL;
  return pgn_close_image(asImage(image), complete);
}

int stspi_delete_image(const PgnLsu *lsu, const PgnImageDefV11 *def) {
  if (!lsuHasConnection(lsu) || !def) return STS_EINVAL;
  PgnImageDef v9;
  pgnImageDefFromV10(def, &v9);
  return pgn_delete_image(lsu, &v9);
}

int stspi_delete_image_v9(const PgnLsu *lsu, const PgnImageDef *def) {
  if (!lsuHasConnection(lsu) || !def) return STS_EINVAL;
  return pgn_delete_image(lsu, def);
}

int stspi_read_image(void *image, void *buf, uint64_t len, uint64_t off, uint64_t *done) {
  if (!image || !buf || !done) return STS_EINVAL;
  return pgn_read_image(asImage(image), buf, len, off, done);
}

// The unnamed second argument keeps the slot's signature; whatever the host passes there is
// dropped and pgn_write_image gets nullptr in its place.
int stspi_write_image(void *image, void *, const void *buf, uint64_t len, uint64_t off,
                      uint64_t *done) {
  if (!image || !buf || !done) return STS_EINVAL;
  return pgn_write_image(asImage(image), nullptr, buf, len, off, done);
}

int stspi_copy_extent(void *target, uint64_t toOffset, void *source, uint64_t fromOffset,
                      uint64_t length, int flags, uint64_t *copied) {
  if (!target || !source || !copied) return STS_EINVAL;
  return pgn_copy_extent(asImage(target), toOffset, asImage(source), fromOffset, length, flags,
                         copied);
}

// Unlike copied in stspi_copy_extent, included is not tested here and may reach the operation as
// null.
int stspi_include_in_image(void *target, uint64_t toOffset, void *source, uint64_t fromOffset,
                           uint64_t length, uint64_t *included) {
  if (!target || !source) return STS_EINVAL;
  return pgn_include_in_image(asImage(target), toOffset, asImage(source), fromOffset, length,
                              included);
}

// A failed call leaves the caller an empty record.
int stspi_get_image_prop(void *image, PgnImageInfoV11 *info) {
  if (!image || !info) return STS_EINVAL;
  PgnImageInfo v9;
  memset(&v9, 0, sizeof v9);
  int sts = pgn_get_image_prop(asImage(image), &v9);
  // Clears anything the failed operation may have written, since the conversion below runs in
  // either case. Without this, the host could receive a half-filled record together with an error.
  if (sts != STS_OK) memset(&v9, 0, sizeof v9);
  pgnImagePropToV10(&v9, info);
  return sts;
}

int stspi_get_image_prop_v9(void *image, PgnImageInfo *info) {
  if (!image || !info) return STS_EINVAL;
  return pgn_get_image_prop(asImage(image), info);
}

// On failure info is left exactly as the host passed it, whereas stspi_get_image_prop overwrites
// it with an empty record. Hosts must look at the status before reading the result.
int stspi_get_image_prop_byname(const PgnLsu *lsu, const PgnImageDefV11 *def,
                                PgnImageInfoV11 *info) {
  if (!lsuHasConnection(lsu) || !def || !info) return STS_EINVAL;
  PgnImageDef v9;
  pgnImageDefFromV10(def, &v9);
  PgnImageInfo out;
  memset(&out, 0, sizeof out);
  int sts = pgn_get_image_prop_byname(lsu, &v9, &out);
  if (sts == STS_OK) pgnImagePropToV10(&out, info);
  return sts;
}

int stspi_get_image_prop_byname_v9(const PgnLsu *lsu, const PgnImageDef *def, PgnImageInfo *info) {
  if (!lsuHasConnection(lsu) || !def || !info) return STS_EINVAL;
  return pgn_get_image_prop_byname(lsu, def, info);
}

int stspi_open_image_list(const PgnLsu *lsu, int type, void **list) {
  if (!lsuServer(lsu) || !list) return STS_EINVAL;
  return pgn_open_image_list(lsu, type, reinterpret_cast<OstImageListHandle **>(list));
}

// The host's def is written only on STS_OK; with any other status it still holds what it held
// before, such as the previous image of the loop.
int stspi_list_image(void *list, PgnImageDefV11 *def) {
  if (!list || !def) return STS_EINVAL;
  PgnImageDef v9;
  memset(&v9, 0, sizeof v9);
  int sts = pgn_list_image(static_cast<OstImageListHandle *>(list), &v9);
  if (sts == STS_OK) pgnImageDefToV10(&v9, def);
  return sts;
}

int stspi_list_image_v9(void *list, PgnImageDef *def) {
  if (!list || !def) return STS_EINVAL;
  return pgn_list_image(static_cast<OstImageListHandle *>(list), def);
}

int stspi_close_image_list(void *list) {
  if (!list) return STS_EINVAL;
  return pgn_close_image_list(static_cast<OstImageListHandle *>(list));
}

// ---- tables ------------------------------------------------------------------

namespace {

// Erases the signature so that functions with different parameters fit one table type. The
// compiler therefore cannot check a function against its slot: a wrong entry builds without
// complaint and fails only when the host calls it with that slot's real signature.
#define PGN_ENTRY(fn) reinterpret_cast<PgnEntryFn>(fn)

// Slot contents per version, in the host's slot order; a null column is an
// empty slot in that version.  An operation's row appears once its target
// exists.
struct SlotRow {
  int slot;
  // Newest version first, the reverse of PgnApiVersion. All three have the same type, so swapped
  // columns would compile and put a function with the wrong record layout in a table.
  PgnEntryFn v11, v10, v9;
};

// Rows are placed by slot number, so their order here does not matter, but two rows for one slot
// would let the later non-null entry win. v10 sides with v9 for LSU calls (plain
// stspi_open_lsu_list) and with v11 for image records (stspi_create_image), so a changed layout
// must be checked column by column.
const SlotRow kSlotRows[] = {
    {PGN_SLOT_CLAIM, PGN_ENTRY(stspi_claim), PGN_ENTRY(stspi_claim), PGN_ENTRY(stspi_claim)},
    {PGN_SLOT_TERMINATE, PGN_ENTRY(stspi_terminate), PGN_ENTRY(stspi_terminate),
     PGN_ENTRY(stspi_terminate)},
    {PGN_SLOT_READ_IMAGE_META, PGN_ENTRY(stspi_read_image_meta_v9),
     PGN_ENTRY(stspi_read_image_meta_v9), PGN_ENTRY(stspi_read_image_meta_v9)},
    {PGN_SLOT_WRITE_IMAGE_META, PGN_ENTRY(stspi_write_image_meta_v9),
     PGN_ENTRY(stspi_write_image_meta_v9), PGN_ENTRY(stspi_write_image_meta_v9)},
    {PGN_SLOT_OPEN_SERVER, PGN_ENTRY(stspi_open_server), PGN_ENTRY(stspi_open_server),
     PGN_ENTRY(stspi_open_server)},
    {PGN_SLOT_OPEN_TARGET_SERVER, PGN_ENTRY(stspi_open_target_server_v9),
     PGN_ENTRY(stspi_open_target_server_v9), PGN_ENTRY(stspi_open_target_server_v9)},
    {PGN_SLOT_CLOSE_SERVER, PGN_ENTRY(stspi_close_server), PGN_ENTRY(stspi_close_server),
     PGN_ENTRY(stspi_close_server)},
    {PGN_SLOT_GET_SERVER_PROP, PGN_ENTRY(stspi_get_server_prop), PGN_ENTRY(stspi_get_server_prop),
     PGN_ENTRY(stspi_get_server_prop)},
    {PGN_SLOT_GET_SERVER_PROP_BYNAME, PGN_ENTRY(stspi_get_server_prop_byname),
     PGN_ENTRY(stspi_get_server_prop_byname), PGN_ENTRY(stspi_get_server_prop_byname)},
    {PGN_SLOT_IOCTL, PGN_ENTRY(stspi_ioctl_v9), nullptr, nullptr},
    {PGN_SLOT_ASYNC_WAIT, PGN_ENTRY(stspi_async_wait_v11), nullptr, nullptr},
    {PGN_SLOT_ASYNC_CANCEL, PGN_ENTRY(stspi_async_cancel_v11), nullptr, nullptr},
    {PGN_SLOT_ASYNC_COPY_IMAGE, PGN_ENTRY(stspi_async_copy_image_v11), nullptr, nullptr},
    {PGN_SLOT_OPEN_LSU_LIST, PGN_ENTRY(stspi_open_lsu_list_v11), PGN_ENTRY(stspi_open_lsu_list),
     PGN_ENTRY(stspi_open_lsu_list)},
    {PGN_SLOT_LIST_LSU, PGN_ENTRY(stspi_list_lsu), PGN_ENTRY(stspi_list_lsu),
     PGN_ENTRY(stspi_list_lsu)},
    {PGN_SLOT_CLOSE_LSU_LIST, PGN_ENTRY(stspi_close_lsu_list), PGN_ENTRY(stspi_close_lsu_list),
     PGN_ENTRY(stspi_close_lsu_list)},
    {PGN_SLOT_GET_LSU_PROP_BYNAME, PGN_ENTRY(stspi_get_lsu_prop_byname_v11),
     PGN_ENTRY(stspi_get_lsu_prop_byname), PGN_ENTRY(stspi_get_lsu_prop_byname)},
    {PGN_SLOT_LABEL_LSU, PGN_ENTRY(stspi_label_lsu), PGN_ENTRY(stspi_label_lsu),
     PGN_ENTRY(stspi_label_lsu)},
    {PGN_SLOT_GET_LSU_REPLICATION_PROP, PGN_ENTRY(stspi_get_lsu_replication_prop_v11), nullptr,
     nullptr},
    {PGN_SLOT_OPEN_EVCHANNEL, PGN_ENTRY(stspi_open_evchannel), nullptr, nullptr},
    {PGN_SLOT_CLOSE_EVCHANNEL, PGN_ENTRY(stspi_close_evchannel), nullptr, nullptr},
    {PGN_SLOT_GET_EVENT, PGN_ENTRY(stspi_get_event), nullptr, nullptr},
    {PGN_SLOT_DELETE_EVENT, PGN_ENTRY(stspi_delete_event), nullptr, nullptr},
    {PGN_SLOT_GET_EVENT_PAYLOAD, PGN_ENTRY(stspi_get_event_payload), nullptr, nullptr},
    {PGN_SLOT_CREATE_IMAGE, PGN_ENTRY(stspi_create_image), PGN_ENTRY(stspi_create_image),
     PGN_ENTRY(stspi_create_image_v9)},
    {PGN_SLOT_OPEN_IMAGE, PGN_ENTRY(stspi_open_image), PGN_ENTRY(stspi_open_image),
     PGN_ENTRY(stspi_open_image_v9)},
    {PGN_SLOT_CLOSE_IMAGE, PGN_ENTRY(stspi_close_image), PGN_ENTRY(stspi_close_image),
     PGN_ENTRY(stspi_close_image)},
    {PGN_SLOT_DELETE_IMAGE, PGN_ENTRY(stspi_delete_image), PGN_ENTRY(stspi_delete_image),
     PGN_ENTRY(stspi_delete_image_v9)},
    {PGN_SLOT_READ_IMAGE, PGN_ENTRY(stspi_read_image), PGN_ENTRY(stspi_read_image),
     PGN_ENTRY(stspi_read_image)},
    {PGN_SLOT_WRITE_IMAGE, PGN_ENTRY(stspi_write_image), PGN_ENTRY(stspi_write_image),
     PGN_ENTRY(stspi_write_image)},
    {PGN_SLOT_GET_IMAGE_PROP, PGN_ENTRY(stspi_get_image_prop), PGN_ENTRY(stspi_get_image_prop),
     PGN_ENTRY(stspi_get_image_prop_v9)},
    {PGN_SLOT_GET_IMAGE_PROP_BYNAME, PGN_ENTRY(stspi_get_image_prop_byname),
     PGN_ENTRY(stspi_get_image_prop_byname), PGN_ENTRY(stspi_get_image_prop_byname_v9)},
    {PGN_SLOT_OPEN_IMAGE_LIST, PGN_ENTRY(stspi_open_image_list), PGN_ENTRY(stspi_open_image_list),
     PGN_ENTRY(stspi_open_image_list)},
    {PGN_SLOT_LIST_IMAGE, PGN_ENTRY(stspi_list_image), PGN_ENTRY(stspi_list_image),
     PGN_ENTRY(stspi_list_image_v9)},
    {PGN_SLOT_CLOSE_IMAGE_LIST, PGN_ENTRY(stspi_close_image_list),
     PGN_ENTRY(stspi_close_image_list), PGN_ENTRY(stspi_close_image_list)},
    {PGN_SLOT_COPY_EXTENT, PGN_ENTRY(stspi_copy_extent), PGN_ENTRY(stspi_copy_extent),
     PGN_ENTRY(stspi_copy_extent)},
    {PGN_SLOT_INCLUDE_IN_IMAGE, PGN_ENTRY(stspi_include_in_image),
     PGN_ENTRY(stspi_include_in_image), nullptr},
};

// N is deduced from the array, so each table is checked against its own size. With 41 slots in v9
// and 44 in v10, an entry for slot 42 is stored in v10 but dropped without notice from v9. A null
// fn leaves the slot as it was.
template <size_t N>
void place(PgnEntryFn (&table)[N], int slot, PgnEntryFn fn) {
  if (fn && slot >= 0 && static_cast<size_t>(slot) < N) table[slot] = fn;
}

// Runs when the plug-in is loaded, ahead of any host call. The versions must go in ascending
// order, because pgnSelectApiVersion keeps the last row that fits.
__attribute__((constructor)) void pgnInitVersions() {
  PgnApiVersion[0] = {PGN_API_V9, pgnInitApiV9};
  PgnApiVersion[1] = {PGN_API_V10, pgnInitApiV10};
  PgnApiVersion[2] = {PGN_API_V11, pgnInitApiV11};
  for (const SlotRow &r : kSlotRows) {
    place(pgnApiTableV11, r.slot, r.v11);
    place(pgnApiTableV10, r.slot, r.v10);
    place(pgnApiTableV9, r.slot, r.v9);
  }
}

// Common body of the three fill functions. The host gets a pointer to the static table, not a
// copy, so later changes to the table would be visible to it. String copies are bounded by the
// size of each record field.
void fillRecord(PgnApiRecord *api, int32_t version, PgnEntryFn *table) {
  api->operating_version = static_cast<uint64_t>(version);
  api->entry_table = table;
  bounded_strcpy(api->vendor_prefix, pgnPrefix, sizeof api->vendor_prefix);
  bounded_strcpy(api->prefix_label, pgnPrefixLabel, sizeof api->prefix_label);
  api->npfx = 1;
  api->flags = 0;
  api->major_build_version = 11;
  api->minor_build_version = 1;
  api->table_version = static_cast<uint64_t>(version);
  bounded_strcpy(api->vendor_version, pgnVendorVersion, sizeof api->vendor_version);
  // The plug-in's own note of the negotiated version, set here so that it always matches the table
  // just handed over.
  pgnChosenApiVersion = version;
}

}  // namespace

// These wrappers give each version the one-argument form that PgnApiVersionRow::fill needs, and
// are where a version number is tied to its table.
void pgnInitApiV9(PgnApiRecord *api) { fillRecord(api, PGN_API_V9, pgnApiTableV9); }
void pgnInitApiV10(PgnApiRecord *api) { fillRecord(api, PGN_API_V10, pgnApiTableV10); }
void pgnInitApiV11(PgnApiRecord *api) { fillRecord(api, PGN_API_V11, pgnApiTableV11); }

int pgnSelectApiVersion(uint64_t masterVersion, PgnApiRecord *api) {
  const PgnApiVersionRow *chosen = nullptr;
  // There is no break: rows ascend, so the last match is the highest. A master version of 12 gives
  // 11, 10 gives 10, and 8 gives none. The fill test skips rows that are still zeroed, whose
  // version 0 would otherwise match any host.
  for (const PgnApiVersionRow &row : PgnApiVersion)
    if (row.fill && row.version <= masterVersion) chosen = &row;
  // Returns before anything is written, so the record and pgnChosenApiVersion keep their earlier
  // values.
  if (!chosen) return STS_EVERSION;
  // Must come before the logging below, which prints the fields this call has just written.
  chosen->fill(api);
  OST_INFO(nullptr, "masterVersion=%llu\n", static_cast<unsigned long long>(masterVersion));
  OST_DEBUG(nullptr,
            "\nPGN Operating Version             = %llu"
            "\nPGN Major Build Version           = %llu"
            "\nPGN Minor Build Version           = %llu"
            "\nPGN Flags                         = 0x%08X"
            "\nPGN NPFX                          = %d"
            "\nPGN Version of API Table returned = %llu"
            "\nPGN Vendor Version                = %s"
            "\nPGN Vendor Prefix                 = %s"
            "\nPGN Vendor Prefix Label           = %s\n",
            static_cast<unsigned long long>(api->operating_version),
            static_cast<unsigned long long>(api->major_build_version),
            static_cast<unsigned long long>(api->minor_build_version),
            static_cast<unsigned>(api->flags), api->npfx,
            static_cast<unsigned long long>(api->table_version), api->vendor_version,
            api->vendor_prefix, api->prefix_label);
  return STS_OK;
}
