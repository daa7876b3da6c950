// bp_handle_stored_blob: stored BLOBs of a local session for senders.
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

namespace {

// Fills a table of functions through which a sender reads a session's stored BLOBs, either as one
// run of bytes or blocklet by blocklet. The blocklet path begins in blocklets_open, which settles
// one of two modes for the life of the object: the store's own blocklet object, or a list made by
// cutting the BLOB's bytes again. Listing, starting, waiting and closing test the blob pointer to
// stay in that mode. A caller lists records, starts reads of them by number, waits on each job and
// closes last.
uint32_t tag_width(bp_session_handle_t *session) {
  return static_cast<uint32_t>(bp_session_handle_get_tag_width(session));
}

const bp_settings_t *settings(bp_session_handle_t *session) { return bp_session_handle_get_settings(session); }

error_stack_t *query_length(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width,
                            bool *exists, uint64_t *length) {
  return bp_handle_query_blob_length(session, log, tag, width, exists, length);
}

// On success the caller owns the stream and ends it with close. On failure *stream is null and
// *length is left as it was.
error_stack_t *open(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width, void **stream,
                    uint64_t *length) {
  bp_handle_retrieve_stream_t *r = nullptr;
  *stream = nullptr;
  error_stack_t *e = bp_handle_retrieve_stream_create(session, log, tag, width, 0, false, nullptr, &r);
  if (e != nullptr) return e;
  *stream = r;
  *length = bp_handle_retrieve_stream_get_length(r);
  return nullptr;
}

error_stack_t *read(void *stream, log_t *log, void *buffer, uint64_t n, uint64_t *count) {
  return bp_handle_retrieve_stream_read(static_cast<bp_handle_retrieve_stream_t *>(stream), log, buffer, n, count);
}

error_stack_t *close(void *stream, log_t *log) {
  return bp_handle_retrieve_stream_destroy(static_cast<bp_handle_retrieve_stream_t *>(stream), log);
}

// A stored BLOB blocklet by blocklet: the store's own listing and reads
// when it has them, else its bytes cut again by the session's settings
// (the same settings cut the same blocklets) and read back by offset.
struct blocklets_t {
  const bp_local_stream_ops_t *ops;
  void *blob;    // the store's, or null
  void *stream;  // the retrieve stream read again
  // Filled only by cut. The records carry hash and lengths but a null data pointer.
  std::vector<bp_parsed_blocklet_t> list;
  // offsets[i] is the byte at which list[i] starts, so both vectors must grow together. Blocklets
  // of 5, 7 and 4 bytes give 0, 5 and 12.
  std::vector<uint64_t> offsets;
  // Index of the next record blocklets_list hands out; it moves only forward.
  uint64_t position = 0;
};

// Null when the session has no handle or the handle no operations; blocklets_open turns that into
// a "not supported" error.
const bp_local_stream_ops_t *streams_of(bp_session_handle_t *session) {
  const bp_handle_t *h = bp_session_handle_get_handle(session);
  return h != nullptr && h->ops != nullptr ? h->ops->streams : nullptr;
}

// Streams the BLOB through the parser piece by piece, keeping only the records and their offsets.
// After an error the list may be partly filled, so the caller has to discard the object.
error_stack_t *cut(blocklets_t *b, const bp_settings_t *settings, uint64_t length, log_t *log) {
  bp_blob_parser_t *parser = nullptr;
  error_stack_t *e = bp_blob_parser_create(settings, nullptr, nullptr, false, log, 1, nullptr, &parser);
  if (e != nullptr) return e;
  std::vector<uint8_t> buffer;
  // At least 1 MiB a read, and more when the parser's own buffer size is larger.
  const uint64_t piece = std::max<uint64_t>(1u << 20, bp_blob_parser_buffer_size(settings));
  uint64_t done = 0, offset = 0, carried = 0;
  bool final = false;
  while (e == nullptr && !final) {
    const uint64_t want = std::min<uint64_t>(piece, length - done);
    const size_t at = buffer.size();
    // New bytes go behind the tail carried over from the last round, so at equals carried here.
    buffer.resize(at + static_cast<size_t>(want));
    uint64_t got = 0;
    // An empty BLOB skips the read, yet still makes one parser call with zero bytes and final set.
    if (want > 0) e = b->ops->retrieve_read_at(b->stream, done, buffer.data() + at, want, &got);
    // A short read has to end the loop: without progress in done, final would never become true.
    if (e == nullptr && got != want)
      e = es_new(ES_CODE_VD_INTERNAL, "The stored BLOB ended at %llu of its %llu bytes.",
                 static_cast<unsigned long long>(done + got), static_cast<unsigned long long>(length));
    if (e != nullptr) break;
    done += got;
    final = done == length;
    e = bp_blob_parser_parse(parser, buffer.data(), carried, got, final);
    bp_parsed_blocklet_t blocklet;
    while (e == nullptr && bp_blob_parser_next_blocklet(parser, &blocklet)) {
      // The buffer is shifted, resized and finally freed here, so no pointer into it may stay in
      // the list.
      blocklet.data = nullptr;
      b->list.push_back(blocklet);
      b->offsets.push_back(offset);
      offset += blocklet.input_length;
    }
    if (e != nullptr) break;
    // Bytes the parser has not consumed move to the front and are parsed again with the next
    // piece. With 1000 bytes held and 900 consumed, 100 are carried and the next read lands at
    // index 100.
    const uint64_t used = std::min<uint64_t>(bp_blob_parser_consumed(parser), buffer.size());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    carried = buffer.size();
  }
  // Later reads trust the summed offsets, so the blocklets must cover the BLOB exactly.
  if (e == nullptr && offset != length)
    e = es_new(ES_CODE_VD_INTERNAL, "The blocklets cut cover %llu of %llu bytes.",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  bp_blob_parser_destroy(parser);
  return e;
}

// Accepts null and half-opened objects, which lets blocklets_open use it for its own failures.
// Either pointer may be null, depending on the mode.
void blocklets_close(void *blob) {
  auto *b = static_cast<blocklets_t *>(blob);
  if (b == nullptr) return;
  if (b->blob != nullptr) b->ops->blocklets_destroy(b->blob);
  if (b->stream != nullptr) b->ops->retrieve_destroy(b->stream);
  delete b;
}

error_stack_t *blocklets_open(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width,
                              uint64_t must_decompress, void **blob, uint64_t *count, uint64_t *length) {
  *blob = nullptr;
  *count = 0;
  *length = 0;
  const bp_local_stream_ops_t *ops = streams_of(session);
  if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_LOCAL || ops == nullptr ||
      ops->retrieve_open == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "Stored BLOBs are read from a local store only.");
  // The parentheses matter: they zero ops, blob and stream, which have no initializers of their
  // own and are tested by blocklets_close.
  auto *b = new blocklets_t();
  b->ops = ops;
  error_stack_t *e = nullptr;
  if (ops->blocklets_open != nullptr) {
    e = ops->blocklets_open(session->session, tag, width, must_decompress, &b->blob, count, length);
  } else {
    e = ops->retrieve_open(session->session, tag, width, &b->stream, length);
    if (e == nullptr) e = cut(b, bp_session_handle_get_settings(session), *length, log);
    *count = b->list.size();
  }
  if (e != nullptr) {
    // Frees whichever of the two store objects was opened; the caller then sees a null blob and
    // zero counts.
    blocklets_close(b);
    *count = 0;
    *length = 0;
    return e;
  }
  *blob = b;
  return nullptr;
}

// Hands out the next records, at most n. Ten blocklets asked for in fours come back as 4, 4, 2 and
// then 0, with no error at the end.
error_stack_t *blocklets_list(void *blob, uint64_t n, bp_parsed_blocklet_t *out, uint64_t *listed) {
  auto *b = static_cast<blocklets_t *>(blob);
  if (b->blob != nullptr) return b->ops->blocklets_list(b->blob, n, out, listed);
  *listed = std::min<uint64_t>(n, b->list.size() - b->position);
  std::copy(b->list.begin() + static_cast<std::ptrdiff_t>(b->position),
            b->list.begin() + static_cast<std::ptrdiff_t>(b->position + *listed), out);
  b->position += *listed;
  return nullptr;
}

// The widths are compared first, so memcmp runs over a width both hashes share.
bool same(const bp_parsed_blocklet_t &a, const bp_parsed_blocklet_t &b) {
  return a.length == b.length && a.hash.width == b.hash.width && memcmp(a.hash.bytes, b.hash.bytes, a.hash.width) == 0;
}

// The bytes are read at once; the job only carries the count.
error_stack_t *blocklets_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records, uint64_t n,
                               uint8_t *buffer, uint64_t size, void **job) {
  auto *b = static_cast<blocklets_t *>(blob);
  *job = nullptr;
  if (b->blob != nullptr) return b->ops->blocklets_start(b->blob, numbers, records, n, buffer, size, job);
  uint64_t used = 0;
  for (uint64_t i = 0; i < n; i++) {
    // The range test must come before the list is indexed. The record must also match the listing,
    // since the bytes are found by number while the length comes from the record.
    if (numbers[i] >= b->list.size() || !same(records[i], b->list[numbers[i]]))
      return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet %llu is not the one listed.",
                    static_cast<unsigned long long>(numbers[i]));
    // used never exceeds size, so the subtraction cannot wrap. With size 10 and used 6, a length
    // of 4 fits and 5 is refused.
    if (records[i].length > size - used)
      return es_new(ES_CODE_INVALID_ARGUMENT, "The blocklets do not fit the %llu bytes given.",
                    static_cast<unsigned long long>(size));
    uint64_t got = 0;
    error_stack_t *e = b->ops->retrieve_read_at(b->stream, b->offsets[numbers[i]], buffer + used,
                                                records[i].length, &got);
    if (e == nullptr && got != records[i].length)
      e = es_new(ES_CODE_VD_INTERNAL, "The stored BLOB ended inside blocklet %llu.",
                 static_cast<unsigned long long>(numbers[i]));
    if (e != nullptr) return e;
    // Blocklets are packed back to back in the caller's buffer, which must outlive the use of
    // these pointers. If a later blocklet fails, earlier records keep theirs, but no job is
    // returned.
    records[i].data = buffer + used;
    used += records[i].length;
  }
  *job = new uint64_t(n);
  return nullptr;
}

