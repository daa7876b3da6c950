// bp_filter_rman: runs of database blocks in RMAN backup pieces. A run is
// accepted once its blocks agree with one another (or one carries a valid
// checksum); each header block's header and its 4-byte tail are metadata,
// blocks without a header are skipped whole.
#include "libfilter/bp_filter_rman.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Judges candidate offsets in a stream of database blocks and tells the engine what stands there
// and where to look next. process_header hands the bytes to judge, which reads the block size from
// the first word, lets run_is_valid test the blocks and then either skips the block or reports the
// header that header_layout measured. A reported header sets in_block and points the next call at
// the block's last four bytes, which clear it again. A rejection resets the run, so its proof
// starts over.
enum : uint32_t {
  kHeaderSize = 0x8000,
  kBase = 0x06620000u,
  kLow21 = 0x1FFFFFu,
  kStateNone = 0,
  kStateHeader = 1,
  kStateTail = 2,
  kStateOther = 3,
  kChecksumFlag = 4,
  kDefaultHeader = 224,
};

struct rman_t {
  uint16_t configured_block_size;
  uint32_t block_size;
  uint32_t state;
  uint32_t prev_state;
  uint8_t in_block;  // a header block was reported; its tail is next
  // Blocks of this run that agreed so far. judge pins it at 4 after acceptance, so later calls
  // pass on one agreeing block and this 8-bit count cannot wrap.
  uint8_t checked_blocks;
  uint32_t first_word;
};

void reset(rman_t *r) {
  r->state = r->prev_state = kStateNone;
  r->in_block = 0;
  r->checked_blocks = 0;
  r->first_word = 0;
  r->block_size = r->configured_block_size;
}

struct header_key {
  uint32_t key;
  uint32_t size;
};

const header_key kHeaderSizes[] = {
    {0x10100, 112}, {0x10200, 114}, {0x10300, 116}, {0x10400, 118}, {0x10500, 120},
    {0x10600, 122}, {0x30200, 122}, {0x10700, 124}, {0x11000, 144}, {0x11200, 148},
    {0x11400, 150}, {0x11600, 154}, {0x11800, 190}, {0x11900, 160}, {0x12000, 174},
    {0x12300, 180}, {0x12C00, 198}, {0x20700, 128}, {0x20800, 130},
};

// The checks every block of a run gets.
bool block_agrees(const rman_t *r, const uint8_t *b, uint32_t n) {
  // The last three bytes repeat byte 0, byte 8 and byte 9 in that order, so a block measured with
  // the wrong size is likely to fail here.
  if (b[8] != b[n - 2] || b[9] != b[n - 1]) return false;
  if (b[0] != b[n - 3]) return false;
  const uint32_t w = en_load_be32(b);
  // A block starting with 6 must repeat the run's whole first word; others may differ in their
  // first byte, since the size lies in the low 24 bits.
  const uint32_t mask = b[0] == 6 ? 0xFFFFFFFFu : 0x00FFFFFFu;
  return (w & mask) == (r->first_word & mask);
}

bool words_xor_to_zero(const uint8_t *b, uint32_t n) {
  uint8_t even = 0, odd = 0;
  for (uint32_t i = 0; i < n; i += 2) {
    even ^= b[i];
    odd ^= b[i + 1];
  }
  return even == 0 && odd == 0;
}

// True when the blocks from data on form a valid run.
bool run_is_valid(rman_t *r, const uint8_t *data, uint32_t length) {
  const uint64_t n = r->block_size;
  for (uint64_t i = 0;; ++i) {
    if ((i + 1) * n > length) return false;
    const uint8_t *b = data + i * n;
    if (!block_agrees(r, b, uint32_t(n))) return false;
    // A new run needs four agreeing blocks unless an earlier one carries the checksum flag, whose
    // XOR result then decides alone. An accepted run enters with 4 and returns here after its
    // first block.
    if (++r->checked_blocks > 3) return true;
    const uint8_t flag = b[15];
    if (flag > 15) return false;
    if (flag & kChecksumFlag) return words_xor_to_zero(b, uint32_t(n));
    if (uint64_t(length) <= (i + 2) * n) return false;
  }
}

// The header length and padding of a header block.
void header_layout(const uint8_t *b, uint32_t n, uint32_t *header_length, uint32_t *pad) {
  uint32_t m = kDefaultHeader, p = 0;
  // The first 0xFF 0xFF pair found decides. Table sizes hold for a pair at 96 and grow with its
  // distance: key 0x10100 with the pair at 104 gives 104 + 112 - 96 = 120. An unknown key keeps
  // 224 and no padding.
  for (uint32_t o = 96; o <= 120; o += 8) {
    if (b[o] != 0xFF || b[o + 1] != 0xFF) continue;
    const uint32_t key = en_load_be32(b + o - 4);
    for (const header_key &k : kHeaderSizes) {
      if (k.key == key) {
        m = o + k.size - 96;
        p = en_load_be16(b + o + 5);
      }
    }
    break;
  }
  // The padding must fit between the header and the 4-byte tail, or both values fall back to the
  // defaults.
  if (int64_t(n) - m - 4 < int64_t(p)) {
    *header_length = kDefaultHeader;
    *pad = 0;
  } else {
    *header_length = m;
    *pad = p;
  }
}

