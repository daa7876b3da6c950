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

namespace bp_blob_sub_tree {

const char kStrandName[] = "blob";
const char kCorrupt[] = "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s";
const char kNotOpen[] = "BLOB sub-tree 0x%08X files not open. %s";

uint64_t setting(const bp_settings_t *settings, uint32_t id) {
  int64_t v = bp_settings_get(settings, id);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

disk_heap1_settings_t heap_settings(const bp_settings_t *settings, bool all) {
  disk_heap1_settings_t s = {};
  s.growth_blocks = static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS));
  s.free_list_blocks =
      static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS));
  s.min_allocation = setting(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC);
  if (all) {
    s.value1 = static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT));
    s.value2 = setting(settings, BP_SETTING_BLOB_INDEX_DATA_MAX_ALLOC);
  }
  return s;
}

block_t view(const void *address, uint64_t length) {
  block_t b;
  b.address = const_cast<void *>(address);
  b.length = length;
  return b;
}

// The error, or a new one, with the text on top.
error_stack_t *with_text(error_stack_t *es, const char *format, uint32_t sub_tree) {
  if (es != nullptr) es_add(es, format, sub_tree);
  return es;
}

error_stack_t *unavailable(const bp_blob_bplus_tree_t *t, const char *reference) {
  return es_new(17, t->corruption_code != 0 ? kCorrupt : kNotOpen, t->sub_tree, reference);
}

// Out of service for an early check: corruption first, then closed files.
// With the mutex held.
error_stack_t *service_check(const bp_blob_bplus_tree_t *t, const char *reference) {
  if (t->corruption_code != 0 || t->system == nullptr) return unavailable(t, reference);
  return nullptr;
}

// Both fields move under the mutex (another thread may be taking the
// sub-tree out of service or opening it), so the early check takes it.
error_stack_t *service_check_unlocked(bp_blob_bplus_tree_t *t, const char *reference) {
  lock_t lock(t->mutex);
  return service_check(t, reference);
}

void index_message(bp_blob_bplus_tree_t *t, log_t *log, int32_t code, const char *message) {
  const char *format = nullptr;
  switch (code) {
    case 201:
    case 221:
    case 222: format = "BLOB sub-tree 0x%08X index access error. %s"; break;
    case 211: format = "BLOB sub-tree 0x%08X index reported corruption. %s"; break;
    case 212: format = "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s"; break;
    case 213: format = "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s"; break;
    default: RS_FAIL("Inconsistent error code of %u.", static_cast<unsigned>(code)); return;
  }
  BP_LOG(log, LOG_LEVEL_WARNING, format, t->sub_tree, message);
}

void account(bp_blob_bplus_tree_t *t, log_t *log, uint64_t size) {
  int64_t delta = static_cast<int64_t>(size - t->last_size);
  bp_statistics_add_with_io(t->statistics, log, BP_STAT_DISK, delta, &t->io);
  iostat_reset(&t->io);
  t->last_size = size;
}

error_stack_t *current_size(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *size) {
  if (t->system != nullptr) return rs_strand_system_size(t->system, size);
  return rs_strand_system_file_size(t->directory.c_str(), kStrandName, size, &t->io, log);
}

// This thread's deferred flushes (bp_blob_bplus_tree_defer_start).
struct deferral_t {
  int depth = 0;
  std::vector<bp_blob_bplus_tree_t *> left_out;
};
thread_local deferral_t t_deferral;

// The end of the operation frame; returns the step's error merged with the
// end's. Called with the mutex held and unlocks it.
error_stack_t *end(bp_blob_bplus_tree_t *t, lock_t &lock, log_t *log, bool flush, strand_t *fresh,
                   error_stack_t *step) {
  if (fresh != nullptr && !flush) RS_FAIL("Must not supply strand object if not flushing.");
  if (t->system != nullptr) rs_strand_system_defer_commits(t->system, false);
  if (flush && t_deferral.depth > 0) {
    // The deferral's finish flushes; a failure there rolls the index back
    // to its last commit, which the fresh strand is not in.
    if (std::find(t_deferral.left_out.begin(), t_deferral.left_out.end(), t) == t_deferral.left_out.end())
      t_deferral.left_out.push_back(t);
    flush = false;
  }
  uint64_t size = 0;
  error_stack_t *es = nullptr;
  if (flush) {
    es = t->system == nullptr ? unavailable(t, "Internal reference #544F54D5.")
                              : rs_strand_system_flush(t->system, log, &size);
    if (es != nullptr) {
      if (fresh != nullptr) {
        bool closed = false;
        es_free(rs_strand_delete(fresh, log, &closed));
        if (!closed) rs_strand_close(fresh);
      }
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #544F54D5.", es);
      lock.unlock();
      return es_merge(step, es);
    }
  } else {
    es = current_size(t, log, &size);
    if (es != nullptr) {
      lock.unlock();
      return es_merge(step, es);
    }
  }
  account(t, log, size);
  lock.unlock();
  return step;
}

