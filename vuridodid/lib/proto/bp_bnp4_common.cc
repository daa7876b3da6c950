// bp_bnp4_common: frame, shared fields and their counted sizes (see the
// header).
#include "vuridodid/lib/proto/bp_bnp4_common.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// One text serves both bodies that end early and lengths that do not add up, so a reader of the
// log sees the same message for a short read, an overrun and a negative remainder.
const char kIncorrectBytes[] = "Incorrect bytes read BNP4 message.";
const char kShortHash[] = "Timeout waiting for blocklet hash.";

// Reads exactly n bytes; a short read is the given 10031 text.
error_stack_t *read_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n,
                          const char *short_text) {
  // A zero-width hash or tag and an empty remainder end here, without touching the transaction.
  if (n == 0) return nullptr;
  bool complete = false;
  uint64_t got = 0;
  error_stack_t *e = tr_read_bytes(tr, channel, buffer, n, &complete, &got);
  if (e != nullptr) return e;
  // Transport errors are passed up unchanged above; only a read that ended without all n bytes
  // becomes a protocol error.
  return complete ? nullptr : bp_bnp4_error("%s", short_text);
}

// Widens the 16-bit wire value to 64 bits, so that callers can add and compare lengths without
// wrapping. The value is stored even when the read fails, so the returned error has to be checked
// before it is used.
error_stack_t *read_u16(transact_t *tr, uint32_t channel, uint64_t *value) {
  uint16_t v = 0;
  error_stack_t *e = tr_read_u16(tr, channel, &v);
  *value = v;
  return e;
}
error_stack_t *read_u32(transact_t *tr, uint32_t channel, uint64_t *value) {
  uint32_t v = 0;
  error_stack_t *e = tr_read_u32(tr, channel, &v);
  *value = v;
  return e;
}

// Has to run before a hash or tag is read: the readers below fill stack arrays of exactly
// BP_BNP4_MAX_WIDTH bytes, and the width comes from the peer.
error_stack_t *check_width(uint64_t width, const char *what) {
  if (width <= BP_BNP4_MAX_WIDTH) return nullptr;
  return bp_bnp4_error("%s width %" PRIu64 " exceeds %u bytes.", what, width,
                       static_cast<unsigned>(BP_BNP4_MAX_WIDTH));
}

// The value fields carry 32-bit values widened, and their users hold 32
// bits: a larger value would alias another cluster or pattern.
error_stack_t *check_narrow(uint64_t value, const char *what) {
  if (value <= UINT32_MAX) return nullptr;
  return bp_bnp4_error("%s %" PRIu64 " exceeds 32 bits.", what, value);
}

// Bytes of a blocklet record apart from its hash and its leading size field. The compressed form
// is larger because it ends with a 32-bit compressed length, which a plain record leaves out.
uint64_t record_fixed(uint32_t flags) {
  return (flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? BP_BNP4_RECORD_FIXED_COMPRESSED
                                                      : BP_BNP4_RECORD_FIXED;
}

}  // namespace

// In microseconds: 90 * 1000 * 1000 is 90 seconds. It is a plain variable, not a constant, so a
// change affects later waits that read it.
int64_t bp_bnp4_wait_us = 90LL * 1000 * 1000;

// Gives each failure raised through it the same protocol code. The first argument is a printf
// format, which is why fixed texts are passed through "%s".
error_stack_t *bp_bnp4_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *e = es_new_va(ES_CODE_VD_DIFF_PROTOCOL, format, args);
  va_end(args);
  return e;
}

// A null log drops the message. The file and line handed on are those of this function, not of its
// caller, so the text itself has to tell where it came from.
void bp_bnp4_log(log_t *log, uint32_t level, const char *format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, __FILE__, "", __LINE__, format, args);
  va_end(args);
}

// ---- frame --------------------------------------------------------------------------

error_stack_t *bp_bnp4_write_command(transact_t *tr, uint32_t channel, uint32_t command,
                                     uint32_t body_length) {
  // Command and length go out big-endian in a single write, 8 bytes in all, the command first.
  uint8_t head[8];
  en_store_be32(head, command);
  en_store_be32(head + 4, body_length);
  return tr_write_raw(tr, channel, head, sizeof head);
}

