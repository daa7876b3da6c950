// The open record of one stored BLOB: its blocklet-list chunks read and
// written by arithmetic, header update and replacement, delete and close
// (see bp_blob_bplus_tree.h).
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_repairer.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

using namespace bp_blob_sub_tree;

namespace {

// Frees the header and the record but not the strand. The caller must have closed the strand, or
// had it closed by a delete, because the only pointer to it goes with the record.
void free_record(bp_blob_store_t *r) {
  bp_blob_header_destroy(r->header);
  r->magic1 = BP_BLOB_STORE_MAGIC1_DEAD;
  r->magic2 = BP_BLOB_STORE_MAGIC2_DEAD;
  delete r;
}

}  // namespace

namespace {

// Bytes one blocklet takes in a stored chunk, which depends on the list's hash width and on
// whether it has a length column. locate multiplies by it, so it must match what
// bp_blob_blocklet_chunk_write lays down.
uint64_t record_size(const bp_blob_store_t *r) {
  return bp_blob_blocklet_record_size(r->list_hash_width, r->length_column != 0);
}

// Reads the chunk at offset into the (empty) list; passes it when it lies
// at next offset.
error_stack_t *read_list(bp_blob_store_t *r, uint64_t offset, bp_blob_blocklet_list_t *list, log_t *log) {
  // The list's count after the read is booked as this chunk's count, so the list has to start
  // empty.
  RS_ASSERT(bp_blob_blocklet_list_count(list) == 0, "Blocklet list not empty.");
  bp_blob_bplus_tree_t *t = r->sub_tree;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #E94B1285.");
  if (es != nullptr) return es;
  strand_offset_map_t entry = {};
  block_t *data = nullptr;
  bool at_end = false;
  if (offset == r->next_offset) {
    // The map of a reopened strand ends at its first segment: walk it up to
    // the offset (no data kept) to learn whether a chunk lies there.
    uint64_t known = 0;
    bool complete = false;
    rs_strand_known_length(r->strand, &known, &complete);
    if (!complete && known <= offset) es = rs_strand_read(r->strand, log, offset, &entry, nullptr);
    rs_strand_known_length(r->strand, &known, &complete);
    // Take offset 500. A complete map of length 500 means the last chunk ended there, so there is
    // nothing to read; a complete length of 620 means another chunk starts at 500.
    at_end = es == nullptr && complete && known <= offset;
  }
  if (es == nullptr && !at_end) es = rs_strand_read(r->strand, log, offset, &entry, &data);
  bp_blob_bplus_tree_note_error(t, log, PHASE_READ, "Internal reference #D901B457.", es);
  es = end(t, lock, log, false, nullptr, es);
  // Reaching the end is a success with an empty list, which read_forward takes as its stop sign. A
  // strand of length zero is different: it lacks even its header, so it is an error. No data block
  // was read on this path, so the early return leaves nothing to free.
  if (es == nullptr && at_end) {
    uint64_t known = 0;
    bool complete = false;
    rs_strand_known_length(r->strand, &known, &complete);
    return known > 0 ? nullptr : es_new(6, "BLOB blocklet list missing.");
  }
  // A chunk is read whole from its start. If offset 500 fell inside a segment that starts at 400,
  // the bytes would decode as the wrong blocklets.
  if (es == nullptr && entry.offset != offset) es = es_new(10007, "Blocklet records not aligned.");
  if (es == nullptr)
    es = bp_blob_blocklet_chunk_read(list, static_cast<const uint8_t *>(data->address), data->length);
  // The three fields move together and only after the chunk has decoded: next_offset is the byte
  // just past the passed chunks, and blocklets_passed is the sum of chunk_counts. Reading an
  // earlier chunk again leaves them alone, so nothing is counted twice.
  if (es == nullptr && offset == r->next_offset) {
    uint64_t n = bp_blob_blocklet_list_count(list);
    r->next_offset += data->length;
    r->blocklets_passed += n;
    r->chunk_counts.push_back(n);
  }
  if (data != nullptr) block_destroy(data);
  return es;
}

// Offset and first blocklet of the passed chunk holding b (b at most
// blocklets passed: then the next, unread chunk).
void locate(const bp_blob_store_t *r, uint64_t b, uint64_t *offset, uint64_t *first) {
  // b equal to blocklets_passed is allowed and yields next_offset, which is how write_blocklets
  // finds the place for the next chunk.
  RS_ASSERT(b <= r->blocklets_passed, "Offset not known.");
  uint64_t before = 0, i = 0;
  // With chunk_counts {3, 2} and b = 4, the first chunk is skipped (0 + 3 is not above 4) and the
  // second stops the loop (3 + 2 is above 4). So i = 1 and before = 3: the offset is the header
  // size, one fixed chunk part and three records, and first is 3. The offset is computed from the
  // current header, so replacing the header needs no correction per chunk.
  for (; i < r->chunk_counts.size(); i++) {
    if (before + r->chunk_counts[i] > b) break;
    before += r->chunk_counts[i];
  }
  *offset = bp_blob_header_get_serialised_size(r->header) + BP_BLOB_BLOCKLET_CHUNK_FIXED * i + record_size(r) * before;
  *first = before;
}

// Reads chunks in sequence until one holds b or one comes back empty; list
// holds the last chunk read and *first its first blocklet.
error_stack_t *read_forward(bp_blob_store_t *r, uint64_t b, bp_blob_blocklet_list_t *list, log_t *log,
                            uint64_t *first) {
  RS_ASSERT(b >= r->blocklets_passed, "Attempt to find offset in accessed portion of BLOB.");
  while (true) {
    // read_list insists on an empty list, so it is emptied each round. The first blocklet is then
    // noted before the read, because the read advances blocklets_passed.
    bp_blob_blocklet_list_set_count(list, 0);
    *first = r->blocklets_passed;
    error_stack_t *es = read_list(r, r->next_offset, list, log);
    if (es != nullptr) return es;
    uint64_t n = bp_blob_blocklet_list_count(list);
    // With 5 blocklets passed and b = 9, a chunk of 3 brings the total to 8 and the loop goes on;
    // a chunk of 4 brings it to 12, which covers 9, and first is 8. An empty result means b lies
    // past the end.
    if (n == 0 || b < r->blocklets_passed) return nullptr;
  }
}

}  // namespace

