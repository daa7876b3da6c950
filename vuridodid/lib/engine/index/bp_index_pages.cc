// Index table memory on huge pages (see bp_index_pages.h).
//
// A chunk is 32 MiB mapped from the kernel and used from a 2 MiB boundary,
// cut into 4 KiB granules with a bitmap; a block is a first-fit run of
// granules, charged to the memory API while it is held (so the limit sees
// the index's memory, and a block freed gives its bytes back at once). The
// kernel backs only the huge pages a block touches. A block larger than a
// chunk is a block of the memory API of its own, used from a 2 MiB boundary
// too. Under AddressSanitizer every block is followed by a poisoned granule
// and free granules are poisoned, so overruns and use after free are still
// caught.
#include "vuridodid/lib/engine/index/bp_index_pages.h"

#include <unordered_map>

#include "lib_quillon_c/core/fork_guard.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_sys.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BP_INDEX_PAGES_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BP_INDEX_PAGES_ASAN 1
#endif
#ifdef BP_INDEX_PAGES_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A cycle image is 512 KiB and one bucket more: a chunk of many huge pages
// wastes under 1% on the granules left over.
const uint64_t kChunk = uint64_t{32} << 20;
const uint64_t kHuge = uint64_t{2} << 20;
const uint64_t kGranule = 4096;
const uint32_t kGranules = static_cast<uint32_t>(kChunk / kGranule);
const uint32_t kWords = kGranules / 64;
#ifdef BP_INDEX_PAGES_ASAN
const uint32_t kGuard = 1;
#else
const uint32_t kGuard = 0;
#endif

struct chunk_t {
  void *raw = nullptr;  // the kernel's mapping, kHuge more than the chunk
  uint64_t used[kWords] = {};
  uint32_t free = kGranules;
};

struct block_t {
  uintptr_t chunk;    // 0: a block of its own
  uint32_t first;     // granule
  uint32_t granules;  // guard included
  void *raw;          // of a block of its own
  uint64_t bytes;     // of a block of its own, as taken
};

struct state_t {
  mutex_t mutex;  // held across fork, so a child can allocate
  std::unordered_map<uintptr_t, chunk_t> chunks;
  std::unordered_map<uintptr_t, block_t> blocks;
  uint64_t mapped = 0;
};

