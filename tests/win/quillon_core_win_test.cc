// The runtime's Windows forms of locks, conditions, threads and keys, error
// codes and texts, the event-log sink and stack traces, checked under wine
// (wine's Win32 being the platform implementation nobody here wrote).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/core/stacktrace.h"
#include "lib_quillon_c/core/thread_key.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "platforms/win/quillon/condition_win.h"
#include "platforms/win/quillon/datetime_win.h"
#include "platforms/win/quillon/miscsys_win.h"
#include "platforms/win/quillon/low_log_win.h"
#include "platforms/win/quillon/shared_memory_win.h"
#include "platforms/win/quillon/stacktrace_win.h"
#include "tests/win/win_test_winsock.h"

namespace {

// A recursive lock has to be refused and leave the mutex exactly as it was. The inner scope ends
// the capture before the mutex is unlocked, so that an assertion from the unlock would not be
// swallowed.
TEST(WinMutex, SecondLockByTheHolderAsserts) {
  mutex_t *m = rs_mutex_create("twice", 0, 0);
  rs_mutex_lock(m);
  {
    core_capture capture;
    rs_mutex_lock(m);  // a critical section would let the holder in
    EXPECT_TRUE(capture.asserted("Attempt to lock locked mutex twice."));
  }
  // One unlock is enough, because the refused second lock added no hold.
  rs_mutex_unlock(m);
  rs_mutex_destroy(m);
}

// The trylock fails both for the holder itself and for another thread, and neither call blocks or
// asserts. It succeeds again once the holder has let go.
TEST(WinMutex, TrylockByTheHolderFailsAtOnce) {
  mutex_t *m = rs_mutex_create("try", 0, 0);
  ASSERT_TRUE(rs_mutex_trylock(m));
  EXPECT_FALSE(rs_mutex_trylock(m));
  // Starts as true so that the false expected below can only have come from the thread.
  bool other = true;
  std::thread([&] { other = rs_mutex_trylock(m); }).join();
  EXPECT_FALSE(other);
  rs_mutex_unlock(m);
  // The thread that takes the mutex also has to release it: ownership is per thread, and an unlock
  // from the test's thread would assert as unowned.
  std::thread([&] {
    other = rs_mutex_trylock(m);
    if (other) rs_mutex_unlock(m);
  }).join();
  EXPECT_TRUE(other);
  rs_mutex_destroy(m);
}

// Two kinds of misuse have their own messages: unlocking a mutex nobody holds, and unlocking one
// that another thread holds.
TEST(WinMutex, UnlockChecks) {
  mutex_t *m = rs_mutex_create("checks", 0, 0);
  {
    core_capture capture;
    rs_mutex_unlock(m);
    EXPECT_TRUE(capture.asserted("Attempt to unlock unlocked mutex checks."));
  }
  rs_mutex_lock(m);
  {
    core_capture capture;
    // The join comes before the check, so the other thread's assertion has been recorded by the
    // time it is looked for.
    std::thread([&] { rs_mutex_unlock(m); }).join();
    EXPECT_TRUE(capture.asserted("Attempt to unlock unowned mutex checks."));
  }
  // The holder's own unlock still works, since the foreign attempt did not release the mutex.
  rs_mutex_unlock(m);
  rs_mutex_destroy(m);
}

// With a timeout of zero and no signal pending, both forms report a timeout: one as false, the
// other as WAIT_TIMEOUT. The mutex is held again after each call, which is why a single unlock
// follows the two waits.
TEST(WinCondition, TimedWaitOfZeroReturnsAtOnce) {
  mutex_t *m = rs_mutex_create("zero", 0, 0);
  condition_t *c = condition_create(m);
  rs_mutex_lock(m);
  EXPECT_FALSE(condition_timed_wait(c, 0));
  EXPECT_EQ(condition_wait_ms(c, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  rs_mutex_unlock(m);
  condition_destroy(c);
  rs_mutex_destroy(m);
}

// With nobody waiting, a broadcast must not block for a waiter to answer, whether or not the
// caller holds the mutex.
TEST(WinCondition, BroadcastWithoutWaitersReturns) {
  mutex_t *m = rs_mutex_create("none", 0, 0);
  condition_t *c = condition_create(m);
  condition_broadcast(c);  // without the mutex: taken and released inside
  rs_mutex_lock(m);
  condition_broadcast(c);  // with it held
  rs_mutex_unlock(m);
  condition_destroy(c);
  rs_mutex_destroy(m);
}

// Three threads wait on one flag and a single broadcast has to release them all. If only one were
// woken, the joins below would hang, so the final count is reached only when the broadcast works.
TEST(WinCondition, BroadcastWakesEveryWaiter) {
  mutex_t *m = rs_mutex_create("three", 0, 0);
  condition_t *c = condition_create(m);
  int waiting = 0, woken = 0;
  bool go = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      rs_mutex_lock(m);
      // Counted under the mutex, which is given up only inside the wait. Whoever later reads 3
      // while holding the mutex knows that all three threads are already waiting and that the
      // broadcast cannot come too early for one of them.
      waiting++;
      while (!go) condition_wait(c);
      woken++;
      rs_mutex_unlock(m);
    });
  }
  for (;;) {
    rs_mutex_lock(m);
    // Copied while the mutex is held, because the decision to leave the loop is taken after the
    // unlock.
    bool all = waiting == 3;
    if (all) {
      go = true;
      condition_broadcast(c);
    }
    rs_mutex_unlock(m);
    if (all) break;
    // Sleeps with the mutex free, so that waiters that have not arrived yet can take it and count
    // themselves.
    Sleep(1);
  }
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  condition_destroy(c);
  rs_mutex_destroy(m);
}

