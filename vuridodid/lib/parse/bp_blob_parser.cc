// The BLOB parser (see bp_blob_parser.h).
#include "vuridodid/lib/parse/bp_blob_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "libfilter/bp_filter.h"
#include "libfilter/bp_master_filter.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/parse/bp_master_filter_settings.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_pattern_blocklet_matcher.h"

namespace {

// The partitioner the settings name, after the one check of a server's
// partitioner and lengths (a bad record from a server is an error, never
// the partitioner's assertion).
error_stack_t *partitioner_from_settings(const bp_settings_t *settings, blocklet_parser_t **out) {
  *out = nullptr;
  // Settings are signed, so the range test below runs before the casts: -1 would turn into a huge
  // length, and an id of 4294967297 would shrink to 1.
  const int64_t id = bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER);
  const int64_t min = bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH);
  const int64_t mean = bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH);
  const int64_t max = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const char *bad = id < 0 || id > int64_t(UINT32_MAX) || min < 0 || mean < 0 || max < 0
                        ? "Unknown parser."
                        : blocklet_parser_lengths_check(uint32_t(id), uint64_t(min),
                                                        uint64_t(mean), uint64_t(max));
  // The lookup runs only when the first check found nothing, so the first message is the one
  // reported.
  if (bad == nullptr && blocklet_parser_lookup(uint32_t(id)) == nullptr) bad = "Unknown parser.";
  if (bad != nullptr) {
    error_stack_t *e = es_new(ES_CODE_VD_BAD_SETTINGS, "Internal reference #6A0C2D19.");
    es_add(e, "%s", bad);
    return e;
  }
  *out = bp_settings_create_parser(settings);
  return nullptr;
}

const bp_filter_location_t *location_at(const bp_blob_parser_t *p, uint64_t i) {
  return static_cast<const bp_filter_location_t *>(array_get(p->locations, i));
}

// Stream bytes a data blocklet of filtered length a stands for: its bytes
// and the removed metadata that lies before its end.
uint64_t absorb(bp_blob_parser_t *p, uint64_t a) {
  // Without a filter nothing was removed, so stream bytes and data bytes are the same count.
  if (!p->filtering) return a;
  // The scan resumes where the previous blocklet stopped, so each record is charged to one
  // blocklet per parse; filter_stage sets the index back to 0.
  uint64_t i = p->absorb_index;
  for (; i < array_count(p->locations); ++i) {
    const bp_filter_location_t *l = location_at(p, i);
    // Locations that are not metadata, or that run past this buffer, removed no bytes from this
    // parse's data and are skipped.
    if (l->kind != BP_FILTER_LOCATION_META_DATA || l->offset < 0 ||
        uint64_t(l->offset) + l->length > p->total)
      continue;
    // Because a grows as records are added, neighbours are drawn in. With consumed 0 and a 100, a
    // record at 40 of length 10 gives 110, and one at exactly 110 of length 5 gives 115; a record
    // at 116 would stop the scan.
    if (uint64_t(l->offset) > p->consumed + a) break;
    a += l->length;
  }
  p->absorb_index = i;
  return a;
}

// Each entry owns its serialised bytes, so they are freed before the array is cleared. Once
// cleared, a second call frees nothing.
void free_meta_blocklets(bp_blob_parser_t *p) {
  if (p->meta_blocklets == nullptr) return;
  for (uint64_t i = 0; i < array_count(p->meta_blocklets); ++i) {
    auto *b = static_cast<bp_parsed_blocklet_t *>(array_get(p->meta_blocklets, i));
    mem_free(const_cast<uint8_t *>(b->data));
  }
  array_clear(p->meta_blocklets);
}

using locations_t = std::vector<bp_filter_location_t>;

// The sum sticks at UINT64_MAX instead of wrapping; a wrapped end would look small and pass the
// overlap and limit tests.
uint64_t end_of(const bp_filter_location_t &l) {
  const uint64_t o = uint64_t(l.offset);
  return l.length > UINT64_MAX - o ? UINT64_MAX : o + l.length;
}

