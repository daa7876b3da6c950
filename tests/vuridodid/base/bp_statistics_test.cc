// Vuridodid statistics: names and numbers, negative counters, the
// histogram bands against their stated ranges, adds from many threads
// against a std::atomic model, and the statistics file (layout checked by
// Python's struct and hashlib, damaged and mis-counted files, growth).
#include "vuridodid/lib/base/bp_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The start-up call runs as a namespace-scope initialiser, before gtest starts the tests. Its
// result is not read again here.
const bool kStarted = bp_test_start_library();

// Each TEST_F gets its own object with counters at 0, so tests can check absolute values and need
// not clean up after one another.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override { bp_statistics_create(&s_); }
  void TearDown() override { bp_statistics_destroy(s_); }
  bp_statistics_t *s_ = nullptr;
};

// The buffer is read only when the lookup returns non-zero, so a refused number gives "(none)" and
// not uninitialised bytes. The result is copied into the returned string before the local buffer
// goes away.
std::string name(uint32_t number) {
  char buffer[BP_STATISTICS_NAME_SIZE];
  return bp_statistics_name(number, buffer) != 0 ? buffer : "(none)";
}

// A statistics file of the given counters, its trailer the MD5 of the rest.
std::vector<uint8_t> statistics_file(uint32_t n, const std::vector<int64_t> &values) {
  // Four bytes of count, eight per counter, sixteen of MD5: 482 counters make 4 + 3856 + 16 = 3876
  // bytes. Widening n keeps the product in 64 bits, and the vector starts zeroed, so counters
  // without a given value are stored as 0.
  std::vector<uint8_t> f(4 + 8 * uint64_t{n} + 16);
  // Shifting byte by byte gives little-endian order on any host. 482 is 0x1E2 and becomes E2 01 00
  // 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(n >> (8 * i));
  // The loop stops at the shorter of n and the values. The cast to unsigned comes before the shift
  // so that a negative counter is written as its two's complement bytes; -1 becomes eight FF
  // bytes.
  for (uint32_t k = 0; k < n && k < values.size(); ++k)
    for (int i = 0; i < 8; ++i) f[4 + 8 * k + i] = static_cast<uint8_t>(static_cast<uint64_t>(values[k]) >> (8 * i));
  // The digest must be taken after the count and counters are in place. A test that edits those
  // bytes later has to compute it again, unless it wants the checksum to fail.
  sf_md5_buffer(f.data(), f.size() - 16, f.data() + f.size() - 16);
  return f;
}

// Going from number to name and back also shows that no two numbers share a name: the lookup could
// return only one of them, and the other would fail.
TEST(BpStatisticsNames, EveryNumberRoundTrips) {
  for (uint32_t number = 0; number < BP_STAT_COUNT; ++number) {
    std::string n = name(number);
    ASSERT_NE(n, "(none)") << number;
    uint32_t back = bp_statistics_id_by_name(n.c_str());
    // The array BP_STAT_BLOB_STITCH_COUNT[i] and the single counter 479
    // share their stem but not their names.
    EXPECT_EQ(back, number) << n;
  }
  // The fragmentation cells form 22 rows of 10, stored row by row from 178. Cell [2][3] is 178 + 2
  // * 10 + 3 = 201, and the last cell [21][9] is 178 + 210 + 9 = 397.
  EXPECT_EQ(name(201), "BP_STAT_FRAGMENTATION[2][3]");
  EXPECT_EQ(name(178), "BP_STAT_FRAGMENTATION[0][0]");
  EXPECT_EQ(name(397), "BP_STAT_FRAGMENTATION[21][9]");
  EXPECT_EQ(name(409), "BP_STAT_BLOB_SIZE[0]");
  EXPECT_EQ(name(462), "BP_STAT_BLOB_STITCH_COUNT[7]");
  EXPECT_EQ(name(479), "BP_STAT_BLOB_STITCH_COUNT");
  EXPECT_EQ(name(481), "BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT");
  // 482 is BP_STAT_COUNT, one past the last counter, so it has no name. The name lookup returns
  // the same number to say that it found nothing, as checked below.
  EXPECT_EQ(name(482), "(none)");
  EXPECT_EQ(name(100000), "(none)");
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_BLOB_STITCH_COUNT"), 479u);
  // The lookup ignores case, and it accepts the subscripts of a two-dimensional cell.
  EXPECT_EQ(bp_statistics_id_by_name("bp_stat_fragmentation[2][3]"), 201u);
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_NO_SUCH"), 482u);
  // The length leaves out the terminating zero, as std::string::size() does, so a buffer for the
  // longest name needs one byte more.
  EXPECT_EQ(bp_statistics_longest_name(), std::string("BP_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT").size());
}

