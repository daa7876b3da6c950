// Internal to rs_disk_stash and rs_disk_stash_journal: the header codec and
// the overflow-chain helpers both halves use.  Not for other callers.
#pragma once

#include <cstdint>

#include "lib_quillon_c/store/rs_disk_stash.h"

struct disk_stash_primary_t {
  uint32_t version;
  uint32_t block_size;
  uint32_t header_blocks;
  uint32_t user_header_length;
  uint64_t block_count;
};

// error with its no-space / no-memory code mapped, else code.
error_stack_t *stash_error(error_stack_t *es, int32_t code);
void stash_encode_primary(unsigned char *p, const disk_stash_primary_t &h);
// Decodes and checks the MD5 and the zero magic of 108 bytes (601).
error_stack_t *stash_decode_primary(const unsigned char *p, disk_stash_primary_t *h);
// Fills the header area's free-list part and its MD5 (user header in place).
void stash_seal_header_area(const disk_stash_t *stash, unsigned char *area);
// Writes one block of the file, growing its logical length to reach it.
error_stack_t *stash_write_blocks(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, const void *bytes);
uint64_t stash_modified_count(const disk_stash_t *stash);
disk_stash_overflow_t *stash_first_overflow(const disk_stash_t *stash);
disk_stash_overflow_t *stash_next_overflow(const disk_stash_t *stash, disk_stash_overflow_t *o);
disk_stash_overflow_t *stash_overflow_new(uint64_t block, free_list_t *list, bool modified);
void stash_overflow_free(disk_stash_overflow_t *o);  // unlinks it too
void stash_drop_overflows(disk_stash_t *stash);
error_stack_t *stash_load_overflows(disk_stash_t *stash, io_stat_t *stats);
// Resizes the journal cache to n bytes, keeping its content (new bytes 0).
void stash_cache_resize(disk_stash_t *stash, uint64_t n);