locations_t read_locations(const array_t *a) {
  const auto *first = static_cast<const bp_filter_location_t *>(array_data(a));
  return locations_t(first, first + array_count(a));
}

void write_locations(array_t *a, const locations_t &v) {
  array_clear(a);
  if (!v.empty()) array_append_n(a, v.data(), v.size());
}

// Moves locations [from, end) by delta, the last first; one that ends up
// before the buffer goes, with every location before it.
void shift(locations_t *v, size_t from, int64_t delta) {
  // Offsets ascend, so going from the last down means the first negative one found proves that all
  // before it are negative too. Offsets 10, 50, 90 moved by -60: 90 becomes 30, 50 becomes -10,
  // and the first two are erased, leaving 30.
  for (size_t i = v->size(); i-- > from;) {
    (*v)[i].offset += delta;
    if ((*v)[i].offset < 0) {
      v->erase(v->begin(), v->begin() + int64_t(i) + 1);
      return;
    }
  }
}

// Why a location a filter reported cannot be used, or null.
const char *bad_location(const bp_filter_location_t &l, const bp_filter_location_t *previous,
                         uint64_t total) {
  // Only the start is held against the buffer. A record may run past total here, because its
  // remaining bytes can come with the next buffer; parse_limit deals with that case.
  if (l.offset > int64_t(total)) return "Metadata offset is out of bounds.";
  if (l.kind == BP_FILTER_LOCATION_META_DATA && l.length == 0)
    return "Zero length metadata block found.";
  if (l.offset < 0) return "Metadata offset is negative.";
  if (previous != nullptr) {
    if (l.offset < previous->offset) return "Metadata is out of order.";
    // Touching is allowed: after a location covering 10 to 29, one at 30 passes and one at 29 is
    // refused.
    if (uint64_t(l.offset) < end_of(*previous)) return "Metadata overlaps.";
  }
  if (l.kind > BP_FILTER_LOCATION_PARTIAL) return "Unknown metadata kind.";
  return nullptr;
}

// Drops and logs the locations a filter got wrong; the bytes stay data.
void validate(bp_blob_parser_t *p, locations_t *v) {
  locations_t kept;
  kept.reserve(v->size());
  for (const bp_filter_location_t &l : *v) {
    // The comparison is with the last location kept, not the last one seen, so one bad location
    // does not make its good successors fail.
    const char *why = bad_location(l, kept.empty() ? nullptr : &kept.back(), p->total);
    if (why == nullptr) {
      kept.push_back(l);
      continue;
    }
    BP_LOG(p->log, LOG_LEVEL_DEBUG, "The %s filter returned bad metadata. No data loss occurred. %s",
           bp_filter_type_name(l.filter_type), why);
  }
  v->swap(kept);
}

// Metadata longer than a metadata blocklet holds is cut into pieces of k.
void split_long(locations_t *v, uint64_t k) {
  // k must not be 0, or the inner loop would never advance; filter_stage empties the list in that
  // case.
  locations_t out;
  out.reserve(v->size());
  for (const bp_filter_location_t &l : *v) {
    if (l.kind != BP_FILTER_LOCATION_META_DATA || l.length <= k) {
      out.push_back(l);
      continue;
    }
    // With k 100, a record of 250 bytes at offset 40 becomes pieces at 40, 140 and 240 of lengths
    // 100, 100 and 50. The pieces keep the kind, filter type and attribute of the whole.
    for (uint64_t done = 0; done < l.length; done += k) {
      bp_filter_location_t piece = l;
      piece.offset = l.offset + int64_t(done);
      piece.length = std::min(k, l.length - done);
      out.push_back(piece);
    }
  }
  v->swap(out);
}

