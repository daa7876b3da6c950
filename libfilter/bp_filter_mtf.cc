// bp_filter_mtf: Microsoft Tape Format. From a header position the filter
// walks descriptor blocks and stream headers (little-endian) and reports
// everything but file contents and pad streams as metadata: the walk stops
// at the end of a file's contents, a pad stream, or the first thing it
// cannot read, and reports what it collected.
#include "libfilter/bp_filter_mtf.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Each call starts a fresh walk, so nothing is remembered from one header position to the next.
// walk finds an identifier, lets stream or descriptor check the item and record its extent in
// walk_t, then moves on to the item's end. report turns the collected extents into a header
// length, an optional boundary and at most one marker. A walk that ends for lack of data or on
// unknown bytes still yields a header if something was collected before. The registered size of 55
// is three skipped zero bytes plus a 52-byte block header.
enum : uint32_t {
  kHeaderSize = 55,
  kStreamHeader = 22,
  kBlockHeader = 52,
  kContents = 1,   // file contents were passed
  kCollected = 2,  // something was collected
  kStop = 4,       // stop after this item
  kBoundary = 8,   // report a boundary at the contents' end
};

enum kind_t : uint8_t { kDescriptor = 0, kStream = 1 };

struct identifier {
  char id[5];
  kind_t kind;
};

// Sorted by the four bytes, searched by bisection.
const identifier kIdentifiers[] = {
    {"ADAT", kStream},     {"CFIL", kDescriptor}, {"CPAD", kStream},     {"CRPT", kStream},
    {"CSUM", kStream},     {"DIRB", kDescriptor}, {"EOTM", kDescriptor}, {"ESET", kDescriptor},
    {"ESPB", kDescriptor}, {"FDD2", kStream},     {"FILE", kDescriptor}, {"FNAM", kStream},
    {"MAP2", kStream},     {"MFID", kStream},     {"NACL", kStream},     {"NTEA", kStream},
    {"NTED", kStream},     {"NTOI", kStream},     {"NTPR", kStream},     {"NTQP", kStream},
    {"NTQU", kStream},     {"NTRP", kStream},     {"OTCP", kStream},     {"PNAM", kStream},
    {"SFMB", kDescriptor}, {"SMP2", kStream},     {"SPAD", kStream},     {"SPAR", kStream},
    {"SSET", kDescriptor}, {"STAN", kStream},     {"TAPE", kDescriptor}, {"TFDD", kStream},
    {"TSMP", kStream},     {"VOLB", kDescriptor},
};

// Compares four bytes, so the caller must have that many at p. The bisection relies on the table's
// byte order; an entry added out of place could be missed.
const identifier *find_identifier(const uint8_t *p) {
  const identifier *end = kIdentifiers + sizeof kIdentifiers / sizeof kIdentifiers[0];
  const identifier *it = std::lower_bound(
      kIdentifiers, end, p,
      [](const identifier &e, const uint8_t *k) { return memcmp(e.id, k, 4) < 0; });
  return it != end && memcmp(it->id, p, 4) == 0 ? it : nullptr;
}

bool is(const identifier *e, const char *id) { return memcmp(e->id, id, 4) == 0; }

// The checksum is the word that follows the summed ones: 10 words with the sum at 20 for streams,
// 25 words with the sum at 50 for descriptor blocks.
uint16_t xor_words(const uint8_t *p, unsigned words) {
  uint16_t x = 0;
  for (unsigned i = 0; i < words; ++i) x ^= en_load_le16(p + 2 * i);
  return x;
}

// p is where the current item is looked for and l is where the last accepted item ended. f has two
// meanings: with kContents set it is a position, with kStop set it is a length.
struct walk_t {
  uint64_t p = 0;
  uint32_t flags = 0;
  uint64_t hl = 0;  // header length to report
  uint64_t f = 0;   // end of the contents, or a pad length
  uint64_t l = 0;   // end of the walk
};

