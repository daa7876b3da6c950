// bp_bnp4_client: the source's set-up and cancel exchange.
#include "vuridodid/lib/proto/bp_bnp4_client.h"

#include <algorithm>
#include <mutex>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/sig/rs_compress_set.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_blocklet_compressor.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_server.h"

#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Waits for input up to timeout_us; *received false when none came. An ended
// transaction has nothing more to wait for.
error_stack_t *wait_input(transact_t *tr, int64_t timeout_us, bool *received) {
  *received = false;
  if (tr_eot_received(tr)) return nullptr;
  return tr_poll_input(tr, timeout_us, received);
}

}  // namespace

void bp_bnp4_end_transaction(transact_t *tr, log_t *log) {
  if (tr_failed(tr)) return;
  error_stack_t *e = bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return nullptr;
  });
  if (e != nullptr) {
    bp_bnp4_log(log, LOG_LEVEL_WARNING, "BNP4 transaction end: %s", es_message(e, 0));
    es_free(e);
  }
}

error_stack_t *bp_bnp4_await_input(transact_t *tr) {
  if (tr_eot_received(tr)) return bp_bnp4_error("Unexpected EOC");
  bool received = false;
  error_stack_t *e = tr_poll_input(tr, bp_bnp4_poll_limit_us(tr), &received);
  if (e == nullptr && !received) e = es_new(ES_CODE_VD_TIMEOUT, "Timeout waiting for the BNP4 target.");
  return e;
}

error_stack_t *bp_bnp4_write_client_request(transact_t *tr, uint32_t channel, uint32_t flags,
                                            uint16_t version) {
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_CLIENT_REQUEST, 6);
  if (e == nullptr) e = tr_write_u32(tr, channel, flags);
  if (e == nullptr) e = tr_write_u16(tr, channel, version);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  return e;
}

error_stack_t *bp_bnp4_read_server_answer(transact_t *tr, uint32_t channel, uint16_t *version) {
  *version = 0;
  error_stack_t *e = tr_wait_channel_end(tr, channel);
  if (e != nullptr) return e;
  uint64_t n = tr_channel_available(tr, channel);
  if (n > BP_BNP4_ANSWER_MAX) {
    bool complete = false;
    uint64_t dropped = 0;
    es_free(tr_read_bytes(tr, channel, nullptr, n, &complete, &dropped));
    return bp_bnp4_error("Oversized command received.");
  }
  char text[BP_BNP4_ANSWER_MAX + 1];
  uint64_t got = tr_channel_take(tr, channel, text, n);
  text[got] = 0;
  text[strnlen(text, got)] = 0;
  const size_t prefix = strlen(BP_BNP4_ANSWER_PREFIX);
  if (strncmp(text, BP_BNP4_ANSWER_PREFIX, prefix) == 0) {
    const char *why = rs_string_to_u16(text + prefix, version);
    return why == nullptr ? nullptr : bp_bnp4_error("%s", why);
  }
  if (strcmp(text, BP_BNP4_CANCELLED) == 0)
    return es_new(ES_CODE_VD_CANCELLED, "BNP4 cancelled by target server");
  return bp_bnp4_error("Incompatible BNP4 version \"%s\".", text);
}

error_stack_t *bp_bnp4_read_configuration_message(transact_t *tr, uint32_t channel,
                                                  uint32_t *pending_menus, uint32_t *menu_count,
                                                  uint32_t *header_version) {
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e != nullptr) return e;
  if (command != BP_BNP4_SERVER_CONFIGURATION) return bp_bnp4_error("Unexpected command received.");
  if (length < 8) return bp_bnp4_error("Incorrect bytes read BNP4 message.");
  if (length > 8 && length < 12) return bp_bnp4_error("Received BNP4 server configuration is corrupt.");
  uint32_t pending = 0, count = 0, version = *header_version;
  e = tr_read_u32(tr, channel, &pending);
  if (e == nullptr) e = tr_read_u32(tr, channel, &count);
  if (e == nullptr && length >= 12) e = tr_read_u32(tr, channel, &version);
  if (e == nullptr && length > 12) e = bp_bnp4_skip_bytes(tr, channel, static_cast<int64_t>(length) - 12);
  if (e != nullptr) return e;
  *pending_menus = pending;
  *menu_count = count;
  *header_version = version;
  return nullptr;
}

