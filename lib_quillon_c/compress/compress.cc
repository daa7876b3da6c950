// Compression objects and the codec table (see compress.h).
#include "lib_quillon_c/compress/compress.h"

#include <cinttypes>
#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "lib_quillon_c/compress/compress_bzip2.h"
#include "lib_quillon_c/compress/compress_gzip.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/compress/compress_lzjb.h"
#include "lib_quillon_c/compress/compress_null.h"
#include "lib_quillon_c/compress/compress_rlc.h"
#include "lib_quillon_c/compress/compress_toofast.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

// Turns one input buffer into one block, a fixed-size header followed by a body, and turns such a
// block back into data. Everything is driven by the kCodecs table: a compressor looks up the
// algorithm stored in its object, a decompressor the one named in the block's header.
// compress_transform is the common entry; it checks the object and buffers, then runs
// compress_block or decompress_block according to the object's mode. The one-block functions wrap
// it with a temporary object. Misuse is reported through CO_FAIL and also returned as an error,
// where a null error means success.
#define CO_FAIL(...) rs_assertion_failed("lib_quillon_c/compress", "", __LINE__, __VA_ARGS__)

namespace {

const size_t kHeader = COMPRESS_HEADER_SIZE;

// The codec signature has no level parameter, so each gzip level needs its own adapter. This one
// lets zlib choose its default trade-off.
bool gzip_default(const uint8_t *in, size_t n, uint8_t *out, size_t capacity, size_t *length) {
  return cf_gzip_compress(Z_DEFAULT_COMPRESSION, in, n, out, capacity, length);
}

// Level 1 is zlib's fastest setting. The output is decoded by the same function as that of
// gzip_default.
bool gzip_fast(const uint8_t *in, size_t n, uint8_t *out, size_t capacity, size_t *length) {
  return cf_gzip_compress(1, in, n, out, capacity, length);
}

// zlibVersion reports the library in use at run time, which can differ from the header this was
// compiled against.
const char *linked_zlib_version() { return zlibVersion(); }
const char *linked_bzip2_version() { return BZ2_bzlibVersion(); }

// Each row holds id, short name, description, version function, compressor and decompressor, and
// fills exactly one of description and version function. A null compressor makes compress_block
// store the data as it is. A null decompressor makes decompress_block fail, except for
// COMPRESS_NONE, whose body is copied before the decompressor is looked at.
const compress_codec_t kCodecs[] = {
    {COMPRESS_NONE, "None", "No compression algorithm", nullptr, nullptr, nullptr},
    {COMPRESS_RLC, "RLC", "RLC", nullptr, cf_rlc_compress, cf_rlc_decompress},
    {COMPRESS_GZIP, "GZip", nullptr, linked_zlib_version, gzip_default, cf_gzip_decompress},
    {COMPRESS_BZIP2, "BZip2", nullptr, linked_bzip2_version, cf_bzip2_compress,
     cf_bzip2_decompress},
    {COMPRESS_FAST_GZIP, "FastGZip", nullptr, linked_zlib_version, gzip_fast,
     cf_gzip_decompress},
    {COMPRESS_NULL, "Null", "Null compression algorithm", nullptr, cf_null_compress, nullptr},
    {COMPRESS_LZ_JB, "LZJB", "LZJB", nullptr, cf_lzjb_compress, cf_lzjb_decompress},
    {COMPRESS_TOOFAST, "Toofast", "Toofast", nullptr, cf_toofast_compress, cf_toofast_decompress},
    {COMPRESS_PLAYBACK_LZ_JB, "Playback LZJB", "Playback LZJB", nullptr, cf_playback_compress,
     cf_playback_decompress},
};

// Tests for null before reading the two marks that compress_new_decompressor sets. Callers must
// still handle false themselves, because the code goes on after CO_FAIL.
bool object_ok(const compress_t *object) {
  if (object == nullptr) {
    CO_FAIL("Object is NULL.");
    return false;
  }
  if (object->mag1 != COMPRESS_MAG1) {
    CO_FAIL("Mag1.");
    return false;
  }
  if (object->mag2 != COMPRESS_MAG2) {
    CO_FAIL("Mag2.");
    return false;
  }
  return true;
}

// Also the answer to null pointers, overlapping buffers and a bad header version, so its code,
// shared with damaged blocks, does not by itself tell bad data from a wrong call.
error_stack_t *bad_object() {
  return es_new(COMPRESS_ERR_DAMAGED, "Invalid compression object.");
}

// The reference tells the two callers in decompress_block apart: one is for a stored body, the
// other for a compressed one.
error_stack_t *too_small(const char *reference) {
  error_stack_t *error = es_new(COMPRESS_ERR_DESTINATION, "Internal reference #%s.", reference);
  es_add(error, "Destination buffer is too small.");
  return error;
}

// Equal start addresses count as overlap, even for empty buffers.
bool overlap(const void *a, size_t a_length, const void *b, size_t b_length) {
  const uint8_t *p = static_cast<const uint8_t *>(a);
  const uint8_t *q = static_cast<const uint8_t *>(b);
  // Ranges are half-open, so buffers that merely touch pass: 10 bytes at 100 and a buffer at 110
  // do not overlap, while one at 109 does.
  return p == q || (p < q + b_length && q < p + a_length);
}

// Tries the codec first and falls back to a stored block, so incompressible input is not an error
// as long as the output holds kHeader + n bytes.
error_stack_t *compress_block(const compress_t *object, uint32_t version, const uint8_t *in,
                              size_t n, uint8_t *out, size_t capacity, size_t *output_length) {
  if (version != 2 && version != 3) {
    CO_FAIL("Invalid compress header version specified.");
    return bad_object();
  }
  // Must come before the subtractions capacity - kHeader below, which are unsigned and would wrap
  // to a huge size.
  if (capacity < kHeader) {
    error_stack_t *error = es_new(COMPRESS_ERR_DESTINATION, "Internal reference #3B0F3DB3.");
    es_add(error, "Destination buffer is too small: %" PRIu64 " vs %" PRIu64 ".", (uint64_t)n,
           (uint64_t)capacity);
    return error;
  }
  // Both lengths of a header are 32-bit.
  if (n > UINT32_MAX) {
    return es_new(COMPRESS_ERR_DESTINATION, "Block of %" PRIu64 " bytes is too long to compress.",
                  (uint64_t)n);
  }
  uint32_t algorithm = object->algorithm;
  const compress_codec_t *codec = compress_codec_find(algorithm);
  compress_header_t header;
  // Empty input skips the codec and becomes a stored block of just a header, kHeader bytes long.
  if (n > 0 && codec != nullptr && codec->compress != nullptr) {
    size_t body = 0;
    // The compressed form is kept only if header and body together are shorter than the input. A
    // body of n - kHeader bytes gives a total of exactly n, gains nothing and is dropped. A codec
    // that fails, for instance for lack of room, is no error here either.
    if (codec->compress(in, n, out + kHeader, capacity - kHeader, &body) &&
        body <= capacity - kHeader && kHeader + body < n) {
      // The header can be filled only now, since it takes the finished body and its length.
      compress_header_init(&header, version, algorithm, 0);
      compress_header_fill(&header, version, true, algorithm == COMPRESS_RLC, true, in,
                           uint32_t(n), out + kHeader, uint32_t(body));
      compress_header_write(&header, out);
      compress_header_clear(&header);
      *output_length = kHeader + body;
      return nullptr;
    }
  }
  // A capacity that was enough for a compressed result may be too small here, so whether a call
  // succeeds can depend on how well the data compresses.
  if (capacity - kHeader < n) {
    error_stack_t *error = es_new(COMPRESS_ERR_DESTINATION, "Internal reference #DB3A5350.");
    es_add(error, "Destination buffer size %" PRIu64 " is insufficient for compressed output size %" PRIu64 ".",
           (uint64_t)capacity, (uint64_t)(kHeader + n));
    return error;
  }
  // Overwrites whatever an abandoned codec run left behind the header. memcpy needs separate
  // buffers, which compress_transform has checked.
  memcpy(out + kHeader, in, n);
  compress_header_init(&header, version, COMPRESS_NONE, 0);
  compress_header_fill(&header, version, false, false, false, in, uint32_t(n), in, uint32_t(n));
  compress_header_write(&header, out);
  compress_header_clear(&header);
  *output_length = kHeader + n;
  return nullptr;
}

// The core of an algorithm id, made on first use; null for an unknown id.
compress_core_t *decompressor_core(compress_t *object, uint32_t algorithm) {
  // The id comes from the block being read, so it must be found in the table before it is used as
  // an index into cores.
  if (compress_codec_find(algorithm) == nullptr) return nullptr;
  if (object->cores[algorithm] == nullptr)
    object->cores[algorithm] = compress_core_new(algorithm, false);
  return object->cores[algorithm];
}

// The caller initialises header and clears it afterwards, on errors too, which lets every failure
// here simply return.
error_stack_t *decompress_block(compress_t *object, const uint8_t *in, size_t m,
                                compress_header_t *header, uint8_t *out, size_t capacity,
                                size_t *output_length) {
  // Parsing comes first because m - kHeader below is unsigned and would wrap for a block shorter
  // than a header.
  error_stack_t *error = compress_header_parse(header, in, m, true);
  if (error != nullptr) return error;
  bool checked = false;
  error = compress_header_check_body(header, in + kHeader, m - kHeader, &checked);
  if (error != nullptr) return error;
  uint32_t algorithm = header->algorithm;
  if (decompressor_core(object, algorithm) == nullptr)
    return es_new(COMPRESS_ERR_UNKNOWN_ALGORITHM, "Unknown compression algorithm (%u).",
                  algorithm);
  const uint8_t *body = in + kHeader;
  // A stored body is bounded by body_length and needs no codec; the compressed path below is
  // bounded by raw_length, the size after decoding.
  if (algorithm == COMPRESS_NONE) {
    if (capacity < header->body_length) return too_small("6741931E");
    memcpy(out, body, header->body_length);
    *output_length = header->body_length;
    return nullptr;
  }
  // A damaged block reads as code 1; bytes the body checksum proved intact
  // that still fail point at the codec (code 2).
  int32_t code = checked ? COMPRESS_ERR_UNDECODABLE : COMPRESS_ERR_DAMAGED;
  // The decoder is given raw_length, not capacity, as its output size, so this test is what keeps
  // that size within the caller's buffer.
  if (capacity < header->raw_length) return too_small("1624F11B");
  // The run-length decoder may stop short of the raw length; only the raw
  // checksum every such block carries shows it, so a block without one
  // would pass the unwritten tail of the output off as data.
  if (algorithm == COMPRESS_RLC && !header->has_raw_checksum)
    return es_new(COMPRESS_ERR_DAMAGED, "Decompression failed.");
  const compress_codec_t *codec = compress_codec_find(algorithm);
  if (codec->decompress == nullptr ||
      !codec->decompress(body, header->body_length, out, header->raw_length))
    return es_new(code, "Decompression failed.");
  // The decoded bytes are already in out when this check fails, so the caller must not use the
  // buffer after an error. The code is replaced so that a checksum mismatch and a decoder failure
  // on the same block report alike.
  error = compress_header_check_raw(header, out, header->raw_length);
  if (error != nullptr) {
    es_set_code(error, code);
    return error;
  }
  *output_length = header->raw_length;
  return nullptr;
}

}  // namespace

