// bp_handle_retrieve: retrieve-stream operations beyond plain reads, and the
// file retrieves.
#include "vuridodid/lib/handle/bp_handle_retrieve.h"

#include <cstring>

#include <cstdio>
#include <utility>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/write_thread.h"
#include "lib_quillon_c/sig/hash_thread.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

// Reads stored BLOBs into shared memory or into files, whole or as a range, and can check a whole
// BLOB against its tag. Both file entry points run one routine that opens a retrieve stream, fits
// the range to the BLOB, opens or borrows the destination and copies through two buffers. A writer
// thread empties one buffer while the stream fills the other, and an optional hash thread reads
// each piece as well. The first error stops the copy, after which the clean-up still waits for the
// threads before it frees what they use.
error_stack_t *bp_handle_retrieve_stream_read_shared_memory(bp_handle_retrieve_stream_t *stream,
                                                            const char *segment,
                                                            uint32_t segment_type, uint64_t offset,
                                                            uint64_t length, uint64_t *read) {
  bp_handle_retrieve_stream_check(stream);
  *read = 0;
  if (stream->remote == nullptr)
    return bp_error_not_supported("84E041AC", "The shared memory interface is not supported in local mode.");
  RS_ASSERT(stream->colocated, "Calling colocated retrieve for non-colocated retrieve.");
  return bp_trans_stream_read_shared_memory(stream->remote, segment, segment_type, offset, length, read);
}

