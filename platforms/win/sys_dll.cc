// The DLL's process frame: DllMain creates the configuration lock and the
// named mutexes on the first attach and closes them on the last detach;
// mutex waits; the paths in the Windows directory; and the two-pass
// configuration reader (ini sections into SysIniConfig, then the same file
// through the plug-in's KEY=VALUE reader).
#include "platforms/win/sys_win.h"

#include <errno.h>
#include <sddl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "plugin/log.h"
#include "plugin/ost_conf.h"

SysIniConfig sysIniConfig;
CRITICAL_SECTION sysConfigLock;
HANDLE sysMountMutex, sysEntryMutex, sysLogMutex, sysLogFileMutex, sysIndexMutex;

namespace {

volatile LONG attachCount = 0;

struct ModulePaths {
  char path[261];
  char dir[261];
  char name[261];
} modulePaths;
char logBaseName[261], logBasePath[261], iniName[261], iniPath[261];

const char *const kIniLevels[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                  "WARNING",   "NOTICE", "INFO",     "DEBUG"};

void copy_text(char *dst, size_t size, const char *src) {
  snprintf(dst, size, "%s", src ? src : "");
}

// dir joined with name: one backslash between them, none doubled.
void join(char *out, size_t size, const char *dir, const char *name) {
  size_t n = strlen(dir);
  if (n > 0 && dir[n - 1] == '\\') {
    if (name[0] == '\\')
      name++;
    snprintf(out, size, "%s%s", dir, name);
  } else if (name[0] == '\\') {
    snprintf(out, size, "%s%s", dir, name);
  } else {
    // An empty dir ends here too, so "" and a.ini give \a.ini.
    snprintf(out, size, "%s%c%s", dir, '\\', name);
  }
}

// "%WINDIR%" joined with name into out (261 bytes); empty with EINVAL when
// the variable expands to nothing.
void windir_join(char *out, const char *name) {
  char dir[261];
  DWORD n = ExpandEnvironmentStringsA("%WINDIR%", dir, sizeof dir);
  // The returned length counts the final null, so a value above the buffer size means the text did
  // not fit. An unset variable is left as the literal %WINDIR%, hence the comparison.
  if (n == 0 || n > sizeof dir || dir[0] == 0 || strcmp(dir, "%WINDIR%") == 0) {
    errno = EINVAL;
    out[0] = 0;
    return;
  }
  join(out, 261, dir, name);
}

int level_from_ini(const char *s) {
  // The match is exact and case-sensitive. Text outside the table, such as "info" or the "NONE"
  // default, falls through to 0, the index of EMERGENCY.
  for (int i = 0; i < 8; i++)
    if (strcmp(s, kIniLevels[i]) == 0)
      return i;
  return 0;
}

void read_level(const char *section, int32_t *field) {
  char buf[261];
  // The field's present value serves as the default, so a missing key changes nothing: 6 is
  // offered as "INFO" and read back as 6.
  const char *def = sys_ini_level_name(*field);
  GetPrivateProfileStringA(section, "LOG_LEVEL", def ? def : "NONE", buf, sizeof buf, iniPath);
  int v = level_from_ini(buf);
  // The file is read before the lock is taken, so other threads wait only for the store.
  EnterCriticalSection(&sysConfigLock);
  *field = v;
  LeaveCriticalSection(&sysConfigLock);
}

void read_int(const char *section, const char *key, int32_t *field) {
  // As with the levels, a missing key returns the field's present value.
  int v = static_cast<int>(GetPrivateProfileIntA(section, key, *field, iniPath));
  EnterCriticalSection(&sysConfigLock);
  *field = v;
  LeaveCriticalSection(&sysConfigLock);
}

// The log base and ini paths in the Windows directory.
void build_windir_paths() {
  copy_text(logBaseName, sizeof logBaseName, SYS_LOG_BASE_NAME);
  copy_text(iniName, sizeof iniName, SYS_INI_NAME);
  windir_join(logBasePath, logBaseName);
  windir_join(iniPath, iniName);
}

// The first call fixes the text; later calls ignore fmt and arg. buf must hold 260 bytes.
void build_once(char *buf, bool *built, const char *fmt, const char *arg) {
  if (!*built) {
    snprintf(buf, 260, fmt, arg);
    *built = true;
  }
}

}  // namespace

