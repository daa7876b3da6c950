// block: byte ranges (an address and a length) and block_t objects that keep
// the two together.
//
// The byte-range routines compare (unsigned bytes, results -1/0/1), search,
// fill with patterns, XOR, swap and rotate in place. A block_t either
// describes someone else's memory (block_set, block_new_with) or owns a data
// block from the memory API (block_create_copy, block_create_zeroed,
// block_init_zeroed), released by block_free_data / block_destroy.
// Invariant, checked by every accessor: the address is NULL exactly when the
// length is 0. Misuse is an assertion. No locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

struct block_t {
  void *address;    // NULL exactly when length is 0
  uint64_t length;
};

// Byte ranges.
int block_compare_bytes(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
int block_compare_nocase(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
// Both read as big-endian unsigned numbers, the shorter padded with zeros.
int block_compare_padded(const void *a, uint64_t a_length, const void *b, uint64_t b_length);
bool block_equal_bytes(const void *a, const void *b, uint64_t n);
bool block_has_nul(const void *bytes, uint64_t n);
bool block_contains_byte(int value, const void *bytes, uint64_t n);
uint64_t block_count_byte(const void *bytes, uint64_t n, int value);
uint64_t block_find_byte(const void *bytes, uint64_t n, int value);  // n when absent
// Last occurrence before position; the position itself when absent.
uint64_t block_find_last(const void *bytes, uint64_t position, int value);
// Last byte before position that differs from value; -1 when none.
int64_t block_find_last_other(const void *bytes, uint64_t position, int value);
bool block_is_filled_with(const void *bytes, uint64_t n, int value);
bool block_is_pattern(const void *bytes, uint64_t n, const void *pattern, uint64_t pattern_length);
void block_fill_copies(void *destination, uint64_t n, const void *pattern, uint64_t pattern_length);
// Same bytes as block_fill_copies, 16-byte stores for power-of-two patterns.
void block_fill_pattern(void *destination, uint64_t n, const void *pattern, uint64_t pattern_length);
void block_set_bytes(void *destination, uint64_t n, int value);
void block_copy_bytes(void *destination, const void *source, uint64_t n);  // no overlap
void block_move_bytes(void *destination, const void *source, uint64_t n);  // overlap allowed
void block_xor(void *destination, const void *source, uint64_t n);
void block_xor_into(void *out, const void *a, const void *b, uint64_t n);
void block_swap_bytes(void *a, void *b, uint64_t n);
// Exchanges the adjacent ranges [a, b) and [b, c) in place.
void block_rotate(void *a, void *b, void *c);

// Block objects.
block_t *block_new(void);
block_t *block_new_with(void *address, uint64_t n);
void block_set(block_t *block, void *address, uint64_t n);
block_t *block_create_copy(const void *bytes, uint64_t n);
block_t *block_duplicate(const block_t *block);
block_t *block_create_zeroed(uint64_t n);
void block_init_zeroed(block_t *block, uint64_t n);
void block_free_data(block_t *block);
void block_free_record(block_t *block);
void block_destroy(block_t *block);
void block_check(const block_t *block);
uint64_t block_length(const block_t *block);
void *block_address(const block_t *block);
bool block_is_empty(const block_t *block);
bool block_ends_at(const block_t *block, const void *pointer);
bool block_contains(const block_t *block, const void *pointer, uint64_t n);
int block_compare(const block_t *a, const block_t *b);
int block_compare_case(const block_t *a, const block_t *b, bool ignore_case);
int block_obj_compare_padded(const block_t *a, const block_t *b);
bool block_equal(const block_t *a, const block_t *b);
bool block_obj_has_nul(const block_t *block);
bool block_obj_contains_byte(const block_t *block, int value);
uint64_t block_obj_count_byte(const block_t *block, int value);
bool block_obj_is_filled_with(const block_t *block, int value);
uint64_t block_obj_find_last(const block_t *block, int value);
void block_fill(block_t *block, int value);
void block_zero(block_t *block);
void block_obj_xor(block_t *destination, const block_t *source);
void block_swap(block_t *a, block_t *b);
void block_copy_in(block_t *block, const void *source, uint64_t n);
void block_copy_from(block_t *destination, const block_t *source, uint64_t n);
void block_move_from(block_t *destination, const block_t *source);
void block_copy_ropes(block_t *block, rope_t *const *ropes, uint64_t count);
