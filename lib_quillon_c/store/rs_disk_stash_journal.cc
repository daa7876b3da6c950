// rs_disk_stash_journal: the stash's journalled transaction (begin, user
// header and block slots, commit) and reading and applying the journal.
//
// Journal layout (little-endian), H = header area bytes, k images:
//   0        H bytes   header image (primary header, user header, main list, MD5)
//   H        u64       commit sequence S
//   H + 8    u64       committed block count before the commit
//   H + 16   u64       block count T after the commit
//   H + 24   u32       journal length L
//   H + 28   32 bytes  zero
//   H + 60   16 bytes  MD5 of bytes 0 to H + 59
//   H + 76   16 bytes  MD5 of bytes H + 92 to L - 1
//   H + 92   u64 S, u32 c, u32 n, then c overflow and n user block indexes
//   P(k)     c overflow images, then n user images, one block each
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_stash.h"
#include "lib_quillon_c/store/rs_disk_stash_internal.h"

namespace {

// Builds a transaction as one image in the journal cache, writes that image to the journal, then
// copies its blocks to the data file; the same image read back from the journal can repeat the
// copy. Begin sizes the cache, the owner fills the user header and slots in place, and commit adds
// header, indexes, overflow images and digests. Begin, slot and commit each recount the modified
// overflow lists, so that number must not change in between: allocate and free before begin.
// Reading the journal replaces the cache, so it discards a transaction still being filled.
const uint32_t kStrengthMagic = 0x31EC0A15u;

error_stack_t *corrupt(const char *text) { return es_new(DISK_STASH_ERROR_CORRUPT, "%s", text); }

unsigned char *cache(const disk_stash_t *s) {
  return static_cast<unsigned char *>(s->journal_cache.address);
}

uint32_t block_size(const disk_stash_t *s) { return rs_array_file_record_size(s->data); }

uint64_t area_bytes(const disk_stash_t *s) {
  return static_cast<uint64_t>(s->header_blocks) * block_size(s);
}

// Null passes through, so a caller can wrap a result directly and success stays null.
error_stack_t *unable(error_stack_t *es) {
  if (es != nullptr) es_add(es, "Unable to write disk stash.");
  return es;
}

// Writes the journalled images to their blocks, syncs, then the header
// image, and syncs again: the header moves only after its blocks are down.
error_stack_t *write_images(disk_stash_t *s, io_stat_t *stats, uint64_t c, const uint64_t *overflow,
                            uint64_t n, const uint64_t *user) {
  uint32_t b = block_size(s);
  uint64_t k = c + n;
  const unsigned char *images =
      cache(s) + rs_disk_stash_images_offset(b, s->header_blocks, k);
  for (uint64_t i = 0; i < k; i++) {
    // The image order is overflow first, then user: with c = 2, image 3 belongs to user[1].
    uint64_t index = i < c ? overflow[i] : user[i - c];
    error_stack_t *es = stash_write_blocks(s->data, stats, index, 1, images + i * b);
    if (es != nullptr) return es;
  }
  // Without this sync the new header could reach the disk before the blocks it refers to.
  error_stack_t *es = stash_error(rs_array_file_sync_data(s->data), DISK_STASH_ERROR_WRITE);
  if (es == nullptr) es = stash_write_blocks(s->data, stats, 0, s->header_blocks, cache(s));
  if (es == nullptr) es = stash_error(rs_array_file_sync_data(s->data), DISK_STASH_ERROR_WRITE);
  return es;
}

}  // namespace

// Rounds the 108 fixed bytes after the header area plus 8 bytes per index up to whole blocks, as
// (x - 1) / b + 1. With 512-byte blocks and one header block, k = 50 needs 508 bytes, so the
// images start at 1024; k = 51 needs 516, which moves them to 1536.
uint64_t rs_disk_stash_images_offset(uint32_t block_size, uint32_t header_blocks, uint64_t k) {
  return static_cast<uint64_t>(block_size) * (header_blocks + (8 * k + 107) / block_size + 1);
}

