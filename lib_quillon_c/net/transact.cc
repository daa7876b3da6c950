// Transactions: channel records with buffered output, typed values on top of
// the parcel send and receive sides, sticky errors raised as tr_error, and
// the nine "Transaction ..." observations.
//
// Raising goes through setjmp/longjmp frames: nothing with a destructor may
// live in a function between a raise and the frame that catches it, so this
// file keeps C-style locals on every path that can raise.
#include "lib_quillon_c/net/transact.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"

// Moves a transaction's data over one client/server connection as numbered parcels spread across
// channels. Written bytes pass through a channel's output stream to the sink, which holds them in
// the channel's buffer or hands them directly to the send side; reads pull parcels from the
// receive side until enough bytes are in hand. A failure stays in tr->error, and later writes then
// raise it or return a copy. One round is: write, tr_send_eot, receive the peer's EOT, then
// tr_end, which clears the channels and moves to the next number. Encryption and the secure
// handshakes also belong at that point, with EOT passed both ways.
const char tr_error[] = "tr_error: Transaction package error.";

namespace {

// A single sink write is taken in pieces of this size, so pending never
// overflows its 32 bits and a huge write does not double its memory.
const uint64_t kSinkPiece = uint64_t{TR_MAX_BLOCK} * 64;

const char kReadValue[] = "Error reading %" PRIu64 " byte value.";
const char kBadNumber[] = "Parcel has bad transaction number.";
const char kEotState[] = "Called when input stream in EOT state.";

// The raised value is the tr_error array itself, since caught recognises it by address. The
// details of the failure travel in tr->error, so that must be set before raising.
[[noreturn]] void raise_error() { _exrai(tr_error); }

// Keeps the first failure; a later one is freed.
void store(transact_t *tr, error_stack_t *e) {
  if (e != nullptr) tr->error = es_merge(tr->error, e);
}

// Stores e and hands back a copy of what the transaction now holds.
error_stack_t *store_copy(transact_t *tr, error_stack_t *e) {
  store(tr, e);
  return tr_error_copy(tr);
}

// Once this returns, tr->error is null. Callers lean on that to use tr->send and tr->receive
// without a null check, because tr_new stores an error when either side could not be made.
void raise_if_failed(transact_t *tr) {
  if (tr->error != nullptr) raise_error();
}

// Raises on any stored error, not just e: a null e still raises if the transaction had failed
// before.
void store_raise(transact_t *tr, error_stack_t *e) {
  store(tr, e);
  raise_if_failed(tr);
}

// The catching half of the guarded forms: tr_error becomes the returned
// copy; any other exception goes on outward.
error_stack_t *caught(transact_t *tr) {
  const char *description = _exstate()->description;
  // The comparison is between pointers, not texts, so another string with the same wording would
  // count as a foreign exception. Callers pop their own frame before calling caught, so that this
  // second raise reaches the next frame out.
  if (description != tr_error) _exrai(description);
  // A raise with nothing stored still has to yield a non-null result, because the guarded forms
  // use null to mean success.
  if (tr->error == nullptr) tr->error = es_new(ES_CODE_COMMUNICATION, "Unknown transact exception");
  return tr_error_copy(tr);
}

transact_channel_t *channel_record(transact_t *tr, uint32_t channel) {
  tr_check(tr);
  // This checks against channel_count, which may be smaller than the table; the clamp below checks
  // against TR_CHANNELS. With a handler that returns, a channel between the two limits gets its
  // own record, and one beyond the table gets the last record.
  tr_check_channel(tr, channel);
  // An installed assertion handler may return: stay inside the table.
  return &tr->channels[channel < TR_CHANNELS ? channel : TR_CHANNELS - 1];
}

// Gives the number of pending bytes at which a channel sends. An unknown regime reports known as
// false and gives 0, which acts like TR_BUFFER_NONE: nothing is held back.
uint32_t regime_threshold(uint32_t regime, bool *known) {
  *known = true;
  switch (regime) {
    case TR_BUFFER_NONE: return 0;
    // Line buffering has a size limit as well: the sink sends at a newline or at 1024 bytes,
    // whichever comes first.
    case TR_BUFFER_LINE: return 1024;
    case TR_BUFFER_2K: return 2048;
    case TR_BUFFER_20K: return 20480;
    case TR_BUFFER_128K: return 131072;
    case TR_BUFFER_256K: return 262144;
    default: *known = false; return 0;
  }
}

// Returns the record to its state after tr_new, except for the owner, number and output stream,
// which stay. A buffering regime picked with tr_set_buffering is lost here, and pending bytes are
// dropped, so callers send them first.
void reset_channel_record(transact_channel_t *c) {
  c->eoc_sent = false;
  c->bytes_written = 0;
  c->pending = 0;
  c->regime = TR_BUFFER_20K;
  c->prepared = false;
  rope_set_length(c->buffer, TR_CHANNEL_BUFFER_SIZE);
}

// Only the low 32 bits go on the wire. receive_one compares against the same reduced value, so
// parcels still match once the counter has passed 4294967295.
uint32_t wire_number(const transact_t *tr) { return static_cast<uint32_t>(tr->number); }

// Data in chunks of at most the maximum block; the last carries last_flags.
error_stack_t *send_chunks(transact_t *tr, uint32_t channel, const unsigned char *data,
                           uint64_t length, uint16_t last_flags) {
  return transact_send_chunks(tr->send, channel, wire_number(tr), data, length, tr->max_block,
                              last_flags);
}

// One parcel received for the channel (or for the transaction when the
// channel is negative), with the transaction-number cross-check.
error_stack_t *receive_one(transact_t *tr, int channel, bool check_number) {
  uint32_t number = 0;
  bool eot = false;
  error_stack_t *e = channel < 0 ? transact_receive_one(tr->receive, &number, &eot)
                                 : transact_receive_for_channel(
                                       tr->receive, static_cast<uint32_t>(channel), &number, &eot);
  // A parcel that reports EOT is exempt from the number check, and so is a caller that passes
  // check_number as false. The mismatch is only returned here; storing or raising it is up to the
  // caller.
  if (e == nullptr && check_number && !eot && number != wire_number(tr))
    e = es_new(ES_CODE_COMMUNICATION, kBadNumber);
  return e;
}

// The receive side is missing only when tr_new failed, and then the
// transaction holds that error: nothing is available and every channel ended.
uint64_t available(const transact_t *tr, uint32_t channel) {
  return tr->receive != nullptr ? transact_receive_available(tr->receive, channel) : 0;
}

bool ended(const transact_t *tr, uint32_t channel) {
  return tr->receive == nullptr || transact_receive_channel_ended(tr->receive, channel);
}

// A null buffer means the bytes are dropped instead of copied. The result is the count actually
// moved, which callers add up because it may be less than n.
uint64_t take_or_discard(transact_t *tr, uint32_t channel, unsigned char *buffer, uint64_t n) {
  if (n == 0 || tr->receive == nullptr) return 0;
  return buffer != nullptr ? transact_receive_take(tr->receive, channel, buffer, n)
                           : transact_receive_discard(tr->receive, channel, n);
}

// Reads a fixed-width number of up to 8 bytes, the size of the local array. If the channel ends
// early, the error is returned but not stored, so the transaction itself does not count as failed;
// errors from receiving were already stored by tr_read_bytes.
error_stack_t *read_value(transact_t *tr, uint32_t channel, unsigned width, uint64_t *value) {
  unsigned char bytes[8];
  bool complete = false;
  uint64_t got = 0;
  error_stack_t *e = tr_read_bytes(tr, channel, bytes, width, &complete, &got);
  if (e != nullptr) return e;
  if (!complete)
    return es_new(ES_CODE_COMMUNICATION, kReadValue, static_cast<uint64_t>(width));
  *value = en_load_be_width(bytes, width);
  return nullptr;
}

// The value is laid out in a local array and sent through tr_write_raw, so the typed writers
// return an error copy and do not let tr_error escape.
error_stack_t *write_value(transact_t *tr, uint32_t channel, uint64_t value, unsigned width) {
  unsigned char bytes[8];
  en_store_be_width(bytes, value, width);
  return tr_write_raw(tr, channel, bytes, width);
}

// Changing the number, the key or the connection's security is only meaningful between
// transactions. A parcel of the old transaction still on its way would otherwise be read under the
// new settings.
void assert_eot_both_ways(transact_t *tr) {
  RS_ASSERT(transact_receive_eot(tr->receive), "EOT not yet received.");
  RS_ASSERT(tr->eot_sent, "EOT not yet sent.");
}

// Observations. Each renders into a zero-filled 128-byte buffer.

typedef error_stack_t *(*render_fn)(transact_t *tr, char *value);

// Shared entry for the observations: context is the transact_t registered in tr_new, and value
// must have room for OBSERVE_VALUE_SIZE bytes. A failed transaction gives a copy of its error and
// leaves value as an empty string.
error_stack_t *observe_with(void *context, char *value, render_fn render) {
  transact_t *tr = static_cast<transact_t *>(context);
  tr_check(tr);
  memset(value, 0, OBSERVE_VALUE_SIZE);
  if (tr->error != nullptr) return tr_error_copy(tr);
  return render(tr, value);
}

// The decimal text of an unsigned 64-bit counter, whatever the width of long.
error_stack_t *put_number(char *value, uint64_t n) {
  snprintf(value, OBSERVE_VALUE_SIZE, "%" PRIu64, n);
  return nullptr;
}

// The rope is a temporary that is freed on success and failure alike. When the conversion fails,
// value keeps the zeros from observe_with; a text that is too long is cut by snprintf.
error_stack_t *put_address(char *value, rs_net_addr_t *address) {
  rope_t *text = rope_create_str("");
  error_stack_t *e = rs_net_addr_to_text(address, 0, text);
  if (e == nullptr) snprintf(value, OBSERVE_VALUE_SIZE, "%s", rope_str(text));
  rope_destroy(text);
  return e;
}

// The lambdas here must stay without captures, since only then do they convert to the plain
// render_fn pointer.
error_stack_t *ob_number(void *c, char *v) {
  return observe_with(c, v,
                      [](transact_t *tr, char *value) { return put_number(value, tr->number); });
}
error_stack_t *ob_touch(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) -> error_stack_t * {
    datetime_format_date_safe(tr->last_touch, value);
    // The formatter is not told the buffer's size, so the last byte is forced to zero to keep
    // value a terminated string.
    value[OBSERVE_VALUE_SIZE - 1] = '\0';
    return nullptr;
  });
}
error_stack_t *ob_id(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_number(value, cs_get_id(tr->connection));
  });
}
error_stack_t *ob_local_address(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_address(value, cs_local_addr(tr->connection));
  });
}
error_stack_t *ob_local_port(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_number(value, cs_local_port(tr->connection));
  });
}
error_stack_t *ob_remote_address(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_address(value, cs_remote_addr(tr->connection));
  });
}
error_stack_t *ob_remote_port(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_number(value, cs_remote_port(tr->connection));
  });
}
error_stack_t *ob_tx(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_number(value, cs_bytes_written(tr->connection));
  });
}
error_stack_t *ob_rx(void *c, char *v) {
  return observe_with(c, v, [](transact_t *tr, char *value) {
    return put_number(value, cs_bytes_read(tr->connection));
  });
}

