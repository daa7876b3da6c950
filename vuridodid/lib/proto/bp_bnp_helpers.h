// bp_bnp_helpers: small services the differencing protocols and the stream
// transactions share. For now the protocol-error report: code 10021
// "Internal reference #R." with "Error detected in the BNP protocol.".
//
// Callers may rely on: the stack is new and the caller's to free; a null
// reference is "6C1F8A98".
#pragma once

struct error_stack_t;

error_stack_t *bp_bnp_protocol_error(const char *reference);
