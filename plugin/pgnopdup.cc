// Accumulation and sending of copy-extent requests (see pgnopdup.h).
#include "plugin/pgnopdup.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/dm.h"
#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "plugin/log.h"
#include "plugin/nasfile.h"
#include "plugin/ost_conf.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "plugin/util.h"

namespace {

// Collects neighbouring copy-extent ranges of a source and target image pair into one extent,
// sends it to the source's appliance when due, and starts whole-image copies as asynchronous
// operations. pgn_copy_extent pairs the handles and gives the clipped range to ostDupAdd, which
// merges it and calls back through flushSource into pgn_flush_accumulated_source. That closes
// local files and has ostDupFlushExtent reserve space, send and retry through the dup callbacks.
// They share the source handle's opdup extent, which a flush moves on only after a full copy.
// pgn_async_copy_image_v11 stands apart and uses none of this state.
const uint64_t kMiB = 1048576;

// Values outside 1 to 4095 fall back to 1024, so 0 and 4096 both give 1024. The result is never
// zero, which lets callers divide by it.
uint32_t saneMbytes(uint32_t mbytes) { return mbytes >= 1 && mbytes <= 4095 ? mbytes : 1024; }

}  // namespace

// The product is formed in 64 bits. A setting of 1 gives 1048576 bytes, 0 gives 1073741824, and
// the largest accepted value, 4095, gives 4293918720, just below 4 GiB.
uint64_t ostDupThresholdBytes(uint32_t mbytes) { return saneMbytes(mbytes) * kMiB; }

// Works on the first length - keep bytes of the extent: one reservation, then the same request
// repeated while the source reports no free stream. The extent is left untouched on every failure,
// and the reservation is returned as far as it was not used. With length 100 and keep 30 it sends
// 70 bytes and leaves an extent of 30 that starts 70 further on in both images.
int ostDupFlushExtent(OstDupExtent *acc, uint64_t keep, int32_t first_flags, uint32_t timeout,
                      const OstDupOps *ops, void *ctx) {
  if (!acc || !ops) return STS_EINVAL;
  // This check must come before the subtraction below, which is unsigned and would wrap to a huge
  // length if keep were larger than the extent.
  if (acc->length < keep) {
    OST_ERROR(ops->session, "%s: pending extent length %llu less than requested remainder %llu\n",
              "pgn_flush_accumulated_source", (unsigned long long)acc->length,
              (unsigned long long)keep);
    return STS_ESOFTWARE;
  }
  if (acc->length == 0) return 0;
  const uint64_t n = acc->length - keep;
  if (n == 0) return 0;
  // Space is reserved once, before the loop, so retries for a busy source run on the same
  // reservation. Any exit from the loop without a full copy has to settle it through give_back.
  int rc = ops->reserve(ctx, n);
  if (rc != 0) return rc;
  const time_t start = ops->now(ctx);
  for (;;) {
    OST_DEBUG(ops->session,
              "ost_flush: send OST_COPY_EXTENT with source offset=%lld, target offset=%lld, "
              "len=%lld\n",
              (long long)acc->source_offset, (long long)acc->target_offset, (long long)n);
    int32_t status = 0;
    uint64_t copied = 0;
    rc = ops->send(ctx, acc->source_offset, acc->target_offset, n, first_flags, &status, &copied);
    // A failed send or missing reply leaves status and copied without meaning, so the whole
    // reservation is returned.
    if (rc != 0) {
      ops->give_back(ctx, n);
      return rc;
    }
    if (status == (int32_t)OST_STATUS_NO_REPL_STREAM) {
      // The limit is tested only after a busy answer, so the wait can overrun it by up to one
      // retry interval plus the time of a send. With a timeout of 12 and instant replies, requests
      // go out at 0, 5, 10 and 15 seconds, and the last one gives up.
      if (timeout != 0 && ops->now(ctx) - start >= (time_t)timeout) {
        OST_ERROR(ops->session,
                  "Time exceeded (%d seconds) while waiting for free replication stream\n",
                  (int)timeout);
        // Replacing the status sends the timeout through the common error branch below, which
        // returns the reservation and maps the code for the host.
        status = (int32_t)OST_STATUS_REPL_TIMEOUT;
      } else {
        OST_DEBUG(ops->session,
                  "No replication streams available, waiting for %d seconds to retry\n",
                  OST_OPDUP_RETRY_SECONDS);
        ops->sleep_seconds(ctx, OST_OPDUP_RETRY_SECONDS);
        continue;
      }
    }
    if (status != 0) {
      OST_ERROR(ops->session, "Received error(%d) from server.\n", status);
      ops->give_back(ctx, n);
      return ostServerErrortoStsErr(status);
    }
    if (copied == n) {
      // A whole flush resets the offsets as well as the length, so the next range starts a new
      // extent. With a remainder, both offsets move by the same n, which keeps the source and
      // target positions in step.
      if (keep == 0) {
        *acc = OstDupExtent{0, 0, 0};
      } else {
        acc->source_offset += n;
        acc->target_offset += n;
        acc->length = keep;
      }
      return 0;
    }
    // Fewer bytes (or, from a faulty peer, more) than asked for.
    OST_ERROR(ops->session, "Copy partially successful.\n");
    // Only the unused part is returned, so 60 copied out of 100 gives back 40. The test keeps the
    // unsigned subtraction from wrapping when the reply claims more than was asked for.
    if (copied < n) ops->give_back(ctx, n - copied);
    return STS_ESOFTWARE;
  }
}

