// rs_random: MT19937 with the 2002 reference seeding (see rs_random.h).
#include "lib_quillon_c/text/rs_random.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

const int N = RANDOM_STATE_WORDS, M = 397;
const uint32_t kUpper = 0x80000000u, kLower = 0x7FFFFFFFu, kMatrix = 0x9908B0DFu;
const uint64_t kRegenerate = 624, kUnseeded = 625;

// Each word derives from the one before it, so the order matters. The index of 624 makes the first
// draw regenerate the state.
void init_genrand(random_t *r, uint32_t seed) {
  r->state[0] = seed;
  for (int i = 1; i < N; ++i) {
    r->state[i] = 1812433253u * (r->state[i - 1] ^ (r->state[i - 1] >> 30)) + (uint32_t)i;
  }
  r->index = kRegenerate;
}

void init_by_array(random_t *r, const uint32_t *keys, size_t count) {
  init_genrand(r, 19650218u);
  int i = 1;
  size_t j = 0;
  // At least 624 rounds, so that every state word is mixed even with few keys; the keys are then
  // reused in turn. With count 0 no key is read and 0 is used instead.
  for (size_t k = (size_t)N > count ? (size_t)N : count; k; --k) {
    uint32_t key = count ? keys[j] : 0;
    r->state[i] = (r->state[i] ^ ((r->state[i - 1] ^ (r->state[i - 1] >> 30)) * 1664525u)) + key +
                  (uint32_t)j;
    ++i;
    if (++j >= count) j = 0;
    if (i >= N) {
      // The next round reads state[i - 1], so the last word is carried to slot 0 before i returns
      // to 1.
      r->state[0] = r->state[N - 1];
      i = 1;
    }
  }
  for (int k = N - 1; k; --k) {
    r->state[i] = (r->state[i] ^ ((r->state[i - 1] ^ (r->state[i - 1] >> 30)) * 1566083941u)) -
                  (uint32_t)i;
    if (++i >= N) {
      r->state[0] = r->state[N - 1];
      i = 1;
    }
  }
  // Guarantees a state that is not all zero; from an all-zero state the recurrence would yield
  // only zeros.
  r->state[0] = 0x80000000u;
  r->index = kRegenerate;
}

// Works in place, so the order counts: from k = 227 on, (k + M) % N reaches words already renewed
// in this pass, and the last step uses the new state[0].
void regenerate(random_t *r) {
  for (int k = 0; k < N; ++k) {
    uint32_t y = (r->state[k] & kUpper) | (r->state[(k + 1) % N] & kLower);
    r->state[k] = r->state[(k + M) % N] ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
  }
  r->index = 0;
}

void write_magics(random_t *r) {
  r->magic1 = RANDOM_MAGIC1;
  r->magic2 = RANDOM_MAGIC2;
}

}  // namespace

// Leaves the generator usable: the first draw sees the unseeded index and applies the default
// seed.
void rs_random_init(random_t *random) {
  write_magics(random);
  memset(random->state, 0, sizeof random->state);
  random->index = kUnseeded;
}

random_t *rs_random_new(void) {
  random_t *random = static_cast<random_t *>(mem_alloc(sizeof(random_t)));
  rs_random_init(random);
  return random;
}

random_t *rs_random_create(uint64_t seed) {
  random_t *random = rs_random_new();
  rs_random_seed(random, seed);
  return random;
}

void rs_random_seed(random_t *random, uint64_t seed) {
  if (!random) {
    RS_FAIL("NULL random object!");
    return;
  }
  // Both words are passed even if the high one is 0, so seed 5 is the array {0, 5} and gives
  // another sequence than the one-word array {5}.
  uint32_t keys[2] = {(uint32_t)(seed >> 32), (uint32_t)(seed & 0xFFFFFFFFu)};
  rs_random_seed_array(random, keys, 2);
}

void rs_random_seed_array(random_t *random, const uint32_t *keys, size_t count) {
  if (!random) {
    RS_FAIL("NULL random object!");
    return;
  }
  // Refused before anything is touched, so the generator keeps its previous state.
  if (count > (size_t)N) {
    RS_FAIL("Seed array length too large!");
    return;
  }
  rs_random_init(random);
  init_by_array(random, keys, count);
}