error_stack_t *bp_bnp4_read_server_configuration(transact_t *tr, int64_t timeout_us,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version) {
  *pending_menus = BP_BNP4_DEFAULT_PENDING_MENUS;
  *menu_count = BP_BNP4_DEFAULT_MENU_COUNT;
  *header_version = BP_BNP4_DEFAULT_HEADER_VERSION;
  bool received = false;
  error_stack_t *e = nullptr;
  if (tr_channel_available(tr, BP_BNP4_SETUP_CHANNEL) == 0) e = wait_input(tr, timeout_us, &received);
  if (e != nullptr || tr_channel_available(tr, BP_BNP4_SETUP_CHANNEL) == 0) return e;
  return bp_bnp4_read_configuration_message(tr, BP_BNP4_SETUP_CHANNEL, pending_menus, menu_count,
                                            header_version);
}

error_stack_t *bp_bnp4_send_cancel(transact_t *tr, error_stack_t *error) {
  const uint32_t channel = BP_BNP4_MENU_CHANNEL;
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_CANCEL, bp_trans_error_wire_size(error));
  if (e == nullptr) e = bp_trans_write_error_code(tr, channel, error);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  // Parcels of other channels (a blocklet request still in flight) may come
  // first; the reply is waited for until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(bp_bnp4_wait_us);
  while (e == nullptr && tr_channel_available(tr, channel) == 0) {
    int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(
                       deadline - std::chrono::steady_clock::now()).count();
    bool received = false;
    if (left > 0) e = wait_input(tr, left, &received);
    if (e == nullptr && !received) {
      if (tr_eot_received(tr) || tr_channel_ended(tr, channel))
        return bp_bnp4_error("Unexpected command received.");
      return bp_bnp4_error("Timeout waiting for cancel reply.");
    }
  }
  if (e != nullptr) return e;
  uint32_t command = 0, length = 0;
  e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && (command != BP_BNP4_CANCEL_REPLY || length != 0))
    e = bp_bnp4_error("Unexpected command received.");
  return e;
}

// ---- the client store stream ------------------------------------------------------

struct bp_bnp4_source_tools_t {
  std::mutex mutex;       // over lent and orphaned
  bool lent = false;      // a store holds what follows
  bool orphaned = false;  // destroyed while lent: the store frees it

  bp_blocklet_compressor_t *pool = nullptr;  // made for these three
  uint32_t algorithm = 0, header_version = 0;
  uint64_t max_length = 0;
  std::vector<uint8_t> buffer, flying_buffer;
  // The parser's two filter buffers (mem_alloc'ed): a store's new pages
  // cost more to fill than its copies.
  uint8_t *filters[2] = {nullptr, nullptr};
  uint64_t filter_sizes[2] = {0, 0};
};

bp_bnp4_source_tools_t *bp_bnp4_source_tools_create(void) { return new bp_bnp4_source_tools_t(); }

void bp_bnp4_source_tools_destroy(bp_bnp4_source_tools_t *tools) {
  if (tools == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(tools->mutex);
    if (tools->lent) {
      tools->orphaned = true;  // a store outlives its session
      return;
    }
  }
  bp_blocklet_compressor_destroy(tools->pool);
  for (uint8_t *f : tools->filters) mem_free(f);
  delete tools;
}

namespace {

enum : uint32_t { kNew = 0, kOpen = 1, kClosed = 2, kFailed = 3, kTagged = 4, kFinished = 5 };

}  // namespace

struct bp_bnp4_client_t {
  transact_t *tr = nullptr;
  client_server_t *cs = nullptr;
  uint64_t saved_timeout = 0;
  bp_settings_t *settings = nullptr;
  bp_blob_parser_t *parser = nullptr;
  log_t *log = nullptr;
  std::vector<uint8_t> buffer;
  uint64_t carried = 0;     // bytes at the front the parser has seen
  uint64_t parse_at = 0;    // a non-final parse waits for this many bytes
  uint64_t capacity = 0;    // the buffer the caller allows
  uint64_t input = 0;       // bytes handed in (the BLOB length so far)
  bool odd = false;         // a byte held back for its word's partner
  uint8_t odd_byte = 0;
  uint16_t shift = 0;
  signature_t *signature = nullptr;
  int64_t tag_algorithm = 1;
  uint64_t tag_width = 0;
  std::vector<uint8_t> tag;  // empty until known
  uint32_t state = kNew;
  bool skip_compression = false;
  uint32_t menu_count = BP_BNP4_DEFAULT_MENU_COUNT;
  compress_t *compressor = nullptr;
  uint32_t compression = 0;
  uint32_t header_version = BP_BNP4_DEFAULT_HEADER_VERSION;
  bp_blocklet_compressor_t *pool = nullptr;  // with the compressor: blocklets on workers
  uint64_t offered = 0;
  uint32_t version = 0;
  bp_operation_statistics_t statistics;
  uint64_t menus = 0, replies = 0, data_bytes = 0;
  // The menu sent and not yet answered (one at a time): the caller goes on
  // and the next menu is cut and hashed while the target works on it. Its
  // blocklets point into flying_buffer (the buffer as it was when it left)
  // or, for data the parser held, into flying_copies.
  bp_bnp4_menu_request_t *flying = nullptr;
  array_t *flying_blocklets = nullptr;
  bool flying_tag = false;
  std::vector<uint8_t> flying_buffer, flying_copies;
  // The parser's filter buffer as it was when the menu in flight left (its
  // filtered blocklets point there), and the one it has back to fill.
  uint8_t *flying_filter = nullptr;
  uint64_t flying_filter_size = 0;
  bp_bnp4_source_tools_t *tools = nullptr;  // borrowed from the session
};