error_stack_t *bp_bnp4_read_command(transact_t *tr, uint32_t channel, uint32_t *command,
                                    uint32_t *body_length) {
  error_stack_t *e = tr_read_u32(tr, channel, command);
  // The length is read only after the command arrived; on an error neither value may be relied on.
  if (e == nullptr) e = tr_read_u32(tr, channel, body_length);
  return e;
}

error_stack_t *bp_bnp4_skip_bytes(transact_t *tr, uint32_t channel, int64_t n) {
  // A negative count means that more was consumed than the message announced. It must be refused
  // before the cast below, which would turn -1 into a huge unsigned length.
  if (n < 0) return bp_bnp4_error("%s", kIncorrectBytes);
  return read_exact(tr, channel, nullptr, static_cast<uint64_t>(n), kIncorrectBytes);
}

// ---- body -----------------------------------------------------------------------------

void bp_bnp4_body_start(bp_bnp4_body_t *body, transact_t *tr, uint32_t channel, uint64_t length) {
  // The body is a byte budget for one message: the readers below compare a field with what is left
  // before they read it, and charge it to used afterwards. Start it once the command head has been
  // read, because length does not include bytes read earlier.
  body->tr = tr;
  body->channel = channel;
  body->length = length;
  body->used = 0;
}

uint64_t bp_bnp4_body_left(const bp_bnp4_body_t *body) {
  // The comparison keeps the unsigned subtraction from wrapping: a body that is used up has 0
  // left, not a huge number.
  return body->used >= body->length ? 0 : body->length - body->used;
}

error_stack_t *bp_bnp4_body_need(const bp_bnp4_body_t *body, uint64_t n) {
  // Asking for exactly the remaining bytes is allowed; one more is an error. Nothing is read or
  // charged here.
  return n <= bp_bnp4_body_left(body) ? nullptr : bp_bnp4_error("%s", kIncorrectBytes);
}

namespace {
// sizeof(T) is both the size checked and the size charged, so T must be as wide as the field on
// the wire. A failed read charges nothing.
template <class T, class R>
error_stack_t *body_value(bp_bnp4_body_t *body, T *value, R reader) {
  error_stack_t *e = bp_bnp4_body_need(body, sizeof(T));
  if (e == nullptr) e = reader(body->tr, body->channel, value);
  if (e == nullptr) body->used += sizeof(T);
  return e;
}
}  // namespace

error_stack_t *bp_bnp4_body_u8(bp_bnp4_body_t *body, uint8_t *value) {
  return body_value(body, value, tr_read_u8);
}
error_stack_t *bp_bnp4_body_u16(bp_bnp4_body_t *body, uint16_t *value) {
  return body_value(body, value, tr_read_u16);
}
error_stack_t *bp_bnp4_body_u32(bp_bnp4_body_t *body, uint32_t *value) {
  return body_value(body, value, tr_read_u32);
}
error_stack_t *bp_bnp4_body_u64(bp_bnp4_body_t *body, uint64_t *value) {
  return body_value(body, value, tr_read_u64);
}

// Reads a width byte and then that many tag bytes. A width of 0 leaves the tag null, unless
// always_make asks for an empty tag object, so a caller that passes false must handle null.
error_stack_t *bp_bnp4_body_tag(bp_bnp4_body_t *body, bool always_make, bp_blob_tag_t **tag) {
  *tag = nullptr;
  uint8_t width = 0;
  error_stack_t *e = bp_bnp4_body_u8(body, &width);
  if (e == nullptr) e = check_width(width, "BLOB tag");
  // The width byte is already charged at this point, so this checks the tag bytes alone. With 10
  // bytes left before the call, a width of 9 passes and a width of 10 is refused.
  if (e == nullptr) e = bp_bnp4_body_need(body, width);
  uint8_t bytes[BP_BNP4_MAX_WIDTH];
  if (e == nullptr) e = read_exact(body->tr, body->channel, bytes, width, "Timeout waiting BLOB tag.");
  if (e != nullptr) return e;
  body->used += width;
  if (width > 0 || always_make) *tag = bp_blob_tag_create(bytes, width);
  return nullptr;
}

