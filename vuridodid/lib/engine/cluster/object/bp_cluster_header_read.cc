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
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"

namespace {

const char kMissing[] = "BLOB or blocklet data is missing or corrupt.";

error_stack_t *data_fault(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #%s.", reference);
  es_add(e, kMissing);
  return e;
}

error_stack_t *corrupt_block(error_stack_t *e, uint32_t number) {
  if (e == nullptr) e = es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", number);
  else es_add(e, "Compressed blocklet in cluster %u is corrupt.", number);
  es_add(e, kMissing);
  es_set_code(e, ES_CODE_CORRUPTION);
  return e;
}

void check_in_segment(uint64_t offset, uint64_t length, uint64_t segment_offset,
                      uint64_t segment_length) {
  RS_ASSERT(offset >= segment_offset, "Blocklet not in segment [1].");
  RS_ASSERT(offset + length - segment_offset <= segment_length, "Blocklet not in segment [2].");
}

bool in_segment(uint64_t offset, uint64_t length, uint64_t segment_offset,
                uint64_t segment_length) {
  return offset >= segment_offset && offset + length - segment_offset <= segment_length;
}

}  // namespace

namespace {

// The verdict on a blocklet whose digest was taken: the damaged flag set
// or cleared, and on a mismatch the warning and code 6.
error_stack_t *hash_verdict(bp_cluster_header_t *h, log_t *log, uint32_t i,
                            const unsigned char *answer, uint64_t answer_width,
                            const uint8_t *expected_hash, bool from_compressed,
                            bool assert_on_failure) {
  const uint64_t width = std::min<uint64_t>(answer_width, h->blocklets->width_hash);
  if (memcmp(answer, expected_hash, width) == 0) {
    bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, false);
    return nullptr;
  }
  const char *reference = from_compressed ? "A6934712" : "9B044AE3";
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, " Internal reference #%s.", reference);
  es_add(e, kMissing);
  if (assert_on_failure) {
    es_print_stderr(e);
    RS_FAIL("Blocklet hash check has failed.");
  }
  bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  if (bp_cluster_blocklets_get_reference_count(h->blocklets, i) != 0)
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
           h->number, reference);
  else
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.",
           h->number, reference);
  return e;
}

}  // namespace

error_stack_t *bp_cluster_header_check_hash(bp_cluster_header_t *h, log_t *log,
                                            signature_t *signature, uint32_t i, const void *data,
                                            uint64_t data_length, const uint8_t *expected_hash,
                                            bool from_compressed, bool assert_on_failure) {
  sg_reset(signature);
  sg_block(signature, data, data_length);
  return hash_verdict(h, log, i, sg_answer(signature), sg_object_width(signature), expected_hash,
                      from_compressed, assert_on_failure);
}

error_stack_t *bp_cluster_header_check_length(bp_cluster_header_t *h, log_t *log, uint32_t i,
                                              uint64_t data_length, uint64_t decompressed_size) {
  if (decompressed_size >= data_length + 4) return nullptr;
  bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
         h->number, "F42968B5");
  return data_fault("F42968B5");
}

namespace {

// Decompresses a block into out (out_size bytes, the largest element).
error_stack_t *decompress_into(bp_cluster_header_t *h, log_t *log, bp_cluster_context_t *context,
                               const uint8_t *block, uint64_t length, uint8_t *out,
                               uint64_t out_size, uint64_t *size) {
  *size = 0;
  uint64_t raw = 0, whole = 0;
  error_stack_t *e = compress_header_lengths(block, length, &raw, &whole);
  // A block that claims more than the largest element is damage, not a
  // buffer the program sized wrong.
  if (e == nullptr && raw > out_size) {
    memset(out, 0, out_size);
    return corrupt_block(nullptr, h->number);
  }
  es_free(e);
  e = bp_decompress(log, bp_cluster_context_get_decompressor(context), block, length, out, out_size,
                    size);
  if (e == nullptr) return nullptr;
  switch (es_get_code(e)) {
    case COMPRESS_ERR_DAMAGED:
    case COMPRESS_ERR_UNDECODABLE:
    case COMPRESS_ERR_UNRECOGNISED:
    case COMPRESS_ERR_UNKNOWN_ALGORITHM:
      memset(out, 0, out_size);
      return corrupt_block(e, h->number);
    case COMPRESS_ERR_DESTINATION:
      RS_FAIL("Buffer should be big enough.");
      return e;
    default:
      return e;
  }
}

}  // namespace

