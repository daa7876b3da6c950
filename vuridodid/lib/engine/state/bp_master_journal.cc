// The master journal: the set of journal files (see bp_master_journal.h).
#include "vuridodid/lib/engine/state/bp_master_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// One journal file of the set. The slot owns its journal object, which close_all closes; journal
// is null for a CORRUPT slot, whose file could not be loaded.
struct journal_slot {
  uint32_t state;
  uint64_t number;
  bp_journal_t *journal;
};

// The largest number that four digits can hold in a file name, so a set has at most 10000 files, 0
// .. 9999.
const uint64_t kHighestNumber = 9999;
const uint64_t kVersion = 116;

}  // namespace

// The mutex guards entries and dirty once open has returned. The settings, statistics, states and
// quarantine pointers are borrowed: free_master leaves them alone, so they must outlive this
// object.
struct bp_master_journal_t {
  uint32_t magic1;
  mutex_t *mutex;
  std::string directory;
  bp_settings_t *settings;
  bp_statistics_t *statistics;
  bp_states_t *states;
  std::string states_path;
  quarantine_t *quarantine;
  // Set when open recreates the directory, meets a corrupt file or finds fewer files than
  // recorded; cleared only at the end of a recover that fully succeeded.
  uint8_t dirty;
  std::vector<journal_slot> entries;
  uint32_t magic2;
};

namespace {

// Inverse of bp_master_journal_number_of: 7 gives "0007.dat" below the directory, whose string
// already ends in a slash.
std::string path_of(const bp_master_journal_t *m, uint64_t number) {
  RS_ASSERT(number <= kHighestNumber, "Number too high.");
  char name[16];
  snprintf(name, sizeof name, "%04lu.dat", static_cast<unsigned long>(number));
  return m->directory + name;
}

// Saves the number of files the next open should find; open compares it with the directory to
// notice journals that have vanished.
error_stack_t *set_count(bp_master_journal_t *m, log_t *log, uint64_t n) {
  bp_states_set(m->states, BP_STATES_MASTER_JOURNAL_COUNT, n);
  error_stack_t *e = bp_states_save(m->states, log, m->statistics, m->states_path.c_str(), false);
  if (e != nullptr) es_add(e, "Error setting master journal count.");
  return e;
}

// Moves a damaged file into an event of its own; failures are only logged.
// The quarantine reports through the log, so it needs one.
void quarantine_file(bp_master_journal_t *m, log_t *log, const std::string &path) {
  if (m->quarantine == nullptr || log == nullptr) return;
  std::string event_name = "corrupt journal file \"" + path + "\"";
  quarantine_event_t *event = nullptr;
  error_stack_t *e = rs_quarantine_open(m->quarantine, log, event_name.c_str(), &event);
  if (e == nullptr) e = rs_quarantine_preserve(event, log, "journal file", path.c_str());
  if (e == nullptr) {
    rope_t *image = bp_settings_serialise(m->settings);
    e = rs_quarantine_attach(event, log, "serialized settings", rope_data(image), rope_length(image));
    rope_destroy(image);
  }
  // An opened event is closed even if preserving or attaching failed, and the close error is
  // merged with the earlier one.
  if (event != nullptr) {
    uint64_t bytes = 0;
    e = es_merge(e, rs_quarantine_close(event, log, &bytes));
  }
  if (e != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Error quarantining journal \"%s\".", path.c_str());
    if (log != nullptr) bp_error_log_stack(log, e);
    es_free(e);
  }
}