// The end of what this parse may cut: before a header that the next
// buffer completes.
uint64_t parse_limit(const bp_blob_parser_t *p, const locations_t &v, uint64_t k) {
  // No further buffer can complete a header after the final one, so everything is cut now.
  if (p->final) return p->total;
  for (const bp_filter_location_t &l : v) {
    // A partial header counts only within k bytes of the end. With total 1000 and k 100, one at
    // 950 stops the parse at 950, while one at 850 is ignored and its bytes are cut as data.
    const bool partial_near_end =
        l.kind == BP_FILTER_LOCATION_PARTIAL && p->total - uint64_t(l.offset) <= k;
    const bool meta_past_end = l.kind == BP_FILTER_LOCATION_META_DATA && end_of(l) > p->total;
    if (partial_near_end || meta_past_end) return uint64_t(l.offset);
  }
  return p->total;
}

// Packs the records into META_DATA blocklets of at most max_length bytes;
// a blocklet's input length counts only records no earlier parse emitted.
void make_meta_blocklets(bp_blob_parser_t *p, const bp_meta_data_array_t *records) {
  uint8_t *buffer = nullptr;
  uint64_t fill = 0, input = 0;
  // Hashes and queues the blocklet being filled, handing its buffer over to meta_blocklets.
  // Without an open buffer it does nothing, so the last call is harmless when there were no
  // records.
  auto finish = [&] {
    if (buffer == nullptr) return;
    uint8_t hash[SF_MAX_WIDTH] = {};
    sg_reset(p->meta_signature);
    sg_block(p->meta_signature, buffer, fill);
    sg_retrieve(p->meta_signature, hash);
    // The unfiltered length is set to 0 because absorb already charges the removed stream bytes to
    // the data blocklets; counting them here would count them twice.
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, buffer, fill, 0, input, 0, BP_PARSED_BLOCKLET_META_DATA, 0, 0,
                           hash, p->hash_width);
    array_append(p->meta_blocklets, &b);
    buffer = nullptr;
    fill = input = 0;
  };
  for (uint64_t i = 0; i < bp_meta_data_array_count(records); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(records, i);
    const uint64_t size = bp_meta_data_serialised_size(r);
    // A record is never spread over two blocklets. With max_length 100 and 60 bytes filled, a
    // record of 50 closes the blocklet and opens a new one.
    if (buffer != nullptr && fill + size > p->max_length) finish();
    if (buffer == nullptr) buffer = static_cast<uint8_t *>(mem_alloc(p->max_length));
    fill += bp_meta_data_serialise(r, buffer + fill, p->max_length - fill);
    // A record seen in an earlier parse is serialised again, but its length was counted then.
    if (!bp_meta_data_get_seen(r)) input += bp_meta_data_get_length(r);
    // The first record to arrive decides the detected type, and later records, also those of later
    // parses, leave it alone.
    if (p->detected_type == BP_BLOB_PARSER_NO_FILTER)
      p->detected_type = bp_meta_data_get_filter_type(r);
  }
  finish();
}

// Cut offsets in the filtered data: each content boundary less the
// metadata before it.
void make_boundaries(bp_blob_parser_t *p, const locations_t &v) {
  // With no minimum set the list stays empty, and parse then passes a null boundary list to the
  // partitioner.
  if (p->min_filter_length == 0) return;
  uint64_t removed = 0;
  for (const bp_filter_location_t &l : v) {
    if (l.kind == BP_FILTER_LOCATION_META_DATA) {
      removed += l.length;
    } else if (l.kind == BP_FILTER_LOCATION_BOUNDARY && uint64_t(l.offset) >= removed) {
      // For a record of 100 bytes at the front, a content boundary at 500 falls at 400 in the
      // filtered data.
      const uint64_t at = uint64_t(l.offset) - removed;
      const uint64_t n = array_count(p->boundaries);
      // A cut at 0 would cut nothing, and boundaries on both sides of a record collapse into one:
      // 500 and 600 around a record of 100 bytes both give 500.
      if (at != 0 && (n == 0 || *static_cast<uint64_t *>(array_get(p->boundaries, n - 1)) != at))
        array_append(p->boundaries, &at);
    }
  }
}