namespace {

const uint32_t kHashWorkers = 2;

void choose_compression(bp_bnp4_client_t *c, bool skip, bool no_source, uint64_t announced) {
  int64_t algorithm = bp_settings_get(c->settings, BP_SETTING_COMPRESSION_FUNCTION);
  if (skip || no_source || algorithm == 0 || bp_settings_get(c->settings, BP_SETTING_CLUSTER_RUN_SIZE) != 0)
    return;
  if (algorithm < 1 || algorithm > 10 || !rs_compress_set_contains(rs_compress_set_available(), static_cast<uint32_t>(algorithm)))
    algorithm = rs_compress_set_contains(announced, COMPRESS_LZ_JB) ? int64_t{COMPRESS_LZ_JB} : 0;
  if (algorithm == 0) return;
  c->compression = static_cast<uint32_t>(algorithm);
  c->compressor = compress_new(c->compression, c->header_version);
  const uint64_t m = static_cast<uint64_t>(bp_settings_get(c->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  bp_bnp4_source_tools_t *t = c->tools;
  if (t != nullptr && t->pool != nullptr && t->algorithm == c->compression &&
      t->header_version == c->header_version && t->max_length == m) {
    c->pool = t->pool;  // the workers of the session's last store
    t->pool = nullptr;
    return;
  }
  c->pool = bp_blocklet_compressor_create(c->compression, c->header_version, m,
                                          bp_blocklet_compressor_default_workers());
  if (t != nullptr) {
    bp_blocklet_compressor_destroy(t->pool);  // made for other settings
    t->pool = nullptr;
    t->algorithm = c->compression;
    t->header_version = c->header_version;
    t->max_length = m;
  }
}

// Ends the transaction once the stream has nothing more to say.
void end_transaction(bp_bnp4_client_t *c) { bp_bnp4_end_transaction(c->tr, c->log); }

error_stack_t *await_input(transact_t *tr) { return bp_bnp4_await_input(tr); }

bool same_blocklet(const bp_parsed_blocklet_t *a, const bp_parsed_blocklet_t *b) {
  return a->hash.width == b->hash.width && memcmp(a->hash.bytes, b->hash.bytes, a->hash.width) == 0 &&
         a->length == b->length;
}

// Answers one blocklet request: every wanted entry gets a reply, an entry
// not in the menu an error reply without data.
error_stack_t *answer_request(bp_bnp4_client_t *c, const array_t *menu) {
  bp_bnp4_blocklet_request_t request;
  bp_bnp4_blocklet_request_init(&request);
  error_stack_t *e = bp_bnp4_blocklet_request_read(c->tr, BP_BNP4_BLOCKLET_CHANNEL, c->log, &request,
                                                   array_count(menu));
  if (e != nullptr) return e;
  const uint64_t n = array_count(menu);
  const uint64_t wanted = array_count(request.blocklets);
  // The matches first, in request order; then the replies, their blocklets
  // compressed on the workers ahead of them.
  std::vector<uint64_t> found(static_cast<size_t>(wanted), n);
  std::vector<bp_parsed_blocklet_t> out;
  std::vector<uint8_t> skip;
  uint64_t at = 0;  // each request searches from the menu's start
  for (uint64_t w = 0; w < wanted; w++) {
    auto *entry = static_cast<const bp_parsed_blocklet_t *>(array_get(request.blocklets, w));
    uint64_t i = at;
    while (i < n && !same_blocklet(static_cast<const bp_parsed_blocklet_t *>(array_get(menu, i)), entry)) i++;
    if (i == n) continue;
    at = i + 1;
    found[w] = i;
    out.push_back(*static_cast<const bp_parsed_blocklet_t *>(array_get(menu, i)));
    const bp_parsed_blocklet_t &b = out.back();
    skip.push_back(c->skip_compression || c->pool == nullptr ||
                   (b.flags & (BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_COMPRESSED)) != 0);
  }
  if (c->pool != nullptr) bp_blocklet_compressor_start(c->pool, out.data(), skip.data(), out.size());
  uint64_t k = 0;
  for (uint64_t w = 0; w < wanted && e == nullptr; w++) {
    auto *entry = static_cast<const bp_parsed_blocklet_t *>(array_get(request.blocklets, w));
    bp_bnp4_blocklet_reply_t reply;
    if (found[w] == n) {
      bp_bnp4_blocklet_reply_init(&reply, request.echo_bit0, request.echo_bit1, entry,
                                  bp_bnp4_error("Blocklet not found in the menu."));
    } else {
      if (c->pool != nullptr) e = bp_blocklet_compressor_wait(c->pool, k);
      bp_bnp4_blocklet_reply_init(&reply, request.echo_bit0, request.echo_bit1, &out[k], nullptr);
      c->data_bytes += bp_bnp4_blocklet_length(&out[k]);
      k++;
    }
    if (e == nullptr) e = bp_bnp4_blocklet_reply_write(&reply, c->version, c->tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr, c->log);
    bp_bnp4_blocklet_reply_clear(&reply);
    c->replies++;
  }
  // The workers let go of this request's blocklets before they go.
  if (c->pool != nullptr) bp_blocklet_compressor_start(c->pool, nullptr, nullptr, 0);
  if (e == nullptr && wanted > 0) e = tr_flush_channel(c->tr, BP_BNP4_BLOCKLET_CHANNEL);
  bp_bnp4_blocklet_request_release(&request);
  return e;
}

error_stack_t *tag_from_signature(bp_bnp4_client_t *c, std::vector<uint8_t> *out) {
  if (c->signature == nullptr) return bp_bnp4_error("Unexpected BLOB tag.");
  const unsigned char *answer = sg_answer(c->signature);
  out->assign(answer, answer + c->tag_width);
  return nullptr;
}

void drop_flying(bp_bnp4_client_t *c) {
  if (c->flying == nullptr) return;
  c->flying->blocklets = nullptr;  // the menu owned the array only for its write
  bp_bnp4_menu_request_destroy(c->flying);
  array_free(c->flying_blocklets);
  c->flying = nullptr;
  c->flying_blocklets = nullptr;
}

// One menu out; it stays in flight until settle. Takes the blocklet array.
error_stack_t *launch(bp_bnp4_client_t *c, array_t *blocklets, bool tag, bool finish) {
  const uint64_t count = array_count(blocklets);
  bp_blob_tag_t *menu_tag = nullptr;
  if (c->signature != nullptr) {
    std::vector<uint8_t> now;
    tag_from_signature(c, &now);
    menu_tag = bp_blob_tag_create(now.data(), now.size());
  }
  bp_bnp4_menu_request_t *menu = bp_bnp4_menu_request_new(
      true, c->skip_compression, c->state == kOpen && c->offered == 0 && c->menus == 0, tag, finish,
      c->compressor != nullptr, false, blocklets, c->offered, menu_tag, c->input);
  uint64_t data = 0;
  error_stack_t *e = bp_bnp4_menu_request_write(menu, c->version, c->tr, BP_BNP4_MENU_CHANNEL, c->log, &data);
  if (e == nullptr) e = tr_flush_channel(c->tr, BP_BNP4_MENU_CHANNEL);
  c->menus++;
  c->offered += count;
  c->flying = menu;
  c->flying_blocklets = blocklets;
  c->flying_tag = tag;
  return e;
}

// The menu in flight answered: its requests served, its reply in. It is
// gone afterwards whatever the outcome.
error_stack_t *settle(bp_bnp4_client_t *c) {
  if (c->flying == nullptr) return nullptr;
  array_t *blocklets = c->flying_blocklets;
  const uint64_t count = array_count(blocklets);
  error_stack_t *e = nullptr;
  while (e == nullptr) {
    if (tr_channel_available(c->tr, BP_BNP4_BLOCKLET_CHANNEL) > 0) {
      e = answer_request(c, blocklets);
      continue;
    }
    if (tr_channel_available(c->tr, BP_BNP4_MENU_CHANNEL) == 0) {
      e = await_input(c->tr);
      continue;
    }
    bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_create();
    e = bp_bnp4_menu_reply_read(reply, c->tr, BP_BNP4_MENU_CHANNEL, c->log, count);
    if (e == nullptr && reply->error != nullptr) e = es_copy(reply->error);
    if (e == nullptr && reply->statistics.valid) bp_operation_statistics_copy(&c->statistics, &reply->statistics);
    if (e == nullptr && reply->tag != nullptr) {
      std::vector<uint8_t> theirs(reply->tag->bytes, reply->tag->bytes + reply->tag->width);
      // A tag this side works out itself is never taken from the target:
      // a wrong or hostile one would name another BLOB.
      std::vector<uint8_t> ours = c->tag;
      if (ours.empty() && c->signature != nullptr) tag_from_signature(c, &ours);
      if (theirs.size() != c->tag_width || (!ours.empty() && ours != theirs)) e = bp_bnp4_error("Unexpected BLOB tag.");
      else c->tag = theirs;
    } else if (e == nullptr && (c->flying_tag || bp_bnp4_menu_reply_is_final(reply)) && c->tag.empty()) {
      e = tag_from_signature(c, &c->tag);
    }
    bp_bnp4_menu_reply_destroy(reply);
    break;
  }
  drop_flying(c);
  return e;
}

// One menu out, its requests answered, its reply in. Takes the array.
error_stack_t *send_menu(bp_bnp4_client_t *c, array_t *blocklets, bool tag, bool finish) {
  error_stack_t *e = launch(c, blocklets, tag, finish);
  if (e != nullptr) {
    drop_flying(c);
    return e;
  }
  return settle(c);
}

// What has arrived for the menu in flight is served; never waits.
error_stack_t *serve_arrived(bp_bnp4_client_t *c) {
  error_stack_t *e = nullptr;
  bool received = true;
  while (c->flying != nullptr && e == nullptr) {
    if (tr_channel_available(c->tr, BP_BNP4_BLOCKLET_CHANNEL) > 0) {
      e = answer_request(c, c->flying_blocklets);
    } else if (tr_channel_available(c->tr, BP_BNP4_MENU_CHANNEL) > 0) {
      e = settle(c);
    } else if (received) {
      e = wait_input(c->tr, 0, &received);
    } else {
      break;
    }
  }
  return e;
}

// The menu stays in flight past this call: the parser's filter buffer,
// where filtered blocklets point, is traded for the one the menu before
// kept (answered by now); other data the parser holds (it may change at
// the next parse) is copied; the buffer's bytes stay where the blocklets
// point while the unconsumed rest moves to a buffer of its own.
void keep_flying(bp_bnp4_client_t *c, uint64_t used) {
  const uint8_t *from = c->buffer.data(), *to = from + c->buffer.size();
  const uint8_t *kept = nullptr, *kept_end = nullptr;
  if (bp_blob_parser_exchange_filter_buffer(c->parser, &c->flying_filter, &c->flying_filter_size) &&
      c->flying_filter != nullptr) {
    kept = c->flying_filter;
    kept_end = kept + c->flying_filter_size;
  }
  const uint64_t n = array_count(c->flying_blocklets);
  auto within = [](const bp_parsed_blocklet_t *b, const uint8_t *lo, const uint8_t *hi) {
    return lo != nullptr && b->data >= lo && b->data + b->length <= hi;
  };
  auto outside = [&](const bp_parsed_blocklet_t *b) {
    return b->data != nullptr && b->length > 0 && !within(b, from, to) && !within(b, kept, kept_end);
  };
  uint64_t size = 0;
  for (uint64_t i = 0; i < n; i++) {
    auto *b = static_cast<const bp_parsed_blocklet_t *>(array_get(c->flying_blocklets, i));
    if (outside(b)) size += b->length;
  }
  c->flying_copies.resize(static_cast<size_t>(size));
  uint64_t at = 0;
  for (uint64_t i = 0; i < n && size > 0; i++) {
    auto *b = static_cast<bp_parsed_blocklet_t *>(array_get(c->flying_blocklets, i));
    if (!outside(b)) continue;
    memcpy(c->flying_copies.data() + at, b->data, b->length);
    b->data = c->flying_copies.data() + at;
    at += b->length;
  }
  c->flying_buffer.swap(c->buffer);
  c->buffer.assign(c->flying_buffer.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(used, c->flying_buffer.size())),
                   c->flying_buffer.end());
}

// Appends bytes, shifting whole words at even stream positions.
void append(bp_bnp4_client_t *c, const uint8_t *data, uint64_t n) {
  if (n == 0) return;
  size_t start = c->buffer.size();
  if (c->shift == 0) {
    c->buffer.insert(c->buffer.end(), data, data + n);
  } else {
    if (c->odd) c->buffer.push_back(c->odd_byte);
    c->buffer.insert(c->buffer.end(), data, data + n);
    uint64_t fresh = c->buffer.size() - start;
    c->odd = (fresh & 1) != 0;
    if (c->odd) {
      c->odd_byte = c->buffer.back();
      c->buffer.pop_back();
    }
    bp_shift_words(c->buffer.data() + start, c->buffer.size() - start, c->shift);
  }
  uint64_t added = c->buffer.size() - start;
  if (c->tag_algorithm == 0 && c->signature != nullptr) sg_block(c->signature, c->buffer.data() + start, added);
  c->input += added;
}

error_stack_t *store_steps(bp_bnp4_client_t *c, const void *data, uint64_t length, bool tag, bool finish) {
  append(c, static_cast<const uint8_t *>(data), length);
  const bool final = tag || finish;
  if (final && c->odd) {  // the last odd byte has no partner: it goes as it is
    c->odd = false;
    c->buffer.push_back(c->odd_byte);
    if (c->tag_algorithm == 0 && c->signature != nullptr) sg_block(c->signature, &c->odd_byte, 1);
    c->input++;
  }
  // Below the parse point the menu in flight gets what has come for it.
  if (!final && c->buffer.size() < c->parse_at) return serve_arrived(c);
  error_stack_t *e = bp_blob_parser_parse(c->parser, c->buffer.data(), c->carried,
                                          c->buffer.size() - c->carried, final);
  bool more = true;
  while (e == nullptr && more) {
    // The menu before is answered first (one in flight), before the next
    // one's blocklets are taken and its hashes counted into the tag.
    e = settle(c);
    if (e != nullptr) break;
    array_t *menu = array_new(sizeof(bp_parsed_blocklet_t));
    bp_parsed_blocklet_t b;
    more = false;
    while (array_count(menu) < c->menu_count) {
      if (!bp_blob_parser_next_blocklet(c->parser, &b)) break;
      if (c->tag_algorithm == 1 && c->signature != nullptr) sg_block(c->signature, b.hash.bytes, b.hash.width);
      array_append(menu, &b);
    }
    more = array_count(menu) == c->menu_count;
    if (array_count(menu) == 0 && !final) {
      array_free(menu);
      break;
    }
    e = launch(c, menu, tag && !more, finish && !more);
  }
  // A tag or finish is answered before the call returns.
  if (e == nullptr && final) e = settle(c);
  if (e != nullptr) return e;
  uint64_t used = bp_blob_parser_consumed(c->parser);
  if (c->flying != nullptr) {
    keep_flying(c, used);
  } else {
    c->buffer.erase(c->buffer.begin(), c->buffer.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(used, c->buffer.size())));
  }
  c->carried = c->buffer.size();
  return nullptr;
}

void restore_timeout(bp_bnp4_client_t *c) {
  if (c->cs != nullptr) cs_set_read_timeout(c->cs, c->saved_timeout);
}

// A failed store: the cancel carries the error unless the link is gone.
error_stack_t *fail(bp_bnp4_client_t *c, error_stack_t *e) {
  int32_t code = es_get_code(e);
  if (!tr_failed(c->tr) && code != ES_CODE_VD_NETWORK && code != ES_CODE_VD_NET_PROTOCOL) {
    // A menu still in flight is answered first, so that the cancel's reply
    // is the next on its channel, as when none was.
    es_free(settle(c));
    if (!tr_failed(c->tr)) es_free(bp_bnp4_send_cancel(c->tr, e));
  }
  drop_flying(c);
  c->state = kFailed;
  end_transaction(c);
  restore_timeout(c);
  return e;
}

}  // namespace

