// rs_disk_heap1_data: the heap's data lists: store (single, appended, as a
// chain of blocks), read, overwrite in place, delete one or a chain.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "lib_quillon_c/store/rs_disk_heap1_internal.h"
#include "lib_quillon_c/text/block.h"

namespace {

// Stores, reads, rewrites and deletes data lists, each a run of spans joined by next addresses,
// with lists joined into chains by the link in their first span. Storing goes through store_list,
// which allocates spans, fills them and writes the first one last, so a list header reaches disk
// only after the spans it leads to. Deleting goes through free_spans and then count_down, which
// lowers the list counters. These paths share the counters in the heap struct and end by writing
// the heap header, so memory and disk agree after success. Addresses are byte offsets, and 0 means
// none.
error_stack_t *error2(int32_t code, const char *reference, const char *text) {
  error_stack_t *es = es_new(code, "%s", reference);
  es_add(es, "%s", text);
  return es;
}

const char kNoList[] = "No data_list information found in first block_span";

// Bytes of the span's blocks that hold no list data, with headers counted as slack. Three
// 4096-byte blocks holding 10000 data bytes give 12288 - 10000 = 2288. The product is taken in 64
// bits, since both factors are 32-bit.
uint64_t span_slack(uint32_t s, const heap_span_t &span) {
  return static_cast<uint64_t>(s) * span.blocks - span.data.size();
}

// Places the data in spans taken from the free lists (the first carries the
// data-list header) and writes them, the first span last.
error_stack_t *store_list(disk_heap1_t *h, log_t *log, const unsigned char *data, uint64_t n,
                          bool head, uint64_t link, uint64_t *address) {
  // A link of 0 passes this test and means that no list follows.
  if (link > h->end) RS_FAIL("Bad linked address.");
  if (n > UINT32_MAX) RS_FAIL("Data block length must be %u or less.", UINT32_MAX);
  uint32_t s = h->block_size;
  heap_io_t io = heap_io(h);
  heap_span_t first;
  // Computed in 64 bits and capped for the 32-bit allocator argument. The allocator may grant
  // fewer blocks than asked, and the loop below then takes further spans until all the data is
  // placed.
  uint64_t need = rs_disk_heap1_blocks_for(s, n, true);
  uint32_t got = 0;
  error_stack_t *es = rs_disk_heap1_allocate(h, log, need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need),
                                             &first.address, &got);
  if (es != nullptr) return es;
  io = heap_io(h);  // an allocation may have extended the heap
  first.blocks = got;
  first.sequence = 1;
  first.has_header = true;
  first.head = head;
  first.link = link;
  uint64_t offset = heap_span_capacity(s, got, true) < n ? heap_span_capacity(s, got, true) : n;
  first.data.assign(data, data + offset);
  // The bytes placed must need exactly the blocks granted. A grant with a block to spare would
  // leave the span's block count at odds with what its data implies.
  if (rs_disk_heap1_blocks_for(s, offset, true) != got) RS_FAIL("First span space allocation error.");
  uint32_t spans = 1;
  uint64_t slack = span_slack(s, first);
  heap_span_t previous;
  bool have_previous = false;
  // Runs only when the first span could not hold everything. A span can't be written until its
  // successor's address is known, so each pass writes the span of the pass before and holds the
  // new one back. With spans A, B and C, A gets B's address in memory, B is written once C is
  // allocated, C is written after the loop with next 0, and A goes out at the end.
  while (offset < n) {
    heap_span_t span;
    need = rs_disk_heap1_blocks_for(s, n - offset, false);
    es = rs_disk_heap1_allocate(h, log, need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need),
                                &span.address, &got);
    if (es != nullptr) return es;
    io = heap_io(h);
    span.blocks = got;
    // The first span has sequence 1, so these count from 2, and the final value of spans is the
    // total recorded in the list header.
    span.sequence = ++spans;
    uint64_t take = heap_span_capacity(s, got, false);
    if (take > n - offset) take = n - offset;
    span.data.assign(data + offset, data + offset + take);
    if (rs_disk_heap1_blocks_for(s, take, false) != got) RS_FAIL("Non-first span space allocation error.");
    offset += take;
    slack += span_slack(s, span);
    if (have_previous) {
      previous.next = span.address;
      es = heap_write_span(io, previous);
      if (es != nullptr) return es;
    } else {
      first.next = span.address;
    }
    previous = std::move(span);
    have_previous = true;
  }
  if (have_previous) {
    previous.next = 0;
    es = heap_write_span(io, previous);
    if (es != nullptr) return es;
  }
  first.length = static_cast<uint32_t>(n);
  first.list_block_size = s;
  first.spans = spans;
  // The digest covers the whole list's data, not just the first span's, so it has to be taken over
  // the caller's buffer.
  sf_md5_buffer(data, n, first.md5);
  es = heap_write_span(io, first);
  if (es != nullptr) return es;
  if (head)
    h->head_lists++;
  else
    h->linked_lists++;
  // Filled only while no first list is recorded. count_down sets it back to 0 when that list is
  // deleted, and the next store then takes the place.
  if (h->first_data_list == 0) h->first_data_list = first.address;
  h->stored_bytes += n;
  h->slack_bytes += slack;
  *address = first.address;
  return rs_disk_heap1_write_header(h, log);
}

