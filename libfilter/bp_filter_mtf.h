// bp_filter_mtf: the backup-format filter for MTF descriptor blocks and streams.
// The descriptor fills the "mtf" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_mtf_describe(bp_filter_registration_t *registration);
