// bp_bnp3: one side's state of a BNP3 transfer over three channels of an
// open transaction (control, word and error channel), the message types
// both sides share, and the wire forms: the word (u32 type, u64 value), the
// protected word (u32 type, u32 value, u32 CRC-32 of the value's four
// big-endian bytes) and the error word (u32 type, u32 value). Also the plain
// data-message primitives (64- and 32-bit messages written straight to a
// channel).
//
// Receives absorb the connection-level types before they return: version
// words set the peer version, reserved types drop their payload from the
// word channel, a cancel signal reads the peer's error payload and answers
// "no error", and the receive then ends in that error.
//
// Callers may rely on: every failure is an error stack (transport failures
// code 10021 with "Network connection lost.", protocol faults 10021
// "Internal reference #R."); a peer's bytes never stop the process: an
// error payload outside 4 bytes .. 1 MiB is refused before it is read.
// REQUIRES: one thread at a time per connection; the transaction outlives it.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact.h"

enum : uint32_t {
  BP_BNP3_MAGIC1 = 0xD29816BCu,
  BP_BNP3_MAGIC2 = 0x6110988Au,
  BP_BNP3_MAGIC1_DEAD = 0x2D67E943u,
  BP_BNP3_MAGIC2_DEAD = 0x9EEF6775u,

  BP_BNP3_ROUND = 0x15966091u,
  BP_BNP3_FIRST_MENU = 0x1CA11F03u,
  BP_BNP3_MENU = 0x214925A1u,
  BP_BNP3_MENU_REPLY = 0x6EE48611u,
  BP_BNP3_DATA_COUNT = 0x37A1E34Fu,
  BP_BNP3_DATA = 0x491088A4u,
  BP_BNP3_DATA_V2 = 0x144109A3u,
  BP_BNP3_RESEND = 0x110016ACu,
  BP_BNP3_RESEND_WORD = 0x57103D1Bu,
  BP_BNP3_RESEND_ACK = 0x12AF0014u,
  BP_BNP3_RESEND_ACK_WORD = 0x66307B93u,
  BP_BNP3_PROGRESS = 0x339901B3u,
  BP_BNP3_END = 0x2EB09122u,
  BP_BNP3_COMPRESSION_QUERY = 0x1D087311u,
  BP_BNP3_COMPRESSION_REPLY = 0x22001DE2u,
  BP_BNP3_VERSION = 0x19008AB1u,
  BP_BNP3_VERSION_WORD = 0x7CCA20FCu,
  BP_BNP3_CANCEL_WORD = 0x41028831u,
  BP_BNP3_CANCEL = 0x729071BBu,
  BP_BNP3_ERROR = 0x28215BC0u,
  BP_BNP3_NO_ERROR = 0x197BACCCu,

  BP_BNP3_FILLER32 = 0xDEADBEEFu,
  BP_BNP3_ERROR_PAYLOAD_MAX = 1048576,
  BP_BNP3_WORD_SIZE = 12,
  BP_BNP3_ERROR_WORD_SIZE = 8,
};
constexpr uint64_t BP_BNP3_FILLER64 = 0xDEADBEEFDEADBEEFull;

struct bp_bnp3_t {
  uint32_t magic1;
  transact_t *tr;
  uint16_t control;
  uint16_t word;
  uint16_t error;
  uint32_t cancel_state;  // 0 running, 1 cancel received, 2 cancelled
  uint32_t own_version;
  uint32_t peer_version;
  uint8_t version_sent;
  uint64_t read_at_start;
  uint64_t written_at_start;
  uint64_t parameter;
  uint32_t magic2;
};

// ---- plain data messages ----------------------------------------------------------
void bp_bnp3_encode_message(uint32_t type, uint64_t value, uint8_t *message);
error_stack_t *bp_bnp3_send_message64(transact_t *tr, uint32_t channel, uint32_t type,
                                      uint64_t value);
error_stack_t *bp_bnp3_send_message32(transact_t *tr, uint32_t channel, uint32_t type,
                                      uint32_t value);
error_stack_t *bp_bnp3_receive_message64(transact_t *tr, uint32_t channel, uint32_t *type,
                                         uint64_t *value);
error_stack_t *bp_bnp3_receive_message32(transact_t *tr, uint32_t channel, uint32_t *type,
                                         uint32_t *value);

// ---- the connection ---------------------------------------------------------------------
void bp_bnp3_create(transact_t *tr, uint16_t control, uint16_t word, uint16_t error,
                    uint64_t parameter, bp_bnp3_t **out);
void bp_bnp3_destroy(bp_bnp3_t *c);
void bp_bnp3_check(const bp_bnp3_t *c);
bool bp_bnp3_is_cancelled(const bp_bnp3_t *c);
bool bp_bnp3_is_cancel_pending(const bp_bnp3_t *c);
bool bp_bnp3_is_reserved_control_type(uint32_t type);
bool bp_bnp3_is_reserved_word_type(uint32_t type);
void bp_bnp3_control_crc_off(bp_bnp3_t *c);

// The protected word's u64 value: value << 32 | CRC-32 of its 4 BE bytes.
uint64_t bp_bnp3_protect(uint32_t value);
// Fills 12 bytes; a pending termination (10017) writes nothing.
error_stack_t *bp_bnp3_format_protected(uint32_t type, uint32_t value, uint8_t *buffer);
error_stack_t *bp_bnp3_send_protected(bp_bnp3_t *c, uint32_t type, uint32_t value);
error_stack_t *bp_bnp3_send_word(bp_bnp3_t *c, uint32_t type, uint64_t value);
error_stack_t *bp_bnp3_send_error_word(bp_bnp3_t *c, uint32_t type, uint32_t value);
error_stack_t *bp_bnp3_send_version(bp_bnp3_t *c);
error_stack_t *bp_bnp3_check_protected(bp_bnp3_t *c, uint64_t value, uint32_t *out);
error_stack_t *bp_bnp3_receive_protected(bp_bnp3_t *c, uint32_t *type, uint32_t *value);
error_stack_t *bp_bnp3_receive_word(bp_bnp3_t *c, uint32_t *type, uint64_t *value);
// Never blocks: *got stays false unless a whole word of another type was
// waiting.
error_stack_t *bp_bnp3_poll_protected(bp_bnp3_t *c, uint32_t channel, bool *got, uint32_t *type,
                                      uint32_t *value);
error_stack_t *bp_bnp3_discard(transact_t *tr, uint32_t channel, uint64_t n);
// Reads exactly n bytes of a channel; short is the protocol error ref.
error_stack_t *bp_bnp3_read_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n,
                                  const char *ref);
error_stack_t *bp_bnp3_receive_error_payload(bp_bnp3_t *c);
// Always an error: a clean cancel returns an error equal to the reason.
error_stack_t *bp_bnp3_send_cancel(bp_bnp3_t *c, const error_stack_t *reason);
error_stack_t *bp_bnp3_poll_input(bp_bnp3_t *c);
uint64_t bp_bnp3_bytes_received(const bp_bnp3_t *c);
uint64_t bp_bnp3_bytes_transmitted(const bp_bnp3_t *c);
void bp_bnp3_get_bytes_received(const bp_bnp3_t *c, char buffer[128]);
void bp_bnp3_get_bytes_transmitted(const bp_bnp3_t *c, char buffer[128]);
