// The BLOB object's blocklets: chunk loading, blocklet numbers against list
// indexes through the BLOB map, offsets, appending (see bp_blob.h). Chunks
// come from disk, so what they say is checked before it is used.
#include <algorithm>
#include <cinttypes>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/parse/bp_blob_map.h"

namespace {

// Entry points that change the BLOB or hand out its content use this stricter check. Several chunk
// and index helpers call bp_blob_check alone, so they do not assert on a deleted object.
void live(const bp_blob_t *b) {
  bp_blob_check(b);
  RS_ASSERT(!b->deleted, "BLOB is deleted.");
}

// Comes from the header, so entries still waiting unwritten in the chunk are counted too. in_chunk
// below covers just the part of the list now in memory.
uint64_t count_of(const bp_blob_t *b) { return bp_blob_header_get_blocklet_count(b->header); }
uint64_t in_chunk(const bp_blob_t *b) { return bp_blob_blocklet_list_count(b->chunk); }
// Two separate properties: this flag says the entries carry their own covered length, the next one
// that blocklet numbers and list indexes may differ. With the first alone, numbers are still used
// directly as indexes.
bool length_column(const bp_blob_t *b) { return bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR); }
bool non_linear(const bp_blob_t *b) { return bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_NON_LINEAR); }

// Flushes a full chunk so that the next entry goes into a fresh one.
error_stack_t *flush_if_full(bp_blob_t *b, log_t *log) {
  if (in_chunk(b) < b->chunk_capacity) return nullptr;
  error_stack_t *es = bp_blob_flush_list(b, log);
  // A flush writes to the store, so the write is noted here; callers of this helper must not note
  // it again.
  if (es == nullptr) bp_blob_note_write(b);
  return es;
}

}  // namespace

bool bp_blob_chunk_full(const bp_blob_t *b) {
  bp_blob_check(b);
  // Has to stay the same test as in flush_if_full, or callers would be told the wrong moment for
  // the next write.
  return in_chunk(b) >= b->chunk_capacity;
}

namespace {

// Position of the loaded index within the chunk (the chunk holds it).
uint64_t slot(const bp_blob_t *b, uint64_t index) { return index - b->chunk_first; }

// Rebuilds the map from the list in append order, joining entries that follow on from each other
// into one range. Entries at 0, 4096 and 20480, each 4096 long, give list indexes 0 to 1 for bytes
// 0 to 8191 and index 2 for bytes 20480 to 24575. It works with list indexes throughout, because
// translating blocklet numbers needs the very map being built.
error_stack_t *build_map(bp_blob_t *b, log_t *log) {
  bp_blob_map_clear(b->map);
  const uint64_t n = count_of(b);
  uint64_t first = 0, start = 0, length = 0;
  auto add = [&](uint64_t last) -> error_stack_t * {
    // The entries come from disk, so two ranges claiming the same bytes are reported as damage
    // before the map is touched.
    if (bp_blob_map_overlaps(b->map, start, length))
      return es_new(6, "BLOB blocklets %" PRIu64 " to %" PRIu64 " overlap others.", first, last);
    bp_blob_map_add_range(b->map, first, last, start, length);
    return nullptr;
  };
  error_stack_t *es = nullptr;
  for (uint64_t i = 0; i < n && es == nullptr; i++) {
    uint64_t offset = 0, covered = 0;
    es = bp_blob_get_blocklet_offset(b, i, log, &offset);
    if (es == nullptr) es = bp_blob_get_entry_length(b, i, log, &covered);
    if (es != nullptr) break;
    // A gap or a jump backwards ends the current range at entry i - 1. An entry of zero length
    // never moves the end, so it stays in the range it touches.
    if (i > 0 && offset != start + length) {
      es = add(i - 1);
      first = i;
      start = offset;
      length = 0;
    } else if (i == 0) {
      start = offset;
    }
    length += covered;
  }
  // The loop adds a range only when the next one starts, so the last is still pending here. An
  // empty BLOB adds nothing.
  if (es == nullptr && n > 0) es = add(n - 1);
  if (es != nullptr) {
    // Drops the ranges added so far, so that a failed build does not leave half a map behind.
    bp_blob_map_clear(b->map);
    return es;
  }
  // Must come last: bp_blob_map_blocklet takes complete start numbers as the sign that the map is
  // ready.
  bp_blob_map_complete_start_numbers(b->map);
  return nullptr;
}

}  // namespace

