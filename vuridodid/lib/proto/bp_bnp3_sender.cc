// bp_bnp3_sender: blocks, rounds, menus and data of a BNP3 source.
#include "vuridodid/lib/proto/bp_bnp3_sender.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/proto/bp_bnp3.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Sends one BLOB to a BNP3 target and ends with the tag and a hash over the blocklets' hashes.
// Streamed bytes gather in the sender's block, are cut into blocklets and go to do_round, which
// offers them in menus and sends data for those the target asks for. A stored BLOB takes the same
// path when its settings differ from the target's; otherwise its blocklet list is offered
// directly. blocklet_base and byte_offset hold the position in the BLOB, and a resend request
// moves them back, so the hash of hashes has to be rewound with them. Callers create a sender,
// then either send blocks and finish, or send a stored BLOB, which finishes by itself.
constexpr uint64_t kDefaultBlock = 0x1400000;
constexpr uint32_t kMaxFirstMenu = 4096;

// A setting of zero or below counts as unset and takes the fallback, as does a null settings
// object. Counts read through here with a positive fallback are therefore at least 1, which the
// loops in run_at and do_round need to move forward.
uint64_t setting_or(const bp_settings_t *s, uint32_t id, uint64_t fallback) {
  if (s == nullptr) return fallback;
  int64_t v = bp_settings_get(s, id);
  return v > 0 ? static_cast<uint64_t>(v) : fallback;
}

// Worked out at each use because blob_send_without_parse may clear v2 after the target's
// compression reply, and the width of a record changes with it.
uint64_t record_size(const bp_bnp3_sender_t *s) {
  return s->v2 ? bp_parsed_blocklet_header_size_v2(s->hash_width)
               : bp_parsed_blocklet_header_size_v1(s->hash_width);
}

// A transaction exception inside a raising read becomes the connection loss.
template <class F> error_stack_t *guarded(bp_bnp3_sender_t *s, F body) {
  return bp_trans_client_guard(s->conn->tr, [&](error_stack_t **) { return body(); });
}

// Offers size blocklets from window number first on: a 12-byte header, then one record of slot
// bytes for each. The header's value is the count of blocklets, not a byte length.
error_stack_t *send_menu(bp_bnp3_sender_t *s, uint32_t type, uint64_t size, uint64_t first) {
  uint64_t slot = record_size(s);
  s->message.resize(12 + size * slot);
  error_stack_t *e = bp_bnp3_format_protected(type, static_cast<uint32_t>(size), s->message.data());
  if (e != nullptr) return e;
  for (uint64_t i = 0; i < size; i++) {
    uint8_t *p = s->message.data() + 12 + i * slot;
    bp_bnp_retrieve_write_record(s->retrieve, first + i, s->v2 != 0, p, slot);
    // Each offered hash enters the hash of hashes here, in offer order, whether or not its data is
    // later requested. A blocklet offered twice would count twice, so after a resend the hash is
    // rebuilt up to the resend point before menus go out again.
    sg_block(s->hash_of_hashes, bp_bnp_retrieve_hash(s->retrieve, first + i), s->hash_width);
  }
  s->counts.menus++;
  e = tr_write(s->conn->tr, s->conn->control, s->message.data(), s->message.size(), true);
  if (e != nullptr) bp_trans_set_connection_lost(&e);
  return e;
}

// A reply of L status bytes and their CRC; it must answer the oldest
// menu still awaiting one, byte for byte 0 or 1.
error_stack_t *receive_menu(bp_bnp3_sender_t *s, uint32_t length) {
  // Checked before the allocation below, so the peer's length can size the buffer only to a menu
  // that this side sent itself.
  if (s->awaited.empty() || s->awaited.front() != length)
    return bp_bnp_protocol_error("B55734D2");
  transact_t *tr = s->conn->tr;
  uint32_t control = s->conn->control;
  std::vector<uint8_t> status(static_cast<size_t>(length) + 4);
  error_stack_t *e = guarded(s, [&]() -> error_stack_t * {
    // The take needs the whole reply to have arrived: the status bytes and the four CRC bytes.
    if (!tr_wait_available(tr, control, static_cast<uint64_t>(length) + 4))
      return bp_bnp_protocol_error("1F7840BC");
    tr_channel_take(tr, control, status.data(), status.size());
    return nullptr;
  });
  if (e != nullptr) return e;
  // The CRC is big endian, stands after the status bytes and covers just those.
  uint32_t crc = en_load_be32(status.data() + length);
  if (rs_crc32(0, status.data(), length) != crc) return bp_bnp_protocol_error("B55734D2");
  // Later code adds the status bytes up to count the wanted blocklets, so a value above 1 would
  // falsify that count.
  for (uint32_t i = 0; i < length; i++)
    if (status[i] > 1) return bp_bnp_protocol_error("B55734D2");
  // Drops the CRC bytes, so that the vector's size is the menu's blocklet count, by which do_round
  // moves on.
  status.resize(length);
  s->awaited.pop_front();
  s->replies.push_back(std::move(status));
  if (s->outstanding > 0) s->outstanding--;
  return nullptr;
}

// Takes in the menu replies that have arrived. With must_wait it blocks until one message is
// there, then drains the rest without blocking. For a resend it returns with the message's body
// still unread on the control channel, where receive_resend picks it up.
error_stack_t *receive_reply_messages(bp_bnp3_sender_t *s, bool must_wait, bool *resend) {
  for (;;) {
    bool got = false;
    uint32_t type = 0, value = 0;
    error_stack_t *e = bp_bnp3_poll_protected(s->conn, s->conn->control, &got, &type, &value);
    if (e != nullptr) return e;
    if (!got) {
      if (!must_wait) return nullptr;
      s->counts.blocking_waits++;
      e = bp_bnp3_receive_protected(s->conn, &type, &value);
      if (e != nullptr) return e;
    }
    if (type == BP_BNP3_MENU_REPLY) {
      e = receive_menu(s, value);
      if (e != nullptr) return e;
      // One reply is enough for the caller to go on sending data, so the next pass ends as soon as
      // the poll finds nothing.
      must_wait = false;
    } else if (type == BP_BNP3_RESEND) {
      *resend = true;
      return nullptr;
    } else {
      return bp_bnp_protocol_error("690AE192");
    }
  }
}

