// bp_bnp4_replicate: a stored BLOB replicated over BNP4, menus from the
// store's blocklet list, data from the blocklet server.
#include "vuridodid/lib/proto/bp_bnp4_replicate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_server.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_server.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"
#include "vuridodid/lib/proto/bp_replicate_request.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"

namespace {

// The offered blocklets of the menus not yet answered, by hash and length:
// what the target may ask for.
struct offered_t {
  // Keyed by key_of. The value pairs the blocklet's number in the BLOB, counted from 0, with its
  // record. A blocklet that occurs more than once has one entry, holding the number it was first
  // inserted with.
  std::unordered_map<std::string, std::pair<uint64_t, bp_parsed_blocklet_t>> map;
};

// The key is raw binary, the hash bytes followed by the length in the machine's own byte order, so
// it is good only for lookups within this process. A hash width above the array's size is cut to
// that size.
std::string key_of(const bp_parsed_blocklet_t *b) {
  std::string k(reinterpret_cast<const char *>(b->hash.bytes), std::min<size_t>(b->hash.width, sizeof b->hash.bytes));
  k.append(reinterpret_cast<const char *>(&b->length), sizeof b->length);
  return k;
}

// Callback of the blocklet server. An entry matches on hash and length together; false means that
// no unanswered menu offers it, and number and record are then left untouched.
bool resolve(void *context, const bp_parsed_blocklet_t *entry, uint64_t *number, bp_parsed_blocklet_t *record) {
  auto *o = static_cast<offered_t *>(context);
  auto it = o->map.find(key_of(entry));
  if (it == o->map.end()) return false;
  *number = it->second.first;
  *record = it->second.second;
  return true;
}

error_stack_t *session_error(const char *text) { return es_new(ES_CODE_VD_SESSION, "%s", text); }

// Frees the menus still queued, which is how those left behind by an error are released. The blob
// handle in retriever is not closed here; the caller does that.
void destroy_state(bp_replicate_parsed_t *s) {
  for (bp_bnp4_menu_request_t *m : s->pending_menus) bp_bnp4_menu_request_destroy(m);
  s->pending_menus.clear();
  bp_blob_tag_finalise(&s->tag);
  s->magic1 = BP_REPLICATE_PARSED_MAGIC1_DEAD;
  s->magic2 = BP_REPLICATE_PARSED_MAGIC2_DEAD;
  delete s;
}

// One menu reply for the head pending menu.
error_stack_t *take_reply(bp_replicate_parsed_t *s, transact_t *tr, log_t *log, offered_t *offered,
                          bp_replicate_request_t *request, bool *done, uint64_t *matched_total) {
  // Replies are matched to menus strictly in sending order, so the reply belongs to the front
  // menu. The caller has checked that the queue is not empty.
  bp_bnp4_menu_request_t *head = s->pending_menus.front();
  const uint64_t count = head->blocklets != nullptr ? array_count(head->blocklets) : 0;
  bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_create();
  // The reply may carry at most as many entries as the menu had. The limit is raised to 1 for the
  // empty menu of an empty BLOB.
  error_stack_t *e = bp_bnp4_menu_reply_read(reply, tr, BP_BNP4_MENU_CHANNEL, log, std::max<uint64_t>(count, 1));
  if (e == nullptr) {
    s->menu_replies++;
    // Copied, because the reply that owns it is destroyed before this method returns.
    if (reply->error != nullptr) e = es_copy(reply->error);
  }
  // acknowledged is the number of the first blocklet not yet answered, so replies must follow each
  // other without a gap. With 2500 blocklets in menus of 1000, the offsets are 0, 1000 and 2000.
  if (e == nullptr && reply->offset != s->acknowledged) e = session_error("Failed to verify offset.");
  // A final reply must name the target's tag. With tag algorithm 2 that tag may differ from the
  // source's; with the others it must be equal.
  if (e == nullptr && reply->final) {
    if (reply->tag == nullptr) e = session_error("Menu blob tag NULL.");
    else if (s->tag_algorithm != 2 && !bp_blob_tag_equal(reply->tag, &s->tag))
      e = session_error("Failed to verify replicated BLOB tag.");
  }
  if (e == nullptr && head->offset != reply->offset) e = bp_bnp4_error("Failed to reconcile offset.");
  if (e == nullptr && reply->count != count) e = bp_bnp4_error("Failed to reconcile blocklet count.");
  // A final reply must cover the last blocklet: in the example above 2000 + 500 = 2500 passes,
  // while a final reply at offset 1000 fails.
  if (e == nullptr && reply->final && s->acknowledged + count != s->total)
    e = bp_bnp4_error("Replicate ended prematurely.");
  // Nothing is booked until every check has passed. After a failed one the menu stays queued and
  // destroy_state frees it.
  if (e == nullptr) {
    s->acknowledged += count;
    uint64_t matched = 0, bytes = 0;
    if (count > 0) bp_bnp4_menu_reply_tally(head->blocklets, reply->statuses, &matched, &bytes);
    s->bytes += bytes;
    *matched_total += matched;
    if (s->statistics_out != nullptr)
      bp_statistics_add3(s->statistics_out, log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, static_cast<int64_t>(bytes),
                         BP_STAT_REPLICATE_BLOCKLETS_SENT, static_cast<int64_t>(count),
                         BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, static_cast<int64_t>(matched));
    if (reply->statistics.valid) bp_operation_statistics_copy(&s->statistics, &reply->statistics);
    for (uint64_t i = 0; i < count; i++) {
      auto *b = static_cast<const bp_parsed_blocklet_t *>(array_get(head->blocklets, i));
      auto it = offered->map.find(key_of(b));
      // Only entries numbered within this menu go. Say a blocklet is at 3, 1500 and 2500, in menus
      // of 1000 with two pending: the first answer erases 3, the third menu then inserts 2500, and
      // the answer to the second menu must leave that entry for the third.
      if (it != offered->map.end() && it->second.first >= head->offset && it->second.first < head->offset + count)
        offered->map.erase(it);
    }
    // Taken off the queue before it is destroyed, so that destroy_state cannot free it a second
    // time.
    s->pending_menus.pop_front();
    bp_bnp4_menu_request_destroy(head);
    s->pending--;
    if (reply->final) {
      *done = true;
      bp_blob_tag_set(&request->target_tag, reply->tag->bytes, reply->tag->width);
    }
  }
  bp_bnp4_menu_reply_destroy(reply);
  return e;
}

}  // namespace