// The start of the frame: the mutex is taken, and a non-null result is
// error 17 for a sub-tree out of service.
error_stack_t *begin(bp_blob_bplus_tree_t *t, lock_t &lock, bool modify, const char *reference) {
  lock = lock_t(t->mutex);
  // Only this thread's operations, under the mutex, defer their commits.
  if (t->system != nullptr) rs_strand_system_defer_commits(t->system, t_deferral.depth > 0);
  if (modify) {
    t->data_verified = 0;
    t->fully_verified = 0;
  }
  if (t->corruption_code != 0) return unavailable(t, reference);
  return nullptr;
}

void files_open_check(const bp_blob_bplus_tree_t *t, const char *reference) {
  RS_ASSERT(t->system != nullptr, kNotOpen, t->sub_tree, reference);
}

// Failed header conversions leave a zero block, which the header parse then
// refuses (error 6) when the element is read.
void convert_short_header(const block_t *source, block_t *destination, log_t *log) {
  error_stack_t *es = bp_blob_header_reserialise(static_cast<const uint8_t *>(source->address), source->length,
                                                 static_cast<uint8_t *>(destination->address),
                                                 destination->length, log);
  if (es != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB short header not converted: %s", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    memset(destination->address, 0, destination->length);
  }
}

bp_blob_store_t *new_record(bp_blob_bplus_tree_t *t, strand_t *strand, bp_blob_header_t *header) {
  auto *r = new bp_blob_store_t();
  r->magic1 = BP_BLOB_STORE_MAGIC1;
  r->magic2 = BP_BLOB_STORE_MAGIC2;
  r->strand = strand;
  r->header = header;
  r->next_offset = bp_blob_header_get_serialised_size(header);
  r->blocklets_passed = 0;
  r->list_hash_width = bp_blob_header_list_hash_width(header, t->settings);
  r->length_column = bp_blob_header_has_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR) ? 1 : 0;
  r->sub_tree = t;
  return r;
}

