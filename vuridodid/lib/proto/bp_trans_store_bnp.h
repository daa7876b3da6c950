// bp_trans_store_bnp: StoreBNP, one BLOB stored through the BNP3
// differencing transfer. The client writes the opening words (channel 0
// "StoreBNP", the options on channels 8, 9, 11 and 12, the BLOB tag or
// "None" on channel 1), optionally learns that the server already holds the
// BLOB (channel 2), streams its blocks through the transfer (channels 3, 4
// and 6), and at the end reads the server's error reply and the new BLOB's
// tag (channel 5). The server half answers the presence question, receives
// the transfer into a store-parsed handle and finishes it under the tag.
//
// Callers may rely on: a raised transaction error becomes error 10021 and
// closes the object; a failed write ends the transaction (the object is
// then closed); close cancels the transfer, so no partial BLOB remains.
// Replication sends a stored BLOB of a local session to a target.
// REQUIRES: one thread per object; the transaction outlives it.
#pragma once

#include <cstdint>

#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"

struct bp_stored_blob_source_t;
struct bp_bnp_t;
struct bp_session_handle_t;
struct bp_settings_t;
struct bp_trans_stream_client_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_STORE_BNP_MAGIC1 = 0xD9AE0E32u,
  BP_STORE_BNP_MAGIC2 = 0xE96E125Au,
  BP_STORE_BNP_MAGIC1_DEAD = 0x2651F1CDu,
  BP_STORE_BNP_MAGIC2_DEAD = 0x1691EDA5u,
};

struct bp_bnp_store_transaction_t {
  uint32_t magic1;
  transact_t *tr;
  const bp_settings_t *server_settings;
  bool settings_equal;
  bp_bnp_t *transfer;
  bool finish_needed;
  bool closed;
  uint32_t magic2;
};

error_stack_t *bp_trans_store_bnp_create(bp_bnp_version_t *version, transact_t *tr,
                                         const bp_settings_t *server_settings,
                                         const bp_settings_t *local_settings, uint64_t shift,
                                         observe_t *observe, log_t *log,
                                         bp_bnp_store_transaction_t **out);
error_stack_t *client_open(bp_bnp_store_transaction_t *t, uint32_t compression,
                           const uint8_t *tag, uint64_t length, uint32_t reference_flags,
                           bp_session_handle_t *session, bool skip_compression, bool unfiltered,
                           bool skip_compaction, bool compressed_transfer, observe_t *observe,
                           bool *present);
error_stack_t *bp_trans_store_bnp_open(uint32_t version, const bp_trans_stream_client_t *client,
                                       uint64_t shift, bool skip_compression,
                                       bool skip_compaction, uint8_t filter_mode,
                                       observe_t *observe, log_t *log,
                                       bp_bnp_store_transaction_t **out);
error_stack_t *bp_trans_store_bnp_write(bp_bnp_store_transaction_t *t, const void *data,
                                        uint64_t n);
error_stack_t *bp_trans_store_bnp_send_blob(bp_bnp_store_transaction_t *t, log_t *log,
                                            const bp_stored_blob_source_t *source, const uint8_t *tag,
                                            uint64_t length);
error_stack_t *bp_trans_store_bnp_finish(bp_bnp_store_transaction_t *t, uint8_t *tag);
error_stack_t *bp_trans_store_bnp_complete(bp_bnp_store_transaction_t *t, uint8_t *tag);
error_stack_t *bp_trans_store_bnp_close(bp_bnp_store_transaction_t *t);
bool bp_trans_store_bnp_is_closed(const bp_bnp_store_transaction_t *t);
void bp_trans_store_bnp_destroy(bp_bnp_store_transaction_t *t);
void bp_trans_store_bnp_free(bp_bnp_store_transaction_t *t);
void bp_trans_store_bnp_check(const bp_bnp_store_transaction_t *t);
// Sends the local BLOB named by tag to the target: by tag alone when the
// target holds it, else by BNP3 without a blind first menu; *target_tag
// receives the target's tag (its tag width).
error_stack_t *bp_trans_store_bnp_replicate_blob(bp_bnp_version_t *version, log_t *log,
                                                 const bp_stored_blob_source_t *local,
                                                 const bp_trans_stream_client_t *target,
                                                 bool skip_compression, bool skip_compaction,
                                                 uint32_t reference_flags, const uint8_t *tag,
                                                 uint8_t *target_tag, observe_t *observe);

// Server half: 0 the transaction ended normally, 2 drop the connection.
// session_protocol is the differencing protocol the session chose; a
// StoreBNP outside BNP3 is refused with error 7.
int bp_trans_store_bnp_handler(transact_t *tr, log_t *log, bp_session_handle_t *session,
                               bool compression, uint32_t session_protocol, observe_t *observe);
