// Deferred BLOB stitches (see bp_defer_blob_stitches.h).
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/mem_cache.h"
#include "lib_quillon_c/text/hash_table.h"
#include "vuridodid/lib/base/bp_blob_tag.h"

namespace {

// Keeps, for each source BLOB tag, a first-in first-out list of stitches waiting for that source.
// A hash table maps the padded tag to a head and tail pointer, and the records themselves are
// frames of a cached allocator. Adding appends at the tail and popping takes from the head; the
// pop that empties a list also deletes its table entry, so a tag found in the table has work
// waiting. Clearing is built from any and pop, and destroying expects the object to be empty
// already.
static_assert(sizeof(bp_defer_blob_stitch_t) == 48, "stitch records are 48 bytes");

// Stored by value in the hash table, so the table owns the two pointers while the records belong
// to the allocator. Both are null only between the insert and the first link in add.
struct stitch_list_t {
  bp_defer_blob_stitch_t *head;
  bp_defer_blob_stitch_t *tail;
};
static_assert(sizeof(stitch_list_t) == 16, "list values are 16 bytes");

// Hash-table keys are at least 4 bytes; narrower tags are zero-padded.
struct tag_key_t {
  uint8_t bytes[BP_BLOB_TAG_MAX_WIDTH + 4];
};

// Must agree with the padding in key_of: a 2-byte tag gives a 4-byte key of its two bytes and two
// zeros, while a 20-byte tag is its own key.
uint64_t key_size(uint64_t width) { return width < 4 ? 4 : width; }

tag_key_t key_of(const bp_blob_tag_t *tag) {
  tag_key_t k;
  // The whole key is zeroed first because the table reads key_size bytes, which for a narrow tag
  // includes padding that must be the same on each lookup.
  memset(&k, 0, sizeof k);
  memcpy(k.bytes, bp_blob_tag_get_bytes(tag), bp_blob_tag_get_width(tag));
  return k;
}

void check_stitch(const bp_defer_blob_stitch_t *s) {
  if (s == nullptr) {
    RS_FAIL("Stitch object is NULL.");
    return;
  }
  RS_ASSERT(s->mag1 == BP_DEFER_BLOB_STITCH_MAG1, "Stitch object Mag1.");
  RS_ASSERT(s->mag2 == BP_DEFER_BLOB_STITCH_MAG2, "Stitch object Mag2.");
}

// A used frame is a queued stitch, since add gives its frame back on the failures after allocation
// and pop frees the one it unlinks.
uint64_t stitch_count(const bp_defer_blob_stitches_t *t) { return mem_cache_used_frames(t->cache); }

}  // namespace

void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t *t) {
  if (t == nullptr) {
    RS_FAIL("Defer BLOB stitches object is NULL.");
    return;
  }
  RS_ASSERT(t->mag1 == BP_DEFER_BLOB_STITCHES_MAG1, "Defer BLOB stitches object Mag1.");
  RS_ASSERT(t->mag2 == BP_DEFER_BLOB_STITCHES_MAG2, "Defer BLOB stitches object Mag2.");
  RS_ASSERT(t->table != nullptr, "Stitches hash table is NULL.");
  RS_ASSERT(t->cache != nullptr, "Cached allocator is NULL.");
}

bp_defer_blob_stitches_t *bp_defer_blob_stitches_create(uint64_t max_blobs, uint64_t preallocate,
                                                        uint64_t tag_width) {
  auto *t = static_cast<bp_defer_blob_stitches_t *>(mem_alloc(sizeof(bp_defer_blob_stitches_t)));
  t->mag1 = BP_DEFER_BLOB_STITCHES_MAG1;
  t->max_blobs = max_blobs;
  t->tag_width = tag_width;
  // The table is made for at least one entry, but max_blobs keeps the caller's value: with 0, add
  // finds a count of 0 already at the limit and refuses each new source.
  t->table = hash_table_new(max_blobs == 0 ? 1 : max_blobs, key_size(tag_width),
                            sizeof(stitch_list_t));
  t->cache = mem_cache_create(sizeof(bp_defer_blob_stitch_t));
  if (preallocate != 0) {
    // The allocator says how many bytes a slab for that many records takes; the slab comes from
    // mem_alloc and is given back with mem_free in destroy.
    const uint64_t bytes = mem_cache_slab_bytes(t->cache, preallocate);
    mem_cache_add_slab(t->cache, mem_alloc(bytes), bytes);
  }
  t->mag2 = BP_DEFER_BLOB_STITCHES_MAG2;
  return t;
}

bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t *t, const bp_blob_tag_t *source,
                                uint64_t source_offset, uint64_t destination_offset,
                                uint64_t length, uint8_t flag) {
  bp_defer_blob_stitches_check(t);
  if (bp_blob_tag_get_width(source) != t->tag_width) {
    RS_FAIL("Invalid BLOB tag width.");
    return false;
  }
  if (length == 0) {
    RS_FAIL("Invalid length.");
    return false;
  }
  // The record is taken before the table is touched, so running out of frames returns false with
  // nothing changed.
  auto *s = static_cast<bp_defer_blob_stitch_t *>(mem_cache_alloc(t->cache));
  if (s == nullptr) return false;
  const tag_key_t key = key_of(source);
  auto *list = static_cast<stitch_list_t *>(hash_table_find(t->table, key.bytes));
  if (list == nullptr) {
    // The limit counts distinct sources, not stitches: with max_blobs 2 and two sources queued, a
    // third is refused while more stitches for the first two still go in. The unused frame goes
    // back to the cache.
    if (hash_table_count(t->table) >= t->max_blobs) {
      mem_cache_free(t->cache, s);
      return false;
    }
    const stitch_list_t empty = {nullptr, nullptr};
    const bool existed = hash_table_insert(t->table, key.bytes, &empty);
    RS_ASSERT(!existed, "Should be able to add a new source BLOB.");
    // Looked up again because the links must be written to the table's own value, not to the local
    // empty list that was passed to the insert.
    list = static_cast<stitch_list_t *>(hash_table_find(t->table, key.bytes));
    if (list == nullptr) {
      RS_FAIL("Stitch list must not be NULL.");
      mem_cache_free(t->cache, s);
      return false;
    }
  }
  s->mag1 = BP_DEFER_BLOB_STITCH_MAG1;
  s->next = nullptr;
  s->source_offset = source_offset;
  s->destination_offset = destination_offset;
  s->length = length;
  s->flag = flag;
  s->mag2 = BP_DEFER_BLOB_STITCH_MAG2;
  // A null tail means the list was just created, so the record becomes its head too; otherwise it
  // goes behind the last one, which keeps stitches in the order they were added.
  if (list->tail != nullptr) list->tail->next = s;
  else list->head = s;
  list->tail = s;
  return true;
}

bool bp_defer_blob_stitches_has(const bp_defer_blob_stitches_t *t, const bp_blob_tag_t *source) {
  bp_defer_blob_stitches_check(t);
  const tag_key_t key = key_of(source);
  const auto *list = static_cast<const stitch_list_t *>(hash_table_find(t->table, key.bytes));
  if (list == nullptr) return false;
  RS_ASSERT(list->head != nullptr, "The stitch list must not be NULL.");
  return true;
}

