// bp_cluster_header_read: checks of blocklet data against its record (hash,
// length, compressed block) and checked reads of blocklets out of a body
// segment.
//
// Body bytes are hostile: a compressed element is decompressed only after
// its block header's lengths are known to fit the context's buffer, and an
// unknown algorithm reads as damaged data. Every data fault is code 6 and
// flags the record damaged; where the record lies (offsets, lengths) comes
// from a header that was checked when it was loaded, so a request outside
// its segment is a program fault (assertion).
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header.h"

namespace {

// Shared closing text, so that data faults raised by different checks end with the same message.
const char kMissing[] = "BLOB or blocklet data is missing or corrupt.";

// Builds the error only. It sets no damaged flag and writes no log line, so a caller that blames
// the record must do both itself.
error_stack_t *data_fault(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #%s.", reference);
  es_add(e, kMissing);
  return e;
}

// Takes over e if there is one and adds to it, otherwise starts a new error; either way the caller
// owns the result.
error_stack_t *corrupt_block(error_stack_t *e, uint32_t number) {
  if (e == nullptr) e = es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", number);
  else es_add(e, "Compressed blocklet in cluster %u is corrupt.", number);
  es_add(e, kMissing);
  // Overrides the decompressor's own code. read_decompressed flags the record only when it sees
  // this code.
  es_set_code(e, ES_CODE_CORRUPTION);
  return e;
}

// The start is tested first because the subtraction below is unsigned and would wrap for a
// blocklet that begins before the segment. With a segment at 1000 of length 500, a blocklet at
// 1400 may be 100 long (1500 - 1000 = 500) but not 101.
void check_in_segment(uint64_t offset, uint64_t length, uint64_t segment_offset,
                      uint64_t segment_length) {
  RS_ASSERT(offset >= segment_offset, "Blocklet not in segment [1].");
  RS_ASSERT(offset + length - segment_offset <= segment_length, "Blocklet not in segment [2].");
}

// The same two tests as a plain answer. The readers use it after the assertions to return an error
// instead of touching bytes outside the segment, and the read loop uses it before peeking at a
// block header.
bool in_segment(uint64_t offset, uint64_t length, uint64_t segment_offset,
                uint64_t segment_length) {
  return offset >= segment_offset && offset + length - segment_offset <= segment_length;
}

}  // namespace

// Hashes data with the caller's signature object, whose earlier state is lost, and leaves the
// record's damaged flag matching the outcome. data must be the uncompressed blocklet;
// from_compressed changes only the reference in the messages.
error_stack_t *bp_cluster_header_check_hash(bp_cluster_header_t *h, log_t *log,
                                            signature_t *signature, uint32_t i, const void *data,
                                            uint64_t data_length, const uint8_t *expected_hash,
                                            bool from_compressed, bool assert_on_failure) {
  sg_reset(signature);
  sg_block(signature, data, data_length);
  const unsigned char *answer = sg_answer(signature);
  // The stored hash may be shorter than the computed one, so only the common prefix is compared: a
  // 32-byte answer against a 16-byte width_hash compares 16 bytes.
  const uint64_t width = std::min<uint64_t>(sg_object_width(signature), h->blocklets->width_hash);
  if (memcmp(answer, expected_hash, width) == 0) {
    // A match also clears a flag left by an earlier failure.
    bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, false);
    return nullptr;
  }
  const char *reference = from_compressed ? "A6934712" : "9B044AE3";
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, " Internal reference #%s.", reference);
  es_add(e, kMissing);
  if (assert_on_failure) {
    // Printed first, because the assertion text does not say which reference failed.
    es_print_stderr(e);
    RS_FAIL("Blocklet hash check has failed.");
  }
  bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  // The reference count changes only the wording of the warning; the flag and the returned error
  // are the same for an unreferenced blocklet.
  if (bp_cluster_blocklets_get_reference_count(h->blocklets, i) != 0)
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
           h->number, reference);
  else
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.",
           h->number, reference);
  return e;
}

