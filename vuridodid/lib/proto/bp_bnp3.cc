// bp_bnp3: the BNP3 connection state, words and protected words.
#include "vuridodid/lib/proto/bp_bnp3.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/sig/crc32.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Rewrites *e in place: the error is first marked as a lost connection, then gets the two texts.
// The type is printed in decimal, so a failed BP_BNP3_ERROR word is reported as message 673274816.
void add_send_texts(error_stack_t **e, uint32_t type) {
  bp_trans_set_connection_lost(e);
  es_add(*e, "Error detected in the BNP protocol.");
  es_add(*e, "Unable to send data message %u.", type);
}

error_stack_t *send_raw(transact_t *tr, uint32_t channel, const void *data, uint64_t n,
                        uint32_t type) {
  // Message sends in this file funnel through here. The type is already encoded in the bytes and
  // is passed again only so that the error text can name it.
  error_stack_t *e = tr_write(tr, channel, data, n, true);
  if (e != nullptr) add_send_texts(&e, type);
  return e;
}

error_stack_t *read_word(bp_bnp3_t *c, uint32_t channel, uint32_t *type, uint64_t *value) {
  return bp_bnp3_receive_message64(c->tr, channel, type, value);
}

// The cancel signal just read: the peer's payload, then our "no error".
error_stack_t *take_cancel(bp_bnp3_t *c) {
  // Set before the payload is read, so bp_bnp3_is_cancel_pending is true even when reading that
  // payload fails. The block receiver relies on this to report a client error and not start a
  // cancel of its own.
  c->cancel_state = 1;
  error_stack_t *e = bp_bnp3_receive_error_payload(c);
  // The answer goes out whether or not the payload could be read, because the cancelling peer
  // waits for it in bp_bnp3_send_cancel. The peer's error has priority, and a failure of this send
  // is returned only when there is none.
  error_stack_t *s = bp_bnp3_send_error_word(c, BP_BNP3_NO_ERROR, BP_BNP3_FILLER32);
  if (e == nullptr) return s;
  es_free(s);
  return e;
}

uint64_t counter(const bp_bnp3_t *c, bool read) {
  client_server_t *cs = tr_connection(c->tr);
  if (cs == nullptr) return 0;
  // The count is the connection's counter minus the snapshot taken in bp_bnp3_create: a start of
  // 1000 and a counter of 1500 give 500. A counter below its start gives 0, since the unsigned
  // subtraction would otherwise wrap to a huge number.
  uint64_t now = read ? cs_bytes_read(cs) : cs_bytes_written(cs);
  uint64_t start = read ? c->read_at_start : c->written_at_start;
  return now >= start ? now - start : 0;
}

}  // namespace

// ---- plain data messages ----------------------------------------------------------------

void bp_bnp3_encode_message(uint32_t type, uint64_t value, uint8_t *message) {
  RS_ASSERT(message != nullptr, "p_message is NULL.");
  // The message takes exactly 12 bytes, which the caller must provide: the type in bytes 0 to 3
  // and the value in bytes 4 to 11, both big-endian.
  en_store_be32(message, type);
  en_store_be64(message + 4, value);
}

error_stack_t *bp_bnp3_send_message64(transact_t *tr, uint32_t channel, uint32_t type,
                                      uint64_t value) {
  uint8_t m[12];
  // No termination check happens at this level, unlike in bp_bnp3_send_word. The cancel signals
  // use this function directly, so they can still be sent while a termination is pending.
  bp_bnp3_encode_message(type, value, m);
  return send_raw(tr, channel, m, sizeof m, type);
}

error_stack_t *bp_bnp3_send_message32(transact_t *tr, uint32_t channel, uint32_t type,
                                      uint32_t value) {
  uint8_t m[8];
  en_store_be32(m, type);
  en_store_be32(m + 4, value);
  return send_raw(tr, channel, m, sizeof m, type);
}

