// rs_strand_repairer: index rebuild from the heap, data heap recreation and
// recovery, and the user data upgrade of a strand system.
#include "lib_quillon_c/store/rs_strand_repairer.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// A heap failure of a repair step: a damaged block reads as 311 with the
// tolerant flag, so that the owner can skip it.
error_stack_t *repair_code(error_stack_t *es, bool tolerant) {
  if (es == nullptr) return nullptr;
  int32_t code = es_get_code(es);
  if (tolerant && code == DISK_HEAP1_ERROR_READ) {
    es_set_code(es, STRAND_ERROR_HEAP);
  } else {
    es_set_code(es, rs_strand_code_from_heap(code, STRAND_ERROR_HEAP));
  }
  return es;
}

// Translates the code inside the error and passes null through, so a file call can be wrapped
// directly. op is handed to the translation to tell which kind of operation failed.
error_stack_t *file_code(error_stack_t *es, int32_t op) {
  if (es != nullptr) es_set_code(es, rs_strand_code_from_file(es_get_code(es), op));
  return es;
}

// The error of the probe is dropped and found starts at 0, so a probe that fails without setting
// it reads as an absent file.
bool exists(const std::string &path) {
  int found = 0;
  error_stack_t *es = rs_wrap_file_exists(nullptr, nullptr, nullptr, path.c_str(), &found);
  es_free(es);
  return found != 0;
}

error_stack_t *remove_file(const std::string &path) {
  return rs_wrap_file_delete(nullptr, nullptr, nullptr, path.c_str(), path.size(), FT_K_FILE);
}

error_stack_t *rename_file(const std::string &from, const std::string &to) {
  return rs_wrap_file_rename(nullptr, nullptr, nullptr, from.c_str(), from.size(), to.c_str(),
                             to.size(), FT_K_FILE);
}

// Moves to the next head data list, scanning further steps of the file as
// the last step's result runs out.
error_stack_t *fetch(strand_repairer_t *r, log_t *log) {
  // While the batch of the last scan still has heads, only the index moves and the file is not
  // read. The first call, from create, finds no batch and goes straight to the scan.
  if (!r->addresses.empty() && ++r->current >= r->addresses.size()) r->addresses.clear();
  // Multiplied in 64 bits: 65536 blocks of 65536 bytes would give 0 in 32 bits, and the scan would
  // stay where it is.
  uint64_t step = uint64_t(r->blocks_per_scan) * r->heap_block_size;
  // Goes round again when a step yields no head, or only heads that are passed over. An empty
  // batch after the loop therefore means that the file is exhausted.
  while (r->addresses.empty() && r->scan_offset < r->data_file_size) {
    array_t *found = array_new(sizeof(uint64_t));
    error_stack_t *es = rs_disk_heap1_scan(r->data_file, log, r->data_file_size, r->scan_offset,
                                           r->blocks_per_scan, r->heap_block_size, false,
                                           r->statistics, found);
    if (es != nullptr) {
      uint64_t end = std::min(r->scan_offset + step, r->data_file_size);
      if (log != nullptr)
        log_printf_errstack(log, LOG_LEVEL_WARNING, es, __FILE__, "", __LINE__,
                            "Failed to read heap data list header at offset %" PRIu64 " to %" PRIu64 ".",
                            (uint64_t)r->scan_offset, (uint64_t)end);
      array_free(found);
      return repair_code(es, r->tolerant != 0);
    }
    for (uint64_t i = 0; i < array_count(found); i++) {
      uint64_t a = *static_cast<uint64_t *>(array_get(found, i));
      // binary_search relies on passed_over being in ascending order; create keeps the order in
      // which the heap reported the shared heads.
      if (!std::binary_search(r->passed_over.begin(), r->passed_over.end(), a)) r->addresses.push_back(a);
    }
    array_free(found);
    r->current = 0;
    r->scan_offset += step;
  }
  if (r->addresses.empty()) {
    // Address 0 stands for no list. Read refuses it, and the same value marks the end of a chain
    // there.
    r->current_address = 0;
    r->at_end = 1;
  } else {
    r->current_address = r->addresses[r->current];
  }
  return nullptr;
}

}  // namespace

void rs_strand_repairer_check(const strand_repairer_t *r) {
  if (r == nullptr) {
    RS_FAIL("NULL pointer.");
    return;
  }
  if (r->magic1 != STRAND_REPAIRER_MAGIC1) RS_FAIL("Repairer Mag1.");
  if (r->magic2 != STRAND_REPAIRER_MAGIC2) RS_FAIL("Repairer Mag2.");
}

