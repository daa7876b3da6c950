// Segments of stored BLOBs appended to a store stream by reference: whole
// blocklets referenced at their clusters, the cut ends rewritten, a
// filtered source's metadata records cut and moved along, and the stitches
// deferred per source while the table has room (see bp_store_stream.h).
#include "vuridodid/lib/engine/local/bp_store_stream.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/local/bp_store_stream_internal.h"
#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

using namespace bp_store_stream_part;

namespace {

// One opened source BLOB with what is needed to read it. source_open fills it step by step and may
// stop halfway, so the destructor tests each pointer except records, which the initialiser sets.
// It frees the blob last, after the entry and list that were made from it. Pass it by pointer: a
// copy would free the same objects twice.
struct source_t {
  bp_blob_t *blob = nullptr;
  bp_blob_blocklet_list_t *list = nullptr;
  bp_blob_blocklet_t *entry = nullptr;
  bp_cluster_context_t *context = nullptr;
  bp_meta_data_array_t *records = bp_meta_data_array_create();  // of the metadata met so far
  std::string hex;
  bool corrupt = false;
  ~source_t() {
    bp_meta_data_array_destroy(records);
    if (entry != nullptr) bp_blob_blocklet_destroy(entry);
    if (list != nullptr) bp_blob_blocklet_list_destroy(list);
    if (context != nullptr) bp_cluster_context_destroy(context);
    if (blob != nullptr) bp_blob_destroy(blob);
  }
};

error_stack_t *source_open(bp_store_stream_t *s, log_t *log, const uint8_t *tag, source_t *src) {
  bp_vuridodid_t *v = s->vuridodid;
  src->hex = hex_of(tag, s->tag_width);
  error_stack_t *e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  bp_statistics_add(v->statistics, log, BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
  bool unavailable = false;
  e = bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, false, 0, log, &unavailable, &src->blob);
  if (e != nullptr) return e;
  // Success with a null blob is the tree's answer for a tag it does not have; it becomes an error
  // here, so callers can use src->blob whenever this returns null.
  if (src->blob == nullptr) return es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB %s not found.", src->hex.c_str());
  RS_ASSERT(!bp_blob_has_flag(src->blob, BP_BLOB_FLAG_CANCELLED) && !bp_blob_has_flag(src->blob, BP_BLOB_FLAG_PARTIAL),
            "Adding cancelled or partial BLOB.");
  const uint64_t n = bp_blob_get_blocklet_count(src->blob);
  src->list = bp_blob_new_blocklet_list(src->blob);
  e = bp_blob_read_blocklets(src->blob, 0, n, log, src->list);
  if (e != nullptr) return e;
  // copy_segment depends on this order: it skips blocklets up to the first one ending past the
  // segment start, then copies in sequence until the length is reached.
  bp_blob_blocklet_list_sort_by_offset(src->list);
  // One reusable entry, refilled for each list position. read_entry, copy_meta and copy_entry all
  // work on whatever it holds at that moment, so the caller must load it first.
  src->entry = bp_blob_blocklet_create_for_list(src->list);
  src->context = bp_cluster_context_create(v->settings, v->states);
  return nullptr;
}

// The bytes of a source blocklet, hash-checked by the cluster read.
error_stack_t *read_entry(bp_store_stream_t *s, log_t *log, source_t *src, std::vector<uint8_t> *out) {
  const bp_blob_blocklet_t *e = src->entry;
  const uint32_t length = bp_blob_blocklet_get_data_length(e);
  // A pattern blocklet is made from its value alone and needs no cluster.
  if (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_PATTERN)) {
    out->resize(length);
    bp_retrieve_blocklet_fill_pattern(out->data(), length, bp_blob_blocklet_get_pattern(e));
    return nullptr;
  }
  // The store's current clusters go back first: one of them may be the
  // cluster this blocklet is in.
  error_stack_t *err = bp_store_parsed_flush(s->store, log);
  if (err != nullptr) return err;
  bp_cluster_view_t *view = bp_transaction_get_cluster_view(s->transaction);
  bp_blocklet_hash_t h;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
  bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
  bp_blocklet_hash_init(&h, hash, s->vuridodid->hash_width);
  bp_cluster_t *c = nullptr;
  err = bp_cluster_view_check_out(view, log, bp_blob_blocklet_get_cluster(e), BP_CLUSTER_CACHE_BODY, &c);
  if (err != nullptr) return err;
  // A negative index means that the cluster does not hold this hash. The cluster is still checked
  // in below, as on every path after the check-out.
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  if (k < 0) err = es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
  if (err == nullptr) {
    // At least one byte, so that data() is a real buffer even for a blocklet of length 0. The
    // second resize cuts it to what was read: length 0 gives a buffer of 1, got 0, and an empty
    // result.
    out->resize(std::max<uint32_t>(length, 1));
    uint32_t got = 0;
    err = bp_cluster_verify_blocklet(c, log, src->context, static_cast<uint32_t>(k), out->data(), out->size(), &got);
    if (err == nullptr && got != length) err = es_new(ES_CODE_CORRUPTION, "Source blocklet length mismatch.");
    out->resize(got);
  }
  // The check-in runs whether or not the read worked, and its error is merged with the read's, so
  // neither is lost.
  return es_merge(err, bp_cluster_view_check_in(view, log, c));
}

