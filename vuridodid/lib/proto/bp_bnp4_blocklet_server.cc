// bp_bnp4_blocklet_server: blocklet replies of a replication from the store.
#include "vuridodid/lib/proto/bp_bnp4_blocklet_server.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"

namespace {

// Answers blocklet requests by reading the wanted blocklets ahead from a store into one fixed area
// and sending them in request order. The serve call takes in waiting requests, which read_request
// splits into jobs at the back of a queue, and start_retrievals then begins store reads for as
// many jobs as the area has frames for. The complete_head call waits for the oldest read, writes
// its replies and gives its frames back. The started jobs are always at the front of the queue,
// and the started count is also the index of the next job to start. Once failed is set, requests
// are still read but no longer become jobs.
const uint64_t kFrame = 4096;
// Checked before a request is read, not per job: with 99 jobs queued, a request that makes 5 more
// still brings the queue to 104.
const uint64_t kMaxQueued = 100;

// One store read and the replies it feeds. Entry i of records and of numbers belong to the same
// blocklet, and total is the sum of the record lengths.
struct job_t {
  std::vector<bp_parsed_blocklet_t> records;
  std::vector<uint64_t> numbers;
  bool echo_bit0 = false, echo_bit1 = false;
  uint64_t total = 0;
  bool started = false;
  void *pending = nullptr;
  uint64_t first_frame = 0, frames = 0;
};

}  // namespace

struct bp_bnp4_blocklet_server_t {
  bp_bnp4_blocklet_server_config_t config;
  uint8_t *area = nullptr;
  uint64_t area_size = 0;
  // The area's frames as a ring: jobs take runs in order and give them
  // back in order.
  uint64_t frames = 0, head = 0, tail = 0, live = 0;
  // A deque leaves the other jobs in place on push_back and pop_front, so the arrays handed to
  // blocklets_start stay valid while a read is pending.
  std::deque<job_t> jobs;
  uint64_t started = 0;
  bool input_ended = false;
  bool failed = false;
  error_stack_t *error = nullptr;
  uint64_t replies = 0, data_bytes = 0;
};

