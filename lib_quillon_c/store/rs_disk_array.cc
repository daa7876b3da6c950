// rs_disk_array: blocks striped over array files, with tail repair at open.
//
// Invariants: every file holds exactly its share of the block count (a dense
// prefix); capacity is the first block that does not fit inside its file's
// logical length, so every block below it can be written without growing.
#include "lib_quillon_c/store/rs_disk_array.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Rounds v up to a multiple of m, and a step of 0 means no rounding: round_up(5, 4) is 8 and
// round_up(5, 0) is 5. The sum v + m - 1 must not wrap.
uint64_t round_up(uint64_t v, uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

// Counts the records that hold data, as opposed to logical_records, which measures the length
// reserved for the file. Block counts are built from this one and capacity from the other.
uint64_t whole_records(const array_file_t *af) {
  uint64_t records = 0, bytes = 0;
  rs_array_file_count(af, &records, &bytes);
  return records;
}

uint64_t logical_records(const array_file_t *af) {
  uint64_t records = 0, bytes = 0;
  rs_array_file_logical_count(af, &records, &bytes);
  return records;
}

// Array block number of record r of file n.
uint64_t block_of(const disk_array_t *da, uint32_t n, uint64_t r) {
  // Inverse of rs_disk_array_map_block. With 4 blocks per run and 3 files, record 6 of file 1 is
  // the third record of that file's second run, so the block is (1 * 3 + 1) * 4 + 2 = 18.
  uint64_t run = da->blocks_per_run;
  return ((r / run) * da->file_count + n) * run + r % run;
}

// Caller holds the growth mutex.
void compute_capacity(disk_array_t *da) {
  // A file of logical length L first lacks record L, so block_of(n, L) is the first block that
  // file n cannot take, and the smallest of these limits the array. With 2 files, runs of 1 and
  // lengths 3 and 2 the candidates are 6 and 5, so capacity is 5.
  uint64_t cap = UINT64_MAX;
  for (uint32_t n = 0; n < da->files.size(); n++)
    cap = std::min(cap, block_of(da, n, logical_records(da->files[n])));
  // Without files the loop leaves cap at UINT64_MAX, which would claim unlimited room, so an empty
  // array gets 0.
  da->capacity = da->files.empty() ? 0 : cap;
}

// Caller holds the growth mutex.
void recount_locked(disk_array_t *da) {
  // The sum equals the number of the next free block only while the files form a dense prefix. The
  // code that writes past the end therefore zeroes the gap before it recounts.
  uint64_t total = 0;
  for (array_file_t *af : da->files) {
    if (rs_array_file_record_size(af) != da->block_size) RS_FAIL("Block size wrong.");
    total += whole_records(af);
  }
  da->block_count = total;
}

// Lengthens the files until block a fits, with the growth mutex held by the caller. Only lengths
// and capacity change here; the block count is left alone.
error_stack_t *grow_locked(disk_array_t *da, io_stat_t *stats, uint64_t a) {
  if (da->capacity > a) return nullptr;
  uint64_t b = 0;
  // Growth is measured from the longest file, so files left uneven by an earlier failed resize are
  // brought level again by the next call that has to grow.
  for (array_file_t *af : da->files) b = std::max(b, logical_records(af));
  uint64_t need = a / da->file_count + 1;  // ceil((a + 1) / F)
  uint64_t c = need > b ? need - b : 0;
  // A small shortfall is raised to the growth step, while one of at least grow_blocks is taken as
  // it is. A shortfall of 0 stays 0, since rounding 0 up gives 0.
  if (c < da->grow_blocks) c = round_up(c, da->grow_blocks);
  // Ending on a whole run is what makes the per-file average sufficient. With 4 files, runs of 8
  // and a = 100, need is 26, yet block 100 is record 28 of file 0; rounding up to 32 covers it.
  uint64_t e = round_up(std::max(b + c, need), da->blocks_per_run);
  for (array_file_t *af : da->files) {
    uint64_t have = logical_records(af);
    if (have >= e) continue;
    // The resize takes a signed difference, not a new length, so each file gets its own amount
    // depending on what it already has.
    error_stack_t *es = rs_array_file_resize(af, stats, static_cast<int64_t>(e - have),
                                             da->grow_blocks != 0);
    if (es != nullptr) {
      // The capacity stays what the files hold now, never above it.
      compute_capacity(da);
      return es;
    }
  }
  compute_capacity(da);
  return nullptr;
}

// One block of a multi-block plan.
struct planned_io {
  uint32_t file;
  uint64_t record;
  // Null for operations that transfer no data, such as zeroing and punching.
  char *memory;
};

// Plans a chunk of at most DISK_ARRAY_CHUNK blocks and hands each group of
// consecutive records of one file to io(file, first record, runs); block
// first + i is at memory(i) (nullptr: no memory).
template <class Memory, class Io>
error_stack_t *for_each_group(disk_array_t *da, uint64_t first, uint64_t count, Memory memory,
                             Io io) {
  uint64_t bs = da->block_size;
  std::vector<planned_io> plan;
  std::vector<array_file_run_t> runs;
  // Working in chunks bounds the size of the plan however large count is. A group cannot span two
  // chunks, so a long range may reach the same file in several calls.
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min<uint64_t>(DISK_ARRAY_CHUNK, count - done);
    plan.clear();
    for (uint64_t i = 0; i < n; i++) {
      planned_io p;
      rs_disk_array_map_block(da->file_count, da->blocks_per_run, first + done + i, &p.file,
                              &p.record);
      p.memory = memory(done + i);
      plan.push_back(p);
    }
    // Striping scatters neighbouring blocks over the files, and sorting brings each file's records
    // back together. With 2 files and runs of 1, blocks 0 to 5 become records 0 to 2 of file 0 and
    // records 0 to 2 of file 1: two calls instead of six.
    std::sort(plan.begin(), plan.end(), [](const planned_io &x, const planned_io &y) {
      return x.file != y.file ? x.file < y.file : x.record < y.record;
    });
    for (size_t i = 0; i < plan.size();) {
      size_t j = i + 1;
      while (j < plan.size() && plan[j].file == plan[i].file) {
        // After the sort, equal records are neighbours, so comparing with the previous entry is
        // enough to find two operations on one record.
        if (plan[j].record == plan[j - 1].record) RS_FAIL("2 same IOs!");
        if (plan[j].record != plan[j - 1].record + 1) break;
        j++;
      }
      runs.clear();
      for (size_t k = i; k < j; k++) {
        // Blocks that also touch in memory are merged into one run. With runs of 4 and one flat
        // buffer, four neighbouring blocks give a single entry of count 4; with runs of 1 and
        // several files, the blocks of a file lie apart in the buffer and each gets its own entry.
        // Null memory is kept out of the pointer arithmetic.
        if (!runs.empty() && plan[k].memory != nullptr &&
            static_cast<char *>(runs.back().buffer) + runs.back().count * bs == plan[k].memory) {
          runs.back().count++;
        } else {
          runs.push_back({plan[k].memory, 1});
        }
      }
      if (runs.empty()) RS_FAIL("Not enough entries.");
      error_stack_t *es = io(da->files[plan[i].file], plan[i].record, j - i, runs);
      // The first error ends the whole operation, but groups handled before it stay done. They ran
      // in file order within the chunk, so what was completed need not be a prefix of the block
      // range.
      if (es != nullptr) return es;
      i = j;
    }
    done += n;
  }
  return nullptr;
}

