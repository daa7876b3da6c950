// The engine's write path through stops: a child storing BLOBs through the
// seam's parsed table is killed with SIGKILL at random moments, and a
// child storing one BLOB stops or loses power (fault layer) at that
// store's syncs and at every few of its writes. After each, the store
// reopens with foreground recovery and must show: no Partial BLOB left in
// the tree (the twin a stop mid-tagging leaves beside the tagged record
// loses its tag alone; after such a stop the BLOB is deleted, another
// stored and the store recovered again, and nothing else may be lost);
// every BLOB finished before the stop, and no other but the one in
// flight, read back (blocklet list and cluster reads) equal to its model;
// no BLOB sub-tree heap damaged (none recovered from its data but one
// whose header, written in place, a power cut tore: a known fault);
// every blocklet a live BLOB references still holding those references,
// and none flagged possibly corrupt by the recovery's check of the BLOBs
// the journals left pending, and no blocklet holding more than the listed
// BLOBs and the stores the stops cut short took (the recovery takes a
// stopped store's Partial record out with the references its written
// chunks list; those it took after its last chunk leak); a reference
// recount that finds no listed blocklet missing or held too low;
// the clusters the session journals left open (read from a copy before
// the reopen) readable, each blocklet they hold verifying by its hash
// unless flagged damaged; the journals empty and the unclean state
// cleared. A third case stops at every write of a store that appends to
// the cluster a finished BLOB left incomplete: the finished BLOB must read
// back whole and no cluster may count a blocklet damaged.
#include "vuridodid/lib/engine/bp_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/local/blob_read_test_util.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/maint/bp_verify_references.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/support/bp_test_util.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const bool kFull = std::getenv("ORVIK_FULL") != nullptr;
const int32_t kReferences = 1;

std::string code_text(error_stack_t *e) { return blob_read_text(e); }

// --- the model -----------------------------------------------------------------

// BLOB i: 16 pieces, about half drawn from a pool every BLOB shares (so
// stores match blocklets of earlier BLOBs, also of ones a kill cut
// short), the rest its own; random bytes, 1 to 14 KiB.
std::string random_piece(std::mt19937 *r) {
  std::string s(1024 + (*r)() % (13 * 1024), '\0');
  for (char &c : s) c = static_cast<char>((*r)());
  return s;
}
const std::vector<std::string> &pool() {
  static const std::vector<std::string> p = [] {
    std::mt19937 r(64);
    std::vector<std::string> out;
    for (int i = 0; i < 48; i++) out.push_back(random_piece(&r));
    return out;
  }();
  return p;
}
std::vector<std::string> pieces_of(uint32_t blob) {
  std::mt19937 r(1000 + blob);
  std::vector<std::string> out;
  for (int i = 0; i < 16; i++) out.push_back(r() % 2 == 0 ? pool()[r() % pool().size()] : random_piece(&r));
  return out;
}
std::vector<uint8_t> joined(const std::vector<std::string> &pieces) {
  std::vector<uint8_t> out;
  for (const std::string &p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> tag_of(uint32_t blob, uint32_t width) {
  std::vector<uint8_t> tag(width, 0xA5);
  for (int i = 0; i < 4; i++) tag[i] = static_cast<uint8_t>((blob + 1) >> (24 - 8 * i));
  return tag;
}
uint32_t blob_of(const std::vector<uint8_t> &tag) {
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n = n << 8 | tag[i];
  return n - 1;
}


void create(const std::string &root) {
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
  ASSERT_EQ(code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
  bp_settings_destroy(s);
}

// BLOBs [first, end) stored in turn, each appended to the done file once
// its session has ended. The store is closed after the last.
int store_blobs(const std::string &root, uint32_t first, uint32_t end, const std::string &done, int ready) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  if (ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store) != nullptr) return 10;
  if (ready >= 0 && write(ready, "r", 1) != 1) return 11;
  const uint32_t width = tag_width_of(store);
  for (uint32_t i = first; i < end; i++) {
    const std::string failed = store_pieces_text(store, tag_of(i, width), pieces_of(i), kReferences, true, nullptr);
    if (!failed.empty()) {
      std::fprintf(stderr, "BLOB %u: %s\n", i, failed.c_str());
      return 12;
    }
    const int fd = ::open(done.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || write(fd, &i, sizeof i) != sizeof i) return 13;
    ::close(fd);
  }
  return ops->close(nullptr, store, true) == nullptr ? 0 : 14;
}

std::set<uint32_t> done_of(const std::string &done) {
  std::set<uint32_t> out;
  const std::vector<uint8_t> bytes = bp_read_bytes(done);
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t n = 0;
    memcpy(&n, bytes.data() + at, 4);
    out.insert(n);
  }
  return out;
}

