// Signature registry and signature objects (see signature.h).
#include "lib_quillon_c/sig/signature.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/sf_rows.h"

namespace {

// Maps ids to signature rows and wraps a row in an object that can be fed, read, reset, copied and
// switched to another function. sg_create sizes the context and answer buffers from the row and
// initializes the context; sg_block then feeds bytes and sg_retrieve reads the result, both
// through the row's function pointers. The test functions at the end compare digests of fixed
// inputs with the row's known answers, for single objects and for batches through sg_vector.
const char kHexDigits[] = "0123456789ABCDEF";

// True only when both strings end together, so a prefix doesn't match: "AB" and "abc" agree for
// two characters, then differ at the end. Neither pointer may be null.
bool hex_equal_nocase(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return *a == *b;
}

// The three answer buffers and the context of an object of row t.
void allocate_buffers(signature_t *sg, const signature_table_t *t) {
  sg->sgf_context = mem_alloc(t->sgi_context_size);
  sg->sgf_scratch = static_cast<unsigned char *>(mem_alloc(t->sgi_width));
  sg->sgf_answer = static_cast<unsigned char *>(mem_alloc(t->sgi_width));
  // Two hex digits per answer byte plus the terminator: a width of 20 needs 41 bytes.
  sg->sgf_hex = static_cast<char *>(mem_alloc(2 * t->sgi_width + 1));
}

void free_buffers(signature_t *sg) {
  mem_free(sg->sgf_context);
  mem_free(sg->sgf_scratch);
  mem_free(sg->sgf_answer);
  mem_free(sg->sgf_hex);
}

// A standard test's input: text repeated `repeat` times.
struct standard_input_t {
  std::string text;
  uint64_t repeat;
  const char *display;
  bool by_bytes;  // tests 0..16 are fed character by character
};

// Knows tests 0..16, 100 and 101. The full input is text times repeat: 10 * 8 = 80 bytes for test
// 16, 256 * 4096 = 1048576 for test 100 and 1000 * 1000 = 1000000 for test 101.
bool standard_input(uint64_t test, standard_input_t *in) {
  static const char *const kShort[17] = {
      "", "1", "12", "123", "1234", "12345", "123456", "1234567", "12345678", "123456789",
      "a", "abc", "abcdefghijklmnopqrstuvwxyz", "message digest",
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "1234567890"};
  in->by_bytes = test <= 16;
  in->repeat = 1;
  if (test < 16) {
    in->text = kShort[test];
    in->display = kShort[test];
  } else if (test == 16) {
    in->text = kShort[16];
    in->repeat = 8;
    in->display = "1234567890...";
  } else if (test == 100) {
    in->text.resize(256);
    // 59 is odd, so the 256 products differ mod 256 and each byte value occurs once; i = 5 gives
    // 295 % 256 = 39. A zero byte is among them, so the text has to be used with its size, not as
    // a C string.
    for (int i = 0; i < 256; ++i) in->text[i] = static_cast<char>((i * 59) % 256);
    in->repeat = 4096;
    in->display = "<Test 100>";
  } else if (test == 101) {
    in->text.assign(1000, 'a');
    in->repeat = 1000;
    in->display = "<Test 101>";
  } else {
    RS_FAIL("Bad test number %" PRIu64 ".", static_cast<uint64_t>(test));
    in->text.clear();
    in->display = "";
    return false;
  }
  return true;
}

}  // namespace

void sg_check_id(uint32_t id) {
  RS_ASSERT(id < SF_ID_COUNT, "Invalid signature function %d.", static_cast<int>(id));
}

