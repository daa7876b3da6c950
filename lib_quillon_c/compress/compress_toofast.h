// Toofast block codec (algorithm id 9): an order-2 byte predictor.
//
// For each byte the model predicts the byte that last followed the same
// 15-bit context (the low 7 bits of the byte two back and the byte before);
// a hit costs one flag bit, a miss a flag bit and the literal byte. A body
// for r raw bytes is ceil(r/8) flag bytes (bit i % 8 of byte i / 8, least
// significant first; 1 = literal; unused high bits 0), then the literals in
// raw order. The prediction table starts at 0 for every block.
//
// The compressor has four kernels (plain, SSSE3, SSE4.1, SSE4.1 with
// POPCNT) that give identical results, bytes and failures alike; one is
// chosen from rs_cpu_features() on the first compression in the process.
// The decoder treats its body as hostile: it never reads past the body nor
// writes past the raw length. The coder state, table included (32 KiB),
// lives on the caller's stack; a kernel may be called on consecutive chunks
// of one block.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { TOOFAST_TABLE_SIZE = 32768, TOOFAST_CONTEXT_MASK = 0x7FFF };

struct toofast_state_t {
  uint16_t context;
  uint8_t bit;       // bit index in the current flag byte, taken modulo 8
  uint8_t *flag;     // current flag byte
  uint8_t *literal;  // next literal
  uint64_t remaining;  // raw bytes still to process
  uint8_t *start;    // output (compressing) or body (decompressing)
  uint8_t *end;
  uint8_t table[TOOFAST_TABLE_SIZE];
};

// Sets the state over buffer[0, buffer_length) for raw_length raw bytes:
// flags at the start, literals after ceil(raw_length / 8) bytes. False
// (and a state every kernel refuses) when the flag area does not fit.
bool toofast_init(toofast_state_t *state, void *buffer, uint64_t buffer_length,
                  uint64_t raw_length);

// Body bytes written so far: literal pointer - start.
uint64_t toofast_output_length(const toofast_state_t *state);

// Compress kernels: encode the next n input bytes (n at most the bytes still
// to process). False when a literal would not fit: each stops as soon as the
// literal pointer has reached the end while bytes remain.
typedef bool (*toofast_kernel_t)(toofast_state_t *state, const uint8_t *input, uint64_t n);
bool toofast_compress_plain(toofast_state_t *state, const uint8_t *input, uint64_t n);
bool toofast_compress_ssse3(toofast_state_t *state, const uint8_t *input, uint64_t n);
bool toofast_compress_sse41(toofast_state_t *state, const uint8_t *input, uint64_t n);
bool toofast_compress_sse4(toofast_state_t *state, const uint8_t *input, uint64_t n);

// The kernel for a set of RS_CPU_* feature bits: sse4 for 0xB8, sse41 for
// 0x38, ssse3 for 0x18, plain otherwise (first match wins).
toofast_kernel_t toofast_select_kernel(uint32_t features);

// Decodes the next raw_length bytes into output. False when the body holds
// fewer literals than its flags ask for; literals left over are ignored.
bool toofast_decompress(toofast_state_t *state, uint8_t *output, uint64_t raw_length);

// Codec entries of the compression object's table (compress.h).
bool cf_toofast_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                         size_t capacity, size_t *output_length);
bool cf_toofast_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                           size_t raw_length);
// The largest body for n raw bytes: n + ceil(n / 8).
uint64_t cf_toofast_bound(uint64_t n);
