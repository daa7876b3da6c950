// Slabs: a bitmap of frames over a caller's region and a table of runs.
#include "lib_quillon_c/core/mem_slab.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Hands out runs of equal-sized frames from a region by first fit. The bitmap says which frames
// are taken, and the table of runs remembers how long a run is, so a free needs only the address
// of its first frame. Allocation searches the bitmap, sets the bits and records the run; freeing
// looks the run up, verifies its bits and undoes both. The allocated count must match the set
// bits, which the deep check verifies, and search_from spares the search the fully used frames at
// the start.
bool bit(const mem_slab_t *s, uint64_t i) { return (s->bitmap[i / 64] >> (i % 64)) & 1; }

void set_run(mem_slab_t *s, uint64_t first, uint64_t n, bool value) {
  for (uint64_t i = first; i < first + n; i++) {
    uint64_t mask = 1ull << (i % 64);
    if (value)
      s->bitmap[i / 64] |= mask;
    else
      s->bitmap[i / 64] &= ~mask;
  }
}

uint64_t count_set(const mem_slab_t *s) {
  uint64_t n = 0;
  // Whole words are counted, which works because bits past the last frame are never set. 130
  // frames take three words.
  for (uint64_t w = 0; w < (s->frame_count + 63) / 64; w++) n += __builtin_popcountll(s->bitmap[w]);
  return n;
}

// First frame of the first run of n clear bits, or frame_count.
uint64_t find_run(const mem_slab_t *s, uint64_t n) {
  // Length of the clear stretch ending at the current frame. With n = 3 and frames 5 to 7 clear,
  // it reaches 3 at i = 7, and 7 + 1 - 3 gives first frame 5.
  uint64_t run = 0;
  for (uint64_t i = s->search_from; i < s->frame_count; i++) {
    // Skips only words that lie wholly inside the slab. The loop's own increment adds the 64th
    // step to the 63 below.
    if (run == 0 && i % 64 == 0 && s->bitmap[i / 64] == ~0ull && i + 64 <= s->frame_count) {
      i += 63;  // a full word: skip it
      continue;
    }
    if (bit(s, i)) {
      run = 0;
      continue;
    }
    if (++run == n) return i + 1 - n;
  }
  return s->frame_count;
}

uint64_t frame_of(const mem_slab_t *s, const void *frame) {
  return static_cast<uint64_t>(static_cast<const char *>(frame) - s->region) / s->frame_size;
}

// Run length of the run starting at frame, or 0 (with the assertion).
uint64_t run_at(mem_slab_t *s, const void *frame, uint64_t *first) {
  if (!mem_slab_contains(s, frame)) {
    RS_FAIL("Invalid slab frame: %p.", frame);
    return 0;
  }
  uint64_t offset = static_cast<uint64_t>(static_cast<const char *>(frame) - s->region);
  *first = offset / s->frame_size;
  // Two kinds of wrong address end up null here: one not at the start of a frame, and one at a
  // frame inside a run, which has no table entry. The remainder behind the last frame passes the
  // region test but is refused here too.
  void *value = offset % s->frame_size == 0 ? hash_table_find(s->runs, first) : nullptr;
  if (value == nullptr) {
    RS_FAIL("Frame not found.");
    return 0;
  }
  uint64_t n;
  memcpy(&n, value, sizeof n);
  return n;
}

}  // namespace

void mem_slab_check(const mem_slab_t *s, uint32_t strength) {
  if (s == nullptr) {
    RS_FAIL("Is NULL.");
    return;
  }
  // The magics sit at the two ends of the structure, so an overwrite from either side is likely to
  // show.
  RS_ASSERT(s->magic1 == MEM_SLAB_MAGIC1, "MAG1.");
  RS_ASSERT(s->magic2 == MEM_SLAB_MAGIC2, "MAG2.");
  if (strength == CHECK_QUICK) return;
  uint64_t set = count_set(s);
  RS_ASSERT(set == s->allocated, "Allocated frame count is wrong: %" PRIu64 " vs. %" PRIu64 ".",
            static_cast<uint64_t>(set), static_cast<uint64_t>(s->allocated));
}

mem_slab_t *mem_slab_create(void *region, uint64_t region_size, uint64_t frame_size) {
  if (frame_size == 0) {
    RS_FAIL("Frame size 0.");
    return nullptr;
  }
  // Rounds down: 1000 bytes in frames of 300 give 3 frames and leave 100 bytes unused. A region
  // smaller than one frame is rejected.
  uint64_t count = region_size / frame_size;
  if (count == 0 || count == ~0ull) {
    RS_FAIL("Frame count invalid.");
    return nullptr;
  }
  mem_slab_t *s = static_cast<mem_slab_t *>(mem_calloc(sizeof(mem_slab_t)));
  s->region = static_cast<char *>(region);
  s->region_size = region_size;
  s->frame_size = frame_size;
  s->frame_count = count;
  s->bitmap = static_cast<uint64_t *>(mem_calloc((count + 63) / 64 * sizeof(uint64_t)));
  // Sized for the most runs possible, which is one per frame.
  s->runs = hash_table_new(count, sizeof(uint64_t), sizeof(uint64_t));
  s->magic1 = MEM_SLAB_MAGIC1;
  s->magic2 = MEM_SLAB_MAGIC2;
  mem_slab_check(s, CHECK_DEEP);
  return s;
}

