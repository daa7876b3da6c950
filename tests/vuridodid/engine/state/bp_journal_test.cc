// The journal file: what it writes, the independent Python reader reads
// entry by entry and signature included, and what Python writes it loads;
// opens and closes cancel as a multiset model says; damaged files give the
// codes and texts of their damage; a failed write leaves the entries
// pending so that a retry gives a file that loads; random and mutated
// blocks through the block decoder.
#include "vuridodid/lib/engine/state/bp_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/journal_block_fuzz_util.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/state/journal_test_util.h"
#include "vuridodid/lib/engine/state/bp_journal_file_internal.h"

namespace {

const bool kStarted = bp_test_start_library();

bp_journal_t *load(const std::string &path, const journal_settings &s, bp_captured_log *log = nullptr,
                   bool keep_raw = false) {
  bp_journal_t *j = nullptr;
  error_stack_t *e = bp_journal_load(path.c_str(), log ? log->log() : nullptr, s.get(), nullptr, keep_raw, &j);
  EXPECT_EQ(journal_error_text(e), "ok");
  return j;
}

void close(bp_journal_t *j) { EXPECT_EQ(journal_error_text(bp_journal_close(j, nullptr, false)), "ok"); }

std::string hex(const bp_blob_tag_t &t) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint64_t i = 0; i < t.width; i++) {
    out += digits[t.bytes[i] >> 4];
    out += digits[t.bytes[i] & 15];
  }
  return out;
}

// Lines the Python reader prints for the entries in the file.
std::vector<std::string> python_entries(const std::string &path, uint64_t width, std::string *head) {
  bool ok = false;
  std::istringstream in(journal_python("read " + path + " " + std::to_string(width), &ok));
  EXPECT_TRUE(ok);
  std::vector<std::string> lines;
  std::string line;
  head->clear();
  for (int i = 0; i < 3 && std::getline(in, line); i++) *head += line + "\n";
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(BpJournal, PythonReadsEveryEntryAndTheSignature) {
  if (std::system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  bp_scratch_dir dir;
  journal_settings s;
  const uint64_t w = s.tag_width();
  const std::string path = dir.file("0000.dat");
  bp_journal_t *j = load(path, s);
  std::vector<std::string> want;
  uint64_t seq = 0;
  journal_model model;
  // 40 cluster opens cross a block (35 fit); tags fill blocks of their own.
  std::vector<uint32_t> batch;
  for (uint32_t c = 1; c <= 40; c++) batch.push_back(c * 1000003u);
  ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(j, nullptr, batch)), "ok");
  for (uint32_t c : batch) {
    want.push_back("0 1 " + std::to_string(seq++) + " " + std::to_string(c));
    model.open(c);
  }
  for (uint32_t t = 0; t < 13; t++) {
    bp_blob_tag_t tag = journal_tag(w, t);
    if (t % 3 == 2) {
      bp_journal_add_blob_close(j, &tag);
    } else {
      ASSERT_EQ(journal_error_text(bp_journal_add_blob_open(j, nullptr, &tag)), "ok");
    }
    want.push_back(std::string(t % 3 == 2 ? "1" : "0") + " 0 " + std::to_string(seq++) + " " + hex(tag));
  }
  bp_journal_add_cluster_closes(j, {batch[0], batch[5], 77});
  for (uint32_t c : {batch[0], batch[5], 77u}) {
    want.push_back("1 1 " + std::to_string(seq++) + " " + std::to_string(c));
    model.close(c);
  }
  ASSERT_EQ(journal_error_text(bp_journal_sync(j, nullptr, true)), "ok");
  const uint64_t blocks = bp_journal_log_blocks(j);
  EXPECT_EQ(bp_journal_file_size(j), (blocks + 1) * BP_JOURNAL_BLOCK);
  EXPECT_EQ(bp_journal_list_clusters(j), model.open_clusters());
  close(j);

  std::string head;
  EXPECT_EQ(python_entries(path, w, &head), want);
  EXPECT_EQ(head, "format 2\nsignature ok\nblocks " + std::to_string(blocks) + "\n");

  j = load(path, s);
  EXPECT_EQ(bp_journal_list_clusters(j), model.open_clusters());
  EXPECT_EQ(bp_journal_next_sequence(j), seq);
  close(j);
}