void free_record(bp_blob_store_t *r) {
  bp_blob_header_destroy(r->header);
  r->magic1 = BP_BLOB_STORE_MAGIC1_DEAD;
  r->magic2 = BP_BLOB_STORE_MAGIC2_DEAD;
  delete r;
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace bp_blob_sub_tree

using namespace bp_blob_sub_tree;

void bp_blob_bplus_tree_check(const bp_blob_bplus_tree_t *t) {
  RS_ASSERT(t != nullptr, "BLOB B+ tree is NULL.");
  RS_ASSERT(t->magic1 == BP_BLOB_BPLUS_TREE_MAGIC1, "BLOB B+ tree MAG1.");
  RS_ASSERT(t->magic2 == BP_BLOB_BPLUS_TREE_MAGIC2, "BLOB B+ tree MAG2.");
}

void bp_blob_store_check(const bp_blob_store_t *r) {
  RS_ASSERT(r != nullptr, "BLOB B+ tree BLOB store is NULL.");
  RS_ASSERT(r->magic1 == BP_BLOB_STORE_MAGIC1, "BLOB B+ tree BLOB store MAG1.");
  RS_ASSERT(r->magic2 == BP_BLOB_STORE_MAGIC2, "BLOB B+ tree BLOB store MAG2.");
}

static void iterator_check(const bp_blob_bplus_tree_iterator_t *it) {
  RS_ASSERT(it != nullptr, "BLOB B+ tree iterator is NULL.");
  RS_ASSERT(it->magic1 == BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1, "BLOB B+ tree iterator MAG1.");
  RS_ASSERT(it->magic2 == BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2, "BLOB B+ tree iterator MAG2.");
}

int32_t bp_blob_bplus_tree_map_code(int32_t code) {
  switch (code) {
    case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332:
      return 10007;
    case 212: return 10004;
    case 213: return 10005;
    case 223: return 10014;
    case 224: return 10009;
    case 231: return 5;
    case 232: return 9;
    case 241: case 361: return 1;
    case 251: return 10017;
    case 391: return 6;
    default: return 10000;
  }
}

bool bp_blob_bplus_tree_is_data_corruption(int32_t code) { return code == 311 || code == 341; }

void bp_blob_bplus_tree_note_error(bp_blob_bplus_tree_t *t, log_t *log, uint32_t phase, const char *message,
                                   error_stack_t *error) {
  if (error == nullptr || phase > PHASE_MODIFY) return;
  uint32_t before = t->corruption_code;
  int32_t code = es_get_code(error);
  int32_t result = bp_blob_bplus_tree_map_code(code);
  const char *text = es_text(error, ES_LAYOUT_LINE);
  if (phase == PHASE_OPEN) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Error opening BLOB sub-tree 0x%08X. %s", t->sub_tree, text);
    switch (code) {
      case 201: case 211: case 212: case 213: case 221: case 222:
        index_message(t, log, code, "Internal reference #8F6F1F60.");
        t->corruption_code = BP_BLOB_SUB_TREE_INDEX_CORRUPT;
        result = 17;
        break;
      case 301: case 311: case 321: case 322:
        t->corruption_code = BP_BLOB_SUB_TREE_DATA_CORRUPT;
        result = 17;
        break;
      case 331: case 332:
        t->corruption_code = static_cast<uint32_t>(code);
        result = 17;
        break;
      default: break;
    }
  } else {
    // The strand system gives a failed heap read as 321; the sub-tree was
    // asked to count it as data corruption.
    if (t->io_errors_are_corruption && code == STRAND_ERROR_DUMP) code = STRAND_ERROR_HEAP;
    switch (code) {
      case 203: case 351:
        BP_LOG(log, LOG_LEVEL_WARNING, kNotOpen, t->sub_tree, message);
        t->corruption_code = static_cast<uint32_t>(code);
        result = 17;
        break;
      case 211: case 212: case 213:
        index_message(t, log, code, message);
        t->corruption_code = BP_BLOB_SUB_TREE_INDEX_CORRUPT;
        result = 17;
        break;
      case 311: case 341:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X reported corruption. %s", t->sub_tree, message);
        t->corruption_code = BP_BLOB_SUB_TREE_DATA_CORRUPT;
        result = 17;
        break;
      case 331:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index file is missing. %s", t->sub_tree, message);
        t->corruption_code = 331;
        result = 17;
        break;
      case 332:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X data file is missing. %s", t->sub_tree, message);
        t->corruption_code = 332;
        result = 17;
        break;
      case 371: result = 17; break;
      default:
        BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X error: %s", t->sub_tree, text);
        break;
    }
  }
  es_set_code(error, result);
  if (t->corruption_code != 0) {
    t->data_verified = 0;
    t->fully_verified = 0;
    if (before == 0) t->handler(t->handler_tree, t->sub_tree, log);
  }
}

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
  t->sequence_tags = bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 2 ? 1 : 0;
  *out = t;
  return nullptr;
}

error_stack_t *bp_blob_sub_tree::ensure_directories(const char *directory, uint32_t sub_tree, log_t *log,
                                                    bp_statistics_t *statistics, bool mention_missing) {
  std::string dir = directory;
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? std::string() : parent.substr(0, slash + 1);
  const std::string *paths[2] = {&parent, &dir};
  for (int i = 0; i < 2; i++) {
    if (paths[i]->empty()) continue;
    int exists = 0;
    error_stack_t *es = bp_dir_exists(statistics, log, nullptr, paths[i]->c_str(), &exists);
    if (es != nullptr) return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
    if (exists) continue;
    if (i == 0 || mention_missing)
      BP_LOG(log, LOG_LEVEL_WARNING, "BLOB directory [%s] is missing. Recreating...", paths[i]->c_str());
    es = bp_path_create(statistics, log, true, paths[i]->c_str(), FT_K_DIRECTORY, 0700);
    if (es != nullptr && es_get_code(es) != 50006)
      return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
    es_free(es);
  }
  return nullptr;
}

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
  error_stack_t *es = rs_strand_system_create(
      dir.c_str(), kStrandName, static_cast<uint32_t>(bp_settings_get_tag_width(settings)),
      BP_BLOB_HEADER_SHORT_SIZE, static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE)),
      static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)), &hs, &io, log, &size);
  if (es != nullptr) {
    es_set_code(es, bp_blob_bplus_tree_map_code(es_get_code(es)));
    return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
  }
  bp_statistics_add_with_io(statistics, log, BP_STAT_DISK, static_cast<int64_t>(size), &io);
  // The new files' names and the sub-tree's own last.
  es = bp_dir_sync(statistics, log, true, dir.c_str());
  if (es == nullptr) es = bp_dir_sync_parent(statistics, log, true, dir.c_str());
  if (es != nullptr) return with_text(es, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree);
  return nullptr;
}

bool bp_blob_bplus_tree_files_absent(const char *directory) {
  return rs_strand_system_absent(directory, kStrandName);
}

