// bp_filter_tsm: TSM data streams. Frame headers (48 bytes, found by their
// magic) open every frame; a segment header (32 bytes) follows each; verbs
// inside the frame data may themselves be cut by a frame and segment header.
// The instance always knows the next frame, segment and verb offsets and
// hops to the nearest; every header is metadata.
//
// Every offset the instance keeps is relative to the current buffer and
// shifted by advance_offsets. An interruption counts only when it lies inside
// the verb being read, so stale offsets never point before the bytes given.
#include "libfilter/bp_filter_tsm.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/rs_scanner.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Walks three interleaved layers of headers by predicting where each one comes next.
// process_header tests the bytes for the one expected kind, moves that layer's next offset and
// lets nearest choose the closest header as the next expectation. Once a frame and a segment are
// known, discover_verb searches for a first verb; from then on verbs chain by their own lengths. A
// failed check drops the predictions and waits for a frame again.
enum : uint32_t {
  kHeaderSize = 65535,
  kFrameHeader = 48,
  kSegmentHeader = 32,
  kBoth = kFrameHeader + kSegmentHeader,
  kMaxFrameData = 0x40000,
  kMaxPayload = 0x3FFD0,
  kExpectNone = 0,
  kExpectFrame = 1,
  kExpectSegment = 2,
  kExpectVerb = 3,
};

// frame_check compares the same eight bytes that the registration hands over, so a magic hit suits
// a fresh or failed instance, which expects a frame.
const uint8_t kMagic[8] = {'Z', 'M', 'N', 'P', 0, 0, 0, 5};
const uint8_t kVerbMark[2] = {0xC5, 0xA5};
const uint8_t kVerbTail[9] = {0, 0, 9, 0, 0, 0, 0, 0, 4};
const uint8_t kSegmentLe[8] = {'R', 'F', 'E', 'S', 2, 0, 0x20, 0};
const uint8_t kSegmentBe[8] = {'S', 'E', 'F', 'R', 0, 2, 0, 0x20};

struct frame_t {
  uint8_t active;
  int64_t next_offset;
  uint32_t sequence;
  uint32_t data_length;
  uint32_t header_length;
  // Largest data length seen so far. The next frame is predicted this far beyond the 48-byte
  // header, even when the current one holds less.
  uint32_t max_data_length;
  uint64_t failures;
  uint64_t found;
};

struct segment_t {
  uint8_t active;
  int64_t next_offset;
  uint32_t stream_id;
  uint32_t sequence;
  uint32_t payload_length;
  // 32 for a segment with a payload; an empty one also takes in the unused rest of its frame.
  uint32_t header_length;
  uint64_t failures;
  uint64_t found;
};

struct verb_t {
  uint8_t active;
  int64_t next_offset;
  uint32_t verb_length;  // including interleaved headers
  uint32_t reported_length;
  // 0 means no verb is known; 1, 3 and 4 select the layout to read; 2 and 255 leave the layout to
  // be chosen from the next verb's bytes.
  uint32_t verb_state;  // 0, 1, 2, 3, 4 or 255
  uint32_t verb_kind;   // 0 none, 1, 3, 4
  int64_t scan_limit;
  scanner_t *marks;
  uint64_t failures;
  uint64_t found;
};

struct tsm_t {
  frame_t frame;
  segment_t segment;
  verb_t verb;
  uint32_t expected;
  uint32_t last_header_length;
  int64_t last_header_offset;
  uint64_t bytes_advanced;
  uint64_t buffers_advanced;
};

uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *t = static_cast<tsm_t *>(mem_calloc_try(sizeof(tsm_t)));
  if (t == nullptr) return BP_FILTER_ERROR;
  block_t mark = {const_cast<uint8_t *>(kVerbMark), 2};
  t->verb.marks = rs_scanner_create_default(&mark, 1);
  t->expected = kExpectFrame;
  *instance = t;
  return 0;
}

uint32_t destroy(void *instance, log_t *, uint64_t *) {
  auto *t = static_cast<tsm_t *>(instance);
  if (t == nullptr) return 0;
  if (t->verb.marks != nullptr) scanner_destroy(t->verb.marks);
  mem_free(t);
  return 0;
}

