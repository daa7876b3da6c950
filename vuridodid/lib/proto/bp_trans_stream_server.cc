// bp_trans_stream_server: the StreamBLOB server half.
#include "vuridodid/lib/proto/bp_trans_stream_server.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

namespace {

// Commands 1 and 2 move their data through the buffer in pieces of this size. A read of 2500000
// bytes goes out as 1048576, 1048576 and 402848.
const uint64_t kChunk = 1048576;
const uint32_t kMaxRequests = 65536;  // per command 13, before anything is allocated

// Everything the handler holds lives here, outside the raising body, and
// is released by cleanup on both paths.
struct state_t {
  transact_t *tr;
  log_t *log;
  // May be null on entry; opening refuses such a stream with a reply, so the commands can rely on
  // a session.
  bp_session_handle_t *session;
  // May be null, as may its ops; map_segment and cmd_release check both before they use it.
  bp_server_access_t *access;
  // Borrowed from the caller. Null means that no shared memory is served.
  const bp_stream_shm_policy_t *policy;
  shared_memory_t *segment;  // the one segment this stream holds a reference on
  // Names the segment held above and has meaning only while segment is non-null. Releases go by
  // this name, so it must not change before the old reference is given back.
  rope_t *segment_name;
  uint32_t compression;
  // Between 1 and 32 once opening has succeeded, which is what lets the commands use plain 32-byte
  // tag arrays.
  uint32_t tag_width;
  // Opening accepts a stream only when mode and access_mode are equal, so the access check in a
  // command also tells which of the two stream objects exists.
  uint32_t mode;    // 0 open, 1 create
  uint32_t access_mode;  // 0 read-only, 1 writing
  // Either this or store is set after a successful opening, never both; cleanup asserts it.
  bp_handle_retrieve_stream_t *retrieve;
  bp_handle_store_stream_t *store;
  bp_stream_filter_options_t filter;
  bp_store_options_t options;
  uint32_t buffering;
  bool modification_check;
  // Set once the EOTs have been exchanged. Handlers return 0 in that case too, so this flag, not
  // the return value, tells that a reply has closed the stream.
  bool ended;
  uint8_t *buffer;  // kChunk bytes
  // The reply to a next command 1 of the same length is being compressed
  // from the bytes the stream holds already (see reply_ahead): the length
  // and stream position of its first chunk.
  bool prepared;
  // Compared with the position and size of the next read; both must match before the prepared
  // parcels are used.
  uint64_t prepared_at, prepared_length;
  // Command 14 also parks its single finished request here while the reply is written, so that
  // cleanup finds it if a write raises.
  bp_retrieve_stream_request_t **requests;  // command 13's, until handed over
  uint64_t request_count;
};

// Waits for all eight bytes before taking any. On false the value is left as the caller set it,
// which segment_request uses for its default offset.
bool take_u64(transact_t *tr, uint32_t channel, uint64_t *value) {
  if (!tr_wait_available(tr, channel, 8)) return false;
  uint8_t b[8];
  tr_channel_take(tr, channel, b, 8);
  *value = en_load_be64(b);
  return true;
}

// Same contract as take_u64, for four big-endian bytes.
bool take_u32(transact_t *tr, uint32_t channel, uint32_t *value) {
  if (!tr_wait_available(tr, channel, 4)) return false;
  uint8_t b[4];
  tr_channel_take(tr, channel, b, 4);
  *value = en_load_be32(b);
  return true;
}

void write_u64(transact_t *tr, uint32_t channel, uint64_t value) {
  uint8_t b[8];
  en_store_be64(b, value);
  tr_write_bytes(tr, channel, b, 8);
}

// Up to 255 bytes that have arrived, as text.
void take_text(transact_t *tr, uint32_t channel, char *text) {
  // Takes what is there without waiting, so an empty channel gives an empty string. The caller's
  // array needs BP_TRANS_TEXT_MAX + 1 bytes to leave room for the terminator.
  uint64_t n = tr_channel_available(tr, channel);
  if (n > BP_TRANS_TEXT_MAX) n = BP_TRANS_TEXT_MAX;
  text[tr_channel_take(tr, channel, text, n)] = 0;
}

// The error reply: the error (or none) on channels 0 and 1, EOT both ways.
int server_end(state_t *st, error_stack_t **held) {
  // Consumes *held and leaves it null. With no error held this is the normal close, as command 4
  // uses it: an empty error stack, then the EOTs.
  transact_t *tr = st->tr;
  bp_trans_write_error_stack(tr, *held, 0, 1);
  if (*held != nullptr) {
    bp_trans_log_and_free(st->log, *held);
    *held = nullptr;
  }
  // Our EOT goes out before we wait for the client's, so the client is not left waiting for the
  // end of the reply while we wait for it.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  tr_end(tr);
  st->ended = true;
  return 0;
}

// Returns 2, which stops the command loop at once; unlike server_end it sends no error and does
// not wait for the client's EOT.
int aborted(state_t *st) {
  BP_LOG(st->log, LOG_LEVEL_SEVERE, "The transaction was aborted by the client.");
  // The EOT may be out already, and it is sent only once.
  if (!st->tr->eot_sent) tr_send_eot(st->tr);
  return 2;
}

// Replaces whatever error was held and sends the new one. It returns 0 like server_end, so a
// caller that goes on must test st->ended; the opening code turns the result into 2 where it wants
// to stop directly.
int fail(state_t *st, error_stack_t **held, error_stack_t *e) {
  es_free(*held);
  *held = e;
  return server_end(st, held);
}

error_stack_t *protocol(const char *text) { return es_new(ES_CODE_VD_NETWORK, "%s", text); }

bool at_end(state_t *st) {
  // For a BLOB being read the stream keeps track itself; for one being stored the position is
  // compared with the length, and a position beyond the length counts as the end.
  if (st->mode == 0) return bp_handle_retrieve_stream_is_finished(st->retrieve);
  uint64_t position = 0, length = 0;
  bp_handle_store_stream_tell(st->store, &position);
  bp_handle_store_stream_get_length(st->store, &length);
  return position >= length;
}

// ---- shared memory -------------------------------------------------------------------

// A segment name from channel 8 (a rope), bounded before anything is kept.
int take_segment_name(state_t *st, error_stack_t **held, char *name) {
  // The name arrives as a four-byte length and then that many bytes. A malformed one has been
  // answered already when this returns 0, so callers check st->ended as well. The array must hold
  // BP_TRANS_TEXT_MAX + 1 bytes.
  uint32_t n = 0;
  if (!take_u32(st->tr, 8, &n)) return aborted(st);
  if (n == 0 || n > BP_TRANS_TEXT_MAX) return fail(st, held, protocol("The server received a malformed segment name."));
  if (!tr_wait_available(st->tr, 8, n)) return aborted(st);
  name[tr_channel_take(st->tr, 8, name, n)] = 0;
  // A zero byte inside the name would make the later string checks see only its first part: five
  // bytes "12", zero, "/x" would pass as the key "12". The string length must therefore equal the
  // announced one.
  if (memchr(name, 0, n) != nullptr && strlen(name) != n)
    return fail(st, held, protocol("The server received a malformed segment name."));
  return 0;
}

}  // namespace

