// Slab frame cache. A free frame's first 8 bytes link to the next free frame
// of its slab; a frame handed out gets first frame - 1 written there (no
// link can hold that value) until its user overwrites it.
#include "lib_quillon_c/store/mem_cache.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

namespace {

using slab_t = mem_cache_slab_t;

// Links are copied with memcpy because a frame is raw memory that may hold the user's data. A null
// link ends a chain.
void *load_link(const void *frame) {
  void *p;
  std::memcpy(&p, frame, sizeof p);
  return p;
}

void store_link(void *frame, const void *p) { std::memcpy(frame, &p, sizeof p); }

// Gives false only for a null cache or a null slab array; a wrong magic is reported without
// changing the result.
bool cache_ok(const mem_cache_t *c) {
  if (c == nullptr) {
    RS_FAIL("Is NULL.");
    return false;
  }
  if (c->magic1 != MEM_CACHE_MAGIC1) RS_FAIL("MAG1.");
  if (c->magic2 != MEM_CACHE_MAGIC2) RS_FAIL("MAG2.");
  if (c->slabs == nullptr) {
    RS_FAIL("Slabs array is NULL.");
    return false;
  }
  return true;
}

void slab_check(const slab_t *s) {
  if (s == nullptr) {
    RS_FAIL("Is NULL.");
    return;
  }
  if (s->magic1 != MEM_CACHE_SLAB_MAGIC1) RS_FAIL("Mag1");
  if (s->magic2 != MEM_CACHE_SLAB_MAGIC2) RS_FAIL("Mag2");
  if (s->first_frame == nullptr) RS_FAIL("Slab data is NULL.");
}

uint64_t slab_count(const mem_cache_t *c) { return array_count(c->slabs); }

// Returns a pointer to the record inside the array, so changes made through it by allocation and
// freeing persist.
slab_t *slab_at(const mem_cache_t *c, uint64_t i) {
  auto *s = static_cast<slab_t *>(array_get(c->slabs, i));
  slab_check(s);
  return s;
}

// Accepts an address anywhere inside a frame, not just at its start. Alignment bytes before the
// first frame and leftover bytes after the last do not count.
bool in_frames(const mem_cache_t *c, const slab_t *s, const void *a) {
  const char *p = static_cast<const char *>(a);
  return p >= s->first_frame && p < s->first_frame + s->frames * c->frame_size;
}

int64_t slab_index_of(const mem_cache_t *c, const void *a) {
  for (uint64_t i = 0; i < slab_count(c); ++i)
    if (in_frames(c, slab_at(c, i), a)) return static_cast<int64_t>(i);
  return -1;
}

// Takes the first slab, in the order added, that has a free frame. This keeps the rule that
// current is -1 or names a slab whose chain is not empty.
void choose_current(mem_cache_t *c) {
  c->current = -1;
  for (uint64_t i = 0; i < slab_count(c); ++i)
    if (slab_at(c, i)->free_head != nullptr) {
      c->current = static_cast<int64_t>(i);
      return;
    }
}

bool frame_in_use(const mem_cache_t *c, const slab_t *s, const char *frame) {
  const void *link = load_link(frame);
  // A link that is neither null nor inside the slab cannot belong to a free frame, so the marker
  // left by allocation settles the answer at once. Other values prove nothing, as the user may
  // have stored null or an address within the slab; then the chain has to be searched.
  if (link != nullptr && !in_frames(c, s, link)) return true;
  for (const void *f = s->free_head; f != nullptr; f = load_link(f))
    if (f == frame) return false;
  return true;
}

}  // namespace

void mem_cache_check(const mem_cache_t *cache) { cache_ok(cache); }

mem_cache_t *mem_cache_create(uint64_t frame_size) {
  // Rounds up to a multiple of 8, so 20 becomes 24 and each frame can hold a link. A size of 0, or
  // one so large that adding 7 wraps, gives 0 and is refused below.
  const uint64_t size = (frame_size + 7) / 8 * 8;
  if (size < 8) {
    RS_FAIL("Frame size is too small.");
    return nullptr;
  }
  auto *c = static_cast<mem_cache_t *>(mem_alloc(sizeof(mem_cache_t)));
  c->magic1 = MEM_CACHE_MAGIC1;
  c->frame_size = size;
  c->slabs = array_new(sizeof(slab_t));
  c->current = -1;
  c->magic2 = MEM_CACHE_MAGIC2;
  return c;
}