bool bp_replicate_parsed_all_acknowledged(const bp_replicate_parsed_t *s) { return s->acknowledged == s->total; }
// Already true for an empty BLOB before any menu has gone out, so callers that need a sent menu
// must also look at menus_sent.
bool bp_replicate_parsed_all_offered(const bp_replicate_parsed_t *s) { return s->offered == s->total; }

void bp_replicate_parsed_observe_bytes(const bp_replicate_parsed_t *s, char *text) {
  RS_ASSERT(s != nullptr, "NULL observe callback context");
  // The caller's buffer must hold 21 bytes: the largest 64-bit value has 20 digits, plus the
  // terminating NUL.
  snprintf(text, 21, "%" PRIu64, s->bytes);
}

// Sends menus until pending_max are unanswered, then alternates between waiting, serving blocklet
// requests and taking menu replies, until the final reply arrives or something fails. Returns null
// on success, else an error the caller owns. counters may be null.
error_stack_t *bp_bnp4_client_replicate_blob(transact_t *tr, const bp_stored_blob_source_t *local, uint32_t version,
                                             uint32_t menu_count, uint32_t pending_max, uint64_t buffer_size,
                                             bp_replicate_request_t *request, bool skipped_filter, log_t *log,
                                             bp_bnp4_replicate_counters_t *counters) {
  const bp_stored_blob_ops_t *ops = local->ops;
  const bp_blob_tag_t *tag = bp_replicate_request_tag(request);
  void *blob = nullptr;
  uint64_t total = 0, length = 0;
  error_stack_t *e = ops->blocklets_open(local->session, log, tag->bytes, static_cast<uint32_t>(tag->width),
                                         ~uint64_t{0}, &blob, &total, &length);
  if (e != nullptr) return e;
  auto *s = new bp_replicate_parsed_t();
  s->magic1 = BP_REPLICATE_PARSED_MAGIC1;
  s->magic2 = BP_REPLICATE_PARSED_MAGIC2;
  s->skip_compression = request->skip_compression != 0;
  s->skipped_filter = skipped_filter;
  s->compression = -1;  // the data goes as stored, uncompressed
  // Both limits are at least 1. With a zero menu_count the menus would carry no blocklets and
  // offered would never advance; with a zero pending_max no menu would be sent at all.
  s->menu_count = std::max<uint32_t>(1, menu_count);
  s->pending_max = std::max<uint32_t>(1, pending_max);
  bp_blob_tag_init(&s->tag, tag->bytes, tag->width);
  s->total = total;
  s->blob_length = length;
  bp_operation_statistics_init(&s->statistics);
  s->retriever = blob;
  s->statistics_out = bp_session_handle_get_statistics(local->session);
  const bp_settings_t *settings = ops->settings(local->session);
  s->tag_algorithm = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  s->version = version;

  offered_t offered;
  bp_bnp4_blocklet_server_config_t config{};
  config.ops = ops;
  config.blob = blob;
  config.tr = tr;
  config.channel = BP_BNP4_BLOCKLET_CHANNEL;
  config.log = log;
  config.version = version;
  config.area_size = buffer_size;
  // Raised to 1 before the cast, since a negative setting would turn into a huge unsigned limit.
  config.max_blocklet = static_cast<uint64_t>(std::max<int64_t>(1, bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)));
  // The most blocklets that can be on offer at one time, for example 1000 per menu times 4 pending
  // menus = 4000. The cast makes the product 64 bits wide.
  config.max_entries = static_cast<uint64_t>(s->menu_count) * s->pending_max;
  config.resolve = resolve;
  // Points at a local of this method, so the server must be destroyed before the method returns.
  config.resolve_context = &offered;
  config.statistics = s->statistics_out;
  bp_bnp4_blocklet_server_t *server = nullptr;
  e = bp_bnp4_blocklet_server_create(&config, &server);

  bool send_failed = false, done = false;
  uint64_t matched = 0;
  std::vector<bp_parsed_blocklet_t> listed;
  while (e == nullptr && !done) {
    // a. Menus out while the window allows.
    bool sent = false;
    // The menus_sent test lets an empty BLOB send its one menu, which has no blocklets and is
    // marked as the finish. Without it the target would get no menu and the loop would wait for a
    // reply to nothing.
    while (!send_failed && s->pending < s->pending_max && (s->offered < s->total || s->menus_sent == 0)) {
      const uint64_t n = std::min<uint64_t>(s->total - s->offered, s->menu_count);
      listed.resize(static_cast<size_t>(n));
      uint64_t got = 0;
      // The call passes no offset, so the handle has to continue where the previous list ended;
      // the numbers given to the blocklets below depend on that.
      error_stack_t *f = n > 0 ? ops->blocklets_list(blob, n, listed.data(), &got) : nullptr;
      if (f == nullptr && got != n) f = es_new(ES_CODE_VD_INTERNAL, "Blob blocklet count off.");
      array_t *blocklets = array_new(sizeof(bp_parsed_blocklet_t));
      for (uint64_t i = 0; f == nullptr && i < n; i++) {
        // Cleared before the record is stored in offered, so the records that resolve hands out
        // carry no data pointer.
        listed[i].data = nullptr;
        array_append(blocklets, &listed[i]);
        // emplace leaves an existing entry alone, so a repeated blocklet keeps the number already
        // recorded.
        offered.map.emplace(key_of(&listed[i]), std::make_pair(s->offered + i, listed[i]));
      }
      if (f != nullptr) {
        // No menu has been built from the array yet, so it is freed here. The break leaves only
        // the inner loop; the check after that loop leaves the outer one.
        array_free(blocklets);
        e = f;
        break;
      }
      const bool finish = s->offered + n == s->total;
      // Built before offered moves on, because the menu's start offset and its first-menu flag are
      // both taken from the old value.
      bp_bnp4_menu_request_t *menu = bp_bnp4_menu_request_new(
          true, s->skip_compression, s->offered == 0, false, finish, false, s->skipped_filter, blocklets, s->offered,
          bp_blob_tag_create(s->tag.bytes, s->tag.width), s->blob_length);
      uint64_t data = 0;
      f = bp_bnp4_menu_request_write(menu, version, tr, BP_BNP4_MENU_CHANNEL, log, &data);
      s->menus_sent++;
      s->offered += n;
      // Queued even when the write failed, so that destroy_state frees the menu.
      s->pending_menus.push_back(menu);
      s->pending++;
      sent = true;
      if (f != nullptr) {
        bp_bnp4_blocklet_server_set_error(server, f);
        send_failed = true;
        e = f;
      }
    }
    (void)sent;  // each menu write flushes its channel
    if (e != nullptr) break;
    // b. One step of whatever has arrived.
    if (bp_bnp4_blocklet_server_queued(server) == 0 && tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL) == 0 &&
        tr_channel_available(tr, BP_BNP4_MENU_CHANNEL) == 0)
      e = bp_bnp4_await_input(tr);
    // Blocklet work goes ahead of the menu reply, because take_reply removes the answered menu's
    // entries from offered and resolve cannot find them afterwards.
    if (e == nullptr && bp_bnp4_blocklet_server_started(server) > 0) e = bp_bnp4_blocklet_server_complete_head(server);
    if (e == nullptr && (bp_bnp4_blocklet_server_unstarted(server) > 0 ||
                         tr_channel_available(tr, BP_BNP4_BLOCKLET_CHANNEL) > 0))
      e = bp_bnp4_blocklet_server_serve(server);
    if (e == nullptr && tr_channel_available(tr, BP_BNP4_MENU_CHANNEL) > 0) {
      // take_reply reads the front of the queue, so a reply that arrives with no menu pending has
      // to be refused here.
      if (s->pending_menus.empty()) e = bp_bnp4_error("Unexpected command received.");
      else e = take_reply(s, tr, log, &offered, request, &done, &matched);
    }
  }
  // Holds because a final reply is accepted only when it brings acknowledged up to total, and only
  // the last menu can do that.
  if (e == nullptr) RS_ASSERT(s->pending_menus.empty(), "Menus still pending.");
  // Tells the target to give up, unless the connection itself has failed. If sending the cancel
  // fails too, its text is added to the first error, which remains the result.
  if (e != nullptr && !tr_failed(tr) && !(s->menus_sent > 0 && bp_replicate_parsed_all_offered(s) && done)) {
    error_stack_t *c = bp_bnp4_send_cancel(tr, e);
    if (c != nullptr) {
      es_add(e, "%s", es_message(c, 0));
      es_free(c);
    }
  }
  // Added to whatever the caller's counters hold, and after a failure as well, so they show how
  // far the replicate got.
  if (counters != nullptr) {
    counters->menus += s->menus_sent;
    counters->blocklets += s->offered;
    counters->matched += matched;
    counters->bytes += s->bytes;
  }
  if (server != nullptr) {
    uint64_t replies = 0, data_bytes = 0;
    bp_bnp4_blocklet_server_counters(server, &replies, &data_bytes);
    if (counters != nullptr) {
      counters->replies += replies;
      counters->data_bytes += data_bytes;
    }
    // Destroying the server can fail as well; that error becomes the result only when nothing
    // failed earlier.
    error_stack_t *d = bp_bnp4_blocklet_server_destroy(server);
    if (e == nullptr) e = d;
    else es_free(d);
  }
  destroy_state(s);
  // Closed last, since both the server and the state hold this handle.
  ops->blocklets_close(blob);
  return e;
}