// Finds the metadata in the new bytes, moves it into META_DATA blocklets
// and points the partitioner at the data without it.
error_stack_t *filter_stage(bp_blob_parser_t *p, const uint8_t *data, uint64_t carried,
                            uint64_t new_bytes) {
  // parse adds new_bytes to stream_offset only after this stage, so it still marks the end of the
  // previous buffer. With 1000 there and 200 bytes carried, data[0] is stream byte 800.
  const uint64_t start = p->stream_offset - carried;  // stream offset of data[0]
  p->absorb_index = 0;
  free_meta_blocklets(p);
  array_clear(p->boundaries);
  // The locations left from the last parse are taken over, without partial headers at their end.
  locations_t v = read_locations(p->locations);
  while (!v.empty() && v.back().kind == BP_FILTER_LOCATION_PARTIAL) v.pop_back();
  // consumed still holds the previous parse's count here. Those bytes have left the front of the
  // buffer, so a location at 900 moves to 200 after 700 were consumed, and those that fall before
  // the buffer go.
  shift(&v, 0, -int64_t(p->consumed));
  write_locations(p->locations, v);
  // The filter sees only the new bytes and adds to the list it is given; the entries past the old
  // count are therefore the new ones.
  bp_master_filter_find_next(p->master, data + carried, new_bytes, p->locations);
  locations_t found = read_locations(p->locations);
  const size_t old = v.size();
  v.insert(v.end(), found.begin() + int64_t(old), found.end());
  // New offsets count from data + carried, so they move up by carried. A header that began 30
  // bytes back in 200 carried bytes comes as -30 and becomes 170, which is why validation has to
  // wait until after this step.
  shift(&v, std::min(old, v.size()), int64_t(carried));
  validate(p, &v);
  const uint64_t k = bp_blob_parser_meta_capacity(p->max_length);
  if (k == 0) v.clear();  // no metadata blocklet could hold a byte
  split_long(&v, k);
  if (p->final)
    while (!v.empty() && end_of(v.back()) > p->total) v.pop_back();
  // absorb reads this list while blocklets are handed out, and the next parse starts from it, so
  // it keeps records that lie beyond the limit too.
  write_locations(p->locations, v);
  // With no locations the source set by parse, the caller's whole buffer, stays in force.
  if (v.empty()) return nullptr;

  const uint64_t limit = parse_limit(p, v, k);
  bp_meta_data_array_t *records = bp_meta_data_array_create();
  uint64_t count = 0, bytes = 0;
  // Counted with the same test as the loop below, so that the reservation covers just the records
  // added there.
  for (const bp_filter_location_t &l : v)
    if (l.kind == BP_FILTER_LOCATION_META_DATA && end_of(l) <= limit) ++count, bytes += l.length;
  bp_meta_data_array_reserve(records, count, bytes);
  for (const bp_filter_location_t &l : v) {
    if (l.kind != BP_FILTER_LOCATION_META_DATA || end_of(l) > limit) continue;
    const uint64_t at = start + uint64_t(l.offset);
    bp_meta_data_t r;
    // The flag tells whether an earlier parse already emitted this record. A record at stream
    // offset 900 leaves the mark at 901; if it is still unconsumed and comes again, 900 is below
    // 901 and it is marked as seen.
    bp_meta_data_initialise(&r, l.filter_type, l.meta_data_attribute, at < p->next_meta_offset,
                            at, data + l.offset, l.length);
    bp_meta_data_array_add(records, &r);
    // Records come again from the first one not yet consumed: the mark
    // only moves forward, so each record counts once in an input length.
    p->next_meta_offset = std::max(p->next_meta_offset, at + 1);
  }
  // Growing the buffer ends the life of data blocklets from the previous parse that point into it.
  // Pointer and size are cleared before the allocation, so a failure leaves no stale pair behind.
  if (p->filter_buffer_size < p->total) {
    mem_free(p->filter_buffer);
    p->filter_buffer = nullptr;
    p->filter_buffer_size = 0;
    // Room to spare: buffers a little longer than the last come without a
    // new allocation, whose fresh pages cost more than the copy into them.
    const uint64_t room = p->total + p->total / 8;
    void *block = nullptr;
    error_stack_t *e = bp_malloc(p->log, "352048DF", room, &block);
    if (e != nullptr) {
      bp_meta_data_array_destroy(records);
      return e;
    }
    p->filter_buffer = static_cast<uint8_t *>(block);
    p->filter_buffer_size = room;
  }
  make_meta_blocklets(p, records);
  // When locations exist but no record is complete, the source remains the caller's buffer, cut
  // off at the limit.
  p->source_length = limit;
  if (bp_meta_data_array_count(records) != 0) {
    uint64_t filtered = 0;
    // Copies the bytes before the limit, less the records, into the filter buffer, which becomes
    // the partitioner's source.
    error_stack_t *e = bp_meta_data_array_filter(records, data, start, limit, p->filter_buffer,
                                                 p->filter_buffer_size, &filtered);
    if (e != nullptr) {
      bp_meta_data_array_destroy(records);
      return e;
    }
    p->source = p->filter_buffer;
    p->source_length = filtered;
  }
  make_boundaries(p, v);
  bp_meta_data_array_destroy(records);
  return nullptr;
}

}  // namespace