const signature_table_t *sg_table(uint32_t id) {
  sg_check_id(id);
  const signature_table_t *t = nullptr;
  switch (id) {
    case SF_ADLER: t = sf_adler_table(); break;
    case SF_CRC32: t = sf_crc32_table(); break;
    case SF_CRC32C: t = sf_crc32c_table(); break;
    case SF_COLLISION: t = sf_collision_table(); break;
    case SF_FLETCHER: t = sf_fletcher_table(); break;
    case SF_IPC: t = sf_ipc_table(); break;
    case SF_LEN: t = sf_len_table(); break;
    case SF_MD2: t = sf_md2_table(); break;
    case SF_MD4: t = sf_md4_table(); break;
    case SF_MD5: t = sf_md5_table(); break;
    case SF_PARTIAL_COLLISION: t = sf_partial_collision_table(); break;
    case SF_PLAYBACK_MD5: t = sf_playback_md5_table(); break;
    case SF_RANDOM: t = sf_random_table(); break;
    case SF_CHKQZ1: t = sf_chkqz1_table(); break;
    case SF_SHA0:
    case SF_SHA1:
    case SF_SHA256: t = sf_sha_table(id); break;
    case SF_SNEFRU44:
    case SF_SNEFRU48:
    case SF_SNEFRU84:
    case SF_SNEFRU88: t = sf_snefru_table(id); break;
    case SF_SUM1:
    case SF_SUM2:
    case SF_SUM4: t = sf_sum_table(id); break;
    case SF_TIGER192: t = sf_tiger192_table(); break;
    case SF_TIGER160: t = sf_tiger160_table(); break;
    default: break;
  }
  // Catches an id that is in range but has no case above.
  RS_ASSERT(t != nullptr, "No implementation for signature function %d.", static_cast<int>(id));
  return t;
}

const char *sg_nickname(uint32_t id) { return sg_table(id)->sgi_nickname; }
uint64_t sg_width(uint32_t id) { return sg_table(id)->sgi_width; }

// sgi_copy, sgi_vector and sgi_self_test aren't checked, because a row may leave them null and
// their callers test for that.
void sg_table_check(const signature_table_t *t) {
  RS_ASSERT(t->sgi_mag1 == SGI_MAGIC1, "Signature implementation mag1.");
  RS_ASSERT(t->sgi_width != 0, "Signature width is zero.");
  RS_ASSERT(t->sgi_nickname != nullptr, "Signature nickname is NULL.");
  RS_ASSERT(t->sgi_name != nullptr, "Signature name is NULL.");
  RS_ASSERT(t->sgi_init != nullptr, "Signature initializer function is NULL.");
  RS_ASSERT(t->sgi_block != nullptr, "Signature block function is NULL.");
  RS_ASSERT(t->sgi_retrieve != nullptr, "Signature retrieval function is NULL.");
  RS_ASSERT(t->sgi_answer != nullptr, "Signature answer function is NULL.");
  RS_ASSERT(t->sgi_mag2 == SGI_MAGIC2, "Signature implementation mag2.");
}

void sg_check(const signature_t *sg) {
  if (sg == nullptr) {
    RS_FAIL("Argument pointer is NULL.");
    return;
  }
  RS_ASSERT(sg->sgf_mag1 == SGF_MAGIC1, "sgf_mag1 is bad.");
  RS_ASSERT(sg->sgf_mag2 == SGF_MAGIC2, "sgf_mag2 is bad.");
  sg_check_id(sg->sgf_id);
  sg_table_check(sg->sgf_table);
}

signature_t *sg_create(uint32_t id) {
  // Resolving the row first checks the id before anything is allocated, and gives the sizes the
  // buffers need.
  const signature_table_t *t = sg_table(id);
  signature_t *sg = static_cast<signature_t *>(mem_alloc(sizeof(signature_t)));
  allocate_buffers(sg, t);
  sg->sgf_mag1 = SGF_MAGIC1;
  sg->sgf_id = id;
  sg->sgf_table = t;
  sg->sgf_count = 0;
  sg->sgf_mag2 = SGF_MAGIC2;
  t->sgi_init(sg->sgf_context);
  return sg;
}

void sg_destroy(signature_t *sg) {
  sg_check(sg);
  // The buffer pointers live in the object, so the buffers are freed before it.
  free_buffers(sg);
  sg->sgf_mag1 = 0;
  sg->sgf_mag2 = 0;
  mem_free(sg);
}

// Goes back to the state of no input, keeping id and buffers; an answer already read stays in its
// buffer until the next read.
void sg_reset(signature_t *sg) {
  sg_check(sg);
  sg->sgf_table->sgi_init(sg->sgf_context);
  sg->sgf_count = 0;
}

void sg_block(signature_t *sg, const void *bytes, uint64_t length) {
  sg_check(sg);
  sg->sgf_table->sgi_block(sg->sgf_context, bytes, length);
  sg->sgf_count += length;
}

void sg_block_byte(signature_t *sg, int byte) {
  // Only the low 8 bits count, so -1 feeds 0xFF.
  const unsigned char b = static_cast<unsigned char>(byte & 0xFF);
  sg_block(sg, &b, 1);
}