// Subtracting may leave a counter below 0, while setting clips at 0. The warning and
// BP_STAT_NEGATIVE_COUNT react to the step from non-negative to negative, not to each further
// subtraction.
TEST_F(Stats, NegativeCountersAreLoggedOnceAndCounted) {
  bp_captured_log log;
  bp_statistics_add(s_, log.log(), 7, 3);
  // 3 - 5 = -2 crosses zero, so it logs one line and counts one negative. The next subtraction, -2
  // - 5 = -7, starts below zero and does neither.
  EXPECT_EQ(bp_statistics_subtract(s_, log.log(), 7, 5), -2);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_NEGATIVE_COUNT), 1);
  EXPECT_EQ(bp_statistics_subtract(s_, log.log(), 7, 5), -7);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_NEGATIVE_COUNT), 1);
  EXPECT_EQ(log.count("has become negative"), 1u);
  EXPECT_TRUE(log.has("Statistic field BP_STAT_TENURE_BLOCKLETS has become negative when adding -5; "
                      "the result was -2."));
  // The last argument is a floor: the counter stands at -7, and the larger of -7 and 0 comes back.
  EXPECT_EQ(bp_statistics_get_max(s_, 7, 0), 0);

  bp_statistics_set(s_, log.log(), 9, -1);
  EXPECT_EQ(bp_statistics_get(s_, 9), 0);
  EXPECT_TRUE(log.has("Statistic field BP_STAT_DUPLICATE_BYTES has been clipped to 0 when attempting "
                      "to set it to negative value -1."));
  // Reset clears the dirty flag along with the values, so a freshly reset object has nothing
  // waiting to be saved.
  EXPECT_TRUE(bp_statistics_is_dirty(s_));
  bp_statistics_reset(s_);
  EXPECT_FALSE(bp_statistics_is_dirty(s_));
  EXPECT_EQ(bp_statistics_get(s_, 7), 0);

  // A copy takes negative counters as 0 and starts dirty.
  bp_statistics_subtract(s_, nullptr, 1, 4);
  // A null log is accepted throughout; counter 1 has just dropped to -4 without any place to write
  // the warning.
  bp_statistics_add(s_, nullptr, 2, 4);
  bp_statistics_t *copy = nullptr;
  bp_statistics_create_copy(&copy, s_);
  EXPECT_EQ(bp_statistics_get(copy, 1), 0);
  EXPECT_EQ(bp_statistics_get(copy, 2), 4);
  EXPECT_TRUE(bp_statistics_is_dirty(copy));
  bp_statistics_destroy(copy);
}

