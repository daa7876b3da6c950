// Helpers of the master journal tests: a Vuridodid-like root with
// "journal/", "admin/" and "quarantine/", its settings, states and
// quarantine manager, and journal files written into the set directly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/engine/state/journal_test_util.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

class master_world {
 public:
  explicit master_world(bool with_directory = true) {
    root_ = scratch_.path() + "/";
    std::filesystem::create_directories(root_ + "admin");
    std::filesystem::create_directories(root_ + "quarantine");
    if (with_directory) std::filesystem::create_directories(root_ + "journal");
    EXPECT_EQ(journal_error_text(bp_states_create(&states_)), "ok");
    EXPECT_EQ(journal_error_text(rs_quarantine_manager_create(nullptr, (root_ + "quarantine/").c_str(),
                                                              uint64_t{1} << 30, &quarantine_)),
              "ok");
  }
  ~master_world() {
    rs_quarantine_manager_destroy(quarantine_);
    bp_states_destroy(states_);
  }
  master_world(const master_world &) = delete;
  master_world &operator=(const master_world &) = delete;

  const std::string &root() const { return root_; }
  std::string journal(const std::string &name) const { return root_ + "journal/" + name; }
  std::string states_path() const { return root_ + "admin/states.dat"; }
  bp_settings_t *settings() const { return settings_.get(); }
  bp_states_t *states() const { return states_; }
  quarantine_t *quarantine() const { return quarantine_; }

  // Without a log of the caller's, the world's own (the quarantine needs one).
  error_stack_t *open(bp_master_journal_t **out, log_t *log = nullptr) {
    return bp_master_journal_open(log != nullptr ? log : log_.log(), root_.c_str(), settings_.get(), nullptr, states_, states_path().c_str(),
                                  quarantine_, out);
  }
  // State 23 as the states file holds it (0 without a file).
  uint64_t saved_count() const {
    bp_states_t *saved = nullptr;
    es_free(bp_states_create(&saved));
    es_free(bp_states_load(saved, nullptr, nullptr, states_path().c_str(), true));
    uint64_t n = bp_states_get(saved, BP_STATES_MASTER_JOURNAL_COUNT);
    bp_states_destroy(saved);
    return n;
  }
  // Journal file name with these cluster opens (and nothing else).
  void write_journal(const std::string &name, const std::vector<uint32_t> &opens) {
    bp_journal_t *j = nullptr;
    EXPECT_EQ(journal_error_text(bp_journal_load(journal(name).c_str(), nullptr, settings_.get(), nullptr, false, &j)),
              "ok");
    if (j == nullptr) return;
    EXPECT_EQ(journal_error_text(bp_journal_add_cluster_opens(j, nullptr, opens)), "ok");
    EXPECT_EQ(journal_error_text(bp_journal_close(j, nullptr, false)), "ok");
  }
  // The files under quarantine/ (recursively).
  size_t quarantined_files() const {
    size_t n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root_ + "quarantine")) {
      if (e.is_regular_file() && e.path().string().find("-preserve.dat") != std::string::npos) n++;
    }
    return n;
  }

 private:
  bp_scratch_dir scratch_;
  bp_captured_log log_;
  std::string root_;
  journal_settings settings_;
  bp_states_t *states_ = nullptr;
  quarantine_t *quarantine_ = nullptr;
};