// No block has memory here, so the callback ignores the runs and relies on the record count n.
error_stack_t *zero_range(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count,
                          bool extend) {
  return for_each_group(
      da, first, count, [](uint64_t) { return static_cast<char *>(nullptr); },
      [&](array_file_t *af, uint64_t record, uint64_t n, const std::vector<array_file_run_t> &) {
        return rs_array_file_zero(af, stats, record, n, extend);
      });
}

// Zero blocks [block count, a) so that block a can follow densely.
error_stack_t *fill_gap(disk_array_t *da, io_stat_t *stats, uint64_t a) {
  // Callers grow the array first, so the blocks zeroed here already lie inside the files' logical
  // lengths. With 5 blocks present and a = 8, blocks 5, 6 and 7 are zeroed; with a = 5 or less
  // nothing happens.
  uint64_t count = rs_disk_array_block_count(da);
  if (count >= a) return nullptr;
  return zero_range(da, stats, count, a - count, true);
}

// The growth mutex covers the change of lengths and capacity only. It is released again before the
// caller zeroes or writes block data.
error_stack_t *grow(disk_array_t *da, io_stat_t *stats, uint64_t a) {
  rs_mutex_lock(da->growth_mutex);
  error_stack_t *es = grow_locked(da, stats, a);
  rs_mutex_unlock(da->growth_mutex);
  return es;
}

// Serves both close and a failed open, hence the null tests on the queue and the mutex, which an
// early failure leaves unset. Name and suffix are set before open can fail with an error stack.
void free_array(disk_array_t *da, io_stat_t *stats, log_t *log, error_stack_t **first) {
  if (da->queue != nullptr) rs_array_file_queue_destroy(da->queue);
  for (array_file_t *af : da->files) {
    // A failing file does not stop the loop, so the remaining files are still freed. The first
    // error goes to the caller and later ones are released here.
    error_stack_t *es = rs_array_file_free(af, stats, log);
    if (*first == nullptr) {
      *first = es;
    } else {
      es_free(es);
    }
  }
  if (da->growth_mutex != nullptr) rs_mutex_destroy(da->growth_mutex);
  rope_destroy(da->name);
  rope_destroy(da->suffix);
  da->magic1 = DISK_ARRAY_MAGIC1_FREED;
  da->magic2 = DISK_ARRAY_MAGIC2_FREED;
  delete da;
}

// Array file n, made and opened (created empty when missing).  The file is
// kept in *out even when opening fails, so that the caller frees it.
error_stack_t *open_file(disk_array_t *da, uint32_t n, io_stat_t *stats, bool *changed,
                         array_file_t **out) {
  rope_t *path = rs_disk_array_file_path(rope_str(da->name), rope_str(da->suffix), da->file_count, n);
  array_file_t *af = nullptr;
  error_stack_t *es = rs_array_file_new(rope_str(path), da->block_size, da->direct != 0, false,
                                        stats, &af);
  *out = af;
  bool exists = false;
  if (es == nullptr) es = rs_array_file_exists(af, stats, &exists);
  // A missing file is created with no records, and repair_tail later brings it to its share. The
  // changed flag is set only once creation has succeeded.
  if (es == nullptr && !exists) {
    es = rs_array_file_create(stats, rope_str(path), da->block_size, 0);
    if (es == nullptr) *changed = true;
  }
  if (es == nullptr) es = rs_array_file_open(af, stats, da->direct != 0);
  rope_destroy(path);
  return es;
}