TEST_F(Stats, GroupsListsAndIo) {
  // The arguments after the log are pairs of number and value. Counter 0 appears in the first and
  // the last pair, and both must count: 1 + 10 = 11.
  bp_statistics_add6(s_, nullptr, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 0, 10);
  EXPECT_EQ(bp_statistics_get(s_, 0), 11);
  EXPECT_EQ(bp_statistics_get(s_, 4), 5);
  // A list carries no length. It ends at a pair whose number is BP_STAT_COUNT, and that pair's
  // value must be 0.
  const bp_statistics_pair_t list[] = {{5, 7}, {6, 8}, {BP_STAT_COUNT, 0}};
  bp_statistics_add_list(s_, nullptr, list);
  bp_statistics_subtract_list(s_, nullptr, list);
  EXPECT_EQ(bp_statistics_get(s_, 5), 0);
  // Unlike a list, this array knows its length and needs no end pair. The same pair is appended
  // twice, and the result of 4 shows that both entries were applied.
  array_t *pairs = array_new(sizeof(bp_statistics_pair_t));
  bp_statistics_pair_t p = {8, 2};
  array_append(pairs, &p);
  array_append(pairs, &p);
  EXPECT_EQ(bp_statistics_add_pairs(s_, nullptr, pairs), 4);
  array_free(pairs);

  io_stat_t io;
  iostat_init(&io);
  iostat_add_opens(&io, 1);
  iostat_add_reads(&io, 2, 300);
  iostat_add_writes(&io, 3, 400);
  iostat_add_seeks(&io, 4);
  // One call adds 9 to counter 20 and spreads the I/O record over the six counters checked below.
  // Byte figures are totals, so 2 reads of 300 bytes add 300, not 600.
  bp_statistics_add_with_io(s_, nullptr, 20, 9, &io);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_READ_COUNT), 2);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_READ_BYTES), 300);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_WRITE_COUNT), 3);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_WRITE_BYTES), 400);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_SEEK_COUNT), 4);
  EXPECT_EQ(bp_statistics_get(s_, 20), 9);

  // The capture records assertions, so the test runs on after a misuse and can look at the
  // message.
  core_capture capture;
  bp_statistics_add2(s_, nullptr, 0, 1, 482, 1);
  EXPECT_TRUE(capture.asserted("Invalid statistic."));
  // The end number is right but its value is 3. The check on that value catches a list whose last
  // pair was meant to be a real entry.
  const bp_statistics_pair_t bad_end[] = {{5, 7}, {BP_STAT_COUNT, 3}};
  bp_statistics_add_list(s_, nullptr, bad_end);
  EXPECT_TRUE(capture.asserted("Terminating value should be 0."));
}

TEST_F(Stats, FragmentationHistogram) {
  // 3 MiB with 12 clusters: size band 2, 4 clusters per MiB, band 3.
  bp_statistics_add_fragmentation(s_, nullptr, 3 * 1048576, 12);
  // 3 MiB lies in [2, 4) MiB, which is size band 2, and 12 / 3 = 4 clusters per MiB is cluster
  // band 3. The cell is therefore 178 + 2 * 10 + 3 = 201.
  EXPECT_EQ(bp_statistics_get(s_, 201), 1);
  EXPECT_EQ(bp_statistics_get(s_, 401), 3);
  EXPECT_EQ(bp_statistics_get(s_, 408), 12);
  bp_statistics_remove_fragmentation(s_, nullptr, 3 * 1048576, 12);
  // Removal has to work out the same cell from the same size and cluster count, and take back both
  // totals as well as the cell.
  for (uint32_t n : {201u, 401u, 408u}) EXPECT_EQ(bp_statistics_get(s_, n), 0) << n;
  // An empty BLOB is removed from where it was added.
  bp_statistics_add_fragmentation(s_, nullptr, 0, 5);
  bp_statistics_remove_fragmentation(s_, nullptr, 0, 5);
  // The whole range is scanned because an add and a remove that chose different cells would leave
  // a 1 in one and a -1 in the other. The negative count below also shows that no counter dipped
  // under 0 on the way.
  for (uint32_t n = 178; n <= 408; ++n) ASSERT_EQ(bp_statistics_get(s_, n), 0) << n;
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_NEGATIVE_COUNT), 0);

  // Bands: size below 2^i MiB, clusters per MiB within 2^i - 1.
  for (uint32_t i = 0; i <= 20; ++i) {
    // The edges run from 1 MiB at i = 0 to 1 TiB at i = 20. A size equal to an edge belongs to the
    // band above it: 1 MiB - 1 is band 0, and 1 MiB is band 1.
    uint64_t edge = (uint64_t{1} << i) * 1048576;
    EXPECT_EQ(bp_statistics_size_band(edge - 1), i);
    EXPECT_EQ(bp_statistics_size_band(edge), i + 1 > 21 ? 21 : i + 1);
    // The BLOB size buckets use the same bands, offset by 409, the number of BP_STAT_BLOB_SIZE[0].
    EXPECT_EQ(bp_statistics_bucket_index(edge - 1), 409 + i);
  }
  // Band 21 is the last row and has no upper limit, so it takes everything from 1 TiB up.
  EXPECT_EQ(bp_statistics_size_band(UINT64_MAX), 21u);
  // The band is the number of bits needed to write the value: 0 gives 0, 1 gives 1, 2 and 3 give
  // 2, 4 to 7 give 3, 8 gives 4. By the same rule 255 is the last value of band 8 and 256 the
  // first of band 9.
  uint32_t expected_band[] = {0, 1, 2, 2, 3, 3, 3, 3, 4};
  for (uint64_t f = 0; f < 9; ++f) EXPECT_EQ(bp_statistics_cluster_band(f), expected_band[f]) << f;
  EXPECT_EQ(bp_statistics_cluster_band(255), 8u);
  EXPECT_EQ(bp_statistics_cluster_band(256), 9u);
}

