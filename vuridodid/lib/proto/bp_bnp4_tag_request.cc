// bp_bnp4_tag_request: the tag request record, writer and reader.
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {
// flags u16, BLOB length u64, references u32.
const uint64_t kFixed = 14;

// Width 0 is turned into a null pointer, the form in which the length and write helpers are told
// of a missing tag. The pointer leads into the record and lasts no longer than it.
const bp_blob_tag_t *tag_or_null(const bp_bnp4_tag_request_t *r) {
  return r->tag.width > 0 ? &r->tag : nullptr;
}
}  // namespace

void bp_bnp4_tag_request_check(const bp_bnp4_tag_request_t *r) {
  RS_ASSERT(r != nullptr, "NULL tag request.");
  RS_ASSERT(r->magic1 == BP_BNP4_TAG_REQUEST_MAGIC1, "MAG1 tag request.");
  RS_ASSERT(r->magic2 == BP_BNP4_TAG_REQUEST_MAGIC2, "MAG2 tag request.");
}

// This must come before set, read, write or the body length, which all assert the magics.
void bp_bnp4_tag_request_init(bp_bnp4_tag_request_t *r) {
  *r = bp_bnp4_tag_request_t{};
  r->magic1 = BP_BNP4_TAG_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_TAG_REQUEST_MAGIC2;
  bp_blob_tag_init(&r->tag, nullptr, 0);
}

// The bytes are copied into the record's own tag, so the caller may destroy its tag straight
// afterwards, as the reader does.
void bp_bnp4_tag_request_set(bp_bnp4_tag_request_t *r, bool corrupt, uint32_t references,
                             const bp_blob_tag_t *tag, uint64_t blob_length) {
  bp_bnp4_tag_request_check(r);
  r->corrupt = corrupt;
  r->references = references;
  if (tag != nullptr)
    bp_blob_tag_set(&r->tag, bp_blob_tag_get_bytes(tag), bp_blob_tag_get_width(tag));
  else
    bp_blob_tag_set(&r->tag, nullptr, 0);
  r->blob_length = blob_length;
}

// The fixed part is 2 + 8 + 4 = 14 bytes, to which the tag's size on the wire is added. It must
// stay equal to what the writer sends.
uint64_t bp_bnp4_tag_request_body_length(const bp_bnp4_tag_request_t *r) {
  bp_bnp4_tag_request_check(r);
  return bp_bnp4_blob_tag_wire_size(tag_or_null(r)) + kFixed;
}

error_stack_t *bp_bnp4_tag_request_write(const bp_bnp4_tag_request_t *r, transact_t *tr,
                                         uint32_t channel) {
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_TAG_REQUEST,
                                           static_cast<uint32_t>(bp_bnp4_tag_request_body_length(r)));
  // The fields go out as flags, tag, BLOB length, references; the tag sits between the fixed
  // fields, so the reader must keep the same order.
  if (e == nullptr) e = tr_write_u16(tr, channel, static_cast<uint16_t>(r->corrupt ? 1 : 0));
  if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, channel, tag_or_null(r));
  // The last two fields are adjacent and go out in one write: 8 bytes of length, then 4 of
  // references at offset 8.
  uint8_t tail[12];
  en_store_be64(tail, r->blob_length);
  en_store_be32(tail + 8, r->references);
  if (e == nullptr) e = tr_write_raw(tr, channel, tail, sizeof tail);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  return e;
}

// The record must have been initialised. It is changed only after the whole body has been
// accepted, so on failure it keeps its earlier values.
error_stack_t *bp_bnp4_tag_request_read(bp_bnp4_tag_request_t *r, transact_t *tr,
                                        uint32_t channel) {
  bp_bnp4_tag_request_check(r);
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && command != BP_BNP4_TAG_REQUEST) e = bp_bnp4_error("Unexpected command received.");
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, length);
  uint16_t flags = 0;
  bp_blob_tag_t *tag = nullptr;
  uint64_t blob_length = 0;
  uint32_t references = 0;
  if (e == nullptr) e = bp_bnp4_body_u16(&body, &flags);
  if (e == nullptr) e = bp_bnp4_body_tag(&body, false, &tag);
  if (e == nullptr) e = bp_bnp4_body_u64(&body, &blob_length);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &references);
  if (e == nullptr) e = bp_bnp4_body_finish(&body);
  // Only the corrupt bit is looked at: flags of 3 give corrupt true, flags of 2 give false, and
  // other bits do not cause a refusal.
  if (e == nullptr) bp_bnp4_tag_request_set(r, (flags & BP_BNP4_TAG_REQUEST_CORRUPT) != 0, references, tag, blob_length);
  // This tag was only a temporary copy and is released on success and failure alike.
  if (tag != nullptr) bp_blob_tag_destroy(tag);
  return e;
}
