// LSU operations (see pgnlsu.h).
#include "plugin/pgnlsu.h"

#include <stdlib.h>
#include <string.h>

#include "lib/lib_util.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnserver.h"

namespace {

// Compared with the raw reply status in listReplPartners, before ostServerErrortoStsErr translates
// it.
const int kEndOfList = 0x21e0000d;  // the appliance's "no more entries"
// A replication list longer than this is not an answer but a fault.
const int kMaxReplRounds = 65536;

// A null lsu gives a null handle, which checkServer later turns into STS_EINVAL, so the callers
// can fetch the handle before validating anything.
OstServerHandle *serverOf(const PgnLsu *lsu) {
  return lsu ? static_cast<OstServerHandle *>(lsu->server_handle) : nullptr;
}

// The checks shared by the per-LSU operations with a server handle.
int checkServer(PgnSession *session, const OstServerHandle *sh) {
  if (!sh) {
    OST_ERROR(session, "Server handle is Null\n");
    return STS_EINVAL;
  }
  if (!sh->conn) {
    OST_ERROR(session, "Server Handle has no Connection object\n");
    return STS_EINVAL;
  }
  return STS_OK;
}

// Reads sizes[0] as the capacity and sizes[2] as the used amount, so the array needs at least
// three entries. The percentage is cut, not rounded: capacity 1000 with 333 used gives 33.3 and
// logs 33%. A capacity of 0, or one so large that it turns negative as a signed number, logs 0%
// instead of dividing.
void logLsuSizes(PgnSession *session, const char *server, const char *lsu, const uint64_t *sizes) {
  long long capacity = static_cast<long long>(sizes[0]), used = static_cast<long long>(sizes[2]);
  int pct = capacity > 0 ? static_cast<int>(100.0 * static_cast<double>(used) /
                                            static_cast<double>(capacity))
                         : 0;
  OST_DEBUG(session, "LSU (%s/%s) Capacity: %lld, Used: %lld (%d%%)\n", server, lsu, capacity,
            used, pct);
}

}  // namespace

// Accepts a null list because the list calls ask for the session before they check the handle.
PgnSession *pgnLsuListServerName(const OstLsuListHandle *list) {
  return list ? pgnServerName(list->server) : nullptr;
}

// Opens a list of the LSUs matching lsuDef, or of all LSUs when lsuDef is null. out must not be
// null. On success the caller owns *out and releases it with pgn_close_lsu_list.
int pgn_open_lsu_list(OstServerHandle *sh, const PgnLsuInfo *lsuDef, OstLsuListHandle **out) {
  static const char kFunc[] = "pgn_open_lsu_list";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sh=%p, lsudef=%p\n", kFunc, static_cast<void *>(sh),
            static_cast<const void *>(lsuDef));
  *out = nullptr;
  OstLsuListHandle *list = nullptr;
  // Zeroed at the start because ostFreeLsuInfoStrings below runs on every path after this point,
  // including those where no strings were allocated.
  ost_open_lsu_list_req req{};
  sts = checkServer(session, sh);
  if (sts == STS_OK) {
    list = static_cast<OstLsuListHandle *>(calloc(1, sizeof *list));
    if (!list) {
      OST_ERROR(session, "Memory Allocation for LSU handle failed\n");
      sts = STS_ENOMEM;
    } else if (ostAllocLsuInfoStrings(&req.info) != 0) {
      OST_ERROR(session, "Can't allocate lsu def.\n");
      sts = STS_ENOMEM;
    }
  }
  if (sts == STS_OK) {
    // ostCopyLsuInfo copies in either direction and so takes a non-const host record. With
    // OST_COPY_TO_MSG lsuDef is the source, hence the cast.
    if (lsuDef) ostCopyLsuInfo(&req.info, const_cast<PgnLsuInfo *>(lsuDef), OST_COPY_TO_MSG);
    req.all = lsuDef ? 0 : 1;
    OST_DEBUG(session, "Send ost_open_lsu_list_request with all_lsus=%d\n", req.all);
    OstRequest<ost_handle_reply> r(sh->conn, OST_OPEN_LSU_LIST);
    sts = r.send(&req, "Message Send(OST_OPEN_LSU_LIST) Failed:%s\n",
                 "Reply for OST_OPEN_LSU_LIST is NULL\n");
    // Two layers can fail: send reports a broken exchange, and the reply's status reports a
    // refusal by the server. The status is looked at only when the exchange worked, and it needs
    // translating into an STS code.
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
    if (sts == STS_OK) {
      list->server = sh;
      list->list_id = r->handle;
      OST_DEBUG(session, "lsulistreply->lsulist_handle=%llx\n",
                static_cast<unsigned long long>(list->list_id));
    }
  }
  // The strings served only the request, so they go whether or not it succeeded.
  ostFreeLsuInfoStrings(&req.info);
  if (sts == STS_OK) {
    inc_OSTHandleCount();
    *out = list;
  } else {
    // list is still null if the server check or calloc failed, and free accepts that. If a later
    // step failed, this releases the handle that was never passed out.
    free(list);
    list = nullptr;
  }
  PGN_LOG_EXIT(session, kFunc, sts, "sh=%p, lsudef=%p, lsu_list_handle=%p\n",
               static_cast<void *>(sh), static_cast<const void *>(lsuDef),
               static_cast<void *>(list));
  return sts;
}

