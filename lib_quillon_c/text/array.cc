// array: growable array of fixed-size elements (see array.h for the rules).
#include "lib_quillon_c/text/array.h"

#include <cinttypes>
#include <stdlib.h>
#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"


namespace {

// Byte size of n elements, or false when it does not fit in 64 bits.
bool bytes_for(const array_t *a, uint64_t n, uint64_t *bytes) {
  // Dividing first avoids the wrap it tests for: with 8-byte elements, 2^61 of them would multiply
  // to 0. A zero element size skips the division.
  if (a->element_size != 0 && n > UINT64_MAX / a->element_size) return false;
  *bytes = n * a->element_size;
  return true;
}

// No bounds test here; callers check the index first. An index equal to the count is allowed for
// forming an address, as the insert and remove shifts do.
unsigned char *element(const array_t *a, uint64_t i) {
  return a->items + i * a->element_size;
}

// The record claims capacity 1 while items is still null, so the caller must attach a block before
// handing the array out.
array_t *record_new(uint64_t element_size) {
  array_t *a = static_cast<array_t *>(mem_alloc(sizeof(array_t)));
  a->magic1 = ARRAY_MAGIC1;
  a->items = nullptr;
  a->element_size = element_size;
  a->count = 0;
  a->capacity = 1;
  a->min_capacity = 1;
  a->magic2 = ARRAY_MAGIC2;
  return a;
}

void zero_elements(array_t *a, uint64_t from, uint64_t to) {
  if (to > from) memset(element(a, from), 0, (to - from) * a->element_size);
}

}  // namespace

array_t *array_new(uint64_t element_size) {
  array_t *a = record_new(element_size);
  // The single slot is left uninitialised. With count 0 it cannot be read through array_get, and
  // array_set_count zeroes it when it comes into use.
  a->items = static_cast<unsigned char *>(mem_alloc(element_size));
  return a;
}

array_t *array_new_with_count(uint64_t element_size, uint64_t n) {
  array_t *a = record_new(element_size);
  // Capacity never starts at 0, because array_set_count grows by doubling and 0 would never get
  // larger.
  a->capacity = n > 1 ? n : 1;
  uint64_t bytes = 0;
  if (!bytes_for(a, a->capacity, &bytes)) RS_FAIL("Requested array size is too large.");
  a->items = static_cast<unsigned char *>(mem_alloc(bytes));
  memset(a->items, 0, bytes);
  a->count = n;
  return a;
}

array_t *array_try_new_with_count(uint64_t element_size, uint64_t n) {
  array_t *a = static_cast<array_t *>(mem_alloc_try(sizeof(array_t)));
  if (a == nullptr) return nullptr;
  a->magic1 = ARRAY_MAGIC1;
  a->element_size = element_size;
  a->capacity = n > 1 ? n : 1;
  a->min_capacity = 1;
  a->magic2 = ARRAY_MAGIC2;
  uint64_t bytes = 0;
  // An oversized request and a failed allocation both leave items null, so one test below handles
  // them and releases the record.
  a->items = bytes_for(a, a->capacity, &bytes)
                 ? static_cast<unsigned char *>(mem_alloc_try(bytes))
                 : nullptr;
  if (a->items == nullptr) {
    mem_free(a);
    return nullptr;
  }
  memset(a->items, 0, bytes);
  a->count = n;
  return a;
}

array_t *array_new_like(const array_t *array) { return array_new(array->element_size); }

array_t *array_dup(const array_t *array) {
  array_t *a = record_new(array->element_size);
  *a = *array;
  uint64_t bytes = array->capacity * array->element_size;
  // The record copy above also copied the source's items pointer; it is replaced here so that each
  // array owns its own block. Spare capacity is copied too, so the duplicate has the same capacity
  // and minimum.
  a->items = static_cast<unsigned char *>(mem_alloc(bytes));
  if (bytes) memcpy(a->items, array->items, bytes);
  return a;
}