// Returns the whole chunk that holds the wanted blocklet, so the caller finds it at index wanted -
// *first. A chunk already passed is located by arithmetic; a later one is reached by reading
// forward through those before it. Past the end the result is no error, an empty list and *first
// equal to the number of blocklets.
error_stack_t *bp_blob_store_read_blocklets(bp_blob_store_t *r, uint64_t wanted, bp_blob_blocklet_list_t *list,
                                            log_t *log, uint64_t *first) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #E94B1285.");
  RS_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == r->list_hash_width,
            "Incompatible hash width in blocklet list.");
  bp_blob_blocklet_list_set_count(list, 0);
  error_stack_t *es = nullptr;
  if (wanted >= r->blocklets_passed) {
    es = read_forward(r, wanted, list, log, first);
  } else {
    uint64_t offset = 0;
    locate(r, wanted, &offset, first);
    es = read_list(r, offset, list, log);
  }
  return with_text(es, "Error reading BLOB from BLOB sub-tree 0x%08X.", t->sub_tree);
}

// Writes the list as one chunk starting at blocklet b, either over an existing chunk or at the
// end. b has to be the first blocklet of a chunk or exactly the next one. Overwriting leaves
// chunk_counts as they are, which fits only a list with as many blocklets as the one it replaces.
error_stack_t *bp_blob_store_write_blocklets(bp_blob_store_t *r, uint64_t b, const bp_blob_blocklet_list_t *list,
                                             log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #35090E03.");
  RS_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == r->list_hash_width,
            "Incompatible hash width in blocklet list.");
  std::vector<uint8_t> chunk(bp_blob_blocklet_chunk_size(list));
  bp_blob_blocklet_chunk_write(list, chunk.data());
  uint64_t offset = 0, first = 0;
  error_stack_t *es = nullptr;
  // The chunk boundaries up to b are not known yet, so the chunks are read into a scratch list
  // just to fill chunk_counts. Afterwards b is in one of three places: still beyond the end, which
  // would leave a gap and is refused; inside a passed chunk; or exactly at the end, where the new
  // chunk is appended.
  if (b > r->blocklets_passed) {
    bp_blob_blocklet_list_t *scratch = bp_blob_blocklet_list_create(r->list_hash_width, r->length_column != 0);
    es = read_forward(r, b, scratch, log, &first);
    bp_blob_blocklet_list_destroy(scratch);
    if (es == nullptr && b > r->blocklets_passed) es = es_new(10007, "Unsupported partial blocklet list write.");
    if (es == nullptr && b < r->blocklets_passed) locate(r, b, &offset, &first);
    else if (es == nullptr) offset = r->next_offset, first = b;
  } else {
    locate(r, b, &offset, &first);
  }
  // Catches a b in the middle of a chunk: with chunks of 3 and 2, b = 4 gives first = 3 and is
  // refused, since the write would replace blocklet 3 as well.
  if (es == nullptr && first != b) es = es_new(10007, "Unsupported partial blocklet list write.");
  if (es == nullptr) {
    lock_t lock;
    es = begin(t, lock, true, "Internal reference #35090E03.");
    if (es == nullptr) {
      block_t data = view(chunk.data(), chunk.size());
      es = rs_strand_write(r->strand, log, offset, &data);
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #5A87F73F.", es);
      es = end(t, lock, log, false, nullptr, es);
    }
  }
  // A write at the edge of the passed part counts as passing that chunk, so the same three fields
  // are advanced as in read_list. This happens only after end has succeeded, so a failed write
  // leaves the record's view unchanged.
  if (es == nullptr && b == r->blocklets_passed) {
    r->next_offset += chunk.size();
    r->blocklets_passed += bp_blob_blocklet_list_count(list);
    r->chunk_counts.push_back(bp_blob_blocklet_list_count(list));
  }
  return with_text(es, "Error writing BLOB data to BLOB sub-tree 0x%08X.", t->sub_tree);
}

