// rs_disk_heap1: the heap file, its header, spans and free lists.  Data
// lists are in rs_disk_heap1_data.cc, scan, verify, repair and dump in
// rs_disk_heap1_scan.cc.
//
// File header (big-endian): magic, version, S, G (u32); E, first data list,
// current free list, allocated blocks, head lists, linked lists, stored
// bytes, slack bytes, free lists (u64); magic 2 (u32); 16 zero bytes; MD5 of
// bytes 0 to 107.  Span header: magic, next (u64), sequence, data bytes,
// blocks, magic 2.  A free list's data: count, own blocks (u32), next (u64),
// count x (address u64, blocks u32), MD5 of what precedes it, zeros.
#include "lib_quillon_c/store/rs_disk_heap1.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_heap1_internal.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Allocates runs of fixed-size blocks inside one file and keeps the free runs in a chain of free
// lists, with the newest list held in memory. Spans pass through heap_read_span and
// heap_write_span, which frame the data with headers and magics and use the byte-level calls
// beneath them. rs_disk_heap1_allocate takes from the current list, then turns to the next older
// list, then grows the file; rs_disk_heap1_add_free_span gives runs back and starts a new list
// when the current one is full. A handle comes from open, and close writes header and list before
// releasing it.
enum { kFreeListHead = 16, kFreeEntry = 12 };

// Uses "%s" so that a percent sign in the text is not taken as a format.
error_stack_t *corrupt(const char *text) { return es_new(DISK_HEAP1_ERROR_CORRUPT, "%s", text); }

error_stack_t *corrupt2(const char *reference, const char *text) {
  error_stack_t *es = es_new(DISK_HEAP1_ERROR_CORRUPT, "%s", reference);
  es_add(es, "%s", text);
  return es;
}

// Gives the address just past the span. The cast widens the product to 64 bits, since blocks times
// s can exceed 32 bits.
uint64_t entry_end(const disk_heap1_free_entry_t &e, uint32_t s) {
  return e.address + static_cast<uint64_t>(e.blocks) * s;
}

// Makes the list empty with space for capacity entries. It frees the old entries first, so the
// list must be zeroed or own its array; a caller that has handed the array on must null the
// pointer before the call. A capacity of 0 still allocates one entry.
void list_reset(disk_heap1_free_list_t *l, uint32_t capacity, uint64_t address, uint32_t blocks,
                uint64_t next) {
  mem_free(l->entries);
  l->entries = static_cast<disk_heap1_free_entry_t *>(
      mem_alloc(sizeof(disk_heap1_free_entry_t) * (capacity ? capacity : 1)));
  l->count = 0;
  l->capacity = capacity;
  l->address = address;
  l->blocks = blocks;
  l->next = next;
}

