// The index disk cache file object: a random run of saves, loads (kept or
// consumed), range reads and reopens against a std::map model of what the
// file holds and which records are still valid, with Python's reader
// agreeing on every slot and BP_STAT_DISK following the file; the file's
// own cases (the gap records before a first save, nothing written for an
// empty cache past the end, a save failing after its gap, a damaged header deleted, format 3 refused, the
// last consumption deleting the file, a range placing records in their own
// slots); records Python wrote with good digests over entries the cycle
// cannot hold dropped with their warning; a file longer than any index
// dropped before its valid bits are allocated; and random and cut files
// under ASan/UBSan.
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Runs saves, loads, range reads and reopens on index cache files in scratch folders and compares
// what comes back as text. What went into a write cache, what the model holds and what a load
// returns are all turned into the same "n prefix cluster" and "d prefix cluster" lines, so one
// string comparison covers counts, order and values. Validity lives in the open object while the
// records live in the file, so closing and reopening makes consumed records readable again as long
// as the file remains. Consuming the last valid record removes the file, which the tests check on
// disk.
const bool kStarted = bp_test_start_library();
const uint64_t kTop = uint64_t{1} << 63;
// Must admit what fill makes: prefixes with the top bit set and clusters 1 to 1000. A narrower
// expectation would have good records dropped as ones the cycle cannot hold.
const bp_index_disk_cache_cycle_t kExpect{1, kTop, 1000};

std::string script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/index/disk_cache_file.py"; }

struct rec {
  std::vector<bp_cycle_entry_t> added, deleted;
};

// Entries keep their stored order, so a record that comes back reordered fails the comparison just
// as a lost entry does. No entries give an empty string.
std::string text_of(const bp_cycle_entry_t *e, uint64_t n, const char *tag) {
  std::string out;
  for (uint64_t i = 0; i < n; i++) out += std::string(tag) + " " + std::to_string(e[i].prefix) + " " + std::to_string(e[i].cluster) + "\n";
  return out;
}

std::string text_of(const rec &r) {
  return text_of(r.added.data(), r.added.size(), "n") + text_of(r.deleted.data(), r.deleted.size(), "d");
}

// New entries come before deleted ones, as in the overload for rec; the two must stay in step or
// equal records would compare unequal.
std::string text_of(const bp_disk_cache_cycle_t &d) {
  return text_of(d.added, d.added_count, "n") + text_of(d.deleted, d.deleted_count, "d");
}

// Owns the write cache from construction to destruction. Copying is deleted because a copy would
// destroy the same cache a second time.
struct write_cache {
  bp_index_write_cache_t w;
  write_cache(const bp_settings_t *s, uint32_t cycle) { bp_index_write_cache_init(&w, s, cycle); }
  ~write_cache() { bp_index_write_cache_destroy(&w); }
  write_cache(const write_cache &) = delete;
  write_cache &operator=(const write_cache &) = delete;
  // Copies the entries into vectors, so the result can outlive the write cache; the random run
  // keeps it in the model after the cache is gone.
  rec contents() const {
    rec r;
    const bp_cycle_entry_t *a = bp_index_write_cache_get_new(&w), *d = bp_index_write_cache_get_deleted(&w);
    r.added.assign(a, a + bp_index_write_cache_get_new_count(&w));
    r.deleted.assign(d, d + bp_index_write_cache_get_deleted_count(&w));
    return r;
  }
};

// Stops early once the cache is full, so fewer entries than asked for may go in. Callers therefore
// take what to expect from contents(), not from the counts they passed. Adds go first and can
// leave no room for deletes.
void fill(write_cache *c, std::mt19937_64 *rng, uint32_t adds, uint32_t deletes) {
  for (uint32_t i = 0; i < adds && !bp_index_write_cache_is_full(&c->w); i++) {
    bp_index_write_cache_add(&c->w, 1 + static_cast<uint32_t>((*rng)() % 1000), kTop | ((*rng)() >> 1));
  }
  for (uint32_t i = 0; i < deletes && !bp_index_write_cache_is_full(&c->w); i++) {
    bp_index_write_cache_delete(&c->w, 1 + static_cast<uint32_t>((*rng)() % 1000), kTop | ((*rng)() >> 1));
  }
}

