// The appliance's deduplicating back end (see vd_backend.h).
#include "tools/appliance/vd_backend.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/appliance/appliance.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/access/bp_server_registry.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/handle/bp_handle.h"

struct vd_backend {
  const bp_local_store_ops_t *ops = nullptr;
  std::string name;  // --vd-backend without its settings set
  std::string set;   // the predefined settings set of new engine stores, or empty
  bp_settings_t *set_values = nullptr;  // that set over the engine's defaults, read once
  bool simple = false;
  bool verify_at_open = false;
  std::string store;  // the appliance's store directory
  std::vector<std::pair<int, long long>> settings;  // --vd-setting
  std::vector<std::pair<int, long long>> defaults;  // new stores' without a set
  bp_server_access_t *access = nullptr;

  std::mutex mutex;            // held, and the first open of each root
  std::set<std::string> held;  // roots opened for the process

  // Compaction: due after deletes, run by its own thread.
  std::mutex compact_mutex;
  std::condition_variable wake;
  bool stop = false;
  bool due = false;
  std::chrono::steady_clock::time_point last_delete;
  std::atomic<bool> now{false};  // the trigger
  uint64_t passes = 0, reclaimed = 0;
  std::thread compactor;
};

namespace {

// A new engine store's BLOB heap reserves no more than this share of the
// free space it is made on (the setting's 256 MiB would be most of a small
// volume), in whole MiB and at least one.
const uint64_t kBlobReserveShare = 16;
const uint64_t kMiB = 1 << 20;

// A quiet spell after the last delete before its compaction runs, so that
// an image's many dropped tags make one pass.
const std::chrono::milliseconds kCompactAfter(1000);

std::string take_text(error_stack_t *e) {
  std::string t = e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "";
  es_free(e);
  return t;
}

// The pass count, then a line per store with what it holds after the pass
// (-1: a statistic the back end does not keep).
void write_passes(vd_backend *b, const std::string &stores) {
  const std::string path = b->store + "/compaction.txt", temp = path + ".new";
  {
    std::ofstream f(temp);
    f << "passes " << b->passes << " reclaimed " << b->reclaimed << "\n" << stores;
  }
  rename(temp.c_str(), path.c_str());
}

int64_t statistic(bp_handle_t *h, uint32_t id) {
  int64_t value = -1;
  error_stack_t *e = h->ops->admin->get_statistic(h->store, id, &value);
  if (e != nullptr) value = -1;
  es_free(e);
  return value;
}

// One pass over every held store; compaction failures are reported and the
// next pass tries again.
void compact_all(vd_backend *b) {
  uint64_t total = 0;
  std::string stores;
  for (const std::string &root : vd_backend_roots(b)) {
    bp_handle_t *h = vd_backend_acquire(b, root);
    if (h == nullptr) continue;
    uint64_t reclaimed = 0;
    if (error_stack_t *e = h->ops->admin->compact(h->store, &reclaimed))
      fprintf(stderr, "ost-appliance: compaction of %s: %s\n", root.c_str(), take_text(e).c_str());
    total += reclaimed;
    stores += "store " + root + " data-bytes " + std::to_string(statistic(h, BP_STAT_DATA_BYTES)) +
              " data-blocklets " + std::to_string(statistic(h, BP_STAT_DATA_BLOCKLETS)) + " disk " +
              std::to_string(statistic(h, BP_STAT_DISK)) + " reclaimed " + std::to_string(reclaimed) + "\n";
    vd_backend_release(b, root);
  }
  std::lock_guard<std::mutex> lock(b->compact_mutex);
  b->passes++;
  b->reclaimed += total;
  write_passes(b, stores);
}

void compactor(vd_backend *b) {
  std::unique_lock<std::mutex> lock(b->compact_mutex);
  while (!b->stop) {
    // The trigger comes from a signal handler: it is polled, not notified.
    b->wake.wait_for(lock, std::chrono::milliseconds(100));
    const bool quiet = b->due && std::chrono::steady_clock::now() - b->last_delete >= kCompactAfter;
    if (b->stop || !(quiet || b->now.exchange(false))) continue;
    b->due = false;
    lock.unlock();
    compact_all(b);
    lock.lock();
  }
}

bool given(const vd_backend *b, int id) {
  return std::any_of(b->settings.begin(), b->settings.end(), [id](const auto &s) { return s.first == id; });
}

// The bytes free to us on the file system that will hold root (its parent
// exists; root may not); unknown: as good as unlimited.
uint64_t free_below(const std::string &root) {
  const size_t slash = root.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
  struct statvfs v;
  if (statvfs(parent.c_str(), &v) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// The simple store takes the --vd-setting values at open instead; an engine
// store keeps the settings it was made with.
error_stack_t *create_store(vd_backend *b, const std::string &root) {
  if (b->simple) return b->ops->admin->create(nullptr, root.c_str(), nullptr);
  bp_settings_t *settings = bp_settings_create();
  if (b->set_values != nullptr) {
    bp_settings_copy(b->set_values, settings);
  } else {
    for (const auto &s : b->defaults) bp_settings_set(settings, static_cast<uint32_t>(s.first), s.second);
  }
  error_stack_t *e = nullptr;
  for (const auto &s : b->settings) bp_settings_set(settings, static_cast<uint32_t>(s.first), s.second);
  if (!given(b, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC)) {
    const int64_t reserve = bp_settings_get(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC);
    bp_settings_set(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC,
                    vd_backend_blob_reserve(free_below(root), reserve));
  }
  if (e == nullptr) e = b->ops->admin->create(nullptr, root.c_str(), settings);
  bp_settings_destroy(settings);
  return e;
}

// The depth-127 verify of a store just opened: damage is printed, a run
// that fails (or a back end without verify) stops the start.
bool verify(vd_backend *b, const std::string &root, bp_handle_t *h, std::string *why) {
  rope_t *text = rope_create_str(nullptr);
  bp_local_verify_report_t report{0, 0, 0, text};
  error_stack_t *e = h->ops->admin->verify(h->store, BP_LOCAL_VERIFY_FULL, &report);
  bool ok = e == nullptr;
  if (ok) {
    // On the standard output before the ready line, for whoever started us.
    printf("ost-appliance: verify of %s: %llu checked, %llu damaged, %llu repaired\n%s", root.c_str(),
           static_cast<unsigned long long>(report.checked), static_cast<unsigned long long>(report.damaged),
           static_cast<unsigned long long>(report.repaired), rope_str(text));
    fflush(stdout);
  } else {
    const bool offered = es_get_code(e) != ES_CODE_NOT_SUPPORTED;
    *why = "--vd-verify-at-open: " + root + ": " + take_text(e) +
           (offered ? "" : " (the " + b->name + " back end does not verify)");
  }
  rope_destroy(text);
  return ok;
}

}  // namespace

int64_t vd_backend_blob_reserve(uint64_t free_bytes, int64_t setting) {
  const uint64_t share = free_bytes / kBlobReserveShare / kMiB * kMiB;
  if (setting <= 0 || static_cast<uint64_t>(setting) <= share) return setting;
  return static_cast<int64_t>(std::max<uint64_t>(share, kMiB));
}

vd_backend *vd_backend_create(const appliance_opts &opts, std::string *why) {
  const std::string &given = opts.vd_backend_name;
  const size_t colon = given.find(':');
  const std::string name = given.substr(0, colon), set = colon == std::string::npos ? "" : given.substr(colon + 1);
  if (!(name == "engine" || (name == "simple" && colon == std::string::npos)))
    return *why = "--vd-backend is engine[:SET] or simple", nullptr;
  const bp_local_store_ops_t *ops = name == "simple" ? &vd_store_ops : bp_engine_store_ops();
  if (ops == nullptr || ops->admin == nullptr) return *why = "this build has no " + name + " back end", nullptr;
  bp_settings_t *set_values = nullptr;
  if (!set.empty()) {
    set_values = bp_settings_create();
    error_stack_t *e = bp_settings_apply_predefined(set.c_str(), set_values);
    if (e != nullptr) {
      bp_settings_destroy(set_values);
      return *why = "--vd-backend " + given + ": " + take_text(e), nullptr;
    }
  }
  vd_backend *b = new vd_backend;
  b->ops = ops;
  b->name = name;
  b->set = set;
  b->set_values = set_values;
  b->simple = b->name == "simple";
  b->verify_at_open = opts.vd_verify_at_open;
  b->store = opts.store;
  b->settings = opts.vd_settings;
  b->defaults = opts.vd_store_defaults;
  if (b->simple)
    for (const auto &s : opts.vd_settings) vd_store_override_setting(static_cast<uint32_t>(s.first), s.second);
  b->access = bp_server_access_create(ops, nullptr, nullptr);
  b->access->ops = &bp_segment_registry_ops;
  b->access->context = bp_segment_registry_create();
  b->compactor = std::thread(compactor, b);
  return b;
}

bool vd_backend_destroy(vd_backend *b, std::string *why) {
  if (b == nullptr) return true;
  {
    std::lock_guard<std::mutex> lock(b->compact_mutex);
    b->stop = true;
  }
  b->wake.notify_all();
  b->compactor.join();
  // Deletes leave their space to the compaction: a stop in the quiet spell
  // after them runs the pass now rather than keep the space to the next.
  if (b->due) compact_all(b);
  bp_segment_registry_destroy(b->access->context);
  error_stack_t *e = bp_server_access_destroy(b->access);
  if (b->set_values != nullptr) bp_settings_destroy(b->set_values);
  delete b;
  if (e == nullptr) return true;
  *why = take_text(e);
  return false;
}

bp_server_access_t *vd_backend_access(vd_backend *b) { return b->access; }
const bp_local_store_ops_t *vd_backend_ops(const vd_backend *b) { return b->ops; }
bool vd_backend_is_simple(const vd_backend *b) { return b->simple; }

bool vd_backend_prepare(vd_backend *b, const std::string &root, std::string *why) {
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    if (b->held.count(root) != 0) return true;
  }
  error_stack_t *e = create_store(b, root);
  if (e != nullptr && es_get_code(e) != ES_CODE_LOCATION_EXISTS) return *why = take_text(e), false;
  // An engine store keeps what it was made with; the operator who named a
  // set or settings hears that they went unused.
  if (e != nullptr && !b->simple && (!b->set.empty() || !b->settings.empty())) {
    const std::string unused = b->set.empty() ? "--vd-setting" : "--vd-backend " + b->name + ":" + b->set + " and --vd-setting";
    fprintf(stderr, "ost-appliance: vd: %s exists and keeps its settings (%s apply to new stores only)\n", root.c_str(),
            unused.c_str());
  }
  es_free(e);
  return vd_backend_hold(b, root, why);
}

bool vd_backend_hold(vd_backend *b, const std::string &root, std::string *why) {
  std::lock_guard<std::mutex> lock(b->mutex);
  if (b->held.count(root) != 0) return true;
  bp_handle_t *h = nullptr;
  // Recovered before anything reads it, so that the verify sees the store
  // as it will be served.
  error_stack_t *e = bp_server_access_open_root(b->access, nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, false, &h);
  if (e != nullptr) return *why = root + ": " + take_text(e), false;
  // The protocol servers' counters (the BNP4 tag server's) go into the
  // store's own statistics, which its close saves.
  if (!b->simple) bp_handle_set_statistics(h, bp_vuridodid_get_statistics(static_cast<bp_vuridodid_t *>(h->store)));
  if (b->verify_at_open && !verify(b, root, h, why)) {
    es_free(bp_server_access_close_root(b->access, nullptr, root.c_str()));
    return false;
  }
  b->held.insert(root);
  return true;
}

std::vector<std::string> vd_backend_roots(vd_backend *b) {
  std::vector<std::string> out;
  const std::string base = b->store + "/vd";
  if (DIR *d = opendir(base.c_str())) {
    while (struct dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      std::string ignored;
      if (n != "." && n != ".." && vd_backend_hold(b, base + "/" + n, &ignored)) out.push_back(base + "/" + n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bp_handle_t *vd_backend_acquire(vd_backend *b, const std::string &root) {
  std::string why;
  if (!vd_backend_hold(b, root, &why)) return nullptr;
  bp_handle_t *h = nullptr;
  error_stack_t *e = bp_server_access_open_root(b->access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h);
  es_free(e);
  return e == nullptr ? h : nullptr;
}

void vd_backend_release(vd_backend *b, const std::string &root) {
  bp_server_access_release_root(b->access, root.c_str());
}

void vd_backend_compaction_due(vd_backend *b) {
  std::lock_guard<std::mutex> lock(b->compact_mutex);
  b->due = true;
  b->last_delete = std::chrono::steady_clock::now();
}

void vd_backend_compact_now(vd_backend *b) { b->now = true; }