namespace {

// Finds k adjacent frames, since a job's run never wraps. With 16 frames and jobs of 4, 4, 3 and
// 3, tail is 14 and a further 3 do not fit behind it. Once the first job is given back, head is 4,
// so the run starts at 0 and tail becomes 3. Now tail is below head and only the one frame between
// them is free.
bool take_frames(bp_bnp4_blocklet_server_t *s, uint64_t k, uint64_t *start) {
  if (k > s->frames) return false;
  if (s->live == 0) s->head = s->tail = 0;
  if (s->live == 0 || s->tail > s->head) {
    if (s->frames - s->tail >= k) *start = s->tail;
    else if (s->head >= k) *start = 0;
    else return false;
  } else {
    // With live jobs, tail equal to head means a full ring. The difference is then 0, and since k
    // is at least 1 the request is refused.
    if (s->head - s->tail < k) return false;
    *start = s->tail;
  }
  s->tail = *start + k;
  s->live++;
  return true;
}

void give_frames(bp_bnp4_blocklet_server_t *s, const job_t &j) {
  // A job that never got frames holds no place in live or in the ring.
  if (j.frames == 0) return;
  s->live--;
  s->head = j.first_frame + j.frames;
  if (s->live == 0) s->head = s->tail = 0;
}

error_stack_t *start_retrievals(bp_bnp4_blocklet_server_t *s) {
  while (s->started < s->jobs.size()) {
    if (s->error != nullptr && !s->failed) return es_copy(s->error);
    job_t &j = s->jobs[s->started];
    uint64_t first = 0;
    // Rounds up to whole frames: 5000 bytes take 2. A job of zero-length blocklets still takes
    // one, so that it has a place in the ring.
    const uint64_t k = std::max<uint64_t>(1, (j.total + kFrame - 1) / kFrame);
    if (!take_frames(s, k, &first)) return nullptr;  // started on a later call
    j.first_frame = first;
    j.frames = k;
    error_stack_t *e = s->config.ops->blocklets_start(s->config.blob, j.numbers.data(), j.records.data(),
                                                      j.records.size(), s->area + first * kFrame, k * kFrame,
                                                      &j.pending);
    if (e != nullptr) {
      give_frames(s, j);
      // Keeps the later pop_head from giving the same frames back twice.
      j.frames = 0;
      return e;
    }
    j.started = true;
    s->started++;
  }
  return nullptr;
}

// Flushes after every job's replies: the target ends nothing on channel 5.
error_stack_t *flush(bp_bnp4_blocklet_server_t *s) { return tr_flush_channel(s->config.tr, s->config.channel); }

// Whoever has already waited for the read clears the job's started flag first, so the count is not
// lowered a second time here.
void pop_head(bp_bnp4_blocklet_server_t *s) {
  give_frames(s, s->jobs.front());
  if (s->jobs.front().started && s->started > 0) s->started--;
  s->jobs.pop_front();
}

// Waits for the head job's read; with failed set, no replies.
error_stack_t *send_head(bp_bnp4_blocklet_server_t *s) {
  job_t &j = s->jobs.front();
  if (!j.started) return nullptr;
  uint64_t count = 0;
  error_stack_t *e = s->config.ops->blocklets_wait(s->config.blob, j.pending, &count);
  j.pending = nullptr;
  j.started = false;
  if (s->started > 0) s->started--;
  if (e != nullptr) {
    s->failed = true;
    return e;
  }
  // Checked only after the wait: the read had to end before its frames could be reused, even when
  // no reply will follow.
  if (s->failed) return nullptr;
  if (count != j.records.size()) {
    s->failed = true;
    return bp_bnp4_error("Blocklet count off: %llu of %llu read.", static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(j.records.size()));
  }
  for (size_t i = 0; i < j.records.size() && e == nullptr; i++) {
    bp_bnp4_blocklet_reply_t reply;
    bp_bnp4_blocklet_reply_init(&reply, j.echo_bit0, j.echo_bit1, &j.records[i], nullptr);
    e = bp_bnp4_blocklet_reply_write(&reply, s->config.version, s->config.tr, s->config.channel,
                                     s->config.statistics, s->config.log);
    bp_bnp4_blocklet_reply_clear(&reply);
    if (e == nullptr) {
      // Counted when the reply is written, ahead of the flush, so a failed flush does not take
      // these back.
      s->replies++;
      s->data_bytes += bp_bnp4_blocklet_length(&j.records[i]);
    }
  }
  if (e == nullptr) e = flush(s);
  bp_bnp4_log(s->config.log, LOG_LEVEL_DEBUG_1, "Blocklet reply %s [%lu]", e == nullptr ? "sent" : "failed",
              static_cast<unsigned long>(j.records.size()));
  if (e != nullptr) s->failed = true;
  return e;
}

// Failed from now on: every started read is waited for, no reply sent.
error_stack_t *drain(bp_bnp4_blocklet_server_t *s) {
  s->failed = true;
  error_stack_t *e = nullptr;
  while (!s->jobs.empty()) {
    job_t &j = s->jobs.front();
    if (j.started) {
      uint64_t count = 0;
      // Each wait error is merged and the loop goes on, because the remaining reads still use the
      // area.
      e = es_merge(e, s->config.ops->blocklets_wait(s->config.blob, j.pending, &count));
      j.started = false;
    }
    pop_head(s);
  }
  s->started = 0;
  return e;
}

// After a failure: the jobs already started are answered (up to m), the
// next one carries the error to the target, the rest are drained.
error_stack_t *finish_with_error(bp_bnp4_blocklet_server_t *s, error_stack_t *cause, uint64_t m) {
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < m && !s->jobs.empty() && e == nullptr && !s->failed; i++) {
    // With nothing started, the frames are free again, so queued jobs that had to wait for room
    // get their turn.
    if (s->started == 0) e = start_retrievals(s);
    if (e == nullptr && s->jobs.front().started) e = send_head(s);
    else if (e == nullptr) break;
    if (e == nullptr) pop_head(s);
  }
  if (!s->jobs.empty() && !s->failed) {
    job_t &j = s->jobs.front();
    if (j.started) {
      uint64_t count = 0;
      // The read's result no longer matters, since this job is answered with the error, but its
      // frames cannot be given back while the read runs.
      es_free(s->config.ops->blocklets_wait(s->config.blob, j.pending, &count));
      j.started = false;
      j.pending = nullptr;
      if (s->started > 0) s->started--;
    }
    if (!tr_failed(s->config.tr) && !j.records.empty()) {
      bp_bnp4_blocklet_reply_t reply;
      // Only the job's first blocklet is answered, through a copy of its record without data. The
      // cause is copied as well, because fail still merges it into its own result.
      bp_parsed_blocklet_t first = j.records[0];
      first.data = nullptr;
      bp_bnp4_blocklet_reply_init(&reply, j.echo_bit0, j.echo_bit1, &first, es_copy(cause));
      error_stack_t *w = bp_bnp4_blocklet_reply_write(&reply, s->config.version, s->config.tr, s->config.channel,
                                                      s->config.statistics, s->config.log);
      bp_bnp4_blocklet_reply_clear(&reply);
      if (w == nullptr) w = flush(s);
      e = es_merge(e, w);
    }
    pop_head(s);
  }
  return es_merge(e, drain(s));
}