// The mutex is taken before the signalling thread starts, so that thread can set the flag only
// once the wait has released the mutex. The signal therefore cannot come before the wait.
TEST(WinCondition, SignalWakesATimedWaiter) {
  mutex_t *m = rs_mutex_create("signal", 0, 0);
  condition_t *c = condition_create(m);
  bool ready = false;
  rs_mutex_lock(m);
  std::thread signaller([&] {
    rs_mutex_lock(m);
    ready = true;
    condition_signal(c);
    rs_mutex_unlock(m);
  });
  // The loop ends when the flag is set or when a wait times out. A wake-up without the flag just
  // waits again, and a lost signal shows as a failed expectation and not as a hang.
  bool woken = true;
  while (!ready && woken) woken = condition_timed_wait(c, 20000);
  EXPECT_TRUE(ready);
  rs_mutex_unlock(m);
  signaller.join();
  condition_destroy(c);
  rs_mutex_destroy(m);
}

// Keeps its thread alive until the test changes the shared value, so that the thread's handle,
// name and priority can be examined while it runs.
void note_priority(void *argument) {
  auto *seen = static_cast<std::atomic<int> *>(argument);
  while (seen->load() == INT32_MIN) Sleep(1);
}

// Covers name truncation, the mapping of the three levels to Win32 priorities, and the refusal of
// an unknown level. The package is initialised before the first thread is made and finalised after
// the last one is joined.
TEST(WinThread, PrioritiesAndNames) {
  rs_thread_package_init();
  std::atomic<int> hold{INT32_MIN};
  thread_t *t = rs_thread_create(note_priority, &hold, "abcdefghijklmnopqrst");
  ASSERT_NE(t, nullptr);
  // Twenty letters were given and the first fifteen are kept.
  EXPECT_STREQ(rs_thread_name(t), "abcdefghijklmno");
  EXPECT_NE(rs_thread_id(t), rs_thread_self());
  const struct {
    uint32_t level;
    int win32;
  } rows[] = {{1, THREAD_PRIORITY_NORMAL}, {0, THREAD_PRIORITY_LOWEST}, {2, THREAD_PRIORITY_HIGHEST}};
  // The order of the rows matters: the last one leaves the thread at the highest priority, which
  // the unknown level below must not disturb. Normal comes first but is also a thread's default,
  // so the two other rows are the ones that show a change.
  for (const auto &r : rows) {
    rs_thread_set_priority(t, r.level);
    EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(t->handle)), r.win32) << r.level;
  }
  {
    core_capture capture;
    rs_thread_set_priority(t, 7);
    EXPECT_TRUE(capture.asserted("Unknown thread priority."));
    EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(t->handle)), THREAD_PRIORITY_HIGHEST);
  }
  // Has to come before the join, which would otherwise wait for a thread that never leaves its
  // loop.
  hold = 0;
  rs_thread_join(t);
  rs_thread_package_finalise();
}

