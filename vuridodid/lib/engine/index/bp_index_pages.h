// Memory for the index's resident tables (cycle images, compact bucket
// arrays): blocks carved from 32 MiB chunks mapped from the kernel, used
// from a 2 MiB boundary and advised for huge pages. A lookup reads one
// bucket at random; on 4 KiB pages the walk of the page tables for it costs
// as much as the bucket's own miss.
//
// Callers may rely on: blocks are 4,096-aligned and hold garbage (zero them);
// any thread may allocate and free (one process-wide mutex, taken only here);
// every block is charged to the memory API while it is held, under its
// limit, and a chunk whose blocks are all free is unmapped at once; when
// the pool cannot serve, the block is asked of the memory API alone, and
// bp_index_pages_alloc runs the memory API's reclaim, asking the pool again
// after each step (so a low-memory roll-over rolls only as far as it must);
// bp_index_pages_free takes either kind.
#pragma once

#include <cstdint>

void *bp_index_pages_alloc(uint64_t bytes);      // never null (the reclaim protocol)
void *bp_index_pages_alloc_try(uint64_t bytes);  // null when memory is short
void bp_index_pages_free(void *block);
// Bytes of chunks and blocks of their own held.
uint64_t bp_index_pages_mapped(void);