// Two errors are kept apart: the return value says that the field could not be read, while the
// output parameter receives the error the peer sent inside it. Both must be looked at.
error_stack_t *bp_bnp4_body_error(bp_bnp4_body_t *body, error_stack_t **error) {
  *error = nullptr;
  uint32_t size = 0;
  error_stack_t *e = tr_read_u32(body->tr, body->channel, &size);
  if (e != nullptr) return e;
  // The size field itself is not counted; what it announces must fit the body.
  if (size > BP_BNP4_ERROR_SIZE_MAX || size > bp_bnp4_body_left(body))
    return bp_bnp4_error("Error field of %u bytes runs past its message.", size);
  // The size was bounded above, before this allocation. It is put back in front of the bytes
  // because the decoder takes the record together with its size prefix.
  std::vector<uint8_t> field(4 + static_cast<size_t>(size));
  en_store_be32(field.data(), size);
  e = read_exact(body->tr, body->channel, field.data() + 4, size, kIncorrectBytes);
  if (e != nullptr) return e;
  body->used += size;
  uint64_t used = 0;
  e = bp_trans_decode_error_record(field.data(), field.size(), error, &used);
  if (e != nullptr) {
    // A record that does not decode counts as a fault of the protocol, whatever code the decoder
    // gave it.
    es_set_code(e, ES_CODE_VD_DIFF_PROTOCOL);
    return e;
  }
  return nullptr;
}

// extra is the number of bytes that belong to the same item but are not read here. They are kept
// out of the record's limit and charged together with it. With 100 bytes left and an extra of 4,
// the record may take 96; if it takes 37, used grows by 41. On failure nothing is charged, so the
// body can't be continued.
error_stack_t *bp_bnp4_body_blocklet(bp_bnp4_body_t *body, uint64_t extra,
                                     bp_parsed_blocklet_t *blocklet) {
  error_stack_t *e = bp_bnp4_body_need(body, extra);
  if (e != nullptr) return e;
  uint64_t consumed = 0;
  e = bp_bnp4_read_blocklet(body->tr, body->channel, bp_bnp4_body_left(body) - extra, blocklet,
                            &consumed);
  if (e == nullptr) body->used += consumed + extra;
  return e;
}

// Same accounting as bp_bnp4_body_blocklet, for the shorter request entry.
error_stack_t *bp_bnp4_body_entry(bp_bnp4_body_t *body, uint64_t extra,
                                  bp_parsed_blocklet_t *blocklet) {
  error_stack_t *e = bp_bnp4_body_need(body, extra);
  if (e != nullptr) return e;
  uint64_t consumed = 0;
  e = bp_bnp4_read_blocklet_request_entry(body->tr, body->channel,
                                          bp_bnp4_body_left(body) - extra, blocklet, &consumed);
  if (e == nullptr) body->used += consumed + extra;
  return e;
}

error_stack_t *bp_bnp4_body_finish(bp_bnp4_body_t *body) {
  // Signed on purpose: if used has passed length, the difference is negative and the skip refuses
  // it. Otherwise trailing bytes that were not parsed are read past, so that the channel stands at
  // the next message.
  int64_t rest = static_cast<int64_t>(body->length) - static_cast<int64_t>(body->used);
  error_stack_t *e = bp_bnp4_skip_bytes(body->tr, body->channel, rest);
  if (e == nullptr) body->used = body->length;
  return e;
}

error_stack_t *bp_bnp4_body_check_count(const bp_bnp4_body_t *body, uint64_t count,
                                        uint64_t min_size, uint64_t max_count, const char *what) {
  // Lets a caller refuse a count before it allocates or loops for it. Dividing avoids the overflow
  // that count * min_size could cause: with 100 bytes left and a min_size of 16, 6 items pass and
  // 7 do not. min_size must not be 0.
  if (count > bp_bnp4_body_left(body) / min_size)
    return bp_bnp4_error("%s count %" PRIu64 " exceeds what its message holds.", what, count);
  // A max_count of 0 means no limit beyond what the message can hold.
  if (max_count != 0 && count > max_count)
    return bp_bnp4_error("%s count %" PRIu64 " exceeds the limit of %" PRIu64 ".", what, count,
                         max_count);
  return nullptr;
}