const char *sys_ini_level_name(int level) {
  return level >= 0 && level < 8 ? kIniLevels[level] : nullptr;
}

void sys_dll_attach() {
  // Only the step from 0 to 1 sets things up, and only the step back to 0 in sys_dll_detach tears
  // them down.
  if (InterlockedIncrement(&attachCount) != 1)
    return;
  InitializeCriticalSection(&sysConfigLock);
  // Results are not checked: a mutex that could not be made stays null, which _sys_lock_mutex
  // refuses with EINVAL and sys_dll_detach skips.
  sys_create_named_mutex(&sysMountMutex, SYS_MUTEX_MOUNT);
  sys_create_named_mutex(&sysEntryMutex, SYS_MUTEX_INIT);
  // This has the same name as sysEntryMutex, so both handles refer to one kernel mutex, and
  // holding either keeps other threads out of both.
  sys_create_named_mutex(&sysLogMutex, SYS_MUTEX_INIT);
  sys_create_named_mutex(&sysLogFileMutex, SYS_MUTEX_LOGFILE);
  sys_create_named_mutex(&sysIndexMutex, SYS_MUTEX_INDEX);
}

void sys_dll_detach() {
  if (InterlockedDecrement(&attachCount) != 0)
    return;
  for (HANDLE *h : {&sysMountMutex, &sysEntryMutex, &sysLogMutex, &sysLogFileMutex, &sysIndexMutex}) {
    if (*h) {
      CloseHandle(*h);
      *h = nullptr;
    }
  }
  DeleteCriticalSection(&sysConfigLock);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    sys_dll_attach();
  else if (reason == DLL_PROCESS_DETACH)
    sys_dll_detach();
  // TRUE is returned even when a mutex could not be made, so the DLL still loads. Thread attach
  // and detach notices need no work.
  return TRUE;
}

// Returns 0 with the handle in *out, or -1 with errno set and *out null. If a mutex of that name
// already exists, CreateMutexA opens it, which also counts as success.
int sys_create_named_mutex(HANDLE *out, const char *name) {
  *out = nullptr;
  if (!name || !*name) {
    errno = EINVAL;
    return -1;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(SYS_MUTEX_SDDL, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    errno = ENOMEM;
    return -1;
  }
  // TRUE lets child processes inherit the handle; the FALSE in the next call means the creator
  // does not start out owning the mutex.
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd, TRUE};
  HANDLE h = CreateMutexA(&sa, FALSE, name);
  // The descriptor is needed only during creation, and freeing it before the check covers both
  // outcomes.
  LocalFree(sd);
  if (!h) {
    errno = ENOMEM;
    return -1;
  }
  *out = h;
  return 0;
}

int _sys_lock_mutex(HANDLE h, int ms) {
  if (!h) {
    OST_ERROR(nullptr, "_sys_lock_mutex : NULL\n");
    errno = EINVAL;
    return -1;
  }
  // An ms of -1 waits without limit, and 0 only tests the mutex. After a 0 result the caller owns
  // it and must call ReleaseMutex.
  DWORD r = WaitForSingleObject(h, ms == -1 ? INFINITE : static_cast<DWORD>(ms));
  if (r == WAIT_OBJECT_0)
    return 0;
  // The previous owner ended without releasing. The wait still grants ownership, so this is
  // success, though the data it guards may be half-updated.
  if (r == WAIT_ABANDONED) {
    OST_ERROR(nullptr, "Mutex return WAIT_ABANDONED\n");
    return 0;
  }
  // A failed wait ends here as well as a timeout, so EBUSY alone does not tell them apart.
  OST_ERROR(nullptr, "_sys_lock_mutex : WAIT_TIMEOUT\n");
  errno = EBUSY;
  return -1;
}