// Stores bytes as one rewritten blocklet at the store position: data
// standing for `unfiltered` stream bytes, or (META_DATA) records whose
// data adds up to `input`.
error_stack_t *store_bytes(bp_store_stream_t *s, log_t *log, const uint8_t *data, uint64_t n, uint64_t unfiltered,
                           uint32_t flags = 0, uint64_t input = 0) {
  RS_ASSERT(n <= 0xFFFFFFFFu, "Length is too large.");
  RS_ASSERT(input <= 0xFFFFFFFFu, "Input length is too large.");
  // The hash is computed afresh because cut bytes no longer match the source blocklet's hash. The
  // buffer takes the function's full width, while the blocklet is given hash_width.
  std::vector<uint8_t> hash(sg_width(s->vuridodid->hash_function));
  signature_t *sg = sg_create(s->vuridodid->hash_function);
  sg_compute(sg, data, n, hash.data());
  sg_destroy(sg);
  const bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  bp_parsed_blocklet_t b;
  // For data, n and unfiltered differ when metadata bytes lie among the stream bytes: 900 data
  // bytes with 100 metadata bytes between them are stored as n 900, unfiltered 1000. Metadata
  // itself stands for 0 stream bytes, and its input length is the sum the caller made.
  bp_parsed_blocklet_set(&b, data, n, 0, meta ? input : n, meta ? 0 : unfiltered, flags, 0, 0, hash.data(),
                         s->vuridodid->hash_width);
  return bp_store_parsed_data(s->store, log, &b);
}

// Lets copy_meta see whether a reference was really stored. Metadata covers no stream bytes, so
// the store offset, which copy_entry compares for data, would not show it.
uint64_t stored_count(bp_store_stream_t *s) { return bp_blob_get_blocklet_count(bp_store_parsed_get_blob(s->store)); }

// The segment being copied: source bytes [first, first + length) placed
// at stream offset destination of the new BLOB.
struct segment_t {
  // A source byte at x lands at destination + (x - first): with first 100, length 50 and
  // destination 1000, source byte 120 goes to 1020.
  uint64_t first;
  uint64_t length;
  uint64_t destination;
  bool whole;  // the whole source at 0: metadata goes by reference too
  bool allow_corrupt;
  // The caller's flag. The copying code sets it to true and does not clear it, so one damaged
  // blocklet marks the whole segment.
  bool *corrupt;
};