uint32_t advance(void *instance, log_t *, uint64_t *, uint32_t length) {
  auto *t = static_cast<tsm_t *>(instance);
  if (t == nullptr) return BP_FILTER_ERROR;
  t->frame.next_offset -= length;
  t->segment.next_offset -= length;
  t->verb.next_offset -= length;
  t->bytes_advanced += length;
  t->buffers_advanced += 1;
  // Nothing in the new buffer has been searched for a verb yet.
  t->verb.scan_limit = 0;
  return 0;
}

uint32_t frame_check(tsm_t *t, const uint8_t *d, uint64_t length, uint32_t *header_length) {
  *header_length = kFrameHeader;
  if (length < kFrameHeader) return BP_FILTER_NEED_MORE_DATA;
  if (memcmp(d, kMagic, 8) != 0) return BP_FILTER_NOT_HEADER;
  const uint32_t data_length = en_load_be32(d + 16), seq = en_load_be32(d + 12);
  if (data_length > kMaxFrameData) return BP_FILTER_NOT_HEADER;
  // The difference is unsigned, so a step back wraps to a huge value and fails. After sequence 7,
  // only 7, 8 and 9 are accepted.
  if (t->frame.active && seq - t->frame.sequence >= 3) return BP_FILTER_NOT_HEADER;
  t->frame.sequence = seq;
  t->frame.data_length = data_length;
  t->frame.header_length = kFrameHeader;
  if (t->frame.max_data_length < data_length) t->frame.max_data_length = data_length;
  return BP_FILTER_HEADER;
}

uint32_t segment_check(tsm_t *t, const uint8_t *d, uint64_t length, uint32_t *header_length) {
  *header_length = kSegmentHeader;
  if (length < kSegmentHeader) return BP_FILTER_NEED_MORE_DATA;
  uint32_t (*load)(const void *);
  if (memcmp(d, kSegmentLe, 8) == 0)
    load = en_load_le32;
  else if (memcmp(d, kSegmentBe, 8) == 0)
    load = en_load_be32;
  else
    return BP_FILTER_NOT_HEADER;
  const uint32_t payload = load(d + 12), seq = load(d + 8), id = load(d + 20);
  if (payload > kMaxPayload) return BP_FILTER_NOT_HEADER;
  // Sequence 0 or 1 may open a new stream and is not held against the last segment; a later one
  // needs the same id and may be at most two ahead.
  if (seq > 1 && t->segment.active &&
      (id != t->segment.stream_id || seq - t->segment.sequence > 2)) {
    return BP_FILTER_NOT_HEADER;
  }
  int64_t hl = kSegmentHeader;
  // An empty segment's header runs to the end of the frame: if the frame holds 1000 bytes and the
  // previous segment took 32 + 600, this one covers 1000 - 600 - 32 = 368. The previous payload
  // length is needed here, so it may be overwritten only afterwards.
  if (payload == 0) {
    hl = int64_t(t->frame.max_data_length) - int64_t(t->segment.payload_length) - kSegmentHeader;
    if (hl < 0) return BP_FILTER_NOT_HEADER;
  }
  t->segment.payload_length = payload;
  t->segment.sequence = seq;
  t->segment.stream_id = id;
  t->segment.header_length = uint32_t(hl);
  *header_length = uint32_t(hl);
  return BP_FILTER_HEADER;
}

// An interruption of the verb that starts at base: the frame and segment
// header pair, or a segment header alone, lying inside [base, before).
void interruption(const tsm_t *t, int64_t base, int64_t before, int64_t *start, uint64_t *length) {
  *length = 0;
  // The offset must lie strictly after base, since a header at the verb's start does not cut it.
  // The frame is tried first because its pair already includes the segment header.
  if (t->frame.next_offset > base && t->frame.next_offset < before) {
    *start = t->frame.next_offset;
    *length = kBoth;
  } else if (t->segment.next_offset > base && t->segment.next_offset < before) {
    *start = t->segment.next_offset;
    *length = kSegmentHeader;
  }
}

