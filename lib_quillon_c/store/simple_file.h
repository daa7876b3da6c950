// simple_file: a minimal unbuffered file handle over a system descriptor
// (open by name, seek, write, close) and a few whole-file helpers (truncate,
// append filler text, size, existence, removal).
//
// Callers may rely on: every system call is repeated while it fails with
// EINTR; failures are reported as false only (no error stack, no log line);
// a short write is a failure.  A handle belongs to one caller.  Misuse
// (null or foreign handles, calls on a closed handle) is an assertion.
#pragma once

#include <cstdint>

enum : uint32_t {
  SIMPLE_FILE_MAGIC1 = 0xd7e0f751u,
  SIMPLE_FILE_MAGIC2 = 0xec81efefu,
  SIMPLE_FILE_MAGIC1_FREED = 0x281f08aeu,
  SIMPLE_FILE_MAGIC2_FREED = 0x137e1010u,
};

// Size of the filler buffer written by simple_file_append_rubbish.
enum { SIMPLE_FILE_RUBBISH_SIZE = 65536 };

struct simple_file_t {
  uint32_t magic1;
  int32_t fd;  // -1 when closed
  uint32_t magic2;
};

void simple_file_initialize(simple_file_t *file);
void simple_file_finalize(simple_file_t *file);  // an open descriptor is not closed
simple_file_t *simple_file_create(void);
void simple_file_destroy(simple_file_t *file);
void simple_file_check(const simple_file_t *file, uint32_t strength);
bool simple_file_is_open(const simple_file_t *file);

bool simple_file_open(simple_file_t *file, const char *name, bool truncate, bool append);
bool simple_file_close(simple_file_t *file);
// origin < 0: from the start; 0: from the current position; > 0: from the end.
bool simple_file_seek(simple_file_t *file, uint64_t offset, int32_t origin);
bool simple_file_write(simple_file_t *file, const void *buffer, uint64_t length);
bool simple_file_flush(simple_file_t *file);

bool simple_file_truncate(const char *name, int64_t length);
bool simple_file_append_rubbish(const char *name, int64_t length, bool truncate);
uint64_t simple_file_size(const char *name);
bool simple_file_exists(const char *name);
bool simple_file_remove(const char *name);
