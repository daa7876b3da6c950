// Process services: the soft and hard termination flags and the optional
// signal thread that sets them, process creation with a child count, signals
// by name or severity, user and group look-ups, the working and temporary
// directories, pauses, a password prompt on the controlling terminal, a
// random seed and EINTR-retrying system calls.
//
// Nothing here changes process-wide signal handling until a caller asks for
// it (ms_signal_thread_start, ms_set_signal_action, ms_ignore_sigpipe,
// ms_fork_ex). Termination requests are forwarded to the whole process group
// only while the signal thread runs, i.e. only in a program that took over
// signal handling; inside a host process they just set the flags.
//
// The flags only ever get set; long operations poll them. Look-ups match
// account names exactly (case-sensitive).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "lib_quillon_c/text/dg_counts.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"

enum {
  MS_USER_TEXT = 256,        // 255 characters and a NUL
  MS_SEVERITY_SOFT = 56,     // SIGINT
  MS_SEVERITY_HARD = 89,     // SIGTERM
  MS_SEVERITY_KILL = 93,     // SIGKILL
  MS_ECHO_ON = 23,           // prompt on stdout, line from stdin
  MS_ECHO_OFF = 77,          // controlling terminal without echo
  MS_PASSWORD_MAX = 100,
  MS_SPAWN_MAX_ARGS = 12,
  MS_HOSTNAME_SIZE = 100,
};

struct ms_user_info_t {
  char name[MS_USER_TEXT];
  char password[MS_USER_TEXT];
  uint32_t uid;
  uint32_t gid;
  char full_name[MS_USER_TEXT];
  char home[MS_USER_TEXT];
  char shell[MS_USER_TEXT];
};

// Termination.
int ms_terminating(void);
int ms_soft_terminating(void);
int ms_hard_terminating(void);
int ms_terminate_code(void);
void ms_request_soft_terminate(int code);
void ms_set_hard_terminate(int code);
void ms_request_hard_terminate(int code);
error_stack_t *ms_check_terminate(void);
void ms_check_pending_signals(bool any);

// Signals and processes.
void ms_signal_thread_start(void);
void ms_signal_thread_stop(void);
bool ms_signal_thread_running(void);
void ms_set_signal_action(int signal_number, int action);  // 0 ignore, 1 default
void ms_ignore_sigpipe(void);
bool ms_kill_severity(pid_t pid, int severity);
bool ms_kill_by_name(pid_t pid, const char *name);
bool ms_process_alive(pid_t pid);
rope_t *ms_signal_name(int signal_number);
pid_t ms_fork(void);
pid_t ms_daemon(void);
pid_t ms_fork_ex(bool detach);
// args: NULL-terminated, at most 12.
pid_t ms_spawn(const rope_t *program, const char *const *args);
[[noreturn]] void ms_exit(const dg_counts_t *diagnostics);
uint64_t ms_child_count(void);
void ms_child_count_reset(void);
void ms_child_count_decrement(void);
pid_t ms_getpid(void);
pid_t ms_getppid(void);
pid_t ms_gettid(void);

// Users, groups and system.
ms_user_info_t *ms_user_info(const char *name, ms_user_info_t *record);  // null when unknown
int64_t ms_user_id(const char *name);   // -1 when unknown
int64_t ms_group_id(const char *name);  // "#n" gives n below 65536; -1 when unknown
// The group's name into an empty rope; false when the database has none.
bool ms_getgrgid(uint32_t gid, rope_t *name);
bool ms_is_superuser(void);
bool ms_setuid(uint32_t uid);
bool ms_setgid(uint32_t gid);
char *ms_hostname(char buffer[MS_HOSTNAME_SIZE]);
int ms_clock_tolerance(int64_t *tolerance);
uint64_t ms_random_seed(void);
bool ms_is_file_compressed(const rope_t *file_name);
void ms_join_args(int count, const char *const *args, rope_t *rope);
bool ms_getenv(const char *name, rope_t *rope);
void ms_temp_dir(rope_t *rope);  // TEMP_DIR as a directory path, else "/tmp/"
error_stack_t *ms_getcwd(rope_t *rope);
error_stack_t *ms_chdir(const char *path, uint64_t length);
error_stack_t *ms_normalize_path(const char *path, uint64_t length, rope_t *rope);
void ms_pause_us(int64_t microseconds);
void ms_pause_ms(int64_t milliseconds);
void ms_prompt_password(const char *prompt, rope_t *rope, int echo_option);

// EINTR-retrying system calls (see rs_posix_io).
int rs_sys_rename(const char *from, const char *to);
int rs_sys_mkdir(const char *path, mode_t mode);
int rs_sys_open(const char *path, int flags, mode_t mode);
int rs_sys_close(int fd);
ssize_t rs_sys_write(int fd, const void *bytes, size_t n);
int rs_sys_open_or_connect(const char *path, int flags, mode_t mode, int *is_socket);
