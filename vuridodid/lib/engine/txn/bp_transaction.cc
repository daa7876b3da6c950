// The local transaction (see bp_transaction.h).
#include "vuridodid/lib/engine/txn/bp_transaction.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/state/bp_progress.h"

namespace {

// Shared by commit and destroy; destroy adds it only when commit has not already done so, which
// keeps it from appearing twice on one error.
const char kFinishing[] = "Error finishing transaction.";

// The Vuridodid's flush through its engine table; absent means nothing to flush.
error_stack_t *flush(bp_vuridodid_t *v, uint32_t mask, log_t *log) {
  if (v->engine == nullptr || v->engine->flush == nullptr) return nullptr;
  return v->engine->flush(v, mask, 0, log, 0);
}

}  // namespace

// Each public function that takes a transaction calls this first. The return after the null
// failure keeps the magic reads below from touching a null pointer. Destroy overwrites both magics
// with their bitwise complements (0xB8D0C1F5 becomes 0x472F3E0A), so a dead transaction does not
// match either test.
void bp_transaction_check(const bp_transaction_t *t) {
  if (t == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  RS_ASSERT(t->magic1 == BP_TRANSACTION_MAGIC1, "Mag1.");
  RS_ASSERT(t->magic2 == BP_TRANSACTION_MAGIC2, "Mag2.");
}

// Builds the journal before the view, because the view is created with a pointer to it. The
// transaction itself is allocated last, so a failure of either step has no half-filled transaction
// to undo.
error_stack_t *bp_transaction_create(bp_vuridodid_t *v, log_t *log, bp_transaction_t **out) {
  *out = nullptr;
  bp_vuridodid_check(v, CHECK_QUICK);
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(v);
  const bp_settings_t *settings = bp_vuridodid_get_settings(v);
  bp_session_journal_t *journal = nullptr;
  error_stack_t *e = bp_session_journal_create(settings, log, cache, bp_vuridodid_get_master_journal(v), &journal);
  bp_cluster_view_t *view = nullptr;
  if (e == nullptr)
    e = bp_cluster_view_create(&view, log, cache, settings, bp_vuridodid_get_statistics(v),
                               bp_vuridodid_get_states(v), journal);
  if (e != nullptr) {
    // The journal starts null, so a journal that exists here means the view's creation failed, and
    // the journal has no other owner to free it.
    if (journal != nullptr) e = es_merge(e, bp_session_journal_destroy(journal, log));
    es_add(e, "Error starting new transaction.");
    return e;
  }
  // Every field is assigned by hand below, and a field added to the struct needs its own line
  // here.
  auto *t = static_cast<bp_transaction_t *>(mem_alloc(sizeof(bp_transaction_t)));
  t->magic1 = BP_TRANSACTION_MAGIC1;
  t->vuridodid = v;
  t->session_journal = journal;
  t->cluster_view = view;
  t->observe = nullptr;
  t->access_lock = nullptr;
  t->compaction = nullptr;
  // Only a start with a write mode clears this. Commit does not set it back, so after one such
  // operation every later commit takes the longer path.
  t->clean = 1;
  t->in_operation = 0;
  t->magic2 = BP_TRANSACTION_MAGIC2;
  *out = t;
  return nullptr;
}

// A start that fails leaves in_operation and clean as they were, since both change only after the
// lock is granted. The caller must therefore not pair a failed start with a finish: with nothing
// running, that finish asserts.
error_stack_t *bp_transaction_start_operation(bp_transaction_t *t, log_t *, uint32_t mode, uint32_t kind,
                                              uint32_t wait) {
  bp_transaction_check(t);
  if (t->in_operation != 0) return es_new(ES_CODE_VD_SESSION, "Already in operation.");
  error_stack_t *e = bp_progress_check_cancel(t->observe);
  if (e != nullptr) return e;
  // With any other wait value the arbiter is not asked, kind goes unused and access_lock stays
  // null, which is how finish knows there is nothing to release.
  if (wait == BP_TRANSACTION_WAIT || wait == BP_TRANSACTION_TRY) {
    e = bp_access_acquire(bp_vuridodid_get_access(t->vuridodid), mode, kind, wait, &t->access_lock);
    if (e != nullptr) return e;
  }
  t->in_operation = 1;
  // Also without a lock: an operation that may write leaves work for the commit.
  if (!bp_access_lock_check_mode(mode)) t->clean = 0;
  return nullptr;
}

void bp_transaction_finish_operation(bp_transaction_t *t) {
  bp_transaction_check(t);
  if (t->in_operation == 0) {
    RS_FAIL("Not in operation.");
    return;
  }
  // in_operation, not the lock pointer, tells whether an operation runs, so a null lock is normal
  // here.
  if (t->access_lock != nullptr) bp_access_release(bp_vuridodid_get_access(t->vuridodid), t->access_lock);
  t->access_lock = nullptr;
  t->in_operation = 0;
}

bool bp_transaction_in_operation(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->in_operation != 0;
}

bp_session_journal_t *bp_transaction_get_session_journal(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->session_journal;
}

bp_cluster_view_t *bp_transaction_get_cluster_view(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->cluster_view;
}

bp_vuridodid_t *bp_transaction_get_vuridodid(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->vuridodid;
}

observe_t *bp_transaction_get_observe(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->observe;
}

// Only the pointer is kept, and destroy does not free the object. It is read at the next operation
// or compaction start, so it must still be valid then.
void bp_transaction_set_observe(bp_transaction_t *t, observe_t *observe) {
  bp_transaction_check(t);
  t->observe = observe;
}

bool bp_transaction_is_clean(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->clean != 0;
}

void *bp_transaction_get_compaction(const bp_transaction_t *t) {
  bp_transaction_check(t);
  return t->compaction;
}

// The cancel test comes first, so a pending cancel is reported even when a compaction already
// runs. No operation has to be running, and clean is not changed.
error_stack_t *bp_transaction_start_compaction(bp_transaction_t *t, log_t *log) {
  bp_transaction_check(t);
  error_stack_t *e = bp_progress_check_cancel(t->observe);
  if (e != nullptr) return e;
  if (t->compaction != nullptr) return es_new(ES_CODE_VD_SESSION, "Already in compaction.");
  const bp_vuridodid_engine_t *engine = t->vuridodid->engine;
  if (engine == nullptr || engine->compact_start == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "Compaction is not available.");
  void *compaction = nullptr;
  e = engine->compact_start(t, 1, &compaction, log);
  // Stored only on success, so after a failed start the field is still null and another start may
  // be tried.
  if (e == nullptr) t->compaction = compaction;
  return e;
}

error_stack_t *bp_transaction_finish_compaction(bp_transaction_t *t) {
  bp_transaction_check(t);
  if (t->compaction == nullptr) return es_new(ES_CODE_VD_SESSION, "No compaction in progress.");
  void *compaction = t->compaction;
  // Cleared before the engine is called, so a compaction whose finish fails is already forgotten
  // and destroy does not finish it a second time.
  t->compaction = nullptr;
  // A compaction can only have started through the table.
  return t->vuridodid->engine->compact_finish(compaction);
}

// Errors are merged instead of returned early. If the view flush fails, for example, the journal
// commit is skipped, yet the dirty flush (0x10, or 0x11 when deferred) and the closing flush (12)
// still run.
error_stack_t *bp_transaction_commit(bp_transaction_t *t, log_t *log) {
  bp_transaction_check(t);
  error_stack_t *e = nullptr;
  if (t->clean != 0) {
    e = bp_session_journal_commit(t->session_journal, log, true);
  } else {
    // The journal may say a cluster closed only once the view wrote it.
    e = bp_cluster_view_flush(t->cluster_view, log);
    if (e == nullptr) e = bp_session_journal_commit(t->session_journal, log, true);
    bool deferred = bp_settings_get_flag(bp_vuridodid_get_settings(t->vuridodid),
                                         BP_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH);
    e = es_merge(e, flush(t->vuridodid, deferred ? BP_TRANSACTION_FLUSH_DIRTY_DEFERRED : BP_TRANSACTION_FLUSH_DIRTY,
                          log));
  }
  e = es_merge(e, flush(t->vuridodid, BP_TRANSACTION_FLUSH_END, log));
  if (e != nullptr) es_add(e, kFinishing);
  return e;
}

error_stack_t *bp_transaction_destroy(bp_transaction_t *t, log_t *log) {
  bp_transaction_check(t);
  if (t->in_operation != 0) {
    BP_LOG(log, LOG_LEVEL_ASSERT, "Transaction destroyed while still in operation.");
    // Releases the arbiter's lock, which would otherwise stay held with no transaction left to
    // give it back.
    bp_transaction_finish_operation(t);
  }
  error_stack_t *e = bp_transaction_commit(t, log);
  // Remembered before the later steps can add errors: a failed commit already carries the
  // finishing text, while a failure only in, say, the journal's destroy does not and gets it at
  // the end.
  bool committed = e == nullptr;
  if (t->compaction != nullptr) e = es_merge(e, bp_transaction_finish_compaction(t));
  // A failed view flush can leave numbers allocated; they go back unused.
  if (bp_cluster_view_allocated_count(t->cluster_view) != 0)
    e = es_merge(e, bp_cluster_view_release_allocated(t->cluster_view, log));
  // The view goes before the journal it was created with, the reverse of the order in create.
  bp_cluster_view_destroy(t->cluster_view);
  e = es_merge(e, bp_session_journal_destroy(t->session_journal, log));
  t->magic1 = BP_TRANSACTION_MAGIC1_DEAD;
  t->magic2 = BP_TRANSACTION_MAGIC2_DEAD;
  mem_free(t);
  if (e != nullptr && committed) es_add(e, kFinishing);
  return e;
}
