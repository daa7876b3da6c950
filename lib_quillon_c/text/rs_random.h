// rs_random: a seeded pseudo-random generator, the published MT19937 Mersenne
// Twister with the seeding of its 2002 reference implementation (default seed
// 5489 when used unseeded). Not for secrets: it is for random prefixes, pads,
// fills and identifiers. No lock: a generator belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  RANDOM_MAGIC1 = 0x187404AAu,
  RANDOM_MAGIC2 = 0x69A9B7E6u,
  RANDOM_MAGIC1_FREED = 0xE78BFB55u,
  RANDOM_MAGIC2_FREED = 0x96564819u,
};

enum { RANDOM_STATE_WORDS = 624 };

struct random_t {
  uint32_t magic1;
  uint32_t state[RANDOM_STATE_WORDS];
  uint64_t index;  // next output; 624: regenerate first; 625: not seeded
  uint32_t magic2;
};

random_t *rs_random_create(uint64_t seed);
random_t *rs_random_new(void);           // not seeded
void rs_random_init(random_t *random);   // embedded, not seeded
// Seeds by array with the two words (seed >> 32, seed & 0xFFFFFFFF).
void rs_random_seed(random_t *random, uint64_t seed);
void rs_random_seed_array(random_t *random, const uint32_t *keys, size_t count);
uint32_t rs_random_u32(random_t *random);
uint32_t rs_random_next(random_t *random);
uint64_t rs_random_upto(random_t *random, uint64_t n);  // 1..n
uint64_t rs_random_range(random_t *random, uint64_t min, uint64_t mean, uint64_t max);
bool rs_random_bool(random_t *random);
double rs_random_real(random_t *random);  // strictly between 0 and 1
void rs_random_fill_bytes(random_t *random, void *buffer, size_t n);
void rs_random_fill_words(random_t *random, void *buffer, size_t n);
uint64_t rs_random_u64(random_t *random);
void rs_random_finalise(random_t *random);
void rs_random_destroy(random_t *random);
