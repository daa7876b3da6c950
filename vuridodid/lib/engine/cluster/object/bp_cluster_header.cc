// bp_cluster_header: the header object, its prefix map and record changes
// (reference counts in bp_cluster_header_refs, checks and reads in
// bp_cluster_header_read).
//
// Invariant: the map holds prefix(i) -> i for every live record i and
// nothing else; every path that adds, moves or drops live records keeps it.
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/hash_table.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Moves rely on the insert replacing the index of a prefix that is already in the map; load_table,
// which must notice duplicates, uses insert_if_absent instead.
void map_put(bp_cluster_header_t *h, uint64_t prefix, uint32_t index) {
  hash_table_insert(h->map, &prefix, &index);
}

// Record i as stored: write_info keeps what it is given, so a move must
// carry the stored count, not the override.
void stored_info(const bp_cluster_header_t *h, uint32_t i, bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_get_info(h->blocklets, i, info);
  info->reference_count = bp_cluster_blocklets_get_stored_reference_count(h->blocklets, i);
}

}  // namespace

// ---- life ---------------------------------------------------------------------------

bp_cluster_header_t *bp_cluster_header_init(uint32_t number, const bp_settings_t *settings,
                                            bp_states_t *states) {
  auto *h = static_cast<bp_cluster_header_t *>(mem_calloc(sizeof(bp_cluster_header_t)));
  h->magic1 = BP_CLUSTER_HEADER_MAGIC1;
  h->settings = settings;
  h->states = states;
  h->blocklets = bp_cluster_blocklets_create(settings, states);
  // The table has to exist first, since its capacity sizes the map. Keys are the 8-byte hash
  // prefixes and values the 4-byte record indexes.
  h->map = hash_table_new(bp_cluster_blocklets_get_capacity(h->blocklets), 8, 4);
  h->hash_function = bp_settings_get_hash_function(settings);
  h->compression_function =
      static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION));
  // Must be set before the reset below, which checks both magic numbers.
  h->magic2 = BP_CLUSTER_HEADER_MAGIC2;
  bp_cluster_header_reset(h, states, number);
  return h;
}

// Prepares the object for another cluster without giving up its table and map: it takes the
// integrity tag from the states, becomes clean and loses its records. The tag is assigned
// directly, as its setter would mark the header modified.
void bp_cluster_header_reset(bp_cluster_header_t *h, bp_states_t *states, uint32_t number) {
  bp_cluster_header_check(h);
  h->integrity_tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
  h->status = BP_CLUSTER_STATUS_CLEAN;
  h->number = number;
  bp_cluster_header_clear(h);
}

// The header owns the map and the table; settings and states are borrowed and left alone.
void bp_cluster_header_destroy(bp_cluster_header_t *h) {
  bp_cluster_header_check(h);
  hash_table_free(h->map);
  bp_cluster_blocklets_destroy(h->blocklets);
  h->magic1 = BP_CLUSTER_HEADER_MAGIC1_DEAD;
  h->magic2 = BP_CLUSTER_HEADER_MAGIC2_DEAD;
  mem_free(h);
}

void bp_cluster_header_copy(bp_cluster_header_t *d, const bp_cluster_header_t *s) {
  bp_cluster_header_check(d);
  bp_cluster_header_check(s);
  RS_ASSERT(d != s, "Source and destination are the same!");
  if (d == s) return;
  // The struct assignment overwrites every field, so the destination's own map and table are held
  // aside and put back, then filled from the source. Otherwise both headers would share one pair
  // and the destination's would be lost.
  hash_table_t *map = d->map;
  bp_cluster_blocklets_t *blocklets = d->blocklets;
  *d = *s;
  d->map = map;
  d->blocklets = blocklets;
  hash_table_assign(map, s->map);
  bp_cluster_blocklets_copy(blocklets, s->blocklets);
}

// Table and map are emptied together, as the map may name live records only. Status, number,
// generation and tag stay as they are.
void bp_cluster_header_clear(bp_cluster_header_t *h) {
  bp_cluster_blocklets_clear(h->blocklets);
  hash_table_clear(h->map);
}

void bp_cluster_header_check(const bp_cluster_header_t *h) {
  RS_ASSERT(h != nullptr, "Cluster header is NULL.");
  if (h == nullptr) return;
  RS_ASSERT(h->magic1 == BP_CLUSTER_HEADER_MAGIC1, "Cluster header MAG1.");
  RS_ASSERT(h->magic2 == BP_CLUSTER_HEADER_MAGIC2, "Cluster header MAG2.");
}

void bp_cluster_header_check_deep(const bp_cluster_header_t *) {}

void bp_cluster_header_nop(void) {}

// ---- getters and setters ------------------------------------------------------------

