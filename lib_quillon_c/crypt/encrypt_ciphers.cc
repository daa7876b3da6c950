// Cipher descriptors and the OpenSSL layer that runs them (see header).
#include "lib_quillon_c/crypt/encrypt_ciphers.h"

#include <cinttypes>
#include <openssl/evp.h>

#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The OpenSSL layer's context. The EVP context is opaque in the linked
// OpenSSL, so the record holds a pointer to it; the size callers allocate
// stays the published 184 bytes.
struct openssl_context_t {
  // A null cipher means the context was never prepared; a null evp means it is prepared but not
  // yet initialised, or already cleaned up.
  const EVP_CIPHER *cipher;
  EVP_CIPHER_CTX *evp;
  encrypt_function_t descriptor;
};
// Three pointers take 24 bytes on a 64-bit build. Fields may be added only up to the published
// size, because ef_openssl_prepare clears exactly that many bytes.
static_assert(sizeof(openssl_context_t) <= ENCRYPT_OPENSSL_CONTEXT_SIZE,
              "OpenSSL layer context too large");

// The receiver casts the number back to a pointer, so the text must outlive the call; the
// descriptors pass string literals.
int64_t text_answer(const char *text) { return reinterpret_cast<intptr_t>(text); }

// Matches by function address. The three AES wrappers share ef_aes_cbc but have addresses of their
// own, which is what tells the key sizes apart here. Any other function, ef_openssl included,
// gives null.
const EVP_CIPHER *cipher_for(encrypt_function_t descriptor) {
  if (descriptor == ef_aes128cbc) return EVP_aes_128_cbc();
  if (descriptor == ef_aes192cbc) return EVP_aes_192_cbc();
  if (descriptor == ef_aes256cbc) return EVP_aes_256_cbc();
  if (descriptor == ef_des3cbc) return EVP_des_ede3_cbc();
  return nullptr;
}

// The commands that need a context: the descriptors leave them to ef_openssl.
bool refused_work_command(int command) {
  switch (command) {
    case ENCRYPT_CMD_INIT_ENCRYPT:
    case ENCRYPT_CMD_INIT_DECRYPT:
    case ENCRYPT_CMD_CLEANUP:
    case ENCRYPT_CMD_TRANSFORM:
      // The true result makes the calling descriptor answer -1 after the report.
      RS_FAIL("Implemented by ef_openssl, do not call directly.");
      return true;
    default:
      return false;
  }
}

// The layer's context, or null (reported) when no descriptor filled it.
openssl_context_t *context_of(void *context) {
  auto *c = static_cast<openssl_context_t *>(context);
  // ef_openssl_prepare stores a non-null cipher, so a null one in zeroed memory shows that it has
  // not run.
  if (c == nullptr || c->cipher == nullptr) {
    RS_FAIL("NULL.");
    return nullptr;
  }
  return c;
}

// Starts a chain in one direction: encrypt is 1 to encipher and 0 to decipher. The EVP object is
// created on the first initialisation and reused by later ones until the cleanup command frees it.
int64_t init_evp(openssl_context_t *c, const void *key, int encrypt) {
  if (c->evp == nullptr) c->evp = EVP_CIPHER_CTX_new();
  RS_ASSERT(c->evp != nullptr, "Failed to create OpenSSL cipher context.");
  if (c->evp == nullptr) return -1;
  // The key length is the cipher's own (checked by the caller); without a
  // vector it stays zero.
  int ok = EVP_CipherInit_ex(c->evp, c->cipher, nullptr, static_cast<const unsigned char *>(key),
                             nullptr, encrypt);
  RS_ASSERT(ok == 1, "Failed to initialise OpenSSL cipher context.");
  // With padding on, deciphering would hold back the last block: 32 bytes in would give only 16
  // out. With it off, whole blocks come straight out of the update call, so transform needs no
  // final call.
  EVP_CIPHER_CTX_set_padding(c->evp, 0);
  return 0;
}

// The answer is 0 whether or not the cipher worked. The result is in *output_length, which equals
// input_length when whole blocks went through and is 0 after a failure.
int64_t transform(openssl_context_t *c, const void *input, uint64_t input_length, void *output,
                  uint64_t output_capacity, uint64_t *output_length) {
  *output_length = 0;
  if (output_capacity < input_length) {
    RS_FAIL("Output buffer too small.");
    return 0;
  }
  // Prepared but not initialised, or already cleaned up: nothing is produced.
  if (c->evp == nullptr) return 0;
  const auto *in = static_cast<const unsigned char *>(input);
  auto *out = static_cast<unsigned char *>(output);
  uint64_t done = 0, produced = 0;
  while (done < input_length) {
    uint64_t piece = input_length - done;
    // EVP takes the length as an int, so one call gets at most 2147483647 bytes.
    if (piece > 0x7FFFFFFFu) piece = 0x7FFFFFFFu;
    int n = 0;
    // The output advances by produced, not by done, because a piece need not end on a block
    // boundary. A full first piece on a fresh AES chain gives 2147483632 bytes, and EVP keeps the
    // other 15 for the next call.
    if (EVP_CipherUpdate(c->evp, out + produced, &n, in + done, static_cast<int>(piece)) != 1) {
      // Earlier pieces may already be in output; the count of 0 keeps them from being taken for a
      // result.
      produced = 0;
      break;
    }
    done += piece;
    produced += static_cast<uint64_t>(n);
  }
  *output_length = produced;
  return 0;
}

}  // namespace