// What the file holds and which records are valid.
struct model {
  bool exists = false;
  // Counts record slots in the file, valid or not, without the header's slot.
  uint32_t records = 0;
  // Has a key for each slot from 0 to records - 1, since save fills gaps with empty records.
  // Consuming a record leaves it here unless the whole file goes.
  std::map<uint32_t, rec> disk;
  // Belongs to the open object, not to the file: reopen rebuilds it. While the file exists at
  // least one cycle is in it, because consuming the last one deletes the file.
  std::set<uint32_t> valid;

  void save(uint32_t k, const rec &r) {
    // An empty cache past the end writes nothing, and with no file every cycle is past the end. An
    // empty cache within the file does overwrite its record, and that empty record then counts as
    // valid.
    if (k >= records && r.added.empty() && r.deleted.empty()) {
      valid.erase(k);
      return;
    }
    if (!exists) {
      exists = true;
      records = 0;
      disk.clear();
      valid.clear();
    }
    // Saving cycle 5 into a new file makes records 0 to 4 empty, then record 5, so records becomes
    // 6. The gap records are not added to valid in this run.
    for (; records < k; records++) disk[records] = rec{};
    disk[k] = r;
    // Saving a cycle below the end rewrites its slot and must not shrink the file.
    records = std::max(records, k + 1);
    valid.insert(k);
  }
  void consume(uint32_t k) {
    valid.erase(k);
    // Resets the whole model, because the file is deleted even when gap or consumed records still
    // lie in it.
    if (exists && valid.empty()) *this = model{};
  }
  std::string load(uint32_t k, bool keep) {
    // An invalid record gives the same empty text as a valid empty one; the difference is that
    // only the valid one can be consumed and so bring the file's end nearer.
    if (!exists || k >= records || valid.count(k) == 0) return "";
    std::string out = text_of(disk[k]);
    if (!keep) consume(k);
    return out;
  }
  // Validity is not stored in the file, so a reopen makes all its records valid: gap records, and
  // those consumed before the close. With no file, records is 0 and nothing becomes valid.
  void reopen() {
    valid.clear();
    for (uint32_t k = 0; k < records; k++) valid.insert(k);
  }
  // Lists records that are no longer valid as well, since consuming one leaves its bytes in the
  // file and Python's reader knows nothing of validity. The map's ascending keys give the order of
  // the slots.
  std::string python(uint32_t r, uint32_t k) const {
    std::string out = "h 2 " + std::to_string(r) + " " + std::to_string(k) + "\n";
    for (const auto &p : disk) {
      out += "r " + std::to_string(p.first) + " " + std::to_string(p.second.added.size()) + " " +
             std::to_string(p.second.deleted.size()) + "\n" + text_of(p.second);
    }
    return out;
  }
};

// Opens on construction and destroys at the end of the scope, expecting both to succeed. A test
// that destroys the cache itself must set c to null first, or the destructor would destroy it
// again.
struct opened {
  bp_index_disk_cache_t *c = nullptr;
  opened(const bp_settings_t *s, bp_statistics_t *stats, log_t *log, const std::string &dir) {
    error_stack_t *e = bp_index_disk_cache_open(s, stats, log, (dir + "/").c_str(), &c);
    EXPECT_EQ(e, nullptr);
    es_free(e);
  }
  ~opened() {
    if (c != nullptr) {
      error_stack_t *e = bp_index_disk_cache_destroy(c, nullptr);
      EXPECT_EQ(e, nullptr);
      es_free(e);
    }
  }
  opened(const opened &) = delete;
  opened &operator=(const opened &) = delete;
};

