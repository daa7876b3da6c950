// bp_trans: error replies and records, shared records, and the Hello,
// SelectServer and SML transactions.
#include "vuridodid/lib/proto/bp_trans.h"

#include <cinttypes>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/rs_trans_observe.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/text/version.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace {

const char kLost[] = "Network connection lost.";
// An error stack's text never exceeds 20 messages of 255 characters; a
// record or reply that claims more is not one.
const uint64_t kStackTextMax = 65536;

// Builds a stack of two messages, the specific fault first and the general one added after it,
// under the network code. The text goes through "%s", so a percent sign in it is not read as a
// format.
error_stack_t *lost(const char *message) {
  error_stack_t *e = es_new(ES_CODE_VD_NETWORK, "%s", message);
  es_add(e, "%s", kLost);
  return e;
}

// Throws away what is currently available on the channel and returns that byte count. It does not
// wait, so a caller that needs the whole channel gone must sync it first, as the readers below do.
uint64_t drain(transact_t *tr, uint32_t channel) {
  uint64_t n = tr_channel_available(tr, channel);
  if (n > 0) tr_discard(tr, channel, n);
  return n;
}

// Accepts only bytes 32 to 126, so control characters, DEL and the bytes of non-ASCII UTF-8 are
// refused. An empty text passes.
bool printable(const char *text) {
  for (const char *p = text; *p != 0; ++p)
    if (static_cast<unsigned char>(*p) < 32 || static_cast<unsigned char>(*p) > 126) return false;
  return true;
}

// Checks the given length instead of stopping at a NUL. The explicit zero test is needed because
// strchr also finds the terminator of allowed, so a NUL inside the text would otherwise count as
// permitted. A length of 0 passes.
bool only_of(const char *text, uint64_t length, const char *allowed) {
  for (uint64_t i = 0; i < length; ++i)
    if (text[i] == 0 || strchr(allowed, text[i]) == nullptr) return false;
  return true;
}

}  // namespace

// ---- guards and small readers --------------------------------------------------

error_stack_t *bp_trans_error_from_exception(transact_t *tr) {
  // Prefers a copy of the transaction's own error and falls back to a generic one, so the result
  // is never null. Whatever code the copy had is replaced by the network code. The caller owns the
  // stack.
  error_stack_t *e = tr_error_copy(tr);
  if (e == nullptr) e = es_new(ES_CODE_VD_NETWORK, "Network transaction exception error.");
  es_set_code(e, ES_CODE_VD_NETWORK);
  es_add(e, "%s", kLost);
  return e;
}

// Takes ownership of the stack. Without a log the stack is still freed, just not recorded; a null
// stack is a no-op.
void bp_trans_log_and_free(log_t *log, error_stack_t *stack) {
  if (stack == nullptr) return;
  if (log != nullptr) bp_log_error_stack(log, stack);
  es_free(stack);
}

// Waits for a channel's end; after the peer's EOT nothing more can come, so
// an unended channel must not make us wait for the next transaction.
void bp_trans_sync_channel(transact_t *tr, uint32_t channel) {
  if (!tr_eot_received(tr)) tr_sync_channel(tr, channel);
}

// Keeps at most size - 1 bytes, terminates them and discards the surplus: with size 8 and 10 bytes
// waiting, 7 are kept and 3 dropped. The size must be at least 1, since size - 1 would wrap at 0.
// The returned count can exceed strlen(text) when the peer sent a NUL inside the text.
uint64_t bp_trans_read_text(transact_t *tr, uint32_t channel, char *text, uint64_t size) {
  bp_trans_sync_channel(tr, channel);
  uint64_t n = tr_channel_available(tr, channel);
  uint64_t keep = n < size - 1 ? n : size - 1;
  if (keep > 0) tr_channel_take(tr, channel, text, keep);
  text[keep] = 0;
  drain(tr, channel);
  return keep;
}

// Replaces the rope's content with up to limit bytes and returns false when the channel held more.
// The rope then still has the first limit bytes, so the caller must look at the result to notice
// the cut.
bool bp_trans_read_rope(transact_t *tr, uint32_t channel, rope_t *rope, uint64_t limit) {
  bp_trans_sync_channel(tr, channel);
  rope_clear(rope);
  uint64_t n = tr_channel_available(tr, channel);
  uint64_t keep = n < limit ? n : limit;
  if (keep > 0) {
    rope_set_length(rope, keep);
    tr_channel_take(tr, channel, rope_data(rope), keep);
  }
  drain(tr, channel);
  return n <= limit;
}

// Succeeds only if the ended channel holds exactly n bytes. On any other count the bytes are
// discarded and the buffer is left untouched, so it must not be read after false.
bool bp_trans_read_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n) {
  bp_trans_sync_channel(tr, channel);
  if (tr_channel_available(tr, channel) != n) {
    drain(tr, channel);
    return false;
  }
  if (n > 0) tr_channel_take(tr, channel, buffer, n);
  return true;
}

void bp_trans_write_text(transact_t *tr, uint32_t channel, const char *text) {
  tr_write_str_eoc(tr, channel, text);
}

// Finishes a server transaction: sends the outcome, then EOT, then ends it. A null *held goes out
// as code 0 and returns 0; otherwise the caller's failed value is returned.
int bp_trans_server_reply(transact_t *tr, log_t *log, error_stack_t **held, uint32_t code_channel,
                          uint32_t text_channel, int failed) {
  // The stack must be written before it is freed below. Its slot is cleared along with the free,
  // so that the caller does not keep a pointer to a dead stack while the EOT is sent.
  bp_trans_write_error_stack(tr, *held, code_channel, text_channel);
  int verdict = 0;
  if (*held != nullptr) {
    bp_trans_log_and_free(log, *held);
    *held = nullptr;
    verdict = failed;
  }
  tr_send_eot(tr);
  tr_end(tr);
  return verdict;
}

