// The appliance's answers to the copy messages: copy-extent to the peer
// appliance (--peer ADDR) through its data-mover service, include-in-image
// between two open images of this appliance, and the asynchronous
// whole-image copy to the peer with its wait and cancel.
//
// --busy-copies N answers the first N copy-extent requests "no replication
// stream free"; --copy-delay-ms M pauses M ms after every MiB an
// asynchronous copy sends, so that tests can catch one running.  A copy is
// sent only to the configured peer, whatever address the request names.
// An asynchronous copy makes its image on the peer, sends the bytes, and
// closes it complete only when every byte arrived; a cancelled or failed one
// closes it incomplete and deletes it, and a cancel that comes after the
// copy ended deletes the copy as well, so a cancelled copy never leaves a
// complete image behind.  Copies run in threads of their own; wait answers
// at once (busy with the bytes so far while the copy runs).
//
// A copy of an image whose bytes are in the deduplicating store's BLOBs
// (it has extents) sends no bytes: the BLOBs the range (a copy-extent's,
// or the whole image for the asynchronous copy) names are replicated to
// the peer's store (vd_service_replicate: BNP4, else BNP3's stored-BLOB
// send), then the peer's image
// holds their tags and records the range's extents.  Each
// BLOB sent is counted in "<store>/replication.txt" ("replicated TAG as
// TAG by BNP4|BNP3 link-bytes N data-bytes M"), and --copy-delay-ms pauses
// after every such copy-extent.  A failure answers its status (not
// supported when replication is not allowed); the
// plug-in then closes the peer's image incomplete, and the asynchronous
// copy deletes its own.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_COPY_HANDLERS_H
#define ORVIK_TOOLS_APPLIANCE_OST_COPY_HANDLERS_H

#include "tools/appliance/ost_dispatch.h"

int ost_on_copy_extent(ost_call *call);
int ost_on_include_in_image(ost_call *call);
int ost_on_async_copy_image(ost_call *call);
int ost_on_async_wait(ost_call *call);
int ost_on_async_cancel(ost_call *call);

#endif