// Returns "error" on failure, which no record's text can equal, so a failed load is not taken for
// an empty record. The loaded cycle is finalised only after a load that succeeded.
std::string load(bp_index_disk_cache_t *c, log_t *log, uint32_t k, bool keep) {
  bp_disk_cache_cycle_t d;
  error_stack_t *e = bp_index_disk_cache_load_cycle(c, log, k, kExpect, keep, &d);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  if (e != nullptr) return "error";
  std::string out = text_of(d);
  bp_disk_cache_cycle_finalise(&d);
  return out;
}

TEST(IndexDiskCache, RandomRunAgreesWithTheModelAndPython) {
  cycle_settings s;
  bp_scratch_dir dir;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  uint32_t k = bp_index_write_cache_max_capacity(s.s);
  // Twelve bytes for each entry the record can hold plus 44: a capacity of 113 gives 12 * 113 + 44
  // = 1400.
  uint32_t r = 12 * k + 44;
  std::mt19937_64 rng(57);
  model m;
  bp_index_disk_cache_buffer_t *buffer = bp_index_disk_cache_buffer_create(s.s, 8);
  // One batch is one open and close of the cache. The folder, the model and the statistics carry
  // over, so later batches start from the file the earlier ones left.
  for (int batch = 0; batch < 12; batch++) {
    opened o(s.s, stats, nullptr, dir.path());
    ASSERT_NE(o.c, nullptr);
    m.reopen();
    for (int step = 0; step < 40; step++) {
      // Cycles 0 to 23 are few enough that saves, loads and range reads keep meeting the same
      // records. A range of eight from cycle 23 reaches cycle 30, past any record saved here.
      uint32_t cycle = static_cast<uint32_t>(rng() % 24);
      switch (rng() % 4) {
        case 0: {
          write_cache w(s.s, cycle);
          // One save in four is of an empty cache, to reach both the case that writes nothing and
          // the one that overwrites a record with an empty one.
          if (rng() % 4 != 0) fill(&w, &rng, static_cast<uint32_t>(rng() % 60), static_cast<uint32_t>(rng() % 30));
          rec want = w.contents();
          error_stack_t *e = bp_index_disk_cache_save_write_cache(o.c, nullptr, cycle, &w.w);
          ASSERT_EQ(e, nullptr);
          m.save(cycle, want);
          break;
        }
        case 1:
        case 2: {
          bool keep = rng() % 3 == 0;
          ASSERT_EQ(load(o.c, nullptr, cycle, keep), m.load(cycle, keep)) << batch << " " << step << " " << cycle;
          break;
        }
        default: {
          uint32_t count = 1 + static_cast<uint32_t>(rng() % 8);
          std::vector<std::string> want(count);
          // Slot i stands for cycle + i. The texts are gathered with keep set, then the range is
          // consumed as a whole, as the range read does.
          for (uint32_t i = 0; i < count; i++) want[i] = m.load(cycle + i, true);
          for (uint32_t i = 0; i < count; i++) m.consume(cycle + i);
          error_stack_t *e = bp_index_disk_cache_read_buffer(o.c, nullptr, cycle, count, buffer);
          ASSERT_EQ(e, nullptr);
          for (uint32_t i = 0; i < count; i++) {
            bp_disk_cache_cycle_t d;
            bp_index_disk_cache_buffer_load_cycle(buffer, nullptr, i, kExpect, &d);
            EXPECT_EQ(text_of(d), want[i]) << batch << " " << step << " slot " << i;
            bp_disk_cache_cycle_finalise(&d);
          }
        }
      }
      ASSERT_EQ(bp_index_disk_cache_is_empty(o.c), m.valid.empty());
      // The header takes one slot of the record's size, so six records make a file of 7 * r bytes.
      uint64_t size = m.exists ? (uint64_t{m.records} + 1) * r : 0;
      ASSERT_EQ(bp_index_disk_cache_get_file_size(o.c), size);
      // The statistics outlive each cache object, so this also shows that closing does not take
      // the file's bytes off and reopening does not count them twice.
      ASSERT_EQ(bp_statistics_get(stats, BP_STAT_DISK), static_cast<int64_t>(size));
    }
    // The cache is still open here, so its writes must have reached the file without help from the
    // close.
    ASSERT_EQ(std::filesystem::exists(dir.file("index_cache.dat")), m.exists);
    if (m.exists) {
      EXPECT_EQ(std::filesystem::file_size(dir.file("index_cache.dat")), (uint64_t{m.records} + 1) * r);
      bool ok = false;
      EXPECT_EQ(cycle_python_script(script(), "read " + dir.file("index_cache.dat"), &ok), m.python(r, k));
      EXPECT_TRUE(ok);
    }
  }
  bp_index_disk_cache_buffer_destroy(buffer);
  bp_statistics_destroy(stats);
}

