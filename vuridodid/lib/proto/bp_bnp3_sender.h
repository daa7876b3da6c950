// bp_bnp3_sender: the source side of one BNP3 transfer. Blocks of a
// BLOB's bytes are gathered up to the block size, parsed into blocklets,
// and offered in rounds: one round per block, its first menu sent blind
// with its data, further menus (several outstanding at once) answered by
// the target with the blocklets it lacks, whose data then follows in
// sequences of consecutive blocklets. After each round the sender waits
// for the target's progress; a resend request moves it back to the
// target's resend point, which must be a blocklet boundary of the block.
// Finish sends the rest, then the end word with the tag field and the hash
// of the offered hashes.
//
// Callers may rely on: every failure is an error stack; a local failure
// cancels the transfer with it as the reason (a 10021 network or protocol
// error does not); a target's reply that does not fit its menu, or a
// resend point outside the block, is a protocol error 10021. A stored
// BLOB whose target cuts as the source does is offered from its stored
// blocklet list (rounds of at most the blocklets-per-round setting, the
// wanted blocklets' data read from the store); otherwise its bytes are
// read back and sent as a store's stream would be.
// REQUIRES: one thread; the transaction outlives the sender.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact.h"

struct blocklet_parser_t;
struct bp_bnp3_t;
struct bp_bnp_retrieve_t;
struct bp_blob_parser_t;
struct bp_session_handle_t;
struct bp_stored_blob_source_t;
struct bp_settings_t;
struct log_t;
struct observe_t;
struct signature_t;

enum : uint32_t {
  BP_BNP3_SENDER_MAGIC1 = 0x00DE24B0u,
  BP_BNP3_SENDER_MAGIC2 = 0xAB9F38F4u,
  BP_BNP3_SENDER_MAGIC1_DEAD = 0xFF21DB4Fu,
  BP_BNP3_SENDER_MAGIC2_DEAD = 0x5460C70Bu,
};

// What a transfer cost, for benchmarks and tests.
struct bp_bnp3_sender_counts_t {
  uint64_t menus;             // menus sent, first menus included
  uint64_t first_menu_blocklets;
  uint64_t first_menu_data;   // data bytes of blocklets offered in first menus
  uint64_t data_bytes;        // blocklet data bytes in data messages
  uint64_t blocking_waits;    // blocking reads of a menu reply
  uint64_t most_outstanding;  // menus awaiting their reply at once
  uint64_t resends;
};

struct bp_bnp3_sender_t {
  uint32_t magic1;
  bp_bnp3_t *conn;
  bp_session_handle_t *session;
  blocklet_parser_t *partitioner;
  uint8_t filter_mode;
  uint8_t v2;
  uint8_t compressed;
  bp_settings_t *settings;
  bp_blob_parser_t *parser;
  uint8_t not_started;
  std::string carry;
  std::vector<uint8_t> block;
  bool carried_known;
  uint64_t carried;
  uint32_t first_menu_count;
  std::vector<uint8_t> stored_tag;
  uint32_t hash_width;
  uint32_t tag_mode;
  signature_t *data_hash;
  signature_t *hash_of_hashes;
  error_stack_t *first_error;
  uint32_t state;  // 0 nothing sent, 1 sending, 2 final block, 3 finished
  uint8_t reparse;
  uint64_t blocklets_per_round;
  uint64_t block_size;
  uint32_t menu_batch;
  uint64_t outstanding;
  uint64_t pending_limit;
  uint64_t next_menu_count;
  uint64_t sequence_count;
  uint64_t byte_offset;
  uint64_t virtual_bytes;
  uint64_t blocklet_base;
  uint64_t round_first;  // the window's number of the round's first blocklet
  uint8_t progress_pending;
  uint8_t blocks_sent;   // the block buffer was used
  std::vector<uint8_t> message;
  bp_bnp_retrieve_t *retrieve;
  std::deque<std::vector<uint8_t>> replies;
  std::deque<uint64_t> awaited;  // sizes of the menus awaiting a reply
  bp_bnp3_sender_counts_t counts;
  observe_t *observe;
  log_t *log;
  uint32_t magic2;
};

error_stack_t *bp_bnp3_sender_create(transact_t *tr, uint16_t control, uint16_t word,
                                     uint16_t error, const bp_settings_t *settings,
                                     const bp_settings_t *source_settings, uint64_t shift,
                                     uint8_t filter_mode, uint8_t v2, uint8_t compressed,
                                     observe_t *observe, log_t *log, bp_bnp3_sender_t **out);
void bp_bnp3_sender_destroy(bp_bnp3_sender_t *s);
void bp_bnp3_sender_check(const bp_bnp3_sender_t *s);
error_stack_t *bp_bnp3_sender_send_block(bp_bnp3_sender_t *s, const void *data, uint64_t length);
// *resend: the target asked for a resend while the sender was finishing.
error_stack_t *bp_bnp3_sender_finish(bp_bnp3_sender_t *s, bool *resend);
error_stack_t *bp_bnp3_sender_send_blob(bp_bnp3_sender_t *s, log_t *log,
                                        const bp_stored_blob_source_t *source, const uint8_t *tag,
                                        uint64_t length);
error_stack_t *bp_bnp3_sender_cancel(bp_bnp3_sender_t *s);
bool bp_bnp3_sender_is_finished(const bp_bnp3_sender_t *s);
error_stack_t *bp_bnp3_sender_get_error(const bp_bnp3_sender_t *s);
uint64_t bp_bnp3_sender_get_bytes_sent(const bp_bnp3_sender_t *s);
void get_virtual_bytes_sent(const bp_bnp3_sender_t *s, char buffer[128]);
void bp_bnp3_sender_set_filter_mode(bp_bnp3_sender_t *s, uint8_t mode);
void bp_bnp3_sender_disable_first_menu(bp_bnp3_sender_t *s);
// A stored BLOB's send counts into its session's Vuridodid: blocklets
// offered, of them held by the target, sent with data, and those data bytes.
void bp_bnp3_sender_add_statistics(bp_bnp3_sender_t *s, uint64_t sent, uint64_t by_hash, uint64_t with_data,
                                   uint64_t bytes);
void bp_bnp3_sender_observe_version(bp_bnp3_sender_t *s);
bool bp_bnp3_settings_differ(const bp_settings_t *source, const bp_settings_t *settings);