// Looks for a whole item, not a substring: in "ab, cd" the name "cd" is found and "c" is not. Only
// spaces around an item are trimmed. An empty name matches an empty item, which includes an empty
// list.
bool bp_trans_list_holds(const char *list, const char *name, bool case_sensitive) {
  const char *p = list;
  size_t want = strlen(name);
  for (;;) {
    const char *comma = strchr(p, ',');
    const char *end = comma != nullptr ? comma : p + strlen(p);
    const char *a = p, *b = end;
    while (a < b && *a == ' ') ++a;
    while (b > a && b[-1] == ' ') --b;
    size_t n = static_cast<size_t>(b - a);
    // The lengths are compared first because the item is not terminated; the bounded compare then
    // stays within the item and cannot match a mere prefix.
    if (n == want && (case_sensitive ? strncmp(a, name, n) == 0 : strncasecmp(a, name, n) == 0))
      return true;
    if (comma == nullptr) return false;
    p = comma + 1;
  }
}

// Renders the banner through an output stream attached to the rope. The stream is flushed before
// it is freed so that the rope holds the full text on return; earlier content of the rope is
// dropped.
void bp_trans_banner(rope_t *rope) {
  rope_clear(rope);
  o_stream_t *out = os_new();
  os_att_rope(out, rope);
  bp_write_banner(out, false);
  os_flush(out);
  os_free(out);
}

// ---- error transfer -----------------------------------------------------------------

void bp_trans_write_error_stack(transact_t *tr, error_stack_t *stack, uint32_t code_channel,
                                uint32_t text_channel) {
  // The code travels as 4 big-endian bytes on one channel and the serial text on another, each
  // closed after its write. A null stack gives four zero bytes and an empty text, which
  // bp_trans_read_error_stack turns back into null.
  uint8_t code[4];
  en_store_be32(code, static_cast<uint32_t>(es_code_or_zero(stack)));
  tr_write_bytes_eoc(tr, code_channel, code, 4);
  const char *text = stack != nullptr ? es_text(stack, ES_LAYOUT_SERIAL) : "";
  tr_write_bytes_eoc(tr, text_channel, text, strlen(text));
}

error_stack_t *bp_trans_read_error_stack(transact_t *tr, uint32_t code_channel,
                                         uint32_t text_channel) {
  // Both channels are synced up front because the text's size is taken with a plain availability
  // query further down, which would otherwise see only what had arrived so far.
  bp_trans_sync_channel(tr, code_channel);
  bp_trans_sync_channel(tr, text_channel);
  uint8_t code_bytes[4];
  if (!bp_trans_read_exact(tr, code_channel, code_bytes, 4)) {
    drain(tr, text_channel);
    return lost("Malformed error code returned by server.");
  }
  uint32_t code = en_load_be32(code_bytes);
  uint64_t n = tr_channel_available(tr, text_channel);
  // Code 0 means success whatever the text channel holds, so any text is discarded and no stack is
  // made.
  if (code == 0) {
    drain(tr, text_channel);
    return nullptr;
  }
  // A failure code must come with text here, unlike in the error records below, where an empty
  // text is allowed. The upper bound is tested before the allocation, so the peer's byte count
  // cannot force a huge buffer.
  if (n == 0 || n > kStackTextMax) {
    drain(tr, text_channel);
    return lost("Malformed error stack returned by server.");
  }
  char *text = static_cast<char *>(mem_alloc(n + 1));
  tr_channel_take(tr, text_channel, text, n);
  text[n] = 0;
  error_stack_t *e = es_parse(ES_LAYOUT_SERIAL, text);
  mem_free(text);
  // The code from the code channel wins over anything the parsed text may have set.
  es_set_code(e, static_cast<int32_t>(code));
  return e;
}

// Appends one record: size, code and, if there is text, text length and text, the numbers
// big-endian. The size field does not count its own 4 bytes. A 10-character text gives size 18 and
// 22 bytes in all; with no text the short form has size 4 and takes 8 bytes.
void bp_trans_encode_error_record(error_stack_t *stack, rope_t *out) {
  uint8_t head[12];
  const char *text = stack != nullptr ? es_text(stack, ES_LAYOUT_SERIAL) : "";
  uint32_t length = static_cast<uint32_t>(strlen(text));
  uint32_t code = static_cast<uint32_t>(es_code_or_zero(stack));
  en_store_be32(head + 4, code);
  if (length == 0) {
    en_store_be32(head, 4);
    rope_append_bytes(out, head, 8);
    return;
  }
  en_store_be32(head, length + 8);
  en_store_be32(head + 8, length);
  rope_append_bytes(out, head, 12);
  rope_append_bytes(out, text, length);
}

// Returns the value of the record's size field, not the bytes it occupies: 18 for a 10-character
// text, though the encoded record takes 22. A caller summing up space must add 4 for each record.
uint32_t bp_trans_error_record_size(error_stack_t *stack) {
  if (stack == nullptr) return 4;
  uint64_t length = strlen(es_text(stack, ES_LAYOUT_SERIAL));
  return length == 0 ? 4 : static_cast<uint32_t>(length + 8);
}

namespace {

// What a record's fixed fields promise: the text length and the bytes that
// follow it. A size too small for what its code needs, or a text beyond any
// stack's, is malformed.
error_stack_t *record_layout(uint32_t size, uint32_t code, bool has_length_field,
                             uint32_t text_length, uint64_t *rest) {
  // Shared by the buffer and channel decoders so that both accept the same records. The size
  // counts what follows the size field, so 4 bytes for the code are the least possible.
  if (size < 4) return lost("Malformed error record: its size is too small.");
  // Success and the short form carry no text. Bytes beyond the code are not an error but are
  // reported in rest for the caller to skip.
  if (code == 0 || size == 4) {
    *rest = size - 4;
    return nullptr;
  }
  if (size < 8 || !has_length_field) return lost("Malformed error record: its size is too small.");
  // The test above guarantees a size of at least 8, so size - 8 cannot wrap. Comparing this way
  // round also avoids adding 8 to a text length chosen by the peer, which could overflow 32 bits.
  if (text_length > size - 8 || text_length > kStackTextMax)
    return lost("Malformed error record: its text is longer than the record.");
  *rest = size - 8 - text_length;
  return nullptr;
}

// Any non-zero code is a failure, with or without a text: a stack whose
// text is empty travels in the short form and must come back as one.
error_stack_t *stack_from_text(uint32_t code, const uint8_t *text, uint32_t length) {
  // Only the code decides about failure. With length 0 the text pointer may be null, so it is not
  // used and an empty string is parsed instead. The copy supplies the terminator that the record
  // lacks.
  if (code == 0) return nullptr;
  std::string copy = length > 0 ? std::string(reinterpret_cast<const char *>(text), length) : std::string();
  error_stack_t *e = es_parse(ES_LAYOUT_SERIAL, copy.c_str());
  es_set_code(e, static_cast<int32_t>(code));
  return e;
}

}  // namespace