// A referenced source blocklet the store found damaged.
error_stack_t *note_corrupt_reference(source_t *src, log_t *log, const segment_t &g) {
  *g.corrupt = true;
  // The warning is given once per opened source, however many damaged blocklets are met.
  if (!src->corrupt) BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s is corrupt.", src->hex.c_str());
  src->corrupt = true;
  // With corruption allowed, null tells the caller to go on as after a good reference.
  if (g.allow_corrupt) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Writing corrupt BLOB %s data to new BLOB.", src->hex.c_str());
    return nullptr;
  }
  return es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
}

// A source metadata blocklet: by reference when the whole source is
// copied to 0, else its records cut to the segment and moved to the
// destination (none left: nothing stored). Its records also join the
// source's array, for cutting the data blocklets after it.
error_stack_t *copy_meta(bp_store_stream_t *s, log_t *log, source_t *src, const segment_t &g) {
  const bp_blob_blocklet_t *e = src->entry;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
  bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
  const uint32_t data_length = bp_blob_blocklet_get_data_length(e);
  // Records hold absolute stream offsets, so the blocklet can be used unchanged only if nothing
  // moves and nothing is cut. This path returns without adding the records to the source's array;
  // they are not needed, since copy_entry cuts no blocklet when the whole source is copied.
  if (g.whole) {
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, nullptr, data_length, 0, 0, 0, BP_PARSED_BLOCKLET_META_DATA, 0, 0, hash,
                           s->vuridodid->hash_width);
    const uint64_t before = stored_count(s);
    bool bad = false;
    error_stack_t *err = bp_store_parsed_at_cluster(s->store, log, &b, bp_blob_blocklet_get_cluster(e),
                                                    g.allow_corrupt, &bad);
    if (err == nullptr && bad) err = note_corrupt_reference(src, log, g);
    // An unchanged count without an error is the one case that goes on to read and rewrite the
    // bytes.
    if (err != nullptr || stored_count(s) != before) return err;
    // The cluster no longer holds it: the bytes are written anew.
  }
  std::vector<uint8_t> bytes;
  error_stack_t *err = read_entry(s, log, src, &bytes);
  if (err != nullptr) return err;
  error_stack_t *bad = nullptr;
  if (bp_meta_data_is_sequence(bytes.data(), bytes.size()))
    bad = bp_meta_data_array_add_serialised(src->records, bytes.data(), bytes.size());
  // Two failures meet here: bytes that are not a record sequence, where bad is still null, and
  // records the array refused. The loop below steps by header size plus record length without
  // checking either, so it must not run on such bytes.
  if (bad != nullptr || !bp_meta_data_is_sequence(bytes.data(), bytes.size())) {
    es_free(bad);
    err = es_new(ES_CODE_CORRUPTION, "Internal reference #45B48E4E.");
    es_add(err, "BLOB or blocklet data is missing or corrupt.");
    return err;
  }
  std::vector<uint8_t> out;
  uint64_t input = 0, whole_input = 0;
  const uint64_t end = g.first + g.length;
  for (uint64_t at = 0; at < bytes.size();) {
    bp_meta_data_t r;
    bp_meta_data_deserialise(&r, bytes.data() + at, bytes.size() - at);
    at += BP_META_DATA_HEADER_SIZE + r.length;
    // Records marked as seen add nothing to the input length: lengths 40 and 60, the second one
    // seen, give 40. The cut records are counted by the same rule.
    if (!r.seen) whole_input += r.length;
    // Clips the record to the segment. A record at 90 with length 30, segment [100, 200) and
    // destination 1000 gives from 100 and to 120: it is kept at offset 1000 with length 20, its
    // data starting 10 bytes in. Records wholly outside give from >= to and are dropped.
    const uint64_t from = std::max(r.offset, g.first), to = std::min(r.offset + r.length, end);
    if (from >= to) continue;
    bp_meta_data_t kept;
    bp_meta_data_initialise(&kept, r.filter_type, r.attribute, r.seen != 0, g.destination + (from - g.first),
                            r.data + (from - r.offset), to - from);
    const uint64_t size = bp_meta_data_serialised_size(&kept);
    // The output grows first and the record is then written into its new tail. The kept data comes
    // from bytes, not from out, so a reallocation of out does not disturb it.
    out.resize(out.size() + size);
    bp_meta_data_serialise(&kept, out.data() + out.size() - size, size);
    if (!kept.seen) input += to - from;
  }
  // Reached for a whole copy only when the reference stored nothing; the original bytes go in
  // uncut, with the input length of all their records.
  if (g.whole)
    return store_bytes(s, log, bytes.data(), bytes.size(), 0, BP_PARSED_BLOCKLET_META_DATA, whole_input);
  if (out.empty()) return nullptr;
  return store_bytes(s, log, out.data(), out.size(), 0, BP_PARSED_BLOCKLET_META_DATA, input);
}

