// Writeback of a file started as it is written, a window at a time, so that
// a later fsync waits only for the last window instead of the whole file; a
// writeback failure still shows at that fsync.  A window goes to the disk
// once a write reaches past its end: one request per window rather than one
// per write (each request is a device kick).  POSIX only.
#ifndef LIB_WRITEBACK_H
#define LIB_WRITEBACK_H

#include <stdint.h>

const uint64_t k_writeback_window = 4u << 20;

// After n bytes were written at off on fd: starts the windows that write
// completed.  errno is left as it was.
void writeback_written(int fd, uint64_t off, uint64_t n);

#endif
