// Keyring texts: round trips over a table of password lengths for both
// methods, texts built here from OpenSSL's SHA-1, AES-128-CBC and
// DES-EDE3-CBC and zlib's CRC-32 (so the format is checked against code we
// did not write), wrong keyring passwords (also one that passes the check
// digits), a table of damaged texts that must all be refused, misuse
// assertions, and the console commands with their prompts on a pseudo
// terminal.
#include "lib_quillon_c/crypt/keyring.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/crypt/rs_pad_text.h"

namespace {

using bytes = std::vector<unsigned char>;

// Gives keyring_encrypt a fresh empty rope, because a rope that already holds text makes it
// assert, and copies the result out by length before the rope is destroyed.
std::string encrypt_text(const std::string &password, const std::string &keyring, int method) {
  rope_t *r = rope_create_str("");
  keyring_encrypt(password.c_str(), keyring.c_str(), method, r);
  std::string text(rope_str(r), rope_length(r));
  rope_destroy(r);
  return text;
}

// {decrypted, password}
std::pair<bool, std::string> decrypt_text(const std::string &text, const std::string &keyring) {
  // The rope is copied on failure too, so callers can check that a refused text leaves nothing
  // behind, not only that the call returned false.
  rope_t *r = rope_create_str("");
  bool ok = keyring_decrypt(text.c_str(), keyring.c_str(), r);
  std::string password(rope_str(r), rope_length(r));
  rope_destroy(r);
  return {ok, password};
}

bytes sha1(const void *data, size_t n) {
  bytes out(20);
  unsigned len = 0;
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot stand in
  // a function that has a result.
  EXPECT_EQ(EVP_Digest(data, n, out.data(), &len, EVP_sha1(), nullptr), 1);
  return out;
}

// EVP takes the key as a bare pointer and reads as many bytes as the cipher needs, 16 for AES-128
// and 24 for DES-EDE3, so the caller must pass at least that many.
bytes cbc(const EVP_CIPHER *cipher, const bytes &key, bytes data, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Sixteen zero bytes serve both ciphers: AES reads them all as its vector, DES only the first
  // eight.
  unsigned char iv[16] = {};
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  // With padding off the data must already be a whole number of cipher blocks, or the final call
  // fails. With it on, OpenSSL would append a block that the format does not have.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP may ask for up to one block more than the input, so there is room for the larger of the
  // two; the vector is cut to n + m bytes at the end.
  bytes out(data.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string hex(const bytes &b, bool upper = true) {
  // The bool serves as the index: false picks the lower-case digits, true the upper-case ones.
  static const char *const digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string s;
  for (unsigned char c : b) {
    s += digits[upper][c >> 4];
    s += digits[upper][c & 15];
  }
  return s;
}

// Appends the CRC of the block as it stands, so it must be called last. The bytes go most
// significant first: 0x12345678 is added as 12 34 56 78. A crc_xor of 1 therefore damages the last
// byte and 0x80000000 the first.
void put_crc(bytes *block, uint32_t crc_xor) {
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, block->data(), block->size())) ^ crc_xor;
  for (int shift = 24; shift >= 0; shift -= 8)
    block->push_back(static_cast<unsigned char>(crc >> shift));
}

// A text built by hand: `plain` (without CRC) gets zlib's CRC-32 (XORed
// with crc_xor) appended and is enciphered by OpenSSL under the method's key.
std::string build_text(const std::string &keyring, int method, bytes plain, uint32_t crc_xor = 0) {
  // The key material is the SHA-1 of the keyring password, and the check digits come from hashing
  // that hash once more, so the text shows two bytes that depend on the password but are not bytes
  // of the key.
  bytes a = sha1(keyring.data(), keyring.size());
  bytes check = sha1(a.data(), a.size());
  put_crc(&plain, crc_xor);
  bytes cipher;
  // AES-128 uses the first 16 of the 20 hash bytes and drops the other four.
  if (method == KEYRING_METHOD_AES) {
    cipher = cbc(EVP_aes_128_cbc(), bytes(a.begin(), a.begin() + 16), plain, true);
  } else {
    // The hash is four bytes short of a 24-byte triple DES key, so the pad text follows it. The
    // cipher reads only 20 + 4 bytes; whatever is appended beyond that has no effect.
    bytes key = a;
    key.insert(key.end(), RS_PAD_TEXT, RS_PAD_TEXT + RS_PAD_TEXT_LENGTH);
    cipher = cbc(EVP_des_ede3_cbc(), key, plain, true);
  }
  // The layout the tests index into: the prefix at 0 to 15, four check digits at 16 to 19, a dash
  // at 20 and the enciphered block in hex from 21 on.
  return std::string(method == KEYRING_METHOD_AES ? "EncryptedPW-AES-" : "EncryptedPW-DES-") +
         hex(bytes(check.begin(), check.begin() + 2)) + "-" + hex(cipher);
}

// The caller chooses zeros so that password, zeros and the 4 CRC bytes fill whole cipher blocks,
// because cbc adds no padding of its own.
bytes padded(const std::string &password, size_t zeros) {
  bytes b(password.begin(), password.end());
  b.resize(b.size() + zeros, 0);
  return b;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7f may
  // be negative, hence the cast first.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const int kMethods[] = {KEYRING_METHOD_AES, KEYRING_METHOD_DES};

}  // namespace

TEST(Keyring, RoundTripsOverPasswordLengths) {
  // Block bytes by hand: the password, zero bytes to at least 12 and to
  // 4 short of the cipher block, and the CRC.
  const struct {
    // At least one zero byte must follow the password. Length 11 gives 11 + 1 + 4 = 16, but 12
    // gives 17 and moves on to 32 for AES and 24 for DES. Length 0 still takes 16 under DES, not
    // 8, because of the minimum of 12. The lengths sit on both sides of such steps.
    size_t length, aes_block, des_block;
  } rows[] = {
      {0, 16, 16},  {1, 16, 16},  {5, 16, 16},  {11, 16, 16}, {12, 32, 24},    {15, 32, 24},
      {19, 32, 24}, {20, 32, 32}, {27, 32, 32}, {28, 48, 40}, {100, 112, 112}, {300, 320, 312},
  };
  const char *const keyrings[] = {"keyring password", "k", ""};
  for (const auto &row : rows) {
    std::string password;
    // Yields printable characters from 32 to 126. As 7 and 95 share no factor, all 95 occur before
    // one repeats, and no zero byte can end the C string early.
    for (size_t i = 0; i < row.length; ++i) password += static_cast<char>(' ' + (i * 7) % 95);
    for (int method : kMethods) {
      for (const char *keyring : keyrings) {
        SCOPED_TRACE("length " + std::to_string(row.length) + " method " + std::to_string(method) +
                     " keyring \"" + keyring + "\"");
        std::string text = encrypt_text(password, keyring, method);
        const size_t block = method == KEYRING_METHOD_AES ? row.aes_block : row.des_block;
        // Two hex digits per block byte after the 21 fixed characters: a 5-character password
        // under AES gives 21 + 2 * 16 = 53.
        EXPECT_EQ(text.size(), 21 + 2 * block);
        EXPECT_EQ(text.substr(0, 16),
                  method == KEYRING_METHOD_AES ? "EncryptedPW-AES-" : "EncryptedPW-DES-");
        EXPECT_EQ(text[20], '-');
        // npos means that no character from 21 to the end is anything but an upper-case hex digit.
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 21), std::string::npos);
        EXPECT_TRUE(keyring_is_encrypted(text.c_str()));
        EXPECT_EQ(decrypt_text(text, keyring), std::make_pair(true, password));
        // Either case of the digits reads back.
        std::string mixed = text.substr(0, 16) + lower(text.substr(16));
        EXPECT_EQ(decrypt_text(mixed, keyring), std::make_pair(true, password));
      }
    }
  }
}

