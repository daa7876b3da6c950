// array2: a growable array of fixed-width elements in equal chunks, so that
// growing never moves an element.
//
// Callers may rely on: the address of element i stays valid until a
// shrinking array2_set_count frees its chunk or the array is destroyed;
// there is always at least one chunk; chunks are zero-filled when allocated,
// and elements of a kept chunk that fall out of range and come back keep
// their bytes. Misuse (an index out of range, null data) is an assertion.
// No lock: the owner serialises access.
#pragma once

#include <cstdint>

struct array_t;

enum : uint32_t {
  ARRAY2_MAGIC1 = 0x807aa17bu,
  ARRAY2_MAGIC2 = 0x830ecdacu,
  ARRAY2_MAGIC1_FREED = 0x7f855e84u,
  ARRAY2_MAGIC2_FREED = 0x7cf13253u,
};

struct array2_t {
  uint32_t magic1;
  array_t *chunks;     // chunk pointers (8-byte elements)
  uint64_t per_chunk;  // elements per chunk
  uint64_t width;      // bytes per element
  uint64_t count;
  uint64_t capacity;   // chunks x per_chunk
  uint32_t magic2;
};

array2_t *array2_create(uint64_t width, uint64_t per_chunk);
void array2_destroy(array2_t *array);
uint64_t array2_count(const array2_t *array);
uint64_t array2_memory_size(const array2_t *array);
void *array2_get(const array2_t *array, uint64_t i);
void array2_put(array2_t *array, uint64_t i, const void *data);
void array2_append(array2_t *array, const void *data);
void array2_set_count(array2_t *array, uint64_t n);
void array2_check(const array2_t *array);