// Does pattern[0, p) stand at distance at from the verb start, when the
// verb's bytes may be cut by an interruption?
uint32_t interleaved(const tsm_t *t, int64_t base, const uint8_t *d, uint64_t length,
                     const uint8_t *pattern, uint64_t p, uint64_t at) {
  const int64_t from = base + int64_t(at);
  int64_t start = 0;
  uint64_t cut = 0;
  interruption(t, base, from + int64_t(p), &start, &cut);
  if (length < p + at + cut) return BP_FILTER_NEED_MORE_DATA;
  bool same;
  // The pattern itself is cut. With base 100, at 2, p 2 and a frame at 103, one byte is compared
  // at d[2] and the other at d[2 + 1 + 80] = d[83].
  if (cut != 0 && from < start) {
    const uint64_t k = uint64_t(start - from);
    same = memcmp(d + at, pattern, k) == 0 && memcmp(d + at + k + cut, pattern + k, p - k) == 0;
  } else {
    same = memcmp(d + at + cut, pattern, p) == 0;
  }
  return same ? BP_FILTER_HEADER : BP_FILTER_NOT_HEADER;
}

// The verb's big-endian length field of width bytes at distance at, jumping
// once over an interruption it reaches.
uint32_t read_length(const tsm_t *t, int64_t base, const uint8_t *d, uint64_t length, uint64_t at,
                     unsigned width, uint64_t *value) {
  uint64_t pos = at, v = 0;
  bool jumped = false;
  for (unsigned i = 0; i < width; ++i) {
    // Tested before each byte, so a cut inside the field is caught too: with base 100, at 0 and a
    // frame at 101, a two-byte field is read from d[0] and d[81].
    if (!jumped) {
      const int64_t here = base + int64_t(pos);
      if (t->frame.next_offset > base && here >= t->frame.next_offset) {
        pos += kBoth;
        jumped = true;
      } else if (t->segment.next_offset > base && here >= t->segment.next_offset) {
        pos += kSegmentHeader;
        jumped = true;
      }
    }
    if (pos >= length) return BP_FILTER_NEED_MORE_DATA;
    v = v << 8 | d[pos++];
  }
  *value = v;
  return BP_FILTER_HEADER;
}

