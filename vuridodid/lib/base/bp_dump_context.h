// bp_dump_context: what every dump routine of the engine is given: where
// the text goes, the caller's dump options, the log, and for a dump a
// client asked for over the network, the transaction through which it may
// cancel. Dump routines check for cancellation between items and write
// their warnings through the context's line printer, which counts them.
//
// A remote context polls its transaction through the function the
// transaction's server half gives it (the Dump transaction lives above
// this layer), so that the engine's dump routines never reach the
// protocol.
//
// Callers may rely on: after a first cancel the check fails every time
// without polling again; a local context is cancelled only by the
// process's termination request. One thread at a time per context.
#pragma once

#include <cstdint>

struct error_stack_t;
struct log_t;
struct o_stream_t;
struct observe_t;
struct transact_t;

enum : uint32_t {
  BP_DUMP_CONTEXT_MAGIC1 = 0xEBC33660u,
  BP_DUMP_CONTEXT_MAGIC2 = 0xD6B26138u,
  BP_DUMP_CONTEXT_DEAD1 = 0x143CC99Fu,
  BP_DUMP_CONTEXT_DEAD2 = 0x294D9EC7u,
};

// Writes "W: ", the text and a line break, and counts the warning.
struct bp_dump_printer_t {
  o_stream_t *output;
  uint64_t warnings;
};

// Whether the client of a remote dump has asked it to stop.
typedef bool (*bp_dump_cancel_poll_fn)(transact_t *tr);

struct bp_dump_context_t {
  uint32_t magic1;
  uint8_t local;  // 1: inside the process; 0: asked for over a transaction
  o_stream_t *output;
  const void *options;  // the caller's, not owned
  log_t *log;
  transact_t *transaction;  // the requesting transaction of a remote dump
  bp_dump_cancel_poll_fn poll;
  uint8_t cancelled;
  bp_dump_printer_t printer;  // over output
  uint32_t magic2;
};

bp_dump_context_t *bp_dump_context_create(o_stream_t *output, const void *options, log_t *log);
bp_dump_context_t *bp_dump_context_create_remote(o_stream_t *output, const void *options, log_t *log,
                                                 transact_t *transaction, bp_dump_cancel_poll_fn poll);
// Null for a sound context, else what is wrong with it (code 10000).
error_stack_t *bp_dump_context_check(const bp_dump_context_t *context);
o_stream_t *bp_dump_context_get_output(const bp_dump_context_t *context);
log_t *bp_dump_context_get_log(const bp_dump_context_t *context);
// The transaction's observe object for a remote dump, null for a local one.
observe_t *bp_dump_context_get_observe(const bp_dump_context_t *context);
bp_dump_printer_t *bp_dump_context_printer(bp_dump_context_t *context);
// 10017 when the process terminates, or a remote client cancelled.
error_stack_t *bp_dump_context_check_cancel(bp_dump_context_t *context);
void bp_dump_context_destroy(bp_dump_context_t *context);

void bp_dump_warning(bp_dump_printer_t *printer, const char *format, ...) __attribute__((format(printf, 2, 3)));
void bp_dump_context_print(bp_dump_printer_t *printer, const char *text);