error_stack_t *bp_bnp4_client_open(transact_t *tr, const bp_settings_t *server_settings,
                                   uint64_t announced_compression, uint8_t filter_mode,
                                   bool skip_compression, bool no_source_compression,
                                   uint32_t pass_through, uint64_t shift, log_t *log,
                                   uint64_t capacity, bp_bnp4_client_t **stream,
                                   bp_bnp4_source_tools_t *tools) {
  *stream = nullptr;
  auto *c = new bp_bnp4_client_t();
  bool borrowed = false;
  if (tools != nullptr) {
    std::lock_guard<std::mutex> lock(tools->mutex);
    borrowed = !tools->lent;
    tools->lent = true;
  }
  if (borrowed) {
    c->tools = tools;
    c->buffer.swap(tools->buffer);
    c->flying_buffer.swap(tools->flying_buffer);
    c->buffer.clear();
    c->flying_buffer.clear();
  }
  c->tr = tr;
  c->cs = tr_connection(tr);
  c->saved_timeout = c->cs->read_timeout_ms;
  if (c->saved_timeout == 0) cs_set_read_timeout(c->cs, static_cast<uint64_t>(bp_bnp4_wait_us / 1000));
  c->log = log;
  c->settings = bp_settings_create();
  bp_settings_copy(server_settings, c->settings);
  c->buffer.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, 64u << 20)));
  c->shift = static_cast<uint16_t>(shift);
  c->skip_compression = skip_compression;
  c->tag_algorithm = bp_settings_get(c->settings, BP_SETTING_BLOB_TAG);
  c->tag_width = bp_settings_get_tag_width(c->settings);
  bp_operation_statistics_init(&c->statistics);
  uint32_t hash_id = bp_settings_get_hash_function(c->settings);
  if (c->tag_algorithm == 0 || c->tag_algorithm == 1) c->signature = sg_create(hash_id);
  c->capacity = std::min<uint64_t>(capacity, 64u << 20);
  // Hashing on workers, where there are cores for them: the caller's
  // thread cuts meanwhile.
  const uint32_t hashers = std::min(kHashWorkers, bp_blocklet_compressor_default_workers());
  error_stack_t *e = bp_blob_parser_create_mode(
      c->settings, nullptr, nullptr, false, log, filter_mode, nullptr,
      hashers > 0 ? bp_blob_parser_platform_worker_mode() : bp_blob_parser_platform_mode(), hashers, &c->parser);
  if (e == nullptr && borrowed) {
    // The filter buffers of the session's last store: one to the parser,
    // one for the menu in flight.
    c->flying_filter = tools->filters[0];
    c->flying_filter_size = tools->filter_sizes[0];
    if (!bp_blob_parser_exchange_filter_buffer(c->parser, &tools->filters[1], &tools->filter_sizes[1]))
      mem_free(tools->filters[1]);
    tools->filters[0] = tools->filters[1] = nullptr;
    tools->filter_sizes[0] = tools->filter_sizes[1] = 0;
  }
  if (e == nullptr) e = bp_bnp4_write_client_request(tr, BP_BNP4_SETUP_CHANNEL, pass_through, BP_BNP4_VERSION);
  if (e == nullptr) e = tr_write_str_eoc_nothrow(tr, 0, BP_BNP4_TRANSACTION);
  if (e == nullptr) c->state = kOpen;
  uint16_t version = 0;
  if (e == nullptr) e = bp_bnp4_read_server_answer(tr, 0, &version);
  if (e == nullptr && (version < 1 || version > 4)) e = bp_bnp4_error("Incompatible BNP4 version.");
  if (e == nullptr && version < 3) e = bp_bnp4_error("BNP4 store unsupported by remote server.");
  if (!tr_failed(tr)) e = es_merge(e, tr_reset_channel(tr, 0));
  uint32_t pending = 0;
  if (e == nullptr) {
    c->version = version;
    e = bp_bnp4_read_server_configuration(tr, bp_bnp4_poll_limit_us(tr), &pending, &c->menu_count,
                                          &c->header_version);
  }
  if (e == nullptr) {
    c->menu_count = std::max<uint32_t>(1, std::min<uint32_t>(c->menu_count, 65536));
    if (c->header_version != 2 && c->header_version != 3) c->header_version = 2;
    // Enough bytes gathered before a parse to fill a menu, within the
    // caller's buffer: fewer round trips.
    const uint64_t mean = static_cast<uint64_t>(std::max<int64_t>(1, bp_settings_get(c->settings, BP_SETTING_MEAN_BLOCKLET_LENGTH)));
    c->parse_at = std::max<uint64_t>(bp_blob_parser_buffer_size(c->settings),
                                     std::min<uint64_t>(c->capacity, c->menu_count * mean));
    choose_compression(c, skip_compression, no_source_compression, announced_compression);
    *stream = c;
    return nullptr;
  }
  if (c->state == kOpen) e = fail(c, e);
  else restore_timeout(c);
  c->state = kFailed;
  bp_bnp4_client_destroy(c);
  return e;
}

