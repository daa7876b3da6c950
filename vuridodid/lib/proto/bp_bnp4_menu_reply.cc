// bp_bnp4_menu_reply: the menu reply record, writer and reader.
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"

#include <cinttypes>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// flags u16, offset u32, count u32, three u64 counters.
const uint64_t kFixed = 34;
// One u8 matched flag and one u64 value per status. The writer multiplies by it, and the reader
// uses it as the least size of an entry when it bounds the announced count.
const uint64_t kEntry = 9;
const uint64_t kStatistics = 24;

// Counts the array itself rather than the count field, so the body length and the entries written
// come from the same source; no array means 0.
uint64_t count_of(const bp_bnp4_menu_reply_t *r) {
  return r->statuses != nullptr ? array_count(r->statuses) : 0;
}

}  // namespace

// Runs at the head of nearly every function here, so a null or uninitialised reply stops before
// its pointers are followed or freed.
void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply_t *r) {
  RS_ASSERT(r != nullptr, "NULL menu reply.");
  RS_ASSERT(r->magic1 == BP_BNP4_MENU_REPLY_MAGIC1, "MAG1 menu reply.");
  RS_ASSERT(r->magic2 == BP_BNP4_MENU_REPLY_MAGIC2, "MAG2 menu reply.");
}

bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_create(void) {
  auto *r = static_cast<bp_bnp4_menu_reply_t *>(mem_alloc(sizeof(bp_bnp4_menu_reply_t)));
  *r = bp_bnp4_menu_reply_t{};
  // The magics must be in place before the reply is handed to any other function, since even clear
  // and destroy check them.
  r->magic1 = BP_BNP4_MENU_REPLY_MAGIC1;
  r->magic2 = BP_BNP4_MENU_REPLY_MAGIC2;
  bp_operation_statistics_init(&r->statistics);
  return r;
}

// Takes over error, statuses and tag, which a later clear or destroy frees; statistics is only
// copied and stays the caller's.
void bp_bnp4_menu_reply_set(bp_bnp4_menu_reply_t *r, bool final, error_stack_t *error,
                            uint64_t offset, uint64_t count, array_t *statuses,
                            bp_blob_tag_t *tag, const bp_operation_statistics_t *statistics) {
  bp_bnp4_menu_reply_check(r);
  // A final reply has to carry an outcome, either the tag or an error.
  RS_ASSERT(!final || tag != nullptr || error != nullptr, "Missing BLOB tag.");
  RS_ASSERT(count == (statuses != nullptr ? array_count(statuses) : 0), "Menu reply count.");
  // Frees what the reply held, so the pointers passed in must not be ones it already owns. It also
  // resets the statistics, which is what remains when a null statistics is passed.
  bp_bnp4_menu_reply_clear(r);
  r->final = final;
  r->error = error;
  r->offset = offset;
  r->count = count;
  r->statuses = statuses;
  r->tag = tag;
  if (statistics != nullptr) bp_operation_statistics_copy(&r->statistics, statistics);
}

bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_new(bool final, error_stack_t *error, uint64_t offset,
                                             uint64_t count, array_t *statuses,
                                             bp_blob_tag_t *tag,
                                             const bp_operation_statistics_t *statistics) {
  bp_bnp4_menu_reply_t *r = bp_bnp4_menu_reply_create();
  bp_bnp4_menu_reply_set(r, final, error, offset, count, statuses, tag, statistics);
  return r;
}

// Releases the owned parts but keeps the magics, so the reply can be filled again. Nulling the
// pointers keeps a second clear from freeing them twice.
void bp_bnp4_menu_reply_clear(bp_bnp4_menu_reply_t *r) {
  bp_bnp4_menu_reply_check(r);
  if (r->statuses != nullptr) array_free(r->statuses);
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  es_free(r->error);
  r->statuses = nullptr;
  r->tag = nullptr;
  r->error = nullptr;
  r->final = false;
  r->offset = 0;
  r->count = 0;
  bp_operation_statistics_init(&r->statistics);
}

void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply_t *r) {
  if (r == nullptr) return;
  bp_bnp4_menu_reply_clear(r);
  r->magic1 = BP_BNP4_MENU_REPLY_MAGIC1_FREED;
  r->magic2 = BP_BNP4_MENU_REPLY_MAGIC2_FREED;
  mem_free(r);
}

