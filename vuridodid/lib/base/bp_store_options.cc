/*
 * Fills a caller's option records with their defaults, overwriting every field, so earlier
 * contents do not matter.
 */
#include "vuridodid/lib/base/bp_store_options.h"

void bp_stream_filter_options_init(bp_stream_filter_options_t *options) {
  options->filter_mode = 1;
  options->filter_list = nullptr;
  options->shift = 0;
}

void bp_store_options_init(bp_store_options_t *options) {
  *options = bp_store_options_t{0, 0, 0, 0, 1, 1, 1};
}
