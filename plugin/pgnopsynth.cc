// Merging and sending of include-in-image requests (see pgnopsynth.h).
#include "plugin/pgnopsynth.h"

#include <string.h>
#include <time.h>

#include "lib/dm.h"
#include "lib/lib_err.h"
#include "plugin/log.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnwrcache.h"
#include "plugin/pgnzavo.h"
#include "plugin/pgnserver.h"
#include "plugin/util.h"

namespace {

// Merges adjacent include-in-image ranges of a source and target image and sends them to the
// target's server in multiples of a flush unit. pgn_include_in_image checks the handles, then
// either stitches the range at once through the ZAVO adapters or passes it to ostSynthInclude.
// That function keeps the pending range in the source's link and calls opsynth_flush, which
// reaches sendInclude through OstSynthOps. Both links of a pair must agree on partner and role.
// Once a flush fails, the failed marks on both links make later includes stop with STS_EABORT.
const char kWho[] = "dm_optimized_copy";

const char *nameOf(const OstSynthOps *ops, const OstSynthLink *l) {
  const char *n = ops->name ? ops->name(l) : nullptr;
  return n ? n : "?";
}

// Overwrites both links without looking at them, so earlier pending ranges must already have been
// flushed. Only the source's link holds offsets and length; the target's link just points back.
void startPending(OstSynthLink *target, uint64_t to, OstSynthLink *source, uint64_t so,
                  uint64_t len) {
  source->partner = target;
  source->role = OST_OPSYNTH_SOURCE;
  source->source_offset = so;
  source->target_offset = to;
  source->length = len;
  target->partner = source;
  target->role = OST_OPSYNTH_TARGET;
}

}  // namespace

// Sends all but the last remainder bytes, from the front of the range. A link that is unpaired or
// is not in the source role has nothing to send and returns 0. A remainder of 0 also dissolves the
// pair, while a larger one keeps it open for more ranges.
int opsynth_flush(OstSynthLink *source, uint64_t remainder, const OstSynthOps *ops, void *ctx) {
  if (!source || !ops) return STS_EINVAL;
  OstSynthLink *target = source->partner;
  if (!target || source->role != OST_OPSYNTH_SOURCE) return 0;
  // Clipping keeps the unsigned subtraction below from wrapping; a remainder as large as the range
  // sends nothing.
  if (remainder > source->length) remainder = source->length;
  const uint64_t n = source->length - remainder;
  OST_DEBUG(ops->session, "%s: ih=%p, rem_length=%lld, flush_length=%lld\n", "opsynth_flush",
            (void *)source, (long long)remainder, (long long)n);
  int rc = 0;
  if (n != 0) {
    OST_DEBUG(ops->session,
              "%s: sending include in image req to server: target_ih=%p, target_offset=%llu, "
              "source_ih=%p, source_offset=%llu, len=%llu\n",
              "opsynth_flush", target->owner, (unsigned long long)source->target_offset,
              source->owner, (unsigned long long)source->source_offset, (unsigned long long)n);
    rc = ops->send(ctx, source, target, source->source_offset, source->target_offset, n);
    if (rc == 0) {
      // Both offsets move together, so the kept tail still describes matching positions. Sending
      // 200 of 250 bytes from source 0 and target 1000 leaves 50 bytes at 200 and 1200.
      source->source_offset += n;
      source->target_offset += n;
      source->length -= n;
    } else {
      // The range stays where it was, and both images are marked because the target now lacks part
      // of its content. The marks outlive the unlinking below, so pairing either image anew does
      // not get past them.
      source->failed = 1;
      target->failed = 1;
      OST_ERROR(ops->session,
                "Error (%d) flushing opsynth extents for source %s and target image set %s.\n", rc,
                nameOf(ops, source), nameOf(ops, target));
    }
  }
  // This happens after a failed send too, so a final flush leaves neither link pointing at the
  // other. The pending range is dropped then, and the returned code and the failed marks are what
  // remain of it.
  if (remainder == 0) {
    source->partner = nullptr;
    source->role = 0;
    source->source_offset = source->target_offset = source->length = 0;
    target->partner = nullptr;
    target->role = 0;
  }
  return rc;
}

