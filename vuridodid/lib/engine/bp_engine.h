// bp_engine: the local engine's face, the one engine header that files
// outside vuridodid/lib/engine/ include (the appliance, tools, tests and
// benchmarks). It hands out the store seam's tables (bp_local_store.h), the
// table of engine operations a Vuridodid object calls
// (bp_vuridodid_engine_t, bp_vuridodid.h) and the work-queue routines of
// the engine's background jobs, types 1 "VC" to 4 "BTR" (bp_work_queue.h);
// and it creates, opens and closes a local Vuridodid.
//
// Callers may rely on: every table handed out is static and lives as long
// as the process; null means the engine offers no such table, and callers
// treat that part as absent (the seam's back end, an engine table on the
// object, a work type). A store is open in one place at a time: a second
// open, from this process or another, is refused with 10002 while the
// first holds the lock file "admin/file_lock.txt". An open that finds the
// lock file a stopped run left behind treats the stop as unclean and
// recovers: in the foreground (BP_OPEN_RECOVER_FOREGROUND) before the open
// returns; in the background (any other mode) on a thread the close joins
// before anything else.
#pragma once

#include <cstdint>

struct bp_local_store_ops_t;
struct bp_settings_t;
struct bp_vuridodid_engine_t;
struct bp_vuridodid_t;
struct bp_work_routines_t;
struct error_stack_t;
struct log_t;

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

// Lays out a new, empty store under root (made when missing) from settings
// (null: the defaults). A store already there (its settings file) is
// error 2 and is left alone; settings a rule refuses are error 9. A stop
// part-way leaves no settings file, so the root is still no store.
error_stack_t *bp_engine_create(const char *root, const bp_settings_t *settings, log_t *log);
// Opens the store under root; mode as the seam's open. No store is 10003;
// a store whose settings file is gone (its states file is there), 10001.
// log (may be null) is borrowed until the close.
error_stack_t *bp_engine_open(const char *root, uint32_t mode, log_t *log, bp_vuridodid_t **out);
// Closes every part that is present, in the fixed order, and frees the
// object whatever it returns; with save, the states and statistics files
// are written after every other part has closed. The first error, with
// "Error closing the Vuridodid." added.
error_stack_t *bp_vuridodid_close(bp_vuridodid_t *vuridodid, bool save, log_t *log);
// Waits for a background recovery to end; its error (null when none ran or
// it succeeded). Later calls give null.
error_stack_t *bp_engine_wait_recovery(bp_vuridodid_t *vuridodid);
// Whether this open found the store stopped uncleanly.
bool bp_engine_found_unclean(const bp_vuridodid_t *vuridodid);
// The operator's repair takes the BLOBs the store lost (a sub-tree's
// repair could not bring them back, or its counts hold more than its
// records) as gone: its counts become its records, and a verify no longer
// counts them as damaged. *settled: the BLOBs taken as gone; *held: the
// BLOBs the records hold. Waits for the BLOB tree's repairs first.
void bp_engine_settle_losses(bp_vuridodid_t *vuridodid, uint64_t *settled, uint64_t *held);
