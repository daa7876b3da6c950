// bp_bnp4_menu_server: menus in, matching, blocklet requests, storing.
#include "vuridodid/lib/proto/bp_bnp4_menu_server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_blocklet_compressor.h"
#include "vuridodid/lib/parse/bp_blocklet_verifier.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"

namespace {

// Runs the target side of replication: it takes menus on one channel, asks for blocklets the store
// lacks, receives and stores them from another, and answers. bp_bnp4_menu_server_serve fills a
// queue through take_menu, then works on its front request with process_head, which can stop for
// lack of data and resume at the request's index. Queued menus are answered in order; a refused
// one is answered at once. The store state moves as menus are accepted, the tag state as their
// data is stored. Before destroy, the caller must run bp_bnp4_menu_server_end or have left no
// queue and no store.
enum : uint32_t { kIdle = 0, kOpen = 1, kTagged = 2, kFinished = 3 };                // store state
// The numeric order matters: send_reply and process_head compare with kTagFixed to learn whether
// s->tag holds a value. This state lags behind the store state, which has already moved on for
// menus still waiting in the queue.
enum : uint32_t { kNoTag = 0, kStoreOpen = 1, kTagFixed = 2, kBlobFinished = 3 };   // tag state

// One accepted or refused menu with its progress. It is held by pointer and owns its menu,
// statuses and parked error; a copy would free them twice.
struct request_t {
  bp_bnp4_menu_request_t *menu = nullptr;
  array_t *statuses = nullptr;  // bp_bnp4_reply_status_t, one per blocklet
  // Blocklets below index are done, and processing resumes at index after a return. requested
  // counts the entries whose data had to be asked for.
  uint64_t index = 0, requested = 0;
  uint32_t result = BP_BNP4_RESULT_SUCCESS;
  bool keyed = false;  // its keys are in the in-flight table
  // The last batch of received blocklets, from batch_first on: whether each
  // checked out, and the error that cut the batch short (with its result).
  uint64_t batch_first = 0;
  std::vector<bool> batch_ok;
  error_stack_t *batch_error = nullptr;
  uint32_t batch_result = BP_BNP4_RESULT_SUCCESS;
  // Frees what is still owned. send_reply nulls statuses when the reply takes them, and
  // process_head nulls batch_error when it returns it, so neither is freed twice.
  ~request_t() {
    if (menu != nullptr) bp_bnp4_menu_request_destroy(menu);
    if (statuses != nullptr) array_free(statuses);
    es_free(batch_error);
  }
  // With batch_first 5 and three results, 5, 6 and 7 are in the batch and 8 is not. Testing i >=
  // batch_first first keeps the unsigned subtraction from wrapping.
  bool in_batch(uint64_t i) const { return i >= batch_first && i - batch_first < batch_ok.size(); }
  uint64_t count() const { return menu->blocklets == nullptr ? 0 : array_count(menu->blocklets); }
  bp_parsed_blocklet_t *blocklet(uint64_t i) const {
    return static_cast<bp_parsed_blocklet_t *>(array_get(menu->blocklets, i));
  }
  // Points into the array, so assigning through it changes the status that is later sent. It
  // cannot be used after send_reply, which gives the array away.
  bp_bnp4_reply_status_t *status(uint64_t i) const {
    return static_cast<bp_bnp4_reply_status_t *>(array_get(statuses, i));
  }
};

// The key is the raw hash followed by the low 32 bits of the length, high byte first: a length of
// 32768 adds 00 00 80 00. Equal hashes with different lengths therefore stay apart, and zero bytes
// are fine because the string carries its size.
std::string key_of(const bp_parsed_blocklet_t *b) {
  std::string key(reinterpret_cast<const char *>(b->hash.bytes), b->hash.width);
  for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((b->length >> shift) & 0xFF);
  return key;
}

}  // namespace

// State of one server side of a session. The session and observer are borrowed: destroy leaves
// them alone. The store is made on demand and is null again after a finish, a cancel or an end.
struct bp_bnp4_menu_server_t {
  bp_session_handle_t *session;
  observe_t *observe;
  std::deque<request_t *> queue;
  uint32_t max_queued, menu_count, client_flags, version;
  size_t blocklet_max = 0;
  bp_handle_store_parsed_t *store = nullptr;
  int64_t tag_algorithm;
  uint64_t hash_width, tag_width;
  signature_t *tag_signature = nullptr, *verify_signature = nullptr;
  std::vector<std::vector<uint8_t>> data;  // one buffer per blocklet of a batch
  std::vector<bp_parsed_blocklet_t *> batch;
  bp_blocklet_verifier_t *verifier = nullptr;  // made at the first batch
  std::map<std::string, uint32_t> in_flight;  // key -> menus holding it
  uint32_t store_state = kIdle, tag_state = kNoTag;
  std::vector<uint8_t> tag;
  std::string last_tag;
  bp_operation_statistics_t statistics;
  // Two of these counters also steer the flow: once completed is above zero take_menu refuses
  // further menus, and once cancels is above zero serve reads no more commands.
  uint64_t pre_dedup = 0, completed = 0, cancels = 0, resends = 0;
};