// With 512-byte blocks, one header block and k = 3 this gives 1024 + 3 * 512 = 2560, a whole
// number of blocks, which commit relies on.
uint64_t rs_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t k) {
  return rs_disk_stash_images_offset(block_size, header_blocks, k) + k * block_size;
}

// Reserves room for n user images plus one image per overflow list modified so far. The resize
// keeps old bytes, so the user header from the last image is still there to edit, while stale
// bytes elsewhere have to be overwritten before commit.
void rs_disk_stash_begin(disk_stash_t *s, uint64_t n) {
  rs_disk_stash_check(s, kStrengthMagic);
  // The journal stores n in 32 bits.
  if (n > UINT32_MAX) RS_FAIL("Too many user blocks.");
  uint64_t c = stash_modified_count(s);
  stash_cache_resize(s, rs_disk_stash_journal_length(block_size(s), s->header_blocks, c + n));
  array_set_count_exact(s->user_blocks, n);
}

// Hands out a view into the cache rather than a copy: what the owner writes there is what commit
// checksums and writes. Needs a cache already sized by begin or by a journal read; an empty user
// header yields a null address and length 0.
void rs_disk_stash_user_header(disk_stash_t *s, block_t *out) {
  rs_disk_stash_check(s, kStrengthMagic);
  if (s->journal_cache.length == 0)
    RS_FAIL("Attempt to retrieve user header journal cache not initialized.");
  if (DISK_STASH_PRIMARY_BYTES + s->user_header_length > s->journal_cache.length)
    RS_FAIL("Journal cache too small.");
  if (s->user_header_length == 0) {
    out->address = nullptr;
    out->length = 0;
    return;
  }
  out->address = cache(s) + DISK_STASH_PRIMARY_BYTES;
  out->length = s->user_header_length;
}

// Records the target index for user block j and returns the cache area its image must be written
// to. User images follow the c overflow images: with 512-byte blocks, one header block, c = 1 and
// n = 2, slot 1 starts at 1024 + 2 * 512 = 2048 and ends at 2560, the end of the cache.
void rs_disk_stash_user_block_slot(disk_stash_t *s, uint64_t j, uint64_t block_index,
                                   block_t *out) {
  rs_disk_stash_check(s, kStrengthMagic);
  uint64_t n = array_count(s->user_blocks);
  if (j >= n) {
    RS_FAIL("Block index too high.");
    return;
  }
  array_set(s->user_blocks, j, &block_index);
  uint32_t b = block_size(s);
  uint64_t c = stash_modified_count(s);
  uint64_t at = rs_disk_stash_images_offset(b, s->header_blocks, c + n) + (c + j) * b;
  if (at + b > s->journal_cache.length) RS_FAIL("Specified block index not in journal cache.");
  out->address = cache(s) + at;
  out->length = b;
}

// After begin this is its n; after the journal is read or applied it is the count found there.
uint64_t rs_disk_stash_user_block_count(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return array_count(s->user_blocks);
}

uint64_t rs_disk_stash_cache_size(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return s->journal_cache.length;
}

uint64_t rs_disk_stash_cache_peak(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return s->cache_peak;
}

