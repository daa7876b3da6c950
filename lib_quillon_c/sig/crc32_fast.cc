// rs_crc32 and crc32c_fast: the fastest CRC form this processor has,
// chosen once per process from the feature check (see crc32.h).
#include "lib_quillon_c/sig/crc32.h"

namespace {

// Below this many bytes folding's fixed cost (lane set-up and the 16-byte
// finish through the tables) outweighs what it saves.
constexpr uint64_t kFoldMin = 256;

struct crc_forms_t {
  bool clmul;
  bool sse42;
};

const crc_forms_t &forms() {
  // A function-local static runs its initialiser once, also when several
  // threads make the first call together.
  static const crc_forms_t f = {rs_cpu_pclmul(), (rs_cpu_features() & RS_CPU_SSE4_2) != 0};
  return f;
}

}  // namespace

uint32_t rs_crc32(uint32_t crc, const void *data, uint32_t length) {
  if (data == nullptr) return 0;
  if (length >= kFoldMin && forms().clmul) return crc32_clmul(crc, data, length, 0);
  return crc32_slice8(crc, data, length, 0);
}

uint32_t crc32c_fast(uint32_t crc, const void *data, uint64_t length) {
  if (data == nullptr) return 0;
  const crc_forms_t &f = forms();
  if (length >= kFoldMin && f.clmul) return crc32_clmul(crc, data, length, 1);
  if (length > 0 && f.sse42) return crc32c_sse42(data, length, crc);
  return crc32_slice8(crc, data, length, 1);
}
