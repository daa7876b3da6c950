// The BLOB parser's pipeline mode on Windows: cutting and hashing in a
// background parser thread (the same blocklets as in the caller's thread).
#include "lib_quillon_c/sig/blocklets.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

uint32_t bp_blob_parser_platform_mode(void) { return BLOCKLETS_MODE_BACKGROUND; }
