// Metadata records and arrays (see bp_meta_data.h).
#include "vuridodid/lib/parse/bp_meta_data.h"

#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

const uint8_t bp_meta_data_magic[4] = {0xE9, 0x1A, 0x39, 0x91};

// ---- records -------------------------------------------------------------------

void bp_meta_data_initialise(bp_meta_data_t *r, uint8_t filter_type, uint8_t attribute, bool seen,
                             uint64_t offset, const void *data, uint64_t length) {
  if (r == nullptr) {
    RS_FAIL("bp_meta_data_initialise: NULL.");
    return;
  }
  r->seen = seen ? 1 : 0;
  r->filter_type = filter_type;
  r->attribute = attribute;
  r->offset = offset;
  r->length = length;
  // Only the pointer is stored, so the bytes must outlive the record or be copied, as
  // append_record does.
  r->data = static_cast<const uint8_t *>(data);
}

// Nothing is freed, because the record only borrows its bytes; type, attribute and seen keep their
// values.
void bp_meta_data_finalise(bp_meta_data_t *r) {
  if (r == nullptr) {
    RS_FAIL("bp_meta_data_finalise: NULL.");
    return;
  }
  r->offset = 0;
  r->length = 0;
  r->data = nullptr;
}

const uint8_t *bp_meta_data_get_data(const bp_meta_data_t *r) {
  RS_ASSERT(r != nullptr && r->data != nullptr, "bp_meta_data_get_data: Pointer is NULL.");
  return r == nullptr ? nullptr : r->data;
}

// Changes the pointer alone; the length stays as it was and has to be set separately to match.
void bp_meta_data_set_data(bp_meta_data_t *r, const void *data) {
  RS_ASSERT(data != nullptr, "bp_meta_data_set_data: Pointer is NULL.");
  r->data = static_cast<const uint8_t *>(data);
}

uint8_t bp_meta_data_get_filter_type(const bp_meta_data_t *r) { return r->filter_type; }
uint8_t bp_meta_data_get_attribute(const bp_meta_data_t *r) { return r->attribute; }
bool bp_meta_data_get_seen(const bp_meta_data_t *r) { return r->seen != 0; }
uint64_t bp_meta_data_get_offset(const bp_meta_data_t *r) { return r->offset; }
uint64_t bp_meta_data_get_length(const bp_meta_data_t *r) { return r->length; }
void bp_meta_data_set_offset(bp_meta_data_t *r, uint64_t offset) { r->offset = offset; }
void bp_meta_data_set_length(bp_meta_data_t *r, uint64_t length) { r->length = length; }

uint64_t bp_meta_data_serialised_size(const bp_meta_data_t *r) {
  return BP_META_DATA_HEADER_SIZE + r->length;
}

uint64_t bp_meta_data_serialise(const bp_meta_data_t *r, void *out, uint64_t out_length) {
  // The length field has 32 bits. Testing this first also keeps 19 + length from wrapping in the
  // size check that follows.
  if (r->length > 0xFFFFFFFFull) {
    RS_FAIL("Meta data length too large.");
    return 0;
  }
  if (out_length < BP_META_DATA_HEADER_SIZE + r->length) {
    RS_FAIL("bp_meta_data_serialise: Buffer too small.");
    return 0;
  }
  uint8_t *o = static_cast<uint8_t *>(out);
  memcpy(o, bp_meta_data_magic, 4);
  o[4] = r->filter_type;
  o[5] = r->attribute;
  o[6] = r->seen != 0 ? 1 : 0;
  // The fields are packed without padding: the offset fills bytes 7 to 14, the length 15 to 18,
  // and the data starts at 19.
  en_store_le64(o + 7, r->offset);
  en_store_le32(o + 15, static_cast<uint32_t>(r->length));
  // An empty record may carry a null data pointer, which must not reach memcpy.
  if (r->length != 0) memcpy(o + BP_META_DATA_HEADER_SIZE, r->data, r->length);
  return BP_META_DATA_HEADER_SIZE + r->length;
}

