// bp_trans_stream: the StreamBLOB client half and the retrieve request record.
#include "vuridodid/lib/proto/bp_trans_stream.h"

#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_trans.h"

// Drives the client side of a StreamBLOB transaction and converts retrieve requests to and from
// their wire form. Opening exchanges the opening words; after that each operation sends a command
// byte on channel 6, with its arguments and answers on other channels. The stream object keeps the
// position, the length and the closed flag in step with the server, and this token map holds the
// asynchronous requests whose results are still to be collected. Most commands run under the
// transaction guard, while the asynchronous ones pass errors back step by step. A stream must be
// finished, closed or ended by the server before it is destroyed.
struct bp_trans_stream_tokens_t {
  std::unordered_map<uint64_t, bp_retrieve_stream_request_t *> map;
};

namespace {

// The magic words at both ends catch a pointer to something else and a stream already freed, since
// free_stream overwrites them.
void check(const bp_transaction_stream_t *s) {
  RS_ASSERT(s != nullptr, "NULL.");
  // Keeps the reads below off a null pointer should the assertion return.
  if (s == nullptr) return;
  RS_ASSERT(s->magic1 == BP_TRANS_STREAM_MAGIC1, "Mag1.");
  RS_ASSERT(s->magic2 == BP_TRANS_STREAM_MAGIC2, "Mag2.");
}

// Precondition of the operations that talk to the server: once closed is set, the transaction has
// ended or failed and takes no further command.
void check_open(const bp_transaction_stream_t *s) {
  check(s);
  RS_ASSERT(!s->closed, "Transaction stream already closed.");
}

// The text goes through "%s", so a percent sign in it is not read as a format. The code matters
// too: read_command closes the stream when it sees ES_CODE_VD_NETWORK.
error_stack_t *net(const char *text) { return es_new(ES_CODE_VD_NETWORK, "%s", text); }

// A client without a feature list is treated as talking to a server that has none of the features.
bool has(const bp_server_features_t *features, uint32_t bit) {
  return features != nullptr && bp_server_features_has(features, bit);
}

// The server ended the transaction: its error, EOT, the end.
error_stack_t *eot_handling(bp_transaction_stream_t *s) {
  transact_t *tr = s->tr;
  RS_ASSERT(tr_eot_received(tr), "Expecting EOT.");
  // Set before the remaining steps, so the stream counts as closed even if one of them raises.
  s->closed = true;
  error_stack_t *e = nullptr;
  // With EOT received nothing more can arrive, so fewer than 4 bytes mean that no error record was
  // sent. With a record present the result can still be null, when the server reported no error.
  if (tr_channel_available(tr, 0) < 4) e = net("The transaction was aborted by the server.");
  else e = bp_trans_read_error_stack(tr, 0, 1);
  if (!tr->eot_sent) tr_send_eot(tr);
  tr_end(tr);
  return e;
}

// Runs a command body under the transaction guard; a raised failure or a
// failed transaction closes the stream.
template <class F> error_stack_t *run(bp_transaction_stream_t *s, F body) {
  error_stack_t *e = bp_trans_client_guard(s->tr, body);
  // An error alone does not close the stream here. A "NotFound" from a segment release, for
  // example, leaves the transaction intact, and the next command can follow.
  if (tr_failed(s->tr)) s->closed = true;
  return e;
}

// Returns only when there is no error. Otherwise the error is stored in the held slot first,
// because the raise leaves the body and the guard takes the error from there.
void raise_on(transact_t *tr, error_stack_t *e, error_stack_t **held) {
  if (e == nullptr) return;
  *held = e;
  _exrai(tr_error);
}

void write_u64(transact_t *tr, uint32_t channel, uint64_t v, error_stack_t **held) {
  raise_on(tr, tr_write_u64(tr, channel, v), held);
}

// Needs no flush after it: open_exchange turned buffering off for channel 6.
void command(transact_t *tr, uint8_t byte, error_stack_t **held) {
  raise_on(tr, tr_write_u8(tr, 6, byte), held);
}

// Waits until 8 bytes are there. On false *v is left as it was, and callers then look for the
// server's EOT to learn why.
bool take_u64(transact_t *tr, uint32_t channel, uint64_t *v) {
  if (!tr_wait_available(tr, channel, 8)) return false;
  uint8_t b[8];
  tr_channel_take(tr, channel, b, 8);
  *v = en_load_be64(b);
  return true;
}

// Writes a 4-byte big-endian length and then the characters without a closing zero: "seg1" travels
// as 00 00 00 04 and four characters. The flush is left to the caller.
void write_rope_str(transact_t *tr, uint32_t channel, const char *text) {
  uint8_t b[4];
  uint64_t n = strlen(text);
  en_store_be32(b, static_cast<uint32_t>(n));
  tr_write_bytes(tr, channel, b, 4);
  tr_write_bytes(tr, channel, text, n);
}

// After a command: the EOT handling when the server ended the transaction.
error_stack_t *after(bp_transaction_stream_t *s, error_stack_t *e) {
  // The closed test keeps the ending from being handled twice when the body has already done it.
  if (tr_eot_received(s->tr) && !s->closed) {
    error_stack_t *end = eot_handling(s);
    if (e == nullptr) return end;
    // The command's own error came first and is the one returned; the error from the ending is
    // dropped.
    es_free(end);
  }
  return e;
}

// Releases the stream together with the requests still in the token map, which belong to the
// stream until their results are collected. It does not touch the transaction, so the callers deal
// with that first.
void free_stream(bp_transaction_stream_t *s, log_t *log) {
  s->magic1 = BP_TRANS_STREAM_MAGIC1_DEAD;
  s->magic2 = BP_TRANS_STREAM_MAGIC2_DEAD;
  for (auto &item : s->tokens->map) {
    RS_ASSERT(item.second != nullptr, "No data for hash key.");
    if (item.second == nullptr) continue;
    if (item.second->buffer != nullptr) bp_stream_buffer_destroy(item.second->buffer, log);
    // Cleared because the buffer has just been destroyed with the log at hand; the request must
    // not go on pointing to it.
    item.second->buffer = nullptr;
    bp_retrieve_stream_request_destroy(item.second);
  }
  delete s->tokens;
  delete s->statistics;
  delete s;
}

error_stack_t *open_exchange(bp_transaction_stream_t *s, const bp_stream_filter_options_t *filter,
                             const bp_store_options_t *options, uint32_t buffering,
                             const uint8_t *tag, uint32_t compression) {
  RS_ASSERT(buffering <= 1, "Unknown buffering mode.");
  transact_t *tr = s->tr;
  return run(s, [&](error_stack_t **held) -> error_stack_t * {
    // These channels carry command bytes and single numbers. Without buffering they leave at once,
    // which is why most command bodies write them without a flush.
    for (uint32_t ch : {5u, 6u, 7u, 12u}) tr_set_buffering(tr, ch, TR_BUFFER_NONE, 1024);
    // A channel can be set up only if the transaction has it: number 16 needs at least 17
    // channels, and number 19 needs at least 20.
    if (s->wide_channels) tr_set_buffering(tr, 16, TR_BUFFER_NONE, 1024);
    if (tr_channel_count(tr) > 19) tr_set_buffering(tr, 19, TR_BUFFER_NONE, 1024);
    // Set before the first data byte moves: channel 8 carries data to the server, channel 3 data
    // from it.
    if (compression != 0) {
      tr_set_send_compression(tr, 8, compression);
      tr_set_receive_compression(tr, 3);
    }
    tr_write_str_eoc(tr, 0, "StreamBLOB");
    tr_write_str_eoc(tr, 1, s->mode == BP_TRANS_STREAM_CREATE ? "CreateBLOB" : "OpenBLOB");
    tr_write_str_eoc(tr, 13, buffering == 1 ? "Yes" : "No");
    tr_write_str_eoc(tr, 2, s->access == BP_TRANS_STREAM_WRITE_ONLY ? "WriteOnly" : "ReadOnly");
    if (s->mode == BP_TRANS_STREAM_CREATE) {
      tr_write_str_eoc(tr, 3, options->check_data ? "CheckData" : "DontCheckData");
      // The mode is sent as a 4-byte big-endian number, so mode 2 becomes 00 00 00 02.
      uint8_t mode[4] = {0, 0, 0, filter->filter_mode};
      tr_write_bytes_eoc(tr, 9, mode, 4);
      tr_write_str_eoc(tr, 10, options->skip_compression ? "Yes" : "No");
      tr_write_str_eoc(tr, 11, options->skip_deduplication ? "Yes" : "No");
      // Left out when channel 16 does not exist. bp_client_open_stream has by then refused a
      // caller who asked to skip compaction on such a connection.
      if (s->wide_channels) tr_write_str_eoc(tr, 16, options->skip_compaction ? "Yes" : "No");
      uint8_t shift[2];
      en_store_be16(shift, filter->shift);
      tr_write_bytes_eoc(tr, 4, shift, 2);
      tr_flush_channel_raise(tr, 4);
    } else {
      RS_ASSERT(tag != nullptr, "Missing BLOB tag.");
      tr_write_bytes_eoc(tr, 5, tag, s->tag_width);
      uint64_t length = 0;
      // The server answers an open with the BLOB's length. If it ends the transaction instead, the
      // length stays 0 and the EOT test below picks up the error.
      if (take_u64(tr, 2, &length)) s->length = length;
    }
    // Creating does not wait for an answer, so a refusal is seen here only if its EOT is already
    // in; otherwise a later command reports it.
    if (tr_eot_received(tr)) *held = eot_handling(s);
    return *held;
  });
}

}  // namespace

