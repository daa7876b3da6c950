// bp_cluster_allocator: cluster numbers for storing transactions (see the
// header). Invariant: the handed-out list holds every number handed out and
// not released, every stacked number, and (with a limit) everything above
// the maximum.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"

#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_reuse_table.h"

// The mutex guards both vectors and the handed-out list. A stacked number is also in handed_out,
// so taking it from the stack needs no list change, while a number from the reuse table must be
// added. The fill vector only remembers candidates; being in it does not reserve a number.
struct bp_cluster_allocator_t {
  uint32_t magic1;
  bp_cluster_reuse_table_t *reuse;
  log_t *log;
  mutex_t *mutex;
  int64_t maximum;  // -1: no limit
  range_list_t *handed_out;
  std::vector<uint32_t> fill;
  std::vector<uint32_t> stack;  // capacity BP_CLUSTER_ALLOCATOR_STACK
  uint32_t magic2;
};

namespace {

// True for 0 to 0xFFFFFFFE, so the callers can compute maximum + 1 in 32 bits without wrapping to
// 0.
bool limited(const bp_cluster_allocator_t *a) { return a->maximum >= 0 && a->maximum < 0xFFFFFFFFll; }

void give_back_one(bp_cluster_allocator_t *a, uint32_t n, bool keep) {
  // The size test keeps the stack within the capacity reserved at creation, so this push does not
  // reallocate. Once 10000 numbers are stacked, further ones are freed in the list instead.
  if (keep && a->stack.size() < BP_CLUSTER_ALLOCATOR_STACK) {
    a->stack.push_back(n);  // stays handed out, for the next allocation
  } else {
    rs_range_list_remove(a->handed_out, n, n);
  }
}

void check_numbers(const array_t *numbers, const char *message) {
  RS_ASSERT(numbers != nullptr && array_element_size(numbers) == 4, "%s", message);
}

// Among the fill list, the largest not above the first allocated number,
// else the first entry (a 0 entry always gives way).
size_t choose_fill(const std::vector<uint32_t> &fill, uint32_t first) {
  size_t choice = 0;
  for (size_t i = 1; i < fill.size(); i++)
    if (fill[choice] == 0 || (fill[i] > fill[choice] && fill[i] <= first)) choice = i;
  return choice;
}

}  // namespace

void bp_cluster_allocator_check(const bp_cluster_allocator_t *a) {
  RS_ASSERT(a != nullptr, "Cluster allocator is NULL.");
  if (a == nullptr) return;
  RS_ASSERT(a->magic1 == BP_CLUSTER_ALLOCATOR_MAGIC1, "Magic1.");
  RS_ASSERT(a->magic2 == BP_CLUSTER_ALLOCATOR_MAGIC2, "Magic2.");
}

error_stack_t *bp_cluster_allocator_create(bp_cluster_allocator_t **allocator, bp_cluster_table_t *table,
                                           bp_statistics_t *statistics, log_t *log, const bp_settings_t *settings) {
  *allocator = nullptr;
  mutex_t *mutex = nullptr;
  error_stack_t *e = bp_mutex_create(log, &mutex, BP_CLUSTER_ALLOCATOR_LOCK_LEVEL, "cluster allocator mutex");
  if (e != nullptr) return e;
  bp_cluster_reuse_table_t *reuse = nullptr;
  e = bp_cluster_reuse_table_open(&reuse, table, statistics, log, settings);
  // The mutex is the only thing built so far, so it is all that has to be undone here.
  if (e != nullptr) {
    rs_mutex_destroy(mutex);
    return e;
  }
  auto *a = new bp_cluster_allocator_t();
  a->magic1 = BP_CLUSTER_ALLOCATOR_MAGIC1;
  a->magic2 = BP_CLUSTER_ALLOCATOR_MAGIC2;
  a->reuse = reuse;
  a->log = log;
  a->mutex = mutex;
  const int64_t maximum = bp_settings_get(settings, BP_SETTING_MAX_CLUSTER_COUNT);
  a->maximum = maximum >= 0xFFFFFFFFll ? -1 : maximum;
  a->handed_out = rs_range_list_create();
  a->fill.reserve(1024);
  a->stack.reserve(BP_CLUSTER_ALLOCATOR_STACK);
  // Marks the numbers above the maximum as taken, so the search for a free number needs no limit
  // of its own. With a maximum of 100 the range is 101 to 0xFFFFFFFF.
  if (limited(a)) rs_range_list_add(a->handed_out, static_cast<uint32_t>(a->maximum) + 1, 0xFFFFFFFFu);
  *allocator = a;
  return nullptr;
}

void bp_cluster_allocator_destroy(bp_cluster_allocator_t *a) {
  bp_cluster_allocator_check(a);
  // The limit's range and the stacked numbers are in the list without a holder. Both must come out
  // before the count below can show whether a caller still holds a number.
  if (limited(a)) rs_range_list_remove(a->handed_out, static_cast<uint32_t>(a->maximum) + 1, 0xFFFFFFFFu);
  for (uint32_t n : a->stack) rs_range_list_remove(a->handed_out, n, n);
  RS_ASSERT(rs_range_list_count(a->handed_out) == 0, "Clusters are still allocated.");
  rs_range_list_destroy(a->handed_out);
  // Destruction has no way to report an error, so one from closing the table is dropped.
  es_free(bp_cluster_reuse_table_close(a->reuse));
  rs_mutex_destroy(a->mutex);
  a->magic1 = BP_CLUSTER_ALLOCATOR_MAGIC1_DEAD;
  a->magic2 = BP_CLUSTER_ALLOCATOR_MAGIC2_DEAD;
  delete a;
}

