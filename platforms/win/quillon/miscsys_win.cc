// Process services on Windows: termination flags (nothing here raises
// them from outside; see ms_terminating), process and user queries through
// Win32, the cryptographic provider for seed bytes, pauses, the console
// password prompt.  There are no signals, forks or user switches on
// Windows: those calls report failure or do nothing.
#include "lib_quillon_c/io/miscsys.h"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/miscsys_platform.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/rs_string.h"
#include "platforms/win/quillon/file_win.h"
#include "platforms/win/quillon/miscsys_win.h"

// No process group to pass a hard termination on to.
void ms_platform_forward_hard(void) {}

void ms_check_pending_signals(bool any) {}
void ms_signal_thread_start(void) {}
void ms_signal_thread_stop(void) {}
bool ms_signal_thread_running(void) { return false; }
void ms_set_signal_action(int signal_number, int action) {}
void ms_ignore_sigpipe(void) {}

// Win32 offers one way to end another process from outside, and it is a hard one, so any severity
// other than MS_SEVERITY_KILL is refused before the process is even opened. A true result means
// the termination was accepted; the process ends with exit code 1.
bool ms_kill_severity(pid_t pid, int severity) {
  if (severity != MS_SEVERITY_KILL) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (h == nullptr) return false;
  BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok != 0;
}

// Only the two spellings of the kill signal map to something Windows can do. Another name, a null
// name or a different letter case gives false and leaves the process alone.
bool ms_kill_by_name(pid_t pid, const char *name) {
  if (name != nullptr && (strcmp(name, "KILL") == 0 || strcmp(name, "SIGKILL") == 0))
    return ms_kill_severity(pid, MS_SEVERITY_KILL);
  return false;
}

bool ms_process_alive(pid_t pid) {
  // The widening to 64 bits makes a negative pid fail the check too: -1 becomes 2^64 - 1, far
  // above UINT32_MAX.
  if (uint64_t(int64_t(pid)) > UINT32_MAX) RS_FAIL("PID overflow.");
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  // The exit code is the test, because a process object can outlive its process while somebody
  // holds a handle to it. A pid that cannot be opened counts as not alive.
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok && code == STILL_ACTIVE;
}

// There is no table of names here, so the number itself becomes the text: 15 gives "Signal 15".
rope_t *ms_signal_name(int signal_number) {
  return rope_create_printf("Signal %d", signal_number);
}

pid_t ms_fork_ex(bool detach) { return -1; }
pid_t ms_fork(void) { return -1; }
pid_t ms_daemon(void) { return -1; }