// Counts the entries a list span of this many blocks can hold. A block loses 8 bytes to its piece
// magic and trailer; the 60 are the span header (28), the list head (16) and the MD5 (16). With s
// = 512 and 100 blocks: 100 * 504 = 50400, less 60 is 50340, divided by 12 gives 4195.
uint32_t list_capacity(uint32_t s, uint64_t blocks) {
  uint64_t bytes = blocks * (s - 8);
  uint64_t c = bytes < 60 ? 0 : (bytes - 60) / kFreeEntry;
  return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

// Gives the data bytes that exactly fill a list's span: the blocks less 8 bytes of framing in
// each, less the 28-byte span header. For s = 512 and 3 blocks that is 3 * 504 - 28 = 1484, the
// same as heap_span_capacity without a list header.
uint64_t list_data_bytes(uint32_t s, uint64_t blocks) { return blocks * (s - 8) - 28; }

// Keeps one slot spare: a list of capacity 10 takes a new entry while it holds 8 or fewer, so it
// stops at 9. read_free_list_impl applies the same limit and rejects a stored count that reaches
// the capacity.
bool has_room(const disk_heap1_free_list_t &l) {
  return static_cast<uint64_t>(l.count) + 1 < l.capacity;
}

// Opens a slot at i by shifting the tail up. It checks neither order nor room, so the caller must
// have done both. The new entry starts as not released, so rs_disk_heap1_release_free will look at
// it.
void insert_at(disk_heap1_free_list_t *l, uint32_t i, uint64_t address, uint32_t blocks) {
  memmove(&l->entries[i + 1], &l->entries[i], sizeof(disk_heap1_free_entry_t) * (l->count - i));
  l->entries[i].address = address;
  l->entries[i].blocks = blocks;
  l->entries[i].released = 0;
  l->count++;
}

// Closes the gap at i, which must be below count. References to entries at or after i show
// different spans afterwards.
void remove_at(disk_heap1_free_list_t *l, uint32_t i) {
  memmove(&l->entries[i], &l->entries[i + 1], sizeof(disk_heap1_free_entry_t) * (l->count - i - 1));
  l->count--;
}

error_stack_t *overlap() { return corrupt("Overlapping spans in disk heap free list."); }

// Inserts the span (a, n blocks) in address order, merging with touching
// neighbours; *taken is false when there was no room (nothing changed).
error_stack_t *list_insert(disk_heap1_free_list_t *l, uint32_t s, uint64_t a, uint32_t n,
                           bool *taken) {
  *taken = false;
  // The end address e is exclusive, so two spans touch when one's end equals the other's address.
  uint64_t e = a + static_cast<uint64_t>(n) * s;
  // Fast path for a span beyond the last entry. The comparison is strict, so a span that touches
  // the last entry goes through the loop and is merged there.
  if (l->count == 0 || a > entry_end(l->entries[l->count - 1], s)) {
    if (!has_room(*l)) return nullptr;
    insert_at(l, l->count, a, n);
    *taken = true;
    return nullptr;
  }
  // Entries passed over lie wholly before a with a gap between, so at the first entry that does
  // not, one of the cases below applies.
  for (uint32_t i = 0; i < l->count; i++) {
    disk_heap1_free_entry_t &x = l->entries[i];
    uint64_t x_end = entry_end(x, s);
    // The new span ends where x begins, so x grows downwards. No entry on the left can touch as
    // well, since the loop would have met it first and merged there.
    if (x.address == e) {
      // Block counts are stored in 32 bits. A merge that would overflow is not made, and the two
      // spans stay as touching entries.
      if (static_cast<uint64_t>(x.blocks) + n <= UINT32_MAX) {
        x.address = a;
        x.blocks += n;
        // The merged entry contains space not yet given back to the file system, so its mark is
        // cleared and the whole of it is released again.
        x.released = 0;
        *taken = true;
        return nullptr;
      }
      if (!has_room(*l)) return nullptr;
      insert_at(l, i, a, n);
      *taken = true;
      return nullptr;
    }
    // The new span begins where x ends. If it also ends where the next entry begins, it closes the
    // gap and three spans become one: with s = 100, entries 1000 (2 blocks) and 1500 (1 block)
    // plus 1200 (3 blocks) become 1000 with 6 blocks.
    if (x_end == a) {
      bool next_touches = i + 1 < l->count && l->entries[i + 1].address == e;
      // The next entry begins inside the new span, so some of these blocks are already free. This
      // must be tested before x is changed.
      if (i + 1 < l->count && l->entries[i + 1].address < e) return overlap();
      uint64_t merged = static_cast<uint64_t>(x.blocks) + n;
      if (next_touches && merged + l->entries[i + 1].blocks <= UINT32_MAX) {
        x.blocks = static_cast<uint32_t>(merged + l->entries[i + 1].blocks);
        x.released = 0;
        // The next entry has been absorbed into x and must go, or its blocks would be listed
        // twice.
        remove_at(l, i + 1);
        *taken = true;
        return nullptr;
      }
      // Joins with x alone, either because the next entry does not touch or because all three
      // together would exceed 32 bits.
      if (merged <= UINT32_MAX) {
        x.blocks = static_cast<uint32_t>(merged);
        x.released = 0;
        *taken = true;
        return nullptr;
      }
      if (!has_room(*l)) return nullptr;
      insert_at(l, i + 1, a, n);
      *taken = true;
      return nullptr;
    }
    // A gap lies on both sides, so the span becomes an entry of its own in front of x, which keeps
    // the address order.
    if (e < x.address) {
      if (!has_room(*l)) return nullptr;
      insert_at(l, i, a, n);
      *taken = true;
      return nullptr;
    }
    if (a < x_end) return overlap();  // e > x.address and a < x_end
  }
  // Not reached with an ordered list: the test before the loop left a at or below the last entry's
  // end, so the loop returns at that entry at the latest.
  return overlap();
}

// The entry an allocation of a blocks takes: the first exact fit, else the
// largest (the first of equals).
uint32_t choose(const disk_heap1_free_list_t &l, uint32_t a) {
  // With free runs of 5, 3, 9 and 9 blocks, a request for 3 gives index 1, and requests for 4 or
  // 20 both give index 2. The result means something only when the list is not empty.
  uint32_t best = 0;
  for (uint32_t i = 0; i < l.count; i++) {
    if (l.entries[i].blocks == a) return i;
    if (l.entries[i].blocks > l.entries[best].blocks) best = i;
  }
  return best;
}

// Encodes h->free_list and writes it at the list's own address. To write another list, callers
// swap it into the handle and back, and set free_list_extent to match.
error_stack_t *write_free_list(disk_heap1_t *h) {
  heap_io_t io = heap_io(h);
  const disk_heap1_free_list_t &l = h->free_list;
  uint32_t s = h->block_size;
  uint64_t size = list_data_bytes(s, l.blocks);
  std::vector<unsigned char> data(size, 0);
  // Bytes of list head and entries; the MD5 covers exactly these and is stored right behind them.
  uint64_t used = kFreeListHead + static_cast<uint64_t>(kFreeEntry) * l.count;
  // Tested before the encoding, so the entries and the digest cannot run past the buffer.
  if (used + 16 > size) {
    error_stack_t *es = es_new(DISK_HEAP1_ERROR_WRITE, "Not all free_list data stored into block_span");
    return es;
  }
  en_store_be32(&data[0], l.count);
  en_store_be32(&data[4], l.blocks);
  en_store_be64(&data[8], l.next);
  for (uint32_t i = 0; i < l.count; i++) {
    en_store_be64(&data[kFreeListHead + kFreeEntry * i], l.entries[i].address);
    en_store_be32(&data[kFreeListHead + kFreeEntry * i + 8], l.entries[i].blocks);
  }
  sf_md5_buffer(data.data(), used, &data[used]);
  heap_span_t span;
  span.address = l.address;
  span.next = 0;
  span.sequence = DISK_HEAP1_FREE_SEQUENCE;
  span.blocks = l.blocks;
  span.data_bytes = static_cast<uint32_t>(size);
  span.data = std::move(data);
  // The span's data always fills it; once it has been written whole, only
  // the blocks that hold what is or was non-zero need writing again.
  uint64_t extent = used + 16;
  uint64_t blocks = UINT64_MAX;
  if (h->free_list_extent != 0) {
    // A shorter list must also clear what the longer one left, so the larger of the old and new
    // extents counts. With s = 512 the first block holds 476 data bytes: 37 entries need 32 + 444
    // = 476 and fit one block, while 38 need 488 and take two.
    uint64_t reach = extent > h->free_list_extent ? extent : h->free_list_extent;
    blocks = rs_disk_heap1_blocks_for(s, reach, false);
  }
  error_stack_t *es = heap_write_span(io, span, blocks);
  // After a failed write the content on disk is unknown. An extent of 0 makes the next write cover
  // the whole span.
  h->free_list_extent = es == nullptr ? extent : 0;
  if (es == nullptr) heap_count(h->stats, 11, 1);
  return es;
}

// Reads the list at f into *out, whose entries pointer must be null or owned, because list_reset
// frees it. On an error after that point *out still owns an entry array, which the caller frees.
error_stack_t *read_free_list_impl(const heap_io_t &io, uint64_t f, disk_heap1_free_list_t *out) {
  heap_span_t span;
  error_stack_t *es = heap_read_span(io, f, DISK_HEAP1_ERROR_CORRUPT, &span);
  if (es != nullptr) return es;
  uint32_t s = io.block_size;
  if (span.sequence != DISK_HEAP1_FREE_SEQUENCE)
    return corrupt("Attempted to read non-free_list block_span as free_list");
  // write_free_list always fills the span, so the data size follows from the block count and
  // another size means damage.
  uint64_t size = list_data_bytes(s, span.blocks);
  if (span.data.size() != span.data_bytes || span.data_bytes != size)
    return corrupt("Invalid data size while reading free_list");
  const unsigned char *p = span.data.data();
  uint32_t count = en_load_be32(p);
  uint32_t capacity = list_capacity(s, span.blocks);
  // The count comes from disk and is bounded before it is used to find the digest and the entries,
  // which keeps both inside the data.
  if (count >= capacity || kFreeListHead + static_cast<uint64_t>(kFreeEntry) * count + 16 > size)
    return corrupt2("Internal reference #E6C020E9.", "Bad free_list deserialisation");
  uint64_t used = kFreeListHead + static_cast<uint64_t>(kFreeEntry) * count;
  if (!sf_md5_check(p, used, p + used))
    return corrupt2("Internal reference #56476524.", "Bad free_list deserialisation");
  uint64_t next = en_load_be64(p + 8);
  list_reset(out, capacity, f, span.blocks, next);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t a = en_load_be64(p + kFreeListHead + kFreeEntry * i);
    uint32_t n = en_load_be32(p + kFreeListHead + kFreeEntry * i + 8);
    if (!heap_valid_address(io, a, false))
      return corrupt2("Internal reference #1D2BF407.", "Bad free_list deserialisation");
    // A span reaching past the heap's end would be handed out as space.
    if (n == 0 || n > io.end || (io.end - a) / s < n)
      return corrupt2("Internal reference #2A7B9C73.", "Bad free_list deserialisation");
    // Stored entries must be in ascending order. Ones that merely touch are allowed, and
    // list_insert merges them.
    if (i > 0 && a < entry_end(out->entries[out->count - 1], s)) return overlap();
    // The flag needs no test afterwards: count is below capacity, so there is room for every entry
    // read.
    bool taken = false;
    es = list_insert(out, s, a, n, &taken);
    if (es != nullptr) return es;
  }
  if (!heap_valid_address(io, f, false)) return corrupt("Invalid free_list address");
  if (f == next) return corrupt("Freelist circular reference");
  // A next address of 0 ends the chain of lists.
  if (!heap_valid_address(io, next, true)) return corrupt("Invalid free_list next block.");
  heap_count(io.stats, 10, 1);
  return nullptr;
}

