// What the store stream's files share: the stream record, and the write
// path's checks and seeks that appending another BLOB's segments takes
// too. Not for other callers: their contract is bp_store_stream.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

struct bp_store_stream_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  bp_vuridodid_t *vuridodid;
  bp_store_parsed_t *store;
  bp_blob_parser_t *parser;
  uint16_t shift;
  uint32_t tag_algorithm;
  signature_t *stream_hash;  // algorithm 0
  std::vector<uint8_t> carry;
  uint64_t carry_seen;  // carry bytes the parser was given already
  std::vector<bp_parsed_blocklet_t> parsed;  // the blocklets of the last parse, stored as one run
  uint64_t carry_limit;  // the buffered write parses once this much waits
  uint64_t direct_held;  // bytes of the last direct write its caller still holds
  bool error_state;
  bool has_tag;
  std::vector<uint8_t> tag;
  uint64_t write_offset;
  uint64_t store_position;
  uint64_t appended_end;
  uint64_t max_length;
  uint64_t tag_width;
  bp_defer_blob_stitches_t *stitches;
  std::map<std::string, bp_blob_record_t *> protected_blobs;
  uint64_t protect_limit;
  uint64_t segments;
  uint32_t magic2;
};

namespace bp_store_stream_part {

// Asserts the magic numbers.
void check(const bp_store_stream_t *s);
std::string hex_of(const uint8_t *bytes, uint64_t n);
// A tag's key in the map of protected sources.
std::string key_of(const uint8_t *tag, uint64_t width);
// Parses and stores what the carry buffer holds, to its end.
error_stack_t *flush_carry(bp_store_stream_t *s, log_t *log);
// Brings the parser and the store to the write offset, the carry stored first.
error_stack_t *pending_seek(bp_store_stream_t *s, log_t *log);
// Refuses a stream in the error state or past its tag.
error_stack_t *usable(bp_store_stream_t *s);
// Enters the error state when e is set; returns e.
error_stack_t *failed(bp_store_stream_t *s, log_t *log, error_stack_t *e);

// Appended segments (bp_store_stream_append.cc).
// Every deferred stitch, source by source, at the tag.
error_stack_t *run_all_stitches(bp_store_stream_t *s, log_t *log);
// Forgets the deferred stitches and releases the protected sources.
void drop_stitches(bp_store_stream_t *s);

}  // namespace bp_store_stream_part
