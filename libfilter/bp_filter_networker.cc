// bp_filter_networker: NetWorker save streams. A "NETWORKER" header opens a
// block of records; each record has a 32-byte header and says how long it
// is. Records may end in a chain of trailers (a needle word and a length),
// which are metadata too; the unused rest of a block is padding.
//
// Offsets the instance keeps (data_end, trailer_offset) are relative to the
// current buffer and shifted by advance_offsets. Lengths read from the
// stream are added in 64 bits, so no field can wrap a test.
#include "libfilter/bp_filter_networker.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/rs_scanner.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Works through a stream as a small state machine in which judge chooses between a trailer and the
// next record, reading a block header first when no records are left. record sets the end of the
// record and searches it for a trailer chain; while the chain's position lies before that end, the
// following calls go to trailer. After a block's last record, judge marks the unused rest and
// moves past it. get_magic_offset must have stored where the magic lies before block_header can
// check it. A refusal resets everything but the scanner.
enum : uint32_t {
  kHeaderSize = 512,
  kBlockHeader = 164,
  kRecordHeader = 32,
  kMaxBlock = 0x80000,
  kLookBack = 120,
  kStart = 0,
  kTrailerExpected = 1,
  kBetweenRecords = 2,
};

const uint8_t kTrailerNeedles[3][4] = {
    {0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x1C, 0x00}};
const uint8_t kLargeBlockMark[4] = {0x00, 0x07, 0x04, 0x60};

// block_left and used both count down as records are taken. record_pos is 164 while the first
// record of a block still has to be read from behind its block header, otherwise 0.
struct networker_t {
  uint32_t records_left;
  uint32_t block_left;
  uint32_t used;
  uint32_t magic_offset;
  uint32_t record_pos;
  scanner_t *trailers;
  uint32_t trailer_length;
  int32_t trailer_needle;    // -1 for none
  uint32_t trailer_pending;  // 0 or 8
  uint32_t trailer_extra;    // 0 or 4
  int64_t trailer_offset;
  int64_t data_end;
  uint32_t pad;
  uint32_t state;
};

void clear_trailer(networker_t *n) {
  n->trailer_pending = 0;
  n->trailer_offset = 0;
  n->trailer_length = 0;
  // Zero is a valid needle index, so none has to be -1.
  n->trailer_needle = -1;
  n->trailer_extra = 0;
}

void reset(networker_t *n) {
  // The scanner lives as long as the instance; without this copy the memset would lose the only
  // pointer to it.
  scanner_t *keep = n->trailers;
  memset(n, 0, sizeof *n);
  n->trailers = keep;
  clear_trailer(n);
}

uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *n = static_cast<networker_t *>(mem_calloc_try(sizeof(networker_t)));
  if (n == nullptr) return BP_FILTER_ERROR;
  block_t needles[3];
  for (unsigned i = 0; i < 3; ++i) needles[i] = {const_cast<uint8_t *>(kTrailerNeedles[i]), 4};
  n->trailers = rs_scanner_create_default(needles, 3);
  // Runs after the scanner is stored, because reset carries that pointer over, and sets the needle
  // to -1, which zeroed memory doesn't.
  reset(n);
  *instance = n;
  return 0;
}

uint32_t destroy(void *instance, log_t *, uint64_t *) {
  auto *n = static_cast<networker_t *>(instance);
  if (n == nullptr) return 0;
  // The scanner goes first, since its pointer is inside the instance.
  if (n->trailers != nullptr) scanner_destroy(n->trailers);
  mem_free(n);
  return 0;
}

uint32_t advance(void *instance, log_t *, uint64_t *, uint32_t length) {
  auto *n = static_cast<networker_t *>(instance);
  if (n == nullptr) return BP_FILTER_ERROR;
  n->data_end -= length;
  // Both offsets must shift together, because judge and trailer compare them with each other.
  // Without a pending trailer the offset is unused and stays 0.
  if (n->trailer_pending) n->trailer_offset -= length;
  return 0;
}

