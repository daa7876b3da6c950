// bp_trans: what every Vuridodid transaction shares. A Vuridodid transaction
// is one transaction of the networking layer (transact.h) whose name is the
// text on channel 0; the server's verdict comes back as an error reply (a
// 4-byte code channel and a text channel). This module holds the error reply
// and error record codecs, the small records several transactions carry
// (operation statistics, value arrays, cluster lists, connection
// information), the guards that turn a raised tr_error into a returned
// error stack, and the first session transactions: Hello, SelectServer and
// SML, both halves.
//
// Callers may rely on:
// - client halves return NULL or an error stack the caller frees; a
//   transport or protocol failure is code 10021 ending "Network connection
//   lost.";
// - server halves return 0 when the exchange went through and 2 when the
//   connection is to be dropped; when the transaction layer raises inside a
//   server half the held error is logged and freed and tr_error is raised
//   again to the dispatcher;
// - every reader checks lengths against what arrived; a peer's bytes never
//   stop the process.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/net/transact.h"

struct array_t;
struct bp_config_t;
struct bp_operation_statistics_t;
struct bp_server_features_t;
struct bp_vserver_t;
struct log_t;
struct observe_t;
struct rope_t;
struct rs_sml_t;

#define BP_TRANS_PROTOCOL "BNSP-V27"

enum : uint32_t {
  BP_TRANS_CHANNELS = 32,      // what a client asks for at Hello
  BP_TRANS_TEXT_MAX = 255,     // the longest short text a reader keeps
  BP_TRANS_INFO_SIZE = 256,    // connection information buffer
  BP_TRANS_OP_STATS_SIZE = 25,
};

// ---- guards -----------------------------------------------------------------
// The body may raise tr_error; it must keep no object with a destructor on
// its own stack (nothing is unwound) and keeps any stack it holds in *held.

// Client halves: a raised tr_error gives the held stack, or the
// transaction's error turned into a connection loss.
error_stack_t *bp_trans_error_from_exception(transact_t *tr);

template <class F> error_stack_t *bp_trans_client_guard(transact_t *tr, F body) {
  error_stack_t *volatile held = nullptr;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    error_stack_t *result = body(const_cast<error_stack_t **>(&held));
    EX_POP(frame);
    return result;
  }
  EX_POP(frame);
  if (_exstate()->description != tr_error) _exrai(_exstate()->description);
  if (held != nullptr) return held;
  return bp_trans_error_from_exception(tr);
}

// Server halves: a raised tr_error logs and frees the held stack and is
// raised again.
void bp_trans_log_and_free(log_t *log, error_stack_t *stack);

// cleanup runs on both paths, before the raise: what the half allocated
// outside the body is released either way.
template <class F, class C> int bp_trans_server_guard(log_t *log, F body, C cleanup) {
  error_stack_t *volatile held = nullptr;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    int result = body(const_cast<error_stack_t **>(&held));
    EX_POP(frame);
    cleanup();
    return result;
  }
  EX_POP(frame);
  if (held != nullptr) bp_trans_log_and_free(log, held);
  cleanup();
  _exrai(_exstate()->description);
}

template <class F> int bp_trans_server_guard(log_t *log, F body) {
  return bp_trans_server_guard(log, body, [] {});
}

// ---- small readers (raising) --------------------------------------------------
// Waits for the channel's end, but never past the peer's EOT.
void bp_trans_sync_channel(transact_t *tr, uint32_t channel);
// Waits for the channel's end and takes at most size - 1 bytes as a
// NUL-terminated text; the rest of the channel is dropped. Returns the
// length kept.
uint64_t bp_trans_read_text(transact_t *tr, uint32_t channel, char *text, uint64_t size);
// Waits for the channel's end and takes at most limit bytes into rope
// (which is cleared first); true when the channel held no more than that.
bool bp_trans_read_rope(transact_t *tr, uint32_t channel, rope_t *rope, uint64_t limit);
// Waits for the channel's end; true when it held exactly n bytes, which are
// then in buffer. Any other length leaves the channel drained.
bool bp_trans_read_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n);
// Writes a text and ends the channel.
void bp_trans_write_text(transact_t *tr, uint32_t channel, const char *text);
// A server half's ending: the error reply of *held on the two channels,
// the error logged and freed, EOT, tr_end. 0 without an error, else
// failed.
int bp_trans_server_reply(transact_t *tr, log_t *log, error_stack_t **held, uint32_t code_channel,
                          uint32_t text_channel, int failed);
// Whether a comma-separated list holds a name, blanks around items ignored.
bool bp_trans_list_holds(const char *list, const char *name, bool case_sensitive);

// The library banner: program name, edition and version text.
void bp_trans_banner(rope_t *rope);

// ---- error transfer -------------------------------------------------------------
void bp_trans_write_error_stack(transact_t *tr, error_stack_t *stack, uint32_t code_channel,
                                uint32_t text_channel);