// A value set by one thread is not seen by another, and setting it there does not overwrite the
// first thread's value.
TEST(WinThreadKey, ValuesArePerThread) {
  thread_key_t *key = rs_thread_key_create(nullptr);
  ASSERT_NE(key, nullptr);
  int mine = 1, theirs = 2;
  rs_thread_key_set(key, &mine);
  // Each starts with a value opposite to the one expected, so a thread that stored nothing would
  // fail the checks.
  void *seen_before = &mine, *seen_after = nullptr;
  std::thread([&] {
    seen_before = rs_thread_key_get(key);
    rs_thread_key_set(key, &theirs);
    seen_after = rs_thread_key_get(key);
  }).join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  EXPECT_EQ(rs_thread_key_get(key), &mine);
  rs_thread_key_delete(key);
}

// Several Win32 errors share one library code: 2, 3 and 487 all give 50005. Zero stays zero, and 5
// and 87 both give 50000. The texts and the set, get and clear of the current error are checked as
// well.
TEST(WinErrors, Win32NumbersToLibraryCodes) {
  const struct {
    int error;
    int32_t code;
  } rows[] = {{0, 0},         {2, 50005},  {3, 50005}, {487, 50005}, {80, 50006},
              {183, 50006},   {112, 50007}, {5, 50000}, {87, 50000}};
  for (const auto &r : rows) EXPECT_EQ(rs_errno_to_code(r.error), r.code) << r.error;
  EXPECT_STREQ(rs_errno_text(ES_CODE_FAILURE_POINT), "Failure point triggered");
  // Windows' own message texts end with a full stop and a line break. The library's text must have
  // lost both, so that it can be put inside a longer line.
  std::string text = rs_errno_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '.');
  rs_errno_set(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(rs_errno_get(), ERROR_ALREADY_EXISTS);
  rs_errno_clear();
  EXPECT_EQ(rs_errno_get(), 0);
}

// Levels 2 and 5 are reported as information, 6 as a warning, and 7, 8 and 10 as errors. Each
// message also gets its level's tag in front.
TEST(WinLowLog, LevelsGiveEventTypes) {
  const struct {
    int level;
    int type;
  } rows[] = {{2, EVENTLOG_INFORMATION_TYPE}, {5, EVENTLOG_INFORMATION_TYPE},
              {6, EVENTLOG_WARNING_TYPE},     {7, EVENTLOG_ERROR_TYPE},
              {8, EVENTLOG_ERROR_TYPE},       {10, EVENTLOG_ERROR_TYPE}};
  core_capture capture;  // the stand-in sink in place of the event log
  for (const auto &r : rows) {
    // Drops the previous row's line, so that the count of one below belongs to this row alone.
    capture.clear();
    low_log_printf(r.level, "orvik-test", "level %d", r.level);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, r.type) << r.level;
    EXPECT_EQ(lines[0].line, std::string(low_log_level_tag(r.level)) + ": level " +
                                 std::to_string(r.level));
  }
  capture.clear();
  // A message of 600 characters is cut to 511. The limit applies to the message alone: the tag and
  // its separator come on top, giving 514 characters in the line.
  low_log_printf(4, "orvik-test", "%s", std::string(600, 'x').c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].line, "I: " + std::string(511, 'x'));
}

