// Huge pool over a slab of huge-page frames (see huge_pool.h).
#include "lib_quillon_c/core/huge_pool.h"

#include <cinttypes>

#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/mem_slab.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

namespace {

// Serves large buffers as runs of frames cut from one lazily mapped region, and falls back to
// aligned memory in two of its allocation forms. A call fetches the pool through pool() and takes
// its mutex, and the first request that fits maps the region through ensure_slab. huge_pool_free
// asks the slab whether it owns an address to pick the matching release. huge_pool_init must run
// before the pool is used, and huge_pool_finalise gives the region back.
huge_pool_t *g_pool = nullptr;

void *huge_region_alloc(uint64_t bytes) { return mem_huge_page_alloc_try(bytes); }
void huge_region_free(void *region) { mem_huge_page_free(region); }

huge_pool_region_alloc_fn g_region_alloc = huge_region_alloc;
huge_pool_region_free_fn g_region_free = huge_region_free;

huge_pool_t *pool(void) {
  if (g_pool == nullptr) {
    RS_FAIL("Huge pool is not initialised.");
    // An installed assertion handler can return from RS_FAIL, so callers still test for null.
    return nullptr;
  }
  RS_ASSERT(g_pool->magic1 == HUGE_POOL_MAGIC1, "Huge pool MAG1.");
  RS_ASSERT(g_pool->magic2 == HUGE_POOL_MAGIC2, "Huge pool MAG2.");
  return g_pool;
}

// Maps the region and its slab on first use; false turns the pool off.
bool ensure_slab(huge_pool_t *p) {
  // Runs with the pool mutex held, so two first requests cannot both map a region.
  if (p->slab != nullptr) return true;
  void *region = g_region_alloc(p->size);
  if (region != nullptr) {
    p->slab = mem_slab_create(region, p->size, HUGE_POOL_FRAME_SIZE);
    if (p->slab != nullptr) return true;
    g_region_free(region);
  }
  // With size 0, later requests stop at the size test instead of trying to map again, until
  // huge_pool_set_size stores a new size.
  p->size = 0;
  return false;
}

}  // namespace

bool huge_pool_init(void) {
  if (g_pool != nullptr) return true;
  huge_pool_t *p = (huge_pool_t *)mem_calloc(sizeof(huge_pool_t));
  p->mutex = rs_mutex_create("Huge Pool Mutex", 0, MUTEX_LEVEL_PACKAGE);
  if (p->mutex == nullptr) {
    mem_free(p);
    return false;
  }
  p->magic1 = HUGE_POOL_MAGIC1;
  p->magic2 = HUGE_POOL_MAGIC2;
  g_pool = p;
  return true;
}

void huge_pool_finalise(void) {
  huge_pool_t *p = pool();
  if (p == nullptr) return;
  if (p->slab != nullptr) {
    // The guard's block ends before rs_mutex_destroy, so the mutex is unlocked by then. Buffers
    // still held from the region become invalid here.
    rs_mutex_guard guard(p->mutex);
    block_t region;
    mem_slab_destroy(p->slab, &region);
    g_region_free(block_address(&region));
    p->slab = nullptr;
  }
  p->magic1 = HUGE_POOL_MAGIC1_FREED;
  rs_mutex_destroy(p->mutex);
  p->magic2 = HUGE_POOL_MAGIC2_FREED;
  mem_free(p);
  g_pool = nullptr;
}

error_stack_t *huge_pool_set_size(uint64_t bytes) {
  huge_pool_t *p = pool();
  if (p == nullptr) return nullptr;
  {
    rs_mutex_guard guard(p->mutex);
    // A region already mapped keeps its extent; for this pool the new size only changes which
    // requests huge_pool_alloc accepts.
    p->size = bytes;
  }
  return mem_huge_page_set_limit(bytes);
}

