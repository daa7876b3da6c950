// Aligned memory: blocks whose address is a multiple of a power of two from
// 2 bytes to 1 MiB (direct-I/O buffers, disk arrays, journals).
//
// The underlying memory-API block is size + alignment + 32 bytes; the 32
// bytes just below the handed-out address hold a prefix (magic, size,
// offset, alignment), so free and the queries need only the address. The
// plain forms never return null (reclaim protocol); the _try forms do.
// No state of its own: any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { MEM_ALIGNED_MAGIC = 0xE0A17A8Fu };
enum : uint64_t { MEM_ALIGNED_PREFIX = 32, MEM_ALIGNED_MAX = 1048576 };

void *mem_aligned_alloc(uint64_t size, uint64_t alignment);
void *mem_aligned_alloc_try(uint64_t size, uint64_t alignment);
void *mem_aligned_alloc_large(uint64_t size, uint64_t alignment);
void *mem_aligned_alloc_large_try(uint64_t size, uint64_t alignment);
void mem_aligned_realloc(void **p, uint64_t size);
bool mem_aligned_realloc_try(void **p, uint64_t size);  // false: *p unchanged
void mem_aligned_free(void *p);                          // null ignored
uint64_t mem_aligned_size(const void *p);                // the size asked for
uint64_t mem_aligned_footprint(const void *p);           // size + offset + 32
uint64_t mem_aligned_usable_size(uint64_t size, uint64_t alignment);
bool mem_aligned_is_valid_alignment(uint64_t alignment);
// Distance from a block start to its aligned address: the smallest multiple
// of the alignment that leaves at least 32 bytes for the prefix.
uint64_t mem_aligned_offset_for(uintptr_t start, uint64_t alignment);