void array_assign(array_t *dst, const array_t *src) {
  if (dst == src) {
    RS_FAIL("Source and destination must be different.");
    return;
  }
  uint64_t bytes = src->capacity * src->element_size;
  // The destination's block is kept in p because the record copy below overwrites dst->items with
  // the source's pointer. Element size and minimum capacity are taken over from the source as
  // well.
  void *p = dst->items;
  mem_realloc(&p, bytes);
  if (bytes) memcpy(p, src->items, bytes);
  *dst = *src;
  dst->items = static_cast<unsigned char *>(p);
}

// Null is accepted. Only the block and the record are released: when elements are pointers, the
// caller must free what they point to first, as bitmap2_free does.
void array_free(array_t *array) {
  if (array == nullptr) return;
  mem_free(array->items);
  array->items = nullptr;
  array->element_size = array->count = array->capacity = array->min_capacity = 0;
  array->magic1 = ARRAY_MAGIC1_FREED;
  array->magic2 = ARRAY_MAGIC2_FREED;
  mem_free(array);
}

uint64_t array_count(const array_t *array) { return array->count; }
uint64_t array_element_size(const array_t *array) { return array->element_size; }
uint64_t array_min_capacity(const array_t *array) { return array->min_capacity; }
void *array_data(const array_t *array) { return array->items; }

uint64_t array_footprint(const array_t *array) {
  // Counts allocated slots, not just those in use.
  return array->capacity * array->element_size + sizeof(array_t);
}

void *array_get(const array_t *array, uint64_t i) {
  if (i >= array->count) {
    RS_FAIL("Out of bounds (%" PRIu64 " >= %" PRIu64 ").", (uint64_t)i, (uint64_t)array->count);
    return nullptr;
  }
  return element(array, i);
}

void *array_first(const array_t *array) {
  if (array->count == 0) {
    RS_FAIL("Array is empty.");
    return nullptr;
  }
  return element(array, 0);
}

void *array_last(const array_t *array) {
  // Tested before the subtraction, since count - 1 would wrap to the largest index when the array
  // is empty.
  if (array->count == 0) {
    RS_FAIL("Array is empty.");
    return nullptr;
  }
  return element(array, array->count - 1);
}

void array_set(array_t *array, uint64_t i, const void *data) {
  if (data == nullptr) {
    RS_FAIL("Data pointer is NULL.");
    return;
  }
  if (i >= array->count) {
    RS_FAIL("Out of bounds.");
    return;
  }
  // memmove: the source may lie inside the array itself.
  memmove(element(array, i), data, array->element_size);
}

bool array_equal(const array_t *a, const array_t *b) {
  if (a->element_size != b->element_size || a->count != b->count) return false;
  uint64_t bytes = a->count * a->element_size;
  // Compares raw bytes, so struct padding matters and pointer elements are equal only when the
  // addresses are. Capacities are ignored.
  return bytes == 0 || memcmp(a->items, b->items, bytes) == 0;
}

// Linear search that stops at the first match. On a miss *index is left untouched, so callers must
// look at the return value. The key is always the first argument of compare.
bool array_find(const array_t *array, const void *key, array_compare_fn compare,
                uint64_t *index) {
  for (uint64_t i = 0; i < array->count; i++) {
    if (compare(key, element(array, i)) == 0) {
      if (index != nullptr) *index = i;
      return true;
    }
  }
  return false;
}

bool array_contains(const array_t *array, const void *key, array_compare_fn compare) {
  return array_find(array, key, compare, nullptr);
}

void array_sort(array_t *array, array_compare_fn compare) {
  // qsort does not promise to keep the order of elements that compare equal.
  if (array->count > 1) qsort(array->items, array->count, array->element_size, compare);
}