error_stack_t *bp_cluster_header_decompress(bp_cluster_header_t *h, log_t *log,
                                            bp_cluster_context_t *context, const uint8_t *block,
                                            uint64_t length, uint64_t *size) {
  return decompress_into(h, log, context, block, length, bp_cluster_context_get_buffer(context),
                         bp_cluster_context_get_buffer_size(context), size);
}

error_stack_t *bp_cluster_header_decompress_element(bp_cluster_header_t *h, log_t *log,
                                                    bp_cluster_context_t *context,
                                                    const uint8_t *element,
                                                    uint64_t element_length, uint64_t *size) {
  *size = 0;
  if (element_length <= 3)
    return es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", h->number);
  return bp_cluster_header_decompress(h, log, context, element + 4, element_length - 4, size);
}

namespace {

// A read of many blocklets whose hash checks are taken together: each
// blocklet is decompressed into a slot of the context (or left where it
// lies in the body) and its check and copy wait until the batch is full,
// then every digest is taken in one many-buffer call. Results are applied
// in request order and the first failure ends the read, so flags, logs,
// errors and the caller's buffers come out as a one-at-a-time read leaves
// them; a failure found before the hash (a damaged flag, a bad element) is
// applied only after the blocklets before it were settled.
struct batch_reader_t {
  struct pending_t {
    bp_cluster_read_request_t *request;
    const uint8_t *data;
    uint64_t length;
    bool hashed;  // false: a compressed block copied as it is
    bool from_compressed;
    uint32_t flags;  // the record's flags, handed out when it is settled
    bp_blocklet_hash_t expected;
    uint8_t digest[SF_MAX_WIDTH];
  };
  enum { kPending = 32 };

  bp_cluster_header_t *header;
  log_t *log;
  bp_cluster_context_t *context;
  uint64_t must_decompress;
  bool assert_on_failure;
  // Shared: other readers hold the same header, so nothing is written to
  // it (no flag, no log, no assertion); a failure is only returned, and
  // the caller reads again alone to leave its marks.
  bool shared = false;
  pending_t pending[kPending];
  uint32_t count = 0;
  uint32_t slots_used = 0;

  batch_reader_t(bp_cluster_header_t *h, log_t *l, bp_cluster_context_t *c, uint64_t mask)
      : header(h), log(l), context(c), must_decompress(mask),
        assert_on_failure(bp_settings_get(h->settings, BP_SETTING_VERIFY_BLOCKLETS_ON_READ) == 1) {}

  // Settles every pending read: digests, verdicts and copies in order.
  error_stack_t *flush() {
    sg_vector_record_t records[kPending];
    uint64_t n = 0;
    for (uint32_t k = 0; k < count; ++k)
      if (pending[k].hashed) records[n++] = {pending[k].data, pending[k].length, pending[k].digest};
    bp_cluster_context_hash_many(context, records, n);
    signature_t *signature = bp_cluster_context_get_signature(context);
    error_stack_t *e = nullptr;
    for (uint32_t k = 0; k < count && e == nullptr; ++k) {
      pending_t &p = pending[k];
      bp_cluster_read_request_t &r = *p.request;
      r.flags = p.flags;
      if (p.hashed && shared) {
        const uint64_t width = std::min<uint64_t>(sg_object_width(signature), header->blocklets->width_hash);
        if (memcmp(p.digest, bp_blocklet_hash_bytes(&p.expected), width) != 0) e = data_fault("9B044AE3");
        if (e != nullptr) break;
      } else if (p.hashed) {
        e = hash_verdict(header, log, r.blocklet_index, p.digest, sg_object_width(signature),
                         bp_blocklet_hash_bytes(&p.expected), p.from_compressed, assert_on_failure);
        if (e != nullptr) break;
        if (p.from_compressed) {
          RS_ASSERT(r.buffer_size >= p.length, "Buffer too small.");
          if (r.buffer_size < p.length) {
            e = data_fault("45AC5414");
            break;
          }
        }
      }
      // Decompressed in place already when the data lies in the buffer.
      if (p.data != r.buffer) memcpy(r.buffer, p.data, p.length);
      r.compressed = p.hashed ? 0 : 1;
      r.length = static_cast<uint32_t>(p.length);
    }
    count = 0;
    slots_used = 0;
    return e;
  }

