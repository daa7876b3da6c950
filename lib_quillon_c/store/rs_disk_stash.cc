// rs_disk_stash: block file with a checksummed header, free list and
// overflow chain.  The journal half is rs_disk_stash_journal.cc.
#include "lib_quillon_c/store/rs_disk_stash.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_stash_internal.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Threshold between two depths of rs_disk_stash_check. A caller passing this value gets the two
// magic words tested and nothing more; allocate and free pass one more than this, which also walks
// both files, the free list and every overflow record.
const uint32_t kStrengthMagic = 0x31EC0A15u;

#define STASH_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

// One stash name stands for two files: "x" gives "x.dat" for the blocks and "x_journal.dat" for
// the journal. Create, open, rename and delete all build their paths through this pair, so the
// suffixes must stay in step with files already on disk.
std::string data_name(const char *name) { return std::string(name) + ".dat"; }
std::string journal_name(const char *name) { return std::string(name) + "_journal.dat"; }

// Damage found by the checks here carries this one code, and rs_disk_stash_open falls back to the
// journal for this code alone. Using it for an I/O failure would make a repairing open replace the
// header for the wrong reason.
error_stack_t *corrupt(const char *text) { return es_new(DISK_STASH_ERROR_CORRUPT, "%s", text); }

// A 512-aligned buffer freed at scope end.
struct aligned_buffer {
  // Zero bytes still yields a one-byte allocation, so p can be used without a special case. The
  // fill matters to writers: header bytes that no field covers go to disk, and into the digests,
  // as zeros.
  explicit aligned_buffer(uint64_t n) : p(static_cast<unsigned char *>(mem_aligned_alloc(n ? n : 1, 512))) {
    memset(p, 0, n ? n : 1);
  }
  ~aligned_buffer() { mem_aligned_free(p); }
  aligned_buffer(const aligned_buffer &) = delete;
  aligned_buffer &operator=(const aligned_buffer &) = delete;
  unsigned char *p;
};

// Reads count whole blocks; a short read is an error, never trusted data.
error_stack_t *read_blocks(array_file_t *af, io_stat_t *stats, uint64_t first, uint64_t count,
                           void *buffer) {
  uint8_t flag = 0;
  return stash_error(rs_array_file_read(af, stats, first, count, &flag, buffer),
                     DISK_STASH_ERROR_READ);
}

// Steps back from the embedded link to the record that holds it. Valid for links inside a
// disk_stash_overflow_t; the list anchor s->overflows is a bare link, so callers test for it
// before converting.
disk_stash_overflow_t *overflow_of(link_t *l) {
  return reinterpret_cast<disk_stash_overflow_t *>(reinterpret_cast<char *>(l) -
                                                   offsetof(disk_stash_overflow_t, link));
}

// Result of load_header, filled in only when every check has passed. A failed first attempt
// therefore leaves list and user_header null and the same object can be handed to a second
// attempt. Whoever receives it owns both pointers.
struct loaded_header {
  disk_stash_primary_t primary;
  free_list_t *list = nullptr;
  block_t *user_header = nullptr;
};

// Loads and verifies the header area of x (the data file, or the journal
// when repairing); the data file is also brought to exactly T blocks.
error_stack_t *load_header(array_file_t *x, bool is_data, const char *display, io_stat_t *stats,
                           log_t *log, loaded_header *out) {
  // The block size is not known until the primary header has been read, so the file is first
  // addressed in units of that header. The record size changes to the real block size further
  // down, once the value has been checked.
  rs_array_file_set_record_size(x, DISK_STASH_PRIMARY_BYTES);
  uint64_t records = 0, rest = 0;
  rs_array_file_count(x, &records, &rest);
  if (records == 0) return corrupt("Disk stash corrupt, too small.");
  aligned_buffer primary(512);
  error_stack_t *es = read_blocks(x, stats, 0, 1, primary.p);
  if (es != nullptr) return es;
  disk_stash_primary_t h;
  es = stash_decode_primary(primary.p, &h);
  if (es != nullptr) return es;
  // Both factors are 32-bit, so the 64-bit product cannot overflow. The 180 is the 108-byte
  // primary header, at least 56 bytes of free list and a 16-byte digest: a user header of 100
  // bytes needs an area of 280 or more. A block size of zero gives area 0 and fails here too.
  uint64_t area = static_cast<uint64_t>(h.header_blocks) * h.block_size;
  if (area < static_cast<uint64_t>(h.user_header_length) + 180)
    return corrupt("Disk stash header size mismatch.");
  if (h.block_size < DISK_STASH_MIN_BLOCK) return corrupt("Disk stash header corrupt, blocks too small.");
  rs_array_file_set_record_size(x, h.block_size);
  // A block count below the header, or one whose bytes overflow, is damage.
  if (h.block_count < h.header_blocks) return corrupt("max_blocks < min_blocks error");
  // The division is defined because a zero block size was already refused by the area test.
  // Passing this test is what lets block_count times block_size be computed below without
  // wrapping.
  if (h.block_count > UINT64_MAX / h.block_size) return corrupt("Disk stash header size mismatch.");
  rs_array_file_count(x, &records, &rest);
  // Comes before the header buffer is allocated, so the size of that buffer is bounded by what the
  // file really holds and not by a number read from it.
  if (records < h.header_blocks) return corrupt("Disk stash corrupt, too small.");
  bool dropped = false;
  uint64_t torn = 0;
  // Removes a partial block at the end of the file, so that the length comparisons below work on
  // whole blocks. This applies to the journal as well as to the data file.
  es = rs_array_file_drop_torn_record(x, stats, &dropped, &torn);
  if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_WRITE);
  bool cut = dropped;
  // The block count in the header describes the data file, even when that header was read from the
  // journal, so the journal's own length is not forced to match it.
  if (is_data) {
    uint64_t want = h.block_count * h.block_size;
    if (rs_array_file_data_bytes(x) > want) {
      es = rs_array_file_truncate(x, stats, h.block_count);
      if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_WRITE);
      cut = true;
    }
    // Fills up a data file that is shorter than its header says, passing the difference and not
    // the new length: 13 blocks wanted and 3 present gives 3 + 10. A freshly created stash with
    // initial free blocks arrives here on its first open.
    if (rs_array_file_logical_bytes(x) < want) {
      uint64_t have = rs_array_file_logical_bytes(x) / h.block_size;
      es = rs_array_file_resize(x, stats, static_cast<int64_t>(h.block_count - have), true);
      if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_WRITE);
    }
  }
  if (cut) STASH_LOG(log, LOG_LEVEL_WARNING, "Ignoring excess trailing bytes in %s.", display);
  aligned_buffer header(area);
  es = read_blocks(x, stats, 0, h.header_blocks, header.p);
  if (es != nullptr) return es;
  // The second digest covers the user header and the free list, from the end of the primary header
  // up to the last 16 bytes. The primary header has its own digest and is left out.
  if (!sf_md5_check(header.p + DISK_STASH_PRIMARY_BYTES, area - DISK_STASH_PRIMARY_BYTES - 16,
                    header.p + area - 16))
    return corrupt("Disk stash extended header corrupt.");
  // The 124 is the primary header plus the trailing digest, 108 + 16. With an area of 1536 and a
  // user header of 100, the list starts at 208 and takes 1312 bytes, ending at 1520 where the
  // digest begins.
  block_t list_bytes = {header.p + DISK_STASH_PRIMARY_BYTES + h.user_header_length,
                        area - h.user_header_length - 124};
  free_list_t *list = nullptr;
  // The bounds passed are the first block after the header and the last block of the file.
  // stash_load_overflows later insists that the list still carries exactly these limits.
  es = rs_free_list_deserialise(&list, &list_bytes, h.header_blocks, h.block_count - 1);
  if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_CORRUPT);
  if (list == nullptr) RS_FAIL("Unexpected NULL free list.");
  out->primary = h;
  out->list = list;
  out->user_header = h.user_header_length == 0
                         ? block_new()
                         : block_create_copy(header.p + DISK_STASH_PRIMARY_BYTES, h.user_header_length);
  return nullptr;
}

