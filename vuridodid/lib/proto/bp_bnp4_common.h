// bp_bnp4_common: what every BNP4 message shares. A message is a frame
// (u32 command, u32 body length, body) on one transaction channel; bodies
// are built from a few shared fields (BLOB tag field, blocklet record,
// blocklet request entry, error field) whose sizes are counted by two rules:
// an error field counts its size value S though it takes S + 4 bytes, and in
// the forms 101, 201 and 202 each record or entry counts 2 bytes more than
// it takes. All integers are big-endian.
//
// Callers may rely on:
// - writers stop at the first failing write and return its error;
// - readers treat the peer's bytes as hostile: every field is checked
//   against the bytes its body still holds before it is read, widths above
//   32 and records shorter than their fixed fields are refused before their
//   bytes are read, and nothing is allocated beyond what arrived; a refusal
//   is error 10031 and the transaction itself is left usable;
// - the transaction layer's own errors come back unchanged.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

struct array_t;
struct bp_operation_statistics_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_BNP4_TAG_REQUEST = 1,
  BP_BNP4_TAG_REPLY = 2,
  BP_BNP4_MENU_REQUEST_V1 = 101,
  BP_BNP4_MENU_REPLY = 103,
  BP_BNP4_MENU_REQUEST_V3 = 104,
  BP_BNP4_BLOCKLET_REQUEST_V1 = 201,
  BP_BNP4_BLOCKLET_REPLY_V1 = 202,
  BP_BNP4_BLOCKLET_REQUEST_V3 = 203,
  BP_BNP4_BLOCKLET_REPLY_V3 = 204,
  BP_BNP4_CANCEL = 301,
  BP_BNP4_CANCEL_REPLY = 302,
  BP_BNP4_SERVER_CONFIGURATION = 401,
  BP_BNP4_CLIENT_REQUEST = 402,
};

enum : uint32_t {
  BP_BNP4_TAG_CHANNEL = 3,
  BP_BNP4_MENU_CHANNEL = 4,
  BP_BNP4_BLOCKLET_CHANNEL = 5,
  BP_BNP4_SETUP_CHANNEL = 6,
  BP_BNP4_VERSION = 4,      // the highest version spoken
  BP_BNP4_MAX_WIDTH = 32,   // hash and tag widths
  // Fixed bytes after a record's or entry's u16 length field.
  BP_BNP4_RECORD_FIXED = 19,
  BP_BNP4_RECORD_FIXED_COMPRESSED = 23,
  BP_BNP4_ENTRY_FIXED = 14,
  // An error field's size value: its code and a text of at most 64 KiB.
  BP_BNP4_ERROR_SIZE_MAX = 8 + 65536,
};

// Reply statuses of an offered blocklet.
enum : uint32_t {
  BP_BNP4_MATCHED = 0x0522AFDAu,
  BP_BNP4_NEEDED = 0x0C2C63FEu,
  BP_BNP4_MATCHED_FLAGGED = 0x01406CC0u,
};

// One offered blocklet's verdict: status and value (the cluster where it
// was found, 0 otherwise).
struct bp_bnp4_reply_status_t {
  uint32_t status;
  uint32_t value;
};

// The longest wait for a peer's answer in the middle of an exchange (a
// cancel reply or request): 90 s; tests may shorten it.
extern int64_t bp_bnp4_wait_us;

// Whether a version uses the forms 104, 203 and 204.
inline bool bp_bnp4_long_form(uint32_t version) { return version > 2; }

// ---- frame --------------------------------------------------------------------
error_stack_t *bp_bnp4_write_command(transact_t *tr, uint32_t channel, uint32_t command,
                                     uint32_t body_length);
error_stack_t *bp_bnp4_read_command(transact_t *tr, uint32_t channel, uint32_t *command,
                                    uint32_t *body_length);
