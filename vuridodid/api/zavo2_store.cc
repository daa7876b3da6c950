// zavo2_store: the store context's state machine, the store options made
// from the flags, the feeding of memory, shared-memory, file and tag
// buffers into the store stream, whole-file stores and the statistics.
//
// The store mutex serialises a store's calls; the session's state moves
// under the handle's mutex, which is never taken while the store mutex is
// held by this module.
#include "zavo2_store.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/parse/bp_store_segment.h"
#include "zavo2_buffer.h"
#include "zavo2_handle.h"
#include "zavo2_int.h"

// Turns the calls on a store context into operations on a server or local store stream. A caller
// creates a context inside a started session, starts it, feeds buffers, asks for the tag and
// finishes; a whole-file store does all of that in one call and leaves the context finished. The
// state field decides which calls are accepted, and a failing stream operation usually moves it to
// error, from which finish or destroy leads out. The tag and the statistics are kept in the
// context, so they can still be read once the stream is gone. Finishing resets the options, and
// the same context can then be started again.
enum : uint32_t {
  ZAVO2_STORE_MAGIC1 = 0xB8887A51u,
  // Each dead value is the bitwise complement of its live one: 0xB8887A51 and 0x477785AE add up to
  // 0xFFFFFFFF. A destroyed context can therefore not match the live pair by a few stray bits.
  ZAVO2_STORE_MAGIC1_DEAD = 0x477785AEu,
  ZAVO2_STORE_MAGIC2 = 0xDA297CB2u,
  ZAVO2_STORE_MAGIC2_DEAD = 0x25D6834Du,
};

// Context behind the opaque store handle. The two magics sit at its first and last fields, so an
// overwrite running in from either end tends to be noticed by check_store. The context owns its
// mutex, stream and read buffer; the handle and session are borrowed and must outlive it.
struct zavo2_store_t {
  uint32_t magic1;
  // One of the ZAVO_STORE_ states. Code below compares against ZAVO_STORE_ERROR with "greater
  // than" to detect unknown values, so that state has to stay the highest number.
  int32_t state;
  mutex_t *mutex;
  zavo2_handle_t *handle;
  zavo2_session_t *session;
  // Set by a successful start and cleared by finish. A whole-file store leaves it null, so code
  // that can run in the finished state must test it first.
  bp_handle_store_stream_t *stream;
  bp_store_options_t options;
  bp_stream_filter_options_t data_options;
  uint8_t tag[256];  // width byte, then the tag
  // Scratch memory for file buffers, obtained through zavo2_file_segment_begin and kept from one
  // call to the next. It belongs to the context and is released in destroy, not in finish.
  void *read_buffer;
  uint64_t read_buffer_size;
  uint64_t store_buffer_size;
  // Remembers whether the current or last store used ZAVO2_FLAG_BNP; the statistics call needs it
  // to choose its error after the flags themselves are gone.
  uint8_t bnp;
  bp_operation_statistics_t operation_statistics;
  // Copy of the stream's counters taken at finish or after a whole-file store, in the order
  // virtual sent, virtual received, actual sent, actual received.
  uint64_t link_statistics[4];
  uint32_t magic2;
};

namespace {

const char kNotStarted[] = "%s() failed: Store not started.";

// Run at creation and after each completed store. The flag reader only switches options on, so
// this is what switches them off again.
void default_options(zavo2_store_t *s) {
  bp_store_options_init(&s->options);
  bp_stream_filter_options_init(&s->data_options);
}

bool remote(const zavo2_store_t *s) {
  return bp_session_handle_get_type(s->session->session) == BP_SESSION_HANDLE_REMOTE;
}

// Guards the entry of nearly every call. Text may be null, as in the self-check made by create. It
// reads the magics without the mutex, since the mutex itself can only be trusted once the context
// has proved genuine.
uint32_t check_store(const zavo2_store_t *s, char **text) {
  if (s == nullptr) return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "NULL store context passed.");
  if (s->magic1 != ZAVO2_STORE_MAGIC1 || s->magic2 != ZAVO2_STORE_MAGIC2)
    return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "Corrupted store context passed.");
  return 0;
}

log_t *log_of(const zavo2_store_t *s) { return s->handle->log; }

// Start and whole-file stores share the reading of the option flags. The
// check-data switch is refused with a differencing store: the BNP streams
// cannot verify data and would stop at an assertion.
uint32_t options_from_flags(const char *name, zavo2_store_t *s, uint32_t shift, uint64_t flags,
                            char **text) {
  // Tested before any option is written, so this refusal leaves the context's options as they
  // were.
  if ((flags & ZAVO2_FLAG_IMMUNITY) != 0 && (flags & ZAVO2_FLAG_BNP) != 0)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: ZAVO2_FLAG_IMMUNITY can not be used with ZAVO2_FLAG_BNP.",
                      name);
  s->data_options.shift = static_cast<uint16_t>(shift);
  // Cleared here and set again by the caller only after the state check, so the field follows the
  // store about to run.
  s->bnp = 0;
  if ((flags & ZAVO2_FLAG_SKIP_COMPRESSION) != 0) s->options.skip_compression = 1;
  if ((flags & ZAVO2_FLAG_SKIP_COMPACTION) != 0) s->options.skip_compaction = 1;
  if ((flags & ZAVO2_FLAG_SKIP_DEDUPLICATION) != 0) s->options.skip_deduplication = 1;
  if ((flags & ZAVO2_FLAG_IMMUNITY) != 0) s->options.check_data = 1;
  // Source compression is something only a differencing store does here, so asking to skip it
  // without ZAVO2_FLAG_BNP is an error rather than a flag without effect.
  if ((flags & ZAVO2_FLAG_BNP) == 0 && (flags & ZAVO2_FLAG_SKIP_SOURCE_COMPRESSION) != 0)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s failed: Flag ZAVO2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in "
                      "conjunction with ZAVO2_FLAG_BNP.",
                      "zavo2_store_start_internal");
  // The random flag only refines the metadata filter. Both flags give mode 4, metadata alone gives
  // 3, and random alone leaves the mode at its default.
  if ((flags & ZAVO2_FLAG_FILTER_METADATA) != 0)
    s->data_options.filter_mode = (flags & ZAVO2_FLAG_FILTER_RANDOM) != 0 ? 4 : 3;
  return 0;
}

