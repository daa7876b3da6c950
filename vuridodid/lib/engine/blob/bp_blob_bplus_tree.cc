// The sub-tree's life and its BLOBs: create, the files and their open,
// destroy, flush and deferral, size and report, sequence tags, and storing
// a BLOB (see bp_blob_bplus_tree.h).
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_repairer.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

using namespace bp_blob_sub_tree;

namespace {

// Failed header conversions leave a zero block, which the header parse then
// refuses (error 6) when the element is read.
void convert_short_header(const block_t *source, block_t *destination, log_t *log) {
  // Called back by the index upgrade in open_locked. It has no way to return an error, so a header
  // that fails is logged and the upgrade goes on with the next element.
  error_stack_t *es = bp_blob_header_reserialise(static_cast<const uint8_t *>(source->address), source->length,
                                                 static_cast<uint8_t *>(destination->address),
                                                 destination->length, log);
  if (es != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB short header not converted: %s", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    // Clears the whole block, so that nothing a failed conversion may have written is left behind.
    memset(destination->address, 0, destination->length);
  }
}

// Fills from the last byte backwards with the low n bytes of v: 0x0102 with n 4 gives 00 00 01 02.
// Higher bytes are dropped, so n must be wide enough for the value.
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Inverse of put_be; n may be at most 8, or the first bytes are shifted out.
uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Builds the object only and touches no files: system stays null until open_files. Settings,
// states, statistics and log are kept as plain pointers that destroy does not free, so they must
// outlive the tree.
error_stack_t *bp_blob_bplus_tree_create(log_t *log, uint32_t sub_tree, const char *directory,
                                         bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, bool io_errors_are_corruption,
                                         bp_blob_corruption_fn handler, void *handler_tree,
                                         bp_blob_bplus_tree_t **out) {
  RS_ASSERT(out != nullptr, "Passed NULL handle.");
  RS_ASSERT(handler != nullptr, "NULL corruption handler function.");
  RS_ASSERT(handler_tree != nullptr, "NULL object for corruption function.");
  auto *t = new bp_blob_bplus_tree_t();
  t->magic1 = BP_BLOB_BPLUS_TREE_MAGIC1;
  t->magic2 = BP_BLOB_BPLUS_TREE_MAGIC2;
  t->sub_tree = sub_tree;
  char name[40];
  snprintf(name, sizeof name, "BLOB sub-tree 0x%08X", sub_tree);
  t->name = name;
  t->directory = directory;
  t->tag_width = bp_settings_get_tag_width(settings);
  t->system = nullptr;
  iostat_init(&t->io);
  t->log = log;
  t->statistics = statistics;
  t->settings = settings;
  t->states = states;
  t->handler = handler;
  t->handler_tree = handler_tree;
  t->io_errors_are_corruption = io_errors_are_corruption ? 1 : 0;
  // Fixed here for the object's life; it decides whether opening looks up the last key and whether
  // next_sequence_tag gives tags at all.
  t->sequence_tags = bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 2 ? 1 : 0;
  *out = t;
  return nullptr;
}

// Makes the parent first and then the directory, since the second needs the first. Only these two
// levels are handled, and existing ones are left as they are.
error_stack_t *bp_blob_sub_tree::ensure_directories(const char *directory, uint32_t sub_tree, log_t *log,
                                                    bp_statistics_t *statistics, bool mention_missing) {
  std::string dir = directory;
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // Trailing slashes are gone by now, so "/a/b/c/" gives the parent "/a/b/" and not the directory
  // itself. A plain "c" has no slash and gives an empty parent, which the loop skips.
  size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? std::string() : parent.substr(0, slash + 1);
  const std::string *paths[2] = {&parent, &dir};
  for (int i = 0; i < 2; i++) {
    if (paths[i]->empty()) continue;
    int exists = 0;
    error_stack_t *es = bp_dir_exists(statistics, log, nullptr, paths[i]->c_str(), &exists);
    if (es != nullptr) return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
    if (exists) continue;
    // A missing parent is logged in any case, the directory itself only if the caller asks, so
    // that making a new sub-tree need not warn about it.
    if (i == 0 || mention_missing)
      BP_LOG(log, LOG_LEVEL_WARNING, "BLOB directory [%s] is missing. Recreating...", paths[i]->c_str());
    es = bp_path_create(statistics, log, true, paths[i]->c_str(), FT_K_DIRECTORY, 0700);
    // Code 50006 is not treated as a failure: the error is freed below and the loop goes on.
    if (es != nullptr && es_get_code(es) != 50006)
      return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
    es_free(es);
  }
  return nullptr;
}

// Works without a tree object: directories first, then the strand files, then the syncs. An error
// after the files are made leaves them in place.
error_stack_t *bp_blob_bplus_tree_create_files(const char *directory, uint32_t sub_tree,
                                               const bp_settings_t *settings, log_t *log,
                                               bp_statistics_t *statistics, bool mention_missing) {
  std::string dir = directory;
  error_stack_t *made = ensure_directories(directory, sub_tree, log, statistics, mention_missing);
  if (made != nullptr) return made;
  io_stat_t io;
  iostat_init(&io);
  disk_heap1_settings_t hs = heap_settings(settings, false);
  uint64_t size = 0;
  // The user data width given here is the short header's size, the same value open_locked compares
  // against, so files made this way need no upgrade.
  error_stack_t *es = rs_strand_system_create(
      dir.c_str(), kStrandName, static_cast<uint32_t>(bp_settings_get_tag_width(settings)),
      BP_BLOB_HEADER_SHORT_SIZE, static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE)),
      static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)), &hs, &io, log, &size);
  if (es != nullptr) {
    es_set_code(es, bp_blob_bplus_tree_map_code(es_get_code(es)));
    return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
  }
  // Counted before the syncs, because the files already take up the space even if a sync then
  // fails.
  bp_statistics_add_with_io(statistics, log, BP_STAT_DISK, static_cast<int64_t>(size), &io);
  // The new files' names and the sub-tree's own last.
  es = bp_dir_sync(statistics, log, true, dir.c_str());
  // Runs only if the first sync succeeded, so the error returned is the earlier one.
  if (es == nullptr) es = bp_dir_sync_parent(statistics, log, true, dir.c_str());
  if (es != nullptr) return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
  return nullptr;
}

