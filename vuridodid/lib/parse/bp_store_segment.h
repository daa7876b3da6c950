// bp_store_segment_size: how many bytes of a file the store path reads at a
// time: a share of the store buffer (half of it without metadata filtering,
// a third with it, for the parser's carry and filter buffers), whole blocks
// of the file (at least one, however small the buffer), in whole huge-page
// frames. Pure.
#pragma once

#include <cstdint>

// budget: the store buffer size (setting 36); block_size 0 counts as 1;
// filter_mode 1 is no filtering.
uint64_t bp_store_segment_size(uint64_t budget, uint64_t block_size, uint8_t filter_mode);