// Decides whether a name sent by the client may be used. Returns null when it may, otherwise a new
// error that the caller owns. It runs before each mapping, removal and shared buffer request.
error_stack_t *bp_trans_stream_shm_check(const bp_stream_shm_policy_t *policy, const char *name) {
  if (policy == nullptr || !policy->allowed)
    return es_new(ES_CODE_NOT_SUPPORTED, "Shared memory is served only to clients on the server's own host.");
  // XSI segments are named by their decimal key; POSIX names must lie
  // under the prefix, one level deep.
  bool key = name[0] != 0 && strspn(name, "0123456789") == strlen(name);
  // Without a prefix the comparison below matches every name, and only the rules on slashes and
  // dots remain.
  const char *prefix = policy->prefix != nullptr ? policy->prefix : "";
  size_t p = strlen(prefix);
  // With the prefix "/bp_", the name "/bp_7" passes, "/bp_" fails because nothing follows the
  // prefix, and "/bp_a/b" fails on the slash. "4711" passes as a key whatever the prefix is. The
  // prefix comparison comes first, so name[p] is read only when the name is at least p characters
  // long.
  if (!key && (strncmp(name, prefix, p) != 0 || name[p] == 0 || strchr(name + p, '/') != nullptr ||
               strstr(name, "..") != nullptr))
    return es_new(ES_CODE_INVALID_ARGUMENT, "The shared memory segment name \"%s\" is not allowed.", name);
  return nullptr;
}

