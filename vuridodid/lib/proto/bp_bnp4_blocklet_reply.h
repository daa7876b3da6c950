// bp_bnp4_blocklet_reply: the BNP4 blocklet reply (commands 202 and 204):
// one wanted blocklet with its data, or the reason the source cannot send
// it. The record owns its error; the blocklet's data stays the caller's.
//
// Callers may rely on: the reader reads data only into the caller's
// buffer and refuses data longer than its capacity or its body; a reply
// that carries an error is read successfully (see
// bp_bnp4_blocklet_reply_error). REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct bp_statistics_t;
struct log_t;

enum : uint32_t {
  BP_BNP4_BLOCKLET_REPLY_MAGIC1 = 0x9139A600u,
  BP_BNP4_BLOCKLET_REPLY_MAGIC2 = 0x4D695882u,
};

struct bp_bnp4_blocklet_reply_t {
  uint32_t magic1;
  uint16_t kind;           // 0x02 echo bit 0, 0x01 echo bit 1
  error_stack_t *error;    // or null
  bp_parsed_blocklet_t blocklet;
  uint32_t magic2;
};

void bp_bnp4_blocklet_reply_check(const bp_bnp4_blocklet_reply_t *record);
// Copies the blocklet (not its data); takes ownership of error. An
// uninitialised record may be given.
void bp_bnp4_blocklet_reply_init(bp_bnp4_blocklet_reply_t *record, bool echo_bit0, bool echo_bit1,
                                 const bp_parsed_blocklet_t *blocklet, error_stack_t *error);
// Frees the error; the record stays usable.
void bp_bnp4_blocklet_reply_clear(bp_bnp4_blocklet_reply_t *record);
error_stack_t *bp_bnp4_blocklet_reply_error(const bp_bnp4_blocklet_reply_t *record);

uint64_t bp_bnp4_blocklet_reply_body_length(const bp_bnp4_blocklet_reply_t *record,
                                            uint32_t version);
// Does not flush.
error_stack_t *bp_bnp4_blocklet_reply_write(const bp_bnp4_blocklet_reply_t *record,
                                            uint32_t version, transact_t *tr, uint32_t channel,
                                            bp_statistics_t *statistics, log_t *log);
error_stack_t *bp_bnp4_blocklet_reply_read_command(transact_t *tr, uint32_t channel,
                                                   uint32_t *command, uint32_t *length);
// The record's blocklet data must point to a buffer of capacity bytes.
error_stack_t *bp_bnp4_blocklet_reply_read(bp_bnp4_blocklet_reply_t *record, uint64_t capacity,
                                           transact_t *tr, uint32_t channel,
                                           bp_statistics_t *statistics, log_t *log,
                                           uint32_t command, uint64_t body_length);
error_stack_t *bp_bnp4_blocklet_reply_receive(bp_bnp4_blocklet_reply_t *record, uint64_t capacity,
                                              transact_t *tr, uint32_t channel,
                                              bp_statistics_t *statistics, log_t *log);