// Makes the chunk hold the given list index. There is one chunk buffer, so a load replaces what
// was there: anything a caller still needs from the old chunk must be copied first. A read can
// therefore also cause a write, when unwritten entries have to leave the buffer.
error_stack_t *bp_blob_load_chunk(bp_blob_t *b, uint64_t index, log_t *log) {
  bp_blob_check(b);
  // An empty chunk never passes this test, whatever chunk_first says; setting the count to 0 is
  // how the failure paths below invalidate it.
  if (index >= b->chunk_first && index < b->chunk_first + in_chunk(b)) return nullptr;
  if (b->list_changed) {
    error_stack_t *es = bp_blob_flush_list(b, log);
    if (es != nullptr) return es;
    bp_blob_note_write(b);
    RS_ASSERT(!b->list_changed, "Modified blocklets should be flushed first.");
  }
  if (b->store == nullptr) return es_new(10000, "Attempt to read blocklets from non-open BLOB.");
  uint64_t first = 0;
  error_stack_t *es = bp_blob_store_read_blocklets(b->store, index, b->chunk, log, &first);
  b->chunk_first = first;
  if (es != nullptr) {
    // The buffer may be partly overwritten after a failed read, so it must not count as loaded.
    bp_blob_blocklet_list_set_count(b->chunk, 0);
    return es;
  }
  if (in_chunk(b) == 0) return es_new(6, "Attempt to read past the end of available BLOB blocklets.");
  // The store chooses where the chunk starts, so the answer is checked against the request. Asked
  // for index 700, a chunk starting at 512 with 100 entries reaches only 611 and gives error 6.
  if (index < first || index >= first + in_chunk(b)) {
    bp_blob_blocklet_list_set_count(b->chunk, 0);
    return es_new(6, "BLOB blocklet %" PRIu64 " is missing from its chunk.", index);
  }
  return nullptr;
}

// Takes a list index, not a blocklet number. On failure the entry is emptied, so stale content
// from an earlier call cannot be mistaken for the answer.
error_stack_t *bp_blob_get_entry(bp_blob_t *b, uint64_t index, log_t *log, bp_blob_blocklet_t *entry) {
  error_stack_t *es = bp_blob_load_chunk(b, index, log);
  if (es != nullptr) {
    bp_blob_blocklet_set_empty(entry);
    return es;
  }
  bp_blob_blocklet_list_get(b->chunk, slot(b, index), entry);
  return nullptr;
}

error_stack_t *bp_blob_map_blocklet(bp_blob_t *b, log_t *log, uint64_t number, uint64_t *index) {
  bp_blob_check(b);
  *index = number;
  // In a linear BLOB the number already is the index. Otherwise the first call pays for a walk
  // over the whole list to build the map, which may also flush unwritten entries through
  // bp_blob_load_chunk.
  if (!non_linear(b)) return nullptr;
  if (!bp_blob_map_start_numbers_complete(b->map)) {
    error_stack_t *es = build_map(b, log);
    if (es != nullptr) return es;
  }
  *index = bp_blob_map_number_at(b->map, number);
  return nullptr;
}

error_stack_t *bp_blob_map_blocklet_checked(bp_blob_t *b, log_t *log, uint64_t number, uint64_t *index) {
  bp_blob_check(b);
  RS_ASSERT(number < count_of(b), "Blocklet number out of bounds.");
  return bp_blob_map_blocklet(b, log, number, index);
}

error_stack_t *bp_blob_get_blocklet(bp_blob_t *b, uint64_t number, log_t *log, bp_blob_blocklet_t *entry) {
  live(b);
  RS_ASSERT(entry != nullptr, "Blocklet pointer is NULL.");
  RS_ASSERT(number < count_of(b), "Blocklet number out of bounds.");
  uint64_t index = 0;
  error_stack_t *es = bp_blob_map_blocklet(b, log, number, &index);
  if (es != nullptr) {
    bp_blob_blocklet_set_empty(entry);
    return es;
  }
  return bp_blob_get_entry(b, index, log, entry);
}

