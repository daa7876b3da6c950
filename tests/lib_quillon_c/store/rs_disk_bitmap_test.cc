// rs_disk_bitmap: runs against a std::vector<bool> model with the counts
// equal to the bits, the file layouts against Python's struct and hashlib,
// repairs of damaged runs and counts files, names that do not fit, and run
// writes and flushes under every fault at every write and sync.
#include "lib_quillon_c/store/rs_disk_bitmap.h"

#include <gtest/gtest.h>

#include <random>

#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// Exercises a bitmap that lives in two files, `.dat` for the runs and `_counts.dat` for how many
// bits each run has set. A test builds its expected bits as a std::vector<bool>, copies them into
// an in-memory run with set_bits, writes that run by index, and compares what a later read returns
// through bits_of. Handles are held in `opened`, whose destructor closes them, so the inner braces
// matter: they end a handle's life before the test reads, damages or replaces the files behind it.
// Where a test needs the close earlier, or must not have one, it sets `b` to null itself.
const uint64_t kBits = 256;  // 32-byte runs, 48-byte records

struct opened {
  disk_bitmap_t *b = nullptr;
  bool created = false, torn = false;
  uint64_t growth = 0;
  store_log log;
  int32_t open(const std::string &name, bool fill = false, uint64_t bits = kBits, bool direct = false) {
    return store_code(rs_disk_bitmap_open(name.c_str(), bits, fill, direct, nullptr, log.get(), &b,
                                          &created, &torn, &growth));
  }
  // An error from this close is freed and not reported, so a test that cares about what the close
  // wrote has to look at the files afterwards.
  ~opened() {
    if (b != nullptr) es_free(rs_disk_bitmap_close(b, nullptr, nullptr));
  }
};

std::vector<bool> bits_of(const rs_bitmap_t *r) {
  std::vector<bool> v(rs_bitmap_size(r));
  for (uint64_t i = 0; i < v.size(); i++) v[i] = rs_bitmap_test(r, i);
  return v;
}

void set_bits(rs_bitmap_t *r, const std::vector<bool> &v) {
  for (uint64_t i = 0; i < v.size(); i++) {
    if (v[i])
      rs_bitmap_set(r, i);
    else
      rs_bitmap_clear(r, i);
  }
}

uint64_t ones(const std::vector<bool> &v) { return std::count(v.begin(), v.end(), true); }

TEST(DiskBitmap, CreateOpensEmptyWithACountsFileOfOneMd5) {
  store_temp_dir dir;
  std::string name = dir.file("b");
  opened o;
  ASSERT_EQ(o.open(name), 0);
  EXPECT_TRUE(o.created);
  // The growth is the 16 bytes of the counts file alone, since the data file starts at 0 bytes.
  EXPECT_EQ(o.growth, 16u);
  EXPECT_EQ(store_file_size(name + ".dat"), 0u);
  EXPECT_EQ(store_file_size(name + "_counts.dat"), 16u);
  EXPECT_TRUE(store_python_true("import hashlib; print(open('" + name +
                                "_counts.dat','rb').read()==hashlib.md5(b'').digest())"));
  // A record ends in a 16-byte MD5, so 528 bytes leave 512 for bits, which is 4096. A record
  // shorter than the MD5 gives 0 instead of wrapping below zero.
  EXPECT_EQ(rs_disk_bitmap_bits_per_record(528), 4096u);
  EXPECT_EQ(rs_disk_bitmap_bits_per_record(15), 0u);
}

TEST(DiskBitmap, DirectIoOnlyForSectorRecords) {
  store_temp_dir dir;
  opened a, c;
  // 4096 bits are 512 bytes, and the MD5 brings the record to 528, not a multiple of 512. The
  // request for direct I/O is then dropped without failing the open.
  ASSERT_EQ(a.open(dir.file("a"), false, 4096, true), 0);  // 528-byte records
  EXPECT_FALSE(a.b->runs->direct);
  // 8064 bits are 1008 bytes, plus 16 is 1024, exactly two 512-byte sectors, so direct I/O stays
  // on.
  ASSERT_EQ(c.open(dir.file("c"), false, 8064, true), 0);  // 1024-byte records
  EXPECT_TRUE(c.b->runs->direct);
}

