// keyring: enciphered password texts and the two console commands around
// them (see keyring.h). Every buffer that holds a password, a key or a
// deciphered block is wiped before it is released.
#include "lib_quillon_c/crypt/keyring.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "lib_quillon_c/crypt/cryptmisc.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/crypt/rs_pad_text.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

const char kAesPrefix[] = "EncryptedPW-AES-";
const char kDesPrefix[] = "EncryptedPW-DES-";
// Covers the closing '-' of either prefix; both have the same length, so one comparison length
// serves for both.
constexpr size_t kPrefixLength = 16;
constexpr size_t kFixedLength = 21;   // "EncryptedPW-?ES-XXXX-"
// 21 fixed characters and 32 hexadecimal digits.
constexpr size_t kShortestText = 53;  // the fixed part and one 16-byte block
constexpr size_t kSha1Width = 20;
constexpr size_t kCrcWidth = 4;
// With the 4 CRC bytes this makes 16, which is one AES block or two DES blocks.
constexpr size_t kShortestPlain = 12;  // password and zero bytes before the alignment

// A vector that wipes its bytes when it goes.
struct secret_bytes {
  // Sized once by the constructor. Growing it later could move the bytes and release the old
  // storage without wiping it.
  std::vector<unsigned char> b;
  explicit secret_bytes(size_t n = 0) : b(n) {}
  ~secret_bytes() {
    // A plain memset just before the release could be dropped by the compiler as a dead store;
    // OPENSSL_cleanse is not.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
  secret_bytes(const secret_bytes &) = delete;
  secret_bytes &operator=(const secret_bytes &) = delete;
};

// The cipher and key of one method.
struct method_key {
  encrypt_function_t cipher = nullptr;
  uint64_t block = 0;
  // Room for the longer of the two keys, the 24 bytes of Triple-DES; AES uses the first 16.
  unsigned char key[kSha1Width + RS_PAD_TEXT_LENGTH] = {};
  uint64_t key_length = 0;
  ~method_key() { OPENSSL_cleanse(key, sizeof key); }
};

// Fills the method's key from A = SHA-1(keyring password); false for an
// unknown method.
bool make_key(int method, const unsigned char *a, method_key *k) {
  if (method == KEYRING_METHOD_AES) {
    k->cipher = ef_aes128cbc;
    k->block = 16;
    k->key_length = 16;
    // The last 4 of the 20 hash bytes are not used for AES.
    std::memcpy(k->key, a, 16);
    return true;
  }
  if (method == KEYRING_METHOD_DES) {
    k->cipher = ef_des3cbc;
    k->block = 8;
    // 20 + 4 = 24 bytes, the key length that ef_des3cbc answers.
    k->key_length = kSha1Width + RS_PAD_TEXT_LENGTH;
    std::memcpy(k->key, a, kSha1Width);
    std::memcpy(k->key + kSha1Width, RS_PAD_TEXT, RS_PAD_TEXT_LENGTH);
    return true;
  }
  return false;
}

// A = SHA-1(K) and the check bytes, the first two of SHA-1(A).
void derive(const char *keyring_password, unsigned char *a, unsigned char *check) {
  // The check bytes come from a second hash over a, so they can stand in the text without showing
  // bytes of the key itself. a needs room for 20 bytes and check for 2; the caller wipes a.
  const size_t n = std::strlen(keyring_password);
  cryptmisc_iterate_sha1(keyring_password, n, 1, a);
  unsigned char verifier[kSha1Width];
  cryptmisc_iterate_sha1(a, kSha1Width, 1, verifier);
  std::memcpy(check, verifier, 2);
  OPENSSL_cleanse(verifier, sizeof verifier);
}

// CRC-32 of the bytes, most significant byte first.
void crc_be(const unsigned char *data, uint64_t n, unsigned char *out) {
  // out receives 4 bytes. It may lie directly behind data, as it does in keyring_encrypt, since
  // only the first n bytes are read.
  signature_t *sg = sg_create(SF_CRC32);
  sg_compute(sg, data, n, out);
  sg_destroy(sg);
}

void count(uint64_t *errors) {
  if (errors != nullptr) ++*errors;
}

// *secret from the environment variable, else from the prompt (and, with a
// check prompt, a second entry that must match). False after a mismatch.
bool read_secret(o_stream_t *out, uint64_t *errors, const char *variable, const char *prompt,
                 const char *check_prompt, rope_t *secret) {
  // A variable that is set but empty counts as unset and leads to the prompt. A value from the
  // environment is taken without a second entry.
  if (variable != nullptr && ms_getenv(variable, secret) && !rope_is_empty(secret)) return true;
  rope_clear(secret);
  os_write_line(out, "");
  ms_prompt_password(prompt, secret, MS_ECHO_OFF);
  if (check_prompt == nullptr) return true;
  rope_t *again = rope_create_str("");
  ms_prompt_password(check_prompt, again, MS_ECHO_OFF);
  bool same = rope_equal(secret, again, false);
  rope_zero(again);
  rope_destroy(again);
  if (same) return true;
  // The caller gets an empty rope back but still owns it and must destroy it.
  rope_zero(secret);
  rope_clear(secret);
  os_write_line(out, "S: The check password did not match.");
  count(errors);
  return false;
}

void destroy_secret(rope_t *secret) {
  rope_zero(secret);
  rope_destroy(secret);
}

}  // namespace