TEST(Keyring, MatchesTextsBuiltFromOpenSslAndZlib) {
  const std::string keyring = "keyring-pw";
  // Each zeros value is what the writer itself would choose, the fewest that satisfy its rules;
  // otherwise the comparison in the other direction below would fail.
  const struct {
    const char *password;
    int method;
    size_t zeros;
  } rows[] = {
      {"correct horse", KEYRING_METHOD_AES, 15},  // 13 + 15 + 4 = 32
      {"secret", KEYRING_METHOD_AES, 6},          // 6 + 6 + 4 = 16
      {"correct horse", KEYRING_METHOD_DES, 7},   // 13 + 7 + 4 = 24
      {"", KEYRING_METHOD_DES, 12},               // 0 + 12 + 4 = 16
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.password) + " " + std::to_string(row.method));
    std::string built = build_text(keyring, row.method, padded(row.password, row.zeros));
    EXPECT_EQ(decrypt_text(built, keyring), std::make_pair(true, std::string(row.password)));
    // Zero vector and no randomness: the writer produces the same text.
    EXPECT_EQ(encrypt_text(row.password, keyring, row.method), built);
  }
  // More zero bytes than the writer uses still read back.
  std::string roomy = build_text(keyring, KEYRING_METHOD_AES, padded("pw", 42));
  EXPECT_EQ(decrypt_text(roomy, keyring), std::make_pair(true, std::string("pw")));
}

