// bp_cluster_table: per-cluster flags in six disk bitmaps with a run cache
// (see the header). Invariants: a cached entry's set count is the number of
// set bits in its run; a run whose dirty count is not 0 has changes the disk
// lacks; the cluster count covers every cluster an operation touched.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

#include "vuridodid/lib/engine/cluster/store/bp_cluster_table_internal.h"

using namespace bp_cluster_table_internal;  // the pieces' shared helpers

namespace {

// Creates, opens, resizes, closes and deletes the disk bitmaps that hold one flag each per
// cluster, and brings tables of older settings versions up to date. bp_cluster_table_open works in
// a fixed order: upgrade, directory, open_bitmaps, cache, then fit_sizes if asked. Upgrade must
// come first, as it may move an old file to the place of bitmap 0, which open_bitmaps would
// otherwise make new. What upgrade notes decides whether a verify is needed and which warnings are
// held back. Closing flushes first, while the bitmaps can still take the cached changes.
error_stack_t *open_bitmaps(bp_cluster_table_t *t, const char *repository, bool silent) {
  bool made = false;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    bool created = false, torn = false;
    const std::string path = bitmap_path(repository, f);
    error_stack_t *es = bp_disk_bitmap_open(t->statistics, t->log, &t->bitmaps[f], path.c_str(), t->run,
                                            kFlags[f].fill, false, &created, &torn);
    if (es != nullptr) {
      es_add(es, "Cluster table open failed for \"%s\".", display(f));
      // Only the bitmaps before f are open, so just these are closed. Errors from closing are
      // dropped in favour of the one that stopped the open.
      for (uint32_t g = 0; g < f; g++) {
        es_free(bp_disk_bitmap_close(t->statistics, t->log, t->bitmaps[g]));
        t->bitmaps[g] = nullptr;
      }
      return es;
    }
    if (created) {
      made = true;
      // A recreated file takes disk space, so it is counted even when silent holds back the
      // warning.
      bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, static_cast<int64_t>(rs_disk_bitmap_disk_size(t->bitmaps[f])));
      if (!silent) BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.", display(f));
    }
    if (torn) BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table meta data corrupt, recreating...");
  }
  // Files made again: their names last before the open returns.
  error_stack_t *es = made ? bp_dir_sync(t->statistics, t->log, true, table_dir(repository).c_str()) : nullptr;
  // The caller's cleanup does not close bitmaps, so a failed sync must leave none open.
  if (es != nullptr) {
    for (disk_bitmap_t *&b : t->bitmaps) {
      es_free(bp_disk_bitmap_close(t->statistics, t->log, b));
      b = nullptr;
    }
  }
  return es;
}

// Cuts or grows every bitmap to the runs the cluster count needs.
error_stack_t *fit_sizes(bp_cluster_table_t *t, bp_settings_t *settings, bool silent) {
  // Runs needed, rounded up: with 1000 bits to a run, 1000 clusters need 1 and 1001 need 2. A
  // count of 0 is handled apart, as count minus 1 would wrap.
  const uint64_t want = t->cluster_count == 0 ? 0 : (t->cluster_count - 1ull) / t->run + 1;
  const bool reuse_on = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) != 0;
  int64_t change = 0;
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && es == nullptr; f++) {
    const uint64_t have = runs_on_disk(t, f);
    if (have > want) {
      BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table data file too large for flag \"%s\", correcting...", display(f));
      int64_t c = 0;
      es = bp_disk_bitmap_truncate(t->statistics, t->log, t->bitmaps[f], want, &c);
      // Changes are summed over all bitmaps so that the disk statistic is adjusted once.
      change += c;
    } else if (have < want && (f != 0 || reuse_on)) {
      if (!silent)
        BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table data file too small for flag \"%s\", correcting...", display(f));
      rs_bitmap_t *run = rs_bitmap_create(t->run);
      uint64_t growth = 0;
      // Fetching the last wanted run is what makes the file grow; the bits read are thrown away.
      // Having fewer runs than wanted means want is at least 1, so want - 1 cannot wrap.
      es = bp_disk_bitmap_get(t->statistics, t->log, t->bitmaps[f], run, want - 1, &growth);
      rs_bitmap_destroy(run);
      change += static_cast<int64_t>(growth);
      bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
    }
  }
  // Reached after a failure too, so that the bitmaps already resized are still accounted for.
  if (change != 0) bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, change);
  return es;
}