// A pattern whose four bytes mark a pattern longer than four bytes: its
// bytes cannot be made from the value alone.
bool multi_byte_pattern(uint32_t p) {
  const uint8_t b0 = p & 0xFF, b1 = (p >> 8) & 0xFF, b2 = (p >> 16) & 0xFF, b3 = p >> 24;
  // The lowest byte comes first: bytes 0, 2 and 3 are equal, and byte 1 is 0, or 1 when the others
  // are 0. So 0xABAB00AB and 0x00000100 are marks, while 0 and 0xABABABAB are plain values.
  return b0 == b2 && b2 == b3 && b1 == (b0 == 0 ? 1 : 0);
}

// One source data or pattern blocklet [o, o + u) of the segment, placed
// at the store position: by reference when the segment holds all of it,
// else its bytes cut to the segment (a filtered blocklet loses the
// metadata bytes of the cut parts from its stream length and the data
// bytes between them from its data).
error_stack_t *copy_entry(bp_store_stream_t *s, log_t *log, source_t *src, const segment_t &g, uint64_t *stored) {
  const bp_blob_blocklet_t *e = src->entry;
  const uint64_t o = bp_blob_blocklet_get_offset(e);
  const uint64_t u = bp_blob_blocklet_get_covered_length(e);
  // The part of this blocklet inside the segment. copy_segment passes only blocklets that overlap
  // it, which the assertion checks.
  const uint64_t from = std::max(o, g.first), to = std::min(o + u, g.first + g.length);
  RS_ASSERT(from < to, "Blocklet is not in BLOB segment.");
  const uint64_t before = bp_store_parsed_get_offset(s->store);
  const uint32_t data_length = bp_blob_blocklet_get_data_length(e);
  const bool pattern = bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_PATTERN);
  error_stack_t *err = nullptr;
  std::vector<uint8_t> bytes;
  // The blocklet lies wholly inside the segment, so its stored hash still fits and can be used
  // again.
  if (from == o && to == o + u) {
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
    bp_blob_blocklet_get_hash(e, hash, s->vuridodid->hash_width);
    bp_parsed_blocklet_t b;
    if (pattern) {
      bytes.resize(data_length);
      bp_retrieve_blocklet_fill_pattern(bytes.data(), data_length, bp_blob_blocklet_get_pattern(e));
      bp_parsed_blocklet_set(&b, bytes.data(), data_length, 0, data_length, u, BP_PARSED_BLOCKLET_PATTERN, 0,
                             bp_blob_blocklet_get_pattern(e), hash, s->vuridodid->hash_width);
      // The hash is tried first; the filled bytes are stored only when done comes back false.
      bool done = false;
      err = bp_store_parsed_hash(s->store, log, &b, 0, &done);
      if (err == nullptr && !done) err = bp_store_parsed_data(s->store, log, &b);
    } else {
      bp_parsed_blocklet_set(&b, nullptr, data_length, 0, data_length, u, 0, 0, 0, hash, s->vuridodid->hash_width);
      bool bad = false;
      err = bp_store_parsed_at_cluster(s->store, log, &b, bp_blob_blocklet_get_cluster(e), g.allow_corrupt, &bad);
      if (err == nullptr && bad) err = note_corrupt_reference(src, log, g);
      // The cluster no longer holds it: the bytes are written anew.
      if (err == nullptr && bp_store_parsed_get_offset(s->store) == before) {
        err = read_entry(s, log, src, &bytes);
        if (err == nullptr) err = store_bytes(s, log, bytes.data(), bytes.size(), u);
      }
    }
  } else {
    // Only a cut is refused. A whole blocklet of this kind takes the branch above, which carries
    // its stored hash along.
    if (pattern && multi_byte_pattern(bp_blob_blocklet_get_pattern(e)))
      err = bp_error_not_supported("88391953",
                                   "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not "
                                   "supported.");
    if (err == nullptr) err = read_entry(s, log, src, &bytes);
    if (err == nullptr) {
      // The stream bytes cut off at each end, less the metadata among them,
      // are the data bytes cut off.
      const uint64_t meta_head = bp_meta_data_array_bytes_in(src->records, o, from - o);
      const uint64_t meta_tail = bp_meta_data_array_bytes_in(src->records, to, o + u - to);
      const uint64_t meta_all = bp_meta_data_array_bytes_in(src->records, o, u);
      // Example: the blocklet covers [1000, 2000) with metadata at [1100, 1150), [1500, 1520) and
      // [1900, 1930), so it has 900 data bytes. For segment [1200, 1800), head is 200 - 50 = 150
      // and tail is 200 - 30 = 170. The 580 bytes left stand for 600 stream bytes, the 20 in the
      // middle being metadata.
      const uint64_t head = (from - o) - meta_head, tail = (o + u - to) - meta_tail;
      // Data and metadata must add up to the covered length, or the records do not belong to this
      // blocklet. The second test keeps the subtraction in the store call from wrapping.
      if (bytes.size() + meta_all != u || head + tail > bytes.size()) {
        err = es_new(ES_CODE_CORRUPTION, "Internal reference #45B48E4F.");
        es_add(err, "BLOB or blocklet data is missing or corrupt.");
      } else {
        err = store_bytes(s, log, bytes.data() + head, bytes.size() - head - tail, to - from);
      }
    }
  }
  if (err != nullptr) {
    // Only a corruption error marks the source as corrupt; others, such as the refused pattern
    // cut, leave the flag alone.
    if (es_get_code(err) == ES_CODE_CORRUPTION) *g.corrupt = true;
    return err;
  }
  *stored = bp_store_parsed_get_offset(s->store) - before;
  return nullptr;
}