uint32_t refuse_colocated_local(const char *name, const zavo2_store_t *s, uint64_t flags,
                                char **text) {
  // Colocation pairs a client with a separate server, so it needs a remote session; without the
  // flag the session type does not matter.
  if ((flags & ZAVO2_FLAG_COLOCATED) == 0 || remote(s)) return 0;
  return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                    "%s() failed: ZAVO2_FLAG_COLOCATED can not be used with non-remote handles.",
                    name);
}

// ---- create, start ----

uint32_t create(const char *name, zavo2_session_t *session, uint64_t flags, zavo2_store_t **out,
                char **text) {
  // All checks that can refuse the call come before the allocation, so no failure return has
  // anything to free or any session state to undo.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, out, "p_zavo_store", text)) return rc;
  if (uint32_t rc = zavo2_check_session_started(name, session, text)) return rc;
  zavo2_handle_t *h = session->handle;
  bp_settings_t *settings = bp_handle_get_settings(h->bp_handle);
  uint64_t width = bp_handle_get_tag_width(h->bp_handle);
  // The width goes into the single byte tag[0] and the tag follows from tag[1]. At most 255 bytes
  // then fit exactly into the 256-byte array; a width of 256 would wrap to 0 in the byte and
  // overrun the array.
  RS_ASSERT(width < 256, "Tag width too large.");
  // Later code depends on zeroed memory: a null stream and read buffer tell destroy that there is
  // nothing to release, and zero link counters are what a caller gets before the first store.
  auto *s = static_cast<zavo2_store_t *>(mem_calloc(sizeof(zavo2_store_t)));
  s->magic1 = ZAVO2_STORE_MAGIC1;
  s->state = ZAVO_STORE_CREATED;
  s->mutex = rs_mutex_create("ZAVO Store", 0, MUTEX_LEVEL_PACKAGE);
  s->handle = h;
  s->session = session;
  default_options(s);
  s->tag[0] = static_cast<uint8_t>(width);
  // Read once per context, so a later change of the setting does not reach it. feed_file passes
  // the value on when it works out the size of its reads.
  s->store_buffer_size = static_cast<uint64_t>(bp_settings_get(settings, 36));
  bp_operation_statistics_init(&s->operation_statistics);
  // Written last, so the context only passes check_store once every other field has been filled
  // in.
  s->magic2 = ZAVO2_STORE_MAGIC2;
  RS_ASSERT(check_store(s, nullptr) == 0, "Store handle corrupted during creation");
  *out = s;
  // Done after the context is complete and balanced by the leave call in destroy. Each created
  // store counts as one operation of its session until then, whether or not it was ever started.
  zavo2_session_enter_operation(session);
  return 0;
}

// Shared by the plain and the shift variant. Refusals that depend on the state are collected in
// code instead of returned, so that there is a single unlock at the end.
uint32_t start(const char *name, zavo2_store_t *s, uint32_t shift, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_STORE_START, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = options_from_flags(name, s, shift, flags, text)) return rc;
  rs_mutex_lock(s->mutex);
  uint32_t code = refuse_colocated_local(name, s, flags, text);
  if (code == 0) {
    switch (s->state) {
      // Only a fresh or a finished context may start. Both have no open stream, so the create call
      // below cannot overwrite one that is still in use.
      case ZAVO_STORE_CREATED:
      case ZAVO_STORE_FINISHED:
        break;
      case ZAVO_STORE_STARTED:
        code = zavo2_fail(text, ZAVO2_E_ALREADY_STARTED, "%s() failed: Store already started.",
                          name);
        break;
      case ZAVO_STORE_DESTROYED:
        RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
        break;
      // These states still need a finish first, which is what closes the stream and resets the
      // options.
      case ZAVO_STORE_TAGGED:
      case ZAVO_STORE_TAGGED_FINISHED:
      case ZAVO_STORE_CANCELLED:
      case ZAVO_STORE_ERROR:
        code = zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Store not finished.",
                          "zavo2_store_start_internal");
        break;
      default:
        RS_FAIL("Encountered store context in unknown state.");
        break;
    }
  }
  if (code == 0) {
    s->bnp = (flags & ZAVO2_FLAG_BNP) != 0;
    error_stack_t *es = bp_handle_store_stream_create(
        s->session->session, log_of(s), &s->data_options, &s->options,
        (flags & ZAVO2_FLAG_SKIP_SOURCE_COMPRESSION) != 0, (flags & ZAVO2_FLAG_COLOCATED) != 0,
        s->bnp != 0, nullptr, &s->stream);
    // The state moves only on success. After a failed start the context is still created or
    // finished, so the caller may start again or destroy it without a finish.
    if (es == nullptr) s->state = ZAVO_STORE_STARTED;
    code = zavo2_result_from_error(es, name, text);
  }
  rs_mutex_unlock(s->mutex);
  return code;
}

// ---- store buffer ----