// One data message of count blocklets from number on (the window's
// numbers), each blocklet's data at its own pointer: a stored blocklet's
// record says whether that is its stored block.
error_stack_t *send_data_message(bp_bnp3_sender_t *s, uint64_t number, uint64_t count, uint64_t bytes) {
  // The V2 flag picks the data form too: each blocklet's record rides
  // with its data.
  const uint64_t record = s->v2 ? record_size(s) : 0;
  // Twelve header bytes, four for the count, then per blocklet an 8-byte number, the V2 record if
  // there is one, and the data. Three blocklets of 3000 bytes in total without records make 16 +
  // 24 + 3000 = 3040 bytes. The bytes argument must be the sum of the blocklets' data lengths, or
  // the copies below would not fit the buffer.
  s->message.resize(16 + count * (8 + record) + bytes);
  uint8_t *p = s->message.data() + 16;
  for (uint64_t j = 0; j < count; j++) {
    const uint64_t n = bp_bnp_retrieve_data_length(s->retrieve, number + j);
    // The wire carries the blocklet's number in the whole BLOB, while number counts within the
    // window. With blocklet_base 500, round_first 0, number 7 and j 2 it is 509. This works
    // because blocklet_base stays put until the round is over.
    en_store_be64(p, s->blocklet_base + (number - s->round_first) + j);
    p += 8;
    if (record != 0) p += bp_bnp_retrieve_write_record(s->retrieve, number + j, true, p, record);
    memcpy(p, bp_bnp_retrieve_data(s->retrieve, number + j), n);
    p += n;
  }
  // The header's length field leaves out the 12 header bytes but includes the count: 3028 for a
  // message of 3040 bytes. It has 32 bits, so a longer body is refused before the cast could cut
  // it short.
  const uint64_t body = s->message.size() - 12;
  if (body > 0xFFFFFFFFu) return es_new(ES_CODE_INTERNAL, "A data message is too long.");
  error_stack_t *e = bp_bnp3_format_protected(s->v2 ? BP_BNP3_DATA_V2 : BP_BNP3_DATA, static_cast<uint32_t>(body),
                                              s->message.data());
  if (e != nullptr) return e;
  en_store_be32(s->message.data() + 12, static_cast<uint32_t>(count));
  e = tr_write(s->conn->tr, s->conn->control, s->message.data(), s->message.size(), false);
  if (e != nullptr) bp_trans_set_connection_lost(&e);
  s->counts.data_bytes += bytes;
  return e;
}

// The length of the run of wanted blocklets at status[i], at most the
// sequence count.
uint64_t run_at(const bp_bnp3_sender_t *s, const std::vector<uint8_t> &status, uint64_t i) {
  uint64_t run = 0;
  while (i + run < status.size() && status[i + run] == 1 && run < s->sequence_count) run++;
  return run;
}

// Runs of consecutive requested blocklets, each in one data message.
error_stack_t *send_blocklet_data_block(bp_bnp3_sender_t *s, const std::vector<uint8_t> &status,
                                        uint64_t first) {
  uint32_t wanted = 0;
  for (uint8_t b : status) wanted += b;
  // The number of wanted blocklets goes ahead of their data, and is sent even when it is zero.
  error_stack_t *e = bp_bnp3_send_protected(s->conn, BP_BNP3_DATA_COUNT, wanted);
  uint64_t total = 0;
  for (uint64_t i = 0; e == nullptr && i < status.size();) {
    if (status[i] == 0) {
      // A blocklet the target already has still moves the offset, because byte_offset is a
      // position in the BLOB and not a count of bytes on the wire.
      total += bp_bnp_retrieve_data_length(s->retrieve, first + i);
      i++;
      continue;
    }
    const uint64_t run = run_at(s, status, i);
    uint64_t bytes = 0;
    for (uint64_t j = 0; j < run; j++) bytes += bp_bnp_retrieve_data_length(s->retrieve, first + i + j);
    e = send_data_message(s, first + i, run, bytes);
    total += bytes;
    i += run;
  }
  // The offset moves once for the whole menu, and not at all when a send failed.
  if (e == nullptr) {
    s->byte_offset += total;
    s->virtual_bytes = s->byte_offset;
  }
  return e;
}

// The same for a stored BLOB: the wanted blocklets' data is read from the
// store, one read serving the runs that fit its buffer.
error_stack_t *send_blocklet_data_stream(bp_bnp3_sender_t *s, const std::vector<uint8_t> &status,
                                         uint64_t first) {
  uint32_t wanted = 0;
  for (uint8_t b : status) wanted += b;
  error_stack_t *e = bp_bnp3_send_protected(s->conn, BP_BNP3_DATA_COUNT, wanted);
  for (uint64_t i = 0; e == nullptr && i < status.size();) {
    const uint64_t number = first + i;
    if (status[i] == 0) {
      // Here the offsets move blocklet by blocklet. byte_offset follows the data length and
      // virtual_bytes the blocklet's length, two values the retrieve object reports separately.
      s->byte_offset += bp_bnp_retrieve_data_length(s->retrieve, number);
      s->virtual_bytes += bp_bnp_retrieve_length(s->retrieve, number);
      bp_bnp3_sender_add_statistics(s, 1, 1, 0, 0);
      i++;
      continue;
    }
    const uint64_t run = run_at(s, status, i);
    BP_LOG(s->log, 2,
           "[send_blocklet_data_stream()] Retrieving %" PRIu64 " blocklets starting from blocklet number %" PRIu64 ".",
           run, number);
    uint64_t got = 0, bytes = 0;
    const uint8_t *data = nullptr;
    // The read may serve fewer blocklets than the run asks for; got says how many, and the loop
    // goes on at i + got. It is also given the statuses from i to the end of the menu, not just
    // the run.
    e = bp_bnp_retrieve_blob_blocklet_data(s->retrieve, number, run, status.data() + i, status.size() - i, &got,
                                           &data, &bytes, s->log);
    if (e != nullptr) break;
    BP_LOG(s->log, 2, "[send_blocklet_data_stream()] Retrieved %" PRIu64 " blocklets.", got);
    e = send_data_message(s, number, got, bytes);
    if (e != nullptr) break;
    s->byte_offset += bytes;
    bp_bnp3_sender_add_statistics(s, got, 0, got, bytes);
    if (s->v2) {
      // With V2 records the length that crossed can differ from the blocklet's input length, so
      // virtual_bytes is summed from the input lengths rather than taken from the byte offset.
      for (uint64_t j = 0; j < got; j++) s->virtual_bytes += bp_bnp_retrieve_input_length(s->retrieve, number + j);
    } else {
      s->virtual_bytes = s->byte_offset;
    }
    i += got;
  }
  return e;
}

