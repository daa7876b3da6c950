// Encryption objects: a cipher function, its context with a key, and a
// direction, for one continuous CBC chain of block-aligned pieces (there is
// no reset: a new chain needs a new object). encrypt_buffer is the one-shot
// form; encrypt_random_fill supplies the random bytes for nonces. Misuse
// (wrong key length, unaligned input, short output) is an assertion. An
// object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_quillon_c/crypt/encrypt_ciphers.h"

enum : uint32_t {
  ENCRYPTION_MAGIC1 = 0xB6D10BDCu,
  ENCRYPTION_MAGIC2 = 0x11C3D86Bu,
  ENCRYPTION_MAGIC1_FREED = 0x492EF423u,
  ENCRYPTION_MAGIC2_FREED = 0xEE3C2794u,
};

// Directions of encrypt_new and encrypt_buffer.
enum : int {
  ENCRYPT_ENCRYPT = 27,
  ENCRYPT_DECRYPT = 43,
};

struct encryption_t {
  uint32_t magic1;
  encrypt_function_t function;  // ef_openssl for the four library ciphers
  void *context;                // owned, of the function's context size
  bool encrypt;                 // true: enciphering
  uint32_t magic2;
};

// Null only after a reported assertion (not a cipher function, wrong key
// length, bad direction).
encryption_t *encrypt_new(encrypt_function_t function, int direction, const void *key,
                          uint64_t key_length);
// input_length must be a multiple of the block length and output_capacity at
// least input_length. *output_length receives the bytes produced: 0 when the
// cipher failed.
void encrypt_block(encryption_t *encryption, const void *input, uint64_t input_length,
                   void *output, uint64_t output_capacity, uint64_t *output_length);
uint64_t encrypt_block_length(encryption_t *encryption);
const char *encrypt_name(encryption_t *encryption);
const char *encrypt_description(encryption_t *encryption);
void encrypt_free(encryption_t *encryption);
void encrypt_check(const encryption_t *encryption);

// Transforms buffer in place with a fresh chain (zero vector); returns the
// bytes produced (length on success).
uint64_t encrypt_buffer(encrypt_function_t function, int direction, const void *key,
                        uint64_t key_length, void *buffer, uint64_t length);

void encrypt_random_fill(void *buffer, uint64_t length);
// The system's cryptographic generator alone: false (buffer unspecified)
// when it fails, for callers that must not fall back to a seeded one.
bool encrypt_random_fill_strict(void *buffer, uint64_t length);
