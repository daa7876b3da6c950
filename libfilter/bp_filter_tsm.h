// bp_filter_tsm: the backup-format filter for TSM frame, segment and verb headers.
// The descriptor fills the "tsm" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_tsm_describe(bp_filter_registration_t *registration);
