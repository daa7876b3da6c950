// Chunked array: a table of chunk pointers; element i is in chunk
// i / per_chunk at (i % per_chunk) x width.
#include "lib_quillon_c/store/array2.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

namespace {

// Stores elements in separately allocated chunks and reaches them through a table of chunk
// pointers. An access checks the index against the count, then splits it into a chunk number and
// an offset within that chunk. Appending adds a chunk when count reaches capacity, so growth
// touches the pointer table and leaves stored elements where they are. Setting the count adds or
// frees whole chunks at the end and keeps at least one.
uint64_t chunk_count(const array2_t *a) { return array_count(a->chunks); }

char *chunk(const array2_t *a, uint64_t c) {
  char *p;
  std::memcpy(&p, array_get(a->chunks, c), sizeof p);
  return p;
}

// Does no bounds check, because append uses it for the slot at count, which is not yet a valid
// index. With per_chunk 4 and width 8, element 10 is in chunk 2 at byte 16.
char *element(const array2_t *a, uint64_t i) {
  return chunk(a, i / a->per_chunk) + i % a->per_chunk * a->width;
}

void add_chunk(array2_t *a) {
  char *c = static_cast<char *>(mem_calloc(a->per_chunk * a->width));
  array_append(a->chunks, &c);
  a->capacity += a->per_chunk;
}

}  // namespace

void array2_check(const array2_t *) {}  // nothing to test yet; callers call it all the same

array2_t *array2_create(uint64_t width, uint64_t per_chunk) {
  if (per_chunk == 0) {
    RS_FAIL("Elements per chunk must not be 0.");
    per_chunk = 1;
  }
  auto *a = static_cast<array2_t *>(mem_alloc(sizeof(array2_t)));
  a->magic1 = ARRAY2_MAGIC1;
  a->chunks = array_new(sizeof(char *));
  a->per_chunk = per_chunk;
  a->width = width;
  a->count = 0;
  a->capacity = 0;
  a->magic2 = ARRAY2_MAGIC2;
  add_chunk(a);
  return a;
}

void array2_destroy(array2_t *array) {
  array2_check(array);
  if (array == nullptr) return;
  // The chunks go first, since their addresses are held in the table freed next.
  for (uint64_t c = 0; c < chunk_count(array); ++c) mem_free(chunk(array, c));
  array_free(array->chunks);
  std::memset(array, 0, sizeof *array);
  array->magic1 = ARRAY2_MAGIC1_FREED;
  array->magic2 = ARRAY2_MAGIC2_FREED;
  mem_free(array);
}

uint64_t array2_count(const array2_t *array) {
  array2_check(array);
  return array->count;
}

uint64_t array2_memory_size(const array2_t *array) {
  array2_check(array);
  return array->capacity * array->width + array_footprint(array->chunks) + sizeof(array2_t);
}

void *array2_get(const array2_t *array, uint64_t i) {
  array2_check(array);
  if (i >= array->count) {
    RS_FAIL("Out of bounds (%" PRIu64 " >= %" PRIu64 ").", i, array->count);
    return nullptr;
  }
  return element(array, i);
}

void array2_put(array2_t *array, uint64_t i, const void *data) {
  array2_check(array);
  if (i >= array->count) {
    RS_FAIL("Out of bounds.");
    return;
  }
  if (data == nullptr) {
    RS_FAIL("Data pointer is NULL.");
    return;
  }
  std::memcpy(element(array, i), data, array->width);
}

void array2_append(array2_t *array, const void *data) {
  array2_check(array);
  if (data == nullptr) {
    RS_FAIL("NULL data.");
    return;
  }
  // Room must exist before element() runs, or it would look up a chunk that is not in the table.
  if (array->count == array->capacity) add_chunk(array);
  std::memcpy(element(array, array->count), data, array->width);
  ++array->count;
}

void array2_set_count(array2_t *array, uint64_t n) {
  array2_check(array);
  // Rounds up without adding to n first, which could overflow: 10 elements at 4 per chunk need 2 +
  // 1 = 3 chunks.
  uint64_t needed = n / array->per_chunk + (n % array->per_chunk != 0);
  if (needed == 0) needed = 1;
  const uint64_t present = chunk_count(array);
  for (uint64_t c = present; c < needed; ++c) add_chunk(array);
  if (present > needed) {
    // Frees the chunks while their pointers are still in the table; the entries are removed
    // afterwards.
    for (uint64_t c = needed; c < present; ++c) mem_free(chunk(array, c));
    array_remove_range(array->chunks, needed, present - needed);
  }
  // add_chunk has already raised capacity on growth; this assignment is what lowers it after a
  // shrink.
  array->capacity = needed * array->per_chunk;
  array->count = n;
}
