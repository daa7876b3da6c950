// Encryption objects over cipher functions, and random bytes (see header).
#include "lib_quillon_c/crypt/encrypt.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"

namespace {

// Gives cipher functions one object interface: a cipher is a single function driven by commands,
// and an encryption object pairs it with its context and direction. encrypt_new identifies the
// function, picks an implementation, checks the key length and loads the key; encrypt_block then
// transforms whole blocks, and encrypt_free wipes the context and retires the object.
// encrypt_buffer runs that whole cycle over one buffer. The random fills stand apart and draw on
// OpenSSL's generator.
int64_t ask(encrypt_function_t function, void *context, int command) {
  return function(command, context, nullptr, 0, nullptr, 0, nullptr);
}

}  // namespace

namespace {

// The check, and whether the object may be used after a reported failure.
bool usable(const encryption_t *encryption) {
  encrypt_check(encryption);
  // Repeats the tests of encrypt_check as a result, because a reported failure may return and the
  // caller must then stop.
  return encryption != nullptr && encryption->magic1 == ENCRYPTION_MAGIC1 &&
         encryption->magic2 == ENCRYPTION_MAGIC2 && encryption->function != nullptr;
}

}  // namespace

void encrypt_check(const encryption_t *encryption) {
  RS_ASSERT(encryption != nullptr, "NULL.");
  if (encryption == nullptr) return;
  RS_ASSERT(encryption->magic1 == ENCRYPTION_MAGIC1, "Mag1.");
  RS_ASSERT(encryption->magic2 == ENCRYPTION_MAGIC2, "Mag2.");
}

encryption_t *encrypt_new(encrypt_function_t function, int direction, const void *key,
                          uint64_t key_length) {
  // Asked with a null context, as none exists yet; a cipher function must answer this command and
  // the context size without one.
  if (ask(function, nullptr, ENCRYPT_CMD_IDENTIFY) != ENCRYPT_IDENTITY) {
    RS_FAIL("Not an encryption function.");
    return nullptr;
  }
  if (direction != ENCRYPT_ENCRYPT && direction != ENCRYPT_DECRYPT) {
    RS_FAIL("Encrypt/Decrypt arg.");
    return nullptr;
  }
  encrypt_function_t chosen = ef_openssl;
  uint64_t size = ENCRYPT_OPENSSL_CONTEXT_SIZE;
  void *context = mem_calloc(size);
  // The OpenSSL form is tried first. When it does not take the function, its context is dropped
  // and the function runs itself, with a context of the size it asks for.
  if (!ef_openssl_prepare(context, function)) {
    mem_free(context);
    chosen = function;
    size = static_cast<uint64_t>(ask(function, nullptr, ENCRYPT_CMD_CONTEXT_SIZE));
    context = mem_calloc(size);
  }
  // Tested before the key is loaded, so a cipher is never handed a key of another length.
  if (static_cast<uint64_t>(ask(chosen, context, ENCRYPT_CMD_KEY_LENGTH)) != key_length) {
    RS_FAIL("Wrong key length.");
    mem_free(context);
    return nullptr;
  }
  bool encrypt = direction == ENCRYPT_ENCRYPT;
  chosen(encrypt ? ENCRYPT_CMD_INIT_ENCRYPT : ENCRYPT_CMD_INIT_DECRYPT, context, key, key_length,
         nullptr, 0, nullptr);
  auto *e = static_cast<encryption_t *>(mem_calloc(sizeof(encryption_t)));
  e->magic1 = ENCRYPTION_MAGIC1;
  e->function = chosen;
  e->context = context;
  e->encrypt = encrypt;
  e->magic2 = ENCRYPTION_MAGIC2;
  return e;
}

void encrypt_block(encryption_t *encryption, const void *input, uint64_t input_length,
                   void *output, uint64_t output_capacity, uint64_t *output_length) {
  *output_length = 0;
  if (!usable(encryption)) return;
  uint64_t block = encrypt_block_length(encryption);
  // A zero block length is caught first, which also keeps the remainder from dividing by zero.
  // With 16-byte blocks, 48 bytes pass and 40 are refused (remainder 8); no padding is added here.
  if (block == 0 || input_length % block != 0) {
    RS_FAIL("Block is not a multiple of block length.");
    return;
  }
  encryption->function(ENCRYPT_CMD_TRANSFORM, encryption->context, input, input_length, output,
                       output_capacity, output_length);
}