// Builds the stream object, settles from the server's features and the channel count what later
// calls may use, and then exchanges the opening words. On failure the object is freed and *stream
// stays null; on success the caller owns it.
error_stack_t *bp_client_open_stream(const bp_trans_stream_client_t *client, uint32_t mode,
                                     uint32_t access, const bp_stream_filter_options_t *filter,
                                     const bp_store_options_t *options, uint32_t buffering,
                                     const uint8_t *tag, log_t *log,
                                     bp_transaction_stream_t **stream) {
  *stream = nullptr;
  // A tag is required for opening and forbidden for creating, since a new BLOB has no tag yet.
  RS_ASSERT((tag == nullptr) == (mode == BP_TRANS_STREAM_CREATE), "Stream mode and BLOB tag are incompatible.");
  RS_ASSERT(mode <= 1, "Unknown mode.");
  RS_ASSERT(access <= 1, "Unknown access.");
  // Three pairs remain: create for writing, open for reading and open for writing.
  RS_ASSERT(!(mode == BP_TRANS_STREAM_CREATE && access == BP_TRANS_STREAM_READ_ONLY), "Illegal mode/access pair.");
  bp_stream_filter_options_t default_filter;
  bp_store_options_t default_options;
  bp_stream_filter_options_init(&default_filter);
  bp_store_options_init(&default_options);
  // Filter and store options apply to new BLOBs, so an open ignores what the caller passed and
  // uses the defaults.
  if (filter == nullptr || mode == BP_TRANS_STREAM_OPEN) filter = &default_filter;
  if (options == nullptr || mode == BP_TRANS_STREAM_OPEN) options = &default_options;
  auto *s = new bp_transaction_stream_t{};
  s->magic1 = BP_TRANS_STREAM_MAGIC1;
  s->magic2 = BP_TRANS_STREAM_MAGIC2;
  s->tr = client->tr;
  s->mode = mode;
  s->access = access;
  bool writing = access == BP_TRANS_STREAM_WRITE_ONLY;
  // Reading the tag of an unfinished stream makes sense for a writer and needs a server that knows
  // the command; bp_trans_stream_get_tag relies on this flag.
  s->tag_without_close = writing && has(client->features, BP_SERVER_FEATURES_TAG_AND_FINISH);
  s->wide_channels = tr_channel_count(client->tr) > 16;
  s->async_allowed = has(client->features, BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
  s->settings = client->settings;
  s->tag_width = static_cast<uint32_t>(bp_settings_get_tag_width(client->settings));
  s->statistics_allowed = writing && has(client->features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
  s->statistics = new bp_operation_statistics_t;
  bp_operation_statistics_init(s->statistics);
  s->tokens = new bp_trans_stream_tokens_t;
  // The request travels on channel 16. Refusing here, before any word is written, leaves the
  // client's transaction unused.
  if (options->skip_compaction && !s->wide_channels) {
    free_stream(s, log);
    return es_new(ES_CODE_NOT_SUPPORTED,
                  "The server does not support the skip compaction request.\nTry upgrading the server.");
  }
  error_stack_t *e = open_exchange(s, filter, options, buffering, tag, client->compression);
  if (e != nullptr) {
    free_stream(s, log);
    return e;
  }
  *stream = s;
  return nullptr;
}

bool bp_trans_stream_is_closed(const bp_transaction_stream_t *stream) {
  check(stream);
  return stream->closed;
}

uint64_t bp_trans_stream_tell(const bp_transaction_stream_t *stream) {
  check_open(stream);
  return stream->position;
}

uint64_t bp_trans_stream_get_length(const bp_transaction_stream_t *stream) {
  check_open(stream);
  return stream->length;
}

// Position 100 of 100 is finished. A write that extends the BLOB moves the length along with the
// position, so a stream being appended to reports true.
bool bp_trans_stream_is_finished(const bp_transaction_stream_t *stream) {
  check_open(stream);
  return stream->position >= stream->length;
}

namespace {

// The count of commands 1 and 7 from channel 2; false when the server
// ended the transaction instead.
error_stack_t *read_count(bp_transaction_stream_t *s, uint64_t n, uint64_t *count, bool *got) {
  *got = take_u64(s->tr, 2, count);
  // The caller's buffer holds n bytes, so a larger count is refused before anything is read by it.
  if (*got && *count > n) return net("Server sent too much data.");
  return nullptr;
}

}  // namespace

namespace {

// Commands 1 (segment null: into buffer) and 7 (into the segment).
error_stack_t *read_command(bp_transaction_stream_t *stream, void *buffer, const char *segment,
                            uint32_t segment_type, uint64_t segment_offset, uint64_t n,
                            uint64_t *count) {
  // Sends the command and its arguments, waits for the count on channel 2 and gathers the data.
  // For a shared segment just the count comes back here; the data are not read from channel 3.
  check_open(stream);
  RS_ASSERT(stream->access != BP_TRANS_STREAM_WRITE_ONLY, "Write only access.");
  RS_ASSERT(buffer == nullptr || segment == nullptr, "Shared memory specified but normal memory also specified.");
  *count = 0;
  transact_t *tr = stream->tr;
  // Volatile because it is set inside the guarded body and read after it, also when the body was
  // left by a raise.
  volatile uint64_t done = 0;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    if (segment == nullptr) {
      command(tr, 1, held);
      write_u64(tr, 7, n, held);
    } else {
      command(tr, 7, held);
      // The segment type is sent only where channel 19 exists; on a connection with fewer channels
      // the server is not told it.
      if (tr_channel_count(tr) > 19) raise_on(tr, tr_write_u32(tr, 19, segment_type), held);
      write_u64(tr, 12, segment_offset, held);
      write_u64(tr, 7, n, held);
      write_rope_str(tr, 8, segment);
      tr_flush_channel_raise(tr, 8);
    }
    // The data come ahead of their count: they land in the buffer while
    // the count is awaited, and only what could not land is taken after.
    if (segment == nullptr) tr_land(tr, 3, buffer, n);
    uint64_t c = 0;
    bool got = false;
    *held = read_count(stream, n, &c, &got);
    // Landing stops before the remainder is read, so the two do not compete for channel 3. With n
    // = 100, a count of 60 and 40 bytes landed, the read below fetches 20 bytes to buffer + 40. If
    // 70 had landed against a count of 60, that is an error.
    const uint64_t landed = tr_land_end(tr);
    if (*held == nullptr && got && landed > c) *held = net("Server sent too much data.");
    if (*held == nullptr && got && c > landed && segment == nullptr) {
      bool complete = false;
      uint64_t read = 0;
      *held = tr_read_bytes(tr, 3, static_cast<uint8_t *>(buffer) + landed, c - landed, &complete,
                            &read);
      if (*held == nullptr && (!complete || read != c - landed))
        *held = bp_bnp_protocol_error("B2F51D03");
    }
    // Stays 0 on an error or when the server ended the transaction, so the position does not move
    // for data that were not delivered in full.
    if (*held == nullptr && got) done = c;
    return after(stream, *held);
  });
  tr_land_end(tr);  // also when the body raised before its own end
  if (e == nullptr) {
    *count = done;
    // Advances by what the server delivered, which may be less than n.
    stream->position += done;
  } else if (es_get_code(e) == ES_CODE_VD_NETWORK) {
    stream->closed = true;  // the channels no longer line up
  }
  return e;
}

// Commands 2 (segment null: data) and 8 (from the segment).
error_stack_t *write_command(bp_transaction_stream_t *stream, const void *data, const char *segment,
                             uint32_t segment_type, uint64_t segment_offset, uint64_t n) {
  // Announces n on channel 7 and then sends either the bytes or the name of the segment that holds
  // them. The position changes only after the body has returned without an error.
  check_open(stream);
  RS_ASSERT(stream->access != BP_TRANS_STREAM_READ_ONLY, "Read only access.");
  transact_t *tr = stream->tr;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, segment == nullptr ? 2 : 8, held);
    write_u64(tr, 7, n, held);
    if (segment == nullptr) {
      // A write of 0 bytes still sends the command and its length, but puts no data on channel 8.
      if (n > 0) tr_write_bytes(tr, 8, data, n);
      tr_flush_channel_raise(tr, 8);
      // No acknowledgement is awaited. An ending that has already arrived is noticed just below; a
      // later one shows up in a following command, so an error can belong to an earlier write.
      tr_receive_pending(tr);
    } else {
      if (tr_channel_count(tr) > 19) raise_on(tr, tr_write_u32(tr, 19, segment_type), held);
      write_u64(tr, 12, segment_offset, held);
      write_rope_str(tr, 8, segment);
      tr_flush_channel_raise(tr, 8);
      // The word has to be taken off channel 3, or the next segment release would read it as its
      // own answer.
      if (tr_wait_available(tr, 3, 8)) tr_discard(tr, 3, 8);  // "Complete"
    }
    return after(stream, nullptr);
  });
  // The server can end the transaction without an error, which leaves e null and the stream
  // closed; the write is then not counted.
  if (e == nullptr && !stream->closed) {
    stream->position += n;
    // The length only grows: writing 20 bytes at position 100 of 100 makes it 120, while writing
    // 20 bytes at position 10 leaves it at 100.
    if (stream->position > stream->length) stream->length = stream->position;
  }
  return e;
}

}  // namespace