uint32_t judge(rman_t *r, bp_filter_header_state_t *state, int64_t offset, const uint8_t *data,
               uint32_t length) {
  const uint32_t w = en_load_be32(data);
  const uint32_t saved = r->prev_state;
  r->prev_state = r->state;
  r->first_word = w;
  // The size is coded from bit 21 up: 0x06A20000 less kBase is 0x400000, so k is 2 and the block
  // has 2048 << 2 = 8192 bytes.
  if (data[0] == 6 && ((w - kBase) & kLow21) == 0) {
    const uint32_t k = (w - kBase) >> 21;
    if (k > 4) return BP_FILTER_NOT_HEADER;
    r->block_size = 2048u << k;
    r->state = kStateHeader;
  } else if (data[1] == 6) {
    r->state = kStateTail;
  } else {
    const uint32_t v = (w & 0xFFFFFFu) - 0x620000u;
    if ((v & kLow21) != 0 || (v >> 21) > 4) return BP_FILTER_NOT_HEADER;
    r->block_size = 2048u << (v >> 21);
    r->state = kStateOther;
  }
  // While a tail is due, its four bytes are enough; otherwise the whole block must be present. The
  // states are put back so that a repeat call with more bytes sees the same history.
  if (!r->in_block && length < r->block_size) {
    r->state = r->prev_state;
    r->prev_state = saved;
    return BP_FILTER_NEED_MORE_DATA;
  }
  if (r->state == kStateTail) {
    if (r->prev_state != kStateHeader || !r->in_block) return BP_FILTER_NOT_HEADER;
    r->in_block = 0;
    state->header_length = 4;
    state->next_header_offset = offset + 4;
    return BP_FILTER_HEADER;
  }
  if (!run_is_valid(r, data, length)) {
    r->checked_blocks = 0;
    return BP_FILTER_NOT_HEADER;
  }
  r->checked_blocks = 4;
  const uint32_t n = r->block_size;
  if (data[0] != 6) {
    state->next_header_offset = offset + n;
    return BP_FILTER_SKIP;
  }
  if (r->state != kStateHeader) return BP_FILTER_NOT_HEADER;
  uint32_t header_length = 0, pad = 0;
  header_layout(data, n, &header_length, &pad);
  state->header_length = header_length;
  if (pad != 0) {
    state->marker_type = BP_FILTER_MARKER_PADDING;
    state->marker_offset = offset + header_length;
    state->marker_length = pad;
  }
  r->in_block = 1;
  // Stops short of the tail so that it gets its own report: a block of 8192 at offset 0 leads to
  // 8188, and the tail then leads to 8192.
  state->next_header_offset = offset + n - 4;
  return BP_FILTER_HEADER;
}

uint32_t process_header(void *instance, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *r = static_cast<rman_t *>(instance);
  if (r == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < 4) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = judge(r, state, offset, data, length);
  if (state->status == BP_FILTER_NOT_HEADER) {
    reset(r);
    bp_filter_header_state_reset(state);
  }
  return 0;
}

template <uint16_t kBlockSize>
uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *r = static_cast<rman_t *>(mem_calloc_try(sizeof(rman_t)));
  if (r == nullptr) return BP_FILTER_ERROR;
  r->configured_block_size = kBlockSize;
  reset(r);
  *instance = r;
  return 0;
}

template <uint16_t kBlockSize>
void describe(bp_filter_registration_t *r, const char *name, uint8_t type, uint8_t second) {
  static const bp_filter_callbacks_t callbacks = {
      create<kBlockSize>,
      process_header,
      bp_filter_no_information,
      bp_filter_instance_advance,
      bp_filter_instance_magic_at_start,
      bp_filter_instance_free,
  };
  const uint8_t magic[4] = {0x06, second, 0x00, 0x00};
  bp_filter_describe(r, name, type, "10.2.0.1.0", 1, magic, 4, kHeaderSize, &callbacks);
}

}  // namespace

// The second magic byte agrees with the size judge derives: 0x62 gives k = 0 and 2048, and each
// step of 0x20 below doubles it.
void bp_filter_rman2k_describe(bp_filter_registration_t *r) {
  describe<2048>(r, "rman2K", BP_FILTER_TYPE_RMAN2K, 0x62);
}
void bp_filter_rman4k_describe(bp_filter_registration_t *r) {
  describe<4096>(r, "rman4K", BP_FILTER_TYPE_RMAN4K, 0x82);
}
void bp_filter_rman8k_describe(bp_filter_registration_t *r) {
  describe<8192>(r, "rman8K", BP_FILTER_TYPE_RMAN8K, 0xA2);
}
void bp_filter_rman16k_describe(bp_filter_registration_t *r) {
  describe<16384>(r, "rman16K", BP_FILTER_TYPE_RMAN16K, 0xC2);
}
void bp_filter_rman32k_describe(bp_filter_registration_t *r) {
  describe<32768>(r, "rman32K", BP_FILTER_TYPE_RMAN32K, 0xE2);
}