// Takes over both file handles and h.list, which rs_disk_stash_close releases. The user header in
// h stays with the caller. Committed and current block counts start equal and drift apart when
// allocation grows the stash.
disk_stash_t *stash_new(array_file_t *data, array_file_t *journal, const loaded_header &h,
                        uint64_t preferred_free, uint32_t growth) {
  disk_stash_t *s = static_cast<disk_stash_t *>(mem_calloc(sizeof(disk_stash_t)));
  s->magic1 = DISK_STASH_MAGIC1;
  s->journal_cache.address = nullptr;
  s->journal_cache.length = 0;
  s->version = h.primary.version;
  s->user_blocks = array_new(sizeof(uint64_t));
  s->free_list = h.list;
  s->preferred_free = preferred_free;
  link_init(&s->overflows);
  s->committed_blocks = h.primary.block_count;
  s->block_count = h.primary.block_count;
  s->journal = journal;
  s->data = data;
  uint32_t capacity = rs_free_list_capacity(h.list);
  // Growth pushes that many new indexes onto an empty main list in one go, so it may not exceed
  // the list's capacity. With a capacity of 120, both 0 and 500 become 120, while 50 is kept.
  s->growth = growth == 0 || growth > capacity ? capacity : growth;
  s->header_blocks = h.primary.header_blocks;
  s->user_header_length = h.primary.user_header_length;
  s->magic2 = DISK_STASH_MAGIC2;
  return s;
}

// Makes the first overflow list present in memory when the main list needs
// it (a preferred free count of 0 loads nothing at open).
error_stack_t *need_first_overflow(disk_stash_t *s) {
  disk_stash_overflow_t *first = stash_first_overflow(s);
  if (first != nullptr && first->list != nullptr) return nullptr;
  uint64_t preferred = s->preferred_free;
  s->preferred_free = static_cast<uint64_t>(rs_free_list_count(s->free_list)) + 1;
  error_stack_t *es = stash_load_overflows(s, nullptr);
  s->preferred_free = preferred;
  return es;
}

}  // namespace

// ---- shared with the journal half -------------------------------------

error_stack_t *stash_error(error_stack_t *es, int32_t code) {
  if (es == nullptr) return nullptr;
  int32_t c = es_get_code(es);
  if (c == ES_CODE_ENOSPC)
    es_set_code(es, DISK_STASH_ERROR_NO_SPACE);
  else if (c == ES_CODE_ENOMEM)
    es_set_code(es, DISK_STASH_ERROR_NO_MEMORY);
  else
    es_set_code(es, code);
  return es;
}

// Fixed little-endian layout: version at 0, block size at 4, header blocks at 8, a zero word at
// 12, user header length at 16 and the 64-bit block count at 20. Bytes 28 to 91 stay zero, and the
// digest of the first 92 bytes sits at 92. stash_decode_primary must mirror any change.
void stash_encode_primary(unsigned char *p, const disk_stash_primary_t &h) {
  memset(p, 0, DISK_STASH_PRIMARY_BYTES);
  en_store_le32(p, h.version);
  en_store_le32(p + 4, h.block_size);
  en_store_le32(p + 8, h.header_blocks);
  en_store_le32(p + 12, 0);
  en_store_le32(p + 16, h.user_header_length);
  en_store_le64(p + 20, h.block_count);
  sf_md5_buffer(p, 92, p + 92);
}

