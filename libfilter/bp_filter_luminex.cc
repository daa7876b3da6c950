// bp_filter_luminex: the 24-byte unit a Luminex tape image puts before each
// tape block: "1XENIMUL", the previous block's length, "LUMINEX1", the next
// block's length (big-endian). Units chain by those lengths.
#include "libfilter/bp_filter_luminex.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Accepts a unit when its backward length agrees with the forward length of the unit accepted
// before it. The instance carries that one number from call to call, and process_header replaces
// it only on acceptance. The registered magic is the second tag, 12 bytes into the unit, so
// get_magic_offset supplies that distance instead of zero.
enum : uint32_t { kUnit = 24, kMagicAt = 12, kMaxBlock = 0x40000, kNoneYet = 0xFFFFFFFFu };

struct luminex_t {
  uint32_t announced;  // the next length of the previous unit
};

uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *l = static_cast<luminex_t *>(mem_alloc_try(sizeof(luminex_t)));
  if (l == nullptr) return BP_FILTER_ERROR;
  // The marker is larger than kMaxBlock, so it can't be mistaken for a length taken from an
  // accepted unit.
  l->announced = kNoneYet;
  *instance = l;
  return 0;
}

uint32_t process_header(void *instance, log_t *log, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *l = static_cast<luminex_t *>(instance);
  if (l == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kUnit) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = BP_FILTER_NOT_HEADER;
  if (memcmp(data, "1XENIMUL", 8) != 0) {
    bp_filter_debug(log,
                    "Encountered unexpected Luminex header format. No data loss occurred. "
                    "Dedupe performance may be impacted.");
    return 0;
  }
  const uint32_t prev = en_load_be32(data + 8), next = en_load_be32(data + 20);
  // The first unit has nothing to agree with, so its backward length is checked for range only. If
  // a unit at 0 announces 32760, the next is expected at 24 + 32760 = 32784 and must carry 32760
  // as its previous length.
  if ((l->announced == kNoneYet || prev == l->announced) && next <= kMaxBlock &&
      prev <= kMaxBlock) {
    l->announced = next;
    state->status = BP_FILTER_HEADER;
    state->header_length = kUnit;
    // A next length of 0 places the following unit directly after this one.
    state->next_header_offset = offset + kUnit + next;
    return 0;
  }
  bp_filter_debug(log,
                  "Filter encountered unexpected Luminex header format. No data loss "
                  "occurred. Dedupe performance may be impacted.");
  return 0;
}

int64_t get_magic_offset(void *instance, log_t *, uint64_t *, uint64_t, const uint8_t *data,
                         uint64_t) {
  // Without an instance or data there is no position to give, and -1 says so.
  return instance == nullptr || data == nullptr ? -1 : int64_t(kMagicAt);
}

const bp_filter_callbacks_t kCallbacks = {
    create,           process_header,          bp_filter_no_information, bp_filter_instance_advance,
    get_magic_offset, bp_filter_instance_free,
};

}  // namespace

void bp_filter_luminex_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "luminex", BP_FILTER_TYPE_LUMINEX, "v1.0.1.6", 1, "LUMINEX1", 8, kUnit,
                     &kCallbacks);
}