struct observation_entry_t {
  const char *name;
  rs_observe_fn function;
};

// An entry's position is also its registration index: tr_new registers the name together with i,
// and tr_destroy deregisters with the same pair. Both loops take their bound from the table, so a
// new entry needs no other change.
const observation_entry_t kObservations[] = {
    {"Transaction Number", ob_number},
    {"Transaction Last Touch", ob_touch},
    {"Transaction Client/Server ID", ob_id},
    {"Transaction Local Address", ob_local_address},
    {"Transaction Local Port", ob_local_port},
    {"Transaction Remote Address", ob_remote_address},
    {"Transaction Remote Port", ob_remote_port},
    {"Transaction Total Tx", ob_tx},
    {"Transaction Total Rx", ob_rx},
};
const uint32_t kObservationCount = sizeof kObservations / sizeof kObservations[0];

}  // namespace

// Life and accessors.

void tr_check(const transact_t *tr) {
  RS_ASSERT(tr != nullptr, "NULL.");
  if (tr == nullptr) return;
  RS_ASSERT(tr->magic1 == TRANSACT_MAGIC1, "Magic1.");
  RS_ASSERT(tr->magic2 == TRANSACT_MAGIC2, "Magic2.");
}

void tr_check_channel(const transact_t *tr, uint32_t channel) {
  RS_ASSERT(channel < tr->channel_count, "Channel %" PRIu64 " is out of range [0-%u].",
            static_cast<uint64_t>(channel), tr->channel_count - 1);
}

