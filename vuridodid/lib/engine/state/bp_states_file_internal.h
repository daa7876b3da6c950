// bp_states_file: the states file's one encoder and one decoder
// (little-endian u32 count N, N u64 values, then the MD5 of every byte
// before it: 8N + 20 bytes).
//
// Callers may rely on: the decoder treats its bytes as hostile; it reads
// nothing past length and sizes nothing from the count before the length
// has confirmed it, so any input gives a status, never an assertion. Pure
// functions, no locks.
#pragma once

#include <cstdint>
#include <vector>

enum : uint64_t {
  BP_STATES_FILE_DIGEST = 16,
  BP_STATES_FILE_MAXIMUM = 102400,  // the most a load reads
};

enum bp_states_file_status_t {
  BP_STATES_FILE_GOOD = 0,
  BP_STATES_FILE_CHECKSUM = 1,  // 16 bytes or fewer, or the digest differs
  BP_STATES_FILE_LENGTH = 2,    // good digest, but the length is not 8N + 20
};

// The file's length for count states.
uint64_t bp_states_file_size(uint64_t count);
// The image of values[0 .. count) into out, bp_states_file_size(count) bytes.
void bp_states_file_encode(const uint64_t *values, uint32_t count, uint8_t *out);
// *count is N whenever the digest is good (also for BP_STATES_FILE_LENGTH);
// values receives the N values only for BP_STATES_FILE_GOOD.
bp_states_file_status_t bp_states_file_decode(const uint8_t *bytes, uint64_t length,
                                              uint32_t *count, std::vector<uint64_t> *values);