// Gives the spans of the data list at address back, zeroing the first block
// so that a scan no longer finds it.
error_stack_t *free_spans(disk_heap1_t *h, log_t *log, uint64_t address, bool *head) {
  heap_io_t io = heap_io(h);
  uint32_t s = h->block_size;
  uint64_t next = address;
  bool first = true;
  // The span is read into memory before its blocks are given up, so next is still known after the
  // block on disk is zeroed or reused. The count bounds the walk at 2^32 spans, which ends a loop
  // of next addresses.
  for (uint64_t count = 0; next != 0; count++) {
    heap_span_t span;
    error_stack_t *es = heap_read_span(io, next, DISK_HEAP1_ERROR_DATA, &span);
    if (es != nullptr) return es;
    if (first) {
      // Tested on the first pass, before anything is zeroed or freed, so an address in the middle
      // of a list is refused with the heap unchanged. On later passes a header means the walk has
      // run into another list, which is treated as corruption.
      if (!span.has_header) return error2(DISK_HEAP1_ERROR_ARGUMENT, "Internal reference #9EE948D5.", kNoList);
      *head = span.head;
    } else if (span.has_header || count >= (1ull << 32)) {
      return es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
    }
    if (span.has_header) {
      std::vector<unsigned char> zeros(s, 0);
      es = heap_write_bytes(io, span.address, zeros.data(), s);
      if (es != nullptr) return es;
    }
    es = rs_disk_heap1_add_free_span(h, log, span.address, span.blocks);
    if (es != nullptr) return es;
    // The counters stop at 0 instead of wrapping: an allocated count of 2 less a span of 3 blocks
    // gives 0. The same holds for the stored and slack bytes below.
    h->allocated_blocks -= h->allocated_blocks < span.blocks ? h->allocated_blocks : span.blocks;
    h->stored_bytes -= h->stored_bytes < span.data.size() ? h->stored_bytes : span.data.size();
    uint64_t slack = span_slack(s, span);
    h->slack_bytes -= h->slack_bytes < slack ? h->slack_bytes : slack;
    // The header goes out after every span, so a failure further along the list leaves the spans
    // already freed accounted for on disk.
    es = rs_disk_heap1_write_header(h, log);
    if (es != nullptr) return es;
    next = span.next;
    first = false;
  }
  return nullptr;
}

// Completes what free_spans leaves undone: that function adjusts blocks and bytes, while the
// number of lists and the recorded first list are settled here, once the whole list is gone.
void count_down(disk_heap1_t *h, bool head, uint64_t address) {
  uint64_t &counter = head ? h->head_lists : h->linked_lists;
  if (counter > 0) counter--;
  if (h->first_data_list == address) h->first_data_list = 0;
}

// Reads a span that must start a data list. A failed read is reported as a bad argument, since the
// address came from the caller, except for the no-space and no-memory codes, which say nothing
// about the address and are kept.
error_stack_t *read_first_span(disk_heap1_t *h, uint64_t address, const char *reference,
                               heap_span_t *span) {
  error_stack_t *es = heap_read_span(heap_io(h), address, DISK_HEAP1_ERROR_DATA, span);
  if (es != nullptr) {
    int32_t code = es_get_code(es);
    if (code != DISK_HEAP1_ERROR_NO_SPACE && code != DISK_HEAP1_ERROR_NO_MEMORY)
      es_set_code(es, DISK_HEAP1_ERROR_ARGUMENT);
    return es;
  }
  if (!span->has_header) return error2(DISK_HEAP1_ERROR_ARGUMENT, reference, kNoList);
  return nullptr;
}