bool bp_meta_data_deserialise(bp_meta_data_t *r, const void *buffer, uint64_t buffer_length) {
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  // The size is tested first, so the magic comparison and the fixed-position loads below stay
  // inside the buffer.
  if (buffer_length < BP_META_DATA_HEADER_SIZE || memcmp(in, bp_meta_data_magic, 4) != 0)
    return false;
  const uint64_t length = en_load_le32(in + 15);
  // The subtraction cannot wrap after the size test above. With 30 bytes in the buffer 11 are left
  // for data, so a length of 12 is refused. Bytes after the record are allowed, which lets callers
  // walk packed records.
  if (buffer_length - BP_META_DATA_HEADER_SIZE < length) return false;
  bp_meta_data_initialise(r, in[4], in[5], in[6] != 0, en_load_le64(in + 7),
                          in + BP_META_DATA_HEADER_SIZE, length);
  return true;
}

// Walks the packed records to the end of the buffer. Equal offsets pass and a falling offset
// fails; an empty buffer is not a sequence, since no record was read.
bool bp_meta_data_is_sequence(const void *buffer, uint64_t buffer_length) {
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  uint64_t at = 0, previous = 0;
  bool any = false;
  while (at < buffer_length) {
    bp_meta_data_t r;
    if (!bp_meta_data_deserialise(&r, in + at, buffer_length - at)) return false;
    if (any && r.offset < previous) return false;
    previous = r.offset;
    any = true;
    // Moves on by at least 19 bytes, so the loop ends, and never past buffer_length, because
    // deserialise has checked that the whole record fits.
    at += BP_META_DATA_HEADER_SIZE + r.length;
  }
  return any;
}

// ---- arrays ----------------------------------------------------------------------

namespace {

bp_meta_data_t *record_at(const bp_meta_data_array_t *a, uint64_t i) {
  return static_cast<bp_meta_data_t *>(array_get(a->records, i));
}

// The end is exclusive. The sum can wrap for offsets near the top of the 64-bit range, which
// add_serialised and locate test for.
uint64_t record_end(const bp_meta_data_t *r) { return r->offset + r->length; }

error_stack_t *corrupt(const char *text) { return es_new(ES_CODE_CORRUPTION, "%s", text); }

// Makes the buffer hold at least n bytes; records follow a moved buffer.
void grow(bp_meta_data_array_t *a, uint64_t n) {
  // Never shrinks, and grows to exactly n without slack, so reserving ahead saves repeated
  // reallocations.
  if (n <= a->capacity) return;
  uint8_t *old = a->buffer;
  mem_realloc(&a->buffer, n);
  a->capacity = n;
  // Records hold absolute pointers, so each keeps its distance from the start of the buffer: data
  // 40 bytes into the old block becomes a->buffer + 40.
  if (a->buffer != old) {
    for (uint64_t i = 0; i < array_count(a->records); ++i) {
      bp_meta_data_t *r = record_at(a, i);
      r->data = a->buffer + (r->data - old);
    }
  }
  RS_ASSERT(a->capacity >= n, "Buffer too small.");
}

// Puts the bytes behind those already used and does not look at offsets; keeping the records
// sorted and apart is up to the caller.
void append_record(bp_meta_data_array_t *a, const bp_meta_data_t *r) {
  // Has to come before copy.data is worked out, since growing may move the buffer.
  grow(a, a->used + r->length);
  bp_meta_data_t copy = *r;
  copy.data = a->buffer + a->used;
  if (r->length != 0) memcpy(a->buffer + a->used, r->data, r->length);
  a->used += r->length;
  array_append(a->records, &copy);
}

// Removes the records from index i to the end (their bytes end the buffer).
void truncate_records(bp_meta_data_array_t *a, uint64_t i) {
  const uint64_t n = array_count(a->records);
  if (i >= n) return;
  // Bytes lie in record order without gaps, so the start of record i is the new fill level: with
  // records of 10, 20 and 30 bytes, cutting from index 1 leaves 10. It must be read before the
  // record is removed.
  a->used = static_cast<uint64_t>(record_at(a, i)->data - a->buffer);
  array_remove_range(a->records, i, n - i);
}

// The part of a record inside [start, end): false when none is.
bool inside(const bp_meta_data_t *r, uint64_t start, uint64_t end, uint64_t *from, uint64_t *to) {
  const uint64_t rs = r->offset, re = record_end(r);
  // Both ranges are half-open, so a record that merely touches an edge is outside, and so is an
  // empty one. Record 10 to 20 against window 15 to 40 gives 15 to 20.
  if (re <= start || rs >= end || r->length == 0) return false;
  *from = rs > start ? rs : start;
  *to = re < end ? re : end;
  return true;
}

}  // namespace

