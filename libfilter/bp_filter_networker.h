// bp_filter_networker: the backup-format filter for NetWorker save streams.
// The descriptor fills the "networker" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_networker_describe(bp_filter_registration_t *registration);