void sg_block_u32(signature_t *sg, uint32_t value) {
  unsigned char b[4];
  // A fixed byte order makes the digest independent of the host: 0x01020304 is fed as 01 02 03 04.
  en_store_be32(b, value);
  for (unsigned char byte : b) sg_block_byte(sg, byte);  // one byte at a time
}

// out must have room for sgi_width bytes; the answer is raw bytes.
void sg_retrieve(signature_t *sg, void *out) {
  sg_check(sg);
  sg->sgf_table->sgi_retrieve(sg->sgf_context, out);
}

// The result belongs to the object: the next sg_answer overwrites it, and sg_destroy or
// sg_change_id frees it.
const unsigned char *sg_answer(signature_t *sg) {
  sg_retrieve(sg, sg->sgf_answer);
  return sg->sgf_answer;
}

void sg_answer_hex_to(signature_t *sg, char *text) {
  // Goes through the scratch buffer, so the bytes an earlier sg_answer returned stay intact.
  sg_retrieve(sg, sg->sgf_scratch);
  sg_hex(sg->sgf_scratch, sg->sgf_table->sgi_width, text);
  // sg_hex writes no terminator; text therefore needs 2 * sgi_width + 1 bytes.
  text[2 * sg->sgf_table->sgi_width] = '\0';
}

const char *sg_answer_hex(signature_t *sg) {
  sg_check(sg);
  sg_answer_hex_to(sg, sg->sgf_hex);
  return sg->sgf_hex;
}

uint32_t sg_answer_u32(signature_t *sg) {
  sg_retrieve(sg, sg->sgf_scratch);
  return en_load_be32(sg->sgf_scratch);
}

// Discards whatever sg had been fed, so one object can serve many unrelated messages, as in
// sg_vector.
void sg_compute(signature_t *sg, const void *bytes, uint64_t length, void *out) {
  sg_reset(sg);
  sg_block(sg, bytes, length);
  sg_retrieve(sg, out);
}

signature_t *sg_copy(signature_t *sg) {
  sg_check(sg);
  // The new object has its own buffers, so it must be destroyed separately; its freshly
  // initialized context is overwritten below.
  signature_t *c = sg_create(sg->sgf_id);
  const signature_table_t *t = sg->sgf_table;
  // A context that can't be duplicated as plain bytes needs an sgi_copy in its row; without one,
  // memcpy takes all sgi_context_size bytes.
  if (t->sgi_copy != nullptr)
    t->sgi_copy(sg->sgf_context, c->sgf_context);
  else
    std::memcpy(c->sgf_context, sg->sgf_context, t->sgi_context_size);
  c->sgf_count = sg->sgf_count;
  std::memcpy(c->sgf_scratch, sg->sgf_scratch, t->sgi_width);
  std::memcpy(c->sgf_answer, sg->sgf_answer, t->sgi_width);
  std::memcpy(c->sgf_hex, sg->sgf_hex, 2 * t->sgi_width + 1);
  return c;
}

void sg_change_id(signature_t *sg, uint32_t id) {
  sg_check(sg);
  // Looked up while the old buffers still exist. The new row can differ in width and context size,
  // so all four buffers are replaced; pointers from earlier answers end here, while sg itself
  // stays valid.
  const signature_table_t *t = sg_table(id);
  free_buffers(sg);
  sg->sgf_id = id;
  sg->sgf_table = t;
  allocate_buffers(sg, t);
  sg->sgf_count = 0;
  t->sgi_init(sg->sgf_context);
}

uint64_t sg_byte_count(signature_t *sg) {
  sg_check(sg);
  return sg->sgf_count;
}
uint64_t sg_object_width(signature_t *sg) {
  sg_check(sg);
  return sg->sgf_table->sgi_width;
}
uint32_t sg_object_id(signature_t *sg) {
  sg_check(sg);
  return sg->sgf_id;
}
const char *sg_object_name(signature_t *sg) {
  sg_check(sg);
  return sg->sgf_table->sgi_name;
}
const char *sg_object_nickname(signature_t *sg) {
  sg_check(sg);
  return sg->sgf_table->sgi_nickname;
}

void sg_vector(uint32_t id, sg_vector_record_t *records, uint64_t count) {
  const signature_table_t *t = sg_table(id);
  // A row with its own batch function takes all records at once; otherwise one object is reused
  // and sg_compute resets it for each record.
  if (t->sgi_vector != nullptr) {
    t->sgi_vector(records, count);
    return;
  }
  signature_t *sg = sg_create(id);
  for (uint64_t i = 0; i < count; ++i) sg_compute(sg, records[i].data, records[i].length, records[i].out);
  sg_destroy(sg);
}

