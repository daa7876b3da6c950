// rs_sort: a stable top-down merge sort over arrays of fixed-size records.
// One scratch buffer of count x element size bytes comes from the memory API
// for the duration of a sort; fewer than two elements allocate nothing.
#pragma once

#include <cstddef>

// Positive when the first element sorts after the second.
typedef int (*rs_compare_fn)(const void *a, const void *b);

void rs_merge_sort(void *base, size_t count, size_t element_size, rs_compare_fn compare);
