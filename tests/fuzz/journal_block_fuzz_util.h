// Shared body of the journal block fuzz target and its random-input twin:
// the first byte picks the tag width (0 .. 32), the next 512 bytes are a
// block in a buffer of its exact size. A log block the decoder takes
// re-encodes to the same bytes; a refused one yields no entries; the
// header decoder never reads past the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vuridodid/lib/engine/state/bp_journal_file_internal.h"

inline int fuzz_journal_block(const uint8_t *data, size_t size) {
  if (size < 1 + BP_JOURNAL_BLOCK) return 0;
  const uint64_t width = data[0] % 33;
  const std::vector<uint8_t> block(data + 1, data + 1 + BP_JOURNAL_BLOCK);
  std::vector<bp_journal_record_t> records;
  if (bp_journal_file_decode_log(block.data(), width, &records) == BP_JOURNAL_FILE_GOOD) {
    std::vector<uint8_t> again(BP_JOURNAL_BLOCK);
    bp_journal_file_encode_log(records.data(), static_cast<uint32_t>(records.size()), width, again.data());
    if (again != block) abort();
  } else if (!records.empty()) {
    abort();
  }
  uint32_t format = 0;
  uint8_t signature[16];
  bp_journal_file_status_t h = bp_journal_file_decode_header(block.data(), &format, signature);
  if (h == BP_JOURNAL_FILE_GOOD && format > BP_JOURNAL_FILE_FORMAT) abort();
  return 0;
}
