// bp_filter_luminex: the backup-format filter for Luminex tape-block units.
// The descriptor fills the "luminex" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_luminex_describe(bp_filter_registration_t *registration);
