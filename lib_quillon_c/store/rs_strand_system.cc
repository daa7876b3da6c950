// rs_strand_system: strands over a B+ tree index and a disk heap.
//
// A strand's offset maps are filled lazily, in ascending offset order from
// 0, and end in the end marker (address 0) once the chain's last list has
// been read.  Every operation tests staleness before it touches a file.
#include "lib_quillon_c/store/rs_strand_system.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// The only strengths rs_strand_system_check accepts; any other value fails the check itself.
const uint32_t kCheckLight = 0x31EC0A15u;
const uint32_t kCheckMedium = 0x31EC0A16u;
const uint32_t kCheckFull = 0x31EC0A17u;

// Without a place the text goes through "%s", so a percent sign in it is printed as it stands.
// With one, the text is itself the format and must hold a single %s for the place.
error_stack_t *fail(int32_t code, const char *text, const char *place) {
  if (place == nullptr) return es_new(code, "%s", text);
  return es_new(code, text, place);
}

// One text serves every stale handle, so the place string is what tells which test raised it.
error_stack_t *stale(const char *place) {
  return es_new(STRAND_ERROR_STALE, "Strand is stale. %s", place);
}

// Raised when the heap pointer is null, the state rs_strand_system_close_data leaves behind until
// rs_strand_system_open_data succeeds.
error_stack_t *heap_closed(const char *place) {
  return es_new(STRAND_ERROR_DATA_NOT_OPEN, "Strand system data not open. %s", place);
}

// A heap failure under the strand system's code.
error_stack_t *from_heap(error_stack_t *es, int32_t op) {
  // op is the code that a heap argument error turns into, so each caller decides what a rejected
  // address means for it. A null error passes through untouched.
  if (es != nullptr) es_set_code(es, rs_strand_code_from_heap(es_get_code(es), op));
  return es;
}

// Borrows the vector's bytes: the block is good only until the vector is changed or destroyed. The
// const_cast is there because block_t holds a plain pointer, so nobody may write through the
// result.
block_t view(const std::vector<unsigned char> &bytes) {
  block_t b;
  b.address = bytes.empty() ? nullptr : const_cast<unsigned char *>(bytes.data());
  b.length = bytes.size();
  return b;
}

// A null block and an empty one both give an empty vector, so no pointer arithmetic is done on a
// null address.
std::vector<unsigned char> copy_of(const block_t *b) {
  if (b == nullptr || b->length == 0) return {};
  const auto *p = static_cast<const unsigned char *>(b->address);
  return std::vector<unsigned char>(p, p + b->length);
}

// The map starts with the first list alone; later entries come from find_entry. A first address of
// 0 is an empty strand, whose only entry is then already the end marker. The open count raised
// here is lowered in free_strand, and rs_strand_system_close insists that it is back at 0.
strand_t *new_strand(strand_system_t *system, uint32_t generation, const block_t *key,
                     uint32_t serial, const block_t *user_data, uint64_t first) {
  auto *s = new strand_t();
  s->magic1 = STRAND_MAGIC1;
  s->magic2 = STRAND_MAGIC2;
  s->system = system;
  s->generation = generation;
  s->key = copy_of(key);
  s->serial = serial;
  s->user_data = copy_of(user_data);
  s->maps.push_back({0, first});
  system->open_strands.fetch_add(1);
  return s;
}

// Reads one data list: its bytes (a new mem_alloc buffer), length and link.
error_stack_t *read_list(strand_t *s, log_t *log, uint64_t address, bool first, void **data,
                         uint64_t *length, uint64_t *link) {
  // An address the heap rejects means different things by position: for the first list the index
  // holds a bad reference, for a later one a link inside the heap is wrong.
  error_stack_t *es = rs_disk_heap1_read(s->system->heap, log, address, data, length, link);
  return from_heap(es, first ? STRAND_ERROR_BAD_REFERENCE : STRAND_ERROR_HEAP);
}

// Costs nothing when no write came since the last sync. The flag is cleared on success alone, so
// after a failed sync the next caller tries again.
error_stack_t *sync_heap(strand_system_t *s, log_t *log) {
  if (s->heap == nullptr || !s->heap_unsynced) return nullptr;
  error_stack_t *es = from_heap(rs_disk_heap1_sync(s->heap, log), STRAND_ERROR_HEAP);
  if (es == nullptr) s->heap_unsynced = 0;
  return es;
}

// The index runs this ahead of its commit, so new data lists are on disk before an element that
// names them is. The other order could leave a committed element pointing at bytes that were never
// written.
error_stack_t *before_index_commit(void *context, log_t *log) {
  return sync_heap(static_cast<strand_system_t *>(context), log);
}

error_stack_t *free_now(strand_system_t *s, log_t *log, const strand_pending_free_t &f, bool *freed) {
  // Set before the call, not after: a free that fails part of the way may have written already and
  // still needs its sync.
  s->heap_unsynced = 1;
  if (f.chain) return rs_disk_heap1_delete_chain(s->heap, log, f.address, freed);
  *freed = true;
  return rs_disk_heap1_delete(s->heap, log, f.address);
}

// Frees what the index no longer names: at once when the removal is
// committed, else after the commit that carries it (a heap error code).
error_stack_t *free_after_commit(strand_system_t *s, log_t *log, uint64_t address, bool chain,
                                 bool *freed) {
  strand_pending_free_t f = {address, chain};
  // While the removal is uncommitted, the index on disk still names these lists. Freeing them now
  // would let a new store reuse the space, and after a stop the old element would lead to foreign
  // bytes. A queued free reports freed as true, so callers treat the lists as gone.
  if (bplustree_uncommitted(s->index)) {
    s->pending_frees.push_back(f);
    *freed = true;
    return nullptr;
  }
  return free_now(s, log, f, freed);
}

// After a commit: the queued frees. After a failed one they are dropped,
// since the elements may still be named; their space stays allocated.
error_stack_t *release_frees(strand_system_t *s, log_t *log, bool committed) {
  std::vector<strand_pending_free_t> frees;
  // The swap empties the queue on every path, so a dropped or failed free is not tried again by a
  // later commit.
  frees.swap(s->pending_frees);
  if (!committed || s->heap == nullptr) return nullptr;
  error_stack_t *es = nullptr;
  for (const strand_pending_free_t &f : frees) {
    bool freed = false;
    error_stack_t *e = from_heap(free_now(s, log, f, &freed), STRAND_ERROR_BAD_REFERENCE);
    // One failed free does not stop the others. The first error is kept and later ones are
    // released.
    es = es == nullptr ? e : (es_free(e), es);
  }
  return es;
}

