// Compression objects and the codec table.
//
// A compressor is made for one algorithm and turns a buffer into one block
// (compress_header.h), falling back to a stored block whenever compression
// does not gain more than the header's 32 bytes; with an output capacity of
// at least input length + 32 it never fails. A decompressor takes blocks of
// any algorithm and header version, checks every checksum the header carries
// and restores the data. Decompression error codes: 1 the stored bytes are
// damaged, 2 they were intact but did not decode, 3 the output is too small,
// 4 the block is not recognised, 5 unknown algorithm.
//
// REQUIRES: one thread at a time per object (a decompressor adds cores as
// blocks of new algorithms arrive). The table functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack_t;

// Algorithm ids (5 and 8 have no algorithm).
enum : uint32_t {
  COMPRESS_NONE = 0,
  COMPRESS_RLC = 1,
  COMPRESS_GZIP = 2,
  COMPRESS_BZIP2 = 3,
  COMPRESS_FAST_GZIP = 4,
  COMPRESS_NULL = 6,
  COMPRESS_LZ_JB = 7,
  COMPRESS_TOOFAST = 9,
  COMPRESS_PLAYBACK_LZ_JB = 10,
  COMPRESS_NO_ALGORITHM = 11,  // unknown name, a decompressor's algorithm
};

enum : uint32_t {
  COMPRESS_CORE_SLOTS = 11,  // ids 0..10
  COMPRESS_MAG1 = 0x9F4377C0u,
  COMPRESS_MAG2 = 0xA48DE218u,
  COMPRESS_MAG1_FREED = 0x60BC883Fu,
  COMPRESS_MAG2_FREED = 0x5B721DE7u,
};

// Codec contract. compress: true when the whole input was encoded into at
// most capacity bytes, with the encoded length in *output_length; false when
// it did not fit or the codec refused (called only for non-empty input).
// decompress: true when the body decoded into the output, whose capacity is
// exactly the raw length the header gives.
typedef bool (*compress_codec_compress_fn)(const uint8_t *input, size_t input_length,
                                           uint8_t *output, size_t capacity,
                                           size_t *output_length);
typedef bool (*compress_codec_decompress_fn)(const uint8_t *body, size_t body_length,
                                             uint8_t *output, size_t raw_length);

// One row of the codec table. The description is the text, or, when version
// is set, what version() answers (the linked library's version text).
struct compress_codec_t {
  uint32_t algorithm;
  const char *short_name;
  const char *description;
  const char *(*version)(void);
  compress_codec_compress_fn compress;      // null: always a stored block
  compress_codec_decompress_fn decompress;  // null: nothing to decode
};

// The row of a known id (0, 1, 2, 3, 4, 6, 7, 9, 10), else null.
const compress_codec_t *compress_codec_find(uint32_t id);

struct compress_core_t {
  uint32_t algorithm;
  uint32_t parameter;  // always 0
  uint8_t for_compression;
};

compress_core_t *compress_core_new(uint32_t algorithm, bool for_compression);
void compress_core_free(compress_core_t *core);

struct compress_t {
  uint32_t mag1;
  uint8_t mode;  // 1 compressor, 0 decompressor
  uint32_t algorithm;  // 11 for a decompressor
  compress_core_t *cores[COMPRESS_CORE_SLOTS];
  uint32_t mag2;
};

// version must be 2 or 3 and algorithm a known id (assertions).
compress_t *compress_new(uint32_t algorithm, uint32_t header_version);
compress_t *compress_new_decompressor(void);
void compress_free(compress_t *object);
bool compress_is_compressor(const compress_t *object);
uint32_t compress_get_algorithm(const compress_t *object);

// Compresses (the version names the header to write) or decompresses one
// block. Buffers must be non-null and must not overlap. *output_length is 0
// on every failure.
error_stack_t *compress_transform(compress_t *object, uint32_t header_version, const void *input,
                                  size_t input_length, void *output, size_t capacity,
                                  size_t *output_length);
// The same through a temporary object.
error_stack_t *compress_one_block(uint32_t algorithm, uint32_t header_version, const void *input,
                                  size_t input_length, void *output, size_t capacity,
                                  size_t *output_length);
error_stack_t *decompress_one_block(const void *input, size_t input_length, void *output,
                                    size_t capacity, size_t *output_length);
// compress_header_check on the block.
error_stack_t *compress_check_block(const compress_t *object, const void *block, size_t length);
// Where the data of a stored (not compressed) block lies inside it: true
// with *offset and *data_length when decompressing the block into capacity
// bytes would succeed and give exactly those bytes, so that a reader may
// take them in place; false otherwise (decompress it then, for its data or
// its error).
bool compress_stored_data(const void *block, size_t length, size_t capacity, size_t *offset,
                          size_t *data_length);
// The same answer from the block's first COMPRESS_HEADER_SIZE bytes alone
// (head), for a block of `length` bytes whose body is still to come, so that
// the body can be read straight to where its data belongs; false also when
// the header asks for a body checksum, which only the body can answer.
bool compress_stored_head(const void *head, size_t length, size_t capacity, size_t *offset,
                          size_t *data_length);

// Asserts "Unknown compression function." unless the id is known; returns
// the algorithm's parameter (0 for all).
uint32_t compress_check_algorithm(uint32_t id);
bool compress_algorithm_in_range(uint32_t id);  // id <= 10
// Null for 5, 8 and ids above 10.
const char *compress_algorithm_short_name(uint32_t id);
const char *compress_algorithm_description(uint32_t id);
// Case-insensitive match with the short names; 11 when none matches.
uint32_t compress_algorithm_from_name(const char *name);