// Must agree with what write sends, because this length goes out ahead of the body. Two statuses,
// for instance, give 9 * 2 + 34 = 52, plus the sizes of the error and tag fields.
uint64_t bp_bnp4_menu_reply_body_length(const bp_bnp4_menu_reply_t *r) {
  bp_bnp4_menu_reply_check(r);
  return bp_trans_error_wire_size(r->error) + bp_bnp4_blob_tag_wire_size(r->tag) +
         kEntry * count_of(r) + kFixed;
}

error_stack_t *bp_bnp4_menu_reply_write(const bp_bnp4_menu_reply_t *r, transact_t *tr,
                                        uint32_t channel, log_t *log) {
  uint64_t body = bp_bnp4_menu_reply_body_length(r);
  uint64_t count = count_of(r);
  // The offset is held in 64 bits but travels in 32. The body bound covers the count too: at 9
  // bytes per entry, a count that fits the body also fits a u32.
  RS_ASSERT(body <= UINT32_MAX && r->offset <= UINT32_MAX, "Menu reply too large.");
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_MENU_REPLY, static_cast<uint32_t>(body));
  if (e == nullptr) e = tr_write_u16(tr, channel, r->final ? 1 : 0);
  if (e == nullptr) e = bp_trans_write_error_code(tr, channel, r->error);
  uint8_t head[8];
  en_store_be32(head, static_cast<uint32_t>(r->offset));
  en_store_be32(head + 4, static_cast<uint32_t>(count));
  if (e == nullptr) e = tr_write_raw(tr, channel, head, sizeof head);
  if (e == nullptr && count > 0) {
    // Entries are packed back to back and sent with one write. Entry 1 has its flag at byte 9 and
    // its value in bytes 10 to 17.
    std::vector<uint8_t> entries(kEntry * count);
    for (uint64_t i = 0; i < count; i++) {
      auto *s = static_cast<const bp_bnp4_reply_status_t *>(array_get(r->statuses, i));
      // Just one status travels as 1; any other becomes 0, which the reader turns into
      // BP_BNP4_NEEDED.
      entries[kEntry * i] = s->status == BP_BNP4_MATCHED ? 1 : 0;
      en_store_be64(&entries[kEntry * i + 1], s->value);
    }
    e = tr_write_raw(tr, channel, entries.data(), entries.size());
  }
  if (e == nullptr) e = bp_bnp4_write_blob_tag(tr, channel, r->tag);
  uint8_t stats[kStatistics];
  en_store_be64(stats, r->statistics.input_bytes);
  en_store_be64(stats + 8, r->statistics.unique_bytes_before_compression);
  en_store_be64(stats + 16, r->statistics.unique_bytes_after_compression);
  if (e == nullptr) e = tr_write_raw(tr, channel, stats, sizeof stats);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  if (e == nullptr)
    bp_bnp4_log(log, LOG_LEVEL_DEBUG_1,
               "Menu reply write [%" PRIu64 " at %" PRIu64 "]", count, r->offset);
  return e;
}

