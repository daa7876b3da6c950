// file_platform: what the file object's shared code asks of its platform
// half (file_posix.cc, and the Windows form).  Internal to the file module.
#ifndef ORVIK_LIB_QUILLON_C_FILE_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_FILE_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

#include "lib_quillon_c/io/file.h"

// The system's own data calls, the default of file_syscalls().
extern const file_syscalls_t file_system_calls;

// The open rules every platform checks first (a bad set is an assertion).
bool file_flags_acceptable(uint32_t flags);

// Fills a new object over an opened stream or descriptor.
void file_fill(file_t *f, const char *name, bool buffered, FILE *stream, int fd, bool text,
               uint8_t kind);

// Opens path: a stream when *buffered, else a descriptor, and the kind of
// what was opened; a platform that never buffers clears *buffered.
error_stack_t *file_platform_open(const char *path, uint32_t flags, bool *buffered,
                                  FILE **stream, int *fd, uint8_t *kind);
// Closes the stream or descriptor; 0, or -1 with the system's error set.
int file_platform_close(file_t *file);
// One write of the whole of data (partial writes repeated); count written or
// -1 when nothing could be written.
int64_t file_platform_write(file_t *file, const void *data, uint64_t len);

#endif
