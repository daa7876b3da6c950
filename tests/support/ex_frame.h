// Runs a call inside one of the runtime's exception frames, for code that
// raises (a failed transaction raises tr_error) where the raise only has to
// end the call.
#ifndef ORVIK_TESTS_SUPPORT_EX_FRAME_H
#define ORVIK_TESTS_SUPPORT_EX_FRAME_H

#include "lib_quillon_c/core/exception.h"

namespace orvik_test {

template <typename F>
void caught(F f) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    f();
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
}

}  // namespace orvik_test

#endif