// Hands the caller a copy of its own from mem_alloc, to be released with mem_free. An empty list
// gives a null pointer and length 0 with no error, so callers must not take null for failure.
error_stack_t *out_data(const std::vector<unsigned char> &bytes, void **data, uint64_t *length) {
  *length = bytes.size();
  *data = nullptr;
  if (!bytes.empty()) {
    *data = mem_alloc(bytes.size());
    memcpy(*data, bytes.data(), bytes.size());
  }
  return nullptr;
}

}  // namespace

error_stack_t *rs_disk_heap1_store(disk_heap1_t *h, log_t *log, const void *data, uint64_t length,
                                   uint64_t link, uint64_t *address) {
  rs_disk_heap1_check(h);
  *address = 0;
  return store_list(h, log, static_cast<const unsigned char *>(data), length, true, link, address);
}

// On entry *address names the list to extend, and on success it becomes the new list, so repeated
// calls with the same variable grow a chain. On failure it keeps its old value.
error_stack_t *rs_disk_heap1_append(disk_heap1_t *h, log_t *log, uint64_t *address, const void *data,
                                    uint64_t length) {
  rs_disk_heap1_check(h);
  heap_span_t old;
  error_stack_t *es = read_first_span(h, *address, "Internal reference #1EFB3080.", &old);
  if (es != nullptr) return es;
  // Only the last list of a chain can be extended. Replacing a link already set would cut off the
  // lists behind it.
  if (old.link != 0)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "Datalist already has linked data_list.");
  uint64_t added = 0;
  es = store_list(h, log, static_cast<const unsigned char *>(data), length, false, 0, &added);
  if (es != nullptr) return es;
  old.link = added;
  // The new list is fully on disk before the old first span is rewritten to point to it, so the
  // link never leads to unwritten data.
  es = heap_write_span(heap_io(h), old);
  if (es != nullptr) return es;
  *address = added;
  return nullptr;
}

error_stack_t *rs_disk_heap1_store_array(disk_heap1_t *h, log_t *log, const array_t *blocks,
                                         array_t *addresses) {
  rs_disk_heap1_check(h);
  uint64_t k = array_count(blocks);
  if (k == 0) RS_FAIL("No data blocks supplied.");
  if (array_count(addresses) != k)
    RS_FAIL("Length of p_addresses must exactly match length of p_data_blocks.");
  // Every length is tested before the first store, so an oversized block is caught while the heap
  // is still untouched.
  for (uint64_t i = 0; i < k; i++)
    if (static_cast<const block_t *>(array_get(blocks, i))->length > UINT32_MAX)
      RS_FAIL("Data block length must be %u or less.", UINT32_MAX);
  error_stack_t *es = nullptr;
  uint64_t link = 0, last_stored = 0;
  // Stored from last to first because each list needs its successor's address as its link. For
  // three blocks, index 2 is stored with link 0, index 1 links to it, and index 0 links to index 1
  // and is the only head. A scan looks for head magics, so it finds nothing of the chain until all
  // of it is stored.
  for (uint64_t i = k; i-- > 0 && es == nullptr;) {
    const block_t *b = static_cast<const block_t *>(array_get(blocks, i));
    uint64_t at = 0;
    es = store_list(h, log, static_cast<const unsigned char *>(b->address), b->length, i == 0, link,
                    &at);
    if (es == nullptr) {
      array_set(addresses, i, &at);
      link = at;
      last_stored = at;
    }
  }
  if (es == nullptr) {
    // Counter 5 counts completed array stores, and counter 4 sums the distance from the first list
    // to the second. The subtraction is unsigned and wraps when the second lies lower, and the
    // dump casts counters to signed.
    heap_count(h->stats, 5, 1);
    if (k > 1)
      heap_count(h->stats, 4,
                 *static_cast<uint64_t *>(array_get(addresses, 1)) -
                     *static_cast<uint64_t *>(array_get(addresses, 0)));
    return nullptr;
  }
  // Roll back: free what this call stored, from the last one along its links.
  uint64_t next = last_stored;
  while (next != 0) {
    heap_span_t span;
    // Read before free_spans zeroes the block, because the link to the list stored before this one
    // is needed to go on.
    error_stack_t *re = heap_read_span(heap_io(h), next, DISK_HEAP1_ERROR_DATA, &span);
    bool head = false;
    if (re == nullptr) re = free_spans(h, log, next, &head);
    if (re != nullptr) {
      if (log != nullptr)
        log_printf(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                   "Unable to roll-back failed disk heap array write at address %" PRIu64 ".",
                   (uint64_t)next);
      // A failed roll-back is only logged. The caller gets the error that stopped the store, which
      // is also why the result of the header write below is dropped.
      es_free(re);
      break;
    }
    count_down(h, head, next);
    next = span.link;
  }
  es_free(rs_disk_heap1_write_header(h, log));
  return es;
}