uint32_t rs_random_u32(random_t *random) {
  // Seeding leaves the index at 624, so the next line regenerates as well. The two tests must stay
  // in this order.
  if (random->index == kUnseeded) init_genrand(random, 5489u);
  if (random->index >= kRegenerate) regenerate(random);
  uint32_t y = random->state[random->index++];
  // Tempering changes only the returned word; the stored state keeps the raw value.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint32_t rs_random_next(random_t *random) { return rs_random_u32(random); }

uint64_t rs_random_upto(random_t *random, uint64_t n) {
  if (n == 0) {
    RS_FAIL("Argument is zero!");
    return 0;
  }
  double u = rs_random_u32(random);
  // Scales one draw to 0..n - 1 and adds 1: a draw of 2147483648 with n = 6 gives 4. One 32-bit
  // draw allows at most 2^32 different results, however large n is.
  return (uint64_t)(u * (1.0 / 4294967296.0) * (double)n) + 1;
}

// Requires 0 < min <= mean <= max; otherwise it reports and returns min. The number of draws
// varies, which matters when a sequence must be repeatable.
uint64_t rs_random_range(random_t *random, uint64_t min, uint64_t mean, uint64_t max) {
  if (min == 0) {
    RS_FAIL("minval is zero!");
    return min;
  }
  if (min > mean) {
    RS_FAIL("minval  > meanval!");
    return min;
  }
  if (mean > max) {
    RS_FAIL("meanval > maxval!");
    return min;
  }
  uint64_t span = max - min + 1, step = mean - min + 1;
  // Each round doubles the candidate span and accepts it on a coin toss, until it would exceed the
  // full one. For 1, 3, 10 the span is 6 (results 1..6) on a toss of 2, otherwise the full 10.
  for (;;) {
    step *= 2;
    if (step > span) break;
    if (rs_random_upto(random, 2) == 2) {
      span = step;
      break;
    }
  }
  uint64_t result = min + rs_random_upto(random, span) - 1;
  RS_ASSERT(result >= min, "Result is too small.");
  RS_ASSERT(result <= max, "Result is too big.");
  return result;
}

bool rs_random_bool(random_t *random) { return rs_random_upto(random, 2) == 1; }

double rs_random_real(random_t *random) {
  // The half keeps both ends out: a draw of 0 gives a little more than 0, and the largest draw
  // stays below 1.
  return ((double)rs_random_u32(random) + 0.5) * (1.0 / 4294967296.0);
}

void rs_random_fill_bytes(random_t *random, void *buffer, size_t n) {
  unsigned char *out = static_cast<unsigned char *>(buffer);
  // Spends a whole draw per byte and keeps its top 8 bits.
  for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)(rs_random_upto(random, 256) - 1);
}

// One draw gives four bytes in the machine's byte order, and the rest take one draw each: 10 bytes
// cost 4 draws. The same seed therefore gives other bytes than rs_random_fill_bytes.
void rs_random_fill_words(random_t *random, void *buffer, size_t n) {
  unsigned char *out = static_cast<unsigned char *>(buffer);
  size_t words = n / 4;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = rs_random_u32(random);
    memcpy(out + 4 * i, &w, 4);
  }
  rs_random_fill_bytes(random, out + 4 * words, n % 4);
}

// Costs eight draws, and the value depends on the machine's byte order.
uint64_t rs_random_u64(random_t *random) {
  unsigned char bytes[8];
  rs_random_fill_bytes(random, bytes, 8);
  uint64_t v;
  memcpy(&v, bytes, 8);
  return v;
}

void rs_random_finalise(random_t *random) {
  memset(random->state, 0, sizeof random->state);
  random->index = 0;
  random->magic1 = RANDOM_MAGIC1_FREED;
  random->magic2 = RANDOM_MAGIC2_FREED;
}

void rs_random_destroy(random_t *random) {
  rs_random_finalise(random);
  mem_free(random);
}