// The calloc leaves the file handle, the counts and the free list at zero. rs_disk_heap1_free
// relies on that when a create or open fails early.
disk_heap1_t *heap_new(const char *path, const char *description) {
  disk_heap1_t *h = static_cast<disk_heap1_t *>(mem_calloc(sizeof(disk_heap1_t)));
  h->magic1 = DISK_HEAP1_MAGIC1;
  h->version = DISK_HEAP1_VERSION;
  h->path = rope_create_str(path);
  h->stats = static_cast<disk_heap1_stats_t *>(mem_calloc(sizeof(disk_heap1_stats_t)));
  h->stats->magic1 = DISK_HEAP1_STATS_MAGIC1;
  h->stats->magic2 = DISK_HEAP1_STATS_MAGIC2;
  h->description = rope_create_str(description);
  h->magic2 = DISK_HEAP1_MAGIC2;
  return h;
}

void apply_settings(disk_heap1_t *h, const disk_heap1_settings_t *settings) {
  disk_heap1_settings_t none = {0, 0, 0, 0, 0};
  // Without settings the zeros stand in, which gives 100 blocks per free list and no reserved
  // space.
  const disk_heap1_settings_t &st = settings != nullptr ? *settings : none;
  h->free_list_blocks = st.free_list_blocks != 0 ? st.free_list_blocks : 100;
  h->min_allocation = st.min_allocation;
  h->value1 = st.value1;
  // Raises value2 to at least min_allocation.
  h->value2 = st.value2 < st.min_allocation ? st.min_allocation : st.value2;
}

// Grows the file by h->growth blocks. With with_entry the new space joins the current free list in
// memory, and rs_disk_heap1_allocate writes that list afterwards; rs_disk_heap1_create passes
// false because it has no list yet and builds one itself.
error_stack_t *extend(disk_heap1_t *h, log_t *log, bool with_entry) {
  // Checked before the file is touched, so that the insert below cannot fail once the space
  // exists.
  if (with_entry && !has_room(h->free_list)) RS_FAIL("Attempt to extend disk heap with full free list.");
  uint64_t old_end = h->end;
  uint64_t new_end = old_end + static_cast<uint64_t>(h->growth) * h->block_size;
  uint64_t size = 0;
  error_stack_t *es = rs_wrap_file_parallel_length(h->iostat, log, nullptr, h->file, &size);
  if (es != nullptr) return heap_error(es, DISK_HEAP1_ERROR_READ);
  // The file must still be shorter than the new end, because the allocation below runs from its
  // present length to there.
  if (size >= new_end) {
    return es_new(DISK_HEAP1_ERROR_CORRUPT, "Disk heap %s is too small.", rope_str(h->path));
  }
  es = rs_wrap_file_parallel_allocate(h->iostat, log, nullptr, h->file, size, new_end);
  if (es != nullptr) {
    es_add(es, "Internal reference #60DF7E4A.");
    return heap_error(es, DISK_HEAP1_ERROR_WRITE);
  }
  // Moved only after the file has grown, so the header written below does not name an end the file
  // has not reached.
  h->end = new_end;
  if (with_entry) {
    bool taken = false;
    es = list_insert(&h->free_list, h->block_size, old_end, h->growth, &taken);
    if (es != nullptr || !taken) RS_FAIL("Unable to insert span in free list.");
    es_free(es);
  }
  return rs_disk_heap1_write_header(h, log);
}

}  // namespace

// ---- shared with the other heap modules ---------------------------------

error_stack_t *heap_read_free_list(const heap_io_t &io, uint64_t f, disk_heap1_free_list_t *out) {
  return read_free_list_impl(io, f, out);
}

// Copies the handle's present state, with the description borrowed from its rope. The copy does
// not follow h->end when extend moves it, so take a new one after anything that may grow the heap.
heap_io_t heap_io(disk_heap1_t *h) {
  heap_io_t io = {h->file, h->block_size, h->end, h->stats, h->iostat, rope_str(h->description)};
  return io;
}

// Adds to one statistic; stats may be null. Slots used in this code: 0 and 1 header writes tried
// and done, 2 header reads, 3 syncs, 6 and 7 reads and their bytes, 8 and 9 writes and their
// bytes, 10 and 11 free lists read and written, 12 to 15 allocations, blocks asked, blocks granted
// and requests met in full.
void heap_count(disk_heap1_stats_t *stats, int counter, uint64_t n) {
  if (stats != nullptr) __atomic_fetch_add(&stats->counter[counter], n, __ATOMIC_RELAXED);
}

// Replaces an I/O error's code with the heap's own. Lack of space and lack of memory keep distinct
// codes, so callers can tell them from damage; a null error passes through.
error_stack_t *heap_error(error_stack_t *es, int32_t code) {
  if (es == nullptr) return nullptr;
  int32_t c = es_get_code(es);
  es_set_code(es, c == ES_CODE_ENOSPC   ? DISK_HEAP1_ERROR_NO_SPACE
                  : c == ES_CODE_ENOMEM ? DISK_HEAP1_ERROR_NO_MEMORY
                                        : code);
  return es;
}

// An address is valid when it lies on the block grid that starts behind the file header. Address 0
// means none and passes only with none_ok. The heap's end itself passes too, so code that goes on
// to read blocks must check their extent separately.
bool heap_valid_address(const heap_io_t &io, uint64_t a, bool none_ok) {
  if (a == 0) return none_ok;
  return a >= DISK_HEAP1_HEADER_BYTES && a <= io.end &&
         (a - DISK_HEAP1_HEADER_BYTES) % io.block_size == 0;
}

// Reads n bytes at a block address, or the file header at address 0. *got is set even on failure,
// and a short read is an error unless partial_ok is set.
error_stack_t *heap_read_bytes(const heap_io_t &io, uint64_t address, void *buffer, uint64_t n,
                               int32_t bad_address_code, bool partial_ok, uint64_t *got) {
  // Address 0 skips the grid check, which divides by the block size; rs_disk_heap1_open reads the
  // header before it knows that size.
  if (address != 0 && !heap_valid_address(io, address, false))
    return es_new(bad_address_code, "Invalid block span address %" PRIu64 ".", (uint64_t)address);
  uint64_t read = 0;
  error_stack_t *es =
      rs_wrap_file_parallel_read_at(io.iostat, nullptr, nullptr, io.file, buffer, address, n, &read);
  if (got != nullptr) *got = read;
  if (es != nullptr) return heap_error(es, DISK_HEAP1_ERROR_READ);
  heap_count(io.stats, 6, 1);
  heap_count(io.stats, 7, read);
  if (address == 0) heap_count(io.stats, 2, 1);
  if (read < n && !partial_ok) return es_new(DISK_HEAP1_ERROR_READ, "Bad read size.");
  return nullptr;
}

// Address 0 is the file header and needs no place on the block grid; other addresses must be on
// it.
error_stack_t *heap_write_bytes(const heap_io_t &io, uint64_t address, const void *bytes, uint64_t n) {
  if (address != 0 && !heap_valid_address(io, address, false))
    return es_new(DISK_HEAP1_ERROR_WRITE, "Invalid block span address %" PRIu64 ".", (uint64_t)address);
  uint64_t written = 0;
  error_stack_t *es = rs_wrap_file_parallel_write_at(io.iostat, nullptr, nullptr, io.file, bytes, n,
                                                     address, &written);
  if (es != nullptr) return heap_error(es, DISK_HEAP1_ERROR_WRITE);
  heap_count(io.stats, 8, 1);
  heap_count(io.stats, 9, n);
  return nullptr;
}