int64_t ef_des3cbc(int command, void *, const void *, uint64_t, void *, uint64_t, uint64_t *) {
  if (refused_work_command(command)) return -1;
  switch (command) {
    case ENCRYPT_CMD_IDENTIFY: return ENCRYPT_IDENTITY;
    case ENCRYPT_CMD_NAME: return text_answer("DES3-CBC");
    case ENCRYPT_CMD_DESCRIPTION: return text_answer("Triple-DES in CBC mode");
    // Three 8-byte DES keys.
    case ENCRYPT_CMD_KEY_LENGTH: return 24;
    case ENCRYPT_CMD_CONTEXT_SIZE: return 8;
    case ENCRYPT_CMD_RESERVED: return 0;
    default:
      RS_FAIL("ef_des3cbc: Switch defaulted.");
      return -1;
  }
}

int64_t ef_aes_cbc(uint64_t key_length, int command, void *, const void *, uint64_t, void *,
                   uint64_t, uint64_t *) {
  // The defaults are the AES-256 texts, so case 32 has nothing to set.
  const char *name = "AES256-CBC", *description = "AES-256 in CBC mode";
  switch (key_length) {
    case 16: name = "AES128-CBC"; description = "AES-128 in CBC mode"; break;
    case 24: name = "AES192-CBC"; description = "AES-192 in CBC mode"; break;
    case 32: break;
    default: RS_FAIL("Invalid key length %" PRIu64, static_cast<uint64_t>(key_length)); break;
  }
  // The AES descriptor has no context size of its own either.
  if (command == ENCRYPT_CMD_CONTEXT_SIZE) command = ENCRYPT_CMD_INIT_ENCRYPT;
  if (refused_work_command(command)) return -1;
  switch (command) {
    case ENCRYPT_CMD_IDENTIFY: return ENCRYPT_IDENTITY;
    case ENCRYPT_CMD_NAME: return text_answer(name);
    case ENCRYPT_CMD_DESCRIPTION: return text_answer(description);
    case ENCRYPT_CMD_KEY_LENGTH: return static_cast<int64_t>(key_length);
    case ENCRYPT_CMD_BLOCK_LENGTH: return 16;
    case ENCRYPT_CMD_RESERVED: return 0;
    default:
      RS_FAIL("Switch defaulted.");
      return -1;
  }
}

int64_t ef_aes128cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length) {
  return ef_aes_cbc(16, command, context, input, input_length, output, output_capacity,
                    output_length);
}

int64_t ef_aes192cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length) {
  return ef_aes_cbc(24, command, context, input, input_length, output, output_capacity,
                    output_length);
}

int64_t ef_aes256cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length) {
  return ef_aes_cbc(32, command, context, input, input_length, output, output_capacity,
                    output_length);
}

bool ef_openssl_prepare(void *context, encrypt_function_t descriptor) {
  // Looked up before the context is touched: an unsupported descriptor gives false without a
  // report and leaves the memory as it was.
  const EVP_CIPHER *cipher = cipher_for(descriptor);
  if (cipher == nullptr) return false;
  RS_ASSERT(context != nullptr, "NULL.");
  if (context == nullptr) return false;
  // This also makes evp null, which tells init_evp to create one. A context that is still
  // initialised must be cleaned up first, or its EVP object is lost.
  memset(context, 0, ENCRYPT_OPENSSL_CONTEXT_SIZE);
  auto *c = static_cast<openssl_context_t *>(context);
  c->cipher = cipher;
  c->descriptor = descriptor;
  return true;
}

int64_t ef_openssl(int command, void *context, const void *input, uint64_t input_length,
                   void *output, uint64_t output_capacity, uint64_t *output_length) {
  // These two are answered before context is looked at, so a caller can pass null and learn the
  // size it has to allocate.
  switch (command) {
    case ENCRYPT_CMD_IDENTIFY: return ENCRYPT_IDENTITY;
    case ENCRYPT_CMD_CONTEXT_SIZE: return ENCRYPT_OPENSSL_CONTEXT_SIZE;
    default: break;
  }
  openssl_context_t *c = context_of(context);
  if (c == nullptr) return -1;
  switch (command) {
    case ENCRYPT_CMD_NAME:
    case ENCRYPT_CMD_DESCRIPTION:
    case ENCRYPT_CMD_RESERVED:
      // The descriptor answers these from constants, so it needs no context or buffers.
      return c->descriptor(command, nullptr, nullptr, 0, nullptr, 0, nullptr);
    case ENCRYPT_CMD_KEY_LENGTH: return EVP_CIPHER_key_length(c->cipher);
    // 16 for AES and 8 for Triple-DES.
    case ENCRYPT_CMD_BLOCK_LENGTH: return EVP_CIPHER_block_size(c->cipher);
    // The key arrives as input and input_length is not looked at, so input must hold as many bytes
    // as the key length command answers.
    case ENCRYPT_CMD_INIT_ENCRYPT: return init_evp(c, input, 1);
    case ENCRYPT_CMD_INIT_DECRYPT: return init_evp(c, input, 0);
    case ENCRYPT_CMD_CLEANUP:
      // A second cleanup finds evp null and does nothing. The cipher and descriptor stay, so the
      // context can be initialised again without a new prepare.
      if (c->evp != nullptr) {
        RS_ASSERT(EVP_CIPHER_CTX_reset(c->evp) == 1, "Failed to cleanup OpenSSL cipher context.");
        EVP_CIPHER_CTX_free(c->evp);
        c->evp = nullptr;
      }
      return 0;
    case ENCRYPT_CMD_TRANSFORM:
      return transform(c, input, input_length, output, output_capacity, output_length);
    default:
      RS_FAIL("Switch defaulted.");
      return -1;
  }
}