TEST(WinLowLog, TheEventLogSinkReturns) {
  // Wine keeps no event store to read back; the report itself must not fail.
  low_log_system_sink("orvik-test", EVENTLOG_WARNING_TYPE, "W: a warning");
  // A null identifier must be accepted by the sink too.
  low_log_system_sink(nullptr, EVENTLOG_ERROR_TYPE, "no tag here");
}

// A stand-in event log: what each call was given.
struct event_call {
  std::string call;  // "open", "report" or "close"
  std::string source;
  WORD type;
  WORD category;
  DWORD id;
  std::vector<std::string> strings;
};
// The three functions below are plain function pointers without a user argument, so they reach the
// recorder through this global. It is valid only while a stand_in_events object is alive.
std::vector<event_call> *g_events;
// Makes the next open return null, as if the event log had refused the source.
bool g_source_refused;
// Only compared, never used as a real handle. It shows whether the code passes on the handle it
// got from the open.
HANDLE const kSource = reinterpret_cast<HANDLE>(0x5150);

// The call is recorded before the answer is chosen, so a refused open is still seen.
HANDLE stand_in_open(const char *source) {
  g_events->push_back({"open", source, 0, 0, 0, {}});
  return g_source_refused ? nullptr : kSource;
}

BOOL stand_in_report(HANDLE events, WORD type, WORD category, DWORD id, WORD count,
                     const char **strings) {
  // A report to a different handle is recorded under another name, which makes the comparison of
  // the call's name fail and say why.
  event_call c = {events == kSource ? "report" : "report to another handle", "", type, category,
                  id, {}};
  // Each string is copied, since the caller's pointers need not stay valid after the report
  // returns.
  for (WORD i = 0; i < count; i++) c.strings.push_back(strings[i]);
  g_events->push_back(c);
  return TRUE;
}

void stand_in_close(HANDLE events) {
  g_events->push_back({events == kSource ? "close" : "close of another handle", "", 0, 0, 0, {}});
}

const low_log_events_t kStandIn = {stand_in_open, stand_in_report, stand_in_close};

// The stand-in event log for a scope, recording into calls.
struct stand_in_events {
  // The previous table is kept by the member initialiser, and the recorder is then pointed at this
  // object's own list.
  stand_in_events() : before(low_log_set_events(&kStandIn)) { g_events = &calls; }
  // The old table goes back first and the pointer is cleared after it, so the recording functions
  // are no longer installed when there is no list to write to.
  ~stand_in_events() {
    low_log_set_events(before);
    g_events = nullptr;
  }
  std::vector<event_call> calls;
  const low_log_events_t *before;
};

// One log line makes exactly three calls: open, report, close. An empty message still makes a full
// event, and a null identifier falls back to the process's own.
TEST(WinLowLog, EachLineIsOneEventWithSourceTagAndMessageInTheirPlaces) {
  stand_in_events events;
  std::vector<event_call> &calls = events.calls;
  const struct {
    int level;
    const char *ident;  // null: the process's identifier
    const char *text;
    WORD type;
    const char *tag;
  } cases[] = {
      {2, "orvik-a", "debug line", EVENTLOG_INFORMATION_TYPE, "D1"},
      {6, "orvik-b", "a warning: with a colon", EVENTLOG_WARNING_TYPE, "W"},
      {8, nullptr, "severe", EVENTLOG_ERROR_TYPE, "S"},
      {4, "orvik-c", "", EVENTLOG_INFORMATION_TYPE, "I"},
  };
  for (const auto &c : cases) {
    calls.clear();
    g_source_refused = false;
    low_log_printf(c.level, c.ident, "%s", c.text);
    const std::string source = c.ident ? c.ident : low_log_identifier();
    // An assertion that stops the test, because the lines below index all three entries.
    ASSERT_EQ(calls.size(), 3u) << c.text;
    EXPECT_EQ(calls[0].call, "open");
    EXPECT_EQ(calls[0].source, source);
    EXPECT_EQ(calls[1].call, "report");
    EXPECT_EQ(calls[1].type, c.type) << c.text;
    EXPECT_EQ(calls[1].category, 0);
    EXPECT_EQ(calls[1].id, 3299u);
    // Nine strings are passed, with the source at index 0, the tag at 2 and the message at 4. The
    // unused places are empty strings, so the positions of the others stay fixed.
    const std::vector<std::string> strings = {source, "", c.tag, "", c.text, "", "", "", ""};
    EXPECT_EQ(calls[1].strings, strings);
    EXPECT_EQ(calls[2].call, "close");
    // Without a source nothing is reported, and there is nothing to close.
    calls.clear();
    g_source_refused = true;
    low_log_printf(c.level, c.ident, "%s", c.text);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, "open");
  }
}

