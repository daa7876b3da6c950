// bp_session_journal: the transaction's open BLOBs and clusters and when
// their openings and closings reach the journal file.
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

enum : uint32_t { kOpen = 0, kClosed = 1 };  // closed: its closing not yet journalled

// An entry stays in its table after its key is closed, until the closing is added to the journal.
// For a cluster, event is the number of its opening and survives a close and a reopening; for a
// BLOB it is renewed at every opening and closing.
struct record_t {
  uint32_t state;
  uint64_t event;
};

}  // namespace

struct bp_session_journal_t {
  uint32_t magic1;
  uint64_t width;
  bp_cluster_cache_t *cache;
  bp_master_journal_t *master;
  // Null until acquired() has succeeded. Entries are put into the tables only after that, so code
  // that handles an entry may use the journal without a check.
  bp_journal_t *journal;
  // The next event number, which orders BLOB closings against cluster openings within this
  // transaction.
  uint64_t events = 0;
  // BLOBs and clusters together in state kOpen. Closed entries still waiting in the tables are not
  // counted, so this can be 0 while the tables are not empty.
  uint64_t open = 0;
  std::unordered_map<std::string, record_t> blobs;  // by the tag's bytes
  std::unordered_map<uint32_t, record_t> clusters;
  uint32_t magic2;
};

namespace {

std::string key_of(const bp_session_journal_t *j, const bp_blob_tag_t *tag) {
  RS_ASSERT(bp_blob_tag_get_width(tag) == j->width, "Tag width.");
  const uint8_t *b = bp_blob_tag_get_bytes(tag);
  // Built from an explicit length, so a zero byte inside the tag does not cut the key short.
  return std::string(b, b + j->width);
}

// BLOB closings that no cluster opened earlier still holds back.
void release_blobs(bp_session_journal_t *j) {
  if (j->blobs.empty()) return;
  uint64_t m = std::numeric_limits<uint64_t>::max();
  // The earliest opening among the clusters still held, whether open or closed. With no cluster
  // left, m stays at the maximum and holds nothing back.
  for (const auto &c : j->clusters) m = std::min(m, c.second.event);
  for (auto it = j->blobs.begin(); it != j->blobs.end();) {
    if (it->second.event < m) {
      bp_blob_tag_t tag;
      bp_blob_tag_init(&tag, it->first.data(), j->width);
      bp_journal_add_blob_close(j->journal, &tag);
      bp_blob_tag_finalise(&tag);
      it = j->blobs.erase(it);
    } else {
      ++it;
    }
  }
}

// The entry is erased here, which ends any iterator on it. Callers walking the cluster table
// therefore collect the numbers first and call this afterwards.
void add_cluster_close(bp_session_journal_t *j, uint32_t n) {
  bp_journal_add_cluster_close(j->journal, n);
  RS_ASSERT(j->clusters.erase(n) == 1, "Missing cluster.");
}

// Commits early only while nothing is open. The commit does not come back here, so there is no
// recursion.
error_stack_t *commit_if_full(bp_session_journal_t *j, log_t *log) {
  if (j->journal != nullptr && j->open == 0 && bp_journal_is_full(j->journal))
    return bp_session_journal_commit(j, log, true);
  return nullptr;
}

// The journal file, taken from the master journal at the first opening: a
// transaction that only reads never needs one, so a read makes no journal
// file (nor needs the space for one on a full disk).
error_stack_t *acquired(bp_session_journal_t *j, log_t *log) {
  if (j->journal != nullptr) return nullptr;
  return bp_master_journal_acquire(j->master, log, &j->journal);
}

// Only the state changes: the entry stays and keeps holding back later BLOB closings until its own
// closing is added.
void close_one(bp_session_journal_t *j, uint32_t n) {
  auto it = j->clusters.find(n);
  RS_ASSERT(it != j->clusters.end() && it->second.state == kOpen, "Cluster not open.");
  it->second.state = kClosed;
  RS_ASSERT(j->open != 0, "Open count too low.");
  j->open--;
}

}  // namespace