// Every file of the array, in file order.
error_stack_t *open_files(disk_array_t *da, io_stat_t *stats, bool *changed) {
  if (!da->files.empty()) RS_FAIL("Some files already open.");
  for (uint32_t n = 0; n < da->file_count; n++) {
    array_file_t *af = nullptr;
    error_stack_t *es = open_file(da, n, stats, changed, &af);
    if (es == nullptr && af == nullptr) RS_FAIL("Must return either an error stack or an array file.");
    // The file is stored before its error is looked at, so that free_array finds it when the open
    // fails. Pushing in file order also makes the vector index equal to the file number.
    if (af != nullptr) da->files.push_back(af);
    if (es != nullptr) return es;
  }
  return nullptr;
}

// Open steps 6 and 7: find the tail file, then even out every file to its
// share of a dense prefix.
error_stack_t *repair_tail(disk_array_t *da, io_stat_t *stats, bool *changed) {
  uint64_t run = da->blocks_per_run;
  uint32_t f = da->file_count;
  // UINT64_MAX marks a file in which no non-zero record was found, including a file without
  // records.
  std::vector<uint64_t> last(f, UINT64_MAX);
  std::vector<bool> complete(f, true);
  for (uint32_t n = 0; n < f; n++) {
    array_file_t *af = da->files[n];
    uint64_t records = 0;
    bool whole = true;
    error_stack_t *es = rs_array_file_refresh_count(af, &records, &whole);
    if (es != nullptr) return es;
    complete[n] = whole;
    uint64_t count = records;
    // A partly written last record counts as one more record to examine. The logical length must
    // reach over it before the search for the last non-zero record can start there.
    if (!whole) {
      count++;
      if (logical_records(af) <= records) {
        es = rs_array_file_resize(af, stats, 1, da->grow_blocks != 0);
        if (es != nullptr) return es;
      }
    }
    if (count > 0) {
      es = rs_array_file_last_nonzero(af, stats, count - 1, &last[n]);
      if (es != nullptr) return es;
    }
  }
  // The file with the most used runs holds the tail; ties go to the later.
  uint32_t tail = f - 1;
  uint64_t most = 0;
  bool any = false;
  for (uint32_t n = 0; n < f; n++) {
    // Number of runs the file's data reaches into, rounded up: with runs of 4, last record 6 means
    // 7 records and so 2 runs.
    uint64_t used = last[n] == UINT64_MAX ? 0 : (last[n] + 1 + run - 1) / run;
    if (last[n] != UINT64_MAX) any = true;
    if (used >= most) {
      most = used;
      tail = n;
    }
  }
  // The last non-zero record of the tail file ends the array, so zero blocks after it are dropped
  // from the count at open.
  uint64_t end = any ? last[tail] + 1 : 0;
  // Direct I/O writes from aligned memory only.
  struct block_buffer {
    // The destructor releases the buffer on the many early returns below. Allocation waits until a
    // file actually needs filling.
    void *p = nullptr;
    ~block_buffer() { mem_aligned_free(p); }
  } record;
  for (uint32_t n = 0; n < f; n++) {
    array_file_t *af = da->files[n];
    // Files before the tail must fill the last round of runs, and files after it end one round
    // earlier. With runs of 4 and last non-zero records 6, 5 and 2, file 1 is the tail and the
    // targets are 8, 6 and 4, together 18 blocks. The subtraction cannot wrap: if most is 0, the
    // tail is the last file and no file comes after it.
    uint64_t target = n < tail ? most * run : n > tail ? (most - 1) * run : end;
    uint64_t have = whole_records(af);
    if (have < target) {
      // The logical length is extended before the writes, so the missing records fall inside the
      // file.
      if (logical_records(af) < target) {
        error_stack_t *es = rs_array_file_set_length(af, stats, target);
        if (es != nullptr) return es;
      }
      if (record.p == nullptr) record.p = mem_aligned_alloc(da->block_size, 4096);
      for (uint64_t r = have; r < target; r++) {
        // Cleared for each record, because a partial record read in an earlier pass would
        // otherwise be written again into the next one.
        memset(record.p, 0, da->block_size);
        // The partial record at the tail holds the array's last data. It is read with short reads
        // tolerated, over a zeroed buffer, and written back whole, so its bytes survive and the
        // rest becomes zero.
        if (n == tail && r == have && !complete[n]) {
          uint8_t flag = 1;
          error_stack_t *es = rs_array_file_read(af, stats, r, 1, &flag, record.p);
          if (es != nullptr) return es;
        }
        error_stack_t *es = rs_array_file_write(af, stats, r, 1, record.p);
        if (es != nullptr) return es;
      }
      *changed = true;
    } else if (rs_array_file_data_bytes(af) > target * da->block_size) {
      error_stack_t *es = rs_array_file_truncate(af, stats, target);
      if (es != nullptr) return es;
      *changed = true;
    }
  }
  return nullptr;
}

}  // namespace