// The test keeps the subtraction from wrapping: 20 gives 1, and 19 or less gives 0.
uint64_t bp_blob_parser_meta_capacity(uint64_t n) { return n >= 20 ? n - 19 : 0; }

uint64_t bp_blob_parser_buffer_size(const bp_settings_t *settings) {
  const int64_t m = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const uint64_t max = m < 0 ? 0 : uint64_t(m);
  // For a maximum of 65536 this is 65536 + 2 * 65517 = 196570 bytes.
  return max + 2 * bp_blob_parser_meta_capacity(max);
}

void bp_blob_parser_check(const bp_blob_parser_t *p) {
  if (p == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  RS_ASSERT(p->mag1 == BP_BLOB_PARSER_MAG1, "Mag1.");
  RS_ASSERT(p->mag2 == BP_BLOB_PARSER_MAG2, "Mag2.");
}

error_stack_t *bp_blob_parser_create(const bp_settings_t *settings, blocklet_parser_t *partitioner,
                                     bp_pattern_blocklet_matcher_t *matcher, bool verify_pattern,
                                     log_t *log, uint8_t filter_type, const rope_t *filter_options,
                                     bp_blob_parser_t **out) {
  return bp_blob_parser_create_mode(settings, partitioner, matcher, verify_pattern, log,
                                    filter_type, filter_options, bp_blob_parser_platform_mode(),
                                    1, out);
}

uint32_t bp_blob_parser_platform_worker_mode(void) {
  return bp_blob_parser_platform_mode() == BLOCKLETS_MODE_CALLER ? BLOCKLETS_MODE_FPBH
                                                                 : BLOCKLETS_MODE_BPBH;
}

error_stack_t *bp_blob_parser_create_mode(const bp_settings_t *settings,
                                          blocklet_parser_t *partitioner,
                                          bp_pattern_blocklet_matcher_t *matcher,
                                          bool verify_pattern, log_t *log, uint8_t filter_type,
                                          const rope_t *filter_options, uint32_t mode,
                                          uint32_t hash_threads, bp_blob_parser_t **out) {
  *out = nullptr;
  // The hash function is checked before anything is allocated, so this error has nothing to
  // release.
  const uint32_t hash_function = bp_settings_get_hash_function(settings);
  if (hash_function >= SF_ID_COUNT) {
    error_stack_t *e = es_new(ES_CODE_VD_BAD_SETTINGS, "Internal reference #6A0C2D1A.");
    es_add(e, "Unknown hash function.");
    return e;
  }
  const int64_t max = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const int64_t min_filter = bp_settings_get(settings, BP_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH);
  // Set only when the partitioner is built here; it is what tells destroy, and the error path
  // below, that it must be freed. A caller's partitioner is left alone.
  blocklet_parser_t *owned = nullptr;
  if (partitioner == nullptr) {
    error_stack_t *e = partitioner_from_settings(settings, &owned);
    if (e != nullptr) return e;
    partitioner = owned;
  }
  blocklets_object_t *blocklets = nullptr;
  error_stack_t *e = blocklets_create(log, partitioner, hash_function, mode,
                                      BP_BLOB_PARSER_HASH_BLOCK_COUNT,
                                      hash_threads == 0 ? 1 : hash_threads, &blocklets);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_VD_LIMIT);
    if (owned != nullptr) blocklet_parser_free(owned);
    return e;
  }
  auto *p = static_cast<bp_blob_parser_t *>(mem_alloc(sizeof(bp_blob_parser_t)));
  // Zeroing matters for an unfiltered parser: its master, boundaries and meta_blocklets stay null,
  // and the null tests in parse and next_blocklet depend on that.
  memset(p, 0, sizeof *p);
  p->mag1 = BP_BLOB_PARSER_MAG1;
  p->log = log;
  p->max_length = max < 0 ? 0 : uint64_t(max);
  p->min_filter_length = min_filter < 0 ? 0 : uint64_t(min_filter);
  p->hash_function = hash_function;
  p->hash_width = sg_width(hash_function);
  p->blocklets = blocklets;
  p->owned_partitioner = owned;
  p->matcher = matcher;
  p->verify_pattern = verify_pattern ? 1 : 0;
  p->filtering = filter_type != BP_BLOB_PARSER_NO_FILTER;
  if (p->filtering) {
    p->master = bp_master_filter_create(settings, filter_type, filter_options, log);
    p->meta_blocklets = array_new(sizeof(bp_parsed_blocklet_t));
    p->locations = array_new(sizeof(bp_filter_location_t));
    array_set_min_capacity(p->locations, BP_BLOB_PARSER_LOCATIONS_RESERVED);
    p->boundaries = array_new(sizeof(uint64_t));
    p->meta_signature = sg_create(hash_function);
  }
  p->detected_type = BP_BLOB_PARSER_NO_FILTER;
  p->mag2 = BP_BLOB_PARSER_MAG2;
  *out = p;
  return nullptr;
}

