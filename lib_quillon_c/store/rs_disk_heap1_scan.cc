// rs_disk_heap1_scan: finding head data lists by their magics, verifying a
// heap, salvaging every readable chain of a damaged heap file into a new
// heap, and the dump.
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "lib_quillon_c/store/rs_disk_heap1_internal.h"

namespace {

#define HEAP_LOG(log, level, ...) \
  do { if ((log) != nullptr) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__); } while (0)

const char *const kStatNames[DISK_HEAP1_STAT_COUNT] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
};

// Scans length bytes at start; positions with the four head magics in their
// first 72 bytes are appended.
error_stack_t *scan_region(file_parallel_t *file, log_t *log, uint64_t start, uint64_t length,
                           uint32_t s, bool tolerant, io_stat_t *iostat, array_t *out) {
  std::vector<unsigned char> buf(length, 0);
  uint64_t got = 0;
  error_stack_t *es =
      rs_wrap_file_parallel_read_at(iostat, log, nullptr, file, buf.data(), start, length, &got);
  if (es != nullptr) return heap_error(es, DISK_HEAP1_ERROR_READ);
  if (got > 4294967294ull) RS_FAIL("Read more than UINT32_MAX.");
  if (got < length) {
    if (!tolerant) return es_new(DISK_HEAP1_ERROR_READ, "Disk heap read didn't return enough data.");
    HEAP_LOG(log, LOG_LEVEL_INFORMATION, "Continue processing partially read data.");
  }
  for (uint64_t pos = 0; pos < got && got - pos > 68; pos += s) {
    const unsigned char *p = buf.data() + pos;
    if (en_load_be32(p) == DISK_HEAP1_SPAN_MAGIC1 && en_load_be32(p + 24) == DISK_HEAP1_SPAN_MAGIC2 &&
        en_load_be32(p + 28) == DISK_HEAP1_HEAD_MAGIC1 && en_load_be32(p + 68) == DISK_HEAP1_HEAD_MAGIC2) {
      uint64_t a = start + pos;
      array_append(out, &a);
    }
  }
  return nullptr;
}

error_stack_t *stopped(error_stack_t *es) {
  if (es != nullptr) es_set_code(es, DISK_HEAP1_ERROR_STOPPED);
  return es;
}

// Reads the chain at a whole; its linked lists' addresses go to links, in
// order, when given. A link back into the chain, or to a head, is damage.
// With spans, every span read whole is appended.
error_stack_t *walk_chain(const heap_io_t &io, uint64_t a, std::vector<uint64_t> *links,
                          std::vector<heap_extent_t> *spans = nullptr) {
  std::vector<unsigned char> data;
  uint64_t link = 0;
  bool head = false;
  error_stack_t *es = heap_read_list(io, a, &data, &link, &head, spans);
  std::set<uint64_t> seen = {a};
  while (es == nullptr && link != 0) {
    uint64_t from = link;
    if (!seen.insert(from).second) return es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
    if (links != nullptr) links->push_back(from);
    es = heap_read_list(io, from, &data, &link, &head, spans);
    if (es == nullptr && head) es = es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
  }
  return es;
}

bool valid_in(uint64_t a, uint64_t end, uint32_t s) {
  return a >= DISK_HEAP1_HEADER_BYTES && a < end && (a - DISK_HEAP1_HEADER_BYTES) % s == 0;
}

}  // namespace