// Returns a pointer into the static table, never to be freed, or null for an unknown id. Callers
// rely on that null as their validity test.
const compress_codec_t *compress_codec_find(uint32_t id) {
  for (const compress_codec_t &codec : kCodecs)
    if (codec.algorithm == id) return &codec;
  return nullptr;
}

compress_core_t *compress_core_new(uint32_t algorithm, bool for_compression) {
  compress_core_t *core = static_cast<compress_core_t *>(mem_alloc(sizeof(compress_core_t)));
  core->algorithm = algorithm;
  core->parameter = 0;
  core->for_compression = for_compression;
  return core;
}

void compress_core_free(compress_core_t *core) { mem_free(core); }

// The header version is checked but not kept; the version given to each compress_transform call is
// the one that goes into the block.
compress_t *compress_new(uint32_t algorithm, uint32_t header_version) {
  if (header_version != 2 && header_version != 3) {
    CO_FAIL("Invalid compress header version specified.");
    return nullptr;
  }
  if (compress_codec_find(algorithm) == nullptr) {
    // Called only for its CO_FAIL report; the null return is what tells the caller.
    compress_check_algorithm(algorithm);
    return nullptr;
  }
  compress_t *object = compress_new_decompressor();
  object->mode = 1;
  object->algorithm = algorithm;
  object->cores[algorithm] = compress_core_new(algorithm, true);
  return object;
}

