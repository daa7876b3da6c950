// bp_handle_store: store-stream operations beyond plain writes, and the
// file store.
#include "vuridodid/lib/handle/bp_handle_store.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/read_thread.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/parse/bp_store_segment.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

// Carries out store-stream work beyond plain writes and stores whole files through a stream. A
// non-null stream->stream marks a local stream throughout, which has no link counters and takes no
// shared memory. bp_handle_store_file ties the parts together: a read thread fills one of two
// buffers while bp_handle_store_stream_write_segment stores the other. A last segment without new
// data and a finish then yield the tag. Every failure after the source is opened falls through to
// one clean-up block at the end.
void bp_handle_store_stream_update_link(bp_handle_store_stream_t *stream) {
  if (stream->stream != nullptr) return;
  bp_client_t *client = stream->session->client;
  stream->link_sent = bp_client_bytes_written(client) - stream->start_written;
  stream->link_received = bp_client_bytes_read(client) - stream->start_read;
}

error_stack_t *bp_handle_store_stream_shared_memory_data(bp_handle_store_stream_t *stream, log_t *,
                                                         const char *segment, uint32_t segment_type,
                                                         uint64_t offset, uint64_t length) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr)
    return bp_error_not_supported("7EA3F829", "The shared memory interface is not supported in local mode.");
  if (stream->plain == nullptr)
    return bp_error_not_supported("0012AE66", "The shared memory interface is not supported in a BNP store.");
  // The counters move only after this write succeeds, so a failed call leaves them as they were.
  error_stack_t *e = bp_trans_stream_write_shared_memory(stream->plain, segment, segment_type, offset, length);
  if (e != nullptr) return e;
  stream->logical_bytes += length;
  bp_handle_store_stream_update_link(stream);
  return nullptr;
}

// Succeeds without doing anything on a plain remote stream, yet turns away the same streams as the
// data call, so a caller learns here that shared memory is not available.
error_stack_t *bp_handle_store_stream_attach_shared_memory(bp_handle_store_stream_t *stream,
                                                           const char *) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr)
    return bp_error_not_supported("D3F35864", "The shared memory interface is not supported in local mode.");
  if (stream->plain == nullptr)
    return bp_error_not_supported("7CE3658A", "The shared memory interface is not supported in a BNP store.");
  // The server maps a segment when a write names it; nothing to attach ahead.
  return nullptr;
}

error_stack_t *bp_handle_store_stream_write_segment(bp_handle_store_stream_t *stream, log_t *log,
                                                    const void *data, uint64_t carry,
                                                    uint64_t length, bool last,
                                                    uint64_t *stored) {
  bp_handle_store_stream_check(stream);
  *stored = 0;
  // A plain stream takes no carried bytes, so its caller must pass carry 0.
  if (stream->plain != nullptr) RS_ASSERT(carry == 0, "Not supported.");
  error_stack_t *e = bp_handle_store_stream_write_data(stream, log, data, carry + length, last);
  // On success the whole of carry + length counts as taken, so the caller has nothing to carry
  // over. On failure *stored stays 0.
  if (e == nullptr) *stored = carry + length;
  return e;
}

error_stack_t *bp_handle_store_stream_tag(bp_handle_store_stream_t *stream, log_t *log,
                                          uint8_t *tag) {
  return bp_handle_store_stream_get_tag(stream, log, tag);
}

// A local stream can do it whatever the protocol. A remote one cannot under protocol 3, and
// otherwise it depends on what the server offers.
bool bp_handle_store_stream_can_tag_and_finish(const bp_handle_store_stream_t *stream) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr) return true;
  if (stream->protocol == 3) return false;
  return bp_session_handle_has_feature(stream->session, BP_SERVER_FEATURES_TAG_AND_FINISH);
}

bool bp_handle_store_stream_is_colocated(const bp_handle_store_stream_t *stream) {
  bp_handle_store_stream_check(stream);
  return stream->colocated;
}

void bp_handle_store_stream_get_link_statistics(bp_handle_store_stream_t *stream, uint64_t *out) {
  bp_handle_store_stream_check(stream);
  // Local streams fail this assertion, so callers test stream->stream first, as
  // bp_handle_store_file does. out needs room for four values.
  RS_ASSERT(stream->stream == nullptr, "Link statistics are only available on remote stores.");
  out[0] = stream->logical_bytes;
  out[1] = stream->link_zero;
  out[2] = stream->link_sent;
  out[3] = stream->link_received;
}