error_stack_t *rs_strand_repairer_create(strand_repairer_t **out, const char *directory,
                                         const char *name, const char *display_name,
                                         bool tolerant, uint32_t key_width,
                                         uint32_t user_data_width, uint32_t index_block_size,
                                         uint32_t heap_block_size, uint32_t blocks_per_scan,
                                         uint64_t leaf_cache_entries,
                                         uint64_t internal_cache_entries, strand_system_t *system,
                                         io_stat_t *stats, log_t *log) {
  if (out == nullptr) RS_FAIL("NULL Handle.");
  *out = nullptr;
  // Raised before any file is touched, and again by destroy once the repair is over, so that
  // whatever was opened on the system before or during the repair counts as stale.
  if (system != nullptr) rs_strand_system_raise_generation(system);
  // The value initialisation leaves the index and data file handles null, which lets destroy clean
  // up after a failure at any of the steps below.
  auto *r = new strand_repairer_t();
  r->magic1 = STRAND_REPAIRER_MAGIC1;
  r->magic2 = STRAND_REPAIRER_MAGIC2;
  r->temp_index_path = rs_strand_system_path(directory, name, "_temp_index", false);
  r->index_path = rs_strand_system_path(directory, name, "_index", false);
  // With 0 the step in fetch would be 0 bytes, and its loop would never get past the first offset.
  r->blocks_per_scan = blocks_per_scan == 0 ? 1 : blocks_per_scan;
  // The blocks begin behind the heap's file header, so the scan starts there and each step stays
  // on a block boundary.
  r->scan_offset = DISK_HEAP1_HEADER_BYTES;
  r->system = system;
  r->tolerant = tolerant ? 1 : 0;
  r->statistics = stats;
  r->heap_block_size = heap_block_size;
  r->heap_statistics.magic1 = DISK_HEAP1_STATS_MAGIC1;
  r->heap_statistics.magic2 = DISK_HEAP1_STATS_MAGIC2;
  // Clears what an interrupted earlier repair may have left under the temporary name. The index in
  // use has another name and is not touched until destroy replaces it.
  bplustree_delete_files(r->temp_index_path.c_str());
  uint64_t size = 0;
  error_stack_t *es = bplustree_create(r->temp_index_path.c_str(), index_block_size, key_width,
                                       user_data_width, stats, log, &size);
  if (es == nullptr) {
    std::string display = std::string(display_name) + " index";
    es = bplustree_open_cached(&r->temp_index, stats, r->temp_index_path.c_str(), key_width,
                               leaf_cache_entries, internal_cache_entries, display.c_str(), log);
    // The temporary index can be built again from the heap at any time, so its writes may be put
    // off while it is filled. Destroy goes back to eager flushing before it closes the index.
    if (es == nullptr) bplustree_set_flush_mode(r->temp_index, BPLUSTREE_FLUSH_LAZY);
  }
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  if (es == nullptr)
    es = file_code(rs_wrap_file_size(stats, log, nullptr, data.c_str(), &r->data_file_size),
                   STRAND_ERROR_DUMP);
  if (es == nullptr)
    es = file_code(rs_wrap_file_parallel_open(stats, log, nullptr, &r->data_file, data.c_str(),
                                              FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED),
                   STRAND_ERROR_DUMP);
  if (es == nullptr) {
    // These heads are collected before the first fetch, which has to leave them out of its
    // batches: the caller is never positioned on one, and so adds no index entry for it.
    array_t *shared = array_new(sizeof(uint64_t));
    es = repair_code(rs_disk_heap1_shared_heads(r->data_file, log, r->data_file_size, heap_block_size, tolerant,
                                                true, stats, shared),
                     tolerant);
    for (uint64_t i = 0; i < array_count(shared); i++)
      r->passed_over.push_back(*static_cast<uint64_t *>(array_get(shared, i)));
    array_free(shared);
  }
  // Places the repairer on the first list, so the caller can read at once. A heap without any list
  // comes out of create already at its end, which is not an error.
  if (es == nullptr) es = fetch(r, log);
  if (es != nullptr) {
    r->system = nullptr;  // the generation was raised once already
    // Destroy without replacing closes what was opened and deletes the temporary index. Its own
    // error is dropped in favour of the one that caused the failure, and the caller's pointer
    // stays null.
    es_free(rs_strand_repairer_destroy(r, false, log));
    es_add(es, "Unable to retrieve strand system data file size.");
    return es;
  }
  *out = r;
  return nullptr;
}