error_stack_t *bp_bnp3_receive_message64(transact_t *tr, uint32_t channel, uint32_t *type,
                                         uint64_t *value) {
  uint8_t m[12];
  error_stack_t *e = bp_bnp3_read_exact(tr, channel, m, sizeof m, "288A61F3");
  // On failure the two outputs are left as they were, so a caller must test the error before
  // looking at the type.
  if (e != nullptr) return e;
  *type = en_load_be32(m);
  *value = en_load_be64(m + 4);
  return nullptr;
}

error_stack_t *bp_bnp3_receive_message32(transact_t *tr, uint32_t channel, uint32_t *type,
                                         uint32_t *value) {
  uint8_t m[8];
  error_stack_t *e = bp_bnp3_read_exact(tr, channel, m, sizeof m, "60095BB1");
  if (e != nullptr) return e;
  *type = en_load_be32(m);
  *value = en_load_be32(m + 4);
  return nullptr;
}

// ---- the connection -------------------------------------------------------------------------

void bp_bnp3_create(transact_t *tr, uint16_t control, uint16_t word, uint16_t error,
                    uint64_t parameter, bp_bnp3_t **out) {
  // The parentheses zero the whole object, so the cancel state, the peer version and the
  // version-sent flag start at 0 without being set below.
  bp_bnp3_t *c = new bp_bnp3_t();
  c->magic1 = BP_BNP3_MAGIC1;
  c->tr = tr;
  c->control = control;
  c->word = word;
  c->error = error;
  c->own_version = 1;
  // A transaction without a connection is accepted. Its snapshots are 0, and counter() then
  // reports 0 as well.
  client_server_t *cs = tr_connection(tr);
  c->read_at_start = cs != nullptr ? cs_bytes_read(cs) : 0;
  c->written_at_start = cs != nullptr ? cs_bytes_written(cs) : 0;
  c->parameter = parameter;
  c->magic2 = BP_BNP3_MAGIC2;
  *out = c;
}

void bp_bnp3_check(const bp_bnp3_t *c) {
  RS_ASSERT(c != nullptr, "NULL.");
  RS_ASSERT(c->magic1 == BP_BNP3_MAGIC1, "Magic 1.");
  RS_ASSERT(c->magic2 == BP_BNP3_MAGIC2, "Magic 2.");
}

void bp_bnp3_destroy(bp_bnp3_t *c) {
  // Null is accepted so that an owner can be torn down before its connection was created, as the
  // receiver's destructor may do.
  if (c == nullptr) return;
  bp_bnp3_check(c);
  c->magic1 = BP_BNP3_MAGIC1_DEAD;
  c->magic2 = BP_BNP3_MAGIC2_DEAD;
  delete c;
}

// True for both a received cancel (1) and a cancel sent by this side (2). The pending test below
// is true only for the received one.
bool bp_bnp3_is_cancelled(const bp_bnp3_t *c) { return c->cancel_state != 0; }
bool bp_bnp3_is_cancel_pending(const bp_bnp3_t *c) { return c->cancel_state == 1; }

bool bp_bnp3_is_reserved_control_type(uint32_t type) {
  // The value of such a word is the byte count of a payload on the word channel, not on the
  // control channel where the word itself arrived.
  return type == 0x27377BA1u || type == 0x30AA4661u || type == 0x4FBAEC76u || type == 0x58003BB1u;
}

bool bp_bnp3_is_reserved_word_type(uint32_t type) {
  // Here the payload follows on the same channel as the word, and the word's unprotected 64-bit
  // value is its length.
  return type == 0x3330EF3Bu || type == 0x4401DBC2u || type == 0x53BB0915u;
}

void bp_bnp3_control_crc_off(bp_bnp3_t *c) { tr_channel_crc_off(c->tr, c->control); }

uint64_t bp_bnp3_protect(uint32_t value) {
  uint8_t b[4];
  en_store_be32(b, value);
  return static_cast<uint64_t>(value) << 32 | rs_crc32(0, b, 4);
}

error_stack_t *bp_bnp3_format_protected(uint32_t type, uint32_t value, uint8_t *buffer) {
  // Protected words are built here, including the ones that the receiver extends with flags or
  // positions, so this check stops them all before a byte is written.
  error_stack_t *e = bp_check_cancel();
  if (e != nullptr) return e;
  bp_bnp3_encode_message(type, bp_bnp3_protect(value), buffer);
  return nullptr;
}

