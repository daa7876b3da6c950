// bp_cluster_blocklets: the record table of one cluster (see the header).
//
// Invariants kept by every operation here: n + t <= capacity; the damaged,
// skipped and unreferenced counters count exactly the live records with
// those properties, and unreferenced bytes is the sum of those records'
// element lengths; the main-digest cache is valid only while no record
// changed since it was computed or read.
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"

#include <cmath>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets_internal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// The product is formed in 64 bits so that a large table cannot wrap. There is no bounds check,
// because compacted records live at indexes past the count.
uint8_t *record_at(const bp_cluster_blocklets_t *t, uint32_t index) {
  return t->records + uint64_t{index} * t->record_size;
}

// Writes the low bytes of the value, lowest first: 0x1234 in a 2-byte field becomes 34 12. A value
// too big for its field trips the assertion and, if execution goes on, loses its high bytes. An
// unsupported width writes nothing.
void store_field(uint8_t *at, uint32_t width, uint64_t value) {
  switch (width) {
    case 1:
      RS_ASSERT(value < 256, "Field is out of bounds.");
      break;
    case 2:
      RS_ASSERT(value <= 0xFFFF, "Field is out of bounds.");
      break;
    case 3:
      RS_ASSERT(value <= 0xFFFFFF, "Field is out of bounds.");
      break;
    case 4:
      RS_ASSERT(value <= 0xFFFFFFFFu, "Field is out of bounds.");
      break;
    default:
      RS_FAIL("Unsupported field size.");
      return;
  }
  for (uint32_t b = 0; b < width; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

// Readers answer 0 past the end once the assertion handler returns.
bool check_index(const bp_cluster_blocklets_t *t, uint32_t i) {
  // Only live records pass. Compacted ones have an index beyond the count and are read through
  // bp_cluster_blocklets_get_compacted_info.
  RS_ASSERT(i < t->count, "Blocklet is out of bounds.");
  return i < t->count;
}

// While an override is set it stands in for the count of every record; the stored counts stay as
// they are and show again once it is lifted.
uint32_t effective_count(const bp_cluster_blocklets_t *t, uint32_t i) {
  return t->override_set ? t->override_value : t->reference_counts[i];
}

// Reads the element length from the record, so the record must be stored first. The count must
// already include it too, or the assertion fails for a table whose records are all unreferenced.
void count_unreferenced(bp_cluster_blocklets_t *t, uint32_t i) {
  RS_ASSERT(t->unreferenced_count < t->count, "Unreferenced blocklet count is too high.");
  t->unreferenced_count++;
  t->unreferenced_bytes += bp_cluster_blocklets_record_element_length(t, i);
}

// The length is a parameter because the record may already hold a new one by the time this is
// called. Both tallies stop at 0 instead of wrapping if they are out of step.
void withdraw_unreferenced(bp_cluster_blocklets_t *t, uint64_t element_length) {
  RS_ASSERT(t->unreferenced_count > 0, "Unreferenced blocklet count is too low.");
  if (t->unreferenced_count > 0) t->unreferenced_count--;
  RS_ASSERT(t->unreferenced_bytes >= element_length, "Unreferenced blocklet length is too low.");
  t->unreferenced_bytes -= element_length <= t->unreferenced_bytes ? element_length
                                                                  : t->unreferenced_bytes;
}

// Counter upkeep of a flag change on a live record.
void keep_flag_counters(bp_cluster_blocklets_t *t, uint32_t old_flags, uint32_t new_flags) {
  // Only flags that differ between old and new move a counter, so setting a flag twice counts
  // once. A new record passes 0 as its old flags.
  const uint32_t changed = old_flags ^ new_flags;
  if (changed & BP_CLUSTER_BLOCKLET_DAMAGED) {
    if (new_flags & BP_CLUSTER_BLOCKLET_DAMAGED) {
      // Raised when a record turns damaged and not lowered when it recovers; only
      // bp_cluster_blocklets_take_damage_noticed or a clear resets it.
      t->damage_noticed = true;
      t->damaged_count++;
    } else {
      t->damaged_count--;
    }
  }
  if (changed & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)
    t->skipped_compression_count += (new_flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) ? 1 : -1;
  if (changed & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE)
    t->skipped_dedupe_count += (new_flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) ? 1 : -1;
}

// Writes the fixed-layout part of a record and drops the cached digest. Reference count, offset
// and all counters are left to the caller, which lets live and compacted records share it.
void store_record(bp_cluster_blocklets_t *t, uint32_t index, uint64_t element_length,
                  uint64_t data_length, uint64_t input_length, uint32_t flags, const void *hash) {
  uint8_t *r = record_at(t, index);
  store_field(r + t->position_element, t->width_element, element_length);
  store_field(r + t->position_data_length, t->width_data_length, data_length);
  store_field(r + t->position_input_length, t->width_input_length, input_length);
  en_store_le32(r + t->position_flags, flags);
  // Without a hash the slot keeps the hash bytes it held before.
  if (hash != nullptr) memcpy(r + t->position_hash, hash, t->width_hash);
  t->main_digest_valid = false;
}

}  // namespace

// ---- record fields (also the format file's) -----------------------------------------

uint64_t bp_cluster_blocklets_load_field(const uint8_t *at, uint32_t width) {
  // Undoes store_field by starting at the highest byte: 34 12 is read as 0x12, then as 0x1234.
  uint64_t v = 0;
  for (uint32_t b = width; b-- > 0;) v = v << 8 | at[b];
  return v;
}

// The unchecked counterpart of bp_cluster_blocklets_get_element_length. It may be used on
// compacted slots, but the index must be below the capacity.
uint32_t bp_cluster_blocklets_record_element_length(const bp_cluster_blocklets_t *t,
                                                    uint32_t index) {
  return static_cast<uint32_t>(bp_cluster_blocklets_load_field(
      record_at(t, index) + t->position_element, t->width_element));
}

uint32_t bp_cluster_blocklets_record_data_length(const bp_cluster_blocklets_t *t,
                                                 uint32_t index) {
  return static_cast<uint32_t>(bp_cluster_blocklets_load_field(
      record_at(t, index) + t->position_data_length, t->width_data_length));
}

uint32_t bp_cluster_blocklets_record_flags(const bp_cluster_blocklets_t *t, uint32_t index) {
  return en_load_le32(record_at(t, index) + t->position_flags);
}

// ---- sizes --------------------------------------------------------------------------

uint32_t bp_cluster_blocklets_field_width(uint64_t value) {
  // The smallest number of bytes that holds the value: 255 takes 1, 256 takes 2, 65536 takes 3.
  // Everything from 16777216 up gets 4, so the value itself must fit in 32 bits.
  if (value < 256) return 1;
  if (value < 65536) return 2;
  if (value < 16777216) return 3;
  return 4;
}

// Starts from the number of mean-sized blocklets that fill the body and adds a margin that grows
// roughly with its square root. For a base of 100 the margin is about 9.98, so the sum 109.98 is
// cut to 109 and raised to 110.
uint32_t bp_cluster_blocklets_capacity(const bp_settings_t *settings, bp_states_t *states) {
  const uint64_t body = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_SIZE));
  const uint64_t mean = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH));
  const uint64_t base = mean == 0 ? 0 : body / mean;
  const double b = static_cast<double>(base);
  // A base of 0 does no harm: its logarithm is minus infinity, the power becomes 0 and the
  // capacity ends up as 1.
  const double c = b + 2.33 * std::pow(10.0, 0.501 * std::log10(b) - 0.37);
  uint64_t d = static_cast<uint64_t>(std::trunc(c)) + 1;
  // With compression more blocklets fit into the same body, so the capacity is doubled, from 110
  // to 220 in the example above.
  if (bp_states_get_initial_compression(states, settings) != 0)
    d = static_cast<uint64_t>(std::trunc(2.0 * static_cast<double>(d)));
  RS_ASSERT(d <= 0xFFFFFFFEu, "Blocklets type overflow.");
  return static_cast<uint32_t>(d <= 0xFFFFFFFEu ? d : 0xFFFFFFFEu);
}