error_stack_t *rs_disk_heap1_scan(file_parallel_t *file, log_t *log, uint64_t file_size,
                                  uint64_t start, uint64_t blocks, uint32_t s, bool tolerant,
                                  io_stat_t *iostat, array_t *addresses) {
  if ((start - DISK_HEAP1_HEADER_BYTES) % s != 0 && start >= DISK_HEAP1_HEADER_BYTES)
    RS_FAIL("Start disk address is not block aligned.");
  if (start <= 123 || start >= file_size)
    return es_new(DISK_HEAP1_ERROR_ARGUMENT, "Bad scan start position during disk heap scan");
  uint64_t length = file_size - start;
  if (blocks < length / s + 1 && blocks * s < length) length = blocks * s;
  uint64_t before = array_count(addresses);
  error_stack_t *es = scan_region(file, log, start, length, s, tolerant, iostat, addresses);
  if (es != nullptr && es_get_code(es) == DISK_HEAP1_ERROR_READ && tolerant) {
    HEAP_LOG(log, LOG_LEVEL_NOTICE, "Rescanning %" PRIu64 " region in smaller ranges. %s",
             (uint64_t)start, es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    es = nullptr;
    array_set_count_exact(addresses, before);
    for (uint64_t at = start; at < start + length; at += s) {
      uint64_t one = start + length - at < s ? start + length - at : s;
      error_stack_t *e = scan_region(file, log, at, one, s, true, iostat, addresses);
      if (e != nullptr && es_get_code(e) == DISK_HEAP1_ERROR_READ) {
        es_free(e);
      } else if (e != nullptr) {
        es = e;
        break;
      }
    }
  }
  if (es != nullptr) array_set_count_exact(addresses, before);
  return es;
}

error_stack_t *rs_disk_heap1_verify(disk_heap1_t *h, bool tolerant, bool free_lists_only, log_t *log) {
  return rs_disk_heap1_verify_named(h, tolerant, free_lists_only, nullptr, nullptr, nullptr, log);
}

error_stack_t *rs_disk_heap1_verify_named(disk_heap1_t *h, bool tolerant, bool free_lists_only,
                                          bool (*named)(void *, uint64_t), void *context,
                                          array_t *unnamed_heads, log_t *log) {
  rs_disk_heap1_check(h);
  uint64_t size = 0;
  error_stack_t *es = heap_error(rs_wrap_file_parallel_length(h->iostat, log, nullptr, h->file, &size),
                                 DISK_HEAP1_ERROR_READ);
  if (es != nullptr) return es;
  if (size != h->end) {
    h->end = size;
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrected %s length error.", rope_str(h->description));
  }
  heap_io_t io = heap_io(h);
  // Free lists, from the current one along the chain.
  rs_progress_t *progress = rs_progress_create_printf(log, h->free_list_count, nullptr,
                                                      "Verifying %s free lists", rope_str(h->description));
  rs_progress_start(progress);
  uint64_t lists = 0, free_blocks = 0;
  // What the free lists and the chains hold; the rest is space a stop lost.
  heap_held_t held = heap_held(h->block_size, h->end);
  for (uint64_t f = h->free_list_address; f != 0 && es == nullptr;) {
    // More lists than the header counts means a loop or damage either way.
    if (lists > h->free_list_count) {
      es = es_new(DISK_HEAP1_ERROR_CORRUPT, "Free list found does not equal free_list counter");
      break;
    }
    disk_heap1_free_list_t list = {nullptr, 0, 0, 0, 0, 0};
    es = heap_read_free_list(io, f, &list);
    // The current list is written out only as it moves on: its entries in
    // memory are the ones in force.
    const disk_heap1_free_list_t &in_force = f == h->free_list_address ? h->free_list : list;
    if (es == nullptr) heap_hold(&held, {f, list.blocks});
    for (uint32_t i = 0; es == nullptr && i < in_force.count; i++) {
      free_blocks += in_force.entries[i].blocks;
      heap_hold(&held, {in_force.entries[i].address, in_force.entries[i].blocks});
    }
    f = list.next;
    mem_free(list.entries);
    lists++;
    if (es == nullptr) es = stopped(rs_progress_update_checked(progress, lists));
  }
  if (es == nullptr && lists != h->free_list_count)
    es = es_new(DISK_HEAP1_ERROR_CORRUPT, "Free list found does not equal free_list counter");
  // Every block is in a free list or allocated. A stop between a span's
  // allocation or free and the header that counts it leaves the count off
  // by that span: it is taken from the free lists.
  const uint64_t blocks = (h->end - DISK_HEAP1_HEADER_BYTES) / h->block_size;
  if (es == nullptr && free_blocks <= blocks && h->allocated_blocks != blocks - free_blocks) {
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrected %s allocated block count from %" PRIu64 " to %" PRIu64 ".",
             rope_str(h->description), (uint64_t)h->allocated_blocks, blocks - free_blocks);
    h->allocated_blocks = blocks - free_blocks;
    es = rs_disk_heap1_write_header(h, log);
  }
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  if (es != nullptr || free_lists_only) {
    if (es != nullptr && tolerant && es_get_code(es) == DISK_HEAP1_ERROR_READ)
      es_set_code(es, DISK_HEAP1_ERROR_CORRUPT);
    return es;
  }
  progress = rs_progress_create_printf(log, h->end, nullptr, "Verifying %s data lists",
                                       rope_str(h->description));
  rs_progress_start(progress);
  uint64_t found = 0, unnamed = 0;
  bool first_found = false;
  array_t *addresses = array_new(sizeof(uint64_t));
  std::vector<heap_extent_t> spans;
  uint64_t step = static_cast<uint64_t>(DISK_HEAP1_SCAN_BLOCKS) * h->block_size;
  for (uint64_t at = DISK_HEAP1_HEADER_BYTES; at < h->end && es == nullptr; at += step) {
    array_clear(addresses);
    es = rs_disk_heap1_scan(h->file, log, h->end, at, DISK_HEAP1_SCAN_BLOCKS, h->block_size, false,
                            h->iostat, addresses);
    for (uint64_t i = 0; es == nullptr && i < array_count(addresses); i++) {
      uint64_t a = *static_cast<uint64_t *>(array_get(addresses, i));
      if (a == h->first_data_list) first_found = true;
      if (!heap_valid_address(io, a, false)) {
        es = es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid disk_address found");
        break;
      }
      // The whole chain: a head whose linked lists are damaged is damage.
      spans.clear();
      es = walk_chain(io, a, nullptr, &spans);
      for (const heap_extent_t &x : spans) heap_hold(&held, x);
      const bool nameless = named != nullptr && !named(context, a);
      if (nameless) {
        unnamed++;
        if (unnamed_heads != nullptr) array_append(unnamed_heads, &a);
      }
      if (es != nullptr && nameless &&
          es_get_code(es) != DISK_HEAP1_ERROR_STOPPED) {
        HEAP_LOG(log, LOG_LEVEL_WARNING, "Passing over data list %" PRIu64 " in %s that nothing names. %s",
                 (uint64_t)a, rope_str(h->description), es_text(es, ES_LAYOUT_LINE));
        es_free(es);
        es = nullptr;
      }
    }
    found += array_count(addresses);
    if (es == nullptr)
      es = stopped(rs_progress_update_checked(progress, at + step < h->end ? at + step : h->end));
  }
  array_free(addresses);
  // A delete zeroes the list's first block before the header with the
  // lowered count goes out, so a stop between them leaves the header
  // counting lists that are gone: the count is taken from the scan. More
  // lists than counted is a store cut short, which the owner's repair
  // settles. The first list may be the one gone.
  if (es == nullptr && found < h->head_lists) {
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrected %s data list count from %" PRIu64 " to %" PRIu64 ".",
             rope_str(h->description), (uint64_t)h->head_lists, found);
    h->head_lists = found;
    if (!first_found) h->first_data_list = 0;
    es = rs_disk_heap1_write_header(h, log);
  }
  // A store or a move stopped after its first list landed and before the
  // header counted it leaves one more list than counted, which nothing names.
  if (es == nullptr && found > h->head_lists && found - h->head_lists <= unnamed) {
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrected %s data list count from %" PRIu64 " to %" PRIu64 ".",
             rope_str(h->description), (uint64_t)h->head_lists, found);
    h->head_lists = found;
    es = rs_disk_heap1_write_header(h, log);
  }
  if (es == nullptr && found != h->head_lists)
    es = es_new(DISK_HEAP1_ERROR_CORRUPT, "Data lists found does not match data_lists stored during verify.");
  // Only a heap that verified whole: every head was found and walked, so
  // what no chain and no free list holds is no one's.
  uint64_t reclaimed = 0;
  if (es == nullptr) es = heap_reclaim_unheld(h, log, held, &reclaimed);
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  if (es != nullptr && tolerant && es_get_code(es) == DISK_HEAP1_ERROR_READ)
    es_set_code(es, DISK_HEAP1_ERROR_CORRUPT);
  return es;
}