bool keyring_is_encrypted(const char *text) {
  // Only the prefix is compared, so a true answer does not mean that the text is well formed;
  // keyring_decrypt checks the rest.
  return text != nullptr && (std::strncmp(text, kAesPrefix, kPrefixLength) == 0 ||
                             std::strncmp(text, kDesPrefix, kPrefixLength) == 0);
}

void keyring_encrypt(const char *password, const char *keyring_password, int method,
                     rope_t *result) {
  if (!rope_is_empty(result)) {
    RS_FAIL("keyring_encrypt: Arg rope.");
    return;
  }
  unsigned char a[kSha1Width], check[2];
  derive(keyring_password, a, check);
  method_key k;
  bool known = make_key(method, a, &k);
  // Wiped before the method is judged, so the unknown-method return leaves no copy of the hash
  // behind.
  OPENSSL_cleanse(a, sizeof a);
  if (!known) {
    RS_FAIL("keyring_encrypt: unsupported encryption method.");
    return;
  }
  const size_t length = std::strlen(password);
  // keyring_decrypt finds the end of the password by this zero byte.
  size_t plain = length + 1;  // at least one zero byte
  if (plain < kShortestPlain) plain = kShortestPlain;
  // Pads so that the CRC ends on a block boundary. A 12-character password gives plain = 13; for
  // AES, 17 % 16 = 1 adds 15, making 28 + 4 = 32 bytes. For DES, 17 % 8 = 1 adds 7, making 20 + 4
  // = 24. The outer remainder turns a full extra block into 0 when the size already fits.
  plain += (k.block - (plain + kCrcWidth) % k.block) % k.block;
  // The vector starts out as zeros, so the padding is in place once the password is copied in.
  secret_bytes block(plain + kCrcWidth);
  std::memcpy(block.b.data(), password, length);
  // Computed over the padding as well as the password, and before enciphering, since the cipher
  // works in place and replaces the plain bytes.
  crc_be(block.b.data(), plain, block.b.data() + plain);
  const uint64_t n = block.b.size();
  if (n % k.block != 0) {
    RS_FAIL("keyring_encrypt: Incorrect block size.");
    return;
  }
  // n is at least 16 here, so the 0 that stands for a failed cipher cannot pass for success.
  if (encrypt_buffer(k.cipher, ENCRYPT_ENCRYPT, k.key, k.key_length, block.b.data(), n) != n) {
    RS_FAIL("keyring_encrypt: Cipher failed.");
    return;
  }
  char digits[2 * 2];
  rope_append_str(result, method == KEYRING_METHOD_AES ? kAesPrefix : kDesPrefix);
  misc_bytes_to_hex(check, sizeof check, digits, sizeof digits);
  rope_append_bytes(result, digits, sizeof digits);
  rope_append_char(result, '-');
  // From here the block holds only enciphered bytes, so an ordinary vector will do for its digits.
  std::vector<char> hex(2 * n);
  misc_bytes_to_hex(block.b.data(), n, hex.data(), hex.size());
  rope_append_bytes(result, hex.data(), hex.size());
}