// Every count and time falls in the bucket whose stated bounds hold it.
TEST(BpStatisticsStitches, IndexesMatchBounds) {
  std::mt19937_64 random(29);
  for (int round = 0; round < 20000; ++round) {
    // The random shift spreads the values over all magnitudes. Unshifted 64-bit values would
    // nearly all land in the last bucket and leave the small ones untested. The 1 is added because
    // a count of 0 is refused.
    uint64_t count = 1 + (random() >> (random() % 64));
    // The subtraction is unsigned, so an index below 455 wraps to a huge number and fails the same
    // check as one that is too high.
    uint32_t bucket = bp_statistics_stitch_count_index(count) - 455;
    ASSERT_LT(bucket, 8u);
    uint64_t low, high;
    bp_statistics_stitch_count_bounds(bucket, &low, &high);
    // Both bounds are inclusive, so neighbouring buckets do not share a value.
    ASSERT_TRUE(low <= count && count <= high) << count << " bucket " << bucket;
    uint64_t time = random() >> (random() % 64);
    // The 16 time buckets occupy 463 to 478, directly after the 8 count buckets at 455 to 462.
    bucket = bp_statistics_stitch_time_index(time) - 463;
    ASSERT_LT(bucket, 16u);
    bp_statistics_stitch_time_bounds(bucket, &low, &high);
    ASSERT_TRUE(low <= time && time <= high) << time << " bucket " << bucket;
  }
  // Count buckets double in width: 1, 2 to 3, 4 to 7 and so on. 127 is the last value of bucket 6,
  // and 128 opens bucket 7, the last.
  struct Case {
    uint64_t count;
    uint32_t index;
  } counts[] = {{1, 455}, {2, 456}, {3, 456}, {4, 457}, {7, 457}, {8, 458}, {127, 461}, {128, 462}};
  for (const Case &c : counts) EXPECT_EQ(bp_statistics_stitch_count_index(c.count), c.index) << c.count;
  // Time buckets also double. A limit belongs to the bucket above it: 124999 is in the first,
  // 125000 to 249999 in the second, and 250000 starts the third.
  EXPECT_EQ(bp_statistics_stitch_time_index(124999), 463u);
  EXPECT_EQ(bp_statistics_stitch_time_index(125000), 464u);
  EXPECT_EQ(bp_statistics_stitch_time_index(249999), 464u);
  EXPECT_EQ(bp_statistics_stitch_time_index(250000), 465u);
  // Three calls with one bad argument each, a count of 0 and the first bucket number past either
  // histogram, must give three assertions.
  core_capture capture;
  bp_statistics_stitch_count_index(0);
  EXPECT_TRUE(capture.asserted("Invalid count."));
  uint64_t low, high;
  bp_statistics_stitch_count_bounds(8, &low, &high);
  bp_statistics_stitch_time_bounds(16, &low, &high);
  EXPECT_EQ(capture.asserts().size(), 3u);
}

// Threads add to the same few counters while a model of atomics takes the same values. A lost
// update would leave a counter smaller than its model.
TEST_F(Stats, ConcurrentAddsMatchAnAtomicModel) {
  // Atomics can be neither copied nor moved, so the vector is built at full size with zeroed
  // elements and is not grown.
  std::vector<std::atomic<int64_t>> model(BP_STAT_COUNT);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own generator, seeded with its number, so the generator is not shared
      // state that would need a lock.
      std::mt19937 random(t);
      for (int i = 0; i < 20000; ++i) {
        // Only 64 counters take the 160000 adds, about 2500 each, which makes threads meet on the
        // same counter often.
        uint32_t number = random() % 64;
        int64_t value = static_cast<int64_t>(random() % 1000);
        bp_statistics_add(s_, nullptr, number, value);
        model[number] += value;
      }
    });
  // The comparison needs the joins first: before them the counters still move, and the threads
  // hold references to the local model.
  for (std::thread &t : threads) t.join();
  // All counters are compared, not just the 64 used, so an add that reached a wrong number would
  // show as a non-zero value where the model has 0.
  for (uint32_t n = 0; n < BP_STAT_COUNT; ++n) ASSERT_EQ(bp_statistics_get(s_, n), model[n].load()) << n;
}

