// libFuzzer target: the Vuridodid record decoders (error records,
// operation statistics, u64 arrays, cluster lists) on arbitrary bytes. Its random-input twin is
// tests/vuridodid/proto/bp_trans_test.cc's RandomInputNeverStops.
#include <cstdint>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  error_stack_t *stack = nullptr;
  uint64_t used = 0;
  es_free(bp_trans_decode_error_record(data, size, &stack, &used));
  es_free(stack);
  bp_operation_statistics_t stats;
  bp_trans_decode_op_stats(data, size, &stats);
  uint64_t values[4], count = 0;
  bp_trans_parse_u64_array(data, size, 4, values, &count);
  std::string text(reinterpret_cast<const char *>(data), size);
  array_t *clusters = array_new(sizeof(uint32_t));
  es_free(bp_trans_parse_cluster_list(clusters, text.c_str()));
  array_free(clusters);
  return 0;
}
