// bp_bnp4_menu_request: the menu request record, writer and reader.
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"

#include <cinttypes>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"

namespace {

// flags u16, offset u32, count u32, BLOB length u64.
const uint64_t kFixed = 18;

// Folds seven switches into the 16-bit word sent on the wire, one bit per switch, so store + first
// + finish gives 0x10 | 0x01 | 0x02 = 0x13. The ORed values are ints after promotion, hence the
// cast back. It checks no combination; the tag/finish conflict is caught in
// bp_bnp4_menu_request_set.
uint16_t flags_of(bool store, bool skip_compression, bool first, bool tag_flag, bool finish,
                  bool compressed, bool skipped_filter) {
  return static_cast<uint16_t>((store ? BP_BNP4_MENU_STORE : 0) |
                               (skip_compression ? BP_BNP4_MENU_SKIP_COMPRESSION : 0) |
                               (first ? BP_BNP4_MENU_OPEN : 0) | (tag_flag ? BP_BNP4_MENU_TAG : 0) |
                               (finish ? BP_BNP4_MENU_FINISH : 0) |
                               (compressed ? BP_BNP4_MENU_COMPRESSED : 0) |
                               (skipped_filter ? BP_BNP4_MENU_SKIPPED_FILTER : 0));
}

// A null array counts as zero, so a menu that carries just a tag or a finish flag needs no array
// at all.
uint64_t count_of(const bp_bnp4_menu_request_t *r) {
  return r->blocklets != nullptr ? array_count(r->blocklets) : 0;
}

// Needs a non-null array and i below count_of(r). The loops in this file get both from count_of,
// which yields 0 for a null array and so skips the call.
const bp_parsed_blocklet_t *blocklet_at(const bp_bnp4_menu_request_t *r, uint64_t i) {
  return static_cast<const bp_parsed_blocklet_t *>(array_get(r->blocklets, i));
}

// The record is checked before its flags are read, so the public predicates below inherit the null
// and magic assertions from here.
bool has(const bp_bnp4_menu_request_t *r, uint16_t bit) {
  bp_bnp4_menu_request_check(r);
  return (r->flags & bit) != 0;
}

}  // namespace

// The two magics are the first and last members of the record, so an overrun at either end tends
// to show here. Destroy overwrites both with their complements, which makes a stale pointer to a
// freed record fail the same test.
void bp_bnp4_menu_request_check(const bp_bnp4_menu_request_t *r) {
  RS_ASSERT(r != nullptr, "NULL menu request.");
  RS_ASSERT(r->magic1 == BP_BNP4_MENU_REQUEST_MAGIC1, "MAG1 menu request.");
  RS_ASSERT(r->magic2 == BP_BNP4_MENU_REQUEST_MAGIC2, "MAG2 menu request.");
}

// Value-initialisation nulls the blocklets and tag before the magics go in. Both steps must
// precede any set, clear or read, since those check the magics and free whatever the two pointers
// hold.
bp_bnp4_menu_request_t *bp_bnp4_menu_request_create(void) {
  auto *r = static_cast<bp_bnp4_menu_request_t *>(mem_alloc(sizeof(bp_bnp4_menu_request_t)));
  *r = bp_bnp4_menu_request_t{};
  r->magic1 = BP_BNP4_MENU_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_MENU_REQUEST_MAGIC2;
  return r;
}

// Replaces the whole content: the old blocklets and tag are freed by the clear, then the new ones
// are adopted without a copy. Passing the array or tag the record already holds would leave it
// with freed memory.
void bp_bnp4_menu_request_set(bp_bnp4_menu_request_t *r, bool store, bool skip_compression,
                              bool first, bool tag_flag, bool finish, bool compressed,
                              bool skipped_filter, array_t *blocklets, uint64_t offset,
                              bp_blob_tag_t *tag, uint64_t blob_length) {
  bp_bnp4_menu_request_check(r);
  // A menu either fixes the tag or finishes the BLOB. The reader refuses the same pair with an
  // error, because there it is the peer's input and not a caller's mistake.
  RS_ASSERT(!(tag_flag && finish), "Conflicting menu flags.");
  bp_bnp4_menu_request_clear(r);
  r->flags = flags_of(store, skip_compression, first, tag_flag, finish, compressed, skipped_filter);
  r->blocklets = blocklets;
  r->offset = offset;
  r->tag = tag;
  r->blob_length = blob_length;
}

