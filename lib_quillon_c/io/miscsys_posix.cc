// Process services over POSIX: termination flags, the optional signal
// thread, fork/daemon/spawn, look-ups, directories, pauses and the prompt.
#include "lib_quillon_c/io/miscsys.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/miscsys_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/sig/sf_md5.h"

// Logs who sent a signal (the signal thread's report).
void ms_log_signal_sender(const siginfo_t *info);

namespace {

// Implements the process services with POSIX calls. While the optional signal thread runs, signals
// are blocked elsewhere and taken one by one with sigwaitinfo, which turns SIGINT and SIGTERM into
// the shared flags and passes them to the process group. Forking installs a SIGCHLD handler and
// raises the child count, which the handler lowers as it reaps. The signal thread must be started
// on the main thread, and stopping it puts back the signal mask saved at the start. Look-ups,
// directories, pauses and the password prompt work independently of the thread.
std::atomic<int> &g_soft = ms_process_state().soft;
std::atomic<uint64_t> &g_children = ms_process_state().children;
std::atomic<int> &g_code = ms_process_state().code;

// running turns true only once the thread exists, and it decides whether signals are forwarded.
// saved_mask has a meaning only between a successful start and the matching stop.
struct signal_thread_state {
  thread_t *thread = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  sigset_t saved_mask;
} g_sig;

// Searched from the top without regard to case. Several names may share a number, as SOFT and
// SIGINT share 2. The numbers are literals that follow Linux numbering on x86 and ARM, not the SIG
// constants.
const struct {
  const char *name;
  int number;
} kSignalNames[] = {
    {"SIGABRT", 6},   {"SIGALRM", 14},  {"SIGFPE", 8},     {"SIGHUP", 1},     {"SIGILL", 4},
    {"SIGINT", 2},    {"SOFT", 2},      {"SIGKILL", 9},    {"KILL", 9},       {"SIGPIPE", 13},
    {"SIGQUIT", 3},   {"SIGSEGV", 11},  {"SIGTERM", 15},   {"HARD", 15},      {"SIGUSR1", 10},
    {"SIGUSR2", 12},  {"SIGCHLD", 17},  {"SIGCONT", 18},   {"SIGSTOP", 19},   {"SIGTSTP", 20},
    {"SIGTTIN", 21},  {"SIGTTOU", 22},  {"SIGBUS", 7},     {"SIGPOLL", 29},   {"SIGPROF", 27},
    {"SIGSYS", 31},   {"SIGTRAP", 5},   {"SIGURG", 23},    {"SIGVTALRM", 26}, {"SIGXCPU", 24},
    {"SIGXFSZ", 25},  {"SIGIOT", 6},    {"SIGSTKFLT", 16}, {"SIGIO", 29},     {"SIGCLD", 17},
    {"SIGPWR", 30},   {"SIGWINCH", 28}, {"SIGUNUSED", 31},
};

// The target must hold MS_USER_TEXT bytes. Longer text is cut to 255 characters and a NUL, and a
// null source becomes an empty string.
void copy_text(char *to, const char *from) {
  snprintf(to, MS_USER_TEXT, "%s", from ? from : "");
}

// Gives the working space for the reentrant account look-ups, never below 1024 bytes. A result of
// -1 from sysconf can simply mean that the system names no limit.
size_t pw_buffer_size() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (n == -1) n = 16384;  // no suggestion: the usual size
  if (n < 0) RS_FAIL("sysconf(_SC_GETPW_R_SIZE_MAX) failed (errno=%d).", errno);
  if (n > 1048576) RS_FAIL("getpwuid_r() requires more than 1MB!");
  return n < 1024 ? 1024 : static_cast<size_t>(n);
}

// Process id 0 addresses the caller's whole group, the caller included, so those who forward must
// recognise their own signal when it returns.
void forward_to_group(int signal_number) {
  // Only a program that took over signal handling owns its process group.
  if (g_sig.running.load()) kill(0, signal_number);
}

// Pending signals of one kind merge, so a single SIGCHLD may stand for several exits; hence the
// loop, which goes on until no exited child is ready or the count is zero. WNOHANG keeps the
// handler from waiting for children that still run.
void reap_children(int) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back at the end.
  int saved = errno;
  while (g_children.load() > 0) {
    int status;
    pid_t r = rs_eintr_retry([&] { return waitpid(-1, &status, WNOHANG); });
    if (r <= 0) break;
    if (g_children.load() == 0) {
      RS_FAIL("Child process count is zero.");
      break;
    }
    g_children--;
  }
  errno = saved;
}