TEST(Keyring, WrongKeyringPasswordIsRefused) {
  const std::string right = "keyring-pw";
  for (int method : kMethods) {
    std::string text = encrypt_text("the password", right, method);
    // Near misses on purpose: one letter in the other case, nothing at all, a trailing blank, and
    // an unrelated word.
    for (const char *wrong : {"keyring-pW", "", "keyring-pw ", "x"})
      EXPECT_EQ(decrypt_text(text, wrong), std::make_pair(false, std::string())) << wrong;
  }
  // A different keyring password whose check digits collide gets as far as
  // deciphering; the block's own checks still refuse it.
  bytes a = sha1(right.data(), right.size());
  bytes want = sha1(a.data(), a.size());
  std::string twin;
  // The four check digits hold 16 bits, so about one candidate in 65536 matches and four million
  // tries are far more than enough. The candidates are fixed, so each run finds the same twin.
  for (unsigned i = 0; i < 4000000 && twin.empty(); ++i) {
    std::string candidate = "twin" + std::to_string(i);
    bytes b = sha1(candidate.data(), candidate.size());
    bytes c = sha1(b.data(), b.size());
    if (c[0] == want[0] && c[1] == want[1]) twin = candidate;
  }
  // Stops here if no twin was found, as an empty one would turn the rest into another plain
  // wrong-password test.
  ASSERT_FALSE(twin.empty());
  for (int method : kMethods) {
    std::string text = encrypt_text("the password", right, method);
    // Confirms through keyring_encrypt itself that the check digits agree, so the refusal below
    // must come from the deciphered block.
    EXPECT_EQ(text.substr(16, 4), encrypt_text("the password", twin, method).substr(16, 4));
    EXPECT_EQ(decrypt_text(text, twin), std::make_pair(false, std::string())) << twin;
  }
}