namespace {

// A list that reads back corrupt (121, 122, 161 for a link to no list; 132
// when tolerant) is damage to pass over; anything else ends the walk.
bool skippable(int32_t code, bool tolerant) {
  return code == DISK_HEAP1_ERROR_CORRUPT || code == DISK_HEAP1_ERROR_DATA ||
         code == DISK_HEAP1_ERROR_ARGUMENT || (tolerant && code == DISK_HEAP1_ERROR_READ);
}

// Every head data list a scan of a heap file finds, in address order, a
// step of the file at a time; step(reached) after each step when given.
error_stack_t *each_head(file_parallel_t *file, log_t *log, uint64_t size, uint32_t s, bool tolerant,
                         io_stat_t *iostat, const std::function<error_stack_t *(uint64_t)> &head,
                         const std::function<error_stack_t *(uint64_t)> &step) {
  array_t *addresses = array_new(sizeof(uint64_t));
  error_stack_t *es = nullptr;
  const uint64_t length = static_cast<uint64_t>(DISK_HEAP1_SCAN_BLOCKS) * s;
  for (uint64_t at = DISK_HEAP1_HEADER_BYTES; at < size && es == nullptr; at += length) {
    array_clear(addresses);
    es = rs_disk_heap1_scan(file, log, size, at, DISK_HEAP1_SCAN_BLOCKS, s, tolerant, iostat, addresses);
    for (uint64_t i = 0; es == nullptr && i < array_count(addresses); i++)
      es = head(*static_cast<uint64_t *>(array_get(addresses, i)));
    if (es == nullptr && step) es = step(at + length < size ? at + length : size);
  }
  array_free(addresses);
  return es;
}

}  // namespace

