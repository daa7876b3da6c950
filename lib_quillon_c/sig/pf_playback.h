// Playback_Flex5 (id 7): Flex5 that also cuts at mock playback blocklets
// (rs_mocklet), so recorded test streams split where they were recorded.
// It has no context of its own: every operation but next cut goes to the
// Flex5 form that id 5 selects, with the same context.
//
// The cut keeps the partitioner contract whatever the stream holds: a mock
// blocklet recorded longer than min(max, length) is cut there.
#pragma once

#include <cstdint>

uint64_t pf_playback(uint32_t operation, void *context, const void *data, uint64_t value);