// Deals runs out to the files in turn. With 4 blocks per run and 3 files, block 30 is in run 7, so
// it belongs to file 1; two full rounds of 12 blocks precede it, which gives record 4 * 2 + 2 =
// 10. Both file_count and blocks_per_run must be non-zero.
void rs_disk_array_map_block(uint32_t file_count, uint64_t blocks_per_run, uint64_t block,
                             uint32_t *file, uint64_t *record) {
  uint64_t runs = block / blocks_per_run;
  *file = static_cast<uint32_t>(runs % file_count);
  *record = blocks_per_run * (block / (blocks_per_run * file_count)) + block % blocks_per_run;
}

uint64_t rs_disk_array_file_records(uint32_t file_count, uint64_t blocks_per_run,
                                    uint64_t block_count, uint32_t n) {
  if (n >= file_count) RS_FAIL("Supplied file index exceeds the number of files.");
  // Full runs are shared out in turn, and the file that would receive the next run takes the
  // incomplete one. For 18 blocks, runs of 4 and 3 files there are 4 full runs and 2 blocks over,
  // so the files hold 8, 6 and 4 records.
  uint64_t r = block_count / blocks_per_run;
  uint64_t records;
  if (n < r % file_count) {
    records = blocks_per_run * (r / file_count + 1);
  } else {
    records = blocks_per_run * (r / file_count);
    if (n == r % file_count) records += block_count % blocks_per_run;
  }
  if (records > block_count) RS_FAIL("Calculated block count greater than supplied block count.");
  return records;
}

// A single file is named directly, while several live in a directory called name: "data" and
// ".bin" give "data.bin" for one file and "data/0001.bin" for file 1 of several. The caller
// destroys the returned rope.
rope_t *rs_disk_array_file_path(const char *name, const char *suffix, uint32_t file_count,
                                uint32_t n) {
  if (file_count == 1) return rope_create_printf("%s%s", name, suffix);
  return rope_create_printf("%s/%04u%s", name, n, suffix);
}

