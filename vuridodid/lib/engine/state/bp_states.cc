// The states table (see bp_states.h). The file form is bp_states_file's;
// this module keeps the values, the mutex, the dirty flag and the two
// files: the load's fall-back order, and the replace-by-rename that both
// the save and the backup use.
#include "vuridodid/lib/engine/state/bp_states.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/text/pathname.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/state/bp_states_file_internal.h"

static_assert(BP_STATES_INITIAL_COMPRESSION_FUNCTION == 12 && BP_STATES_CLUSTER_TABLE_VERIFY == 30 &&
                  BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME == 32 &&
                  BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME == 35,
              "the frame's state numbers are the table's");

const bp_states_row_t STATES[BP_STATES_COUNT + 1] = {
    {0, 0, "BP_STATES_HAS_SIFTED_INDEX"},
    {1, 0, "BP_STATES_UNCLEAN_SHUTDOWN"},
    {2, 0, "BP_STATES_REPOPULATE_INDEX_CLUSTER"},
    {3, 0, "BP_STATES_INTEGRITY_TAG"},
    {4, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_STATE"},
    {5, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT"},
    {6, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT"},
    {7, 0, "BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION"},
    {8, 0, "BP_STATES_MAX_CLUSTER_RUN_SIZE"},
    {9, 0, "BP_STATES_MIN_INDEX_FREQUENCY"},
    {10, 0, "BP_STATES_MAX_INDEX_FREQUENCY"},
    {11, 1, "BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC"},
    {12, BP_STATES_UNSET, "BP_STATES_INITIAL_COMPRESSION_FUNCTION"},
    {13, 0, "BP_STATES_LAST_BLOB_SEQUENCE_NUMBER"},
    {14, 0, "BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET"},
    {15, 0, "BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET"},
    {16, 0, "BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP"},
    {17, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE"},
    {18, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS"},
    {19, 0, "BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET"},
    {20, 0, "BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET"},
    {21, 0, "BP_STATES_REFERENCE_COUNTS_SUSPECT"},
    {22, 0, "BP_STATES_CLUSTER_CACHE2_INDEX_AGE"},
    {23, 0, "BP_STATES_MASTER_JOURNAL_COUNT"},
    {24, 1, "BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED"},
    {25, 0, "BP_STATES_BLOB_REFERENCE_COUNTS_INVALID"},
    {26, BP_STATES_UNSET, "BP_STATES_STORE_COMPACT_CLUSTERS"},
    {27, 0, "BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG"},
    {28, 0, "BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES"},
    {29, 0, "BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS"},
    {30, BP_STATES_CLUSTER_TABLE_VERIFY_DONE, "BP_STATES_CLUSTER_TABLE_VERIFY"},
    {31, 0, "BP_STATES_BLOB_TREE_SUB_TREE_COUNT"},
    {32, 0xFFFFFFFF, "BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME"},
    {33, 0xFFFFFFFF, "BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME"},
    {34, 0xFFFFFFFF, "BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME"},
    {35, 0xFFFFFFFF, "BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME"},
    {36, 0, "BP_STATES_COMPACT_DISABLED"},
    {37, 0x56A6D861, "BP_STATES_RCVOL_PHASE"},
    {38, 0, "BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT"},
    {39, 0, nullptr},
};

namespace {

const char kPrimary[] = "admin/states.dat";
const char kCopy[] = "backup/admin/states.dat";
const char kTrying[] = " Trying to read backup file...";

uint64_t *slot(const bp_states_t *s, uint64_t i) { return static_cast<uint64_t *>(array_get(s->values, i)); }

// The copy's path: the primary's with its first "admin/states.dat" replaced.
bool copy_path(const char *path, std::string *copy) {
  const char *at = strstr(path, kPrimary);
  if (at == nullptr) return false;
  copy->assign(path, static_cast<size_t>(at - path));
  copy->append(kCopy);
  copy->append(at + strlen(kPrimary));
  return true;
}

// Replaces path whole: the bytes go to "<path>.tmp", which is synced and
// renamed over path, and the directory is synced, so path holds its old
// bytes or the new ones whatever stops the process. *no_room (when given):
// the temporary found no room on its file system, and path is untouched.
error_stack_t *replace_file(bp_statistics_t *s, log_t *log, const char *path, const void *bytes,
                            uint64_t length, bool *no_room = nullptr) {
  std::string temporary = std::string(path) + ".tmp";
  error_stack_t *e = bp_file_write_whole(s, log, true, temporary.c_str(), FILE_BINARY | FILE_UNBUFFERED, bytes,
                                         length, nullptr);
  if (no_room != nullptr) *no_room = e != nullptr && es_get_code(e) == ES_CODE_VD_OUT_OF_DISK;
  if (e == nullptr) e = bp_file_rename(s, log, true, temporary.c_str(), path);
  if (e != nullptr) {
    es_free(bp_file_delete_synced(s, log, true, temporary.c_str()));
    return e;
  }
  rope_t *directory = rope_create_str(nullptr);
  pathname_directory(path, strlen(path), directory);
  e = bp_dir_sync(s, log, true, rope_is_empty(directory) ? "." : rope_str(directory));
  rope_destroy(directory);
  return e;
}

// One states file as read and decoded.
struct states_image {
  std::vector<uint8_t> bytes;
  uint64_t length = 0;
  uint32_t count = 0;
  std::vector<uint64_t> values;
};

// A good digest whose count does not describe the file's length.
error_stack_t *length_error(const char *path, const states_image &image) {
  error_stack_t *e = es_new(ES_CODE_VD_CORRUPT, "States file length is %" PRIu64 ". Expected %" PRIu64 ".",
                            image.length, bp_states_file_size(image.count));
  es_add(e, "The states file \"%s\" is invalid.", path);
  return e;
}

void log_and_free(log_t *log, error_stack_t *e) {
  if (e == nullptr) return;
  if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, e);
  es_free(e);
}

// A good digest over a value past what its reader can take.
error_stack_t *bound_error(const char *path, const states_image &image, const bp_states_bound_t *bounds,
                           uint32_t count) {
  for (uint32_t b = 0; b < count; b++) {
    const bp_states_bound_t &r = bounds[b];
    if (r.id >= image.count || image.values[r.id] <= r.most) continue;
    error_stack_t *e = es_new(ES_CODE_VD_CORRUPT, "State %u (%s) holds %" PRIu64 ", past its most of %" PRIu64 ".",
                              r.id, r.id < BP_STATES_COUNT ? STATES[r.id].name : "unknown", image.values[r.id],
                              r.most);
    es_add(e, "The states file \"%s\" is invalid.", path);
    return e;
  }
  return nullptr;
}

// Reads and decodes path; false when it cannot be used, the reason logged
// at level 6 (with suffix) or, for a good digest over a length that does
// not match its count or a value past its bound, left in *fault.
bool read_image(log_t *log, bp_statistics_t *s, const char *path, const char *suffix,
                states_image *image, error_stack_t **fault, const bp_states_bound_t *bounds = nullptr,
                uint32_t bound_count = 0) {
  image->bytes.assign(BP_STATES_FILE_MAXIMUM, 0);
  int missing = 0;
  error_stack_t *e = bp_file_load(s, log, 0, true, path, BP_STATES_FILE_MAXIMUM, 0, &missing,
                                  image->bytes.data(), &image->length);
  if (e != nullptr) {
    if (missing) {
      BP_LOG(log, LOG_LEVEL_WARNING, "The states file %s is missing.%s", path, suffix);
      es_free(e);
    } else {
      log_and_free(log, e);
    }
    return false;
  }
  switch (bp_states_file_decode(image->bytes.data(), image->length, &image->count, &image->values)) {
    case BP_STATES_FILE_GOOD:
      *fault = bound_error(path, *image, bounds, bound_count);
      return *fault == nullptr;
    case BP_STATES_FILE_CHECKSUM:
      BP_LOG(log, LOG_LEVEL_WARNING, "States file %s checksum mismatch.%s", path, suffix);
      return false;
    case BP_STATES_FILE_LENGTH:
      *fault = length_error(path, *image);
      return false;
  }
  return false;
}

// Disk growth for the statistics, when there are statistics.
void count_disk(bp_statistics_t *s, log_t *log, int64_t bytes) {
  if (s != nullptr) bp_statistics_add(s, log, BP_STAT_DISK, bytes);
}

// The copy's folders, "backup/" and "backup/admin/", where missing (a
// store made before it had a copy).
error_stack_t *make_copy_folders(bp_statistics_t *s, log_t *log, const std::string &copy) {
  const std::string base = copy.substr(0, copy.find(kCopy));
  error_stack_t *e = nullptr;
  for (const char *folder : {"backup/", "backup/admin/"}) {
    const std::string path = base + folder;
    int exists = 0;
    e = bp_dir_exists(s, log, nullptr, path.c_str(), &exists);
    if (e == nullptr && exists == 0) e = bp_path_create(s, log, true, path.c_str(), FT_K_DIRECTORY, 0700);
    if (e != nullptr) break;
  }
  return e;
}

// The copy after the primary, written in place and synced: the primary is
// replaced whole first, so a stop while the copy is written leaves the
// primary holding the new save, and the copy is never newer than it.
// The copy's growth counts as disk use.
error_stack_t *write_copy(bp_statistics_t *s, log_t *log, const std::string &copy, const void *bytes,
                          uint64_t length) {
  uint64_t old_size = 0, allocated = 0;
  int exists = 0;
  es_free(bp_file_sizes(log, true, copy.c_str(), &old_size, &allocated, &exists));
  error_stack_t *e = nullptr;
  if (!exists) {
    old_size = 0;
    e = make_copy_folders(s, log, copy);
  }
  if (e == nullptr) e = bp_file_rewrite_whole(s, log, true, copy.c_str(), FILE_BINARY | FILE_UNBUFFERED, bytes, length,
                                           nullptr);
  // A copy made here: its name (and new folders' names) last too.
  if (e == nullptr && !exists) {
    const std::string base = copy.substr(0, copy.find(kCopy));
    for (const char *folder : {"backup/admin/", "backup/", ""}) {
      const std::string dir = base + folder;
      if (e == nullptr) e = bp_dir_sync(s, log, true, dir.empty() ? "." : dir.c_str());
    }
  }
  if (e == nullptr && length != old_size) count_disk(s, log, static_cast<int64_t>(length) - static_cast<int64_t>(old_size));
  return e;
}

// A load's last stage, once the length matches the count: the file's
// values over the table's, each checked (and kept even when invalid).
void apply(bp_states_t *st, log_t *log, bp_statistics_t *s, const states_image &image,
           bool check_only) {
  rs_mutex_guard guard(st->mutex);
  if (image.count > array_count(st->values)) array_set_count_exact(st->values, image.count);
  for (uint32_t i = 0; i < image.count; i++) {
    log_and_free(log, bp_states_validate(i, image.values[i]));
    *slot(st, i) = image.values[i];
  }
  st->count = image.count > BP_STATES_COUNT ? image.count : BP_STATES_COUNT;
  uint64_t wanted = bp_states_file_size(st->count);
  if (!check_only && wanted > image.length) {
    count_disk(s, log, static_cast<int64_t>(wanted - image.length));
    st->dirty = 1;
  }
}

void check_id(uint32_t id) {
  if (id >= BP_STATES_COUNT) RS_FAIL("State out of range.");
}

}  // namespace

// ---- object -------------------------------------------------------------------------

void bp_states_check(const bp_states_t *st) {
  if (st == nullptr) {
    RS_FAIL("States is NULL.");
    return;
  }
  RS_ASSERT(st->magic1 == BP_STATES_MAGIC1, "States MAG1.");
  RS_ASSERT(st->magic2 == BP_STATES_MAGIC2, "States MAG2.");
  RS_ASSERT(st->values != nullptr, "States array.");
  RS_ASSERT(st->mutex != nullptr, "States mutex.");
}

error_stack_t *bp_states_create(bp_states_t **out) {
  *out = nullptr;
  mutex_t *mutex = nullptr;
  error_stack_t *e = bp_mutex_create(nullptr, &mutex, BP_STATES_MUTEX_LEVEL, "%s", "bp_states_mutex");
  if (e != nullptr) return e;
  bp_states_t *st = new bp_states_t();
  st->magic1 = BP_STATES_MAGIC1;
  st->magic2 = BP_STATES_MAGIC2;
  st->values = array_new_with_count(sizeof(uint64_t), BP_STATES_COUNT);
  st->count = BP_STATES_COUNT;
  st->whole_length = 0;
  st->mutex = mutex;
  bp_states_set_defaults(st);
  *out = st;
  return nullptr;
}

void bp_states_destroy(bp_states_t *st) {
  bp_states_check(st);
  array_free(st->values);
  rs_mutex_destroy(st->mutex);
  st->magic1 = BP_STATES_MAGIC1_DEAD;
  st->magic2 = BP_STATES_MAGIC2_DEAD;
  delete st;
}

void bp_states_set_defaults(bp_states_t *st) {
  bp_states_check(st);
  rs_mutex_guard guard(st->mutex);
  // States a longer file brought in have no defaults: a fresh table is 39.
  st->count = BP_STATES_COUNT;
  for (uint32_t i = 0; i < st->count; i++) {
    RS_ASSERT(STATES[i].id == i, "Missing/out of order states in STATES.");
    *slot(st, i) = STATES[i].default_value;
  }
  RS_ASSERT(STATES[BP_STATES_COUNT].id == BP_STATES_COUNT && STATES[BP_STATES_COUNT].name == nullptr,
            "STATES has bonus state.");
}

// ---- values -------------------------------------------------------------------------

uint64_t bp_states_get(bp_states_t *st, uint32_t id) {
  bp_states_check(st);
  check_id(id);
  rs_mutex_guard guard(st->mutex);
  return *slot(st, id);
}

void bp_states_set(bp_states_t *st, uint32_t id, uint64_t value) {
  bp_states_check(st);
  check_id(id);
  rs_mutex_guard guard(st->mutex);
  if (*slot(st, id) == value) return;
  *slot(st, id) = value;
  st->dirty = 1;
}

uint64_t bp_states_next_blob_sequence_number(bp_states_t *st) {
  bp_states_check(st);
  uint64_t next;
  {
    rs_mutex_guard guard(st->mutex);
    next = ++*slot(st, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER);
    st->dirty = 1;
  }
  RS_ASSERT(static_cast<int64_t>(next) > 0, "Invalid BLOB sequenece number found (possible overflow).");
  return next;
}

uint32_t bp_states_next_sub_tree_id(bp_states_t *st) {
  bp_states_check(st);
  uint64_t id;
  {
    rs_mutex_guard guard(st->mutex);
    id = (*slot(st, BP_STATES_BLOB_TREE_SUB_TREE_COUNT))++;
    st->dirty = 1;
  }
  RS_ASSERT(id <= 0xFFFFFFFFu, "Next sub-tree ID is out of range.");
  return static_cast<uint32_t>(id);
}

uint64_t bp_states_get_initial_compression(bp_states_t *st, const bp_settings_t *settings) {
  bp_states_check(st);
  rs_mutex_guard guard(st->mutex);
  uint64_t *v = slot(st, BP_STATES_INITIAL_COMPRESSION_FUNCTION);
  if (*v == BP_STATES_UNSET) {
    *v = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION));
    st->dirty = 1;
  }
  return *v;
}

bool bp_states_get_store_compact_clusters(bp_states_t *st, const bp_settings_t *settings) {
  bp_states_check(st);
  rs_mutex_guard guard(st->mutex);
  uint64_t *v = slot(st, BP_STATES_STORE_COMPACT_CLUSTERS);
  if (*v == BP_STATES_UNSET) {
    *v = bp_settings_get(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) != 0 ? 1 : 0;
    st->dirty = 1;
  }
  return *v == 1;
}

// ---- names and checks ---------------------------------------------------------------

error_stack_t *bp_states_validate(uint32_t id, uint64_t value) {
  if (id >= BP_STATES_COUNT) return es_new(ES_CODE_INVALID_ARGUMENT, "State field %d is invalid.", static_cast<int>(id));
  if ((id == BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED || id == BP_STATES_BLOB_REFERENCE_COUNTS_INVALID) &&
      value >= 2)
    return es_new(ES_CODE_INVALID_ARGUMENT,
                  "State \"%s\" contains invalid value (%" PRId64 "). Should contain a boolean (0/1) value.",
                  STATES[id].name, static_cast<int64_t>(value));
  return nullptr;
}

const char *bp_states_name(uint32_t id) {
  if (id >= BP_STATES_COUNT) RS_FAIL("State value is unknown.");
  return STATES[id].name;
}

int32_t bp_states_id_by_name(const char *name) {
  for (const bp_states_row_t &row : STATES)
    if (row.name != nullptr && rs_string_equal(row.name, name, rs_case_insensitive)) return static_cast<int32_t>(row.id);
  return -1;
}

// ---- the file -----------------------------------------------------------------------

uint64_t bp_states_serialised_size(bp_states_t *st) {
  bp_states_check(st);
  rs_mutex_guard guard(st->mutex);
  return bp_states_file_size(st->count);
}

rope_t *bp_states_serialise(const bp_states_t *st) {
  bp_states_check(st);
  uint64_t size = bp_states_file_size(st->count);
  rope_t *rope = rope_create_sized(size);
  bp_states_file_encode(slot(st, 0), st->count, rope_data(rope));
  RS_ASSERT(rope_length(rope) == size, "Serialised states size is incorrect.");
  return rope;
}

error_stack_t *bp_states_save(bp_states_t *st, log_t *log, bp_statistics_t *s, const char *path,
                              bool force) {
  bp_states_check(st);
  rs_mutex_guard guard(st->mutex);
  if (!force && !st->dirty) return nullptr;
  rope_t *image = bp_states_serialise(st);
  const uint64_t length = rope_length(image);
  std::string copy;
  const bool copied = copy_path(path, &copy);
  error_stack_t *e = nullptr;
  bool copy_written = false;
  if (copied && st->whole_length == length && st->whole_path == path) {
    // Both files hold the last save whole: each is rewritten in place, the
    // primary first, so a stop tears one at most and the other holds this
    // save or the one before (the load falls back to the copy). Two syncs,
    // where a replace takes a rename and the folder's sync as well.
    e = bp_file_rewrite_whole(s, log, true, path, FILE_BINARY | FILE_UNBUFFERED, rope_data(image), length, nullptr);
  } else {
    bool no_room = false;
    e = replace_file(s, log, path, rope_data(image), length, &no_room);
    if (e != nullptr && copied && no_room) {
      // A full file system has no room for the temporary: the copy is
      // made whole with this save first, then the primary rewritten in
      // place over its own blocks, so a stop tears the primary at most
      // and the load falls back to the copy.
      BP_LOG(log, LOG_LEVEL_WARNING, "No room for a new states file: rewriting the copy, then the states, in place.");
      es_free(e);
      e = write_copy(s, log, copy, rope_data(image), length);
      if (e == nullptr)
        e = bp_file_rewrite_whole(s, log, true, path, FILE_BINARY | FILE_UNBUFFERED, rope_data(image), length,
                                  nullptr);
      copy_written = true;
    }
  }
  if (e == nullptr && copied && !copy_written) e = write_copy(s, log, copy, rope_data(image), length);
  rope_destroy(image);
  st->whole_path.clear();
  if (e != nullptr) {
    es_add(e, "Error writing states to states file.");
    return e;
  }
  if (copied) {
    st->whole_path = path;
    st->whole_length = length;
  }
  st->dirty = 0;
  return nullptr;
}

error_stack_t *bp_states_load(bp_states_t *st, log_t *log, bp_statistics_t *s, const char *path,
                              bool check_only) {
  return bp_states_load_bounded(st, log, s, path, check_only, nullptr, 0);
}

error_stack_t *bp_states_load_bounded(bp_states_t *st, log_t *log, bp_statistics_t *s, const char *path,
                                      bool check_only, const bp_states_bound_t *bounds, uint32_t count) {
  bp_states_check(st);
  {
    rs_mutex_guard guard(st->mutex);
    st->whole_path.clear();  // what the files hold is read, not known
  }
  std::string copy;
  bool fall_back = !check_only && copy_path(path, &copy);
  states_image image;
  error_stack_t *damaged = nullptr;
  if (read_image(log, s, path, fall_back ? kTrying : "", &image, &damaged, bounds, count)) {
    apply(st, log, s, image, check_only);
    return nullptr;
  }
  if (!fall_back) {
    bp_states_set_defaults(st);
    return damaged != nullptr ? damaged : es_new(ES_CODE_VD_IO, "Unable to read the states files.");
  }
  // A primary whose length does not match its count is damaged like any
  // other: the copy may still be good.
  log_and_free(log, damaged);
  damaged = nullptr;
  if (read_image(log, s, copy.c_str(), "", &image, &damaged, bounds, count)) {
    log_and_free(log, replace_file(s, log, path, image.bytes.data(), image.length));
    apply(st, log, s, image, check_only);
    return nullptr;
  }
  log_and_free(log, damaged);
  bp_states_set_defaults(st);
  return es_new(ES_CODE_VD_IO, "Unable to read the states files.");
}

error_stack_t *bp_states_backup(log_t *log, bp_statistics_t *s, const char *path) {
  std::string copy;
  if (!copy_path(path, &copy)) return nullptr;
  states_image image;
  error_stack_t *damaged = nullptr;
  if (!read_image(log, s, path, "", &image, &damaged)) {
    // A bad primary never replaces what may be the one good copy.
    error_stack_t *e = damaged != nullptr ? damaged : es_new(ES_CODE_VD_IO, "The states file %s is not usable.", path);
    es_add(e, "The states file %s was not copied to %s.", path, copy.c_str());
    return e;
  }
  uint64_t old_size = 0, allocated = 0;
  int exists = 0;
  es_free(bp_file_sizes(log, true, copy.c_str(), &old_size, &allocated, &exists));
  if (!exists) {
    old_size = 0;
    BP_LOG(log, LOG_LEVEL_WARNING, "The states backup file %s is missing.", copy.c_str());
  }
  error_stack_t *e = replace_file(s, log, copy.c_str(), image.bytes.data(), image.length);
  if (e != nullptr) return e;
  count_disk(s, log, static_cast<int64_t>(image.length) - static_cast<int64_t>(old_size));
  return nullptr;
}

error_stack_t *bp_states_quarantine(bp_states_t *st, quarantine_event_t *event, log_t *log) {
  bp_states_check(st);
  rope_t *image;
  {
    rs_mutex_guard guard(st->mutex);
    image = bp_states_serialise(st);
  }
  error_stack_t *e = rs_quarantine_attach(event, log, "serialized states", rope_data(image), rope_length(image));
  rope_destroy(image);
  return e;
}