error_stack_t *bp_blob_parser_parse(bp_blob_parser_t *p, const void *data, uint64_t carried,
                                    uint64_t new_bytes, bool final) {
  bp_blob_parser_check(p);
  // The flag is cleared when next_blocklet returns false, so the caller has to drain it before
  // parsing again.
  if (p->in_progress) {
    RS_FAIL("Not all previous parsed blocklets returned.");
    return es_new(ES_CODE_INTERNAL, "Not all previous parsed blocklets returned.");
  }
  blocklets_reset(p->blocklets);
  p->filtered_out = 0;
  p->final = final ? 1 : 0;
  p->meta_next = 0;
  p->handed_out = 0;
  p->in_progress = true;
  p->blocklet_index = 0;
  // The caller's buffer is the default source; filter_stage may swap in the filter buffer and
  // shorten source_length, while total keeps the unfiltered size.
  p->source = static_cast<const uint8_t *>(data);
  p->source_offset = 0;
  p->total = p->source_length = carried + new_bytes;
  if (p->filtering) {
    error_stack_t *e = filter_stage(p, static_cast<const uint8_t *>(data), carried, new_bytes);
    if (e != nullptr) return e;
  }
  // Not reset earlier, because filter_stage needs the previous count to move the old locations.
  p->consumed = 0;
  const array_t *boundaries =
      p->boundaries != nullptr && array_count(p->boundaries) != 0 ? p->boundaries : nullptr;
  // The held-back last blocklet is cut again with the next buffer: hashing
  // it now would be wasted unless it is handed out after all.
  if (final)
    blocklets_parse(p->blocklets, p->source, p->source_length, boundaries, p->min_filter_length);
  else
    blocklets_parse_lazy_last(p->blocklets, p->source, p->source_length, boundaries,
                              p->min_filter_length);
  // Carried bytes were counted when they were new, so only new_bytes are added.
  p->stream_offset += new_bytes;
  // The mark does not fall when set_offset moves the stream back.
  if (p->stream_offset > p->high_water) p->high_water = p->stream_offset;
  return nullptr;
}

