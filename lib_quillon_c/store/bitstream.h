// bitstream: reads and writes bits over a byte buffer or a rope, most
// significant bit of each byte first (position p is bit 7 - p % 8 of byte
// p / 8), with a freely movable position; over a rope it can also open bits
// in the middle, growing the rope.
//
// Callers may rely on: reads and writes do not test the stream's length
// (callers test bitstream_at_end or size the buffer), but never touch a byte
// beyond the capacity: such a read gives 0 and such a write is dropped;
// bit strings passed to read_bits/write_bits are packed least significant
// bit first (bit i is bit i % 8 of byte i / 8); bitstream_insert_bits leaves
// the opened bits zero and the position where it was. The record is plain
// (no magic), owned by its user and used by one thread.
#pragma once

#include <cstdint>

struct rope_t;

struct bitstream_t {
  rope_t *rope;       // null over a plain buffer
  uint8_t *start;     // the bytes
  uint64_t capacity;  // bytes
  uint64_t length;    // bits
  uint64_t index;     // current byte
  unsigned bit;       // bit within the current byte, 0 to 7
};

void bitstream_init_buffer(bitstream_t *stream, void *buffer, uint64_t capacity, uint64_t length);
void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uint64_t length);
uint64_t bitstream_length(const bitstream_t *stream);
uint64_t bitstream_position(const bitstream_t *stream);
uint64_t bitstream_remaining(const bitstream_t *stream);  // 0 once at or past the end
bool bitstream_at_end(const bitstream_t *stream);
void bitstream_seek(bitstream_t *stream, uint64_t position);
void bitstream_skip(bitstream_t *stream, uint64_t n);
void bitstream_rewind(bitstream_t *stream, uint64_t n);
unsigned bitstream_read_bit(bitstream_t *stream);
void bitstream_write_bit(bitstream_t *stream, unsigned bit);
void bitstream_read_bits(bitstream_t *stream, uint64_t n, void *buffer);
void bitstream_write_bits(bitstream_t *stream, uint64_t n, const void *buffer);
// Zero bits up to and including the next one bit (or to the end): the zeros.
uint64_t bitstream_read_unary(bitstream_t *stream);
uint64_t bitstream_count_ones(bitstream_t *stream);  // to the end; position ends there
bool bitstream_equal(bitstream_t *a, bitstream_t *b);  // positions restored
void bitstream_print(bitstream_t *stream);             // to standard output
// Rope streams only: opens n zero bits at the position.
void bitstream_insert_bits(bitstream_t *stream, uint64_t n);
