// Signature registry: every checksum and hash of the library by id (0..25),
// each described by one static signature_table_t row, and signature_t, one
// running computation of such a function over a stream of bytes.
//
// Callers may rely on: answers are sgi_width bytes (checksums most
// significant byte first, MD4/MD5/Tiger words least significant byte first,
// SHA and Snefru words most significant byte first); retrieving never ends
// the computation (feed, answer, feed more, answer again); text answers are
// upper-case hexadecimal. Every misuse (bad id, bad object, failed self
// test) is an assertion, never an error value.
//
// A signature_t is used by one thread at a time; different objects may run
// in different threads. The rows are shared read-only data. sg_vector may
// reorder the caller's record array (the md5 row sorts it, longest first):
// read each result only through its record's `out`.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

enum : uint32_t {
  SF_ADLER = 0,
  SF_CRC32 = 1,
  SF_CRC32C = 2,
  SF_COLLISION = 3,
  SF_FLETCHER = 4,
  SF_IPC = 5,
  SF_LEN = 6,
  SF_MD2 = 7,
  SF_MD4 = 8,
  SF_MD5 = 9,
  SF_PARTIAL_COLLISION = 10,
  SF_PLAYBACK_MD5 = 11,
  SF_RANDOM = 12,
  SF_CHKQZ1 = 13,
  SF_SHA0 = 14,
  SF_SHA1 = 15,
  SF_SNEFRU44 = 16,
  SF_SNEFRU48 = 17,
  SF_SNEFRU84 = 18,
  SF_SNEFRU88 = 19,
  SF_SUM1 = 20,
  SF_SUM2 = 21,
  SF_SUM4 = 22,
  SF_TIGER192 = 23,
  SF_TIGER160 = 24,
  SF_SHA256 = 25,
  SF_ID_COUNT = 26,
  SF_MAX_WIDTH = 32,
};

enum : uint32_t {
  SGI_MAGIC1 = 0xA82D69E6u,
  SGI_MAGIC2 = 0x6E32C3B3u,
  SGF_MAGIC1 = 2943u,  // the object table's "signature"
  SGF_MAGIC2 = 9938u,
};

// One buffer of a many-buffer request. `data` is never null, also for
// length 0; `out` receives sgi_width bytes.
struct sg_vector_record_t {
  const void *data;
  uint64_t length;
  void *out;
};

// A row: one signature function. Only the crc32c row changes after start
// (its block entry is chosen at its first lookup).
struct signature_table_t {
  uint32_t sgi_mag1;
  uint64_t sgi_width;         // 1..32
  uint64_t sgi_context_size;  // bytes of the private working state
  const char *sgi_nickname;
  const char *sgi_name;
  void (*sgi_init)(void *context);
  void (*sgi_copy)(const void *source, void *destination);  // optional
  void (*sgi_block)(void *context, const void *bytes, uint64_t length);
  // Writes sgi_width bytes; the running computation stays as it was.
  void (*sgi_retrieve)(const void *context, void *out);
  // Expected answer of standard test n as hexadecimal text (either case).
  const char *(*sgi_answer)(uint64_t test);
  void (*sgi_self_test)(void);                                     // optional
  void (*sgi_vector)(sg_vector_record_t *records, uint64_t count);  // optional
  uint32_t sgi_mag2;
};

struct signature_t {
  uint32_t sgf_mag1;
  uint32_t sgf_id;
  const signature_table_t *sgf_table;
  void *sgf_context;
  uint64_t sgf_count;
  unsigned char *sgf_scratch;
  unsigned char *sgf_answer;
  char *sgf_hex;
  uint32_t sgf_mag2;
};

// Lookups by id; an id above 25 asserts.
const signature_table_t *sg_table(uint32_t id);
const char *sg_nickname(uint32_t id);
uint64_t sg_width(uint32_t id);
void sg_check_id(uint32_t id);

// Objects. Pointers returned by sg_answer, sg_answer_hex stay valid until
// the next retrieval into the same buffer, sg_change_id or sg_destroy.
signature_t *sg_create(uint32_t id);
void sg_destroy(signature_t *sg);
void sg_reset(signature_t *sg);
void sg_block(signature_t *sg, const void *bytes, uint64_t length);
void sg_block_byte(signature_t *sg, int byte);
void sg_block_u32(signature_t *sg, uint32_t value);  // most significant byte first
void sg_retrieve(signature_t *sg, void *out);
const unsigned char *sg_answer(signature_t *sg);
void sg_answer_hex_to(signature_t *sg, char *text);  // 2 x width + 1 bytes
const char *sg_answer_hex(signature_t *sg);
uint32_t sg_answer_u32(signature_t *sg);  // first four answer bytes, big-endian
void sg_compute(signature_t *sg, const void *bytes, uint64_t length, void *out);
signature_t *sg_copy(signature_t *sg);
void sg_change_id(signature_t *sg, uint32_t id);
uint64_t sg_byte_count(signature_t *sg);
uint64_t sg_object_width(signature_t *sg);
uint32_t sg_object_id(signature_t *sg);
const char *sg_object_name(signature_t *sg);
const char *sg_object_nickname(signature_t *sg);
void sg_check(const signature_t *sg);

// Many buffers at once; see the note above on the order of the array.
void sg_vector(uint32_t id, sg_vector_record_t *records, uint64_t count);
// Comparator (for qsort) of two sg_vector_record_t: longest first.
int sg_vector_compare(const void *a, const void *b);

// 2 x count upper-case hexadecimal digits, no terminator.
void sg_hex(const void *bytes, uint64_t count, char *text);
// New rope with the text of the signature of the signature of the rope's
// bytes; the caller destroys it.
rope_t *sg_double_digest_hex(uint32_t id, const rope_t *rope);

void sg_table_check(const signature_table_t *table);
// Fletcher checksum mod 255 of count units (1, 2 or 4 bytes, taken most
// significant byte first); asserts when it differs from expected.
uint64_t sg_table_checksum(const void *table, uint64_t unit, uint64_t count, uint64_t expected,
                           const char *description);

// Standard tests 0..16, 100 and 101.
void sg_sanity_check(uint32_t id, const char *input, const char *expected);
// *input receives a new rope (the caller destroys it) and *repeat its repeat
// count; returns the display text.
const char *sg_standard_test_input(uint64_t test, rope_t **input, uint64_t *repeat);
const char *sg_feed_standard_test(signature_t *sg, uint64_t test);
void sg_run_standard_test(signature_t *sg, uint64_t test);
void test_sg_many(uint32_t id, bool extended);
