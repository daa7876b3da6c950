// bp_store_stream: bytes through the BLOB parser into the parsed store,
// writes at any offset, appended segments of stored BLOBs, holes filled
// and the tag made at the end; appended segments are in
// bp_store_stream_append.cc.
#include "vuridodid/lib/engine/local/bp_store_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/local/bp_store_stream_internal.h"
#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

using namespace bp_store_stream_part;

namespace {

// Shared by usable and seam_usable, so direct callers and the seam get the same refusal once the
// tag has fixed the content.
error_stack_t *after_tag_error() {
  return es_new(ES_CODE_NOT_SUPPORTED, "Writing BLOB data after the tag has been retrieved is not supported.");
}

// Stores every blocklet the parser hands out after a parse that gave e, in
// one run (their data stays valid until the next parse), so that the
// compression attempts of new data are made ahead on other threads.
error_stack_t *store_parsed_blocklets(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  s->parsed.clear();
  bp_parsed_blocklet_t b;
  // The loop also runs when the parse failed. The blocklets are then dropped, but the parser is
  // left drained.
  while (bp_blob_parser_next_blocklet(s->parser, &b))
    if (e == nullptr) s->parsed.push_back(b);  // every handed-out blocklet must be taken
  if (e != nullptr || s->parsed.empty()) return e;
  uint64_t stored = 0;
  e = bp_store_parsed_data_run(s->store, log, s->parsed.data(), s->parsed.size(), &stored);
  // This runs on failure as well: stored says how many blocklets went in before the error, and
  // store_position advances by those alone. unfiltered_length is used because it is the span
  // add_to_blob maps in the BLOB.
  for (uint64_t i = 0; i < stored; i++) s->store_position += s->parsed[i].unfiltered_length;
  return e;
}

// Parses the carry buffer (new bytes already at its end); stores every
// blocklet and drops what the parser consumed.
error_stack_t *parse_carry(bp_store_stream_t *s, log_t *log, bool last) {
  // carry_seen splits the buffer into bytes an earlier parse already saw and new ones. With 100
  // bytes left over and 50 appended since, the parser gets 100 as seen and 50 as new.
  error_stack_t *e = store_parsed_blocklets(
      s, log, bp_blob_parser_parse(s->parser, s->carry.data(), s->carry_seen, s->carry.size() - s->carry_seen, last));
  if (e != nullptr) return e;
  const uint64_t consumed = bp_blob_parser_consumed(s->parser);
  RS_ASSERT(consumed <= s->carry.size(), "Stored length too high.");
  // A last parse has no later call to pick up a remainder, so it must consume the whole carry.
  // Otherwise the tail of the BLOB would be missing.
  RS_ASSERT(!last || consumed == s->carry.size(), "Did not store all data.");
  // If 120 of 150 bytes were consumed, the 30 left move to the front and carry_seen becomes 30, so
  // the next parse does not take them for new input.
  s->carry.erase(s->carry.begin(), s->carry.begin() + static_cast<std::ptrdiff_t>(consumed));
  s->carry_seen = s->carry.size();
  return nullptr;
}

}  // namespace