error_stack_t *bp_bnp3_send_protected(bp_bnp3_t *c, uint32_t type, uint32_t value) {
  uint8_t m[12];
  error_stack_t *e = bp_bnp3_format_protected(type, value, m);
  if (e != nullptr) return e;
  return send_raw(c->tr, c->control, m, sizeof m, type);
}

error_stack_t *bp_bnp3_send_word(bp_bnp3_t *c, uint32_t type, uint64_t value) {
  // A pending termination ends the transfer at this point with nothing sent, so the peer does not
  // get a partial word.
  error_stack_t *e = bp_check_cancel();
  if (e != nullptr) return e;
  return bp_bnp3_send_message64(c->tr, c->word, type, value);
}

error_stack_t *bp_bnp3_send_error_word(bp_bnp3_t *c, uint32_t type, uint32_t value) {
  return bp_bnp3_send_message32(c->tr, c->error, type, value);
}

error_stack_t *bp_bnp3_send_version(bp_bnp3_t *c) {
  // Both receive functions call this after their first ordinary message, and the flag keeps the
  // exchange to one announcement per connection.
  if (c->version_sent) return nullptr;
  // Set before the sends, so a failed announcement is not repeated by a later receive.
  c->version_sent = 1;
  // The version goes out on the control channel and then on the word channel, so the peer meets it
  // whichever channel it reads. Its receives absorb both forms.
  error_stack_t *e = bp_bnp3_send_protected(c, BP_BNP3_VERSION, c->own_version);
  if (e == nullptr) e = bp_bnp3_send_word(c, BP_BNP3_VERSION_WORD, c->own_version);
  return e;
}

error_stack_t *bp_bnp3_check_protected(bp_bnp3_t *, uint64_t value, uint32_t *out) {
  *out = static_cast<uint32_t>(value >> 32);
  // The whole 64-bit value is rebuilt and compared, which tests the CRC half. The output has
  // already been written by then, so it must not be used after an error.
  if (bp_bnp3_protect(*out) != value) return bp_bnp_protocol_error("90B376AD");
  return nullptr;
}

error_stack_t *bp_bnp3_receive_protected(bp_bnp3_t *c, uint32_t *type, uint32_t *value) {
  uint64_t raw = 0;
  error_stack_t *e = nullptr;
  // Reserved and version words are consumed until a word for the caller arrives. An ordinary type
  // leaves the loop with its value still unchecked in raw.
  for (;;) {
    e = read_word(c, c->control, type, &raw);
    if (e != nullptr) break;
    if (!bp_bnp3_is_reserved_control_type(*type) && *type != BP_BNP3_VERSION) break;
    uint32_t v = 0;
    // The CRC is tested before the value is used as a version or, for a reserved type, as the
    // number of bytes to drop. A damaged length would put the word channel out of step.
    e = bp_bnp3_check_protected(c, raw, &v);
    if (e != nullptr) return e;
    if (*type == BP_BNP3_VERSION) {
      c->peer_version = v;
    } else {
      e = bp_bnp3_discard(c->tr, c->word, v);
      if (e != nullptr) return e;
    }
  }
  // Must come before the CRC test. The cancel word carries BP_BNP3_FILLER64 and not a protected
  // value, so testing it first could hide the error the peer reports.
  if (e == nullptr && *type == BP_BNP3_CANCEL) e = take_cancel(c);
  if (e == nullptr) e = bp_bnp3_check_protected(c, raw, value);
  // The first successful receive triggers our version announcement. If that send fails, its error
  // is returned although type and value are already filled in.
  if (e == nullptr && !c->version_sent) return bp_bnp3_send_version(c);
  return e;
}