// Reports straight to a source the caller has already opened. Levels run from 0 to 10; one just
// below and one just above assert, yet still produce an error event with an empty tag.
TEST(WinLowLog, AReportedEventCarriesItsLevelsTypeAndTag) {
  stand_in_events events;
  std::vector<event_call> &calls = events.calls;
  const struct {
    int level;
    WORD type;
    const char *tag;
    bool asserts;  // "Invalid log level.", and reported as an error all the same
  } cases[] = {
      {0, EVENTLOG_INFORMATION_TYPE, "D3", false}, {5, EVENTLOG_INFORMATION_TYPE, "N", false},
      {6, EVENTLOG_WARNING_TYPE, "W", false},      {7, EVENTLOG_ERROR_TYPE, "E", false},
      {10, EVENTLOG_ERROR_TYPE, "A", false},       {-1, EVENTLOG_ERROR_TYPE, "", true},
      {11, EVENTLOG_ERROR_TYPE, "", true},
  };
  for (const auto &c : cases) {
    calls.clear();
    // Made anew for each row, so an assertion from one level cannot count for the next.
    core_capture capture;
    EXPECT_TRUE(low_log_report_event(kSource, c.level, "orvik-src", "the text")) << c.level;
    EXPECT_EQ(capture.asserted("Invalid log level."), c.asserts) << c.level;
    ASSERT_EQ(calls.size(), 1u) << c.level;  // the caller's source: no open, no close
    EXPECT_EQ(calls[0].call, "report");
    EXPECT_EQ(calls[0].type, c.type) << c.level;
    EXPECT_EQ(calls[0].id, 3299u);
    const std::vector<std::string> strings = {"orvik-src", "", c.tag, "", "the text",
                                              "", "", "", ""};
    EXPECT_EQ(calls[0].strings, strings) << c.level;
  }
}

// Where collect puts its lines. A test points this at its own vector before it passes collect on.
std::vector<std::string> *g_lines;

// A printf-style callback that stores the finished text. Anything beyond 4095 characters would be
// cut by vsnprintf.
void collect(void *, const char *format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_lines->push_back(line);
}

// Knows every other frame, so that unknown ones are seen to be skipped.
bool stand_in(void *address, char *file, size_t file_size, unsigned long *line, char *symbol,
              size_t symbol_size) {
  static int calls = 0;
  if (calls++ % 2 == 1) return false;
  snprintf(file, file_size, "f.cc");
  snprintf(symbol, symbol_size, "sym_%d", calls);
  *line = 40 + calls;
  return true;
}

