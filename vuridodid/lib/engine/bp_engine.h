// bp_engine: the local engine's face, the one engine header that files
// outside vuridodid/lib/engine/ include (the appliance, tools, tests and
// benchmarks). It hands out the store seam's tables (bp_local_store.h), the
// table of engine operations a Vuridodid object calls
// (bp_vuridodid_engine_t, bp_vuridodid.h) and the work-queue routines of
// the engine's background jobs, types 1 "VC" to 4 "BTR" (bp_work_queue.h).
//
// Callers may rely on: every table handed out is static and lives as long
// as the process; null means the engine offers no such table, and callers
// treat that part as absent (the seam's back end, an engine table on the
// object, a work type).
#pragma once

#include <cstdint>

struct bp_local_store_ops_t;
struct bp_vuridodid_engine_t;
struct bp_work_routines_t;

// The seam's table for local stores kept by the engine, or null.
const bp_local_store_ops_t *bp_engine_store_ops(void);
// What a Vuridodid object opened by the engine calls of it, or null.
const bp_vuridodid_engine_t *bp_engine_table(void);
// The routines of work type 1 to 4, or null (also for any other type).
const bp_work_routines_t *bp_engine_work_routines(uint32_t type);
// Puts the routines of types 1 to 4 into the process's work-queue table
// (bp_work_queue_set_routines); a type the engine has no routines for is
// left as it was.
void bp_engine_install_work_routines(void);