namespace bp_store_stream_part {

// Both marks are replaced with dead values in bp_store_stream_destroy, so the public calls test
// for a live stream here before touching other fields.
void check(const bp_store_stream_t *s) {
  RS_ASSERT(s != nullptr && s->magic1 == BP_STORE_STREAM_MAGIC1 && s->magic2 == BP_STORE_STREAM_MAGIC2,
            "Invalid store stream.");
}

std::string hex_of(const uint8_t *bytes, uint64_t n) {
  // The buffer is one byte longer than the digits during the sg_hex call and is trimmed
  // afterwards: 16 bytes give a string of exactly 32 characters.
  std::string out(2 * n + 1, '\0');
  sg_hex(bytes, n, &out[0]);
  out.resize(2 * n);
  return out;
}

// The width is passed explicitly because a tag is binary: a zero byte inside it must not end the
// key.
std::string key_of(const uint8_t *tag, uint64_t width) { return std::string(reinterpret_cast<const char *>(tag), width); }

// Passing last makes the parser hand out everything it holds, so a blocklet ends here wherever the
// data happens to stand. Call it only where the input really stops or jumps; on success the carry
// is empty.
error_stack_t *flush_carry(bp_store_stream_t *s, log_t *log) {
  if (s->carry.empty()) return nullptr;
  return parse_carry(s, log, true);
}

// A write or append away from where the parser stands: the carry is
// stored up to here and both the parser and the store move.
error_stack_t *pending_seek(bp_store_stream_t *s, log_t *log) {
  // This is where the next contiguous byte belongs: bytes stored, bytes in the carry and bytes the
  // caller still holds. With 1000 stored and 200 carried, a write at 1200 just continues, while
  // one at 5000 takes the path below.
  const uint64_t at = s->store_position + s->carry.size() + s->direct_held;
  if (s->write_offset == at) return nullptr;
  RS_ASSERT(s->direct_held == 0,
            "The last write call had unbuffered data that this store stream context does not have. This data would "
            "be lost if an attempt to write at a non-contiguous offset is made.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Unbuffered data held by the caller.");
  // Tag algorithm 0 hashes the bytes in the order they are written, so data written out of order
  // would give a tag that does not match the BLOB's content.
  if (s->tag_algorithm == 0)
    return bp_error_not_supported("78CA0F88", "Non-linear BLOB store is not supported with the current BLOB tag type.");
  if (bp_settings_get(s->vuridodid->settings, BP_SETTING_BLOB_STORES_FULL_HASH) == 0)
    return bp_error_not_supported("E654E83E",
                                  "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
  // The carried bytes belong to the old position, so they must be stored before the parser and the
  // store are moved. The flush itself still advances store_position, which is why that is set
  // last.
  error_stack_t *e = flush_carry(s, log);
  if (e != nullptr) return e;
  bp_blob_parser_set_offset(s->parser, s->write_offset);
  bp_store_parsed_set_offset(s->store, s->write_offset);
  s->store_position = s->write_offset;
  return nullptr;
}

// Gate for the writing calls. The error state is tested before the tag, and the plain return
// behind the assertion still refuses the call if the assertion lets execution continue.
error_stack_t *usable(bp_store_stream_t *s) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->has_tag) return after_tag_error();
  return nullptr;
}

// Passes null through, so a caller can wrap its last step directly. A real error marks the stream
// as failed and cancels the store, then goes back to the caller with context added.
error_stack_t *failed(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  if (e != nullptr) bp_store_stream_fail(s, log, e);
  return e;
}

}  // namespace bp_store_stream_part