error_stack_t *bp_cluster_header_check_length(bp_cluster_header_t *h, log_t *log, uint32_t i,
                                              uint64_t data_length, uint64_t decompressed_size) {
  // The blocklet's data starts 4 bytes into the decompressed output, so 100 bytes of data need a
  // size of at least 104. A larger size passes. This must run before the hash check, which reads
  // data_length bytes from that position.
  if (decompressed_size >= data_length + 4) return nullptr;
  bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
         h->number, "F42968B5");
  return data_fault("F42968B5");
}

// Leaves the output in the context's buffer, overwriting the previous one, and its length in size.
error_stack_t *bp_cluster_header_decompress(bp_cluster_header_t *h, log_t *log,
                                            bp_cluster_context_t *context, const uint8_t *block,
                                            uint64_t length, uint64_t *size) {
  *size = 0;
  uint64_t raw = 0, whole = 0;
  error_stack_t *e = compress_header_lengths(block, length, &raw, &whole);
  // A block that claims more than the largest element is damage, not a
  // buffer the program sized wrong.
  if (e == nullptr && raw > bp_cluster_context_get_buffer_size(context)) {
    // Clears the buffer so that output of an earlier blocklet cannot be taken for this one.
    memset(bp_cluster_context_get_buffer(context), 0, bp_cluster_context_get_buffer_size(context));
    return corrupt_block(nullptr, h->number);
  }
  // A header that could not be parsed is not reported from here: its error is dropped and
  // bp_decompress gives the verdict on the block.
  es_free(e);
  e = bp_decompress(log, bp_cluster_context_get_decompressor(context), block, length,
                    bp_cluster_context_get_buffer(context),
                    bp_cluster_context_get_buffer_size(context), size);
  if (e == nullptr) return nullptr;
  switch (es_get_code(e)) {
    case COMPRESS_ERR_DAMAGED:
    case COMPRESS_ERR_UNDECODABLE:
    case COMPRESS_ERR_UNRECOGNISED:
    case COMPRESS_ERR_UNKNOWN_ALGORITHM:
      memset(bp_cluster_context_get_buffer(context), 0, bp_cluster_context_get_buffer_size(context));
      return corrupt_block(e, h->number);
    // The claimed raw length was compared with the buffer size above, so a full buffer here points
    // to the program and not to the data.
    case COMPRESS_ERR_DESTINATION:
      RS_FAIL("Buffer should be big enough.");
      return e;
    // Other errors keep their own code, so read_decompressed does not blame the record for them.
    default:
      return e;
  }
}

// Skips the element's first 4 bytes and decompresses the rest. It does not flag the record; the
// caller does so from the error code.
error_stack_t *bp_cluster_header_decompress_element(bp_cluster_header_t *h, log_t *log,
                                                    bp_cluster_context_t *context,
                                                    const uint8_t *element,
                                                    uint64_t element_length, uint64_t *size) {
  *size = 0;
  // Keeps the subtraction below from wrapping: a length of 3 would become a huge block length. A
  // length of 4 passes on an empty block.
  if (element_length <= 3)
    return es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", h->number);
  return bp_cluster_header_decompress(h, log, context, element + 4, element_length - 4, size);
}

