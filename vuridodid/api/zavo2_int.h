// zavo2_int: what the zavo2 modules share behind the public headers.
#pragma once

#include <cstdint>

// The API code for a library error stack's internal code.
uint32_t zavo2_error_from_internal_code(int32_t internal);
