// Event channel (see pgnevent.h).
#include "plugin/pgnevent.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/lib_util.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnserver.h"

namespace {

// Carries events between the host and the appliance over a server connection. pgn_open_evchannel
// wraps a server handle in a channel, pgn_get_event asks it for one event per call and remembers
// the sequence number to send next, and pgn_close_evchannel releases both. The record of a
// detached event then goes to pgn_get_event_payload, which collects the image entries over one or
// more replies, and pgn_delete_event removes an event by its number. In the other direction
// pgn_add_detached_event sends a host payload one fragment per message. Both directions use the
// same buffer layout, a header followed by fixed-size entries.
const int kNoEvents = 0x21e0002b;  // the appliance's "no events available"

// One event message with the channel's send-failure and null-reply lines.
template <class Rep>
int pgnSendEventRequest(OstRequest<Rep> &r, const char *msgName, void *request) {
  char fail[128], null[128];
  // The doubled percent sign survives this snprintf as a plain %s, which is left for send to fill
  // with the failure text. For OST_GET_EVENT the result is "Message(OST_GET_EVENT) Send
  // Failed:%s".
  snprintf(fail, sizeof fail, "Message(%s) Send Failed:%%s\n", msgName);
  snprintf(null, sizeof null, "Reply for %s is NULL\n", msgName);
  return r.send(request, fail, null);
}

// Entry i starts OST_PAYLOAD_HEADER_SIZE + i * OST_PAYLOAD_ENTRY_SIZE bytes into the buffer; the
// cast to char makes the sum count bytes. The index starts at 0 and is not checked here, so
// callers must keep it within the buffer.
PgnImageInfoV11 *payloadEntry(void *payload, size_t i) {
  return reinterpret_cast<PgnImageInfoV11 *>(static_cast<char *>(payload) +
                                             OST_PAYLOAD_HEADER_SIZE + i * OST_PAYLOAD_ENTRY_SIZE);
}

}  // namespace

// On success the host owns the channel and gives it back through pgn_close_evchannel. A failure
// after the initialisation check leaves *out null and the handle count unchanged.
int pgn_open_evchannel(PgnSession *session, const char *serverName, const PgnCredential *cred,
                       int, int pushA, int pushB, int flags, uint64_t seqno,
                       OstEventChannel **out) {
  static const char kFunc[] = "pgn_open_evchannel";
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: server=%s, evseqno=%llu\n", kFunc, serverName,
            static_cast<unsigned long long>(seqno));
  *out = nullptr;
  OstEventChannel *evc = nullptr;
  // Tested ahead of the allocation and the server open, so a refused push request has nothing to
  // undo but the shared exit below.
  if (pushA != 0 || pushB != 0) {
    OST_ERROR(session, "Invalid parameter(s). Push events are not supported\n");
    sts = STS_ENOTSUP;
  } else if (!(evc = static_cast<OstEventChannel *>(calloc(1, sizeof *evc)))) {
    OST_ERROR(session, "failed to allocate memory for event handle\n");
    sts = STS_ENOMEM;
  } else {
    sts = pgn_open_server(session, serverName, cred, nullptr, &evc->server, nullptr);
  }
  if (sts != STS_OK) {
    // evc is still null when push was refused or calloc failed, which free accepts.
    free(evc);
    PGN_LOG_EXIT(session, kFunc, sts, "server=%s, sh=%p, flags=%d, mode=%d, evh_seq=%llu\n",
                 serverName, nullptr, flags, 0, static_cast<unsigned long long>(seqno));
    return sts;
  }
  evc->mode = 0;
  evc->flags = flags;
  // The first OST_GET_EVENT carries this number, so the caller chooses where the channel starts.
  evc->next_seq = seqno;
  bounded_strcpy(evc->server_name, serverName, sizeof evc->server_name);
  // Counted once nothing more can fail, so that each increment is matched by one
  // pgn_close_evchannel.
  inc_OSTHandleCount();
  *out = evc;
  PGN_LOG_EXIT(session, kFunc, sts, "server=%s, sh=%p, flags=%d, mode=%d, evh_seq=%llu\n",
               serverName, static_cast<void *>(evc->server), flags, evc->mode,
               static_cast<unsigned long long>(seqno));
  return STS_OK;
}