// Drops the pair without sending, so pending bytes are lost unless they were flushed before. It
// can be called on either end or on an unpaired link, and it leaves the failed marks alone.
void ostSynthUnlink(OstSynthLink *link) {
  if (!link) return;
  OstSynthLink *other = link->partner;
  OstSynthLink *source = link->role == OST_OPSYNTH_SOURCE ? link : other;
  if (source) source->source_offset = source->target_offset = source->length = 0;
  link->partner = nullptr;
  link->role = 0;
  if (other) {
    other->partner = nullptr;
    other->role = 0;
  }
}

// Accepts either end of a pair and finds the source end, since that is where the range is kept.
// Afterwards the pair is dissolved, whether or not the send succeeded.
int ostSynthFlushAll(OstSynthLink *link, const OstSynthOps *ops, void *ctx) {
  if (!link || !link->partner) return 0;
  return opsynth_flush(link->role == OST_OPSYNTH_SOURCE ? link : link->partner, 0, ops, ctx);
}

// Tries to extend the pending range at either end, otherwise flushes and starts a new one, then
// sends whole flush units. *included becomes len only if everything succeeded, and it reports
// acceptance, since a tail may still be pending.
int ostSynthInclude(OstSynthLink *target, uint64_t to, OstSynthLink *source, uint64_t so,
                    uint64_t len, uint64_t *included, const OstSynthOps *ops, void *ctx) {
  if (!included) return STS_EINVAL;
  *included = 0;
  if (!target || !source || !ops || target == source) return STS_EINVAL;
  if (target->failed || source->failed) {
    OST_ERROR(ops->session,
              "Previous flush of opsynth extents failed on this image set. Source: %s. Target: "
              "%s. Aborting ...\n",
              nameOf(ops, source), nameOf(ops, target));
    return STS_EABORT;
  }
  int rc = 0;
  bool merged = false;
  // All three tests are needed: the same two images may be linked with their roles swapped, and
  // then the pending range runs the other way and must not be extended.
  if (source->partner == target && target->partner == source &&
      source->role == OST_OPSYNTH_SOURCE) {
    OST_DEBUG(ops->session, "%s: case 2, updating cache\n", kWho);
    if (so == source->source_offset + source->length &&
        to == source->target_offset + source->length) {
      OST_DEBUG(ops->session,
                "%s: adjucent (subsequent block) include in image request, caching request\n",
                kWho);
      // Both sides have to continue the range. With source 0, target 1000 and length 100 pending,
      // a range at 100 and 1100 joins it, but one at 100 and 2000 does not.
      source->length += len;
      merged = true;
    } else if (source->source_offset == so + len && source->target_offset == to + len) {
      OST_DEBUG(ops->session,
                "%s: adjucent (previous block) include in image request, caching request\n", kWho);
      // The new range lies directly before the pending one in both images, so the start moves back
      // by len and the end stays where it was.
      source->source_offset -= len;
      source->target_offset -= len;
      source->length += len;
      merged = true;
    } else {
      OST_DEBUG(ops->session,
                "%s: out of order include in image request, calling flush and starting over\n",
                kWho);
    }
  } else if (!source->partner && !target->partner) {
    OST_DEBUG(ops->session, "%s: case 1, updating cache\n", kWho);
  }
  if (!merged) {
    // Whatever either image has pending, in any role, goes out before the
    // links are reused; on failure the new range is not recorded.
    if ((rc = ostSynthFlushAll(source, ops, ctx)) == 0) rc = ostSynthFlushAll(target, ops, ctx);
    // If the two were paired with each other, the first flush has already unlinked both and the
    // second finds nothing to do. The second matters when the target is still paired with a
    // different image.
    if (rc == 0) startPending(target, to, source, so, len);
  }
  if (rc == 0 && source->length >= OST_OPSYNTH_FLUSH_UNIT) {
    // Only whole units leave now. If the unit were 100, a length of 250 would send 200 and keep
    // 50, while a length of 200 would give a remainder of 0 and so dissolve the pair as well.
    const uint64_t rem = source->length % OST_OPSYNTH_FLUSH_UNIT;
    OST_DEBUG(ops->session,
              "flushing cached include in image request offset: %llu, length: %llu, remainder: "
              "%llu\n",
              (unsigned long long)source->source_offset, (unsigned long long)source->length,
              (unsigned long long)rem);
    rc = opsynth_flush(source, rem, ops, ctx);
  }
  if (rc != 0) {
    OST_ERROR(ops->session,
              "Optimized copy using DM transport failed on this image set. Source: %s. Target: %s. "
              "Source offset %llu, Target offset %llu, length %llu \n",
              nameOf(ops, source), nameOf(ops, target), (unsigned long long)so,
              (unsigned long long)to, (unsigned long long)len);
    return rc;
  }
  *included = len;
  return 0;
}