void mem_cache_destroy(mem_cache_t *cache) {
  if (!cache_ok(cache)) return;
  // The slabs' memory belongs to the owner, so the cache refuses to go while it still refers to
  // any of it.
  if (slab_count(cache) != 0) {
    RS_FAIL("Destroying cache with %" PRIu64 " allocated slab(s).",
            static_cast<uint64_t>(slab_count(cache)));
    return;
  }
  array_free(cache->slabs);
  cache->slabs = nullptr;
  cache->magic1 = MEM_CACHE_MAGIC1_FREED;
  cache->magic2 = MEM_CACHE_MAGIC2_FREED;
  mem_free(cache);
}

uint64_t mem_cache_slab_bytes(const mem_cache_t *cache, uint64_t n) {
  cache_ok(cache);
  // The 7 covers the worst loss to alignment: 10 frames of 24 bytes need 240, and 247 still leave
  // 240 after skipping 7.
  return n * cache->frame_size + 7;
}

void mem_cache_add_slab(mem_cache_t *cache, void *memory, uint64_t length) {
  if (!cache_ok(cache)) return;
  for (uint64_t i = 0; i < slab_count(cache); ++i)
    if (slab_at(cache, i)->memory == memory) {
      RS_FAIL("Slab already added.");
      return;
    }
  const uintptr_t base = reinterpret_cast<uintptr_t>(memory);
  // An address with remainder 3 skips 5 bytes; the outer % 8 turns 8 into 0 for one already
  // aligned.
  const uint64_t skip = (8 - base % 8) % 8;
  // The comparison keeps length - skip from wrapping on a tiny slab. Bytes too few for a whole
  // frame stay unused.
  const uint64_t frames = length > skip ? (length - skip) / cache->frame_size : 0;
  if (frames == 0) {
    RS_FAIL("No frames can be stored on this slab.");
    return;
  }
  slab_t s;
  s.magic1 = MEM_CACHE_SLAB_MAGIC1;
  s.memory = memory;
  s.first_frame = static_cast<char *>(memory) + skip;
  s.length = length;
  s.frames = frames;
  s.used = 0;
  s.magic2 = MEM_CACHE_SLAB_MAGIC2;
  // Chained in address order, the last one ending the chain.
  for (uint64_t f = 0; f < frames; ++f) {
    char *frame = s.first_frame + f * cache->frame_size;
    store_link(frame, f + 1 < frames ? frame + cache->frame_size : nullptr);
  }
  s.free_head = s.first_frame;
  array_append(cache->slabs, &s);
  // Chooses again from the first slab, so the new one becomes current only if no earlier slab has
  // a free frame.
  choose_current(cache);
}

void *mem_cache_alloc(mem_cache_t *cache) {
  if (!cache_ok(cache) || cache->current < 0) return nullptr;
  slab_t *s = slab_at(cache, static_cast<uint64_t>(cache->current));
  char *frame = static_cast<char *>(s->free_head);
  if (frame == nullptr) {
    RS_FAIL("Current slab does not have free frames.");
    return nullptr;
  }
  // Takes the frame off the head of the chain. Its link must be read before the marker below
  // overwrites it.
  s->free_head = load_link(frame);
  ++s->used;
  if (s->used == s->frames && s->free_head != nullptr) RS_FAIL("Pointer invalid.");
  // first_frame - 1 lies just outside the frames, which lets frame_in_use recognise the frame
  // without searching the chain.
  store_link(frame, s->first_frame - 1);
  // That was the slab's last free frame, so current has to move to another slab or become -1.
  if (s->free_head == nullptr) choose_current(cache);
  return frame;
}

