// zavo2_retrieve: the retrieve context's state machine, the feeding of
// memory, shared-memory and file buffers from the retrieve stream, and
// retrieves of a whole BLOB or a range into a file.
//
// A retrieve destroyed in error still holds its stream: the stream is
// destroyed with it (the connection's read state goes with it) instead of
// being forgotten.
#include "zavo2_retrieve.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_retrieve.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "zavo2_buffer.h"
#include "zavo2_handle.h"
#include "zavo2_int.h"

// Streams a stored BLOB out to callers through a context tied to one session. Create makes the
// context, start opens a stream, buffer and seek calls move along it, and finish closes it so that
// the context can be started again or destroyed. The context's mutex covers its state, stream and
// read buffer, and an error while reading or seeking holds the context in an error state until
// finish or destroy. A file retrieve is a separate one-shot path: it needs a context that is not
// started and leaves the state as it was.
enum : uint32_t {
  ZAVO2_RETRIEVE_MAGIC1 = 0xBF218ADFu,
  // Each dead value is the bitwise complement of its live one, for example 0xBF218ADF and
  // 0x40DE7520, so a destroyed record cannot pass for a live one.
  ZAVO2_RETRIEVE_MAGIC1_DEAD = 0x40DE7520u,
  ZAVO2_RETRIEVE_MAGIC2 = 0xCA5A7887u,
  ZAVO2_RETRIEVE_MAGIC2_DEAD = 0x35A58778u,
};

// The record behind the public pointer. It borrows the session and its handle, and owns the mutex,
// the stream, the read buffer and the hold count.
struct zavo2_retrieve_t {
  uint32_t magic1;
  // One of the ZAVO_RETRIEVE_ states. It decides which calls are accepted, and its changes are
  // made with the mutex held.
  int32_t state;
  mutex_t *mutex;
  zavo2_handle_t *handle;
  zavo2_session_t *session;
  // Null until a start succeeds and again after finish; a context in error may still have one, so
  // finish and destroy test the pointer, not the state.
  bp_handle_retrieve_stream_t *stream;
  // Chosen at start and cleared by finish. While set, memory buffers are refused; while clear,
  // shared-memory buffers are.
  uint8_t colocated;
  uint32_t server_read_buffered;
  // Read once from the settings at create, so a settings change made later does not reach an
  // existing context.
  uint64_t retrieve_buffer_size;
  // Used for file buffers only. It is made on first need, kept across calls and restarts, and
  // freed by destroy.
  void *read_buffer;
  uint64_t read_buffer_size;
  // Taken from the stream at start, so that the bytes remaining can be worked out as this length
  // less the stream's position.
  uint64_t blob_length;
  mutex_variable_t *hold_count;
  // The last field, so that an overrun through the record damages it even when magic1 at the front
  // is intact.
  uint32_t magic2;
};

namespace {

// Runs before the mutex is taken, since the mutex itself is reached through the record. A null
// text is allowed: create checks its new record that way.
uint32_t check_retrieve(const zavo2_retrieve_t *r, char **text) {
  if (r == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "NULL retrieve context passed.");
  if (r->magic1 != ZAVO2_RETRIEVE_MAGIC1 || r->magic2 != ZAVO2_RETRIEVE_MAGIC2)
    return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "Corrupted retrieve context passed.");
  return 0;
}

// The refusals of states 0, 3 and 4; state 2 goes on as started.
uint32_t refuse_state(const char *name, const zavo2_retrieve_t *r, char **text) {
  // Callers hold the mutex, so the state cannot change between this test and their use of the
  // stream. A result of 0 means go on.
  switch (r->state) {
    case ZAVO_RETRIEVE_CREATED:
      return zavo2_fail(text, ZAVO2_E_NOT_STARTED, "%s() failed: Retrieve not started.", name);
    case ZAVO_RETRIEVE_ERROR:
      return zavo2_fail(text, ZAVO2_E_OPERATION_IN_ERROR,
                        "%s() failed: Retrieve context in error.", name);
    case ZAVO_RETRIEVE_FINISHING:
      return zavo2_fail(text, ZAVO2_E_IN_USE,
                        "%s() failed: Retrieve context is in the finish state.", name);
    case ZAVO_RETRIEVE_DESTROYED:
      // The 0 that follows does not reach the caller as success: once an assertion was seen,
      // zavo2_call_leave turns the result into an internal error.
      RS_FAIL("Encountered retrieve context in ZAVO_RETRIEVE_DESTROYED state");
      return 0;
    default:
      return 0;
  }
}