// Every value the index holds, sorted; false when the walk fails.
bool collect_firsts(strand_system_t *s, log_t *log, std::vector<uint64_t> *out) {
  // Walks the whole index forward and keeps only the values. A failed walk gives false with
  // perhaps a partial list, which must not be used to decide what is unnamed.
  bplustree_iterator_t *it = nullptr;
  error_stack_t *es = bplustree_iterate(s->index, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
  while (es == nullptr && !bplustree_iterator_at_end(it)) {
    out->push_back(bplustree_iterator_value(it));
    es = bplustree_iterator_next(it, log);
  }
  if (it != nullptr) bplustree_iterator_destroy(it);
  bool ok = es == nullptr;
  es_free(es);
  // names_first searches this list by halves, so it has to be in ascending order.
  std::sort(out->begin(), out->end());
  return ok;
}

// Callback for the heap's verify; context is the sorted vector from collect_firsts.
bool names_first(void *context, uint64_t address) {
  const auto *firsts = static_cast<const std::vector<uint64_t> *>(context);
  return std::binary_search(firsts->begin(), firsts->end(), address);
}

// The heads nothing names, with every change committed: a stop between a
// move's new first list and the old one's free leaves one linking into the
// named strand's chain (a scan-based rebuild would bring it back as a
// second record on that chain). Each is freed alone, never its chain,
// which may be another strand's.
error_stack_t *free_unnamed(strand_system_t *s, log_t *log, const array_t *unnamed) {
  // With changes uncommitted, a head that the index in memory has dropped may still be named by
  // the index on disk. With frees queued, the same list could be freed twice. In both cases the
  // heads are left for a later verify.
  if (array_count(unnamed) == 0 || bplustree_uncommitted(s->index) || !s->pending_frees.empty()) return nullptr;
  for (uint64_t i = 0; i < array_count(unnamed); i++) {
    uint64_t a = *static_cast<const uint64_t *>(array_get(unnamed, i));
    s->heap_unsynced = 1;
    error_stack_t *es = rs_disk_heap1_delete(s->heap, log, a);
    // These three codes concern the one list, so it is logged and the loop goes on to the next.
    // Any other failure ends the loop and is returned.
    if (es != nullptr && es_get_code(es) != DISK_HEAP1_ERROR_ARGUMENT && es_get_code(es) != DISK_HEAP1_ERROR_DATA &&
        es_get_code(es) != DISK_HEAP1_ERROR_CORRUPT)
      return es;
    if (log != nullptr)
      log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "%s data list %" PRIu64 " in %s that nothing names.",
                 es == nullptr ? "Freed" : "Could not free", a, s->display_name.c_str());
    es_free(es);
  }
  // Makes the frees durable before the verify goes on.
  return sync_heap(s, log);
}

// Takes over data: the bytes are copied into the new block and the heap's buffer is freed here, so
// the caller must not touch it again.
block_t *as_block(void *data, uint64_t length) {
  block_t *b = block_create_copy(data, length);
  mem_free(data);
  return b;
}

// The map entry holding offset o, following the chain as needed; the
// entry's index in *at.  With want, *data gets the entry's segment.
error_stack_t *find_entry(strand_t *s, log_t *log, uint64_t o, bool want, size_t *at,
                          block_t **data) {
  // Works in two parts: offsets already covered by the map are looked up, and at most one list is
  // read for its bytes; beyond that, the chain is read list by list and the map grows. The map
  // outlives the call, so a second seek to the same place needs no walk.
  if (rs_strand_is_stale(s)) return stale("Internal reference #268067BE.");
  if (s->maps.empty()) return fail(STRAND_ERROR_EMPTY, "Attempt to read empty strand.", nullptr);
  if (s->system->heap == nullptr && want) return heap_closed("Internal reference #75F0A57C.");
  const strand_offset_map_t &last = s->maps.back();
  // An entry's length is known only through the offset of the entry after it, so the last entry
  // covers nothing yet. A seek to exactly its offset can still be answered from the map, unless
  // the bytes are wanted, which takes a read in the loop below.
  if (o < last.offset || (o == last.offset && !want)) {
    if (s->maps[0].offset != 0) RS_FAIL("First segment not at offset 0.");
    // Searches from the end for the last entry that starts at or before o. With entries at 0, 100
    // and 150, offset 120 passes over 150 and stops at 100.
    size_t i = s->maps.size() - 1;
    while (i > 0 && s->maps[i].offset > o) i--;
    if (s->maps[i].offset > o) RS_FAIL("Offset not found.");
    *at = i;
    // A position alone needs no file access, which is why this path works with the heap closed.
    if (!want) return nullptr;
    void *bytes = nullptr;
    uint64_t length = 0, link = 0;
    error_stack_t *es = read_list(s, log, s->maps[i].address, i == 0, &bytes, &length, &link);
    if (es != nullptr) return es;
    *data = as_block(bytes, length);
    return nullptr;
  }
  if (s->system->heap == nullptr) return heap_closed("Internal reference #75F0A57C.");
  // Each round reads the last mapped list and adds the entry after it. For lists a and b of 100
  // and 50 bytes, a seek to 120 starts from {0, a}, reads a and adds {100, b}, then reads b and
  // adds {150, 0}; 120 lies below 150, so the answer is the entry at 100.
  for (;;) {
    // Tested again on every round, since a rebuild may raise the generation while a long chain is
    // being followed, and the addresses in the map are then worthless.
    if (rs_strand_is_stale(s)) return stale("Internal reference #5C0B1AB2.");
    // A copy, not a reference: the push_back below can move the vector's storage, and cur is used
    // after it.
    strand_offset_map_t cur = s->maps.back();
    // The end marker has no list to read. If it is the only entry, the strand's first address was
    // 0 and the reference is blamed; otherwise the caller asked for something beyond the chain's
    // last byte.
    if (cur.address == 0) {
      return fail(s->maps.size() == 1 ? STRAND_ERROR_BAD_REFERENCE : STRAND_ERROR_HEAP,
                  "Attempt to read past end of strand.", nullptr);
    }
    void *bytes = nullptr;
    uint64_t length = 0, link = 0;
    error_stack_t *es = read_list(s, log, cur.address, s->maps.size() == 1, &bytes, &length, &link);
    if (es != nullptr) return es;
    // Added before the answer is known, so the progress is kept even if a later round fails.
    s->maps.push_back({cur.offset + length, link});
    // o is exactly where the next list starts, and the new entry answers that without being read.
    // It may be the end marker, which is how rs_strand_write finds the place to append. With want
    // set, the next round reads it.
    if (o == cur.offset + length && !want) {
      mem_free(bytes);
      *at = s->maps.size() - 1;
      return nullptr;
    }
    // The list just read holds o. Its entry is the one before the entry just added, hence size
    // minus 2.
    if (o < cur.offset + length) {
      *at = s->maps.size() - 2;
      if (want) {
        *data = as_block(bytes, length);
      } else {
        mem_free(bytes);
      }
      return nullptr;
    }
    mem_free(bytes);
  }
}

void free_strand(strand_t *s) {
  // fetch_sub gives the count before the decrement, so 0 here means more strands were closed than
  // opened.
  uint32_t before = s->system->open_strands.fetch_sub(1);
  if (before == 0) RS_FAIL("Open strand count became negative.");
  s->magic1 = STRAND_MAGIC1_FREED;
  s->magic2 = STRAND_MAGIC2_FREED;
  delete s;
}

}  // namespace