namespace {

struct widths_t {
  uint32_t element, length, hash;
};

// The element is measured with its 4-byte prefix and can need a wider field than the data. With a
// maximum of 65535 the data length fits in 2 bytes, but 65539 needs 3.
widths_t widths_of(const bp_settings_t *settings) {
  const uint64_t max = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  return {bp_cluster_blocklets_field_width(max + 4), bp_cluster_blocklets_field_width(max),
          static_cast<uint32_t>(bp_settings_get_hash_width(settings))};
}

}  // namespace

uint32_t bp_cluster_blocklets_record_size(const bp_settings_t *settings) {
  const widths_t w = widths_of(settings);
  // Data length and input length share one width and the flags take 4 bytes. With a 3-byte element
  // field, 2-byte lengths and a 20-byte hash a record has 3 + 4 + 4 + 20 = 31 bytes.
  return w.element + 2 * w.length + 4 + w.hash;
}

// The size depends on the capacity and not on how many records are in use, so it stays the same as
// the table fills. The 4 added to each record is its reference count; offsets are not part of the
// sum.
uint64_t bp_cluster_blocklets_serialised_size(const bp_settings_t *settings, bp_states_t *states) {
  const uint64_t cap = bp_cluster_blocklets_capacity(settings, states);
  uint64_t s = cap * (4 + bp_cluster_blocklets_record_size(settings)) + BP_CLUSTER_BLOCKLETS_FIXED;
  const uint64_t round = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE));
  // Rounds up to a multiple: 1000 with a step of 512 becomes 1024. A step of 0 or 1 changes
  // nothing, and testing for it also avoids dividing by 0.
  if (round > 1) s = (s + round - 1) / round * round;
  return s;
}