// Blocklets first .. first + n - 1 of the window; *resend: a resend
// request arrived on the control channel.
error_stack_t *do_round(bp_bnp3_sender_t *s, uint64_t n, uint64_t first, bool *resend) {
  error_stack_t *e = bp_bnp3_send_word(s->conn, BP_BNP3_ROUND, n);
  if (e != nullptr) return e;
  // send_data_message derives wire numbers from this, so it must be set before any data goes out.
  s->round_first = first;
  // The states used here are 0 before the first round, 1 once rounds have begun, 2 when the last
  // block is being sent and 3 when finished. A final block keeps its 2, so block_send still sees
  // that it is the last.
  if (s->state == 0) s->state = 1;
  uint64_t h = 0, m = 0;
  while (h < n && e == nullptr && !*resend) {
    if (m < n && s->outstanding < s->pending_limit) {
      // A batch never takes the outstanding menus over the limit: with a limit of 18, 17
      // outstanding and a batch of 3, one more menu goes out.
      uint64_t batch = std::min<uint64_t>(s->menu_batch, s->pending_limit - s->outstanding);
      for (uint64_t b = 0; b < batch && e == nullptr; b++) {
        bool first_menu = m == 0 && s->first_menu_count != 0;
        // For n = 1000, a first menu count of 128 and a next count of 2046, the round offers 128
        // and then 872 blocklets; the following size is 0 and ends the batch.
        uint64_t size = first_menu ? std::min<uint64_t>(n, s->first_menu_count)
                                   : std::min<uint64_t>(n - m, s->next_menu_count);
        if (size == 0) break;
        e = send_menu(s, first_menu ? BP_BNP3_FIRST_MENU : BP_BNP3_MENU, size, first + m);
        if (e != nullptr) break;
        if (first_menu) {
          // A first menu gets no reply, so an all-wanted one is queued in its place. It opens the
          // round, so it stands ahead of the real replies and the queue keeps menu order. It
          // counts neither as awaited nor as outstanding.
          s->replies.emplace_back(size, 1);
          s->counts.first_menu_blocklets += size;
          for (uint64_t i = 0; i < size; i++)
            s->counts.first_menu_data += bp_bnp_retrieve_data_length(s->retrieve, first + m + i);
        } else {
          s->outstanding++;
          s->awaited.push_back(size);
          s->counts.most_outstanding = std::max(s->counts.most_outstanding, s->outstanding);
        }
        m += size;
      }
      if (e != nullptr) break;
    }
    // Blocks only when there is nothing else to do: no reply is queued, and either all menus are
    // out or the limit is reached. Waiting earlier would idle the connection while data or menus
    // could still be sent.
    bool must_wait = s->replies.empty() && (m == n || s->outstanding >= s->pending_limit);
    e = receive_reply_messages(s, must_wait, resend);
    if (e != nullptr || *resend) break;
    if (!s->replies.empty()) {
      std::vector<uint8_t> status = std::move(s->replies.front());
      s->replies.pop_front();
      // With a reader open the data has to be read from the store; without one it is already in
      // memory from the parse. The queue is in menu order, so this reply's first blocklet is first
      // + h.
      e = bp_bnp_retrieve_has_reader(s->retrieve) ? send_blocklet_data_stream(s, status, first + h)
                                                  : send_blocklet_data_block(s, status, first + h);
      h += status.size();
    }
  }
  if (!s->replies.empty() && e == nullptr && !*resend) e = bp_bnp_protocol_error("C85003B1");
  // Menus still in flight are void after a resend or an error. Left in place, they would be
  // matched against replies to the next round's menus.
  if (!s->replies.empty() || *resend || e != nullptr) {
    s->replies.clear();
    s->awaited.clear();
    s->outstanding = 0;
  }
  if (e == nullptr && !*resend) s->blocklet_base += h;
  return e;
}

// Reads the target's progress words until they reach byte_offset. With an offset of 5000, a word
// of 2000 is passed over and one of 5000 ends the wait; a larger one claims bytes that were not
// sent and is an error. A resend word ends the wait too, its body left for receive_resend.
error_stack_t *check_previous_transmission(bp_bnp3_sender_t *s, bool *resend) {
  if (!s->progress_pending) return nullptr;
  // Cleared before reading, so a second call for the same transmission returns at once instead of
  // waiting for words that will not come. Each new pass over the data sets it again.
  s->progress_pending = 0;
  for (;;) {
    uint32_t type = 0;
    uint64_t value = 0;
    error_stack_t *e = bp_bnp3_receive_word(s->conn, &type, &value);
    if (e != nullptr) return e;
    if (type == BP_BNP3_RESEND_WORD) {
      *resend = true;
      return nullptr;
    }
    if (type != BP_BNP3_PROGRESS) return bp_bnp_protocol_error("7BA49120");
    if (value > s->byte_offset) return bp_bnp_protocol_error("C009DB17");
    if (value == s->byte_offset) return nullptr;
  }
}

// A resend request arrives on both channels, and on_control tells where it was noticed. The body
// is read there first, then the other channel is read up to its own copy, so that both stand right
// behind the request. The acknowledgement then goes out on both as well.
error_stack_t *receive_resend(bp_bnp3_sender_t *s, bool on_control) {
  bp_bnp3_t *c = s->conn;
  transact_t *tr = c->tr;
  uint8_t b[20];
  // The control channel's body is two 8-byte values and a CRC; the word channel's has no CRC and
  // is four bytes shorter.
  error_stack_t *e = bp_bnp3_read_exact(tr, on_control ? c->control : c->word, b,
                                        on_control ? 20 : 16, "F05710B2");
  if (e != nullptr) return e;
  s->blocklet_base = en_load_be64(b);
  s->byte_offset = en_load_be64(b + 8);
  s->counts.resends++;
  BP_LOG(s->log, 2, "[receive_resend()] Received resend on blocklet number %" PRIu64 ".",
         s->blocklet_base);
  // Each resend enlarges the first menu, whose data goes out without being asked for: 0 becomes
  // 128, then 256, 512 and so on up to 4096. This also turns first menus back on after they were
  // disabled.
  s->first_menu_count = s->first_menu_count == 0 ? 128 : std::min(2 * s->first_menu_count, kMaxFirstMenu);
  if (on_control) {
    if (rs_crc32(0, b, 16) != en_load_be32(b + 16)) return bp_bnp_protocol_error("A5532107");
    for (;;) {
      uint32_t type = 0;
      uint64_t value = 0;
      e = bp_bnp3_receive_word(c, &type, &value);
      if (e != nullptr) return e;
      // Progress words ahead of the resend word speak of the transmission that is being given up,
      // so they are skipped.
      if (type == BP_BNP3_PROGRESS) continue;
      if (type != BP_BNP3_RESEND_WORD) return bp_bnp_protocol_error("34801892");
      // This copy is read just to clear the channel; the position was already taken from the first
      // one.
      e = bp_bnp3_read_exact(tr, c->word, b, 16, "A9AA1BF8");
      break;
    }
  } else {
    for (;;) {
      uint32_t type = 0, value = 0;
      e = bp_bnp3_receive_protected(c, &type, &value);
      if (e != nullptr) return e;
      if (type == BP_BNP3_MENU_REPLY) {
        // Replies to menus of the abandoned pass are thrown away unread: value status bytes and
        // their 4-byte CRC.
        e = bp_bnp3_discard(tr, c->control, static_cast<uint64_t>(value) + 4);
        if (e != nullptr) return e;
        continue;
      }
      if (type != BP_BNP3_RESEND) return bp_bnp_protocol_error("F8810023");
      e = bp_bnp3_read_exact(tr, c->control, b, 20, "B447B1EE");
      break;
    }
  }
  if (e != nullptr) return e;
  e = bp_bnp3_send_protected(c, BP_BNP3_RESEND_ACK, BP_BNP3_FILLER32);
  if (e == nullptr) e = bp_bnp3_send_word(c, BP_BNP3_RESEND_ACK_WORD, BP_BNP3_FILLER64);
  return e;
}