namespace {

// The segment of a name, mapped through the registry; the stream keeps one
// reference and gives it back on a change of name.
error_stack_t *map_segment(state_t *st, const char *name, uint32_t type, void **address,
                           uint64_t *size) {
  // Checked on every call, also when the segment is mapped already. On success the address and
  // size belong to the mapping and hold only until the stream releases the segment.
  error_stack_t *e = bp_trans_stream_shm_check(st->policy, name);
  if (e != nullptr) return e;
  if (st->access == nullptr || st->access->ops == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "This server maps no shared memory.");
  // The release goes by segment_name, so it must come before the rope is overwritten with the new
  // name.
  if (st->segment != nullptr && strcmp(rope_str(st->segment_name), name) != 0) {
    bp_server_access_release_segment(st->access, st->segment_name);
    st->segment = nullptr;
  }
  // A repeated name skips the registry and reuses the mapping, so a client that keeps one segment
  // for many commands has it mapped once.
  if (st->segment == nullptr) {
    rope_set_str(st->segment_name, name);
    shared_memory_t *segment = nullptr;
    e = bp_server_access_map_segment(st->access, st->segment_name, type, &segment);
    RS_ASSERT(!(e != nullptr && segment != nullptr), "A segment and an error.");
    if (e != nullptr) return e;
    // Set only after the mapping succeeded, so that cleanup gives back a reference only when one
    // was obtained.
    st->segment = segment;
  }
  *address = rs_shared_memory_address(st->segment);
  *size = rs_shared_memory_size(st->segment);
  return nullptr;
}

// Offset and type of commands 7 and 8, then the name; 0 to go on.
int segment_request(state_t *st, error_stack_t **held, uint64_t *offset, uint32_t *type, char *name) {
  transact_t *tr = st->tr;
  *offset = 0;
  *type = 1;
  uint64_t o = 0;
  // An offset that does not arrive leaves the default of 0.
  if (take_u64(tr, 12, &o)) *offset = o;
  // The type is optional: it is read only when the transaction has a channel 19 and four bytes are
  // there, otherwise type 1 stands.
  if (tr_channel_count(tr) > 19 && tr_channel_available(tr, 19) >= 4) take_u32(tr, 19, type);
  int r = take_segment_name(st, held, name);
  // A refused name returns 0 with the stream ended, and nothing more may be sent after that.
  if (r != 0 || st->ended) return r;
  if (*type < 1 || *type > 3)
    return fail(st, held, es_new(ES_CODE_GENERIC, "Unknown Shared Memory segment type received."));
  return 0;
}

error_stack_t *overflow(uint64_t offset, uint64_t n, uint64_t size) {
  return es_new(ES_CODE_GENERIC, "Shared memory segment overflow. Offset %" PRIu64 " length %" PRIu64 " segment size %" PRIu64 ".",
                static_cast<uint64_t>(offset), static_cast<uint64_t>(n),
                static_cast<uint64_t>(size));
}

// ---- compressing the next reply ahead ---------------------------------------------------

// After a command 1 answered in full, while the reply crosses and the
// client reads it: when the stream holds the next chunk in memory, its
// parcels start being compressed on the transaction's workers, so that a
// next read of the same length from here sends them as they are (they are
// the parcels of those bytes). The stream is not touched before the
// workers are done with its bytes: every command settles them first.
void reply_ahead(state_t *st, uint64_t n) {
  const void *bytes = nullptr;
  uint64_t length = 0;
  // Only the first chunk of the next reply is prepared. After reads of 300000 bytes that is the
  // whole next reply; after reads of 4 MiB it is its first 1048576 bytes.
  const uint64_t want = n < kChunk ? n : kChunk;
  if (!bp_handle_retrieve_stream_peek(st->retrieve, want, &bytes, &length)) return;
  tr_prepare_write(st->tr, 3, bytes, length);
  st->prepared = true;
  // Recorded so that cmd_read can tell whether the client went on from here with the same length
  // or asked for something else.
  st->prepared_at = bp_handle_retrieve_stream_tell(st->retrieve);
  st->prepared_length = length;
  // The reply after it as well, when the stream holds it: its parcels are
  // compressed while the next one crosses, so that the sender finds them
  // done instead of compressing them itself.
  const void *both = nullptr;
  uint64_t both_length = 0;
  // The longer peek must give the same memory as the first one, or the tail computed from it would
  // not follow the bytes already being compressed. With want 1000 and 1600 bytes held, the last
  // 600 are prepared. The recorded position and length still describe the first part only.
  if (length == want &&
      bp_handle_retrieve_stream_peek(st->retrieve, 2 * want, &both, &both_length) &&
      both == bytes && both_length > want)
    tr_prepare_write(st->tr, 3, static_cast<const uint8_t *>(both) + want,
                     std::min(both_length - want, want));
}

// ---- commands -------------------------------------------------------------------------

int cmd_read(state_t *st, error_stack_t **held, uint8_t command) {
  transact_t *tr = st->tr;
  // Past this check the stream is one opened for reading, so st->retrieve is set.
  if (st->access_mode == 1) return fail(st, held, protocol("Attempt to read with write-only access."));
  uint64_t n = 0;
  if (!take_u64(tr, 7, &n)) return aborted(st);
  uint64_t count = 0;
  if (command == 1) {
    // The mark is taken over and cleared at once: it can serve only the first chunk of this
    // command, and no later command may find it stale.
    bool prepared = st->prepared;
    st->prepared = false;
    while (*held == nullptr && count < n && !at_end(st)) {
      uint64_t want = n - count < kChunk ? n - count : kChunk, got = 0;
      const uint64_t at = bp_handle_retrieve_stream_tell(st->retrieve);
      // The bytes compressed ahead, when this read starts where they do and
      // takes as many, still lie where the stream holds them (nothing
      // touched it since): they go out from there, and the stream moves
      // past them as the read would have.
      const void *held_bytes = nullptr;
      uint64_t held_length = 0;
      if (prepared && at == st->prepared_at && want == st->prepared_length &&
          bp_handle_retrieve_stream_peek(st->retrieve, want, &held_bytes, &held_length) &&
          held_length == want) {
        *held = bp_handle_retrieve_stream_seek(st->retrieve, st->log, at + want);
        // Sent after the seek, so a failed seek puts nothing on channel 3 and leaves the count as
        // it was. The bytes go out from the stream's own memory, without the copy into the buffer.
        if (*held == nullptr) tr_write_bytes_prepared(tr, 3, held_bytes, want);
        prepared = false;
        count += *held == nullptr ? want : 0;
        continue;
      }
      // The workers let go of the stream's bytes before the read moves them.
      tr_settle_prepared(tr);
      *held = bp_handle_retrieve_stream_read(st->retrieve, st->log, st->buffer, want, &got);
      // No bytes and no error ends the read early; the count on channel 2 then tells the client
      // how much it got.
      if (*held == nullptr && got == 0) break;
      // The bytes read are the ones compressed ahead when they start where
      // those did and are as many.
      if (got > 0 && prepared && at == st->prepared_at && got == st->prepared_length)
        tr_write_bytes_prepared(tr, 3, st->buffer, got);
      else if (got > 0)
        tr_write_bytes(tr, 3, st->buffer, got);
      // The prepared parcels matched this chunk or they did not; either way the later chunks are
      // compressed as they are written.
      prepared = false;
      count += got;
    }
    if (*held != nullptr) return server_end(st, held);
    // The data is flushed before the count goes out on channel 2 further down.
    tr_flush_channel_raise(tr, 3);
  } else {
    uint64_t offset = 0;
    uint32_t type = 1;
    char name[BP_TRANS_TEXT_MAX + 1];
    int r = segment_request(st, held, &offset, &type, name);
    if (r != 0 || st->ended) return r;
    // At the end of the BLOB nothing is mapped and the reply is just a count of 0.
    if (!at_end(st)) {
      void *address = nullptr;
      uint64_t size = 0;
      *held = map_segment(st, name, type, &address, &size);
      if (*held != nullptr) return server_end(st, held);
      // Checked without overflow: offset + n could wrap.
      if (offset > size || n > size - offset) {
        // With a segment of 4096 bytes and offset 4000 only 96 bytes remain, so a length of 100
        // ends up here. The details go to the log, not into an error reply.
        bp_trans_log_and_free(st->log, overflow(offset, n, size));
        return aborted(st);
      }
      // Command 7 reads straight into the segment, past the bytes already placed; neither the
      // buffer nor channel 3 is used.
      while (*held == nullptr && count < n && !at_end(st)) {
        uint64_t got = 0;
        *held = bp_handle_retrieve_stream_read(st->retrieve, st->log,
                                               static_cast<uint8_t *>(address) + offset + count,
                                               n - count, &got);
        // Covers a failed read as well as an empty one; the error is sorted out after the loop.
        if (got == 0) break;
        count += got;
      }
      if (*held != nullptr) return server_end(st, held);
    }
  }
  // May be less than the client asked for, when the BLOB ends first.
  write_u64(tr, 2, count);
  tr_flush_channel_raise(tr, 2);
  // A short answer or the end of the BLOB leaves nothing to prepare, and command 7 sends no data
  // parcels that could be prepared.
  if (command == 1 && count == n && !at_end(st)) reply_ahead(st, n);
  return 0;
}

int cmd_write(state_t *st, error_stack_t **held, uint8_t command) {
  transact_t *tr = st->tr;
  // Past this check st->store is set, by the rule that mode and access agree.
  if (st->access_mode == 0) return fail(st, held, protocol("Attempt to write with read-only access."));
  uint64_t n = 0;
  if (!take_u64(tr, 7, &n)) return aborted(st);
  if (command == 2) {
    uint64_t count = 0;
    // An EOT seen between two chunks also ends the loop; the check on the count below turns that
    // into an abort.
    while (*held == nullptr && count < n && !tr_eot_received(tr)) {
      uint64_t want = n - count < kChunk ? n - count : kChunk;
      // Waits for a whole chunk, so each write to the store has the full size except perhaps the
      // last of the command.
      if (!tr_wait_available(tr, 8, want)) {
        if (tr_eot_received(tr)) return aborted(st);
        // Channel 8 ended short of the announced length.
        return fail(st, held, protocol("The client's data ended before the length it announced."));
      }
      tr_channel_take(tr, 8, st->buffer, want);
      *held = bp_handle_store_stream_write_data(st->store, st->log, st->buffer, want, false);
      if (*held == nullptr) *held = bp_handle_store_stream_flush(st->store, st->log);
      count += want;
    }
    // Fewer bytes than announced without an error means that the client ended the transaction in
    // the middle of its data. A complete command 2 sends no reply.
    if (count < n && *held == nullptr) return aborted(st);
    if (*held != nullptr) return server_end(st, held);
    return 0;
  }
  uint64_t offset = 0;
  uint32_t type = 1;
  char name[BP_TRANS_TEXT_MAX + 1];
  int r = segment_request(st, held, &offset, &type, name);
  if (r != 0 || st->ended) return r;
  void *address = nullptr;
  uint64_t size = 0;
  *held = map_segment(st, name, type, &address, &size);
  // The size is known only once the segment is mapped, hence the check here. Subtracting the
  // offset from the size, after comparing the two, avoids the wrap that offset + n could have.
  if (*held == nullptr && (offset > size || n > size - offset)) {
    bp_trans_log_and_free(st->log, overflow(offset, n, size));
    return aborted(st);
  }
  if (*held == nullptr) {
    const uint8_t *data = static_cast<const uint8_t *>(address) + offset;
    uint8_t digest[16];
    // The client can still change the segment while its bytes are being stored. The digest taken
    // before the write is compared with the same bytes afterwards, and a difference is reported as
    // an error.
    if (st->modification_check) sf_md5_buffer(data, n, digest);
    *held = bp_handle_store_stream_write_data(st->store, st->log, data, n, false);
    // Skipped when the write itself failed, so that its error is the one that is kept.
    if (*held == nullptr && st->modification_check && bp_md5_check(st->log, data, n, digest) == 0)
      *held = es_new(ES_CODE_SHARED_BUFFER_CHANGED, "Data in shared memory buffer changed while being stored.");
    if (*held == nullptr) *held = bp_handle_store_stream_flush(st->store, st->log);
  }
  tr_write_str(tr, 3, "Complete");
  tr_flush_channel_raise(tr, 3);
  if (*held != nullptr) return server_end(st, held);
  return 0;
}

// Moves whichever stream object opening created. Success sends nothing back; a failure ends the
// stream with the error.
int cmd_seek(state_t *st, error_stack_t **held) {
  uint64_t offset = 0;
  if (!take_u64(st->tr, 7, &offset)) return aborted(st);
  if (st->mode == 0) {
    *held = bp_handle_retrieve_stream_seek(st->retrieve, st->log, offset);
  } else {
    *held = bp_handle_store_stream_seek(st->store, st->log, offset);
    // A store stream is flushed after a successful seek, as it is after each successful write.
    if (*held == nullptr) *held = bp_handle_store_stream_flush(st->store, st->log);
  }
  if (*held != nullptr) return server_end(st, held);
  return 0;
}

// Does its own ending instead of calling server_end, because the statistics go out between the
// error stack and the EOT. For a BLOB being read only that ending takes place.
int cmd_finish(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  uint8_t tag[32];
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  if (st->mode == 1) {
    *held = bp_handle_store_stream_finish(st->store, st->log, tag);
    if (*held == nullptr) {
      // The tag array has room for 32 bytes; just the session's width is sent.
      tr_write_bytes(tr, 4, tag, st->tag_width);
      tr_flush_channel_raise(tr, 4);
      bp_handle_store_stream_get_operation_statistics(st->store, &stats);
    }
  }
  // Remembered here because *held is freed and cleared before the statistics are written.
  bool ok = *held == nullptr;
  bp_trans_write_error_stack(tr, *held, 0, 1);
  if (*held != nullptr) {
    bp_trans_log_and_free(st->log, *held);
    *held = nullptr;
  }
  if (ok && st->mode == 1) {
    error_stack_t *e = bp_trans_write_op_stats(tr, 7, &stats);
    if (e != nullptr) {
      *held = e;
      // An empty error stack has already gone out on channels 0 and 1, so a failure from here on
      // is raised instead of being sent as a reply.
      _exrai(tr_error);
    }
  }
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  tr_end(tr);
  st->ended = true;
  return 0;
}

int cmd_release(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  char name[BP_TRANS_TEXT_MAX + 1];
  int r = take_segment_name(st, held, name);
  if (r != 0 || st->ended) return r;
  *held = bp_trans_stream_shm_check(st->policy, name);
  if (*held == nullptr && (st->access == nullptr || st->access->ops == nullptr))
    *held = es_new(ES_CODE_NOT_SUPPORTED, "This server maps no shared memory.");
  if (*held != nullptr) return server_end(st, held);
  // The stream's own reference under this name goes first. With segment null, a later command 7 or
  // 8 maps the name afresh.
  if (st->segment != nullptr && strcmp(rope_str(st->segment_name), name) == 0) {
    bp_server_access_release_segment(st->access, st->segment_name);
    st->segment = nullptr;
  }
  rope_t *rope = rope_create_str(name);
  error_stack_t *e = bp_server_access_remove_segment(st->access, rope);
  rope_destroy(rope);
  if (e == nullptr) {
    tr_write_str(tr, 3, "Complete");
  } else if (es_get_code(e) == ES_CODE_VD_BUSY) {
    // Busy and missing segments are answers, not errors, so the stream goes on. All three answers
    // are eight characters long.
    tr_write_str(tr, 3, "BusyBusy");
    es_free(e);
    e = nullptr;
  } else if (es_get_code(e) == ES_CODE_ENOENT) {
    tr_write_str(tr, 3, "NotFound");
    es_free(e);
    e = nullptr;
  }
  *held = e;
  // For other errors nothing was written to channel 3, and the error itself goes out through
  // server_end.
  tr_flush_channel_raise(tr, 3);
  if (*held != nullptr) return server_end(st, held);
  return 0;
}

int cmd_append(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  if (st->access_mode == 0) return fail(st, held, protocol("Attempt to write with read-only access."));
  // The highest channel used below is 18, and since they count from 0 that takes at least 19 of
  // them.
  if (tr_channel_count(tr) <= 18)
    return fail(st, held, es_new(ES_CODE_NOT_SUPPORTED, "Appending a BLOB range needs more than 18 channels."));
  uint8_t tag[32];
  uint64_t offset = 0, length = 0;
  // One request is spread over four channels: the tag on 15, the offset on 18, the length on 17
  // and the corruption flag on 14.
  if (!tr_wait_available(tr, 15, st->tag_width)) return aborted(st);
  tr_channel_take(tr, 15, tag, st->tag_width);
  if (!take_u64(tr, 18, &offset) || !take_u64(tr, 17, &length)) return aborted(st);
  char corrupt_text[BP_TRANS_TEXT_MAX + 1];
  take_text(tr, 14, corrupt_text);
  uint64_t count = 0;
  bool corrupt = false;
  *held = bp_handle_store_stream_write_blob(st->store, st->log, tag, st->tag_width,
                                            strcmp(corrupt_text, "Yes") == 0, offset, length,
                                            &count, &corrupt);
  // The count and the corrupt flag are sent on failure too, ahead of the error; both start from
  // defined values for that case.
  write_u64(tr, 5, count);
  tr_flush_channel_raise(tr, 5);
  tr_write_str(tr, 6, corrupt ? "Yes" : "No");
  tr_flush_channel_raise(tr, 6);
  if (*held != nullptr) return server_end(st, held);
  return 0;
}

int cmd_tag(state_t *st, error_stack_t **held) {
  // A BLOB opened for reading gets no reply to this command, and the stream goes on.
  if (st->mode != 1) return 0;
  uint8_t tag[32];
  *held = bp_handle_store_stream_get_tag(st->store, st->log, tag);
  if (*held != nullptr) return server_end(st, held);
  tr_write_bytes(st->tr, 4, tag, st->tag_width);
  tr_flush_channel_raise(st->tr, 4);
  return 0;
}

int cmd_statistics(state_t *st, error_stack_t **held) {
  if (st->mode != 1) return 0;
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  *held = bp_handle_store_stream_get_operation_statistics(st->store, &stats);
  if (*held != nullptr) return server_end(st, held);
  // The reply is fixed at 24 bytes: input bytes at 0, unique bytes before compression at 8 and
  // after compression at 16, each big-endian. Command 5 writes its statistics in another way,
  // through bp_trans_write_op_stats.
  uint8_t b[24];
  en_store_be64(b, stats.input_bytes);
  en_store_be64(b + 8, stats.unique_bytes_before_compression);
  en_store_be64(b + 16, stats.unique_bytes_after_compression);
  tr_write_bytes(st->tr, 7, b, 24);
  tr_flush_channel_raise(st->tr, 7);
  return 0;
}

// ---- asynchronous retrieve ------------------------------------------------------------

void dispose(state_t *st, bp_retrieve_stream_request_t *request) {
  // The buffer goes back to the stream that made it, so this must run while st->retrieve is still
  // alive. The pointer is cleared before the request is destroyed.
  if (request->buffer != nullptr) bp_handle_retrieve_stream_release_buffer(st->retrieve, request->buffer);
  request->buffer = nullptr;
  bp_retrieve_stream_request_destroy(request);
}

void dispose_pending(state_t *st) {
  // Null slots are records that did not become requests. The list is left empty, so cleanup can
  // call this again without harm.
  for (uint64_t i = 0; i < st->request_count; ++i)
    if (st->requests[i] != nullptr) dispose(st, st->requests[i]);
  mem_free(st->requests);
  st->requests = nullptr;
  st->request_count = 0;
}

error_stack_t *async_ready(state_t *st) {
  if (st->mode != 0)
    return es_new(ES_CODE_NOT_SUPPORTED, "Asynchronous retrieve needs a BLOB opened for reading.");
  // Channel 20 carries the requests, so at least 21 channels are needed.
  if (tr_channel_count(st->tr) <= 20)
    return es_new(ES_CODE_NOT_SUPPORTED, "Asynchronous retrieve needs more than 20 channels.");
  return nullptr;
}

// A record read from channel 20; false when it is malformed (the
// connection goes).
bool read_record(state_t *st, bp_trans_retrieve_record_t *record) {
  error_stack_t *e = bp_trans_read_retrieve_request(st->tr, 20, record);
  if (e == nullptr) return true;
  bp_trans_log_and_free(st->log, e);
  return false;
}

// The request a record describes; its values must fit what the server
// keeps (32 bits) and lie inside the buffer.
error_stack_t *make_request(state_t *st, const bp_trans_retrieve_record_t *r,
                            bp_retrieve_stream_request_t **request) {
  *request = nullptr;
  // Token, result and error are filled in on the way back to the client; a new request must leave
  // them empty.
  if (r->token != 0 || r->result != 0 || r->error != nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
  // The offset is compared with the buffer length before the subtraction, which therefore cannot
  // wrap. With a buffer of 4096 and offset 1024, a length of 3072 fits and 3073 is refused.
  if (r->buffer_length == 0 || r->buffer_length > 0xFFFFFFFFu || r->buffer_offset > 0xFFFFFFFFu ||
      r->length > 0xFFFFFFFFu || r->buffer_offset > r->buffer_length ||
      r->length > r->buffer_length - r->buffer_offset)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
  rope_t *key = nullptr;
  if (r->kind == BP_STREAM_BUFFER_SHARED) {
    error_stack_t *e = bp_trans_stream_shm_check(st->policy, r->key);
    if (e != nullptr) return e;
    key = rope_create_str(r->key);
  }
  bp_stream_buffer_t *buffer = nullptr;
  error_stack_t *e = bp_handle_retrieve_stream_create_buffer(st->retrieve, st->access, r->kind,
                                                             r->buffer_length, r->buffer_offset,
                                                             r->segment_type, key, &buffer);
  // The key was needed only to create the buffer and is dropped whether that worked or not.
  if (key != nullptr) rope_destroy(key);
  if (e != nullptr) return e;
  bp_stream_buffer_set_offset(buffer, r->buffer_offset);
  *request = bp_retrieve_stream_request_create(buffer, r->blob_offset, r->length);
  return nullptr;
}

int cmd_async_request(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  *held = async_ready(st);
  if (*held != nullptr) return server_end(st, held);
  uint32_t count = 0;
  if (!take_u32(tr, 20, &count)) return aborted(st);
  // Bounds the allocation below by a limit of ours, not by the client's number.
  if (count == 0 || count > kMaxRequests)
    return fail(st, held, es_new(ES_CODE_INVALID_ARGUMENT, "%u asynchronous requests in one command (1 to %u).",
                                 count, kMaxRequests));
  st->requests = static_cast<bp_retrieve_stream_request_t **>(mem_alloc(count * sizeof(void *)));
  // Zeroed before any record is read, so that dispose_pending can tell filled slots from unfilled
  // ones if reading stops halfway.
  memset(st->requests, 0, count * sizeof(void *));
  st->request_count = count;
  error_stack_t *failure = nullptr;
  // After one bad record the rest are still read, though no longer turned into requests, so that
  // the next command finds its own data on channel 20. The batch succeeds or fails as a whole,
  // with the first error.
  for (uint32_t i = 0; i < count; ++i) {
    bp_trans_retrieve_record_t record;
    if (!read_record(st, &record)) {
      es_free(failure);
      dispose_pending(st);
      return aborted(st);
    }
    if (failure == nullptr) failure = make_request(st, &record, &st->requests[i]);
    es_free(record.error);
  }
  if (failure == nullptr) failure = bp_handle_retrieve_stream_async_request(st->retrieve, st->requests, count);
  uint8_t b[8];
  if (failure == nullptr) {
    // A success is answered with the count, one token per request in the order received, and an
    // empty error record. A failure sends a count of 0 and the error.
    en_store_be32(b, count);
    tr_write_bytes(tr, 8, b, 4);
    for (uint32_t i = 0; i < count; ++i) write_u64(tr, 8, st->requests[i]->token);
    mem_free(st->requests);  // the stream owns them now
    st->requests = nullptr;
    st->request_count = 0;
  } else {
    // The batch was not handed over, so its requests and buffers are still ours to release.
    dispose_pending(st);
    en_store_be32(b, 0);
    tr_write_bytes(tr, 8, b, 4);
  }
  *held = failure;
  error_stack_t *e = bp_trans_write_error_record(tr, 8, failure);
  if (failure != nullptr) bp_trans_log_and_free(st->log, failure);
  *held = nullptr;
  // The reply could not be written, so the stream stops here.
  if (e != nullptr) {
    es_free(e);
    return 2;
  }
  tr_flush_channel_raise(tr, 8);
  return 0;
}

int cmd_async_result(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  *held = async_ready(st);
  if (*held != nullptr) return server_end(st, held);
  uint32_t timeout = 0;
  if (!take_u32(tr, 20, &timeout)) return aborted(st);
  bp_retrieve_stream_request_t *request = nullptr;
  error_stack_t *e = bp_handle_retrieve_stream_async_result(st->retrieve, timeout, st->log, &request);
  // Stays null for a shared buffer: its bytes already lie in the client's segment and are not sent
  // on channel 3.
  void *address = nullptr;
  if (e == nullptr && bp_stream_buffer_get_type(request->buffer) == BP_STREAM_BUFFER_NORMAL)
    e = bp_stream_buffer_map(request->buffer, &address);
  // A failed wait or mapping is answered with an error record alone, and the stream goes on to the
  // next command.
  if (e != nullptr) {
    // Non-null when the request was delivered but its buffer could not be mapped.
    if (request != nullptr) dispose(st, request);
    error_stack_t *w = bp_trans_write_error_record(tr, 8, e);
    bp_trans_log_and_free(st->log, e);
    if (w != nullptr) {
      es_free(w);
      return 2;
    }
    tr_flush_channel_raise(tr, 8);
    return 0;
  }
  // The request is the stream's no more; keep it where cleanup finds it.
  st->requests = static_cast<bp_retrieve_stream_request_t **>(mem_alloc(sizeof(void *)));
  st->requests[0] = request;
  st->request_count = 1;
  // An empty error record comes first, then the request with its result, which tells how many
  // bytes follow on channel 3.
  e = bp_trans_write_error_record(tr, 8, nullptr);
  if (e == nullptr) e = bp_trans_write_retrieve_request(tr, 8, request);
  if (e == nullptr && address != nullptr && request->result > 0) {
    tr_write_bytes(tr, 3, address, request->result);
    tr_flush_channel_raise(tr, 3);
  }
  // Only after the data is written, because address points into the request's buffer.
  dispose_pending(st);
  if (e != nullptr) {
    es_free(e);
    return 2;
  }
  tr_flush_channel_raise(tr, 8);
  return 0;
}

int cmd_async_cancel(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  *held = async_ready(st);
  if (*held != nullptr) return server_end(st, held);
  uint64_t token = 0;
  if (!take_u64(tr, 20, &token)) return aborted(st);
  error_stack_t *e = bp_handle_retrieve_stream_async_cancel(st->retrieve, token);
  // The reply is a single error record, empty when the cancel succeeded. A failed cancel does not
  // end the stream.
  error_stack_t *w = bp_trans_write_error_record(tr, 8, e);
  if (e != nullptr) bp_trans_log_and_free(st->log, e);
  if (w != nullptr) {
    es_free(w);
    return 2;
  }
  tr_flush_channel_raise(tr, 8);
  return 0;
}

int dispatch(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  // One byte on channel 6 selects the command; its arguments wait on other channels. A result of 2
  // stops the loop, while 0 goes on unless st->ended was set.
  if (!tr_wait_available(tr, 6, 1)) return aborted(st);
  uint8_t command = 0;
  tr_channel_take(tr, 6, &command, 1);
  // The workers let go of the stream's bytes before anything touches it
  // (a read does so itself unless it sends the bytes where they lie).
  if (command != 1) {
    tr_settle_prepared(tr);
    st->prepared = false;
  }
  switch (command) {
    // Commands 1 and 2 carry the data over channels; 7 and 8 are the same read and write through a
    // shared memory segment.
    case 1:
    case 7:
      return cmd_read(st, held, command);
    case 2:
    case 8:
      return cmd_write(st, held, command);
    case 3:
      return cmd_seek(st, held);
    case 4:
      // Closes without finishing: a store stream that is still open then is closed by cleanup.
      return server_end(st, held);
    case 5:
      return cmd_finish(st, held);
    case 9:
      return cmd_release(st, held);
    case 10:
      return cmd_append(st, held);
    case 11:
      return cmd_tag(st, held);
    case 12:
      return cmd_statistics(st, held);
    case 13:
      return cmd_async_request(st, held);
    case 14:
      return cmd_async_result(st, held);
    case 15:
      return cmd_async_cancel(st, held);
    default:
      *held = es_new(ES_CODE_NOT_SUPPORTED, "The server received an unknown command. Try upgrading the server.");
      // The arguments of an unknown command cannot be skipped, as their channels and sizes are not
      // known, so the stream ends.
      server_end(st, held);
      return 2;
  }
}

int open_create(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 3, text, sizeof text);
  if (strcmp(text, "CheckData") == 0) st->options.check_data = 1;
  else if (strcmp(text, "DontCheckData") == 0) st->options.check_data = 0;
  else return fail(st, held, protocol("The server received an unknown check data setting.")), 2;
  // The policy can turn checking on over the client's wish, but not off.
  if (st->policy != nullptr && st->policy->check_data) st->options.check_data = 1;
  if (!tr_wait_available(tr, 4, 2)) return fail(st, held, protocol("The transaction was aborted by the client.")), 2;
  uint8_t b[4];
  tr_channel_take(tr, 4, b, 2);
  st->filter.shift = en_load_be16(b);
  bp_trans_read_text(tr, 10, text, sizeof text);
  // Any text other than "Yes" counts as no, here and for the two options that follow.
  st->options.skip_compression = strcmp(text, "Yes") == 0;
  bp_trans_read_text(tr, 11, text, sizeof text);
  st->options.skip_deduplication = strcmp(text, "Yes") == 0;
  // With fewer channels the option keeps the default set by bp_store_options_init.
  if (tr_channel_count(tr) > 16) {
    bp_trans_read_text(tr, 16, text, sizeof text);
    st->options.skip_compaction = strcmp(text, "Yes") == 0;
  }
  // The number of bytes present decides what was sent, so the channel is synchronized before it is
  // counted. No bytes leave the default filter, four set it, and any other number is refused.
  bp_trans_sync_channel(tr, 9);
  uint64_t n = tr_channel_available(tr, 9);
  if (n == 4) {
    tr_channel_take(tr, 9, b, 4);
    st->filter.filter_mode = b[3];
    st->options.unfiltered = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
  } else if (n != 0) {
    return fail(st, held, protocol("The server received an incorrect filter data type.")), 2;
  }
  *held = bp_handle_store_stream_create(st->session, st->log, &st->filter, &st->options, false, false,
                                        false, tr_observe(tr), &st->store);
  // Returns 0 with st->ended set, which keeps the command loop from starting.
  if (*held != nullptr) return server_end(st, held);
  return 0;
}

int open_read(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  // At least the tag's width must arrive, and after the sync exactly that many bytes must be
  // there: 33 bytes for a width of 32 are refused.
  if (!tr_wait_available(tr, 5, st->tag_width)) return aborted(st);
  bp_trans_sync_channel(tr, 5);
  uint8_t tag[32];
  if (tr_channel_available(tr, 5) != st->tag_width)
    return fail(st, held, protocol("The server received a malformed tag."));
  tr_channel_take(tr, 5, tag, st->tag_width);
  *held = bp_handle_retrieve_stream_create(st->session, st->log, tag, st->tag_width, st->buffering,
                                           false, tr_observe(tr), &st->retrieve);
  if (*held != nullptr) return server_end(st, held);
  // The BLOB's length is the reply to a successful opening.
  write_u64(tr, 2, bp_handle_retrieve_stream_get_length(st->retrieve));
  tr_flush_channel_raise(tr, 2);
  return 0;
}

int opening(state_t *st, error_stack_t **held) {
  transact_t *tr = st->tr;
  // Channels 2, 4 and 7 carry short replies such as counts, tags and statistics, so they are not
  // buffered.
  tr_set_buffering(tr, 2, TR_BUFFER_NONE, 0);
  tr_set_buffering(tr, 4, TR_BUFFER_NONE, 0);
  tr_set_buffering(tr, 7, TR_BUFFER_NONE, 0);
  // Applies to the channels that carry the BLOB's data, 3 going out and 8 coming in. A value of 0
  // leaves both as they are.
  if (st->compression != 0) {
    tr_set_send_compression(tr, 3, st->compression);
    tr_set_receive_compression(tr, 8);
  }
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 1, text, sizeof text);
  if (strcmp(text, "OpenBLOB") == 0) st->mode = 0;
  else if (strcmp(text, "CreateBLOB") == 0) st->mode = 1;
  else *held = es_new(ES_CODE_NOT_SUPPORTED, "The server received an unknown mode. Try upgrading the server.");
  // Each check runs only while no error is held, so the client hears of the first one.
  if (*held == nullptr) {
    bp_trans_read_text(tr, 2, text, sizeof text);
    if (strcmp(text, "ReadOnly") == 0) st->access_mode = 0;
    else if (strcmp(text, "ReadWrite") == 0 || strcmp(text, "WriteOnly") == 0) st->access_mode = 1;
    else *held = es_new(ES_CODE_NOT_SUPPORTED, "The server received an unknown access type. Try upgrading the server.");
  }
  // Leaves two cases: OpenBLOB with ReadOnly, and CreateBLOB with ReadWrite or WriteOnly. The
  // commands test only one of the two fields and depend on this.
  if (*held == nullptr && st->mode != st->access_mode)
    *held = es_new(ES_CODE_NOT_SUPPORTED,
                   "The server received an unsupported mode/access combination.\nTry upgrading the server.");
  if (*held == nullptr && st->session == nullptr)
    *held = es_new(ES_CODE_VD_SESSION, "No session: the stream needs TransactionStart first.");
  if (*held != nullptr) return server_end(st, held), 2;
  take_text(tr, 13, text);
  // Any other text keeps the default of 1.
  if (strcmp(text, "Yes") == 0) st->buffering = 1;
  else if (strcmp(text, "No") == 0) st->buffering = 0;
  st->tag_width = static_cast<uint32_t>(bp_session_handle_get_tag_width(st->session));
  // The tags of all commands are read into 32-byte arrays, so a wider one must not get past this
  // point.
  if (st->tag_width == 0 || st->tag_width > 32)
    return fail(st, held, es_new(ES_CODE_VD_INTERNAL, "The Vuridodid's tag width is unusable.")), 2;
  st->modification_check =
      bp_settings_get(bp_session_handle_get_settings(st->session), BP_SETTING_SHARED_MEMORY_MODIFICATION_CHECK) == 1;
  return st->mode == 1 ? open_create(st, held) : open_read(st, held);
}

}  // namespace