// The settings-version upgrades; what they leave to note.
struct upgrade_notes {
  bool old_table = false;
  bool verify = false;
  bool renamed = false;
  bool verified_new = false;
};

// Each step tests the version as loaded, not as raised by the step before, so an old table goes
// through all steps that apply. Version 112 moves the old file, asks for a verify and gets the new
// bitmap in one open; version 120 meets only the last step, unless a state still reads 1.
error_stack_t *upgrade(bp_cluster_table_t *t, const char *repository, bp_settings_t *settings,
                       bp_states_t *states, upgrade_notes *u) {
  // The version the settings were loaded with: once raised, an upgrade is not run again.
  const uint64_t v = bp_settings_get_version(settings);
  log_t *log = t->log;
  if (v <= 112) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Upgrading cluster fat table to cluster reuse table.");
    // The directory has to be there before the file can be moved into it; one that already exists
    // is fine.
    error_stack_t *es = bp_path_create(t->statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
    if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
      es_free(es);
      es = nullptr;
    }
    bool moved = false;
    if (es == nullptr)
      es = rs_disk_bitmap_rename((table_dir(repository) + "/fat").c_str(), bitmap_path(repository, 0).c_str(),
                                 nullptr, log, false, &moved);
    // Leaves before the version is raised, so a failed move does not pass for a finished upgrade.
    if (es != nullptr) return es;
    u->renamed = moved;
    bp_settings_upgrade_version(settings, log, 113);
  }
  if (v <= 116) {
    BP_LOG(log, LOG_LEVEL_INFORMATION,
           "Upgrading settings major version from %" PRIu64 ", an automatic cluster table verify will be run. Internal reference #%s.",
           v, "6D0B6227");
    bp_settings_upgrade_version(settings, log, 117);
    u->old_table = true;
  }
  if (v <= 118) {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Upgrading settings major version from %" PRIu64 "%s. Internal reference #A89EC742.", v,
           v >= 110 ? ", an automatic cluster table verify will be run" : "");
    bp_settings_upgrade_version(settings, log, 119);
    // Versions below 110 need no mark here: they are also at or below 116, where old_table already
    // brings the verify about.
    u->verify |= v >= 110;
  }
  struct state_upgrade {
    uint32_t state;
    uint64_t below;
    uint64_t version;
    const char *again, *first;
  } const steps[] = {
      {BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 119, 120, "310C553B", "656C2D28"},
      {BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 116, 117, "B1083D0E", "168C5704"},
  };
  for (const state_upgrade &s : steps) {
    // A state of 1 means that a verify asked for by an earlier open did not finish. It is looked
    // at before the version, which that open has already raised and which would no longer ask for
    // one.
    if (states != nullptr && bp_states_get(states, s.state) == 1) {
      BP_LOG(log, LOG_LEVEL_INFORMATION,
             "A background cluster table verify did not complete, an automatic cluster table verify will be run. Internal reference #%s.",
             s.again);
      u->verify = true;
    } else if (v <= s.below) {
      BP_LOG(log, LOG_LEVEL_INFORMATION,
             "Upgrading settings major version from %" PRIu64 ", an automatic cluster table verify will be run. Internal reference #%s.",
             v, s.first);
      // Nothing here sets the state back, so later opens keep asking for a verify until it is
      // changed elsewhere. Without states the request holds for this open only.
      if (states != nullptr) bp_states_set(states, s.state, 1);
      bp_settings_upgrade_version(settings, log, s.version);
      u->verify = true;
    }
  }
  if (v <= 121) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Upgrade cluster table to include \"Verified\" table.");
    bp_settings_upgrade_version(settings, log, 122);
    u->verified_new = true;
  }
  return nullptr;
}

}  // namespace

void bp_cluster_table_check(const bp_cluster_table_t *t) {
  RS_ASSERT(t != nullptr, "NULL.");
  if (t == nullptr) return;
  RS_ASSERT(t->magic1 == BP_CLUSTER_TABLE_MAGIC1, "Mag1.");
  RS_ASSERT(t->magic2 == BP_CLUSTER_TABLE_MAGIC2, "Mag2.");
}