// Keeps one contiguous extent for the pair, contiguous in source and target alike. The flush
// callback has to shorten this same acc, because the code reads acc->length again after calling
// it. In this document acc is the opdup field of the source handle that is passed as ctx.
int ostDupAdd(OstDupExtent *acc, uint64_t so, uint64_t to, uint64_t d, uint32_t mbytes,
              int backup_exec, OstDupFlushFn flush, void *ctx, PgnSession *session) {
  if (!acc || !flush) return STS_EINVAL;
  if (d == 0) return 0;
  int rc;
  if (acc->length == 0) {
    *acc = OstDupExtent{so, to, d};
  } else if (so == acc->source_offset + acc->length && to == acc->target_offset + acc->length) {
    // The range follows the extent in both images. For an extent at source 100, target 500 with
    // length 50, a range at 150 and 550 of length 10 makes the length 60.
    acc->length += d;
  } else if (so + d == acc->source_offset && to + d == acc->target_offset) {
    // The range ends where the extent begins in both images, so the start moves back. For source
    // 100, target 500 and length 50, a range at 90 and 490 of length 10 gives 90, 490 and 60.
    acc->source_offset -= d;
    acc->target_offset -= d;
    acc->length += d;
  } else {
    // A range that does not touch the extent in both images cannot share its request. The old
    // extent must be gone before the new range overwrites the record; if that flush fails, the new
    // range is not recorded.
    if ((rc = flush(ctx, 0)) != 0) {
      OST_ERROR(session, "Failed to flush pending copy requests\n");
      return rc;
    }
    *acc = OstDupExtent{so, to, d};
  }

  const uint64_t m = ostDupThresholdBytes(mbytes);
  if (backup_exec) {
    // Everything goes now, in requests of at most the threshold.
    while (acc->length != 0) {
      // keep is what stays behind for later rounds. With a threshold of 1024 MiB and 2560 MiB
      // pending, the rounds keep 1536, 512 and 0 MiB and so send 1024, 1024 and 512.
      uint64_t keep = m < acc->length ? acc->length - m : 0;
      OST_INFO(session,
               "Flushing accumulated copy extent request from offset: %llu, length: %llu\n",
               (unsigned long long)acc->source_offset, (unsigned long long)(acc->length - keep));
      uint64_t before = acc->length;
      if ((rc = flush(ctx, keep)) != 0) {
        OST_ERROR(session, "Failed to flush pending copy requests\n");
        return rc;
      }
      // Without this test, a callback that reports success but does not shorten the extent would
      // keep the loop running for ever.
      if (acc->length >= before) return STS_ESOFTWARE;  // a flush that sent nothing
    }
  } else if (acc->length >= m) {
    uint64_t keep = ((acc->source_offset + acc->length) % saneMbytes(mbytes)) * kMiB;
    OST_INFO(session, "Flushing accumulated copy extent request from offset: %llu, length: %llu\n",
             (unsigned long long)acc->source_offset, (unsigned long long)acc->length);
    if ((rc = flush(ctx, keep)) != 0) {
      OST_ERROR(session, "Failed to flush pending copy requests\n");
      return rc;
    }
  }
  return 0;
}

