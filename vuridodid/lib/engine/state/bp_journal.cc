// One journal file: entries in memory, their blocks on disk (see bp_journal.h).
//
// Invariants: the last `pending` entries of the array are the ones not yet
// in the file; `log_blocks` and `signature` describe exactly the log blocks
// the file's header vouches for, so both change only after a write (blocks,
// header and any sync) has succeeded.
#include "vuridodid/lib/engine/state/bp_journal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/state/bp_journal_file_internal.h"

namespace {

// Records opens and closes of BLOBs and clusters so that whatever was still open at a stop can be
// listed afterwards. New entries go to the end of an array in memory; a write packs the unwritten
// tail into log blocks, appends them to the file and then rewrites the header with a signature
// over the blocks' digests. Loading reads the blocks back and checks that signature. Compaction
// pairs closes with opens in memory, and once nothing is left open the file shrinks to its header.
// Opens are written at once, while closes wait for the next write.
struct journal_entry {
  uint8_t operation;
  uint8_t kind;
  uint32_t cluster;  // kind 1
  uint8_t tag[BP_BLOB_TAG_MAX_WIDTH];  // kind 0: the first W bytes
  uint8_t unwritten;
  uint64_t sequence;
};

}  // namespace

// Entries may hold raw opens and closes or only unmatched opens, depending on whether a compaction
// has run, so the queries compact a copy before they answer.
struct bp_journal_t {
  uint32_t magic1;
  bp_statistics_t *statistics;  // borrowed
  uint64_t tag_width;
  uint64_t next_sequence;
  uint64_t log_blocks;
  disk_array_t *disk;
  // Counted in blocks with the header included, and consulted only by bp_journal_is_full: a write
  // doesn't stop at it.
  uint64_t block_limit;
  std::vector<journal_entry> entries;
  uint64_t pending;
  sf_md5_context_t signature;  // over the digests of log blocks 1 .. log_blocks
  // Set when a close is added. Opens alone can't cancel anything, so they leave it as it is.
  uint8_t compaction_needed;
  uint32_t magic2;
};

namespace {

const char kCorrupt[] = "The journal file is corrupt.";

// The reference tells apart the places where a load refused the file, while the added text is the
// same for all of them.
error_stack_t *corrupt(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #%s.", reference);
  es_add(e, kCorrupt);
  return e;
}

// Negative deltas are given when the file shrinks. A journal without statistics skips the count.
void add_disk(bp_journal_t *j, log_t *log, int64_t delta) {
  if (j->statistics != nullptr && delta != 0) bp_statistics_add(j->statistics, log, BP_STAT_DISK, delta);
}

// Orders by kind, key, then sequence number.
bool entry_before(const journal_entry &a, const journal_entry &b, uint64_t width) {
  // Sorting by kind first keeps all BLOB entries together and all cluster entries together.
  // Sorting by sequence last puts a key's opens and closes in the order they happened.
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == BP_JOURNAL_KIND_BLOB) {
    int c = memcmp(a.tag, b.tag, width);
    if (c != 0) return c < 0;
  } else if (a.cluster != b.cluster) {
    return a.cluster < b.cluster;
  }
  return a.sequence < b.sequence;
}

// Only the first width bytes of a tag take part in the comparison.
bool same_key(const journal_entry &a, const journal_entry &b, uint64_t width) {
  if (a.kind != b.kind) return false;
  return a.kind == BP_JOURNAL_KIND_BLOB ? memcmp(a.tag, b.tag, width) == 0 : a.cluster == b.cluster;
}

// Each close cancels the latest open of its key still kept before it; a
// close with none is dropped. Only unmatched opens remain, in key order.
std::vector<journal_entry> compacted(std::vector<journal_entry> v, uint64_t width) {
  // Opens of cluster 5 at sequences 0 and 2 with a close at 1 leave the open at 2: the close
  // removes the one at 0, and the later open has nothing after it.
  std::stable_sort(v.begin(), v.end(),
                   [width](const journal_entry &a, const journal_entry &b) { return entry_before(a, b, width); });
  std::vector<journal_entry> out;
  size_t run_start = 0;  // where the current key's kept opens begin in out
  for (size_t i = 0; i < v.size(); i++) {
    if (i == 0 || !same_key(v[i - 1], v[i], width)) run_start = out.size();
    if (v[i].operation == BP_JOURNAL_OPENED) {
      out.push_back(v[i]);
    } else if (out.size() > run_start) {
      // Tested against run_start and not against an empty out, or a stray close of one key would
      // remove the last kept open of the key before it.
      out.pop_back();
    }
  }
  return out;
}