// Always hands back a record, even when setting up failed; the caller has to ask tr_failed or
// tr_get_error. The steps from rs_observe_create on run only while e is null, so after a failure
// observe, send or receive may still be null.
transact_t *tr_new(client_server_t *connection) {
  // The fields not assigned below, such as error, eot_sent, send and receive, depend on the memory
  // starting out zeroed.
  transact_t *tr = static_cast<transact_t *>(mem_calloc(sizeof(transact_t)));
  tr->magic1 = TRANSACT_MAGIC1;
  tr->magic2 = TRANSACT_MAGIC2;
  tr->connection = connection;
  tr->number = 1;
  tr->max_block = TR_MAX_BLOCK;
  tr->channel_count = TR_DEFAULT_CHANNEL_COUNT;
  tr->name = rope_create_str("");
  tr->last_touch = datetime_now_packed();
  // All TR_CHANNELS records are built at once, though only channel_count of them may be used at
  // first. That is why tr_set_channel_count can raise the count later without allocating anything.
  for (uint32_t i = 0; i < TR_CHANNELS; i++) {
    transact_channel_t *c = &tr->channels[i];
    c->owner = tr;
    c->number = static_cast<uint16_t>(i);
    c->buffer = rope_create_sized(TR_CHANNEL_BUFFER_SIZE);
    c->regime = TR_BUFFER_20K;
    c->output = os_new();
    // The channel record is the sink's object, so bytes written to this stream come back into
    // tr_channel_sink_write with the right channel.
    os_att(c->output, c, tr_channel_sink_write, tr_channel_sink_flush);
  }
  error_stack_t *e = rs_observe_create(&tr->observe);
  if (e == nullptr) {
    rs_observe_attach(tr->observe, tr);
    for (uint32_t i = 0; i < kObservationCount && e == nullptr; i++)
      e = rs_observe(tr->observe, kObservations[i].function, tr, kObservations[i].name, i);
  }
  if (e == nullptr) e = transact_send_new(connection, &tr->send);
  if (e == nullptr)
    e = transact_receive_new(connection, false, PARCEL_BUDGET_DEFAULT, &tr->receive);
  store(tr, e);
  return tr;
}

// Works on a half-built transaction too, hence the null checks. The connection is not closed here,
// only its TLS session is ended if it has one, and errors from the teardown are freed unseen.
void tr_destroy(transact_t *tr) {
  tr_check(tr);
  if (tr->observe != nullptr) {
    // The observations hold tr as their context, so they are withdrawn before anything they read
    // is torn down.
    for (uint32_t i = 0; i < kObservationCount; i++)
      es_free(rs_observe_deregister(tr->observe, tr, kObservations[i].name, true, i));
    rs_observe_release(tr->observe, tr);
    rs_observe_destroy(tr->observe);
  }
  // Each stream goes before its rope, and all streams before the error and the send side, because
  // the sink callbacks use all three.
  for (uint32_t i = 0; i < TR_CHANNELS; i++) {
    os_free(tr->channels[i].output);
    rope_destroy(tr->channels[i].buffer);
  }
  es_free(tr->error);
  if (tr->receive != nullptr) transact_receive_destroy(tr->receive);
  if (tr->send != nullptr) transact_send_destroy(tr->send);
  if (tr->connection != nullptr && cs_is_secure(tr->connection))
    es_free(cs_end_tls(tr->connection));
  rope_destroy(tr->name);
  // The dead markers let tr_check notice a stale pointer for as long as the memory has not been
  // reused.
  tr->magic1 = TRANSACT_MAGIC1_FREED;
  tr->magic2 = TRANSACT_MAGIC2_FREED;
  mem_free(tr);
}

bool tr_failed(const transact_t *tr) {
  tr_check(tr);
  return tr->error != nullptr;
}

// The returned error still belongs to the transaction and must not be freed by the caller.
// tr_error_copy is the form whose result the caller owns.
error_stack_t *tr_get_error(transact_t *tr) {
  tr_check(tr);
  return tr->error;
}

error_stack_t *tr_error_copy(const transact_t *tr) {
  tr_check(tr);
  return tr->error != nullptr ? es_copy(tr->error) : nullptr;
}

client_server_t *tr_connection(transact_t *tr) {
  tr_check(tr);
  return tr->connection;
}

