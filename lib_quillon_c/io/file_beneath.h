// file_beneath: opening a file that another party names, confined to a
// directory the caller trusts. The name must lie lexically under the
// directory (no "." or ".." components, no empty ones); every component
// below the directory is opened relative to its parent without following a
// link, so a link anywhere below the directory is refused, also one that
// appears while the walk runs. Only a regular file with one name is
// opened: no device, pipe, socket or hard link to a file elsewhere.
//
// Callers may rely on: the object is an unbuffered file object as
// file_open gives (close it with file_close); a refusal is code 8
// (ES_CODE_INVALID_ARGUMENT) naming the path, a system failure the mapped
// errno code; a platform without the walk answers code 7 for every path.
#ifndef ORVIK_LIB_QUILLON_C_FILE_BENEATH_H
#define ORVIK_LIB_QUILLON_C_FILE_BENEATH_H

#include <stdint.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"

// Whether path lies lexically under root (root itself excluded): root's
// trailing slashes are ignored, and no component of the rest is empty,
// "." or "..".
bool file_path_beneath(const char *root, const char *path);

// flags: FILE_RDONLY, or FILE_WRONLY with FILE_CREATE (a new file gets mode
// 0600), with FILE_BINARY and optionally FILE_DIRECT (dropped where the file
// system refuses it).
error_stack_t *file_open_beneath(file_t **file, const char *root, const char *path,
                                 uint32_t flags);

#endif