bool bp_blob_bplus_tree_files_absent(const char *directory) {
  return rs_strand_system_absent(directory, kStrandName);
}

// The lock is given up on return, so the answer can be out of date by the time the caller uses it.
// The const_cast is there only to lock the mutex.
bool bp_blob_bplus_tree_in_service(const bp_blob_bplus_tree_t *t) {
  bp_blob_bplus_tree_check(t);
  lock_t lock(const_cast<bp_blob_bplus_tree_t *>(t)->mutex);
  return t->corruption_code == 0 && t->system != nullptr;
}

// An open tree returns success before the corruption code is looked at; with closed files, a
// recorded corruption refuses the open.
error_stack_t *bp_blob_bplus_tree_open_files(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  lock_t lock(t->mutex);
  if (t->system != nullptr) return nullptr;
  if (t->corruption_code != 0) return unavailable(t, "Internal reference #4E4CBFAF.");
  return open_locked(t, log);
}

// The caller holds the tree's mutex. Each step runs only while es is null, so the first error
// skips the remaining ones and reaches the shared failure branch near the end.
error_stack_t *bp_blob_sub_tree::open_locked(bp_blob_bplus_tree_t *t, log_t *log) {
  const char *dir = t->directory.c_str();
  bool exists = false;
  error_stack_t *es = rs_strand_system_data_exists(dir, kStrandName, &t->io, log, &exists);
  // A missing data file gives 332 and a missing index 331; the data file is checked first, so 332
  // is what comes back when both are gone.
  if (es == nullptr && !exists) es = es_new(332, "BLOB sub-tree 0x%08X data file is missing.", t->sub_tree);
  if (es == nullptr) es = rs_strand_system_index_exists(dir, kStrandName, &t->io, log, &exists);
  if (es == nullptr && !exists) es = es_new(331, "BLOB sub-tree 0x%08X index file is missing.", t->sub_tree);
  disk_heap1_settings_t hs = heap_settings(t->settings, true);
  uint64_t leaf = setting(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE);
  uint64_t internal = setting(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE);
  if (es == nullptr)
    es = rs_strand_system_open(&t->system, dir, kStrandName, static_cast<uint32_t>(t->tag_width),
                               t->name.c_str(), leaf, internal, &hs, &t->io, log);
  // User data narrower than the short header means the index must be rewritten, with
  // convert_short_header run on the old headers.
  if (es == nullptr && rs_strand_system_user_data_width(t->system) < BP_BLOB_HEADER_SHORT_SIZE) {
    char text[64];
    snprintf(text, sizeof text, "Upgrading BLOB sub-tree 0x%08X index", t->sub_tree);
    uint32_t node_size = 0;
    es = rs_strand_system_upgrade_user_data(t->system, &node_size, BP_BLOB_HEADER_SHORT_SIZE, leaf, internal,
                                            log, text, convert_short_header);
    if (es != nullptr) {
      uint64_t ignored = 0;
      // The close error is dropped so that the upgrade's own error is the one reported.
      es_free(rs_strand_system_close(t->system, log, &ignored));
      t->system = nullptr;
    } else {
      // The setting follows the node size reported by the upgrade, so that it agrees with the
      // rewritten index.
      bp_settings_set(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, node_size);
    }
  }
  if (es == nullptr) {
    t->last_sequence_number = 0;
    if (t->sequence_tags) {
      block_t *key = nullptr;
      // Tags of one sub-tree differ only in their big-endian number, so byte order equals number
      // order and the last key holds the greatest. An empty tree gives no key and the number stays
      // 0.
      es = rs_strand_system_last_key(t->system, log, &key);
      if (es == nullptr && key != nullptr) {
        RS_ASSERT(key->length == BP_BLOB_SEQUENCE_TAG_SIZE, "Sequence tag wrong length.");
        t->last_sequence_number = get_be(static_cast<const uint8_t *>(key->address) + 8, 8);
      }
      if (key != nullptr) block_destroy(key);
      if (es != nullptr) {
        uint64_t ignored = 0;
        es_free(rs_strand_system_close(t->system, log, &ignored));
        t->system = nullptr;
      }
    }
  }
  if (es == nullptr) {
    uint64_t size = 0;
    // Failing to get the size does not fail the open; last_size just keeps its previous value.
    error_stack_t *e = rs_strand_system_size(t->system, &size);
    if (e != nullptr) {
      BP_LOG(log, LOG_LEVEL_WARNING, "Unable to retrieve BLOB sub-tree 0x%08X on-disk size. %s", t->sub_tree,
             es_text(e, ES_LAYOUT_LINE));
      es_free(e);
    } else {
      t->last_size = size;
    }
  } else {
    // A null system is how the other functions tell that the files are not open, so it must not
    // keep a value after a failed open.
    t->system = nullptr;
    bp_blob_bplus_tree_note_error(t, log, PHASE_OPEN, "Internal reference #4441AD3B.", es);
    es_add(es, "Error opening BLOB sub-tree 0x%08X.", t->sub_tree);
  }
  // Done on success and failure alike; the reset keeps the same I/O from being counted again.
  bp_statistics_add_io(t->statistics, log, &t->io);
  iostat_reset(&t->io);
  return es;
}