void rs_disk_array_check(disk_array_t *da, uint32_t strength) {
  if (da == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  if (da->magic1 != DISK_ARRAY_MAGIC1) RS_FAIL("MAG1");
  if (da->magic2 != DISK_ARRAY_MAGIC2) RS_FAIL("MAG2");
  // The light check looks at the magics alone and takes no lock, which keeps it cheap enough for
  // the start of each read and write. Stronger levels add the file list and the mutex, and the
  // full level recounts the files.
  if (strength == DISK_ARRAY_CHECK_LIGHT) return;
  if (!da->files.empty() &&
      (da->files.size() != da->file_count || da->synced_file_count > da->file_count))
    RS_FAIL("p_files bad size.");
  if (da->growth_mutex == nullptr) RS_FAIL("Growth mutex is NULL.");
  if (strength != DISK_ARRAY_CHECK_FULL) return;
  rs_mutex_lock(da->growth_mutex);
  // recount_locked overwrites the block count, so the stored value is saved and put back under the
  // same lock. The check thus leaves the array as it was.
  uint64_t stored = da->block_count;
  recount_locked(da);
  uint64_t counted = da->block_count;
  da->block_count = stored;
  rs_mutex_unlock(da->growth_mutex);
  // A stored count of 0 is accepted whatever the files hold.
  if (stored != 0 && stored != counted)
    RS_FAIL("Block count wrong. Calculated block count = %" PRIu64 ", Stored block count = %" PRIu64 ".\n",
            (uint64_t)counted, (uint64_t)stored);
}

error_stack_t *rs_disk_array_create_files(const char *name, const char *suffix, io_stat_t *stats,
                                          uint32_t file_count, uint64_t blocks_per_run,
                                          uint32_t block_size, uint64_t block_count,
                                          uint64_t *size) {
  *size = 0;
  if (file_count == 0) RS_FAIL("Not enough files.");
  if (file_count > 1) {
    int exists = 0;
    error_stack_t *es = rs_wrap_dir_exists(stats, nullptr, nullptr, name, &exists);
    if (es == nullptr && !exists)
      es = rs_wrap_file_create_kind(stats, nullptr, nullptr, name, strlen(name), FT_K_DIRECTORY);
    if (es != nullptr) return es;
  }
  // All files get the same length, ending on a whole run. For 10 blocks, 4 files and runs of 4 the
  // average rounds up to 3, which is too short for file 0 with its blocks 0 to 3; rounding to the
  // run gives 4.
  uint64_t per_file = round_up((block_count + file_count - 1) / file_count, blocks_per_run);
  for (uint32_t n = 0; n < file_count; n++) {
    rope_t *path = rs_disk_array_file_path(name, suffix, file_count, n);
    error_stack_t *es = rs_array_file_create(stats, rope_str(path), block_size, per_file);
    rope_destroy(path);
    // Files created before the failure are left in place.
    if (es != nullptr) return es;
  }
  return nullptr;
}

error_stack_t *rs_disk_array_open(disk_array_t **out, const char *name, const char *suffix,
                                  uint32_t max_file_count, uint64_t max_file_size,
                                  uint64_t blocks_per_run, uint32_t block_size,
                                  uint64_t grow_blocks, bool direct, io_stat_t *stats,
                                  bool *changed) {
  if (out == nullptr) RS_FAIL("NULL handle.");
  *out = nullptr;
  if (max_file_count > DISK_ARRAY_MAX_FILES) RS_FAIL("Maximum files greater than allowed.");
  if (max_file_count == 0) RS_FAIL("Not enough files.");
  if (max_file_count == 1 && blocks_per_run != 1)
    RS_FAIL("blocks_per_run can't be set if max_file_count is 1");
  if (blocks_per_run == 0) RS_FAIL("blocks_per_run can't be set if max_file_count is 1");
  // There are two ways to limit an array: a fixed number of files, or a maximum file size with the
  // number of files at its upper limit. A size of 0 selects the first.
  if (max_file_size == 0) {
    if (max_file_count == DISK_ARRAY_MAX_FILES)
      RS_FAIL("max_file_count can't be unlimited if max_file_size is not.");
  } else {
    if (max_file_count != DISK_ARRAY_MAX_FILES)
      RS_FAIL("max_file_count can't be limited if max_file_size is.");
    if (blocks_per_run != 1) RS_FAIL("blocks_per_run not ignored when it ought.");
  }
  *changed = false;
  auto *da = new disk_array_t();
  da->magic1 = DISK_ARRAY_MAGIC1;
  da->magic2 = DISK_ARRAY_MAGIC2;
  da->grow_blocks = grow_blocks;
  da->block_size = block_size;
  da->direct = direct ? 1 : 0;
  da->name = rope_create_str(name);
  da->suffix = rope_create_str(suffix);
  if (max_file_size == 0) {
    da->file_count = da->synced_file_count = max_file_count;
    da->blocks_per_run = blocks_per_run;
  } else {
    // Every open file is synced and restored, in this mode too: a sync that
    // covered no file would report data durable that is not.
    da->file_count = da->synced_file_count = DISK_ARRAY_MAX_FILES;
    da->max_file_size = max_file_size;
    // Making the run as long as a file turns striping into filling one file after the other. With
    // a maximum of 1000, block 2500 lands in file 2 at record 500.
    da->blocks_per_run = max_file_size;
  }
  error_stack_t *es = rs_wrap_mutex_create_printf(nullptr, nullptr, &da->growth_mutex, "%s (%s)",
                                                  "Disk Array Growth Mutex", name);
  if (es == nullptr && da->file_count > 1) {
    int exists = 0;
    es = rs_wrap_dir_exists(stats, nullptr, nullptr, name, &exists);
    if (es == nullptr && !exists) {
      es = rs_wrap_file_create_kind(stats, nullptr, nullptr, name, strlen(name), FT_K_DIRECTORY);
      if (es == nullptr) *changed = true;
    }
  }
  // Order matters: the files must be open before the tail can be repaired, and the repair must
  // finish before the lengths and counts below are taken from the files.
  if (es == nullptr) es = open_files(da, stats, changed);
  if (es == nullptr) es = repair_tail(da, stats, changed);
  if (es == nullptr) {
    rs_mutex_lock(da->growth_mutex);
    uint64_t w = 0, data = 0;
    for (array_file_t *af : da->files) {
      // The longest file sets the common length, rounded down to a whole run, while the data is
      // rounded up so that no written record is cut. With runs of 4, a longest length of 10 and at
      // most 9 data records, the first gives 8, the second 12, and each file is set to 12.
      w = std::max(w, logical_records(af) / da->blocks_per_run * da->blocks_per_run);
      data = std::max(data, whole_records(af));
    }
    w = std::max(w, round_up(data, da->blocks_per_run));
    for (array_file_t *af : da->files) {
      if (es == nullptr) es = rs_array_file_set_length(af, stats, w);
    }
    compute_capacity(da);
    recount_locked(da);
    rs_mutex_unlock(da->growth_mutex);
  }
  // A single-file array has no queue, which is why close and free_array test the pointer.
  if (es == nullptr && da->file_count > 1)
    es = rs_array_file_queue_create(nullptr, da->file_count - 1, name, &da->queue);
  // The error that made the open fail is the one returned; an error from freeing the half-built
  // array is dropped. The handle in *out stays null.
  if (es != nullptr) {
    error_stack_t *ignored = nullptr;
    free_array(da, stats, nullptr, &ignored);
    es_free(ignored);
    return es;
  }
  rs_disk_array_check(da, DISK_ARRAY_CHECK_FULL);
  *out = da;
  return nullptr;
}

error_stack_t *rs_disk_array_close(disk_array_t *da, io_stat_t *stats, log_t *log) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_FULL);
  error_stack_t *first = nullptr;
  // The queue is stopped before free_array destroys it and frees the files. The array is gone
  // after this call even when an error is returned.
  if (da->queue != nullptr) rs_array_file_queue_stop(da->queue);
  free_array(da, stats, log, &first);
  return first;
}