error_stack_t *feed_memory(zavo2_store_t *s, zavo2_buffer_t *b, uint64_t length) {
  uint64_t n = length != 0 ? length : b->length - b->offset;
  // The offset is compared first because the subtraction is unsigned: an offset past the end would
  // wrap to a huge remainder, and the short circuit keeps that value from being used.
  if (b->offset > b->length || n > b->length - b->offset)
    return es_new(8, "Data length exceeds buffer length.");
  error_stack_t *es;
  if (b->type == ZAVO2_BUFFER_MEMORY)
    es = bp_handle_store_stream_write_data(s->stream, log_of(s),
                                           static_cast<uint8_t *>(b->address) + b->offset, n,
                                           false);
  else
    es = bp_handle_store_stream_shared_memory_data(s->stream, log_of(s), rope_str(b->shm_key),
                                                   b->shm_type, b->offset, n);
  // The buffer's offset moves only when the stream took the data, so consecutive calls walk
  // through the buffer without the caller adjusting it.
  if (es == nullptr) b->offset += n;
  return es;
}

// Reads the file from its position, past short reads, up to length (0: to
// its end); a file that ends before the length given is an error.
error_stack_t *feed_file(zavo2_store_t *s, zavo2_buffer_t *b, uint64_t length, bool *changed) {
  file_t *file = nullptr;
  error_stack_t *es = zavo2_buffer_file(b, &file);
  if (es != nullptr) return es;
  // The read size follows from the configured store buffer size, the buffer's block size and the
  // filter mode, so the same file may be read in different pieces under different start flags.
  uint64_t read_size =
      bp_store_segment_size(s->store_buffer_size, b->block_size, s->data_options.filter_mode);
  RS_ASSERT(read_size != 0, "Zero length store buffer!");
  if (read_size == 0) return es_new(8, "Zero length store buffer!");
  // May allocate or replace the context's read buffer, which is why both the pointer and its size
  // are passed by address.
  zavo2_file_segment segment = zavo2_file_segment_begin(
      file, b->block_size, read_size, &s->read_buffer, &s->read_buffer_size);
  uint64_t remaining = length;
  while (es == nullptr) {
    // Only the last piece of a bounded read is shortened. With length 2500, a read size of 1000
    // and segment.whole also 1000, the requests are 1000, 1000 and 500; with length 0 each request
    // is segment.whole until the file ends.
    uint64_t want = length != 0 && remaining <= read_size ? remaining : segment.whole;
    uint64_t got = 0;
    es = file_read(file, s->read_buffer, want, &got);
    if (es != nullptr) break;
    // A read of zero bytes is the only sign of the end of the file; a short read merely loops. If
    // the 2500 bytes wanted above come from a file of 1800, the reads give 1000 and 800, then zero
    // with 700 still missing, and the error reports 700.
    if (got == 0) {
      if (length != 0 && remaining != 0)
        es = es_new(11, "File \"%s\" ended %" PRIu64 " bytes before the length given.",
                    zavo2_buffer_file_name(b), remaining);
      break;
    }
    // Writes the count actually read, not the count wanted, since the rest of the buffer may hold
    // bytes of an earlier read.
    es = bp_handle_store_stream_write_data(s->stream, log_of(s), s->read_buffer, got, false);
    if (length != 0) {
      remaining -= got;
      // Stops without another read, so nothing beyond the requested length is consumed from the
      // file.
      if (remaining == 0) break;
    }
  }
  // Every failure of the loop leaves through this one helper, which gets the segment and the file
  // along with the error. The changed flag is not touched then; the caller has set it to false
  // beforehand.
  if (es != nullptr) return zavo2_file_segment_fail(segment, file, es);
  *changed = zavo2_file_changed(zavo2_buffer_file_name(b), b->expected_mtime);
  return nullptr;
}

// Feeds the content of a BLOB that is already stored, named by its tag, starting at the buffer's
// offset. No data passes through this code; the stream reports through count how much it covered,
// and the offset advances by that.
error_stack_t *feed_tag(zavo2_store_t *s, zavo2_buffer_t *b, uint64_t length, uint64_t flags,
                        bool *corrupt) {
  uint64_t count = 0;
  bool allow = (flags & ZAVO2_FLAG_ALLOW_CORRUPT) != 0;
  error_stack_t *es = bp_handle_store_stream_write_blob(
      s->stream, log_of(s), zavo2_tag_bytes(b->tag), b->tag->width, allow, b->offset, length,
      &count, corrupt);
  if (es != nullptr) return es;
  b->offset += count;
  // A corrupt match may only come back if the caller passed ZAVO2_FLAG_ALLOW_CORRUPT. It is then
  // not an error here but is passed up as a separate result.
  RS_ASSERT(allow || !*corrupt, "Function shouldn't match corrupt BLOB if we told it not to.");
  return nullptr;
}