  // A failure found before the hash: the pending reads are settled first,
  // and their failure wins; then the request (if any) gets its flags and
  // fail() applies this one's side effects.
  template <class F>
  error_stack_t *fail_after_pending(bp_cluster_read_request_t *r, uint32_t flags,
                                    error_stack_t *own, F fail) {
    error_stack_t *e = flush();
    if (e != nullptr) {
      es_free(own);
      return e;
    }
    if (r != nullptr) r->flags = flags;
    return fail(own);
  }

  error_stack_t *push(bp_cluster_read_request_t &r, const uint8_t *data, uint64_t length,
                      bool hashed, bool from_compressed, const bp_blocklet_hash_t &expected,
                      uint32_t flags, bool uses_slot) {
    pending_t &p = pending[count++];
    p.request = &r;
    p.data = data;
    p.length = length;
    p.hashed = hashed;
    p.from_compressed = from_compressed;
    p.flags = flags;
    p.expected = expected;
    if (uses_slot) ++slots_used;
    if (count == kPending || slots_used == bp_cluster_context_get_slot_count(context))
      return flush();
    return nullptr;
  }

  error_stack_t *add_decompressed(bp_cluster_read_request_t &r,
                                  const bp_cluster_blocklet_info_t &info, const uint8_t *segment,
                                  uint64_t segment_offset, uint64_t segment_length) {
    check_in_segment(info.offset, info.element_length, segment_offset, segment_length);
    if (!in_segment(info.offset, info.element_length, segment_offset, segment_length))
      return fail_after_pending(&r, info.flags, data_fault("45AC5413"), [](error_stack_t *e) { return e; });
    const uint8_t *element = segment + (info.offset - segment_offset);
    const bool in_place = fits_in_place(r, info, element);
    uint8_t *slot = in_place ? static_cast<uint8_t *>(r.buffer) - 4 : bp_cluster_context_get_slot(context, slots_used);
    uint64_t size = 0;
    error_stack_t *e = nullptr;
    if (info.element_length <= 3) {
      e = es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", header->number);
    } else if (in_place) {
      // The length word lands on the 4 bytes before the buffer: kept and
      // put back, whatever the decode did.
      uint8_t kept[4];
      memcpy(kept, slot, 4);
      e = decompress_into(header, log, context, element + 4, info.element_length - 4, slot, r.buffer_size + 4,
                          &size);
      memcpy(slot, kept, 4);
    } else {
      e = decompress_into(header, log, context, element + 4, info.element_length - 4, slot,
                          bp_cluster_context_get_buffer_size(context), &size);
    }
    if (e != nullptr)
      return fail_after_pending(&r, info.flags, e, [&](error_stack_t *own) {
        if (!shared && es_get_code(own) == ES_CODE_CORRUPTION)
          bp_cluster_header_set_flag(header, r.blocklet_index, BP_CLUSTER_BLOCKLET_DAMAGED, true);
        return own;
      });
    if (size < uint64_t{info.data_length} + 4)
      return fail_after_pending(&r, info.flags, nullptr, [&](error_stack_t *) {
        if (shared) return data_fault("F42968B5");
        return bp_cluster_header_check_length(header, log, r.blocklet_index, info.data_length, size);
      });
    return push(r, slot + 4, info.data_length, true, true, info.hash, info.flags, !in_place);
  }

  // Straight into the request's buffer when the caller lent the 4 bytes
  // before it and the block's own length says the buffer holds all it
  // decodes to; anything else (a damaged header too) goes through a slot.
  static bool fits_in_place(const bp_cluster_read_request_t &r, const bp_cluster_blocklet_info_t &info,
                            const uint8_t *element) {
    if (r.lead != 1 || info.element_length <= 4 || r.buffer_size < info.data_length) return false;
    uint64_t raw = 0, whole = 0;
    error_stack_t *e = compress_header_lengths(element + 4, info.element_length - 4, &raw, &whole);
    // A stored (uncompressed) body is copied whole: it must fit as well.
    const uint64_t room = r.buffer_size + 4;
    const bool fits = e == nullptr && raw == uint64_t{info.data_length} + 4 && raw <= room &&
                      whole >= COMPRESS_HEADER_SIZE && whole - COMPRESS_HEADER_SIZE <= room;
    es_free(e);
    return fits;
  }