error_stack_t *rs_disk_array_exists(const char *name, const char *suffix, uint32_t file_count,
                                    io_stat_t *stats, log_t *, bool *exists) {
  *exists = false;
  int found = 0;
  if (file_count > 1) {
    error_stack_t *es = rs_wrap_dir_exists(stats, nullptr, nullptr, name, &found);
    // A missing directory is an answer and not an error: es is null then and *exists stays false.
    if (es != nullptr || !found) return es;
  }
  for (uint32_t n = 0; n < file_count; n++) {
    rope_t *path = rs_disk_array_file_path(name, suffix, file_count, n);
    error_stack_t *es = rs_wrap_file_exists(stats, nullptr, nullptr, rope_str(path), &found);
    rope_destroy(path);
    if (es != nullptr) return es;
    // One missing file is enough to report that the array does not exist, even if the directory
    // and other files are there.
    if (!found) return nullptr;
  }
  *exists = true;
  return nullptr;
}

error_stack_t *rs_disk_array_delete(const char *name, const char *suffix, uint32_t file_count,
                                    io_stat_t *stats, log_t *log) {
  int found = 0;
  if (file_count == 1) {
    rope_t *path = rs_disk_array_file_path(name, suffix, 1, 0);
    error_stack_t *es = rs_wrap_file_exists(stats, nullptr, nullptr, rope_str(path), &found);
    // Deleting a file that is not there succeeds without doing anything.
    if (es == nullptr && found)
      es = rs_wrap_file_delete(stats, nullptr, nullptr, rope_str(path), rope_length(path),
                               FT_K_FILE);
    rope_destroy(path);
    return es;
  }
  error_stack_t *es = rs_wrap_dir_exists(stats, nullptr, nullptr, name, &found);
  if (es != nullptr || !found) return es;
  rope_t *dir = rope_create_str(name);
  // A path ending in a separator would resolve to the link's target, so the separators go before
  // the symlink test and the deletion.
  file_strip_trailing_separators(dir);
  bool link = false;
  es = file_is_symlink(rope_str(dir), &link);
  if (es == nullptr) {
    if (link && log != nullptr)
      log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                 "Deleting symbolic link rather than the directory: %s.", rope_str(dir));
    // A link is removed as a plain file, which leaves the directory it points to in place.
    es = rs_wrap_file_delete(stats, nullptr, nullptr, rope_str(dir), rope_length(dir),
                             link ? FT_K_FILE : FT_K_DIRECTORY);
  }
  rope_destroy(dir);
  return es;
}

error_stack_t *rs_disk_array_rename(const char *old_name, const char *new_name,
                                    const char *suffix, uint32_t file_count) {
  // The files inside carry only numbers and the suffix, so renaming the directory renames the
  // whole array.
  if (file_count > 1)
    return file_rename(old_name, strlen(old_name), new_name, strlen(new_name), FT_K_DIRECTORY);
  rope_t *from = rs_disk_array_file_path(old_name, suffix, 1, 0);
  rope_t *to = rs_disk_array_file_path(new_name, suffix, 1, 0);
  error_stack_t *es =
      file_rename(rope_str(from), rope_length(from), rope_str(to), rope_length(to), FT_K_FILE);
  rope_destroy(from);
  rope_destroy(to);
  return es;
}

error_stack_t *rs_disk_array_sync(disk_array_t *da) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  error_stack_t *first = nullptr;
  // Every file in range is synced even after one has failed, and the first error is returned. The
  // second bound keeps the index inside the list of open files.
  for (uint32_t n = 0; n < da->synced_file_count && n < da->files.size(); n++) {
    error_stack_t *es = rs_array_file_sync_data(da->files[n]);
    if (first == nullptr) {
      first = es;
    } else {
      es_free(es);
    }
  }
  return first;
}

error_stack_t *rs_disk_array_restore(disk_array_t *da, io_stat_t *stats, bool *restored) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  *restored = false;
  for (uint32_t n = 0; n < da->synced_file_count && n < da->files.size(); n++) {
    error_stack_t *es = rs_array_file_restore(da->files[n], stats, restored);
    // Stops at the first file that fails or was not restored, so *restored ends up true only if
    // each file in range was restored. With no files it stays false.
    if (es != nullptr || !*restored) return es;
  }
  return nullptr;
}

error_stack_t *rs_disk_array_read_block(disk_array_t *da, io_stat_t *stats, uint64_t block,
                                        uint32_t offset, uint8_t *short_flag, void *buffer,
                                        uint64_t length) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  if (offset + length > da->block_size) RS_FAIL("Attempt to read outside block.");
  uint32_t file = 0;
  uint64_t record = 0;
  // Neither the block count nor the capacity is consulted here; a block past the end is left for
  // the array file to deal with.
  rs_disk_array_map_block(da->file_count, da->blocks_per_run, block, &file, &record);
  return rs_array_file_read_partial(da->files[file], stats, record, offset, short_flag, buffer,
                                    length);
}

error_stack_t *rs_disk_array_write_block(disk_array_t *da, io_stat_t *stats, uint64_t block,
                                         uint32_t offset, const void *buffer, uint64_t length) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  if (offset + length > da->block_size) RS_FAIL("Attempt to write outside single block.");
  if (buffer == nullptr) RS_FAIL("Input buffer cannot be NULL.");
  error_stack_t *es = grow(da, stats, block);
  // A new block is zeroed whole first: a partial record alone would not
  // count as a block, and the next gap fill would wipe it.
  if (es == nullptr) es = fill_gap(da, stats, block + 1);
  if (es == nullptr) {
    uint32_t file = 0;
    uint64_t record = 0;
    rs_disk_array_map_block(da->file_count, da->blocks_per_run, block, &file, &record);
    es = rs_array_file_write_partial(da->files[file], stats, record, offset, buffer, length);
  }
  // Runs after a failure too, so the block count follows what actually reached the files.
  rs_disk_array_recount(da);
  return es;
}