// Turns the connection's read timeout from milliseconds into microseconds, 5000 becoming 5000000.
// The cast comes before the multiplication so that it is done in 64 bits. Without a connection, or
// with a timeout of 0, the protocol's default applies.
int64_t bp_bnp4_poll_limit_us(transact_t *tr) {
  client_server_t *cs = tr_connection(tr);
  if (cs != nullptr && cs->read_timeout_ms != 0) return static_cast<int64_t>(cs->read_timeout_ms) * 1000;
  return bp_bnp4_wait_us;
}

bp_bnp4_menu_server_t *bp_bnp4_menu_server_create(bp_session_handle_t *session, observe_t *observe,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t client_flags, uint32_t version) {
  auto *s = new bp_bnp4_menu_server_t();
  const bp_settings_t *settings = bp_session_handle_get_settings(session);
  s->session = session;
  s->observe = observe;
  // At least one place is needed: with a limit of 0 the intake loop in serve could never read a
  // menu.
  s->max_queued = pending_menus == 0 ? 1 : pending_menus;
  s->menu_count = menu_count;
  s->client_flags = client_flags;
  s->version = version;
  s->tag_algorithm = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  uint32_t hash_id = bp_settings_get_hash_function(settings);
  s->hash_width = sg_width(hash_id);
  s->tag_width = bp_session_handle_get_tag_width(session);
  s->verify_signature = sg_create(hash_id);
  // Algorithm 1 builds the tag from a running signature over the blocklet hashes, so it needs a
  // context that lives across menus. For the others the pointer stays null, and process_head tests
  // it before feeding it.
  if (s->tag_algorithm == 1) s->tag_signature = sg_create(hash_id);
  int64_t max = bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  // Settings from 1 byte to 64 MiB are taken, anything else falls back to 32768. This is the size
  // of each receive buffer, and a full batch uses 64 of them: 2 MiB at the fallback.
  s->blocklet_max = static_cast<size_t>(max > 0 && max <= (64 << 20) ? max : 32768);
  bp_operation_statistics_init(&s->statistics);
  return s;
}

// True when the front request's next blocklet needs no data from the network, so serve can advance
// without waiting for input.
bool bp_bnp4_menu_server_head_matched(const bp_bnp4_menu_server_t *s) {
  if (s->queue.empty()) return false;
  const request_t *r = s->queue.front();
  return r->index < r->count() && r->status(r->index)->status == BP_BNP4_MATCHED;
}

// Tells a polling caller whether serve has something to do: a held blocklet to record, a front
// menu with all its blocklets done, blocklet bytes waiting, or a new command with room in the
// queue.
bool bp_bnp4_menu_server_ready(const bp_bnp4_menu_server_t *s, transact_t *tr) {
  if (bp_bnp4_menu_server_head_matched(s)) return true;
  // Such a request still needs its tag, finish and reply steps, which wait for no more blocklets.
  // A menu without blocklets is in this position from the start.
  if (!s->queue.empty() && s->queue.front()->index >= s->queue.front()->count()) return true;
  if (!s->queue.empty() && tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL) > 0) return true;
  return s->queue.size() < s->max_queued && tr_channel_available(tr, BP_BNP4_MENU_CHANNEL) >= 8;
}

uint64_t bp_bnp4_menu_server_completed(const bp_bnp4_menu_server_t *s) { return s->completed; }
uint64_t bp_bnp4_menu_server_cancels(const bp_bnp4_menu_server_t *s) { return s->cancels; }
uint64_t bp_bnp4_menu_server_resends(const bp_bnp4_menu_server_t *s) { return s->resends; }
// Sums the input lengths of the blocklets processed, including those the store already held, and
// gives them in decimal.
std::string bp_bnp4_menu_server_pre_dedup_bytes(const bp_bnp4_menu_server_t *s) {
  return std::to_string(s->pre_dedup);
}
std::string bp_bnp4_menu_server_last_tag(const bp_bnp4_menu_server_t *s) { return s->last_tag; }

