// The Windows platform layer of the plug-in: the DLL's process-wide frame
// (named mutexes, the ini configuration, paths in the Windows directory),
// Winsock and share connection, and the Win32 error helpers.  Functions
// keep the names the common code calls on POSIX; Windows-only ones carry
// the prefix sys_.
#ifndef ORVIK_PLATFORMS_WIN_SYS_WIN_H
#define ORVIK_PLATFORMS_WIN_SYS_WIN_H

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "plugin/stspi_api.h"

// Settings of the ini sections of "libstspiOrvik.ini" (first pass).
struct SysIniConfig {
  int32_t file_log_level;
  int32_t app_log_level;
  int32_t dbg_log_level;
  int32_t log_limit;
  int32_t log_timeout_ms;
  char log_path[261];
  int32_t wsa_major;
  int32_t wsa_minor;
  int32_t mnt_timeout_ms;
};

#define SYS_LOG_BASE_NAME "libstspiOrvik"
#define SYS_INI_NAME "libstspiOrvik.ini"
#define SYS_MUTEX_MOUNT "Global/mutex/stspi/mount"
#define SYS_MUTEX_INIT "Global/mutex/stspi/init"
#define SYS_MUTEX_LOGFILE "Global/mutex/stspi/logfile"
#define SYS_MUTEX_INDEX "/mutex/stspi/index"
#define SYS_MUTEX_SDDL "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)"

extern SysIniConfig sysIniConfig;
extern CRITICAL_SECTION sysConfigLock;
// The five named-mutex handles (null until created).
extern HANDLE sysMountMutex, sysEntryMutex, sysLogMutex, sysLogFileMutex, sysIndexMutex;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
void sys_dll_attach();
void sys_dll_detach();
int sys_create_named_mutex(HANDLE *out, const char *name);
int _sys_lock_mutex(HANDLE h, int ms);
void sys_set_module_paths(const char *module_path);
const char *sys_log_base_path();
const char *sys_ini_path();
void sys_ini_defaults(SysIniConfig *rec);
void sys_read_ini_settings(SysIniConfig *rec);
SysIniConfig sys_ini_snapshot();
void _sys_init_configuration(const char *module_path);
void sys_clear_configuration();  // the last terminate
bool _sys_initialize_current_log_file();
char *sys_format_error(DWORD code, char *buf);  // buf holds 1024 bytes
void sys_debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *sys_cert_dir();
const char *sys_cacert_path();
const char *sys_cert_path();
const char *sys_key_path();
const char *sys_crl_path();
// Name of an ini level (0..7), or null.
const char *sys_ini_level_name(int level);

// Winsock, sockets and share connection.
int sys_winsock_startup();
int sys_winsock_cleanup();
long sys_winsock_refs();
SOCKET sys_socket();
int sys_connect(SOCKET s, const struct sockaddr_in *addr);
int sys_close_socket(SOCKET s);
int sys_wsa_to_errno(int code);
int sys_wnet_to_errno(int code);
char *sys_wnet_error_text(DWORD code, char *buf);
char *sys_build_unc_path(char *buf, const char *share, const char *host, const char *dir,
                         const char *file);
// The share credential: a word nonzero when none is configured, then the
// user name, a NUL and the password.
struct SysShareCredential {
  uint32_t not_configured;
  char text[1024];
};
int sys_mount_volume(PgnSession *session, const char *share, const char *host, int *fd,
                     const SysShareCredential *cred);
long long sys_read_all(int fd, void *buf, unsigned long long len);
long long sys_write_all(int fd, const void *buf, unsigned long long len);

// The share connection goes through this table so that tests can map the
// share to a local folder (wine has no network-share provider).  connect
// returns a Win32 network error code.
struct SysShareProvider {
  DWORD (*connect)(const char *remote, const char *user, const char *password);
};
extern const SysShareProvider sysWNetProvider;
const SysShareProvider *sys_set_share_provider(const SysShareProvider *p);  // returns the old one

#endif
