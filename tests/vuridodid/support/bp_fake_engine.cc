// The fake local engine of the frame's tests (see bp_fake_engine.h).
#include "vuridodid/support/bp_fake_engine.h"

#include <chrono>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_work_queue.h"

namespace {

// Plays the local engine behind a Vuridodid object. The constructor puts the fake's own address
// into the object's states, index and cluster cache pointers, and the entries of the operations
// table cast the pointer they receive back to the fake. The verify entries hand out a fake_job,
// which the work queue then drives through kJobRoutines until its steps run out and it is
// released. Tests steer and observe this through atomics shared with the worker threads, while
// state words and creation times are kept under the fake's mutex.
bp_fake_engine *of(const void *component) {
  return const_cast<bp_fake_engine *>(static_cast<const bp_fake_engine *>(component));
}

// Several workers may run steps of one job at once, as the queue allows.
struct fake_job {
  // Not owned: steps and the release still reach through it, so the fake must outlive its jobs.
  bp_fake_engine *engine;
  int kind;  // 0 clusters, 1 BLOBs
  int steps_left;
  error_stack_t **final_error;
  bool started = false;
  std::mutex mutex;
};

// Gives the number of the started time; job_execute relies on the matching finished time being the
// next number.
uint32_t started_state(int kind) {
  return kind == 0 ? BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME
                   : BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME;
}

// Runs one step, with the job's mutex released during the sleep so that several workers can be
// inside steps together. With steps_left 3 and one worker, the calls return continue, continue,
// completed.
uint32_t job_execute(void *handle, log_t *) {
  fake_job *job = static_cast<fake_job *>(handle);
  bp_fake_engine *engine = job->engine;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->steps_left <= 0) return BP_WORK_COMPLETED;
    if (!job->started) {
      job->started = true;
      engine->set_state(started_state(job->kind), datetime_now_packed());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(engine->step_ms.load()));
  std::lock_guard<std::mutex> lock(job->mutex);
  // Another worker may have taken the last step during the sleep. Without this second look the
  // count would drop to -1 and the job would finish twice.
  if (job->steps_left <= 0) return BP_WORK_COMPLETED;
  if (--job->steps_left > 0) return BP_WORK_CONTINUE;
  engine->set_state(started_state(job->kind) + 1, datetime_now_packed());
  // The exchange clears the flag as it reads it, so one request fails one job. It runs before the
  // null test, so a job without a place for the error uses the request up too.
  if (engine->fail_next.exchange(false) && job->final_error != nullptr)
    *job->final_error = es_new(ES_CODE_VD_CORRUPT, "Fake verification found damage.");
  // Counted last, so a test that waits on this counter finds the finished time and the final error
  // already written.
  ++engine->jobs_finished[job->kind];
  return BP_WORK_COMPLETED;
}

void job_progress(void *handle, uint64_t *done, uint64_t *remaining) {
  fake_job *job = static_cast<fake_job *>(handle);
  std::lock_guard<std::mutex> lock(job->mutex);
  *done = 0;
  *remaining = static_cast<uint64_t>(job->steps_left);
}

int job_compare(void *, void *) { return 1; }
void job_merge(void *, void *) {}

// Frees what make_job allocated; the release is counted first because the engine is reached
// through the job.
void job_release(void *handle, log_t *) {
  fake_job *job = static_cast<fake_job *>(handle);
  ++job->engine->jobs_released;
  delete job;
}

const bp_work_routines_t kJobRoutines = {job_execute, job_progress, job_compare, job_merge, job_release};

}  // namespace

// A friend of bp_fake_engine, which lets make_job call the private note_created.
struct fake_access {
  static uint64_t states_get(bp_states_t *states, uint32_t n) { return of(states)->get_state(n); }
  static void states_set(bp_states_t *states, uint32_t n, uint64_t value) { of(states)->set_state(n, value); }
  static error_stack_t *make_job(bp_fake_engine *engine, int kind, error_stack_t **final_error, void **out) {
    engine->note_created(kind);
    fake_job *job = new fake_job;
    job->engine = engine;
    job->kind = kind;
    // Read once, so a later change of steps reaches only later jobs. At 0 the first call completes
    // at once, with no times written and nothing added to jobs_finished. The sleep length, by
    // contrast, is read anew at each step.
    job->steps_left = engine->steps.load();
    job->final_error = final_error;
    *out = job;
    return nullptr;
  }
  static error_stack_t *verify_blobs(bp_vuridodid_t *v, int, log_t *, error_stack_t **final_error, void **job) {
    return make_job(of(v->states), 1, final_error, job);
  }
  static error_stack_t *verify_clusters(bp_vuridodid_t *v, bp_statistics_t *, int, int, int, log_t *,
                                        error_stack_t **final_error, void **job) {
    return make_job(of(v->states), 0, final_error, job);
  }
  // The cache pointer is the fake itself, so the table pointer is too, and set_flag_range can cast
  // it back.
  static bp_cluster_table_t *table(bp_cluster_cache_t *cache) { return reinterpret_cast<bp_cluster_table_t *>(cache); }
  static uint64_t highest(bp_cluster_cache_t *cache) { return of(cache)->highest_cluster.load(); }
  static bool pending(bp_cluster_cache_t *cache) { return of(cache)->pending.load(); }
  static error_stack_t *update_size(bp_cluster_cache_t *cache, log_t *) {
    ++of(cache)->cache_resizes;
    return nullptr;
  }
  static void cache_statistics(bp_cluster_cache_t *, bp_memory_report_t *record) { record->word[5] += 5; }
  static error_stack_t *header_log_check(const bp_settings_t *, bp_states_t *states) {
    ++of(states)->header_log_checks;
    return nullptr;
  }
  // Accepts one request, clearing flag 32 from cluster 1 with count -1; other arguments give an
  // error and leave flag_clears alone.
  static error_stack_t *set_flag_range(bp_cluster_table_t *table, uint64_t first, int64_t count,
                                       uint32_t flag, uint32_t value, uint32_t) {
    if (first != 1 || count != -1 || flag != 32 || value != 0)
      return es_new(ES_CODE_INTERNAL, "Unexpected flag range.");
    ++reinterpret_cast<bp_fake_engine *>(table)->flag_clears;
    return nullptr;
  }
  static uint64_t cycles(bp_index_t *index, int64_t mode) {
    // Looked up with find, since operator[] would insert missing modes into a map that has no
    // lock. A mode the test did not set reads as 0.
    auto &map = of(index)->cycles;
    auto it = map.find(mode);
    return it == map.end() ? 0 : it->second;
  }
  static int64_t cache_mode(bp_index_t *) { return 2; }
  static bool roll(bp_index_t *index) {
    ++of(index)->rolls_asked;
    return of(index)->roll.load();
  }
  static void index_statistics(bp_index_t *, bp_memory_report_t *record) {
    record->word[BP_MEMORY_REPORT_INDEX] += 1000;
  }
};