// One stream header at i; returns 0 to go on, else the status that stops.
uint32_t stream(walk_t *w, const identifier *e, const uint8_t *d, uint64_t i, uint32_t length,
                int64_t offset) {
  const bool placed = is(e, "MAP2") || is(e, "SMP2") || is(e, "SPAR") || is(e, "TSMP");
  // One report describes one stretch of contents. A second one, or a pad, ends the walk before its
  // header is read and is left for the next call, which starts at w->l.
  if ((w->flags & kContents) && (placed || is(e, "SPAD") || is(e, "STAN"))) return BP_FILTER_HEADER;
  if (length < i + kStreamHeader) return BP_FILTER_NEED_MORE_DATA;
  const uint8_t *s = d + i;
  if (xor_words(s, 10) != en_load_le16(s + 20)) return BP_FILTER_NOT_HEADER;
  const uint64_t len = en_load_le64(s + 8);
  if (len > uint64_t(INT64_MAX) - 1) return BP_FILTER_NOT_HEADER;
  const uint16_t attributes = en_load_le16(s + 4), media = en_load_le16(s + 6);
  if (attributes & ~0xFu) return BP_FILTER_NOT_HEADER;
  // Without bit 8, an empty stream is allowed for SPAD only. With it, a non-empty stream must be
  // SPAR and an empty one must be STAN.
  if (!(attributes & 8)) {
    if (len == 0 && !is(e, "SPAD")) return BP_FILTER_NOT_HEADER;
  } else {
    if (len != 0 && !is(e, "SPAR")) return BP_FILTER_NOT_HEADER;
    if (len == 0 && !is(e, "STAN")) return BP_FILTER_NOT_HEADER;
  }
  if (media >= 128 || (media & 6) == 4) return BP_FILTER_NOT_HEADER;
  const uint64_t start = i + kStreamHeader;
  // Keeps offset + start + len within a signed 64-bit offset, since report adds the walk's
  // positions to offset.
  const uint64_t room = uint64_t(INT64_MAX) - (offset > 0 ? uint64_t(offset) : 0) - start;
  if (len > room) return BP_FILTER_NOT_HEADER;
  const uint64_t end = start + len;
  if (placed) {
    // For these two the first 8 bytes of the stream count as metadata. With start 22, a length of
    // 100 puts the contents at 30 to 122; a length of 8 leaves no contents, so the stream is just
    // collected.
    const uint64_t skip = is(e, "SPAR") || is(e, "TSMP") ? 8 : 0;
    if (skip != 0 && len < 8) return BP_FILTER_NOT_HEADER;
    w->l = end;
    if (skip >= len) {
      w->flags |= kCollected;
    } else {
      w->f = end;
      w->hl = start + skip;
      w->flags |= kContents | kBoundary;
    }
  } else if (is(e, "SPAD")) {
    // The pad is reported as one padding range, so it must fit one.
    if (len > UINT32_MAX) return BP_FILTER_NOT_HEADER;
    if (len == 0) {
      w->l = start;
      w->flags |= kCollected;
    } else {
      w->l = end;
      // Here f takes the pad's length, not its end, because report copies it into the marker
      // length.
      w->f = len;
      w->hl = start;
      w->flags |= kStop;
    }
  } else if (is(e, "STAN")) {
    if (len == 0) {
      w->l = start;
      w->flags |= kCollected;
    } else {
      w->l = end;
      w->f = end;
      w->hl = start;
      w->flags |= kContents;
      // This clears a boundary that an earlier descriptor asked for. A descriptor met after these
      // contents sets the flag again, and the boundary is then reported at the contents' end.
      if ((media & 6) == 2)
        w->flags &= ~uint32_t(kBoundary);
      else
        w->flags |= kBoundary;
    }
  } else {
    // Metadata is reported in 32-bit lengths, counted from the contents' end once contents were
    // passed and from the walk's start before that.
    if (end - ((w->flags & kContents) ? w->f : 0) > UINT32_MAX) return BP_FILTER_NOT_HEADER;
    w->l = end;
    w->flags |= kCollected;
  }
  return 0;
}