error_stack_t *bp_blob_get_blocklet_offset(bp_blob_t *b, uint64_t index, log_t *log, uint64_t *offset) {
  bp_blob_check(b);
  RS_ASSERT(index <= count_of(b), "Blocklet number out of bounds.");
  // One past the last entry answers with the BLOB's length. bp_blob_get_entry_length depends on
  // this to measure the last entry like the others.
  if (index == count_of(b)) {
    *offset = bp_blob_header_get_length(b->header);
    return nullptr;
  }
  error_stack_t *es = bp_blob_load_chunk(b, index, log);
  if (es != nullptr) return es;
  *offset = bp_blob_blocklet_list_get_offset(b->chunk, slot(b, index));
  return nullptr;
}

error_stack_t *bp_blob_get_entry_length(bp_blob_t *b, uint64_t index, log_t *log, uint64_t *length) {
  bp_blob_check(b);
  RS_ASSERT(index < count_of(b), "Blocklet number out of bounds.");
  error_stack_t *es = bp_blob_load_chunk(b, index, log);
  if (es != nullptr) return es;
  if (bp_blob_blocklet_list_has_length_column(b->chunk)) {
    *length = bp_blob_blocklet_list_get_covered_length(b->chunk, slot(b, index));
    return nullptr;
  }
  // Copied out before the next offset is asked for, since index + 1 may lie in the following chunk
  // and loading it replaces this one. An entry at 4096 followed by one at 6144 covers 2048 bytes.
  const uint64_t own = bp_blob_blocklet_list_get_offset(b->chunk, slot(b, index));
  uint64_t next = 0;
  es = bp_blob_get_blocklet_offset(b, index + 1, log, &next);
  if (es != nullptr) return es;
  // Offsets come from disk: going backwards is damage, not misuse.
  if (next < own) return es_new(6, "Bad offset fields.");
  // Covered lengths are handled as 32-bit values when blocklets are added, so a larger gap between
  // two offsets is refused.
  if (next - own > 0xFFFFFFFFu) return es_new(6, "Blocklet length too long.");
  *length = next - own;
  return nullptr;
}

error_stack_t *bp_blob_get_blocklet_length(bp_blob_t *b, uint64_t number, log_t *log, uint64_t *length) {
  bp_blob_check(b);
  uint64_t index = number;
  // Without a length column the number is used as the index directly; the bounds are then asserted
  // in bp_blob_get_entry_length.
  if (length_column(b)) {
    error_stack_t *es = bp_blob_map_blocklet_checked(b, log, number, &index);
    if (es != nullptr) return es;
  }
  return bp_blob_get_entry_length(b, index, log, length);
}

namespace {

// One scan from blocklet number i with the running end given.
error_stack_t *locate_from(bp_blob_t *b, uint64_t offset, uint64_t i, uint64_t end, log_t *log, uint64_t *number,
                           uint64_t *within) {
  const uint64_t n = count_of(b);
  for (; i < n; i++) {
    uint64_t index = i, s = 0, c = 0;
    error_stack_t *es = nullptr;
    if (length_column(b)) es = bp_blob_map_blocklet(b, log, i, &index);
    if (es == nullptr) es = bp_blob_get_entry_length(b, index, log, &c);
    if (es == nullptr) es = bp_blob_get_blocklet_offset(b, index, log, &s);
    if (es != nullptr) return es;
    // The scan goes in offset order, so once an entry starts beyond the offset, no later one can
    // cover it.
    if (offset < s)
      return es_new(6, "Offset %" PRIu64 " lies in a hole of the BLOB (%" PRIu64 " to %" PRIu64 ").", offset,
                    end, s);
    // An entry of zero length matches at its own offset alone; without that case it could never be
    // found. For one at 4096 covering 4096 bytes, offset 5000 matches with 904 as the position
    // within.
    if (c > 0 ? offset < s + c : offset == s) {
      *number = i;
      *within = offset - s;
      // Remembers the hit, so that a following request at the same or a higher offset need not
      // start from the first blocklet.
      b->cursor_index = i;
      b->cursor_offset = s;
      return nullptr;
    }
    end = s + c;
  }
  // Past the last blocklet only the BLOB's end remains.
  if (offset != end && !(n == 0 && offset == 0))
    return es_new(6, "Offset not in BLOB [2]: %" PRIu64 " after the last blocklet's end %" PRIu64 ".", offset,
                  end);
  *number = n;
  *within = 0;
  return nullptr;
}

}  // namespace