uint64_t bp_cluster_blocklets_image_size(const bp_cluster_blocklets_t *table) {
  return bp_cluster_blocklets_serialised_size(table->settings, table->states) - 168;
}

// ---- life ---------------------------------------------------------------------------

bp_cluster_blocklets_t *bp_cluster_blocklets_create(const bp_settings_t *settings,
                                                    bp_states_t *states) {
  // Allocates a zeroed table whose arrays are sized once for the full capacity. The settings and
  // states are kept as pointers and used again later, so they must outlive the table.
  auto *t = static_cast<bp_cluster_blocklets_t *>(mem_calloc(sizeof(bp_cluster_blocklets_t)));
  t->magic1 = BP_CLUSTER_BLOCKLETS_MAGIC1;
  t->settings = settings;
  t->states = states;
  t->capacity = bp_cluster_blocklets_capacity(settings, states);
  const widths_t w = widths_of(settings);
  t->width_reference = 4;
  t->width_element = w.element;
  t->width_data_length = w.length;
  t->width_input_length = w.length;
  t->width_flags = 4;
  t->width_hash = w.hash;
  // The fields lie back to back without padding. With widths 3, 2, 2, 4 and 20 they start at 0, 3,
  // 5, 7 and 11, and the record is 31 bytes long.
  t->position_element = 0;
  t->position_data_length = w.element;
  t->position_input_length = w.element + w.length;
  t->position_flags = w.element + 2 * w.length;
  t->position_hash = w.element + 2 * w.length + 4;
  t->record_size = w.element + 2 * w.length + 4 + w.hash;
  t->reference_counts = static_cast<uint32_t *>(mem_calloc(uint64_t{t->capacity} * 4 + 4));
  // The records must start zeroed, as bp_cluster_blocklets_append_compacted reads the element
  // length of a slot that may never have been written.
  t->records = static_cast<uint8_t *>(mem_calloc(uint64_t{t->capacity} * t->record_size + 1));
  t->offsets = static_cast<uint32_t *>(mem_calloc(uint64_t{t->capacity} * 4 + 4));
  t->magic2 = BP_CLUSTER_BLOCKLETS_MAGIC2;
  bp_cluster_blocklets_clear(t);
  bp_cluster_blocklets_check(t);
  return t;
}