error_stack_t *bp_cluster_allocator_allocate(bp_cluster_allocator_t *a, uint32_t count, uint32_t *fill,
                                             array_t *numbers) {
  bp_cluster_allocator_check(a);
  RS_ASSERT(numbers != nullptr, "Cluster number array is NULL.");
  RS_ASSERT(numbers == nullptr || array_element_size(numbers) == 4, "Cluster number array elements are wrong type.");
  RS_ASSERT(count != 0, "Asked to allocate 0 clusters.");
  *fill = 0;
  rs_mutex_guard lock(a->mutex);
  // The array may already hold numbers from the caller. Only those appended after this point are
  // undone on failure, and the first of them guides the choice of the fill cluster.
  const uint64_t before = array_count(numbers);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = 0;
    if (!a->stack.empty()) {
      n = a->stack.back();
      a->stack.pop_back();
    } else {
      error_stack_t *e = bp_cluster_reuse_table_next_cluster(a->reuse, a->handed_out, &n);
      if (e != nullptr) {
        // Back as before, except that stacked numbers taken are freed.
        for (uint64_t j = array_count(numbers); j > before; j--) {
          const uint32_t taken = *static_cast<uint32_t *>(array_get(numbers, j - 1));
          rs_range_list_remove(a->handed_out, taken, taken);
        }
        array_set_count(numbers, before);
        return e;
      }
      // Added before the next turn of the loop, so the following search sees this number as taken
      // and cannot pick it again.
      rs_range_list_add(a->handed_out, n, n);
    }
    array_append(numbers, &n);
  }
  if (array_count(numbers) > before && !a->fill.empty()) {
    const uint32_t first = *static_cast<uint32_t *>(array_get(numbers, before));
    const size_t i = choose_fill(a->fill, first);
    const uint32_t chosen = a->fill[i];
    // The entry leaves the fill list whether or not it proves usable, so a stale one is looked at
    // once and then gone.
    a->fill.erase(a->fill.begin() + static_cast<long>(i));
    // The number may have been stacked or handed out since it was remembered, even by the loop
    // above. It is then skipped and *fill stays 0, so one number does not go out in two roles.
    if (chosen != 0 && !rs_range_list_contains(a->handed_out, chosen, chosen)) {
      *fill = chosen;
      rs_range_list_add(a->handed_out, chosen, chosen);
    }
  }
  return nullptr;
}

void bp_cluster_allocator_release(bp_cluster_allocator_t *a, uint32_t fill, const array_t *numbers, bool keep) {
  bp_cluster_allocator_check(a);
  check_numbers(numbers, "Array is not an array of cluster numbers.");
  rs_mutex_guard lock(a->mutex);
  // Going backwards leaves the first number on top of the stack: 5, 6, 7 are pushed as 7, 6, 5 and
  // come out as 5, 6, 7 again.
  for (uint64_t i = array_count(numbers); i > 0; i--) {
    const uint32_t n = *static_cast<const uint32_t *>(array_get(numbers, i - 1));
    // The fill cluster may also be among the numbers. It is passed over here and given back once
    // below, as a second give-back could stack it twice and so hand it to two callers.
    if (n != fill) give_back_one(a, n, keep);
  }
  if (fill != 0) {
    give_back_one(a, fill, keep);
    a->fill.push_back(fill);
  }
}

void bp_cluster_allocator_give_back(bp_cluster_allocator_t *a, uint32_t number, bool keep) {
  bp_cluster_allocator_check(a);
  rs_mutex_guard lock(a->mutex);
  // Unlike release, this does not remember the number as a fill candidate.
  give_back_one(a, number, keep);
}

error_stack_t *bp_cluster_allocator_set_reusable(bp_cluster_allocator_t *a, uint32_t number, bool reusable,
                                                 uint32_t mode) {
  bp_cluster_allocator_check(a);
  rs_mutex_guard lock(a->mutex);
  // The table is called under the allocator's mutex, as in allocation, so a change of a number's
  // state cannot fall in the middle of a search.
  return bp_cluster_reuse_table_set_reusable(a->reuse, number, reusable, mode);
}

error_stack_t *bp_cluster_allocator_check_reusable(bp_cluster_allocator_t *a, uint32_t number, bool reusable) {
  bp_cluster_allocator_check(a);
  rs_mutex_guard lock(a->mutex);
  return bp_cluster_reuse_table_correct(a->reuse, number, reusable);
}

uint64_t bp_cluster_allocator_outstanding(bp_cluster_allocator_t *a) {
  bp_cluster_allocator_check(a);
  rs_mutex_guard lock(a->mutex);
  uint64_t n = rs_range_list_count(a->handed_out);
  // Takes off the range added at creation: with a maximum of 100, the numbers 101 to 0xFFFFFFFF
  // count 0xFFFFFFFF - 100.
  if (limited(a)) n -= 0xFFFFFFFFull - static_cast<uint64_t>(a->maximum);
  return n;
}