void *huge_pool_alloc(uint64_t bytes) {
  huge_pool_t *p = pool();
  if (p == nullptr) return nullptr;
  rs_mutex_guard guard(p->mutex);
  if (p->size == 0) return nullptr;
  if (p->size < bytes) {
    if (!p->warned) {
      low_log_printf(3, low_log_identifier(),
                     "Attempt to allocate size larger than huge page memory pool. Perhaps more "
                     "huge pages are needed? Current allocation: %" PRIu64 "B, Requested allocation: %" PRIu64 "B.",
                     (uint64_t)p->size, (uint64_t)bytes);
      p->warned = 1;
    }
    return nullptr;
  }
  if (!ensure_slab(p)) return nullptr;
  // A rounded size of 6 MiB gives 0x600000 / 0x200000 = 3 frames. A quotient of 0 still takes one
  // frame.
  uint64_t frames = mem_huge_page_round(bytes) / HUGE_POOL_FRAME_SIZE;
  return mem_slab_alloc(p->slab, frames == 0 ? 1 : frames);
}

void *huge_pool_alloc_or_aligned(uint64_t bytes) {
  void *m = huge_pool_alloc(bytes);
  return m ? m : mem_aligned_alloc(bytes, HUGE_POOL_FALLBACK_ALIGNMENT);
}

void *huge_pool_try_alloc(uint64_t bytes) {
  void *m = huge_pool_alloc(bytes);
  return m ? m : mem_aligned_alloc_try(bytes, HUGE_POOL_FALLBACK_ALIGNMENT);
}

void huge_pool_free(void *memory) {
  if (memory == nullptr) return;
  huge_pool_t *p = pool();
  if (p != nullptr) {
    rs_mutex_guard guard(p->mutex);
    // An address outside the slab is taken to come from the aligned fallback and is released
    // below, after the guard's scope, without the pool lock.
    if (p->slab != nullptr && mem_slab_contains(p->slab, memory)) {
      mem_slab_free(p->slab, memory);
      return;
    }
  }
  mem_aligned_free(memory);
}

uint64_t huge_pool_frames_used(void) {
  huge_pool_t *p = pool();
  if (p == nullptr) return 0;
  rs_mutex_guard guard(p->mutex);
  // Zero until the first allocation maps the region; asking does not map it.
  return p->slab ? mem_slab_allocated(p->slab) : 0;
}

uint64_t huge_pool_frames(void) {
  huge_pool_t *p = pool();
  if (p == nullptr) return 0;
  rs_mutex_guard guard(p->mutex);
  return p->slab ? mem_slab_frame_count(p->slab) : 0;
}

uint64_t huge_pool_frames_free(void) {
  huge_pool_t *p = pool();
  if (p == nullptr) return 0;
  rs_mutex_guard guard(p->mutex);
  return p->slab ? mem_slab_free_frames(p->slab) : 0;
}

uint64_t huge_pool_alloc_size(const void *memory) {
  huge_pool_t *p = pool();
  if (p == nullptr) return 0;
  rs_mutex_guard guard(p->mutex);
  if (p->slab == nullptr) {
    RS_FAIL("Huge pool has no region.");
    return 0;
  }
  return mem_slab_alloc_size(p->slab, memory);
}

bool huge_pool_owns(const void *memory) {
  huge_pool_t *p = pool();
  if (p == nullptr) return false;
  rs_mutex_guard guard(p->mutex);
  if (p->slab == nullptr) {
    RS_FAIL("Huge pool has no region.");
    return false;
  }
  return mem_slab_contains(p->slab, memory);
}

void huge_pool_set_region_functions(huge_pool_region_alloc_fn alloc,
                                    huge_pool_region_free_fn release) {
  // Stored without the mutex. Change the pair only while no region is mapped, since
  // huge_pool_finalise gives the region to whichever release function is set then.
  g_region_alloc = alloc ? alloc : huge_region_alloc;
  g_region_free = release ? release : huge_region_free;
}
