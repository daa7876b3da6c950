// Memory for the index's resident tables (cycle images, compact bucket
// arrays): blocks carved from mappings advised for 2 MiB huge pages. A
// lookup reads one bucket at random; on 4 KiB pages the walk of the page
// tables for it costs as much as the bucket's own miss.
//
// Callers may rely on: blocks are 4,096-aligned and hold garbage (zero them);
// any thread may allocate and free (one process-wide mutex, taken only here);
// a mapping whose blocks are all free goes back to the system at once; when
// no mapping can be had the memory API serves the block, and
// bp_index_pages_free takes either kind.
#pragma once

#include <cstdint>

void *bp_index_pages_alloc(uint64_t bytes);      // never null (the memory API's reclaim)
void *bp_index_pages_alloc_try(uint64_t bytes);  // null when memory is short
void bp_index_pages_free(void *block);
// Bytes of mappings held, whole or carved.
uint64_t bp_index_pages_mapped(void);