void bp_session_journal_check(const bp_session_journal_t *journal) {
  RS_ASSERT(journal != nullptr, "Session journal is NULL.");
  RS_ASSERT(journal->magic1 == BP_SESSION_JOURNAL_MAGIC1, "Magic1.");
  RS_ASSERT(journal->magic2 == BP_SESSION_JOURNAL_MAGIC2, "Magic2.");
}

error_stack_t *bp_session_journal_create(const bp_settings_t *settings, log_t *, bp_cluster_cache_t *cache,
                                         bp_master_journal_t *master, bp_session_journal_t **out) {
  *out = nullptr;
  auto *j = new bp_session_journal_t;
  j->magic1 = BP_SESSION_JOURNAL_MAGIC1;
  j->magic2 = BP_SESSION_JOURNAL_MAGIC2;
  j->width = bp_settings_get_tag_width(settings);
  j->cache = cache;
  j->master = master;
  // Set by hand, as the member has no initialiser and acquired() takes null to mean that no
  // journal was taken yet.
  j->journal = nullptr;
  j->blobs.reserve(64);
  j->clusters.reserve(1024);
  *out = j;
  return nullptr;
}

error_stack_t *bp_session_journal_destroy(bp_session_journal_t *j, log_t *log) {
  bp_session_journal_check(j);
  RS_ASSERT(j->open == 0, "Open entries in journal.");
  // Closed entries still waiting are not written here; they go with the tables, and their openings
  // stay unmatched in the journal. The object is deleted even when the release fails, so the
  // caller must not use it again after an error.
  error_stack_t *e = j->journal != nullptr ? bp_master_journal_release(j->master, log, j->journal, true) : nullptr;
  j->magic1 = BP_SESSION_JOURNAL_MAGIC1_DEAD;
  j->magic2 = BP_SESSION_JOURNAL_MAGIC2_DEAD;
  delete j;
  return e;
}

error_stack_t *bp_session_journal_open_blob(bp_session_journal_t *j, log_t *log, const bp_blob_tag_t *tag) {
  bp_session_journal_check(j);
  const std::string key = key_of(j, tag);
  auto it = j->blobs.find(key);
  if (it == j->blobs.end()) {
    error_stack_t *e = acquired(j, log);
    if (e == nullptr) e = bp_journal_add_blob_open(j->journal, log, tag);
    if (e != nullptr) return e;
  } else {
    // Its opening is still in the journal.
    RS_ASSERT(it->second.state == kClosed, "BLOB is already open.");
  }
  // For a BLOB closed earlier this replaces the waiting closing and its old event, so that closing
  // is never written and the next one is ordered anew.
  j->blobs[key] = record_t{kOpen, j->events++};
  j->open++;
  return nullptr;
}

error_stack_t *bp_session_journal_close_blob(bp_session_journal_t *j, log_t *log, const bp_blob_tag_t *tag) {
  bp_session_journal_check(j);
  auto it = j->blobs.find(key_of(j, tag));
  RS_ASSERT(it != j->blobs.end() && it->second.state == kOpen, "BLOB is not open.");
  // The closing takes a new event, later than that of each cluster opened so far. With a cluster
  // opened at event 1 and this closing at event 2, the BLOB waits, since 2 is not below 1.
  it->second = record_t{kClosed, j->events++};
  RS_ASSERT(j->open != 0, "Open count is too low.");
  j->open--;
  // Closed clusters of which the cache holds nothing unwritten can go now, without a flush. They
  // are removed before release_blobs, because each one removed may raise the minimum that holds
  // BLOBs back.
  std::vector<uint32_t> done;
  for (const auto &c : j->clusters)
    if (c.second.state == kClosed && (j->cache == nullptr || bp_cluster_cache_is_quiescent(j->cache, c.first)))
      done.push_back(c.first);
  for (uint32_t n : done) add_cluster_close(j, n);
  release_blobs(j);
  // With both tables empty no stored event is left to compare with, so numbering can start over.
  if (j->blobs.empty() && j->clusters.empty()) j->events = 0;
  return commit_if_full(j, log);
}