uint8_t bp_cluster_header_get_status(const bp_cluster_header_t *h) { return h->status; }
uint32_t bp_cluster_header_get_number(const bp_cluster_header_t *h) { return h->number; }
uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header_t *h) {
  return h->integrity_tag;
}
uint64_t bp_cluster_header_get_generation(const bp_cluster_header_t *h) { return h->generation; }
bp_cluster_blocklets_t *bp_cluster_header_get_blocklets(const bp_cluster_header_t *h) {
  return h->blocklets;
}
uint32_t bp_cluster_header_get_count(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_count(h->blocklets);
}
uint32_t bp_cluster_header_get_capacity(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_capacity(h->blocklets);
}
uint32_t bp_cluster_header_get_compacted_count(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_compacted_count(h->blocklets);
}
uint32_t bp_cluster_header_get_damaged_count(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_damaged_count(h->blocklets);
}
uint32_t bp_cluster_header_get_unreferenced_count(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_unreferenced_count(h->blocklets);
}
uint64_t bp_cluster_header_get_unreferenced_bytes(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_get_unreferenced_bytes(h->blocklets);
}
uint32_t bp_cluster_header_get_hash_width(const bp_cluster_header_t *h) {
  return h->blocklets->width_hash;
}
uint32_t bp_cluster_header_get_compression_function(const bp_cluster_header_t *h) {
  return h->compression_function;
}
void bp_cluster_header_get_info(const bp_cluster_header_t *h, uint32_t i,
                                bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_get_info(h->blocklets, i, info);
}
void bp_cluster_header_get_compacted_info(const bp_cluster_header_t *h, uint32_t k,
                                          bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_get_compacted_info(h->blocklets, k, info);
}
bool bp_cluster_header_take_damage_noticed(bp_cluster_header_t *h) {
  return bp_cluster_blocklets_take_damage_noticed(h->blocklets);
}
bool bp_cluster_header_has_room(const bp_cluster_header_t *h, uint32_t k, bool reuse) {
  return bp_cluster_blocklets_has_room(h->blocklets, k, reuse);
}

void bp_cluster_header_set_status(bp_cluster_header_t *h, uint8_t status) { h->status = status; }

void bp_cluster_header_set_clean(bp_cluster_header_t *h) { h->status = BP_CLUSTER_STATUS_CLEAN; }

// Adds the given bits to those already set and takes away the clean mark, so an earlier body
// change survives a later header change. The status is 8 bits wide, so the assertion looks at
// those alone.
void bp_cluster_header_set_modified(bp_cluster_header_t *h, uint32_t bits) {
  RS_ASSERT((bits & 0xFF) != BP_CLUSTER_STATUS_CLEAN, "Bad modified type.");
  h->status = static_cast<uint8_t>(bits | (h->status & ~BP_CLUSTER_STATUS_CLEAN));
}

bool bp_cluster_header_is_modified(const bp_cluster_header_t *h) {
  return h->status != BP_CLUSTER_STATUS_CLEAN;
}

void bp_cluster_header_set_generation(bp_cluster_header_t *h, uint64_t generation) {
  // Setting the value it already has must not mark the header modified, or a clean cluster would
  // seem to need writing. The integrity tag setter follows the same rule.
  if (h->generation == generation) return;
  h->generation = generation;
  bp_cluster_header_set_modified(h, BP_CLUSTER_STATUS_HEADER_MODIFIED);
}

void bp_cluster_header_set_integrity_tag(bp_cluster_header_t *h, uint32_t tag) {
  if (h->integrity_tag == tag) return;
  h->integrity_tag = tag;
  bp_cluster_header_set_modified(h, BP_CLUSTER_STATUS_HEADER_MODIFIED);
}

uint32_t bp_cluster_header_capacity(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_blocklets_capacity(settings, states);
}

uint64_t bp_cluster_header_image_size(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_blocklets_serialised_size(settings, states);
}

// Adds up the table, the map and the header struct itself.
uint64_t bp_cluster_header_footprint(const bp_cluster_header_t *h) {
  return bp_cluster_blocklets_footprint(h->blocklets) + hash_table_footprint(h->map) +
         sizeof(bp_cluster_header_t);
}

// ---- records ------------------------------------------------------------------------

error_stack_t *bp_cluster_header_load_table(bp_cluster_header_t *h, const uint8_t *image,
                                            uint64_t image_size, uint32_t n, uint32_t t) {
  bp_cluster_header_check(h);
  // The map is cleared before the parse, so a failed parse leaves no prefixes that point at
  // records of the previous content.
  hash_table_clear(h->map);
  error_stack_t *e = bp_cluster_blocklets_parse(h->blocklets, image, image_size, n, t);
  if (e != nullptr) return e;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t prefix = bp_cluster_blocklets_get_hash_prefix(h->blocklets, i);
    // The map holds one index per prefix, so if records 2 and 7 shared a prefix, record 7 could
    // not be found. The image is then refused and the header emptied, which keeps table and map in
    // agreement.
    if (!hash_table_insert_if_absent(h->map, &prefix, &i)) {
      bp_cluster_header_clear(h);
      return es_new(ES_CODE_CORRUPTION,
                    "Cluster %u holds two blocklets of hash prefix %016" PRIX64 ".", h->number,
                    prefix);
    }
  }
  return nullptr;
}