TEST(IndexDiskCache, FileCases) {
  cycle_settings s;
  uint32_t r = 12 * bp_index_write_cache_max_capacity(s.s) + 44;
  std::mt19937_64 rng(5);
  {
    // A first save of cycle 5 writes the header and empty records 0 .. 4;
    // an empty cache past the end writes nothing.
    bp_scratch_dir dir;
    opened o(s.s, nullptr, nullptr, dir.path());
    write_cache w(s.s, 5), empty(s.s, 9);
    fill(&w, &rng, 10, 3);
    // With no file yet, the empty save must not create one.
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 9, &empty.w), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 5, &w.w), nullptr);
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 9, &empty.w), nullptr);
    // The header, empty records 0 to 4 and record 5. The empty save of cycle 9 between the two has
    // not added slots 6 to 9.
    EXPECT_EQ(bp_index_disk_cache_get_file_size(o.c), 7u * r);
    EXPECT_EQ(std::filesystem::file_size(dir.file("index_cache.dat")), 7u * r);
    EXPECT_TRUE(bp_index_disk_cache_can_hold(o.c, bp_index_write_cache_max_capacity(s.s)));
    EXPECT_FALSE(bp_index_disk_cache_can_hold(o.c, bp_index_write_cache_max_capacity(s.s) + 1u));
    // Only 5 is valid in this run; consuming it deletes the file.
    EXPECT_EQ(load(o.c, nullptr, 2, false), "");
    // Keeping leaves the record valid and the file in place, so the same record can be loaded
    // again and consumed below.
    EXPECT_EQ(load(o.c, nullptr, 5, true), text_of(w.contents()));
    EXPECT_TRUE(std::filesystem::exists(dir.file("index_cache.dat")));
    EXPECT_EQ(load(o.c, nullptr, 5, false), text_of(w.contents()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
    EXPECT_TRUE(bp_index_disk_cache_is_empty(o.c));
    EXPECT_EQ(bp_index_disk_cache_get_file_size(o.c), 0u);
  }
  {
    // A save that fails at its own record after writing the gap before it:
    // the gap records are no one's, the record is not there.
    bp_scratch_dir dir;
    opened o(s.s, nullptr, nullptr, dir.path());
    write_cache w(s.s, 5);
    fill(&w, &rng, 10, 3);
    {
      fault_plan p;
      p.mode = FAULT_FAIL;
      p.n = 7;  // the header, records 0 .. 4, then record 5
      // The faults last only to the end of this block, so the reads and the second save below run
      // against a working file.
      fault_files faults(p);
      error_stack_t *e = bp_index_disk_cache_save_write_cache(o.c, nullptr, 5, &w.w);
      EXPECT_NE(e, nullptr);
      es_free(e);
      EXPECT_TRUE(faults.fired());
    }
    // The header and the five gap records stay counted after the failure; the record that failed
    // adds nothing.
    EXPECT_EQ(bp_index_disk_cache_get_file_size(o.c), 6u * r);
    bp_index_disk_cache_buffer_t *buffer = bp_index_disk_cache_buffer_create(s.s, 8);
    // A range with no valid record in it is not an error.
    ASSERT_EQ(bp_index_disk_cache_read_buffer(o.c, nullptr, 0, 8, buffer), nullptr);
    bp_index_disk_cache_buffer_destroy(buffer);
    for (uint32_t k = 0; k < 6; k++) EXPECT_EQ(load(o.c, nullptr, k, false), "") << k;
    // The gap is already on disk, so the retry has only record 5 to add, and its consumption still
    // deletes the file.
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 5, &w.w), nullptr);
    EXPECT_EQ(load(o.c, nullptr, 5, false), text_of(w.contents()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
  }
  {
    // A range whose first records are not valid: the valid ones in their
    // own cycles' slots.
    bp_scratch_dir dir;
    opened o(s.s, nullptr, nullptr, dir.path());
    write_cache a(s.s, 3), b(s.s, 5);
    fill(&a, &rng, 4, 1);
    fill(&b, &rng, 2, 2);
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 3, &a.w), nullptr);
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 5, &b.w), nullptr);
    bp_index_disk_cache_buffer_t *buffer = bp_index_disk_cache_buffer_create(s.s, 6);
    ASSERT_EQ(bp_index_disk_cache_read_buffer(o.c, nullptr, 1, 6, buffer), nullptr);
    // The range starts at cycle 1, so cycle 3 belongs in slot 2 and cycle 5 in slot 4. Packing the
    // valid records together would put them in slots 0 and 1.
    std::vector<std::string> want{"", "", text_of(a.contents()), "", text_of(b.contents()), ""};
    for (uint32_t i = 0; i < 6; i++) {
      bp_disk_cache_cycle_t d;
      bp_index_disk_cache_buffer_load_cycle(buffer, nullptr, i, kExpect, &d);
      EXPECT_EQ(text_of(d), want[i]) << i;
      EXPECT_EQ(d.order, 0u);
      bp_disk_cache_cycle_finalise(&d);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
    bp_index_disk_cache_buffer_destroy(buffer);
  }
}