// The session is fetched before the server handle is closed, because the later log lines still
// need it. The channel is freed and uncounted even when pgn_close_server fails, so whatever status
// comes back from that step, the host must not use or close the channel again.
int pgn_close_evchannel(OstEventChannel *evc) {
  static const char kFunc[] = "pgn_close_evchannel";
  PgnSession *session = evc ? pgnServerName(evc->server) : nullptr;
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  if (!evc) return STS_EINVAL;
  OST_DEBUG(session, "ENTER %s: server=%s, evc_handle=%p, server_handle=%p\n", kFunc,
            evc->server_name, static_cast<void *>(evc), static_cast<void *>(evc->server));
  sts = pgn_close_server(evc->server);
  if (sts != STS_OK) OST_ERROR(session, "failed to close server connection\n");
  free(evc);
  dec_OSTHandleCount();
  PGN_LOG_EXIT(session, kFunc, sts, "\n");
  return sts;
}

namespace {

// The payload description of a delivered event into the host's record.
int describePayload(PgnSession *session, const ost_event_body &b, PgnEvent *event) {
  // Kind 0 is a detached payload: the event brings a value and a length, and the entries are
  // fetched later with pgn_get_event_payload. Any detached type other than 0 is reported to the
  // host as PGN_EVENT_TYPE_IMAGE_DUP.
  if (b.kind == 0) {
    if (b.detached.type == 0) {
      OST_ERROR(session,
                "Ost get event returned event OST_EVT_SRV_INFO, which is not supported by this "
                "plugin.\n");
      return STS_ENOTSUP;
    }
    event->payload_kind = PGN_EVENT_PAYLOAD_DETACHED;
    event->payload.detached.type = PGN_EVENT_TYPE_IMAGE_DUP;
    event->payload.detached.value = b.detached.value;
    event->payload.detached.length = b.detached.length;
    return STS_OK;
  }
  // Any other kind counts as an event without a payload: the call succeeds and the payload fields
  // stay zero, as pgn_get_event cleared them.
  if (b.kind != 1) return STS_OK;
  const ost_event_detail &d = b.detail;
  event->payload_kind = PGN_EVENT_PAYLOAD_INLINE;
  event->payload.inline_event.type = d.type;
  if (d.type == 1) {
    bounded_strcpy(event->payload.inline_event.name, d.u.t1.text ? d.u.t1.text : "",
                   sizeof event->payload.inline_event.name);
    event->payload.inline_event.value64 = d.u.t1.value;
    event->payload.inline_event.value32 = d.u.t1.code;
    return STS_OK;
  }
  // Type 1 has already returned, so this catches 0 and 2 to 5, which are known but not supported.
  // A type such as 6 or -1 falls through to STS_ESOFTWARE.
  if (d.type >= 0 && d.type <= 5) {
    OST_ERROR(session,
              "Received inline event (%d) type from server that is not supported by this "
              "Plugin.\n",
              d.type);
    return STS_ENOTSUP;
  }
  OST_ERROR(session, "Received unknown event payload (%d) type from server\n", d.type);
  return STS_ESOFTWARE;
}

}  // namespace

