// Folding pending changes into a cycle or a write cache (see
// bp_disk_cache_cycle.h).
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"

#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

namespace {

// Replays a record's additions and deletions onto a cycle image, or queues them in a write cache
// that will later be merged over one. Both entry points check the record first and let its order
// field choose which list goes first; each step then zeroes its list's count, which leaves the
// record empty.
void add_to_cycle(bp_disk_cache_cycle_t *r, log_t *log, bp_cycle_t *image) {
  for (uint64_t i = 0; i < r->added_count; i++) {
    bp_cycle_entry_t e = r->added[i];
    // A negative result means the pair is absent; without this test a replay would store it twice.
    if (bp_cycle_find(image, e.cluster, e.prefix) < 0) bp_cycle_insert(image, log, e.cluster, e.prefix);
  }
  r->added_count = 0;
}

void delete_from_cycle(bp_disk_cache_cycle_t *r, log_t *log, bp_cycle_t *image) {
  bp_cycle_delete_entries(image, log, r->deleted, r->deleted_count, false);
  r->deleted_count = 0;
}

void add_to_write_cache(bp_disk_cache_cycle_t *r, const bp_cycle_t *image, bp_index_write_cache_t *w) {
  for (uint64_t i = 0; i < r->added_count; i++) {
    bp_cycle_entry_t e = r->added[i];
    // Presence in the image is not enough: if the write cache marks the entry deleted, it must be
    // added again, or that deletion would still win.
    if (bp_cycle_find(image, e.cluster, e.prefix) < 0 || bp_index_write_cache_is_deleted(w, e.cluster, e.prefix)) {
      bp_index_write_cache_add(w, e.cluster, e.prefix);
    }
  }
  r->added_count = 0;
}

void delete_from_write_cache(bp_disk_cache_cycle_t *r, bp_index_write_cache_t *w) {
  for (uint64_t i = 0; i < r->deleted_count; i++) bp_index_write_cache_delete(w, r->deleted[i].cluster, r->deleted[i].prefix);
  r->deleted_count = 0;
}

}  // namespace

void bp_disk_cache_cycle_apply_to_cycle(bp_disk_cache_cycle_t *r, log_t *log, bp_cycle_t *image) {
  bp_disk_cache_cycle_check(r);
  // The order matters for an entry in both lists: nonzero adds then deletes it, so it ends absent;
  // zero deletes first, so it ends present.
  if (r->order != 0) {
    add_to_cycle(r, log, image);
    delete_from_cycle(r, log, image);
  } else {
    delete_from_cycle(r, log, image);
    add_to_cycle(r, log, image);
  }
}

void bp_disk_cache_cycle_apply_to_write_cache(bp_disk_cache_cycle_t *r, const bp_cycle_t *image,
                                              bp_index_write_cache_t *w) {
  bp_disk_cache_cycle_check(r);
  if (r->order != 0) {
    add_to_write_cache(r, image, w);
    delete_from_write_cache(r, w);
  } else {
    delete_from_write_cache(r, w);
    add_to_write_cache(r, image, w);
  }
}
