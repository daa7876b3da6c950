// bp_filter_hpdp: the backup-format filter for HP Data Protector segments.
// The descriptor fills the "hpdp" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_hpdp_describe(bp_filter_registration_t *registration);
