// Optimized synthetics: include-in-image requests of the host merged per
// source and target pair and sent to the appliance as one request per run.
//
// The pending request of a pair lives on its source's link (role 2); the
// target's link (role 1) only points back.  Links are embedded in the image
// handles (`owner` leads back to the image); the send callback does the
// appliance exchange for a pair, so the tests can drive the merging against
// a fake.  A failed flush marks both links failed for good; every later
// include on them fails with 2060014.  No locks: one caller thread.
#ifndef PLUGIN_PGNOPSYNTH_H
#define PLUGIN_PGNOPSYNTH_H

#include <stdint.h>

#include "plugin/stspi_api.h"

enum { OST_OPSYNTH_TARGET = 1, OST_OPSYNTH_SOURCE = 2 };
#define OST_OPSYNTH_FLUSH_UNIT 0x40000000ull  // pending runs are sent in whole GiB

typedef struct OstSynthLink {
  struct OstSynthLink *partner;  // other image of the pending request, or null
  int32_t role;                  // OST_OPSYNTH_TARGET or OST_OPSYNTH_SOURCE
  uint64_t source_offset;        // pending request (on the source only)
  uint64_t target_offset;
  uint64_t length;
  int32_t failed;  // a flush failed; never cleared
  void *owner;     // the image this link belongs to
} OstSynthLink;

typedef struct OstSynthOps {
  PgnSession *session;  // for logging; may be null
  // Has the appliance include n bytes of the source at so into the target
  // at to: STS code.
  int (*send)(void *ctx, OstSynthLink *source, OstSynthLink *target, uint64_t so, uint64_t to,
              uint64_t n);
  // The name of a link's image for log lines; may be null.
  const char *(*name)(const OstSynthLink *link);
} OstSynthOps;

// Sends the pending request whose source is given, except its last
// remainder bytes; a remainder of 0 sends everything and unlinks the pair
// whatever the outcome.  A link without a pending request as source: 0.
int opsynth_flush(OstSynthLink *source, uint64_t remainder, const OstSynthOps *ops, void *ctx);

// Sends every pending request the link takes part in, in either role.
int ostSynthFlushAll(OstSynthLink *link, const OstSynthOps *ops, void *ctx);

// Merges the include {source so -> target to, len} into the pair's pending
// request, or starts a new one after flushing every pending request of
// either image; sends whole GiB once the run reaches 1 GiB.  A failed flush
// leaves the new range unrecorded, so nothing the host was told succeeded
// is replaced.  STS code; *included = len on success, else 0.
int ostSynthInclude(OstSynthLink *target, uint64_t to, OstSynthLink *source, uint64_t so,
                    uint64_t len, uint64_t *included, const OstSynthOps *ops, void *ctx);

// Unlinks the pair the link takes part in without sending anything.
void ostSynthUnlink(OstSynthLink *link);

// ---- on image handles ----
struct OstImageHandle;

// The host's include-in-image: the range of the source (open for read) goes
// into the target at to by the appliance; merged with the pair's pending
// request where it is adjacent.  STS code; *included = len on success.
int pgn_include_in_image(OstImageHandle *target, uint64_t to, OstImageHandle *source,
                         uint64_t so, uint64_t len, uint64_t *included);

// Sends every pending include request the image takes part in, in either
// role, and unlinks it (before a write to a target, and at close).
int ostSynthFlushImage(OstImageHandle *h);

#endif  // PLUGIN_PGNOPSYNTH_H