// The log belongs to the handle, so this must not be called once destroy has cleared r->handle.
log_t *log_of(const zavo2_retrieve_t *r) { return r->handle->log; }

bool remote(const zavo2_retrieve_t *r) {
  return bp_session_handle_get_type(r->session->session) == BP_SESSION_HANDLE_REMOTE;
}

uint32_t create(const char *name, zavo2_session_t *session, uint64_t flags,
                zavo2_retrieve_t **out, char **text) {
  // An allowed mask of 0 means that this call takes no flags at all.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, out, "p_zavo_retrieve", text)) return rc;
  // The session must be started before its handle is followed below for the settings.
  if (uint32_t rc = zavo2_check_session_started(name, session, text)) return rc;
  bp_settings_t *settings = bp_handle_get_settings(session->handle->bp_handle);
  // The zeroed memory matters: stream and read_buffer start as null, which the cleanup code relies
  // on to know that there is nothing to release.
  auto *r = static_cast<zavo2_retrieve_t *>(mem_calloc(sizeof(zavo2_retrieve_t)));
  r->magic1 = ZAVO2_RETRIEVE_MAGIC1;
  r->state = ZAVO_RETRIEVE_CREATED;
  r->mutex = rs_mutex_create("ZAVO Retrieve", 0, MUTEX_LEVEL_PACKAGE);
  r->handle = session->handle;
  r->session = session;
  r->retrieve_buffer_size = static_cast<uint64_t>(bp_settings_get(settings, 35));
  r->hold_count = mutex_variable_create(0, "Retrieve API hold count");
  r->magic2 = ZAVO2_RETRIEVE_MAGIC2;
  // Both magic numbers must be in place by now. The record is handed to the caller only after
  // this, so a failed create leaves *out untouched.
  RS_ASSERT(check_retrieve(r, nullptr) == 0, "Retrieve handle corrupted during creation");
  *out = r;
  // Marks the session as having a retrieve; destroy makes the matching leave call.
  zavo2_session_enter_operation(session);
  return 0;
}

uint32_t start(const char *name, zavo2_retrieve_t *r, const zavo2_tag_t *tag, uint64_t flags,
               char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_RETRIEVE_START, text)) return rc;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  // The width is checked against the handle's before the stream code is given the tag's bytes and
  // width. A mismatch leaves the state alone.
  error_stack_t *es = zavo2_check_tag_length(tag, r->handle);
  if (es != nullptr) return zavo2_result_from_error(es, name, text);
  rs_mutex_lock(r->mutex);
  uint32_t code = 0;
  // Started has its own answer here, because refuse_state lets that state through for the calls
  // that need a running stream.
  if (r->state == ZAVO_RETRIEVE_STARTED)
    code = zavo2_fail(text, ZAVO2_E_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                      name);
  else if (r->state != ZAVO_RETRIEVE_CREATED)
    code = refuse_state(name, r, text);
  if (code == 0) {
    // Both choices are stored before they are tested. After a refusal they stay in the record, but
    // the next start overwrites them.
    r->colocated = (flags & ZAVO2_FLAG_COLOCATED) != 0;
    r->server_read_buffered = (flags & ZAVO2_FLAG_SERVER_READ_BUFFERED) != 0;
    // Colocation needs a remote session. With a local one the state stays created, so the caller
    // can start again without the flag.
    if (r->colocated && !remote(r)) {
      code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                        "%s() failed: ZAVO2_FLAG_COLOCATED can not be used with non-remote "
                        "handles.",
                        name);
    } else {
      es = bp_handle_retrieve_stream_create(r->session->session, log_of(r), zavo2_tag_bytes(tag),
                                            tag->width, r->server_read_buffered, r->colocated != 0,
                                            nullptr, &r->stream);
      // The state moves only when the stream exists. After a failed open the context is still in
      // the created state and start may be tried again.
      if (es == nullptr) {
        r->state = ZAVO_RETRIEVE_STARTED;
        r->blob_length = bp_handle_retrieve_stream_get_length(r->stream);
      }
      // Serves both outcomes: a null stack clears *text and gives 0.
      code = zavo2_result_from_error(es, name, text);
    }
  }
  rs_mutex_unlock(r->mutex);
  return code;
}

