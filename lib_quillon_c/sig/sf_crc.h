// CRC signature rows: crc32 (id 1, zlib's CRC-32) and crc32c (id 2, whose
// answer is the bitwise complement of the standard CRC-32C), and their
// direct one-call forms. Both rows run the fastest CRC form the processor
// has (crc32.h), chosen once per process.
#pragma once

#include <cstdint>

// CRC-32 of the bytes; 0 for no bytes.
uint32_t sf_crc32_buffer(const void *bytes, uint64_t length);
// The complement of CRC-32C of the bytes; 0xFFFFFFFF for no bytes.
uint32_t sf_crc32c_buffer(const void *bytes, uint64_t length);
