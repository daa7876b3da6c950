// bp_dump_context: dump contexts, their cancel check and line printer.
#include "vuridodid/lib/base/bp_dump_context.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Builds, validates and frees the context handed to dump routines, and gives it a cancel check and
// a warning writer. Both create functions go through make, which derives local from whether a
// transaction was given, so the two fields agree from the start. Nothing is validated at creation:
// a context made with a null log is returned and fails only in bp_dump_context_check. The printer
// sits inside the context, so a pointer to it ends with the context.
bp_dump_context_t *make(o_stream_t *output, const void *options, log_t *log, transact_t *tr,
                        bp_dump_cancel_poll_fn poll) {
  auto *c = new bp_dump_context_t{};
  c->magic1 = BP_DUMP_CONTEXT_MAGIC1;
  c->local = tr == nullptr ? 1 : 0;
  c->output = output;
  c->options = options;
  c->log = log;
  c->transaction = tr;
  c->poll = poll;
  c->printer = {output, 0};
  c->magic2 = BP_DUMP_CONTEXT_MAGIC2;
  return c;
}

}  // namespace

bp_dump_context_t *bp_dump_context_create(o_stream_t *output, const void *options, log_t *log) {
  return make(output, options, log, nullptr, nullptr);
}

bp_dump_context_t *bp_dump_context_create_remote(o_stream_t *output, const void *options, log_t *log,
                                                 transact_t *transaction, bp_dump_cancel_poll_fn poll) {
  return make(output, options, log, transaction, poll);
}

error_stack_t *bp_dump_context_check(const bp_dump_context_t *c) {
  if (c == nullptr) return es_new(ES_CODE_VD_INTERNAL, "Dump context is NULL.");
  if (c->magic1 != BP_DUMP_CONTEXT_MAGIC1) return es_new(ES_CODE_VD_INTERNAL, "Dump context MAG1.");
  if (c->magic2 != BP_DUMP_CONTEXT_MAGIC2) return es_new(ES_CODE_VD_INTERNAL, "Dump context MAG2.");
  // The two sides must agree: local set with a null transaction, or local clear with one present.
  if ((c->local != 0) != (c->transaction == nullptr))
    return es_new(ES_CODE_VD_INTERNAL, "Dump context local/p_tr conflict.");
  if (c->log == nullptr) return es_new(ES_CODE_VD_INTERNAL, "Dump context does not have log object.");
  return nullptr;
}

o_stream_t *bp_dump_context_get_output(const bp_dump_context_t *c) { return c->output; }
log_t *bp_dump_context_get_log(const bp_dump_context_t *c) { return c->log; }
observe_t *bp_dump_context_get_observe(const bp_dump_context_t *c) {
  return c->transaction != nullptr ? tr_observe(c->transaction) : nullptr;
}
bp_dump_printer_t *bp_dump_context_printer(bp_dump_context_t *c) { return &c->printer; }

error_stack_t *bp_dump_context_check_cancel(bp_dump_context_t *c) {
  // Process termination is asked first and stops local and remote dumps alike.
  if (error_stack_t *e = bp_check_cancel()) return e;
  if (c->local != 0) return nullptr;
  // The stored flag is tested before poll, so once a cancel is seen the client is not asked again.
  // A remote context without a poll function is not cancelled from here.
  if (c->cancelled == 0 && (c->poll == nullptr || !c->poll(c->transaction))) return nullptr;
  c->cancelled = 1;
  return es_new(ES_CODE_VD_CANCELLED, "Dump cancelled by remote client.");
}

void bp_dump_context_destroy(bp_dump_context_t *c) {
  if (c == nullptr) return;
  // The marks are overwritten before the memory is released; output, log and transaction stay with
  // their owners.
  c->magic1 = BP_DUMP_CONTEXT_DEAD1;
  c->magic2 = BP_DUMP_CONTEXT_DEAD2;
  delete c;
}

// Passing the text as an argument to %s keeps percent signs in it from being read as conversions.
void bp_dump_context_print(bp_dump_printer_t *printer, const char *text) { bp_dump_warning(printer, "%s", text); }

void bp_dump_warning(bp_dump_printer_t *printer, const char *format, ...) {
  va_list args, again;
  va_start(args, format);
  // The measuring call uses up args, so the formatting call needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed includes the terminator, which lands on the string's own closing zero.
  if (n > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  if (printer->output != nullptr) {
    os_write_string(printer->output, "W: ");
    os_write(printer->output, text.data(), text.size());
    os_write_string(printer->output, "\n");
  }
  // The warning counts even when there is no output to write it to.
  printer->warnings++;
}