void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  {
    // The lock lives in its own block because the mutex is a member of the tree: it has to be
    // released before the delete below.
    lock_t lock(t->mutex);
    if (t->system != nullptr) {
      uint64_t size = t->last_size;
      error_stack_t *es = rs_strand_system_size(t->system, &size);
      if (es != nullptr) {
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X cannot determine size. %s", t->sub_tree,
               es_text(es, ES_LAYOUT_LINE));
        es_free(es);
        // Set again because the failed call may have changed it.
        size = t->last_size;
      }
      // Starts equal to size, so if the close reports no final size the difference counted below
      // is 0.
      uint64_t final_size = size;
      es = rs_strand_system_close(t->system, log, &final_size);
      t->system = nullptr;
      if (es != nullptr) {
        BP_LOG(log, LOG_LEVEL_WARNING, "Failed to close BLOB sub-tree 0x%08X files.", t->sub_tree);
        BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X error: %s", t->sub_tree, es_text(es, ES_LAYOUT_LINE));
        es_free(es);
      }
      // Only the change made by closing is counted. The unsigned difference wraps and the cast
      // turns it negative: 8192 shrinking to 4096 gives -4096.
      bp_statistics_add_with_io(t->statistics, log, BP_STAT_DISK,
                                static_cast<int64_t>(final_size - size), &t->io);
    } else {
      BP_LOG(log, LOG_LEVEL_INFORMATION, kNotOpen, t->sub_tree, "Internal reference #C066AE82.");
    }
  }
  if (t->corruption_code != 0)
    BP_LOG(log, LOG_LEVEL_WARNING, "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.",
           t->sub_tree);
  t->magic1 = BP_BLOB_BPLUS_TREE_MAGIC1_DEAD;
  t->magic2 = BP_BLOB_BPLUS_TREE_MAGIC2_DEAD;
  delete t;
}