// Makes one request and returns; there is no waiting or retry here, so the host calls again for
// the next event.
int pgn_get_event(OstEventChannel *evc, PgnEvent *event) {
  static const char kFunc[] = "pgn_get_event";
  OstServerHandle *sh = evc ? evc->server : nullptr;
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: server_handle=%p\n", kFunc, static_cast<void *>(sh));
  // Cleared before anything can fail, since the EXIT line reads the server name and first from
  // this record on error paths too.
  memset(event, 0, sizeof *event);
  if (!sh || !sh->conn) {
    sts = STS_EINVAL;
  } else {
    ost_get_event_req req{evc->next_seq, evc->flags, sh->server_name};
    OstRequest<ost_get_event_rep> r(sh->conn, OST_GET_EVENT);
    sts = pgnSendEventRequest(r, "OST_GET_EVENT", &req);
    if (sts != STS_OK) {
      OST_ERROR(session, "Error sending OST_GET_EVENT request. Return code %d\n", sts);
    } else if (r.status() == kNoEvents) {
      // This status has to be tested ahead of the general non-zero case, or an empty queue would
      // be logged as a failure. STS_ENOEVENT also keeps the EXIT line at DEBUG.
      OST_DEBUG(session, "No events to report \n");
      sts = STS_ENOEVENT;
    } else if (r.status() != 0) {
      OST_ERROR(session, "Ost get event returned failure %d\n", r.status());
      sts = ostServerErrortoStsErr(r.status());
    } else {
      const ost_event &ev = r->event;
      const char *evServer = ev.server_name ? ev.server_name : "";
      if (strncmp(evServer, sh->server_name, 4) != 0) {
        OST_ERROR(session, "Ost get event returned event for incorrect storage server %s\n",
                  evServer);
        sts = STS_ESOFTWARE;
      } else {
        event->first = ev.lead;
        event->seqno = ev.seq;
        // The host gets the name it opened the channel with, not the one in the reply.
        bounded_strcpy(event->server_name, evc->server_name, sizeof event->server_name);
        // The next request sends the number of the event just received: a channel opened at 40
        // that receives event 57 asks with 57 next. It is stored before describePayload runs, so
        // an event refused there still moves the channel on.
        evc->next_seq = ev.seq;
        sts = describePayload(session, ev.body, event);
      }
    }
  }
  PGN_LOG_EXIT(session, kFunc, sts,
               "evc_handle=%p, server_handle=%p, new_evseqno=%llu, ev_server=%s, ev_flags=%llu\n",
               static_cast<void *>(evc), static_cast<void *>(sh),
               static_cast<unsigned long long>(evc ? evc->next_seq : 0), event->server_name,
               static_cast<unsigned long long>(event->first));
  return sts;
}

// Works on a server handle, not a channel, and uses nothing from the event but its sequence
// number. A channel's next_seq is not touched.
int pgn_delete_event(OstServerHandle *sh, const PgnEvent *event) {
  static const char kFunc[] = "pgn_delete_event";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: server_handle=%p, evseqno=%llu\n", kFunc,
            static_cast<void *>(sh), static_cast<unsigned long long>(event->seqno));
  if (!sh || !sh->conn) {
    sts = STS_EINVAL;
  } else {
    ost_delete_event_req req{event->seqno, sh->server_name};
    OstRequest<ost_status_reply> r(sh->conn, OST_DELETE_EVENT);
    sts = pgnSendEventRequest(r, "OST_DELETE_EVENT", &req);
    if (sts != STS_OK) {
      OST_ERROR(session, "Error sending OST_DELETE_EVENT request. Return code %d\n", sts);
    } else if (r.status() != 0) {
      // Translated before the log line, which therefore shows the plug-in's status code and not
      // the server's own number.
      sts = ostServerErrortoStsErr(r.status());
      OST_ERROR(session, "Received error(%d) from server\n", sts);
    }
  }
  PGN_LOG_EXIT(session, kFunc, sts, "server_handle=%p\n", static_cast<void *>(sh));
  return sts;
}

