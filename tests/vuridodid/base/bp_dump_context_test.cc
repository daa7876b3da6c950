// Dump contexts: the checks, the cancel rules (local, remote, remembered
// after the first) and the warning printer.
#include "vuridodid/lib/base/bp_dump_context.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Checks dump contexts without a real client. The transaction is a dummy address, and the callback
// poll counts its calls in g_polls and returns g_answer, so a test decides when the client cancels
// and sees how often it was asked. Output goes to a captured stream whose text is compared. The
// library is started here, before the tests run.
const bool kStarted = bp_test_start_library();

// Globals because the callback receives nothing but the transaction; the test that uses them sets
// both first.
int g_polls = 0;
bool g_answer = false;
bool poll(transact_t *) {
  g_polls++;
  return g_answer;
}

transact_t *fake_transaction() {
  static int stand_in;
  return reinterpret_cast<transact_t *>(&stand_in);  // only handed to poll
}

std::string message(error_stack_t *e) {
  // Copies the first message before the stack is freed. The stack is gone afterwards, so a caller
  // that needs the code must read it first.
  std::string m = e != nullptr ? es_message(e, 0) : "";
  es_free(e);
  return m;
}

TEST(BpDumpContext, Checks) {
  bp_captured_log log;
  bp_written out;
  EXPECT_EQ(message(bp_dump_context_check(nullptr)), "Dump context is NULL.");
  bp_dump_context_t *c = bp_dump_context_create(out.stream(), nullptr, log.log());
  EXPECT_EQ(bp_dump_context_check(c), nullptr);
  EXPECT_EQ(bp_dump_context_get_observe(c), nullptr);
  EXPECT_EQ(bp_dump_context_get_output(c), out.stream());
  // Each row breaks one field, so the message names exactly that fault. A context made as local
  // must not carry a transaction.
  struct Case {
    void (*spoil)(bp_dump_context_t *);
    const char *message;
  } cases[] = {
      {[](bp_dump_context_t *x) { x->magic1 = 1; }, "Dump context MAG1."},
      {[](bp_dump_context_t *x) { x->magic2 = 1; }, "Dump context MAG2."},
      {[](bp_dump_context_t *x) { x->transaction = fake_transaction(); }, "Dump context local/p_tr conflict."},
      {[](bp_dump_context_t *x) { x->log = nullptr; }, "Dump context does not have log object."},
  };
  for (const Case &k : cases) {
    // The damage is done to a copy, which leaves c sound for the next row and for destroy.
    bp_dump_context_t copy = *c;
    k.spoil(&copy);
    EXPECT_EQ(message(bp_dump_context_check(&copy)), k.message);
  }
  bp_dump_context_destroy(c);
}

TEST(BpDumpContext, CancelRules) {
  bp_captured_log log;
  bp_dump_context_t *local = bp_dump_context_create(nullptr, nullptr, log.log());
  EXPECT_EQ(bp_dump_context_check_cancel(local), nullptr);
  bp_dump_context_destroy(local);

  g_polls = 0;
  g_answer = false;
  bp_dump_context_t *remote = bp_dump_context_create_remote(nullptr, nullptr, log.log(), fake_transaction(), poll);
  EXPECT_EQ(bp_dump_context_check(remote), nullptr);
  EXPECT_EQ(bp_dump_context_check_cancel(remote), nullptr);
  EXPECT_EQ(g_polls, 1);
  g_answer = true;
  // The first pass polls and brings the count to 2; the other two passes get the error without
  // polling. message frees each stack, so each call must hand out one the caller owns.
  for (int i = 0; i < 3; i++) {
    error_stack_t *e = bp_dump_context_check_cancel(remote);
    EXPECT_EQ(es_get_code(e), ES_CODE_VD_CANCELLED);
    EXPECT_EQ(message(e), "Dump cancelled by remote client.");
  }
  EXPECT_EQ(g_polls, 2);  // asked once more, then remembered
  bp_dump_context_destroy(remote);
}

TEST(BpDumpContext, WarningsAreLinesAndCounted) {
  bp_captured_log log;
  bp_written out;
  bp_dump_context_t *c = bp_dump_context_create(out.stream(), nullptr, log.log());
  bp_dump_printer_t *p = bp_dump_context_printer(c);
  bp_dump_warning(p, "cluster %u is %s", 7u, "short");
  // This text is not treated as a format, so its percent sign survives, yet it gets the same
  // prefix, line end and count as a warning.
  bp_dump_context_print(p, "100% plain");
  EXPECT_EQ(out.text(), "W: cluster 7 is short\nW: 100% plain\n");
  EXPECT_EQ(p->warnings, 2u);
  bp_dump_context_destroy(c);
}

}  // namespace