// Captures the real stack but names its frames with a resolver of known answers, so the printed
// text does not depend on symbols being available.
TEST(WinStacktrace, CapturedFramesPrintThroughTheResolver) {
  stacktrace_t trace;
  stacktrace_capture(&trace);
  // Three frames are the least that make the checks meaningful: frame 1 is resolved and frame 2 is
  // skipped.
  ASSERT_GE(trace.count, 3u);
  ASSERT_LE(trace.count, static_cast<uint32_t>(STACKTRACE_MAX_FRAMES));
  const stacktrace_resolver_t resolver = {stand_in};
  const stacktrace_resolver_t *before = stacktrace_set_resolver(&resolver);
  std::vector<std::string> lines;
  g_lines = &lines;
  core_capture capture;
  stacktrace_dmp_callback(&trace, collect, nullptr);
  // Restored before the first assertion that can leave the test, since the resolver is a local
  // object.
  stacktrace_set_resolver(before);
  // Frames from 1: half of them resolved, each line naming file, symbol, line.
  ASSERT_EQ(lines.size(), (trace.count - 1 + 1) / 2);
  // Frame 0 is left out, so the first line is numbered 1. With five frames captured, frames 1 to 4
  // are looked up, two are resolved and two lines appear.
  EXPECT_EQ(lines[0], "stacktrace_dmp(1): f.cc(sym_1) line: 41");
  EXPECT_EQ(lines.size(), capture.lines().size());  // and to the event log
}

// Turns a plain argument list into the va_list that stacktrace_print_line takes.
void print_line(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                const char *format, ...) {
  va_list args;
  va_start(args, format);
  stacktrace_print_line(stream, level, callback, user, format, args);
  va_end(args);
}

// Runs all four combinations of stream and callback. The log gets the line in every one of them,
// while the other two get it only when given.
TEST(WinStacktrace, APrintedLineGoesToTheLogAndToTheStreamAndCallbackGiven) {
  const struct {
    bool stream;
    bool callback;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto &c : cases) {
    std::vector<std::string> lines;
    g_lines = &lines;
    FILE *out = c.stream ? tmpfile() : nullptr;
    if (c.stream) {
      ASSERT_NE(out, nullptr);
    }
    core_capture capture;
    print_line(out, 6, c.callback ? collect : nullptr, nullptr, "frame %d: %s", 7, "f(x)");
    ASSERT_EQ(capture.lines().size(), 1u);
    // The log's copy carries the level's tag. The callback's copy is the bare text, and the
    // stream's is the bare text with a line break.
    EXPECT_EQ(capture.lines()[0].line, "W: frame 7: f(x)");
    EXPECT_EQ(capture.lines()[0].priority, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(lines, c.callback ? std::vector<std::string>{"frame 7: f(x)"}
                                : std::vector<std::string>{});
    if (c.stream) {
      // The stream was just written to, and C requires a repositioning before it is read. It also
      // goes back to the start of the text.
      rewind(out);
      char text[64] = "";
      size_t n = fread(text, 1, sizeof text - 1, out);
      EXPECT_EQ(std::string(text, n), "frame 7: f(x)\n");
      fclose(out);
    }
  }
  // The vectors it pointed to are gone by now.
  g_lines = nullptr;
}

// The frequency must be positive and the same on every call, and the counter must advance over a
// sleep. Nothing may be logged along the way.
TEST(WinTime, ThePerformanceCounterRunsForwardAtAFixedRate) {
  core_capture capture;
  int64_t f = datetime_perf_frequency();
  EXPECT_GT(f, 0);
  EXPECT_EQ(datetime_perf_frequency(), f);
  int64_t a = datetime_perf_counter();
  // Sleeps five milliseconds but only one is demanded below, which leaves room for a sleep that
  // ends early.
  Sleep(5);
  int64_t b = datetime_perf_counter();
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  // At least the time slept, in counts of the frequency.
  EXPECT_GE(b - a, f / 1000);
  EXPECT_TRUE(capture.lines().empty());
}

// The microsecond clock is read between two counter reads, so its value has to lie between their
// conversions. At a frequency of 10,000,000, for example, a count of 25 is 2.5 microseconds and is
// cut to 2.
TEST(WinTime, MicrosecondsAreTheCounterOverItsFrequency) {
  int64_t f = datetime_perf_frequency();
  int64_t before = datetime_perf_counter();
  uint64_t us = datetime_now_us();
  int64_t after = datetime_perf_counter();
  EXPECT_GE(us, static_cast<uint64_t>(static_cast<double>(before) / f * 1e6));
  // The extra one allows for rounding in a floating-point conversion.
  EXPECT_LE(us, static_cast<uint64_t>(static_cast<double>(after) / f * 1e6) + 1);
  uint64_t last = us;
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = datetime_now_us();
    // Equal values are allowed, as two reads can fall within the same microsecond.
    ASSERT_GE(now, last);
    last = now;
  }
  uint64_t start = datetime_now_us();
  Sleep(20);
  uint64_t slept = datetime_now_us() - start;
  // Fifteen milliseconds for a sleep of twenty allows for timer granularity, and the two-second
  // ceiling for a busy machine. A unit wrong by a factor of a thousand would fail one of the
  // bounds.
  EXPECT_GE(slept, 15000u);
  EXPECT_LT(slept, 2000000u);
}