namespace {

// The two definitions' message strings, released on every path.
struct AsyncDefs {
  // The flags record which definition had its strings allocated, so the destructor frees just
  // those when the second allocation fails. The request holds copies of these structures, so this
  // object has to outlive the send.
  ost_image_def_v11 to{}, from{};
  bool haveTo = false, haveFrom = false;
  ~AsyncDefs() {
    if (haveTo) ostFreeImageDefV10Strings(&to);
    if (haveFrom) ostFreeImageDefV10Strings(&from);
  }
};

}  // namespace

// Checks the arguments, allocates the operation handle, builds the message from copies of the
// host's records and sends it on the source server's connection. A null from_lsu leaves sh null
// and is refused with STS_EINVAL, which is why the later code can read from_lsu without a test; a
// null to_lsu is allowed.
int pgn_async_copy_image_v11(const PgnLsu *to_lsu, const PgnImageDefV11 *to_image,
                             const PgnLsu *from_lsu, const PgnImageDefV11 *from_image,
                             OstAsyncOp **op, const char *imageset, int eventflags) {
  static const char kFunc[] = "pgn_async_copy_image_v11";
  OstServerHandle *sh =
      from_lsu ? static_cast<OstServerHandle *>(from_lsu->server_handle) : nullptr;
  PgnSession *session = sh ? sh->session : nullptr;
  int sts = pgnCheckInitialized(kFunc, session);
  if (sts != STS_OK) return sts;
  OST_DEBUG(session, "ENTER %s: sh=%p\n", kFunc, static_cast<void *>(sh));
  if (to_lsu) {
    OST_INFO(session, "to_lsu = %.1023s sh = %p\n", to_lsu->lsu_name, to_lsu->server_handle);
  } else {
    OST_INFO(session, "to_lsu is NULL\n");
  }
  if (to_image)
    OST_INFO(session, "to_image = %.1023s img_date = %.31s img_flags = 0x%x\n", to_image->basename,
             to_image->date, to_image->value_b);
  if (from_lsu)
    OST_INFO(session, "from_lsu = %.1023s sh = %p\n", from_lsu->lsu_name, from_lsu->server_handle);
  if (from_image)
    OST_INFO(session, "from_image = %.1023s img_date = %.31s img_flags = 0x%x\n",
             from_image->basename, from_image->date, from_image->value_b);
  OST_INFO(session, "imgset = %s eventflags = 0x%x\n", imageset ? imageset : "", eventflags);

  OstAsyncOp *made = nullptr;
  // Exits from here on pass through this lambda. On failure it frees the handle and stores null in
  // *op, so the caller never receives a half-built operation. It also copes with a null op, since
  // that case is reported through it too.
  auto done = [&](int code) {
    if (code != STS_OK) {
      free(made);
      made = nullptr;
    }
    if (op) *op = made;
    PGN_LOG_EXIT(session, kFunc, code, "sh=%p opid=%p\n", static_cast<void *>(sh),
                 static_cast<void *>(made));
    return code;
  };
  if (!op) {
    OST_ERROR(session, "Opid is Null\n");
    return done(STS_EINVAL);
  }
  *op = nullptr;
  if (!from_image) {
    OST_ERROR(session, "From image def is Null\n");
    return done(STS_EINVAL);
  }
  if (!to_image) {
    OST_ERROR(session, "To image def is Null\n");
    return done(STS_EINVAL);
  }
  if (!sh) {
    OST_ERROR(session, "Server handle is Null\n");
    return done(STS_EINVAL);
  }
  if (!sh->conn) {
    OST_ERROR(session, "Server Handle has no Connection object\n");
    return done(STS_EINVAL);
  }
  made = static_cast<OstAsyncOp *>(calloc(1, sizeof *made));
  if (!made) {
    OST_ERROR(session, "Memory Allocation for Opid handle failed\n");
    return done(STS_ENOMEM);
  }
  made->server = sh;
  AsyncDefs defs;
  defs.haveTo = ostAllocImageDefV10Strings(&defs.to) == 0;
  defs.haveFrom = defs.haveTo && ostAllocImageDefV10Strings(&defs.from) == 0;
  if (!defs.haveTo || !defs.haveFrom) {
    OST_ERROR(session, "Memory allocation failure\n");
    return done(STS_ENOMEM);
  }
  ostCopyImageDefV10(&defs.to, const_cast<PgnImageDefV11 *>(to_image), OST_COPY_TO_MSG);
  ostCopyImageDefV10(&defs.from, const_cast<PgnImageDefV11 *>(from_image), OST_COPY_TO_MSG);

  // Bounded copies: a host record's text need not end within its field.
  std::string toLsu = to_lsu ? std::string(to_lsu->lsu_name, strnlen(to_lsu->lsu_name, 1023)) : "";
  // The copies are writable and end in a zero byte. An empty string still gives a valid pointer to
  // its terminator, so the message pointers are never null.
  std::string fromLsu(from_lsu->lsu_name, strnlen(from_lsu->lsu_name, 1023));
  std::string set = imageset ? std::string(imageset, strnlen(imageset, 255)) : "";
  ost_async_copy_image_req req{&toLsu[0], to_lsu ? 0 : 1, defs.to,   &fromLsu[0],
                               defs.from, &set[0],        eventflags};
  OstRequest<ost_status_text_rep> r(sh->conn, OST_ASYNC_COPY_IMAGE_V11);
  sts = r.send(&req, "Message(OST_ASYNC_COPY_IMAGE_V11) Send Failed:%s\n",
               "Reply for OST_ASYNC_COPY_IMAGE_V11 is NULL\n");
  if (sts != STS_OK) return done(sts);
  if (r.status() != 0) {
    OST_ERROR(session, "Received error(%d) from server\n", r.status());
    return done(ostServerErrortoStsErr(r.status()));
  }
  bounded_strcpy(made->op_id, r.get() && r->text ? r->text : "", sizeof made->op_id);
  // The reference is taken only after the server has accepted the copy, so the failure paths above
  // have no count to undo.
  sh->refcnt++;
  return done(STS_OK);
}

