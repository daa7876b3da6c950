// bp_filter_commvault: the backup-format filter for CommVault tagged blocks.
// The descriptor fills the "commvault" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_commvault_describe(bp_filter_registration_t *registration);
