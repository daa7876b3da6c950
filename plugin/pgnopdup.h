// Optimized duplication: the accumulated copy-extent request of a source and
// target image pair, when it is due, and how one accumulated extent is sent
// to the source appliance with the wait for a free replication stream.
//
// The functions work on a plain extent record and reach the appliance only
// through the callbacks of OstDupOps, so that the image handles (which hold
// the extent) and the tests (which count requests) can both drive them.
// Nothing here takes a lock: one caller thread per pair.
#ifndef PLUGIN_PGNOPDUP_H
#define PLUGIN_PGNOPDUP_H

#include <stdint.h>
#include <time.h>

#include "plugin/stspi_api.h"

// Appliance statuses of a copy-extent reply.
#define OST_STATUS_NO_REPL_STREAM 0x21E0000C  // no replication stream free
#define OST_STATUS_REPL_TIMEOUT 0x21E00011    // gave up waiting for one
#define OST_OPDUP_RETRY_SECONDS 5

typedef struct OstDupExtent {
  uint64_t source_offset;
  uint64_t target_offset;
  uint64_t length;  // 0: nothing accumulated
} OstDupExtent;

typedef struct OstDupOps {
  PgnSession *session;  // for logging; may be null
  // Reserves bytes on the target LSU: STS code.
  int (*reserve)(void *ctx, uint64_t bytes);
  // Gives back reserved bytes the appliance did not use.
  void (*give_back)(void *ctx, uint64_t bytes);
  // One copy-extent request.  0 with *status and *copied from the reply, or
  // the STS code of a failed send or a missing reply.
  int (*send)(void *ctx, uint64_t source_offset, uint64_t target_offset, uint64_t length,
              int32_t first_flags, int32_t *status, uint64_t *copied);
  void (*sleep_seconds)(void *ctx, unsigned seconds);
  time_t (*now)(void *ctx);
} OstDupOps;

// Sends a pair's accumulated extent except its last keep bytes: one request
// per accumulated extent.  A busy source is asked again every 5 seconds
// until timeout seconds have passed (0: without end).  The extent moves on
// only by what the appliance copied in full; every reserved byte it did
// not use is given back.  STS code.
int ostDupFlushExtent(OstDupExtent *acc, uint64_t keep, int32_t first_flags, uint32_t timeout,
                      const OstDupOps *ops, void *ctx);

// Sends the accumulated extent except keep bytes (the pair's own flush).
typedef int (*OstDupFlushFn)(void *ctx, uint64_t keep);

// Adds the range {so, to, d} to the accumulated extent: merged when it
// follows or precedes the extent in both images, else the extent is
// flushed whole first.  Then sends what is due by the threshold of mbytes
// MiB: everything, in pieces of at most the threshold, for a BackupExec
// target; otherwise once the threshold is reached.  An mbytes outside
// 1..4095 counts as the default 1024.  STS code.
int ostDupAdd(OstDupExtent *acc, uint64_t so, uint64_t to, uint64_t d, uint32_t mbytes,
              int backup_exec, OstDupFlushFn flush, void *ctx, PgnSession *session);

// The threshold in bytes for a configured OPDUP_MBYTES (1024 MiB when the
// value is outside 1..4095).
uint64_t ostDupThresholdBytes(uint32_t mbytes);

struct OstAsyncOp;
struct OstImageHandle;

// Copy-extent flags of the host.
enum { OST_COPY_APPEND = 0x1, OST_COPY_TO_END = 0x2 };

// The host's copy-extent: pairs S (source, open for read) with T (target)
// on their first call and accumulates the range in S; sends what is due
// (see ostDupAdd).  Pending bytes go at the latest when either image is
// closed.  *copied is the bytes this call accounted for.  STS code.
int pgn_copy_extent(OstImageHandle *target, uint64_t to_offset, OstImageHandle *source,
                    uint64_t from_offset, uint64_t length, int flags, uint64_t *copied);

// Sends S's accumulated extent except its last keep bytes, after releasing
// S's files so that the appliance can read the image.  A failure marks both
// images of the pair (opdup_flags 0x2).  STS code.
int pgn_flush_accumulated_source(OstImageHandle *source, uint64_t keep);

// Hands a whole-image copy to the source's appliance (API version 11).  A
// null target LSU sends an empty LSU name with the "no target LSU" flag.
// On success *op holds the appliance's operation id and one reference of
// the source's server handle, until pgn_async_wait_v11 sees the copy end or
// pgn_async_cancel_v11 cancels it.  STS code; *op is null on failure.
int pgn_async_copy_image_v11(const PgnLsu *to_lsu, const PgnImageDefV11 *to_image,
                             const PgnLsu *from_lsu, const PgnImageDefV11 *from_image,
                             struct OstAsyncOp **op, const char *imageset, int eventflags);

#endif  // PLUGIN_PGNOPDUP_H
