// bp_filter_tar: POSIX ustar member headers (512 bytes, octal fields). The
// member's contents follow the header and are padded to 512 bytes; pax
// extended headers ("x", "g") count their contents as metadata too.
#include "libfilter/bp_filter_tar.h"

#include <cstring>

namespace {

enum : uint32_t { kBlock = 512, kMagicAt = 257, kChecksumAt = 148, kSizeAt = 124, kTypeAt = 156 };

// Leading spaces, then only octal digits up to the width; all spaces read 0.
bool read_octal(const uint8_t *field, unsigned width, uint64_t *value) {
  unsigned i = 0;
  while (i < width && field[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < width; ++i) {
    if (field[i] < '0' || field[i] > '7') return false;
    v = v * 8 + (field[i] - '0');
  }
  *value = v;
  return true;
}

uint32_t process_header(void *, log_t *log, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  if (state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kBlock) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = BP_FILTER_NOT_HEADER;
  if (memcmp(data + kMagicAt, "ustar", 5) != 0) return 0;
  uint64_t sum = 256;
  for (unsigned i = 0; i < kBlock; ++i) {
    if (i < kChecksumAt || i >= kChecksumAt + 8) sum += data[i];
  }
  uint64_t stored = 0;
  if (!read_octal(data + kChecksumAt, data[154] != 0 ? 7 : 6, &stored)) return 0;
  if (stored == 0 || stored != sum) return 0;
  uint64_t size = 0;
  if (!read_octal(data + kSizeAt, 11, &size)) return 0;
  const bool extended = data[kTypeAt] == 'x' || data[kTypeAt] == 'g';
  const uint64_t header_length = extended ? kBlock + size : uint64_t(kBlock);
  if (header_length > UINT32_MAX) {
    // An extended header this large is not one we can report as one range.
    bp_filter_debug(log,
                    "Filter encountered unexpected tar header length. No data loss "
                    "occurred. Dedupe performance may be impacted.");
    return 0;
  }
  const uint64_t pad = (kBlock - size % kBlock) % kBlock;
  const int64_t end = offset + int64_t(kBlock + size);
  state->status = BP_FILTER_HEADER;
  state->header_length = uint32_t(header_length);
  state->boundary_present = 1;
  state->boundary_offset = end;
  if (pad != 0) {
    state->marker_type = BP_FILTER_MARKER_PADDING;
    state->marker_offset = end;
    state->marker_length = uint32_t(pad);
  }
  state->next_header_offset = end + int64_t(pad);
  return 0;
}

int64_t get_magic_offset(void *, log_t *, uint64_t *, uint64_t, const uint8_t *data, uint64_t) {
  return data == nullptr ? -1 : int64_t(kMagicAt);
}

const bp_filter_callbacks_t kCallbacks = {
    bp_filter_stateless_create,  process_header,   bp_filter_no_information,
    bp_filter_stateless_advance, get_magic_offset, bp_filter_stateless_destroy,
};

}  // namespace

void bp_filter_tar_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "tar", BP_FILTER_TYPE_TAR, "POSIX 1003.1-1990", 1, "ustar", 5, kBlock,
                     &kCallbacks);
}