bool bp_blob_bplus_tree_in_service(const bp_blob_bplus_tree_t *t) {
  bp_blob_bplus_tree_check(t);
  lock_t lock(const_cast<bp_blob_bplus_tree_t *>(t)->mutex);
  return t->corruption_code == 0 && t->system != nullptr;
}

error_stack_t *bp_blob_bplus_tree_open_files(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  lock_t lock(t->mutex);
  if (t->system != nullptr) return nullptr;
  if (t->corruption_code != 0) return unavailable(t, "Internal reference #4E4CBFAF.");
  return open_locked(t, log);
}

error_stack_t *bp_blob_sub_tree::open_locked(bp_blob_bplus_tree_t *t, log_t *log) {
  const char *dir = t->directory.c_str();
  bool exists = false;
  error_stack_t *es = rs_strand_system_data_exists(dir, kStrandName, &t->io, log, &exists);
  if (es == nullptr && !exists) es = es_new(332, "BLOB sub-tree 0x%08X data file is missing.", t->sub_tree);
  if (es == nullptr) es = rs_strand_system_index_exists(dir, kStrandName, &t->io, log, &exists);
  if (es == nullptr && !exists) es = es_new(331, "BLOB sub-tree 0x%08X index file is missing.", t->sub_tree);
  disk_heap1_settings_t hs = heap_settings(t->settings, true);
  uint64_t leaf = setting(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE);
  uint64_t internal = setting(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE);
  if (es == nullptr)
    es = rs_strand_system_open(&t->system, dir, kStrandName, static_cast<uint32_t>(t->tag_width),
                               t->name.c_str(), leaf, internal, &hs, &t->io, log);
  if (es == nullptr && rs_strand_system_user_data_width(t->system) < BP_BLOB_HEADER_SHORT_SIZE) {
    char text[64];
    snprintf(text, sizeof text, "Upgrading BLOB sub-tree 0x%08X index", t->sub_tree);
    uint32_t node_size = 0;
    es = rs_strand_system_upgrade_user_data(t->system, &node_size, BP_BLOB_HEADER_SHORT_SIZE, leaf, internal,
                                            log, text, convert_short_header);
    if (es != nullptr) {
      uint64_t ignored = 0;
      es_free(rs_strand_system_close(t->system, log, &ignored));
      t->system = nullptr;
    } else {
      bp_settings_set(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, node_size);
    }
  }
  if (es == nullptr) {
    t->last_sequence_number = 0;
    if (t->sequence_tags) {
      block_t *key = nullptr;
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
    error_stack_t *e = rs_strand_system_size(t->system, &size);
    if (e != nullptr) {
      BP_LOG(log, LOG_LEVEL_WARNING, "Unable to retrieve BLOB sub-tree 0x%08X on-disk size. %s", t->sub_tree,
             es_text(e, ES_LAYOUT_LINE));
      es_free(e);
    } else {
      t->last_size = size;
    }
  } else {
    t->system = nullptr;
    bp_blob_bplus_tree_note_error(t, log, PHASE_OPEN, "Internal reference #4441AD3B.", es);
    es_add(es, "Error opening BLOB sub-tree 0x%08X.", t->sub_tree);
  }
  bp_statistics_add_io(t->statistics, log, &t->io);
  iostat_reset(&t->io);
  return es;
}

void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  {
    lock_t lock(t->mutex);
    if (t->system != nullptr) {
      uint64_t size = t->last_size;
      error_stack_t *es = rs_strand_system_size(t->system, &size);
      if (es != nullptr) {
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X cannot determine size. %s", t->sub_tree,
               es_text(es, ES_LAYOUT_LINE));
        es_free(es);
        size = t->last_size;
      }
      uint64_t final_size = size;
      es = rs_strand_system_close(t->system, log, &final_size);
      t->system = nullptr;
      if (es != nullptr) {
        BP_LOG(log, LOG_LEVEL_WARNING, "Failed to close BLOB sub-tree 0x%08X files.", t->sub_tree);
        BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X error: %s", t->sub_tree, es_text(es, ES_LAYOUT_LINE));
        es_free(es);
      }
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

error_stack_t *bp_blob_bplus_tree_flush(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  error_stack_t *es = service_check_unlocked(t, "Internal reference #48B8085F.");
  if (es != nullptr) return es;
  lock_t lock;
  es = begin(t, lock, false, "Internal reference #2688FB26.");
  if (es != nullptr) return es;
  return end(t, lock, log, true, nullptr, nullptr);
}

void bp_blob_bplus_tree_defer_start() { t_deferral.depth++; }

error_stack_t *bp_blob_bplus_tree_defer_finish(log_t *log) {
  RS_ASSERT(t_deferral.depth > 0, "No deferral to finish.");
  if (--t_deferral.depth > 0) return nullptr;
  std::vector<bp_blob_bplus_tree_t *> trees;
  trees.swap(t_deferral.left_out);
  error_stack_t *es = nullptr;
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
  if (t->system != nullptr) {
    report->index_statistics_present = 1;
    rs_strand_system_index_stats(t->system, &report->index);
  }
}

void bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree_t *t, uint8_t *tag) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(t->sequence_tags, "BLOB tag is not the sequence tag.");
  lock_t lock(t->mutex);
  // State 13 is the high-water mark over every tag ever given, so a tag
  // whose BLOB was deleted (even the greatest key) is never given again.
  uint64_t n = bp_states_next_blob_sequence_number(t->states);
  if (n <= t->last_sequence_number) {
    bp_states_set(t->states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, t->last_sequence_number + 1);
    n = t->last_sequence_number + 1;
  }
  t->last_sequence_number = n;
  memset(tag, 0, 4);
  put_be(tag + 4, t->sub_tree, 4);
  put_be(tag + 8, n, 8);
}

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
  es = rs_strand_store(t->system, &key, &user, blocks, log, &strand);
  if (es != nullptr) {
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #44430232.", es);
    return end(t, lock, log, false, nullptr, es);
  }
  bp_blob_header_clear_modified(header);
  es = end(t, lock, log, true, strand, nullptr);
  if (es != nullptr) return es;
  bp_blob_header_t *copy = bp_blob_header_duplicate(header);
  copy->record_number = rs_strand_serial(strand);
  header->record_number = copy->record_number;
  bp_blob_store_t *r = new_record(t, strand, copy);
  if (first_chunk != nullptr) {
    r->next_offset += chunk.size();
    r->blocklets_passed = bp_blob_blocklet_list_count(first_chunk);
    r->chunk_counts.push_back(r->blocklets_passed);
  }
  *out = r;
  return nullptr;
}

