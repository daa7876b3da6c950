// vd-engine's upkeep verbs (see vd_engine_maint.h). The engine's own log
// is caught: its warnings are what a run found and mended, its notices the
// progress line's text.
#include "tools/engine/vd_engine_maint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"

namespace {

// Clusters without decompression, the cluster table, the BLOB tree, and
// the BLOB lists as the cluster table flags them: no blocklet is read.
const uint32_t kQuick = 2 | 64 | 128 | 1024;
const uint32_t kData = BP_LOCAL_VERIFY_DATA, kFull = BP_LOCAL_VERIFY_FULL;

// What the engine logged during one verb: warnings and worse in order, and
// the latest notice for the progress line.
struct caught_log {
  std::mutex mutex;
  std::vector<std::string> warnings;
  std::string latest;

  static void take(void *self, uint32_t level, const char *, const char *, const char *, const char *, int,
                   const char *message) {
    auto *c = static_cast<caught_log *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (level >= LOG_LEVEL_WARNING) c->warnings.emplace_back(message);
    if (level >= LOG_LEVEL_NOTICE) c->latest = message;
  }
  std::vector<std::string> since(size_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<std::string>(warnings.begin() + static_cast<std::ptrdiff_t>(std::min(from, warnings.size())),
                                    warnings.end());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings.size();
  }
};

// On a terminal, once the work has taken a second: "vd-engine: VERB:
// Ns: <the engine's latest notice>", rewritten in place, cleared at the end.
class progress_line {
 public:
  progress_line(const char *verb, caught_log *log) : verb_(verb), log_(log) {
    if (isatty(STDERR_FILENO) == 1) thread_ = std::thread([this] { run(); });
  }
  ~progress_line() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    bool shown = false;
    if (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
      do {
        std::string latest;
        {
          std::lock_guard<std::mutex> l(log_->mutex);
          latest = log_->latest;
        }
        const long seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        fprintf(stderr, "\r\033[Kvd-engine: %s: %lds %s", verb_, seconds, latest.substr(0, 60).c_str());
        fflush(stderr);
        shown = true;
      } while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; }));
    }
    if (shown) fprintf(stderr, "\r\033[K");
  }

  const char *verb_;
  caught_log *log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

int fail(error_stack_t *e) {
  std::string text = es_text(e, ES_LAYOUT_LINE);
  for (char &c : text)
    if (c == '\n') c = ' ';
  fprintf(stderr, "vd-engine: %s\n", text.c_str());
  es_free(e);
  return 1;
}

// An open store with its caught log; the close saves.
struct open_store {
  caught_log caught;
  log_t *log = nullptr;
  bp_vuridodid_t *v = nullptr;
  const bp_local_admin_ops_t *admin = bp_engine_store_ops()->admin;

  error_stack_t *open(const char *root) {
    log = log_new(nullptr, nullptr, nullptr);
    if (log == nullptr) return es_new(ES_CODE_GENERIC, "No memory for a log.");
    log_set_callback(log, caught_log::take, &caught);
    error_stack_t *e = bp_engine_open(root, BP_OPEN_RECOVER_FOREGROUND, log, &v);
    // What a recovery or a failed open found; a clean open's notes (the
    // released log slots its tail scan passes) are routine.
    if (e != nullptr || (v != nullptr && bp_engine_found_unclean(v)))
      for (const std::string &w : caught.since(0)) fprintf(stderr, "vd-engine: at open: %s\n", w.c_str());
    return e;
  }
  error_stack_t *close() {
    error_stack_t *e = v != nullptr ? bp_vuridodid_close(v, true, log) : nullptr;
    v = nullptr;
    if (log != nullptr) log_destroy(log);
    log = nullptr;
    return e;
  }
  ~open_store() { es_free(close()); }
  int64_t statistic(uint32_t id) {
    int64_t value = 0;
    es_free(admin->get_statistic(v, id, &value));
    return value;
  }
};

// One verify run: the report's lines, then the engine's warnings, the
// findings the report has no line for (clusters, index entries).
struct verify_result {
  bp_local_verify_report_t report{0, 0, 0, nullptr};
  std::vector<std::string> lines, warnings;
};

error_stack_t *run_verify(open_store *s, const char *verb, uint32_t actions, verify_result *out) {
  rope_t *text = rope_create_str("");
  out->report = bp_local_verify_report_t{0, 0, 0, text};
  const size_t from = s->caught.count();
  error_stack_t *e = nullptr;
  {
    progress_line progress(verb, &s->caught);
    e = s->admin->verify(s->v, actions, &out->report);
  }
  std::string all = rope_str(text);
  rope_destroy(text);
  out->report.text = nullptr;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    out->lines.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  out->warnings = s->caught.since(from);
  return e;
}