// Filled by position, so the order must follow the members of bp_vuridodid_engine_t; the last
// three are left null.
const bp_vuridodid_engine_t bp_fake_engine::ops = {
    fake_access::states_get,     fake_access::states_set,      fake_access::verify_blobs,
    fake_access::verify_clusters, fake_access::table,          fake_access::highest,
    fake_access::pending,        fake_access::update_size,     fake_access::cache_statistics,
    fake_access::header_log_check, fake_access::set_flag_range, fake_access::cycles,
    fake_access::cache_mode,     fake_access::roll,            fake_access::index_statistics,
    nullptr,                     nullptr,                      nullptr,
};

// States 32 to 35 start as the invalid date, the rest as 0. The job routines are not tied to v:
// destroying one fake clears them for another still alive, so use one at a time.
bp_fake_engine::bp_fake_engine(bp_vuridodid_t *v) : v_(v) {
  for (uint64_t &s : states_) s = 0;
  for (uint32_t n = 32; n <= 35; ++n) states_[n] = DATETIME_INVALID;
  v->states = reinterpret_cast<bp_states_t *>(this);
  v->index = reinterpret_cast<bp_index_t *>(this);
  v->cluster_cache = reinterpret_cast<bp_cluster_cache_t *>(this);
  v->engine = &ops;
  bp_work_queue_set_routines(BP_WORK_TYPE_SCF, &kJobRoutines);
  bp_work_queue_set_routines(BP_WORK_TYPE_SBF, &kJobRoutines);
}

bp_fake_engine::~bp_fake_engine() {
  bp_work_queue_set_routines(BP_WORK_TYPE_SCF, nullptr);
  bp_work_queue_set_routines(BP_WORK_TYPE_SBF, nullptr);
  v_->engine = nullptr;
  v_->states = nullptr;
  v_->index = nullptr;
  v_->cluster_cache = nullptr;
}

// The array holds 39 states, 0 to 38; a number past them reads as 0, and set_state drops the
// write.
uint64_t bp_fake_engine::get_state(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return n < 39 ? states_[n] : 0;
}

void bp_fake_engine::set_state(uint32_t n, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n < 39) states_[n] = value;
}

// The time is stored before the counter rises, so a test that saw jobs_created reach n finds at
// least n entries in creation_times.
void bp_fake_engine::note_created(int kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    created_at_[kind].push_back(datetime_now_ms());
  }
  ++jobs_created[kind];
}

std::vector<uint64_t> bp_fake_engine::creation_times(int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_at_[kind];
}

// Polls every 2 ms. The counter is tested before the clock, so a count already reached gives true
// even with 0 seconds.
bool bp_fake_engine::wait_for(const std::atomic<int> &counter, int n, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (counter.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The callback is set in the body, when the mutex and the lines it uses have been constructed.
bp_level_log::bp_level_log() : log_(log_new(nullptr, "test", nullptr)) {
  log_set_callback(log_, record, this);
}

bp_level_log::~bp_level_log() { log_destroy(log_); }

// Static, because the log takes a plain function; the object comes back through self. The message
// is copied into a string, so lines_ does not depend on the log's buffer.
void bp_level_log::record(void *self, uint32_t level, const char *, const char *, const char *,
                          const char *, int, const char *message) {
  bp_level_log *l = static_cast<bp_level_log *>(self);
  std::lock_guard<std::mutex> lock(l->mutex_);
  l->lines_.emplace_back(level, message);
}

bool bp_level_log::has(const std::string &text, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &line : lines_)
    if ((level < 0 || line.first == static_cast<uint32_t>(level)) && line.second.find(text) != std::string::npos)
      return true;
  return false;
}

// Counts messages, not occurrences: one that contains the text twice adds 1.
size_t bp_level_log::count(const std::string &text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &line : lines_)
    if (line.second.find(text) != std::string::npos) ++n;
  return n;
}

// One line per message with its level in front, such as "3: text", in the order recorded.
std::string bp_level_log::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto &line : lines_) text += std::to_string(line.first) + ": " + line.second + "\n";
  return text;
}