// Works from a const context, so the running signature can take further digests afterwards.
void digest_of(const sf_md5_context_t &context, uint8_t out[16]) { md5_sig_final(&context, out); }

// Takes the signature as an argument instead of reading it from the journal, because
// bp_journal_write has to put the new one on disk before it may adopt it in memory. It ends with a
// sync whatever the caller asked for.
error_stack_t *write_header(bp_journal_t *j, log_t *log, const sf_md5_context_t &signature) {
  uint8_t answer[16];
  digest_of(signature, answer);
  std::vector<uint8_t> block(BP_JOURNAL_BLOCK);
  bp_journal_file_encode_header(answer, block.data());
  int64_t grown = 0;
  error_stack_t *e = bp_disk_array_write_blocks(j->statistics, log, j->disk, 0, 1, block.data(), &grown);
  // Growth is counted before the error is looked at, so space taken by a write that failed part
  // way still shows in the disk counter.
  add_disk(j, log, grown);
  if (e == nullptr) e = bp_disk_array_sync(log, j->disk);
  return e;
}

// Uses up a sequence number on each call, so an entry that is made must also be appended. With a
// tag the key is the BLOB, without one it is the cluster number, which may not be 0.
journal_entry make_entry(bp_journal_t *j, uint8_t operation, uint8_t kind, uint32_t cluster,
                         const bp_blob_tag_t *tag) {
  journal_entry x{};
  x.operation = operation;
  x.kind = kind;
  x.cluster = cluster;
  if (tag != nullptr) {
    bp_blob_tag_check(tag);
    // The copy below takes the journal's width from the tag, so a narrower tag would be read past
    // its end.
    RS_ASSERT(bp_blob_tag_get_width(tag) == j->tag_width, "Tag width differs from the journal's.");
    memcpy(x.tag, bp_blob_tag_get_bytes(tag), j->tag_width);
  } else {
    RS_ASSERT(cluster != 0, "Invalid cluster number.");
  }
  x.unwritten = 1;
  x.sequence = j->next_sequence++;
  return x;
}

// Adding at the end and raising pending belong together: the write finds the unwritten entries
// purely by counting back from the end of the array.
void append(bp_journal_t *j, const journal_entry &x) {
  j->entries.push_back(x);
  j->pending++;
  if (x.operation == BP_JOURNAL_CLOSED) j->compaction_needed = 1;
}

// Doesn't close the disk array, so callers do that first.
void free_journal(bp_journal_t *j) {
  j->magic1 = BP_JOURNAL_MAGIC1_DEAD;
  j->magic2 = BP_JOURNAL_MAGIC2_DEAD;
  delete j;
}