// Parses the block, which holds carried bytes from the last one followed by fresh new ones, and
// sends its blocklets until the target confirms them all. The block can be dropped after success,
// because a resend is served here, while its data is still in memory.
error_stack_t *parse_and_send_block(bp_bnp3_sender_t *s, uint64_t carried, uint64_t fresh) {
  // byte_offset and blocklet_base as they stood at the block's start. A resend overwrites both
  // members, and the new values are measured against these.
  uint64_t b0 = s->byte_offset;
  uint64_t base0 = s->blocklet_base;
  bool final = s->state == 2;
  uint64_t tail = 0, j = 0;
  error_stack_t *e = bp_bnp_retrieve_parse(s->retrieve, s->parser, s->block.data(), fresh, carried,
                                           final, &tail, &j);
  if (e != nullptr) return e;
  // A tail as long as the whole input would come back as the next block's carry with no blocklet
  // cut, and the sender would never get on. The last block must leave no tail, since no later
  // block would take it.
  RS_ASSERT(final || tail < carried + fresh, "No parse progress.");
  RS_ASSERT(!final || tail == 0, "Unparsed data left.");
  // The uncut end is copied because the caller clears the block afterwards. With 100 carried and
  // 900 fresh bytes and a tail of 50, these are bytes 950 to 999.
  s->carry.assign(reinterpret_cast<const char *>(s->block.data()) + carried + fresh - tail, tail);
  // The hash as it was before this block's menus. do_round adds to it as it offers, so each resend
  // starts again from a copy of this state.
  signature_t *h0 = sg_copy(s->hash_of_hashes);
  uint64_t k = 0;
  for (;;) {
    s->progress_pending = 1;
    bool resend_control = false, resend_word = false;
    // The first pass offers all j blocklets; after a resend, those from k on. Progress is awaited
    // only if the round itself brought no resend.
    e = do_round(s, j - k, k, &resend_control);
    if (e == nullptr && !resend_control) e = check_previous_transmission(s, &resend_word);
    if (e != nullptr || (!resend_control && !resend_word)) break;
    e = receive_resend(s, resend_control);
    if (e != nullptr) break;
    // The resend point must be a blocklet boundary of this block.
    sg_destroy(s->hash_of_hashes);
    s->hash_of_hashes = sg_copy(h0);
    // An offset before this block cannot be served, since that data is gone. The maximum value is
    // a sum the walk below will not reach, so such a request ends in the error.
    uint64_t want = s->byte_offset >= b0 ? s->byte_offset - b0 : UINT64_MAX;
    uint64_t sum = 0;
    k = 0;
    // Walks to the resend point and folds in the hashes before it. With lengths 100, 200 and 300,
    // a block starting at 1000 and a requested offset of 1300, it stops at k = 2, and the
    // requested blocklet number must then be base0 + 2.
    while (k < j && sum < want) {
      sg_block(s->hash_of_hashes, bp_bnp_retrieve_hash(s->retrieve, k), s->hash_width);
      sum += bp_bnp_retrieve_data_length(s->retrieve, k);
      k++;
    }
    if (sum != want || s->blocklet_base != base0 + k) {
      e = bp_bnp_protocol_error("3F1C7A05");
      es_add(e, "The resend point is not a blocklet boundary of the current block.");
      break;
    }
  }
  sg_destroy(h0);
  return e;
}

// Collects bytes into the block and sends each full one. A call that does not fill the block
// returns with its bytes kept for the next call, unless state 2 marks the end of the BLOB. The
// input is copied, so the caller's buffer need not outlive the call.
error_stack_t *block_send(bp_bnp3_sender_t *s, const uint8_t *data, uint64_t length) {
  RS_ASSERT(!bp_bnp3_sender_is_finished(s), "BNP already finished or cancelled.");
  s->blocks_sent = 1;
  // The data hash takes the input once as it comes in, before any cutting, so resends do not
  // disturb it.
  if (s->data_hash != nullptr && length > 0) sg_block(s->data_hash, data, length);
  error_stack_t *e = nullptr;
  // Created with the first block rather than with the sender, so that a filter mode set in between
  // still takes effect.
  if (s->parser == nullptr) {
    e = bp_blob_parser_create(s->settings, s->partitioner, nullptr, false, s->log,
                              s->filter_mode, nullptr, &s->parser);
  }
  if (e == nullptr) {
    bp_bnp3_control_crc_off(s->conn);
    e = bp_bnp3_send_version(s->conn);
  }
  uint64_t used = 0;
  while (e == nullptr) {
    // A new block starts with the last one's uncut tail. The flag stays set across calls while the
    // block fills, so the tail is put in front just once.
    if (!s->carried_known) {
      RS_ASSERT(s->block.empty(), "Unexpected unsent data.");
      s->block.assign(s->carry.begin(), s->carry.end());
      s->carried = s->carry.size();
      s->carry.clear();
      s->carried_known = true;
    }
    // The inner minimum keeps the subtraction from wrapping if the block already holds more than
    // block_size. With a block size of 1000, 700 bytes held and 500 offered, 300 are taken and 200
    // wait for the next pass.
    uint64_t n = std::min<uint64_t>(s->block_size - std::min<uint64_t>(s->block.size(), s->block_size),
                                    length - used);
    s->block.insert(s->block.end(), data + used, data + used + n);
    used += n;
    if (s->state != 2 && s->block.size() < s->block_size) return nullptr;
    e = parse_and_send_block(s, s->carried, s->block.size() - s->carried);
    s->block.clear();
    s->carried_known = false;
    if (used >= length) break;
  }
  // The target is told of a local failure unless the transfer is already cancelled or the error is
  // of the network kind. The outcome of the cancel is dropped so that the first error is the one
  // returned.
  if (e != nullptr && !bp_bnp3_is_cancelled(s->conn) && es_get_code(e) != ES_CODE_VD_NETWORK)
    es_free(bp_bnp3_send_cancel(s->conn, e));
  return e;
}

}  // namespace