error_stack_t *rs_disk_stash_commit(disk_stash_t *s, io_stat_t *stats, log_t *) {
  rs_disk_stash_check(s, kStrengthMagic + 1);
  uint32_t b = block_size(s);
  uint64_t length = s->journal_cache.length;
  if (length % b != 0) RS_FAIL("Journal buffer not whole number of file blocks.");
  // The journal only grows here, so a short commit can leave bytes of a longer one behind its own
  // end. The reader therefore goes by the stored length, not the file size.
  if (length > rs_array_file_logical_bytes(s->journal)) {
    error_stack_t *es = rs_array_file_set_length(s->journal, stats, length / b);
    if (es != nullptr) return unable(stash_error(es, DISK_STASH_ERROR_WRITE));
  }
  disk_stash_overflow_t *first = stash_first_overflow(s);
  // A null list comes from a journal read that only announced the block. Such entries cannot be
  // serialised or followed, so they are dropped, and the load at the end reads the chain again.
  if (first != nullptr && first->list == nullptr) stash_drop_overflows(s);
  if (rs_array_file_record_size(s->journal) != b) RS_FAIL("Block sizes are not the same.");
  uint64_t c = stash_modified_count(s);
  uint64_t n = array_count(s->user_blocks);
  uint64_t k = c + n;
  // Catches a commit without a matching begin, and overflow lists that became modified after it,
  // which would shift the image positions.
  if (length != rs_disk_stash_journal_length(b, s->header_blocks, k)) RS_FAIL("Journal cache too small.");
  uint64_t seq = ++s->sequence;
  unsigned char *p = cache(s);
  uint64_t h = area_bytes(s);
  disk_stash_primary_t primary = {s->version, b, s->header_blocks, s->user_header_length,
                                  s->block_count};
  stash_encode_primary(p, primary);
  // The header area must be final before the digest over bytes 0 to H + 59 is taken below.
  stash_seal_header_area(s, p);
  unsigned char *q = p + h;
  memset(q, 0, 92);
  en_store_le64(q, seq);
  // Still the count before this commit, because committed_blocks is raised only after the journal
  // is synced.
  en_store_le64(q + 8, s->committed_blocks);
  en_store_le64(q + 16, s->block_count);
  en_store_le32(q + 24, static_cast<uint32_t>(length));
  sf_md5_buffer(p, h + 60, q + 60);
  // The second copy of the sequence lies under the other digest; the reader compares the two,
  // which ties both halves to the same commit.
  en_store_le64(q + 92, seq);
  en_store_le32(q + 100, static_cast<uint32_t>(c));
  en_store_le32(q + 104, static_cast<uint32_t>(n));
  uint64_t images = rs_disk_stash_images_offset(b, s->header_blocks, k);
  std::vector<uint64_t> overflow;
  // Walks the chain as it will be on disk: the main list names the first overflow block and each
  // list names the next. The c modified lists must be exactly the first c of the chain, or an
  // image would be missing or misplaced.
  uint64_t expected = rs_free_list_overflow_index(s->free_list);
  disk_stash_overflow_t *o = stash_first_overflow(s);
  for (uint64_t i = 0; i < c; i++, o = stash_next_overflow(s, o)) {
    if (o == nullptr) RS_FAIL("Unexpected missing overflow.");
    if (o->block == 0) RS_FAIL("Unexpected missing free list overflow index.");
    if (o->block != expected) RS_FAIL("Overflow index mismatch.");
    if (!o->modified) RS_FAIL("Unexpected unmodified free list overflow.");
    overflow.push_back(o->block);
    en_store_le64(q + 108 + 8 * i, o->block);
    // The last 16 bytes of the block hold its MD5: with 512-byte blocks the list gets bytes 0 to
    // 495 and the digest 496 to 511.
    block_t slot = {p + images + i * b, static_cast<uint64_t>(b) - 16};
    rs_free_list_serialise(o->list, &slot);
    sf_md5_buffer(slot.address, b - 16, p + images + i * b + b - 16);
    expected = rs_free_list_overflow_index(o->list);
  }
  const uint64_t *user = static_cast<const uint64_t *>(array_data(s->user_blocks));
  for (uint64_t j = 0; j < n; j++) en_store_le64(q + 108 + 8 * (c + j), user[j]);
  // Clears what earlier transactions left between the indexes and the first image. With 512-byte
  // blocks, one header block and k = 3 that is bytes 644 to 1023.
  memset(q + 108 + 8 * k, 0, images - (h + 108 + 8 * k));
  // Covers indexes, padding and images, so it has to come after all of them are in place.
  sf_md5_buffer(q + 92, length - h - 92, q + 76);
  error_stack_t *es =
      stash_error(rs_array_file_write(s->journal, stats, 0, length / b, p), DISK_STASH_ERROR_WRITE);
  if (es == nullptr) es = stash_error(rs_array_file_sync_data(s->journal), DISK_STASH_ERROR_WRITE);
  if (es != nullptr) return unable(es);
  s->journal_block_count = s->block_count;
  if (s->committed_blocks < s->block_count) {
    // The data file grows only once the journal is synced, and before the images, which may belong
    // to the new blocks.
    es = stash_error(rs_array_file_set_length(s->data, stats, s->block_count), DISK_STASH_ERROR_WRITE);
    if (es != nullptr) return unable(es);
    s->committed_blocks = s->block_count;
  }
  es = write_images(s, stats, c, overflow.data(), n, user);
  if (es != nullptr) return unable(es);
  // Cleared only after the data file is synced: after a failed write the lists still count as
  // modified and go into the next transaction.
  for (o = stash_first_overflow(s); o != nullptr; o = stash_next_overflow(s, o)) o->modified = 0;
  // An error from this load is returned although the images and the header are already written.
  return unable(stash_load_overflows(s, stats));
}