// What Python writes loads: lists, and the next sequence number above the
// highest read even when that entry does not sort last.
TEST(BpJournal, LoadsWhatPythonWrites) {
  if (std::system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  bp_scratch_dir dir;
  journal_settings s;
  const uint64_t w = s.tag_width();
  const std::string path = dir.file("0001.dat");
  bp_blob_tag_t a = journal_tag(w, 1), b = journal_tag(w, 2);
  bool ok = false;
  // Cluster 1 opened at 7, cluster 9 at 3: cluster 9 sorts last.
  std::string entries = "0:1:7:1 0:1:3:9 0:1:4:12 1:1:5:12 0:0:0:" + hex(a) + " 0:0:1:" + hex(b) +
                        " 1:0:2:" + hex(a) + " 1:1:6:500";
  journal_python("write " + path + " " + std::to_string(w) + " 2 " + entries, &ok);
  ASSERT_TRUE(ok);
  bp_journal_t *j = load(path, s);
  EXPECT_EQ(bp_journal_list_clusters(j), (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(journal_blob_bytes(bp_journal_list_blobs(j)), journal_blob_bytes({b}));
  EXPECT_TRUE(bp_journal_has_blob(j, &b));
  EXPECT_FALSE(bp_journal_has_blob(j, &a));
  EXPECT_EQ(bp_journal_next_sequence(j), 8u);
  // A close added now sorts after its open and cancels it.
  bp_journal_add_cluster_close(j, 1);
  ASSERT_EQ(journal_error_text(bp_journal_write(j, nullptr, true)), "ok");
  close(j);
  j = load(path, s);
  EXPECT_EQ(bp_journal_list_clusters(j), (std::vector<uint32_t>{9}));
  close(j);

  // A format-1 file is read without its signature.
  journal_python("write " + path + " " + std::to_string(w) + " 1 0:1:0:44", &ok);
  ASSERT_TRUE(ok);
  j = load(path, s);
  EXPECT_EQ(bp_journal_list_clusters(j), (std::vector<uint32_t>{44}));
  close(j);
}

// Every open matched: the first write after the last close cuts the file
// back to its header and the sequence numbers start again.
TEST(BpJournal, CancelledJournalShrinksToItsHeader) {
  bp_scratch_dir dir;
  journal_settings s;
  const std::string path = dir.file("0002.dat");
  bp_journal_t *j = load(path, s);
  std::vector<uint32_t> batch;
  for (uint32_t c = 1; c <= 100; c++) batch.push_back(c);
  ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(j, nullptr, batch)), "ok");
  EXPECT_EQ(bp_journal_log_blocks(j), 3u);  // 35 + 35 + 30
  bp_journal_add_cluster_closes(j, batch);
  EXPECT_FALSE(bp_journal_is_empty(j) && bp_journal_pending(j) == 0);
  EXPECT_TRUE(bp_journal_is_empty(j));
  ASSERT_EQ(journal_error_text(bp_journal_write(j, nullptr, true)), "ok");
  EXPECT_EQ(bp_journal_file_size(j), uint64_t{BP_JOURNAL_BLOCK});
  EXPECT_EQ(bp_journal_next_sequence(j), 0u);
  EXPECT_EQ(bp_journal_entry_count(j), 0u);
  close(j);
  EXPECT_EQ(std::filesystem::file_size(path), uint64_t{BP_JOURNAL_BLOCK});
  j = load(path, s);
  EXPECT_TRUE(bp_journal_is_empty(j));
  close(j);
}

TEST(BpJournal, FullAtTheBlockLimit) {
  bp_scratch_dir dir;
  journal_settings s;
  bp_settings_set(s.get(), BP_SETTING_JOURNAL_FILE_SIZE, 3 * 512 - 100);  // rounded up: 3 blocks
  bp_journal_t *j = load(dir.file("0003.dat"), s);
  uint32_t c = 1;
  for (uint64_t blocks = 0; blocks < 3; blocks++) {
    EXPECT_FALSE(bp_journal_is_full(j));
    ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(j, nullptr, {c++})), "ok");
  }
  EXPECT_TRUE(bp_journal_is_full(j));
  close(j);
}

struct damage_case {
  const char *name;
  std::function<void(const std::string &path, uint64_t width)> damage;
  const char *want;  // journal_error_text of the load
  bool warned;       // "incomplete, using partial journal" logged
};

// A journal of two log blocks, its header, then (unsynced further) nothing.
void two_blocks(const std::string &path, const journal_settings &s) {
  bp_journal_t *j = load(path, s);
  std::vector<uint32_t> batch;
  for (uint32_t c = 1; c <= 40; c++) batch.push_back(c);
  ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(j, nullptr, batch)), "ok");
  ASSERT_EQ(bp_journal_log_blocks(j), 2u);
  close(j);
}

void flip(const std::string &path, uint64_t at) {
  std::vector<uint8_t> b = bp_read_bytes(path);
  b[at] ^= 0x20;
  bp_write_bytes(path, b);
}