uint32_t tr_channel_count(const transact_t *tr) {
  tr_check(tr);
  return tr->channel_count;
}

// Returns the previous count, not the new one. Zero or a value above TR_CHANNELS leaves the count
// as it was. The count only decides which channels pass tr_check_channel; tr_send_eot and tr_end
// still go over every record.
uint32_t tr_set_channel_count(transact_t *tr, uint32_t count) {
  tr_check(tr);
  uint32_t old = tr->channel_count;
  RS_ASSERT(count != 0, "Must have some channels.");
  if (count != 0 && count <= TR_CHANNELS) tr->channel_count = count;
  return old;
}

observe_t *tr_observe(transact_t *tr) {
  tr_check(tr);
  return tr->observe;
}

const char *tr_name(const transact_t *tr) {
  tr_check(tr);
  return rope_str(tr->name);
}

void tr_set_name(transact_t *tr, const char *text) {
  tr_check(tr);
  rope_set_str(tr->name, text);
}

void tr_touch(transact_t *tr) {
  tr_check(tr);
  tr->last_touch = datetime_now_packed();
}

// On failure the two results are not written, so the caller must look at the returned error before
// using them.
error_stack_t *tr_counts(transact_t *tr, uint64_t *received, uint64_t *sent) {
  tr_check(tr);
  if (tr->error != nullptr) return tr_error_copy(tr);
  *received = transact_receive_count(tr->receive);
  *sent = transact_send_count(tr->send);
  return nullptr;
}

// Writing.

void tr_channel_sink_write(void *object, const void *data, uint64_t length) {
  transact_channel_t *c = static_cast<transact_channel_t *>(object);
  transact_t *tr = c->owner;
  tr_check(tr);
  RS_ASSERT(data != nullptr, "Attempt to write output stream with NULL data.");
  if (data == nullptr || tr->error != nullptr) return;
  RS_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  bool prepared = c->prepared;  // only this write's first direct send
  // Cleared before any sending, so the mark covers this one write and cannot leak into a later one
  // on the same channel.
  c->prepared = false;
  while (length > 0 && tr->error == nullptr) {
    uint64_t n = length < kSinkPiece ? length : kSinkPiece;
    bool known = true;
    uint32_t threshold = regime_threshold(c->regime, &known);
    RS_ASSERT(known, "Bad buffering regime.");
    // With the 20K regime and an empty buffer, a write of 25000 bytes takes this path. With 20000
    // bytes pending, a write of 500 does not: it is appended, making 20500, which passes 20480 and
    // sends the whole buffer. Requiring an empty buffer keeps the bytes in order.
    if (c->pending == 0 && n >= threshold) {
      // It would go out whole at once: the same parcels straight from the
      // caller's bytes, without the copy into the buffer.
      c->bytes_written += n;
      store(tr, prepared ? transact_send_chunks_prepared(tr->send, c->number, wire_number(tr), bytes,
                                                         n, tr->max_block, 0)
                         : send_chunks(tr, c->number, bytes, n, 0));
      prepared = false;
      bytes += n;
      length -= n;
      continue;
    }
    rope_put_bytes_at(c->buffer, c->pending, bytes, n);
    c->pending += static_cast<uint32_t>(n);
    c->bytes_written += n;
    bytes += n;
    length -= n;
    // Lowering the threshold to 0 makes the next test send everything pending, including bytes
    // after the newline; the buffer is not split at the line's end.
    if (c->regime == TR_BUFFER_LINE && memchr(rope_data(c->buffer), '\n', c->pending) != nullptr)
      threshold = 0;
    if (c->pending >= threshold) tr_send_channel_output(tr, c->number, false);
  }
}

void tr_channel_sink_flush(void *object) {
  transact_channel_t *c = static_cast<transact_channel_t *>(object);
  tr_check(c->owner);
  tr_send_channel_output(c->owner, c->number, false);
}

// The one place where a buffer is emptied for flushing, for full buffers and for EOC. It stores
// failures without raising, so raising callers follow it with raise_if_failed and others return a
// copy of the error.
void tr_send_channel_output(transact_t *tr, uint32_t channel, bool with_eoc) {
  transact_channel_t *c = channel_record(tr, channel);
  if (tr->error != nullptr) {
    // Nothing more can be sent after a failure, so the held bytes are dropped.
    c->pending = 0;
    return;
  }
  // With nothing pending, an EOC needs an empty parcel of its own to carry the flag. With bytes
  // pending, the flag rides on their last chunk and no extra parcel is sent.
  if (c->pending == 0) {
    if (!with_eoc) return;
    error_stack_t *e =
        send_parcel(tr->send, channel, wire_number(tr), PARCEL_FLAG_EOC, rope_data(c->buffer), 0);
    if (e == nullptr) c->eoc_sent = true;
    store(tr, e);
    return;
  }
  RS_ASSERT(!c->eoc_sent, "EOC set, but buffer non empty!");
  error_stack_t *e =
      send_chunks(tr, channel, rope_data(c->buffer), c->pending, with_eoc ? PARCEL_FLAG_EOC : 0);
  // eoc_sent is set only after a successful send, whereas pending is cleared either way, since a
  // failed transaction does not retry.
  if (e == nullptr && with_eoc) c->eoc_sent = true;
  c->pending = 0;
  store(tr, e);
}

// Sizes the buffer for the threshold plus the caller's reserve: 2K with a reserve of 100 gives 100
// + 2048 + 1 = 2149 bytes. The setting lasts until tr_end or tr_reset_channel restores 20K.
void tr_set_buffering(transact_t *tr, uint32_t channel, uint32_t regime, uint64_t reserve) {
  transact_channel_t *c = channel_record(tr, channel);
  bool known = true;
  uint32_t threshold = regime_threshold(regime, &known);
  RS_ASSERT(known, "Arg.");
  c->regime = known ? regime : TR_BUFFER_NONE;
  // Bytes already pending stay and go out under the new regime.
  uint64_t size = reserve + threshold + 1;
  // Shrinking below pending would cut off bytes that have not been sent yet.
  if (size < c->pending) size = c->pending;
  rope_set_length(c->buffer, size);
}