// --- what a stopped run left -------------------------------------------------------

// The clusters the master journal lists as left open, read from a copy of
// the journals and the states file, so that the store itself is untouched
// before the engine opens it; *blobs: how many BLOBs it lists as open.
std::vector<uint32_t> pending_clusters(const std::string &root, const std::string &scratch, uint64_t *blobs) {
  fs::remove_all(scratch);
  fs::create_directories(scratch + "admin");
  fs::copy(root + "journal", scratch + "journal", fs::copy_options::recursive);
  for (const char *file : {"admin/settings.dat", "admin/states.dat"}) fs::copy(root + file, scratch + file);
  // A kill mid-save can tear the primary in place; the load falls back to
  // the copy, so the copy comes along.
  if (fs::exists(root + "backup/admin/states.dat")) {
    fs::create_directories(scratch + "backup/admin");
    fs::copy(root + "backup/admin/states.dat", scratch + "backup/admin/states.dat");
  }
  bp_statistics_t *statistics = nullptr;
  bp_statistics_create(&statistics);
  bp_settings_t *settings = bp_settings_create();
  bp_states_t *states = nullptr;
  int upgraded = 0;
  const std::string states_path = scratch + "admin/states.dat";
  EXPECT_EQ(code_text(bp_settings_load(statistics, nullptr, settings, (scratch + "admin/settings.dat").c_str(),
                                       &upgraded)),
            "");
  EXPECT_EQ(code_text(bp_states_create(&states)), "");
  EXPECT_EQ(code_text(bp_states_load(states, nullptr, statistics, states_path.c_str(), false)), "");
  bp_master_journal_t *master = nullptr;
  EXPECT_EQ(code_text(bp_master_journal_open(nullptr, scratch.c_str(), settings, statistics, states,
                                             states_path.c_str(), nullptr, &master)),
            "");
  std::vector<uint32_t> out;
  if (master != nullptr) {
    out = bp_master_journal_pending_clusters(master);
    *blobs = bp_master_journal_pending_blobs(master).size();
    EXPECT_EQ(code_text(bp_master_journal_close(master, nullptr)), "");
  }
  bp_states_destroy(states);
  bp_settings_destroy(settings);
  bp_statistics_destroy(statistics);
  fs::remove_all(scratch);
  return out;
}

// Tags of the BLOBs the seam's admin walk lists.
std::vector<std::vector<uint8_t>> listed_blobs(void *store) {
  std::vector<std::vector<uint8_t>> out;
  auto fn = [](void *arg, const bp_local_blob_info_t *blob) {
    static_cast<std::vector<std::vector<uint8_t>> *>(arg)->emplace_back(blob->tag, blob->tag + blob->width);
    return true;
  };
  EXPECT_EQ(code_text(bp_engine_store_ops()->admin->iterate(store, fn, &out)), "");
  return out;
}

struct reopen_figures {
  uint64_t open_clusters = 0, damaged = 0, in_flight_kept = 0, pending_blobs = 0;
  uint64_t leaked = 0;               // at the last reopen: references beyond the listed BLOBs'
  uint64_t twins = 0;                // at the last reopen: Partial twins whose tags the recovery removed
  uint64_t got_in = 0;               // BLOBs a stop cut short that got in
  uint64_t torn_heap_headers = 0;    // reopens that found a BLOB heap's header torn by a power cut
  uint64_t recounted = 0;            // clusters the recounts lowered, over every reopen
  std::vector<uint32_t> cut_short;   // BLOBs a stop cut short that never got in
};

std::string hash_of(const std::string &piece, uint32_t hash_function) {
  uint8_t hash[SF_MAX_WIDTH];
  signature_t *sg = sg_create(hash_function);
  sg_compute(sg, piece.data(), piece.size(), hash);
  const auto width = static_cast<size_t>(sg_width(hash_function));
  sg_destroy(sg);
  return std::string(reinterpret_cast<const char *>(hash), width);
}

