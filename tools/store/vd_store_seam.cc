// vd_store_seam: the simple store behind the store seam: its table (open,
// close, settings, sessions, queries), the admin table and the commands of
// vd_store.h. Everything is durable once finished: close has nothing to
// save, flush nothing to do.
#include "tools/store/vd_store.h"

#include <sys/stat.h>

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file_sys.h"
#include "tools/store/vd_store_internal.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace vds {

namespace {

error_stack_t *seam_open(void *, const char *root, uint32_t, void **store) {
  std::unique_ptr<store_t> s;
  error_stack_t *e = open_store(root, &s);
  if (e == nullptr) *store = s.release();
  return e;
}

// Everything is durable once finished: there is nothing to save.
error_stack_t *seam_close(void *, void *store, bool) {
  delete static_cast<store_t *>(store);
  return nullptr;
}

// Function statics: a caller's namespace-scope initialiser may come first.
struct overrides_t {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, int64_t>> values;
};
overrides_t &overrides() {
  static overrides_t o;
  return o;
}

void seam_settings(void *store, bp_settings_t *settings) {
  auto *s = static_cast<store_t *>(store);
  {
    std::lock_guard<std::mutex> lock(s->settings_mutex);
    bp_settings_copy(s->settings, settings);
  }
  overrides_t &o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  for (const auto &v : o.values) bp_settings_set(settings, v.first, v.second);
}

error_stack_t *seam_session_start(void *store, void **session) {
  *session = store;
  return nullptr;
}

error_stack_t *seam_session_finish(void *, void *) { return nullptr; }

error_stack_t *seam_query_blob(void *store, const uint8_t *tag, uint32_t width, uint32_t *refs,
                               uint64_t *length, uint32_t values[4]) {
  auto *s = static_cast<store_t *>(store);
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  vd_store_blob_t blob;
  bool found = false;
  std::string hex = to_hex(tag, width);
  error_stack_t *e = load_blob(s->dir, hex, &blob, &found);
  if (e != nullptr) return e;
  if (!found || kept_for_ranges(blob)) return not_found(hex);
  const uint64_t all = static_cast<uint64_t>(blob.references) + blob.range_references;
  *refs = all > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(all);
  *length = blob.length;
  values[0] = 0;  // no header flags: nothing here is ever marked corrupt
  values[1] = static_cast<uint32_t>(blob.blocklets.size());
  values[2] = values[3] = 0;
  return nullptr;
}

error_stack_t *seam_query_blob_length(void *store, const uint8_t *tag, uint32_t width, bool *exists,
                                      uint64_t *length) {
  auto *s = static_cast<store_t *>(store);
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  vd_store_blob_t blob;
  error_stack_t *e = load_blob(s->dir, to_hex(tag, width), &blob, exists);
  if (*exists && kept_for_ranges(blob)) *exists = false;
  *length = *exists ? blob.length : 0;
  return e;
}

// ---- the admin table ----------------------------------------------------------------------

error_stack_t *admin_create(void *, const char *root, const bp_settings_t *settings) {
  struct stat st;
  if (file_stat_buffer((std::string(root) + "/admin/settings.dat").c_str(), true, &st))
    return es_new(ES_CODE_LOCATION_EXISTS, "Simple store: there is a store at \"%s\" already.", root);
  return vd_store_init(root, settings);
}

error_stack_t *admin_delete(void *store, const uint8_t *tag, uint32_t width, uint32_t references) {
  return drop_references(static_cast<store_t *>(store), to_hex(tag, width), references);
}

// Drops free their blocklets' space at once: nothing is left to reclaim.
error_stack_t *admin_compact(void *, uint64_t *reclaimed) {
  if (reclaimed != nullptr) *reclaimed = 0;
  return nullptr;
}

error_stack_t *admin_verify(void *, uint32_t actions, bp_local_verify_report_t *) {
  if (error_stack_t *e = bp_verify_actions_check(actions)) return e;
  return bp_error_not_supported("5E1D0C3A", "Simple store: verify is not built.");
}

// A finished BLOB is synced before its finish returns; nothing waits in memory.
error_stack_t *admin_flush(void *, uint32_t mask) {
  if (mask >= 1024u) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
  return nullptr;
}

// Bytes and number of the blocklets stored: what a restarted store still
// serves, and what drops freed.
error_stack_t *blocklet_usage(store_t *s, uint64_t *bytes, uint64_t *count) {
  *bytes = *count = 0;
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  error_stack_t *e = index_catch_up(s->sh.get(), false);
  if (e != nullptr) return e;
  for (const auto &p : s->sh->places) {
    if (!p.second.durable) continue;
    *bytes += p.second.length;
    ++*count;
  }
  return nullptr;
}

// The blocklets are all the store keeps count of; the disk is what the
// store's files take (packs, their log and the records), so what a delete
// gives back shows there.
error_stack_t *admin_statistic(void *store, uint32_t id, int64_t *value) {
  *value = 0;
  if (id >= BP_STAT_COUNT) return es_new(ES_CODE_INVALID_ARGUMENT, "Statistic %u is out of range.", id);
  if (id != BP_STAT_DATA_BYTES && id != BP_STAT_DATA_BLOCKLETS && id != BP_STAT_DISK)
    return bp_error_not_supported("5E1D0C3B", "Simple store: only the blocklet statistics are kept.");
  auto *s = static_cast<store_t *>(store);
  if (id == BP_STAT_DISK) {
    *value = static_cast<int64_t>(files_allocated(s->dir));
    return nullptr;
  }
  uint64_t bytes = 0, count = 0;
  error_stack_t *e = blocklet_usage(s, &bytes, &count);
  if (e == nullptr) *value = static_cast<int64_t>(id == BP_STAT_DATA_BLOCKLETS ? count : bytes);
  return e;
}

// The records are read first, so fn may stop early or take its time.
error_stack_t *admin_iterate(void *store, bp_local_blob_fn fn, void *arg) {
  std::vector<vd_store_blob_t> blobs;
  error_stack_t *e = vd_store_list(static_cast<store_t *>(store)->dir.c_str(), &blobs);
  if (e != nullptr) return e;
  for (const vd_store_blob_t &b : blobs) {
    if (kept_for_ranges(b)) continue;
    const std::vector<uint8_t> tag = from_hex(b.tag_hex);
    const uint64_t all = static_cast<uint64_t>(b.references) + b.range_references;
    const bp_local_blob_info_t info = {tag.data(), static_cast<uint32_t>(tag.size()), b.length,
                                       all > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(all)};
    if (!fn(arg, &info)) break;
  }
  return nullptr;
}

// The new value is judged with the whole record and saved before the store
// reports it.
error_stack_t *admin_set_setting(void *store, uint32_t id, int64_t value) {
  auto *s = static_cast<store_t *>(store);
  if (id >= BP_SETTINGS_COUNT || bp_settings_table[id].deprecated != 0 ||
      bp_settings_table[id].kind != BP_SETTING_RUN_TIME)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Setting %u is not a run time setting.", id);
  std::lock_guard<std::mutex> lock(s->settings_mutex);
  bp_settings_t *proposed = bp_settings_create();
  bp_settings_copy(s->settings, proposed);
  bp_settings_set(proposed, id, value);
  error_stack_t *e = bp_settings_verify(proposed, id);
  if (e == nullptr) e = bp_settings_save(nullptr, nullptr, proposed, (s->dir + "/admin/settings.dat").c_str());
  if (e == nullptr) bp_settings_set(s->settings, id, value);
  bp_settings_destroy(proposed);
  return e;
}

const bp_local_admin_ops_t kAdminOps = {
    admin_create,  admin_delete,    admin_compact, admin_verify,
    admin_flush,   admin_statistic, admin_iterate, admin_set_setting,
};

}  // namespace

}  // namespace vds

