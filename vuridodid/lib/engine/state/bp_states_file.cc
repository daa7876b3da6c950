// The states file's encoder and decoder (see bp_states_file_internal.h).
#include "vuridodid/lib/engine/state/bp_states_file_internal.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_md5.h"

uint64_t bp_states_file_size(uint64_t count) { return 8 * count + 4 + BP_STATES_FILE_DIGEST; }

void bp_states_file_encode(const uint64_t *values, uint32_t count, uint8_t *out) {
  en_store_le32(out, count);
  for (uint32_t i = 0; i < count; i++) en_store_le64(out + 4 + 8 * uint64_t{i}, values[i]);
  uint64_t body = bp_states_file_size(count) - BP_STATES_FILE_DIGEST;
  sf_md5_buffer(out, body, out + body);
}

bp_states_file_status_t bp_states_file_decode(const uint8_t *bytes, uint64_t length,
                                              uint32_t *count, std::vector<uint64_t> *values) {
  *count = 0;
  values->clear();
  if (length <= BP_STATES_FILE_DIGEST) return BP_STATES_FILE_CHECKSUM;
  uint64_t body = length - BP_STATES_FILE_DIGEST;
  uint8_t digest[BP_STATES_FILE_DIGEST];
  sf_md5_buffer(bytes, body, digest);
  if (memcmp(digest, bytes + body, sizeof digest) != 0) return BP_STATES_FILE_CHECKSUM;
  // A good digest only says the bytes are as written; the count must also
  // describe them exactly before it sizes anything (length > 16 holds it).
  uint32_t n = en_load_le32(bytes);
  *count = n;
  if (length != bp_states_file_size(n)) return BP_STATES_FILE_LENGTH;
  values->resize(n);
  for (uint32_t i = 0; i < n; i++) (*values)[i] = en_load_le64(bytes + 4 + 8 * uint64_t{i});
  return BP_STATES_FILE_GOOD;
}