bool rs_strand_repairer_at_end(const strand_repairer_t *r) {
  rs_strand_repairer_check(r);
  return r->at_end != 0;
}

uint64_t rs_strand_repairer_position(const strand_repairer_t *r) {
  rs_strand_repairer_check(r);
  // At the end there is no current list, so the file size is given instead: a caller that compares
  // this with the data size sees the work as complete.
  return r->at_end ? r->data_file_size : r->current_address;
}

uint64_t rs_strand_repairer_data_size(const strand_repairer_t *r) {
  rs_strand_repairer_check(r);
  return r->data_file_size;
}

// Reads one block of the current list and moves on to the block it links to, so repeated calls
// follow the chain until last is true. After that the address is 0, and rs_strand_repairer_next
// must be called before another read. The block returned is a copy that no longer depends on the
// heap's buffer.
error_stack_t *rs_strand_repairer_read(strand_repairer_t *r, log_t *log, block_t **data,
                                       bool *last) {
  rs_strand_repairer_check(r);
  if (r->at_end || r->current_address == 0) RS_FAIL("Repairer already at end.");
  void *bytes = nullptr;
  uint64_t length = 0, link = 0;
  error_stack_t *es = rs_disk_heap1_read_raw(r->data_file, &r->heap_statistics, log,
                                             r->data_file_size, r->current_address,
                                             r->heap_block_size, &bytes, &length, &link,
                                             r->statistics);
  // The address has not moved yet, so a repeated read would meet the same block. To pass over a
  // damaged list the caller goes on with rs_strand_repairer_next.
  if (es != nullptr) return repair_code(es, r->tolerant != 0);
  *data = block_create_copy(bytes, length);
  mem_free(bytes);
  *last = link == 0;
  r->current_address = link;
  return nullptr;
}

error_stack_t *rs_strand_repairer_add(strand_repairer_t *r, const block_t *key,
                                      const block_t *user_data, log_t *log) {
  rs_strand_repairer_check(r);
  if (r->at_end) RS_FAIL("Repairer already at end.");
  // The entry points to the head of the list. It is taken from the batch, since current_address
  // has moved along the chain with each read and is 0 after the last one. Add may thus be called
  // before, between or after the reads of a list, but not after moving to the next one.
  uint8_t inserted = 0;
  uint32_t serial = 0;
  return bplustree_insert(r->temp_index, key, user_data, r->addresses[r->current], log, &inserted,
                          &serial);
}

error_stack_t *rs_strand_repairer_next(strand_repairer_t *r, log_t *log) {
  rs_strand_repairer_check(r);
  if (r->at_end) RS_FAIL("Repairer already at end.");
  return fetch(r, log);
}

// Frees the repairer whatever the outcome, so the caller must not use it again even when an error
// comes back. With replace set, the temporary index takes the place of the real one, but only if
// it closed without error; in the other cases it is deleted and the existing index stays as it
// was.
error_stack_t *rs_strand_repairer_destroy(strand_repairer_t *r, bool replace, log_t *log) {
  rs_strand_repairer_check(r);
  error_stack_t *es = nullptr;
  bool closed = false;
  if (r->temp_index != nullptr) {
    // Ends the lazy mode set by create, so that the close runs under eager flushing before the
    // file can become the real index.
    bplustree_set_flush_mode(r->temp_index, BPLUSTREE_FLUSH_EAGER);
    uint64_t size = 0;
    es = bplustree_close(r->temp_index, log, &size);
    // Stays false when there was no index to close, so a repairer that failed early can never
    // replace the real index.
    closed = es == nullptr;
    r->temp_index = nullptr;
  }
  // The rename deletes the index's journal first and moves the journal
  // last: a stop in between leaves no journal beside a foreign data file.
  if (closed && replace) {
    es = bplustree_rename(r->temp_index_path.c_str(), r->index_path.c_str());
  } else {
    bplustree_delete_files(r->temp_index_path.c_str());
  }
  // The file was opened for reading only, so a failed close loses no data and its error is
  // dropped.
  if (r->data_file != nullptr) es_free(rs_wrap_file_parallel_close(nullptr, nullptr, nullptr, r->data_file));
  if (r->system != nullptr) rs_strand_system_raise_generation(r->system);
  r->magic1 = STRAND_REPAIRER_MAGIC1_FREED;
  r->magic2 = STRAND_REPAIRER_MAGIC2_FREED;
  delete r;
  return es;
}