// Reads one list, not the chain. *link receives the address of the following list, or 0 at the
// end, and the caller passes it back in to go on.
error_stack_t *rs_disk_heap1_read(disk_heap1_t *h, log_t *log, uint64_t address, void **data,
                                  uint64_t *length, uint64_t *link) {
  rs_disk_heap1_check(h);
  return rs_disk_heap1_read_raw(h->file, h->stats, log, h->end, address, h->block_size, data, length,
                                link, h->iostat);
}

error_stack_t *rs_disk_heap1_read_at(disk_heap1_t *h, log_t *log, uint64_t address, void **data,
                                     uint64_t *length) {
  uint64_t link = 0;
  return rs_disk_heap1_read(h, log, address, data, length, &link);
}

error_stack_t *rs_disk_heap1_read_first(disk_heap1_t *h, log_t *log, void **data, uint64_t *length) {
  rs_disk_heap1_check(h);
  *data = nullptr;
  *length = 0;
  if (h->first_data_list == 0)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "First block not set in disk_heap.");
  return rs_disk_heap1_read_at(h, log, h->first_data_list, data, length);
}

// Works from a file and its dimensions, without an open heap. The outputs are cleared first, so a
// failed read leaves null and zeros. Head and linked lists are both accepted, and which kind it
// was is not passed on.
error_stack_t *rs_disk_heap1_read_raw(file_parallel_t *file, disk_heap1_stats_t *stats, log_t *,
                                      uint64_t heap_end, uint64_t address, uint32_t block_size,
                                      void **data, uint64_t *length, uint64_t *link,
                                      io_stat_t *iostat) {
  *data = nullptr;
  *length = 0;
  *link = 0;
  heap_io_t io = {file, block_size, heap_end, stats, iostat, "disk heap"};
  std::vector<unsigned char> bytes;
  bool head = false;
  error_stack_t *es = heap_read_list(io, address, &bytes, link, &head);
  if (es != nullptr) return es;
  return out_data(bytes, data, length);
}

// Tests whether a data list starts at the address by reading just its first 72 bytes, without
// checking data or digest. Despite the name, a linked list passes as well as a head.
error_stack_t *rs_disk_heap1_check_head(disk_heap1_t *h, log_t *, uint64_t address) {
  rs_disk_heap1_check(h);
  heap_io_t io = heap_io(h);
  if (!heap_valid_address(io, address, false) || address + HEAP_FIRST_BYTES > h->end)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "Not first block span.");
  unsigned char p[HEAP_FIRST_BYTES];
  uint64_t got = 0;
  error_stack_t *es = heap_read_bytes(io, address, p, sizeof p, DISK_HEAP1_ERROR_ARGUMENT, true, &got);
  if (es != nullptr) return es;
  if (got < sizeof p) return es_new(DISK_HEAP1_ERROR_READ, "Disk heap unexpected short read.");
  // The 28-byte span header has magics at offsets 0 and 24, the next address at 4 and the sequence
  // at 12. A span that names itself as its successor is refused, and so is any sequence other than
  // 1.
  if (en_load_be32(p) != DISK_HEAP1_SPAN_MAGIC1 || en_load_be32(p + 24) != DISK_HEAP1_SPAN_MAGIC2 ||
      en_load_be64(p + 4) == address)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "Not first block span.");
  if (en_load_be32(p + 12) != 1) return es_new(DISK_HEAP1_ERROR_ARGUMENT, "Not first block span.");
  // The 44-byte list header follows, with its magics at both ends, offsets 28 and 68. They must
  // belong to the same kind: a head magic paired with a linked one is an error.
  uint32_t m1 = en_load_be32(p + 28), m2 = en_load_be32(p + 68);
  bool ok = (m1 == DISK_HEAP1_HEAD_MAGIC1 && m2 == DISK_HEAP1_HEAD_MAGIC2) ||
            (m1 == DISK_HEAP1_LINKED_MAGIC1 && m2 == DISK_HEAP1_LINKED_MAGIC2);
  if (!ok) return es_new(DISK_HEAP1_ERROR_DATA, "Invalid data_list header");
  return nullptr;
}

