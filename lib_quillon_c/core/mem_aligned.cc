// Aligned memory over the memory API with a 32-byte prefix below the block.
#include "lib_quillon_c/core/mem_aligned.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Hands out power-of-two aligned addresses by over-allocating from the memory API and recording,
// just below the address given out, how to get back. alloc_with takes the underlying allocator as
// a parameter, place picks the address and writes the prefix, and the free, size and resize paths
// step 32 bytes down to that prefix and check its magic first. The stored offset leads back to the
// real block start. A resize has to restore the alignment as well, so it may shift the data after
// the underlying block has moved.
struct prefix_t {
  uint32_t magic;
  uint32_t unused;
  uint64_t size;
  uint64_t offset;
  uint64_t alignment;
};
static_assert(sizeof(prefix_t) == MEM_ALIGNED_PREFIX, "prefix is 32 bytes");

prefix_t *prefix_of(const void *p) {
  return reinterpret_cast<prefix_t *>(const_cast<char *>(static_cast<const char *>(p)) -
                                      MEM_ALIGNED_PREFIX);
}

prefix_t *checked(const void *p) {
  prefix_t *x = prefix_of(p);
  if (x->magic != MEM_ALIGNED_MAGIC) {
    RS_FAIL("Not an aligned memory block.");
    return nullptr;
  }
  return x;
}

uint64_t offset_in(const void *start, uint64_t alignment) {
  return mem_aligned_offset_for(reinterpret_cast<uintptr_t>(start), alignment);
}

// block must be size + alignment + 32 bytes long. The offset is at most alignment + 31, so size
// bytes of data still end inside it.
void *place(void *block, uint64_t size, uint64_t alignment) {
  uint64_t offset = offset_in(block, alignment);
  char *p = static_cast<char *>(block) + offset;
  prefix_t *x = prefix_of(p);
  x->magic = MEM_ALIGNED_MAGIC;
  x->unused = 0;
  x->size = size;
  x->offset = offset;
  x->alignment = alignment;
  return p;
}

void *alloc_with(uint64_t size, uint64_t alignment, void *(*allocate)(size_t)) {
  if (!mem_aligned_is_valid_alignment(alignment)) {
    RS_FAIL("Invalid alignment.");
    return nullptr;
  }
  void *block = allocate(size + alignment + MEM_ALIGNED_PREFIX);
  return block == nullptr ? nullptr : place(block, size, alignment);
}

bool resize(void **p, uint64_t size, bool reclaim) {
  prefix_t *x = checked(*p);
  if (x == nullptr) return false;
  // Copied out first, because the reallocation may move the block and the prefix with it.
  uint64_t old_size = x->size, old_offset = x->offset, alignment = x->alignment;
  void *block = static_cast<char *>(*p) - old_offset;
  uint64_t total = alignment + size + MEM_ALIGNED_PREFIX;
  if (reclaim)
    mem_realloc(&block, total);
  else if (!mem_realloc_try(&block, total))
    return false;
  char *data = static_cast<char *>(block) + old_offset;
  // The contents moved with the block, so they still sit at the old offset. With alignment 4096
  // and offset 4080, a new start of 8208 gives 12288, which is aligned, and only the size changes.
  // A start of 8224 gives 12304, and the data must shift.
  if (reinterpret_cast<uintptr_t>(data) % alignment == 0) {
    prefix_of(data)->size = size;
    *p = data;
    return true;
  }
  uint64_t offset = offset_in(block, alignment);
  // Must run before place: when the new offset is larger than the old one, the new prefix lands on
  // bytes the old data still occupies. The two ranges can overlap, hence memmove.
  memmove(static_cast<char *>(block) + offset, data, old_size < size ? old_size : size);
  *p = place(block, size, alignment);
  return true;
}

}  // namespace

uint64_t mem_aligned_offset_for(uintptr_t start, uint64_t alignment) {
  // An already aligned start gives a whole alignment, not 0. Start 4080 with alignment 4096 gives
  // 16, too little for the prefix, so one more step makes it 4112 and the address 8192.
  uint64_t offset = alignment - start % alignment;
  while (offset < MEM_ALIGNED_PREFIX) offset += alignment;
  return offset;
}

bool mem_aligned_is_valid_alignment(uint64_t a) {
  // A power of two has a single set bit, so clearing its lowest set bit leaves 0: 4096 & 4095 is
  // 0, while 24 & 23 is 16.
  return a >= 2 && a <= MEM_ALIGNED_MAX && (a & (a - 1)) == 0;
}

void *mem_aligned_alloc(uint64_t size, uint64_t alignment) {
  return alloc_with(size, alignment, mem_alloc);
}
void *mem_aligned_alloc_try(uint64_t size, uint64_t alignment) {
  return alloc_with(size, alignment, mem_alloc_try);
}
void *mem_aligned_alloc_large(uint64_t size, uint64_t alignment) {
  return alloc_with(size, alignment, mem_alloc_large);
}
void *mem_aligned_alloc_large_try(uint64_t size, uint64_t alignment) {
  return alloc_with(size, alignment, mem_alloc_large_try);
}

void mem_aligned_realloc(void **p, uint64_t size) { resize(p, size, true); }
bool mem_aligned_realloc_try(void **p, uint64_t size) { return resize(p, size, false); }

void mem_aligned_free(void *p) {
  if (p == nullptr) return;
  prefix_t *x = checked(p);
  if (x == nullptr) return;
  x->magic = 0;  // a second free is reported, not obeyed
  mem_free(static_cast<char *>(p) - x->offset);
}

uint64_t mem_aligned_size(const void *p) {
  prefix_t *x = checked(p);
  return x ? x->size : 0;
}

uint64_t mem_aligned_footprint(const void *p) {
  prefix_t *x = checked(p);
  return x ? x->size + x->offset + MEM_ALIGNED_PREFIX : 0;
}

uint64_t mem_aligned_usable_size(uint64_t size, uint64_t) { return size; }