// Decodes one record from memory. The returned error tells whether the record was readable, while
// *stack receives the error it carried, null for code 0. *used is the full record length, so a
// caller can step to the next record; both outputs stay null and 0 on a malformed record.
error_stack_t *bp_trans_decode_error_record(const uint8_t *data, uint64_t length,
                                            error_stack_t **stack, uint64_t *used) {
  *stack = nullptr;
  *used = 0;
  // Size and code take 8 bytes, which is also the whole of the shortest record.
  if (length < 8) return lost("Malformed error record: it is cut short.");
  uint32_t size = en_load_be32(data), code = en_load_be32(data + 4);
  // The length field is read only if the record should have one and the buffer reaches its end at
  // byte 12; the next test reports a buffer that stops before it.
  bool has_length = code != 0 && size > 4 && length >= 12;
  uint32_t text_length = has_length ? en_load_be32(data + 8) : 0;
  if (code != 0 && size >= 8 && length < 12) return lost("Malformed error record: it is cut short.");
  uint64_t rest = 0;
  error_stack_t *e = record_layout(size, code, has_length, text_length, &rest);
  if (e != nullptr) return e;
  // The sum is done in 64 bits because the size can be close to the 32-bit maximum. The test must
  // come before the text is read: with size 18 the buffer needs 22 bytes, of which the text takes
  // bytes 12 to 21.
  if (length < 4 + static_cast<uint64_t>(size)) return lost("Malformed error record: it is cut short.");
  *stack = stack_from_text(code, text_length > 0 ? data + 12 : nullptr, text_length);
  *used = 4 + static_cast<uint64_t>(size);
  return nullptr;
}

// Encodes the record into a temporary rope and sends it with one write. The stack remains the
// caller's; the returned error concerns only the write.
error_stack_t *bp_trans_write_error_record(transact_t *tr, uint32_t channel,
                                           error_stack_t *stack) {
  rope_t *bytes = rope_create_str(nullptr);
  bp_trans_encode_error_record(stack, bytes);
  error_stack_t *e = tr_write_raw(tr, channel, rope_data(bytes), rope_length(bytes));
  rope_destroy(bytes);
  return e;
}

// The channel counterpart of bp_trans_decode_error_record. It reads the fields step by step
// because it cannot know how long the record is before the size and code are in.
error_stack_t *bp_trans_read_error_record(transact_t *tr, uint32_t channel,
                                          error_stack_t **stack) {
  *stack = nullptr;
  uint8_t head[8];
  bool complete = false;
  uint64_t got = 0;
  error_stack_t *e = tr_read_bytes(tr, channel, head, 8, &complete, &got);
  if (e != nullptr) return e;
  if (!complete) return lost("Malformed error record: it is cut short.");
  uint32_t size = en_load_be32(head), code = en_load_be32(head + 4);
  uint32_t text_length = 0;
  bool has_length = false;
  // The next 4 bytes are a text length only in the long form. Reading them for a success or a
  // short record would swallow the start of whatever follows on the channel.
  if (code != 0 && size > 4) {
    if (size < 8) return lost("Malformed error record: its size is too small.");
    uint8_t field[4];
    e = tr_read_bytes(tr, channel, field, 4, &complete, &got);
    if (e != nullptr) return e;
    if (!complete) return lost("Malformed error record: it is cut short.");
    text_length = en_load_be32(field);
    has_length = true;
  }
  uint64_t rest = 0;
  // The layout check must precede the vector below, whose size comes from the peer; after it the
  // text length is at most kStackTextMax and fits the record.
  e = record_layout(size, code, has_length, text_length, &rest);
  if (e != nullptr) return e;
  std::vector<uint8_t> text(text_length);
  if (text_length > 0) {
    e = tr_read_bytes(tr, channel, text.data(), text_length, &complete, &got);
    if (e == nullptr && !complete) e = lost("Malformed error record: it is cut short.");
    if (e != nullptr) return e;
  }
  *stack = stack_from_text(code, text.data(), text_length);
  // Consumes the bytes the size promised beyond the text, without storing them, so that the
  // channel stands at the end of the record. For example, size 30 with a 10-byte text leaves 30 -
  // 8 - 10 = 12.
  if (rest > 0) {
    e = tr_read_bytes(tr, channel, nullptr, rest, &complete, &got);
    if (e == nullptr && !complete) e = lost("Malformed error record: it is cut short.");
    if (e != nullptr) {
      // The stack has already been handed to the caller's slot. It is taken back here so that a
      // failed read leaves null and nothing to free.
      es_free(*stack);
      *stack = nullptr;
      return e;
    }
  }
  return nullptr;
}

void bp_log_error_stack(log_t *log, error_stack_t *stack) {
  // Passing null is a caller's mistake, unlike in bp_trans_log_and_free, which filters it out
  // before calling here. The return keeps the code lookup below from running on null.
  if (stack == nullptr) {
    RS_FAIL("NULL error stack passed.");
    return;
  }
  // Codes from 10000 up are logged as severe and lower ones as plain errors: 9999 gives ERROR,
  // 10000 gives SEVERE. The stack is not freed here.
  uint32_t level = es_get_code(stack) >= 10000 ? LOG_LEVEL_SEVERE : LOG_LEVEL_ERROR;
  if (log != nullptr) log_errstack(log, level, __FILE__, "", __LINE__, stack);
}

// Takes the address of the pointer because it creates a stack when there is none. An existing
// stack keeps its messages but loses its code to the network code.
void bp_trans_set_connection_lost(error_stack_t **stack) {
  if (*stack == nullptr) *stack = es_new(ES_CODE_VD_NETWORK, "Network transaction error.");
  es_set_code(*stack, ES_CODE_VD_NETWORK);
  es_add(*stack, "%s", kLost);
}

error_stack_t *bp_trans_send_observations(observe_t *observe, transact_t *tr, uint32_t channel) {
  // Any failure is presented as a lost connection; success returns null with nothing added. The
  // receiving function below does the same.
  error_stack_t *e = rs_observe_write_channel(observe, tr, channel);
  if (e != nullptr) bp_trans_set_connection_lost(&e);
  return e;
}