error_stack_t *bp_trans_stream_read(bp_transaction_stream_t *stream, void *buffer, uint64_t n,
                                    uint64_t *count) {
  return read_command(stream, buffer, nullptr, 0, 0, n, count);
}

error_stack_t *bp_trans_stream_read_shared_memory(bp_transaction_stream_t *stream,
                                                  const char *segment, uint32_t segment_type,
                                                  uint64_t segment_offset, uint64_t n,
                                                  uint64_t *count) {
  return read_command(stream, nullptr, segment, segment_type, segment_offset, n, count);
}

error_stack_t *bp_trans_stream_write(bp_transaction_stream_t *stream, const void *data, uint64_t n) {
  return write_command(stream, data, nullptr, 0, 0, n);
}

error_stack_t *bp_trans_stream_write_shared_memory(bp_transaction_stream_t *stream,
                                                   const char *segment, uint32_t segment_type,
                                                   uint64_t segment_offset, uint64_t n) {
  return write_command(stream, nullptr, segment, segment_type, segment_offset, n);
}

// Moves the position without waiting for an answer, as a plain write does. The offset is not
// compared with the length here, and the length stays as it is until a write ends beyond it.
error_stack_t *bp_trans_stream_seek(bp_transaction_stream_t *stream, uint64_t offset) {
  check_open(stream);
  // No command is needed when the stream already stands there.
  if (offset == stream->position) return nullptr;
  transact_t *tr = stream->tr;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 3, held);
    write_u64(tr, 7, offset, held);
    tr_receive_pending(tr);
    return after(stream, nullptr);
  });
  if (e == nullptr) stream->position = offset;
  return e;
}

