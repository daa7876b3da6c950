// cryptmisc: the security library's two hashing services: a digest taken
// again and again (H(P), H(H(P)), ... for password verifiers and keys), and
// the signature of a whole file. Both use the signature registry, so any of
// its functions can be asked for; answers are the registry's answer form
// (sg_width bytes). Pure functions; any thread may call them.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"

// output = H(data), then times - 1 more times output = H(output) over the
// digest's full width. output holds sg_width(signature_id) bytes and may
// not overlap data. times = 0 is an assertion.
void cryptmisc_iterate_hash(uint32_t signature_id, const void *data, uint64_t length,
                            uint64_t times, void *output);
// The same with SHA-1 (20 bytes) and SHA-256 (32 bytes).
void cryptmisc_iterate_sha1(const void *data, uint64_t length, uint64_t times, void *output);
void cryptmisc_iterate_sha256(const void *data, uint64_t length, uint64_t times, void *output);

// The signature of the file's bytes into output (sg_width(signature_id)
// bytes). Returns null, or the open, read or close error (output is then
// left as it was).
error_stack_t *cryptmisc_file_signature(const char *path, uint32_t signature_id, void *output);
