// The BLOB parser (see bp_blob_parser.h).
#include "vuridodid/lib/parse/bp_blob_parser.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "libfilter/bp_filter.h"
#include "libfilter/bp_master_filter.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_settings.h"
#include "vuridodid/lib/parse/bp_pattern_blocklet_matcher.h"

namespace {

enum : uint32_t { LOCATION_META_DATA = 1 };

// The partitioner the settings name, after the one check of a server's
// partitioner and lengths (a bad record from a server is an error, never
// the partitioner's assertion).
error_stack_t *partitioner_from_settings(const bp_settings_t *settings, blocklet_parser_t **out) {
  *out = nullptr;
  const int64_t id = bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER);
  const int64_t min = bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH);
  const int64_t mean = bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH);
  const int64_t max = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const char *bad = id < 0 || id > int64_t(UINT32_MAX) || min < 0 || mean < 0 || max < 0
                        ? "Unknown parser."
                        : blocklet_parser_lengths_check(uint32_t(id), uint64_t(min),
                                                        uint64_t(mean), uint64_t(max));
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
  if (!p->filtering) return a;
  uint64_t i = p->absorb_index;
  for (; i < array_count(p->locations); ++i) {
    const bp_filter_location_t *l = location_at(p, i);
    if (l->kind != LOCATION_META_DATA || l->offset < 0 ||
        uint64_t(l->offset) + l->length > p->total)
      continue;
    if (uint64_t(l->offset) > p->consumed + a) break;
    a += l->length;
  }
  p->absorb_index = i;
  return a;
}

void free_meta_blocklets(bp_blob_parser_t *p) {
  if (p->meta_blocklets == nullptr) return;
  for (uint64_t i = 0; i < array_count(p->meta_blocklets); ++i) {
    auto *b = static_cast<bp_parsed_blocklet_t *>(array_get(p->meta_blocklets, i));
    mem_free(const_cast<uint8_t *>(b->data));
  }
  array_clear(p->meta_blocklets);
}

}  // namespace

uint64_t bp_blob_parser_meta_capacity(uint64_t n) { return n >= 20 ? n - 19 : 0; }

uint64_t bp_blob_parser_buffer_size(const bp_settings_t *settings) {
  const int64_t m = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const uint64_t max = m < 0 ? 0 : uint64_t(m);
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
                                    out);
}

error_stack_t *bp_blob_parser_create_mode(const bp_settings_t *settings,
                                          blocklet_parser_t *partitioner,
                                          bp_pattern_blocklet_matcher_t *matcher,
                                          bool verify_pattern, log_t *log, uint8_t filter_type,
                                          const rope_t *, uint32_t mode, bp_blob_parser_t **out) {
  *out = nullptr;
  // The backup-format filter stage is not part of this build.
  if (filter_type != BP_BLOB_PARSER_NO_FILTER)
    return bp_error_not_supported("5F1C83A2", "Metadata filtering is not available.");
  const uint32_t hash_function = bp_settings_get_hash_function(settings);
  if (hash_function >= SF_ID_COUNT) {
    error_stack_t *e = es_new(ES_CODE_VD_BAD_SETTINGS, "Internal reference #6A0C2D1A.");
    es_add(e, "Unknown hash function.");
    return e;
  }
  const int64_t max = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  const int64_t min_filter = bp_settings_get(settings, BP_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH);
  blocklet_parser_t *owned = nullptr;
  if (partitioner == nullptr) {
    error_stack_t *e = partitioner_from_settings(settings, &owned);
    if (e != nullptr) return e;
    partitioner = owned;
  }
  blocklets_object_t *blocklets = nullptr;
  error_stack_t *e = blocklets_create(log, partitioner, hash_function, mode,
                                      BP_BLOB_PARSER_HASH_BLOCK_COUNT, 1, &blocklets);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_VD_LIMIT);
    if (owned != nullptr) blocklet_parser_free(owned);
    return e;
  }
  auto *p = static_cast<bp_blob_parser_t *>(mem_alloc(sizeof(bp_blob_parser_t)));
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
  p->filtering = false;
  p->detected_type = BP_BLOB_PARSER_NO_FILTER;
  p->mag2 = BP_BLOB_PARSER_MAG2;
  *out = p;
  return nullptr;
}

