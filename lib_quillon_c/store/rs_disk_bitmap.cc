// rs_disk_bitmap: checksummed runs in an array file plus a counts file.
#include "lib_quillon_c/store/rs_disk_bitmap.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// With a null log nothing is printed and the message arguments are not evaluated, so callers may
// pass no log.
#define BITMAP_LOG(log, level, ...) \
  do { if ((log) != nullptr) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__); } while (0)

const uint32_t kStrengthMagic = 0x31EC0A15u;
// Divided by 8 this gives 4294967295, the largest value a uint32_t holds, so the byte length of a
// run fits run_bytes.
const uint64_t kMaxRunBits = 0x7FFFFFFFFull;

// "%s.dat" and "%s_counts.dat" are formatted into 4097-byte buffers; a name
// that would be cut could name another bitmap's files, so it is refused.
error_stack_t *names(const char *name, std::string *data, std::string *counts) {
  // A null name is treated as an empty one.
  std::string base = name != nullptr ? name : "";
  *data = base + ".dat";
  *counts = base + "_counts.dat";
  // The counts name is the longer of the two, so one test covers both. The 1 is for the
  // terminating null: with a 4097-byte buffer and 11 bytes of suffix, a name may have up to 4085
  // bytes.
  if (counts->size() + 1 > DISK_BITMAP_NAME_BUFFER)
    return es_new(ES_CODE_GENERIC, "Disk bitmap name too long (%" PRIu64 " bytes).",
                  (uint64_t)base.size());
  return nullptr;
}

// A record buffer aligned to 512 bytes, as the array file may be opened for direct I/O. It is
// freed at the end of its scope, early returns included, and copying is disabled because two
// copies would free the same memory.
struct aligned {
  explicit aligned(uint64_t n) : p(static_cast<unsigned char *>(mem_aligned_alloc(n, 512))) {}
  ~aligned() { mem_aligned_free(p); }
  aligned(const aligned &) = delete;
  aligned &operator=(const aligned &) = delete;
  unsigned char *p;
};

// A record is the run's bytes followed by their 16-byte MD5, so a run of 4080 bytes takes a record
// of 4096.
uint32_t record_size(const disk_bitmap_t *b) { return b->run_bytes + 16; }

// The table can be shorter than the file's run count, for instance while runs are being added or
// recounted, so it is lengthened to take the index first.
void set_count(disk_bitmap_t *b, uint64_t index, uint64_t count) {
  if (array_count(b->table) <= index) array_set_count_exact(b->table, index + 1);
  array_set(b->table, index, &count);
}

// Before the first run write since the counts were last written valid, the
// counts file is made invalid on disk (a count no run can have), and synced,
// so that a crash before the next flush makes the next open rebuild it.
error_stack_t *mark_counts_stale(disk_bitmap_t *b, io_stat_t *stats) {
  // The mark costs a sync, so it is made once and then stands until write_counts succeeds.
  if (b->counts_stale) return nullptr;
  unsigned char impossible[8];
  // Eight 0xFF bytes read as the largest 64-bit number, far above the bits of a run, and they also
  // break the file's MD5. In a counts file without counts they fall on the MD5 itself.
  memset(impossible, 0xFF, sizeof impossible);
  error_stack_t *es = rs_wrap_file_seek(stats, nullptr, nullptr, b->counts, 0, 0);
  int64_t written = 0;
  if (es == nullptr) es = rs_wrap_file_write(stats, nullptr, nullptr, b->counts, impossible, 8, &written);
  if (es == nullptr) es = rs_wrap_file_flush(stats, nullptr, nullptr, b->counts);
  if (es == nullptr) es = rs_wrap_file_sync(stats, nullptr, nullptr, b->counts);
  // Set only after the sync succeeded. If a step failed, the next record write tries the whole
  // mark again.
  if (es == nullptr) b->counts_stale = 1;
  return es;
}

// The value of runs nobody has written yet: all ones or all zeros, as chosen by fill at open.
void default_bits(const disk_bitmap_t *b, rs_bitmap_t *run) {
  if (b->fill)
    rs_bitmap_set_all(run);
  else
    rs_bitmap_clear_all(run);
}

