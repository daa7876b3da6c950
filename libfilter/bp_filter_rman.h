// bp_filter_rman: the backup-format filter for RMAN backup pieces. One
// header routine is registered five times, once per database block size
// (rman2K .. rman32K); the engine drives it through the callbacks, which
// read only within the lengths they are given.
#pragma once

#include "libfilter/bp_filter.h"

void bp_filter_rman2k_describe(bp_filter_registration_t *registration);
void bp_filter_rman4k_describe(bp_filter_registration_t *registration);
void bp_filter_rman8k_describe(bp_filter_registration_t *registration);
void bp_filter_rman16k_describe(bp_filter_registration_t *registration);
void bp_filter_rman32k_describe(bp_filter_registration_t *registration);
