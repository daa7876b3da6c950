// Read-ahead cache: one buffer per image between the host's reads, whose size
// the host chooses, and an owner's read callback that works best with large
// pieces.  A read inside the buffered window is served from it; a read that
// leaves it fills the buffer with one callback at the read's offset.
//
// Callers may rely on: the cache knows nothing of images; a read larger than
// the cache bypasses it without copying; once a fill returns 0 bytes (end of
// file) reads at or past the window's end return 0 bytes without a callback;
// bytes served always come from a fill that succeeded (a failed fill empties
// the window, so a partly overwritten buffer is never served).  One thread
// at a time uses a cache.
#ifndef PLUGIN_PGNRACACHE_H
#define PLUGIN_PGNRACACHE_H

#include <stdint.h>

// Reads up to len bytes at off into buf; *got receives the count (0 at the
// end).  An STS code.
typedef int (*OstRaReadFn)(void *buf, uint64_t off, uint64_t len, void *ctx, uint64_t *got);

struct OstReadAheadCache {
  OstRaReadFn read_cb;
  void *ctx;                // owned: freed with the cache
  unsigned char *buffer;    // size bytes
  uint64_t size;
  uint64_t start_offset;    // image offset of the first valid byte
  uint64_t end_offset;      // just past the last valid byte
  uint32_t eof;             // a fill returned 0 bytes
};

// size 0 or a null callback: 2060001.  On success the cache owns ctx
// (malloc'ed by the caller).
int raCacheCreate(uint64_t size, OstRaReadFn cb, void *ctx, OstReadAheadCache **out);
int read_ahead_cache_read(OstReadAheadCache *c, void *buf, uint64_t off, uint64_t len,
                          uint64_t *got);
// Gives the buffer a new size and empties the window; 2060002 keeps the old one.
int raCacheResize(OstReadAheadCache *c, uint64_t size);
int raCacheFree(OstReadAheadCache *c);

#endif  // PLUGIN_PGNRACACHE_H
