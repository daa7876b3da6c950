// bp_store_options: the options of one store stream as the caller gives them
// (filter mode and options) and as the store honours them; records shared by
// the handle layer, the stream transaction and every back end of the store
// seam (bp_local_store.h).
#pragma once

#include <cstdint>

// Filter modes: 1 none, 3 metadata, 4 metadata with random data.
struct bp_stream_filter_options_t {
  uint8_t filter_mode;
  const void *filter_list;  // handed to the parser, never sent
  uint16_t shift;           // added to every 16-bit word; 0 none
};

struct bp_store_options_t {
  uint8_t check_data;
  uint8_t skip_compaction;
  uint8_t skip_compression;
  uint8_t skip_deduplication;
  uint8_t unfiltered;
  uint8_t use_blob_budget;
  int32_t reference_count;
};

// (1, none, 0) and (0, 0, 0, 0, 1, 1, 1).
void bp_stream_filter_options_init(bp_stream_filter_options_t *options);
void bp_store_options_init(bp_store_options_t *options);
