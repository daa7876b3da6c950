// CRC signature rows: crc32 (id 1, zlib's CRC-32) and crc32c (id 2, whose
// answer is the bitwise complement of the standard CRC-32C), and their
// direct one-call forms. The crc32c row takes the SSE4.2 path when the
// processor has it, chosen once at the row's first lookup.
#pragma once

#include <cstdint>

// CRC-32 of the bytes; 0 for no bytes.
uint32_t sf_crc32_buffer(const void *bytes, uint64_t length);
// The complement of CRC-32C of the bytes; 0xFFFFFFFF for no bytes.
uint32_t sf_crc32c_buffer(const void *bytes, uint64_t length);