// Checks buffer type and flags against the running store, then hands over to the feeder for that
// type. Refusals made before a feeder runs leave the store started, so the caller can go on with
// another buffer.
uint32_t store_buffer(const char *name, zavo2_store_t *s, zavo2_buffer_t *b, uint64_t length,
                      uint64_t flags, char **text) {
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (s->state != ZAVO_STORE_STARTED)
    return zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  if (b->type == ZAVO2_BUFFER_DETACHED)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Buffer is detached.", name);
  // The permitted flags depend on the buffer type, so they can only be checked after the buffer
  // itself; anything but a tag buffer must pass none.
  uint64_t mask = b->type == ZAVO2_BUFFER_TAG ? uint64_t{ZAVO2_MASK_STORE_BUFFER_TAG} : 0;
  if (uint32_t rc = zavo2_check_flags(name, flags, mask, text)) return rc;
  bool colocated = bp_handle_store_stream_is_colocated(s->stream);
  // A colocated stream takes shared memory and refuses plain memory, and an ordinary stream does
  // the reverse. File and tag buffers pass this test either way.
  if ((colocated && b->type == ZAVO2_BUFFER_MEMORY) ||
      (!colocated && b->type == ZAVO2_BUFFER_SHARED_MEMORY))
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Buffer type is incompatible with colocation.", name);
  if (b->type == ZAVO2_BUFFER_TAG) {
    error_stack_t *es = zavo2_check_tag_length(b->tag, s->handle);
    if (es != nullptr) return zavo2_result_from_error(es, name, text);
    // Data checking was chosen at start through ZAVO2_FLAG_IMMUNITY, so the message names that
    // flag although it was not passed to this call.
    if (s->options.check_data)
      return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                        "%s() failed: Invalid flag \"ZAVO2_FLAG_IMMUNITY\".", name);
  }
  rs_mutex_lock(s->mutex);
  error_stack_t *es = nullptr;
  bool changed = false, corrupt = false;
  switch (b->type) {
    case ZAVO2_BUFFER_MEMORY:
    case ZAVO2_BUFFER_SHARED_MEMORY:
      es = feed_memory(s, b, length);
      break;
    case ZAVO2_BUFFER_FILE:
      es = feed_file(s, b, length, &changed);
      break;
    case ZAVO2_BUFFER_TAG:
      // A remote server must announce that it can store from a tag. The test stands ahead of the
      // feeder, so a server without it costs the caller only this call, not the store.
      if (remote(s) && !bp_session_handle_has_feature(s->session->session,
                                                      BP_SERVER_FEATURES_STORE_FROM_TAG)) {
        rs_mutex_unlock(s->mutex);
        return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED,
                          "%s() failed: Buffer type is not supported.", name);
      }
      es = feed_tag(s, b, length, flags, &corrupt);
      break;
    default:
      break;
  }
  // Any feeder error ends the store, even a length that was too large for a memory buffer: no more
  // data is accepted, and the context has to be finished or destroyed.
  if (es != nullptr) s->state = ZAVO_STORE_ERROR;
  // Local streams are flushed after each buffer, also after a failure; the merge keeps the first
  // error together with one from the flush.
  if (!remote(s)) es = es_merge(es, bp_handle_store_stream_flush(s->stream, log_of(s)));
  rs_mutex_unlock(s->mutex);
  // The data is already in the stream and the state is still started. The caller is told that the
  // content may be a mix of two file versions and decides whether to cancel.
  if (es == nullptr && changed)
    return zavo2_fail(text, ZAVO2_E_FILE_CHANGED, "%s() failed: File \"%s\" changed while reading.",
                      name, zavo2_buffer_file_name(b));
  // Returned as a bare code without a message, because the write itself succeeded.
  if (es == nullptr && corrupt) return ZAVO2_E_CORRUPT_MATCH;
  return zavo2_result_from_error(es, name, text);
}

// ---- tag, finish, cancel, destroy ----

uint32_t store_tag(const char *name, zavo2_store_t *s, uint64_t flags, zavo2_tag_t *tag,
                   char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  switch (s->state) {
    case ZAVO_STORE_CREATED:
      return zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
    case ZAVO_STORE_CANCELLED:
      return zavo2_fail(text, ZAVO2_E_CANCELLED, "%s() failed: Store was cancelled.", name);
    case ZAVO_STORE_ERROR:
      return zavo2_fail(text, ZAVO2_E_OPERATION_IN_ERROR, "%s() failed: Store in error.", name);
    case ZAVO_STORE_DESTROYED:
      RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
      break;
    default:
      if (s->state > ZAVO_STORE_ERROR) RS_FAIL("Encountered store context in unknown state.");
      break;
  }
  rs_mutex_lock(s->mutex);
  error_stack_t *es = zavo2_check_tag_length(tag, s->handle);
  // A tag of the wrong length is caught before this point and leaves the state alone, so the
  // caller can repeat the call with a proper one.
  if (es == nullptr && s->state == ZAVO_STORE_STARTED) {
    // Some streams can give the tag and be finished later; the others have to be finished to learn
    // it. The two resulting states tell finish whether the stream still needs its own finish call.
    if (bp_handle_store_stream_can_tag_and_finish(s->stream)) {
      es = bp_handle_store_stream_tag(s->stream, log_of(s), s->tag + 1);
      if (es == nullptr) s->state = ZAVO_STORE_TAGGED;
    } else {
      es = bp_handle_store_stream_finish(s->stream, log_of(s), s->tag + 1);
      if (es == nullptr) s->state = ZAVO_STORE_TAGGED_FINISHED;
    }
    if (es != nullptr) s->state = ZAVO_STORE_ERROR;
  }
  // Copies exactly tag[0] bytes, which the length check above has matched against the caller's
  // tag.
  if (es == nullptr && (s->state == ZAVO_STORE_TAGGED || s->state == ZAVO_STORE_FINISHED ||
                        s->state == ZAVO_STORE_TAGGED_FINISHED))
    memcpy(zavo2_tag_bytes(tag), s->tag + 1, s->tag[0]);
  rs_mutex_unlock(s->mutex);
  return zavo2_result_from_error(es, name, text);
}