error_stack_t *bp_bnp4_client_store(bp_bnp4_client_t *c, const void *data, uint64_t length, bool tag,
                                    bool finish) {
  if (tag && finish) {
    RS_FAIL("Tagging a BNP4 store stream on finish.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Tagging a BNP4 store stream on finish.");
  }
  if (!(c->state == kOpen || (c->state == kTagged && finish && length == 0)))
    return es_new(ES_CODE_INVALID_ARGUMENT, "Invalid store BNP4 state.");
  if (length > 0 && data == nullptr) return es_new(ES_CODE_INVALID_ARGUMENT, "Missing data to store.");
  if (length == 0 && !tag && !finish) return es_new(ES_CODE_INVALID_ARGUMENT, "Zero blocks are only on tag or finish.");
  if (c->state == kTagged) {
    // Only the empty finish menu is left.
    error_stack_t *e = settle(c);
    if (e == nullptr) e = send_menu(c, array_new(sizeof(bp_parsed_blocklet_t)), false, true);
    if (e != nullptr) return fail(c, e);
  } else {
    error_stack_t *e = store_steps(c, data, length, tag, finish);
    if (e != nullptr) return fail(c, e);
  }
  if (tag) c->state = kTagged;
  if (finish) c->state = kFinished;
  if ((tag || finish) && c->tag.empty()) return fail(c, bp_bnp4_error("Unexpected BLOB tag."));
  if (finish) {
    end_transaction(c);
    restore_timeout(c);
  }
  return nullptr;
}