bp_cluster_blocklets_t *bp_cluster_blocklets_create_from_array(const bp_settings_t *settings,
                                                               bp_states_t *states,
                                                               const bp_cluster_blocklet_info_t *infos,
                                                               uint64_t count) {
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(settings, states);
  RS_ASSERT(count < t->capacity, "Too many blocklets in array.");
  // Entries beyond the capacity are dropped. Going through append builds the counters along with
  // the records.
  for (uint64_t k = 0; k < count && k < t->capacity; ++k) {
    const bp_cluster_blocklet_info_t &in = infos[k];
    bp_cluster_blocklets_append(t, in.reference_count, in.data_length, in.input_length, in.offset,
                                in.element_length, in.flags, bp_blocklet_hash_bytes(&in.hash));
  }
  return t;
}

bp_cluster_blocklets_t *bp_cluster_blocklets_duplicate(const bp_cluster_blocklets_t *table) {
  bp_cluster_blocklets_check(table);
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(table->settings, table->states);
  bp_cluster_blocklets_copy(t, table);
  return t;
}

// Makes d an equal of s while d keeps its own arrays. Tables whose capacity or record size differ
// are refused and d stays as it was, since the array copies below rely on equal sizes.
void bp_cluster_blocklets_copy(bp_cluster_blocklets_t *d, const bp_cluster_blocklets_t *s) {
  bp_cluster_blocklets_check(d);
  bp_cluster_blocklets_check(s);
  RS_ASSERT(d->capacity == s->capacity && d->record_size == s->record_size,
            "Blocklet tables have different settings.");
  if (d->capacity != s->capacity || d->record_size != s->record_size) return;
  // The pointers are set aside because the struct assignment overwrites them. Without this both
  // tables would share the arrays of s, free them twice, and lose those of d.
  uint32_t *counts = d->reference_counts;
  uint8_t *records = d->records;
  uint32_t *offsets = d->offsets;
  *d = *s;
  d->reference_counts = counts;
  d->records = records;
  d->offsets = offsets;
  // The arrays are copied over the whole capacity and not just up to the count, since compacted
  // records sit at the far end.
  memcpy(counts, s->reference_counts, uint64_t{s->capacity} * 4);
  memcpy(records, s->records, uint64_t{s->capacity} * s->record_size);
  memcpy(offsets, s->offsets, uint64_t{s->capacity} * 4);
}

// Empties the table by resetting counters, caches and the override. The arrays keep their old
// bytes, which are out of reach until a slot is written again.
void bp_cluster_blocklets_clear(bp_cluster_blocklets_t *t) {
  t->count = 0;
  t->compacted_count = 0;
  t->damaged_count = 0;
  t->skipped_compression_count = 0;
  t->skipped_dedupe_count = 0;
  t->unreferenced_count = 0;
  t->unreferenced_bytes = 0;
  t->damage_noticed = false;
  t->main_digest_valid = false;
  t->override_set = false;
  t->override_value = 0xFFFFFFFFu;
}

void bp_cluster_blocklets_destroy(bp_cluster_blocklets_t *t) {
  bp_cluster_blocklets_check(t);
  mem_free(t->reference_counts);
  mem_free(t->records);
  mem_free(t->offsets);
  // The dead marks make a later use of this pointer likely to fail in bp_cluster_blocklets_check.
  t->magic1 = BP_CLUSTER_BLOCKLETS_MAGIC1_DEAD;
  t->magic2 = BP_CLUSTER_BLOCKLETS_MAGIC2_DEAD;
  mem_free(t);
}

void bp_cluster_blocklets_check(const bp_cluster_blocklets_t *t) {
  RS_ASSERT(t != nullptr, "Cluster blocklets is NULL.");
  if (t == nullptr) return;
  RS_ASSERT(t->magic1 == BP_CLUSTER_BLOCKLETS_MAGIC1, "Cluster blocklets MAG1.");
  RS_ASSERT(t->magic2 == BP_CLUSTER_BLOCKLETS_MAGIC2, "Cluster blocklets MAG2.");
  RS_ASSERT(t->reference_counts != nullptr && t->records != nullptr && t->offsets != nullptr,
            "Cluster blocklets arrays missing.");
  // Live records grow up from slot 0 and compacted ones down from the last slot; this sum keeps
  // the two from overlapping.
  RS_ASSERT(uint64_t{t->count} + t->compacted_count <= t->capacity, "Invalid blocklet count.");
  RS_ASSERT(t->unreferenced_count <= t->count,
            "Unreferenced blocklet count exceeds blocklet count.");
}