// Fetches the next LSU name. There is no special case for the end of the list: any nonzero reply
// status is translated and returned, so the caller's loop stops on a result other than STS_OK.
int pgn_list_lsu(OstLsuListHandle *list, PgnLsuName *name) {
  static const char kFunc[] = "pgn_list_lsu";
  PgnSession *session = pgnLsuListServerName(list);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OstServerHandle *sh = list ? list->server : nullptr;
  OST_DEBUG(session, "ENTER %s: lsuListHandle=%p, sh=%p\n", kFunc, static_cast<void *>(list),
            static_cast<void *>(sh));
  // Emptied before the handle is checked, so a failed call leaves an empty string and the exit log
  // has something valid to print. name itself must not be null.
  name->name[0] = '\0';
  sts = list ? checkServer(session, sh) : STS_EINVAL;
  if (sts == STS_OK) {
    ost_list_handle_req req{list->list_id};
    OstRequest<ost_list_lsu_rep> r(sh->conn, OST_LIST_LSU);
    int libErr = 0;
    // A reply without a body and without a status is a broken exchange, not
    // the end of the list.
    sts = r.send(&req, nullptr, "Reply for OST_LIST_LSU is NULL\n", &libErr);
    // send gets no format for a failed send and reports the library error through libErr instead.
    // That lets this branch log the library's text together with the code being returned.
    if (libErr != OST_LIB_OK) {
      OST_ERROR(session, "Message(OST_LIST_LSU) Send Failed:%s\n",
                getOstLibErrStr(static_cast<ostLibError_t>(libErr)));
      OST_ERROR(session, "Received error(%x) from server, OST2STS=%x, returning %x to NBU\n",
                static_cast<unsigned>(libErr),
                static_cast<unsigned>(ostServerErrortoStsErr(libErr)),
                static_cast<unsigned>(sts));
    } else if (sts == STS_OK && r.status() != 0) {
      sts = ostServerErrortoStsErr(r.status());
    } else if (sts == STS_OK) {
      // The reply may lack a name, which becomes an empty string with STS_OK.
      const char *n = r->prop.info.name;
      bounded_strcpy(name->name, n ? n : "", sizeof name->name);
    }
  }
  PGN_LOG_EXIT(session, kFunc, sts, "lsuListHandle=%p, lsuName=%s, sh=%p\n",
               static_cast<void *>(list), name->name, static_cast<void *>(sh));
  return sts;
}