// The reopen and every check of the file comment. done: BLOBs finished;
// [flight, flight_end): BLOBs that may or may not have got in, stored in
// turn, so the first of them not done was the one in flight.
// The BLOBs found; the in-flight ones among them count as finished from
// then on.
std::set<uint32_t> check_reopen(const std::string &root, const std::string &scratch, const std::set<uint32_t> &done,
                                uint32_t flight, uint32_t flight_end, reopen_figures *figures) {
  uint64_t pending_blobs = 0;
  const std::vector<uint32_t> open_clusters = pending_clusters(root, scratch, &pending_blobs);
  figures->pending_blobs += pending_blobs;
  const bool lock_left = fs::exists(root + "admin/file_lock.txt");
  bp_vuridodid_t *v = nullptr;
  bp_captured_log log;
  std::set<uint32_t> listed;
  EXPECT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, log.log(), &v)), "");
  if (v == nullptr) return listed;
  EXPECT_EQ(bp_engine_found_unclean(v), lock_left);
  EXPECT_TRUE(bp_master_journal_is_empty(v->master_journal));
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  // No heap damage: a sub-tree heap recovered from its data keeps the
  // damaged file as "blob_saved_data.dat". A power cut can tear the heap's
  // own header, written in place (a known fault, counted): that recovery
  // keeps one too, removed after the checks so that later reopens are
  // checked afresh.
  EXPECT_EQ(log.count("Invalid block_span header"), 0u);
  const bool torn_header = log.count("Corrupt disk heap header.") != 0;
  std::vector<fs::path> saved;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string() != "blob_saved_data.dat") continue;
    saved.push_back(e.path());
    EXPECT_TRUE(torn_header) << "a damaged heap was kept at " << e.path();
  }
  figures->torn_heap_headers += torn_header;
  const uint32_t width = static_cast<uint32_t>(bp_blob_tree_tag_width(v->blob_tree));

  // Hidden from every walk, query and read: the recovery takes them out,
  // the twin a stop can leave of the BLOB that got its tag by its tag alone.
  EXPECT_EQ(flagged_blobs(v, BP_BLOB_FLAG_PARTIAL).size(), 0u) << "Partial BLOB records left in the tree";
  EXPECT_TRUE(flagged_blobs(v, BP_BLOB_FLAG_POSSIBLY_CORRUPT).empty());
  figures->twins = log.count("Removed the tags of");
  for (const std::vector<uint8_t> &tag : listed_blobs(v)) {
    const uint32_t n = blob_of(tag);
    EXPECT_EQ(tag, tag_of(n, width));
    EXPECT_TRUE(done.count(n) != 0 || (n >= flight && n < flight_end)) << "BLOB " << n << " was never stored";
    listed.insert(n);
  }
  for (uint32_t n : done) EXPECT_TRUE(listed.count(n) != 0) << "finished BLOB " << n << " is lost";
  for (uint32_t n = flight; n < flight_end; n++) {
    if (done.count(n) != 0) continue;
    if (listed.count(n) == 0) figures->cut_short.push_back(n);
    if (listed.count(n) != 0) figures->got_in++;
    break;
  }
  // A twin only beside a BLOB a stop cut short that got in.
  if (figures->twins != 0) {
    EXPECT_GT(figures->got_in, 0u) << "Partial twin without a BLOB that got in";
  }

  // Every listed BLOB reads back, and the blocklets it uses hold its references.
  std::map<std::pair<uint32_t, std::string>, uint64_t> needed;
  for (uint32_t n : listed) {
    const std::vector<std::string> pieces = pieces_of(n);
    const store_readback back = store_read(v, log.log(), tag_of(n, width));
    EXPECT_TRUE(back.found) << n;
    EXPECT_EQ(back.bytes, joined(pieces)) << "BLOB " << n;
    if (back.clusters.size() != pieces.size()) continue;
    for (size_t i = 0; i < pieces.size(); i++) needed[{back.clusters[i], pieces[i]}] += kReferences;
    if (done.count(n) == 0) figures->in_flight_kept++;
  }
  bp_cluster_context_t *context = bp_cluster_context_create(v->settings, v->states);
  signature_t *sg = sg_create(v->hash_function);
  std::map<uint32_t, std::vector<std::pair<std::string, uint64_t>>> by_cluster;
  for (const auto &x : needed) by_cluster[x.first.first].push_back({x.first.second, x.second});
  for (const auto &x : by_cluster) {
    bp_cluster_t *c = nullptr;
    EXPECT_EQ(code_text(bp_cluster_cache_check_out(v->cluster_cache, log.log(), x.first, BP_CLUSTER_CACHE_BODY, &c)),
              "");
    if (c == nullptr) continue;
    for (const auto &piece : x.second) {
      uint8_t hash[SF_MAX_WIDTH];
      sg_compute(sg, piece.first.data(), piece.first.size(), hash);
      bp_blocklet_hash_t h;
      bp_blocklet_hash_init(&h, hash, v->hash_width);
      const int64_t k = bp_cluster_find_blocklet(c, &h);
      EXPECT_GE(k, 0);
      if (k < 0) continue;
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
      EXPECT_GE(info.reference_count, piece.second) << "cluster " << x.first << " lost references";
    }
    EXPECT_EQ(code_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), c)), "");
  }

  // The clusters left open: readable, and what they hold verifies.
  for (uint32_t n : open_clusters) {
    // Allocated and never written (or its body holds nothing): a hole,
    // which a check-out would create.
    if (n == 0 || !bp_cluster_cache_cluster_exists(v->cluster_cache, log.log(), n)) continue;
    figures->open_clusters++;
    bp_cluster_t *c = nullptr;
    EXPECT_EQ(code_text(bp_cluster_cache_check_out(v->cluster_cache, log.log(), n, BP_CLUSTER_CACHE_BODY, &c)), "")
        << "open cluster " << n;
    if (c == nullptr) continue;
    for (uint32_t k = 0; k < bp_cluster_get_blocklet_count(c); k++) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, k, &info);
      if ((info.flags & (BP_CLUSTER_BLOCKLET_DAMAGED | BP_CLUSTER_BLOCKLET_COMPACTED)) != 0) {
        figures->damaged++;
        continue;
      }
      std::vector<uint8_t> data(std::max<uint32_t>(info.data_length, 1));
      uint32_t got = 0;
      EXPECT_EQ(code_text(bp_cluster_verify_blocklet(c, log.log(), context, k, data.data(), data.size(), &got)), "")
          << "open cluster " << n << " blocklet " << k;
    }
    EXPECT_EQ(code_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), c)), "");
  }
  sg_destroy(sg);
  bp_cluster_context_destroy(context);

  // No reference beyond the listed BLOBs' but those of the stores cut
  // short: by hash over every cluster.
  std::map<std::string, int64_t> spare;  // references allowed minus held
  int64_t held = 0, listed_need = 0;
  for (const auto &x : needed) {
    spare[hash_of(x.first.second, v->hash_function)] += static_cast<int64_t>(x.second);
    listed_need += static_cast<int64_t>(x.second);
  }
  for (uint32_t n : figures->cut_short)
    for (const std::string &piece : pieces_of(n)) spare[hash_of(piece, v->hash_function)] += kReferences;
  figures->leaked = 0;
  const uint32_t highest = bp_cluster_cache_get_highest_cluster(v->cluster_cache, log.log());
  array_t *written = array_new(sizeof(uint32_t));
  for (uint32_t n = 1; n <= highest; n++) {
    if (!bp_cluster_cache_cluster_exists(v->cluster_cache, log.log(), n)) continue;
    bp_cluster_t *c = nullptr;
    error_stack_t *e = bp_cluster_cache_check_out(v->cluster_cache, log.log(), n, 0, &c);
    if (e != nullptr || c == nullptr) {
      es_free(e);  // never written, or reclaimed
      continue;
    }
    array_append(written, &n);
    for (uint32_t k = 0; k < bp_cluster_get_blocklet_count(c); k++) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, k, &info);
      // 0, or saturated: counts the recovery could not trust.
      if (info.reference_count == 0 || info.reference_count == UINT32_MAX) continue;
      const std::string hash(reinterpret_cast<const char *>(info.hash.bytes), info.hash.width);
      spare[hash] -= info.reference_count;
      held += info.reference_count;
      EXPECT_GE(spare[hash], 0) << "cluster " << n << " blocklet " << k << " holds references no BLOB took";
    }
    EXPECT_EQ(code_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), c)), "");
  }
  figures->leaked = static_cast<uint64_t>(std::max<int64_t>(0, held - listed_need));

  // The recount (over the clusters written: a number a stop handed out and
  // never wrote is a hole) lowers only what the stores cut short leaked.
  bp_transaction_t *t = nullptr;
  EXPECT_EQ(code_text(bp_transaction_create(v, log.log(), &t)), "");
  if (t != nullptr) {
    bp_cluster_view_t *view = bp_transaction_get_cluster_view(t);
    EXPECT_EQ(code_text(bp_verify_references_run(v, log.log(), view, false, nullptr, written)), "");
    EXPECT_EQ(code_text(bp_cluster_view_flush(view, log.log())), "");
    EXPECT_EQ(code_text(bp_transaction_destroy(t, log.log())), "");
  }
  array_free(written);
  EXPECT_EQ(log.count("with low reference count "), 0u) << "the recount found references a BLOB lost";
  EXPECT_EQ(log.count("referenced blocklets. NOT fixed."), 0u) << "the recount found blocklets a BLOB lists missing";
  figures->recounted += log.count("blocklets in tenure. Fixed.");
  EXPECT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
  for (const fs::path &p : saved) fs::remove(p);
  if (::testing::Test::HasFailure()) std::printf("%s", log.text().c_str());
  return listed;
}

