// Memory API of the library and its allocator ("thin"): small blocks come
// from malloc, large ones at or above 768 KiB are mapped from the kernel.
// Every block carries a 16-byte header in front of it and is counted in a
// root bank; a process-wide memory limit is enforced on every request.
//
// Callers may rely on: mem_alloc, mem_alloc_large, mem_realloc and
// mem_bank_alloc never return null (an unmet request runs the bank's reclaim
// handler and then asserts "Out of memory."); the *_try forms return
// null/false instead and never run the reclaim handler. Every block is freed
// with mem_free, whatever operation made it. No lock on the allocation path.
//
// The base root bank is usable from process start (before the memory-use
// banks start), so every module and test may allocate at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  ROOT_BANK_MAGIC1 = 0x01A92E21u,
  ROOT_BANK_MAGIC2 = 0x94E18443u,
  ROOT_BANK_MAGIC1_FREED = 0xFE56D1DEu,
  ROOT_BANK_MAGIC2_FREED = 0x6B1E7BBCu,

  MEM_STATUS_OK = 0x0BACFADDu,
  MEM_STATUS_MACHINE = 0x0C75A9CEu,  // the system refused memory
  MEM_STATUS_LIMIT = 0x09778E24u,    // the memory limit would be exceeded

  MEM_EMERGENCY_RECLAIM = 0x43F30u,  // the handler may free memory; true = try again
  MEM_EMERGENCY_FINAL = 0x4C000u,    // last call before the allocator gives up
};

enum : uint64_t {
  MEM_HEADER_SIZE = 16,
  MEM_MAP_THRESHOLD = 786432,      // total size from which a large block is mapped
  MEM_MAPPED_BLOCK_LIMIT = 24000,  // live mapped blocks at most
  MEM_MAP_COUNT_MINIMUM = 63000,   // vm.max_map_count needed at bank start
  MEM_NO_LIMIT = ~0ull,
};

// Block header flags.
enum : uint8_t { MEM_FLAG_MAPPED = 1, MEM_FLAG_LARGE = 2 };

struct root_bank_t;

// Reclaim handler: (level, bank, requested size, requested size + 16); the
// result counts only for MEM_EMERGENCY_RECLAIM (true: attempt again).
typedef bool (*mem_reclaim_handler_t)(uint32_t level, root_bank_t *bank, uint64_t size,
                                      uint64_t size_with_header);

struct root_bank_t {
  uint32_t magic1;
  const char *name;  // not owned
  std::atomic<uint64_t> in_use;
  std::atomic<uint64_t> peak;
  std::atomic<uint32_t> status;  // relaxed: concurrent failures may overwrite each other
  mem_reclaim_handler_t reclaim_handler;
  std::atomic<uint64_t> mapped_blocks;
  std::atomic<uint64_t> peak_mapped_bytes;
  std::atomic<uint64_t> mapped_bytes;
  std::atomic<int32_t> mapping_error;
  uint64_t map_threshold;
  uint64_t mapped_block_limit;
  std::atomic<uint64_t> refusals;
  uint32_t magic2;
};

struct mem_bank_stats_t {
  uint64_t in_use;
  uint64_t peak;
  uint64_t process_vsize;
  uint64_t mapped_blocks;
  uint64_t mapped_bytes;
  uint64_t peak_mapped_bytes;
};

// Allocation on the current root bank.
void *mem_alloc(size_t n);
void *mem_alloc_try(size_t n);
void *mem_alloc_large(size_t n);
void *mem_alloc_large_try(size_t n);
// Zeroed forms of mem_alloc / mem_alloc_try (convenience).
void *mem_calloc(size_t n);
void *mem_calloc_try(size_t n);
// Resizes *p to n bytes keeping its kind (a null *p allocates a heap block).
void mem_realloc(void **p, size_t n);
bool mem_realloc_try(void **p, size_t n);
// Null is allowed and ignored.
void mem_free(void *p);

template <class T> inline void mem_realloc(T **p, size_t n) {
  void *v = *p; mem_realloc(&v, n); *p = static_cast<T *>(v);
}
template <class T> inline bool mem_realloc_try(T **p, size_t n) {
  void *v = *p; bool ok = mem_realloc_try(&v, n); *p = static_cast<T *>(v); return ok;
}

// Bytes a caller holds outside the allocator (a pool of its own), counted
// on the current root bank and under the limit as a block of that size
// would be: mem_charge_try refuses them (false, the status set) where
// mem_alloc_try would, and never runs the reclaim handler; mem_uncharge
// gives them back, as mem_free does.
bool mem_charge_try(uint64_t bytes);
void mem_uncharge(uint64_t bytes);
// One step of the reclaim protocol on the current root bank, for a caller
// that tries a source of its own between steps (the handler at
// MEM_EMERGENCY_RECLAIM for size bytes): true when it freed memory.
bool mem_reclaim_step(uint64_t size);

// A copy of a zero-terminated text in a new block (never null for non-null s).
char *mem_strdup(const char *s);

// The block's total size minus 16 (includes a mapping's rounding).
size_t mem_block_size(const void *p);
// True when the block was mapped from the kernel (its bytes started as zeros).
bool mem_block_is_mapped(const void *p);
size_t mem_usable_size(size_t n);

root_bank_t *mem_root_bank(void);
root_bank_t *mem_static_bank(void);
// The static bank "Base" that serves allocations from process start.
root_bank_t *mem_thin_base_bank(void);
void mem_set_root_bank(root_bank_t *bank);
// A second installation on a bank that has one asserts.
void mem_set_reclaim_handler(root_bank_t *bank, mem_reclaim_handler_t handler);

void *mem_bank_alloc(root_bank_t *bank, size_t n);
void *mem_bank_alloc_try(root_bank_t *bank, size_t n);
void *mem_bank_alloc_try(size_t n);  // on the current root bank
uint64_t mem_bank_in_use(const root_bank_t *bank);
uint64_t mem_bank_allocated_bytes(const root_bank_t *bank);  // same as mem_bank_in_use
uint64_t mem_bank_peak(const root_bank_t *bank);
bool mem_bank_is_empty(const root_bank_t *bank);
void mem_bank_stats(const root_bank_t *bank, mem_bank_stats_t *stats);
void mem_statistics(mem_bank_stats_t *stats);  // of the current root bank

const char *mem_impl_name(void);  // "thin"

// Used by the memory-use banks only. mem_thin_init checks vm.max_map_count
// (false when unreadable or below 63,000) and fills the bank; the first bank
// sets the limit to none and becomes current.
bool mem_thin_init(root_bank_t *bank, const char *name);
void mem_thin_finalise(root_bank_t *bank);
void mem_thin_set_limit(uint64_t bytes);
uint64_t mem_thin_get_limit(void);

// Hooks that do nothing with this allocator.
void mem_bank_leak_check_start(root_bank_t *bank);
void mem_bank_leak_check_end(root_bank_t *bank);
void mem_bank_register_static(root_bank_t *bank);
// Walk over a bank's blocks: the callback is never called with this allocator.
void mem_bank_walk(root_bank_t *bank, void (*fn)(void *user, void *block, size_t size), void *user);