// Also the first step of compress_new, which then changes the mode and algorithm. Zeroing the
// object leaves all cores null, the state in which decompressor_core creates them on demand.
compress_t *compress_new_decompressor(void) {
  compress_t *object = static_cast<compress_t *>(mem_alloc(sizeof(compress_t)));
  memset(object, 0, sizeof *object);
  object->mag1 = COMPRESS_MAG1;
  object->mode = 0;
  object->algorithm = COMPRESS_NO_ALGORITHM;
  object->mag2 = COMPRESS_MAG2;
  return object;
}

// Releases the cores with the object, so a core pointer taken from it ends here too.
void compress_free(compress_t *object) {
  if (!object_ok(object)) return;
  for (compress_core_t *&core : object->cores) {
    compress_core_free(core);
    core = nullptr;
  }
  // The marks must change before mem_free, as the object may not be touched afterwards.
  object->mag1 = COMPRESS_MAG1_FREED;
  object->mag2 = COMPRESS_MAG2_FREED;
  mem_free(object);
}

bool compress_is_compressor(const compress_t *object) {
  return object_ok(object) && object->mode == 1;
}

// Reads the object without checking its marks, so null is not reported. Null and a decompressor
// both give COMPRESS_NO_ALGORITHM.
uint32_t compress_get_algorithm(const compress_t *object) {
  return object != nullptr ? object->algorithm : COMPRESS_NO_ALGORITHM;
}

