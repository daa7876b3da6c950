// Cipher functions: a cipher is one function that answers numbered commands
// (identify, name, description, key length, context size, block length,
// initialise, clean up, transform). The library's block ciphers are
// Triple-DES and AES-128/192/256 in CBC mode with a zero initial vector and
// no padding, run by OpenSSL's EVP layer: the descriptors (ef_des3cbc,
// ef_aes*cbc) describe a cipher, and ef_openssl does the work for the
// descriptor recorded in its context. Text answers (name, description) are
// returned as a pointer to a static text cast to int64_t.
#pragma once

#include <cstdint>

// Commands of a cipher function.
enum : int {
  ENCRYPT_CMD_IDENTIFY = 3,
  ENCRYPT_CMD_NAME = 7,
  ENCRYPT_CMD_DESCRIPTION = 23,
  ENCRYPT_CMD_KEY_LENGTH = 34,
  ENCRYPT_CMD_CONTEXT_SIZE = 46,
  ENCRYPT_CMD_BLOCK_LENGTH = 49,
  ENCRYPT_CMD_INIT_ENCRYPT = 51,
  ENCRYPT_CMD_INIT_DECRYPT = 80,
  ENCRYPT_CMD_CLEANUP = 82,
  ENCRYPT_CMD_TRANSFORM = 84,
  ENCRYPT_CMD_RESERVED = 98,
};

enum : int64_t {
  ENCRYPT_IDENTITY = 42489,        // command 3's answer: "this is a cipher function"
  ENCRYPT_OPENSSL_CONTEXT_SIZE = 184,
};

// (command, context, input, input length, output, output capacity,
//  &output length) -> answer.
typedef int64_t (*encrypt_function_t)(int command, void *context, const void *input,
                                      uint64_t input_length, void *output,
                                      uint64_t output_capacity, uint64_t *output_length);

// Descriptors.
int64_t ef_des3cbc(int command, void *context, const void *input, uint64_t input_length,
                   void *output, uint64_t output_capacity, uint64_t *output_length);
// AES with key_length 16, 24 or 32.
int64_t ef_aes_cbc(uint64_t key_length, int command, void *context, const void *input,
                   uint64_t input_length, void *output, uint64_t output_capacity,
                   uint64_t *output_length);
int64_t ef_aes128cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length);
int64_t ef_aes192cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length);
int64_t ef_aes256cbc(int command, void *context, const void *input, uint64_t input_length,
                     void *output, uint64_t output_capacity, uint64_t *output_length);

// The OpenSSL layer; its context (ENCRYPT_OPENSSL_CONTEXT_SIZE bytes) is
// filled by ef_openssl_prepare before the first command that needs it.
int64_t ef_openssl(int command, void *context, const void *input, uint64_t input_length,
                   void *output, uint64_t output_capacity, uint64_t *output_length);
// True when descriptor is one of the four ciphers above; the context then
// names the EVP cipher and the descriptor.
bool ef_openssl_prepare(void *context, encrypt_function_t descriptor);