error_stack_t *bp_blob_locate_offset(bp_blob_t *b, uint64_t offset, log_t *log, uint64_t *number,
                                     uint64_t *within) {
  live(b);
  RS_ASSERT(offset <= bp_blob_header_get_length(b->header), "Offset not in BLOB.");
  // An offset below the cursor's start, or a cursor at 0, means a scan from the beginning. Its
  // error 6 is then final, as nothing was skipped.
  const bool from_cursor = offset >= b->cursor_offset && b->cursor_index > 0;
  error_stack_t *es = locate_from(b, offset, from_cursor ? b->cursor_index : 0,
                                  from_cursor ? b->cursor_offset : 0, log, number, within);
  // The cursor may be one find-at-offset left (a list index): a miss from
  // it is confirmed by a scan from the start before it is reported.
  if (es != nullptr && from_cursor && es_get_code(es) == 6) {
    es_free(es);
    es = locate_from(b, offset, 0, 0, log, number, within);
  }
  return es;
}

// Searches in list order and goes round from the last entry to the first. With a zero-length entry
// at 4096 followed by data at 4096, request 1 returns the first and sets *more, and request 2 goes
// on behind it and returns the data.
error_stack_t *bp_blob_find_blocklet_at_offset(bp_blob_t *b, uint64_t offset, uint64_t request, log_t *log,
                                               bool *more, bp_blob_blocklet_t *entry) {
  live(b);
  RS_ASSERT(length_column(b), "Only non linear blobs are supported by this function.");
  RS_ASSERT(offset <= bp_blob_header_get_length(b->header), "Offset not in BLOB.");
  RS_ASSERT(request > 0, "Blocklet at offset must be greater than 0.");
  RS_ASSERT(entry != nullptr, "Blocklet is NULL.");
  *more = false;
  const uint64_t n = count_of(b);
  const uint64_t stop = b->cursor_index;
  uint64_t start = 0;
  if (offset == b->cursor_offset) {
    // A follow-up resumes at the cursor, which is right only if it directly follows the previous
    // request for this offset.
    if (request != 1)
      RS_ASSERT(request == b->last_request + 1, "Out of order blocklet at offset request not supported [2].");
    start = request == 1 ? 0 : b->cursor_index;
  } else {
    RS_ASSERT(request == 1, "Out of order blocklet at offset request not supported [1].");
    start = b->cursor_index;
  }
  b->last_request = request;
  if (n == 0 || start >= n) {
    bp_blob_blocklet_set_empty(entry);
    return es_new(6, "Offset not found: %" PRIu64 ".", offset);
  }
  uint64_t i = start;
  // The condition is tested after the body because start is often equal to stop; testing first
  // would then look at no entry at all.
  do {
    uint64_t s = 0, c = 0;
    error_stack_t *es = bp_blob_get_blocklet_offset(b, i, log, &s);
    if (es == nullptr) es = bp_blob_get_entry_length(b, i, log, &c);
    if (es != nullptr) {
      bp_blob_blocklet_set_empty(entry);
      return es;
    }
    if (s == offset || (offset > s && offset - s < c)) {
      es = bp_blob_get_entry(b, i, log, entry);
      if (es != nullptr) return es;
      b->cursor_offset = s;
      // Points behind the hit, so the next request does not return the same entry again; after the
      // last entry it wraps to 0.
      b->cursor_index = i + 1 == n ? 0 : i + 1;
      *more = c == 0 && b->cursor_index != 0;
      return nullptr;
    }
    i = i + 1 == n ? 0 : i + 1;
  } while (i != stop);
  // No entry covers it: a hole of a Partial or Cancelled BLOB, or damage.
  bp_blob_blocklet_set_empty(entry);
  return es_new(6, "Offset not found: %" PRIu64 ".", offset);
}