TEST(DiskBitmap, RandomRunsMatchTheModelAndTheCounts) {
  store_temp_dir dir;
  std::string name = dir.file("m");
  // The fixed seed replays the same steps on every run, so a failing index can be reproduced.
  std::mt19937_64 rng(4);
  std::vector<std::vector<bool>> model;
  for (int round = 0; round < 8; round++) {
    opened o;
    // The fill alternates between rounds on the same files. It applies to runs created during the
    // round; those from earlier rounds must keep their bits.
    bool fill = round % 2;
    ASSERT_EQ(o.open(name, fill), 0);
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    for (int step = 0; step < 60; step++) {
      uint64_t index = rng() % 20;
      if (rng() % 3 == 0) {
        uint64_t growth = 0;
        // A read past the end also extends the file, up to and including `index`, so the model
        // grows to index + 1 default runs before the comparison.
        STORE_OK(rs_disk_bitmap_read_run(o.b, run, index, nullptr, o.log.get(), &growth));
        while (model.size() <= index) model.push_back(std::vector<bool>(kBits, fill));
        ASSERT_EQ(bits_of(run), model[index]) << index;
      } else {
        std::vector<bool> v(kBits);
        for (size_t i = 0; i < v.size(); i++) v[i] = rng() % 3 == 0;
        set_bits(run, v);
        uint64_t growth = 0;
        // A write past the end fills only the gap with default runs. With 3 runs and index 6, runs
        // 3 to 5 become default and run 6 takes `v`.
        STORE_OK(rs_disk_bitmap_write_run_extend(o.b, run, index, nullptr, &growth));
        while (model.size() < index) model.push_back(std::vector<bool>(kBits, fill));
        if (model.size() == index) model.push_back(v);
        model[index] = v;
      }
      ASSERT_EQ(rs_disk_bitmap_run_count(o.b), model.size());
      // All counts are compared after each step, not just the touched one, so a wrong count for a
      // gap run shows at once.
      for (uint64_t i = 0; i < model.size(); i++)
        ASSERT_EQ(rs_disk_bitmap_run_set_count(o.b, i), ones(model[i])) << i;
      // Flushes come after steps 19, 39 and 59, leaving stretches in which reads and counts must
      // be right before a flush.
      if (step % 20 == 19) STORE_OK(rs_disk_bitmap_flush(o.b, nullptr, o.log.get()));
    }
    rs_bitmap_destroy(run);
    // The log belongs to this round's handle, so this covers the reopening of what the previous
    // round closed as well as the reads.
    EXPECT_FALSE(o.log.logged("corrupt"));
  }
  // The data file is the runs and their MD5s, the counts file the counts.
  std::string prog = "import struct,hashlib; d=open('" + name + ".dat','rb').read(); c=open('" + name +
                     "_counts.dat','rb').read(); n=len(d)//48; "
                     "print(len(d)%48==0 and len(c)==8*n+16 and "
                     "all(hashlib.md5(d[48*i:48*i+32]).digest()==d[48*i+32:48*i+48] and "
                     "struct.unpack_from('<Q',c,8*i)[0]==bin(int.from_bytes(d[48*i:48*i+32],'big')).count('1') "
                     "for i in range(n)) and hashlib.md5(c[:-16]).digest()==c[-16:])";
  // The last handle was closed when the loop body ended, so Python sees the final files. The byte
  // order given to int.from_bytes does not matter, because only the number of ones is taken.
  EXPECT_TRUE(store_python_true(prog));
}