error_stack_t *rs_disk_array_read_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                         uint64_t count, uint8_t *short_flag, void *buffer,
                                         uint64_t *bytes) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  *bytes = 0;
  if (count == 0) return nullptr;
  if (buffer == nullptr) RS_FAIL("Input buffer cannot be NULL.");
  // The flag works both ways: on entry it says whether short reads are tolerated, on return
  // whether one was seen.
  uint8_t tolerate = *short_flag;
  uint8_t any = 0;
  // Every group is read, so the flag reports a short read anywhere.
  char *out = static_cast<char *>(buffer);
  error_stack_t *es = for_each_group(
      da, first, count, [&](uint64_t i) { return out + i * da->block_size; },
      [&](array_file_t *af, uint64_t record, uint64_t, const std::vector<array_file_run_t> &runs) {
        // Each group starts from the caller's setting, because the call reuses the variable for
        // its result. Without the fresh copy, one group's outcome would become the next group's
        // tolerance.
        uint8_t flag = tolerate;
        error_stack_t *e = rs_array_file_read_list(af, stats, record, runs.data(), runs.size(),
                                                   &flag);
        any |= flag;
        return e;
      });
  *short_flag = any;
  // Reports the full requested size, even if a tolerated short read was flagged. After an error it
  // stays 0, although part of the buffer may have been filled.
  if (es == nullptr) *bytes = count * da->block_size;
  return es;
}

namespace {

// Block first + i from memory(i), past the end densely.
template <class Memory>
error_stack_t *write_from(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count,
                          Memory memory) {
  // Needs count to be at least 1, or the last block number would be wrong; both callers return
  // early on 0. Growing to the last block first lets the groups write inside the files' lengths.
  error_stack_t *es = grow(da, stats, first + count - 1);
  // Stops before first, unlike the single-block write, since these blocks are written whole and
  // need no zeroing beforehand.
  if (es == nullptr) es = fill_gap(da, stats, first);
  if (es == nullptr) {
    es = for_each_group(
        da, first, count, memory,
        [&](array_file_t *af, uint64_t record, uint64_t,
            const std::vector<array_file_run_t> &runs) {
          return rs_array_file_write_list(af, stats, record, runs.data(), runs.size());
        });
  }
  rs_disk_array_recount(da);
  return es;
}

}  // namespace

error_stack_t *rs_disk_array_write_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                          uint64_t count, const void *buffer) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  if (count == 0) return nullptr;
  if (buffer == nullptr) RS_FAIL("Input buffer cannot be NULL.");
  // The plan holds plain char pointers for both reading and writing, so the const is cast away to
  // fit.
  char *source = const_cast<char *>(static_cast<const char *>(buffer));
  return write_from(da, stats, first, count,
                    [&](uint64_t i) { return source + i * da->block_size; });
}

error_stack_t *rs_disk_array_write_block_list(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                              uint64_t count, const void *const *blocks) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  if (count == 0) return nullptr;
  if (blocks == nullptr) RS_FAIL("Input blocks cannot be NULL.");
  // All pointers are tested before any I/O, because a null entry in the plan means that a block
  // has no memory.
  for (uint64_t i = 0; i < count; i++)
    if (blocks[i] == nullptr) RS_FAIL("Input block cannot be NULL.");
  return write_from(da, stats, first, count, [&](uint64_t i) {
    return const_cast<char *>(static_cast<const char *>(blocks[i]));
  });
}

error_stack_t *rs_disk_array_zero_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                         uint64_t count, bool extend) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  if (count == 0) return nullptr;
  // Growth happens whether or not extend is set; the flag governs the filling of the gap and is
  // passed on to the file operation.
  error_stack_t *es = grow(da, stats, first + count - 1);
  // Zeroing past the end keeps the prefix dense: the gap before it is
  // zeroed too, and the count follows the files.
  if (es == nullptr && extend) es = fill_gap(da, stats, first);
  if (es == nullptr) es = zero_range(da, stats, first, count, extend);
  rs_disk_array_recount(da);
  return es;
}

namespace {

error_stack_t *punch_range(disk_array_t *da, uint64_t first, uint64_t count,
                           error_stack_t *(*punch)(array_file_t *, uint64_t, uint64_t, io_stat_t *),
                           io_stat_t *stats) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  const uint64_t blocks = rs_disk_array_block_count(da);
  if (first >= blocks) return nullptr;
  // Clipping by the remainder avoids computing first + count, which could wrap for a very large
  // count. With 100 blocks, first 90 and count 50, ten blocks are punched.
  count = std::min(count, blocks - first);
  return for_each_group(
      da, first, count, [](uint64_t) { return static_cast<char *>(nullptr); },
      [&](array_file_t *af, uint64_t record, uint64_t n, const std::vector<array_file_run_t> &) {
        return punch(af, record, n, stats);
      });
}

}  // namespace