error_stack_t *read_memory(zavo2_retrieve_t *r, zavo2_buffer_t *b, uint64_t length,
                           uint64_t *retrieved) {
  // A length of 0 means the rest of the buffer. With a length of 100 and an offset of 60 that is
  // 40 bytes.
  uint64_t n = length != 0 ? length : b->length - b->offset;
  // The offset is tested first because the subtraction would wrap if it were past the end.
  // Comparing n with the space left also avoids an overflow in offset + n. In the same buffer of
  // 100 at offset 60, asking for 50 is refused with error 8.
  if (b->offset > b->length || n > b->length - b->offset)
    return es_new(8, "Data length exceeds buffer length.");
  uint64_t got = 0;
  error_stack_t *es =
      b->type == ZAVO2_BUFFER_MEMORY
          ? bp_handle_retrieve_stream_read(r->stream, log_of(r),
                                           static_cast<uint8_t *>(b->address) + b->offset, n, &got)
          : bp_handle_retrieve_stream_read_shared_memory(r->stream, rope_str(b->shm_key),
                                                         b->shm_type, b->offset, n, &got);
  if (es == nullptr) {
    // Advances by what arrived, not by what was asked, so repeated calls fill the buffer end to
    // end. After an error the offset has not moved.
    b->offset += got;
    *retrieved = got;
  }
  return es;
}

error_stack_t *read_file(zavo2_retrieve_t *r, zavo2_buffer_t *b, uint64_t length,
                         uint64_t *retrieved) {
  file_t *file = nullptr;
  // May open the file now, if its opening was deferred. The data goes to the file's own position;
  // b->offset plays no part here.
  error_stack_t *es = zavo2_buffer_file(b, &file);
  if (es != nullptr) return es;
  // Fits the configured buffer size to the file's block size, giving the size of the segment that
  // the loop works through.
  uint64_t read_size =
      bp_retrieve_segment_size(static_cast<int64_t>(r->retrieve_buffer_size), b->block_size);
  RS_ASSERT(read_size != 0, "Zero length retrieve buffer!");
  // Needed as well as the assertion, which records the fault but may let execution go on; a zero
  // size would leave the loop no room to read.
  if (read_size == 0) return es_new(8, "Zero length retrieve buffer!");
  // Makes or resizes the context's read buffer and notes the file's offset, which the failure path
  // below needs.
  zavo2_file_segment segment = zavo2_file_segment_begin(
      file, b->block_size, read_size, &r->read_buffer, &r->read_buffer_size);
  uint64_t remaining = length;
  while (es == nullptr) {
    // Pieces are whole blocks except for a last one that fits the segment. With a segment of
    // 1,048,576 bytes and a length of 2,500,000, full reads ask for 1,048,576 twice and then
    // 402,848. A length of 0 asks for whole blocks until the stream ends.
    uint64_t want = length != 0 && remaining <= read_size ? remaining : segment.whole;
    uint64_t got = 0;
    es = bp_handle_retrieve_stream_read(r->stream, log_of(r), r->read_buffer, want, &got);
    if (es != nullptr) break;
    if (got > 0) {
      int64_t written = 0;
      es = rs_wrap_file_write(nullptr, nullptr, nullptr, file, r->read_buffer, got, &written);
      if (es != nullptr) {
        es_add(es, "Error retrieving BLOB to file \"%s\".", zavo2_buffer_file_name(b));
        // Replaces the code of the write error, while the added message tells which file was being
        // written.
        es_set_code(es, 11);
        break;
      }
      *retrieved += got;
    }
    // With a length of 0 there is no target to count down; subtracting from 0 would wrap.
    if (length != 0) remaining -= got;
    // An empty read ends the loop too, since otherwise a stream that gives nothing without being
    // finished would be asked for ever.
    if (bp_handle_retrieve_stream_is_finished(r->stream) || got == 0 ||
        (length != 0 && remaining == 0))
      break;
  }
  // Puts the file back at its starting offset where it can seek. The stream is not moved back, and
  // the caller marks the context as in error.
  if (es != nullptr) es = zavo2_file_segment_fail(segment, file, es);
  return es;
}

