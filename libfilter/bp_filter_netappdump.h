// bp_filter_netappdump: the backup-format filter for NetApp dump records.
// The descriptor fills the "netappdump" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_netappdump_describe(bp_filter_registration_t *registration);