error_stack_t *write_record(disk_bitmap_t *b, const rs_bitmap_t *run, uint64_t index, io_stat_t *stats) {
  // The mark must be on disk before the record changes. In the other order a crash could leave new
  // bits beside old counts that still look valid.
  error_stack_t *es = mark_counts_stale(b, stats);
  if (es != nullptr) return es;
  aligned buf(record_size(b));
  rs_bitmap_to_bytes(run, buf.p, b->run_bytes);
  // The MD5 covers the run's bytes alone and is stored right behind them, where read_run looks for
  // it.
  sf_md5_buffer(buf.p, b->run_bytes, buf.p + b->run_bytes);
  es = rs_array_file_write(b->runs, stats, index, 1, buf.p);
  // The table changes only once the write has succeeded, so it keeps describing what the file
  // holds.
  if (es == nullptr) set_count(b, index, rs_bitmap_count(run));
  return es;
}

// Grows the array to reach run last and writes default runs from the first
// missing one to last - 1 (or last, when include_last).
error_stack_t *extend(disk_bitmap_t *b, uint64_t index, bool include_last, io_stat_t *stats,
                      uint64_t *growth) {
  uint64_t logical = 0, rest = 0;
  rs_array_file_logical_count(b->runs, &logical, &rest);
  // The logical length is raised first so that the run index lies inside it. The records are then
  // written one by one below.
  if (index >= logical) {
    error_stack_t *es = rs_array_file_set_length(b->runs, stats, index + 1);
    if (es != nullptr) return es;
  }
  uint64_t present = 0;
  rs_array_file_count(b->runs, &present, &rest);
  // With 3 runs present and index 5, runs 3, 4 and 5 are written when include_last is set, and
  // only 3 and 4 when the caller will write run 5 itself.
  uint64_t stop = include_last ? index + 1 : index;
  if (present >= stop) return nullptr;
  rs_bitmap_t *run = rs_bitmap_create(static_cast<uint64_t>(b->run_bytes) * 8);
  default_bits(b, run);
  error_stack_t *es = nullptr;
  for (uint64_t i = present; i < stop && es == nullptr; i++) {
    es = write_record(b, run, i, stats);
    // Each new run adds its record and an 8-byte entry in the counts file.
    if (es == nullptr && growth != nullptr) *growth += record_size(b) + 8;
  }
  rs_bitmap_destroy(run);
  return es;
}

// Reads and checks the whole counts file; false (with the reason logged)
// when it cannot serve.
bool load_counts(disk_bitmap_t *b, io_stat_t *stats, log_t *log, error_stack_t **noted) {
  uint64_t length = 0;
  error_stack_t *es = rs_wrap_file_length(stats, log, nullptr, b->counts, &length);
  if (es == nullptr && length == UINT64_MAX) RS_FAIL("Counts file too large.");
  std::vector<unsigned char> bytes;
  uint64_t got = 0;
  if (es == nullptr) es = rs_wrap_file_seek(stats, log, nullptr, b->counts, 0, 0);
  if (es == nullptr) {
    bytes.resize(length);
    es = rs_wrap_file_read(stats, log, nullptr, b->counts, bytes.data(), length, &got);
  }
  if (es != nullptr) {
    BITMAP_LOG(log, LOG_LEVEL_WARNING, "Bitmap counts file \"%s\" access error: %s.",
               rope_str(b->counts_name), es_text(es, ES_LAYOUT_LINE));
    *noted = es;
    return false;
  }
  uint64_t runs = rs_disk_bitmap_run_count(b);
  uint64_t bits = static_cast<uint64_t>(b->run_bytes) * 8;
  // The length tests come before the MD5 test because that one subtracts 16 from the length. The
  // MD5 is taken from the last 16 bytes of the file, so the file's exact length matters.
  bool ok = got == length && length >= 16 && length % 8 == 0 &&
            sf_md5_check(bytes.data(), length - 16, bytes.data() + length - 16);
  // Fewer counts than runs would leave runs counted as empty; a count above
  // the run's bits is the stale mark (or damage).
  uint64_t n = ok ? (length - 16) / 8 : 0;
  if (ok && n < runs) ok = false;
  // A run of 4080 bytes has 32640 bits, so any count above that is refused.
  for (uint64_t i = 0; ok && i < n; i++) ok = en_load_le64(&bytes[8 * i]) <= bits;
  if (!ok) {
    BITMAP_LOG(log, LOG_LEVEL_WARNING, "Bitmap counts file \"%s\" corrupt.", rope_str(b->counts_name));
    return false;
  }
  array_set_count_exact(b->table, n);
  for (uint64_t i = 0; i < n; i++) {
    uint64_t v = en_load_le64(&bytes[8 * i]);
    array_set(b->table, i, &v);
  }
  return true;
}