// Checks the journal from the outside in, so that each length or count is verified before it is
// used to reach further bytes. The block counts, overflow list, user indexes and sequence change
// only after the last check, but the cache is overwritten earlier, even when the journal is then
// refused. The returned user header stays null on failure and also when the stash has an empty
// one.
error_stack_t *rs_disk_stash_read_journal(disk_stash_t *s, block_t **journal_user_header,
                                          io_stat_t *stats, log_t *) {
  rs_disk_stash_check(s, kStrengthMagic);
  if (s->journal == nullptr) RS_FAIL("Can't read NULL journal.");
  if (journal_user_header != nullptr) *journal_user_header = nullptr;
  uint32_t b = block_size(s);
  uint64_t h = area_bytes(s);
  uint64_t records = 0;
  bool complete = false;
  error_stack_t *es = rs_array_file_refresh_count(s->journal, &records, &complete);
  if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_READ);
  uint64_t f = rs_array_file_data_bytes(s->journal);
  // Checked before the cache is resized, so the file size cannot demand an unlimited allocation.
  if (f > DISK_STASH_JOURNAL_LIMIT) return corrupt("Disk stash journal too big.");
  if (f == 0) return corrupt("Disk stash journal empty.");
  if (f < rs_disk_stash_journal_length(b, s->header_blocks, 0))
    return corrupt("Disk stash journal too small.");
  stash_cache_resize(s, f);
  unsigned char *p = cache(s);
  uint8_t flag = 0;
  es = rs_array_file_read_partial(s->journal, stats, 0, 0, &flag, p, f);
  if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_READ);
  disk_stash_primary_t primary;
  es = stash_decode_primary(p, &primary);
  if (es != nullptr) return es;
  // The offsets below are computed from the stash's own geometry, so a journal with another one
  // cannot be parsed.
  if (primary.block_size != b) return corrupt("Journal block size mismatch.");
  if (primary.header_blocks != s->header_blocks) return corrupt("Journal header block count mismatch.");
  if (primary.user_header_length != s->user_header_length)
    return corrupt("Journal user header size mismatch.");
  if (!sf_md5_check(p + DISK_STASH_PRIMARY_BYTES, h - DISK_STASH_PRIMARY_BYTES - 16, p + h - 16))
    return corrupt("Disk stash journal extended header corrupt.");
  const unsigned char *q = p + h;
  if (!sf_md5_check(p, h + 60, q + 60)) return corrupt("Disk stash journal corrupt.");
  uint64_t length = en_load_le32(q + 24);
  if (f < length) return corrupt("Disk stash journal incomplete.");
  // A length that does not reach the preamble's end cannot be checked.
  if (length < h + 108) return corrupt("Journal length mismatch.");
  uint64_t t = en_load_le64(q + 16);
  if (!sf_md5_check(q + 92, length - h - 92, q + 76)) return corrupt("Disk stash journal corrupt.");
  uint64_t seq = en_load_le64(q);
  if (en_load_le64(q + 92) != seq) return corrupt("Disk stash journal incomplete, ID mismatch.");
  uint64_t c = en_load_le32(q + 100), n = en_load_le32(q + 104);
  // Besides matching the layout, this proves that the c + n indexes lie inside the bytes read,
  // which the loop below depends on.
  if (rs_disk_stash_journal_length(b, s->header_blocks, c + n) != length)
    return corrupt("Journal length mismatch.");
  if (t < s->header_blocks) return corrupt("max_blocks < min_blocks error");
  for (uint64_t i = 0; i < c + n; i++) {
    uint64_t index = en_load_le64(q + 108 + 8 * i);
    // Images never go over the header or block 0.
    if (index > t - 1 || index < s->header_blocks)
      return corrupt(i < c ? "Disk stash journal has overflow blocks out of range."
                           : "Disk stash journal has user blocks out of range.");
  }
  s->journal_block_count = t;
  stash_drop_overflows(s);
  for (uint64_t i = 0; i < c; i++) {
    disk_stash_overflow_t *o = stash_overflow_new(en_load_le64(q + 108 + 8 * i), nullptr, false);
    // Inserting before the list head appends, which keeps the entries in chain order.
    link_insert_before(&s->overflows, &o->link);
  }
  array_set_count_exact(s->user_blocks, n);
  for (uint64_t j = 0; j < n; j++) {
    uint64_t index = en_load_le64(q + 108 + 8 * (c + j));
    array_set(s->user_blocks, j, &index);
  }
  // Keeps the next commit's number above the journal's, and never lowers the current one.
  if (seq > s->sequence) s->sequence = seq;
  if (f > length) stash_cache_resize(s, length);
  if (journal_user_header != nullptr && s->user_header_length != 0)
    *journal_user_header = block_create_copy(p + DISK_STASH_PRIMARY_BYTES, s->user_header_length);
  return nullptr;
}

