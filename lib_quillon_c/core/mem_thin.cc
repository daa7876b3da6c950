// The thin allocator behind the memory API: a 16-byte header in front of
// every block, heap blocks from malloc, large blocks mapped from the kernel,
// every byte counted in the root bank with atomics, a process-wide limit,
// and the reclaim protocol that asks the bank's handler for memory before
// the "Out of memory." assertion.
#include "lib_quillon_c/core/mem_thin.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/core/mem_sys.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Puts a small header before each block and counts the block's whole size in a root bank. attempt
// reserves the bytes first, then maps pages or calls malloc, and gives the reservation back on
// failure; finish writes the header and hands out the body. The plain forms wrap this in
// with_reclaim, which lets a handler free memory between tries, while the _try forms make one
// attempt. resize and mem_free take size and kind from the header, so it must stay intact while
// the block lives. The counters are atomics, and no lock is taken.
struct mem_header {
  uint64_t total;  // whole block, header included
  uint8_t flags;
  uint8_t unused[7];
};
static_assert(sizeof(mem_header) == MEM_HEADER_SIZE, "block header is 16 bytes");

const char kLogIdent[] = "mem_thin";
constexpr uint64_t kPage = 4096;

// Usable before the memory-use banks start; mem_thin_init completes it.
root_bank_t g_base = {ROOT_BANK_MAGIC1, "Base", 0, 0, MEM_STATUS_OK, nullptr, 0, 0, 0, 0,
                      MEM_MAP_THRESHOLD, MEM_MAPPED_BLOCK_LIMIT, 0, ROOT_BANK_MAGIC2};
// The bank that the calls without a bank argument use. It starts as the base bank, so allocation
// works before mem_thin_init.
std::atomic<root_bank_t *> g_current{&g_base};
std::atomic<uint64_t> g_limit{MEM_NO_LIMIT};
std::atomic<uint64_t> g_banks_initialised{0};

mem_header *header_of(const void *p) {
  return reinterpret_cast<mem_header *>(const_cast<char *>(static_cast<const char *>(p)) -
                                        MEM_HEADER_SIZE);
}

void *body_of(mem_header *h) { return reinterpret_cast<char *>(h) + MEM_HEADER_SIZE; }

