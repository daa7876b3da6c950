// Windows-only names of the file layer: the checked open, the working folder
// as a path prefix, and the thin system-call wrappers that have no POSIX
// counterpart.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/rope.h"

// The open with the flag rules checked first; exactly one of file and the
// error is set.
error_stack_t *file_open_checked(file_t **file, const char *path, uint32_t flags);
// The working folder, ending with a backslash, into an empty rope: 1, or 0
// when the system cannot tell it (the rope stays empty).
int pathname_current_dir(rope_t *rope);

// One Win32 file creation, no security attributes, no template.
HANDLE rs_sys_create_file(const char *path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags);
// True when the runtime library's status call on the path succeeds.
bool rs_sys_stat_ok(const char *path);
// True for the file kinds 1 (directory) to 7 (socket).
bool rs_sys_file_type_valid(uint32_t kind);
