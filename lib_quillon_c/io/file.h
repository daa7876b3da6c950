// file: the runtime's file object, the only way to files for the library.
//
// A file_t wraps either a stdio stream (buffered) or a plain descriptor
// (unbuffered: optionally direct I/O, non-blocking, or a connected local
// socket).  file_open checks the FILE_* flags before anything touches the
// disk; a bad combination is an assertion.  Every operation that can fail
// returns an error stack (null on success); errors built from errno carry the
// mapped code, the system text and then the message.  Misuse (foreign or
// closed objects, double locks) is an assertion.
//
// Callers may rely on: write-all semantics for unbuffered writes; EINTR is
// retried everywhere; a failed open leaves no object and no descriptor; a
// failed close still releases the object; the three console objects are never
// closed.  Direct I/O falls back to a plain descriptor on file systems that
// refuse O_DIRECT.  One thread uses an object at a time (see file_parallel).
#ifndef ORVIK_LIB_QUILLON_C_FILE_H
#define ORVIK_LIB_QUILLON_C_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"

// Windows' headers name a native open disposition FILE_CREATE; here the
// name is the runtime's flag.
#undef FILE_CREATE

enum : uint32_t {
  FILE_RDWR = 0x1,
  FILE_RDONLY = 0x2,
  FILE_WRONLY = 0x4,
  FILE_CREATE = 0x8,
  FILE_TRUNC = 0x10,
  FILE_APPEND = 0x20,
  FILE_TEXT = 0x40,
  FILE_BINARY = 0x80,
  FILE_RANDOM = 0x100,
  FILE_BUFFERED = 0x200,
  FILE_UNBUFFERED = 0x400,
  FILE_DIRECT = 0x800,
  FILE_NONBLOCK = 0x1000,
  FILE_SOCKET_ALLOWED = 0x2000,
  FILE_EXCL = 0x4000,
};

enum : uint32_t {
  FILE_MAGIC1 = 0xD809AF12u,
  FILE_MAGIC2 = 0xE2C58A96u,
  FILE_MAGIC1_CLOSED = 0x27F650EDu,
  FILE_MAGIC2_CLOSED = 0x1D3A7569u,
};

enum { FILE_ZERO_BLOCK_SIZE = 16384 };

struct file_t {
  uint32_t magic1;
  char *name;     // owned copy of the path (consoles: fixed text)
  char *buffer;   // owned stream buffer from file_set_buffering, or null
  FILE *stream;   // when buffered
  int fd;         // when unbuffered
  uint8_t buffered;
  uint8_t text;
  uint8_t locked;
  uint8_t kind;   // ft_k of the opened object
  uint32_t magic2;
};

void file_check(const file_t *file);

// The system calls that move data into or out of a file object or a parallel
// file, make it durable, or rename or delete a file.  Every such call goes
// through this one table so that tests can replace it (fail, stop or tear a
// write, a sync, a rename or an unlink); the product never does.  Each entry
// behaves as the system call of its name.
struct file_syscalls_t {
  ssize_t (*write)(int fd, const void *bytes, size_t n);
  ssize_t (*pread)(int fd, void *buffer, size_t n, off_t offset);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
  // Plain reads of unbuffered files; a table without it reads directly.
  ssize_t (*read)(int fd, void *buffer, size_t n);
};
const file_syscalls_t *file_syscalls(void);
// Installs a table (null: the system's own) and returns the one it replaced.
// Not locked: swap it only while no other thread does file I/O.
const file_syscalls_t *file_set_syscalls(const file_syscalls_t *table);

// Opening and closing.
error_stack_t *file_open(file_t **file, const char *path, uint32_t flags);
error_stack_t *file_open_temporary(char *path_template, file_t **file);
error_stack_t *file_reopen(file_t *file, uint32_t flags);
error_stack_t *file_close(file_t *file);
error_stack_t *file_close_keep(file_t *file, int *freeable);
file_t *file_console(int which);  // 0 stdout, 1 stdin, 2 stderr

// Queries.
const char *file_get_name(const file_t *file);
bool file_is_buffered(const file_t *file);
int file_fileno(const file_t *file);
int file_get_descriptor(const file_t *file);
error_stack_t *file_length(file_t *file, uint64_t *length);
error_stack_t *file_tell(file_t *file, uint64_t *offset);
uint8_t file_kind_of_descriptor(int fd);  // 99 when fstat fails
rope_t *file_flags_text(uint32_t flags);

// Input and output.
error_stack_t *file_read(file_t *file, void *buf, uint64_t size, uint64_t *got);
error_stack_t *file_read_char(file_t *file, int *c);  // 0..255, -2 at end, -1 error
error_stack_t *file_read_line(file_t *file, rope_t *rope, uint64_t max);
error_stack_t *file_write(file_t *file, const void *data, uint64_t len, int64_t *written);
error_stack_t *file_write_line(file_t *file, bool newline, const char *text);
error_stack_t *file_write_zeros(file_t *file, uint64_t n, int64_t *written);

// Positioning and size.
error_stack_t *file_seek(file_t *file, int64_t offset, int whence);
error_stack_t *file_extend(file_t *file, uint64_t n, int64_t *written);
error_stack_t *file_reduce(file_t *file, uint64_t n);
error_stack_t *file_truncate(file_t *file, uint64_t length);  // also closes the object
error_stack_t *file_truncate_path(const char *path, uint64_t length);
// Gives the space of length bytes from offset back to the file system; they
// read as zeros after and the length stays. Where the file system (or the
// platform) cannot, nothing happens and it is no error.
error_stack_t *file_punch_hole(file_t *file, uint64_t offset, uint64_t length);

// Durability and sharing.
error_stack_t *file_flush(file_t *file);
error_stack_t *file_sync(file_t *file);
error_stack_t *file_sync_entry(file_t *file);
error_stack_t *file_lock(file_t *file, int *state);  // 0 locked, 1 busy, 2 error
error_stack_t *file_unlock(file_t *file);
error_stack_t *file_set_buffering(file_t *file, int type, uint64_t size);
error_stack_t *file_map(file_t *file, uint32_t flags, uint64_t offset, uint64_t len,
                        void **addr);
void file_unmap(void *addr, uint64_t len);

// Package: the zero block used by every zero fill (16384 bytes, 512-aligned).
void file_package_init(void);
void file_package_finalise(void);
const void *file_zero_block(void);

// Process-wide default for opens without a buffer hint (off: unbuffered).
// Set from the runtime's start-up parameters.
void file_set_buffering_default(bool buffered);
bool file_buffering_default(void);

#endif