// The first check comes before the lock. The lock object starts out unheld and goes to both begin
// and end; when begin fails, end is not called.
error_stack_t *bp_blob_bplus_tree_flush(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  error_stack_t *es = service_check_unlocked(t, "Internal reference #48B8085F.");
  if (es != nullptr) return es;
  lock_t lock;
  es = begin(t, lock, false, "Internal reference #2688FB26.");
  if (es != nullptr) return es;
  return end(t, lock, log, true, nullptr, nullptr);
}

// Deferrals nest, and each start needs its own finish.
void bp_blob_bplus_tree_defer_start() { t_deferral.depth++; }

error_stack_t *bp_blob_bplus_tree_defer_finish(log_t *log) {
  RS_ASSERT(t_deferral.depth > 0, "No deferral to finish.");
  // After two starts, the first finish only lowers the depth to 1; the second reaches 0 and
  // flushes.
  if (--t_deferral.depth > 0) return nullptr;
  std::vector<bp_blob_bplus_tree_t *> trees;
  // Takes the list over before flushing, so the shared one is already empty while the flushes run.
  // Its trees must still exist at this point.
  trees.swap(t_deferral.left_out);
  error_stack_t *es = nullptr;
  // Goes on after an error so that one bad tree does not leave the others unflushed; the errors
  // are merged.
  for (bp_blob_bplus_tree_t *t : trees) es = es_merge(es, bp_blob_bplus_tree_flush(t, log));
  return es;
}

error_stack_t *bp_blob_bplus_tree_empty_caches(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  error_stack_t *es = service_check_unlocked(t, "Internal reference #38BF085A.");
  if (es != nullptr) return es;
  lock_t lock;
  es = begin(t, lock, false, "Internal reference #16A8FB28.");
  if (es != nullptr) return es;
  es = rs_strand_system_empty_caches(t->system, log);
  // Called with a null es on success as well; the error then goes to end, whose result is
  // returned.
  bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #16A8FB28.", es);
  return end(t, lock, log, false, nullptr, es);
}

error_stack_t *bp_blob_bplus_tree_get_size(bp_blob_bplus_tree_t *t, uint64_t *size) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(size != nullptr, "NULL p_size.");
  lock_t lock(t->mutex);
  error_stack_t *es = current_size(t, t->log, size);
  if (es != nullptr) es_set_code(es, bp_blob_bplus_tree_map_code(es_get_code(es)));
  return es;
}

// Returns 0 when out of service too, so 0 alone does not prove the tree empty; the reason is only
// in the log.
uint64_t bp_blob_bplus_tree_blob_count(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  lock_t lock(t->mutex);
  error_stack_t *es = service_check(t, "Internal reference #93EB77AB.");
  if (es != nullptr) {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "%s", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    return 0;
  }
  return rs_strand_system_data_list_count(t->system);
}

void bp_blob_bplus_tree_report(bp_blob_bplus_tree_t *t, log_t *log, bp_blob_bplus_tree_report_t *report) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(report != nullptr, "Report information pointer NULL.");
  *report = bp_blob_bplus_tree_report_t();
  lock_t lock(t->mutex);
  error_stack_t *es = service_check(t, "Internal reference #04BBE8AE.");
  if (es == nullptr) {
    report->available = 1;
  } else {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X report is incomplete. %s", t->sub_tree,
           es_text(es, ES_LAYOUT_LINE));
    es_free(es);
  }
  // Depends on the files being open and not on the check above, so index figures can be present
  // while available is 0.
  if (t->system != nullptr) {
    report->index_statistics_present = 1;
    rs_strand_system_index_stats(t->system, &report->index);
  }
}