// ---- changing records ---------------------------------------------------------------

void bp_cluster_blocklets_append(bp_cluster_blocklets_t *t, uint32_t reference_count,
                                 uint64_t data_length, uint64_t input_length, uint32_t offset,
                                 uint64_t element_length, uint32_t flags, const void *hash) {
  bp_cluster_blocklets_check(t);
  RS_ASSERT(t->count < t->capacity, "Blocklet array is full.");
  RS_ASSERT(!(flags & BP_CLUSTER_BLOCKLET_COMPACTED), "Must not set compacted flag.");
  // A table full of live records drops the new one without telling the caller, so room has to be
  // checked beforehand.
  if (t->count >= t->capacity) return;
  // When live and compacted records meet, the compacted record added last gives way. With a
  // capacity of 10, 7 live and 3 compacted records, slot 7 holds that one; it is given up and
  // taken by the new live record.
  if (uint64_t{t->count} + t->compacted_count >= t->capacity) t->compacted_count--;
  const uint32_t i = t->count++;
  t->reference_counts[i] = reference_count;
  t->offsets[i] = offset;
  // Must come before the tally below, which reads the element length back from the record.
  store_record(t, i, element_length, data_length, input_length, flags, hash);
  if (reference_count == 0) count_unreferenced(t, i);
  keep_flag_counters(t, 0, flags);
}

void bp_cluster_blocklets_append_compacted(bp_cluster_blocklets_t *t, uint64_t data_length,
                                           uint64_t input_length, uint32_t flags,
                                           const void *hash) {
  bp_cluster_blocklets_check(t);
  // Compacted records only use slots that are free; when there are none the record is dropped and
  // no live one is displaced.
  if (uint64_t{t->count} + t->compacted_count >= t->capacity) return;
  // Counts down from the end: with a capacity of 10 and 3 compacted records in slots 9 to 7, the
  // next goes to slot 6.
  const uint32_t index = t->capacity - t->compacted_count - 1;
  // The slot's previous element length is written back unchanged. It has no meaning for a
  // compacted record, whose info always reports 0.
  const uint32_t element = bp_cluster_blocklets_record_element_length(t, index);
  // A compacted record has no element, so flags about how an element is stored are removed. It is
  // marked damaged but left out of the damaged counter, which covers live records only.
  flags = (flags | BP_CLUSTER_BLOCKLET_COMPACTED | BP_CLUSTER_BLOCKLET_DAMAGED) &
          ~(BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION);
  store_record(t, index, element, data_length, input_length, flags, hash);
  t->compacted_count++;
}

void bp_cluster_blocklets_set_offset(bp_cluster_blocklets_t *t, uint32_t i, uint32_t offset) {
  if (!check_index(t, i)) return;
  t->offsets[i] = offset;
  t->main_digest_valid = false;
}

void bp_cluster_blocklets_store_reference_count(bp_cluster_blocklets_t *t, uint32_t i,
                                                uint32_t value) {
  bp_cluster_blocklets_check(t);
  if (!check_index(t, i)) return;
  // The tally moves only when the count goes to or from 0; a change from 3 to 2 or from 0 to 0
  // leaves it alone.
  const uint32_t old = effective_count(t, i);
  t->reference_counts[i] = value;
  if (old != 0 && value == 0) count_unreferenced(t, i);
  if (old == 0 && value != 0) withdraw_unreferenced(t, bp_cluster_blocklets_record_element_length(t, i));
}