// ---- on image handles ----------------------------------------------------------------

namespace {

// Valid only once owner is set, which pgn_include_in_image does for both links before it queues a
// range.
OstImageHandle *imageOf(OstSynthLink *l) { return static_cast<OstImageHandle *>(l->owner); }

// Lets go of an image's data-mover file so that the appliance's include
// meets every byte written before it.  true when there was one to close.
int releaseDmFile(OstImageHandle *h, bool *closed) {
  *closed = false;
  if (!h->dm_file) return STS_OK;
  OST_DEBUG(h->host_session, "calling dm_close for image: %s\n", h->image_name);
  int rc = dm_close(h->dm_file);
  // The pointer is cleared and the file counts as closed even when dm_close fails, so sendInclude
  // still reopens it and the caller still gets the error.
  h->dm_file = nullptr;
  *closed = true;
  if (rc == 0) return STS_OK;
  OST_ERROR(h->host_session, "dm_close(%s) returned error:%s\n", h->image_name, lib_err_name(rc));
  return libErrToStsErr(rc);
}

int reopenDmFile(OstImageHandle *h) {
  OST_DEBUG(h->host_session, "reopening image: %s\n", h->image_name);
  int rc = ost_dm_reopen(h->server, h);
  if (rc != STS_OK)
    OST_ERROR(h->host_session, "ost_dm_reopen(%s) returned error:%d\n", h->image_name, rc);
  return rc;
}

// One include request: both data-mover files are closed around it and
// opened again afterwards, whatever the answer, so that the images stay
// usable for their close.
int sendInclude(void *, OstSynthLink *source, OstSynthLink *target, uint64_t so, uint64_t to,
                uint64_t n) {
  static const char kSend[] = "opsynth_include_in_image_req_send";
  OstImageHandle *S = imageOf(source), *T = imageOf(target);
  PgnSession *s = T->host_session;
  OST_DEBUG(s, "%s: calling opsynth_include_in_image_req_send, length=%llu\n", "opsynth_flush",
            (unsigned long long)n);
  bool tClosed = false, sClosed = false;
  // The source file is closed only if the target's close succeeded, and the request goes out only
  // if both did. The two closed flags record how far this got, so only files that were really let
  // go are opened again.
  int sts = releaseDmFile(T, &tClosed);
  if (sts == STS_OK) sts = releaseDmFile(S, &sClosed);
  if (sts == STS_OK) {
    ost_include_in_image_req req{S->server_image_id, so, T->server_image_id, to, n};
    // The request travels on the target server's connection and names both images by their server
    // ids.
    OstRequest<ost_include_in_image_rep> r(T->server->conn, OST_INCLUDE_IN_IMAGE);
    sts = r.send(&req, "Message(OST_INCLUDE_IN_IMAGE) Send Failed:%s\n",
                 "Reply for OST_INCLUDE_IN_IMAGE is NULL\n");
    if (sts == STS_OK && r.status() != 0) {
      sts = ostServerErrortoStsErr(r.status());
      OST_ERROR(s, "Recieved error(%d) from server\n", sts);
    }
  }
  if (sClosed) {
    int rc = reopenDmFile(S);
    // A reopen error is reported only if nothing failed earlier, so the first cause reaches the
    // caller.
    if (sts == STS_OK) sts = rc;
  }
  if (tClosed) {
    int rc = reopenDmFile(T);
    if (sts == STS_OK) sts = rc;
  }
  PGN_LOG_EXIT(s, kSend, sts, "source_ih=%p, target_ih=%p, len=%lld\n", static_cast<void *>(S),
               static_cast<void *>(T), (long long)n);
  return sts;
}

// A link without an owner yields null, which nameOf turns into a question mark for the log.
const char *imageName(const OstSynthLink *l) {
  return l->owner ? static_cast<const OstImageHandle *>(l->owner)->image_name : nullptr;
}

// The callbacks find their handles through each link's owner, which is why the flush calls in this
// file pass a null ctx.
OstSynthOps opsOf(OstImageHandle *h) {
  return OstSynthOps{h->host_session, sendInclude, imageName};
}

}  // namespace