void install_sigchld_handler() {
  struct sigaction action = {};
  action.sa_handler = reap_children;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes many interrupted calls by itself, though not select, and SA_NOCLDSTOP
  // leaves out children that are merely stopped.
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

bool ignored_by_signal_thread(int s) {
  switch (s) {
    case SIGHUP: case SIGQUIT: case SIGTRAP: case SIGABRT: case SIGUSR1: case SIGUSR2:
    case SIGPIPE: case SIGALRM: case SIGTTIN: case SIGTTOU: case SIGVTALRM: case SIGPROF:
    case SIGIO:
      return true;
  }
  return false;
}

// Changes the mask of the calling thread alone, which here is the signal thread; the other threads
// keep theirs.
void unblock_in_this_thread(int s) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, s);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

// Receives signals as ordinary return values, so the work is done in normal thread context and may
// log or take locks, which a signal handler could not do freely.
void ms_signal_thread(void *) {
  sigset_t waited;
  sigfillset(&waited);
  sigdelset(&waited, SIGPROF);
  for (;;) {
    siginfo_t info;
    int s = sigwaitinfo(&waited, &info);
    // Looked at before the signal itself, so that the SIGUSR1 from ms_signal_thread_stop ends the
    // loop and is not treated as an ordinary signal.
    if (g_sig.stop.load()) break;
    if (s < 0) continue;
    if (ignored_by_signal_thread(s)) {
      ms_set_signal_action(s, 0);
      unblock_in_this_thread(s);
      sigdelset(&waited, s);
    } else if (s == SIGINT) {
      ms_log_signal_sender(&info);
      // Only the first SIGINT is forwarded. The copy that the group signal brings back to this
      // process finds the flag set and goes no further.
      if (!g_soft.load()) {
        g_code = SIGINT;
        g_soft = 1;
        forward_to_group(SIGINT);
      }
    } else if (s == SIGTERM) {
      ms_log_signal_sender(&info);
      ms_request_hard_terminate(SIGTERM);
    } else if (s == SIGXCPU || s == SIGXFSZ || s == SIGPWR) {
      ms_request_hard_terminate(s);
    } else {
      // Hands the signal back to the system: the default action is installed, the signal is
      // unblocked here and no longer waited for, and then it is raised again. raise targets the
      // calling thread, so without the unblocking it would merely stay pending.
      ms_set_signal_action(s, 1);
      unblock_in_this_thread(s);
      sigdelset(&waited, s);
      raise(s);
    }
  }
  rs_thread_exit();
}

int retry_chdir(const char *path) {
  return rs_eintr_retry([&] { return chdir(path); });
}

}  // namespace

void ms_platform_forward_hard(void) { forward_to_group(SIGTERM); }

// Catches a SIGINT or SIGTERM that has arrived but has not been delivered. With any false, a
// signal the calling thread blocks is passed over; with any true it counts as well.
void ms_check_pending_signals(bool any) {
  sigset_t pending, blocked;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  auto counts = [&](int s) { return sigismember(&pending, s) && (any || !sigismember(&blocked, s)); };
  if (counts(SIGINT)) {
    low_log_printf(6, low_log_identifier(), "Detected pending SIGINT");
    g_soft = 1;
  }
  if (counts(SIGTERM)) {
    low_log_printf(6, low_log_identifier(), "Detected pending SIGTERM");
    ms_set_hard_terminate(15);
  }
}

// Signals and processes.
void ms_signal_thread_start(void) {
  if (g_sig.running.load()) {
    RS_FAIL("Already have a signal thread.");
    return;
  }
  if (!rs_thread_is_main()) {
    RS_FAIL("Signal handling must be called on the main thread");
    return;
  }
  // A signal set to be ignored may be discarded when sent, so SIGUSR1 gets its default action
  // back; ms_signal_thread_stop uses it to wake the thread.
  ms_set_signal_action(SIGUSR1, 1);
  // The mask is read before anything is blocked, so that a failed creation or a later stop can
  // restore it. Blocking comes before the thread is created because a new thread inherits its
  // creator's mask, and sigwaitinfo needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, nullptr, &g_sig.saved_mask);
  rs_thread_block_signals();
  g_sig.stop = false;
  g_sig.thread = rs_thread_create(ms_signal_thread, nullptr, "signal_thread");
  if (g_sig.thread == nullptr) {
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &g_sig.saved_mask, nullptr);
    RS_FAIL("Error %d while creating signal thread.", e);
    return;
  }
  g_sig.running = true;
}

