// bp_trans_interactive: the text greeting before transactions, both sides.
// The server greets as a line-oriented command interpreter; the client
// checks the greeting, sends the switch command and waits for "OK". The
// enterprise form differs in its words only.
//
// Callers may rely on: the client check never waits past the end of the
// connection and reads only the greeting's bytes, so the transaction
// protocol starts right after; failures are 10022, a full server 10023.
// Results of the interpreters: bp_trans_interactive_server 0 after the
// switch (transactions follow), 2 when the session ended;
// the enterprise form 1 after the switch or a QUIT word, 0 at the end of
// input.
#pragma once

struct client_server_t;
struct error_stack_t;
struct log_t;

// The fixed call word and its answer line (written before the line is
// handled like any other).
#define BP_TRANS_CALL_WORD "MARK"
#define BP_TRANS_CALL_ANSWER "Mark!\r"

error_stack_t *bp_trans_check_greeting(client_server_t *cs);
error_stack_t *bp_trans_check_enterprise_greeting(client_server_t *cs);
int bp_trans_interactive_server(client_server_t *cs, log_t *log);
int bp_trans_interactive_enterprise_server(client_server_t *cs, log_t *log);