namespace {

// Zero pattern blocklets over every unmapped range.
error_stack_t *fill_holes(bp_store_stream_t *s, log_t *log) {
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> hash(sg_width(s->vuridodid->hash_function));
  uint64_t hashed_length = 0;
  uint64_t from = 0;
  bool first = true;
  uint64_t hole = 0, hole_length = 0;
  while (bp_store_parsed_map_lookup(s->store, from, &hole, &hole_length)) {
    // Each hole has to start at or after the end of the one just filled; a lookup that went
    // backwards would keep the loop running forever.
    RS_ASSERT(first || hole >= from, "Infinite loop in hole detection.");
    first = false;
    // One call per hole is enough, because add_to_blob moves the store's offset on by the length
    // of each piece it records.
    bp_store_parsed_set_offset(s->store, hole);
    for (uint64_t done = 0; done < hole_length;) {
      // A hole longer than the largest blocklet is split. With a maximum of 65536, a hole of
      // 150000 bytes becomes pieces of 65536, 65536 and 18928.
      const uint64_t piece = std::min(hole_length - done, s->max_length);
      // The zeros and their hash are rebuilt only when the length changes, so runs of full-sized
      // pieces share one computation. In a split of 65536, 65536 and 18928, two hashes are
      // computed, not three.
      if (piece != hashed_length) {
        zeros.assign(piece, 0);
        signature_t *sg = sg_create(s->vuridodid->hash_function);
        sg_compute(sg, zeros.data(), piece, hash.data());
        sg_destroy(sg);
        hashed_length = piece;
      }
      bp_parsed_blocklet_t b;
      // The piece is marked as a pattern and as a hole. store_pattern records such a blocklet
      // under cluster 0, so filling a hole takes no room in a write cluster.
      bp_parsed_blocklet_set(&b, zeros.data(), piece, 0, piece, piece,
                             BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE, 0, 0, hash.data(),
                             s->vuridodid->hash_width);
      bool stored = false;
      error_stack_t *e = bp_store_parsed_hash(s->store, log, &b, 0, &stored);
      if (e != nullptr) return e;
      RS_ASSERT(stored, "No match or I/O is required so success is guaranteed.");
      done += piece;
    }
    from = hole + hole_length;
  }
  return nullptr;
}

// The hash of the blocklet hashes in offset order.
error_stack_t *hash_of_hashes(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  bp_blob_t *blob = bp_store_parsed_get_blob(s->store);
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(blob);
  error_stack_t *e = bp_blob_read_blocklets(blob, 0, n, log, list);
  if (e == nullptr) {
    // Records are in the order they were added, which differs from offset order after a seek or a
    // filled hole. If 0 and 8192 were written and 4096 filled later, the hashes must still go in
    // as 0, 4096, 8192 for the tag to depend on content alone.
    bp_blob_blocklet_list_sort_by_offset(list);
    signature_t *sg = sg_create(s->vuridodid->hash_function);
    std::vector<uint8_t> hash(s->vuridodid->hash_width);
    for (uint64_t i = 0; i < n; i++) {
      bp_blob_blocklet_list_get_hash(list, i, hash.data(), hash.size());
      sg_block(sg, hash.data(), hash.size());
    }
    std::vector<uint8_t> answer(sg_width(s->vuridodid->hash_function));
    sg_retrieve(sg, answer.data());
    sg_destroy(sg);
    // A digest longer than the tag is cut off; a shorter one leaves the zeros that make_tag put in
    // the rest of the tag.
    memcpy(tag, answer.data(), std::min<uint64_t>(answer.size(), s->tag_width));
  }
  // Reached on the failed read too, so the list is released on both paths.
  bp_blob_blocklet_list_destroy(list);
  return e;
}

error_stack_t *make_tag(bp_store_stream_t *s, log_t *log) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(s->direct_held == 0, "Not all BLOB data stored.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Not all BLOB data stored.");
  // The order matters. The carry goes first because its bytes are not mapped yet. Holes are filled
  // only after the stitches, since a range already mapped as zeros could not be mapped again:
  // add_to_blob refuses overlaps. The tag is computed once all of this is in the store.
  error_stack_t *e = flush_carry(s, log);
  if (e == nullptr) e = run_all_stitches(s, log);
  if (e == nullptr) e = fill_holes(s, log);
  if (e == nullptr) e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  s->tag.assign(s->tag_width, 0);
  switch (s->tag_algorithm) {
    case 0: {
      std::vector<uint8_t> answer(sg_width(s->vuridodid->hash_function));
      // stream_hash has been fed by both write calls with the bytes after shifting, and it exists
      // only under this algorithm.
      sg_retrieve(s->stream_hash, answer.data());
      memcpy(s->tag.data(), answer.data(), std::min<uint64_t>(answer.size(), s->tag_width));
      break;
    }
    case 1:
      e = hash_of_hashes(s, log, s->tag.data());
      break;
    case 2: {
      // The sequence tag is built in a buffer of 16 bytes and at most tag_width of them are
      // copied, so a narrower tag is not overrun.
      std::vector<uint8_t> sequence(16);
      e = bp_blob_generate_sequence_tag(bp_store_parsed_get_blob(s->store), sequence.data());
      if (e == nullptr) memcpy(s->tag.data(), sequence.data(), std::min<uint64_t>(16, s->tag_width));
      break;
    }
    default:
      RS_FAIL("Unknown BLOB tag algorithm.");
      e = es_new(ES_CODE_INTERNAL, "Unknown BLOB tag algorithm.");
  }
  // Set on success alone. From here on usable refuses further writes, and bp_store_stream_get_tag
  // returns the kept copy instead of computing again.
  if (e == nullptr) s->has_tag = true;
  return e;
}

}  // namespace

