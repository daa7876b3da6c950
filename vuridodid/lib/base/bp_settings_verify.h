// bp_settings_verify: the rule every Vuridodid setting's value must meet,
// many of them reading other settings of the same record, so a record is
// judged as a whole once all new values are in. Every failure is an error
// stack with code 9, never an assertion; verification changes nothing.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack_t;

// Null when the value of id meets its rule; an id above 170 asserts.
error_stack_t *bp_settings_verify(const bp_settings_t *settings, uint32_t id);
// Ids 0 to 170 in order, stopping at the first failure; *first_id (may be
// null) is the failing id, or 171 when all pass.
error_stack_t *bp_settings_verify_all(const bp_settings_t *settings, uint32_t *first_id);
// The rule of ids 2, 3 and 4 (which).
error_stack_t *bp_settings_verify_blocklet_lengths(const bp_settings_t *settings, uint32_t which);
// BLOBTreeMaximumSubTrees may not go above 4294967295 nor below its current value.
error_stack_t *bp_settings_check_no_decrease(const bp_settings_t *current, const bp_settings_t *proposed);
error_stack_t *bp_settings_check_range(const bp_settings_t *settings, uint32_t id, int64_t low,
                                       int64_t high);