// The last consumption deletes the file and syncs its folder: a power cut
// after it leaves no file whose records the next open would merge again.
// (The cut is the power loss at a write to another file.)
TEST(IndexDiskCache, AConsumedFileStaysGoneAfterAPowerCut) {
  cycle_settings s;
  bp_scratch_dir dir;
  std::mt19937_64 rng(6);
  write_cache w(s.s, 0);
  fill(&w, &rng, 10, 3);
  {
    opened o(s.s, nullptr, nullptr, dir.path());
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 0, &w.w), nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.file("index_cache.dat")));
  fault_plan p;
  p.mode = FAULT_POWER_LOSS;
  p.target = FAULT_AT_WRITE;
  p.n = 1;
  p.durable_root = dir.path();
  const std::string other = dir.file("other");
  // The child does the consuming and is stopped by the cut, while the parent lives on to look at
  // the folder. Codes 20 and 21 tell a wrong load from a file that was not deleted.
  const int rc = fault_run_child(p, [&] {
    int code = 0;
    {
      opened o(s.s, nullptr, nullptr, dir.path());
      if (load(o.c, nullptr, 0, false) != text_of(w.contents())) code = 20;
      if (std::filesystem::exists(dir.file("index_cache.dat"))) code = 21;
    }
    file_t *f = nullptr;
    // Skipped when a check above failed, so the child returns that code and does not stop at the
    // cut. Unbuffered, so the write happens in file_write and not later at the close.
    if (code == 0 && file_open(&f, other.c_str(), FILE_CREATE | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED) == nullptr) {
      es_free(file_write(f, "x", 1, nullptr));
      es_free(file_close(f));
    }
    return code;
  });
  // Any other result means the cut never came, and the check of the folder below would prove
  // nothing.
  ASSERT_EQ(rc, FAULT_CHILD_STOPPED);
  EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
}

