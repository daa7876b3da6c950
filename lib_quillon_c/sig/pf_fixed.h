// Fixed-01: blocklets of one fixed length (id 0). The length is the mean
// setting (min, mean and max all report it); setting min or max is an
// assertion and changes nothing. A length below 64 is reported and kept;
// a length of 0 cuts single bytes, so a cut is never empty.
#pragma once

#include <cstdint>

enum : uint64_t { FIXED_PARSER_CONTEXT_SIZE = 8, FIXED_PARSER_DEFAULT_LENGTH = 2048 };

uint64_t pf_fixed(uint32_t operation, void *context, const void *data, uint64_t value);
