// Huge pool: the process-wide source of large data buffers, carved in whole
// 2 MiB frames from one region of huge pages.
//
// The pool is off until huge_pool_set_size gives it a size; the region is
// mapped at the first allocation that fits, kept until the runtime ends, and
// a failure to map it turns the pool off for good.  The *_or_aligned and
// *_try forms fall back to 4 KiB-aligned memory when the pool is off, too
// small or full, and huge_pool_free takes memory from either source, so
// callers need not know where a buffer came from.  Every operation takes
// "Huge Pool Mutex".
#ifndef LIB_QUILLON_C_HUGE_POOL_H
#define LIB_QUILLON_C_HUGE_POOL_H

#include <stddef.h>
#include <stdint.h>

struct error_stack_t;
struct mem_slab_t;
struct mutex_t;

#define HUGE_POOL_MAGIC1 0xFBFF585Bu
#define HUGE_POOL_MAGIC2 0xA82EF6A0u
#define HUGE_POOL_MAGIC1_FREED 0x0400A7A4u
#define HUGE_POOL_MAGIC2_FREED 0x57D1095Fu
#define HUGE_POOL_FRAME_SIZE 0x200000u
#define HUGE_POOL_FALLBACK_ALIGNMENT 4096u

typedef struct huge_pool_t {
  uint32_t magic1;
  mutex_t *mutex;     // "Huge Pool Mutex"
  mem_slab_t *slab;   // over the region; null before the first allocation or when off
  uint64_t size;      // bytes; 0 means off
  uint8_t warned;     // the notice about a request larger than the pool was written
  uint32_t magic2;
} huge_pool_t;

bool huge_pool_init(void);
void huge_pool_finalise(void);
error_stack_t *huge_pool_set_size(uint64_t bytes);

void *huge_pool_alloc(uint64_t bytes);             // null when the pool cannot serve it
void *huge_pool_alloc_or_aligned(uint64_t bytes);  // never null
void *huge_pool_try_alloc(uint64_t bytes);         // null when memory is short
void huge_pool_free(void *memory);

uint64_t huge_pool_frames_used(void);
uint64_t huge_pool_frames(void);
uint64_t huge_pool_frames_free(void);
// These two need the region to exist.
uint64_t huge_pool_alloc_size(const void *memory);
bool huge_pool_owns(const void *memory);

// Seam for tests on machines without huge pages: where the region comes
// from and where it goes back.  Null restores the huge-page memory.
typedef void *(*huge_pool_region_alloc_fn)(uint64_t bytes);
typedef void (*huge_pool_region_free_fn)(void *region);
void huge_pool_set_region_functions(huge_pool_region_alloc_fn alloc, huge_pool_region_free_fn release);

#endif