error_stack_t *rebuild(disk_bitmap_t *b, io_stat_t *stats, log_t *log) {
  if (array_count(b->table) != 0) RS_FAIL("Counts array not empty.");
  uint64_t runs = rs_disk_bitmap_run_count(b);
  rs_bitmap_t *run = rs_bitmap_create(static_cast<uint64_t>(b->run_bytes) * 8);
  rs_progress_t *progress = rs_progress_create(log, "Rebuilding bitmap count", runs, nullptr);
  rs_progress_start(progress);
  error_stack_t *es = nullptr;
  for (uint64_t i = 0; i < runs && es == nullptr; i++) {
    uint64_t growth = 0;
    // The counts are gathered as a side effect: read_run stores the count of each run it reads,
    // and repairs a damaged run on the way.
    es = rs_disk_bitmap_read_run(b, run, i, stats, log, &growth);
    // The loop stays below the number of runs present, so a read has nothing to add.
    if (growth != 0) RS_FAIL("Disk bitmap should not grow.");
    rs_progress_update(progress, i + 1);
  }
  rs_bitmap_destroy(run);
  // A partly filled table must not be taken for the full counts.
  if (es != nullptr) array_clear(b->table);
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  // Storing and syncing the result lets the next open load the counts instead of reading every run
  // again.
  if (es == nullptr) es = rs_disk_bitmap_write_counts(b, stats, log);
  if (es == nullptr) es = rs_array_file_sync_data(b->runs);
  if (es == nullptr) es = rs_wrap_file_sync(stats, log, nullptr, b->counts);
  return es;
}

// Releases memory only and leaves the handles of the runs and counts files alone, so it comes last
// in both open's failure path and close.
void free_object(disk_bitmap_t *b) {
  array_free(b->table);
  rope_destroy(b->counts_name);
  b->magic1 = DISK_BITMAP_MAGIC1_FREED;
  b->magic2 = DISK_BITMAP_MAGIC2_FREED;
  mem_free(b);
}

}  // namespace

void rs_disk_bitmap_check(const disk_bitmap_t *b, uint32_t) {
  if (b == nullptr) {
    RS_FAIL("Disk bitmap is NULL.");
    return;
  }
  if (b->magic1 != DISK_BITMAP_MAGIC1) RS_FAIL("MAG1.");
  if (b->magic2 != DISK_BITMAP_MAGIC2) RS_FAIL("MAG2.");
}

uint64_t rs_disk_bitmap_bits_per_record(uint32_t size) {
  // The inverse of record_size, in bits: 4096 bytes give 4080 * 8 = 32640. Below 16 there is no
  // room for the MD5 and the subtraction would wrap.
  return size < 16 ? 0 : static_cast<uint64_t>(size - 16) * 8;
}

error_stack_t *rs_disk_bitmap_create_counts(const char *counts_name, io_stat_t *stats, log_t *log) {
  // The result is dropped because the file may well not exist. If the path is unusable, the open
  // that follows reports it.
  es_free(rs_wrap_file_delete(stats, log, nullptr, counts_name, strlen(counts_name), FT_K_FILE));
  file_t *file = nullptr;
  error_stack_t *es = rs_wrap_file_open(stats, log, nullptr, &file, counts_name,
                                        FILE_WRONLY | FILE_CREATE | FILE_BINARY);
  if (es != nullptr) return es;
  unsigned char md5[16];
  // The MD5 of no bytes makes a valid counts file with zero counts, 16 bytes long, which
  // load_counts accepts for a bitmap without runs.
  sf_md5_buffer(nullptr, 0, md5);
  int64_t written = 0;
  es = rs_wrap_file_write(stats, log, nullptr, file, md5, sizeof md5, &written);
  // The file is closed even when the write failed, and both results are merged.
  return es_merge(es, rs_wrap_file_close(stats, log, nullptr, file));
}