uint32_t retrieve_buffer(const char *name, zavo2_retrieve_t *r, zavo2_buffer_t *b,
                         uint64_t length, uint64_t flags, uint64_t *retrieved,
                         uint64_t *remaining, char **text) {
  // The counts are cleared only after both pointers are known to be non-null, and before the
  // context is checked, so later refusals return zeroes.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, retrieved, "bytes_retrieved", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, remaining, "bytes_remaining", text)) return rc;
  *retrieved = 0;
  *remaining = 0;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  // Held for the whole transfer: the stream position, the read buffer and the state must change
  // together.
  rs_mutex_lock(r->mutex);
  uint32_t code = 0;
  // Tested before the state. A context not yet started has colocated clear, so a shared-memory
  // buffer gets this error instead of the not-started one. File buffers fit both modes.
  if ((r->colocated && b->type == ZAVO2_BUFFER_MEMORY) ||
      (!r->colocated && b->type == ZAVO2_BUFFER_SHARED_MEMORY))
    code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Buffer type is incompatible with colocation.", name);
  if (code == 0) code = refuse_state(name, r, text);
  if (code != 0) {
    rs_mutex_unlock(r->mutex);
    return code;
  }
  error_stack_t *es = nullptr;
  // A buffer of any other type reads nothing and still gets the bytes remaining.
  switch (b->type) {
    case ZAVO2_BUFFER_MEMORY:
    case ZAVO2_BUFFER_SHARED_MEMORY:
      es = read_memory(r, b, length, retrieved);
      break;
    case ZAVO2_BUFFER_FILE:
      es = read_file(r, b, length, retrieved);
      break;
    default:
      break;
  }
  // Any error ends this stream, even a length too large for the buffer: later reads are refused
  // until finish. On success a BLOB of 1,000 bytes read up to 300 gives 700 remaining.
  if (es != nullptr)
    r->state = ZAVO_RETRIEVE_ERROR;
  else
    *remaining = r->blob_length - bp_handle_retrieve_stream_tell(r->stream);
  rs_mutex_unlock(r->mutex);
  return zavo2_result_from_error(es, name, text);
}

uint32_t seek(const char *name, zavo2_retrieve_t *r, uint64_t offset, uint64_t flags,
              uint64_t *remaining, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, remaining, "bytes_remaining", text)) return rc;
  *remaining = 0;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  rs_mutex_lock(r->mutex);
  uint32_t code = refuse_state(name, r, text);
  if (code == 0) {
    // Repositions the stream only; offsets kept in buffers are unaffected, so the next read goes
    // on filling its buffer where it left off.
    error_stack_t *es = bp_handle_retrieve_stream_seek(r->stream, log_of(r), offset);
    if (es != nullptr)
      r->state = ZAVO_RETRIEVE_ERROR;
    else
      *remaining = r->blob_length - bp_handle_retrieve_stream_tell(r->stream);
    // Made while the mutex is still held, but it touches only the error stack and the message.
    code = zavo2_result_from_error(es, name, text);
  }
  rs_mutex_unlock(r->mutex);
  return code;
}

// Tell and get-length differ only in the question put to the stream, so they share one body;
// parameter is the name shown when out is null.
uint32_t tell_or_length(const char *name, zavo2_retrieve_t *r, uint64_t flags, uint64_t *out,
                        const char *parameter, bool length, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, out, parameter, text)) return rc;
  *out = 0;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  rs_mutex_lock(r->mutex);
  // A context in error is refused as well, although it may still have a stream, and *out stays 0.
  uint32_t code = refuse_state(name, r, text);
  if (code == 0)
    *out = length ? bp_handle_retrieve_stream_get_length(r->stream)
                  : bp_handle_retrieve_stream_tell(r->stream);
  rs_mutex_unlock(r->mutex);
  return code;
}