// Does nothing when no thread runs. Call it on the thread that made the start, because saved_mask
// is applied to the calling thread. The flag is set before the wake-up signal, and the mask
// returns only after the join, when the signal thread is gone.
void ms_signal_thread_stop(void) {
  if (!g_sig.running.load()) return;
  g_sig.stop = true;
  int r = pthread_kill(static_cast<pthread_t>(rs_thread_id(g_sig.thread)), SIGUSR1);
  if (r != 0) RS_FAIL("Failed to signal handler (errno=%d).", r);
  rs_thread_join(g_sig.thread);
  g_sig.thread = nullptr;
  g_sig.running = false;
  pthread_sigmask(SIG_SETMASK, &g_sig.saved_mask, nullptr);
}

bool ms_signal_thread_running(void) { return g_sig.running.load(); }

// Replaces the handler for the whole process, not just for the calling thread.
void ms_set_signal_action(int signal_number, int action) {
  if (action != 0 && action != 1) {
    RS_FAIL("Invalid signal action specified.");
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = action == 0 ? SIG_IGN : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal_number, &sa, nullptr);
}

void ms_ignore_sigpipe(void) { ms_set_signal_action(SIGPIPE, 0); }

bool ms_kill_severity(pid_t pid, int severity) {
  int s;
  switch (severity) {
    case MS_SEVERITY_SOFT: s = SIGINT; break;
    case MS_SEVERITY_HARD: s = SIGTERM; break;
    case MS_SEVERITY_KILL: s = SIGKILL; break;
    default:
      RS_FAIL("Bad severity arg.");
      return false;
  }
  return kill(pid, s) == 0;
}

// Tries the names first, then a decimal number up to 64: "hard" sends 15 and "9" sends 9. "0"
// sends nothing and only tests whether the process can be signalled.
bool ms_kill_by_name(pid_t pid, const char *name) {
  for (const auto &entry : kSignalNames)
    if (rs_string_equal(name, entry.name, rs_case_insensitive)) return kill(pid, entry.number) == 0;
  uint64_t n = 0;
  if (rs_string_to_u64(name, &n) != nullptr || n > 64) return false;
  return kill(pid, static_cast<int>(n)) == 0;
}

// Signal 0 performs the checks without sending anything. Only ESRCH means that the process is
// gone; a refusal for lack of permission still proves that it exists. A child that has exited but
// is not yet reaped also counts as alive.
bool ms_process_alive(pid_t pid) { return !(kill(pid, 0) != 0 && errno == ESRCH); }

rope_t *ms_signal_name(int signal_number) { return rope_create_str(strsignal(signal_number)); }

void ms_log_signal_sender(const siginfo_t *info) {
  // A positive si_code marks a signal raised by the kernel, which has no sending process to
  // report; signals from this process are left out too.
  if (info == nullptr || info->si_code > 0 || info->si_pid == getpid()) return;
  low_log_printf(5, low_log_identifier(),
                 "Termination signal received: %d, source process id: %d, real user id: %d\n",
                 info->si_signo, static_cast<int>(info->si_pid), static_cast<int>(info->si_uid));
}

// Returns the child's id in the parent, 0 in the child and -1 on failure. With detach the calling
// process ends inside daemon and only the detached one goes on, so the caller sees 0 or -1 and no
// child id.
pid_t ms_fork_ex(bool detach) {
  install_sigchld_handler();
  // Counted before the fork: a child that exits at once may raise SIGCHLD before fork returns
  // here, and reap_children does nothing while the count is zero.
  g_children++;
  quillib_prefork();
  pid_t pid;
  if (detach) {
    // The arguments keep the current working directory and point the standard streams to
    // /dev/null.
    int r = rs_eintr_retry([] { return daemon(1, 0); });
    pid = r == 0 ? 0 : -1;
  } else {
    pid = rs_eintr_retry([] { return fork(); });
  }
  if (pid < 0) {
    g_children--;
    return -1;
  }
  if (pid == 0) {
    // The new process has no children yet, and only the forking thread survives a fork. The signal
    // thread's record is cleared so that the child neither joins it nor forwards signals to the
    // group.
    g_children = 0;
    g_sig.running = false;
    g_sig.thread = nullptr;
  }
  if (!quillib_set_banks()) RS_FAIL("Failed to initialize threaded Quillon C Library");
  return pid;
}

pid_t ms_fork(void) { return ms_fork_ex(false); }
pid_t ms_daemon(void) { return ms_fork_ex(true); }