  error_stack_t *add_compressed(bp_cluster_read_request_t &r, const bp_cluster_blocklet_info_t &info,
                                const uint8_t *segment, uint64_t segment_offset,
                                uint64_t segment_length, bool check) {
    RS_ASSERT(info.element_length >= 4, "Serialised blocklet length is too small.");
    RS_ASSERT(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED, "Blocklet is not compressed.");
    RS_ASSERT(r.buffer_size >= info.element_length - uint64_t{4}, "Buffer too small.");
    check_in_segment(info.offset, info.element_length, segment_offset, segment_length);
    if (info.element_length < 4 || r.buffer_size < info.element_length - uint64_t{4} ||
        !in_segment(info.offset, info.element_length, segment_offset, segment_length))
      return fail_after_pending(&r, info.flags, data_fault("88A854F5"), [](error_stack_t *e) { return e; });
    const uint8_t *block = segment + (info.offset - segment_offset) + 4;
    const uint64_t length = info.element_length - uint64_t{4};
    if (check) {
      error_stack_t *e = bp_compressed_block_check(log, block, length, uint64_t{info.data_length} + 4);
      if (e != nullptr)
        return fail_after_pending(&r, info.flags, e, [&](error_stack_t *own) {
          es_free(own);
          error_stack_t *f = data_fault("0x88A854F4");
          if (shared) return f;
          bp_cluster_header_set_flag(header, r.blocklet_index, BP_CLUSTER_BLOCKLET_DAMAGED, true);
          if (assert_on_failure) {
            es_print_stderr(f);
            RS_FAIL("Blocklet CRC check has failed.");
          }
          return f;
        });
    }
    return push(r, block, length, false, false, info.hash, info.flags, false);
  }

  error_stack_t *add_plain(bp_cluster_read_request_t &r, const bp_cluster_blocklet_info_t &info,
                           const uint8_t *segment, uint64_t segment_offset, uint64_t segment_length,
                           bool check) {
    RS_ASSERT(r.buffer_size >= info.data_length, "Buffer too small.");
    check_in_segment(info.offset, info.element_length, segment_offset, segment_length);
    RS_ASSERT(!(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED), "Blocklet is compressed.");
    RS_ASSERT(info.element_length >= info.data_length, "Serialised blocklet length is too small.");
    if (r.buffer_size < info.data_length || info.element_length < uint64_t{info.data_length} + 4 ||
        !in_segment(info.offset, info.element_length, segment_offset, segment_length))
      return fail_after_pending(&r, info.flags, data_fault("9B044AE4"), [](error_stack_t *e) { return e; });
    const uint8_t *data = segment + (info.offset - segment_offset) + 4;
    // Unchecked, it is copied as it lies; push with hashed false would mark
    // it compressed, so copy it once the reads before it are settled.
    if (!check) {
      error_stack_t *e = flush();
      if (e != nullptr) return e;
      r.flags = info.flags;
      memcpy(r.buffer, data, info.data_length);
      r.compressed = 0;
      r.length = info.data_length;
      return nullptr;
    }
    return push(r, data, info.data_length, true, false, info.hash, info.flags, false);
  }

  // One request out of the body bytes [segment_offset, + segment_length).
  error_stack_t *add(bp_cluster_read_request_t &r, const uint8_t *segment, uint64_t segment_offset,
                     uint64_t segment_length, bool again) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(header, r.blocklet_index, &info);
    if (info.flags & BP_CLUSTER_BLOCKLET_DAMAGED)
      return fail_after_pending(&r, info.flags, data_fault("0x45AC5412"), [](error_stack_t *e) { return e; });
    if (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
      uint32_t algorithm = COMPRESS_NO_ALGORITHM;
      if (info.element_length > 4 &&
          in_segment(info.offset, info.element_length, segment_offset, segment_length))
        algorithm = compress_header_algorithm(segment + (info.offset - segment_offset) + 4,
                                              info.element_length - 4);
      const bool decompress = algorithm < 1 || algorithm > 10 ||
                              (must_decompress >> (algorithm - 1) & 1) != 0;
      return decompress ? add_decompressed(r, info, segment, segment_offset, segment_length)
                        : add_compressed(r, info, segment, segment_offset, segment_length, !again);
    }
    return add_plain(r, info, segment, segment_offset, segment_length, !again);
  }
};

