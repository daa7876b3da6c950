// bp_trans_select: SelectCompression and SelectDifference, both halves. The
// server offers a list, the client takes the first entry of its own order
// that the offer holds (or, for differencing, the requested version with
// the fall-backs BNP4, BNP3), and the server accepts or refuses the pick.
//
// Callers may rely on: client halves return NULL, 10022 (no common
// compression), 7 (differencing unavailable) or the server's error reply;
// a refused client sends "Bye" and no EOT, and the caller closes the
// connection. Server halves return 0 (accepted) or 2 (refused, answered by
// EOT alone). The difference server refuses a protocol it did not offer.
#pragma once

#include <cstdint>
#include <string>

struct bp_config_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct transact_t;

enum : uint32_t { BP_COMPRESSION_UNKNOWN = 11 };

// "*" expands to this list.
#define BP_TRANS_COMPRESSION_ALL "None,RLC,BZip2,FastGZip,GZip,LZJB"

// The client's choice from an offer: a compression id, 11 for none.
uint32_t bp_trans_choose_compression(const char *offer);
// True when the comma-separated offer holds name (blanks around items
// ignored, case-sensitive).
bool bp_trans_offer_contains(const char *offer, const char *name);
// The client's differencing choice; NULL and *version, or the error 7.
error_stack_t *bp_trans_choose_difference(const char *offer, uint32_t requested,
                                          uint32_t *version);

error_stack_t *bp_trans_select_compression_client(transact_t *tr, rope_t *offer,
                                                  uint32_t *method);
int bp_trans_select_compression_server(transact_t *tr, log_t *log, const char *configured,
                                       uint32_t *method);

error_stack_t *bp_trans_select_difference_client(transact_t *tr, rope_t *offer,
                                                 uint32_t *version, uint32_t requested);
int bp_trans_select_difference_server(transact_t *tr, log_t *log, bp_config_t *config,
                                      uint32_t *version);