error_stack_t *bp_trans_receive_observations(transact_t *tr, uint32_t channel,
                                             observe_t *observe) {
  error_stack_t *e = rs_observe_read_channel(observe, tr, channel);
  if (e != nullptr) bp_trans_set_connection_lost(&e);
  return e;
}

// ---- records -------------------------------------------------------------------------

void bp_trans_encode_op_stats(const bp_operation_statistics_t *stats, uint8_t out[25]) {
  // The layout is three big-endian 64-bit counters at offsets 0, 8 and 16 and one flag byte at 24.
  // Any non-zero valid is sent as 1.
  en_store_be64(out, stats->input_bytes);
  en_store_be64(out + 8, stats->unique_bytes_before_compression);
  en_store_be64(out + 16, stats->unique_bytes_after_compression);
  out[24] = stats->valid != 0 ? 1 : 0;
}

bool bp_trans_decode_op_stats(const uint8_t *data, uint64_t length,
                              bp_operation_statistics_t *stats) {
  // Two lengths are accepted: 25 bytes with the flag and 24 without it. The short form has no way
  // to say otherwise, so it counts as valid. For any other length stats is left unchanged.
  if (length != 24 && length != 25) return false;
  stats->input_bytes = en_load_be64(data);
  stats->unique_bytes_before_compression = en_load_be64(data + 8);
  stats->unique_bytes_after_compression = en_load_be64(data + 16);
  stats->valid = length == 24 ? 1 : (data[24] & 1);
  return true;
}

error_stack_t *bp_trans_write_op_stats(transact_t *tr, uint32_t channel,
                                       const bp_operation_statistics_t *stats) {
  uint8_t bytes[BP_TRANS_OP_STATS_SIZE];
  bp_trans_encode_op_stats(stats, bytes);
  return tr_write_raw(tr, channel, bytes, sizeof bytes);
}

error_stack_t *bp_trans_read_op_stats(transact_t *tr, uint32_t channel,
                                      bp_operation_statistics_t *stats) {
  // Waits for the whole record, or for the channel's end when it is shorter.
  tr_wait_available(tr, channel, BP_TRANS_OP_STATS_SIZE);
  uint64_t n = tr_channel_available(tr, channel);
  // The 24 bytes of counters are the minimum. On failure nothing has been taken from the channel
  // and stats has not been written.
  if (n < 24)
    return es_new(ES_CODE_VD_NET_ARGUMENT,
                  "Not all of the operation statistics have been supplied by the server.");
  uint8_t bytes[BP_TRANS_OP_STATS_SIZE];
  // Takes the flag byte if it is there, otherwise just the counters, and lets the decoder tell the
  // forms apart by length. Further bytes stay on the channel.
  uint64_t take = n >= BP_TRANS_OP_STATS_SIZE ? uint64_t{BP_TRANS_OP_STATS_SIZE} : uint64_t{24};
  tr_channel_take(tr, channel, bytes, take);
  bp_trans_decode_op_stats(bytes, take, stats);
  return nullptr;
}

void bp_trans_write_u64_array(transact_t *tr, uint32_t channel, uint64_t count,
                              const uint64_t *values) {
  // The count travels in 32 bits, so a larger one would be cut silently and no longer match the
  // data. The layout is 4 + 8 * count bytes, for example 28 for 3 values.
  RS_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(4 + count * 8));
  en_store_be32(bytes, static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count; ++i) en_store_be64(bytes + 4 + i * 8, values[i]);
  error_stack_t *e = tr_write_raw(tr, channel, bytes, 4 + count * 8);
  mem_free(bytes);
  // This function returns nothing, so a failed write is passed on through the transaction's own
  // error path instead. The local copy is freed first because the next call may not return here.
  if (e != nullptr) {
    es_free(e);
    tr_send_channel_output(tr, channel, false);  // raises the stored error
  }
}

bool bp_trans_read_u64_array(transact_t *tr, uint32_t channel, uint64_t capacity,
                             uint64_t *values, uint64_t *count) {
  // Clears the outputs before any read, so on failure, or when fewer values were sent, the unused
  // places are 0.
  if (capacity > 0) memset(values, 0, capacity * 8);
  if (count != nullptr) *count = 0;
  if (!tr_wait_available(tr, channel, 4)) return false;
  uint8_t head[4];
  tr_channel_take(tr, channel, head, 4);
  uint64_t sent = en_load_be32(head);
  // Only what fits is read. If 10 values were sent and the capacity is 4, 32 bytes are taken,
  // *count becomes 4 and the other 48 bytes stay on the channel for the caller to deal with.
  uint64_t want = sent < capacity ? sent : capacity;
  // Waits for all wanted values before taking the first, so a channel that ends early leaves
  // values all zero instead of partly filled.
  if (want > 0 && !tr_wait_available(tr, channel, want * 8)) return false;
  for (uint64_t i = 0; i < want; ++i) {
    uint8_t v[8];
    tr_channel_take(tr, channel, v, 8);
    values[i] = en_load_be64(v);
  }
  if (count != nullptr) *count = want;
  return true;
}

bool bp_trans_read_u64_array_exact(transact_t *tr, uint32_t channel, uint64_t expected,
                                   uint64_t *values) {
  // The strict variant needs the channel's end, since only then can it tell that nothing follows
  // the last value.
  bp_trans_sync_channel(tr, channel);
  uint64_t n = tr_channel_available(tr, channel);
  if (n < 4) return false;
  uint8_t head[4];
  tr_channel_take(tr, channel, head, 4);
  uint64_t sent = en_load_be32(head);
  // Both the count and the byte total must fit: for 3 expected values the channel must hold 4 + 24
  // = 28 bytes. The earlier n < 4 test keeps n - 4 from wrapping. On false, values is untouched,
  // but the bytes not yet taken are still on the channel.
  if (sent != expected || n - 4 != sent * 8) return false;
  for (uint64_t i = 0; i < sent; ++i) {
    uint8_t v[8];
    tr_channel_take(tr, channel, v, 8);
    values[i] = en_load_be64(v);
  }
  return true;
}

