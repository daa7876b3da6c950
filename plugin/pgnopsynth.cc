// Merging and sending of include-in-image requests (see pgnopsynth.h).
#include "plugin/pgnopsynth.h"

#include "plugin/log.h"

namespace {

const char kWho[] = "dm_optimized_copy";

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

int opsynth_flush(OstSynthLink *source, uint64_t remainder, const OstSynthOps *ops, void *ctx) {
  if (!source || !ops) return STS_EINVAL;
  OstSynthLink *target = source->partner;
  if (!target || source->role != OST_OPSYNTH_SOURCE) return 0;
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
      source->source_offset += n;
      source->target_offset += n;
      source->length -= n;
    } else {
      source->failed = 1;
      target->failed = 1;
      OST_ERROR(ops->session, "Error (%d) flushing opsynth extents for source %p and target %p.\n",
                rc, source->owner, target->owner);
    }
  }
  if (remainder == 0) {
    source->partner = nullptr;
    source->role = 0;
    source->source_offset = source->target_offset = source->length = 0;
    target->partner = nullptr;
    target->role = 0;
  }
  return rc;
}

int ostSynthFlushAll(OstSynthLink *link, const OstSynthOps *ops, void *ctx) {
  if (!link || !link->partner) return 0;
  return opsynth_flush(link->role == OST_OPSYNTH_SOURCE ? link : link->partner, 0, ops, ctx);
}

int ostSynthInclude(OstSynthLink *target, uint64_t to, OstSynthLink *source, uint64_t so,
                    uint64_t len, uint64_t *included, const OstSynthOps *ops, void *ctx) {
  if (!included) return STS_EINVAL;
  *included = 0;
  if (!target || !source || !ops || target == source) return STS_EINVAL;
  if (target->failed || source->failed) {
    OST_ERROR(ops->session,
              "Previous flush of opsynth extents failed on this image set. Source: %p. Target: "
              "%p. Aborting ...\n",
              source->owner, target->owner);
    return STS_EABORT;
  }
  int rc = 0;
  bool merged = false;
  if (source->partner == target && target->partner == source &&
      source->role == OST_OPSYNTH_SOURCE) {
    OST_DEBUG(ops->session, "%s: case 2, updating cache\n", kWho);
    if (so == source->source_offset + source->length &&
        to == source->target_offset + source->length) {
      OST_DEBUG(ops->session,
                "%s: adjucent (subsequent block) include in image request, caching request\n",
                kWho);
      source->length += len;
      merged = true;
    } else if (source->source_offset == so + len && source->target_offset == to + len) {
      OST_DEBUG(ops->session,
                "%s: adjucent (previous block) include in image request, caching request\n", kWho);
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
    if (rc == 0) startPending(target, to, source, so, len);
  }
  if (rc == 0 && source->length >= OST_OPSYNTH_FLUSH_UNIT) {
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
              "Optimized copy using DM transport failed on this image set. Source: %p. Target: %p. "
              "Source offset %llu, Target offset %llu, length %llu \n",
              source->owner, target->owner, (unsigned long long)so, (unsigned long long)to,
              (unsigned long long)len);
    return rc;
  }
  *included = len;
  return 0;
}