// A file found on disk joins the set: free, pending, or (damaged) corrupt.
error_stack_t *add_found(bp_master_journal_t *m, log_t *log, uint64_t number) {
  std::string path = path_of(m, number);
  bp_journal_t *j = nullptr;
  error_stack_t *e = bp_journal_load(path.c_str(), log, m->settings, m->statistics, false, &j);
  // Only corruption turns into a slot. Another error says nothing about the file's content, so it
  // goes back to the caller and stops the open or recover.
  if (e != nullptr && es_get_code(e) != ES_CODE_CORRUPTION) return e;
  if (e != nullptr) {
    es_free(e);
    m->dirty = 1;
    BP_LOG(log, LOG_LEVEL_WARNING, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.", path.c_str());
    quarantine_file(m, log, path);
    m->entries.push_back(journal_slot{BP_MASTER_JOURNAL_CORRUPT, number, nullptr});
    return nullptr;
  }
  uint32_t state = bp_journal_is_empty(j) ? BP_MASTER_JOURNAL_FREE : BP_MASTER_JOURNAL_PENDING;
  m->entries.push_back(journal_slot{state, number, j});
  return nullptr;
}

error_stack_t *read_directory(bp_master_journal_t *m, log_t *log, std::vector<uint64_t> *numbers) {
  std::vector<bp_dir_entry_t> entries;
  error_stack_t *e = bp_dir_list(log, true, m->directory.c_str(), &entries);
  std::vector<std::string> foreign;
  for (const bp_dir_entry_t &entry : entries) {
    int32_t n = bp_master_journal_number_of(entry.name.c_str());
    // The name alone is not enough: a directory called "0001.dat" is reported as foreign and never
    // loaded.
    if (n >= 0 && entry.kind == FT_K_FILE) {
      numbers->push_back(static_cast<uint64_t>(n));
    } else {
      foreign.push_back(entry.name);
    }
  }
  // Sorted so that files load, and slots start out, in ascending number whatever order the
  // directory listing has.
  std::sort(numbers->begin(), numbers->end());
  std::sort(foreign.begin(), foreign.end());
  for (const std::string &f : foreign) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Repository contains foreign file \"%s\".", f.c_str());
  }
  return e;
}

// Goes on through all slots after an error, merging the errors, so no journal object is left
// behind. A merge target is closed with its opens still in the file, and the next open therefore
// finds it PENDING.
error_stack_t *close_all(bp_master_journal_t *m, log_t *log) {
  error_stack_t *first = nullptr;
  for (journal_slot &s : m->entries) {
    switch (s.state) {
      case BP_MASTER_JOURNAL_ACTIVE:
        // Each acquired journal must be released before the set is closed, as its holder would
        // otherwise keep a pointer to a freed object.
        RS_FAIL("Still active.");
        break;
      case BP_MASTER_JOURNAL_CORRUPT:
        RS_ASSERT(s.journal == nullptr, "Should be NULL.");
        break;
      case BP_MASTER_JOURNAL_FREE:
      case BP_MASTER_JOURNAL_PENDING:
      case BP_MASTER_JOURNAL_MERGE_TARGET:
        first = es_merge(first, bp_journal_close(s.journal, log, false));
        s.journal = nullptr;
        break;
      default:
        RS_FAIL("Unknown state.");
    }
  }
  m->entries.clear();
  return first;
}

void free_master(bp_master_journal_t *m) {
  // The mutex is still null when open failed to create it.
  if (m->mutex != nullptr) rs_mutex_destroy(m->mutex);
  m->magic1 = BP_MASTER_JOURNAL_MAGIC1_DEAD;
  m->magic2 = BP_MASTER_JOURNAL_MAGIC2_DEAD;
  delete m;
}

// A null journal matches no slot; without that test it would match a CORRUPT one. The result
// points into entries, so it holds only until the vector is sorted, grown or erased from, and the
// mutex must stay held while it is used.
journal_slot *slot_of(bp_master_journal_t *m, const bp_journal_t *j) {
  for (journal_slot &s : m->entries) {
    if (s.journal == j && j != nullptr) return &s;
  }
  return nullptr;
}

// There is at most one: release names a target only when this returns null, and that slot keeps
// the state until the set is closed.
journal_slot *merge_target(bp_master_journal_t *m) {
  for (journal_slot &s : m->entries) {
    if (s.state == BP_MASTER_JOURNAL_MERGE_TARGET) return &s;
  }
  return nullptr;
}

// The released journal's unmatched opens that the target lacks go into it
// and are made durable there before the released journal is emptied.
error_stack_t *merge_into(log_t *log, bp_journal_t *target, bp_journal_t *from) {
  for (const bp_blob_tag_t &tag : bp_journal_list_blobs(from)) {
    if (bp_journal_has_blob(target, &tag)) continue;
    error_stack_t *e = bp_journal_add_blob_open(target, log, &tag);
    if (e != nullptr) return e;
  }
  // Clusters are collected first so that one add, with its sync, covers them all; the blob tags
  // above take one add each.
  std::vector<uint32_t> lacking;
  for (uint32_t c : bp_journal_list_clusters(from)) {
    if (!bp_journal_has_cluster(target, c)) lacking.push_back(c);
  }
  error_stack_t *e = bp_journal_add_cluster_opens(target, log, lacking);
  if (e == nullptr) e = bp_journal_sync(target, log, true);
  return e;
}

}  // namespace