error_stack_t *rs_strand_system_recreate_data(const char *directory, const char *name,
                                              uint32_t heap_block_size, io_stat_t *stats,
                                              log_t *log, bool *created) {
  if (created == nullptr) RS_FAIL("Passed NULL was created pointer.");
  *created = false;
  bool present = false;
  error_stack_t *es = rs_strand_system_data_exists(directory, name, stats, log, &present);
  // With the data file in place there is nothing to do, and created stays false. An error of the
  // probe also ends here: a file that could not be checked must not be replaced by an empty one.
  if (es != nullptr || present) return es;
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  // Recover moves the data file away only after the recovered heap has been written, synced and
  // closed. One that stopped earlier still has its data file and has returned above.
  std::string recovery = rs_strand_system_path(directory, name, "_rec_data", true);
  // A recovery stopped between its two renames left the complete recovered
  // heap beside no data file: it is the data.
  if (exists(recovery)) {
    es = file_code(rename_file(recovery, data), STRAND_ERROR_STORE);
    if (es != nullptr) return es;
    *created = true;
    if (log != nullptr)
      log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                 "%s was missing, replaced by the recovered heap %s.", data.c_str(),
                 recovery.c_str());
    return nullptr;
  }
  // No settings are known at this point, so the new, empty heap starts with all of them at zero.
  disk_heap1_settings_t zero = {0, 0, 0, 0, 0};
  uint64_t end = 0;
  es = rs_disk_heap1_create(data.c_str(), stats, heap_block_size, &zero, log, &end);
  if (es != nullptr) {
    es_set_code(es, rs_strand_code_from_heap(es_get_code(es), STRAND_ERROR_HEAP));
    return es;
  }
  *created = true;
  if (log != nullptr)
    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "%s was missing, recreated.",
               data.c_str());
  return nullptr;
}

// Builds a second heap from what can be read of the data file, then exchanges the two by renaming.
// Until the first rename the data file is only a source, so a failure up to there leaves it under
// its own name. The original is kept as the saved file.
error_stack_t *rs_strand_system_recover_data(const char *directory, const char *name,
                                             const char *display_name, bool repair,
                                             uint32_t heap_block_size,
                                             const disk_heap1_settings_t *heap_settings,
                                             io_stat_t *stats, strand_system_t *system,
                                             log_t *log) {
  disk_heap1_settings_t settings = {0, 0, 0, 0, 0};
  // Settings given by the caller win over those of the system; with neither, all of them are zero.
  if (heap_settings != nullptr) settings = *heap_settings;
  if (system != nullptr) {
    if (heap_settings == nullptr) settings = system->heap_settings;
    rs_strand_system_raise_generation(system);
  }
  std::string data = rs_strand_system_path(directory, name, "_data", true);
  std::string recovery = rs_strand_system_path(directory, name, "_rec_data", true);
  std::string saved = rs_strand_system_path(directory, name, "_saved_data", true);
  if (exists(recovery)) es_free(remove_file(recovery));
  uint64_t end = 0;
  error_stack_t *es = rs_disk_heap1_create(recovery.c_str(), stats, heap_block_size, &settings, log, &end);
  disk_heap1_t *heap = nullptr;
  std::string display = std::string(display_name) + " heap";
  if (es == nullptr)
    es = rs_disk_heap1_open(&heap, display.c_str(), &settings, stats, log, recovery.c_str());
  if (es == nullptr) {
    es = rs_disk_heap1_repair(data.c_str(), heap, heap_block_size, repair, log);
    // The recovery must be on disk before it is renamed over the data:
    // else a power loss leaves an empty heap in its place.
    if (es == nullptr) es = rs_disk_heap1_write_header(heap, log);
    if (es == nullptr) es = rs_disk_heap1_sync(heap, log);
    error_stack_t *closing = rs_disk_heap1_close(heap, log);
    // Keeps the first error: a failure of the close is reported only if everything before it
    // succeeded, and is freed otherwise.
    es = es == nullptr ? closing : (es_free(closing), es);
  }
  if (es != nullptr) {
    es_set_code(es, STRAND_ERROR_HEAP);
    // No rename has happened yet, so the data file is still in place and the unfinished copy can
    // go.
    es_free(remove_file(recovery));
    return es;
  }
  // A saved file from an earlier recovery is never overwritten, as it is the older original. After
  // two recoveries in a row it still holds the data from before the first, and the result of the
  // first is deleted.
  bool keep_saved = exists(saved);
  if (!keep_saved) {
    es = file_code(rename_file(data, saved), STRAND_ERROR_STORE);
    if (es != nullptr) {
      // The data file kept its name, so the system goes on with it. The recovered copy is removed,
      // since a leftover would later be taken for the data if that file went missing.
      es_free(remove_file(recovery));
      return es;
    }
  } else {
    error_stack_t *gone = remove_file(data);
    // Not fatal here: the rename that follows decides whether the recovered heap can take the
    // name.
    if (gone != nullptr && log != nullptr)
      log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Unable to delete \"%s\": %s",
                 data.c_str(), es_text(gone, ES_LAYOUT_LINE));
    es_free(gone);
  }
  es = rename_file(recovery, data);
  if (es != nullptr) {
    // The recovery file now holds the only good copy: recreate puts it in
    // place, so it stays.
    es_add(es, "Unable to rename recovered data heap.");
    return file_code(es, STRAND_ERROR_STORE);
  }
  return nullptr;
}