TEST(IndexDiskCache, HeadersPythonWrote) {
  cycle_settings s;
  bp_scratch_dir dir;
  bool ok = false;
  cycle_python_script(script(), "write " + dir.path(), &ok);
  ASSERT_TRUE(ok);
  struct row {
    const char *file;
    int32_t code;      // 0: opens
    bool deleted;      // opened empty, the file gone
  };
  for (const row &c : {row{"bad_md5.dat", 0, true}, row{"short.dat", 0, true}, row{"flag2.dat", 0, true},
                       row{"small.dat", 0, true}, row{"format3.dat", 10004, false}}) {
    std::string one = dir.file("one");
    // The cache opens a fixed file name, so each row gets an emptied folder holding only its own
    // header file.
    std::filesystem::remove_all(one);
    std::filesystem::create_directory(one);
    std::filesystem::copy_file(dir.file(c.file), one + "/index_cache.dat");
    bp_captured_log log;
    bp_index_disk_cache_t *cache = nullptr;
    bp_statistics_t *stats = nullptr;
    // Fresh for each row and never told of the copied file, which is why dropping that file takes
    // the count below zero.
    bp_statistics_create(&stats);
    // Called directly because the opened helper expects success, while format 3 must fail here,
    // leave its file alone and hand back no cache.
    error_stack_t *e = bp_index_disk_cache_open(s.s, stats, log.log(), (one + "/").c_str(), &cache);
    // A file dropped gives back the bytes its creation counted.
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK),
              c.deleted ? -static_cast<int64_t>(std::filesystem::file_size(dir.file(c.file))) : 0)
        << c.file;
    bp_statistics_destroy(stats);
    EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), c.code) << c.file;
    es_free(e);
    EXPECT_EQ(!std::filesystem::exists(one + "/index_cache.dat"), c.deleted) << c.file;
    if (c.deleted) {
      EXPECT_TRUE(log.has("The index disk cache is corrupt. Fixed.")) << c.file << ": " << log.text();
      ASSERT_NE(cache, nullptr);
      EXPECT_TRUE(bp_index_disk_cache_is_empty(cache));
      es_free(bp_index_disk_cache_destroy(cache, nullptr));
    } else {
      EXPECT_EQ(cache, nullptr);
    }
  }
}

TEST(IndexDiskCache, RecordsPythonWroteAreDroppedUnlessWhole) {
  cycle_settings s;
  bp_scratch_dir dir;
  bool ok = false;
  std::string statuses = cycle_python_script(script(), "write " + dir.path(), &ok);
  ASSERT_TRUE(ok);
  std::filesystem::copy_file(dir.file("records.dat"), dir.file("index_cache.dat"));
  bp_captured_log log;
  opened o(s.s, nullptr, log.log(), dir.path());
  ASSERT_NE(o.c, nullptr);
  std::string got;
  for (uint32_t k = 0; k < 10; k++) {
    std::string before = log.text();
    std::string entries = load(o.c, log.log(), k, false);
    // The log must have grown during this load and name this cycle. Empty text alone would not do,
    // since a good record may be empty too.
    bool dropped = log.text().size() > before.size() &&
                   log.text().find("Index disk cache cycle " + std::to_string(k) + " is corrupt.") != std::string::npos;
    EXPECT_TRUE(!dropped || entries.empty()) << k;
    // Built in the form of the script's own status lines, so the final comparison checks all ten
    // verdicts at once.
    got += "s " + std::to_string(k) + (dropped ? " corrupt\n" : " good\n");
    if (k == 0) {
      EXPECT_EQ(entries, "n " + std::to_string(kTop | 5) + " 7\nn " + std::to_string(kTop | 6) + " 8\nd " +
                             std::to_string(kTop | 9) + " 3\n");
    }
  }
  EXPECT_EQ(got, statuses);
  // Dropped records count as consumed, so after the tenth load none is valid and the file is gone.
  EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
}

TEST(IndexDiskCache, AFileLongerThanAnyIndexIsDroppedUnread) {
  cycle_settings s;
  bp_scratch_dir dir;
  {
    opened o(s.s, nullptr, nullptr, dir.path());
    write_cache w(s.s, 0);
    std::mt19937_64 rng(2);
    fill(&w, &rng, 3, 0);
    ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, 0, &w.w), nullptr);
  }
  // Sparse: a good header before 2^26 + 1 record slots.
  uint64_t r = std::filesystem::file_size(dir.file("index_cache.dat")) / 2;
  // One slot for the header and 2^26 + 1 for records. At 1400 bytes a slot this is about 94 GB in
  // length, with next to nothing stored where the file system keeps holes.
  std::filesystem::resize_file(dir.file("index_cache.dat"), ((uint64_t{1} << 26) + 2) * r);
  bp_captured_log log;
  opened o(s.s, nullptr, log.log(), dir.path());
  ASSERT_NE(o.c, nullptr);
  EXPECT_TRUE(log.has("The index disk cache is corrupt. Fixed.")) << log.text();
  EXPECT_TRUE(bp_index_disk_cache_is_empty(o.c));
  EXPECT_FALSE(std::filesystem::exists(dir.file("index_cache.dat")));
}

