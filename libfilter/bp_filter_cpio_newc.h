// bp_filter_cpio_newc: the backup-format filter for SVR4 "newc" cpio members.
// The descriptor fills the "cpio_newc" registration; the engine drives it through
// the callbacks, which read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_cpio_newc_describe(bp_filter_registration_t *registration);
