// bp_blob_parser: turns a backup stream, handed over buffer after buffer,
// into parsed blocklets: the partitioner cuts each buffer through the
// parse-and-hash pipeline, every data blocklet gets its hash and the
// stream bytes it stands for, and blocklets of one repeated byte are
// flagged PATTERN when a matcher is given.
//
// Calling order: create; for each buffer: parse (the buffer starts with
// the `carried` bytes the previous parse did not consume, then `new`
// bytes), next_blocklet until false, consumed (drop that many bytes from
// the front, append new data); destroy. The last blocklet of a non-final
// buffer is held back and comes again at the front of the next one, so the
// blocklets do not depend on where the stream was split, as long as every
// non-final buffer holds at least the maximum blocklet length.
//
// Callers may rely on: data blocklets point into the caller's buffer and
// stay valid until the next parse or destroy; the parser keeps no copy of
// the data. Filter type 1 parses the stream as it is; any other type runs
// the master filter over each buffer's new bytes first: the headers it
// finds leave the data and come out, before the data blocklets, in
// META_DATA blocklets of metadata records, and the data blocklets point
// into the parser's filter buffer. Bad locations from a filter are logged
// at Debug and their bytes stay data: nothing is lost. Misuse (a
// parse with blocklets still to hand out) is an assertion. A parser
// belongs to one thread; pipeline mode 0 cuts and hashes inside parse,
// mode 1 on the pipeline's background thread, modes 2 and 3 hash on worker
// threads, all with the same blocklets.
#pragma once

#include <cstdint>

#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

struct array_t;
struct blocklet_parser_t;
struct blocklets_object_t;
struct bp_master_filter_t;
struct bp_pattern_blocklet_matcher_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct signature_t;

enum : uint32_t {
  BP_BLOB_PARSER_MAG1 = 0xE4761C9Au,
  BP_BLOB_PARSER_MAG2 = 0x88D534BAu,
  BP_BLOB_PARSER_MAG1_DEAD = 0x1B89E365u,
  BP_BLOB_PARSER_MAG2_DEAD = 0x772ACB45u,
};

enum : uint64_t {
  BP_BLOB_PARSER_HASH_BLOCK_COUNT = 64,
  BP_BLOB_PARSER_LOCATIONS_RESERVED = 512,
};

enum : uint8_t { BP_BLOB_PARSER_NO_FILTER = 1 };

struct bp_blob_parser_t {
  uint32_t mag1;
  log_t *log;
  uint64_t max_length;
  uint64_t min_filter_length;
  uint64_t hash_width;
  uint32_t hash_function;  // signature id
  blocklets_object_t *blocklets;
  blocklet_parser_t *owned_partitioner;  // made from the settings when none was given
  bp_pattern_blocklet_matcher_t *matcher;  // borrowed, may be null
  uint8_t verify_pattern;
  uint64_t stream_offset;
  uint64_t high_water;
  bool filtering;
  bp_master_filter_t *master;
  uint8_t *filter_buffer;
  uint64_t filter_buffer_size;
  array_t *meta_blocklets;  // bp_parsed_blocklet_t, each owning its data
  uint64_t meta_next;
  uint64_t next_meta_offset;
  uint64_t handed_out;
  bool in_progress;
  array_t *locations;  // bp_filter_location_t relative to the buffer
  uint64_t absorb_index;
  array_t *boundaries;  // u64 cut offsets in the filtered data
  signature_t *meta_signature;
  const uint8_t *source;
  uint64_t source_length;
  uint64_t source_offset;
  uint64_t blocklet_index;
  uint64_t total;
  uint8_t final;
  uint64_t filtered_out;
  uint64_t consumed;
  uint8_t detected_type;
  uint32_t mag2;
};

uint64_t bp_blob_parser_meta_capacity(uint64_t n);
uint64_t bp_blob_parser_buffer_size(const bp_settings_t *settings);
// The pipeline mode of this platform (0 here, 1 in the Windows build).
uint32_t bp_blob_parser_platform_mode(void);

// partitioner: built by the caller from settings 1 to 4 and still the
// caller's; null makes the parser build (and own) one from the settings,
// after checking the settings' partitioner and lengths (error 10011).
error_stack_t *bp_blob_parser_create(const bp_settings_t *settings, blocklet_parser_t *partitioner,
                                     bp_pattern_blocklet_matcher_t *matcher, bool verify_pattern,
                                     log_t *log, uint8_t filter_type, const rope_t *filter_options,
                                     bp_blob_parser_t **out);
// The same with the pipeline mode chosen (0 to 3, blocklets.h) and, for
// modes 2 and 3, the number of hash workers.
error_stack_t *bp_blob_parser_create_mode(const bp_settings_t *settings,
                                          blocklet_parser_t *partitioner,
                                          bp_pattern_blocklet_matcher_t *matcher,
                                          bool verify_pattern, log_t *log, uint8_t filter_type,
                                          const rope_t *filter_options, uint32_t mode,
                                          uint32_t hash_threads, bp_blob_parser_t **out);
// This platform's mode with hash workers added (2 for 0, 3 for 1).
uint32_t bp_blob_parser_platform_worker_mode(void);
error_stack_t *bp_blob_parser_parse(bp_blob_parser_t *parser, const void *data, uint64_t carried,
                                    uint64_t new_bytes, bool final);
bool bp_blob_parser_next_blocklet(bp_blob_parser_t *parser, bp_parsed_blocklet_t *blocklet);
uint64_t bp_blob_parser_consumed(bp_blob_parser_t *parser);
void bp_blob_parser_wait(bp_blob_parser_t *parser);
uint64_t bp_blob_parser_high_water(bp_blob_parser_t *parser);
uint64_t bp_blob_parser_offset(const bp_blob_parser_t *parser);
void bp_blob_parser_set_offset(bp_blob_parser_t *parser, uint64_t offset);
uint8_t bp_blob_parser_filter_type(const bp_blob_parser_t *parser);
// That type's name: "unfiltered", a registered filter's name or "unknown".
const char *bp_blob_parser_filter_name(const bp_blob_parser_t *parser);
// Between parses, once every blocklet was handed out: the filter buffer
// the last parse's data blocklets point into becomes the caller's (to
// mem_free), and *buffer (mem_alloc'ed, or null) is the one the next
// filtered parse fills, so the caller keeps those blocklets past it
// without a copy. False, and nothing exchanged, while a parse still has
// blocklets to hand out.
bool bp_blob_parser_exchange_filter_buffer(bp_blob_parser_t *parser, uint8_t **buffer,
                                           uint64_t *size);
void bp_blob_parser_destroy(bp_blob_parser_t *parser);
void bp_blob_parser_check(const bp_blob_parser_t *parser);
