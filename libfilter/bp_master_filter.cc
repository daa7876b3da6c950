// bp_master_filter: the engine that runs the filters over a stream.
//
// Invariants: every offset the context keeps (the header state's offsets,
// the search position) is relative to the buffer being filtered and is
// shifted by the buffer's length at its end; a negative search position
// means the header began that many bytes earlier and those bytes are the
// first ones of partial. All offset arithmetic is 64-bit, so no buffer
// length wraps it; what a filter reports is checked before it is used.
#include "libfilter/bp_master_filter.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_scanner.h"

namespace {

// Carries one stream's filtering from buffer to buffer. Each call to bp_filter_find_next loops
// over three steps: search() locks on a magic, process() hands the header bytes to the active
// filter, and results() turns the answer into locations and the next position. While locked, the
// loop goes from header to header without searching. The steps share the context's header state,
// where a boundary or marker beyond this buffer waits for the next call, which must report it
// before process() resets that state.
const char kUnexpected[] = "Filter encountered unexpected meta-data. No data loss occurred. ";

// A filter may add this many markers per report before it is not asked again.
const unsigned kMaxAdditionalMarkers = 1024;

bool is_reportable_marker(uint32_t type) {
  return type == BP_FILTER_MARKER_META_DATA || type == BP_FILTER_MARKER_BOUNDARY ||
         type == BP_FILTER_MARKER_PADDING;
}

// Padding is given out as metadata, so only the counters in report() tell the two apart.
uint32_t marker_kind(uint32_t type) {
  return type == BP_FILTER_MARKER_BOUNDARY ? BP_FILTER_LOCATION_BOUNDARY
                                           : BP_FILTER_LOCATION_META_DATA;
}

// Filter callbacks take 32-bit values, so these saturate rather than wrap: a header begun 20 bytes
// back (-20) gives 0, and 5 GiB of remaining data gives 4294967295.
uint32_t clamp32(int64_t v) {
  if (v < 0) return 0;
  return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

struct pass_t {
  bp_filter_t *f;
  const bp_filter_scanner_set_t *scanners;
  const uint8_t *data;
  int64_t n;
  array_t *locations;
  uint64_t first_new;  // locations of this call start here
};

bp_filter_location_t location(const bp_filter_t *f, uint32_t kind, int64_t offset,
                              uint64_t length) {
  bp_filter_location_t l = {};
  l.kind = kind;
  l.filter_type = f->active->type;
  l.offset = offset;
  l.length = length;
  l.meta_data_attribute = f->active->meta_data_attribute;
  return l;
}

// Appends in order; a metadata range that continues the last one of this
// call is merged into it.
void append(pass_t *p, const bp_filter_location_t &l) {
  const uint64_t count = array_count(p->locations);
  // Entries before first_new count from another buffer, so offsets that seem to touch there mean
  // nothing. Within the call, 512 bytes at 0 and 512 bytes at 512 become one entry of 1024.
  if (l.kind == BP_FILTER_LOCATION_META_DATA && count > p->first_new) {
    auto *last = static_cast<bp_filter_location_t *>(array_last(p->locations));
    if (last->kind == BP_FILTER_LOCATION_META_DATA &&
        last->offset + int64_t(last->length) == l.offset) {
      last->length += l.length;
      return;
    }
  }
  array_append(p->locations, &l);
}

// The header, boundary and marker of the state that lie in [a, b).
void report(pass_t *p, int64_t a) {
  bp_filter_t *f = p->f;
  bp_filter_header_state_t &s = f->state;
  const int64_t b = p->n;
  RS_ASSERT(a < b, "Filter offset out of bounds.");
  bp_filter_location_t found[3];
  unsigned k = 0;
  // Status is HEADER only when results() calls. At the start of a buffer it has been set back, so
  // the header is not counted twice.
  if (s.status == BP_FILTER_HEADER) {
    found[k++] = location(f, BP_FILTER_LOCATION_META_DATA, a, s.header_length);
    f->headers_reported += 1;
    f->meta_data_bytes += s.header_length;
  }
  if (s.boundary_present) {
    // The boundary may sit exactly on the next header; a marker may not. A boundary at or past b
    // stays pending: at 70000 in a 65536-byte buffer it is shifted to 4464 and reported by the
    // next call.
    if (s.next_header_offset < s.boundary_offset || s.boundary_offset < a) {
      bp_filter_debug(f->log, "%sFilter boundary reported outside of context.", kUnexpected);
    } else if (s.boundary_offset < b) {
      found[k++] = location(f, BP_FILTER_LOCATION_BOUNDARY, s.boundary_offset, 0);
      f->boundaries_reported += 1;
      s.boundary_present = 0;
    }
  }
  if (is_reportable_marker(s.marker_type)) {
    if (s.marker_offset >= s.next_header_offset || s.marker_offset < a) {
      bp_filter_debug(f->log, "%sFilter marker reported outside of context.", kUnexpected);
    } else if (s.marker_offset < b) {
      found[k++] = location(f, marker_kind(s.marker_type), s.marker_offset, s.marker_length);
      if (s.marker_type == BP_FILTER_MARKER_META_DATA) {
        f->headers_reported += 1;
        f->meta_data_bytes += s.marker_length;
      } else if (s.marker_type == BP_FILTER_MARKER_BOUNDARY) {
        f->boundaries_reported += 1;
      } else {
        f->padding_reported += 1;
        f->padding_bytes += s.marker_length;
      }
      s.marker_type = BP_FILTER_MARKER_NONE;
    }
  } else if (s.marker_type == BP_FILTER_MARKER_INVALID) {
    bp_filter_debug(f->log, "%sInvalid extra metadata marker type reported.", kUnexpected);
  } else if (s.marker_type != BP_FILTER_MARKER_NONE) {
    RS_FAIL("Unknown extra metadata marker type reported.");
    s.marker_type = BP_FILTER_MARKER_NONE;
  }
  // append() merges only with the last entry, so the pieces go in by offset. On a tie the shorter
  // comes first, which puts a zero-length boundary ahead of the header that starts there.
  std::sort(found, found + k, [](const bp_filter_location_t &x, const bp_filter_location_t &y) {
    return x.offset != y.offset ? x.offset < y.offset : x.length < y.length;
  });
  for (unsigned i = 0; i < k; ++i) append(p, found[i]);
  bp_filter_marker_t marker;
  for (unsigned i = 0; i < kMaxAdditionalMarkers; ++i) {
    marker = {BP_FILTER_MARKER_NONE, 0, 0};
    if (f->active->additional_information(f->instance, f->log, &f->reserved, clamp32(a), clamp32(b),
                                          &marker) != 0) {
      break;
    }
    // An offset outside the range ends the loop, while an unreportable type is passed over but
    // still uses up a round. Markers accepted here are neither merged nor counted.
    if (marker.offset < a || marker.offset > b) break;
    if (!is_reportable_marker(marker.type)) continue;
    const bp_filter_location_t l =
        location(f, marker_kind(marker.type), marker.offset, marker.length);
    array_append(p->locations, &l);
  }
}

// The index picks both the registration and its scanner, so the two tables must share one order.
// When create fails, active is null again and release() has nothing to do.
bool activate(bp_filter_t *f, const bp_filter_scanner_set_t *scanners, uint64_t index) {
  f->active = bp_filter_registration_get(index);
  f->instance = nullptr;
  if (f->active->create(f->log, &f->options, &f->reserved, &f->instance) != 0) {
    f->active = nullptr;
    f->instance = nullptr;
    return false;
  }
  f->active_scanner = scanners->per_registration[index];
  return true;
}

void release(bp_filter_t *f) {
  // This does not touch locked: results() clears that first, since walking on with a released
  // filter would use a null pointer.
  if (f->active == nullptr) return;
  RS_ASSERT(f->active_scanner != nullptr,
            "Invalid filter state: Scanner object does not exist for valid context.");
  f->active->destroy(f->instance, f->log, &f->reserved);
  f->instance = nullptr;
  f->active = nullptr;
  f->active_scanner = nullptr;
}

// Accepts the match at m when the filter places its header inside the buffer.
bool accept_match(bp_filter_t *f, const uint8_t *data, int64_t lim, uint64_t m, int64_t *pos) {
  // off is the distance from the header's start to its magic. A match at 700 with off 257 puts the
  // header at 443, which may lie before the point the search began from.
  const int64_t off =
      f->active->get_magic_offset(f->instance, f->log, &f->reserved, m, data, uint64_t(lim));
  if (off < 0 || int64_t(m) < off) return false;
  f->magic_offset = uint32_t(std::min<int64_t>(off, UINT32_MAX));
  *pos = int64_t(m) - off;
  f->locked = 1;
  return true;
}

void search_active(bp_filter_t *f, const uint8_t *data, int64_t *pos, int64_t lim) {
  rs_scanner_match_t match;
  // Each refused match moves the start one byte past it, so overlapping magics are still tried.
  // Ending at lim tells the caller that the whole range was scanned.
  while (*pos < lim &&
         rs_scanner_find_one(f->active_scanner, data, uint64_t(lim), uint64_t(*pos), &match)) {
    if (accept_match(f, data, lim, match.position, pos)) return;
    *pos = int64_t(match.position) + 1;
  }
  *pos = lim;
}

void search_auto(pass_t *p, int64_t *pos, int64_t lim) {
  bp_filter_t *f = p->f;
  if (p->scanners->combined == nullptr) {
    *pos = lim;
    return;
  }
  rs_scanner_match_t match;
  while (*pos < lim && rs_scanner_find_one(p->scanners->combined, p->data, uint64_t(lim),
                                           uint64_t(*pos), &match)) {
    const uint64_t index = p->scanners->needle_registration[match.needle];
    const bp_filter_registration_t *r = bp_filter_registration_get(index);
    // A disabled filter is never chosen, so it is not even made.
    if (bp_filter_mask_test(f->enable_mask, r->type)) {
      if (!activate(f, p->scanners, index)) {
        *pos = int64_t(match.position);
        return;
      }
      if (accept_match(f, p->data, lim, match.position, pos)) return;
      release(f);
    }
    *pos = int64_t(match.position) + 1;
  }
  *pos = lim;
}

// Looks for a header start in [pos, lim); locks when one is accepted.
void search(pass_t *p, int64_t *pos, int64_t lim) {
  bp_filter_t *f = p->f;
  if (*pos < 0) *pos = 0;
  if (*pos >= lim) return;
  // The directed filter is made at the first search, and again if results() released it before it
  // had found a header. If making it fails, the context goes over to auto-detection for good, from
  // the next buffer on.
  if (f->active == nullptr && f->directed != nullptr) {
    uint64_t index = 0;
    if (!bp_filter_registration_index(f->directed, &index)) {
      RS_FAIL("Invalid filter state.");
      f->directed = nullptr;
    } else if (!activate(f, p->scanners, index)) {
      bp_filter_debug(f->log,
                      "Failed to set persistent filter \"%s\". Switching filter mode to auto "
                      "detect.",
                      f->directed->name);
      f->directed = nullptr;
      return;
    }
  }
  if (f->active != nullptr)
    search_active(f, p->data, pos, lim);
  else
    search_auto(p, pos, lim);
}

void reset_state(bp_filter_t *f) { bp_filter_header_state_reset(&f->state); }

// Hands the filter the header at pos; false when it answered an error.
bool process(pass_t *p, int64_t pos) {
  bp_filter_t *f = p->f;
  const uint8_t *bytes;
  int64_t length;
  if (pos < 0) {
    // partial holds the bytes just before this buffer; the header starts
    // -pos bytes back, so the older ones are no longer needed.
    const int64_t held = -pos;
    // With header_size 512, 300 bytes held and pos -200, from is 100: the last 200 bytes move to
    // the front and up to 312 bytes of this buffer follow them.
    const int64_t from = int64_t(f->partial_held) - held;
    const int64_t len = std::min<int64_t>(p->n, pos + int64_t(f->active->header_size));
    // Refuses when fewer bytes were kept than pos needs, when those already fill the header size,
    // or when the joined bytes would overrun partial.
    if (from < 0 || len < 1 || held + len > int64_t(f->partial_size)) {
      bp_filter_debug(f->log, "Negative remaining bytes in partial filter buffer.");
      return false;
    }
    if (from > 0) memmove(f->partial, f->partial + from, size_t(held));
    f->partial_held = uint32_t(held);
    memcpy(f->partial + held, p->data, size_t(len));
    bytes = f->partial;
    length = held + len;
  } else {
    bytes = p->data + pos;
    length = p->n - pos;
  }
  // Reset first, so that a boundary or marker of the previous header cannot be taken for one of
  // this header.
  reset_state(f);
  // pos says where bytes begins relative to the buffer, negative for a joined header. An error
  // makes the caller drop the lock and pass over the rest of the buffer.
  if (f->active->process_header(f->instance, f->log, &f->state, &f->reserved, pos, bytes,
                                clamp32(length)) != 0) {
    return false;
  }
  const uint32_t status = f->state.status;
  if (status != BP_FILTER_NEED_MORE_DATA && status != BP_FILTER_NOT_HEADER &&
      status != BP_FILTER_HEADER && status != BP_FILTER_SKIP) {
    bp_filter_debug(f->log, "%sInvalid header code reported", kUnexpected);
    reset_state(f);
  } else if (status == BP_FILTER_HEADER && f->state.header_length == 0) {
    bp_filter_debug(f->log, "%sZero length metadata found", kUnexpected);
    reset_state(f);
  }
  return true;
}

// Acts on what the filter said of the header at *pos; true when a split
// header was kept for the next buffer.
bool results(pass_t *p, int64_t *pos) {
  bp_filter_t *f = p->f;
  bp_filter_header_state_t &s = f->state;
  // A request for more is granted only while fewer than header_size bytes are at hand; with a full
  // header it counts as no header, or the filter could ask forever.
  if (s.status == BP_FILTER_NEED_MORE_DATA) {
    const int64_t held = *pos < 0 ? -*pos : 0;
    const int64_t start = std::max<int64_t>(*pos, 0);
    // With header_size 512 and pos -100, 200 new bytes are fewer than the 412 missing, so partial
    // then holds 300. The shift at the end of the call turns pos into -300, which matches
    // partial_held.
    if (p->n - start < int64_t(f->active->header_size) - held) {
      f->partials_kept += 1;
      memcpy(f->partial + held, p->data + start, size_t(p->n - start));
      f->partial_held = uint32_t(held + (p->n - start));
      append(p, location(f, BP_FILTER_LOCATION_PARTIAL, *pos, uint64_t(p->n - start)));
      return true;
    }
    s.status = BP_FILTER_NOT_HEADER;
  }
  if (s.status == BP_FILTER_HEADER || s.status == BP_FILTER_SKIP) {
    // The next header must lie beyond this one and at least a byte ahead, or the walk would stand
    // still. From pos 1000, a header of 80 bytes needs 1080 or more, a skip 1001 or more.
    const int64_t hl = s.status == BP_FILTER_HEADER ? s.header_length : 0;
    // Checked before anything is reported, so a header the filter places
    // wrongly leaves no location behind.
    if (s.next_header_offset < *pos + std::max<int64_t>(hl, 1)) {
      bp_filter_debug(f->log, "%sMeta-data is out of order.", kUnexpected);
      s.status = BP_FILTER_NOT_HEADER;
    } else if (s.status == BP_FILTER_HEADER) {
      report(p, *pos);
    }
  }
  if (s.status == BP_FILTER_SKIP)
    f->skips += 1;
  else if (s.status == BP_FILTER_HEADER)
    f->headers_found += 1;
  else
    f->not_headers += 1;
  // Searching resumes one byte past the last accepted magic: with the header at 443 and
  // magic_offset 257, that is 701. Resuming at the header would find the same magic again.
  if (s.status == BP_FILTER_NOT_HEADER) {
    *pos += int64_t(f->magic_offset) + 1;
    f->locked = 0;
    reset_state(f);
    // A filter that has not yet yielded a header is let go, so another may be chosen; after its
    // first header it stays active and search() looks for its magic alone.
    if (f->headers_found == 0) release(f);
    *pos = std::max<int64_t>(*pos, 0);
  } else {
    *pos = s.next_header_offset;
    // Keeps the report at the start of the next buffer from giving this header out again; a
    // pending boundary or marker is left in place.
    s.status = BP_FILTER_NOT_HEADER;
    s.header_length = 0;
  }
  return false;
}

// advance_offsets in pieces its 32-bit length can carry.
uint32_t advance(bp_filter_t *f, uint64_t n) {
  // 5 GiB goes as 4294967295 and then 1073741825 bytes.
  while (n != 0) {
    const uint32_t piece = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
    const uint32_t r = f->active->advance_offsets(f->instance, f->log, &f->reserved, piece);
    if (r != 0) return r;
    n -= piece;
  }
  return 0;
}

}  // namespace

bp_filter_t *bp_filter_create(const rope_t *options, int filter_type, uint32_t scan_window,
                              uint32_t skip_length, log_t *log) {
  auto *f = static_cast<bp_filter_t *>(mem_calloc(sizeof(bp_filter_t)));
  f->magic1 = BP_FILTER_MAGIC1;
  f->magic2 = BP_FILTER_MAGIC2;
  f->scan_window = scan_window;
  f->skip_length = skip_length;
  f->log = log;
  if (options != nullptr) f->options = {rope_str(options), rope_length(options)};
  bp_filter_mask_set_all(&f->enable_mask);
  reset_state(f);
  if (filter_type == BP_FILTER_TYPE_UNKNOWN && bp_filter_registration_count() == 0) {
    filter_type = BP_FILTER_TYPE_NONE;
  }
  if (filter_type != BP_FILTER_TYPE_NONE && filter_type != BP_FILTER_TYPE_UNKNOWN) {
    // The range is tested before the cast, as a negative type would turn into a large unsigned
    // one.
    f->directed = filter_type >= 0 && filter_type <= 255
                      ? bp_filter_registration_by_type(uint32_t(filter_type))
                      : nullptr;
    if (f->directed == nullptr) {
      bp_filter_debug(log,
                      "Directed filter type is not registered. Filter type is set to \"auto "
                      "detect\".");
    }
  }
  const bp_filter_scanner_set_t *scanners = bp_filter_scanners();
  if (scanners != nullptr && scanners->largest_header_size != 0) {
    f->partial_size = scanners->largest_header_size;
    f->partial = static_cast<uint8_t *>(mem_alloc(f->partial_size));
  }
  return f;
}

void bp_filter_check(const bp_filter_t *f) {
  RS_ASSERT(f != nullptr, "Filter is NULL.");
  if (f == nullptr) return;
  RS_ASSERT(f->magic1 == BP_FILTER_MAGIC1, "Filter MAG1.");
  RS_ASSERT(f->magic2 == BP_FILTER_MAGIC2, "Filter MAG2.");
}

void bp_filter_destroy(bp_filter_t *f) {
  if (f == nullptr) return;
  bp_filter_check(f);
  release(f);
  mem_free(f->partial);
  f->magic1 = BP_FILTER_MAGIC1_FREED;
  f->magic2 = BP_FILTER_MAGIC2_FREED;
  mem_free(f);
}

int bp_filter_find_next(bp_filter_t *f, const uint8_t *data, uint64_t length, array_t *locations) {
  RS_ASSERT(f != nullptr, "Filter context is null.");
  RS_ASSERT(locations != nullptr, "NULL locations array.");
  RS_ASSERT(length <= uint64_t(INT64_MAX) - 1, "Data buffer exceeds maximum filter buffer length.");
  if (f == nullptr || locations == nullptr || length > uint64_t(INT64_MAX) - 1) {
    return BP_MASTER_FILTER_IDLE;
  }
  if (f->scan_window == 0) return BP_MASTER_FILTER_SKIPPING;
  const bp_filter_scanner_set_t *scanners = bp_filter_scanners();
  if (scanners == nullptr || data == nullptr || length == 0) return BP_MASTER_FILTER_IDLE;
  pass_t p = {f, scanners, data, int64_t(length), locations, array_count(locations)};
  const int64_t n = p.n;
  const uint64_t window = f->scan_window, skip = f->skip_length;
  // Must come before the loop, because process() resets the state and would lose a boundary or
  // marker carried over.
  if (f->locked) report(&p, 0);
  // The start is negative for a split header. At or past n the loop does not run and the offset is
  // only shifted.
  int64_t pos = f->locked ? f->state.next_header_offset : 0;
  bool kept = false;
  while (pos < n) {
    // The window spans buffers: with 1 MiB and 1000000 bytes already scanned, 48576 remain to be
    // searched here.
    const int64_t end = pos + int64_t(window - std::min(f->window_scanned, window));
    const int64_t lim = std::min(n, end);
    if (!f->locked && lim > pos) {
      const int64_t before = pos;
      search(&p, &pos, lim);
      if (pos > before) f->window_scanned += uint64_t(pos - before);
    }
    if (f->locked && pos < 0 && uint64_t(-pos) > f->partial_held) {
      // A header placed further back than the bytes kept from the last
      // buffer: they are gone, so the walk starts again here.
      bp_filter_debug(f->log,
                      "Filter encountered unexpected condition. No data loss occurred. "
                      "Inconsistent offset found.");
      f->locked = 0;
      reset_state(f);
      pos = 0;
      continue;
    }
    if (f->locked) {
      const int64_t before = pos;
      if (!process(&p, pos)) {
        f->locked = 0;
        reset_state(f);
        pos = n;
        break;
      }
      // A header put to the filter, even one it refuses, earns the search a full window again.
      f->window_scanned = 0;
      kept = results(&p, &pos);
      if (kept) break;
      if (pos <= before) {
        bp_filter_debug(f->log,
                        "Filter encountered unexpected condition. No data loss occurred. "
                        "Inconsistent offset found.");
      }
    } else if (f->window_scanned < window) {
      break;
    } else {
      // skipped adds up across buffers, so 20 MiB takes 320 buffers of 64 KiB. With skip_length 0
      // the window restarts at once and the search is continuous.
      const int64_t step = std::min<int64_t>(int64_t(skip), n - pos);
      pos += step;
      f->skipped += uint64_t(step);
      if (f->skipped >= skip) {
        f->skipped = 0;
        f->window_scanned = 0;
      }
    }
  }
  // Only a header split at the end of this buffer leaves bytes that adjoin the next one.
  if (!kept) f->partial_held = 0;
  if (f->locked) {
    if (advance(f, length) != 0) {
      f->locked = 0;
      reset_state(f);
    } else {
      // In 65536-byte buffers a header at 200000 comes down to 134464, 68928 and 3392, and is
      // processed in the fourth buffer.
      f->state.next_header_offset = pos - n;
      if (f->state.boundary_present) f->state.boundary_offset -= n;
      if (is_reportable_marker(f->state.marker_type)) f->state.marker_offset -= n;
    }
  }
  if (!f->locked) f->state.next_header_offset = 0;
  f->bytes_filtered += length;
  if (f->locked) return BP_MASTER_FILTER_LOCKED;
  return f->window_scanned != window ? BP_MASTER_FILTER_SEARCHING : BP_MASTER_FILTER_SKIPPING;
}

bp_master_filter_t *bp_master_filter_new(int64_t scan_window, uint32_t skip_length,
                                         uint64_t enable_mask, int filter_type,
                                         const rope_t *options, log_t *log) {
  auto *m = static_cast<bp_master_filter_t *>(mem_calloc(sizeof(bp_master_filter_t)));
  m->magic1 = BP_MASTER_FILTER_MAGIC1;
  m->magic2 = BP_MASTER_FILTER_MAGIC2;
  m->scan_window = scan_window < 0 ? UINT32_MAX : clamp32(scan_window);
  m->skip_length = skip_length;
  m->log = log;
  m->filter_type = filter_type;
  m->options = options != nullptr ? rope_duplicate(options) : nullptr;
  m->enable_mask = enable_mask;
  return m;
}

void bp_master_filter_check(const bp_master_filter_t *m) {
  RS_ASSERT(m != nullptr, "bp_master_filter_check: Master filter is NULL.");
  if (m == nullptr) return;
  RS_ASSERT(m->magic1 == BP_MASTER_FILTER_MAGIC1, "bp_master_filter_check: Master filter MAG1.");
  RS_ASSERT(m->magic2 == BP_MASTER_FILTER_MAGIC2, "bp_master_filter_check: Master filter MAG2.");
}

int bp_master_filter_find_next(bp_master_filter_t *m, const uint8_t *data, uint64_t length,
                               array_t *locations) {
  bp_master_filter_check(m);
  RS_ASSERT(length <= uint64_t(INT64_MAX), "bp_master_filter_find_next: length too large.");
  RS_ASSERT(locations != nullptr, "NULL locations array.");
  if (m->filter == nullptr) {
    m->filter =
        bp_filter_create(m->options, m->filter_type, m->scan_window, m->skip_length, m->log);
    m->filter->enable_mask = m->enable_mask;
  }
  return bp_filter_find_next(m->filter, data, length, locations);
}

void bp_master_filter_reset(bp_master_filter_t *m) {
  bp_master_filter_check(m);
  // Only the walk is abandoned: the filter instance and the window and skip counts stay as they
  // are.
  if (m->filter == nullptr || !m->filter->locked) return;
  m->filter->locked = 0;
  reset_state(m->filter);
}

void bp_master_filter_destroy(bp_master_filter_t *m) {
  if (m == nullptr) return;
  bp_master_filter_check(m);
  // Goes before the options, as the filter instance was given their text. It is null when nothing
  // was ever searched.
  bp_filter_destroy(m->filter);
  if (m->options != nullptr) rope_destroy(m->options);
  m->magic1 = BP_MASTER_FILTER_MAGIC1_FREED;
  m->magic2 = BP_MASTER_FILTER_MAGIC2_FREED;
  mem_free(m);
}
