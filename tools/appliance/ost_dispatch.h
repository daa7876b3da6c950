// The appliance's ost message dispatcher: every carrier decodes a request
// with the plug-in's own handler table and hands it here; a handler fills the
// reply record and returns the header status (0, or an appliance status code
// of the form 0x21e00000 + k, which carries no body).
//
// Handlers run in the carrier's thread; state they share is theirs to lock.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_DISPATCH_H
#define ORVIK_TOOLS_APPLIANCE_OST_DISPATCH_H

#include <stdint.h>

#include "plugin/comm.h"
#include "tools/appliance/appliance.h"

// Appliance status for STS code 2060000 + k.
#define OST_APPL_STATUS(k) (0x21e00000 + (k))
#define OST_APPL_UNSUPPORTED OST_APPL_STATUS(16)

struct ost_call {
  const appliance_opts *opts;
  const ost_header *hdr;  // the request's header
  void *req;              // decoded request body, or null
  void *rep;              // zeroed reply record of the row's size
};

typedef int (*ost_handler_fn)(ost_call *call);

struct ost_handler_row {
  uint32_t msg_id;
  ost_handler_fn fn;
};

// Answers the message held by conn (a request decoded with ostDecodeMessage):
// runs its handler and returns the status; *rep receives the reply record
// (caller frees with ostFreeBody and the row's reply codec), or null.
int ost_dispatch(const appliance_opts *opts, OstConnection *conn, void **rep);

// Frees a reply record made by ost_dispatch.
void ost_dispatch_free(OstConnection *conn, void *rep);

#endif