// Starts the program without waiting for it and returns its process id, or -1 when it could not be
// started. At most MS_SPAWN_MAX_ARGS arguments are passed on; args ends with a null pointer and
// may itself be null, which gives an empty argument list.
pid_t ms_spawn(const rope_t *program, const char *const *args) {
  rope_t *line = rope_create_str("");
  int count = 0;
  while (args != nullptr && args[count] != nullptr && count < MS_SPAWN_MAX_ARGS) count++;
  ms_join_args(count, args, line);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  // CreateProcess takes the command line as a writable buffer, so the joined text is copied into a
  // string of our own and the rope can go before the call.
  std::string cmd(rope_str(line), rope_length(line));
  rope_destroy(line);
  if (!CreateProcessA(rope_str(program), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return -1;
  // Closing both handles does not stop the child; it only gives up our references, which would
  // otherwise leak with every spawn. The child is counted only after a successful start.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ms_process_state().children++;
  return pid_t(pi.dwProcessId);
}

pid_t ms_getpid(void) { return pid_t(GetCurrentProcessId()); }

// The parent from a snapshot of all processes; 0 when not found.
pid_t ms_getppid(void) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry;
  // The size must be filled in before the first call, or Process32First fails and the loop finds
  // nothing.
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  pid_t parent = 0;
  for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = pid_t(entry.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

pid_t ms_gettid(void) { return pid_t(GetCurrentThreadId()); }

// Returns the uid that ms_user_info fills in, widened so that -1 can stand for an unknown user
// without clashing with a 32-bit id.
int64_t ms_user_id(const char *name) {
  ms_user_info_t record;
  return ms_user_info(name, &record) ? int64_t(record.uid) : -1;
}

// Group names are not looked up on Windows.
int64_t ms_group_id(const char *name) {
  if (name == nullptr) return -1;
  // A number after '#' is taken as the id itself, up to 65535: "#100" gives 100, while "#65536"
  // and "#abc" give -1.
  if (name[0] == '#') {
    uint64_t n = 0;
    if (rs_string_to_u64(name + 1, &n) == nullptr && n < 65536) return int64_t(n);
    return -1;
  }
  return 0;
}

bool ms_getgrgid(uint32_t gid, rope_t *name) { return false; }

// The right to act as part of the operating system, held and enabled.
bool ms_is_superuser(void) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  LUID tcb;
  bool held = false;
  if (LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tcb)) {
    PRIVILEGE_SET set;
    set.PrivilegeCount = 1;
    set.Control = PRIVILEGE_SET_ALL_NECESSARY;
    set.Privilege[0].Luid = tcb;
    set.Privilege[0].Attributes = SE_PRIVILEGE_ENABLED;
    BOOL result = FALSE;
    // PrivilegeCheck's return value only says that the check ran; the answer is in result, so both
    // must be true.
    held = PrivilegeCheck(token, &set, &result) && result;
  }
  CloseHandle(token);
  return held;
}

bool ms_setuid(uint32_t uid) { return false; }
bool ms_setgid(uint32_t gid) { return false; }

char *ms_hostname(char buffer[MS_HOSTNAME_SIZE]) {
  // On input n is the buffer's size including room for the NUL. The last byte is cleared
  // afterwards in any case, so the text always ends inside the buffer.
  DWORD n = MS_HOSTNAME_SIZE;
  if (!GetComputerNameA(buffer, &n)) RS_FAIL("gethostname failed.");
  buffer[MS_HOSTNAME_SIZE - 1] = '\0';
  return buffer;
}

// Eight bytes of the system's cryptographic provider; 0 without one.
uint64_t ms_random_from_os(void) {
  HCRYPTPROV provider = 0;
  const char *name = "Microsoft Base Cryptographic Provider v1.0";
  // The first attempt asks for a temporary context without stored keys; only if that fails is a
  // new key container created. Both are silent, so no dialog can block the caller.
  if (!CryptAcquireContextA(&provider, nullptr, name, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
      !CryptAcquireContextA(&provider, nullptr, name, PROV_RSA_FULL,
                            CRYPT_NEWKEYSET | CRYPT_SILENT))
    return 0;
  uint64_t value = 0;
  if (!CryptGenRandom(provider, sizeof value, reinterpret_cast<BYTE *>(&value))) value = 0;
  CryptReleaseContext(provider, 0);
  return value;
}

uint64_t ms_random_seed(void) { return ms_seed_digest(ms_random_from_os(), 4); }

// An empty value counts as unset on Windows.
bool ms_getenv(const char *name, rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Argument rope is non-empty.");
    return false;
  }
  std::vector<char> buffer(1024);
  DWORD n = GetEnvironmentVariableA(name, buffer.data(), DWORD(buffer.size()));
  // When the buffer is too small, the call returns the size needed with the NUL; on success it
  // returns the length without it. A 2000-character value thus gives 2001, the buffer grows to
  // that and the second call gives 2000. If the value grew again in between, the variable is
  // reported as unset.
  if (n >= buffer.size()) {
    buffer.resize(n);
    n = GetEnvironmentVariableA(name, buffer.data(), DWORD(buffer.size()));
    if (n >= buffer.size()) return false;
  }
  if (n == 0) return false;
  rope_set_str(rope, buffer.data());
  return true;
}

// Takes TEMP_DIR if it is set and not empty, then the system's temporary folder, then the root of
// C:. The result always ends with a separator, so a file name can be appended directly.
void ms_temp_dir(rope_t *rope) {
  const char *dir = getenv("TEMP_DIR");
  std::string d;
  if (dir != nullptr && dir[0] != '\0') {
    d = dir;
  } else {
    char path[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof path, path);
    d = n > 0 && n <= MAX_PATH ? std::string(path, n) : std::string("C:\\");
  }
  // No branch leaves d empty, which back() relies on. "D:\tmp" gains a backslash, while "D:/tmp/"
  // stays as it is.
  if (d.back() != '\\' && d.back() != '/') d += '\\';
  rope_set_str(rope, d.c_str());
}

// The working folder by the system's two calls: the length the first one
// announced (0 when it failed) and the second one's result (0 when it
// failed; another length when the folder changed in between).
struct current_dir_t {
  DWORD announced = 0;
  DWORD got = 0;
  std::vector<char> text;
};

// With no buffer the system returns the size including the NUL, with one the length without it:
// for "C:\work" announced is 8 and got is 7.
current_dir_t read_current_dir() {
  current_dir_t d;
  d.announced = GetCurrentDirectoryA(0, nullptr);
  if (d.announced == 0) return d;
  d.text.resize(d.announced);
  d.got = GetCurrentDirectoryA(d.announced, d.text.data());
  return d;
}

error_stack_t *ms_getcwd(rope_t *rope) {
  current_dir_t d = read_current_dir();
  // A result not below the announced size means the folder's path grew between the calls and the
  // text was not delivered. A shorter path is accepted here, unlike in pathname_current_dir, which
  // insists on an exact match.
  if (d.got == 0 || d.got >= d.announced) return es_from_errno("Error getting the working directory.");
  rope_set_str(rope, d.text.data());
  return nullptr;
}

int pathname_current_dir(rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Argument rope is not empty.");
    return 0;
  }
  current_dir_t d = read_current_dir();
  if (d.got == 0) return 0;
  // The second call gives the length without its NUL.
  if (d.got + 1 != d.announced) {
    RS_FAIL("Bad return length.");
    return 0;
  }
  if (d.text[0] == '\0') {
    RS_FAIL("Result path is of zero length.");
    return 0;
  }
  rope_append_bytes(rope, d.text.data(), d.got);
  // A drive root such as "C:\" already ends with a backslash; "C:\work" needs one added.
  if (d.text[d.got - 1] != '\\') rope_append_char(rope, '\\');
  return 1;
}

