// BLOB map (see bp_blob_map.h).
#include "vuridodid/lib/parse/bp_blob_map.h"

#include <algorithm>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

namespace {

// Records which blocklet numbers cover which bytes of a BLOB, as runs in which both numbers and
// bytes are consecutive. Runs are added first; completing the start numbers then sorts them by
// offset and gives each the position of its first blocklet in BLOB order, which number_at needs.
// Adding again clears the completed flag, so completion must be repeated. Hole and overlap queries
// walk the runs in offset order, but add_range appends without sorting.
bp_blob_map_range_t *at(const bp_blob_map_t *m, uint64_t i) {
  return static_cast<bp_blob_map_range_t *>(array_get(m->ranges, i));
}

// The end is exclusive: the first byte after the run.
uint64_t end_of(const bp_blob_map_range_t *r) { return r->offset + r->length; }

// The window starts before the run and ends after its start, or starts
// inside it.
bool overlap(const bp_blob_map_range_t *r, uint64_t offset, uint64_t length) {
  if (r->length == 0 || length == 0) return false;
  // Touching is not overlapping. For a run at 10 with length 10, a window at 5 of length 5 is
  // clear, one of length 6 overlaps, and one starting at 20 is clear.
  return (offset < r->offset && offset + length > r->offset) ||
         (offset >= r->offset && offset < end_of(r));
}

void insert_run(bp_blob_map_t *m, uint64_t i, uint64_t n, uint64_t offset, uint64_t length) {
  const bp_blob_map_range_t r = {n, n, 0, offset, length};
  array_insert(m->ranges, i, &r);
}

// Run i absorbs run i + 1 when that one starts at its end with the next number.
void join_next(bp_blob_map_t *m, uint64_t i) {
  if (i + 1 >= array_count(m->ranges)) return;
  bp_blob_map_range_t *r = at(m, i), *next = at(m, i + 1);
  // Bytes and numbers must both continue, or a number could no longer be derived from its place in
  // the run.
  if (next->offset != end_of(r) || next->first != r->last + 1) return;
  r->last = next->last;
  // next points into the array, so it must be read before the removal shifts the elements.
  r->length += next->length;
  array_remove(m->ranges, i + 1);
}

}  // namespace

void bp_blob_map_check(const bp_blob_map_t *m) {
  if (m == nullptr) {
    RS_FAIL("BLOB map is NULL.");
    return;
  }
  RS_ASSERT(m->mag1 == BP_BLOB_MAP_MAG1, "BLOB map MAG1.");
  RS_ASSERT(m->mag2 == BP_BLOB_MAP_MAG2, "BLOB map MAG2.");
}

bp_blob_map_t *bp_blob_map_create(void) {
  auto *m = static_cast<bp_blob_map_t *>(mem_alloc(sizeof(bp_blob_map_t)));
  m->mag1 = BP_BLOB_MAP_MAG1;
  m->cursor = 0;
  m->start_numbers_complete = 0;
  m->ranges = array_new(sizeof(bp_blob_map_range_t));
  m->mag2 = BP_BLOB_MAP_MAG2;
  return m;
}

void bp_blob_map_destroy(bp_blob_map_t *m) {
  bp_blob_map_check(m);
  array_free(m->ranges);
  // The marks are overwritten before the memory is freed, so a later check through a stale pointer
  // can fail.
  m->mag1 = BP_BLOB_MAP_MAG1_DEAD;
  m->mag2 = BP_BLOB_MAP_MAG2_DEAD;
  mem_free(m);
}

void bp_blob_map_clear(bp_blob_map_t *m) {
  bp_blob_map_check(m);
  array_clear(m->ranges);
  m->cursor = 0;
  m->start_numbers_complete = 0;
}

// Takes number n, offset a and length b, and stops at the first run that decides the case. Given
// runs 1-2 at bytes 0-20 and 4 at 30-40, adding 3 at 20 with length 10 extends the first to 30,
// and join_next then leaves a single run 1-4 over 0-40.
void bp_blob_map_add_blocklet(bp_blob_map_t *m, uint64_t n, uint64_t a, uint64_t b) {
  bp_blob_map_check(m);
  m->start_numbers_complete = 0;
  const uint64_t count = array_count(m->ranges);
  for (uint64_t i = 0; i < count; ++i) {
    bp_blob_map_range_t *r = at(m, i);
    if (end_of(r) == a && r->last + 1 == n) {
      r->length += b;
      r->last = n;
      join_next(m, i);
      return;
    }
    if (r->offset == a + b) {
      // The blocklet ends where this run starts. It joins the run only if its number comes just
      // before; otherwise it becomes a run of its own in front, which keeps the offset order.
      if (r->first == n + 1) {
        r->offset -= b;
        r->length += b;
        r->first = n;
        if (i > 0) join_next(m, i - 1);
      } else {
        insert_run(m, i, n, a, b);
      }
      return;
    }
    // The first run lying wholly beyond the blocklet marks the place to insert.
    if (r->offset > a + b) {
      insert_run(m, i, n, a, b);
      return;
    }
    if (overlap(r, a, b)) {
      RS_FAIL("Overlaps are not supported.");
      return;
    }
    if (r->offset >= a) {
      RS_FAIL("This should be the only case left.");
      return;
    }
  }
  // No run follows the blocklet, or the map is empty, so it goes last.
  insert_run(m, count, n, a, b);
}

