// The local transaction over a real master journal, cluster cache and
// access arbiter, with the Vuridodid's flush and compaction recorded
// through its engine table. One table of scripts drives two transactions
// (A and B) of the same Vuridodid: operation starts and finishes, the
// arbiter's view of what is held, clean or dirty, cancels, compactions,
// commits and destroys with the flush masks each one asks for.
#include "vuridodid/lib/engine/txn/bp_transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "tests/lib_quillon_c/support/core_test_util.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

// A namespace-scope constant, so the library start-up runs during static initialisation, before
// any test body makes a store or a transaction.
const bool kStarted = bp_test_start_library();

// Gives "" for success, so a test checks a call and prints its error in one comparison with the
// empty string.
std::string text(error_stack_t *e) { return cache_test_text(e); }

// A Vuridodid with the parts a transaction uses and an engine table whose
// flush and compaction record what they are asked.
struct store {
  // Lends its settings, states and statistics to v. They stay the world's property, which is why
  // the destructor takes them out of v again.
  cluster_world w;
  // Stays null when the caller passes a folder. That folder then outlives the store, so a test can
  // reopen what the store wrote.
  std::unique_ptr<bp_scratch_dir> dir;  // when the store made its own folder
  std::string root;
  bp_vuridodid_t *v = nullptr;
  // Value-initialised, so an entry the constructor does not set is a null pointer. That is how a
  // store without compaction is made.
  bp_vuridodid_engine_t table{};
  // The masks in the order the flush calls came. They pile up until a script's flushes step has
  // compared and cleared them.
  std::vector<uint32_t> flushes;
  int compactions_started = 0, compactions_finished = 0;
  // What compact_finish returns, success by default. It is a plain function pointer, so only a
  // lambda without captures can replace it, as the "fail compaction" step does.
  error_stack_t *(*compaction_result)() = [] { return static_cast<error_stack_t *>(nullptr); };
  // The engine table holds plain function pointers, whose lambdas cannot capture the store, so
  // they reach it through this pointer. Only one store may live at a time: a second would take
  // over the callbacks of the first, and its destructor would leave them a null pointer.
  static store *current;

  // folder: the store's folder, made by the caller (default: a fresh one).
  explicit store(bool with_compaction = true, const std::string &folder = "") {
    if (folder.empty()) dir = std::make_unique<bp_scratch_dir>();
    root = folder.empty() ? dir->path() + "/" : folder;
    current = this;
    cache_test_prepare(&w, root, 16, 8);
    std::filesystem::create_directories(root + "admin");
    v = bp_vuridodid_create(root.c_str());
    // bp_vuridodid_create has already given v a settings object. It is destroyed before the
    // pointer is overwritten, or it would leak.
    bp_settings_destroy(v->settings);
    v->settings = w.settings;
    v->states = w.states;
    v->statistics = w.statistics;
    // The journal, the cache and the arbiter are made in this order and torn down in the reverse
    // one. The journal and the cache work on the same settings, states and statistics objects as
    // v, so a setting changed through w is seen by all of them.
    EXPECT_EQ(text(bp_master_journal_open(nullptr, root.c_str(), w.settings, w.statistics, w.states,
                                          (root + "admin/states.dat").c_str(), nullptr, &v->master_journal)), "");
    EXPECT_EQ(text(bp_cluster_cache_create(&v->cluster_cache, nullptr, w.statistics, w.states, root.c_str(),
                                           w.settings, true)), "");
    EXPECT_EQ(text(bp_access_create(&v->access, nullptr)), "");
    // Stands in for the real flush: it notes the mask and reports success without writing
    // anything. Each call must also come with empty and verbose at 0.
    table.flush = [](bp_vuridodid_t *, uint32_t mask, int empty, log_t *, int verbose) -> error_stack_t * {
      EXPECT_EQ(empty, 0);
      EXPECT_EQ(verbose, 0);
      current->flushes.push_back(mask);
      return nullptr;
    };
    if (with_compaction) {
      // Hands out the store itself as the compaction handle, so that compact_finish can check that
      // it gets back exactly the pointer given here.
      table.compact_start = [](bp_transaction_t *t, uint32_t mode, void **out, log_t *) -> error_stack_t * {
        EXPECT_EQ(mode, 1u);
        EXPECT_EQ(bp_transaction_get_vuridodid(t), current->v);
        current->compactions_started++;
        *out = current;
        return nullptr;
      };
      table.compact_finish = [](void *c) -> error_stack_t * {
        EXPECT_EQ(c, current);
        // Counted before the result is fetched, so a compaction that finishes with an error still
        // counts: the failing case expects "compactions = 1 1".
        current->compactions_finished++;
        return current->compaction_result();
      };
    }
    v->engine = &table;
  }
  // Closes what the constructor opened, then swaps the borrowed pointers out of v before
  // destroying it. Otherwise bp_vuridodid_destroy would be handed objects that belong to w, and an
  // engine table that is a member of this store.
  ~store() {
    bp_access_destroy(v->access);
    EXPECT_EQ(text(bp_cluster_cache_close(v->cluster_cache, nullptr)), "");
    EXPECT_EQ(text(bp_master_journal_close(v->master_journal, nullptr)), "");
    v->settings = bp_settings_create();  // the world owns its own
    v->states = nullptr;
    v->statistics = nullptr;
    v->engine = nullptr;
    bp_vuridodid_destroy(v);
    current = nullptr;
  }
  // What the arbiter holds: "r2 w1 X" style (shared readers, shared
  // writers, exclusive write, exclusive read, compaction, verification).
  std::string held() const {
    // Reads the arbiter's fields directly. The two counts are always printed and the flags follow
    // only when set, in the fixed order W X c v. Two readers that are also writers, one with the
    // compaction lock and one with the verification lock, give "r2 w2 c v"; a script must spell
    // its expectation in that order.
    const bp_vuridodid_access_t *a = v->access;
    std::string s = "r" + std::to_string(a->shared_readers) + " w" + std::to_string(a->shared_writers);
    if (a->exclusive_write != 0) s += " W";
    if (a->exclusive_read != 0) s += " X";
    if (a->compaction_running != 0) s += " c";
    if (a->verification_running != 0) s += " v";
    return s;
  }
};
store *store::current = nullptr;

