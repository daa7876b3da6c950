// Read-ahead cache (see pgnracache.h).
#include "plugin/pgnracache.h"

#include <stdlib.h>
#include <string.h>

#include "plugin/log.h"
#include "plugin/stspi_api.h"

namespace {

// Serves reads by copying out of one contiguous window, [start_offset, end_offset), and replaces
// the whole window with a single callback when the wanted offset lies outside it.
// read_ahead_cache_read alternates copy and fill until the request is met or a fill brings 0
// bytes. Equal offsets make the window empty, which is how a backward seek, a failed fill and a
// resize drop old bytes. The eof mark is cleared with them, so the next read asks the callback
// again.
void emptyWindow(OstReadAheadCache *c) {
  c->start_offset = c->end_offset = 0;
  c->eof = 0;
}

int failed(uint64_t off, uint64_t len, int sts) {
  OST_ERROR(nullptr, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n",
            "read_ahead_cache_read", (long long)off, (long long)len, sts);
  OST_ERROR(nullptr, "%s: retval=%d\n", "read_ahead_cache_read", sts);
  return sts;
}

}  // namespace

int raCacheCreate(uint64_t size, OstRaReadFn cb, void *ctx, OstReadAheadCache **out) {
  if (!out) return STS_EINVAL;
  *out = nullptr;
  // On each failure here ctx stays with the caller; only raCacheFree releases it.
  if (!cb || size == 0) return STS_EINVAL;
  auto *c = static_cast<OstReadAheadCache *>(calloc(1, sizeof(OstReadAheadCache)));
  if (!c) return STS_ENOMEM;
  c->buffer = static_cast<unsigned char *>(malloc(size));
  if (!c->buffer) {
    free(c);
    return STS_ENOMEM;
  }
  c->read_cb = cb;
  c->ctx = ctx;
  c->size = size;
  *out = c;
  return STS_OK;
}

int read_ahead_cache_read(OstReadAheadCache *c, void *buf, uint64_t off, uint64_t len,
                          uint64_t *got) {
  if (!c || !got) return STS_EINVAL;
  *got = 0;
  if (c->eof && off >= c->end_offset) return STS_OK;
  // The bypass leaves the window and the eof mark as they were, so a later small read can still
  // hit the buffer.
  if (len > c->size) {
    int sts = c->read_cb(buf, off, len, c->ctx, got);
    return sts == STS_OK ? STS_OK : failed(off, len, sts);
  }
  if (off < c->start_offset) {
    OST_TRACE(nullptr,
              "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, "
              "len=%lld, eof=%u\n",
              "read_ahead_cache_read", (long long)off, (long long)c->start_offset,
              (long long)c->end_offset, (long long)len, c->eof);
    emptyWindow(c);
  }
  if (len == 0 || !buf) {
    OST_ERROR(nullptr, "%s: retval=%d\n", "read_ahead_cache_read", STS_EINVAL);
    return STS_EINVAL;
  }
  unsigned char *out = static_cast<unsigned char *>(buf);
  for (;;) {
    OST_TRACE(nullptr, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
              "read_ahead_cache_read", (long long)off, (long long)c->start_offset,
              (long long)c->end_offset, (long long)len, c->eof);
    if (off >= c->start_offset && off < c->end_offset) {
      // With a window of 100 to 150, a read of 30 bytes at 140 copies 10, then goes round again
      // for 20 at 150, which lies outside and triggers a fill there.
      uint64_t n = c->end_offset - off < len ? c->end_offset - off : len;
      memcpy(out, c->buffer + (off - c->start_offset), n);
      *got += n;
      if (n == len || c->eof) break;
      out += n;
      off += n;
      len -= n;
      continue;
    }
    uint64_t filled = 0;
    int sts = c->read_cb(c->buffer, off, c->size, c->ctx, &filled);
    if (sts != STS_OK) {
      // The callback may have written part of the buffer: nothing in it is
      // trustworthy any more.
      emptyWindow(c);
      return failed(off, c->size, sts);
    }
    // A count above the buffer size would put end_offset past the buffer and let the memcpy above
    // read beyond it.
    if (filled > c->size) filled = c->size;
    c->start_offset = off;
    c->end_offset = off + filled;
    if (filled == 0) {
      c->eof = 1;
      break;
    }
  }
  OST_TRACE(nullptr, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n",
            "read_ahead_cache_read", (long long)c->start_offset, (long long)c->end_offset,
            (long long)*got, c->eof);
  return STS_OK;
}

int raCacheResize(OstReadAheadCache *c, uint64_t size) {
  if (!c || size == 0) return STS_EINVAL;
  // realloc keeps the old block when it fails, so buffer and size change only after the check.
  void *nb = realloc(c->buffer, size);
  if (!nb) return STS_ENOMEM;
  c->buffer = static_cast<unsigned char *>(nb);
  c->size = size;
  // A shrunken buffer no longer holds the whole window.
  emptyWindow(c);
  return STS_OK;
}

int raCacheFree(OstReadAheadCache *c) {
  if (!c) return STS_EINVAL;
  free(c->buffer);
  free(c->ctx);
  memset(c, 0, sizeof *c);
  free(c);
  return STS_OK;
}
