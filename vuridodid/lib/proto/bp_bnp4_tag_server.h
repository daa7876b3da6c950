// bp_bnp4_tag_server: the target's answer to tag requests (channel 3):
// whether it already holds a BLOB by its tag (then, when the request and
// setting 157 allow, it adds the asked references), or whether the source
// must send it. An absent empty BLOB is stored here only under a tag the
// target can check: the hash of no input (BLOBTag 0 and 1).
//
// Each request counts in the session's Vuridodid statistics (when its
// handle has them) and sets the observation "Update Reference Counts on
// Target"; a BLOB held here (or stored empty) gets the replication log line
// naming the peer, and its length counts as received.
//
// Callers may rely on: a bad request is an error for the exchange; a
// failure of the store by tag goes to the source in the reply (type 4).
// REQUIRES: one thread per exchange.
#pragma once

#include <cstdint>
#include <string>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct bp_session_handle_t;

// Serves every tag request waiting on the channel. *completed: BLOBs that
// need no menus; *corrupt: the last request's corrupt flag; *tag_text: the
// last tag in hexadecimal.
error_stack_t *bp_bnp4_tag_server_run(bp_session_handle_t *session, transact_t *tr,
                                      uint32_t channel, log_t *log, uint32_t version,
                                      uint64_t *completed, bool *corrupt, std::string *tag_text,
                                      observe_t *observe);