bp_bnp4_menu_request_t *bp_bnp4_menu_request_new(bool store, bool skip_compression, bool first,
                                                 bool tag_flag, bool finish, bool compressed,
                                                 bool skipped_filter, array_t *blocklets,
                                                 uint64_t offset, bp_blob_tag_t *tag,
                                                 uint64_t blob_length) {
  bp_bnp4_menu_request_t *r = bp_bnp4_menu_request_create();
  bp_bnp4_menu_request_set(r, store, skip_compression, first, tag_flag, finish, compressed,
                           skipped_filter, blocklets, offset, tag, blob_length);
  return r;
}

// Frees the owned array and tag and resets the fields but keeps the magics, so the record can be
// set or read again. Nulling the pointers makes a second clear harmless.
void bp_bnp4_menu_request_clear(bp_bnp4_menu_request_t *r) {
  bp_bnp4_menu_request_check(r);
  if (r->blocklets != nullptr) array_free(r->blocklets);
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  r->blocklets = nullptr;
  r->tag = nullptr;
  r->flags = 0;
  r->offset = 0;
  r->blob_length = 0;
}

// Null is accepted. The clear has to run while the magics are still valid, since it checks them;
// they are inverted just before the memory goes back.
void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request_t *r) {
  if (r == nullptr) return;
  bp_bnp4_menu_request_clear(r);
  r->magic1 = ~BP_BNP4_MENU_REQUEST_MAGIC1;
  r->magic2 = ~BP_BNP4_MENU_REQUEST_MAGIC2;
  mem_free(r);
}

uint64_t bp_bnp4_menu_request_body_length(const bp_bnp4_menu_request_t *r, uint32_t version) {
  bp_bnp4_menu_request_check(r);
  // Starts from the 18 fixed bytes and the tag's wire size, then adds a record size per blocklet,
  // chosen by whether the version uses the long form. Write uses the result for the command head
  // and its 32-bit limit.
  uint64_t length = kFixed + bp_bnp4_blob_tag_wire_size(r->tag);
  for (uint64_t i = 0; i < count_of(r); i++)
    length += bp_bnp4_long_form(version) ? bp_bnp4_blocklet_record_size2(blocklet_at(r, i))
                                         : bp_bnp4_blocklet_record_size4(blocklet_at(r, i));
  return length;
}

error_stack_t *bp_bnp4_menu_request_write(const bp_bnp4_menu_request_t *r, uint32_t version,
                                          transact_t *tr, uint32_t channel, log_t *log,
                                          uint64_t *data_bytes) {
  *data_bytes = 0;
  uint64_t count = count_of(r);
  uint64_t body = bp_bnp4_menu_request_body_length(r, version);
  // Body length and offset are 64-bit here but travel as u32. The assertion stops a value above
  // 4294967295 from being cut silently by the casts below.
  RS_ASSERT(body <= UINT32_MAX && r->offset <= UINT32_MAX, "Menu request too large.");
  uint32_t command = bp_bnp4_long_form(version) ? BP_BNP4_MENU_REQUEST_V3 : BP_BNP4_MENU_REQUEST_V1;
  error_stack_t *e = bp_bnp4_write_command(tr, channel, command, static_cast<uint32_t>(body));
  uint8_t fixed[kFixed];
  // The fields sit at 0, 2, 6 and 10: 2 + 4 + 4 + 8 = 18 bytes fill kFixed exactly. They are
  // big-endian and in the order in which the reader takes them.
  en_store_be16(fixed, r->flags);
  en_store_be32(fixed + 2, static_cast<uint32_t>(r->offset));
  en_store_be32(fixed + 6, static_cast<uint32_t>(count));
  en_store_be64(fixed + 10, r->blob_length);
  if (e == nullptr) e = tr_write_raw(tr, channel, fixed, kFixed);
  if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, channel, r->tag);
  // The first failing write ends the loop. The running data total may then cover part of the menu,
  // so the error branch below sets it back to zero.
  for (uint64_t i = 0; e == nullptr && i < count; i++) {
    e = bp_bnp4_write_blocklet(tr, channel, blocklet_at(r, i));
    *data_bytes += bp_bnp4_blocklet_length(blocklet_at(r, i));
  }
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  if (e != nullptr) {
    *data_bytes = 0;
    return e;
  }
  bp_bnp4_log(log, LOG_LEVEL_DEBUG_1, "Menu request write [%u at %" PRIu64 "]",
             static_cast<unsigned>(count), r->offset);
  return nullptr;
}