// n < 0: "Incorrect bytes read BNP4 message."; 0 reads nothing.
error_stack_t *bp_bnp4_skip_bytes(transact_t *tr, uint32_t channel, int64_t n);
// Logs at a level; a null log takes nothing.
void bp_bnp4_log(log_t *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A 10031 error with the given text.
error_stack_t *bp_bnp4_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- a body being read ---------------------------------------------------------
// The counted bytes a body announced and those read so far; every read
// below first checks that the body still holds what it takes.
struct bp_bnp4_body_t {
  transact_t *tr;
  uint32_t channel;
  uint64_t length;
  uint64_t used;
};

void bp_bnp4_body_start(bp_bnp4_body_t *body, transact_t *tr, uint32_t channel, uint64_t length);
uint64_t bp_bnp4_body_left(const bp_bnp4_body_t *body);
error_stack_t *bp_bnp4_body_need(const bp_bnp4_body_t *body, uint64_t n);
error_stack_t *bp_bnp4_body_u8(bp_bnp4_body_t *body, uint8_t *value);
error_stack_t *bp_bnp4_body_u16(bp_bnp4_body_t *body, uint16_t *value);
error_stack_t *bp_bnp4_body_u32(bp_bnp4_body_t *body, uint32_t *value);
error_stack_t *bp_bnp4_body_u64(bp_bnp4_body_t *body, uint64_t *value);
// A tag field; no tag (null) when its width is 0, unless always_make.
error_stack_t *bp_bnp4_body_tag(bp_bnp4_body_t *body, bool always_make, bp_blob_tag_t **tag);
// An error field, counted as its size value; *error is null for code 0.
error_stack_t *bp_bnp4_body_error(bp_bnp4_body_t *body, error_stack_t **error);
// A blocklet record or request entry; extra is the form's 2 counted bytes
// (0 or 2) added after it.
error_stack_t *bp_bnp4_body_blocklet(bp_bnp4_body_t *body, uint64_t extra,
                                     bp_parsed_blocklet_t *blocklet);
error_stack_t *bp_bnp4_body_entry(bp_bnp4_body_t *body, uint64_t extra,
                                  bp_parsed_blocklet_t *blocklet);
// Drops what the body holds beyond what was read.
error_stack_t *bp_bnp4_body_finish(bp_bnp4_body_t *body);
// The most records of min_size counted bytes the rest of the body can hold,
// and the announced bound when one is given (max_count 0: none); a larger
// count is refused.
error_stack_t *bp_bnp4_body_check_count(const bp_bnp4_body_t *body, uint64_t count,
                                        uint64_t min_size, uint64_t max_count, const char *what);

// ---- fields ---------------------------------------------------------------------
error_stack_t *bp_bnp4_write_blob_tag(transact_t *tr, uint32_t channel, const bp_blob_tag_t *tag);
// buffer holds BP_BNP4_MAX_WIDTH bytes; a wider tag is refused unread.
error_stack_t *bp_bnp4_read_blob_tag(transact_t *tr, uint32_t channel, uint8_t *buffer,
                                     uint64_t *width);
uint64_t bp_bnp4_blob_tag_wire_size(const bp_blob_tag_t *tag);

error_stack_t *bp_bnp4_write_blocklet(transact_t *tr, uint32_t channel,
                                      const bp_parsed_blocklet_t *blocklet);
// limit: the bytes the record may take at most (what its body still holds).
error_stack_t *bp_bnp4_read_blocklet(transact_t *tr, uint32_t channel, uint64_t limit,
                                     bp_parsed_blocklet_t *blocklet, uint64_t *consumed);
uint64_t bp_bnp4_blocklet_record_size(const bp_parsed_blocklet_t *blocklet);
uint64_t bp_bnp4_blocklet_record_size2(const bp_parsed_blocklet_t *blocklet);
uint64_t bp_bnp4_blocklet_record_size4(const bp_parsed_blocklet_t *blocklet);

error_stack_t *bp_bnp4_write_request_entry(transact_t *tr, uint32_t channel,
                                           const bp_parsed_blocklet_t *blocklet);
error_stack_t *bp_bnp4_read_blocklet_request_entry(transact_t *tr, uint32_t channel,
                                                   uint64_t limit, bp_parsed_blocklet_t *blocklet,
                                                   uint64_t *consumed);
uint64_t bp_bnp4_request_entry_size(const bp_parsed_blocklet_t *blocklet);
uint64_t bp_bnp4_request_entry_size2(const bp_parsed_blocklet_t *blocklet);
uint64_t bp_bnp4_request_entry_size4(const bp_parsed_blocklet_t *blocklet);

// The data bytes that travel for a blocklet.
uint64_t bp_bnp4_blocklet_length(const bp_parsed_blocklet_t *blocklet);

// ---- helpers ----------------------------------------------------------------------
void bp_bnp4_observe_stats(observe_t *observe, const bp_operation_statistics_t *stats);
// blocklets: bp_parsed_blocklet_t; statuses: bp_bnp4_reply_status_t.
void bp_bnp4_menu_reply_tally(const array_t *blocklets, const array_t *statuses,
                              uint64_t *matched, uint64_t *bytes);
// Takes the received blocklet's flags, lengths and data into the offered
// one after checking that they describe the same blocklet.
error_stack_t *bp_bnp4_merge_received_blocklet(const bp_parsed_blocklet_t *received,
                                               bp_parsed_blocklet_t *offered);
