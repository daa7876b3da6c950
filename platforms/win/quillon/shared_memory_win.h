// Windows-only shared memory query.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/shared_memory.h"

// The region size of the segment's mapped view (whole pages), into size.
error_stack_t *rs_shared_memory_view_size(shared_memory_t *segment, uint64_t *size);