error_stack_t *rs_disk_bitmap_create(const char *name, io_stat_t *stats, log_t *log, uint64_t *growth) {
  if (growth != nullptr) *growth = 0;
  std::string data, counts;
  error_stack_t *es = names(name, &data, &counts);
  if (es == nullptr) es = rs_array_file_create(stats, data.c_str(), 16, 0);
  if (es == nullptr) es = rs_disk_bitmap_create_counts(counts.c_str(), stats, log);
  // A new bitmap holds just the 16-byte MD5 of its empty counts file.
  if (es == nullptr && growth != nullptr) *growth = 16;
  return es;
}

error_stack_t *rs_disk_bitmap_open(const char *name, uint64_t run_bits, bool fill, bool direct,
                                   io_stat_t *stats, log_t *log, disk_bitmap_t **out,
                                   bool *created, bool *torn, uint64_t *growth) {
  *out = nullptr;
  *created = false;
  *torn = false;
  *growth = 0;
  if (run_bits % 8 != 0) RS_FAIL("run_length not byte aligned.");
  // The second bound is the tighter one: the run's bytes plus the 16 of the MD5 must still fit the
  // 32-bit record size.
  if (run_bits > kMaxRunBits || run_bits / 8 > UINT32_MAX - 16) RS_FAIL("run_length too large.");
  std::string data, counts;
  error_stack_t *es = names(name, &data, &counts);
  if (es != nullptr) return es;
  int exists = 0;
  es = rs_wrap_file_exists(stats, log, nullptr, data.c_str(), &exists);
  if (es != nullptr) return es;
  if (!exists) {
    uint64_t added = 0;
    error_stack_t *ce = rs_disk_bitmap_create(name, stats, log, &added);
    if (ce != nullptr) {
      BITMAP_LOG(log, LOG_LEVEL_DEBUG, "Unable to create new disk bitmap file: %s",
                 es_text(ce, ES_LAYOUT_LINE));
      // The caller learns that the data file does not exist. Why it could not be created goes only
      // to the log.
      es_free(ce);
      return es_new(ES_CODE_GENERIC, "File %s does not exist.", data.c_str());
    }
    *created = true;
    *growth += added;
  }
  // Zeroed memory leaves runs and counts null until they are opened, which the cleanup at the end
  // relies on. Both magics are set before any call below that checks them.
  disk_bitmap_t *b = static_cast<disk_bitmap_t *>(mem_calloc(sizeof(disk_bitmap_t)));
  b->magic1 = DISK_BITMAP_MAGIC1;
  b->run_bytes = static_cast<uint32_t>(run_bits / 8);
  b->fill = fill ? 1 : 0;
  b->table = array_new(sizeof(uint64_t));
  b->counts_name = rope_create_str(counts.c_str());
  b->magic2 = DISK_BITMAP_MAGIC2;
  uint32_t record = record_size(b);
  // Direct I/O is used only if the caller asks for it and the record size is accepted as sector
  // aligned.
  es = rs_array_file_new(data.c_str(), record, direct && rs_array_file_sector_aligned(record), true,
                         stats, &b->runs);
  if (es == nullptr) {
    uint64_t cut = 0;
    // A partial last record must go before the counts are loaded or rebuilt, since both work from
    // the number of runs in the file.
    es = rs_array_file_drop_torn_record(b->runs, stats, torn, &cut);
  }
  bool rebuild_needed = false;
  error_stack_t *noted = nullptr;
  if (es == nullptr) {
    error_stack_t *oe = rs_wrap_file_open(stats, log, nullptr, &b->counts, counts.c_str(),
                                          FILE_RDWR | FILE_BINARY);
    // A bitmap can do without its counts file, as the runs hold all its data. If no new file can
    // be made either, the first open error is the one returned, with a line added.
    if (oe != nullptr) {
      es = rs_disk_bitmap_create_counts(counts.c_str(), stats, log);
      if (es == nullptr)
        es = rs_wrap_file_open(stats, log, nullptr, &b->counts, counts.c_str(), FILE_RDWR | FILE_BINARY);
      if (es != nullptr) {
        es_free(es);
        es = oe;
        es_add(es, "Error opening bitmap counts file \"%s\", unable to create new file.", counts.c_str());
      } else {
        es_free(oe);
        BITMAP_LOG(log, LOG_LEVEL_WARNING, "Error opening bitmap counts file \"%s\", new file created.",
                   counts.c_str());
        // The new file has no counts, although the array file may already hold runs.
        rebuild_needed = true;
      }
    }
  }
  if (es == nullptr && !rebuild_needed) rebuild_needed = !load_counts(b, stats, log, &noted);
  if (es == nullptr && rebuild_needed) {
    // Rebuild demands an empty table.
    array_clear(b->table);
    es = rebuild(b, stats, log);
    if (es == nullptr) {
      es_free(noted);
      noted = nullptr;
    }
  }
  // The reason for a failed load was logged in load_counts, so it is dropped whether the rebuild
  // worked or not.
  es_free(noted);
  if (es != nullptr) {
    // Errors from this cleanup are freed, so the caller gets the failure that stopped the open.
    if (b->counts != nullptr) es_free(rs_wrap_file_close(stats, log, nullptr, b->counts));
    if (b->runs != nullptr) es_free(rs_array_file_free(b->runs, stats, log));
    free_object(b);
    return es;
  }
  *out = b;
  return nullptr;
}