void array_set_count(array_t *array, uint64_t n) {
  uint64_t want = n > array->min_capacity ? n : array->min_capacity;
  uint64_t old = array->count;
  array->count = n;
  if (want > array->capacity) {
    uint64_t c = array->capacity;
    // Doubles from the present capacity, whatever it is: going from capacity 4 to 9 elements gives
    // 16, and from an exact-fit 5 to 6 elements gives 10.
    while (c < want) {
      if (c > UINT64_MAX / 2) {
        RS_FAIL("Requested array size is too large.");
        return;
      }
      c *= 2;
    }
    uint64_t bytes = 0;
    if (!bytes_for(array, c, &bytes)) {
      RS_FAIL("Requested array size is too large.");
      return;
    }
    void *p = array->items;
    mem_realloc(&p, bytes);
    array->items = static_cast<unsigned char *>(p);
    array->capacity = c;
  } else if (want > 1 && want < array->capacity / 2) {
    // Halving stops once want is at least half of c. From 16, wanting 3 ends at 4, while wanting 4
    // ends at 8. A want of 1 does not enter this branch, so the block is kept.
    uint64_t c = array->capacity;
    while (want < c / 2) c /= 2;
    void *p = array->items;
    // A failed shrink does no harm: the old block and capacity stay valid together.
    if (mem_realloc_try(&p, c * array->element_size)) {
      array->items = static_cast<unsigned char *>(p);
      array->capacity = c;
    }
  }
  // Slots beyond the old count may hold leftover bytes, and this must follow the reallocation
  // because the new slots may not exist before it.
  if (n > old) zero_elements(array, old, n);
}

// Sizes the block to max(n, min_capacity) with no doubling, so repeated growth by one through this
// call reallocates each time.
void array_set_count_exact(array_t *array, uint64_t n) {
  uint64_t want = n > array->min_capacity ? n : array->min_capacity;
  uint64_t old = array->count;
  array->count = n;
  uint64_t bytes = 0;
  if (!bytes_for(array, want, &bytes)) {
    RS_FAIL("Requested array size is too large.");
    return;
  }
  if (array->capacity < want) {
    void *p = array->items;
    mem_realloc(&p, bytes);
    array->items = static_cast<unsigned char *>(p);
    array->capacity = want;
  } else if (want < array->capacity) {
    void *p = array->items;
    if (mem_realloc_try(&p, bytes)) {
      array->items = static_cast<unsigned char *>(p);
      array->capacity = want;
    }
  }
  if (n > old) zero_elements(array, old, n);
}

// Null data appends a zeroed element. Otherwise data must lie outside this array's block, since
// growing may move the block before the copy.
void array_append(array_t *array, const void *data) {
  array_set_count(array, array->count + 1);
  if (data != nullptr) memcpy(element(array, array->count - 1), data, array->element_size);
}

void array_append_n(array_t *array, const void *block, uint64_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(block);
  for (uint64_t i = 0; i < n; i++) array_append(array, p + i * array->element_size);
}

bool array_try_append(array_t *array, const void *data) {
  // Everything that can fail happens before the count changes, so a false return leaves contents,
  // count and capacity as they were.
  if (array->count >= array->capacity) {
    uint64_t bytes = 0;
    if (array->capacity > UINT64_MAX / 2 || !bytes_for(array, array->capacity * 2, &bytes))
      return false;
    void *p = array->items;
    if (!mem_realloc_try(&p, bytes)) return false;
    array->items = static_cast<unsigned char *>(p);
    array->capacity *= 2;
  }
  // The count goes up first because array_set rejects an index that is not below it.
  array->count++;
  array_set(array, array->count - 1, data);
  return true;
}

void array_insert(array_t *array, uint64_t i, const void *data) {
  if (i > array->count) {
    RS_FAIL("Out of bounds.");
    return;
  }
  if (data == nullptr) {
    RS_FAIL("Data pointer is NULL.");
    return;
  }
  uint64_t old = array->count;
  array_set_count(array, old + 1);
  // With 5 elements and i = 2, elements 2 to 4 move to 3 to 5. The ranges overlap, hence memmove.
  // When i equals the old count nothing moves and this is an append.
  memmove(element(array, i + 1), element(array, i), (old - i) * array->element_size);
  memcpy(element(array, i), data, array->element_size);
}