// The segment [first, first + length) of an opened source at the store
// position; length 0 is the rest of the source.
error_stack_t *copy_segment(bp_store_stream_t *s, log_t *log, source_t *src, uint64_t first, uint64_t length,
                            bool allow_corrupt, bool *corrupt, uint64_t *copied) {
  const uint64_t size = bp_blob_get_length(src->blob);
  // With first equal to size the length stays 0: nothing is copied and the call succeeds.
  if (length == 0 && first <= size) length = size - first;
  // Written with size - first because first + length could overflow; the test before it keeps that
  // subtraction from wrapping.
  if (first > size || length > size - first)
    return es_new(ES_CODE_INVALID_ARGUMENT,
                  "The requested segment is not in the source BLOB. Segment offset is %" PRIu64
                  ", length is %" PRIu64 ". Source BLOB length is %" PRIu64 ".",
                  first, length, size);
  if (bp_blob_has_flag(src->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
    *corrupt = true;
    if (!allow_corrupt) return es_new(ES_CODE_CORRUPTION, "Source BLOB is corrupt.");
    BP_LOG(log, LOG_LEVEL_WARNING, "Writing corrupt BLOB %s data to new BLOB.", src->hex.c_str());
    // The new BLOB takes over the mark, even if only a small part of the source is copied.
    bp_store_parsed_set_flag(s->store, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  }
  for (uint32_t f : {BP_BLOB_FLAG_FILTERED, BP_BLOB_FLAG_SKIPPED_FILTER, BP_BLOB_FLAG_BUDGET_LIMITED})
    if (bp_blob_has_flag(src->blob, f)) bp_store_parsed_set_flag(s->store, log, f, true);
  bp_store_parsed_set_offset(s->store, s->store_position);
  // All three conditions are needed for a whole copy: a destination of 0, a start at 0 and the
  // full length.
  const segment_t g{first, length, s->store_position, s->store_position == 0 && first == 0 && length == size,
                    allow_corrupt, corrupt};
  // run_stitches copies several segments from one opened source, and each walk starts at the front
  // of the list, so records left from the last one would be counted twice.
  bp_meta_data_array_clear(src->records);
  uint64_t done = 0;
  error_stack_t *e = nullptr;
  const uint64_t n = bp_blob_blocklet_list_count(src->list);
  // The metadata run last met before the segment holds the records of the
  // first blocklets in it.
  std::vector<uint64_t> run;
  bool in_run = false, started = false;
  // The walk ends once done reaches length, so metadata listed after the last needed blocklet is
  // not copied.
  for (uint64_t i = 0; i < n && done < length && e == nullptr; i++) {
    bp_blob_blocklet_list_get(src->list, i, src->entry);
    const bool meta = bp_blob_blocklet_has_flag(src->entry, BP_BLOB_BLOCKLET_METADATA);
    // Until the first needed blocklet, metadata positions are only noted. With M1, D1 [0, 100),
    // M2, M3, D2 [100, 200) and first 150, D1 is skipped, M2 starts a new run in place of M1, and
    // D2 starts the copy with M2 and M3 stored before it.
    if (!started) {
      if (meta) {
        if (!in_run) run.clear();
        run.push_back(i);
        in_run = true;
        continue;
      }
      in_run = false;
      if (bp_blob_blocklet_get_offset(src->entry) + bp_blob_blocklet_get_covered_length(src->entry) <= first)
        continue;
      started = true;
      for (uint64_t k : run) {
        bp_blob_blocklet_list_get(src->list, k, src->entry);
        e = copy_meta(s, log, src, g);
        if (e != nullptr) break;
      }
      // Copying the run has overwritten the shared entry, so the data blocklet is loaded again.
      bp_blob_blocklet_list_get(src->list, i, src->entry);
      if (e != nullptr) break;
    }
    if (meta) {
      e = copy_meta(s, log, src, g);
      continue;
    }
    uint64_t stored = 0;
    e = copy_entry(s, log, src, g, &stored);
    // Counts by how far the store offset moved, which is 0 when copy_entry failed.
    done += stored;
    s->store_position += stored;
  }
  // Done on failure too, so that the write offset and the parser agree with what was really
  // stored.
  s->write_offset = s->store_position;
  bp_blob_parser_set_offset(s->parser, s->store_position);
  if (e == nullptr) e = bp_store_parsed_flush(s->store, log);
  if (e != nullptr) return e;
  // Holds only if the listed blocklets cover the segment without a gap.
  RS_ASSERT(done == length, "Did not store correct amount of data into BLOB.");
  s->segments++;
  bp_statistics_add(s->vuridodid->statistics, log, BP_STAT_BLOB_STITCH_COUNT, 1);
  *copied = done;
  return nullptr;
}

// Gives back the one reference a source holds while stitches wait for it. Call it once per source,
// after its last stitch.
void release_protection(bp_store_stream_t *s, const uint8_t *tag) {
  auto it = s->protected_blobs.find(key_of(tag, s->tag_width));
  RS_ASSERT(it != s->protected_blobs.end(), "Source BLOB not protected.");
  if (it == s->protected_blobs.end()) return;
  bp_blob_space_release_tag(s->vuridodid->blob_tree->space, it->second, tag);
  s->protected_blobs.erase(it);
}

// Every deferred stitch of one source, at its destination.
error_stack_t *run_stitches(bp_store_stream_t *s, log_t *log, source_t *src, const bp_blob_tag_t *tag) {
  // Each stitch moves the write offset to its own end, so the caller's offset is kept here and put
  // back after the loop.
  const uint64_t saved = s->write_offset;
  uint64_t first = 0, destination = 0, length = 0;
  uint8_t flag = 0;
  error_stack_t *e = nullptr;
  while (e == nullptr && bp_defer_blob_stitches_pop(s->stitches, tag, &first, &destination, &length, &flag)) {
    s->write_offset = destination;
    // copy_segment places data at store_position, not at write_offset, so the destination must be
    // carried over by this seek first.
    e = pending_seek(s, log);
    bool corrupt = false;
    uint64_t copied = 0;
    if (e == nullptr) e = copy_segment(s, log, src, first, length, flag != 0, &corrupt, &copied);
    bp_statistics_add(s->vuridodid->statistics, log, BP_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
  }
  s->write_offset = saved;
  // The protection goes only when no stitch for the tag is left. After an error it stays in the
  // map, where drop_stitches can release it.
  if (e == nullptr && !bp_defer_blob_stitches_has(s->stitches, tag)) release_protection(s, tag->bytes);
  return e;
}
}  // namespace

namespace bp_store_stream_part {

// Takes any waiting source and runs all its stitches before the next one, so each is opened once
// here. The loop ends because run_stitches empties the table for its tag or returns an error. The
// source is closed at the end of each turn.
error_stack_t *run_all_stitches(bp_store_stream_t *s, log_t *log) {
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, nullptr, s->tag_width);
  error_stack_t *e = nullptr;
  while (e == nullptr && bp_defer_blob_stitches_any(s->stitches, &tag)) {
    source_t src;
    e = source_open(s, log, tag.bytes, &src);
    if (e == nullptr) e = run_stitches(s, log, &src, &tag);
    if (e != nullptr) es_add(e, "Error writing BLOB %s data to new BLOB.", hex_of(tag.bytes, s->tag_width).c_str());
  }
  bp_blob_tag_finalise(&tag);
  return e;
}

// Discards the waiting stitches without copying and releases every protected source. The map key
// holds the tag's bytes, so it can be passed as the tag. Once both are empty, another call does
// nothing.
void drop_stitches(bp_store_stream_t *s) {
  bp_defer_blob_stitches_clear(s->stitches);
  for (auto &p : s->protected_blobs)
    bp_blob_space_release_tag(s->vuridodid->blob_tree->space, p.second,
                              reinterpret_cast<const uint8_t *>(p.first.data()));
  s->protected_blobs.clear();
}

}  // namespace bp_store_stream_part

// Appends by one of two ways: noting a stitch for later, which only moves the write offset, or
// opening the source and copying at once. The refusals before the seek return their error without
// going through failed, while errors from the seek onwards do go through it.
error_stack_t *bp_store_stream_append_blob(bp_store_stream_t *s, log_t *log, const uint8_t *source_tag,
                                           bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                           uint64_t *appended, bool *corrupt) {
  check(s);
  *appended = 0;
  *corrupt = false;
  error_stack_t *e = usable(s);
  if (e != nullptr) return e;
  RS_ASSERT(s->direct_held == 0, "Previously stored BLOB data missing.");
  if (s->direct_held != 0) return es_new(ES_CODE_INTERNAL, "Previously stored BLOB data missing.");
  if (s->tag_algorithm == 0)
    return bp_error_not_supported("8DEE24F2",
                                  "Writing another BLOB's data is not supported with the current BLOB tag type.");
  if (s->shift != 0)
    return bp_error_not_supported("23903599", "Writing another BLOB's data is not supported with data shifting.");
  // Both steps come before store_position is read below as the segment's destination, so earlier
  // bytes are in place first.
  e = pending_seek(s, log);
  if (e == nullptr) e = flush_carry(s, log);
  if (e != nullptr) return failed(s, log, e);
  const std::string hex = hex_of(source_tag, s->tag_width);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, source_tag, s->tag_width);
  if (length != 0) {
    // A segment starting outside the source is refused now, not at the
    // tag; one running past its end stops there.
    bp_blob_query_t q{};
    e = bp_blob_tree_query_blob(s->vuridodid->blob_tree, source_tag, BP_BLOB_LOCK_READ, log, &q);
    if (e == nullptr && !q.found) e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB %s not found.", hex.c_str());
    if (e == nullptr && source_offset > q.length)
      e = es_new(ES_CODE_INVALID_ARGUMENT,
                 "The requested segment is not in the source BLOB. Segment offset is %" PRIu64 ", length is %" PRIu64
                 ". Source BLOB length is %" PRIu64 ".",
                 source_offset, length, q.length);
    // For a source of 500 bytes, offset 450 and length 100 become length 50. Offset 500 gives 0,
    // which must return here because copy_segment would read 0 as the rest of the source.
    if (e == nullptr) length = std::min(length, q.length - source_offset);
    if (e == nullptr && length == 0) {
      bp_blob_tag_finalise(&tag);
      return nullptr;  // at the source's end: nothing to append
    }
  }
  // A length given as 0 is not deferred: its real size is known only once the source is open.
  if (e == nullptr && length != 0) {
    // Deferred while the table has room: the source is protected until
    // its stitches run at the tag.
    const std::string key = key_of(source_tag, s->tag_width);
    const bool was_protected = s->protected_blobs.count(key) != 0;
    bp_blob_record_t *record = nullptr;
    bool deferred = false;
    // The limit counts sources, not stitches. With a limit of 2 and A and B protected, another
    // segment of A can still wait, while C is copied at once.
    if (was_protected || s->protected_blobs.size() < s->protect_limit) {
      if (!was_protected) e = bp_blob_space_reference_tag(s->vuridodid->blob_tree->space, source_tag, &record);
      if (e == nullptr &&
          bp_defer_blob_stitches_add(s->stitches, &tag, source_offset, s->store_position, length, allow_corrupt)) {
        deferred = true;
        if (!was_protected) s->protected_blobs[key] = record;
      } else if (record != nullptr) {
        // The table had no room, so the reference just taken is given back. For a source protected
        // earlier, record is null and its reference stays for the stitches already waiting.
        bp_blob_space_release_tag(s->vuridodid->blob_tree->space, record, source_tag);
      }
    }
    if (e == nullptr && deferred) {
      bp_blob_tag_finalise(&tag);
      *appended = length;
      // Only the write offset moves; store_position stays until the next seek, leaving a gap that
      // the stitch fills later.
      s->write_offset += length;
      // The store has not seen these bytes yet, so their end is kept apart; max is needed because
      // a segment may land before an earlier one.
      s->appended_end = std::max(s->appended_end, s->store_position + length);
      return nullptr;
    }
  }
  if (e == nullptr) {
    source_t src;
    e = source_open(s, log, source_tag, &src);
    if (e == nullptr) e = copy_segment(s, log, &src, source_offset, length, allow_corrupt, corrupt, appended);
    // What waits for this source is done while it is open.
    if (e == nullptr && bp_defer_blob_stitches_has(s->stitches, &tag)) e = run_stitches(s, log, &src, &tag);
  }
  bp_blob_tag_finalise(&tag);
  if (e != nullptr) {
    es_add(e, "Error writing BLOB %s data to new BLOB.", hex.c_str());
    return failed(s, log, e);
  }
  return nullptr;
}