// Fills entries, signature, log_blocks and next_sequence from the file. For a file of three and a
// half blocks, whole_blocks is 3 and partial is true: the header and two log blocks are read, and
// the padded fourth block is cut off at the end.
error_stack_t *read_blocks(bp_journal_t *j, log_t *log, uint64_t whole_blocks, bool partial) {
  uint64_t count = bp_disk_array_block_count(j->disk);
  if (partial) {
    BP_LOG(log, LOG_LEVEL_WARNING, "The journal file is incomplete, using partial journal.");
    // The disk array pads a torn last block to a whole one; that block was
    // never sealed, and goes only once the rest has loaded (a refused file
    // stays as it was found, for the quarantine).
    count = std::min(count, whole_blocks);
  }
  std::vector<uint8_t> block(BP_JOURNAL_BLOCK);
  uint8_t short_read = 1;
  uint64_t bytes = 0;
  // A file shorter than one block has no whole header, so nothing in it can be used.
  if (count == 0) return corrupt("59FDD5CA");
  error_stack_t *e = bp_disk_array_read_blocks(j->statistics, log, j->disk, 0, 1, &short_read, block.data(), &bytes);
  if (e != nullptr) return e;
  if (short_read != 0 || bytes < BP_JOURNAL_BLOCK) return corrupt("59FDD5CA");
  uint32_t format = 0;
  uint8_t kept[16];
  switch (bp_journal_file_decode_header(block.data(), &format, kept)) {
    case BP_JOURNAL_FILE_GOOD:
      break;
    case BP_JOURNAL_FILE_CHECKSUM:
      return corrupt("F7447DB1");
    case BP_JOURNAL_FILE_TOO_NEW: {
      error_stack_t *too_new = es_new(ES_CODE_VD_VERSION_TOO_NEW, "Unknown journal file format.");
      es_add(too_new, "You need a newer version of this program to read this Vuridodid.");
      return too_new;
    }
    default:
      return es_new(ES_CODE_CORRUPTION, "Internal reference #EB3CEDAB.");
  }
  md5_sig_init(&j->signature);
  std::vector<bp_journal_record_t> records;
  uint64_t highest = 0;
  bool any = false;
  for (uint64_t b = 1; b < count; b++) {
    short_read = 1;
    e = bp_disk_array_read_blocks(j->statistics, log, j->disk, b, 1, &short_read, block.data(), &bytes);
    if (e != nullptr) return e;
    if (short_read != 0 || bytes < BP_JOURNAL_BLOCK) return corrupt("E9193E1D");
    bp_journal_file_status_t s = bp_journal_file_decode_log(block.data(), j->tag_width, &records);
    if (s == BP_JOURNAL_FILE_CHECKSUM) return corrupt("DB5BB5A5");
    // A sealed block the writer never makes.
    if (s != BP_JOURNAL_FILE_GOOD) return corrupt("3D0C5E7A");
    // Only the digest of each block goes into the signature, in block order, just as
    // bp_journal_write builds it.
    md5_sig_update(&j->signature, block.data() + BP_JOURNAL_DIGEST_AT, 16);
    for (const bp_journal_record_t &r : records) {
      journal_entry x{};
      x.operation = r.operation;
      x.kind = r.kind;
      x.cluster = r.cluster;
      memcpy(x.tag, r.tag, sizeof x.tag);
      x.sequence = r.sequence;
      j->entries.push_back(x);
      // The flag marks whether any record was seen, since 0 is itself a valid sequence number and
      // can't stand for none.
      highest = any ? std::max(highest, r.sequence) : r.sequence;
      any = true;
    }
  }
  // Block 0 is the header and isn't counted.
  j->log_blocks = count - 1;
  // Format 1 files skip this comparison. For later ones a whole log block missing from the end, or
  // one the header's signature doesn't cover, makes the load fail.
  if (format > 1) {
    uint8_t answer[16];
    digest_of(j->signature, answer);
    if (memcmp(answer, kept, 16) != 0) return corrupt("1A1B1430");
  }
  if (bp_disk_array_block_count(j->disk) > count) {
    uint64_t removed = 0;
    e = bp_disk_array_set_block_count(j->statistics, log, j->disk, count, &removed);
    if (e != nullptr) return e;
  }
  // Above every sequence number read, so that a later close sorts after
  // the open it cancels whatever the compaction leaves.
  j->next_sequence = any ? highest + 1 : 0;
  return nullptr;
}