// Depth 0 tests just the marks; a higher depth also compares the fill level with the capacity.
void bp_meta_data_array_check(const bp_meta_data_array_t *a, int depth) {
  if (a == nullptr) {
    RS_FAIL("Meta data array is NULL.");
    return;
  }
  RS_ASSERT(a->mag1 == BP_META_DATA_ARRAY_MAG1, "Meta data array mag1.");
  RS_ASSERT(a->mag2 == BP_META_DATA_ARRAY_MAG2, "Meta data array mag2.");
  if (depth > 0) RS_ASSERT(a->capacity >= a->used, "Buffer length too small.");
}

bp_meta_data_array_t *bp_meta_data_array_create(void) {
  auto *a = static_cast<bp_meta_data_array_t *>(mem_alloc(sizeof(bp_meta_data_array_t)));
  a->mag1 = BP_META_DATA_ARRAY_MAG1;
  a->buffer = static_cast<uint8_t *>(mem_alloc(BP_META_DATA_ARRAY_INITIAL));
  a->capacity = BP_META_DATA_ARRAY_INITIAL;
  a->used = 0;
  a->records = array_new(sizeof(bp_meta_data_t));
  a->mag2 = BP_META_DATA_ARRAY_MAG2;
  return a;
}

void bp_meta_data_array_destroy(bp_meta_data_array_t *a) {
  bp_meta_data_array_check(a, 0);
  // The marks are changed before the memory is released, and the struct goes last because it holds
  // the pointers to the other two blocks.
  a->mag1 = BP_META_DATA_ARRAY_MAG1_DEAD;
  a->mag2 = BP_META_DATA_ARRAY_MAG2_DEAD;
  array_free(a->records);
  mem_free(a->buffer);
  mem_free(a);
}

uint64_t bp_meta_data_array_count(const bp_meta_data_array_t *a) {
  bp_meta_data_array_check(a, 0);
  return array_count(a->records);
}

// The data pointer in the returned record goes out of date when the buffer moves or drop_before
// slides the bytes, so fetch the record again after such a call.
const bp_meta_data_t *bp_meta_data_array_get(const bp_meta_data_array_t *a, uint64_t i) {
  bp_meta_data_array_check(a, 0);
  return record_at(a, i);
}

// Makes room for records and for their bytes separately; the contents and the fill level do not
// change.
void bp_meta_data_array_reserve(bp_meta_data_array_t *a, uint64_t count, uint64_t bytes) {
  bp_meta_data_array_check(a, 0);
  array_set_min_capacity(a->records, count);
  grow(a, bytes);
}

// Offsets are not checked here: the caller must add records in stream order and without overlap,
// as filter and locate rely on it.
void bp_meta_data_array_add(bp_meta_data_array_t *a, const bp_meta_data_t *r) {
  bp_meta_data_array_check(a, 0);
  append_record(a, r);
}

error_stack_t *bp_meta_data_array_add_serialised(bp_meta_data_array_t *a, const void *buffer,
                                                 uint64_t length) {
  bp_meta_data_array_check(a, 0);
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  // First pass: read the whole batch and play its replacements against the
  // array's record ends, so that nothing changes when any record is bad.
  std::vector<bp_meta_data_t> batch;
  std::vector<uint64_t> cut;  // array records kept when the batch record arrives
  // Together with offsets this forms a stack that stands for the array as it would look after each
  // batch record.
  std::vector<uint64_t> ends;
  const uint64_t count = array_count(a->records);
  for (uint64_t i = 0; i < count; ++i) ends.push_back(record_end(record_at(a, i)));
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < count; ++i) offsets.push_back(record_at(a, i)->offset);
  uint64_t at = 0;
  while (at < length) {
    bp_meta_data_t r;
    // The second test catches an offset plus length that wraps past 64 bits, which would make the
    // end look lower than the start.
    if (!bp_meta_data_deserialise(&r, in + at, length - at) || r.offset + r.length < r.offset)
      return corrupt("Deserialisation error.");
    // A record above the previous batch offset has nothing to replace, because that previous
    // record is on top of the stack.
    if (batch.empty() || r.offset <= batch.back().offset) {
      // Takes off everything at or after the new offset. With array offsets 100, 200 and 300 and a
      // batch starting at 200, the last two go and cut becomes 1.
      while (!offsets.empty() && offsets.back() >= r.offset) {
        offsets.pop_back();
        ends.pop_back();
      }
    }
    // The new record may start exactly where the last kept one ends, but not earlier: after a
    // record 100 to 150, offset 140 is refused.
    if (!ends.empty() && r.offset < ends.back()) return corrupt("Meta-data mismatch.");
    // Taken after the removals and before the push, so it is the index at which this record will
    // be stored.
    cut.push_back(offsets.size());
    offsets.push_back(r.offset);
    ends.push_back(r.offset + r.length);
    batch.push_back(r);
    at += BP_META_DATA_HEADER_SIZE + r.length;
  }
  // Second pass: the same steps on the array.
  grow(a, a->used + length);
  // The room made above is enough for every append here, since length counts the 19 header bytes
  // of each record as well as its data.
  for (size_t i = 0; i < batch.size(); ++i) {
    // cut counts the records that stay, whether from the array or the batch.
    truncate_records(a, cut[i]);
    append_record(a, &batch[i]);
  }
  return nullptr;
}