// However the threads interleave, counter 30 goes from 0 to -1 exactly once. The warning must
// therefore depend on the result of each single subtraction; a separate read of the counter could
// let several threads see the crossing, or none.
TEST_F(Stats, ConcurrentNegativesLogOnce) {
  bp_captured_log log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bp_statistics_subtract(s_, log.log(), 30, 1);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bp_statistics_get(s_, 30), -8000);
  EXPECT_EQ(log.count("has become negative"), 1u);
  EXPECT_EQ(bp_statistics_get(s_, BP_STAT_NEGATIVE_COUNT), 1);
}

TEST(BpStatisticsOperation, RecordAndObservation) {
  bp_operation_statistics_t a, b;
  bp_operation_statistics_init(&a);
  bp_operation_statistics_init(&b);
  bp_operation_statistics_merge(&a, &b);  // invalid source: nothing
  EXPECT_EQ(a.valid, 0u);
  // Merging this valid record into the still invalid one makes it valid with the same figures.
  // Adding 1 to each then gives 10 + 1 = 11 input bytes and 3 + 1 = 4 after compression.
  bp_operation_statistics_set(&b, 10, 6, 3);
  bp_operation_statistics_merge(&a, &b);
  bp_operation_statistics_add(&a, 1, 1, 1);
  EXPECT_EQ(a.valid, 1u);
  EXPECT_EQ(a.input_bytes, 11u);
  EXPECT_EQ(a.unique_bytes_after_compression, 4u);

  observe_t *o = nullptr;
  ASSERT_EQ(rs_observe_create(&o), nullptr);
  bp_operation_statistics_t r;
  bp_operation_statistics_init(&r);
  // An observation without the validity entry is no error; the record just stays invalid.
  EXPECT_EQ(bp_operation_statistics_from_observation(&r, o), nullptr);
  EXPECT_EQ(r.valid, 0u);
  rs_observe_value(o, "Operation stats are valid", "yes", 0);
  rs_observe_value(o, "Input bytes", "100", 0);
  rs_observe_value(o, "Unique bytes pre-compression", "60", 0);
  // One unreadable number refuses the whole record. The other two figures are fine, yet valid must
  // stay 0, so a caller cannot take a half-filled record for a good one.
  rs_observe_value(o, "Unique bytes post-compression", "x", 0);
  EXPECT_NE(bp_operation_statistics_from_observation(&r, o), nullptr);
  EXPECT_EQ(r.valid, 0u);
  // Observing the same label again supersedes the earlier "x", so this second reading succeeds.
  rs_observe_value(o, "Unique bytes post-compression", "30", 0);
  EXPECT_EQ(bp_operation_statistics_from_observation(&r, o), nullptr);
  EXPECT_EQ(r.valid, 1u);
  EXPECT_EQ(r.unique_bytes_before_compression, 60u);
  EXPECT_EQ(r.unique_bytes_after_compression, 30u);
  rs_observe_destroy(o);
}

