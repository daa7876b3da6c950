// Two-byte little-endian text for the Win32 calls that take it: ASCII only,
// each character a byte followed by a zero byte.  Misuse and characters
// outside ASCII are assertions.
#ifndef ORVIK_PLATFORMS_WIN_QUILLON_UNICODE_WIN_H
#define ORVIK_PLATFORMS_WIN_QUILLON_UNICODE_WIN_H

#include <stdint.h>

#include "lib_quillon_c/text/rope.h"

// Appends the n bytes of text, each followed by a zero byte, to an empty rope.
void unicode_from_ascii(const char *text, uint64_t n, rope_t *rope);
// Appends the low byte of each of the n / 2 pairs of data to an empty rope.
void unicode_to_ascii(const void *data, uint64_t n, rope_t *rope);
// The same conversions of a rope's own bytes, in place.
void unicode_rope_to_ascii(rope_t *rope);
void unicode_rope_from_ascii(rope_t *rope);

#endif