TEST(DiskBitmap, ReadingPastTheEndWritesDefaultRuns) {
  store_temp_dir dir;
  std::string name = dir.file("e");
  opened o;
  ASSERT_EQ(o.open(name), 0);
  rs_bitmap_t *run = rs_bitmap_create(kBits);
  uint64_t growth = 0;
  STORE_OK(rs_disk_bitmap_read_run(o.b, run, 5, nullptr, o.log.get(), &growth));
  // Reading index 5 creates runs 0 to 5. Each adds a 48-byte record and an 8-byte count, 336 bytes
  // in all; the counts file's MD5 was already there.
  EXPECT_EQ(growth, 6 * (48u + 8));
  EXPECT_EQ(rs_bitmap_count(run), 0u);
  EXPECT_EQ(rs_disk_bitmap_run_count(o.b), 6u);
  rs_bitmap_destroy(run);
}

TEST(DiskBitmap, DamagedRunsAndCountsAreRepaired) {
  store_temp_dir dir;
  std::string name = dir.file("r");
  std::vector<bool> v(kBits);
  // Sets bits 0, 5, ... 255, which is 52 of the 256.
  for (size_t i = 0; i < v.size(); i++) v[i] = i % 5 == 0;
  {
    opened o;
    ASSERT_EQ(o.open(name), 0);
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    set_bits(run, v);
    uint64_t growth = 0;
    for (uint64_t i = 0; i < 3; i++) STORE_OK(rs_disk_bitmap_write_run_extend(o.b, run, i, nullptr, &growth));
    rs_bitmap_destroy(run);
  }
  auto data = store_read_file(name + ".dat");
  auto counts = store_read_file(name + "_counts.dat");
  // A flipped bit in run 2 (bit 27, clear before): repaired with the bits
  // it holds, valid on disk again.
  auto bad = data;
  // Records are 48 bytes, so this is byte 3 of the third one. Its stored MD5 is left alone and no
  // longer matches.
  bad[2 * 48 + 3] ^= 1;
  store_write_file(name + ".dat", bad);
  {
    opened o;
    // Opened with a fill of ones on purpose: a repair that fell back to the default run would
    // count 256, while keeping the held bits counts 52 + 1 = 53.
    ASSERT_EQ(o.open(name, true), 0);
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    uint64_t growth = 0;
    STORE_OK(rs_disk_bitmap_read_run(o.b, run, 2, nullptr, o.log.get(), &growth));
    EXPECT_TRUE(o.log.logged("Checksum mismatch \"" + name + ".dat\", run 2 repaired with the bits it holds.",
                             LOG_LEVEL_WARNING));
    uint64_t want = 1;  // the flipped bit
    for (bool b : v) want += b;
    EXPECT_EQ(rs_bitmap_count(run), want);
    EXPECT_EQ(rs_disk_bitmap_run_set_count(o.b, 2), want);
    rs_bitmap_destroy(run);
  }
  auto after = store_read_file(name + ".dat");
  // Run 2 starts at 2 * 48 = 96 and its MD5 at 96 + 32 = 128. The handle is closed by now, so the
  // repair is checked on disk.
  EXPECT_TRUE(sf_md5_check(&after[96], 32, &after[128]));
  // Puts the intact runs back, so that the cases below differ only in their counts file.
  store_write_file(name + ".dat", data);
  struct {
    const char *what;
    std::vector<unsigned char> file;  // empty with missing: deleted
    bool missing;
    const char *logged;
  } cases[] = {
      {"missing", {}, true, "new file created."},
      {"23 bytes", std::vector<unsigned char>(counts.begin(), counts.begin() + 23), false, "corrupt."},
      {"fewer counts than runs", {}, false, "corrupt."},
      {"flipped count", counts, false, "corrupt."},
  };
  // Two counts (of three runs) with a valid MD5.
  cases[2].file.assign(counts.begin(), counts.begin() + 16);
  // 16 bytes of counts and 16 of MD5. The seal is made valid, so only the comparison with the
  // number of runs can reject this file.
  cases[2].file.resize(32);
  sf_md5_buffer(cases[2].file.data(), 16, &cases[2].file[16]);
  // Changes the first count without sealing the file again, so the MD5 no longer matches.
  cases[3].file[0] ^= 2;
  for (auto &c : cases) {
    if (c.missing)
      unlink((name + "_counts.dat").c_str());
    else
      store_write_file(name + "_counts.dat", c.file);
    opened o;
    ASSERT_EQ(o.open(name), 0) << c.what;
    EXPECT_TRUE(o.log.logged(c.logged, LOG_LEVEL_WARNING)) << c.what;
    for (uint64_t i = 0; i < 3; i++) EXPECT_EQ(rs_disk_bitmap_run_set_count(o.b, i), ones(v)) << c.what;
    // Closed by hand because the file is compared right after. The pointer is then cleared, or the
    // destructor would close the same handle again.
    es_free(rs_disk_bitmap_close(o.b, nullptr, nullptr));
    o.b = nullptr;
    EXPECT_EQ(store_read_file(name + "_counts.dat"), counts) << c.what;
  }
  // More counts than runs is accepted as it is.
  auto more = counts;
  // From 40 bytes, this strips the MD5 to leave 24, adds one zero count for 32, then makes room
  // for the new MD5 at 48. The hash has to come last, as it covers all four counts.
  more.resize(counts.size() - 16);
  more.resize(more.size() + 8, 0);
  more.resize(more.size() + 16);
  sf_md5_buffer(more.data(), more.size() - 16, &more[more.size() - 16]);
  store_write_file(name + "_counts.dat", more);
  opened o;
  ASSERT_EQ(o.open(name), 0);
  EXPECT_FALSE(o.log.logged("corrupt"));
  // The surplus count stays in the table, so the table can be longer than the three runs in the
  // data file.
  EXPECT_EQ(array_count(o.b->table), 4u);
}