// Gives the data bytes a span can hold. The first block loses 28 bytes of span header and 8 of
// framing, and 44 more when it carries a list header; later blocks lose 8. For s = 512 and 3
// blocks: 476 + 2 * 504 = 1484, or 1440 with the list header.
uint64_t heap_span_capacity(uint32_t s, uint64_t blocks, bool has_header) {
  if (blocks == 0) return 0;
  return (has_header ? s - 80 : s - 36) + (blocks - 1) * (s - 8);
}

// The inverse of heap_span_capacity: the fewest blocks that hold n bytes, at least 1 even for n =
// 0. For s = 512 without a list header, 1484 bytes give 1007 / 504 + 2 = 3 blocks, and 1485 give
// 1008 / 504 + 2 = 4.
uint64_t rs_disk_heap1_blocks_for(uint32_t s, uint64_t n, bool first_span) {
  uint64_t first = first_span ? s - 80 : s - 36;
  if (n <= first) return 1;
  return (n - first - 1) / (s - 8) + 2;
}

// Reads and checks one span. The first block is read alone because its header tells how many more
// there are. The caller's code marks a bad address or framing, so the same damage can be reported
// as a corrupt heap or as bad list data.
error_stack_t *heap_read_span(const heap_io_t &io, uint64_t a, int32_t code, heap_span_t *span) {
  uint32_t s = io.block_size;
  if (!heap_valid_address(io, a, false))
    return es_new(code, "Invalid block span address %" PRIu64 ".", (uint64_t)a);
  if (a + s > io.end) return es_new(DISK_HEAP1_ERROR_CORRUPT, "Attempt to read past end %s.", io.description);
  std::vector<unsigned char> first(s);
  error_stack_t *es = heap_read_bytes(io, a, first.data(), s, code, false, nullptr);
  if (es != nullptr) return es;
  const unsigned char *p = first.data();
  span->address = a;
  span->next = en_load_be64(p + 4);
  span->sequence = en_load_be32(p + 12);
  span->data_bytes = en_load_be32(p + 16);
  span->blocks = en_load_be32(p + 20);
  // Sequence 1 marks the first span of a data list, the one that carries the list header.
  span->has_header = span->sequence == 1;
  // Every block of a span holds one piece, so its blocks follow from its
  // data bytes; anything else is damage (and would size the read).
  if (en_load_be32(p) != DISK_HEAP1_SPAN_MAGIC1 || en_load_be32(p + 24) != DISK_HEAP1_SPAN_MAGIC2 ||
      span->next == a || span->blocks == 0 ||
      span->blocks != rs_disk_heap1_blocks_for(s, span->data_bytes, span->has_header))
    return es_new(code, "Invalid block_span header");
  uint64_t off = HEAP_SPAN_HEADER;
  if (span->has_header) {
    // The first piece's room, s - 80 here, is unsigned and would wrap for a smaller block.
    if (s < 80) RS_FAIL("Block size too small for first-block header!");
    const unsigned char *q = p + HEAP_SPAN_HEADER;
    uint32_t m1 = en_load_be32(q), m2 = en_load_be32(q + 40);
    // Both magics must be of the same kind; a head magic paired with a linked one is damage.
    bool head = m1 == DISK_HEAP1_HEAD_MAGIC1 && m2 == DISK_HEAP1_HEAD_MAGIC2;
    bool linked = m1 == DISK_HEAP1_LINKED_MAGIC1 && m2 == DISK_HEAP1_LINKED_MAGIC2;
    if (!head && !linked) return es_new(DISK_HEAP1_ERROR_DATA, "Invalid data_list header");
    span->head = head;
    span->list_block_size = en_load_be32(q + 4);
    span->spans = en_load_be32(q + 8);
    span->length = en_load_be32(q + 12);
    span->link = en_load_be64(q + 16);
    memcpy(span->md5, q + 24, 16);
    off += HEAP_LIST_HEADER;
  } else if (s < 36) {
    RS_FAIL("Block size too small for block header!");
  }
  span->data.clear();
  uint64_t remaining = span->data_bytes;
  // Takes one block's piece and appends its data. The trailer sits directly behind the data, not
  // at the block's end: a last piece of 10 bytes has it at offset 14. The take is capped by the
  // block's room, so the trailer test stays inside the block.
  auto piece = [&](const unsigned char *b, uint64_t cap) -> bool {
    uint64_t take = remaining < cap ? remaining : cap;
    if (en_load_be32(b) != DISK_HEAP1_PIECE_MAGIC || en_load_be32(b + 4 + take) != DISK_HEAP1_PIECE_TRAILER)
      return false;
    span->data.insert(span->data.end(), b + 4, b + 4 + take);
    remaining -= take;
    return true;
  };
  if (!piece(p + off, s - off - 8)) return es_new(code, "Invalid disk_block");
  if (span->blocks > 1) {
    uint64_t more = span->blocks - 1;
    // Checked before the buffer is sized, so a damaged block count cannot ask for more than the
    // heap holds.
    if ((io.end - a) / s < span->blocks)
      return es_new(DISK_HEAP1_ERROR_CORRUPT, "Attempt to read past end %s.", io.description);
    // The remaining blocks lie next to each other in the file, so one read fetches them.
    std::vector<unsigned char> rest(more * s);
    es = heap_read_bytes(io, a + s, rest.data(), rest.size(), code, false, nullptr);
    if (es != nullptr) return es;
    for (uint64_t i = 0; i < more; i++)
      if (!piece(rest.data() + i * s, s - 8)) return es_new(code, "Invalid disk_block");
  }
  if (remaining != 0) return es_new(DISK_HEAP1_ERROR_READ, "Not all block_span data read by disk_heap.");
  return nullptr;
}

// Encodes a span and writes it at span.address. A limit below span.blocks writes just that many
// leading blocks. span.blocks must be what rs_disk_heap1_blocks_for gives for the data, or
// heap_read_span will refuse the span later.
error_stack_t *heap_write_span(const heap_io_t &io, const heap_span_t &span, uint64_t limit) {
  uint32_t s = io.block_size;
  std::vector<unsigned char> buf(static_cast<uint64_t>(s) * span.blocks, 0);
  unsigned char *p = buf.data();
  en_store_be32(p, DISK_HEAP1_SPAN_MAGIC1);
  en_store_be64(p + 4, span.next);
  en_store_be32(p + 12, span.sequence);
  en_store_be32(p + 16, static_cast<uint32_t>(span.data.size()));
  en_store_be32(p + 20, span.blocks);
  en_store_be32(p + 24, DISK_HEAP1_SPAN_MAGIC2);
  uint64_t off = HEAP_SPAN_HEADER;
  if (span.has_header) {
    unsigned char *q = p + HEAP_SPAN_HEADER;
    en_store_be32(q, span.head ? DISK_HEAP1_HEAD_MAGIC1 : DISK_HEAP1_LINKED_MAGIC1);
    en_store_be32(q + 4, s);
    en_store_be32(q + 8, span.spans);
    en_store_be32(q + 12, span.length);
    en_store_be64(q + 16, span.link);
    memcpy(q + 24, span.md5, 16);
    en_store_be32(q + 40, span.head ? DISK_HEAP1_HEAD_MAGIC2 : DISK_HEAP1_LINKED_MAGIC2);
    off += HEAP_LIST_HEADER;
  }
  uint64_t done = 0, end = 0;
  // Blocks past the end of the data still get a magic and a trailer with nothing between.
  for (uint64_t b = 0; b < span.blocks; b++) {
    uint64_t at = b * s + (b == 0 ? off : 0);
    uint64_t cap = b == 0 ? s - off - 8 : s - 8;
    uint64_t take = span.data.size() - done < cap ? span.data.size() - done : cap;
    en_store_be32(p + at, DISK_HEAP1_PIECE_MAGIC);
    if (take > 0) memcpy(p + at + 4, span.data.data() + done, take);
    en_store_be32(p + at + 4 + take, DISK_HEAP1_PIECE_TRAILER);
    done += take;
    // Ends just past this block's trailer, so the unused tail of the last block is left out of the
    // write.
    end = at + 8 + take;
  }
  // Data left over here means span.blocks was too small; this is caught before anything is
  // written.
  if (done != span.data.size() || end > buf.size()) RS_FAIL("Bad serialisation.");
  // A limited write covers whole blocks, including the zeros that replace older content: limit 1
  // with s = 512 writes 512 bytes.
  if (limit < span.blocks) end = limit * s;
  return heap_write_bytes(io, span.address, p, end);
}