// Ends a store from whatever state it is in, including cancelled and error, and leaves the context
// finished even if it returns an error. The order matters: finish or close the stream, save its
// statistics, then destroy it.
uint32_t finish(const char *name, zavo2_store_t *s, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  rs_mutex_lock(s->mutex);
  if (s->state == ZAVO_STORE_CREATED || s->state == ZAVO_STORE_FINISHED) {
    rs_mutex_unlock(s->mutex);
    return zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  }
  error_stack_t *es = nullptr;
  // A store in the tagged-and-finished state skips this, since store_tag has already finished its
  // stream; a cancelled one skips it because its stream is closed.
  if (s->state == ZAVO_STORE_STARTED || s->state == ZAVO_STORE_TAGGED) {
    es = bp_handle_store_stream_finish(s->stream, log_of(s), s->tag + 1);
    if (es != nullptr) s->state = ZAVO_STORE_ERROR;
  } else if (s->state == ZAVO_STORE_DESTROYED) {
    RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
  }
  // Covers both an earlier error and a finish that failed just above. The stream must be closed
  // before it is destroyed, unless it already is.
  if (s->state == ZAVO_STORE_ERROR && s->stream != nullptr &&
      !bp_handle_store_stream_is_closed(s->stream))
    es = es_merge(es, bp_handle_store_stream_close(s->stream, log_of(s)));
  if (s->stream != nullptr) {
    // Copied now because the stream is about to go; get_link_statistics answers from this copy
    // afterwards.
    if (remote(s)) bp_handle_store_stream_get_link_statistics(s->stream, s->link_statistics);
    if (es == nullptr) {
      bp_operation_statistics_init(&s->operation_statistics);
      error_stack_t *ops =
          bp_handle_store_stream_get_operation_statistics(s->stream, &s->operation_statistics);
      // Code 7 is the one used for unsupported features, so a stream that keeps no statistics does
      // not turn a good store into a failed finish. Any other error is returned.
      if (ops != nullptr && es_get_code(ops) == 7) {
        es_free(ops);
        ops = nullptr;
      }
      es = ops;
    }
    error_stack_t *destroyed = bp_handle_store_stream_destroy(s->stream, log_of(s));
    // The caller gets the earliest error; a second one from the destruction is freed, as nobody
    // would receive it.
    if (es == nullptr)
      es = destroyed;
    else
      es_free(destroyed);
    s->stream = nullptr;
  }
  s->state = ZAVO_STORE_FINISHED;
  // Without this reset a store started with ZAVO2_FLAG_SKIP_COMPRESSION would pass that option on
  // to the next store made with the same context.
  default_options(s);
  rs_mutex_unlock(s->mutex);
  return zavo2_result_from_error(es, name, text);
}

// Valid only while the store is started. It closes the stream but keeps it, so a finish is still
// required before the context can be restarted or destroyed.
uint32_t cancel(const char *name, zavo2_store_t *s, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  rs_mutex_lock(s->mutex);
  uint32_t code = 0;
  if (s->state == ZAVO_STORE_STARTED) {
    error_stack_t *es = nullptr;
    if (!bp_handle_store_stream_is_closed(s->stream))
      es = bp_handle_store_stream_close(s->stream, log_of(s));
    s->state = es == nullptr ? ZAVO_STORE_CANCELLED : ZAVO_STORE_ERROR;
    code = zavo2_result_from_error(es, name, text);
  } else {
    code = zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  }
  rs_mutex_unlock(s->mutex);
  return code;
}

// Accepts created, finished, tagged-and-finished and failed stores; a store that is still running
// or was cancelled has to be finished first. In the accepted states a remaining stream is
// destroyed here, and its error is returned although the context is gone all the same.
uint32_t destroy(const char *name, zavo2_store_t *s, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  // Kept in a local because the context is freed while the mutex is still held, and both unlock
  // and destroy need it afterwards.
  mutex_t *mutex = s->mutex;
  rs_mutex_lock(mutex);
  if (s->state == ZAVO_STORE_STARTED || s->state == ZAVO_STORE_CANCELLED ||
      (s->state == ZAVO_STORE_TAGGED && s->stream != nullptr)) {
    rs_mutex_unlock(mutex);
    return zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Store not finished.", name);
  }
  if (s->state == ZAVO_STORE_DESTROYED) RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
  s->magic1 = ZAVO2_STORE_MAGIC1_DEAD;
  s->state = ZAVO_STORE_DESTROYED;
  error_stack_t *es = nullptr;
  if (s->stream != nullptr) es = bp_handle_store_stream_destroy(s->stream, log_of(s));
  if (s->read_buffer != nullptr) huge_pool_free(s->read_buffer);
  // Saved for the same reason: the session is needed after the context's memory has been released.
  zavo2_session_t *session = s->session;
  s->magic2 = ZAVO2_STORE_MAGIC2_DEAD;
  mem_free(s);
  rs_mutex_unlock(mutex);
  rs_mutex_destroy(mutex);
  // Comes last, after the store's mutex is unlocked and destroyed. It balances the enter call in
  // create, so the session no longer counts this store as in operation.
  zavo2_session_leave_operation(session);
  return zavo2_result_from_error(es, name, text);
}

// ---- tell, length, seek ----

uint32_t tell_or_length(const char *name, zavo2_store_t *s, uint64_t flags, uint64_t *out,
                        const char *parameter, bool length, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, out, parameter, text)) return rc;
  *out = 0;
  // The result has been set to 0 by now, so a caller whose store is refused here or below reads a
  // defined value.
  if (uint32_t rc = check_store(s, text)) return rc;
  if (s->state != ZAVO_STORE_STARTED) return zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  rs_mutex_lock(s->mutex);
  error_stack_t *es = length ? bp_handle_store_stream_get_length(s->stream, out)
                             : bp_handle_store_stream_tell(s->stream, out);
  // Even a failing query puts the store in error, so a caller cannot treat it as harmless and go
  // on writing.
  if (es != nullptr) s->state = ZAVO_STORE_ERROR;
  rs_mutex_unlock(s->mutex);
  return zavo2_result_from_error(es, name, text);
}