void bp_bnp3_sender_check(const bp_bnp3_sender_t *s) {
  RS_ASSERT(s != nullptr, "NULL.");
  RS_ASSERT(s->magic1 == BP_BNP3_SENDER_MAGIC1, "Magic 1.");
  RS_ASSERT(s->magic2 == BP_BNP3_SENDER_MAGIC2, "Magic 2.");
}

// Tells whether a stored BLOB has to be read back and cut again. Different blocklet lengths or
// another hash function give other blocklets or other hashes, so the stored list would be of no
// use to the target.
bool bp_bnp3_settings_differ(const bp_settings_t *source, const bp_settings_t *settings) {
  static const uint32_t ids[] = {BP_SETTING_MINIMUM_BLOCKLET_LENGTH, BP_SETTING_MEAN_BLOCKLET_LENGTH,
                                 BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, BP_SETTING_HASH_FUNCTION};
  for (uint32_t id : ids)
    if (bp_settings_get(source, id) != bp_settings_get(settings, id)) return true;
  // A different tag setting matters only if the target's is 0, for that tag is a hash over the
  // BLOB's bytes, which must be read to compute it. In mode 1 the tag is the hash of hashes, which
  // offering the stored list yields anyway.
  return bp_settings_get(source, BP_SETTING_BLOB_TAG) != bp_settings_get(settings, BP_SETTING_BLOB_TAG) &&
         bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 0;
}

// The settings are copied, but tr, observe and log are kept as pointers and must outlive the
// sender. On failure *out stays null and nothing is left for the caller to free.
error_stack_t *bp_bnp3_sender_create(transact_t *tr, uint16_t control, uint16_t word,
                                     uint16_t error, const bp_settings_t *settings,
                                     const bp_settings_t *source_settings, uint64_t shift,
                                     uint8_t filter_mode, uint8_t v2, uint8_t compressed,
                                     observe_t *observe, log_t *log, bp_bnp3_sender_t **out) {
  *out = nullptr;
  if (shift != 0) return es_new(ES_CODE_VD_INTERNAL, "Shift is not currently supported for BNP3.");
  if (compressed && !v2)
    return es_new(ES_CODE_VD_INTERNAL, "BNP3 V2 must be used when transferring compressed blocklets.");
  bp_bnp3_sender_t *s = new bp_bnp3_sender_t();
  s->magic1 = BP_BNP3_SENDER_MAGIC1;
  s->magic2 = BP_BNP3_SENDER_MAGIC2;
  bp_bnp3_create(tr, control, word, error, 0x31000, &s->conn);
  s->settings = bp_settings_create();
  bp_settings_copy(settings, s->settings);
  s->partitioner = bp_bnp_create_blocklet_parser(settings);
  s->filter_mode = filter_mode;
  s->v2 = v2;
  s->compressed = compressed;
  s->not_started = 1;
  s->hash_width = static_cast<uint32_t>(bp_settings_get_hash_width(settings));
  s->tag_mode = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BLOB_TAG));
  uint32_t hash_id = bp_settings_get_hash_function(settings);
  // Only tag mode 0 needs a hash over the plain bytes; otherwise the pointer stays null and
  // block_send skips the work.
  if (s->tag_mode == 0) s->data_hash = sg_create(hash_id);
  s->hash_of_hashes = sg_create(hash_id);
  const bp_settings_t *src = source_settings;
  s->first_menu_count = static_cast<uint32_t>(setting_or(src, BP_SETTING_BNP3_FIRST_MENU_COUNT, 128));
  s->next_menu_count = setting_or(src, BP_SETTING_BNP3_NEXT_MENU_COUNT, 2046);
  s->sequence_count = setting_or(src, BP_SETTING_BNP3_BLOCKLET_SEQUENCE_COUNT, 128);
  s->pending_limit = setting_or(src, BP_SETTING_BNP3_PENDING_MENU_COUNT, 18);
  s->menu_batch = static_cast<uint32_t>(setting_or(src, BP_SETTING_BNP3_MENU_BATCH_COUNT, 3));
  s->blocklets_per_round = setting_or(src, BP_SETTING_BNP3_BLOCKLETS_PER_ROUND_COUNT, 32768);
  const uint64_t max = setting_or(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 0);
  const uint64_t p = bp_blob_parser_buffer_size(settings);
  // Room for the framing of one full data message: 16 bytes plus an 8-byte number per blocklet, so
  // 1040 for a sequence count of 128.
  const uint64_t room = s->sequence_count * 8 + 16;
  uint64_t buffer = 0;
  if (src == nullptr) {
    s->reparse = 1;
    // The larger of the default and p + max.
    s->block_size = p + max > kDefaultBlock - 1 ? p + max : kDefaultBlock;
  } else {
    s->reparse = bp_bnp3_settings_differ(src, settings);
    const uint64_t source_buffer = setting_or(src, BP_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, 0);
    const uint64_t retrieve_buffer = setting_or(src, BP_SETTING_RETRIEVE_BUFFER_SIZE, 0);
    // What the source buffer has beyond the retrieve buffer and a reserve of 0xA00000, or 0 where
    // the unsigned subtraction would wrap. When cutting again, a source buffer of 0x3000000 and a
    // retrieve buffer of 0x800000 leave 0x1E00000: the block takes 0x1400000, and the other
    // 0xA00000 go to the retrieve buffer.
    uint64_t excess = source_buffer >= retrieve_buffer && source_buffer - retrieve_buffer >= 0xA00000
                          ? source_buffer - retrieve_buffer - 0xA00000
                          : 0;
    if (!s->reparse) {
      s->block_size = 0x40000;
    } else if (excess <= kDefaultBlock) {
      s->block_size = excess;
      excess = 0;
    } else {
      s->block_size = kDefaultBlock;
      excess -= kDefaultBlock;
    }
    const uint64_t source_max = setting_or(src, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 0);
    // However small the configured buffers are, a block must hold p + max bytes and the source's
    // largest blocklet.
    s->block_size = std::max({s->block_size, p + max, source_max});
    // At least one of the source's largest blocklets plus the message framing has to fit.
    buffer = std::max(excess + retrieve_buffer, source_max + room);
  }
  s->retrieve = bp_bnp_retrieve_create(room, buffer, s->settings, log);
  s->observe = observe;
  s->log = log;
  error_stack_t *e = nullptr;
  // Tested only after the sender is fully built, so that destroy can take it apart like any other;
  // destroy accepts a null partitioner.
  if (s->partitioner == nullptr) e = es_new(ES_CODE_VD_BAD_SETTINGS, "Unknown blocklet parser.");
  if (e != nullptr) {
    bp_bnp3_sender_destroy(s);
    return e;
  }
  if (observe != nullptr) rs_observe_value(observe, "Compressed Blocklets Enabled", "No", 0);
  *out = s;
  return nullptr;
}

