// The local engine's face and, as its sub-areas arrive, its open and close,
// which bring every sub-area up and take it down again. The order is this
// file's to keep: each part is closed in the reverse of its opening, except
// that the lock file is taken before anything else and given up last, and
// the master journal and the integrity checker open before the index.
#include "vuridodid/lib/engine/bp_engine.h"

#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_table.h"
#include "vuridodid/lib/engine/index/bp_index.h"

const bp_local_store_ops_t *bp_engine_store_ops(void) { return nullptr; }

const bp_vuridodid_engine_t *bp_engine_table(void) {
  // Members of the sub-areas not built yet stay null.
  static const bp_vuridodid_engine_t table = [] {
    bp_vuridodid_engine_t t{};
    bp_index_fill_engine_table(&t);
    bp_cluster_cache_fill_engine_table(&t);
    t.cluster_header_log_check_settings = bp_cluster_header_log_check_settings;
    t.cluster_table_set_flag_range = bp_cluster_table_set_flag_range_count;
    return t;
  }();
  return &table;
}

const bp_work_routines_t *bp_engine_work_routines(uint32_t type) {
  // By work type; only types 1 to 4 are the engine's.
  static const bp_work_routines_t *const routines[BP_WORK_TYPE_COUNT] = {};
  return type >= BP_WORK_TYPE_VC && type <= BP_WORK_TYPE_BTR ? routines[type] : nullptr;
}

void bp_engine_install_work_routines(void) {
  for (uint32_t type = BP_WORK_TYPE_VC; type <= BP_WORK_TYPE_BTR; type++) {
    const bp_work_routines_t *routines = bp_engine_work_routines(type);
    if (routines != nullptr) bp_work_queue_set_routines(type, routines);
  }
}