// Joins the masks with commas and no spaces, in call order: a flush with 16 followed by one with
// 12 gives "16,12".
std::string masks(const std::vector<uint32_t> &m) {
  std::string s;
  for (uint32_t x : m) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// A script: steps separated by "|", each "<who> <verb> [args] [= expected]".
//   start <mode> [kind <k>] wait|try|nolock = ok | <code>
//   finish | commit [= ok] | destroy [= ok]
//   compact = ok | <code>, uncompact = ok | <code>
//   cancel (asks A's or B's observe object to cancel), uncancel
//   held = <arbiter>   busy | idle   clean | dirty   flushes = <masks since the last check>
//   assert <text> (the last step asserted it)
struct script_case {
  const char *name;
  const char *script;
};

// The held steps show what each mode takes: 0 gives "r1 w0", 1 gives "r1 w1", 2 gives "r0 w0 W"
// and 3 gives "r0 w0 W X"; 4 is refused. A clean commit flushes 12 alone, a dirty one 16 and then
// 12, and the deferred BLOB tree flush adds 1 to the first, making 17. Destroy commits as well, so
// a script that commits and then destroys sees a flush from both.
const script_case kCases[] = {
    {"a read-only operation leaves the transaction clean and commits without the view or table flush",
     "A start 0 wait = ok | A busy | held = r1 w0 | A finish | A idle | A clean | held = r0 w0 |"
     " A commit | flushes = 12 | A destroy | flushes = 12"},
    {"a write operation makes it dirty: commit flushes the cluster table, then states and statistics",
     "A start 1 wait = ok | A dirty | held = r1 w1 | A finish | held = r0 w0 | A destroy | flushes = 16,12"},
    {"the BLOB tree flush deferred to the commit joins the cluster table's",
     "set 153 1 | A start 2 try = ok | A finish | A destroy | flushes = 17,12"},
    {"a second start is refused and the first lock stays held",
     "A start 1 wait = ok | A start 0 wait = 10010 Already in operation. | A busy | held = r1 w1 |"
     " A finish | held = r0 w0 | A destroy"},
    {"finishing without an operation asserts and changes nothing",
     "A finish | assert Not in operation. | A idle | A start 0 try = ok | A finish | A destroy"},
    {"destroying in an operation releases its lock, warns, then commits",
     "A start 3 wait = ok | held = r0 w0 W X | A destroy | logged Transaction destroyed while still in operation. |"
     " held = r0 w0 | flushes = 16,12"},
    {"operations of two transactions are serialised by mode",
     "A start 1 try = ok | B start 0 try = ok | held = r2 w1 | B finish |"
     " B start 3 try = 10019 Operation requires exclusive write access. | B idle | B clean |"
     " A finish | B start 3 try = ok | A start 0 try = 10019 Existing operation has exclusive read access. |"
     " B finish | A destroy | flushes = 16,12 | B destroy | flushes = 16,12"},
    {"an exclusive writer still lets a reader in",
     "A start 2 try = ok | B start 0 try = ok | held = r1 w0 W | B start 1 try = 10010 Already in operation. |"
     " B finish | B start 1 try = 10019 Existing operation has exclusive write access. | B clean | A finish |"
     " B destroy | flushes = 12 | A destroy | flushes = 16,12"},
    {"a compaction lock and a verification lock of the same kind exclude each other",
     "A start 1 kind 1 try = ok | B start 1 kind 1 try = 10019 Compact operation is already running. |"
     " B start 1 kind 2 try = ok | held = r2 w2 c v | A finish | B finish | held = r0 w0 | A destroy | B destroy"},
    {"an operation without a lock holds nothing but still counts for the commit",
     "A start 3 nolock = ok | A busy | A dirty | held = r0 w0 | B start 3 try = ok | B finish | A finish |"
     " A idle | A destroy | flushes = 16,12 | B destroy"},
    {"a cancel is the error of the next start and takes nothing",
     "A cancel | A start 1 wait = 10017 Transaction has been canceled. | A idle | A clean | held = r0 w0 |"
     " A compact = 10017 Transaction has been canceled. | A uncancel | A start 1 wait = ok | A finish | A destroy"},
    {"an unknown access mode asserts", "A start 4 try = 8 Unknown access mode. | assert Unknown access mode. | A idle | A destroy"},
    {"one compaction at a time; finishing one returns its result",
     "A compact = ok | A compact = 10010 Already in compaction. | A uncompact = ok |"
     " A uncompact = 10010 No compaction in progress. | compactions = 1 1 | A destroy | flushes = 12"},
    {"destroy ends a running compaction",
     "A compact = ok | A destroy | compactions = 1 1 | B compact = ok | B uncompact = ok | B destroy |"
     " compactions = 2 2"},
    {"a failing compaction is the destroy's error",
     "fail compaction | A compact = ok | A destroy = 10007 Error finishing transaction. Compaction failed. | compactions = 1 1"},
};

// Trims spaces and drops parts that are blank, so the uneven spacing where the script literals
// join does no harm. Used twice: on "|" for the steps, then on a space for the words of one step.
// An expected text can therefore not contain "|".
std::vector<std::string> split(const std::string &s, char c) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, c)) {
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
  }
  return out;
}