void sys_set_module_paths(const char *module_path) {
  // No path clears everything, the ini path included, and sys_read_ini_settings then does nothing
  // until the paths are rebuilt.
  if (!module_path || !*module_path) {
    memset(&modulePaths, 0, sizeof modulePaths);
    logBaseName[0] = logBasePath[0] = iniName[0] = iniPath[0] = 0;
    return;
  }
  copy_text(modulePaths.path, sizeof modulePaths.path, module_path);
  const char *bs = strrchr(modulePaths.path, '\\'), *fs = strrchr(modulePaths.path, '/');
  // Whichever separator comes last splits the path: C:\a/b.dll gives C:\a/ and b.dll.
  const char *sep = bs > fs ? bs : fs;
  if (sep) {
    size_t n = static_cast<size_t>(sep - modulePaths.path) + 1;
    memcpy(modulePaths.dir, modulePaths.path, n);
    modulePaths.dir[n] = 0;
    copy_text(modulePaths.name, sizeof modulePaths.name, sep + 1);
  } else {
    modulePaths.dir[0] = 0;
    copy_text(modulePaths.name, sizeof modulePaths.name, modulePaths.path);
  }
  build_windir_paths();
}

const char *sys_log_base_path() { return logBasePath; }
const char *sys_ini_path() { return iniPath; }

// The default log path is copied from logBasePath, so the Windows directory paths must be built
// before this runs. Level 6 is INFO and 0 is EMERGENCY.
void sys_ini_defaults(SysIniConfig *rec) {
  memset(rec, 0, sizeof *rec);
  rec->file_log_level = 0;
  rec->app_log_level = 6;
  rec->dbg_log_level = 6;
  rec->log_limit = 0xA00000;
  rec->log_timeout_ms = 60000;
  copy_text(rec->log_path, sizeof rec->log_path, logBasePath);
  rec->wsa_major = 1;
  rec->wsa_minor = 1;
  rec->mnt_timeout_ms = 60000;
}

// Values present in rec act as defaults, so sys_ini_defaults must fill it first. The lock is taken
// afresh for each store, so a snapshot made meanwhile can mix old and new settings.
void sys_read_ini_settings(SysIniConfig *rec) {
  if (!iniPath[0])
    return;
  read_level("log_file", &rec->file_log_level);
  // LOG_PATH and LOG_NAME default to the two halves of the current path.
  char dir[261] = "", name[261] = "", path[261], expanded[261], joined[261];
  const char *sep = strrchr(rec->log_path, '\\');
  if (sep) {
    size_t n = static_cast<size_t>(sep - rec->log_path) + 1;
    memcpy(dir, rec->log_path, n);
    dir[n] = 0;
    copy_text(name, sizeof name, sep + 1);
  } else {
    copy_text(name, sizeof name, rec->log_path);
  }
  GetPrivateProfileStringA("log_file", "LOG_PATH", dir, path, sizeof path, iniPath);
  GetPrivateProfileStringA("log_file", "LOG_NAME", name, name, sizeof name, iniPath);
  DWORD n = ExpandEnvironmentStringsA(path, expanded, sizeof expanded);
  // When expansion fails or does not fit, the path is used as written, with its variables
  // unexpanded.
  if (n == 0 || n > sizeof expanded)
    copy_text(expanded, sizeof expanded, path);
  join(joined, sizeof joined, expanded, name);
  // The path is put together in a local buffer first, so a reader holding the lock cannot see it
  // half-written.
  EnterCriticalSection(&sysConfigLock);
  copy_text(rec->log_path, sizeof rec->log_path, joined);
  LeaveCriticalSection(&sysConfigLock);
  read_int("log_file", "LOG_LIMIT", &rec->log_limit);
  read_int("log_file", "LOG_TIMEOUT", &rec->log_timeout_ms);
  read_level("log_app", &rec->app_log_level);
  read_level("log_dbg", &rec->dbg_log_level);
  read_int("connection", "WSA_MAJOR_VERSION", &rec->wsa_major);
  read_int("connection", "WSA_MINOR_VERSION", &rec->wsa_minor);
  read_int("connection", "MNT_TIMEOUT", &rec->mnt_timeout_ms);
}

SysIniConfig sys_ini_snapshot() {
  EnterCriticalSection(&sysConfigLock);
  SysIniConfig copy = sysIniConfig;
  LeaveCriticalSection(&sysConfigLock);
  return copy;
}