error_stack_t *rs_disk_bitmap_close(disk_bitmap_t *b, io_stat_t *stats, log_t *log) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  // Comes first, while both files are still open. A failure does not stop the steps below, so the
  // object is gone after close even when an error is returned.
  error_stack_t *es = rs_disk_bitmap_sync(b, stats, log);
  es = es_merge(es, rs_array_file_free(b->runs, stats, log));
  // load_counts takes the last 16 bytes as the MD5, so bytes left over from a longer table would
  // make the file look corrupt. With 3 counts it must be exactly 40 bytes long.
  uint64_t keep = array_count(b->table) * 8 + 16;
  es = es_merge(es, rs_wrap_file_truncate(stats, log, nullptr, b->counts, keep));
  free_object(b);
  return es;
}

error_stack_t *rs_disk_bitmap_delete(const char *name) {
  std::string data, counts;
  error_stack_t *es = names(name, &data, &counts);
  if (es != nullptr) return es;
  es = rs_wrap_file_delete(nullptr, nullptr, nullptr, data.c_str(), data.size(), FT_K_FILE);
  // The counts file is deleted even if deleting the data file failed.
  return es_merge(es, rs_wrap_file_delete(nullptr, nullptr, nullptr, counts.c_str(), counts.size(), FT_K_FILE));
}

error_stack_t *rs_disk_bitmap_exists(const char *name, io_stat_t *stats, log_t *log, bool *exists) {
  *exists = false;
  std::string data, counts;
  error_stack_t *es = names(name, &data, &counts);
  if (es != nullptr) return es;
  int found = 0;
  // The data file alone decides, as in open, which can make the counts file anew.
  es = rs_wrap_file_exists(stats, log, nullptr, data.c_str(), &found);
  *exists = found != 0;
  return es;
}