std::string mask_text(uint32_t actions) {
  if (actions == kQuick) return "quick";
  if (actions == kData) return "data depth (every blocklet read)";
  if (actions == BP_LOCAL_VERIFY_INDEX) return "index depth";
  if (actions == kFull) return "full depth";
  return "actions " + std::to_string(actions);
}

std::string bytes_text(int64_t n) {
  char text[64];
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, u++;
  if (u == 0)
    snprintf(text, sizeof text, "%" PRId64 " B", n);
  else
    snprintf(text, sizeof text, "%.1f %s (%" PRId64 " B)", v, units[u], n);
  return text;
}

}  // namespace

uint32_t vd_engine_quick_actions(void) { return kQuick; }

namespace {

// A warning the report's own line says already ("BLOB <tag> is corrupt.").
bool said_by_report(const std::string &warning) {
  return warning.rfind("BLOB ", 0) == 0 && warning.find(" is corrupt.") != std::string::npos;
}

// What a repair's warning tells: a loss, a mend, or a finding.
const char *kind_of(const std::string &warning) {
  // "repair succeeded with N BLOBs lost" comes after a line per lost BLOB.
  if (warning.find(" lost") != std::string::npos && warning.find("succeeded") == std::string::npos) return "lost";
  if (warning.find("Fixed") != std::string::npos || warning.find("Correcting") != std::string::npos ||
      warning.find("repaired") != std::string::npos || warning.find("succeeded") != std::string::npos ||
      warning.find("Removed") != std::string::npos)
    return "mended";
  return "found";
}

}  // namespace

// Damage is what the report counts and whatever the engine warned of (a
// BLOB lost in a sub-tree's repair leaves no flag to count).
int vd_engine_verify(const char *root, uint32_t actions) {
  open_store s;
  error_stack_t *e = s.open(root);
  if (e != nullptr) return fail(e);
  verify_result r;
  e = run_verify(&s, "verify", actions, &r);
  e = es_merge(e, s.close());
  if (e != nullptr) return fail(e);
  for (const std::string &line : r.lines) printf("damaged: %s\n", line.c_str());
  // A bookkeeping slip the engine put right (a stale cluster table flag, a
  // reference count) leaves nothing damaged; a finding or a loss does.
  uint64_t findings = 0, mended = 0;
  for (const std::string &w : r.warnings) {
    if (said_by_report(w)) continue;
    const std::string kind = kind_of(w);
    printf("%s: %s\n", kind.c_str(), w.c_str());
    (kind == "mended" ? mended : findings)++;
  }
  const bool damaged = r.report.damaged != 0 || findings != 0;
  printf("verify %s (%s): %" PRIu64 " BLOBs checked, %" PRIu64 " damaged, %" PRIu64 " other findings, %" PRIu64
         " mended%s\n",
         root, mask_text(actions).c_str(), r.report.checked, r.report.damaged, findings, mended,
         damaged ? "; vd-engine repair mends what it can" : "");
  return damaged ? VD_ENGINE_DAMAGED : 0;
}

// The full depth mends; a data-depth run after it says what is left.
int vd_engine_repair(const char *root) {
  open_store s;
  error_stack_t *e = s.open(root);
  if (e != nullptr) return fail(e);
  verify_result full, after;
  e = run_verify(&s, "repair", kFull, &full);
  // What the full depth could not bring back is taken as gone, so that the
  // check after it (and every later verify) counts what is there.
  uint64_t settled = 0, held = 0;
  std::vector<std::string> gone;
  if (e == nullptr) {
    const size_t from = s.caught.count();
    bp_engine_settle_losses(s.v, &settled, &held);
    gone = s.caught.since(from);
    e = run_verify(&s, "repair (checking)", kData, &after);
  }
  e = es_merge(e, s.close());
  if (e != nullptr) return fail(e);
  uint64_t mended = 0, lost_lines = 0;
  for (const std::string &w : full.warnings) {
    if (said_by_report(w)) continue;
    const char *kind = kind_of(w);
    if (std::string(kind) == "mended") mended++;
    if (std::string(kind) == "lost") lost_lines++;
    printf("%s: %s\n", kind, w.c_str());
  }
  // What this run's sub-tree repairs lost is settled too: counted once.
  uint64_t lost = after.report.damaged + std::max(lost_lines, settled);
  for (const std::string &w : gone) printf("lost: %s\n", w.c_str());
  if (settled != 0 && gone.empty())
    printf("lost: %" PRIu64 " BLOBs are taken as gone; the store holds %" PRIu64 " BLOBs\n", settled, held);
  for (const std::string &line : after.lines) printf("lost: %s\n", line.c_str());
  for (const std::string &w : after.warnings)
    if (!said_by_report(w)) printf("left: %s\n", w.c_str());
  printf("repair %s: %" PRIu64 " BLOBs, %" PRIu64 " mends, %" PRIu64 " losses%s\n", root, after.report.checked, mended,
         lost, lost != 0 ? " (the bytes of what is lost are gone from this store)" : "");
  return lost != 0 ? VD_ENGINE_DAMAGED : 0;
}