error_stack_t *stash_decode_primary(const unsigned char *p, disk_stash_primary_t *h) {
  // The digest is tested before any field is taken, so h is not touched when the header is
  // damaged. It shows only that the bytes are as written; whether sizes and counts agree with the
  // file is left to load_header.
  if (!sf_md5_check(p, 92, p + 92)) return corrupt("Disk stash primary header corrupt.");
  if (en_load_le32(p + 12) != 0)
    return corrupt("Disk stash primary header contains invalid magic number.");
  h->version = en_load_le32(p);
  h->block_size = en_load_le32(p + 4);
  h->header_blocks = en_load_le32(p + 8);
  h->user_header_length = en_load_le32(p + 16);
  h->block_count = en_load_le64(p + 20);
  return nullptr;
}

// Finishes a header area by adding the free list and the second digest. The user header must
// already be in place, because the digest covers it; the primary header is outside that digest and
// can be encoded before or after. Later changes to the free list make the area out of date.
void stash_seal_header_area(const disk_stash_t *s, unsigned char *area) {
  uint64_t h = static_cast<uint64_t>(s->header_blocks) * rs_array_file_record_size(s->data);
  block_t list = {area + DISK_STASH_PRIMARY_BYTES + s->user_header_length,
                  h - s->user_header_length - 124};
  rs_free_list_serialise(s->free_list, &list);
  // The serialised list has to fill its room exactly, since the loader works out the list's
  // position and length from the area size and not from a stored value.
  if (list.length + DISK_STASH_PRIMARY_BYTES + s->user_header_length + 16 != h)
    RS_FAIL("Complete header wrong length.");
  sf_md5_buffer(area + DISK_STASH_PRIMARY_BYTES, h - DISK_STASH_PRIMARY_BYTES - 16, area + h - 16);
}

error_stack_t *stash_write_blocks(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, const void *bytes) {
  uint64_t records = 0, rest = 0;
  rs_array_file_logical_count(af, &records, &rest);
  // The file is lengthened first when the write would end past it. Writing 2 blocks at index 10 of
  // a 10-block file sets the length to 12, then writes.
  if (records < first + count) {
    error_stack_t *es = rs_array_file_set_length(af, stats, first + count);
    if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_WRITE);
  }
  return stash_error(rs_array_file_write(af, stats, first, count, bytes), DISK_STASH_ERROR_WRITE);
}

// The list is circular with s->overflows as its anchor, so an empty list is one whose anchor links
// to itself. The first record belongs to the block that the main free list points at.
disk_stash_overflow_t *stash_first_overflow(const disk_stash_t *s) {
  return link_is_empty(&s->overflows) ? nullptr : overflow_of(s->overflows.forward);
}

disk_stash_overflow_t *stash_next_overflow(const disk_stash_t *s, disk_stash_overflow_t *o) {
  return o->link.forward == &s->overflows ? nullptr : overflow_of(o->link.forward);
}

// Stops at the first unmodified record, which gives the full count because modified records stay
// at the front: new ones are inserted there already marked, loaded ones are appended unmarked, and
// balancing marks just the first.
uint64_t stash_modified_count(const disk_stash_t *s) {
  uint64_t c = 0;
  for (disk_stash_overflow_t *o = stash_first_overflow(s); o != nullptr && o->modified;
       o = stash_next_overflow(s, o))
    c++;
  return c;
}

// Takes ownership of list, which stash_overflow_free releases. A null list is allowed and means
// that the block is known but its contents have not been read. Block 0 is refused because an
// overflow index of 0 marks the end of the chain.
disk_stash_overflow_t *stash_overflow_new(uint64_t block, free_list_t *list, bool modified) {
  if (block == 0) RS_FAIL("Attempt to create overflow at index 0.");
  disk_stash_overflow_t *o =
      static_cast<disk_stash_overflow_t *>(mem_alloc(sizeof(disk_stash_overflow_t)));
  o->magic1 = DISK_STASH_OVERFLOW_MAGIC1;
  link_init(&o->link);
  o->block = block;
  o->modified = modified ? 1 : 0;
  o->list = list;
  o->magic2 = DISK_STASH_OVERFLOW_MAGIC2;
  return o;
}

// Unlinks before freeing, so the neighbours never point at released memory, and the loop in
// stash_drop_overflows depends on this to come to an end. The record may not be used for stepping
// afterwards; fetch the next one first.
void stash_overflow_free(disk_stash_overflow_t *o) {
  link_remove(&o->link);
  if (o->list != nullptr) rs_free_list_free(o->list);
  o->magic1 = 0;
  o->magic2 = 0;
  mem_free(o);
}

void stash_drop_overflows(disk_stash_t *s) {
  while (!link_is_empty(&s->overflows)) stash_overflow_free(overflow_of(s->overflows.forward));
}