TEST(BpJournal, DamageGivesItsCodeAndText) {
  const bool python = std::system("python3 -c 1 >/dev/null 2>&1") == 0;
  const std::vector<damage_case> cases = {
      {"log block byte", [](const std::string &p, uint64_t) { flip(p, 512 + 40); },
       "6 | Internal reference #DB5BB5A5. | The journal file is corrupt.", false},
      {"header byte", [](const std::string &p, uint64_t) { flip(p, 30); },
       "6 | Internal reference #F7447DB1. | The journal file is corrupt.", false},
      {"header vouching for the first block only",
       [](const std::string &p, uint64_t) {
         // As a stop between the blocks' write and the header's leaves it.
         std::vector<uint8_t> b = bp_read_bytes(p);
         uint8_t signature[16];
         sf_md5_buffer(b.data() + 512 + 496, 16, signature);
         bp_journal_file_encode_header(signature, b.data());
         bp_write_bytes(p, b);
       },
       "6 | Internal reference #1A1B1430. | The journal file is corrupt.", false},
      {"torn first block of a later write",
       [](const std::string &p, uint64_t) {
         std::vector<uint8_t> b = bp_read_bytes(p);
         b.insert(b.end(), 200, 0x5A);
         bp_write_bytes(p, b);
       },
       "ok", true},
      {"no block", [](const std::string &p, uint64_t) { bp_write_bytes(p, std::vector<uint8_t>(300, 7)); },
       "6 | Internal reference #59FDD5CA. | The journal file is corrupt.", true},
      {"format 3",
       [](const std::string &p, uint64_t w) {
         bool ok = false;
         journal_python("write " + p + " " + std::to_string(w) + " 3 0:1:0:5", &ok);
       },
       "10004 | Unknown journal file format. | You need a newer version of this program to read this Vuridodid.",
       false},
      {"foreign magic",
       [](const std::string &p, uint64_t) {
         std::vector<uint8_t> b(512, 0xF1);
         b[0] = 0xAB;
         b[1] = 0xED;
         b[2] = 0x3C;
         b[3] = 0x4C;
         sf_md5_buffer(b.data(), 496, b.data() + 496);
         bp_write_bytes(p, b);
       },
       "6 | Internal reference #EB3CEDAB.", false},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "format 3" && !python) continue;
    bp_scratch_dir dir;
    journal_settings s;
    const std::string path = dir.file("0004.dat");
    two_blocks(path, s);
    c.damage(path, s.tag_width());
    bp_captured_log log;
    bp_journal_t *j = nullptr;
    error_stack_t *e = bp_journal_load(path.c_str(), log.log(), s.get(), nullptr, false, &j);
    EXPECT_EQ(journal_error_text(e), c.want);
    EXPECT_EQ(log.has("The journal file is incomplete, using partial journal."), c.warned);
    if (j == nullptr) continue;
    EXPECT_EQ(bp_journal_log_blocks(j), 2u);
    close(j);
    // The torn block is gone: the file loads again without a warning.
    bp_captured_log again;
    j = load(path, s, &again);
    EXPECT_FALSE(again.has("incomplete"));
    EXPECT_EQ(bp_journal_list_clusters(j).size(), 40u);
    close(j);
  }
}

// The stop between a write's log blocks and its header, made by the fault
// layer rather than by hand.
TEST(BpJournal, StopBeforeTheHeaderIsRefused) {
  bp_scratch_dir dir;
  journal_settings s;
  const std::string path = dir.file("0005.dat");
  two_blocks(path, s);
  auto scenario = [&] {
    bp_journal_t *j = nullptr;
    es_free(bp_journal_load(path.c_str(), nullptr, s.get(), nullptr, false, &j));
    es_free(bp_journal_add_cluster_opens(j, nullptr, {1000, 1001}));
    return 0;
  };
  fault_counts n = fault_count(scenario);
  ASSERT_EQ(n.writes, 2u);  // the block, then the header
  fault_plan p;
  p.mode = FAULT_STOP;
  p.n = 2;
  ASSERT_EQ(fault_run_child(p, scenario), FAULT_CHILD_STOPPED);
  bp_journal_t *j = nullptr;
  EXPECT_EQ(journal_error_text(bp_journal_load(path.c_str(), nullptr, s.get(), nullptr, false, &j)),
            "6 | Internal reference #1A1B1430. | The journal file is corrupt.");
  EXPECT_EQ(j, nullptr);
}