error_stack_t *bp_blob_read_blocklets(bp_blob_t *b, uint64_t first, uint64_t n, log_t *log,
                                      bp_blob_blocklet_list_t *list) {
  live(b);
  // The second half catches wraparound: first 2 with n at the 64-bit maximum adds up to 1, which
  // would pass the first test.
  RS_ASSERT(first + n <= count_of(b) && first + n >= first, "Blocklet number out of bounds.");
  while (n > 0) {
    uint64_t d = 0;
    error_stack_t *es = bp_blob_map_blocklet(b, log, first, &d);
    if (es == nullptr) es = bp_blob_load_chunk(b, d, log);
    if (es != nullptr) return es;
    // Limits the copy to what the loaded chunk still holds; the next pass loads the chunk for the
    // rest.
    const uint64_t take = std::min(n, in_chunk(b) - slot(b, d));
    bp_blob_blocklet_list_append_range(list, b->chunk, slot(b, d), take);
    first += take;
    n -= take;
  }
  return nullptr;
}

error_stack_t *bp_blob_add_blocklet(bp_blob_t *b, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                    const uint8_t *hash, uint64_t hash_width, uint32_t data_length,
                                    uint32_t covered_length, uint32_t flags, log_t *log) {
  live(b);
  const uint64_t width = bp_blob_blocklet_list_get_hash_width(b->chunk);
  // A longer hash is accepted, but the list is given its own width, so the surplus bytes are not
  // stored.
  RS_ASSERT(hash_width >= width, "Blocklet hash width is incompatible.");
  // With nothing unwritten, the chunk may still hold entries loaded for reading. They are dropped
  // and the chunk is moved to the end of the list: with 600 blocklets, the new entry gets index
  // 600 in slot 0. This must precede flush_if_full, which would otherwise take a chunk filled by
  // reading for one to write out.
  if (!b->list_changed) {
    b->chunk_first = count_of(b);
    bp_blob_blocklet_list_set_count(b->chunk, 0);
  }
  // Refused before anything changes: the map cannot hold overlapping blocklets.
  if (bp_blob_map_overlaps(b->map, offset, covered_length))
    return es_new(10000, "Blocklet at offset %" PRIu64 " overlaps the BLOB's blocklets.", offset);
  error_stack_t *es = flush_if_full(b, log);
  if (es != nullptr) return es;
  // Read before the header notes the new entry, so it is the index that entry receives.
  const uint64_t number = count_of(b);
  bp_blob_blocklet_list_append_new(b->chunk, offset, hash, width, cluster, pattern, data_length, covered_length,
                                   flags);
  bp_blob_map_add_blocklet(b->map, number, offset, covered_length);
  bp_blob_header_note_blocklet(b->header, offset, flags, data_length, covered_length);
  b->header_changed = 1;
  b->unsaved = 1;
  // From here on bp_blob_load_chunk writes the chunk out before reusing the buffer.
  b->list_changed = 1;
  return nullptr;
}

namespace {

// Brings the header up to date for entries copied into the chunk as a block. It starts at from, so
// entries noted earlier are not counted twice.
void account_copied(bp_blob_t *b, uint64_t from) {
  bp_blob_blocklet_t *e = bp_blob_blocklet_create_for_list(b->chunk);
  const bool column = bp_blob_blocklet_list_has_length_column(b->chunk);
  for (uint64_t i = from; i < in_chunk(b); i++) {
    bp_blob_blocklet_list_get(b->chunk, i, e);
    const uint64_t own = bp_blob_blocklet_get_offset(e);
    // Without the column an entry covers up to the next one; the batch's
    // last is taken at its data length.
    uint64_t covered = bp_blob_blocklet_get_covered_length(e);
    if (!column) {
      // For the last entry next equals own, which selects the data length below. Offsets 0 and
      // 4096, the second with 1000 data bytes, give covered lengths of 4096 and 1000.
      const uint64_t next = i + 1 < in_chunk(b) ? bp_blob_blocklet_list_get_offset(b->chunk, i + 1) : own;
      covered = next > own ? next - own : bp_blob_blocklet_get_data_length(e);
      // Metadata takes up no room in the BLOB's offsets, so its data length must not be counted as
      // covered.
      if (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_METADATA)) covered = 0;
    }
    bp_blob_header_note_blocklet(b->header, own, bp_blob_blocklet_get_flags(e), bp_blob_blocklet_get_data_length(e),
                                 static_cast<uint32_t>(std::min<uint64_t>(covered, 0xFFFFFFFFu)));
  }
  bp_blob_blocklet_destroy(e);
}

}  // namespace