namespace {

// One payload reply: checks it against what the event promised and fills
// the entries it carries.  *start advances past them.
int takePayloadReply(PgnSession *session, const PgnEvent *event,
                     const ost_get_event_payload_rep &rep, void *payload, int expected,
                     int *start) {
  const unsigned long long id = event->seqno;
  // Both type fields must fit before payload.dup is read, as the rest of the function relies on
  // that form.
  if (rep.type != 1 || !(rep.payload.type & 1)) {
    OST_ERROR(session,
              "Event payload type (%d) returned by server does not agree with expected type -- "
              "OST_EVT_IMG_DUP for Event ID (%llu)\n",
              rep.type, id);
    return STS_ESOFTWARE;
  }
  const auto &dup = rep.payload.dup;
  PgnEventPayloadHeader *hdr = static_cast<PgnEventPayloadHeader *>(payload);
  // The header is filled once, from the first reply. This happens before the total is checked, so
  // a refused first reply can still leave a filled header in the host's buffer.
  if (*start == 0) {
    bounded_strcpy(hdr->server_name, dup.server_name ? dup.server_name : "",
                   sizeof hdr->server_name);
    hdr->fragments = dup.total_fragments;
  }
  // expected was worked out from the length the event announced, which is also the size the buffer
  // is taken to have. If the length has room for 4 entries and the reply speaks of 5, the two do
  // not describe the same payload.
  if (dup.total_fragments != static_cast<uint64_t>(expected)) {
    OST_ERROR(session,
              "Event ID (%llu). Total payload fragment count reported (%llu) is different than "
              "what we expect (%d).\n",
              id, static_cast<unsigned long long>(dup.total_fragments), expected);
    return STS_ESOFTWARE;
  }
  const uint64_t count = dup.records.len;
  if (count == 0) {
    // No progress: asking again would bring the same answer for ever.
    OST_ERROR(session, "Event ID (%llu). Payload reply for start fragment %d carries no "
                       "fragments.\n",
              id, *start);
    return STS_ESOFTWARE;
  }
  // Checked before any entry of this reply is written, because payloadEntry has no bound of its
  // own. With start 3 and 5 expected, a reply of 2 just fits, while a reply of 3 would end at 6
  // and is refused.
  if (static_cast<uint64_t>(*start) + count > static_cast<uint64_t>(expected)) {
    OST_ERROR(session,
              "Event ID (%llu). End fragment number (%d) exceeds the total fragments (%d)expected "
              "in the payload.\n",
              id, static_cast<int>(*start + count), expected);
    return STS_ESOFTWARE;
  }
  for (uint64_t i = 0; i < count; i++) {
    int n = *start + static_cast<int>(i);
    OST_DEBUG(session, "Processing payload for fragment %d\n", n + 1);
    PgnImageInfoV11 *entry = payloadEntry(payload, static_cast<size_t>(n));
    // A failed copy returns with *start unchanged, and the error status ends the caller's loop.
    if (ostCopyImageInfoV10(&dup.records.val[i], entry, OST_COPY_TO_HOST) != 0)
      return STS_ESOFTWARE;
    // Set after the copy, so these values stand whatever the copy wrote into the fields. The text
    // becomes the server name from the event record.
    entry->version = 10;
    entry->def.version = 10;
    bounded_strcpy(entry->text, event->server_name, sizeof entry->text);
  }
  *start += static_cast<int>(count);
  return STS_OK;
}

}  // namespace

// The event should be the record pgn_get_event filled in. The payload buffer must have room for
// the full detached length, as all of it is cleared and the entries are written inside it. If a
// later request fails, entries already fetched stay in the buffer and the call returns the error.
int pgn_get_event_payload(OstServerHandle *sh, void *payload, const PgnEvent *event) {
  static const char kFunc[] = "pgn_get_event_payload";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: server_handle=%p\n", kFunc, static_cast<void *>(sh));
  const uint64_t length = event->payload.detached.length;
  const int type = event->payload.detached.type;
  const unsigned long long id = event->seqno;
  const uint64_t oneFragment = OST_PAYLOAD_HEADER_SIZE + OST_PAYLOAD_ENTRY_SIZE;
  if (!sh || !sh->conn) {
    sts = STS_EINVAL;
  } else if (event->payload_kind != PGN_EVENT_PAYLOAD_DETACHED || length == 0) {
    OST_ERROR(session, "Only Detached event payloads are supported by this Plugin.\n");
    sts = STS_ENOTSUP;
  } else {
    // Comes before the type and size checks, so a request refused by those still leaves the buffer
    // zeroed.
    memset(payload, 0, length);
    if (type == 0) {
      OST_ERROR(session, " Server info events are not supported by this Plugin.\n");
      sts = STS_ENOTSUP;
    } else if (type != PGN_EVENT_TYPE_IMAGE_DUP) {
      OST_ERROR(session, "unknown event payload (%d) type requested from plugin\n", type);
      sts = STS_EINVAL;
    } else if (length < oneFragment) {
      // The length cannot hold the header and one entry. Refusing it here also keeps the unsigned
      // subtraction below from wrapping round to a huge count.
      OST_ERROR(session,
                "Event ID (%llu). Start fragment number (%d) exceeds the total fragments "
                "(%d)expected in the payload.\n",
                id, 0, 0);
      sts = STS_ESOFTWARE;
    }
  }
  if (sts == STS_OK) {
    // Counts the whole entries behind the header: a length of the header plus three entries gives
    // 2 + 1 = 3. Spare bytes too few for another entry are dropped by the division.
    const uint64_t n64 = (length - oneFragment) / OST_PAYLOAD_ENTRY_SIZE + 1;
    // Fragment numbers are int here and in the request, so a larger count is held at the int
    // maximum.
    const int expected = n64 > 0x7fffffff ? 0x7fffffff : static_cast<int>(n64);
    int start = 0;
    // The server decides how many entries each reply holds. With 5 expected and replies of 2, 2
    // and 1, the requests start at 0, 2 and 4. The loop ends because takePayloadReply either moves
    // start forward or returns an error.
    while (sts == STS_OK && start < expected) {
      OST_INFO(session,
               "sending OST_GET_EVENT_PAYLOAD request. Event id: %llu. Start fragment: %d. "
               "Fragments remaining: %d\n",
               id, start, expected - start);
      ost_get_event_payload_req req{event->seqno, start, sh->server_name};
      OstRequest<ost_get_event_payload_rep> r(sh->conn, OST_GET_EVENT_PAYLOAD);
      sts = pgnSendEventRequest(r, "OST_GET_EVENT_PAYLOAD", &req);
      if (sts != STS_OK) {
        OST_ERROR(session,
                  "Error sending OST_GET_EVENT_PAYLOAD request for Event ID (%llu). Return code "
                  "%d\n",
                  id, sts);
      } else if (r.status() == kNoEvents) {
        OST_ERROR(session,
                  "Event (%llu) got deleted. Possibly from a different channel while we were "
                  "fetching the payload!\n",
                  id);
        // The status that means an empty queue in pgn_get_event is an error here, since the host
        // already holds the event and is asking for its contents.
        sts = ostServerErrortoStsErr(r.status());
      } else if (r.status() != 0) {
        OST_ERROR(session, "Get event payload returned failure %d. Event ID (%llu)\n",
                  r.status(), id);
        sts = ostServerErrortoStsErr(r.status());
      } else {
        sts = takePayloadReply(session, event, *r.get(), payload, expected, &start);
      }
    }
  }
  PGN_LOG_EXIT(session, kFunc, sts, "server_handle=%p\n", static_cast<void *>(sh));
  return sts;
}

