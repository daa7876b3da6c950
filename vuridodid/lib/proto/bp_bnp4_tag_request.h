// bp_bnp4_tag_request: the BNP4 tag request (command 1): a replicating
// source asks whether the target already holds a whole BLOB, and how many
// references to add when it does.
//
// Callers may rely on: the reader refuses a body too short for its fields
// and a tag wider than 32 bytes before reading them. The record is plain
// (no allocation). REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

enum : uint32_t {
  BP_BNP4_TAG_REQUEST_MAGIC1 = 0x257F70DCu,
  BP_BNP4_TAG_REQUEST_MAGIC2 = 0xA4DB34ADu,
  BP_BNP4_TAG_REQUEST_CORRUPT = 0x1,  // the source's copy is "Possibly Corrupt"
};

struct bp_bnp4_tag_request_t {
  uint32_t magic1;
  bool corrupt;
  uint32_t references;   // to add on the target (0: none)
  bp_blob_tag_t tag;     // width 0: no tag
  uint64_t blob_length;
  uint32_t magic2;
};

void bp_bnp4_tag_request_init(bp_bnp4_tag_request_t *record);
void bp_bnp4_tag_request_check(const bp_bnp4_tag_request_t *record);
// Copies the tag (null: none).
void bp_bnp4_tag_request_set(bp_bnp4_tag_request_t *record, bool corrupt, uint32_t references,
                             const bp_blob_tag_t *tag, uint64_t blob_length);
uint64_t bp_bnp4_tag_request_body_length(const bp_bnp4_tag_request_t *record);
// Writes the frame and body and flushes.
error_stack_t *bp_bnp4_tag_request_write(const bp_bnp4_tag_request_t *record, transact_t *tr,
                                         uint32_t channel);
error_stack_t *bp_bnp4_tag_request_read(bp_bnp4_tag_request_t *record, transact_t *tr,
                                        uint32_t channel);
