// Huge-page memory: blocks of whole 2 MiB kernel huge pages, each a private
// System V segment that is marked for removal at once (it disappears when
// detached), held under an optional byte limit. The *_or_aligned forms fall
// back to 4,096-aligned memory when no huge pages can be had; free, size and
// realloc accept blocks from either source.
//
// The process-wide state lives between mem_huge_page_init and
// mem_huge_page_finalise (the library start's first stage); every entry
// asserts "Not initialised." outside that span. Entries serialise on the
// "mem_huge_page" mutex, released around the segment system calls.
#pragma once

#include <cstdint>

struct error_stack_t;

enum : uint64_t { MEM_HUGE_PAGE_SIZE = 2097152, MEM_HUGE_PAGE_FALLBACK_ALIGNMENT = 4096 };

bool mem_huge_page_init(void);
void mem_huge_page_finalise(void);
bool mem_huge_page_is_initialised(void);

void *mem_huge_page_alloc(uint64_t size);             // asserts when nothing is possible
void *mem_huge_page_alloc_try(uint64_t size);         // null
void *mem_huge_page_alloc_unique(uint64_t size);      // null; never grows the table
void *mem_huge_page_alloc_or_aligned(uint64_t size);  // never null
void *mem_huge_page_alloc_or_aligned_try(uint64_t size);
// The new block is always huge pages; the old one (either kind) is freed.
void mem_huge_page_realloc(void **p, uint64_t size);
bool mem_huge_page_realloc_try(void **p, uint64_t size);
void mem_huge_page_free(void *p);
uint64_t mem_huge_page_size(const void *p);  // the size asked for
bool mem_huge_page_is_huge(const void *p);
uint64_t mem_huge_page_allocated(void);  // huge-page bytes held (rounded)
uint64_t mem_huge_page_requested(void);  // bytes asked for by live blocks, fallback included
// All ones: no limit. A limit below the bytes held fails and keeps the old one.
error_stack_t *mem_huge_page_set_limit(uint64_t bytes);
uint64_t mem_huge_page_round(uint64_t size);