// ---- fields ------------------------------------------------------------------------------

error_stack_t *bp_bnp4_write_blob_tag(transact_t *tr, uint32_t channel, const bp_blob_tag_t *tag) {
  uint8_t field[1 + BP_BNP4_MAX_WIDTH];
  // A null tag is sent like an empty one, as the single byte 0, which agrees with
  // bp_bnp4_blob_tag_wire_size.
  uint64_t width = tag != nullptr ? bp_blob_tag_get_width(tag) : 0;
  RS_ASSERT(width <= BP_BNP4_MAX_WIDTH, "BLOB tag too wide.");
  field[0] = static_cast<uint8_t>(width);
  if (width > 0) memcpy(field + 1, bp_blob_tag_get_bytes(tag), width);
  return tr_write_raw(tr, channel, field, 1 + width);
}

// The buffer must have room for BP_BNP4_MAX_WIDTH bytes, since its size is not passed in. The
// width stays 0 unless the whole tag was read.
error_stack_t *bp_bnp4_read_blob_tag(transact_t *tr, uint32_t channel, uint8_t *buffer,
                                     uint64_t *width) {
  *width = 0;
  uint8_t w = 0;
  error_stack_t *e = tr_read_u8(tr, channel, &w);
  if (e == nullptr) e = check_width(w, "BLOB tag");
  if (e == nullptr) e = read_exact(tr, channel, buffer, w, "Timeout waiting BLOB tag.");
  if (e == nullptr) *width = w;
  return e;
}

uint64_t bp_bnp4_blob_tag_wire_size(const bp_blob_tag_t *tag) {
  return tag != nullptr ? bp_blob_tag_get_width(tag) + 1 : 1;
}

// This is the value put into the record's own size field, which does not count that field's 2
// bytes; the variant below adds them.
uint64_t bp_bnp4_blocklet_record_size(const bp_parsed_blocklet_t *b) {
  return b->hash.width + record_fixed(b->flags);
}
uint64_t bp_bnp4_blocklet_record_size2(const bp_parsed_blocklet_t *b) {
  return bp_bnp4_blocklet_record_size(b) + 2;
}
uint64_t bp_bnp4_blocklet_record_size4(const bp_parsed_blocklet_t *b) {
  return bp_bnp4_blocklet_record_size(b) + 4;
}