TEST(Keyring, DamagedTextsAreRefused) {
  const std::string keyring = "kr";
  // "secret" needs 6 + 6 + 4 = 16 bytes, so 32 digits follow the 21 fixed characters and 52 is the
  // index of the last digit.
  const std::string aes = encrypt_text("secret", keyring, KEYRING_METHOD_AES);  // 53 characters
  // Fifteen characters, a zero byte and the CRC make 20 bytes, rounded up to 24: three DES units
  // of 16 digits each, starting at 21, 37 and 53.
  const std::string des = encrypt_text("a longer secret", keyring, KEYRING_METHOD_DES);
  // The positions in the table below are written for this length, so a different one ends the
  // test.
  ASSERT_EQ(aes.size(), 53u);
  // Both helpers take the text by value, so the good texts stay as they are for the next row.
  auto with = [](std::string s, size_t at, char c) {
    s[at] = c;
    return s;
  };
  // The result is a valid hex digit that always differs from the old one, so the damage gets past
  // the digit check and has to be caught by the check digits or the deciphered block.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  // Deciphers and passes the CRC, but holds no zero byte before it.
  const std::string no_zero = build_text(keyring, KEYRING_METHOD_AES, padded("ABCDEFGHIJKL", 0));
  // 24 is a multiple of the 8-byte DES block but not of the 16-byte AES block, so this length is
  // wrong for AES alone.
  const std::string aes24 = aes + "0123456789ABCDEF";  // 24 enciphered bytes
  // Texts are damaged in one place where possible, so that one check has to catch each. Changing
  // index 12 turns AES into DES or back while the check digits still match, which leaves the
  // refusal to the block. The last row repeats the first DES unit: 37 characters followed by
  // everything from 21 on, a valid length with valid digits.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty", ""},
      {"prefix only", "EncryptedPW-AES-"},
      {"fixed part only", aes.substr(0, 21)},
      {"one short", aes.substr(0, 52)},
      {"odd digit count", aes + "0"},
      {"not a 16-digit multiple", aes + "00"},
      {"8 more digits", aes + "00000000"},
      {"AES with 24 bytes", aes24},
      {"non-hex body digit", with(aes, 30, 'g')},
      {"blank in body", with(aes, 52, ' ')},
      {"byte 0xff in body", with(aes, 40, '\xff')},
      {"non-hex check digit", with(aes, 17, 'Z')},
      {"check digit changed", flip(aes, 19)},
      {"dash at 20", with(aes, 20, '+')},
      {"dash at 15", with(aes, 15, '_')},
      {"dash at 11", with(aes, 11, '_')},
      {"unknown method", with(aes, 12, 'R')},
      {"lower-case prefix", lower(aes.substr(0, 16)) + aes.substr(16)},
      {"damaged last block", flip(aes, 52)},
      {"CRC one bit off", build_text(keyring, KEYRING_METHOD_AES, padded("secret", 6), 1)},
      {"DES CRC one bit off",
       build_text(keyring, KEYRING_METHOD_DES, padded("secret", 6), 0x80000000u)},
      {"damaged first block", flip(aes, 21)},
      {"damaged DES block", flip(des, 30)},
      {"AES text read as DES", with(aes, 12, 'D')},
      {"DES text read as AES", with(des, 12, 'A')},
      {"no zero byte", no_zero},
      {"DES block with a unit repeated", des.substr(0, 37) + des.substr(21)},
  };
  // The undamaged texts must read back first, or the refusals below would prove nothing.
  ASSERT_EQ(decrypt_text(aes, keyring).first, true);
  ASSERT_EQ(decrypt_text(des, keyring).first, true);
  // The counterpart of the row without a zero byte: eleven letters and one zero fill the same 12
  // bytes and are accepted, so it is the missing zero that matters.
  ASSERT_EQ(
      decrypt_text(build_text(keyring, KEYRING_METHOD_AES, padded("ABCDEFGHIJK", 1)), keyring),
      std::make_pair(true, std::string("ABCDEFGHIJK")));
  // Comparing the pair also demands an empty rope, so no partly deciphered password may come out
  // of a refused text.
  for (const auto &c : cases)
    EXPECT_EQ(decrypt_text(c.second, keyring), std::make_pair(false, std::string())) << c.first;
  // Null texts and keyring passwords are refused too.
  rope_t *r = rope_create_str("");
  EXPECT_FALSE(keyring_decrypt(nullptr, "kr", r));
  EXPECT_FALSE(keyring_decrypt(aes.c_str(), nullptr, r));
  EXPECT_TRUE(rope_is_empty(r));
  rope_destroy(r);
}