TEST(DiskBitmap, RandomCountsFilesAreRebuiltOrAccepted) {
  store_temp_dir dir;
  std::string name = dir.file("z");
  std::vector<uint64_t> want;
  {
    opened o;
    ASSERT_EQ(o.open(name), 0);
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    for (uint64_t i = 0; i < 5; i++) {
      rs_bitmap_clear_all(run);
      rs_bitmap_set_range(run, 0, 10 * i + 1);
      uint64_t growth = 0;
      STORE_OK(rs_disk_bitmap_write_run_extend(o.b, run, i, nullptr, &growth));
      // The expected counts are 1, 11, 21, 31 and 41, all different, so counts assigned to the
      // wrong run would be noticed.
      want.push_back(10 * i + 1);
    }
    rs_bitmap_destroy(run);
  }
  std::mt19937_64 rng(12);
  auto good = store_read_file(name + "_counts.dat");
  for (int round = 0; round < 300; round++) {
    std::vector<unsigned char> bytes = good;
    if (round % 3 == 0) {
      // Lengths run from 0 to 119 around the proper 56 (five counts and an MD5), so empty, cut and
      // overlong files all occur.
      bytes.resize(rng() % 120);
      for (auto &b : bytes) b = static_cast<unsigned char>(rng());
    } else {
      // The XOR value is 1 to 255, never 0, so the chosen byte really changes.
      bytes[rng() % bytes.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
      if (round % 3 == 2) {  // re-sealed: only the counts' meaning can be wrong
        sf_md5_buffer(bytes.data(), bytes.size() - 16, &bytes[bytes.size() - 16]);
      }
    }
    store_write_file(name + "_counts.dat", bytes);
    opened o;
    ASSERT_EQ(o.open(name), 0) << round;
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    for (uint64_t i = 0; i < 5; i++) {
      // Accepted counts are within the run's bits; rebuilt ones are exact.
      uint64_t c = rs_disk_bitmap_run_set_count(o.b, i);
      // A sealed file with a plausible wrong count can be accepted, such as 1 turned into 200. One
      // turned into 257 exceeds the run's 256 bits and must not come through.
      EXPECT_LE(c, kBits) << round;
      if (o.log.logged("corrupt")) {
        EXPECT_EQ(c, want[i]) << round;
      }
    }
    rs_bitmap_destroy(run);
  }
}

TEST(DiskBitmap, NamesThatDoNotFitAreRefused) {
  store_temp_dir dir;
  // "_counts.dat" is 11 characters, so this length brings the longer of the two file names to 4097
  // characters; one more is refused below.
  std::string name = dir.file(std::string(4097 - 11 - dir.path().size() - 1, 'n'));
  opened fits;
  EXPECT_NE(fits.open(name), 0);  // too long for the file system, but not refused as a name
  std::string longer = name + "x";
  disk_bitmap_t *b = nullptr;
  bool created = false, torn = false;
  uint64_t growth = 0;
  error_stack_t *es = rs_disk_bitmap_open(longer.c_str(), kBits, false, false, nullptr, nullptr, &b,
                                          &created, &torn, &growth);
  EXPECT_NE(store_texts(es).find("Disk bitmap name too long"), std::string::npos);
  bool exists = true;
  EXPECT_EQ(store_code(rs_disk_bitmap_exists(longer.c_str(), nullptr, nullptr, &exists)), -1);
}

TEST(DiskBitmap, RenameCompletesAHalfDoneRename) {
  store_temp_dir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  {
    opened o;
    ASSERT_EQ(o.open(a), 0);
  }
  // Moves the data file behind the library's back, leaving `a` with only its counts file and `b`
  // with only its data file.
  ASSERT_EQ(rename((a + ".dat").c_str(), (b + ".dat").c_str()), 0);  // a stop after the data
  bool moved = false;
  STORE_OK(rs_disk_bitmap_rename(a.c_str(), b.c_str(), nullptr, nullptr, true, &moved));
  EXPECT_TRUE(moved);
  EXPECT_EQ(store_file_size(b + "_counts.dat"), 16u);
  EXPECT_EQ(store_file_size(a + "_counts.dat"), UINT64_MAX);
  {
    opened o;
    // Opening `a` again creates a fresh pair, so source and destination both exist and the next
    // rename has to refuse.
    ASSERT_EQ(o.open(a), 0);
  }
  EXPECT_NE(store_texts(rs_disk_bitmap_rename(a.c_str(), b.c_str(), nullptr, nullptr, false, &moved))
                .find("both exist."),
            std::string::npos);
}

// Runs written and flushed, written again and left unflushed: after any
// fault, each run reads old, new or default bits and every count equals
// its run's bits.
TEST(DiskBitmap, RunWritesAndFlushSurviveEveryFault) {
  store_temp_dir dir;
  std::string base = dir.file("base"), work = dir.file("work");
  std::vector<std::vector<bool>> old_runs(4, std::vector<bool>(kBits)), new_runs;
  {
    opened o;
    ASSERT_EQ(o.open(base), 0);
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    for (uint64_t i = 0; i < 4; i++) {
      for (uint64_t k = 0; k < kBits; k++) old_runs[i][k] = (k + i) % 3 == 0;
      set_bits(run, old_runs[i]);
      uint64_t growth = 0;
      ASSERT_EQ(store_code(rs_disk_bitmap_write_run_extend(o.b, run, i, nullptr, &growth)), 0);
    }
    rs_bitmap_destroy(run);
  }
  new_runs = old_runs;
  for (uint64_t i = 0; i < 7; i++) {
    if (new_runs.size() <= i) new_runs.push_back(std::vector<bool>(kBits));
    // For run 5 the factor is 7, so all its bits are set; the other runs have every seventh bit
    // set. Runs 4 to 6 have no old contents.
    for (uint64_t k = 0; k < kBits; k++) new_runs[i][k] = (k * (i + 2)) % 7 == 0;
  }
  // Returns codes instead of using test assertions, since it is run under injected faults: 11 when
  // the open fails, 10 when a write or flush does, 0 otherwise. After a failure the remaining
  // writes are skipped.
  auto scenario = [&] {
    opened o;
    if (o.open(work) != 0) return 11;
    rs_bitmap_t *run = rs_bitmap_create(kBits);
    int rc = 0;
    for (uint64_t i : {1, 5, 0}) {  // run 5 extends past runs 4 (default)
      set_bits(run, new_runs[i]);
      uint64_t growth = 0;
      if (rc == 0 && store_code(rs_disk_bitmap_write_run_extend(o.b, run, i, nullptr, &growth)) != 0) rc = 10;
    }
    if (rc == 0 && store_code(rs_disk_bitmap_flush(o.b, nullptr, nullptr)) != 0) rc = 10;
    // These come after the flush: run 2 replaces old bits and run 6 extends the file by one. The
    // next open has to bring their counts into line with the bits.
    for (uint64_t i : {2, 6}) {
      set_bits(run, new_runs[i]);
      uint64_t growth = 0;
      if (rc == 0 && store_code(rs_disk_bitmap_write_run_extend(o.b, run, i, nullptr, &growth)) != 0) rc = 10;
    }
    rs_bitmap_destroy(run);
    // Stop without closing: the last writes were never flushed.
    es_free(rs_array_file_free(o.b->runs, nullptr, nullptr));
    // Keeps the destructor from closing the bitmap, which would defeat the stop and use the array
    // file freed above.
    o.b = nullptr;
    return rc;
  };
  auto reset = [&] {
    system(("cp " + base + ".dat " + work + ".dat; cp " + base + "_counts.dat " + work + "_counts.dat").c_str());
  };
  reset();
  // A run without faults gives the number of writes and syncs, which bounds the loop over `n`. It
  // changes the work files, hence the reset before each planned fault.
  fault_counts counts = fault_count(scenario);
  ASSERT_GT(counts.writes, 5u);
  ASSERT_GT(counts.syncs, 0u);
  std::vector<bool> zero(kBits, false);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.syncs;
    for (uint64_t n = 1; n <= total; n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.error = n % 2 ? EIO : ENOSPC;
        reset();
        // Codes 10 and 11 are fine here, as a fault may make the scenario fail; only a negative
        // result, a child that died, ends the test.
        int rc = fault_run_child(p, scenario);
        std::string what = fault_plan_text(p);
        ASSERT_GE(rc, 0) << what << ": died";
        opened o;
        ASSERT_EQ(o.open(work), 0) << what;
        rs_bitmap_t *run = rs_bitmap_create(kBits);
        uint64_t runs = rs_disk_bitmap_run_count(o.b);
        // The counts as opened, before any read could correct them.
        std::vector<uint64_t> at_open;
        for (uint64_t i = 0; i < runs; i++) at_open.push_back(rs_disk_bitmap_run_set_count(o.b, i));
        for (uint64_t i = 0; i < runs; i++) {
          uint64_t growth = 0;
          STORE_OK(rs_disk_bitmap_read_run(o.b, run, i, nullptr, o.log.get(), &growth));
          std::vector<bool> got = bits_of(run);
          // Whole, or a power cut's torn write: the new run's first bytes
          // over what the run held.
          std::vector<std::vector<bool>> states = {zero};
          if (i < new_runs.size()) states.push_back(new_runs[i]);
          if (i < old_runs.size()) states.push_back(old_runs[i]);
          bool allowed = false;
          for (const auto &brought : states)
            for (const auto &left : states)
              for (size_t cut = 0; cut <= kBits && !allowed; cut += 8) {
                bool same = true;
                // `cut` moves in whole bytes. 0 accepts `left` entire and 256 accepts `brought`
                // entire; a value between, such as 64 for eight bytes of one over the rest of the
                // other, passes only after a power loss.
                for (size_t b = 0; same && b < kBits; b++) same = got[b] == (b < cut ? brought[b] : left[b]);
                allowed = same && (cut == 0 || cut == kBits || mode == FAULT_POWER_LOSS);
              }
          EXPECT_TRUE(allowed) << what << ": run " << i;
          // Compares the count taken at open with the bits read later, so even a torn run must
          // have been counted by what it really holds.
          EXPECT_EQ(at_open[i], ones(got)) << what << ": run " << i;
        }
        rs_bitmap_destroy(run);
      }
    }
  }
}

}  // namespace