// Fields are gathered in locals and handed over only once the whole body has been accepted, so
// after a failure the reply is empty, neither half filled nor holding its earlier contents.
error_stack_t *bp_bnp4_menu_reply_read(bp_bnp4_menu_reply_t *r, transact_t *tr, uint32_t channel,
                                       log_t *log, uint64_t max_count) {
  bp_bnp4_menu_reply_clear(r);
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && command != BP_BNP4_MENU_REPLY) e = bp_bnp4_error("Unexpected command received.");
  bp_bnp4_body_t body;
  bp_bnp4_body_start(&body, tr, channel, length);
  uint16_t flags = 0;
  uint32_t offset = 0, count = 0;
  error_stack_t *error = nullptr;
  array_t *statuses = nullptr;
  bp_blob_tag_t *tag = nullptr;
  bp_operation_statistics_t statistics;
  bp_operation_statistics_init(&statistics);
  if (e == nullptr) e = bp_bnp4_body_u16(&body, &flags);
  if (e == nullptr) e = bp_bnp4_body_error(&body, &error);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &offset);
  if (e == nullptr) e = bp_bnp4_body_u32(&body, &count);
  // Comes before the array and the loop, so a false count costs nothing. With 27 bytes left, 3
  // entries pass and 4 are refused, as they would need 36.
  if (e == nullptr) e = bp_bnp4_body_check_count(&body, count, kEntry, max_count, "Menu reply");
  if (e == nullptr) statuses = array_new(sizeof(bp_bnp4_reply_status_t));
  for (uint32_t i = 0; e == nullptr && i < count; i++) {
    uint8_t matched = 0;
    uint64_t value = 0;
    e = bp_bnp4_body_u8(&body, &matched);
    if (e == nullptr) e = bp_bnp4_body_u64(&body, &value);
    bp_bnp4_reply_status_t s = {matched == 1 ? BP_BNP4_MATCHED : BP_BNP4_NEEDED,
                                static_cast<uint32_t>(value)};
    if (e == nullptr) array_append(statuses, &s);
  }
  if (e == nullptr) e = bp_bnp4_body_tag(&body, false, &tag);
  // The counters are optional on reading: a body that ends sooner leaves the initial statistics,
  // and a remainder shorter than 24 bytes is dropped by the finish below.
  if (e == nullptr && bp_bnp4_body_left(&body) >= kStatistics) {
    uint64_t input = 0, before = 0, after = 0;
    e = bp_bnp4_body_u64(&body, &input);
    if (e == nullptr) e = bp_bnp4_body_u64(&body, &before);
    if (e == nullptr) e = bp_bnp4_body_u64(&body, &after);
    if (e == nullptr) bp_operation_statistics_set(&statistics, input, before, after);
  }
  bool final = (flags & 0x01) != 0;
  // Same rule as the assertion in set, tested here first so that a peer's bad message gives an
  // error instead of a failed assertion.
  if (e == nullptr && final && tag == nullptr && error == nullptr)
    e = bp_bnp4_error("Missing BLOB tag.");
  // Consumes surplus body bytes, so the next read on the channel starts at a frame.
  if (e == nullptr) e = bp_bnp4_body_finish(&body);
  // Set has not taken the locals yet, so they are freed here. The variable error is what the peer
  // reported; e is why reading failed, and only e is returned.
  if (e != nullptr) {
    if (statuses != nullptr) array_free(statuses);
    if (tag != nullptr) bp_blob_tag_destroy(tag);
    es_free(error);
    bp_bnp4_log(log, LOG_LEVEL_DEBUG, "Error reading menu reply");
    return e;
  }
  // Ownership passes to the reply. The count assertion in set holds because the loop appended one
  // status per announced entry.
  bp_bnp4_menu_reply_set(r, final, error, offset, count, statuses, tag, &statistics);
  bp_bnp4_log(log, LOG_LEVEL_DEBUG_1, "Menu reply read [%u at %u]", count,
             offset);
  return nullptr;
}

bool bp_bnp4_menu_reply_is_final(const bp_bnp4_menu_reply_t *r) {
  bp_bnp4_menu_reply_check(r);
  return r->final;
}

// The untyped pointers must really be a menu reply and a bp_operation_statistics_t; the magic
// check covers only the first. The result is always null.
error_stack_t *bp_bnp4_menu_reply_get_statistics(void *reply, void *statistics) {
  auto *r = static_cast<const bp_bnp4_menu_reply_t *>(reply);
  bp_bnp4_menu_reply_check(r);
  bp_operation_statistics_copy(static_cast<bp_operation_statistics_t *>(statistics), &r->statistics);
  return nullptr;
}

void bp_bnp4_menu_reply_add_error(error_stack_t *error, uint32_t code) {
  // Indexed directly by result code, so the order must follow the codes and a new code needs its
  // text at the matching place.
  static const char *const kTexts[] = {
      nullptr,
      nullptr,
      "Unable to match blocklet.",
      "Unable to store data.",
      "Unable to store hash.",
      "Unable to retrieve blocklet.",
      "Protocol error.",
      "Unexpected BLOB length.",
      "Unexpected BLOB tag.",
      "Unable to finalise BLOB.",
  };
  RS_ASSERT(code != 0, "Parsing \"None\" menu result");
  RS_ASSERT(code <= BP_BNP4_RESULT_FINALISE, "Parsing \"Unknown\" menu result");
  // Repeats the asserted limits, so a bad code never reaches the table even where an assertion
  // lets execution go on. Success leaves before the stack is looked at, so a null stack is
  // accepted with it.
  if (code == 0 || code > BP_BNP4_RESULT_FINALISE || code == BP_BNP4_RESULT_SUCCESS) return;
  RS_ASSERT(error != nullptr, "Cannot push to empty stack");
  if (error != nullptr) es_add(error, "%s", kTexts[code]);
}