TEST(IndexDiskCache, HostileFilesNeverAssert) {
  cycle_settings s;
  std::mt19937_64 rng(1105);
  // A good file to cut and flip, and pure noise.
  std::vector<uint8_t> good;
  {
    bp_scratch_dir dir;
    opened o(s.s, nullptr, nullptr, dir.path());
    // Skipping cycle 1 puts an empty gap record into the good file, which then has four records.
    for (uint32_t k : {0u, 2u, 3u}) {
      write_cache w(s.s, k);
      fill(&w, &rng, 30, 10);
      ASSERT_EQ(bp_index_disk_cache_save_write_cache(o.c, nullptr, k, &w.w), nullptr);
    }
    es_free(bp_index_disk_cache_destroy(o.c, nullptr));
    // Keeps the destructor from destroying the cache again.
    o.c = nullptr;
    good = bp_read_bytes(dir.file("index_cache.dat"));
  }
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> bytes = good;
    if (round % 3 == 0) {
      // Any length from 0 to the full size, so an empty file and an uncut one both occur.
      bytes.resize(rng() % (good.size() + 1));
    } else if (round % 3 == 1) {
      // Flips one to seven bytes. The XOR value is never 0, so each step changes the byte it hits.
      for (int i = 0; i < 1 + round % 7; i++) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    } else {
      bytes.resize(rng() % 8000);
      for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    }
    bp_scratch_dir dir;
    bp_write_bytes(dir.file("index_cache.dat"), bytes);
    bp_index_disk_cache_t *c = nullptr;
    error_stack_t *e = bp_index_disk_cache_open(s.s, nullptr, nullptr, (dir.path() + "/").c_str(), &c);
    if (e != nullptr) {
      // An unknown format is the one error an open may give here; other damage must be dropped and
      // the cache opened.
      EXPECT_EQ(es_get_code(e), 10004) << round;
      es_free(e);
      continue;
    }
    bp_index_disk_cache_buffer_t *buffer = bp_index_disk_cache_buffer_create(s.s, 4);
    // Damaged records in the range must not fail the read; they come out of the buffer as cycles
    // within the capacity checked below.
    ASSERT_EQ(bp_index_disk_cache_read_buffer(c, nullptr, 2, 4, buffer), nullptr);
    for (uint32_t i = 0; i < 4; i++) {
      bp_disk_cache_cycle_t d;
      bp_index_disk_cache_buffer_load_cycle(buffer, nullptr, i, kExpect, &d);
      EXPECT_LE(bp_disk_cache_cycle_get_count(&d), bp_index_write_cache_max_capacity(s.s));
      bp_disk_cache_cycle_finalise(&d);
    }
    bp_index_disk_cache_buffer_destroy(buffer);
    // Runs past the good file's four records and over those the range read consumed. Damage, a
    // missing record and a consumed one must all load without an error.
    for (uint32_t k = 0; k < 8; k++) {
      bp_disk_cache_cycle_t d;
      error_stack_t *le = bp_index_disk_cache_load_cycle(c, nullptr, k, kExpect, false, &d);
      EXPECT_EQ(le, nullptr);
      es_free(le);
      if (le == nullptr) bp_disk_cache_cycle_finalise(&d);
    }
    // No file opened here is expected to hold more than four records, so cycles 0 to 7 cover them,
    // and damaged records must not stay valid.
    EXPECT_TRUE(bp_index_disk_cache_is_empty(c));
    es_free(bp_index_disk_cache_destroy(c, nullptr));
  }
}

}  // namespace