namespace {

void write_bytes(transact_t *tr, uint32_t channel, const void *data, uint64_t length,
                 bool prepared) {
  transact_channel_t *c = channel_record(tr, channel);
  raise_if_failed(tr);
  // Checked here too: the sink runs under the stream's lock.
  RS_ASSERT(data != nullptr, "Attempt to write output stream with NULL data.");
  RS_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  if (data == nullptr || c->eoc_sent) return;
  // The mark reaches the sink through the channel record because os_write has no parameter for it.
  // It is cleared again afterwards in case the sink did not run or returned early.
  c->prepared = prepared;
  os_write(c->output, data, length);
  c->prepared = false;
  raise_if_failed(tr);
}

}  // namespace

void tr_write_bytes(transact_t *tr, uint32_t channel, const void *data, uint64_t length) {
  write_bytes(tr, channel, data, length, false);
}

void tr_prepare_write(transact_t *tr, uint32_t channel, const void *data, uint64_t length) {
  transact_channel_t *c = channel_record(tr, channel);
  // These tests mirror the sink's direct path: an empty buffer, a length at or over the threshold,
  // and a single piece. If the write is going to be buffered or split, nothing is prepared. The
  // matching tr_write_bytes_prepared must pass the same bytes for the work to be of use.
  if (tr->error != nullptr || tr->send == nullptr || c->eoc_sent || c->pending != 0) return;
  bool known = true;
  if (length < regime_threshold(c->regime, &known) || length > kSinkPiece) return;
  transact_send_prepare(tr->send, channel, data, length, tr->max_block);
}

void tr_settle_prepared(transact_t *tr) {
  tr_check(tr);
  if (tr->send != nullptr) transact_send_settle(tr->send);
}

void tr_write_bytes_prepared(transact_t *tr, uint32_t channel, const void *data, uint64_t length) {
  write_bytes(tr, channel, data, length, true);
}

// Sends the characters without the terminator and without a length, so the reader needs another
// way to find the end, such as the channel's EOC.
void tr_write_str(transact_t *tr, uint32_t channel, const char *text) {
  tr_write_bytes(tr, channel, text, strlen(text));
}

// The format tr_read_rope expects: a 4-byte length, then the bytes. A rope of 5 bytes puts 9 bytes
// on the channel. A null rope is sent as length 0 and reads back as an empty one.
void tr_write_rope(transact_t *tr, uint32_t channel, const rope_t *rope) {
  uint64_t length = rope != nullptr ? rope_length(rope) : 0;
  unsigned char prefix[4];
  en_store_be32(prefix, static_cast<uint32_t>(length));
  RS_ASSERT(length <= UINT32_MAX, "Rope too long for a channel.");
  tr_write_bytes(tr, channel, prefix, 4);
  if (length > 0) tr_write_bytes(tr, channel, rope_data(rope), length);
}

error_stack_t *tr_write_u8(transact_t *tr, uint32_t channel, uint8_t value) {
  return write_value(tr, channel, value, 1);
}
error_stack_t *tr_write_u16(transact_t *tr, uint32_t channel, uint16_t value) {
  return write_value(tr, channel, value, 2);
}
error_stack_t *tr_write_u32(transact_t *tr, uint32_t channel, uint32_t value) {
  return write_value(tr, channel, value, 4);
}
error_stack_t *tr_write_u64(transact_t *tr, uint32_t channel, uint64_t value) {
  return write_value(tr, channel, value, 8);
}

// Turns the raising write into one that returns an error copy, which the caller owns. The frame is
// popped on both ways out, because it lives on this function's stack and must not stay registered
// after the return.
error_stack_t *tr_write_raw(transact_t *tr, uint32_t channel, const void *data, uint64_t length) {
  tr_check(tr);
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    tr_write_bytes(tr, channel, data, length);
    EX_POP(frame);
    return nullptr;
  }
  EX_POP(frame);
  return caught(tr);
}

error_stack_t *tr_write_str_guarded(transact_t *tr, uint32_t channel, const char *text) {
  tr_check(tr);
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    tr_write_str(tr, channel, text);
    EX_POP(frame);
    return nullptr;
  }
  EX_POP(frame);
  return caught(tr);
}

void tr_write_bytes_eoc(transact_t *tr, uint32_t channel, const void *data, uint64_t length) {
  tr_write_bytes(tr, channel, data, length);
  tr_send_eoc(tr, channel);
}

void tr_write_str_eoc(transact_t *tr, uint32_t channel, const char *text) {
  tr_write_str(tr, channel, text);
  tr_send_eoc(tr, channel);
}

// If the text fails, no EOC is attempted and the first error copy is returned.
error_stack_t *tr_write_str_eoc_nothrow(transact_t *tr, uint32_t channel, const char *text) {
  error_stack_t *e = tr_write_str_guarded(tr, channel, text);
  if (e != nullptr) return e;
  return tr_send_eoc_nothrow(tr, channel);
}

