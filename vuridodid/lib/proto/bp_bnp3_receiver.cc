// bp_bnp3_receiver: the target side of a BNP3 transfer.
#include "vuridodid/lib/proto/bp_bnp3_receiver.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp3.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// ---- the store-parsed handle ----------------------------------------------------------

error_stack_t *store_flush(bp_handle_store_parsed_t *h, log_t *log) {
  return bp_handle_store_parsed_flush(h, log);
}
error_stack_t *store_presence(bp_handle_store_parsed_t *h, log_t *log, const bp_parsed_blocklet_t *b,
                              bool *present, uint32_t *value) {
  return bp_handle_store_parsed_presence(h, log, b, present, value);
}
error_stack_t *store_sequence(bp_handle_store_parsed_t *h, log_t *log,
                              const std::vector<bp_parsed_blocklet_t> &seq, bool known_new) {
  // The flag separates the two kinds of data: blocklets the store reported absent take the first
  // call, and those whose presence was not established take the second.
  return known_new ? bp_handle_store_parsed_store_sequence(h, log, seq.data(), seq.size())
                   : bp_handle_store_parsed_store_sequence_unknown(h, log, seq.data(), seq.size());
}

// ---- the receiver --------------------------------------------------------------------------

struct entry_t {
  bp_parsed_blocklet_t blocklet;
  // Filled by the presence query and handed back when the blocklet is stored by hash. A repeated
  // hash gets 0 without a query.
  uint32_t value;
  int32_t method;  // 0 by hash, 1 unknown presence, 2 with data
  bool present;
};

struct receiver_t {
  // State of one incoming transfer. Menus queue up in pending, their data is stored in the same
  // order, and number, total and blob_hash advance together as blocklets are stored, so they
  // describe one position that a resend can name.
  uint32_t magic1 = BP_BNP3_RECEIVER_MAGIC1;
  bp_bnp3_t *conn = nullptr;
  bp_session_handle_t *session = nullptr;
  const bp_settings_t *settings = nullptr;
  uint64_t hash_width = 0;
  uint64_t tag_width = 0;
  uint64_t number = 0;  // next blocklet expected
  // Counts the stored size, which is the compressed length for compressed blocklets. The peer gets
  // it in progress and resend messages.
  uint64_t total = 0;
  // Menus still waiting for their data, oldest first. Several may be outstanding, and each data
  // count message uses up the front one.
  std::deque<std::vector<entry_t>> pending;
  std::vector<uint8_t> reply;
  // Shared by menus and data sequences. Blocklets in sequence point into it, so it must not be
  // resized while they are in use.
  std::vector<uint8_t> data;
  std::vector<bp_parsed_blocklet_t> sequence;
  bp_handle_store_parsed_t *parsed = nullptr;
  // Runs over the hashes of the stored blocklets in transfer order, not over their data.
  signature_t *blob_hash = nullptr;
  signature_t *verify = nullptr;
  uint64_t max_length = 0;
  uint64_t menu_capacity = 2046;
  uint64_t sequence_capacity = 128;
  uint8_t compressed = 0;
  observe_t *observe = nullptr;
  // Hashes offered in menus other than the first kind since the last resend, used to recognise
  // repeats that the store may not know yet.
  std::unordered_set<std::string> seen;
  log_t *log = nullptr;
  // the round in progress
  uint64_t round_count = 0;
  // Stays at or below round_count, which keeps the subtraction in receive_menu from wrapping.
  uint64_t offered = 0;
  uint64_t processed = 0;
  // False means that a blocklet could not be stored by hash. The loops then unwind without an
  // error, and the transfer asks for a resend.
  bool cont = true;
  uint32_t magic2 = BP_BNP3_RECEIVER_MAGIC2;

