// Steps of opening a file_io_t that both platforms' forms share (private).
#ifndef ORVIK_LIB_FILE_IO_INT_H
#define ORVIK_LIB_FILE_IO_INT_H

#include <stddef.h>

#include "lib/file_io.h"

// A record for fname (cut to 254 characters) with room for the header, in
// use, no descriptors yet; null with *rc FILE_ERR_NOMEM (or _HDRIO for a
// negative header size).
file_io_t *file_io_new(const char *fname, int hdr_sz, int oflags, int *rc);
// Frees a record whose open failed with err (its descriptor already
// closed); errno is kept.  Returns null.
file_io_t *file_io_fail_open(file_io_t *f, int err, int *rc);
// Ends a successful open: the header is read (a new or short file keeps a
// zero tail), the error field cleared.  Returns f.
file_io_t *file_io_opened(file_io_t *f, int *rc);
// Ends file_io_close once the descriptors are closed: the record is freed;
// the header write's failure, else an unreported write-back failure, else
// the close's result.
int file_io_closed(file_io_t *f, int hdr_rc, int close_rc);
// "<name>.swp" into path; false when that would pass 253 characters
// (cutting it would name the file itself or a stranger).
bool file_io_swap_path(const file_io_t *f, char *path, size_t len);

#endif