int pgn_close_lsu_list(OstLsuListHandle *list) {
  static const char kFunc[] = "pgn_close_lsu_list";
  PgnSession *session = pgnLsuListServerName(list);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OstServerHandle *sh = list ? list->server : nullptr;
  OST_DEBUG(session, "ENTER %s: lsuListHandle=%p, sh=%p\n", kFunc, static_cast<void *>(list),
            static_cast<void *>(sh));
  sts = list ? checkServer(session, sh) : STS_EINVAL;
  if (sts == STS_OK) {
    ost_list_handle_req req{list->list_id};
    OstRequest<ost_status_reply> r(sh->conn, OST_CLOSE_LSU_LIST);
    sts = r.send(&req, "Message(OST_CLOSE_LSU_LIST) Send Failed: %s\n",
                 "Reply for OST_CLOSE_LSU_LIST is NULL\n");
    if (sts == STS_OK && r.status() != 0) {
      OST_ERROR(session, "LSU List Reply 0x%08X\n", static_cast<unsigned>(r.status()));
      sts = ostServerErrortoStsErr(r.status());
    }
  }
  // The handle is released only after a successful close, matching the count raised in
  // pgn_open_lsu_list. On an error the caller still owns it.
  if (sts == STS_OK) {
    free(list);
    dec_OSTHandleCount();
  }
  PGN_LOG_EXIT(session, kFunc, sts, "\n");
  return sts;
}

namespace {

// Properties by name in either form: Rep is the reply record, Host the
// host's record; copyInfo converts the LSU information.
template <class Rep, class Host, class CopyInfo>
int getLsuProp(const char *func, ost_message msg, const char *getFmt, const char *failFmt,
               const PgnLsu *lsu, Host *prop, CopyInfo copyInfo) {
  // Both property calls run through here; they differ in message, log texts, record types and the
  // copyInfo converter. prop is written only after a good reply and isn't checked for null.
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(func, session);
  if (sts != STS_OK) return sts;
  // The empty name serves only the log: a null lsu also means a null sh, so checkServer stops the
  // call before a request is built.
  const char *lsuName = lsu ? lsu->lsu_name : "";
  OST_DEBUG(session, "ENTER %s: lsu=%s, sh=%p\n", func, lsuName, static_cast<void *>(sh));
  sts = checkServer(session, sh);
  if (sts == STS_OK) {
    char name[1024];
    bounded_strcpy(name, lsuName, sizeof name);
    OST_DEBUG(session, getFmt, name);
    ost_lsu_name_req req{name};
    OstRequest<Rep> r(sh->conn, msg);
    sts = r.send(&req, failFmt, "Reply with LSU properties is NULL\n");
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
    if (sts == STS_OK) {
      bounded_strcpy(prop->server_name, r->prop.server_name ? r->prop.server_name : "",
                     sizeof prop->server_name);
      // PGN_LSU_SIZE_COUNTERS bounds both arrays, so the reply's figures and the host's sizes must
      // each hold at least that many entries.
      for (int i = 0; i < PGN_LSU_SIZE_COUNTERS; i++) prop->sizes[i] = r->prop.figures[i];
      logLsuSizes(session, prop->server_name, name, prop->sizes);
      // Comes last, so when the conversion fails with STS_ESOFTWARE the server name and sizes are
      // already filled in. Callers should use the record only on STS_OK.
      if (copyInfo(&r->prop.info, &prop->info) != 0) sts = STS_ESOFTWARE;
    }
  }
  PGN_LOG_EXIT(session, func, sts, "lsu=%s, sh=%p\n", lsuName, static_cast<void *>(sh));
  return sts;
}

}  // namespace

int pgn_get_lsu_prop_byname(const PgnLsu *lsu, PgnLsuProp *prop) {
  // Rep is named explicitly, while Host is deduced from prop. The lambda fixes the copy direction,
  // so getLsuProp needs to know only the two record pointers.
  return getLsuProp<ost_list_lsu_rep>(
      "pgn_get_lsu_prop_byname", OST_GET_LSU_PROP_BYNAME, "Get props for lsu (%s)\n",
      "Message(OST_GET_LSU_PROP_BYNAME) send failed:%s\n", lsu, prop,
      [](ost_lsu_info *m, PgnLsuInfo *h) { return ostCopyLsuInfo(m, h, OST_COPY_TO_HOST); });
}