namespace {

// Returns the full header for the heap and fills short_block with the short one for the index
// entry. The size is that of the current version whatever version the header came from. Callers
// pass views into both vectors to the strand, so the vectors must live until that call returns.
std::vector<uint8_t> serialise(bp_blob_header_t *header, std::vector<uint8_t> *short_block) {
  std::vector<uint8_t> full(bp_blob_header_serialised_size(bp_blob_header_current_version(), header->tag_width));
  short_block->assign(BP_BLOB_HEADER_SHORT_SIZE, 0);
  bp_blob_header_serialise(header, false, full.data(), short_block->data());
  return full;
}

// The blocklet lists already stored stay as they are under the new header, so the full-hash flag
// must not change with it.
void check_compatible(const bp_blob_store_t *r, const bp_blob_header_t *header) {
  RS_ASSERT(bp_blob_header_has_flag(r->header, BP_BLOB_FLAG_FULL_HASH) ==
                bp_blob_header_has_flag(header, BP_BLOB_FLAG_FULL_HASH),
            "New header incompatible.");
}

}  // namespace

// Moves the record to the new header's tag and swaps in its short and full form, so the tag, the
// version and the header's size may all change while the chunks are kept. The record's own header
// is touched only once the move has succeeded.
error_stack_t *bp_blob_store_replace_header(bp_blob_store_t *r, bp_blob_header_t *header, log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #5D26155E.");
  check_compatible(r, header);
  std::vector<uint8_t> shrt;
  std::vector<uint8_t> full = serialise(header, &shrt);
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #5D26155E.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    block_t key = view(header->tag, t->tag_width), user = view(shrt.data(), shrt.size());
    block_t first = view(full.data(), full.size());
    es = rs_strand_move(r->strand, &key, &user, &first, log, true);
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #8A2B2826.", es);
    if (es == nullptr) {
      // The chunks follow the header, which may have changed size.
      uint64_t old_size = bp_blob_header_get_serialised_size(r->header);
      bp_blob_header_clear_modified(header);
      bp_blob_header_assign(r->header, header);
      r->header->record_number = rs_strand_serial(r->strand);
      // With next_offset 500, an old header of 100 bytes and a new one of 130, the next chunk is
      // now at 530. The old size has to be read before the assignment, and the result must agree
      // with locate, which starts from the new size.
      r->next_offset = r->next_offset - old_size + bp_blob_header_get_serialised_size(r->header);
    }
    es = end(t, lock, log, es == nullptr, nullptr, es);
  }
  return with_text(es, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
}

