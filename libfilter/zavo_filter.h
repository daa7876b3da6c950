// zavo_filter: the filter library's descriptor table and its information
// calls. The table names every backup-format filter of the system in its
// fixed registration order; bp_filter_library_initialise walks it once.
#pragma once

#include "libfilter/bp_filter.h"

typedef int (*zavo_filter_walk_fn)(const bp_filter_registration_t *registration);
typedef void (*zavo_filter_descriptor_fn)(bp_filter_registration_t *registration);

// Fills one record by each descriptor in table order and hands it to the
// callback after each. The record is reused without clearing: readers stop at
// the NUL of a text and at magic_length.
void zavo_filter_walk_registry(zavo_filter_walk_fn callback);

// The descriptor table itself (tar, commvault, networker, tsm, hpdp, rman2K
// .. rman32K, cpio_newc, netappdump, mtf, luminex).
extern const zavo_filter_descriptor_fn zavo_filter_descriptors[];
extern const unsigned zavo_filter_descriptor_count;

const char *zavo_filter_version(void);
const char *zavo_filter_banner(void);
// Start and stop the runtime for a stand-alone filter library; a failure
// ends the process (exit status 2 and 4).
void zavo_filter_library_startup(void);
void zavo_filter_library_shutdown(void);