error_stack_t *bp_bnp4_client_finish(bp_bnp4_client_t *c) {
  if (c->state == kFinished || c->state == kClosed || c->state == kFailed) return nullptr;
  return bp_bnp4_client_store(c, nullptr, 0, false, true);
}

error_stack_t *bp_bnp4_client_flush(bp_bnp4_client_t *c) {
  if (c->state != kOpen) return es_new(ES_CODE_INVALID_ARGUMENT, "Invalid BNP4 stream state.");
  return bp_bnp4_client_store(c, nullptr, 0, true, false);
}

uint64_t bp_bnp4_client_tag_width(const bp_bnp4_client_t *c) { return c->tag_width; }

void bp_bnp4_client_get_tag(const bp_bnp4_client_t *c, uint8_t *buffer) {
  RS_ASSERT(!c->tag.empty(), "BNP4 client stream is not tagged #3.");
  if (!c->tag.empty()) memcpy(buffer, c->tag.data(), c->tag.size());
}

error_stack_t *bp_bnp4_client_close(bp_bnp4_client_t *c) {
  if (c->state != kOpen && c->state != kTagged) return es_new(ES_CODE_INVALID_ARGUMENT, "Stream must be active.");
  es_free(settle(c));  // what it stored goes with the cancel
  error_stack_t *e = bp_bnp4_send_cancel(c->tr, nullptr);
  c->state = e == nullptr ? kClosed : kFailed;
  end_transaction(c);
  restore_timeout(c);
  return e;
}