// The file as Python's struct and hashlib read it: little-endian count and
// counters, MD5 of all but the last 16 bytes.
TEST_F(Stats, FileLayoutCheckedByPython) {
  bp_scratch_dir dir;
  std::string path = dir.file("statistics.dat");
  // Eight different bytes make a wrong byte order or a shifted offset visible. The -5 in 481, the
  // last counter, checks the sign and the end of the array.
  bp_statistics_add(s_, nullptr, 0, 0x0102030405060708LL);
  bp_statistics_subtract(s_, nullptr, 481, 5);
  ASSERT_EQ(bp_statistics_save(s_, nullptr, path.c_str()), nullptr);
  EXPECT_FALSE(bp_statistics_is_dirty(s_));
  std::string script = dir.file("check.py");
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python starts. It also expects values in counters 12, 15 and 19, which the test did not touch:
  // the save must update them before it turns the counters into bytes. 3856 is 8 * 482, without
  // the 20 bytes of count and digest.
  std::ofstream(script) << "import hashlib, struct, sys\n"
                           "d = open(sys.argv[1], 'rb').read()\n"
                           "n, = struct.unpack_from('<I', d, 0)\n"
                           "assert len(d) == 8 * n + 20, len(d)\n"
                           "assert hashlib.md5(d[:-16]).digest() == d[-16:]\n"
                           "v = struct.unpack_from('<%dq' % n, d, 4)\n"
                           "assert n == 482 and v[0] == 0x0102030405060708 and v[481] == -5, (n, v[0], v[481])\n"
                           "assert v[12] == 1 and v[15] == 1 and v[19] == 8 * 482, v[12:20]\n"
                           // and a file of Python's own, 3 counters, for the loader
                           "o = struct.pack('<I3q', 3, 7, -2, 1 << 40)\n"
                           "open(sys.argv[2], 'wb').write(o + hashlib.md5(o).digest())\n";
  std::string made = dir.file("made.dat");
  // A failed assertion in the script gives a non-zero exit status, so this one check covers
  // everything the script tests.
  ASSERT_EQ(system(("python3 " + script + " " + path + " " + made).c_str()), 0);
  bp_statistics_t *loaded = nullptr;
  bp_statistics_create(&loaded);
  bp_statistics_add(loaded, nullptr, 2, 5);
  ASSERT_EQ(bp_statistics_load(loaded, nullptr, made.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(loaded, 0), 7);
  EXPECT_EQ(bp_statistics_get(loaded, 1), -2);
  EXPECT_EQ(bp_statistics_get(loaded, 2), (int64_t{1} << 40) + 5);  // added to what was there
  EXPECT_EQ(bp_statistics_get(loaded, BP_STAT_NEGATIVE_COUNT), 0);  // loading counts no negatives
  // 3 of 482 counters: the disk grows by the missing 479.
  EXPECT_EQ(bp_statistics_get(loaded, BP_STAT_DISK), 8 * 479);
  bp_statistics_destroy(loaded);
}

TEST_F(Stats, LoadGrowsForALargerFileAndAddsTheShortfall) {
  bp_scratch_dir dir;
  std::string path = dir.file("statistics.dat");
  std::vector<int64_t> values(500);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i);
  values[BP_STAT_DISK] = 0;
  bp_write_bytes(path, statistics_file(500, values));
  ASSERT_EQ(bp_statistics_load(s_, nullptr, path.c_str()), nullptr);
  // The object takes on the file's larger count, so counters 482 to 499 are kept and the next save
  // would need 8 * 500 + 20 = 4020 bytes.
  EXPECT_EQ(s_->count, 500u);
  EXPECT_EQ(bp_statistics_get(s_, 481), 481);
  EXPECT_EQ(bp_statistics_serialised_size(s_), 8u * 500 + 20);

  bp_statistics_t *fresh = nullptr;
  bp_statistics_create(&fresh);
  bp_statistics_add(fresh, nullptr, 450, 77);
  bp_write_bytes(path, statistics_file(400, std::vector<int64_t>(400, 1)));
  ASSERT_EQ(bp_statistics_load(fresh, nullptr, path.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(fresh, 399), 1);
  EXPECT_EQ(bp_statistics_get(fresh, 450), 77);  // beyond the file: unchanged
  // The file gives the disk counter 1, and the 82 counters it lacks add 8 * 82 = 656.
  EXPECT_EQ(bp_statistics_get(fresh, BP_STAT_DISK), 1 + 656);
  bp_statistics_destroy(fresh);
}

// Missing, short, damaged and mis-counted files: warnings, never an error,
// never a read past the bytes or an array sized by a lying count.
TEST_F(Stats, DamagedFilesWarnAndReset) {
  bp_scratch_dir dir;
  std::string path = dir.file("statistics.dat");
  // The last field tells whether the counters in memory are cleared. A missing or short file
  // leaves them as they were, although its warning speaks of resetting too; the other cases clear
  // them.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *warning;
    bool reset;
  };
  std::vector<uint8_t> flipped = statistics_file(482, std::vector<int64_t>(482, 3));
  // One bit changes after the digest was made. Byte 100 lies in counter 12, so the count stays
  // right and only the checksum can refuse the file.
  flipped[100] ^= 0x10;
  // 100 - 20 = 80 bytes hold 10 counters. The digest is correct for the false count, so the load
  // gets past the checksum and must compare the count with the length.
  std::vector<uint8_t> hundred(100, 0);
  hundred[0] = 11;  // claims 11 counters, holds room for 10
  sf_md5_buffer(hundred.data(), 84, hundred.data() + 84);
  std::vector<uint8_t> large = statistics_file(2, {1, 1});
  // The count becomes 0x0FFFFFFF, which would need over 2 GB, in a file of 36 bytes.
  large[0] = 0xFF, large[1] = 0xFF, large[2] = 0xFF, large[3] = 0x0F;
  sf_md5_buffer(large.data(), large.size() - 16, large.data() + large.size() - 16);
  std::vector<uint8_t> small = statistics_file(482, {});
  // Only the low byte changes: 0x1E2 becomes 0x101, so the file claims 257 counters while it holds
  // 482.
  small[0] = 1;
  sf_md5_buffer(small.data(), small.size() - 16, small.data() + small.size() - 16);
  Case cases[] = {
      {"missing", {}, "The statistics file is missing. Resetting statistics...", false},
      {"short", std::vector<uint8_t>(15, 0), "The statistics file is too small. Resetting statistics...", false},
      {"flipped", flipped, "Statistics file checksum mismatch. Resetting statistics...", true},
      {"100 bytes", hundred, "The statistics file is damaged", true},
      {"count too large", large, "The statistics file is damaged", true},
      {"count too small", small, "The statistics file is damaged", true},
  };
  for (const Case &c : cases) {
    remove(path.c_str());
    // An empty vector would still create an empty file, so the missing case writes nothing after
    // the remove above.
    if (std::string(c.what) != "missing") bp_write_bytes(path, c.bytes);
    // The object is shared by all cases. Counter 33 is set to 5 each time as a mark that tells
    // afterwards whether the load cleared it.
    bp_statistics_reset(s_);
    bp_statistics_add(s_, nullptr, 33, 5);
    bp_captured_log log;
    ASSERT_EQ(bp_statistics_load(s_, log.log(), path.c_str()), nullptr) << c.what;
    EXPECT_TRUE(log.has(c.warning)) << c.what << ": " << log.text();
    EXPECT_EQ(bp_statistics_get(s_, 33), c.reset ? 0 : 5) << c.what;
    // Neither the count nor the array may have changed its size, whatever the file claimed.
    EXPECT_EQ(s_->count, 482u) << c.what;
    EXPECT_EQ(array_count(s_->counters), 482u) << c.what;
  }
}