// Null is accepted. The parser was created with a pointer to the partitioner, so it goes first.
// The magics are overwritten before the memory is released, so that a later check of a stale
// pointer can fail.
void bp_bnp3_sender_destroy(bp_bnp3_sender_t *s) {
  if (s == nullptr) return;
  bp_bnp3_sender_check(s);
  es_free(bp_bnp_observe_remove_all(s->observe));
  if (s->parser != nullptr) bp_blob_parser_destroy(s->parser);
  if (s->partitioner != nullptr) blocklet_parser_free(s->partitioner);
  bp_settings_destroy(s->settings);
  if (s->data_hash != nullptr) sg_destroy(s->data_hash);
  sg_destroy(s->hash_of_hashes);
  es_free(s->first_error);
  bp_bnp_retrieve_destroy(s->retrieve);
  bp_bnp3_destroy(s->conn);
  s->magic1 = BP_BNP3_SENDER_MAGIC1_DEAD;
  s->magic2 = BP_BNP3_SENDER_MAGIC2_DEAD;
  delete s;
}

// Success does not mean that the data has gone out: bytes that do not fill a block wait for the
// next call or for finish. The first call also fixes the filter mode.
error_stack_t *bp_bnp3_sender_send_block(bp_bnp3_sender_t *s, const void *data, uint64_t length) {
  bp_bnp3_sender_check(s);
  s->not_started = 0;
  bp_bnp3_sender_observe_version(s);
  return block_send(s, static_cast<const uint8_t *>(data), length);
}

// Sends what is left, waits for the target's progress and ends with the tag and the hash of
// hashes. If *resend comes back true with no error, nothing was finished: the position has been
// moved back, and the caller must send again from blocklet_base. Resends during a streamed block
// are settled inside parse_and_send_block and do not show up here.
error_stack_t *bp_bnp3_sender_finish(bp_bnp3_sender_t *s, bool *resend) {
  bp_bnp3_sender_check(s);
  *resend = false;
  RS_ASSERT(!bp_bnp3_sender_is_finished(s), "BNP already finished or cancelled.");
  bp_bnp3_control_crc_off(s->conn);
  error_stack_t *e = nullptr;
  // A stored BLOB's rounds have sent it all: no final block.
  if (s->blocks_sent || s->state == 0) {
    // State 2 makes block_send parse and send a partly filled block. With nothing sent before,
    // this gives an empty BLOB its one round of zero blocklets.
    s->state = 2;
    e = block_send(s, nullptr, 0);
  }
  if (e == nullptr) e = check_previous_transmission(s, resend);
  // The request was seen on the word channel, so its body is read from there.
  if (e == nullptr && *resend) return receive_resend(s, false);
  if (e != nullptr) return e;
  // The tag goes out in a fixed field of 32 bytes; a shorter one is followed by zeros.
  uint8_t field[32] = {0};
  uint32_t width = std::min<uint32_t>(s->hash_width, 32);
  std::vector<uint8_t> of_hashes(sg_answer(s->hash_of_hashes), sg_answer(s->hash_of_hashes) + width);
  if (s->tag_mode == 1) {
    memcpy(field, of_hashes.data(), width);
  } else if (s->tag_mode == 0) {
    RS_ASSERT(s->data_hash != nullptr || !s->stored_tag.empty(), "No tag to send.");
    // A BLOB sent from its stored list has no data hash, as its bytes were never read through; the
    // tag it is stored under is sent instead.
    if (s->data_hash != nullptr) memcpy(field, sg_answer(s->data_hash), width);
    else memcpy(field, s->stored_tag.data(), std::min<size_t>(32, s->stored_tag.size()));
  } else {
    memcpy(field, "N/A", 3);
  }
  e = bp_bnp3_send_word(s->conn, BP_BNP3_END, 1);
  // After the end word come the 32-byte tag field and then the hash of hashes in its own width,
  // which the target compares with its running hash.
  if (e == nullptr) e = tr_write(s->conn->tr, s->conn->word, field, 32, true);
  if (e == nullptr) e = tr_write(s->conn->tr, s->conn->word, of_hashes.data(), width, true);
  if (e != nullptr) {
    bp_trans_set_connection_lost(&e);
    return e;
  }
  if (s->observe != nullptr) {
    char text[128];
    get_virtual_bytes_sent(s, text);
    bp_bnp_observe_set(s->observe, text, BP_BNP_OBSERVE_PRE_DEDUP_TX);
    bp_bnp_observe_set(s->observe, text, BP_BNP_OBSERVE_PRE_DEDUP_SIZE);
    bp_bnp3_get_bytes_received(s->conn, text);
    bp_bnp_observe_set(s->observe, text, BP_BNP_OBSERVE_ACTUAL_RX);
    bp_bnp3_get_bytes_transmitted(s->conn, text);
    bp_bnp_observe_set(s->observe, text, BP_BNP_OBSERVE_ACTUAL_TX);
  }
  // From here on is_finished is true, and further sends or a second finish fail their assertion.
  s->state = 3;
  return nullptr;
}

