// The BLOB parser's pipeline mode on POSIX systems: cutting and hashing
// run in the caller's thread. The Windows build answers 1 (a background
// parser thread) with the same blocklets.
#include "lib_quillon_c/sig/blocklets.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

uint32_t bp_blob_parser_platform_mode(void) { return BLOCKLETS_MODE_CALLER; }
