// Accumulation and sending of copy-extent requests (see pgnopdup.h).
#include "plugin/pgnopdup.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/lib_util.h"
#include "plugin/log.h"
#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnserver.h"
#include "plugin/util.h"

namespace {

const uint64_t kMiB = 1048576;

uint32_t saneMbytes(uint32_t mbytes) { return mbytes >= 1 && mbytes <= 4095 ? mbytes : 1024; }

}  // namespace

uint64_t ostDupThresholdBytes(uint32_t mbytes) { return saneMbytes(mbytes) * kMiB; }

int ostDupFlushExtent(OstDupExtent *acc, uint64_t keep, int32_t first_flags, uint32_t timeout,
                      const OstDupOps *ops, void *ctx) {
  if (!acc || !ops) return STS_EINVAL;
  if (acc->length < keep) {
    OST_ERROR(ops->session, "%s: pending extent length %llu less than requested remainder %llu\n",
              "pgn_flush_accumulated_source", (unsigned long long)acc->length,
              (unsigned long long)keep);
    return STS_ESOFTWARE;
  }
  if (acc->length == 0) return 0;
  const uint64_t n = acc->length - keep;
  if (n == 0) return 0;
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
    if (rc != 0) {
      ops->give_back(ctx, n);
      return rc;
    }
    if (status == (int32_t)OST_STATUS_NO_REPL_STREAM) {
      if (timeout != 0 && ops->now(ctx) - start >= (time_t)timeout) {
        OST_ERROR(ops->session,
                  "Time exceeded (%d seconds) while waiting for free replication stream\n",
                  (int)timeout);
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
    if (copied < n) ops->give_back(ctx, n - copied);
    return STS_ESOFTWARE;
  }
}

int ostDupAdd(OstDupExtent *acc, uint64_t so, uint64_t to, uint64_t d, uint32_t mbytes,
              int backup_exec, OstDupFlushFn flush, void *ctx, PgnSession *session) {
  if (!acc || !flush) return STS_EINVAL;
  if (d == 0) return 0;
  int rc;
  if (acc->length == 0) {
    *acc = OstDupExtent{so, to, d};
  } else if (so == acc->source_offset + acc->length && to == acc->target_offset + acc->length) {
    acc->length += d;
  } else if (so + d == acc->source_offset && to + d == acc->target_offset) {
    acc->source_offset -= d;
    acc->target_offset -= d;
    acc->length += d;
  } else {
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
      uint64_t keep = m < acc->length ? acc->length - m : 0;
      OST_INFO(session,
               "Flushing accumulated copy extent request from offset: %llu, length: %llu\n",
               (unsigned long long)acc->source_offset, (unsigned long long)(acc->length - keep));
      uint64_t before = acc->length;
      if ((rc = flush(ctx, keep)) != 0) {
        OST_ERROR(session, "Failed to flush pending copy requests\n");
        return rc;
      }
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
  ost_image_def_v11 to{}, from{};
  bool haveTo = false, haveFrom = false;
  ~AsyncDefs() {
    if (haveTo) ostFreeImageDefV10Strings(&to);
    if (haveFrom) ostFreeImageDefV10Strings(&from);
  }
};

}  // namespace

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
  sh->refcnt++;
  return done(STS_OK);
}