// ---- the pair of image handles ----------------------------------------------------

namespace {

// What one flush of a pair needs besides the extent.
struct DupPair {
  // The strings that req points to belong to pgn_flush_accumulated_source and must stay alive
  // until ostDupFlushExtent returns.
  OstImageHandle *source, *target;
  ost_copy_extent_req req;
};

PgnSession *dupSession(void *ctx) { return static_cast<DupPair *>(ctx)->source->host_session; }

// Reserves on the target's server, whereas dupSend talks to the source's server. The two handles
// may therefore use different connections within one flush.
int dupReserve(void *ctx, uint64_t bytes) {
  OstImageHandle *t = static_cast<DupPair *>(ctx)->target;
  ost_reserve_lsuspace_req req{t->server_image_id, bytes};
  OstRequest<ost_status_reply> r(t->server->conn, OST_RESERVE_LSUSPACE);
  int sts = r.send(&req, "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                   "Reply for OST_RESERVE_LSUSPACE is NULL\n");
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    OST_ERROR(dupSession(ctx), "Received error(%d) from server\n", r.status());
    return ostServerErrortoStsErr(r.status());
  }
  return STS_OK;
}

// Takes no result from the call, so a failed return of space does not replace the error that the
// flush is about to report.
void dupGiveBack(void *ctx, uint64_t bytes) {
  OstImageHandle *t = static_cast<DupPair *>(ctx)->target;
  pgnSendWriteImage(t->server->conn, t->server_image_id, bytes);
}

// Fills in the parts of the request that vary and reuses the rest from the pair. A nonzero server
// status still returns STS_OK here, because ostDupFlushExtent must see the raw status to tell a
// busy stream from a real failure.
int dupSend(void *ctx, uint64_t so, uint64_t to, uint64_t len, int32_t first, int32_t *status,
            uint64_t *copied) {
  DupPair *p = static_cast<DupPair *>(ctx);
  OstServerHandle *src = p->source->server;
  p->req.src_offset = so;
  p->req.target_offset = to;
  p->req.length = len;
  p->req.value = first;
  OstRequest<ost_copy_extent_rep> r(src->conn, OST_COPY_EXTENT);
  int sts = r.send(&p->req, "Message(OST_COPY_EXTENT) Send Failed:%s\n",
                   "Reply for OST_COPY_EXTENT is NULL\n");
  if (sts != STS_OK) return sts;
  *status = r.status();
  *copied = r.get() ? r->bytes : 0;
  // The detail of a refusal, at the level the wait or the failure calls for.
  if (*status != 0)
    ostLogServerStatus(src, OST_COPY_EXTENT, *status == (int32_t)OST_STATUS_NO_REPL_STREAM ? 3 : 4);
  return STS_OK;
}

void dupSleep(void *, unsigned seconds) { sleep(seconds); }
time_t dupNow(void *) { return time(nullptr); }

bool dmKind(uint32_t t) {
  return t == OST_TRANSPORT_DM || t == OST_TRANSPORT_DM_NAS || t == OST_TRANSPORT_LOXEN ||
         t == OST_TRANSPORT_ZAVO;
}

int flushSource(void *ctx, uint64_t keep) {
  return pgn_flush_accumulated_source(static_cast<OstImageHandle *>(ctx), keep);
}

}  // namespace