// Translates heap codes so that callers see strand codes only. The argument error has no fixed
// meaning and becomes op, and a code not listed becomes the general heap error.
int32_t rs_strand_code_from_heap(int32_t code, int32_t op) {
  switch (code) {
    case DISK_HEAP1_ERROR_READ: return STRAND_ERROR_DUMP;
    case DISK_HEAP1_ERROR_WRITE: return STRAND_ERROR_STORE;
    case DISK_HEAP1_ERROR_OPEN: return STRAND_ERROR_CREATE;
    case 152: return STRAND_ERROR_CLOSE;
    case DISK_HEAP1_ERROR_STOPPED: return STRAND_ERROR_STOPPED;
    case DISK_HEAP1_ERROR_NO_SPACE: return STRAND_ERROR_NO_SPACE;
    case DISK_HEAP1_ERROR_NO_MEMORY: return STRAND_ERROR_NO_MEMORY;
    case DISK_HEAP1_ERROR_ARGUMENT: return op;
    default: return STRAND_ERROR_HEAP;
  }
}

// Only a full disk and a lack of memory keep their own meaning; every other file error is reported
// as the operation that failed.
int32_t rs_strand_code_from_file(int32_t code, int32_t op) {
  if (code == ES_CODE_ENOSPC) return STRAND_ERROR_NO_SPACE;
  if (code == ES_CODE_ENOMEM) return STRAND_ERROR_NO_MEMORY;
  return op;
}

std::string rs_strand_system_path(const char *directory, const char *name, const char *part,
                                  bool heap_file) {
  // Nothing is put between the parts, so directory must end in its own separator: "/d/" and "x"
  // with part "_data" give "/d/x_data.dat", while "/d" would give "/dx_data.dat". The index path
  // stays without an extension.
  std::string path = std::string(directory) + name + part;
  if (heap_file) path += ".dat";
  return path;
}

// The hook is set on the tree object, so an index put in the place of s->index needs this call
// again. The tree keeps s as its context, so s has to outlive it.
void rs_strand_system_guard_index(strand_system_t *s) {
  bplustree_set_before_commit(s->index, before_index_commit, s);
}

void rs_strand_system_check(const strand_system_t *s, uint32_t strength) {
  if (strength != kCheckLight && strength != kCheckMedium && strength != kCheckFull)
    RS_FAIL("Invalid check strength requested.");
  if (s == nullptr) {
    RS_FAIL("Strand system is NULL.");
    // Keeps the magic tests from reading through a null pointer should RS_FAIL return.
    return;
  }
  if (s->magic1 != STRAND_SYSTEM_MAGIC1) RS_FAIL("Strand system MAG1.");
  if (s->magic2 != STRAND_SYSTEM_MAGIC2) RS_FAIL("Strand system MAG2.");
}

// Makes every open strand and iterator stale at once without visiting them: one opened at
// generation 4 compares unequal as soon as this reads 5. They still have to be closed by their
// owners.
void rs_strand_system_raise_generation(strand_system_t *s) { s->generation.fetch_add(1); }

error_stack_t *rs_strand_system_create(const char *directory, const char *name, uint32_t key_width,
                                       uint32_t user_data_width, uint32_t index_block_size,
                                       uint32_t heap_block_size,
                                       const disk_heap1_settings_t *heap_settings,
                                       io_stat_t *stats, log_t *log, uint64_t *size) {
  if (size == nullptr) RS_FAIL("Size pointer NULL.");
  *size = 0;
  std::string index = rs_strand_system_path(directory, name, "_index", false);
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  uint64_t index_size = 0, heap_size = 0;
  error_stack_t *es = bplustree_create(index.c_str(), index_block_size, key_width, user_data_width,
                                       stats, log, &index_size);
  if (es != nullptr) return es;
  es = rs_disk_heap1_create(data.c_str(), stats, heap_block_size, heap_settings, log, &heap_size);
  if (es != nullptr) {
    // Heap failures all become the create error here, while those of the index are passed on with
    // their own codes.
    es_set_code(es, STRAND_ERROR_CREATE);
    return es;
  }
  *size = index_size + heap_size;
  return nullptr;
}

error_stack_t *rs_strand_system_open(strand_system_t **out, const char *directory,
                                     const char *name, uint32_t key_width,
                                     const char *display_name, uint64_t leaf_cache_entries,
                                     uint64_t internal_cache_entries,
                                     const disk_heap1_settings_t *heap_settings, io_stat_t *stats,
                                     log_t *log) {
  if (out == nullptr) RS_FAIL("Passed null handle.");
  *out = nullptr;
  auto *s = new strand_system_t();
  s->magic1 = STRAND_SYSTEM_MAGIC1;
  s->magic2 = STRAND_SYSTEM_MAGIC2;
  // Kept as a copy in the system, because rs_strand_system_open_data opens the heap again with the
  // same settings.
  if (heap_settings != nullptr) s->heap_settings = *heap_settings;
  s->directory = directory;
  s->name = name;
  s->display_name = display_name;
  s->statistics = stats;
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  std::string heap_display = s->display_name + " heap";
  error_stack_t *es = from_heap(rs_disk_heap1_open(&s->heap, heap_display.c_str(),
                                                   &s->heap_settings, stats, log, data.c_str()),
                                STRAND_ERROR_HEAP);
  if (es == nullptr) {
    std::string index = rs_strand_system_path(directory, name, "_index", false);
    std::string index_display = s->display_name + " index";
    es = bplustree_open_cached(&s->index, stats, index.c_str(), key_width, leaf_cache_entries,
                               internal_cache_entries, index_display.c_str(), log);
    if (es != nullptr) {
      // The heap was opened first, so it is closed again when the index does not open. Its own
      // error is dropped in favour of the index's, which is the cause.
      es_free(rs_disk_heap1_close(s->heap, log));
      s->heap = nullptr;
    } else {
      // Set before the system is handed out, so no commit made through it can run ahead of the
      // heap's sync.
      rs_strand_system_guard_index(s);
    }
  }
  if (es != nullptr) {
    s->magic1 = STRAND_SYSTEM_MAGIC1_FREED;
    s->magic2 = STRAND_SYSTEM_MAGIC2_FREED;
    // On failure the caller gets no system at all: out stays null and there is nothing to close.
    delete s;
    return es;
  }
  *out = s;
  return nullptr;
}

error_stack_t *rs_strand_system_close(strand_system_t *s, log_t *log, uint64_t *final_size) {
  rs_strand_system_check(s, kCheckLight);
  if (final_size == nullptr) RS_FAIL("Pointer p_final_size is NULL.");
  // An open strand points back at the system, and closing it later would lower a count in freed
  // memory.
  if (s->open_strands.load() != 0) RS_FAIL("Attempting to close strand system with open strands.");
  *final_size = 0;
  uint64_t index_size = 0, heap_size = 0;
  error_stack_t *es = nullptr;
  // The index goes first because the queued frees depend on how its close went, and they need the
  // heap still open.
  if (s->index != nullptr) es = bplustree_close(s->index, log, &index_size);
  error_stack_t *f = release_frees(s, log, es == nullptr);
  es = es == nullptr ? f : (es_free(f), es);
  if (s->heap != nullptr) {
    // Read before the close, after which the heap can no longer be asked.
    heap_size = rs_disk_heap1_size(s->heap);
    error_stack_t *h = rs_disk_heap1_close(s->heap, log);
    if (h != nullptr) es_set_code(h, STRAND_ERROR_CLOSE);
    es = es == nullptr ? h : (es_free(h), es);
  }
  *final_size = heap_size + index_size;
  s->magic1 = STRAND_SYSTEM_MAGIC1_FREED;
  s->magic2 = STRAND_SYSTEM_MAGIC2_FREED;
  // The system is gone whatever was returned, so an error here must not lead to a second close.
  delete s;
  return es;
}