error_stack_t *bp_bnp3_receive_word(bp_bnp3_t *c, uint32_t *type, uint64_t *value) {
  error_stack_t *e = nullptr;
  for (;;) {
    e = read_word(c, c->word, type, value);
    if (e != nullptr) return e;
    // The payload must be dropped before the next read, or its bytes would be taken for the next
    // 12-byte word.
    if (bp_bnp3_is_reserved_word_type(*type)) {
      e = bp_bnp3_discard(c->tr, c->word, *value);
      if (e != nullptr) return e;
      continue;
    }
    if (*type == BP_BNP3_VERSION_WORD) {
      // Only the low 32 bits of the word are kept as the version.
      c->peer_version = static_cast<uint32_t>(*value);
      continue;
    }
    break;
  }
  if (*type == BP_BNP3_CANCEL_WORD) {
    e = take_cancel(c);
    // The cancel ends the receive even when the peer sent no error.
    if (e == nullptr) e = bp_bnp_protocol_error("90B376AD");
    return e;
  }
  if (!c->version_sent) return bp_bnp3_send_version(c);
  return nullptr;
}

error_stack_t *bp_bnp3_poll_protected(bp_bnp3_t *c, uint32_t channel, bool *got, uint32_t *type,
                                      uint32_t *value) {
  *got = false;
  // A word is read only when all 12 bytes are there: with 11 available the loop ends and *got
  // stays false. Absorbed words also write *type and *value, so only *got tells whether the
  // outputs mean something.
  while (tr_channel_available(c->tr, channel) >= BP_BNP3_WORD_SIZE) {
    uint64_t raw = 0;
    error_stack_t *e = read_word(c, channel, type, &raw);
    if (e == nullptr) e = bp_bnp3_check_protected(c, raw, value);
    if (e != nullptr) return e;
    if (bp_bnp3_is_reserved_control_type(*type)) {
      // The payload of a reserved type travels on the word channel.
      e = bp_bnp3_discard(c->tr, c->word, *value);
      if (e != nullptr) return e;
    } else if (*type == BP_BNP3_VERSION) {
      c->peer_version = *value;
    } else {
      *got = true;
      return nullptr;
    }
  }
  return nullptr;
}

error_stack_t *bp_bnp3_discard(transact_t *tr, uint32_t channel, uint64_t n) {
  // A zero length returns without touching the channel, so an empty payload needs no special case
  // in the callers.
  if (n == 0) return nullptr;
  return bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    // The whole payload must have arrived before any of it is dropped. The two references separate
    // a payload that did not arrive from one that was dropped only in part.
    if (!tr_wait_available(tr, channel, n)) return bp_bnp_protocol_error("9033D1BE");
    if (tr_discard(tr, channel, n) != n) return bp_bnp_protocol_error("F33D26B9");
    return nullptr;
  });
}

error_stack_t *bp_bnp3_read_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n,
                                  const char *ref) {
  // Zero bytes succeed without a read, which lets a menu with no records pass.
  if (n == 0) return nullptr;
  bool complete = false;
  uint64_t got = 0;
  error_stack_t *e = tr_read_bytes(tr, channel, buffer, n, &complete, &got);
  if (e != nullptr) {
    bp_trans_set_connection_lost(&e);
    return e;
  }
  // This is the case of a read that reports no transport error but ends early. It becomes a
  // protocol error carrying the caller's reference, so the failing message can be told from
  // others.
  if (!complete) return bp_bnp_protocol_error(ref);
  return nullptr;
}

error_stack_t *bp_bnp3_receive_error_payload(bp_bnp3_t *c) {
  uint32_t type = 0, length = 0;
  error_stack_t *e = bp_bnp3_receive_message32(c->tr, c->error, &type, &length);
  if (e != nullptr) {
    es_add(e, "Internal reference #D21118C2.");
    return e;
  }
  // Null here means that the peer reported no error. It does not mean that no cancel took place,
  // so callers have to decide that for themselves.
  if (type == BP_BNP3_NO_ERROR) return nullptr;
  if (type != BP_BNP3_ERROR) return bp_bnp_protocol_error("D21118C2");
  // Refused before anything is read or allocated.
  if (length < 4 || length > BP_BNP3_ERROR_PAYLOAD_MAX) return bp_bnp_protocol_error("F188CB28");
  // The extra byte is for the terminator. The length is at most 1048576 here, so the addition
  // cannot wrap.
  char *payload = new char[length + 1];
  e = bp_bnp3_read_exact(c->tr, c->error, payload, length, "F188CB28");
  error_stack_t *result = e;
  if (e == nullptr) {
    payload[length] = 0;
    // The first four bytes are the error code and the rest is text: a length of 9 gives five
    // characters. The text is passed as an argument of "%s", so percent signs from the peer are
    // not read as formats, and it ends at its first zero byte.
    std::string text(payload + 4, length - 4);
    result = es_new(static_cast<int32_t>(en_load_be32(payload)), "%s", text.c_str());
  }
  delete[] payload;
  return result;
}

