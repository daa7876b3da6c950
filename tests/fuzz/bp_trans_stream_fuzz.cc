// libFuzzer target: the retrieve request record decoder of the stream
// transactions and the shared-memory name policy on arbitrary bytes. Its
// random-input twin is tests/vuridodid/proto/bp_trans_stream_test.cc's
// RandomInputNeverStops, which also drives both halves.
#include <cstdint>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_stream_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bp_trans_retrieve_record_t record;
  es_free(bp_trans_decode_retrieve_request(data, size, &record));
  es_free(record.error);
  std::string name(reinterpret_cast<const char *>(data), size);
  bp_stream_shm_policy_t policy = {true, "/vd-", false};
  es_free(bp_trans_stream_shm_check(&policy, name.c_str()));
  return 0;
}