int64_t get_magic_offset(void *instance, log_t *, uint64_t *, uint64_t m, const uint8_t *data,
                         uint64_t length) {
  auto *n = static_cast<networker_t *>(instance);
  if (n == nullptr || data == nullptr || m > length) return -1;
  const uint64_t floor = m > kLookBack ? m - kLookBack : 0;
  uint64_t first = m;
  while (first > floor && data[first - 1] == ' ') --first;
  // The header begins 10 bytes before the run of spaces that precedes the magic: a magic at 15
  // after 5 spaces gives first 10 and an offset of 15. This test keeps the offset at 120 or less,
  // so block_header's 164-byte check covers the comparison.
  if (first < floor + 10) return -1;
  n->magic_offset = uint32_t(10 + (m - first));
  return n->magic_offset;
}

uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// Looks for a trailer chain at the end of the record [hl, lim).
void find_trailer(networker_t *n, int64_t offset, const uint8_t *data, uint64_t hl, uint64_t lim) {
  uint64_t from = hl;
  rs_scanner_match_t match;
  while (from < lim && rs_scanner_find_one(n->trailers, data, lim, from, &match)) {
    const uint64_t k = match.position;
    if (k + 8 > lim) return;
    const uint64_t l = round4(en_load_be32(data + k + 4));
    const uint64_t e = k + l + 8;
    // A trailer is accepted if it ends exactly at the record's end, even when that end is beyond
    // the buffer. In a record ending at 1000, a needle at 900 with length 90 rounds to 92 and ends
    // at 900 + 92 + 8 = 1000.
    bool accept = offset + int64_t(e) == n->data_end;
    if (!accept && l > 0 && l <= kMaxBlock) {
      if (e + 8 > lim) return;
      // Otherwise the same needle must stand where this trailer ends, as the next link of the
      // chain.
      accept = memcmp(data + e, kTrailerNeedles[match.needle], 4) == 0;
    }
    if (accept) {
      n->trailer_needle = int32_t(match.needle);
      n->trailer_length = uint32_t(l);
      n->trailer_pending = 8;
      n->trailer_extra = match.needle == 1 ? 4 : 0;
      n->trailer_offset = offset + int64_t(k);
      return;
    }
    // Moves by one byte, since a real trailer may overlap a false match.
    from = k + 1;
  }
}

// A block header at the start; sets the block's counts.
uint32_t block_header(networker_t *n, const uint8_t *data, uint32_t length) {
  n->record_pos = 0;
  if (length < kBlockHeader) return BP_FILTER_NEED_MORE_DATA;
  if (memcmp(data + n->magic_offset, "NETWORKER", 9) != 0) return BP_FILTER_NOT_HEADER;
  const uint32_t blk = en_load_be32(data + 124), u = en_load_be32(data + 156);
  if (en_load_be32(data + 120) != 6 || blk > kMaxBlock || u > kMaxBlock || u > blk) {
    return BP_FILTER_NOT_HEADER;
  }
  n->records_left = en_load_be32(data + 160);
  n->block_left = blk;
  n->used = u;
  // Kept in the instance: if record then needs more data, the next call finds records left, skips
  // the block header and reads the record from here again.
  n->record_pos = kBlockHeader;
  n->pad = blk - u;
  return BP_FILTER_HEADER;
}

uint32_t record(networker_t *n, bp_filter_header_state_t *state, int64_t offset,
                const uint8_t *data, uint32_t length) {
  const uint64_t t = n->record_pos;
  if (length < t + kRecordHeader) return BP_FILTER_NEED_MORE_DATA;
  const uint32_t rtype = en_load_be32(data + t);
  // rend is counted from the current position, so a block's first record includes the 164 header
  // bytes and the subtractions below take both off together.
  const uint64_t rend = t + kRecordHeader + uint64_t(en_load_be32(data + t + 28));
  if (rend > kMaxBlock) return BP_FILTER_NOT_HEADER;
  if (length < t + 36) return BP_FILTER_NEED_MORE_DATA;
  if (memcmp(data + t + 32, kLargeBlockMark, 4) == 0) {
    if (n->used <= 0x7FFF) n->block_left = 0x8000;
    n->pad = n->block_left - n->used;
  }
  uint64_t hl;
  // Type 6 carries contents after its header; the other accepted types are metadata to their end.
  if (rtype == 6)
    hl = t + kRecordHeader;
  else if (rtype == 0 || rtype == 0xFFFFFFFFu || rtype == 9)
    hl = rend;
  else
    return BP_FILTER_NOT_HEADER;
  n->records_left -= 1;
  n->record_pos = 0;
  n->block_left -= uint32_t(rend);
  n->used -= uint32_t(rend);
  n->data_end = offset + int64_t(rend);
  if (n->trailer_pending) {
    // A chain can outlast the record it began in. Its offset is then at or past that record's end,
    // where this record starts, so it is moved behind this record's metadata.
    n->trailer_offset += int64_t(hl);
  } else {
    find_trailer(n, offset, data, hl, rend < length ? rend : length);
  }
  state->header_length = uint32_t(hl);
  if (rtype == 9) {
    state->boundary_present = 1;
    state->boundary_offset = offset + int64_t(hl);
  }
  return BP_FILTER_HEADER;
}