error_stack_t *rs_disk_bitmap_rename(const char *old_name, const char *new_name, io_stat_t *stats,
                                     log_t *log, bool must_exist, bool *moved) {
  *moved = false;
  std::string od, oc, nd, nc;
  error_stack_t *es = names(old_name, &od, &oc);
  if (es == nullptr) es = names(new_name, &nd, &nc);
  if (es != nullptr) return es;
  int e[4] = {0, 0, 0, 0};
  // Old and new data, then old and new counts: e[0] and e[2] are the old paths, e[1] and e[3] the
  // new ones.
  const std::string *paths[4] = {&od, &nd, &oc, &nc};
  for (int i = 0; i < 4 && es == nullptr; i++)
    es = rs_wrap_file_exists(stats, log, nullptr, paths[i]->c_str(), &e[i]);
  if (es != nullptr) return es;
  // Each of the two files may be under either name. If an earlier rename stopped after the data
  // file, e is 0, 1, 1, 0: this passes, and only the counts file is moved now.
  if (must_exist) {
    if ((!e[0] && !e[1]) || (!e[2] && !e[3]))
      return es_new(ES_CODE_GENERIC, "No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
  }
  // Tested before anything moves, so neither file is renamed over an existing one.
  if ((e[0] && e[1]) || (e[2] && e[3]))
    return es_new(ES_CODE_GENERIC, "Disk bitmaps [%s] and [%s] both exist.", old_name, new_name);
  if (e[0]) {
    es = rs_wrap_file_rename(stats, log, nullptr, od.c_str(), od.size(), nd.c_str(), nd.size(), FT_K_FILE);
    if (es != nullptr) {
      es_add(es, "Error renaming disk bitmap data [%s] to [%s].", od.c_str(), nd.c_str());
      return es;
    }
    *moved = true;
  }
  // If this rename fails, moved is still true when the data file has already gone to the new name.
  if (e[2]) {
    es = rs_wrap_file_rename(stats, log, nullptr, oc.c_str(), oc.size(), nc.c_str(), nc.size(), FT_K_FILE);
    if (es != nullptr) {
      es_add(es, "Error renaming disk bitmap counts [%s] to [%s].", oc.c_str(), nc.c_str());
      return es;
    }
    *moved = true;
  }
  return nullptr;
}

error_stack_t *rs_disk_bitmap_read_run(disk_bitmap_t *b, rs_bitmap_t *run, uint64_t index,
                                       io_stat_t *stats, log_t *log, uint64_t *growth) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  if (run == nullptr) RS_FAIL("Bitmap is NULL.");
  if (rs_bitmap_byte_size(run) != b->run_bytes) RS_FAIL("Bitmap wrong size.");
  if (growth != nullptr) *growth = 0;
  // Reading past the end is allowed: the missing runs, this one included, are first written with
  // default bits, so a read can lengthen the files and reports it in growth.
  error_stack_t *es = extend(b, index, true, stats, growth);
  if (es != nullptr) return es;
  aligned buf(record_size(b));
  // Set on entry to tolerate a short read, which then leads to the repair below instead of an
  // error.
  uint8_t flag = 1;
  es = rs_array_file_read(b->runs, stats, index, 1, &flag, buf.p);
  if (es != nullptr) return es;
  bool good = !flag && sf_md5_check(buf.p, b->run_bytes, buf.p + b->run_bytes);
  if (good) {
    rs_bitmap_from_bytes(run, buf.p, b->run_bytes);
    // Refreshes the table from the bits just read. Rebuild depends on this.
    set_count(b, index, rs_bitmap_count(run));
    return nullptr;
  }
  rope_t *name = rs_array_file_name(b->runs);
  // A torn write leaves the run's first bytes new and the rest, with the
  // old MD5, as they were: every bit is a state the run passed through, so
  // it is kept rather than the whole run forgotten.
  if (flag)
    default_bits(b, run);
  else
    rs_bitmap_from_bytes(run, buf.p, b->run_bytes);
  // Writing the run back gives it a matching MD5, so the next read finds it good. The caller gets
  // the repaired bits and no error, only a logged warning.
  es = write_record(b, run, index, stats);
  const char *what = flag ? "Short read" : "Checksum mismatch";
  if (es != nullptr) {
    es_free(es);
    es = es_new(ES_CODE_GENERIC, "%s \"%s\", run %" PRIu64 ".", what, rope_str(name), (uint64_t)index);
  } else {
    BITMAP_LOG(log, LOG_LEVEL_WARNING, "%s \"%s\", run %" PRIu64 " repaired%s.", what, rope_str(name),
               (uint64_t)index, flag ? "" : " with the bits it holds");
  }
  rope_destroy(name);
  return es;
}

// Does not create missing runs before index. For a run that may lie past the end, write_run_extend
// fills the gap first.
error_stack_t *rs_disk_bitmap_write_run(disk_bitmap_t *b, const rs_bitmap_t *run, uint64_t index,
                                        io_stat_t *stats) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  if (run == nullptr) RS_FAIL("Bitmap is NULL.");
  if (rs_bitmap_byte_size(run) != b->run_bytes) RS_FAIL("Bitmap wrong size.");
  return write_record(b, run, index, stats);
}

error_stack_t *rs_disk_bitmap_write_run_extend(disk_bitmap_t *b, const rs_bitmap_t *run,
                                               uint64_t index, io_stat_t *stats, uint64_t *growth) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  if (growth != nullptr) *growth = 0;
  uint64_t present = 0, rest = 0;
  // Taken before the extension, because afterwards it could no longer be told how many runs were
  // there at the start.
  rs_array_file_count(b->runs, &present, &rest);
  error_stack_t *es = extend(b, index, false, stats, growth);
  if (es == nullptr) es = rs_disk_bitmap_write_run(b, run, index, stats);
  // With 3 runs present, 4096-byte records and index 5, extend adds 2 * 4104 bytes for runs 3 and
  // 4, and run 5 adds 4104 more, 12312 in all. Overwriting a present run adds nothing.
  if (es == nullptr && growth != nullptr && index >= present) *growth += record_size(b) + 8;
  return es;
}

