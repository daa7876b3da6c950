// Shared body of the cluster-table fuzz target and its random-input twin:
// arbitrary bytes as one flag's bitmap files (the first byte picks the flag
// and where the bytes split into "<flag>.dat" and "<flag>_counts.dat"), the
// other five files good; then the table is opened with its sizes checked,
// read, searched, changed, closed and opened again. Hostile files may fail
// an open or a read, never assert; a table that opened answers every read
// with 0 or 1, and once closed it opens again with every run whole.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

inline int fuzz_cluster_table(const uint8_t *data, size_t size) {
  static bp_settings_t *settings = bp_settings_create();
  static bp_statistics_t *statistics = [] {
    bp_statistics_t *s = nullptr;
    bp_statistics_create(&s);
    return s;
  }();
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string dir = base + "/fuzz-cluster-table-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Good files first, then one flag's files replaced.
  bp_cluster_table_t *t = nullptr;
  if (bp_cluster_table_open(&t, statistics, nullptr, dir.c_str(), settings, nullptr, false, 0) != nullptr) abort();
  if (bp_cluster_table_set_flag_range(t, 1, 5000, 0x3F, false, BP_CLUSTER_TABLE_QUIET) != nullptr) abort();
  if (bp_cluster_table_close(t) != nullptr) abort();
  if (size > 0) {
    const uint32_t flag = data[0] % BP_CLUSTER_TABLE_FLAG_COUNT;
    const size_t split = size > 1 ? (data[0] / BP_CLUSTER_TABLE_FLAG_COUNT) * (size - 1) / 43 : 0;
    const std::string name = dir + "/cluster_table/" + bp_cluster_table_file_name(bp_cluster_table_flag(flag));
    std::ofstream(name + ".dat", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(std::min(split, size - 1)));
    const size_t rest = size - 1 - std::min(split, size - 1);
    std::ofstream(name + "_counts.dat", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1 + std::min(split, size - 1)), static_cast<std::streamsize>(rest));
  }
  const uint32_t count = size > 2 ? 1 + (data[1] | data[2] << 8) % 9000 : 5000;
  error_stack_t *e = bp_cluster_table_open(&t, statistics, nullptr, dir.c_str(), settings, nullptr, true, count);
  if (e != nullptr) {
    es_free(e);
    std::filesystem::remove_all(dir);
    return 0;
  }
  for (uint32_t c : {1u, 2u, 3968u, 3969u, count}) {
    bool set = false;
    es_free(bp_cluster_table_get_flag(t, c, 0x3F, false, &set));
    if (bp_cluster_table_test_flags_cached(t, c, 0x3F, true) > 2) abort();
    uint8_t flags = 0;
    es_free(bp_cluster_table_get_flags(t, c, &flags));
    if (flags & 0xC0) abort();
  }
  uint32_t first = 0, n = 0;
  es_free(bp_cluster_table_find_best_run(t, nullptr, 1, false, &first, &n));
  es_free(bp_cluster_table_find_first(t, 1, count, 0x3F, true, &first));
  es_free(bp_cluster_table_set_flag(t, count, 16, true, BP_CLUSTER_TABLE_AUTO));
  bp_cluster_table_iterator_t *it = bp_cluster_table_iterator_create(t, 0x30);
  es_free(bp_cluster_table_iterator_count(it, &n));
  bp_cluster_table_iterator_destroy(it);
  es_free(bp_cluster_table_close(t));
  // Closed once, the files are whole: they open and read without error.
  if (bp_cluster_table_open(&t, statistics, nullptr, dir.c_str(), settings, nullptr, true, count) != nullptr) abort();
  for (uint32_t c = 1; c <= count; c += 997) {
    uint8_t flags = 0;
    if (bp_cluster_table_get_flags(t, c, &flags) != nullptr) abort();
  }
  if (bp_cluster_table_close(t) != nullptr) abort();
  std::filesystem::remove_all(dir);
  return 0;
}
