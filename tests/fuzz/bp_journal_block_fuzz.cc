// libFuzzer target: the journal file's block decoders on arbitrary bytes.
#include "journal_block_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_journal_block(data, size); }
