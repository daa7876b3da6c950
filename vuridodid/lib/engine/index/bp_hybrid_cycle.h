// bp_hybrid_cycle: the Hybrid mode: the cycle's truth is its disk copy plus,
// in memory, a write cache of pending additions and deletions and (when
// BitmapSize_ is above 0) a Bloom bitmap of its prefixes that answers
// certainly-absent for most new prefixes without reading the disk. The write
// cache goes into the disk copy when it fills, at check-out (into the image
// handed out) and at flush, or to the index disk cache at a flush that has
// it with room. The ops table is bp_cycle_mode_ops(BP_CYCLE_MODE_HYBRID).
//
// What the cycle's block holds is known, while that lasts, from the image
// read at load or last written through the record: whether it is blank
// (header only), and as a copy of every byte when the index's allowance
// (bp_cycle_keep_t) had room; a merge starts from that instead of reading,
// and a disk lookup searches it. Every write of a loaded Hybrid cycle's
// block goes through its record (the index writes other cycles' blocks
// only while they are unloaded, or a split's new cycle just after loading
// it from that very image), so the knowledge never goes stale.
//
// With the environment's writer, a merge that a full write cache forces
// while the block is known is written in the background; every other
// touch of the block waits for that write first (and fails with its
// error).
//
// Callers may rely on: lookups agree with the disk copy plus the pending
// changes exactly; a pending deletion hides only its own cluster (the disk
// is searched for the prefix's other clusters, the deleted ones skipped).
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle_mode.h"
#include "vuridodid/lib/engine/index/bp_index_bitmap.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

struct bp_cycle_write_job_t;

enum : uint32_t {
  BP_HYBRID_CYCLE_MAGIC1 = 0xD515AC76u,
  BP_HYBRID_CYCLE_MAGIC2 = 0xE785231Cu,
};

struct bp_hybrid_cycle_t {
  uint32_t magic1;
  bp_index_write_cache_t write_cache;
  bp_index_bitmap_t bitmap;  // valid only with has_bitmap
  uint8_t has_bitmap;
  // What the block holds: the blank image with this mask (disk_blank), or
  // the bytes of disk_image (owned, counted in the allowance). Forgotten
  // before every write in the caller, learnt again once it succeeds; for a
  // write in the background, learnt when queued and forgotten if it fails.
  uint8_t disk_blank;
  uint32_t disk_mask_bits;
  uint64_t disk_mask;
  bp_cycle_t *disk_image;
  // The write of the block in the background, when one was queued: the
  // block holds what disk_* say once it is done.
  bp_cycle_write_job_t *job;
  uint32_t magic2;
};

void bp_hybrid_cycle_check(const bp_hybrid_cycle_t *record);
// The index splits or sifts a Hybrid cycle only when this is true: the
// write cache is full or holds fewer than 2 pending additions.
bool bp_hybrid_cycle_may_restructure(const bp_cycle_slot_t *slot);