bool bp_blob_parser_next_blocklet(bp_blob_parser_t *p, bp_parsed_blocklet_t *out) {
  bp_blob_parser_check(p);
  // Metadata blocklets come out first. The copy shares its data pointer with the parser, which
  // frees it at the next filtered parse or on destroy.
  if (p->filtering && p->meta_blocklets != nullptr && p->meta_next < array_count(p->meta_blocklets)) {
    *out = *static_cast<bp_parsed_blocklet_t *>(array_get(p->meta_blocklets, p->meta_next));
    ++p->meta_next;
    return true;
  }
  if (p->in_progress && blocklets_wait_parsed(p->blocklets, p->blocklet_index)) {
    // Only the length is fetched here; asking for the hash would be wasted on a blocklet that ends
    // up held back.
    const uint64_t length = blocklets_get(p->blocklets, p->blocklet_index, nullptr);
    const uint64_t unfiltered = absorb(p, length);
    if (unfiltered == 0) {
      RS_FAIL("Attempted to create zero unfiltered length blocklet.");
    } else {
      // The position moves on before the look-ahead, so the test below asks about the following
      // blocklet. For a held-back one consumed stays as it was, and that makes its bytes come
      // again as carried.
      const uint8_t *data = p->source + p->source_offset;
      ++p->blocklet_index;
      p->source_offset += length;
      // The last blocklet of a non-final buffer goes out anyway once it stands for too many stream
      // bytes. With max_length 1000 the bound is 1000 + 981, so from 1982 on it is no longer
      // carried over with its metadata.
      const bool hand_out =
          blocklets_wait_parsed(p->blocklets, p->blocklet_index) || p->final ||
          unfiltered > p->max_length + bp_blob_parser_meta_capacity(p->max_length);
      if (hand_out) {
        uint8_t hash[SF_MAX_WIDTH] = {};
        // The index has already moved on, hence the - 1.
        blocklets_get(p->blocklets, p->blocklet_index - 1, hash);
        // consumed counts stream bytes, metadata included, while filtered_out counts only data
        // bytes.
        p->consumed += unfiltered;
        p->filtered_out += length;
        ++p->handed_out;
        uint32_t flags = p->master == nullptr ? uint32_t{BP_PARSED_BLOCKLET_SKIPPED_FILTER} : 0;
        uint32_t pattern = 0;
        if (p->matcher != nullptr &&
            bp_pattern_blocklet_matcher_match(p->matcher, hash, p->hash_width, data, length,
                                              p->verify_pattern != 0, &pattern))
          flags |= BP_PARSED_BLOCKLET_PATTERN;
        bp_parsed_blocklet_set(out, data, length, 0, length, unfiltered, flags, 0, pattern, hash,
                               p->hash_width);
        return true;
      }
    }
  }
  // A buffer of nothing but metadata yields no data blocklet to charge the removed bytes to. An
  // empty blocklet with the hash of no bytes then carries them, so that consumed advances: records
  // at 0 of length 20 and at 20 of length 30 give 50. If a data blocklet was held back, absorb has
  // already passed its records and returns 0.
  if (p->in_progress && p->filtering && p->meta_next != 0 && p->handed_out == 0) {
    const uint64_t unfiltered = absorb(p, 0);
    if (unfiltered > 0) {
      uint8_t hash[SF_MAX_WIDTH] = {};
      sg_reset(p->meta_signature);
      sg_retrieve(p->meta_signature, hash);
      bp_parsed_blocklet_set(out, p->source, 0, 0, 0, unfiltered, BP_PARSED_BLOCKLET_PATTERN, 0,
                             0, hash, p->hash_width);
      p->consumed += unfiltered;
      return true;
    }
  }
  // This also ends the run after an empty blocklet: absorb has moved past the records, so a second
  // call finds nothing and arrives here.
  bp_parsed_blocklet_zero(out);
  p->in_progress = false;
  return false;
}