namespace {

// The stored BLOB's bytes read back and sent as a store's stream would be,
// so a target that cuts blocklets differently still gets its own cuts.
error_stack_t *blob_send_with_parse(bp_bnp3_sender_t *s, log_t *log, const bp_stored_blob_source_t *source,
                                    const uint8_t *tag, uint64_t length) {
  // At least one byte, so that an empty BLOB still makes a read: it returns 0, fewer than asked,
  // and leads straight to finish.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(1, std::min(s->block_size, length))));
  void *stream = nullptr;
  uint64_t stored = 0, sent = 0;
  const bp_stored_blob_ops_t *ops = source->ops;
  error_stack_t *e = ops->open(source->session, log, tag, ops->tag_width(source->session), &stream, &stored);
  if (e == nullptr && stored != length)
    e = es_new(ES_CODE_VD_INTERNAL, "The stored BLOB holds %llu bytes, not %llu.", static_cast<unsigned long long>(stored),
               static_cast<unsigned long long>(length));
  while (e == nullptr) {
    uint64_t got = 0;
    BP_LOG(log, LOG_LEVEL_DEBUG, "[blob_send_with_parse()] Retrieving.");
    e = ops->read(stream, log, buffer.data(), buffer.size(), &got);
    if (e == nullptr && got > buffer.size()) e = es_new(ES_CODE_VD_INTERNAL, "The store read more than was asked.");
    // A short read before the end would send a shorter BLOB under the tag.
    if (e == nullptr && got < buffer.size() && sent + got != stored)
      e = es_new(ES_CODE_VD_INTERNAL, "The stored BLOB ended at %llu of its %llu bytes.",
                 static_cast<unsigned long long>(sent + got), static_cast<unsigned long long>(stored));
    sent += got;
    BP_LOG(log, LOG_LEVEL_DEBUG, "[blob_send_with_parse()] Retrieved.");
    if (e == nullptr && got > 0) e = block_send(s, buffer.data(), got);
    // A full buffer means there may be more. If the length is an exact multiple of the buffer, one
    // more read returns 0 and ends the loop. An error leaves through the loop condition.
    if (e != nullptr || got == buffer.size()) continue;
    bool resend = false;
    e = bp_bnp3_sender_finish(s, &resend);
    // The stream has been read past and its blocks are dropped, so a resend at this point cannot
    // be served and becomes an error.
    if (e == nullptr && resend) {
      e = es_new(ES_CODE_VD_NETWORK, "Internal reference #6AC4B9EE");
      es_add(e, "Received a resend request while attempting to finish a BNP transaction.");
      es_add(e, "Error detected in the BNP protocol.");
    }
    break;
  }
  // The stream is closed after failures as well; an error from closing is reported only if there
  // was none before.
  if (stream != nullptr) {
    error_stack_t *c = ops->close(stream, log);
    if (e == nullptr) e = c;
    else es_free(c);
  }
  return e;
}

// The hash of hashes, virtual bytes and byte offset of blocklets
// 0 .. base - 1 again, after a resend to base; the target's byte offset
// must be theirs (at most theirs, when blocklets may have crossed
// compressed).
error_stack_t *rebuild_to_resend_point(bp_bnp3_sender_t *s) {
  const uint64_t base = s->blocklet_base;
  if (base > bp_bnp_retrieve_get_count(s->retrieve)) {
    error_stack_t *e = bp_bnp_protocol_error("3F1C7A05");
    es_add(e, "The resend point is past the stored BLOB's blocklets.");
    return e;
  }
  sg_reset(s->hash_of_hashes);
  s->virtual_bytes = 0;
  uint64_t bytes = 0, done = 0;
  while (done < base) {
    uint64_t loaded = 0;
    // Loads the listing in steps: for a base of 40000 and 32768 blocklets per round, it asks for
    // 32768 and then for 7232.
    error_stack_t *e = bp_bnp_retrieve_load_info(s->retrieve, std::min(s->blocklets_per_round, base - done),
                                                 &loaded, s->log);
    if (e != nullptr) return e;
    for (uint64_t i = 0; i < loaded; i++) {
      sg_block(s->hash_of_hashes, bp_bnp_retrieve_hash(s->retrieve, done + i), s->hash_width);
      s->virtual_bytes += bp_bnp_retrieve_length(s->retrieve, done + i);
      bytes += bp_bnp_retrieve_data_length(s->retrieve, done + i);
    }
    done += loaded;
  }
  // The target counts a blocklet that crossed as its stored block by that
  // block's length, which the listing does not give: then the plain bytes
  // only bound the target's count.
  if (s->compressed ? s->byte_offset > bytes : s->byte_offset != bytes) {
    error_stack_t *e = bp_bnp_protocol_error("3F1C7A05");
    es_add(e, "The resend point is not a blocklet boundary of the stored BLOB.");
    return e;
  }
  return nullptr;
}

// The stored blocklet list offered as it is, in rounds; after a resend the
// reader opens again and the rounds go on from the resend point.
error_stack_t *blob_send_without_parse(bp_bnp3_sender_t *s, log_t *log, const bp_stored_blob_source_t *source,
                                       const uint8_t *tag) {
  const uint32_t width = source->ops->tag_width(source->session);
  s->stored_tag.assign(tag, tag + width);
  // The stored tag stands in for the data hash, which would cover no bytes on this path. Finish
  // picks the tag by whether this pointer is null.
  if (s->data_hash != nullptr) sg_destroy(s->data_hash);
  s->data_hash = nullptr;
  error_stack_t *e = nullptr;
  if (s->v2) {
    // Compression holds only if the target agrees to it. The V2 form is then kept or dropped to
    // match, which must happen before the first menu fixes a record size.
    s->compressed = 0;
    e = bp_bnp3_send_word(s->conn, BP_BNP3_COMPRESSION_QUERY, 0);
    uint32_t type = 0;
    uint64_t value = 0;
    if (e == nullptr) e = bp_bnp3_receive_word(s->conn, &type, &value);
    if (e == nullptr && type != BP_BNP3_COMPRESSION_REPLY) e = bp_bnp_protocol_error("4F897CED");
    if (e == nullptr && value != 0) s->compressed = 1;
    s->v2 = s->compressed;
  }
  if (s->observe != nullptr) {
    bp_bnp_observe_tag(s->observe, tag, width);
    rs_observe_value(s->observe, "Compressed Blocklets Enabled", s->compressed ? "Yes" : "No", 0);
  }
  uint64_t rounds = 0;
  // One pass per opening of the reader. A resend closes it and begins another pass, with the hash
  // and byte counts rebuilt; any other outcome leaves the loop.
  for (bool again = false; e == nullptr; again = true) {
    s->progress_pending = 1;
    BP_LOG(log, 2, "[blob_send_without_parse()] Initialise.");
    // Agreed compressed, blocklets stored with the target's codec cross as
    // they are stored.
    e = bp_bnp_retrieve_open(s->retrieve, source, !s->compressed, tag, log);
    if (e == nullptr && again) e = rebuild_to_resend_point(s);
    if (e != nullptr) break;
    const uint64_t d = bp_bnp_retrieve_get_count(s->retrieve);
    bool resend = false;
    // An empty BLOB still has its round of none.
    if (d == 0 && s->state == 0) e = do_round(s, 0, 0, &resend);
    while (e == nullptr && !resend && s->blocklet_base < d) {
      uint64_t wb = 0, wc = 0, m = 0;
      bp_bnp_retrieve_get_window(s->retrieve, &wb, &wc);
      // Part of the loaded window still lies ahead, so it is used up before more is loaded. With a
      // window from 32768 holding 7232 blocklets and a base of 39000, the round takes the
      // remaining 1000.
      if (wb + wc > s->blocklet_base) {
        m = wb + wc - s->blocklet_base;
      } else {
        const uint64_t want = std::min(s->blocklets_per_round, d - s->blocklet_base);
        BP_LOG(log, 2, "[blob_send_without_parse()] Retrieving blocklet information.");
        e = bp_bnp_retrieve_load_info(s->retrieve, want, &m, log);
        if (e != nullptr) break;
        BP_LOG(log, 2, "[blob_send_without_parse()] Retrieved %" PRIu64 " blocklets' information.", m);
        m = std::min(want, m);
      }
      BP_LOG(log, 2,
             "[blob_send_without_parse()] Round number %" PRIu64 ". Currently sending blocklets %" PRIu64
             " to %" PRIu64 " of %" PRIu64 ".",
             rounds, s->blocklet_base, s->blocklet_base + m, d);
      e = do_round(s, m, s->blocklet_base, &resend);
      if (e == nullptr && resend) e = receive_resend(s, true);
      if (e != nullptr || resend) break;
      // The round count runs on across resends, so the input is polled after rounds 2, 4, 6 and so
      // on.
      if (++rounds % 2 == 0) e = bp_bnp3_poll_input(s->conn);
    }
    if (e == nullptr && !resend) e = bp_bnp3_sender_finish(s, &resend);
    if (e == nullptr && !resend && s->session != nullptr)
      bp_session_handle_add_statistics(s->session, log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                       static_cast<int64_t>(s->byte_offset));
    bp_bnp_retrieve_close(s->retrieve);
    if (e != nullptr || !resend) break;
  }
  // Also reached when opening or rebuilding fails, which leaves the loop before the close above.
  // After a normal end this is a second close, so closing must tolerate a reader that is already
  // closed.
  bp_bnp_retrieve_close(s->retrieve);
  return e;
}

}  // namespace

