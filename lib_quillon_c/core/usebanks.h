// Memory-use banks: owns the process's root bank "Base", holds the memory
// limit the allocator enforces, keeps an emergency reserve block and is the
// allocator's reclaim handler. When the machine runs out of memory it runs
// the operator's command from "BP_OOM_HOOK" (at the 1st, 2nd, 4th, 8th, ...
// event), lets one higher layer free memory through the reclaim callback,
// and at the end gives the reserve back and asserts the out-of-memory report
// naming the reason.
//
// Started first and finalised last by the library start; the queries assert
// when the package is not started.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/mem_thin.h"

typedef bool (*usebanks_reclaim_callback_t)(void);
typedef void (*usebanks_final_callback_t)(void);

// reserve: bytes of the emergency reserve; limit: recorded as the banks'
// limit only (the library start passes 0 and all ones). False when the root
// bank cannot be initialised.
bool usebanks_init(uint64_t reserve, uint64_t limit);
void usebanks_finalise(void);
bool usebanks_is_initialised(void);

bool usebanks_set_reserve(uint64_t bytes);
void usebanks_allocate_reserve(void);
void usebanks_release_reserve(void);
bool usebanks_reserve_absent(void);

// All ones: no limit.
void usebanks_set_limit(uint64_t bytes);
uint64_t usebanks_get_limit(void);

void usebanks_set_reclaim_callback(usebanks_reclaim_callback_t callback);
void mem_set_reclaim_hook(usebanks_reclaim_callback_t hook);  // same as above
void usebanks_set_final_callback(usebanks_final_callback_t callback);

uint32_t usebanks_last_status(void);
uint64_t usebanks_failed_request(void);
uint64_t usebanks_in_use(void);
uint64_t usebanks_allocated_bytes(void);  // same as usebanks_in_use
// Reason text of the last recorded status, null for an unknown status.
const char *usebanks_oom_reason_text(void);
const char *usebanks_failure_text(void);  // same as usebanks_oom_reason_text

// Available physical pages times 4096.
uint64_t ms_available_memory(void);

bool usebanks_reclaim_handler(uint32_t level, root_bank_t *bank, uint64_t size,
                              uint64_t size_with_header);
bool usebanks_static_reclaim_handler(uint32_t level, root_bank_t *bank, uint64_t size,
                                     uint64_t size_with_header);
// The default final callback: frees the reserve and asserts the report.
void usebanks_out_of_memory(void);