// Closes the stream and resets the context to created, from the error state as well as from
// started.
uint32_t finish(const char *name, zavo2_retrieve_t *r, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  if (r->state == ZAVO_RETRIEVE_CREATED)
    return zavo2_fail(text, ZAVO2_E_NOT_STARTED, "%s() failed: Retrieve not started.", name);
  rs_mutex_lock(r->mutex);
  // While the mutex is free during the wait, this state makes other stream calls answer "in use"
  // instead of touching the stream.
  r->state = ZAVO_RETRIEVE_FINISHING;
  rs_mutex_unlock(r->mutex);
  // Waits without the mutex, so that whoever has a hold can take the mutex and let go.
  mutex_variable_wait_equal(r->hold_count, 0);
  rs_mutex_lock(r->mutex);
  // Started can be seen here only if another thread finished and restarted the context during the
  // wait. The new stream is not this call's to close.
  if (r->state == ZAVO_RETRIEVE_STARTED) {
    rs_mutex_unlock(r->mutex);
    return zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Retrieve context did not finish.",
                      name);
  }
  if (r->state == ZAVO_RETRIEVE_DESTROYED)
    RS_FAIL("Encountered retrieve context in ZAVO_RETRIEVE_DESTROYED state");
  error_stack_t *es = nullptr;
  if (r->stream != nullptr) es = bp_handle_retrieve_stream_destroy(r->stream, log_of(r));
  // The reset happens even if closing the stream failed; the error is still returned, but the
  // context can be started again.
  r->stream = nullptr;
  r->state = ZAVO_RETRIEVE_CREATED;
  r->colocated = 0;
  r->server_read_buffered = 0;
  r->blob_length = 0;
  rs_mutex_unlock(r->mutex);
  return zavo2_result_from_error(es, name, text);
}

uint32_t destroy(const char *name, zavo2_retrieve_t *r, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  // A copy is needed because the mutex is released after the record that points to it has been
  // freed.
  mutex_t *mutex = r->mutex;
  rs_mutex_lock(mutex);
  // A running retrieve must be finished first. The refusal comes before any field is changed, so
  // the context stays usable.
  if (r->state == ZAVO_RETRIEVE_STARTED) {
    rs_mutex_unlock(mutex);
    return zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Retrieve in use.", name);
  }
  r->magic1 = ZAVO2_RETRIEVE_MAGIC1_DEAD;
  error_stack_t *es = nullptr;
  // Must come before the handle is cleared, since log_of reads the log through it. An error here
  // does not stop the cleanup.
  if (r->stream != nullptr) es = bp_handle_retrieve_stream_destroy(r->stream, log_of(r));
  // Kept aside because the session is told only at the end, when the record is gone.
  zavo2_session_t *session = r->session;
  r->stream = nullptr;
  r->session = nullptr;
  r->handle = nullptr;
  r->state = ZAVO_RETRIEVE_DESTROYED;
  if (r->read_buffer != nullptr) huge_pool_free(r->read_buffer);
  mutex_variable_destroy(r->hold_count);
  r->magic2 = ZAVO2_RETRIEVE_MAGIC2_DEAD;
  mem_free(r);
  rs_mutex_unlock(mutex);
  rs_mutex_destroy(mutex);
  // Matches the enter call made in create and puts the session back to started.
  zavo2_session_leave_operation(session);
  return zavo2_result_from_error(es, name, text);
}