// The verb starting at base (data d of length bytes). A probe only tells
// whether a verb stands there; the real call also steps over the headers
// inside it and records the verb.
uint32_t verb_check(tsm_t *t, int64_t base, const uint8_t *d, uint64_t length, bool report,
                    uint32_t *header_length) {
  *header_length = 9;
  if (length < 9) return BP_FILTER_NEED_MORE_DATA;
  verb_t &v = t->verb;
  uint32_t state = v.verb_state;
  // The previous verb left the layout open. The choice is stored at once, so a retry after
  // BP_FILTER_NEED_MORE_DATA goes straight to the length field.
  if (state == 2 || state == 255) {
    const uint32_t s = interleaved(t, base, d, length, kVerbMark, 2, 2);
    if (s == BP_FILTER_NEED_MORE_DATA) return s;
    if (s == BP_FILTER_HEADER)
      state = 1;
    else if (d[0] == 2 || d[0] == 32)
      state = 4;
    else if (d[0] == 14)
      state = 3;
    else
      return BP_FILTER_NOT_HEADER;
    v.verb_state = state;
  }
  uint64_t value = 0;
  uint32_t s;
  if (state == 0 || state == 1)
    s = read_length(t, base, d, length, 0, 2, &value);
  else if (state == 3 || state == 4)
    s = read_length(t, base, d, length, 5, 4, &value);
  else
    return BP_FILTER_NOT_HEADER;
  if (s != BP_FILTER_HEADER) return s;
  uint64_t e, h;
  uint32_t next_state, kind;
  // The length field leaves out 11 bytes of a marked verb: value 20 makes 31 bytes, with the
  // closing pattern at 22 to 30. All of it is header, so h equals e.
  if (state == 0 || state == 1) {
    e = h = value + 11;
    next_state = 2;
    kind = 1;
  } else if (state == 3) {
    e = h = value + 9;
    next_state = 255;
    kind = 3;
  } else {
    // Only the first nine bytes are header here, but the next verb starts after the data: value
    // 1000 gives h = 9 and e = 1009. That next verb must carry the mark.
    e = value + 9;
    h = 9;
    next_state = 1;
    kind = 4;
  }
  *header_length = uint32_t(h > UINT32_MAX ? UINT32_MAX : h);
  if (length < h) return BP_FILTER_NEED_MORE_DATA;
  if (state == 0 || state == 1) {
    s = interleaved(t, base, d, length, kVerbMark, 2, 2);
    if (s != BP_FILTER_HEADER) return s;
    s = interleaved(t, base, d, length, kVerbTail, 9, h - 9);
    if (s != BP_FILTER_HEADER) return s;
  }
  if (!report) return BP_FILTER_HEADER;
  // Headers inside the verb; undone when the verb does not fit yet.
  const frame_t frame = t->frame;
  // The checks below store new sequence numbers and lengths, and the offsets may move. Without the
  // restore, a retry would no longer see the cut and would read header bytes as part of the verb.
  const segment_t segment = t->segment;
  const int64_t verb_end = base + int64_t(h);
  int64_t at = 0;
  uint64_t cut = 0;
  interruption(t, base, verb_end, &at, &cut);
  const uint64_t rel = uint64_t(at - base);
  uint32_t ignored;
  if (cut == kBoth) {
    s = frame_check(t, d + rel, length - rel, &ignored);
    if (s == BP_FILTER_HEADER && rel + kFrameHeader <= length) {
      s = segment_check(t, d + rel + kFrameHeader, length - rel - kFrameHeader, &ignored);
    }
    if (s == BP_FILTER_HEADER) {
      // These two headers are reported as part of the verb and get no call of their own, so both
      // layers have to move on here.
      t->frame.next_offset += kFrameHeader + t->frame.max_data_length;
      t->segment.next_offset +=
          int64_t(t->segment.payload_length) + t->segment.header_length + kFrameHeader;
    }
  } else if (cut == kSegmentHeader) {
    s = segment_check(t, d + rel, length - rel, &ignored);
    if (s == BP_FILTER_HEADER) t->segment.next_offset += t->segment.payload_length;
  }
  if (s == BP_FILTER_HEADER && length < h + cut) s = BP_FILTER_NEED_MORE_DATA;
  if (s != BP_FILTER_HEADER) {
    t->frame = frame;
    t->segment = segment;
    return s;
  }
  if (h + cut > UINT32_MAX || e + cut > UINT32_MAX) return BP_FILTER_NOT_HEADER;
  // The reported part and the full extent both grow by the headers inside: 31 bytes cut by a frame
  // and segment pair become 111.
  v.reported_length = uint32_t(h + cut);
  v.verb_kind = kind;
  v.verb_length = uint32_t(e + cut);
  v.verb_state = next_state;
  *header_length = v.reported_length;
  return BP_FILTER_HEADER;
}

// The nearest header after the one at offset, and its kind.
uint32_t nearest(const tsm_t *t, int64_t offset, int64_t *next) {
  // expected still names the kind just accepted, and a frame header is followed at once by a
  // segment header.
  if (t->expected == kExpectFrame) {
    *next = offset + kFrameHeader;
    return kExpectSegment;
  }
  if (!t->frame.active) return kExpectNone;
  uint32_t kind = kExpectFrame;
  *next = t->frame.next_offset;
  // Strict comparisons settle ties. When a segment ends with its frame both offsets are equal, and
  // the frame header, which stands first, must win; a verb due at the same place waits for both.
  if (t->segment.active && t->segment.next_offset < *next) {
    *next = t->segment.next_offset;
    kind = kExpectSegment;
  }
  if (t->verb.verb_state != 0 && t->verb.next_offset < *next) {
    *next = t->verb.next_offset;
    kind = kExpectVerb;
  }
  return kind;
}