// Creates and opens the file (shared by load and empty-file); with read,
// reads every block back.
error_stack_t *open_journal(const char *path, log_t *log, const bp_settings_t *settings, bp_statistics_t *statistics,
                            bool read, bp_journal_t **out) {
  *out = nullptr;
  // The record is filled in before the file is touched, because the helpers for counting and
  // header writing need its statistics and signature.
  auto *j = new bp_journal_t();
  j->magic1 = BP_JOURNAL_MAGIC1;
  j->magic2 = BP_JOURNAL_MAGIC2;
  j->statistics = statistics;
  j->tag_width = bp_settings_get_tag_width(settings);
  RS_ASSERT(j->tag_width <= BP_BLOB_TAG_MAX_WIDTH, "Bad entry size.");
  uint64_t size_setting = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_JOURNAL_FILE_SIZE));
  // Rounded up, so a setting one byte over a whole block gives one block more.
  j->block_limit = (size_setting + BP_JOURNAL_BLOCK - 1) / BP_JOURNAL_BLOCK;
  md5_sig_init(&j->signature);

  bool exists = false;
  error_stack_t *e = bp_disk_array_exists(statistics, log, path, "", 1, &exists);
  if (e != nullptr) {
    free_journal(j);
    return e;
  }
  bool created = false;
  uint64_t file_bytes = 0;
  if (!exists) {
    uint64_t bytes = 0;
    e = bp_disk_array_create_files(statistics, log, path, "", 1, 1, BP_JOURNAL_BLOCK, j->block_limit, &bytes);
    // Counted even when the creation failed, as some bytes may have been laid out by then.
    add_disk(j, log, static_cast<int64_t>(bytes));
    created = e == nullptr;
  } else if (read) {
    // The size is taken before the array is opened, because opening pads a torn last block and
    // would hide that the file was incomplete.
    uint64_t allocated = 0;
    int found = 0;
    e = bp_file_sizes(log, true, path, &file_bytes, &allocated, &found);
  }
  bool changed = false;
  if (e == nullptr) e = bp_disk_array_open(statistics, log, path, "", 1, 1, BP_JOURNAL_BLOCK, 0, false, &j->disk, &changed);
  // A file made just now has no valid header yet. The signature written is the one over no blocks
  // at all.
  if (e == nullptr && created) e = write_header(j, log, j->signature);
  if (e == nullptr && read && !created) {
    // Skipped for bp_journal_empty_file, which is about to cut the file back and so need not be
    // able to read it.
    e = read_blocks(j, log, file_bytes / BP_JOURNAL_BLOCK, file_bytes % BP_JOURNAL_BLOCK != 0);
  }
  if (e != nullptr) {
    if (j->disk != nullptr) e = es_merge(e, bp_disk_array_close(statistics, log, j->disk));
    j->disk = nullptr;
    // Only a file created by this call is deleted. One that was already there stays on disk after
    // a failed load.
    if (created) e = es_merge(e, bp_disk_array_delete(statistics, log, path, "", 1));
    free_journal(j);
    return e;
  }
  *out = j;
  return nullptr;
}

// Entries pending..end laid out greedily: the first entry index of each block.
std::vector<size_t> layout(const bp_journal_t *j, size_t first) {
  std::vector<size_t> starts;
  uint32_t room = 0, in_block = 0;
  for (size_t i = first; i < j->entries.size(); i++) {
    uint32_t size = bp_journal_file_entry_size(j->entries[i].kind, j->tag_width);
    // A new block starts when the next entry doesn't fit or the block has 255 entries. If room
    // allowed it, 600 entries from index 10 would start blocks at 10, 265 and 520. The test for an
    // empty list opens the first block.
    if (starts.empty() || size > room || in_block == 255) {
      starts.push_back(i);
      room = BP_JOURNAL_ROOM;
      in_block = 0;
    }
    room -= size;
    in_block++;
  }
  return starts;
}

// Copies the whole tag array. Bytes past the journal's width are zero for entries built by
// make_entry.
bp_journal_record_t record_of(const journal_entry &x) {
  bp_journal_record_t r{};
  r.operation = x.operation;
  r.kind = x.kind;
  r.sequence = x.sequence;
  r.cluster = x.cluster;
  memcpy(r.tag, x.tag, sizeof r.tag);
  return r;
}

}  // namespace

void bp_journal_check(const bp_journal_t *j) {
  RS_ASSERT(j != nullptr, "Journal is NULL.");
  RS_ASSERT(j->magic1 == BP_JOURNAL_MAGIC1, "Journal mag1.");
  RS_ASSERT(j->magic2 == BP_JOURNAL_MAGIC2, "Journal mag2.");
}

