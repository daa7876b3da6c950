// bp_filter_tar: the backup-format filter for POSIX ustar members.
// The descriptor fills the "tar" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_tar_describe(bp_filter_registration_t *registration);
