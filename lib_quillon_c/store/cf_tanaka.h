// cf_tanaka: bitmap method 2 ("Tanaka", "Sparse Bitmap Tanaka"), a sparse
// bitmap as Golomb-Rice codes of the gaps between its set bits.
//
// Stream: 16-byte header of big-endian u32 fields E (bit position after the
// last code word, header bits counted), T (bitmap bits), N (set bits) and
// k (Rice parameter, 0..31); code words from bit 128, most significant bit
// of each byte first. A set bit with gap g after the previous one is g >> k
// zero bits, a one bit, then the k low bits of g least significant first.
//
// Callers may rely on: the decoder reads nothing past its stream and refuses
// (false) any header or code word that does not fit; compression fails
// rather than write a stream the decoder would refuse (E must stay below T),
// and fails where the density has no Rice parameter (0.618 or more).
// cf_tanaka_try_set_bit leaves the stream unchanged and answers false when
// the new bit cannot be held within the raw size; the owner then keeps the
// bitmap plain. Bit operations take a rope holding a stream this module
// wrote and a bit below T.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

// The Rice parameter for n set bits of t; asserts where there is none.
uint32_t cf_tanaka_parameter(uint64_t n, uint64_t t);
// The same without the assertions: false where there is none.
bool cf_tanaka_parameter_exists(uint64_t n, uint64_t t, uint32_t *k);

bool cf_tanaka_compress(const uint8_t *bitmap, size_t length, uint8_t *output, size_t capacity,
                        size_t *output_length);
bool cf_tanaka_decompress(const uint8_t *stream, size_t length, uint8_t *output, size_t capacity);
bool cf_tanaka_test_bit(const rope_t *rope, uint64_t bit);
// True when the bit was already set; asserts when the bit cannot be held.
bool cf_tanaka_set_bit(rope_t *rope, uint64_t bit);
// False (stream unchanged) when the bit cannot be held; else *was_set.
bool cf_tanaka_try_set_bit(rope_t *rope, uint64_t bit, bool *was_set);
const char *cf_tanaka_name(void);
const char *cf_tanaka_description(void);