uint64_t encrypt_block_length(encryption_t *encryption) {
  if (!usable(encryption)) return 0;
  return static_cast<uint64_t>(ask(encryption->function, encryption->context,
                                   ENCRYPT_CMD_BLOCK_LENGTH));
}

const char *encrypt_name(encryption_t *encryption) {
  if (!usable(encryption)) return "";
  // The command interface returns an integer, so the string's address travels in it and is turned
  // back into a pointer here.
  return reinterpret_cast<const char *>(
      static_cast<intptr_t>(ask(encryption->function, encryption->context, ENCRYPT_CMD_NAME)));
}

const char *encrypt_description(encryption_t *encryption) {
  if (!usable(encryption)) return "";
  return reinterpret_cast<const char *>(static_cast<intptr_t>(
      ask(encryption->function, encryption->context, ENCRYPT_CMD_DESCRIPTION)));
}

void encrypt_free(encryption_t *encryption) {
  if (!usable(encryption)) return;
  // Cleanup comes before the wipe, since the cipher may still need its context to release what it
  // holds.
  ask(encryption->function, encryption->context, ENCRYPT_CMD_CLEANUP);
  // A caller's cipher may keep key material in its context.
  uint64_t size = encryption->function == ef_openssl
                      ? static_cast<uint64_t>(ENCRYPT_OPENSSL_CONTEXT_SIZE)
                      : static_cast<uint64_t>(ask(encryption->function, nullptr,
                                                  ENCRYPT_CMD_CONTEXT_SIZE));
  OPENSSL_cleanse(encryption->context, size);
  mem_free(encryption->context);
  // The marks are changed before the memory is released, so the record no longer carries its live
  // values.
  encryption->magic1 = ENCRYPTION_MAGIC1_FREED;
  encryption->magic2 = ENCRYPTION_MAGIC2_FREED;
  mem_free(encryption);
}

// Transforms the buffer in place through a temporary copy. The result is the number of bytes
// produced; 0 stands for a failure as well as for empty input.
uint64_t encrypt_buffer(encrypt_function_t function, int direction, const void *key,
                        uint64_t key_length, void *buffer, uint64_t length) {
  encryption_t *e = encrypt_new(function, direction, key, key_length);
  if (e == nullptr) return 0;
  // An empty buffer still gets one byte, so the allocator is not asked for zero.
  auto *out = static_cast<unsigned char *>(mem_alloc(length == 0 ? 1 : length));
  uint64_t produced = 0;
  encrypt_block(e, buffer, length, out, length, &produced);
  if (produced <= length) memcpy(buffer, out, produced);
  // When decrypting, this copy holds the plain text, so it is wiped before it is freed.
  OPENSSL_cleanse(out, length);
  mem_free(out);
  encrypt_free(e);
  return produced;
}

// Returns false as soon as the generator fails, without turning to another source. The buffer may
// then be partly filled, and the caller must not use it.
bool encrypt_random_fill_strict(void *buffer, uint64_t length) {
  auto *p = static_cast<unsigned char *>(buffer);
  for (uint64_t done = 0; done < length;) {
    // RAND_bytes takes an int count, so large requests go in pieces of at most 0x40000000 bytes (1
    // GiB): 2.5 GiB is filled as 1, 1 and 0.5 GiB.
    uint64_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    if (RAND_bytes(p + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

void encrypt_random_fill(void *buffer, uint64_t length) {
  // Nonces must not be predictable: the system's cryptographic generator
  // first, the seeded generator only when it fails.
  auto *p = static_cast<unsigned char *>(buffer);
  uint64_t done = 0;
  while (done < length) {
    uint64_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    if (RAND_bytes(p + done, static_cast<int>(piece)) != 1) break;
    done += piece;
  }
  // After a break, done marks the end of the last complete piece; the code below fills only from
  // there on and keeps the bytes already written.
  if (done == length) return;
  random_t *random = rs_random_create(ms_random_seed());
  rs_random_fill_bytes(random, p + done, length - done);
  rs_random_destroy(random);
}