// Works for an image in either role and returns 0 when it has no partner. After it the image is
// unpaired, so a later include starts a new range.
int ostSynthFlushImage(OstImageHandle *h) {
  if (!h) return STS_EINVAL;
  const OstSynthOps ops = opsOf(h);
  return ostSynthFlushAll(&h->opsynth, &ops, nullptr);
}

namespace {

// The stitching road: the source's BLOB bytes go into the target's BLOB by
// tag, through both images' deduplication adapters.
int stitch(OstImageHandle *T, uint64_t to, OstImageHandle *S, uint64_t so, uint64_t len,
           uint64_t *included) {
  PgnSession *s = T->host_session;
  int sts = STS_OK;
  // Both images need an adapter state, and an existing one is reused. An image whose transport is
  // not a ZAVO kind cannot get one and ends the stitch with STS_EINVAL.
  for (OstImageHandle *h : {T, S}) {
    if (h->zavo_state) continue;
    sts = pgnIsZavoKind(h->transport) ? ost_init_zavo_iopath(h) : STS_EINVAL;
    if (sts != STS_OK) {
      OST_ERROR(s, "ost_init_zavo_iopath failed for image %s.\n", h->image_name);
      break;
    }
  }
  // Bytes still held in the target's write cache go out before the stitch, and the image and BLOB
  // offsets traced below are those after that flush.
  if (sts == STS_OK && T->write_cache && T->write_cache->used) {
    sts = wrCacheFlush(T->write_cache);
    if (sts != STS_OK) OST_ERROR(s, "write_behind_cache_flush failed for image %s.\n", T->image_name);
  }
  if (sts == STS_OK) {
    OST_TRACE(s, "After flushing wbc: current_image_offset=%llu, current_blob_offset=%llu\n",
              (unsigned long long)T->zavo_state->image_offset,
              (unsigned long long)T->zavo_state->blob_offset);
    OST_DEBUG(s, "lsu reserve space size is %llu\n", (unsigned long long)len);
    sts = pgnzavo_reserve_lsu(T, len, 1);
    // Only a lack of space leads to the second attempt with a last argument of 0; other errors
    // from the first attempt stand.
    if (sts == STS_ENOSPC) sts = pgnzavo_reserve_lsu(T, len, 0);
    if (sts != STS_OK) OST_ERROR(s, "Reserving space on target lsu failed for image %s.\n", T->image_name);
  }
  if (sts == STS_OK) {
    uint64_t stitched = 0;
    sts = pgnzavo_include_in_image(S, so, len, T, to, &stitched);
    if (sts == STS_OK) {
      OST_DEBUG(s, "ZAVO stitching succeeded on this image set. Source: %s. Target: %s. Length %llu \n",
                S->image_name, T->image_name, (unsigned long long)len);
      *included = stitched;
    } else {
      OST_ERROR(s,
                "ZAVO stitch failed on this image set. Source: %s. Target: %s. Source offset %llu, "
                "Target offset %llu, length %llu \n",
                S->image_name, T->image_name, (unsigned long long)so, (unsigned long long)to,
                (unsigned long long)len);
      // Only a failed stitch marks the images. The earlier steps stop before the include call, so
      // their errors leave later includes possible.
      T->opsynth.failed = S->opsynth.failed = 1;
    }
  }
  if (sts != STS_OK)
    OST_ERROR(s,
              "Optimized copy using ZAVO transport failed on this image set. Source: %s. Target: "
              "%s. Source offset %llu, Target offset %llu, length %llu \n",
              S->image_name, T->image_name, (unsigned long long)so, (unsigned long long)to,
              (unsigned long long)len);
  return sts;
}

}  // namespace

