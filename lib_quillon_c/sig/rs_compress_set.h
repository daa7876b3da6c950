// Compression-algorithm sets: an unsigned 64-bit word in which bit n - 1
// marks compression algorithm id n (1..64). Id 0 (no compression) has no
// bit: it is always available and listed first in the text form. Client and
// server exchange such sets; the stores record which codecs they use.
// Invalid ids are assertions. Pure functions; any thread may call them.
#pragma once

#include <cstdint>

struct rope_t;

typedef uint64_t rs_compress_set_t;

// The id's name ("COMPRESS_GZIP"), null for 5, 8 and ids above 10.
const char *rs_compress_set_algorithm_name(uint32_t id);
rs_compress_set_t rs_compress_set_add(rs_compress_set_t set, uint32_t id);
rs_compress_set_t rs_compress_set_remove(rs_compress_set_t set, uint32_t id);
bool rs_compress_set_contains(rs_compress_set_t set, uint32_t id);
rs_compress_set_t rs_compress_set_union(rs_compress_set_t a, rs_compress_set_t b);
rs_compress_set_t rs_compress_set_difference(rs_compress_set_t a, rs_compress_set_t b);
// Every id 1..10 the compression layer supports: 0x3FF.
rs_compress_set_t rs_compress_set_available(void);
// New rope: "COMPRESS_NONE", then ",NAME" per member (or ",UNKNOWN(bit)");
// the caller destroys it.
rope_t *rs_compress_set_to_text(rs_compress_set_t set);
