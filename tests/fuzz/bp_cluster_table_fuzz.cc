// libFuzzer target: a cluster table over one flag's bitmap files made of
// arbitrary bytes. The random-input twin is
// BpClusterTable.RandomBitmapFilesNeverAssert.
#include "cluster_table_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_cluster_table(data, size); }