// The same format as bp_trans_read_u64_array, read from memory. *count differs: it is the number
// sent, which can exceed capacity. With 10 sent and room for 4, it stores 4 and reports 10, so a
// caller looping over values must stop at its own capacity.
bool bp_trans_parse_u64_array(const uint8_t *buffer, uint64_t length, uint64_t capacity,
                              uint64_t *values, uint64_t *count) {
  if (capacity > 0) memset(values, 0, capacity * 8);
  if (count != nullptr) *count = 0;
  if (length < 4) return false;
  uint64_t sent = en_load_be32(buffer);
  uint64_t want = sent < capacity ? sent : capacity;
  // Dividing the remaining length, instead of multiplying the wanted count, keeps the test free of
  // overflow. Only the values to be stored must be present, so a buffer holding 4 of 10 passes
  // when the capacity is 4.
  if ((length - 4) / 8 < want) return false;
  for (uint64_t i = 0; i < want; ++i) values[i] = en_load_be64(buffer + 4 + i * 8);
  if (count != nullptr) *count = sent;
  return true;
}

void bp_trans_write_u32_pair_array(transact_t *tr, uint32_t channel, uint64_t count,
                                   const uint32_t *pairs) {
  // The count is in pairs, while pairs is a flat array of count * 2 numbers. A pair takes 8 bytes,
  // so 2 pairs make 4 + 16 = 20 bytes.
  RS_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(4 + count * 8));
  en_store_be32(bytes, static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count * 2; ++i) en_store_be32(bytes + 4 + i * 4, pairs[i]);
  error_stack_t *e = tr_write_raw(tr, channel, bytes, 4 + count * 8);
  mem_free(bytes);
  // As in bp_trans_write_u64_array, the error is freed and then raised again through the
  // transaction.
  if (e != nullptr) {
    es_free(e);
    tr_send_channel_output(tr, channel, false);
  }
}

bool bp_trans_read_u32_pair_array(transact_t *tr, uint32_t channel, uint64_t *count,
                                  uint32_t *pairs) {
  // *count is the capacity in pairs on entry and the number received on success. On failure it
  // keeps the capacity, so only the return value tells whether pairs was filled.
  uint64_t capacity = *count;
  bp_trans_sync_channel(tr, channel);
  uint64_t n = tr_channel_available(tr, channel);
  if (n < 4) return false;
  uint8_t head[4];
  tr_channel_take(tr, channel, head, 4);
  uint64_t sent = en_load_be32(head);
  // More pairs than there is room for is a failure here, not a cut, and so is any byte missing or
  // left over.
  if (sent > capacity || n - 4 != sent * 8) return false;
  for (uint64_t i = 0; i < sent * 2; ++i) {
    uint8_t v[4];
    tr_channel_take(tr, channel, v, 4);
    pairs[i] = en_load_be32(v);
  }
  *count = sent;
  return true;
}

// Appends to the rope without clearing it. The elements must be uint32_t; 7 and 9 become "7,9". A
// comma, ten digits and the terminator need 12 bytes, so the 16-byte buffer is enough.
void bp_trans_format_cluster_list(const array_t *array, rope_t *rope) {
  for (uint64_t i = 0; i < array_count(array); ++i) {
    char number[16];
    snprintf(number, sizeof number, i == 0 ? "%u" : ",%u",
             *static_cast<const uint32_t *>(array_get(array, i)));
    rope_append_str(rope, number);
  }
}

error_stack_t *bp_trans_parse_cluster_list(array_t *array, const char *text) {
  // Only the first error is kept, but parsing goes on, so that the array gets one entry for each
  // item and positions still match the list. An empty text adds no entries and is not an error.
  error_stack_t *first = nullptr;
  if (*text == 0) return nullptr;
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    char item[64];
    // An item of 64 characters or more is cut to 63 for the error message and is not parsed, since
    // the cut number could look valid.
    bool fits = n < sizeof item;
    size_t keep = fits ? n : sizeof item - 1;
    memcpy(item, p, keep);
    item[keep] = 0;
    uint32_t value = 0;
    const char *message = fits ? rs_string_to_u32(item, &value) : "Number is too long.";
    if (message != nullptr && first == nullptr) {
      first = es_new(ES_CODE_INVALID_ARGUMENT, "%s", message);
      es_add(first, "Error parsing received cluster number \"%s\".", item);
    }
    if (message != nullptr && !fits) value = 0;
    // Bad items are appended too; one that was too long is stored as 0. The caller must therefore
    // check the returned error before relying on the values.
    array_append(array, &value);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return first;
}

void bp_trans_format_connection_info(char *buffer, uint64_t size, uint32_t channels,
                                     uint64_t connection_id) {
  // Produces a list such as "CHANNELS=8,CONNECTION_ID=42", which bp_trans_parse_connection_info
  // reads on the other side.
  int n = snprintf(buffer, size, "%s=%u,%s=%" PRIu64, "CHANNELS", channels, "CONNECTION_ID",
                   static_cast<uint64_t>(connection_id));
  // snprintf returns the length it wanted to write, so a value of size or more means the text was
  // cut. A cut connection ID would still look like a number, hence the assertion.
  RS_ASSERT(n >= 0 && static_cast<uint64_t>(n) < size, "Buffer to small.");
}