void bp_cluster_blocklets_set_reference_override(bp_cluster_blocklets_t *t, uint64_t value) {
  bp_cluster_blocklets_check(t);
  // Tested before the range check, as this value means that no override is wanted. Only the
  // override fields change in this method; stored counts and tallies stay.
  if (value == BP_CLUSTER_BLOCKLETS_NO_OVERRIDE) {
    t->override_set = false;
    return;
  }
  RS_ASSERT(value <= 0xFFFFFFFFu, "Reference count override must be within the UINT32 range.");
  if (value > 0xFFFFFFFFu) return;
  t->override_set = true;
  t->override_value = static_cast<uint32_t>(value);
}

// Overwrites a whole record without keeping any counter; bp_cluster_blocklets_set_info adds that
// upkeep. The count given becomes the stored count, so an info read under an override would make
// the override value permanent here.
void bp_cluster_blocklets_write_info(bp_cluster_blocklets_t *t, uint32_t i,
                                     const bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_check(t);
  if (!check_index(t, i)) return;
  t->reference_counts[i] = info->reference_count;
  t->offsets[i] = info->offset;
  store_record(t, i, info->element_length, info->data_length, info->input_length, info->flags,
               bp_blocklet_hash_bytes(&info->hash));
}

void bp_cluster_blocklets_set_info(bp_cluster_blocklets_t *t, uint32_t i,
                                   const bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_check(t);
  if (!check_index(t, i)) return;
  // Count, flags and length are read before the write, which destroys them and on which the
  // counter changes below depend.
  const uint32_t old_count = effective_count(t, i);
  const uint32_t old_flags = bp_cluster_blocklets_record_flags(t, i);
  const uint32_t old_length = bp_cluster_blocklets_record_element_length(t, i);
  bp_cluster_blocklets_write_info(t, i, info);
  keep_flag_counters(t, old_flags, info->flags);
  // Both sides effective: under an override the count a reader sees does
  // not change, so neither does the tally.
  const uint32_t new_count = t->override_set ? t->override_value : info->reference_count;
  if (old_count == 0 && new_count != 0) {
    // The tally holds the old length; taking the new one off would leave
    // the unreferenced bytes off by the difference.
    withdraw_unreferenced(t, old_length);
  } else if (old_count == 0 && new_count == 0) {
    RS_ASSERT(t->unreferenced_bytes >= old_length,
              "Unreferenced serialised length is not large enough.");
    RS_ASSERT(t->unreferenced_count > 0, "Unreferenced blocklet count is not large enough.");
    // Taken off with the old length and added again with the new one, so the number stays the same
    // while the bytes follow the record: 1004 becoming 304 lowers them by 700.
    withdraw_unreferenced(t, old_length);
    count_unreferenced(t, i);
  } else if (old_count != 0 && new_count == 0) {
    count_unreferenced(t, i);
  }
}

void bp_cluster_blocklets_replace_flags(bp_cluster_blocklets_t *t, uint32_t i, uint32_t flags) {
  bp_cluster_blocklets_check(t);
  if (!check_index(t, i)) return;
  // Runs before the store, since the old flags are read from the record itself.
  keep_flag_counters(t, bp_cluster_blocklets_record_flags(t, i), flags);
  en_store_le32(record_at(t, i) + t->position_flags, flags);
  t->main_digest_valid = false;
}

// Tells whether k more records fit. With reuse, slots of unreferenced records count as free: for a
// capacity of 100, 98 records, 5 of them unreferenced, 6 more fit only with reuse, as 105 covers
// 104. Compacted records are ignored, because an append may displace them.
bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets_t *t, uint32_t k, bool reuse) {
  bp_cluster_blocklets_check(t);
  if (!reuse) return uint64_t{t->capacity} >= uint64_t{k} + t->count;
  RS_ASSERT(t->count >= t->unreferenced_count, "Too many unreferenced blocklets.");
  return uint64_t{t->capacity} + t->unreferenced_count >= uint64_t{k} + t->count;
}

// ---- readers ------------------------------------------------------------------------