// Returns only in the parent, with the child's id or -1. The child either becomes the program,
// which execvp looks up along PATH when the name has no slash, or leaves with status 127. The
// program name also serves as the first argument.
pid_t ms_spawn(const rope_t *program, const char *const *args) {
  int count = 0;
  while (args != nullptr && args[count] != nullptr) count++;
  if (count > MS_SPAWN_MAX_ARGS) {
    RS_FAIL("Argument count too high.");
    return -1;
  }
  pid_t pid = ms_fork();
  if (pid != 0) return pid;
  // The child runs the program with the caller's signal mask; it does not
  // start a signal thread of its own (the program handles its signals).
  std::vector<char *> argv;
  argv.push_back(rope_str(program));
  for (int i = 0; i < count; i++) argv.push_back(const_cast<char *>(args[i]));
  argv.push_back(nullptr);
  execvp(rope_str(program), argv.data());
  RS_FAIL("Fell past exec().");
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, which
  // could otherwise be written twice.
  _exit(127);
}

pid_t ms_getpid(void) { return getpid(); }
pid_t ms_getppid(void) { return getppid(); }
pid_t ms_gettid(void) { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Users, groups and system.
ms_user_info_t *ms_user_info(const char *name, ms_user_info_t *record) {
  if (name == nullptr || record == nullptr) return nullptr;
  std::vector<char> buffer(pw_buffer_size());
  struct passwd entry;
  struct passwd *found = nullptr;
  // getpwnam_r returns its error code instead of setting errno, and a missing account is a 0 with
  // found left null. The strings found points to lie in buffer, so they are copied out before it
  // goes.
  int r = rs_eintr_retry_code(
      [&] { return getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found); });
  // Some name services match without regard to case: accept only the
  // account that is spelt exactly as asked.
  if (r != 0 || found == nullptr || strcmp(found->pw_name, name) != 0) return nullptr;
  memset(record, 0, sizeof *record);
  copy_text(record->name, found->pw_name);
  copy_text(record->password, found->pw_passwd);
  record->uid = found->pw_uid;
  record->gid = found->pw_gid;
  copy_text(record->full_name, found->pw_gecos);
  copy_text(record->home, found->pw_dir);
  copy_text(record->shell, found->pw_shell);
  return record;
}

int64_t ms_user_id(const char *name) {
  ms_user_info_t record;
  return ms_user_info(name, &record) ? static_cast<int64_t>(record.uid) : -1;
}

int64_t ms_group_id(const char *name) {
  if (name == nullptr) return -1;
  if (name[0] == '#') {
    uint64_t n = 0;
    if (rs_string_to_u64(name + 1, &n) == nullptr && n < 65536) return static_cast<int64_t>(n);
    return -1;
  }
  // A group entry also carries its list of members, so it gets four times the account space, at
  // least 4096 bytes.
  std::vector<char> buffer(pw_buffer_size() * 4);
  struct group entry;
  struct group *found = nullptr;
  int r = rs_eintr_retry_code(
      [&] { return getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found); });
  if (r != 0 || found == nullptr || strcmp(found->gr_name, name) != 0) return -1;
  return static_cast<int64_t>(found->gr_gid);
}

bool ms_getgrgid(uint32_t gid, rope_t *name) {
  std::vector<char> buffer(pw_buffer_size() * 4);
  struct group entry;
  struct group *found = nullptr;
  int r = rs_eintr_retry_code(
      [&] { return getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found); });
  if (r != 0 || found == nullptr) return false;
  rope_set_str(name, found->gr_name);
  return true;
}

bool ms_is_superuser(void) { return getuid() == 0; }
bool ms_setuid(uint32_t uid) { return setuid(uid) == 0; }
bool ms_setgid(uint32_t gid) { return setgid(gid) == 0; }

char *ms_hostname(char buffer[MS_HOSTNAME_SIZE]) {
  if (gethostname(buffer, MS_HOSTNAME_SIZE) != 0) RS_FAIL("gethostname failed.");
  // POSIX does not say whether a name that had to be cut is terminated, so the last byte is forced
  // to NUL.
  buffer[MS_HOSTNAME_SIZE - 1] = '\0';
  return buffer;
}

uint64_t ms_random_seed(void) {
  unsigned char device[512] = {};
  uint64_t first = 0;
  FILE *f = fopen("/dev/urandom", "rb");
  if (f != nullptr) {
    // Unless the whole block is read, first stays 0 and the digest varies by time, processor clock
    // and process id alone.
    if (fread(device, 1, sizeof device, f) == sizeof device) memcpy(&first, device, sizeof first);
    fclose(f);
  }
  return ms_seed_digest(first, 8);
}

bool ms_getenv(const char *name, rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Argument rope is non-empty.");
    return false;
  }
  const char *value = getenv(name);
  // A variable set to an empty text counts as present: the result is true and the rope stays
  // empty.
  if (value == nullptr) return false;
  rope_set_str(rope, value);
  return true;
}