error_stack_t *bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree_t *t, uint8_t *tag) {
  bp_blob_bplus_tree_check(t);
  // A peer may ask for one on any store; only BLOBTag 2 stores give them.
  if (!t->sequence_tags) return bp_error_not_supported("3C5E9A71", "BLOB tag is not the sequence tag.");
  lock_t lock(t->mutex);
  // State 13 is the high-water mark over every tag ever given, so a tag
  // whose BLOB was deleted (even the greatest key) is never given again.
  uint64_t n = bp_states_next_blob_sequence_number(t->states);
  // Catches a state that lags behind the keys found at open: with 9 as the last number, a state
  // answer of 5 becomes 10 and is saved, while an answer of 12 is used as it is.
  if (n <= t->last_sequence_number) {
    bp_states_set(t->states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, t->last_sequence_number + 1);
    n = t->last_sequence_number + 1;
  }
  t->last_sequence_number = n;
  // The tag is 16 bytes: four zeros, the sub-tree, then the number. Sub-tree 2 and number 10 give
  // 00000000 00000002 000000000000000A. open_locked reads the number back from byte 8.
  memset(tag, 0, 4);
  put_be(tag + 4, t->sub_tree, 4);
  put_be(tag + 8, n, 8);
  return nullptr;
}

// Both header forms and the chunk are serialised before begin, which keeps that work outside the
// lock. On each error return *out stays null.
error_stack_t *bp_blob_bplus_tree_store(bp_blob_bplus_tree_t *t, bp_blob_header_t *header,
                                        const bp_blob_blocklet_list_t *first_chunk, log_t *log,
                                        bp_blob_store_t **out) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(out != nullptr, "Passed NULL handle.");
  *out = nullptr;
  error_stack_t *es = service_check_unlocked(t, "Internal reference #D02B6891.");
  if (es != nullptr) return es;
  RS_ASSERT(header->tag_width == t->tag_width, "Invalid serialisation.");
  std::vector<uint8_t> full(bp_blob_header_serialised_size(bp_blob_header_current_version(), t->tag_width));
  std::vector<uint8_t> shrt(BP_BLOB_HEADER_SHORT_SIZE);
  bp_blob_header_serialise(header, false, full.data(), shrt.data());
  // Declared outside the branch because blocks refers to its bytes, which have to last until
  // rs_strand_store has run.
  std::vector<uint8_t> chunk;
  std::vector<block_t> blocks = {view(full.data(), full.size())};
  if (first_chunk != nullptr) {
    chunk.resize(bp_blob_blocklet_chunk_size(first_chunk));
    bp_blob_blocklet_chunk_write(first_chunk, chunk.data());
    blocks.push_back(view(chunk.data(), chunk.size()));
  }
  lock_t lock;
  es = begin(t, lock, true, "Internal reference #B59EC415.");
  if (es != nullptr) return es;
  block_t key = view(header->tag, t->tag_width);
  block_t user = view(shrt.data(), shrt.size());
  strand_t *strand = nullptr;
  // The tag is the key, the short header goes in as the index's user data, and the full header
  // with the optional first chunk forms the strand's blocks.
  es = rs_strand_store(t->system, &key, &user, blocks, log, &strand);
  if (es != nullptr) {
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #44430232.", es);
    return end(t, lock, log, false, nullptr, es);
  }
  bp_blob_header_clear_modified(header);
  es = end(t, lock, log, true, strand, nullptr);
  if (es != nullptr) return es;
  bp_blob_header_t *copy = bp_blob_header_duplicate(header);
  // The serial is set on the caller's header and on the copy, which goes into the store record, so
  // both name the same strand.
  copy->record_number = rs_strand_serial(strand);
  header->record_number = copy->record_number;
  bp_blob_store_t *r = new_record(t, strand, copy);
  if (first_chunk != nullptr) {
    // The first chunk is already in the strand, so the record starts past it, with its entries
    // counted as passed.
    r->next_offset += chunk.size();
    r->blocklets_passed = bp_blob_blocklet_list_count(first_chunk);
    r->chunk_counts.push_back(r->blocklets_passed);
  }
  *out = r;
  return nullptr;
}