// The expectation "ok", or "code text" as cache_test_text gives it.
std::string expected(const std::string &e) { return e == "ok" ? "" : e; }

// Runs each script on a store of its own, so flush masks, compaction counts and locks start from
// nothing. The steps act on the two transactions through their public functions, and every case
// ends with the same checks for leftover locks and unexpected assertions.
TEST(Transaction, LifeAndAccessLocks) {
  for (const script_case &c : kCases) {
    SCOPED_TRACE(c.name);
    core_capture capture;
    bp_captured_log log;
    store s;
    observe_t *observe[2] = {nullptr, nullptr};
    bp_transaction_t *t[2] = {nullptr, nullptr};
    // Both transactions share the store and the log, but each has its own observe object, so a
    // cancel meant for A does not reach B.
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(rs_observe_create(&observe[i]), nullptr);
      ASSERT_EQ(text(bp_transaction_create(s.v, log.log(), &t[i])), "");
      bp_transaction_set_observe(t[i], observe[i]);
      EXPECT_EQ(bp_transaction_get_observe(t[i]), observe[i]);
    }
    // Keeps a script from using a transaction it has destroyed, and tells the clean-up below which
    // ones are still to be destroyed.
    bool alive[2] = {true, true};
    for (const std::string &step : split(c.script, '|')) {
      SCOPED_TRACE(step);
      std::string body = step, want;
      // Splits at the first " = ": "A start 0 wait = 10010 Already in operation." gives the body
      // "A start 0 wait" and the wanted text "10010 Already in operation.". Without the separator
      // the wanted text stays empty.
      size_t eq = step.find(" = ");
      if (eq != std::string::npos) {
        body = step.substr(0, eq);
        want = step.substr(eq + 3);
      }
      std::vector<std::string> w = split(body, ' ');
      if (w[0] == "held") {
        EXPECT_EQ(s.held(), want);
      } else if (w[0] == "flushes") {
        EXPECT_EQ(masks(s.flushes), want);
        s.flushes.clear();
      } else if (w[0] == "compactions") {
        // Totals since the store was made, not reset by the check: a script with two compactions
        // expects "1 1" and later "2 2".
        EXPECT_EQ(std::to_string(s.compactions_started) + " " + std::to_string(s.compactions_finished), want);
      } else if (w[0] == "assert") {
        // The 7 skips "assert " with its space and keeps the rest of the step with its own
        // spacing; "logged " below has the same length.
        EXPECT_TRUE(capture.asserted(body.substr(7))) << body;
        // Forgets the assertion just accounted for, so the check at the end of the case sees only
        // those no step expected.
        capture.clear();
      } else if (w[0] == "logged") {
        EXPECT_TRUE(log.has(body.substr(7))) << log.text();
      } else if (w[0] == "set") {
        // Both transactions exist by now, so this also shows that the setting is read after their
        // creation: the BLOB tree case still gets 17.
        bp_settings_set(s.w.settings, static_cast<uint32_t>(std::stoul(w[1])), std::stoll(w[2]));
      } else if (w[0] == "fail") {
        // Only the finish fails. The compact step after it still succeeds, and the error comes out
        // of the call that ends the compaction.
        s.compaction_result = [] { return es_new(ES_CODE_VD_IO, "Compaction failed."); };
      } else {
        int i = w[0] == "A" ? 0 : 1;
        ASSERT_TRUE(alive[i]);
        const std::string &verb = w[1];
        if (verb == "start") {
          uint32_t mode = static_cast<uint32_t>(std::stoul(w[2])), kind = 0;
          // Index of the word that says how to wait. It is 3 in "A start 1 try", and the optional
          // pair moves it to 5 in "A start 1 kind 1 try". The word must be there, as it is read
          // without a check.
          size_t k = 3;
          if (w[k] == "kind") {
            kind = static_cast<uint32_t>(std::stoul(w[k + 1]));
            k += 2;
          }
          uint32_t wait = w[k] == "wait" ? BP_TRANSACTION_WAIT : w[k] == "try" ? BP_TRANSACTION_TRY : BP_TRANSACTION_NO_LOCK;
          EXPECT_EQ(text(bp_transaction_start_operation(t[i], log.log(), mode, kind, wait)), expected(want));
        } else if (verb == "finish") {
          // Returns nothing, so a finish without an operation can be seen only through the assert
          // step that follows it.
          bp_transaction_finish_operation(t[i]);
        } else if (verb == "commit") {
          // A step without an expectation still demands success; leaving out "= ok" does not mean
          // the result is ignored.
          EXPECT_EQ(text(bp_transaction_commit(t[i], log.log())), want.empty() ? "" : expected(want));
        } else if (verb == "destroy") {
          error_stack_t *e = bp_transaction_destroy(t[i], log.log());
          // Set whatever the destroy returned: in the failing compaction case it reports an error,
          // and the transaction must still not be destroyed a second time at the end.
          alive[i] = false;
          EXPECT_EQ(text(e), want.empty() ? "" : expected(want));
        } else if (verb == "compact") {
          EXPECT_EQ(text(bp_transaction_start_compaction(t[i], log.log())), expected(want));
        } else if (verb == "uncompact") {
          EXPECT_EQ(text(bp_transaction_finish_compaction(t[i])), expected(want));
        } else if (verb == "cancel") {
          // A cancel is nothing but this named value in the observe object. It stays until it is
          // removed, so both the start and the compact steps after it are refused.
          rs_observe_value(observe[i], "Cancel Transaction", "TRUE", 0);
        } else if (verb == "uncancel") {
          es_free(rs_observe_remove(observe[i], "Cancel Transaction", 0));
        } else if (verb == "busy" || verb == "idle") {
          EXPECT_EQ(bp_transaction_in_operation(t[i]), verb == "busy");
        } else if (verb == "clean" || verb == "dirty") {
          EXPECT_EQ(bp_transaction_is_clean(t[i]), verb == "clean");
        } else {
          // Makes a misspelt verb fail the case instead of passing as a step that did nothing.
          ADD_FAILURE() << "unknown step";
        }
      }
    }
    for (int i = 0; i < 2; i++) {
      if (alive[i]) {
        // Scripts may leave a transaction alive, and then its destroy must succeed. This has to
        // happen before the store goes, and before the observe object the transaction points to is
        // destroyed.
        EXPECT_EQ(text(bp_transaction_destroy(t[i], log.log())), "");
      }
      rs_observe_destroy(observe[i]);
    }
    // Holds for every script, including those that destroyed a transaction in the middle of an
    // operation.
    EXPECT_EQ(s.held(), "r0 w0");
    // The front() is evaluated only when the check fails, when the list is known not to be empty.
    EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
  }
}