// Moves the position in the BLOB being written, not the offset of any buffer. Like a write it ends
// the store on failure and is followed by a flush on local sessions.
uint32_t seek(const char *name, zavo2_store_t *s, uint64_t offset, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (s->state != ZAVO_STORE_STARTED) return zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  rs_mutex_lock(s->mutex);
  error_stack_t *es = bp_handle_store_stream_seek(s->stream, log_of(s), offset);
  if (es != nullptr) s->state = ZAVO_STORE_ERROR;
  if (!remote(s)) es = es_merge(es, bp_handle_store_stream_flush(s->stream, log_of(s)));
  rs_mutex_unlock(s->mutex);
  return zavo2_result_from_error(es, name, text);
}

// ---- statistics ----

uint32_t get_link_statistics(const char *name, zavo2_store_t *s, uint64_t flags,
                         zavo2_link_statistics_t *out, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (out == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: NULL link statistics argument.",
                      name);
  // Local sessions have no link to count, so they are refused rather than given zeros.
  if (!remote(s))
    return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED, "%s() failed: %s", name,
                      "Vuridodid feature is not supported.");
  rs_mutex_lock(s->mutex);
  uint64_t values[4];
  // A live stream gives current figures; without one the copy from the last finish or whole-file
  // store is used, which is all zero if there has been none.
  if (s->stream != nullptr)
    bp_handle_store_stream_get_link_statistics(s->stream, values);
  else
    memcpy(values, s->link_statistics, sizeof values);
  rs_mutex_unlock(s->mutex);
  out->virtual_tx = values[0];
  out->virtual_rx = values[1];
  out->actual_tx = values[2];
  out->actual_rx = values[3];
  return 0;
}

// Reports the figures of the running stream, or those kept from the last completed store. The
// result is zeroed first, so error returns leave no stale numbers in it.
uint32_t get_operation_statistics(const char *name, zavo2_store_t *s, uint64_t flags,
                              zavo2_operation_statistics_t *out, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, out, "p_operation_statistics", text)) return rc;
  *out = zavo2_operation_statistics_t{0, 0, 0};
  rs_mutex_lock(s->mutex);
  error_stack_t *es = nullptr;
  uint32_t code = 0;
  if (s->state == ZAVO_STORE_ERROR) {
    code = zavo2_fail(text, ZAVO2_E_OPERATION_IN_ERROR, "%s() failed: Store in error.", name);
  } else if (s->state == ZAVO_STORE_CREATED) {
    code = zavo2_fail(text, ZAVO2_E_NOT_STARTED, kNotStarted, name);
  } else {
    if (s->state == ZAVO_STORE_DESTROYED)
      RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
    // Refreshes the kept figures from the stream while it exists. After finish this is skipped and
    // the values saved there are used.
    if (s->stream != nullptr) {
      bp_operation_statistics_init(&s->operation_statistics);
      es = bp_handle_store_stream_get_operation_statistics(s->stream, &s->operation_statistics);
      if (es != nullptr) s->state = ZAVO_STORE_ERROR;
    }
    if (es == nullptr && s->operation_statistics.valid) {
      out->input_bytes = s->operation_statistics.input_bytes;
      out->unique_bytes = s->operation_statistics.unique_bytes_before_compression;
      out->unique_compressed_bytes = s->operation_statistics.unique_bytes_after_compression;
    } else if (es == nullptr) {
      // The figures can be invalid for three reasons, which are told apart here: a differencing
      // store over protocol 3, a server that offers the feature but sent invalid figures, and a
      // session without the feature. Only the second gets its own code 10019; the others share
      // code 7.
      if (s->bnp && bp_session_handle_get_protocol(s->session->session) == 3)
        es = es_new(7, "Vuridodid feature is not supported with BNP3.");
      else if (remote(s) && bp_session_handle_has_feature(
                                s->session->session, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS))
        es = es_new(10019, "Operation statistics have been reported as invalid by the server.");
      else
        es = es_new(7, "Vuridodid feature is not supported.");
    }
  }
  rs_mutex_unlock(s->mutex);
  return code != 0 ? code : zavo2_result_from_error(es, name, text);
}

// Adds references to a BLOB that is already stored, without sending data. It works on the session
// directly and needs no stream, so it is refused only while a store is started and leaves the
// state unchanged.
uint32_t increment_reference_count(const char *name, zavo2_store_t *s, const zavo2_tag_t *tag,
                                   int32_t count, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_STORE_INCREMENT, text)) return rc;
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  rs_mutex_lock(s->mutex);
  uint32_t code = 0;
  error_stack_t *es = nullptr;
  if (s->state == ZAVO_STORE_STARTED) {
    code = zavo2_fail(text, ZAVO2_E_ALREADY_STARTED, "%s() failed: Store has been started.", name);
  } else {
    es = zavo2_check_tag_length(tag, s->handle);
    if (es == nullptr) {
      bp_operation_statistics_t stats;
      bp_operation_statistics_init(&stats);
      es = bp_handle_store_parsed_tag(s->session->session, log_of(s), zavo2_tag_bytes(tag),
                                      tag->width, static_cast<uint32_t>(count),
                                      (flags & ZAVO2_FLAG_ALLOW_CORRUPT) != 0, true, false, &stats);
      // Added to the context's figures rather than replacing them, so several increments
      // accumulate until the next store initialises the statistics again.
      if (es == nullptr) bp_operation_statistics_merge(&s->operation_statistics, &stats);
    }
  }
  rs_mutex_unlock(s->mutex);
  return code != 0 ? code : zavo2_result_from_error(es, name, text);
}