int32_t bp_master_journal_number_of(const char *name) {
  // The whole name: four digits, then ".dat", nothing before or after.
  if (strlen(name) != 8 || strcmp(name + 4, ".dat") != 0) return -1;
  int32_t n = 0;
  for (int i = 0; i < 4; i++) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

void bp_master_journal_check(const bp_master_journal_t *m) {
  RS_ASSERT(m != nullptr, "Master journal is NULL.");
  RS_ASSERT(m->magic1 == BP_MASTER_JOURNAL_MAGIC1, "Master journal mag1.");
  RS_ASSERT(m->magic2 == BP_MASTER_JOURNAL_MAGIC2, "Master journal mag2.");
}

// The name is appended to root without a separator, so root must end in one; open builds its path
// the same way.
error_stack_t *bp_master_journal_create_directory(bp_statistics_t *statistics, log_t *log, const char *root) {
  std::string directory = std::string(root) + "journal";
  error_stack_t *e = bp_path_create(statistics, log, true, directory.c_str(), FT_K_DIRECTORY, 0);
  // The journal files made in it later sync it; the root keeps its name.
  if (e == nullptr) e = bp_dir_sync_parent(statistics, log, true, directory.c_str());
  return e;
}

// Each step runs only while e is null, and *out is set only at the very end. On failure the
// journals loaded so far are closed and the object is freed, so the caller has nothing to release.
error_stack_t *bp_master_journal_open(log_t *log, const char *root, bp_settings_t *settings,
                                      bp_statistics_t *statistics, bp_states_t *states,
                                      const char *states_path, quarantine_t *quarantine,
                                      bp_master_journal_t **out) {
  *out = nullptr;
  auto *m = new bp_master_journal_t();
  m->magic1 = BP_MASTER_JOURNAL_MAGIC1;
  m->magic2 = BP_MASTER_JOURNAL_MAGIC2;
  m->directory = std::string(root) + "journal/";
  m->settings = settings;
  m->statistics = statistics;
  m->states = states;
  m->states_path = states_path;
  m->quarantine = quarantine;
  error_stack_t *e = bp_mutex_create(log, &m->mutex, BP_MASTER_JOURNAL_MUTEX_LEVEL, "master journal mutex");
  int exists = 0;
  if (e == nullptr) e = bp_dir_exists(statistics, log, nullptr, m->directory.c_str(), &exists);
  if (e == nullptr && !exists) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Journal directory is missing. Recreating...");
    e = bp_master_journal_create_directory(statistics, log, root);
    m->dirty = 1;
  }
  std::vector<uint64_t> numbers;
  if (e == nullptr) e = read_directory(m, log, &numbers);
  // Stops at the first error that is not corruption; a corrupt file becomes a slot and the loading
  // goes on.
  for (size_t i = 0; e == nullptr && i < numbers.size(); i++) e = add_found(m, log, numbers[i]);
  if (e == nullptr) {
    uint64_t recorded = bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT);
    uint64_t found = m->entries.size();
    // A recorded count of 0 with files present is taken as not yet recorded, and the found number
    // is adopted. Otherwise a difference is logged, but only missing files make the set dirty:
    // recorded 3 and found 2 does, recorded 2 and found 3 does not.
    if (recorded == 0 && found > 0) {
      e = set_count(m, log, found);
      if (e == nullptr) BP_LOG(log, LOG_LEVEL_NOTICE, "Master journal count has been set to %ld.", static_cast<long>(found));
    } else if (recorded != found) {
      BP_LOG(log, LOG_LEVEL_WARNING, "Expected master journal count was %ld, but there are %ld journal files.",
             static_cast<long>(recorded), static_cast<long>(found));
      if (found < recorded) m->dirty = 1;
    }
  }
  // Raises only a version below it.
  if (e == nullptr) bp_settings_upgrade_version(settings, log, kVersion);
  // Takes the mutex itself, which works because open does not hold it. CORRUPT slots do not count
  // here, only PENDING ones.
  if (e == nullptr && !bp_master_journal_is_empty(m)) BP_LOG(log, LOG_LEVEL_WARNING, "Journal is not empty.");
  if (e != nullptr) {
    e = es_merge(e, close_all(m, log));
    free_master(m);
    return e;
  }
  *out = m;
  return nullptr;
}