// Follows the on-disk chain from the main free list until the lists in memory hold preferred_free
// indexes or the chain ends. With 300 preferred, 120 in the main list and 120 in each overflow, it
// reads two blocks: 120, 240, 360. Later blocks stay on disk.
error_stack_t *stash_load_overflows(disk_stash_t *s, io_stat_t *stats) {
  if (rs_free_list_max_index(s->free_list) != s->block_count - 1)
    RS_FAIL("Free list out of sync with file size.");
  if (rs_free_list_min_index(s->free_list) != s->header_blocks)
    RS_FAIL("Free list out of sync with header size.");
  disk_stash_overflow_t *r = stash_first_overflow(s);
  // A first record without a list is a placeholder. The records are thrown away together and the
  // chain is read again from its start.
  if (r != nullptr && r->list == nullptr) {
    stash_drop_overflows(s);
    r = nullptr;
  }
  uint32_t b = rs_array_file_record_size(s->data);
  uint64_t x = rs_free_list_overflow_index(s->free_list);
  uint64_t sum = rs_free_list_count(s->free_list);
  std::set<uint64_t> seen;
  while (x != 0 && sum < s->preferred_free) {
    if (x >= s->committed_blocks)
      return corrupt("Disk stash free list corrupt, read reference out of range.");
    // A chain that comes back to a block it passed would never end.
    if (!seen.insert(x).second) return corrupt("Disk stash free list overflow corrupt.");
    // Records already in memory are walked first and must name the same blocks as the chain. Their
    // own lists supply the count and the next index, so nothing is read again and unsaved changes
    // in them are kept.
    if (r != nullptr) {
      if (r->block != x) RS_FAIL("Overflow list inconsistent.");
      sum += rs_free_list_count(r->list);
      x = rs_free_list_overflow_index(r->list);
      r = stash_next_overflow(s, r);
      continue;
    }
    aligned_buffer block(b);
    error_stack_t *es = read_blocks(s->data, stats, x, 1, block.p);
    if (es != nullptr) return es;
    // An overflow block is a serialised list with a 16-byte digest at its end, so the list has the
    // block size less 16 bytes. rs_disk_stash_free_block makes its overflow lists to the same
    // measure.
    if (!sf_md5_check(block.p, b - 16, block.p + b - 16))
      return corrupt("Disk stash free list overflow corrupt.");
    block_t bytes = {block.p, static_cast<uint64_t>(b) - 16};
    free_list_t *list = nullptr;
    es = rs_free_list_deserialise(&list, &bytes, s->header_blocks, s->block_count - 1);
    if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_CORRUPT);
    disk_stash_overflow_t *o = stash_overflow_new(x, list, false);
    // Inserting before the anchor appends, which keeps the records in chain order. If a later
    // block fails, the ones read so far remain linked to the stash and go when it is closed.
    link_insert_before(&s->overflows, &o->link);
    sum += rs_free_list_count(list);
    x = rs_free_list_overflow_index(list);
  }
  return nullptr;
}

// Sets the cache's logical length and grows the memory only when it is too small; shrinking keeps
// the allocation. Existing bytes are kept up to the shorter of the old and new lengths.
void stash_cache_resize(disk_stash_t *s, uint64_t n) {
  if (n == 0) {
    RS_FAIL("Attempt to allocate empty journal cache.");
    return;
  }
  uint64_t old = s->journal_cache.length;
  if (s->journal_cache.address == nullptr) {
    s->journal_cache.address = mem_aligned_alloc(n, 512);
    old = 0;
  } else if (mem_aligned_size(s->journal_cache.address) < n) {
    mem_aligned_realloc(&s->journal_cache.address, n);
  }
  // Clearing starts at the old logical length, not at the old allocation. Going from 4096 to 1024
  // and back to 4096 therefore zeroes bytes 1024 to 4095, and stale contents do not reappear.
  if (n > old) memset(static_cast<char *>(s->journal_cache.address) + old, 0, n - old);
  s->journal_cache.length = n;
  if (n > s->cache_peak) s->cache_peak = n;
}

// ---- public ---------------------------------------------------------------

void rs_disk_stash_check(const disk_stash_t *s, uint32_t strength) {
  if (s == nullptr) {
    RS_FAIL("Stash is NULL.");
    return;
  }
  if (s->magic1 != DISK_STASH_MAGIC1) RS_FAIL("Header magic invalid.");
  if (s->magic2 != DISK_STASH_MAGIC2) RS_FAIL("Trailer magic invalid.");
  // The cheap path ends here. Checks past this point cost time in proportion to the lists held in
  // memory, which is why read and query calls ask for the lower strength.
  if (strength <= kStrengthMagic) return;
  rs_array_file_check(s->data);
  rs_array_file_check(s->journal);
  rs_free_list_check(s->free_list, strength);
  for (disk_stash_overflow_t *o = stash_first_overflow(s); o != nullptr;
       o = stash_next_overflow(s, o)) {
    if (o == nullptr) RS_FAIL("NULL overflow.");
    if (o->magic1 != DISK_STASH_OVERFLOW_MAGIC1) RS_FAIL("Mag1.");
    if (o->magic2 != DISK_STASH_OVERFLOW_MAGIC2) RS_FAIL("Mag2.");
  }
}