uint32_t trailer(networker_t *n, const uint8_t *data, uint32_t length,
                 bp_filter_header_state_t *state) {
  // Tested before trailer_offset moves, so a repeated call with more data starts from the same
  // state.
  if (length < 8) return BP_FILTER_NEED_MORE_DATA;
  uint32_t status = BP_FILTER_SKIP;
  if (n->trailer_needle >= 0 && memcmp(data, kTrailerNeedles[n->trailer_needle], 4) == 0) {
    const uint64_t l = round4(en_load_be32(data + 4));
    n->trailer_offset += int64_t(l + 8);
    // A link that doesn't reach the record's end may be no longer than the first one found.
    // Anything else drops the chain and is skipped.
    if (n->trailer_offset == n->data_end || l <= n->trailer_length) {
      state->header_length = 8 + n->trailer_extra;
      status = BP_FILTER_HEADER;
    }
  }
  if (status == BP_FILTER_SKIP) clear_trailer(n);
  return status;
}

uint32_t judge(networker_t *n, bp_filter_header_state_t *state, int64_t offset, const uint8_t *data,
               uint32_t length) {
  uint32_t status;
  if (n->state == kTrailerExpected) {
    status = trailer(n, data, length, state);
  } else if (n->state == kStart || n->state == kBetweenRecords) {
    if (n->records_left == 0) {
      status = block_header(n, data, length);
      if (status != BP_FILTER_HEADER) return status;
    }
    status = record(n, state, offset, data, length);
  } else {
    return BP_FILTER_NOT_HEADER;
  }
  if (status != BP_FILTER_HEADER && status != BP_FILTER_SKIP) return status;
  // next_header_offset leads straight to the trailer, passing over the contents before it.
  if (n->trailer_pending && n->trailer_offset < n->data_end) {
    n->state = kTrailerExpected;
    state->next_header_offset = n->trailer_offset;
    return status;
  }
  // With a block of 32768, 30000 used and a single record ending at 30000, block_left and pad are
  // both 2768. The marker starts at the old data_end, so it is set before data_end moves.
  if (n->pad != 0 && n->block_left != 0 && n->records_left == 0) {
    state->marker_type = BP_FILTER_MARKER_PADDING;
    state->marker_offset = n->data_end;
    state->marker_length = n->block_left;
    n->data_end += n->pad;
    // Keeps a chain that carries on into the next block in step with the start of its first
    // record.
    if (n->trailer_pending) n->trailer_offset += n->pad;
    n->pad = 0;
  }
  n->state = kBetweenRecords;
  state->next_header_offset = n->data_end;
  return status;
}

uint32_t process_header(void *instance, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *n = static_cast<networker_t *>(instance);
  if (n == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  state->status = judge(n, state, offset, data, length);
  if (state->status == BP_FILTER_NOT_HEADER) {
    reset(n);
    bp_filter_header_state_reset(state);
  }
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    create, process_header, bp_filter_no_information, advance, get_magic_offset, destroy,
};

}  // namespace

void bp_filter_networker_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "networker", BP_FILTER_TYPE_NETWORKER, "V7.3", 1, "NETWORKER", 9,
                     kHeaderSize, &kCallbacks);
}
