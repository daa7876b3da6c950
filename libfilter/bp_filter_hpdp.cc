// bp_filter_hpdp: HP Data Protector segments. A segment header ("nNBSABCD")
// opens a block of B bytes; records inside it are classed by their first
// two big-endian words, and each knows its own length.
#include "libfilter/bp_filter_hpdp.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Follows a segment through its block by counting down the bytes left: the segment header loads
// the count and each ordinary record takes its rounded length from it. judge classifies the bytes
// at the current position and passes them to segment or record, which fill the state through
// header. Bytes of no known class can still pass as the trailer announced by the block header, or
// as the 80 bytes before another segment header. A refusal zeroes the instance, so tracking starts
// afresh at the next segment.
enum : uint32_t {
  kHeaderSize = 120,
  kSegmentHeader = 1,
  kBlockHeader = 2,
  kRecordClass8 = 8,
};

struct hpdp_t {
  uint32_t remaining;  // bytes left in the current block
  uint32_t trailer_length;
  uint8_t trailer_pending;
};

void reset(hpdp_t *h) { memset(h, 0, sizeof *h); }

// Returns 0 for unknown bytes, 1 or 2 for the two headers, and 3 plus the table index for records.
// The result is therefore not the record's own second word: word 2 gives 5, word 3 gives 6, word 5
// gives 7 and word 6 gives 8.
unsigned classify(const uint8_t *p) {
  const uint32_t w0 = en_load_be32(p), w1 = en_load_be32(p + 4);
  if (w0 == 0x6E4E4253u && w1 == 0x41424344u) return kSegmentHeader;
  if (w0 == 0xBBBBBBBBu && w1 == 0x41424344u) return kBlockHeader;
  if (w0 == 0xAAAAAAAAu) {
    static const uint32_t kKinds[] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (unsigned i = 0; i < 8; ++i) {
      if (w1 == kKinds[i]) return 3 + i;
    }
  }
  return 0;
}

uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *h = static_cast<hpdp_t *>(mem_calloc_try(sizeof(hpdp_t)));
  if (h == nullptr) return BP_FILTER_ERROR;
  *instance = h;
  return 0;
}

void header(bp_filter_header_state_t *state, int64_t offset, uint32_t length, uint32_t next) {
  state->status = BP_FILTER_HEADER;
  state->header_length = length;
  state->next_header_offset = offset + next;
}

uint32_t segment(hpdp_t *h, bp_filter_header_state_t *state, int64_t offset, const uint8_t *d) {
  if (en_load_be32(d + 32) != 1000) return BP_FILTER_NOT_HEADER;
  reset(h);
  const uint32_t block = en_load_be32(d + 40);
  // The lower bound also keeps the subtractions below from wrapping, since 80 + 144 is far less
  // than 0x2000.
  if (block < 0x2000 || block > 0x100000) return BP_FILTER_NOT_HEADER;
  h->remaining = block - 80;
  // Without a block header at 80, everything but the last 80 bytes is metadata: block 8192 gives
  // 8112 and leaves remaining at 0.
  uint32_t hl = block - 80;
  if (classify(d + 80) == kBlockHeader) {
    const uint32_t l = en_load_be32(d + 108), m = en_load_be32(d + 112);
    if (l > h->remaining || m > l) return BP_FILTER_NOT_HEADER;
    // With l 7000 and m 6900, a trailer of 100 bytes is expected; judge recognises it when
    // remaining has come down to exactly 100.
    if (m < l) {
      h->trailer_length = l - m;
      h->trailer_pending = 1;
    }
    hl = 144;
  }
  h->remaining -= hl;
  header(state, offset, hl, hl);
  return BP_FILTER_HEADER;
}

uint32_t record(hpdp_t *h, unsigned kind, bp_filter_header_state_t *state, int64_t offset,
                const uint8_t *d) {
  if (en_load_be32(d + 12) != 1002) return BP_FILTER_NOT_HEADER;
  if (kind == kRecordClass8) {
    header(state, offset, h->remaining, h->remaining);
    reset(h);
    return BP_FILTER_HEADER;
  }
  const uint32_t s = en_load_be32(d + 20);
  // Refuses sizes that would wrap when rounded up to 8.
  if (s > UINT32_MAX - 7) return BP_FILTER_NOT_HEADER;
  const uint32_t e = (s + 7) & ~7u;
  // A size of 100 rounds to 104, so 4 bytes of padding are marked at offset + 100.
  if (e != s) {
    state->marker_type = BP_FILTER_MARKER_PADDING;
    state->marker_offset = offset + s;
    state->marker_length = e - s;
  }
  if (e > h->remaining) return BP_FILTER_NOT_HEADER;
  uint32_t hl = s;
  // For these two classes the first 88 bytes are metadata and the rest is contents; other sized
  // records are metadata throughout.
  if (kind == 5 || kind == 6) {
    if (e < 88) return BP_FILTER_NOT_HEADER;
    hl = 88;
  } else if (kind == 7) {
    state->boundary_present = 1;
    state->boundary_offset = offset;
  }
  h->remaining -= e;
  header(state, offset, hl, e);
  return BP_FILTER_HEADER;
}

uint32_t judge(hpdp_t *h, bp_filter_header_state_t *state, int64_t offset, const uint8_t *d) {
  const unsigned kind = classify(d);
  if (kind == kSegmentHeader) return segment(h, state, offset, d);
  if (kind >= 3) return record(h, kind, state, offset, d);
  if (kind == 0) {
    if (h->trailer_pending && h->trailer_length == h->remaining) {
      header(state, offset, h->trailer_length, h->trailer_length);
      reset(h);
      return BP_FILTER_HEADER;
    }
    if (classify(d + 80) == kSegmentHeader) {
      header(state, offset, 80, 80);
      return BP_FILTER_HEADER;
    }
  }
  return BP_FILTER_NOT_HEADER;
}

uint32_t process_header(void *instance, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *h = static_cast<hpdp_t *>(instance);
  if (h == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kHeaderSize) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = judge(h, state, offset, data);
  if (state->status == BP_FILTER_NOT_HEADER) {
    // record may have set a marker before it refused, so both the instance and the reported state
    // are reset.
    reset(h);
    bp_filter_header_state_reset(state);
  }
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    create,
    process_header,
    bp_filter_no_information,
    bp_filter_stateless_advance,
    bp_filter_magic_at_start,
    bp_filter_instance_free,
};

}  // namespace

void bp_filter_hpdp_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "hpdp", BP_FILTER_TYPE_HPDP, "V6.0", 1, "nNBSABCD", 8, kHeaderSize,
                     &kCallbacks);
}