  ~receiver_t() {
    // The two signatures are null when the session gave no settings, so each is tested first.
    if (blob_hash != nullptr) sg_destroy(blob_hash);
    if (verify != nullptr) sg_destroy(verify);
    bp_bnp3_destroy(conn);
    magic1 = BP_BNP3_RECEIVER_MAGIC1_DEAD;
    magic2 = BP_BNP3_RECEIVER_MAGIC2_DEAD;
  }
  uint64_t record_size() const {
    // The format must be settled before the first menu, because this size is used both to read
    // menus and to skip them during a resend.
    return compressed ? bp_parsed_blocklet_header_size_v2(hash_width)
                      : bp_parsed_blocklet_header_size_v1(hash_width);
  }
  std::string key(const bp_parsed_blocklet_t &b) const {
    // Built with an explicit length, since hash bytes may include zeros.
    return std::string(reinterpret_cast<const char *>(bp_blocklet_hash_bytes(&b.hash)), hash_width);
  }
};

error_stack_t *first_of(error_stack_t *a, error_stack_t *b) {
  // Used where cleanup may fail after an earlier failure: the earlier error is the one reported,
  // and the later one is freed.
  if (a == nullptr) return b;
  es_free(b);
  return a;
}

uint64_t stored_length(const bp_parsed_blocklet_t &b) {
  // A 4096-byte blocklet compressed to 1500 bytes counts as 1500, because that is what travels and
  // what is stored.
  return (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b.compressed_length : b.length;
}

error_stack_t *deserialise_error(error_stack_t *e, const char *ref) {
  // The parser's own error is replaced by one with the network code. The block receiver sends no
  // cancel for that code.
  es_free(e);
  error_stack_t *r = es_new(ES_CODE_VD_NETWORK, "Failed to deserialise blocklet.\nInternal reference #%s", ref);
  es_add(r, "Error detected in the BNP protocol.");
  return r;
}

error_stack_t *receive_menu(receiver_t *r, bool first, uint32_t n) {
  // A menu may offer only what the round still has to offer.
  if (n > r->round_count - r->offered || n > std::max<uint64_t>(r->menu_capacity, 4096))
    return bp_bnp_protocol_error("5A0D7C31");
  uint64_t size = r->record_size();
  r->data.resize(n * size);
  error_stack_t *e = bp_bnp3_read_exact(r->conn->tr, r->conn->control, r->data.data(), n * size, "AD44021C");
  if (e != nullptr) return e;
  // With a round of 5000 blocklets and 4000 already offered, a menu of more than 1000 is refused
  // above. The count rises only once the records have been read.
  r->offered += n;
  std::vector<entry_t> entries(n);
  for (uint32_t i = 0; i < n && e == nullptr; i++) {
    entry_t &x = entries[i];
    bool ok = r->compressed
                  ? bp_parsed_blocklet_deserialise_v2(&x.blocklet, r->hash_width, r->data.data() + i * size, size, &e)
                  : bp_parsed_blocklet_deserialise_v1(&x.blocklet, r->hash_width, r->data.data() + i * size, size, &e);
    if (!ok) return deserialise_error(e, "4DDB0913");
    // Limits the uncompressed length as well, before the store is asked about the blocklet.
    if (x.blocklet.length > r->max_length) return bp_bnp_protocol_error("F330AD21");
    // A first menu is taken without asking the store, and its hashes do not enter seen.
    if (first) continue;
    // A failed insert means the hash was offered earlier. Menus are stored in order, so the
    // earlier blocklet comes before this one and the repeat can be stored by hash.
    if (!r->seen.insert(r->key(x.blocklet)).second) {
      x.present = true;
      x.value = 0;
    } else {
      e = store_presence(r->parsed, r->log, &x.blocklet, &x.present, &x.value);
    }
  }
  if (e != nullptr) return e;
  for (entry_t &x : entries) {
    // A collided blocklet must come with its data even if its hash is known or was seen before, so
    // this test comes ahead of the others.
    if ((x.blocklet.flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) {
      x.present = false;
      x.method = 1;
    } else if (first) {
      x.method = 1;
    } else {
      x.method = x.present ? 0 : 2;
    }
  }
  e = store_flush(r->parsed, r->log);
  // A first menu gets no reply, as all of its blocklets are expected with data.
  if (e == nullptr && !first) {
    // The reply is the 12-byte word, one flag per blocklet and a 4-byte CRC of the flags. Three
    // blocklets give 19 bytes, with flags at 12 to 14 and the CRC at 15 to 18.
    r->reply.resize(n + 16);
    e = bp_bnp3_format_protected(BP_BNP3_MENU_REPLY, n, r->reply.data());
    if (e == nullptr) {
      // 0 tells the sender to leave the data out, and 1 asks for it. Both methods with data look
      // alike to the sender.
      for (uint32_t i = 0; i < n; i++) r->reply[12 + i] = entries[i].method == 0 ? 0 : 1;
      en_store_be32(r->reply.data() + 12 + n, rs_crc32(0, r->reply.data() + 12, n));
      e = tr_write(r->conn->tr, r->conn->control, r->reply.data(), r->reply.size(), true);
      if (e != nullptr) bp_trans_set_connection_lost(&e);
    }
  }
  r->pending.push_back(std::move(entries));
  return e;
}

// The replication counters of the receiving Vuridodid: blocklets stored,
// of them by hash, with data, and those data bytes.
void count_received(receiver_t *r, uint64_t stored, uint64_t by_hash, uint64_t with_data, uint64_t bytes) {
  bp_statistics_t *statistics = r->session != nullptr ? bp_session_handle_get_statistics(r->session) : nullptr;
  if (statistics == nullptr) return;
  bp_statistics_add4(statistics, r->log, BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, static_cast<int64_t>(stored),
                     BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, static_cast<int64_t>(by_hash),
                     BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, static_cast<int64_t>(with_data),
                     BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, static_cast<int64_t>(bytes));
}

error_stack_t *store_blocklets_by_hash(receiver_t *r, std::vector<entry_t> &menu, uint64_t *index) {
  while (*index < menu.size() && r->cont) {
    entry_t &x = menu[*index];
    // The run by hash ends at the first blocklet that needs data, and the caller then switches to
    // reading a sequence.
    if (x.method != 0) break;
    error_stack_t *e = bp_parsed_blocklet_validate(&x.blocklet);
    if (e != nullptr) return e;
    bool kept = true;
    e = bp_bnp_store_parsed_blocklet(r->parsed, &x.blocklet, x.value, &kept, r->log);
    if (e != nullptr) return e;
    // The store did not keep the reference although the menu reply said no data was needed.
    // Nothing has advanced for this blocklet, so the resend restarts exactly here, and its hash is
    // forgotten so that the store is asked anew.
    if (!kept) {
      r->cont = false;
      r->seen.erase(r->key(x.blocklet));
      break;
    }
    // The hash must be fed in transfer order and only after a successful store, or the comparison
    // in tag_step would fail.
    sg_block(r->blob_hash, bp_blocklet_hash_bytes(&x.blocklet.hash), r->hash_width);
    r->total += stored_length(x.blocklet);
    r->number++;
    (*index)++;
    count_received(r, 1, 1, 0, 0);
  }
  return nullptr;
}

error_stack_t *receive_store_blocklet_sequence(receiver_t *r, std::vector<entry_t> &menu, uint64_t *index) {
  error_stack_t *e = store_flush(r->parsed, r->log);
  if (e != nullptr) return e;
  uint32_t type = 0, length = 0;
  e = bp_bnp3_receive_protected(r->conn, &type, &length);
  if (e != nullptr) return e;
  uint32_t want = r->compressed ? BP_BNP3_DATA_V2 : BP_BNP3_DATA;
  if (type != want) return bp_bnp_protocol_error(r->compressed ? "FE9B1A22" : "9465D1B3");
  // Only the compressed format repeats a blocklet record in front of the data. The plain format
  // has just the number and the bytes.
  uint64_t record = r->compressed ? r->record_size() : 0;
  // Limits the allocation below by the largest sequence the settings permit, plus 4 bytes for the
  // count. With 128 plain blocklets of at most 65536 bytes this is 128 * 65544 + 4 = 8389636.
  uint64_t bound = r->sequence_capacity * (r->max_length + record + 8) + 4;
  if (length < 4 || length > bound) return bp_bnp_protocol_error("6B3E19D4");
  r->data.resize(length);
  e = bp_bnp3_read_exact(r->conn->tr, r->conn->control, r->data.data(), length, "FC79BF44");
  if (e != nullptr) return e;
  const uint8_t *p = r->data.data();
  const uint8_t *end = p + length;
  uint32_t count = en_load_be32(p);
  p += 4;
  // An empty sequence would leave the index where it is, and the calling loop would make no
  // progress.
  if (count == 0) return bp_bnp_protocol_error("0E51A3C7");
  if (count > r->sequence_capacity) {
    e = es_new(ES_CODE_VD_NETWORK, "Received a sequence with more blocklets than can be processed.");
    es_add(e, "Error detected in the BNP protocol.");
    return e;
  }
  // The sequence may not run past the end of the current menu, which also keeps the indexing below
  // in range.
  if (count > menu.size() - *index) return bp_bnp_protocol_error("2C94E80B");
  r->sequence.resize(count);
  int32_t method = 0;
  for (uint32_t i = 0; i < count; i++) {
    entry_t &x = menu[*index + i];
    // A sequence must stop before a blocklet that was answered as present, since those are stored
    // without data.
    if (x.method == 0) return bp_bnp_protocol_error("2C94E80B");
    method = x.method;
    bp_parsed_blocklet_t &b = r->sequence[i];
    b = x.blocklet;
    if (static_cast<uint64_t>(end - p) < 8) return bp_bnp_protocol_error("FC79BF44");
    // Numbers count through the whole transfer. r->number does not move until the sequence is
    // stored, so with 100 expected the third blocklet must say 102.
    if (en_load_be64(p) != r->number + i) return bp_bnp_protocol_error(r->compressed ? "450111D3" : "4E2FE311");
    p += 8;
    if (r->compressed) {
      // The new record replaces the one copied from the menu, because it describes the data as it
      // is sent. Its length is therefore checked against the maximum again.
      bool ok = bp_parsed_blocklet_deserialise_v2(&b, r->hash_width, p, static_cast<uint64_t>(end - p), &e);
      if (!ok) return deserialise_error(e, "349D854F");
      p += record;
      if (b.length > r->max_length) return bp_bnp_protocol_error("F330AD21");
    }
    uint64_t n = stored_length(b);
    // Compares with the bytes left before moving the pointer, so a large length cannot carry it
    // past the buffer.
    if (n > static_cast<uint64_t>(end - p)) return bp_bnp_protocol_error("FC79BF44");
    // Points into r->data without a copy, so the blocklet is usable only until that buffer is
    // filled again.
    b.data = p;
    p += n;
    bool compressed = (b.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
    // Each blocklet is verified before any of the sequence reaches the store, so one mismatch
    // rejects them all.
    if (!bp_parsed_blocklet_verify(r->log, &b, r->verify, compressed)) {
      e = es_new(ES_CODE_VD_NETWORK,
                 "Received blocklet data that does not match the blocklet's hash or compressed "
                 "blocklet's crc.\nInternal Reference #%s", "773B8E4E");
      es_add(e, "Error detected in the BNP protocol.");
      return e;
    }
  }
  // The declared length must be used up exactly. Bytes left over mean that the two sides disagree
  // on the layout.
  if (p != end) return bp_bnp_protocol_error("7D20F5B6");
  e = store_sequence(r->parsed, r->log, r->sequence, method == 2);
  // Hash, totals and position move only after the store took the sequence, so a failure does not
  // leave them ahead of it.
  if (e == nullptr) {
    uint64_t bytes = 0;
    for (const bp_parsed_blocklet_t &b : r->sequence) {
      sg_block(r->blob_hash, bp_blocklet_hash_bytes(&b.hash), r->hash_width);
      bytes += stored_length(b);
    }
    r->total += bytes;
    count_received(r, count, 0, count, bytes);
    r->number += count;
    *index += count;
  }
  // Flushes after success and failure alike, while r->data still holds the bytes the blocklets
  // point to.
  return first_of(e, store_flush(r->parsed, r->log));
}

error_stack_t *receive_menu_blocklet_data(receiver_t *r, uint32_t wanted) {
  if (r->pending.empty()) return bp_bnp_protocol_error("1B7F0E62");
  // Takes the menu out of the queue before work starts, so an interrupted menu is not met again
  // after a resend.
  std::vector<entry_t> menu = std::move(r->pending.front());
  r->pending.pop_front();
  uint64_t with_data = 0;
  for (const entry_t &x : menu) with_data += x.method != 0;
  // Both sides must agree on how many blocklets carry data. Methods 0, 2, 2, 0, 1 give 3, and a
  // different count shows that the sender is working from another reply.
  if (with_data != wanted) return bp_bnp_protocol_error("1B7F0E62");
  r->cont = true;
  uint64_t index = 0;
  error_stack_t *e = nullptr;
  // Alternates between runs by hash and sequences. For methods 0, 0, 2, 2, 0 the index goes to 2,
  // then to 4 if one sequence holds both blocklets, then to 5.
  while (e == nullptr && index < menu.size() && r->cont) {
    e = menu[index].method == 0 ? store_blocklets_by_hash(r, menu, &index)
                                : receive_store_blocklet_sequence(r, menu, &index);
  }
  // A menu counts only when all of it was stored, since this count is what ends the round.
  if (e == nullptr && r->cont) r->processed += menu.size();
  return e;
}

error_stack_t *data_round(receiver_t *r, uint64_t count) {
  r->round_count = count;
  r->offered = 0;
  r->processed = 0;
  r->cont = true;
  error_stack_t *e = nullptr;
  // Menus and data may interleave, so a further menu can arrive before the data of an earlier one.
  // The round ends when all its blocklets are stored, or early when a resend is needed.
  while (e == nullptr && r->cont && r->processed < count) {
    e = store_flush(r->parsed, r->log);
    if (e != nullptr) break;
    uint32_t type = 0, value = 0;
    e = bp_bnp3_receive_protected(r->conn, &type, &value);
    if (e != nullptr) break;
    if (type == BP_BNP3_FIRST_MENU) e = receive_menu(r, true, value);
    else if (type == BP_BNP3_MENU) e = receive_menu(r, false, value);
    else if (type == BP_BNP3_DATA_COUNT) e = receive_menu_blocklet_data(r, value);
    else e = bp_bnp_protocol_error("339165DD");
  }
  return first_of(e, store_flush(r->parsed, r->log));
}

error_stack_t *request_resend(receiver_t *r) {
  if (r->session != nullptr) bp_session_handle_add_statistics(r->session, r->log, BP_STAT_REPLICATION_RESENDS, 1);
  BP_LOG(r->log, LOG_LEVEL_DEBUG, "Requesting Resend.");
  bp_bnp3_t *c = r->conn;
  // The word-channel form is 28 bytes: the 12-byte word, then the next blocklet number and the
  // byte total, 8 bytes each.
  uint8_t w[28];
  bp_bnp3_encode_message(BP_BNP3_RESEND_WORD, BP_BNP3_FILLER64, w);
  en_store_be64(w + 12, r->number);
  en_store_be64(w + 20, r->total);
  uint8_t m[32];
  // Built before either write, so a pending termination leaves both channels without a resend
  // request.
  error_stack_t *e = bp_bnp3_format_protected(BP_BNP3_RESEND, BP_BNP3_FILLER32, m);
  if (e != nullptr) return e;
  // The control form repeats the same 16 position bytes and adds a CRC over them, which makes 32
  // bytes.
  memcpy(m + 12, w + 12, 16);
  en_store_be32(m + 28, rs_crc32(0, m + 12, 16));
  e = tr_write(c->tr, c->word, w, sizeof w, true);
  if (e == nullptr) e = tr_write(c->tr, c->control, m, sizeof m, true);
  if (e != nullptr) {
    bp_trans_set_connection_lost(&e);
    return e;
  }
  // The sender starts again from the number it was given, so the data of these menus will not come
  // in the old order.
  r->pending.clear();
  // Hashes of dropped menus were never stored: the next offer asks again.
  r->seen.clear();
  e = store_flush(r->parsed, r->log);
  // Drops what the sender had put on the control channel before it saw the request. Payloads have
  // to be skipped by their exact size, or the acknowledgement would not be found at a word
  // boundary.
  for (bool done = false; e == nullptr && !done;) {
    uint32_t type = 0, value = 0;
    e = bp_bnp3_receive_protected(c, &type, &value);
    if (e != nullptr) break;
    if (type == BP_BNP3_DATA || type == BP_BNP3_DATA_V2) {
      e = bp_bnp3_discard(c->tr, c->control, value);
      if (e != nullptr) {
        es_free(e);
        e = bp_bnp_protocol_error("CC560D16");
      }
    } else if (type == BP_BNP3_FIRST_MENU || type == BP_BNP3_MENU) {
      // The value of a menu word is a record count, so it is multiplied by the record size. For a
      // data word it is already a byte count.
      e = bp_bnp3_discard(c->tr, c->control, value * r->record_size());
      if (e != nullptr) {
        es_free(e);
        e = bp_bnp_protocol_error("286F51DA");
      }
    } else if (type == BP_BNP3_DATA_COUNT) {
    } else if (type == BP_BNP3_RESEND_ACK) {
      done = true;
    } else {
      e = bp_bnp_protocol_error("9021DDA2");
    }
  }
  // The word channel is drained separately, as it has its own acknowledgement. Round words sent
  // earlier are ignored, but an end is an error because the resend is still open.
  for (bool done = false; e == nullptr && !done;) {
    uint32_t type = 0;
    uint64_t value = 0;
    e = bp_bnp3_receive_word(c, &type, &value);
    if (e != nullptr) break;
    if (type == BP_BNP3_RESEND_ACK_WORD) done = true;
    else if (type == BP_BNP3_END) e = bp_bnp_protocol_error("4771B091");
    else if (type != BP_BNP3_ROUND) e = bp_bnp_protocol_error("BA69013B");
  }
  return e;
}

error_stack_t *tag_step(receiver_t *r, uint8_t *tag) {
  uint8_t b[32 + BP_BLOCKLET_HASH_MAX_WIDTH];
  // The peer sends a 32-byte tag field followed by its blob hash of hash_width bytes.
  error_stack_t *e = bp_bnp3_read_exact(r->conn->tr, r->conn->word, b, 32 + r->hash_width, "51BDAA0A");
  if (e != nullptr) return e;
  int64_t mode = bp_settings_get(r->settings, BP_SETTING_BLOB_TAG);
  const uint8_t *answer = sg_answer(r->blob_hash);
  // The hashes are compared in every mode before a tag is chosen, so a transfer with missing or
  // reordered blocklets gives no tag.
  if (memcmp(answer, b + 32, r->hash_width) != 0) return bp_bnp_protocol_error("DBAF1113");
  // At most 32 bytes can be taken, since the tag field is no longer than that. Mode 0 uses the
  // peer's tag, mode 1 our blob hash cut to the shorter width, and other modes leave the tag to
  // the store handle.
  uint64_t width = std::min<uint64_t>(r->tag_width, 32);
  if (mode == 0) memcpy(tag, b, width);
  else if (mode == 1) memcpy(tag, answer, std::min(width, r->hash_width));
  else return bp_handle_store_parsed_sequence_tag(r->parsed, r->log, tag);
  return nullptr;
}

error_stack_t *receive(receiver_t *r, uint8_t *tag) {
  // Done before the first receive, so that it is in force for all control traffic of the transfer.
  bp_bnp3_control_crc_off(r->conn);
  uint32_t type = 0;
  uint64_t value = 0;
  error_stack_t *e = bp_bnp3_receive_word(r->conn, &type, &value);
  if (e != nullptr) return e;
  // The query is optional and switches on the compressed format even if the caller did not ask for
  // it. It can come only before the first round, so the record size does not change between menus.
  if (type == BP_BNP3_COMPRESSION_QUERY) {
    r->compressed = 1;
    e = bp_bnp3_send_word(r->conn, BP_BNP3_COMPRESSION_REPLY, 1);
    if (e == nullptr) e = bp_bnp3_receive_word(r->conn, &type, &value);
    if (e != nullptr) return e;
    if (type != BP_BNP3_ROUND) return bp_bnp_protocol_error("D493744F");
  } else if (type != BP_BNP3_ROUND) {
    return bp_bnp_protocol_error("C991872D");
  }
  if (r->observe != nullptr) {
    bp_bnp_observe_set(r->observe, "BNP3", BP_BNP_OBSERVE_VERSION);
    rs_observe_value(r->observe, "Compressed Blocklets Enabled", r->compressed ? "Yes" : "No", 0);
  }
  for (;;) {
    bool complete = true;
    // A round of zero blocklets skips the data phase and is still answered with the progress
    // total.
    if (value != 0) {
      e = data_round(r, value);
      if (e != nullptr) return e;
      complete = r->cont;
    }
    // Each round is answered once, by progress when it was stored or by a resend when it stopped
    // early. After a resend the next round word gives the new count.
    e = complete ? bp_bnp3_send_word(r->conn, BP_BNP3_PROGRESS, r->total) : request_resend(r);
    if (e == nullptr) e = bp_bnp3_receive_word(r->conn, &type, &value);
    if (e != nullptr) return e;
    if (type == BP_BNP3_END) return tag_step(r, tag);
    if (type != BP_BNP3_ROUND) return bp_bnp_protocol_error("5E6A2B90");
  }
}

}  // namespace

error_stack_t *bp_bnp3_block_receive(transact_t *tr, log_t *log, uint16_t control, uint16_t data,
                                     uint16_t error, uint8_t buffer_flag, uint8_t compressed,
                                     bp_session_handle_t *session,
                                     bp_handle_store_parsed_t *parsed, observe_t *observe,
                                     uint8_t *tag, uint8_t *client_error) {
  // The handle stays the caller's, but it is cancelled here if the transfer fails before it has
  // finished. The receiver object and its connection live only for this call.
  RS_ASSERT(parsed != nullptr, "p_parsed.");
  (void)buffer_flag;
  *client_error = 0;
  BP_LOG(log, 2, "[bp_bnp3_block_receive()] Enter.");
  receiver_t *r = new receiver_t();
  r->session = session;
  r->parsed = parsed;
  r->log = log;
  r->observe = observe;
  r->compressed = compressed;
  r->settings = session != nullptr ? bp_session_handle_get_settings(session) : nullptr;
  // Created before the settings are tested, so the cleanup below can use the connection on every
  // path.
  bp_bnp3_create(tr, control, data, error, 0, &r->conn);
  error_stack_t *e = nullptr;
  if (r->settings == nullptr) {
    e = bp_bnp_protocol_error("9D1B4A91");
  } else {
    r->hash_width = bp_settings_get_hash_width(r->settings);
    r->tag_width = bp_settings_get_tag_width(r->settings);
    uint32_t hash_id = bp_settings_get_hash_function(r->settings);
    r->blob_hash = sg_create(hash_id);
    r->verify = sg_create(hash_id);
    // A negative setting becomes 0 before the conversion, which would otherwise turn it into a
    // huge limit.
    r->max_length = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(r->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)));
    // Both capacities only raise the built-in minimum: a setting of 500 still gives 2046, and 5000
    // gives 5000.
    r->menu_capacity = std::max<int64_t>(bp_settings_get(r->settings, BP_SETTING_BNP3_NEXT_MENU_COUNT), 2046);
    r->sequence_capacity = std::max<int64_t>(bp_settings_get(r->settings, BP_SETTING_BNP3_BLOCKLET_SEQUENCE_COUNT), 128);
    e = receive(r, tag);
  }
  if (e == nullptr && session != nullptr)
    bp_session_handle_add_statistics(session, log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                                     static_cast<int64_t>(r->total));
  // The result of cancelling the store handle is dropped, so the error that ended the transfer is
  // the one returned.
  if (e != nullptr && !bp_handle_store_parsed_is_finished(parsed))
    es_free(bp_handle_store_parsed_cancel(parsed, log));
  // The peer cancelled and has its answer already. Sending a cancel now would also break the
  // assertion in bp_bnp3_send_cancel.
  if (bp_bnp3_is_cancel_pending(r->conn)) {
    if (e != nullptr) es_add(e, "Client reported error.");
    *client_error = 1;
  } else if (e != nullptr && es_get_code(e) != ES_CODE_VD_NETWORK && !bp_bnp3_is_cancelled(r->conn)) {
    // Tells the peer about a failure on this side. Errors with the network code skip this step,
    // and the cancel's own result is freed because e comes first.
    e = first_of(e, bp_bnp3_send_cancel(r->conn, e));
  }
  delete r;
  error_stack_t *end = bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    // Ends both channels on success and failure, except where that was already done. The
    // transaction itself is left to the caller.
    if (!tr->channels[control].eoc_sent) tr_send_eoc(tr, control);
    if (!tr->channels[data].eoc_sent) tr_send_eoc(tr, data);
    return nullptr;
  });
  e = first_of(e, end);
  BP_LOG(log, 2, "[bp_bnp3_block_receive()] Exit.");
  return e;
}