// Follows a data list from its first span at a and joins the pieces. *link and *head are set only
// on success, while *data may hold a part after a failure. When spans is given it collects the
// extents as they are read, so after an error it still names those reached.
error_stack_t *heap_read_list(const heap_io_t &io, uint64_t a, std::vector<unsigned char> *data,
                              uint64_t *link, bool *head, std::vector<heap_extent_t> *spans) {
  heap_span_t span;
  error_stack_t *es = heap_read_span(io, a, DISK_HEAP1_ERROR_DATA, &span);
  if (es != nullptr) return es;
  if (spans != nullptr) spans->push_back({span.address, span.blocks});
  if (!span.has_header) {
    es = es_new(DISK_HEAP1_ERROR_ARGUMENT, "Internal reference #15E80E66.");
    es_add(es, "No data_list information found in first block_span");
    return es;
  }
  // The length in the header bounds the data at each step, so a damaged chain is refused before it
  // grows further.
  if (span.data.size() > span.length)
    return corrupt2("Internal reference #813342A0.", "Too much data retrieved for data-list");
  *data = std::move(span.data);
  uint64_t next = span.next;
  // The first span counts as 1. With 3 spans in the header two more are read, and a next address
  // in the third is an error.
  for (uint32_t count = 1; next != 0; count++) {
    // A chain of spans never comes back on itself: at most the spans the
    // header names.
    if (count >= span.spans) return corrupt("Invalid data-list structure");
    heap_span_t more;
    es = heap_read_span(io, next, DISK_HEAP1_ERROR_DATA, &more);
    if (es != nullptr) return es;
    // Later spans must be plain ones. Another list's first span or a free list's span means the
    // chain has run into something else.
    if (more.has_header || more.sequence == DISK_HEAP1_FREE_SEQUENCE)
      return corrupt("Invalid data-list structure");
    if (spans != nullptr) spans->push_back({more.address, more.blocks});
    if (data->size() + more.data.size() > span.length)
      return corrupt2("Internal reference #7F74B0E8.", "Too much data retrieved for data-list");
    data->insert(data->end(), more.data.begin(), more.data.end());
    next = more.next;
  }
  // Data shorter than the header's length is as wrong as data that does
  // not match its MD5.
  if (data->size() != span.length || !sf_md5_check(data->data(), data->size(), span.md5))
    return es_new(DISK_HEAP1_ERROR_DATA, "Invalid disk heap user data");
  *link = span.link;
  *head = span.head;
  return nullptr;
}

// ---- public -------------------------------------------------------------

void rs_disk_heap1_check(const disk_heap1_t *h) {
  // Aborts on a null handle or on wrong magics at either end of the struct. rs_disk_heap1_free
  // overwrites both, so a handle used after that is likely to be caught here.
  if (h == nullptr) {
    RS_FAIL("Disk heap NULL.");
    return;
  }
  if (h->magic1 != DISK_HEAP1_MAGIC1) RS_FAIL("Disk heap MAG1 incorrect.");
  if (h->magic2 != DISK_HEAP1_MAGIC2) RS_FAIL("Disk heap MAG2 incorrect.");
}

// Punches holes in the file for the runs in the current free list; the older lists of the chain
// are not looked at. If a punch fails, the entries already done keep their mark and
// freed_since_release stays set, so the next call carries on from there.
error_stack_t *rs_disk_heap1_release_free(disk_heap1_t *h) {
  rs_disk_heap1_check(h);
  if (h->freed_since_release == 0) return nullptr;
  error_stack_t *es = nullptr;
  // The space reserved at create stays reserved; an entry whose space went
  // back already (it may have shrunk since, never grown) is passed over.
  for (uint32_t i = 0; es == nullptr && i < h->free_list.count; i++) {
    disk_heap1_free_entry_t &f = h->free_list.entries[i];
    if (f.released != 0) continue;
    const uint64_t end = f.address + uint64_t{f.blocks} * h->block_size;
    // Clips the hole to the space above min_allocation: with a reserve of 3000, a run from 1000 to
    // 5000 is punched from 3000. A run wholly below the reserve is marked without a punch.
    const uint64_t from = std::max(f.address, h->min_allocation);
    if (from < end) es = file_parallel_punch_hole(h->file, from, end - from);
    if (es == nullptr) f.released = 1;
  }
  if (es == nullptr) h->freed_since_release = 0;
  return es;
}

error_stack_t *rs_disk_heap1_write_header(disk_heap1_t *h, log_t *) {
  rs_disk_heap1_check(h);
  // Counts attempts, while the counter at the end counts successes.
  heap_count(h->stats, 0, 1);
  unsigned char p[DISK_HEAP1_HEADER_BYTES] = {0};
  en_store_be32(p, DISK_HEAP1_MAGIC1);
  en_store_be32(p + 4, h->version);
  en_store_be32(p + 8, h->block_size);
  en_store_be32(p + 12, h->growth);
  en_store_be64(p + 16, h->end);
  en_store_be64(p + 24, h->first_data_list);
  en_store_be64(p + 32, h->free_list_address);
  en_store_be64(p + 40, h->allocated_blocks);
  en_store_be64(p + 48, h->head_lists);
  en_store_be64(p + 56, h->linked_lists);
  en_store_be64(p + 64, h->stored_bytes);
  en_store_be64(p + 72, h->slack_bytes);
  en_store_be64(p + 80, h->free_list_count);
  en_store_be32(p + 88, DISK_HEAP1_MAGIC2);
  // The digest covers the 16 zero bytes as well, so a change to them fails the check at open.
  sf_md5_buffer(p, 108, p + 108);
  error_stack_t *es = heap_write_bytes(heap_io(h), 0, p, sizeof p);
  if (es == nullptr) heap_count(h->stats, 1, 1);
  return es;
}