// Needs sys_dll_attach to have run, for the lock and the log-file mutex. The order matters: paths,
// then defaults built from them, then the ini sections, then the KEY=VALUE pass.
void _sys_init_configuration(const char *module_path) {
  sys_set_module_paths(module_path);
  // The ini file lies in the Windows directory whatever module path the
  // host gives; without one the first pass would read nothing while the
  // second reads the same file.
  if (!iniPath[0])
    build_windir_paths();
  // Defaults are filled in a local record and published in one step, so the zeroing in
  // sys_ini_defaults is not visible to other threads.
  SysIniConfig rec;
  sys_ini_defaults(&rec);
  EnterCriticalSection(&sysConfigLock);
  sysIniConfig = rec;
  LeaveCriticalSection(&sysConfigLock);
  sys_read_ini_settings(&sysIniConfig);
  const char *conf = ostConfigPath();
  if (ost_read_conf_file(conf) != 0) {
    int err = errno;
    char text[1024] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
    OST_WARN(nullptr, "read of %s failed: %s\n", conf, text);
  }
  int rc = _sys_lock_mutex(sysLogFileMutex, sysIniConfig.log_timeout_ms);
  _sys_initialize_current_log_file();
  // The log name is set up whether or not the wait succeeded, but the mutex is released only if it
  // was gained.
  if (rc != 0)
    sys_debug_print("_sys_lock_mutex error: %d occured in _sys_init_configuration", rc);
  else
    ReleaseMutex(sysLogFileMutex);
}

// Uses sysConfigLock, so it must run before the last sys_dll_detach deletes it. Clearing the paths
// makes the next _sys_init_configuration build them again.
void sys_clear_configuration() {
  EnterCriticalSection(&sysConfigLock);
  memset(&sysIniConfig, 0, sizeof sysIniConfig);
  LeaveCriticalSection(&sysConfigLock);
  sys_set_module_paths(nullptr);
}

bool _sys_initialize_current_log_file() {
  char name[300];
  // The name is only put together and printed; no file is opened. A base of C:\Windows\x gives
  // C:\Windows\x0.log.
  snprintf(name, sizeof name, "%s%d%s", logBasePath, 0, ".log");
  sys_debug_print("_sys_current_log_file = %s", name);
  return true;
}

// buf must hold 1024 bytes and is returned for use in a call. The system allocates the message
// text, so it is released with LocalFree; code 5 starts as "0x00000005, ".
char *sys_format_error(DWORD code, char *buf) {
  char *text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<char *>(&text), 0, nullptr);
  if (n && text)
    snprintf(buf, 1024, "0x%08X, %s", static_cast<unsigned>(code), text);
  else
    snprintf(buf, 1024, "0x%08X, Unknown Error.", static_cast<unsigned>(code));
  if (text)
    LocalFree(text);
  return buf;
}

void sys_debug_print(const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // One byte is held back for the newline: at most 2046 characters, the newline and the final null
  // fill the 2048 bytes.
  vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  // A newline anywhere in the text counts, so a message with one only in the middle gets none at
  // its end.
  if (!strchr(buf, '\n'))
    strcat(buf, "\n");
  OutputDebugStringA(buf);
}

// "WINDIR" unset leaves the certificate directory as "\Orvik" (relative to
// the current drive), so no file is found and TLS runs without them.
const char *sys_cert_dir() {
  static char dir[260];
  static bool built;
  // WINDIR is read once; a later change to it has no effect on this or the paths built from it.
  if (!built) {
    const char *w = getenv("WINDIR");
    snprintf(dir, sizeof dir, "%s\\%s", w ? w : "", "Orvik");
    built = true;
  }
  return dir;
}
const char *sys_cacert_path() {
  static char p[260];
  static bool b;
  // Each path function keeps its own static buffer and flag, so the returned pointers stay valid
  // and do not overwrite one another.
  build_once(p, &b, "%s\\cacert.pem", sys_cert_dir());
  return p;
}
const char *sys_cert_path() {
  static char p[260];
  static bool b;
  build_once(p, &b, "%s\\cert.pem", sys_cert_dir());
  return p;
}
const char *sys_key_path() {
  static char p[260];
  static bool b;
  build_once(p, &b, "%s\\key.pem", sys_cert_dir());
  return p;
}
const char *sys_crl_path() {
  static char p[260];
  static bool b;
  build_once(p, &b, "%s\\crl.pem", sys_cert_dir());
  return p;
}

// The Windows form of the configuration reader: the ini file in the Windows
// directory, both passes; path is the argument the host gave stspi_init.
int ost_setup_conf(const char *path) {
  // The result is 0 even when the KEY=VALUE file could not be read; that failure shows only as a
  // logged warning.
  _sys_init_configuration(path);
  return 0;
}