void mem_cache_free(mem_cache_t *cache, void *frame) {
  if (!cache_ok(cache)) return;
  // Rejects foreign addresses and ones that are not at a frame's start, before anything is written
  // to them.
  if (!mem_cache_is_frame(cache, frame)) {
    RS_FAIL("Invalid slab frame: %p.", frame);
    return;
  }
  slab_t *s = slab_at(cache, static_cast<uint64_t>(slab_index_of(cache, frame)));
  store_link(frame, s->free_head);
  s->free_head = frame;
  --s->used;
  // When some slab is already current it stays so, even if this frame belongs to an earlier one; a
  // search is needed only when there was none.
  if (cache->current < 0) choose_current(cache);
}

void *mem_cache_release_empty_slab(mem_cache_t *cache) {
  if (!cache_ok(cache)) return nullptr;
  for (uint64_t i = 0; i < slab_count(cache); ++i) {
    slab_t *s = slab_at(cache, i);
    if (s->used != 0) continue;
    // Read before the removal, because s points into the array that is about to change.
    void *memory = s->memory;
    array_remove(cache->slabs, i);
    // Removing a record shifts the indices after it, so the stored current may name the wrong slab
    // or none.
    choose_current(cache);
    return memory;
  }
  return nullptr;
}

bool mem_cache_is_frame(const mem_cache_t *cache, const void *address) {
  if (!cache_ok(cache)) return false;
  const int64_t i = slab_index_of(cache, address);
  if (i < 0) return false;
  const slab_t *s = slab_at(cache, static_cast<uint64_t>(i));
  // The address is known to lie within the frames, so the offset is not negative; it must be a
  // whole number of frames.
  return (static_cast<const char *>(address) - s->first_frame) % cache->frame_size == 0;
}

// Goes through slabs in the order added and frames by address. Only the address of the given frame
// is used, so a caller may free it before asking for the next, as long as its slab is still in the
// cache.
void *mem_cache_next_used(const mem_cache_t *cache, const void *frame) {
  if (!cache_ok(cache)) return nullptr;
  uint64_t i = 0;
  const char *from = nullptr;  // first candidate in slab i
  if (frame != nullptr) {
    const int64_t at = slab_index_of(cache, frame);
    if (at < 0) {
      RS_FAIL("Invalid slab frame: %p.", frame);
      return nullptr;
    }
    i = static_cast<uint64_t>(at);
    from = static_cast<const char *>(frame) + cache->frame_size;
  }
  // from applies only to the slab being resumed; clearing it makes later slabs start at their
  // first frame. If the given frame was the last of its slab, the inner loop runs zero times.
  for (; i < slab_count(cache); ++i, from = nullptr) {
    const slab_t *s = slab_at(cache, i);
    const char *end = s->first_frame + s->frames * cache->frame_size;
    for (const char *f = from ? from : s->first_frame; f < end; f += cache->frame_size)
      if (frame_in_use(cache, s, f)) return const_cast<char *>(f);
  }
  return nullptr;
}

uint64_t mem_cache_slab_count(const mem_cache_t *cache) {
  return cache_ok(cache) ? slab_count(cache) : 0;
}

uint64_t mem_cache_frame_size(const mem_cache_t *cache) {
  return cache_ok(cache) ? cache->frame_size : 0;
}

namespace {
// Adds up f over the slabs for the totals below, giving 0 for a cache that fails its check.
template <class F>
uint64_t sum_slabs(const mem_cache_t *c, F f) {
  uint64_t total = 0;
  if (!cache_ok(c)) return 0;
  for (uint64_t i = 0; i < slab_count(c); ++i) total += f(*slab_at(c, i));
  return total;
}
}  // namespace

uint64_t mem_cache_used_frames(const mem_cache_t *cache) {
  return sum_slabs(cache, [](const slab_t &s) { return s.used; });
}
uint64_t mem_cache_free_frames(const mem_cache_t *cache) {
  // Taken from the counters, not by walking the free chains.
  return sum_slabs(cache, [](const slab_t &s) { return s.frames - s.used; });
}
uint64_t mem_cache_total_frames(const mem_cache_t *cache) {
  return sum_slabs(cache, [](const slab_t &s) { return s.frames; });
}
uint64_t mem_cache_memory(const mem_cache_t *cache) {
  // Counts the bytes as supplied, including those lost to alignment or too few for a frame.
  return sum_slabs(cache, [](const slab_t &s) { return s.length; });
}