// Sends directly, bypassing the stream and the channel's buffer. Bytes still pending would then
// arrive after later data, so either flush_first sends them or the caller must have flushed
// already.
error_stack_t *tr_write(transact_t *tr, uint32_t channel, const void *data, uint64_t length,
                        bool flush_first) {
  transact_channel_t *c = channel_record(tr, channel);
  if (tr->error != nullptr) return tr_error_copy(tr);
  RS_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  if (flush_first) {
    os_flush(c->output);
    if (tr->error != nullptr) return tr_error_copy(tr);
  } else {
    RS_ASSERT(c->pending == 0, "Direct write to unflushed channel.");
  }
  c->bytes_written += length;
  error_stack_t *e = send_chunks(tr, channel, static_cast<const unsigned char *>(data), length, 0);
  return e != nullptr ? store_copy(tr, e) : nullptr;
}

error_stack_t *tr_flush_channel(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  if (tr->error != nullptr) return tr_error_copy(tr);
  tr_send_channel_output(tr, channel, false);
  return tr_error_copy(tr);
}

void tr_flush_channel_raise(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  tr_send_channel_output(tr, channel, false);
  raise_if_failed(tr);
}

void tr_send_eoc(transact_t *tr, uint32_t channel) {
  transact_channel_t *c = channel_record(tr, channel);
  raise_if_failed(tr);
  RS_ASSERT(!c->eoc_sent, "EOC already sent.");
  if (c->eoc_sent) return;
  tr_send_channel_output(tr, channel, true);
  raise_if_failed(tr);
}

error_stack_t *tr_send_eoc_nothrow(transact_t *tr, uint32_t channel) {
  transact_channel_t *c = channel_record(tr, channel);
  if (tr->error != nullptr) return tr_error_copy(tr);
  RS_ASSERT(!c->eoc_sent, "EOC already sent.");
  if (c->eoc_sent) return nullptr;
  tr_send_channel_output(tr, channel, true);
  return tr_error_copy(tr);
}

void tr_send_eot(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  RS_ASSERT(!tr->eot_sent, "EOT already sent.");
  if (tr->eot_sent) return;
  // Every record, whatever the channel count: pending bytes go out, and the
  // channel counts as ended without an EOC parcel of its own.
  for (uint32_t i = 0; i < TR_CHANNELS; i++) {
    // Uses the record directly and not channel_record, since channels at or above channel_count
    // would fail the range check.
    transact_channel_t *c = &tr->channels[i];
    if (c->pending > 0) {
      error_stack_t *e = send_chunks(tr, i, rope_data(c->buffer), c->pending, 0);
      // Cleared before store_raise, which may leave the function and would otherwise leave the
      // bytes marked as pending.
      c->pending = 0;
      store_raise(tr, e);
    }
    c->eoc_sent = true;
  }
  store_raise(tr, send_parcel(tr->send, 0, wire_number(tr), PARCEL_FLAG_EOT,
                              rope_data(tr->channels[0].buffer), 0));
  // Reached only if the EOT parcel went out, as store_raise does not return after a failure.
  // tr_end relies on this flag.
  tr->eot_sent = true;
}

// The stream remains the channel's. Writes through it are buffered and counted like
// tr_write_bytes, but a failure is only stored, so the caller should check tr_failed afterwards.
o_stream_t *tr_channel_buffer(transact_t *tr, uint32_t channel) {
  transact_channel_t *c = channel_record(tr, channel);
  raise_if_failed(tr);
  return c->output;
}

// Reading.

uint64_t tr_channel_available(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  if (tr->error != nullptr) return 0;
  return available(tr, channel);
}

// Does not look at the stored error, unlike tr_discard, so bytes received before a failure can
// still be taken out. It never waits for more.
uint64_t tr_channel_take(transact_t *tr, uint32_t channel, void *buffer, uint64_t n) {
  channel_record(tr, channel);
  return take_or_discard(tr, channel, static_cast<unsigned char *>(buffer), n);
}

uint64_t tr_discard(transact_t *tr, uint32_t channel, uint64_t n) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  return take_or_discard(tr, channel, nullptr, n);
}

// Receives until n bytes are taken, the channel ends or an error occurs. A null return is not yet
// success: if the channel ends after 3 of 8 bytes, the result is null with got 3 and complete
// false. A null buffer discards the bytes but counts them.
error_stack_t *tr_read_bytes(transact_t *tr, uint32_t channel, void *buffer, uint64_t n,
                             bool *complete, uint64_t *got) {
  channel_record(tr, channel);
  *complete = false;
  *got = 0;
  // A failed transaction still serves reads that are fully covered by bytes in hand. With 10 bytes
  // left, a read of 8 succeeds, and the next read of 8 returns the error and leaves the last 2 in
  // place.
  if (tr->error != nullptr && available(tr, channel) < n) return tr_error_copy(tr);
  RS_ASSERT(n != 0, "Receive length zero.");
  unsigned char *out = static_cast<unsigned char *>(buffer);
  uint64_t have = 0;
  error_stack_t *e = nullptr;
  for (;;) {
    have += take_or_discard(tr, channel, out != nullptr ? out + have : nullptr, n - have);
    if (have >= n || ended(tr, channel)) break;
    // The transaction number is compared only once this call has taken some bytes, so a value
    // cannot be pieced together from parcels with different numbers. For the first parcel awaited
    // by an empty-handed read, the check is off.
    bool check = have > 0 && tr->error == nullptr;
    e = receive_one(tr, static_cast<int>(channel), check);
    if (e != nullptr) break;
  }
  if (e == nullptr)
    have += take_or_discard(tr, channel, out != nullptr ? out + have : nullptr, n - have);
  RS_ASSERT(have <= n, "Received bytes exceeds requested.");
  *got = have;
  *complete = have == n;
  if (*complete) {
    es_free(e);
    return nullptr;
  }
  if (e == nullptr) return nullptr;
  // When an error was already stored, the new one is handed over as it is; otherwise it is stored
  // and the caller gets a copy.
  if (tr->error != nullptr) return e;
  return store_copy(tr, e);
}

