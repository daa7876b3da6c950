// LZJB and Playback LZJB block codecs.
//
// LZJB is the light Lempel-Ziv coder behind algorithm id 7. A body is a run
// of groups: one copy-map byte, then up to eight items; bit i (bit 0 first)
// of the copy-map says whether item i is a match (two bytes: length - 3 in
// the high six bits of the first byte, a 10-bit offset back into the output
// in its low two bits and the second byte) or a literal (one byte). Matches
// are 3..66 bytes long and reach back at most 1023 bytes; a match may
// overlap the bytes it produces.
//
// The encoder hashes three-byte prefixes into a 1024-entry table that holds
// input positions (not memory addresses), so the bytes it writes depend only
// on the input. The table lives on the caller's stack; no state survives a
// call and every function is reentrant.
//
// Playback LZJB (algorithm id 10) packs input that is one length-prefixed
// record into a playback stream when the room allows (rs_mocklet.h: a mock
// blocklet shrinks to its stated compressed length, any other record gains
// nothing and ends up stored), refuses input whose bytes after the length
// word start a mock blocklet but did not pack, and compresses anything else
// with LZJB.
//
// Decoders treat the body as hostile: they never read past the body nor
// write past the raw length, and report false when the body does not
// produce exactly the raw length.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes n input bytes into output[0, capacity). Returns the encoded
// length, or n itself when the output ran out of room; the room test runs at
// each group start and stops once fewer than 18 bytes remain, so nothing is
// written at or past output + capacity.
uint64_t lzjb_compress(const void *input, void *output, uint64_t input_length,
                       uint64_t capacity);

// Decodes body[0, body_length) into output[0, raw_length) and returns the
// number of bytes produced. A body at least raw_length long is the data
// itself: its first raw_length bytes are copied. Decoding stops early at a
// match reaching before the output start or an item cut off by the end of
// the body.
uint64_t lzjb_decompress(const void *body, void *output, uint64_t body_length,
                         uint64_t raw_length);

// Codec entries of the compression object's table (compress.h).
// True when the whole input was encoded within the capacity into fewer bytes
// than the input (a longer body would decode as the data itself). Input
// whose two-byte pairs repeat too rarely for any body to come out shorter is
// refused without encoding (a cheaper pass, same answer).
bool cf_lzjb_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                      size_t capacity, size_t *output_length);
// True when the body decoded to exactly raw_length bytes.
bool cf_lzjb_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                        size_t raw_length);

// Playback LZJB (the table's row for COMPRESS_PLAYBACK_LZ_JB).
bool cf_playback_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                          size_t capacity, size_t *output_length);
// True when the body unpacked, or else decoded as LZJB, to exactly
// raw_length bytes.
bool cf_playback_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                            size_t raw_length);