uintptr_t huge_boundary(void *raw) {
  return (reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~uintptr_t{kHuge - 1};
}
// A block of the memory API (so under its limit and in its figures) with
// bytes from a huge-page boundary; mappings of this size are advised for
// huge pages.
uintptr_t take(uint64_t bytes, void **raw) {
  // Never the reclaiming form: bp_index_pages_alloc runs the reclaim.
  *raw = mem_alloc_large_try(bytes + kHuge);
  return *raw == nullptr ? 0 : huge_boundary(*raw);
}

// Never destroyed: blocks may be freed by threads still running at exit.
state_t &state() {
  static state_t *s = [] {
    auto *n = new state_t;
    rs_mutex_init(&n->mutex, "bp_index_pages", MUTEX_LEVEL_PACKAGE);
    fork_guard_add(&n->mutex);
    return n;
  }();
  return *s;
}

bool is_used(const chunk_t &c, uint32_t g) { return (c.used[g / 64] >> (g % 64)) & 1; }

void mark(chunk_t &c, uint32_t first, uint32_t n, bool used) {
  for (uint32_t g = first; g < first + n; g++) {
    uint64_t bit = uint64_t{1} << (g % 64);
    c.used[g / 64] = used ? c.used[g / 64] | bit : c.used[g / 64] & ~bit;
  }
  c.free = used ? c.free - n : c.free + n;
}

// The first run of n free granules, or kGranules.
uint32_t find_run(const chunk_t &c, uint32_t n) {
  uint32_t run = 0;
  for (uint32_t g = 0; g < kGranules; g++) {
    if (g % 64 == 0 && c.used[g / 64] == ~uint64_t{0}) {
      run = 0;
      g += 63;
      continue;
    }
    run = is_used(c, g) ? 0 : run + 1;
    if (run == n) return g + 1 - n;
  }
  return kGranules;
}

void *carve(state_t &s, uint64_t bytes) {
  uint32_t n = static_cast<uint32_t>((bytes + kGranule - 1) / kGranule) + kGuard;
  if (!mem_charge_try(uint64_t{n} * kGranule)) return nullptr;
  rs_mutex_guard hold(&s.mutex);
  uintptr_t base = 0;
  uint32_t first = kGranules;
  for (auto &[address, c] : s.chunks) {
    if (c.free < n) continue;
    first = find_run(c, n);
    if (first != kGranules) {
      base = address;
      break;
    }
  }
  if (base == 0) {
    void *raw = mem_sys_map(kChunk + kHuge);
    if (raw == nullptr) {
      mem_uncharge(uint64_t{n} * kGranule);
      mem_root_bank()->status.store(MEM_STATUS_MACHINE, std::memory_order_relaxed);
      return nullptr;
    }
    base = huge_boundary(raw);
    POISON(reinterpret_cast<void *>(base), kChunk);
    chunk_t c;
    c.raw = raw;
    s.chunks[base] = c;
    s.mapped += kChunk;
    first = 0;
  }
  mark(s.chunks[base], first, n, true);
  uintptr_t p = base + first * kGranule;
  s.blocks[p] = block_t{base, first, n, nullptr, 0};
  UNPOISON(reinterpret_cast<void *>(p), bytes);
  return reinterpret_cast<void *>(p);
}

void *map_own(state_t &s, uint64_t bytes) {
  void *raw = nullptr;
  uintptr_t p = take(bytes, &raw);
  if (p == 0) return nullptr;
  rs_mutex_guard hold(&s.mutex);
  s.blocks[p] = block_t{0, 0, 0, raw, bytes + kHuge};
  s.mapped += bytes + kHuge;
  return reinterpret_cast<void *>(p);
}

void *pooled(uint64_t bytes) {
  state_t &s = state();
  if (bytes == 0) bytes = 1;
  if (bytes > (uint64_t{1} << 48)) return nullptr;  // the memory API refuses it
  return bytes + kGuard * kGranule > kChunk ? map_own(s, bytes) : carve(s, bytes);
}

}  // namespace

void *bp_index_pages_alloc(uint64_t bytes) {
  // The pool is asked again after each reclaim step: a cycle rolled over
  // frees granules here, mapped and resident already, which the memory
  // API's own retry would leave unused.
  do {
    void *p = bp_index_pages_alloc_try(bytes);
    if (p != nullptr) return p;
  } while (mem_reclaim_step(bytes));
  return mem_aligned_alloc_large(bytes, kGranule);
}

void *bp_index_pages_alloc_try(uint64_t bytes) {
  void *p = pooled(bytes);
  return p != nullptr ? p : mem_aligned_alloc_large_try(bytes, kGranule);
}

void bp_index_pages_free(void *block) {
  if (block == nullptr) return;
  state_t &s = state();
  void *own = nullptr, *chunk = nullptr;
  uintptr_t start = 0;
  bool ours = false;
  {
    rs_mutex_guard hold(&s.mutex);
    auto b = s.blocks.find(reinterpret_cast<uintptr_t>(block));
    if (b != s.blocks.end()) {
      ours = true;
      block_t r = b->second;
      s.blocks.erase(b);
      if (r.chunk == 0) {
        own = r.raw;
        s.mapped -= r.bytes;
      } else {
        auto c = s.chunks.find(r.chunk);
        mark(c->second, r.first, r.granules, false);
        POISON(block, r.granules * kGranule);
        mem_uncharge(uint64_t{r.granules} * kGranule);
        if (c->second.free == kGranules) {
          chunk = c->second.raw;
          start = r.chunk;
          s.chunks.erase(c);
          s.mapped -= kChunk;
        }
      }
    }
  }
  if (!ours) {
    mem_aligned_free(block);  // served by the memory API
    return;
  }
  if (own != nullptr) mem_free(own);
  if (chunk != nullptr) {
    // The kernel may map these addresses for anyone next.
    UNPOISON(reinterpret_cast<void *>(start), kChunk);
    const bool unmapped = mem_sys_unmap(chunk, kChunk + kHuge);
    RS_ASSERT(unmapped, "Index pages: a chunk could not be unmapped.");
  }
}

uint64_t bp_index_pages_mapped(void) {
  state_t &s = state();
  rs_mutex_guard hold(&s.mutex);
  return s.mapped;
}