error_stack_t *bp_bnp4_menu_request_read(bp_bnp4_menu_request_t *r, uint32_t command,
                                         transact_t *tr, uint32_t channel, log_t *log,
                                         uint64_t body_length, uint64_t max_count) {
  // Emptying the record first, and filling it only after the last check, is what leaves it empty
  // on every error return.
  bp_bnp4_menu_request_clear(r);
  if (command != BP_BNP4_MENU_REQUEST_V1 && command != BP_BNP4_MENU_REQUEST_V3)
    return bp_bnp4_error("Unexpected command received.");
  // Records under the V1 command are 2 bytes longer than under V3. The same number feeds the count
  // check and the parsing of each blocklet, so the two must stay together.
  const uint64_t extra = command == BP_BNP4_MENU_REQUEST_V1 ? 2 : 0;
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, body_length);
  uint16_t flags = 0;
  uint32_t offset = 0, count = 0;
  uint64_t blob_length = 0;
  bp_blob_tag_t *tag = nullptr;
  array_t *blocklets = nullptr;
  error_stack_t *e = bp_bnp4_body_u16(&body, &flags);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &offset);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &count);
  // A menu without blocklets makes sense just as a tag or finish marker. With count 0, flags 0x12
  // (store, finish) pass while 0x11 (store, open) are refused.
  if (e == nullptr && count == 0 && (flags & (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG)) == 0)
    e = es_new(ES_CODE_VD_NET_PROTOCOL, "Inconsistent BNP4 menu state. No flag set on empty menu.");
  if (e == nullptr && (flags & BP_BNP4_MENU_FINISH) != 0 && (flags & BP_BNP4_MENU_TAG) != 0)
    e = bp_bnp4_error("Conflicting menu flags.");
  if (e == nullptr) e = bp_bnp4_body_u64(&body, &blob_length);
  if (e == nullptr) e = bp_bnp4_body_tag(&body, false, &tag);
  // This comes after the tag is read, when the records are what is left of the body. For V1 the
  // smallest record is 2 + BP_BNP4_RECORD_FIXED + 2 bytes, and the count is held against that and
  // against max_count before the loop trusts it.
  if (e == nullptr)
    e = bp_bnp4_body_check_count(&body, count, 2 + BP_BNP4_RECORD_FIXED + extra, max_count,
                                 "Menu request");
  // Created even for count 0, so a successful read leaves an empty array and not a null one.
  if (e == nullptr) blocklets = array_new(sizeof(bp_parsed_blocklet_t));
  for (uint32_t i = 0; e == nullptr && i < count; i++) {
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_zero(&b);
    e = bp_bnp4_body_blocklet(&body, extra, &b);
    if (e == nullptr) array_append(blocklets, &b);
  }
  if (e == nullptr) e = bp_bnp4_body_finish(&body);
  // Up to here the array and tag belong to this function alone, so any failure frees them here and
  // the record needs no undoing.
  if (e != nullptr) {
    if (blocklets != nullptr) array_free(blocklets);
    if (tag != nullptr) bp_blob_tag_destroy(tag);
    return e;
  }
  bp_bnp4_log(log, LOG_LEVEL_DEBUG_1, "Menu request read [%u at %u]", count,
             offset);
  // Ownership of the array and tag passes to the record. Nothing after this point can fail.
  r->flags = flags;
  r->blocklets = blocklets;
  r->offset = offset;
  r->tag = tag;
  r->blob_length = blob_length;
  return nullptr;
}

bool bp_bnp4_menu_request_is_open(const bp_bnp4_menu_request_t *r) { return has(r, BP_BNP4_MENU_OPEN); }
bool bp_bnp4_menu_request_is_finish(const bp_bnp4_menu_request_t *r) { return has(r, BP_BNP4_MENU_FINISH); }
bool bp_bnp4_menu_request_is_skip_compression(const bp_bnp4_menu_request_t *r) {
  return has(r, BP_BNP4_MENU_SKIP_COMPRESSION);
}
bool bp_bnp4_menu_request_is_compressed(const bp_bnp4_menu_request_t *r) {
  return has(r, BP_BNP4_MENU_COMPRESSED);
}
bool bp_bnp4_menu_request_is_store(const bp_bnp4_menu_request_t *r) { return has(r, BP_BNP4_MENU_STORE); }
bool bp_bnp4_menu_request_is_skipped_filter(const bp_bnp4_menu_request_t *r) {
  return has(r, BP_BNP4_MENU_SKIPPED_FILTER);
}
bool bp_bnp4_menu_request_is_tag(const bp_bnp4_menu_request_t *r) { return has(r, BP_BNP4_MENU_TAG); }