error_stack_t *bp_handle_retrieve_stream_check_final_hash(bp_handle_retrieve_stream_t *stream,
                                                          log_t *, const uint8_t *hash,
                                                          const uint8_t *tag, uint32_t width) {
  bp_handle_retrieve_stream_check(stream);
  // width must cover both arrays, as exactly that many bytes are compared. The log argument is not
  // used.
  if (memcmp(hash, tag, width) == 0) return nullptr;
  error_stack_t *e = es_new(6, "Internal reference #F134D537.");
  es_add(e, "Final hash check failed.");
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

bool bp_handle_retrieve_stream_is_colocated(const bp_handle_retrieve_stream_t *stream) {
  bp_handle_retrieve_stream_check(stream);
  return stream->colocated;
}

void bp_retrieve_file_init(bp_retrieve_file_t *file) {
  *file = bp_retrieve_file_t{nullptr, 0, 0, 512, false, false, false, nullptr};
}

uint64_t bp_retrieve_segment_size(int64_t retrieve_buffer_size, uint32_t block_size) {
  // Half the setting, because two buffers share it. With 1,000,000 and blocks of 4,096, half is
  // 500,000, which is cut by 288 to 499,712 (122 blocks) before the huge page rounding. A zero or
  // negative setting starts from 0.
  uint64_t size = retrieve_buffer_size > 0 ? static_cast<uint64_t>(retrieve_buffer_size) / 2 : 0;
  // Block sizes 0 and 1 need no alignment, and skipping them also avoids a division by zero.
  if (block_size > 1) size -= size % block_size;
  return mem_huge_page_round(size);
}

namespace {

// The caller's open file: cut by its descriptor, never by name.
error_stack_t *reuse_destination(bp_statistics_t *statistics, log_t *log,
                                 const bp_retrieve_file_t *file, uint64_t length, file_t **f) {
  uint64_t size = 0;
  // Only a file that is too long is changed. With size 10,000, offset 1,000 and length 4,000 the
  // wanted end is 5,000, so file_reduce is given the 5,000 surplus bytes.
  error_stack_t *e = file->truncate ? file_length(file->opened, &size) : nullptr;
  if (e == nullptr && file->truncate && size > file->offset + length)
    e = file_reduce(file->opened, size - (file->offset + length));
  // With offset 0 there is no seek, so the caller's file must already stand where writing is to
  // begin.
  if (e == nullptr && file->offset != 0)
    e = bp_file_seek(statistics, log, false, file->opened, static_cast<int64_t>(file->offset), SEEK_SET);
  // Set on success only, so after an error the caller sees no open file.
  if (e == nullptr) *f = file->opened;
  return e;
}

error_stack_t *open_destination(bp_statistics_t *statistics, log_t *log,
                                const bp_retrieve_file_t *file, uint64_t length, file_t **f) {
  *f = nullptr;
  // A lent file takes precedence over the path, and the path "-" over the flags: the console is
  // returned at once, with no truncation and no seek.
  if (file->opened != nullptr) return reuse_destination(statistics, log, file, length, f);
  if (strcmp(file->path, "-") == 0) return bp_console_open(log, 0, f);
  uint32_t flags = FILE_CREATE | FILE_WRONLY | FILE_BINARY;
  // Direct access is used only if offset and length are both multiples of 512. Offset 1,024 with
  // length 4,608 qualifies; length 4,609 falls back to ordinary writes without an error.
  if (file->direct && file->offset % 512 == 0 && length % 512 == 0) flags |= FILE_DIRECT;
  if (file->socket_allowed) flags |= FILE_SOCKET_ALLOWED;
  error_stack_t *e = bp_file_create(statistics, log, false, file->path, flags, f);
  if (e == nullptr && file->truncate) {
    uint64_t size = 0, allocated = 0;
    int exists = 0;
    e = bp_file_sizes(log, false, file->path, &size, &allocated, &exists);
    // This one code from the size query is let pass and leaves the file uncut; any other error
    // fails the open.
    if (e != nullptr && es_get_code(e) == 50005) {
      es_free(e);
      e = nullptr;
    } else if (e == nullptr && size > file->offset + length) {
      e = bp_file_truncate(statistics, log, false, file->path, file->offset + length);
    }
  }
  if (e == nullptr && file->offset != 0)
    e = bp_file_seek(statistics, log, false, *f, static_cast<int64_t>(file->offset), SEEK_SET);
  // The file was opened here, so it is closed here on failure. Clearing *f keeps the caller from
  // closing it a second time.
  if (e != nullptr && *f != nullptr) {
    es_free(bp_file_close(*f, log, false));
    *f = nullptr;
  }
  return e;
}

// Reads [start, end) of the BLOB into the file through two buffers, one
// written while the other fills; hash, when given, sees every piece.
error_stack_t *retrieve_to_file(bp_session_handle_t *session, log_t *log,
                                bp_statistics_t *statistics, const uint8_t *tag, uint32_t width,
                                const bp_retrieve_file_t *destination, uint64_t start,
                                uint64_t length, bool whole, bool check_hash,
                                const char *references[2]) {
  const bp_settings_t *settings = bp_session_handle_get_settings(session);
  // At least 1, so the remainder taken below never divides by zero.
  uint64_t block = destination->block_size > 1 ? destination->block_size : 1;
  uint64_t size = bp_retrieve_segment_size(bp_settings_get(settings, BP_SETTING_RETRIEVE_BUFFER_SIZE),
                                           static_cast<uint32_t>(block));
  // The huge page rounding can undo the block alignment, so the piece is cut to whole blocks
  // again. The buffers keep the full size.
  uint64_t piece = size - size % block;
  bp_handle_retrieve_stream_t *stream = nullptr;
  file_t *out = nullptr;
  write_thread_t *writer = nullptr;
  hash_thread_object_t *hasher = nullptr;
  void *buffers[2] = {nullptr, nullptr};
  error_stack_t *e = bp_handle_retrieve_stream_create(session, log, tag, width, 0, false, nullptr, &stream);
  if (e == nullptr) {
    uint64_t blob = bp_handle_retrieve_stream_get_length(stream);
    // A range is cut to what the BLOB holds: for 1,000 bytes, start 900 and length 500 leave 100.
    // A start equal to the BLOB's length is valid and gives an empty file part; a start beyond it
    // is an error.
    if (whole) length = blob;
    else if (start > blob) length = 0;
    else if (length > blob - start) length = blob - start;
    if (start != 0 && start <= blob) e = bp_handle_retrieve_stream_seek(stream, log, start);
    else if (start > blob) e = es_new(ES_CODE_INVALID_ARGUMENT, "The range starts past the BLOB's end.");
  }
  // A piece of 0 would make every read ask for nothing, so it is refused before the destination is
  // touched.
  if (e == nullptr && piece == 0) e = es_new(9, "The retrieve buffer size setting is too small.");
  // Opened only once the stream exists and length is final: a BLOB that cannot be opened leaves
  // the destination alone, and truncation needs the fitted length.
  if (e == nullptr) e = open_destination(statistics, log, destination, length, &out);
  if (e == nullptr) e = bp_write_thread_create(&writer, log, out);
  if (e == nullptr) e = bp_alloc_huge(log, references[0], size, &buffers[0]);
  if (e == nullptr) e = bp_alloc_huge(log, references[1], size, &buffers[1]);
  // A check asked for under another BLOB_TAG setting is skipped without an error, as the hash is
  // compared with the tag only when that setting is 0.
  bool hashing = e == nullptr && check_hash && bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 0;
  if (hashing) e = bp_hash_thread_create(&hasher, log, bp_settings_get_hash_function(settings));
  bool pending = false;
  if (e == nullptr) {
    auto *a = static_cast<uint8_t *>(buffers[0]), *b = static_cast<uint8_t *>(buffers[1]);
    uint64_t done = 0;
    while (e == nullptr && done < length) {
      uint64_t want = length - done < piece ? length - done : piece, got = 0;
      e = bp_handle_retrieve_stream_read(stream, log, a, want, &got);
      // A read may give less than want, and the loop goes on from there. No bytes at all is an
      // error, as done would otherwise stop growing and the loop would not end.
      if (e == nullptr && got == 0) e = es_new(6, "The BLOB ended %llu bytes early.",
                                               static_cast<unsigned long long>(length - done));
      if (e != nullptr) break;
      if (hasher != nullptr) {
        hash_thread_wait(hasher);
        hash_thread_submit(hasher, a, got);
      }
      // Waits for the write of the previous piece before a new one starts. Piece 1 goes through
      // the first buffer and piece 2 through the second; by the time piece 3 refills the first,
      // this wait has seen its write complete.
      if (pending) e = bp_write_thread_finish(statistics, writer, log, false);
      if (e != nullptr) break;
      // The hash thread reads the buffer too: it must be done before the
      // buffer is filled again, which the swap leaves for the next round.
      write_thread_write(writer, a, got);
      pending = true;
      done += got;
      std::swap(a, b);
      if (hasher != nullptr) hash_thread_wait(hasher);
      e = bp_check_cancel();
    }
  }
  // The last piece may still be in writing, also after an error. It must finish before the buffers
  // are freed below.
  if (pending) e = es_merge(e, bp_write_thread_finish(statistics, writer, log, false));
  if (hasher != nullptr) {
    hash_thread_wait(hasher);
    // After an error the hash covers only part of the BLOB, so it is not compared. On success the
    // pieces are already in the file, so a mismatch fails the call but leaves the data there.
    if (e == nullptr) {
      uint8_t hash[64] = {};
      RS_ASSERT(sg_width(bp_settings_get_hash_function(settings)) == width,
                "bp_handle_retrieve.retrieve_complete_file: Hash width.");
      hash_thread_finish(hasher, hash);
      RS_ASSERT(bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 0,
                "bp_handle_retrieve.retrieve_stream_check_hash: Wrong tag type.");
      e = bp_handle_retrieve_stream_check_final_hash(stream, log, hash, tag, width);
    }
    hash_thread_free(hasher);
  }
  for (void *buffer : buffers)
    if (buffer != nullptr) huge_pool_free(buffer);
  if (writer != nullptr) write_thread_destroy(writer);
  // The writer is destroyed before its file is closed. A file lent by the caller stays open, since
  // the caller owns it.
  if (out != nullptr && out != destination->opened) e = es_merge(e, bp_file_close_named(log, false, out));
  if (stream != nullptr) e = es_merge(e, bp_handle_retrieve_stream_destroy(stream, log));
  // Uses the path even for a lent file, so callers must set it in both cases.
  if (e != nullptr) es_add(e, "Error retrieving BLOB to file \"%s\".", destination->path);
  return e;
}

}  // namespace

error_stack_t *bp_handle_retrieve_range_to_file(bp_session_handle_t *session, log_t *log,
                                                bp_statistics_t *statistics, const uint8_t *tag,
                                                uint32_t width,
                                                const bp_retrieve_file_t *destination,
                                                uint64_t offset, uint64_t length, observe_t *) {
  const char *references[2] = {"Internal reference #9C3979D9.", "Internal reference #EAF21291."};
  // No hash check for a range, since part of a BLOB does not hash to the BLOB's tag.
  return retrieve_to_file(session, log, statistics, tag, width, destination, offset, length, false,
                          false, references);
}

error_stack_t *retrieve_complete_file(bp_session_handle_t *session, log_t *log,
                                      bp_statistics_t *statistics, const uint8_t *tag,
                                      uint32_t width, const bp_retrieve_file_t *destination,
                                      bool check_hash, observe_t *) {
  const char *references[2] = {"Internal reference #66068EB4.", "Internal reference #38852730."};
  // The zero length is a placeholder: with whole set, the stream's own length replaces it.
  return retrieve_to_file(session, log, statistics, tag, width, destination, 0, 0, true,
                          check_hash, references);
}
