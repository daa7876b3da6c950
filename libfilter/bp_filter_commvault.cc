// bp_filter_commvault: CommVault tagged block headers (96 bytes, big-endian
// fields). Data blocks (kind 2) carry file contents; the payload of every
// other kind is metadata.
#include "libfilter/bp_filter_commvault.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Judges one block per call from the header bytes alone and keeps nothing between calls. The
// payload length and the kind decide how much is metadata, whether a boundary is reported and
// where the next header is expected. The return value signals null arguments; the verdict on the
// bytes goes into state->status, so a refused or short header still returns 0.
enum : uint32_t { kHeader = 96, kMaxLength = 65537 };

uint32_t process_header(void *, log_t *log, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  if (state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kHeader) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = BP_FILTER_NOT_HEADER;
  // Comparing 8 bytes takes in the literal's terminating zero, so the tag must be followed by a
  // zero byte.
  if (memcmp(data, "TAGHD01", 8) != 0 || data[65] != 0 || data[66] != 0 || data[67] != 0) {
    bp_filter_debug(log,
                    "Encountered unexpected CommVault header format. No data loss "
                    "occurred. Dedupe performance may be impacted.");
    return 0;
  }
  uint32_t len = en_load_be32(data + 40);
  // A zero word at 40 hands over to the word at 36; if both are zero, the block is accepted with
  // an empty payload.
  if (len == 0) len = en_load_be32(data + 36);
  if (len >= kMaxLength) {
    bp_filter_debug(log,
                    "Filter encountered unexpected CommVault header format. No data loss "
                    "occurred. Dedupe performance may be impacted.");
    return 0;
  }
  const uint32_t kind = en_load_be32(data + 32);
  // For len 4000 at offset 1000, end is 1000 + 96 + 4000 = 5096, whatever the kind.
  const int64_t end = offset + kHeader + len;
  bool boundary;
  if (kind == 2) {
    state->header_length = kHeader;
    boundary = en_load_be32(data + 56) != 0;
  } else {
    state->header_length = kHeader + len;
    boundary = kind == 128;
  }
  if (boundary) {
    state->boundary_present = 1;
    state->boundary_offset = end;
  }
  state->status = BP_FILTER_HEADER;
  state->next_header_offset = end;
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    bp_filter_stateless_create,  process_header,           bp_filter_no_information,
    bp_filter_stateless_advance, bp_filter_magic_at_start, bp_filter_stateless_destroy,
};

}  // namespace

void bp_filter_commvault_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "commvault", BP_FILTER_TYPE_COMMVAULT, "v6.1.0", 1, "TAGHD01", 8, kHeader,
                     &kCallbacks);
}