error_stack_t *rs_disk_stash_create(const char *name, const block_t *user_header,
                                    uint32_t block_size, uint32_t main_entries,
                                    uint64_t initial_free, io_stat_t *stats,
                                    uint64_t *header_bytes) {
  uint64_t u = block_length(user_header);
  uint64_t b = block_size;
  // Rounds the bytes needed up to whole blocks: 148 fixed bytes, the user header and 8 per entry.
  // With a user header of 100, 128 entries and 512-byte blocks, 1271 / 512 + 1 gives 3 blocks, or
  // 1536 bytes. The substitute divisor keeps a block size of 0 from dividing by zero before the
  // tests below.
  uint64_t e = (u + 8ull * main_entries + 147) / (b ? b : 1) + 1;
  uint64_t h = e * b;
  if (h < u + 180) RS_FAIL("Header too short.");
  if (b < DISK_STASH_MIN_BLOCK) RS_FAIL("Block size too small.");
  if (header_bytes == nullptr) RS_FAIL("NULL stash size pointer.");
  if (main_entries < 4) RS_FAIL("Free list size too small.");
  *header_bytes = 0;
  free_list_t *list = rs_free_list_new(h - u - 124, e, UINT64_MAX);
  // The initial free blocks all go into the main list, so a larger request is cut down to its
  // capacity and no overflow block is needed at creation.
  if (initial_free > rs_free_list_capacity(list)) initial_free = rs_free_list_capacity(list);
  // The header records this total although only the e header blocks are written here. With e = 3
  // and 10 free blocks it says 13, with indexes 3 to 12 free; load_header extends the file when
  // the stash is opened.
  uint64_t t = e + initial_free;
  std::string data = data_name(name), journal = journal_name(name);
  array_file_t *af = nullptr;
  error_stack_t *es = stash_error(rs_array_file_create(stats, data.c_str(), block_size, e),
                                  DISK_STASH_ERROR_READ);
  if (es == nullptr)
    es = stash_error(rs_array_file_new(data.c_str(), block_size, false, true, stats, &af),
                     DISK_STASH_ERROR_READ);
  if (es == nullptr) {
    rs_free_list_push_range(list, e, initial_free);
    aligned_buffer area(h);
    disk_stash_primary_t p = {DISK_STASH_VERSION, block_size, static_cast<uint32_t>(e),
                              static_cast<uint32_t>(u), t};
    stash_encode_primary(area.p, p);
    if (u != 0) memcpy(area.p + DISK_STASH_PRIMARY_BYTES, block_address(user_header), u);
    block_t bytes = {area.p + DISK_STASH_PRIMARY_BYTES + u, h - u - 124};
    rs_free_list_serialise(list, &bytes);
    if (DISK_STASH_PRIMARY_BYTES + u + bytes.length + 16 != h) RS_FAIL("Complete header wrong length.");
    sf_md5_buffer(area.p + DISK_STASH_PRIMARY_BYTES, h - DISK_STASH_PRIMARY_BYTES - 16,
                  area.p + h - 16);
    es = stash_write_blocks(af, stats, 0, e, area.p);
  }
  // The handle is released even when writing failed, and a failure on closing is merged in, since
  // the data may not have reached the file.
  if (af != nullptr)
    es = es_merge(es, stash_error(rs_array_file_free(af, stats, nullptr), DISK_STASH_ERROR_WRITE));
  rs_free_list_free(list);
  // The journal is made last and empty. Open treats an empty journal as none, so a new stash
  // starts with nothing to apply. header_bytes stays 0 unless both files were made.
  if (es == nullptr)
    es = stash_error(rs_array_file_create(stats, journal.c_str(), block_size, 0),
                     DISK_STASH_ERROR_READ);
  if (es == nullptr) *header_bytes = h;
  return es;
}