uint32_t retrieve_file(const char *name, zavo2_retrieve_t *r, const zavo2_tag_t *tag,
                       const uint64_t *range, const char *path, uint64_t *destination,
                       uint32_t block_size, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_RETRIEVE_FILE, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, path, "file_path_name", text)) return rc;
  bp_retrieve_file_t file;
  bp_retrieve_file_init(&file);
  file.path = path;
  file.offset = 0;
  file.block_size = block_size;
  if (uint32_t rc = check_retrieve(r, text)) return rc;
  // Kept, not returned at once, so that argument and state refusals win over it. Each early return
  // below that can still have this error must free it.
  error_stack_t *tag_error = zavo2_check_tag_length(tag, r->handle);
  if ((flags & ZAVO2_FLAG_DIRECT_IO) != 0) {
    file.direct = true;
    // The block size is checked here only for direct I/O; otherwise it is passed on as given.
    error_stack_t *es = bp_check_block_transfer_size(block_size);
    if (es != nullptr) {
      es_free(tag_error);
      es_add(es, "The block_size argument is not valid.");
      return zavo2_result_from_error(es, name, text);
    }
  }
  file.socket_allowed = (flags & ZAVO2_FLAG_SOCKET_ALLOWED) != 0;
  // A range is an offset and a length, where length 0 means up to the end. No range means the
  // whole BLOB.
  uint64_t offset = range != nullptr ? range[0] : 0, length = range != nullptr ? range[1] : 0;
  // destination[0] is where writing begins in the file and destination[1] receives a byte count.
  // Only a call without a destination asks for the file to be truncated, so data around the
  // written part is otherwise kept.
  if (destination != nullptr) {
    file.offset = destination[0];
    destination[1] = 0;
  } else {
    file.truncate = true;
  }
  if ((flags & ZAVO2_FLAG_FAIL_IF_EXISTS) != 0) {
    int exists = 0;
    // An error from the test is dropped and exists stays 0, so a path that cannot be examined
    // counts as absent and the retrieve goes on.
    es_free(file_exists(path, &exists));
    if (exists) {
      es_free(tag_error);
      return zavo2_fail(text, ZAVO2_E_LOCATION_EXISTS,
                        "%1s() failed: A file called \"%1s\" as specified in the "
                        "'file_path_name' argument already exists.",
                        name, path);
    }
  }
  // Held until the transfer ends, so other calls on this context that take the mutex wait for the
  // whole file.
  rs_mutex_lock(r->mutex);
  uint32_t code = 0;
  if (r->state == ZAVO_RETRIEVE_STARTED)
    code = zavo2_fail(text, ZAVO2_E_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                      name);
  else if (r->state != ZAVO_RETRIEVE_CREATED)
    code = refuse_state(name, r, text);
  if (code != 0) {
    rs_mutex_unlock(r->mutex);
    es_free(tag_error);
    return code;
  }
  error_stack_t *es = tag_error;
  // The length is queried only when there is a count to report. If the BLOB does not exist the
  // count stays 0 and the retrieve below is still attempted.
  if (es == nullptr && destination != nullptr) {
    bool exists = false;
    uint64_t blob_length = 0;
    es = bp_handle_query_blob_length(r->session->session, log_of(r), zavo2_tag_bytes(tag),
                                     tag->width, &exists, &blob_length);
    if (es == nullptr && exists) {
      // Also keeps the subtraction below from wrapping. There is no stack to free on this return,
      // since es and tag_error are both null here.
      if (offset > blob_length) {
        rs_mutex_unlock(r->mutex);
        return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                          "%1s() failed: The offset specified is greater than the BLOB length.",
                          name);
      }
      uint64_t want = length != 0 ? length : blob_length - offset;
      // The count is the smaller of the request and what is left. For a BLOB of 1,000 bytes, a
      // range of offset 900 and length 500 gives 100, and offset 1,000 gives 0. It is worked out
      // before the transfer.
      destination[1] = want < blob_length - offset ? want : blob_length - offset;
    }
  }
  if (es == nullptr) {
    // Colocation works only through shared-memory buffers, so writing to a file this way ends in
    // error 7. The skip-verify flag below reaches only a whole-file retrieve; a range is not given
    // that choice.
    if ((flags & ZAVO2_FLAG_COLOCATED) != 0)
      es = es_new(7, "Vuridodid feature is not supported.");
    else if (range != nullptr)
      es = bp_handle_retrieve_range_to_file(r->session->session, log_of(r), nullptr,
                                            zavo2_tag_bytes(tag), tag->width, &file, offset,
                                            length, nullptr);
    else
      es = retrieve_complete_file(r->session->session, log_of(r), nullptr, zavo2_tag_bytes(tag),
                                  tag->width, &file, (flags & ZAVO2_FLAG_SKIP_VERIFY) == 0,
                                  nullptr);
  }
  rs_mutex_unlock(r->mutex);
  // A failure here does not put the context in the error state, so it can be used again without a
  // finish.
  return zavo2_result_from_error(es, name, text);
}