// A clean commit leaves what the view modified for a later flush; a dirty
// one writes it and closes its clusters in the journal, so the next run
// finds nothing pending and reads the blocklet back.
TEST(Transaction, CommitWritesTheViewOnlyWhenDirty) {
  // Both passes put the same blocklet into a new cluster and differ only in the access mode of the
  // operation. What makes the commit flush is thus the mode asked for at the start, not whether
  // the view was modified.
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    std::vector<uint8_t> d(5000, 0x5A);
    bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    uint32_t number = 0;
    // Declared outside the block of the store, so the folder is still there when the second half
    // opens it again.
    bp_scratch_dir dir;
    std::string root = dir.path() + "/";
    {
      store s(true, root);
      bp_transaction_t *t = nullptr;
      ASSERT_EQ(text(bp_transaction_create(s.v, nullptr, &t)), "");
      ASSERT_EQ(text(bp_transaction_start_operation(t, nullptr, dirty ? 1 : 0, 0, BP_TRANSACTION_WAIT)), "");
      bp_cluster_view_t *view = bp_transaction_get_cluster_view(t);
      bp_cluster_t *c = nullptr;
      bool matched = false;
      ASSERT_EQ(text(bp_cluster_view_allocate_cluster(view, nullptr, &h, false, &c, &matched)), "");
      // Remembered because c is given back to the view below, and the reopened cache can find the
      // cluster only by its number.
      number = bp_cluster_get_number(c);
      ASSERT_TRUE(bp_cluster_add_blocklet(c, s.w.statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
      ASSERT_EQ(text(bp_cluster_view_return_cluster(view, nullptr, c)), "");
      bp_transaction_finish_operation(t);
      // Finishing the operation gives up the access lock but does not close the cluster in the
      // session journal; that is left to the commit.
      EXPECT_GE(bp_session_journal_open_count(bp_transaction_get_session_journal(t)), 1u);
      EXPECT_EQ(text(bp_transaction_commit(t, nullptr)), "");
      // Clean: the view was not flushed, the cluster is still open.
      EXPECT_EQ(bp_cluster_view_modified_count(view) != 0, !dirty);
      EXPECT_EQ(masks(s.flushes), dirty ? "16,12" : "12");
      if (!dirty) {
        // Written and closed the dirty way, so that the store closes cleanly.
        ASSERT_EQ(text(bp_cluster_view_flush(view, nullptr)), "");
        // Comes after the view's flush: closing the cluster in the journal first would mark it as
        // done while its blocklet was still unwritten.
        ASSERT_EQ(text(bp_session_journal_commit(bp_transaction_get_session_journal(t), nullptr, true)), "");
      }
      EXPECT_EQ(text(bp_transaction_destroy(t, nullptr)), "");
    }
    // Reopen: nothing pending, the blocklet is there.
    cluster_world w;
    // A second world with the same two numbers the store used, so the folder is read under
    // matching settings but with none of the first run's objects.
    cache_test_settings(&w, 16, 8);
    bp_master_journal_t *master = nullptr;
    ASSERT_EQ(text(bp_master_journal_open(nullptr, root.c_str(), w.settings, w.statistics, w.states,
                                          (root + "admin/states.dat").c_str(), nullptr, &master)), "");
    // A cluster opened in the first run and never closed would be listed here.
    EXPECT_TRUE(bp_master_journal_pending_clusters(master).empty());
    bp_cluster_cache_t *cache = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_create(&cache, nullptr, w.statistics, w.states, root.c_str(), w.settings, true)), "");
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(cache, nullptr, number, BP_CLUSTER_CACHE_BODY, &c)), "");
    // The result is an index, so 0 is a hit and only a negative number means the blocklet is
    // missing.
    EXPECT_GE(bp_cluster_find_blocklet(c, &h), 0);
    // The cluster goes back before the cache closes, and the cache closes before the journal, the
    // same order as in the store's destructor.
    EXPECT_EQ(text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
    EXPECT_EQ(text(bp_cluster_cache_close(cache, nullptr)), "");
    EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
  }
}