error_stack_t *rs_disk_heap1_shared_heads(file_parallel_t *file, log_t *log, uint64_t size, uint32_t s,
                                          bool tolerant, bool broken, io_stat_t *iostat, array_t *heads) {
  if (size < DISK_HEAP1_HEADER_BYTES + s) return nullptr;
  uint64_t end = DISK_HEAP1_HEADER_BYTES + (size - DISK_HEAP1_HEADER_BYTES) / s * s;
  heap_io_t io = {file, s, end, nullptr, iostat, "heap"};
  struct chain_t {
    uint64_t head;
    bool whole;
    std::vector<uint64_t> links;
  };
  std::vector<chain_t> chains;
  error_stack_t *es = each_head(file, log, size, s, tolerant, iostat, [&](uint64_t a) -> error_stack_t * {
    if (!valid_in(a, end, s)) return nullptr;
    chains.push_back({a, false, {}});
    error_stack_t *e = walk_chain(io, a, &chains.back().links);
    chains.back().whole = e == nullptr;
    if (e == nullptr || !skippable(es_get_code(e), tolerant)) return e;
    es_free(e);
    return nullptr;
  }, nullptr);
  if (es != nullptr) return es;
  // Lists a chain reaches past its first link, and the first head (by
  // address) of each first link.
  std::set<uint64_t> inner;
  std::map<uint64_t, uint64_t> first_of;
  for (const chain_t &c : chains) {
    if (c.whole && !c.links.empty()) inner.insert(c.links.begin() + 1, c.links.end());
  }
  for (const chain_t &c : chains) {
    if (c.whole && !c.links.empty() && inner.count(c.links[0]) == 0) first_of.emplace(c.links[0], c.head);
  }
  for (const chain_t &c : chains) {
    const char *why = nullptr;
    if (!c.whole)
      why = broken ? "its chain does not read back" : nullptr;
    else if (!c.links.empty() && inner.count(c.links[0]) != 0)
      why = "it links into another chain";
    else if (!c.links.empty() && first_of[c.links[0]] != c.head)
      why = "an earlier head shares its chain";
    if (why == nullptr) continue;
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Passing over head data list %" PRIu64 ": %s.", (uint64_t)c.head, why);
    array_append(heads, &c.head);
  }
  return nullptr;
}