namespace {

void forget_keys(bp_bnp4_menu_server_t *s, const request_t *r) {
  // A menu refused before its keys were counted must not lower the counts of others, hence the
  // flag.
  if (!r->keyed) return;
  for (uint64_t i = 0; i < r->count(); i++) {
    auto it = s->in_flight.find(key_of(r->blocklet(i)));
    // Takes back one count per entry, so a blocklet listed twice is released twice. The key goes
    // when its last holder does; a later menu is then matched against the store instead.
    if (it != s->in_flight.end() && --it->second == 0) s->in_flight.erase(it);
  }
}

// The keys are rebuilt from the menu's blocklets, so they must be given back before the request
// and its menu are deleted.
void drop_request(bp_bnp4_menu_server_t *s, request_t *r) {
  forget_keys(s, r);
  delete r;
}

// An unfinished store is cancelled before it is destroyed, and an error from the cancel is
// discarded. Nulling the pointer lets this run again without effect and satisfies the assertion in
// destroy.
void drop_store(bp_bnp4_menu_server_t *s, log_t *log) {
  if (s->store == nullptr) return;
  if (!bp_handle_store_parsed_is_finished(s->store)) es_free(bp_handle_store_parsed_cancel(s->store, log));
  bp_handle_store_parsed_destroy(s->store, log);
  s->store = nullptr;
}

// Creates the store when there is none. Its options come from the menu at hand; while that store
// exists, the same flags on later menus change nothing. Creation also starts the tag state, which
// fix_tag insists on.
error_stack_t *ensure_store(bp_bnp4_menu_server_t *s, log_t *log, const bp_bnp4_menu_request_t *m) {
  if (s->store != nullptr) return nullptr;
  if (s->store_state != kIdle && s->store_state != kOpen && s->store_state != kTagged &&
      s->store_state != kFinished)
    return bp_bnp4_error("Invalid BNP4 store state.");
  bp_store_options_t options;
  bp_store_options_init(&options);
  options.skip_compression = bp_bnp4_menu_request_is_skip_compression(m);
  options.unfiltered = bp_bnp4_menu_request_is_skipped_filter(m);
  error_stack_t *e = bp_handle_store_parsed_create(s->session, &options, log, &s->store);
  if (e == nullptr) s->tag_state = kStoreOpen;
  return e;
}

// Pattern blocklets match at once; the others ask the store.
error_stack_t *match(bp_bnp4_menu_server_t *s, log_t *log, request_t *r, uint64_t first) {
  for (uint64_t i = first; i < r->count(); i++) {
    bp_bnp4_reply_status_t *st = r->status(i);
    // take_menu has already marked blocklets that an earlier entry in flight is bringing. Asking
    // the store now could report them absent and fetch them twice.
    if (st->status == BP_BNP4_MATCHED) continue;
    const bp_parsed_blocklet_t *b = r->blocklet(i);
    bool present = (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
    uint32_t cluster = 0;
    if (!present) {
      // The cluster found here is kept as the status value and handed to the store again when
      // process_head records the blocklet by its hash.
      error_stack_t *e = bp_handle_store_parsed_presence(s->store, log, b, &present, &cluster);
      if (e != nullptr) {
        *st = {BP_BNP4_NEEDED, 0};
        es_add(e, "Error storing BLOB.");
        return e;
      }
    }
    *st = present ? bp_bnp4_reply_status_t{BP_BNP4_MATCHED, cluster}
                  : bp_bnp4_reply_status_t{BP_BNP4_NEEDED, 0};
  }
  return nullptr;
}

error_stack_t *send_blocklet_request(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log,
                                     request_t *r, uint32_t *count) {
  bp_bnp4_blocklet_request_t q;
  bp_bnp4_blocklet_request_init(&q);
  // Borrowed for the write: the menu keeps its blocklets and tag.
  q.compressed = bp_bnp4_menu_request_is_compressed(r->menu);
  q.tag = r->menu->tag;
  q.blocklets = r->menu->blocklets;
  // The index and statuses go along so that a repeated request starts at the unfinished part of
  // the menu and leaves out held blocklets. *count receives how many were asked for.
  error_stack_t *e = bp_bnp4_blocklet_request_write(&q, s->version, tr, BP_BNP4_BLOCKLET_CHANNEL,
                                                    r->index, r->statuses, log, count);
  if (e == nullptr) e = tr_flush_channel(tr, BP_BNP4_BLOCKLET_CHANNEL);
  return e;
}

// What a request's reply speaks for goes into the replication counters:
// its blocklets' bytes, how many, and how many the target held already.
void count_reply(bp_bnp4_menu_server_t *s, log_t *log, const request_t *r) {
  bp_statistics_t *statistics = bp_session_handle_get_statistics(s->session);
  // Must run before send_reply, which takes the statuses away from the request.
  if (statistics == nullptr || r->statuses == nullptr) return;
  // A request that failed at blocklet 7 of 20 counts 7: the rest was not stored and does not
  // belong in the totals.
  const uint64_t n = std::min<uint64_t>(r->index, array_count(r->statuses));
  uint64_t matched = 0, bytes = 0;
  for (uint64_t i = 0; i < n; i++) {
    auto *st = static_cast<const bp_bnp4_reply_status_t *>(array_get(r->statuses, i));
    if (st->status == BP_BNP4_MATCHED) matched++;
    bytes += bp_bnp4_blocklet_length(static_cast<const bp_parsed_blocklet_t *>(array_get(r->menu->blocklets, i)));
  }
  bp_statistics_add3(statistics, log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, static_cast<int64_t>(bytes),
                     BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, static_cast<int64_t>(n),
                     BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, static_cast<int64_t>(matched));
}

// The menu reply of a request; final when it finished its BLOB.
error_stack_t *send_reply(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, request_t *r,
                          const error_stack_t *error) {
  error_stack_t *copy = nullptr;
  if (error != nullptr) {
    // The caller keeps its own error. The text for the result code goes onto the copy that travels
    // to the source, and the reply owns that copy.
    copy = es_copy(error);
    bp_bnp4_menu_reply_add_error(copy, r->result);
  }
  bp_blob_tag_t *tag = nullptr;
  bool tagging = bp_bnp4_menu_request_is_tag(r->menu) || bp_bnp4_menu_request_is_finish(r->menu);
  // The tag is sent once fix_tag has accepted it and for menus that tag or finish. An error takes
  // its place.
  if (copy == nullptr && tagging && s->tag_state >= kTagFixed)
    tag = bp_blob_tag_create(s->tag.data(), s->tag.size());
  // A reply marked final must carry a tag or an error, as bp_bnp4_menu_reply_set requires; a
  // finishing menu with neither is sent as an ordinary reply.
  bool final = bp_bnp4_menu_request_is_finish(r->menu) && (copy != nullptr || tag != nullptr);
  // The reply speaks for the blocklets done.
  if (array_count(r->statuses) > r->index) array_set_count_exact(r->statuses, r->index);
  bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_new(final, copy, r->menu->offset, r->index,
                                                       r->statuses, tag, &s->statistics);
  // The reply now owns the array and destroys it below. Leaving the pointer would make the
  // request's destructor free it again.
  r->statuses = nullptr;
  error_stack_t *e = bp_bnp4_menu_reply_write(reply, tr, BP_BNP4_MENU_CHANNEL, log);
  bp_bnp4_menu_reply_destroy(reply);
  return e;
}

// Answers a refused menu at once and frees it.
error_stack_t *refuse_menu(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, request_t *r,
                           error_stack_t *error) {
  if (!tr_failed(tr)) {
    if (r->statuses == nullptr) r->statuses = array_new(sizeof(bp_bnp4_reply_status_t));
    // The success code adds no result text, so the source sees just the error that caused the
    // refusal. The index is still 0 here, so the reply speaks for no blocklets.
    r->result = BP_BNP4_RESULT_SUCCESS;
    // A failure to send is joined to the original error, and the caller gets both.
    error = es_merge(error, send_reply(s, tr, log, r, error));
  }
  drop_request(s, r);
  return error;
}

// Reads a menu, checks it, matches its blocklets, asks for the missing ones and queues it. The
// order matters: the store state is left alone until the checks and the matching have passed, so a
// refused menu does not move the sequence on.
error_stack_t *take_menu(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, uint32_t command,
                         uint32_t length) {
  auto *r = new request_t();
  r->menu = bp_bnp4_menu_request_create();
  error_stack_t *e = bp_bnp4_menu_request_read(r->menu, command, tr, BP_BNP4_MENU_CHANNEL, log,
                                               length, s->menu_count);
  if (e != nullptr) {
    delete r;  // no keys yet; the stream is out of step, no reply can be trusted
    return e;
  }
  if (r->menu->tag != nullptr) {
    // Two hex digits per byte and the terminator: a 16-byte tag takes 33 characters.
    std::vector<char> text(2 * r->menu->tag->width + 1);
    bp_blob_tag_to_ascii(r->menu->tag, text.data());
    s->last_tag = text.data();
  }
  const uint64_t n = r->count();
  r->statuses = array_new_with_count(sizeof(bp_bnp4_reply_status_t), n);
  // Every entry starts as needed; the in-flight table and match() then raise those that require no
  // transfer.
  for (uint64_t i = 0; i < n; i++) *r->status(i) = {BP_BNP4_NEEDED, 0};
  // The widths are checked before any key is counted. A refusal at this point leaves keyed false,
  // and the in-flight table is not touched.
  for (uint64_t i = 0; i < n && e == nullptr; i++)
    if (r->blocklet(i)->hash.width != s->hash_width) e = bp_bnp4_error("Incorrect hash length.");
  if (e != nullptr) return refuse_menu(s, tr, log, r, e);
  // The count before the increment decides. If a menu lists a new blocklet twice, the first entry
  // sees 0 and stays needed, the second sees 1 and is matched, so its data travels once. By the
  // time the second is processed the first has been stored.
  for (uint64_t i = 0; i < n; i++)
    if (s->in_flight[key_of(r->blocklet(i))]++ > 0) *r->status(i) = {BP_BNP4_MATCHED, 0};
  // Set straight after counting, so that any later refusal or drop gives the counts back.
  r->keyed = true;
  if (!bp_bnp4_menu_request_is_store(r->menu))
    return refuse_menu(s, tr, log, r, bp_bnp4_error("Unexpected command received."));
  const bool open = bp_bnp4_menu_request_is_open(r->menu);
  const bool tag = bp_bnp4_menu_request_is_tag(r->menu);
  const bool finish = bp_bnp4_menu_request_is_finish(r->menu);
  // The accepted order is an opening menu, then menus without the open flag, then optionally a
  // tagging one. After a tag just an empty finishing menu may follow. This judges the stream as
  // announced, although earlier menus may still be waiting in the queue.
  if (s->store_state == kIdle || s->store_state == kFinished) {
    if (!open) e = bp_bnp4_error("Invalid BNP4 server command sequence. Only idle server streams may be opened.");
  } else if (s->store_state == kOpen) {
    if (open) e = bp_bnp4_error("Invalid BNP4 server command sequence. Server stream is already open.");
  } else if (open || tag || !finish || n != 0) {
    e = bp_bnp4_error("Invalid BNP4 server command sequence. Server stream is tagged.");
  }
  if (e == nullptr && s->completed > 0)
    e = bp_bnp4_error("Invalid BNP4 server command sequence. Only idle server streams may be opened.");
  // The store has to exist before match() can ask it what it holds.
  if (e == nullptr) e = ensure_store(s, log, r->menu);
  if (e == nullptr) e = match(s, log, r, 0);
  if (e != nullptr) return refuse_menu(s, tr, log, r, e);
  if (open) s->store_state = kOpen;
  for (uint64_t i = 0; i < n; i++)
    if (r->status(i)->status != BP_BNP4_MATCHED) r->requested++;
  // With everything held there is nothing to ask, and the source refuses an empty request.
  if (r->requested != 0) {
    uint32_t sent = 0;
    e = send_blocklet_request(s, tr, log, r, &sent);
    if (e != nullptr) {
      // The request is not in the queue yet, so nobody else would free it.
      drop_request(s, r);
      return e;
    }
  }
  // One menu may pass through several states: open with tag goes from idle to open to tagged, and
  // open with finish ends at finished.
  if (tag && s->store_state == kOpen) s->store_state = kTagged;
  if (finish) s->store_state = kFinished;
  // From here the queue owns the request, until serve, a cancel or the end takes it out.
  s->queue.push_back(r);
  return nullptr;
}

// Reads the source's error from the body, drops all work and confirms. After a complete cancel the
// return value is the source's own error merged with any failure to write the confirmation, so a
// non-null result does not by itself mean a broken link.
error_stack_t *serve_cancel(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, uint32_t length) {
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, BP_BNP4_MENU_CHANNEL, length);
  error_stack_t *received = nullptr;
  error_stack_t *e = bp_bnp4_body_error(&body, &received);
  if (e == nullptr) e = bp_bnp4_body_finish(&body);
  // If the body cannot be read, the queue and store are left as they are and no confirmation goes
  // out; the caller still has to end the server.
  if (e != nullptr) {
    es_free(received);
    return e;
  }
  bp_bnp4_log(log, LOG_LEVEL_INFORMATION, "BNP server cancelled.");
  while (!s->queue.empty()) {
    drop_request(s, s->queue.front());
    s->queue.pop_front();
  }
  // The store is let go before the confirmation is written, so its cancel has already run when the
  // source reads the reply.
  drop_store(s, log);
  e = bp_bnp4_write_cancel_reply(tr);
  s->cancels++;
  return es_merge(received, e);
}

// Reads (and drops) the blocklet replies still on their way for the
// queued requests: one per entry from the index that is not matched.
error_stack_t *drain_replies(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, uint64_t skip_head) {
  bool head = true;
  for (request_t *r : s->queue) {
    // Replies come in the order of the requests, so the walk follows the queue. skip_head applies
    // to the front request alone: process_head passes 1 to step over the entry it is about to
    // change, for which no reply is due.
    for (uint64_t i = r->index + (head ? skip_head : 0); i < r->count(); i++) {
      if (r->status(i)->status == BP_BNP4_MATCHED) continue;
      bp_bnp4_blocklet_reply_t reply;
      bp_bnp4_blocklet_reply_init(&reply, false, false, r->blocklet(i), nullptr);
      if (s->data.empty()) s->data.emplace_back(s->blocklet_max);
      // One buffer serves them all because the data is thrown away. Blocklets of an earlier batch
      // have been stored by now, so overwriting it loses nothing. The null statistics argument
      // keeps these replies out of the session's counters.
      reply.blocklet.data = s->data[0].data();
      error_stack_t *e = bp_bnp4_blocklet_reply_receive(&reply, s->blocklet_max, tr,
                                                        BP_BNP4_BLOCKLET_CHANNEL, nullptr, log);
      bp_bnp4_blocklet_reply_clear(&reply);
      if (e != nullptr) return e;
    }
    head = false;
  }
  return nullptr;
}

// Works out the BLOB's tag by the configured algorithm, compares it where the source's tag can be
// checked, and keeps it for the reply and the finish. All blocklets up to this menu must have been
// processed, since length and tag both cover everything stored so far.
error_stack_t *fix_tag(bp_bnp4_menu_server_t *s, log_t *log, request_t *r) {
  // The tag is fixed once per store. A finish that follows a tagging menu does not come here,
  // because the tag state is already past this point.
  if (s->tag_state != kStoreOpen) return bp_bnp4_error("Invalid store BNP state.");
  if (r->menu->blob_length != bp_handle_store_parsed_get_max(s->store)) {
    r->result = BP_BNP4_RESULT_BLOB_LENGTH;
    return bp_bnp4_error("Unexpected BLOB length.");
  }
  const bp_blob_tag_t *theirs = r->menu->tag;
  std::vector<uint8_t> tag(s->tag_width);
  error_stack_t *e = nullptr;
  bool same = true;
  switch (s->tag_algorithm) {
    case 1:
      // The signature has been fed the blocklet hashes in menu order by process_head; its answer
      // is cut to the tag width. A missing tag or one of another width counts as a mismatch.
      memcpy(tag.data(), sg_answer(s->tag_signature), tag.size());
      same = theirs != nullptr && theirs->width == tag.size() && memcmp(theirs->bytes, tag.data(), tag.size()) == 0;
      break;
    case 0:
      // The source's word against the bytes a retrieve will give.
      e = bp_handle_store_parsed_content_hash(s->store, log, tag.data(), static_cast<uint32_t>(tag.size()));
      same = theirs != nullptr && theirs->width == tag.size() && memcmp(theirs->bytes, tag.data(), tag.size()) == 0;
      break;
    case 2:
      // The store supplies this tag itself. It is not compared with the source's, so same stays
      // true.
      e = bp_handle_store_parsed_sequence_tag(s->store, log, tag.data());
      break;
    default:
      return es_new(ES_CODE_NOT_SUPPORTED, "Unsupported tag algorithm.");
  }
  if (e != nullptr) return e;
  if (!same) {
    r->result = BP_BNP4_RESULT_BLOB_TAG;
    return bp_bnp4_error("Unexpected BLOB tag.");
  }
  // Stored after the comparison has passed, so a refused tag never reaches the reply or the
  // finish.
  s->tag = tag;
  s->tag_state = kTagFixed;
  return nullptr;
}

// Receives the replies for the head request's next blocklets, from its
// index on, while they keep arriving (at most kBatch, and never past a
// blocklet the store already holds), and checks their hashes together.
// *none when nothing has arrived yet. A reply that fails ends the batch:
// the blocklets before it are stored first and its error comes after them.
// Replies come a few per parcel; a batch below kGather also takes the
// parcels already waiting on the connection (never waiting for more), so
// that the many-buffer MD5 sees its lanes filled and the workers get runs,
// instead of checking one or two at a time.
const size_t kBatch = 64;
const size_t kGather = 32;

// A parcel already waiting is received: true when one was.
bool gather_more(transact_t *tr) {
  if (tr_eot_received(tr)) return false;  // a peer's early end: the receive reports it
  bool received = false;
  error_stack_t *e = tr_poll_input(tr, 0, &received);
  es_free(e);  // a failed link shows at the next receive
  return e == nullptr && received;
}

// Fills batch_first and batch_ok for process_head. A failed reply is not returned but parked in
// batch_error: starting at 10 with 10 to 12 good and 13 failing, batch_ok has three entries, and
// process_head raises the error when its index reaches 10 + 3.
error_stack_t *receive_batch(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, request_t *r,
                             bool *none) {
  *none = false;
  r->batch_first = r->index;
  r->batch_ok.clear();
  s->batch.clear();
  uint64_t i = r->index;
  while (s->batch.size() < kBatch && i < r->count() && r->status(i)->status != BP_BNP4_MATCHED) {
    const uint64_t waiting = tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL);
    if (waiting <= 7 && !s->batch.empty()) {
      // The next reply is still on its way: a short batch takes what the
      // connection already holds, else what is here goes first.
      if (s->batch.size() < kGather && gather_more(tr)) continue;
      break;
    }
    // The batch is empty here, as a started one has left the loop above. The request keeps its
    // index, and the next call to serve tries again.
    if (waiting == 0) {
      *none = true;
      return nullptr;
    }
    // The store flushes while the first reply is awaited, as before batching.
    if (waiting <= 7) es_free(bp_handle_store_parsed_flush(s->store, log));
    const size_t k = s->batch.size();
    // Each position in the batch needs its own buffer, because the data must last until it is
    // verified and stored. Growing the outer vector moves the inner ones without moving their
    // bytes, so addresses given out earlier stay good.
    if (s->data.size() <= k) s->data.emplace_back(s->blocklet_max);
    bp_parsed_blocklet_t *b = r->blocklet(i);
    bp_bnp4_blocklet_reply_t reply;
    bp_bnp4_blocklet_reply_init(&reply, false, false, b, nullptr);
    reply.blocklet.data = s->data[k].data();
    error_stack_t *e = bp_bnp4_blocklet_reply_receive(&reply, s->blocklet_max, tr, BP_BNP4_BLOCKLET_CHANNEL,
                                                      bp_session_handle_get_statistics(s->session), log);
    uint32_t result = BP_BNP4_RESULT_SUCCESS;
    // The reply arrived whole but carries the source's own failure. It is copied since the reply
    // is cleared below. A failure of the receive itself keeps the success code and so adds no
    // result text.
    if (e == nullptr && reply.error != nullptr) {
      result = BP_BNP4_RESULT_RETRIEVE;
      e = es_copy(reply.error);
    }
    if (e == nullptr) {
      // Brings what was received into the menu's own blocklet, which is the one verified and
      // stored later.
      e = bp_bnp4_merge_received_blocklet(&reply.blocklet, b);
      if (e != nullptr) result = BP_BNP4_RESULT_PROTOCOL;
    }
    bp_bnp4_blocklet_reply_clear(&reply);
    if (e != nullptr) {
      // An error parked by an earlier batch and not yet returned would leak if it were
      // overwritten.
      es_free(r->batch_error);
      r->batch_error = e;
      r->batch_result = result;
      break;
    }
    s->batch.push_back(b);
    i++;
  }
  // Compressed data is opened and hashed whatever the source says of its
  // copy, on workers beside this thread where the process has the cores.
  std::vector<uint8_t> ok(s->batch.size(), 0);
  if (s->verifier == nullptr) s->verifier = bp_blocklet_verifier_create(bp_blocklet_compressor_default_workers());
  bp_blocklet_verifier_run(s->verifier, s->batch.data(), s->batch.size(), s->verify_signature, true, ok.data());
  // The verifier writes through a plain byte pointer, which std::vector<bool> cannot give, hence
  // the copy. The result may be empty if the first reply failed; batch_error is then set, so
  // process_head still makes progress.
  r->batch_ok.assign(ok.begin(), ok.end());
  return nullptr;
}