// Lets go of the files but keeps the system and its index object, so that data files can be
// exchanged and opened again with rs_strand_system_open_data. Between the two, operations that
// need the heap return the data-not-open error.
error_stack_t *rs_strand_system_close_data(strand_system_t *s, log_t *log) {
  rs_strand_system_check(s, kCheckLight);
  if (s->index != nullptr) bplustree_close_data(s->index, log);
  // The uncommitted removals go with the index's data.
  es_free(release_frees(s, log, false));
  error_stack_t *es = nullptr;
  if (s->heap != nullptr) es = from_heap(rs_disk_heap1_close(s->heap, log), STRAND_ERROR_HEAP);
  // Cleared even when the close failed, since a null heap is what the other operations test for
  // and what the next open requires.
  s->heap = nullptr;
  return es;
}

error_stack_t *rs_strand_system_open_data(strand_system_t *s, const char *directory,
                                          const char *name, log_t *log) {
  rs_strand_system_check(s, kCheckLight);
  // Opening over a heap that is still open would lose the only pointer to it.
  if (s->heap != nullptr) RS_FAIL("Attempt to set data heap without closing old one.");
  // The directory and name given here serve this opening alone; the system keeps the ones it was
  // created with.
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  std::string display = s->display_name + " heap";
  error_stack_t *es = from_heap(rs_disk_heap1_open(&s->heap, display.c_str(), &s->heap_settings,
                                                   s->statistics, log, data.c_str()),
                                STRAND_ERROR_HEAP);
  if (es != nullptr) {
    s->heap = nullptr;
    return es;
  }
  std::string index = rs_strand_system_path(directory, name, "_index", false);
  return bplustree_open_data(s->index, index.c_str(), log);
}

error_stack_t *rs_strand_system_flush(strand_system_t *s, log_t *log, uint64_t *size) {
  rs_strand_system_check(s, kCheckLight);
  *size = 0;
  uint64_t index_size = 0;
  // Phase one: the commit (its hook syncs the heap's new data first).
  error_stack_t *es = bplustree_flush_pending(s->index, log, &index_size);
  // With no heap there is nothing to free, so the queue is dropped. A commit error matters more
  // than the closed heap and is returned first.
  if (s->heap == nullptr) {
    es_free(release_frees(s, log, false));
    if (es != nullptr) return es;
    return heap_closed("Internal reference #562FA48B.");
  }
  // Phase two: what the commit unnamed is freed, then synced too.
  error_stack_t *f = release_frees(s, log, es == nullptr);
  es = es == nullptr ? f : (es_free(f), es);
  // Run even after a failed commit and without a look at heap_unsynced, so a flush leaves nothing
  // of the heap's to chance.
  error_stack_t *h = from_heap(rs_disk_heap1_sync(s->heap, log), STRAND_ERROR_HEAP);
  if (h == nullptr) s->heap_unsynced = 0;
  // The first error is the one kept. The step below runs only when commit, frees and sync all went
  // well, because otherwise the space might still be named by what is on disk.
  es = es == nullptr ? h : (es_free(h), es);
  // Free now and durably so: the spans' disk space goes back.
  if (es == nullptr) es = from_heap(rs_disk_heap1_release_free(s->heap), STRAND_ERROR_HEAP);
  *size = rs_disk_heap1_size(s->heap) + index_size;
  return es;
}

// While this is on, removals stay uncommitted, so the frees that go with them collect in
// pending_frees until rs_strand_system_flush commits and releases them.
void rs_strand_system_defer_commits(strand_system_t *s, bool on) {
  rs_strand_system_check(s, kCheckLight);
  bplustree_set_defer_commits(s->index, on);
}

error_stack_t *rs_strand_system_size(strand_system_t *s, uint64_t *size) {
  rs_strand_system_check(s, kCheckLight);
  if (size == nullptr) RS_FAIL("NULL p_size.");
  // With the data open the sizes come from the open objects. Otherwise the files are measured
  // under the system's own directory and name.
  if (s->heap != nullptr) {
    *size = bplustree_size(s->index) + rs_disk_heap1_size(s->heap);
    return nullptr;
  }
  return rs_strand_system_file_size(s->directory.c_str(), s->name.c_str(), size, s->statistics,
                                    nullptr);
}

error_stack_t *rs_strand_system_file_size(const char *directory, const char *name, uint64_t *size,
                                          io_stat_t *stats, log_t *log) {
  if (size == nullptr) RS_FAIL("NULL p_size.");
  *size = 0;
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  std::string index = rs_strand_system_path(directory, name, "_index", false);
  uint64_t heap_size = 0, index_size = 0;
  error_stack_t *es = rs_disk_heap1_file_size(data.c_str(), &heap_size, stats, log);
  if (es != nullptr) {
    es_set_code(es, STRAND_ERROR_CREATE);
    return es;
  }
  es = bplustree_file_size(index.c_str(), &index_size);
  if (es != nullptr) return es;
  *size = heap_size + index_size;
  return nullptr;
}

bool rs_strand_system_absent(const char *directory, const char *name) {
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  std::string index = rs_strand_system_path(directory, name, "_index", false);
  // Both halves have to be missing. A system with only its index or only its heap left is not
  // absent, and so is not mistaken for a place where a new one may be created.
  return bplustree_files_absent(index.c_str()) && rs_disk_heap1_absent(data.c_str());
}

error_stack_t *rs_strand_system_index_exists(const char *directory, const char *name,
                                             io_stat_t *stats, log_t *log, bool *exists) {
  std::string index = rs_strand_system_path(directory, name, "_index", false);
  error_stack_t *es = bplustree_data_exists(index.c_str(), stats, log, exists, name);
  if (es != nullptr) es_set_code(es, STRAND_ERROR_INDEX_TEST);
  return es;
}

error_stack_t *rs_strand_system_data_exists(const char *directory, const char *name,
                                            io_stat_t *stats, log_t *log, bool *exists) {
  if (exists == nullptr) RS_FAIL("p_does_exist is NULL.");
  *exists = false;
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  int found = 0;
  // A test that could not be made is an error, not a "no": exists stays false, so callers must
  // look at the result before they trust it.
  error_stack_t *es = rs_wrap_file_exists(stats, log, nullptr, data.c_str(), &found);
  iostat_add_opens(stats, 1);
  if (es != nullptr) {
    es_set_code(es, rs_strand_code_from_file(es_get_code(es), STRAND_ERROR_DATA_TEST));
    return es;
  }
  *exists = found != 0;
  return nullptr;
}