bool ms_is_windows_nt(void) {
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) {
    RS_FAIL("Error determining if this is Windows NT.");
    return false;
  }
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion > 4;
}

error_stack_t *ms_chdir(const char *path, uint64_t length) {
  // The system call stops at the first NUL, so a path with one inside would silently select a
  // different folder. The copy below adds the terminator that a path given by length may lack.
  if (memchr(path, '\0', length) != nullptr) return es_new(ES_CODE_GENERIC, "Nul in pathname.");
  std::string p(path, length);
  if (!SetCurrentDirectoryA(p.c_str()))
    return es_from_errno("Error changing directory to \"%s\".", p.c_str());
  return nullptr;
}

void ms_pause_us(int64_t microseconds) {
  if (microseconds == 0) return;
  if (microseconds < 0) {
    RS_FAIL("Pause interval too long.");
    return;
  }
  // Whole milliseconds by sleeping, the rest by spinning on the clock.
  uint64_t end = datetime_now_us() + uint64_t(microseconds);
  // The end time was fixed before sleeping, so an overlong sleep shortens the spin. For 2500
  // microseconds this sleeps 2 milliseconds and the loop covers what is left, giving up its time
  // slice on each turn.
  if (microseconds >= 1000) Sleep(DWORD(microseconds / 1000));
  while (datetime_now_us() < end) SwitchToThread();
}

int ms_socket_startup(void) {
  WSADATA data;
  int err = WSAStartup(MAKEWORD(1, 1), &data);
  if (err != 0) return err;
  // WSAStartup has succeeded at this point, so refusing the version must be paired with a
  // WSACleanup before returning.
  if (data.wVersion != MAKEWORD(1, 1)) {
    WSACleanup();
    return -1;
  }
  return 0;
}

void ms_prompt_password(const char *prompt, rope_t *rope, int echo_option) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Rope.");
    return;
  }
  if (echo_option != MS_ECHO_ON && echo_option != MS_ECHO_OFF) {
    RS_FAIL("Echo option.");
    return;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when input is redirected from a file or pipe; then no mode is changed and
  // the line is read as it comes.
  bool console = echo_option == MS_ECHO_OFF && GetConsoleMode(in, &mode);
  if (console) SetConsoleMode(in, mode & ~DWORD(ENABLE_ECHO_INPUT));
  fputs(prompt, stdout);
  fflush(stdout);
  char text[MS_PASSWORD_MAX + 1];
  size_t kept = 0;
  int c;
  // Reads to the end of the line even when the buffer is full, so surplus characters are dropped
  // rather than left for the next read. Carriage returns are not kept.
  while ((c = fgetc(stdin)) != EOF && c != '\n') {
    if (c != '\r' && kept < MS_PASSWORD_MAX) text[kept++] = char(c);
  }
  text[kept] = '\0';
  if (console) {
    SetConsoleMode(in, mode);
    // The user's Enter was not echoed, so the line break is written here.
    fputs("\n", stdout);
    fflush(stdout);
  }
  rope_set_str(rope, text);
  // An ordinary memset of a dying local could be optimised away; this call is guaranteed to clear
  // the password from the stack. The rope still holds it for the caller.
  SecureZeroMemory(text, sizeof text);
}
