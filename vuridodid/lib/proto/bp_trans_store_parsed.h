// bp_trans_store_parsed: the "StoreParsedTag" transaction, both halves: the
// client names a BLOB the server holds and a count, and the server adds
// that many references to it (0 is allowed and changes nothing).
//
// Wire (client to server, all ended by EOT): ch0 "StoreParsedTag", ch1 the
// tag (tag-width bytes), ch2 u32 count, ch3 "Yes"/"No" (accept a corrupt
// BLOB). Server to client: the error on ch0/ch1; on success, with
// statistics, three u64 on ch2 (input bytes, unique bytes before and after
// compression).
//
// Callers may rely on: the client returns the server's error (5 for a BLOB
// that is not there) and leaves *stats not valid unless the server has
// BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS and sent them; a malformed
// count or tag ends the server's transaction without an error record (the
// client reads 10021), and the server half returns 0 or 2.
#pragma once

#include <cstdint>

struct bp_operation_statistics_t;
struct bp_session_handle_t;
struct bp_trans_stream_client_t;
struct error_stack_t;
struct log_t;
struct transact_t;

error_stack_t *bp_trans_store_parsed_tag_client(const bp_trans_stream_client_t *client,
                                                const uint8_t *tag, uint32_t tag_length,
                                                uint32_t count, bool accept_corrupt,
                                                bp_operation_statistics_t *stats);
int bp_trans_store_parsed_tag_server(transact_t *tr, log_t *log, bp_session_handle_t *session);