// Appends a range of another stored BLOB at the current position, without passing its data through
// the client. The server answers with the number of bytes taken over and whether the source was
// found corrupt.
error_stack_t *bp_trans_stream_write_blob(bp_transaction_stream_t *stream, const uint8_t *tag,
                                          uint32_t tag_width, bool accept_corrupt,
                                          uint64_t source_offset, uint64_t length,
                                          uint64_t *count, bool *source_corrupt) {
  check_open(stream);
  RS_ASSERT(stream->access != BP_TRANS_STREAM_READ_ONLY, "Read only access.");
  RS_ASSERT(tag_width == stream->tag_width, "Inconsistent BLOB tag width.");
  *count = 0;
  *source_corrupt = false;
  transact_t *tr = stream->tr;
  // The source offset goes on channel 18, which exists from 19 channels upward. The test comes
  // before the command byte, so a refusal leaves the stream usable.
  if (tr_channel_count(tr) <= 18)
    return es_new(ES_CODE_NOT_SUPPORTED, "Appending a BLOB range needs more than 18 channels.");
  volatile uint64_t done = 0;
  volatile bool corrupt = false;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 10, held);
    tr_write_str(tr, 14, accept_corrupt ? "Yes" : "No");
    // Channels 14, 15, 17 and 18 are not among those open_exchange made unbuffered, so each
    // argument is flushed by itself.
    tr_flush_channel_raise(tr, 14);
    tr_write_bytes(tr, 15, tag, tag_width);
    tr_flush_channel_raise(tr, 15);
    write_u64(tr, 18, source_offset, held);
    tr_flush_channel_raise(tr, 18);
    write_u64(tr, 17, length, held);
    tr_flush_channel_raise(tr, 17);
    uint64_t c = 0;
    if (take_u64(tr, 5, &c)) {
      done = c;
      // One flushed parcel carries the whole word.
      char text[4] = {};
      // Two bytes are enough to wait for, because "No" is the shorter answer. At most 3 are taken
      // into the 4-byte zeroed array, so the text stays terminated for the comparison.
      if (tr_wait_available(tr, 6, 2)) {
        uint64_t n = tr_channel_available(tr, 6);
        tr_channel_take(tr, 6, text, n < 3 ? n : 3);
        corrupt = strcmp(text, "Yes") == 0;
      }
    }
    return after(stream, nullptr);
  });
  // A count above the requested length cannot be right. The stream is closed with the position
  // unchanged, and this error replaces any earlier one.
  if (done > length) {
    es_free(e);
    stream->closed = true;
    return net("Server sent too much data.");
  }
  // Applied even when an error is returned, so that the position covers the bytes the server
  // reported before it failed.
  stream->position += done;
  if (stream->position > stream->length) stream->length = stream->position;
  *count = done;
  *source_corrupt = corrupt;
  return e;
}