error_stack_t *rs_strand_system_count(strand_system_t *s, log_t *log, uint64_t *count) {
  rs_strand_system_check(s, kCheckLight);
  if (s->index == nullptr)
    return es_new(STRAND_ERROR_INDEX_NOT_OPEN, "Strand system index not open. %s",
                  "Internal reference #1D97F7B2.");
  return bplustree_count_elements(s->index, log, count);
}

error_stack_t *rs_strand_system_last_key(strand_system_t *s, log_t *log, block_t **key) {
  rs_strand_system_check(s, kCheckLight);
  return bplustree_last_key(s->index, log, key);
}

error_stack_t *rs_strand_system_empty_caches(strand_system_t *s, log_t *log) {
  rs_strand_system_check(s, kCheckLight);
  if (s->index == nullptr)
    return es_new(STRAND_ERROR_INDEX_NOT_OPEN, "Strand system index not open. %s",
                  "Internal reference #95F97FC2.");
  bplustree_empty_caches(s->index, log);
  return nullptr;
}

uint32_t rs_strand_system_user_data_width(const strand_system_t *s) {
  return bplustree_user_data_width(s->index);
}

void rs_strand_system_index_stats(const strand_system_t *s, bplustree_info_t *info) {
  bplustree_info(s->index, info);
}

uint64_t rs_strand_system_data_list_count(const strand_system_t *s) {
  // A closed heap also gives 0, so this number alone does not tell an empty heap from a closed
  // one.
  return s->heap == nullptr ? 0 : rs_disk_heap1_data_list_count(s->heap);
}

io_stat_t *rs_strand_system_io_stats(const strand_system_t *s) { return s->statistics; }