// Buffer and capacity are kept for reuse.
void bp_meta_data_array_clear(bp_meta_data_array_t *a) {
  bp_meta_data_array_check(a, 0);
  array_clear(a->records);
  a->used = 0;
}

void bp_meta_data_array_drop_before(bp_meta_data_array_t *a, uint64_t offset) {
  bp_meta_data_array_check(a, 0);
  const uint64_t n = array_count(a->records);
  // Counts leading records that end at or before offset. A record that straddles it stays whole:
  // with records 0 to 10 and 10 to 30, offset 20 drops just the first.
  uint64_t drop = 0;
  while (drop < n && record_end(record_at(a, drop)) <= offset) ++drop;
  if (drop == 0) return;
  const uint64_t bytes =
      drop < n ? static_cast<uint64_t>(record_at(a, drop)->data - a->buffer) : a->used;
  // The kept bytes slide down within the same buffer, so source and target may overlap and memcpy
  // would not do.
  memmove(a->buffer, a->buffer + bytes, a->used - bytes);
  a->used -= bytes;
  array_remove_range(a->records, 0, drop);
  // The first kept record is now at index 0, and each data pointer moves down by the same distance
  // as its bytes.
  for (uint64_t i = 0; i < n - drop; ++i) {
    bp_meta_data_t *r = record_at(a, i);
    RS_ASSERT(r->data >= a->buffer + bytes, "Pointer error.");
    r->data -= bytes;
  }
}

// Records cut by an edge count in part: 10 to 20 and 30 to 50 in a window from 15 of length 20
// give 5 + 5 = 10.
uint64_t bp_meta_data_array_bytes_in(const bp_meta_data_array_t *a, uint64_t start,
                                     uint64_t length) {
  bp_meta_data_array_check(a, 0);
  uint64_t bytes = 0, from, to;
  for (uint64_t i = 0; i < array_count(a->records); ++i)
    if (inside(record_at(a, i), start, start + length, &from, &to)) bytes += to - from;
  return bytes;
}

error_stack_t *bp_meta_data_array_filter(const bp_meta_data_array_t *a, const void *data,
                                         uint64_t start, uint64_t length, void *out,
                                         uint64_t out_capacity, uint64_t *filtered_length) {
  bp_meta_data_array_check(a, 0);
  *filtered_length = 0;
  // Asks for room for the whole window, the most that can be written when no record meets it.
  if (out_capacity < length) {
    RS_FAIL("Filter buffer too small.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Filter buffer too small.");
  }
  const uint8_t *d = static_cast<const uint8_t *>(data);
  uint8_t *o = static_cast<uint8_t *>(out);
  const uint64_t end = start + length;
  if (end < start) {
    RS_FAIL("Filter window past the end of the stream.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Filter window past the end of the stream.");
  }
  // Checked before any copy: every record meeting the window lies inside it
  // and after the one before.
  uint64_t position = start, from, to;
  for (uint64_t i = 0; i < array_count(a->records); ++i) {
    const bp_meta_data_t *r = record_at(a, i);
    if (!inside(r, start, end, &from, &to)) continue;
    // As position begins at start, this refuses a record that began before the window as well as
    // one that overlaps or precedes its predecessor.
    if (r->offset < position) return corrupt("Unexpected meta-data offset.");
    if (record_end(r) > end) return corrupt("Miscalculation.");
    position = record_end(r);
  }
  uint64_t written = 0;
  position = start;
  for (uint64_t i = 0; i < array_count(a->records); ++i) {
    const bp_meta_data_t *r = record_at(a, i);
    if (!inside(r, start, end, &from, &to)) continue;
    // Copies the gap before the record and then skips the record. For a window from 100 of length
    // 50 with records 110 to 120 and 130 to 135, the gaps are 10 and 10 and the tail 15, so 35
    // bytes are written. The first pass keeps these differences from wrapping.
    memcpy(o + written, d + (position - start), r->offset - position);
    written += r->offset - position;
    position = record_end(r);
  }
  // The tail behind the last record, or the whole window when none met it.
  memcpy(o + written, d + (position - start), end - position);
  written += end - position;
  if (written > length) return corrupt("Filtering increased length!");
  *filtered_length = written;
  return nullptr;
}