// Asks for the tag of the data written so far and leaves the stream open, unlike
// bp_trans_stream_finish. It depends on tag_without_close, set at opening for writers on servers
// with the feature.
error_stack_t *bp_trans_stream_get_tag(bp_transaction_stream_t *stream, uint8_t *tag) {
  check_open(stream);
  RS_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  if (!stream->tag_without_close)
    return es_new(ES_CODE_NOT_SUPPORTED, "The server does not support access to the tag without closing the stream.");
  transact_t *tr = stream->tr;
  return run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 11, held);
    // For a stream opened on an existing BLOB the command is sent, but no answer is read and the
    // caller's tag buffer is left untouched.
    if (stream->mode != BP_TRANS_STREAM_CREATE) return nullptr;
    if (tr_wait_available(tr, 4, stream->tag_width)) {
      tr_channel_take(tr, 4, tag, stream->tag_width);
      return nullptr;
    }
    if (tr_eot_received(tr)) *held = eot_handling(stream);
    // An ending without an error record would otherwise look like success with no tag delivered,
    // so an error is made here.
    if (*held == nullptr) {
      *held = es_new(ES_CODE_VD_NETWORK, "Internal reference #B7E9A711.");
      es_add(*held, "Error retrieving BLOB tag.");
    }
    return *held;
  });
}

// Asks the server while the stream is open and keeps the answer in the stream. Once closed, it
// serves the numbers kept earlier, for example those that bp_trans_stream_finish received; hence
// the plain check instead of check_open.
error_stack_t *bp_trans_stream_get_operation_statistics(bp_transaction_stream_t *stream,
                                                        bp_operation_statistics_t *stats) {
  check(stream);
  bp_operation_statistics_check(stats);
  error_stack_t *e = nullptr;
  if (!stream->closed) {
    if (!stream->statistics_allowed) {
      e = es_new(ES_CODE_NOT_SUPPORTED, "The server does not support access to the operation statistics.");
    } else if (stream->mode != BP_TRANS_STREAM_CREATE) {
      e = es_new(ES_CODE_NOT_SUPPORTED, "Operation statistics are only available when storing data to the server.");
    } else {
      transact_t *tr = stream->tr;
      e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
        command(tr, 12, held);
        uint64_t v[3] = {};
        for (uint64_t &each : v)
          if (!take_u64(tr, 7, &each)) {
            // An incomplete set is discarded: the reset leaves the kept statistics not valid.
            bp_operation_statistics_init(stream->statistics);
            if (tr_eot_received(tr)) *held = eot_handling(stream);
            if (*held == nullptr) *held = net("Not all of the operation statistics have been supplied by the server.");
            return *held;
          }
        bp_operation_statistics_set(stream->statistics, v[0], v[1], v[2]);
        return nullptr;
      });
    }
    if (e != nullptr) return e;
  }
  // Reached without valid numbers when the stream was closed before any had been received.
  if (!stream->statistics->valid) return es_new(ES_CODE_NOT_SUPPORTED, "Vuridodid feature is not supported.");
  bp_operation_statistics_copy(stats, stream->statistics);
  return nullptr;
}

error_stack_t *bp_trans_stream_release_shared_memory(bp_transaction_stream_t *stream,
                                                     const char *segment) {
  check_open(stream);
  transact_t *tr = stream->tr;
  return run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 9, held);
    write_rope_str(tr, 8, segment);
    tr_flush_channel_raise(tr, 8);
    // The three known answers have 8 letters each, so a fixed read of 8 bytes takes a whole word,
    // and the ninth, zeroed byte terminates it.
    if (tr_wait_available(tr, 3, 8)) {
      char word[9] = {};
      tr_channel_take(tr, 3, word, 8);
      if (strcmp(word, "BusyBusy") == 0)
        *held = es_new(ES_CODE_VD_BUSY, "The shared memory segment \"%s\" is currently in use.", segment);
      else if (strcmp(word, "NotFound") == 0)
        *held = es_new(ES_CODE_ENOENT, "The shared memory segment \"%s\" can not be found.", segment);
      else if (strcmp(word, "Complete") != 0)
        raise_on(tr, net("The server answered a segment release with an unknown word."), held);
    }
    return after(stream, *held);
  });
}

// Ends the stream and keeps its data. For a created BLOB it delivers the tag and, where the server
// supports them, the statistics that remain readable after closing.
error_stack_t *bp_trans_stream_finish(bp_transaction_stream_t *stream, uint8_t *tag) {
  check_open(stream);
  transact_t *tr = stream->tr;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 5, held);
    // The server sends everything and ends its side first, so the lengths tested below are final
    // and need no waiting.
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    if (*held == nullptr && stream->mode == BP_TRANS_STREAM_CREATE) {
      if (tag != nullptr) {
        // Anything but exactly one tag width is an error. A null tag pointer skips this, and the
        // tag is then neither read nor checked.
        if (tr_channel_available(tr, 4) == stream->tag_width) {
          tr_channel_take(tr, 4, tag, stream->tag_width);
        } else {
          *held = es_new(ES_CODE_VD_NETWORK, "Internal reference #A3EB5747.");
          es_add(*held, "Error retrieving BLOB tag.");
        }
      }
      if (*held == nullptr && stream->statistics_allowed) {
        // Three 8-byte numbers make 24 bytes.
        if (tr_channel_available(tr, 7) < 24) {
          *held = es_new(ES_CODE_VD_NET_ARGUMENT, "Not all of the operation statistics have been supplied by the server.");
        } else {
          error_stack_t *r = bp_trans_read_op_stats(tr, 7, stream->statistics);
          if (r != nullptr) {
            bp_operation_statistics_init(stream->statistics);
            raise_on(tr, r, held);
          }
        }
      }
    }
    tr_send_eot(tr);
    tr_end(tr);
    return *held;
  });
  // Closed whatever the outcome, so the stream can be destroyed after a failed finish without
  // another call.
  stream->closed = true;
  return e;
}