error_stack_t *rs_disk_heap1_repair(const char *damaged, disk_heap1_t *h, uint32_t s, bool tolerant,
                                    log_t *log) {
  rs_disk_heap1_check(h);
  file_parallel_t *file = nullptr;
  error_stack_t *es = heap_error(
      rs_wrap_file_parallel_open(nullptr, log, nullptr, &file, damaged, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED),
      DISK_HEAP1_ERROR_OPEN);
  if (es != nullptr) return es;
  uint64_t size = 0;
  es = rs_wrap_file_parallel_length(nullptr, log, nullptr, file, &size);
  if (es != nullptr) {
    es_add(es, "Unable to get corrupted disk_heap file size.");
    es_free(rs_wrap_file_parallel_close(nullptr, log, nullptr, file));
    return heap_error(es, DISK_HEAP1_ERROR_READ);
  }
  if (size < 125) {
    HEAP_LOG(log, LOG_LEVEL_WARNING, "Repairing %s, file too small, no data recovered.",
             rope_str(h->description));
    es_free(rs_wrap_file_parallel_close(nullptr, log, nullptr, file));
    return nullptr;
  }
  // The damaged file's own end is its size, whatever its header says.
  uint64_t end = DISK_HEAP1_HEADER_BYTES + (size - DISK_HEAP1_HEADER_BYTES) / s * s;
  heap_io_t io = {file, s, end, nullptr, nullptr, rope_str(h->description)};
  // A second head a stop mid-move left on a chain would be copied as a
  // record of its own: passed over.
  array_t *shared = array_new(sizeof(uint64_t));
  es = rs_disk_heap1_shared_heads(file, log, size, s, tolerant, false, nullptr, shared);
  std::vector<uint64_t> pass_over;
  for (uint64_t i = 0; i < array_count(shared); i++) pass_over.push_back(*static_cast<uint64_t *>(array_get(shared, i)));
  array_free(shared);
  rs_progress_t *progress = rs_progress_create_printf(log, size, nullptr, "Repairing %s",
                                                      rope_str(h->description));
  rs_progress_start(progress);
  // A list that reads back corrupt is passed over, a head as well as a
  // linked list: a head whose data does not check (122) is the usual
  // damage, a torn or flipped first span, and ending the repair there would
  // lose every chain after it. Anything else ends the repair.
  auto copy = [&](uint64_t a) -> error_stack_t * {
    if (!valid_in(a, end, s)) {
      HEAP_LOG(log, LOG_LEVEL_WARNING, "Ignoring unexpected start address processing %s repair.",
               rope_str(h->description));
      return nullptr;
    }
    if (std::binary_search(pass_over.begin(), pass_over.end(), a)) return nullptr;
    std::vector<unsigned char> data;
    uint64_t link = 0;
    bool head = false;
    error_stack_t *re = heap_read_list(io, a, &data, &link, &head);
    if (re != nullptr) {
      if (!skippable(es_get_code(re), tolerant)) return re;
      HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrupt possible data list found in %s. %s",
               rope_str(h->description), es_text(re, ES_LAYOUT_LINE));
      es_free(re);
      return nullptr;
    }
    uint64_t stored = 0;
    error_stack_t *e = rs_disk_heap1_store(h, log, data.data(), data.size(), 0, &stored);
    uint64_t last = stored;
    std::set<uint64_t> seen = {a};
    while (link != 0 && e == nullptr) {
      uint64_t from = link;
      re = nullptr;
      // A link back into the chain, or to a head, is damage too.
      if (!seen.insert(from).second)
        re = es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
      if (re == nullptr) re = heap_read_list(io, from, &data, &link, &head);
      if (re == nullptr && head) re = es_new(DISK_HEAP1_ERROR_CORRUPT, "Invalid data-list structure");
      if (re != nullptr) {
        if (!skippable(es_get_code(re), tolerant)) return re;
        HEAP_LOG(log, LOG_LEVEL_WARNING, "Corrupt data list found in %s. %s",
                 rope_str(h->description), es_text(re, ES_LAYOUT_LINE));
        es_free(re);
        // The whole partial copy goes, not only its head.
        bool freed = false;
        return rs_disk_heap1_delete_chain(h, log, stored, &freed);
      }
      e = rs_disk_heap1_append(h, log, &last, data.data(), data.size());
    }
    return e;
  };
  if (es == nullptr)
    es = each_head(file, log, size, s, tolerant, nullptr, copy,
                   [&](uint64_t reached) { return stopped(rs_progress_update_checked(progress, reached)); });
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  es_free(rs_wrap_file_parallel_close(nullptr, log, nullptr, file));
  return es;
}