void discover_verb(tsm_t *t, int64_t offset, const uint8_t *d, uint32_t length) {
  int64_t next = 0;
  if (nearest(t, offset, &next) == kExpectNone) return;
  uint64_t lim = length;
  // The search ends at the next predicted header; one at or behind offset leaves nothing to
  // search.
  if (next - offset < int64_t(lim)) lim = next - offset > 0 ? uint64_t(next - offset) : 0;
  rs_scanner_match_t m;
  // A verb starts two bytes before its mark, so the mark is looked for from 2.
  if (lim > 2 && rs_scanner_find_one(t->verb.marks, d, lim, 2, &m)) {
    const uint64_t start = m.position - 2;
    t->verb.next_offset = offset + int64_t(start);
    uint32_t ignored;
    // The probe also gets the bytes past lim, since a verb may run across the next header. Only a
    // full match sets state 1, which makes nearest consider the offset; a verb still incomplete in
    // this buffer is not taken up.
    if (verb_check(t, t->verb.next_offset, d + start, length - start, false, &ignored) ==
        BP_FILTER_HEADER) {
      t->verb.verb_state = 1;
    }
    t->verb.scan_limit = offset + int64_t(m.position);
  } else {
    t->verb.scan_limit = offset + int64_t(length);
  }
}

uint32_t process_header(void *instance, log_t *log, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *t = static_cast<tsm_t *>(instance);
  if (t == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  uint32_t hl = 0, status;
  if (t->expected == kExpectFrame)
    status = frame_check(t, data, length, &hl);
  else if (t->expected == kExpectSegment)
    status = segment_check(t, data, length, &hl);
  else
    status = verb_check(t, offset, data, length, true, &hl);
  if (status == BP_FILTER_NEED_MORE_DATA) {
    t->last_header_length = hl;
    state->status = status;
    return 0;
  }
  if (status != BP_FILTER_HEADER) {
    bp_filter_debug(log,
                    "Suspected TSM header failed confirmation. No data was lost. Dedupe "
                    "performance may be impacted.");
    if (t->expected == kExpectFrame)
      t->frame.failures += 1;
    else if (t->expected == kExpectSegment)
      t->segment.failures += 1;
    else
      t->verb.failures += 1;
    t->frame.active = t->segment.active = t->verb.active = 0;
    t->verb.verb_kind = 0;
    t->verb.verb_state = 0;
    t->expected = kExpectFrame;
    state->status = BP_FILTER_NOT_HEADER;
    return 0;
  }
  // A frame or segment header inside a verb's data delays the next verb: one due at 1009 moves to
  // 1057 after a frame header and to 1089 after a 32-byte segment header.
  if (t->expected != kExpectVerb && t->verb.verb_kind != 0) t->verb.next_offset += hl;
  t->last_header_length = hl;
  if (t->expected == kExpectFrame) {
    t->frame.found += 1;
    t->frame.active = 1;
    t->frame.next_offset = offset + kFrameHeader + t->frame.max_data_length;
  } else if (t->expected == kExpectSegment) {
    t->segment.found += 1;
    t->segment.active = 1;
    t->segment.next_offset = offset + t->segment.header_length + t->segment.payload_length;
  } else {
    t->verb.found += 1;
    t->verb.active = 1;
    t->verb.next_offset = offset + t->verb.verb_length;
  }
  // Must follow the offset updates above, because they bound the search and locate any cut in the
  // verb.
  if (!t->verb.active && offset > t->verb.scan_limit && offset >= 0 && t->frame.active &&
      t->segment.active) {
    discover_verb(t, offset, data, length);
  }
  int64_t next = 0;
  const uint32_t kind = nearest(t, offset, &next);
  // The next header may lie at most the largest payload beyond this one; a segment carrying
  // 0x3FFD0 bytes just meets the limit.
  if (kind == kExpectNone || offset + int64_t(hl) + kMaxPayload < next) {
    bp_filter_debug(log,
                    "Filter encountered unexpected TSM header length. No data loss "
                    "occurred. Dedupe performance may be impacted.");
    return BP_FILTER_ERROR;
  }
  t->last_header_offset = offset;
  t->expected = kind;
  state->status = BP_FILTER_HEADER;
  state->header_length = hl;
  state->next_header_offset = next;
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    create,  process_header, bp_filter_no_information, advance, bp_filter_instance_magic_at_start,
    destroy,
};

}  // namespace

void bp_filter_tsm_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "tsm", BP_FILTER_TYPE_TSM, "v5.3", 2, kMagic, 8, kHeaderSize, &kCallbacks);
}