error_stack_t *fail(bp_bnp4_blocklet_server_t *s, error_stack_t *cause, uint64_t m) {
  error_stack_t *e = finish_with_error(s, cause, m);
  return es_merge(cause, e);
}

// One request read; its entries become jobs (none once failed).
error_stack_t *read_request(bp_bnp4_blocklet_server_t *s) {
  bp_bnp4_blocklet_request_t request;
  bp_bnp4_blocklet_request_init(&request);
  error_stack_t *e = bp_bnp4_blocklet_request_read(s->config.tr, s->config.channel, s->config.log, &request,
                                                   s->config.max_entries);
  // A failed read leaves the request empty, and releasing an empty record would trip its asserts.
  if (e != nullptr) return e;
  const uint64_t n = array_count(request.blocklets);
  const uint64_t quarter = s->area_size / 4;
  job_t open;
  for (uint64_t i = 0; i < n && e == nullptr && !s->failed; i++) {
    auto *entry = static_cast<const bp_parsed_blocklet_t *>(array_get(request.blocklets, i));
    uint64_t number = 0;
    bp_parsed_blocklet_t record;
    if (!s->config.resolve(s->config.resolve_context, entry, &number, &record)) {
      e = bp_bnp4_error("Blocklet not found in the menu.");
      break;
    }
    const uint64_t length = record.length;
    // A job is never larger than a quarter of the area, so a single blocklet has to fit in that
    // too. The area is created with at least four times max_blocklet.
    if (length > quarter) {
      e = bp_bnp4_error("Blocklet of %llu bytes beyond the blocklet server's jobs.",
                        static_cast<unsigned long long>(length));
      break;
    }
    // Closes the open job when the next blocklet would take it past the quarter. With an area of
    // 65536 bytes the quarter is 16384: lengths 10000 and 6000 share a job, and a following 1000
    // starts the next one.
    if (!open.records.empty() && open.total + length > quarter) {
      open.echo_bit0 = request.echo_bit0;
      open.echo_bit1 = request.echo_bit1;
      s->jobs.push_back(std::move(open));
      // The move empties the vectors but leaves total at its old value, so the job is reset as a
      // whole.
      open = job_t();
    }
    record.data = nullptr;
    open.records.push_back(record);
    open.numbers.push_back(number);
    open.total += length;
  }
  // The last job is normally still open when the loop ends. After an error it is dropped, while
  // jobs already queued from this request stay.
  if (e == nullptr && !s->failed && !open.records.empty()) {
    open.echo_bit0 = request.echo_bit0;
    open.echo_bit1 = request.echo_bit1;
    s->jobs.push_back(std::move(open));
  }
  bp_bnp4_log(s->config.log, LOG_LEVEL_DEBUG_2, "Blocklet request read [%llu]", static_cast<unsigned long long>(n));
  // The jobs hold resolved records and numbers of their own, so the request can go, including when
  // an entry was refused.
  bp_bnp4_blocklet_request_release(&request);
  return e;
}

}  // namespace