// Builds a new heap file and closes it again; the caller then uses rs_disk_heap1_open. *heap_end
// stays 0 unless the file was written in full.
error_stack_t *rs_disk_heap1_create(const char *path, io_stat_t *iostat, uint32_t s,
                                    const disk_heap1_settings_t *settings, log_t *log,
                                    uint64_t *heap_end) {
  if (s < 84) RS_FAIL("Block data size too small.");
  if (s % 4 != 0) RS_FAIL("Block data size must be a multiple of %" PRIu64 ".", (uint64_t)4);
  if (heap_end == nullptr) RS_FAIL("Heap size pointer NULL.");
  *heap_end = 0;
  disk_heap1_t *h = heap_new(path, "Disk Heap File Creation");
  h->iostat = iostat;
  h->block_size = s;
  apply_settings(h, settings);
  uint32_t g = settings != nullptr ? settings->growth_blocks : 0;
  // Without a setting the heap grows by about 10 MiB at a time: for s = 4096, 1048575 / 4096 =
  // 255, and 255 * 10 + 10 = 2560 blocks.
  h->growth = g != 0 ? g : (1048575 / s) * 10 + 10;
  // An existing file at the path is removed. The result is dropped because there is usually
  // nothing to delete.
  es_free(rs_wrap_file_delete(iostat, log, nullptr, path, strlen(path), FT_K_FILE));
  uint64_t d = static_cast<uint64_t>(s) * (g != 0 ? g : 1);
  uint64_t r = d + DISK_HEAP1_HEADER_BYTES > h->min_allocation ? d + DISK_HEAP1_HEADER_BYTES
                                                                : h->min_allocation;
  error_stack_t *es = heap_error(
      rs_wrap_file_create_allocated(iostat, log, nullptr, path, r - (r - d - DISK_HEAP1_HEADER_BYTES) % d,
                                    FT_K_FILE, false, false),
      DISK_HEAP1_ERROR_OPEN);
  if (es == nullptr)
    es = heap_error(rs_wrap_file_parallel_open(iostat, log, nullptr, &h->file, path,
                                               FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED),
                    DISK_HEAP1_ERROR_OPEN);
  if (es == nullptr) {
    unsigned char zeros[DISK_HEAP1_HEADER_BYTES] = {0};
    es = heap_write_bytes(heap_io(h), 0, zeros, sizeof zeros);
    // extend adds its blocks to the end, so starting here puts the first block right behind the
    // header.
    h->end = DISK_HEAP1_HEADER_BYTES;
  }
  if (es == nullptr) es = extend(h, log, false);
  if (es == nullptr) {
    uint64_t blocks = (h->end - DISK_HEAP1_HEADER_BYTES) / s;
    if (blocks < 1) RS_FAIL("Attempt to add no space.");
    if ((h->end - DISK_HEAP1_HEADER_BYTES) % s != 0) RS_FAIL("Attempt to add fractional blocks.");
    // The first free run is stored as a single entry with a 32-bit block count.
    if (blocks > UINT32_MAX) es = corrupt("New free space too big.");
    if (es == nullptr) {
      // The free list lives in the heap it describes and takes the first blocks, or the whole heap
      // if that is smaller. With 2560 blocks and a list of 100, the one free entry starts at block
      // 100 and has 2460.
      uint32_t l = h->free_list_blocks < blocks ? h->free_list_blocks : static_cast<uint32_t>(blocks);
      list_reset(&h->free_list, list_capacity(s, l), DISK_HEAP1_HEADER_BYTES, l, 0);
      // The list's own blocks count as allocated.
      h->allocated_blocks = l;
      if (blocks > l) {
        bool taken = false;
        es = list_insert(&h->free_list, s, DISK_HEAP1_HEADER_BYTES + static_cast<uint64_t>(l) * s,
                         static_cast<uint32_t>(blocks - l), &taken);
        if (es == nullptr && !taken) es = corrupt("Free list too small for the heap.");
      }
      h->free_list_count = 1;
      h->free_list_address = DISK_HEAP1_HEADER_BYTES;
    }
  }
  // The list goes to disk before the header that names its address.
  if (es == nullptr) es = write_free_list(h);
  if (es == nullptr) es = rs_disk_heap1_write_header(h, log);
  if (es == nullptr) *heap_end = h->end;
  // Closes the file and frees the handle whether or not the steps above succeeded.
  return es_merge(es, rs_disk_heap1_free(h));
}

// Opens an existing heap; *heap stays null on failure. The header is checked first, then the
// file's length against it, then the current free list is loaded. Older lists are read later, when
// rs_disk_heap1_allocate needs them.
error_stack_t *rs_disk_heap1_open(disk_heap1_t **heap, const char *display,
                                  const disk_heap1_settings_t *settings, io_stat_t *iostat,
                                  log_t *log, const char *path) {
  if (heap == nullptr) RS_FAIL("Attempt to open from NULL pointer");
  *heap = nullptr;
  std::string description = display != nullptr ? display : std::string("Disk heap at ") + path;
  disk_heap1_t *h = heap_new(path, description.c_str());
  h->iostat = iostat;
  apply_settings(h, settings);
  error_stack_t *es = heap_error(rs_wrap_file_parallel_open(iostat, log, nullptr, &h->file, path,
                                                            FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED),
                                 DISK_HEAP1_ERROR_OPEN);
  unsigned char p[DISK_HEAP1_HEADER_BYTES];
  if (es == nullptr) {
    // The handle's block size and end are still 0 here, so this copy is good only for the read at
    // address 0.
    heap_io_t io = heap_io(h);
    es = heap_read_bytes(io, 0, p, sizeof p, DISK_HEAP1_ERROR_READ, false, nullptr);
  }
  if (es == nullptr) {
    // The digest comes first, so no field of a damaged header is looked at.
    if (!sf_md5_check(p, 108, p + 108))
      es = corrupt2("Internal reference #ED281674.", "Corrupt disk heap header.");
    else if (en_load_be32(p) != DISK_HEAP1_MAGIC1 || en_load_be32(p + 88) != DISK_HEAP1_MAGIC2)
      es = corrupt2("Internal reference #F515FB8E.", "Corrupt disk heap header.");
  }
  if (es == nullptr) {
    h->version = en_load_be32(p + 4);
    h->block_size = en_load_be32(p + 8);
    h->growth = en_load_be32(p + 12);
    h->end = en_load_be64(p + 16);
    h->first_data_list = en_load_be64(p + 24);
    h->free_list_address = en_load_be64(p + 32);
    h->allocated_blocks = en_load_be64(p + 40);
    h->head_lists = en_load_be64(p + 48);
    h->linked_lists = en_load_be64(p + 56);
    h->stored_bytes = en_load_be64(p + 64);
    h->slack_bytes = en_load_be64(p + 72);
    h->free_list_count = en_load_be64(p + 80);
    // A block size the span codec cannot work with, or an end off the block
    // grid, is damage like any other.
    if (h->block_size < 84 || h->block_size % 4 != 0 || h->end < DISK_HEAP1_HEADER_BYTES ||
        (h->end - DISK_HEAP1_HEADER_BYTES) % h->block_size != 0)
      es = corrupt2("Internal reference #F515FB8E.", "Corrupt disk heap header.");
  }
  // A growth setting overrides the stored one and is saved with the next header write.
  if (es == nullptr && settings != nullptr && settings->growth_blocks != 0)
    h->growth = settings->growth_blocks;
  if (es == nullptr) {
    uint64_t size = 0;
    es = heap_error(rs_wrap_file_parallel_length(iostat, log, nullptr, h->file, &size),
                    DISK_HEAP1_ERROR_READ);
    // The file grows before the header that records it is written, and
    // nothing goes into the growth until then: a stop between the two
    // leaves bytes past the end that no list or free list names.
    if (es == nullptr && size > h->end) {
      es = heap_error(rs_wrap_file_parallel_truncate(iostat, log, nullptr, h->file, h->end), DISK_HEAP1_ERROR_WRITE);
      if (es == nullptr && log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "%s was %" PRIu64 " bytes, cut back to the %" PRIu64 " its header records.",
                   rope_str(h->description), size, (uint64_t)h->end);
      size = h->end;
    }
    // A file shorter than its recorded end has lost blocks and cannot be mended by cutting.
    if (es == nullptr && size != h->end)
      es = es_new(DISK_HEAP1_ERROR_CORRUPT, "%s corrupt, length mismatch.", rope_str(h->description));
  }
  // A free list address of 0 means the heap has no list on disk, and the one in memory stays
  // empty.
  if (es == nullptr && h->free_list_address != 0)
    es = heap_read_free_list(heap_io(h), h->free_list_address, &h->free_list);
  if (es != nullptr) {
    // Closes the file if it was opened. The close error is dropped so that the first error is the
    // one reported.
    es_free(rs_disk_heap1_free(h));
    return es;
  }
  *heap = h;
  return nullptr;
}