error_stack_t *bp_meta_data_array_locate(const bp_meta_data_array_t *a, uint64_t first,
                                         uint64_t start, uint64_t length, uint64_t *before,
                                         uint64_t *count, uint64_t *bytes) {
  bp_meta_data_array_check(a, 0);
  *before = first;
  *count = 0;
  *bytes = 0;
  const uint64_t n = array_count(a->records);
  // first equal to the count is allowed and finds nothing.
  if (first > n) return corrupt("Meta data count too high.");
  const uint64_t end = start + length;
  if (end < start) return corrupt("Meta-data mismatch.");
  uint64_t i = first;
  while (i < n && record_end(record_at(a, i)) <= start) ++i;
  *before = i;
  // Zero lets the first record looked at start anywhere; later ones must not start before their
  // predecessor's end.
  uint64_t previous_end = 0, from, to;
  for (; i < n; ++i) {
    const bp_meta_data_t *r = record_at(a, i);
    // Records are sorted by offset, so none after this one can meet the window.
    if (r->offset >= end) break;
    if (record_end(r) < r->offset || r->offset < previous_end) {
      *count = 0;
      *bytes = 0;
      return corrupt("Meta-data mismatch.");
    }
    previous_end = record_end(r);
    if (inside(r, start, end, &from, &to)) {
      ++*count;
      *bytes += to - from;
    }
  }
  return nullptr;
}

error_stack_t *bp_meta_data_array_unfilter(const bp_meta_data_array_t *a, uint64_t first,
                                           void *buffer, uint64_t start, uint64_t length) {
  uint64_t before = 0, count = 0, total = 0;
  // Runs before any byte is moved, so an error found here leaves the buffer as it was.
  error_stack_t *e = bp_meta_data_array_locate(a, first, start, length, &before, &count, &total);
  if (e != nullptr) return e;
  // With nothing to put back, the filtered bytes already are the window.
  if (count == 0) return nullptr;
  if (before + count > array_count(a->records)) return corrupt("Meta data count too high.");
  uint8_t *b = static_cast<uint8_t *>(buffer);
  const uint64_t end = start + length;
  // Every move below stays inside [0, length): the records are sorted and
  // apart (locate), so the filtered bytes behind each record sit exactly
  // `insert` bytes lower than where they belong.
  uint64_t final_from = length, insert = total;
  // Goes from the highest record down, so that bytes move up into space already vacated; going
  // forward would overwrite filtered bytes not yet moved. With window 100 to 150 and records 110
  // to 120 and 130 to 135, insert starts at 15: 15 bytes move from 20 to 35, the second record
  // goes to 30, then 10 bytes move from 10 to 20 and the first record goes to 10.
  for (uint64_t k = before + count; k-- > before;) {
    const bp_meta_data_t *r = record_at(a, k);
    uint64_t from, to;
    if (!inside(r, start, end, &from, &to)) continue;
    const uint64_t rs = from - start, re = to - start;
    // Keeps the source of the move, re - insert, from falling before the start of the buffer.
    if (re < insert) return corrupt("End before start.");
    // Keeps the unsigned size of the move, final_from - re, from wrapping.
    if (final_from < re) return corrupt("Insert length.");
    if (final_from > length) return corrupt("Overwrite [1].");
    memmove(b + re, b + re - insert, final_from - re);
    if (re > length) return corrupt("Overwrite [2].");
    // For a record cut by the window's start the leading bytes are skipped: record 90 to 110 in a
    // window from 100 is copied from its byte 10 on.
    memcpy(b + rs, r->data + (from - r->offset), re - rs);
    // What is left is the shift for the filtered bytes below this record; once it reaches 0 they
    // are already in place.
    insert -= re - rs;
    final_from = rs;
  }
  return nullptr;
}