// Stores the head request's blocklets as far as their data has arrived.
error_stack_t *process_head(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log, bool corrupt,
                            bool *done) {
  *done = false;
  (void)corrupt;
  // Work resumes at the request's index. *done stays false both on an error and when data is still
  // awaited; the return value tells the two apart.
  request_t *r = s->queue.front();
  error_stack_t *e = ensure_store(s, log, r->menu);
  if (e != nullptr) return e;
  while (r->index < r->count()) {
    bp_parsed_blocklet_t *b = r->blocklet(r->index);
    bp_bnp4_reply_status_t *st = r->status(r->index);
    if (st->status == BP_BNP4_MATCHED) {
      bool stored = false;
      // A match is a promise made when the menu came in, and the store may have lost the blocklet
      // since. In that case stored stays false without an error, and the data is fetched after
      // all.
      e = bp_handle_store_parsed_store_hash(s->store, log, b, st->value, &stored);
      if (e != nullptr) {
        r->result = BP_BNP4_RESULT_STORE_HASH;
        return e;
      }
      if (!stored) {
        bp_bnp4_log(log, LOG_LEVEL_INFORMATION, "Blocklet no longer held. Retrying.");
        // Replies to the old requests are still coming. They are read off first, because fresh
        // requests follow for every queued menu and the stream would otherwise hold each blocklet
        // twice and out of order.
        e = drain_replies(s, tr, log, 1);
        *st = {BP_BNP4_NEEDED, 0};
        r->requested++;
        for (request_t *q : s->queue) {
          uint32_t sent = 0;
          // A request whose blocklets left are all held asks for nothing:
          // an empty request is refused by the source.
          bool wants = false;
          for (uint64_t i = q->index; i < q->count() && !wants; i++) wants = q->status(i)->status != BP_BNP4_MATCHED;
          // A drain that failed suppresses the sending; the loop runs on without effect and the
          // error is returned after it.
          if (e == nullptr && wants) e = send_blocklet_request(s, tr, log, q, &sent);
          s->resends += sent;
          if (sent > 0) bp_session_handle_add_statistics(s->session, log, BP_STAT_REPLICATION_RESENDS, sent);
        }
        if (e != nullptr) return e;
        // The same index is tried again, now as a needed blocklet, so it takes the receiving
        // branch.
        continue;
      }
    } else {
      if (!r->in_batch(r->index)) {
        // The good blocklets before the failure have been stored by now, so the error can come
        // out. The pointer is nulled because ownership goes to the caller.
        if (r->batch_error != nullptr && r->index == r->batch_first + r->batch_ok.size()) {
          e = r->batch_error;
          r->batch_error = nullptr;
          r->result = r->batch_result;
          return e;
        }
        bool none = false;
        e = receive_batch(s, tr, log, r, &none);
        if (e != nullptr || none) return e;  // none yet: the loop polls and comes back
        continue;
      }
      // The results count from the start of the batch: index 12 with batch_first 10 reads entry 2.
      // A bad blocklet stops the request here and is not stored.
      if (!r->batch_ok[r->index - r->batch_first]) {
        r->result = BP_BNP4_RESULT_PROTOCOL;
        return es_new(ES_CODE_VD_NETWORK, "Blocklet hash or CRC does not match contents.");
      }
      e = st->status == BP_BNP4_MATCHED_FLAGGED ? bp_handle_store_parsed_store_data(s->store, log, b)
                                                 : bp_handle_store_parsed_store_blocklet(s->store, log, b);
      if (e != nullptr) {
        r->result = BP_BNP4_RESULT_STORE_DATA;
        return e;
      }
    }
    // Reached once per blocklet, after it was stored by hash or by data. The retry path leaves by
    // continue before this, so nothing is counted or signed twice.
    s->pre_dedup += b->input_length;
    // Held and received blocklets are fed alike and in menu order; leaving one out would change
    // the tag.
    if (s->tag_signature != nullptr) sg_block(s->tag_signature, b->hash.bytes, b->hash.width);
    // A cancel seen here returns before the index moves, so the reply does not count the blocklet
    // just stored.
    e = bp_check_cancel();
    if (e != nullptr) return e;
    r->index++;
  }
  const bool finish = bp_bnp4_menu_request_is_finish(r->menu);
  // A finish fixes the tag itself unless an earlier tagging menu has done so. It must happen
  // before the finish below, which is given s->tag.
  if (bp_bnp4_menu_request_is_tag(r->menu) || (finish && s->tag_state < kTagFixed)) {
    e = fix_tag(s, log, r);
    if (e != nullptr) return e;
  }
  bp_handle_store_parsed_get_operation_statistics(s->store, &s->statistics);
  if (finish) {
    // Runs with the tag already accepted. If it fails, the store stays in place for
    // bp_bnp4_menu_server_end to cancel or destroy.
    e = bp_handle_store_parsed_finish(s->store, log, s->tag.data());
    if (e != nullptr) {
      r->result = BP_BNP4_RESULT_FINALISE;
      return e;
    }
    s->tag_state = kBlobFinished;
    // A store may count what it wrote only as its clusters are let go,
    // which the finish does last.
    bp_handle_store_parsed_get_operation_statistics(s->store, &s->statistics);
    std::vector<char> text(2 * s->tag.size() + 1);
    bp_hex_encode(s->tag.data(), s->tag.size(), text.data());
    bp_bnp4_log(log, LOG_LEVEL_INFORMATION, "Replicated new BLOB %s from source.", text.data());
    // A finished store is released at once. The null pointer keeps drop_store from touching it
    // again and lets the server be destroyed.
    bp_handle_store_parsed_destroy(s->store, log);
    s->store = nullptr;
    s->completed++;
  }
  *done = true;
  return nullptr;
}

}  // namespace