// Chooses between two routes: a ZAVO target on server version 6 is stitched immediately, and other
// accepted requests are queued through ostSynthInclude. The checks come first so that a refused
// call changes neither the links nor the server flags.
int pgn_include_in_image(OstImageHandle *T, uint64_t to, OstImageHandle *S, uint64_t so,
                         uint64_t len, uint64_t *included) {
  static const char kFunc[] = "pgn_include_in_image";
  const double start = ostNowSeconds();
  // This return comes before the done lambda, which reads *included and would otherwise follow a
  // null pointer.
  if (!included) return STS_EINVAL;
  *included = 0;
  PgnSession *s = T ? T->host_session : nullptr;
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  OST_DEBUG(s,
            "ENTER %s: target_ih=%p, target_offset=%llu, source_ih=%p, source_offset=%llu, "
            "len=%llu\n",
            kFunc, static_cast<void *>(T), (unsigned long long)to, static_cast<void *>(S),
            (unsigned long long)so, (unsigned long long)len);
  auto done = [&](int code) {
    if (T) {
      // Time is charged to the target on failure as well, but bytes only on success. Queued ranges
      // count as included as soon as they are accepted.
      double e = ostNowSeconds() - start;
      T->include_seconds += e;
      T->loxen_seconds += e;
      if (code == STS_OK) T->bytes_included += *included;
    }
    PGN_LOG_EXIT(s, kFunc, code, "source_ih=%p, target_ih=%p, bytes_included=%llu\n",
                 static_cast<void *>(S), static_cast<void *>(T), (unsigned long long)*included);
    return code;
  };
  if (!T || !S || T == S || !T->server || !S->server || !T->server->conn)
    return done(STS_EINVAL);
  if (so >= S->image_size) {
    OST_ERROR(s, "reading an offset beyond file size\n");
    return done(STS_EINVAL);
  }
  // An overlong range is refused, not shortened as in pgn_copy_extent: with a size of 100 and
  // offset 90, a length of 20 fails. The offset check above keeps the subtraction from wrapping.
  if (len > S->image_size - so) return done(STS_EINVAL);
  if (!(T->open_mode & 0x1)) return done(STS_EINVAL);  // the target must be writable
  if (T->opsynth.failed || S->opsynth.failed) {
    OST_ERROR(s,
              "Previous flush of opsynth extents failed on this image set. Source: %s. Target: "
              "%s. Aborting ...\n",
              S->image_name, T->image_name);
    return done(STS_EABORT);
  }
  T->server->flags |= OST_SH_FLAG_OPSYNTH;
  const uint16_t version = T->server->conn->server_version;
  if (T->transport == OST_TRANSPORT_LOXEN && version == 6) {
    const char text[] = "Loxen not supported for 'Accelerator' and 'Synthetic backup' features.";
    process_admin_alert(0, T, text, 4);
    return done(STS_ENOTSUP);
  }
  // The bit makes a run of includes count as one extent: while it stays set, further calls leave
  // synth_extents unchanged.
  if (!(T->op_bits & OST_OP_LAST_INCLUDE)) {
    T->synth_extents++;
    T->op_bits |= OST_OP_LAST_INCLUDE;
  }
  if (T->transport == OST_TRANSPORT_ZAVO && version == 6) return done(stitch(T, to, S, so, len, included));
  if (T->transport == OST_TRANSPORT_LOXEN && T->zavo_state && T->zavo_state->store) {
    // A Loxen target with an adapter store has its BLOB finished before the range is queued. If
    // that fails, the call ends with nothing recorded.
    int rc = finish_blob_in_image(T);
    if (rc != STS_OK) {
      OST_ERROR(s, "Failed to set the tag in the image %s\n", T->image_name);
      return done(rc);
    }
  }
  // The owners are set on each call before the links are used, because sendInclude and the log
  // names reach the image handles only through them.
  T->opsynth.owner = T;
  S->opsynth.owner = S;
  const OstSynthOps ops = opsOf(T);
  return done(ostSynthInclude(&T->opsynth, to, &S->opsynth, so, len, included, &ops, nullptr));
}
