// rs_sort: stable merge sort (see rs_sort.h).
#include "lib_quillon_c/text/rs_sort.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Sorts n elements at base, using scratch (at least n elements) for merging.
void sort_run(unsigned char *base, size_t n, size_t size, rs_compare_fn compare,
              unsigned char *scratch) {
  size_t left = n / 2, right = n - left;
  unsigned char *r = base + left * size;
  if (left >= 2) sort_run(base, left, size, compare, scratch);
  if (right >= 2) sort_run(r, right, size, compare, scratch);
  size_t i = 0, j = 0, k = 0;
  while (i < left && j < right) {
    // The left element goes first unless it sorts after the right one.
    if (compare(base + i * size, r + j * size) > 0) {
      memcpy(scratch + k++ * size, r + j++ * size, size);
    } else {
      memcpy(scratch + k++ * size, base + i++ * size, size);
    }
  }
  if (i < left) memcpy(scratch + k * size, base + i * size, (left - i) * size), k += left - i;
  if (j < right) memcpy(scratch + k * size, r + j * size, (right - j) * size), k += right - j;
  memcpy(base, scratch, n * size);
}

}  // namespace

void rs_merge_sort(void *base, size_t count, size_t element_size, rs_compare_fn compare) {
  if (count < 2) return;
  unsigned char *scratch = static_cast<unsigned char *>(mem_alloc(count * element_size));
  sort_run(static_cast<unsigned char *>(base), count, element_size, compare, scratch);
  mem_free(scratch);
}