// Adds one live record and its map entry. It does not mark the header modified; that is left to
// the caller.
void bp_cluster_header_append(bp_cluster_header_t *h, uint64_t data_length,
                              uint64_t input_length, uint32_t offset, uint64_t element_length,
                              const void *hash, uint32_t flags, uint32_t reference_count) {
  bp_cluster_header_check(h);
  const uint32_t width = h->blocklets->width_hash;
  const uint64_t prefix = bp_blocklet_hash_key_of(hash, width);
  // Only the prefix is compared, so a blocklet whose hash differs further on is refused too: the
  // map has no room for two records under one prefix.
  const bool present = hash_table_find(h->map, &prefix) != nullptr;
  RS_ASSERT(!present, "Blocklet already present in map.");
  if (present) return;
  bp_cluster_blocklets_append(h->blocklets, reference_count, data_length, input_length, offset,
                              element_length, flags, hash);
  // The new record is the last one, so its index is the count after the append, less 1.
  map_put(h, prefix, bp_cluster_blocklets_get_count(h->blocklets) - 1);
}

// Records a blocklet that is known but has no bytes here: the element length is 0, the damaged
// flag is forced on and the compacted flag off. It is a live record, so it enters the map and can
// be found by hash.
void bp_cluster_header_append_placeholder(bp_cluster_header_t *h, uint64_t data_length,
                                          uint64_t input_length, uint32_t offset,
                                          const void *hash, uint32_t flags,
                                          uint32_t reference_count) {
  flags = (flags & ~BP_CLUSTER_BLOCKLET_COMPACTED) | BP_CLUSTER_BLOCKLET_DAMAGED;
  bp_cluster_header_append(h, data_length, input_length, offset, 0, hash, flags, reference_count);
}

// The map is left alone, because it covers live records only; find does not return a compacted
// blocklet.
void bp_cluster_header_append_compacted(bp_cluster_header_t *h, uint64_t data_length,
                                        uint64_t input_length, const void *hash, uint32_t flags) {
  bp_cluster_blocklets_append_compacted(h->blocklets, data_length, input_length, flags, hash);
}

int64_t bp_cluster_header_find_by_prefix(const bp_cluster_header_t *h, uint64_t prefix) {
  bp_cluster_header_check(h);
  const void *value = hash_table_find(h->map, &prefix);
  if (value == nullptr) return -1;
  uint32_t index;
  memcpy(&index, value, sizeof index);
  // The map's invariant makes an index past the count impossible. If it happens all the same, the
  // answer is -1 and not an index outside the table.
  const bool inside = index < bp_cluster_blocklets_get_count(h->blocklets);
  RS_ASSERT(inside, "Out of bounds.");
  return inside ? index : -1;
}

// The prefix picks the one candidate, and comparing the full stored width decides, since two
// hashes may share a prefix. With a table width of 32, a 20-byte hash cannot be compared and gives
// -1; with a width of 20, a 32-byte hash is compared on its first 20 bytes.
int64_t bp_cluster_header_find(const bp_cluster_header_t *h, const bp_blocklet_hash_t *hash) {
  const int64_t i = bp_cluster_header_find_by_prefix(h, bp_blocklet_hash_key(hash));
  if (i < 0) return -1;
  const uint32_t width = h->blocklets->width_hash;
  if (bp_blocklet_hash_width(hash) < width) return -1;
  const uint8_t *stored = bp_cluster_blocklets_get_hash(h->blocklets, static_cast<uint32_t>(i));
  return memcmp(stored, bp_blocklet_hash_bytes(hash), width) == 0 ? i : -1;
}