void tr_land(transact_t *tr, uint32_t channel, void *buffer, uint64_t room) {
  channel_record(tr, channel);
  if (tr->receive != nullptr) transact_receive_land(tr->receive, channel, buffer, room);
}

uint64_t tr_land_end(transact_t *tr) {
  tr_check(tr);
  return tr->receive != nullptr ? transact_receive_land_end(tr->receive) : 0;
}

error_stack_t *tr_read_u8(transact_t *tr, uint32_t channel, uint8_t *value) {
  uint64_t v = 0;
  error_stack_t *e = read_value(tr, channel, 1, &v);
  if (e == nullptr) *value = static_cast<uint8_t>(v);
  return e;
}
error_stack_t *tr_read_u16(transact_t *tr, uint32_t channel, uint16_t *value) {
  uint64_t v = 0;
  error_stack_t *e = read_value(tr, channel, 2, &v);
  if (e == nullptr) *value = static_cast<uint16_t>(v);
  return e;
}
error_stack_t *tr_read_u32(transact_t *tr, uint32_t channel, uint32_t *value) {
  uint64_t v = 0;
  error_stack_t *e = read_value(tr, channel, 4, &v);
  if (e == nullptr) *value = static_cast<uint32_t>(v);
  return e;
}
error_stack_t *tr_read_u64(transact_t *tr, uint32_t channel, uint64_t *value) {
  return read_value(tr, channel, 8, value);
}

// Never waits: fewer than 4 bytes in hand is an error at once, the bytes stay in the channel, and
// the error is not stored. tr_read_u32 is the form that receives more.
error_stack_t *tr_take_u32(transact_t *tr, uint32_t channel, uint32_t *value) {
  channel_record(tr, channel);
  if (tr->error != nullptr) return tr_error_copy(tr);
  if (available(tr, channel) < 4) return es_new(ES_CODE_COMMUNICATION, kReadValue, (uint64_t)4);
  unsigned char bytes[4];
  transact_receive_take(tr->receive, channel, bytes, 4);
  *value = en_load_be32(bytes);
  return nullptr;
}

// Takes only what has already arrived, so call it after waiting for the channel's end to get the
// full content. The caller frees the buffer; when nothing is available the result is null and
// length 0.
char *tr_read_all(transact_t *tr, uint32_t channel, uint64_t *length) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  uint64_t n = available(tr, channel);
  *length = 0;
  if (n == 0) return nullptr;
  char *buffer = static_cast<char *>(mem_alloc(n + 1));
  *length = transact_receive_take(tr->receive, channel, buffer, n);
  // The extra byte allocated above holds this terminator, which is not part of length. The data
  // may contain zero bytes itself, so length is the reliable measure.
  buffer[*length] = '\0';
  return buffer;
}

// The rope must come in empty, and a length of 0 leaves it so. A channel that ends inside the
// prefix or the content stores an error and raises, so unlike read_value it fails the whole
// transaction.
void tr_read_rope(transact_t *tr, uint32_t channel, rope_t *rope) {
  RS_ASSERT(rope_length(rope) == 0, "Not empty.");
  if (!tr_wait_available(tr, channel, 4))
    store_raise(tr, es_new(ES_CODE_COMMUNICATION, kReadValue, (uint64_t)4));
  unsigned char prefix[4];
  transact_receive_take(tr->receive, channel, prefix, 4);
  uint64_t length = en_load_be32(prefix);
  if (length == 0) return;
  // The bytes are in hand before the rope grows: a peer's length alone
  // never makes us allocate.
  if (!tr_wait_available(tr, channel, length))
    store_raise(tr, es_new(ES_CODE_COMMUNICATION, kReadValue, static_cast<uint64_t>(length)));
  rope_set_length(rope, length);
  transact_receive_take(tr->receive, channel, rope_data(rope), length);
}

// True means at least n bytes are ready to take; false means the channel ended with fewer, which
// stay readable. With 2 of 4 bytes in hand, the next parcel is accepted for whatever channel it
// carries, so several rounds may pass before this one grows.
bool tr_wait_available(transact_t *tr, uint32_t channel, uint64_t n) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  for (;;) {
    if (available(tr, channel) >= n) return true;
    if (ended(tr, channel)) return false;
    // The receive side's per-channel wait only reads for an empty channel.
    int wanted = available(tr, channel) == 0 ? static_cast<int>(channel) : -1;
    store_raise(tr, receive_one(tr, wanted, true));
  }
}

bool tr_channel_ended(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  return ended(tr, channel);
}

// Gives 2 when bytes are ready, 1 when the channel is open but empty, and 0 when it has ended and
// is drained. Unread bytes win over the end mark. After a failure the available count reads as 0,
// so 2 no longer occurs.
int tr_channel_state(transact_t *tr, uint32_t channel) {
  if (tr_channel_available(tr, channel) > 0) return 2;
  return tr_channel_ended(tr, channel) ? 0 : 1;
}

// The raising form of tr_wait_channel_end. The ended flag is required by the receive side's call,
// but its value is not used in either form.
void tr_sync_channel(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  bool ended = false;
  store_raise(tr, transact_receive_wait_channel_end(tr->receive, channel, &ended));
}

error_stack_t *tr_wait_channel_end(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  if (tr->error != nullptr) return tr_error_copy(tr);
  bool ended = false;
  error_stack_t *e = transact_receive_wait_channel_end(tr->receive, channel, &ended);
  return e != nullptr ? store_copy(tr, e) : nullptr;
}

bool tr_eot_received(transact_t *tr) {
  tr_check(tr);
  return tr->receive != nullptr && transact_receive_eot(tr->receive);
}

