/*
 * Reads three filter settings and hands them to bp_master_filter_new, which makes the filter; only
 * the skip length is adjusted on the way.
 */
#include "vuridodid/lib/parse/bp_master_filter_settings.h"

#include "vuridodid/lib/base/bp_settings.h"

bp_master_filter_t *bp_master_filter_create(const bp_settings_t *settings, int filter_type,
                                            const rope_t *options, log_t *log) {
  const int64_t window = bp_settings_get(settings, BP_SETTING_FILTER_SCAN_WINDOW);
  const int64_t skip = bp_settings_get(settings, BP_SETTING_FILTER_SKIP_LENGTH);
  const uint64_t mask = uint64_t(bp_settings_get(settings, BP_SETTING_DISABLED_FILTERS));
  // Clamped before the cast, which would otherwise keep just the low 32 bits and turn 4294967296
  // into 0.
  const uint32_t skip32 = skip < 0 ? 0 : skip > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(skip);
  return bp_master_filter_new(window, skip32, mask, filter_type, options, log);
}