// Rewrites the header in place under the same tag: the short form in the index entry and, when
// needed, the full form at the start of the heap data. On failure the record keeps its old header
// and the caller's stays marked as modified.
error_stack_t *bp_blob_store_update_header(bp_blob_store_t *r, bp_blob_header_t *header, bool defer, log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #56C66CBB.");
  check_compatible(r, header);
  // The full form is built for the current version and written at offset 0, which works only over
  // a header of the same size. An older version goes through the move instead, and defer then has
  // no effect.
  if (bp_blob_header_get_version(r->header) != bp_blob_header_current_version()) {
    error_stack_t *es = bp_blob_store_replace_header(r, header, log);
    return with_text(es, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
  }
  std::vector<uint8_t> shrt;
  std::vector<uint8_t> full = serialise(header, &shrt);
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #56C66CBB.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    if (bp_blob_header_is_modified(header)) {
      block_t user = view(shrt.data(), shrt.size());
      es = rs_strand_set_user_data(r->strand, &user, defer, log);
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #39C5B7C3.", es);
    }
    // With heap reference counts switched off, a change from 2 to 3 references alone updates just
    // the index entry, and the state set below tells bp_blob_bplus_tree_rebuild_index to distrust
    // the heap's counts. A change to any other field writes the heap header too.
    if (es == nullptr) {
      // A delete's zero counts always reach the heap, so that a rebuild
      // from it never brings the BLOB back.
      if (setting(t->settings, BP_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP) == 1 ||
          !bp_blob_header_references_only_modified(header) || bp_blob_header_get_blob_references(header) == 0) {
        block_t data = view(full.data(), full.size());
        es = rs_strand_write(r->strand, log, 0, &data);
        bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #39C5B7C4.", es);
      } else {
        // The heap's full header now holds stale counts: a rebuild from
        // full headers must not trust them.
        bp_states_set(t->states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
      }
    }
    if (es == nullptr) {
      bp_blob_header_clear_modified(header);
      bp_blob_header_assign(r->header, header);
    }
    // A deferred update passes false here even after success, as a failed one does.
    es = end(t, lock, log, es == nullptr && !defer, nullptr, es);
  }
  return with_text(es, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
}

// Hands out a duplicate that the caller must destroy. Editing it has no effect on the record until
// it is passed to update or replace.
bp_blob_header_t *bp_blob_store_get_header(const bp_blob_store_t *r) {
  bp_blob_store_check(r);
  return bp_blob_header_duplicate(r->header);
}

namespace {

// Consumes the record whether or not the delete succeeds: the caller must not use or close it
// afterwards. *deleted says whether the BLOB went, and the error whether something went wrong.
error_stack_t *delete_record(bp_blob_store_t *r, log_t *log, bool key_only, bool *deleted) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #86C009E0.");
  *deleted = false;
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #86C009E0.");
  bool closed = false;
  if (es != nullptr) {
    lock.unlock();
  } else {
    // The chain is freed only after the removal's commit and that free is
    // synced later still: a power loss between leaves the head in the heap.
    // Its full header says first that the BLOB has no references (synced
    // before the commit), so that a rebuild from the heap does not bring it
    // back. A key-only removal leaves lists another key names.
    if (!key_only && bp_blob_header_get_version(r->header) == bp_blob_header_current_version() &&
        (bp_blob_header_get_blob_references(r->header) != 0 ||
         bp_blob_header_get_blocklet_references(r->header) != 0)) {
      // The zero counts are set on a duplicate, so the record's own header is not changed if the
      // write fails. Only the full form is used, as the index entry is about to be removed. If
      // this write fails, the removal is not tried.
      bp_blob_header_t *gone = bp_blob_header_duplicate(r->header);
      bp_blob_header_set_reference_counts(gone, 0, 0);
      std::vector<uint8_t> shrt;
      std::vector<uint8_t> full = serialise(gone, &shrt);
      bp_blob_header_destroy(gone);
      block_t data = view(full.data(), full.size());
      es = rs_strand_write(r->strand, log, 0, &data);
    }
    if (es == nullptr)
      es = key_only ? rs_strand_delete_key(r->strand, log, &closed) : rs_strand_delete(r->strand, log, &closed);
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #CFE9FDAF.", es);
    // The strand call can fail after the BLOB is already gone. The error is noted and logged, then
    // dropped, so that end is told of a success and the caller sees a completed delete.
    if (es != nullptr && closed) {
      BP_LOG(log, LOG_LEVEL_WARNING,
             "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s", t->sub_tree,
             es_text(es, ES_LAYOUT_LINE));
      es_free(es);
      es = nullptr;
    }
    es = end(t, lock, log, es == nullptr, nullptr, es);
  }
  *deleted = closed;
  // A delete that set closed has already consumed the strand; closing it again would use it after
  // its release. The error text below takes the sub-tree from t because r is freed by then.
  if (!closed) rs_strand_close(r->strand);
  free_record(r);
  return with_text(es, "Error deleting BLOB from BLOB sub-tree 0x%08X.", t->sub_tree);
}

}  // namespace

// Removes the key and the heap chain, after first zeroing the reference counts in the heap header.
error_stack_t *bp_blob_store_delete(bp_blob_store_t *r, log_t *log, bool *deleted) {
  return delete_record(r, log, false, deleted);
}

// Removes just the key. The heap chain and its counts stay, for use under another key.
error_stack_t *bp_blob_store_delete_key(bp_blob_store_t *r, log_t *log, bool *deleted) {
  return delete_record(r, log, true, deleted);
}

// Writes nothing: header changes the caller has not passed to update or replace are lost.
void bp_blob_store_close(bp_blob_store_t *r) {
  bp_blob_store_check(r);
  files_open_check(r->sub_tree, "Internal reference #7C1A0B44.");
  rs_strand_close(r->strand);
  free_record(r);
}
