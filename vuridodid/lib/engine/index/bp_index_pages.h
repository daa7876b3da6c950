// Memory for the index's resident tables (cycle images, compact bucket
// arrays): blocks carved from 32 MiB chunks of the memory API, used from a
// 2 MiB boundary; the memory API advises mappings that large for huge
// pages. A lookup reads one bucket at random; on 4 KiB pages the walk of
// the page tables for it costs as much as the bucket's own miss.
//
// Callers may rely on: blocks are 4,096-aligned and hold garbage (zero them);
// any thread may allocate and free (one process-wide mutex, taken only here);
// the chunks count against the memory API's limit, and one whose blocks are
// all free goes back to it at once; when it refuses a chunk, the block is
// asked of it alone (bp_index_pages_alloc with its reclaim, so a low-memory
// roll-over still runs), and bp_index_pages_free takes either kind.
#pragma once

#include <cstdint>

void *bp_index_pages_alloc(uint64_t bytes);      // never null (the memory API's reclaim)
void *bp_index_pages_alloc_try(uint64_t bytes);  // null when memory is short
void bp_index_pages_free(void *block);
// Bytes of chunks and blocks of their own held.
uint64_t bp_index_pages_mapped(void);