void ms_temp_dir(rope_t *rope) {
  const char *dir = getenv("TEMP_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    rope_set_str(rope, "/tmp/");
    return;
  }
  // "/var/tmp/" and "/var/tmp" name the same directory.
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') n--;
  // Stripping stops at one character, so "/" and "///" both arrive here as the root, which keeps
  // its slash.
  if (n == 1 && dir[0] == '/') {
    rope_set_str(rope, "/");
    return;
  }
  if (dirpath_of_directory(dir, n, rope) != nullptr)
    RS_FAIL("Can't convert temp dir path \"%s\".\n", dir);
}

error_stack_t *ms_getcwd(rope_t *rope) {
  // Doubles the buffer as long as getcwd answers ERANGE. The last size tried is 524288, since the
  // next, 1048576, is over the limit.
  for (size_t size = 2048;; size *= 2) {
    if (size > 999999) {
      RS_FAIL("CWD is over a meg!");
      return es_new(ES_CODE_GENERIC, "CWD is over a meg!");
    }
    std::vector<char> buffer(size);
    if (getcwd(buffer.data(), size) != nullptr) {
      rope_set_str(rope, buffer.data());
      return nullptr;
    }
    if (errno != ERANGE) return es_from_errno("Error getting the working directory.");
  }
}

error_stack_t *ms_chdir(const char *path, uint64_t length) {
  // chdir reads up to the first NUL, so a path with one inside would enter a different directory
  // from the one given.
  if (memchr(path, '\0', length) != nullptr)
    return es_new(ES_CODE_GENERIC, "Nul in pathname.");
  std::string p(path, length);
  if (retry_chdir(p.c_str()) != 0) return es_from_errno("Error changing directory to \"%s\".", p.c_str());
  return nullptr;
}

void ms_pause_us(int64_t microseconds) {
  if (microseconds == 0) return;
  if (microseconds < 0) {
    RS_FAIL("Pause interval too long.");
    return;
  }
  // The end time is fixed once, so after an interruption or an early wake-up only the remainder is
  // waited for. 2500000 microseconds left become 2 seconds and 500000 microseconds, as tv_usec
  // must stay below a million.
  uint64_t end = datetime_now_us() + static_cast<uint64_t>(microseconds);
  for (;;) {
    uint64_t now = datetime_now_us();
    if (now >= end) return;
    uint64_t left = end - now;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    int r = select(0, nullptr, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) RS_FAIL("Unexpected select() result: %d", r);
    if (r < 0) RS_FAIL("select() error %d", errno);
  }
}

// Needs an empty rope and reads up to a newline or the end of input. With echo off it talks to the
// controlling terminal directly, so redirected standard streams do not matter; if that terminal
// cannot be opened, the rope stays empty.
void ms_prompt_password(const char *prompt, rope_t *rope, int echo_option) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Rope.");
    return;
  }
  if (echo_option == MS_ECHO_ON) {
    fputs(prompt, stdout);
    fflush(stdout);
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') rope_append_char(rope, c);
    return;
  }
  if (echo_option != MS_ECHO_OFF) {
    RS_FAIL("Echo option.");
    return;
  }
  int fd = rs_open_retry("/dev/tty", O_RDWR | O_NOCTTY, 0);
  if (fd < 0) return;
  // Holds back SIGINT and SIGTSTP in this thread while echo is off, so that an interrupt or
  // suspend key does not leave the terminal silent. The mask is restored after the terminal
  // settings for the same reason.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  struct termios old_settings, quiet;
  bool have_settings = tcgetattr(fd, &old_settings) == 0;
  if (have_settings) {
    quiet = old_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH also drops input typed before the switch.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  rs_write_all(fd, prompt, strlen(prompt));
  char text[MS_PASSWORD_MAX + 1];
  size_t kept = 0;
  for (;;) {
    char c;
    ssize_t r = rs_eintr_retry([&] { return read(fd, &c, 1); });
    if (r <= 0 || c == '\n') break;
    // Characters beyond the first 100 are read and dropped, so the rest of a long line is not left
    // for the next reader.
    if (kept < MS_PASSWORD_MAX) text[kept++] = c;
  }
  text[kept] = '\0';
  // The user's own newline was not shown, so the cursor is moved on here.
  rs_write_all(fd, "\n", 1);
  if (have_settings) tcsetattr(fd, TCSAFLUSH, &old_settings);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(fd);
  rope_set_str(rope, text);
  memset(text, 0, sizeof text);  // the password does not linger on the stack
}
