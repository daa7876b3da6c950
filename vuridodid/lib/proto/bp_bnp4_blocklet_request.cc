// bp_bnp4_blocklet_request: the blocklet request record, writer and reader.
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"

namespace {

// flags u16, count u32.
const uint64_t kFixed = 6;

// Any status other than BP_BNP4_MATCHED counts as wanted. The writer asks this twice per blocklet,
// once to size the body and once to send it, so the statuses must not change between the two
// passes.
bool wanted(const array_t *statuses, uint64_t i) {
  return static_cast<const bp_bnp4_reply_status_t *>(array_get(statuses, i))->status !=
         BP_BNP4_MATCHED;
}

}  // namespace

// Called at the start of each function here that takes a record, except init, which writes both
// marks itself. The marks sit at the two ends of the struct, so a record never initialised, or
// overwritten at either end, shows up here.
void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request_t *r) {
  RS_ASSERT(r != nullptr, "NULL blocklet request.");
  RS_ASSERT(r->magic1 == BP_BNP4_BLOCKLET_REQUEST_MAGIC1, "MAG1 blocklet request.");
  RS_ASSERT(r->magic2 == BP_BNP4_BLOCKLET_REQUEST_MAGIC2, "MAG2 blocklet request.");
}

void bp_bnp4_blocklet_request_init(bp_bnp4_blocklet_request_t *r) {
  *r = bp_bnp4_blocklet_request_t{};
  r->magic1 = BP_BNP4_BLOCKLET_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_BLOCKLET_REQUEST_MAGIC2;
}

// The old tag and blocklets pointers are overwritten without being freed, so the record should be
// empty when this is called.
void bp_bnp4_blocklet_request_set(bp_bnp4_blocklet_request_t *r, bool echo_bit1, bool echo_bit0,
                                  bool compressed, bp_blob_tag_t *tag, array_t *blocklets) {
  bp_bnp4_blocklet_request_check(r);
  r->echo_bit1 = echo_bit1;
  r->echo_bit0 = echo_bit0;
  r->compressed = compressed;
  r->tag = tag;
  r->blocklets = blocklets;
}

// Needs both pointers: a record fresh from init, or already released, trips the asserts below.
void bp_bnp4_blocklet_request_release(bp_bnp4_blocklet_request_t *r) {
  bp_bnp4_blocklet_request_check(r);
  RS_ASSERT(r->tag != nullptr, "Blob tag is NULL");
  RS_ASSERT(r->blocklets != nullptr, "Parsed blocklet array is NULL");
  bp_blob_tag_destroy(r->tag);
  array_free(r->blocklets);
  // Going back to the initial state drops the freed pointers and restores the marks, so the record
  // can be set again.
  bp_bnp4_blocklet_request_init(r);
}

bool bp_bnp4_blocklet_request_is_empty(const bp_bnp4_blocklet_request_t *r) {
  bp_bnp4_blocklet_request_check(r);
  return !r->echo_bit0 && !r->compressed && r->tag == nullptr && r->blocklets == nullptr;
}

bool bp_bnp4_blocklet_request_echo_bit1(const bp_bnp4_blocklet_request_t *r) {
  bp_bnp4_blocklet_request_check(r);
  return r->echo_bit1;
}

bool bp_bnp4_blocklet_request_echo_bit0(const bp_bnp4_blocklet_request_t *r) {
  bp_bnp4_blocklet_request_check(r);
  return r->echo_bit0;
}

