// bp_master_filter_settings: the parser's side of the master filter. It
// reads FilterScanWindow (143), DisabledFilters (90) and FilterSkipLength
// (144) from a settings record and makes the master filter with those
// values, so that the filter library never reads settings itself.
//
// Callers may rely on: a negative scan window means no limit (0xFFFFFFFF),
// 0 turns filtering off; a skip length outside 32 bits is held at its
// nearest bound. Never fails; the caller destroys the result with
// bp_master_filter_destroy.
#pragma once

#include "libfilter/bp_master_filter.h"

struct bp_settings_t;
struct log_t;
struct rope_t;

bp_master_filter_t *bp_master_filter_create(const bp_settings_t *settings, int filter_type,
                                            const rope_t *options, log_t *log);