TEST_F(Stats, SaveIfChangedWatchesOneGibibyte) {
  bp_scratch_dir dir;
  std::string path = dir.file("statistics.dat");
  // One byte short of 1 GiB, so no file is written and reading the path gives no bytes. The single
  // byte added below reaches the limit exactly, which is enough to save.
  bp_statistics_add(s_, nullptr, BP_STAT_DATA_BYTES, 1073741823);
  ASSERT_EQ(bp_statistics_save_if_changed(s_, nullptr, path.c_str()), nullptr);
  EXPECT_TRUE(bp_read_bytes(path).empty());
  bp_statistics_add(s_, nullptr, BP_STAT_DATA_BYTES, 1);
  ASSERT_EQ(bp_statistics_save_if_changed(s_, nullptr, path.c_str()), nullptr);
  EXPECT_EQ(bp_read_bytes(path).size(), 8u * 482 + 20);
  EXPECT_FALSE(bp_statistics_is_dirty(s_));
  // The parent directories do not exist, so the file cannot be opened for writing. Unlike a
  // damaged file on load, a failed save is returned as an error, which the caller has to free.
  error_stack_t *e = bp_statistics_save(s_, nullptr, (dir.path() + "/no/such/dir").c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10007);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error writing statistics file.");
  es_free(e);
}

}  // namespace