error_stack_t *bp_bnp3_send_cancel(bp_bnp3_t *c, const error_stack_t *reason) {
  // A connection can be cancelled once, and only by the side that has not received a cancel.
  // Callers must test the state first, as a second call stops the process.
  RS_ASSERT(c->cancel_state == 0, "Not in cancel pending state");
  // Both channels are signalled because the peer may be waiting on either one.
  error_stack_t *first = bp_bnp3_send_message64(c->tr, c->word, BP_BNP3_CANCEL_WORD, BP_BNP3_FILLER64);
  if (first == nullptr)
    first = bp_bnp3_send_message64(c->tr, c->control, BP_BNP3_CANCEL, BP_BNP3_FILLER64);
  error_stack_t *made = nullptr;
  if (first == nullptr) {
    if (reason == nullptr) made = bp_bnp_protocol_error("49AB3CF1");
    const error_stack_t *r = reason != nullptr ? reason : made;
    // The copy exists only to obtain the text and is freed at once, so the caller's reason stays
    // unchanged and owned by the caller.
    error_stack_t *copy = es_copy(r);
    std::string text = es_text(copy, 3);
    es_free(copy);
    // The text is cut to 1048572 bytes, so that with the four code bytes the payload just fits the
    // limit the reading side accepts. An empty text gives a payload of 4, the smallest it accepts.
    if (text.size() > BP_BNP3_ERROR_PAYLOAD_MAX - 4) text.resize(BP_BNP3_ERROR_PAYLOAD_MAX - 4);
    std::string payload(4 + text.size(), '\0');
    en_store_be32(&payload[0], static_cast<uint32_t>(es_get_code(r)));
    memcpy(&payload[4], text.data(), text.size());
    first = bp_bnp3_send_error_word(c, BP_BNP3_ERROR, static_cast<uint32_t>(payload.size()));
    if (first == nullptr) {
      first = tr_write(c->tr, c->error, payload.data(), payload.size(), true);
      if (first != nullptr) bp_trans_set_connection_lost(&first);
    }
    // Waits for the answer that take_cancel sends on the other side. "No error" completes the
    // cancel, while an error from the peer becomes this function's result.
    if (first == nullptr) first = bp_bnp3_receive_error_payload(c);
  }
  // Set on failure too, so a broken cancel is not tried again.
  c->cancel_state = 2;
  if (first != nullptr) {
    es_free(made);
    return first;
  }
  // The caller owns the returned error in each case: the one made here is handed over, and a given
  // reason is returned as a copy.
  if (made != nullptr) return made;
  return es_copy(reason);
}

error_stack_t *bp_bnp3_poll_input(bp_bnp3_t *c) {
  transact_t *tr = c->tr;
  // Once the peer has ended the transaction, there is no further input to fetch.
  if (tr_eot_received(tr)) return nullptr;
  return bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    tr_receive_pending(tr);
    return nullptr;
  });
}

uint64_t bp_bnp3_bytes_received(const bp_bnp3_t *c) { return counter(c, true); }
uint64_t bp_bnp3_bytes_transmitted(const bp_bnp3_t *c) { return counter(c, false); }

void bp_bnp3_get_bytes_received(const bp_bnp3_t *c, char buffer[128]) {
  memset(buffer, 0, 128);
  // The largest 64-bit value has 20 digits, so the text fits in the 128 bytes the caller must
  // supply.
  snprintf(buffer, 128, "%" PRIu64, counter(c, true));
}

void bp_bnp3_get_bytes_transmitted(const bp_bnp3_t *c, char buffer[128]) {
  memset(buffer, 0, 128);
  snprintf(buffer, 128, "%" PRIu64, counter(c, false));
}