// Runs the whole exchange: local checks, version handshake, configuration, the question by tag
// and, if still needed, the menus. Each step runs only while e is null and there is no early
// return, so the time-out is always restored and the outcome always reaches
// bp_replicate_request_finish.
void bp_bnp4_client_replicate(transact_t *tr, const bp_settings_t *server_settings, const bp_stored_blob_source_t *local,
                              bp_replicate_request_t *request, uint32_t pass_through, log_t *log,
                              bp_bnp4_replicate_counters_t *counters) {
  if (counters != nullptr) *counters = bp_bnp4_replicate_counters_t{};
  const bp_stored_blob_ops_t *ops = local->ops;
  const bp_settings_t *mine = ops->settings(local->session);
  const bp_blob_tag_t *tag = bp_replicate_request_tag(request);
  client_server_t *cs = tr_connection(tr);
  const uint64_t saved_timeout = cs->read_timeout_ms;
  // A connection without a read time-out gets bp_bnp4_wait_us for the length of the exchange,
  // converted from microseconds to milliseconds.
  if (saved_timeout == 0) cs_set_read_timeout(cs, static_cast<uint64_t>(bp_bnp4_wait_us / 1000));
  error_stack_t *e = nullptr;
  uint32_t first = 0;
  if (bp_settings_compare(mine, server_settings, BP_SETTINGS_COMPARE_PARSER, &first) == 0) {
    e = es_new(ES_CODE_NOT_SUPPORTED, "Vuridodid feature is not supported.");
    es_add(e, "BNP4 only supports same settings replicate.");
  }
  bool exists = false;
  uint64_t length = 0;
  if (e == nullptr) e = ops->query_length(local->session, log, tag->bytes, static_cast<uint32_t>(tag->width), &exists, &length);
  if (e == nullptr && !exists) e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found.");
  uint32_t flags = 0;
  bool transient = false;
  // query_flags is optional. Without it the flags stay 0 and transient stays false, so the BLOB
  // counts as neither corrupt nor troubled.
  if (e == nullptr && ops->query_flags != nullptr)
    e = ops->query_flags(local->session, log, tag->bytes, static_cast<uint32_t>(tag->width), &flags, &transient);
  // Two digits for each byte plus a NUL, so a 32-byte tag needs 65 characters. Filled even after
  // an error, as the messages further down use it.
  std::vector<char> hex(2 * tag->width + 1);
  bp_hex_encode(tag->bytes, tag->width, hex.data());
  // A possibly corrupt copy still goes, and the target hears so.
  const bool corrupt = (flags & BP_STORED_BLOB_POSSIBLY_CORRUPT) != 0;
  if (e == nullptr && corrupt)
    bp_bnp4_log(log, LOG_LEVEL_WARNING, "Source BLOB %s is corrupt, attempting to replicate anyway.", hex.data());
  bool opened = false;
  uint16_t version = 0;
  if (e == nullptr) e = bp_bnp4_write_client_request(tr, BP_BNP4_SETUP_CHANNEL, pass_through, BP_BNP4_VERSION);
  if (e == nullptr) e = tr_write_str_eoc_nothrow(tr, 0, BP_BNP4_TRANSACTION);
  if (e == nullptr) {
    // Set only once both opening writes have succeeded; it decides whether channel 0 is reset and
    // the transaction ended.
    opened = true;
    e = bp_bnp4_read_server_answer(tr, 0, &version);
  }
  if (e == nullptr) bp_bnp4_log(log, LOG_LEVEL_DEBUG_3, "BNP4 version in use %s%u", BP_BNP4_ANSWER_PREFIX, version);
  if (e == nullptr && (version < 2 || version > 4)) e = bp_bnp4_error("Incompatible BNP4 version.");
  if (opened && !tr_failed(tr)) e = es_merge(e, tr_reset_channel(tr, 0));
  uint32_t pending = 0, menu_count = 0, header_version = 0;
  if (e == nullptr) e = bp_bnp4_read_server_configuration(tr, bp_bnp4_poll_limit_us(tr), &pending, &menu_count, &header_version);
  if (e == nullptr) {
    // The smaller of the target's limit and the local setting, which counts as at least 1: 8
    // against 4 gives 4, and 8 against 0 gives 1. The next line treats the menu size the same way.
    pending = std::min<uint32_t>(pending, static_cast<uint32_t>(std::max<int64_t>(1, bp_settings_get(mine, BP_SETTING_BNP4_PENDING_MENU_COUNT))));
    menu_count = std::min<uint32_t>(menu_count, static_cast<uint32_t>(std::max<int64_t>(1, bp_settings_get(mine, BP_SETTING_BNP4_MENU_COUNT))));
    request->state = BP_REPLICATE_STARTED;
    bp_session_handle_add_statistics(local->session, log, BP_STAT_SOURCE_REPLICATE_COUNT, 1);
  }
  const int64_t algorithm = bp_settings_get(mine, BP_SETTING_BLOB_TAG);
  bool by_tag = false;
  // Only algorithms 0 and 1 ask the target by tag first; any other goes straight to the menus.
  if (e == nullptr && (algorithm == 0 || algorithm == 1)) {
    bp_bnp4_tag_request_t ask;
    bp_bnp4_tag_request_init(&ask);
    bp_bnp4_tag_request_set(&ask, corrupt, request->references, tag, length);
    e = bp_bnp4_tag_request_write(&ask, tr, BP_BNP4_TAG_CHANNEL);
    bp_bnp4_tag_reply_t *reply = nullptr;
    if (e == nullptr) e = bp_bnp4_tag_reply_read(&reply, tr, BP_BNP4_TAG_CHANNEL);
    if (e == nullptr && (reply->tag == nullptr || !bp_blob_tag_equal(reply->tag, tag)))
      e = bp_bnp4_error("Unexpected BLOB tag.");
    if (e == nullptr) {
      switch (reply->type) {
        case BP_BNP4_TAG_HELD:
        case BP_BNP4_TAG_HELD_REFERENCED:
        case BP_BNP4_TAG_HELD_UNREFERENCED:
          // The target already holds the BLOB, so no menus are sent and the source's tag is also
          // the target's. The sent-size statistic still grows by the length for each reference:
          // 1000 bytes with 3 references add 3000.
          by_tag = true;
          bp_blob_tag_set(&request->target_tag, tag->bytes, tag->width);
          if (request->references != 0)
            bp_session_handle_add_statistics(local->session, log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                             static_cast<int64_t>(length * request->references));
          break;
        case BP_BNP4_TAG_NOT_HELD:
        case BP_BNP4_TAG_CORRUPT:
          // by_tag stays false, so the BLOB goes out through menus.
          break;
        case BP_BNP4_TAG_FAILED:
          e = reply->error != nullptr ? es_copy(reply->error) : bp_bnp4_error("Invalid replicate tag result.");
          break;
        default:
          e = bp_bnp4_error("Invalid replicate tag result.");
      }
    }
    // The reply is null if the request could not be written. Its error was copied above, so
    // destroying it here does not affect e.
    if (reply != nullptr) bp_bnp4_tag_reply_destroy(reply);
  }
  uint32_t state = BP_REPLICATE_FAILED_BEFORE_MENUS;
  if (e == nullptr && by_tag) {
    state = BP_REPLICATE_DONE_BY_TAG;
  } else if (e == nullptr) {
    request->state = BP_REPLICATE_SENDING_MENUS;
    // 0x60000 bytes of the setting are held back: 0x100000 leaves 0xA0000. A smaller setting gives
    // a negative result, which becomes 0 below before the cast to unsigned.
    const int64_t buffer = bp_settings_get(mine, BP_SETTING_REPLICATE_SOURCE_BUFFER_SIZE) - 0x60000;
    e = bp_bnp4_client_replicate_blob(tr, local, version, menu_count, pending, static_cast<uint64_t>(std::max<int64_t>(buffer, 0)),
                                      request, (flags & BP_STORED_BLOB_SKIPPED_FILTER) != 0, log, counters);
    state = e == nullptr ? BP_REPLICATE_DONE_BY_MENUS : BP_REPLICATE_FAILED_DURING_MENUS;
  }
  // Corruption found while the store reports transient trouble is returned as unavailable instead,
  // so the caller does not take the BLOB for damaged.
  if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION && transient) {
    bp_bnp4_log(log, LOG_LEVEL_INFORMATION, "Transient Vuridodid issues prevented replicating BLOB %s.", hex.data());
    es_set_code(e, ES_CODE_UNAVAILABLE);
    es_add(e, "Transient Vuridodid issues prevented replicating BLOB %s.", hex.data());
  }
  // Done before the old time-out is put back, so that any read it makes is still bounded.
  if (opened) bp_bnp4_end_transaction(tr, log);
  cs_set_read_timeout(cs, saved_timeout);
  // On success target_tag has been filled either by the tag answer or by the final menu reply.
  if (e == nullptr)
    bp_replicate_log_blob(nullptr, log, tr, false, request->references == 0, state == BP_REPLICATE_DONE_BY_MENUS,
                          tag->bytes, request->target_tag.bytes, server_settings);
  bp_replicate_request_finish(request, state, e);
}
