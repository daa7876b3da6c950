// keyring: a password kept enciphered under a second password, the keyring
// password, as one line of text:
//
//   "EncryptedPW-AES-" or "EncryptedPW-DES-", 4 check digits (the first two
//   bytes of SHA-1(SHA-1(keyring password)) in hexadecimal), "-", and the
//   enciphered block in hexadecimal (upper case when written, either case
//   when read).
//
// The block holds the password, zero bytes (at least one, at least 12 bytes
// in all, then up to 4 short of a whole cipher block) and the CRC-32 of what
// comes before it, big-endian. AES is AES-128-CBC under the first 16 bytes
// of SHA-1(keyring password); DES is Triple-DES-CBC under those 20 bytes and
// the pad text (rs_pad_text.h); both with a zero vector and no padding.
//
// keyring_decrypt treats its text as hostile: a malformed text, a wrong
// keyring password or a damaged block is a false answer, never an assertion.
// Misuse by the caller (non-empty result rope, unknown method) is an
// assertion. The console forms write their messages (never a password) to
// the caller's stream and count failures in *errors (null: not counted).
// No state; any thread may call the text forms.
#pragma once

#include <cstdint>

#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"

// Method values of keyring_encrypt and keyring_password_encrypt.
enum : int {
  KEYRING_METHOD_AES = 1212,
  KEYRING_METHOD_DES = 7314,
};

// True when text starts with "EncryptedPW-AES-" or "EncryptedPW-DES-"
// (with case); null is false.
bool keyring_is_encrypted(const char *text);

// Appends the enciphered text of password to result, which must be empty.
void keyring_encrypt(const char *password, const char *keyring_password, int method,
                     rope_t *result);

// True with result (which must be empty) set to the password; false, with
// result left empty, for anything that does not decipher and check.
bool keyring_decrypt(const char *text, const char *keyring_password, rope_t *result);

// Console form of keyring_decrypt: the keyring password comes from the
// environment variable, or from a prompt on the terminal when that is unset
// or empty. Returns a new rope with the password, or null.
rope_t *keyring_password_decrypt(o_stream_t *out, uint64_t *errors, const char *variable,
                                 const char *text);

// Console command: writes its help, takes the password and the keyring
// password from their environment variables or, when unset or empty, from
// two prompts each, and returns a new rope with the enciphered text, or
// null when a check entry did not match.
rope_t *keyring_password_encrypt(o_stream_t *out, uint64_t *errors, const char *password_variable,
                                 const char *keyring_variable, int method);
