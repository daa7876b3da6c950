// bp_blob_tag: the name of one stored BLOB, a width of 0 to 32 bytes and the
// bytes, with its hexadecimal text form (two upper-case digits per byte) and
// its serialised form (the width byte, then the bytes).
//
// A tag is either allocated (bp_blob_tag_create / _destroy) or embedded in
// another record (bp_blob_tag_init / _finalise). Every operation checks the
// tag's magics first; a bad tag or a width above 32 is an assertion. Only
// bp_blob_tag_deserialise reads outside input, and it reports a short buffer
// or a width byte above 32 as an error stack. No lock: one thread at a time.
#pragma once

#include <cstdint>

struct error_stack_t;

enum : uint32_t {
  BP_BLOB_TAG_MAGIC1 = 0xD5247490u,
  BP_BLOB_TAG_MAGIC2 = 0xE7EA8144u,
  BP_BLOB_TAG_MAGIC1_DEAD = 0x2ADB8B6Fu,
  BP_BLOB_TAG_MAGIC2_DEAD = 0x18157EBBu,
};

enum { BP_BLOB_TAG_MAX_WIDTH = 32 };

struct bp_blob_tag_t {
  uint32_t magic1;
  uint8_t bytes[BP_BLOB_TAG_MAX_WIDTH];  // only the first width bytes mean anything
  uint64_t width;
  uint32_t magic2;
};

void bp_blob_tag_check(const bp_blob_tag_t *tag);

// A null source gives width zero bytes.
bp_blob_tag_t *bp_blob_tag_create(const void *bytes, uint64_t width);
void bp_blob_tag_init(bp_blob_tag_t *tag, const void *bytes, uint64_t width);
void bp_blob_tag_set(bp_blob_tag_t *tag, const void *bytes, uint64_t width);
bp_blob_tag_t *bp_blob_tag_copy(const bp_blob_tag_t *tag);
void bp_blob_tag_finalise(bp_blob_tag_t *tag);
void bp_blob_tag_destroy(bp_blob_tag_t *tag);

uint64_t bp_blob_tag_get_width(const bp_blob_tag_t *tag);
const uint8_t *bp_blob_tag_get_bytes(const bp_blob_tag_t *tag);
bool bp_blob_tag_equal(const bp_blob_tag_t *a, const bp_blob_tag_t *b);

// On raw tag bytes (the BLOB tree keeps tags that way).
int bp_blob_tag_bytes_compare(const void *a, const void *b, uint64_t n);
bool bp_blob_tag_bytes_equal(const void *a, const void *b, uint64_t n);

// out holds 2 x width + 1 bytes; the text is NUL-terminated.
void bp_blob_tag_to_ascii(const bp_blob_tag_t *tag, char *out);
void bp_hex_encode(const void *bytes, uint64_t n, char *out);

uint64_t bp_blob_tag_serialised_length(const bp_blob_tag_t *tag);
// length must be exactly width + 1.
void bp_blob_tag_serialise(const bp_blob_tag_t *tag, void *out, uint64_t length, uint64_t *used);
// Initialises the storage from in; code -1 for a buffer shorter than its
// width byte says or a width byte above 32.
error_stack_t *bp_blob_tag_deserialise(bp_blob_tag_t *tag, const void *in, uint64_t length,
                                       uint64_t *used);
