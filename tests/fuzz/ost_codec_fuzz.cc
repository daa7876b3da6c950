// libFuzzer target: the ost message codecs and the data-mover and
// message-interface record decoders on arbitrary bytes.  Its random-input
// twin is tests/plugin/ost_peer_bytes_test.cc.
#include "ost_codec_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)ost_codec_fuzz_one(data, size);
  return 0;
}
