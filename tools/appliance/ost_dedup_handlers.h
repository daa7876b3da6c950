// The appliance's answers to the deduplicating image messages: extents
// (OST_ZAVO_SET_EXTENT in its three forms, OST_ZAVO_GET_EXTENT) and tag
// hold and drop (OST_ZAVO_HOLD_TAG, OST_ZAVO_DROP_TAG).
//
// Records beside the image's metadata: "<base>.tags" lists every hold
// ("+ TAG") and drop ("- TAG"), "<base>.ext" every extent ("OFFSET LENGTH
// TAG-OFFSET TAG"), each line with its checksum (ost_record_files.h) and
// appended before the reply, so a restarted appliance still finds them; the
// image's completion copies both lists into its metadata, which serves
// when a list file is damaged or lost.  An extent or drop is synced before its
// reply; a hold is synced before an extent naming it, a drop, or the
// image's completion, so a power cut loses only holds nothing relies on; a
// file's name is synced in its directory when the file is made, and a last
// line a power cut tore counts for nothing.  An extent is recorded only for a
// tag the image holds whose BLOB the deduplicating store has; when no
// image holds a tag any more (a drop, a deleted image) its BLOB is dropped
// from the store and the blocklets nothing else reaches are freed.  The image's data file grows (sparsely) to the end
// of its last extent, so its size reads as the image's.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_DEDUP_HANDLERS_H
#define ORVIK_TOOLS_APPLIANCE_OST_DEDUP_HANDLERS_H

#include <map>
#include <string>
#include <vector>

#include "tools/appliance/ost_dispatch.h"

int ost_on_zavo_set_extent(ost_call *call);
int ost_on_zavo_get_extent(ost_call *call);
int ost_on_zavo_hold_tag(ost_call *call);
int ost_on_zavo_drop_tag(ost_call *call);

// An image whose delete has begun (ost_images_deleting) lets go of its
// records: every tag it still holds that no other image does is dropped
// from the store, then the records go.  false, with the records kept, when
// the store failed to drop one; a repeat finishes.  base as
// ost_images_record_base gives it.
bool ost_dedup_forget(const appliance_opts &opts, const std::string &base);

// The lists of the image at base (ost_images_record_base) as its
// completion record is to keep them: the lines of its ".ext" and ".tags",
// and the end of its last extent.
void ost_dedup_lists(const std::string &base, std::vector<std::string> *ext,
                     std::vector<std::string> *tags, uint64_t *end);

// What a read open of the image at base finds: a note for each list file
// that is damaged or missing (its completion record then serves), and the
// end of its last extent (0 for an image without extents).
void ost_dedup_check(const std::string &base, std::vector<std::string> *notes, uint64_t *end);

// The first BLOB the extents of the image at base name that no store
// holds (lost with the store's files or damaged), or "" when each is there.
std::string ost_dedup_gone_blob(const appliance_opts &opts, const std::string &base);

// Syncs the holds of the image at base (ost_images_record_base) that are
// not on disk yet; false when that failed.  Before the image is completed.
bool ost_dedup_sync_holds(const std::string &base);

// Whether the image whose data file is data_path keeps its bytes in BLOBs
// (it has extents): the file is then no copy of them.
bool ost_dedup_in_blobs(const appliance_opts &opts, const std::string &data_path);

// OST_INCLUDE_IN_IMAGE of a deduplicated source: the range's extents are
// recorded in the target (its tags held for it).  *handled is false for a
// source without extents, whose bytes are in its data file.  0 or a status.
int ost_dedup_include(const appliance_opts &opts, uint64_t src, uint64_t so, uint64_t dst,
                      uint64_t to, uint64_t len, bool *handled);

// Data-mover reads of a deduplicated image's data file are served from its
// BLOBs: false when the image at data_path has no extents (its bytes are in
// the file).  Otherwise up to n bytes at off in out (*got short at the
// image's end) and *status 0 or an appliance status.
bool ost_dedup_read_data(const appliance_opts &opts, const std::string &data_path, uint64_t off,
                         uint8_t *out, uint32_t n, uint32_t *got, int *status);

// The record readers, for any bytes: lines that fail their check and
// malformed ones are skipped.
struct ost_dedup_extent {
  uint64_t offset = 0, length = 0, tag_offset = 0;
  std::string tag;
};
std::vector<ost_dedup_extent> ost_dedup_parse_extents(const std::string &text);
// Held references per tag (holds less drops, never below 0).
std::map<std::string, long> ost_dedup_parse_tags(const std::string &text);

// The extents that make up len bytes at so of the deduplicated image open
// under src, each placed at to + (its offset - so): *handled false for a
// source without extents.  0, or 13 when a byte of the range is in no
// extent, 1 on an overflow.
int ost_dedup_pieces(const appliance_opts &opts, uint64_t src, uint64_t so, uint64_t len,
                     uint64_t to, std::vector<ost_dedup_extent> *pieces, bool *handled);

// Every piece of the deduplicated image whose data file is data_path, and
// its size (the end of its last extent).  0, or a status as above.
int ost_dedup_image_pieces(const appliance_opts &opts, const std::string &data_path,
                           std::vector<ost_dedup_extent> *pieces, uint64_t *size);

#endif