// Takes in waiting commands until the queue is full, then works on the front request. At most one
// queued menu is completed per call, so the caller polls with bp_bnp4_menu_server_ready and calls
// again.
error_stack_t *bp_bnp4_menu_server_serve(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log,
                                         bool corrupt) {
  error_stack_t *e = nullptr;
  while (e == nullptr && s->queue.size() < s->max_queued && s->cancels == 0 &&
         tr_channel_available(tr, BP_BNP4_MENU_CHANNEL) > 0) {
    uint32_t command = 0, length = 0;
    e = bp_bnp4_read_command(tr, BP_BNP4_MENU_CHANNEL, &command, &length);
    if (e != nullptr) break;
    if (command == BP_BNP4_MENU_REQUEST_V1 || command == BP_BNP4_MENU_REQUEST_V3) {
      // The command must be the form the session's version uses, since the two differ in record
      // length.
      if ((command == BP_BNP4_MENU_REQUEST_V3) != bp_bnp4_long_form(s->version))
        e = bp_bnp4_error("Unexpected command received.");
      else
        e = take_menu(s, tr, log, command, length);
    } else if (command == BP_BNP4_CANCEL) {
      e = serve_cancel(s, tr, log, length);
    } else {
      e = bp_bnp4_error("Unexpected command received.");
    }
    if (e == nullptr) e = bp_check_cancel();
  }
  // An intake error returns without touching the menus already queued; they stay until a cancel or
  // bp_bnp4_menu_server_end drops them.
  if (e != nullptr || s->queue.empty()) return e;
  request_t *r = s->queue.front();
  bool done = false;
  e = process_head(s, tr, log, corrupt, &done);
  // The front request still waits for data. It stays in the queue, and the pause is used to flush
  // the store.
  if (e == nullptr && !done) return s->store != nullptr ? bp_handle_store_parsed_flush(s->store, log) : nullptr;
  // The request is either done or failed, and both leave the queue and get a reply.
  s->queue.pop_front();
  if (!tr_failed(tr)) {
    if (s->observe != nullptr) bp_bnp4_observe_stats(s->observe, &s->statistics);
    // Counting comes before the reply because it reads the statuses that send_reply gives away.
    count_reply(s, log, r);
    e = es_merge(e, send_reply(s, tr, log, r, e));
  }
  drop_request(s, r);
  return e;
}