// A context of its own when the caller gave none.
struct own_context_t {
  bp_cluster_context_t *own = nullptr;
  bp_cluster_context_t *context;
  own_context_t(bp_cluster_header_t *h, bp_cluster_context_t *given) : context(given) {
    if (context == nullptr) context = own = bp_cluster_context_create(h->settings, h->states);
  }
  ~own_context_t() {
    if (own != nullptr) bp_cluster_context_destroy(own);
  }
};

}  // namespace

error_stack_t *bp_cluster_header_read_blocklets(bp_cluster_header_t *h, log_t *log,
                                                uint64_t must_decompress,
                                                bp_cluster_context_t *context,
                                                const uint8_t *segment, uint64_t segment_offset,
                                                uint64_t segment_length,
                                                bp_cluster_read_request_t *requests,
                                                uint32_t count, bool shared) {
  bp_cluster_header_check(h);
  own_context_t c(h, context);
  batch_reader_t reader(h, log, c.context, must_decompress);
  reader.shared = shared;
  std::stable_sort(requests, requests + count,
                   [](const bp_cluster_read_request_t &a, const bp_cluster_read_request_t &b) {
                     return a.blocklet_index < b.blocklet_index;
                   });
  int64_t previous = -1;
  for (uint32_t k = 0; k < count; ++k) {
    const bool again = previous == int64_t{requests[k].blocklet_index};
    previous = requests[k].blocklet_index;
    error_stack_t *e = reader.add(requests[k], segment, segment_offset, segment_length, again);
    if (e != nullptr) return e;
  }
  return reader.flush();
}

error_stack_t *bp_cluster_header_read_listed(bp_cluster_header_t *h, log_t *log,
                                             uint64_t must_decompress,
                                             bp_cluster_context_t *context,
                                             bp_cluster_segment_fn find, void *argument,
                                             bp_cluster_read_request_t *requests,
                                             const uint32_t *list, uint32_t count) {
  bp_cluster_header_check(h);
  own_context_t c(h, context);
  batch_reader_t reader(h, log, c.context, must_decompress);
  for (uint32_t k = 0; k < count; ++k) {
    bp_cluster_read_request_t &r = requests[list[k]];
    uint64_t segment_offset = 0, segment_length = 0;
    const uint8_t *segment = nullptr;
    error_stack_t *e = find(argument, h, r.blocklet_index, &segment, &segment_offset, &segment_length);
    if (e != nullptr) return reader.fail_after_pending(nullptr, 0, e, [](error_stack_t *own) { return own; });
    e = reader.add(r, segment, segment_offset, segment_length, false);
    if (e != nullptr) return e;
  }
  return reader.flush();
}

// For callers that batch their own digests (the cluster verify).

error_stack_t *bp_cluster_header_check_digest(bp_cluster_header_t *h, log_t *log, uint32_t i,
                                             const uint8_t *digest, uint64_t digest_width,
                                             const uint8_t *expected_hash, bool from_compressed,
                                             bool assert_on_failure) {
  return hash_verdict(h, log, i, digest, digest_width, expected_hash, from_compressed, assert_on_failure);
}

error_stack_t *bp_cluster_header_decompress_element_to(bp_cluster_header_t *h, log_t *log,
                                                       bp_cluster_context_t *context,
                                                       const uint8_t *element, uint64_t element_length,
                                                       uint8_t *out, uint64_t *size) {
  *size = 0;
  if (element_length <= 3)
    return es_new(ES_CODE_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.", h->number);
  return decompress_into(h, log, context, element + 4, element_length - 4, out,
                         bp_cluster_context_get_buffer_size(context), size);
}