// Turns a bitmap's index into its flag bit, for callers that loop over the bitmaps.
uint8_t bp_cluster_table_flag(uint32_t index) {
  RS_ASSERT(index < BP_CLUSTER_TABLE_FLAG_COUNT, "Invalid flag.");
  return kFlags[index].bit;
}

// Takes a flag bit, not an index; index_of finds the row.
const char *bp_cluster_table_file_name(uint8_t flag) { return kFlags[index_of(flag)].file; }

error_stack_t *bp_cluster_table_open(bp_cluster_table_t **table, bp_statistics_t *statistics, log_t *log,
                                     const char *repository, bp_settings_t *settings, bp_states_t *states,
                                     bool check_sizes, uint32_t cluster_count) {
  RS_ASSERT(table != nullptr, "pp_table should not be NULL!");
  RS_ASSERT(repository != nullptr, "p_directory should not be NULL!");
  *table = nullptr;
  auto *t = new bp_cluster_table_t();
  t->magic1 = BP_CLUSTER_TABLE_MAGIC1;
  t->magic2 = BP_CLUSTER_TABLE_MAGIC2;
  t->statistics = statistics;
  t->log = log;
  error_stack_t *es = bp_mutex_create(log, &t->mutex, BP_CLUSTER_TABLE_LOCK_LEVEL, "cluster table mutex");
  if (es != nullptr) {
    delete t;
    return es;
  }
  upgrade_notes u;
  es = upgrade(t, repository, settings, states, &u);
  // Without states to ask, the verify counts as done, and only an upgrade can call for one.
  const uint64_t s = states != nullptr ? bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) : BP_STATES_CLUSTER_TABLE_VERIFY_DONE;
  t->verify_needed = u.old_table || u.verify || s != BP_STATES_CLUSTER_TABLE_VERIFY_DONE;
  t->quiet_corrections = u.old_table || s == BP_CLUSTER_TABLE_VERIFY_TRIGGERED;
  // After these upgrades missing or short bitmaps are expected, so the warnings about them would
  // mislead.
  const bool silent = u.old_table || u.renamed || u.verified_new;
  const int64_t block = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
  const uint64_t bits = rs_disk_bitmap_bits_per_record(static_cast<uint32_t>(block));
  RS_ASSERT(bits <= 0xFFFFFFFFull && bits > 0, "Bitmap run length too long.");
  // A run is the number of flag bits one disk record of the set block size holds; cache and disk
  // work in this unit.
  t->run = static_cast<uint32_t>(bits);
  const int64_t percent = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_FLUSH_PERCENT);
  // Rounded up: 5 percent of a run of 1010 bits is 50.5 and gives 51. Any percentage above 0 thus
  // gives at least 1, and 0 trips the assertion below.
  t->dirty_threshold = static_cast<uint32_t>((static_cast<uint64_t>(t->run) * percent + 99) / 100);
  RS_ASSERT(t->dirty_threshold != 0, "Dirty flush threshold too low.");
  // The setting is in bytes and a run takes run / 8 of them: 1048576 bytes with runs of 32704 bits
  // (4088 bytes) give 256 runs.
  const uint64_t runs = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_CACHE_SIZE)) / (t->run / 8);
  RS_ASSERT(runs >= 2, "Cluster table cache too small.");
  if (es == nullptr) {
    es = bp_path_create(statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
    if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
      es_free(es);
      es = nullptr;
    } else if (es != nullptr) {
      es_set_code(es, ES_CODE_INTERNAL);
      es_add(es, "Internal reference #69790B0B.");
      es_add(es, "Error creating cluster table directory \"%s\".", table_dir(repository).c_str());
    }
  }
  if (es == nullptr) es = open_bitmaps(t, repository, silent);
  if (es == nullptr) {
    // The cache items are pointers to entries, not the entries, which is why close frees each
    // entry itself.
    t->cache = rs_cache_create(runs, 5, sizeof(entry_t *), CACHE_AGING_LRU);
    t->cluster_count = cluster_count;
    if (check_sizes) {
      es = fit_sizes(t, settings, silent);
      if (es != nullptr) {
        es_add(es, "Error creating cluster table.");
        // Bitmaps and cache exist by now, so the full close is needed, and it frees t as well. Its
        // own error is dropped and the first one returned.
        es_free(bp_cluster_table_close(t));
        return es;
      }
    }
  }
  // Errors that get here arose before the cache was made, and open_bitmaps has closed its own
  // bitmaps, so only the mutex and the record are left to free.
  if (es != nullptr) {
    rs_mutex_destroy(t->mutex);
    delete t;
    return es;
  }
  *table = t;
  return nullptr;
}