bool bp_bnp4_client_is_closed(const bp_bnp4_client_t *c) {
  return c->state == kFinished || c->state == kClosed || c->state == kFailed;
}

bool bp_bnp4_client_is_open(const bp_bnp4_client_t *c) { return c->state == kOpen || c->state == kTagged; }

error_stack_t *bp_bnp4_client_get_operation_statistics(const bp_bnp4_client_t *c,
                                                       bp_operation_statistics_t *stats) {
  if (!c->statistics.valid) return es_new(ES_CODE_NOT_SUPPORTED, "Vuridodid feature is not supported.");
  bp_operation_statistics_copy(stats, &c->statistics);
  return nullptr;
}

void bp_bnp4_client_counters(const bp_bnp4_client_t *c, uint64_t *menus, uint64_t *replies,
                             uint64_t *data_bytes, uint32_t *compression) {
  *menus = c->menus;
  *replies = c->replies;
  *data_bytes = c->data_bytes;
  *compression = c->compression;
}

void bp_bnp4_client_destroy(bp_bnp4_client_t *c) {
  if (c == nullptr) return;
  if (bp_bnp4_client_is_open(c)) {
    // An abandoned stream: the target is told, and keeps nothing.
    es_free(bp_bnp4_client_close(c));
  }
  drop_flying(c);
  uint8_t *filter = nullptr;
  uint64_t filter_size = 0;
  if (c->parser != nullptr) {
    bp_blob_parser_exchange_filter_buffer(c->parser, &filter, &filter_size);
    bp_blob_parser_destroy(c->parser);
  }
  if (c->signature != nullptr) sg_destroy(c->signature);
  if (c->compressor != nullptr) compress_free(c->compressor);
  if (bp_bnp4_source_tools_t *t = c->tools) {
    // The workers hold no run between requests; the buffers keep their room.
    if (t->pool == nullptr) t->pool = c->pool;
    else bp_blocklet_compressor_destroy(c->pool);
    std::swap(t->filters[0], c->flying_filter);
    std::swap(t->filter_sizes[0], c->flying_filter_size);
    std::swap(t->filters[1], filter);
    std::swap(t->filter_sizes[1], filter_size);
    c->buffer.clear();
    c->flying_buffer.clear();
    t->buffer.swap(c->buffer);
    t->flying_buffer.swap(c->flying_buffer);
    bool orphaned = false;
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->lent = false;
      orphaned = t->orphaned;
    }
    if (orphaned) bp_bnp4_source_tools_destroy(t);
  } else {
    bp_blocklet_compressor_destroy(c->pool);
  }
  mem_free(c->flying_filter);  // what the tools had before, or this store's
  mem_free(filter);
  bp_settings_destroy(c->settings);
  delete c;
}