void bp_blob_parser_wait(bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  blocklets_wait_idle(p->blocklets);
}

uint64_t bp_blob_parser_consumed(bp_blob_parser_t *p) {
  // The pipeline must be idle before the caller learns how much to drop, since the caller then
  // moves the bytes the pipeline was reading.
  bp_blob_parser_wait(p);
  RS_ASSERT(p->consumed <= p->total, "Parsed too much data.");
  return p->consumed;
}

uint64_t bp_blob_parser_high_water(bp_blob_parser_t *p) {
  bp_blob_parser_wait(p);
  return p->high_water;
}

// This is the end of the bytes passed to parse, including a held-back tail, not the end of the
// last blocklet handed out.
uint64_t bp_blob_parser_offset(const bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  return p->stream_offset;
}

void bp_blob_parser_set_offset(bp_blob_parser_t *p, uint64_t offset) {
  bp_blob_parser_check(p);
  // Setting the same offset continues the stream, so the filter's state and the carried locations
  // have to survive.
  if (offset == p->stream_offset) return;
  if (p->filtering) {
    bp_master_filter_reset(p->master);
    // Locations describe the buffer at the old position; kept, they would
    // cut the next stream's bytes at places no filter chose.
    array_clear(p->locations);
  }
  p->stream_offset = offset;
  // Records from the new position on count as unseen again, even when the stream moves back over
  // ones emitted before.
  p->next_meta_offset = offset;
}

bool bp_blob_parser_exchange_filter_buffer(bp_blob_parser_t *p, uint8_t **buffer, uint64_t *size) {
  bp_blob_parser_check(p);
  // Blocklets still to come point into the filter buffer, so it cannot change hands yet.
  if (p->in_progress) return false;
  bp_blob_parser_wait(p);
  std::swap(p->filter_buffer, *buffer);
  std::swap(p->filter_buffer_size, *size);
  // A null buffer with a size left over would make the next filter_stage believe it has room and
  // skip the allocation.
  if (p->filter_buffer == nullptr) p->filter_buffer_size = 0;
  return true;
}

uint8_t bp_blob_parser_filter_type(const bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  return p->detected_type;
}

const char *bp_blob_parser_filter_name(const bp_blob_parser_t *p) {
  return bp_filter_type_name(bp_blob_parser_filter_type(p));
}

void bp_blob_parser_destroy(bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  // Work still running in the pipeline uses the source and the partitioner, so it has to finish
  // before either is released.
  blocklets_wait_idle(p->blocklets);
  // The pipeline was created with the partitioner and therefore goes first.
  blocklets_destroy(p->blocklets);
  if (p->owned_partitioner != nullptr) blocklet_parser_free(p->owned_partitioner);
  if (p->filtering) {
    mem_free(p->filter_buffer);
    if (p->meta_signature != nullptr) sg_destroy(p->meta_signature);
    if (p->boundaries != nullptr) array_free(p->boundaries);
    if (p->locations != nullptr) array_free(p->locations);
    // The entries' data must be freed while the array that lists them still exists.
    free_meta_blocklets(p);
    if (p->meta_blocklets != nullptr) array_free(p->meta_blocklets);
    if (p->master != nullptr) bp_master_filter_destroy(p->master);
  }
  // The dead marks differ from the live ones, so bp_blob_parser_check would assert on them.
  p->mag1 = BP_BLOB_PARSER_MAG1_DEAD;
  p->mag2 = BP_BLOB_PARSER_MAG2_DEAD;
  mem_free(p);
}