// Goes on until the peer's EOT, a state tr_end asks for. A failure in between leaves by raising,
// so the loop cannot spin on a broken connection.
void tr_receive_until_eot(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  while (!transact_receive_eot(tr->receive)) tr_receive_parcel(tr);
}

void tr_receive_parcel(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  store_raise(tr, receive_one(tr, -1, true));
}

error_stack_t *tr_receive_parcel_guarded(transact_t *tr) {
  tr_check(tr);
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    tr_receive_parcel(tr);
    EX_POP(frame);
    return nullptr;
  }
  EX_POP(frame);
  return caught(tr);
}

// Receives one parcel if the receive side reports something pending, and returns whether it did.
// Must not be called once EOT has arrived, since nothing more belongs to this transaction.
bool tr_receive_pending(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  RS_ASSERT(!transact_receive_eot(tr->receive), kEotState);
  bool ready = false;
  store_raise(tr, transact_receive_pending(tr->receive, &ready));
  if (ready) tr_receive_parcel(tr);
  return ready;
}

error_stack_t *tr_poll_input(transact_t *tr, int64_t timeout_us, bool *received) {
  tr_check(tr);
  *received = false;
  if (tr->error != nullptr) return tr_error_copy(tr);
  bool ready = false;
  error_stack_t *e = transact_receive_poll(tr->receive, timeout_us, &ready);
  // Readiness outranks an error from the poll: that error is freed and the receive that follows
  // reports its own result. received becomes true only if this receive succeeded; a quiet time-out
  // returns null with received false.
  if (ready) {
    es_free(e);
    e = tr_receive_parcel_guarded(tr);
    *received = e == nullptr;
    return e;
  }
  RS_ASSERT(!transact_receive_eot(tr->receive), kEotState);
  return e != nullptr ? store_copy(tr, e) : nullptr;
}

int tr_poll(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  RS_ASSERT(!transact_receive_eot(tr->receive), "tr_poll: %s", kEotState);
  return cs_poll_now(tr->connection);
}

void tr_discard_all(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  transact_receive_discard_all(tr->receive);
}

void tr_wake_channel(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  transact_receive_wake_channel(tr->receive, channel);
}

// Settings that change the wire.

void tr_set_send_compression(transact_t *tr, uint32_t channel, uint32_t algorithm) {
  transact_channel_t *c = channel_record(tr, channel);
  raise_if_failed(tr);
  RS_ASSERT(algorithm != 0, "Compress type \"none\" not supported.");
  RS_ASSERT(c->bytes_written == 0, "Channel used.");
  if (algorithm == 0 || c->bytes_written != 0) return;
  transact_send_set_compression(tr->send, channel, algorithm);
}

void tr_set_compression_workers(transact_t *tr, uint32_t workers) {
  tr_check(tr);
  transact_send_set_workers(tr->send, workers);
}

void tr_set_receive_compression(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  raise_if_failed(tr);
  // Unread bytes were received before the setting changed, so the switch is refused while there
  // are any.
  bool used = available(tr, channel) != 0;
  RS_ASSERT(!used, "Channel used.");
  if (used) return;
  transact_receive_set_decompression(tr->receive, channel);
}

void tr_channel_crc_off(transact_t *tr, uint32_t channel) {
  channel_record(tr, channel);
  if (tr->error == nullptr) transact_send_crc_off(tr->send, channel);
}

// Both directions take the same cipher and key in one step, after EOT has passed both ways, so
// that no parcel straddles the change. The peer has to switch at the same point.
void tr_encrypt(transact_t *tr, encrypt_function_t cipher, const void *key, uint64_t key_length) {
  tr_check(tr);
  raise_if_failed(tr);
  assert_eot_both_ways(tr);
  transact_send_encrypt(tr->send, cipher, key, key_length);
  transact_receive_decrypt(tr->receive, cipher, key, key_length);
}

// An earlier failure is raised, but a failure of the handshake itself is stored and returned as a
// copy. tr_secure_server returns a copy in both cases.
error_stack_t *tr_secure_client(transact_t *tr, security_credentials_t *credentials) {
  tr_check(tr);
  raise_if_failed(tr);
  assert_eot_both_ways(tr);
  error_stack_t *e = cs_secure_client(tr->connection, credentials);
  return e != nullptr ? store_copy(tr, e) : nullptr;
}

error_stack_t *tr_secure_server(transact_t *tr, security_credentials_t *credentials) {
  tr_check(tr);
  if (tr->error != nullptr) return tr_error_copy(tr);
  assert_eot_both_ways(tr);
  error_stack_t *e = cs_secure_server(tr->connection, credentials);
  return e != nullptr ? store_copy(tr, e) : nullptr;
}

// Ending.

void tr_end(transact_t *tr) {
  tr_check(tr);
  raise_if_failed(tr);
  assert_eot_both_ways(tr);
  tr->number++;
  for (uint32_t i = 0; i < TR_CHANNELS; i++) reset_channel_record(&tr->channels[i]);
  transact_send_clear_compression(tr->send);
  transact_send_reset(tr->send);
  transact_receive_clear_decompression(tr->receive);
  transact_receive_reset(tr->receive);
  // Without this, the next tr_send_eot would take the EOT as already sent and send nothing.
  tr->eot_sent = false;
}

// Makes one channel usable again within the same transaction: clearing eoc_sent allows writing
// after an EOC. Pending bytes are sent first, because the reset sets pending to 0. A failure from
// that send is stored, and its copy is returned after the reset has been done anyway.
error_stack_t *tr_reset_channel(transact_t *tr, uint32_t channel) {
  transact_channel_t *c = channel_record(tr, channel);
  tr_send_channel_output(tr, channel, false);
  reset_channel_record(c);
  if (tr->receive != nullptr) transact_receive_reset_channel(tr->receive, channel);
  return tr_error_copy(tr);
}
