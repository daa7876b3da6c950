// bp_trans_open: Open, Close and End, both halves. Open makes the server
// open its virtual server's Vuridodid and send the settings the client's
// parser must use, so that both sides cut and fingerprint alike.
//
// Callers may rely on: the client refuses (code 9) an Open reply whose
// partitioner, lengths, hash, tag algorithm, buffer sizes or compression it
// could not use, leaving the values before the bad one stored; the server
// sends its base directory only to a client on its own host. Server halves
// return 0.
#pragma once

#include <cstdint>

struct bp_handle_t;
struct bp_server_access_t;
struct bp_settings_t;
struct bp_vserver_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct transact_t;

enum : uint64_t {
  BP_OPEN_BUFFER_MAX = 0x10000000,  // 256 MiB: the largest buffer size taken
};

// Mode: true for the foreground recovery.
error_stack_t *bp_trans_open_client(transact_t *tr, bool foreground, bp_settings_t *settings,
                                    uint32_t *settings_count, uint64_t *compression_set,
                                    rope_t *directory);
int bp_trans_open_server(transact_t *tr, log_t *log, bp_vserver_t *vserver,
                         bp_server_access_t *access, bp_handle_t **handle);

error_stack_t *bp_trans_close_client(transact_t *tr);
int bp_trans_close_server(transact_t *tr, log_t *log, bp_vserver_t *vserver,
                          bp_server_access_t *access);

error_stack_t *bp_trans_end_client(transact_t *tr);
int bp_trans_end_server(transact_t *tr);