// Shared by the three request calls. The context is not checked, so even a null one gets this
// answer.
uint32_t asynchronous(const char *name, char **text) {
  return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED,
                    "%s() failed: Asynchronous retrieve not supported.", name);
}

}  // namespace

uint32_t zavo2_retrieve_create(zavo2_session_t *session, uint64_t flags,
                               zavo2_retrieve_t **retrieve, char **text) {
  // The macro returns on both of its paths. When the entry check fails the body is not evaluated,
  // so *retrieve is not written.
  ZAVO2_CALL("zavo2_retrieve_create",
             create("zavo2_retrieve_create", session, flags, retrieve, text));
}
uint32_t zavo2_retrieve_start(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag, uint64_t flags,
                              char **text) {
  ZAVO2_CALL("zavo2_retrieve_start", start("zavo2_retrieve_start", retrieve, tag, flags, text));
}
uint32_t zavo2_retrieve_buffer(zavo2_retrieve_t *retrieve, zavo2_buffer_t *buffer,
                               uint64_t length, uint64_t flags, uint64_t *bytes_retrieved,
                               uint64_t *bytes_remaining, char **text) {
  ZAVO2_CALL("zavo2_retrieve_buffer",
             retrieve_buffer("zavo2_retrieve_buffer", retrieve, buffer, length, flags,
                             bytes_retrieved, bytes_remaining, text));
}
uint32_t zavo2_retrieve_seek(zavo2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                             uint64_t *bytes_remaining, char **text) {
  ZAVO2_CALL("zavo2_retrieve_seek",
             seek("zavo2_retrieve_seek", retrieve, offset, flags, bytes_remaining, text));
}
uint32_t zavo2_retrieve_tell(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *offset,
                             char **text) {
  // The quoted "blob_offset" is the name that a null-pointer message shows for the offset
  // parameter.
  ZAVO2_CALL("zavo2_retrieve_tell", tell_or_length("zavo2_retrieve_tell", retrieve, flags, offset,
                                                   "blob_offset", false, text));
}
uint32_t zavo2_retrieve_get_length(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *length,
                                   char **text) {
  ZAVO2_CALL("zavo2_retrieve_get_length",
             tell_or_length("zavo2_retrieve_get_length", retrieve, flags, length, "blob_length",
                            true, text));
}
uint32_t zavo2_retrieve_finish(zavo2_retrieve_t *retrieve, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_retrieve_finish", finish("zavo2_retrieve_finish", retrieve, flags, text));
}
uint32_t zavo2_retrieve_destroy(zavo2_retrieve_t *retrieve, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_retrieve_destroy", destroy("zavo2_retrieve_destroy", retrieve, flags, text));
}
uint32_t zavo2_retrieve_file(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag,
                             const uint64_t *range, const char *file_path_name,
                             uint64_t *destination, uint32_t block_size, uint64_t flags,
                             char **text) {
  ZAVO2_CALL("zavo2_retrieve_file",
             retrieve_file("zavo2_retrieve_file", retrieve, tag, range, file_path_name,
                           destination, block_size, flags, text));
}
uint32_t zavo2_retrieve_request_issue_list(zavo2_retrieve_t *retrieve, const void *requests,
                                           uint32_t count, uint64_t flags, char **text) {
  (void)retrieve;
  (void)requests;
  (void)count;
  (void)flags;
  // Goes through the frame although the answer is fixed, so the caller gets a message naming the
  // call.
  ZAVO2_CALL("zavo2_retrieve_request_issue_list",
             asynchronous("zavo2_retrieve_request_issue_list", text));
}
uint32_t zavo2_retrieve_request_next(zavo2_retrieve_t *retrieve, void **request, uint64_t flags,
                                     char **text) {
  (void)retrieve;
  (void)request;
  (void)flags;
  ZAVO2_CALL("zavo2_retrieve_request_next", asynchronous("zavo2_retrieve_request_next", text));
}
uint32_t zavo2_retrieve_request_cancel(zavo2_retrieve_t *retrieve, void *request, uint64_t flags,
                                       char **text) {
  (void)retrieve;
  (void)request;
  (void)flags;
  ZAVO2_CALL("zavo2_retrieve_request_cancel", asynchronous("zavo2_retrieve_request_cancel", text));
}