int pgn_get_lsu_prop_byname_v11(const PgnLsu *lsu, PgnLsuPropV11 *prop) {
  // Set before the shared code runs, so the version is in place even when the call fails.
  prop->version = 9;
  return getLsuProp<ost_lsu_prop_v11_rep>(
      "pgn_get_lsu_prop_byname_v11", OST_GET_LSU_PROP_BYNAME_V11,
      "Get props for lsu v11 (%s)\n", "Message(OST_GET_LSU_PROP_BYNAME_V11) send failed:%s\n",
      lsu, prop, [](ost_lsu_info_v11 *m, PgnLsuInfoV11 *h) {
        return ostCopyLsuInfoV11(m, h, OST_COPY_TO_HOST);
      });
}

int pgn_label_lsu(const PgnLsu *lsu, const char *label) {
  static const char kFunc[] = "pgn_label_lsu";
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  const char *lsuName = lsu ? lsu->lsu_name : "";
  OST_DEBUG(session, "ENTER %s: lsu=%s, lsu_label=%s\n", kFunc, lsuName, label ? label : "");
  // A null label is refused, but an empty one is sent on to the server.
  sts = label ? checkServer(session, sh) : STS_EINVAL;
  if (sts == STS_OK) {
    // The label has to fit 64 bytes with its terminator, so a text of more than 63 characters is
    // shortened before sending rather than refused.
    char name[1024] = {0}, text[64] = {0};
    bounded_strcpy(name, lsuName, sizeof name);
    bounded_strcpy(text, label, sizeof text);
    ost_label_lsu_req req{name, text};
    OstRequest<ost_status_reply> r(sh->conn, OST_LABEL_LSU);
    sts = r.send(&req, "Message Sending Failed:%s\n", "Reply for OST_LABEL_LSU is NULL\n");
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
  }
  PGN_LOG_EXIT(session, kFunc, sts, "\n");
  return sts;
}

namespace {

// Lists the replication partners of an open replication list into the
// host's arrays; entries beyond a count are read and dropped.
int listReplPartners(PgnSession *session, OstServerHandle *sh, const char *lsuName,
                     uint64_t replId, uint32_t ntargets, PgnLsuReplEntry *targets,
                     uint32_t nsources, PgnLsuReplEntry *sources) {
  // These count the entries stored so far and aren't returned. Entries that no reply fills keep
  // what the caller put there, so the caller must clear the arrays beforehand to recognise them.
  uint32_t nt = 0, ns = 0;
  for (int round = 0; round < kMaxReplRounds; round++) {
    OST_DEBUG(session, "List replication props for lsu (%s:%d)\n", lsuName, round);
    ost_list_handle_req req{replId};
    OstRequest<ost_lsu_repl_prop_list_rep> r(sh->conn, OST_LSU_REPL_PROP_LIST_V11);
    int sts = r.send(&req, "Message(OST_LSU_REPL_PROP_LIST_V11) send failed:%s\n",
                     "List reply with LSU replication props is NULL\n");
    if (sts != STS_OK) return sts;
    // Has to come before the general status test, which would otherwise report the normal end of
    // the list as an error.
    if (r.status() == kEndOfList) return STS_OK;
    if (r.status() != 0) return ostServerErrortoStsErr(r.status());
    PgnLsuReplEntry *e = nullptr;
    // Kind 1 fills targets and kind 2 fills sources, each with its own index, so the two may
    // arrive mixed. With ntargets 2, a third kind 1 reply finds nt at 2, leaves e null and is
    // skipped. A null array has the same effect for its kind.
    if (r->prop.kind == 1) {
      if (targets && nt < ntargets) e = &targets[nt++];
    } else if (r->prop.kind == 2) {
      if (sources && ns < nsources) e = &sources[ns++];
    } else {
      OST_ERROR(session, "List reply with LSU replication props contains unexpected type: %d\n",
                static_cast<int>(r->prop.kind));
      return STS_ESOFTWARE;
    }
    // Reading goes on even when both arrays are full, because only the end marker or an error
    // finishes the loop.
    if (!e) continue;
    bounded_strcpy(e->server_name, r->prop.text_a ? r->prop.text_a : "", sizeof e->server_name);
    bounded_strcpy(e->lsu_description, r->prop.text_b ? r->prop.text_b : "",
                   sizeof e->lsu_description);
    // Works on the host's copy of the name, so it must follow the copy above.
    ostFormatServerLsu(e->server_name);
  }
  // Reached after 65536 replies without an end marker. Entries stored up to then stay in the
  // arrays, but the result is an error.
  OST_ERROR(session, "List reply with LSU replication props does not end\n");
  return STS_ESOFTWARE;
}

}  // namespace

