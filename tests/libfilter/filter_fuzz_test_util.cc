/*
 * Turns one block of bytes into a repeatable series of calls, on a single filter's callbacks or on
 * a whole master filter. A hash of the block seeds the random generator, so the same input replays
 * the same choices. Each driver makes its object, feeds it fresh copies of slices of the input,
 * checks the answers and destroys the object. The callback driver keeps one instance and one
 * reserved value through all its rounds.
 */
#include "filter_fuzz_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "lib_quillon_c/text/array.h"
#include "libfilter/bp_master_filter.h"

// A broken rule stops a fuzzer run; under GoogleTest it fails the test.
#ifdef ORVIK_LIBFUZZER
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)
#else
#include <gtest/gtest.h>
#define FUZZ_CHECK(cond) EXPECT_TRUE(cond) << #cond
#endif

namespace {

uint64_t seed_of(const uint8_t *data, size_t size) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

bool known_status(uint32_t s) {
  return s == BP_FILTER_NEED_MORE_DATA || s == BP_FILTER_NOT_HEADER || s == BP_FILTER_HEADER ||
         s == BP_FILTER_SKIP;
}

}  // namespace

void fuzz_filter_callbacks(const bp_filter_registration_t *r, const uint8_t *data, size_t size) {
  std::mt19937_64 rng(seed_of(data, size));
  uint64_t reserved = 0;
  void *instance = nullptr;
  if (r->create(nullptr, nullptr, &reserved, &instance) != 0) return;
  bp_filter_header_state_t state;
  // Null arguments are refused, never followed.
  bp_filter_header_state_reset(&state);
  uint8_t one = 0;
  FUZZ_CHECK(r->process_header(instance, nullptr, nullptr, &reserved, 0, &one, 1) ==
             BP_FILTER_ERROR);
  FUZZ_CHECK(r->process_header(instance, nullptr, &state, &reserved, 0, nullptr, 0) ==
             BP_FILTER_ERROR);
  FUZZ_CHECK(r->get_magic_offset(instance, nullptr, &reserved, 0, nullptr, 0) < 0);
  const int rounds = 1 + int(rng() % 48);
  for (int i = 0; i < rounds; ++i) {
    // The whole input first, so that a fuzzer's changes steer that call.
    const size_t at = i == 0 || size == 0 ? 0 : size_t(rng() % size);
    // A later round takes from nothing up to all that is left: with size 10 and at 7 the length is
    // 0 to 3. An empty input gives length 0 in every round.
    const size_t length = i == 0 ? size : size - at == 0 ? 0 : size_t(rng() % (size - at + 1));
    const std::vector<uint8_t> piece(data + at, data + at + length);
    const int64_t offset = int64_t(rng() % 140000) - 70000;
    if (length != 0) {
      const uint64_t m = rng() % length;
      (void)r->get_magic_offset(instance, nullptr, &reserved, m, piece.data(), length);
    }
    // The state is reset before each call, so that a status left by the round before cannot pass
    // for this one's answer.
    bp_filter_header_state_reset(&state);
    // An empty vector may give a null pointer, so a call with length 0 gets the address of one
    // instead.
    const uint32_t answer = r->process_header(instance, nullptr, &state, &reserved, offset,
                                              length == 0 ? &one : piece.data(), uint32_t(length));
    FUZZ_CHECK(answer == 0 ? known_status(state.status) : answer == BP_FILTER_ERROR);
    bp_filter_marker_t marker;
    (void)r->additional_information(instance, nullptr, &reserved, 0, uint32_t(length), &marker);
    if (rng() % 4 == 0) {
      const uint32_t n = rng() % 8 == 0 ? uint32_t(rng()) : uint32_t(rng() % 100000);
      (void)r->advance_offsets(instance, nullptr, &reserved, n);
    }
  }
  FUZZ_CHECK(r->destroy(instance, nullptr, &reserved) == 0);
}

void fuzz_master_filter(const uint8_t *data, size_t size) {
  // The first four bytes are settings, so an input of exactly four makes a master filter but feeds
  // it nothing.
  if (size < 4) return;
  const bp_filter_scanner_set_t *set = bp_filter_scanners();
  int type = BP_FILTER_TYPE_UNKNOWN;
  if (set != nullptr && data[0] < set->registration_count) {
    type = bp_filter_registration_get(data[0])->type;
  }
  // Small windows and skips so that short inputs reach every state.
  const int64_t window = data[1] == 0 ? 0 : int64_t(data[1]) * 97;
  const uint32_t skip = uint32_t(data[2]) * 61;
  uint64_t mask = ~uint64_t(0);
  if (data[3] & 1) bp_filter_mask_clear(&mask, BP_FILTER_TYPE_TAR);
  std::mt19937_64 rng(seed_of(data, size));
  bp_master_filter_t *m = bp_master_filter_new(window, skip, mask, type, nullptr, nullptr);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  for (size_t at = 4; at < size;) {
    const size_t rest = size - at;
    // About a third of the draws give 1 to 64 bytes, the others 1 up to the rest. A draw is never
    // 0, so the loop moves on, and the next line cuts it to fit: 40 drawn with 10 left becomes 10.
    size_t n = rng() % 3 == 0 ? size_t(rng() % 64) + 1 : size_t(rng() % rest) + 1;
    n = n > rest ? rest : n;
    const std::vector<uint8_t> piece(data + at, data + at + n);
    array_clear(locations);
    const int result = bp_master_filter_find_next(m, piece.data(), n, locations);
    FUZZ_CHECK(result >= BP_MASTER_FILTER_IDLE && result <= BP_MASTER_FILTER_SKIPPING);
    for (uint64_t j = 0; j < array_count(locations); ++j) {
      const auto *l = static_cast<const bp_filter_location_t *>(array_get(locations, j));
      FUZZ_CHECK(l->kind <= BP_FILTER_LOCATION_PARTIAL);
      // Offsets count from the start of this piece and are signed. Only the upper end is checked,
      // so a negative one, which lies before the piece, passes.
      FUZZ_CHECK(l->offset < int64_t(n));
    }
    if (rng() % 50 == 0) bp_master_filter_reset(m);
    at += n;
  }
  array_free(locations);
  bp_master_filter_destroy(m);
}