// Checks that the two handles point at each other, releases the local files, then sends through
// ostDupFlushExtent. The pairing survives the flush, even with keep 0, so later ranges of the same
// two images can go on accumulating.
int pgn_flush_accumulated_source(OstImageHandle *S, uint64_t keep) {
  static const char kFunc[] = "pgn_flush_accumulated_source";
  if (!S || !S->opdup_partner) return STS_EINVAL;
  PgnSession *s = S->host_session;
  OstImageHandle *T = S->opdup_partner;
  auto fail = [&](int code) {
    S->opdup_flags |= 0x2;
    T->opdup_flags |= 0x2;
    PGN_LOG_EXIT(s, kFunc, code, "\n");
    return code;
  };
  if (T->opdup_partner != S) {
    OST_ERROR(s, "target ih 0x%p not partnered with source ih 0x%p\n", static_cast<void *>(T),
              static_cast<void *>(S));
    return fail(STS_ESOFTWARE);
  }
  // partner_type describes the partner, not the handle itself: the source holds 2 because its
  // partner is the target, and the target holds 1.
  if (S->partner_type != 2) {
    OST_ERROR(s, "%s: wrong image partner_type %d, expected partner_type OPDUP_TGTIMG\n",
              S->image_name, S->partner_type);
    return fail(STS_ESOFTWARE);
  }
  if (T->partner_type != 1) {
    OST_ERROR(s, "%s: wrong image partner_type %d, expected partner_type OPDUP_SRCIMG\n",
              T->image_name, T->partner_type);
    return fail(STS_ESOFTWARE);
  }
  if (S->opdup.length < keep) {
    OST_ERROR(s, "%s: pending extent length %llu less than requested remainder %llu\n", kFunc,
              (unsigned long long)S->opdup.length, (unsigned long long)keep);
    return fail(STS_ESOFTWARE);
  }
  // With nothing to send, the call ends before any file is closed and before the first-flush bits
  // are used up.
  if (S->opdup.length == keep) return STS_OK;
  int sts = STS_OK;
  // The appliance reads the source itself: our handles on it go first.
  if (S->nas_fd >= 0) {
    ostNasClose(S->nas_fd);
    S->nas_fd = -1;
  }
  if (S->dm_file) {
    int rc = dm_close(S->dm_file);
    // The pointer is cleared before the result is examined, so a failed close is not tried again
    // on the same file.
    S->dm_file = nullptr;
    if (rc != 0) {
      OST_ERROR(s, "dm_close(%s) returned error:%s\n", S->image_name, lib_err_name(rc));
      return fail(libErrToStsErr(rc));
    }
  }
  int32_t first = 0;
  // Flag 0x1 stands for the source's first flush and 0x2 for the target's. The op_bits marks make
  // later flushes of the same handle leave its flag out, and retries inside one flush repeat the
  // same value.
  if (!(S->op_bits & OST_OP_OPDUP_SRC_FLUSHED)) {
    first |= 0x1;
    S->op_bits |= OST_OP_OPDUP_SRC_FLUSHED;
  }
  if (!(T->op_bits & OST_OP_OPDUP_TGT_FLUSHED)) {
    first |= 0x2;
    T->op_bits |= OST_OP_OPDUP_TGT_FLUSHED;
  }
  const bool backupExec = T->opdup_flags & 0x1;
  if (backupExec && dmKind(T->transport) && T->dm_file) {
    int rc = dm_close(T->dm_file);
    T->dm_file = nullptr;
    if (rc != 0) {
      OST_ERROR(s, "dm_close(%p) returned error:%s\n", static_cast<void *>(T), lib_err_name(rc));
      return fail(libErrToStsErr(rc));
    }
  }
  // Bounded copies of the target's names, as the request carries them.
  OstServerHandle *tsh = T->server;
  std::string server(tsh->server_name, strnlen(tsh->server_name, 494));
  std::string repl(tsh->repl_addr, strnlen(tsh->repl_addr, 511));
  std::string lsu(T->lsu_name, strnlen(T->lsu_name, 1023));
  std::string image(T->image_name, strnlen(T->image_name, 1060));
  DupPair pair{S, T, {}};
  pair.req.src_handle = S->server_image_id;
  pair.req.target_server = &server[0];
  pair.req.target_repl_addr = &repl[0];
  // The request carries the LSU name in target_base_name and the image name in target_date,
  // whatever the field names suggest.
  pair.req.target_base_name = &lsu[0];
  pair.req.target_date = &image[0];
  pair.req.timeout = ostSettings.OPDUP_TIMEOUT;
  const OstDupOps ops = {s, dupReserve, dupGiveBack, dupSend, dupSleep, dupNow};
  sts = ostDupFlushExtent(&S->opdup, keep, first, ostSettings.OPDUP_TIMEOUT, &ops, &pair);
  if (backupExec && T->transport != OST_TRANSPORT_NAS && !T->dm_file) {
    // Runs after a failed send as well, so a BackupExec target gets its file back either way. An
    // earlier error is kept in preference to the result of the reopen.
    int rc = ost_dm_reopen(tsh, T);
    if (sts == STS_OK) sts = rc;
  }
  if (sts != STS_OK) return fail(sts);
  PGN_LOG_EXIT(s, kFunc, sts, "\n");
  return sts;
}

