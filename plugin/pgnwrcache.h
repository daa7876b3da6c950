// Write-combining cache: one buffer per image that gathers consecutive
// writes and hands them to an owner's flush callback in pieces of the
// buffer's size, or earlier when the writes stop being consecutive.
//
// Callers may rely on: the cache knows nothing of images; a write larger than
// the cache bypasses it without copying (after the buffered bytes went out);
// a failed call leaves the cache as it was before the call, so the same
// bytes are offered again by the next flush and nothing is lost or sent
// twice; freeing does not flush (the owner flushes first).  One thread at a
// time uses a cache.
#ifndef PLUGIN_PGNWRCACHE_H
#define PLUGIN_PGNWRCACHE_H

#include <stdint.h>

// Stores len bytes of data at image offset off.  An STS code.
typedef int (*OstWcFlushFn)(const void *data, uint64_t off, uint64_t len, void *ctx);

struct OstWriteCache {
  OstWcFlushFn flush_cb;
  void *ctx;               // owned: freed with the cache
  unsigned char *buffer;   // size bytes
  uint64_t size;
  uint64_t used;           // bytes in the buffer
  uint64_t start_offset;   // image offset of the buffer's first byte
  uint64_t next_offset;    // offset a consecutive write must have (start + used)
};

// size 0 or a null callback: 2060001.  On success the cache owns ctx
// (malloc'ed by the caller).
int wrCacheCreate(uint64_t size, OstWcFlushFn cb, void *ctx, OstWriteCache **out);
int wrCacheWrite(OstWriteCache *c, const void *data, uint64_t off, uint64_t len);
// Appends behind the buffered bytes; 2060001 when it does not fit or len is 0.
int wrCacheAppend(OstWriteCache *c, const void *data, uint64_t len);
int wrCacheFlush(OstWriteCache *c);
// 2060001 when the new size cannot hold the buffered bytes; 2060002 keeps
// the old buffer.
int wrCacheResize(OstWriteCache *c, uint64_t size);
int wrCacheFree(OstWriteCache *c);

#endif  // PLUGIN_PGNWRCACHE_H