error_stack_t *rs_disk_stash_open(const char *name, bool repair, uint64_t preferred_free,
                                  uint32_t growth, const char *display, io_stat_t *stats,
                                  log_t *log, disk_stash_t **stash, block_t **user_header,
                                  bool *journal_existed, bool *journal_applied,
                                  block_t **journal_user_header) {
  if (stash == nullptr) RS_FAIL("Passed NULL stash handle.");
  if (user_header == nullptr) RS_FAIL("Passed NULL user header handle.");
  if (journal_user_header == nullptr) RS_FAIL("Passed NULL journal header handle.");
  if (journal_applied == nullptr) RS_FAIL("Passed NULL used journal pointer.");
  if (journal_existed == nullptr) RS_FAIL("Passed NULL journal existed pointer.");
  if (log == nullptr) RS_FAIL("Passed NULL log object.");
  *stash = nullptr;
  *user_header = nullptr;
  *journal_user_header = nullptr;
  *journal_applied = false;
  *journal_existed = false;
  std::string data = data_name(name), journal = journal_name(name);
  array_file_t *daf = nullptr, *jaf = nullptr;
  disk_stash_t *s = nullptr;
  loaded_header h;
  error_stack_t *es = stash_error(
      rs_array_file_new(data.c_str(), DISK_STASH_PRIMARY_BYTES, false, true, stats, &daf),
      DISK_STASH_ERROR_READ);
  if (es == nullptr) {
    int exists = 0;
    uint64_t size = 0;
    // A journal counts as existing only if it has a size above zero. In the other case one is
    // created, so the stash ends up with a handle on both files whichever way it was left.
    es = rs_wrap_file_exists(stats, nullptr, nullptr, journal.c_str(), &exists);
    if (es == nullptr && exists) es = rs_wrap_file_size(stats, nullptr, nullptr, journal.c_str(), &size);
    es = stash_error(es, DISK_STASH_ERROR_READ);
    *journal_existed = exists && size > 0;
    if (es == nullptr && !*journal_existed)
      es = stash_error(rs_array_file_create(stats, journal.c_str(), DISK_STASH_PRIMARY_BYTES, 0),
                       DISK_STASH_ERROR_WRITE);
    if (es == nullptr)
      es = stash_error(
          rs_array_file_new(journal.c_str(), DISK_STASH_PRIMARY_BYTES, false, true, stats, &jaf),
          DISK_STASH_ERROR_READ);
  }
  bool from_journal = false;
  if (es == nullptr) {
    es = load_header(daf, true, display, stats, log, &h);
    // The journal's copy of the header is tried only when the caller asked for repair and the data
    // file's header is damaged, not when reading it failed. If the journal's header is no good
    // either, its error is dropped and the original one is reported.
    if (es != nullptr && repair && es_get_code(es) == DISK_STASH_ERROR_CORRUPT) {
      error_stack_t *second = load_header(jaf, false, display, stats, log, &h);
      if (second != nullptr) {
        es_free(second);
      } else {
        STASH_LOG(log, LOG_LEVEL_DEBUG, "%s using journal, error was: %s", display,
                  es_text(es, ES_LAYOUT_LINE));
        es_free(es);
        es = nullptr;
        from_journal = true;
      }
    }
  }
  if (es == nullptr) {
    // load_header has set the block size on the file it succeeded with; the other one still needs
    // it. After a repair load the data file may have been left addressed in units of the primary
    // header.
    rs_array_file_set_record_size(from_journal ? daf : jaf, h.primary.block_size);
    // From here the stash owns the two files and the free list, so the failure path below must go
    // through rs_disk_stash_close and not free them one by one.
    s = stash_new(daf, jaf, h, preferred_free, growth);
    *user_header = h.user_header;
    // Ownership has moved to the caller's pointer; clearing this one keeps the failure path from
    // destroying the same block twice.
    h.user_header = nullptr;
    if (from_journal) {
      STASH_LOG(log, LOG_LEVEL_WARNING, "%s header corrupt. Attempting to apply journal.", display);
      es = rs_disk_stash_apply_journal(s, stats, log);
      if (es != nullptr) {
        STASH_LOG(log, LOG_LEVEL_DEBUG, "%s failed to be repaired with journal.", display);
      } else {
        STASH_LOG(log, LOG_LEVEL_NOTICE, "%s journal applied.", display);
        *journal_applied = true;
        // Brings the free list's upper limit into line with the stash's block count after the
        // journal has been applied. stash_load_overflows, called next, requires the two to agree.
        es = stash_error(rs_free_list_set_max_index(s->free_list, s->block_count - 1),
                         DISK_STASH_ERROR_CORRUPT);
      }
    } else if (*journal_existed) {
      // With a good header in the data file, an unreadable journal does not stop the open: the
      // error is logged and freed, and journal_existed stays true so the caller can still tell
      // that there was one.
      error_stack_t *je = rs_disk_stash_read_journal(s, journal_user_header, stats, log);
      if (je != nullptr) {
        STASH_LOG(log, LOG_LEVEL_DEBUG, "%s journal error: %s", display, es_text(je, ES_LAYOUT_LINE));
        es_free(je);
      }
    }
  }
  // Runs for both the normal and the repaired case, after any journal work, so the chain is
  // followed from the final state of the main list.
  if (es == nullptr) es = stash_load_overflows(s, stats);
  if (es != nullptr) {
    es_add(es, "Unable to open disk stash %s.", data.c_str());
    if (s != nullptr) {
      rs_disk_stash_close(s, stats, log);
    } else {
      if (daf != nullptr) es_free(rs_array_file_free(daf, stats, nullptr));
      if (jaf != nullptr) es_free(rs_array_file_free(jaf, stats, nullptr));
      if (h.list != nullptr) rs_free_list_free(h.list);
    }
    if (h.user_header != nullptr) block_destroy(h.user_header);
    if (*user_header != nullptr) block_destroy(*user_header);
    if (*journal_user_header != nullptr) block_destroy(*journal_user_header);
    *user_header = nullptr;
    *journal_user_header = nullptr;
    return es;
  }
  *stash = s;
  return nullptr;
}

// Releases everything the stash owns without committing: free list and overflow changes held in
// memory are lost. Errors from closing the files are discarded, as there is no result to return
// them in. The magic words are changed before the memory goes, so the old pointer no longer
// carries valid ones.
void rs_disk_stash_close(disk_stash_t *s, io_stat_t *stats, log_t *log) {
  rs_disk_stash_check(s, kStrengthMagic);
  mem_aligned_free(s->journal_cache.address);
  array_free(s->user_blocks);
  if (s->journal != nullptr) es_free(rs_array_file_free(s->journal, stats, log));
  if (s->data != nullptr) es_free(rs_array_file_free(s->data, stats, log));
  rs_free_list_free(s->free_list);
  stash_drop_overflows(s);
  s->magic1 = DISK_STASH_MAGIC1_FREED;
  s->magic2 = DISK_STASH_MAGIC2_FREED;
  mem_free(s);
}

void rs_disk_stash_destroy(disk_stash_t *s, io_stat_t *stats, log_t *log) {
  rs_disk_stash_check(s, kStrengthMagic);
  array_file_t *files[] = {s->data, s->journal};
  for (array_file_t *af : files) {
    // Each file is closed before it is deleted, and a failed close skips the deletion of that
    // file. The handles themselves are still owned by the stash and are released by the close at
    // the end.
    error_stack_t *es = rs_array_file_is_open(af) ? rs_array_file_close(af, stats, log) : nullptr;
    if (es == nullptr) es = rs_array_file_delete(af);
    es_free(es);
  }
  rs_disk_stash_close(s, stats, log);
}