uint32_t descriptor(walk_t *w, const identifier *e, const uint8_t *d, uint64_t i, uint32_t length) {
  if ((w->flags & kContents) && is(e, "ESPB")) return BP_FILTER_HEADER;
  if (length < i + kBlockHeader) return BP_FILTER_NEED_MORE_DATA;
  const uint8_t *b = d + i;
  if (xor_words(b, 25) != en_load_le16(b + 50) || b[48] > 2) return BP_FILTER_NOT_HEADER;
  const uint16_t first_stream = en_load_le16(b + 8);
  if (first_stream < kBlockHeader) return BP_FILTER_NOT_HEADER;
  const bool espb = is(e, "ESPB");
  // The first stream's offset also gives the block's extent. Only ESPB may end right after its 52
  // bytes, in which case there is nothing to pad.
  if (first_stream == kBlockHeader && !espb) return BP_FILTER_NOT_HEADER;
  w->flags |= kCollected | kBoundary;
  // An ESPB at 0 whose first stream is at 512 gives a 52-byte header, 460 bytes of padding and a
  // next header at 512.
  if (espb && first_stream != kBlockHeader) {
    w->flags |= kStop;
    w->f = first_stream - kBlockHeader;
    w->hl = i + kBlockHeader;
  }
  w->l = i + first_stream;
  return 0;
}

// Walks until something stops it; the status that stopped it.
uint32_t walk(walk_t *w, const uint8_t *d, uint32_t length, int64_t offset) {
  for (;;) {
    // Up to three zero bytes may precede a four-byte identifier, so 7 bytes cover the search and
    // the lookup.
    if (length < w->p + 7) return BP_FILTER_NEED_MORE_DATA;
    uint64_t i = w->p;
    while (i < w->p + 4 && d[i] == 0) ++i;
    if (i == w->p + 4) return BP_FILTER_NOT_HEADER;
    const identifier *e = find_identifier(d + i);
    if (e == nullptr) return BP_FILTER_NOT_HEADER;
    const uint32_t stop =
        e->kind == kStream ? stream(w, e, d, i, length, offset) : descriptor(w, e, d, i, length);
    if (stop != 0) return stop;
    if (w->flags & kStop) return BP_FILTER_HEADER;
    // Each accepted item is at least 22 bytes long, so the walk always moves forward. The new
    // position may lie past the buffer; the length test at the top of the loop catches that before
    // a read.
    w->p = w->l;
  }
}

uint32_t report(const walk_t &w, uint32_t stopped, bp_filter_header_state_t *state,
                int64_t offset) {
  if (w.flags & (kContents | kStop)) {
    if (w.hl > UINT32_MAX) return BP_FILTER_NOT_HEADER;
    state->header_length = uint32_t(w.hl);
    state->next_header_offset = offset + int64_t(w.l);
    // stream and descriptor refuse to start a pad once contents were passed, so kStop without
    // kContents means a pad.
    if (!(w.flags & kContents)) {
      state->marker_type = BP_FILTER_MARKER_PADDING;
      state->marker_offset = offset + int64_t(w.hl);
      state->marker_length = uint32_t(w.f);
    } else {
      if (w.flags & kBoundary) {
        state->boundary_present = 1;
        state->boundary_offset = offset + int64_t(w.f);
      }
      // Metadata after the contents goes into the marker. Contents ending at 1222, followed by two
      // zero bytes and a 26-byte stream, give a marker at 1222 of length 28.
      if (w.f < w.l) {
        state->marker_type = BP_FILTER_MARKER_META_DATA;
        state->marker_offset = offset + int64_t(w.f);
        state->marker_length = uint32_t(w.l - w.f);
      }
    }
    return BP_FILTER_HEADER;
  }
  if (w.flags & kCollected) {
    if (w.l > UINT32_MAX) return BP_FILTER_NOT_HEADER;
    state->header_length = uint32_t(w.l);
    state->next_header_offset = offset + int64_t(w.l);
    return BP_FILTER_HEADER;
  }
  // Reached when nothing was collected, so the reason for stopping becomes the verdict.
  return stopped;
}

uint32_t process_header(void *, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  if (state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  walk_t w;
  const uint32_t stopped = walk(&w, data, length, offset);
  state->status = report(w, stopped, state, offset);
  if (state->status == BP_FILTER_NOT_HEADER) bp_filter_header_state_reset(state);
  return 0;
}

const bp_filter_callbacks_t kCallbacks = {
    bp_filter_stateless_create,  process_header,           bp_filter_no_information,
    bp_filter_stateless_advance, bp_filter_magic_at_start, bp_filter_stateless_destroy,
};

}  // namespace

void bp_filter_mtf_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "mtf", BP_FILTER_TYPE_MTF, "1.x", 1, "STAN", 4, kHeaderSize, &kCallbacks);
}