error_stack_t *blocklets_wait(void *blob, void *job, uint64_t *count) {
  auto *b = static_cast<blocklets_t *>(blob);
  if (b->blob != nullptr) return b->ops->blocklets_wait(b->blob, job, count);
  auto *n = static_cast<uint64_t *>(job);
  *count = n != nullptr ? *n : 0;
  // The job ends here, so each one is waited for once; blocklets_close does not free it.
  delete n;
  return nullptr;
}

// The store's record values carry the header flags first; no back end
// keeps a note of passing trouble, so nothing is transient.
error_stack_t *query_flags(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width,
                           uint32_t *flags, bool *transient) {
  uint32_t references = 0, values[4] = {};
  uint64_t length = 0;
  *flags = 0;
  *transient = false;
  error_stack_t *e = bp_handle_query_blob(session, log, tag, width, &references, &length, &values[0], &values[1],
                                          &values[2], &values[3]);
  // Only the first value is passed on. After an error *flags stays 0, so the caller has to look at
  // the error first.
  if (e == nullptr) *flags = values[0];
  return e;
}

}  // namespace

// The entries are matched by position, so their order has to follow the fields of the table's
// type.
const bp_stored_blob_ops_t bp_handle_stored_blob_ops = {tag_width,      settings,       query_length,
                                                        open,           read,           close,
                                                        blocklets_open, blocklets_list, blocklets_start,
                                                        blocklets_wait, blocklets_close, query_flags};

bp_stored_blob_source_t bp_handle_stored_blob_source(bp_session_handle_t *session) {
  return {&bp_handle_stored_blob_ops, session};
}