// ---- whole files ----

uint32_t store_file_internal(const char *name, zavo2_store_t *s, const char *path, int64_t mtime,
                             const uint64_t *range, uint32_t block_size, uint32_t shift,
                             uint64_t flags, char **text) {
  if (uint32_t rc = check_store(s, text)) return rc;
  if (uint32_t rc = options_from_flags(name, s, shift, flags, text)) return rc;
  bp_store_file_t file;
  bp_store_file_init(&file);
  file.path = path;
  // A null range becomes offset 0 and length 0; otherwise the pair is offset first, then length.
  file.offset = range != nullptr ? range[0] : 0;
  file.length = range != nullptr ? range[1] : 0;
  file.block_size = 512;
  file.direct = (flags & ZAVO2_FLAG_DIRECT_IO) != 0;
  file.socket_allowed = (flags & ZAVO2_FLAG_SOCKET_ALLOWED) != 0;
  // The block size argument is validated only for direct I/O, and before the mutex is taken, so
  // this return has nothing to unlock.
  if (file.direct) {
    error_stack_t *es = bp_check_block_transfer_size(block_size);
    if (es != nullptr) {
      es_add(es, "The block_size argument is not valid.");
      return zavo2_result_from_error(es, name, text);
    }
  }
  rs_mutex_lock(s->mutex);
  uint32_t code = 0;
  switch (s->state) {
    case ZAVO_STORE_CREATED:
    case ZAVO_STORE_FINISHED:
      break;
    case ZAVO_STORE_DESTROYED:
      RS_FAIL("Encountered store context in ZAVO_STORE_DESTROYED state.");
      break;
    // Every other known state, failed and cancelled ones included, still awaits a finish and is
    // reported as already in operation.
    default:
      if (s->state > ZAVO_STORE_ERROR) RS_FAIL("Encountered store context in unknown state.");
      code = zavo2_fail(text, ZAVO2_E_ALREADY_STARTED, "%s() failed: Store already in operation.",
                        name);
      break;
  }
  if (code == 0 && (flags & ZAVO2_FLAG_COLOCATED) != 0)
    // The server reading the client's file itself is not offered here.
    code = zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED, "%s() failed: %s", name,
                      "Vuridodid feature is not supported.");
  if (code != 0) {
    rs_mutex_unlock(s->mutex);
    return code;
  }
  s->bnp = (flags & ZAVO2_FLAG_BNP) != 0;
  uint64_t stored = 0, link[4] = {0, 0, 0, 0};
  // Cleared before the store, so figures left by an earlier store or by reference increments do
  // not mix with this file's.
  bp_operation_statistics_init(&s->operation_statistics);
  // The tag is written straight to its place behind the width byte. Link counters are requested
  // only for remote sessions; local ones pass null.
  error_stack_t *es = bp_handle_store_file(
      s->session->session, log_of(s), nullptr, &file, &s->data_options, &s->options,
      (flags & ZAVO2_FLAG_SKIP_SOURCE_COMPRESSION) != 0, false, s->bnp != 0, nullptr, s->tag + 1,
      &stored, remote(s) ? link : nullptr, &s->operation_statistics);
  // The state is not touched on failure, so the context stays created or finished and can be used
  // again without a finish.
  if (es != nullptr) {
    rs_mutex_unlock(s->mutex);
    return zavo2_result_from_error(es, name, text);
  }
  if (remote(s)) memcpy(s->link_statistics, link, sizeof link);
  // Compared after the data has been read, so a change made during the store is noticed as well as
  // one made before it.
  bool changed = zavo2_file_changed(path, mtime);
  s->state = ZAVO_STORE_FINISHED;
  default_options(s);
  rs_mutex_unlock(s->mutex);
  if (text != nullptr) *text = nullptr;
  // The file has been stored and the state is finished by now, so the tag can still be fetched
  // despite this error code.
  if (changed)
    return zavo2_fail(text, ZAVO2_E_FILE_CHANGED, "File \"%s\" changed while being stored.", path);
  return 0;
}

// Checks what the whole-file calls have in common before the context is looked at. The calls
// without a modification time pass ZAVO2_NO_MTIME, which switches the change check off.
uint32_t store_file(const char *name, zavo2_store_t *s, const char *path, int64_t mtime,
                    const uint64_t *range, uint32_t block_size, uint32_t shift, uint64_t flags,
                    char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_STORE_FILE, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, path, "file_path_name", text)) return rc;
  return store_file_internal(name, s, path, mtime, range, block_size, shift, flags, text);
}

}  // namespace

// Counts a file whose time can no longer be read as changed, so one deleted during a store is
// reported too. Any difference counts, an older time as much as a newer one.
bool zavo2_file_changed(const char *path, int64_t expected) {
  if (expected == ZAVO2_NO_MTIME) return false;
  int64_t now = 0;
  return !zavo2_file_mtime_ns(path, &now) || now != expected;
}

// The width is fixed by the handle, so a tag made for another width is refused before its bytes
// are read or written. The result is an error stack, which lets callers inside a locked section
// pass it on like a stream error.
error_stack_t *zavo2_check_tag_length(const zavo2_tag_t *tag, zavo2_handle_t *handle) {
  if (tag == nullptr) return es_new(8, "NULL tag passed.");
  uint64_t width = bp_handle_get_tag_width(handle->bp_handle);
  if (tag->width != width)
    return es_new(10018, "The specified tag was an incorrect length. Expected %" PRIu64 " characters.",
                  static_cast<uint64_t>(width));
  return nullptr;
}