// Takes no lock while closing, so no other thread may still be using the set. The object is gone
// also when an error is returned.
error_stack_t *bp_master_journal_close(bp_master_journal_t *m, log_t *log) {
  bp_master_journal_check(m);
  error_stack_t *e = close_all(m, log);
  free_master(m);
  return e;
}

// Hands out a free journal if there is one, else makes a file under the lowest unused number. The
// caller holds the journal alone until it passes it to bp_master_journal_release.
error_stack_t *bp_master_journal_acquire(bp_master_journal_t *m, log_t *log, bp_journal_t **out) {
  bp_master_journal_check(m);
  *out = nullptr;
  rs_mutex_guard guard(m->mutex);
  for (journal_slot &s : m->entries) {
    if (s.state == BP_MASTER_JOURNAL_FREE) {
      s.state = BP_MASTER_JOURNAL_ACTIVE;
      *out = s.journal;
      return nullptr;
    }
  }
  // The gap search needs ascending numbers, but slots appended here and by recover can be out of
  // order. Sorting moves slots, not the journal objects they point to, so journals already handed
  // out stay valid.
  std::sort(m->entries.begin(), m->entries.end(),
            [](const journal_slot &a, const journal_slot &b) { return a.number < b.number; });
  uint64_t number = 0;
  // Stops at the first gap: 0, 1, 3 gives 2, and 0, 1, 2 gives 3. With all 10000 numbers in use
  // the result is 10000, which path_of refuses with an assert.
  for (const journal_slot &s : m->entries) {
    if (s.number != number) break;
    number++;
  }
  std::string path = path_of(m, number);
  bp_journal_t *j = nullptr;
  error_stack_t *e = bp_journal_load(path.c_str(), log, m->settings, m->statistics, false, &j);
  if (e != nullptr) return e;
  // The file exists before the count is raised. A stop in between leaves one file more than
  // recorded, which open accepts without marking the set dirty; the reverse order would look like
  // a lost journal. The slot is not pushed yet, hence the + 1.
  e = set_count(m, log, m->entries.size() + 1);
  if (e != nullptr) return es_merge(e, bp_journal_close(j, log, true));
  m->entries.push_back(journal_slot{BP_MASTER_JOURNAL_ACTIVE, number, j});
  *out = j;
  return nullptr;
}

error_stack_t *bp_master_journal_release(bp_master_journal_t *m, log_t *log, bp_journal_t *journal, bool keep) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  journal_slot *s = slot_of(m, journal);
  RS_ASSERT(s != nullptr, "Unknown journal.");
  RS_ASSERT(s->state == BP_MASTER_JOURNAL_ACTIVE, "Journal is not currently active.");
  // An empty journal goes free even if keep is set, since it has no opens to carry over.
  if (!keep || bp_journal_is_empty(journal)) {
    s->state = BP_MASTER_JOURNAL_FREE;
    return nullptr;
  }
  journal_slot *target = merge_target(m);
  // The first journal kept with opens becomes the target as it stands, with nothing copied; later
  // ones are merged into it and can then be reused.
  if (target == nullptr) {
    s->state = BP_MASTER_JOURNAL_MERGE_TARGET;
    return nullptr;
  }
  error_stack_t *e = merge_into(log, target->journal, journal);
  if (e == nullptr) e = bp_journal_clear(journal, log);
  // The session is over either way; what failed to merge stays in this file.
  s->state = e == nullptr ? BP_MASTER_JOURNAL_FREE : BP_MASTER_JOURNAL_PENDING;
  return e;
}

