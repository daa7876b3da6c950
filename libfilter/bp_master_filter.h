// bp_master_filter: runs the registered filters over a backup stream, buffer
// after buffer, and appends to the caller's array where header metadata,
// blocklet boundaries and split headers lie in each buffer.
//
// It finds the first header by magic (auto-detection over the enabled
// filters, or a directed filter), then stays locked on that filter and walks
// from header to header by the offsets the filter reports, across buffer
// ends. After scan_window bytes without a header it passes over skip_length
// bytes unsearched. The first filter that yields a header keeps the stream
// for the life of the context.
//
// Callers may rely on: the stream bytes are never changed or copied (only the
// first bytes of a split header are kept); every inconsistency a filter
// reports is logged at Debug and filtering goes on; locations of one call are
// relative to the buffer of that call (kind 2 and a header completed from a
// split one may start before it). REQUIRES: one thread at a time per master
// filter; the framework (bp_filter_library_initialise) started.
#pragma once

#include <cstdint>

#include "libfilter/bp_filter.h"

struct array_t;
struct log_t;
struct rope_t;
struct scanner_t;

enum : uint32_t {
  BP_MASTER_FILTER_MAGIC1 = 0xDE0AF6F7u,
  BP_MASTER_FILTER_MAGIC2 = 0x93B40F4Du,
  BP_MASTER_FILTER_MAGIC1_FREED = 0x21F50908u,
  BP_MASTER_FILTER_MAGIC2_FREED = 0x6C4BF0B2u,
  BP_FILTER_MAGIC1 = 0xC977C1AEu,
  BP_FILTER_MAGIC2 = 0x9CFBCB28u,
  BP_FILTER_MAGIC1_FREED = 0x36883E51u,
  BP_FILTER_MAGIC2_FREED = 0x630434D7u,
  BP_FILTER_DEFAULT_SCAN_WINDOW = 0x100000u,   // FilterScanWindow, 1 MiB
  BP_FILTER_DEFAULT_SKIP_LENGTH = 0x1400000u,  // FilterSkipLength, 20 MiB
};

// Results of bp_master_filter_find_next.
enum {
  BP_MASTER_FILTER_IDLE = 0,       // no filters, no data or an empty buffer
  BP_MASTER_FILTER_SEARCHING = 1,  // still looking for a magic
  BP_MASTER_FILTER_LOCKED = 2,     // walking headers at the end of the buffer
  BP_MASTER_FILTER_SKIPPING = 3,   // filtering off, or in a skip
};

// The filter context: the state of one stream's filtering.
struct bp_filter_t {
  uint32_t magic1;
  uint32_t scan_window;     // W
  uint64_t window_scanned;  // S
  uint32_t skip_length;     // K
  uint64_t skipped;         // U
  const bp_filter_registration_t *directed;
  const bp_filter_registration_t *active;
  const scanner_t *active_scanner;
  void *instance;
  bp_filter_header_state_t state;  // carried across buffers
  uint8_t *partial;                // first bytes of a split header
  uint32_t partial_size;           // the largest header_size
  uint32_t partial_held;           // of them, the bytes just before the current buffer
  uint64_t headers_reported, boundaries_reported, padding_reported, headers_found, not_headers,
      partials_kept, skips;
  uint64_t meta_data_bytes, padding_bytes, bytes_filtered;
  uint8_t locked;
  log_t *log;
  bp_filter_options_t options;
  uint64_t reserved;
  uint64_t enable_mask;
  uint32_t magic_offset;  // of the last accepted match
  uint32_t magic2;
};

struct bp_master_filter_t {
  uint32_t magic1;
  uint32_t scan_window;
  uint32_t skip_length;
  log_t *log;
  int filter_type;
  bp_filter_t *filter;  // made at the first search
  rope_t *options;      // copy, or null
  uint64_t enable_mask;
  uint32_t magic2;
};

// The parser side reads FilterScanWindow (143), DisabledFilters (90) and
// FilterSkipLength (144) and hands them here; a negative scan window is
// stored as 0xFFFFFFFF, 0 turns filtering off. options may be null. Never
// fails.
bp_master_filter_t *bp_master_filter_new(int64_t scan_window, uint32_t skip_length,
                                         uint64_t enable_mask, int filter_type,
                                         const rope_t *options, log_t *log);
void bp_master_filter_check(const bp_master_filter_t *master);
// Filters one buffer; appends its locations (bp_filter_location_t) and
// returns one of BP_MASTER_FILTER_*.
int bp_master_filter_find_next(bp_master_filter_t *master, const uint8_t *data, uint64_t length,
                               array_t *locations);
// The stream moved: the next buffer is searched from its start (for the
// magic of a filter that has already found a header, if any).
void bp_master_filter_reset(bp_master_filter_t *master);
void bp_master_filter_destroy(bp_master_filter_t *master);

// The filter context itself.
bp_filter_t *bp_filter_create(const rope_t *options, int filter_type, uint32_t scan_window,
                              uint32_t skip_length, log_t *log);
void bp_filter_check(const bp_filter_t *filter);
int bp_filter_find_next(bp_filter_t *filter, const uint8_t *data, uint64_t length,
                        array_t *locations);
void bp_filter_destroy(bp_filter_t *filter);