error_stack_t *rs_strand_system_verify(strand_system_t *s, bool heap_tolerant, bool heap_only,
                                       log_t *log) {
  rs_strand_system_check(s, kCheckLight);
  if (s->heap == nullptr) return heap_closed("Internal reference #01F2570F.");
  // The first lists the index names; an index that cannot be walked names
  // them all, so that the heap is held to every one.
  std::vector<uint64_t> firsts;
  // Has to come before the heap's verify, which asks for each head whether the index names it. The
  // walk is made for heap_only as well.
  bool walked = collect_firsts(s, log, &firsts);
  array_t *unnamed = array_new(sizeof(uint64_t));
  error_stack_t *es = rs_disk_heap1_verify_named(s->heap, heap_tolerant, false,
                                                 walked ? names_first : nullptr, &firsts, unnamed, log);
  // Unnamed heads are freed only after the heap has passed, so nothing is changed in a heap that
  // was found damaged.
  if (es == nullptr) es = free_unnamed(s, log, unnamed);
  array_free(unnamed);
  if (es != nullptr) {
    // The usual mapping would turn a read error into the dump error. In a tolerant verify it is
    // reported as damage to the heap instead.
    if (heap_tolerant && es_get_code(es) == DISK_HEAP1_ERROR_READ) {
      es_set_code(es, STRAND_ERROR_HEAP);
    } else {
      from_heap(es, STRAND_ERROR_HEAP);
    }
    return es;
  }
  if (heap_only) return nullptr;
  uint64_t total = 0;
  // Counted beforehand to give the progress display its total.
  es = bplustree_count_elements(s->index, log, &total);
  if (es != nullptr) return es;
  rs_progress_t *progress = rs_progress_create_printf(log, total, nullptr, "Verifying %s index references",
                                                      s->display_name.c_str());
  rs_progress_start(progress);
  bplustree_iterator_t *it = nullptr;
  es = bplustree_iterate(s->index, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
  uint64_t done = 0;
  while (es == nullptr && !bplustree_iterator_at_end(it)) {
    uint64_t value = bplustree_iterator_value(it);
    // A value of 0 is a strand with no data, which has no list to check.
    if (value != 0)
      es = from_heap(rs_disk_heap1_check_head(s->heap, log, value), STRAND_ERROR_BAD_REFERENCE);
    // Whatever kept the head from being checked, what matters here is that this element's
    // reference is not good. Only a lack of memory keeps its code, since it says nothing about the
    // element.
    if (es != nullptr && es_get_code(es) != STRAND_ERROR_BAD_REFERENCE &&
        es_get_code(es) != STRAND_ERROR_NO_MEMORY)
      es_set_code(es, STRAND_ERROR_BAD_REFERENCE);
    if (es == nullptr) {
      // An error from the progress update means the run was asked to stop, and it ends the loop
      // like any other error.
      es = rs_progress_update_checked(progress, ++done);
      if (es != nullptr) es_set_code(es, STRAND_ERROR_STOPPED);
    }
    if (es == nullptr) es = bplustree_iterator_next(it, log);
  }
  rs_progress_finish(progress, es);
  // The iterator is null when the iteration never started, so it is tested before it is destroyed.
  if (it != nullptr) bplustree_iterator_destroy(it);
  rs_progress_destroy(progress);
  return es;
}

error_stack_t *rs_strand_system_dump(strand_system_t *s, log_t *log, o_stream_t *out, bool detail) {
  rs_strand_system_check(s, kCheckLight);
  os_write_string(out, "STRAND SYSTEM INDEX\n-------------------\n\n");
  error_stack_t *es = bplustree_dump(s->index, log, out, detail);
  if (es != nullptr) return es;
  os_write_string(out, "\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n");
  // Tested only at this point, so the index is still dumped in full when the heap is closed.
  if (s->heap == nullptr) return heap_closed("Internal reference #01F25710.");
  return from_heap(rs_disk_heap1_dump(s->heap, log, out), STRAND_ERROR_DUMP);
}

error_stack_t *rs_strand_system_dump_free_list(strand_system_t *s, log_t *log, o_stream_t *out) {
  rs_strand_system_check(s, kCheckLight);
  os_write_string(out, "DUMPING DATA FREE LIST\n");
  os_write_string(out, "----------------------\n\n");
  if (s->heap == nullptr) return heap_closed("Internal reference #01F25711.");
  return from_heap(rs_disk_heap1_dump_free_lists(s->heap, log, out), STRAND_ERROR_DUMP);
}

// Strands.

void rs_strand_check(const strand_t *s) {
  if (s == nullptr) {
    RS_FAIL("NULL strand pointer.");
    return;
  }
  if (s->magic1 != STRAND_MAGIC1) RS_FAIL("Strand Mag1.");
  if (s->magic2 != STRAND_MAGIC2) RS_FAIL("Strand Mag2.");
  if (s->system == nullptr) RS_FAIL("NULL strand system pointer.");
}

bool rs_strand_is_stale(const strand_t *s) {
  rs_strand_check(s);
  // Reads the generation through the system, so a strand must not be asked once its system is
  // closed.
  return s->generation != s->system->generation.load();
}

error_stack_t *rs_strand_open(strand_system_t *system, const block_t *key, log_t *log,
                              strand_t **out) {
  rs_strand_system_check(system, kCheckLight);
  if (out == nullptr) RS_FAIL("Passed NULL handle.");
  *out = nullptr;
  // Read before the lookup on purpose. If a rebuild raises the generation in between, the strand
  // carries the older number and is stale at once; read afterwards, an old address could pass as
  // current.
  uint32_t generation = system->generation.load();
  uint32_t serial = 0;
  uint64_t value = 0;
  // The lookup fills this buffer through the view, so it must have the index's full user data
  // width. new_strand takes its own copy.
  std::vector<unsigned char> user(bplustree_user_data_width(system->index));
  block_t user_block = view(user);
  uint8_t found = 0;
  error_stack_t *es = bplustree_lookup(system->index, key, log, &serial, &value, &user_block, &found);
  if (es != nullptr) return es;
  if (!found) return es_new(STRAND_ERROR_NO_KEY, "Strand system does not contain key.");
  *out = new_strand(system, generation, key, serial, &user_block, value);
  return nullptr;
}

// Writes the data lists first and the index element second. A stop between the two leaves lists
// that nothing names, never an element that points at missing data.
error_stack_t *rs_strand_store(strand_system_t *system, const block_t *key,
                               const block_t *user_data, const std::vector<block_t> &blocks,
                               log_t *log, strand_t **out) {
  rs_strand_system_check(system, kCheckLight);
  if (out == nullptr) RS_FAIL("Handle pp_strand is NULL.");
  *out = nullptr;
  if (blocks.empty()) RS_FAIL("Attempt to store NULL data in heap.");
  if (system->heap == nullptr) return heap_closed("Internal reference #4514804B.");
  array_t *data = array_new(sizeof(block_t));
  array_t *addresses = array_new_with_count(sizeof(uint64_t), blocks.size());
  for (const block_t &b : blocks) array_append(data, &b);
  system->heap_unsynced = 1;
  error_stack_t *es = from_heap(rs_disk_heap1_store_array(system->heap, log, data, addresses),
                                STRAND_ERROR_STORE);
  // The addresses are copied out so that both arrays can be freed before any return.
  std::vector<uint64_t> at(blocks.size(), 0);
  if (es == nullptr)
    for (size_t i = 0; i < blocks.size(); i++) at[i] = *static_cast<uint64_t *>(array_get(addresses, i));
  array_free(data);
  array_free(addresses);
  if (es != nullptr) return es;
  uint8_t inserted = 0;
  uint32_t serial = 0;
  // The index gets the first list's address alone; the rest of the chain is reached through the
  // links in the heap.
  es = bplustree_insert(system->index, key, user_data, at[0], log, &inserted, &serial);
  if (es != nullptr) {
    // The chain would otherwise stay in the heap, and an index rebuild would
    // bring back a strand whose store failed.
    bool freed = false;
    es_free(rs_disk_heap1_delete_chain(system->heap, log, at[0], &freed));
    return es;
  }
  strand_t *s = new_strand(system, system->generation.load(), key, serial, user_data, at[0]);
  uint64_t offset = 0;
  // The lengths are known, so the map is completed without a read. Blocks of 100 and 50 bytes at a
  // and b give {0, a}, {100, b} and {150, 0}, the last being the end marker.
  for (size_t i = 0; i < blocks.size(); i++) {
    offset += blocks[i].length;
    s->maps.push_back({offset, i + 1 < blocks.size() ? at[i + 1] : 0});
  }
  *out = s;
  return nullptr;
}

// Touches no file, so a stale strand can be closed too.
void rs_strand_close(strand_t *s) {
  rs_strand_check(s);
  free_strand(s);
}

error_stack_t *rs_strand_read(strand_t *s, log_t *log, uint64_t offset, strand_offset_map_t *entry,
                              block_t **data) {
  rs_strand_check(s);
  // data must point to null or to a block the caller owns, which is destroyed here before the new
  // read. After a failure the caller is therefore left with null, not with old bytes.
  if (data != nullptr && *data != nullptr) {
    block_destroy(*data);
    *data = nullptr;
  }
  size_t at = 0;
  error_stack_t *es = find_entry(s, log, offset, data != nullptr, &at, data);
  // Handed out as a copy, since the map can grow and move on the next call.
  if (es == nullptr && entry != nullptr) *entry = s->maps[at];
  return es;
}

error_stack_t *rs_strand_read_segment(strand_t *s, log_t *log, uint64_t *offset, block_t **data) {
  rs_strand_check(s);
  if (offset == nullptr) RS_FAIL("Pointer p_offset is NULL.");
  if (rs_strand_is_stale(s)) return stale("Internal reference #75F0A57B.");
  if (s->system->heap == nullptr) return heap_closed("Internal reference #75F0A57C.");
  strand_offset_map_t entry;
  error_stack_t *es = rs_strand_read(s, log, *offset, &entry, data);
  // Moves the offset back to where the returned segment starts: asking for 120 when a segment
  // covers 100 to 149 returns that segment and sets the offset to 100. On failure it stays as it
  // was.
  if (es == nullptr) *offset = entry.offset;
  return es;
}

// Reports only what the map holds and reads nothing. With {0, a} and {100, b} it gives 100 and not
// complete; once {150, 0} is added it gives 150 and complete.
void rs_strand_known_length(const strand_t *s, uint64_t *bytes, bool *complete) {
  rs_strand_check(s);
  if (bytes == nullptr) RS_FAIL("Pointer p_num_bytes is NULL.");
  if (complete == nullptr) RS_FAIL("Pointer p_is_all is NULL.");
  *bytes = s->maps.empty() ? 0 : s->maps.back().offset;
  *complete = !s->maps.empty() && s->maps.back().address == 0;
}

// Writes whole segments only: o must be the start of a list, which is then overwritten with the
// same length, or the end of the strand, where a new list is added.
error_stack_t *rs_strand_write(strand_t *s, log_t *log, uint64_t o, const block_t *data) {
  rs_strand_check(s);
  if (s->maps.empty()) RS_FAIL("No strand mapping data.");
  if (s->system->heap == nullptr) return heap_closed("Internal reference #DB78B3F6.");
  size_t at = 0;
  error_stack_t *es = find_entry(s, log, o, false, &at, nullptr);
  if (es != nullptr) return es;
  if (s->maps[at].offset != o)
    return fail(STRAND_ERROR_MISPLACED, "Attempt to write strand data unaligned.", nullptr);
  // The last mapped list has not been read yet, so its length is unknown. Seeking one byte further
  // forces the read and adds the following entry, which the length test at the end relies on. The
  // second seek then sets at back to the entry for o.
  if (at == s->maps.size() - 1 && s->maps[at].address != 0) {
    es = find_entry(s, log, o + 1, false, &at, nullptr);
    if (es != nullptr) return es;
    es = find_entry(s, log, o, false, &at, nullptr);
    if (es != nullptr) return es;
    if (s->maps[at].offset != o)
      return fail(STRAND_ERROR_MISPLACED, "Attempt to write strand data oddly unaligned.", nullptr);
  }
  disk_heap1_t *heap = s->system->heap;
  s->system->heap_unsynced = 1;
  if (s->maps[at].address == 0) {
    uint64_t address = 0;
    if (s->maps.size() == 1) {
      es = rs_disk_heap1_store(heap, log, data->address, data->length, 0, &address);
    } else {
      // The address goes both ways: the last list's goes in so that the new one can be linked
      // after it, and the new list's comes out.
      address = s->maps[at - 1].address;
      es = rs_disk_heap1_append(heap, log, &address, data->address, data->length);
    }
    if (es != nullptr) return from_heap(es, STRAND_ERROR_HEAP);
    // The old end marker becomes the new list's entry and a fresh marker follows it. Appending 30
    // bytes at c to a map that ends in {150, 0} gives {150, c} and {180, 0}.
    s->maps[at].address = address;
    s->maps.push_back({o + data->length, 0});
    return nullptr;
  }
  // A different length would shift every later offset, and the lists behind this one would no
  // longer match the map.
  if (s->maps[at + 1].offset - o != data->length)
    return fail(STRAND_ERROR_MISPLACED, "Attempt to write strand data with different alignment.",
                nullptr);
  return from_heap(rs_disk_heap1_overwrite(heap, log, s->maps[at].address, data->address,
                                           data->length, true),
                   STRAND_ERROR_HEAP);
}

error_stack_t *rs_strand_set_user_data(strand_t *s, const block_t *user_data, bool defer,
                                       log_t *log) {
  rs_strand_check(s);
  // The width is fixed for the whole index, so the new data must be as long as the old.
  if (user_data->length != s->user_data.size()) RS_FAIL("User data length mismatch.");
  if (rs_strand_is_stale(s)) return stale("Internal reference #53CECB02.");
  block_t key = view(s->key);
  error_stack_t *es =
      bplustree_set_user_data(s->system->index, &key, s->serial, user_data, defer, log);
  // The strand's own copy follows only after the index has taken the change, so the two do not
  // drift apart on a failure.
  if (es == nullptr) s->user_data = copy_of(user_data);
  return es;
}

// Files the strand under the new key before the old element goes, so that a
// failure at any step leaves the strand reachable: under its old element
// until the new one is in, under the new one after.
error_stack_t *rs_strand_move(strand_t *s, const block_t *new_key, const block_t *new_user_data,
                              const block_t *new_first, log_t *log, bool allow_size_change) {
  rs_strand_check(s);
  if (rs_strand_is_stale(s)) return stale("Internal reference #75078468.");
  strand_system_t *system = s->system;
  if (system->heap == nullptr) return heap_closed("Internal reference #D8717D7E.");
  if (s->maps.empty())
    return fail(STRAND_ERROR_EMPTY, "Can't move strand with no data stored.", nullptr);
  // Nothing has been read yet, so the first list's length and link are unknown. The seek to offset
  // 1 reads that list and adds the second entry, which holds both.
  if (s->maps.size() == 1) {
    size_t at = 0;
    error_stack_t *es = find_entry(s, log, 1, false, &at, nullptr);
    // What counts is whether the map grew, not the seek's result. An empty first list that is also
    // the last makes the seek run past the end, yet its following entry is in by then.
    if (es != nullptr && s->maps.size() < 2) {
      es_free(es);
      return fail(STRAND_ERROR_EMPTY, "Old data not long enough.", nullptr);
    }
    es_free(es);
  }
  if (s->maps.size() < 2) return fail(STRAND_ERROR_EMPTY, "Old data not long enough.", nullptr);
  // The second entry starts where the first list ends, so its offset is the old first list's
  // length.
  uint64_t d = s->maps[1].offset;
  uint64_t n = new_first->length;
  if (!allow_size_change && n != d)
    return fail(STRAND_ERROR_SIZE, "Old first data is a different size.", nullptr);
  uint64_t address = 0;
  system->heap_unsynced = 1;
  // The new first list links straight to the old second one, or to 0 if there is none. Until the
  // old first list is freed, two heads share the rest of the chain, which is why every undo and
  // free below takes a single list.
  error_stack_t *es = rs_disk_heap1_store(system->heap, log, new_first->address, n,
                                          s->maps[1].address, &address);
  if (es != nullptr) return from_heap(es, STRAND_ERROR_HEAP);
  uint8_t inserted = 0;
  uint32_t serial = 0;
  // The insert and the old element's removal go in one commit: a stop
  // between two commits would leave two elements naming one chain, and a
  // delete of either would free the other's.
  const bool deferred = system->index->defer_commits != 0;
  // Serial 0 marks a strand with no old element to remove, for which the insert may commit on its
  // own.
  if (s->serial != 0) bplustree_set_defer_commits(system->index, true);
  es = bplustree_insert(system->index, new_key, new_user_data, address, log, &inserted, &serial);
  // Restored before the removal, so that it is the removal that commits both changes, unless the
  // caller had commits deferred already.
  bplustree_set_defer_commits(system->index, deferred);
  if (es != nullptr) {
    // Only the new list goes; the chain behind it still belongs to the strand.
    es_free(rs_disk_heap1_delete(system->heap, log, address));
    return es;
  }
  if (s->serial != 0) {
    block_t old_key = view(s->key);
    uint64_t removed = 0;
    es = bplustree_remove(system->index, &old_key, s->serial, log, &removed);
    // The removal hands back the value it took out. If that is not this strand's first list, the
    // element belonged to some other data.
    if (es == nullptr && removed != s->maps[0].address) {
      // Another element was removed: put it back and undo.
      uint8_t again = 0;
      uint32_t ignored = 0;
      block_t user = view(s->user_data);
      es_free(bplustree_insert(system->index, &old_key, &user, removed, log, &again, &ignored));
      es = fail(STRAND_ERROR_MISPLACED, "Inconsistent strand.", nullptr);
    }
    if (es != nullptr) {
      // The new list goes only when its element is gone too: an index that
      // cannot take the removal may still hold it.
      uint64_t ignored = 0;
      error_stack_t *undo = bplustree_remove(system->index, new_key, serial, log, &ignored);
      if (undo == nullptr) es_free(rs_disk_heap1_delete(system->heap, log, address));
      es_free(undo);
      return es;
    }
  }
  // From here on the move stands, and the handle is brought into line with the new element.
  uint64_t old_first = s->maps[0].address;
  s->maps[0].address = address;
  // Later lists stay where they are and only their offsets shift. If the first list grows from 100
  // to 120 bytes, offsets 100 and 150 become 120 and 170. No offset after the first is below d, so
  // the subtraction cannot wrap.
  for (size_t i = 1; i < s->maps.size(); i++) s->maps[i].offset = s->maps[i].offset - d + n;
  s->serial = serial;
  s->key = copy_of(new_key);
  s->user_data = copy_of(new_user_data);
  bool freed = false;
  // Freed as a single list, since the rest of the chain now hangs on the new one. An error from
  // this is returned although the strand has already moved.
  if (old_first != 0)
    es = from_heap(free_after_commit(system, log, old_first, false, &freed), STRAND_ERROR_STORE);
  return es;
}

namespace {

// key_only: the index element alone goes, the data lists stay.
error_stack_t *delete_strand(strand_t *s, log_t *log, bool key_only, bool *closed) {
  // The closed flag, not the result, tells whether s still exists. An inconsistent strand returns
  // an error with s gone, while a chain that was not freed leaves s open for the caller to close.
  rs_strand_check(s);
  *closed = false;
  if (rs_strand_is_stale(s)) return stale("Internal reference #75078469.");
  if (s->system->heap == nullptr) return heap_closed("Internal reference #4514804A.");
  if (s->maps.empty()) RS_FAIL("Strand does not contain any offset mappings.");
  block_t key = view(s->key);
  uint64_t removed = 0;
  // The element goes before the data, so a stop in between leaves unnamed lists and not an element
  // that leads to freed space.
  error_stack_t *es = bplustree_remove(s->system->index, &key, s->serial, log, &removed);
  if (es != nullptr) return es;
  uint64_t first = s->maps[0].address;
  // The element is already out of the index, so the handle has nothing left to stand for. Its data
  // lists are left alone, because it is no longer certain whose they are.
  if (removed != first) {
    free_strand(s);
    *closed = true;
    return fail(STRAND_ERROR_MISPLACED, "Inconsistent strand.", nullptr);
  }
  if (first == 0 || key_only) {
    free_strand(s);
    *closed = true;
    return nullptr;
  }
  bool freed = false;
  // A free that had to be queued counts as done, so the strand closes now and its space returns
  // after the commit.
  es = from_heap(free_after_commit(s->system, log, first, true, &freed), STRAND_ERROR_BAD_REFERENCE);
  if (freed) {
    free_strand(s);
    *closed = true;
  }
  return es;
}

}  // namespace

error_stack_t *rs_strand_delete(strand_t *s, log_t *log, bool *closed) {
  return delete_strand(s, log, false, closed);
}

// Leaves the data lists in the heap with no element naming them, so the caller must have another
// use for them or another way to free them.
error_stack_t *rs_strand_delete_key(strand_t *s, log_t *log, bool *closed) {
  return delete_strand(s, log, true, closed);
}

block_t rs_strand_key(const strand_t *s) {
  rs_strand_check(s);
  // Borrowed from the strand: the block is no longer valid once the strand is closed or
  // rs_strand_move gives it a new key.
  return view(s->key);
}

uint32_t rs_strand_serial(const strand_t *s) {
  rs_strand_check(s);
  return s->serial;
}

block_t rs_strand_user_data(const strand_t *s) {
  rs_strand_check(s);
  // Borrowed as well, and replaced by a successful rs_strand_set_user_data or rs_strand_move.
  return view(s->user_data);
}

// Iterators.

void rs_strand_iterator_check(const strand_iterator_t *it) {
  if (it == nullptr) {
    RS_FAIL("Iterator is NULL.");
    return;
  }
  if (it->magic1 != STRAND_ITERATOR_MAGIC1) RS_FAIL("Iterator MAG1.");
  if (it->magic2 != STRAND_ITERATOR_MAGIC2) RS_FAIL("Iterator MAG2.");
}

bool rs_strand_iterator_is_stale(const strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  return it->generation != it->system->generation.load();
}

error_stack_t *rs_strand_iterator_create(strand_iterator_t **out, strand_system_t *system,
                                         uint32_t style, uint32_t direction, const block_t *key,
                                         log_t *log) {
  if (out == nullptr) RS_FAIL("Passed null handle.");
  *out = nullptr;
  rs_strand_system_check(system, kCheckLight);
  // Read ahead of the index, as in rs_strand_open, so that a rebuild in between makes the iterator
  // stale instead of letting it pass as current.
  uint32_t generation = system->generation.load();
  bplustree_iterator_t *inner = nullptr;
  error_stack_t *es = bplustree_iterate(system->index, style, direction, key, log, &inner);
  if (es != nullptr) return es;
  auto *it = new strand_iterator_t();
  it->magic1 = STRAND_ITERATOR_MAGIC1;
  it->magic2 = STRAND_ITERATOR_MAGIC2;
  it->system = system;
  it->iterator = inner;
  it->generation = generation;
  *out = it;
  return nullptr;
}

// Has no staleness test, so an iterator can be given up after a rebuild.
void rs_strand_iterator_destroy(strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  bplustree_iterator_destroy(it->iterator);
  it->magic1 = STRAND_ITERATOR_MAGIC1_FREED;
  it->magic2 = STRAND_ITERATOR_MAGIC2_FREED;
  delete it;
}

// This and the key, serial and user data getters answer without a staleness test. A caller that
// only looks learns of a rebuild at its next step, refresh, strand or removal.
bool rs_strand_iterator_at_end(const strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  return bplustree_iterator_at_end(it->iterator);
}

const block_t *rs_strand_iterator_key(const strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  return bplustree_iterator_key(it->iterator);
}

uint32_t rs_strand_iterator_serial(const strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  return bplustree_iterator_serial(it->iterator);
}

const block_t *rs_strand_iterator_user_data(const strand_iterator_t *it) {
  rs_strand_iterator_check(it);
  return bplustree_iterator_user_data(it->iterator);
}

error_stack_t *rs_strand_iterator_next(strand_iterator_t *it, log_t *log) {
  if (rs_strand_iterator_is_stale(it))
    return es_new(STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
  return bplustree_iterator_next(it->iterator, log);
}

error_stack_t *rs_strand_iterator_refresh(strand_iterator_t *it, log_t *log, bool *moved) {
  *moved = false;
  if (rs_strand_iterator_is_stale(it))
    return es_new(STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #15B6DF02.");
  uint8_t m = 0;
  error_stack_t *es = bplustree_iterator_refresh(it->iterator, log, &m);
  *moved = m != 0;
  return es;
}

// The strand inherits the iterator's generation, so both become stale together. It holds its own
// copies of key and user data and counts as open, so the caller closes it separately. The end is
// not tested here; the caller does that first.
error_stack_t *rs_strand_iterator_get_strand(strand_iterator_t *it, strand_t **out) {
  if (out == nullptr) RS_FAIL("NULL pp_strand object.");
  *out = nullptr;
  if (rs_strand_iterator_is_stale(it))
    return es_new(STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
  *out = new_strand(it->system, it->generation, bplustree_iterator_key(it->iterator),
                    bplustree_iterator_serial(it->iterator),
                    bplustree_iterator_user_data(it->iterator),
                    bplustree_iterator_value(it->iterator));
  return nullptr;
}

error_stack_t *rs_strand_iterator_remove(strand_iterator_t *it, bool defer, log_t *log,
                                         bool *freed) {
  *freed = false;
  if (rs_strand_iterator_is_stale(it))
    return es_new(STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #99AE11C4.");
  // Tested before the removal: with the heap closed, the element would be gone and its chain could
  // not be freed.
  if (it->system->heap == nullptr) return heap_closed("Internal reference #85D97FC6.");
  uint64_t value = 0;
  error_stack_t *es = bplustree_iterator_remove(it->iterator, defer, log, &value);
  if (es != nullptr) return es;
  // A strand without data has no chain, so it counts as freed at once.
  if (value == 0) {
    *freed = true;
    return nullptr;
  }
  // With defer, the removal stays uncommitted and the chain joins the queue until a commit carries
  // it; otherwise it is freed here.
  return from_heap(free_after_commit(it->system, log, value, true, freed), STRAND_ERROR_BAD_REFERENCE);
}