mem_slab_t *mem_slab_create_from_block(const block_t *block, uint64_t frame_size) {
  return mem_slab_create(block->address, block->length, frame_size);
}

void *mem_slab_alloc(mem_slab_t *s, uint64_t frames) {
  mem_slab_check(s, CHECK_QUICK);
  if (frames == 0 || frames > s->frame_count) return nullptr;
  uint64_t first = find_run(s, frames);
  if (first == s->frame_count) return nullptr;
  set_run(s, first, frames, true);
  s->allocated += frames;
  // Moves only when the run began exactly at the hint. If it began later, clear frames remain
  // before it and the hint must stay.
  if (first == s->search_from) s->search_from = first + frames;
  hash_table_insert(s->runs, &first, &frames);
  return s->region + first * s->frame_size;
}

void *mem_slab_alloc_bytes(mem_slab_t *s, uint64_t bytes) {
  mem_slab_check(s, CHECK_QUICK);
  // Rounds up to whole frames: 1001 bytes in frames of 500 take 3. Zero bytes become zero frames,
  // which yields null.
  return mem_slab_alloc(s, (bytes + s->frame_size - 1) / s->frame_size);
}

void mem_slab_free(mem_slab_t *s, void *frame) {
  mem_slab_check(s, CHECK_QUICK);
  uint64_t first = 0;
  uint64_t n = run_at(s, frame, &first);
  if (n == 0) return;
  // The run's bits are checked before a single one is cleared, so a mismatch leaves the slab
  // unchanged.
  for (uint64_t i = first; i < first + n; i++) {
    if (!bit(s, i)) {
      RS_FAIL("Frame not allocated.");
      return;
    }
  }
  set_run(s, first, n, false);
  s->allocated -= n;
  // Forget the run so that a later free inside a longer run is refused.
  hash_table_delete(s->runs, &first);
  // Keeps the rule that no clear bit lies below search_from; without it the freed frames would not
  // be found again.
  if (first < s->search_from) s->search_from = first;
}

uint64_t mem_slab_alloc_size(mem_slab_t *s, const void *frame) {
  mem_slab_check(s, CHECK_QUICK);
  uint64_t first = 0;
  return run_at(s, frame, &first) * s->frame_size;
}

bool mem_slab_contains(const mem_slab_t *s, const void *address) {
  mem_slab_check(s, CHECK_QUICK);
  const char *p = static_cast<const char *>(address);
  return p >= s->region && p < s->region + s->region_size;
}

void *mem_slab_next_frame(mem_slab_t *s, const void *frame) {
  mem_slab_check(s, CHECK_QUICK);
  // Walks frames, not runs, so a run of three frames is returned as three addresses.
  uint64_t i = frame == nullptr ? 0 : frame_of(s, frame) + 1;
  for (; i < s->frame_count; i++)
    if (bit(s, i)) return s->region + i * s->frame_size;
  return nullptr;
}

uint64_t mem_slab_allocated(const mem_slab_t *s) {
  mem_slab_check(s, CHECK_QUICK);
  return s->allocated;
}
uint64_t mem_slab_free_frames(const mem_slab_t *s) {
  mem_slab_check(s, CHECK_QUICK);
  return s->frame_count - s->allocated;
}
uint64_t mem_slab_frame_count(const mem_slab_t *s) {
  mem_slab_check(s, CHECK_QUICK);
  return s->frame_count;
}
uint64_t mem_slab_frame_size(const mem_slab_t *s) {
  mem_slab_check(s, CHECK_QUICK);
  return s->frame_size;
}
uint64_t mem_slab_region_size(const mem_slab_t *s) {
  mem_slab_check(s, CHECK_QUICK);
  return s->region_size;
}

void mem_slab_destroy(mem_slab_t *s, block_t *block) {
  mem_slab_check(s, CHECK_DEEP);
  // The assertion does not keep the slab alive: if it returns, the bookkeeping is released all the
  // same. The region itself is left to its owner.
  if (s->allocated != 0)
    RS_FAIL("Destroying slab with %" PRIu64 " allocated frame(s).", static_cast<uint64_t>(s->allocated));
  if (block != nullptr) {
    block->address = s->region;
    block->length = s->region_size;
  }
  mem_free(s->bitmap);
  hash_table_free(s->runs);
  // Cleared before the release so that the structure no longer carries valid marks.
  s->magic1 = 0;
  s->magic2 = 0;
  mem_free(s);
}