// Nothing is written when the flag already reads as asked: a verdict that
// agrees leaves the header (and its digest) untouched, so readers of one
// checked-out cluster that find no damage share it without writes.
void bp_cluster_header_set_flag(bp_cluster_header_t *h, uint32_t i, uint32_t bit, bool on) {
  const uint32_t flags = bp_cluster_blocklets_get_flags(h->blocklets, i);
  // With flags 5, turning bit 4 on gives 5 again and returns below without a write; turning it off
  // gives 1, which is stored.
  const uint32_t wanted = on ? flags | bit : flags & ~bit;
  if (wanted == flags) return;
  bp_cluster_header_set_modified(h, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  bp_cluster_blocklets_replace_flags(h->blocklets, i, wanted);
}

// Sums up the table's counts as one byte, a bit for each kind of record present however many there
// are. One damaged and three unreferenced records give 16 + 2 = 18.
uint8_t bp_cluster_header_cluster_flags(const bp_cluster_header_t *h) {
  const bp_cluster_blocklets_t *t = h->blocklets;
  uint8_t flags = 0;
  if (bp_cluster_blocklets_get_damaged_count(t) != 0) flags |= 16;
  if (bp_cluster_blocklets_get_skipped_compression_count(t) != 0) flags |= 4;
  if (bp_cluster_blocklets_get_skipped_dedupe_count(t) != 0) flags |= 8;
  if (bp_cluster_blocklets_get_unreferenced_count(t) != 0) flags |= 2;
  return flags;
}

// Builds a new array of entries as wide as the table's hashes, and the header keeps no hold on it.
// Records flagged as not indexed are left out; with nothing to report the array is empty.
array_t *bp_cluster_header_unreferenced_hashes(const bp_cluster_header_t *h) {
  const bp_cluster_blocklets_t *t = h->blocklets;
  array_t *hashes = array_new(t->width_hash);
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i)
    if (bp_cluster_blocklets_get_reference_count(t, i) == 0 &&
        !bp_cluster_blocklets_has_flag(t, i, BP_CLUSTER_BLOCKLET_NOT_INDEXED))
      array_append(hashes, bp_cluster_blocklets_get_hash(t, i));
  return hashes;
}

// Decides whether the fresh header, replacing the old one, still has damage to report: either the
// old one had a notice pending, or a record is damaged in the fresh header and was not known as
// damaged in the old.
void bp_cluster_header_merge_damage_noticed(bp_cluster_header_t *fresh, bp_cluster_header_t *old) {
  bool noticed = bp_cluster_header_take_damage_noticed(old);
  if (!noticed) {
    const bp_cluster_blocklets_t *t = fresh->blocklets;
    for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t) && !noticed; ++i) {
      if (!bp_cluster_blocklets_has_flag(t, i, BP_CLUSTER_BLOCKLET_DAMAGED)) continue;
      const int64_t j = bp_cluster_header_find_by_prefix(old, bp_cluster_blocklets_get_hash_prefix(t, i));
      // A prefix the old header does not hold as a live record counts as new damage, just like one
      // it held undamaged.
      noticed = j < 0 || !bp_cluster_blocklets_has_flag(old->blocklets, static_cast<uint32_t>(j),
                                                        BP_CLUSTER_BLOCKLET_DAMAGED);
    }
  }
  // Assigned, not combined: a notice already set on the fresh header is dropped if the old header
  // knew all of its damage and had nothing pending.
  fresh->blocklets->damage_noticed = noticed;
}

// Moves the placeholder to the end by shifting each later record down by one. With four records
// and *i = 1, record 2 goes to 1, record 3 to 2 and the placeholder to 3. The shifted records keep
// their offsets, as the placeholder takes up no bytes.
void bp_cluster_header_move_placeholder_last(bp_cluster_header_t *h, uint32_t *i) {
  bp_cluster_blocklets_t *t = h->blocklets;
  const uint32_t n = bp_cluster_blocklets_get_count(t);
  RS_ASSERT(*i < n, "Blocklet index out of range.");
  if (*i >= n) return;
  RS_ASSERT(bp_cluster_blocklets_is_placeholder(t, *i), "Not a placeholder blocklet.");
  if (*i == n - 1) return;
  // Rewriting records may touch this mark, but a move discovers no damage, so the value is put
  // back at the end.
  const bool noticed = t->damage_noticed;
  bp_cluster_blocklet_info_t moved;
  // Read before the loop, whose first write lands on this slot.
  stored_info(h, *i, &moved);
  bp_cluster_blocklet_info_t info;
  for (uint32_t j = *i + 1; j < n; ++j) {
    stored_info(h, j, &info);
    bp_cluster_blocklets_write_info(t, j - 1, &info);
    // The map has to follow each record to its new index, or a lookup would return the neighbour.
    map_put(h, bp_blocklet_hash_key(&info.hash), j - 1);
  }
  // The loop has run at least once, so info still holds the former last record, and the
  // placeholder goes to where that one ends: offset 5000 with length 300 gives 5300.
  moved.offset = info.offset + info.element_length;
  bp_cluster_blocklets_write_info(t, n - 1, &moved);
  // The placeholder's map entry is renewed as well, and the caller's index is moved along so that
  // it still names the same blocklet.
  map_put(h, bp_blocklet_hash_key(&moved.hash), n - 1);
  *i = n - 1;
  t->damage_noticed = noticed;
}
