// bp_trans_ping: the Ping transaction, both halves: is the connection and
// the server alive. The server half refuses (result 1, no EOT) once the
// process was asked to terminate, answering code 10017.
#pragma once

struct error_stack_t;
struct log_t;
struct transact_t;

error_stack_t *bp_trans_ping_client(transact_t *tr);
int bp_trans_ping_server(transact_t *tr, log_t *log);