// Takes an index from the main list, refilling it from the first overflow or, when there is none,
// by growing the stash. The change is in memory only; no block is written here.
error_stack_t *rs_disk_stash_allocate_block(disk_stash_t *s, uint64_t *index) {
  rs_disk_stash_check(s, kStrengthMagic + 1);
  *index = 0;
  free_list_t *m = s->free_list;
  if (rs_free_list_is_empty(m) && rs_free_list_overflow_index(m) != 0) {
    error_stack_t *es = need_first_overflow(s);
    if (es != nullptr) return es;
    disk_stash_overflow_t *first = stash_first_overflow(s);
    if (first == nullptr) RS_FAIL("Underflowing free list not empty, but has no children.");
    if (first->list == nullptr) RS_FAIL("Overflow not read.");
    bool keep = true;
    // Moves indexes from the overflow into the empty main list. When keep comes back false the
    // overflow is no longer part of the chain and its record goes; otherwise its contents now
    // differ from the disk and it is marked for writing.
    rs_free_list_balance(m, first->list, &keep);
    if (keep)
      first->modified = 1;
    else
      stash_overflow_free(first);
  }
  // Tested afresh, because the balancing above may have changed both the list and its overflow
  // index. Growth is the last resort, reached when the list is empty and the chain has ended.
  if (rs_free_list_is_empty(m) && rs_free_list_overflow_index(m) == 0) {
    if (rs_free_list_max_index(m) + 1 != s->block_count) RS_FAIL("Block count shrunk.");
    if (!rs_free_list_is_exhausted(m)) RS_FAIL("Free list not empty.");
    if (stash_first_overflow(s) != nullptr) RS_FAIL("Empty free list has overflow.");
    uint64_t first = s->block_count;
    s->block_count += s->growth;
    // The upper limit is raised before the new indexes are pushed, so they fall within the list's
    // range. With 13 blocks and a growth of 100, indexes 13 to 112 become free and the count is
    // 113. committed_blocks is not changed, so these blocks cannot be read yet.
    rs_free_list_extend_max_index(m, s->growth);
    rs_free_list_push_range(m, first, s->growth);
    if (s->block_count != rs_free_list_max_index(m) + 1) RS_FAIL("Free list has wrong max index.");
  }
  rs_free_list_pop(m, index);
  if (*index < s->header_blocks) RS_FAIL("Disk stash corrupt, header block reported free.");
  return nullptr;
}

error_stack_t *rs_disk_stash_free_block(disk_stash_t *s, uint64_t index) {
  rs_disk_stash_check(s, kStrengthMagic + 1);
  // The index may come from the owner's data on disk: one the stash does
  // not hold is damage, and on the free list it would be handed out again.
  if (!rs_disk_stash_holds_block(s, index))
    return es_new(DISK_STASH_ERROR_CORRUPT, "Disk stash block %" PRIu64 " to free is outside its %" PRIu64 " blocks.",
                  index, s->block_count);
  free_list_t *m = s->free_list;
  if (!rs_free_list_is_full(m)) {
    rs_free_list_push(m, index);
    return nullptr;
  }
  // The main list keeps the fill level of its first overflow, so whether there is room can be
  // decided without reading that block. Only when there is room is it loaded and part of the main
  // list moved into it.
  if (rs_free_list_overflow_index(m) != 0 && m->overflow_count < m->overflow_capacity) {
    error_stack_t *es = need_first_overflow(s);
    if (es != nullptr) return es;
    disk_stash_overflow_t *first = stash_first_overflow(s);
    if (first == nullptr) RS_FAIL("Overflow free list missing.");
    if (first->list == nullptr) RS_FAIL("Overflow not read.");
    first->modified = 1;
    bool keep = true;
    rs_free_list_balance(m, first->list, &keep);
    if (!keep) RS_FAIL("Overflowing free list deleted overflow.");
    rs_free_list_push(m, index);
    return nullptr;
  }
  // Trim memory: the last loaded list goes when the rest already hold the
  // preferred number of free indexes.
  disk_stash_overflow_t *first = stash_first_overflow(s);
  if (first != nullptr && first->list == nullptr) {
    stash_drop_overflows(s);
  } else if (first != nullptr && stash_next_overflow(s, first) != nullptr) {
    disk_stash_overflow_t *last = overflow_of(s->overflows.backward);
    uint64_t sum = rs_free_list_count(m);
    for (disk_stash_overflow_t *o = first; o != last; o = stash_next_overflow(s, o))
      sum += rs_free_list_count(o->list);
    // A modified list is kept however many indexes the others hold, because its contents are not
    // on disk yet. With 200 preferred, 120 in the main list and 100 in the first overflow, an
    // unmodified last list goes, and it can be read again later.
    if (!last->modified && sum >= s->preferred_free) stash_overflow_free(last);
  }
  free_list_t *o = nullptr;
  // Turns the contents of the full main list into a new overflow list sized for one block less its
  // 16-byte digest. The main list then names the new block as its overflow, which is where the
  // record's index comes from.
  rs_free_list_make_overflow(m, rs_array_file_record_size(s->data) - 16, &o);
  if (o == nullptr) RS_FAIL("Unexpected failure to overflow.");
  disk_stash_overflow_t *record = stash_overflow_new(rs_free_list_overflow_index(m), o, true);
  // Goes to the front, since the main list now points at this block and the older overflows follow
  // it. This also keeps the modified records ahead of the unmodified ones.
  link_insert_after(&s->overflows, &record->link);
  rs_free_list_push(m, index);
  return nullptr;
}

// Header blocks are excluded, and blocks added by growth but not yet committed are included: with
// 3 header blocks and a count of 13, indexes 3 to 12 pass. It does not tell whether a block is
// allocated or free.
bool rs_disk_stash_holds_block(const disk_stash_t *s, uint64_t index) {
  rs_disk_stash_check(s, kStrengthMagic);
  return index >= s->header_blocks && index < s->block_count;
}