namespace {

// What stays the same for the requests of one call. The pointers are borrowed, and segment points
// at the byte whose body offset is segment_offset.
struct read_state_t {
  bp_cluster_header_t *header;
  log_t *log;
  bp_cluster_context_t *context;
  const uint8_t *segment;
  uint64_t segment_offset;
  uint64_t segment_length;
  bool assert_on_failure;
};

// Decompresses, checks length and hash, and only then copies, so the request's buffer never
// receives unverified data. The hash is checked even for a repeated index.
error_stack_t *read_decompressed(read_state_t &s, bp_cluster_read_request_t &r,
                                 const bp_cluster_blocklet_info_t &info) {
  check_in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length);
  if (!in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length))
    return data_fault("45AC5413");
  // Turns a body offset into a position in memory: offset 5000 in a segment starting at 4096 is
  // segment + 904.
  const uint8_t *element = s.segment + (info.offset - s.segment_offset);
  uint64_t size = 0;
  error_stack_t *e = bp_cluster_header_decompress_element(s.header, s.log, s.context, element,
                                                          info.element_length, &size);
  if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION)
    bp_cluster_header_set_flag(s.header, r.blocklet_index, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  if (e == nullptr)
    e = bp_cluster_header_check_length(s.header, s.log, r.blocklet_index, info.data_length, size);
  // Points into the context's buffer, so it holds only until the next decompression with that
  // context.
  const uint8_t *data = bp_cluster_context_get_buffer(s.context) + 4;
  if (e == nullptr)
    e = bp_cluster_header_check_hash(s.header, s.log, bp_cluster_context_get_signature(s.context),
                                     r.blocklet_index, data, info.data_length,
                                     bp_blocklet_hash_bytes(&info.hash), true, s.assert_on_failure);
  if (e != nullptr) return e;
  RS_ASSERT(r.buffer_size >= info.data_length, "Buffer too small.");
  if (r.buffer_size < info.data_length) return data_fault("45AC5414");
  memcpy(r.buffer, data, info.data_length);
  r.compressed = 0;
  r.length = info.data_length;
  return nullptr;
}

// Hands out the block still compressed, without the element's first 4 bytes. The stored hash
// covers uncompressed data and cannot be used here, so the block's own check stands in for it.
error_stack_t *read_compressed(read_state_t &s, bp_cluster_read_request_t &r,
                               const bp_cluster_blocklet_info_t &info, bool check) {
  RS_ASSERT(info.element_length >= 4, "Serialised blocklet length is too small.");
  RS_ASSERT(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED, "Blocklet is not compressed.");
  RS_ASSERT(r.buffer_size >= info.element_length - uint64_t{4}, "Buffer too small.");
  check_in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length);
  // The length test comes first so that element_length - 4 cannot wrap in the comparison after it.
  if (info.element_length < 4 || r.buffer_size < info.element_length - uint64_t{4} ||
      !in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length))
    return data_fault("88A854F5");
  const uint8_t *block = s.segment + (info.offset - s.segment_offset) + 4;
  const uint64_t length = info.element_length - uint64_t{4};
  if (check) {
    // The block must stand for the data plus its 4 leading bytes, so a data_length of 100 is
    // checked as 104.
    error_stack_t *e = bp_compressed_block_check(s.log, block, length, uint64_t{info.data_length} + 4);
    if (e != nullptr) {
      es_free(e);
      bp_cluster_header_set_flag(s.header, r.blocklet_index, BP_CLUSTER_BLOCKLET_DAMAGED, true);
      e = data_fault("0x88A854F4");
      if (s.assert_on_failure) {
        es_print_stderr(e);
        RS_FAIL("Blocklet CRC check has failed.");
      }
      return e;
    }
  }
  memcpy(r.buffer, block, length);
  r.compressed = 1;
  // This is the compressed size, not data_length; the caller tells the two apart by r.compressed.
  r.length = static_cast<uint32_t>(length);
  return nullptr;
}

