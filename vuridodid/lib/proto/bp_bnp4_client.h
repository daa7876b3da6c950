// bp_bnp4_client: the source side of BNP4: the set-up exchange (the client
// request 402 out, the target's answer on channel 0, the server
// configuration 401 in), the source's cancel (301 out, 302 in), and the
// client store stream: bytes handed in are cut into fingerprinted
// blocklets, offered to the target in menus (one in flight), the blocklets
// it asks for are sent (compressed when allowed), and the menu replies give
// the BLOB's tag and the store's statistics. The stream runs over a plain
// transaction; its owner ends it by finish, or by close (a cancel: the
// target keeps nothing), and destroys it; the transaction ends (EOT both
// ways) when the stream is finished, closed or failed.
//
// A shift is added to every 16-bit word at an even stream position however
// the writes are split; the stream is cut the same however it is split
// (bytes are parsed once a parse buffer's worth has gathered). Tag 0 is the
// hash of the bytes as stored (shifted).
//
// Callers may rely on: no wait here is unbounded: the configuration and the
// cancel reply are waited for at most the time given (the cancel:
// bp_bnp4_wait_us); a peer's bytes are refused, never asserted on.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

enum : uint32_t {
  BP_BNP4_ANSWER_MAX = 128,           // longest channel-0 answer
  BP_BNP4_DEFAULT_PENDING_MENUS = 6,
  BP_BNP4_DEFAULT_MENU_COUNT = 1024,
  BP_BNP4_DEFAULT_HEADER_VERSION = 2,
};

#define BP_BNP4_TRANSACTION "BNP4Server"
#define BP_BNP4_ANSWER_PREFIX "BNP4Server_V"
#define BP_BNP4_CANCELLED "Cancelled"

struct bp_bnp4_client_t;
struct bp_bnp4_source_tools_t;
struct bp_settings_t;

// What a source keeps from one store to the next of its session: the
// compression workers and the buffers. A store opened with them borrows
// them (when no other store holds them) and gives them back when it is
// destroyed; a store opened without them makes its own.
bp_bnp4_source_tools_t *bp_bnp4_source_tools_create(void);
void bp_bnp4_source_tools_destroy(bp_bnp4_source_tools_t *tools);  // null: nothing

// server_settings: those the server sent at Open (copied);
// announced_compression: the compression set (bit id - 1) it announced;
// filter_mode: the parser's (1 none). The whole stream runs under the
// connection's read time-out, bp_bnp4_wait_us when it has none.
error_stack_t *bp_bnp4_client_open(transact_t *tr, const bp_settings_t *server_settings,
                                   uint64_t announced_compression, uint8_t filter_mode,
                                   bool skip_compression, bool no_source_compression,
                                   uint32_t pass_through, uint64_t shift, log_t *log,
                                   uint64_t capacity, bp_bnp4_client_t **stream,
                                   bp_bnp4_source_tools_t *tools = nullptr);
// Appends data; with tag the BLOB's tag is fixed, with finish the BLOB is
// completed (never both).
error_stack_t *bp_bnp4_client_store(bp_bnp4_client_t *stream, const void *data, uint64_t length,
                                    bool tag, bool finish);
error_stack_t *bp_bnp4_client_finish(bp_bnp4_client_t *stream);
error_stack_t *bp_bnp4_client_flush(bp_bnp4_client_t *stream);
uint64_t bp_bnp4_client_tag_width(const bp_bnp4_client_t *stream);
void bp_bnp4_client_get_tag(const bp_bnp4_client_t *stream, uint8_t *buffer);
error_stack_t *bp_bnp4_client_close(bp_bnp4_client_t *stream);
bool bp_bnp4_client_is_closed(const bp_bnp4_client_t *stream);
bool bp_bnp4_client_is_open(const bp_bnp4_client_t *stream);
error_stack_t *bp_bnp4_client_get_operation_statistics(const bp_bnp4_client_t *stream,
                                                       bp_operation_statistics_t *stats);
// Menus sent, blocklet replies sent and their data bytes, the compression
// id in use (0 none).
void bp_bnp4_client_counters(const bp_bnp4_client_t *stream, uint64_t *menus, uint64_t *replies,
                             uint64_t *data_bytes, uint32_t *compression);
void bp_bnp4_client_destroy(bp_bnp4_client_t *stream);

// EOT both ways unless the transaction failed; a failure is logged.
void bp_bnp4_end_transaction(transact_t *tr, log_t *log);
// Waits for input within the poll limit; none is a time-out.
error_stack_t *bp_bnp4_await_input(transact_t *tr);

// Writes 402 (flags, version) and flushes.
error_stack_t *bp_bnp4_write_client_request(transact_t *tr, uint32_t channel, uint32_t flags,
                                            uint16_t version);
// Waits for the end of channel 0 and interprets the answer.
error_stack_t *bp_bnp4_read_server_answer(transact_t *tr, uint32_t channel, uint16_t *version);
// Sets 6, 1024 and 2, waits up to timeout_us for a parcel and reads a 401
// from channel 6 when one is waiting.
error_stack_t *bp_bnp4_read_server_configuration(transact_t *tr, int64_t timeout_us,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version);
error_stack_t *bp_bnp4_read_configuration_message(transact_t *tr, uint32_t channel,
                                                  uint32_t *pending_menus, uint32_t *menu_count,
                                                  uint32_t *header_version);
// Writes 301 with the error (or none) on channel 4, flushes, and waits up
// to bp_bnp4_wait_us for the 302.
error_stack_t *bp_bnp4_send_cancel(transact_t *tr, error_stack_t *error);