error_stack_t *compress_transform(compress_t *object, uint32_t header_version, const void *input,
                                  size_t input_length, void *output, size_t capacity,
                                  size_t *output_length) {
  // Cleared before any check and set again only on success, so a failed call leaves 0 here.
  if (output_length != nullptr) *output_length = 0;
  if (!object_ok(object)) return bad_object();
  if (input == nullptr || output == nullptr || output_length == nullptr) {
    CO_FAIL("Pointers are NULL.");
    return bad_object();
  }
  // Compares against the full capacity, not the bytes finally written, because the output length
  // is not known yet.
  if (overlap(input, input_length, output, capacity)) {
    CO_FAIL("Compress and decompress buffers overlap.");
    return bad_object();
  }
  const uint8_t *in = static_cast<const uint8_t *>(input);
  uint8_t *out = static_cast<uint8_t *>(output);
  size_t length = 0;
  error_stack_t *error;
  // Any mode other than 1 decompresses; header_version is then ignored, which is why
  // decompress_one_block can pass 0.
  if (object->mode == 1) {
    error = compress_block(object, header_version, in, input_length, out, capacity, &length);
  } else {
    compress_header_t header;
    compress_header_init(&header, 0, COMPRESS_NO_ALGORITHM, 1);
    error = decompress_block(object, in, input_length, &header, out, capacity, &length);
    compress_header_clear(&header);
  }
  if (error == nullptr) *output_length = length;
  return error;
}

error_stack_t *compress_one_block(uint32_t algorithm, uint32_t header_version, const void *input,
                                  size_t input_length, void *output, size_t capacity,
                                  size_t *output_length) {
  if (output_length != nullptr) *output_length = 0;
  if (input == nullptr || output == nullptr || output_length == nullptr) {
    CO_FAIL("Pointer is NULL.");
    return bad_object();
  }
  compress_t *object = compress_new(algorithm, header_version);
  if (object == nullptr) return bad_object();
  error_stack_t *error = compress_transform(object, header_version, input, input_length, output,
                                            capacity, output_length);
  // The error is returned after the object is gone, so it must not refer to the object.
  compress_free(object);
  return error;
}

