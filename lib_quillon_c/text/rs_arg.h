// rs_arg: the runtime's standard argument processing over a parsed command
// line: bounded numbers, the memory limits (+M, +H), a credential from the
// line, a prompt, the environment or the keyring, and the network node
// [ID][/security method][:credential]@domain[:port][/path].
//
// Bad input is never an assertion: the operations answer false (or an error
// stack for the numeric readers), write messages beginning "S: " (severe) or
// "F: " (fatal) to the caller's output stream and count them in the caller's
// diagnostic counts.  Credential texts never appear in any message or error
// text.  Assertions report only a caller's misuse (non-empty part ropes, a
// mode out of range).
#ifndef ORVIK_LIB_QUILLON_C_RS_ARG_H
#define ORVIK_LIB_QUILLON_C_RS_ARG_H

#include <stdint.h>

#include "lib_quillon_c/text/comline.h"
#include "lib_quillon_c/text/dg_counts.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"

error_stack_t *rs_arg_double(const comline_t *cl, const char *description, char name,
                             double *out, double minimum, double maximum);
error_stack_t *rs_arg_u32(const comline_t *cl, const char *description, char name,
                          uint32_t minimum, uint32_t maximum, uint32_t *out);
bool rs_arg_memory_limit(o_stream_t *os, const comline_t *cl, dg_counts_t *dg, uint64_t minimum,
                         uint64_t default_limit, uint64_t *out);
bool rs_arg_huge_page_limit(o_stream_t *os, const comline_t *cl, dg_counts_t *dg,
                            uint64_t default_limit, uint64_t *out);
bool rs_arg_credential(o_stream_t *os, dg_counts_t *dg, rope_t *credential, bool prompt,
                       const char *prompt_prefix, const char *credential_env,
                       const char *keyring_env);
bool rs_arg_parse_node(o_stream_t *os, dg_counts_t *dg, const char *description,
                       rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom, uint16_t *port,
                       rope_t *credential, rope_t *path, bool *empty_credential, int mode,
                       char switch_char, const char *node);
bool rs_arg_process_network(o_stream_t *os, const comline_t *cl, dg_counts_t *dg,
                            rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom,
                            uint16_t *port, rope_t *credential, rope_t *path,
                            bool *empty_credential, int mode, char switch_char);
bool rs_arg_process_network_combo(o_stream_t *os, comline_t *cl, dg_counts_t *dg,
                                  rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom,
                                  uint16_t *port, rope_t *credential, rope_t *path,
                                  bool *network_used, bool *empty_credential, int mode);
void rs_arg_network_usage(o_stream_t *os, int mode, char switch_char);

#endif