// ---- Iterators.

error_stack_t *bp_blob_bplus_tree_iterator_create(bp_blob_bplus_tree_t *t, uint32_t mode, bool backward,
                                                  const uint8_t *start_tag, log_t *log,
                                                  bp_blob_bplus_tree_iterator_t **out) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(out != nullptr, "Passed null handle for iterator.");
  *out = nullptr;
  error_stack_t *es = service_check_unlocked(t, "Internal reference #E02F2909.");
  if (es == nullptr) {
    lock_t lock;
    es = begin(t, lock, false, "Internal reference #4E4CCFA3.");
    if (es == nullptr) {
      block_t key = view(start_tag, start_tag == nullptr ? 0 : t->tag_width);
      strand_iterator_t *inner = nullptr;
      es = rs_strand_iterator_create(&inner, t->system, mode, backward ? 1 : 0,
                                     start_tag == nullptr ? nullptr : &key, log);
      bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #1441AD3A.", es);
      es = end(t, lock, log, false, nullptr, es);
      if (es == nullptr) {
        auto *it = new bp_blob_bplus_tree_iterator_t();
        it->magic1 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1;
        it->magic2 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2;
        it->sub_tree = t;
        it->iterator = inner;
        *out = it;
      } else if (inner != nullptr) {
        rs_strand_iterator_destroy(inner);
      }
    }
  }
  RS_ASSERT((es == nullptr) != (*out == nullptr), "Must return exactly one of error stack or iterator.");
  return with_text(es, "Error creating BLOB sub-tree 0x%08X iterator.", t->sub_tree);
}

static error_stack_t *iterator_result(bp_blob_bplus_tree_iterator_t *it, error_stack_t *es) {
  if (es != nullptr && es_get_code(es) == 17) it->unavailable = 1;
  return es;
}

error_stack_t *bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator_t *it, log_t *log) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #970F79B1.");
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #970F79B1.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    es = rs_strand_iterator_next(it->iterator, log);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #3E774F38.", es);
    es = end(t, lock, log, false, nullptr, es);
  }
  return iterator_result(it, with_text(es, "Error advancing BLOB sub-tree 0x%08X iterator.", t->sub_tree));
}

error_stack_t *bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                   bool *moved) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #93692CB7.");
  *moved = false;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #93692CB7.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    es = rs_strand_iterator_refresh(it->iterator, log, moved);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #D73B5904.", es);
    es = end(t, lock, log, false, nullptr, es);
  }
  return iterator_result(it, with_text(es, "Error refreshing BLOB sub-tree 0x%08X iterator.", t->sub_tree));
}

bool bp_blob_bplus_tree_iterator_at_end(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_at_end(it->iterator);
}

const block_t *bp_blob_bplus_tree_iterator_get_tag(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_key(it->iterator);
}

uint32_t bp_blob_bplus_tree_iterator_get_record_number(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_serial(it->iterator);
}

