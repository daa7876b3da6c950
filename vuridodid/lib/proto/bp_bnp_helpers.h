// bp_bnp_helpers: small services the differencing protocols and the stream
// transactions share: the protocol-error report (code 10021 "Internal
// reference #R." with "Error detected in the BNP protocol."), the transfer
// observations an operator sees, the partitioner made from a Vuridodid's
// settings, and the store by hash of a blocklet.
//
// Callers may rely on: the stack is new and the caller's to free; a null
// reference is "6C1F8A98"; a null observe object is ignored.
#pragma once

#include <cstdint>

struct blocklet_parser_t;
struct bp_handle_store_parsed_t;
struct bp_parsed_blocklet_t;
struct log_t;
struct bp_settings_t;
struct error_stack_t;
struct observe_t;

error_stack_t *bp_bnp_protocol_error(const char *reference);

enum : uint32_t {
  BP_BNP_OBSERVE_TAG = 0,
  BP_BNP_OBSERVE_PRE_DEDUP_SIZE = 1,
  BP_BNP_OBSERVE_PRE_DEDUP_TX = 2,
  BP_BNP_OBSERVE_ACTUAL_TX = 3,
  BP_BNP_OBSERVE_ACTUAL_RX = 4,
  BP_BNP_OBSERVE_VERSION = 5,
};

// Index 0-5; any other is the assertion "Invalid observation.".
error_stack_t *bp_bnp_observe_set(observe_t *observe, const char *value, uint32_t index);
error_stack_t *bp_bnp_observe_remove_one(observe_t *observe, uint32_t index);
error_stack_t *bp_bnp_observe_remove_all(observe_t *observe);
// The tag in hexadecimal, or "Unavailable" without one.
void bp_bnp_observe_tag(observe_t *observe, const uint8_t *tag, uint64_t width);
void bp_bnp_observe_start_time(observe_t *observe);

// The partitioner of setting 1 with the lengths of settings 2-4 (only the
// mean for the fixed partitioner, id 0); null for an unknown id.
blocklet_parser_t *bp_bnp_create_blocklet_parser(const bp_settings_t *settings);

// Stores a blocklet by hash with its presence value (a cluster hint);
// *kept false: the store no longer holds it, so its data must come.
error_stack_t *bp_bnp_store_parsed_blocklet(bp_handle_store_parsed_t *parsed,
                                            const bp_parsed_blocklet_t *blocklet, uint32_t presence,
                                            bool *kept, log_t *log);