TEST(Keyring, RandomDamageIsRefusedOrReadsTheSamePassword) {
  // Changing a digit's case is the only change that still reads back.
  const std::string keyring = "kr";
  const std::string texts[] = {encrypt_text("secret", keyring, KEYRING_METHOD_AES),
                               encrypt_text("a longer secret", keyring, KEYRING_METHOD_DES)};
  // A fixed seed makes each run damage the texts in the same way, so a failure can be repeated.
  uint32_t x = 12345;
  // A linear congruential generator that relies on unsigned wraparound modulo 2^32. Its low bits
  // repeat after short periods, so the lowest eight are dropped before the remainder is taken. n
  // must not be zero.
  auto next = [&x](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % n;
  };
  for (const std::string &good : texts) {
    for (int round = 0; round < 3000; ++round) {
      std::string t = good;
      // One to three edits per round. An edit can cut the text to nothing, and next(0) would then
      // divide by zero, so the loop stops at an empty text.
      for (uint32_t edits = 1 + next(3); edits > 0 && !t.empty(); --edits) {
        const size_t at = next(static_cast<uint32_t>(t.size()));
        switch (next(4)) {
          case 0:
            // Values run from 1 to 255. A zero byte would end the C string there and act as a cut,
            // which another case already covers.
            t[at] = static_cast<char>(1 + next(255));
            break;
          case 1:
            t.erase(at, 1);
            break;
          case 2:
            // The string holds 16 lower-case hex digits, six upper-case letters and the dash, 23
            // characters in all. Insertions are thus plausible ones, which pass a check of single
            // characters.
            t.insert(at, 1, "0123456789abcdefABCDEF-"[next(23)]);
            break;
          default:
            t.resize(at);
            break;
        }
      }
      auto got = decrypt_text(t, keyring);
      if (got.first) {
        EXPECT_EQ(got.second, decrypt_text(good, keyring).second) << t;
        // Stricter than comparing passwords: an accepted text may differ from the good one in case
        // alone, so a change that was silently ignored shows up here.
        EXPECT_EQ(lower(t), lower(good)) << t;
      } else {
        EXPECT_EQ(got.second, "") << t;
      }
    }
  }
}

// Only the prefix counts, in exact case and at the very start. A bare prefix is recognised
// although keyring_decrypt refuses it, so a true answer does not mean that the text can be
// deciphered.
TEST(Keyring, RecognisesEncryptedTexts) {
  const std::pair<const char *, bool> rows[] = {
      {"EncryptedPW-AES-", true},   {"EncryptedPW-DES-1234-00", true}, {"EncryptedPW-AES", false},
      {"encryptedPW-AES-", false},  {"EncryptedPW-aes-", false},       {"EncryptedPW-RSA-", false},
      {" EncryptedPW-AES-", false}, {"plain password", false},         {"", false},
  };
  for (const auto &row : rows) EXPECT_EQ(keyring_is_encrypted(row.first), row.second) << row.first;
  EXPECT_FALSE(keyring_is_encrypted(nullptr));
}

TEST(Keyring, MisuseIsAnAssertion) {
  // Set up before the misuse, so that the assertions are recorded and the test can go on to see
  // that the rope was left alone.
  core_capture capture;
  rope_t *r = rope_create_str("left over");
  keyring_encrypt("pw", "kr", KEYRING_METHOD_AES, r);
  EXPECT_TRUE(capture.asserted("keyring_encrypt: Arg rope."));
  EXPECT_STREQ(rope_str(r), "left over");
  // The text is good, since encrypt_text works on a rope of its own; the filled output rope is the
  // only thing wrong here.
  EXPECT_FALSE(keyring_decrypt(encrypt_text("pw", "kr", KEYRING_METHOD_AES).c_str(), "kr", r));
  EXPECT_TRUE(capture.asserted("keyring_decrypt: Arg."));
  EXPECT_STREQ(rope_str(r), "left over");
  // Emptied so that the unsupported method is the only misuse left in the next call.
  rope_clear(r);
  keyring_encrypt("pw", "kr", 1213, r);
  EXPECT_TRUE(capture.asserted("keyring_encrypt: unsupported encryption method."));
  EXPECT_TRUE(rope_is_empty(r));
  rope_destroy(r);
}

namespace {

// Bundles what a console command needs: a stream that writes into a rope, and an error count
// starting at zero. The stream is freed before the rope because it is attached to it.
struct Console {
  o_stream_t *os = os_new();
  rope_t *sink = rope_create_str("");
  uint64_t errors = 0;
  Console() { os_att_rope(os, sink); }
  ~Console() {
    os_free(os);
    rope_destroy(sink);
  }
  std::string text() {
    // Flushed first, so that output the stream still holds is in the rope when it is read.
    os_flush(os);
    return rope_str(sink);
  }
};

// Takes over the rope and destroys it, so it must be called once per result. A null result becomes
// a visible word that can be compared like other text.
std::string take(rope_t *r) {
  if (r == nullptr) return "(null)";
  std::string s = rope_str(r);
  rope_destroy(r);
  return s;
}

// The help of the encrypt command with the start-up parameters' program
// name and server word.
std::string help() {
  param_t p;
  startup_params_init(&p);
  p.program_name = "Vuridodid";
  p.role = "server";
  startup_params_set(&p);  // the first call in the process applies
  // Read back instead of reusing the literals above: later calls of help() do not change the
  // parameters, and the expected text must follow the ones in force.
  const std::string program = startup_params_program_name();
  return "This command reads a password and generates an encrypted password\n"
         "text string. This encrypted password can be passed to client commands\n"
         "connecting to an agent and in client-side keyring files. This command\n"
         "does NOT encrypt passwords suitable for use in " +
         program +
         " agent\n"
         "configuration files. Use the \"" +
         program + " " + startup_params_role() +
         " hashpw\" command to do that.\n"
         "\n"
         "This command will first check the KR_TEST_PW and\n"
         "KR_TEST_KR environmental variables first for the passwords and\n"
         "if either is empty, it will ask for the passwords.\n";
}

}  // namespace