error_stack_t *rs_disk_stash_read_block(disk_stash_t *s, io_stat_t *stats, uint64_t index,
                                        block_t *buffer) {
  rs_disk_stash_check(s, kStrengthMagic);
  // The buffer must be exactly one block long, as the read below fills a whole block whatever
  // length the caller had in mind. No digest is checked at this level.
  if (block_length(buffer) != rs_array_file_record_size(s->data)) RS_FAIL("Buffer incorrect size.");
  // The index came from the owner's data on disk: one outside the
  // committed blocks is damage, never a read out of bounds.
  if (!rs_disk_stash_holds_block(s, index) || index >= s->committed_blocks)
    return es_new(DISK_STASH_ERROR_CORRUPT, "Disk stash block %" PRIu64 " is outside its %" PRIu64 " committed blocks.",
                  index, s->committed_blocks);
  return read_blocks(s->data, stats, index, 1, block_address(buffer));
}

// Raising the count may read more overflow blocks at once. Lowering it frees nothing here; a
// surplus list is let go later, when rs_disk_stash_free_block needs a new overflow. The new count
// stays in force even if the load fails.
error_stack_t *rs_disk_stash_set_preferred_free(disk_stash_t *s, uint64_t count, io_stat_t *stats,
                                                log_t *) {
  rs_disk_stash_check(s, kStrengthMagic);
  s->preferred_free = count;
  return stash_load_overflows(s, stats);
}

// The data file is restored first, and the journal is not attempted if that fails. Whether
// anything was in fact restored is not passed on.
error_stack_t *rs_disk_stash_restore(disk_stash_t *s, io_stat_t *stats) {
  rs_disk_stash_check(s, kStrengthMagic);
  bool restored = false;
  error_stack_t *es = rs_array_file_restore(s->data, stats, &restored);
  if (es == nullptr) es = rs_array_file_restore(s->journal, stats, &restored);
  return stash_error(es, DISK_STASH_ERROR_WRITE);
}

uint32_t rs_disk_stash_block_size(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return rs_array_file_record_size(s->data);
}

uint32_t rs_disk_stash_user_header_length(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return s->user_header_length;
}

uint64_t rs_disk_stash_bytes(const disk_stash_t *s) {
  rs_disk_stash_check(s, kStrengthMagic);
  return rs_array_file_data_bytes(s->data) + rs_array_file_data_bytes(s->journal);
}

// True only when both lookups succeeded and found nothing. A failed lookup gives false, so an
// error is not mistaken for a free name, and a journal left on its own also counts as present.
bool rs_disk_stash_absent(const char *name) {
  int a = 0, b = 0;
  error_stack_t *es = rs_wrap_file_exists(nullptr, nullptr, nullptr, data_name(name).c_str(), &a);
  if (es == nullptr) es = rs_wrap_file_exists(nullptr, nullptr, nullptr, journal_name(name).c_str(), &b);
  bool absent = es == nullptr && !a && !b;
  es_free(es);
  return absent;
}

// Looks at the data file alone, unlike rs_disk_stash_absent, and hands a failed lookup back as an
// error.
error_stack_t *rs_disk_stash_data_exists(const char *name, io_stat_t *stats, bool *exists) {
  int found = 0;
  error_stack_t *es = rs_wrap_file_exists(stats, nullptr, nullptr, data_name(name).c_str(), &found);
  *exists = found != 0;
  return stash_error(es, DISK_STASH_ERROR_READ);
}

error_stack_t *rs_disk_stash_files_size(const char *name, uint64_t *size) {
  if (size == nullptr) RS_FAIL("NULL p_size supplied.");
  *size = 0;
  std::string names[] = {data_name(name), journal_name(name)};
  for (const std::string &n : names) {
    uint64_t one = 0;
    error_stack_t *es = rs_wrap_file_size(nullptr, nullptr, nullptr, n.c_str(), &one);
    // A missing file adds nothing to the total, so a stash with no files has size 0 without an
    // error. Any other failure ends the loop and leaves in size whatever had been added before it.
    if (es != nullptr && es_get_code(es) == ES_CODE_ENOENT) {
      es_free(es);
      continue;
    }
    if (es != nullptr) return stash_error(es, DISK_STASH_ERROR_READ);
    *size += one;
  }
  return nullptr;
}

error_stack_t *rs_disk_stash_rename(const char *old_name, const char *new_name) {
  // The destination's own journal goes first, and the journal moves last:
  // a stop in between never pairs a journal with a data file it does not
  // belong to (a missing journal is made afresh at open).
  std::string od = data_name(old_name), nd = data_name(new_name);
  std::string oj = journal_name(old_name), nj = journal_name(new_name);
  int exists = 0;
  error_stack_t *es = rs_wrap_file_exists(nullptr, nullptr, nullptr, nj.c_str(), &exists);
  if (es == nullptr && exists)
    es = rs_wrap_file_delete(nullptr, nullptr, nullptr, nj.c_str(), nj.size(), FT_K_FILE);
  // Each step runs only if the ones before it succeeded, and none is undone. An error from the
  // last rename therefore leaves the data file already under its new name.
  if (es == nullptr)
    es = rs_wrap_file_rename(nullptr, nullptr, nullptr, od.c_str(), od.size(), nd.c_str(),
                             nd.size(), FT_K_FILE);
  if (es == nullptr)
    es = rs_wrap_file_rename(nullptr, nullptr, nullptr, oj.c_str(), oj.size(), nj.c_str(),
                             nj.size(), FT_K_FILE);
  return stash_error(es, DISK_STASH_ERROR_WRITE);
}

// Errors are dropped, so a missing file is no obstacle and a failure on the data file does not
// keep the journal from being tried. The caller learns nothing of the outcome.
void rs_disk_stash_delete_files(const char *name) {
  std::string names[] = {data_name(name), journal_name(name)};
  for (const std::string &n : names)
    es_free(rs_wrap_file_delete(nullptr, nullptr, nullptr, n.c_str(), n.size(), FT_K_FILE));
}