void bp_blob_map_add_range(bp_blob_map_t *m, uint64_t first, uint64_t last, uint64_t offset,
                           uint64_t length) {
  bp_blob_map_check(m);
  m->start_numbers_complete = 0;
  if (length != 0) {
    // Tests every run without an early exit, because appended ranges may be out of order.
    for (uint64_t i = 0; i < array_count(m->ranges); ++i) {
      if (overlap(at(m, i), offset, length)) {
        RS_FAIL("Overlaps are not supported.");
        return;
      }
    }
  }
  const bp_blob_map_range_t r = {first, last, 0, offset, length};
  array_append(m->ranges, &r);
}

void bp_blob_map_complete_start_numbers(bp_blob_map_t *m) {
  bp_blob_map_check(m);
  if (m->start_numbers_complete) {
    RS_FAIL("Complete start numbers already called.");
    return;
  }
  auto *first = static_cast<bp_blob_map_range_t *>(array_data(m->ranges));
  // A stable sort keeps runs of equal offset, such as an empty one beside a filled one, in the
  // order they were added.
  std::stable_sort(first, first + array_count(m->ranges),
                   [](const bp_blob_map_range_t &x, const bp_blob_map_range_t &y) {
                     return x.offset < y.offset;
                   });
  uint64_t start = 0;
  for (uint64_t i = 0; i < array_count(m->ranges); ++i) {
    bp_blob_map_range_t *r = at(m, i);
    r->start = start;
    // Both ends are inclusive, hence the 1. Runs 5-7 and 20-21 get starts 0 and 3.
    start += r->last - r->first + 1;
  }
  m->cursor = 0;
  m->start_numbers_complete = 1;
}

bool bp_blob_map_start_numbers_complete(const bp_blob_map_t *m) {
  bp_blob_map_check(m);
  return m->start_numbers_complete != 0;
}

uint64_t bp_blob_map_number_at(bp_blob_map_t *m, uint64_t position) {
  bp_blob_map_check(m);
  if (!m->start_numbers_complete) {
    RS_FAIL("Complete start numbers has not been called.");
    return 0;
  }
  const uint64_t count = array_count(m->ranges);
  for (uint64_t k = 0; k < count; ++k) {
    // Starts at the run that matched last and wraps around, so rising positions are found quickly.
    // An empty map never reaches the modulo by zero.
    const uint64_t i = (m->cursor + k) % count;
    const bp_blob_map_range_t *r = at(m, i);
    if (r->start <= position && position <= r->start + (r->last - r->first)) {
      m->cursor = i;
      // With runs 5-7 and 20-21, position 4 falls in the second, whose start is 3: 4 + 20 - 3
      // gives 21.
      return position + r->first - r->start;
    }
  }
  RS_FAIL("The blocklet number is not found.");
  return 0;
}

// Finds the first gap with bytes at or after offset, clipped to begin no earlier than offset. With
// runs over 0-10 and 20-30, offset 12 gives start 12 and length 8. Offset 25 gives false, as the
// space behind the last run is not reported.
bool bp_blob_map_next_hole(const bp_blob_map_t *m, uint64_t offset, uint64_t *start,
                           uint64_t *length) {
  bp_blob_map_check(m);
  uint64_t previous_end = 0;
  for (uint64_t i = 0; i < array_count(m->ranges); ++i) {
    const bp_blob_map_range_t *r = at(m, i);
    if (r->offset < previous_end) {
      RS_FAIL("Ranges are not sorted.");
      return false;
    }
    if (r->offset > previous_end && r->offset > offset) {
      *start = std::max(previous_end, offset);
      *length = r->offset - *start;
      return true;
    }
    previous_end = end_of(r);
  }
  return false;
}

bool bp_blob_map_contains(const bp_blob_map_t *m, uint64_t offset) {
  bp_blob_map_check(m);
  for (uint64_t i = 0; i < array_count(m->ranges); ++i) {
    const bp_blob_map_range_t *r = at(m, i);
    if (offset >= r->offset && offset < end_of(r)) return true;
  }
  return false;
}

bool bp_blob_map_overlaps(const bp_blob_map_t *m, uint64_t offset, uint64_t length) {
  bp_blob_map_check(m);
  if (length == 0) return false;
  for (uint64_t i = 0; i < array_count(m->ranges); ++i) {
    const bp_blob_map_range_t *r = at(m, i);
    // Relies on offset order: once a run starts at or past the window's end, later ones cannot
    // reach it.
    if (r->offset >= offset + length) break;
    if (overlap(r, offset, length)) return true;
  }
  return false;
}

uint64_t bp_blob_map_count(const bp_blob_map_t *m) {
  bp_blob_map_check(m);
  return array_count(m->ranges);
}

// The index follows the array's current order, which completing the start numbers may change.
void bp_blob_map_get(const bp_blob_map_t *m, uint64_t i, uint64_t *first, uint64_t *last,
                     uint64_t *offset, uint64_t *length) {
  bp_blob_map_check(m);
  if (i >= array_count(m->ranges)) {
    RS_FAIL("Range out of bounds.");
    return;
  }
  if (first == nullptr || last == nullptr || offset == nullptr || length == nullptr) {
    RS_FAIL("NULL input parameters.");
    return;
  }
  const bp_blob_map_range_t *r = at(m, i);
  *first = r->first;
  *last = r->last;
  *offset = r->offset;
  *length = r->length;
}