// Ends the stream with command 4 and hands over no tag. Here the server's error record is read
// before the client sends its own EOT, and then the rest is received up to the server's EOT.
error_stack_t *bp_trans_stream_close(bp_transaction_stream_t *stream) {
  check_open(stream);
  transact_t *tr = stream->tr;
  error_stack_t *e = run(stream, [&](error_stack_t **held) -> error_stack_t * {
    command(tr, 4, held);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
  // Set on failure as well, which bp_trans_stream_destroy requires.
  stream->closed = true;
  return e;
}

// Must follow a finish, a close or an ending by the server. Requests whose results were not
// collected are destroyed with the stream, so pointers to them become invalid.
void bp_trans_stream_destroy(bp_transaction_stream_t *stream, log_t *log) {
  check(stream);
  RS_ASSERT(stream->closed, "Transaction stream is still open.");
  free_stream(stream, log);
}

// ---- asynchronous retrieve --------------------------------------------------------------

namespace {

// Common entry test of the asynchronous calls: an open stream that can read, a server that knows
// the commands, and channel 20 for their arguments, hence at least 21 channels.
error_stack_t *async_ready(bp_transaction_stream_t *s) {
  check_open(s);
  RS_ASSERT(s->access != BP_TRANS_STREAM_WRITE_ONLY, "Write only access.");
  if (!s->async_allowed)
    return es_new(ES_CODE_NOT_SUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
  if (tr_channel_count(s->tr) <= 20)
    return es_new(ES_CODE_NOT_SUPPORTED, "Asynchronous retrieve needs more than 20 channels.");
  return nullptr;
}

error_stack_t *read_error_record(transact_t *tr, uint32_t channel, error_stack_t **stack) {
  return bp_trans_read_error_record(tr, channel, stack);
}

}  // namespace

// Sends count requests in one command and receives one token for each. On success the stream takes
// the requests over, and bp_trans_stream_async_result hands them back one by one. On an error the
// map entries made here are removed, and the requests stay with the caller.
error_stack_t *bp_trans_stream_async_request(bp_transaction_stream_t *stream,
                                             bp_retrieve_stream_request_t **requests,
                                             uint64_t count) {
  error_stack_t *e = async_ready(stream);
  if (e != nullptr) return e;
  RS_ASSERT(count <= 0xFFFFFFFFu, "Too many requests.");
  RS_ASSERT(count > 0, "No requests.");
  transact_t *tr = stream->tr;
  e = tr_write_u8(tr, 6, 13);
  if (e == nullptr) e = tr_write_u32(tr, 20, static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count && e == nullptr; ++i) {
    // Token 0 stands for "not accepted", which is why a 0 from the server is refused below.
    requests[i]->token = 0;
    requests[i]->result = 0;
    e = bp_trans_write_retrieve_request(tr, 20, requests[i]);
  }
  if (e == nullptr) e = tr_flush_channel(tr, 20);
  uint32_t n = 0;
  if (e == nullptr) e = tr_read_u32(tr, 8, &n);
  uint64_t entered = 0;
  // The server accepts the whole batch or nothing: for 5 requests the count must be 5, or 0 with
  // an error record to follow. The check also keeps the loop below inside the requests array.
  if (e == nullptr && n != 0 && n != count)
    e = es_new(ES_CODE_INVALID_ARGUMENT,
               "The number of asynchronous results does not match the number of requests. Number issued %" PRIu64 ", received %u.",
               static_cast<uint64_t>(count), n);
  for (uint64_t i = 0; i < n && e == nullptr; ++i) {
    uint64_t token = 0;
    e = tr_read_u64(tr, 8, &token);
    if (e != nullptr) break;
    if (token == 0) {
      e = es_new(ES_CODE_INTERNAL, "Internal reference #DE44EFE1.");
      es_add(e, "Request token 0x%" PRIx64 " is invalid.", static_cast<uint64_t>(token));
    } else if (stream->tokens->map.count(token) != 0) {
      e = es_new(ES_CODE_INTERNAL, "Internal reference #1A02E4F0.");
      es_add(e, "Request token 0x%" PRIx64 " is already in use.", static_cast<uint64_t>(token));
    } else {
      requests[i]->token = token;
      stream->tokens->map[token] = requests[i];
      // Counts the requests this call has entered, so that the rollback below removes exactly
      // those.
      entered = i + 1;
    }
  }
  if (e == nullptr) {
    error_stack_t *server = nullptr;
    e = read_error_record(tr, 8, &server);
    if (e == nullptr) e = server;
    else es_free(server);
    // No tokens and no error contradict each other, so success is not reported.
    if (e == nullptr && n == 0) e = es_new(ES_CODE_INTERNAL, "Error expected, none received.");
  }
  if (e != nullptr) {
    for (uint64_t i = 0; i < entered; ++i) {
      auto it = stream->tokens->map.find(requests[i]->token);
      RS_ASSERT(it != stream->tokens->map.end(), "Token not found in hash table.");
      if (it != stream->tokens->map.end()) stream->tokens->map.erase(it);
      requests[i]->token = 0;
    }
    int32_t code = es_get_code(e);
    // With these two codes the sides may no longer agree on which requests are pending, so the
    // stream is closed. Other errors leave it open unless the transaction itself has failed.
    if (code == ES_CODE_INTERNAL || code == ES_CODE_INVALID_ARGUMENT || tr_failed(tr)) {
      if (tr_failed(tr)) stream->closed = true;
      else e = es_merge(e, bp_trans_stream_close(stream));
    }
  }
  return e;
}

// Fetches the next completed request, in whatever order the server reports them. The answer is an
// error record, then the request record on channel 8 and, for ordinary memory, the data on channel
// 3. On success the caller takes the request over from the stream.
error_stack_t *bp_trans_stream_async_result(bp_transaction_stream_t *stream, uint32_t timeout_ms,
                                            log_t *log, bp_retrieve_stream_request_t **request) {
  *request = nullptr;
  error_stack_t *e = async_ready(stream);
  if (e != nullptr) return e;
  transact_t *tr = stream->tr;
  e = tr_write_u8(tr, 6, 14);
  if (e == nullptr) e = tr_write_u32(tr, 20, timeout_ms);
  if (e == nullptr) e = tr_flush_channel(tr, 20);
  error_stack_t *server = nullptr;
  if (e == nullptr) e = read_error_record(tr, 8, &server);
  // An error from the server stands alone: no request record is read after it, and the stream
  // stays open.
  if (e == nullptr && server != nullptr) return server;
  if (e != nullptr) {
    es_free(server);
    if (tr_failed(tr)) stream->closed = true;
    return e;
  }
  bp_trans_retrieve_record_t record;
  e = bp_trans_read_retrieve_request(tr, 8, &record);
  if (e != nullptr) {
    if (tr_failed(tr)) stream->closed = true;
    return e;
  }
  bp_retrieve_stream_request_t *found = nullptr;
  auto it = stream->tokens->map.find(record.token);
  // Doubles as the note that data for this result are still waiting on channel 3. A shared segment
  // has none there.
  bool is_memory = record.kind == BP_STREAM_BUFFER_NORMAL;
  if (it == stream->tokens->map.end()) {
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Request token 0x%" PRIx64 " is invalid.", static_cast<uint64_t>(record.token));
  } else {
    found = it->second;
    // Taken out of the map before the checks. From here the request either goes to the caller or
    // is destroyed below, and free_stream no longer sees it.
    stream->tokens->map.erase(it);
    bp_stream_buffer_t *b = found->buffer;
    // The record's buffer length already holds the offset: compared as the
    // server keeps them, in 32 bits.
    if (b == nullptr || bp_stream_buffer_get_type(b) != record.kind ||
        static_cast<uint32_t>(bp_stream_buffer_get_offset(b) + bp_stream_buffer_get_remaining(b)) !=
            static_cast<uint32_t>(record.buffer_length) ||
        static_cast<uint32_t>(bp_stream_buffer_get_offset(b)) != static_cast<uint32_t>(record.buffer_offset)) {
      e = es_new(ES_CODE_INTERNAL, "Internal reference #1212ABD1.");
    } else {
      es_free(found->error);
      found->error = record.error;
      // Ownership has moved to the request; clearing the pointer keeps the es_free further down
      // from freeing the same error.
      record.error = nullptr;
      found->result = record.result;
      // The buffer has room for the remaining bytes only. A larger result is refused before any of
      // it is copied, and its data are dropped below.
      if (is_memory && record.result > bp_stream_buffer_get_remaining(b)) {
        e = net("Server sent too much data.");
      } else if (is_memory && record.result > 0) {
        void *address = nullptr;
        e = bp_stream_buffer_map(b, &address);
        bool complete = false;
        uint64_t got = 0;
        if (e == nullptr) e = tr_read_bytes(tr, 3, address, record.result, &complete, &got);
        if (e == nullptr && !complete) {
          e = es_new(ES_CODE_INTERNAL, "Internal reference #B2F51D03.");
          stream->closed = true;
        }
        is_memory = false;  // consumed
      }
    }
  }
  es_free(record.error);
  if (e != nullptr && is_memory && record.result > 0) {
    // Keep the channels in step: the result's data is dropped.
    bool complete = false;
    uint64_t got = 0;
    // The null destination discards the bytes. An error from this read is freed, because the
    // earlier one is returned.
    es_free(tr_read_bytes(tr, 3, nullptr, record.result, &complete, &got));
  }
  if (tr_failed(tr)) stream->closed = true;
  if (e != nullptr) {
    // A request that was found but failed is destroyed here together with its buffer, so the
    // caller must not use its old pointer. With an unknown token there is nothing to destroy.
    if (found != nullptr) {
      if (found->buffer != nullptr) bp_stream_buffer_destroy(found->buffer, log);
      found->buffer = nullptr;
      bp_retrieve_stream_request_destroy(found);
    }
    return e;
  }
  *request = found;
  return nullptr;
}

// Passes the wish to cancel to the server. The request stays in the token map, so it still belongs
// to the stream and its result can still be collected.
error_stack_t *bp_trans_stream_async_cancel(bp_transaction_stream_t *stream, uint64_t token) {
  error_stack_t *e = async_ready(stream);
  if (e != nullptr) return e;
  // An unknown token is refused locally, before a command byte is written.
  if (stream->tokens->map.count(token) == 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Request token 0x%" PRIx64 " is invalid.", static_cast<uint64_t>(token));
  transact_t *tr = stream->tr;
  e = tr_write_u8(tr, 6, 15);
  if (e == nullptr) e = tr_write_u64(tr, 20, token);
  if (e == nullptr) e = tr_flush_channel(tr, 20);
  error_stack_t *server = nullptr;
  if (e == nullptr) e = read_error_record(tr, 8, &server);
  if (tr_failed(tr)) stream->closed = true;
  if (e != nullptr) {
    es_free(server);
    return e;
  }
  return server;
}

// ---- the record -------------------------------------------------------------------------

void bp_trans_encode_retrieve_request(const bp_retrieve_stream_request_t *request, rope_t *out) {
  // The record holds a size word, the fixed numbers, the segment part for shared memory and the
  // error record, in the order the decoder expects.
  const bp_stream_buffer_t *b = request->buffer;
  uint32_t kind = bp_stream_buffer_get_type(b);
  const rope_t *key = kind == BP_STREAM_BUFFER_SHARED ? bp_stream_buffer_get_segment_name(b) : nullptr;
  uint64_t key_length = key != nullptr ? rope_length(key) : 0;
  RS_ASSERT(key_length <= 0x3FFFFFFE, "Key too long.");
  rope_t *error = rope_create_str(nullptr);
  bp_trans_encode_error_record(request->error, error);
  // The size does not count its own 4 bytes. The kind takes 4 and the six numbers 48, which gives
  // 52, so the head array has 56. A shared segment with a 10-byte key adds 18 and gives 70, plus
  // the error record.
  uint64_t size = 52 + (kind == BP_STREAM_BUFFER_SHARED ? 8 + key_length : 0) + rope_length(error);
  uint8_t head[56];
  en_store_be32(head, static_cast<uint32_t>(size));
  en_store_be32(head + 4, kind);
  // This field is the end of the buffer counted from its start: offset 16 with 100 bytes remaining
  // is sent as 116. The comparison in bp_trans_stream_async_result relies on that.
  en_store_be64(head + 8, bp_stream_buffer_get_offset(b) + bp_stream_buffer_get_remaining(b));
  en_store_be64(head + 16, bp_stream_buffer_get_offset(b));
  en_store_be64(head + 24, request->blob_offset);
  en_store_be64(head + 32, request->length);
  en_store_be64(head + 40, request->token);
  en_store_be64(head + 48, request->result);
  rope_append_bytes(out, head, 56);
  if (kind == BP_STREAM_BUFFER_SHARED) {
    uint8_t shm[8];
    en_store_be32(shm, b->segment_kind);
    en_store_be32(shm + 4, static_cast<uint32_t>(key_length));
    rope_append_bytes(out, shm, 8);
    rope_append_bytes(out, rope_data(key), key_length);
  }
  rope_append_rope(out, error);
  rope_destroy(error);
}

// Encodes the whole record first, because its size word comes at the front. The flush is left to
// the caller, which lets a batch of requests go out together.
error_stack_t *bp_trans_write_retrieve_request(transact_t *tr, uint32_t channel,
                                               const bp_retrieve_stream_request_t *request) {
  rope_t *bytes = rope_create_str(nullptr);
  bp_trans_encode_retrieve_request(request, bytes);
  error_stack_t *e = tr_write_raw(tr, channel, rope_data(bytes), rope_length(bytes));
  rope_destroy(bytes);
  return e;
}

namespace {

error_stack_t *too_small(const char *what, uint64_t is, uint64_t needs) {
  return es_new(ES_CODE_INVALID_ARGUMENT, "The %s parameter is too small, it is %u, needs to be at least %u.", what,
                static_cast<unsigned>(is), static_cast<unsigned>(needs));
}

}  // namespace

// Takes the bytes after the size word, so each field sits 4 lower than in the encoder: the kind is
// at 0 here and at 4 there.
error_stack_t *bp_trans_decode_retrieve_request(const uint8_t *data, uint64_t size,
                                                bp_trans_retrieve_record_t *r) {
  // Zeroed first, so the error pointer is null on each early return.
  memset(r, 0, sizeof *r);
  if (size < BP_TRANS_RECORD_MIN) return too_small("request size", size, BP_TRANS_RECORD_MIN);
  r->kind = en_load_be32(data);
  if (r->kind != BP_STREAM_BUFFER_NORMAL && r->kind != BP_STREAM_BUFFER_SHARED)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", r->kind);
  r->buffer_length = en_load_be64(data + 4);
  r->buffer_offset = en_load_be64(data + 12);
  r->blob_offset = en_load_be64(data + 20);
  r->length = en_load_be64(data + 28);
  r->token = en_load_be64(data + 36);
  r->result = en_load_be64(data + 44);
  uint64_t at = 52;
  if (r->kind == BP_STREAM_BUFFER_SHARED) {
    if (size - at < 8) return too_small("shared memory size", size - at, 8);
    r->segment_type = en_load_be32(data + at);
    r->key_length = en_load_be32(data + at + 4);
    at += 8;
    if (r->segment_type < 1 || r->segment_type > 3)
      return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", r->segment_type);
    // The length is compared with what is left instead of being added to the position, so a huge
    // value cannot wrap around.
    if (r->key_length > size - at) return too_small("shared memory key", size - at, r->key_length);
    // The key is kept as a zero-terminated string, so a zero byte inside would cut it short; empty
    // and overlong keys are refused as well.
    if (r->key_length == 0 || r->key_length > BP_TRANS_RECORD_KEY_MAX ||
        memchr(data + at, 0, r->key_length) != nullptr)
      return es_new(ES_CODE_INVALID_ARGUMENT, "The shared memory key of %u bytes is not usable.", r->key_length);
    memcpy(r->key, data + at, r->key_length);
    r->key[r->key_length] = 0;
    at += r->key_length;
  }
  uint64_t used = 0;
  error_stack_t *e = bp_trans_decode_error_record(data + at, size - at, &r->error, &used);
  if (e != nullptr) {
    // A partly decoded error stack is freed here, so a failed call leaves the caller nothing to
    // free.
    es_free(r->error);
    r->error = nullptr;
  }
  return e;  // whatever the size covers beyond the error record is dropped
}

error_stack_t *bp_trans_read_retrieve_request(transact_t *tr, uint32_t channel,
                                              bp_trans_retrieve_record_t *record) {
  memset(record, 0, sizeof *record);
  uint32_t size = 0;
  error_stack_t *e = tr_read_u32(tr, channel, &size);
  if (e != nullptr) return e;
  if (size < BP_TRANS_RECORD_MIN) return too_small("request size", size, BP_TRANS_RECORD_MIN);
  // The size comes from the other side and is bounded before it decides how much memory is
  // allocated.
  if (size > BP_TRANS_RECORD_MAX)
    return es_new(ES_CODE_INVALID_ARGUMENT, "The request size parameter is too large, it is %u, at most %u.", size,
                  static_cast<unsigned>(BP_TRANS_RECORD_MAX));
  auto *data = static_cast<uint8_t *>(mem_alloc(size));
  bool complete = false;
  uint64_t got = 0;
  e = tr_read_bytes(tr, channel, data, size, &complete, &got);
  // A channel that ends early gives no error of its own here, so the short record is turned into
  // one before decoding.
  if (e == nullptr && !complete) e = net("Network transaction error.");
  if (e == nullptr) e = bp_trans_decode_retrieve_request(data, size, record);
  mem_free(data);
  return e;
}