TEST(KeyringConsole, DecryptFromTheEnvironment) {
  const std::string text = encrypt_text("agent secret", "ring", KEYRING_METHOD_DES);
  setenv("KR_TEST_KR", "ring", 1);
  {
    // Each case has a Console of its own, so error counts and stream text do not carry over.
    Console c;
    EXPECT_EQ(take(keyring_password_decrypt(c.os, &c.errors, "KR_TEST_KR", text.c_str())),
              "agent secret");
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(c.text(), "");
  }
  setenv("KR_TEST_KR", "wrong ring", 1);
  {
    Console c;
    // Starting from 3 shows that a failure adds one to the count and does not just set it to 1.
    c.errors = 3;
    EXPECT_EQ(take(keyring_password_decrypt(c.os, &c.errors, "KR_TEST_KR", text.c_str())),
              "(null)");
    EXPECT_EQ(c.errors, 4u);
    EXPECT_EQ(c.text(), "S: Error decrypting password. Perhaps the keyring password is wrong?\n");
  }
  {
    Console c;
    EXPECT_EQ(take(keyring_password_decrypt(c.os, &c.errors, "KR_TEST_KR", "agent secret")),
              "(null)");
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(c.text(), "S: Password does not appear to be encrypted.\n");
    // The error counter may be null; the failure then shows only in the null result.
    EXPECT_EQ(take(keyring_password_decrypt(c.os, nullptr, "KR_TEST_KR", "x")), "(null)");
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("KR_TEST_KR");
}

TEST(KeyringConsole, EncryptFromTheEnvironment) {
  const std::string expected_help = help();
  EXPECT_NE(expected_help.find("use in Vuridodid agent\n"), std::string::npos);
  // Both variables are set and not empty, so the command has nothing to ask and the test needs no
  // terminal.
  setenv("KR_TEST_PW", "to be kept", 1);
  setenv("KR_TEST_KR", "ring", 1);
  for (int method : kMethods) {
    Console c;
    std::string text =
        take(keyring_password_encrypt(c.os, &c.errors, "KR_TEST_PW", "KR_TEST_KR", method));
    EXPECT_EQ(text, encrypt_text("to be kept", "ring", method));
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(c.text(), expected_help);
  }
  unsetenv("KR_TEST_PW");
  unsetenv("KR_TEST_KR");
}

namespace {

// Runs body in a child whose controlling terminal is a pseudo terminal,
// answers each prompt with its line, and returns what the child wrote to
// the result pipe.
std::string with_terminal(const std::vector<std::pair<std::string, std::string>> &dialogue,
                          const std::function<std::string()> &body) {
  // The result travels through a pipe of its own, so it cannot mix with the prompts on the
  // terminal.
  int result[2];
  if (pipe(result) != 0) return "pipe failed";
  int master = -1;
  // The child gets the pseudo terminal as controlling terminal and as its standard streams; the
  // parent types and reads at the master end.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    close(result[0]);
    std::string s = body();
    if (write(result[1], s.data(), s.size()) < 0) _exit(2);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(0);
  }
  // While the parent held this end open, a child that died early would never give end of file on
  // the pipe, and the read below could wait for ever.
  close(result[1]);
  std::string shown;
  for (const auto &step : dialogue) {
    // Waits for the prompt before typing, since an answer sent too early could arrive while echo
    // is still on.
    shown += read_until(master, step.first);
    std::string line = step.second + "\n";
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  // Reads up to the end mark before waiting for the child, so a child blocked on a full pipe
  // cannot hold up waitpid. The master stays open until then, because closing it hangs up the
  // child's terminal.
  std::string out = read_until(result[0], "\x01");
  close(result[0]);
  waitpid(pid, nullptr, 0);
  close(master);
  // Prompts show in order, and once they are taken out no typed answer is
  // left on the terminal: echo was off.
  size_t at = 0;
  for (const auto &step : dialogue) {
    // The search goes on from where the last prompt was cut out, so the two equal "Re-enter as a
    // check : " prompts must each appear.
    size_t found = shown.find(step.first, at);
    if (found == std::string::npos) return "missing prompt " + step.first + " in " + shown;
    // Removing the prompt matters for the echo check: "Keyring password: " itself contains the
    // answer "ring" and would be taken for an echo.
    shown.erase(found, step.first.size());
    at = found;
  }
  // Empty answers are skipped, as an empty string is found in any text.
  for (const auto &step : dialogue)
    if (!step.second.empty() && shown.find(step.second) != std::string::npos)
      return "echoed " + step.second + " in " + shown;
  return out;
}

}  // namespace

TEST(KeyringConsole, PromptsOnTheTerminal) {
  const std::string text = encrypt_text("prompted", "ring", KEYRING_METHOD_AES);
  const std::string expected_help = help();
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> dialogue;
    bool encrypt;
    // The stream gets one newline for each password asked for, its check included: a full
    // encryption asks for two and leaves two, a mismatch on the first leaves one. The prompts go
    // to the terminal and do not appear here.
    std::string expect;  // result, error count and stream text
  } rows[] = {
      {"encrypt",
       {{"Password to encrypt : ", "pw1"},
        {"Re-enter as a check : ", "pw1"},
        {"Keyring password    : ", "kr1"},
        {"Re-enter as a check : ", "kr1"}},
       true,
       encrypt_text("pw1", "kr1", KEYRING_METHOD_AES) + "|0|\n\n"},
      {"password check differs",
       {{"Password to encrypt : ", "pw1"}, {"Re-enter as a check : ", "pw2"}},
       true,
       "(null)|1|\nS: The check password did not match.\n"},
      {"keyring check differs",
       {{"Password to encrypt : ", "pw1"},
        {"Re-enter as a check : ", "pw1"},
        {"Keyring password    : ", "kr1"},
        {"Re-enter as a check : ", "kr2"}},
       true,
       "(null)|1|\n\nS: The check password did not match.\n"},
      {"decrypt", {{"Keyring password: ", "ring"}}, false, "prompted|0|\n"},
      {"decrypt wrong",
       {{"Keyring password: ", "rung"}},
       false,
       "(null)|1|\nS: Error decrypting password. Perhaps the keyring password is wrong?\n"},
  };
  for (const auto &row : rows) {
    // The body runs in the forked child, so its changes to the environment do not reach this
    // process, and the captured references point to the child's own copy of memory.
    std::string got = with_terminal(row.dialogue, [&] {
      // Set but empty counts as unset.
      setenv("KR_TEST_PW", "", 1);
      unsetenv("KR_TEST_KR");
      Console c;
      rope_t *r = row.encrypt
                      ? keyring_password_encrypt(c.os, &c.errors, "KR_TEST_PW", "KR_TEST_KR",
                                                 KEYRING_METHOD_AES)
                      : keyring_password_decrypt(c.os, &c.errors, "KR_TEST_KR", text.c_str());
      std::string s = take(r) + "|" + std::to_string(c.errors) + "|" + c.text();
      // The help is cut out to keep the rows short. Help that differs in even one character is not
      // found, stays in the text and fails the comparison.
      size_t at = s.find(expected_help);
      if (row.encrypt && at != std::string::npos) s.erase(at, expected_help.size());
      return s + "\x01";
    });
    // The mark is part of the expected text, so neither a child that ended early nor an error
    // message from with_terminal can match.
    EXPECT_EQ(got, row.expect + "\x01") << row.name;
  }
}