// Sorts longer records first, in the form qsort expects: lengths 3 and 8 give 1, so 8 comes first.
// Comparing instead of subtracting avoids squeezing a 64-bit difference into an int.
int sg_vector_compare(const void *a, const void *b) {
  const uint64_t la = static_cast<const sg_vector_record_t *>(a)->length;
  const uint64_t lb = static_cast<const sg_vector_record_t *>(b)->length;
  return la < lb ? 1 : la > lb ? -1 : 0;
}

void sg_hex(const void *bytes, uint64_t count, char *text) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    // The high nibble comes first: 0x3F becomes 3, then F.
    text[2 * i] = kHexDigits[p[i] >> 4];
    text[2 * i + 1] = kHexDigits[p[i] & 0xF];
  }
}

rope_t *sg_double_digest_hex(uint32_t id, const rope_t *rope) {
  signature_t *first = sg_create(id);
  signature_t *second = sg_create(id);
  sg_block(first, rope_data(rope), rope_length(rope));
  // The second pass hashes the raw answer bytes, not their hex form. They sit in first's buffer,
  // so first must still exist here.
  sg_block(second, sg_answer(first), sg_object_width(first));
  rope_t *result = rope_create_str(sg_answer_hex(second));
  sg_destroy(first);
  sg_destroy(second);
  return result;
}

uint64_t sg_table_checksum(const void *table, uint64_t unit, uint64_t count, uint64_t expected,
                           const char *description) {
  // Remains the result when the unit is bad or the table is empty.
  uint64_t checksum = 0xFFFF;
  if (unit != 1 && unit != 2 && unit != 4) {
    RS_FAIL("Bad unit size.");
  } else if (count > 0) {
    const unsigned char *p = static_cast<const unsigned char *>(table);
    uint64_t s1 = 0, s2 = 0;
    for (uint64_t i = 0; i < count; ++i, p += unit) {
      // Elements in host order; their bytes go most significant first.
      uint32_t v = 0;
      if (unit == 1) {
        v = p[0];
      } else if (unit == 2) {
        uint16_t h;
        std::memcpy(&h, p, 2);
        v = h;
      } else {
        std::memcpy(&v, p, 4);
      }
      // Shifting bytes out of the value, instead of reading them from memory, gives the same
      // checksum on hosts of either byte order. s1 sums the bytes and s2 sums the successive s1
      // values, which makes the result depend on position too.
      for (int b = static_cast<int>(unit) - 1; b >= 0; --b) {
        s1 = (s1 + ((v >> (8 * b)) & 0xFF)) % 255;
        s2 = (s2 + s1) % 255;
      }
    }
    // Both check bytes fall in 1..255. A single byte of value 1 gives s1 = s2 = 1, c0 = 255 - 2 =
    // 253, c1 = 255 - 254 = 1 and the checksum 1 * 256 + 253 = 509.
    const uint64_t c0 = 255 - ((s1 + s2) % 255);
    const uint64_t c1 = 255 - ((s1 + c0) % 255);
    checksum = c1 * 256 + c0;
  }
  if (checksum != expected)
    RS_FAIL("Checksum failure in signature function table.\n%s\nComputed checksum is : %" PRIu64 "\nCorrect  "
            "checksum is : %" PRIu64 "\n%s\n",
            description, static_cast<uint64_t>(checksum), static_cast<uint64_t>(expected),
            "Aborting program after table checksum failure.");
  return checksum;
}

// The caller has to feed input repeat times to get the whole test message.
const char *sg_standard_test_input(uint64_t test, rope_t **input, uint64_t *repeat) {
  standard_input_t in;
  standard_input(test, &in);
  *input = rope_create_bytes(in.text.data(), in.text.size());
  *repeat = in.repeat;
  return in.display;
}

// Adds to what sg already holds, so a caller that wants the test's own digest resets first, as
// sg_run_standard_test does.
const char *sg_feed_standard_test(signature_t *sg, uint64_t test) {
  standard_input_t in;
  if (!standard_input(test, &in)) return in.display;
  for (uint64_t r = 0; r < in.repeat; ++r) {
    if (in.by_bytes) {
      // Single-byte calls make a block-based row carry its partial block from one call to the
      // next.
      for (char ch : in.text) sg_block_byte(sg, static_cast<unsigned char>(ch));
    } else {
      sg_block(sg, in.text.data(), in.text.size());
    }
  }
  return in.display;
}