// The size asked for is not kept by the view: both size functions report it rounded up to whole
// pages.
TEST(WinSharedMemory, AViewIsMeasuredInWholePages) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uint64_t page = si.dwPageSize;
  const uint64_t sizes[] = {1, page, page + 1, 10 * page - 1};
  for (uint64_t size : sizes) {
    // The process id keeps parallel runs apart, and the size keeps the rows apart.
    std::string name = "orvik-view-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(size);
    // Backed by the paging file and not by a file on disk. The handle stays open until the view is
    // gone, because the name exists only while something refers to the mapping.
    HANDLE made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     DWORD(size), name.c_str());
    ASSERT_NE(made, nullptr) << size;
    rope_t *r = rope_create_str(name.c_str());
    shared_memory_t *m = nullptr;
    error_stack_t *e = rs_shared_memory_open(r, SHARED_MEMORY_WINDOWS, SHARED_MEMORY_READ, &m);
    ASSERT_EQ(e, nullptr) << size;
    // Rounds up to a page. With pages of 4096 bytes, 1 and 4096 give 4096, 4097 gives 8192, and
    // 40959 gives 40960.
    const uint64_t whole = (size + page - 1) / page * page;
    uint64_t got = 0;
    EXPECT_EQ(rs_shared_memory_view_size(m, &got), nullptr);
    EXPECT_EQ(got, whole) << size;
    EXPECT_EQ(rs_shared_memory_size(m), whole) << size;
    EXPECT_EQ(rs_shared_memory_unmap(m), nullptr);
    rs_shared_memory_destroy(m);
    rope_destroy(r);
    CloseHandle(made);
  }
}

// One call of the stage hook, with the state of Winsock at that moment.
struct stage_seen {
  int stage;
  bool finalising;
  bool sockets;  // Winsock usable when the stage was about to run or be undone
  bool operator==(const stage_seen &o) const {
    return stage == o.stage && finalising == o.finalising && sockets == o.sockets;
  }
};
std::vector<stage_seen> g_seen;
// Stages are numbered from 1, so zero makes none of them fail.
int g_fail_stage = 0;

// Returning false makes a starting stage fail. Calls made while stopping are always answered with
// true, so only starts can be made to fail.
bool record_stage(int stage, bool finalising) {
  g_seen.push_back({stage, finalising, winsock_started()});
  return finalising || stage != g_fail_stage;
}

// The test holds all of the process's Winsock references while it runs.
class WinStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests judge by whether Winsock is usable at all, which says something about the
    // runtime only if nobody else holds a reference.
    ASSERT_FALSE(winsock_started());
    g_seen.clear();
    g_fail_stage = 0;
    quillib_set_stage_hook(record_stage);
  }
  void TearDown() override { quillib_set_stage_hook(nullptr); }
  winsock_refs_taken others_;
};