error_stack_t *bp_blob_parser_parse(bp_blob_parser_t *p, const void *data, uint64_t carried,
                                    uint64_t new_bytes, bool final) {
  bp_blob_parser_check(p);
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
  p->source = static_cast<const uint8_t *>(data);
  p->source_offset = 0;
  p->total = p->source_length = carried + new_bytes;
  // The filter stage (metadata records out of the data) runs here when
  // filtering; create refuses filtering in this build.
  p->consumed = 0;
  const array_t *boundaries =
      p->boundaries != nullptr && array_count(p->boundaries) != 0 ? p->boundaries : nullptr;
  blocklets_parse(p->blocklets, p->source, p->source_length, boundaries, p->min_filter_length);
  p->stream_offset += new_bytes;
  if (p->stream_offset > p->high_water) p->high_water = p->stream_offset;
  return nullptr;
}

bool bp_blob_parser_next_blocklet(bp_blob_parser_t *p, bp_parsed_blocklet_t *out) {
  bp_blob_parser_check(p);
  if (p->filtering && p->meta_blocklets != nullptr && p->meta_next < array_count(p->meta_blocklets)) {
    *out = *static_cast<bp_parsed_blocklet_t *>(array_get(p->meta_blocklets, p->meta_next));
    ++p->meta_next;
    return true;
  }
  if (p->in_progress && blocklets_wait_parsed(p->blocklets, p->blocklet_index)) {
    uint8_t hash[SF_MAX_WIDTH] = {};
    const uint64_t length = blocklets_get(p->blocklets, p->blocklet_index, hash);
    const uint64_t unfiltered = absorb(p, length);
    if (unfiltered == 0) {
      RS_FAIL("Attempted to create zero unfiltered length blocklet.");
    } else {
      const uint8_t *data = p->source + p->source_offset;
      ++p->blocklet_index;
      p->source_offset += length;
      const bool hand_out =
          blocklets_wait_parsed(p->blocklets, p->blocklet_index) || p->final ||
          unfiltered > p->max_length + bp_blob_parser_meta_capacity(p->max_length);
      if (hand_out) {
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
  bp_parsed_blocklet_zero(out);
  p->in_progress = false;
  return false;
}

void bp_blob_parser_wait(bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  blocklets_wait_idle(p->blocklets);
}

uint64_t bp_blob_parser_consumed(bp_blob_parser_t *p) {
  bp_blob_parser_wait(p);
  RS_ASSERT(p->consumed <= p->total, "Parsed too much data.");
  return p->consumed;
}

uint64_t bp_blob_parser_high_water(bp_blob_parser_t *p) {
  bp_blob_parser_wait(p);
  return p->high_water;
}

uint64_t bp_blob_parser_offset(const bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  return p->stream_offset;
}

void bp_blob_parser_set_offset(bp_blob_parser_t *p, uint64_t offset) {
  bp_blob_parser_check(p);
  if (offset == p->stream_offset) return;
  if (p->filtering && p->master != nullptr) bp_master_filter_reset(p->master);
  p->stream_offset = offset;
  p->next_meta_offset = offset;
}

uint8_t bp_blob_parser_filter_type(const bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  return p->detected_type;
}

void bp_blob_parser_destroy(bp_blob_parser_t *p) {
  bp_blob_parser_check(p);
  blocklets_wait_idle(p->blocklets);
  blocklets_destroy(p->blocklets);
  if (p->owned_partitioner != nullptr) blocklet_parser_free(p->owned_partitioner);
  if (p->filtering) {
    mem_free(p->filter_buffer);
    if (p->meta_signature != nullptr) sg_destroy(p->meta_signature);
    if (p->boundaries != nullptr) array_free(p->boundaries);
    if (p->locations != nullptr) array_free(p->locations);
    free_meta_blocklets(p);
    if (p->meta_blocklets != nullptr) array_free(p->meta_blocklets);
    if (p->master != nullptr) bp_master_filter_destroy(p->master);
  }
  p->mag1 = BP_BLOB_PARSER_MAG1_DEAD;
  p->mag2 = BP_BLOB_PARSER_MAG2_DEAD;
  mem_free(p);
}
