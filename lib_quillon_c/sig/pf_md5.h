// MD5-02: the reference content-defined partitioner (id 6). A position i
// past the minimum is a cut when the first 8 bytes of the MD5 of the 16
// bytes from i on, read big-endian, are 1 modulo the solved divisor D. The
// window follows the cut, so the last 15 bytes given are never tested. One
// MD5 per tested position: far slower than Flex5.
//
// Lengths outside what blocklet_parser_lengths_check accepts are reported
// as the assertion "pf_md5: illegal blocklet length parameters."; with a
// zero divisor or min >= max the cut is then min(max, length). A context
// serves one thread at a time.
#pragma once

#include <cstdint>

struct signature_t;

enum : uint64_t {
  MD5_PARSER_CONTEXT_SIZE = 48,
  MD5_PARSER_WINDOW = 16,
  MD5_PARSER_DEFAULT_MIN = 128,
  MD5_PARSER_DEFAULT_MEAN = 2048,
  MD5_PARSER_DEFAULT_MAX = 8192,
};

struct pf_md5_context_t {
  uint64_t min, mean, max;
  uint64_t divisor;
  uint8_t flag;  // stays 0
  signature_t *md5;
};
static_assert(sizeof(pf_md5_context_t) <= MD5_PARSER_CONTEXT_SIZE, "MD5-02 context too large");

uint64_t pf_md5(uint32_t operation, void *context, const void *data, uint64_t value);