// Builds the parsed store first, then the stream around it, then the parser. On success the caller
// owns the stream and must destroy it; on failure the output stays null and everything made so far
// is released here.
error_stack_t *bp_store_stream_create(bp_transaction_t *t, log_t *log, uint8_t filter_mode, const rope_t *filter_list,
                                      uint16_t shift, const bp_store_options_t *options, bp_store_stream_t **out) {
  *out = nullptr;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  // The options are copied because unfiltered is derived from the filter mode here; whatever the
  // caller set in that field is ignored and its struct is left unchanged.
  bp_store_options_t o = *options;
  o.unfiltered = filter_mode == BP_BLOB_PARSER_NO_FILTER ? 1 : 0;
  bp_store_parsed_t *store = nullptr;
  error_stack_t *e = bp_store_parsed_create(t, &o, log, &store);
  if (e != nullptr) return e;
  // The braces zero the plain fields, so bp_store_stream_destroy can tell that the parser or the
  // stream hash was never made.
  auto *s = new bp_store_stream_t{};
  s->magic1 = BP_STORE_STREAM_MAGIC1;
  s->magic2 = BP_STORE_STREAM_MAGIC2;
  s->transaction = t;
  s->vuridodid = v;
  s->store = store;
  s->shift = shift;
  s->tag_algorithm = static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_BLOB_TAG));
  s->max_length = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  // The limit is at least two of the longest blocklets: with a maximum of 65536, a buffered write
  // does not parse before 131072 bytes have gathered.
  s->carry_limit = std::max<uint64_t>(bp_blob_parser_buffer_size(v->settings), 2 * s->max_length);
  s->tag_width = bp_blob_tree_tag_width(v->blob_tree);
  if (s->tag_algorithm == 0) s->stream_hash = sg_create(v->hash_function);
  const uint64_t sources = static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_DEFERRED_BLOB_STITCH_SOURCES));
  s->protect_limit = sources;
  s->stitches = bp_defer_blob_stitches_create(
      sources, static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_DEFERRED_BLOB_STITCH_COUNT)),
      s->tag_width);
  e = bp_blob_parser_create(v->settings, nullptr, nullptr, o.check_data != 0, log, filter_mode, filter_list,
                            &s->parser);
  if (e != nullptr) {
    es_free(bp_store_parsed_cancel(store, log));
    bp_store_stream_destroy(s, log);
    return e;
  }
  *out = s;
  return nullptr;
}

// Works for a finished, failed, cancelled or half-created stream. A store still open is cancelled
// first, and errors from that are freed because there is no way to report them.
void bp_store_stream_destroy(bp_store_stream_t *s, log_t *log) {
  check(s);
  if (!bp_store_parsed_is_finished(s->store)) es_free(bp_store_parsed_cancel(s->store, log));
  drop_stitches(s);
  bp_defer_blob_stitches_destroy(s->stitches);
  if (s->parser != nullptr) bp_blob_parser_destroy(s->parser);
  bp_store_parsed_destroy(s->store, log);
  if (s->stream_hash != nullptr) sg_destroy(s->stream_hash);
  s->magic1 = BP_STORE_STREAM_MAGIC1_DEAD;
  s->magic2 = BP_STORE_STREAM_MAGIC2_DEAD;
  delete s;
}