// With keep_raw the entries stay as read, closes included. Otherwise they are compacted in memory
// only: the file and log_blocks keep their full length, and since nothing is pending, the
// reordering can't disturb a later write.
error_stack_t *bp_journal_load(const char *path, log_t *log, const bp_settings_t *settings,
                               bp_statistics_t *statistics, bool keep_raw, bp_journal_t **out) {
  error_stack_t *e = open_journal(path, log, settings, statistics, true, out);
  if (e != nullptr || keep_raw) return e;
  (*out)->entries = compacted((*out)->entries, (*out)->tag_width);
  return nullptr;
}

// Works without reading the old log blocks, so contents a load would refuse don't stop it. The
// file is created if it doesn't exist.
error_stack_t *bp_journal_empty_file(const char *path, log_t *log, const bp_settings_t *settings,
                                     bp_statistics_t *statistics) {
  bp_journal_t *j = nullptr;
  error_stack_t *e = open_journal(path, log, settings, statistics, false, &j);
  if (e != nullptr) return e;
  e = bp_journal_reset(j, log);
  // Closed with no_write because the reset has already put the header on disk.
  return es_merge(e, bp_journal_close(j, log, true));
}

// The journal is freed whatever happens, so the pointer must not be used again even when an error
// comes back. With no_write, pending entries are dropped.
error_stack_t *bp_journal_close(bp_journal_t *j, log_t *log, bool no_write) {
  bp_journal_check(j);
  error_stack_t *first = nullptr;
  if (j->disk != nullptr) {
    if (!no_write) {
      first = bp_journal_sync(j, log, false);
      // A journal with nothing left open shrinks to its header, so the next load has no log blocks
      // to read. It is skipped after a failed sync, when entries may still be pending.
      if (first == nullptr && j->entries.empty()) first = bp_journal_reset(j, log);
    }
    first = es_merge(first, bp_disk_array_close(j->statistics, log, j->disk));
    j->disk = nullptr;
  }
  free_journal(j);
  return first;
}

// The test is needed because bp_journal_write asserts that something is pending.
error_stack_t *bp_journal_sync(bp_journal_t *j, log_t *log, bool sync_after) {
  bp_journal_check(j);
  return j->pending == 0 ? nullptr : bp_journal_write(j, log, sync_after);
}

error_stack_t *bp_journal_write(bp_journal_t *j, log_t *log, bool sync_after) {
  bp_journal_check(j);
  RS_ASSERT(j->pending != 0, "Nothing to sync!");
  RS_ASSERT(j->pending <= j->entries.size(), "Bad log size.");
  RS_ASSERT(j->disk != nullptr, "Journal is closed.");
  // Everything from this index on is not yet in the file. With 12 entries and 3 pending it is 9.
  const size_t first = j->entries.size() - j->pending;

  if (j->compaction_needed) {
    // Compacts a copy only to see whether anything is left open. The real array must keep its
    // closes for now: they still have to reach the file, or the next load would find the opens
    // they cancel unmatched.
    std::vector<journal_entry> kept = compacted(j->entries, j->tag_width);
    if (kept.empty()) {
      // Everything cancelled: the file goes back to its header instead.
      std::vector<journal_entry> held;
      // Moved aside because bp_journal_reset asserts an empty array. If the reset fails they are
      // swapped back, still pending, so the closes aren't forgotten.
      held.swap(j->entries);
      error_stack_t *e = bp_journal_reset(j, log);
      if (e != nullptr) {
        held.swap(j->entries);
        return e;
      }
      j->pending = 0;
      j->compaction_needed = 0;
      return nullptr;
    }
  }

  std::vector<size_t> starts = layout(j, first);
  std::vector<uint8_t> blocks(starts.size() * BP_JOURNAL_BLOCK);
  // Extended in a copy, so that a failed write leaves the journal's own signature matching the
  // blocks it had before.
  sf_md5_context_t signature = j->signature;
  std::vector<bp_journal_record_t> records;
  for (size_t b = 0; b < starts.size(); b++) {
    // A block's entries run up to where the next block starts, and the last block takes the rest.
    size_t end = b + 1 < starts.size() ? starts[b + 1] : j->entries.size();
    records.clear();
    for (size_t i = starts[b]; i < end; i++) records.push_back(record_of(j->entries[i]));
    uint8_t *block = blocks.data() + b * BP_JOURNAL_BLOCK;
    bp_journal_file_encode_log(records.data(), static_cast<uint32_t>(records.size()), j->tag_width, block);
    md5_sig_update(&signature, block + BP_JOURNAL_DIGEST_AT, 16);
  }
  int64_t grown = 0;
  // The header sits in block 0, so log block n is at index n. With 4 log blocks in the file, two
  // new ones go to 5 and 6, and log_blocks becomes 6 once the header is written.
  error_stack_t *e = bp_disk_array_write_blocks(j->statistics, log, j->disk, j->log_blocks + 1, starts.size(),
                                                blocks.data(), &grown);
  add_disk(j, log, grown);
  // Written after the log blocks, as its signature covers them too.
  if (e == nullptr) e = write_header(j, log, signature);
  if (e == nullptr && sync_after) e = bp_disk_array_sync(log, j->disk);
  // On failure nothing moves: the entries stay pending and the next write
  // lays them out again from the same block.
  if (e != nullptr) return e;
  j->signature = signature;
  j->log_blocks += starts.size();
  for (size_t i = first; i < j->entries.size(); i++) j->entries[i].unwritten = 0;
  j->pending = 0;
  if (j->compaction_needed) {
    // Can run only now that the closes are in the file. With pending at 0, the new order of the
    // array no longer matters to the next write.
    j->entries = compacted(j->entries, j->tag_width);
    j->compaction_needed = 0;
  }
  return nullptr;
}