error_stack_t *bp_session_journal_open_clusters(bp_session_journal_t *j, log_t *log,
                                                const std::vector<uint32_t> &clusters) {
  bp_session_journal_check(j);
  // Only numbers without an entry need a journal record; a closed one still has its opening there.
  // For 5 closed and 9 unknown, just 9 is written, then both become open.
  std::vector<uint32_t> fresh;
  for (uint32_t n : clusters)
    if (j->clusters.count(n) == 0) fresh.push_back(n);
  if (!fresh.empty()) {
    // All new openings are written in one call before either table or count changes, so an error
    // leaves the session journal's entries as they were.
    error_stack_t *e = acquired(j, log);
    if (e == nullptr) e = bp_journal_add_cluster_opens(j->journal, log, fresh);
    if (e != nullptr) return e;
  }
  // A number listed twice meets its own open entry on the second pass and asserts, so the list
  // must hold distinct numbers.
  for (uint32_t n : clusters) {
    auto it = j->clusters.find(n);
    if (it != j->clusters.end()) {
      RS_ASSERT(it->second.state == kClosed, "Cluster is already open.");
      it->second.state = kOpen;
    } else {
      j->clusters[n] = record_t{kOpen, j->events++};
    }
    j->open++;
  }
  return nullptr;
}

error_stack_t *bp_session_journal_close_cluster(bp_session_journal_t *j, log_t *log, uint32_t cluster) {
  bp_session_journal_check(j);
  close_one(j, cluster);
  return commit_if_full(j, log);
}

error_stack_t *bp_session_journal_close_clusters(bp_session_journal_t *j, log_t *log,
                                                 const std::vector<uint32_t> &clusters) {
  bp_session_journal_check(j);
  for (uint32_t n : clusters) close_one(j, n);
  // Checked once, after the whole list is closed, as a commit needs the open count at 0.
  return commit_if_full(j, log);
}

void bp_session_journal_clusters_flushed(bp_session_journal_t *j, const std::vector<uint32_t> &clusters) {
  bp_session_journal_check(j);
  for (uint32_t n : clusters) {
    auto it = j->clusters.find(n);
    // Numbers without an entry, or opened again since, are passed over: an open cluster may still
    // change. BLOBs held back by these clusters are not released here but at the next BLOB close
    // or commit.
    if (it != j->clusters.end() && it->second.state == kClosed) add_cluster_close(j, n);
  }
}

error_stack_t *bp_session_journal_commit(bp_session_journal_t *j, log_t *log, bool sync_after) {
  bp_session_journal_check(j);
  std::vector<uint32_t> closed;
  for (const auto &c : j->clusters)
    if (c.second.state == kClosed) closed.push_back(c.first);
  // The hash table has no useful order; sorting makes the flush and the closings go by ascending
  // number.
  std::sort(closed.begin(), closed.end());
  if (j->cache != nullptr && bp_cluster_cache_is_open(j->cache)) {
    // The flush must come before the closings. If it fails, nothing has been added and the entries
    // stay for a later commit.
    error_stack_t *e = bp_cluster_cache_flush_clusters(j->cache, log, closed);
    if (e != nullptr) return e;
  }
  for (uint32_t n : closed) add_cluster_close(j, n);
  release_blobs(j);
  // Without a journal nothing was ever opened, so there is nothing to write and the commit
  // succeeds.
  return j->journal != nullptr ? bp_journal_sync(j->journal, log, sync_after) : nullptr;
}

uint64_t bp_session_journal_open_count(const bp_session_journal_t *j) {
  bp_session_journal_check(j);
  return j->open;
}
