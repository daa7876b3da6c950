// ost-host's commands on storage servers, LSUs and events: server-info,
// lsus, label, events and add-event (see ost_host.cc).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/host/ost_host_internal.h"
#include "plugin/stspi_api.h"

namespace ost_host {

// Turns each command on servers, LSUs and events into calls on the plug-in's entry table and
// prints one result line for it. A command looks up its functions with slot(), where a null one
// becomes STS_ENOTSUP, and works through an OpenServer. The first failing status is kept through
// the later closes, since s.close() yields its own result only when nothing failed before. Lists
// and events are pulled one by one into a text tail, which reportWith() prints only on success.
// setCredential() packs the login that opening a server or event channel passes along.
bool setCredential(Host &h, const std::string &user, const std::string &password) {
  if (user.size() + password.size() + 2 > sizeof h.cred.text) return false;
  memset(&h.cred, 0, sizeof h.cred);
  memcpy(h.cred.text, user.c_str(), user.size() + 1);
  memcpy(h.cred.text + user.size() + 1, password.c_str(), password.size() + 1);
  h.cred.length = static_cast<int32_t>(user.size() + password.size() + 2);
  return true;
}

namespace {

// Prints "NAME: CODE (TEXT)" with an optional tail on success.
int reportWith(const char *name, int sts, const std::string &tail) {
  // A failure drops the tail, so callers may pass one that is half built or made from zeroed
  // records.
  if (sts == STS_OK && !tail.empty())
    printf("%s: %d (%s) %s\n", name, sts, stsText(sts), tail.c_str());
  else
    report(name, sts);
  return sts;
}

}  // namespace

int cmdServerInfo(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("server-info", s.sts);
  auto prop = slot<PgnGetServerPropFn>(h, PGN_SLOT_GET_SERVER_PROP);
  PgnServerInfo info = {};
  int sts = prop ? prop(s.server, &info) : STS_ENOTSUP;
  // Closed before the line is printed, so a failing close shows in the result. The destructor then
  // finds server null and does not close twice.
  sts = s.close(sts);
  char tail[1200];
  snprintf(tail, sizeof tail, "server=%s values=%u,%u,%u cap0=0x%08x cap11=0x%08x text=%s",
           info.server_name, info.value[0], info.value[1], info.value[2], info.capabilities[0],
           info.capabilities[11], info.text);
  return reportWith("server-info", sts, tail);
}

// One LSU: properties in the table's form and, on v11, its replication partners.
namespace {

// Appends one LSU's text to *out and returns the first failing status. Text appended before a
// failure stays in *out.
int describeLsu(const Host &h, void *server, const char *name, std::string *out) {
  PgnLsu lsu = {};
  lsu.server_handle = server;
  snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", name);
  uint64_t capacity = 0, used = 0;
  std::string label;
  int sts;
  // Both versions use the same slot index but a different function type and record, so the cast
  // must follow operating_version.
  if (h.api.operating_version == PGN_API_V11) {
    auto fn = slot<PgnGetLsuPropV11Fn>(h, PGN_SLOT_GET_LSU_PROP_BYNAME);
    static PgnLsuPropV11 p;
    // The record is static and keeps the previous LSU's values, so it is cleared before each call.
    // This also means that two threads must not run this function at once.
    memset(&p, 0, sizeof p);
    sts = fn ? fn(&lsu, &p) : STS_ENOTSUP;
    capacity = p.sizes[0], used = p.sizes[2], label = p.info.label;
  } else {
    auto fn = slot<PgnGetLsuPropFn>(h, PGN_SLOT_GET_LSU_PROP_BYNAME);
    static PgnLsuProp p;
    memset(&p, 0, sizeof p);
    sts = fn ? fn(&lsu, &p) : STS_ENOTSUP;
    capacity = p.sizes[0], used = p.sizes[2], label = p.info.label;
  }
  if (sts != STS_OK) return sts;
  char buf[256];
  snprintf(buf, sizeof buf, "capacity=%llu used=%llu", (unsigned long long)capacity,
           (unsigned long long)used);
  *out += std::string(name) + " " + buf + " label=" + label;
  auto repl = slot<PgnGetLsuReplPropFn>(h, PGN_SLOT_GET_LSU_REPLICATION_PROP);
  // Replication is optional: without the function the LSU is described by its properties alone.
  if (!repl) return STS_OK;
  static PgnLsuReplEntry targets[8], sources[8];
  // The zeroes also end the lists: the loop below stops at the first entry with an empty server
  // name, or after eight.
  memset(targets, 0, sizeof targets);
  memset(sources, 0, sizeof sources);
  sts = repl(&lsu, 8, targets, 8, sources);
  if (sts != STS_OK) return sts;
  // Two targets and no source give " targets=a/x,b/y sources=".
  for (auto side : {std::make_pair(" targets=", targets), std::make_pair(" sources=", sources)}) {
    *out += side.first;
    for (int i = 0; i < 8 && side.second[i].server_name[0]; i++)
      *out += std::string(i ? "," : "") + side.second[i].server_name + "/" +
              side.second[i].lsu_description;
  }
  return STS_OK;
}

}  // namespace

int cmdLsus(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("lsus", s.sts);
  auto open = slot<PgnOpenLsuListFn>(h, PGN_SLOT_OPEN_LSU_LIST);
  auto list = slot<PgnListLsuFn>(h, PGN_SLOT_LIST_LSU);
  auto closeList = slot<PgnCloseLsuListFn>(h, PGN_SLOT_CLOSE_LSU_LIST);
  void *lh = nullptr;
  // lh stays null when a function is missing, which keeps closeList from being called below.
  int sts = open && list && closeList ? open(s.server, nullptr, &lh) : STS_ENOTSUP;
  std::string tail;
  int n = 0;
  while (sts == STS_OK) {
    PgnLsuName name = {};
    sts = list(lh, &name);
    if (sts != STS_OK) break;
    // n++ yields the old count, so the first LSU gets no separator and later ones get "; ".
    tail += n++ ? "; " : "";
    sts = describeLsu(h, s.server, name.name, &tail);
  }
  // STS_ENOENT is how the list says it has ended, so an empty list is a success that prints "0
  // lsus".
  if (sts == STS_ENOENT) sts = STS_OK;
  // The list is closed after a failed listing too, and before the server it was opened on.
  if (lh) {
    int rc = closeList(lh);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  return reportWith("lsus", sts, std::to_string(n) + " lsus" + (n ? ": " : "") + tail);
}

int cmdLabel(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("label", s.sts);
  auto label = slot<PgnLabelLsuFn>(h, PGN_SLOT_LABEL_LSU);
  PgnLsu lsu = {};
  lsu.server_handle = s.server;
  snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", args[1]);
  int sts = label ? label(&lsu, args[2]) : STS_ENOTSUP;
  return report("label", s.close(sts));
}

// Pulls every event: detached payloads are fetched, every event is deleted.
int cmdEvents(Host &h, char **args) {
  auto open = slot<PgnOpenEvchannelFn>(h, PGN_SLOT_OPEN_EVCHANNEL);
  auto closeCh = slot<PgnCloseEvchannelFn>(h, PGN_SLOT_CLOSE_EVCHANNEL);
  auto get = slot<PgnGetEventFn>(h, PGN_SLOT_GET_EVENT);
  auto del = slot<PgnDeleteEventFn>(h, PGN_SLOT_DELETE_EVENT);
  auto payloadFn = slot<PgnGetEventPayloadFn>(h, PGN_SLOT_GET_EVENT_PAYLOAD);
  // Checked before anything is opened, so this return has nothing to close.
  if (!open || !closeCh || !get || !del || !payloadFn) return report("events", STS_ENOTSUP);
  // Deletes go over a server connection of their own, as the host does.
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("events", s.sts);
  void *ch = nullptr;
  int sts = open(&h.session, args[0], &h.cred, 0, 0, 0, 0, 0, &ch);
  if (sts != STS_OK) return report("events", s.close(sts));
  std::string tail;
  int n = 0;
  for (;;) {
    PgnEvent ev;
    sts = get(ch, &ev);
    if (sts != STS_OK) break;
    char buf[600];
    if (ev.payload_kind == PGN_EVENT_PAYLOAD_DETACHED) {
      // A detached event carries only its payload's length; the bytes are fetched separately into
      // a buffer of that size.
      std::vector<char> payload(ev.payload.detached.length);
      sts = payloadFn(s.server, payload.data(), &ev);
      if (sts != STS_OK) break;
      const PgnEventPayloadHeader *hdr =
          reinterpret_cast<const PgnEventPayloadHeader *>(payload.data());
      snprintf(buf, sizeof buf, "seq=%llu dup fragments=%llu", (unsigned long long)ev.seqno,
               (unsigned long long)hdr->fragments);
      std::string names;
      for (uint64_t i = 0; i < hdr->fragments; i++) {
        // The payload is a header followed by the fragments' records back to back: record i starts
        // at sizeof *hdr + i * sizeof(PgnImageInfoV11).
        const PgnImageInfoV11 *e = reinterpret_cast<const PgnImageInfoV11 *>(
            payload.data() + sizeof *hdr + i * sizeof(PgnImageInfoV11));
        names += std::string(i ? "," : "") + e->def.basename;
      }
      tail += std::string(n ? "; " : "") + buf + " [" + names + "]";
    } else {
      snprintf(buf, sizeof buf, "seq=%llu inline type=%d name=%s value=%llu/%d",
               (unsigned long long)ev.seqno, ev.payload.inline_event.type,
               ev.payload.inline_event.name, (unsigned long long)ev.payload.inline_event.value64,
               ev.payload.inline_event.value32);
      tail += std::string(n ? "; " : "") + buf;
    }
    n++;
    // Deleted only once its text is in the tail; a failed payload fetch leaves the loop earlier
    // and so leaves the event undeleted.
    sts = del(s.server, &ev);
    if (sts != STS_OK) break;
  }
  // STS_ENOEVENT means that the channel is drained, the normal way out of the loop.
  if (sts == STS_ENOEVENT) sts = STS_OK;
  int rc = closeCh(&ch);
  if (sts == STS_OK) sts = rc;
  sts = s.close(sts);
  return reportWith("events", sts, std::to_string(n) + " events" + (n ? ": " : "") + tail);
}

// Adds a detached image-duplication event of N fragments.
int cmdAddEvent(Host &h, char **args) {
  char *end = nullptr;
  unsigned long long n = strtoull(args[1], &end, 10);
  // *end rejects trailing text such as "12x"; an empty argument parses as 0 and is refused by n ==
  // 0. The upper bound also limits the allocation below.
  if (!end || *end || n == 0 || n > 1024) return report("add-event", STS_EINVAL);
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("add-event", s.sts);
  auto ioctl = slot<PgnIoctlFn>(h, PGN_SLOT_IOCTL);
  // The vector starts zeroed, so record fields not set below are zero. The layout is the one
  // cmdEvents() reads back.
  std::vector<char> payload(sizeof(PgnEventPayloadHeader) + n * sizeof(PgnImageInfoV11));
  PgnEventPayloadHeader *hdr = reinterpret_cast<PgnEventPayloadHeader *>(payload.data());
  snprintf(hdr->server_name, sizeof hdr->server_name, "%s", args[0]);
  hdr->fragments = n;
  for (unsigned long long i = 0; i < n; i++) {
    PgnImageInfoV11 *e = reinterpret_cast<PgnImageInfoV11 *>(payload.data() + sizeof *hdr +
                                                             i * sizeof(PgnImageInfoV11));
    // With n = 3 the names are added-0, added-1 and added-2.
    snprintf(e->def.basename, sizeof e->def.basename, "added-%llu", i);
  }
  uint64_t id = 0;
  // The request only points at payload and id, so both must stay alive until the call returns.
  PgnIoctlDetachedEvent a = {PGN_EVENT_TYPE_IMAGE_DUP, payload.data(), &id};
  int sts = ioctl ? ioctl(s.server, PGN_IOCTL_ADD_DETACHED_EVENT, &a) : STS_ENOTSUP;
  sts = s.close(sts);
  return reportWith("add-event", sts, "event=" + std::to_string(id));
}

}  // namespace ost_host