int bp_trans_stream_server_policy(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                  bp_server_access_t *access, uint32_t compression,
                                  const bp_stream_shm_policy_t *policy) {
  // A null session is let through here so that opening can answer the client with a proper error.
  if (session != nullptr)
    RS_ASSERT(bp_session_handle_get_type(session) == BP_SESSION_HANDLE_LOCAL, "Invalid handle type.");
  // On the heap and zeroed, so that cleanup sees a valid state however early the body was left,
  // with null for all that was not yet made.
  state_t *st = new state_t{};
  st->tr = tr;
  st->log = log;
  st->session = session;
  st->access = access;
  st->policy = policy;
  // Must exist before the first mapping, which sets its text.
  st->segment_name = rope_create_str(nullptr);
  st->compression = compression;
  st->access_mode = 1;
  bp_stream_filter_options_init(&st->filter);
  bp_store_options_init(&st->options);
  st->buffering = 1;
  st->buffer = static_cast<uint8_t *>(mem_alloc(kChunk));
  volatile int result = 0;
  return bp_trans_server_guard(
      log,
      [&](error_stack_t **held) {
        // Opening must come first, since it creates the stream object the commands work on. The
        // loop then runs until a handler returns 2 or the stream has ended with a reply.
        result = opening(st, held);
        while (result != 2 && !st->ended) result = dispatch(st, held);
        return static_cast<int>(result);
      },
      [&] {
        RS_ASSERT(st->retrieve == nullptr || st->store == nullptr, "Both objects can't be in use!");
        // The workers may still be reading memory that belongs to the retrieve stream, so they
        // finish before it is destroyed.
        tr_settle_prepared(tr);
        // Also ahead of the destroy, because the pending buffers are given back to that stream.
        dispose_pending(st);
        error_stack_t *e = bp_handle_retrieve_stream_destroy(st->retrieve, log);
        if (st->store != nullptr) {
          // A store stream left without a finish is closed before it is destroyed; errors of both
          // steps are merged.
          if (!bp_handle_store_stream_is_closed(st->store))
            e = es_merge(e, bp_handle_store_stream_close(st->store, log));
          e = es_merge(e, bp_handle_store_stream_destroy(st->store, log));
        }
        // These errors come too late for the client and go to the log only.
        if (e != nullptr) bp_trans_log_and_free(log, e);
        // Needs segment_name, so the rope is destroyed after it.
        if (st->segment != nullptr) bp_server_access_release_segment(access, st->segment_name);
        rope_destroy(st->segment_name);
        mem_free(st->buffer);
        delete st;
      });
}

int bp_trans_stream_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                           bp_server_access_t *access, uint32_t compression) {
  // The null policy makes bp_trans_stream_shm_check refuse every name, so segments are served only
  // through the variant that takes a policy.
  return bp_trans_stream_server_policy(tr, log, session, access, compression, nullptr);
}