error_stack_t *bp_bnp4_blocklet_server_create(const bp_bnp4_blocklet_server_config_t *config,
                                              bp_bnp4_blocklet_server_t **server) {
  *server = nullptr;
  auto *s = new bp_bnp4_blocklet_server_t();
  // A copy of the struct only: the blob, transaction, log and resolve context it points to must
  // outlive the server.
  s->config = *config;
  // The inner maximum keeps the area from being empty when both settings are 0. The size is then
  // rounded up to whole frames, so 10000 becomes 12288.
  uint64_t size = std::max<uint64_t>(config->area_size, 4 * std::max<uint64_t>(config->max_blocklet, 1));
  size = (size + kFrame - 1) / kFrame * kFrame;
  s->area = static_cast<uint8_t *>(mem_aligned_alloc_try(size, kFrame));
  if (s->area == nullptr) {
    delete s;
    return es_new(ES_CODE_VD_OUT_OF_MEMORY, "No memory for a blocklet server area of %llu bytes.",
                  static_cast<unsigned long long>(size));
  }
  s->area_size = size;
  s->frames = size / kFrame;
  *server = s;
  return nullptr;
}

error_stack_t *bp_bnp4_blocklet_server_serve(bp_bnp4_blocklet_server_t *s) {
  for (;;) {
    transact_t *tr = s->config.tr;
    const bool waiting = tr_channel_available(tr, s->config.channel) > 0;
    // The end counts only once nothing is left to read, so requests that arrived before it are
    // still taken.
    if (!waiting && tr_channel_ended(tr, s->config.channel)) s->input_ended = true;
    if (s->input_ended || !waiting || s->jobs.size() >= kMaxQueued) {
      error_stack_t *e = s->failed ? nullptr : start_retrievals(s);
      // The job that could not start comes right after the started ones. Passing their number lets
      // those be answered first and makes that job the one to carry the error.
      if (e != nullptr) return fail(s, e, s->started);
      return nullptr;
    }
    error_stack_t *e = read_request(s);
    // Here the jobs queued before the failure are all still due their replies, so the whole queue
    // length is passed.
    if (e != nullptr) return fail(s, e, s->jobs.size());
  }
}

error_stack_t *bp_bnp4_blocklet_server_complete_head(bp_bnp4_blocklet_server_t *s) {
  if (s->jobs.empty()) return nullptr;
  error_stack_t *e = send_head(s);
  pop_head(s);
  // Each error from send_head has already set failed, so this only drains the other jobs and
  // merges what their waits return.
  if (e != nullptr) return fail(s, e, 0);
  return nullptr;
}

void bp_bnp4_blocklet_server_set_error(bp_bnp4_blocklet_server_t *s, const error_stack_t *error) {
  // Later errors are ignored. The copy leaves the caller's error with the caller, and
  // start_retrievals returns a copy of it when it next finds an unstarted job.
  if (s->error == nullptr && error != nullptr) s->error = es_copy(error);
}

uint64_t bp_bnp4_blocklet_server_started(const bp_bnp4_blocklet_server_t *s) { return s->started; }
uint64_t bp_bnp4_blocklet_server_unstarted(const bp_bnp4_blocklet_server_t *s) { return s->jobs.size() - s->started; }
uint64_t bp_bnp4_blocklet_server_queued(const bp_bnp4_blocklet_server_t *s) { return s->jobs.size(); }
bool bp_bnp4_blocklet_server_failed(const bp_bnp4_blocklet_server_t *s) { return s->failed; }

void bp_bnp4_blocklet_server_counters(const bp_bnp4_blocklet_server_t *s, uint64_t *replies, uint64_t *data_bytes) {
  *replies = s->replies;
  *data_bytes = s->data_bytes;
}

error_stack_t *bp_bnp4_blocklet_server_destroy(bp_bnp4_blocklet_server_t *s) {
  if (s == nullptr) return nullptr;
  // Has to come before the area is freed, since started reads may still be writing into it.
  error_stack_t *e = drain(s);
  mem_aligned_free(s->area);
  if (s->error != nullptr) es_free(s->error);
  delete s;
  return e;
}