// A transaction takes its journal at its first opening, so one that cannot
// be written (a full disk) fails that opening, saying what failed, not the
// creation: a transaction that only reads never writes one. The journal
// set is usable again at once.
TEST(Transaction, AJournalThatCannotBeWrittenFailsTheFirstOpening) {
  store s;
  bp_transaction_t *t = nullptr;
  // Created before the faults are in place, so the failure further down belongs to the opening
  // alone.
  ASSERT_EQ(text(bp_transaction_create(s.v, nullptr, &t)), "");
  const bp_settings_t *settings = bp_vuridodid_get_settings(s.v);
  // The tag gets the width the store's settings ask for, filled with one repeated byte; its
  // content does not matter here.
  std::vector<uint8_t> bytes(bp_settings_get_tag_width(settings), 0x5A);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, bytes.data(), bytes.size());
  error_stack_t *e = nullptr;
  {
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.target = FAULT_AT_WRITE;
    // The first write fails. The plan acts until the end of this block, so the second opening
    // below writes normally.
    plan.n = 1;
    fault_files faults(plan);
    bp_transaction_t *reader = nullptr;
    ASSERT_EQ(text(bp_transaction_create(s.v, nullptr, &reader)), "");
    EXPECT_EQ(text(bp_transaction_destroy(reader, nullptr)), "");
    // Creating and destroying the reader, with the commit the destroy includes, wrote nothing. The
    // planned failure is therefore still unused and hits the opening on the next line.
    EXPECT_EQ(faults.counts().writes, 0u);
    e = bp_session_journal_open_blob(bp_transaction_get_session_journal(t), nullptr, &tag);
    // Shows that the error came from the planned write failure and not from some other refusal.
    EXPECT_TRUE(faults.fired());
  }
  ASSERT_NE(e, nullptr);
  const std::string what = text(e);
  EXPECT_NE(what.find("journal"), std::string::npos) << what;
  // The same transaction and the same tag as in the failed attempt, so that attempt must not have
  // left the tag recorded as open.
  ASSERT_EQ(text(bp_session_journal_open_blob(bp_transaction_get_session_journal(t), nullptr, &tag)), "");
  ASSERT_EQ(text(bp_session_journal_close_blob(bp_transaction_get_session_journal(t), nullptr, &tag)), "");
  EXPECT_EQ(text(bp_transaction_destroy(t, nullptr)), "");
  bp_blob_tag_finalise(&tag);
}