// Stage 1 starts Winsock, and every later stage may rely on it. The stop runs from stage 13 down,
// and stage 1 is undone last.
TEST_F(WinStartup, WinsockIsStageOneAndTheLastStepOfTheStop) {
  EXPECT_EQ(quillib_stage_number(QUILLIB_STAGE_BANKS), 2);
  EXPECT_EQ(quillib_stage_number(QUILLIB_STAGE_SECURE_SOCKETS), 13);
  core_capture capture;
  ASSERT_TRUE(quillib_init());
  ASSERT_EQ(g_seen.size(), 13u);
  // The hook runs before the stage does, so Winsock is not up yet when stage 1 is announced.
  EXPECT_EQ(g_seen[0], (stage_seen{1, false, false}));
  for (size_t i = 1; i < g_seen.size(); i++) EXPECT_TRUE(g_seen[i].sockets) << "stage " << i + 1;
  EXPECT_TRUE(winsock_started());
  g_seen.clear();
  EXPECT_TRUE(quillib_finalise());
  ASSERT_FALSE(g_seen.empty());
  // Every finaliser, the secure sockets' first of all, runs while Winsock is up.
  EXPECT_EQ(g_seen.front().stage, 13);
  // For the same reason Winsock is still up here: the hook is called just before the reference is
  // given back.
  EXPECT_EQ(g_seen.back(), (stage_seen{1, true, true}));
  for (const auto &s : g_seen) EXPECT_TRUE(s.sockets) << "stage " << s.stage;
  EXPECT_FALSE(winsock_started());
  EXPECT_TRUE(capture.asserts().empty());
}

// Fails the start at several depths. Whatever had been started must be undone, and Winsock must be
// down again afterwards.
TEST_F(WinStartup, AFailedStartGivesWinsockBack) {
  core_capture capture;
  const int failing[] = {1, quillib_stage_number(QUILLIB_STAGE_BANKS),
                         quillib_stage_number(QUILLIB_STAGE_THREADS),
                         quillib_stage_number(QUILLIB_STAGE_HUGE_POOL)};
  for (int n : failing) {
    SCOPED_TRACE(n);
    g_seen.clear();
    g_fail_stage = n;
    EXPECT_FALSE(quillib_init());
    std::vector<int> undone;
    for (const auto &s : g_seen)
      if (s.finalising) undone.push_back(s.stage);
    if (n == 1) {
      EXPECT_TRUE(undone.empty());  // nothing was started, nothing is cleaned up
    } else {
      ASSERT_FALSE(undone.empty());
      EXPECT_EQ(undone.back(), 1);
      // Exactly once: a second clean-up would take away a reference belonging to another user of
      // Winsock.
      EXPECT_EQ(std::count(undone.begin(), undone.end(), 1), 1);
    }
    EXPECT_FALSE(winsock_started());
  }
  EXPECT_TRUE(capture.asserts().empty());
}

// Winsock counts its starts: another user's start and clean-up (the plug-in's
// own, the transport's) neither ends the runtime's nor outlives its own.
TEST_F(WinStartup, TheRuntimesWinsockReferenceIsItsOwn) {
  core_capture capture;
  WSADATA data;
  for (bool runtime_stops_first : {true, false}) {
    SCOPED_TRACE(runtime_stops_first);
    // Stands for the other user. With the runtime's start the count is two, so the first clean-up
    // leaves Winsock up and the second ends it, in either order.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    ASSERT_TRUE(quillib_init());
    if (runtime_stops_first) {
      quillib_finalise();
      EXPECT_TRUE(winsock_started());
      WSACleanup();
    } else {
      WSACleanup();
      EXPECT_TRUE(winsock_started());
      quillib_finalise();
    }
    EXPECT_FALSE(winsock_started());
  }
  // The stage's own start, on its own.
  ASSERT_EQ(ms_socket_startup(), 0);
  EXPECT_TRUE(winsock_started());
  // A single clean-up matches the stage's start, so that start took exactly one reference.
  WSACleanup();
  EXPECT_FALSE(winsock_started());
  EXPECT_TRUE(capture.asserts().empty());
}

}  // namespace