namespace {

// Builds the payload of one fragment of a host payload buffer.
struct FragmentPayload {
  // p points into rec and into the host's header, so it is valid while this object and the host's
  // buffer live; callers keep the object until the request has been sent. It must not be copied:
  // the copy's p would still point at the old rec, and both destructors would free the same
  // strings.
  ost_event_payload p{};
  ost_image_record rec{};
  bool ok = false;
  FragmentPayload(const PgnEventPayloadHeader *hdr, const void *payload, uint64_t i) {
    p.type = 1;
    p.dup.server_name = const_cast<char *>(hdr->server_name);
    p.dup.total_fragments = hdr->fragments;
    // One entry travels per message, while total_fragments gives the size of the whole payload.
    p.dup.records.len = 1;
    p.dup.records.val = &rec;
    PgnImageInfoV11 entry;
    // Copied into a local entry, so the conversion works on a properly aligned object whatever the
    // alignment of the host's buffer.
    memcpy(&entry, payloadEntry(const_cast<void *>(payload), static_cast<size_t>(i)),
           sizeof entry);
    // The strings are allocated first, and the conversion runs only if that worked. Callers report
    // either failure as STS_ENOMEM.
    ok = ostAllocImageRecordStrings(&rec) == 0 &&
         ostCopyImageInfoV10(&rec, &entry, OST_COPY_TO_MSG) == 0;
  }
  // The constructor reports failure through ok and still completes, so this also runs on a record
  // whose strings were not all allocated.
  ~FragmentPayload() { ostFreeImageRecordStrings(&rec); }
};

}  // namespace

