// array: the runtime's growable array of fixed-size elements in one block.
//
// Elements are copied in and out by value.  Every index is tested; misuse is
// reported to the assertion reporter.  Capacity rules callers may rely on:
// appends double the capacity (1, 2, 4, ...); the doubling rule shrinks only
// when fewer than half the allocated elements are wanted, to the smallest
// halving that still holds them; explicit sizing (array_set_count_exact,
// array_clear) fits the capacity exactly; neither goes below the per-array
// minimum capacity.  Elements that appear by growth read as zero bytes.
// Element pointers are invalidated by anything that changes count or capacity.
// REQUIRES: external synchronisation when shared between threads.
#ifndef ORVIK_LIB_QUILLON_C_ARRAY_H
#define ORVIK_LIB_QUILLON_C_ARRAY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define ARRAY_MAGIC1 0xB3B8435Fu
#define ARRAY_MAGIC2 0xB753085Au
#define ARRAY_MAGIC1_FREED 0x4C47BCA0u
#define ARRAY_MAGIC2_FREED 0x48ACF7A5u

struct array_t {
  uint32_t magic1;
  unsigned char *items;
  uint64_t element_size;
  uint64_t count;
  uint64_t capacity;      // at least 1
  uint64_t min_capacity;  // 1 unless set
  uint32_t magic2;
};

// compare(key, element) -> 0 on a match (array_find); compare(a, b) for sort.
typedef int (*array_compare_fn)(const void *a, const void *b);

array_t *array_new(uint64_t element_size);
array_t *array_new_with_count(uint64_t element_size, uint64_t n);
array_t *array_try_new_with_count(uint64_t element_size, uint64_t n);
array_t *array_new_like(const array_t *array);
array_t *array_dup(const array_t *array);
void array_assign(array_t *dst, const array_t *src);
void array_free(array_t *array);

uint64_t array_count(const array_t *array);
uint64_t array_element_size(const array_t *array);
uint64_t array_min_capacity(const array_t *array);
void *array_data(const array_t *array);
uint64_t array_footprint(const array_t *array);
void *array_get(const array_t *array, uint64_t i);
void *array_first(const array_t *array);
void *array_last(const array_t *array);
void array_set(array_t *array, uint64_t i, const void *data);
bool array_equal(const array_t *a, const array_t *b);
bool array_find(const array_t *array, const void *key, array_compare_fn compare,
                uint64_t *index);
bool array_contains(const array_t *array, const void *key, array_compare_fn compare);
void array_sort(array_t *array, array_compare_fn compare);

void array_append(array_t *array, const void *data);
void array_append_n(array_t *array, const void *block, uint64_t n);
bool array_try_append(array_t *array, const void *data);
void array_insert(array_t *array, uint64_t i, const void *data);
void array_insert_range(array_t *array, uint64_t i, uint64_t n);
void array_remove_range(array_t *array, uint64_t i, uint64_t n);
void array_remove(array_t *array, uint64_t i);
void array_set_count(array_t *array, uint64_t n);        // doubling rule
void array_set_count_exact(array_t *array, uint64_t n);  // exact-fit rule
void array_clear(array_t *array);
void array_set_min_capacity(array_t *array, uint64_t m);
void array_append_array(const array_t *src, array_t *dst);
array_t *array_slice(const array_t *array, uint64_t i, uint64_t n);
void array_shuffle(array_t *array);

#endif