// Written and synced before returning, so a caller that waits for success knows the open will be
// found after a stop. Closes queued earlier go out in the same write. On failure the entry stays
// in memory and pending.
error_stack_t *bp_journal_add_blob_open(bp_journal_t *j, log_t *log, const bp_blob_tag_t *tag) {
  bp_journal_check(j);
  append(j, make_entry(j, BP_JOURNAL_OPENED, BP_JOURNAL_KIND_BLOB, 0, tag));
  return bp_journal_write(j, log, true);
}

// Stays in memory until the next write, sync or closing write. If a stop comes first, the BLOB is
// listed as still open, which costs an extra look but misses nothing.
void bp_journal_add_blob_close(bp_journal_t *j, const bp_blob_tag_t *tag) {
  bp_journal_check(j);
  append(j, make_entry(j, BP_JOURNAL_CLOSED, BP_JOURNAL_KIND_BLOB, 0, tag));
}

// Deferred in the same way as a BLOB's close. The number must not be 0.
void bp_journal_add_cluster_close(bp_journal_t *j, uint32_t cluster) {
  bp_journal_check(j);
  append(j, make_entry(j, BP_JOURNAL_CLOSED, BP_JOURNAL_KIND_CLUSTER, cluster, nullptr));
}

void bp_journal_add_cluster_closes(bp_journal_t *j, const std::vector<uint32_t> &clusters) {
  for (uint32_t c : clusters) bp_journal_add_cluster_close(j, c);
}

// All the opens share one write and sync instead of paying for one each.
error_stack_t *bp_journal_add_cluster_opens(bp_journal_t *j, log_t *log, const std::vector<uint32_t> &clusters) {
  bp_journal_check(j);
  // Without this, an empty list with nothing pending would trip the write's assertion.
  if (clusters.empty()) return nullptr;
  for (uint32_t c : clusters) append(j, make_entry(j, BP_JOURNAL_OPENED, BP_JOURNAL_KIND_CLUSTER, c, nullptr));
  return bp_journal_write(j, log, true);
}

// Cuts the file to its header block and writes a header over no log blocks. Entries must be gone
// already, and pending and compaction_needed are left for the caller to clear.
error_stack_t *bp_journal_reset(bp_journal_t *j, log_t *log) {
  bp_journal_check(j);
  RS_ASSERT(j->entries.empty(), "Journal is not empty.");
  uint64_t removed = 0;
  error_stack_t *e = bp_disk_array_set_block_count(j->statistics, log, j->disk, 1, &removed);
  // Takes off the blocks that were actually removed, even if the call went on to fail.
  add_disk(j, log, -static_cast<int64_t>(removed * BP_JOURNAL_BLOCK));
  // The signature and log_blocks stay untouched here, since the log blocks may still be in the
  // file.
  if (e != nullptr) return e;
  // The file has no log blocks now, whatever the header write does.
  md5_sig_init(&j->signature);
  j->log_blocks = 0;
  e = write_header(j, log, j->signature);
  // Numbering may start again from 0 only when no older entry is left that a new one could sort
  // before.
  if (e == nullptr) j->next_sequence = 0;
  return e;
}