error_stack_t *rs_disk_heap1_dump_free_lists(disk_heap1_t *h, log_t *, o_stream_t *out) {
  rs_disk_heap1_check(h);
  heap_io_t io = heap_io(h);
  uint64_t lists = 0;
  error_stack_t *es = nullptr;
  for (uint64_t f = h->free_list_address; f != 0;) {
    if (lists > h->free_list_count) break;
    disk_heap1_free_list_t list = {nullptr, 0, 0, 0, 0, 0};
    es = heap_read_free_list(io, f, &list);
    if (es != nullptr) {
      mem_free(list.entries);
      return es;
    }
    os_printf(out, "FREE_LIST: {\n");
    for (uint32_t i = 0; i < list.count; i++) {
      os_printf(out, "[da %" PRIu64 " ", (uint64_t)list.entries[i].address);
      os_printf(out, "ln %u]\n", list.entries[i].blocks);
    }
    os_printf(out, "}\n\n");
    f = list.next;
    mem_free(list.entries);
    lists++;
  }
  if (lists != h->free_list_count)
    return es_new(DISK_HEAP1_ERROR_CORRUPT, "Freelists found does not equal free_list counter");
  return nullptr;
}

error_stack_t *rs_disk_heap1_dump(disk_heap1_t *h, log_t *log, o_stream_t *out) {
  rs_disk_heap1_check(h);
  uint64_t length = 0;
  error_stack_t *es = heap_error(rs_wrap_file_parallel_length(h->iostat, log, nullptr, h->file, &length),
                                 DISK_HEAP1_ERROR_READ);
  if (es != nullptr) return es;
  os_printf(out,
            "Version:                        %u\nPath:                           %s\n"
            "Description:                    %s\nBlock Size:                     %u\n"
            "Growth Blocks:                  %u\nMinimum Allocation:             %" PRIu64 "\n"
            "Expected File Size:             %" PRIu64 "\nActual File Size:               %" PRIu64 "\n"
            "First Data List Address:        %" PRIu64 "\nInitial Data Lists:             %" PRIu64 "\n"
            "Subsequent Data Lists:          %" PRIu64 "\nAllocated Blocks:               %" PRIu64 "\n"
            "Current Free List Disk Address: %" PRIu64 "\nNumber of Free Lists:           %" PRIu64 "\n\n",
            h->version, rope_str(h->path), rope_str(h->description), h->block_size, h->growth,
            (uint64_t)h->min_allocation, (uint64_t)h->end, (uint64_t)length,
            (uint64_t)h->first_data_list, (uint64_t)h->head_lists,
            (uint64_t)h->linked_lists, (uint64_t)h->allocated_blocks,
            (uint64_t)h->free_list_address, (uint64_t)h->free_list_count);
  es = rs_disk_heap1_dump_free_lists(h, log, out);
  if (es != nullptr) return es;
  os_printf(out, "DISK HEAP STATISTICS\n--------------------\n");
  int width = 0;
  for (const char *name : kStatNames) width = std::max(width, static_cast<int>(strlen(name)));
  for (int i = 0; i < DISK_HEAP1_STAT_COUNT; i++)
    os_printf(out, "%-*s = %" PRId64 "\n", width, kStatNames[i],
              static_cast<int64_t>(__atomic_load_n(&h->stats->counter[i], __ATOMIC_RELAXED)));
  os_printf(out, "\n");
  return nullptr;
}
