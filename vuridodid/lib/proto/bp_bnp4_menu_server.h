// bp_bnp4_menu_server: the target's half of a BNP4 store. Menus come in on
// channel 4; the matcher asks the local store (the store-parsed handle's
// presence query) which offered blocklets it already holds; a blocklet
// request on channel 5 asks the source for the others; the BLOB is stored
// through a store-parsed handle, its tag fixed by the Vuridodid's tag
// algorithm, and each menu is answered once its blocklets are stored.
// bp_bnp4_server_run (bp_bnp4_server.h) drives it with the tag server.
//
// Callers may rely on: the peer's bytes are hostile: a bad message is an
// error for the exchange (10031), never an assertion; every wait is
// bounded (the connection's read time-out, else bp_bnp4_wait_us); a BLOB
// exists only once its finish menu has been served, and nothing of it
// remains after an error or a cancel. A blocklet the store loses between
// its match and its store by hash is asked for again.
// REQUIRES: one thread per exchange.
#pragma once

#include <cstdint>
#include <string>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct bp_bnp4_menu_server_t;
struct bp_session_handle_t;

// pending_menus: menus accepted before the oldest is answered, at least 1.
bp_bnp4_menu_server_t *bp_bnp4_menu_server_create(bp_session_handle_t *session, observe_t *observe,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t client_flags, uint32_t version);
// Takes in waiting menus and cancels, then processes the head request.
error_stack_t *bp_bnp4_menu_server_serve(bp_bnp4_menu_server_t *server, transact_t *tr,
                                         log_t *log, bool corrupt);
// Whether the head request can go on without input.
bool bp_bnp4_menu_server_head_matched(const bp_bnp4_menu_server_t *server);
// Whether serve can make progress with the input already received.
bool bp_bnp4_menu_server_ready(const bp_bnp4_menu_server_t *server, transact_t *tr);
uint64_t bp_bnp4_menu_server_completed(const bp_bnp4_menu_server_t *server);
uint64_t bp_bnp4_menu_server_cancels(const bp_bnp4_menu_server_t *server);
// Blocklet entries asked for again after the store lost them.
uint64_t bp_bnp4_menu_server_resends(const bp_bnp4_menu_server_t *server);
// The pre-dedup byte counter in decimal.
std::string bp_bnp4_menu_server_pre_dedup_bytes(const bp_bnp4_menu_server_t *server);
// The tag of the last menu seen, as text ("" when none).
std::string bp_bnp4_menu_server_last_tag(const bp_bnp4_menu_server_t *server);
// Drops queued requests and an unfinished store (nothing of its BLOB stays).
void bp_bnp4_menu_server_end(bp_bnp4_menu_server_t *server, log_t *log);
void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server_t *server, log_t *log);

// After an error other than 10021/10022: waits for the source's cancel,
// dropping menus and blocklet replies meanwhile, and answers it.
error_stack_t *bp_bnp4_menu_server_await_cancel(bp_bnp4_menu_server_t *server, transact_t *tr,
                                                log_t *log);
// The wait for the peer's next input: the connection's read time-out, or
// bp_bnp4_wait_us without one.
int64_t bp_bnp4_poll_limit_us(transact_t *tr);