// Replaces a list's data while keeping its address, so links to it stay valid. The new data fills
// the old spans in order, takes further spans if it is longer, and gives whole spans back if it is
// shorter.
error_stack_t *rs_disk_heap1_overwrite(disk_heap1_t *h, log_t *log, uint64_t address,
                                       const void *bytes, uint64_t n, bool keep_link) {
  rs_disk_heap1_check(h);
  if (n > UINT32_MAX) RS_FAIL("Data block length must be %u or less.", UINT32_MAX);
  const unsigned char *data = static_cast<const unsigned char *>(bytes);
  uint32_t s = h->block_size;
  heap_io_t io = heap_io(h);
  heap_span_t first;
  error_stack_t *es = read_first_span(h, address, "Internal reference #B9C54D10.", &first);
  if (es != nullptr) return es;
  // The old spans, in order.
  std::vector<heap_span_t> old;
  old.push_back(first);
  for (uint64_t next = first.next; next != 0;) {
    // The header's own span count bounds the walk, so next addresses that form a loop end in an
    // error.
    if (old.size() > first.spans) return es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
    heap_span_t span;
    es = heap_read_span(io, next, DISK_HEAP1_ERROR_DATA, &span);
    if (es != nullptr) return es;
    next = span.next;
    old.push_back(std::move(span));
  }
  // Lay the new data into the old spans before anything is written: every
  // reused span must have a piece in each of its blocks.
  std::vector<heap_span_t> spans;
  uint64_t offset = 0;
  const char *references[] = {"Internal reference #886BABF5.", "Internal reference #A899B982.",
                              "Internal reference #FB0A8C01."};
  // The first span is laid out even when n is 0, since it must carry the list header.
  for (size_t i = 0; i < old.size() && (offset < n || i == 0); i++) {
    bool header = i == 0;
    uint64_t cap = heap_span_capacity(s, old[i].blocks, header);
    uint64_t take = n - offset < cap ? n - offset : cap;
    // A span can be reused only if its piece needs all its blocks. Take old spans of 4 and 2
    // blocks: data that just fills the first keeps it and frees the second, while data that spills
    // over into only one block of the second is refused. The reference tells whether the first, a
    // middle or the last old span failed.
    if (rs_disk_heap1_blocks_for(s, take, header) != old[i].blocks) {
      const char *ref = references[i == 0 ? 0 : (i + 1 < old.size() ? 1 : 2)];
      return error2(DISK_HEAP1_ERROR_ARGUMENT, ref, "Too little data during overwrite");
    }
    heap_span_t span;
    span.address = old[i].address;
    span.blocks = old[i].blocks;
    span.sequence = static_cast<uint32_t>(i + 1);
    span.data.assign(data + offset, data + offset + take);
    offset += take;
    spans.push_back(std::move(span));
  }
  size_t reused = spans.size();
  uint64_t old_bytes = 0, old_slack = 0;
  for (size_t i = 0; i < reused; i++) {
    old_bytes += old[i].data.size();
    old_slack += span_slack(s, old[i]);
  }
  // Further spans for data beyond the old ones.
  while (offset < n) {
    heap_span_t span;
    uint64_t need = rs_disk_heap1_blocks_for(s, n - offset, false);
    uint32_t got = 0;
    // None of the old spans has been written yet, so an allocation failure leaves the old list
    // readable.
    es = rs_disk_heap1_allocate(h, log, need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need),
                                &span.address, &got);
    if (es != nullptr) return es;
    io = heap_io(h);
    span.blocks = got;
    span.sequence = static_cast<uint32_t>(spans.size() + 1);
    uint64_t take = heap_span_capacity(s, got, false);
    if (take > n - offset) take = n - offset;
    span.data.assign(data + offset, data + offset + take);
    offset += take;
    spans.push_back(std::move(span));
  }
  uint64_t new_slack = 0;
  for (auto &span : spans) new_slack += span_slack(s, span);
  // Each span is written once its successor is known, the first one last.
  for (size_t i = spans.size(); i-- > 1;) {
    spans[i].next = i + 1 < spans.size() ? spans[i + 1].address : 0;
    es = heap_write_span(io, spans[i]);
    if (es != nullptr) return es;
  }
  heap_span_t &head = spans[0];
  head.next = spans.size() > 1 ? spans[1].address : 0;
  head.has_header = true;
  // The list stays a head or a linked one as before, so the list counters need no change.
  head.head = first.head;
  // Without keep_link the chain ends here. The lists that followed are not freed by this call.
  head.link = keep_link ? first.link : 0;
  head.length = static_cast<uint32_t>(n);
  head.list_block_size = s;
  head.spans = static_cast<uint32_t>(spans.size());
  sf_md5_buffer(data, n, head.md5);
  es = heap_write_span(io, head);
  if (es != nullptr) return es;
  // Old spans the new data did not need go back to the free lists.
  for (size_t i = reused; i < old.size(); i++) {
    // Done only after the rewritten first span has dropped these spans from the list. Freed
    // earlier, their blocks could be handed out while the list on disk still used them.
    es = rs_disk_heap1_add_free_span(h, log, old[i].address, old[i].blocks);
    if (es != nullptr) return es;
    h->allocated_blocks -= h->allocated_blocks < old[i].blocks ? h->allocated_blocks : old[i].blocks;
    old_bytes += old[i].data.size();
    old_slack += span_slack(s, old[i]);
  }
  // The old amount is taken off, stopping at 0, before the new one is added: 1000 stored, 300
  // replaced by 500, gives 1200.
  h->stored_bytes = h->stored_bytes - (h->stored_bytes < old_bytes ? h->stored_bytes : old_bytes) + n;
  h->slack_bytes = h->slack_bytes - (h->slack_bytes < old_slack ? h->slack_bytes : old_slack) + new_slack;
  return rs_disk_heap1_write_header(h, log);
}