int vd_engine_compact(const char *root) {
  open_store s;
  error_stack_t *e = s.open(root);
  if (e != nullptr) return fail(e);
  const int64_t disk_before = s.statistic(BP_STAT_DISK);
  uint64_t reclaimed = 0;
  {
    progress_line progress("compact", &s.caught);
    e = s.admin->compact(s.v, &reclaimed);
  }
  const int64_t disk_after = s.statistic(BP_STAT_DISK);
  e = es_merge(e, s.close());
  if (e != nullptr) return fail(e);
  printf("compact %s: gave back %s; disk %s before, %s after\n", root,
         bytes_text(static_cast<int64_t>(reclaimed)).c_str(), bytes_text(disk_before).c_str(),
         bytes_text(disk_after).c_str());
  return 0;
}

namespace {

struct blob_sums {
  uint64_t blobs = 0, bytes = 0, references = 0;
};

bool add_blob(void *arg, const bp_local_blob_info_t *blob) {
  auto *sums = static_cast<blob_sums *>(arg);
  sums->blobs++;
  sums->bytes += blob->length * blob->reference_count;
  sums->references += blob->reference_count;
  return true;
}

std::string setting_text(const bp_settings_t *settings, uint32_t id) {
  rope_t *text = bp_settings_value_text(id, bp_settings_get(settings, id));
  std::string out = text != nullptr ? rope_str(text) : std::to_string(bp_settings_get(settings, id));
  if (text != nullptr) rope_destroy(text);
  return out;
}

// Replication's counters, as source and as target, shown when not 0.
const uint32_t kTagServer[] = {BP_STAT_SOURCE_REPLICATE_COUNT,
                               BP_STAT_TARGET_REPLICATE_COUNT,
                               BP_STAT_REPLICATION_RESENDS,
                               BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                               BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                               BP_STAT_REPLICATE_BLOCKLETS_SENT,
                               BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT,
                               BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT,
                               BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE,
                               BP_STAT_REPLICATE_BLOCKLETS_RECEIVED,
                               BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED,
                               BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED,
                               BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE};

}  // namespace

int vd_engine_summary(const char *root) {
  open_store s;
  error_stack_t *e = s.open(root);
  if (e != nullptr) return fail(e);
  blob_sums sums;
  e = s.admin->iterate(s.v, add_blob, &sums);
  if (e != nullptr) return fail(e);
  const int64_t unique = s.statistic(BP_STAT_DATA_BYTES);
  bp_settings_t *settings = bp_vuridodid_get_settings(s.v);
  const bp_vuridodid_engine_t *engine = s.v->engine;
  const uint64_t clusters = engine->cluster_cache_get_highest_cluster(s.v->cluster_cache);
  const int64_t mode = engine->index_get_cache_mode(s.v->index);
  printf("store %s\n", root);
  printf("  stored bytes   %s in %" PRIu64 " BLOBs (%" PRIu64 " references)\n",
         bytes_text(static_cast<int64_t>(sums.bytes)).c_str(), sums.blobs, sums.references);
  printf("  unique bytes   %s in %" PRId64 " blocklets\n", bytes_text(unique).c_str(),
         s.statistic(BP_STAT_DATA_BLOCKLETS));
  if (unique > 0)
    printf("  ratio          %.2f : 1\n", static_cast<double>(sums.bytes) / static_cast<double>(unique));
  else
    printf("  ratio          -\n");
  printf("  clusters       %" PRIu64 " (the highest number; body %s)\n", clusters,
         setting_text(settings, BP_SETTING_CLUSTER_BODY_SIZE).c_str());
  printf("  index          mode %s, %" PRIu64 " cycles in that mode, initial width %s, max size %s\n",
         bp_settings_index_cache_mode_name(mode), engine->index_get_mode_cycle_count(s.v->index, mode),
         setting_text(settings, BP_SETTING_INDEX_INITIAL_WIDTH).c_str(),
         setting_text(settings, BP_SETTING_INDEX_MAX_SIZE).c_str());
  printf("  disk           %s\n", bytes_text(s.statistic(BP_STAT_DISK)).c_str());
  char name[BP_STATISTICS_NAME_SIZE];
  for (uint32_t id : kTagServer) {
    const int64_t value = s.statistic(id);
    if (value != 0 && bp_statistics_name(id, name) == 1) printf("  %-40s %" PRId64 "\n", name, value);
  }
  e = s.close();
  return e != nullptr ? fail(e) : 0;
}
