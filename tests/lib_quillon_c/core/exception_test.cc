// Exception frames: raises reach the innermost frame and travel outwards
// when re-raised, pops mark frames, and every misuse is reported.
#include "lib_quillon_c/core/exception.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Exercises the frame protocol: EX_PUSH yields 0 when a frame is entered and something else when a
// raise lands in it, so a protected call sits in the first branch and its handler in the second.
// Helpers raise from several calls down or nest one frame in another, while the death tests raise
// with no usable frame. The state behind _exstate() belongs to the thread and outlives a test, so
// the tests that run in this process pop their frames or clear top before their locals go away.
const char kError[] = "test_error: Test package error.";
const char kOther[] = "other_error: Another error.";

// The call at depth 0 raises, so depth 5 puts five more calls between it and the catcher. The
// noinline attribute and the empty asm after the recursive call keep those stack frames real:
// without them the compiler could merge the calls or turn the last one into a jump.
__attribute__((noinline)) void raise_deep(int depth, const char *what) {
  if (depth < 0) return;
  if (depth == 0) _exrai(what);
  raise_deep(depth - 1, what);
  asm volatile("" ::: "memory");
}

TEST(ExceptionTest, RaiseReachesTheFrame) {
  exception_t frame;
  // Being volatile, path is stored at once and not kept in a register that the jump back may undo.
  // A 1 at the end would mean that the raise had returned.
  volatile int path = 0;
  if (EX_PUSH(frame) == 0) {
    raise_deep(5, kError);
    path = 1;
    EX_POP(frame);
  } else {
    EX_POP(frame);
    path = 2;
  }
  EXPECT_EQ(path, 2);
  EXPECT_EQ(_exstate()->description, kError);
  EXPECT_EQ(_exstate()->top, nullptr);
  EXPECT_EQ(frame.magic1, EXCEPTION_MAGIC1_POPPED);
  EXPECT_EQ(frame.magic2, EXCEPTION_MAGIC2_POPPED);
}

// Handles kError only and raises anything else to the next frame out.
__attribute__((noinline)) int inner_catcher(const char *what) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    raise_deep(2, what);
    EX_POP(frame);
    return 0;
  }
  // The pop comes before the re-raise, so that the second raise goes to the next frame out and not
  // back into this one.
  EX_POP(frame);
  if (_exstate()->description != kError) _exrai(_exstate()->description);
  return 1;
}

// Runs inner_catcher inside an outer frame; true when the outer one caught.
__attribute__((noinline)) bool outer_catches(const char *what, int *inner_result) {
  exception_t outer;
  // Stays -1 when the raise passes through inner_catcher, because the call then never returns to
  // make the assignment.
  volatile int result = -1;
  if (EX_PUSH(outer) == 0) {
    result = inner_catcher(what);
    EX_POP(outer);
    *inner_result = result;
    return false;
  }
  EX_POP(outer);
  *inner_result = result;
  return true;
}

TEST(ExceptionTest, NestedFramesAndReraise) {
  int inner_result = 0;
  EXPECT_FALSE(outer_catches(kError, &inner_result));
  EXPECT_EQ(inner_result, 1);
  EXPECT_TRUE(outer_catches(kOther, &inner_result));
  EXPECT_EQ(inner_result, -1);
  EXPECT_EQ(_exstate()->description, kOther);  // the same descriptor address
  EXPECT_EQ(_exstate()->top, nullptr);
}

TEST(ExceptionTest, PopMisuseIsReported) {
  core_capture capture;
  exception_t only;
  _expush(&only);
  EX_POP(only);
  EX_POP(only);
  EXPECT_TRUE(capture.asserted("_expop: Context stack is empty."));
  exception_t a, b;
  _expush(&a);
  _expush(&b);
  // b was pushed last and is the top, so naming a here breaks the last-in, first-out order.
  _expop(&a, _exstate()->top);
  EXPECT_TRUE(capture.asserted("_expop: Top of context stack is not the current context."));
  b.magic2 = 0;
  capture.clear();
  _expop(&b, _exstate()->top);
  EXPECT_TRUE(capture.asserted("_expop: Target exception context has been corrupted. This could\n"));
  EXPECT_TRUE(capture.asserted("Aborting program after exception error."));
  // Both frames are locals about to go away, and the refused pops can't be relied on to unlink
  // them.
  _exstate()->top = nullptr;
}

TEST(ExceptionTest, EachThreadHasItsOwnState) {
  exception_t frame;
  _expush(&frame);
  // Starts as a non-null address, so the null check passes only if the new thread stored its own
  // top.
  exception_t *other_top = &frame;
  std::thread([&] { other_top = _exstate()->top; }).join();
  EXPECT_EQ(other_top, nullptr);
  EX_POP(frame);
}

TEST(ExceptionDeathTest, UnhandledRaise) {
  EXPECT_DEATH(_exrai(kError),
               "_exrai: Unhandled exception.\n        Exception desc is : \"test_error: Test package error.\".\n"
               "        Exception id   is : [0-9]+ \\(= [0-9a-f]+\\)\n");
}

__attribute__((noinline)) void push_and_leave() {
  exception_t frame;  // left pushed when this function returns
  _expush(&frame);
  asm volatile("" ::: "memory");
}

// The extra call level places the abandoned frame deeper in the stack than the statement that
// raises afterwards.
__attribute__((noinline)) void deeper_push_and_leave() {
  push_and_leave();
  asm volatile("" ::: "memory");
}

TEST(ExceptionDeathTest, FrameLeftWithoutPop) {
  EXPECT_DEATH(
      {
        deeper_push_and_leave();
        _exrai(kError);
      },
      "Target exception context is no longer legitimate.");
}

// The damage is done in the child process that EXPECT_DEATH starts, so this process keeps a clean
// state.
TEST(ExceptionDeathTest, CorruptedFrame) {
  EXPECT_DEATH(
      {
        exception_t frame;
        _expush(&frame);
        frame.magic1 = 0;
        _exrai(kError);
      },
      "_exrai: Target exception context has been corrupted. This could\n");
}

}  // namespace