error_stack_t *bp_blob_bplus_tree_iterator_get_header(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                      bp_blob_header_t **out) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #96BAF4E1.");
  *out = nullptr;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #96BAF4E1.");
  if (es != nullptr) return iterator_result(it, es);
  const block_t *user = rs_strand_iterator_user_data(it->iterator);
  const block_t *key = rs_strand_iterator_key(it->iterator);
  es = bp_blob_header_parse(t->settings, static_cast<const uint8_t *>(user->address), user->length,
                            static_cast<const uint8_t *>(key->address), key->length,
                            rs_strand_iterator_serial(it->iterator), log, out);
  return iterator_result(it, end(t, lock, log, false, nullptr, es));
}

error_stack_t *bp_blob_bplus_tree_iterator_open(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                bp_blob_store_t **out) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #FC4F03F6.");
  *out = nullptr;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #FC4F03F6.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    strand_t *strand = nullptr;
    es = rs_strand_iterator_get_strand(it->iterator, &strand);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #73D79A25.", es);
    bp_blob_header_t *header = nullptr;
    if (es == nullptr) {
      block_t user = rs_strand_user_data(strand);
      block_t key = rs_strand_key(strand);
      es = bp_blob_header_parse(t->settings, static_cast<const uint8_t *>(user.address), user.length,
                                static_cast<const uint8_t *>(key.address), key.length, rs_strand_serial(strand),
                                log, &header);
      if (es != nullptr) rs_strand_close(strand);
    }
    es = end(t, lock, log, false, nullptr, es);
    if (es == nullptr) {
      *out = new_record(t, strand, header);
    } else if (header != nullptr) {
      bp_blob_header_destroy(header);
      rs_strand_close(strand);
    }
  }
  RS_ASSERT((es == nullptr) != (*out == nullptr), "Must return exactly one of error stack or BLOB store.");
  return iterator_result(it, es);
}

bool bp_blob_bplus_tree_iterator_unavailable(const bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return it->unavailable != 0;
}

void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  rs_strand_iterator_destroy(it->iterator);
  it->magic1 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1_DEAD;
  it->magic2 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2_DEAD;
  delete it;
}

// ---- Store records.

namespace {

uint64_t record_size(const bp_blob_store_t *r) {
  return bp_blob_blocklet_record_size(r->list_hash_width, r->length_column != 0);
}

// Reads the chunk at offset into the (empty) list; passes it when it lies
// at next offset.
error_stack_t *read_list(bp_blob_store_t *r, uint64_t offset, bp_blob_blocklet_list_t *list, log_t *log) {
  RS_ASSERT(bp_blob_blocklet_list_count(list) == 0, "Blocklet list not empty.");
  bp_blob_bplus_tree_t *t = r->sub_tree;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #E94B1285.");
  if (es != nullptr) return es;
  strand_offset_map_t entry = {};
  block_t *data = nullptr;
  bool at_end = false;
  if (offset == r->next_offset) {
    // The map of a reopened strand ends at its first segment: walk it up to
    // the offset (no data kept) to learn whether a chunk lies there.
    uint64_t known = 0;
    bool complete = false;
    rs_strand_known_length(r->strand, &known, &complete);
    if (!complete && known <= offset) es = rs_strand_read(r->strand, log, offset, &entry, nullptr);
    rs_strand_known_length(r->strand, &known, &complete);
    at_end = es == nullptr && complete && known <= offset;
  }
  if (es == nullptr && !at_end) es = rs_strand_read(r->strand, log, offset, &entry, &data);
  bp_blob_bplus_tree_note_error(t, log, PHASE_READ, "Internal reference #D901B457.", es);
  es = end(t, lock, log, false, nullptr, es);
  if (es == nullptr && at_end) {
    uint64_t known = 0;
    bool complete = false;
    rs_strand_known_length(r->strand, &known, &complete);
    return known > 0 ? nullptr : es_new(6, "BLOB blocklet list missing.");
  }
  if (es == nullptr && entry.offset != offset) es = es_new(10007, "Blocklet records not aligned.");
  if (es == nullptr)
    es = bp_blob_blocklet_chunk_read(list, static_cast<const uint8_t *>(data->address), data->length);
  if (es == nullptr && offset == r->next_offset) {
    uint64_t n = bp_blob_blocklet_list_count(list);
    r->next_offset += data->length;
    r->blocklets_passed += n;
    r->chunk_counts.push_back(n);
  }
  if (data != nullptr) block_destroy(data);
  return es;
}

// Offset and first blocklet of the passed chunk holding b (b at most
// blocklets passed: then the next, unread chunk).
void locate(const bp_blob_store_t *r, uint64_t b, uint64_t *offset, uint64_t *first) {
  RS_ASSERT(b <= r->blocklets_passed, "Offset not known.");
  uint64_t before = 0, i = 0;
  for (; i < r->chunk_counts.size(); i++) {
    if (before + r->chunk_counts[i] > b) break;
    before += r->chunk_counts[i];
  }
  *offset = bp_blob_header_get_serialised_size(r->header) + BP_BLOB_BLOCKLET_CHUNK_FIXED * i + record_size(r) * before;
  *first = before;
}

// Reads chunks in sequence until one holds b or one comes back empty; list
// holds the last chunk read and *first its first blocklet.
error_stack_t *read_forward(bp_blob_store_t *r, uint64_t b, bp_blob_blocklet_list_t *list, log_t *log,
                            uint64_t *first) {
  RS_ASSERT(b >= r->blocklets_passed, "Attempt to find offset in accessed portion of BLOB.");
  while (true) {
    bp_blob_blocklet_list_set_count(list, 0);
    *first = r->blocklets_passed;
    error_stack_t *es = read_list(r, r->next_offset, list, log);
    if (es != nullptr) return es;
    uint64_t n = bp_blob_blocklet_list_count(list);
    if (n == 0 || b < r->blocklets_passed) return nullptr;
  }
}

}  // namespace