bool keyring_decrypt(const char *text, const char *keyring_password, rope_t *result) {
  if (!rope_is_empty(result)) {
    RS_FAIL("keyring_decrypt: Arg.");
    return false;
  }
  if (text == nullptr || keyring_password == nullptr) return false;
  const size_t length = std::strlen(text);
  // The length test comes first because the subtraction is unsigned and would wrap for a short
  // text. 16 digits are 8 bytes, the DES block; the larger AES block is tested once the method is
  // known.
  if (length < kShortestText || (length - kFixedLength) % 16 != 0) return false;
  int method;
  if (std::strncmp(text, kDesPrefix, kPrefixLength) == 0)
    method = KEYRING_METHOD_DES;
  else if (std::strncmp(text, kAesPrefix, kPrefixLength) == 0)
    method = KEYRING_METHOD_AES;
  else
    return false;
  // The length test above guarantees that these positions exist.
  if (text[11] != '-' || text[15] != '-' || text[20] != '-') return false;
  unsigned char check[2];
  if (misc_hex_to_bytes(text + kPrefixLength, 4, check, sizeof check) != nullptr) return false;
  // Two digits a byte: the shortest text, 53 characters, gives (53 - 21) / 2 = 16 bytes.
  const size_t n = (length - kFixedLength) / 2;
  secret_bytes block(n);
  if (misc_hex_to_bytes(text + kFixedLength, 2 * n, block.b.data(), n) != nullptr) return false;

  unsigned char a[kSha1Width], expected[2];
  derive(keyring_password, a, expected);
  method_key k;
  // Cannot fail: method is one of the two values set above.
  make_key(method, a, &k);
  OPENSSL_cleanse(a, sizeof a);
  // Two bytes also agree by chance for about one wrong password in 65536, so the CRC below has the
  // final word.
  if (std::memcmp(check, expected, sizeof check) != 0) return false;  // wrong keyring password
  // For AES, a text of 69 characters passes the earlier test with 24 bytes but is refused here.
  if (n % k.block != 0) return false;
  if (encrypt_buffer(k.cipher, ENCRYPT_DECRYPT, k.key, k.key_length, block.b.data(), n) != n)
    return false;
  unsigned char crc[kCrcWidth];
  // n is at least 16, so the subtraction cannot wrap, and at least 12 bytes are covered.
  crc_be(block.b.data(), n - kCrcWidth, crc);
  if (std::memcmp(crc, block.b.data() + n - kCrcWidth, kCrcWidth) != 0) return false;
  // The writer always leaves a zero byte before the CRC; a block without one
  // is not ours, and the CRC bytes are never part of a password.
  const void *zero = std::memchr(block.b.data(), 0, n - kCrcWidth);
  if (zero == nullptr) return false;
  // The result ends before the first zero byte; the padding behind it is covered by the CRC but
  // not looked at further.
  rope_set_bytes(result, block.b.data(), static_cast<const unsigned char *>(zero) - block.b.data());
  return true;
}

rope_t *keyring_password_decrypt(o_stream_t *out, uint64_t *errors, const char *variable,
                                 const char *text) {
  // Tested before the prompt, so nobody types a password for a text that cannot be deciphered. A
  // null text ends here too.
  if (!keyring_is_encrypted(text)) {
    count(errors);
    os_write_line(out, "S: Password does not appear to be encrypted.");
    return nullptr;
  }
  rope_t *keyring_password = rope_create_str("");
  // The answer can be ignored: without a check prompt there is no mismatch, and read_secret
  // returns true.
  read_secret(out, errors, variable, "Keyring password: ", nullptr, keyring_password);
  rope_t *password = rope_create_str("");
  bool ok = keyring_decrypt(text, rope_str(keyring_password), password);
  destroy_secret(keyring_password);
  if (ok) return password;
  // keyring_decrypt leaves the rope empty on failure, so there is nothing to wipe.
  rope_destroy(password);
  count(errors);
  os_write_line(out, "S: Error decrypting password. Perhaps the keyring password is wrong?");
  return nullptr;
}

rope_t *keyring_password_encrypt(o_stream_t *out, uint64_t *errors, const char *password_variable,
                                 const char *keyring_variable, int method) {
  const char *program = startup_params_program_name();
  os_write_line(out, "This command reads a password and generates an encrypted password");
  os_write_line(out, "text string. This encrypted password can be passed to client commands");
  os_write_line(out, "connecting to an agent and in client-side keyring files. This command");
  os_printf(out, "does NOT encrypt passwords suitable for use in %s agent\n", program);
  os_printf(out, "configuration files. Use the \"%s %s hashpw\" command to do that.\n", program,
            startup_params_role());
  os_write_line(out, "");
  os_printf(out, "This command will first check the %s and\n",
            password_variable != nullptr ? password_variable : "");
  os_printf(out, "%s environmental variables first for the passwords and\n",
            keyring_variable != nullptr ? keyring_variable : "");
  os_write_line(out, "if either is empty, it will ask for the passwords.");

  rope_t *password = rope_create_str("");
  // read_secret has already written the message and counted the error, so only the rope is left to
  // release.
  if (!read_secret(out, errors, password_variable,
                   "Password to encrypt : ", "Re-enter as a check : ", password)) {
    destroy_secret(password);
    return nullptr;
  }
  rope_t *keyring_password = rope_create_str("");
  rope_t *text = nullptr;
  if (read_secret(out, errors, keyring_variable,
                  "Keyring password    : ", "Re-enter as a check : ", keyring_password)) {
    text = rope_create_str("");
    keyring_encrypt(rope_str(password), rope_str(keyring_password), method, text);
  }
  // Reached after a mismatch too, so both passwords are wiped on either path; text is then still
  // null.
  destroy_secret(keyring_password);
  destroy_secret(password);
  return text;
}