// The first fragment creates the event and brings back its ID; the others are added to that ID one
// message at a time. The payload must hold the header followed by as many entries as its fragments
// field says, since that count is not checked against a buffer size.
int pgn_add_detached_event(OstServerHandle *sh, int payloadType, const void *payload,
                           uint64_t *eventId) {
  static const char kFunc[] = "pgn_add_detached_event";
  PgnSession *session = pgnServerName(sh);
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: Storage server=%s\n", kFunc, sh ? sh->server_name : "");
  const PgnEventPayloadHeader *hdr = static_cast<const PgnEventPayloadHeader *>(payload);
  uint64_t id = 0;
  // The order of these tests matters: hdr is the payload pointer under another type, so its
  // fragments field may be read only after the null test.
  if (!sh || !sh->conn || !eventId) {
    sts = STS_EINVAL;
  } else if (!payload) {
    OST_ERROR(session, "A Null payload passed while adding detached event\n");
    sts = STS_EINVAL;
  } else if (payloadType == 0) {
    OST_ERROR(session, "Server info events are not supported by this plugin.\n");
    sts = STS_ENOTSUP;
  } else if (payloadType != PGN_EVENT_TYPE_IMAGE_DUP || hdr->fragments == 0) {
    OST_ERROR(session, "unknown event payload (%d) type or empty payload\n", payloadType);
    sts = STS_EINVAL;
  }
  if (sts == STS_OK) {
    FragmentPayload first(hdr, payload, 0);
    // The last field is true while more fragments follow. With three fragments it is true here,
    // true for i = 1 and false for i = 2; a single fragment sends false at once.
    ost_add_detached_event_req req{sh->server_name, payloadType, payloadType, first.p,
                                   hdr->fragments != 1};
    OstRequest<ost_add_detached_event_rep> r(sh->conn, OST_ADD_DETACHED_EVENT);
    // A fragment that could not be built is not sent.
    sts = first.ok ? pgnSendEventRequest(r, "OST_ADD_DETACHED_EVENT", &req) : STS_ENOMEM;
    if (sts != STS_OK) {
      OST_ERROR(session, "Error sending OST_ADD_DETACHED_EVENT. Return code %d\n", sts);
    } else if (r.status() != 0) {
      OST_ERROR(session, "Add Detached Event Payload Failure %d\n", r.status());
      sts = ostServerErrortoStsErr(r.status());
    } else if (r->event_id == 0) {
      // An ID of 0 is refused even though the server reported success, because the continuation
      // messages need a usable ID to name the event.
      OST_ERROR(session, "Add Detached Event Payload returned Invalid Event ID\n");
      sts = STS_ESOFTWARE;
    } else {
      // The caller's *eventId is written along with the local copy, so if a continuation fails
      // later, the call returns an error with *eventId already set.
      id = r->event_id;
      *eventId = id;
      OST_DEBUG(session, "Received Event ID (%llu) token for new event.\n",
                static_cast<unsigned long long>(id));
    }
  }
  // Starts at 1 because fragment 0 went with the first message, so a single-fragment payload skips
  // the loop. The status in the condition stops it at the first failure, including one from the
  // first message.
  for (uint64_t i = 1; sts == STS_OK && i < hdr->fragments; i++) {
    // Built and freed within each pass, so the strings of just one image record are held at a
    // time.
    FragmentPayload frag(hdr, payload, i);
    ost_add_detached_event_contd_req req{sh->server_name, id, payloadType, frag.p,
                                         i + 1 != hdr->fragments};
    OstRequest<ost_status_reply> r(sh->conn, OST_ADD_DETACHED_EVENT_CONTD);
    sts = frag.ok ? pgnSendEventRequest(r, "OST_ADD_DETACHED_EVENT_CONTD", &req) : STS_ENOMEM;
    if (sts != STS_OK) {
      OST_ERROR(session,
                "Error sending OST_ADD_DETACHED_EVENT_CONTD for event %llu. Return code %d\n",
                static_cast<unsigned long long>(id), sts);
    } else if (r.status() != 0) {
      OST_ERROR(session, "Add Detached Event Payload returned with failure %d for event %llu \n ",
                r.status(), static_cast<unsigned long long>(id));
      sts = ostServerErrortoStsErr(r.status());
    } else {
      OST_DEBUG(session, "Event ID (%llu). Fragments added %d.\n",
                static_cast<unsigned long long>(id), 1);
    }
  }
  if (sts == STS_OK)
    OST_INFO(session, "Successfully added detached event. Event ID %llu, total fragments %d\n",
             static_cast<unsigned long long>(id), static_cast<int>(hdr->fragments));
  PGN_LOG_EXIT(session, kFunc, sts, "server_handle=%p\n", static_cast<void *>(sh));
  return sts;
}
