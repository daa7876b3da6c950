// Path helpers of the Windows data-mover code (backslash paths).
#ifndef ORVIK_PLATFORMS_WIN_DM_FILE_IO_WIN_H
#define ORVIK_PLATFORMS_WIN_DM_FILE_IO_WIN_H

#include <stddef.h>

// The directory part of path, in place: one trailing backslash is dropped,
// then the text from the last backslash on (a leading backslash stays as
// the root); a path without a backslash becomes ".".
char *file_io_dirname(char *path);
// Copies src into buf (at most size bytes, terminated) with slashes for
// backslashes.
char *file_io_path_copy_slashes(const char *src, char *buf, size_t size);
void file_io_path_to_slashes(char *path);

#endif