void bp_cluster_blocklets_get_info(const bp_cluster_blocklets_t *t, uint32_t i,
                                   bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_check(t);
  // A bad index yields a zeroed info whose hash is still set up with the table's width.
  if (!check_index(t, i)) {
    *info = bp_cluster_blocklet_info_t{};
    bp_blocklet_hash_init(&info->hash, nullptr, t->width_hash);
    return;
  }
  const uint8_t *r = record_at(t, i);
  // This is the count under the override, if one is set. Code that writes an info back needs the
  // stored count instead.
  info->reference_count = effective_count(t, i);
  info->offset = t->offsets[i];
  info->element_length = bp_cluster_blocklets_record_element_length(t, i);
  info->data_length = bp_cluster_blocklets_record_data_length(t, i);
  info->input_length = static_cast<uint32_t>(
      bp_cluster_blocklets_load_field(r + t->position_input_length, t->width_input_length));
  info->flags = bp_cluster_blocklets_record_flags(t, i);
  bp_blocklet_hash_init(&info->hash, r + t->position_hash, t->width_hash);
}

void bp_cluster_blocklets_get_compacted_info(const bp_cluster_blocklets_t *t, uint32_t k,
                                             bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_check(t);
  RS_ASSERT(k < t->compacted_count, "Blocklet is out of bounds.");
  if (k >= t->compacted_count) {
    *info = bp_cluster_blocklet_info_t{};
    bp_blocklet_hash_init(&info->hash, nullptr, t->width_hash);
    return;
  }
  // k counts in the order of adding, starting at the last slot: with a capacity of 10, k = 0 is
  // slot 9 and k = 2 is slot 7.
  const uint32_t index = t->capacity - 1 - k;
  const uint8_t *r = record_at(t, index);
  info->reference_count = 0;
  info->offset = 0;
  info->element_length = 0;
  info->data_length = bp_cluster_blocklets_record_data_length(t, index);
  info->input_length = static_cast<uint32_t>(
      bp_cluster_blocklets_load_field(r + t->position_input_length, t->width_input_length));
  info->flags = bp_cluster_blocklets_record_flags(t, index);
  bp_blocklet_hash_init(&info->hash, r + t->position_hash, t->width_hash);
}

// A bad index answers 0, which can't be told from a real offset of 0. The adds call this right
// after an append to find where the element's bytes belong.
uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return t->offsets[i];
}

uint32_t bp_cluster_blocklets_get_element_length(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return bp_cluster_blocklets_record_element_length(t, i);
}

uint32_t bp_cluster_blocklets_get_payload_length(const bp_cluster_blocklets_t *t, uint32_t i) {
  const uint32_t e = bp_cluster_blocklets_get_element_length(t, i);
  // Takes off the 4-byte prefix. A placeholder has an element length of 0, and the test keeps that
  // from wrapping to 4294967292.
  return e >= 4 ? e - 4 : 0;
}

uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return bp_cluster_blocklets_record_data_length(t, i);
}

// The size the element has when stored plain, whatever it takes up now. For a bad index the answer
// is 4 and not 0.
uint32_t bp_cluster_blocklets_get_uncompressed_element_length(const bp_cluster_blocklets_t *t,
                                                              uint32_t i) {
  return bp_cluster_blocklets_get_data_length(t, i) + 4;
}

uint32_t bp_cluster_blocklets_get_input_length(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return static_cast<uint32_t>(bp_cluster_blocklets_load_field(
      record_at(t, i) + t->position_input_length, t->width_input_length));
}

uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return bp_cluster_blocklets_record_flags(t, i);
}

// True if at least one bit of the mask is set, not only if all are. A bad index reads as no flags
// and so gives false.
bool bp_cluster_blocklets_has_flag(const bp_cluster_blocklets_t *t, uint32_t i, uint32_t mask) {
  return (bp_cluster_blocklets_get_flags(t, i) & mask) != 0;
}

uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets_t *t, uint32_t i) {
  if (!check_index(t, i)) return 0;
  return effective_count(t, i);
}

// Ignores the override, so this is the value to use when a record is to be written back.
uint32_t bp_cluster_blocklets_get_stored_reference_count(const bp_cluster_blocklets_t *t,
                                                         uint32_t i) {
  if (!check_index(t, i)) return 0;
  return t->reference_counts[i];
}