error_stack_t *read_plain(read_state_t &s, bp_cluster_read_request_t &r,
                          const bp_cluster_blocklet_info_t &info, bool check) {
  RS_ASSERT(r.buffer_size >= info.data_length, "Buffer too small.");
  check_in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length);
  RS_ASSERT(!(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED), "Blocklet is compressed.");
  RS_ASSERT(info.element_length >= info.data_length, "Serialised blocklet length is too small.");
  // The data begins 4 bytes into the element, so 100 bytes of data need an element of at least 104
  // for the copy below to stay inside it.
  if (r.buffer_size < info.data_length || info.element_length < uint64_t{info.data_length} + 4 ||
      !in_segment(info.offset, info.element_length, s.segment_offset, s.segment_length))
    return data_fault("9B044AE4");
  const uint8_t *data = s.segment + (info.offset - s.segment_offset) + 4;
  if (check) {
    error_stack_t *e = bp_cluster_header_check_hash(
        s.header, s.log, bp_cluster_context_get_signature(s.context), r.blocklet_index, data,
        info.data_length, bp_blocklet_hash_bytes(&info.hash), false, s.assert_on_failure);
    if (e != nullptr) return e;
  }
  memcpy(r.buffer, data, info.data_length);
  r.compressed = 0;
  r.length = info.data_length;
  return nullptr;
}

}  // namespace

// Sorts the caller's array in place and serves it in that order, stopping at the first error.
// Requests before the failing one are filled; those after it are not read. A count of 0 succeeds.
error_stack_t *bp_cluster_header_read_blocklets(bp_cluster_header_t *h, log_t *log,
                                                uint64_t must_decompress,
                                                bp_cluster_context_t *context,
                                                const uint8_t *segment, uint64_t segment_offset,
                                                uint64_t segment_length,
                                                bp_cluster_read_request_t *requests,
                                                uint32_t count) {
  bp_cluster_header_check(h);
  bp_cluster_context_t *own = nullptr;
  // own is set only for a context created here, so that a caller's context is never destroyed
  // below.
  if (context == nullptr) context = own = bp_cluster_context_create(h->settings, h->states);
  read_state_t s{h, log, context, segment, segment_offset, segment_length,
                 bp_settings_get(h->settings, BP_SETTING_VERIFY_BLOCKLETS_ON_READ) == 1};
  // Brings requests for the same blocklet next to each other, which the repeat test in the loop
  // relies on; equal indexes keep the caller's order.
  std::stable_sort(requests, requests + count,
                   [](const bp_cluster_read_request_t &a, const bp_cluster_read_request_t &b) {
                     return a.blocklet_index < b.blocklet_index;
                   });
  error_stack_t *e = nullptr;
  // Matches no index, so the first request is not taken for a repeat.
  int64_t previous = -1;
  for (uint32_t k = 0; k < count && e == nullptr; ++k) {
    bp_cluster_read_request_t &r = requests[k];
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(h, r.blocklet_index, &info);
    // Copied before the read, so damage found by this read does not show in r.flags.
    r.flags = info.flags;
    // Indexes 7, 3, 7 are served as 3, 7, 7, and the last one skips its check. That holds because
    // an error ends the loop, so a repeat is reached only after the same bytes passed.
    const bool again = previous == int64_t{r.blocklet_index};
    previous = r.blocklet_index;
    if (info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) {
      e = data_fault("0x45AC5412");
      break;
    }
    if (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
      uint32_t algorithm = COMPRESS_NO_ALGORITHM;
      if (info.element_length > 4 &&
          in_segment(info.offset, info.element_length, segment_offset, segment_length))
        algorithm = compress_header_algorithm(segment + (info.offset - segment_offset) + 4,
                                              info.element_length - 4);
      // Bit n - 1 of must_decompress stands for algorithm n: a value of 5 forces algorithms 1 and
      // 3. The range test keeps the shift within 0 to 9 and sends unknown algorithms to the
      // decompressor, which reports them as damage.
      const bool decompress = algorithm < 1 || algorithm > 10 ||
                              (must_decompress >> (algorithm - 1) & 1) != 0;
      e = decompress ? read_decompressed(s, r, info) : read_compressed(s, r, info, !again);
    } else {
      e = read_plain(s, r, info, !again);
    }
  }
  // Errors leave the loop rather than the function, so the context is released on failure too. The
  // results were already copied into the requests' buffers.
  if (own != nullptr) bp_cluster_context_destroy(own);
  return e;
}