// Works in two passes, because the head carries the body length and the count precedes the
// entries: the first pass sizes and counts the wanted blocklets, the second writes them. If
// nothing from first on is wanted, a request with count 0 still goes out, and
// bp_bnp4_blocklet_request_read refuses such a request.
error_stack_t *bp_bnp4_blocklet_request_write(const bp_bnp4_blocklet_request_t *r,
                                              uint32_t version, transact_t *tr, uint32_t channel,
                                              uint64_t first, const array_t *statuses, log_t *log,
                                              uint32_t *count) {
  bp_bnp4_blocklet_request_check(r);
  *count = 0;
  uint64_t n = r->blocklets != nullptr ? array_count(r->blocklets) : 0;
  // Blocklet i is judged by status i, so a shorter status array would be read past its end.
  RS_ASSERT(array_count(statuses) >= n, "Blocklet request statuses.");
  bool long_form = bp_bnp4_long_form(version);
  uint64_t body = kFixed + bp_bnp4_blob_tag_wire_size(r->tag);
  uint32_t entries = 0;
  for (uint64_t i = first; i < n; i++) {
    if (!wanted(statuses, i)) continue;
    auto *b = static_cast<const bp_parsed_blocklet_t *>(array_get(r->blocklets, i));
    body += long_form ? bp_bnp4_request_entry_size2(b) : bp_bnp4_request_entry_size4(b);
    entries++;
  }
  // The sum is kept in 64 bits so that this check sees the true size before the cast to the 32-bit
  // length field.
  RS_ASSERT(body <= UINT32_MAX, "Blocklet request too large.");
  uint32_t command = long_form ? BP_BNP4_BLOCKLET_REQUEST_V3 : BP_BNP4_BLOCKLET_REQUEST_V1;
  error_stack_t *e = bp_bnp4_write_command(tr, channel, command, static_cast<uint32_t>(body));
  uint16_t flags = static_cast<uint16_t>((r->echo_bit0 ? 0x01 : 0) | (r->compressed ? 0x04 : 0));
  if (e == nullptr) e = tr_write_u16(tr, channel, flags);
  if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, channel, r->tag);
  if (e == nullptr) e = tr_write_u32(tr, channel, entries);
  // Must pick the same blocklets as the sizing loop, or the length and count already written would
  // be wrong.
  for (uint64_t i = first; e == nullptr && i < n; i++)
    if (wanted(statuses, i))
      e = bp_bnp4_write_request_entry(
          tr, channel, static_cast<const bp_parsed_blocklet_t *>(array_get(r->blocklets, i)));
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  if (e != nullptr) return e;
  *count = entries;
  bp_bnp4_log(log, LOG_LEVEL_DEBUG_1, "Blocklet request write [%u]", entries);
  return nullptr;
}

error_stack_t *bp_bnp4_blocklet_request_read(transact_t *tr, uint32_t channel, log_t *log,
                                             bp_bnp4_blocklet_request_t *r, uint64_t max_count) {
  bp_bnp4_blocklet_request_check(r);
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && command != BP_BNP4_BLOCKLET_REQUEST_V1 && command != BP_BNP4_BLOCKLET_REQUEST_V3)
    e = bp_bnp4_error("Unexpected command received.");
  // V1 entries are two bytes longer than V3 ones. The extra goes into the least entry size for the
  // count check and into the parsing of each entry.
  const uint64_t extra = command == BP_BNP4_BLOCKLET_REQUEST_V1 ? 2 : 0;
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, length);
  uint16_t flags = 0;
  uint32_t count = 0;
  bp_blob_tag_t *tag = nullptr;
  array_t *blocklets = nullptr;
  if (e == nullptr) e = bp_bnp4_body_u16(&body, &flags);
  if (e == nullptr) e = bp_bnp4_body_tag(&body, true, &tag);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &count);
  if (e == nullptr && count == 0) e = bp_bnp4_error("Received blocklet request with zero blocklets");
  if (e == nullptr)
    e = bp_bnp4_body_check_count(&body, count, 2 + BP_BNP4_ENTRY_FIXED + extra, max_count,
                                 "Blocklet request");
  // Allocated only once the count has been accepted, and filled as entries are parsed, so a large
  // count alone reserves nothing.
  if (e == nullptr) blocklets = array_new(sizeof(bp_parsed_blocklet_t));
  for (uint32_t i = 0; e == nullptr && i < count; i++) {
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_zero(&b);
    e = bp_bnp4_body_entry(&body, extra, &b);
    if (e == nullptr) array_append(blocklets, &b);
  }
  if (e == nullptr) {
    bp_bnp4_log(log, LOG_LEVEL_DEBUG_1, "Blocklet request read [%u]", count);
    e = bp_bnp4_body_finish(&body);
  }
  // The record has not been touched yet, so whatever was parsed is still owned here and is freed
  // here.
  if (e != nullptr) {
    if (blocklets != nullptr) array_free(blocklets);
    if (tag != nullptr) bp_blob_tag_destroy(tag);
    return e;
  }
  // Ownership passes to the record only after the whole body was accepted. Flags of 0x05, for
  // example, set echo_bit0 and compressed and leave echo_bit1 false.
  bp_bnp4_blocklet_request_set(r, (flags & 0x02) != 0, (flags & 0x01) != 0, (flags & 0x04) != 0,
                               tag, blocklets);
  return nullptr;
}