// Copies in batches that fit the chunk. With a capacity of 512 and 500 entries present, a list of
// 1000 goes in as 12, 512 and 476. If a later flush fails, the earlier batches stay appended and
// counted.
error_stack_t *bp_blob_append_list(bp_blob_t *b, const bp_blob_blocklet_list_t *list, log_t *log) {
  live(b);
  uint64_t done = 0;
  const uint64_t total = bp_blob_blocklet_list_count(list);
  while (done < total) {
    error_stack_t *es = flush_if_full(b, log);
    if (es != nullptr) return es;
    const uint64_t take = std::min(total - done, b->chunk_capacity - in_chunk(b));
    const uint64_t from = in_chunk(b);
    bp_blob_blocklet_list_append_range(b->chunk, list, done, take);
    account_copied(b, from);
    done += take;
    b->header_changed = 1;
    b->unsaved = 1;
    b->list_changed = 1;
  }
  return nullptr;
}

error_stack_t *bp_blob_append_range(bp_blob_t *b, bp_blob_t *source, uint64_t first, uint64_t n, log_t *log) {
  bp_blob_check(b);
  bp_blob_check(source);
  RS_ASSERT(!b->deleted, "Destination BLOB is deleted.");
  RS_ASSERT(!source->deleted, "Source BLOB is deleted.");
  RS_ASSERT(first + n <= count_of(source) && first + n >= first, "Blocklet number out of bounds.");
  while (n > 0) {
    error_stack_t *es = flush_if_full(b, log);
    uint64_t d = 0;
    if (es == nullptr) es = bp_blob_map_blocklet(source, log, first, &d);
    if (es == nullptr) es = bp_blob_load_chunk(source, d, log);
    if (es != nullptr) return es;
    // Three limits apply: what is left to copy, the room in the destination chunk and what the
    // source chunk still holds. With 1000 to copy, 12 free slots and 300 source entries, the first
    // pass takes 12; after the flush the next takes the remaining 288.
    const uint64_t take =
        std::min({n, b->chunk_capacity - in_chunk(b), in_chunk(source) - slot(source, d)});
    const uint64_t from = in_chunk(b);
    bp_blob_blocklet_list_append_range(b->chunk, source->chunk, slot(source, d), take);
    account_copied(b, from);
    first += take;
    n -= take;
    b->header_changed = 1;
    b->unsaved = 1;
    b->list_changed = 1;
  }
  return nullptr;
}

// This and the next two functions answer from the map as it stands; they do not build it from the
// list as bp_blob_map_blocklet does.
bool bp_blob_map_lookup(bp_blob_t *b, uint64_t offset, uint64_t *hole_start, uint64_t *hole_length) {
  live(b);
  return bp_blob_map_next_hole(b->map, offset, hole_start, hole_length);
}

bool bp_blob_offset_is_mapped(bp_blob_t *b, uint64_t offset) {
  live(b);
  return bp_blob_map_contains(b->map, offset);
}

bool bp_blob_map_range_free(bp_blob_t *b, uint64_t offset, uint64_t length) {
  live(b);
  return !bp_blob_map_overlaps(b->map, offset, length);
}

// Finds the nearest run of metadata blocklets at or before number. If 3 and 4 are metadata and 5
// and 6 are not, number 6 gives first 3 and count 2. A count of 0 means there is none; after an
// error the outputs may describe part of a run.
error_stack_t *bp_blob_find_meta_data_run(bp_blob_t *b, uint64_t number, log_t *log, uint64_t *first,
                                          uint64_t *count) {
  live(b);
  *first = 0;
  *count = 0;
  if (!bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_FILTERED)) return nullptr;
  RS_ASSERT(number < count_of(b), "Blocklet number out of bounds.");
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  error_stack_t *es = nullptr;
  // Counts down through 0 inclusive; testing before the decrement keeps the unsigned index from
  // wrapping inside the body.
  for (uint64_t i = number + 1; i-- > 0;) {
    es = bp_blob_get_blocklet(b, i, log, e);
    if (es != nullptr) break;
    if (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_METADATA)) {
      *count += 1;
      *first = i;
    } else if (*count > 0) {
      break;
    }
  }
  bp_blob_blocklet_destroy(e);
  return es;
}