error_stack_t *bp_bnp3_refuse(transact_t *tr, uint16_t control, uint16_t data, uint16_t error,
                              bp_session_handle_t *, bp_handle_store_parsed_t *,
                              const error_stack_t *reason) {
  bp_bnp3_t *c = nullptr;
  bp_bnp3_create(tr, control, data, error, 0, &c);
  error_stack_t *made = reason == nullptr ? es_new(ES_CODE_VD_NETWORK, "Server cancelled BNP transfer.") : nullptr;
  const error_stack_t *sent = reason != nullptr ? reason : made;
  // A completed cancel returns an error equal to the one sent, so equality below means success and
  // becomes null. A different error means that the refusal itself failed, and it goes to the
  // caller.
  error_stack_t *r = bp_bnp3_send_cancel(c, sent);
  if (es_equal(r, sent)) {
    es_free(r);
    r = nullptr;
  }
  // Freed only after the comparison, because sent may point to it.
  es_free(made);
  bp_bnp3_destroy(c);
  return r;
}

// The dispatch object's target side works on the protocol id alone.
error_stack_t *bp_bnp_receive(uint32_t protocol, log_t *log, transact_t *tr, uint16_t control,
                              uint16_t data, uint16_t error, uint8_t buffer_flag,
                              uint8_t compressed, bp_session_handle_t *session,
                              bp_handle_store_parsed_t *parsed, observe_t *observe, uint8_t *tag,
                              uint8_t *client_error) {
  RS_ASSERT(protocol == BP_BNP_VERSION_BNP3, "Invalid BNP version.");
  return bp_bnp3_block_receive(tr, log, control, data, error, buffer_flag, compressed, session,
                               parsed, observe, tag, client_error);
}

error_stack_t *bp_bnp_refuse(uint32_t protocol, transact_t *tr, uint16_t control, uint16_t data,
                             uint16_t error, bp_session_handle_t *session,
                             bp_handle_store_parsed_t *parsed, const error_stack_t *reason) {
  RS_ASSERT(protocol == BP_BNP_VERSION_BNP3, "Invalid BNP version.");
  return bp_bnp3_refuse(tr, control, data, error, session, parsed, reason);
}