// Runs an open, list and close sequence on the server. Either count may be 0 if that side isn't
// wanted, for example 0 targets and 4 sources, but not both.
int pgn_get_lsu_replication_prop_v11(const PgnLsu *lsu, uint32_t ntargets,
                                     PgnLsuReplEntry *targets, uint32_t nsources,
                                     PgnLsuReplEntry *sources) {
  static const char kFunc[] = "pgn_get_lsu_replication_prop_v11";
  OstServerHandle *sh = serverOf(lsu);
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  const char *lsuName = lsu ? lsu->lsu_name : "";
  OST_DEBUG(session, "ENTER %s: lsu=%s, sh=%p\n", kFunc, lsuName, static_cast<void *>(sh));
  if (!sh) {
    OST_ERROR(session, "Server handle is Null\n");
    sts = STS_EINVAL;
  } else if (ntargets == 0 && nsources == 0) {
    OST_ERROR(session, "invalid target and/or source argument\n");
    sts = STS_EINVAL;
  } else {
    sts = checkServer(session, sh);
  }
  char name[1024] = {0};
  // Kept apart from sts because sts may change while listing. The close below depends on whether
  // the server handed out replId, not on whether the listing worked.
  bool opened = false;
  uint64_t replId = 0;
  if (sts == STS_OK) {
    bounded_strcpy(name, lsuName, sizeof name);
    OST_DEBUG(session, "Open replication props for lsu (%s)\n", name);
    ost_lsu_repl_prop_open_req req{name, ntargets, nsources};
    OstRequest<ost_handle_reply> r(sh->conn, OST_LSU_REPL_PROP_OPEN_V11);
    sts = r.send(&req, "Message(OST_LSU_REPL_PROP_OPEN_V11) send failed:%s\n",
                 "Open reply with LSU replication props is NULL\n");
    if (sts == STS_OK && r.status() != 0) sts = ostServerErrortoStsErr(r.status());
    if (sts == STS_OK) {
      opened = true;
      replId = r->handle;
    }
  }
  if (sts == STS_OK)
    sts = listReplPartners(session, sh, name, replId, ntargets, targets, nsources, sources);
  // Closes the server's list even when listing failed part way, since otherwise it would stay open
  // there.
  if (opened) {
    OST_DEBUG(session, "Close replication props for lsu (%s)\n", name);
    ost_list_handle_req req{replId};
    OstRequest<ost_status_reply> r(sh->conn, OST_LSU_REPL_PROP_CLOSE_V11);
    int closeSts = r.send(&req, "Message(OST_LSU_REPL_PROP_CLOSE_V11) send failed:%s\n",
                          "Close reply with LSU replication props is NULL\n");
    if (closeSts == STS_OK && r.status() != 0) closeSts = ostServerErrortoStsErr(r.status());
    // A failed close replaces the earlier result, including an error from the listing; a
    // successful close leaves that result alone. The caller can thus get an error although the
    // arrays were filled completely.
    if (closeSts != STS_OK) sts = closeSts;
  }
  PGN_LOG_EXIT(session, kFunc, sts, "lsu=%s, sh=%p\n", lsuName, static_cast<void *>(sh));
  return sts;
}
