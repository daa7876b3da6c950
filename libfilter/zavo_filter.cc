// zavo_filter: the descriptor table in registration order, and the filter
// library's version, banner and runtime start for stand-alone use.
#include "libfilter/zavo_filter.h"

#include <cstdio>
#include <cstdlib>

#include "lib_quillon_c/core/quillib.h"
#include "libfilter/bp_filter_commvault.h"
#include "libfilter/bp_filter_cpio_newc.h"
#include "libfilter/bp_filter_hpdp.h"
#include "libfilter/bp_filter_luminex.h"
#include "libfilter/bp_filter_mtf.h"
#include "libfilter/bp_filter_netappdump.h"
#include "libfilter/bp_filter_networker.h"
#include "libfilter/bp_filter_rman.h"
#include "libfilter/bp_filter_tar.h"
#include "libfilter/bp_filter_tsm.h"

// Hands out the filters by calling their descriptors in turn: the walk lets each fill one shared
// record and passes it to the callback before the next descriptor writes to it. The startup and
// shutdown calls bracket the use of the runtime and end the process when it fails.
const zavo_filter_descriptor_fn zavo_filter_descriptors[] = {
    bp_filter_tar_describe,     bp_filter_commvault_describe, bp_filter_networker_describe,
    bp_filter_tsm_describe,     bp_filter_hpdp_describe,      bp_filter_rman2k_describe,
    bp_filter_rman4k_describe,  bp_filter_rman8k_describe,    bp_filter_rman16k_describe,
    bp_filter_rman32k_describe, bp_filter_cpio_newc_describe, bp_filter_netappdump_describe,
    bp_filter_mtf_describe,     bp_filter_luminex_describe,
};
// Counted here because the header declares the table without a size, so sizeof would not compile
// elsewhere.
const unsigned zavo_filter_descriptor_count =
    sizeof zavo_filter_descriptors / sizeof zavo_filter_descriptors[0];

void zavo_filter_walk_registry(zavo_filter_walk_fn callback) {
  // One record for the whole walk, as the registrar copies what it keeps.
  bp_filter_registration_t record = {};
  for (unsigned i = 0; i < zavo_filter_descriptor_count; ++i) {
    // A field that a descriptor leaves unset still holds the value of the filter before it.
    zavo_filter_descriptors[i](&record);
    // The callback's result is not looked at, so a refusal does not stop the walk.
    callback(&record);
  }
}

const char *zavo_filter_version(void) { return "1.2.0"; }

const char *zavo_filter_banner(void) {
  return "ZAVO filter DLL V1.2.0 (), compiled r51088 on 21-Aug-2014 by \"build\" on \"orvik\"";
}

void zavo_filter_library_startup(void) {
  if (!quillib_init()) {
    fputs("\nFailed to initialise libquillonc.\n\n", stderr);
    exit(2);
  }
}

void zavo_filter_library_shutdown(void) {
  if (!quillib_finalise()) {
    fputs("\nFailed to finalise libquillonc.\n", stderr);
    exit(4);
  }
}