error_stack_t *rs_strand_system_upgrade_user_data(strand_system_t *s, uint32_t *block_size,
                                                  uint32_t user_data_width,
                                                  uint64_t leaf_cache_entries,
                                                  uint64_t internal_cache_entries, log_t *log,
                                                  const char *progress_text,
                                                  bplustree_convert_fn convert) {
  if (block_size == nullptr) RS_FAIL("Invalid node size pointer.");
  // Read while the old index is open: it is needed again for the reopening, when that object no
  // longer exists.
  uint32_t key_width = bplustree_key_width(s->index);
  *block_size = bplustree_upgrade_node_size(s->index, key_width, user_data_width);
  std::string index = rs_strand_system_path(s->directory.c_str(), s->name.c_str(), "_index", false);
  std::string upgrade = index + "_user_data_upgrade";
  bool leftover = false;
  error_stack_t *es = bplustree_data_exists(upgrade.c_str(), s->statistics, log, &leftover,
                                            s->name.c_str());
  if (es != nullptr) return es;
  // The leftover of an upgrade that did not finish is worthless, as the old index is still the
  // valid one and the conversion starts from the beginning.
  if (leftover) bplustree_delete_files(upgrade.c_str());
  if (user_data_width <= bplustree_user_data_width(s->index)) RS_FAIL("User data length must grow.");
  uint64_t size = 0;
  bplustree_t *up = nullptr;
  es = bplustree_create(upgrade.c_str(), *block_size, key_width, user_data_width, s->statistics,
                        log, &size);
  // The conversion runs with 32 times the given cache, so 100 leaf entries become 3200. The
  // reopening at the end uses the plain figures.
  if (es == nullptr)
    es = bplustree_open_cached(&up, s->statistics, upgrade.c_str(), key_width,
                               32 * leaf_cache_entries, 32 * internal_cache_entries,
                               progress_text, log);
  if (es == nullptr) {
    bplustree_set_flush_mode(up, BPLUSTREE_FLUSH_LAZY);
    es = bplustree_upgrade(s->index, up, log, progress_text, convert);
    error_stack_t *closing = bplustree_close(up, log, &size);
    es = es == nullptr ? closing : (es_free(closing), es);
  }
  // Up to this point the old index has only been read, so deleting the new files restores the
  // state from before the call.
  if (es != nullptr) {
    bplustree_delete_files(upgrade.c_str());
    return es;
  }
  // The old index object goes away: strands and iterators over it are stale.
  rs_strand_system_raise_generation(s);
  es = bplustree_close(s->index, log, &size);
  // Cleared even if the close failed, so that the system does not keep a pointer to a closed
  // index.
  s->index = nullptr;
  if (es != nullptr) return es;
  es = bplustree_rename(upgrade.c_str(), index.c_str());
  std::string display = s->display_name + " index";
  // Runs even when the rename failed, so that the system gets an open index again if the file
  // under that name can still be opened.
  error_stack_t *reopened = bplustree_open_cached(&s->index, s->statistics, index.c_str(), key_width,
                                                  leaf_cache_entries, internal_cache_entries,
                                                  display.c_str(), log);
  // The guard belongs to the index object, so a newly opened one needs it set again.
  if (reopened == nullptr) rs_strand_system_guard_index(s);
  // The error of the rename comes first, even if the reopening worked: the caller learns that the
  // upgrade did not take place although the system may have a usable index.
  return es == nullptr ? reopened : (es_free(reopened), es);
}