// Copies the data into the carry, so the caller may reuse its buffer on return. A null return does
// not mean the bytes are stored: they may wait for a later write, a seek followed by a write, or
// the tag.
error_stack_t *bp_store_stream_write(bp_store_stream_t *s, log_t *log, const void *data, uint64_t length) {
  check(s);
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  // A non-zero direct_held means the caller still has the tail of an earlier
  // bp_store_stream_write_direct. Bytes accepted here would land after a gap.
  RS_ASSERT(s->direct_held == 0, "Previously stored BLOB data missing.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  // Must come before the insert below: the flush inside it would otherwise store the new bytes at
  // the old position.
  e = pending_seek(s, log);
  if (e != nullptr) return failed(s, log, e);
  // Kept as an index, not a pointer, because the insert may reallocate the carry. It marks where
  // the new bytes begin, so earlier ones are not shifted or hashed twice.
  const uint64_t carried = s->carry.size();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  s->carry.insert(s->carry.end(), p, p + length);
  if (s->shift != 0) bp_shift_words(s->carry.data() + carried, length, s->shift);
  if (s->stream_hash != nullptr) sg_block(s->stream_hash, s->carry.data() + carried, length);
  s->write_offset += length;
  // Small writes wait in the carry: parsing is done a buffer at a time.
  if (s->carry.size() < s->carry_limit) return nullptr;
  return failed(s, log, parse_carry(s, log, false));
}

// Parses in the caller's buffer without copying. The first start bytes are what the previous call
// left over, followed by length new ones. If 900 of 1000 bytes are consumed, unconsumed points at
// byte 900, and the next call must pass those 100 bytes at the front with start 100. The buffer is
// changed in place when a shift is set.
error_stack_t *bp_store_stream_write_direct(bp_store_stream_t *s, log_t *log, void *data, uint64_t start,
                                            uint64_t length, bool last, const uint8_t **unconsumed) {
  check(s);
  *unconsumed = nullptr;
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  RS_ASSERT(start == s->direct_held, "Previously stored BLOB data missing.");
  if (start != s->direct_held) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  e = pending_seek(s, log);
  // Bytes a buffered write left wait in the carry: they go first.
  if (e == nullptr) e = flush_carry(s, log);
  if (e != nullptr) return failed(s, log, e);
  uint8_t *p = static_cast<uint8_t *>(data);
  // Only the new part is shifted and hashed, as the bytes before start went through both steps in
  // the previous call. The hash follows the shift, as in bp_store_stream_write.
  if (s->shift != 0) bp_shift_words(p + start, length, s->shift);
  if (s->stream_hash != nullptr) sg_block(s->stream_hash, p + start, length);
  s->write_offset += length;
  e = store_parsed_blocklets(s, log, bp_blob_parser_parse(s->parser, p, start, length, last));
  if (e != nullptr) return failed(s, log, e);
  const uint64_t consumed = bp_blob_parser_consumed(s->parser);
  RS_ASSERT(consumed <= start + length, "Stored length too high.");
  RS_ASSERT(!last || consumed == start + length, "Did not store all data.");
  // With last set this becomes 0, which a buffered write, a move to another offset and make_tag
  // all require.
  s->direct_held = start + length - consumed;
  *unconsumed = p + consumed;
  return nullptr;
}

// Only notes the target. The parser and the store move in pending_seek at the next write, so
// seeking away and back before writing neither flushes the carry nor ends a blocklet.
void bp_store_stream_seek(bp_store_stream_t *s, uint64_t offset) {
  check(s);
  s->write_offset = offset;
}

uint64_t bp_store_stream_tell(const bp_store_stream_t *s) {
  check(s);
  return s->write_offset;
}

// The first successful call closes the stream to writing and computes the tag; later calls copy
// the same bytes. The caller's buffer must hold tag_width bytes.
error_stack_t *bp_store_stream_get_tag(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  check(s);
  if (!s->has_tag) {
    RS_ASSERT(!s->error_state, "Attempt to continue on error.");
    error_stack_t *e = make_tag(s, log);
    if (e != nullptr) return failed(s, log, e);
  }
  memcpy(tag, s->tag.data(), s->tag_width);
  return nullptr;
}

error_stack_t *bp_store_stream_finish(bp_store_stream_t *s, log_t *log, uint8_t *tag) {
  check(s);
  // Makes the tag if nobody has asked for it yet, which also stores the carried bytes and fills
  // the holes before the store is finished under that tag.
  error_stack_t *e = bp_store_stream_get_tag(s, log, tag);
  if (e != nullptr) return e;
  const uint64_t length = bp_store_stream_get_length(s);
  const bool corrupt = (bp_store_parsed_get_flags(s->store) & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
  e = bp_store_parsed_finish(s->store, log, tag);
  if (e != nullptr) {
    s->error_state = true;
    return e;
  }
  if (bp_vuridodid_get_mode_flag(s->vuridodid) != 0) {
    char size[MISC_FORMAT_SIZE];
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Stored %sBLOB %s %s %s.", corrupt ? "corrupt " : "",
           hex_of(tag, s->tag_width).c_str(), misc_format_size_exact(length, size),
           bp_blob_parser_filter_name(s->parser));
  }
  return nullptr;
}

// Gives up the stored data but does not free the stream; the caller still has to destroy it.
error_stack_t *bp_store_stream_cancel(bp_store_stream_t *s, log_t *log) {
  check(s);
  drop_stitches(s);
  return bp_store_parsed_cancel(s->store, log);
}

error_stack_t *bp_store_stream_flush(bp_store_stream_t *s, log_t *log) {
  check(s);
  return bp_store_parsed_flush(s->store, log);
}

bool bp_store_stream_is_finished(const bp_store_stream_t *s) {
  check(s);
  return bp_store_parsed_is_finished(s->store);
}

void bp_store_stream_get_operation_statistics(const bp_store_stream_t *s, bp_operation_statistics_t *out) {
  check(s);
  bp_store_parsed_get_operation_statistics(s->store, out);
}

uint64_t bp_store_stream_get_length(const bp_store_stream_t *s) {
  check(s);
  const uint64_t written = s->store_position + s->carry.size() + s->direct_held;
  // The current position alone is not enough after a seek backwards. Writing 100 bytes at 5000 and
  // then 200 at 1000 makes written 1200, while the store's maximum keeps 5100. A seek without a
  // write does not lengthen the BLOB, as write_offset is not part of this.
  return std::max({bp_blob_parser_high_water(s->parser), bp_store_parsed_get_max(s->store), s->appended_end,
                   written});
}

// The caller keeps ownership of the error, which gains a line of context. A store that is already
// finished is not cancelled.
void bp_store_stream_fail(bp_store_stream_t *s, log_t *log, error_stack_t *e) {
  check(s);
  RS_ASSERT(e != nullptr, "Missing error stack.");
  s->error_state = true;
  drop_stitches(s);
  if (!bp_store_parsed_is_finished(s->store)) es_free(bp_store_parsed_cancel(s->store, log));
  es_add(e, "Error storing BLOB.");
}

// ---- The seam's store half.

namespace {

// What the seam hands out as an opaque pointer: the stream and the log made for it, which share
// one lifetime.
struct seam_stream_t {
  bp_store_stream_t *stream;
  log_t *log;
};

seam_stream_t *seam(void *p) { return static_cast<seam_stream_t *>(p); }

// Tests the same states as usable but without the assertion, so a seam caller that goes on after a
// failure gets an error back.
error_stack_t *seam_usable(seam_stream_t *x) {
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (x->stream->has_tag) return after_tag_error();
  return nullptr;
}

error_stack_t *seam_create(void *session, const bp_stream_filter_options_t *filter, const bp_store_options_t *options,
                           void **out) {
  *out = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  bp_store_stream_t *s = nullptr;
  // Without filter options the stream is created unfiltered, with no filter list and no shift.
  const uint8_t mode = filter != nullptr ? filter->filter_mode : static_cast<uint8_t>(BP_BLOB_PARSER_NO_FILTER);
  const rope_t *list = filter != nullptr ? static_cast<const rope_t *>(filter->filter_list) : nullptr;
  error_stack_t *e = bp_store_stream_create(static_cast<bp_transaction_t *>(session), log, mode, list,
                                            filter != nullptr ? filter->shift : 0, options, &s);
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *out = new seam_stream_t{s, log};
  return nullptr;
}

error_stack_t *seam_write(void *p, const void *data, uint64_t n) {
  error_stack_t *e = seam_usable(seam(p));
  if (e != nullptr) return e;
  return bp_store_stream_write(seam(p)->stream, seam(p)->log, data, n);
}

error_stack_t *seam_write_blob(void *p, const uint8_t *tag, uint32_t width, bool accept_corrupt, uint64_t offset,
                               uint64_t length, uint64_t *count, bool *corrupt) {
  *count = 0;
  *corrupt = false;
  seam_stream_t *x = seam(p);
  error_stack_t *e = seam_usable(x);
  if (e != nullptr) return e;
  // The append call below takes the tag without a width, so a tag of another size has to be
  // refused here.
  if (width != x->stream->tag_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %u bytes; the store's are %" PRIu64 ".", width,
                  x->stream->tag_width);
  return bp_store_stream_append_blob(x->stream, x->log, tag, accept_corrupt, offset, length, count, corrupt);
}

error_stack_t *seam_seek(void *p, uint64_t offset) {
  seam_stream_t *x = seam(p);
  error_stack_t *e = seam_usable(x);
  if (e != nullptr) return e;
  // The bound of 2^62, itself still accepted, leaves ample room below 2^64 for adding lengths to
  // the offset without wrapping.
  if (offset > (UINT64_C(1) << 62)) return es_new(ES_CODE_INVALID_ARGUMENT, "Offset %" PRIu64 " is too large.", offset);
  // Under tag algorithm 0 the next write or append refuses a position
  // away from the end (pending_seek), as the seam asks.
  bp_store_stream_seek(x->stream, offset);
  return nullptr;
}

void seam_where(void *p, uint64_t *position, uint64_t *length) {
  *position = bp_store_stream_tell(seam(p)->stream);
  *length = bp_store_stream_get_length(seam(p)->stream);
}

error_stack_t *seam_get_tag(void *p, uint8_t *tag) {
  seam_stream_t *x = seam(p);
  // Only the error state is tested: asking for the tag again after it was made is allowed, unlike
  // writing.
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  return bp_store_stream_get_tag(x->stream, x->log, tag);
}

error_stack_t *seam_finish(void *p, uint8_t *tag, bp_operation_statistics_t *stats) {
  seam_stream_t *x = seam(p);
  if (x->stream->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (bp_store_stream_is_finished(x->stream)) return es_new(ES_CODE_INTERNAL, "The BLOB is already stored.");
  error_stack_t *e = bp_store_stream_finish(x->stream, x->log, tag);
  // Counts are filled in only after a successful finish, and a caller that does not want them
  // passes null.
  if (e == nullptr && stats != nullptr) bp_store_parsed_get_counts(x->stream->store, stats);
  return e;
}

void seam_destroy(void *p) {
  // The stream goes first because its teardown still uses the log.
  bp_store_stream_destroy(seam(p)->stream, seam(p)->log);
  log_destroy(seam(p)->log);
  delete seam(p);
}

}  // namespace

// Sets just the store half of the table; other entries are left as the caller had them.
void bp_store_stream_fill_ops(bp_local_stream_ops_t *ops) {
  ops->store_create = seam_create;
  ops->store_write = seam_write;
  ops->store_write_blob = seam_write_blob;
  ops->store_seek = seam_seek;
  ops->store_where = seam_where;
  ops->store_get_tag = seam_get_tag;
  ops->store_finish = seam_finish;
  ops->store_destroy = seam_destroy;
}
