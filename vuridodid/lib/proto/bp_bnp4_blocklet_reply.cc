// bp_bnp4_blocklet_reply: the blocklet reply record, writer and reader.
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans.h"

// Builds, sends and receives one blocklet reply: a kind word, an error field, a blocklet record
// and, when there is no error, the blocklet's data. A record must pass through init before the
// other calls that take one, since they assert its magic numbers. The writer states the body
// length up front and then sends the fields in the order the reader takes them. Receiving is split
// into reading the command and reading the body, and the receive call joins the two. Protocol and
// transport failures come back as error stacks, while broken preconditions assert.
void bp_bnp4_blocklet_reply_check(const bp_bnp4_blocklet_reply_t *r) {
  RS_ASSERT(r != nullptr, "NULL blocklet reply.");
  RS_ASSERT(r->magic1 == BP_BNP4_BLOCKLET_REPLY_MAGIC1, "MAG1 blocklet reply.");
  RS_ASSERT(r->magic2 == BP_BNP4_BLOCKLET_REPLY_MAGIC2, "MAG2 blocklet reply.");
}

// Sets every field without reading the old ones. An error already held is overwritten, not freed,
// so clear a record before initialising it again.
void bp_bnp4_blocklet_reply_init(bp_bnp4_blocklet_reply_t *r, bool echo_bit0, bool echo_bit1,
                                 const bp_parsed_blocklet_t *blocklet, error_stack_t *error) {
  RS_ASSERT(r != nullptr, "NULL blocklet reply.");
  r->magic1 = BP_BNP4_BLOCKLET_REPLY_MAGIC1;
  r->magic2 = BP_BNP4_BLOCKLET_REPLY_MAGIC2;
  // The first flag gives the value 2 and the second gives 1: true and false make 2, both make 3.
  r->kind = static_cast<uint16_t>((echo_bit0 ? 2 : 0) + (echo_bit1 ? 1 : 0));
  r->error = error;
  if (blocklet != nullptr)
    r->blocklet = *blocklet;
  else
    bp_parsed_blocklet_zero(&r->blocklet);
}

void bp_bnp4_blocklet_reply_clear(bp_bnp4_blocklet_reply_t *r) {
  bp_bnp4_blocklet_reply_check(r);
  es_free(r->error);
  // Without this a second clear or a later read would free the same stack again.
  r->error = nullptr;
}

error_stack_t *bp_bnp4_blocklet_reply_error(const bp_bnp4_blocklet_reply_t *r) {
  bp_bnp4_blocklet_reply_check(r);
  return r->error;
}

// Must count exactly what the writer sends, because the result goes out in the command header.
uint64_t bp_bnp4_blocklet_reply_body_length(const bp_bnp4_blocklet_reply_t *r, uint32_t version) {
  bp_bnp4_blocklet_reply_check(r);
  const bp_parsed_blocklet_t *b = &r->blocklet;
  uint64_t length = (bp_bnp4_long_form(version) ? bp_bnp4_blocklet_record_size2(b)
                                                : bp_bnp4_blocklet_record_size4(b)) +
                    2 + bp_trans_error_wire_size(r->error);
  // A reply with an error carries no data: a 4096-byte blocklet adds 4096 here without an error
  // and nothing with one.
  if (r->error == nullptr) length += bp_bnp4_blocklet_length(b);
  return length;
}