// Applies the peer's KEY=value list to the transaction and stops at the first error, keeping the
// settings already made. Keys ignore case and unknown ones are skipped. The client and server
// sides differ only in how they treat the channel count.
error_stack_t *bp_trans_parse_connection_info(log_t *log, const char *text,
                                              uint32_t peer_version, transact_t *tr,
                                              bool is_client) {
  const char kInvalid[] = "Invalid '%s' value '%s' conversion returned error %s";
  error_stack_t *e = nullptr;
  bool channels_seen = false;
  const char *p = text;
  while (*p != 0 && e == nullptr) {
    const char *comma = strchr(p, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    char item[BP_TRANS_INFO_SIZE];
    size_t keep = n < sizeof item ? n : sizeof item - 1;
    memcpy(item, p, keep);
    item[keep] = 0;
    // Moves on before the item is examined. A trailing comma leaves p at the terminator and ends
    // the loop, whereas an empty item between two commas is reached and fails for lack of an
    // equals sign.
    p = comma != nullptr ? comma + 1 : p + n;
    // Splits at the first equals sign, so any later one belongs to the value.
    char *eq = strchr(item, '=');
    if (eq == nullptr) {
      e = es_new(ES_CODE_VD_NETWORK, kInvalid, item, "", "No value.");
      break;
    }
    *eq = 0;
    const char *key = item, *value = eq + 1;
    if (strcasecmp(key, "CHANNELS") == 0) {
      channels_seen = true;
      uint32_t count = 0;
      const char *message = rs_string_to_u32(value, &count);
      if (message != nullptr) {
        e = es_new(ES_CODE_VD_NETWORK, kInvalid, key, value, message);
      } else if (count == 0) {
        e = es_new(ES_CODE_VD_NETWORK, kInvalid, key, value, "Less than or equal to zero.");
      } else if (!is_client) {
        tr_set_channel_count(tr, count);
      } else if (count > BP_TRANS_CHANNELS) {
        e = es_new(ES_CODE_VD_NETWORK,
                   "The session parameter of %u transaction channels exceeds the clients "
                   "requested channel count of %u.",
                   count, static_cast<unsigned>(BP_TRANS_CHANNELS));
      } else {
        // The client has announced BP_TRANS_CHANNELS and refuses more, but follows the server down
        // to a smaller count. The assertion makes sure the setting took effect, since both ends
        // must use the same number.
        tr_set_channel_count(tr, count);
        RS_ASSERT(tr_channel_count(tr) == count,
                  "Failed to set supported channels, requested %u, set %u.", count,
                  tr_channel_count(tr));
      }
    } else if (strcasecmp(key, "CONNECTION_ID") == 0) {
      // The name comes from the peer, so it is used only if printable. A bad one is worth a log
      // entry but does not fail the connection.
      if (printable(value)) {
        tr_set_name(tr, value);
      } else if (log != nullptr) {
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "Unprintable connection identifier received.");
      }
    }
  }
  // Without a CHANNELS entry the peer's version decides. The major number is in bits 16 to 23 and
  // the minor in bits 8 to 15: 0x030200 is 3.2 and gets BP_TRANS_CHANNELS, while 0x030100 is 3.1
  // and leaves the count as it was.
  if (e == nullptr && !channels_seen) {
    unsigned major = (peer_version >> 16) & 0xFF, minor = (peer_version >> 8) & 0xFF;
    if (major > 3 || (major == 3 && minor >= 2)) {
      tr_set_channel_count(tr, BP_TRANS_CHANNELS);
      RS_ASSERT(tr_channel_count(tr) == BP_TRANS_CHANNELS,
                "Failed to set supported channels, requested %i, set %i.",
                static_cast<int>(BP_TRANS_CHANNELS), static_cast<int>(tr_channel_count(tr)));
    }
  }
  return e;
}

error_stack_t *bp_trans_banner_version(const char *banner, uint32_t *version) {
  *version = 0;
  // The program name itself starts with a V, so the version is the first
  // V that a digit follows.
  const char *v = strchr(banner, 'V');
  while (v != nullptr && !(v[1] >= '0' && v[1] <= '9')) v = strchr(v + 1, 'V');
  // Stays in place if no candidate was found; otherwise the parser's message replaces it. In both
  // cases *version remains 0.
  const char *message = "Version not found.";
  if (v != nullptr) {
    uint64_t parsed = 0;
    message = version_parse(v, &parsed);
    if (message == nullptr) {
      *version = static_cast<uint32_t>(parsed);
      return nullptr;
    }
  }
  return es_new(ES_CODE_VD_NET_PROTOCOL,
                "The client version could not be determined from the version string \"%s\", "
                "error \"%s\".",
                banner, message);
}

// ---- Hello ---------------------------------------------------------------------------------

error_stack_t *bp_trans_hello_client(transact_t *tr, log_t *log, rope_t *server_banner,
                                     bp_server_features_t **features) {
  *features = nullptr;
  rope_t *banner = rope_create_str(nullptr);
  rope_t *names = rope_create_str(nullptr);
  bp_trans_banner(banner);
  char info[BP_TRANS_INFO_SIZE];
  bp_trans_format_connection_info(info, sizeof info, BP_TRANS_CHANNELS,
                                  cs_get_id(tr_connection(tr)));
  // Declared outside the guarded lambda so that a feature set made before a later failure can
  // still be destroyed below.
  bp_server_features_t *volatile made = nullptr;
  error_stack_t *result = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    // The request uses channel 0 for the name, 1 for the protocol, 2 for the banner and 3 for the
    // connection info. The reply reuses 1 and 2 for the error and brings its banner on 4, the
    // feature names on 6 and its connection info on 7.
    bp_trans_write_text(tr, 0, "Hello");
    bp_trans_write_text(tr, 1, BP_TRANS_PROTOCOL);
    bp_trans_write_text(tr, 2, rope_str(banner));
    bp_trans_write_text(tr, 3, info);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    bp_trans_read_rope(tr, 4, server_banner, 4096);
    // The version is needed first, since both the feature set and the connection info are
    // interpreted by it.
    uint32_t version = 0;
    *held = bp_trans_banner_version(rope_str(server_banner), &version);
    if (*held == nullptr) {
      bp_trans_read_rope(tr, 6, names, 4096);
      made = bp_server_features_create(log, version, rope_is_empty(names) ? nullptr : names);
      char peer[BP_TRANS_TEXT_MAX + 1];
      bp_trans_read_text(tr, 7, peer, sizeof peer);
      *held = bp_trans_parse_connection_info(log, peer, version, tr, true);
    }
    // The server's own error is read only if the steps before found none, so the first local error
    // is the one returned.
    if (*held == nullptr) *held = bp_trans_read_error_stack(tr, 1, 2);
    tr_end(tr);
    return *held;
  });
  rope_destroy(banner);
  rope_destroy(names);
  // The features go to the caller only if the whole exchange succeeded, so a non-null *features
  // implies a null result.
  if (made != nullptr && result == nullptr) {
    *features = made;
  } else if (made != nullptr) {
    bp_server_features_destroy(made);
  }
  return result;
}

