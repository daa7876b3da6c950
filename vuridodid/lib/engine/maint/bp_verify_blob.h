// bp_verify_blob: BLOB verification: every blocklet a BLOB's list names
// must still be in the cluster the list points to, whole. Per instance,
// per tag (all instances, with partly deleted ones removed under a Delete
// lock), over a whole BLOB tree walk (the driver's BLOB Data phase), on
// request for one tag, and as the work-queue job of the verify scrub
// (type 3 "SBF", a batch of BLOBs per step, batches ending on a tag).
//
// Callers may rely on: a BLOB found corrupt gets its "Possibly Corrupt"
// flag, a clean one has it cleared; code 6 (corrupt) never stops a walk,
// it makes the walk's status Corrupt; other errors (I/O, cancel) end it and
// leave the BLOB's flag as it was; at most one cluster is checked out at a
// time; in fast mode only clusters the cluster table flags corrupt are
// read. The job's mutex is held for a whole step, so its steps run one
// after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"

struct bp_blob_iterator_t;
struct bp_blob_t;
struct bp_cluster_view_t;
struct bp_statistics_t;
struct bp_transaction_t;
struct bp_vuridodid_t;
struct bp_work_routines_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_VERIFY_BLOBS_MAGIC1 = 0x14E38C21u,
  BP_VERIFY_BLOBS_MAGIC2 = 0x73A6CC48u,
  BP_VERIFY_BLOBS_MAGIC1_DEAD = 0xEB1C73DEu,
  BP_VERIFY_BLOBS_MAGIC2_DEAD = 0x8C5933B7u,
};

struct bp_verify_blobs_t {
  uint32_t magic1;
  uint32_t recovery;
  bp_vuridodid_t *vuridodid;
  std::atomic<uint64_t> verified;   // progress reads them without the mutex
  std::atomic<uint64_t> remaining;
  std::mutex mutex;  // "Verify BLOBs mutex", held for a whole step
  uint8_t started;
  bp_transaction_t *transaction;  // made by the first step
  std::vector<uint8_t> next_tag;  // where the next batch starts
  uint8_t completed;
  uint32_t active;
  error_stack_t *error;
  bp_work_waiters_t waiters;
  log_t *log;
  uint32_t magic2;
};

// Code 6: corrupt, and flagged so. fast and verify_blocklets not both.
error_stack_t *bp_verify_blob_blocklets(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                        bp_statistics_t *statistics, bp_blob_t *blob, bool fast,
                                        bool verify_blocklets);
// lock_type: BP_BLOB_LOCK_WRITE or _DELETE (which removes zero-reference
// instances). Code 5: no instance with references.
error_stack_t *bp_verify_blob_by_tag(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                     const uint8_t *tag, uint32_t lock_type, bp_statistics_t *statistics, bool fast,
                                     bool verify_blocklets);
// One tag on request; *verified 0 when it is corrupt (no error then).
error_stack_t *bp_verify_blob(bp_transaction_t *transaction, log_t *log, const uint8_t *tag, bool *verified);
// Every BLOB the iterator yields (its headers only; each tag verified
// under lock_type). *status BP_VERIFY_CORRUPT after a corrupt one.
error_stack_t *bp_verify_blob_lists(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                    bp_blob_iterator_t *iterator, uint32_t lock_type, bp_statistics_t *statistics,
                                    observe_t *observe, int32_t *status, bool fast);

// Type 3 "SBF". slot (may be null): the caller's, emptied here.
error_stack_t *bp_verify_blobs_create(bp_vuridodid_t *vuridodid, bool recovery, log_t *log, error_stack_t **slot,
                                      bp_verify_blobs_t **out);
extern const bp_work_routines_t bp_verify_blobs_routines;
