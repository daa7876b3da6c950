// bp_filter_cpio_newc: SVR4 "newc" cpio member headers (110 bytes of ASCII
// hexadecimal fields, then the name, padded to 4 bytes; the contents are
// padded to 4 bytes too). The "crc" form (070702) is not this filter's.
#include "libfilter/bp_filter_cpio_newc.h"

#include <cstring>

namespace {

// Recognises one archive member per call, without state between calls, and works out where its
// contents end and the next member starts. Checks run from cheap to costly: the fixed part must be
// present and valid before the name size is used, and the name must be in the buffer before it is
// searched. The longest accepted name makes the header exactly 110 + 1938 = 2048 bytes, the size
// given at registration.
enum : uint32_t {
  kFixed = 110,
  kMaxName = 1938,
  kHeaderSize = kFixed + kMaxName,
  kSizeAt = 54,
  kNameSizeAt = 94,
  kCheckAt = 102,
};

// Eight digits of four bits fill the 32-bit value exactly, so the shift loses nothing: "0000001A"
// gives 26. On a bad digit it returns false and leaves *value untouched.
bool read_hex8(const uint8_t *field, uint32_t *value) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint8_t c = field[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

uint32_t process_header(void *, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  if (state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kFixed) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = BP_FILTER_NOT_HEADER;
  if (memcmp(data, "070701", 6) != 0) return 0;
  uint32_t check = 0, size = 0, name_size = 0;
  if (!read_hex8(data + kCheckAt, &check) || check != 0) return 0;
  if (!read_hex8(data + kSizeAt, &size)) return 0;
  if (!read_hex8(data + kNameSizeAt, &name_size) || name_size > kMaxName) return 0;
  if (length < kFixed + name_size) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  if (name_size == 0) return 0;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + kFixed, 0, name_size));
  // The name size counts the terminator, so the first zero byte must be the last byte of the name;
  // an earlier zero or none at all refuses the header.
  if (nul != data + kFixed + name_size - 1) return 0;
  const uint32_t header_length = (kFixed + name_size + 3) & ~3u;
  const uint32_t pad = (4 - size % 4) % 4;
  // With offset 0, name size 11 and size 10, the header rounds from 121 to 124, the contents end
  // at 134, the padding is 2 and the next header is at 136.
  const int64_t end = offset + int64_t(header_length) + int64_t(size);
  state->status = BP_FILTER_HEADER;
  state->header_length = header_length;
  if (size != 0) {
    state->boundary_present = 1;
    state->boundary_offset = end;
  }
  if (pad != 0) {
    state->marker_type = BP_FILTER_MARKER_PADDING;
    state->marker_offset = end;
    state->marker_length = pad;
  }
  state->next_header_offset = end + pad;
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    bp_filter_stateless_create,  process_header,           bp_filter_no_information,
    bp_filter_stateless_advance, bp_filter_magic_at_start, bp_filter_stateless_destroy,
};

}  // namespace

void bp_filter_cpio_newc_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "cpio_newc", BP_FILTER_TYPE_CPIO_NEWC, "SVR4", 1, "070701", 6, kHeaderSize,
                     &kCallbacks);
}
