// random signature row (id 12): every answer is 16 fresh random bytes,
// independent of the data, for tests that need fingerprints that never
// repeat. The row has no expected answers ("NOTHING").
#include "lib_quillon_c/sig/sf_random.h"

#include "lib_quillon_c/core/fork_guard.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

mutex_t sf_random_mutex;
random_t sf_random_generator;

namespace {

struct random_context_t {
  uint64_t unused;
};

void random_init(void *) {}
void random_block(void *, const void *, uint64_t) {}

void random_retrieve(const void *, void *out) {
  rs_mutex_guard guard(&sf_random_mutex);
  rs_random_fill_words(&sf_random_generator, out, 16);
}

const char *random_answer(uint64_t) { return "NOTHING"; }

const signature_table_t kRandomRow = {
    SGI_MAGIC1, 16, sizeof(random_context_t), "random", "random: Random signature.",
    random_init, nullptr, random_block, random_retrieve, random_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

bool sf_random_init(void) {
#if defined(__x86_64__) || defined(__i386__)
  const uint64_t counter = __rdtsc();
#else
  const uint64_t counter = 0;
#endif
  if (!rs_mutex_init(&sf_random_mutex, "sf_random", MUTEX_LEVEL_PACKAGE)) return false;
  fork_guard_add(&sf_random_mutex);
  rs_random_seed(&sf_random_generator, counter);
  return true;
}

const signature_table_t *sf_random_table(void) { return &kRandomRow; }
