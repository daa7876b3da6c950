// Hostile-input drivers for the filters, shared by the random-input tests
// and the libFuzzer targets: every buffer a filter or the master filter
// sees is a heap block of exactly the length it is told, so that a read
// past it is caught by the address sanitizer. The drivers check only that
// answers are among the defined codes; the sanitizers and the time limit
// check the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libfilter/bp_filter.h"

// Drives one filter's callbacks over the bytes: headers judged at places and
// lengths chosen from the bytes, offsets shifted between calls.
void fuzz_filter_callbacks(const bp_filter_registration_t *registration, const uint8_t *data,
                           size_t size);
// Drives a master filter over the bytes cut into pieces chosen from them;
// the first bytes choose the filter type, the scan window and skip length.
void fuzz_master_filter(const uint8_t *data, size_t size);