error_stack_t *bp_cluster_table_close(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  // Comes before the bitmaps are closed, as cached changes are written through them. If it fails,
  // the rest is still torn down: the table is gone whatever is returned, and t must not be used
  // again.
  error_stack_t *es = bp_cluster_table_flush(t);
  for (disk_bitmap_t *&b : t->bitmaps) {
    es = es_merge(es, bp_disk_bitmap_close(t->statistics, t->log, b));
    b = nullptr;
  }
  if (t->cache != nullptr) {
    cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_HEAD);
    for (void *item; (item = rs_cache_iterator_next(it)) != nullptr;) free_entry(*static_cast<entry_t **>(item));
    rs_cache_iterator_destroy(it);
    rs_cache_destroy(t->cache);
  }
  rs_mutex_destroy(t->mutex);
  t->magic1 = BP_CLUSTER_TABLE_MAGIC1_DEAD;
  t->magic2 = BP_CLUSTER_TABLE_MAGIC2_DEAD;
  delete t;
  if (es != nullptr) es_add(es, "Error destroying cluster table.");
  return es;
}

// Makes the directory and the bitmap files without opening a table. The first failure ends the
// work and leaves the files made so far in place.
error_stack_t *bp_cluster_table_create(bp_statistics_t *statistics, log_t *log, const char *repository) {
  error_stack_t *es = bp_path_create(statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
  if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
    es_free(es);
    es = nullptr;
  }
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && es == nullptr; f++) {
    const std::string path = bitmap_path(repository, f);
    uint64_t size = 0;
    es = bp_disk_bitmap_create(statistics, log, path.c_str(), &size);
    if (es != nullptr) es_add(es, "Error creating cluster table file \"%s\".", path.c_str());
    else bp_statistics_add(statistics, log, BP_STAT_DISK, static_cast<int64_t>(size));
  }
  // The files' names and their folder's last.
  if (es == nullptr) es = bp_dir_sync(statistics, log, true, table_dir(repository).c_str());
  // The first sync covers the names inside the directory; the directory's own name is held by its
  // parent.
  if (es == nullptr) es = bp_dir_sync_parent(statistics, log, true, table_dir(repository).c_str());
  return es;
}

// A file that cannot be deleted does not stop the others; the errors are merged. The directory
// itself stays, and it is synced only when all deletes succeeded.
error_stack_t *bp_cluster_table_delete(const char *repository) {
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    const std::string path = bitmap_path(repository, f);
    error_stack_t *e = bp_disk_bitmap_delete(path.c_str());
    if (e != nullptr) es_add(e, "Error deleting cluster table file \"%s\".", path.c_str());
    es = es_merge(es, e);
  }
  if (es == nullptr) es = bp_dir_sync(nullptr, nullptr, true, table_dir(repository).c_str());
  return es;
}

// One bitmap file is enough for true, so a table that has lost some of its files still counts as
// existing; opening it makes the lost ones again.
error_stack_t *bp_cluster_table_exists(const char *repository, bool *exists) {
  *exists = false;
  for (const std::string &dir : {std::string(repository), table_dir(repository)}) {
    ft_k kind = 0;
    error_stack_t *es = bp_file_query_kind(nullptr, nullptr, dir.c_str(), true, &kind);
    // Any failure of the query reads as no table, not as an error, so an unreadable directory also
    // gives false.
    if (es != nullptr) {
      es_free(es);
      return nullptr;  // not there
    }
    if (kind != FT_K_DIRECTORY) return nullptr;
  }
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && !*exists; f++) {
    bool one = false;
    error_stack_t *es = rs_disk_bitmap_exists(bitmap_path(repository, f).c_str(), nullptr, nullptr, &one);
    if (es != nullptr) {
      es_add(es, "Error determining the existence of a cluster table at \"%s\".", repository);
      return es;
    }
    *exists = one;
  }
  return nullptr;
}