void raise_peak(std::atomic<uint64_t> &peak, uint64_t value) {
  uint64_t seen = peak.load();
  // A failed exchange reloads seen, so the loop also ends when another thread has stored a higher
  // peak.
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Rounds up to whole pages; false when that overflows.
bool round_to_page(uint64_t total, uint64_t *rounded) {
  // Refuses totals where adding 4095 would wrap. Otherwise 4096 stays 4096 and 4097 becomes 8192.
  if (total > ~0ull - (kPage - 1)) return false;
  *rounded = (total + kPage - 1) & ~(kPage - 1);
  return true;
}

void *finish(root_bank_t *bank, mem_header *h, uint64_t total, uint8_t flags, uint64_t sum) {
  // The peak is raised only here, after memory was obtained, so reservations that were rolled back
  // leave no trace in it.
  raise_peak(bank->peak, sum);
  h->total = total;
  h->flags = flags;
  // Written only on a change: every allocation would otherwise write one
  // shared word.
  if (bank->status.load(std::memory_order_relaxed) != MEM_STATUS_OK)
    bank->status.store(MEM_STATUS_OK, std::memory_order_relaxed);
  return body_of(h);
}

// One allocation attempt: no reclaim, null on failure with the status set.
void *attempt(root_bank_t *bank, size_t n, bool large) {
  // Within 16 bytes of the largest value, adding the header wraps to a tiny total. The flag
  // carries that to the test after the reservation, which rejects the request.
  const bool overflow = n > ~0ull - MEM_HEADER_SIZE;
  uint64_t total = static_cast<uint64_t>(n) + MEM_HEADER_SIZE;
  bool map = false;
  if (large && !overflow && total >= bank->map_threshold) {
    // The slot is taken before the limit is tested, so racing threads cannot both use the last
    // one. Paths that end without a mapping give it back.
    uint64_t count = bank->mapped_blocks.fetch_add(1) + 1;
    uint64_t rounded;
    if (count > bank->mapped_block_limit) {
      // Going over the mapping limit is not a failure: the block comes from the heap instead. Only
      // the first refusal is logged.
      if (bank->refusals.fetch_add(1) + 1 == 1)
        low_log_printf(6, kLogIdent, "Maximum no heap allocation limit of %" PRIu64 " exceeded.",
                       static_cast<uint64_t>(bank->mapped_block_limit));
      bank->mapped_blocks.fetch_sub(1);
    } else if (round_to_page(total, &rounded)) {
      total = rounded;
      map = true;
    } else {
      bank->mapped_blocks.fetch_sub(1);
    }
  }
  // Reserve first, compare afterwards: concurrent requests then see one another's bytes and cannot
  // pass the limit together. With a limit of 1000 and 900 in use, n = 84 makes exactly 1000 and
  // passes; n = 85 makes 1001 and is rolled back.
  uint64_t sum = bank->in_use.fetch_add(total) + total;
  if (sum > g_limit.load() || overflow || total <= n) {
    bank->in_use.fetch_sub(total);
    if (map) bank->mapped_blocks.fetch_sub(1);
    uint32_t status = (sum > g_limit.load() && !overflow) ? MEM_STATUS_LIMIT : MEM_STATUS_MACHINE;
    bank->status.store(status, std::memory_order_relaxed);
    return nullptr;
  }
  // Kept even if the block ends up on the heap, so that a later resize may still move it to a
  // mapping.
  const uint8_t large_bit = large ? MEM_FLAG_LARGE : 0;
  if (map) {
    void *m = mem_sys_map(total);
    if (m != nullptr) {
      uint64_t mapped = bank->mapped_bytes.fetch_add(total) + total;
      raise_peak(bank->peak_mapped_bytes, mapped);
      return finish(bank, static_cast<mem_header *>(m), total, MEM_FLAG_MAPPED | large_bit, sum);
    }
    bank->mapping_error.store(errno, std::memory_order_relaxed);
    // When mapping fails, malloc is tried with the unrounded size, and the rounding is returned to
    // the counter. For n = 10000 the reservation was 12288, the heap needs 10016, and 2272 bytes
    // go back.
    uint64_t heap_total = static_cast<uint64_t>(n) + MEM_HEADER_SIZE;
    bank->in_use.fetch_sub(total - heap_total);
    sum -= total - heap_total;
    bank->mapped_blocks.fetch_sub(1);
    total = heap_total;
  }
  mem_header *h = static_cast<mem_header *>(malloc(total));
  if (!h) {
    bank->in_use.fetch_sub(total);
    bank->status.store(MEM_STATUS_MACHINE, std::memory_order_relaxed);
    return nullptr;
  }
  return finish(bank, h, total, large_bit, sum);
}

// One reclaim step: true when the handler freed memory (try again).
bool reclaim_step(root_bank_t *bank, uint64_t size) {
  mem_reclaim_handler_t handler = bank->reclaim_handler;
  return handler && handler(MEM_EMERGENCY_RECLAIM, bank, size, size + MEM_HEADER_SIZE);
}

// The reclaim protocol around one kind of attempt.
template <class Attempt>
bool with_reclaim(root_bank_t *bank, uint64_t size, Attempt try_once) {
  // Repeats as long as the handler reports progress. Once it gives up, it is called a last time
  // with the final code before the assertion, and the return value then tells the caller that
  // nothing was obtained.
  while (!try_once()) {
    if (reclaim_step(bank, size)) continue;
    if (mem_reclaim_handler_t handler = bank->reclaim_handler)
      handler(MEM_EMERGENCY_FINAL, bank, size, size + MEM_HEADER_SIZE);
    RS_FAIL("Out of memory.");
    return false;
  }
  return true;
}

void *alloc_with_reclaim(root_bank_t *bank, size_t n, bool large) {
  void *p = nullptr;
  // The result can be ignored, since p is null exactly when the last attempt failed.
  with_reclaim(bank, n, [&] { return (p = attempt(bank, n, large)) != nullptr; });
  return p;
}

bool resize(root_bank_t *bank, void **pp, size_t n) {
  // A null block is treated as a new heap allocation, without the large flag.
  if (!*pp) return (*pp = attempt(bank, n, false)) != nullptr;
  mem_header *h = header_of(*pp);
  // Read before any reallocation, because the old header may no longer be accessible afterwards.
  const uint64_t old_total = h->total;
  const bool large = h->flags & MEM_FLAG_LARGE;
  const bool mapped = h->flags & MEM_FLAG_MAPPED;
  const uint8_t flags = h->flags;
  const bool overflow = n > ~0ull - MEM_HEADER_SIZE;
  uint64_t total = static_cast<uint64_t>(n) + MEM_HEADER_SIZE;
  bool to_map = false;
  if (mapped && !large) RS_FAIL("Flag incompatibility.");
  if (large && !overflow && total >= bank->map_threshold) {
    uint64_t rounded;
    if (round_to_page(total, &rounded)) {
      total = rounded;
      to_map = true;
    }
  }
  if (to_map == mapped && total == old_total && !overflow) return true;
  // Heap and mapped memory cannot be converted in place, so a large block crossing the threshold
  // is copied into a new one. If the new block cannot be had, the old one stays as it was.
  if (to_map != mapped) {
    void *fresh = attempt(bank, n, large);
    if (!fresh) return false;
    // The old capacity, which for a mapped block includes the page rounding; the smaller of it and
    // n is copied.
    uint64_t keep = old_total - MEM_HEADER_SIZE;
    memcpy(fresh, *pp, keep < n ? keep : n);
    mem_free(*pp);
    *pp = fresh;
    return true;
  }
  // The new size is reserved in full while the old one is still counted, so the limit needs room
  // for both: growing from 1016 to 2016 bytes briefly counts 3032. The old share is dropped at the
  // very end.
  uint64_t sum = bank->in_use.fetch_add(total) + total;
  if (sum > g_limit.load() || overflow || total <= n) {
    bank->in_use.fetch_sub(total);
    bank->status.store(MEM_STATUS_LIMIT, std::memory_order_relaxed);
    return false;
  }
  mem_header *moved;
  if (mapped) {
    moved = static_cast<mem_header *>(mem_sys_remap(h, old_total, total));
  } else {
    moved = static_cast<mem_header *>(realloc(h, total));
  }
  // A failed realloc or remap leaves the old block valid, so only the new reservation is undone
  // and *pp keeps its value.
  if (!moved) {
    bank->in_use.fetch_sub(total);
    bank->status.store(MEM_STATUS_MACHINE, std::memory_order_relaxed);
    return false;
  }
  if (mapped) {
    // Unsigned wrap-around makes this work for shrinking too: going from 12288 to 8192 adds a
    // value that lowers the counter by 4096. The number of mapped blocks does not change.
    uint64_t now = bank->mapped_bytes.fetch_add(total - old_total) + (total - old_total);
    raise_peak(bank->peak_mapped_bytes, now);
  }
  *pp = finish(bank, moved, total, flags, sum);
  bank->in_use.fetch_sub(old_total);
  return true;
}


}  // namespace