// Writes the header and then the current free list, which also saves frees that were so far only
// in memory. The handle is gone afterwards even when an error is returned.
error_stack_t *rs_disk_heap1_close(disk_heap1_t *h, log_t *log) {
  rs_disk_heap1_check(h);
  error_stack_t *es = rs_disk_heap1_write_header(h, log);
  if (es == nullptr && h->free_list_address != 0) es = write_free_list(h);
  return es_merge(es, rs_disk_heap1_free(h));
}

// Closes the file and releases the handle without writing anything, so changes held only in memory
// are lost. The iostat belongs to the caller and is left alone.
error_stack_t *rs_disk_heap1_free(disk_heap1_t *h) {
  rs_disk_heap1_check(h);
  error_stack_t *es = nullptr;
  if (h->file != nullptr) {
    es = rs_wrap_file_parallel_close(h->iostat, nullptr, nullptr, h->file);
    if (es != nullptr) {
      es_add(es, "Unable to close disk heap file.");
      es_set_code(es, DISK_HEAP1_ERROR_WRITE);
    }
  }
  mem_free(h->free_list.entries);
  rope_destroy(h->path);
  rope_destroy(h->description);
  mem_free(h->stats);
  h->magic1 = DISK_HEAP1_MAGIC1_FREED;
  h->magic2 = DISK_HEAP1_MAGIC2_FREED;
  mem_free(h);
  return es;
}

error_stack_t *rs_disk_heap1_close_and_delete(disk_heap1_t *h, log_t *log) {
  rs_disk_heap1_check(h);
  // Copied because the close destroys the handle's path.
  std::string path = rope_str(h->path);
  error_stack_t *es = rs_disk_heap1_close(h, log);
  // A failed delete is not reported; the caller sees the close error alone.
  es_free(rs_wrap_file_delete(nullptr, log, nullptr, path.c_str(), path.size(), FT_K_FILE));
  return es;
}