void array_insert_range(array_t *array, uint64_t i, uint64_t n) {
  if (i > array->count) {
    RS_FAIL("Out of bounds.");
    return;
  }
  uint64_t old = array->count;
  array_set_count(array, old + n);
  memmove(element(array, i + n), element(array, i), (old - i) * array->element_size);
  // The shift leaves old bytes in the gap, so it is zeroed explicitly; array_set_count cleared
  // only the tail.
  zero_elements(array, i, i + n);
}

void array_remove_range(array_t *array, uint64_t i, uint64_t n) {
  if (n == 0) return;
  // Testing i first keeps count - i from wrapping, and comparing n with the difference avoids an
  // overflowing i + n.
  if (i > array->count || n > array->count - i) {
    RS_FAIL("Out of bounds.");
    return;
  }
  uint64_t old = array->count;
  // With 10 elements, i = 2 and n = 3, elements 5 to 9 move to 2 to 6, slots 7 to 9 are zeroed and
  // the count becomes 7. The zeroing must precede array_set_count, which may give those slots
  // back.
  memmove(element(array, i), element(array, i + n), (old - i - n) * array->element_size);
  zero_elements(array, old - n, old);
  array_set_count(array, old - n);
}

void array_remove(array_t *array, uint64_t i) { array_remove_range(array, i, 1); }

// Leaves a block of min_capacity elements, not an empty one.
void array_clear(array_t *array) { array_set_count_exact(array, 0); }

void array_set_min_capacity(array_t *array, uint64_t m) {
  if (m == 0) m = 1;
  if (m == array->min_capacity) return;
  array->min_capacity = m;
  // Applies the new minimum at once: with 3 elements, a minimum of 10 makes the capacity 10, and
  // going back to 1 makes it 3.
  array_set_count_exact(array, array->count);
}

void array_append_array(const array_t *src, array_t *dst) {
  // src->count is read again after dst has grown, so a self-append would copy twice the intended
  // number of elements.
  if (src == dst) {
    RS_FAIL("Attempt to add an array to itself.");
    return;
  }
  if (src->element_size != dst->element_size) {
    RS_FAIL("Arrays have different element sizes");
    return;
  }
  uint64_t old = dst->count;
  uint64_t total = old + src->count;
  if (dst->capacity < total) {
    array_set_count_exact(dst, total);
  } else {
    // No zeroing is needed, since the copy below fills every new slot.
    dst->count = total;
  }
  if (src->count) memcpy(element(dst, old), src->items, src->count * src->element_size);
}

// The result is an independent copy that the caller frees, with exact capacity and a minimum of 1.
// Starting at the count with n = 0 is valid and gives an empty array.
array_t *array_slice(const array_t *array, uint64_t i, uint64_t n) {
  if (i > array->count || n > array->count - i) {
    RS_FAIL("Out of bounds");
    return nullptr;
  }
  array_t *s = array_new(array->element_size);
  array_set_count_exact(s, n);
  if (n) memcpy(s->items, element(array, i), n * array->element_size);
  return s;
}

void array_shuffle(array_t *array) {
  if (array->count < 2) return;
  // Seeded with a constant: the permutation depends on the count only.
  random_t gen;
  rs_random_init(&gen);
  rs_random_seed(&gen, 101);
  unsigned char *tmp = static_cast<unsigned char *>(mem_alloc(array->element_size));
  for (uint64_t i = 0; i < array->count; i++) {
    // j is a zero-based index, so the generator must return 1 to count; a 0 would wrap.
    uint64_t j = rs_random_upto(&gen, array->count) - 1;
    memcpy(tmp, element(array, i), array->element_size);
    memcpy(element(array, i), element(array, j), array->element_size);
    memcpy(element(array, j), tmp, array->element_size);
  }
  mem_free(tmp);
  rs_random_finalise(&gen);
}