error_stack_t *bp_trans_read_error_stack(transact_t *tr, uint32_t code_channel,
                                         uint32_t text_channel);
// An error record: a stack whose text is empty is written in the short
// form (size 4, then the code); the readers give a stack for every non-zero
// code (an empty message when there is no text), so a failure never reads
// back as a success.
error_stack_t *bp_trans_write_error_record(transact_t *tr, uint32_t channel,
                                           error_stack_t *stack);
error_stack_t *bp_trans_read_error_record(transact_t *tr, uint32_t channel,
                                          error_stack_t **stack);
uint32_t bp_trans_error_record_size(error_stack_t *stack);
// The error field of the differencing messages is the same record under
// the names its callers use.
inline error_stack_t *bp_trans_write_error_code(transact_t *tr, uint32_t channel,
                                                error_stack_t *error) {
  return bp_trans_write_error_record(tr, channel, error);
}
inline error_stack_t *bp_trans_read_error(transact_t *tr, uint32_t channel, error_stack_t **error) {
  return bp_trans_read_error_record(tr, channel, error);
}
inline uint32_t bp_trans_error_wire_size(error_stack_t *error) {
  return bp_trans_error_record_size(error);
}
// The record's bytes for a stack, and the decoder over a buffer that the
// channel reader uses; *used is the bytes the record took. A malformed or
// cut record is a 10021 error.
void bp_trans_encode_error_record(error_stack_t *stack, rope_t *out);
error_stack_t *bp_trans_decode_error_record(const uint8_t *data, uint64_t length,
                                            error_stack_t **stack, uint64_t *used);
void bp_log_error_stack(log_t *log, error_stack_t *stack);
void bp_trans_set_connection_lost(error_stack_t **stack);
error_stack_t *bp_trans_send_observations(observe_t *observe, transact_t *tr, uint32_t channel);
error_stack_t *bp_trans_receive_observations(transact_t *tr, uint32_t channel,
                                             observe_t *observe);

// ---- records ----------------------------------------------------------------------
void bp_trans_encode_op_stats(const bp_operation_statistics_t *stats, uint8_t out[25]);
// 24 or 25 bytes; false for any other length.
bool bp_trans_decode_op_stats(const uint8_t *data, uint64_t length,
                              bp_operation_statistics_t *stats);
error_stack_t *bp_trans_write_op_stats(transact_t *tr, uint32_t channel,
                                       const bp_operation_statistics_t *stats);
error_stack_t *bp_trans_read_op_stats(transact_t *tr, uint32_t channel,
                                      bp_operation_statistics_t *stats);

void bp_trans_write_u64_array(transact_t *tr, uint32_t channel, uint64_t count,
                              const uint64_t *values);
bool bp_trans_read_u64_array(transact_t *tr, uint32_t channel, uint64_t capacity,
                             uint64_t *values, uint64_t *count);
bool bp_trans_read_u64_array_exact(transact_t *tr, uint32_t channel, uint64_t expected,
                                   uint64_t *values);
bool bp_trans_parse_u64_array(const uint8_t *buffer, uint64_t length, uint64_t capacity,
                              uint64_t *values, uint64_t *count);
void bp_trans_write_u32_pair_array(transact_t *tr, uint32_t channel, uint64_t count,
                                   const uint32_t *pairs);
bool bp_trans_read_u32_pair_array(transact_t *tr, uint32_t channel, uint64_t *count,
                                  uint32_t *pairs);

// array: array_t of uint32_t.
void bp_trans_format_cluster_list(const array_t *array, rope_t *rope);
error_stack_t *bp_trans_parse_cluster_list(array_t *array, const char *text);

void bp_trans_format_connection_info(char *buffer, uint64_t size, uint32_t channels,
                                     uint64_t connection_id);
error_stack_t *bp_trans_parse_connection_info(log_t *log, const char *text,
                                              uint32_t peer_version, transact_t *tr,
                                              bool is_client);
// The version after the first upper-case V of a banner; a 10022 error when
// there is none or it does not parse.
error_stack_t *bp_trans_banner_version(const char *banner, uint32_t *version);

// ---- session transactions -----------------------------------------------------------
error_stack_t *bp_trans_hello_client(transact_t *tr, log_t *log, rope_t *server_banner,
                                     bp_server_features_t **features);
int bp_trans_hello_server(transact_t *tr, log_t *log);
// The same with some offered features left out (bit n of withheld: row n).
int bp_trans_hello_server_features(transact_t *tr, log_t *log, uint32_t withheld);

error_stack_t *bp_trans_select_server_client(transact_t *tr, const char *host,
                                             const char *vserver_id);
int bp_trans_select_server_server(transact_t *tr, log_t *log, bp_config_t *config,
                                  bp_vserver_t **vserver);

error_stack_t *bp_trans_sml_client(transact_t *tr, rs_sml_t *sml, log_t *log);
int bp_trans_sml_server(transact_t *tr, log_t *log);
