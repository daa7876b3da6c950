// Write-combining cache (see pgnwrcache.h).
#include "plugin/pgnwrcache.h"

#include <stdlib.h>
#include <string.h>

#include "plugin/stspi_api.h"

// Gathers consecutive writes in one heap buffer and hands them to the flush callback when the
// buffer fills or a write lands at another offset. wrCacheWrite chooses between buffering,
// flushing and passing data straight through, and leaves the work to wrCacheAppend and
// wrCacheFlush. These share the offsets, kept so that next_offset equals start_offset plus used.
// Buffered bytes leave through wrCacheFlush alone, so the owner calls it before wrCacheFree.
int wrCacheCreate(uint64_t size, OstWcFlushFn cb, void *ctx, OstWriteCache **out) {
  if (!out) return STS_EINVAL;
  *out = nullptr;
  if (!cb || size == 0) return STS_EINVAL;
  auto *c = static_cast<OstWriteCache *>(calloc(1, sizeof(OstWriteCache)));
  if (!c) return STS_ENOMEM;
  c->buffer = static_cast<unsigned char *>(malloc(size));
  if (!c->buffer) {
    free(c);
    return STS_ENOMEM;
  }
  c->flush_cb = cb;
  c->ctx = ctx;
  c->size = size;
  *out = c;
  return STS_OK;
}

int wrCacheAppend(OstWriteCache *c, const void *data, uint64_t len) {
  if (!c || !c->buffer || !data || len == 0) return STS_EINVAL;
  // Comparing with the free space avoids the wrap-around that used + len could suffer for a huge
  // len.
  if (len > c->size - c->used) return STS_EINVAL;
  memcpy(c->buffer + c->used, data, len);
  c->used += len;
  c->next_offset += len;
  return STS_OK;
}

int wrCacheFlush(OstWriteCache *c) {
  if (!c) return STS_EINVAL;
  if (c->used == 0) return STS_OK;
  int sts = c->flush_cb(c->buffer, c->start_offset, c->used, c->ctx);
  if (sts != STS_OK) return sts;
  c->start_offset = c->next_offset = c->start_offset + c->used;
  c->used = 0;
  return STS_OK;
}

int wrCacheWrite(OstWriteCache *c, const void *data, uint64_t off, uint64_t len) {
  if (!c || !data) return STS_EINVAL;
  if (len == 0) return STS_OK;
  // A gap or a step back ends the run: the old bytes go out under their own offset before the
  // cache moves to off.
  if (off != c->next_offset) {
    int sts = wrCacheFlush(c);
    if (sts != STS_OK) return sts;
    c->start_offset = c->next_offset = off;
  }
  if (len > c->size) {
    int sts = wrCacheFlush(c);
    if (sts != STS_OK) return sts;
    sts = c->flush_cb(data, off, len, c->ctx);
    if (sts == STS_OK) c->start_offset = c->next_offset = off + len;
    return sts;
  }
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  // With size 100, 80 bytes used and 50 to write, room is 20: a full 100 go out and the last 30
  // start the next run.
  uint64_t room = c->size - c->used;
  if (len > room) {
    if (room > 0) wrCacheAppend(c, bytes, room);
    int sts = wrCacheFlush(c);
    if (sts != STS_OK) {
      // Take the head back out: the caller sees a failed write and offers
      // all of it again.
      c->used -= room;
      c->next_offset -= room;
      return sts;
    }
    return wrCacheAppend(c, bytes + room, len - room);
  }
  int sts = wrCacheAppend(c, bytes, len);
  if (sts != STS_OK || c->used < c->size) return sts;
  sts = wrCacheFlush(c);
  if (sts != STS_OK) {
    c->used -= len;
    c->next_offset -= len;
  }
  return sts;
}

int wrCacheResize(OstWriteCache *c, uint64_t size) {
  if (!c || size == 0 || size < c->used) return STS_EINVAL;
  // A failed realloc leaves the old block valid, so buffer is replaced after the check.
  void *nb = realloc(c->buffer, size);
  if (!nb) return STS_ENOMEM;
  c->buffer = static_cast<unsigned char *>(nb);
  c->size = size;
  return STS_OK;
}

int wrCacheFree(OstWriteCache *c) {
  if (!c) return STS_EINVAL;
  free(c->buffer);
  free(c->ctx);
  memset(c, 0, sizeof *c);
  free(c);
  return STS_OK;
}