namespace {

// Leaves the withheld rows out of the offered bitmap and name list.
void withhold_features(uint32_t withheld, rope_t *bitmap, rope_t *names) {
  // Turns the local names into a feature set, clears the withheld bits and writes it back over the
  // bitmap at its existing length. A withheld value of 5 clears bits 0 and 2. The mask has 32
  // bits, so the shift is defined only for features 0 to 31.
  bp_server_features_t *offered = bp_server_features_create(nullptr, 0, names);
  for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
    if ((withheld >> bit) & 1) rs_bitmap_clear(offered->bitmap, bit);
  rs_bitmap_to_bytes(offered->bitmap, rope_data(bitmap), rope_length(bitmap));
  // The list is rebuilt in the same rope, so the loop has to walk over a copy.
  rope_t *all = rope_duplicate(names);
  rope_clear(names);
  const char *p = rope_str(all);
  while (*p != 0) {
    const char *comma = strchr(p, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    rope_t *one = rope_create_bytes(p, n);
    // Each name is resolved alone to see which features it stands for. It is dropped if at least
    // one of them is withheld; a name that sets no withheld bit stays.
    bp_server_features_t *f = bp_server_features_create(nullptr, 0, one);
    bool keep = true;
    for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
      if (((withheld >> bit) & 1) && bp_server_features_has(f, bit)) keep = false;
    bp_server_features_destroy(f);
    if (keep) {
      // The comma depends on what has been kept so far, not on the position, so dropping the first
      // name leaves no leading comma.
      if (!rope_is_empty(names)) rope_append_char(names, ',');
      rope_append_rope(names, one);
    }
    rope_destroy(one);
    p = comma != nullptr ? comma + 1 : p + n;
  }
  rope_destroy(all);
  bp_server_features_destroy(offered);
}

}  // namespace

int bp_trans_hello_server(transact_t *tr, log_t *log) {
  return bp_trans_hello_server_features(tr, log, 0);
}

int bp_trans_hello_server_features(transact_t *tr, log_t *log, uint32_t withheld) {
  rope_t *banner = rope_create_str(nullptr);
  bp_trans_banner(banner);
  rope_t *bitmap = bp_server_features_local_bitmap();
  rope_t *names = bp_server_features_local_names();
  // Must happen before the reply is built, because the bitmap and the names are sent as they stand
  // then.
  if (withheld != 0) withhold_features(withheld, bitmap, names);
  int result = bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    char client[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 2, client, sizeof client);
    if (log != nullptr)
      log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Client software is \"%s\".", client);
    uint32_t version = 0;
    *held = bp_trans_banner_version(client, &version);
    char info[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 3, info, sizeof info);
    // Skipped after a version error, both because the version is an input and because overwriting
    // *held would lose the first stack. The protocol check below follows the same rule.
    if (*held == nullptr) *held = bp_trans_parse_connection_info(log, info, version, tr, false);
    char mine[BP_TRANS_INFO_SIZE];
    // Formatted after the client's info was applied, so the answer carries the channel count now
    // in force, not the one requested.
    bp_trans_format_connection_info(mine, sizeof mine, tr_channel_count(tr),
                                    cs_get_id(tr_connection(tr)));
    bp_trans_write_text(tr, 7, mine);
    bp_trans_write_text(tr, 3, BP_TRANS_PROTOCOL);
    bp_trans_write_text(tr, 4, rope_str(banner));
    char protocol[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, protocol, sizeof protocol);
    if (*held == nullptr && strcmp(protocol, BP_TRANS_PROTOCOL) != 0)
      *held = es_new(ES_CODE_VD_NET_PROTOCOL,
                     "The client requested unknown protocol \"%s\". The server only knows the "
                     "\"%s\" protocol.",
                     protocol, BP_TRANS_PROTOCOL);
    // Banner, protocol and features are sent even when *held has an error; the client learns about
    // the refusal from channels 1 and 2.
    tr_write_bytes_eoc(tr, 5, rope_data(bitmap), rope_length(bitmap));
    bp_trans_write_text(tr, 6, rope_str(names));
    // Sends, logs and frees the error if there is one. The handler yields 0 on success and 2 on
    // failure.
    return bp_trans_server_reply(tr, log, held, 1, 2, 2);
  }, [&] {
    rope_destroy(banner);
    rope_destroy(bitmap);
    rope_destroy(names);
  });
  return result;
}

// ---- SelectServer ----------------------------------------------------------------------------

error_stack_t *bp_trans_select_server_client(transact_t *tr, const char *host,
                                             const char *vserver_id) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    // Null arguments are sent as empty texts. An empty ID asks the server to choose by domain or
    // to fall back to its default, as choose_vserver does.
    bp_trans_write_text(tr, 0, "SelectServer");
    bp_trans_write_text(tr, 1, vserver_id != nullptr ? vserver_id : "");
    bp_trans_write_text(tr, 2, host != nullptr ? host : "");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_end(tr);
    return *held;
  });
}

namespace {

// The last character is a space, so IDs may contain spaces. Underscores are allowed here but not
// in domains.
const char kIdChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
// The colon lets numeric IPv6 addresses through.
const char kDomainChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:";
const uint64_t kNameMax = 1024;  // longer than any configured ID or domain

// The address check of one side of the connection; NULL when permitted.
error_stack_t *address_permitted(const rs_net_addr_t *address, const std::string &filter,
                                 const char *reference, const char *refusal) {
  bool matched = false;
  // Three outcomes: a filter that cannot be evaluated gives an argument error with the reference,
  // so it refuses the connection instead of letting it pass; a match gives null; anything else
  // gives the refusal with the address filled in.
  error_stack_t *e = rs_net_addr_match(address, filter.c_str(), &matched);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_VD_NET_ARGUMENT);
    es_add(e, "Internal reference #%s.", reference);
    return e;
  }
  if (matched) return nullptr;
  rope_t *text = rope_create_str(nullptr);
  error_stack_t *t = rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NUMERIC, text);
  // A failed conversion is dropped, since the refusal matters more than the address shown in it.
  es_free(t);
  // The refusal is used as the format itself, so it must contain exactly one %s and no other
  // conversion.
  e = es_new(ES_CODE_VD_NET_REJECTED, refusal, rope_str(text));
  rope_destroy(text);
  return e;
}