// No compaction in the engine table: error 7, nothing started.
TEST(Transaction, CompactionNeedsTheEngine) {
  // With false the table's compact_start stays null, and the transaction has to notice that before
  // calling it.
  store s(false);
  bp_transaction_t *t = nullptr;
  ASSERT_EQ(text(bp_transaction_create(s.v, nullptr, &t)), "");
  EXPECT_EQ(text(bp_transaction_start_compaction(t, nullptr)), "7 Compaction is not available.");
  // The refused start must not leave a handle behind, or the destroy below would try to finish a
  // compaction that never began.
  EXPECT_EQ(bp_transaction_get_compaction(t), nullptr);
  EXPECT_EQ(text(bp_transaction_destroy(t, nullptr)), "");
}

TEST(Transaction, ChecksTheObject) {
  // The captured assertions are not cleared between the three calls. That works because each call
  // is expected to raise a different text, so none can be satisfied by an earlier one.
  core_capture capture;
  bp_transaction_check(nullptr);
  EXPECT_TRUE(capture.asserted("NULL."));
  bp_transaction_t t{};
  // The first magic is still zero and the second is valid, so only the first can be at fault;
  // afterwards it is the other way round.
  t.magic2 = BP_TRANSACTION_MAGIC2;
  bp_transaction_check(&t);
  EXPECT_TRUE(capture.asserted("Mag1."));
  t.magic1 = BP_TRANSACTION_MAGIC1;
  // The dead value must be refused like any other wrong one, even though the first magic is valid.
  t.magic2 = BP_TRANSACTION_MAGIC2_DEAD;
  bp_transaction_check(&t);
  EXPECT_TRUE(capture.asserted("Mag2."));
}

}  // namespace
