// bp_bnp4_blocklet_request: the BNP4 blocklet request (commands 201 and
// 203): the blocklets of a menu whose data the target wants. The record
// owns its tag and blocklet array.
//
// Callers may rely on: the reader refuses an empty request and counts its
// body cannot hold or above the caller's bound (the menu it answers),
// grows its array with what arrived, and leaves the record empty on
// failure. REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct log_t;

enum : uint32_t {
  BP_BNP4_BLOCKLET_REQUEST_MAGIC1 = 0xEA2C3574u,
  BP_BNP4_BLOCKLET_REQUEST_MAGIC2 = 0xBA4B5541u,
};

struct bp_bnp4_blocklet_request_t {
  uint32_t magic1;
  bool echo_bit1;
  bool echo_bit0;
  bool compressed;       // the source may send data compressed
  bp_blob_tag_t *tag;    // or null
  array_t *blocklets;    // bp_parsed_blocklet_t, or null
  uint32_t magic2;
};

void bp_bnp4_blocklet_request_init(bp_bnp4_blocklet_request_t *record);
void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request_t *record);
// Takes ownership of tag and blocklets.
void bp_bnp4_blocklet_request_set(bp_bnp4_blocklet_request_t *record, bool echo_bit1,
                                  bool echo_bit0, bool compressed, bp_blob_tag_t *tag,
                                  array_t *blocklets);
void bp_bnp4_blocklet_request_release(bp_bnp4_blocklet_request_t *record);
bool bp_bnp4_blocklet_request_is_empty(const bp_bnp4_blocklet_request_t *record);
bool bp_bnp4_blocklet_request_echo_bit1(const bp_bnp4_blocklet_request_t *record);
bool bp_bnp4_blocklet_request_echo_bit0(const bp_bnp4_blocklet_request_t *record);

// Writes the record's blocklets from first on whose status (statuses:
// bp_bnp4_reply_status_t, one per blocklet) is not matched; flushes.
error_stack_t *bp_bnp4_blocklet_request_write(const bp_bnp4_blocklet_request_t *record,
                                              uint32_t version, transact_t *tr, uint32_t channel,
                                              uint64_t first, const array_t *statuses, log_t *log,
                                              uint32_t *count);
// Reads head and body; max_count bounds the entries (0: only the body does).
error_stack_t *bp_bnp4_blocklet_request_read(transact_t *tr, uint32_t channel, log_t *log,
                                             bp_bnp4_blocklet_request_t *record,
                                             uint64_t max_count);
