// Slabs: fixed-size frames carved out of a memory region the caller owns
// (before and after the slab), tracked with one bit per frame and a table
// of allocated runs. Callers free a run by its first frame's address only.
// A remainder of the region smaller than a frame is never handed out.
// No lock: the slab's user holds one.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/hash_table.h"

enum : uint32_t {
  MEM_SLAB_MAGIC1 = 0x669691F3u,
  MEM_SLAB_MAGIC2 = 0xCEBE578Eu,
};

struct mem_slab_t {
  uint32_t magic1;
  char *region;
  uint64_t region_size;
  uint64_t frame_size;
  uint64_t *bitmap;       // one bit per frame, set = allocated
  uint64_t frame_count;
  uint64_t allocated;     // frames
  hash_table_t *runs;     // first frame number -> run length in frames
  uint64_t search_from;   // no clear bit below this frame
  uint32_t magic2;
};

mem_slab_t *mem_slab_create(void *region, uint64_t region_size, uint64_t frame_size);
mem_slab_t *mem_slab_create_from_block(const block_t *block, uint64_t frame_size);
// Null when no run of free frames is long enough.
void *mem_slab_alloc(mem_slab_t *slab, uint64_t frames);
void *mem_slab_alloc_bytes(mem_slab_t *slab, uint64_t bytes);
void mem_slab_free(mem_slab_t *slab, void *frame);
uint64_t mem_slab_alloc_size(mem_slab_t *slab, const void *frame);
bool mem_slab_contains(const mem_slab_t *slab, const void *address);
// The next allocated frame after frame (the first when frame is null), or null.
void *mem_slab_next_frame(mem_slab_t *slab, const void *frame);
uint64_t mem_slab_allocated(const mem_slab_t *slab);
uint64_t mem_slab_free_frames(const mem_slab_t *slab);
uint64_t mem_slab_frame_count(const mem_slab_t *slab);
uint64_t mem_slab_frame_size(const mem_slab_t *slab);
uint64_t mem_slab_region_size(const mem_slab_t *slab);
// Hands region start and size back in block when given.
void mem_slab_destroy(mem_slab_t *slab, block_t *block);
void mem_slab_check(const mem_slab_t *slab, uint32_t strength);