error_stack_t *rs_disk_heap1_overwrite_first(disk_heap1_t *h, log_t *log, const void *data,
                                             uint64_t length) {
  rs_disk_heap1_check(h);
  if (h->first_data_list == 0)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "First block not set in disk_heap.");
  // Passing false for keep_link means that the first list no longer links to any other afterwards.
  return rs_disk_heap1_overwrite(h, log, h->first_data_list, data, length, false);
}

// Deletes this one list only. Lists it links to stay stored, and a list that links to it is not
// updated.
error_stack_t *rs_disk_heap1_delete(disk_heap1_t *h, log_t *log, uint64_t address) {
  rs_disk_heap1_check(h);
  bool head = true;
  error_stack_t *es = free_spans(h, log, address, &head);
  if (es != nullptr) return es;
  count_down(h, head, address);
  return rs_disk_heap1_write_header(h, log);
}

error_stack_t *rs_disk_heap1_delete_chain(disk_heap1_t *h, log_t *log, uint64_t address, bool *freed) {
  rs_disk_heap1_check(h);
  *freed = false;
  heap_span_t first;
  error_stack_t *es = heap_read_span(heap_io(h), address, DISK_HEAP1_ERROR_DATA, &first);
  // The chain must be entered at its head, since starting at a linked list would leave earlier
  // lists pointing at freed blocks. Any read error here is replaced by the bad-argument error.
  if (es != nullptr || !first.has_header || !first.head) {
    es_free(es);
    return error2(DISK_HEAP1_ERROR_ARGUMENT, "Internal reference #94800BC9.",
                  "Invalid incremental delete disk_address");
  }
  // Each freed list's first block is zeroed, so a link back into the chain
  // ends the walk instead of looping.
  for (uint64_t next = address; next != 0;) {
    heap_span_t span;
    es = read_first_span(h, next, "Internal reference #9EE948D5.", &span);
    if (es != nullptr) break;
    uint64_t link = span.link;
    bool head = true;
    // *freed is set once one list is gone, so a caller that gets an error can tell a partly
    // deleted chain from an untouched one.
    es = free_spans(h, log, next, &head);
    if (es != nullptr) break;
    *freed = true;
    count_down(h, head, next);
    next = link;
  }
  // The header is written even after a failed walk, because the lists freed before the failure
  // have already changed the counters.
  return es_merge(es, rs_disk_heap1_write_header(h, log));
}
