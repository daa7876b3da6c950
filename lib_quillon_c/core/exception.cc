// Exception frames: per-thread chains of jump points, raise and pop checks.
#include "lib_quillon_c/core/exception.h"

#include <cstdio>
#include <cstdlib>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps a linked chain of live frames for the calling thread and jumps back to the innermost one
// on a raise. _expush links a frame before setjmp records its jump point; _expop only checks and
// marks it, and EX_POP then moves top to prev. A raise stores the descriptor first, so that both
// the catcher and the fatal report can read it.
thread_local exception_state_t t_state = {EXCEPTION_STATE_MAGIC1, nullptr, nullptr, 0,
                                          EXCEPTION_STATE_MAGIC2};

const char kCorruptedTail[] =
    "Target exception context has been corrupted. This could\n"
    "        mean that an exception context was not popped, or that\n"
    "        memory has been corrupted.\n";

bool intact(const exception_t *frame) {
  return frame->magic1 == EXCEPTION_MAGIC1 && frame->magic2 == EXCEPTION_MAGIC2;
}

}  // namespace

exception_state_t *_exstate(void) { return &t_state; }

void _expush(exception_t *frame) {
  exception_state_t *state = _exstate();
  frame->magic1 = EXCEPTION_MAGIC1;
  frame->magic2 = EXCEPTION_MAGIC2;
  frame->prev = state->top;
  state->top = frame;
}

void _expop(exception_t *frame, exception_t *top) {
  if (frame != top) {
    if (!top)
      RS_FAIL("_expop: Context stack is empty.");
    else
      RS_FAIL("_expop: Top of context stack is not the current context.");
    return;
  }
  if (!intact(top)) {
    RS_FAIL("_expop: %sAborting program after exception error.", kCorruptedTail);
    return;
  }
  // The popped magics make intact fail if this frame is reached again without a new push.
  frame->magic1 = EXCEPTION_MAGIC1_POPPED;
  frame->magic2 = EXCEPTION_MAGIC2_POPPED;
}

void _exabort(const char *message) {
  exception_state_t *state = _exstate();
  const char *d = state->description;
  RS_FAIL("%s        Exception desc is : \"%s\".\n        Exception id   is : %llu (= %llx)\n"
          "        Exception info is : %llu (= %llx)\nAborting program after exception error.",
          message, d ? d : "", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d)),
          static_cast<unsigned long long>(state->info),
          static_cast<unsigned long long>(state->info));
}

// Kept out of line so that frame address 0 is this function's own frame. Inlined, it would be the
// caller's, and a live frame among that caller's locals could lie below it and be rejected.
__attribute__((noinline)) void _exrai(const char *descriptor) {
  exception_state_t *state = _exstate();
  exception_t *top = state->top;
  state->description = descriptor;
  // The address test comes before intact, because the magics of a frame in dead stack memory prove
  // nothing.
  if (!top) {
    _exabort("_exrai: Unhandled exception.\n");
  } else if (reinterpret_cast<char *>(top) < static_cast<char *>(__builtin_frame_address(0))) {
    // The stack grows downward: a frame below this function's own frame
    // belongs to a function that has already returned.
    _exabort("_exrai: Target exception context is no longer legitimate.\n"
             "        Exception context resides beneath the top of stack.\n"
             "        This means that earlier on, control must have left an\n"
             "        exception context without first popping its handler.\n"
             "        Look for jumps out of exception contexts that are not\n"
             "        immediately preceded by calls to EX_POP.\n");
  } else if (!intact(top)) {
    char message[256];
    snprintf(message, sizeof message, "_exrai: %s", kCorruptedTail);
    _exabort(message);
  } else {
    // setjmp returns again, now with 1, so EX_PUSH is nonzero. top still points at this frame: the
    // catcher must EX_POP before raising again, or the jump lands here once more.
    longjmp(top->jump, 1);
  }
  // An installed assertion handler returned: there is nowhere to go.
  abort();
}
