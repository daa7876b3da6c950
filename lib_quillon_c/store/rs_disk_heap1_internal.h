// Internal to the rs_disk_heap1 modules: positioned I/O on a heap file, the
// span codec and the data-list reader that the heap, its data lists, its
// scan and its repair share.  Not for other callers.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/store/rs_disk_heap1.h"

// What reading and writing a heap file needs; the heap's own, or a damaged
// file's during repair.
struct heap_io_t {
  file_parallel_t *file;
  uint32_t block_size;
  uint64_t end;
  disk_heap1_stats_t *stats;  // may be null
  io_stat_t *iostat;          // may be null
  const char *description;
};

struct heap_span_t {
  uint64_t address = 0;
  uint64_t next = 0;
  uint32_t sequence = 0;
  uint32_t data_bytes = 0;
  uint32_t blocks = 0;
  // Data-list header (first span of a data list only).
  bool has_header = false;
  bool head = true;
  uint32_t list_block_size = 0;
  uint32_t spans = 0;
  uint32_t length = 0;
  uint64_t link = 0;
  unsigned char md5[16] = {0};
  std::vector<unsigned char> data;  // the span's data bytes
};

enum {
  HEAP_SPAN_HEADER = 28,
  HEAP_LIST_HEADER = 44,
  HEAP_FIRST_BYTES = 72,
};

heap_io_t heap_io(disk_heap1_t *heap);
void heap_count(disk_heap1_stats_t *stats, int counter, uint64_t n);
// The error with 50007/50010 turned into 181/182, else the given code.
error_stack_t *heap_error(error_stack_t *es, int32_t code);
bool heap_valid_address(const heap_io_t &io, uint64_t address, bool none_ok);
error_stack_t *heap_read_bytes(const heap_io_t &io, uint64_t address, void *buffer, uint64_t n,
                               int32_t bad_address_code, bool partial_ok, uint64_t *got);
error_stack_t *heap_write_bytes(const heap_io_t &io, uint64_t address, const void *bytes, uint64_t n);
// Data capacity of a span of b blocks.
uint64_t heap_span_capacity(uint32_t block_size, uint64_t blocks, bool has_header);
error_stack_t *heap_read_span(const heap_io_t &io, uint64_t address, int32_t corrupt_code,
                              heap_span_t *span);
// Writes the span; with blocks below its own count only those first blocks
// (whole, framed), for a span whose other blocks are already on disk.
error_stack_t *heap_write_span(const heap_io_t &io, const heap_span_t &span,
                               uint64_t blocks = UINT64_MAX);
// Reads and checks the free list at f into *out (entries in address order;
// free out->entries with mem_free, also after a failure).
error_stack_t *heap_read_free_list(const heap_io_t &io, uint64_t f, disk_heap1_free_list_t *out);
// A run of blocks: a span, or what a free list holds.
struct heap_extent_t {
  uint64_t address;
  uint64_t blocks;
};

// Reads the data list at address (any kind); *head tells which.  With
// spans, each span read whole is appended (also when a later one fails).
error_stack_t *heap_read_list(const heap_io_t &io, uint64_t address, std::vector<unsigned char> *data,
                              uint64_t *link, bool *head, std::vector<heap_extent_t> *spans = nullptr);
// One bit a block of a heap: what its chains and free lists hold.
struct heap_held_t {
  uint32_t block_size;
  std::vector<bool> bits;
};
heap_held_t heap_held(uint32_t block_size, uint64_t end);
// Marks the run's blocks (clipped to the heap).
void heap_hold(heap_held_t *held, const heap_extent_t &run);
// Gives every block held does not mark back to the free lists, durably
// (free list, then header); *reclaimed: the blocks given back.
error_stack_t *heap_reclaim_unheld(disk_heap1_t *heap, log_t *log, const heap_held_t &held, uint64_t *reclaimed);