void sg_run_standard_test(signature_t *sg, uint64_t test) {
  sg_reset(sg);
  const char *display = sg_feed_standard_test(sg, test);
  const char *answer = sg_answer_hex(sg);
  const char *correct = sg->sgf_table->sgi_answer(test);
  if (!hex_equal_nocase(answer, correct))
    RS_FAIL("A standard test of a signature function failed.\nThe name of the signature function "
            "was sg_\"%s\".\nThe test number, input, signature, and correct signature were:\n  "
            "Test    : \"%" PRIu64 "\".\n  Input   : \"%s\".\n  Result  : \"%s\".\n  Correct : \"%s\".\n"
            "Bombing the program after standard sig function test failed.",
            sg->sgf_table->sgi_nickname, static_cast<uint64_t>(test), display, answer,
            correct);
}

void sg_sanity_check(uint32_t id, const char *input, const char *expected) {
  signature_t *sg = sg_create(id);
  // Stops at the first zero byte, so input can't contain one.
  for (const char *p = input; *p; ++p) sg_block_byte(sg, static_cast<unsigned char>(*p));
  const char *answer = sg_answer_hex(sg);
  if (!hex_equal_nocase(answer, expected))
    RS_FAIL("A sanity check of a signature function failed.\nThe name of the signature function "
            "was sg_\"%s\"\nThe input, signature, and correct signature were:\n   Inp : \"%s\".\n"
            "   Sig : \"%s\".\n   Ans : \"%s\".\n%s\n",
            sg->sgf_table->sgi_nickname, input, answer, expected,
            "Bombing the program after signature sanity check failed.");
  sg_destroy(sg);
}

void test_sg_many(uint32_t id, bool extended) {
  const signature_table_t *t = sg_table(id);
  sg_table_check(t);
  RS_ASSERT(std::strlen(t->sgi_nickname) <= 80, "Nickname is too long.");
  RS_ASSERT(std::strlen(t->sgi_name) <= 80, "Name is too long.");
  RS_ASSERT(t->sgi_width <= SF_MAX_WIDTH, "Width is too large.");
  // Constant tables are checked before digests that depend on them are compared.
  if (t->sgi_self_test != nullptr) t->sgi_self_test();
  signature_t *sg = sg_create(id);
  for (uint64_t n = 0; n <= 16; ++n) sg_run_standard_test(sg, n);
  if (extended) {
    sg_run_standard_test(sg, 100);
    sg_run_standard_test(sg, 101);
    // The many-buffer path: one record per test, each input in one buffer.
    static const uint64_t kTests[19] = {0, 1, 2,  3,  4,  5,  6,  7,   8,  9,
                                        10, 11, 12, 13, 14, 15, 16, 100, 101};
    std::vector<std::string> inputs(19);
    std::vector<std::vector<unsigned char>> outs(19, std::vector<unsigned char>(t->sgi_width));
    sg_vector_record_t records[19];
    uint64_t filled = 0;
    for (uint64_t i = 0; i < 19; ++i) {
      standard_input_t in;
      standard_input(kTests[i], &in);
      for (uint64_t r = 0; r < in.repeat; ++r) inputs[i] += in.text;
      // The pointer is taken only once the string is complete, because += may move its storage.
      // Both vectors were sized up front, so their elements stay in place until sg_vector has run.
      records[i] = {inputs[i].data(), inputs[i].size(), outs[i].data()};
      ++filled;
    }
    RS_ASSERT(filled == 19, "Didn't completely fill record array.");
    sg_vector(id, records, 19);
    std::vector<char> text(2 * t->sgi_width + 1);
    for (uint64_t i = 0; i < 19; ++i) {
      sg_hex(outs[i].data(), t->sgi_width, text.data());
      text[2 * t->sgi_width] = '\0';
      if (!hex_equal_nocase(text.data(), t->sgi_answer(kTests[i])))
        RS_FAIL("Incorrect hash result for %s:%" PRIu64 " in test_sg_many().", t->sgi_nickname,
                static_cast<uint64_t>(kTests[i]));
    }
  }
  sg_destroy(sg);
}