error_stack_t *rs_disk_bitmap_truncate(disk_bitmap_t *b, uint64_t runs, io_stat_t *stats) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  uint64_t logical = 0, rest = 0;
  rs_array_file_logical_count(b->runs, &logical, &rest);
  // Only ever shortens. With 10 runs and a target of 4 the resize gets -6, and a target of 10 or
  // more does nothing.
  if (logical <= runs) return nullptr;
  return rs_array_file_resize(b->runs, stats, -static_cast<int64_t>(logical - runs), false);
}

error_stack_t *rs_disk_bitmap_write_counts(disk_bitmap_t *b, io_stat_t *stats, log_t *log) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  if (b->counts == nullptr) RS_FAIL("Counts file not open.");
  uint64_t n = array_count(b->table);
  // The layout load_counts expects: one little-endian 8-byte count per run, then the MD5 of all of
  // them.
  std::vector<unsigned char> bytes(n * 8 + 16);
  for (uint64_t i = 0; i < n; i++) en_store_le64(&bytes[8 * i], *static_cast<uint64_t *>(array_get(b->table, i)));
  sf_md5_buffer(bytes.data(), n * 8, &bytes[n * 8]);
  error_stack_t *es = rs_wrap_file_seek(stats, log, nullptr, b->counts, 0, 0);
  int64_t written = 0;
  if (es == nullptr) es = rs_wrap_file_write(stats, log, nullptr, b->counts, bytes.data(), bytes.size(), &written);
  // The file is valid again, so the next record write has to mark it stale once more. Whoever
  // calls this sees to it that the runs reach the disk, as flush does beforehand.
  if (es == nullptr) b->counts_stale = 0;
  return es;
}

error_stack_t *rs_disk_bitmap_flush(disk_bitmap_t *b, io_stat_t *stats, log_t *log) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  error_stack_t *es = rs_array_file_flush(b->runs);
  // The counts are only written valid once the runs they describe are on
  // disk; until then the stale mark stays.
  if (es == nullptr && b->counts_stale) es = rs_array_file_sync_data(b->runs);
  // Skipped if the runs could not be flushed or synced: the counts file then keeps its mark and
  // the next open rebuilds it.
  if (es == nullptr) es = rs_disk_bitmap_write_counts(b, stats, log);
  if (es == nullptr) es = rs_wrap_file_flush(stats, log, nullptr, b->counts);
  return es;
}

error_stack_t *rs_disk_bitmap_sync(disk_bitmap_t *b, io_stat_t *stats, log_t *log) {
  error_stack_t *es = rs_disk_bitmap_flush(b, stats, log);
  // Flush syncs the runs only while the counts are stale. Here both files are synced in any case,
  // the runs before the counts.
  if (es == nullptr) es = rs_array_file_sync_data(b->runs);
  if (es == nullptr) es = rs_wrap_file_sync(stats, log, nullptr, b->counts);
  return es;
}

uint64_t rs_disk_bitmap_run_count(const disk_bitmap_t *b) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  uint64_t records = 0, rest = 0;
  // Counts the whole records present in the file. The logical count, which extend and truncate
  // use, may be higher.
  rs_array_file_count(b->runs, &records, &rest);
  return records;
}

uint64_t rs_disk_bitmap_run_bits(const disk_bitmap_t *b) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  return static_cast<uint64_t>(b->run_bytes) * 8;
}

uint64_t rs_disk_bitmap_run_set_count(const disk_bitmap_t *b, uint64_t index) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  // Answered from memory without I/O. A run with no entry in the table counts as 0.
  if (index >= array_count(b->table)) return 0;
  return *static_cast<uint64_t *>(array_get(b->table, index));
}

uint64_t rs_disk_bitmap_disk_size(const disk_bitmap_t *b) {
  rs_disk_bitmap_check(b, kStrengthMagic);
  // The counts file is reckoned from the table, 8 bytes a run plus the MD5, which matches what
  // create and the run writes report as growth.
  return rs_array_file_data_bytes(b->runs) + array_count(b->table) * 8 + 16;
}
