// bp_bnp4_tag_reply: the tag reply writer, reader and record.
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/proto/bp_trans.h"

// The magics are the record's first and last fields, so an overwrite that runs into either end
// trips an assertion. The FREED values set by destroy do not pass either.
void bp_bnp4_tag_reply_check(const bp_bnp4_tag_reply_t *r) {
  RS_ASSERT(r != nullptr, "NULL object.");
  RS_ASSERT(r->magic1 == BP_BNP4_TAG_REPLY_MAGIC1, "Magic 1.");
  RS_ASSERT(r->magic2 == BP_BNP4_TAG_REPLY_MAGIC2, "Magic 2.");
}

// The 2 is the reply type. This sum must match what bp_bnp4_tag_reply_write sends, since the frame
// header announces it before the fields follow.
uint64_t bp_bnp4_tag_reply_body_length(const bp_blob_tag_t *tag, error_stack_t *error) {
  return bp_bnp4_blob_tag_wire_size(tag) + bp_trans_error_wire_size(error) + 2;
}

// The order is tag, type, error, the same as in the reader. Neither tag nor error is freed here;
// the tag server frees its error after the call.
error_stack_t *bp_bnp4_tag_reply_write(const bp_blob_tag_t *tag, uint16_t type,
                                       error_stack_t *error, transact_t *tr, uint32_t channel) {
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_TAG_REPLY,
                                           static_cast<uint32_t>(bp_bnp4_tag_reply_body_length(tag, error)));
  if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, channel, tag);
  if (e == nullptr) e = tr_write_u16(tr, channel, type);
  if (e == nullptr) e = bp_trans_write_error_code(tr, channel, error);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  return e;
}

error_stack_t *bp_bnp4_tag_reply_read(bp_bnp4_tag_reply_t **record, transact_t *tr,
                                      uint32_t channel) {
  *record = nullptr;
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && command != BP_BNP4_TAG_REPLY) e = bp_bnp4_error("Unexpected command received.");
  // This runs even when the header was refused; the reads that follow are each guarded by e.
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, length);
  bp_blob_tag_t *tag = nullptr;
  uint16_t type = 0;
  error_stack_t *error = nullptr;
  if (e == nullptr) e = bp_bnp4_body_tag(&body, false, &tag);
  if (e == nullptr) e = bp_bnp4_body_u16(&body, &type);
  if (e == nullptr) e = bp_bnp4_body_error(&body, &error);
  if (e == nullptr) e = bp_bnp4_body_finish(&body);
  // A later field can fail after the tag or error was already built, so both are released here.
  if (e != nullptr) {
    if (tag != nullptr) bp_blob_tag_destroy(tag);
    es_free(error);
    return e;
  }
  // The record is allocated last, once nothing more can be refused, and takes over tag and error
  // as they are.
  auto *r = static_cast<bp_bnp4_tag_reply_t *>(mem_alloc(sizeof(bp_bnp4_tag_reply_t)));
  r->magic1 = BP_BNP4_TAG_REPLY_MAGIC1;
  r->magic2 = BP_BNP4_TAG_REPLY_MAGIC2;
  r->tag = tag;
  r->type = type;
  r->error = error;
  *record = r;
  return nullptr;
}

void bp_bnp4_tag_reply_destroy(bp_bnp4_tag_reply_t *r) {
  if (r == nullptr) return;
  bp_bnp4_tag_reply_check(r);
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  // The error may be null here, as it may on the reader's failure path.
  es_free(r->error);
  r->magic1 = BP_BNP4_TAG_REPLY_MAGIC1_FREED;
  r->magic2 = BP_BNP4_TAG_REPLY_MAGIC2_FREED;
  mem_free(r);
}