// --- SIGKILL at random moments --------------------------------------------------

const uint32_t kPerChild = 4;

int run_child(const std::string &root, uint32_t first, const std::string &done, int ready) {
  const int rc = store_blobs(root, first, first + kPerChild, done, ready);
  _exit(rc);
}

TEST(EngineStoreCrash, KilledAtRandomMoments) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/", scratch = dir.path() + "/copy/", done = dir.path() + "/done";
  create(root);
  const int kills = kFull ? 50 : 6;
  std::mt19937 r(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const uint32_t seed = r();
  r.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  double full_run = 0;  // mean seconds of an unkilled child, from ready to exit
  int killed = 0, rounds = 0, finished = 0;
  reopen_figures figures;
  std::set<uint32_t> known;  // finished, or found after a kill
  for (uint32_t first = 0; killed < kills; first += kPerChild, rounds++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      run_child(root, first, done, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    const bool opened = read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    const auto start = std::chrono::steady_clock::now();
    bool sent = false;
    if (opened && full_run > 0) {
      // Anywhere in the stores, now and then in the close after them.
      const double at = std::uniform_real_distribution<double>(0, 0.95 * full_run)(r);
      std::this_thread::sleep_for(std::chrono::duration<double>(at));
      sent = kill(child, SIGKILL) == 0;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (full_run == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      full_run = took;
    } else if (WIFSIGNALED(status)) {
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
      killed++;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << (sent ? " (after the kill)" : "");
      finished++;
      // The kills follow the mean pace of the unkilled children.
      full_run += (took - full_run) / (finished + 1);
    }
    SCOPED_TRACE("round " + std::to_string(rounds));
    for (uint32_t n : done_of(done)) known.insert(n);
    known = check_reopen(root, scratch, known, first, first + kPerChild, &figures);
    if (HasFailure()) break;
  }
  std::printf("%d kills in %d rounds (%d ran to their end), %.0f ms an unkilled child on average; %zu BLOBs finished, "
              "%llu BLOBs in flight got in; %llu open clusters recovered, %llu blocklets in them flagged; "
              "%llu BLOBs the journals left open checked; "
              "%llu references held beyond the listed BLOBs' at the end (%zu stores cut short); "
              "%llu Partial twins of BLOBs that got in lost their tags at the last reopen; "
              "%llu clusters the recounts lowered\n",
              killed, rounds, finished, 1000 * full_run, done_of(done).size(),
              static_cast<unsigned long long>(figures.in_flight_kept),
              static_cast<unsigned long long>(figures.open_clusters), static_cast<unsigned long long>(figures.damaged),
              static_cast<unsigned long long>(figures.pending_blobs),
              static_cast<unsigned long long>(figures.leaked), figures.cut_short.size(),
              static_cast<unsigned long long>(figures.twins), static_cast<unsigned long long>(figures.recounted));
}

// --- a stop or power cut at the syncs and writes of one BLOB's store -------------

// A forked child's exit code, or minus the signal that ended it.
int child_status(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A forked child that opens the store and exits with body's code, never
// closing it (so the next open recovers).
template <typename F>
int in_store_child(const std::string &root, F body) {
  const pid_t child = fork();
  if (child == 0) {
    void *store = nullptr;
    if (bp_engine_store_ops()->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store) != nullptr) _exit(10);
    _exit(body(store, tag_width_of(store)));
  }
  return child_status(child);
}

// The child: stores BLOB 3 under the plan.
int one_blob_child(const std::string &root, const fault_plan &plan) {
  return in_store_child(root, [&plan](void *store, uint32_t width) {
    std::string failed;
    {
      fault_files faults(plan);
      failed = store_pieces_text(store, tag_of(3, width), pieces_of(3), kReferences, true, nullptr);
    }
    return failed.empty() ? 0 : 12;
  });
}

// After a twin: a child deletes BLOB 3 and stores BLOB 4 (which may reuse
// what the delete freed). 0 when both went.
int delete_and_store_child(const std::string &root) {
  return in_store_child(root, [](void *store, uint32_t width) {
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    const std::vector<uint8_t> tag = tag_of(3, width);
    if (ops->admin->delete_blob(store, tag.data(), width, BP_LOCAL_DELETE_ALL) != nullptr) return 11;
    if (!store_pieces_text(store, tag_of(4, width), pieces_of(4), kReferences, true, nullptr).empty()) return 12;
    if (ops->admin->flush(store, BP_LOCAL_FLUSH_ALL) != nullptr) return 13;
    return 0;
  });
}

TEST(EngineStoreCrash, AStopAtEverySyncOfOneBlobsStore) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string base = dir.path() + "/base/", work = dir.path() + "/work/", scratch = dir.path() + "/copy/";
  create(base);
  ASSERT_EQ(store_blobs(base, 0, 3, dir.path() + "/unused", -1), 0);
  const std::set<uint32_t> done = {0, 1, 2};
  // The store's writes and syncs, counted once.
  fs::remove_all(work);
  fs::copy(base, work, fs::copy_options::recursive);
  fault_counts counts;
  {
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    ASSERT_EQ(code_text(ops->open(nullptr, work.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
    {
      fault_files faults(fault_plan{});
      ASSERT_EQ(store_pieces_text(store, tag_of(3, tag_width_of(store)), pieces_of(3), kReferences, true, nullptr),
                "");
      counts = faults.counts();
    }
    ASSERT_EQ(code_text(ops->close(nullptr, store, true)), "");
  }
  ASSERT_GT(counts.syncs, 0u);
  std::vector<fault_plan> plans;
  auto plan_at = [&work](fault_mode mode, fault_target target, uint64_t n) {
    fault_plan p;
    p.mode = mode;
    p.target = target;
    p.n = n;
    p.durable_root = work;  // a power cut also drops names not synced
    return p;
  };
  // Stops, and power cuts (what was not synced is lost, a write torn) at
  // every other sync and fewer writes unless the full run.
  for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
    const bool cut = mode == FAULT_POWER_LOSS;
    for (uint64_t n = 1; n <= counts.syncs; n += kFull || !cut ? 1 : 2) plans.push_back(plan_at(mode, FAULT_AT_SYNC, n));
    for (uint64_t n = 1; n <= counts.writes; n += kFull ? 1 : cut ? 16 : 8)
      plans.push_back(plan_at(mode, FAULT_AT_WRITE, n));
  }
  uint64_t stopped = 0, leaking = 0, twins = 0, twin_leaks = 0;
  reopen_figures figures;
  for (const fault_plan &plan : plans) {
    SCOPED_TRACE(fault_plan_text(plan));
    fs::remove_all(work);
    fs::copy(base, work, fs::copy_options::recursive);
    const int rc = one_blob_child(work, plan);
    ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << rc;
    stopped += rc == FAULT_CHILD_STOPPED;
    figures.cut_short.clear();  // each stop starts from the base again
    figures.got_in = 0;
    check_reopen(work, scratch, done, 3, 4, &figures);
    leaking += figures.leaked != 0;
    if (HasFailure()) break;
    if (figures.twins == 0) continue;
    // The twin's list is BLOB 3's: deleting BLOB 3 frees it once, and the
    // recovery after finds nothing of it to free or drop again.
    twins++;
    const uint64_t leaked = figures.leaked;
    ASSERT_EQ(delete_and_store_child(work), 0);
    reopen_figures after;
    EXPECT_EQ(check_reopen(work, scratch, {0, 1, 2, 4}, 5, 5, &after), (std::set<uint32_t>{0, 1, 2, 4}));
    EXPECT_EQ(after.twins, 0u);
    EXPECT_LE(after.leaked, leaked) << "the delete of the twin's BLOB left references";
    twin_leaks += after.leaked;
    if (HasFailure()) break;
  }
  EXPECT_GT(stopped, 0u);
  std::printf("one BLOB's store: %llu writes, %llu syncs; %zu stops and power cuts run, %llu fired; BLOB 3 got in %llu times; "
              "%llu open clusters recovered, %llu blocklets in them flagged; %llu BLOBs the journals left open checked; "
              "%llu stops leaked references; "
              "%llu left a Partial twin of BLOB 3 (tag removed; BLOB 3 deleted after, %llu references leaked then); "
              "%llu clusters the recounts lowered; %llu BLOB heap headers torn by a power cut (recovered)\n",
              static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(counts.syncs),
              plans.size(), static_cast<unsigned long long>(stopped),
              static_cast<unsigned long long>(figures.in_flight_kept),
              static_cast<unsigned long long>(figures.open_clusters), static_cast<unsigned long long>(figures.damaged),
              static_cast<unsigned long long>(figures.pending_blobs),
              static_cast<unsigned long long>(leaking), static_cast<unsigned long long>(twins),
              static_cast<unsigned long long>(twin_leaks), static_cast<unsigned long long>(figures.recounted),
              static_cast<unsigned long long>(figures.torn_heap_headers));
}

// --- a stop at every write of a store that appends to a finished BLOB's cluster ---

// count pieces of BLOB blob's own, so that each is a new blocklet.
std::vector<std::string> own_pieces(uint32_t blob, int count) {
  std::mt19937 r(5000 + blob);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back(random_piece(&r));
  return out;
}

// The clusters BLOB n's blocklets lie in, through a fresh open (none when
// it is not there).
std::set<uint32_t> clusters_of(const std::string &root, uint32_t n, uint32_t width) {
  bp_vuridodid_t *v = nullptr;
  std::set<uint32_t> out;
  EXPECT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
  if (v == nullptr) return out;
  const store_readback back = store_read(v, nullptr, tag_of(n, width));
  out.insert(back.clusters.begin(), back.clusters.end());
  out.erase(0);
  EXPECT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
  return out;
}

// The first line of every quarantine event that counts a cluster's
// blocklets damaged.
std::string damage_events(const std::string &root) {
  std::string out;
  if (!fs::exists(root + "quarantine")) return out;
  for (const fs::directory_entry &f : fs::recursive_directory_iterator(root + "quarantine")) {
    if (f.path().filename() != "00-preserve.txt") continue;
    const std::vector<uint8_t> bytes = bp_read_bytes(f.path().string());
    const std::string line(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n'));
    if (line.find("Corrupt blocklet count in cluster") != std::string::npos) out += line + "\n";
  }
  return out;
}

// BLOB 10 is stored, and then, in the same open, BLOB 11, whose first
// blocklets go into the cluster BLOB 10 left incomplete: BLOB 11's flushes
// write that cluster's body and header again. A stop at any write of BLOB
// 11's store must leave BLOB 10 whole and no cluster counting damaged
// blocklets: a header logged before the body that holds the blocklets it
// names would.
TEST(EngineStoreCrash, AStopAtEveryWriteOfAnAppendToAFinishedBlobsCluster) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string base = dir.path() + "/base/", work = dir.path() + "/work/";
  create(base);
  const std::vector<std::string> first = own_pieces(10, 2), second = own_pieces(11, kFull ? 12 : 6);
  // plan: for BLOB 11's store only.
  auto both = [&](void *store, uint32_t width, const fault_plan &plan, fault_counts *counts) {
    if (!store_pieces_text(store, tag_of(10, width), first, kReferences, true, nullptr).empty()) return 11;
    fault_files faults(plan);
    const std::string failed = store_pieces_text(store, tag_of(11, width), second, kReferences, true, nullptr);
    if (counts != nullptr) *counts = faults.counts();
    return failed.empty() ? 0 : 12;
  };
  // Counted once, uncut; the two BLOBs must share a cluster.
  fs::remove_all(work);
  fs::copy(base, work, fs::copy_options::recursive);
  fault_counts counts;
  uint32_t width = 0;
  {
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    ASSERT_EQ(code_text(ops->open(nullptr, work.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
    width = tag_width_of(store);
    ASSERT_EQ(both(store, width, fault_plan{}, &counts), 0);
    ASSERT_EQ(code_text(ops->close(nullptr, store, true)), "");
  }
  const std::set<uint32_t> a = clusters_of(work, 10, width), b = clusters_of(work, 11, width);
  std::vector<uint32_t> shared;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  ASSERT_FALSE(shared.empty()) << "BLOB 11 appended to no cluster of BLOB 10";
  ASSERT_GT(counts.writes, 0u);
  const std::vector<uint8_t> whole = joined(first);
  uint64_t stopped = 0, got_in = 0;
  for (uint64_t n = 1; n <= counts.writes; n++) {
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.target = FAULT_AT_WRITE;
    plan.n = n;
    SCOPED_TRACE(fault_plan_text(plan));
    fs::remove_all(work);
    fs::copy(base, work, fs::copy_options::recursive);
    const int rc = in_store_child(work, [&](void *store, uint32_t w) { return both(store, w, plan, nullptr); });
    ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << rc;
    stopped += rc == FAULT_CHILD_STOPPED;
    bp_vuridodid_t *v = nullptr;
    bp_captured_log log;
    ASSERT_EQ(code_text(bp_engine_open(work.c_str(), BP_OPEN_RECOVER_FOREGROUND, log.log(), &v)), "");
    const store_readback back = store_read(v, log.log(), tag_of(10, width));
    EXPECT_TRUE(back.found);
    EXPECT_TRUE(back.bytes == whole) << "BLOB 10: " << back.bytes.size() << " bytes of " << whole.size();
    got_in += store_read(v, log.log(), tag_of(11, width)).found;
    uint64_t damaged = 0;
    const uint32_t highest = bp_cluster_cache_get_highest_cluster(v->cluster_cache, log.log());
    for (uint32_t c = 1; c <= highest; c++) {
      if (!bp_cluster_cache_cluster_exists(v->cluster_cache, log.log(), c)) continue;
      bp_cluster_t *cl = nullptr;
      EXPECT_EQ(code_text(bp_cluster_cache_check_out(v->cluster_cache, log.log(), c, 0, &cl)), "") << c;
      if (cl == nullptr) continue;
      damaged += bp_cluster_get_damaged_count(cl);
      EXPECT_EQ(code_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), cl)), "");
    }
    EXPECT_EQ(damaged, 0u) << "blocklets flagged damaged";
    EXPECT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
    EXPECT_EQ(damage_events(work), "");
    if (HasFailure()) {
      std::printf("%s", log.text().c_str());
      break;
    }
  }
  EXPECT_GT(stopped, 0u);
  std::printf("BLOB 11's store: %llu writes, each stopped at (%llu fired); shared clusters %zu; BLOB 11 got in %llu times\n",
              static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(stopped), shared.size(),
              static_cast<unsigned long long>(got_in));
}

// A store's create syncs each folder once, at its end: a power cut at any
// of the first writes or syncs after it returned (the first open's) must
// leave a store that opens.
TEST(EngineStoreCrash, APowerCutAfterTheCreateKeepsTheStore) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  auto create_child = [&root](bool open_after) {
    bp_settings_t *s = bp_settings_create();
    int rc = bp_settings_apply_predefined("small", s) == nullptr ? 0 : 20;
    if (rc == 0 && bp_engine_create(root.c_str(), s, nullptr) != nullptr) rc = 21;
    bp_settings_destroy(s);
    if (rc != 0 || !open_after) return rc;
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    if (ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store) != nullptr) return 22;
    return ops->close(nullptr, store, true) == nullptr ? 0 : 23;
  };
  const fault_counts made = fault_count([&] { return create_child(false); });
  fs::remove_all(root);
  const fault_counts opened = fault_count([&] { return create_child(true); });
  ASSERT_GT(opened.syncs, made.syncs);
  ASSERT_GT(opened.writes, made.writes);
  const uint64_t after = kFull ? 1000 : 3;
  int runs = 0;
  for (fault_target target : {FAULT_AT_SYNC, FAULT_AT_WRITE}) {
    const uint64_t first = target == FAULT_AT_SYNC ? made.syncs : made.writes;
    const uint64_t last = std::min(first + after, target == FAULT_AT_SYNC ? opened.syncs : opened.writes);
    for (uint64_t n = first + 1; n <= last; n++) {
      fault_plan p;
      p.mode = FAULT_POWER_LOSS;
      p.target = target;
      p.n = n;
      p.durable_root = dir.path();  // the store's own name in it too
      SCOPED_TRACE(fault_plan_text(p));
      fs::remove_all(root);
      ASSERT_EQ(fault_run_child(p, [&] { return create_child(true); }), FAULT_CHILD_STOPPED);
      bp_vuridodid_t *v = nullptr;
      EXPECT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
      if (v != nullptr) {
        EXPECT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
      }
      runs++;
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