// ---- public calls ----

uint32_t zavo2_store_create(zavo2_session_t *session, uint64_t flags, zavo2_store_t **store,
                            char **text) {
  ZAVO2_CALL("zavo2_store_create", create("zavo2_store_create", session, flags, store, text));
}
// Same as the shift variant with a shift of 0.
uint32_t zavo2_store_start(zavo2_store_t *store, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_start", start("zavo2_store_start", store, 0, flags, text));
}
uint32_t zavo2_store_start_shift(zavo2_store_t *store, uint32_t shift, uint64_t flags,
                                 char **text) {
  ZAVO2_CALL("zavo2_store_start_shift",
             start("zavo2_store_start_shift", store, shift, flags, text));
}
uint32_t zavo2_store_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length,
                            uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_buffer",
             store_buffer("zavo2_store_buffer", store, buffer, length, flags, text));
}
uint32_t zavo2_store_tag(zavo2_store_t *store, uint64_t flags, zavo2_tag_t *tag, char **text) {
  ZAVO2_CALL("zavo2_store_tag", store_tag("zavo2_store_tag", store, flags, tag, text));
}
uint32_t zavo2_store_finish(zavo2_store_t *store, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_finish", finish("zavo2_store_finish", store, flags, text));
}
uint32_t zavo2_store_cancel(zavo2_store_t *store, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_cancel", cancel("zavo2_store_cancel", store, flags, text));
}
uint32_t zavo2_store_destroy(zavo2_store_t *store, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_destroy", destroy("zavo2_store_destroy", store, flags, text));
}
uint32_t zavo2_store_tell(zavo2_store_t *store, uint64_t flags, uint64_t *offset, char **text) {
  // The false selects the current position; the length call below passes true to the same
  // function.
  ZAVO2_CALL("zavo2_store_tell", tell_or_length("zavo2_store_tell", store, flags, offset,
                                                "blob_offset", false, text));
}
uint32_t zavo2_store_get_length(zavo2_store_t *store, uint64_t flags, uint64_t *length,
                                char **text) {
  ZAVO2_CALL("zavo2_store_get_length", tell_or_length("zavo2_store_get_length", store, flags,
                                                      length, "blob_length", true, text));
}
uint32_t zavo2_store_seek(zavo2_store_t *store, uint64_t offset, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_seek", seek("zavo2_store_seek", store, offset, flags, text));
}
uint32_t zavo2_store_get_link_statistics(zavo2_store_t *store, uint64_t flags,
                                         zavo2_link_statistics_t *link_statistics, char **text) {
  ZAVO2_CALL("zavo2_store_get_link_statistics",
             get_link_statistics("zavo2_store_get_link_statistics", store, flags, link_statistics,
                             text));
}
uint32_t zavo2_store_get_operation_statistics(zavo2_store_t *store, uint64_t flags,
                                              zavo2_operation_statistics_t *operation_statistics,
                                              char **text) {
  ZAVO2_CALL("zavo2_store_get_operation_statistics",
             get_operation_statistics("zavo2_store_get_operation_statistics", store, flags,
                                  operation_statistics, text));
}
uint32_t zavo2_store_increment_reference_count(zavo2_store_t *store, const zavo2_tag_t *tag,
                                               int32_t count, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_increment_reference_count",
             increment_reference_count("zavo2_store_increment_reference_count", store, tag, count,
                                       flags, text));
}
// Has no expected modification time, so a file that changes while it is read is not reported.
uint32_t zavo2_store_file(zavo2_store_t *store, const char *path, const uint64_t *range,
                          uint32_t block_size, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_store_file", store_file("zavo2_store_file", store, path, ZAVO2_NO_MTIME, range,
                                            block_size, 0, flags, text));
}
uint32_t zavo2_store_file_mtime(zavo2_store_t *store, const char *path, int64_t mtime,
                                const uint64_t *range, uint32_t block_size, uint64_t flags,
                                char **text) {
  static const char kName[] = "zavo2_store_file_mtime";
  // Once this succeeds, the call must end in zavo2_call_leave. That is why the checks below only
  // set code instead of returning.
  if (uint32_t rc = zavo2_call_enter(kName, text)) return rc;
  uint32_t code =
      mtime == ZAVO2_NO_MTIME
          ? zavo2_check_flags(kName, flags, ZAVO2_MASK_STORE_FILE, text)
          : store_file(kName, store, path, mtime, range, block_size, 0, flags, text);
  // A code of 0 with this time only means that the flags were valid; nothing has been stored, and
  // the call is turned into an invalid argument.
  if (code == 0 && mtime == ZAVO2_NO_MTIME)
    code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "Invalid file_mtime supplied.");
  return zavo2_call_leave(kName, code);
}
uint32_t zavo2_store_file_shift(zavo2_store_t *store, const char *path, const uint64_t *range,
                                uint32_t block_size, uint32_t shift, uint64_t flags,
                                char **text) {
  ZAVO2_CALL("zavo2_store_file_shift", store_file("zavo2_store_file_shift", store, path,
                                                  ZAVO2_NO_MTIME, range, block_size, shift, flags,
                                                  text));
}
uint32_t zavo2_store_read_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length,
                                 uint64_t flags, char **text) {
  (void)store;
  (void)buffer;
  (void)length;
  (void)flags;
  // Refuses without looking at the store or the buffer, so the result is the same for any
  // arguments.
  ZAVO2_CALL("zavo2_store_read_buffer",
             zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED, "%s() failed: %s",
                        "zavo2_store_read_buffer", "Vuridodid feature is not supported."));
}