// Brings bytes already written to stable storage. It does not write the header or the free list,
// so frees held in memory are not covered.
error_stack_t *rs_disk_heap1_sync(disk_heap1_t *h, log_t *log) {
  rs_disk_heap1_check(h);
  int done = 0;
  error_stack_t *es = file_parallel_reopen_reconstructed(h->file, &done);
  // In this case the file is closed and opened again by its path, in place of the flush and sync.
  if (es == nullptr && done) {
    es_free(rs_wrap_file_parallel_close(h->iostat, log, nullptr, h->file));
    // Cleared so that, if the open fails, rs_disk_heap1_free does not close the same file a second
    // time.
    h->file = nullptr;
    es = rs_wrap_file_parallel_open(h->iostat, log, nullptr, &h->file, rope_str(h->path),
                                    FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  } else if (es == nullptr) {
    es = rs_wrap_file_parallel_flush(h->iostat, log, nullptr, h->file);
    if (es != nullptr) {
      es_add(es, "Unable to flush disk heap to disk.");
    } else {
      es = rs_wrap_file_parallel_sync(h->iostat, log, nullptr, h->file);
      if (es != nullptr) es_add(es, "Unable to sync disk heap to disk.");
    }
  }
  if (es == nullptr) heap_count(h->stats, 3, 1);
  return heap_error(es, DISK_HEAP1_ERROR_WRITE);
}

// True only when the check worked and found no file; a failed check counts as not absent.
bool rs_disk_heap1_absent(const char *path) {
  int exists = 0;
  error_stack_t *es = rs_wrap_file_exists(nullptr, nullptr, nullptr, path, &exists);
  bool absent = es == nullptr && !exists;
  es_free(es);
  return absent;
}

error_stack_t *rs_disk_heap1_file_size(const char *path, uint64_t *size, io_stat_t *iostat,
                                       log_t *log) {
  if (size == nullptr) RS_FAIL("NULL p_size supplied.");
  *size = 0;
  error_stack_t *es = rs_wrap_file_size(iostat, log, nullptr, path, size);
  // A missing file is no error here and leaves the size at 0.
  if (es != nullptr && es_get_code(es) == ES_CODE_ENOENT) {
    es_free(es);
    return nullptr;
  }
  return heap_error(es, DISK_HEAP1_ERROR_READ);
}

uint64_t rs_disk_heap1_size(const disk_heap1_t *h) {
  rs_disk_heap1_check(h);
  // This is the end held in the handle, header included, and not a query of the file.
  return h->end;
}

uint64_t rs_disk_heap1_data_list_count(const disk_heap1_t *h) {
  rs_disk_heap1_check(h);
  return h->head_lists;
}

// Takes up to a blocks from one free run and writes the current list. The run may be shorter than
// asked, so callers must use *granted and call again for the rest. The allocated count changes in
// memory and reaches the disk with the next header write.
error_stack_t *rs_disk_heap1_allocate(disk_heap1_t *h, log_t *log, uint32_t a, uint64_t *address,
                                      uint32_t *granted) {
  rs_disk_heap1_check(h);
  *address = 0;
  *granted = 0;
  uint32_t s = h->block_size;
  disk_heap1_free_list_t &cur = h->free_list;
  if (cur.count == 0) {
    if (cur.next != 0) {
      // Zeroed so that list_reset, which frees the old array, gets a null pointer.
      disk_heap1_free_list_t older = {nullptr, 0, 0, 0, 0, 0};
      error_stack_t *es = heap_read_free_list(heap_io(h), cur.next, &older);
      if (es != nullptr) {
        mem_free(older.entries);
        return es;
      }
      bool taken = false;
      // The current list is empty, so its own span is of no more use and is offered to the older
      // list as free space.
      es = list_insert(&older, s, cur.address, cur.blocks, &taken);
      if (es != nullptr) {
        mem_free(older.entries);
        return es;
      }
      if (taken) {
        // The older list is current now; the header says so before that
        // list (holding the emptied one's span) is written, so a stop in
        // between loses a span rather than giving it out twice.
        mem_free(cur.entries);
        // Hands over the older list's array with the struct, so older must not be freed after
        // this.
        cur = older;
        // What this list's span holds past its present data has not been tracked, so its first
        // write covers the span whole.
        h->free_list_extent = 0;
        h->free_list_address = cur.address;
        h->free_list_count--;
        es = rs_disk_heap1_write_header(h, log);
        if (es != nullptr) return es;
      } else {
        // The older list is full and cannot take the emptied span, so the current list stays and
        // borrows one run from it.
        uint32_t i = choose(older, a);
        disk_heap1_free_entry_t e = older.entries[i];
        remove_at(&older, i);
        // write_free_list works on the list in the handle, so the older one takes that place for
        // the call. It must reach the disk without the run before the run is used, or both lists
        // could name the same blocks after a stop.
        std::swap(cur, older);
        // The extent belongs to the current list's span. It is set aside while the older list is
        // written and put back after.
        uint64_t extent = h->free_list_extent;
        h->free_list_extent = 0;
        es = write_free_list(h);  // the older list without that entry, whole
        h->free_list_extent = extent;
        std::swap(cur, older);
        mem_free(older.entries);
        if (es != nullptr) return es;
        insert_at(&cur, 0, e.address, e.blocks);
      }
    } else {
      // There is no older list to turn to, so the file grows and the new space becomes the one
      // entry.
      error_stack_t *es = extend(h, log, true);
      if (es != nullptr) return es;
    }
  }
  heap_count(h->stats, 12, 1);
  heap_count(h->stats, 13, a);
  uint32_t i = choose(cur, a);
  disk_heap1_free_entry_t &e = cur.entries[i];
  *address = e.address;
  if (e.blocks > a) {
    *granted = a;
    // The front of the run is handed out and the rest stays: 4 of 10 blocks at A leave 6 at A + 4
    // * s. Address order holds, and the released mark stays true for the smaller run.
    e.address += static_cast<uint64_t>(a) * s;
    e.blocks -= a;
  } else {
    *granted = e.blocks;
    // Comes after the reads of e, which refers to this slot and would show the next entry once the
    // tail has moved.
    remove_at(&cur, i);
  }
  heap_count(h->stats, 14, *granted);
  if (*granted == a) heap_count(h->stats, 15, 1);
  h->allocated_blocks += *granted;
  return write_free_list(h);
}

// Returns a run to the current free list. When it fits, the change stays in memory until that list
// is next written; otherwise a new list is started and written at once. h->allocated_blocks is
// left to the caller, as heap_reclaim_unheld shows.
error_stack_t *rs_disk_heap1_add_free_span(disk_heap1_t *h, log_t *log, uint64_t address,
                                           uint32_t blocks) {
  rs_disk_heap1_check(h);
  if (blocks == 0) RS_FAIL("Attempt to add a zero length entry.");
  // Ensures that address plus length does not wrap, which list_insert relies on when it compares
  // ends.
  if (address > UINT64_MAX - static_cast<uint64_t>(blocks) * h->block_size)
    RS_FAIL("Adding span with end too big.");
  h->freed_since_release = 1;
  bool taken = false;
  error_stack_t *es = list_insert(&h->free_list, h->block_size, address, blocks, &taken);
  if (es != nullptr || taken) return es;
  uint64_t at = 0;
  uint32_t got = 0;
  // The full list gives up blocks for the span of the new one. Fewer than asked will do, since the
  // new list's capacity is worked out from what was granted.
  es = rs_disk_heap1_allocate(h, log, h->free_list_blocks, &at, &got);
  if (es != nullptr) return es;
  if (got > h->free_list_blocks) RS_FAIL("Blocks allocated mismatch.");
  disk_heap1_free_list_t old = h->free_list;
  // old now owns the entry array; without this, list_reset would free it.
  h->free_list.entries = nullptr;
  // The new list names the full one as its next, so that rs_disk_heap1_allocate finds it once the
  // new list is empty.
  list_reset(&h->free_list, list_capacity(h->block_size, got), at, got, old.address);
  uint64_t old_extent = h->free_list_extent;
  h->free_list_extent = 0;
  h->free_list_address = at;
  h->free_list_count++;
  es = rs_disk_heap1_write_header(h, log);
  if (es == nullptr) {
    // Puts the full list back in the handle for one write, with the extent that belongs to its
    // span, and then takes it out again.
    std::swap(h->free_list, old);
    h->free_list_extent = old_extent;
    es = write_free_list(h);
    // The write just set the extent to the full list's. The new list has not been written yet, so
    // it starts again at 0.
    h->free_list_extent = 0;
    std::swap(h->free_list, old);
  }
  mem_free(old.entries);
  if (es != nullptr) return es;
  // The first attempt changed nothing, so the same run can go into the new, empty list.
  es = list_insert(&h->free_list, h->block_size, address, blocks, &taken);
  if (es != nullptr || !taken) RS_FAIL("Unexpected failure to add span to free list.");
  return write_free_list(h);
}

// Makes a map with one bit per block behind the header, none of them held. A heap that ends at its
// header gives an empty map.
heap_held_t heap_held(uint32_t s, uint64_t end) {
  heap_held_t held{s, {}};
  held.bits.assign(end > DISK_HEAP1_HEADER_BYTES ? (end - DISK_HEAP1_HEADER_BYTES) / s : 0, false);
  return held;
}

// Marks the blocks of a run as held: 2 blocks starting at block 3 set bits 3 and 4. Blocks beyond
// the map are ignored, as is an address inside the file header.
void heap_hold(heap_held_t *held, const heap_extent_t &run) {
  if (run.address < DISK_HEAP1_HEADER_BYTES) return;
  const uint64_t first = (run.address - DISK_HEAP1_HEADER_BYTES) / held->block_size;
  for (uint64_t b = first; b < held->bits.size() && b - first < run.blocks; b++) held->bits[b] = true;
}

// A free goes into the current list in memory and reaches the disk only
// when that list is next written, and a delete zeroes its first block
// before that: a stop in between leaves spans that no list holds and no
// head reaches. The verify, which walks every chain, gives them back.
error_stack_t *heap_reclaim_unheld(disk_heap1_t *h, log_t *log, const heap_held_t &held, uint64_t *reclaimed) {
  // The map must already mark the blocks of data lists, of free runs and of the free lists' own
  // spans. A block left unmarked is taken as free and will be given out again.
  rs_disk_heap1_check(h);
  *reclaimed = 0;
  const uint32_t s = h->block_size;
  const std::vector<bool> &in_use = held.bits;
  const uint64_t blocks = in_use.size();
  std::vector<heap_extent_t> runs;
  // Gathers neighbouring unheld blocks into runs. With blocks 0, 1 and 4 held out of 6, the runs
  // are block 2 with 2 blocks and block 5 with 1.
  for (uint64_t b = 0; b < blocks;) {
    if (in_use[b]) {
      b++;
      continue;
    }
    uint64_t n = 1;
    while (b + n < blocks && !in_use[b + n] && n < UINT32_MAX) n++;
    // A run is cut at UINT32_MAX blocks because a free entry stores its count in 32 bits, which
    // also makes the cast below exact.
    runs.push_back({DISK_HEAP1_HEADER_BYTES + b * s, n});
    b += n;
  }
  if (runs.empty()) return nullptr;
  error_stack_t *es = nullptr;
  for (const heap_extent_t &r : runs) {
    es = rs_disk_heap1_add_free_span(h, log, r.address, static_cast<uint32_t>(r.blocks));
    // Runs given back before the failure stay in the free list, and *reclaimed tells how many
    // blocks they hold.
    if (es != nullptr) return es;
    *reclaimed += r.blocks;
  }
  // The stored count may be lower than what was found, so it stops at 0 and does not wrap.
  h->allocated_blocks -= h->allocated_blocks < *reclaimed ? h->allocated_blocks : *reclaimed;
  // rs_disk_heap1_add_free_span may have left its changes in memory, so the list is written here
  // and the header with the new count follows.
  es = write_free_list(h);
  if (es == nullptr) es = rs_disk_heap1_write_header(h, log);
  if (es == nullptr && log != nullptr)
    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
               "Reclaimed %" PRIu64 " blocks in %" PRIu64 " spans of %s that no free list held and no data list used.",
               *reclaimed, (uint64_t)runs.size(), rope_str(h->description));
  return es;
}