// A failed write or sync anywhere in a session leaves its entries pending:
// the retry writes them, and the file then loads with what the model says.
TEST(BpJournal, FailedWriteKeepsEntriesPending) {
  journal_settings s;
  auto session = [&](bp_journal_t *j, journal_model *m, bool *failed) {
    auto step = [&](error_stack_t *e) {
      if (e == nullptr) return;
      es_free(e);
      *failed = true;
      ASSERT_GT(bp_journal_pending(j), 0u);
      ASSERT_EQ(journal_error_text(bp_journal_sync(j, nullptr, true)), "ok");  // the retry
    };
    std::vector<uint32_t> a;
    for (uint32_t c = 1; c <= 50; c++) a.push_back(c);
    step(bp_journal_add_cluster_opens(j, nullptr, a));
    for (uint32_t c : a) m->open(c);
    bp_journal_add_cluster_closes(j, {2, 3, 4});
    for (uint32_t c : {2, 3, 4}) m->close(c);
    step(bp_journal_add_cluster_opens(j, nullptr, {60, 61}));
    m->open(60);
    m->open(61);
    for (uint32_t c : a) {
      bp_journal_add_cluster_close(j, c);
      m->close(c);
    }
    step(bp_journal_write(j, nullptr, true));
    step(bp_journal_add_cluster_opens(j, nullptr, {70}));
    m->open(70);
  };
  bp_scratch_dir dir;
  const std::string counting = dir.file("count.dat");
  fault_counts n = fault_count([&] {
    bp_journal_t *j = nullptr;
    es_free(bp_journal_load(counting.c_str(), nullptr, s.get(), nullptr, false, &j));
    journal_model m;
    bool failed = false;
    session(j, &m, &failed);
    es_free(bp_journal_close(j, nullptr, true));
    return 0;
  });
  ASSERT_GT(n.writes, 4u);
  ASSERT_GT(n.syncs, 4u);
  // The new file's header and its directory's sync: the load's own calls.
  fault_counts made;
  {
    fault_files counting_load{fault_plan{}};
    bp_journal_t *loaded = load(dir.file("made.dat"), s);
    made = counting_load.counts();
    if (loaded != nullptr) close(loaded);
  }
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t count = target == FAULT_AT_WRITE ? n.writes : n.syncs;
    const uint64_t first = target == FAULT_AT_WRITE ? made.writes : made.syncs;
    for (uint64_t k = first + 1; k <= count; k++) {
      SCOPED_TRACE(std::string(target == FAULT_AT_WRITE ? "write " : "sync ") + std::to_string(k));
      const std::string path = dir.file("f" + std::to_string(target) + "_" + std::to_string(k) + ".dat");
      journal_model m;
      bool failed = false;
      {
        bp_journal_t *j = load(path, s);
        fault_plan p;
        p.mode = FAULT_FAIL;
        p.target = target;
        p.n = k - first;  // the load is outside the faults
        fault_files faults(p);
        session(j, &m, &failed);
        es_free(bp_journal_close(j, nullptr, true));
        EXPECT_TRUE(faults.fired());
      }
      bp_journal_t *j = load(path, s);
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(bp_journal_list_clusters(j), m.open_clusters());
      close(j);
    }
  }
}

TEST(BpJournal, EmptyFileCutsAJournalBack) {
  bp_scratch_dir dir;
  journal_settings s;
  const std::string path = dir.file("0006.dat");
  two_blocks(path, s);
  ASSERT_EQ(journal_error_text(bp_journal_empty_file(path.c_str(), nullptr, s.get(), nullptr)), "ok");
  EXPECT_EQ(std::filesystem::file_size(path), uint64_t{BP_JOURNAL_BLOCK});
  bp_journal_t *j = load(path, s);
  EXPECT_TRUE(bp_journal_is_empty(j));
  close(j);
}

// Random blocks and sealed mutations of good ones through the decoder.
TEST(BpJournal, BlockDecoderTakesHostileBytes) {
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 4000; round++) {
    std::vector<uint8_t> b(BP_JOURNAL_BLOCK + 1);
    for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    if (round % 2 == 1) {
      // A good block with a few bytes changed and resealed.
      std::vector<bp_journal_record_t> r(1 + rng() % 30);
      for (bp_journal_record_t &x : r) {
        x = bp_journal_record_t{};
        x.kind = static_cast<uint8_t>(rng() % 2);
        x.operation = static_cast<uint8_t>(rng() % 2);
        x.sequence = rng();
        x.cluster = 1 + static_cast<uint32_t>(rng() % 1000);
      }
      b[0] = 32;
      uint8_t *block = b.data() + 1;
      bp_journal_file_encode_log(r.data(), static_cast<uint32_t>(std::min<size_t>(r.size(), 11)), 32, block);
      for (int k = 0; k < 3; k++) block[rng() % BP_JOURNAL_DIGEST_AT] = static_cast<uint8_t>(rng());
      sf_md5_buffer(block, BP_JOURNAL_DIGEST_AT, block + BP_JOURNAL_DIGEST_AT);
    }
    fuzz_journal_block(b.data(), b.size());
  }
}

}  // namespace
