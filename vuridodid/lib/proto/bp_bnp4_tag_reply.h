// bp_bnp4_tag_reply: the BNP4 tag reply (command 2): whether the target
// holds the BLOB a tag request named. The reader allocates the record; the
// caller frees it with bp_bnp4_tag_reply_destroy.
//
// Callers may rely on: the reader refuses a body too short for its fields,
// a tag wider than 32 bytes and an error field running past the body, and
// allocates nothing on failure. REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

enum : uint32_t {
  BP_BNP4_TAG_REPLY_MAGIC1 = 0x2EA6B14Bu,
  BP_BNP4_TAG_REPLY_MAGIC2 = 0x4E194F4Fu,
  BP_BNP4_TAG_REPLY_MAGIC1_FREED = 0xD1594EB4u,
  BP_BNP4_TAG_REPLY_MAGIC2_FREED = 0xB1E6B0B0u,
};

// Reply types.
enum : uint16_t {
  BP_BNP4_TAG_HELD = 1,
  BP_BNP4_TAG_NOT_HELD = 2,
  BP_BNP4_TAG_CORRUPT = 3,
  BP_BNP4_TAG_FAILED = 4,
  BP_BNP4_TAG_HELD_REFERENCED = 5,
  BP_BNP4_TAG_HELD_UNREFERENCED = 6,
};

struct bp_bnp4_tag_reply_t {
  uint32_t magic1;
  bp_blob_tag_t *tag;    // or null
  uint16_t type;
  error_stack_t *error;  // or null
  uint32_t magic2;
};

void bp_bnp4_tag_reply_check(const bp_bnp4_tag_reply_t *record);
uint64_t bp_bnp4_tag_reply_body_length(const bp_blob_tag_t *tag, error_stack_t *error);
// Writes the frame and body and flushes.
error_stack_t *bp_bnp4_tag_reply_write(const bp_blob_tag_t *tag, uint16_t type,
                                       error_stack_t *error, transact_t *tr, uint32_t channel);
error_stack_t *bp_bnp4_tag_reply_read(bp_bnp4_tag_reply_t **record, transact_t *tr,
                                      uint32_t channel);
void bp_bnp4_tag_reply_destroy(bp_bnp4_tag_reply_t *record);
