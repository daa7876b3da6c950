// bp_bnp3_receiver: the target side of one BNP3 transfer. The source's
// menus of blocklet records are answered with the blocklets the store
// lacks (first menus get no reply: all their data follows), sequences of
// blocklet data are verified against their hashes (compressed data is
// decompressed first) and stored, the others are stored by hash, a running
// hash over every stored blocklet's hash is kept, and a blocklet that
// vanished between the presence query and its store by hash makes the
// receiver ask for a resend from that blocklet. At the end the source's
// BLOB hash is compared with the running hash and the tag is produced.
//
// Callers may rely on: the peer's words are hostile: every count and length
// is bounded before anything is read or allocated (a menu by the round's
// unoffered blocklets, a sequence's length by capacity x (max blocklet +
// record + 8) + 4 and its count by the menu's remaining entries), and
// anything unexpected is a protocol error 10021, never an assertion; on any
// error the parsed store is cancelled, so no partial BLOB remains, and the
// source is sent the cancel sequence unless it cancelled itself or the
// error is a transport or protocol error (10021).
// REQUIRES: one transfer per call, in the caller's thread.
#pragma once

#include <cstdint>

#include "lib_quillon_c/net/transact.h"

struct bp_handle_store_parsed_t;
struct bp_session_handle_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_BNP3_RECEIVER_MAGIC1 = 0xA1411271u,
  BP_BNP3_RECEIVER_MAGIC2 = 0xDC9132A2u,
  BP_BNP3_RECEIVER_MAGIC1_DEAD = 0x5EBEED8Eu,
  BP_BNP3_RECEIVER_MAGIC2_DEAD = 0x236ECD5Du,
};

// tag: tag-width bytes out. *client_error: the source cancelled.
error_stack_t *bp_bnp3_block_receive(transact_t *tr, log_t *log, uint16_t control, uint16_t data,
                                     uint16_t error, uint8_t buffer_flag, uint8_t compressed,
                                     bp_session_handle_t *session,
                                     bp_handle_store_parsed_t *parsed, observe_t *observe,
                                     uint8_t *tag, uint8_t *client_error);
// Turns a transfer down before it starts; the reason (or "Server cancelled
// BNP transfer.") reaches the source. No error when the source echoed it.
error_stack_t *bp_bnp3_refuse(transact_t *tr, uint16_t control, uint16_t data, uint16_t error,
                              bp_session_handle_t *session, bp_handle_store_parsed_t *parsed,
                              const error_stack_t *reason);
