// Process services: termination flags and requests, the signal thread in a
// process group of its own, signals by name, fork and spawn with the child
// count, look-ups, directories, pauses and the password prompt through a
// pseudo-terminal.
#include "lib_quillon_c/io/miscsys.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/rs_thread.h"

namespace {

// Runs f in a child process; its result becomes the exit status (0: fine).
int in_child(const std::function<int()> &f) {
  // The child leaves by _exit, so the exit handlers and stdio buffers it inherited from the test
  // program do not run or flush a second time. Only the low 8 bits of f's result survive. A failed
  // EXPECT in the child would not reach the parent's test result, which is why the callers return
  // a numbered code for each step.
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped above the exit range of 0 to 255: SIGTERM gives 1015, which cannot
  // be mistaken for a code returned by f.
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Polls up to 2000 times with 5 ms between tries, so it gives up after roughly ten seconds and
// returns false. It returns as soon as the condition holds, so the long limit costs time only on
// failure.
bool wait_until(const std::function<bool()> &done) {
  for (int i = 0; i < 2000; i++) {
    if (done()) return true;
    usleep(5000);
  }
  return false;
}

// The requests are made in a forked child because the flags they set would otherwise stay set in
// the test program for the tests that follow.
TEST(MiscsysTest, TerminationRequestsSetFlagsWithoutSignallingTheHost) {
  // In a process group of its own, so that a forwarded SIGTERM would end it.
  int status = in_child([] {
    setpgid(0, 0);
    if (ms_terminating() || ms_check_terminate() != nullptr) return 1;
    ms_request_soft_terminate(2);
    // The check hands back an error stack that the caller frees: message 0 is the reference and
    // message 1 the text.
    error_stack_t *e = ms_check_terminate();
    if (!e || es_get_code(e) != -1 || strcmp(es_message(e, 0), "Internal reference #92D222CC.") ||
        strcmp(es_message(e, 1), "Soft terminating, operation cancelled."))
      return 2;
    es_free(e);
    ms_request_hard_terminate(15);  // no signal thread: nothing is sent
    // Gives a wrongly sent SIGTERM time to arrive. It would end the child, and in_child would then
    // return 1015 instead of 0.
    usleep(50000);
    e = ms_check_terminate();
    if (!e || strcmp(es_message(e, 0), "Internal reference #E398BDE2.") ||
        strcmp(es_message(e, 1), "Hard terminating, operation cancelled."))
      return 3;
    es_free(e);
    // The hard request adds to the soft one: both flags are set, and the code is that of the later
    // request, 15 in place of 2.
    if (!ms_soft_terminating() || !ms_hard_terminating() || ms_terminate_code() != 15) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(MiscsysTest, PendingSignalsCountWhenAsked) {
  int status = in_child([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking keeps the raised signals pending. Unblocked, the default action of SIGINT would end
    // the child at the first raise.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    raise(SIGINT);
    ms_check_pending_signals(false);  // blocked by the caller: not counted
    if (ms_soft_terminating()) return 1;
    // With true, signals that the caller itself blocked are counted too. SIGINT sets only the soft
    // flag; the hard flag has to wait for SIGTERM below.
    ms_check_pending_signals(true);
    if (!ms_soft_terminating() || ms_hard_terminating()) return 2;
    raise(SIGTERM);
    ms_check_pending_signals(true);
    return ms_hard_terminating() && ms_terminate_code() == 15 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// At namespace scope because signal handlers take no captures. After the fork each process has its
// own copy, so the member's count has to travel back through a pipe.
std::atomic<int> g_group_sigints{0};
int g_report_fd = -1;

// The in_child process signals itself while a forked member of its group counts what is forwarded.
// Two SIGINTs are sent but only the first may be passed on, so the member must report exactly 1
// when the forwarded SIGTERM arrives.
TEST(MiscsysTest, SignalThreadSetsFlagsAndForwardsOnceToTheGroup) {
  int status = in_child([] {
    // The member forked below inherits this group, so forwarded signals reach it but not the test
    // runner.
    setpgid(0, 0);
    int report[2], ready[2];
    if (pipe(report) != 0 || pipe(ready) != 0) return 1;
    // Forked before the thread package and the signal thread start, so the member handles signals
    // with its own plain handlers alone.
    pid_t member = fork();  // another member of the group, counting SIGINTs
    if (member == 0) {
      // Set before the handlers are installed, since the SIGTERM handler writes to it.
      g_report_fd = report[1];
      signal(SIGINT, [](int) { g_group_sigints++; });
      signal(SIGTERM, [](int) {
        char n = static_cast<char>(g_group_sigints.load());
        if (write(g_report_fd, &n, 1) != 1) _exit(9);
        _exit(0);
      });
      // Only once its handlers are in place may the group be signalled: on a
      // loaded machine a fixed wait is not enough.
      if (write(ready[1], "r", 1) != 1) _exit(8);
      // pause returns after each handled signal, so the loop keeps the member alive through
      // SIGINTs until the SIGTERM handler exits.
      for (;;) pause();
    }
    char r = 0;
    if (read(ready[0], &r, 1) != 1) return 1;
    rs_thread_package_init();
    ms_signal_thread_start();
    if (!ms_signal_thread_running()) return 2;
    kill(getpid(), SIGINT);
    if (!wait_until([] { return ms_soft_terminating() != 0; })) return 3;
    // Lets the first forwarded SIGINT be handled before the next one is sent. Pending ordinary
    // signals of one number merge, so two in quick succession could count as one and hide a second
    // forward.
    usleep(100000);
    kill(getpid(), SIGINT);  // soft already set: not forwarded again
    // The same margin for a wrong second forward, before SIGTERM makes the member report its
    // count.
    usleep(100000);
    kill(getpid(), SIGTERM);
    if (!wait_until([] { return ms_hard_terminating() != 0; })) return 4;
    if (ms_terminate_code() != SIGTERM) return 5;
    char n = 0;
    if (read(report[0], &n, 1) != 1) return 6;  // the forwarded SIGTERM ended the member
    waitpid(member, nullptr, 0);
    ms_signal_thread_stop();
    if (ms_signal_thread_running()) return 7;
    rs_thread_package_finalise();
    // A wrong count shows in the status: no forwarded SIGINT gives 10 and two give 12, clear of
    // the step codes 1 to 7.
    return n == 1 ? 0 : 10 + n;
  });
  EXPECT_EQ(status, 0);
}

TEST(MiscsysTest, SignalsByNameAndSeverity) {
  pid_t sleeper = fork();
  if (sleeper == 0) {
    // No handler is installed, so a signal that ends the process does so inside pause, and the
    // wait status below names that signal.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(ms_process_alive(sleeper));
  EXPECT_TRUE(ms_kill_by_name(sleeper, "0"));  // probe only
  // The highest signal number on common Linux platforms is 64, so 65 is just out of range.
  EXPECT_FALSE(ms_kill_by_name(sleeper, "65"));
  EXPECT_FALSE(ms_kill_by_name(sleeper, "-1"));
  EXPECT_FALSE(ms_kill_by_name(sleeper, "SIGNOPE"));
  // Names match in any letter case. SIGCONT does nothing to a process that is not stopped, so the
  // sleeper is still there for the next call.
  EXPECT_TRUE(ms_kill_by_name(sleeper, "sigcont"));
  // A severity word is accepted in place of a signal name; Hard arrives as SIGTERM, as the wait
  // status shows.
  EXPECT_TRUE(ms_kill_by_name(sleeper, "Hard"));
  int status = 0;
  // The wait must come before the last alive check: an ended child that nobody has collected keeps
  // its process id and would still answer a probe.
  waitpid(sleeper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(ms_process_alive(sleeper));

  sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(ms_kill_severity(sleeper, MS_SEVERITY_KILL));
  waitpid(sleeper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  core_capture capture;
  // An unknown severity asserts and returns false without sending a signal, so this process can
  // name itself as the target.
  EXPECT_FALSE(ms_kill_severity(getpid(), 57));
  EXPECT_TRUE(capture.asserted("Bad severity arg."));
  // The caller owns the returned rope and destroys it.
  rope_t *name = ms_signal_name(SIGTERM);
  EXPECT_STREQ(rope_str(name), strsignal(SIGTERM));
  rope_destroy(name);
}

TEST(MiscsysTest, ForkCountsAndReapsChildren) {
  int status = in_child([] {
    pid_t pid = ms_fork();
    // The new process starts with a count of 0, as the parent's children are not its own.
    if (pid == 0) _exit(ms_child_count() == 0 ? 0 : 1);
    // The child may already be reaped here, so only the end count is checked.
    if (pid < 0) return 1;
    if (!wait_until([] { return ms_child_count() == 0; })) return 2;  // the SIGCHLD reaper
    // The list leaves out the program name, unlike the argv of execv, and ends with a null
    // pointer.
    const char *args[] = {"-c", "exit 0", nullptr};
    rope_t *program = rope_create_str("sh");
    pid = ms_spawn(program, args);
    rope_destroy(program);
    if (pid <= 0) return 3;
    if (!wait_until([] { return ms_child_count() == 0; })) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(MiscsysTest, UsersAndGroups) {
  ms_user_info_t record;
  ASSERT_NE(ms_user_info("root", &record), nullptr);
  EXPECT_EQ(record.uid, 0u);
  EXPECT_STREQ(record.name, "root");
  EXPECT_EQ(ms_user_id("root"), 0);
  EXPECT_EQ(ms_user_id("ROOT"), -1);  // exact names only
  EXPECT_EQ(ms_user_id("no_such_user_here"), -1);
  // A leading # gives the id in digits. 65536 is one more than 16 bits hold and is refused, as is
  // text that is not a number.
  EXPECT_EQ(ms_group_id("#100"), 100);
  EXPECT_EQ(ms_group_id("#65536"), -1);
  EXPECT_EQ(ms_group_id("#x"), -1);
  EXPECT_EQ(ms_group_id("root"), 0);
  EXPECT_EQ(ms_group_id("no_such_group_here"), -1);
  rope_t *group = rope_create_str("");
  EXPECT_TRUE(ms_getgrgid(0, group));
  EXPECT_STREQ(rope_str(group), "root");
  rope_destroy(group);
  EXPECT_EQ(ms_is_superuser(), getuid() == 0);
  char host[MS_HOSTNAME_SIZE], expected[MS_HOSTNAME_SIZE] = {};
  // One byte less than the zeroed array is offered, so a truncated name would still be terminated.
  gethostname(expected, sizeof expected - 1);
  EXPECT_STREQ(ms_hostname(host), expected);
}

TEST(MiscsysTest, TextHelpers) {
  // The ending is compared in any letter case, and only in the last path component: x.gz/file has
  // its dot in the directory part and does not count.
  const struct {
    const char *name;
    bool compressed;
  } names[] = {{"a.TGZ", true}, {"b.zip", true}, {"c.txt", false}, {"noext", false},
               {"x.gz/file", false}, {"movie.Mpeg", true}};
  for (const auto &c : names) {
    rope_t *r = rope_create_str(c.name);
    EXPECT_EQ(ms_is_file_compressed(r), c.compressed) << c.name;
    rope_destroy(r);
  }
  const char *args[] = {"a", "b", "c d", "\"e f\""};
  rope_t *joined = rope_create_str("");
  // An argument with a blank gains quotes, while one that already has them is left as it is.
  ms_join_args(4, args, joined);
  EXPECT_STREQ(rope_str(joined), "a b \"c d\" \"e f\"");
  core_capture capture;
  // The rope still holds the first result, and joining needs an empty destination.
  ms_join_args(1, args, joined);
  EXPECT_TRUE(capture.asserted("Argument rope is not empty."));
  rope_destroy(joined);

  rope_t *value = rope_create_str("");
  setenv("QTEST_VALUE", "v1", 1);
  EXPECT_TRUE(ms_getenv("QTEST_VALUE", value));
  EXPECT_STREQ(rope_str(value), "v1");
  rope_clear(value);
  EXPECT_FALSE(ms_getenv("QTEST_UNSET_VALUE", value));
  rope_destroy(value);

  // An unset variable falls back to /tmp/, and a missing final slash is added: /var/tmp becomes
  // /var/tmp/, while / stays as it is.
  const struct {
    const char *env;
    const char *dir;
  } temps[] = {{nullptr, "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"/", "/"}};
  for (const auto &t : temps) {
    if (t.env)
      setenv("TEMP_DIR", t.env, 1);
    else
      unsetenv("TEMP_DIR");
    rope_t *dir = rope_create_str("");
    ms_temp_dir(dir);
    EXPECT_STREQ(rope_str(dir), t.dir);
    rope_destroy(dir);
  }
  unsetenv("TEMP_DIR");
  // Starts at 5 so that the 0 below proves the call wrote to it.
  int64_t tolerance = 5;
  EXPECT_EQ(ms_clock_tolerance(&tolerance), 0);
  EXPECT_EQ(tolerance, 0);
  EXPECT_NE(ms_random_seed(), ms_random_seed());
}

TEST(MiscsysTest, Directories) {
  rope_t *start = rope_create_str("");
  ASSERT_EQ(ms_getcwd(start), nullptr);
  rope_t *normal = rope_create_str("");
  const char path[] = "/usr/../tmp/.";
  ASSERT_EQ(ms_normalize_path(path, sizeof path - 1, normal), nullptr);
  EXPECT_STREQ(rope_str(normal), "/tmp");
  rope_t *now = rope_create_str("");
  ASSERT_EQ(ms_getcwd(now), nullptr);
  EXPECT_STREQ(rope_str(now), rope_str(start));  // restored
  rope_clear(normal);
  // Messages are added from the inside out, so the last one is the outermost context.
  error_stack_t *e = ms_normalize_path("/no/such/dir", 12, normal);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Can't normalize path.");
  es_free(e);
  // The length of 6 takes in the nul and the x after it. Read as a C string the path would end at
  // /tmp, an existing directory.
  e = ms_chdir("/tmp\0x", 6);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Nul in pathname.");
  es_free(e);
  rope_destroy(start);
  rope_destroy(normal);
  rope_destroy(now);
}

TEST(MiscsysTest, Pauses) {
  uint64_t before = datetime_now_us();
  ms_pause_us(20000);
  // Only the lower bound is checked, since a loaded machine may wake the process late.
  EXPECT_GE(datetime_now_us() - before, 20000u);
  ms_pause_us(0);
  core_capture capture;
  ms_pause_us(-1);
  EXPECT_TRUE(capture.asserted("Pause interval too long."));
  // Milliseconds become microseconds by a factor of 1000, so this value would come to about ten
  // times INT64_MAX.
  ms_pause_ms(INT64_MAX / 100);
  EXPECT_TRUE(capture.asserted("Overflow."));
}

TEST(MiscsysTest, PasswordPromptThroughAPseudoTerminal) {
  // A line of 150 characters is cut to 100, and an empty line gives an empty password.
  const struct {
    std::string typed, kept;
  } cases[] = {{"secret", "secret"}, {std::string(150, 'p'), std::string(100, 'p')}, {"", ""}};
  for (const auto &c : cases) {
    int master = -1;
    // The child gets the terminal's slave side as its standard input and output; the parent types
    // and reads through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rope_t *r = rope_create_str("");
      ms_prompt_password("Password: ", r, MS_ECHO_OFF);
      printf("GOT[%s]\n", rope_str(r));
      // _exit does not flush stdio, so the report is pushed out by hand.
      fflush(stdout);
      _exit(0);
    }
    std::string shown = read_until(master, "Password: ");
    EXPECT_NE(shown.find("Password: "), std::string::npos);
    std::string line = c.typed + "\n";
    ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string rest = read_until(master, "]");
    EXPECT_NE(rest.find("GOT[" + c.kept + "]"), std::string::npos) << rest;
    // An empty string is found at offset 0 of any text, so the echo check would mean nothing for
    // that case. The 4 below is the length of "GOT[".
    if (!c.kept.empty()) {
      // Echo was off: the typed text shows up only in the report line.
      EXPECT_EQ(rest.find(c.kept), rest.find("GOT[") + 4) << rest;
    }
    waitpid(pid, nullptr, 0);
    close(master);
  }
}

TEST(MiscsysTest, PromptWithEchoReadsStandardInput) {
  int status = in_child([] {
    int in[2];
    if (pipe(in) != 0) return 1;
    // The 16 bytes are 11 of password, the newline and 4 of "rest", which must not end up in the
    // result.
    if (write(in[1], "open sesame\nrest", 16) != 16) return 2;
    // With the write end closed, a read past the newline would meet end of file instead of
    // blocking.
    close(in[1]);
    dup2(in[0], 0);
    freopen("/dev/null", "w", stdout);
    rope_t *r = rope_create_str("");
    ms_prompt_password("Key: ", r, MS_ECHO_ON);
    return strcmp(rope_str(r), "open sesame") == 0 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  core_capture capture;
  rope_t *r = rope_create_str("");
  // 5 is neither echo option, so the call asserts.
  ms_prompt_password("x", r, 5);
  EXPECT_TRUE(capture.asserted("Echo option."));
  rope_destroy(r);
}

}  // namespace