// The values are given by position, so they must follow the field order of bp_store_file_t.
void bp_store_file_init(bp_store_file_t *file) {
  *file = bp_store_file_t{nullptr, 0, 0, 512, false, false, nullptr};
}

namespace {

error_stack_t *open_source(bp_statistics_t *statistics, log_t *log, const bp_store_file_t *file,
                           file_t **f) {
  *f = nullptr;
  if (file->opened != nullptr) {
    *f = file->opened;
    // With offset 0 the caller's file is read from wherever it stands, without a seek to its
    // start.
    return file->offset != 0 ? bp_file_seek(statistics, log, false, *f, static_cast<int64_t>(file->offset), SEEK_SET)
                             : nullptr;
  }
  // The console branch returns before the seek below, so offset plays no part in it.
  if (strcmp(file->path, "-") == 0) return bp_console_open(log, 1, f);
  uint32_t flags = FILE_RDONLY | FILE_BINARY;
  // Direct reading is asked for only when offset and length are both multiples of 512. A length of
  // 0, meaning to the end of the file, passes this test; an offset of 1000 does not (1000 % 512 =
  // 488).
  if (file->direct && file->offset % 512 == 0 && file->length % 512 == 0) flags |= FILE_DIRECT;
  if (file->socket_allowed) flags |= FILE_SOCKET_ALLOWED;
  error_stack_t *e = bp_file_create(statistics, log, false, file->path, flags, f);
  // If the seek fails, *f stays set, and bp_handle_store_file closes the file in its clean-up.
  if (e == nullptr && file->offset != 0)
    e = bp_file_seek(statistics, log, false, *f, static_cast<int64_t>(file->offset), SEEK_SET);
  return e;
}

// Picks the failures after which the stream is closed at once, before the read thread is
// destroyed. After other failures it is closed later in the clean-up.
bool closes_stream(int32_t code) {
  return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

}  // namespace

error_stack_t *bp_handle_store_file(bp_session_handle_t *session, log_t *log,
                                    bp_statistics_t *statistics, const bp_store_file_t *file,
                                    const bp_stream_filter_options_t *filter,
                                    const bp_store_options_t *options,
                                    bool skip_source_compression, bool colocated, bool bnp,
                                    observe_t *observe, uint8_t *tag, uint64_t *stored,
                                    uint64_t *link, bp_operation_statistics_t *op_stats) {
  *stored = 0;
  BP_LOG(log, LOG_LEVEL_INFORMATION, "Storing file \"%s\".", file->path);
  const bp_settings_t *settings = bp_session_handle_get_settings(session);
  // A block size of 0 becomes 1, so the divisions and remainders below are defined.
  uint64_t block = file->block_size > 1 ? file->block_size : 1;
  uint64_t size = bp_store_segment_size(static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_STORE_BUFFER_SIZE)),
                                        block, filter->filter_mode);
  uint64_t segment = size - size % block;
  // Room before each read for what the stream left unstored last time: one
  // longest blocklet, in whole blocks.
  uint64_t longest = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  // Rounds up to whole blocks: a longest blocklet of 1000 with blocks of 512 gives (1000 + 511) /
  // 512 = 2 blocks, so 1024 bytes.
  uint64_t reserve = (longest + block - 1) / block * block;
  // These start as null so that the clean-up can tell what was created, however early a step
  // failed.
  file_t *source = nullptr;
  read_thread_t *reader = nullptr;
  void *buffers[2] = {nullptr, nullptr};
  bp_handle_store_stream_t *stream = nullptr;
  error_stack_t *e = open_source(statistics, log, file, &source);
  if (e == nullptr) e = bp_read_thread_create(&reader, log, source);
  if (e == nullptr) e = bp_alloc_huge(log, "Internal reference #1FABECDA.", size, &buffers[0]);
  if (e == nullptr) e = bp_alloc_huge(log, "Internal reference #05A3B94E.", size, &buffers[1]);
  if (e == nullptr)
    e = bp_handle_store_stream_create(session, log, filter, options, skip_source_compression,
                                      colocated, bnp, observe, &stream);
  // Leaves at least one block to read per segment. Without this test, segment - reserve below
  // could wrap round to a huge unsigned value.
  if (e == nullptr && segment < reserve + block)
    e = es_new(9, "The store buffer size setting is too small.");
  bool eof = false;
  if (e == nullptr) {
    // a is the buffer being stored and b the one being filled; they swap after each pass. New data
    // starts at reserve, and carried bytes sit directly before it.
    auto *a = static_cast<uint8_t *>(buffers[0]), *b = static_cast<uint8_t *>(buffers[1]);
    uint64_t want = segment - reserve, carry = 0, total = 0;
    if (file->length != 0 && file->length < want) want = file->length;
    read_thread_load(reader, a + reserve, want);
    // requested means a read has been started whose result is still to be collected. The loop ends
    // once a pass starts no new one.
    for (bool requested = true; requested && e == nullptr;) {
      uint64_t got = 0;
      e = bp_read_thread_read(statistics, reader, log, &got, &eof);
      if (e != nullptr) break;
      total += got;
      requested = false;
      // The next read starts before this segment is stored, so reading and storing overlap. With
      // length 10000 and room for 4096, the reads ask for 4096, 4096 and 1808 bytes, then stop as
      // total reaches 10000.
      if (!eof && got != 0 && (file->length == 0 || total < file->length)) {
        uint64_t next = segment - reserve;
        if (file->length != 0 && file->length - total < next) next = file->length - total;
        read_thread_load(reader, b + reserve, next);
        requested = true;
      }
      uint64_t took = 0;
      e = bp_handle_store_stream_write_segment(stream, log, a + reserve - carry, carry, got, false, &took);
      if (e != nullptr) break;
      // If 4096 bytes were offered and 4000 taken, 96 would be left. They go to b + reserve - 96,
      // so the next write sees them and the new data as one run. The copy ends at b + reserve,
      // where the read under way begins, so the two do not touch.
      uint64_t left = carry + got - took;
      RS_ASSERT(left <= reserve, "Unstored length too big.");
      memcpy(b + reserve - left, a + reserve - carry + took, left);
      carry = left;
      std::swap(a, b);
      if (e == nullptr) e = bp_check_cancel();
    }
    if (reader != nullptr && e != nullptr) {
      // A read may still be under way into a buffer about to go.
      uint64_t ignored = 0;
      bool end = false;
      // The outcome of this read is dropped, so the first error stays the one reported.
      es_free(read_thread_wait(reader, &ignored, &end));
    }
    // After the last swap a holds the carry, so this call passes only those bytes and marks the
    // end of the data.
    if (e == nullptr) {
      uint64_t took = 0;
      e = bp_handle_store_stream_write_segment(stream, log, a + reserve - carry, carry, 0, true, &took);
    }
    if (e == nullptr) e = bp_handle_store_stream_finish(stream, log, tag);
    // A source that ends early is an error when a length was asked for: 10000 wanted and 9000 read
    // gives error 11.
    if (e == nullptr && file->length != 0 && total != file->length)
      e = es_new(11, "Stored BLOB segment wrong size. Expected: %" PRIu64 " got: %" PRIu64 ".",
                 static_cast<uint64_t>(file->length), static_cast<uint64_t>(total));
    *stored = total;
    if (e == nullptr && link != nullptr && stream->stream == nullptr)
      bp_handle_store_stream_get_link_statistics(stream, link);
    // A stream that cannot supply these statistics does not fail the store; other errors do.
    if (e == nullptr && op_stats != nullptr) {
      error_stack_t *s = bp_handle_store_stream_get_operation_statistics(stream, op_stats);
      if (s != nullptr && es_get_code(s) == ES_CODE_NOT_SUPPORTED) es_free(s);
      else e = s;
    }
  }
  if (e != nullptr && stream != nullptr && closes_stream(es_get_code(e)) &&
      !bp_handle_store_stream_is_closed(stream))
    es_free(bp_handle_store_stream_close(stream, log));
  // The read thread goes before the source is closed and the buffers are freed, as it uses both.
  if (reader != nullptr) read_thread_destroy(reader);
  if (stream != nullptr) {
    if (!bp_handle_store_stream_is_closed(stream)) es_free(bp_handle_store_stream_close(stream, log));
    e = es_merge(e, bp_handle_store_stream_destroy(stream, log));
  }
  // A file passed in through opened stays open for its owner.
  if (source != nullptr && source != file->opened) e = es_merge(e, bp_file_close(source, log, false));
  for (void *buffer : buffers)
    if (buffer != nullptr) huge_pool_free(buffer);
  if (e != nullptr) es_add(e, "Error storing file \"%s\".", file->path);
  return e;
}