// Gives up all entries, written and pending, without looking at them. They are gone from memory
// even if the reset then fails.
error_stack_t *bp_journal_clear(bp_journal_t *j, log_t *log) {
  bp_journal_check(j);
  j->entries.clear();
  j->pending = 0;
  j->compaction_needed = 0;
  return bp_journal_reset(j, log);
}

// Means that nothing is left open, not that the array is empty: an open and its close still
// waiting to be compacted count as empty too.
bool bp_journal_is_empty(const bp_journal_t *j) {
  bp_journal_check(j);
  return compacted(j->entries, j->tag_width).empty();
}

bool bp_journal_is_full(const bp_journal_t *j) {
  bp_journal_check(j);
  // The 1 stands for the header. With a limit of 10, nine log blocks still fit and the tenth makes
  // it full.
  return j->log_blocks + 1 > j->block_limit;
}

// The numbers come out ascending because compaction sorts them, and bp_journal_has_cluster relies
// on that. A cluster opened several times without closes has several kept entries next to each
// other, of which one is listed.
std::vector<uint32_t> bp_journal_list_clusters(const bp_journal_t *j) {
  bp_journal_check(j);
  std::vector<uint32_t> out;
  for (const journal_entry &x : compacted(j->entries, j->tag_width)) {
    if (x.kind == BP_JOURNAL_KIND_CLUSTER && (out.empty() || out.back() != x.cluster)) out.push_back(x.cluster);
  }
  return out;
}

std::vector<bp_blob_tag_t> bp_journal_list_blobs(const bp_journal_t *j) {
  bp_journal_check(j);
  std::vector<bp_blob_tag_t> out;
  const journal_entry *last = nullptr;
  // Kept in a named vector because last points into it across iterations.
  std::vector<journal_entry> kept = compacted(j->entries, j->tag_width);
  for (const journal_entry &x : kept) {
    if (x.kind != BP_JOURNAL_KIND_BLOB || (last != nullptr && same_key(*last, x, j->tag_width))) continue;
    bp_blob_tag_t tag;
    bp_blob_tag_init(&tag, x.tag, j->tag_width);
    out.push_back(tag);
    last = &x;
  }
  return out;
}

// Compacts a copy of all entries on each call, so for many lookups it is cheaper to take the list
// once.
bool bp_journal_has_cluster(const bp_journal_t *j, uint32_t cluster) {
  std::vector<uint32_t> v = bp_journal_list_clusters(j);
  return std::binary_search(v.begin(), v.end(), cluster);
}

// Searches one by one through a freshly built list, with the same cost per call.
bool bp_journal_has_blob(const bp_journal_t *j, const bp_blob_tag_t *tag) {
  for (const bp_blob_tag_t &t : bp_journal_list_blobs(j)) {
    if (bp_blob_tag_equal(&t, tag)) return true;
  }
  return false;
}

uint64_t bp_journal_file_size(bp_journal_t *j) {
  bp_journal_check(j);
  return j->disk == nullptr ? 0 : bp_disk_array_byte_size(j->disk);
}

// The number the next entry will get. It goes back to 0 after a successful reset.
uint64_t bp_journal_next_sequence(const bp_journal_t *j) {
  bp_journal_check(j);
  return j->next_sequence;
}

// Leaves out the header block, so 0 means the file holds no entries.
uint64_t bp_journal_log_blocks(const bp_journal_t *j) {
  bp_journal_check(j);
  return j->log_blocks;
}

uint64_t bp_journal_pending(const bp_journal_t *j) {
  bp_journal_check(j);
  return j->pending;
}

// Counts the array as it stands, including closes and cancelled opens that no compaction has
// removed yet.
uint64_t bp_journal_entry_count(const bp_journal_t *j) {
  bp_journal_check(j);
  return j->entries.size();
}