// Sends size (2 bytes), flags (1), hash width (2), hash, length (4), a second length (4), a 64-bit
// value and, if compressed, the compressed length (4). A 16-byte hash makes 37 bytes, or 41
// compressed. bp_bnp4_read_blocklet must be changed together with this layout.
error_stack_t *bp_bnp4_write_blocklet(transact_t *tr, uint32_t channel,
                                      const bp_parsed_blocklet_t *b) {
  bool meta = (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  bool pattern = (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
  bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  // The second length field holds the input length for metadata, so an unfiltered length could not
  // be sent beside it.
  RS_ASSERT(!meta || b->unfiltered_length == 0, "Unfiltered length is incorrect.");
  uint64_t width = b->hash.width;
  RS_ASSERT(width <= BP_BNP4_MAX_WIDTH, "Blocklet hash too wide.");
  uint8_t record[2 + BP_BNP4_RECORD_FIXED_COMPRESSED + BP_BNP4_MAX_WIDTH];
  uint8_t *p = record;
  en_store_be16(p, static_cast<uint16_t>(bp_bnp4_blocklet_record_size(b)));
  // Only the low 8 bits of the flags travel; a flag above them would be lost without an error.
  p[2] = static_cast<uint8_t>(b->flags);
  en_store_be16(p + 3, static_cast<uint16_t>(width));
  memcpy(p + 5, b->hash.bytes, width);
  p += 5 + width;
  en_store_be32(p, static_cast<uint32_t>(b->length));
  en_store_be32(p + 4, static_cast<uint32_t>(meta ? b->input_length : b->unfiltered_length));
  // Pattern and reference share one field, and the pattern flag tells the reader which it is.
  en_store_be64(p + 8, pattern ? b->pattern : b->reference);
  p += 16;
  if (compressed) {
    en_store_be32(p, static_cast<uint32_t>(b->compressed_length));
    p += 4;
  }
  return tr_write_raw(tr, channel, record, static_cast<uint64_t>(p - record));
}

// limit is the number of bytes the record may take, its size field included. The blocklet's data
// pointer must be set beforehand, even if only to null, because it is read and passed on. consumed
// stays 0 on failure, although part of the record may already have left the channel.
error_stack_t *bp_bnp4_read_blocklet(transact_t *tr, uint32_t channel, uint64_t limit,
                                     bp_parsed_blocklet_t *blocklet, uint64_t *consumed) {
  *consumed = 0;
  if (limit < 2 + BP_BNP4_RECORD_FIXED) return bp_bnp4_error("%s", kIncorrectBytes);
  uint64_t record_length = 0, width = 0;
  uint8_t flags = 0;
  error_stack_t *e = read_u16(tr, channel, &record_length);
  // Checked before anything more is read, so a record can't run into the next message. A
  // record_length of 95 fits a limit of 97, and 96 does not.
  if (e == nullptr && 2 + record_length > limit) e = bp_bnp4_error("%s", kIncorrectBytes);
  if (e == nullptr) e = tr_read_u8(tr, channel, &flags);
  if (e == nullptr) e = read_u16(tr, channel, &width);
  if (e == nullptr) e = check_width(width, "Blocklet hash");
  uint64_t fixed = record_fixed(flags);
  // Ensures that the subtraction which gives the number of bytes to skip can't wrap, and that the
  // fields read below lie inside the record.
  if (e == nullptr && record_length < width + fixed)
    e = bp_bnp4_error("Blocklet record of %" PRIu64 " bytes is too short for its fields.",
                      record_length);
  uint8_t hash[BP_BNP4_MAX_WIDTH];
  if (e == nullptr) e = read_exact(tr, channel, hash, width, kShortHash);
  uint64_t length = 0, second = 0, value = 0, compressed_length = 0;
  if (e == nullptr) e = read_u32(tr, channel, &length);
  if (e == nullptr) e = read_u32(tr, channel, &second);
  if (e == nullptr) e = tr_read_u64(tr, channel, &value);
  if (e == nullptr)
    e = check_narrow(value, (flags & BP_PARSED_BLOCKLET_PATTERN) != 0 ? "Blocklet pattern" : "Blocklet cluster number");
  if (e == nullptr && (flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0)
    e = read_u32(tr, channel, &compressed_length);
  // A record longer than its known fields is accepted and the surplus dropped. With a 16-byte hash
  // and 19 fixed bytes, a record_length of 40 leaves 5 bytes to skip.
  if (e == nullptr) e = bp_bnp4_skip_bytes(tr, channel, static_cast<int64_t>(record_length - width - fixed));
  if (e != nullptr) return e;
  bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  bool pattern = (flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
  const uint32_t low = static_cast<uint32_t>(value);  // checked above
  // Undoes the writer's sharing of fields. With a length of 4096 and a second value of 5000,
  // metadata gets an input length of 5000 and an unfiltered length of 0; other blocklets get 4096
  // and 5000. An input length that differs from the length is therefore not carried for blocklets
  // without the metadata flag.
  e = bp_parsed_blocklet_init(blocklet, blocklet->data, length, compressed_length,
                              meta ? second : length, meta ? 0 : second, flags, pattern ? 0 : low,
                              pattern ? low : 0, hash, width);
  if (e == nullptr) *consumed = 2 + record_length;
  return e;
}

// Like the record size, this leaves out the entry's own 2-byte size field.
uint64_t bp_bnp4_request_entry_size(const bp_parsed_blocklet_t *b) {
  return b->hash.width + BP_BNP4_ENTRY_FIXED;
}
uint64_t bp_bnp4_request_entry_size2(const bp_parsed_blocklet_t *b) {
  return bp_bnp4_request_entry_size(b) + 2;
}
uint64_t bp_bnp4_request_entry_size4(const bp_parsed_blocklet_t *b) {
  return bp_bnp4_request_entry_size(b) + 4;
}

// An entry carries only what identifies a blocklet: hash, length and cluster reference, without
// flags or compressed length. A 16-byte hash gives 32 bytes on the wire, with 30 in the size
// field.
error_stack_t *bp_bnp4_write_request_entry(transact_t *tr, uint32_t channel,
                                           const bp_parsed_blocklet_t *b) {
  uint64_t width = b->hash.width;
  RS_ASSERT(width <= BP_BNP4_MAX_WIDTH, "Blocklet hash too wide.");
  uint8_t entry[2 + BP_BNP4_ENTRY_FIXED + BP_BNP4_MAX_WIDTH];
  en_store_be16(entry, static_cast<uint16_t>(bp_bnp4_request_entry_size(b)));
  en_store_be16(entry + 2, static_cast<uint16_t>(width));
  memcpy(entry + 4, b->hash.bytes, width);
  en_store_be32(entry + 4 + width, static_cast<uint32_t>(b->length));
  en_store_be64(entry + 8 + width, b->reference);
  return tr_write_raw(tr, channel, entry, 2 + BP_BNP4_ENTRY_FIXED + width);
}

// Follows the same order of checks as bp_bnp4_read_blocklet: limit first, then width, then the
// fields against entry_length, so that the skip at the end can't be negative.
error_stack_t *bp_bnp4_read_blocklet_request_entry(transact_t *tr, uint32_t channel,
                                                   uint64_t limit, bp_parsed_blocklet_t *blocklet,
                                                   uint64_t *consumed) {
  *consumed = 0;
  if (limit < 2 + BP_BNP4_ENTRY_FIXED) return bp_bnp4_error("%s", kIncorrectBytes);
  uint64_t entry_length = 0, width = 0;
  error_stack_t *e = read_u16(tr, channel, &entry_length);
  if (e == nullptr && 2 + entry_length > limit) e = bp_bnp4_error("%s", kIncorrectBytes);
  if (e == nullptr) e = read_u16(tr, channel, &width);
  if (e == nullptr) e = check_width(width, "Blocklet hash");
  if (e == nullptr && entry_length < width + BP_BNP4_ENTRY_FIXED)
    e = bp_bnp4_error("Blocklet request entry of %" PRIu64 " bytes is too short for its fields.",
                      entry_length);
  uint8_t hash[BP_BNP4_MAX_WIDTH];
  if (e == nullptr) e = read_exact(tr, channel, hash, width, kShortHash);
  uint64_t length = 0, cluster = 0;
  if (e == nullptr) e = read_u32(tr, channel, &length);
  if (e == nullptr) e = tr_read_u64(tr, channel, &cluster);
  if (e == nullptr) e = check_narrow(cluster, "Blocklet cluster number");
  if (e == nullptr)
    e = bp_bnp4_skip_bytes(tr, channel,
                           static_cast<int64_t>(entry_length - width - BP_BNP4_ENTRY_FIXED));
  if (e != nullptr) return e;
  // With no flags in the entry, the blocklet is set up as plain: flags, compressed length and
  // pattern are 0 and the input length equals the length. Its data pointer is kept, so it must be
  // set before the call.
  e = bp_parsed_blocklet_init(blocklet, blocklet->data, length, 0, length, 0, 0,
                              static_cast<uint32_t>(cluster), 0, hash, width);
  if (e == nullptr) *consumed = 2 + entry_length;
  return e;
}

// The number of data bytes in the form the blocklet currently has, not its plain length.
uint64_t bp_bnp4_blocklet_length(const bp_parsed_blocklet_t *b) {
  return (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length : b->length;
}

// ---- helpers --------------------------------------------------------------------------------

void bp_bnp4_observe_stats(observe_t *observe, const bp_operation_statistics_t *stats) {
  RS_ASSERT(observe != nullptr, "NULL observe object.");
  // Missing and invalid statistics are reported alike, with one "No" entry and no numbers.
  if (stats == nullptr || stats->valid == 0) {
    rs_observe_value(observe, "Operation stats are valid", "No", 0);
    return;
  }
  // Large enough for the 20 digits of the greatest 64-bit value and the terminator.
  char text[32];
  rs_observe_value(observe, "Operation stats are valid", "Yes", 0);
  snprintf(text, sizeof text, "%" PRIu64, stats->input_bytes);
  rs_observe_value(observe, "Input bytes", text, 0);
  snprintf(text, sizeof text, "%" PRIu64, stats->unique_bytes_before_compression);
  rs_observe_value(observe, "Unique bytes pre-compression", text, 0);
  snprintf(text, sizeof text, "%" PRIu64, stats->unique_bytes_after_compression);
  rs_observe_value(observe, "Unique bytes post-compression", text, 0);
}

// Adds to both totals without clearing them, so the caller sets them to 0 before the first menu
// and can sum over several. Blocklets and statuses are paired by index.
void bp_bnp4_menu_reply_tally(const array_t *blocklets, const array_t *statuses,
                              uint64_t *matched, uint64_t *bytes) {
  RS_ASSERT(array_count(blocklets) == array_count(statuses), "Menus replies match request.");
  for (uint64_t i = 0; i < array_count(blocklets); i++) {
    auto *s = static_cast<const bp_bnp4_reply_status_t *>(array_get(statuses, i));
    // Only matches are counted, but bytes grows for every blocklet whatever its status. Two plain
    // blocklets of 100 bytes and a matched one compressed to 60 add 1 to matched and 260 to bytes.
    if (s->status == BP_BNP4_MATCHED) *matched += 1;
    *bytes += bp_bnp4_blocklet_length(static_cast<const bp_parsed_blocklet_t *>(array_get(blocklets, i)));
  }
}

// Fills an offered blocklet from the one received for it. The checks come first, so a mismatch
// leaves offered as it was; a failure of the final validation returns it already changed.
error_stack_t *bp_bnp4_merge_received_blocklet(const bp_parsed_blocklet_t *received,
                                               bp_parsed_blocklet_t *offered) {
  // Widths are compared first, so memcmp runs over bytes that both hashes have.
  if (received->hash.width != offered->hash.width ||
      memcmp(received->hash.bytes, offered->hash.bytes, received->hash.width) != 0)
    return bp_bnp4_error("Incompatible hashes during replicate.");
  if (received->data == nullptr) return bp_bnp4_error("Received blocklet missing blocklet data.");
  const uint32_t kCompressed = BP_PARSED_BLOCKLET_COMPRESSED;
  // Compressed lengths can be compared only when both sides are compressed. The data may also
  // arrive in another form than the one offered.
  bool both_compressed = (received->flags & kCompressed) != 0 && (offered->flags & kCompressed) != 0;
  if (both_compressed && received->compressed_length != offered->compressed_length)
    return bp_bnp4_error("Incompatible blocklet compressed lengths during replication.");
  // The plain length is the blocklet's whatever form its data travels in.
  if (received->length != offered->length)
    return bp_bnp4_error("Incompatible blocklet lengths during replication.");
  const uint32_t kTaken =
      kCompressed | BP_PARSED_BLOCKLET_INCOMPRESSIBLE | BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  // The taken bits are replaced, so a compressed offer answered with plain data loses its
  // compressed flag. The collided bit is only added, never cleared, and the remaining flags stay
  // as offered.
  offered->flags = (offered->flags & ~kTaken) | (received->flags & kTaken) |
                   (received->flags & BP_PARSED_BLOCKLET_COLLIDED);
  offered->compressed_length = (received->flags & kCompressed) != 0 ? received->compressed_length : 0;
  // Taken from the received side for metadata only, the one case in which the record carries an
  // input length of its own.
  if ((offered->flags & BP_PARSED_BLOCKLET_META_DATA) != 0)
    offered->input_length = received->input_length;
  // Only the pointer is taken, so the received data must stay in place for as long as offered is
  // used.
  offered->data = received->data;
  return bp_parsed_blocklet_validate(offered);
}
