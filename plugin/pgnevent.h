// Event channel: the host pulls the appliance's events one at a time over a
// channel with its own server connection, deletes the ones it handled and
// fetches the detached payload of an image-duplication event fragment by
// fragment; the plug-in can add a detached event with its payload.
//
// Callers may rely on: a channel counts as an open handle while it lives and
// owns its server handle; payload fetches never write past the host's buffer
// and never loop on replies that make no progress.
#ifndef PLUGIN_PGNEVENT_H
#define PLUGIN_PGNEVENT_H

#include <stdint.h>

#include "plugin/stspi_api.h"

struct OstServerHandle;

struct OstEventChannel {
  OstServerHandle *server;  // opened for the channel
  char server_name[512];
  int flags;                // the host's, sent with every OST_GET_EVENT
  int mode;                 // 0: pull
  uint64_t next_seq;
};

// Size of the header and of one entry of an image-duplication payload.
#define OST_PAYLOAD_HEADER_SIZE 520u
#define OST_PAYLOAD_ENTRY_SIZE 12048u

int pgn_open_evchannel(PgnSession *session, const char *serverName, const PgnCredential *cred,
                       int serverFlags, int pushA, int pushB, int flags, uint64_t seqno,
                       OstEventChannel **out);
int pgn_close_evchannel(OstEventChannel *evc);
int pgn_get_event(OstEventChannel *evc, PgnEvent *event);
int pgn_delete_event(OstServerHandle *sh, const PgnEvent *event);
// payload: a buffer of event->payload.detached.length bytes.
int pgn_get_event_payload(OstServerHandle *sh, void *payload, const PgnEvent *event);
// payload: an image-duplication payload buffer (header, then its fragments).
int pgn_add_detached_event(OstServerHandle *sh, int payloadType, const void *payload,
                           uint64_t *eventId);

#endif  // PLUGIN_PGNEVENT_H