// Reads and verifies the journal again, then repeats the commit's copy step from the cache. It
// writes fixed images to fixed blocks and leaves the journal alone, so an interrupted run can be
// repeated.
error_stack_t *rs_disk_stash_apply_journal(disk_stash_t *s, io_stat_t *stats, log_t *log) {
  rs_disk_stash_check(s, kStrengthMagic + 1);
  error_stack_t *es = rs_disk_stash_read_journal(s, nullptr, stats, log);
  if (es != nullptr) return es;
  uint64_t t = s->journal_block_count;
  uint64_t records = 0, rest = 0;
  rs_array_file_logical_count(s->data, &records, &rest);
  // Only grows the file; one that is already longer keeps its length.
  if (records < t) {
    es = stash_error(rs_array_file_set_length(s->data, stats, t), DISK_STASH_ERROR_WRITE);
    if (es != nullptr) {
      es_add(es, "Unable to increase stash size to accommodate journal.");
      return es;
    }
  }
  s->block_count = t;
  s->committed_blocks = t;
  const unsigned char *q = cache(s) + area_bytes(s);
  uint64_t c = en_load_le32(q + 100), n = en_load_le32(q + 104);
  std::vector<uint64_t> overflow(c), user(n);
  for (uint64_t i = 0; i < c; i++) overflow[i] = en_load_le64(q + 108 + 8 * i);
  for (uint64_t j = 0; j < n; j++) user[j] = en_load_le64(q + 108 + 8 * (c + j));
  es = write_images(s, stats, c, overflow.data(), n, user.data());
  if (es != nullptr) return es;
  uint64_t h = area_bytes(s);
  // The main free list lies between the user header and the area's MD5; 124 is the 108-byte
  // primary header plus the 16-byte digest. With a 512-byte area and a 100-byte user header it
  // starts at 208 and is 288 bytes long, ending at 496.
  block_t bytes = {cache(s) + DISK_STASH_PRIMARY_BYTES + s->user_header_length,
                   h - s->user_header_length - 124};
  free_list_t *list = nullptr;
  es = rs_free_list_deserialise(&list, &bytes, s->header_blocks, t - 1);
  if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_CORRUPT);
  // The old list is released only after the new one has been decoded, so on failure the stash
  // still has a list.
  rs_free_list_free(s->free_list);
  s->free_list = list;
  // The entries from the journal read carry no lists; the chain is loaded afresh, starting from
  // the new main list, now that its blocks are in the data file.
  stash_drop_overflows(s);
  return stash_load_overflows(s, stats);
}