error_stack_t *choose_vserver(transact_t *tr, log_t *log, bp_config_t *config, const char *id,
                              uint64_t id_length, const char *domain, uint64_t domain_length,
                              bool overlong, bp_vserver_t **chosen) {
  // Syntax is checked before any lookup and before the ID is put into a message. The overlong flag
  // covers both names, since either may have been cut by the reader.
  if (overlong || !only_of(id, id_length, kIdChars))
    return es_new(ES_CODE_VD_NET_ARGUMENT,
                  "Server rejected ID argument because it contains a syntax error.");
  if (!only_of(domain, domain_length, kDomainChars))
    return es_new(ES_CODE_VD_NET_ARGUMENT,
                  "Server rejected domain argument because it contains a syntax error.");
  bp_vserver_t *v = nullptr;
  // Without an ID, a virtual server found for the domain comes first, then the one called
  // "default". An ID that was given must exist; there is no fallback for a wrong one.
  if (id_length == 0) {
    if (domain_length > 0) v = bp_config_find_vserver_unique(config, domain);
    if (v == nullptr) v = bp_config_find_vserver(config, "default");
    if (v == nullptr)
      return es_new(ES_CODE_VD_NET_ARGUMENT,
                    "No virtual server ID was explicitly provided and no virtual server called "
                    "\"default\" was found.");
  } else {
    v = bp_config_find_vserver(config, id);
    if (v == nullptr)
      return es_new(ES_CODE_VD_NET_ARGUMENT,
                    "Server does not have a virtual server with an ID of \"%s\".", id);
  }
  if (!v->enabled) return es_new(ES_CODE_VD_VSERVER_DISABLED, "The virtual server is currently disabled.");
  if (log != nullptr)
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "VServer \"%s\" activated (%s).",
               v->id.c_str(), v->desc.c_str());
  client_server_t *cs = tr_connection(tr);
  // Set before the address checks and not reset if one of them refuses the connection.
  cs_set_write_timeout(cs, v->timeout_ms);
  error_stack_t *e = address_permitted(
      cs_local_addr(cs), v->server_ip, "18D19995",
      "Connection rejected because the client's target IP address of %s is not a permissible "
      "server IP address.");
  if (e == nullptr)
    e = address_permitted(cs_remote_addr(cs), v->client_ip, "4C1E412B",
                          "Connection rejected because the client's IP address of %s is not a "
                          "permissible client IP address.");
  // Acquired last, when all checks have passed, so a refused connection has nothing to release.
  // *chosen is set only if this succeeds too.
  if (e == nullptr) e = bp_config_vserver_acquire(v, log);
  if (e == nullptr) *chosen = v;
  return e;
}

}  // namespace

int bp_trans_select_server_server(transact_t *tr, log_t *log, bp_config_t *config,
                                  bp_vserver_t **vserver) {
  *vserver = nullptr;
  rope_t *id = rope_create_str(nullptr);
  rope_t *domain = rope_create_str(nullptr);
  int result = bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    bool fits = bp_trans_read_rope(tr, 1, id, kNameMax);
    // The read stands on the left of && so that the domain is read even if the ID was too long;
    // the other way round it would be skipped.
    fits = bp_trans_read_rope(tr, 2, domain, kNameMax) && fits;
    if (log != nullptr)
      log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                 "VServer \"%s\" requested on \"%s\".", rope_str(id), rope_str(domain));
    *held = choose_vserver(tr, log, config, rope_str(id), rope_length(id), rope_str(domain),
                           rope_length(domain), !fits, vserver);
    // The error goes on channels 0 and 1, where bp_trans_select_server_client expects it; a
    // failure yields 2.
    return bp_trans_server_reply(tr, log, held, 0, 1, 2);
  }, [&] {
    rope_destroy(id);
    rope_destroy(domain);
  });
  return result;
}

// ---- SML -----------------------------------------------------------------------------------------

error_stack_t *bp_trans_sml_client(transact_t *tr, rs_sml_t *sml, log_t *log) {
  RS_ASSERT(sml != nullptr, "NULL SML object.");
  client_server_t *cs = tr_connection(tr);
  bool wanted = rs_multilink_sml_wanted(cs->socket);
  // Lives outside the lambda because the switch is made after the guard has returned. It stays
  // false if the exchange breaks off before the answer is read.
  volatile bool agreed = false;
  error_stack_t *result = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "SML");
    bp_trans_write_text(tr, 1, wanted ? "TRUE" : "FALSE");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    char answer[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 2, answer, sizeof answer);
    // Only the exact text "TRUE" counts as consent; an empty or unknown answer means no.
    agreed = strcmp(answer, "TRUE") == 0;
    tr_end(tr);
    return *held;
  });
  if (log != nullptr)
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "SML client %s %s %s.",
               wanted ? "required" : "not required", wanted == agreed ? "and" : "but",
               agreed ? "agreed" : "not agreed");
  // The socket is switched after the transaction has ended, and only if the server agreed and
  // reported no error.
  if (agreed && result == nullptr) {
    error_stack_t *e = rs_multilink_enable_sml(cs->socket);
    if (log != nullptr)
      log_printf(log, e == nullptr ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                 e == nullptr ? "SML client enabled." : "SML client enable failed.");
    // A failed switch is logged and dropped, so result still describes only the exchange. On
    // success e is null here.
    es_free(e);
  }
  return result;
}

int bp_trans_sml_server(transact_t *tr, log_t *log) {
  client_server_t *cs = tr_connection(tr);
  bool wanted = rs_multilink_sml_wanted(cs->socket);
  return bp_trans_server_guard(log, [&](error_stack_t **) {
    tr_receive_until_eot(tr);
    char asked[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, asked, sizeof asked);
    // Both sides must want it. If the client asks "TRUE" and this server does not want SML, the
    // answer is "FALSE" and the log reads "not required and not agreed".
    bool agreed = wanted && strcmp(asked, "TRUE") == 0;
    bp_trans_write_text(tr, 2, agreed ? "TRUE" : "FALSE");
    // Not agreeing is a normal answer, not an error, so the error channels always carry success.
    bp_trans_write_error_stack(tr, nullptr, 0, 1);
    if (log != nullptr)
      log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "SML server %s %s %s.",
                 wanted ? "required" : "not required", wanted == agreed ? "and" : "but",
                 agreed ? "agreed" : "not agreed");
    // The answer and the EOT are sent before the socket is switched, since the client enables its
    // own side only after it has read them.
    tr_send_eot(tr);
    if (agreed) {
      error_stack_t *e = rs_multilink_enable_sml(cs->socket);
      if (log != nullptr)
        log_printf(log, e == nullptr ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                   e == nullptr ? "SML server enabled." : "SML server enable failed.");
      // As on the client side, a failed switch is only logged; the handler still returns 0.
      es_free(e);
    }
    tr_end(tr);
    return 0;
  });
}