// Used after a failure on this side: reads and discards whatever the source still sends until its
// cancel arrives, then confirms it. Menus met on the way get no reply. Each wait is bounded by
// bp_bnp4_poll_limit_us, and a timeout or an early end of the stream is an error.
error_stack_t *bp_bnp4_menu_server_await_cancel(bp_bnp4_menu_server_t *s, transact_t *tr, log_t *log) {
  const uint32_t ch = BP_BNP4_MENU_CHANNEL;
  for (;;) {
    // Whatever blocklet data is still coming is of no use now.
    uint64_t junk = tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL);
    // Taking with a null buffer throws the bytes away. It is repeated each round, as more can
    // arrive while the cancel is awaited.
    if (junk > 0) tr_channel_take(tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr, junk);
    if (tr_channel_available(tr, ch) < 8) {
      if (tr_channel_ended(tr, ch) || tr_eot_received(tr)) return bp_bnp4_error("Unexpected EOC");
      bool received = false;
      error_stack_t *e = tr_poll_input(tr, bp_bnp4_poll_limit_us(tr), &received);
      if (e != nullptr) return e;
      if (!received) return bp_bnp4_error("Timeout waiting for cancel request.");
      continue;
    }
    uint32_t command = 0, length = 0;
    error_stack_t *e = bp_bnp4_read_command(tr, ch, &command, &length);
    if (e != nullptr) return e;
    if (command == BP_BNP4_CANCEL) {
      // The source's own error is what it cancelled for; ours stands.
      error_stack_t *received = serve_cancel(s, tr, log, length);
      // serve_cancel returns the source's error even when all went well, so the link's state
      // decides whether there is something to report.
      if (tr_failed(tr)) return received;
      es_free(received);
      return nullptr;
    }
    if (command != BP_BNP4_MENU_REQUEST_V1 && command != BP_BNP4_MENU_REQUEST_V3)
      return bp_bnp4_error("Unexpected command received.");
    // Just the head of the menu was read. Its body must be skipped by the announced length, or the
    // next command would be read from the middle of it.
    e = bp_bnp4_skip_bytes(tr, ch, length);
    if (e != nullptr) return e;
  }
}

// Drops queued requests and the store without sending anything, so it also serves after the link
// has failed. Calling it again does nothing.
void bp_bnp4_menu_server_end(bp_bnp4_menu_server_t *s, log_t *log) {
  while (!s->queue.empty()) {
    drop_request(s, s->queue.front());
    s->queue.pop_front();
  }
  drop_store(s, log);
}

// Null is accepted. The caller has to empty the queue and release the store beforehand, which the
// assertions enforce.
void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server_t *s, log_t *log) {
  if (s == nullptr) return;
  RS_ASSERT(s->store == nullptr, "Store parsed not NULL");
  RS_ASSERT(s->queue.empty(), "Queue not empty");
  bp_bnp4_menu_server_end(s, log);
  if (s->tag_signature != nullptr) sg_destroy(s->tag_signature);
  sg_destroy(s->verify_signature);
  bp_blocklet_verifier_destroy(s->verifier);
  delete s;
}