error_stack_t *bp_blob_same_content(bp_blob_t *a, bp_blob_t *b, log_t *log, bool *same) {
  live(a);
  live(b);
  *same = false;
  // The cheap comparison of headers comes first, and the lists are read only if it succeeds.
  if (!bp_blob_header_same_content(a->header, b->header)) return nullptr;
  RS_ASSERT(count_of(a) == count_of(b), "BLOBs should have same blocklet count here.");
  bp_blob_blocklet_t *x = bp_blob_new_blocklet(a), *y = bp_blob_new_blocklet(b);
  error_stack_t *es = nullptr;
  bool equal = true;
  for (uint64_t i = 0; i < count_of(a) && equal && es == nullptr; i++) {
    // Compares by blocklet number, so two BLOBs whose blocklets were appended in different orders
    // are still matched in offset order.
    es = bp_blob_get_blocklet(a, i, log, x);
    if (es == nullptr) es = bp_blob_get_blocklet(b, i, log, y);
    if (es == nullptr) equal = bp_blob_blocklet_equal(x, y);
  }
  bp_blob_blocklet_destroy(x);
  bp_blob_blocklet_destroy(y);
  *same = es == nullptr && equal;
  return es;
}

error_stack_t *bp_blob_cluster_statistics(bp_blob_t *b, log_t *log, uint32_t *lowest, uint32_t *highest,
                                          std::unordered_set<uint32_t> *clusters) {
  live(b);
  RS_ASSERT(lowest != nullptr && highest != nullptr && clusters != nullptr, "Parameter is NULL.");
  *lowest = 0;
  *highest = 0;
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  error_stack_t *es = nullptr;
  // Walks list indexes, as the order does not matter here and no map is needed.
  for (uint64_t i = 0; i < count_of(b) && es == nullptr; i++) {
    es = bp_blob_get_entry(b, i, log, e);
    if (es != nullptr) break;
    const uint32_t c = bp_blob_blocklet_get_cluster(e);
    // Cluster 0 is left out, which lets *lowest use 0 for "none yet". Clusters 7, 0 and 3 give
    // lowest 3 and highest 7.
    if (c == 0) continue;
    if (*lowest == 0 || c < *lowest) *lowest = c;
    if (c > *highest) *highest = c;
    // The cap limits the set alone; lowest and highest still take in the remaining blocklets. The
    // set is not cleared first, so numbers already in it count towards the cap.
    if (clusters->size() < BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS) clusters->insert(c);
  }
  bp_blob_blocklet_destroy(e);
  return es;
}

error_stack_t *bp_blob_count_flag_2(bp_blob_t *b, log_t *log, uint64_t *count) {
  bp_blob_check(b);
  *count = 0;
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  error_stack_t *es = nullptr;
  for (uint64_t i = 0; i < count_of(b) && es == nullptr; i++) {
    es = bp_blob_get_entry(b, i, log, e);
    // After an error the count covers just the entries read before it.
    if (es == nullptr && bp_blob_blocklet_has_flag(e, 2)) *count += 1;
  }
  bp_blob_blocklet_destroy(e);
  return es;
}

// The caller owns the result and releases it with bp_blob_blocklet_destroy. Its hash width is that
// of this BLOB's chunk, so entries can be read into it.
bp_blob_blocklet_t *bp_blob_new_blocklet(const bp_blob_t *b) {
  live(b);
  return bp_blob_blocklet_create(bp_blob_blocklet_list_get_hash_width(b->chunk));
}

bp_blob_blocklet_list_t *bp_blob_new_blocklet_list(const bp_blob_t *b) {
  live(b);
  // Takes both the hash width and the presence of the length column from the BLOB, so the list has
  // the layout of its blocklets.
  return bp_blob_blocklet_list_create(bp_blob_blocklet_list_get_hash_width(b->chunk), length_column(b));
}