bool bp_defer_blob_stitches_pop(bp_defer_blob_stitches_t *t, const bp_blob_tag_t *source,
                                uint64_t *source_offset, uint64_t *destination_offset,
                                uint64_t *length, uint8_t *flag) {
  bp_defer_blob_stitches_check(t);
  const tag_key_t key = key_of(source);
  auto *list = static_cast<stitch_list_t *>(hash_table_find(t->table, key.bytes));
  if (list == nullptr) return false;
  bp_defer_blob_stitch_t *s = list->head;
  if (s == nullptr) {
    RS_FAIL("Never remove from an empty stitch list.");
    return false;
  }
  check_stitch(s);
  // Unlinked before the frame is freed, while next can still be read. The tail is reset along with
  // an emptied head so that it does not point at the freed record.
  list->head = s->next;
  if (list->head == nullptr) list->tail = nullptr;
  *source_offset = s->source_offset;
  *destination_offset = s->destination_offset;
  *length = s->length;
  *flag = s->flag;
  // The freed magics make check_stitch complain if this record is reached again before its frame
  // is reused.
  s->mag1 = BP_DEFER_BLOB_STITCH_MAG1_FREED;
  s->mag2 = BP_DEFER_BLOB_STITCH_MAG2_FREED;
  mem_cache_free(t->cache, s);
  // An emptied list must leave the table at once: has and any take an entry's presence as proof of
  // waiting stitches, and the entry would go on counting against max_blobs.
  if (list->head == nullptr) {
    const bool removed = hash_table_delete(t->table, key.bytes);
    RS_ASSERT(removed, "The stitch list should have been removed from the hash table.");
  }
  return true;
}

bool bp_defer_blob_stitches_any(const bp_defer_blob_stitches_t *t, bp_blob_tag_t *source) {
  bp_defer_blob_stitches_check(t);
  if (source == nullptr) {
    RS_FAIL("Invalid source tag.");
    return false;
  }
  // Iteration starts afresh on each call, so the caller may pop between calls. Which source comes
  // first is up to the table, and without pops no progress is made through the others.
  uint64_t position = 0;
  hash_table_iter_init(t->table, &position);
  void *value = nullptr;
  const void *key = hash_table_iter_next(t->table, &position, &value);
  if (key == nullptr) return false;
  // Only tag_width bytes are taken from the key, which drops the zero padding of a narrow tag.
  bp_blob_tag_set(source, key, t->tag_width);
  return true;
}

void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t *t) {
  bp_defer_blob_stitches_check(t);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, nullptr, t->tag_width);
  uint64_t so, d, n;
  uint8_t f;
  // The inner loop drains one source until its entry is gone, so the next call to any finds
  // another source or ends the loop. The popped values are discarded.
  while (bp_defer_blob_stitches_any(t, &tag))
    while (bp_defer_blob_stitches_pop(t, &tag, &so, &d, &n, &f)) {
    }
  if (hash_table_count(t->table) != 0)
    RS_FAIL("Clearing bp_defer_blob_stitches_t left %" PRIu64 " BLOB(s) that have deferred stitches.",
            static_cast<uint64_t>(hash_table_count(t->table)));
  if (stitch_count(t) != 0)
    RS_FAIL("Clearing bp_defer_blob_stitches_t left %" PRIu64 " deferred stitches.",
            static_cast<uint64_t>(stitch_count(t)));
  bp_blob_tag_finalise(&tag);
}

void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t *t) {
  bp_defer_blob_stitches_check(t);
  if (hash_table_count(t->table) != 0)
    RS_FAIL("Destroying bp_defer_blob_stitches_t with %" PRIu64 " BLOB(s) that have deferred stitches.",
            static_cast<uint64_t>(hash_table_count(t->table)));
  if (stitch_count(t) != 0)
    RS_FAIL("Destroying bp_defer_blob_stitches_t with %" PRIu64 " deferred stitches.",
            static_cast<uint64_t>(stitch_count(t)));
  // Frees the lists' head and tail pointers only; the records live in the slabs released below.
  hash_table_free(t->table);
  // Slabs still holding frames cannot be taken back; they are then left to
  // the allocator rather than freed under live records.
  while (mem_cache_slab_count(t->cache) != 0) {
    void *slab = mem_cache_release_empty_slab(t->cache);
    if (slab == nullptr) {
      RS_FAIL("Failed to retrieve the memory slab from the cached allocator.");
      break;
    }
    mem_free(slab);
  }
  mem_cache_destroy(t->cache);
  t->mag1 = BP_DEFER_BLOB_STITCHES_MAG1_DEAD;
  t->mag2 = BP_DEFER_BLOB_STITCHES_MAG2_DEAD;
  mem_free(t);
}