error_stack_t *bp_blob_store_read_blocklets(bp_blob_store_t *r, uint64_t wanted, bp_blob_blocklet_list_t *list,
                                            log_t *log, uint64_t *first) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #E94B1285.");
  RS_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == r->list_hash_width,
            "Incompatible hash width in blocklet list.");
  bp_blob_blocklet_list_set_count(list, 0);
  error_stack_t *es = nullptr;
  if (wanted >= r->blocklets_passed) {
    es = read_forward(r, wanted, list, log, first);
  } else {
    uint64_t offset = 0;
    locate(r, wanted, &offset, first);
    es = read_list(r, offset, list, log);
  }
  return with_text(es, "Error reading BLOB from BLOB sub-tree 0x%08X.", t->sub_tree);
}

error_stack_t *bp_blob_store_write_blocklets(bp_blob_store_t *r, uint64_t b, const bp_blob_blocklet_list_t *list,
                                             log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #35090E03.");
  RS_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == r->list_hash_width,
            "Incompatible hash width in blocklet list.");
  std::vector<uint8_t> chunk(bp_blob_blocklet_chunk_size(list));
  bp_blob_blocklet_chunk_write(list, chunk.data());
  uint64_t offset = 0, first = 0;
  error_stack_t *es = nullptr;
  if (b > r->blocklets_passed) {
    bp_blob_blocklet_list_t *scratch = bp_blob_blocklet_list_create(r->list_hash_width, r->length_column != 0);
    es = read_forward(r, b, scratch, log, &first);
    bp_blob_blocklet_list_destroy(scratch);
    if (es == nullptr && b > r->blocklets_passed) es = es_new(10007, "Unsupported partial blocklet list write.");
    if (es == nullptr && b < r->blocklets_passed) locate(r, b, &offset, &first);
    else if (es == nullptr) offset = r->next_offset, first = b;
  } else {
    locate(r, b, &offset, &first);
  }
  if (es == nullptr && first != b) es = es_new(10007, "Unsupported partial blocklet list write.");
  if (es == nullptr) {
    lock_t lock;
    es = begin(t, lock, true, "Internal reference #35090E03.");
    if (es == nullptr) {
      block_t data = view(chunk.data(), chunk.size());
      es = rs_strand_write(r->strand, log, offset, &data);
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #5A87F73F.", es);
      es = end(t, lock, log, false, nullptr, es);
    }
  }
  if (es == nullptr && b == r->blocklets_passed) {
    r->next_offset += chunk.size();
    r->blocklets_passed += bp_blob_blocklet_list_count(list);
    r->chunk_counts.push_back(bp_blob_blocklet_list_count(list));
  }
  return with_text(es, "Error writing BLOB data to BLOB sub-tree 0x%08X.", t->sub_tree);
}

namespace {

std::vector<uint8_t> serialise(bp_blob_header_t *header, std::vector<uint8_t> *short_block) {
  std::vector<uint8_t> full(bp_blob_header_serialised_size(bp_blob_header_current_version(), header->tag_width));
  short_block->assign(BP_BLOB_HEADER_SHORT_SIZE, 0);
  bp_blob_header_serialise(header, false, full.data(), short_block->data());
  return full;
}

void check_compatible(const bp_blob_store_t *r, const bp_blob_header_t *header) {
  RS_ASSERT(bp_blob_header_has_flag(r->header, BP_BLOB_FLAG_FULL_HASH) ==
                bp_blob_header_has_flag(header, BP_BLOB_FLAG_FULL_HASH),
            "New header incompatible.");
}

}  // namespace