const bp_local_store_ops_t vd_store_ops = {
    "simple store",          vds::seam_open,           vds::seam_close,      vds::seam_settings,
    vds::seam_session_start, vds::seam_session_finish, vds::seam_query_blob, vds::seam_query_blob_length,
    &vds::kStreamOps,        &vds::kParsedOps,         &vds::kAdminOps,
};

// ---- commands -------------------------------------------------------------------------------

error_stack_t *vd_store_init(const char *dir, const bp_settings_t *settings) {
  std::string d = dir;
  for (const char *sub : {"", "/admin", "/packs", "/blobs"}) {
    error_stack_t *e = vds::files_make_dir(d + sub);
    if (e != nullptr) return e;
  }
  bp_settings_t *s = bp_settings_create();
  if (settings != nullptr) bp_settings_copy(settings, s);
  std::string path = d + "/admin/settings.dat";
  error_stack_t *e = bp_settings_save(nullptr, nullptr, s, path.c_str());
  bp_settings_destroy(s);
  return e;
}

error_stack_t *vd_store_put(const char *dir, const void *data, uint64_t length, std::string *tag_hex) {
  std::unique_ptr<vds::store_t> s;
  error_stack_t *e = vds::open_store(dir, &s);
  if (e != nullptr) return e;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  vds::cut_t cut;
  e = vds::cut_stream(s.get(), length, {},
                      [p](uint64_t offset, uint8_t *out, uint64_t n) {
                        memcpy(out, p + offset, n);
                        return static_cast<error_stack_t *>(nullptr);
                      },
                      &cut);
  if (e == nullptr) e = vds::save_blob(s.get(), cut, length, 1);
  if (e == nullptr) *tag_hex = cut.tag_hex;
  vds::unpin(s.get(), &cut);
  return e;
}

void vd_store_override_setting(uint32_t id, int64_t value) {
  vds::overrides_t &o = vds::overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.values.emplace_back(id, value);
}

uint64_t vd_store_index_entries_replayed() { return vds::g_entries_replayed.load(std::memory_order_relaxed); }