// Validates the pair, clips the range to the source's size and hands it to ostDupAdd. Success
// means the range was accepted; its bytes may still be waiting in the source's extent.
int pgn_copy_extent(OstImageHandle *T, uint64_t to, OstImageHandle *S, uint64_t so, uint64_t n,
                    int flags, uint64_t *copied) {
  static const char kFunc[] = "pgn_copy_extent";
  PgnSession *s = T ? T->host_session : nullptr;
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!T || !S || !copied || !T->server || !S->server) return STS_EINVAL;
  OST_TRACE(s,
            "ENTER %s: to_image=%p, to_offset=%lld, from_image=%p, from_offset=%lld, len=%lld, "
            "flags=0x%x\n",
            kFunc, static_cast<void *>(T), (long long)to, static_cast<void *>(S), (long long)so,
            (long long)n, flags);
  *copied = 0;
  auto done = [&](int code) {
    // *copied is still 0 on the failure paths, so only accepted ranges add to the total. The total
    // counts them when they are accepted, not when they are sent.
    T->bytes_written += *copied;
    if (ostGetLogLevel() == OST_LOG_DEBUG &&
        time(nullptr) - T->last_stats_log >= OST_STATS_LOG_SECS) {
      T->last_stats_log = time(nullptr);
      OST_DEBUG(s, "%s: to_image=%p, from_image=%p, total bytes written=%lld\n", kFunc,
                static_cast<void *>(T), static_cast<void *>(S), (long long)T->bytes_written);
    }
    if (code == STS_OK || pgnExitIsQuiet(code))
      OST_TRACE(s, "EXIT %s: (%s:%d) to_image=%p, from_image=%p, len=%lld, bytescopied=%lld\n",
                kFunc, getStsErrStr(code), code, static_cast<void *>(T), static_cast<void *>(S),
                (long long)n, (long long)*copied);
    else
      OST_ERROR(s, "EXIT %s: (%s:%d) to_image=%p, from_image=%p, len=%lld, bytescopied=%lld\n",
                kFunc, getStsErrStr(code), code, static_cast<void *>(T), static_cast<void *>(S),
                (long long)n, (long long)*copied);
    return code;
  };
  // An image is never paired with itself, and only a writable one is a target.
  if (T == S || !(T->open_mode & 0x1)) return done(STS_EINVAL);
  // Rejecting such offsets first keeps image_size - so above zero in the calculations below.
  if (so >= S->image_size) {
    OST_ERROR(s, "Reading an offset beyond file size\n");
    return done(STS_EINVAL);
  }
  if (flags & OST_COPY_TO_END) n = S->image_size - so;
  if (flags & OST_COPY_APPEND) {
    if (ostNasSize(T->nas_fd, &to) != 0) {
      int e = errno;
      OST_ERROR(s, "fstat failed with error %d\n", e);
      return done(errnoToStsErr(e));
    }
  }
  // A range past the end is shortened, not refused: with a size of 100, offset 90 and length 50, d
  // is 10.
  const uint64_t d = n < S->image_size - so ? n : S->image_size - so;
  // Both handles must be free to form a pair. Afterwards each call has to name the same two images
  // in the same roles, since the source holds room for just one pending extent.
  if (!S->opdup_partner && !T->opdup_partner) {
    S->opdup_partner = T;
    S->partner_type = 2;
    T->opdup_partner = S;
    T->partner_type = 1;
    S->opdup = OstDupExtent{0, 0, 0};
  } else if (S->opdup_partner != T || T->opdup_partner != S || S->partner_type != 2 ||
             T->partner_type != 1) {
    OST_ERROR(s, "unexpected image handle relationship\n");
    return done(STS_EINVAL);
  }
  sts = ostDupAdd(&S->opdup, so, to, d, ostSettings.OPDUP_MBYTES, T->opdup_flags & 0x1,
                  flushSource, S, s);
  if (sts != STS_OK) return done(sts);
  *copied = d;
  return done(STS_OK);
}