// Covers the whole transfer including the finish, so no finish call may follow a success. The
// length must be the stored one when the BLOB is cut again; without cutting it is merely shown to
// the observer.
error_stack_t *bp_bnp3_sender_send_blob(bp_bnp3_sender_t *s, log_t *log,
                                        const bp_stored_blob_source_t *source, const uint8_t *tag,
                                        uint64_t length) {
  bp_bnp3_sender_check(s);
  RS_ASSERT(!bp_bnp3_sender_is_finished(s), "BNP already finished or cancelled.");
  s->session = source->session;
  s->not_started = 0;
  bp_bnp3_control_crc_off(s->conn);
  error_stack_t *e = bp_bnp3_send_version(s->conn);
  if (s->observe != nullptr) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, length);
    bp_bnp_observe_set(s->observe, text, BP_BNP_OBSERVE_PRE_DEDUP_SIZE);
    bp_bnp3_sender_observe_version(s);
  }
  if (e == nullptr)
    e = s->reparse ? blob_send_with_parse(s, log, source, tag, length) : blob_send_without_parse(s, log, source, tag);
  if (e != nullptr && !bp_bnp3_is_cancelled(s->conn) && es_get_code(e) != ES_CODE_VD_NETWORK)
    es_free(bp_bnp3_send_cancel(s->conn, e));
  // Keeps a copy for get_error, because the returned error belongs to the caller.
  if (e != nullptr && s->first_error == nullptr) s->first_error = es_copy(e);
  return e;
}

// Cancelling a finished or already cancelled transfer is itself a protocol error.
error_stack_t *bp_bnp3_sender_cancel(bp_bnp3_sender_t *s) {
  bp_bnp3_sender_check(s);
  if (bp_bnp3_sender_is_finished(s)) return bp_bnp_protocol_error("933B9A31");
  error_stack_t *reason = es_new(ES_CODE_VD_NETWORK, "Client cancelled BNP transfer.");
  error_stack_t *r = bp_bnp3_send_cancel(s->conn, reason);
  // Getting the very reason back means the cancel went through as intended, so it counts as
  // success; any other error is handed to the caller.
  bool clean = es_equal(r, reason) != 0;
  es_free(reason);
  if (clean) {
    es_free(r);
    return nullptr;
  }
  return r;
}

bool bp_bnp3_sender_is_finished(const bp_bnp3_sender_t *s) {
  return s->state == 3 || bp_bnp3_is_cancelled(s->conn);
}

// Gives the caller a copy to free, or null if send_blob has recorded no failure.
error_stack_t *bp_bnp3_sender_get_error(const bp_bnp3_sender_t *s) {
  return s->first_error != nullptr ? es_copy(s->first_error) : nullptr;
}

// This is the position in the BLOB: it includes blocklets the target already had, and it falls
// back on a resend.
uint64_t bp_bnp3_sender_get_bytes_sent(const bp_bnp3_sender_t *s) { return s->byte_offset; }

void get_virtual_bytes_sent(const bp_bnp3_sender_t *s, char buffer[128]) {
  memset(buffer, 0, 128);
  snprintf(buffer, 128, "%" PRIu64, s->virtual_bytes);
}

// Ignored without notice once sending has begun, because the parser takes the mode when the first
// block creates it.
void bp_bnp3_sender_set_filter_mode(bp_bnp3_sender_t *s, uint8_t mode) {
  if (s->not_started) s->filter_mode = mode;
}

// Holds until a resend, after which receive_resend sets the count to 128.
void bp_bnp3_sender_disable_first_menu(bp_bnp3_sender_t *s) { s->first_menu_count = 0; }

// The session is set by send_blob alone, so a transfer fed through send_block adds no statistics.
void bp_bnp3_sender_add_statistics(bp_bnp3_sender_t *s, uint64_t sent, uint64_t by_hash, uint64_t with_data,
                                   uint64_t bytes) {
  if (s->session == nullptr) return;
  bp_statistics_t *statistics = bp_session_handle_get_statistics(s->session);
  if (statistics == nullptr) return;
  bp_statistics_add4(statistics, s->log, BP_STAT_REPLICATE_BLOCKLETS_SENT, static_cast<int64_t>(sent),
                     BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, static_cast<int64_t>(by_hash),
                     BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, static_cast<int64_t>(with_data),
                     BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, static_cast<int64_t>(bytes));
}

void bp_bnp3_sender_observe_version(bp_bnp3_sender_t *s) {
  if (s->observe != nullptr) bp_bnp_observe_set(s->observe, "BNP3", BP_BNP_OBSERVE_VERSION);
}
