// Ciphers and encryption objects: the published CBC vectors (NIST SP 800-38A
// for AES, the NIST TDES-CBC example), a chain continued over several calls
// equals one call while one-shot buffers restart it, the descriptors'
// answers, a caller's own cipher function, misuse reported as assertions,
// and random fills.
#include "lib_quillon_c/crypt/encrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

using bytes = std::vector<unsigned char>;

// Two digits make one byte, so "2b7e" becomes 0x2b and 0x7e. A single digit left over at the end
// is dropped, and text that does not start with a hex digit makes std::stoi throw.
bytes hex(const std::string &text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// 64 bytes, which is four AES blocks or eight DES blocks, so every cipher gets whole blocks and no
// padding is needed.
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Key, iv and cipher are hex text. The iv is one block long, so its length also tells how many
// bytes first_block_whitened changes.
struct vector_case {
  const char *name;
  encrypt_function_t function;
  const char *key;
  const char *iv;
  const char *cipher;
};

// The vectors use a vector of their own; with the library's zero vector the
// same chain results when the first plaintext block is XORed with it.
const vector_case kVectors[] = {
    {"AES128-CBC", ef_aes128cbc, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES192-CBC", ef_aes192cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES256-CBC", ef_aes256cbc,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"DES3-CBC", ef_des3cbc, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "f69f2445df4f9b17",
     "2079c3d53aa763e193b79e2569ab5262516570481f25b50f73c0bda85c8e0da7"
     "9bd86425fae429fdbd65a7a21b6e5d20925d8b0ef919a428154b96ed90f2bc1e"},
};

// CBC encrypts the first block XORed with the starting vector, so doing that XOR beforehand makes
// up for the library's zero vector. For AES the opening bytes 6bc1bee2 and 00010203 give 6bc0bce1;
// the blocks after the first stay as published.
bytes first_block_whitened(const vector_case &v) {
  bytes p = hex(kPlain), iv = hex(v.iv);
  for (size_t i = 0; i < iv.size(); i++) p[i] ^= iv[i];
  return p;
}

TEST(Encrypt, PublishedCbcVectorsBothWays) {
  for (const vector_case &v : kVectors) {
    SCOPED_TRACE(v.name);
    bytes key = hex(v.key), data = first_block_whitened(v);
    // Works in place: the buffer is overwritten with the ciphertext, and the return value is the
    // number of bytes produced.
    EXPECT_EQ(encrypt_buffer(v.function, ENCRYPT_ENCRYPT, key.data(), key.size(), data.data(),
                             data.size()),
              data.size());
    EXPECT_EQ(data, hex(v.cipher));
    EXPECT_EQ(encrypt_buffer(v.function, ENCRYPT_DECRYPT, key.data(), key.size(), data.data(),
                             data.size()),
              data.size());
    // Decryption starts from the zero vector too, so it yields the whitened text and not kPlain.
    EXPECT_EQ(data, first_block_whitened(v));
  }
}

TEST(Encrypt, OneAesBlockIsThePlainBlockCipherWithNoExtraBlock) {
  // FIPS-197 appendix C.1: AES-128 of one block.
  bytes key = hex("000102030405060708090a0b0c0d0e0f");
  bytes block = hex("00112233445566778899aabbccddeeff");
  // With a zero starting vector the first CBC block is XORed with nothing but zeros, so the result
  // is that of the bare block cipher.
  encryption_t *e = encrypt_new(ef_aes128cbc, ENCRYPT_ENCRYPT, key.data(), key.size());
  ASSERT_NE(e, nullptr);
  // There is room for a second block, so a padding block would fit and show up as a count of 32
  // instead of 16.
  unsigned char out[32] = {0};
  uint64_t n = 0;
  encrypt_block(e, block.data(), block.size(), out, sizeof out, &n);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(bytes(out, out + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  encrypt_free(e);
  bytes copy = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  encrypt_buffer(ef_aes128cbc, ENCRYPT_DECRYPT, key.data(), key.size(), copy.data(), copy.size());
  EXPECT_EQ(copy, block);
}

TEST(Encrypt, PiecesOfOneObjectContinueTheChainButBuffersRestartIt) {
  for (const vector_case &v : kVectors) {
    SCOPED_TRACE(v.name);
    bytes key = hex(v.key), plain = first_block_whitened(v);
    for (int direction : {ENCRYPT_ENCRYPT, ENCRYPT_DECRYPT}) {
      bytes input = direction == ENCRYPT_ENCRYPT ? plain : hex(v.cipher);
      bytes expect = direction == ENCRYPT_ENCRYPT ? hex(v.cipher) : plain;
      // A single object serves all the pieces, because the chain's last block is kept in it
      // between calls.
      encryption_t *e = encrypt_new(v.function, direction, key.data(), key.size());
      ASSERT_NE(e, nullptr);
      uint64_t block = encrypt_block_length(e);
      bytes out(input.size());
      // One block, then three, then the rest.
      uint64_t at = 0;
      // For Triple-DES the pieces are 8, 24 and 32 bytes. For AES they are 16, 48 and 0, so the
      // last call also checks that an empty piece is accepted and reports 0 bytes.
      for (uint64_t piece : {block, 3 * block, input.size() - 4 * block}) {
        uint64_t n = 0;
        // The output room is exactly the piece, so a call that held back or added bytes would fail
        // here.
        encrypt_block(e, input.data() + at, piece, out.data() + at, piece, &n);
        EXPECT_EQ(n, piece);
        at += piece;
      }
      EXPECT_EQ(out, expect);
      encrypt_free(e);
    }
    // Two one-shot halves: the second half restarts at the zero vector.
    bytes halves = plain;
    size_t half = halves.size() / 2;
    // Each call sets up its own state. The first 32 bytes therefore match the published chain,
    // while the next 32 start from zeros instead of the fourth or, for AES, the second cipher
    // block.
    encrypt_buffer(v.function, ENCRYPT_ENCRYPT, key.data(), key.size(), halves.data(), half);
    encrypt_buffer(v.function, ENCRYPT_ENCRYPT, key.data(), key.size(), halves.data() + half,
                   half);
    bytes chained = hex(v.cipher);
    EXPECT_EQ(bytes(halves.begin(), halves.begin() + half),
              bytes(chained.begin(), chained.begin() + half));
    // Only a difference is asked for, as the published vectors give no value for a restarted
    // second half.
    EXPECT_NE(bytes(halves.begin() + half, halves.end()),
              bytes(chained.begin() + half, chained.end()));
  }
}

TEST(Encrypt, DescriptorsAndObjectsAnswerTheirCommands) {
  struct row {
    encrypt_function_t function;
    const char *name, *description;
    int64_t key_length, block_length;
  };
  const row rows[] = {
      {ef_des3cbc, "DES3-CBC", "Triple-DES in CBC mode", 24, 8},
      {ef_aes128cbc, "AES128-CBC", "AES-128 in CBC mode", 16, 16},
      {ef_aes192cbc, "AES192-CBC", "AES-192 in CBC mode", 24, 16},
      {ef_aes256cbc, "AES256-CBC", "AES-256 in CBC mode", 32, 16},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A descriptor answers these questions without a context or buffers. Each answer comes back as
    // an int64_t, and texts travel in it as a pointer, hence the casts below.
    auto ask = [&](int command) { return r.function(command, nullptr, nullptr, 0, nullptr, 0, nullptr); };
    EXPECT_EQ(ask(ENCRYPT_CMD_IDENTIFY), ENCRYPT_IDENTITY);
    EXPECT_STREQ(reinterpret_cast<const char *>(ask(ENCRYPT_CMD_NAME)), r.name);
    EXPECT_STREQ(reinterpret_cast<const char *>(ask(ENCRYPT_CMD_DESCRIPTION)), r.description);
    EXPECT_EQ(ask(ENCRYPT_CMD_KEY_LENGTH), r.key_length);
    EXPECT_EQ(ask(ENCRYPT_CMD_RESERVED), 0);
    // Any bytes will do as a key here, since only the length counts for these answers.
    bytes key(static_cast<size_t>(r.key_length), 0x5A);
    encryption_t *e = encrypt_new(r.function, ENCRYPT_DECRYPT, key.data(), key.size());
    ASSERT_NE(e, nullptr);
    // encrypt_new puts ef_openssl in place of the built-in descriptor, yet the object must go on
    // giving that descriptor's name, description and lengths.
    EXPECT_EQ(e->function, ef_openssl);
    EXPECT_FALSE(e->encrypt);
    EXPECT_STREQ(encrypt_name(e), r.name);
    EXPECT_STREQ(encrypt_description(e), r.description);
    EXPECT_EQ(encrypt_block_length(e), static_cast<uint64_t>(r.block_length));
    // Asking through the object needs its context, because ef_openssl serves several ciphers and
    // has no key length of its own.
    EXPECT_EQ(e->function(ENCRYPT_CMD_KEY_LENGTH, e->context, nullptr, 0, nullptr, 0, nullptr),
              r.key_length);
    encrypt_free(e);
  }
  // ef_des3cbc answers this question itself, whereas ef_aes128cbc asserts on it, as the misuse
  // test shows.
  EXPECT_EQ(ef_des3cbc(ENCRYPT_CMD_CONTEXT_SIZE, nullptr, nullptr, 0, nullptr, 0, nullptr), 8);
  EXPECT_EQ(ef_openssl(ENCRYPT_CMD_CONTEXT_SIZE, nullptr, nullptr, 0, nullptr, 0, nullptr), 184);
  EXPECT_EQ(ef_openssl(ENCRYPT_CMD_IDENTIFY, nullptr, nullptr, 0, nullptr, 0, nullptr),
            ENCRYPT_IDENTITY);
}

// A caller's cipher: adds a key byte to every byte; counts its clean-ups.
int g_cleanups = 0;
// The context is two bytes: the key byte, then a flag that is 1 for encryption. The init commands
// receive the key through the input pointer, and everything not listed answers 0.
int64_t add_cipher(int command, void *context, const void *input, uint64_t input_length,
                   void *output, uint64_t, uint64_t *output_length) {
  auto *ctx = static_cast<unsigned char *>(context);
  switch (command) {
    case ENCRYPT_CMD_IDENTIFY: return ENCRYPT_IDENTITY;
    case ENCRYPT_CMD_KEY_LENGTH: return 1;
    // Must cover both bytes that the init commands write, or they would write past the context.
    case ENCRYPT_CMD_CONTEXT_SIZE: return 2;
    // Lengths have to be a multiple of 2; the test passes 4.
    case ENCRYPT_CMD_BLOCK_LENGTH: return 2;
    case ENCRYPT_CMD_INIT_ENCRYPT:
    case ENCRYPT_CMD_INIT_DECRYPT:
      ctx[0] = *static_cast<const unsigned char *>(input);
      ctx[1] = command == ENCRYPT_CMD_INIT_ENCRYPT;
      return 0;
    case ENCRYPT_CMD_CLEANUP: g_cleanups++; return 0;
    case ENCRYPT_CMD_TRANSFORM:
      // Encryption adds the key byte and decryption subtracts it, both modulo 256. With key 3, 250
      // becomes 253 and returns to 250, while 254 would wrap round to 1.
      for (uint64_t i = 0; i < input_length; i++)
        static_cast<unsigned char *>(output)[i] = static_cast<unsigned char>(
            static_cast<const unsigned char *>(input)[i] + (ctx[1] ? ctx[0] : -ctx[0]));
      *output_length = input_length;
      return 0;
    default: return 0;
  }
}

TEST(Encrypt, CallersOwnCipherFunctionIsUsedWithItsOwnContext) {
  unsigned char key = 3;
  unsigned char data[4] = {1, 2, 3, 250};
  g_cleanups = 0;
  EXPECT_EQ(encrypt_buffer(add_cipher, ENCRYPT_ENCRYPT, &key, 1, data, 4), 4u);
  EXPECT_EQ(bytes(data, data + 4), (bytes{4, 5, 6, 253}));
  encryption_t *e = encrypt_new(add_cipher, ENCRYPT_DECRYPT, &key, 1);
  ASSERT_NE(e, nullptr);
  // Unlike the built-in ciphers, a caller's function stays in the object and is called directly.
  EXPECT_EQ(e->function, add_cipher);
  unsigned char out[4];
  uint64_t n = 0;
  encrypt_block(e, data, 4, out, 4, &n);
  EXPECT_EQ(bytes(out, out + 4), (bytes{1, 2, 3, 250}));
  encrypt_free(e);
  // One clean-up comes from the object behind encrypt_buffer and one from encrypt_free, so both
  // routes end the context exactly once.
  EXPECT_EQ(g_cleanups, 2);
}

// Answers every command with 7, which encrypt_new does not accept as the identity of a cipher.
int64_t not_a_cipher(int, void *, const void *, uint64_t, void *, uint64_t, uint64_t *) {
  return 7;
}

TEST(Encrypt, MisuseIsReportedAsAssertions) {
  core_capture capture;
  bytes key24(24, 1), key16(16, 2);
  // 24 bytes suit AES-192 but not AES-128, so the length is held against the chosen cipher and not
  // against a general list.
  EXPECT_EQ(encrypt_new(ef_aes128cbc, ENCRYPT_ENCRYPT, key24.data(), key24.size()), nullptr);
  EXPECT_TRUE(capture.asserted("Wrong key length."));
  EXPECT_EQ(encrypt_new(not_a_cipher, ENCRYPT_ENCRYPT, key16.data(), 16), nullptr);
  EXPECT_TRUE(capture.asserted("Not an encryption function."));
  // 28 is neither of the two directions.
  EXPECT_EQ(encrypt_new(ef_aes128cbc, 28, key16.data(), 16), nullptr);
  EXPECT_TRUE(capture.asserted("Encrypt/Decrypt arg."));
  // Each refusal must raise exactly one assertion, so no later check may run once one has failed.
  ASSERT_EQ(capture.asserts().size(), 3u);
  // The OpenSSL layer works only for a descriptor it knows.
  EXPECT_EQ(encrypt_new(ef_openssl, ENCRYPT_ENCRYPT, key16.data(), 16), nullptr);
  EXPECT_TRUE(capture.asserted("NULL."));
  capture.clear();

  encryption_t *e = encrypt_new(ef_aes128cbc, ENCRYPT_ENCRYPT, key16.data(), 16);
  ASSERT_NE(e, nullptr);
  unsigned char in[32] = {0}, out[32];
  // Starts at 99 so that the reset to 0 can be seen.
  uint64_t n = 99;
  // 20 bytes are one AES block and 4 more; nothing is processed, not even the whole block.
  encrypt_block(e, in, 20, out, sizeof out, &n);
  EXPECT_TRUE(capture.asserted("Block is not a multiple of block length."));
  EXPECT_EQ(n, 0u);
  // The input is valid at 32 bytes, but the output has room for only 16. The call is refused as a
  // whole and does not fill the first half.
  encrypt_block(e, in, 32, out, 16, &n);
  EXPECT_TRUE(capture.asserted("Output buffer too small."));
  EXPECT_EQ(n, 0u);
  encrypt_free(e);

  capture.clear();
  // Built by hand with the first mark of a freed object and a valid second one, which imitates a
  // second free without touching released memory. It lives on the stack, so encrypt_free has to
  // stop at the mark before it releases anything.
  encryption_t freed = {ENCRYPTION_MAGIC1_FREED, nullptr, nullptr, true, ENCRYPTION_MAGIC2};
  encrypt_free(&freed);  // a second free is reported and does nothing
  EXPECT_TRUE(capture.asserted("Mag1."));
  encrypt_block(nullptr, in, 16, out, sizeof out, &n);
  EXPECT_TRUE(capture.asserted("NULL."));
  EXPECT_EQ(n, 0u);

  struct direct {
    encrypt_function_t function;
    int command;
    const char *text;
  };
  // The first three rows send a descriptor commands that belong to ef_openssl, and the last two
  // reach the default branch. The block length falls there too, although an object made from
  // ef_des3cbc reports 8.
  const direct cases[] = {
      {ef_des3cbc, ENCRYPT_CMD_TRANSFORM, "Implemented by ef_openssl, do not call directly."},
      {ef_aes256cbc, ENCRYPT_CMD_INIT_ENCRYPT, "Implemented by ef_openssl, do not call directly."},
      {ef_aes128cbc, ENCRYPT_CMD_CONTEXT_SIZE, "Implemented by ef_openssl, do not call directly."},
      {ef_des3cbc, ENCRYPT_CMD_BLOCK_LENGTH, "ef_des3cbc: Switch defaulted."},
      {ef_aes192cbc, 5, "Switch defaulted."},
  };
  for (const direct &c : cases) {
    // Several rows expect the same text, so an earlier row's assertion must not count for the next
    // one.
    capture.clear();
    c.function(c.command, nullptr, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(capture.asserted(c.text)) << c.command;
  }
  capture.clear();
  // 20 is not an AES key length in bytes: the call asserts, then goes on and answers with the
  // AES-256 name.
  EXPECT_STREQ(reinterpret_cast<const char *>(
                   ef_aes_cbc(20, ENCRYPT_CMD_NAME, nullptr, nullptr, 0, nullptr, 0, nullptr)),
               "AES256-CBC");
  EXPECT_TRUE(capture.asserted("Invalid key length 20"));
}

TEST(Encrypt, RandomFillCoversTheBufferAndDiffersBetweenCalls) {
  // 4099 bytes are 64 stretches of 64 and a tail of 3, so the size is not a round one and a fill
  // that stops at the last full stretch shows.
  bytes a(4099, 0), b(4099, 0);
  encrypt_random_fill(a.data(), a.size());
  encrypt_random_fill(b.data(), b.size());
  // Two independent random fills of this length agree with a chance too small to matter.
  EXPECT_NE(a, b);
  // Every 64-byte stretch holds some nonzero byte (the tail included).
  for (size_t i = 0; i < a.size(); i += 64) {
    bool any = false;
    for (size_t j = i; j < a.size() && j < i + 64; j++) any = any || a[j] != 0;
    EXPECT_TRUE(any) << i;
  }
  // A null pointer is accepted when the length is 0; returning normally is all that is checked.
  encrypt_random_fill(nullptr, 0);
}

}  // namespace