// Drops the pending opens for good, so the caller must read bp_master_journal_pending_clusters and
// bp_master_journal_pending_blobs and act on them first. Corrupt files are replaced by empty
// journals, whose former entries are unknown.
error_stack_t *bp_master_journal_recover(bp_master_journal_t *m, log_t *log) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  error_stack_t *e = nullptr;
  for (size_t i = 0; e == nullptr && i < m->entries.size(); i++) {
    if (m->entries[i].state != BP_MASTER_JOURNAL_CORRUPT) continue;
    uint64_t number = m->entries[i].number;
    std::string path = path_of(m, number);
    // The file is emptied unread, because loading it would only report the corruption again; a
    // file no longer at this path is created anew.
    e = bp_journal_empty_file(path.c_str(), log, m->settings, m->statistics);
    if (e != nullptr) break;
    m->entries.erase(m->entries.begin() + static_cast<long>(i));
    e = add_found(m, log, number);
    // The loop's i++ wraps this to 0. Erasing has shifted the later slots, so going on from the
    // old index would skip one.
    i = static_cast<size_t>(-1);  // the new slot sits at the end; start over
  }
  for (journal_slot &s : m->entries) {
    // After an error the remaining slots stay PENDING and dirty is not cleared, so a later recover
    // can take them up again.
    if (e != nullptr) break;
    if (s.state != BP_MASTER_JOURNAL_PENDING) continue;
    e = bp_journal_clear(s.journal, log);
    if (e == nullptr) e = bp_journal_sync(s.journal, log, true);
    if (e == nullptr) s.state = BP_MASTER_JOURNAL_FREE;
  }
  // The count comes before dirty is cleared: a difference between recorded and found files is
  // itself a cause of dirty, and it is settled only once the new count is saved.
  if (e == nullptr) e = set_count(m, log, m->entries.size());
  if (e == nullptr) m->dirty = 0;
  return e;
}

// Covers only journals found non-empty by open. The merge target is left out: its opens were kept
// during this run and turn PENDING at the next open.
std::vector<uint32_t> bp_master_journal_pending_clusters(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  std::vector<uint32_t> out;
  for (const journal_slot &s : m->entries) {
    if (s.state != BP_MASTER_JOURNAL_PENDING) continue;
    std::vector<uint32_t> v = bp_journal_list_clusters(s.journal);
    out.insert(out.end(), v.begin(), v.end());
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring duplicates, hence the sort: journals with 4, 9 and 2, 9
  // give 2, 4, 9.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<bp_blob_tag_t> bp_master_journal_pending_blobs(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  std::vector<bp_blob_tag_t> out;
  for (const journal_slot &s : m->entries) {
    if (s.state != BP_MASTER_JOURNAL_PENDING) continue;
    std::vector<bp_blob_tag_t> v = bp_journal_list_blobs(s.journal);
    out.insert(out.end(), v.begin(), v.end());
  }
  auto before = [](const bp_blob_tag_t &a, const bp_blob_tag_t &b) {
    return block_compare_bytes(a.bytes, a.width, b.bytes, b.width) < 0;
  };
  // Each journal's list is sorted by itself, but joined together they are not; equal tags from
  // different journals must become neighbours for std::unique to drop them.
  std::sort(out.begin(), out.end(), before);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const bp_blob_tag_t &a, const bp_blob_tag_t &b) { return bp_blob_tag_equal(&a, &b); }),
            out.end());
  return out;
}

// Tells only whether PENDING journals exist. Active journals, the merge target and corrupt files
// do not make it false.
bool bp_master_journal_is_empty(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  for (const journal_slot &s : m->entries) {
    if (s.state == BP_MASTER_JOURNAL_PENDING) return false;
  }
  return true;
}

bool bp_master_journal_is_dirty(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  return m->dirty != 0;
}

// Counts corrupt files too, as does the count that recover saves.
uint64_t bp_master_journal_count(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  return m->entries.size();
}

uint64_t bp_master_journal_size(bp_master_journal_t *m) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  uint64_t total = 0;
  for (const journal_slot &s : m->entries) {
    // Corrupt slots have no journal object to ask, so their files add nothing to the total.
    if (s.journal != nullptr) total += bp_journal_file_size(s.journal);
  }
  return total;
}

// Returns -1 if no slot has this number, so a caller must test for that before reading the result
// as a state.
int32_t bp_master_journal_state_of(bp_master_journal_t *m, uint64_t number) {
  bp_master_journal_check(m);
  rs_mutex_guard guard(m->mutex);
  for (const journal_slot &s : m->entries) {
    if (s.number == number) return static_cast<int32_t>(s.state);
  }
  return -1;
}