error_stack_t *rs_disk_array_punch_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count) {
  // The lambda only reorders the arguments to suit the signature that punch_range expects. It
  // captures nothing, which is what lets it convert to a function pointer.
  return punch_range(
      da, first, count,
      [](array_file_t *af, uint64_t record, uint64_t n, io_stat_t *s) { return rs_array_file_punch(af, s, record, n); },
      stats);
}

error_stack_t *rs_disk_array_punch_zero_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count) {
  return punch_range(
      da, first, count,
      [](array_file_t *af, uint64_t record, uint64_t n, io_stat_t *s) {
        return rs_array_file_punch_zeros(af, s, record, n);
      },
      stats);
}

error_stack_t *rs_disk_array_set_block_count(disk_array_t *da, io_stat_t *stats,
                                             uint64_t block_count, uint64_t *removed) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  *removed = 0;
  rs_mutex_lock(da->growth_mutex);
  error_stack_t *es = nullptr;
  // A count at or above capacity leaves nothing to cut, so the call returns without error and
  // *removed stays 0.
  if (block_count < da->capacity) {
    uint64_t gone = 0;
    for (uint32_t n = da->file_count; n-- > 0 && es == nullptr;) {
      array_file_t *af = da->files[n];
      uint64_t target =
          rs_disk_array_file_records(da->file_count, da->blocks_per_run, block_count, n);
      // The stored block count is not changed until the loop is over, so all files take the same
      // branch: either data is cut, or only spare length beyond the target is given back.
      if (block_count < da->block_count) {
        // Taken before the truncation, since afterwards the difference could no longer be seen.
        // Cutting 18 blocks to 10 with runs of 4 and 3 files takes the files from 8, 6 and 4
        // records to 4, 4 and 2, so 8 are gone.
        uint64_t have = whole_records(af);
        es = rs_array_file_truncate(af, stats, target);
        if (es == nullptr && have > target) gone += have - target;
      } else if (logical_records(af) > target) {
        es = rs_array_file_resize(af, stats, -static_cast<int64_t>(logical_records(af) - target),
                                  da->grow_blocks != 0);
      }
    }
    // Done after a failure as well, because files handled before it are already shorter.
    compute_capacity(da);
    // The minimum keeps the unsigned count from wrapping below 0.
    da->block_count -= std::min(gone, da->block_count);
    *removed = gone;
  }
  rs_mutex_unlock(da->growth_mutex);
  return es;
}

// Makes block a writable in advance. Capacity rises, but the block count does not, as no data is
// written.
error_stack_t *rs_disk_array_grow(disk_array_t *da, io_stat_t *stats, uint64_t a) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  return grow(da, stats, a);
}

void rs_disk_array_recount(disk_array_t *da) {
  rs_mutex_lock(da->growth_mutex);
  recount_locked(da);
  rs_mutex_unlock(da->growth_mutex);
}

uint64_t rs_disk_array_block_count(disk_array_t *da) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  rs_mutex_lock(da->growth_mutex);
  // A snapshot: another thread may change the count as soon as the mutex is released. The lock
  // keeps the read from meeting a recount or a full check, which overwrites the field for a
  // moment.
  uint64_t v = da->block_count;
  rs_mutex_unlock(da->growth_mutex);
  return v;
}

uint64_t rs_disk_array_capacity(disk_array_t *da) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  rs_mutex_lock(da->growth_mutex);
  uint64_t v = da->capacity;
  rs_mutex_unlock(da->growth_mutex);
  return v;
}

uint64_t rs_disk_array_byte_size(disk_array_t *da) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  rs_mutex_lock(da->growth_mutex);
  // Covers the counted blocks only; length reserved by growth is not included.
  uint64_t v = da->block_count * da->block_size;
  rs_mutex_unlock(da->growth_mutex);
  return v;
}

uint32_t rs_disk_array_block_size(const disk_array_t *da) { return da->block_size; }

uint32_t rs_disk_array_file_count(const disk_array_t *da) {
  return static_cast<uint32_t>(da->files.size());
}

const rope_t *rs_disk_array_name(const disk_array_t *da) { return da->name; }

const rope_t *rs_disk_array_suffix(const disk_array_t *da) { return da->suffix; }

// Pure arithmetic on the layout, without lock or I/O, so it also answers for blocks not yet
// written. With runs of 4, 3 files and blocks of 4096 bytes, block 30 is at offset 10 * 4096 =
// 40960 in file 1.
uint32_t rs_disk_array_block_file_offset(const disk_array_t *da, uint64_t block,
                                         uint64_t *offset) {
  uint32_t file = 0;
  uint64_t record = 0;
  rs_disk_array_map_block(da->file_count, da->blocks_per_run, block, &file, &record);
  *offset = record * da->block_size;
  return file;
}

// The caller destroys the returned path, which was built for this call.
rope_t *rs_disk_array_block_location(const disk_array_t *da, uint64_t block, uint64_t *offset) {
  uint32_t file = rs_disk_array_block_file_offset(da, block, offset);
  return rs_disk_array_file_path(rope_str(da->name), rope_str(da->suffix), da->file_count, file);
}

// The array keeps ownership of the file and frees it on close, so the pointer must not be used
// after that.
array_file_t *rs_disk_array_file(const disk_array_t *da, uint32_t n) {
  if (da->files.empty()) RS_FAIL("No files open.");
  if (n >= da->files.size()) RS_FAIL("Requested array file out of bounds.");
  return da->files[n];
}