// The pointer leads into the table itself: it holds width_hash raw bytes without a terminator,
// changes when the record is rewritten and dies with the table.
const uint8_t *bp_cluster_blocklets_get_hash(const bp_cluster_blocklets_t *t, uint32_t i) {
  // Past the end: the first slot's bytes, readable whatever they hold.
  if (!check_index(t, i)) return t->records + t->position_hash;
  return record_at(t, i) + t->position_hash;
}

uint64_t bp_cluster_blocklets_get_hash_prefix(const bp_cluster_blocklets_t *t, uint32_t i) {
  return bp_blocklet_hash_key_of(bp_cluster_blocklets_get_hash(t, i), t->width_hash);
}

// The caller owns the text and has to free it. A 20-byte hash gives 40 digits and a terminator.
char *bp_cluster_blocklets_hash_to_text(const bp_cluster_blocklets_t *t, uint32_t i) {
  char *text = static_cast<char *>(mem_alloc(2 * uint64_t{t->width_hash} + 1));
  sg_hex(bp_cluster_blocklets_get_hash(t, i), t->width_hash, text);
  text[2 * t->width_hash] = '\0';
  return text;
}

uint32_t bp_cluster_blocklets_get_compressed_length(const bp_cluster_blocklets_t *t, uint32_t i) {
  RS_ASSERT(bp_cluster_blocklets_has_flag(t, i, BP_CLUSTER_BLOCKLET_COMPRESSED),
            "Blocklet is not compressed.");
  // This is the whole element with its 4-byte marker; bp_cluster_blocklets_get_payload_length
  // gives the block alone.
  return bp_cluster_blocklets_get_element_length(t, i);
}

// Both conditions are needed: a damaged blocklet that still has bytes in the body is not a
// placeholder.
bool bp_cluster_blocklets_is_placeholder(const bp_cluster_blocklets_t *t, uint32_t i) {
  return bp_cluster_blocklets_has_flag(t, i, BP_CLUSTER_BLOCKLET_DAMAGED) &&
         bp_cluster_blocklets_get_element_length(t, i) == 0;
}

// ---- counters -----------------------------------------------------------------------

uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets_t *t) { return t->count; }
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets_t *t) { return t->capacity; }
// These records are not part of bp_cluster_blocklets_get_count, though they use up slots of the
// same capacity.
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets_t *t) {
  return t->compacted_count;
}
uint32_t bp_cluster_blocklets_get_damaged_count(const bp_cluster_blocklets_t *t) {
  return t->damaged_count;
}
uint32_t bp_cluster_blocklets_get_skipped_compression_count(const bp_cluster_blocklets_t *t) {
  return t->skipped_compression_count;
}
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets_t *t) {
  return t->skipped_dedupe_count;
}
uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets_t *t) {
  return t->unreferenced_count;
}
// Sums element lengths as stored, prefix included and after compression, not the lengths of the
// original data.
uint64_t bp_cluster_blocklets_get_unreferenced_bytes(const bp_cluster_blocklets_t *t) {
  return t->unreferenced_bytes;
}

// Reading resets the mark, so each notice is reported once. The damaged counter is not touched.
bool bp_cluster_blocklets_take_damage_noticed(bp_cluster_blocklets_t *t) {
  const bool noticed = t->damage_noticed;
  t->damage_noticed = false;
  return noticed;
}

void bp_cluster_blocklets_set_damage_noticed(bp_cluster_blocklets_t *t) {
  t->damage_noticed = true;
}

uint64_t bp_cluster_blocklets_footprint(const bp_cluster_blocklets_t *t) {
  // The 8 stands for each slot's 4-byte reference count and 4-byte offset. For 110 slots of
  // 31-byte records that is 110 * 39 = 4290 bytes plus the struct; the few spare bytes of the
  // allocations are left out.
  return uint64_t{t->capacity} * (t->record_size + 8) + sizeof(bp_cluster_blocklets_t);
}