error_stack_t *bp_blob_store_replace_header(bp_blob_store_t *r, bp_blob_header_t *header, log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #5D26155E.");
  check_compatible(r, header);
  std::vector<uint8_t> shrt;
  std::vector<uint8_t> full = serialise(header, &shrt);
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #5D26155E.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    block_t key = view(header->tag, t->tag_width), user = view(shrt.data(), shrt.size());
    block_t first = view(full.data(), full.size());
    es = rs_strand_move(r->strand, &key, &user, &first, log, true);
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #8A2B2826.", es);
    if (es == nullptr) {
      // The chunks follow the header, which may have changed size.
      uint64_t old_size = bp_blob_header_get_serialised_size(r->header);
      bp_blob_header_clear_modified(header);
      bp_blob_header_assign(r->header, header);
      r->header->record_number = rs_strand_serial(r->strand);
      r->next_offset = r->next_offset - old_size + bp_blob_header_get_serialised_size(r->header);
    }
    es = end(t, lock, log, es == nullptr, nullptr, es);
  }
  return with_text(es, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
}

error_stack_t *bp_blob_store_update_header(bp_blob_store_t *r, bp_blob_header_t *header, bool defer, log_t *log) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #56C66CBB.");
  check_compatible(r, header);
  if (bp_blob_header_get_version(r->header) != bp_blob_header_current_version()) {
    error_stack_t *es = bp_blob_store_replace_header(r, header, log);
    return with_text(es, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
  }
  std::vector<uint8_t> shrt;
  std::vector<uint8_t> full = serialise(header, &shrt);
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #56C66CBB.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    if (bp_blob_header_is_modified(header)) {
      block_t user = view(shrt.data(), shrt.size());
      es = rs_strand_set_user_data(r->strand, &user, defer, log);
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #39C5B7C3.", es);
    }
    if (es == nullptr) {
      if (setting(t->settings, BP_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP) == 1 ||
          !bp_blob_header_references_only_modified(header)) {
        block_t data = view(full.data(), full.size());
        es = rs_strand_write(r->strand, log, 0, &data);
        bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #39C5B7C4.", es);
      } else {
        // The heap's full header now holds stale counts: a rebuild from
        // full headers must not trust them.
        bp_states_set(t->states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
      }
    }
    if (es == nullptr) {
      bp_blob_header_clear_modified(header);
      bp_blob_header_assign(r->header, header);
    }
    es = end(t, lock, log, es == nullptr && !defer, nullptr, es);
  }
  return with_text(es, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->sub_tree);
}

bp_blob_header_t *bp_blob_store_get_header(const bp_blob_store_t *r) {
  bp_blob_store_check(r);
  return bp_blob_header_duplicate(r->header);
}

namespace {

error_stack_t *delete_record(bp_blob_store_t *r, log_t *log, bool key_only, bool *deleted) {
  bp_blob_store_check(r);
  bp_blob_bplus_tree_t *t = r->sub_tree;
  files_open_check(t, "Internal reference #86C009E0.");
  *deleted = false;
  lock_t lock;
  error_stack_t *es = begin(t, lock, true, "Internal reference #86C009E0.");
  bool closed = false;
  if (es != nullptr) {
    lock.unlock();
  } else {
    es = key_only ? rs_strand_delete_key(r->strand, log, &closed) : rs_strand_delete(r->strand, log, &closed);
    bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #CFE9FDAF.", es);
    if (es != nullptr && closed) {
      BP_LOG(log, LOG_LEVEL_WARNING,
             "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s", t->sub_tree,
             es_text(es, ES_LAYOUT_LINE));
      es_free(es);
      es = nullptr;
    }
    es = end(t, lock, log, es == nullptr, nullptr, es);
  }
  *deleted = closed;
  if (!closed) rs_strand_close(r->strand);
  free_record(r);
  return with_text(es, "Error deleting BLOB from BLOB sub-tree 0x%08X.", t->sub_tree);
}

}  // namespace

error_stack_t *bp_blob_store_delete(bp_blob_store_t *r, log_t *log, bool *deleted) {
  return delete_record(r, log, false, deleted);
}

error_stack_t *bp_blob_store_delete_key(bp_blob_store_t *r, log_t *log, bool *deleted) {
  return delete_record(r, log, true, deleted);
}

void bp_blob_store_close(bp_blob_store_t *r) {
  bp_blob_store_check(r);
  files_open_check(r->sub_tree, "Internal reference #7C1A0B44.");
  rs_strand_close(r->strand);
  free_record(r);
}
