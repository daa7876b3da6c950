// mem_cache: fixed-size frames handed out from slabs of memory that the
// owner supplies and takes back, with a free chain per slab.
//
// Callers may rely on: frame sizes are multiples of 8 and every frame starts
// on an 8-byte boundary; no allocator call is made per frame; the most
// recently freed frame of a slab is the next one handed out from it;
// allocation never fails loudly (null when no slab has a free frame); a slab
// is given back only once it has no frame in use, and the owner frees its
// memory. Misuse is an assertion. No lock: the owner serialises calls.
#pragma once

#include <cstdint>

struct array_t;

enum : uint32_t {
  MEM_CACHE_MAGIC1 = 0x5ce33457u,
  MEM_CACHE_MAGIC2 = 0xbb3cbea2u,
  MEM_CACHE_MAGIC1_FREED = 0xa31ccba8u,
  MEM_CACHE_MAGIC2_FREED = 0x44c3415du,
  MEM_CACHE_SLAB_MAGIC1 = 0xbc1da946u,
  MEM_CACHE_SLAB_MAGIC2 = 0xea6d695au,
};

struct mem_cache_slab_t {
  uint32_t magic1;
  void *memory;         // as the owner supplied it
  char *first_frame;    // memory rounded up to 8
  void *free_head;      // chain through the first 8 bytes of free frames
  uint64_t length;      // bytes supplied
  uint64_t frames;
  uint64_t used;
  uint32_t magic2;
};

struct mem_cache_t {
  uint32_t magic1;
  uint64_t frame_size;  // multiple of 8
  array_t *slabs;       // mem_cache_slab_t records by value, in the order added
  int64_t current;      // index of the slab allocations take from, -1 for none
  uint32_t magic2;
};

mem_cache_t *mem_cache_create(uint64_t frame_size);
void mem_cache_destroy(mem_cache_t *cache);  // every slab released first
// Bytes to supply for n frames, whatever the memory's alignment.
uint64_t mem_cache_slab_bytes(const mem_cache_t *cache, uint64_t n);
void mem_cache_add_slab(mem_cache_t *cache, void *memory, uint64_t length);
void *mem_cache_alloc(mem_cache_t *cache);  // null when no frame is free
void mem_cache_free(mem_cache_t *cache, void *frame);
// Detaches the first slab without frames in use and returns its memory;
// null when there is none.
void *mem_cache_release_empty_slab(mem_cache_t *cache);
bool mem_cache_is_frame(const mem_cache_t *cache, const void *address);
// The next frame in use after frame (from the start when null); null at the end.
void *mem_cache_next_used(const mem_cache_t *cache, const void *frame);

uint64_t mem_cache_slab_count(const mem_cache_t *cache);
uint64_t mem_cache_frame_size(const mem_cache_t *cache);
uint64_t mem_cache_used_frames(const mem_cache_t *cache);
uint64_t mem_cache_free_frames(const mem_cache_t *cache);
uint64_t mem_cache_total_frames(const mem_cache_t *cache);
uint64_t mem_cache_memory(const mem_cache_t *cache);
void mem_cache_check(const mem_cache_t *cache);
