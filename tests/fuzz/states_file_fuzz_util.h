// Shared body of the states-file fuzz target and its random-input twin: the
// decoder on bytes in a buffer of their exact size (so the sanitizer sees any
// read past them), and what each answer promises: a good file re-encodes to
// the same bytes, a length fault has a good digest over a length its count
// does not describe, and a refused file yields no values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vuridodid/lib/engine/state/bp_states_file_internal.h"

inline int fuzz_states_file(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  uint32_t count = 0;
  std::vector<uint64_t> values;
  switch (bp_states_file_decode(bytes.data(), bytes.size(), &count, &values)) {
    case BP_STATES_FILE_GOOD: {
      if (size != bp_states_file_size(count) || values.size() != count) abort();
      std::vector<uint8_t> again(size);
      bp_states_file_encode(values.data(), count, again.data());
      if (again != bytes) abort();
      break;
    }
    case BP_STATES_FILE_LENGTH:
      if (size <= BP_STATES_FILE_DIGEST || size == bp_states_file_size(count) || !values.empty()) abort();
      break;
    case BP_STATES_FILE_CHECKSUM:
      if (!values.empty()) abort();
      break;
  }
  return 0;
}