void *mem_alloc(size_t n) { return alloc_with_reclaim(g_current.load(), n, false); }
void *mem_alloc_try(size_t n) { return attempt(g_current.load(), n, false); }
void *mem_alloc_large(size_t n) { return alloc_with_reclaim(g_current.load(), n, true); }
void *mem_alloc_large_try(size_t n) { return attempt(g_current.load(), n, true); }

void *mem_calloc(size_t n) {
  void *p = mem_alloc(n);
  if (p) memset(p, 0, n);
  return p;
}

void *mem_calloc_try(size_t n) {
  void *p = mem_alloc_try(n);
  if (p) memset(p, 0, n);
  return p;
}

char *mem_strdup(const char *s) {
  // Counts the terminating zero, so the copy includes it.
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(mem_alloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void *mem_bank_alloc(root_bank_t *bank, size_t n) { return alloc_with_reclaim(bank, n, false); }
void *mem_bank_alloc_try(root_bank_t *bank, size_t n) { return attempt(bank, n, false); }
void *mem_bank_alloc_try(size_t n) { return attempt(g_current.load(), n, false); }

bool mem_realloc_try(void **p, size_t n) { return resize(g_current.load(), p, n); }

void mem_realloc(void **p, size_t n) {
  root_bank_t *bank = g_current.load();
  // The handler is told the size with its header here.
  with_reclaim(bank, static_cast<uint64_t>(n) + MEM_HEADER_SIZE, [&] { return resize(bank, p, n); });
}

void mem_free(void *p) {
  if (!p) return;
  root_bank_t *bank = g_current.load();
  mem_header *h = header_of(p);
  // Taken before the release, since the header disappears with the block.
  const uint64_t total = h->total;
  bank->in_use.fetch_sub(total);
  if (!(h->flags & MEM_FLAG_MAPPED)) {
    free(h);
    return;
  }
  if (!mem_sys_unmap(h, total)) {
    // Saved because the failure report may itself change errno.
    int e = errno;
    RS_FAIL("Failed to unmap memory block. System error %i %s", e, strerror(e));
  }
  // The slot is returned after the unmap, so a new mapping cannot claim it while the old one still
  // exists.
  bank->mapped_blocks.fetch_sub(1);
  bank->mapped_bytes.fetch_sub(total);
}

// Counts bytes obtained elsewhere against the same limit, with no header added. The caller must
// later pass the same number to mem_uncharge, or the bank stays out of balance.
bool mem_charge_try(uint64_t bytes) {
  root_bank_t *bank = g_current.load();
  const uint64_t sum = bank->in_use.fetch_add(bytes) + bytes;
  // A sum smaller than bytes means the counter wrapped. That is recorded as a machine failure, not
  // as a limit hit.
  if (sum < bytes || sum > g_limit.load()) {
    bank->in_use.fetch_sub(bytes);
    bank->status.store(sum < bytes ? MEM_STATUS_MACHINE : MEM_STATUS_LIMIT, std::memory_order_relaxed);
    return false;
  }
  raise_peak(bank->peak, sum);
  if (bank->status.load(std::memory_order_relaxed) != MEM_STATUS_OK)
    bank->status.store(MEM_STATUS_OK, std::memory_order_relaxed);
  return true;
}

void mem_uncharge(uint64_t bytes) { g_current.load()->in_use.fetch_sub(bytes); }

bool mem_reclaim_step(uint64_t size) { return reclaim_step(g_current.load(), size); }

// Can exceed the size asked for: a request for 10000 bytes that was mapped as 12288 reports 12272.
size_t mem_block_size(const void *p) { return header_of(p)->total - MEM_HEADER_SIZE; }
size_t mem_usable_size(size_t n) { return n; }
bool mem_block_is_mapped(const void *p) { return header_of(p)->flags & MEM_FLAG_MAPPED; }

root_bank_t *mem_root_bank(void) { return g_current.load(); }
root_bank_t *mem_static_bank(void) { return g_current.load(); }
root_bank_t *mem_thin_base_bank(void) { return &g_base; }
void mem_set_root_bank(root_bank_t *bank) { g_current.store(bank); }

void mem_set_reclaim_handler(root_bank_t *bank, mem_reclaim_handler_t handler) {
  // One handler at a time. To replace it, set null first and then the new one.
  if (bank->reclaim_handler && handler) {
    RS_FAIL("Emergency function stack not supported!");
    return;
  }
  bank->reclaim_handler = handler;
}

uint64_t mem_bank_in_use(const root_bank_t *bank) { return bank->in_use.load(); }
uint64_t mem_bank_allocated_bytes(const root_bank_t *bank) { return bank->in_use.load(); }
uint64_t mem_bank_peak(const root_bank_t *bank) { return bank->peak.load(); }
bool mem_bank_is_empty(const root_bank_t *bank) { return bank->in_use.load() == 0; }

void mem_bank_stats(const root_bank_t *bank, mem_bank_stats_t *stats) {
  // The values are loaded one after another, so under concurrent use they need not belong to the
  // same moment.
  stats->in_use = bank->in_use.load();
  stats->peak = bank->peak.load();
  stats->process_vsize = mem_sys_process_vsize();
  stats->mapped_blocks = bank->mapped_blocks.load();
  stats->mapped_bytes = bank->mapped_bytes.load();
  stats->peak_mapped_bytes = bank->peak_mapped_bytes.load();
}

void mem_statistics(mem_bank_stats_t *stats) { mem_bank_stats(g_current.load(), stats); }

const char *mem_impl_name(void) { return "thin"; }

bool mem_thin_init(root_bank_t *bank, const char *name) {
  uint64_t count = 0;
  // Checked before the bank is touched, so a refusal leaves it unchanged.
  if (!mem_sys_map_count(&count)) return false;
  if (count < MEM_MAP_COUNT_MINIMUM) {
    low_log_printf(8, kLogIdent, "vm.max_map_count of %" PRIu64 " is below the minimum expected  value of %u",
                   static_cast<uint64_t>(count), static_cast<unsigned>(MEM_MAP_COUNT_MINIMUM));
    return false;
  }
  bank->magic1 = ROOT_BANK_MAGIC1;
  bank->name = name;
  bank->status.store(MEM_STATUS_OK, std::memory_order_relaxed);
  bank->reclaim_handler = nullptr;
  // The base bank serves allocations from process start: blocks that are
  // already live stay counted so that their frees balance.
  if (bank->in_use.load() == 0) {
    bank->peak = 0;
    bank->mapped_blocks = 0;
    bank->peak_mapped_bytes = 0;
    bank->mapped_bytes = 0;
  }
  bank->mapping_error = 0;
  bank->refusals = 0;
  bank->map_threshold = MEM_MAP_THRESHOLD;
  bank->mapped_block_limit = MEM_MAPPED_BLOCK_LIMIT;
  bank->magic2 = ROOT_BANK_MAGIC2;
  // Only the first bank becomes the current one, and a limit set earlier is reset at that point.
  // Later banks are prepared but must be selected with mem_set_root_bank.
  if (g_banks_initialised.fetch_add(1) == 0) {
    g_limit.store(MEM_NO_LIMIT);
    g_current.store(bank);
  }
  return true;
}

void mem_thin_finalise(root_bank_t *bank) {
  uint64_t n = g_banks_initialised.load();
  if (n == 0) {
    RS_FAIL("All root banks are already finalised.");
    return;
  }
  g_banks_initialised.fetch_sub(1);
  // The bank is only marked. Its counters and the current-bank pointer stay, so blocks still live
  // can be freed and counted afterwards.
  bank->magic1 = ROOT_BANK_MAGIC1_FREED;
  bank->magic2 = ROOT_BANK_MAGIC2_FREED;
}

// Applies from the next reservation on. A limit below the bytes in use frees nothing; it makes new
// requests fail until enough has been released.
void mem_thin_set_limit(uint64_t bytes) { g_limit.store(bytes); }
uint64_t mem_thin_get_limit(void) { return g_limit.load(); }

void mem_bank_leak_check_start(root_bank_t *) {}
void mem_bank_leak_check_end(root_bank_t *) {}
void mem_bank_register_static(root_bank_t *) {}
void mem_bank_walk(root_bank_t *, void (*)(void *, void *, size_t), void *) {}