error_stack_t *bp_bnp4_blocklet_reply_write(const bp_bnp4_blocklet_reply_t *r, uint32_t version,
                                            transact_t *tr, uint32_t channel,
                                            bp_statistics_t *statistics, log_t *log) {
  RS_ASSERT(r != nullptr, "NULL blocklet check.");
  bp_bnp4_blocklet_reply_check(r);
  const bp_parsed_blocklet_t *b = &r->blocklet;
  uint64_t data_length = r->error == nullptr ? bp_bnp4_blocklet_length(b) : 0;
  RS_ASSERT(data_length == 0 || b->data != nullptr, "Blocklet data is missing.");
  uint64_t body = bp_bnp4_blocklet_reply_body_length(r, version);
  // The command header holds the length in 32 bits, so this guards the narrowing cast below.
  RS_ASSERT(body <= UINT32_MAX, "Blocklet reply too large.");
  uint32_t command = bp_bnp4_long_form(version) ? BP_BNP4_BLOCKLET_REPLY_V3 : BP_BNP4_BLOCKLET_REPLY_V1;
  // Each step runs only if the one before succeeded, so the first failure is returned and may
  // leave a partly sent message.
  error_stack_t *e = bp_bnp4_write_command(tr, channel, command, static_cast<uint32_t>(body));
  if (e == nullptr) e = tr_write_u16(tr, channel, r->kind);
  if (e == nullptr) e = bp_trans_write_error_code(tr, channel, r->error);
  if (e == nullptr) e = bp_bnp4_write_blocklet(tr, channel, b);
  if (e == nullptr && data_length > 0) {
    e = tr_write_raw(tr, channel, b->data, data_length);
    if (e == nullptr && statistics != nullptr)
      bp_statistics_add2(statistics, log, BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE,
                         static_cast<int64_t>(data_length), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
  }
  if (e == nullptr) bp_bnp4_log(log, LOG_LEVEL_DEBUG_2, "Blocklet reply write");
  return e;
}

error_stack_t *bp_bnp4_blocklet_reply_read_command(transact_t *tr, uint32_t channel,
                                                   uint32_t *command, uint32_t *length) {
  error_stack_t *e = bp_bnp4_read_command(tr, channel, command, length);
  // Both forms are accepted here, and the command, not a version argument, tells the body reader
  // which layout to expect.
  if (e == nullptr && *command != BP_BNP4_BLOCKLET_REPLY_V1 && *command != BP_BNP4_BLOCKLET_REPLY_V3)
    e = bp_bnp4_error("Unexpected command received.");
  return e;
}

error_stack_t *bp_bnp4_blocklet_reply_read(bp_bnp4_blocklet_reply_t *r, uint64_t capacity,
                                           transact_t *tr, uint32_t channel,
                                           bp_statistics_t *statistics, log_t *log,
                                           uint32_t command, uint64_t body_length) {
  // On failure the record keeps its old kind and blocklet fields but has no error, and its data
  // buffer may be partly overwritten.
  bp_bnp4_blocklet_reply_check(r);
  es_free(r->error);
  r->error = nullptr;
  if (command != BP_BNP4_BLOCKLET_REPLY_V1 && command != BP_BNP4_BLOCKLET_REPLY_V3)
    return bp_bnp4_error("Unexpected command received.");
  const uint64_t extra = command == BP_BNP4_BLOCKLET_REPLY_V1 ? 2 : 0;
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, body_length);
  uint16_t kind = 0;
  error_stack_t *error = nullptr;
  // The record's data pointer is const, yet on this path it names the caller's receive buffer,
  // which is written to.
  uint8_t *buffer = const_cast<uint8_t *>(r->blocklet.data);
  // Parsing works on a copy, so a bad body cannot leave the record half updated.
  bp_parsed_blocklet_t b = r->blocklet;
  error_stack_t *e = bp_bnp4_body_u16(&body, &kind);
  if (e == nullptr) e = bp_bnp4_body_error(&body, &error);
  if (e == nullptr) e = bp_bnp4_body_blocklet(&body, extra, &b);
  uint64_t data_length = bp_bnp4_blocklet_length(&b);
  if (e == nullptr && error == nullptr) {
    // The length comes from the peer and is checked before any data is read: 5000 bytes against a
    // capacity of 4096 is refused.
    if (data_length > capacity || (data_length > 0 && buffer == nullptr))
      e = bp_bnp4_error("Replication settings mismatch");
    if (e == nullptr) e = bp_bnp4_body_need(&body, data_length);
    if (e == nullptr && data_length > 0) {
      bool complete = false;
      uint64_t got = 0;
      e = tr_read_bytes(tr, channel, buffer, data_length, &complete, &got);
      if (e == nullptr && !complete) e = bp_bnp4_error("Timeout waiting for blocklet data.");
    }
    // The data was read straight from the transaction, so it is added to the body's count by hand
    // before the closing check.
    if (e == nullptr) body.used += data_length;
  }
  if (e == nullptr && !tr_failed(tr)) e = bp_bnp4_body_finish(&body);
  if (e != nullptr) {
    // The parsed error has not yet passed to the record, so it is freed here.
    es_free(error);
    return e;
  }
  r->kind = kind;
  r->blocklet = b;
  // The record now owns the peer's error. The call still returns null, so callers must look at the
  // record's error as well.
  r->error = error;
  if (statistics != nullptr)
    bp_statistics_add2(statistics, log, BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE,
                       static_cast<int64_t>(data_length), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
  bp_bnp4_log(log, LOG_LEVEL_DEBUG_2, "Blocklet reply read");
  return nullptr;
}

// If the command read fails, the body reader is not called and the record stays untouched,
// including any error it held.
error_stack_t *bp_bnp4_blocklet_reply_receive(bp_bnp4_blocklet_reply_t *r, uint64_t capacity,
                                              transact_t *tr, uint32_t channel,
                                              bp_statistics_t *statistics, log_t *log) {
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_blocklet_reply_read_command(tr, channel, &command, &length);
  if (e == nullptr)
    e = bp_bnp4_blocklet_reply_read(r, capacity, tr, channel, statistics, log, command, length);
  return e;
}