error_stack_t *decompress_one_block(const void *input, size_t input_length, void *output,
                                    size_t capacity, size_t *output_length) {
  if (output_length != nullptr) *output_length = 0;
  if (input == nullptr || output == nullptr || output_length == nullptr) {
    CO_FAIL("Pointer is NULL.");
    return bad_object();
  }
  compress_t *object = compress_new_decompressor();
  error_stack_t *error =
      compress_transform(object, 0, input, input_length, output, capacity, output_length);
  compress_free(object);
  return error;
}

// Works with an object of either mode, since only its marks are looked at, and decodes nothing.
error_stack_t *compress_check_block(const compress_t *object, const void *block, size_t length) {
  if (!object_ok(object)) return bad_object();
  return compress_header_check(block, length);
}

namespace {

// The checks of decompress_block up to its copy of a stored body; without
// the body (body false) only a header that asks for no body checksum can
// pass them.
bool stored_layout(const uint8_t *in, size_t length, bool body, size_t capacity, size_t *offset,
                   size_t *data_length) {
  compress_header_t header;
  compress_header_init(&header, 0, COMPRESS_NO_ALGORITHM, 1);
  error_stack_t *e = compress_header_parse(&header, in, length, true);
  bool ok = e == nullptr;
  if (ok && body) {
    // The null argument drops the answer whether a checksum was compared; decompress_block needs
    // it only to choose an error code for compressed bodies.
    e = compress_header_check_body(&header, in + kHeader, length - kHeader, nullptr);
    ok = e == nullptr;
  } else if (ok) {
    ok = !header.has_body_checksum;
  }
  // Applies the same capacity limit as decompress_block, so data that would not fit the caller's
  // buffer is refused here as well. On false, offset and data_length stay untouched.
  const bool stored = ok && header.algorithm == COMPRESS_NONE && capacity >= header.body_length;
  es_free(e);
  if (stored) {
    *offset = kHeader;
    *data_length = header.body_length;
  }
  compress_header_clear(&header);
  return stored;
}

}  // namespace

bool compress_stored_data(const void *block, size_t length, size_t capacity, size_t *offset,
                          size_t *data_length) {
  return stored_layout(static_cast<const uint8_t *>(block), length, true, capacity, offset,
                       data_length);
}

bool compress_stored_head(const void *head, size_t length, size_t capacity, size_t *offset,
                          size_t *data_length) {
  return stored_layout(static_cast<const uint8_t *>(head), length, false, capacity, offset,
                       data_length);
}

// Returns 0 for known and unknown ids alike; an unknown one shows only through CO_FAIL.
uint32_t compress_check_algorithm(uint32_t id) {
  if (compress_codec_find(id) == nullptr) CO_FAIL("Unknown compression function.");
  return 0;
}

// A plain bound on the number; whether a codec exists for the id is answered by
// compress_codec_find.
bool compress_algorithm_in_range(uint32_t id) { return id < COMPRESS_CORE_SLOTS; }

const char *compress_algorithm_short_name(uint32_t id) {
  const compress_codec_t *codec = compress_codec_find(id);
  return codec != nullptr ? codec->short_name : nullptr;
}

const char *compress_algorithm_description(uint32_t id) {
  const compress_codec_t *codec = compress_codec_find(id);
  if (codec == nullptr) return nullptr;
  // The version function goes first because the rows that have one, the gzip and bzip2 codecs,
  // carry a null description.
  return codec->version != nullptr ? codec->version() : codec->description;
}

// Matches the whole short name without regard to case, so "fastgzip" gives COMPRESS_FAST_GZIP and
// not COMPRESS_GZIP. Null and unknown names give COMPRESS_NO_ALGORITHM without a CO_FAIL report.
uint32_t compress_algorithm_from_name(const char *name) {
  if (name == nullptr) return COMPRESS_NO_ALGORITHM;
  for (const compress_codec_t &codec : kCodecs)
    if (rs_string_equal(name, codec.short_name, rs_case_insensitive)) return codec.algorithm;
  return COMPRESS_NO_ALGORITHM;
}
